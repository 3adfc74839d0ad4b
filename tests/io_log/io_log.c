/* An interposed layer for the crash-consistency tests: preloaded into a
 * program that updates a file, it logs every call that changes what a file
 * or directory holds - writes, syncs, creations, renames, links, unlinks,
 * truncations - for paths under $MIRELUNE_IO_WATCH, to $MIRELUNE_IO_LOG, and
 * then makes the call. The test replays prefixes of the log as crash points.
 *
 * Record: one type byte, then fields as 64-bit little-endian numbers and
 * length-prefixed byte strings:
 *   'C' path           a file created by an open
 *   'W' path off data  bytes written at an offset
 *   'T' path size      truncated or extended
 *   'S' path           the file synced (fsync or fdatasync)
 *   'D' path           a directory synced
 *   'U' path           unlinked
 *   'R' from to        renamed over
 *   'L' fdpath to      an unnamed (O_TMPFILE) file given a name
 *   'O' dir fdpath     an unnamed file made in a directory
 *   'X' path name val  an extended attribute set (made durable by the
 *                      file's sync, as the rest of its metadata)
 *   'Y' path name      an extended attribute removed
 * Only the calls the library makes are covered. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int log_fd = -2;
static char watch[PATH_MAX];
static size_t watch_n;
static char names[1024][PATH_MAX]; /* descriptor -> path, for watched files */
static int tmp_count;

#define REAL(ret, name, ...)                                 \
  static ret (*real_##name)(__VA_ARGS__);                    \
  if (!real_##name) real_##name = dlsym(RTLD_NEXT, #name);

static void setup(void) {
  if (log_fd != -2) return;
  const char* l = getenv("MIRELUNE_IO_LOG");
  const char* w = getenv("MIRELUNE_IO_WATCH");
  log_fd = -1;
  if (!l || !w) return;
  static int (*real_open)(const char*, int, ...);
  if (!real_open) real_open = dlsym(RTLD_NEXT, "open");
  log_fd = real_open(l, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  snprintf(watch, sizeof watch, "%s", w);
  watch_n = strlen(watch);
}

static int watched(const char* path) {
  return path && watch_n && strncmp(path, watch, watch_n) == 0;
}

static void put(const void* p, size_t n) {
  const char* c = p;
  while (n > 0) {
    ssize_t k = write(log_fd, c, n);
    if (k <= 0) return;
    c += k;
    n -= (size_t)k;
  }
}
static void put_u64(uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; i++, v >>= 8) b[i] = (unsigned char)v;
  put(b, 8);
}
static void put_str(const void* p, size_t n) {
  put_u64(n);
  put(p, n);
}
static void rec1(char type, const char* a) {
  put(&type, 1);
  put_str(a, strlen(a));
}

/* An absolute form of a path relative to the working directory. */
static void absolute(const char* path, char* out) {
  if (path[0] == '/') {
    snprintf(out, PATH_MAX, "%s", path);
    return;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  snprintf(out, PATH_MAX, "%s/%s", cwd, path);
}

static void note_open(int fd, const char* path, int flags, int existed) {
  if (fd < 0 || fd >= 1024 || log_fd < 0) return;
  char abs[PATH_MAX];
  absolute(path, abs);
  names[fd][0] = 0;
  if (!watched(abs)) return;
  pthread_mutex_lock(&lock);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    snprintf(names[fd], PATH_MAX, "%s/#tmpfile%d", abs, tmp_count++);
    char t = 'O';
    put(&t, 1);
    put_str(abs, strlen(abs));
    put_str(names[fd], strlen(names[fd]));
  } else {
    snprintf(names[fd], PATH_MAX, "%s", abs);
    if ((flags & O_CREAT) && !existed) rec1('C', abs);
    if ((flags & O_TRUNC) && existed && (flags & O_ACCMODE) != O_RDONLY) {
      char t = 'T';
      put(&t, 1);
      put_str(abs, strlen(abs));
      put_u64(0);
    }
  }
  pthread_mutex_unlock(&lock);
}

static int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

int open(const char* path, int flags, ...) {
  REAL(int, open, const char*, int, ...);
  setup();
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  int existed = exists(path);
  int fd = real_open(path, flags, mode);
  note_open(fd, path, flags, existed);
  return fd;
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
  REAL(int, openat, int, const char*, int, ...);
  setup();
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  int existed = dirfd == AT_FDCWD ? exists(path) : 1;
  int fd = real_openat(dirfd, path, flags, mode);
  if (dirfd == AT_FDCWD || path[0] == '/') note_open(fd, path, flags, existed);
  return fd;
}
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

int close(int fd) {
  REAL(int, close, int);
  if (fd >= 0 && fd < 1024) names[fd][0] = 0;
  return real_close(fd);
}

static void note_write(int fd, const void* p, size_t n, off_t off) {
  if (fd < 0 || fd >= 1024 || !names[fd][0] || log_fd < 0 || n == 0) return;
  pthread_mutex_lock(&lock);
  char t = 'W';
  put(&t, 1);
  put_str(names[fd], strlen(names[fd]));
  put_u64((uint64_t)off);
  put_str(p, n);
  pthread_mutex_unlock(&lock);
}

ssize_t pwrite(int fd, const void* p, size_t n, off_t off) {
  REAL(ssize_t, pwrite, int, const void*, size_t, off_t);
  setup();
  ssize_t k = real_pwrite(fd, p, n, off);
  if (k > 0) note_write(fd, p, (size_t)k, off);
  return k;
}
ssize_t pwrite64(int fd, const void* p, size_t n, off_t off) __attribute__((alias("pwrite")));

ssize_t write(int fd, const void* p, size_t n) {
  REAL(ssize_t, write, int, const void*, size_t);
  if (fd == log_fd || fd < 0 || fd >= 1024 || !names[fd][0]) return real_write(fd, p, n);
  off_t off = lseek(fd, 0, SEEK_CUR);
  ssize_t k = real_write(fd, p, n);
  if (k > 0) note_write(fd, p, (size_t)k, off);
  return k;
}

static int sync_common(int fd, int (*real)(int)) {
  setup();
  int rc = real(fd);
  if (rc == 0 && fd >= 0 && fd < 1024 && log_fd >= 0) {
    char abs[PATH_MAX];
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(proc, abs, sizeof abs - 1);
    if (n > 0) {
      abs[n] = 0;
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && watched(abs)) {
        pthread_mutex_lock(&lock);
        rec1('D', abs);
        pthread_mutex_unlock(&lock);
      } else if (names[fd][0]) {
        pthread_mutex_lock(&lock);
        rec1('S', names[fd]);
        pthread_mutex_unlock(&lock);
      }
    }
  }
  return rc;
}
int fsync(int fd) {
  REAL(int, fsync, int);
  return sync_common(fd, real_fsync);
}
int fdatasync(int fd) {
  REAL(int, fdatasync, int);
  return sync_common(fd, real_fdatasync);
}

int ftruncate(int fd, off_t size) {
  REAL(int, ftruncate, int, off_t);
  int rc = real_ftruncate(fd, size);
  if (rc == 0 && fd >= 0 && fd < 1024 && names[fd][0] && log_fd >= 0) {
    pthread_mutex_lock(&lock);
    char t = 'T';
    put(&t, 1);
    put_str(names[fd], strlen(names[fd]));
    put_u64((uint64_t)size);
    pthread_mutex_unlock(&lock);
  }
  return rc;
}
int ftruncate64(int fd, off_t size) __attribute__((alias("ftruncate")));

int unlink(const char* path) {
  REAL(int, unlink, const char*);
  setup();
  int rc = real_unlink(path);
  char abs[PATH_MAX];
  absolute(path, abs);
  if (rc == 0 && log_fd >= 0 && watched(abs)) {
    pthread_mutex_lock(&lock);
    rec1('U', abs);
    pthread_mutex_unlock(&lock);
  }
  return rc;
}

int rename(const char* from, const char* to) {
  REAL(int, rename, const char*, const char*);
  setup();
  int rc = real_rename(from, to);
  char a[PATH_MAX], b[PATH_MAX];
  absolute(from, a);
  absolute(to, b);
  if (rc == 0 && log_fd >= 0 && watched(b)) {
    pthread_mutex_lock(&lock);
    char t = 'R';
    put(&t, 1);
    put_str(a, strlen(a));
    put_str(b, strlen(b));
    pthread_mutex_unlock(&lock);
  }
  return rc;
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  REAL(int, linkat, int, const char*, int, const char*, int);
  setup();
  int rc = real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
  /* An unnamed file is named through its descriptor, or through its
   * /proc/self/fd entry where AT_EMPTY_PATH needs a privilege. */
  int fd = -1;
  if (flags & AT_EMPTY_PATH) fd = olddirfd;
  else if (strncmp(oldpath, "/proc/self/fd/", 14) == 0) fd = atoi(oldpath + 14);
  olddirfd = fd;
  if (rc == 0 && log_fd >= 0 && olddirfd >= 0 && olddirfd < 1024 && names[olddirfd][0]) {
    char b[PATH_MAX];
    absolute(newpath, b);
    pthread_mutex_lock(&lock);
    char t = 'L';
    put(&t, 1);
    put_str(names[olddirfd], strlen(names[olddirfd]));
    put_str(b, strlen(b));
    pthread_mutex_unlock(&lock);
  }
  return rc;
}

/* Extended attributes, by descriptor (the library's way) or by path. */
static void note_xattr(const char* path, const char* name, const void* value, size_t n, int set) {
  if (log_fd < 0 || !path || !path[0]) return;
  pthread_mutex_lock(&lock);
  char t = set ? 'X' : 'Y';
  put(&t, 1);
  put_str(path, strlen(path));
  put_str(name, strlen(name));
  if (set) put_str(value, n);
  pthread_mutex_unlock(&lock);
}

static const char* fd_name(int fd) {
  return fd >= 0 && fd < 1024 && names[fd][0] ? names[fd] : NULL;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  REAL(int, fsetxattr, int, const char*, const void*, size_t, int);
  setup();
  int rc = real_fsetxattr(fd, name, value, size, flags);
  if (rc == 0) note_xattr(fd_name(fd), name, value, size, 1);
  return rc;
}

int fremovexattr(int fd, const char* name) {
  REAL(int, fremovexattr, int, const char*);
  setup();
  int rc = real_fremovexattr(fd, name);
  if (rc == 0) note_xattr(fd_name(fd), name, NULL, 0, 0);
  return rc;
}

static int path_xattr(const char* path, const char* name, const void* value, size_t size, int set,
                      int rc) {
  char abs[PATH_MAX];
  if (rc == 0 && path) {
    absolute(path, abs);
    if (watched(abs)) note_xattr(abs, name, value, size, set);
  }
  return rc;
}

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  REAL(int, setxattr, const char*, const char*, const void*, size_t, int);
  setup();
  return path_xattr(path, name, value, size, 1, real_setxattr(path, name, value, size, flags));
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  REAL(int, lsetxattr, const char*, const char*, const void*, size_t, int);
  setup();
  return path_xattr(path, name, value, size, 1, real_lsetxattr(path, name, value, size, flags));
}

int removexattr(const char* path, const char* name) {
  REAL(int, removexattr, const char*, const char*);
  setup();
  return path_xattr(path, name, NULL, 0, 0, real_removexattr(path, name));
}

int lremovexattr(const char* path, const char* name) {
  REAL(int, lremovexattr, const char*, const char*);
  setup();
  return path_xattr(path, name, NULL, 0, 0, real_lremovexattr(path, name));
}

/* A copy in the kernel (a rewrite's audio) is logged as the bytes it
 * writes, read from the source first. */
ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t len,
                        unsigned flags) {
  REAL(ssize_t, copy_file_range, int, off64_t*, int, off64_t*, size_t, unsigned);
  setup();
  const char* name = fd_name(out);
  if (!name || log_fd < 0) return real_copy_file_range(in, in_off, out, out_off, len, flags);
  off64_t from = in_off ? *in_off : lseek(in, 0, SEEK_CUR);
  off64_t to = out_off ? *out_off : lseek(out, 0, SEEK_CUR);
  ssize_t k = real_copy_file_range(in, in_off, out, out_off, len, flags);
  if (k > 0) {
    char* buf = malloc((size_t)k);
    if (buf && pread(in, buf, (size_t)k, from) == k) note_write(out, buf, (size_t)k, to);
    free(buf);
  }
  return k;
}
