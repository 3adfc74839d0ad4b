// The library frame: the tag record, the per-thread error channel, file
// loading and container recognition, the tags JSON mapping, atomic file
// replacement, and the path-level entry points that join the container
// readers and writers.
//
// Nothing here throws: every call ends in a plain return value, and the
// only state that outlives a call is the calling thread's message.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bytes.h"

using mirelune::mptr;
using mirelune::tags_guard;
using mirelune::file_source;
using mirelune::cover_mode;

namespace {

// ---- error buffer ------------------------------------------------------

// One message per thread; setting it allocates nothing, so a failed
// allocation can still be reported.
thread_local char g_err[512];

// ---- file helpers ------------------------------------------------------

// Owns a descriptor; close() reports the result when the caller cares.
class fd_owner {
 public:
  explicit fd_owner(int fd) : fd_(fd) {}
  ~fd_owner() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
  int get() const { return fd_; }
  int close() {  // closing twice is a no-op
    if (fd_ < 0) return 0;
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// Writes all `len` bytes, resuming after signals and partial writes.
bool write_all(int fd, const uint8_t* p, uint64_t len) {
  while (len > 0) {
    size_t chunk = len > (uint64_t{1} << 30) ? size_t{1} << 30 : size_t(len);
    ssize_t n = ::write(fd, p, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= uint64_t(n);
  }
  return true;
}

// Reads the bytes [pos, end) of `fd` into `dst` + pos, resuming after
// signals and partial reads. A file that ends early leaves the rest as it
// was. The end reached, or -1 with "read failed" naming `path`: a read
// error must never pass for a short file, since a writer would then drop
// the rest of it.
int64_t read_range(int fd, uint8_t* dst, uint64_t pos, uint64_t end, const char* path) {
  while (pos < end) {
    uint64_t want = end - pos;
    if (want > (uint64_t{1} << 30)) want = uint64_t{1} << 30;
    ssize_t n = ::pread(fd, dst + pos, size_t(want), off_t(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      id3_set_error("read failed: %s (%s)", path, std::strerror(errno));
      return -1;
    }
    if (n == 0) break;
    pos += uint64_t(n);
  }
  return int64_t(pos);
}

// A private anonymous mapping of `n` bytes whose pages cost nothing until
// touched; NULL when none can be had.
uint8_t* map_sparse(uint64_t n) {
  void* m = ::mmap(nullptr, size_t(n), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
}

// Opens `path` for reading. Only regular files hold tags: a FIFO or a
// device would make the open or the read wait for a writer that may never
// come, so it is refused without waiting. -1 with the loading message.
int open_for_reading(const char* path, uint64_t* size) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    id3_set_error("cannot open: %s (%s)", path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    id3_set_error("cannot open: %s (%s)", path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory opens for reading on Linux but holds no bytes to read.
    id3_set_error("cannot open: %s (%s)", path,
                  S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    ::close(fd);
    return -1;
  }
  *size = uint64_t(st.st_size);
  return fd;
}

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

// Syncs the directory that holds `path`, so that a rename survives a power
// loss. Best effort: not every file system lets a directory be synced.
void sync_parent_dir(const char* path) {
  const char* slash = std::strrchr(path, '/');
  char dir[4096];
  if (!slash) {
    std::strcpy(dir, ".");
  } else if (slash == path) {
    std::strcpy(dir, "/");
  } else {
    size_t n = size_t(slash - path);
    if (n >= sizeof dir) return;
    std::memcpy(dir, path, n);
    dir[n] = '\0';
  }
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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

int write_source(const char* path, file_source& src, const id3_tags* tags, int force_cover) {
  if (tags->format != ID3_FMT_MP3) return mirelune::flac_write_source(path, src, tags, force_cover);
  if (mirelune::mp3_check_tag_end(src) != 0) return -1;
  return mirelune::mp3_write_source(path, src, tags, force_cover);
}

}  // namespace

namespace mirelune {

// ---- file source -----------------------------------------------------------

namespace {

// Below this an image comes from the heap; above it from a sparse mapping,
// so that pages never fetched are never touched.
constexpr uint64_t map_threshold = 64 * 1024;
const uint8_t empty_image[1] = {0};

// Each thread keeps one sparse image and reuses it from read to read:
// mapping a fresh one per file and unmapping it again costs several times
// what the rest of a read does. A read touches only the ranges it fetched
// and zeroes them when it is done, so every read starts from zeros. Once
// the pages touched add up to `scratch_budget`, they are handed back to the
// system, so the memory a thread keeps stays small whatever it reads; files
// larger than `scratch_max` get a mapping of their own.
class scratch_image {
 public:
  static constexpr uint64_t scratch_budget = 8u << 20;
  static constexpr uint64_t scratch_max = uint64_t{1} << 30;

  scratch_image() = default;
  scratch_image(const scratch_image&) = delete;
  scratch_image& operator=(const scratch_image&) = delete;
  ~scratch_image() {
    if (base_) ::munmap(base_, cap_);
  }

  // An all-zero image of at least `n` bytes, or NULL when this thread's is
  // in use or cannot be mapped.
  uint8_t* take(uint64_t n) {
    if (busy_ || n > scratch_max) return nullptr;
    if (n > cap_) {
      if (base_) ::munmap(base_, cap_);
      base_ = nullptr;
      cap_ = touched_ = 0;
      uint64_t want = n < (uint64_t{64} << 20) ? uint64_t{64} << 20 : n;
      base_ = map_sparse(want);
      if (!base_) return nullptr;
      cap_ = want;
    }
    busy_ = true;
    return base_;
  }

  // Takes the image back after a read that wrote `written` bytes, in
  // ranges the reader knows all of when `complete`. true when the image
  // has been cleared here; else the reader zeroes its ranges itself.
  bool give_back(bool complete, uint64_t written) {
    busy_ = false;
    touched_ += written;
    if (complete && touched_ <= scratch_budget) return false;
    ::madvise(base_, cap_, MADV_DONTNEED);  // zero pages again, none resident
    touched_ = 0;
    return true;
  }

 private:
  uint8_t* base_ = nullptr;
  uint64_t cap_ = 0;
  uint64_t touched_ = 0;
  bool busy_ = false;
};

thread_local scratch_image t_scratch;

}  // namespace

file_source::~file_source() {
  if (scratch_) {
    uint64_t written = 0;
    for (int i = 0; i < have_n_; i++) written += have_[i].end - have_[i].off;
    if (!t_scratch.give_back(!forgot_, written))
      for (int i = 0; i < have_n_; i++)
        std::memset(image_ + have_[i].off, 0, size_t(have_[i].end - have_[i].off));
  } else if (mapped_) {
    ::munmap(image_, mapped_);
  } else if (image_ != empty_image) {
    std::free(image_);
  }
  if (fd_ >= 0) ::close(fd_);
}

int file_source::open(const char* path) {
  path_ = path;
  fd_ = open_for_reading(path, &size_);
  if (fd_ < 0) return -1;
  if (size_ == 0) {
    image_ = const_cast<uint8_t*>(empty_image);
  } else if (size_ < map_threshold) {
    image_ = static_cast<uint8_t*>(std::calloc(size_t(size_) + 1, 1));
  } else if ((image_ = t_scratch.take(size_ + 1)) != nullptr) {
    scratch_ = true;
  } else if ((image_ = map_sparse(size_ + 1)) != nullptr) {
    mapped_ = size_ + 1;
  }
  if (!image_) {
    id3_set_error("oom");
    return -1;
  }
  return 0;
}

bool file_source::covered(uint64_t off, uint64_t end) const {
  for (int i = 0; i < have_n_; i++)
    if (have_[i].off <= off && end <= have_[i].end) return true;
  return false;
}

void file_source::remember(uint64_t off, uint64_t end) {
  for (int i = 0; i < have_n_; i++) {
    range& r = have_[i];
    if (off <= r.end && r.off <= end) {  // overlapping or adjacent
      if (off < r.off) r.off = off;
      if (end > r.end) r.end = end;
      return;
    }
  }
  // When the list is full the newest range takes the last slot; a range
  // forgotten is only read again (and a reused image is cleared whole).
  if (have_n_ == int(std::size(have_))) forgot_ = true;
  const int slot = have_n_ < int(std::size(have_)) ? have_n_++ : int(std::size(have_)) - 1;
  have_[slot] = {off, end};
}

bool file_source::fetch(uint64_t off, uint64_t len) {
  if (off >= size_) return true;
  uint64_t end = len > size_ - off ? size_ : off + len;
  if (covered(off, end)) return true;
  // What is already real at the front is not read again.
  for (int i = 0; i < have_n_; i++)
    if (have_[i].off <= off && off < have_[i].end) off = have_[i].end;
  // Headers come in runs: reading a little past the end saves a call for
  // the next one.
  constexpr uint64_t read_ahead = 512;
  if (end - off < read_ahead) end = size_ - off < read_ahead ? size_ : off + read_ahead;
  // A file that shrank leaves the rest as zeros.
  if (read_range(fd_, image_, off, end, path_) < 0) return false;
  remember(off, end);
  return true;
}

// ---- atomic replacement ------------------------------------------------

namespace {

// Copies `len` bytes of `in` from `off` to `out`, which has `out_off`
// bytes written so far. Where both offsets fall on page boundaries the
// kernel copies (and some file systems share) whole pages; elsewhere its
// copy has to split every page, and a plain loop over a fixed buffer is
// measurably faster, sync included, so that loop is used there and as the
// fallback wherever the kernel declines.
const char* copy_tail(int out, uint64_t out_off, int in, uint64_t off, uint64_t len) {
  loff_t in_off = loff_t(off);
  constexpr uint64_t page = 4096;
  bool kernel = off % page == 0 && out_off % page == 0;
  mptr<uint8_t> buf;
  const size_t buf_size = 1024 * 1024;
  constexpr uint64_t kick_every = 8u << 20;
  uint64_t kicked = 0;
  while (len > 0) {
    if (kernel) {
      size_t want = len > (uint64_t{1} << 30) ? size_t{1} << 30 : size_t(len);
      ssize_t n = ::copy_file_range(in, &in_off, out, nullptr, want, 0);
      if (n > 0) {
        len -= uint64_t(n);
        continue;
      }
      if (n == 0) return "source file shrank while writing";
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EINVAL && errno != ETXTBSY && errno != EPERM)
        return "short write";
      kernel = false;
    }
    if (!buf) {
      buf.reset(static_cast<uint8_t*>(std::malloc(buf_size)));
      if (!buf) return "oom";
    }
    size_t want = len > buf_size ? buf_size : size_t(len);
    ssize_t n = ::pread(in, buf.get(), want, off_t(in_off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "short write";
    if (n == 0) return "source file shrank while writing";
    if (!write_all(out, buf.get(), uint64_t(n))) return "short write";
    in_off += n;
    len -= uint64_t(n);
    out_off += uint64_t(n);
    // Starting the write-back of what is done while the rest is copied
    // leaves the final sync less to wait for. Only a hint: the sync that
    // follows is what makes the bytes safe.
    if (out_off - kicked >= kick_every) {
      ::sync_file_range(out, off_t(kicked), off_t(out_off - kicked), SYNC_FILE_RANGE_WRITE);
      kicked = out_off;
    }
  }
  return nullptr;
}

}  // namespace

int atomic_replace(const char* path, const uint8_t* head, uint64_t head_len,
                   int tail_fd, uint64_t tail_off, uint64_t tail_len) {
  char tmp[4096];
  int n = std::snprintf(tmp, sizeof tmp, "%s.mirelune-tmp.%d", path,
                        int(::getpid()));
  if (n < 0 || size_t(n) >= sizeof tmp) {
    id3_set_error("temporary path too long");
    return -1;
  }
  // The replacement keeps the target's permission bits and, where allowed,
  // its owner. Until they are set the file is private to us, so a file
  // readable by its owner alone is never readable by others meanwhile.
  struct stat target;
  bool exists = ::stat(path, &target) == 0;
  // A stale temporary file from a killed process is removed, not reused:
  // O_EXCL with O_NOFOLLOW means a planted link can never redirect the write.
  ::unlink(tmp);
  fd_owner fd(::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     exists ? 0600 : 0666));
  if (fd.get() < 0) {
    id3_set_error("cannot create temp: %s", std::strerror(errno));
    return -1;
  }
  if (exists) {
    (void)!::fchown(fd.get(), target.st_uid, target.st_gid);
    (void)!::fchmod(fd.get(), target.st_mode & 0777);
  }
  // Every failure from here on removes the temporary file; the arguments
  // are taken, errno's text included, before it goes.
  auto abandon = [&](const char* fmt, const char* what) {
    fd.close();
    ::unlink(tmp);
    id3_set_error(fmt, what);
    return -1;
  };
  const char* failed = nullptr;
  if (!write_all(fd.get(), head, head_len)) {
    failed = "short write";
  } else if (tail_fd >= 0 && tail_len > 0) {
    failed = copy_tail(fd.get(), head_len, tail_fd, tail_off, tail_len);
  }
  if (failed) return abandon("%s", failed);
  if (::fsync(fd.get()) != 0) return abandon("fsync failed: %s", std::strerror(errno));
  if (fd.close() != 0) return abandon("close failed: %s", std::strerror(errno));
  if (::rename(tmp, path) != 0) return abandon("rename failed: %s", std::strerror(errno));
  sync_parent_dir(path);
  return 0;
}

}  // namespace mirelune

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

// ---- error channel ---------------------------------------------------------

void id3_set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (std::vsnprintf(g_err, sizeof g_err, fmt, ap) < 0) g_err[0] = '\0';
  va_end(ap);
}

int id3_has_error(void) { return g_err[0] != '\0'; }

void id3_clear_error(void) { g_err[0] = '\0'; }

const char* id3_last_error(void) { return g_err; }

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
  return mirelune::atomic_replace(path, data, len, -1, 0, 0);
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
  // Written in place, not through a temporary file. A FIFO without a
  // reader is refused rather than waited for. The output is opened without
  // truncating it: only once it is known not to be the source file itself,
  // under this name or another, may its bytes go.
  fd_owner out(::open(out_path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    id3_set_error("cannot write cover: %s", std::strerror(errno));
    return -1;
  }
  struct stat in_st, out_st;
  if (::fstat(src.fd(), &in_st) != 0 || ::fstat(out.get(), &out_st) != 0) {
    id3_set_error("cannot write cover: %s", std::strerror(errno));
    return -1;
  }
  if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
    id3_set_error("cannot write cover: output is the source file");
    return -1;
  }
  // Only a regular file has bytes to cut; a device takes the picture as it is.
  if (S_ISREG(out_st.st_mode) && ::ftruncate(out.get(), 0) != 0) {
    id3_set_error("cannot write cover: %s", std::strerror(errno));
    return -1;
  }
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);
  bool written = write_all(out.get(), tags.cover, tags.cover_len);
  // Only a clean close means the bytes have reached the file.
  if (out.close() != 0 || !written) {
    id3_set_error("short cover write");
    return -1;
  }
  return 0;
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
  // One open serves recognition, the present tags and the rewrite.
  file_source src;
  if (src.open(path) != 0 || !src.fetch(0, file_source::head_bytes)) return -1;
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
  return write_source(path, src, &present, 0);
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
  if (src.open(path) != 0) return -1;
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
  return write_source(path, src, &tags, 1);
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
