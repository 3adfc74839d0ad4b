// Replacement: a new file written beside the old one (its owner, mode,
// ACLs and extended attributes kept), synced and renamed over it, or an
// update written in place under the journal; the temporary names a killed
// rewrite leaves, and their sweep.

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

// ---- replacement -------------------------------------------------------------

namespace {

// What copy_tail reports besides 0 (done) and an errno value.
constexpr int copy_shrank = -1;  // the source ended before `len` bytes
constexpr int copy_oom = -2;

// Copies `len` bytes of `in` from `off` to `out`, which has `out_off`
// bytes written so far. Where both offsets fall on page boundaries the
// kernel copies (and some file systems share) whole pages; elsewhere its
// copy has to split every page, and a plain loop over a fixed buffer is
// measurably faster, sync included, so that loop is used there and as the
// fallback wherever the kernel declines. 0, the errno of a failed read or
// write, copy_shrank or copy_oom.
int copy_tail(int out, uint64_t out_off, int in, uint64_t off, uint64_t len) {
  // Where the file system shares blocks and the head left the audio at
  // its place within a block, the audio is cloned: the rewrite costs the
  // tag, not the file.
  if (const uint64_t block = share_block_size(out);
      block && share_tail(out, out_off, in, off, len, block)) {
    if (::lseek(out, off_t(out_off + len), SEEK_SET) < 0) return errno;
    return 0;
  }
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
      if (n == 0) return copy_shrank;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EINVAL && errno != ETXTBSY && errno != EPERM)
        return errno;
      kernel = false;
    }
    if (!buf) {
      buf.reset(static_cast<uint8_t*>(std::malloc(buf_size)));
      if (!buf) return copy_oom;
    }
    size_t want = len > buf_size ? buf_size : size_t(len);
    ssize_t n = ::pread(in, buf.get(), want, off_t(in_off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return copy_shrank;
    if (!write_all(out, buf.get(), uint64_t(n))) return errno;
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
  return 0;
}


// Syncs the directory `dir`, so that a rename in it survives a power loss.
// Best effort: not every file system lets a directory be synced.
void sync_dir(const char* dir) {
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// What a replacement stands in for.
struct old_file {
  const char* shown;      // the path as the caller gave it, for messages
  const char* real;       // the path renamed over
  const struct stat* id;  // the old file as opened, or NULL: nothing to keep
  int fd;                 // open on it (locked), or -1
};

// Whether the old file is still what was read: the same size and mtime,
// and still the file its path names.
bool unchanged(const old_file& f) {
  struct stat now, at;
  return ::fstat(f.fd, &now) == 0 && same_content(now, *f.id) && ::lstat(f.real, &at) == 0 &&
         same_inode(at, *f.id);
}

// ---- temporary names ----

constexpr char tmp_infix[] = ".mirelune-tmp.";
constexpr size_t tmp_infix_n = sizeof tmp_infix - 1;

// Where the new file is made and the name it takes before the rename:
// "NAME.mirelune-tmp.PID" beside the target, or, where that would pass the
// longest name a directory entry holds, ".mirelune-tmp.PID.N" in the same
// directory, N counting this process's short names.
struct temp_name {
  char dir[PATH_MAX];
  const char* base;  // the target's own name, within the real path
  char path[PATH_MAX];
};

// false with "temporary path too long" when even the target's path with
// the suffix does not fit a path.
bool name_temp(const char* real, temp_name* t) {
  const int pid = int(::getpid());
  int n = std::snprintf(t->path, sizeof t->path, "%s%s%d", real, tmp_infix, pid);
  if (n < 0 || size_t(n) >= sizeof t->path) {
    id3_set_error("temporary path too long");
    return false;
  }
  const char* slash = std::strrchr(real, '/');
  t->base = slash ? slash + 1 : real;
  const int dir_n = slash ? int(slash - real) : 0;
  if (!slash) {
    std::strcpy(t->dir, ".");
  } else if (dir_n == 0) {
    std::strcpy(t->dir, "/");
  } else {
    std::memcpy(t->dir, real, size_t(dir_n));
    t->dir[dir_n] = '\0';
  }
  if (size_t(n) - size_t(t->base - real) > NAME_MAX) {
    static std::atomic<unsigned> counter{0};
    std::snprintf(t->path, sizeof t->path, "%.*s%s%d.%u", slash ? dir_n + 1 : 0, real,
                  tmp_infix, pid, counter.fetch_add(1, std::memory_order_relaxed));
  }
  return true;
}

// The process id a temporary name ends with: "PID" after the infix, or
// "PID.N" in the short form; 0 when the rest is anything else.
pid_t temp_owner(const char* s, bool short_form) {
  const char* p = s;
  long long pid = 0;
  while (*p >= '0' && *p <= '9' && pid <= INT_MAX) pid = pid * 10 + (*p++ - '0');
  if (p == s || pid <= 0 || pid > INT_MAX) return 0;
  if (short_form) {
    if (*p++ != '.') return 0;
    const char* q = p;
    while (*p >= '0' && *p <= '9') p++;
    if (p == q) return 0;
  }
  return *p == '\0' ? pid_t(pid) : 0;
}

// Removes the temporary names in `dir` of processes that no longer exist:
// this target's, and with `short_names` the short ones, which may be any
// target's. A process that runs, or that we may not signal (another
// user's), keeps its own. Only regular files go, and only those a writer of
// the target could have made: owned by its owner, root, or a user who may
// write it (the target open as `fd`, stat `st`; with no target, the
// caller's own and root's), so a name that only looks like ours is never
// removed for someone else. A writer in another PID namespace sharing the
// directory can look dead; with unnamed files its name lives only for the
// moment before its rename, and losing it makes that rename fail, never
// the target torn.
void remove_stale(const char* dir, const char* base, int fd, const struct stat* st,
                  bool short_names) {
  DIR* d = ::opendir(dir);
  if (!d) return;
  const size_t base_n = std::strlen(base);
  const pid_t self = ::getpid();
  const uid_t owner = st ? st->st_uid : ::geteuid();
  access::perms target;
  int loaded = 0;  // 1 loaded, -1 cannot be
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    pid_t pid = 0;
    if (std::strncmp(name, base, base_n) == 0 &&
        std::strncmp(name + base_n, tmp_infix, tmp_infix_n) == 0) {
      pid = temp_owner(name + base_n + tmp_infix_n, false);
    } else if (short_names && std::strncmp(name, tmp_infix, tmp_infix_n) == 0) {
      pid = temp_owner(name + tmp_infix_n, true);
    }
    if (pid == 0 || pid == self) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat ts;
    if (::fstatat(::dirfd(d), name, &ts, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(ts.st_mode))
      continue;
    if (ts.st_uid != owner && ts.st_uid != 0) {
      if (loaded == 0) loaded = st && fd >= 0 && target.load(fd, *st) ? 1 : -1;
      if (loaded < 0 || !access::user_may(target, ts.st_uid, access::may_write)) continue;
    }
    ::unlinkat(::dirfd(d), name, 0);
  }
  ::closedir(d);
}

// ---- attributes ----

// An ACL travels as the attribute system.posix_acl_access: a 4-byte
// version, then 8-byte entries, little-endian:
//   u16 tag   1 the owner, 2 a named user, 4 the owning group, 8 a named
//             group, 16 the mask, 32 others
//   u16 perm  rwx as 4, 2, 1
//   u32 id    the user or group of a named entry
// With an ACL, the mode's group bits are the mask; what the owning group
// itself may do is its own entry's.
constexpr char acl_access[] = "system.posix_acl_access";
constexpr char acl_default[] = "system.posix_acl_default";
constexpr unsigned acl_owner = 1, acl_group = 4;

unsigned le16(const uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

// Limits every entry tagged `tag` to the bits of `keep`; the permission of
// the first such entry afterwards, or -1 when there is none.
int acl_limit(uint8_t* acl, size_t n, unsigned tag, unsigned keep) {
  int first = -1;
  for (size_t at = 4; at + 8 <= n; at += 8) {
    if (le16(acl + at) != tag) continue;
    const unsigned perm = le16(acl + at + 2) & keep;
    acl[at + 2] = uint8_t(perm);
    acl[at + 3] = 0;
    if (first < 0) first = int(perm);
  }
  return first;
}

ssize_t list_attrs(const old_file& f, char* buf, size_t n) {
  return f.fd >= 0 ? ::flistxattr(f.fd, buf, n) : ::llistxattr(f.real, buf, n);
}

ssize_t get_attr(const old_file& f, const char* name, void* buf, size_t n) {
  return f.fd >= 0 ? ::fgetxattr(f.fd, name, buf, n) : ::lgetxattr(f.real, name, buf, n);
}

// Reads a list (names == NULL) or a value: a new block and its size in
// `*n`, or NULL when there is none or it cannot be read. `*oom` is set
// when memory ran out. A value that grows between the two calls is
// left out.
uint8_t* load_attr(const old_file& f, const char* name, size_t* n, bool* oom) {
  ssize_t want = name ? get_attr(f, name, nullptr, 0) : list_attrs(f, nullptr, 0);
  if (want <= 0) return nullptr;
  mptr<uint8_t> buf(static_cast<uint8_t*>(std::malloc(size_t(want))));
  if (!buf) {
    *oom = true;
    return nullptr;
  }
  ssize_t got = name ? get_attr(f, name, buf.get(), size_t(want))
                     : list_attrs(f, reinterpret_cast<char*>(buf.get()), size_t(want));
  if (got <= 0) return nullptr;
  *n = size_t(got);
  return buf.release();
}

// Gives the new file `out` the old file's owner, group, mode bits and
// extended attributes, never wider access than the old file gave. false
// with "oom" when memory ran out; an attribute that cannot be set (a
// security label, an attribute the file system lacks) is left out, since
// the mode set first never gives more than the old file did.
bool keep_attributes(int out, const old_file& f) {
  const struct stat& st = *f.id;
  const bool owner = ::fchown(out, st.st_uid, st.st_gid) == 0;
  // A writer who is not the owner cannot give the file away, but may
  // still keep its group when he belongs to it.
  const bool group = owner || ::fchown(out, uid_t(-1), st.st_gid) == 0;
  // When the writer owns the new file, the owner bits give him no more
  // than he could do to the old one.
  unsigned owner_keep = 7;
  if (!owner) {
    owner_keep = 0;
    if (::faccessat(AT_FDCWD, f.real, R_OK, AT_EACCESS) == 0) owner_keep |= 4;
    if (::faccessat(AT_FDCWD, f.real, W_OK, AT_EACCESS) == 0) owner_keep |= 2;
    if (::faccessat(AT_FDCWD, f.real, X_OK, AT_EACCESS) == 0) owner_keep |= 1;
  }
  // A group that could not be kept is some other group: it gets nothing.
  const unsigned group_keep = group ? 7 : 0;

  bool oom = false;
  size_t acl_n = 0;
  mptr<uint8_t> acl(load_attr(f, acl_access, &acl_n, &oom));
  unsigned mode = st.st_mode & 0777;
  if (acl) {
    const int g = acl_limit(acl.get(), acl_n, acl_group, group_keep);
    acl_limit(acl.get(), acl_n, acl_owner, owner_keep);
    mode = (mode & ~0070u) | (g >= 0 ? unsigned(g) << 3 : 0);
  }
  mode &= ~0700u | (owner_keep << 6);
  if (!group) mode &= ~0070u;
  // A directory with a default ACL gives the new file an ACL of its own;
  // a file that had none must not gain the entries it grants.
  if (!acl) (void)!::fremovexattr(out, acl_access);
  (void)!::fchmod(out, mode_t(mode));

  // Then every attribute, the ACL as limited above; setting it makes the
  // mode's group bits its mask again, as on the old file.
  size_t list_n = 0;
  mptr<uint8_t> list(load_attr(f, nullptr, &list_n, &oom));
  const char* names = reinterpret_cast<const char*>(list.get());
  for (size_t at = 0; list && at < list_n; at += std::strlen(names + at) + 1) {
    const char* name = names + at;
    if (std::strcmp(name, acl_default) == 0) continue;  // only directories have one
    // A journal belongs to the old inode's bytes, not to the new file's.
    if (std::strcmp(name, journal::attribute_name) == 0) continue;
    if (std::strcmp(name, acl_access) == 0) {
      if (acl) (void)!::fsetxattr(out, name, acl.get(), acl_n, 0);
      continue;
    }
    size_t value_n = 0;
    mptr<uint8_t> value(load_attr(f, name, &value_n, &oom));
    if (value) (void)!::fsetxattr(out, name, value.get(), value_n, 0);
  }
  if (oom) id3_set_error("oom");
  return !oom;
}

// ---- the replacement ----

// One thread of this process at a time gives a temporary file its name
// and renames it: the threads share the process id that names it.
pthread_mutex_t name_mutex = PTHREAD_MUTEX_INITIALIZER;

class mutex_hold {
 public:
  explicit mutex_hold(pthread_mutex_t* m) : m_(m) { ::pthread_mutex_lock(m_); }
  ~mutex_hold() { ::pthread_mutex_unlock(m_); }
  mutex_hold(const mutex_hold&) = delete;
  mutex_hold& operator=(const mutex_hold&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Whether an unnamed file can be given a name later: linkat reaches it
// through /proc/self/fd, which needs no privilege.
bool can_name_later() {
  static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
  return ok;
}

bool link_unnamed(int fd, const char* path) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

// One replacement in its steps: prepare() writes the new file, unsynced;
// the caller syncs `fd` (or calls abandon); apply() gives it its name and
// renames it over the target; the caller syncs the directory `t.dir`.
// Whatever is left unfinished is removed when it goes.
struct replace_run {
  old_file f{};
  replace_parts parts;
  temp_name t;
  fd_owner fd{-1};
  bool named = false, has_name = false;
  char msg[PATH_MAX + 256];

  replace_run() = default;
  replace_run(const replace_run&) = delete;
  replace_run& operator=(const replace_run&) = delete;
  ~replace_run() {
    fd.close();
    if (has_name) ::unlink(t.path);
  }

  // The lossless road names the reason of a failed write or sync, as the
  // caller needs it to act (a full disk); the six-tag writes keep their
  // own words for it. `six_tag` is the six-tag writes' text: fixed
  // ("short write"), or a prefix ending in ": " that the reason follows.
  const char* io_failure(const char* six_tag, int err) {
    const size_t n = std::strlen(six_tag);
    if (parts.lossless) {
      std::snprintf(msg, sizeof msg, "cannot write: %s (%s)", f.shown, std::strerror(err));
    } else if (n >= 2 && six_tag[n - 2] == ':') {
      std::snprintf(msg, sizeof msg, "%s%s", six_tag, std::strerror(err));
    } else {
      std::snprintf(msg, sizeof msg, "%s", six_tag);
    }
    return msg;
  }

  // Every failure from the temporary file's creation on removes it; the
  // message is made, errno's text included, before it goes.
  int abandon(const char* text) {
    fd.close();
    if (has_name) ::unlink(t.path);
    has_name = false;
    id3_set_error("%s", text);
    return -1;
  }

  int prepare(const old_file& of, const replace_parts& p, int tail_fd);
  int apply();
};

int replace_run::prepare(const old_file& of, const replace_parts& p, int tail_fd) {
  f = of;
  parts = p;
  if (!name_temp(f.real, &t)) return -1;
  if (f.id && !may_write(f.real, f.shown)) return -1;
  remove_stale(t.dir, t.base, f.fd, f.id, true);
  // Until its attributes are set the new file is private to us, so a file
  // readable by its owner alone is never readable by others meanwhile.
  const mode_t create_mode = f.id ? 0600 : 0666;
  // An unnamed file in the target's directory: a writer killed before the
  // rename leaves nothing behind.
  int raw = can_name_later() ? ::open(t.dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode) : -1;
  named = raw < 0;
  if (named) {
    // A file system without unnamed files: the name is taken at once. A
    // stale file of ours is removed, not reused: O_EXCL with O_NOFOLLOW
    // means a planted link can never redirect the write.
    ::unlink(t.path);
    raw = ::open(t.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (raw < 0) {
      id3_set_error("%s", io_failure("cannot create temp: ", errno));
      return -1;
    }
  }
  fd.reset(raw);
  has_name = named;
  if (f.id && !keep_attributes(fd.get(), f)) return abandon("oom");
  if (parts.lossless && f.id) {
    // An update never gives the file away: where this writer cannot keep
    // the owner and group (a co-writer of a shared file), the rewrite is
    // refused before a byte of it is written.
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) return abandon(io_failure("short write", errno));
    const bool owner = now.st_uid == f.id->st_uid;
    if (!owner || now.st_gid != f.id->st_gid) {
      const char* who = owner ? "a member of its group, or root," : "its owner or root";
      if (parts.journal_in_way) {
        std::snprintf(msg, sizeof msg,
                      "cannot update: %s must be rewritten, which would change its %s: %s, a "
                      "journal that is not trusted, stands in the way of writing it in place",
                      f.shown, owner ? "group" : "owner", parts.journal_in_way);
      } else {
        std::snprintf(msg, sizeof msg,
                      "cannot update: %s must be rewritten, which would change its %s; only %s "
                      "may rewrite it",
                      f.shown, owner ? "group" : "owner", who);
      }
      return abandon(msg);
    }
  }
  errno = 0;
  // The head's new bytes, and its kept spans copied from the old file.
  int piece_rc = 0;
  each_piece(parts.head, parts.head_len, parts.kept, parts.kept_n,
             [&](uint64_t at, uint64_t n, const uint8_t* bytes, uint64_t from) {
               if (piece_rc != 0) return;
               if (bytes) {
                 if (!write_all(fd.get(), bytes, n)) piece_rc = errno ? errno : EIO;
               } else {
                 piece_rc = tail_fd >= 0 ? copy_tail(fd.get(), at, tail_fd, from, n) : EINVAL;
               }
             });
  if (piece_rc == copy_shrank) return abandon("source file shrank while writing");
  if (piece_rc == copy_oom) return abandon("oom");
  if (piece_rc != 0) return abandon(io_failure("short write", piece_rc));
  if (tail_fd >= 0 && parts.tail_len > 0) {
    const int rc = copy_tail(fd.get(), parts.head_len, tail_fd, parts.tail_off, parts.tail_len);
    if (rc == copy_shrank) return abandon("source file shrank while writing");
    if (rc == copy_oom) return abandon("oom");
    if (rc != 0) return abandon(io_failure("short write", rc));
  }
  each_piece(parts.trailer, parts.trailer_len, parts.trailer_kept, parts.trailer_kept_n,
             [&](uint64_t at, uint64_t n, const uint8_t* bytes, uint64_t from) {
               if (piece_rc != 0) return;
               if (bytes) {
                 if (!write_all(fd.get(), bytes, n)) piece_rc = errno ? errno : EIO;
               } else {
                 piece_rc = tail_fd >= 0 ? copy_tail(fd.get(), parts.head_len + parts.tail_len + at,
                                                     tail_fd, from, n)
                                         : EINVAL;
               }
             });
  if (piece_rc == copy_shrank) return abandon("source file shrank while writing");
  if (piece_rc == copy_oom) return abandon("oom");
  if (piece_rc != 0) return abandon(io_failure("short write", piece_rc));
  if (parts.keep_mtime && f.id) {
    const struct timespec times[2] = {f.id->st_atim, f.id->st_mtim};
    (void)!::futimens(fd.get(), times);
  }
  return 0;
}

int replace_run::apply() {
  mutex_hold hold(&name_mutex);
  // Checked last, with every other writer of this layer locked out: a
  // change made meanwhile by anyone else would otherwise be lost.
  if (f.fd >= 0 && !unchanged(f)) return abandon("file changed while writing");
  if (!named) {
    ::unlink(t.path);
    if (!link_unnamed(fd.get(), t.path)) return abandon(io_failure("cannot create temp: ", errno));
    has_name = true;
  }
  // A named file is closed before the rename, so a failed close keeps the
  // target; an unnamed one already was synced and keeps its descriptor
  // until renamed, so that its name lives as briefly as can be.
  if (named && fd.close() != 0) return abandon(io_failure("close failed: ", errno));
  if (::rename(t.path, f.real) != 0) return abandon(io_failure("rename failed: ", errno));
  has_name = false;
  fd.close();
  return 0;
}

int replace(const old_file& f, const replace_parts& parts, int tail_fd) {
  replace_run r;
  if (r.prepare(f, parts, tail_fd) != 0) return -1;
  if (::fsync(r.fd.get()) != 0) return r.abandon(r.io_failure("fsync failed: ", errno));
  if (r.apply() != 0) return -1;
  sync_dir(r.t.dir);
  return 0;
}

}  // namespace

namespace io_parts {

// The temporary names are made beside the real file: its directory, and
// its own name to match.
void sweep_temporaries(const char* real, int fd, const struct stat& st) {
  char dir[PATH_MAX];
  const char* slash = std::strrchr(real, '/');
  const size_t dir_n = slash ? size_t(slash - real) : 0;
  if (dir_n >= sizeof dir) return;
  if (!slash) {
    std::strcpy(dir, ".");
  } else if (dir_n == 0) {
    std::strcpy(dir, "/");
  } else {
    std::memcpy(dir, real, dir_n);
    dir[dir_n] = '\0';
  }
  // A short name may be any long-named target's: left to that target's
  // next write.
  remove_stale(dir, slash ? slash + 1 : real, fd, &st, false);
}

}  // namespace io_parts

int atomic_replace(file_source& src, const replace_parts& parts) {
  const old_file f{src.path(), src.real_path(), &src.identity(), src.fd()};
  return replace(f, parts, src.fd());
}

struct staged_replace::run : replace_run {};

staged_replace::staged_replace() : run_(new (std::nothrow) run) {}
staged_replace::~staged_replace() { delete run_; }

int staged_replace::prepare(file_source& src, const replace_parts& parts) {
  if (!run_) {
    id3_set_error("oom");
    return -1;
  }
  const old_file f{src.path(), src.real_path(), &src.identity(), src.fd()};
  return run_->prepare(f, parts, src.fd());
}

int staged_replace::sync_fd() const { return run_ ? run_->fd.get() : -1; }

void staged_replace::abandon(int err) { run_->abandon(run_->io_failure("fsync failed: ", err)); }

int staged_replace::apply() { return run_->apply(); }

const char* staged_replace::dir() const { return run_->t.dir; }

namespace {

// The smallest run [*from, *to) outside of which `now` and the file's
// bytes at `off` agree; false when they agree everywhere.
bool differing_run(const uint8_t* old, const uint8_t* now, uint64_t n, uint64_t* from,
                   uint64_t* to) {
  // Whole chunks by memcmp first: a head is mostly a picture that did not
  // change, and a byte loop over it costs more than the write.
  constexpr uint64_t chunk = 4096;
  uint64_t a = 0, b = n;
  while (n - a >= chunk && std::memcmp(old + a, now + a, chunk) == 0) a += chunk;
  while (a < n && old[a] == now[a]) a++;
  if (a == n) return false;
  while (b - a >= chunk && std::memcmp(old + b - chunk, now + b - chunk, chunk) == 0) b -= chunk;
  while (b > a && old[b - 1] == now[b - 1]) b--;
  *from = a;
  *to = b;
  return true;
}

// Below this, bytes that agree between two changes are written again
// rather than split off: a region costs a write call and its place in the
// journal.
constexpr uint64_t split_gap = 512;

// Splits the differing run [from, to) of `old` and `now` at the longest
// stretches that agree (whole blocks of split_gap bytes), into at most
// `max` runs appended to `out`, so that a change at each end of a tag
// leaves what lies between (a picture, say) out of the journal and the
// write.
void split_run(const uint8_t* old, const uint8_t* now, uint64_t from, uint64_t to, size_t max,
               uint64_t base, const uint8_t* bytes, journal::region* out, size_t* n) {
  struct gap {
    uint64_t a, b;
  };
  gap best[journal::max_regions] = {};
  size_t kept = 0;
  for (uint64_t at = from + split_gap - from % split_gap; at + split_gap <= to;) {
    if (std::memcmp(old + at, now + at, split_gap) != 0) {
      at += split_gap;
      continue;
    }
    const uint64_t a = at;
    while (at + split_gap <= to && std::memcmp(old + at, now + at, split_gap) == 0) at += split_gap;
    const gap g{a, at};
    // Keep the max - 1 longest gaps, in file order.
    if (kept < max - 1) {
      best[kept++] = g;
    } else if (max > 1) {
      size_t shortest = 0;
      for (size_t i = 1; i < kept; i++)
        if (best[i].b - best[i].a < best[shortest].b - best[shortest].a) shortest = i;
      if (g.b - g.a > best[shortest].b - best[shortest].a) {
        for (size_t i = shortest; i + 1 < kept; i++) best[i] = best[i + 1];
        best[kept - 1] = g;
      }
    }
  }
  uint64_t start = from;
  for (size_t i = 0; i <= kept; i++) {
    uint64_t end = i < kept ? best[i].a : to;
    uint64_t a = start, b = end;
    // Each piece is tightened to the bytes that really differ.
    while (a < b && old[a] == now[a]) a++;
    while (b > a && old[b - 1] == now[b - 1]) b--;
    if (a < b) out[(*n)++] = {base + a, bytes + a, b - a};
    if (i < kept) start = best[i].b;
  }
}

}  // namespace

int in_place_regions(file_source& src, const replace_parts& parts, journal::region* out, size_t* n,
                     std::vector<std::vector<uint8_t>>* owned) {
  *n = 0;
  const uint64_t size = src.size();
  if (parts.head_len != parts.tail_off || parts.tail_len > size - parts.tail_off ||
      parts.tail_off + parts.tail_len + parts.trailer_len != size)
    return 1;
  const uint64_t trailer_off = parts.tail_off + parts.tail_len;
  // The runs that differ, piece by piece: the head's new bytes against the
  // old bytes under them; a kept span that stays where it was differs in
  // nothing and is not even read; one that moves, against what it lands on.
  std::vector<journal::region> runs;
  bool failed = false;
  uint64_t base = 0;  // where the pieces walked start: the head's, then the trailer's
  auto add_runs = [&](uint64_t at, const uint8_t* now, uint64_t len) {
    const uint8_t* old = src.data() + at;
    uint64_t from, to;
    if (!differing_run(old, now, len, &from, &to)) return;
    journal::region split[journal::max_regions];
    size_t k = 0;
    split_run(old, now, from, to, journal::max_regions, at, now, split, &k);
    for (size_t i = 0; i < k; i++) runs.push_back(split[i]);
  };
  auto piece = [&](uint64_t at, uint64_t len, const uint8_t* bytes, uint64_t from) {
    at += base;
    if (failed || (!bytes && from == at)) return;
    if (!src.fetch(at, len) || (!bytes && !src.fetch(from, len))) {
      failed = true;
      return;
    }
    add_runs(at, bytes ? bytes : src.data() + from, len);
  };
  each_piece(parts.head, parts.head_len, parts.kept, parts.kept_n, piece);
  base = trailer_off;
  each_piece(parts.trailer, parts.trailer_len, parts.trailer_kept, parts.trailer_kept_n, piece);
  if (failed) return -1;
  // More runs than a journal holds: the nearest ones are joined, what lies
  // between them (alike in the old file and the new) written again.
  while (runs.size() > journal::max_regions) {
    size_t best = 0;
    uint64_t gap = UINT64_MAX;
    for (size_t i = 0; i + 1 < runs.size(); i++) {
      const uint64_t g = runs[i + 1].off - (runs[i].off + runs[i].len);
      if (g < gap) gap = g, best = i;
    }
    const journal::region& a = runs[best];
    const journal::region& b = runs[best + 1];
    if (!src.fetch(a.off + a.len, gap)) return -1;
    std::vector<uint8_t> joined(a.bytes, a.bytes + a.len);
    joined.insert(joined.end(), src.data() + a.off + a.len, src.data() + b.off);
    joined.insert(joined.end(), b.bytes, b.bytes + b.len);
    owned->push_back(std::move(joined));
    runs[best] = {a.off, owned->back().data(), owned->back().size()};
    runs.erase(runs.begin() + long(best) + 1);
  }
  for (const journal::region& r : runs) out[(*n)++] = r;
  return 0;
}

int still_ours(const file_source& src) {
  // The locked descriptor is open for writing; its file must still be the
  // one the path names and as it was read.
  if (!may_write(src.real_path(), src.path())) return -1;
  struct stat now, named;
  if (::fstat(src.fd(), &now) != 0 || !same_content(now, src.identity()) ||
      ::lstat(src.real_path(), &named) != 0 || !same_inode(named, src.identity())) {
    id3_set_error("file changed while writing");
    return -1;
  }
  return 0;
}

uint64_t share_alignment(const file_source& src) {
  return src.by_path() ? share_block_size(src.fd()) : 0;
}

int recover_journal(const char* path, int lock_wait_ms) {
  char* resolved = nullptr;
  struct stat id;
  bool locked = false;
  const int opened = open_locked(path, &resolved, &id, lock_wait_ms, false, &locked);
  mptr<char> real(resolved);
  if (opened < 0) return -1;
  fd_owner fd(opened);
  journal::overlay kept;
  journal::finding seen;
  if (journal::recover(real.get(), fd.get(), locked, &kept, &seen) != 0) return -1;
  // A rewrite killed just before its rename leaves its temporary name with
  // no journal at all.
  sweep_temporaries(real.get(), fd.get(), id);
  if (seen.ignored[0]) {
    char jpath[PATH_MAX + 32];
    if (!journal::journal_path(real.get(), jpath, sizeof jpath)) jpath[0] = '\0';
    id3_set_error("cannot recover: %s %s; it is left as it is", jpath, seen.ignored);
    return -1;
  }
  // Old bytes handed back instead of written back: the journal is still
  // there, waiting for someone who may write the file.
  if (kept.n == 0) return 0;
  const int err = ::faccessat(AT_FDCWD, real.get(), W_OK, AT_EACCESS) == 0 ? EIO : errno;
  id3_set_error("cannot recover: %s (the file cannot be written: %s; readers still see the "
                "old tag)", path, std::strerror(err));
  return -1;
}

int atomic_replace(const char* path, const uint8_t* data, uint64_t len) {
  replace_parts parts;
  parts.head = data;
  parts.head_len = len;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Nothing to keep: a new file, or whatever is there is renamed over
    // (a dangling link) or refused by the rename (a directory).
    return replace({path, path, nullptr, -1}, parts, -1);
  }
  char* resolved = nullptr;
  struct stat id;
  const int locked = open_locked(path, &resolved, &id, -1);
  mptr<char> real(resolved);
  fd_owner fd(locked < 0 ? -1 : locked);
  if (locked == -2 || locked == -3 || (locked == -1 && !real)) return -1;
  if (locked == -1) {
    // A file the caller may replace but not read: kept unlocked, its
    // attributes read through its path.
    if (!may_write(real.get(), path)) return -1;
    return replace({path, real.get(), &st, -1}, parts, -1);
  }
  return replace({path, real.get(), &id, fd.get()}, parts, -1);
}

}  // namespace mirelune
