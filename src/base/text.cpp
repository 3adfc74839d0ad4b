// Text conversions that name their policy (see text.h).
#include "base/text.h"

namespace mirelune::text {
namespace {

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

void put_unit(std::string& out, uint32_t u) {
  out += char(u & 0xff);
  out += char(u >> 8);
}

}  // namespace

std::string utf16le_to_utf8(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n / 2);
  auto unit = [&](size_t at) { return uint32_t(p[at + 1]) << 8 | p[at]; };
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
