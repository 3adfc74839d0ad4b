// Text conversions that name their policy (see text.h).
#include "base/text.h"

#include "base/codepage.h"

namespace mirelune::text {
namespace {

void put_unit(std::string& out, uint32_t u) {
  out += char(u & 0xff);
  out += char(u >> 8);
}

}  // namespace

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

std::string latin1_to_utf8(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) put_utf8(out, p[i]);
  return out;
}

std::string utf16_to_utf8(const uint8_t* p, size_t n, bool be) {
  std::string out;
  out.reserve(n / 2);
  auto unit = [&](size_t at) { return be ? uint32_t(p[at]) << 8 | p[at + 1] : uint32_t(p[at + 1]) << 8 | p[at]; };
  for (size_t i = 0; i + 1 < n;) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < n && unit(i) >= 0xdc00 && unit(i) <= 0xdfff) {
      u = 0x10000 + ((u - 0xd800) << 10 | (unit(i) - 0xdc00));
      i += 2;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      u = 0xfffd;
    }
    put_utf8(out, u);
  }
  return out;
}

std::string utf16le_to_utf8(const uint8_t* p, size_t n) { return utf16_to_utf8(p, n, false); }

std::string utf8_to_utf16le(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const uint8_t a = p[i];
    const int len = a < 0x80 ? 1 : (a >> 5) == 6 ? 2 : (a >> 4) == 14 ? 3 : (a >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? a : len == 2 ? a & 0x1f : len == 3 ? a & 0x0f : a & 0x07;
    bool ok = len > 0 && i + size_t(len) <= n;
    for (int k = 1; ok && k < len; k++) {
      if ((p[i + size_t(k)] & 0xc0) != 0x80) ok = false;
      cp = cp << 6 | (p[i + size_t(k)] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      put_unit(out, 0xfffd);
      i++;
      continue;
    }
    i += size_t(len);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_unit(out, 0xd800 | (cp >> 10));
      put_unit(out, 0xdc00 | (cp & 0x3ff));
    } else {
      put_unit(out, cp);
    }
  }
  return out;
}

}  // namespace mirelune::text

// ---- UTF-8 of the lossless family ---------------------------------------------
//
// UTF-8 repair follows the maximal-subpart rule: each invalid sequence
// gives one U+FFFD, where a sequence is the longest run that could still
// begin a valid character:
//
//   first byte   second    third / fourth
//   00..7F       -         -
//   C2..DF       80..BF    -
//   E0           A0..BF    80..BF
//   E1..EC EE EF 80..BF    80..BF
//   ED           80..9F    80..BF           (no surrogates)
//   F0           90..BF    80..BF 80..BF
//   F1..F3       80..BF    80..BF 80..BF
//   F4           80..8F    80..BF 80..BF    (nothing past U+10FFFF)

namespace mirelune::lossless {

// The length of the valid character at the front of [p, end), or 0 when
// the bytes there are not one; `*taken` then holds the length of the
// maximal subpart that one U+FFFD replaces (at least 1).
size_t utf8_char(const uint8_t* p, const uint8_t* end, size_t* taken) {
  const uint8_t b = p[0];
  *taken = 1;
  if (b < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    need = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    need = 3;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    need = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  size_t k = 1;
  for (; k < need && p + k < end; k++) {
    const uint8_t c = p[k];
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xbf)) break;
  }
  if (k == need) return need;
  *taken = k;
  return 0;
}

bool utf8_valid(std::string_view s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      p++;
      continue;
    }
    size_t taken;
    size_t n = utf8_char(p, end, &taken);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string utf8_clean(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  while (p < end) {
    size_t taken;
    size_t n = utf8_char(p, end, &taken);
    if (n) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out += "\xef\xbf\xbd";
      p += taken;
    }
  }
  return out;
}

std::string utf8_or_latin1(std::string_view bytes) {
  if (utf8_clean(bytes) == bytes) return std::string(bytes);
  if (text::legacy_active(false))
    return text::legacy_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

}  // namespace mirelune::lossless
