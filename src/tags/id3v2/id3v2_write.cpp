// The new ID3v2 tag an update writes: every frame the changes leave alone
// copied byte for byte (or kept as a span of the file), each changed unit
// encoded anew where its first frame stood, frames carried into the other
// version when the tag changes version, and the tags at an MP3's end
// planned beside it.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/codepage.h"
#include "base/text.h"
#include "base/bytes.h"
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

// The code points of UTF-8 text; every invalid sequence gives U+FFFD.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    uint8_t a = p[i];
    int len = a < 0x80 ? 1 : (a >> 5) == 6 ? 2 : (a >> 4) == 14 ? 3 : (a >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? a : len == 2 ? a & 0x1f : len == 3 ? a & 0x0f : a & 0x07;
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; k++) {
      if ((p[i + k] & 0xc0) != 0x80) ok = false;
      cp = cp << 6 | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      out.push_back(0xfffd);
      i += 1;
      continue;
    }
    out.push_back(cp);
    i += size_t(len);
  }
  return out;
}

}  // namespace

// ---- ratings ------------------------------------------------------------------------

namespace {

constexpr uint8_t star_bytes[6] = {0, 1, 64, 128, 196, 255};

// A decimal text as written back, no sign or leading zero; false past `max`.
bool decimal(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0') ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned __int128 v = 0;
  for (char c : s) v = v * 10 + unsigned(c - '0');
  if (v > max) return false;
  *out = uint64_t(v);
  return true;
}

// The POPM content; a counter takes four bytes, more when it needs them.
std::string popm_content(const std::string& email, uint8_t rating, const uint64_t* counter) {
  std::string out = email;
  out += '\0';
  out += char(rating);
  if (counter) {
    int n = 4;
    while (n < 8 && (*counter >> (8 * n)) != 0) n++;
    for (int i = n - 1; i >= 0; i--) out += char((*counter >> (8 * i)) & 0xff);
  }
  return out;
}

}  // namespace

// ---- writing frames ---------------------------------------------------------------

namespace {

constexpr uint64_t synchsafe_limit = uint64_t{1} << 28;

bool latin1_holds(const std::string& s) {
  for (uint32_t cp : code_points(s))
    if (cp > 0xff) return false;
  return true;
}

// v2.4 writes UTF-8; v2.3 Latin-1 where it holds every text, else UTF-16
// with a byte-order mark.
// While a legacy code page is in force, Latin-1 bytes past ASCII would be
// read back in that code page: only ASCII is written as Latin-1 then.
uint8_t pick_enc(int v, std::initializer_list<const std::vector<std::string>*> texts) {
  if (v == 4) return 3;
  const bool legacy = text::legacy_active(false);
  for (auto* list : texts)
    for (const std::string& s : *list)
      if (!latin1_holds(s) || (legacy && !ascii_only(reinterpret_cast<const uint8_t*>(s.data()), s.size())))
        return 1;
  return 0;
}

std::string latin1_bytes(const std::string& s) {
  std::string out;
  for (uint32_t cp : code_points(s)) out += cp <= 0xff ? char(cp) : '?';
  return out;
}

std::string encode(uint8_t enc, const std::string& s) {
  if (enc == 0) return latin1_bytes(s);
  if (enc == 3) return utf8_clean(s);
  std::string out = "\xff\xfe";
  auto unit = [&](uint32_t u) {
    out += char(u & 0xff);
    out += char(u >> 8);
  };
  for (uint32_t cp : code_points(s)) {
    if (cp >= 0x10000) {
      unit(0xd800 + ((cp - 0x10000) >> 10));
      unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string term(uint8_t enc) { return wide(enc) ? std::string(2, '\0') : std::string(1, '\0'); }

// v2.4 separates several values by the terminator; v2.3 joins them with
// "/", its own separator.
std::string encode_list(int v, uint8_t enc, const std::vector<std::string>& values) {
  std::string out;
  if (v == 3) {
    std::string joined;
    for (size_t i = 0; i < values.size(); i++) joined += (i ? "/" : "") + values[i];
    return encode(enc, joined);
  }
  for (size_t i = 0; i < values.size(); i++) out += (i ? term(enc) : "") + encode(enc, values[i]);
  return out;
}

// The frames of the new tag and the first reason it cannot be written.
struct writer {
  int v = 4;
  std::string out;
  std::string error;
  // Frames of the old tag kept as spans of the file, not copied: their
  // place in the frames written (counting the spans before them).
  std::vector<kept_span> kept;
  uint64_t kept_bytes = 0;
  // Whether a picture frame of the old tag lands elsewhere than it was
  // (or is written anew), whether kept as a span or copied.
  bool picture_moved = false;

  // The frames' length so far, kept spans included.
  uint64_t size() const { return out.size() + kept_bytes; }
  void keep(uint64_t from, uint64_t len) {
    kept.push_back({size(), len, from});
    kept_bytes += len;
  }

  void frame(const std::string& id, const std::string& content, uint8_t status = 0, uint8_t format = 0) {
    if (content.size() >= synchsafe_limit) {
      if (error.empty()) error = "frame too large for ID3v2: " + id;
      return;
    }
    out += id;
    uint8_t h[6];
    if (v == 4) store_synchsafe(h, uint32_t(content.size()));
    else store_be(h, uint32_t(content.size()), 4);
    h[4] = status;
    h[5] = format;
    out.append(reinterpret_cast<const char*>(h), 6);
    out += content;
  }
  void text(const std::string& id, const std::vector<std::string>& values) {
    uint8_t enc = pick_enc(v, {&values});
    frame(id, std::string(1, char(enc)) + encode_list(v, enc, values));
  }
  void user_text(const std::string& desc, const std::vector<std::string>& values) {
    std::vector<std::string> d{desc};
    uint8_t enc = pick_enc(v, {&d, &values});
    frame("TXXX", std::string(1, char(enc)) + encode(enc, desc) + term(enc) + encode_list(v, enc, values));
  }
  void comment(const std::string& id, const std::string& lang, const std::string& desc, const std::string& value) {
    std::vector<std::string> d{desc, value};
    uint8_t enc = pick_enc(v, {&d});
    const std::string l = lang.size() >= 3 ? lang.substr(0, 3) : "eng";
    frame(id, std::string(1, char(enc)) + l + encode(enc, desc) + term(enc) + encode(enc, value));
  }
  void url(const std::string& id, const std::string& value) { frame(id, latin1_bytes(value)); }
  void user_url(const std::string& desc, const std::string& value) {
    std::vector<std::string> d{desc};
    uint8_t enc = pick_enc(v, {&d});
    frame("WXXX", std::string(1, char(enc)) + encode(enc, desc) + term(enc) + latin1_bytes(value));
  }
  void ufid(const std::string& owner, const std::string& data) {
    frame("UFID", latin1_bytes(owner) + std::string(1, '\0') + data);
  }
  void apic(int type, const std::string& mime, const std::string& desc, const uint8_t* p, size_t n) {
    std::vector<std::string> d{desc};
    uint8_t enc = pick_enc(v, {&d});
    std::string c(1, char(enc));
    c += latin1_bytes(mime) + std::string(1, '\0') + char(uint8_t(type)) + encode(enc, desc) + term(enc);
    c.append(reinterpret_cast<const char*>(p), n);
    frame("APIC", c);
  }
};

// Frames a v2.3 tag lacks, and v2.3 frames that v2.4 dropped: a template
// frame of that id does not carry over to the other version.
bool fits_version(const std::string& id, int v) {
  static constexpr std::string_view only4 = "TDRC TDOR TDRL TMOO TIPL TMCL";
  static constexpr std::string_view only3 = "TYER TDAT TIME TORY IPLS";
  return id.size() != 4 || (v == 3 ? only4 : only3).find(id) == std::string_view::npos;
}

const std::vector<std::string>* values_of(const field_index& fs, const std::string& key) {
  const field* f = fs.find(key);
  return f && !f->values.empty() ? &f->values : nullptr;
}

// Where a new frame of a common key goes in a tag of version `v`, named
// as the document names native fields. The keys that share a frame (the
// number pairs, the people lists, the date's v2.3 frames) name the frame
// they are written into together.
std::string home_of_key(std::string_view key, int v) {
  const std::string k(key);
  const size_t colon = k.find(':');
  const std::string family = k.substr(0, colon);
  const std::string qualifier = colon == std::string::npos ? "" : k.substr(colon);
  if (family == "comment") return "COMM" + qualifier;
  if (family == "lyrics") return "USLT" + qualifier;
  if (family == "performer") return (v == 4 ? "TMCL" : "IPLS") + qualifier;
  for (const role_key& r : roles)
    if (k == r.key) return std::string(v == 4 ? "TIPL:" : "IPLS:") + r.role;
  const std::string group = group_of_key(k);
  if (group == "#track") return "TRCK";
  if (group == "#disc") return "TPOS";
  if (group == "#movement") return "MVIN";
  if (k == "date") return v == 4 ? "TDRC" : "TYER, TDAT, TIME";
  if (k == "musicbrainz_recordingid") return std::string("UFID:") + musicbrainz_owner;
  if (k == "rating") return std::string("POPM:") + rating_email;
  if (v == 3 && k == "mood") return "TXXX:MOOD";
  if (v == 3 && k == "releasedate") return "TXXX:RELEASEDATE";
  if (v == 3 && k == "originaldate") return "TORY";
  if (k == "website") return "WOAR";
  if (k == "license" || k == "work") return k == "work" ? "TXXX:WORK" : "TXXX:LICENSE";
  if (const char* id = lookup(tables().id_of_key, k)) return id;
  if (const char* desc = lookup(tables().desc_of_key, k)) return std::string("TXXX:") + desc;
  return "TXXX:" + upper(k);
}

// Writes a common key's values, into the frame the file used for it
// (`tmpl`, may be null) when that frame suits the version.
void write_key(writer& w, const std::string& key, const std::vector<std::string>& values,
               const frame_info* tmpl) {
  if (values.empty()) return;
  const int v = w.v;
  auto is = [&](const char* k) { return key == k; };
  if (key.rfind("comment", 0) == 0 || key.rfind("lyrics", 0) == 0) {
    const bool c = key.rfind("comment", 0) == 0;
    size_t colon = key.find(':');
    std::string desc = colon == std::string::npos ? "" : key.substr(colon + 1);
    for (const std::string& s : values)
      w.comment(c ? "COMM" : "USLT", tmpl ? tmpl->lang : "eng", desc, s);
    return;
  }
  if (is("musicbrainz_recordingid")) {
    for (const std::string& s : values) w.ufid(musicbrainz_owner, s);
    return;
  }
  if (is("rating")) {
    uint64_t stars = 0;
    if (values.size() != 1 || !decimal(values[0], 5, &stars)) {
      if (w.error.empty())
        w.error = values.size() != 1 ? "rating takes one value in ID3"
                                     : "rating in ID3 is 0 to 5 stars, not \"" + values[0] + "\"";
      return;
    }
    // The frame's own byte while it still means these stars (a
    // conversion, another key changed), and its play counter always.
    uint8_t byte = star_bytes[stars];
    uint64_t counter = 0;
    const bool counted = tmpl && tmpl->sh == shape::popm && tmpl->values.size() > 1 &&
                         decimal(tmpl->values[1], UINT64_MAX, &counter);
    uint64_t old = 0;
    if (tmpl && tmpl->sh == shape::popm && decimal(tmpl->values[0], 255, &old) &&
        stars_of(uint8_t(old)) == values[0])
      byte = uint8_t(old);
    w.frame("POPM", popm_content(rating_email, byte, counted ? &counter : nullptr));
    return;
  }
  if (tmpl && tmpl->sh == shape::url && fits_version(tmpl->id, v)) {
    for (const std::string& s : values) w.url(tmpl->id, s);
    return;
  }
  if (tmpl && tmpl->sh == shape::text && fits_version(tmpl->id, v) && tmpl->id.size() == 4) {
    w.text(tmpl->id, values);
    return;
  }
  if (tmpl && tmpl->sh == shape::user_text) {
    w.user_text(tmpl->desc, values);
    return;
  }
  // A new frame, where the vocabulary puts the key.
  const std::string home = home_of_key(key, v);
  if (home == "TORY") return w.text(home, {values[0].substr(0, 4)});  // a year alone
  if (home.rfind("TXXX:", 0) == 0) return w.user_text(home.substr(5), values);
  if (home[0] == 'W') {
    for (const std::string& s : values) w.url(home, s);
    return;
  }
  w.text(home, values);
}

// The date: TDRC in v2.4; TYER, TDAT (DDMM) and TIME (HHMM) in v2.3.
void write_date(writer& w, const std::vector<std::string>* values) {
  if (!values) return;
  if (w.v == 4) return w.text("TDRC", *values);
  const std::string& d = (*values)[0];
  w.text("TYER", {d.substr(0, 4)});
  if (d.size() >= 10 && d[4] == '-' && d[7] == '-')
    w.text("TDAT", {d.substr(8, 2) + d.substr(5, 2)});
  if (d.size() >= 16 && d[10] == 'T' && d[13] == ':')
    w.text("TIME", {d.substr(11, 2) + d.substr(14, 2)});
}

// The closest form of a date that an ID3v2.3 tag holds: TYER the year,
// TDAT a day with its month, TIME hours and minutes, read back as
// "YYYY[-MM-DD[THH:MM]]": a month without its day, an hour without its
// minutes and the seconds are cut off. "" when the text is none of the
// ISO 8601 forms an ID3v2.4 timestamp takes (YYYY, YYYY-MM, ...
// YYYY-MM-DDTHH:MM:SS).
std::string v23_date(const std::string& d) {
  static constexpr char shape[] = "dddd-dd-ddTdd:dd:dd";
  const size_t n = d.size();
  if (n != 4 && n != 7 && n != 10 && n != 13 && n != 16 && n != 19) return "";
  for (size_t i = 0; i < n; i++)
    if (shape[i] == 'd' ? !(d[i] >= '0' && d[i] <= '9') : d[i] != shape[i]) return "";
  return d.substr(0, n == 7 ? 4 : n == 13 ? 10 : n == 19 ? 16 : n);
}

// "n/total" from the two keys. A total needs its number: a frame with none
// would read as a number the caller never set.
void write_pair(writer& w, const std::string& id, const char* number_key, const char* total_key,
                const std::vector<std::string>* n, const std::vector<std::string>* total) {
  if (!n && !total) return;
  if (!n) {
    if (w.error.empty())
      w.error = std::string(total_key) + " needs a " + number_key + " in ID3 (" + id + " holds \"n/total\")";
    return;
  }
  std::string s = (*n)[0];
  if (total) s += "/" + (*total)[0];
  w.text(id, {s});
}

// Involved people: TIPL for the roles and TMCL for performers in v2.4, one
// IPLS for both in v2.3.
void write_people(writer& w, const std::vector<field>& tags) {
  std::vector<std::string> tipl, tmcl;
  for (const field& f : tags) {
    std::string role;
    bool performer = f.key.rfind("performer:", 0) == 0;
    if (performer) role = f.key.substr(10);
    for (const role_key& r : roles)
      if (f.key == r.key) role = r.role;
    if (role.empty()) continue;
    for (const std::string& s : f.values) {
      auto& to = performer && w.v == 4 ? tmcl : tipl;
      to.push_back(role);
      to.push_back(s);
    }
  }
  if (w.v == 3) {
    if (!tipl.empty()) {
      uint8_t enc = pick_enc(3, {&tipl});
      std::string c(1, char(enc));
      for (size_t i = 0; i < tipl.size(); i++) c += (i ? term(enc) : "") + encode(enc, tipl[i]);
      w.frame("IPLS", c);
    }
    return;
  }
  auto list = [&](const char* id, const std::vector<std::string>& vals) {
    if (vals.empty()) return;
    std::string c(1, char(3));
    for (size_t i = 0; i < vals.size(); i++) c += (i ? term(3) : "") + encode(3, vals[i]);
    w.frame(id, c);
  };
  list("TIPL", tipl);
  list("TMCL", tmcl);
}

// Writes a native text field; false when the name is not one of a text.
bool write_native(writer& w, const std::string& name, const std::vector<std::string>& values,
                  const frame_info* tmpl) {
  const std::string prefix = name.substr(0, 5), desc = name.size() > 5 ? name.substr(5) : "";
  const std::string lang = tmpl ? tmpl->lang : "eng";
  if (prefix == "TXXX:") {
    if (!values.empty()) w.user_text(desc, values);
    return true;
  }
  if (prefix == "COMM:" || prefix == "USLT:") {
    for (const std::string& s : values) w.comment(name.substr(0, 4), lang, desc, s);
    return true;
  }
  if (prefix == "WXXX:") {
    for (const std::string& s : values) w.user_url(desc, s);
    return true;
  }
  if (prefix == "POPM:") {
    if (values.empty()) return true;
    uint64_t rating = 0, counter = 0;
    if (values.size() > 2 || !decimal(values[0], 255, &rating) ||
        (values.size() == 2 && !decimal(values[1], UINT64_MAX, &counter))) {
      if (w.error.empty()) w.error = "native " + name + " takes a rating from 0 to 255 and a play count";
      return true;
    }
    w.frame("POPM", popm_content(latin1_bytes(desc), uint8_t(rating), values.size() == 2 ? &counter : nullptr));
    return true;
  }
  if (name == "PCNT") {
    uint64_t count = 0;
    if (values.empty()) return true;
    if (values.size() != 1 || !decimal(values[0], UINT64_MAX, &count)) {
      if (w.error.empty()) w.error = "native PCNT takes one play count, a whole number";
      return true;
    }
    std::string c;
    int n = 4;
    while (n < 8 && (count >> (8 * n)) != 0) n++;
    for (int i = n - 1; i >= 0; i--) c += char((count >> (8 * i)) & 0xff);
    w.frame("PCNT", c);
    return true;
  }
  if (name.size() != 4 || !valid_id(reinterpret_cast<const uint8_t*>(name.data()), 4)) return false;
  if (name == "TXXX" || name == "WXXX") return false;
  if (name[0] == 'T') {
    if (!values.empty()) w.text(name, values);
    return true;
  }
  if (name[0] == 'W') {
    for (const std::string& s : values) w.url(name, s);
    return true;
  }
  return false;
}

}  // namespace

// Where the frames embedded in a CHAP or CTOC content start: after the
// element id and the four times (CHAP), or after the element id, flags and
// child ids (CTOC); n when the content ends first.
size_t embedded_start(const std::string& id, const uint8_t* p, size_t n) {
  size_t at = find_term(0, p, n, 0);
  if (at >= n) return n;
  at++;
  if (id == "CHAP") return std::min(n, at + 16);
  if (at + 2 > n) return n;
  const size_t children = p[at + 1];
  at += 2;
  for (size_t i = 0; i < children && at < n; i++) {
    at = find_term(0, p, n, at);
    at = at >= n ? n : at + 1;
  }
  return at;
}

namespace {

bool convert_frame(writer& w, const raw_frame& f, const frame_info& fi, int from);

// What follows the encoding byte of the frames that have one, field by
// field:
//   t  a text in the frame's encoding and its terminator
//   *  texts in the frame's encoding to the end, separated by terminators
//   S  SYLT's entries to the end: a text and its terminator, a time stamp
//   l  a Latin-1 text and its zero
//   1, 3, 8  that many bytes;  B  the bytes to the end
const char* encoded_layout(const std::string& id) {
  static constexpr struct {
    const char* id;
    const char* layout;
  } layouts[] = {{"TXXX", "t*"}, {"COMM", "3t*"}, {"USLT", "3t*"}, {"WXXX", "tB"},
                 {"APIC", "l1tB"}, {"GEOB", "lttB"}, {"SYLT", "311tS"}, {"USER", "3*"},
                 {"OWNE", "l8*"}, {"COMR", "l8l1ttlB"}, {"IPLS", "*"}};
  for (const auto& l : layouts)
    if (id == l.id) return l.layout;
  return text_frame(id) ? "*" : nullptr;
}

// A frame's content for an ID3v2.3 tag: v2.3 knows Latin-1 and UTF-16 with
// a byte-order mark only, so texts in UTF-16BE (2) or UTF-8 (3) are
// written again in Latin-1 where it holds them, else in UTF-16, and every
// other byte is kept. false when the content is not laid out as its frame
// is: it then goes over as it is.
bool reencode_for_v23(const std::string& id, const uint8_t* p, size_t n, std::string* out) {
  const char* layout = encoded_layout(id);
  if (!layout || n < 1 || (p[0] != 2 && p[0] != 3)) return false;
  const uint8_t enc = p[0];
  const size_t tl = wide(enc) ? 2 : 1;
  bool be = true;
  // The content as parts: raw bytes kept, or a text with whether a
  // terminator followed it.
  struct part {
    bool text;
    std::string s;
    bool ended;
  };
  std::vector<part> parts;
  std::vector<std::string> texts;
  size_t at = 1;
  auto raw = [&](size_t len) {
    if (len > n - at) return false;
    parts.push_back({false, std::string(reinterpret_cast<const char*>(p + at), len), false});
    at += len;
    return true;
  };
  auto text = [&]() {
    const size_t t = find_term(enc, p, n, at);
    parts.push_back({true, decode_one(enc, p + at, t - at, &be), t < n});
    texts.push_back(parts.back().s);
    at = t < n ? t + tl : n;
  };
  for (const char* f = layout; *f; f++) {
    switch (*f) {
      case 't': text(); break;
      case '*':
        do text(); while (at < n);
        break;
      case 'S':
        while (at < n) {
          text();
          if (!parts.back().ended || !raw(4)) return false;
        }
        break;
      case 'l': {
        const size_t t = find_term(0, p, n, at);
        if (!raw(t < n ? t + 1 - at : n - at)) return false;
        break;
      }
      case 'B': raw(n - at); break;
      default:
        if (!raw(size_t(*f - '0'))) return false;
    }
  }
  if (at != n) return false;
  const uint8_t to = pick_enc(3, {&texts});
  out->assign(1, char(to));
  for (const part& pt : parts) {
    if (!pt.text) {
      *out += pt.s;
      continue;
    }
    *out += encode(to, pt.s);
    if (pt.ended) *out += term(to);
  }
  return true;
}

// The embedded frames of a chapter, each converted; false when they do not
// parse, and the content is then copied as it is.
bool convert_embedded(writer& w, const uint8_t* p, size_t n, int from) {
  std::vector<raw_frame> subs;
  uint64_t pad = 0;
  std::string damage;
  walk(p, n, from, false, [](const uint8_t*, size_t) { return true; },
       [&](raw_frame&& f) {
         subs.push_back(std::move(f));
         return true;
       },
       &pad, &damage);
  if (!damage.empty()) return false;
  writer inner;
  inner.v = w.v;
  for (const raw_frame& sf : subs) {
    frame_info sfi;
    read_frame(sf, from, false, &sfi);
    if (!convert_frame(inner, sf, sfi, from)) {
      w.error = inner.error;
      return true;
    }
  }
  w.out += inner.out;
  return true;
}

// A frame copied into a tag of another version: the content as read, the
// status flags moved to that version's places, the frames a chapter embeds
// converted too.
bool convert_frame(writer& w, const raw_frame& f, const frame_info& fi, int from) {
  if (fi.opaque) {
    w.error = "cannot convert a compressed or encrypted frame: " + fi.id;
    return false;
  }
  if (fi.id.size() != 4) {
    w.error = "cannot convert ID3v2.2 frame " + fi.id;
    return false;
  }
  frame_body b;
  open_content(f, from, &b);
  uint8_t status = 0;
  if (from == 3 && w.v == 4) status = uint8_t((f.status >> 1) & 0x70);
  if (from == 4 && w.v == 3) status = uint8_t((f.status << 1) & 0xe0);
  std::string content(reinterpret_cast<const char*>(b.p), b.n);
  std::string reencoded;
  if (from == 4 && w.v == 3 && reencode_for_v23(fi.id, b.p, b.n, &reencoded)) content = std::move(reencoded);
  if ((fi.id == "CHAP" || fi.id == "CTOC") && from != 2) {
    const size_t at = embedded_start(fi.id, b.p, b.n);
    writer inner;
    inner.v = w.v;
    if (convert_embedded(inner, b.p + at, b.n - at, from)) {
      if (!inner.error.empty()) {
        w.error = inner.error;
        return false;
      }
      content = content.substr(0, at) + inner.out;
    }
  }
  w.frame(fi.id, content, status, 0);
  return true;
}

}  // namespace

// ---- writing chapters and synchronised texts ------------------------------------

namespace {

void put_be32(std::string& out, uint64_t v) {
  for (int i = 3; i >= 0; i--) out += char((v >> (8 * i)) & 0xff);
}

// An element id as stored: Latin-1, no NUL. false when it holds more.
bool element_id(const std::string& id, std::string* out, std::string* error) {
  if (!latin1_holds(id) || id.empty()) {
    if (error->empty()) *error = "chapter id '" + id + "' is not a Latin-1 text, as an ID3 element id is";
    return false;
  }
  *out = latin1_bytes(id) + std::string(1, '\0');
  return true;
}

// What the chapters of the new tag are built from: the old tag's elements
// by id, and how a kept frame is copied (as it is, or into the other
// version).
struct element_source {
  const mp3_image* m;
  bool convert;
  std::function<void(writer&, const raw_frame&, const frame_info&)> copy;
  const frame_info* chapter(const std::string& id) const {
    for (const frame_info& fi : m->infos)
      if (fi.sh == shape::chapter && fi.extra->chap.id == id) return &fi;
    return nullptr;
  }
  const frame_info* toc(const std::string& id) const {
    for (const frame_info& fi : m->infos)
      if (fi.sh == shape::toc && fi.extra->toc.id == id) return &fi;
    return nullptr;
  }
  const raw_frame& frame_of(const frame_info& fi) const { return m->tag.frames[size_t(&fi - m->infos.data())]; }
};

// A kept embedded frame: as it is, or converted with the element.
void copy_sub(writer& w, const element_source& src, const raw_frame& f, const frame_info& fi) {
  if (src.convert) {
    convert_frame(w, f, fi, src.m->tag.major);
    return;
  }
  frame_body b;
  open_content(f, src.m->tag.major, &b);
  w.frame(later_id(f.id, src.m->tag.major), std::string(reinterpret_cast<const char*>(b.p), b.n), f.status, 0);
}

// The embedded frames of a rebuilt element: the old ones in their order,
// the title (TIT2), subtitle (TIT3), URL (WXXX) and pictures (APIC) where
// they stood when they change, new ones after the rest.
void write_embedded(writer& inner, const element_source& src, const frame_extra* old, bool chap,
                    const std::string& title,
                    const std::string& subtitle, const std::string& url,
                    const std::vector<const picture_change*>& pictures, const std::vector<int>& kept) {
  bool title_done = false, subtitle_done = false, url_done = false, pictures_done = false;
  const std::string old_title = old ? (chap ? old->chap.title : old->toc.title) : "";
  auto write_pictures = [&] {
    pictures_done = true;
    std::vector<size_t> apics;
    if (old)
      for (size_t i = 0; i < old->sub_infos.size(); i++)
        if (old->sub_infos[i].sh == shape::picture) apics.push_back(i);
    for (size_t i = 0; i < pictures.size(); i++) {
      if (kept[i] >= 0) {
        const size_t at = apics[size_t(kept[i])];
        copy_sub(inner, src, old->subs[at], old->sub_infos[at]);
        continue;
      }
      const picture_change& pc = *pictures[i];
      inner.apic(pc.type, settled_mime(pc.mime, pc.data), pc.description,
                 reinterpret_cast<const uint8_t*>(pc.data.data()), pc.data.size());
    }
  };
  for (size_t i = 0; old && i < old->subs.size(); i++) {
    const frame_info& si = old->sub_infos[i];
    const std::string text = si.values.empty() ? "" : si.values[0];
    if (si.id == "TIT2" && !title_done) {
      title_done = true;
      if (title == old_title) copy_sub(inner, src, old->subs[i], si);
      else if (!title.empty()) inner.text("TIT2", {title});
    } else if (si.id == "TIT3" && !subtitle_done && chap) {
      subtitle_done = true;
      if (subtitle == old->chap.subtitle) copy_sub(inner, src, old->subs[i], si);
      else if (!subtitle.empty()) inner.text("TIT3", {subtitle});
    } else if (si.id == "WXXX" && !url_done && chap) {
      url_done = true;
      if (url == old->chap.url) copy_sub(inner, src, old->subs[i], si);
      else if (!url.empty()) inner.user_url(si.desc, url);
    } else if (si.sh == shape::picture && chap) {
      if (!pictures_done) write_pictures();
    } else if (si.id == "CHAP" || si.id == "CTOC") {
      inner.out.append(reinterpret_cast<const char*>(old->subs[i].start), old->subs[i].head_len + old->subs[i].size);
    } else {
      copy_sub(inner, src, old->subs[i], si);
    }
  }
  if (!title_done && !title.empty()) inner.text("TIT2", {title});
  if (!subtitle_done && !subtitle.empty()) inner.text("TIT3", {subtitle});
  if (!url_done && !url.empty()) inner.user_url("", url);
  if (!pictures_done && chap) write_pictures();
}

// The new chapters' CTOC and CHAP frames into `w`, and what the file will
// show of them into `shown` and `shown_toc`. A chapter or table entry that
// reads as the old one of its id is copied byte for byte. Without a table
// of contents given, the old one stays while it still lists exactly the
// chapters there are; else one top-level, ordered CTOC lists them all in
// time order (keeping the old top entry's id and the frames it embeds).
void write_chapters(writer& w, const element_source& src, const change_set& ch, std::vector<chapter>* shown,
                    std::vector<toc_entry>* shown_toc, std::vector<std::string>* notes) {
  // A table of contents alone keeps the chapters as they are.
  std::vector<chapter_change> kept_chapters;
  if (!ch.has_chapters)
    for (const frame_info& fi : src.m->infos)
      if (fi.sh == shape::chapter) {
        chapter_change c;
        c.id = fi.extra->chap.id;
        c.id_given = true;
        c.start_ms = fi.extra->chap.start_ms;
        c.end_ms = fi.extra->chap.end_ms;
        kept_chapters.push_back(std::move(c));
      }
  std::vector<const chapter_change*> list;
  for (const chapter_change& c : ch.has_chapters ? ch.chapters : kept_chapters) list.push_back(&c);
  std::stable_sort(list.begin(), list.end(),
                   [](const chapter_change* a, const chapter_change* b) { return a->start_ms < b->start_ms; });
  std::unordered_set<std::string> ids;
  for (const chapter_change* c : list) ids.insert(c->id);

  // The table of contents first, as taggers write it.
  std::vector<toc_entry> toc;
  std::vector<const frame_info*> old_tocs;
  for (const frame_info& fi : src.m->infos)
    if (fi.sh == shape::toc) old_tocs.push_back(&fi);
  if (ch.has_toc) {
    toc = ch.toc;
  } else if (ch.has_chapters) {
    std::unordered_set<std::string> listed, toc_ids;
    for (const frame_info* t : old_tocs) toc_ids.insert(t->extra->toc.id);
    bool fits = !old_tocs.empty();
    for (const frame_info* t : old_tocs)
      for (const std::string& k : t->extra->toc.children) {
        listed.insert(k);
        fits = fits && (ids.count(k) || toc_ids.count(k));
      }
    for (const std::string& id : ids) fits = fits && listed.count(id);
    if (fits) {
      for (const frame_info* t : old_tocs) toc.push_back(t->extra->toc);
    } else if (!list.empty()) {
      const frame_info* top = nullptr;
      for (const frame_info* t : old_tocs)
        if (!top && t->extra->toc.top_level) top = t;
      if (!top && !old_tocs.empty()) top = old_tocs[0];
      toc_entry e;
      e.id = top ? top->extra->toc.id : "toc";
      while (ids.count(e.id)) e.id += "_";
      e.top_level = e.ordered = true;
      e.title = top ? top->extra->toc.title : "";
      for (const chapter_change* c : list) e.children.push_back(c->id);
      toc.push_back(std::move(e));
      if (old_tocs.size() > 1)
        notes->push_back("toc: one table of contents now lists the chapters; the file's " +
                         std::to_string(old_tocs.size()) + " entries are replaced (give \"toc\" to keep more)");
    }
  } else {
    for (const frame_info* t : old_tocs) toc.push_back(t->extra->toc);
  }
  std::unordered_set<std::string> toc_ids;
  for (const toc_entry& t : toc) {
    if (!toc_ids.insert(t.id).second || ids.count(t.id)) {
      if (w.error.empty()) w.error = "toc id '" + t.id + "' names another element too";
      return;
    }
  }
  for (const toc_entry& t : toc) {
    for (const std::string& k : t.children)
      if (!ids.count(k) && !toc_ids.count(k)) {
        if (w.error.empty()) w.error = "toc entry '" + t.id + "' lists '" + k + "', which is no chapter or toc entry";
        return;
      }
    if (t.children.size() > 255) {
      if (w.error.empty()) w.error = "toc entry '" + t.id + "' lists more than the 255 children a CTOC holds";
      return;
    }
    const frame_info* old = src.toc(t.id);
    if (old && old->extra->toc.top_level == t.top_level && old->extra->toc.ordered == t.ordered &&
        old->extra->toc.children == t.children && old->extra->toc.title == t.title) {
      src.copy(w, src.frame_of(*old), *old);
    } else {
      std::string content;
      if (!element_id(t.id, &content, &w.error)) return;
      content += char((t.top_level ? 0x02 : 0) | (t.ordered ? 0x01 : 0));
      content += char(t.children.size());
      for (const std::string& k : t.children) {
        std::string b;
        if (!element_id(k, &b, &w.error)) return;
        content += b;
      }
      writer inner;
      inner.v = w.v;
      write_embedded(inner, src, old ? old->extra.get() : nullptr, false, t.title, "", "", {}, {});
      if (!inner.error.empty() && w.error.empty()) w.error = inner.error;
      w.frame("CTOC", content + inner.out);
    }
    shown_toc->push_back(t);
  }

  for (const chapter_change* c : list) {
    // A chapter given without its id is new: it takes nothing from an old
    // one whose id it was given, unless it reads the same.
    const frame_info* same_id = src.chapter(c->id);
    const frame_info* old = c->id_given ? same_id : nullptr;
    const chapter* oc = old ? &old->extra->chap : nullptr;
    chapter now;
    now.id = c->id;
    now.start_ms = c->start_ms;
    now.end_ms = c->end_ms >= 0 ? c->end_ms : oc && oc->end_ms >= 0 ? oc->end_ms : c->start_ms;
    now.title = c->has_title ? c->title : oc ? oc->title : "";
    now.url = c->has_url ? c->url : oc ? oc->url : "";
    now.subtitle = c->has_subtitle ? c->subtitle : oc ? oc->subtitle : "";
    // The pictures: kept ones by their index among the old chapter's.
    std::vector<const picture_change*> pics;
    std::vector<int> kept;
    std::vector<bool> used(oc ? oc->pictures.size() : 0, false);
    if (!c->has_pictures) {
      for (size_t i = 0; oc && i < oc->pictures.size(); i++) pics.push_back(nullptr), kept.push_back(int(i));
    }
    for (size_t i = 0; c->has_pictures && i < c->pictures.size(); i++) {
      const picture_change& pc = c->pictures[i];
      int k = -1;
      if (pc.keep && pc.index == unmatched_picture && i < c->as_read.size()) {
        const picture_info& want = c->as_read[i];
        for (size_t j = 0; oc && j < oc->pictures.size() && k < 0; j++) {
          const picture_info& h = oc->pictures[j];
          if (!used[j] && h.type == want.type && h.mime == want.mime && h.description == want.description &&
              h.bytes == want.bytes)
            k = int(j);
        }
      } else if (pc.keep && oc && pc.index < oc->pictures.size()) {
        k = int(pc.index);
      }
      if (pc.keep && k < 0) {
        if (w.error.empty())
          w.error = "chapter '" + c->id + "' picture " + std::to_string(i) + ": no such picture of the chapter to keep";
        return;
      }
      if (!pc.keep && pc.data.empty()) {
        if (w.error.empty()) w.error = "chapter '" + c->id + "' picture " + std::to_string(i) + " has no bytes";
        return;
      }
      if (k >= 0) used[size_t(k)] = true;
      pics.push_back(&pc);
      kept.push_back(k);
    }
    for (size_t i = 0; i < pics.size(); i++) {
      if (kept[i] >= 0) {
        now.pictures.push_back(oc->pictures[size_t(kept[i])]);
        continue;
      }
      picture_info pi;
      pi.type = pics[i]->type;
      pi.mime = settled_mime(pics[i]->mime, pics[i]->data);
      pi.description = pics[i]->description;
      pi.bytes = pics[i]->data.size();
      image_size(reinterpret_cast<const uint8_t*>(pics[i]->data.data()), pics[i]->data.size(), &pi.width,
                 &pi.height);
      now.pictures.push_back(std::move(pi));
    }
    bool same_pictures = oc && now.pictures.size() == oc->pictures.size();
    for (size_t i = 0; same_pictures && i < kept.size(); i++) same_pictures = kept[i] == int(i);
    const chapter* sc = same_id ? &same_id->extra->chap : nullptr;
    if (sc && now.start_ms == sc->start_ms && now.end_ms == sc->end_ms && now.title == sc->title &&
        now.url == sc->url && now.subtitle == sc->subtitle &&
        ((oc && same_pictures) || (!oc && sc->pictures.empty() && now.pictures.empty()))) {
      src.copy(w, src.frame_of(*same_id), *same_id);
    } else {
      std::string content;
      if (!element_id(c->id, &content, &w.error)) return;
      put_be32(content, uint64_t(now.start_ms));
      put_be32(content, uint64_t(now.end_ms));
      put_be32(content, old ? old->extra->start_off : 0xFFFFFFFFu);
      put_be32(content, old ? old->extra->end_off : 0xFFFFFFFFu);
      writer inner;
      inner.v = w.v;
      write_embedded(inner, src, old ? old->extra.get() : nullptr, true, now.title, now.subtitle, now.url, pics,
                     kept);
      if (!inner.error.empty() && w.error.empty()) w.error = inner.error;
      w.frame("CHAP", content + inner.out);
    }
    shown->push_back(std::move(now));
  }
}

// A SYLT frame for one synchronised text.
void write_synced(writer& w, const synced_text& t) {
  std::vector<std::string> texts{t.description};
  for (const synced_text::line& l : t.lines) texts.push_back(l.text);
  const uint8_t enc = pick_enc(w.v, {&texts});
  std::string c(1, char(enc));
  c += t.lang.size() == 3 ? t.lang : "eng";
  c += char(t.timestamp_format);
  c += char(t.content_type);
  c += encode(enc, t.description) + term(enc);
  for (const synced_text::line& l : t.lines) {
    c += encode(enc, l.text) + term(enc);
    put_be32(c, l.time);
  }
  w.frame("SYLT", c);
}

// The key a native name is the storage of, "" when none: such a field is
// changed through "tags", so that one frame never has two names.
std::string key_home(const std::string& name) {
  if (name.rfind("TXXX:", 0) == 0)
    if (const char* key = txxx_key_of(name.substr(5))) return key;
  if (name.rfind("COMM:", 0) == 0) {
    for (const char* it : itunes_comments)
      if (name.substr(5) == it) return "";
    return "comment:" + name.substr(5);
  }
  if (name.rfind("USLT:", 0) == 0) return "lyrics:" + name.substr(5);
  if (name == std::string("POPM:") + rating_email) return "rating";
  if (const char* key = lookup(tables().text_of_id, name)) return key;
  static constexpr std::string_view grouped[] = {"TDRC", "TYER", "TDAT", "TIME", "TRCK", "TPOS", "MVIN",
                                                 "TIPL", "TMCL", "IPLS", "APIC", "COMM", "USLT", "TXXX",
                                                 "WXXX", "UFID"};
  for (std::string_view g : grouped)
    if (name == g) return "the frames of " + name;
  return "";
}

int refuse(const std::string& why) {
  id3_set_error("cannot update: %s", why.c_str());
  return -1;
}

// Whether a native name is one an ID3v2 frame shows as: a frame id, or a
// frame id and its description or owner.
bool frame_name(const std::string& name) {
  for (const char* prefix : {"TXXX:", "COMM:", "USLT:", "WXXX:", "PRIV:", "UFID:"})
    if (name.rfind(prefix, 0) == 0) return true;
  return (name.size() == 3 || name.size() == 4) &&
         valid_id(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

}  // namespace

// ---- the new tag ---------------------------------------------------------------------

namespace {

// How the ID3v2 tag sits in the image a planner is given.
enum class image_kind {
  bare,   // a tag alone (a WAV/AIFF chunk, a DSF's metadata): nothing after it
  mp3,    // an MP3's: the tags at the end too, and the tag may go only where
          // the file still begins as MPEG audio does
  front,  // in front of a container that tells itself by its own header
};

int plan_tag_image(const uint8_t* data, uint64_t len, const change_set& changes, head_plan* plan,
                   image_kind kind) {
  const bool trailers = kind != image_kind::bare;
  if (!plan || (!data && len)) {
    id3_set_error("NULL argument");
    return -1;
  }
  mp3_image m;
  parse_image(data, len, &m, trailers);
  const id3_tag& t = m.tag;
  if (t.present && !t.damage.empty()) return refuse("damaged tag: " + t.damage);
  if (t.present && t.truncated) return refuse("damaged tag: tag runs past the file");
  if (t.present) {
    const uint8_t* pad = t.body + t.body_len - t.padding;
    if (std::any_of(pad, pad + t.padding, [](uint8_t b) { return b != 0; }))
      return refuse("damaged tag: data inside the padding");
  }
  const update_options& o = changes.options;
  // strip_id3 takes an MP3's tags away, so nothing can be changed in them.
  if (o.strip_id3 && !o.strip &&
      (!changes.empty() || o.id3v1 == id3v1_mode::add || o.id3_version))
    return refuse("strip_id3 removes the ID3 tags of an MP3, where the changes would go "
                  "(options.strip removes every tag and then applies the changes)");
  const bool strip = o.strip || o.strip_id3;
  uint64_t end_tags = len;
  if (strip && trailers) {
    const char* damaged = nullptr;
    end_tags_start(data, len, t.end, [](const uint8_t*, size_t) { return true; }, &end_tags, &damaged);
    if (damaged && o.strip) return refuse(std::string("damaged ") + damaged + " at the end of the file");
    // strip_id3 keeps APEv2 and Lyrics3: only ID3v1 goes from the end.
    if (!o.strip) end_tags = m.v1.present ? m.v1.off : len;
  }
  // The common keys the APEv2 tag at the end shows where the ID3v2 tag
  // has none: an ID3v1 tag fills only the keys both lack.
  std::vector<field> ape_tags;
  if (trailers) {
    document beside;
    apev2::to_document(data, m.tail.ape, apev2::role::beside, &beside, -1);
    ape_tags = std::move(beside.tags);
  }
  const field_finder ape_at(ape_tags);
  const int old_v = t.present ? t.major : 0;
  const int v = changes.options.id3_version == 3 || changes.options.id3_version == 4
                    ? changes.options.id3_version
                    : (old_v == 3 || old_v == 4) ? old_v : 4;
  const bool convert = t.present && old_v != v && !strip;

  // The values after the changes, and the change units they touch; a strip
  // starts from nothing. A key removed keeps an empty field, so the indexes
  // stay valid.
  std::vector<field> tags, native;
  if (!strip) tags = m.tags, native = m.native;
  field_index tag_at(&tags), native_at(&native);
  auto present = [](const field* f) { return f && (f->binary || !f->values.empty()); };
  auto drop = [](field* f) {
    f->values.clear();
    f->binary = false;
  };
  std::vector<std::string> changed;  // in the order new frames are appended
  std::unordered_set<std::string> changed_set;
  auto mark = [&](const std::string& g) {
    if (changed_set.insert(g).second) changed.push_back(g);
  };
  auto is_changed = [&](const std::string& g) { return changed_set.count(g) != 0; };
  std::vector<field_change> tag_changes;  // what really changes, for ID3v1
  for (field_change c : changes.tags) {
    if (c.key == "musicbrainz_trackid") c.key = "musicbrainz_recordingid";
    field* cur = tag_at.find(c.key);
    if (c.remove || c.values.empty()) {
      if (!present(cur)) {
        // A key the ID3v1 tag alone shows goes from there.
        if (m.v1.present) tag_changes.push_back(c);
        continue;
      }
      drop(cur);
    } else {
      if (present(cur) && cur->values == c.values) continue;
      tag_at.at(c.key).values = c.values;
    }
    mark(group_of_key(c.key));
    tag_changes.push_back(c);
  }
  const bool genre_given = std::any_of(changes.tags.begin(), changes.tags.end(),
                                       [](const field_change& c) { return c.key == "genre"; });
  for (const field_change& c : changes.native) {
    const bool tail_name =
        c.key.rfind(apev2::native_prefix, 0) == 0 || c.key.rfind(apev2::lyrics3_prefix, 0) == 0;
    if (tail_name && trailers) continue;  // the tags at the end: planned with the trailer
    if (std::string home = key_home(c.key); !home.empty() && c.key != "TCON")
      return refuse("native field " + c.key + " is set through tags (" + home + ")");
    if (!frame_name(c.key)) {
      if (c.key == "ID3v1" || c.key == "ID3V1")
        return refuse("native " + c.key + " is no ID3v2 frame: options.id3v1 \"remove\" removes the ID3v1 tag");
      auto starts = [&](const char* p) {
        return c.key.size() >= std::strlen(p) &&
               std::equal(p, p + std::strlen(p), c.key.begin(),
                          [](char a, char b) { return a == std::toupper(uint8_t(b)); });
      };
      if (trailers && (starts("APE") || starts("LYRICS3")))
        return refuse("native " + c.key + " is no ID3v2 frame: an APEv2 item is named APE:<key> and a "
                      "Lyrics3v2 field LYRICS3:<id>; options.strip removes the tags at the end");
      if (c.remove || c.values.empty()) return refuse("native " + c.key + " is no ID3v2 frame name");
    }
    field* cur = native_at.find(c.key);
    if (c.remove || c.values.empty()) {
      if (!present(cur)) continue;
      // The raw genre text goes with the genre frame, rewritten from tags.genre.
      if (c.key == "TCON" && genre_given) continue;
      if (c.key == "TCON") return refuse("native TCON shows the genre frame's text; change tags.genre");
      drop(cur);
    } else {
      if (present(cur) && cur->binary) return refuse("native field " + c.key + " is binary, not text");
      if (present(cur) && cur->values == c.values) continue;
      if (c.key == "TCON") return refuse("native TCON shows the genre frame's text; change tags.genre");
      native_at.at(c.key).values = c.values;
    }
    mark("n:" + c.key);
  }
  std::vector<size_t> pictures;  // frame indexes of the pictures, in order
  for (size_t i = 0; i < m.infos.size(); i++)
    if (m.infos[i].sh == shape::picture) pictures.push_back(i);
  if (changes.has_pictures) {
    bool same = changes.pictures.size() == pictures.size();
    for (size_t i = 0; i < changes.pictures.size(); i++) {
      const picture_change& pc = changes.pictures[i];
      if (pc.keep && pc.index >= pictures.size())
        return refuse("no picture " + std::to_string(pc.index) + " to keep");
      if (!pc.keep && pc.data.empty()) return refuse("a new picture has no bytes");
      same = same && pc.keep && pc.index == i;
    }
    if (!same || strip) mark("#pictures");
  }
  if (changes.has_chapters || changes.has_toc) mark("#chapters");
  if (changes.has_synced) mark("#synced");
  // Texts read in a legacy code page are written again as Unicode where
  // asked; every other frame stays as it is.
  if (o.reencode && !strip && text::legacy_active(false))
    for (const frame_info& fi : m.infos)
      if (fi.legacy && !fi.group.empty() && fi.group != "#pictures" && fi.group != "#chapters") mark(fi.group);

  // The ID3v1 tag the file keeps, with the fields of changed keys
  // rewritten; or a new one, from the values the ID3v2 tag will hold.
  const bool v1_out = o.id3v1 == id3v1_mode::add || (!strip && m.v1.present && o.id3v1 == id3v1_mode::keep);
  std::vector<uint8_t> v1;
  if (v1_out && m.v1.present && !strip) {
    v1.assign(m.v1.p, m.v1.p + 128);
    id3v1_follow(v1.data(), tag_changes);
    // A value only the ID3v1 tag holds, which the rewrite cuts (a track
    // number shortens the comment field), is carried into the ID3v2 tag
    // whole, so that the file keeps showing it.
    const auto before = id3v1_fields(m.v1.p);
    const auto after = id3v1_fields(v1.data());
    for (const auto& kv : before) {
      if (present(tag_at.find(kv.first)) || ape_at.find(kv.first) ||
          std::any_of(changes.tags.begin(), changes.tags.end(),
                                                    [&](const field_change& c) { return c.key == kv.first; }))
        continue;
      const bool same_after = std::any_of(after.begin(), after.end(), [&](const auto& x) { return x == kv; });
      if (same_after) continue;
      tag_at.at(kv.first).values = {kv.second};
      mark(group_of_key(kv.first));
    }
  } else if (v1_out) {
    v1.assign(128, 0);
    std::memcpy(v1.data(), "TAG", 3);
    v1[127] = 255;
    std::vector<field_change> fill;
    for (const char* key : {"title", "artist", "album", "date", "comment", "tracknumber", "genre"}) {
      if (const std::vector<std::string>* vals = values_of(tag_at, key)) fill.push_back({key, false, *vals});
      else if (const field* f = ape_at.find(key); f && !f->values.empty() && !strip &&
                                                   std::none_of(changes.tags.begin(), changes.tags.end(),
                                                                [&](const field_change& c) { return c.key == key; }))
        fill.push_back({key, false, f->values});
    }
    id3v1_follow(v1.data(), fill);
  } else if (m.v1.present && !strip) {
    // Removed: what only it showed goes with it.
    for (const auto& kv : id3v1_fields(m.v1.p))
      if (!present(tag_at.find(kv.first)) && !ape_at.find(kv.first) &&
          std::none_of(changes.tags.begin(), changes.tags.end(), [&](const field_change& c) { return c.key == kv.first; }))
        plan->closer.push_back({kv.first, false, {}, kv.first + ": held only by the ID3v1 tag, removed with it"});
  }

  // What an ID3v2.3 tag cannot hold as asked is stored in its closest form:
  // the date without the parts TYER, TDAT and TIME have no room for, the
  // original date as a year (TORY).
  if (v == 3) {
    for (const char* key : {"date", "originaldate"}) {
      field* f = tag_at.find(key);
      if (!f || f->values.empty() || !(is_changed(key) || convert)) continue;
      const std::string asked = f->values[0];
      const bool date = key == std::string("date");
      std::string stored = v23_date(asked);
      if (stored.empty())
        return refuse(std::string(key) + " \"" + asked + "\" is no ISO 8601 date, and an ID3v2.3 tag holds " +
                      (date ? "a date as a year, day and time (TYER, TDAT, TIME)" : "an original date as a year (TORY)") +
                      ": write it with id3_version \"2.4\"");
      if (!date) stored.resize(4);
      std::string dropped = stored.size() < asked.size() ? "\"" + asked.substr(stored.size()) + "\"" : "";
      if (f->values.size() > 1)
        dropped += (dropped.empty() ? "" : " and ") + std::string("the other ") + std::to_string(f->values.size() - 1) +
                   (f->values.size() == 2 ? " value" : " values");
      if (dropped.empty()) continue;
      std::string asked_all;
      for (const std::string& a : f->values) asked_all += (asked_all.empty() ? "\"" : ", \"") + a + "\"";
      f->values = {stored};
      plan->closer.push_back({key, false, {stored},
                              std::string(key) + ": an ID3v2.3 tag holds " +
                                  (date ? "a year, a day with its month and a time in hours and minutes"
                                        : "the original date as a year") +
                                  ": stored \"" + stored + "\", dropped " + dropped + " (id3_version \"2.4\" keeps " +
                                  asked_all + ")"});
    }
  }

  // The tags at the end: dropped by a strip (strip_id3 drops only the
  // ID3v1 tag, whose place at the very end is all it has), else kept in
  // their order, the APEv2 tag following the "APE:" changes and the common
  // keys its items hold, the ID3v1 tag as the options and the changes say.
  // Then whether the plan changes anything at all.
  auto plan_end = [&]() -> int {
    if (!trailers) {
      plan->keep_to = len;
      plan->trailer.clear();
    } else if (o.strip) {
      // The changes apply to nothing: an "APE:" item set makes a new tag.
      apev2::tail none;
      none.start = end_tags;
      bool same = true;
      if (apev2::plan_beside_tail(data, end_tags, none, changes, v1, plan, &same) != 0) return -1;
    } else if (strip) {
      plan->keep_to = end_tags;
      plan->trailer.clear();
      // The APEv2 tag stays: the keys it holds are shown from it.
      for (const field& f : ape_tags) plan->closer.push_back({f.key, false, f.values, ""});
    } else {
      bool same = true;
      if (apev2::plan_beside_tail(data, len, m.tail, changes, v1, plan, &same) != 0) return -1;
    }
    plan->unchanged = same_as_old(*plan, data) && plan->keep_to + plan->trailer.size() == len &&
                      std::equal(plan->trailer.begin(), plan->trailer.end(), data + plan->keep_to);
    return 0;
  };

  if (changed.empty() && tag_changes.empty() && !convert && !changes.reshapes() && !strip) {
    // The whole tag as it is; where only its structure was fetched, as one
    // span, nothing read or copied.
    if (plan->everything || !t.end) {
      plan->head.assign(data, data + t.end);
    } else {
      plan->head.clear();
      plan->kept = {kept_span{0, t.end, 0}};
    }
    plan->keep_from = t.end;
    return plan_end();
  }

  // The frames, in the old order: unchanged ones copied, each changed unit
  // written where its first frame was, new units after them. Pictures are
  // kept as spans of the file where only the tag's structure was fetched
  // (never read, never copied) and the frames are the file's own bytes.
  const bool spans = !plan->everything && !t.whole_unsync && !t.plain_sizes;
  bool needs_everything = false;
  element_source elements{&m, convert, [&](writer& to, const raw_frame& f, const frame_info& fi) {
                             if (convert) {
                               convert_frame(to, f, fi, t.major);
                             } else if (!t.plain_sizes) {
                               to.out.append(reinterpret_cast<const char*>(f.start), f.head_len + f.size);
                             } else {
                               to.frame(f.id, std::string(reinterpret_cast<const char*>(f.data), f.size), f.status,
                                        f.format);
                             }
                           }};
  std::vector<synced_text> old_synced;
  std::vector<size_t> old_synced_at;
  for (size_t i = 0; i < m.infos.size(); i++)
    if (m.infos[i].sh == shape::synced) old_synced.push_back(m.infos[i].extra->synced), old_synced_at.push_back(i);
  // `pictures_first`: the pictures (in their order) before every other
  // frame, which the padding then follows: a later change of a text
  // frame's length moves only the small frames behind it, never a
  // picture. Frame order means nothing to a reader of ID3v2.
  // A second lay-out starts again from what the first found: the chapters
  // it shows and the notes it made are those of the one kept.
  const size_t notes_before = plan->notes.size();
  auto lay_out = [&](bool pictures_first, writer& w) {
    w.v = v;
    plan->chapters_shown.clear();
    plan->toc_shown.clear();
    plan->notes.resize(notes_before);
    auto copy_raw = [&](const raw_frame& f, bool picture) {
      if (picture && 10 + w.size() != uint64_t(f.start - data)) w.picture_moved = true;
      if (picture && spans) {
        w.keep(uint64_t(f.start - data), f.head_len + f.size);
      } else if (picture && !plan->everything && !t.whole_unsync) {
        needs_everything = true;  // the picture's bytes are not fetched
      } else if (!t.plain_sizes) {
        w.out.append(reinterpret_cast<const char*>(f.start), f.head_len + f.size);
      } else {
        w.frame(f.id, std::string(reinterpret_cast<const char*>(f.data), f.size), f.status, f.format);
      }
    };
    auto picture_frame = [&](size_t i) {
      const frame_info& fi = m.infos[i];
      if (!convert) return copy_raw(t.frames[i], true);
      w.picture_moved = true;
      if (!plan->everything && !t.whole_unsync) {
        needs_everything = true;  // re-encoded: its bytes are needed
        return;
      }
      frame_body b;
      open_content(t.frames[i], t.major, &b);
      const std::string_view bytes(reinterpret_cast<const char*>(b.p + fi.pic_at), size_t(fi.pic_bytes));
      w.apic(fi.pic_type, settled_mime(fi.mime, bytes), fi.desc, b.p + fi.pic_at, size_t(fi.pic_bytes));
    };
    auto emit = [&](const std::string& g, const frame_info* tmpl) {
      if (g == "#chapters") {
        write_chapters(w, elements, changes, &plan->chapters_shown, &plan->toc_shown, &plan->notes);
        plan->chapters_written = true;
      } else if (g == "#synced") {
        plan->synced_written = true;
        // A text that reads as an old frame keeps that frame's bytes.
        const std::vector<synced_text>& list = changes.has_synced ? changes.synced_lyrics : old_synced;
        std::vector<bool> used(old_synced.size(), false);
        for (const synced_text& st : list) {
          size_t k = 0;
          while (k < old_synced.size() && (used[k] || !same_synced({old_synced[k]}, {st}) ||
                                           (m.infos[old_synced_at[k]].legacy && o.reencode)))
            k++;
          if (k < old_synced.size()) {
            used[k] = true;
            elements.copy(w, t.frames[old_synced_at[k]], m.infos[old_synced_at[k]]);
          } else {
            write_synced(w, st);
          }
        }
      } else if (g == "#pictures") {
        for (const picture_change& pc : changes.pictures) {
          if (pc.keep) {
            picture_frame(pictures[pc.index]);
            continue;
          }
          const auto* p = reinterpret_cast<const uint8_t*>(pc.data.data());
          const std::string mime = settled_mime(pc.mime, pc.data);
          w.apic(pc.type, mime, pc.description, p, pc.data.size());
        }
      } else if (g == "date") {
        write_date(w, values_of(tag_at, "date"));
      } else if (g == "#track") {
        write_pair(w, "TRCK", "tracknumber", "totaltracks", values_of(tag_at, "tracknumber"),
                   values_of(tag_at, "totaltracks"));
      } else if (g == "#disc") {
        write_pair(w, "TPOS", "discnumber", "totaldiscs", values_of(tag_at, "discnumber"),
                   values_of(tag_at, "totaldiscs"));
      } else if (g == "#movement") {
        write_pair(w, "MVIN", "movementnumber", "movementtotal", values_of(tag_at, "movementnumber"),
                   values_of(tag_at, "movementtotal"));
      } else if (g == "#people") {
        write_people(w, tags);
      } else if (g.rfind("n:", 0) == 0) {
        const std::string name = g.substr(2);
        const std::vector<std::string>* vals = values_of(native_at, name);
        static const std::vector<std::string> none;
        if (!write_native(w, name, vals ? *vals : none, tmpl) && vals && w.error.empty())
          w.error = "native field " + name + " cannot hold text";
      } else {
        const std::vector<std::string>* vals = values_of(tag_at, g);
        if (vals) write_key(w, g, *vals, tmpl);
      }
    };
    std::unordered_set<std::string> done;
    if (pictures_first && !strip) {
      for (size_t i = 0; i < t.frames.size(); i++) {
        const frame_info& fi = m.infos[i];
        if (fi.sh != shape::picture) continue;
        if (!is_changed(fi.group)) {
          picture_frame(i);
        } else if (done.insert(fi.group).second) {
          emit(fi.group, &fi);
        }
      }
      if (is_changed("#pictures") && done.insert("#pictures").second) emit("#pictures", nullptr);
    }
    for (size_t i = 0; !strip && i < t.frames.size(); i++) {
      const frame_info& fi = m.infos[i];
      const std::string& g = fi.group;
      if (fi.sh == shape::picture && !is_changed(g)) {
        if (!pictures_first) picture_frame(i);
        continue;
      }
      // Binary fields, and POPM frames (no text in them), are copied frame
      // by frame unless changed.
      const bool structured = fi.sh == shape::popm || fi.sh == shape::counter || fi.sh == shape::chapter ||
                              fi.sh == shape::toc || fi.sh == shape::synced;
      const bool rebuilt = is_changed(g) || (convert && !fi.native_binary && !structured);
      if (!rebuilt) {
        if (convert) convert_frame(w, t.frames[i], fi, t.major);
        else copy_raw(t.frames[i], false);
        continue;
      }
      if (!done.insert(g).second) continue;
      emit(g, &fi);
    }
    for (const std::string& g : changed)
      if (!done.count(g)) emit(g, nullptr);
  };

  // The padding: the new tag takes the old one's room when it fits, so the
  // audio does not move.
  auto fits = [&](const writer& w) {
    const uint64_t need = 10 + w.size();
    return t.present && t.end >= need && t.end - need <= padding_band(len);
  };
  // Whether a picture of the old tag would land elsewhere than it is, so
  // that the write moves its bytes.
  auto moves_a_picture = [&](const writer& w) {
    return w.picture_moved || t.plain_sizes || t.whole_unsync || is_changed("#pictures");
  };
  writer w;
  lay_out(false, w);
  if (needs_everything) {
    plan->needs_everything = true;
    return 0;
  }
  if (!w.error.empty()) return refuse(w.error);
  const bool any_picture =
      std::any_of(m.infos.begin(), m.infos.end(), [](const frame_info& fi) { return fi.sh == shape::picture; }) ||
      (changes.has_pictures && !changes.pictures.empty());
  // A tag laid out anew (rewritten, or in place with a picture moving
  // anyway) puts its pictures first, so that the next change of a text
  // moves only text.
  if (any_picture && !strip && (o.padding >= 0 || !fits(w) || moves_a_picture(w))) {
    w = writer();
    lay_out(true, w);
    if (needs_everything) {
      plan->needs_everything = true;
      return 0;
    }
    if (!w.error.empty()) return refuse(w.error);
  }

  std::vector<uint8_t> head;
  if (w.size() || (t.present && !strip)) {
    const uint64_t need = 10 + w.size();
    const uint64_t pad = o.padding >= 0 ? uint64_t(o.padding) : fits(w) ? t.end - need : fresh_padding(len);
    const uint64_t body = w.size() + pad;
    if (body >= synchsafe_limit) return refuse("tag too large for ID3v2");
    head.reserve(size_t(10 + w.out.size() + pad));
    head = {'I', 'D', '3', uint8_t(v), 0, 0, 0, 0, 0, 0};
    store_synchsafe(head.data() + 6, uint32_t(body));
    // As bytes, so that the frames go over in one memmove rather than a
    // char loop.
    const auto* frames = reinterpret_cast<const uint8_t*>(w.out.data());
    head.insert(head.end(), frames, frames + w.out.size());
    head.resize(head.size() + pad, 0);
    plan->kept = w.kept;
    for (kept_span& k : plan->kept) k.at += 10;
  }
  plan->head = std::move(head);
  plan->keep_from = t.present ? t.end : 0;
  if (plan_end() != 0) return -1;
  // A file is told as MP3 by its ID3v2 tag or by an MPEG frame at its
  // start; one whose audio begins otherwise (junk or zeros before the
  // first frame, which players skip) keeps its tag.
  const uint64_t kept = plan->keep_to - plan->keep_from;
  if (!plan->unchanged && plan->head.empty() && t.present && kind == image_kind::mp3) {
    if (!kept)
      return refuse("the file holds nothing but its tags: without its ID3v2 tag it would no longer be "
                    "told as MP3");
    if (id3_detect_fmt(data + plan->keep_from, std::min<uint64_t>(kept, 71)) != ID3_FMT_MP3)
      return refuse("the audio does not begin with an MPEG frame, so without its ID3v2 tag the file "
                    "would no longer be told as MP3");
  }
  return 0;
}

}  // namespace

}  // namespace mirelune::lossless::id3v2_detail

namespace mirelune::lossless {

using namespace id3v2_detail;

// ---- the ID3 side of the lossless family -------------------------------------------

int mp3_plan_update(const uint8_t* data, uint64_t len, const change_set& changes, head_plan* plan) {
  return plan_tag_image(data, len, changes, plan, image_kind::mp3);
}

int front_id3_plan_update(const uint8_t* data, uint64_t len, const change_set& changes, head_plan* plan) {
  return plan_tag_image(data, len, changes, plan, image_kind::front);
}

int id3_plan_tag(const uint8_t* data, uint64_t len, const change_set& changes, head_plan* plan) {
  return plan_tag_image(data, len, changes, plan, image_kind::bare);
}

bool mp3_grow_padding(head_plan* plan, uint64_t extra) {
  std::vector<uint8_t>& h = plan->head;
  // Only a tag this planner wrote: no footer, padding at its end.
  if (h.size() < 10 || std::memcmp(h.data(), "ID3", 3) != 0 || (h[5] & 0x10)) return false;
  const uint64_t body = load_synchsafe(h.data() + 6) + extra;
  if (body >= synchsafe_limit) return false;
  store_synchsafe(h.data() + 6, uint32_t(body));
  h.resize(h.size() + size_t(extra), 0);
  plan->unchanged = false;
  return true;
}

std::string id3_key_home(std::string_view key, int version) {
  return home_of_key(key, version == 3 ? 3 : 4);
}

}  // namespace mirelune::lossless
