// FLAC metadata blocks into the document, shared by native FLAC and FLAC
// in Ogg, whose blocks are the same bytes in other wrapping. Never
// installed.
#ifndef MIRELUNE_FORMATS_FLAC_METADATA_H
#define MIRELUNE_FORMATS_FLAC_METADATA_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/document.h"

namespace mirelune::lossless {

// Reads block after block into `doc`: PADDING counted, each
// VORBIS_COMMENT's comments (the first one's vendor kept), each PICTURE.
struct flac_block_reader {
  flac_block_reader(document* d, int want) : doc(d), want_picture(want) {}
  document* doc;
  int want_picture;
  uint64_t padding = 0;
  bool comments = false;
  std::string vendor;

  // What is damaged inside a block: its comment list or picture fields
  // run past it. The block is read as far as it goes.
  enum class fault { none, comments, picture };
  fault add(uint8_t type, const uint8_t* body, size_t n);
};

}  // namespace mirelune::lossless

#endif  // MIRELUNE_FORMATS_FLAC_METADATA_H
