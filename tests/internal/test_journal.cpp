// The rollback journal: an in-place write stopped at every step, or torn
// inside its region, is rolled back to exactly the old bytes by the next
// recovery; journals that are incomplete, foreign or stale change nothing;
// a reader that cannot roll back sees the old bytes through the overlay.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "io/journal.h"
#include "testutil.h"

namespace {

using mirelune::journal::overlay;
using mirelune::journal::recover;
using mirelune::journal::region;
using mirelune::journal::write_in_place;
using testutil::bytes;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

// A file of distinct bytes, so a byte out of place cannot go unseen.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

struct fixture {
  scratch_dir dir;
  std::string path = dir.file("song.mp3");
  std::string jpath = path + ".mirelune-journal";
  bytes old_file = pattern(20000, 1);
  bytes head;                       // written over [100, 100 + its length)
  bytes tail = pattern(128, 200);   // written over the last 128 bytes
  bytes new_file;

  // A head of 9000 bytes by default: a journal larger than some file
  // systems let an attribute hold.
  explicit fixture(size_t head_len = 9000) : head(pattern(head_len, 99)) {
    write_file(path, old_file);
    new_file = old_file;
    std::memcpy(new_file.data() + 100, head.data(), head.size());
    std::memcpy(new_file.data() + new_file.size() - 128, tail.data(), tail.size());
  }
  region regions(size_t i) const {
    return i == 0 ? region{100, head.data(), head.size()}
                  : region{old_file.size() - 128, tail.data(), tail.size()};
  }
  // Runs the in-place write in a child that stops dead before step `stop`
  // (counted over all steps); true when the child finished the write.
  bool write_until(int stop, mirelune::journal::home where = mirelune::journal::home::side_file) {
    pid_t pid = ::fork();
    if (pid == 0) {
      static int left;
      left = stop;
      mirelune::journal::step_hook = [](const char*) {
        if (left-- == 0) ::_exit(42);
      };
      int fd = ::open(path.c_str(), O_RDWR);
      struct stat st;
      ::fstat(fd, &st);
      mirelune::journal::try_lock(fd);
      const region r[2] = {regions(0), regions(1)};
      ::_exit(write_in_place(path.c_str(), path.c_str(), fd, st, r, 2, nullptr, where) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  int recover_now(overlay* out = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY);
    int rc = recover(path.c_str(), fd, false, out);
    ::close(fd);
    return rc;
  }
};

TEST(Journal, WritesInPlaceAndLeavesNoJournal) {
  fixture f;
  struct stat before;
  ASSERT_EQ(::stat(f.path.c_str(), &before), 0);
  ASSERT_TRUE(f.write_until(-1));
  EXPECT_EQ(read_file(f.path), f.new_file);
  EXPECT_FALSE(testutil::file_exists(f.jpath));
  struct stat after;
  ASSERT_EQ(::stat(f.path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the inode, and so its links, stay
}

// Steps: journal, journal-sync, dir-sync, region, region, file-sync, unlink.
TEST(Journal, AWriterStoppedAtAnyStepIsRolledBack) {
  for (int stop = 0; stop <= 6; stop++) {
    SCOPED_TRACE("stopped before step " + std::to_string(stop));
    fixture f;
    ASSERT_FALSE(f.write_until(stop));
    ASSERT_EQ(f.recover_now(), 0);
    EXPECT_EQ(read_file(f.path), f.old_file);
    EXPECT_FALSE(testutil::file_exists(f.jpath));
  }
}

// A journal whose unlink never reached the disk after a finished update
// rolls it back too: the file is then whole and old, never mixed.
TEST(Journal, AFinishedUpdateWhoseJournalSurvivesIsRolledBackWhole) {
  fixture f;
  ASSERT_FALSE(f.write_until(6));  // stopped before the unlink
  ASSERT_EQ(read_file(f.path), f.new_file);
  ASSERT_EQ(f.recover_now(), 0);
  EXPECT_EQ(read_file(f.path), f.old_file);
}

// A region torn inside one write: some pages new, some old.
TEST(Journal, ATornRegionIsRolledBack) {
  fixture f;
  ASSERT_FALSE(f.write_until(3));  // journal made, nothing written yet
  bytes torn = f.old_file;
  std::memcpy(torn.data() + 4096, f.new_file.data() + 4096, 4096);  // one page of the new
  write_file(f.path, torn);
  ASSERT_EQ(f.recover_now(), 0);
  EXPECT_EQ(read_file(f.path), f.old_file);
}

TEST(Journal, RestoresTheOldMtime) {
  fixture f;
  struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), t, 0), 0);
  ASSERT_FALSE(f.write_until(5));
  ASSERT_EQ(f.recover_now(), 0);
  struct stat st;
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

// Journals that must change nothing, and go.
TEST(Journal, IncompleteOrForeignJournalsChangeNothing) {
  struct journal_case {
    const char* what;
    void (*spoil)(fixture&);
  };
  const journal_case cases[] = {
      {"cut short", [](fixture& f) {
         bytes j = read_file(f.jpath);
         j.resize(j.size() - 1);
         write_file(f.jpath, j);
       }},
      {"checksum off", [](fixture& f) {
         bytes j = read_file(f.jpath);
         j[60] ^= 1;
         write_file(f.jpath, j);
       }},
      {"another inode", [](fixture& f) {
         // The file replaced by a copy: same bytes, other inode (the old
         // one kept aside, so its number is not reused).
         bytes now = read_file(f.path);
         ASSERT_EQ(::rename(f.path.c_str(), (f.path + ".aside").c_str()), 0);
         write_file(f.path, now);
       }},
      {"the file changed since", [](fixture& f) {
         bytes now = read_file(f.path);
         now[150] = uint8_t(~(f.old_file[150] | f.head[50]));
         int fd = ::open(f.path.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, now.data(), now.size(), 0), ssize_t(now.size()));
         ::close(fd);
       }},
      {"garbage", [](fixture& f) { write_file(f.jpath, testutil::str_bytes("not a journal")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture f;
    ASSERT_FALSE(f.write_until(4));  // journal synced, first region written
    c.spoil(f);
    bytes before = read_file(f.path);
    ASSERT_EQ(f.recover_now(), 0);
    EXPECT_EQ(read_file(f.path), before);
    EXPECT_FALSE(testutil::file_exists(f.jpath));
  }
}

TEST(Journal, AReaderBesideALiveWriterSeesTheOldBytes) {
  fixture f;
  ASSERT_FALSE(f.write_until(5));  // both regions written, not yet synced
  int writer = ::open(f.path.c_str(), O_RDWR);
  ASSERT_EQ(mirelune::journal::try_lock(writer), mirelune::journal::lock_state::taken)
      << "as if its writer still ran";
  overlay ov;
  ASSERT_EQ(f.recover_now(&ov), 0);
  bytes seen = read_file(f.path);
  ov.apply(seen.data(), 0, seen.size());
  EXPECT_EQ(seen, f.old_file);
  EXPECT_TRUE(testutil::file_exists(f.jpath));  // not ours to remove
  EXPECT_EQ(read_file(f.path), f.new_file);
  ::close(writer);
}

TEST(Journal, AReadOnlyDirectoryMeansNoJournalAndNoWrite) {
  if (::geteuid() == 0) {
    // Root writes anywhere; a journal path that cannot be created shows the
    // same fallback.
    fixture f;
    ASSERT_EQ(::mkdir(f.jpath.c_str(), 0700), 0);  // a directory in the way
    int fd = ::open(f.path.c_str(), O_RDWR);
    struct stat st;
    ::fstat(fd, &st);
    const region r = f.regions(0);
    EXPECT_EQ(write_in_place(f.path.c_str(), f.path.c_str(), fd, st, &r, 1), 1);
    ::close(fd);
    EXPECT_EQ(read_file(f.path), f.old_file);
    ::rmdir(f.jpath.c_str());
    return;
  }
  fixture f;
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0500), 0);
  int fd = ::open(f.path.c_str(), O_RDWR);
  struct stat st;
  ::fstat(fd, &st);
  const region r = f.regions(0);
  EXPECT_EQ(write_in_place(f.path.c_str(), f.path.c_str(), fd, st, &r, 1), 1);
  ::close(fd);
  ::chmod(f.dir.path().c_str(), 0700);
  EXPECT_EQ(read_file(f.path), f.old_file);
}

// ---- the attribute journal ---------------------------------------------------------

using mirelune::journal::home;
const char* const attribute = "user.mirelune.journal";

bool has_attribute(const std::string& path) {
  return ::getxattr(path.c_str(), attribute, nullptr, 0) >= 0;
}

bytes attribute_of(const std::string& path) {
  bytes b(size_t(std::max<ssize_t>(::getxattr(path.c_str(), attribute, nullptr, 0), 0)));
  if (!b.empty()) ::getxattr(path.c_str(), attribute, b.data(), b.size());
  return b;
}

// A file system without user attributes takes the side journal: these
// tests then show nothing new.
bool attributes_here(const fixture& f) {
  if (::setxattr(f.path.c_str(), "user.probe", "x", 1, 0) != 0) return false;
  ::removexattr(f.path.c_str(), "user.probe");
  return true;
}

// Steps: journal, journal-sync, region, region, file-sync, unlink. No
// name is made beside the file at any of them.
TEST(AttributeJournal, AWriterStoppedAtAnyStepIsRolledBack) {
  for (int stop = 0; stop <= 5; stop++) {
    SCOPED_TRACE("stopped before step " + std::to_string(stop));
    fixture f(1000);
    if (!attributes_here(f)) GTEST_SKIP() << "no user attributes on this file system";
    ASSERT_FALSE(f.write_until(stop, home::attribute));
    EXPECT_FALSE(testutil::file_exists(f.jpath));
    EXPECT_EQ(has_attribute(f.path), stop > 0);
    ASSERT_EQ(f.recover_now(), 0);
    EXPECT_EQ(read_file(f.path), f.old_file);
    EXPECT_FALSE(has_attribute(f.path));
  }
  fixture f(1000);
  ASSERT_TRUE(f.write_until(-1, home::attribute));
  EXPECT_EQ(read_file(f.path), f.new_file);
  EXPECT_FALSE(has_attribute(f.path));
  EXPECT_FALSE(testutil::file_exists(f.jpath));
}

TEST(AttributeJournal, ATornRegionIsRolledBackAndAReaderSeesTheOldBytes) {
  fixture f(1000);
  if (!attributes_here(f)) GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_FALSE(f.write_until(4, home::attribute));  // both regions written, not synced
  bytes torn = f.old_file;
  std::memcpy(torn.data() + 100, f.new_file.data() + 100, 500);  // part of the head, not the tail
  int fd = ::open(f.path.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, torn.data(), torn.size(), 0), ssize_t(torn.size()));
  ::close(fd);
  // A writer still at work: the reader lays the old bytes over what it reads.
  int writer = ::open(f.path.c_str(), O_RDWR);
  ASSERT_EQ(mirelune::journal::try_lock(writer), mirelune::journal::lock_state::taken);
  overlay ov;
  ASSERT_EQ(f.recover_now(&ov), 0);
  bytes seen = read_file(f.path);
  ov.apply(seen.data(), 0, seen.size());
  EXPECT_EQ(seen, f.old_file);
  EXPECT_TRUE(has_attribute(f.path)) << "not ours to remove";
  ::close(writer);
  ASSERT_EQ(f.recover_now(), 0);
  EXPECT_EQ(read_file(f.path), f.old_file);
  EXPECT_FALSE(has_attribute(f.path));
}

// An attribute journal is the inode's own: it is held to the file's size
// and bytes, not to a device and inode, so a copy made mid-update with its
// attributes is rolled back like the file; one that does not hold goes.
TEST(AttributeJournal, HeldToTheFilesSizeAndBytes) {
  struct attr_case {
    const char* what;
    void (*spoil)(fixture&);
    bool rolled_back;
  };
  const attr_case cases[] = {
      {"a copy with its attributes, on another inode",
       [](fixture& f) {
         const bytes now = read_file(f.path), j = attribute_of(f.path);
         ASSERT_EQ(::rename(f.path.c_str(), (f.path + ".aside").c_str()), 0);
         write_file(f.path, now);
         ASSERT_EQ(::setxattr(f.path.c_str(), attribute, j.data(), j.size(), 0), 0);
       },
       true},
      {"cut short",
       [](fixture& f) {
         bytes j = attribute_of(f.path);
         j.resize(j.size() - 1);
         ASSERT_EQ(::setxattr(f.path.c_str(), attribute, j.data(), j.size(), 0), 0);
       },
       false},
      {"the file changed since",
       [](fixture& f) {
         bytes now = read_file(f.path);
         now[150] = uint8_t(~(f.old_file[150] | f.head[50]));
         int fd = ::open(f.path.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, now.data(), now.size(), 0), ssize_t(now.size()));
         ::close(fd);
       },
       false},
      {"another size",
       [](fixture& f) {
         int fd = ::open(f.path.c_str(), O_WRONLY);
         ASSERT_EQ(::ftruncate(fd, off_t(f.old_file.size() + 1)), 0);
         ::close(fd);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture f(1000);
    if (!attributes_here(f)) GTEST_SKIP() << "no user attributes on this file system";
    ASSERT_FALSE(f.write_until(3, home::attribute));  // journal synced, first region written
    c.spoil(f);
    const bytes before = read_file(f.path);
    ASSERT_EQ(f.recover_now(), 0);
    if (c.rolled_back) {
      EXPECT_EQ(read_file(f.path), f.old_file);
    } else {
      EXPECT_EQ(read_file(f.path), before);
    }
    EXPECT_FALSE(has_attribute(f.path));
  }
}

}  // namespace
