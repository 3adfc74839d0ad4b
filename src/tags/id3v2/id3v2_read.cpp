// ID3v2 frames read into the lossless family's document: each frame of the
// list (id3v2_frames.cpp) decoded and given its place (a common key, a
// native name, a picture, a chapter), the ID3v1, APEv2 and Lyrics3 tags at
// an MP3's end shown beside them, and what a sparse read must fetch of
// each frame for that.
//
// The document's "tag" object: kind ("id3v2.2", "id3v2.3", "id3v2.4",
// "id3v1" when only an ID3v1 tag exists, "none"), bytes (the ID3v2 tag
// with header and footer), padding, id3v1; then, only when they apply:
// apev2 and lyrics3v2 (true when such a tag sits before the end),
// plain_sizes (a v2.4 tag whose frame sizes are plain integers),
// damage (why the frame walk stopped before the tag's end).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/codepage.h"
#include "base/text.h"
#include "base/bytes.h"
#include "io/file_io.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "model/vocabulary.h"
#include "tags/apev2/apev2_tag.h"
#include "tags/id3v1/id3v1_tag.h"
#include "tags/id3v2/id3v2_tag.h"
#include "tags/id3v2/id3v2_internal.h"
#include "mirelune_id3.h"

namespace mirelune::lossless::id3v2_detail {

// ---- text helpers -------------------------------------------------------------

namespace {

using text::latin1_to_utf8;
using text::put_utf8;

// UTF-16 to UTF-8; a byte-order mark overrides `be`.
std::string utf16_to_utf8(const uint8_t* p, size_t n, bool be) {
  if (n >= 2 && p[0] == 0xfe && p[1] == 0xff) return text::utf16_to_utf8(p + 2, n - 2, true);
  if (n >= 2 && p[0] == 0xff && p[1] == 0xfe) return text::utf16_to_utf8(p + 2, n - 2, false);
  return text::utf16_to_utf8(p, n, be);
}

}  // namespace

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(uint8_t(c)));
  return out;
}

namespace {

bool same_nocase(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

}  // namespace

// ---- frame contents -------------------------------------------------------------

namespace {

// Compressed or encrypted, from the format flags.
bool opaque_flags(int major, uint8_t format) {
  return major == 3 ? (format & 0xc0) != 0 : major == 4 ? (format & 0x0c) != 0 : false;
}

}  // namespace

void open_content(const raw_frame& f, int major, frame_body* b) {
  cursor c(f.data, f.size);
  bool unsync = false;
  if (major == 3) {
    if (f.format & 0x80) c.skip(4), b->opaque = true;
    if (f.format & 0x40) c.skip(1), b->opaque = true;
    if (f.format & 0x20) c.skip(1);
  } else if (major == 4) {
    if (f.format & 0x40) c.skip(1);
    if (f.format & 0x08) b->opaque = true;
    if (f.format & 0x04) c.skip(1), b->opaque = true;
    if (f.format & 0x01) c.skip(4);
    unsync = (f.format & 0x02) != 0;
  }
  if (!c.ok()) b->opaque = true;
  if (b->opaque) {
    b->p = f.data;
    b->n = f.size;
  } else if (unsync) {
    b->own = unsync_decode(c.pos(), c.left());
    b->p = reinterpret_cast<const uint8_t*>(b->own.data());
    b->n = b->own.size();
  } else {
    b->p = c.pos();
    b->n = c.left();
  }
}

bool wide(uint8_t enc) { return enc == 1 || enc == 2; }

// Where the terminator at or after `from` starts, or n: one zero byte, or
// a zero pair at an even distance for UTF-16.
size_t find_term(uint8_t enc, const uint8_t* p, size_t n, size_t from) {
  if (wide(enc)) {
    size_t i = from;
    while (i + 1 < n && (p[i] || p[i + 1])) i += 2;
    return i + 1 < n ? i : n;
  }
  const void* z = from < n ? std::memchr(p + from, 0, n - from) : nullptr;
  return z ? size_t(static_cast<const uint8_t*>(z) - p) : n;
}

// One string of a text; `be` carries a UTF-16 byte order on to strings
// that have no mark of their own.
std::string decode_one(uint8_t enc, const uint8_t* p, size_t n, bool* be) {
  if (enc == 0) return text::legacy_decode(p, n, false);
  if (wide(enc)) {
    if (n >= 2 && p[0] == 0xfe && p[1] == 0xff) *be = true;
    if (n >= 2 && p[0] == 0xff && p[1] == 0xfe) *be = false;
    return utf16_to_utf8(p, n, *be);
  }
  return utf8_clean(std::string_view(reinterpret_cast<const char*>(p), n));
}

namespace {

// The strings of a text from `from` on, split at each terminator; a last
// terminator ends the list rather than starting an empty string.
std::vector<std::string> decode_list(uint8_t enc, const uint8_t* p, size_t n, size_t from, bool* be) {
  std::vector<std::string> out;
  const size_t tl = wide(enc) ? 2 : 1;
  size_t i = from;
  while (i < n || out.empty()) {
    size_t t = find_term(enc, p, n, i);
    out.push_back(decode_one(enc, p + i, t - i, be));
    if (t >= n) break;
    i = t + tl;
  }
  return out;
}

// The first string from `at`; moves `at` past its terminator.
std::string decode_head(uint8_t enc, const uint8_t* p, size_t n, size_t* at, bool* be) {
  size_t t = find_term(enc, p, n, *at);
  std::string s = decode_one(enc, p + *at, t - *at, be);
  *at = t >= n ? n : t + (wide(enc) ? 2 : 1);
  return s;
}

}  // namespace

// ---- the vocabulary's ID3 columns ------------------------------------------------

const key_tables& tables() {
  static const key_tables t;
  return t;
}

// The key a TXXX description holds (matched without regard to case).
const char* txxx_key_of(const std::string& desc) { return lookup(tables().txxx_of_desc, upper(desc)); }

// Change units: keys that live in one frame together change together.
std::string group_of_key(const std::string& key) {
  if (key == "tracknumber" || key == "totaltracks") return "#track";
  if (key == "discnumber" || key == "totaldiscs") return "#disc";
  if (key == "movementnumber" || key == "movementtotal") return "#movement";
  if (key.rfind("performer:", 0) == 0) return "#people";
  for (const role_key& r : roles)
    if (key == r.key) return "#people";
  return key;
}

// ---- one frame read --------------------------------------------------------------

// Frames laid out as text frames (an encoding, then texts): the T family,
// v2.3's IPLS, and the frames iTunes added outside the family (grouping,
// the movement's name and number).
bool text_frame(const std::string& id) {
  return id[0] == 'T' || id == "IPLS" || id == "GRP1" || id == "MVNM" || id == "MVIN";
}

// ---- ratings ------------------------------------------------------------------------

std::string stars_of(uint8_t b) {
  const int stars = b == 0 ? 0 : b < 32 ? 1 : b < 96 ? 2 : b < 160 ? 3 : b < 224 ? 4 : 5;
  return std::to_string(stars);
}

namespace {

// The counter of `n` bytes, the zeros before its last eight checked.
uint64_t load_be64_tail(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n > 8 ? n - 8 : 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace

// ---- chapters and synchronised texts -------------------------------------------

namespace {

std::string latin1_field(const uint8_t* p, size_t n, size_t* at) {
  size_t t = find_term(0, p, n, *at);
  std::string s = latin1_to_utf8(p + *at, t - *at);
  *at = t >= n ? n : t + 1;
  return s;
}

// "(13)", "13", "(4)Eurodisco", "(RX)", "CR": references resolved to names.
void resolve_genre(const std::string& s, std::vector<std::string>* out) {
  auto ref = [](const std::string& r) -> std::string {
    if (r == "RX") return "Remix";
    if (r == "CR") return "Cover";
    if (!r.empty() && r.size() <= 3 && std::all_of(r.begin(), r.end(), [](char c) { return c >= '0' && c <= '9'; }))
      if (const char* g = genre_name(unsigned(std::stoul(r)))) return g;
    return "";
  };
  if (std::string r = ref(s); !r.empty()) {
    out->push_back(r);
    return;
  }
  size_t i = 0;
  size_t before = out->size();
  while (i < s.size() && s[i] == '(' && !(i + 1 < s.size() && s[i + 1] == '(')) {
    size_t close = s.find(')', i);
    if (close == std::string::npos) break;
    std::string r = ref(s.substr(i + 1, close - i - 1));
    if (r.empty()) break;
    out->push_back(r);
    i = close + 1;
  }
  std::string rest = s.substr(i);
  if (rest.rfind("((", 0) == 0) rest.erase(0, 1);
  if (!rest.empty() && (out->size() == before || out->back() != rest)) out->push_back(rest);
  if (out->size() == before) out->push_back(s);
}

// Splits "n/total".
void split_pair(const std::string& s, std::string* a, std::string* b) {
  size_t slash = s.find('/');
  *a = s.substr(0, slash);
  *b = slash == std::string::npos ? "" : s.substr(slash + 1);
}

}  // namespace

bool ascii_only(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] >= 0x80) return false;
  return true;
}

namespace {

// A SYLT's content; false when it does not hold together (a line without
// its terminator or its time), and the frame then shows as binary.
bool read_synced(const uint8_t* p, size_t n, synced_text* out) {
  if (n < 6) return false;
  const uint8_t enc = p[0];
  if (enc > 3) return false;
  out->lang = utf8_clean({reinterpret_cast<const char*>(p + 1), 3});
  out->timestamp_format = p[4];
  out->content_type = p[5];
  bool be = true;
  size_t at = 6;
  if (find_term(enc, p, n, at) >= n) return false;
  out->description = decode_head(enc, p, n, &at, &be);
  while (at < n) {
    if (find_term(enc, p, n, at) >= n) return false;
    synced_text::line line;
    line.text = decode_head(enc, p, n, &at, &be);
    if (n - at < 4) return false;
    line.time = load_be(p + at, 4);
    at += 4;
    out->lines.push_back(std::move(line));
  }
  return true;
}

// A CHAP or CTOC: its fixed fields, then the frames it embeds, each read
// as a frame of the tag. false when the fixed fields run past the content.
bool read_element(const raw_frame& f, int major, bool chap, frame_extra* x) {
  open_content(f, major, &x->body);
  if (x->body.opaque || major < 3) return false;
  const uint8_t* p = x->body.p;
  const size_t n = x->body.n;
  size_t at = find_term(0, p, n, 0);
  if (at >= n) return false;
  const std::string id = latin1_to_utf8(p, at);
  at++;
  if (chap) {
    if (n - at < 16) return false;
    x->chap.id = id;
    x->chap.start_ms = load_be(p + at, 4);
    x->chap.end_ms = load_be(p + at + 4, 4);
    x->start_off = load_be(p + at + 8, 4);
    x->end_off = load_be(p + at + 12, 4);
    at += 16;
  } else {
    if (n - at < 2) return false;
    x->toc.id = id;
    x->toc.top_level = (p[at] & 0x02) != 0;
    x->toc.ordered = (p[at] & 0x01) != 0;
    const size_t count = p[at + 1];
    at += 2;
    for (size_t i = 0; i < count; i++) {
      const size_t t = find_term(0, p, n, at);
      if (t >= n) return false;
      x->toc.children.push_back(latin1_to_utf8(p + at, t - at));
      at = t + 1;
    }
  }
  x->embedded_at = at;
  uint64_t pad = 0;
  std::string damage;
  walk(p + at, n - at, major, false, [](const uint8_t*, size_t) { return true; },
       [&](raw_frame&& sf) {
         x->subs.push_back(std::move(sf));
         return true;
       },
       &pad, &damage);
  x->sub_infos.resize(x->subs.size());
  for (size_t i = 0; i < x->subs.size(); i++) {
    frame_info& si = x->sub_infos[i];
    const std::string sid = later_id(x->subs[i].id, major);
    // Elements inside elements are kept as they are, never opened.
    if (sid == "CHAP" || sid == "CTOC") {
      si.id = sid;
      continue;
    }
    read_frame(x->subs[i], major, false, &si);
    std::string text = si.values.empty() ? "" : si.values[0];
    if (si.id == "TIT2") (chap ? x->chap.title : x->toc.title) = text;
    else if (si.id == "TIT3" && chap) x->chap.subtitle = text;
    else if (si.id == "WXXX" && chap && x->chap.url.empty()) x->chap.url = text;
    else if (si.sh == shape::picture && chap) {
      frame_body b;
      open_content(x->subs[i], major, &b);
      picture_info pi;
      pi.type = si.pic_type;
      pi.description = si.desc;
      pi.bytes = si.pic_bytes;
      const uint8_t* pic = b.p + si.pic_at;
      const size_t head = size_t(std::min<uint64_t>(si.pic_bytes, 64 * 1024));
      pi.mime = settled_mime(utf8_clean(si.mime), {reinterpret_cast<const char*>(pic), head});
      image_size(pic, head, &pi.width, &pi.height);
      x->chap.pictures.push_back(std::move(pi));
    }
  }
  return true;
}

}  // namespace

// Decodes one frame and decides where it shows in the document.
void read_frame(const raw_frame& f, int major, bool has_grp1, frame_info* fi) {
  fi->id = later_id(f.id, major);
  frame_body b;
  open_content(f, major, &b);
  fi->opaque = b.opaque;
  fi->content_bytes = b.n;
  const uint8_t* p = b.p;
  const size_t n = b.n;
  const std::string& id = fi->id;
  bool be = true;
  auto native_binary = [&](const std::string& name) {
    fi->native = name;
    fi->native_binary = true;
    fi->group = "n:" + name;
  };
  if (fi->opaque) return native_binary(id);

  if (id == "APIC" && n >= 1) {
    fi->sh = shape::picture;
    fi->enc = p[0];
    size_t at = 1;
    if (major == 2) {
      std::string fmt = latin1_to_utf8(p + 1, std::min<size_t>(3, n - 1));
      std::string u = upper(fmt);
      fi->mime = u == "JPG" ? "image/jpeg" : u == "PNG" ? "image/png" : fmt.empty() ? "" : "image/" + utf8_clean(fmt);
      at = std::min<size_t>(4, n);
    } else {
      fi->mime = latin1_field(p, n, &at);
    }
    fi->pic_type = at < n ? p[at] : 0;
    at = std::min(at + 1, n);
    fi->desc = decode_head(fi->enc, p, n, &at, &be);
    fi->pic_at = at;
    fi->pic_bytes = n - at;
    fi->group = "#pictures";
    if (!fi->mime.empty() && fi->mime.find('/') == std::string::npos && fi->mime != "-->")
      fi->mime = "image/" + fi->mime;
    return;
  }
  if (id == "TXXX" && n >= 1) {
    fi->sh = shape::user_text;
    fi->enc = p[0];
    fi->legacy = p[0] == 0 && !ascii_only(p, n);
    size_t at = 1;
    fi->desc = decode_head(fi->enc, p, n, &at, &be);
    fi->values = decode_list(fi->enc, p, n, at, &be);
    if (const char* key = txxx_key_of(fi->desc)) {
      fi->keys.push_back({key, fi->values});
      fi->group = key;
      return;
    }
    fi->native = "TXXX:" + fi->desc;
    fi->group = "n:" + fi->native;
    return;
  }
  if ((id == "COMM" || id == "USLT") && n >= 4) {
    fi->sh = shape::comment;
    fi->enc = p[0];
    fi->legacy = p[0] == 0 && !ascii_only(p, n);
    fi->lang = std::string(reinterpret_cast<const char*>(p + 1), 3);
    size_t at = 4;
    fi->desc = decode_head(fi->enc, p, n, &at, &be);
    fi->values = decode_list(fi->enc, p, n, at, &be);
    if (id == "COMM")
      for (const char* it : itunes_comments)
        if (fi->desc == it) {
          fi->native = "COMM:" + fi->desc;
          fi->group = "n:" + fi->native;
          return;
        }
    std::string key = std::string(id == "COMM" ? "comment" : "lyrics") +
                      (fi->desc.empty() ? "" : ":" + fi->desc);
    fi->keys.push_back({key, fi->values});
    fi->group = key;
    return;
  }
  if (id == "WXXX" && n >= 1) {
    fi->sh = shape::user_url;
    fi->enc = p[0];
    size_t at = 1;
    fi->desc = decode_head(fi->enc, p, n, &at, &be);
    fi->values = {latin1_field(p, n, &at)};
    fi->native = "WXXX:" + fi->desc;
    fi->group = "n:" + fi->native;
    return;
  }
  if (id == "UFID") {
    fi->sh = shape::ufid;
    size_t at = 0;
    const std::string owner = latin1_field(p, n, &at);
    if (owner == musicbrainz_owner) {
      fi->keys.push_back({"musicbrainz_recordingid", {utf8_clean({reinterpret_cast<const char*>(p + at), n - at})}});
      fi->group = "musicbrainz_recordingid";
      return;
    }
    return native_binary("UFID:" + owner);
  }
  if (id == "POPM") {
    size_t at = 0;
    const std::string email = latin1_field(p, n, &at);
    // A counter past 64 bits cannot be shown as the number it is.
    const size_t counter_bytes = at < n ? n - at - 1 : 0;
    bool fits = at < n && p[at - 1] == 0;
    for (size_t i = 0; fits && i + 8 < counter_bytes; i++) fits = p[at + 1 + i] == 0;
    if (!fits) return native_binary(at > 0 && p[at - 1] == 0 ? "POPM:" + email : "POPM");
    fi->sh = shape::popm;
    fi->desc = email;
    fi->values = {std::to_string(p[at])};
    if (counter_bytes) fi->values.push_back(std::to_string(load_be64_tail(p + at + 1, counter_bytes)));
    if (email == rating_email) {
      fi->keys.push_back({"rating", {stars_of(p[at])}});
      fi->group = "rating";
      return;
    }
    fi->native = "POPM:" + email;
    fi->group = "n:" + fi->native;
    return;
  }
  if (id == "PRIV") {
    size_t at = 0;
    return native_binary("PRIV:" + latin1_field(p, n, &at));
  }
  if (id == "CHAP" || id == "CTOC") {
    auto x = std::make_shared<frame_extra>();
    if (!read_element(f, major, id == "CHAP", x.get())) return native_binary(id);
    fi->sh = id == "CHAP" ? shape::chapter : shape::toc;
    fi->extra = std::move(x);
    fi->group = "#chapters";
    return;
  }
  if (id == "SYLT") {
    auto x = std::make_shared<frame_extra>();
    if (!read_synced(p, n, &x->synced)) return native_binary(id);
    fi->sh = shape::synced;
    fi->enc = p[0];
    fi->legacy = p[0] == 0 && !ascii_only(p + 6, n - 6);
    fi->extra = std::move(x);
    fi->group = "#synced";
    return;
  }
  if (id == "PCNT") {
    // At least four bytes, more when the count needs them; past 64 bits
    // it cannot be shown as the number it is.
    bool fits = n >= 1;
    for (size_t i = 0; fits && i + 8 < n; i++) fits = p[i] == 0;
    if (!fits) return native_binary(id);
    fi->sh = shape::counter;
    fi->values = {std::to_string(load_be64_tail(p, n))};
    fi->native = id;
    fi->group = "n:" + id;
    return;
  }
  if (id[0] == 'W' && id.size() == 4) {
    fi->sh = shape::url;
    size_t at = 0;
    fi->values = {latin1_field(p, n, &at)};
  } else if (text_frame(id) && n >= 1) {
    // IPLS, v2.3's involved people, is laid out as a text frame of
    // (role, name) pairs, as TIPL is in v2.4.
    fi->sh = shape::text;
    fi->enc = p[0];
    fi->legacy = p[0] == 0 && !ascii_only(p, n);
    fi->values = decode_list(fi->enc, p, n, 1, &be);
  } else if (text_frame(id)) {
    fi->sh = shape::text;
    fi->values = {""};
  } else {
    return native_binary(id);
  }

  // Text and URL frames.
  if (id == "TDRC" || id == "TYER" || id == "TDAT" || id == "TIME") {
    fi->group = "date";
    return;
  }
  if (id == "TRCK" || id == "TPOS" || id == "MVIN") {
    std::string a, t;
    split_pair(fi->values.empty() ? "" : fi->values[0], &a, &t);
    const char* names[3][3] = {{"TRCK", "tracknumber", "totaltracks"},
                               {"TPOS", "discnumber", "totaldiscs"},
                               {"MVIN", "movementnumber", "movementtotal"}};
    for (auto& row : names)
      if (id == row[0]) {
        if (!a.empty()) fi->keys.push_back({row[1], {a}});
        if (!t.empty()) fi->keys.push_back({row[2], {t}});
        fi->group = group_of_key(row[1]);
      }
    return;
  }
  if (id == "TIPL" || id == "IPLS" || id == "TMCL") {
    for (size_t i = 0; i + 1 < fi->values.size(); i += 2) {
      std::string key;
      if (id != "TMCL")
        for (const role_key& r : roles)
          if (same_nocase(fi->values[i], r.role)) key = r.key;
      if (key.empty()) key = "performer:" + fi->values[i];
      fi->keys.push_back({key, {fi->values[i + 1]}});
    }
    fi->group = "#people";
    return;
  }
  if (id == "TCON") {
    std::vector<std::string> names;
    for (const std::string& v : fi->values) resolve_genre(v, &names);
    fi->keys.push_back({"genre", names});
    if (names != fi->values) fi->native = "TCON";
    fi->group = "genre";
    return;
  }
  if (id == "TIT1" && has_grp1) {
    fi->keys.push_back({"work", fi->values});
    fi->group = "work";
    return;
  }
  if (const char* key = lookup(tables().text_of_id, id)) {
    fi->keys.push_back({key, fi->values});
    fi->group = key;
    return;
  }
  fi->native = id;
  fi->group = "n:" + id;
}

// ---- the whole image -------------------------------------------------------------

namespace {

bool digits(const std::string& s, size_t n) {
  return s.size() >= n && std::all_of(s.begin(), s.begin() + long(n), [](char c) { return c >= '0' && c <= '9'; });
}

// Fills the document's fields from the frame list.
void collect(mp3_image* m) {
  std::vector<std::string> tdrc, tyer, tdat, time;
  bool any_date = false;
  field_index tags(&m->tags), native(&m->native);
  for (frame_info& fi : m->infos) {
    if (fi.group == "date") {
      if (!any_date) tags.at("date");
      any_date = true;
      auto& to = fi.id == "TDRC" ? tdrc : fi.id == "TYER" ? tyer : fi.id == "TDAT" ? tdat : time;
      to.insert(to.end(), fi.values.begin(), fi.values.end());
      continue;
    }
    // The values move: nothing looks at a frame's texts after this.
    auto take = [](std::vector<std::string>& to, std::vector<std::string>& from) {
      if (to.empty()) to = std::move(from);
      else to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    for (auto& kv : fi.keys) take(tags.at(kv.first).values, kv.second);
    if (!fi.native.empty()) {
      field& f = native.at(fi.native);
      if (fi.native_binary) {
        f.binary = true;
        f.binary_bytes += fi.content_bytes;
      } else {
        take(f.values, fi.values);
      }
    }
  }
  if (!any_date) return;
  field& d = *tags.find("date");
  if (!tdrc.empty()) {
    d.values = tdrc;
  } else if (!tyer.empty()) {
    // v2.3 keeps the day as DDMM and the time as HHMM.
    std::string s = tyer[0];
    if (!tdat.empty() && digits(tdat[0], 4) && tdat[0].size() == 4) {
      s += "-" + tdat[0].substr(2, 2) + "-" + tdat[0].substr(0, 2);
      if (!time.empty() && digits(time[0], 4) && time[0].size() == 4)
        s += "T" + time[0].substr(0, 2) + ":" + time[0].substr(2, 2);
    }
    d.values = {s};
  }
  if (d.values.empty()) m->tags.erase(m->tags.begin() + (&d - m->tags.data()));
}

}  // namespace

// Reads the ID3v2 tag at the start of an image that holds the bytes the
// fetch planner made real, and with `trailers` the tags at its end (an
// MP3's); a tag alone (a WAV or AIFF chunk's) has nothing after it.
void parse_image(const uint8_t* data, uint64_t len, mp3_image* m, bool trailers) {
  auto none = [](const uint8_t*, size_t) { return true; };
  locate(data, len, none, &m->tag);
  list_frames(&m->tag);
  bool has_grp1 = false;
  for (const raw_frame& f : m->tag.frames) has_grp1 = has_grp1 || later_id(f.id, m->tag.major) == "GRP1";
  m->infos.resize(m->tag.frames.size());
  for (size_t i = 0; i < m->tag.frames.size(); i++)
    read_frame(m->tag.frames[i], m->tag.major, has_grp1, &m->infos[i]);
  collect(m);
  if (!trailers) return;

  if (len >= 128 && len - 128 >= m->tag.end && std::memcmp(data + len - 128, "TAG", 3) == 0) {
    m->v1.present = true;
    m->v1.off = len - 128;
    m->v1.p = data + len - 128;
  }
  apev2::locate_tail(data, len, m->tag.end, nullptr, fetch_scope::values, -1, &m->tail);
  m->ape = m->tail.ape.present;
  m->lyrics3 = m->tail.lyrics.present;
}

// ---- bounded reading -----------------------------------------------------------

namespace {

// Bytes of a picture looked at for its size: first a probe that holds the
// frame's header and a PNG's IHDR or a plain JPEG's SOF; for a JPEG whose
// SOF lies behind larger metadata segments (EXIF, a thumbnail), up to the
// whole head.
constexpr uint64_t picture_probe = 4096;
constexpr uint64_t picture_head = 64 * 1024;

// Bytes of a PRIV or UFID frame looked at: its owner and a UFID's identifier.
constexpr uint64_t owner_bytes = 1024;

// Where the image starts in an APIC (or v2.2 PIC) frame's first `n`
// bytes, past its encoding, MIME type or format, picture type and
// description; `n` when the header runs past them.
size_t picture_data_at(const uint8_t* p, size_t n, bool v22) {
  if (n < 1) return n;
  size_t at = 1;
  if (v22) {
    at = std::min<size_t>(4, n);
  } else {
    at = find_term(0, p, n, at);
    at = at >= n ? n : at + 1;
  }
  at = std::min(at + 1, n);  // the picture type
  const size_t t = find_term(p[0], p, n, at);
  return t >= n ? n : t + (wide(p[0]) ? 2 : 1);
}

// Makes real enough of a picture frame at `off` (`size` bytes) to tell the
// image's dimensions: the probe, and the whole head only for a JPEG that
// the probe does not size.
bool fetch_picture_head(file_source& src, uint64_t off, uint64_t size, bool v22) {
  const uint64_t probe = std::min(size, picture_probe);
  if (!src.fetch(off, probe)) return false;
  const uint8_t* p = src.data() + off;
  const size_t at = picture_data_at(p, size_t(probe), v22);
  uint32_t w = 0, h = 0;
  if (at < probe && image_size(p + at, size_t(probe) - at, &w, &h)) return true;
  const bool jpeg = at + 2 <= probe && p[at] == 0xff && p[at + 1] == 0xd8;
  if (at < probe && !jpeg) return true;
  const uint64_t head = std::min(size, picture_head);
  if (!src.fetch(off, head)) return false;
  // A description longer than the head is still a text the document
  // shows, and where it ends is where the image starts: bytes not fetched
  // would read as its terminator.
  if (picture_data_at(p, size_t(head), v22) < head) return true;
  return src.fetch(off, size);
}

bool text_like(const std::string& id) {
  return text_frame(id) || id[0] == 'W' || id == "COMM" || id == "USLT" || id == "COM" || id == "ULT" ||
         id == "IPL" || id == "SYLT" || id == "PCNT";
}

// Makes real what the reader looks at in a CHAP or CTOC of `size` bytes at
// `off`: the fixed fields and every embedded frame, a picture's only as
// far as its size shows.
bool fetch_element(file_source& src, const std::string& id, uint64_t off, uint64_t size, int major) {
  const uint64_t first = std::min<uint64_t>(size, picture_probe);
  if (!src.fetch(off, first)) return false;
  const uint8_t* p = src.data() + off;
  // The fixed fields: a CTOC's child ids may run past the first bytes.
  size_t at = embedded_start(id, p, size_t(first));
  if (at >= first && first < size) return src.fetch(off, size);
  const uint8_t* data = src.data();
  auto need = [&](const uint8_t* q, size_t n) { return src.fetch(uint64_t(q - data), n); };
  uint64_t pad = 0;
  std::string damage;
  return walk(p + at, size_t(size - at), major, false, need,
              [&](raw_frame&& f) {
                const uint64_t at_off = uint64_t(f.data - data);
                if (later_id(f.id, major) == "APIC" && !(f.format & 0x02))
                  return fetch_picture_head(src, at_off, f.size, false);
                return src.fetch(at_off, f.size);
              },
              &pad, &damage);
}

}  // namespace

// ---- the document ------------------------------------------------------------------

namespace {

int read_tag_image(const uint8_t* data, uint64_t len, document* doc, int want_picture, bool trailers) {
  if (!doc || (!data && len)) {
    id3_set_error("NULL argument");
    return -1;
  }
  mp3_image m;
  parse_image(data, len, &m, trailers);
  doc->format = "mp3";
  const tag_writer tag{doc};
  const id3_tag& t = m.tag;
  tag.text("kind", t.present ? "id3v2." + std::to_string(t.major) : m.v1.present ? "id3v1" : "none");
  tag.number("bytes", t.present ? t.end : 0);
  tag.number("padding", t.padding);
  tag.flag("id3v1", m.v1.present);
  if (m.ape) tag.flag("apev2", true);
  if (m.lyrics3) tag.flag("lyrics3v2", true);
  if (t.plain_sizes) tag.flag("plain_sizes", true);
  if (!t.damage.empty()) tag.text("damage", t.damage);
  else if (t.truncated) tag.text("damage", "tag runs past the file");
  else if (!m.tail.damage().empty()) tag.text("damage", m.tail.damage());

  doc->tags = std::move(m.tags);
  doc->native = std::move(m.native);
  apev2::to_document(data, m.tail.ape, apev2::role::beside, doc, -1);
  apev2::lyrics3_to_document(data, m.tail.lyrics, doc);
  if (m.v1.present) {
    field_index tags(&doc->tags);
    for (auto& kv : id3v1_fields(m.v1.p))
      if (!tags.find(kv.first)) tags.at(kv.first).values = {kv.second};
  }

  for (const frame_info& fi : m.infos) {
    if (fi.sh == shape::chapter) doc->chapters.push_back(fi.extra->chap);
    else if (fi.sh == shape::toc) doc->toc.push_back(fi.extra->toc);
    else if (fi.sh == shape::synced) doc->synced_lyrics.push_back(fi.extra->synced);
    else continue;
    doc->has_chapters = doc->has_chapters || fi.sh != shape::synced;
  }
  sort_chapters(&doc->chapters);

  int index = 0;
  for (size_t i = 0; i < m.infos.size(); i++) {
    const frame_info& fi = m.infos[i];
    if (fi.sh != shape::picture) continue;
    frame_body b;
    open_content(t.frames[i], t.major, &b);
    picture_info pi;
    pi.type = fi.pic_type;
    pi.description = fi.desc;
    pi.bytes = fi.pic_bytes;
    const uint8_t* pic = b.p + fi.pic_at;
    const size_t head = size_t(std::min<uint64_t>(fi.pic_bytes, picture_head));
    pi.mime = settled_mime(utf8_clean(fi.mime), {reinterpret_cast<const char*>(pic), head});
    image_size(pic, head, &pi.width, &pi.height);
    if (index == want_picture) pi.data.assign(reinterpret_cast<const char*>(pic), size_t(fi.pic_bytes));
    doc->pictures.push_back(std::move(pi));
    index++;
  }
  return 0;
}

}  // namespace

}  // namespace mirelune::lossless::id3v2_detail

namespace mirelune::lossless {

using namespace id3v2_detail;

// ---- the ID3 side of the lossless family -------------------------------------------

bool id3_fetch_tag(file_source& src, uint64_t at, uint64_t len, fetch_scope scope, int want_picture) {
  const uint8_t* data = src.data();
  auto need = [&](const uint8_t* p, size_t n) { return src.fetch(uint64_t(p - data), n); };
  id3_tag t;
  if (!locate(data + at, len, need, &t)) return false;
  if (!t.present || !t.damage.empty()) return true;
  if (scope == fetch_scope::everything || t.whole_unsync) return src.fetch(at, t.end);
  // An update's planner copies every frame but the pictures, which it keeps
  // as spans of the file, and checks that the padding holds only zeros.
  const bool update = scope == fetch_scope::update;
  bool plain = false;
  if (t.major == 4 && !pick_plain_sizes(t.body, t.body_len, need, &plain)) return false;
  uint64_t pad = 0;
  std::string damage;
  int picture = 0;
  auto fetch_frame = [&](raw_frame&& f) {
    const uint64_t off = uint64_t(f.data - data);
    const std::string id = later_id(f.id, t.major);
    uint64_t want = 0;
    if (update && id != "APIC") {
      want = f.head_len + f.size;
      return src.fetch(uint64_t(f.start - data), want);
    } else if (opaque_flags(t.major, f.format)) {
      want = 0;
    } else if (id == "APIC") {
      // An unsynchronised picture's size shows only once all of it is decoded.
      const bool whole = picture++ == want_picture || (t.major == 4 && (f.format & 0x02));
      if (!whole) return fetch_picture_head(src, off, f.size, t.major == 2);
      want = f.size;
    } else if ((id == "CHAP" || id == "CTOC") && t.major >= 3 && f.format == 0) {
      return fetch_element(src, id, off, f.size, t.major);
    } else if (id == "POPM" || id == "CHAP" || id == "CTOC") {
      want = f.size;  // an e-mail, a byte and a counter; an element unsynchronised
    } else if (id == "PRIV" || id == "UFID") {
      want = std::min<uint64_t>(f.size, owner_bytes);  // the owner, and a short identifier
    } else if (text_like(id)) {
      want = f.size;
    }
    return !want || src.fetch(off, want);
  };
  if (!walk(t.body, t.body_len, t.major, plain, need, fetch_frame, &pad, &damage)) return false;
  return !update || src.fetch(uint64_t(t.body + t.body_len - data) - pad, pad);
}

int mp3_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  return read_tag_image(data, len, doc, want_picture, true);
}

int id3_read_tag(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  return read_tag_image(data, len, doc, want_picture, false);
}

}  // namespace mirelune::lossless
