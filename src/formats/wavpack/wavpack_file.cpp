// WavPack (.wv) for the lossless family: the first block's header and
// metadata sub-blocks give the audio's properties; the tags are the APEv2
// (and ID3v1) tags at the end. The correction file (.wvc) of a hybrid
// stream holds no tags and is never opened. An ID3v2 tag some taggers put
// in front is kept.
//
// Block header, numbers little-endian (32 bytes):
//   "wvpk" | size (of the block less 8) | version (16: 0x402-0x410)
//   | block index, high 8 bits | total samples, high 8 bits
//   | total samples, low 32 bits (all ones: unknown) | block index
//   | samples in this block | flags | CRC
//   flags: bits 0-1 bytes per sample less 1, 2 mono, 3 hybrid, 7 float,
//   11 first block of a frame, 12 last block of a frame, 23-26 sample rate
//   index (15: given by a sub-block), 31 DSD
// Metadata sub-block: id (bit 7: 24-bit size, bit 6: one byte less than
//   the words hold) | size in 16-bit words (8 or 24 bits) | data;
//   id 0x0d channel info (channel count first), 0x27 sample rate (24 bits)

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

constexpr uint64_t header_size = 32;
// The blocks of one frame walked for their channels, and the sub-block
// bytes walked in the first block: the metadata comes before the audio.
constexpr int max_frame_blocks = 16;
constexpr uint64_t max_metadata = 64 * 1024;

constexpr uint32_t rates[15] = {6000,  8000,  9600,  11025, 12000, 16000, 22050, 24000,
                                32000, 44100, 48000, 64000, 88200, 96000, 192000};

constexpr uint32_t flag_mono = 1u << 2, flag_hybrid = 1u << 3, flag_float = 1u << 7,
                   flag_final = 1u << 12, flag_dsd = 1u << 31;

// start: of the first block, past any ID3v2 tag; floor: past the first block.
using headers = container_headers;

// Reads the first frame's blocks. With `src` each range is fetched first;
// false only when a fetch fails.
bool read_headers(const uint8_t* file, uint64_t file_len, file_source* src, headers* h, audio_info* a) {
  a->codec = "wavpack";
  // Past an ID3v2 tag some taggers put in front; offsets below are the
  // first block's, `at` added for a fetch.
  const uint64_t at = std::min(front_id3_end(file, file_len), file_len);
  const uint8_t* d = file + at;
  const uint64_t len = file_len - at;
  auto fetch = [&](file_source* s, uint64_t off, uint64_t n) { return !s || s->fetch(at + off, n); };
  h->start = at;
  if (!fetch(src, 0, header_size)) return false;
  if (len < header_size || std::memcmp(d, "wvpk", 4) != 0) {
    h->damage = len < header_size ? "WavPack block header cut short" : "no WavPack block";
    h->floor = file_len;
    return true;
  }
  const uint64_t size = uint64_t{load_le32(d + 4)} + 8;
  const uint32_t version = uint32_t{d[8]} | uint32_t{d[9]} << 8;
  const uint32_t flags = load_le32(d + 24);
  h->floor = at + std::min(size, len);
  if (size > len) h->damage = "WavPack block runs past the end of the file";
  else if (size < header_size) h->damage = "WavPack block smaller than its header";
  if (version < 0x402 || version > 0x410) {
    if (h->damage.empty()) h->damage = "WavPack version not known";
    return true;
  }
  const uint32_t low = load_le32(d + 12);
  const uint64_t total = low == 0xffffffffu ? 0 : uint64_t{d[11]} << 32 | low;
  const uint32_t index = (flags >> 23) & 0x0f;
  uint64_t rate = index < 15 ? rates[index] : 0;
  int channels = (flags & flag_mono) ? 1 : 2;
  int info_channels = 0;
  // The first block's sub-blocks, up to the audio's.
  const uint64_t end = std::min({size, len, max_metadata});
  uint64_t pos = header_size;
  while (pos + 2 <= end) {
    if (!fetch(src, pos, 4)) return false;
    const uint8_t id = d[pos];
    const bool large = id & 0x80;
    const uint64_t words = large ? (pos + 4 <= end ? uint64_t{load_le32(d + pos)} >> 8 : 0) : d[pos + 1];
    const uint64_t body = pos + (large ? 4 : 2);
    const uint64_t stored = words * 2, n = stored - ((id & 0x40) && stored ? 1 : 0);
    if (stored > end - std::min(end, body)) break;
    const uint8_t fn = id & 0x3f;
    if ((fn == 0x0d || fn == 0x27) && !fetch(src, body, n)) return false;
    if (fn == 0x0d && n >= 1) info_channels = d[body];
    if (fn == 0x27 && n >= 3) rate = uint64_t{d[body]} | uint64_t{d[body + 1]} << 8 | uint64_t{d[body + 2]} << 16;
    if (fn == 0x0a || fn == 0x0b || fn == 0x0c) break;  // the audio's bitstreams
    pos = body + stored;
  }
  // Without a channel count, the blocks of the first frame add theirs up.
  if (!info_channels && !(flags & flag_final)) {
    uint64_t block = size;
    for (int i = 1; i < max_frame_blocks && block + header_size <= len; i++) {
      if (!fetch(src, block, header_size)) return false;
      if (std::memcmp(d + block, "wvpk", 4) != 0) break;
      const uint32_t f = load_le32(d + block + 24);
      channels += (f & flag_mono) ? 1 : 2;
      if (f & flag_final) break;
      block += uint64_t{load_le32(d + block + 4)} + 8;
    }
  }
  a->channels = info_channels ? info_channels : channels;
  if (flags & flag_dsd) {
    a->profile = "dsd";
    a->bits_per_sample = 1;
  } else {
    a->profile = (flags & flag_hybrid) ? "hybrid" : "lossless";
    a->bits_per_sample = (flags & flag_float) ? 32 : int((flags & 3) + 1) * 8;
  }
  if (rate) a->sample_rate = int64_t(rate);
  if (total) set_duration(a, total, rate);
  return true;
}

// The headers read from memory alone: every byte is there.
constexpr end_tagged wavpack_file{"wavpack", "wvpk", "not a WavPack file",
                             [](const uint8_t* d, uint64_t len, container_headers* h, audio_info* a) {
                               read_headers(d, len, nullptr, h, a);
                             }};

}  // namespace

bool wavpack_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  headers h;
  audio_info a;
  if (!read_headers(src.data(), src.size(), &src, &h, &a)) return false;
  return apev2::fetch_own_tail(src, h.floor, scope, want_picture);
}

int wavpack_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  return read_end_tagged(wavpack_file, data, len, doc, want_picture);
}

int wavpack_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                        head_plan* plan) {
  return plan_end_tagged(wavpack_file, data, len, changes, plan);
}

}  // namespace mirelune::lossless
