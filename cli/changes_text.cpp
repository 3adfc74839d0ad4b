// The changes object of an update (changes_text.h). The tag options build
// their members in the order the library reports keys by:
//   {"tags":{...},"options":{...},"native":{...},"pictures":[...]}
// and, with --changes, are merged into its object: a member it lacks is
// added after its own, a key or option it already names is bad usage.
#include "changes_text.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "mirelune_id3.h"
#include "suggest.h"
#include "usage_error.h"

namespace mirelune_cli {

const char* const six_names[6] = {"title", "artist", "album", "genre", "date", "track"};

namespace {

// ---- JSON values ------------------------------------------------------------

jvalue string_value(const std::string& s) { return jvalue{jvalue::string_v, s, {}, {}}; }
jvalue object_value() { return jvalue{jvalue::object_v, {}, {}, {}}; }
jvalue array_value() { return jvalue{jvalue::array_v, {}, {}, {}}; }
jvalue null_value() { return jvalue{jvalue::null_v, "null", {}, {}}; }

jvalue* member(jvalue& object, const std::string& key) {
  for (size_t i = 0; i < object.keys.size(); i++)
    if (object.keys[i] == key) return &object.items[i];
  return nullptr;
}

void add_member(jvalue& object, const std::string& key, jvalue v) {
  object.keys.push_back(key);
  object.items.push_back(std::move(v));
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// ---- the members the options make ----------------------------------------------

// An object of keys, each an array of values or null (removed): those set
// in the order first given, then those removed.
struct key_list {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, bool> removed;
  bool has(const std::string& k) const { return values.count(k) || removed.count(k); }
  jvalue object() const {
    jvalue o = object_value();
    for (const std::string& k : order) {
      if (removed.count(k)) continue;
      jvalue a = array_value();
      for (const std::string& v : values.at(k)) a.items.push_back(string_value(v));
      add_member(o, k, std::move(a));
    }
    for (const std::string& k : order)
      if (removed.count(k)) add_member(o, k, null_value());
    return o;
  }
};

// The six-tag options (or --json) as common keys: the track number "n/m"
// is split into its two keys, and a number alone drops the total, as a
// whole-tag write of "n" would. Set values first, in the tags object's
// order, then the removals.
void add_six(const edit_options& o, key_list* tags) {
  std::map<std::string, std::string> six = o.six;
  if (o.has_json) {
    id3_tags t;
    id3_tags_init(&t);
    if (id3_tags_from_json(&t, o.json.c_str()) == 0) {
      const char* values[] = {t.title, t.artist, t.album, t.genre, t.date, t.track};
      for (size_t i = 0; i < 6; i++)
        if (values[i]) six[six_names[i]] = values[i];
    }
    id3_tags_free(&t);
  }
  std::vector<std::string> removals;
  for (const char* name : six_names) {
    auto it = six.find(name);
    if (it == six.end()) continue;
    if (std::strcmp(name, "track") != 0) {
      tags->order.push_back(name);
      tags->values[name] = {it->second};
      continue;
    }
    const size_t slash = it->second.find('/');
    tags->order.push_back("tracknumber");
    tags->values["tracknumber"] = {it->second.substr(0, slash)};
    if (slash == std::string::npos) {
      removals.push_back("totaltracks");
    } else {
      tags->order.push_back("totaltracks");
      tags->values["totaltracks"] = {it->second.substr(slash + 1)};
    }
  }
  for (const std::string& k : removals) {
    tags->order.push_back(k);
    tags->removed[k] = true;
  }
}

std::string native_name(const std::string& key) {
  return key.rfind("native:", 0) == 0 ? key.substr(7) : key;
}

void check_common(const std::string& key) {
  if (!common_vocabulary().has(key)) throw usage_error{unknown_key_message(key)};
}

// --set and --delete into the two key lists; a key set twice by different
// options, or set and deleted, is bad usage.
void add_edits(const edit_options& o, key_list* tags, key_list* native) {
  std::map<std::string, bool> from_six;
  for (const std::string& k : tags->order) from_six[k] = true;
  std::map<std::string, bool> deleted;
  for (const key_edit& e : o.edits) {
    const bool common = names_common_key(e.key);
    const std::string key = common ? e.key : native_name(e.key);
    if (common) check_common(key);
    if (common && from_six.count(key)) throw usage_error{"the key '" + key + "' is given twice"};
    key_list& list = common ? *tags : *native;
    const std::string seen = (common ? "t:" : "n:") + key;
    if (e.remove) {
      if (list.values.count(key)) throw usage_error{"the key '" + key + "' is both set and deleted"};
      if (!deleted[seen]) {
        list.order.push_back(key);
        list.removed[key] = true;
      }
      deleted[seen] = true;
      continue;
    }
    if (deleted[seen]) throw usage_error{"the key '" + key + "' is both set and deleted"};
    if (!list.values.count(key)) list.order.push_back(key);
    list.values[key].push_back(e.value);  // a repeated --set gives several values
  }
}

jvalue number_value(long n) { return jvalue{jvalue::number_v, std::to_string(n), {}, {}}; }

// The update options the flags give, by their names in "options".
std::vector<std::pair<std::string, jvalue>> flag_options(const edit_options& o) {
  std::vector<std::pair<std::string, jvalue>> out;
  if (o.strip) out.push_back({"strip", jvalue{jvalue::bool_v, "true", {}, {}}});
  if (o.padding >= 0) out.push_back({"padding", number_value(o.padding)});
  if (!o.id3v1.empty()) out.push_back({"id3v1", string_value(o.id3v1)});
  if (!o.id3_version.empty()) out.push_back({"id3_version", string_value(o.id3_version)});
  return out;
}

const char* flag_of(const std::string& option) {
  if (option == "padding") return "--padding";
  if (option == "id3v1") return "--id3v1";
  if (option == "id3_version") return "--id3-version";
  return "strip";
}

jvalue picture_entry(const picture_add& p) {
  jvalue e = object_value();
  add_member(e, "file", string_value(p.file));
  add_member(e, "type", number_value(p.type));
  return e;
}

// How many pictures the file holds now: the elements of the "pictures"
// array of its document. -1 with the library's message.
int picture_count(const std::string& file) {
  char* json = id3_read_all(file.c_str());
  if (!json) return -1;
  jvalue doc;
  const bool ok = parse_json(json, &doc);
  id3_free_string(json);
  const jvalue* pictures = ok ? doc.get("pictures") : nullptr;
  return pictures ? int(pictures->items.size()) : 0;
}

}  // namespace

// ---- the vocabulary ------------------------------------------------------------

bool vocabulary::has(const std::string& key) const {
  const size_t colon = key.find(':');
  if (colon != std::string::npos)
    return colon + 1 < key.size() &&
           std::find(families.begin(), families.end(), key.substr(0, colon)) != families.end();
  // The ambiguous MusicBrainz name, taken for the recording id.
  return key == "musicbrainz_trackid" || std::binary_search(keys.begin(), keys.end(), key);
}

const vocabulary& common_vocabulary() {
  static const vocabulary v = [] {
    vocabulary out;
    char* text = id3_keys(nullptr);
    if (!text) throw std::runtime_error(std::string("cannot list the common keys: ") + id3_last_error());
    jvalue doc;
    const bool ok = parse_json(text, &doc);
    id3_free_string(text);
    const jvalue* keys = ok ? doc.get("keys") : nullptr;
    if (!keys) throw std::runtime_error("cannot list the common keys: unreadable list");
    for (const jvalue& k : keys->items) {
      const jvalue* name = k.get("key");
      if (!name) continue;
      const size_t colon = name->text.find(':');
      if (colon == std::string::npos)
        out.keys.push_back(name->text);
      else
        out.families.push_back(name->text.substr(0, colon));
    }
    std::sort(out.keys.begin(), out.keys.end());
    return out;
  }();
  return v;
}

bool names_common_key(const std::string& key) {
  const std::string base = key.substr(0, key.find(':'));
  if (base.empty() || base == "native" || base[0] < 'a' || base[0] > 'z') return false;
  // "album-artist" and "album artist" are misspelt keys, not native names.
  return base.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_- ") == std::string::npos;
}

std::string unknown_key_message(const std::string& key) {
  const vocabulary& v = common_vocabulary();
  const size_t colon = key.find(':');
  std::string hint;
  if (colon != std::string::npos && colon + 1 < key.size()) {
    // A misspelt family keeps its qualifier.
    std::vector<std::string> near = nearest(key.substr(0, colon), v.families);
    for (std::string& n : near) n += key.substr(colon);
    if (!near.empty()) hint = " (did you mean " + near[0] + "?)";
  } else {
    std::vector<std::string> words = v.keys;
    words.insert(words.end(), v.families.begin(), v.families.end());
    hint = did_you_mean(colon == std::string::npos ? key : key.substr(0, colon), words);
  }
  if (hint.empty()) {
    const std::string name = upper(key.substr(0, colon));
    hint = " (see \"mirelune-tag keys\"; a field of a format's own is set by its native name, such as TXXX:" +
           name + " in ID3v2 or " + name + " in Vorbis comments)";
  }
  return "unknown key '" + key + "'" + hint;
}

// ---- the changes -----------------------------------------------------------------

changes_text::changes_text(const edit_options& o) : o_(o) {
  key_list tags, native;
  add_six(o, &tags);
  add_edits(o, &tags, &native);
  const auto options = flag_options(o);
  const bool own = !tags.order.empty() || !native.order.empty() || !options.empty() ||
                   o.remove_pictures || !o.add_pictures.empty() || o.has_chapters;

  root_ = object_value();
  if (o.has_changes) {
    jvalue given;
    const bool parsed = parse_json(o.changes, &given);
    if (parsed && given.kind == jvalue::object_v) {
      // Its keys are checked here too, so that a misspelt one is told once.
      if (jvalue* t = member(given, "tags"); t && t->kind == jvalue::object_v)
        for (const std::string& k : t->keys) check_common(k);
    }
    if (!own) {
      as_given_ = true;  // the library judges it, with its own message
      return;
    }
    if (!parsed || given.kind != jvalue::object_v) {
      id3_update("", o.changes.c_str());
      throw usage_error{std::string("--changes: ") + id3_last_error() +
                        "; the other tag options are merged into an object"};
    }
    root_ = std::move(given);
  }

  // Each member the options make, merged into the one --changes gives.
  auto merge = [&](const char* name, const key_list& list, const char* what) {
    if (list.order.empty()) return;
    jvalue* at = member(root_, name);
    if (!at) {
      add_member(root_, name, list.object());
      return;
    }
    if (at->kind != jvalue::object_v)
      throw usage_error{std::string("--changes: \"") + name + "\" must be an object to take the " + what +
                        " options"};
    const jvalue mine = list.object();
    for (size_t i = 0; i < mine.keys.size(); i++) {
      if (member(*at, mine.keys[i]))
        throw usage_error{"the key '" + mine.keys[i] + "' is given twice: in --changes and as an option"};
      add_member(*at, mine.keys[i], mine.items[i]);
    }
  };
  if (!o.has_changes) add_member(root_, "tags", tags.object());  // always there, as before
  else merge("tags", tags, "tag");
  if (!options.empty()) {
    jvalue* at = member(root_, "options");
    if (!at) {
      add_member(root_, "options", object_value());
      at = &root_.items.back();
    } else if (at->kind != jvalue::object_v) {
      throw usage_error{"--changes: \"options\" must be an object to take --padding, --id3v1 and --id3-version"};
    }
    for (const auto& [name, value] : options) {
      if (member(*at, name))
        throw usage_error{"the option '" + name + "' is given twice: in --changes and as " + flag_of(name)};
      add_member(*at, name, value);
    }
  }
  merge("native", native, "native");

  if (o.has_chapters) {
    jvalue given;
    parse_json("{" + o.chapters + "}", &given);  // made by chapters_members
    for (size_t i = 0; i < given.keys.size(); i++) {
      if (member(root_, given.keys[i]))
        throw usage_error{"the " + given.keys[i] + " are given twice: in --changes and as --chapters"};
      add_member(root_, given.keys[i], given.items[i]);
    }
  }

  if (o.remove_pictures || !o.add_pictures.empty()) {
    jvalue* at = member(root_, "pictures");
    if (at && o.remove_pictures)
      throw usage_error{"the pictures are given twice: in --changes and as --remove-pictures"};
    if (at) {
      if (at->kind != jvalue::array_v)
        throw usage_error{"--changes: \"pictures\" must be an array to take --add-picture"};
      for (const picture_add& p : o.add_pictures) at->items.push_back(picture_entry(p));
    } else {
      file_pictures_ = !o.remove_pictures;
      jvalue list = array_value();
      for (const picture_add& p : o.add_pictures) list.items.push_back(picture_entry(p));
      add_member(root_, "pictures", std::move(list));
    }
  }
}

int changes_text::for_file(const std::string& file, std::string* out) const {
  out->clear();
  if (as_given_) {
    *out = o_.changes;
    return 0;
  }
  if (!file_pictures_) {
    append_json(*out, root_);
    return 0;
  }
  // Every picture the file has is kept, in its place, before those added.
  const int keep = picture_count(file);
  if (keep < 0) return -1;
  jvalue root = root_;
  jvalue* list = member(root, "pictures");
  jvalue kept = array_value();
  for (int i = 0; i < keep; i++) {
    jvalue e = object_value();
    add_member(e, "keep", number_value(i));
    kept.items.push_back(std::move(e));
  }
  kept.items.insert(kept.items.end(), list->items.begin(), list->items.end());
  *list = std::move(kept);
  append_json(*out, root);
  return 0;
}

}  // namespace mirelune_cli
