// An in-place id3_update stopped dead at each step of its journaled write:
// whichever path-level call opens the file next (id3_read_all, id3_read,
// id3_update, id3_recover) first rolls the journal back, so it sees, and
// leaves, exactly the old file, or for an update exactly what that update
// gives on the old file. The stop comes from the journal's step hook in a
// forked child, which dies there with _exit: nothing after it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "id3_builder.h"
#include "io/journal.h"
#include "mirelune_id3.h"
#include "testutil.h"

namespace {

using testutil::bytes;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

const char* const new_title = R"({"tags":{"title":["New title"]}})";
const char* const new_artist = R"({"tags":{"artist":["Other artist"]}})";

// Files with room for a longer title, so the update is written in place.
bytes mp3_with_room() {
  id3b::layout l;
  l.padding = 1500;
  l.after = flacb::audio(6000);
  l.after[1] = 0xfb;  // an MPEG-1 layer III frame sync
  return id3b::id3v23({{"TIT2", id3b::latin1_text("Old")},
                       {"TPE1", id3b::latin1_text("Someone")},
                       {"TXXX", id3b::described(0, "MY FIELD", "kept")}},
                      l);
}

bytes flac_with_room() {
  return flacb::flac({flacb::streaminfo(), flacb::vorbis_comment({"TITLE=Old", "ARTIST=Someone"}),
                      flacb::padding(1500, true)},
                     flacb::frames(6000));
}

struct recoverer {
  const char* name;
  // Opens the file the way a caller would; true when the call succeeded.
  std::function<bool(const std::string&)> call;
  const char* changes;  // what the call itself writes, or NULL
};

const recoverer recoverers[] = {
    {"read_all",
     [](const std::string& p) {
       char* j = id3_read_all(p.c_str());
       const bool old = j && std::string(j).find("\"title\":[\"Old\"]") != std::string::npos;
       id3_free_string(j);
       return old;
     },
     nullptr},
    {"read",
     [](const std::string& p) {
       char* j = id3_read(p.c_str());
       const bool old = j && std::string(j).find("\"title\":\"Old\"") != std::string::npos;
       id3_free_string(j);
       return old;
     },
     nullptr},
    {"update", [](const std::string& p) { return id3_update(p.c_str(), new_artist) == 0; },
     new_artist},
    {"recover", [](const std::string& p) { return id3_recover(p.c_str()) == 0; }, nullptr},
};

// Runs id3_update(new_title) in a child that dies before journal step
// `stop`; true when the child got through every step.
bool update_until(const std::string& path, int stop) {
  pid_t pid = ::fork();
  if (pid == 0) {
    static int left;
    left = stop;
    mirelune::journal::step_hook = [](const char*) {
      if (left-- == 0) ::_exit(42);
    };
    ::_exit(id3_update(path.c_str(), new_title) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What `changes` gives on the old bytes, done whole on a copy.
bytes updated(const scratch_dir& dir, const bytes& old, const char* changes) {
  const std::string copy = dir.file("reference");
  write_file(copy, old);
  EXPECT_EQ(id3_update(copy.c_str(), changes), 0) << id3_last_error();
  bytes out = read_file(copy);
  ::unlink(copy.c_str());
  return out;
}

ino_t inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The steps of an update in place under an attribute journal: the
// journal, its sync (the file's own), the new bytes, the file's sync, the
// journal's removal.
const std::vector<std::string> journaled_steps = {"journal", "journal-sync", "region",
                                                  "file-sync", "unlink"};

// The steps an update of `old` with new_title takes, in order.
std::vector<std::string> steps_of(const bytes& old) {
  scratch_dir dir;
  const std::string path = dir.file("steps");
  write_file(path, old);
  static std::vector<std::string>* seen;
  std::vector<std::string> out;
  seen = &out;
  mirelune::journal::step_hook = [](const char* step) { seen->push_back(step); };
  EXPECT_EQ(id3_update(path.c_str(), new_title), 0) << id3_last_error();
  mirelune::journal::step_hook = nullptr;
  return out;
}

struct format_case {
  const char* name;
  bytes (*make)();
};
const format_case formats[] = {{"mp3", mp3_with_room}, {"flac", flac_with_room}};

TEST(UpdateCrash, TheNextCallRollsBackAnUpdateStoppedAtAnyStep) {
  for (const format_case& fmt : formats) {
    for (const recoverer& r : recoverers) {
      int steps = 0;
      for (int stop = 0; stop < 20; stop++) {
        SCOPED_TRACE(std::string(fmt.name) + ", then " + r.name + ", stopped before step " +
                     std::to_string(stop));
        scratch_dir dir;
        const std::string path = dir.file(std::string("song.") + fmt.name);
        const bytes old = fmt.make();
        write_file(path, old);
        const ino_t ino = inode(path);
        const bytes want = r.changes ? updated(dir, old, r.changes) : old;

        if (update_until(path, stop)) {
          // Past the last step: the update is whole, in place.
          EXPECT_EQ(read_file(path), updated(dir, old, new_title));
          EXPECT_EQ(inode(path), ino) << "the update did not write in place";
          steps = stop;
          break;
        }
        EXPECT_TRUE(r.call(path)) << id3_last_error();
        EXPECT_EQ(read_file(path), want);
        EXPECT_FALSE(testutil::file_exists(path + ".mirelune-journal"));
        EXPECT_EQ(testutil::list_dir(dir.path()).size(), 1u) << "something was left beside it";
      }
      // Every step was a stop: the write is the journaled one, the journal
      // durable before the first new byte and gone only after the file is.
      const std::vector<std::string> seen = steps_of(fmt.make());
      EXPECT_EQ(seen, journaled_steps) << fmt.name;
      EXPECT_EQ(size_t(steps), seen.size()) << fmt.name;
    }
  }
}

}  // namespace
