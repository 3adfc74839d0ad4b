// Tiny builders for MP4 atom trees. Every size is computed from what the
// atom holds; the few builders that declare a wrong size on purpose take it
// as an argument, so a test shows exactly which field is broken.
//
//   m4a({text_item(nam, "Title"), trkn_item(3, 12)})
//   atom("moov", {atom("udta", {meta_atom({hdlr(), atom("ilst", {...})})})})
#ifndef MIRELUNE_MP4_BUILDER_H
#define MIRELUNE_MP4_BUILDER_H

#include <string>
#include <vector>

#include "testutil.h"

namespace mp4b {

using testutil::bytes;

// The four text item types: the byte 0xA9 and three letters.
inline const std::string nam = "\xA9" "nam";
inline const std::string art = "\xA9" "ART";
inline const std::string alb = "\xA9" "alb";
inline const std::string gen = "\xA9" "gen";
inline const std::string day = "\xA9" "day";

inline bytes join(const std::vector<bytes>& parts) {
  bytes out;
  for (const auto& p : parts) testutil::append(out, p);
  return out;
}

inline bytes fourcc(const std::string& type) {
  bytes t = testutil::str_bytes(type);
  t.resize(4, ' ');
  return t;
}

// An atom with a 32-bit size around a raw payload.
inline bytes box(const std::string& type, const bytes& payload) {
  return testutil::cat({testutil::be(8 + payload.size(), 4), fourcc(type), payload});
}

// An atom whose payload is its children, one after the other.
inline bytes atom(const std::string& type, const std::vector<bytes>& children) {
  return box(type, join(children));
}

// Size field 1 and the 64-bit length after the type.
inline bytes box64(const std::string& type, const bytes& payload) {
  return testutil::cat(
      {testutil::be(1, 4), fourcc(type), testutil::be(16 + payload.size(), 8), payload});
}

// Size field 1 with a declared 64-bit length (for lengths that are wrong).
inline bytes box64_declared(const std::string& type, uint64_t large, const bytes& payload) {
  return testutil::cat({testutil::be(1, 4), fourcc(type), testutil::be(large, 8), payload});
}

// Size field 0: the atom runs to the end of whatever encloses it.
inline bytes box_to_end(const std::string& type, const bytes& payload) {
  return testutil::cat({testutil::be(0, 4), fourcc(type), payload});
}

// A header that declares `size` whatever follows (sizes 2..7, or a length
// past the end of the range).
inline bytes box_declared(const std::string& type, uint32_t size, const bytes& payload) {
  return testutil::cat({testutil::be(size, 4), fourcc(type), payload});
}

// The first `n` bytes of `b`.
inline bytes head(const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + n); }

// "meta" is a full box: version and flags come before its children.
inline bytes meta_atom(const std::vector<bytes>& children) {
  return box("meta", testutil::cat({testutil::be(0, 4), join(children)}));
}
// A "meta" written without version and flags, as some taggers do.
inline bytes meta_atom_bare(const std::vector<bytes>& children) { return atom("meta", children); }

inline bytes hdlr() {
  return box("hdlr", testutil::cat({testutil::be(0, 4), testutil::be(0, 4),
                                    testutil::str_bytes("mdir"), testutil::str_bytes("appl"),
                                    testutil::be(0, 8), testutil::be(0, 1)}));
}

// A "data" atom: type code (1 UTF-8, 13 JPEG, 14 PNG, 0 binary), locale, value.
inline bytes data_atom(uint32_t type_code, const bytes& value) {
  return box("data", testutil::cat({testutil::be(type_code, 4), testutil::be(0, 4), value}));
}
// A "data" atom whose payload is exactly `payload` (for payloads shorter
// than the 8-byte prefix, or of a chosen length).
inline bytes data_raw(const bytes& payload) { return box("data", payload); }

inline bytes text_item(const std::string& type, const std::string& text) {
  return atom(type, {data_atom(1, testutil::str_bytes(text))});
}

// The usual 8-byte "trkn" value: 2 zero bytes, number, total, 2 zero bytes.
inline bytes trkn_value(uint32_t number, uint32_t total) {
  return testutil::cat(
      {testutil::be(0, 2), testutil::be(number, 2), testutil::be(total, 2), testutil::be(0, 2)});
}
inline bytes trkn_item(uint32_t number, uint32_t total) {
  return atom("trkn", {data_atom(0, trkn_value(number, total))});
}

inline bytes covr_item(const bytes& picture, uint32_t type_code = 13) {
  return atom("covr", {data_atom(type_code, picture)});
}

// An item holding several values, one "data" atom each.
inline bytes multi_item(const std::string& type, const std::vector<bytes>& data_atoms) {
  return atom(type, data_atoms);
}

// A UTF-16BE "data" value (type 2) of ASCII or of code units given.
inline bytes utf16be(const std::vector<uint16_t>& units) {
  bytes out;
  for (uint16_t u : units) testutil::append(out, testutil::be(u, 2));
  return out;
}

// An integer item: `width` bytes big-endian, type 21 (signed) unless told.
inline bytes int_item(const std::string& type, uint64_t value, int width,
                      uint32_t type_code = 21) {
  return atom(type, {data_atom(type_code, testutil::be(value, width))});
}

// "disk" as 6 bytes: 2 zero bytes, number, total.
inline bytes disk_item(uint32_t number, uint32_t total) {
  return atom("disk", {data_atom(0, testutil::cat({testutil::be(0, 2), testutil::be(number, 2),
                                                  testutil::be(total, 2)}))});
}

// "gnre": the ID3v1 number plus one, 16 bits, implicit type.
inline bytes gnre_item(uint32_t number) {
  return atom("gnre", {data_atom(0, testutil::be(number, 2))});
}

// "mean" and "name" of a freeform item: version and flags, then the text.
inline bytes mean_atom(const std::string& mean) {
  return box("mean", testutil::cat({testutil::be(0, 4), testutil::str_bytes(mean)}));
}
inline bytes name_atom(const std::string& name) {
  return box("name", testutil::cat({testutil::be(0, 4), testutil::str_bytes(name)}));
}
// A freeform "----" item with one UTF-8 "data" atom per value.
inline bytes freeform_item(const std::string& mean, const std::string& name,
                           const std::vector<std::string>& values) {
  std::vector<bytes> parts = {mean_atom(mean), name_atom(name)};
  for (const auto& v : values) parts.push_back(data_atom(1, testutil::str_bytes(v)));
  return atom("----", parts);
}
inline bytes itunes_item(const std::string& name, const std::vector<std::string>& values) {
  return freeform_item("com.apple.iTunes", name, values);
}

// A "free" atom of `total` bytes, header included (at least 8).
inline bytes free_atom(size_t total) { return box("free", testutil::repeat(0, total - 8)); }

inline bytes ftyp() {
  return box("ftyp", testutil::cat({testutil::str_bytes("M4A "), testutil::be(0, 4),
                                    testutil::str_bytes("M4A isommp42")}));
}

// moov/udta/meta/ilst around the given items.
inline bytes moov_with_items(const std::vector<bytes>& items) {
  return atom("moov", {atom("udta", {meta_atom({hdlr(), atom("ilst", items)})})});
}

// A whole M4A image: "ftyp", then "moov" holding the items.
inline bytes m4a(const std::vector<bytes>& items) {
  return testutil::cat({ftyp(), moov_with_items(items)});
}

}  // namespace mp4b

#endif
