// Raw AAC streams for the lossless family. The tags are an MP3's: an
// ID3v2 tag in front, read and planned by the ID3 code over the whole
// file, which also reads an ID3v1 tag at the end and keeps APEv2 and
// Lyrics3v2 tags before it byte for byte. What is AAC's own is the
// stream: it is told from MPEG audio by its header bits, its properties
// come from the ADTS frame headers (or the ADIF header), and a stream that
// breaks off where it is walked is damage, which refuses an update.
//
// ADTS frame header (56 bits; 72 with the CRC):
//   sync:12 (0xFFF) id:1 layer:2 (0) protection_absent:1 |
//   profile:2 sampling_frequency_index:4 private:1 channel_configuration:3
//   original:1 home:1 | copyright_id:1 copyright_start:1 frame_length:13
//   buffer_fullness:11 raw_data_blocks:2 (less one) [crc:16]
// Each raw data block holds 1024 samples per channel; profile is the
// audio object type less one (0 Main, 1 LC, 2 SSR, 3 LTP). An MPEG audio
// frame header has the same 11 sync bits, but its layer is never 0.
//
// ADIF header: "ADIF" copyright_id_present:1 [copyright_id:72]
//   original:1 home:1 bitstream_type:1 bitrate:23 num_pce:4, then for
//   each program config element [buffer_fullness:20 when bitstream_type
//   is 0] instance_tag:4 object_type:2 sampling_frequency_index:4
//   front:4 side:4 back:4 lfe:2 assoc:3 cc:4 mono_mixdown:1[+4]
//   stereo_mixdown:1[+4] matrix_mixdown:1[+3] then each front, side and
//   back element as is_cpe:1 tag:4, each lfe as tag:4 ...
//
// The duration counts the frames of the stream's first 64 KiB; a longer
// stream is estimated from its size at their average length, as mutagen
// estimates from its first frames (ffprobe, from the bitrate). The sample
// rate is the one the headers state: an HE-AAC stream signals its SBR
// layer only inside the audio, so it shows its core rate, as in mutagen.

#include "aac_file.h"
#include "model/document.h"
#include "formats/format.h"
#include "mirelune_id3.h"
#include "io/file_io.h"
#include "base/bytes.h"

#include <cstring>
#include <string>

namespace mirelune::lossless {
namespace {

// The stretch of the stream whose frames are walked and counted.
constexpr uint64_t walk_window = 64 * 1024;
// The bytes at the end where an ID3v1, APEv2 or Lyrics3v2 tag sits: what
// the MP3 code fetches and reads there.
constexpr uint64_t tail_bytes = 256;
constexpr uint64_t adif_header_bytes = 256;

constexpr uint32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
const char* const profiles[4] = {"Main", "LC", "SSR", "LTP"};

int64_t scale(uint64_t v, uint64_t num, uint64_t den) {
  if (den == 0) return -1;
  unsigned __int128 r = (static_cast<unsigned __int128>(v) * num + den / 2) / den;
  return r > INT64_MAX ? -1 : int64_t(r);
}

// Where the stream starts: past the ID3v2 tag in front, its v2.4 footer
// included; clamped to the image. "ID3" of another version is no tag to
// the ID3 code, so none here either.
uint64_t stream_start(const uint8_t* d, uint64_t n) {
  if (n < 10 || std::memcmp(d, "ID3", 3) != 0 || d[3] < 2 || d[3] > 4) return 0;
  uint64_t end = 10 + uint64_t{load_synchsafe(d + 6)};
  if (d[3] == 4 && (d[5] & 0x10)) end += 10;
  return end < n ? end : n;
}

// Where the stream ends: before an ID3v1 tag, and before the APEv2 or
// Lyrics3v2 tags in front of it, outermost last. Only what they state of
// their own size is used; a size that does not fit leaves the end as it
// is.
uint64_t stream_end(const uint8_t* d, uint64_t n, uint64_t start) {
  uint64_t end = n;
  if (end >= start + 128 && std::memcmp(d + end - 128, "TAG", 3) == 0) end -= 128;
  if (end >= start + 15 && std::memcmp(d + end - 9, "LYRICS200", 9) == 0) {
    uint64_t size = 0;
    bool digits = true;
    for (int i = 0; i < 6; i++) {
      const uint8_t c = d[end - 15 + uint64_t(i)];
      digits = digits && c >= '0' && c <= '9';
      size = size * 10 + uint64_t(c - '0');
    }
    if (digits && size + 15 <= end - start) end -= size + 15;
  }
  if (end >= start + 32 && std::memcmp(d + end - 32, "APETAGEX", 8) == 0) {
    const uint64_t size = load_le32(d + end - 32 + 12);
    const bool header = load_le32(d + end - 32 + 20) & 0x80000000u;
    const uint64_t whole = size + (header ? 32 : 0);
    if (size >= 32 && whole <= end - start) end -= whole;
  }
  return end;
}

// ---- ADTS --------------------------------------------------------------------------------------

struct adts_header {
  unsigned id = 0, profile = 0, rate_index = 0, channel_config = 0, blocks = 0;
  bool crc = false;
  uint32_t length = 0;
};

// The frame header at `p` (with `avail` bytes there); false when the
// bytes are not one.
bool adts_at(const uint8_t* p, uint64_t avail, adts_header* h) {
  if (avail < 7 || p[0] != 0xff || (p[1] & 0xf6) != 0xf0) return false;
  h->id = (p[1] >> 3) & 1;
  h->crc = !(p[1] & 1);
  h->profile = p[2] >> 6;
  h->rate_index = (p[2] >> 2) & 15;
  h->channel_config = (p[2] & 1) << 2 | p[3] >> 6;
  h->length = uint32_t(p[3] & 3) << 11 | uint32_t(p[4]) << 3 | p[5] >> 5;
  h->blocks = (p[6] & 3) + 1u;
  return h->rate_index < 13 && h->length >= (h->crc ? 9u : 7u);
}

// The fixed header fields every frame of one stream shares.
bool same_stream(const adts_header& a, const adts_header& b) {
  return a.id == b.id && a.profile == b.profile && a.rate_index == b.rate_index &&
         a.channel_config == b.channel_config && a.crc == b.crc;
}

struct adts_walk {
  adts_header first;
  uint64_t frames = 0, blocks = 0;
  uint64_t reached = 0;  // past the last whole frame walked
  std::string damage;
};

// Walks the frames of [start, end) until the window is walked or the
// stream ends.
void walk_adts(const uint8_t* d, uint64_t start, uint64_t end, adts_walk* w) {
  uint64_t pos = start;
  const uint64_t limit = end - start > walk_window ? start + walk_window : end;
  while (pos < limit) {
    adts_header h;
    if (!adts_at(d + pos, end - pos, &h) || (w->frames && !same_stream(w->first, h))) {
      w->damage = "no ADTS frame header at offset " + std::to_string(pos);
      break;
    }
    if (h.length > end - pos) {
      w->damage = "ADTS frame at offset " + std::to_string(pos) + " runs past the end of the stream";
      break;
    }
    if (!w->frames) w->first = h;
    w->frames++;
    w->blocks += h.blocks;
    pos += h.length;
  }
  w->reached = pos;
}

void adts_audio(const adts_walk& w, uint64_t start, uint64_t end, audio_info* a) {
  if (!w.frames) return;
  const adts_header& h = w.first;
  a->codec = "aac";
  a->profile = profiles[h.profile];
  const uint32_t rate = rates[h.rate_index];
  a->sample_rate = rate;
  if (h.channel_config) a->channels = h.channel_config == 7 ? 8 : int(h.channel_config);
  // The frames walked, or for a longer stream as many more as its size
  // holds at their average length.
  const uint64_t walked = w.reached - start;
  const uint64_t samples = w.blocks * 1024;
  const int64_t played = w.reached == end ? int64_t(samples) : scale(samples, end - start, walked);
  if (played >= 0) a->duration_ms = scale(uint64_t(played), 1000, rate);
  a->bitrate_kbps = scale(walked, 8ull * rate, samples * 1000);
}

// ---- ADIF --------------------------------------------------------------------------------------

struct bit_reader {
  cursor c;
  uint32_t acc = 0;
  int have = 0;
  uint32_t get(int n) {  // n <= 24
    while (have < n) {
      acc = acc << 8 | c.u8();
      have += 8;
    }
    have -= n;
    return (acc >> have) & ((1u << n) - 1);
  }
};

// The ADIF header's properties from its first program config element;
// false when the header runs past the bytes given.
bool adif_audio(const uint8_t* p, uint64_t n, audio_info* a, uint64_t* bitrate) {
  if (n < 4) return false;
  bit_reader r{cursor(p + 4, size_t(n - 4))};
  if (r.get(1)) {
    for (int i = 0; i < 9; i++) r.get(8);  // copyright id
  }
  r.get(2);  // original, home
  const uint32_t constant = !r.get(1);
  *bitrate = r.get(23);
  r.get(4);  // the number of program config elements, less one
  if (constant) r.get(20);  // buffer fullness
  r.get(4);                 // instance tag
  const uint32_t object = r.get(2), rate_index = r.get(4);
  const uint32_t front = r.get(4), side = r.get(4), back = r.get(4), lfe = r.get(2);
  r.get(3 + 4);  // assoc, cc
  if (r.get(1)) r.get(4);  // mono mixdown
  if (r.get(1)) r.get(4);  // stereo mixdown
  if (r.get(1)) r.get(3);  // matrix mixdown
  int channels = int(lfe);
  for (uint32_t i = 0; i < front + side + back; i++) {
    channels += r.get(1) ? 2 : 1;  // a channel pair, or one channel
    r.get(4);
  }
  if (!r.c.ok()) return false;
  a->codec = "aac";
  a->profile = profiles[object];
  if (rate_index < 13) a->sample_rate = rates[rate_index];
  if (channels) a->channels = channels;
  if (*bitrate) a->bitrate_kbps = scale(*bitrate, 1, 1000);
  return true;
}

// ---- the stream ---------------------------------------------------------------------------------

struct aac_stream {
  bool adif = false;
  uint64_t start = 0, end = 0;
  audio_info audio;
  std::string damage;
};

void read_stream(const uint8_t* d, uint64_t len, aac_stream* s) {
  s->start = stream_start(d, len);
  s->end = stream_end(d, len, s->start);
  const uint64_t start = s->start, end = s->end;
  if (end - start >= 4 && std::memcmp(d + start, "ADIF", 4) == 0) {
    s->adif = true;
    uint64_t bitrate = 0;
    const uint64_t n = std::min(end - start, adif_header_bytes);
    if (!adif_audio(d + start, n, &s->audio, &bitrate)) {
      s->damage = "ADIF header cut short";
    } else if (bitrate) {
      s->audio.duration_ms = scale(end - start, 8000, bitrate);
    }
    return;
  }
  adts_walk w;
  walk_adts(d, start, end, &w);
  if (!w.frames) {
    s->damage = start >= end ? "no audio after the tag" : w.damage;
    return;
  }
  s->damage = w.damage;
  adts_audio(w, start, end, &s->audio);
}

int refuse(const std::string& why) {
  id3_set_error("cannot update: %s", why.c_str());
  return -1;
}

}  // namespace

// ---- the AAC side of the lossless family -----------------------------------------------------

int aac_stream_at(file_source& src, uint64_t at) {
  if (!src.fetch(at, 16)) return -1;
  const uint8_t* d = src.data();
  const uint64_t n = src.size();
  if (at >= n) return 0;
  if (n - at >= 4 && std::memcmp(d + at, "ADIF", 4) == 0) return 1;
  adts_header h, next;
  if (!adts_at(d + at, n - at, &h)) return 0;
  const uint64_t after = at + h.length;
  if (after >= n) return 1;  // one frame, or the first of a stream cut short
  if (!src.fetch(after, 7)) return -1;
  return adts_at(d + after, n - after, &next) && same_stream(h, next) ? 1 : 0;
}

bool aac_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  if (!mp3_fetch_all(src, scope, want_picture)) return false;
  const uint64_t start = stream_start(src.data(), src.size());
  return src.fetch(start, walk_window + 16) &&
         src.fetch(src.size() > tail_bytes ? src.size() - tail_bytes : 0, tail_bytes);
}

int aac_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  if (!doc || !data) {
    id3_set_error("NULL argument");
    return -1;
  }
  // The tags are the MP3 code's, ID3v1 and the APEv2 tag at the end
  // included: whatever it reads of them is this format's too.
  document tags;
  if (mp3_read_all(data, len, &tags, want_picture) != 0) return -1;
  aac_stream s;
  read_stream(data, len, &s);
  doc->format = "aac";
  std::string damage;
  for (tag_member& m : tags.tag) {
    if (m.name == "damage") damage = m.text;
    else doc->tag.push_back(std::move(m));
  }
  const tag_writer tag{doc};
  tag.text("container", s.adif ? "adif" : "adts");
  if (damage.empty()) damage = s.damage;
  if (!damage.empty()) tag.text("damage", damage);
  doc->tags = std::move(tags.tags);
  doc->native = std::move(tags.native);
  doc->pictures = std::move(tags.pictures);
  doc->audio = s.audio;
  doc->has_audio = true;
  return 0;
}

int aac_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan) {
  if (!plan || !data) {
    id3_set_error("NULL argument");
    return -1;
  }
  aac_stream s;
  read_stream(data, len, &s);
  // A reader that finds ADIF only at the first byte would lose the stream
  // behind a new tag, and no tool to check one against writes them.
  if (s.adif) return refuse("ADIF streams are read-only");
  if (!s.damage.empty()) return refuse("damaged file: " + s.damage);
  // The MP3 planner: the tag in front, ID3v1 following the new values, the
  // APEv2 and Lyrics3v2 tags kept as they are.
  return front_id3_plan_update(data, len, changes, plan);
}

}  // namespace mirelune::lossless
