// Vorbis comments: the comment list of a FLAC VORBIS_COMMENT block (and of
// the Ogg comment headers), read into the common keys and edited so that
// every comment a change does not name keeps its bytes and its place.
//
// Comment body, numbers 32-bit little-endian:
//   vendor length, vendor, comment count,
//   then per comment: length, "NAME=value" (NAME printable ASCII but '=',
//   compared in any letter case; value UTF-8)
// PICTURE body (a FLAC block, or base64 in METADATA_BLOCK_PICTURE), numbers
// 32-bit big-endian:
//   type, MIME length, MIME, description length, description, width,
//   height, colour depth, colours, data length, data

#include "tags/vorbis/vorbis_comments.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "mirelune_id3.h"
#include "model/document.h"
#include "model/vocabulary.h"
#include "model/picture_bytes.h"
#include "base/text.h"
#include "base/bytes.h"

namespace mirelune::lossless::vorbis {
namespace {

// ---- text helpers ------------------------------------------------------------

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// ---- pictures: what their first bytes show ----------------------------------

// How much of a picture's data a reader looks at for its dimensions.
constexpr size_t size_probe = 64 * 1024;

// ---- the field names of the common keys --------------------------------------

// The field names of the plain keys are the vocabulary table's Vorbis
// column: most are the key upper-cased; some have another name or alias
// spellings, the first of them written for new comments.

// Keys that carry a qualifier after a colon; the field is the whole
// upper-cased name ("COMMENT:RIP NOTES").
constexpr const char* family_keys[] = {"comment:", "lyrics:", "performer:"};

constexpr char picture_field[] = "METADATA_BLOCK_PICTURE";
// The older base64 cover of Ogg files: data, not text, so shown by size.
constexpr char legacy_cover_field[] = "COVERART";
constexpr char legacy_cover_mime_field[] = "COVERARTMIME";

// A key as comments are matched and gathered by it: the field name's part
// in lower case, as names compare in any case; a comment's or lyrics'
// description as it is, so that it keeps its case ("comment:Notes" is not
// "comment:NOTES", as two ID3 comments of those descriptions are two); a
// performer's role, which lives in the value, in any case, as roles are
// matched.
std::string match_key(std::string_view key) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos || lower(key.substr(0, colon)) == "performer") return lower(key);
  return lower(key.substr(0, colon + 1)) + std::string(key.substr(colon + 1));
}

// The key a change names, with the input-only spelling of the recording id
// resolved.
std::string change_key(std::string_view key) {
  std::string k = match_key(key);
  if (k == "musicbrainz_trackid") return "musicbrainz_recordingid";
  return k;
}

// The name a new comment for `key` gets: a description after the
// upper-cased family name as given ("COMMENT:Rip notes"), where every
// reader that keeps a name's case finds it again.
std::string canonical_name(const std::string& key) {
  if (const vocabulary_row* r = vocabulary_row_of(key))
    if (r->vorbis[0]) return r->vorbis[0];
  if (key.compare(0, 10, "performer:") == 0) return "PERFORMER";
  const size_t colon = key.find(':');
  if (colon != std::string::npos) return upper(key.substr(0, colon + 1)) + key.substr(colon + 1);
  return upper(key);
}

std::string_view name_of(std::string_view comment) {
  const size_t eq = comment.find('=');
  return eq == std::string_view::npos ? comment : comment.substr(0, eq);
}

std::string_view value_of(std::string_view comment) {
  const size_t eq = comment.find('=');
  return eq == std::string_view::npos ? std::string_view() : comment.substr(eq + 1);
}

// A field name holds printable ASCII but '=' (0x20-0x7D).
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name)
    if (uint8_t(ch) < 0x20 || uint8_t(ch) > 0x7d || ch == '=') return false;
  return true;
}

// The names above by their upper-cased spelling, for a lookup per comment:
// a list may hold a million of them.
const std::unordered_map<std::string, const char*>& names_to_keys() {
  static const std::unordered_map<std::string, const char*> map = [] {
    std::unordered_map<std::string, const char*> m;
    for (const vocabulary_row& r : vocabulary_table())
      for (const char* n : r.vorbis)
        if (n) m.emplace(n, r.key.data());
    return m;
  }();
  return map;
}

// "Name (guitar)" -> "Name" and "guitar": the role a PERFORMER value
// carries in parentheses, as Picard writes it. false without one.
bool performer_role(std::string_view v, std::string* name, std::string* role) {
  const size_t open = v.rfind(" (");
  if (v.empty() || v.back() != ')' || open == std::string_view::npos || open == 0) return false;
  *name = std::string(v.substr(0, open));
  *role = std::string(v.substr(open + 2, v.size() - open - 3));
  return !role->empty();
}

constexpr char performer_field[] = "PERFORMER";

// The common key of one comment: its name's, or for a PERFORMER with a
// role, "performer:<role>". A plain PERFORMER stays native.
std::string comment_key(std::string_view c) {
  const std::string_view name = name_of(c);
  if (!same_name(name, performer_field)) return key_of_name(name);
  std::string who, role;
  return performer_role(value_of(c), &who, &role) ? "performer:" + role : "";
}

// ---- chapters ----------------------------------------------------------------
//
// CHAPTERxxx=HH:MM:SS.sss (xxx 000-999) starts a chapter, CHAPTERxxxNAME
// names it, CHAPTERxxxURL links it. An older form of the convention wrote
// "HH:MM:SS.sss-->HH:MM:SS.sss", the end after the arrow; both are read.

// Which chapter comment a name is: 0 none, 1 the time, 2 NAME, 3 URL; the
// number's three digits in `number`.
// Looked at for every comment of every read, so it allocates nothing for
// the comments that are no chapter's.
int chapter_part(std::string_view name, std::string* number) {
  if (name.size() < 10 || !same_name(name.substr(0, 7), "CHAPTER")) return 0;
  for (size_t i = 7; i < 10; i++)
    if (name[i] < '0' || name[i] > '9') return 0;
  const std::string_view rest = name.substr(10);
  const int part = rest.empty() ? 1 : same_name(rest, "NAME") ? 2 : same_name(rest, "URL") ? 3 : 0;
  if (part) number->assign(name.substr(7, 3));
  return part;
}

// "HH:MM:SS.sss" (hours of any width, the fraction of any length or none)
// in milliseconds; false for any other text.
bool clock_ms(std::string_view t, int64_t* out) {
  int64_t parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int k = 0; k < 3; k++) {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - from < 9) parts[k] = parts[k] * 10 + (t[i++] - '0');
    if (i == from || (k < 2 && (i >= t.size() || t[i++] != ':'))) return false;
  }
  if (parts[1] > 59 || parts[2] > 59) return false;
  int64_t ms = 0, scale = 100;
  if (i < t.size() && t[i] == '.') {
    i++;
    const size_t from = i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++) {
      ms += (t[i] - '0') * scale;
      scale /= 10;
    }
    if (i == from) return false;
  }
  if (i != t.size()) return false;
  *out = (parts[0] * 3600 + parts[1] * 60 + parts[2]) * 1000 + ms;
  return true;
}

std::string clock_text(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", (long long)(ms / 3600000),
                (long long)(ms / 60000 % 60), (long long)(ms / 1000 % 60), (long long)(ms % 1000));
  return buf;
}

// The chapters of a comment list, and which comments hold them: every
// comment of a numbered chapter whose time reads. Others stay fields.
struct chapter_comments {
  std::vector<chapter> list;  // in time order, ends filled in
  std::vector<bool> taken;    // per comment
};

chapter_comments find_chapters(const std::vector<std::string>& comments) {
  chapter_comments out;
  std::string number;
  bool any = false;
  for (const std::string& c : comments) any = any || chapter_part(name_of(c), &number) == 1;
  if (!any) return out;
  out.taken.assign(comments.size(), false);
  std::unordered_map<std::string, size_t> at;  // number -> chapter
  std::vector<int64_t> given_end;
  for (size_t i = 0; i < comments.size(); i++) {
    const std::string_view c = comments[i];
    if (c.find('=') == std::string_view::npos || chapter_part(name_of(c), &number) != 1 || at.count(number))
      continue;
    std::string_view v = value_of(c);
    int64_t start = 0, end = -1;
    const size_t arrow = v.find("-->");
    if (arrow != std::string_view::npos) {
      if (!clock_ms(v.substr(arrow + 3), &end)) continue;
      v = v.substr(0, arrow);
    }
    if (!clock_ms(v, &start)) continue;
    at.emplace(number, out.list.size());
    chapter ch;
    ch.id = number;
    ch.start_ms = start;
    out.list.push_back(std::move(ch));
    given_end.push_back(end);
    out.taken[i] = true;
  }
  for (size_t i = 0; i < comments.size(); i++) {
    const std::string_view c = comments[i];
    if (c.find('=') == std::string_view::npos) continue;
    const int part = chapter_part(name_of(c), &number);
    auto it = at.find(number);
    if (part < 2 || it == at.end()) continue;
    std::string& into = part == 2 ? out.list[it->second].title : out.list[it->second].url;
    if (!into.empty()) continue;  // a second NAME stays a field
    into = utf8_clean(value_of(c));
    if (into.empty()) continue;
    out.taken[i] = true;
  }
  std::vector<size_t> order(out.list.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return out.list[a].start_ms < out.list[b].start_ms; });
  std::vector<chapter> sorted;
  for (size_t k = 0; k < order.size(); k++) {
    chapter ch = std::move(out.list[order[k]]);
    ch.end_ms = given_end[order[k]];
    sorted.push_back(std::move(ch));
  }
  // Without an end of its own, a chapter ends where the next one starts.
  for (size_t k = 0; k + 1 < sorted.size(); k++)
    if (sorted[k].end_ms < 0) sorted[k].end_ms = sorted[k + 1].start_ms;
  out.list = std::move(sorted);
  return out;
}

// ---- edits -----------------------------------------------------------------

// The comment list during an edit: each slot holds what one old comment
// became (itself, nothing, or the new values of a key), so new values take
// the old place and the untouched comments keep their order and bytes. The
// old comments of the keys and names the changes touch are found in one
// pass: by their key as match_key spells it or, for those of no key, by
// their upper-cased name.
struct slots {
  std::vector<std::vector<std::string>> s;
  std::vector<std::string> appended;
  std::unordered_map<std::string, std::vector<size_t>> by_key, by_name;

  slots(const std::vector<std::string>& old, const change_set& changes) {
    for (const auto& c : changes.tags) by_key[change_key(c.key)];
    // A number and its total are edited together.
    for (const char* k : {"tracknumber", "totaltracks", "discnumber", "totaldiscs"}) by_key[k];
    for (const auto& c : changes.native) by_name[upper(c.key)];
    s.reserve(old.size());
    for (size_t i = 0; i < old.size(); i++) {
      s.push_back({old[i]});
      const std::string key = comment_key(old[i]);
      auto& list = key.empty() ? by_name : by_key;
      auto it = list.find(key.empty() ? upper(name_of(old[i])) : match_key(key));
      if (it != list.end()) it->second.push_back(i);
    }
  }
  // The slots of `list` that still hold something.
  std::vector<size_t> live(const std::unordered_map<std::string, std::vector<size_t>>& list,
                           const std::string& k) const {
    std::vector<size_t> out;
    auto it = list.find(k);
    if (it != list.end())
      for (size_t i : it->second)
        if (!s[i].empty()) out.push_back(i);
    return out;
  }
};

// The slots whose comment names the common key `key` (its aliases too).
std::vector<size_t> key_matches(const slots& sl, const std::string& key) {
  return sl.live(sl.by_key, key);
}

// The slots of the comments named `name` that show in native.
std::vector<size_t> native_matches(const slots& sl, const std::string& name) {
  return sl.live(sl.by_name, upper(name));
}

// Puts `values` at the first match under that comment's own name spelling
// (or appends them under `fresh_name`) and empties the other matches. A
// `role` goes after each value of a plain PERFORMER comment.
void place(slots& sl, const std::vector<std::string>& old, const std::vector<size_t>& at,
           const std::vector<std::string>& values, bool remove, const std::string& fresh_name,
           const std::string& role = "") {
  for (size_t i : at) sl.s[i].clear();
  if (remove) return;
  std::vector<std::string> made;
  const std::string name = at.empty() ? fresh_name : std::string(name_of(old[at[0]]));
  const std::string suffix =
      role.empty() || !same_name(name, performer_field) ? "" : " (" + role + ")";
  for (const auto& v : values) made.push_back(name + "=" + v + suffix);
  if (at.empty())
    sl.appended.insert(sl.appended.end(), made.begin(), made.end());
  else
    sl.s[at[0]] = std::move(made);
}

const field_change* find_change(const change_set& changes, const char* key) {
  for (const auto& c : changes.tags)
    if (change_key(c.key) == key) return &c;
  return nullptr;
}

// A number whose total sits inside it ("3/12") with no separate total
// field: the file's convention is kept, so a change to either part
// rebuilds "n/total". true when it handled both keys.
bool edit_embedded_total(slots& sl, const std::vector<std::string>& old, const change_set& changes,
                         const char* number_key, const char* total_key) {
  const field_change* num = find_change(changes, number_key);
  const field_change* tot = find_change(changes, total_key);
  if (!num && !tot) return false;
  const auto nums = key_matches(sl, number_key);
  if (nums.empty() || !key_matches(sl, total_key).empty()) return false;
  std::string n, t;
  if (!split_total(value_of(old[nums[0]]), &n, &t)) return false;

  const std::string new_n = num ? (num->remove || num->values.empty() ? "" : num->values[0]) : n;
  const bool has_n = num ? !num->remove && !num->values.empty() : true;
  const std::string new_t = tot ? (tot->remove || tot->values.empty() ? "" : tot->values[0]) : t;
  const bool has_t = tot ? !tot->remove && !tot->values.empty() : true;
  std::vector<std::string> values;
  if (has_n) {
    // A number given with its own total is taken as it is.
    const bool own_total = num && new_n.find('/') != std::string::npos;
    values.push_back(has_t && !own_total ? new_n + "/" + new_t : new_n);
    if (num)
      for (size_t i = 1; i < num->values.size(); i++) values.push_back(num->values[i]);
    place(sl, old, nums, values, false, canonical_name(number_key));
  } else {
    place(sl, old, nums, {}, true, "");
    // The total outlives its number in a field of its own.
    if (has_t) place(sl, old, {}, {new_t}, false, canonical_name(total_key));
  }
  return true;
}

}  // namespace

// ---- the comment list --------------------------------------------------------

bool parse_comments(const uint8_t* p, size_t n, comment_list* out) {
  std::string_view vendor(nullptr, 0);
  const bool whole = each_comment(p, n, &vendor, [out](std::string_view c) {
    out->comments.emplace_back(c);
    return true;
  });
  if (vendor.data()) out->vendor.assign(vendor);  // a vendor was read
  return whole;
}

std::string vendor_text(const comment_list& list) { return utf8_clean(list.vendor); }

std::string serialise_comments(const comment_list& list) {
  std::string out;
  auto le32 = [&](size_t v) {
    uint8_t b[4];
    store_le32(b, uint32_t(v));
    out.append(reinterpret_cast<const char*>(b), 4);
  };
  le32(list.vendor.size());
  out += list.vendor;
  le32(list.comments.size());
  for (const auto& c : list.comments) {
    le32(c.size());
    out += c;
  }
  return out;
}

std::string name_for_key(std::string_view key) { return canonical_name(change_key(key)); }

std::string key_of_name(std::string_view name) {
  const auto& known = names_to_keys();
  if (auto it = known.find(upper(name)); it != known.end()) return it->second;
  const std::string low = lower(name);
  for (const char* f : family_keys) {
    const size_t fl = std::strlen(f);
    if (low.size() > fl && low.compare(0, fl, f) == 0)
      return std::string(f) + std::string(name.substr(fl));
  }
  return "";
}

bool embedded_picture(std::string_view comment, std::string* body) {
  if (!same_name(name_of(comment), picture_field) || comment.find('=') == std::string_view::npos)
    return false;
  std::string decoded;
  if (!base64_decode(value_of(comment), &decoded)) return false;
  if (body) *body = std::move(decoded);
  return true;
}

bool legacy_cover(std::string_view comment, std::string* data) {
  if (!same_name(name_of(comment), legacy_cover_field) || comment.find('=') == std::string_view::npos)
    return false;
  std::string decoded;
  if (!base64_decode(value_of(comment), &decoded) || decoded.empty()) return false;
  if (data) *data = std::move(decoded);
  return true;
}

bool legacy_cover_mime(std::string_view comment) {
  return same_name(name_of(comment), legacy_cover_mime_field);
}

std::string picture_comment(std::string_view body) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = std::string(picture_field) + "=";
  out.reserve(out.size() + (body.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= body.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(body[i])) << 16 | uint32_t(uint8_t(body[i + 1])) << 8 |
                       uint8_t(body[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
  }
  if (i < body.size()) {
    uint32_t v = uint32_t(uint8_t(body[i])) << 16;
    if (i + 1 < body.size()) v |= uint32_t(uint8_t(body[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < body.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void comments_to_document(const comment_list& list, document* doc, int want_picture,
                          bool legacy_covers) {
  // Values per key, grouped by the spelling that held them, so that a file
  // carrying both ALBUMARTIST and ALBUM ARTIST with the same names shows
  // them once.
  struct group {
    std::string spelling;
    std::vector<std::string> values;
  };
  struct keyed {
    std::string key;
    std::vector<group> groups;
  };
  std::vector<keyed> keys;
  std::unordered_map<std::string, size_t> key_at;
  auto add = [&](const std::string& key, const std::string& spelling, std::string value) {
    auto [at, fresh] = key_at.emplace(match_key(key), keys.size());
    if (fresh) keys.push_back(keyed{key, {}});
    keyed* k = &keys[at->second];
    auto g = std::find_if(k->groups.begin(), k->groups.end(),
                          [&](const group& x) { return x.spelling == spelling; });
    if (g == k->groups.end()) g = k->groups.insert(k->groups.end(), group{spelling, {}});
    g->values.push_back(std::move(value));
  };

  // A total inside the number counts only when no total field exists.
  bool track_total_field = false, disc_total_field = false;
  std::vector<std::string_view> cover_mimes;  // COVERARTMIME values in order
  size_t covers = 0;
  bool any_cover = false;
  for (const auto& c : list.comments) {
    if (legacy_covers && legacy_cover_mime(c)) cover_mimes.push_back(value_of(c));
    any_cover |= legacy_covers && same_name(name_of(c), legacy_cover_field);
    const std::string key = comment_key(c);
    track_total_field |= key == "totaltracks";
    disc_total_field |= key == "totaldiscs";
  }

  field_index tags(&doc->tags), native(&doc->native);
  const chapter_comments chapters = find_chapters(list.comments);
  if (!chapters.list.empty()) {
    doc->has_chapters = true;
    doc->chapters.insert(doc->chapters.end(), chapters.list.begin(), chapters.list.end());
  }
  for (size_t ci = 0; ci < list.comments.size(); ci++) {
    const std::string& c = list.comments[ci];
    if (!chapters.taken.empty() && chapters.taken[ci]) continue;
    const std::string_view name = name_of(c);
    if (c.find('=') == std::string::npos) {
      // Not a field at all: shown by size, kept as it is.
      field& f = native.at(utf8_clean(upper(name)));
      f.binary = true;
      f.binary_bytes += c.size();
      continue;
    }
    const std::string up = upper(name);
    std::string pic;
    if (legacy_covers && any_cover && legacy_cover_mime(c)) continue;  // shown by its picture
    if (legacy_covers && legacy_cover(c, &pic)) {
      picture_info info;
      const std::string_view mime = covers < cover_mimes.size() ? cover_mimes[covers] : "";
      covers++;
      info.type = 3;
      info.mime = settled_mime(utf8_clean(mime), std::string_view(pic).substr(0, 16));
      info.bytes = pic.size();
      if (!image_size(reinterpret_cast<const uint8_t*>(pic.data()),
                      std::min<size_t>(pic.size(), size_probe), &info.width, &info.height))
        info.width = info.height = 0;
      if (want_picture >= 0 && doc->pictures.size() == size_t(want_picture))
        info.data = std::move(pic);
      doc->pictures.push_back(std::move(info));
      continue;
    }
    if (same_name(name, legacy_cover_field)) {
      field& f = native.at(up);
      f.binary = true;
      f.binary_bytes += value_of(c).size();
      continue;
    }
    if (same_name(name, picture_field)) {
      picture_info info;
      const bool copy = want_picture >= 0 && doc->pictures.size() == size_t(want_picture);
      if (embedded_picture(c, &pic) &&
          read_picture_body(reinterpret_cast<const uint8_t*>(pic.data()), pic.size(), &info, copy)) {
        doc->pictures.push_back(std::move(info));
      } else {
        field& f = native.at(up);
        f.binary = true;
        f.binary_bytes += value_of(c).size();
      }
      continue;
    }
    const std::string key = comment_key(c);
    std::string value = utf8_clean(value_of(c));
    std::string who, role;
    if (same_name(name, performer_field) && performer_role(value, &who, &role)) value = who;
    if (key.empty()) {
      field& f = native.at(utf8_clean(up));
      if (!f.binary) f.values.push_back(value);
      continue;
    }
    std::string number, total;
    if ((key == "tracknumber" || key == "discnumber") && split_total(value, &number, &total)) {
      add(key, up, number);
      const bool tracks = key == "tracknumber";
      if (!(tracks ? track_total_field : disc_total_field) && !total.empty())
        add(tracks ? "totaltracks" : "totaldiscs", up + "/", total);
      continue;
    }
    add(key, up, value);
  }

  for (const auto& k : keys) {
    field& f = tags.at(k.key);
    std::vector<const std::vector<std::string>*> shown;
    for (const auto& g : k.groups) {
      if (std::any_of(shown.begin(), shown.end(), [&](auto* s) { return *s == g.values; }))
        continue;
      shown.push_back(&g.values);
      f.values.insert(f.values.end(), g.values.begin(), g.values.end());
    }
  }
}

int apply_changes(comment_list* list, const change_set& changes, bool drop_pictures, head_plan* plan) {
  const std::vector<std::string>& old = list->comments;
  slots sl(old, changes);
  if (!flat_toc(changes)) {
    id3_set_error("cannot update: Vorbis comments hold no table of contents (give \"chapters\" alone)");
    return -1;
  }
  // The chapters: the comments that hold them give way to the new ones, at
  // the first one's place, numbered from 000 in time order; a list that
  // reads as the old one leaves them as they are.
  const chapter_comments had = find_chapters(old);
  std::vector<std::string> chapter_lines;
  size_t chapters_at = old.size();
  bool rewrite_chapters = false;
  if (changes.has_chapters) {
    std::vector<chapter> shown;
    bool dropped_ends = false, dropped_more = false;
    for (size_t i = 0; i < changes.chapters.size(); i++) {
      const chapter_change& c = changes.chapters[i];
      chapter ch;
      ch.start_ms = c.start_ms;
      ch.title = c.title;
      ch.url = c.url;
      shown.push_back(std::move(ch));
      dropped_more = dropped_more || !c.subtitle.empty() || !c.pictures.empty();
    }
    sort_chapters(&shown);
    if (shown.size() > 1000) {
      id3_set_error("cannot update: Vorbis comments number at most 1000 chapters (CHAPTER000 to CHAPTER999)");
      return -1;
    }
    std::vector<const chapter_change*> given;
    for (const chapter_change& c : changes.chapters) given.push_back(&c);
    std::stable_sort(given.begin(), given.end(),
                     [](const chapter_change* a, const chapter_change* b) { return a->start_ms < b->start_ms; });
    for (size_t k = 0; k < shown.size(); k++) {
      // Room for any size_t, though k stays below 1000 here.
      char number[24];
      std::snprintf(number, sizeof number, "%03zu", k);
      shown[k].id = number;
      if (k + 1 < shown.size()) shown[k].end_ms = shown[k + 1].start_ms;
      const int64_t end = given[k]->end_ms;
      if (end >= 0 && k + 1 < shown.size() && end != shown[k].end_ms) dropped_ends = true;
      chapter_lines.push_back(std::string("CHAPTER") + number + "=" + clock_text(shown[k].start_ms));
      if (!shown[k].title.empty()) chapter_lines.push_back(std::string("CHAPTER") + number + "NAME=" + shown[k].title);
      if (!shown[k].url.empty()) chapter_lines.push_back(std::string("CHAPTER") + number + "URL=" + shown[k].url);
    }
    rewrite_chapters = !same_chapters(shown, had.list);
    if (plan) {
      plan->chapters_written = true;
      plan->chapters_shown = rewrite_chapters ? shown : had.list;
      if (rewrite_chapters && dropped_ends)
        plan->notes.push_back("chapters: Vorbis comments hold each chapter's start only: it ends where the next "
                              "one starts");
      if (rewrite_chapters && dropped_more)
        plan->notes.push_back("chapters: Vorbis comments hold a chapter's start, name and URL: subtitles and "
                              "pictures dropped");
    }
    if (rewrite_chapters)
      for (size_t i = 0; i < had.taken.size(); i++)
        if (had.taken[i]) {
          chapters_at = std::min(chapters_at, i);
          sl.s[i].clear();
        }
  }
  if (drop_pictures)
    for (size_t i = 0; i < old.size(); i++)
      if (same_name(name_of(old[i]), picture_field)) sl.s[i].clear();

  const bool tracks_done = edit_embedded_total(sl, old, changes, "tracknumber", "totaltracks");
  const bool discs_done = edit_embedded_total(sl, old, changes, "discnumber", "totaldiscs");
  for (const auto& c : changes.tags) {
    const std::string key = change_key(c.key);
    if (tracks_done && (key == "tracknumber" || key == "totaltracks")) continue;
    if (discs_done && (key == "discnumber" || key == "totaldiscs")) continue;
    const std::string role = key.compare(0, 10, "performer:") == 0 ? c.key.substr(10) : "";
    place(sl, old, key_matches(sl, key), c.values, c.remove, canonical_name(key), role);
  }
  for (const auto& c : changes.native) {
    if (!valid_name(c.key)) {
      id3_set_error("not a Vorbis comment name: %s", c.key.c_str());
      return -1;
    }
    // A name that the common view shows under a key is edited there, so
    // that one field never has two ways in.
    const std::string key = key_of_name(c.key);
    if (!key.empty()) {
      id3_set_error("%s is the common key %s: set it under tags", upper(c.key).c_str(), key.c_str());
      return -1;
    }
    place(sl, old, native_matches(sl, c.key), c.values, c.remove, upper(c.key));
  }

  std::vector<std::string> out;
  for (size_t i = 0; i < sl.s.size(); i++) {
    if (i == chapters_at)
      for (auto& c : chapter_lines) out.push_back(std::move(c));
    for (auto& c : sl.s[i]) out.push_back(std::move(c));
  }
  for (auto& c : sl.appended) out.push_back(std::move(c));
  if (rewrite_chapters && chapters_at >= sl.s.size())
    for (auto& c : chapter_lines) out.push_back(std::move(c));
  list->comments = std::move(out);
  return 0;
}

// ---- PICTURE bodies ----------------------------------------------------------

bool read_picture_body(const uint8_t* p, size_t n, picture_info* pic, bool copy) {
  cursor c(p, n);
  const uint32_t type = c.be32();
  const uint32_t mlen = c.be32();
  cursor mime = c.sub(mlen);
  const uint32_t dlen = c.be32();
  cursor desc = c.sub(dlen);
  const uint32_t w = c.be32(), h = c.be32();
  c.be32();  // colour depth
  c.be32();  // colours
  const uint32_t len = c.be32();
  cursor data = c.sub(len);
  if (!c.ok()) return false;
  pic->type = int(type);
  pic->mime = utf8_clean({reinterpret_cast<const char*>(mime.pos()), mlen});
  pic->description = utf8_clean({reinterpret_cast<const char*>(desc.pos()), dlen});
  pic->bytes = len;
  const std::string_view bytes(reinterpret_cast<const char*>(data.pos()), len);
  pic->mime = settled_mime(pic->mime, bytes.substr(0, 16));
  if (w && h) {
    pic->width = w;
    pic->height = h;
  } else if (!image_size(data.pos(), std::min<size_t>(len, size_probe), &pic->width, &pic->height)) {
    pic->width = pic->height = 0;
  }
  if (copy) pic->data.assign(bytes);
  return true;
}

namespace {

// Bits per pixel and, for an indexed picture, its palette's size: from a
// PNG's IHDR (and its PLTE) or a JPEG's frame header. false
// when the first bytes do not tell; readers (opusinfo among them) want the
// four numbers all known or all zero.
bool colour_depth(const uint8_t* p, size_t n, uint32_t* depth, uint32_t* colours) {
  static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  *colours = 0;
  if (n >= 33 && std::memcmp(p, png_sig, 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0) {
    const uint32_t bits = p[24], type = p[25];
    const uint32_t channels[] = {1, 0, 3, 1, 2, 0, 4};
    if (type > 6 || channels[type] == 0 || bits == 0) return false;
    *depth = bits * channels[type];
    if (type != 3) return true;
    // An indexed picture: the depth of its palette's entries (8 bits each
    // of red, green, blue), and the palette's size, from the PLTE chunk
    // before the image data.
    *depth = 24;
    for (size_t at = 8; at + 8 <= n;) {
      const uint64_t len = load_be(p + at, 4);
      if (std::memcmp(p + at + 4, "PLTE", 4) == 0) {
        *colours = uint32_t(len / 3);
        return *colours != 0;
      }
      if (std::memcmp(p + at + 4, "IDAT", 4) == 0) break;
      at += size_t(std::min<uint64_t>(len + 12, n));
    }
    return false;
  }
  cursor c(p, n);
  if (c.be16() != 0xffd8) return false;
  while (c.ok()) {
    if (c.u8() != 0xff) return false;
    uint8_t marker = c.u8();
    while (marker == 0xff && c.ok()) marker = c.u8();
    if (!c.ok()) return false;
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;
    if (marker == 0xd9 || marker == 0xda) return false;
    const uint32_t len = c.be16();
    if (len < 2) return false;
    cursor seg = c.sub(len - 2);
    if (!c.ok()) return false;
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      const uint32_t precision = seg.u8();
      seg.skip(4);  // height, width
      const uint32_t components = seg.u8();
      if (!seg.ok() || precision == 0 || components == 0) return false;
      *depth = precision * components;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string build_picture_body(const picture_change& pic) {
  const std::string mime = settled_mime(pic.mime, pic.data);
  uint32_t w = 0, h = 0, depth = 0, colours = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pic.data.data());
  const size_t probe = std::min<size_t>(pic.data.size(), size_probe);
  if (!image_size(bytes, probe, &w, &h) || !colour_depth(bytes, probe, &depth, &colours))
    w = h = depth = colours = 0;
  std::string out;
  auto be32 = [&](uint64_t v) {
    uint8_t b[4];
    store_be(b, uint32_t(v), 4);
    out.append(reinterpret_cast<const char*>(b), 4);
  };
  be32(uint32_t(pic.type));
  be32(mime.size());
  out += mime;
  be32(pic.description.size());
  out += pic.description;
  be32(w);
  be32(h);
  be32(depth);
  be32(colours);
  be32(pic.data.size());
  out += pic.data;
  return out;
}

}  // namespace mirelune::lossless::vorbis
