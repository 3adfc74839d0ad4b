// OptimFROG (.ofr, and DualStream .ofs) for the lossless family: the main
// block gives the audio's properties; the tags are the APEv2 (and ID3v1)
// tags after the last block. An ID3v2 tag some taggers put in front is
// kept.
//
// Blocks: id (4) | size (32-bit little-endian) | data. The first, after
// any ID3v2 tag, is the main block, numbers little-endian:
//   "OFR " | size (15 or more; 12 in early files) | samples, all channels
//   together (48 bits) | sample type (8: 0-1 8-bit, 2-3 16, 4-5 24, 6-7
//   32, unsigned and signed; 8-10 floating point) | channel configuration
//   (8: 0 mono, 1 stereo) | sample rate | encoder id (16) | compression (8)
// Then HEAD (the WAV header kept), COMP (the audio), TAIL.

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

constexpr uint64_t main_min = 8 + 12;

struct headers {
  uint64_t start = 0;  // of "OFR "
  uint64_t floor = 0;  // past the main block
  std::string damage;
};

void read_headers(const uint8_t* d, uint64_t len, headers* h, audio_info* a) {
  a->codec = "optimfrog";
  h->start = front_id3_end(d, len);
  const uint64_t at = h->start;
  h->floor = std::min(at, len);
  if (at > len || len - at < main_min || std::memcmp(d + at, "OFR ", 4) != 0) {
    h->damage = "no OptimFROG header";
    return;
  }
  const uint8_t* p = d + at;
  const uint64_t size = load_le32(p + 4);
  if (size < 12 || size > len - at - 8) {
    h->damage = "OptimFROG main block runs past the end of the file";
    h->floor = len;
    return;
  }
  h->floor = at + 8 + size;
  const uint64_t samples = uint64_t{load_le32(p + 8)} | uint64_t{p[12]} << 32 | uint64_t{p[13]} << 40;
  const uint8_t type = p[14];
  const int channels = p[15] + 1;
  const uint32_t rate = load_le32(p + 16);
  a->channels = channels;
  if (type <= 7) a->bits_per_sample = 8 * (type / 2 + 1);
  else if (type <= 10) a->profile = "float";
  if (rate) a->sample_rate = rate;
  set_duration(a, samples / uint64_t(channels), rate);
}

bool is_optimfrog(const uint8_t* d, uint64_t len) {
  return d && len >= 4 && (std::memcmp(d, "OFR ", 4) == 0 || std::memcmp(d, "ID3", 3) == 0);
}

apev2::own_file own(const uint8_t* d, uint64_t len, const headers& h) {
  apev2::own_file f;
  f.floor = h.floor;
  f.damage = h.damage;
  f.id3_bytes = front_id3_end(d, len, &f.id3_major);
  return f;
}

}  // namespace

bool optimfrog_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  if (!src.fetch(front_id3_end(src.data(), src.size()), 64)) return false;
  headers h;
  audio_info a;
  read_headers(src.data(), src.size(), &h, &a);
  return apev2::fetch_own_tail(src, h.floor, scope, want_picture);
}

int optimfrog_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  if (!doc || !is_optimfrog(data, len)) {
    id3_set_error("not an OptimFROG file");
    return -1;
  }
  headers h;
  read_headers(data, len, &h, &doc->audio);
  doc->format = "optimfrog";
  uint64_t audio_end = len;
  apev2::read_own(data, len, own(data, len, h), doc, want_picture, &audio_end);
  set_bitrate(&doc->audio, audio_end > h.start ? audio_end - h.start : 0);
  doc->has_audio = true;
  return 0;
}

int optimfrog_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                          head_plan* plan) {
  if (!plan || !is_optimfrog(data, len)) {
    id3_set_error("not an OptimFROG file");
    return -1;
  }
  headers h;
  audio_info a;
  read_headers(data, len, &h, &a);
  return apev2::plan_own(data, len, own(data, len, h), changes, plan);
}

}  // namespace mirelune::lossless
