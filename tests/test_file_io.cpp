// The I/O layer under every write: who may replace a file and what the
// replacement keeps (tried as two throwaway ordinary users), the lock that
// makes writers of one file take turns, the new file that has no name
// until its rename, symbolic links, names near the longest a directory
// takes, and the temporary names that dead writers leave. Then, as the two
// users again: which journals are honoured and by whom, who may hold up an
// update and for how long, an update that would give the file away,
// relative paths under a closed directory, stale names only a writer could
// have made; and a full disk.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "id3_builder.h"
#include "journal_builder.h"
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
// Called before every sync with its descriptor, until cleared.
std::function<void(int)> at_each_fsync;
}

extern "C" int fsync(int fd) {
  if (at_next_fsync) {
    auto hook = std::move(at_next_fsync);
    at_next_fsync = nullptr;
    hook();
  }
  if (at_each_fsync) at_each_fsync(fd);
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

// The same with room in its tag, so that an update of the title is written
// in place under the journal.
bytes mp3_with_room(const std::string& title, uint64_t padding = 512) {
  id3b::layout l;
  l.padding = padding;
  l.after = {0xff, 0xfb, 0x90, 0x00, 0x11, 0x22, 0x33, 0x44};
  return id3b::id3v24({{"TIT2", id3b::utf8_text(title)}}, l);
}

// An update in place whose journal is larger than a file's extended
// attribute holds (64 KiB), so that it goes beside the file as
// "PATH.mirelune-journal" on every file system: a title of 40,000
// characters into a tag with the room for it.
const uint64_t room_for_a_side_journal = 60000;
const std::string side_journal_title(40000, 'n');
std::string title_change(const std::string& title) {
  return R"({"tags":{"title":")" + title + R"("}})";
}

// Whether the file carries an attribute journal.
bool has_attribute_journal(const std::string& path) {
  return ::getxattr(path.c_str(), "user.mirelune.journal", nullptr, 0) >= 0;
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

// Becomes `who`: groups, then ids.
bool become(const account& who) {
  return ::setgroups(who.groups.size(), who.groups.data()) == 0 &&
         ::setresgid(who.gid, who.gid, who.gid) == 0 && ::setresuid(who.uid, who.uid, who.uid) == 0;
}

// Runs `call` in a child process that has become `who`, first changing to
// the directory `cwd` when one is given (as a daemon does before it gives
// up its privileges).
outcome as_user(const account& who, const std::function<int()>& call,
                const std::string& cwd = "") {
  const std::string report = testutil::call_in_child(
      [&] { return (cwd.empty() || ::chdir(cwd.c_str()) == 0) && become(who); }, call);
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

// ---- journals only the file's writers may leave --------------------------------

// 0 when id3_read_all shows `title`, else -1 with what it showed.
int shows_title(const std::string& path, const std::string& title) {
  char* json = id3_read_all(path.c_str());
  if (!json) return -1;
  const std::string doc = json;
  id3_free_string(json);
  if (doc.find("\"title\":[\"" + title + "\"]") != std::string::npos) return 0;
  id3_set_error("%s", doc.c_str());
  return -1;
}

bool exists_here(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A journal that would roll alice's file "back" to a title of the forger's
// choosing is planted beside it in ways anyone who may write the directory
// (or a careless owner) can; none is ever applied or laid over a read,
// whoever reads, and each stays where it is, named by id3_recover. The
// owner's own journal of the same bytes is honoured, so the forgery would
// show if it were.
TEST_F(TwoUsers, JournalsTheFilesWritersCouldNotHaveMadeAreIgnored) {
  if (!ready_) return;
  struct plant_case {
    const char* name;
    mode_t file_mode;
    // Puts the journal `j` at `jpath`.
    std::function<void(const std::string& jpath, const bytes& j)> plant;
    const char* why;  // as id3_recover names it; NULL: honoured
    const char* why_to_owner;  // where the owner sees another reason, or NULL
  };
  auto as_bob = [&](const std::string& jpath, const bytes& j, mode_t mode) {
    const outcome o = as_user(bob_, [&] {
      const int fd = ::open(jpath.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
      const bool ok = fd >= 0 && ::write(fd, j.data(), j.size()) == ssize_t(j.size());
      ::close(fd);
      return ok ? 0 : -1;
    });
    ASSERT_EQ(o.rc, 0);
  };
  // A file of alice's with the forged bytes, at `at`.
  auto alices = [&](const std::string& at, const bytes& j, mode_t mode) {
    write_file(at, j);
    ASSERT_EQ(::chown(at.c_str(), alice_.uid, alice_.gid), 0);
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
  };
  const plant_case cases[] = {
      {"by_a_directory_writer_who_may_not_read_the_file", 0600,
       [&](const std::string& jp, const bytes& j) { as_bob(jp, j, 0600); },
       "belongs to a user who may not write the file", "cannot be read (Permission denied)"},
      {"by_a_reader_who_may_not_write_the_file", 0644,
       [&](const std::string& jp, const bytes& j) { as_bob(jp, j, 0644); },
       "belongs to a user who may not write the file", nullptr},
      {"fifo", 0644,
       [&](const std::string& jp, const bytes&) {
         ASSERT_EQ(::mkfifo(jp.c_str(), 0600), 0);
         ASSERT_EQ(::chown(jp.c_str(), alice_.uid, alice_.gid), 0);
       },
       "is not a regular file", nullptr},
      {"symbolic_link_to_an_owners_file", 0644,
       [&](const std::string& jp, const bytes& j) {
         alices(dir_.file("elsewhere"), j, 0600);
         ASSERT_EQ(::symlink("elsewhere", jp.c_str()), 0);
       },
       "is a symbolic link", nullptr},
      {"hard_linked", 0644,
       [&](const std::string& jp, const bytes& j) {
         alices(jp, j, 0600);
         ASSERT_EQ(::link(jp.c_str(), dir_.file("second-name").c_str()), 0);
       },
       "has more than one link", nullptr},
      {"writable_by_its_group", 0644,
       [&](const std::string& jp, const bytes& j) { alices(jp, j, 0660); },
       "may be written by users other than its owner", nullptr},
      {"readable_by_others_who_may_not_read_the_file", 0600,
       [&](const std::string& jp, const bytes& j) { alices(jp, j, 0644); },
       "may be read by users who may not read the file", nullptr},
      {"the_owners_own", 0600,
       [&](const std::string& jp, const bytes& j) { alices(jp, j, 0600); }, nullptr, nullptr},
  };
  const account root{"root", 0, 0, {0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("song.mp3"), jpath = path + ".mirelune-journal";
    write_file(path, mp3_with_room("Old"));
    ASSERT_EQ(::chown(path.c_str(), alice_.uid, alice_.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    const bytes before = read_file(path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Every byte "old" is the forger's file, every byte "new" the file as
    // it is: a journal that matches and says the update reached the file.
    const bytes forged = mp3_with_room("Bad");
    ASSERT_EQ(forged.size(), before.size());
    c.plant(jpath, journalb::journal(st, {{0, forged, before}}));

    if (!c.why) {
      const outcome o = as_user(alice_, [&] { return shows_title(path, "Bad"); });
      EXPECT_EQ(o.rc, 0) << o.message;
      EXPECT_TRUE(read_file(path) == forged) << "the control journal was not honoured";
      EXPECT_FALSE(exists_here(jpath));
      ::unlink(path.c_str());
      continue;
    }
    for (const account* reader : {static_cast<const account*>(&alice_), &root}) {
      SCOPED_TRACE("read by " + reader->name);
      outcome o = as_user(*reader, [&] { return shows_title(path, "Old"); });
      EXPECT_EQ(o.rc, 0) << o.message;
      o = as_user(*reader, [&] {
        char* json = id3_read(path.c_str());
        const bool old = json && std::string(json).find("\"title\":\"Old\"") != std::string::npos;
        id3_free_string(json);
        return old ? 0 : -1;
      });
      EXPECT_EQ(o.rc, 0);
      o = as_user(*reader, [&] { return id3_recover(path.c_str()); });
      EXPECT_EQ(o.rc, -1);
      const char* why = reader == &alice_ && c.why_to_owner ? c.why_to_owner : c.why;
      EXPECT_EQ(o.message, "cannot recover: " + jpath + " " + why + "; it is left as it is");
      EXPECT_TRUE(read_file(path) == before);
      EXPECT_TRUE(exists_here(jpath)) << "an ignored journal is left in place";
    }
    // An update reads the real tags and writes beside the journal, which
    // it leaves alone too.
    outcome o = as_user(alice_, [&] { return id3_update(path.c_str(), R"({"tags":{"title":"Old"}})"); });
    EXPECT_EQ(o.rc, 0) << o.message;
    EXPECT_TRUE(read_file(path) == before);
    o = as_user(alice_, [&] {
      return id3_update(path.c_str(), R"({"tags":{"artist":"Someone"}})");
    });
    EXPECT_EQ(o.rc, 0) << o.message;
    const std::string doc = testutil::read_all(path);
    EXPECT_HAS(doc, R"("title":["Old"])");
    EXPECT_HAS(doc, R"("artist":["Someone"])");
    EXPECT_TRUE(exists_here(jpath));
    ::unlink(path.c_str());
    ::unlink(jpath.c_str());
    ::unlink(dir_.file("elsewhere").c_str());
    ::unlink(dir_.file("second-name").c_str());
  }
}

// A journal in the file's attribute needs no trust rules: only a user who
// may write the file can set one. bob, who may only read alice's file,
// cannot plant the forged journal there; the one alice's own writer left
// is honoured by root's read as by hers.
TEST_F(TwoUsers, OnlyAWriterCanSetAnAttributeJournal) {
  if (!ready_) return;
  const std::string path = dir_.file("song.mp3");
  write_file(path, mp3_with_room("Old"));
  ASSERT_EQ(::chown(path.c_str(), alice_.uid, alice_.gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  if (::setxattr(path.c_str(), "user.probe", "x", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  ::removexattr(path.c_str(), "user.probe");
  const bytes before = read_file(path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const bytes forged = mp3_with_room("Bad");
  const bytes j = journalb::journal(st, {{0, forged, before}});
  const outcome planted = as_user(bob_, [&] {
    return ::setxattr(path.c_str(), "user.mirelune.journal", j.data(), j.size(), 0);
  });
  EXPECT_EQ(planted.rc, -1) << "a reader set an attribute of alice's file";
  EXPECT_FALSE(has_attribute_journal(path));
  // The same journal, as a writer of the file would have left it.
  ASSERT_EQ(::setxattr(path.c_str(), "user.mirelune.journal", j.data(), j.size(), 0), 0);
  const outcome o = as_user(bob_, [&] { return shows_title(path, "Bad"); });
  EXPECT_EQ(o.rc, 0) << "bob, who cannot roll it back, sees the file as it was: " << o.message;
  EXPECT_TRUE(read_file(path) == before);
  EXPECT_TRUE(has_attribute_journal(path));
  const account root{"root", 0, 0, {0}};
  EXPECT_EQ(as_user(root, [&] { return shows_title(path, "Bad"); }).rc, 0);
  EXPECT_TRUE(read_file(path) == forged);
  EXPECT_FALSE(has_attribute_journal(path));
}

// A co-writer's attribute journal is obeyed while he may write the file,
// and no longer once that right is gone: the owner's read then leaves the
// file and the journal as they are, as it leaves a side journal of his.
TEST_F(TwoUsers, AnAttributeJournalOfAWriterNoMoreIsIgnored) {
  if (!ready_) return;
  const std::string probe = dir_.file("probe");
  write_file(probe, bytes{});
  if (::setxattr(probe.c_str(), "user.probe", "x", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  struct revoked_case {
    const char* name;
    mode_t after;  // the file's mode when alice next reads it
    bool obeyed;
  };
  const revoked_case cases[] = {
      {"still_a_writer", 0664, true},
      {"write_taken_away", 0644, false},
  };
  for (const revoked_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(std::string(c.name) + ".mp3");
    write_file(path, mp3_with_room("Old"));
    ASSERT_EQ(::chown(path.c_str(), alice_.uid, shared_gid_), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    const bytes before = read_file(path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const bytes older = mp3_with_room("Bad");
    const bytes j = journalb::journal(st, {{0, older, before}}, bob_.uid);
    const outcome planted = as_user(bob_, [&] {
      return ::setxattr(path.c_str(), "user.mirelune.journal", j.data(), j.size(), 0);
    });
    ASSERT_EQ(planted.rc, 0) << planted.message;
    ASSERT_EQ(::chmod(path.c_str(), c.after), 0);
    const outcome o = as_user(alice_, [&] { return shows_title(path, c.obeyed ? "Bad" : "Old"); });
    EXPECT_EQ(o.rc, 0) << o.message;
    EXPECT_TRUE(read_file(path) == (c.obeyed ? older : before));
    EXPECT_EQ(has_attribute_journal(path), !c.obeyed);
  }
}

// A group member's in-place update cut off mid-write leaves a journal the
// owner's next read must be able to honour. In the file's attribute, it is
// the file's own; beside it, it is his, in the file's group, that the
// owner may read (through the group or an ACL entry of her own) and nobody
// outside the file's readers may.
TEST_F(TwoUsers, ACoWritersJournalIsHonouredByTheOwner) {
  if (!ready_) return;
  struct cowriter_case {
    const char* name;
    gid_t group;
    bool beside;  // a journal too large for the attribute
  };
  const cowriter_case cases[] = {
      {"a_group_the_owner_is_in", shared_gid_, false},
      {"a_group_the_owner_is_not_in", bob_.gid, false},
      {"beside_in_a_group_the_owner_is_in", shared_gid_, true},
      {"beside_in_a_group_the_owner_is_not_in", bob_.gid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("shared.mp3"), jpath = path + ".mirelune-journal";
    write_file(path, c.beside ? mp3_with_room("Old", room_for_a_side_journal) : mp3_with_room("Old"));
    ASSERT_EQ(::chown(path.c_str(), alice_.uid, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    const bytes before = read_file(path);
    struct stat target;
    ASSERT_EQ(::stat(path.c_str(), &target), 0);
    // bob dies at the sync of the file's new bytes: the journal synced
    // (the file's first sync, when the journal is its attribute), the new
    // bytes written, not yet synced.
    const std::string change = title_change(c.beside ? side_journal_title : "New");
    as_user(bob_, [&] {
      int syncs = 0;
      at_each_fsync = [&](int fd) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_ino == target.st_ino && ++syncs == (c.beside ? 1 : 2))
          ::_exit(0);
      };
      return id3_update(path.c_str(), change.c_str());
    });
    ASSERT_FALSE(read_file(path) == before) << "the update did not reach the file";
    if (c.beside) {
      ASSERT_TRUE(exists_here(jpath));
      EXPECT_FALSE(has_attribute_journal(path));
      struct stat js;
      ASSERT_EQ(::lstat(jpath.c_str(), &js), 0);
      EXPECT_EQ(js.st_uid, bob_.uid);
      EXPECT_EQ(js.st_gid, c.group);
      EXPECT_EQ(js.st_mode & 0027, 0u) << octal(js.st_mode & 0777);
    } else {
      EXPECT_FALSE(exists_here(jpath));
      ASSERT_TRUE(has_attribute_journal(path));
    }
    const outcome o = as_user(alice_, [&] { return shows_title(path, "Old"); });
    EXPECT_EQ(o.rc, 0) << o.message;
    EXPECT_TRUE(read_file(path) == before);
    EXPECT_FALSE(exists_here(jpath));
    EXPECT_FALSE(has_attribute_journal(path));
    ::unlink(path.c_str());
  }
}

// ---- who may hold up an update ---------------------------------------------------

// A process of another user holding a lock on a file until released.
class lock_holder {
 public:
  // `lock` runs in the child on the descriptor opened with `flags`;
  // held() tells whether it succeeded.
  lock_holder(const account& who, const std::string& path, int flags,
              const std::function<bool(int)>& lock) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = become(who) ? ::open(path.c_str(), flags) : -1;
      const char got = fd >= 0 && lock(fd) ? 'y' : 'n';
      if (::write(ready[1], &got, 1) != 1) ::_exit(1);
      for (;;) ::pause();  // until killed: a pipe would stay open in later children
    }
    ::close(ready[1]);
    char got = 'n';
    held_ = pid_ > 0 && ::read(ready[0], &got, 1) == 1 && got == 'y';
    ::close(ready[0]);
  }
  ~lock_holder() { release(); }
  lock_holder(const lock_holder&) = delete;
  lock_holder& operator=(const lock_holder&) = delete;
  bool held() const { return held_; }
  void release() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

bool ofd_lock(int fd, short type) {
  struct flock l = {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// The writers' lock needs a descriptor open for writing, so bob, who may
// only read alice's file, can neither hold it nor pass for a writer; the
// lock anyone may take (a read lock) delays her update only as long as
// she lets it wait, and then fails it with a message. Reads never wait.
TEST_F(TwoUsers, AReaderCannotHoldUpTheOwnersUpdate) {
  if (!ready_) return;
  const std::string path = make_file("read-only-to-bob.mp3", alice_, alice_.gid, 0644);
  const std::string locked = "cannot update: " + path + " is locked by another process";
  {
    lock_holder h(bob_, path, O_RDONLY, [](int fd) { return ofd_lock(fd, F_WRLCK); });
    EXPECT_FALSE(h.held()) << "a write lock on a read-only descriptor";
  }
  {
    lock_holder h(bob_, path, O_RDONLY, [](int fd) { return ::flock(fd, LOCK_EX) == 0; });
    ASSERT_TRUE(h.held());
    const outcome o = as_user(alice_, [&] {
      return id3_update(path.c_str(), R"({"tags":{"title":"Past flock"}})");
    });
    EXPECT_EQ(o.rc, 0) << o.message;
    EXPECT_EQ(title_of(path), "Past flock");
  }
  lock_holder h(bob_, path, O_RDONLY, [](int fd) { return ofd_lock(fd, F_RDLCK); });
  ASSERT_TRUE(h.held());
  const bytes before = read_file(path);
  const auto start = std::chrono::steady_clock::now();
  outcome o = as_user(alice_, [&] {
    return id3_update(path.c_str(),
                      R"({"tags":{"title":"Blocked"},"options":{"lock_timeout_ms":300}})");
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.message, locked);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_TRUE(read_file(path) == before);
  o = as_user(alice_, [&] { return shows_title(path, "Past flock"); });
  EXPECT_EQ(o.rc, 0) << o.message;
  o = as_user(alice_, [&] { return id3_recover(path.c_str()); });
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.message, locked);
}

// A co-writer's lock is the writers' lock: the owner's update waits for it
// as long as asked (0: not at all) and goes ahead once it is released.
TEST_F(TwoUsers, AnUpdateWaitsForAnotherWriterAsLongAsAsked) {
  if (!ready_) return;
  const std::string path = make_file("shared.mp3", alice_, shared_gid_, 0664);
  const std::string locked = "cannot update: " + path + " is locked by another process";
  lock_holder h(bob_, path, O_RDWR, [](int fd) { return ofd_lock(fd, F_WRLCK); });
  ASSERT_TRUE(h.held());
  outcome o = as_user(alice_, [&] {
    return id3_update(path.c_str(), R"({"tags":{"title":"Now"},"options":{"lock_timeout_ms":0}})");
  });
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.message, locked);
  o = as_user(alice_, [&] { return id3_write(path.c_str(), R"({"title":"Now"})"); });
  EXPECT_EQ(o.rc, -1) << "the six-tag writes wait the default time";
  EXPECT_EQ(o.message, locked);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    h.release();
  });
  o = as_user(alice_, [&] {
    return id3_update(path.c_str(), R"({"tags":{"title":"Later"},"options":{"lock_timeout_ms":60000}})");
  });
  releaser.join();
  EXPECT_EQ(o.rc, 0) << o.message;
  EXPECT_EQ(title_of(path), "Later");
}

// ---- the owner stays ---------------------------------------------------------------

// An update that must rewrite the file (the tag grows past its room) is
// refused where the writer cannot keep its owner and group, before a byte
// is written; in place it keeps them anyway. Root keeps both.
TEST_F(TwoUsers, AnUpdateNeverGivesTheFileAway) {
  if (!ready_) return;
  const char* longer = R"({"tags":{"title":"A title much longer than the old one"}})";
  const account root{"root", 0, 0, {0}};
  struct owner_case {
    const char* name;
    const account* writer;
    gid_t group;
    bool room;
    bool planted_link;  // a link at the side journal's name, so none can be made there
    std::string want;   // the message, or "" for success
    bool beside = false;  // a journal too large for the file's attribute
  };
  const std::string rewrite = "cannot update: " + dir_.file("f.mp3") + " must be rewritten, ";
  const owner_case cases[] = {
      {"cowriter_growing", &bob_, shared_gid_, false, false,
       rewrite + "which would change its owner; only its owner or root may rewrite it"},
      {"cowriter_in_place", &bob_, shared_gid_, true, false, ""},
      {"cowriter_with_a_journal_in_the_way", &bob_, shared_gid_, true, true,
       rewrite + "which would change its owner: " + dir_.file("f.mp3") +
           ".mirelune-journal, a journal that is not trusted, stands in the way of writing it "
           "in place",
       true},
      // A journal that fits the file's attribute needs no name beside it.
      {"cowriter_past_a_journal_in_the_way", &bob_, shared_gid_, true, true, ""},
      {"owner_outside_the_group", &alice_, bob_.gid, false, false,
       rewrite + "which would change its group; only a member of its group, or root, may "
                 "rewrite it"},
      {"root_growing", &root, shared_gid_, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("f.mp3"), jpath = path + ".mirelune-journal";
    write_file(path, !c.room    ? small_mp3("Old")
                     : c.beside ? mp3_with_room("Old", room_for_a_side_journal)
                                : mp3_with_room("Old"));
    ASSERT_EQ(::chown(path.c_str(), alice_.uid, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    if (c.planted_link) {
      ASSERT_EQ(::symlink("nowhere", jpath.c_str()), 0);
    }
    const bytes before = read_file(path);
    const std::string change = !c.room ? std::string(longer) : title_change(c.beside ? side_journal_title : "New");
    const outcome o = as_user(*c.writer, [&] { return id3_update(path.c_str(), change.c_str()); });
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice_.uid);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(mode_of(path), "664");
    if (c.want.empty()) {
      EXPECT_EQ(o.rc, 0) << o.message;
      EXPECT_FALSE(read_file(path) == before);
    } else {
      EXPECT_EQ(o.rc, -1);
      EXPECT_EQ(o.message, c.want);
      EXPECT_TRUE(read_file(path) == before);
    }
    EXPECT_TRUE(temporaries(dir_.path()).empty());
    ::unlink(path.c_str());
    ::unlink(jpath.c_str());
  }
}

// ---- a path relative to a directory whose ancestors are closed ------------------

// A daemon changed to its directory and then gave up root: the directories
// above are closed to it, and every call through a path relative to where
// it is works, links included (followed from their own directory), the
// link staying a link.
TEST_F(TwoUsers, RelativePathsNeedNoAncestor) {
  if (!ready_) return;
  const std::string closed = dir_.file("closed"), cwd = closed + "/cwd";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(cwd.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((cwd + "/w").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(cwd.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((cwd + "/w").c_str(), 0777), 0);
  const std::string file = cwd + "/w/f.mp3";
  write_file(file, mp3_with_room("Old"));
  ASSERT_EQ(::chown(file.c_str(), alice_.uid, alice_.gid), 0);
  ASSERT_EQ(::symlink("f.mp3", (cwd + "/w/l.mp3").c_str()), 0);
  ASSERT_EQ(::symlink("../w/./f.mp3", (cwd + "/w/up.mp3").c_str()), 0);
  EXPECT_EQ(as_user(alice_, [&] { return ::access(file.c_str(), R_OK); }).rc, -1)
      << "the directory above is not closed";

  struct call_case {
    const char* name;
    std::function<int()> call;
    const char* title;  // what the file shows afterwards
  };
  const call_case calls[] = {
      {"update", [] { return id3_update("w/f.mp3", R"({"tags":{"title":"A"}})"); }, "A"},
      {"update_grows", [] {
         return id3_update("w/l.mp3", R"({"tags":{"title":"A title longer than any room"}})");
       }, "A title longer than any room"},
      {"update_through_a_link", [] { return id3_update("w/up.mp3", R"({"tags":{"title":"B"}})"); },
       "B"},
      {"write_through_a_link", [] { return id3_write("w/l.mp3", R"({"title":"C"})"); }, "C"},
      {"recover", [] { return id3_recover("w/l.mp3"); }, "C"},
      {"read_all", [] { return shows_title("w/up.mp3", "C"); }, "C"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const outcome o = as_user(alice_, c.call, cwd);
    EXPECT_EQ(o.rc, 0) << o.message;
    EXPECT_EQ(title_of(file), c.title);
  }
  struct stat st;
  ASSERT_EQ(::lstat((cwd + "/w/l.mp3").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::vector<std::string> names = list_dir(cwd + "/w");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f.mp3", "l.mp3", "up.mp3"}));
}

// ---- temporary names of dead writers, after a crash --------------------------------

// id3_recover removes the temporary names that dead writers of the file
// left (a rewrite killed between naming its new file and the rename leaves
// one, with no journal), as a write does; a read removes them when it
// meets a journal, and otherwise looks no further than the journal's name.
// Names of live processes, and what is not a regular file, stay.
TEST(TemporaryFile, RecoveryRemovesStaleNamesOfDeadWriters) {
  scratch_dir dir;
  const std::string path = dir.file("a.mp3");
  write_file(path, small_mp3("Old"));
  const std::string dead = std::to_string(dead_pid());
  const std::string stale = path + ".mirelune-tmp." + dead;
  const std::vector<std::string> kept = {
      "a.mp3.mirelune-tmp.1",             // init lives
      ".mirelune-tmp." + dead + ".2",     // a short name: any long name's, left to its writes
      "a.mp3.mirelune-tmp." + dead + "1",  // a directory
      "a.mp3.mirelune-tmp." + dead + "2",  // a link
  };
  write_file(dir.file(kept[0]), bytes(10, 'k'));
  write_file(dir.file(kept[1]), bytes(10, 'k'));
  ASSERT_EQ(::mkdir(dir.file(kept[2]).c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a.mp3", dir.file(kept[3]).c_str()), 0);

  write_file(stale, bytes(3000, 'x'));
  ASSERT_EQ(id3_recover(path.c_str()), 0) << id3_last_error();
  EXPECT_FALSE(file_exists(stale));
  for (const auto& name : kept) EXPECT_TRUE(exists_here(dir.file(name))) << name;

  write_file(stale, bytes(3000, 'x'));
  ASSERT_EQ(shows_title(path, "Old"), 0) << id3_last_error();
  EXPECT_TRUE(file_exists(stale)) << "a read with no journal looked through the directory";
  write_file(path + ".mirelune-journal", testutil::str_bytes("cut short"));
  ASSERT_EQ(shows_title(path, "Old"), 0) << id3_last_error();
  EXPECT_FALSE(file_exists(stale));
  EXPECT_FALSE(file_exists(path + ".mirelune-journal"));
  for (const auto& name : kept) EXPECT_TRUE(exists_here(dir.file(name))) << name;
}

// Only a name that a writer of the file could have made goes: one owned by
// a user who may not write the file stays, whoever recovers; a co-writer's
// goes.
TEST_F(TwoUsers, StaleNamesGoOnlyWhenTheFilesWritersCouldHaveMadeThem) {
  if (!ready_) return;
  const account root{"root", 0, 0, {0}};
  struct stale_case {
    const char* name;
    gid_t group;
    bool removed;
  };
  const stale_case cases[] = {
      {"left_by_a_user_who_may_not_write_the_file", alice_.gid, false},
      {"left_by_a_cowriter", shared_gid_, true},
  };
  for (const auto& c : cases) {
    for (const account* recoverer : {static_cast<const account*>(&alice_), &root}) {
      SCOPED_TRACE(std::string(c.name) + ", recovered by " + recoverer->name);
      const std::string path = make_file("s.mp3", alice_, c.group, 0664);
      const std::string stale = path + ".mirelune-tmp." + std::to_string(dead_pid());
      write_file(stale, bytes(100, 'x'));
      ASSERT_EQ(::chown(stale.c_str(), bob_.uid, bob_.gid), 0);
      const outcome o = as_user(*recoverer, [&] { return id3_recover(path.c_str()); });
      EXPECT_EQ(o.rc, 0) << o.message;
      EXPECT_EQ(file_exists(stale), !c.removed);
      ::unlink(stale.c_str());
      ::unlink(path.c_str());
    }
  }
}

// ---- a full disk ---------------------------------------------------------------------

// On a file system with no room left, an update names the reason, in place
// (the journal cannot be written) and rewritten alike, and leaves the file
// as it was with nothing beside it; the six-tag write keeps its own words.
TEST(FullDisk, AnUpdateNamesTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  scratch_dir dir;
  const std::string mnt = dir.file("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  const std::string q = testutil::shell_quote(mnt);
  if (testutil::run("mount -t tmpfs -o size=256k tmpfs " + q + " 2>/dev/null").status != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (no privilege to mount)";
  struct unmount {
    std::string q;
    ~unmount() { testutil::run("umount " + q); }
  } unmount_at_end{q};
  const std::string room = mnt + "/room.mp3", tight = mnt + "/tight.mp3";
  write_file(room, mp3_with_room("Old", room_for_a_side_journal));
  write_file(tight, small_mp3("Old"));
  // Fill every page that is left.
  {
    const int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const bytes page(4096, 'f');
    while (::write(fd, page.data(), page.size()) == ssize_t(page.size())) {
    }
    ::close(fd);
  }
  const std::string full = std::string(" (") + std::strerror(ENOSPC) + ")";
  struct full_case {
    const char* name;
    const std::string* path;
    std::function<int(const std::string&)> call;
    std::string want;
  };
  const full_case cases[] = {
      // The journal too large for the file's attribute must go beside it.
      {"update_in_place", &room,
       [](const std::string& p) { return id3_update(p.c_str(), title_change(side_journal_title).c_str()); },
       "cannot write: " + room + full},
      {"update_rewritten", &tight,
       [](const std::string& p) {
         return id3_update(p.c_str(), R"({"tags":{"title":"A title much longer than the old"}})");
       },
       "cannot write: " + tight + full},
      {"six_tag_write", &tight,
       [](const std::string& p) {
         return id3_write(p.c_str(), R"({"title":"A title much longer than the old"})");
       },
       "short write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes before = read_file(*c.path);
    EXPECT_EQ(c.call(*c.path), -1);
    EXPECT_EQ(id3_last_error(), c.want);
    EXPECT_TRUE(read_file(*c.path) == before);
    std::vector<std::string> names = list_dir(mnt);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "room.mp3", "tight.mp3"}));
  }
  // A journal that fits the file's attribute takes no block: the update
  // in place needs no room on the disk.
  if (::setxattr(room.c_str(), "user.probe", "x", 1, 0) != 0) return;  // no user attributes here
  ::removexattr(room.c_str(), "user.probe");
  EXPECT_EQ(id3_update(room.c_str(), R"({"tags":{"title":"New"}})"), 0) << id3_last_error();
  EXPECT_EQ(title_of(room), "New");
  EXPECT_FALSE(has_attribute_journal(room));
}

}  // namespace
