// The extent of an ID3v2 tag as its header declares it, the one rule every
// reader and writer of the library follows. Never installed.
//
//   "ID3" | major | revision | flags | size (synchsafe, the bytes after
//   the header) | body | [footer: "3DI" and the header's other 7 bytes]
//
// Only ID3v2.4 defines the footer (flag 0x10). Older taggers set that bit
// in ID3v2.2 and ID3v2.3 tags too, where it means nothing: the ten bytes
// after the body are audio (or a FLAC stream's "fLaC"), never a footer.
#ifndef MIRELUNE_ID3_ID3V2_HEADER_H
#define MIRELUNE_ID3_ID3V2_HEADER_H

#include <cstdint>
#include <cstring>

#include "mirelune_id3.h"
#include "base/bytes.h"

namespace mirelune {

// Where the ID3v2 tag at the start of `d` (`n` bytes) ends: its header,
// its body and, for ID3v2.4 and later with the footer flag, the footer. 0
// when `d` starts no ID3v2 header. The end may lie past the image.
inline uint64_t id3v2_tag_end(const uint8_t* d, uint64_t n) {
  if (n < 10 || std::memcmp(d, "ID3", 3) != 0) return 0;
  const bool footer = d[3] >= 4 && (d[5] & 0x10);
  return 10 + uint64_t{load_synchsafe(d + 6)} + (footer ? 10 : 0);
}

}  // namespace mirelune

#endif  // MIRELUNE_ID3_ID3V2_HEADER_H
