// MP4/M4A tags in full for the lossless family: the atom path
// moov/udta/meta/ilst with each atom's offset and size, every item of the
// list read into the document, and the fetch planner that makes real only
// what the reader looks at.
//
// Atom header, all integers big-endian:
//
//   offset 0  u32 size   the whole atom, header included; 0 = runs to the
//                        end of the enclosing range, 1 = the u64 below,
//                        2..7 = invalid: the walk of that range ends
//   offset 4  4 bytes    type
//   offset 8  u64 size   only when size is 1
//
// An item of "ilst" is named by its type and holds atoms of its own:
//
//   "mean", "name"  freeform items ("----") only: 4 bytes version and
//                   flags, then the text (mean "com.apple.iTunes" usually)
//   "data"          one value each, in order; an item may hold several:
//                     offset 0  u8 version, u24 type indicator (0 implicit,
//                               1 UTF-8, 2 UTF-16BE, 13 JPEG, 14 PNG,
//                               21 signed integer, 22 unsigned, 27 BMP)
//                     offset 4  u32 locale
//                     offset 8  the value
//
// What the document shows of an MP4 file:
//   tag       kind "mp4"; bytes: the size of "ilst" (0 when there is none);
//             padding: the "free"/"skip" atoms inside "meta" and "ilst",
//             added; moov_before_mdat: "moov" found and no "mdat" before
//             it (the file streams); brand: the major brand of "ftyp".
//   tags      the items with a common key, values in file order: every
//             data atom of every item of that name; integers as decimal
//             text (cpil and pgap "1"/"0"); trkn and disk split into number
//             and total (a total of 0 is none); gnre as its ID3v1 name.
//   native    every other item under its type ("©" for the byte 0xA9) or
//             "----:mean:name"; text types as strings, other values as
//             {"binary": bytes, "type": the data type}.
//   pictures  every data atom of every "covr", type 3, no description.
//
// The reader and the planner are one walk: the planner runs the reader
// over the file source with fetching switched on, so both look at exactly
// the same bytes. Offsets are kept from the start of the file, so that a
// writer can find the atoms on the path and the padding beside them.

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "mirelune_id3.h"
#include "base/bytes.h"
#include "base/text.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "model/vocabulary.h"
#include "formats/mp4/mp4_atom.h"
#include "formats/mp4/mp4_chapters.h"

namespace mirelune::lossless {
namespace {

// ---- atoms -------------------------------------------------------------

struct atom {
  uint64_t off = 0;     // from the start of the file
  uint64_t size = 0;    // the whole atom, header included
  uint32_t header = 0;  // 8, or 16 with a 64-bit size
  char type[4] = {};
  uint64_t body() const { return off + header; }
  uint64_t body_len() const { return size - header; }
  uint64_t end() const { return off + size; }
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// What a picture reader looks at first for the width and height, and how
// far it goes when a JPEG's frame header lies further in (large EXIF or
// colour-profile segments come first in some files).
constexpr uint64_t picture_probe = 4096;
constexpr uint64_t picture_probe_max = 64 * 1024;
// An integer, a number pair or a genre number needs no more than this.
constexpr uint64_t number_bytes = 8;

std::string type_name(const char t[4]);

// Walks atom ranges of an image. Over a file source (`src` not null) it
// fetches every byte before looking at it; over a plain image `need` does
// nothing.
class walker {
 public:
  walker(const uint8_t* data, uint64_t len, file_source* src) : data_(data), len_(len), src_(src) {}
  bool fetching() const { return src_ != nullptr; }
  bool failed() const { return failed_; }
  uint64_t len() const { return len_; }

  void need(uint64_t off, uint64_t n) {
    if (src_ && !failed_ && n && !src_->fetch(off, n)) failed_ = true;
  }
  // A cursor over [off, off + n), which the caller has kept inside the image.
  cursor view(uint64_t off, uint64_t n) const { return cursor(data_ + off, size_t(n)); }

  // The atom at *pos of the range ending at `end`; advances *pos past it.
  // false when the range ends, the atom is damaged or a fetch failed: the
  // walk of that range ends there, keeping what came before. With
  // `parent`, a damaged atom is named in damage(); with `clamp` too, one
  // that runs past the end of the file (a file cut short) is taken as far
  // as it goes, so that what it holds still shows.
  bool next(uint64_t* pos, uint64_t end, atom* a, const char* parent = nullptr, bool clamp = false) {
    if (failed_ || *pos >= end || end - *pos < 8) return false;
    need(*pos, 16);  // a header is 8 or 16 bytes
    if (failed_) return false;
    const uint64_t left = end - *pos;
    cursor c = view(*pos, left);
    const uint32_t size = c.be32();
    std::memcpy(a->type, c.pos(), 4);
    c.skip(4);
    uint64_t total = size;
    a->header = 8;
    if (size == 1) {
      total = c.be64();
      if (!c.ok() || total < 16) return bad(a, parent, " atom with a bad 64-bit size in ");
      a->header = 16;
    } else if (size == 0) {
      total = left;
    } else if (size < 8) {
      return bad(a, parent, " atom with a bad size in ");
    }
    if (total > left) {
      if (!clamp || end != len_) return bad(a, parent, " atom runs past the end of ");
      bad(a, parent, " atom runs past the end of ");
      total = left;
    }
    a->off = *pos;
    a->size = total;
    *pos += total;
    return true;
  }

  // The first child of [from, end) of type `t`; `parent` and `clamp` as
  // for next().
  bool find(uint64_t from, uint64_t end, const char* t, atom* out, const char* parent = nullptr,
            bool clamp = false) {
    atom a;
    while (next(&from, end, &a, parent, clamp))
      if (a.is(t)) {
        *out = a;
        return true;
      }
    return false;
  }

  // The first damage met on a walk that named its parent: "" when none.
  const std::string& damage() const { return damage_; }

 private:
  bool bad(const atom* a, const char* parent, const char* what) {
    if (parent && damage_.empty()) damage_ = type_name(a->type) + what + parent;
    return false;
  }

  const uint8_t* data_;
  uint64_t len_;
  file_source* src_;
  bool failed_ = false;
  std::string damage_;
};

// ---- the path to the item list -------------------------------------------

struct layout {
  bool has_ftyp = false, has_moov = false, has_udta = false, has_meta = false, has_ilst = false;
  atom ftyp, moov, udta, meta, ilst;
  uint64_t meta_children = 0;  // where meta's children start: after version and flags, or not
  std::vector<atom> padding;   // "free" and "skip" atoms inside meta or ilst
  bool mdat_before_moov = false;
};

bool is_padding(const atom& a) { return a.is("free") || a.is("skip"); }

// The children of meta from `from`: the first ilst and the padding.
bool meta_children(walker& w, layout* l, uint64_t from, bool cut_ok) {
  l->padding.clear();
  uint64_t pos = from;
  atom a;
  while (w.next(&pos, l->meta.end(), &a, "meta", cut_ok)) {
    if (a.is("ilst") && !l->has_ilst) {
      l->ilst = a;
      l->has_ilst = true;
    } else if (is_padding(a)) {
      l->padding.push_back(a);
    }
  }
  l->meta_children = from;
  return l->has_ilst;
}

// Atom headers looked at past moov: enough to tell the media data cut
// short in a plain file, few enough that a fragmented file with thousands
// of fragments costs no more than before.
constexpr int headers_past_moov = 8;

// `cut_ok`: an atom cut short by the file's end is read as far as it goes
// and a few headers past moov are looked at for damage, as the lossless
// reader shows a cut file; without it the walk ends at such an atom and
// at the first moov, as the six-tag reader has always taken a file.
void find_layout(walker& w, layout* l, bool cut_ok = true) {
  uint64_t pos = 0;
  atom a;
  int past = 0;
  while (past < headers_past_moov && w.next(&pos, w.len(), &a, "the file", cut_ok)) {
    if (l->has_moov) {
      if (!cut_ok) break;  // nothing past the first moov is needed
      past++;  // only the sizes, so that a cut file shows its damage
    } else if (a.is("ftyp") && !l->has_ftyp) {
      l->ftyp = a;
      l->has_ftyp = true;
    } else if (a.is("mdat")) {
      l->mdat_before_moov = true;
    } else if (a.is("moov")) {
      l->moov = a;
      l->has_moov = true;
    }
  }
  if (!l->has_moov) return;
  l->has_udta = w.find(l->moov.body(), l->moov.end(), "udta", &l->udta, "moov", cut_ok);
  if (!l->has_udta) return;
  l->has_meta = w.find(l->udta.body(), l->udta.end(), "meta", &l->meta, "udta", cut_ok);
  if (!l->has_meta || l->meta.body_len() < 4) return;
  // "meta" is a full box with 4 bytes of version and flags before its
  // children, but some writers leave them out; then the list is found from
  // the payload's first byte.
  if (!meta_children(w, l, l->meta.body() + 4, cut_ok)) meta_children(w, l, l->meta.body(), cut_ok);
}

// ---- text ------------------------------------------------------------------

using text::put_utf8;

// UTF-16BE to UTF-8; a lone surrogate or an odd last byte becomes U+FFFD.
// A leading byte-order mark is dropped.
std::string utf16be_to_utf8(const uint8_t* p, size_t n) {
  const size_t bom = n >= 2 && p[0] == 0xFE && p[1] == 0xFF ? 2 : 0;
  std::string out = text::utf16_to_utf8(p + bom, n - bom, true);
  if ((n - bom) % 2) put_utf8(out, 0xFFFD);
  return out;
}

// An atom type as a name: each byte as Latin-1, so 0xA9 shows as "©".
std::string type_name(const char t[4]) {
  return text::latin1_to_utf8(reinterpret_cast<const uint8_t*>(t), 4);
}

bool same_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_ascii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && same_ascii(s.substr(0, prefix.size()), prefix);
}

// ---- genres ----------------------------------------------------------------

// ---- pictures --------------------------------------------------------------

// The type the data atom states, unless the bytes say otherwise.
std::string cover_mime(uint32_t data_type, const uint8_t* p, size_t n) {
  const char* stated = data_type == 13   ? "image/jpeg"
                       : data_type == 14 ? "image/png"
                       : data_type == 27 ? "image/bmp"
                       : data_type == 12 ? "image/gif"
                                         : "";
  return settled_mime(stated, {reinterpret_cast<const char*>(p), n});
}

// ---- the vocabulary ----------------------------------------------------------

using kind = mp4_kind;

struct item_key {
  std::string_view key;  // the common key; empty for a native one
  kind k;
};

// covr holds pictures, the value of no key, so it has no row in the
// vocabulary: it is read here.
constexpr mp4_item_atom cover_atom = {"covr", kind::cover};

// The key and kind of an item atom type with a home in the vocabulary, or
// of a structured native one; false for any other.
bool item_key_of(const char type[4], item_key* out) {
  for (const vocabulary_row& r : vocabulary_table())
    for (const mp4_item_atom& a : r.mp4)
      if (a.type && std::memcmp(type, a.type, 4) == 0) {
        *out = {r.key, a.kind};
        return true;
      }
  if (std::memcmp(type, cover_atom.type, 4) != 0) return false;
  *out = {{}, cover_atom.kind};
  return true;
}

// Key families whose qualifier follows the colon: a writer stores them as
// ----:com.apple.iTunes:<FAMILY upper-case>:<qualifier>, which reads back
// as the key.
const char* const fallback_families[] = {"performer:", "comment:", "lyrics:"};

// The common key of a freeform item, or "" for a native one.
std::string freeform_key_of(std::string_view mean, std::string_view name) {
  if (!same_ascii(mean, "com.apple.iTunes")) return "";
  // The freeform names of the vocabulary table are a key's home.
  for (const vocabulary_row& r : vocabulary_table())
    if (r.mp4_freeform && same_ascii(name, r.mp4_freeform)) return std::string(r.key);
  for (const char* f : fallback_families) {
    const std::string_view family(f);
    if (name.size() > family.size() && starts_ascii(name, family))
      return std::string(family) + std::string(name.substr(family.size()));
  }
  return "";
}

// ---- the document ------------------------------------------------------------

void add_text(field_index& list, std::string_view key, std::string value) {
  field& f = list.at(key);
  f.values.push_back(std::move(value));
}

// Several binary values of one native name add their sizes; the first
// one's data type is the one shown.
void add_binary(field_index& list, std::string_view key, uint64_t n, int data_type) {
  field& f = list.at(key);
  if (!f.binary && f.values.empty()) f.data_type = data_type;
  f.binary = true;
  f.binary_bytes += n;
}

// ---- items -------------------------------------------------------------------

// One "data" atom: its type indicator and where its value lies.
struct value_ref {
  uint32_t data_type = 0;
  uint64_t off = 0, len = 0;
};

bool is_text_type(uint32_t t) { return t == 1 || t == 2 || t == 4 || t == 5; }

// The data atoms of an item in order, their first 8 bytes fetched. A data
// atom too short for its type and locale is skipped.
std::vector<value_ref> data_atoms(walker& w, const atom& item, std::vector<atom>* others = nullptr) {
  std::vector<value_ref> out;
  uint64_t pos = item.body();
  atom a;
  while (w.next(&pos, item.end(), &a)) {
    if (!a.is("data")) {
      if (others) others->push_back(a);
      continue;
    }
    if (a.body_len() < 8) continue;
    w.need(a.body(), 8);
    cursor c = w.view(a.body(), 8);
    value_ref v;
    v.data_type = c.be32() & 0xFFFFFF;
    v.off = a.body() + 8;
    v.len = a.body_len() - 8;
    out.push_back(v);
  }
  return out;
}

// While fetching, only the bytes matter: the planner's document is thrown
// away, so the text is not decoded.
std::string text_value(walker& w, const value_ref& v) {
  w.need(v.off, v.len);
  if (w.fetching()) return std::string();
  const uint8_t* p = w.view(v.off, v.len).pos();
  return (v.data_type == 2 || v.data_type == 5) ? utf16be_to_utf8(p, size_t(v.len))
                                                : utf8_clean({reinterpret_cast<const char*>(p), size_t(v.len)});
}

// A big-endian integer of 1, 2, 3, 4 or 8 bytes as decimal text; signed
// for type 21, unsigned for 22 and implicit 0. false for another width.
bool number_text(walker& w, const value_ref& v, std::string* out) {
  const uint64_t n = v.len;
  if (!(n == 1 || n == 2 || n == 3 || n == 4 || n == 8)) return false;
  if (v.data_type != 0 && v.data_type != 21 && v.data_type != 22) return false;
  w.need(v.off, n);
  cursor c = w.view(v.off, n);
  uint64_t u = 0;
  for (uint64_t i = 0; i < n; i++) u = u << 8 | c.u8();
  const bool is_signed = v.data_type == 21;
  if (is_signed && n < 8 && (u >> (8 * n - 1)) & 1) u |= ~uint64_t{0} << (8 * n);
  if (is_signed && (u >> 63)) {
    *out = "-" + std::to_string(~u + 1);
  } else {
    *out = std::to_string(u);
  }
  return true;
}

// A text "n/total" as some writers store trkn and disk.
void split_pair(const std::string& text, std::string* number, std::string* total) {
  const size_t slash = text.find('/');
  *number = text.substr(0, slash);
  *total = slash == std::string::npos ? "" : text.substr(slash + 1);
  if (*total == "0") total->clear();
}

struct item_reader {
  item_reader(walker& walk, document* d, int want)
      : w(walk), doc(d), want_picture(want), tags(&d->tags), natives(&d->native) {}
  walker& w;
  document* doc;
  int want_picture;
  int pictures_seen = 0;
  field_index tags, natives;

  void native_binary(const std::string& name, const value_ref& v) {
    add_binary(natives, name, v.len, int(v.data_type));
  }

  void pair(const std::string& name, const value_ref& v, const char* number_key,
            const char* total_key) {
    std::string number, total;
    if (is_text_type(v.data_type)) {
      split_pair(text_value(w, v), &number, &total);
    } else if (v.len >= 6) {
      w.need(v.off, number_bytes);
      cursor c = w.view(v.off, 6);
      c.be16();
      number = std::to_string(c.be16());
      const uint32_t t = c.be16();
      if (t != 0) total = std::to_string(t);
    } else {
      native_binary(name, v);
      return;
    }
    if (!number.empty()) add_text(tags, number_key, number);
    if (!total.empty()) add_text(tags, total_key, total);
  }

  void genre(const std::string& name, const value_ref& v) {
    if (is_text_type(v.data_type)) {
      add_text(tags, "genre", text_value(w, v));
      return;
    }
    const char* g = nullptr;
    if (v.len == 2) {
      w.need(v.off, 2);
      const uint32_t number = w.view(v.off, 2).be16();
      if (number >= 1) g = genre_name(number - 1);
    }
    if (g)
      add_text(tags, "genre", g);
    else
      native_binary(name, v);
  }

  void cover(const value_ref& v) {
    const int index = pictures_seen++;
    picture_info pic;
    pic.type = 3;
    pic.bytes = v.len;
    uint64_t probe = v.len < picture_probe ? v.len : picture_probe;
    w.need(v.off, probe);
    const uint8_t* p = w.view(v.off, v.len).pos();
    pic.mime = cover_mime(v.data_type, p, size_t(probe));
    bool sized = image_size(p, size_t(probe), &pic.width, &pic.height);
    if (!sized && probe < v.len && sniff_mime({reinterpret_cast<const char*>(p), size_t(probe)}) == "image/jpeg") {
      probe = v.len < picture_probe_max ? v.len : picture_probe_max;
      w.need(v.off, probe);
      sized = image_size(p, size_t(probe), &pic.width, &pic.height);
    }
    if (!sized) pic.width = pic.height = 0;
    if (index == want_picture) {
      w.need(v.off, v.len);
      if (!w.fetching()) pic.data.assign(reinterpret_cast<const char*>(p), size_t(v.len));
    }
    doc->pictures.push_back(std::move(pic));
  }

  // A freeform item: mean, name, then its values.
  void freeform(const atom& item) {
    std::vector<atom> others;
    const std::vector<value_ref> values = data_atoms(w, item, &others);
    std::string mean, name;
    bool has_mean = false, has_name = false;
    for (const atom& a : others) {
      std::string* into = nullptr;
      if (a.is("mean") && !has_mean) {
        into = &mean;
        has_mean = true;
      } else if (a.is("name") && !has_name) {
        into = &name;
        has_name = true;
      }
      if (!into || a.body_len() < 4) continue;
      w.need(a.body(), a.body_len());
      *into = utf8_clean({reinterpret_cast<const char*>(w.view(a.body() + 4, a.body_len() - 4).pos()), size_t(a.body_len() - 4)});
    }
    const std::string native = "----:" + mean + ":" + name;
    const std::string key = freeform_key_of(mean, name);
    if (values.empty()) add_binary(natives, native, 0, -1);
    for (const value_ref& v : values) {
      if (!is_text_type(v.data_type))
        native_binary(native, v);
      else if (!key.empty())
        add_text(tags, key, text_value(w, v));
      else
        add_text(natives, native, text_value(w, v));
    }
  }

  void item(const atom& a) {
    if (a.is("----")) {
      freeform(a);
      return;
    }
    const std::string name = type_name(a.type);
    item_key found;
    const item_key* k = item_key_of(a.type, &found) ? &found : nullptr;
    const std::vector<value_ref> values = data_atoms(w, a);
    // An item holding no value at all still shows, by the size of its payload.
    if (values.empty() && (!k || k->k != kind::cover)) add_binary(natives, name, a.body_len(), -1);
    for (const value_ref& v : values) {
      if (!k) {
        if (is_text_type(v.data_type))
          add_text(natives, name, text_value(w, v));
        else
          native_binary(name, v);
        continue;
      }
      std::string text;
      switch (k->k) {
        case kind::text:
          if (is_text_type(v.data_type))
            add_text(tags, k->key, text_value(w, v));
          else
            native_binary(name, v);
          break;
        case kind::integer:
        case kind::flag:
          if (is_text_type(v.data_type)) {
            add_text(tags, k->key, text_value(w, v));
          } else if (number_text(w, v, &text)) {
            if (k->k == kind::flag) text = text == "0" ? "0" : "1";
            add_text(tags, k->key, text);
          } else {
            native_binary(name, v);
          }
          break;
        case kind::track: pair(name, v, "tracknumber", "totaltracks"); break;
        case kind::disc: pair(name, v, "discnumber", "totaldiscs"); break;
        case kind::genre: genre(name, v); break;
        case kind::cover: cover(v); break;
      }
    }
  }
};

// ---- chapters ------------------------------------------------------------------

// What a track tells of itself for the chapters: its id, whether it is a
// text track and its timescale, the tracks its tref/chap names, its
// sample tables.
struct track_info {
  uint32_t id = 0;
  bool text = false;
  uint32_t timescale = 0;
  std::vector<uint32_t> chapter_tracks;
  atom stts, stsz, stsc, stco;
  bool has[4] = {};
  bool co64 = false;
};

// The body of a small atom, fetched; an empty view past `limit` bytes.
mp4::table table_of(walker& w, const atom& a, uint64_t limit = uint64_t{1} << 24) {
  if (a.body_len() > limit) return {};
  w.need(a.body(), a.body_len());
  return {w.view(a.body(), a.body_len()).pos(), size_t(a.body_len())};
}

void read_track(walker& w, const atom& trak, track_info* t) {
  uint64_t pos = trak.body();
  atom a;
  while (w.next(&pos, trak.end(), &a)) {
    if (a.is("tkhd") && a.body_len() >= 24) {
      w.need(a.body(), 24);
      cursor c = w.view(a.body(), 24);
      const uint8_t v = c.u8();
      c.skip(3 + (v == 1 ? 16 : 8));
      t->id = c.be32();
    } else if (a.is("tref")) {
      uint64_t rp = a.body();
      atom r;
      while (w.next(&rp, a.end(), &r))
        if (r.is("chap")) {
          const mp4::table b = table_of(w, r, 4096);
          cursor c(b.p, b.n);
          while (c.left() >= 4) t->chapter_tracks.push_back(c.be32());
        }
    } else if (a.is("mdia")) {
      uint64_t mp = a.body();
      atom m;
      while (w.next(&mp, a.end(), &m)) {
        if (m.is("mdhd") && m.body_len() >= 24) {
          w.need(m.body(), 24);
          cursor c = w.view(m.body(), 24);
          const uint8_t v = c.u8();
          c.skip(3 + (v == 1 ? 16 : 8));
          t->timescale = c.be32();
        } else if (m.is("hdlr") && m.body_len() >= 12) {
          w.need(m.body(), 12);
          const uint8_t* h = w.view(m.body() + 8, 4).pos();
          t->text = std::memcmp(h, "text", 4) == 0 || std::memcmp(h, "sbtl", 4) == 0;
        } else if (m.is("minf")) {
          atom stbl;
          if (!w.find(m.body(), m.end(), "stbl", &stbl)) continue;
          uint64_t sp = stbl.body();
          atom b;
          while (w.next(&sp, stbl.end(), &b)) {
            const char* names[] = {"stts", "stsz", "stsc", "stco"};
            for (int i = 0; i < 4; i++)
              if (b.is(names[i]) || (i == 3 && b.is("co64"))) {
                atom* into[] = {&t->stts, &t->stsz, &t->stsc, &t->stco};
                *into[i] = b;
                t->has[i] = true;
                if (i == 3) t->co64 = b.is("co64");
              }
          }
        }
      }
    }
  }
}

// The chapters of a QuickTime chapter track: the text track the first
// track with a tref/chap names. false when there is none or its tables do
// not hold together.
bool track_chapters(walker& w, const layout& l, std::vector<chapter>* out) {
  // Only a file whose tracks name a chapter track has one: the headers of
  // each track's children tell, before anything deeper is looked at.
  std::vector<atom> traks;
  bool referred = false;
  uint64_t pos = l.moov.body();
  atom a;
  while (w.next(&pos, l.moov.end(), &a)) {
    if (!a.is("trak")) continue;
    traks.push_back(a);
    atom tref;
    referred = referred || w.find(a.body(), a.end(), "tref", &tref);
  }
  if (!referred) return false;
  std::vector<track_info> tracks;
  for (const atom& t : traks) {
    tracks.emplace_back();
    read_track(w, t, &tracks.back());
  }
  const track_info* text = nullptr;
  for (const track_info& t : tracks)
    for (uint32_t id : t.chapter_tracks)
      for (const track_info& c : tracks)
        if (!text && c.id == id && c.text && &c != &t) text = &c;
  if (!text || !text->has[0] || !text->has[1] || !text->has[2] || !text->has[3] || !text->timescale) return false;
  std::vector<mp4::sample> samples;
  if (!mp4::samples_of(table_of(w, text->stts), table_of(w, text->stsz), table_of(w, text->stsc),
                       table_of(w, text->stco), text->co64, &samples))
    return false;
  for (size_t i = 0; i < samples.size(); i++) {
    const mp4::sample& sm = samples[i];
    chapter ch;
    ch.id = "ch" + std::to_string(i);
    ch.start_ms = mp4::to_ms(sm.time, text->timescale);
    ch.end_ms = mp4::to_ms(sm.time + sm.duration, text->timescale);
    // A title's bytes: a sample outside the file reads as an empty one.
    if (sm.off <= w.len() && sm.size <= std::min<uint64_t>(w.len() - sm.off, 0x10002 + 64)) {
      w.need(sm.off, sm.size);
      if (!w.fetching()) ch.title = mp4::sample_title(w.view(sm.off, sm.size).pos(), size_t(sm.size));
    }
    out->push_back(std::move(ch));
  }
  sort_chapters(out);
  return true;
}

// The file's chapters: the chapter track's, which players read, else
// Nero's chpl list; tag.chapters names the stores the file has.
void read_chapters(walker& w, const layout& l, document* doc) {
  if (!l.has_moov) return;
  std::vector<chapter> track, nero;
  const bool has_track = track_chapters(w, l, &track);
  bool has_chpl = false;
  atom chpl;
  if (l.has_udta && w.find(l.udta.body(), l.udta.end(), "chpl", &chpl)) {
    const mp4::table b = table_of(w, chpl);
    has_chpl = b.p && mp4::parse_chpl(b.p, b.n, &nero);
  }
  if (!has_track && !has_chpl) return;
  doc->has_chapters = true;
  doc->chapters = has_track ? std::move(track) : std::move(nero);
  tag_writer{doc}.text("chapter_stores", has_track && has_chpl ? "track+chpl" : has_track ? "track" : "chpl");
}

// Reads the whole tag into `doc`; over a file source this is the fetch
// plan itself.
void read_tag(walker& w, document* doc, int want_picture) {
  layout l;
  find_layout(w, &l);
  doc->format = "mp4";
  const tag_writer tag{doc};
  tag.text("kind", "mp4");
  uint64_t padding = 0;
  item_reader r{w, doc, want_picture};
  if (l.has_ilst) {
    uint64_t pos = l.ilst.body();
    atom a;
    // A cut item is left out: its values would be cut too.
    while (w.next(&pos, l.ilst.end(), &a, "ilst")) {
      if (is_padding(a))
        padding += a.size;
      else
        r.item(a);
    }
  }
  for (const atom& a : l.padding) padding += a.size;
  tag.number("bytes", l.has_ilst ? l.ilst.size : 0);
  tag.number("padding", padding);
  tag.flag("moov_before_mdat", l.has_moov && !l.mdat_before_moov);
  if (l.has_ftyp && l.ftyp.body_len() >= 4) {
    w.need(l.ftyp.body(), 4);
    tag.text("brand", type_name(reinterpret_cast<const char*>(w.view(l.ftyp.body(), 4).pos())));
  }
  read_chapters(w, l, doc);
  if (!w.damage().empty())
    tag.text("damage", w.damage());
  else if (!l.has_moov)
    tag.text("damage", "no moov atom");
}

}  // namespace

// ---- the format's interface ----------------------------------------------------

bool mp4_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  walker w(src.data(), src.size(), &src);
  if (scope == fetch_scope::everything) {
    // An update copies the items it leaves alone raw: all of meta, with
    // every picture.
    // The planner rebuilds moov (chunk offsets included) and copies the
    // atoms around it: every top-level atom but the media data in full.
    uint64_t pos = 0;
    atom a;
    // A moov cut short is fetched as far as it goes, as the reader takes it.
    while (w.next(&pos, w.len(), &a, "the file", true))
      if (!a.is("mdat") && !a.is("moof")) w.need(a.off, a.size);
    // The chapter track's titles lie among the media data.
    layout l;
    find_layout(w, &l);
    document scratch;
    read_chapters(w, l, &scratch);
    return !w.failed();
  }
  document scratch;
  read_tag(w, &scratch, want_picture);
  if (scope != fetch_scope::update || w.failed()) return !w.failed();
  // An update's planner rebuilds moov over spans of the file: it needs
  // every atom but the media and the covers' data in full (the items, the
  // chunk offsets, the headers on the way), and of a cover only what the
  // read above took.
  layout l;
  find_layout(w, &l);
  uint64_t pos = 0;
  atom a;
  while (w.next(&pos, w.len(), &a, "the file", true)) {
    if (a.is("mdat") || a.is("moof")) continue;
    if (!a.is("moov") || !l.has_ilst || l.ilst.off < a.off || l.ilst.end() > a.end()) {
      w.need(a.off, a.size);
      continue;
    }
    w.need(a.off, l.ilst.off - a.off);
    w.need(l.ilst.end(), a.end() - l.ilst.end());
    w.need(l.ilst.off, l.ilst.header);
    uint64_t at = l.ilst.body();
    atom item;
    while (w.next(&at, l.ilst.end(), &item, "ilst"))
      if (!item.is("covr")) w.need(item.off, item.size);
  }
  return !w.failed();
}

std::string mp4_item_key(const char type[4]) {
  item_key k;
  return item_key_of(type, &k) ? std::string(k.key) : "";
}

bool mp4_item_home(std::string_view key, char type[4]) {
  const vocabulary_row* r = vocabulary_row_of(key);
  if (!r || !r->mp4[0].type) return false;
  std::memcpy(type, r->mp4[0].type, 4);
  return true;
}

std::string mp4_freeform_key(std::string_view mean, std::string_view name) {
  return freeform_key_of(mean, name);
}

std::string mp4_freeform_name(std::string_view key) {
  if (const vocabulary_row* r = vocabulary_row_of(key))
    if (r->mp4_freeform) return r->mp4_freeform;
  auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
  };
  for (const char* f : fallback_families) {
    const std::string_view family(f);
    if (key.size() > family.size() && key.substr(0, family.size()) == family)
      return upper(family) + std::string(key.substr(family.size()));
  }
  return "";
}

std::string mp4_key_home(std::string_view key) {
  // The totals share their number's atom.
  if (key == "totaltracks") key = "tracknumber";
  if (key == "totaldiscs") key = "discnumber";
  char type[4];
  if (mp4_item_home(key, type)) return type_name(type);
  // The planner writes a freeform item only under a name that reads back
  // as its key.
  const std::string name = mp4_freeform_name(key);
  if (name.empty() || freeform_key_of("com.apple.iTunes", name) != key) return "";
  return "----:com.apple.iTunes:" + name;
}

int mp4_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  if (!data || len < 8) {
    id3_set_error("too short for MP4");
    return -1;
  }
  walker w(data, len, nullptr);
  read_tag(w, doc, want_picture);
  return 0;
}

// ---- the item list for other readers -----------------------------------------

bool mp4_item::first_data(uint64_t* off, uint64_t* len) const {
  atom d;
  if (!static_cast<walker*>(walk_)->find(body_, end_, "data", &d)) return false;
  *off = d.body();
  *len = d.body_len();
  return true;
}

bool mp4_walk_items(const uint8_t* data, uint64_t len, file_source* src,
                    fn_ref<bool(const mp4_item&)> visit) {
  walker w(data, len, src);
  layout l;
  find_layout(w, &l, false);
  if (!l.has_ilst) return !w.failed();
  uint64_t pos = l.ilst.body();
  atom a;
  while (w.next(&pos, l.ilst.end(), &a))
    if (!visit(mp4_item(a.type, a.body(), a.end(), &w))) break;
  return !w.failed();
}

}  // namespace mirelune::lossless
