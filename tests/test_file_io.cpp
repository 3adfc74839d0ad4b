// The I/O layer under every write: who may replace a file and what the
// replacement keeps (tried as two throwaway ordinary users), the lock that
// makes writers of one file take turns, the new file that has no name
// until its rename, symbolic links, names near the longest a directory
// takes, and the temporary names that dead writers leave.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "id3_builder.h"
#include "testutil.h"
#include "tools.h"

using testutil::bytes;
using testutil::file_exists;
using testutil::list_dir;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

// ---- a hook at the data sync ------------------------------------------------

// The library syncs the new file once, complete, before it names it and
// renames it over the target. This program's fsync comes first in the
// dynamic link, so a test can act at exactly that moment: change the
// target behind the writer's back, or look at the directory. One shot.
namespace {
std::function<void()> at_next_fsync;
}

extern "C" int fsync(int fd) {
  if (at_next_fsync) {
    auto hook = std::move(at_next_fsync);
    at_next_fsync = nullptr;
    hook();
  }
  return int(::syscall(SYS_fsync, fd));
}

// And its open: a test can make the file system refuse unnamed files, as
// one without O_TMPFILE does.
namespace {
std::atomic<bool> refuse_unnamed{false};
}

extern "C" int open(const char* path, int flags, ...) {
  int mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  if (refuse_unnamed && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return int(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

// ---- fixtures -----------------------------------------------------------------

// The smallest MP3 the writer takes: a tag with a title, then audio bytes.
bytes small_mp3(const std::string& title) {
  return testutil::cat({id3b::id3v24({{"TIT2", id3b::utf8_text(title)}}),
                        {0xff, 0xfb, 0x90, 0x00, 0x11, 0x22, 0x33, 0x44}});
}

// One text of the file's tags, read back through the container readers.
std::string tag_of(const std::string& path, char* id3_tags::*field) {
  uint64_t len = 0;
  uint8_t* image = id3_slurp(path.c_str(), &len);
  if (!image) return "(unreadable: " + std::string(id3_last_error()) + ")";
  id3_tags t;
  id3_tags_init(&t);
  const int fmt = id3_detect_fmt(image, len);
  const int rc = fmt == ID3_FMT_FLAC ? id3_flac_read(image, len, &t)
                                     : id3_mp3_read(image, size_t(len), &t);
  std::string out = rc != 0 ? "(damaged)" : t.*field ? t.*field : "(none)";
  id3_tags_free(&t);
  std::free(image);
  return out;
}
std::string title_of(const std::string& path) { return tag_of(path, &id3_tags::title); }

std::string octal(mode_t mode);

std::string mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 ? "missing" : octal(st.st_mode & 0777);
}

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03o", unsigned(mode));
  return buf;
}

// The temporary names in `dir`, whoever left them.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : list_dir(dir))
    if (name.find(".mirelune-tmp.") != std::string::npos) out.push_back(name);
  return out;
}

// A process id that belonged to a process which has ended and been reaped.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st;
  ::waitpid(pid, &st, 0);
  return pid;
}

// ---- two ordinary users ----------------------------------------------------------

struct account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// What a call made as another user returned, and its message.
struct outcome {
  int rc = -99;
  std::string message;
};

// Runs `call` in a child process that has become `who` (groups, then ids).
outcome as_user(const account& who, const std::function<int()>& call) {
  const std::string report = testutil::call_in_child(
      [&] {
        return ::setgroups(who.groups.size(), who.groups.data()) == 0 &&
               ::setresgid(who.gid, who.gid, who.gid) == 0 &&
               ::setresuid(who.uid, who.uid, who.uid) == 0;
      },
      call);
  outcome o;
  const size_t space = report.find(' ');
  if (space == std::string::npos) return o;
  o.rc = std::stoi(report.substr(0, space));
  o.message = report.substr(space + 1);
  return o;
}

// Two throwaway users, alice and bob, each with a group of their own, and
// a group "shared" both belong to; all removed afterwards. A shared
// directory that both may write holds the files.
class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "creating two throwaway users needs root";
    if (!testutil::require_tool("useradd", "passwd") ||
        !testutil::require_tool("setfacl", "acl") || !testutil::require_tool("setfattr", "attr"))
      return;
    const std::string tag = "mlt" + std::to_string(::getpid());
    shared_ = tag + "s";
    alice_.name = tag + "a";
    bob_.name = tag + "b";
    // useradd waits for no one: another test creating its users at the
    // same moment holds the lock on the user database, so try again.
    const std::string retry = "for i in $(seq 50); do %s && exit 0; sleep 0.1; done; exit 1";
    auto again = [&](const std::string& cmd) {
      std::string line = retry;
      line.replace(line.find("%s"), 2, cmd + " 2>/dev/null");
      return testutil::run(line).status == 0;
    };
    if (!again("groupadd " + shared_) ||
        !again("useradd -M -U -s /usr/sbin/nologin -G " + shared_ + " " + alice_.name) ||
        !again("useradd -M -U -s /usr/sbin/nologin -G " + shared_ + " " + bob_.name)) {
      TearDown();
      GTEST_SKIP() << "useradd could not create the throwaway users";
    }
    for (account* a : {&alice_, &bob_}) {
      const passwd* pw = ::getpwnam(a->name.c_str());
      ASSERT_NE(pw, nullptr) << a->name;
      a->uid = pw->pw_uid;
      a->gid = pw->pw_gid;
      int n = 16;
      a->groups.resize(size_t(n));
      ASSERT_GE(::getgrouplist(a->name.c_str(), a->gid, a->groups.data(), &n), 0);
      a->groups.resize(size_t(n));
    }
    const group* gr = ::getgrnam(shared_.c_str());
    ASSERT_NE(gr, nullptr);
    shared_gid_ = gr->gr_gid;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    ready_ = true;
  }

  void TearDown() override {
    if (alice_.name.empty()) return;
    for (const std::string& cmd :
         {"userdel " + alice_.name, "userdel " + bob_.name, "groupdel " + alice_.name,
          "groupdel " + bob_.name, "groupdel " + shared_})
      testutil::run(cmd + " 2>/dev/null");
    alice_.name.clear();
  }

  // A small MP3 of `owner`'s, with `group` and `mode`.
  std::string make_file(const std::string& name, const account& owner, gid_t group,
                        mode_t mode) {
    const std::string path = dir_.file(name);
    write_file(path, small_mp3("Old"));
    EXPECT_EQ(::chown(path.c_str(), owner.uid, group), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  static std::string sh_out(const std::string& cmd) {
    testutil::run_result r = testutil::run(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
    return r.out;
  }
  static std::string acl_of(const std::string& path) {
    return sh_out("getfacl --omit-header --absolute-names " + testutil::shell_quote(path));
  }

  scratch_dir dir_;
  account alice_, bob_;
  std::string shared_;
  gid_t shared_gid_ = 0;
  bool ready_ = false;
};

// ---- who may replace a file ------------------------------------------------

// The directory lets anyone replace a file in it, but a write is refused as
// an open for writing would refuse it, the file untouched and still its
// owner's.
TEST_F(TwoUsers, WriteNeedsTheFilesOwnWritePermission) {
  if (!ready_) return;
  const std::string cover = dir_.file("c.png");
  ASSERT_TRUE(tools::make_png(cover, "red"));
  ASSERT_EQ(::chmod(cover.c_str(), 0644), 0);
  struct refused_case {
    const char* name;
    const account* owner;
    mode_t mode;
  };
  const refused_case cases[] = {
      {"someone_elses_0644", &alice_, 0644},
      {"own_0444", &bob_, 0444},
  };
  struct call_case {
    const char* name;
    std::function<int(const std::string&)> call;
  };
  const call_case calls[] = {
      {"write", [](const std::string& p) { return id3_write(p.c_str(), R"({"title":"Bob"})"); }},
      {"set_cover", [&](const std::string& p) { return id3_set_cover(p.c_str(), cover.c_str()); }},
      {"atomic_write",
       [](const std::string& p) {
         const bytes b = small_mp3("Bob");
         return id3_atomic_write(p.c_str(), b.data(), b.size());
       }},
      {"batch",
       [](const std::string& p) {
         const std::string list = "[\"" + p + "\"]";
         return id3_batch(list.c_str(), R"({"title":"Bob"})") == 1 ? 0 : -1;
       }},
  };
  for (const auto& c : cases) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(c.name) + " by " + call.name);
      const std::string path = make_file(std::string(c.name) + ".mp3", *c.owner, c.owner->gid, c.mode);
      const bytes before = read_file(path);
      const outcome o = as_user(bob_, [&] { return call.call(path); });
      EXPECT_EQ(o.rc, -1);
      EXPECT_EQ(o.message, "cannot write: " + path + " (" + std::strerror(EACCES) + ")");
      EXPECT_TRUE(read_file(path) == before);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.owner->uid);
      EXPECT_EQ(mode_of(path), octal(c.mode));
      EXPECT_TRUE(temporaries(dir_.path()).empty());
      ::unlink(path.c_str());
    }
  }
  // An ACL entry that grants bob write access lets him write.
  const std::string granted = make_file("granted.mp3", alice_, alice_.gid, 0644);
  sh_out("setfacl -m u:" + bob_.name + ":rw " + testutil::shell_quote(granted));
  const outcome o = as_user(bob_, [&] { return id3_write(granted.c_str(), R"({"title":"Bob"})"); });
  EXPECT_EQ(o.rc, 0) << o.message;
  EXPECT_EQ(title_of(granted), "Bob");
}

// ---- what a replacement keeps -------------------------------------------------

// A writer who keeps the owner (the owner himself, or root) keeps the ACL
// and every extended attribute exactly: a 0600 file that grants bob rw by
// an ACL does not come back as 0660 for the whole group.
TEST_F(TwoUsers, AclsAndAttributesAreKept) {
  if (!ready_) return;
  const account root{"root", 0, 0, {0}};
  for (const account* writer : {static_cast<const account*>(&alice_), &root}) {
    SCOPED_TRACE("written by " + writer->name);
    const std::string path = make_file("acl.mp3", alice_, alice_.gid, 0600);
    const std::string q = testutil::shell_quote(path);
    sh_out("setfacl -m u:" + bob_.name + ":rw " + q);
    sh_out("setfattr -n user.origin -v 'ripped 1999' " + q);
    const std::string acl = acl_of(path);
    ASSERT_NE(acl.find("user:" + bob_.name + ":rw-"), std::string::npos) << acl;

    const outcome o = as_user(*writer, [&] { return id3_write(path.c_str(), R"({"title":"New"})"); });
    ASSERT_EQ(o.rc, 0) << o.message;
    EXPECT_EQ(title_of(path), "New");
    EXPECT_EQ(acl_of(path), acl);
    EXPECT_EQ(sh_out("getfattr --only-values -n user.origin " + q), "ripped 1999");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice_.uid);
    EXPECT_EQ(st.st_gid, alice_.gid);
    // bob can still do what the ACL lets him do.
    const outcome b = as_user(bob_, [&] { return ::access(path.c_str(), R_OK | W_OK); });
    EXPECT_EQ(b.rc, 0);
    ::unlink(path.c_str());
  }
}

// A directory whose default ACL grants bob access gives the new file that
// ACL; a file that had no ACL comes back without one.
TEST_F(TwoUsers, DirectoryDefaultAclIsNotTakenOn) {
  if (!ready_) return;
  const std::string path = make_file("plain.mp3", alice_, alice_.gid, 0640);
  sh_out("setfacl -d -m u:" + bob_.name + ":rw " + testutil::shell_quote(dir_.path()));
  const std::string acl = acl_of(path);
  const outcome o = as_user(alice_, [&] { return id3_write(path.c_str(), R"({"title":"New"})"); });
  ASSERT_EQ(o.rc, 0) << o.message;
  EXPECT_EQ(title_of(path), "New");
  EXPECT_EQ(acl_of(path), acl);
  EXPECT_EQ(mode_of(path), "640");
  const outcome b = as_user(bob_, [&] { return ::access(path.c_str(), R_OK); });
  EXPECT_EQ(b.rc, -1);
}

// A group member who may write a shared file cannot keep its owner, but
// keeps its group; where the group cannot be kept either, the new group
// (the writer's own) gets nothing, and an ACL's owning-group entry too.
TEST_F(TwoUsers, GroupIsKeptAloneAndAccessNeverWidens) {
  if (!ready_) return;
  struct group_case {
    const char* name;
    gid_t group;
    mode_t mode;
    const char* acl;  // setfacl -m entries, or ""
    gid_t want_group;
    const char* want_mode;
    const char* want_acl_line;  // a line the new ACL holds, or ""
  };
  const std::string bob_rw = "u:" + bob_.name + ":rw";
  const group_case cases[] = {
      {"shared_group_kept", shared_gid_, 0664, "", shared_gid_, "664", ""},
      // bob may write through "other"; alice's group is not his.
      {"foreign_group_dropped", alice_.gid, 0666, "", bob_.gid, "606", ""},
      {"foreign_group_acl_dropped", alice_.gid, 0660, bob_rw.c_str(), bob_.gid, "660",
       "group::---"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = make_file(std::string(c.name) + ".mp3", alice_, c.group, c.mode);
    if (*c.acl) sh_out("setfacl -m " + std::string(c.acl) + " " + testutil::shell_quote(path));
    const outcome o = as_user(bob_, [&] { return id3_write(path.c_str(), R"({"title":"Bob"})"); });
    ASSERT_EQ(o.rc, 0) << o.message;
    EXPECT_EQ(title_of(path), "Bob");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, bob_.uid);
    EXPECT_EQ(st.st_gid, c.want_group);
    EXPECT_EQ(mode_of(path), c.want_mode);
    if (*c.want_acl_line) {
      const std::string acl = acl_of(path);
      EXPECT_NE(acl.find(c.want_acl_line), std::string::npos) << acl;
    }
    ::unlink(path.c_str());
  }
}

// ---- writers take turns -------------------------------------------------------------

constexpr int turns = 25;

// Sets `key` to PREFIX0, PREFIX1, ... on `path`, checking after each write
// that it holds: another writer's merge must never bring an old value
// back. The first problem, or "".
std::string write_in_turn(const std::string& path, const char* key, const char* prefix,
                          char* id3_tags::*field) {
  for (int i = 0; i < turns; i++) {
    const std::string value = prefix + std::to_string(i);
    const std::string json = std::string("{\"") + key + "\":\"" + value + "\"}";
    if (id3_write(path.c_str(), json.c_str()) != 0)
      return "write " + value + ": " + id3_last_error();
    // Only this writer sets this key, so the value cannot have moved on.
    const std::string now = tag_of(path, field);
    if (now != value) return "after " + value + ": " + now;
  }
  return "";
}

// Reads `path` until `done`; every read must give a whole file.
std::string read_until(const std::string& path, const std::atomic<bool>& done) {
  while (!done.load()) {
    char* json = id3_read(path.c_str());
    if (!json) return std::string("read failed: ") + id3_last_error();
    id3_free_string(json);
  }
  return "";
}

struct turns_case {
  const char* name;
  bool processes;
};
void PrintTo(const turns_case& c, std::ostream* os) { *os << c.name; }

class WritersTakeTurns : public ::testing::TestWithParam<turns_case> {};

// Two writers of one FLAC, one setting the title and one the artist, in
// two threads or two processes: every write lands, none undoes another,
// readers meanwhile always see a whole file, and the audio stays intact.
TEST_P(WritersTakeTurns, NoUpdateIsLost) {
  ASSERT_TRUE(tools::require_all());
  scratch_dir dir;
  const std::string path = dir.file("song.flac");
  ASSERT_TRUE(tools::ffmpeg_flac(path, tools::title_only("Start"), "", 1.0));
  std::atomic<bool> done{false};
  std::string read_problem;
  std::thread reader;
  std::string problems[2];
  const char* keys[2] = {"title", "artist"};
  const char* prefixes[2] = {"T", "A"};
  char* id3_tags::*fields[2] = {&id3_tags::title, &id3_tags::artist};
  if (GetParam().processes) {
    // The writers are forked before the reader thread starts: a child of
    // a process with other threads may find a lock they held (malloc's,
    // a sanitizer's) taken for ever.
    pid_t pids[2];
    for (int w = 0; w < 2; w++) {
      pids[w] = ::fork();
      if (pids[w] == 0) {
        const std::string p = write_in_turn(path, keys[w], prefixes[w], fields[w]);
        if (!p.empty()) std::fprintf(stderr, "%s\n", p.c_str());
        ::_exit(p.empty() ? 0 : 1);
      }
    }
    reader = std::thread([&] { read_problem = read_until(path, done); });
    for (int w = 0; w < 2; w++) {
      int st = 0;
      ::waitpid(pids[w], &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) problems[w] = "the writer process failed";
    }
  } else {
    reader = std::thread([&] { read_problem = read_until(path, done); });
    std::thread writers[2];
    for (int w = 0; w < 2; w++)
      writers[w] = std::thread(
          [&, w] { problems[w] = write_in_turn(path, keys[w], prefixes[w], fields[w]); });
    for (auto& t : writers) t.join();
  }
  done = true;
  reader.join();
  EXPECT_EQ(problems[0], "");
  EXPECT_EQ(problems[1], "");
  EXPECT_EQ(read_problem, "");
  EXPECT_EQ(title_of(path), "T" + std::to_string(turns - 1));
  EXPECT_EQ(tag_of(path, &id3_tags::artist), "A" + std::to_string(turns - 1));
  EXPECT_TRUE(tools::flac_test_ok(path));
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

const turns_case turns_cases[] = {{"threads", false}, {"processes", true}};
INSTANTIATE_TEST_SUITE_P(Writers, WritersTakeTurns, ::testing::ValuesIn(turns_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program that changes the file while the library writes it (it
// takes no lock) must not have its change dropped: the write fails and
// the file keeps what the other program made of it.
TEST(ChangedWhileWriting, WriteFailsAndKeepsTheChange) {
  struct change_case {
    const char* name;
    void (*change)(const std::string& path);
  };
  const change_case cases[] = {
      {"appended",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         (void)!::write(fd, "more", 4);
         ::close(fd);
       }},
      {"touched",
       [](const std::string& p) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string path = dir.file("a.mp3");
    write_file(path, small_mp3("Old"));
    at_next_fsync = [&] { c.change(path); };
    EXPECT_EQ(id3_write(path.c_str(), R"({"title":"New"})"), -1);
    at_next_fsync = nullptr;
    EXPECT_STREQ(id3_last_error(), "file changed while writing");
    EXPECT_EQ(title_of(path), "Old");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.mp3"});
  }
}

// ---- the temporary file -------------------------------------------------------

// While the new file is written and synced it has no name, so a writer
// killed then leaves nothing; afterwards only the target is there.
TEST(TemporaryFile, HasNoNameWhileWritten) {
  scratch_dir dir;
  const std::string path = dir.file("a.mp3");
  write_file(path, small_mp3("Old"));
  std::vector<std::string> seen;
  bool called = false;
  at_next_fsync = [&] {
    called = true;
    seen = list_dir(dir.path());
  };
  ASSERT_EQ(id3_write(path.c_str(), R"({"title":"New"})"), 0) << id3_last_error();
  at_next_fsync = nullptr;
  ASSERT_TRUE(called);
  EXPECT_EQ(seen, std::vector<std::string>{"a.mp3"});
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.mp3"});
  EXPECT_EQ(title_of(path), "New");
}

// A file system without unnamed files gets the named file from the start:
// created at PATH.mirelune-tmp.PID, never through a link planted there,
// and gone after the rename.
TEST(TemporaryFile, NamedWhereUnnamedFilesAreMissing) {
  scratch_dir dir;
  const std::string path = dir.file("a.mp3"), victim = dir.file("victim");
  const std::string tmp = path + ".mirelune-tmp." + std::to_string(::getpid());
  write_file(path, small_mp3("Old"));
  write_file(victim, testutil::str_bytes("must stay"));
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
  bool named = false;
  at_next_fsync = [&] {
    struct stat st;
    named = ::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  refuse_unnamed = true;
  const int rc = id3_write(path.c_str(), R"({"title":"New"})");
  refuse_unnamed = false;
  at_next_fsync = nullptr;
  ASSERT_EQ(rc, 0) << id3_last_error();
  EXPECT_TRUE(named);
  EXPECT_EQ(title_of(path), "New");
  EXPECT_TRUE(read_file(victim) == testutil::str_bytes("must stay"));
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

// A write removes the temporary names its target's dead writers left, and
// the short names of dead writers in its directory; a live process's name,
// and another target's, stay.
TEST(TemporaryFile, StaleNamesOfDeadWritersAreRemoved) {
  scratch_dir dir;
  const std::string path = dir.file("a.mp3");
  write_file(path, small_mp3("Old"));
  const std::string dead = std::to_string(dead_pid());
  const std::vector<std::string> removed = {"a.mp3.mirelune-tmp." + dead,
                                            ".mirelune-tmp." + dead + ".7"};
  const std::vector<std::string> kept = {
      "a.mp3.mirelune-tmp.1",            // init lives
      "b.mp3.mirelune-tmp." + dead,      // another target's
      "a.mp3.mirelune-tmp." + dead + "x",  // not a name the library makes
  };
  for (const auto& name : removed) write_file(dir.file(name), bytes(3000, 'x'));
  for (const auto& name : kept) write_file(dir.file(name), bytes(10, 'k'));
  ASSERT_EQ(id3_write(path.c_str(), R"({"title":"New"})"), 0) << id3_last_error();
  for (const auto& name : removed) EXPECT_FALSE(file_exists(dir.file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(file_exists(dir.file(name))) << name;
  EXPECT_EQ(title_of(path), "New");
}

// A name near the longest a directory entry takes has no room for the
// temporary suffix: the write uses a short name of its own and succeeds.
TEST(TemporaryFile, LongNamesWrite) {
  for (size_t n : {235u, 250u, 255u}) {
    SCOPED_TRACE(n);
    scratch_dir dir;
    const std::string name = std::string(n - 4, 'n') + ".mp3";
    const std::string path = dir.file(name);
    write_file(path, small_mp3("Old"));
    ASSERT_EQ(id3_write(path.c_str(), R"({"title":"New"})"), 0) << id3_last_error();
    EXPECT_EQ(title_of(path), "New");
    const bytes fresh = small_mp3("Fresh");
    ASSERT_EQ(id3_atomic_write(path.c_str(), fresh.data(), fresh.size()), 0) << id3_last_error();
    EXPECT_TRUE(read_file(path) == fresh);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{name});
  }
}

// ---- links -----------------------------------------------------------------

// A symbolic link is followed: the file it names gets the tags and is
// replaced beside itself, and the link stays the same link.
TEST(Links, SymbolicLinkStaysALink) {
  struct link_case {
    const char* name;
    const char* first;   // the link written through, relative to the scratch dir
    const char* target;  // what it points to
    const char* second;  // a link that link points through, or ""
  };
  const link_case cases[] = {
      {"relative_into_another_directory", "links/song.mp3", "../real/song.mp3", ""},
      {"chain_of_two", "links/song.mp3", "../links/hop.mp3", "links/hop.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    ASSERT_EQ(::mkdir(dir.file("links").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
    const std::string real = dir.file("real/song.mp3"), link = dir.file(c.first);
    write_file(real, small_mp3("Old"));
    if (*c.second) {
      ASSERT_EQ(::symlink("../real/song.mp3", dir.file(c.second).c_str()), 0);
    }
    ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
    const std::vector<std::string> links_before = list_dir(dir.file("links"));

    ASSERT_EQ(id3_write(link.c_str(), R"({"title":"New"})"), 0) << id3_last_error();
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char buf[256] = {};
    ASSERT_GT(::readlink(link.c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, c.target);
    EXPECT_EQ(title_of(real), "New");
    EXPECT_EQ(list_dir(dir.file("links")), links_before);
    EXPECT_EQ(list_dir(dir.file("real")), std::vector<std::string>{"song.mp3"});
  }
}

// A rename-based write splits a file with several hard links: the name
// written gets the new file, the other keeps the old bytes.
TEST(Links, HardLinkIsSplit) {
  scratch_dir dir;
  const std::string a = dir.file("a.mp3"), b = dir.file("b.mp3");
  write_file(a, small_mp3("Old"));
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  ASSERT_EQ(id3_write(a.c_str(), R"({"title":"New"})"), 0) << id3_last_error();
  EXPECT_EQ(title_of(a), "New");
  EXPECT_EQ(title_of(b), "Old");
}

}  // namespace
