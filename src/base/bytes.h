// Private helpers shared by the library's source files: endian loads and
// stores, synchsafe integers, a bounds-checked cursor over a memory image,
// and a reference to a callable. No I/O. Never installed.
#ifndef MIRELUNE_ID3_BYTES_H
#define MIRELUNE_ID3_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace mirelune {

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

}  // namespace mirelune

#endif  // MIRELUNE_ID3_BYTES_H
