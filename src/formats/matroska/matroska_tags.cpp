// Matroska Tags: read into the document, edited, written back (see
// matroska_tags.h for which Tags speak for the file and how native names
// are made).
//
//   Tags
//     CRC-32?   (ffmpeg writes one in every top-level master)
//     Tag
//       Targets   TargetTypeValue (default 50), TargetType,
//                 TagTrackUID* TagEditionUID* TagChapterUID* TagAttachmentUID*
//       SimpleTag TagName, TagLanguage, TagDefault, TagString | TagBinary,
//                 SimpleTag* (nested: SORT_WITH under TITLE ...)
//
// The common keys by TagName and level (30 track, 50 album, 60 the set):
//   TITLE 30 title, 50 album          ARTIST 30 artist, 50 albumartist
//   PART_NUMBER 30 tracknumber, 50 discnumber ("n/total" split as in Vorbis)
//   TOTAL_PARTS 30 and 50 totaltracks (50 is the disc total when a 30 one
//   exists, TagLib's layout), 60 totaldiscs
//   REPLAYGAIN_GAIN/PEAK 30 track, 50 album
//   SORT_WITH under TITLE/ARTIST: the sort key of what it sorts
//   DATE_RELEASED under ORIGINAL: originaldate
// and at any level: ALBUM, ALBUM_ARTIST (ffmpeg's names), DATE_RECORDED and
// DATE (date), DATE_RELEASED, WRITTEN_BY, REMIXED_BY, SOUND_ENGINEER,
// MIXED_BY, ENCODED_BY, ENCODER_SETTINGS, INITIAL_KEY, ORIGINAL_MEDIA_TYPE,
// CATALOG_NUMBER, and every name the Vorbis vocabulary knows (GENRE,
// COMMENT, ENCODER, MUSICBRAINZ_ALBUMID ...). Keys without a Matroska name
// are written under the Vorbis one at 30, or at 50 for release data.

#include "matroska_tags.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <type_traits>
#include <unordered_map>

#include "tags/vorbis/vorbis_comments.h"
#include "model/document.h"
#include "model/vocabulary.h"
#include "base/text.h"
#include "mirelune_id3.h"

namespace mirelune::lossless::mkv {
namespace {

// Nesting deeper than this is damage, not tagging.
constexpr int max_depth = 32;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool same_name(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

// ---- the vocabulary -------------------------------------------------------------

// The TagNames and target levels of the common keys are the vocabulary
// table's matroska columns. The first name, at the row's level, is where a
// key goes when the file has none of it; a key without a name goes under
// its name upper-cased. Every name is read as its key at any level but a
// name that is the home of several keys (TITLE is title at 30 and album at
// 50): that one is read by its level alone, and at another level it is
// native.

// The sort keys nest as SORT_WITH under the SimpleTag of the key they
// sort. That is a place relative to another key, not a name the table can
// hold, so it stays here; where the file has nothing to nest under, a sort
// key goes flat, at its row's name and level as any key does.
struct sort_key {
  const char* key;
  const char* parent;  // the key of the SimpleTag it nests in
};
constexpr sort_key sort_keys[] = {
    {"titlesort", "title"},
    {"albumsort", "album"},
    {"artistsort", "artist"},
    {"albumartistsort", "albumartist"},
};

// Every SimpleTag's name is looked up, so the table's names are gathered
// once: for each, the rows whose home it is, and the first row naming it.
struct name_rows {
  std::vector<const vocabulary_row*> homes;
  const vocabulary_row* first = nullptr;
};
const std::map<std::string_view, name_rows>& names() {
  static const std::map<std::string_view, name_rows> index = [] {
    std::map<std::string_view, name_rows> m;
    for (const vocabulary_row& r : vocabulary_table()) {
      if (r.matroska[0]) m[r.matroska[0]].homes.push_back(&r);
      for (const char* n : r.matroska)
        if (n && !m[n].first) m[n].first = &r;
    }
    return m;
  }();
  return index;
}

// "Name (guitar)": the role in parentheses after a PERFORMER value.
bool performer_role(std::string_view v, std::string* role) {
  const size_t open = v.rfind(" (");
  if (v.empty() || v.back() != ')' || open == std::string_view::npos || open == 0) return false;
  *role = std::string(v.substr(open + 2, v.size() - open - 3));
  return !role->empty();
}

// The common key of a SimpleTag of a Tag that speaks for the file: its
// names from the outermost, the level the Tag is read at, whether the
// file has a TOTAL_PARTS at 30, and its value (a PERFORMER's role). ""
// when it is native.
std::string key_of(const std::vector<std::string>& path, uint64_t level, bool total30,
                   std::string_view value) {
  if (path.empty() || path.size() > 2) return "";
  if (path.size() == 2) {
    const std::string parent = upper(path[0]), child = upper(path[1]);
    if (child == "SORT_WITH") {
      const std::string of = key_of({path[0]}, level, total30, "");
      for (const sort_key& s : sort_keys)
        if (of == s.parent) return s.key;
      return "";
    }
    if (parent == "ORIGINAL" && child == "DATE_RELEASED") return "originaldate";
    return "";
  }
  const std::string up = upper(path[0]);
  if (up == "TOTAL_PARTS" && level == 50 && total30) return "totaldiscs";
  // The track total's home is at 50, where TagLib writes it; at 30 it is
  // the track total too.
  if (up == "TOTAL_PARTS" && level == 30) return "totaltracks";
  const auto& index = names();
  if (const auto it = index.find(up); it != index.end()) {
    for (const vocabulary_row* r : it->second.homes)
      if (level == r->matroska_level) return std::string(r->key);
    // A name several keys share is read by its level alone.
    if (it->second.homes.size() > 1) return "";
    return std::string(it->second.first->key);
  }
  if (up == "PERFORMER") {
    std::string role;
    return performer_role(value, &role) ? "performer:" + role : "";
  }
  return vorbis::key_of_name(path[0]);
}

// The name and level a key is written at when the file has none of it.
void home_of(const std::string& key, std::string* name, uint64_t* level) {
  const vocabulary_row* r = vocabulary_row_of(key);
  *level = r ? r->matroska_level : 30;
  if (r && r->matroska[0]) {
    *name = r->matroska[0];
    return;
  }
  const size_t colon = key.find(':');
  if (colon != std::string::npos) {
    // A qualifier keeps its spelling: "comment:Rip notes" is
    // "COMMENT:Rip notes", which reads back as that key.
    *name = key.compare(0, 10, "performer:") == 0 ? "PERFORMER" : upper(key.substr(0, colon)) + key.substr(colon);
    return;
  }
  *name = upper(key);
}

}  // namespace

std::string key_home(std::string_view k) {
  const std::string key(k);
  if (key == "originaldate") return "50:ORIGINAL/DATE_RELEASED";
  std::string name;
  uint64_t level;
  home_of(key, &name, &level);
  return std::to_string(level) + ":" + name;
}

namespace {

// ---- reading ------------------------------------------------------------------------

class reader {
 public:
  reader(const uint8_t* d, tags_model* m) : d_(d), m_(m) {}

  void note(const std::string& what) {
    if (m_->damage.empty()) m_->damage = what;
  }

  void tags_element(const ebml::element& e, bool first) {
    ebml::walker w(d_, e.data(), e.end());
    ebml::element c;
    while (w.next(&c)) {
      if (first) m_->parts.push_back(c);
      if (c.id == ebml::id_crc32 && first) m_->crc = true;
      if (c.id == id::tag) m_->tags.push_back(tag(c));
    }
    if (w.damage()) note(std::string("Tags: ") + w.damage());
  }

 private:
  tag_entry tag(const ebml::element& e) {
    tag_entry t;
    t.e = e;
    ebml::walker w(d_, e.data(), e.end());
    ebml::element c;
    while (w.next(&c)) {
      t.parts.push_back(c);
      if (c.id == id::targets) targets(c, &t);
      else if (c.id == id::simple_tag) t.simples.push_back(simple(c, 1));
    }
    if (w.damage()) note(std::string("Tag: ") + w.damage());
    return t;
  }

  void targets(const ebml::element& e, tag_entry* t) {
    ebml::walker w(d_, e.data(), e.end());
    ebml::element c;
    uint64_t v;
    while (w.next(&c)) {
      if (!ebml::read_uint(d_, c, &v)) continue;
      switch (c.id) {
        case id::target_type_value: t->level_given = true; t->level = v; break;
        case id::tag_track_uid: t->uids[0].push_back(v); break;
        case id::tag_edition_uid: t->uids[1].push_back(v); break;
        case id::tag_chapter_uid: t->uids[2].push_back(v); break;
        case id::tag_attachment_uid: t->uids[3].push_back(v); break;
        default: break;
      }
    }
    if (w.damage()) note(std::string("Targets: ") + w.damage());
  }

  simple_tag simple(const ebml::element& e, int depth) {
    simple_tag s;
    s.e = e;
    ebml::walker w(d_, e.data(), e.end());
    ebml::element c;
    while (w.next(&c)) {
      if (c.id == id::simple_tag && depth >= max_depth) {
        note("SimpleTags nested too deep");
        continue;
      }
      s.parts.push_back(c);
      if (c.id == id::tag_name) {
        s.name = ebml::read_string(d_, c);
      } else if (c.id == id::tag_string) {
        s.has_string = true;
        s.value = ebml::read_string(d_, c);
      } else if (c.id == id::tag_binary) {
        s.has_binary = true;
        s.binary_bytes = c.size;
      } else if (c.id == id::simple_tag) {
        s.kids.push_back(simple(c, depth + 1));
      }
    }
    if (w.damage()) note(std::string("SimpleTag: ") + w.damage());
    return s;
  }

  const uint8_t* d_;
  tags_model* m_;
};

// Which Tags speak for the file, and at which level each is read.
void classify(tags_model* m, uint64_t audio_uid) {
  auto scope = [&](const tag_entry& t) {
    if (!t.uids[1].empty() || !t.uids[2].empty() || !t.uids[3].empty()) return false;
    return std::all_of(t.uids[0].begin(), t.uids[0].end(),
                       [&](uint64_t u) { return u == 0 || (audio_uid && u == audio_uid); });
  };
  bool explicit30 = false;
  for (tag_entry& t : m->tags) {
    t.file_scope = scope(t);
    explicit30 |= t.file_scope && t.level_given && t.level == 30;
  }
  for (tag_entry& t : m->tags) t.level_read = t.level_given ? t.level : explicit30 ? 50 : 30;
}

// ---- walking the model --------------------------------------------------------------

// The prefix of a Tag's native names: its level when it states one, then
// the UIDs it is bound to.
std::string native_prefix(bool level_given, uint64_t level, const std::vector<uint64_t> (&uids)[4]) {
  static const char* kinds[4] = {"track", "edition", "chapter", "attachment"};
  std::string out = level_given ? std::to_string(level) + ":" : "";
  std::string binding;
  for (int k = 0; k < 4; k++)
    for (uint64_t u : uids[k]) binding += (binding.empty() ? "" : ",") + std::string(kinds[k]) + "=" + std::to_string(u);
  return binding.empty() ? out : out + binding + ":";
}

std::string path_name(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) out += (out.empty() ? "" : "/") + upper(p);
  return out;
}

// Whether the Tags that speak for the file hold a TOTAL_PARTS read at 30.
bool has_total30(const tags_model& m) {
  for (const tag_entry& t : m.tags)
    if (t.file_scope && t.level_read == 30)
      for (const simple_tag& s : t.simples)
        if (!s.removed && same_name(s.name, "TOTAL_PARTS")) return true;
  return false;
}

// One SimpleTag met in a walk, with where it sits.
template <class Tag, class Simple>
struct visit_of {
  Tag* tag;
  Simple* node;
  Simple* parent;
  std::vector<std::string> path;
  std::string key;  // its common key, "" when native
};
using visit = visit_of<tag_entry, simple_tag>;

// Calls fn(visit&) for every SimpleTag of the model as read (not the ones
// added by edits), outermost first; over a const model, with const ones.
template <class Model, class F>
void each_simple(Model& m, F&& fn) {
  constexpr bool ro = std::is_const_v<Model>;
  using Tag = std::conditional_t<ro, const tag_entry, tag_entry>;
  using Simple = std::conditional_t<ro, const simple_tag, simple_tag>;
  const bool total30 = has_total30(m);
  std::vector<std::string> path;
  auto go = [&](auto& self, Tag& t, Simple& s, Simple* parent) -> void {
    path.push_back(s.name);
    visit_of<Tag, Simple> v{&t, &s, parent, path,
                            t.file_scope ? key_of(path, t.level_read, total30, s.value) : std::string()};
    fn(v);
    for (Simple& k : s.kids) self(self, t, k, &s);
    path.pop_back();
  };
  for (Tag& t : m.tags)
    for (Simple& s : t.simples) go(go, t, s, nullptr);
}

// ---- editing --------------------------------------------------------------------------

simple_tag fresh_simple(const std::string& name, const std::string& value, bool with_value = true) {
  simple_tag s;
  s.fresh = true;
  s.name = name;
  s.has_string = with_value;
  s.value = value;
  return s;
}

class editor {
 public:
  explicit editor(tags_model* m) : m_(m) {}

  int run(const change_set& ch) {
    total30_ = has_total30(*m_);
    std::vector<const field_change*> sorts, plain;
    for (const auto& c : ch.tags)
      (is_sort(c.key) ? sorts : plain).push_back(&c);
    const bool tracks_done = embedded_total(ch, "tracknumber", "totaltracks", "TOTAL_PARTS", 50);
    const bool discs_done = embedded_total(ch, "discnumber", "totaldiscs", "TOTAL_PARTS", 60);
    // Sort keys last: they nest in the SimpleTag of what they sort, as the
    // other changes leave it.
    for (const field_change* c : plain) {
      if (tracks_done && (c->key == "tracknumber" || c->key == "totaltracks")) continue;
      if (discs_done && (c->key == "discnumber" || c->key == "totaldiscs")) continue;
      set_key(*c);
    }
    for (const field_change* c : sorts) set_sort(*c);
    for (const auto& c : ch.native) {
      if (c.key.compare(0, 11, "attachment:") == 0) continue;
      if (set_native(c) != 0) return -1;
    }
    return 0;
  }

 private:
  static bool is_sort(const std::string& key) {
    return std::any_of(std::begin(sort_keys), std::end(sort_keys),
                       [&](const sort_key& s) { return key == s.key; });
  }

  std::vector<visit> occurrences(const std::string& key) {
    std::vector<visit> out;
    each_simple(*m_, [&](visit& v) {
      if (!v.node->removed && !v.key.empty() && v.key == key && v.node->has_string) out.push_back(v);
    });
    return out;
  }

  static const field_change* find_change(const change_set& ch, const char* key) {
    for (const auto& c : ch.tags)
      if (c.key == key) return &c;
    return nullptr;
  }

  // Puts `values` at the first occurrence (its name, language and nested
  // tags kept), the rest right after it; the other occurrences go.
  // false when there was none to put them at.
  static bool place(const std::vector<visit>& at, const std::vector<std::string>& values, bool remove) {
    for (const visit& v : at) v.node->removed = true;
    if (remove || at.empty()) return !at.empty() || remove;
    simple_tag* first = at[0].node;
    first->removed = false;
    if (first->value != values[0]) first->dirty = true;
    first->value = values[0];
    for (size_t i = 1; i < values.size(); i++) first->after.push_back(fresh_simple(first->name, values[i]));
    return true;
  }

  // The Tag a new SimpleTag at `level` goes into: the first one that
  // speaks for the file at that level, one without UIDs preferred; else a
  // new Tag. Album ones go before the others, so that a reader that lets
  // the last Tag win (ffmpeg) still shows the track's values.
  tag_entry* home_tag(uint64_t level) {
    tag_entry* bound = nullptr;
    for (tag_entry& t : m_->tags) {
      if (!t.file_scope || t.level_read != level) continue;
      if (t.uids[0].empty()) return &t;
      if (!bound) bound = &t;
    }
    if (bound) return bound;
    auto& list = level >= 50 ? m_->added_front : m_->added_back;
    for (tag_entry& t : list)
      if (t.level == level) return &t;
    tag_entry t;
    t.fresh = true;
    t.level_given = true;
    t.level = level;
    t.file_scope = true;
    t.level_read = level;
    list.push_back(std::move(t));
    return &list.back();
  }

  void add_new(const std::string& name, uint64_t level, const std::vector<std::string>& values) {
    tag_entry* t = home_tag(level);
    for (const auto& v : values) (t->fresh ? t->simples : t->appended).push_back(fresh_simple(name, v));
  }

  void set_key(const field_change& c) {
    std::vector<std::string> values = c.values;
    if (c.key.compare(0, 10, "performer:") == 0)
      for (auto& v : values) v += " (" + c.key.substr(10) + ")";
    const std::vector<visit> at = occurrences(c.key);
    if (place(at, values, c.remove) || c.remove) return;
    if (c.key == "originaldate") {
      // DATE_RELEASED in an ORIGINAL SimpleTag at the album level.
      tag_entry* t = home_tag(50);
      for (simple_tag& s : t->simples)
        if (!s.removed && same_name(s.name, "ORIGINAL")) {
          for (const auto& v : c.values) s.new_kids.push_back(fresh_simple("DATE_RELEASED", v));
          return;
        }
      simple_tag original = fresh_simple("ORIGINAL", "", false);
      for (const auto& v : c.values) original.new_kids.push_back(fresh_simple("DATE_RELEASED", v));
      (t->fresh ? t->simples : t->appended).push_back(std::move(original));
      return;
    }
    std::string name;
    uint64_t level;
    home_of(c.key, &name, &level);
    add_new(name, level, values);
  }

  void set_sort(const field_change& c) {
    const std::vector<visit> at = occurrences(c.key);
    if (place(at, c.values, c.remove) || c.remove) return;
    const sort_key* s = nullptr;
    for (const sort_key& k : sort_keys)
      if (c.key == k.key) s = &k;
    const std::vector<visit> parents = occurrences(s->parent);
    if (!parents.empty() && parents[0].path.size() == 1) {
      for (const auto& v : c.values) parents[0].node->new_kids.push_back(fresh_simple("SORT_WITH", v));
      return;
    }
    std::string name;
    uint64_t level;
    home_of(c.key, &name, &level);
    add_new(name, level, c.values);
  }

  // A number with its total inside ("3/12", as ffmpeg writes PART_NUMBER)
  // and no separate total: a change to either part rebuilds "n/total".
  // true when it handled both keys.
  bool embedded_total(const change_set& ch, const char* number_key, const char* total_key,
                      const char* total_name, uint64_t total_level) {
    const field_change* num = find_change(ch, number_key);
    const field_change* tot = find_change(ch, total_key);
    if (!num && !tot) return false;
    const auto nums = occurrences(number_key);
    if (nums.empty() || !totals_apart(total_key)) return false;
    std::string n, t;
    if (!split_total(nums[0].node->value, &n, &t)) return false;
    const bool has_n = num ? !num->remove && !num->values.empty() : true;
    const bool has_t = tot ? !tot->remove && !tot->values.empty() : true;
    const std::string new_n = num && has_n ? num->values[0] : n;
    const std::string new_t = tot && has_t ? tot->values[0] : t;
    if (has_n) {
      const bool own_total = num && new_n.find('/') != std::string::npos;
      std::vector<std::string> values = {has_t && !own_total ? new_n + "/" + new_t : new_n};
      if (num)
        for (size_t i = 1; i < num->values.size(); i++) values.push_back(num->values[i]);
      place(nums, values, false);
    } else {
      place(nums, {}, true);
      // The total outlives its number in a SimpleTag of its own.
      if (has_t) add_new(total_name, total_level, {new_t});
    }
    return true;
  }

  // Whether no SimpleTag of its own holds the total (it is inside the
  // number, if anywhere).
  bool totals_apart(const char* total_key) {
    bool own = false;
    each_simple(*m_, [&](visit& v) {
      own |= !v.node->removed && v.key == total_key;
    });
    return !own;
  }

  // ---- native names ----

  struct native_name {
    bool level_given = false;
    uint64_t level = 50;
    std::vector<uint64_t> uids[4];
    std::vector<std::string> path;
  };

  static bool parse_native(const std::string& s, native_name* out) {
    std::string rest = s;
    auto digits = [](std::string_view t) {
      return !t.empty() && t.size() <= 19 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    size_t colon = rest.find(':');
    if (colon != std::string::npos && digits(std::string_view(rest).substr(0, colon))) {
      out->level_given = true;
      out->level = std::stoull(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
    colon = rest.find(':');
    if (colon != std::string::npos && rest.find('=') < colon) {
      static const char* kinds[4] = {"track", "edition", "chapter", "attachment"};
      std::string_view list = std::string_view(rest).substr(0, colon);
      while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos || !digits(item.substr(eq + 1))) return false;
        int k = -1;
        for (int i = 0; i < 4; i++)
          if (item.substr(0, eq) == kinds[i]) k = i;
        if (k < 0) return false;
        out->uids[k].push_back(std::stoull(std::string(item.substr(eq + 1))));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
      rest = rest.substr(colon + 1);
    }
    size_t at = 0;
    while (true) {
      const size_t slash = rest.find('/', at);
      out->path.push_back(rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (out->path.back().empty()) return false;
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    return true;
  }

  static bool same_targets(const tag_entry& t, const native_name& n) {
    if (t.level_given != n.level_given || (n.level_given && t.level != n.level)) return false;
    for (int k = 0; k < 4; k++) {
      std::vector<uint64_t> a = t.uids[k], b = n.uids[k];
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a != b) return false;
    }
    return true;
  }

  int set_native(const field_change& c) {
    native_name n;
    if (!parse_native(c.key, &n)) {
      id3_set_error("not a Matroska native name: %s", c.key.c_str());
      return -1;
    }
    for (const auto& p : n.path)
      if (std::any_of(p.begin(), p.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; })) {
        id3_set_error("native name %s: tag names are written in upper case, as the document shows them",
                      c.key.c_str());
        return -1;
      }
    // A name the common view shows under a key is edited there, so that
    // one field never has two ways in.
    tag_entry probe;
    for (int k = 0; k < 4; k++) probe.uids[k] = n.uids[k];
    probe.level_given = n.level_given;
    probe.level = n.level;
    bool explicit30 = false;
    for (const tag_entry& t : m_->tags) explicit30 |= t.file_scope && t.level_given && t.level == 30;
    const bool scope = std::none_of(n.uids + 1, n.uids + 4, [](const auto& u) { return !u.empty(); }) &&
                       std::all_of(n.uids[0].begin(), n.uids[0].end(), [&](uint64_t u) {
                         return u == 0 || (audio_uid() && u == audio_uid());
                       });
    if (scope) {
      const uint64_t level = n.level_given ? n.level : explicit30 ? 50 : 30;
      const std::string key = key_of(n.path, level, total30_, "");
      if (!key.empty()) {
        id3_set_error("%s is the common key %s: set it under tags", c.key.c_str(), key.c_str());
        return -1;
      }
    }
    std::vector<visit> at;
    each_simple(*m_, [&](visit& v) {
      if (v.node->removed || !same_targets(*v.tag, n) || v.path.size() != n.path.size()) return;
      for (size_t i = 0; i < n.path.size(); i++)
        if (!same_name(v.path[i], n.path[i])) return;
      at.push_back(v);
    });
    if (!at.empty() && at[0].node->has_binary && !c.remove) {
      id3_set_error("native field '%s' is binary: it can only be removed", c.key.c_str());
      return -1;
    }
    if (place(at, c.values, c.remove) || c.remove) return 0;
    if (n.path.size() > 1) {
      // Nested: into the first SimpleTag of the parent's path.
      std::vector<std::string> parent(n.path.begin(), n.path.end() - 1);
      simple_tag* holder = nullptr;
      each_simple(*m_, [&](visit& v) {
        if (holder || v.node->removed || !same_targets(*v.tag, n) || v.path.size() != parent.size()) return;
        for (size_t i = 0; i < parent.size(); i++)
          if (!same_name(v.path[i], parent[i])) return;
        holder = v.node;
      });
      if (!holder) {
        id3_set_error("cannot update: native %s: no SimpleTag %s to hold it", c.key.c_str(),
                      path_name(parent).c_str());
        return -1;
      }
      for (const auto& v : c.values) holder->new_kids.push_back(fresh_simple(n.path.back(), v));
      return 0;
    }
    tag_entry* t = nullptr;
    for (tag_entry& x : m_->tags)
      if (same_targets(x, n)) {
        t = &x;
        break;
      }
    if (!t)
      for (tag_entry& x : m_->added_back)
        if (same_targets(x, n)) t = &x;
    if (!t) {
      tag_entry fresh = probe;
      fresh.fresh = true;
      fresh.file_scope = scope;
      m_->added_back.push_back(std::move(fresh));
      t = &m_->added_back.back();
    }
    for (const auto& v : c.values) (t->fresh ? t->simples : t->appended).push_back(fresh_simple(n.path[0], v));
    return 0;
  }

  uint64_t audio_uid() const { return m_->audio_uid; }

  tags_model* m_;
  bool total30_ = false;
};

// ---- writing ----------------------------------------------------------------------------

bool simple_changed(const simple_tag& s) {
  if (s.fresh || s.dirty || !s.new_kids.empty()) return true;
  for (const simple_tag& k : s.kids)
    if (k.removed || !k.after.empty() || simple_changed(k)) return true;
  return false;
}

bool tag_changed(const tag_entry& t) {
  if (t.fresh || !t.appended.empty()) return true;
  for (const simple_tag& s : t.simples)
    if (s.removed || !s.after.empty() || simple_changed(s)) return true;
  return false;
}

// Whether a master held a CRC-32 element: a rewritten one gets it anew.
bool has_crc(const std::vector<ebml::element>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const ebml::element& e) { return e.id == ebml::id_crc32; });
}

void raw(ebml::bytes& out, const uint8_t* d, const ebml::element& e) {
  out.insert(out.end(), d + e.off, d + e.end());
}

// The width a rewritten element's size field keeps: the old one where the
// new size fits it.
int keep_width(const ebml::element& e, bool fresh, uint64_t size) {
  return !fresh && ebml::size_fits(size, e.size_width) ? e.size_width : 1;
}

void put_simple(ebml::bytes& out, const uint8_t* d, const simple_tag& s);

void put_simples(ebml::bytes& out, const uint8_t* d, const simple_tag& s) {
  if (!s.removed) put_simple(out, d, s);
  for (const simple_tag& a : s.after) put_simple(out, d, a);
}

void put_simple(ebml::bytes& out, const uint8_t* d, const simple_tag& s) {
  if (!simple_changed(s)) {
    raw(out, d, s.e);
    return;
  }
  ebml::bytes body;
  if (s.fresh) {
    ebml::put_string(body, id::tag_name, s.name);
    if (s.has_string) ebml::put_string(body, id::tag_string, s.value);
  } else {
    size_t kid = 0;
    bool string_done = false;
    for (const ebml::element& p : s.parts) {
      if (p.id == ebml::id_crc32) continue;  // made anew below
      if (p.id == id::tag_string) {
        ebml::put_string(body, id::tag_string, s.value);
        string_done = true;
      } else if (p.id == id::simple_tag) {
        if (kid < s.kids.size()) put_simples(body, d, s.kids[kid++]);
      } else {
        raw(body, d, p);
        // A SimpleTag that held no text gets it after its name.
        if (p.id == id::tag_name && s.has_string && !string_done &&
            std::none_of(s.parts.begin(), s.parts.end(), [](const ebml::element& x) { return x.id == id::tag_string; })) {
          ebml::put_string(body, id::tag_string, s.value);
          string_done = true;
        }
      }
    }
  }
  for (const simple_tag& k : s.new_kids) put_simple(body, d, k);
  if (has_crc(s.parts)) body = ebml::with_crc(body);
  ebml::put_element(out, id::simple_tag, body, keep_width(s.e, s.fresh, body.size()));
}

// A Tag's bytes; empty when none of its SimpleTags is left.
ebml::bytes tag_bytes(const uint8_t* d, const tag_entry& t) {
  ebml::bytes out;
  if (!tag_changed(t)) {
    raw(out, d, t.e);
    return out;
  }
  ebml::bytes body, simples;
  if (t.fresh) {
    ebml::bytes targets;
    if (t.level_given) ebml::put_uint(targets, id::target_type_value, t.level);
    static const uint32_t uid_ids[4] = {id::tag_track_uid, id::tag_edition_uid, id::tag_chapter_uid,
                                        id::tag_attachment_uid};
    for (int k = 0; k < 4; k++)
      for (uint64_t u : t.uids[k]) ebml::put_uint(targets, uid_ids[k], u);
    ebml::put_element(body, id::targets, targets);
    for (const simple_tag& s : t.simples) put_simple(simples, d, s);
  } else {
    size_t at = 0;
    bool placed = false;
    // Where the appended SimpleTags go: after the last SimpleTag.
    size_t last_simple = 0;
    for (size_t i = 0; i < t.parts.size(); i++)
      if (t.parts[i].id == id::simple_tag) last_simple = i;
    for (size_t i = 0; i < t.parts.size(); i++) {
      const ebml::element& p = t.parts[i];
      if (p.id == ebml::id_crc32) {
        // made anew below
      } else if (p.id == id::simple_tag) {
        ebml::bytes one;
        if (at < t.simples.size()) put_simples(one, d, t.simples[at++]);
        simples.insert(simples.end(), one.begin(), one.end());
        body.insert(body.end(), one.begin(), one.end());
      } else {
        raw(body, d, p);
      }
      if (i == last_simple && !placed) {
        for (const simple_tag& a : t.appended) {
          ebml::bytes one;
          put_simple(one, d, a);
          simples.insert(simples.end(), one.begin(), one.end());
          body.insert(body.end(), one.begin(), one.end());
        }
        placed = true;
      }
    }
    if (!placed)
      for (const simple_tag& a : t.appended) {
        ebml::bytes one;
        put_simple(one, d, a);
        simples.insert(simples.end(), one.begin(), one.end());
        body.insert(body.end(), one.begin(), one.end());
      }
  }
  if (simples.empty()) return out;
  if (t.fresh) body.insert(body.end(), simples.begin(), simples.end());
  if (has_crc(t.parts)) body = ebml::with_crc(body);
  ebml::put_element(out, id::tag, body, keep_width(t.e, t.fresh, body.size()));
  return out;
}

}  // namespace

// ---- the model ---------------------------------------------------------------------------

void read_tags(const uint8_t* d, const layout& l, uint64_t audio_uid, tags_model* out) {
  *out = tags_model();
  out->audio_uid = audio_uid;
  reader r(d, out);
  for (const ebml::element& e : l.elements) {
    if (e.id != id::tags) continue;
    if (e.end() > l.seg_end) {
      r.note("Tags runs past the end of the Segment");
      continue;
    }
    if (out->elements++ == 0) out->e = e;
    r.tags_element(e, out->elements == 1);
  }
  classify(out, audio_uid);
}

bool title_from_info(const tags_model& m) {
  bool found = false;
  each_simple(m, [&](auto& v) { found |= v.key == "title" && v.node->has_string; });
  return !found;
}

void tags_to_document(const tags_model& m, const std::string& info_title, document* doc) {
  // Values per key, grouped by the SimpleTag name and Tag that held them,
  // so that the same values under two names or in two Tags (ALBUM_ARTIST
  // and ARTIST at 50, the ENCODER of two Tags) show once.
  struct group {
    std::string source;
    std::vector<std::string> values;
  };
  struct keyed {
    std::string key;
    std::vector<group> groups;
  };
  std::vector<keyed> keys;
  std::unordered_map<std::string, size_t> key_at;  // a key's place in `keys`
  auto add = [&](const std::string& key, const std::string& source, std::string value) {
    const auto [at_key, fresh] = key_at.try_emplace(key, keys.size());
    if (fresh) keys.push_back(keyed{key, {}});
    keyed* k = &keys[at_key->second];
    auto g = std::find_if(k->groups.begin(), k->groups.end(), [&](const group& x) { return x.source == source; });
    if (g == k->groups.end()) g = k->groups.insert(k->groups.end(), group{source, {}});
    g->values.push_back(std::move(value));
  };

  bool track_total = false, disc_total = false;
  each_simple(m, [&](auto& v) {
    track_total |= v.key == "totaltracks";
    disc_total |= v.key == "totaldiscs";
  });
  if (title_from_info(m) && !info_title.empty()) add("title", "Info", utf8_clean(info_title));

  field_index native(&doc->native);
  each_simple(m, [&](auto& v) {
    const simple_tag& s = *v.node;
    const std::string source = std::to_string(v.tag - m.tags.data()) + "/" + path_name(v.path);
    if (!v.key.empty() && s.has_string) {
      std::string value = utf8_clean(s.value);
      std::string number, total;
      if ((v.key == "tracknumber" || v.key == "discnumber") && split_total(value, &number, &total)) {
        add(v.key, source, number);
        const bool tracks = v.key == "tracknumber";
        if (!(tracks ? track_total : disc_total) && !total.empty())
          add(tracks ? "totaltracks" : "totaldiscs", source + "/", total);
        return;
      }
      if (v.key.compare(0, 10, "performer:") == 0) value = value.substr(0, value.rfind(" ("));
      add(v.key, source, value);
      return;
    }
    if (!v.key.empty() && !s.has_binary) return;  // holds only nested tags
    if (!s.has_string && !s.has_binary && !s.kids.empty()) return;
    const std::string name =
        utf8_clean(native_prefix(v.tag->level_given, v.tag->level, v.tag->uids) + path_name(v.path));
    field& f = native.at(name);
    if (s.has_binary) {
      f.binary = true;
      f.values.clear();
      f.binary_bytes += s.binary_bytes;
    } else if (!f.binary) {
      f.values.push_back(utf8_clean(s.value));
    }
  });

  field_index tags(&doc->tags);
  for (const auto& k : keys) {
    field& f = tags.at(k.key);
    std::vector<const std::vector<std::string>*> shown;
    for (const auto& g : k.groups) {
      if (std::any_of(shown.begin(), shown.end(), [&](auto* s) { return *s == g.values; })) continue;
      shown.push_back(&g.values);
      f.values.insert(f.values.end(), g.values.begin(), g.values.end());
    }
  }
}

int apply_tag_changes(tags_model* m, const change_set& ch) { return editor(m).run(ch); }

bool tags_changed(const tags_model& m) {
  if (!m.added_front.empty() || !m.added_back.empty()) return true;
  return std::any_of(m.tags.begin(), m.tags.end(), tag_changed);
}

ebml::bytes serialise_tags(const uint8_t* d, const tags_model& m) {
  ebml::bytes body;
  bool any = false;
  auto put = [&](const tag_entry& t) {
    const ebml::bytes b = tag_bytes(d, t);
    any |= !b.empty();
    body.insert(body.end(), b.begin(), b.end());
  };
  for (const tag_entry& t : m.added_front) put(t);
  size_t next = 0;
  for (const ebml::element& p : m.parts) {
    if (p.id == ebml::id_crc32) continue;
    if (p.id == id::tag) {
      if (next < m.tags.size()) put(m.tags[next++]);
    } else {
      raw(body, d, p);
    }
  }
  for (const tag_entry& t : m.added_back) put(t);
  if (!any) return {};
  if (m.crc) body = ebml::with_crc(body);
  ebml::bytes out;
  ebml::put_element(out, id::tags, body, m.elements ? keep_width(m.e, false, body.size()) : 1);
  return out;
}

}  // namespace mirelune::lossless::mkv
