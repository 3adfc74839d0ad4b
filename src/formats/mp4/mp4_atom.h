// The MP4 item list as the lossless reader's walk finds it, for readers
// outside mp4_atoms.cpp: the path moov/udta/meta/ilst (the first of each,
// "meta" with or without its version and flags), every atom header read by
// the one walker with its size rules, each item's values found by the same
// walk. Never installed.
#ifndef MIRELUNE_MP4_ATOM_H
#define MIRELUNE_MP4_ATOM_H

#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "io/file_io.h"

namespace mirelune::lossless {

// An item of "ilst" met by mp4_walk_items, valid during the visit.
class mp4_item {
 public:
  mp4_item(const char type[4], uint64_t body, uint64_t end, void* walk)
      : body_(body), end_(end), walk_(walk) {
    std::memcpy(type_, type, 4);
  }
  bool is(const char* type) const { return std::memcmp(type_, type, 4) == 0; }
  // Where the payload of the item's first "data" child lies in the image
  // (its 8 bytes of type indicator and locale, then the value); false when
  // the item has none before a damaged atom. Over a file source the child
  // headers are fetched, the payload is not.
  bool first_data(uint64_t* off, uint64_t* len) const;

 private:
  char type_[4];
  uint64_t body_, end_;
  void* walk_;  // the walker the item came from
};

// Hands every item of the file's item list to `visit`, in order, until the
// list or the walk ends (at damage) or `visit` returns false. With `src`
// (whose image `data` is) each atom header is fetched before it is read.
// false only when a fetch failed. Running out of memory throws.
bool mp4_walk_items(const uint8_t* data, uint64_t len, file_source* src,
                    fn_ref<bool(const mp4_item&)> visit);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_MP4_ATOM_H
