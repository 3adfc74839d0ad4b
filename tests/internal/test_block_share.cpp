// Sharing the audio of a rewrite: on a loop-mounted btrfs made for the
// test, the tail lands in the new file with its blocks shared, and the
// bytes are exactly the old ones; where ranges are not aligned alike, or
// the file system cannot share, nothing is claimed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "io/block_share.h"
#include "testutil.h"

namespace {

using testutil::bytes;
using testutil::run;
using testutil::scratch_dir;

// A btrfs image mounted under a scratch directory for one test, or a
// reason why none could be had.
class btrfs_mount {
 public:
  btrfs_mount() {
    if (::geteuid() != 0) {
      why_ = "needs root to mount a loop device";
      return;
    }
    if (!testutil::require_tool("mkfs.btrfs", "btrfs-progs")) {
      why_ = "mkfs.btrfs missing";
      return;
    }
    image_ = dir_.file("fs.img");
    mnt_ = dir_.file("mnt");
    auto r = run("truncate -s 300M " + image_ + " && mkfs.btrfs -q " + image_ + " && mkdir " +
                 mnt_ + " && mount -o loop " + image_ + " " + mnt_);
    if (r.status != 0) {
      why_ = "cannot mount a loop btrfs here: " + r.err;
      return;
    }
    mounted_ = true;
  }
  ~btrfs_mount() {
    if (mounted_) run("umount " + mnt_);
  }
  const std::string& why() const { return why_; }
  std::string file(const std::string& name) const { return mnt_ + "/" + name; }

 private:
  scratch_dir dir_;
  std::string image_, mnt_, why_;
  bool mounted_ = false;
};

bytes pattern(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 131 + (i >> 12));
  return b;
}

// Whether any extent of the file is shared with another file.
bool has_shared_extent(int fd) {
  alignas(struct fiemap) char buf[sizeof(struct fiemap) + 32 * sizeof(struct fiemap_extent)] = {};
  auto* fm = reinterpret_cast<struct fiemap*>(buf);
  fm->fm_length = ~0ull;
  fm->fm_flags = FIEMAP_FLAG_SYNC;
  fm->fm_extent_count = 32;
  if (::ioctl(fd, FS_IOC_FIEMAP, fm) != 0) return false;
  for (unsigned i = 0; i < fm->fm_mapped_extents; i++)
    if (fm->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) return true;
  return false;
}

TEST(BlockShare, SharesAnAlignedTailOnBtrfs) {
  btrfs_mount fs;
  if (!fs.why().empty()) GTEST_SKIP() << fs.why();
  const bytes old_file = pattern(8 << 20);
  testutil::write_file(fs.file("old.flac"), old_file);
  const uint64_t audio = 10000;  // the old audio start, off any boundary
  const bytes head = pattern(10000 + 4096 * 3);  // the same place within a block
  int in = ::open(fs.file("old.flac").c_str(), O_RDONLY);
  int out = ::open(fs.file("new.flac").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::pwrite(out, head.data(), head.size(), 0), ssize_t(head.size()));
  const uint64_t block = mirelune::share_block_size(out);
  ASSERT_GT(block, 0u);
  ASSERT_TRUE(mirelune::share_tail(out, head.size(), in, audio, old_file.size() - audio, block));
  ::fsync(out);
  EXPECT_TRUE(has_shared_extent(out));
  ::close(in);
  ::close(out);
  bytes want = head;
  want.insert(want.end(), old_file.begin() + audio, old_file.end());
  EXPECT_EQ(testutil::read_file(fs.file("new.flac")), want);
}

TEST(BlockShare, DeclinesMisalignedRangesAndOtherFileSystems) {
  scratch_dir dir;
  testutil::write_file(dir.file("a"), pattern(100000));
  int in = ::open(dir.file("a").c_str(), O_RDONLY);
  int out = ::open(dir.file("b").c_str(), O_RDWR | O_CREAT, 0644);
  // Misaligned: 100 and 101 lie at different places within any block.
  EXPECT_FALSE(mirelune::share_tail(out, 101, in, 100, 100000 - 100, 4096));
  // A range that stops short of the end of the source.
  EXPECT_FALSE(mirelune::share_tail(out, 100, in, 100, 1000, 4096));
  ::close(in);
  ::close(out);
}

}  // namespace
