// The migration check of the six-tag readers: an old reader and its view
// are run over the same input and must leave equal records, results and
// messages, over the whole image and through a file (fetch, then read),
// copying and probing the picture, into an empty record and into one that
// already holds values. Used by the fuzz targets fuzz/fuzz_*_view.cpp, their
// replays, and the check build's shadow (view_shadow.cpp).
//
// A difference aborts, naming both records, unless MIRELUNE_VIEW_LOG names
// a file: then it is appended there, the input saved beside it, and the
// run goes on.
#ifndef MIRELUNE_VIEW_CHECK_H
#define MIRELUNE_VIEW_CHECK_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "bytes.h"
#include "mirelune_id3.h"

namespace view_check {

using mirelune::cover_mode;

// What a read leaves behind.
struct record {
  int rc = 0;
  std::string message;
  int format = 0;
  std::optional<std::string> texts[6];
  bool cover_null = true;
  std::string cover;
  uint64_t cover_len = 0;
  int has_cover = 0;
  std::string mime;
  bool operator==(const record&) const = default;
};

inline record take(const id3_tags& t, int rc, const char* message) {
  record r;
  r.rc = rc;
  r.message = message;
  r.format = t.format;
  const char* texts[] = {t.title, t.artist, t.album, t.genre, t.date, t.track};
  for (int i = 0; i < 6; i++)
    if (texts[i]) r.texts[i] = texts[i];
  r.cover_null = t.cover == nullptr;
  if (t.cover) r.cover.assign(reinterpret_cast<const char*>(t.cover), size_t(t.cover_len));
  r.cover_len = t.cover_len;
  r.has_cover = t.has_cover;
  r.mime.assign(t.cover_mime, strnlen(t.cover_mime, sizeof t.cover_mime));
  return r;
}

inline std::string show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

inline std::string describe(const record& r) {
  static const char* const names[] = {"title", "artist", "album", "genre", "date", "track"};
  std::string out = "rc " + std::to_string(r.rc) + " message \"" + r.message + "\" format " +
                    std::to_string(r.format);
  for (int i = 0; i < 6; i++)
    out += std::string(" ") + names[i] + " " + (r.texts[i] ? "\"" + show(*r.texts[i]) + "\"" : "null");
  out += " cover " + (r.cover_null ? std::string("null") : std::to_string(r.cover.size()) + " bytes") +
         " cover_len " + std::to_string(r.cover_len) + " has_cover " + std::to_string(r.has_cover) +
         " mime \"" + show(r.mime) + "\"";
  return out;
}

// FNV-1a, to name a saved input.
inline uint64_t hash(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

inline void save(const std::string& path, const uint8_t* p, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  mirelune::write_all(fd, p, n);
  ::close(fd);
}

// What a writer's planner gives for one record: the plan, or the failure.
struct plan_record {
  int rc = 0;
  std::string message;
  std::string head;
  uint64_t keep_from = 0, keep_to = 0;
  bool operator==(const plan_record&) const = default;
};

inline std::string describe(const plan_record& r) {
  char b[160];
  std::snprintf(b, sizeof b, "rc %d head %zu bytes (hash %016llx) keep [%llu, %llu)", r.rc,
                r.head.size(),
                static_cast<unsigned long long>(
                    hash(reinterpret_cast<const uint8_t*>(r.head.data()), r.head.size())),
                static_cast<unsigned long long>(r.keep_from),
                static_cast<unsigned long long>(r.keep_to));
  return std::string(b) + " message \"" + r.message + "\"";
}

template <class R>
void differ(const char* what, const uint8_t* data, size_t n, const R& old_r, const R& new_r) {
  const std::string text = std::string("view differs: ") + what + "\n  old " + describe(old_r) +
                           "\n  new " + describe(new_r) + "\n";
  if (const char* log = std::getenv("MIRELUNE_VIEW_LOG")) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash(data, n)));
    const std::string input = std::string(log) + "." + name;
    save(input, data, n);
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s  input %s (%zu bytes)\n", text.c_str(), input.c_str(), n);
      std::fclose(f);
    }
    return;
  }
  std::fprintf(stderr, "%s", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// A record that already holds every value, so that replacing one is
// checked as well as filling an empty one.
inline void prefill(id3_tags* t) {
  char** fields[] = {&t->title, &t->artist, &t->album, &t->genre, &t->date, &t->track};
  for (char** f : fields) id3_tags_set_str(f, "held");
  t->cover = static_cast<uint8_t*>(std::malloc(4));
  if (t->cover) {
    std::memcpy(t->cover, "held", 4);
    t->cover_len = 4;
  }
  t->has_cover = 1;
  std::snprintf(t->cover_mime, sizeof t->cover_mime, "image/held");
}

// One image read by one reader: fn(data, len, tags, mode) -> int.
template <class Read>
record read_image(Read&& read, const uint8_t* data, size_t n, cover_mode mode, bool held) {
  id3_tags t;
  id3_tags_init(&t);
  if (held) prefill(&t);
  id3_clear_error();
  const int rc = read(data, n, &t, mode);
  record r = take(t, rc, id3_last_error());
  id3_tags_free(&t);
  return r;
}

// One file read by one reader's road: its fetch over a source, then its
// read of the sparse image.
template <class Fetch, class Read>
record read_file(Fetch&& fetch, Read&& read, const std::string& path, cover_mode mode) {
  id3_tags t;
  id3_tags_init(&t);
  id3_clear_error();
  mirelune::file_source src;
  int rc = -3;
  if (src.open(path.c_str()) == 0 && src.fetch(0, mirelune::file_source::head_bytes))
    rc = fetch(src, mode) ? read(src.data(), size_t(src.size()), &t, mode) : -4;
  record r = take(t, rc, id3_last_error());
  id3_tags_free(&t);
  return r;
}

template <class OldRead, class NewRead>
void compare_images(const char* fmt, const uint8_t* data, size_t n, OldRead&& old_read,
                    NewRead&& new_read) {
  for (cover_mode mode : {cover_mode::copy, cover_mode::probe})
    for (bool held : {false, true}) {
      const record a = read_image(old_read, data, n, mode, held);
      const record b = read_image(new_read, data, n, mode, held);
      if (!(a == b)) {
        const std::string what = std::string(fmt) + " image, " +
                                 (mode == cover_mode::copy ? "copy" : "probe") +
                                 (held ? ", record holding values" : ", empty record");
        differ(what.c_str(), data, n, a, b);
      }
    }
}

template <class OldFetch, class OldRead, class NewFetch, class NewRead>
void compare_files(const char* fmt, const std::string& path, const uint8_t* data, size_t n,
                   OldFetch&& old_fetch, OldRead&& old_read, NewFetch&& new_fetch,
                   NewRead&& new_read) {
  save(path, data, n);
  for (cover_mode mode : {cover_mode::copy, cover_mode::probe}) {
    const record a = read_file(old_fetch, old_read, path, mode);
    const record b = read_file(new_fetch, new_read, path, mode);
    if (!(a == b)) {
      const std::string what = std::string(fmt) + " file, " + (mode == cover_mode::copy ? "copy" : "probe");
      differ(what.c_str(), data, n, a, b);
    }
  }
}

// The records a writer plans for: every field and a picture; and none
// with a picture of no bytes, which only `force_cover` writes.
struct plan_input {
  const char* name;
  bool full;
  int force_cover;
};
constexpr plan_input plan_inputs[] = {
    {"full record", true, 0}, {"full record, forced cover", true, 1}, {"empty cover, forced", false, 1}};

inline void plan_record_fill(id3_tags* t, bool full) {
  id3_tags_init(t);
  if (full) {
    id3_tags_set_str(&t->title, "Plan title");
    id3_tags_set_str(&t->artist, "Artist");
    id3_tags_set_str(&t->album, "");
    id3_tags_set_str(&t->genre, "Genre");
    id3_tags_set_str(&t->date, "2024-05-01");
    id3_tags_set_str(&t->track, "3/9");
  }
  const size_t n = full ? 6 : 0;
  t->cover = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (t->cover && n) std::memcpy(t->cover, "\x89PNG\r\n", n);
  t->cover_len = t->cover ? n : 0;
  t->has_cover = 1;
  if (full) std::snprintf(t->cover_mime, sizeof t->cover_mime, "image/png");
}

// One plan over a fresh source opened for update, so that the planner's
// own fetches are all it sees.
template <class Plan>
plan_record plan_file(Plan&& plan, const std::string& path, const plan_input& in) {
  plan_record r;
  id3_tags t;
  plan_record_fill(&t, in.full);
  id3_clear_error();
  mirelune::file_source src;
  r.rc = -3;
  if (src.open_for_update(path.c_str()) == 0) {
    mirelune::rewrite_plan p;
    r.rc = plan(src, &t, in.force_cover, &p);
    if (r.rc == 0 && p.head) {
      r.head.assign(reinterpret_cast<const char*>(p.head.get()), size_t(p.head_len));
      r.keep_from = p.keep_from;
      r.keep_to = p.keep_to;
    }
  }
  r.message = id3_last_error();
  id3_tags_free(&t);
  return r;
}

template <class OldPlan, class NewPlan>
void compare_plans(const char* fmt, const std::string& path, const uint8_t* data, size_t n,
                   OldPlan&& old_plan, NewPlan&& new_plan) {
  save(path, data, n);
  for (const plan_input& in : plan_inputs) {
    const plan_record a = plan_file(old_plan, path, in);
    const plan_record b = plan_file(new_plan, path, in);
    if (!(a == b)) {
      const std::string what = std::string(fmt) + " write plan, " + in.name;
      differ(what.c_str(), data, n, a, b);
    }
  }
}

// The writer's check that a tag ends within the file, over a fresh source
// opened for update: its result and message.
template <class Check>
plan_record tag_end_file(Check&& check, const std::string& path) {
  plan_record r;
  id3_clear_error();
  mirelune::file_source src;
  r.rc = src.open_for_update(path.c_str()) == 0 ? check(src) : -3;
  r.message = id3_last_error();
  return r;
}

template <class OldCheck, class NewCheck>
void compare_tag_ends(const char* fmt, const std::string& path, const uint8_t* data, size_t n,
                      OldCheck&& old_check, NewCheck&& new_check) {
  save(path, data, n);
  const plan_record a = tag_end_file(old_check, path);
  const plan_record b = tag_end_file(new_check, path);
  if (!(a == b)) {
    const std::string what = std::string(fmt) + " tag end check";
    differ(what.c_str(), data, n, a, b);
  }
}

}  // namespace view_check

#endif  // MIRELUNE_VIEW_CHECK_H
