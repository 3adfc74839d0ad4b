// Where the common keys live: for each key of the vocabulary, the native
// field a new value of it goes into in each tag format the library
// writes, as id3_keys renders it. Every answer comes from the format's own
// lookup, the one its writer places a new field by, so the list cannot say
// one thing while an update does another.
//
//   {"tags":["id3v2.4","id3v2.3","vorbis","mp4","asf","matroska","apev2"],
//    "formats":{"mp3":["id3v2.4","id3v2.3"],"flac":["vorbis"],...},
//    "keys":[{"key":"album","homes":{"id3v2.4":"TALB","id3v2.3":"TALB",
//             "vorbis":"ALBUM","mp4":"©alb","asf":"WM/AlbumTitle",
//             "matroska":"50:TITLE"}},
//            {"key":"comment:DESC","homes":{...}}, ...]}
//
// A home of null: the tag format has no place for the key (an update
// setting it there is refused). The families are listed with a stand-in
// qualifier, DESC or ROLE.

#include <yyjson.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "formats/asf/asf_layout.h"
#include "formats/matroska/matroska_tags.h"
#include "base/errors.h"
#include "model/vocabulary.h"
#include "tags/apev2/apev2_tag.h"
#include "mirelune_id3.h"
#include "tags/vorbis/vorbis_comments.h"

using namespace mirelune::lossless;
using mirelune::at_edge;

namespace {

// ---- the tag formats and the containers that carry them -------------------------

struct tag_format {
  const char* name;
  std::string (*home)(std::string_view key);
};

std::string id3v24_home(std::string_view key) { return id3_key_home(key, 4); }
std::string id3v23_home(std::string_view key) { return id3_key_home(key, 3); }
std::string vorbis_home(std::string_view key) { return vorbis::name_for_key(key); }
std::string asf_home(std::string_view key) { return asf::key_home(std::string(key)); }
std::string matroska_home(std::string_view key) { return mkv::key_home(key); }
// An APEv2 tag of its own (the APE family's): the item a new value makes
// (a total goes inside its number's "n/total", a performer into the
// Performer item as "Name (ROLE)"); none where the key can be no item's
// name.
std::string apev2_home(std::string_view key) {
  std::string k(key);
  if (k == "totaltracks") k = "tracknumber";
  if (k == "totaldiscs") k = "discnumber";
  if (k.rfind("performer:", 0) == 0) return "Performer";
  const std::string name = apev2::name_for(k);
  return apev2::valid_key(name) ? name : "";
}

// A tag format added to the library is one row here and its name in the
// rows of the containers that carry it.
constexpr tag_format tag_formats[] = {
    {"id3v2.4", id3v24_home}, {"id3v2.3", id3v23_home}, {"vorbis", vorbis_home},
    {"mp4", mp4_key_home},    {"asf", asf_home},          {"matroska", matroska_home},
    {"apev2", apev2_home},
};

struct container {
  const char* name;  // as the document's "format" names it
  std::vector<std::string_view> tags;
};

// The WAV and AIFF tag is their ID3 chunk's, where every key goes; their
// LIST/INFO and text chunks (and DSDIFF's DIIN texts) only follow the few
// keys they hold where a file has them.
const container containers[] = {
    {"mp3", {"id3v2.4", "id3v2.3"}},    {"flac", {"vorbis"}},
    {"ogg-vorbis", {"vorbis"}},         {"ogg-opus", {"vorbis"}},
    {"ogg-speex", {"vorbis"}},          {"ogg-flac", {"vorbis"}},
    {"mp4", {"mp4"}},                   {"wav", {"id3v2.4", "id3v2.3"}},
    {"aiff", {"id3v2.4", "id3v2.3"}},   {"dsf", {"id3v2.4", "id3v2.3"}},
    {"dsdiff", {"id3v2.4", "id3v2.3"}}, {"aac", {"id3v2.4", "id3v2.3"}},
    {"asf", {"asf"}},                   {"matroska", {"matroska"}},
    {"ape", {"apev2"}},                 {"wavpack", {"apev2"}},
    {"musepack", {"apev2"}},            {"optimfrog", {"apev2"}},
    // A TrueAudio file behind an ID3v2 tag has an MP3's tags.
    {"tta", {"apev2", "id3v2.4", "id3v2.3"}},
};

// The stand-in qualifier of each family, as the listing shows it.
std::string family_entry(std::string_view family) {
  return std::string(family) + (family == "performer" ? ":ROLE" : ":DESC");
}

// ---- what to list ------------------------------------------------------------------

struct selection {
  std::vector<const tag_format*> tags;
  std::vector<const container*> formats;
};

bool has(const std::vector<std::string_view>& list, std::string_view name) {
  for (std::string_view n : list)
    if (n == name) return true;
  return false;
}

// The tag formats and containers `format` names: NULL or "" all of them; a
// container (or "ogg", every Ogg codec) with the tag formats it carries; a
// tag format (or "id3v2", both versions) with the containers that carry
// it. false for a name that is none of those.
bool select(const char* format, selection* out) {
  const std::string_view f = format ? format : "";
  std::vector<std::string_view> tags;
  for (const container& c : containers) {
    const std::string_view name = c.name;
    if (f.empty() || name == f || (f == "ogg" && name.rfind("ogg-", 0) == 0)) {
      out->formats.push_back(&c);
      for (std::string_view t : c.tags)
        if (!has(tags, t)) tags.push_back(t);
    }
  }
  if (out->formats.empty()) {
    for (const tag_format& t : tag_formats) {
      const std::string_view name = t.name;
      if (name == f || (f == "id3v2" && name.rfind("id3v2.", 0) == 0)) tags.push_back(name);
    }
    for (const container& c : containers)
      for (std::string_view t : tags)
        if (has(c.tags, t)) {
          out->formats.push_back(&c);
          break;
        }
  }
  for (const tag_format& t : tag_formats)
    if (has(tags, t.name)) out->tags.push_back(&t);
  return !out->tags.empty();
}

std::string known_names() {
  std::vector<std::string_view> names;
  for (const container& c : containers) names.push_back(c.name);
  names.push_back("ogg");
  for (const tag_format& t : tag_formats)
    if (!has(names, t.name)) names.push_back(t.name);
  names.push_back("id3v2");
  std::string s;
  for (std::string_view n : names) s += std::string(s.empty() ? "" : ", ") + std::string(n);
  return s;
}

// ---- the text ------------------------------------------------------------------

class builder {
 public:
  builder() : d_(yyjson_mut_doc_new(nullptr)) {
    if (!d_) throw std::bad_alloc();
  }
  ~builder() { yyjson_mut_doc_free(d_); }
  builder(const builder&) = delete;
  builder& operator=(const builder&) = delete;

  yyjson_mut_val* check(yyjson_mut_val* v) {
    if (!v) throw std::bad_alloc();
    return v;
  }
  yyjson_mut_val* obj() { return check(yyjson_mut_obj(d_)); }
  yyjson_mut_val* arr() { return check(yyjson_mut_arr(d_)); }
  yyjson_mut_val* str(std::string_view s) { return check(yyjson_mut_strncpy(d_, s.data(), s.size())); }
  void add(yyjson_mut_val* o, std::string_view key, yyjson_mut_val* v) {
    if (!yyjson_mut_obj_add(o, str(key), v)) throw std::bad_alloc();
  }
  void push(yyjson_mut_val* a, yyjson_mut_val* v) {
    if (!yyjson_mut_arr_append(a, v)) throw std::bad_alloc();
  }
  yyjson_mut_val* null() { return check(yyjson_mut_null(d_)); }

  char* write(yyjson_mut_val* root) {
    yyjson_mut_doc_set_root(d_, root);
    yyjson_write_err err;
    char* out = yyjson_mut_write_opts(d_, YYJSON_WRITE_NOFLAG, nullptr, nullptr, &err);
    if (!out) throw std::bad_alloc();
    return out;
  }

 private:
  yyjson_mut_doc* d_;
};

char* render(const selection& sel) {
  builder b;
  yyjson_mut_val* root = b.obj();
  yyjson_mut_val* tags = b.arr();
  for (const tag_format* t : sel.tags) b.push(tags, b.str(t->name));
  b.add(root, "tags", tags);

  yyjson_mut_val* formats = b.obj();
  for (const container* c : sel.formats) {
    yyjson_mut_val* list = b.arr();
    for (const tag_format* t : sel.tags)
      if (has(c->tags, t->name)) b.push(list, b.str(t->name));
    b.add(formats, c->name, list);
  }
  b.add(root, "formats", formats);

  // Sorted as text, a family right after the plain key of its name
  // ("comment", "comment:DESC", "compilation").
  std::vector<std::string> keys;
  for (std::string_view k : vocabulary_keys()) keys.emplace_back(k);
  for (std::string_view f : vocabulary_families()) keys.push_back(family_entry(f));
  std::sort(keys.begin(), keys.end());

  yyjson_mut_val* list = b.arr();
  for (const std::string& k : keys) {
    yyjson_mut_val* entry = b.obj();
    b.add(entry, "key", b.str(k));
    yyjson_mut_val* homes = b.obj();
    for (const tag_format* t : sel.tags) {
      const std::string home = t->home(k);
      b.add(homes, t->name, home.empty() ? b.null() : b.str(home));
    }
    b.add(entry, "homes", homes);
    b.push(list, entry);
  }
  b.add(root, "keys", list);
  return b.write(root);
}

}  // namespace

extern "C" {

char* id3_keys(const char* format) {
  id3_clear_error();
  return at_edge<char*>(nullptr, [&]() -> char* {
    selection sel;
    if (!select(format, &sel)) {
      id3_set_error("unknown format '%s' (known: %s)", format, known_names().c_str());
      return nullptr;
    }
    return render(sel);
  });
}

}  // extern "C"
