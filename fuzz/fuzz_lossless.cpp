// The lossless family over a file made from the fuzz bytes (with filler
// markers expanded, so that files run past every read-ahead):
//  - id3_read_all never crashes: it gives a JSON document that parses
//    strictly, whose every text is valid UTF-8, of the documented shape,
//    or NULL with a message;
//  - id3_extract_picture of each listed picture writes exactly as many
//    bytes as the document says, and refuses an index past the list;
//  - id3_update with {} changes no byte (nor the inode or the mtime);
//  - id3_update of a new title on MP3, FLAC, MP4, WAV, AIFF, Ogg, DSF,
//    DSDIFF, raw AAC, ASF, Matroska and the APEv2-tagged formats either succeeds, and the
//    document then shows that title with every other key of "tags" and
//    "native" and the picture list as before, or fails with a message and
//    the file byte-identical; on any other file it fails the same way;
//  - a dry run of the new title writes nothing and ends as the update does,
//    with the same message when it fails;
//  - id3_update of an empty picture list leaves a document without
//    pictures, the rest as before, or fails leaving the file as it was;
//  - a strip with no padding leaves a document with no key, field or
//    picture (Matroska: its attachments that are no pictures), or fails
//    leaving the file as it was;
//  - id3_update of a one-chapter list either shows that chapter, every
//    key, field and picture as before, or fails leaving the file as it
//    was; the title update and the picture removal keep the chapters;
//  - no update leaves a journal or a temporary file beside the file.
#include <dirent.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <map>
#include <string>

#include "fuzz_util.h"

namespace {

const char* const set_title = R"({"tags":{"title":["fuzz"]}})";
const char* const no_pictures = R"({"pictures":[]})";
const char* const dry_title = R"({"tags":{"title":["fuzz"]},"options":{"dry_run":true}})";
const char* const strip_all = R"({"options":{"strip":true,"padding":0}})";
const char* const one_chapter = R"({"chapters":[{"start_ms":0,"end_ms":1,"title":"fuzz"}]})";

// ---- the document ------------------------------------------------------------

struct json_doc {
  yyjson_doc* doc = nullptr;
  explicit json_doc(const char* text) {
    yyjson_read_err err;
    doc = yyjson_read_opts(const_cast<char*>(text), std::strlen(text), 0, nullptr, &err);
    if (!doc) fuzz::fail("read_all gave invalid JSON:", err.msg);
  }
  ~json_doc() { yyjson_doc_free(doc); }
  json_doc(const json_doc&) = delete;
  json_doc& operator=(const json_doc&) = delete;
  yyjson_val* root() const { return yyjson_doc_get_root(doc); }
};

std::string text_of(yyjson_val* v) {
  size_t n = 0;
  char* s = yyjson_val_write(v, 0, &n);
  fuzz::must(s != nullptr, "cannot render a JSON value");
  std::string out(s, n);
  std::free(s);
  return out;
}

// Every key and string, at any depth, is valid UTF-8. yyjson refuses
// invalid sequences and unpaired surrogate escapes already; this checks
// the decoded texts once more, with their lengths, NULs and all.
void check_texts(yyjson_val* v) {
  if (yyjson_is_str(v)) {
    fuzz::must(fuzz::valid_utf8(reinterpret_cast<const uint8_t*>(yyjson_get_str(v)),
                                yyjson_get_len(v)),
               "invalid UTF-8 in the document");
  } else if (yyjson_is_arr(v)) {
    size_t i, n;
    yyjson_val* e;
    yyjson_arr_foreach(v, i, n, e) check_texts(e);
  } else if (yyjson_is_obj(v)) {
    size_t i, n;
    yyjson_val *k, *e;
    yyjson_obj_foreach(v, i, n, k, e) {
      check_texts(k);
      check_texts(e);
    }
  }
}

// A key's values: an array of texts, or for a native field that is not
// text, {"binary":N} (with "type" for an MP4 data type).
void check_values(yyjson_val* v, bool may_be_binary, const char* key) {
  if (may_be_binary && yyjson_is_obj(v)) {
    fuzz::must(yyjson_is_uint(yyjson_obj_get(v, "binary")), "binary field without a size", key);
    return;
  }
  fuzz::must(yyjson_is_arr(v), "values are not an array", key);
  size_t i, n;
  yyjson_val* e;
  yyjson_arr_foreach(v, i, n, e) fuzz::must(yyjson_is_str(e), "a value is not a text", key);
}

// The keys of "tags" or "native" with the rendered values, each key once.
using key_map = std::map<std::string, std::string>;
key_map keys_of(yyjson_val* obj, bool may_be_binary) {
  key_map out;
  size_t i, n;
  yyjson_val *k, *v;
  yyjson_obj_foreach(obj, i, n, k, v) {
    const char* key = yyjson_get_str(k);
    check_values(v, may_be_binary, key);
    fuzz::must(out.emplace(std::string(key, yyjson_get_len(k)), text_of(v)).second,
               "a key appears twice", key);
  }
  return out;
}

// What an update must keep, taken from one document.
struct view {
  std::string format, kind;
  key_map tags, native;
  std::string pictures;  // the rendered list
  std::vector<uint64_t> picture_bytes;
  std::string chapters;  // the rendered chapters, toc and synced lyrics
};

// A chapter list, a table of contents, synced lyrics: arrays of objects
// of the documented members.
void check_chapters(yyjson_val* list, const char* text) {
  fuzz::must(yyjson_is_arr(list), "chapters are not an array", text);
  size_t i, n;
  yyjson_val* c;
  yyjson_arr_foreach(list, i, n, c) {
    yyjson_val* end = yyjson_obj_get(c, "end_ms");
    fuzz::must(yyjson_is_str(yyjson_obj_get(c, "id")) && yyjson_is_int(yyjson_obj_get(c, "start_ms")) &&
                   (yyjson_is_int(end) || yyjson_is_null(end)) && yyjson_is_str(yyjson_obj_get(c, "title")) &&
                   yyjson_is_str(yyjson_obj_get(c, "url")),
               "chapter members", text);
  }
}
void check_toc(yyjson_val* list, const char* text) {
  fuzz::must(yyjson_is_arr(list), "toc is not an array", text);
  size_t i, n;
  yyjson_val* t;
  yyjson_arr_foreach(list, i, n, t)
      fuzz::must(yyjson_is_str(yyjson_obj_get(t, "id")) && yyjson_is_bool(yyjson_obj_get(t, "ordered")) &&
                     yyjson_is_arr(yyjson_obj_get(t, "children")),
                 "toc members", text);
}
void check_synced(yyjson_val* list, const char* text) {
  fuzz::must(yyjson_is_arr(list), "synced_lyrics is not an array", text);
  size_t i, n;
  yyjson_val* t;
  yyjson_arr_foreach(list, i, n, t) {
    fuzz::must(yyjson_is_str(yyjson_obj_get(t, "lang")) && yyjson_is_arr(yyjson_obj_get(t, "lines")),
               "synced_lyrics members", text);
  }
}

view check_document(const char* text) {
  json_doc d(text);
  yyjson_val* root = d.root();
  fuzz::must(yyjson_is_obj(root), "document is not an object", text);
  check_texts(root);
  // The members in their documented order; "chapters" (with "toc"),
  // "synced_lyrics" and "audio" may follow, in that order.
  const char* order[] = {"format", "tag", "tags", "native", "pictures"};
  const char* optional[] = {"chapters", "toc", "synced_lyrics", "audio"};
  size_t i, n, next_optional = 0;
  yyjson_val *k, *v;
  view out;
  yyjson_obj_foreach(root, i, n, k, v) {
    if (i < 5) {
      fuzz::must(yyjson_equals_str(k, order[i]), "member out of order", text);
      continue;
    }
    while (next_optional < 4 && !yyjson_equals_str(k, optional[next_optional])) next_optional++;
    fuzz::must(next_optional < 4, "unknown member or out of order", text);
    if (next_optional == 1) fuzz::must(yyjson_obj_get(root, "chapters") != nullptr, "toc without chapters", text);
    if (next_optional == 0) check_chapters(v, text);
    if (next_optional == 1) check_toc(v, text);
    if (next_optional == 2) check_synced(v, text);
    if (next_optional < 3) out.chapters += text_of(k) + text_of(v);
    next_optional++;
  }
  fuzz::must(n >= 5, "members missing", text);

  yyjson_val* format = yyjson_obj_get(root, "format");
  yyjson_val* tag = yyjson_obj_get(root, "tag");
  yyjson_val* tags = yyjson_obj_get(root, "tags");
  yyjson_val* native = yyjson_obj_get(root, "native");
  yyjson_val* pictures = yyjson_obj_get(root, "pictures");
  fuzz::must(yyjson_is_str(format) && yyjson_is_obj(tag) && yyjson_is_obj(tags) &&
                 yyjson_is_obj(native) && yyjson_is_arr(pictures),
             "member of the wrong kind", text);
  out.format = yyjson_get_str(format);
  fuzz::must(out.format == "mp3" || out.format == "flac" || out.format == "mp4" ||
                 out.format == "wav" || out.format == "aiff" || out.format == "ogg-vorbis" ||
                 out.format == "ogg-opus" || out.format == "dsf" || out.format == "dsdiff" ||
                 out.format == "aac" || out.format == "ogg-flac" ||
                 out.format == "ogg-speex" || out.format == "asf" || out.format == "matroska" ||
                 out.format == "ape" || out.format == "wavpack" || out.format == "musepack" ||
                 out.format == "tta" || out.format == "optimfrog",
             "format", text);
  if (const char* kind = yyjson_get_str(yyjson_obj_get(tag, "kind"))) out.kind = kind;
  out.tags = keys_of(tags, false);
  out.native = keys_of(native, true);
  out.pictures = text_of(pictures);
  yyjson_arr_foreach(pictures, i, n, v) {
    fuzz::must(yyjson_is_obj(v), "picture is not an object", text);
    yyjson_val* type = yyjson_obj_get(v, "type");
    yyjson_val* bytes = yyjson_obj_get(v, "bytes");
    fuzz::must(yyjson_is_int(type) && yyjson_is_str(yyjson_obj_get(v, "mime")) &&
                   yyjson_is_str(yyjson_obj_get(v, "description")) && yyjson_is_uint(bytes),
               "picture members", text);
    out.picture_bytes.push_back(yyjson_get_uint(bytes));
  }
  return out;
}

// ---- the file and its directory ------------------------------------------------

struct identity {
  ino_t ino = 0;
  timespec mtime{};
};
identity identity_of(const std::string& path) {
  struct stat st;
  fuzz::must(stat(path.c_str(), &st) == 0, "file vanished", path.c_str());
  return {st.st_ino, st.st_mtim};
}

// Nothing but the file and the picture output in the scratch directory:
// every update removes its journal and temporary files.
void check_no_strays(const std::string& path) {
  const std::string dir = path.substr(0, path.rfind('/'));
  DIR* d = opendir(dir.c_str());
  fuzz::must(d != nullptr, "cannot list the scratch directory");
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "file.bin" || name == "picture.out") continue;
    closedir(d);
    fuzz::fail("left beside the file:", name.c_str());
  }
  closedir(d);
}

// Reads the file's document; NULL documents are only for unknown files.
bool read_view(const std::string& path, view* out) {
  id3_clear_error();
  char* json = id3_read_all(path.c_str());
  if (!json) {
    fuzz::must(id3_has_error() == 1 && id3_last_error()[0], "read_all failed without a message");
    return false;
  }
  *out = check_document(json);
  id3_free_string(json);
  return true;
}

// An update that must fail, or whose failure is allowed: the file is then
// byte-identical and the message says why.
void check_failed(const std::string& path, const std::vector<uint8_t>& before, const char* what) {
  fuzz::must(id3_has_error() == 1 && id3_last_error()[0], what, "failed without a message");
  fuzz::must(fuzz::get_file(path) == before, what, "failed and changed the file");
}

// Every key of `now` but `except` as in `old`.
void check_kept(const key_map& old, const key_map& now, const std::string& except,
                const char* what) {
  for (const auto& [key, value] : old) {
    if (key == except) continue;
    auto it = now.find(key);
    fuzz::must(it != now.end(), what, ("lost " + key).c_str());
    fuzz::must(it->second == value, what, ("changed " + key + ": " + it->second).c_str());
  }
  for (const auto& [key, value] : now)
    fuzz::must(key == except || old.count(key), what, ("gained " + key).c_str());
}

// The keys of "native" are the frames' names, which an ID3v2.2 tag,
// rewritten as ID3v2.4, changes by design.
bool renames_native(const view& v) { return v.kind == "id3v2.2"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  const std::vector<uint8_t> file = fuzz::expand(input, input_size);
  const std::string path = fuzz::scratch_path("file.bin");
  const std::string out = fuzz::scratch_path("picture.out");
  fuzz::put_file(path, file.data(), file.size());
  unlink(out.c_str());

  view old;
  const bool known = read_view(path, &old);
  const bool writable = known && (old.format == "mp3" || old.format == "flac" ||
                                  old.format == "mp4" || old.format == "wav" ||
                                  old.format == "aiff" || old.format.compare(0, 4, "ogg-") == 0 ||
                                  old.format == "dsf" || old.format == "dsdiff" || old.format == "aac" ||
                                  old.format == "asf" || old.format == "matroska" || old.format == "ape" ||
                                  old.format == "wavpack" || old.format == "musepack" || old.format == "tta" ||
                                  old.format == "optimfrog");

  // Each listed picture comes out whole; one past the list is refused.
  if (known) {
    for (size_t i = 0; i <= old.picture_bytes.size(); i++) {
      id3_clear_error();
      const int rc = id3_extract_picture(path.c_str(), int(i), out.c_str());
      bool exists = false;
      std::vector<uint8_t> got = fuzz::get_file(out, &exists);
      if (i == old.picture_bytes.size()) {
        fuzz::must(rc == -1 && std::strcmp(id3_last_error(), "no such picture") == 0,
                   "extract past the list", id3_last_error());
        fuzz::must(!exists, "extract past the list made an output");
      } else {
        fuzz::must(rc == 0, "extract of a listed picture failed", id3_last_error());
        fuzz::must(got.size() == old.picture_bytes[i], "extracted picture size differs");
      }
      unlink(out.c_str());
    }
  }

  // No changes: no byte, no inode, no mtime changes.
  const identity before = identity_of(path);
  id3_clear_error();
  int rc = id3_update(path.c_str(), "{}");
  if (writable) fuzz::must(rc == 0, "update {} failed", id3_last_error());
  else fuzz::must(rc == -1, "update {} of an unwritable file succeeded");
  if (rc != 0) fuzz::must(id3_has_error() == 1, "update {} failed without a message");
  fuzz::must(fuzz::get_file(path) == file, "update {} changed the file");
  const identity after = identity_of(path);
  fuzz::must(after.ino == before.ino && after.mtime.tv_sec == before.mtime.tv_sec &&
                 after.mtime.tv_nsec == before.mtime.tv_nsec,
             "update {} touched the file");
  check_no_strays(path);

  // A new title, first as a dry run.
  id3_clear_error();
  const int dry_rc = id3_update(path.c_str(), dry_title);
  const std::string dry_message = id3_last_error();
  fuzz::must(fuzz::get_file(path) == file, "a dry run changed the file");
  check_no_strays(path);
  std::vector<uint8_t> current = file;
  id3_clear_error();
  rc = id3_update(path.c_str(), set_title);
  fuzz::must(rc == 0 || rc == -1, "update result");
  fuzz::must(rc == dry_rc, "the dry run and the update end differently", dry_message.c_str());
  if (rc != 0) fuzz::must(dry_message == id3_last_error(), "the dry run failed otherwise", dry_message.c_str());
  check_no_strays(path);
  if (!writable) {
    fuzz::must(rc == -1, "title update of an unwritable file succeeded");
    check_failed(path, file, "title update of an unwritable file");
    return 0;
  }
  if (rc == 0) {
    view now;
    fuzz::must(read_view(path, &now), "read_all after the title update", id3_last_error());
    fuzz::must(now.format == old.format, "title update changed the format");
    fuzz::must(now.tags.count("title") && now.tags["title"] == "[\"fuzz\"]",
               "title update did not show the title");
    check_kept(old.tags, now.tags, "title", "title update: tags");
    if (!renames_native(old)) check_kept(old.native, now.native, "", "title update: native");
    fuzz::must(now.pictures == old.pictures, "title update changed the pictures",
               now.pictures.c_str());
    fuzz::must(now.chapters == old.chapters, "title update changed the chapters", now.chapters.c_str());
    old = now;
    current = fuzz::get_file(path);
  } else {
    check_failed(path, file, "title update");
  }

  // No pictures.
  id3_clear_error();
  rc = id3_update(path.c_str(), no_pictures);
  fuzz::must(rc == 0 || rc == -1, "update result");
  check_no_strays(path);
  if (rc == 0) {
    view now;
    fuzz::must(read_view(path, &now), "read_all after removing the pictures", id3_last_error());
    fuzz::must(now.pictures == "[]", "pictures left after removing them", now.pictures.c_str());
    check_kept(old.tags, now.tags, "", "picture removal: tags");
    if (!renames_native(old)) check_kept(old.native, now.native, "", "picture removal: native");
    fuzz::must(now.chapters == old.chapters, "picture removal changed the chapters", now.chapters.c_str());
    old = now;
    current = fuzz::get_file(path);
  } else {
    check_failed(path, current, "picture removal");
  }

  // One chapter.
  id3_clear_error();
  rc = id3_update(path.c_str(), one_chapter);
  fuzz::must(rc == 0 || rc == -1, "update result");
  check_no_strays(path);
  if (rc == 0) {
    view now;
    fuzz::must(read_view(path, &now), "read_all after setting the chapters", id3_last_error());
    fuzz::must(now.chapters.find("\"start_ms\":0,") != std::string::npos &&
                   now.chapters.find("\"title\":\"fuzz\"") != std::string::npos,
               "the chapter set does not show", now.chapters.c_str());
    check_kept(old.tags, now.tags, "", "chapters: tags");
    if (!renames_native(old)) check_kept(old.native, now.native, "", "chapters: native");
    fuzz::must(now.pictures == old.pictures, "chapters changed the pictures", now.pictures.c_str());
    current = fuzz::get_file(path);
  } else {
    check_failed(path, current, "chapters");
  }

  // Every tag gone.
  id3_clear_error();
  rc = id3_update(path.c_str(), strip_all);
  fuzz::must(rc == 0 || rc == -1, "update result");
  check_no_strays(path);
  if (rc == 0) {
    view now;
    fuzz::must(read_view(path, &now), "read_all after the strip", id3_last_error());
    // Matroska keeps the attachments that are no pictures (a video's fonts).
    bool native_left = false;
    for (const auto& [key, value] : now.native)
      native_left |= !(now.format == "matroska" && key.rfind("attachment:", 0) == 0);
    fuzz::must(now.tags.empty() && !native_left && now.pictures == "[]", "a strip left tags");
  } else {
    check_failed(path, current, "strip");
  }
  return 0;
}
