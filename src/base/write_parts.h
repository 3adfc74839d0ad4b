// The parts a planned write is told in, shared by the plans that format
// code builds (model/document.h) and the I/O layer that writes them: the
// stretches of the old file a new head keeps, and how much a write is made
// to survive. Plain data, no I/O. Never installed.
#ifndef MIRELUNE_BASE_WRITE_PARTS_H
#define MIRELUNE_BASE_WRITE_PARTS_H

#include <cstddef>
#include <cstdint>

namespace mirelune {

// How much a write is made to survive. `full`: a crash of the machine and
// a power loss too (the syncs of journal.h and of a rewrite); `process`: a
// killed process and the readers meanwhile, not a power loss (the same
// steps without a sync: the page cache outlives the process).
enum class durability { full, process };

// A stretch of a new head that is the old file's own bytes [from, from +
// len), placed at `at` in the head: referenced, never copied into memory (a
// picture kept as it was, where it was or moved). The head's other bytes
// are new, given one after another in a buffer of their own.
struct kept_span {
  uint64_t at = 0, len = 0, from = 0;
};

// Calls piece(at, len, bytes, from) for every stretch of a head of
// `head_len` bytes in order: its new bytes (`bytes` pointing into `fresh`,
// which holds them all one after another) or a kept span (`bytes` NULL),
// the spans sorted by `at`.
template <class Piece>
void each_piece(const uint8_t* fresh, uint64_t head_len, const kept_span* kept, size_t n,
                Piece&& piece) {
  uint64_t at = 0, used = 0;
  for (size_t i = 0; i <= n; i++) {
    const uint64_t end = i < n ? kept[i].at : head_len;
    if (end > at) {
      piece(at, end - at, fresh + used, uint64_t(0));
      used += end - at;
    }
    if (i == n) break;
    piece(kept[i].at, kept[i].len, static_cast<const uint8_t*>(nullptr), kept[i].from);
    at = kept[i].at + kept[i].len;
  }
}

}  // namespace mirelune

#endif  // MIRELUNE_BASE_WRITE_PARTS_H
