// Audio properties of MP4: the first audio track's header boxes, down to
// its sample description, never the samples. The duration is the track's
// edit list's, which drops the AAC priming samples (as ffprobe does;
// mutagen gives the whole media duration), so `samples` is the count the
// encoder was fed.

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "io/file_io.h"
#include "formats/audio_image.h"
#include "formats/format.h"
#include "model/document.h"

namespace mirelune::lossless {
namespace {

// Bounds on the walk: a file with more boxes at one level than this is
// damaged or fragmented beyond what a header read should follow.
constexpr int max_boxes = 256;
// The most of a sample description read; real ones are a few dozen bytes.
constexpr uint64_t max_stsd = 4096;

struct box {
  uint32_t type;
  uint64_t body, end;  // payload range
};

// Calls fn(box) for each box in [from, to) until fn returns false; stops
// quietly at a box that runs past `to`, handing it over first, cut at the
// end, when `to` is the file's end: a file cut short inside moov still
// tells what it holds.
template <class F>
void each_box(audio_image& im, uint64_t from, uint64_t to, F fn) {
  for (int i = 0; i < max_boxes && from + 8 <= to; i++) {
    if (!im.need(from, 16)) return;
    cursor c = im.at(from, 16);
    uint64_t size = c.be32();
    uint32_t type = c.be32();
    uint64_t head = 8;
    if (size == 1)
      size = c.be64(), head = 16;
    else if (size == 0)
      size = to - from;
    if (!c.ok() || size < head) return;
    if (size > to - from) {
      if (to == im.size && head <= to - from) fn(box{type, from + head, to});
      return;
    }
    if (!fn(box{type, from + head, from + size})) return;
    from += size;
  }
}

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

// A full box's body as a cursor past its version and flags, its version
// in `version`; at most `cap` bytes of it are fetched.
cursor full_box(audio_image& im, const box& b, uint64_t cap, int* version) {
  uint64_t len = b.end - b.body < cap ? b.end - b.body : cap;
  if (!im.need(b.body, len)) return cursor(nullptr, 1);
  cursor c = im.at(b.body, len);
  *version = c.u8();
  c.skip(3);
  return c;
}

// Time scale and duration of an "mvhd" or "mdhd" body.
bool read_times(cursor c, int version, uint64_t* scale_out, uint64_t* duration) {
  if (version == 1) {
    c.skip(16);
    *scale_out = c.be32();
    *duration = c.be64();
  } else {
    c.skip(8);
    *scale_out = c.be32();
    *duration = c.be32();
    if (*duration == 0xffffffffu) *duration = 0;  // unknown
  }
  return c.ok() && *scale_out != 0;
}

// A small MSB-first bit reader over a descriptor's bytes.
struct bit_reader {
  cursor c;
  uint32_t acc = 0;
  int have = 0;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      if (have == 0) acc = c.u8(), have = 8;
      v = (v << 1) | ((acc >> --have) & 1);
    }
    return v;
  }
};

// The length of an MPEG-4 descriptor: up to four bytes of seven bits.
uint32_t descriptor_length(cursor& c) {
  uint32_t len = 0;
  for (int i = 0; i < 4; i++) {
    uint8_t b = c.u8();
    len = len << 7 | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  return len;
}

struct track {
  uint64_t media_scale = 0, media_duration = 0;
  bool has_edit = false;
  uint64_t edit_duration = 0;  // in the movie's time scale; 0 for all
  uint64_t edit_start = 0;     // in the media's
  bool audio = false;
  uint32_t entry = 0;  // the first sample description's type
  int channels = -1;
  int64_t sample_rate = -1;
  int bits = -1;
  int64_t avg_bitrate = -1;  // bits per second, when stated
  std::string profile;
  std::string codec;
};

// An edit list of one media edit (after any empty edits) says which part
// of the media plays; anything more elaborate is left to players.
void read_elst(cursor c, int version, track* t) {
  uint32_t n = c.be32();
  int media_edits = 0;
  for (uint32_t i = 0; i < n && i < 16 && c.ok(); i++) {
    uint64_t dur = version == 1 ? c.be64() : c.be32();
    int64_t start = version == 1 ? int64_t(c.be64()) : int64_t(int32_t(c.be32()));
    c.skip(4);
    if (!c.ok()) return;
    if (start == -1) continue;
    if (++media_edits > 1 || start < 0) {
      t->has_edit = false;
      return;
    }
    t->has_edit = true;
    t->edit_duration = dur;
    t->edit_start = uint64_t(start);
  }
}

void read_esds(cursor c, track* t) {
  uint8_t tag = c.u8();
  uint32_t len = descriptor_length(c);
  cursor es = c.sub(len);
  if (tag == 3) {
    es.skip(2);
    uint8_t flags = es.u8();
    if (flags & 0x80) es.skip(2);
    if (flags & 0x40) es.skip(es.u8());
    if (flags & 0x20) es.skip(2);
    tag = es.u8();
    len = descriptor_length(es);
    es = es.sub(len);
  }
  if (tag != 4) return;
  uint8_t object = es.u8();
  es.skip(1 + 3 + 4);  // stream type, buffer size, maximum bitrate
  uint32_t avg = es.be32();
  if (!es.ok()) return;
  if (avg) t->avg_bitrate = avg;
  if (object == 0x69 || object == 0x6b) {
    t->codec = "mp3";
    return;
  }
  if (object != 0x40 && (object < 0x66 || object > 0x68)) return;
  t->codec = "aac";
  if (object != 0x40 || es.u8() != 5) return;
  cursor dsi = es.sub(descriptor_length(es));
  if (!dsi.ok()) return;
  static const uint32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
  bit_reader r{dsi};
  auto object_type = [&] {
    uint32_t o = r.get(5);
    return o == 31 ? 32 + r.get(6) : o;
  };
  auto rate = [&]() -> int64_t {
    uint32_t i = r.get(4);
    return i == 15 ? int64_t(r.get(24)) : i < 13 ? int64_t(rates[i]) : -1;
  };
  uint32_t aot = object_type();
  int64_t sr = rate();
  uint32_t config = r.get(4);
  bool sbr = aot == 5 || aot == 29, ps = aot == 29;
  if (sbr) {
    sr = rate();  // the rate after SBR, which a player outputs
    aot = object_type();
  }
  if (!r.c.ok()) return;
  static const char* const names[] = {"", "Main", "LC", "SSR", "LTP"};
  if (sbr)
    t->profile = ps ? "HE-AACv2" : "HE-AAC";
  else if (aot < 5)
    t->profile = names[aot];
  else if (aot == 23)
    t->profile = "LD";
  else if (aot == 39)
    t->profile = "ELD";
  if (sr > 0) t->sample_rate = sr;
  if (config >= 1 && config <= 7) t->channels = config == 7 ? 8 : int(config);
  if (ps) t->channels = 2;  // parametric stereo decodes a mono core to two
}

// ALAC's magic cookie, with or without the full-box prefix.
void read_alac_cookie(cursor c, uint64_t len, track* t) {
  if (len >= 28) c.skip(4);
  c.skip(4 + 1);  // frame length, compatible version
  int bits = c.u8();
  c.skip(3);  // rice parameters
  int channels = c.u8();
  c.skip(2 + 4);  // maximum run, maximum frame bytes
  uint32_t avg = c.be32(), rate = c.be32();
  if (!c.ok()) return;
  if (bits) t->bits = bits;
  if (channels) t->channels = channels;
  if (avg) t->avg_bitrate = avg;
  if (rate) t->sample_rate = rate;
}

// The children of a sound sample entry (and of the QuickTime "wave" box
// that some writers wrap them in).
void read_entry_children(audio_image& im, uint64_t from, uint64_t to, track* t, int depth) {
  each_box(im, from, to, [&](const box& b) {
    uint64_t len = b.end - b.body;
    if (len > max_stsd || !im.need(b.body, len)) return false;
    cursor c = im.at(b.body, len);
    if (b.type == fourcc("esds")) {
      c.skip(4);
      read_esds(c, t);
    } else if (b.type == fourcc("alac") && t->entry == fourcc("alac")) {
      read_alac_cookie(c, len, t);
    } else if (b.type == fourcc("wave") && depth == 0) {
      read_entry_children(im, b.body, b.end, t, 1);
    }
    return true;
  });
}

void read_stsd(audio_image& im, const box& b, track* t) {
  int version = 0;
  cursor c = full_box(im, b, max_stsd, &version);
  if (c.be32() == 0) return;  // no entries
  uint64_t at = b.body + 8;
  uint32_t size = c.be32();
  t->entry = c.be32();
  if (!c.ok() || size < 8 + 28 || size > b.end - at) return;
  char name[5] = {char(t->entry >> 24), char(t->entry >> 16), char(t->entry >> 8), char(t->entry),
                  0};
  t->codec.clear();
  for (char ch : std::string_view(name, 4)) {
    if (ch < 0x20 || ch > 0x7e) break;
    if (ch != ' ') t->codec += char(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  }
  if (t->entry == fourcc("mp4a")) t->codec = "mp4a";
  if (t->entry == fourcc("ac-3")) t->codec = "ac3";
  if (t->entry == fourcc("ec-3")) t->codec = "eac3";
  c.skip(6 + 2);  // reserved, data reference
  int entry_version = int(c.be16());
  c.skip(2 + 4);  // revision, vendor
  int channels = int(c.be16());
  // The sample size that follows is a nominal 16 for lossy codecs; only
  // the codec's own configuration tells a lossless one's depth.
  c.skip(2 + 2 + 2);  // sample size, compression id, packet size
  uint32_t rate = c.be32() >> 16;
  uint64_t children = at + 8 + 28;
  if (entry_version == 1) children += 16;
  if (entry_version == 2) {
    c.skip(4);  // size of the structure
    uint64_t bits = c.be64();
    double r;
    std::memcpy(&r, &bits, sizeof r);
    channels = int(c.be32());
    rate = r >= 1 && r < 1e7 ? uint32_t(r + 0.5) : 0;
    children += 36;
  }
  if (!c.ok()) return;
  if (channels > 0) t->channels = channels;
  if (rate) t->sample_rate = rate;
  read_entry_children(im, children, at + size, t, 0);
}

void read_stbl(audio_image& im, const box& stbl, track* t) {
  each_box(im, stbl.body, stbl.end, [&](const box& b) {
    if (b.type != fourcc("stsd")) return true;
    read_stsd(im, b, t);
    return false;
  });
}

track read_trak(audio_image& im, const box& trak) {
  track t;
  each_box(im, trak.body, trak.end, [&](const box& b) {
    int version = 0;
    if (b.type == fourcc("edts")) {
      each_box(im, b.body, b.end, [&](const box& e) {
        if (e.type != fourcc("elst")) return true;
        cursor c = full_box(im, e, 16 * 24 + 8, &version);
        read_elst(c, version, &t);
        return true;
      });
    } else if (b.type == fourcc("mdia")) {
      each_box(im, b.body, b.end, [&](const box& m) {
        if (m.type == fourcc("mdhd")) {
          cursor c = full_box(im, m, 32, &version);
          read_times(c, version, &t.media_scale, &t.media_duration);
        } else if (m.type == fourcc("hdlr")) {
          cursor c = full_box(im, m, 12, &version);
          c.skip(4);
          t.audio = c.be32() == fourcc("soun") && c.ok();
        } else if (m.type == fourcc("minf") && t.audio) {
          each_box(im, m.body, m.end, [&](const box& s) {
            if (s.type == fourcc("stbl")) read_stbl(im, s, &t);
            return true;
          });
        }
        return true;
      });
    }
    return true;
  });
  return t;
}

void mp4_props(audio_image& im, audio_info* out) {
  uint64_t movie_scale = 0, movie_duration = 0, mdat = 0;
  bool found = false;
  track t;
  each_box(im, 0, im.size, [&](const box& top) {
    if (top.type == fourcc("mdat")) mdat += top.end - top.body;
    if (top.type != fourcc("moov") || found) return true;
    each_box(im, top.body, top.end, [&](const box& b) {
      int version = 0;
      if (b.type == fourcc("mvhd")) {
        cursor c = full_box(im, b, 32, &version);
        read_times(c, version, &movie_scale, &movie_duration);
      }
      if (b.type == fourcc("trak") && !found) {
        t = read_trak(im, b);
        found = t.audio;
      }
      return true;
    });
    return true;
  });
  if (!found) return;

  out->codec = t.codec;
  out->profile = t.profile;
  out->sample_rate = t.sample_rate;
  out->channels = t.channels;
  out->bits_per_sample = t.bits;
  // What plays: the media, cut to its edit when it has one.
  uint64_t scale_ts = t.media_scale, played = t.media_duration;
  if (t.has_edit && t.edit_start < played) {
    played -= t.edit_start;
    if (t.edit_duration && movie_scale) {
      int64_t edit = scale(t.edit_duration, t.media_scale, movie_scale);
      if (edit >= 0 && uint64_t(edit) < played) played = uint64_t(edit);
    }
  }
  if (!scale_ts && movie_scale) scale_ts = movie_scale, played = movie_duration;
  if (scale_ts && played) {
    out->duration_ms = scale(played, 1000, scale_ts);
    if (t.sample_rate > 0) out->samples = scale(played, uint64_t(t.sample_rate), scale_ts);
  }
  // ALAC writers put the uncompressed rate in the cookie's average, so
  // there the media data's size tells better.
  bool trust_avg = t.avg_bitrate > 0 && (t.entry != fourcc("alac") || !mdat);
  if (trust_avg)
    out->bitrate_kbps = scale(uint64_t(t.avg_bitrate), 1, 1000);
  else if (mdat && scale_ts && played)
    out->bitrate_kbps = scale(mdat, 8 * scale_ts, played * 1000);
}

}  // namespace

// ---- entry points ---------------------------------------------------------------

bool mp4_audio_fetch(file_source& src) { return fetch_audio(src, mp4_props); }

void mp4_audio_read(const uint8_t* data, uint64_t len, audio_info* out) {
  read_audio(data, len, mp4_props, out);
}

}  // namespace mirelune::lossless
