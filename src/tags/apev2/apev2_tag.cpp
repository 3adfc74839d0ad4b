// The tags at the end of a file, found from the end: an ID3v1 tag last,
// before it an APEv2 tag and a Lyrics3v2 tag in either order, each walked
// into the ranges its parts take. The item keys and the common keys they
// stand for, which the reader and the writer share, live here too.
//
// APEv2 tag, numbers 32-bit little-endian:
//   [header] item ... [padding] footer
//   header, footer (32 bytes): "APETAGEX" | version (2000; APEv1: 1000)
//     | size (items, padding and footer; not the header) | item count
//     | flags | 8 zero bytes
//   tag flags: bit 31 the tag has a header, bit 30 it has no footer,
//     bit 29 this block is the header; bit 0 read-only
//   item: value size | item flags | key (ASCII 0x20-0x7E, 2-255 bytes) | 0
//     | value; item flags bits 1-2: 0 UTF-8 text (a list: values apart by
//     NUL), 1 binary, 2 external locator (a UTF-8 link); bit 0 read-only
//   A cover item ("Cover Art (Front)" ...) is binary: a file name or a
//   description, NUL, the image.
// Lyrics3v2 tag: "LYRICSBEGIN" | field ... | size (6 digits: the tag up to
//   here) | "LYRICS200"; field: id (3 letters) | size (5 digits) | text
// ID3v1: "TAG" and 125 bytes of fields, the file's last 128 bytes.

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "tags/apev2/apev2_tag.h"
#include "model/document.h"
#include "model/vocabulary.h"
#include "model/picture_bytes.h"
#include "io/file_io.h"
#include "base/bytes.h"

namespace mirelune::lossless::apev2 {
namespace {

constexpr uint32_t flag_has_header = 1u << 31;
constexpr uint32_t flag_is_header = 1u << 29;

// The most bytes a tag's values are read in one go when only values are
// wanted; past it the items are walked one by one, pictures only in part.
constexpr uint64_t whole_tag_read = 64 * 1024;
// Bytes of a cover item looked at for the picture's size: the probe holds
// the description and a PNG's IHDR or a plain JPEG's SOF; a JPEG whose SOF
// lies further gets the head.
constexpr uint64_t picture_probe = 4096;
constexpr uint64_t picture_head = 64 * 1024;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return out;
}

bool fetch(file_source* src, uint64_t off, uint64_t n) { return !src || src->fetch(off, n); }

uint64_t digits(const uint8_t* p, size_t n, bool* ok) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') *ok = false;
    v = v * 10 + uint64_t(p[i] - '0');
  }
  return v;
}

// ---- APEv2 -------------------------------------------------------------------

// Walks the items of a tag whose footer ends at `t->end`, fetching as told.
bool walk_items(const uint8_t* d, file_source* src, fetch_scope scope, int want_picture, tag* t) {
  const uint64_t from = t->items_off(), to = t->end - 32;
  const bool whole = scope == fetch_scope::everything || to - from <= whole_tag_read;
  if (whole && !fetch(src, t->off, t->end - t->off)) return false;
  uint64_t pos = from;
  int cover = 0;
  std::unordered_set<std::string> seen;
  for (uint32_t i = 0; i < t->count; i++) {
    if (pos == to) {
      t->damage = "fewer items than the APEv2 footer counts";
      break;
    }
    // The value size, the flags, and the key with its NUL: at most 264 bytes.
    if (!whole && !fetch(src, pos, std::min<uint64_t>(to - pos, 8 + 256))) return false;
    if (to - pos < 11) {
      t->damage = "APEv2 item runs past the tag";
      break;
    }
    item it;
    it.off = pos;
    it.value_len = load_le32(d + pos);
    it.flags = t->version == 1000 ? 0 : load_le32(d + pos + 4);
    const uint8_t* k = d + pos + 8;
    const size_t room = size_t(std::min<uint64_t>(to - pos - 8, 256));
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(k, 0, room));
    if (!nul) {
      t->damage = "APEv2 item key has no end";
      break;
    }
    it.key.assign(reinterpret_cast<const char*>(k), size_t(nul - k));
    if (it.key.size() < 2 || std::any_of(it.key.begin(), it.key.end(),
                                         [](char c) { return uint8_t(c) < 0x20 || c == 0x7f; })) {
      t->damage = "APEv2 item key not valid";
      break;
    }
    it.value_off = uint64_t(nul + 1 - d);
    if (it.value_len > to - it.value_off) {
      t->damage = "APEv2 item runs past the tag";
      break;
    }
    if (!whole) {
      uint64_t want = it.value_len;
      if (it.kind() == 1 && picture_type_of(it.key) >= 0 && cover++ != want_picture) {
        // Enough to size the picture: the probe, a JPEG's head if need be.
        const uint64_t probe = std::min(want, picture_probe);
        if (!fetch(src, it.value_off, probe)) return false;
        const uint8_t* v = d + it.value_off;
        const size_t at = cover_data_at(v, size_t(probe));
        uint32_t w = 0, h = 0;
        const bool jpeg = at + 2 <= probe && v[at] == 0xff && v[at + 1] == 0xd8;
        want = at < probe && !image_size(v + at, size_t(probe - at), &w, &h) && jpeg
                   ? std::min(want, picture_head)
                   : 0;
      } else if (it.kind() == 1 || it.kind() == 3) {
        want = 0;  // shown by its size
      }
      if (want && !fetch(src, it.value_off, want)) return false;
    }
    pos = it.end();
    // Keys differ in more than letter case; a second spelling of one is
    // kept as it is, never merged.
    it.duplicate = !seen.insert(upper(it.key)).second;
    if (it.duplicate && t->damage.empty()) t->damage = "two APEv2 items named " + it.key;
    t->items.push_back(std::move(it));
  }
  t->items_end = pos;
  if (t->damage.empty() && t->count == t->items.size() && pos < to) {
    // Zeros after the items are room for the next update; anything else is
    // not ours to drop. A read that wants only values does not fetch the
    // room: what it does not fetch reads as zeros.
    if (std::any_of(d + pos, d + to, [](uint8_t b) { return b != 0; }))
      t->damage = "data after the last APEv2 item";
  }
  return true;
}

// Reads the tag whose footer ends at `end`. The footer is real already.
bool read_ape(const uint8_t* d, uint64_t end, uint64_t floor, file_source* src, fetch_scope scope,
              int want_picture, tag* t) {
  const uint8_t* f = d + end - 32;
  t->present = true;
  t->end = end;
  t->version = load_le32(f + 8);
  const uint64_t size = load_le32(f + 12);
  t->count = load_le32(f + 16);
  t->flags = load_le32(f + 20);
  t->off = t->items_end = end - 32;
  if (t->flags & flag_is_header) {
    t->damage = "APEv2 header where its footer belongs";
    return true;
  }
  if (size < 32 || size > end - floor) {
    t->damage = "APEv2 tag runs past the start of the audio";
    return true;
  }
  t->off = end - size;
  t->located = true;
  if ((t->flags & flag_has_header) && t->version != 1000 && t->off - floor >= 32) {
    if (!fetch(src, t->off - 32, 32)) return false;
    const uint8_t* h = d + t->off - 32;
    // A header that is not there is not counted: the bytes before the
    // items belong to the audio.
    if (std::memcmp(h, "APETAGEX", 8) == 0 && load_le32(h + 12) == size) {
      t->header = true;
      t->off -= 32;
    }
  }
  return walk_items(d, src, scope, want_picture, t);
}

// ---- Lyrics3v2 -------------------------------------------------------------------

// Reads the Lyrics3v2 tag whose "LYRICS200" ends at `end`.
bool read_lyrics3(const uint8_t* d, uint64_t end, uint64_t floor, file_source* src, lyrics3* l) {
  l->present = true;
  l->end = end;
  l->off = end - 15;
  bool ok = true;
  const uint64_t size = digits(d + end - 15, 6, &ok);
  if (!ok || size < 11 || size > end - 15 - floor) {
    l->damage = "Lyrics3v2 size not valid";
    return true;
  }
  const uint64_t off = end - 15 - size;
  if (!fetch(src, off, size)) return false;
  if (std::memcmp(d + off, "LYRICSBEGIN", 11) != 0) {
    l->damage = "Lyrics3v2 tag without LYRICSBEGIN";
    return true;
  }
  l->off = off;
  l->located = true;
  cursor c(d + off + 11, size_t(size - 11));
  while (c.left() > 0) {
    const uint8_t* h = c.pos();
    if (!c.skip(8)) {
      l->damage = "Lyrics3v2 field runs past the tag";
      break;
    }
    const uint64_t n = digits(h + 3, 5, &ok);
    if (!ok || !std::all_of(h, h + 3, [](uint8_t b) { return b >= 'A' && b <= 'Z'; })) {
      l->damage = "Lyrics3v2 field header not valid";
      break;
    }
    cursor text = c.sub(n);
    if (!c.ok()) {
      l->damage = "Lyrics3v2 field runs past the tag";
      break;
    }
    l->fields.push_back({std::string(reinterpret_cast<const char*>(h), 3),
                         uint64_t(text.pos() - d), n});
  }
  return true;
}

// ---- the item keys ------------------------------------------------------------------

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return out;
}

// Families whose qualifier goes into the item's name ("Comment:rip").
struct family {
  const char* key;  // with its colon
  const char* name;
};
constexpr family families[] = {{"comment:", "Comment:"}, {"lyrics:", "Lyrics:"}};

// The cover items' names by picture type, as lofty writes them; the other
// spellings read (beets' mediafile) after them. "(Front)" and "(Back)"
// are the two every reader knows.
struct cover_name {
  int type;
  const char* name;  // inside "Cover Art (...)", compared in any case
};
constexpr cover_name cover_names[] = {
    {0, "Other"},           {1, "Png Icon"},           {2, "Icon"},
    {3, "Front"},           {4, "Back"},               {5, "Leaflet"},
    {6, "Media"},           {7, "Lead Artist"},        {8, "Artist"},
    {9, "Conductor"},       {10, "Band"},              {11, "Composer"},
    {12, "Lyricist"},       {13, "Recording Location"}, {14, "During Recording"},
    {15, "During Performance"}, {16, "Video Capture"}, {17, "Fish"},
    {18, "Illustration"},   {19, "Band Logotype"},     {20, "Publisher Logotype"},
    {2, "Other Icon"},      {7, "Lead"},               {13, "Studio"},
    {14, "Recording"},      {15, "Performance"},       {16, "Movie Scene"},
    {17, "Colored Fish"},   {19, "Band Logo"},         {20, "Publisher Logo"},
};

constexpr std::string_view cover_prefix = "cover art (";

}  // namespace

// ---- shared with the reader and the writer ----------------------------------------

bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && upper(a) == upper(b);
}

// The item names of the keys whose name is not the key upper-cased, or that
// have other spellings, are the vocabulary table's apev2 column; the first
// is the one a new item gets: the names Picard, TagLib and lofty agree on.
std::string key_of(std::string_view name) {
  for (const vocabulary_row& r : vocabulary_table())
    for (const char* n : r.apev2)
      if (n && same_key(name, n)) return std::string(r.key);
  const std::string low = lower(name);
  for (const family& f : families) {
    const size_t fl = std::strlen(f.key);
    if (low.size() > fl && low.compare(0, fl, f.key) == 0) return f.key + std::string(name.substr(fl));
  }
  // Every other plain key under its own name, in any case; the input-only
  // spelling of the recording id has its home above.
  if (low.find(':') == std::string::npos && low != "musicbrainz_trackid" && is_common_key(low))
    return low;
  return "";
}

std::string name_for(const std::string& key) {
  if (const vocabulary_row* r = vocabulary_row_of(key))
    if (r->apev2[0]) return r->apev2[0];
  for (const family& f : families) {
    const size_t fl = std::strlen(f.key);
    if (key.compare(0, fl, f.key) == 0) return f.name + key.substr(fl);
  }
  return upper(key);
}

bool valid_key(std::string_view key) {
  if (key.size() < 2 || key.size() > 255) return false;
  for (char c : key)
    if (uint8_t(c) < 0x20 || uint8_t(c) > 0x7e) return false;
  // Names that readers take for the start of another tag.
  for (std::string_view bad : {"ID3", "TAG", "OGGS", "MP+"})
    if (same_key(key, bad)) return false;
  return true;
}

int picture_type_of(std::string_view key) {
  if (key.size() <= cover_prefix.size() + 1 || lower(key.substr(0, cover_prefix.size())) != cover_prefix ||
      key.back() != ')')
    return -1;
  const std::string_view inner = key.substr(cover_prefix.size(), key.size() - cover_prefix.size() - 1);
  for (const cover_name& c : cover_names)
    if (same_key(inner, c.name)) return c.type;
  return 0;
}

std::string picture_key(int type) {
  for (const cover_name& c : cover_names)
    if (c.type == type) return std::string("Cover Art (") + c.name + ")";
  return "";
}

size_t cover_data_at(const uint8_t* p, size_t n) {
  // A bare JPEG or PNG, as some writers store it, has no name in front.
  if (n >= 3 && p[0] == 0xff && p[1] == 0xd8 && p[2] == 0xff) return 0;
  if (n >= 4 && std::memcmp(p, "\x89PNG", 4) == 0) return 0;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p, 0, std::min<size_t>(n, picture_probe)));
  return nul ? size_t(nul - p) + 1 : 0;
}

std::string tail::damage() const {
  if (!ape.damage.empty()) return ape.damage;
  return lyrics.damage;
}

// ---- the tags at the end ---------------------------------------------------------------

bool locate_tail(const uint8_t* d, uint64_t len, uint64_t floor, file_source* src,
                 fetch_scope scope, int want_picture, tail* out) {
  *out = tail{};
  uint64_t end = len;
  if (!fetch(src, len > 256 ? len - 256 : 0, 256)) return false;
  if (len >= 128 && len - 128 >= floor && std::memcmp(d + len - 128, "TAG", 3) == 0) {
    out->v1 = true;
    out->v1_off = end = len - 128;
  }
  // At most one of each, in either order; anything else before them is
  // the audio's.
  for (int round = 0; round < 2; round++) {
    if (!fetch(src, end > 32 ? end - 32 : 0, 32)) return false;
    if (!out->ape.present && end >= floor + 32 && std::memcmp(d + end - 32, "APETAGEX", 8) == 0) {
      if (!read_ape(d, end, floor, src, scope, want_picture, &out->ape)) return false;
      if (!out->ape.located) break;
      end = out->ape.off;
      continue;
    }
    if (!out->lyrics.present && end >= floor + 15 + 11 &&
        std::memcmp(d + end - 9, "LYRICS200", 9) == 0) {
      if (!read_lyrics3(d, end, floor, src, &out->lyrics)) return false;
      if (!out->lyrics.located) break;
      end = out->lyrics.off;
      continue;
    }
    break;
  }
  out->ape_first = !(out->ape.located && out->lyrics.located && out->lyrics.off < out->ape.off);
  out->start = end;
  if (scope == fetch_scope::everything && !fetch(src, end, len - end)) return false;
  return true;
}

bool tags_start(const uint8_t* d, uint64_t len, uint64_t floor, file_source* src, uint64_t* start,
                std::string* damage) {
  damage->clear();
  uint64_t end = len;
  for (bool first = true;; first = false) {
    tail t;
    if (!locate_tail(d, end, floor, src, fetch_scope::everything, -1, &t)) return false;
    // Three letters before a tag are too weak a sign of an ID3v1 tag
    // anywhere but at the very end.
    if (!first && t.v1) break;
    if (!t.damage().empty()) {
      *damage = t.damage();
      break;
    }
    if (t.start >= end) break;
    end = t.start;
  }
  *start = end;
  return true;
}

}  // namespace mirelune::lossless::apev2
