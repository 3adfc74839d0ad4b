// The FLAC metadata layout that both FLAC families walk: the block types
// they act on, the last-block flag and the largest body a block can hold;
// and the one walk of the chain (in flac_blocks.cpp), with the stop rules
// of each family as a policy.
#ifndef MIRELUNE_FLAC_LAYOUT_H
#define MIRELUNE_FLAC_LAYOUT_H

#include <cstdint>

#include "base/bytes.h"
#include "io/file_io.h"

namespace mirelune::flac_layout {

constexpr uint8_t type_streaminfo = 0;
constexpr uint8_t type_padding = 1;
constexpr uint8_t type_vorbis_comment = 4;
constexpr uint8_t type_picture = 6;
// Never a valid type: most often the zeros of a preallocated or cut file.
constexpr uint8_t type_invalid = 127;
constexpr uint8_t last_flag = 0x80;

// The longest body a 24-bit block length can describe.
constexpr uint64_t max_body = 0xffffff;

// ---- the chain walk (flac_blocks.cpp) ----------------------------------------

// One block met by the walk.
struct chain_block {
  uint8_t type;
  bool last;
  uint64_t off;  // of the header
  uint64_t len;  // of the body
  uint64_t body() const { return off + 4; }
};

// Why a walk ended, at the header it stopped at or after the last block.
enum class chain_stop {
  last_block,         // the block with the last flag was read
  audio,              // a frame sync where a header belongs: the last flag is missing
  header_cut,         // fewer than 4 bytes left where a header belongs
  invalid_type,       // a header of type 127, most often zeros
  second_streaminfo,  // see chain_policy
  past_end,           // a block whose body runs past the end of the image
};

// The walk's tolerance. By default a STREAMINFO ends it only when one was
// read before; `streaminfo_only_first` ends it at a STREAMINFO anywhere
// but first, as the six-tag family's reader and writer take the chain.
struct chain_policy {
  bool streaminfo_only_first = false;
};

// Where a walk ended: the header it stopped at, or after the last block.
struct chain_end {
  uint64_t end = 0;
  chain_stop stop = chain_stop::last_block;
};

// Walks the chain of an image that starts with "fLaC", as the lossless
// reader does, with `policy`'s stop rules, handing each block to `visit`.
// With `src` (whose image `data` is) each header is fetched before it is
// read. false when a fetch failed or `visit` returned false.
bool walk_chain(const uint8_t* data, uint64_t len, const chain_policy& policy, file_source* src,
                fn_ref<bool(const chain_block&)> visit, chain_end* out);

}  // namespace mirelune::flac_layout

#endif  // MIRELUNE_FLAC_LAYOUT_H
