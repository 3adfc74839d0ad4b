// Owners for malloc blocks and records: every block handed across the C
// interface, or whose allocation failure must be reported, is held by one
// of these from the moment it exists. Never installed.
#ifndef MIRELUNE_BASE_OWNERS_H
#define MIRELUNE_BASE_OWNERS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mirelune_id3.h"

namespace mirelune {

// ---- malloc owners ------------------------------------------------------

struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using mptr = std::unique_ptr<T, free_deleter>;

// Frees a record in automatic storage on every path out of a scope.
class tags_guard {
 public:
  explicit tags_guard(id3_tags* t) : t_(t) { id3_tags_init(t_); }
  ~tags_guard() { id3_tags_free(t_); }
  tags_guard(const tags_guard&) = delete;
  tags_guard& operator=(const tags_guard&) = delete;

 private:
  id3_tags* t_;
};

// ---- small copies -------------------------------------------------------

// A new zero-terminated copy of `n` bytes, or NULL when memory runs out.
inline char* dup_bytes(const uint8_t* p, size_t n) {
  char* s = static_cast<char*>(std::malloc(n + 1));
  if (!s) return nullptr;
  if (n) std::memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

// Stores a new owned text into a record field, freeing the old one.
inline void replace_text(char** field, char* text) {
  std::free(*field);
  *field = text;
}

// ---- growable byte buffer -------------------------------------------------

// A malloc block a writer appends to and hands on with release(). A failed
// grow is the append's result (-1) and leaves the bytes as they were, so a
// writer reports running out of memory without an exception. Capacities
// run first, 2 * first, 4 * first ... so growth is logarithmic in the size;
// `first` suits the writer (a few frames, or a FLAC block chain).
struct byte_buf {
  uint8_t* data = nullptr;  // owned, from malloc
  size_t len = 0;
  size_t cap = 0;
  size_t first = 256;
  byte_buf() = default;
  explicit byte_buf(size_t first_cap) : first(first_cap) {}
  byte_buf(const byte_buf&) = delete;
  byte_buf& operator=(const byte_buf&) = delete;
  ~byte_buf() { std::free(data); }
  uint8_t* release() {
    uint8_t* p = data;
    data = nullptr;
    len = cap = 0;
    return p;
  }
};

inline int buf_append(byte_buf& b, const void* p, size_t count) {
  if (count > SIZE_MAX - b.len) return -1;
  size_t need = b.len + count;
  if (need > b.cap) {
    auto twice = [](size_t c) { return c > SIZE_MAX / 2 ? SIZE_MAX : c * 2; };
    size_t cap = b.cap ? twice(b.cap) : b.first;
    while (cap < need) cap = twice(cap);
    void* grown = std::realloc(b.data, cap);
    if (!grown) return -1;
    b.data = static_cast<uint8_t*>(grown);
    b.cap = cap;
  }
  if (count) std::memcpy(b.data + b.len, p, count);
  b.len = need;
  return 0;
}

}  // namespace mirelune

#endif  // MIRELUNE_BASE_OWNERS_H
