// Monkey's Audio (.ape) for the lossless family: the descriptor and
// header (or, before version 3.98, the one old header) give the audio's
// properties and where the frames end; the tags are the APEv2 (and ID3v1)
// tags after them. An ID3v2 tag some taggers put in front is kept.
//
// Numbers little-endian, after any ID3v2 tag:
// 3.98 and later: descriptor "MAC " | version (16) | 2 bytes | descriptor
//   size | header size | seek table size | header data size (the WAV
//   header kept) | frame data size (low, high 32 bits) | terminating data
//   size | MD5 (16); at the descriptor's size from its start, the header:
//   compression level (16) | format flags (16) | blocks per frame
//   | final frame's blocks | total frames | bits (16) | channels (16)
//   | sample rate
// Before: "MAC " | version (16) | compression level (16) | format flags
//   (16: 1 8-bit, 8 24-bit) | channels (16) | sample rate | header data
//   size | terminating data size | total frames | final frame's blocks
//   (32 bytes); the blocks per frame follow from the version.

#include "formats/apev2_family.h"
#include "tags/apev2/apev2_tag.h"
#include "model/document.h"
#include "formats/format.h"
#include "mirelune_id3.h"
#include "io/file_io.h"
#include "base/bytes.h"

namespace mirelune::lossless {
namespace {

constexpr uint64_t descriptor_min = 52, header_min = 24, old_header = 32;

// start: of "MAC "; floor: past the frames (new files) or the header (old).
using headers = container_headers;

uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

const char* level_name(uint32_t level) {
  switch (level) {
    case 1000: return "Fast";
    case 2000: return "Normal";
    case 3000: return "High";
    case 4000: return "Extra High";
    case 5000: return "Insane";
    default: return "";
  }
}

void put_props(audio_info* a, uint32_t version, uint32_t level, uint64_t blocks_per_frame,
               uint64_t final_blocks, uint64_t frames, uint32_t bits, uint32_t channels, uint32_t rate) {
  a->profile = level_name(level);
  a->encoder = "Monkey's Audio " + std::to_string(version / 1000) + "." +
               std::to_string(version % 1000 / 100) + std::to_string(version % 100 / 10);
  if (bits) a->bits_per_sample = int(bits);
  if (channels) a->channels = int(channels);
  if (rate) a->sample_rate = rate;
  const uint64_t samples = frames ? (frames - 1) * blocks_per_frame + final_blocks : 0;
  set_duration(a, samples, rate);
}

void read_headers(const uint8_t* d, uint64_t len, headers* h, audio_info* a) {
  a->codec = "ape";
  const uint8_t* p = header_at(d, len, h, old_header, "MAC ", "no Monkey's Audio header");
  if (!p) return;
  const uint64_t at = h->start;
  const uint32_t version = le16(p + 4);
  if (version < 3980) {
    const uint32_t level = le16(p + 6), flags = le16(p + 8);
    const uint64_t blocks = version >= 3950                             ? 73728 * 4
                            : version >= 3900 || (version >= 3800 && level == 4000) ? 73728
                                                                        : 9216;
    put_props(a, version, level, blocks, load_le32(p + 28), load_le32(p + 24),
              (flags & 1) ? 8 : (flags & 8) ? 24 : 16, le16(p + 10), load_le32(p + 12));
    h->floor = at + old_header;
    return;
  }
  const uint64_t desc = load_le32(p + 8), head = load_le32(p + 12);
  if (desc < descriptor_min || head < header_min || desc > len - at || head > len - at - desc) {
    h->damage = "Monkey's Audio header runs past the end of the file";
    h->floor = len;
    return;
  }
  const uint8_t* q = p + desc;
  put_props(a, version, le16(q), load_le32(q + 4), load_le32(q + 8), load_le32(q + 12), le16(q + 16),
            le16(q + 18), load_le32(q + 20));
  // The frames end where the tags may begin.
  const uint64_t sizes = uint64_t{load_le32(p + 16)} + load_le32(p + 20) +
                         (uint64_t{load_le32(p + 28)} << 32 | load_le32(p + 24)) + load_le32(p + 32);
  const uint64_t from = at + desc + head;
  if (sizes > len - from) {
    h->damage = "Monkey's Audio frames run past the end of the file";
    h->floor = len;
    return;
  }
  h->floor = from + sizes;
}

constexpr end_tagged ape_file{"ape", "MAC ", "not a Monkey's Audio file", read_headers};

}  // namespace

bool ape_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  return fetch_end_tagged(ape_file, 1024, src, scope, want_picture);
}

int ape_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  return read_end_tagged(ape_file, data, len, doc, want_picture);
}

int ape_plan_update(const uint8_t* data, uint64_t len, const change_set& changes, head_plan* plan) {
  return plan_end_tagged(ape_file, data, len, changes, plan);
}

}  // namespace mirelune::lossless
