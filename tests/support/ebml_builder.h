// Tiny builders for Matroska/WebM byte fixtures. Every size is computed
// from what the element holds; the builders that state a wrong or unknown
// size take it as an argument, so a test shows exactly which field lies.
//
//   mkv({info("Title", 3000), audio_track(7, "A_OPUS", 48000, 2),
//        tags({tag(targets(50), {simple("TITLE", "Album")})}),
//        cluster(64)})
// mkv() puts a SeekHead (eight-byte positions, so its size does not
// depend on them) pointing to each top-level element but the clusters in
// front of the given ones, with a Void of `room` bytes after it.
#ifndef MIRELUNE_EBML_BUILDER_H
#define MIRELUNE_EBML_BUILDER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace ebmlb {

using testutil::bytes;

// The IDs the builders use.
constexpr uint32_t ebml = 0x1A45DFA3, segment = 0x18538067, seekhead = 0x114D9B74, seek = 0x4DBB,
                   seek_id = 0x53AB, seek_position = 0x53AC, info_id = 0x1549A966,
                   tracks = 0x1654AE6B, track_entry = 0xAE, cluster_id = 0x1F43B675,
                   cues = 0x1C53BB6B, chapters = 0x1043A770, attachments = 0x1941A469,
                   attached_file = 0x61A7, tags_id = 0x1254C367, tag_id = 0x7373,
                   targets_id = 0x63C0, simple_tag = 0x67C8, void_id = 0xEC, crc = 0xBF;

inline bytes id_bytes(uint32_t id) {
  bytes out;
  const int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  for (int i = n - 1; i >= 0; i--) out.push_back(uint8_t(id >> (8 * i)));
  return out;
}

// A size field of `width` bytes (0: the fewest that hold `n`).
inline bytes size_bytes(uint64_t n, int width = 0) {
  if (width == 0) {
    width = 1;
    while (width < 8 && n > (uint64_t{1} << (7 * width)) - 2) width++;
  }
  const uint64_t v = n | uint64_t{1} << (7 * width);
  bytes out;
  for (int i = width - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

inline bytes join(const std::vector<bytes>& parts) {
  bytes out;
  for (const auto& p : parts) testutil::append(out, p);
  return out;
}

inline bytes el(uint32_t id, const bytes& body, int width = 0) {
  return testutil::cat({id_bytes(id), size_bytes(body.size(), width), body});
}
inline bytes master(uint32_t id, const std::vector<bytes>& kids, int width = 0) {
  return el(id, join(kids), width);
}
// An element whose size field states `declared` instead of its length.
inline bytes lying(uint32_t id, uint64_t declared, const bytes& body, int width = 8) {
  return testutil::cat({id_bytes(id), size_bytes(declared, width), body});
}
// An element of unknown size: every value bit of a one-byte size set.
inline bytes unknown_size(uint32_t id, const bytes& body) {
  return testutil::cat({id_bytes(id), bytes{0xFF}, body});
}

inline bytes uint_el(uint32_t id, uint64_t v) {
  bytes b;
  do {
    b.insert(b.begin(), uint8_t(v));
    v >>= 8;
  } while (v);
  return el(id, b);
}
inline bytes str_el(uint32_t id, const std::string& s) { return el(id, testutil::str_bytes(s)); }
inline bytes float_el(uint32_t id, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return el(id, testutil::be(bits, 8));
}

inline uint32_t crc32(const bytes& b) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t x : b) {
    c ^= x;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}
// A master with a CRC-32 element first, as ffmpeg writes them.
inline bytes crc_master(uint32_t id, const std::vector<bytes>& kids) {
  const bytes body = join(kids);
  return el(id, testutil::cat({el(crc, testutil::le(crc32(body), 4)), body}));
}

// A Void of exactly `total` bytes (at least 2).
inline bytes void_el(size_t total) {
  for (int w = 1; w <= 8; w++) {
    const uint64_t data = total - 1 - size_t(w);
    if (total >= 1 + size_t(w) && data <= (uint64_t{1} << (7 * w)) - 2)
      return testutil::cat({bytes{0xEC}, size_bytes(data, w), bytes(data, 0)});
  }
  return {};
}

// ---- Matroska pieces ----------------------------------------------------------

inline bytes ebml_header(const std::string& doctype = "matroska", int version = 4) {
  return master(ebml, {uint_el(0x4286, 1), uint_el(0x42F7, 1), uint_el(0x42F2, 4),
                       uint_el(0x42F3, 8), str_el(0x4282, doctype), uint_el(0x4287, uint64_t(version)),
                       uint_el(0x4285, 2)});
}

inline bytes info(const std::string& title = "", double duration_ms = 3000) {
  std::vector<bytes> kids = {uint_el(0x2AD7B1, 1000000), float_el(0x4489, duration_ms)};
  if (!title.empty()) kids.push_back(str_el(0x7BA9, title));
  kids.push_back(str_el(0x4D80, "builder"));
  kids.push_back(str_el(0x5741, "builder"));
  return master(info_id, kids);
}

inline bytes audio_track(uint64_t uid, const std::string& codec, double rate, int channels,
                         int bits = 0, const bytes& codec_private = {}) {
  std::vector<bytes> audio = {float_el(0xB5, rate), uint_el(0x9F, uint64_t(channels))};
  if (bits) audio.push_back(uint_el(0x6264, uint64_t(bits)));
  std::vector<bytes> entry = {uint_el(0xD7, 1), uint_el(0x73C5, uid), uint_el(0x83, 2),
                              str_el(0x86, codec)};
  if (!codec_private.empty()) entry.push_back(el(0x63A2, codec_private));
  entry.push_back(master(0xE1, audio));
  return master(tracks, {master(track_entry, entry)});
}

// Targets: a level (0: none stated) and UIDs of a kind: 0x63C5 track,
// 0x63C9 edition, 0x63C4 chapter, 0x63C6 attachment.
inline bytes targets(uint64_t level = 0, const std::vector<std::pair<uint32_t, uint64_t>>& uids = {}) {
  std::vector<bytes> kids;
  if (level) kids.push_back(uint_el(0x68CA, level));
  for (const auto& [kind, uid] : uids) kids.push_back(uint_el(kind, uid));
  return master(targets_id, kids);
}
inline bytes simple(const std::string& name, const std::string& value,
                    const std::vector<bytes>& nested = {}) {
  std::vector<bytes> kids = {str_el(0x45A3, name), str_el(0x4487, value)};
  kids.insert(kids.end(), nested.begin(), nested.end());
  return master(simple_tag, kids);
}
inline bytes simple_binary(const std::string& name, const bytes& value) {
  return master(simple_tag, {str_el(0x45A3, name), el(0x4485, value)});
}
inline bytes tag(const bytes& targets_el, const std::vector<bytes>& simples) {
  std::vector<bytes> kids = {targets_el};
  kids.insert(kids.end(), simples.begin(), simples.end());
  return master(tag_id, kids);
}
inline bytes tags(const std::vector<bytes>& tag_list, int width = 0) { return master(tags_id, tag_list, width); }

inline bytes attached(const std::string& name, const std::string& mime, const bytes& data,
                      uint64_t uid, const std::string& description = "") {
  std::vector<bytes> kids;
  if (!description.empty()) kids.push_back(str_el(0x467E, description));
  kids.push_back(str_el(0x466E, name));
  kids.push_back(str_el(0x4660, mime));
  kids.push_back(el(0x465C, data));
  kids.push_back(uint_el(0x46AE, uid));
  return master(attached_file, kids);
}

// A Cluster holding `n` bytes that are not zeros, so that a moved byte shows.
inline bytes cluster(size_t n, uint8_t seed = 1) {
  bytes body = {0xE7, 0x81, 0x00};  // Timestamp 0
  bytes block = {0x81, 0x00, 0x00, 0x80};
  for (size_t i = 0; i < n; i++) block.push_back(uint8_t(seed + i * 13));
  testutil::append(body, el(0xA3, block));  // SimpleBlock
  return el(cluster_id, body);
}

inline uint32_t id_of(const bytes& element) {
  const int n = (element[0] & 0x80) ? 1 : (element[0] & 0x40) ? 2 : (element[0] & 0x20) ? 3 : 4;
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | element[size_t(i)];
  return v;
}

// A SeekHead of eight-byte positions for (ID, position) pairs.
inline bytes seekhead_of(const std::vector<std::pair<uint32_t, uint64_t>>& entries) {
  std::vector<bytes> seeks;
  for (const auto& [id, pos] : entries)
    seeks.push_back(master(seek, {el(seek_id, id_bytes(id)), el(seek_position, testutil::be(pos, 8))}));
  return master(seekhead, seeks);
}

// The Segment (its size field 8 bytes wide, as muxers write it) after the
// EBML header: a SeekHead pointing to every element given but the Clusters
// and Voids (none when `with_seekhead` is false), a Void of `room` bytes,
// then the elements.
// `unlisted`: IDs that get no SeekHead entry.
inline bytes mkv(const std::vector<bytes>& elements, size_t room = 0, bool with_seekhead = true,
                 const std::string& doctype = "matroska", const std::vector<uint32_t>& unlisted = {}) {
  auto listed = [&](const bytes& e) {
    const uint32_t id = id_of(e);
    for (uint32_t u : unlisted)
      if (u == id) return false;
    return id != cluster_id && id != void_id;
  };
  std::vector<std::pair<uint32_t, uint64_t>> entries;
  for (const auto& e : elements)
    if (listed(e)) entries.push_back({id_of(e), 0});
  const size_t sh_size = with_seekhead ? seekhead_of(entries).size() : 0;
  uint64_t at = sh_size + room;
  entries.clear();
  for (const auto& e : elements) {
    if (listed(e)) entries.push_back({id_of(e), at});
    at += e.size();
  }
  bytes body = with_seekhead ? seekhead_of(entries) : bytes();
  if (room) testutil::append(body, void_el(room));
  for (const auto& e : elements) testutil::append(body, e);
  return testutil::cat({ebml_header(doctype), el(segment, body, 8)});
}

}  // namespace ebmlb

#endif  // MIRELUNE_EBML_BUILDER_H
