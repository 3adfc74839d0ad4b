// Tiny builders for ASF (WMA) byte fixtures. Every size and count is
// computed from the bytes that follow it:
//   asf({file_properties(30000000, 3000), stream_audio(0x161, 2, 44100, 16000, 16),
//        extension({library({rec("WM/Composer", utf16("B"))})}),
//        content({"Title", "Author"}), ecd({desc("WM/AlbumTitle", utf16("Album"))}),
//        padding(100)}, 500)
// A test that needs a lying size builds the good file and says which bytes
// it changes.
#ifndef MIRELUNE_ASF_BUILDER_H
#define MIRELUNE_ASF_BUILDER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace asfb {

using testutil::bytes;
using testutil::cat;
using testutil::le;

// GUIDs as stored (their first three fields little-endian).
inline bytes guid(const char* text) {
  // "75B22630-668E-11CF-A6D9-00AA0062CE6C"
  auto hex = [&](size_t at) {
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    return uint8_t(v(text[at]) << 4 | v(text[at + 1]));
  };
  const size_t at[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
  bytes out;
  for (size_t i : at) out.push_back(hex(i));
  return out;
}
inline const char* const header_guid = "75B22630-668E-11CF-A6D9-00AA0062CE6C";
inline const char* const data_guid = "75B22636-668E-11CF-A6D9-00AA0062CE6C";
inline const char* const file_properties_guid = "8CABDCA1-A947-11CF-8EE4-00C00C205365";
inline const char* const stream_properties_guid = "B7DC0791-A9B7-11CF-8EE6-00C00C205365";
inline const char* const extension_guid = "5FBF03B5-A92E-11CF-8EE3-00C00C205365";
inline const char* const content_guid = "75B22633-668E-11CF-A6D9-00AA0062CE6C";
inline const char* const ecd_guid = "D2D0A440-E307-11D2-97F0-00A0C95EA850";
inline const char* const metadata_guid = "C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA";
inline const char* const library_guid = "44231C94-9498-49D1-A141-1D134E457054";
inline const char* const padding_guid = "1806D474-CADF-4509-A4BA-9AABCB96AAE8";
inline const char* const audio_guid = "F8699E40-5B4D-11CF-A8FD-00805F5C442B";

// An object: GUID, 64-bit size of the whole, body.
inline bytes object(const char* g, const bytes& body) {
  return cat({guid(g), le(24 + body.size(), 8), body});
}

// UTF-16LE of UTF-8 text, with its NUL unless `nul` is false.
inline bytes utf16(const std::string& s, bool nul = true) {
  bytes out;
  auto unit = [&](uint32_t u) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  };
  for (size_t i = 0; i < s.size();) {
    const uint8_t a = uint8_t(s[i]);
    uint32_t cp;
    int n = a < 0x80 ? 1 : a < 0xe0 ? 2 : a < 0xf0 ? 3 : 4;
    cp = n == 1 ? a : n == 2 ? a & 0x1f : n == 3 ? a & 0x0f : a & 0x07;
    for (int k = 1; k < n; k++) cp = cp << 6 | (uint8_t(s[i + size_t(k)]) & 0x3f);
    i += size_t(n);
    if (cp >= 0x10000) {
      unit(0xd800 | ((cp - 0x10000) >> 10));
      unit(0xdc00 | ((cp - 0x10000) & 0x3ff));
    } else {
      unit(cp);
    }
  }
  if (nul) unit(0);
  return out;
}

enum type : uint16_t { unicode = 0, byte_array = 1, boolean = 2, dword = 3, qword = 4, word = 5, guid_type = 6 };

// One attribute: where the object allows it, a stream and a language.
struct attr {
  std::string name;
  uint16_t type = unicode;
  bytes value;
  uint16_t stream = 0, lang = 0;
};
inline attr text(const std::string& name, const std::string& value, uint16_t stream = 0,
                 uint16_t lang = 0) {
  return {name, unicode, utf16(value), stream, lang};
}
inline attr typed(const std::string& name, uint16_t t, const bytes& value, uint16_t stream = 0,
                  uint16_t lang = 0) {
  return {name, t, value, stream, lang};
}

// Content Description: the five texts in order (title, author, copyright,
// description, rating); an empty one takes no bytes.
inline bytes content(const std::vector<std::string>& texts) {
  bytes lens, body;
  for (size_t i = 0; i < 5; i++) {
    const bytes t = i < texts.size() && !texts[i].empty() ? utf16(texts[i]) : bytes();
    testutil::append(lens, le(t.size(), 2));
    testutil::append(body, t);
  }
  return object(content_guid, cat({lens, body}));
}

inline bytes ecd(const std::vector<attr>& attrs) {
  bytes body = le(attrs.size(), 2);
  for (const attr& a : attrs) {
    const bytes n = utf16(a.name);
    testutil::append(body, cat({le(n.size(), 2), n, le(a.type, 2), le(a.value.size(), 2), a.value}));
  }
  return object(ecd_guid, body);
}

// Metadata (stream numbers; language 0) or Metadata Library objects.
inline bytes described(const char* g, const std::vector<attr>& attrs) {
  bytes body = le(attrs.size(), 2);
  for (const attr& a : attrs) {
    const bytes n = utf16(a.name);
    testutil::append(body, cat({le(a.lang, 2), le(a.stream, 2), le(n.size(), 2), le(a.type, 2),
                                le(a.value.size(), 4), n, a.value}));
  }
  return object(g, body);
}
inline bytes metadata(const std::vector<attr>& attrs) { return described(metadata_guid, attrs); }
inline bytes library(const std::vector<attr>& attrs) { return described(library_guid, attrs); }

inline bytes padding(size_t n) { return object(padding_guid, bytes(n, 0)); }

inline bytes extension(const std::vector<bytes>& inner) {
  bytes data;
  for (const bytes& o : inner) testutil::append(data, o);
  return object(extension_guid, cat({guid("ABD3D211-A9BA-11CF-8EE6-00C00C205365"), le(6, 2),
                                     le(data.size(), 4), data}));
}

// File Properties: play duration in 100 ns units, preroll in ms; the file
// size is filled in by asf().
inline bytes file_properties(uint64_t play, uint64_t preroll, uint32_t flags = 2) {
  return object(file_properties_guid,
                cat({bytes(16, 0x11), le(0, 8), le(0, 8), le(1, 8), le(play, 8), le(play, 8),
                     le(preroll, 8), le(flags, 4), le(3000, 4), le(3000, 4), le(128000, 4)}));
}

// An audio Stream Properties object with its WAVEFORMATEX.
inline bytes stream_audio(uint16_t format_tag, uint16_t channels, uint32_t rate,
                          uint32_t bytes_per_second, uint16_t bits) {
  const bytes wave = cat({le(format_tag, 2), le(channels, 2), le(rate, 4), le(bytes_per_second, 4),
                          le(4096, 2), le(bits, 2), le(0, 2)});
  return object(stream_properties_guid,
                cat({guid(audio_guid), bytes(16, 0), le(0, 8), le(wave.size(), 4), le(0, 4),
                     le(1, 2), le(0, 4), wave}));
}

// A WM/Picture value: type, data length, MIME and description, data.
inline bytes picture(uint8_t kind, const std::string& mime, const std::string& desc,
                     const bytes& data) {
  return cat({{kind}, le(data.size(), 4), utf16(mime), utf16(desc), data});
}

// The Data Object: its head (file id, packet count, reserved) and `n`
// bytes of packets.
inline bytes data_object(size_t n) {
  bytes packets(n);
  for (size_t i = 0; i < n; i++) packets[i] = uint8_t(0x5a ^ i);
  return object(data_guid, cat({bytes(16, 0x11), le(1, 8), {1, 1}, packets}));
}

// The Header Object of these objects, then the Data Object; the File
// Properties' file size is the file's length.
inline bytes asf(const std::vector<bytes>& objects, size_t data_bytes = 200) {
  bytes body;
  for (const bytes& o : objects) testutil::append(body, o);
  bytes out = cat({guid(header_guid), le(30 + body.size(), 8), le(objects.size(), 4), {1, 2}, body,
                   data_object(data_bytes)});
  const bytes fp = guid(file_properties_guid);
  for (size_t at = 30; at + 24 <= 30 + body.size();) {
    uint64_t n = 0;
    for (int i = 7; i >= 0; i--) n = n << 8 | out[at + 16 + size_t(i)];
    if (std::memcmp(out.data() + at, fp.data(), 16) == 0) {
      const bytes size = le(out.size(), 8);
      std::memcpy(out.data() + at + 40, size.data(), 8);
    }
    at += size_t(n);
  }
  return out;
}

}  // namespace asfb

#endif  // MIRELUNE_ASF_BUILDER_H
