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

// start: of "OFR "; floor: past the main block.
using headers = container_headers;

void read_headers(const uint8_t* d, uint64_t len, headers* h, audio_info* a) {
  a->codec = "optimfrog";
  const uint8_t* p = header_at(d, len, h, main_min, "OFR ", "no OptimFROG header");
  if (!p) return;
  const uint64_t at = h->start;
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

constexpr end_tagged optimfrog_file{"optimfrog", "OFR ", "not an OptimFROG file", read_headers};

}  // namespace

bool optimfrog_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  return fetch_end_tagged(optimfrog_file, 64, src, scope, want_picture);
}

int optimfrog_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  return read_end_tagged(optimfrog_file, data, len, doc, want_picture);
}

int optimfrog_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                          head_plan* plan) {
  return plan_end_tagged(optimfrog_file, data, len, changes, plan);
}

}  // namespace mirelune::lossless
