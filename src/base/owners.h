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

}  // namespace mirelune

#endif  // MIRELUNE_BASE_OWNERS_H
