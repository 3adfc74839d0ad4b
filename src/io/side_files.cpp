// Picture files read in and written out: the only files the library opens
// besides the tagged file itself and its journal.

#include "io/side_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/file_io.h"
#include "mirelune_id3.h"

namespace mirelune {

// ---- a picture read in ----------------------------------------------------------

int read_picture_file(const char* path, uint64_t limit, std::string* out) {
  auto refuse = [&](const char* why) {
    id3_set_error("cannot read picture: %s (%s)", path, why);
    return -1;
  };
  fd_owner fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return refuse(std::strerror(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return refuse(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (uint64_t(st.st_size) > limit) {
    char why[48];
    std::snprintf(why, sizeof why, "larger than %llu MiB", (unsigned long long)(limit >> 20));
    return refuse(why);
  }
  out->resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = ::pread(fd.get(), out->data() + got, out->size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) break;  // the file shrank: what is there is the picture
    got += size_t(n);
  }
  out->resize(got);
  if (out->empty()) return refuse("empty file");
  return 0;
}

// ---- a picture written out ------------------------------------------------------

int write_picture_file(int source_fd, const char* out_path, const uint8_t* p, size_t n,
                       const char* what) {
  // Written in place, not through a temporary file. A FIFO without a
  // reader is refused rather than waited for. The output is opened without
  // truncating it: only once it is known not to be the source file itself,
  // under this name or another, may its bytes go.
  fd_owner out(::open(out_path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    id3_set_error("cannot write %s: %s", what, std::strerror(errno));
    return -1;
  }
  struct stat in_st, out_st;
  if (::fstat(source_fd, &in_st) != 0 || ::fstat(out.get(), &out_st) != 0) {
    id3_set_error("cannot write %s: %s", what, std::strerror(errno));
    return -1;
  }
  if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
    id3_set_error("cannot write %s: output is the source file", what);
    return -1;
  }
  // Only a regular file has bytes to cut; a device takes the picture as it is.
  if (S_ISREG(out_st.st_mode) && ::ftruncate(out.get(), 0) != 0) {
    id3_set_error("cannot write %s: %s", what, std::strerror(errno));
    return -1;
  }
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);
  bool written = write_all(out.get(), p, n);
  // Only a clean close means the bytes have reached the file.
  if (out.close() != 0 || !written) {
    id3_set_error("short %s write", what);
    return -1;
  }
  return 0;
}

}  // namespace mirelune
