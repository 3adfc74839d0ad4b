// Private helpers shared by the library's source files: endian loads, a
// bounds-checked cursor over a memory image, owners for malloc blocks, and
// the interfaces between the frame, the I/O layer and the containers.
// Never installed.
#ifndef MIRELUNE_ID3_BYTES_H
#define MIRELUNE_ID3_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "file_io.h"  // the file source and the replacement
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

// ---- endian loads and stores ------------------------------------------

inline uint32_t load_be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}
inline uint64_t load_be64(const uint8_t* p) {
  return (uint64_t{load_be(p, 4)} << 32) | load_be(p + 4, 4);
}
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}
// Four bytes of seven bits each, most significant first; the top bit of
// each byte is masked off, never tested.
inline uint32_t load_synchsafe(const uint8_t* p) {
  return uint32_t(p[0] & 0x7f) << 21 | uint32_t(p[1] & 0x7f) << 14 |
         uint32_t(p[2] & 0x7f) << 7 | uint32_t(p[3] & 0x7f);
}
inline void store_be(uint8_t* p, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++, v >>= 8) p[i] = uint8_t(v);
}
inline void store_synchsafe(uint8_t* p, uint32_t v) {
  p[0] = (v >> 21) & 0x7f;
  p[1] = (v >> 14) & 0x7f;
  p[2] = (v >> 7) & 0x7f;
  p[3] = v & 0x7f;
}

// ---- cursor --------------------------------------------------------------

// A view that walks a memory image. A short read fails the cursor for good
// and yields zeros, so a structure is read straight through and checked
// once at its end.
class cursor {
 public:
  cursor() = default;
  cursor(const uint8_t* p, size_t n) : p_(p), n_(n), ok_(p != nullptr || n == 0) {}

  bool ok() const { return ok_; }
  size_t left() const { return n_; }
  const uint8_t* pos() const { return p_; }

  uint8_t u8() { return take(1) ? p_[-1] : 0; }
  uint32_t be16() { return take(2) ? load_be(p_ - 2, 2) : 0; }
  uint32_t be24() { return take(3) ? load_be(p_ - 3, 3) : 0; }
  uint32_t be32() { return take(4) ? load_be(p_ - 4, 4) : 0; }
  uint64_t be64() { return take(8) ? load_be64(p_ - 8) : 0; }
  uint32_t le32() { return take(4) ? load_le32(p_ - 4) : 0; }
  uint32_t synchsafe() { return take(4) ? load_synchsafe(p_ - 4) : 0; }

  // Advances past `k` bytes; fails when fewer remain.
  bool skip(uint64_t k) { return take(k); }
  // A child view of the next `len` bytes, which the parent skips.
  cursor sub(uint64_t len) {
    const uint8_t* s = p_;
    return take(len) ? cursor(s, size_t(len)) : cursor(false);
  }

 private:
  explicit cursor(bool) : ok_(false) {}
  bool take(uint64_t k) {  // k > n_ cannot overflow; pos + k could
    if (!ok_ || k > n_) {
      ok_ = false;
      n_ = 0;
      return false;
    }
    p_ += k;
    n_ -= size_t(k);
    return true;
  }
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  bool ok_ = true;
};

// ---- callables -------------------------------------------------------------

// A reference to a callable, for a walk that hands what it meets to its
// caller in another file: nothing is allocated or copied, so the callable
// must outlive the call it is passed to.
template <class Sig>
class fn_ref;
template <class R, class... A>
class fn_ref<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, fn_ref>>>
  fn_ref(F&& f)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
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

// How much of a picture a reader takes: `copy` stores its bytes; `probe`
// stores only what the JSON needs (has_cover, cover_len, cover_mime) and
// leaves `cover` NULL, so the picture bytes are never fetched.
enum class cover_mode { copy, probe };

// The container readers over an image; with `copy` exactly the exported
// id3_*_read functions, save for one result: 0; -1 with a message when the
// image is too short or not of the reader's kind; -2 (with "oom" set) when
// memory ran out, so that callers can tell a damaged or foreign file from a
// read that could not finish. The exported functions return -1 for both.
int mp3_read_image(const uint8_t* data, size_t len, id3_tags* tags, cover_mode mode);
int flac_read_image(const uint8_t* data, uint64_t len, id3_tags* tags, cover_mode mode);
int mp4_read_image(const uint8_t* data, size_t len, id3_tags* tags, cover_mode mode);

// Fetch into `src` every byte the matching reader looks at in `mode`, and
// little else. false with a message when reading fails.
bool mp3_fetch(file_source& src, cover_mode mode);
bool flac_fetch(file_source& src, cover_mode mode);
bool mp4_fetch(file_source& src, cover_mode mode);

// What a writer of this family builds: `head`, which replaces the file's
// bytes up to `keep_from`, then the old bytes [keep_from, keep_to) copied
// unchanged, and nothing after them. The head is a malloc block, so that
// running out of memory is a result here as everywhere in this family;
// the I/O layer writes the plan (atomic_replace).
struct rewrite_plan {
  mptr<uint8_t> head;
  uint64_t head_len = 0;
  uint64_t keep_from = 0, keep_to = 0;
};

// The writers' planners over a source opened for update: only the new head
// is built in memory; the audio is left in the old file for the I/O layer
// to copy. They fetch what they look at. 0, or -1 with a message; nothing
// is written either way. With `force_cover` the FLAC writer gives a
// picture held with no bytes a block too; the ID3 writer needs bytes.
int mp3_plan_write(file_source& src, const id3_tags* tags, rewrite_plan* plan);
int flac_plan_write(file_source& src, const id3_tags* tags, int force_cover, rewrite_plan* plan);

// Whether a picture of `cover_len` bytes, labelled with the MIME type of
// `tags`, can be written with the texts of `tags`, checked before the
// picture is loaded. false with the message the writer would give.
bool mp3_cover_fits(const id3_tags* tags, uint64_t cover_len);
bool flac_cover_fits(const id3_tags* tags, uint64_t cover_len);

// A writer never drops bytes it cannot account for as the old tag. 0 when
// the ID3v2 tag of `src`, if any, ends within the file, or the file is only
// cut short inside it (nothing but tag bytes would go with the old tag);
// else -1 with a message: "cannot write: ID3v2 tag runs past the end of
// the file" when audio may lie under a damaged size field.
int mp3_check_tag_end(file_source& src);

}  // namespace mirelune

#endif  // MIRELUNE_ID3_BYTES_H
