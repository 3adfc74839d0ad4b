// The ID3v1 tag: 128 bytes at the very end of a file, read into the common
// keys and rewritten following an update (an MP3's beside its ID3v2 tag,
// an APEv2-tagged file's beside its APEv2 tag).
//
//   "TAG" | title (30) | artist (30) | album (30) | year (4) | comment (30)
//   | genre (1)
//   ID3v1.1: the comment's last two bytes are a zero and the track number.
// Texts are Latin-1 (or the legacy code page in force), ended by a zero or
// padded with spaces.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/codepage.h"
#include "base/text.h"
#include "model/document.h"
#include "model/vocabulary.h"
#include "tags/id3v1/id3v1_tag.h"

namespace mirelune::lossless {

// ---- text helpers -------------------------------------------------------------

namespace {

int genre_number(std::string_view name) {
  for (unsigned i = 0; genre_name(i); i++) {
    std::string_view g = genre_name(i);
    if (g.size() == name.size() &&
        std::equal(g.begin(), g.end(), name.begin(),
                   [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); }))
      return int(i);
  }
  return -1;
}

bool digits(const std::string& s, size_t n) {
  return s.size() >= n && std::all_of(s.begin(), s.begin() + long(n), [](char c) { return c >= '0' && c <= '9'; });
}

// The ID3v1 fields: Latin-1, ended by a zero, trailing spaces dropped.
std::string v1_text(const uint8_t* p, size_t n) {
  size_t k = 0;
  while (k < n && p[k]) k++;
  while (k > 0 && p[k - 1] == ' ') k--;
  return text::legacy_decode(p, k, true);
}

}  // namespace

// ---- the ID3v1 tag ----------------------------------------------------------------

// The ID3v1 tag's values, for the keys the ID3v2 tag lacks.
std::vector<std::pair<std::string, std::string>> id3v1_fields(const uint8_t* p) {
  std::vector<std::pair<std::string, std::string>> out;
  auto put = [&](const char* key, std::string s) {
    if (!s.empty()) out.push_back({key, std::move(s)});
  };
  put("title", v1_text(p + 3, 30));
  put("artist", v1_text(p + 33, 30));
  put("album", v1_text(p + 63, 30));
  put("date", v1_text(p + 93, 4));
  const bool v11 = p[125] == 0 && p[126] != 0;
  put("comment", v1_text(p + 97, v11 ? 28 : 30));
  if (v11) put("tracknumber", std::to_string(p[126]));
  if (const char* g = genre_name(p[127])) put("genre", g);
  return out;
}

// The new ID3v1 tag: the old one with the fields of changed keys rewritten.
void id3v1_follow(uint8_t* t, const std::vector<field_change>& changes) {
  auto put = [](uint8_t* at, size_t n, const std::string& s) {
    std::string l = text::legacy_encode(utf8_clean(s), true);
    std::memset(at, 0, n);
    std::memcpy(at, l.data(), std::min(n, l.size()));
  };
  for (const field_change& c : changes) {
    const std::string v = c.remove || c.values.empty() ? "" : c.values[0];
    const bool v11 = t[125] == 0 && t[126] != 0;
    if (c.key == "title") put(t + 3, 30, v);
    else if (c.key == "artist") put(t + 33, 30, v);
    else if (c.key == "album") put(t + 63, 30, v);
    else if (c.key == "date") put(t + 93, 4, v);
    else if (c.key == "comment") put(t + 97, v11 ? 28 : 30, v);
    else if (c.key == "tracknumber") {
      unsigned long n = digits(v, 1) && v.size() <= 3 ? std::stoul(v) : 0;
      t[125] = 0;
      t[126] = n <= 255 ? uint8_t(n) : 0;
    } else if (c.key == "genre") {
      int g = genre_number(v);
      t[127] = v.empty() ? 255 : g >= 0 ? uint8_t(g) : 12;  // 12 is "Other"
    }
  }
}

std::vector<uint8_t> id3v1_new(const std::vector<field>& tags) {
  std::vector<uint8_t> v1(128, 0);
  std::memcpy(v1.data(), "TAG", 3);
  v1[127] = 255;
  const field_finder at(tags);
  std::vector<field_change> fill;
  for (const char* key : {"title", "artist", "album", "date", "comment", "tracknumber", "genre"})
    if (const field* f = at.find(key); f && !f->binary && !f->values.empty())
      fill.push_back({key, false, f->values});
  id3v1_follow(v1.data(), fill);
  return v1;
}

}  // namespace mirelune::lossless
