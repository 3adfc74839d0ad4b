// Tiny builders for the tags found at the end of MP3 files, after the
// audio and before an ID3v1 tag: APEv2 and Lyrics3v2. Every size and count
// is computed from the parts given:
//   apev2({{"Title", "x"}}), lyrics3v2({{"LYR", "la la"}})
#ifndef MIRELUNE_END_TAG_BUILDER_H
#define MIRELUNE_END_TAG_BUILDER_H

#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace endb {

using testutil::bytes;

// An APEv2 tag: a header (when `header`), the items (size, flags, key,
// NUL, value), a footer. The size in header and footer counts the items
// and the footer.
inline bytes apev2(const std::vector<std::pair<std::string, std::string>>& items, bool header = true) {
  bytes body;
  for (const auto& it : items) {
    testutil::append(body, testutil::le(it.second.size(), 4));
    testutil::append(body, testutil::le(0, 4));
    testutil::append(body, testutil::str_bytes(it.first));
    body.push_back(0);
    testutil::append(body, testutil::str_bytes(it.second));
  }
  auto frame = [&](bool is_header) {
    const uint32_t flags = (header ? 0x80000000u : 0) | (is_header ? 0x20000000u : 0);
    return testutil::cat({testutil::str_bytes("APETAGEX"), testutil::le(2000, 4),
                          testutil::le(body.size() + 32, 4), testutil::le(items.size(), 4),
                          testutil::le(flags, 4), bytes(8, 0)});
  };
  return testutil::cat({header ? frame(true) : bytes{}, body, frame(false)});
}

// A Lyrics3v2 tag: "LYRICSBEGIN", each field as its three-letter id, a
// five-digit size and the text, then six digits of the size of all that
// and "LYRICS200".
inline bytes lyrics3v2(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string content = "LYRICSBEGIN";
  auto digits = [](size_t v, size_t n) {
    std::string s = std::to_string(v);
    return std::string(n - s.size(), '0') + s;
  };
  for (const auto& f : fields) content += f.first + digits(f.second.size(), 5) + f.second;
  return testutil::str_bytes(content + digits(content.size(), 6) + "LYRICS200");
}

}  // namespace endb

#endif
