// The document and the update report as JSON: the document written
// straight into one text, the report through yyjson.

#include <yyjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "base/codepage.h"
#include "base/text.h"
#include "base/bytes.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "model/vocabulary.h"
#include "mirelune_id3.h"

namespace mirelune::lossless {

namespace {

// ---- rendering -------------------------------------------------------------

// Builds the mutable document; every value that cannot be had marks the
// whole render as failed, since a document without it would pass for a
// file without it.
// The members of a picture as documents and reports show it, in order:
// the one list both writers follow.
template <class Out>
void picture_members(const picture_info& p, Out& out) {
  out.sint("type", p.type);
  out.str("mime", p.mime);
  out.str("description", p.description);
  out.num("bytes", p.bytes);
  if (p.width) out.num("width", p.width);
  if (p.height) out.num("height", p.height);
  if (!p.name.empty()) out.str("name", p.name);
}

class renderer {
 public:
  explicit renderer(yyjson_mut_doc* d) : d_(d) {}
  bool ok() const { return ok_; }

  // A string value; bytes that are not UTF-8 are repaired into a copy, so
  // the writer never meets them.
  yyjson_mut_val* str(const std::string& s) {
    yyjson_mut_val* v;
    if (utf8_valid(s)) {
      v = yyjson_mut_strn(d_, s.data(), s.size());
    } else {
      std::string clean = utf8_clean(s);
      v = yyjson_mut_strncpy(d_, clean.data(), clean.size());
    }
    return check(v);
  }
  // A text the document cannot keep a pointer to (a caller's), copied.
  yyjson_mut_val* copy(const char* s) { return check(yyjson_mut_strcpy(d_, s)); }
  // A literal, referenced.
  yyjson_mut_val* lit(const char* s) { return check(yyjson_mut_str(d_, s)); }
  yyjson_mut_val* num(uint64_t n) { return check(yyjson_mut_uint(d_, n)); }
  yyjson_mut_val* sint(int64_t n) { return check(yyjson_mut_sint(d_, n)); }
  yyjson_mut_val* flag(bool b) { return check(yyjson_mut_bool(d_, b)); }
  yyjson_mut_val* obj() { return check(yyjson_mut_obj(d_)); }
  yyjson_mut_val* arr() { return check(yyjson_mut_arr(d_)); }

  void add(yyjson_mut_val* obj, const std::string& key, yyjson_mut_val* v) {
    yyjson_mut_val* k = str(key);
    if (ok_ && !yyjson_mut_obj_add(obj, k, v)) ok_ = false;
  }
  void add(yyjson_mut_val* obj, const char* key, yyjson_mut_val* v) {
    // Literal keys are referenced, never copied.
    yyjson_mut_val* k = check(yyjson_mut_str(d_, key));
    if (ok_ && !yyjson_mut_obj_add(obj, k, v)) ok_ = false;
  }
  void push(yyjson_mut_val* arr, yyjson_mut_val* v) {
    if (ok_ && !yyjson_mut_arr_append(arr, v)) ok_ = false;
  }

  // A field's value: its texts, or {"binary":N} with its data type.
  yyjson_mut_val* field_value(const field& f) {
    if (f.binary) {
      yyjson_mut_val* o = obj();
      if (!ok_) return nullptr;
      add(o, "binary", num(f.binary_bytes));
      if (f.data_type >= 0) add(o, "type", sint(f.data_type));
      return o;
    }
    yyjson_mut_val* a = arr();
    for (const std::string& v : f.values) {
      if (!ok_) break;
      push(a, str(v));
    }
    return a;
  }

  yyjson_mut_val* fields(const std::vector<field>& list) {
    yyjson_mut_val* o = obj();
    for (const field& f : list) {
      if (!ok_) break;
      add(o, f.key, field_value(f));
    }
    return o;
  }

  // Pictures as the document lists them, without their bytes.
  yyjson_mut_val* pictures(const std::vector<picture_info>& list) {
    yyjson_mut_val* a = arr();
    for (const picture_info& p : list) {
      if (!ok_) break;
      yyjson_mut_val* o = obj();
      struct sink {
        renderer& r;
        yyjson_mut_val* o;
        void sint(const char* k, int64_t v) { r.add(o, k, r.sint(v)); }
        void num(const char* k, uint64_t v) { r.add(o, k, r.num(v)); }
        void str(const char* k, const std::string& v) { r.add(o, k, r.str(v)); }
      } out{*this, o};
      picture_members(p, out);
      push(a, o);
    }
    return a;
  }

  // Chapters in the document's shape: every member always, "pictures"
  // (and "subtitle") only where a chapter has them.
  yyjson_mut_val* chapters(const std::vector<chapter>& list) {
    yyjson_mut_val* a = arr();
    for (const chapter& c : list) {
      if (!ok_) break;
      yyjson_mut_val* o = obj();
      add(o, "id", str(c.id));
      add(o, "start_ms", sint(c.start_ms));
      add(o, "end_ms", c.end_ms < 0 ? check(yyjson_mut_null(d_)) : sint(c.end_ms));
      add(o, "title", str(c.title));
      add(o, "url", str(c.url));
      if (!c.subtitle.empty()) add(o, "subtitle", str(c.subtitle));
      if (!c.pictures.empty()) add(o, "pictures", pictures(c.pictures));
      push(a, o);
    }
    return a;
  }

  yyjson_mut_val* toc(const std::vector<toc_entry>& list) {
    yyjson_mut_val* a = arr();
    for (const toc_entry& t : list) {
      if (!ok_) break;
      yyjson_mut_val* o = obj();
      add(o, "id", str(t.id));
      add(o, "top_level", flag(t.top_level));
      add(o, "ordered", flag(t.ordered));
      yyjson_mut_val* kids = arr();
      for (const std::string& k : t.children) push(kids, str(k));
      add(o, "children", kids);
      if (!t.title.empty()) add(o, "title", str(t.title));
      push(a, o);
    }
    return a;
  }

  yyjson_mut_val* synced(const std::vector<synced_text>& list) {
    yyjson_mut_val* a = arr();
    for (const synced_text& t : list) {
      if (!ok_) break;
      yyjson_mut_val* o = obj();
      add(o, "lang", str(t.lang));
      add(o, "description", str(t.description));
      add(o, "content_type", sint(t.content_type));
      add(o, "timestamp_format", sint(t.timestamp_format));
      yyjson_mut_val* lines = arr();
      for (const synced_text::line& l : t.lines) {
        if (!ok_) break;
        yyjson_mut_val* lo = obj();
        add(lo, "time_ms", num(l.time));
        add(lo, "text", str(l.text));
        push(lines, lo);
      }
      add(o, "lines", lines);
      push(a, o);
    }
    return a;
  }

  // An update's changed keys: {KEY:{"old":VALUE,"new":VALUE}}, null for
  // a side without the key.
  yyjson_mut_val* entries(const std::vector<report_entry>& list) {
    yyjson_mut_val* o = obj();
    for (const report_entry& e : list) {
      if (!ok_) break;
      yyjson_mut_val* pair = obj();
      add(pair, "old", e.before ? field_value(*e.before) : check(yyjson_mut_null(d_)));
      add(pair, "new", e.after ? field_value(*e.after) : check(yyjson_mut_null(d_)));
      add(o, e.key, pair);
    }
    return o;
  }

  yyjson_mut_doc* doc() const { return d_; }

 private:
  yyjson_mut_val* check(yyjson_mut_val* v) {
    if (!v) ok_ = false;
    return v;
  }
  yyjson_mut_doc* d_;
  bool ok_ = true;
};

// Writes a built document out as compact JSON and frees it; NULL with a
// message when building or writing ran out of memory.
char* write_out(yyjson_mut_doc* d, bool built) {
  if (!built) {
    yyjson_mut_doc_free(d);
    id3_set_error("oom");
    return nullptr;
  }
  yyjson_write_err err;
  char* out = yyjson_mut_write_opts(d, YYJSON_WRITE_NOFLAG, nullptr, nullptr, &err);
  yyjson_mut_doc_free(d);
  if (!out) {
    id3_set_error("%s", err.code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION ? "oom"
                                                                           : "json write failed");
    return nullptr;
  }
  return out;
}

}  // namespace

// ---- the document as text ---------------------------------------------------
//
// The document is written straight into one text, as yyjson writes a
// compact document (the same bytes: a quote, a backslash and control
// characters escaped, \b \t \n \f \r short and the others \u00XX, every
// other byte as it is), without a tree of values built first: a read is
// mostly this and the read of the tag.

namespace {

// The bytes a JSON string escapes.
constexpr auto needs_escape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; c++) t[size_t(c)] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

class text_writer {
 public:
  explicit text_writer(size_t reserve) {
    cap_ = reserve < 256 ? 256 : reserve;
    p_ = static_cast<char*>(std::malloc(cap_));
    if (!p_) throw std::bad_alloc();
  }
  ~text_writer() { std::free(p_); }
  text_writer(const text_writer&) = delete;
  text_writer& operator=(const text_writer&) = delete;

  // The text, zero-terminated, handed over (from malloc).
  char* release() {
    room(1);
    p_[n_] = '\0';
    char* out = p_;
    p_ = nullptr;
    return out;
  }

  void raw(std::string_view s) {
    room(s.size());
    std::memcpy(p_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  void raw(char c) {
    room(1);
    p_[n_++] = c;
  }
  // A JSON string of `s`, made valid UTF-8 first where it is not.
  void str(std::string_view s) {
    const size_t at = n_;
    if (escaped(s)) return;
    n_ = at;
    const std::string clean = utf8_clean(s);
    escaped(clean);
  }
  void num(uint64_t v) {
    room(24);
    n_ = size_t(std::to_chars(p_ + n_, p_ + n_ + 24, v).ptr - p_);
  }
  void sint(int64_t v) {
    room(24);
    n_ = size_t(std::to_chars(p_ + n_, p_ + n_ + 24, v).ptr - p_);
  }
  // `"key":` after a comma unless `first`.
  void key(std::string_view k, bool* first) {
    if (!*first) raw(',');
    *first = false;
    str(k);
    raw(':');
  }

 private:
  void room(size_t more) {
    if (cap_ - n_ >= more) return;
    size_t cap = cap_ * 2;
    while (cap - n_ < more) cap *= 2;
    char* p = static_cast<char*>(std::realloc(p_, cap));
    if (!p) throw std::bad_alloc();
    p_ = p;
    cap_ = cap;
  }

  // Appends `s` as a JSON string; false (the text then half written) when
  // it is not valid UTF-8. Eight plain ASCII bytes at a time are passed
  // over whole: most tags are that. An escape takes at most six bytes.
  bool escaped(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    room(2 + 6 * s.size());
    char* o = p_ + n_;
    *o++ = '"';
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* end = p + s.size();
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_byte = [&](uint64_t x, uint8_t b) { x ^= ones * b; return (x - ones) & ~x & highs; };
    while (p < end) {
      if (end - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        // No high bit, no byte below 0x20, no quote, no backslash.
        if (!((x | (((x & ~highs) + ones * 0x60) ^ highs)) & highs) && !has_byte(x, '"') &&
            !has_byte(x, '\\')) {
          std::memcpy(o, p, 8);
          o += 8;
          p += 8;
          continue;
        }
      }
      const uint8_t c = *p;
      if (c >= 0x80) {
        size_t taken;
        const size_t n = utf8_char(p, end, &taken);
        if (n == 0) return false;
        std::memcpy(o, p, n);
        o += n;
        p += n;
        continue;
      }
      p++;
      if (!needs_escape[c]) {
        *o++ = char(c);
        continue;
      }
      *o++ = '\\';
      switch (c) {
        case '"': *o++ = '"'; break;
        case '\\': *o++ = '\\'; break;
        case '\b': *o++ = 'b'; break;
        case '\t': *o++ = 't'; break;
        case '\n': *o++ = 'n'; break;
        case '\f': *o++ = 'f'; break;
        case '\r': *o++ = 'r'; break;
        default:
          *o++ = 'u';
          *o++ = '0';
          *o++ = '0';
          *o++ = hex[c >> 4];
          *o++ = hex[c & 15];
      }
    }
    *o++ = '"';
    n_ = size_t(o - p_);
    return true;
  }

  char* p_ = nullptr;  // owned, from malloc
  size_t n_ = 0, cap_ = 0;
};

void write_fields(text_writer& w, const std::vector<field>& list) {
  w.raw('{');
  bool first = true;
  for (const field& f : list) {
    w.key(f.key, &first);
    if (f.binary) {
      w.raw("{\"binary\":");
      w.num(f.binary_bytes);
      if (f.data_type >= 0) {
        w.raw(",\"type\":");
        w.sint(f.data_type);
      }
      w.raw('}');
      continue;
    }
    w.raw('[');
    for (size_t i = 0; i < f.values.size(); i++) {
      if (i) w.raw(',');
      w.str(f.values[i]);
    }
    w.raw(']');
  }
  w.raw('}');
}

void write_pictures(text_writer& w, const std::vector<picture_info>& list) {
  w.raw('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i) w.raw(',');
    w.raw('{');
    struct sink {
      text_writer& w;
      bool first = true;
      void sint(const char* k, int64_t v) { w.key(k, &first), w.sint(v); }
      void num(const char* k, uint64_t v) { w.key(k, &first), w.num(v); }
      void str(const char* k, const std::string& v) { w.key(k, &first), w.str(v); }
    } out{w};
    picture_members(list[i], out);
    w.raw('}');
  }
  w.raw(']');
}

// Chapters, the table of contents and synced lyrics in the shape the
// renderer of reports gives them (renderer::chapters, toc, synced).
void write_chapters(text_writer& w, const std::vector<chapter>& list) {
  w.raw('[');
  for (size_t i = 0; i < list.size(); i++) {
    const chapter& c = list[i];
    if (i) w.raw(',');
    w.raw('{');
    bool first = true;
    w.key("id", &first);
    w.str(c.id);
    w.key("start_ms", &first);
    w.sint(c.start_ms);
    w.key("end_ms", &first);
    if (c.end_ms < 0) {
      w.raw("null");
    } else {
      w.sint(c.end_ms);
    }
    w.key("title", &first);
    w.str(c.title);
    w.key("url", &first);
    w.str(c.url);
    if (!c.subtitle.empty()) {
      w.key("subtitle", &first);
      w.str(c.subtitle);
    }
    if (!c.pictures.empty()) {
      w.key("pictures", &first);
      write_pictures(w, c.pictures);
    }
    w.raw('}');
  }
  w.raw(']');
}

void write_toc(text_writer& w, const std::vector<toc_entry>& list) {
  w.raw('[');
  for (size_t i = 0; i < list.size(); i++) {
    const toc_entry& t = list[i];
    if (i) w.raw(',');
    w.raw('{');
    bool first = true;
    w.key("id", &first);
    w.str(t.id);
    w.key("top_level", &first);
    w.raw(t.top_level ? "true" : "false");
    w.key("ordered", &first);
    w.raw(t.ordered ? "true" : "false");
    w.key("children", &first);
    w.raw('[');
    for (size_t k = 0; k < t.children.size(); k++) {
      if (k) w.raw(',');
      w.str(t.children[k]);
    }
    w.raw(']');
    if (!t.title.empty()) {
      w.key("title", &first);
      w.str(t.title);
    }
    w.raw('}');
  }
  w.raw(']');
}

void write_synced(text_writer& w, const std::vector<synced_text>& list) {
  w.raw('[');
  for (size_t i = 0; i < list.size(); i++) {
    const synced_text& t = list[i];
    if (i) w.raw(',');
    w.raw('{');
    bool first = true;
    w.key("lang", &first);
    w.str(t.lang);
    w.key("description", &first);
    w.str(t.description);
    w.key("content_type", &first);
    w.sint(t.content_type);
    w.key("timestamp_format", &first);
    w.sint(t.timestamp_format);
    w.key("lines", &first);
    w.raw('[');
    for (size_t k = 0; k < t.lines.size(); k++) {
      if (k) w.raw(',');
      bool in_line = true;
      w.raw('{');
      w.key("time_ms", &in_line);
      w.num(t.lines[k].time);
      w.key("text", &in_line);
      w.str(t.lines[k].text);
      w.raw('}');
    }
    w.raw(']');
    w.raw('}');
  }
  w.raw(']');
}

void write_audio(text_writer& w, const audio_info& a) {
  struct sink {
    text_writer& w;
    bool first = true;
    bool text(const char* key, const std::string& s) {
      w.key(key, &first);
      if (s.empty()) {
        w.raw("null");
      } else {
        w.str(s);
      }
      return true;
    }
    bool number(const char* key, int64_t v) {
      w.key(key, &first);
      if (v < 0) {
        w.raw("null");
      } else {
        w.sint(v);
      }
      return true;
    }
  } out{w};
  w.raw('{');
  audio_members(a, out);
  w.raw('}');
}

}  // namespace

char* render_document(const document& doc) try {
  size_t guess = 512;
  for (const field& f : doc.tags) guess += f.key.size() + 8 + [&] {
    size_t n = 0;
    for (const std::string& v : f.values) n += v.size() + 3;
    return n;
  }();
  text_writer w(guess + 64 * (doc.native.size() + doc.pictures.size()));
  bool first = true;
  w.raw('{');
  w.key("format", &first);
  w.str(doc.format);
  w.key("tag", &first);
  w.raw('{');
  bool in_tag = true;
  for (const tag_member& m : doc.tag) {
    w.key(m.name, &in_tag);
    if (m.k == tag_member::kind::number) {
      w.num(m.number);
    } else if (m.k == tag_member::kind::flag) {
      w.raw(m.flag ? "true" : "false");
    } else {
      w.str(m.text);
    }
  }
  w.raw('}');
  w.key("tags", &first);
  write_fields(w, doc.tags);
  w.key("native", &first);
  write_fields(w, doc.native);
  w.key("pictures", &first);
  write_pictures(w, doc.pictures);
  if (doc.has_chapters) {
    w.key("chapters", &first);
    write_chapters(w, doc.chapters);
    if (!doc.toc.empty()) {
      w.key("toc", &first);
      write_toc(w, doc.toc);
    }
  }
  if (!doc.synced_lyrics.empty()) {
    w.key("synced_lyrics", &first);
    write_synced(w, doc.synced_lyrics);
  }
  if (doc.has_audio) {
    w.key("audio", &first);
    write_audio(w, doc.audio);
  }
  w.raw('}');
  return w.release();
} catch (const std::bad_alloc&) {
  id3_set_error("oom");
  return nullptr;
}

char* render_report(const update_report& rep, const char* changes_json, const char* path,
                    const char* error) {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  if (!d) {
    id3_set_error("oom");
    return nullptr;
  }
  renderer r(d);
  yyjson_mut_val* root = r.obj();
  if (root) yyjson_mut_doc_set_root(d, root);
  if (path) r.add(root, "path", r.copy(path));
  r.add(root, "tags", r.entries(rep.tags));
  r.add(root, "native", r.entries(rep.native));
  if (rep.pictures_before && rep.pictures_after) {
    yyjson_mut_val* pics = r.obj();
    r.add(pics, "old", r.pictures(*rep.pictures_before));
    r.add(pics, "new", r.pictures(*rep.pictures_after));
    r.add(root, "pictures", pics);
  }
  if (rep.chapters_before && rep.chapters_after) {
    yyjson_mut_val* o = r.obj();
    r.add(o, "old", r.chapters(*rep.chapters_before));
    r.add(o, "new", r.chapters(*rep.chapters_after));
    r.add(root, "chapters", o);
  }
  if (rep.toc_before && rep.toc_after) {
    yyjson_mut_val* o = r.obj();
    r.add(o, "old", r.toc(*rep.toc_before));
    r.add(o, "new", r.toc(*rep.toc_after));
    r.add(root, "toc", o);
  }
  if (rep.synced_before && rep.synced_after) {
    yyjson_mut_val* o = r.obj();
    r.add(o, "old", r.synced(*rep.synced_before));
    r.add(o, "new", r.synced(*rep.synced_after));
    r.add(root, "synced_lyrics", o);
  }
  // The options as given, so that a line of a batch says what was asked;
  // the dry run has a member of its own.
  yyjson_doc* given = changes_json ? yyjson_read(changes_json, std::strlen(changes_json), 0) : nullptr;
  std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)> given_owner(given, yyjson_doc_free);
  yyjson_val* options = given ? yyjson_obj_get(yyjson_doc_get_root(given), "options") : nullptr;
  if (r.ok() && yyjson_is_obj(options)) {
    yyjson_mut_val* o = r.obj();
    size_t n = 0;
    yyjson_obj_iter it = yyjson_obj_iter_with(options);
    for (yyjson_val* k; r.ok() && (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      if (yyjson_equals_str(k, "dry_run")) continue;
      yyjson_mut_val* key = yyjson_val_mut_copy(d, k);
      yyjson_mut_val* val = yyjson_val_mut_copy(d, yyjson_obj_iter_get_val(k));
      if (!key || !val || !yyjson_mut_obj_add(o, key, val)) {
        yyjson_mut_doc_free(d);
        id3_set_error("oom");
        return nullptr;
      }
      n++;
    }
    if (n) r.add(root, "options", o);
  }
  r.add(root, "changed", r.flag(rep.changed));
  r.add(root, "written", r.flag(rep.written));
  r.add(root, "how", r.lit(rep.how));
  r.add(root, "dry_run", r.flag(rep.dry_run));
  yyjson_mut_val* notes = r.arr();
  for (const std::string& n : rep.notes) {
    if (!r.ok()) break;
    r.push(notes, r.str(n));
  }
  r.add(root, "notes", notes);
  if (error) r.add(root, "error", r.copy(utf8_clean(error).c_str()));
  return write_out(d, r.ok());
}


}  // namespace mirelune::lossless
