// The I/O layer: a file read as a sparse memory image, a file locked for a
// read-merge-write, and the atomic replacement of a file by a new one made
// beside it. What a replacement keeps and checks is listed with
// atomic_replace in file_io.h.
//
// Nothing here throws: every call ends in a plain return value, with the
// calling thread's message set on failure.

#include "mirelune_id3.h"
#include "io/file_io.h"
#include "io/io_parts.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "io/block_share.h"
#include "base/owners.h"
#include "io/access.h"
#include "io/journal.h"

namespace mirelune {

using namespace io_parts;

// ---- plain reads and writes --------------------------------------------------

// Writes all `len` bytes, resuming after signals and partial writes.
bool write_all(int fd, const uint8_t* p, uint64_t len) {
  while (len > 0) {
    size_t chunk = len > (uint64_t{1} << 30) ? size_t{1} << 30 : size_t(len);
    ssize_t n = ::write(fd, p, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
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

uint8_t* map_sparse(uint64_t n) {
  void* m = ::mmap(nullptr, size_t(n), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
}

sparse_image::sparse_image(uint64_t n) : n_(n ? n : 1), p_(map_sparse(n_)) {}

sparse_image::~sparse_image() {
  if (p_) ::munmap(p_, size_t(n_));
}

namespace {

// Opens `path` for reading. Only regular files hold tags: a FIFO or a
// device would make the open or the read wait for a writer that may never
// come, so it is refused without waiting. The descriptor with `*st`
// filled, or -1 with the loading message naming `shown`.
int open_regular(const char* path, const char* shown, struct stat* st, int extra = 0) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra);
  // Asked not to follow a link, the caller resolves it itself.
  if (fd < 0 && (extra & O_NOFOLLOW) && errno == ELOOP) return -3;
  if (fd < 0) {
    id3_set_error("cannot open: %s (%s)", shown, std::strerror(errno));
    return -1;
  }
  if (::fstat(fd, st) != 0) {
    id3_set_error("cannot open: %s (%s)", shown, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    // A directory opens for reading on Linux but holds no bytes to read.
    id3_set_error("cannot open: %s (%s)", shown,
                  S_ISDIR(st->st_mode) ? std::strerror(EISDIR) : "not a regular file");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int open_for_reading(const char* path, uint64_t* size) {
  struct stat st;
  int fd = open_regular(path, path, &st);
  if (fd >= 0) *size = uint64_t(st.st_size);
  return fd;
}

// ---- locking -------------------------------------------------------------------

namespace {

// How often a lock is taken again while the path keeps naming another file
// once it is held. Each retry means another writer replaced the file
// meanwhile, so this many outlast any fair contention.
constexpr int lock_tries = 1000;

}  // namespace

namespace io_parts {

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_content(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether the caller may write `path`, decided as an open for writing
// would (ACLs, capabilities and read-only mounts included). false with
// "cannot write: SHOWN (...)".
bool may_write(const char* path, const char* shown) {
  if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0) return true;
  id3_set_error("cannot write: %s (%s)", shown, std::strerror(errno));
  return false;
}

}  // namespace io_parts

namespace {

// The file `path` names once the symbolic links of its last component are
// followed (owned, from malloc), found as the kernel finds it: a link's
// relative target is taken from the link's own directory as the path
// writes it, so a relative path stays relative and nothing above the
// working directory is looked at (a daemon that changed directory and then
// gave up its privileges may no longer pass through the directories
// above). Links in the directory part need no resolving: the journal and
// the temporary file go beside the name through them. NULL with errno set
// (ELOOP past max_links links, ENAMETOOLONG, ENOMEM).
char* resolve_links(const char* path) {
  constexpr int max_links = 40;  // as the kernel allows
  char cur[PATH_MAX], target[PATH_MAX];
  const size_t n = std::strlen(path);
  if (n >= sizeof cur) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(cur, path, n + 1);
  for (int links = 0;; links++) {
    const ssize_t k = ::readlink(cur, target, sizeof target);
    if (k < 0) break;  // no link, or nothing there: the open that follows says which
    if (size_t(k) >= sizeof target) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    if (links == max_links) {
      errno = ELOOP;
      return nullptr;
    }
    target[k] = '\0';
    size_t dir_n = 0;
    if (target[0] != '/') {
      const char* slash = std::strrchr(cur, '/');
      dir_n = slash ? size_t(slash - cur) + 1 : 0;
    }
    if (dir_n + size_t(k) >= sizeof cur) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    std::memcpy(cur + dir_n, target, size_t(k) + 1);
  }
  return ::strdup(cur);
}

// Waits for the writer's lock on `wfd` until `deadline` (CLOCK_MONOTONIC),
// trying again at growing intervals: record locks cannot be waited for
// with a time limit, and a signal to break the wait is not a library's to
// send. false when it is still held by someone else at the deadline.
bool lock_until(int wfd, const struct timespec& deadline) {
  long pause_us = 200;
  for (;;) {
    if (journal::try_lock(wfd) != journal::lock_state::busy) return true;
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left_us = (int64_t(deadline.tv_sec) - now.tv_sec) * 1000000 +
                            (deadline.tv_nsec - now.tv_nsec) / 1000;
    if (left_us <= 0) return false;
    const long us = left_us < pause_us ? long(left_us) : pause_us;
    const struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
    ::nanosleep(&pause, nullptr);
    if (pause_us < 20000) pause_us *= 2;
  }
}

}  // namespace

namespace io_parts {

// Resolves, opens, checks and locks `path` for a replacement. The locked
// descriptor, open for reading and writing, with `*real` the resolved path
// (owned, from malloc; freed and set again on every try) and `*id` the
// file as it is under the lock. -1 with a "cannot open" message (or
// "oom"), -2 with "cannot write", -3 with "cannot update: PATH is locked by
// another process" when the lock is still held after `wait_ms`.
// `writing`: false when the caller only recovers, where a file it may not
// write is still opened, for reading and unlocked, `*locked` then false.
int open_locked(const char* path, char** real, struct stat* id, int wait_ms, bool writing,
                bool* locked) {
  if (wait_ms < 0) wait_ms = default_lock_wait_ms;
  struct timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += wait_ms / 1000;
  deadline.tv_nsec += long(wait_ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000;
  }
  for (int tries = 0; tries < lock_tries; tries++) {
    std::free(*real);
    *real = resolve_links(path);
    if (!*real) {
      if (errno == ENOMEM) {
        id3_set_error("oom");
      } else {
        id3_set_error("cannot open: %s (%s)", path, std::strerror(errno));
      }
      return -1;
    }
    int fd = open_regular(*real, path, id, O_NOFOLLOW);
    if (fd == -3) continue;  // a link took the name meanwhile: resolved again
    if (fd < 0) return -1;
    if (::faccessat(AT_FDCWD, *real, W_OK, AT_EACCESS) != 0) {
      if (writing) {
        may_write(*real, path);
        ::close(fd);
        return -2;
      }
      if (locked) *locked = false;
      return fd;
    }
    // The lock is taken on a descriptor open for writing, which then
    // serves every read and write of the update. It must be the inode
    // just checked to be a regular file.
    int wfd = ::open(*real, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int open_err = errno;
    struct stat wst;
    const bool same = wfd >= 0 && ::fstat(wfd, &wst) == 0 && same_inode(wst, *id);
    ::close(fd);
    if (!same) {
      if (wfd >= 0) ::close(wfd);
      if (wfd < 0 && open_err != ELOOP && open_err != ENOENT) {
        id3_set_error("cannot write: %s (%s)", path, std::strerror(open_err));
        return -2;
      }
      continue;
    }
    fd = wfd;
    if (!lock_until(fd, deadline)) {
      id3_set_error("cannot update: %s is locked by another process", path);
      ::close(fd);
      return -3;
    }
    // The writer before us may have renamed a new file over the path: the
    // lock then guards a file nobody will read again.
    struct stat now;
    if (::lstat(*real, &now) == 0 && same_inode(now, *id) && ::fstat(fd, id) == 0) {
      if (locked) *locked = true;
      return fd;
    }
    ::close(fd);
  }
  id3_set_error("file changed while writing");
  return -1;
}

}  // namespace io_parts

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
  // A descriptor the caller gave stays open; a path's releases the lock,
  // if one was taken.
  if (fd_ >= 0 && kind_ == backend::path) ::close(fd_);
  std::free(real_);
  std::free(head_);
  std::free(tail_);
}

int file_source::make_image() {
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

// The journal of an in-place update lies beside the file itself, so a
// reader through a symbolic link finds it under the link's target. The
// link is told by an open that does not follow it: the usual file costs
// no extra call.
int file_source::open(const char* path) {
  path_ = path;
  fd_ = open_regular(path, path, &id_, O_NOFOLLOW);
  if (fd_ == -3) {
    real_ = resolve_links(path);
    fd_ = open_regular(real_ ? real_ : path, path, &id_);
  }
  if (fd_ < 0) {
    fd_ = -1;
    return -1;
  }
  if (recover(false) != 0) return -1;
  size_ = uint64_t(id_.st_size);
  return make_image();
}

int file_source::recover(bool locked) {
  journal::finding seen;
  if (journal::recover(real_path(), fd_, locked, &overlay_, &seen) != 0) return -1;
  // Something at the journal's name means a writer was cut off, and a
  // rewrite cut off just before its rename leaves its temporary name.
  // Only then is the directory looked through: a read stays one failed
  // lookup.
  if (!seen.found) return 0;
  sweep_temporaries(real_path(), fd_, id_);
  // A rollback rewrote the file and gave back its old mtime.
  if (::fstat(fd_, &id_) != 0) {
    id3_set_error("cannot open: %s (%s)", path_, std::strerror(errno));
    return -1;
  }
  return 0;
}

int file_source::open_for_update(const char* path, int lock_wait_ms, bool* busy) {
  path_ = path;
  fd_ = open_locked(path, &real_, &id_, lock_wait_ms);
  if (busy) *busy = fd_ == -3;
  if (fd_ < 0) {
    fd_ = -1;
    return -1;
  }
  if (recover(true) != 0) return -1;
  size_ = uint64_t(id_.st_size);
  return make_image();
}

int file_source::open_descriptor(int fd) {
  kind_ = backend::descriptor;
  std::snprintf(name_, sizeof name_, "descriptor %d", fd);
  path_ = name_;
  auto refuse = [&](int err, const char* why = nullptr) {
    id3_set_error("cannot open: %s (%s)", path_, why ? why : std::strerror(err));
    return -1;
  };
  if (fd < 0) return refuse(EBADF);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fstat(fd, &id_) != 0) return refuse(errno);
  if ((flags & O_ACCMODE) == O_WRONLY) return refuse(0, "not open for reading");
  if (S_ISDIR(id_.st_mode)) return refuse(EISDIR);
  fd_ = fd;
  if (S_ISREG(id_.st_mode)) {
    size_ = uint64_t(id_.st_size);
  } else if (S_ISBLK(id_.st_mode)) {
    // Asked of the device, so that the descriptor's offset stays where the
    // caller left it.
    uint64_t n = 0;
    if (::ioctl(fd, BLKGETSIZE64, &n) != 0) return refuse(errno);
    size_ = n;
  } else {
    kind_ = backend::stream;
    if (read_stream() != 0) return -1;
  }
  return make_image();
}

// A stream is read to its end at once, since only its end tells its size
// and what lies there (an ID3v1 tag, an Ogg stream's last page, a RIFF
// chunk after the audio). What a reader may look at is kept: the first
// stream_head bytes, which hold the tags of nearly every file, and the
// last stream_tail bytes, in a ring; the rest only goes by. A stream that
// never ends is never answered.
int file_source::read_stream() {
  uint64_t cap = 0, total = 0;
  mptr<uint8_t> ring;
  for (;;) {
    uint8_t* dst;
    uint64_t want;
    if (total < stream_head) {
      if (head_n_ == cap) {
        const uint64_t grown = std::min(stream_head, std::max<uint64_t>(64 * 1024, cap * 2));
        auto* p = static_cast<uint8_t*>(std::realloc(head_, size_t(grown)));
        if (!p) {
          id3_set_error("oom");
          return -1;
        }
        head_ = p;
        cap = grown;
      }
      dst = head_ + head_n_;
      want = cap - head_n_;
    } else {
      if (!ring) {
        ring.reset(static_cast<uint8_t*>(std::malloc(size_t(stream_tail))));
        if (!ring) {
          id3_set_error("oom");
          return -1;
        }
      }
      const uint64_t at = (total - stream_head) % stream_tail;
      dst = ring.get() + at;
      want = stream_tail - at;
    }
    const ssize_t n = ::read(fd_, dst, size_t(std::min<uint64_t>(want, 1u << 20)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor set not to block is waited on all the same: the
      // caller asked for its bytes.
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n < 0) {
      id3_set_error("read failed: %s (%s)", path_, std::strerror(errno));
      return -1;
    }
    if (n == 0) break;
    total += uint64_t(n);
    if (total <= stream_head) head_n_ = total;
  }
  size_ = total;
  tail_off_ = total;
  if (total > stream_head) {
    const uint64_t tail_n = std::min(total - stream_head, stream_tail);
    tail_off_ = total - tail_n;
    // The ring's oldest byte first: the tail as one run.
    if (tail_n == stream_tail) {
      uint8_t* r = ring.get();
      std::rotate(r, r + (tail_off_ - stream_head) % stream_tail, r + stream_tail);
    }
    tail_ = ring.release();
  }
  return 0;
}

int file_source::open_memory(const void* data, uint64_t len) {
  kind_ = backend::memory;
  path_ = "memory";
  mem_ = static_cast<const uint8_t*>(data);
  size_ = len;
  return make_image();
}

int file_source::open_callbacks(const id3_source& callbacks) {
  kind_ = backend::callbacks;
  path_ = "source";
  calls_ = callbacks;
  const int64_t n = calls_.size(calls_.ctx);
  if (n < 0) {
    id3_set_error("cannot open: source (its size is unknown)");
    return -1;
  }
  size_ = uint64_t(n);
  return make_image();
}

// The end of the bytes the backend holds from `off` on: the file's end,
// save in a stream, which holds its head and its tail; `off` itself where
// nothing is held.
uint64_t file_source::held_end(uint64_t off) const {
  if (kind_ != backend::stream) return size_;
  if (off < head_n_) return tail_off_ <= head_n_ ? size_ : head_n_;
  return off >= tail_off_ ? size_ : off;
}

// Copies the bytes [off, end) of the file into the image.
bool file_source::load(uint64_t off, uint64_t end) {
  switch (kind_) {
    case backend::path:
    case backend::descriptor:
      // A file that shrank leaves the rest as zeros.
      if (read_range(fd_, image_, off, end, path_) < 0) return false;
      if (overlay_.n) overlay_.apply(image_, off, end - off);
      return true;
    case backend::memory:
      std::memcpy(image_ + off, mem_ + off, size_t(end - off));
      return true;
    case backend::stream:
      if (off < head_n_) {
        const uint64_t to = std::min(end, head_n_);
        std::memcpy(image_ + off, head_ + off, size_t(to - off));
        off = to;
      }
      if (off < end) std::memcpy(image_ + off, tail_ + (off - tail_off_), size_t(end - off));
      return true;
    case backend::callbacks:
      break;
  }
  // A source may give less than asked, as a read does; the rest is asked
  // for again. One that gives nothing before the end it told, fails, or
  // gives more than asked is not taken at its word.
  for (uint64_t pos = off; pos < end;) {
    const size_t want = size_t(std::min<uint64_t>(end - pos, uint64_t{1} << 30));
    const int64_t n = calls_.read_at(calls_.ctx, pos, image_ + pos, want);
    if (n < 0) {
      id3_set_error("read failed: source (reading %zu bytes at byte %llu failed)", want,
                    static_cast<unsigned long long>(pos));
      return false;
    }
    if (n == 0) {
      id3_set_error("read failed: source ended at byte %llu, before the %llu bytes its size told",
                    static_cast<unsigned long long>(pos), static_cast<unsigned long long>(size_));
      return false;
    }
    if (uint64_t(n) > want) {
      id3_set_error("read failed: source (asked for %zu bytes at byte %llu, it said it gave %lld)",
                    want, static_cast<unsigned long long>(pos), static_cast<long long>(n));
      return false;
    }
    pos += uint64_t(n);
  }
  return true;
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
  if (kind_ == backend::path || kind_ == backend::descriptor) {
    // Reads of a file go by whole pages: a call costs far more than the
    // bytes of a page, and the next header looked for usually lies in the
    // same one, before or after (an audio frame's, a few bytes before the
    // tag's end).
    constexpr uint64_t page = 4096;
    off -= off % page;
    end = end % page ? end - end % page + page : end;
    if (end > size_) end = size_;
    // What is already real at either end is not read again.
    for (bool moved = true; moved;) {
      moved = false;
      for (int i = 0; i < have_n_; i++) {
        if (have_[i].off <= off && off < have_[i].end) off = have_[i].end, moved = true;
        if (have_[i].off < end && end <= have_[i].end) end = have_[i].off, moved = true;
      }
      if (off >= end) return true;
    }
  } else {
    // What is already real at the front is not read again.
    for (int i = 0; i < have_n_; i++)
      if (have_[i].off <= off && off < have_[i].end) off = have_[i].end;
    const uint64_t held = held_end(off);
    if (end > held) {
      const uint64_t from = std::max(off, head_n_);
      id3_set_error("read failed: %s is read once, as a pipe is: bytes %llu to %llu went by "
                    "unkept (only its first %llu MiB and its last %llu MiB are kept)",
                    path_, static_cast<unsigned long long>(from),
                    static_cast<unsigned long long>(std::min(end, tail_off_)),
                    static_cast<unsigned long long>(stream_head >> 20),
                    static_cast<unsigned long long>(stream_tail >> 20));
      return false;
    }
    // Headers come in runs: reading a little past the end saves a call for
    // the next one.
    constexpr uint64_t read_ahead = 512;
    if (end - off < read_ahead) end = size_ - off < read_ahead ? size_ : off + read_ahead;
    if (end > held) end = held;
  }
  if (!load(off, end)) return false;
  remember(off, end);
  return true;
}

}  // namespace mirelune
