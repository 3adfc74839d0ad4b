// Crash safety of the rewrite: a child process rewrites one file in a loop
// and is killed with SIGKILL at spread-out moments. After every kill the
// file must be whole, byte for byte one of the versions a complete write
// gives (or the original), and must read back. The new file has a name
// only between its last sync and its rename, so a kill leaves at most that
// name, and the next write, by anyone, removes it: no temporary file ever
// stays. A file found at a temporary name must be replaced, never appended
// to or followed, by the next write that uses the name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

// Two tag sets of different sizes, so that a torn file could not pass for
// either version.
const char* const tags_a =
    R"({"title":"Version A","artist":"Writer A","album":"Album A","genre":"Rock",)"
    R"("date":"2001-01-01","track":"1/2"})";
const char* const tags_b =
    R"({"title":"Version B \u2013 a longer title than A has","artist":"Writer B, and friends",)"
    R"("album":"Album B","genre":"Electronic","date":"2002","track":"2"})";

// Two titles for the updates written in place.
const char* const title_a = R"({"tags":{"title":["Version A"]}})";
const char* const title_b = R"({"tags":{"title":["Version B, a longer title than A"]}})";

std::string temp_name(const std::string& target, pid_t pid) {
  return target + ".mirelune-tmp." + std::to_string(pid);
}

// Kills and reaps a child that is still running when a check fails.
class child_guard {
 public:
  explicit child_guard(pid_t pid) : pid_(pid) {}
  ~child_guard() { stop(); }
  child_guard(const child_guard&) = delete;
  child_guard& operator=(const child_guard&) = delete;
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Writes `target` until killed, alternating two versions, and sends one
// byte down `fd` before the first write and after each completed one: the
// six-tag rewrite of the two tag sets, or an update of two titles.
[[noreturn]] void write_forever(const std::string& target, int fd, bool update) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  char b = 0;
  if (::write(fd, &b, 1) != 1) ::_exit(2);
  for (unsigned i = 0; i < 1000000; i++) {
    const int rc = update ? id3_update(target.c_str(), i % 2 ? title_b : title_a)
                          : id3_write(target.c_str(), i % 2 ? tags_b : tags_a);
    if (rc != 0) ::_exit(3);
    if (::write(fd, &b, 1) != 1) ::_exit(4);
  }
  ::_exit(0);
}

// Reads `n` bytes of progress from the child; false when it ended first.
bool await(int fd, int n) {
  char buf[64];
  while (n > 0) {
    ssize_t got = ::read(fd, buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    n -= int(got);
  }
  return true;
}

// Starts a writer of `target`, lets it finish 0, 1 or 2 writes (by the
// round), then kills it after a delay spread over `spread_us`, about the
// length of one write. The dead writer's pid, or -1 when it ended early.
pid_t kill_a_writer(const std::string& target, bool update, int round, int spread_us) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    write_forever(target, fds[1], update);
  }
  ::close(fds[1]);
  child_guard guard(pid);
  const bool running = await(fds[0], 1 + round % 3);
  if (running) ::usleep(useconds_t((round * 7919) % spread_us));
  guard.stop();
  ::close(fds[0]);
  return running ? pid : -1;
}

struct crash_case {
  const char* name;
  bool flac;
};
void PrintTo(const crash_case& c, std::ostream* os) { *os << c.name; }

const crash_case crash_cases[] = {{"mp3", false}, {"flac", true}};

// The file the writers write, made by ffmpeg, with a picture of a few
// hundred kilobytes so that every rewrite is long enough for kills to land
// inside it; "" when it cannot be made. `scale` stretches the audio.
std::string make_target(const scratch_dir& dir, const crash_case& c, double scale) {
  const std::string cover = dir.file("noise.png");
  if (!tools::make_noise_png(cover, 300, 300)) return "";
  const std::string target = dir.file(c.flac ? "song.flac" : "song.mp3");
  const tools::tag_set start = {"Original", "Someone", "Somewhere", "Jazz", "1999-09-09", "9"};
  const bool made = c.flac ? tools::ffmpeg_flac(target, start, cover, 1.0 * scale)
                           : tools::ffmpeg_mp3(target, start, cover, 4, 2.0 * scale);
  return made ? target : "";
}

class CrashSafety : public ::testing::TestWithParam<crash_case> {};

TEST_P(CrashSafety, KilledWriterLeavesAWholeFile) {
  ASSERT_TRUE(tools::require_all());
  const crash_case& c = GetParam();
  scratch_dir dir;
  const std::string target = make_target(dir, c, 1);
  ASSERT_FALSE(target.empty());

  // The versions a complete write can leave. Writing either tag set gives
  // the same bytes whichever version it starts from, since the writer
  // rebuilds the tag from the six texts and the kept picture.
  const bytes original = read_file(target);
  std::vector<bytes> versions{original};
  std::vector<std::string> jsons{testutil::take_json(id3_read(target.c_str()))};
  for (const char* tags : {tags_a, tags_b}) {
    const std::string copy = dir.file("copy");
    write_file(copy, original);
    ASSERT_EQ(id3_write(copy.c_str(), tags), 0) << id3_last_error();
    versions.push_back(read_file(copy));
    jsons.push_back(testutil::take_json(id3_read(copy.c_str())));
    // From the other version, the same bytes.
    ASSERT_EQ(id3_write(copy.c_str(), tags == tags_a ? tags_b : tags_a), 0);
    ASSERT_EQ(id3_write(copy.c_str(), tags), 0);
    ASSERT_TRUE(read_file(copy) == versions.back()) << "a write depends on the version before it";
    ::unlink(copy.c_str());
  }
  ASSERT_FALSE(versions[1] == versions[2]);

  const int rounds = 30;
  int stale = 0;
  for (int round = 0; round < rounds; round++) {
    const pid_t pid = kill_a_writer(target, false, round, 6000);
    ASSERT_GT(pid, 0) << "the writer ended early";
    const int completed = round % 3;

    const bytes now = read_file(target);
    size_t which = versions.size();
    for (size_t v = 0; v < versions.size(); v++)
      if (now == versions[v]) which = v;
    ASSERT_LT(which, versions.size())
        << "round " << round << ": the file is not one of the versions (" << now.size()
        << " bytes)";
    // Once a write has completed the original can never come back.
    if (completed > 0) {
      EXPECT_NE(which, 0u) << "round " << round;
    }
    EXPECT_EQ(testutil::take_json(id3_read(target.c_str())), jsons[which]) << id3_last_error();

    // A kill that falls between the naming and the rename may leave the
    // child's temporary name, and nothing else.
    for (const auto& name : testutil::list_dir(dir.path())) {
      if (name == "noise.png" || dir.file(name) == target) continue;
      EXPECT_EQ(dir.file(name), temp_name(target, pid)) << "round " << round;
      stale++;
    }
    // The next write removes what a dead writer left: none stays.
    ASSERT_EQ(id3_write(target.c_str(), tags_a), 0) << id3_last_error();
    EXPECT_EQ(testutil::list_dir(dir.path()).size(), 2u) << "round " << round;
  }
  RecordProperty("stale_temporary_files", stale);
}

INSTANTIATE_TEST_SUITE_P(Formats, CrashSafety, ::testing::ValuesIn(crash_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same kills over updates written in place under the journal. A kill
// may leave the file torn inside its tag and the journal beside it; the
// next call that opens the file, id3_recover or id3_read_all, rolls it
// back, and the file is then byte for byte one of the two versions, on its
// old inode, with nothing left beside it.
class InPlaceCrashSafety : public ::testing::TestWithParam<crash_case> {};

TEST_P(InPlaceCrashSafety, KilledUpdateIsRolledBackByTheNextCall) {
  ASSERT_TRUE(tools::require_all());
  const crash_case& c = GetParam();
  scratch_dir dir;
  const std::string target = make_target(dir, c, 3);
  ASSERT_FALSE(target.empty());
  // A title longer than the tag's room makes the update rewrite the file
  // with fresh padding; from then on both titles fit in place.
  const std::string long_title = R"({"tags":{"title":[")" + std::string(300, 'x') + R"("]}})";
  ASSERT_EQ(id3_update(target.c_str(), long_title.c_str()), 0) << id3_last_error();
  ASSERT_EQ(id3_update(target.c_str(), title_a), 0) << id3_last_error();
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  const ino_t ino = st.st_ino;
  const bytes version_a = read_file(target);
  const std::string copy = dir.file("copy");
  write_file(copy, version_a);
  ASSERT_EQ(id3_update(copy.c_str(), title_b), 0);
  const bytes version_b = read_file(copy);
  ASSERT_EQ(id3_update(copy.c_str(), title_a), 0);
  ASSERT_TRUE(read_file(copy) == version_a) << "an update depends on the version before it";
  ::unlink(copy.c_str());

  const int rounds = 100;
  int journals = 0;
  for (int round = 0; round < rounds; round++) {
    ASSERT_GT(kill_a_writer(target, true, round, 3000), 0) << "the updater ended early";
    if (testutil::file_exists(target + ".mirelune-journal")) journals++;
    if (round % 2) {
      ASSERT_EQ(id3_recover(target.c_str()), 0) << id3_last_error();
    } else {
      char* json = id3_read_all(target.c_str());
      ASSERT_NE(json, nullptr) << id3_last_error();
      id3_free_string(json);
    }
    const bytes now = read_file(target);
    ASSERT_TRUE(now == version_a || now == version_b)
        << "round " << round << ": the file is neither version (" << now.size() << " bytes)";
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino) << "round " << round << ": not written in place";
    EXPECT_EQ(testutil::list_dir(dir.path()).size(), 2u) << "round " << round << ": left beside it";
  }
  RecordProperty("journals_rolled_back", journals);
  EXPECT_TRUE(c.flac ? tools::flac_test_ok(target) : tools::mutagen_read(target).has_value());
}

INSTANTIATE_TEST_SUITE_P(Formats, InPlaceCrashSafety, ::testing::ValuesIn(crash_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- batches -----------------------------------------------------------------------

// Kills over batches (id3_update_many) of files in two directories: MP3s
// and FLACs written in place, and one file whose every update is a rewrite
// (its padding asked for alternates). Whatever moment the kill falls on,
// the next call that opens each file (id3_recover, id3_read_all) leaves it
// byte for byte one of its two versions, in place ones on their inode, and
// nothing beside any of them; the same with "process" durability, which
// makes no sync and so is safe against exactly this.
struct batch_case {
  const char* name;
  const char* options;  // the batch's options, or NULL
};
void PrintTo(const batch_case& c, std::ostream* os) { *os << c.name; }
const batch_case batch_cases[] = {{"full", nullptr}, {"process", R"({"durability":"process"})"}};

class BatchCrashSafety : public ::testing::TestWithParam<batch_case> {};

// The changes of take `b` (0: A, 1: B) for every file; the last is the one
// rewritten each time.
std::string batch_changes(size_t files, int b) {
  const std::string title = b ? R"(["Version B, a longer title than A"])" : R"(["Version A"])";
  std::string out = "[";
  for (size_t i = 0; i < files; i++) {
    if (i) out += ",";
    out += R"({"tags":{"title":)" + title + "}";
    if (i + 1 == files) out += std::string(R"(,"options":{"padding":)") + (b ? "3000" : "0") + "}";
    out += "}";
  }
  return out + "]";
}

std::string json_paths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); i++) out += (i ? ",\"" : "\"") + paths[i] + "\"";
  return out + "]";
}

// Whether a batch left no file failed.
bool batch_ok(const std::vector<std::string>& paths, const std::string& changes, const char* options) {
  char* out = id3_update_many(json_paths(paths).c_str(), changes.c_str(), options);
  const bool ok = out && !std::strstr(out, "\"error\"");
  id3_free_string(out);
  return ok;
}

TEST_P(BatchCrashSafety, KilledBatchLeavesEveryFileOldOrNew) {
  ASSERT_TRUE(tools::require_all());
  const batch_case& c = GetParam();
  scratch_dir dir;
  const std::string mp3 = make_target(dir, crash_cases[0], 1), flac = make_target(dir, crash_cases[1], 1);
  ASSERT_FALSE(mp3.empty() || flac.empty());
  const std::string one = dir.file("one"), two = dir.file("two");
  ASSERT_EQ(::mkdir(one.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(two.c_str(), 0755), 0);
  const std::vector<std::string> paths = {one + "/a.mp3", one + "/b.flac", two + "/c.mp3",
                                          two + "/d.flac", two + "/e.mp3"};
  for (size_t i = 0; i < paths.size(); i++) write_file(paths[i], read_file(i % 2 ? flac : mp3));
  ::unlink(mp3.c_str());
  ::unlink(flac.c_str());
  // Room for both titles, then take A.
  const std::string long_title = R"({"tags":{"title":[")" + std::string(300, 'x') + R"("]}})";
  ASSERT_TRUE(batch_ok(paths, long_title, nullptr));
  ASSERT_TRUE(batch_ok(paths, batch_changes(paths.size(), 0), nullptr));
  // Each file's two versions, from either start.
  std::vector<bytes> version_a, version_b;
  std::vector<std::string> copies;
  for (const std::string& p : paths) {
    version_a.push_back(read_file(p));
    copies.push_back(p + ".copy");
    write_file(copies.back(), version_a.back());
  }
  ASSERT_TRUE(batch_ok(copies, batch_changes(paths.size(), 1), nullptr));
  for (const std::string& p : copies) version_b.push_back(read_file(p));
  ASSERT_TRUE(batch_ok(copies, batch_changes(paths.size(), 0), nullptr));
  for (size_t i = 0; i < paths.size(); i++) {
    ASSERT_TRUE(read_file(copies[i]) == version_a[i]) << "an update depends on the version before it";
    ASSERT_FALSE(version_a[i] == version_b[i]);
    ::unlink(copies[i].c_str());
  }
  std::vector<ino_t> inodes;
  for (const std::string& p : paths) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    inodes.push_back(st.st_ino);
  }

  const int rounds = 40;
  int journals = 0;
  for (int round = 0; round < rounds; round++) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[0]);
      char b = 0;
      for (unsigned i = 0;; i++) {
        if (::write(fds[1], &b, 1) != 1) ::_exit(4);
        if (!batch_ok(paths, batch_changes(paths.size(), int(i % 2 == 0)), c.options)) ::_exit(3);
      }
    }
    ::close(fds[1]);
    child_guard guard(pid);
    ASSERT_TRUE(await(fds[0], 1 + round % 3)) << "the batch ended early";
    ::usleep(useconds_t((round * 7919) % 8000));
    guard.stop();
    ::close(fds[0]);
    for (size_t i = 0; i < paths.size(); i++) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + paths[i]);
      if (::getxattr(paths[i].c_str(), "user.mirelune.journal", nullptr, 0) >= 0 ||
          testutil::file_exists(paths[i] + ".mirelune-journal"))
        journals++;
      if ((round + int(i)) % 2) {
        ASSERT_EQ(id3_recover(paths[i].c_str()), 0) << id3_last_error();
      } else {
        char* json = id3_read_all(paths[i].c_str());
        ASSERT_NE(json, nullptr) << id3_last_error();
        id3_free_string(json);
      }
      const bytes now = read_file(paths[i]);
      ASSERT_TRUE(now == version_a[i] || now == version_b[i])
          << "the file is neither version (" << now.size() << " bytes)";
      struct stat st;
      ASSERT_EQ(::stat(paths[i].c_str(), &st), 0);
      if (i + 1 < paths.size()) {
        EXPECT_EQ(st.st_ino, inodes[i]) << "not written in place";
      }
    }
    // A rewrite killed between naming and renaming leaves its temporary
    // name until the file's next write. The last file is rewritten by every
    // change of version, and an update to the version it already holds
    // writes nothing: of the two batches, one rewrites it.
    if (round % 5 == 4) {
      ASSERT_TRUE(batch_ok(paths, batch_changes(paths.size(), 1), c.options));
      ASSERT_TRUE(batch_ok(paths, batch_changes(paths.size(), 0), c.options));
    }
    EXPECT_EQ(testutil::list_dir(one).size(), 2u) << "round " << round << ": left beside them";
    const size_t left = testutil::list_dir(two).size();
    EXPECT_TRUE(left == 3u || (left == 4u && round % 5 != 4)) << "round " << round;
  }
  RecordProperty("journals_rolled_back", journals);
}

INSTANTIATE_TEST_SUITE_P(Durability, BatchCrashSafety, ::testing::ValuesIn(batch_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a killed writer can leave at the temporary name of the next writer
// that has the same process id, and how that write must treat it.
struct stale_case {
  const char* name;
  // Plants something at `tmp`; `victim` is a file that must not change.
  void (*plant)(const std::string& tmp, const std::string& victim);
};
void PrintTo(const stale_case& c, std::ostream* os) { *os << c.name; }

const stale_case stale_cases[] = {
    // Longer than the new file: appending or writing over it in place
    // would leave junk at the end.
    {"junk_file_longer_than_result",
     [](const std::string& tmp, const std::string&) {
       write_file(tmp, testutil::repeat(0xee, 3 << 20));
     }},
    {"empty_file", [](const std::string& tmp, const std::string&) { write_file(tmp, {}); }},
    {"read_only_file",
     [](const std::string& tmp, const std::string&) {
       write_file(tmp, testutil::repeat(0x11, 100));
       ::chmod(tmp.c_str(), 0400);
     }},
    // A link planted at the name must not redirect the write into its target.
    {"symlink_to_another_file",
     [](const std::string& tmp, const std::string& victim) {
       ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
     }},
    {"dangling_symlink",
     [](const std::string& tmp, const std::string& victim) {
       ASSERT_EQ(::symlink((victim + ".nowhere").c_str(), tmp.c_str()), 0);
     }},
};

class StaleTemporary : public ::testing::TestWithParam<stale_case> {};

TEST_P(StaleTemporary, NextWriteReplacesIt) {
  ASSERT_TRUE(tools::require_all());
  scratch_dir dir;
  const std::string target = dir.file("a.mp3"), victim = dir.file("victim"),
                    tmp = temp_name(target, ::getpid()), cover = dir.file("c.png");
  ASSERT_TRUE(tools::make_png(cover, "red"));
  ASSERT_TRUE(tools::ffmpeg_mp3(target, tools::title_only("Old"), cover, 3));
  const bytes victim_bytes = testutil::str_bytes("must stay as it is");
  write_file(victim, victim_bytes);

  // The version a clean write gives.
  const std::string clean = dir.file("clean.mp3");
  write_file(clean, read_file(target));
  ASSERT_EQ(id3_write(clean.c_str(), tags_a), 0) << id3_last_error();
  const bytes want = read_file(clean);

  GetParam().plant(tmp, victim);
  ASSERT_EQ(id3_write(target.c_str(), tags_a), 0) << id3_last_error();
  EXPECT_TRUE(read_file(target) == want);
  EXPECT_FALSE(testutil::file_exists(tmp)) << "the temporary name is left behind";
  EXPECT_TRUE(read_file(victim) == victim_bytes);
  struct stat st;
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Planted, StaleTemporary, ::testing::ValuesIn(stale_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory at the temporary name cannot be removed by the writer: the
// write fails cleanly and the target keeps its bytes.
TEST(StaleTemporaryDirectory, WriteFailsAndTargetIsUnchanged) {
  ASSERT_TRUE(tools::require_all());
  scratch_dir dir;
  const std::string target = dir.file("a.flac"), tmp = temp_name(target, ::getpid());
  ASSERT_TRUE(tools::ffmpeg_flac(target, tools::title_only("Old"), ""));
  const bytes before = read_file(target);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  EXPECT_EQ(id3_write(target.c_str(), tags_a), -1);
  EXPECT_EQ(std::string(id3_last_error()).rfind("cannot create temp: ", 0), 0u)
      << id3_last_error();
  EXPECT_TRUE(read_file(target) == before);
  struct stat st;
  EXPECT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
