// The library frame: the tag record, file loading and container
// recognition, the tags JSON mapping, and the path-level entry points that join the I/O layer (file_io.cpp) with the
// container readers and writers.
//
// Nothing here throws: every call ends in a plain return value, and the
// only state that outlives a call is the calling thread's message.

#include <fcntl.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mirelune_id3.h"
#include "base/owners.h"
#include "io/file_io.h"
#include "io/side_files.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "six_tag/six_tag.h"

using mirelune::cover_mode;
using mirelune::fd_owner;
using mirelune::file_source;
using mirelune::mptr;
using mirelune::open_for_reading;
using mirelune::read_range;
using mirelune::rewrite_plan;
using mirelune::write_all;
using mirelune::tags_guard;

namespace {

// Loads the `size` bytes of `fd`, open on `path`, into a new block from
// malloc with a zero after them. A file that shrank meanwhile gives what is
// there. NULL with a message.
uint8_t* load_open(int fd, uint64_t size, const char* path, uint64_t* len) {
  mptr<uint8_t> image(static_cast<uint8_t*>(std::malloc(size_t(size) + 1)));
  if (!image) {
    id3_set_error("oom");
    return nullptr;
  }
  int64_t got = read_range(fd, image.get(), 0, size, path);
  if (got < 0) return nullptr;
  image.get()[got] = 0;
  *len = uint64_t(got);
  return image.release();
}

// ---- JSON ------------------------------------------------------------------

// The text of the string value of the first member named `key`, or NULL.
// The text belongs to the document.
const char* obj_str(yyjson_val* obj, const char* key) {
  return yyjson_get_str(yyjson_obj_get(obj, key));
}

const char* format_name(int32_t format) {
  switch (format) {
    case ID3_FMT_MP3: return "mp3";
    case ID3_FMT_FLAC: return "flac";
    case ID3_FMT_MP4: return "mp4";
    default: return "unknown";
  }
}

// ---- reading -------------------------------------------------------------

// Reads the tags of an open source into a fresh record, fetching only what
// the container's reader looks at. 0; -1 with a message when the file is
// not what its first bytes promise; -2 with a message when the read could
// not finish (memory ran out or the file could not be read), which a
// writer must never take for a file without tags. The record may own
// blocks afterwards whatever the result; the caller frees it.
int read_source(file_source& src, id3_tags* tags, cover_mode mode) {
  id3_tags_init(tags);
  if (!src.fetch(0, file_source::head_bytes)) return -2;
  const uint8_t* image = src.data();
  const uint64_t len = src.size();
  int fmt = id3_detect_fmt(image, len);
  tags->format = fmt;
  switch (fmt) {
    case ID3_FMT_FLAC:
      if (!mirelune::flac_fetch(src, mode)) return -2;
      return mirelune::flac_read_image(image, len, tags, mode);
    case ID3_FMT_MP4:
      if (!mirelune::mp4_fetch(src, mode)) return -2;
      return mirelune::mp4_read_image(image, size_t(len), tags, mode);
    case ID3_FMT_MP3:
      if (!mirelune::mp3_fetch(src, mode)) return -2;
      return mirelune::mp3_read_image(image, size_t(len), tags, mode);
    default:
      id3_set_error("unsupported or unrecognized format");
      return -1;
  }
}

// Parses a JSON text strictly. NULL with `bad` (or "oom" when memory ran
// out) as the message.
yyjson_doc* parse_json(const char* text, const char* bad) {
  yyjson_read_err err;
  // Without YYJSON_READ_INSITU the text is only read.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(text), std::strlen(text),
                                     YYJSON_READ_NOFLAG, nullptr, &err);
  if (!doc) id3_set_error("%s", err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? "oom" : bad);
  return doc;
}

int load_tags(const char* path, id3_tags* tags, cover_mode mode) {
  file_source src;
  if (src.open(path) != 0) return -1;
  return read_source(src, tags, mode);
}

// ---- writing -----------------------------------------------------------------

// Replaces the file of `src` by a writer's plan: the new head, then the old
// bytes it keeps, copied file to file.
int replace_by_plan(file_source& src, const rewrite_plan& plan) {
  return mirelune::atomic_replace(src, {.head = plan.head.get(),
                                        .head_len = plan.head_len,
                                        .tail_off = plan.keep_from,
                                        .tail_len = plan.keep_to - plan.keep_from});
}

// The ID3 writer's failures that set no message of their own are told as
// "mp3 write failed"; a deeper message stands.
int write_mp3(file_source& src, const id3_tags* tags) {
  rewrite_plan plan;
  if (mirelune::mp3_plan_write(src, tags, &plan) != 0 || replace_by_plan(src, plan) != 0) {
    if (!id3_has_error()) id3_set_error("mp3 write failed");
    return -1;
  }
  return 0;
}

int write_flac(file_source& src, const id3_tags* tags, int force_cover) {
  rewrite_plan plan;
  if (mirelune::flac_plan_write(src, tags, force_cover, &plan) != 0) return -1;
  return replace_by_plan(src, plan);
}

int write_source(file_source& src, const id3_tags* tags, int force_cover) {
  if (tags->format != ID3_FMT_MP3) return write_flac(src, tags, force_cover);
  if (mirelune::mp3_check_tag_end(src) != 0) return -1;
  return write_mp3(src, tags);
}

}  // namespace

extern "C" {

// ---- tag record ----------------------------------------------------------

void id3_tags_init(id3_tags* tags) { std::memset(tags, 0, sizeof *tags); }

void id3_tags_free(id3_tags* tags) {
  if (!tags) return;
  std::free(tags->title);
  std::free(tags->artist);
  std::free(tags->album);
  std::free(tags->genre);
  std::free(tags->date);
  std::free(tags->track);
  std::free(tags->cover);
  id3_tags_init(tags);
}

int id3_tags_set_str(char** field, const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) return -1;
  std::memcpy(copy, text, n + 1);  // before the free: `text` may be *field
  std::free(*field);
  *field = copy;
  return 0;
}

void id3_free_string(char* text) { std::free(text); }

// ---- file loading and recognition ---------------------------------------

uint8_t* id3_slurp(const char* path, uint64_t* len) {
  *len = 0;
  uint64_t size = 0;
  fd_owner fd(open_for_reading(path, &size));
  if (fd.get() < 0) return nullptr;
  return load_open(fd.get(), size, path, len);
}

int id3_detect_fmt(const uint8_t* data, uint64_t len) {
  if (!data || len < 4) return ID3_FMT_UNKNOWN;
  if (std::memcmp(data, "ID3", 3) == 0) return ID3_FMT_MP3;
  if (std::memcmp(data, "fLaC", 4) == 0) return ID3_FMT_FLAC;
  if (data[0] == 0xff && (data[1] & 0xe0) == 0xe0) return ID3_FMT_MP3;
  if (len >= 8 && std::memcmp(data + 4, "ftyp", 4) == 0) return ID3_FMT_MP4;
  // Some MP4 files put a small atom before "ftyp"; look a little further.
  for (uint64_t k = 4; k <= 67 && k + 4 < len; k++)
    if (std::memcmp(data + k, "ftyp", 4) == 0) return ID3_FMT_MP4;
  return ID3_FMT_UNKNOWN;
}

// ---- tags JSON -----------------------------------------------------------

char* id3_tags_to_json(const id3_tags* tags) {
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  if (!doc) {
    id3_set_error("oom");
    return nullptr;
  }
  yyjson_mut_val* root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  auto text = [](const char* s) { return s ? s : ""; };
  // Values are added by reference: the record must not change until the
  // document is written below. A member that cannot be added makes the
  // whole text fail; a text without it would pass for a file without it.
  if (!root) {  // a document without a root cannot be written
    yyjson_mut_doc_free(doc);
    id3_set_error("json write failed");
    return nullptr;
  }
  bool ok = yyjson_mut_obj_add_str(doc, root, "title", text(tags->title));
  ok = ok && yyjson_mut_obj_add_str(doc, root, "artist", text(tags->artist));
  ok = ok && yyjson_mut_obj_add_str(doc, root, "album", text(tags->album));
  ok = ok && yyjson_mut_obj_add_str(doc, root, "genre", text(tags->genre));
  ok = ok && yyjson_mut_obj_add_str(doc, root, "date", text(tags->date));
  ok = ok && yyjson_mut_obj_add_str(doc, root, "track", text(tags->track));
  ok = ok && yyjson_mut_obj_add_str(doc, root, "format", format_name(tags->format));
  ok = ok && yyjson_mut_obj_add_bool(doc, root, "has_cover",
                                     tags->has_cover != 0 || tags->cover_len != 0);
  if (ok && tags->cover_mime[0])
    ok = yyjson_mut_obj_add_str(doc, root, "cover_mime", tags->cover_mime);
  if (!ok) {
    yyjson_mut_doc_free(doc);
    id3_set_error("oom");
    return nullptr;
  }
  char* out = yyjson_mut_write_opts(doc, YYJSON_WRITE_ALLOW_INVALID_UNICODE,
                                    nullptr, nullptr, nullptr);
  yyjson_mut_doc_free(doc);
  if (!out) {
    id3_set_error("json write failed");
    return nullptr;
  }
  return out;
}

int id3_tags_from_json(id3_tags* tags, const char* tags_json) {
  if (!tags_json) {
    id3_set_error("null tags_json");
    return -1;
  }
  if (!tags) {
    id3_set_error("NULL argument");
    return -1;
  }
  yyjson_doc* doc = parse_json(tags_json, "invalid tags JSON");
  if (!doc) return -1;
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    id3_set_error("tags JSON must be object");
    return -1;
  }
  struct member {
    const char* key;
    char** field;
  };
  const member members[] = {
      {"title", &tags->title}, {"artist", &tags->artist},
      {"album", &tags->album}, {"genre", &tags->genre},
      {"date", &tags->date},   {"track", &tags->track},
  };
  // Every copy is made before any field changes, so that running out of
  // memory leaves the record as it was rather than half merged.
  char* copies[std::size(members)] = {};
  bool ok = true;
  for (size_t i = 0; i < std::size(members) && ok; i++) {
    const char* s = obj_str(root, members[i].key);
    if (!s && members[i].field == &tags->date) s = obj_str(root, "year");
    if (s) ok = id3_tags_set_str(&copies[i], s) == 0;
  }
  yyjson_doc_free(doc);
  if (!ok) {
    for (char* c : copies) std::free(c);
    id3_set_error("oom");
    return -1;
  }
  for (size_t i = 0; i < std::size(members); i++)
    if (copies[i]) mirelune::replace_text(members[i].field, copies[i]);
  return 0;
}

// ---- atomic replacement -----------------------------------------------

int id3_atomic_write(const char* path, const uint8_t* data, uint64_t len) {
  if (!path || (!data && len)) {
    id3_set_error("NULL argument");
    return -1;
  }
  return mirelune::atomic_replace(path, data, len);
}

// ---- read entry points -----------------------------------------------------

char* id3_read(const char* path) {
  id3_clear_error();
  if (!path) {
    id3_set_error("NULL path");
    return nullptr;
  }
  id3_tags tags;
  tags_guard guard(&tags);
  // The JSON never holds picture bytes, so they are not fetched.
  if (load_tags(path, &tags, cover_mode::probe) != 0) return nullptr;
  return id3_tags_to_json(&tags);
}

char* id3_read_mem(const void* data, size_t len) {
  id3_clear_error();
  if (!data && len) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  id3_tags tags;
  tags_guard guard(&tags);
  file_source src;
  if (src.open_memory(data, len) != 0 || read_source(src, &tags, cover_mode::probe) != 0)
    return nullptr;
  return id3_tags_to_json(&tags);
}

int id3_extract_cover(const char* path, const char* out_path) {
  id3_clear_error();
  if (!path || !out_path) {
    id3_set_error("NULL argument");
    return -1;
  }
  id3_tags tags;
  tags_guard guard(&tags);
  file_source src;
  if (src.open(path) != 0 || read_source(src, &tags, cover_mode::copy) != 0) return -1;
  if (!tags.cover || tags.cover_len == 0) {
    id3_set_error("no cover art");
    return -1;
  }
  return mirelune::write_picture_file(src.fd(), out_path, tags.cover, tags.cover_len, "cover");
}

// ---- write entry points ----------------------------------------------------

int id3_write(const char* path, const char* tags_json) {
  id3_clear_error();
  if (!path || !tags_json) {
    id3_set_error("NULL argument");
    return -1;
  }
  id3_tags present, update;
  tags_guard present_guard(&present), update_guard(&update);
  if (id3_tags_from_json(&update, tags_json) != 0) return -1;
  // One open serves recognition, the present tags and the rewrite; the
  // file stays locked from the read to the rename.
  file_source src;
  if (src.open_for_update(path) != 0 || !src.fetch(0, file_source::head_bytes)) return -1;
  int fmt = id3_detect_fmt(src.data(), src.size());
  if (fmt == ID3_FMT_MP4) {
    id3_set_error("MP4/m4a write unsupported (read-only)");
    return -1;
  }
  if (fmt == ID3_FMT_UNKNOWN) {
    id3_set_error("unsupported format for write");
    return -1;
  }
  // A file whose tags cannot be read is written as if it had none; the
  // read's message stays for the caller to see. A read that could not
  // finish is no such file: writing then would drop the tags not read.
  int rc = read_source(src, &present, cover_mode::copy);
  if (rc == -2) return -1;
  if (rc != 0) id3_tags_free(&present);
  // The JSON's texts move over, so nothing here can run out of memory.
  char** const fields[][2] = {
      {&present.title, &update.title}, {&present.artist, &update.artist},
      {&present.album, &update.album}, {&present.genre, &update.genre},
      {&present.date, &update.date},   {&present.track, &update.track},
  };
  for (auto& f : fields) {
    if (*f[1]) {
      mirelune::replace_text(f[0], *f[1]);
      *f[1] = nullptr;
    }
  }
  present.format = fmt;
  return write_source(src, &present, 0);
}

// `force_cover` is not needed here: a picture frame is written whenever the
// record holds picture bytes.
int id3_mp3_write(const char* path, const id3_tags* tags, int /*force_cover*/) {
  if (!path || !tags) {
    id3_set_error("NULL argument");
    return -1;
  }
  file_source src;
  if (src.open_for_update(path) != 0) return -1;
  return write_mp3(src, tags);
}

int id3_flac_write(const char* path, const id3_tags* tags, int force_cover) {
  if (!path || !tags) {
    id3_set_error("NULL argument");
    return -1;
  }
  file_source src;
  if (src.open_for_update(path) != 0) return -1;
  return write_flac(src, tags, force_cover);
}

int id3_set_cover(const char* path, const char* image_path) {
  id3_clear_error();
  if (!path || !image_path) {
    id3_set_error("NULL argument");
    return -1;
  }
  // The image is opened first, so that a missing one is reported before
  // anything about the audio file, but loaded only once the container is
  // known and says a picture of its size fits.
  uint64_t image_size = 0;
  fd_owner image_fd(open_for_reading(image_path, &image_size));
  if (image_fd.get() < 0) return -1;
  static const uint8_t png_sig[4] = {0x89, 'P', 'N', 'G'};
  uint8_t sig[8] = {};
  const int64_t sig_n = read_range(image_fd.get(), sig, 0, sizeof sig, image_path);
  if (sig_n < 0) return -1;
  const char* mime = sig_n == 8 && std::memcmp(sig, png_sig, 4) == 0 ? "image/png" : "image/jpeg";
  id3_tags tags;
  tags_guard guard(&tags);
  file_source src;
  if (src.open_for_update(path) != 0) return -1;
  // A file whose tags cannot be read keeps its container code and is
  // written with the picture alone.
  int rc = read_source(src, &tags, cover_mode::copy);
  if (rc == -2) return -1;
  if (rc != 0) {
    int fmt = tags.format;  // recognised before the reader ran
    id3_tags_free(&tags);
    tags.format = fmt;
  }
  if (tags.format != ID3_FMT_MP3 && tags.format != ID3_FMT_FLAC) {
    id3_set_error("cover set unsupported for this format");
    return -1;
  }
  std::free(tags.cover);
  tags.cover = nullptr;
  tags.cover_len = 0;
  std::snprintf(tags.cover_mime, sizeof tags.cover_mime, "%s", mime);
  tags.has_cover = 1;
  const bool fits = tags.format == ID3_FMT_MP3 ? mirelune::mp3_cover_fits(&tags, image_size)
                                               : mirelune::flac_cover_fits(&tags, image_size);
  if (!fits) return -1;
  uint64_t image_len = 0;
  tags.cover = load_open(image_fd.get(), image_size, image_path, &image_len);
  if (!tags.cover) return -1;
  tags.cover_len = image_len;
  return write_source(src, &tags, 1);
}

int id3_batch(const char* dir_json, const char* tags_json) {
  id3_clear_error();
  if (!dir_json || !tags_json) {
    id3_set_error("NULL argument");
    return -1;
  }
  yyjson_doc* doc = parse_json(dir_json, "invalid dir_json");
  if (!doc) return -1;
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_arr(root)) {
    yyjson_doc_free(doc);
    id3_set_error("dir_json must be array of paths");
    return -1;
  }
  int count = 0;
  size_t idx, max;
  yyjson_val* item;
  yyjson_arr_foreach(root, idx, max, item) {
    const char* p = yyjson_get_str(item);
    if (p && id3_write(p, tags_json) == 0) count++;
  }
  yyjson_doc_free(doc);
  return count;
}

}  // extern "C"
