// Text conversions for ID3v2 frames: Latin-1, UTF-16 (with or without a
// byte-order mark) and UTF-8 to zero-terminated UTF-8, and UTF-8 back to
// Latin-1. Nothing here validates: malformed sequences are dropped, replaced
// by "?" or copied unchanged, never reported. Every result is a new malloc
// block; the only failure is running out of memory.
//
// UTF-8 forms written here:
//   U+0000..U+007F     0xxxxxxx
//   U+0080..U+07FF     110xxxxx 10xxxxxx
//   U+0800..U+FFFF     1110xxxx 10xxxxxx 10xxxxxx
//   U+10000..U+10FFFF  11110xxx 10xxxxxx 10xxxxxx 10xxxxxx
// UTF-16 pairs: high D800..DBFF then low DC00..DFFF give
//   0x10000 + ((high - 0xD800) << 10 | (low - 0xDC00)).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mirelune_id3.h"
#include "base/owners.h"

namespace {

// ---- small pieces -----------------------------------------------------------

char* empty_text() {
  char* s = static_cast<char*>(std::malloc(1));
  if (s) s[0] = '\0';
  return s;
}

// An output block of factor * n + 1 bytes, or NULL when that size cannot be
// expressed or allocated (no real input is that long).
uint8_t* alloc_scaled(size_t n, size_t factor, size_t* size) {
  if (n > (SIZE_MAX - 1) / factor) return nullptr;
  *size = factor * n + 1;
  return static_cast<uint8_t*>(std::malloc(*size));
}

// The bytes up to the first zero among the n, or all n, unchanged, plus a
// terminating zero. Invalid UTF-8 is passed through as it is.
char* utf8_dup_n(const uint8_t* p, size_t n) {
  const void* z = n ? std::memchr(p, 0, n) : nullptr;
  size_t keep = z ? size_t(static_cast<const uint8_t*>(z) - p) : n;
  return mirelune::dup_bytes(p, keep);
}

char* latin1_to_utf8(const uint8_t* p, size_t n) {
  size_t size = 0;
  uint8_t* out = alloc_scaled(n, 2, &size);
  if (!out) return nullptr;
  size_t w = 0;
  for (size_t i = 0; i < n && p[i]; i++) {
    uint8_t b = p[i];
    if (b < 0x80) {
      out[w++] = b;
    } else {
      out[w++] = uint8_t(0xc0 | (b >> 6));
      out[w++] = uint8_t(0x80 | (b & 0x3f));
    }
  }
  out[w] = 0;
  return reinterpret_cast<char*>(out);
}

}  // namespace

// ---- exported conversions ---------------------------------------------------

extern "C" {

char* id3_utf16_to_utf8(const uint8_t* bytes, size_t len,
                                int big_endian) {
  if (!bytes || len < 2) return empty_text();
  bool be = big_endian != 0;
  size_t pos = 0;
  if (bytes[0] == 0xfe && bytes[1] == 0xff) {
    be = true;
    pos = 2;
  } else if (bytes[0] == 0xff && bytes[1] == 0xfe) {
    be = false;
    pos = 2;
  }
  if (pos == 2 && len < 4) return empty_text();

  size_t size = 0;
  uint8_t* out = alloc_scaled(len, 3, &size);
  if (!out) return nullptr;
  auto unit = [&](size_t at) -> uint32_t {
    return be ? uint32_t(bytes[at]) << 8 | bytes[at + 1]
              : uint32_t(bytes[at + 1]) << 8 | bytes[at];
  };
  size_t w = 0;
  // The output always has room; the check keeps the terminator's byte free
  // even so.
  auto fits = [&](size_t k) { return w + k < size; };
  while (len - pos >= 2) {
    uint32_t u = unit(pos);
    pos += 2;
    if (u == 0) break;
    if (u >= 0xd800 && u <= 0xdbff) {
      if (len - pos < 2) break;
      uint32_t lo = unit(pos);
      pos += 2;
      // A high surrogate followed by anything but a low one loses both
      // units: the pair cannot be told apart from damage.
      if (lo < 0xdc00 || lo > 0xdfff) continue;
      uint32_t cp = 0x10000 + ((u - 0xd800) << 10 | (lo - 0xdc00));
      if (!fits(4)) break;
      out[w++] = uint8_t(0xf0 | (cp >> 18));
      out[w++] = uint8_t(0x80 | ((cp >> 12) & 0x3f));
      out[w++] = uint8_t(0x80 | ((cp >> 6) & 0x3f));
      out[w++] = uint8_t(0x80 | (cp & 0x3f));
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      continue;  // a low surrogate with no high one before it
    } else if (u < 0x80) {
      if (!fits(1)) break;
      out[w++] = uint8_t(u);
    } else if (u < 0x800) {
      if (!fits(2)) break;
      out[w++] = uint8_t(0xc0 | (u >> 6));
      out[w++] = uint8_t(0x80 | (u & 0x3f));
    } else {
      if (!fits(3)) break;
      out[w++] = uint8_t(0xe0 | (u >> 12));
      out[w++] = uint8_t(0x80 | ((u >> 6) & 0x3f));
      out[w++] = uint8_t(0x80 | (u & 0x3f));
    }
  }
  out[w] = 0;  // a last odd byte is ignored
  return reinterpret_cast<char*>(out);
}

char* id3_decode_id3_text(uint8_t encoding, const uint8_t* bytes,
                                  size_t len) {
  if (!bytes) return empty_text();
  switch (encoding) {
    case 0:
      return latin1_to_utf8(bytes, len);
    case 1:  // with a byte-order mark; big-endian when it is missing
    case 2:  // big-endian, though a mark that says otherwise is honoured
      return id3_utf16_to_utf8(bytes, len, 1);
    default:  // 3 is UTF-8; undefined values are read the same way
      return utf8_dup_n(bytes, len);
  }
}

int id3_utf8_to_latin1(const char* text, char** out, size_t* out_len) {
  if (!text) text = "";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  size_t n = std::strlen(text);
  // Every lead byte yields one output byte and consumes at least one input
  // byte, so the input's length bounds the output.
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(n + 1));
  if (!buf) return -1;
  size_t w = 0;
  size_t i = 0;
  // Bytes after a lead byte count as continuation bytes whatever their value
  // as long as they are non-zero; the checks run in order, so none reads past
  // the terminator.
  while (p[i]) {
    uint8_t a = p[i];
    if (a < 0x80) {
      buf[w++] = a;
      i += 1;
    } else if (a >= 0xc0 && a <= 0xdf) {
      if (p[i + 1]) {
        uint32_t v = uint32_t(a & 0x1f) << 6 | (p[i + 1] & 0x3f);
        buf[w++] = v < 0x100 ? uint8_t(v) : uint8_t('?');
        i += 2;
      } else {
        buf[w++] = '?';
        i += 1;
      }
    } else if (a >= 0xe0 && a <= 0xef) {
      buf[w++] = '?';
      i += (p[i + 1] && p[i + 2]) ? 3 : 1;
    } else if (a >= 0xf0 && a <= 0xf7) {
      buf[w++] = '?';
      i += (p[i + 1] && p[i + 2] && p[i + 3]) ? 4 : 1;
    } else {
      buf[w++] = '?';
      i += 1;
    }
  }
  buf[w] = 0;
  *out = reinterpret_cast<char*>(buf);
  *out_len = w;
  return 0;
}

}  // extern "C"
