// Musepack (.mpc) for the lossless family: the stream header of SV8, SV7
// or SV4-SV6 gives the audio's properties; the tags are the APEv2 (and
// ID3v1) tags at the end. SV4-SV6 files are read, never written: they
// carry no magic, so nothing could tell a rewritten one from noise.
//
// SV8, numbers big-endian: "MPCK", then packets of key (2 capitals) |
//   size (the whole packet; 7 bits a byte, high bit: more follow) | data
//   SH: CRC-32 | version (8) | samples (size-coded) | beginning silence
//       (size-coded) | rate index (3 bits) max band (5) | channels less 1
//       (4 bits) mid-side (1) block frames (3)
//   EI: profile (7 bits) PNS (1) | encoder major | minor | build
//   AP: audio; SE: the stream's end
// SV7, 32-bit little-endian words: "MP+" | version (0x07, 0x17) | frames
//   | flags: bits 16-17 rate index | gains and peaks (2 words)
//   | bit 31 true gapless, bits 20-30 samples of the last frame
//   | encoder version in the last byte (28 bytes in all)
//   The duration counts whole frames less the delay, as mutagen does.
// SV4-SV6: a word of bitrate (bits 23-31), stream version (11-20), max
//   band (6-10); then the frame count (SV4: 16 bits at byte 6)
// A frame is 1152 samples a channel; the decoder's delay of 576 samples
// is not counted, as mutagen and ffmpeg count them.

#include <algorithm>
#include <cstring>

#include "formats/apev2_family.h"
#include "tags/apev2/apev2_tag.h"
#include "model/document.h"
#include "formats/format.h"
#include "mirelune_id3.h"
#include "io/file_io.h"
#include "base/bytes.h"

namespace mirelune::lossless {
namespace {

constexpr uint32_t sv7_rates[4] = {44100, 48000, 37800, 32000};
constexpr uint32_t sv8_rates[8] = {44100, 48000, 37800, 32000, 0, 0, 0, 0};
constexpr uint64_t frame_samples = 1152;
constexpr uint64_t decoder_delay = 576;
// The SV8 packets walked before the audio's, and how far.
constexpr int max_packets = 32;
constexpr uint64_t max_header_bytes = 64 * 1024;

bool fetch(file_source* src, uint64_t off, uint64_t n) { return !src || src->fetch(off, n); }

// start: of the stream header, past any ID3v2 tag; floor: past the headers.
struct headers : container_headers {
  int version = 0;  // 4 to 8
};

// A size-coded number: 7 bits a byte, most significant first.
uint64_t size_coded(cursor& c) {
  uint64_t v = 0;
  for (int i = 0; i < 9; i++) {
    const uint8_t b = c.u8();
    v = v << 7 | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  return v;
}

bool read_sv8(const uint8_t* d, uint64_t len, file_source* src, headers* h, audio_info* a) {
  h->version = 8;
  uint64_t pos = h->start + 4;
  const uint64_t stop = std::min(len, h->start + max_header_bytes);
  bool have_sh = false;
  for (int i = 0; i < max_packets; i++) {
    if (!fetch(src, pos, 11)) return false;
    if (stop - std::min(stop, pos) < 3) {
      h->damage = "Musepack packets end before the audio";
      break;
    }
    cursor c(d + pos, size_t(std::min<uint64_t>(11, len - pos)));
    const uint8_t k0 = c.u8(), k1 = c.u8();
    const uint64_t size = size_coded(c);
    const uint64_t body = pos + uint64_t(c.pos() - (d + pos));
    if (!c.ok() || k0 < 'A' || k0 > 'Z' || k1 < 'A' || k1 > 'Z' || size < body - pos ||
        size > len - pos) {
      h->damage = "Musepack packet not valid";
      break;
    }
    if ((k0 == 'A' && k1 == 'P') || (k0 == 'S' && k1 == 'E')) break;
    const uint64_t n = pos + size - body;
    if ((k0 == 'S' && k1 == 'H') || (k0 == 'E' && k1 == 'I')) {
      if (!fetch(src, body, n)) return false;
      cursor p(d + body, size_t(n));
      if (k0 == 'S') {
        p.be32();  // CRC
        p.u8();    // stream version
        const uint64_t samples = size_coded(p), silence = size_coded(p);
        const uint8_t b1 = p.u8(), b2 = p.u8();
        if (p.ok()) {
          have_sh = true;
          const uint32_t rate = sv8_rates[b1 >> 5];
          a->channels = (b2 >> 4) + 1;
          if (rate) {
            a->sample_rate = rate;
            set_duration(a, samples > silence ? samples - silence : 0, rate);
          }
        }
      } else {
        p.u8();  // profile, PNS
        const uint8_t major = p.u8(), minor = p.u8(), build = p.u8();
        if (p.ok())
          a->encoder = "Musepack " + std::to_string(major) + "." + std::to_string(minor) + "." +
                       std::to_string(build);
      }
    }
    pos += size;
  }
  if (!have_sh && h->damage.empty()) h->damage = "no Musepack stream header";
  h->floor = pos;
  return true;
}

void read_sv7(const uint8_t* d, uint64_t len, headers* h, audio_info* a) {
  h->version = 7;
  const uint64_t at = h->start;
  h->floor = std::min(len, at + 28);
  if (len - at < 28) {
    h->damage = "Musepack header cut short";
    return;
  }
  const uint8_t* p = d + at;
  const uint64_t frames = load_le32(p + 4);
  const uint32_t rate = sv7_rates[(load_le32(p + 8) >> 16) & 3];
  // Whole frames, as mutagen counts them; the true-gapless length of the
  // last frame is left to decoders.
  const uint64_t samples = frames * frame_samples;
  a->channels = 2;
  a->sample_rate = rate;
  set_duration(a, samples > decoder_delay ? samples - decoder_delay : 0, rate);
  const uint8_t enc = p[27];
  if (enc) a->encoder = "Musepack " + std::to_string(enc / 100) + "." + std::to_string(enc % 100);
}

void read_old(const uint8_t* d, uint64_t len, headers* h, audio_info* a) {
  const uint8_t* p = d + h->start;
  const uint32_t w = load_le32(p);
  h->version = int((w >> 11) & 0x3ff);
  h->floor = std::min(len, h->start + 8);
  uint64_t frames = h->version >= 5 ? load_le32(p + 4) : uint32_t{p[6]} | uint32_t{p[7]} << 8;
  // Before SV6 the count holds one frame more than the stream.
  if (h->version < 6 && frames) frames--;
  a->channels = 2;
  a->sample_rate = 44100;
  const uint64_t samples = frames * frame_samples;
  set_duration(a, samples > decoder_delay ? samples - decoder_delay : 0, 44100);
}

// Reads the stream header. false only when a fetch fails.
bool read_headers(const uint8_t* d, uint64_t len, file_source* src, headers* h, audio_info* a) {
  a->codec = "musepack";
  h->start = front_id3_end(d, len);
  if (!fetch(src, h->start, 32)) return false;
  if (h->start > len || len - h->start < 8) {
    h->damage = "no Musepack header";
    h->floor = std::min(h->start, len);
    return true;
  }
  const uint8_t* p = d + h->start;
  bool ok = true;
  if (std::memcmp(p, "MPCK", 4) == 0) ok = read_sv8(d, len, src, h, a);
  else if (std::memcmp(p, "MP+", 3) == 0 && (p[3] & 0x0f) == 7) read_sv7(d, len, h, a);
  else if (musepack_old_at(p, len - h->start)) read_old(d, len, h, a);
  else h->damage = "no Musepack header";
  a->profile = h->version ? "SV" + std::to_string(h->version) : "";
  return ok;
}

bool is_musepack(const uint8_t* d, uint64_t len) {
  if (!d || len < 4) return false;
  if (container_at(d, len) == apev2_container::musepack || std::memcmp(d, "ID3", 3) == 0) return true;
  return musepack_old_at(d, len);
}

}  // namespace

bool musepack_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  headers h;
  audio_info a;
  if (!read_headers(src.data(), src.size(), &src, &h, &a)) return false;
  return apev2::fetch_own_tail(src, h.floor, scope, want_picture);
}

int musepack_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  if (!doc || !is_musepack(data, len)) {
    id3_set_error("not a Musepack file");
    return -1;
  }
  headers h;
  read_headers(data, len, nullptr, &h, &doc->audio);
  read_end_tags(data, len, h, own_tags(data, len, h), "musepack", doc, want_picture);
  return 0;
}

int musepack_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                         head_plan* plan) {
  if (!plan || !is_musepack(data, len)) {
    id3_set_error("not a Musepack file");
    return -1;
  }
  headers h;
  audio_info a;
  read_headers(data, len, nullptr, &h, &a);
  if (h.damage.empty() && h.version < 7) {
    id3_set_error("cannot update: Musepack SV%d files are read-only", h.version);
    return -1;
  }
  // The view the read takes: the ID3v2 tag in front is part of it, so a
  // strip removes it as it does for the other formats of the family.
  return apev2::plan_own(data, len, own_tags(data, len, h), changes, plan);
}

}  // namespace mirelune::lossless
