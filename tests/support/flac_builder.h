// Tiny builders for FLAC metadata fixtures. Every length and count is
// computed from the parts given, so a test names only the field it is about:
//   flac({streaminfo(), vorbis_comment({"TITLE=x"}), padding(10, true)})
// A block that runs past the end of an image is made by building it whole
// and cutting the image short, never by patching a length.
#ifndef MIRELUNE_FLAC_BUILDER_H
#define MIRELUNE_FLAC_BUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"

namespace flacb {

using testutil::bytes;

enum block_type : uint8_t {
  t_streaminfo = 0,
  t_padding = 1,
  t_application = 2,
  t_seektable = 3,
  t_vorbis_comment = 4,
  t_cuesheet = 5,
  t_picture = 6,
};

// One metadata block: the header (last flag, type, 24-bit length) and body.
inline bytes block(uint8_t type, const bytes& body, bool last = false) {
  bytes out = {uint8_t((last ? 0x80 : 0x00) | (type & 0x7f))};
  testutil::append(out, testutil::be(body.size(), 3));
  testutil::append(out, body);
  return out;
}

// "fLaC" followed by the blocks in order, then whatever audio is given.
inline bytes flac(const std::vector<bytes>& blocks, const bytes& audio = {}) {
  bytes out = testutil::str_bytes("fLaC");
  for (const auto& b : blocks) testutil::append(out, b);
  testutil::append(out, audio);
  return out;
}

// A STREAMINFO body of the real size (34 bytes) with a recognisable pattern.
inline bytes streaminfo(bool last = false) {
  bytes body(34);
  for (size_t i = 0; i < body.size(); i++) body[i] = uint8_t(0x10 + i);
  return block(t_streaminfo, body, last);
}

// A SEEKTABLE of `points` 18-byte seek points.
inline bytes seektable(size_t points = 2, bool last = false) {
  bytes body;
  for (size_t i = 0; i < points; i++) {
    testutil::append(body, testutil::be(i * 4096, 8));
    testutil::append(body, testutil::be(i * 1000, 8));
    testutil::append(body, testutil::be(4096, 2));
  }
  return block(t_seektable, body, last);
}

inline bytes padding(size_t n, bool last = false) {
  return block(t_padding, bytes(n, 0), last);
}

inline bytes application(const std::string& id, const bytes& data, bool last = false) {
  return block(t_application, testutil::cat({testutil::str_bytes(id), data}), last);
}

// A VORBIS_COMMENT body: vendor, count (the number of comments unless given),
// then each comment with its little-endian length.
inline bytes vc_body(const std::vector<std::string>& comments, const std::string& vendor = "test",
                     std::optional<uint32_t> count = std::nullopt) {
  bytes out = testutil::le(vendor.size(), 4);
  testutil::append(out, testutil::str_bytes(vendor));
  testutil::append(out, testutil::le(count ? *count : comments.size(), 4));
  for (const auto& c : comments) {
    testutil::append(out, testutil::le(c.size(), 4));
    testutil::append(out, testutil::str_bytes(c));
  }
  return out;
}

inline bytes vorbis_comment(const std::vector<std::string>& comments, bool last = false) {
  return block(t_vorbis_comment, vc_body(comments), last);
}

// Standard base64 with padding, as METADATA_BLOCK_PICTURE carries a body.
inline std::string base64(const bytes& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += i + 1 < in.size() ? abc[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? abc[v & 63] : '=';
  }
  return out;
}

// A PICTURE body laid out field by field; the numbers that are not kept
// (dimensions, depth, colours) carry non-zero values so a reader that
// mixes them up shows it. Width and height 0 say "not given".
inline bytes picture_body(const std::string& mime, const bytes& data, uint32_t type = 3,
                          const std::string& desc = "", uint32_t width = 640,
                          uint32_t height = 480) {
  bytes out = testutil::be(type, 4);
  testutil::append(out, testutil::be(mime.size(), 4));
  testutil::append(out, testutil::str_bytes(mime));
  testutil::append(out, testutil::be(desc.size(), 4));
  testutil::append(out, testutil::str_bytes(desc));
  testutil::append(out, testutil::be(width, 4));
  testutil::append(out, testutil::be(height, 4));
  testutil::append(out, testutil::be(24, 4));
  testutil::append(out, testutil::be(0, 4));
  testutil::append(out, testutil::be(data.size(), 4));
  testutil::append(out, data);
  return out;
}

inline bytes picture_block(const std::string& mime, const bytes& data, bool last = false,
                           uint32_t type = 3) {
  return block(t_picture, picture_body(mime, data, type), last);
}

// The PICTURE body the library writes: front cover, no description, all
// picture numbers zero.
inline bytes written_picture_body(const std::string& mime, const bytes& data) {
  bytes out = testutil::be(3, 4);
  testutil::append(out, testutil::be(mime.size(), 4));
  testutil::append(out, testutil::str_bytes(mime));
  testutil::append(out, bytes(20, 0));
  testutil::append(out, testutil::be(data.size(), 4));
  testutil::append(out, data);
  return out;
}

// Drops the last `n` bytes.
inline bytes cut(bytes b, size_t n) {
  b.resize(b.size() > n ? b.size() - n : 0);
  return b;
}

// An audio-like tail: a frame sync and a counting pattern.
inline bytes audio(size_t n) {
  bytes out(n);
  for (size_t i = 0; i < n; i++) out[i] = uint8_t(i * 7 + 3);
  if (n >= 2) {
    out[0] = 0xff;
    out[1] = 0xf8;
  }
  return out;
}

}  // namespace flacb

#endif
