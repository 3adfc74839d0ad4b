// Picture bytes: the MIME type their first bytes show, their width and
// height, and base64 text of a change.

#include <yyjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "base/codepage.h"
#include "base/text.h"
#include "base/bytes.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "model/vocabulary.h"
#include "mirelune_id3.h"

namespace mirelune::lossless {

namespace {

// ---- base64 ----------------------------------------------------------------

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// ---- pictures --------------------------------------------------------------

std::string sniff_mime(std::string_view data) {
  auto starts = [&](std::string_view sig, size_t at = 0) {
    return data.size() >= at + sig.size() && data.substr(at, sig.size()) == sig;
  };
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  // "BM" alone is a weak mark: a BMP has at least its 14-byte file header.
  if (starts("BM") && data.size() >= 14) return "image/bmp";
  return "";
}

std::string settled_mime(std::string_view label, std::string_view data) {
  const std::string sniffed = sniff_mime(data);
  if (sniffed.empty()) return std::string(label);
  if (label.empty()) return sniffed;
  std::string l(label);
  for (char& c : l) c = char(std::tolower(uint8_t(c)));
  if (l.rfind("image/", 0) != 0) l = "image/" + l;
  if (l == sniffed) return std::string(label);
  static constexpr std::string_view aliases[][2] = {
      {"image/jpg", "image/jpeg"},   {"image/pjpeg", "image/jpeg"}, {"image/jpe", "image/jpeg"},
      {"image/x-png", "image/png"},  {"image/x-bmp", "image/bmp"},  {"image/x-ms-bmp", "image/bmp"},
      {"image/ms-bmp", "image/bmp"}, {"image/x-windows-bmp", "image/bmp"}};
  for (const auto& a : aliases)
    if (l == a[0] && sniffed == a[1]) return std::string(label);
  return sniffed;
}

bool image_size(const uint8_t* p, size_t n, uint32_t* width, uint32_t* height) {
  cursor c(p, n);
  static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (n >= 8 && std::memcmp(p, png_sig, 8) == 0) {
    c.skip(8);
    c.be32();  // IHDR length
    uint32_t type = c.be32();
    uint32_t w = c.be32(), h = c.be32();
    if (!c.ok() || type != 0x49484452 || w == 0 || h == 0) return false;
    *width = w;
    *height = h;
    return true;
  }
  if (c.be16() != 0xffd8) return false;
  while (c.ok()) {
    if (c.u8() != 0xff) return false;
    uint8_t marker = c.u8();
    while (marker == 0xff && c.ok()) marker = c.u8();  // fill bytes
    if (!c.ok()) return false;
    // Markers without a length: TEM, RST0-7, a stray SOI.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;
    // The frame header comes before the scan; past it, nothing tells the size.
    if (marker == 0xd9 || marker == 0xda) return false;
    uint32_t len = c.be16();
    if (len < 2) return false;
    cursor seg = c.sub(len - 2);
    if (!c.ok()) return false;
    // SOF0-15; C4 (DHT), C8 (JPG) and CC (DAC) share the range but are not
    // frame headers.
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
        marker != 0xcc) {
      seg.u8();  // sample precision
      uint32_t h = seg.be16(), w = seg.be16();
      if (!seg.ok() || w == 0 || h == 0) return false;
      *width = w;
      *height = h;
      return true;
    }
  }
  return false;
}

bool base64_decode(std::string_view text, std::string* out) {
  // A table rather than a test per class of character, and bytes stored
  // into room made once: a picture comment runs to megabytes.
  struct table {
    int8_t v[256];
    table() {
      for (int c = 0; c < 256; c++) v[c] = int8_t(base64_value(uint8_t(c)));
    }
  };
  static const table values;
  out->clear();
  out->resize(text.size() / 4 * 3 + 3);
  char* w = out->data();
  uint32_t acc = 0;
  int bits = 0, digits = 0, pad = 0;
  for (unsigned char c : text) {
    const int v = values.v[c];
    if (v < 0) {
      // Line breaks and spaces are common in wrapped base64; they carry nothing.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (c != '=') return false;
      pad++;
      continue;
    }
    if (pad) return false;  // nothing follows the padding
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    digits++;
    if (bits >= 8) {
      bits -= 8;
      *w++ = char((acc >> bits) & 0xff);
    }
  }
  out->resize(size_t(w - out->data()));
  // A last group of one digit holds no byte; padding, when given, completes
  // the group exactly; the bits left over must be zero.
  const int rest = digits % 4;
  if (rest == 1) return false;
  if (pad && (rest == 0 || rest + pad != 4)) return false;
  if (bits && (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}

}  // namespace mirelune::lossless
