// Tiny builders for ID3v2 byte fixtures. Every size is computed from the
// bytes that follow it, so a test shows only the field that matters:
//   id3v24({frame("TIT2", utf8_text("Title"))})
//   id3v23({frame("TYER", latin1_text("1999"))}, {.ext = ext_v3(bytes(6))})
//   id3v22({frame("TT2", latin1_text("Title"))}), id3v1({.title = "Title"})
#ifndef MIRELUNE_ID3_BUILDER_H
#define MIRELUNE_ID3_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"

namespace id3b {

using testutil::bytes;

// ---- frame contents -------------------------------------------------------

// Encoding byte followed by the text bytes.
inline bytes text(uint8_t encoding, const bytes& raw) {
  bytes out{encoding};
  testutil::append(out, raw);
  return out;
}
inline bytes latin1_text(const std::string& s) { return text(0, testutil::str_bytes(s)); }
inline bytes utf8_text(const std::string& s) { return text(3, testutil::str_bytes(s)); }

// UTF-16 little-endian with a byte-order mark, from UTF-8 (characters of the
// Basic Multilingual Plane).
inline bytes utf16_bytes(const std::string& s) {
  bytes out{0xff, 0xfe};
  for (size_t i = 0; i < s.size();) {
    uint8_t a = uint8_t(s[i]);
    uint32_t cp = a;
    int len = a < 0x80 ? 1 : a < 0xe0 ? 2 : 3;
    if (len == 2) cp = (a & 0x1f) << 6 | (uint8_t(s[i + 1]) & 0x3f);
    if (len == 3) cp = (a & 0x0f) << 12 | (uint8_t(s[i + 1]) & 0x3f) << 6 | (uint8_t(s[i + 2]) & 0x3f);
    out.push_back(uint8_t(cp & 0xff));
    out.push_back(uint8_t(cp >> 8));
    i += size_t(len);
  }
  return out;
}
inline bytes utf16_text(const std::string& s) { return text(1, utf16_bytes(s)); }

// TXXX / WXXX / COMM / USLT contents in Latin-1 (encoding 0) or UTF-8 (3).
inline bytes described(uint8_t encoding, const std::string& desc, const std::string& value) {
  return testutil::cat({bytes{encoding}, testutil::str_bytes(desc), bytes{0}, testutil::str_bytes(value)});
}
inline bytes comment(uint8_t encoding, const std::string& lang, const std::string& desc,
                     const std::string& value) {
  return testutil::cat({bytes{encoding}, testutil::str_bytes(lang), testutil::str_bytes(desc), bytes{0},
                        testutil::str_bytes(value)});
}

// APIC content: encoding | MIME, 0 | picture type | description | terminator
// (two zero bytes for the UTF-16 encodings, else one) | picture.
inline bytes apic(uint8_t encoding, const std::string& mime, const bytes& description,
                  const bytes& picture, uint8_t picture_type = 3) {
  bytes out{encoding};
  testutil::append(out, testutil::str_bytes(mime));
  out.push_back(0);
  out.push_back(picture_type);
  testutil::append(out, description);
  out.push_back(0);
  if (encoding == 1 || encoding == 2) out.push_back(0);
  testutil::append(out, picture);
  return out;
}

// ---- frames and tags -------------------------------------------------------

struct frame {
  std::string id;
  bytes content = {};
  uint8_t format_flags = 0;  // second flag byte
  uint8_t status_flags = 0;  // first flag byte
};

// A v2.2 frame: a 3-character id, a 24-bit size, no flags.
inline bytes frame_bytes_v22(const frame& f) {
  bytes out = testutil::str_bytes(f.id.substr(0, 3));
  out.resize(3, ' ');
  testutil::append(out, testutil::be(f.content.size(), 3));
  testutil::append(out, f.content);
  return out;
}

// The frame as stored in a tag of the given major version: v4 sizes are
// synchsafe (plain 32-bit with `plain_sizes`, as old iTunes wrote them),
// older ones 32-bit big-endian.
inline bytes frame_bytes(int major, const frame& f, bool plain_sizes = false) {
  bytes out = testutil::str_bytes(f.id.substr(0, 4));
  out.resize(4, ' ');
  testutil::append(out, major >= 4 && !plain_sizes ? testutil::synchsafe(uint32_t(f.content.size()))
                                   : testutil::be(f.content.size(), 4));
  out.push_back(f.status_flags);
  out.push_back(f.format_flags);
  testutil::append(out, f.content);
  return out;
}

// Inserts a zero after every FF that is followed by a zero or by a byte
// with its top three bits set, and after a final FF.
inline bytes unsync_encode(const bytes& in) {
  bytes out;
  for (size_t i = 0; i < in.size(); i++) {
    out.push_back(in[i]);
    if (in[i] == 0xff && (i + 1 == in.size() || in[i + 1] == 0 || (in[i + 1] & 0xe0) == 0xe0))
      out.push_back(0);
  }
  return out;
}

// Extended headers. v3's size field counts the bytes after it; v4's counts
// the whole header, field included.
inline bytes ext_v3(const bytes& rest) { return testutil::cat({testutil::be(rest.size(), 4), rest}); }
inline bytes ext_v4(const bytes& rest) {
  return testutil::cat({testutil::synchsafe(uint32_t(rest.size() + 4)), rest});
}

struct layout {
  uint8_t flags = 0;     // extra header flags (0x10 footer, ...)
  bytes ext = {};        // extended header; sets flag 0x40 when not empty
  size_t padding = 0;    // zero bytes after the frames
  bool unsync = false;   // tag-level unsynchronisation of frames and padding
  bytes after = {};      // bytes after the tag (audio, a footer, ...)
  bool plain_sizes = false;  // v4 frame sizes as plain integers
  bool v22_frames = false;   // frames in the v2.2 layout (id3v22 sets it)
};

inline bytes header(int major, uint8_t flags, uint32_t size) {
  return testutil::cat({testutil::str_bytes("ID3"), bytes{uint8_t(major), 0, flags},
                        testutil::synchsafe(size)});
}

// The frames one after the other, as a tag body of that version holds them.
inline bytes frames_bytes(int major, const std::vector<frame>& frames, bool plain_sizes = false) {
  bytes out;
  for (const frame& f : frames) testutil::append(out, frame_bytes(major, f, plain_sizes));
  return out;
}
inline bytes frames_bytes_v22(const std::vector<frame>& frames) {
  bytes out;
  for (const frame& f : frames) testutil::append(out, frame_bytes_v22(f));
  return out;
}

// A tag around a body given byte for byte; the header's size is the body's.
inline bytes raw_tag(int major, uint8_t flags, const bytes& body) {
  return testutil::cat({header(major, flags, uint32_t(body.size())), body});
}

inline bytes id3v2(int major, const std::vector<frame>& frames, const layout& l = {}) {
  bytes walk = l.v22_frames ? frames_bytes_v22(frames) : frames_bytes(major, frames, l.plain_sizes);
  testutil::append(walk, testutil::repeat(0, l.padding));
  uint8_t flags = l.flags;
  if (l.unsync) {
    walk = unsync_encode(walk);
    flags |= 0x80;
  }
  if (!l.ext.empty()) flags |= 0x40;
  bytes body = testutil::cat({l.ext, walk});
  return testutil::cat({header(major, flags, uint32_t(body.size())), body, l.after});
}
inline bytes id3v24(const std::vector<frame>& frames, const layout& l = {}) {
  return id3v2(4, frames, l);
}
inline bytes id3v23(const std::vector<frame>& frames, const layout& l = {}) {
  return id3v2(3, frames, l);
}
inline bytes id3v22(const std::vector<frame>& frames, layout l = {}) {
  l.v22_frames = true;
  return id3v2(2, frames, l);
}

// ---- ID3v1 -----------------------------------------------------------------

// The 128-byte tag at a file's end; a track number gives the v1.1 layout
// (28-byte comment, zero, track).
struct v1_fields {
  std::string title = {}, artist = {}, album = {}, year = {}, comment = {};
  int track = 0;
  int genre = 255;
};
inline bytes id3v1(const v1_fields& f) {
  bytes out = testutil::str_bytes("TAG");
  auto put = [&](const std::string& s, size_t n) {
    bytes b = testutil::str_bytes(s.substr(0, n));
    b.resize(n, 0);
    testutil::append(out, b);
  };
  put(f.title, 30);
  put(f.artist, 30);
  put(f.album, 30);
  put(f.year, 4);
  if (f.track) {
    put(f.comment, 28);
    out.push_back(0);
    out.push_back(uint8_t(f.track));
  } else {
    put(f.comment, 30);
  }
  out.push_back(uint8_t(f.genre));
  return out;
}

}  // namespace id3b

#endif
