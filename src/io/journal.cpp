// The rollback journal of in-place updates: writing a journal before the
// file changes, rolling an unfinished update back, and laying the old bytes
// over a read where the rollback cannot be done. The layout is drawn in
// journal.h.

#include "io/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "io/access.h"
#include "mirelune_id3.h"

namespace mirelune::journal {

namespace {

constexpr char magic[8] = {'M', 'L', 'J', 'R', 'N', 'L', '0', '1'};
constexpr char suffix[] = ".mirelune-journal";
constexpr size_t header_bytes = 56;

// ---- small I/O helpers ---------------------------------------------------

// Runs `call(done, chunk)` (one pread or pwrite of `chunk` bytes at offset
// `done` into the region) until `len` bytes are through; false on an error
// or when the file ends first.
template <class Call>
bool whole(uint64_t len, Call call) {
  uint64_t done = 0;
  while (done < len) {
    const uint64_t left = len - done;
    const size_t chunk = left > (uint64_t{1} << 30) ? size_t{1} << 30 : size_t(left);
    const ssize_t n = call(done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += uint64_t(n);
  }
  return true;
}

bool pwrite_all(int fd, const uint8_t* p, uint64_t len, uint64_t off) {
  return whole(len, [&](uint64_t done, size_t n) { return ::pwrite(fd, p + done, n, off_t(off + done)); });
}

bool pread_all(int fd, uint8_t* p, uint64_t len, uint64_t off) {
  return whole(len, [&](uint64_t done, size_t n) { return ::pread(fd, p + done, n, off_t(off + done)); });
}

// The directory holding `path`, into `dir` (`n` bytes); false when it
// would not fit.
bool dir_of(const char* path, char* dir, size_t n) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    std::snprintf(dir, n, ".");
  } else if (slash == path) {
    std::snprintf(dir, n, "/");
  } else {
    const size_t k = size_t(slash - path);
    if (k >= n) return false;
    std::memcpy(dir, path, k);
    dir[k] = '\0';
  }
  return true;
}

// Syncs the directory `dir`, so that a journal created there exists after
// a power loss before the file it guards changes.
bool sync_dir(const char* dir) {
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

uint64_t fnv1a(const uint8_t* p, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++, v >>= 8) p[i] = uint8_t(v);
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

struct block {
  uint8_t* p = nullptr;
  ~block() { std::free(p); }
};

// A journal read back and checked: its regions point into its bytes, held
// by `raw` (or by the writer that made them).
struct parsed {
  block raw;
  uint64_t dev = 0, ino = 0, size = 0;
  struct timespec mtime = {};
  uint32_t writer = 0;  // the user whose update made it (an attribute journal's test)
  size_t n = 0;
  uint64_t off[max_regions] = {}, len[max_regions] = {};
  const uint8_t* old_bytes[max_regions] = {};
  const uint8_t* new_bytes[max_regions] = {};
};

enum class found { none, incomplete, complete, changing, unreadable };

found parse_journal(parsed* j, const uint8_t* p, uint64_t size);

// Reads and checks the journal open as `jfd`, whose stat `st` was taken
// when it was opened: its size then is all that is read, once, so a
// journal that grows meanwhile cannot make the read run on. A journal that
// changed while it was read is some writer's at work. A journal shorter
// than its header says, with a wrong checksum or impossible regions, is
// incomplete: a writer died while making it, before the file changed.
found read_journal(int jfd, const struct stat& st, parsed* j) {
  const uint64_t size = uint64_t(st.st_size);
  if (size < header_bytes + 8 || size > max_journal_bytes) return found::incomplete;
  j->raw.p = static_cast<uint8_t*>(std::malloc(size_t(size)));
  if (!j->raw.p) {
    id3_set_error("oom");
    return found::unreadable;
  }
  const bool whole_read = pread_all(jfd, j->raw.p, size, 0);
  struct stat now;
  if (::fstat(jfd, &now) != 0 || now.st_size != st.st_size ||
      now.st_mtim.tv_sec != st.st_mtim.tv_sec || now.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
    return found::changing;
  if (!whole_read) return found::incomplete;
  return parse_journal(j, j->raw.p, size);
}

// Checks the `size` bytes of a journal at `p` and points `j` into them.
found parse_journal(parsed* j, const uint8_t* p, uint64_t size) {
  if (size < header_bytes + 8) return found::incomplete;
  if (std::memcmp(p, magic, 8) != 0) return found::incomplete;
  if (fnv1a(p, size_t(size - 8)) != get64(p + size - 8)) return found::incomplete;
  j->dev = get64(p + 8);
  j->ino = get64(p + 16);
  j->size = get64(p + 24);
  j->mtime.tv_sec = time_t(get64(p + 32));
  j->mtime.tv_nsec = long(get64(p + 40));
  j->n = size_t(p[48] | p[49] << 8 | p[50] << 16 | uint32_t(p[51]) << 24);
  j->writer = uint32_t(p[52] | p[53] << 8 | p[54] << 16 | uint32_t(p[55]) << 24);
  if (j->n == 0 || j->n > max_regions) return found::incomplete;
  uint64_t at = header_bytes + 16 * j->n;
  for (size_t i = 0; i < j->n; i++) {
    j->off[i] = get64(p + header_bytes + 16 * i);
    j->len[i] = get64(p + header_bytes + 16 * i + 8);
    // Every region lies within the file and the journal holds it twice.
    if (j->len[i] > j->size || j->off[i] > j->size - j->len[i]) return found::incomplete;
    if (j->len[i] > (size - 8 - at) / 2) return found::incomplete;
    j->old_bytes[i] = p + at;
    j->new_bytes[i] = p + at + j->len[i];
    at += 2 * j->len[i];
  }
  if (at != size - 8) return found::incomplete;
  return found::complete;
}

// Whether every byte of every region holds its old or its new value, and
// whether any holds the new one. Anything else means the file changed
// after the journal was written: it is not ours to roll back.
bool regions_match(int fd, const parsed& j, bool* touched) {
  *touched = false;
  uint8_t buf[65536];
  for (size_t i = 0; i < j.n; i++) {
    for (uint64_t done = 0; done < j.len[i];) {
      uint64_t k = j.len[i] - done < sizeof buf ? j.len[i] - done : sizeof buf;
      if (!pread_all(fd, buf, k, j.off[i] + done)) return false;
      for (uint64_t b = 0; b < k; b++) {
        uint8_t o = j.old_bytes[i][done + b], w = j.new_bytes[i][done + b];
        if (buf[b] != o) {
          if (buf[b] != w) return false;
          *touched = true;
        }
      }
      done += k;
    }
  }
  return true;
}

// Adds the journal's old bytes to the overlay (after those of a journal
// met before it).
bool fill_overlay(const parsed& j, overlay* out) {
  if (!out) return true;
  for (size_t i = 0; i < j.n && out->n < std::size(out->patches); i++) {
    auto* copy = static_cast<uint8_t*>(std::malloc(j.len[i] ? size_t(j.len[i]) : 1));
    if (!copy) {
      out->clear();
      id3_set_error("oom");
      return false;
    }
    if (j.len[i]) std::memcpy(copy, j.old_bytes[i], size_t(j.len[i]));
    out->patches[out->n++] = {j.off[i], j.len[i], copy};
  }
  return true;
}

// A side journal names its file by device and inode; an attribute journal
// is the inode's own and is held to its size alone.
bool same_file(const struct stat& st, const parsed& j, home where) {
  if (uint64_t(st.st_size) != j.size) return false;
  return where == home::attribute ||
         (uint64_t(st.st_dev) == j.dev && uint64_t(st.st_ino) == j.ino);
}

// Writes the old bytes back over the regions and restores the old mtime.
bool roll_back(int wfd, const parsed& j) {
  for (size_t i = 0; i < j.n; i++)
    if (!pwrite_all(wfd, j.old_bytes[i], j.len[i], j.off[i])) return false;
  if (::fsync(wfd) != 0) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, j.mtime};
  (void)::futimens(wfd, times);
  return true;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the journal at `jpath` if the name still is the journal `js`
// that was read: what sits there now may be anyone's.
void remove_journal(const char* jpath, const struct stat& js) {
  struct stat now;
  if (::fstatat(AT_FDCWD, jpath, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, js))
    ::unlink(jpath);
}

// ---- trust ------------------------------------------------------------------------

// Why the journal open as `jfd` (stat `js`) is not to be trusted for the
// file open as `fd` (stat `ts`), or NULL when it is. The usual journal, the
// file owner's and private to him, costs nothing beyond its stat.
const char* distrust(int jfd, const struct stat& js, int fd, const struct stat& ts) {
  if (!S_ISREG(js.st_mode)) return "is not a regular file";
  if (js.st_nlink != 1) return "has more than one link";
  // With an ACL the group bits are its mask, which bounds every named
  // entry: no bit there, no one else may write.
  if (js.st_mode & 022) return "may be written by users other than its owner";
  if ((js.st_uid == ts.st_uid || js.st_uid == 0) && (js.st_mode & 077) == 0) return nullptr;
  access::perms t, j;
  if (!t.load(fd, ts) || !j.load(jfd, js)) return "has permissions that cannot be read";
  if (!access::user_may(t, js.st_uid, access::may_write))
    return "belongs to a user who may not write the file";
  if (!access::readers_within(j, t)) return "may be read by users who may not read the file";
  return nullptr;
}

void note(finding* seen, const char* fmt, const char* what = "") {
  if (seen) std::snprintf(seen->ignored, sizeof seen->ignored, fmt, what);
}

// Why an attribute journal (parsed as `j`) of the file open as `fd` (stat
// `st`) is not to be obeyed, or NULL when it is: the user its header names
// as its maker must be one who may write the file now, as the owner of a
// side journal must. The kernel let only a writer of the file set it, so
// this is the case of a user whose right to write was taken away since.
// The owner and root cost nothing beyond the header.
const char* distrust_attribute(int fd, const struct stat& st, const parsed& j) {
  if (j.writer == st.st_uid || j.writer == 0) return nullptr;
  access::perms t;
  if (!t.load(fd, st)) return "has permissions that cannot be read";
  if (!access::user_may(t, uid_t(j.writer), access::may_write))
    return "was made by a user who may no longer write the file";
  return nullptr;
}

// Gives a co-writer's new journal (open as `jfd`) to those who must be
// able to honour it: the file's owner above all, whose next read meets it.
// Root gives it to the owner outright; a co-writer keeps it but gives it
// the file's group and lets the owner read it by an ACL entry (or by the
// group, where the file system has no ACLs and the owner is in it). The
// group may read it where the file's group may read the file. false when
// the owner could not be let in, or the journal would not be trusted as
// the co-writer's (the user database does not show what lets him write):
// such a journal must not be made.
bool dress_journal(int jfd, int fd, const struct stat& st) {
  if (::geteuid() == st.st_uid) return true;
  if (::fchown(jfd, st.st_uid, st.st_gid) == 0) return true;
  const bool group_kept = ::fchown(jfd, uid_t(-1), st.st_gid) == 0;
  access::perms t;
  if (!t.load(fd, st)) return false;
  const bool group_reads = group_kept && t.grants_group(st.st_gid, access::may_read);
  if (!access::grant_read(jfd, st.st_uid, group_reads) &&
      !(group_reads && access::in_group(st.st_uid, st.st_gid) && ::fchmod(jfd, 0640) == 0))
    return false;
  struct stat js;
  return ::fstat(jfd, &js) == 0 && !distrust(jfd, js, fd, st);
}

}  // namespace

// ---- the writer's lock -----------------------------------------------------------

lock_state try_lock(int wfd) {
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(wfd, F_OFD_SETLK, &l) == 0) return lock_state::taken;
    if (errno == EINTR) continue;
    // Without record locks (an old kernel, a network file system without
    // its lock service) writers go unlocked, as they always could.
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS)
      return lock_state::unsupported;
    return lock_state::busy;
  }
}

bool writer_holds_lock(int fd) {
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type == F_WRLCK;
}

void (*step_hook)(const char* step) = nullptr;

namespace {
void step(const char* name) {
  if (step_hook) step_hook(name);
}
}  // namespace

// ---- overlay -----------------------------------------------------------------

overlay::~overlay() { clear(); }

void overlay::clear() {
  for (size_t i = 0; i < n; i++) std::free(patches[i].old);
  n = 0;
}

void overlay::apply(uint8_t* image, uint64_t off, uint64_t len) const {
  for (size_t i = 0; i < n; i++) {
    const patch& p = patches[i];
    uint64_t from = off > p.off ? off : p.off;
    uint64_t to = off + len < p.off + p.len ? off + len : p.off + p.len;
    if (from < to) std::memcpy(image + from, p.old + (from - p.off), size_t(to - from));
  }
}

// ---- journal -----------------------------------------------------------------

bool journal_path(const char* path, char* out, size_t out_size) {
  int n = std::snprintf(out, out_size, "%s%s", path, suffix);
  return n > 0 && size_t(n) < out_size;
}

namespace {

// The descriptor a recovery may write the file through: `fd` itself when
// the caller holds the writer's lock on it; else the file opened again for
// writing and locked, where that can be done at once and no writer holds
// it (the lock then lives as long as `own`); else -1, and the journal is
// only laid over what is read.
int writer_fd(const char* path, int fd, const struct stat& st, bool locked, fd_closer* own) {
  if (locked) return fd;
  if (writer_holds_lock(fd)) return -1;
  own->fd = ::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat wst;
  if (own->fd >= 0 && ::fstat(own->fd, &wst) == 0 && same_inode(wst, st) &&
      try_lock(own->fd) == lock_state::taken)
    return own->fd;
  return -1;
}

// The attribute journal of the file open as `fd`, dealt with as recover()
// says. One failed attribute read when there is none, or where the file
// system has no user attributes.
int recover_attribute(const char* path, int fd, bool locked, overlay* out, finding* seen) {
  const ssize_t size = ::fgetxattr(fd, attribute_name, nullptr, 0);
  if (size < 0) return 0;
  if (seen) seen->found = true;
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  parsed j;
  found f = found::incomplete;
  ssize_t got = -1;
  if (uint64_t(size) <= max_attribute_bytes) {
    j.raw.p = static_cast<uint8_t*>(std::malloc(size_t(size) + 1));
    if (!j.raw.p) {
      id3_set_error("oom");
      return -1;
    }
    got = ::fgetxattr(fd, attribute_name, j.raw.p, size_t(size));
    // Grown since it was sized: a writer at work, whose journal is not
    // ours to judge.
    if (got < 0 && errno == ERANGE) return 0;
    if (got >= 0) f = parse_journal(&j, j.raw.p, uint64_t(got));
  }
  if (f == found::complete) {
    if (const char* why = distrust_attribute(fd, st, j)) {
      // Ignored and left in place, as a side journal of the kind is.
      note(seen, "%s", why);
      return 0;
    }
  }
  bool touched = false;
  const bool applies = f == found::complete && same_file(st, j, home::attribute) &&
                       regions_match(fd, j, &touched) && touched;
  fd_closer own{-1};
  const int wfd = writer_fd(path, fd, st, locked, &own);
  if (wfd < 0) return applies && !fill_overlay(j, out) ? -1 : 0;
  if (!applies) {
    (void)::fremovexattr(wfd, attribute_name);
    return 0;
  }
  if (!roll_back(wfd, j)) return fill_overlay(j, out) ? 0 : -1;
  (void)::fremovexattr(wfd, attribute_name);
  return 0;
}

}  // namespace

int recover(const char* path, int fd, bool locked, overlay* out, finding* seen) {
  if (out) out->clear();
  if (seen) *seen = finding();
  if (recover_attribute(path, fd, locked, out, seen) != 0) return -1;
  char jpath[4200];
  if (!journal_path(path, jpath, sizeof jpath)) return 0;  // no journal can exist
  // The usual case, nothing there, is told by a lookup alone: a failed
  // open also takes and gives back a descriptor, which threads of one
  // process reading many files at once wait on each other for.
  struct stat probe;
  if (::fstatat(AT_FDCWD, jpath, &probe, AT_SYMLINK_NOFOLLOW) != 0 &&
      (errno == ENOENT || errno == ENOTDIR))
    return 0;
  int jfd = ::open(jpath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (jfd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;  // the usual case: one failed lookup
    if (seen) seen->found = true;
    if (errno == ELOOP) {
      note(seen, "is a symbolic link");
    } else {
      note(seen, "cannot be read (%s)", std::strerror(errno));
    }
    return 0;
  }
  fd_closer jclose{jfd};
  if (seen) seen->found = true;
  struct stat js, st;
  if (::fstat(jfd, &js) != 0 || ::fstat(fd, &st) != 0) {
    note(seen, "cannot be read (%s)", std::strerror(errno));
    return 0;
  }
  if (const char* why = distrust(jfd, js, fd, st)) {
    note(seen, "%s", why);
    return 0;
  }

  // Only a caller holding the writer's lock acts on the journal; a reader
  // takes it where it can at once, and never while a writer holds it.
  fd_closer wclose{-1};
  const int wfd = writer_fd(path, fd, st, locked, &wclose);

  parsed j;
  const found f = read_journal(jfd, js, &j);
  if (f == found::unreadable) return id3_has_error() ? -1 : 0;
  if (f == found::changing) {
    note(seen, "%s", "changed while it was read");
    return 0;
  }
  bool touched = false;
  const bool applies = f == found::complete && same_file(st, j, home::side_file) &&
                       regions_match(fd, j, &touched) && touched;
  if (wfd < 0) {
    // An update under way, or a file this caller cannot roll back: the
    // reader sees the old bytes and leaves everything as it is.
    return applies && !fill_overlay(j, out) ? -1 : 0;
  }
  if (!applies) {
    // Nothing of it reached the file, or it is not this file's: it only goes.
    remove_journal(jpath, js);
    return 0;
  }
  // A writer that died mid-update: put the old bytes back.
  if (!roll_back(wfd, j)) return fill_overlay(j, out) ? 0 : -1;
  remove_journal(jpath, js);
  return 0;
}

// ---- the staged write ------------------------------------------------------------

void at_step(const char* name) { step(name); }

staged_write::~staged_write() {
  if (state_ == state::writing) {
    roll_back_and_drop();
  } else if (state_ == state::made) {
    drop_journal();
  }
  if (jfd_ >= 0) ::close(jfd_);
  std::free(journal_);
}

int staged_write::begin(const char* path, const char* shown, int fd, const struct stat& st,
                        const region* regions, size_t n, home where, bool* in_way) {
  if (in_way) *in_way = false;
  jpath_[0] = dir_[0] = '\0';
  fd_ = fd;
  shown_ = shown;
  regions_ = regions;
  n_ = n;
  if (n == 0 || n > max_regions) {
    id3_set_error("internal: bad in-place regions");
    return -1;
  }
  uint64_t total = header_bytes + 16 * n + 8;
  for (size_t i = 0; i < n; i++) {
    if (regions[i].len > uint64_t(st.st_size) ||
        regions[i].off > uint64_t(st.st_size) - regions[i].len) {
      id3_set_error("internal: in-place region past the file");
      return -1;
    }
    total += 2 * regions[i].len;
  }
  if (total > max_journal_bytes) return 1;

  journal_ = static_cast<uint8_t*>(std::calloc(size_t(total), 1));
  if (!journal_) {
    id3_set_error("oom");
    return -1;
  }
  total_ = total;
  uint8_t* p = journal_;
  std::memcpy(p, magic, 8);
  put64(p + 8, uint64_t(st.st_dev));
  put64(p + 16, uint64_t(st.st_ino));
  put64(p + 24, uint64_t(st.st_size));
  put64(p + 32, uint64_t(st.st_mtim.tv_sec));
  put64(p + 40, uint64_t(st.st_mtim.tv_nsec));
  p[48] = uint8_t(n);
  const uint32_t writer = uint32_t(::geteuid());
  for (int i = 0; i < 4; i++) p[52 + i] = uint8_t(writer >> (8 * i));
  uint64_t at = header_bytes + 16 * n;
  for (size_t i = 0; i < n; i++) {
    put64(p + header_bytes + 16 * i, regions[i].off);
    put64(p + header_bytes + 16 * i + 8, regions[i].len);
    if (!pread_all(fd, p + at, regions[i].len, regions[i].off)) {
      id3_set_error("read failed: %s (%s)", shown, errno ? std::strerror(errno) : "file shrank");
      return -1;
    }
    if (regions[i].len) std::memcpy(p + at + regions[i].len, regions[i].bytes, size_t(regions[i].len));
    at += 2 * regions[i].len;
  }
  put64(p + total - 8, fnv1a(p, size_t(total - 8)));

  step("journal");
  if (where == home::attribute && total <= max_attribute_bytes) {
    // XATTR_CREATE: a journal still there was ignored when the file was
    // opened, and is left alone.
    if (::fsetxattr(fd, attribute_name, p, size_t(total), XATTR_CREATE) == 0) {
      where_ = home::attribute;
      state_ = state::made;
      return 0;
    }
    // No attribute of that size here (no user attributes, no room, a
    // quota, a security module that refuses): the journal goes beside the
    // file. A failing disk fails the write.
    if (errno == EIO) {
      id3_set_error("cannot write: %s (%s)", shown, std::strerror(errno));
      return -1;
    }
  }

  // A journal of this file's own writers was dealt with when the file was
  // opened, under the lock; whatever is still at the name was ignored
  // then, and is left where it is.
  where_ = home::side_file;
  if (!journal_path(path, jpath_, sizeof jpath_) || !dir_of(jpath_, dir_, sizeof dir_)) return 1;
  int jfd = ::open(jpath_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (jfd < 0) {
    if (errno == EEXIST) {
      if (in_way) *in_way = true;
      return 1;
    }
    // A directory the writer may not add to: a rewrite may still be let.
    if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENAMETOOLONG) return 1;
    id3_set_error("cannot write: %s (%s)", shown, std::strerror(errno));
    return -1;
  }
  jfd_ = jfd;
  state_ = state::made;
  if (!dress_journal(jfd, fd, st)) {
    cancel(0);
    return 1;
  }
  errno = 0;
  if (!pwrite_all(jfd, p, total, 0)) {
    cancel(errno ? errno : EIO);
    return -1;
  }
  return 0;
}

void staged_write::drop_journal() {
  if (jfd_ >= 0) {
    ::close(jfd_);
    jfd_ = -1;
  }
  if (where_ == home::attribute) {
    (void)::fremovexattr(fd_, attribute_name);
  } else {
    ::unlink(jpath_);
  }
  state_ = state::done;
}

void staged_write::roll_back_and_drop() {
  parsed jb;
  // Where even the rollback fails the journal stays for the next open.
  if (parse_journal(&jb, journal_, total_) == found::complete && roll_back(fd_, jb)) {
    drop_journal();
  }
  state_ = state::done;
}

void staged_write::cancel(int err) {
  drop_journal();
  if (err) id3_set_error("cannot write: %s (%s)", shown_, std::strerror(err));
}

int staged_write::write() {
  if (jfd_ >= 0) {
    const int jfd = jfd_;
    jfd_ = -1;
    if (::close(jfd) != 0) {
      cancel(errno);
      return -1;
    }
  }
  // From here the journal guards the file: any failure rolls back.
  state_ = state::writing;
  for (size_t i = 0; i < n_; i++) {
    step("region");
    errno = 0;
    if (!pwrite_all(fd_, regions_[i].bytes, regions_[i].len, regions_[i].off)) {
      fail(errno ? errno : EIO);
      return -1;
    }
  }
  return 0;
}

void staged_write::fail(int err) {
  roll_back_and_drop();
  id3_set_error("cannot write: %s (%s)", shown_, std::strerror(err ? err : EIO));
}

void staged_write::finish() { drop_journal(); }

int write_in_place(const char* path, const char* shown, int fd, const struct stat& st,
                   const region* regions, size_t n, bool* in_way, home where) {
  staged_write w;
  const int rc = w.begin(path, shown, fd, st, regions, n, where, in_way);
  if (rc != 0) return rc;
  step("journal-sync");
  if (::fsync(w.sync_fd()) != 0) {
    w.cancel(errno);
    return -1;
  }
  if (w.dir()) {
    step("dir-sync");
    if (!sync_dir(w.dir())) {
      w.cancel(0);
      return 1;
    }
  }
  if (w.write() != 0) return -1;
  step("file-sync");
  if (::fsync(fd) != 0) {
    w.fail(errno);
    return -1;
  }
  step("unlink");
  w.finish();
  return 0;
}

}  // namespace mirelune::journal
