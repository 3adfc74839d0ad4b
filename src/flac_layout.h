// The FLAC metadata layout that both FLAC families walk: the block types
// they act on, the last-block flag and the largest body a block can hold.
#ifndef MIRELUNE_FLAC_LAYOUT_H
#define MIRELUNE_FLAC_LAYOUT_H

#include <cstdint>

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

}  // namespace mirelune::flac_layout

#endif  // MIRELUNE_FLAC_LAYOUT_H
