// Sharing file blocks between files (FICLONERANGE), with the checks that
// decide when it can be tried: same file system, one that shares blocks,
// and ranges that start at the same place within a block.

#include "io/block_share.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mirelune {

namespace {

// File systems known to clone ranges; elsewhere the ioctl only fails.
constexpr unsigned long btrfs_magic = 0x9123683e;
constexpr unsigned long xfs_magic = 0x58465342;
constexpr unsigned long bcachefs_magic = 0xca451a4e;

bool copy_range(int out, uint64_t out_off, int in, uint64_t in_off, uint64_t len) {
  char buf[65536];
  while (len > 0) {
    size_t want = len < sizeof buf ? size_t(len) : sizeof buf;
    ssize_t n = ::pread(in, buf, want, off_t(in_off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(out, buf + done, size_t(n - done), off_t(out_off + uint64_t(done)));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    in_off += uint64_t(n);
    out_off += uint64_t(n);
    len -= uint64_t(n);
  }
  return true;
}

}  // namespace

uint64_t share_block_size(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return 0;
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  if (type != btrfs_magic && type != xfs_magic && type != bcachefs_magic) return 0;
  return fs.f_bsize > 0 ? uint64_t(fs.f_bsize) : 0;
}

bool share_tail(int out, uint64_t out_off, int in, uint64_t in_off, uint64_t len,
                uint64_t block) {
  if (block == 0 || in_off % block != out_off % block) return false;
  struct stat a, b;
  if (::fstat(in, &a) != 0 || ::fstat(out, &b) != 0 || a.st_dev != b.st_dev) return false;
  if (in_off + len != uint64_t(a.st_size)) return false;  // the range must run to the end
  // The partial block in front is copied: a clone starts on a boundary.
  const uint64_t lead = (block - in_off % block) % block;
  const uint64_t copied = lead < len ? lead : len;
  if (copied && !copy_range(out, out_off, in, in_off, copied)) return false;
  if (copied == len) return true;
  // A clone may end off a boundary only at the end of the source, which
  // this range reaches.
  struct file_clone_range r;
  r.src_fd = in;
  r.src_offset = in_off + copied;
  r.src_length = len - copied;
  r.dest_offset = out_off + copied;
  return ::ioctl(out, FICLONERANGE, &r) == 0;
}

}  // namespace mirelune
