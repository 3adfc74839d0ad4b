// Audio properties (codec, duration, sample rate, channels, bitrate) from
// the few headers that state them, never from decoding or a scan of the
// whole stream.
//
// One walk per format serves both the fetch and the read: fetching, the
// walk asks the file source for each range before it looks at it; reading,
// the image is as real as it will get and the asks do nothing. So the
// bytes fetched are exactly the bytes the reader uses.
//
// MPEG audio frame header (32 bits):
//   sync:11 version:2 layer:2 no_crc:1 | bitrate:4 rate:2 pad:1 priv:1 |
//   mode:2 mode_ext:2 copyright:1 original:1 emphasis:2
// The first frame of an encoder-written stream may be silent and carry,
// after its side information, a "Xing" (VBR) or "Info" (CBR) header:
//   tag:4 flags:4 [frames:4] [bytes:4] [toc:100] [quality:4]
// and after that the LAME extension:
//   encoder:9 revision/method:1 lowpass:1 replaygain:8 flags:1 bitrate:1
//   delay:12 padding:12 ...
// or, at 32 bytes after the side information, a Fraunhofer "VBRI" header:
//   tag:4 version:2 delay:2 quality:2 bytes:4 frames:4 ...
//
// Durations count the samples a player plays: for MP3 the frames times the
// samples per frame, less the encoder delay and padding the LAME extension
// gives (mutagen subtracts them for LAME-named encoders, ffprobe's stream
// duration does not subtract them at all); for MP4 the track's edit list,
// which drops the AAC priming samples (as ffprobe does; mutagen gives the
// whole media duration). So `samples` is the count the encoder was fed.
#include <yyjson.h>

#include <string>

#include "lossless.h"
#include "tags/id3v2/id3v2_header.h"

namespace mirelune::lossless {

namespace {

// ---- the image, fetched as it is walked ----------------------------------

struct image {
  const uint8_t* data;
  uint64_t size;
  file_source* src;  // NULL when reading: nothing more can be fetched
  bool failed = false;

  // Makes [off, off + len) real when fetching; false once reading failed.
  bool need(uint64_t off, uint64_t len) {
    if (failed) return false;
    if (src && !src->fetch(off, len)) failed = true;
    return !failed;
  }
  // A cursor over [off, off + len), cut at the image's end.
  cursor at(uint64_t off, uint64_t len) const {
    if (off > size) return cursor(nullptr, 1);  // fails on first read
    return cursor(data + off, size_t(len < size - off ? len : size - off));
  }
  bool has(uint64_t off, const char* magic, size_t n) const {
    return off <= size && n <= size - off && std::memcmp(data + off, magic, n) == 0;
  }
};

// v * num / den, rounded to nearest; -1 when den is 0 or the result does
// not fit.
int64_t scale(uint64_t v, uint64_t num, uint64_t den) {
  if (den == 0) return -1;
  unsigned __int128 r = (static_cast<unsigned __int128>(v) * num + den / 2) / den;
  return r > INT64_MAX ? -1 : int64_t(r);
}

// Where the bytes after the ID3v2 tags at `off` begin. Some files carry
// two tags in a row (a tagger that prepends its own before an old one).
uint64_t skip_id3v2(image& im, uint64_t off) {
  for (int i = 0; i < 4 && im.need(off, 10); i++) {
    if (!im.has(off, "ID3", 3)) break;
    cursor c = im.at(off, 10);
    const uint8_t* h = c.pos();
    if (!c.skip(10) || h[3] == 0xff || h[4] == 0xff || ((h[6] | h[7] | h[8] | h[9]) & 0x80)) break;
    off += id3v2_tag_end(h, 10);
  }
  return off;
}

// Where the audio ends: before an ID3v1 tag and an APEv2 tag in front of
// it, which taggers append.
uint64_t audio_end(image& im) {
  uint64_t end = im.size;
  const uint64_t tail = 128 + 32;
  if (!im.need(end > tail ? end - tail : 0, tail)) return end;
  if (end >= 128 && im.has(end - 128, "TAG", 3)) end -= 128;
  if (end >= 32 && im.has(end - 32, "APETAGEX", 8)) {
    cursor c = im.at(end - 32 + 12, 12);
    uint32_t size = c.le32();
    c.skip(4);
    uint32_t flags = c.le32();
    uint64_t whole = uint64_t(size) + ((flags & 0x80000000u) ? 32 : 0);
    if (c.ok() && size >= 32 && whole <= end) end -= whole;
  }
  return end;
}

// ---- MPEG audio ------------------------------------------------------------

struct mpeg_frame {
  int version = 0;  // 10 for MPEG-1, 20 for 2, 25 for 2.5
  int layer = 0;
  bool crc = false;
  int bitrate_kbps = 0;
  int sample_rate = 0;
  int mode = 0;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  uint32_t length = 0;
  uint32_t samples = 0;  // per frame
};

// Decodes a frame header; false for anything no encoder writes (reserved
// values, the free-format bitrate, whose length only a decoder finds).
bool decode_header(uint32_t h, mpeg_frame* f) {
  static const uint16_t rates[3][3] = {
      {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  static const uint16_t kbps[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
  if ((h >> 21) != 0x7ff) return false;
  unsigned ver = (h >> 19) & 3, lay = (h >> 17) & 3, br = (h >> 12) & 15, sr = (h >> 10) & 3;
  if (ver == 1 || lay == 0 || br == 0 || br == 15 || sr == 3 || (h & 3) == 2) return false;
  f->version = ver == 3 ? 10 : ver == 2 ? 20 : 25;
  f->layer = 4 - int(lay);
  f->crc = !((h >> 16) & 1);
  f->sample_rate = rates[ver == 3 ? 0 : ver == 2 ? 1 : 2][sr];
  bool v1 = f->version == 10;
  int row = v1 ? f->layer - 1 : (f->layer == 1 ? 3 : 4);
  f->bitrate_kbps = kbps[row][br];
  f->mode = int((h >> 6) & 3);
  uint32_t pad = (h >> 9) & 1;
  uint32_t bits = uint32_t(f->bitrate_kbps) * 1000;
  if (f->layer == 1) {
    f->length = (12 * bits / uint32_t(f->sample_rate) + pad) * 4;
    f->samples = 384;
  } else if (f->layer == 2 || v1) {
    f->length = 144 * bits / uint32_t(f->sample_rate) + pad;
    f->samples = 1152;
  } else {
    f->length = 72 * bits / uint32_t(f->sample_rate) + pad;
    f->samples = 576;
  }
  return true;
}

// How far past the tag a stream's first frame is looked for: junk between
// a tag and the audio is rare and short, and beyond this the file is not
// an MP3 worth guessing at.
constexpr uint64_t frame_search = 64 * 1024;
constexpr uint64_t search_step = 4096;

// The first frame in [from, end) whose successor (of the same version,
// layer and rate) follows right after it, or that ends exactly at `end`.
// `next_kbps` gets the successor's bitrate (0 when there is none).
bool find_frame(image& im, uint64_t from, uint64_t end, uint64_t* at, mpeg_frame* f,
                int* next_kbps) {
  uint64_t limit = end - from > frame_search ? from + frame_search : end;
  uint64_t real = from;
  for (uint64_t p = from; p + 4 <= limit; p++) {
    if (p + 4 > real) {
      if (!im.need(real, search_step)) return false;
      real += search_step;
    }
    if (im.data[p] != 0xff || (im.data[p + 1] & 0xe0) != 0xe0) continue;
    mpeg_frame a;
    if (!decode_header(load_be(im.data + p, 4), &a)) continue;
    uint64_t next = p + a.length;
    if (next == end) {
      *at = p, *f = a, *next_kbps = 0;
      return true;
    }
    if (next + 4 > end || !im.need(next, 4)) continue;
    mpeg_frame b;
    if (!decode_header(load_be(im.data + next, 4), &b) || b.version != a.version ||
        b.layer != a.layer || b.sample_rate != a.sample_rate)
      continue;
    *at = p, *f = a, *next_kbps = b.bitrate_kbps;
    return true;
  }
  return false;
}

// What a Xing/Info/VBRI header in the first frame says.
struct vbr_header {
  enum { none, xing, info, vbri } kind = none;
  int64_t frames = -1, bytes = -1;
  bool lame = false;  // the LAME extension follows
  std::string encoder;
  int method = 0;  // LAME's VBR method: 1, 8 CBR; 2, 9 ABR; 3-6 VBR
  uint32_t delay = 0, padding = 0;
};

// The encoder name of the LAME extension: nine bytes of printable ASCII,
// padded with spaces or zeros. Anything else is not a LAME extension (old
// Xing writers leave the bytes after their header as audio).
bool lame_name(cursor& c, std::string* out) {
  std::string s;
  bool ended = false;
  for (int i = 0; i < 9; i++) {
    uint8_t b = c.u8();
    if (b == 0 || (b == ' ' && i >= 4))
      ended = true;
    else if (ended || b < 0x20 || b > 0x7e)
      return false;
    if (!ended) s += char(b);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (!c.ok() || s.size() < 4) return false;
  *out = s;
  return true;
}

void read_xing(cursor c, vbr_header* h) {
  bool info = std::memcmp(c.pos(), "Info", 4) == 0;
  c.skip(4);
  uint32_t flags = c.be32();
  int64_t frames = (flags & 1) ? int64_t(c.be32()) : -1;
  int64_t bytes = (flags & 2) ? int64_t(c.be32()) : -1;
  if (flags & 4) c.skip(100);
  if (flags & 8) c.skip(4);
  if (!c.ok()) return;
  h->kind = info ? vbr_header::info : vbr_header::xing;
  h->frames = frames;
  h->bytes = bytes;
  cursor l = c;
  std::string name;
  if (!lame_name(l, &name)) return;
  h->method = l.u8() & 15;
  l.skip(1 + 8 + 1 + 1);  // lowpass, ReplayGain, flags, bitrate
  uint32_t gap = l.be24();
  if (!l.ok()) return;
  h->lame = true;
  h->encoder = name;
  h->delay = gap >> 12;
  h->padding = gap & 0xfff;
}

void read_vbri(cursor c, vbr_header* h) {
  c.skip(4 + 2 + 2 + 2);  // tag, version, delay, quality
  uint32_t bytes = c.be32(), frames = c.be32();
  if (!c.ok()) return;
  h->kind = vbr_header::vbri;
  h->frames = frames;
  h->bytes = bytes;
}

vbr_header find_vbr_header(image& im, uint64_t at, const mpeg_frame& f) {
  vbr_header h;
  if (f.layer != 3) return h;
  // The headers need more room than the smallest frames have; encoders
  // that write them pick a bitrate big enough.
  if (!im.need(at, 256)) return h;
  cursor frame = im.at(at, f.length);
  uint64_t side = f.version == 10 ? (f.mode == 3 ? 17 : 32) : (f.mode == 3 ? 9 : 17);
  // The CRC, when present, sits between the header and the side
  // information; writers disagree on whether the Xing offset counts it.
  for (uint64_t off : {4 + side, 4 + side + 2}) {
    if (off == 6 + side && !f.crc) break;
    if (off + 8 > f.length) break;
    const uint8_t* p = im.data + at + off;
    if (std::memcmp(p, "Xing", 4) == 0 || std::memcmp(p, "Info", 4) == 0) {
      cursor c = frame;
      c.skip(off);
      read_xing(c, &h);
      return h;
    }
  }
  if (36 + 26 <= f.length && std::memcmp(im.data + at + 36, "VBRI", 4) == 0) {
    cursor c = frame;
    c.skip(36);
    read_vbri(c, &h);
  }
  return h;
}

void mp3_props(image& im, audio_info* out) {
  uint64_t start = skip_id3v2(im, 0);
  uint64_t end = audio_end(im);
  if (im.failed || start >= end) return;
  uint64_t at = 0;
  mpeg_frame f;
  int next_kbps = 0;
  if (!find_frame(im, start, end, &at, &f, &next_kbps)) return;

  static const char* const modes[] = {"stereo", "joint_stereo", "dual_channel", "mono"};
  static const char* const layers[] = {"", "I", "II", "III"};
  out->codec = f.layer == 3 ? "mp3" : f.layer == 2 ? "mp2" : "mp1";
  out->profile = std::string(f.version == 10   ? "MPEG-1"
                             : f.version == 20 ? "MPEG-2"
                                               : "MPEG-2.5") +
                 " Layer " + layers[f.layer];
  out->sample_rate = f.sample_rate;
  out->channels = f.mode == 3 ? 1 : 2;
  out->channel_mode = modes[f.mode];

  vbr_header h = find_vbr_header(im, at, f);
  if (im.failed) return;
  if (h.kind != vbr_header::none && h.frames > 0) {
    uint64_t total = uint64_t(h.frames) * f.samples;
    uint64_t trim = h.lame ? uint64_t(h.delay) + h.padding : 0;
    uint64_t played = trim < total ? total - trim : total;
    out->samples = int64_t(played);
    out->duration_ms = scale(played, 1000, uint64_t(f.sample_rate));
    // The average is over the whole stream as stored, padding included.
    uint64_t bytes = h.bytes > 0 ? uint64_t(h.bytes) : end - at;
    out->bitrate_kbps = h.kind == vbr_header::info
                            ? f.bitrate_kbps
                            : scale(bytes, 8ull * uint64_t(f.sample_rate), total * 1000);
  } else if (h.kind == vbr_header::none) {
    // No header: an estimate from the audio's size at the first frame's
    // bitrate, good for a constant bitrate only.
    out->duration_ms = scale(end - at, 8, uint64_t(f.bitrate_kbps));
    out->bitrate_kbps = f.bitrate_kbps;
  }
  if (h.kind == vbr_header::info)
    out->bitrate_mode = "cbr";
  else if (h.kind == vbr_header::vbri)
    out->bitrate_mode = "vbr";
  else if (h.kind == vbr_header::xing)
    out->bitrate_mode = h.method == 2 || h.method == 9   ? "abr"
                        : h.method == 1 || h.method == 8 ? "cbr"
                                                         : "vbr";
  else
    out->bitrate_mode = next_kbps == 0 || next_kbps == f.bitrate_kbps ? "cbr" : "unknown";
  out->encoder = h.encoder;
}

// ---- FLAC ---------------------------------------------------------------------

// A chain longer than this is damage, not metadata.
constexpr int max_flac_blocks = 1024;

void flac_props(image& im, audio_info* out) {
  uint64_t at = skip_id3v2(im, 0);
  if (!im.need(at, 4 + 4 + 34) || !im.has(at, "fLaC", 4)) return;
  cursor c = im.at(at + 4, 4 + 34);
  uint8_t type = c.u8();
  uint32_t len = c.be24();
  c.skip(10);  // block sizes, frame sizes
  uint64_t packed = c.be64();
  const uint8_t* md5 = c.pos();
  c.skip(16);
  if (!c.ok() || (type & 0x7f) != 0 || len < 34) return;

  out->codec = "flac";
  uint32_t rate = uint32_t(packed >> 44);
  out->channels = int((packed >> 41) & 7) + 1;
  out->bits_per_sample = int((packed >> 36) & 31) + 1;
  uint64_t total = packed & 0xfffffffffull;  // 0: unknown
  if (rate) out->sample_rate = rate;
  if (total) out->samples = int64_t(total);
  if (rate && total) out->duration_ms = scale(total, 1000, rate);
  static const char hex[] = "0123456789abcdef";
  bool set = false;
  for (int i = 0; i < 16; i++) set |= md5[i] != 0;
  for (int i = 0; set && i < 16; i++) {
    out->md5 += hex[md5[i] >> 4];
    out->md5 += hex[md5[i] & 15];
  }

  // The audio starts after the last block; only the block headers are read.
  uint64_t pos = at + 4;
  for (int i = 0; i < max_flac_blocks; i++) {
    if (pos + 4 > im.size || !im.need(pos, 4)) return;
    cursor h = im.at(pos, 4);
    uint8_t flags = h.u8();
    pos += 4 + uint64_t(h.be24());
    if ((flags & 0x7f) == 127 || pos > im.size) return;
    if (flags & 0x80) break;
  }
  uint64_t end = audio_end(im);
  if (rate && total && pos < end) out->bitrate_kbps = scale(end - pos, 8ull * rate, total * 1000);
}

// ---- MP4 ------------------------------------------------------------------------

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
void each_box(image& im, uint64_t from, uint64_t to, F fn) {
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
cursor full_box(image& im, const box& b, uint64_t cap, int* version) {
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
void read_entry_children(image& im, uint64_t from, uint64_t to, track* t, int depth) {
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

void read_stsd(image& im, const box& b, track* t) {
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

void read_stbl(image& im, const box& stbl, track* t) {
  each_box(im, stbl.body, stbl.end, [&](const box& b) {
    if (b.type != fourcc("stsd")) return true;
    read_stsd(im, b, t);
    return false;
  });
}

track read_trak(image& im, const box& trak) {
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

void mp4_props(image& im, audio_info* out) {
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

void props(image& im, int fmt, audio_info* out) {
  if (fmt == ID3_FMT_MP3)
    mp3_props(im, out);
  else if (fmt == ID3_FMT_FLAC)
    flac_props(im, out);
  else if (fmt == ID3_FMT_MP4)
    mp4_props(im, out);
}

}  // namespace

// ---- entry points ---------------------------------------------------------------

bool audio_fetch(file_source& src, int fmt) {
  image im{src.data(), src.size(), &src};
  audio_info ignored;
  props(im, fmt, &ignored);
  return !im.failed;
}

void audio_read(const uint8_t* data, uint64_t len, int fmt, audio_info* out) {
  *out = audio_info();
  if (!data) return;
  image im{data, len, nullptr};
  props(im, fmt, out);
}

bool add_audio_member(yyjson_mut_doc* doc, yyjson_mut_val* root, const audio_info& a) {
  yyjson_mut_val* obj = yyjson_mut_obj(doc);
  if (!obj || !yyjson_mut_obj_add_val(doc, root, "audio", obj)) return false;
  struct sink {
    yyjson_mut_doc* doc;
    yyjson_mut_val* obj;
    bool text(const char* key, const std::string& s) {
      return s.empty() ? yyjson_mut_obj_add_null(doc, obj, key)
                       : yyjson_mut_obj_add_strncpy(doc, obj, key, s.data(), s.size());
    }
    bool number(const char* key, int64_t v) {
      return v < 0 ? yyjson_mut_obj_add_null(doc, obj, key) : yyjson_mut_obj_add_int(doc, obj, key, v);
    }
  } out{doc, obj};
  return audio_members(a, out);
}

}  // namespace mirelune::lossless
