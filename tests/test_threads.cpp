// Many threads read and write different files at once: every call gives
// the result it gives alone, and each thread's message stays its own while
// the others set and clear theirs. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/sample_files.h"
#include "testutil.h"

using testutil::bytes;

namespace {

constexpr int thread_count = 16;
// Must be at least 4, or the branch for every fourth round never runs. With 25 it runs in rounds
// 3, 7, 11, 15, 19 and 23.
constexpr int rounds = 25;

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// One thread's work; problems are collected, not asserted, and reported
// by the main thread.
void worker(int id, const testutil::scratch_dir& dir, std::barrier<>& sync,
            std::vector<std::string>& problems) {
  // The vector belongs to this thread alone until it is joined, so adding to it needs no lock.
  auto problem = [&](const std::string& what) { problems.push_back(what); };
  const std::string me = "t" + std::to_string(id);
  const std::string mp3 = dir.file(me + ".mp3"), flac = dir.file(me + ".flac"),
                    m4a = dir.file(me + ".m4a"), pic = dir.file(me + ".png"),
                    out = dir.file(me + ".out"), big = dir.file(me + "-big.flac");
  // Serves as the reference for every round. Writes to an m4a are refused, so later reads must
  // give exactly the same text.
  const std::string m4a_json = testutil::take_json(id3_read(m4a.c_str()));
  if (!contains(m4a_json, "\"title\":\"Sample Title\"")) problem("m4a read: " + m4a_json);

  for (int round = 0; round < rounds; round++) {
    // Differs for each thread and round, so a title from another thread or from an earlier round
    // cannot pass as the right one.
    const std::string title = "thread " + std::to_string(id) + " round " + std::to_string(round);
    const std::string update = "{\"title\":\"" + title + "\"}";

    for (const std::string& file : {mp3, flac}) {
      if (id3_write(file.c_str(), update.c_str()) != 0)
        problem("write " + file + ": " + id3_last_error());
      std::string json = testutil::take_json(id3_read(file.c_str()));
      // The update names just the title, so the artist and the cover must survive the write. The
      // closing quote in the search keeps "round 2" from matching "round 24".
      if (!contains(json, "\"title\":\"" + title + "\"") ||
          !contains(json, "\"artist\":\"Sample Artist\"") ||
          !contains(json, "\"has_cover\":true"))
        problem("read back " + file + ": " + json);
      // The previous round ended with a cleared message, so one found here comes from these calls
      // or leaked from another thread.
      if (id3_has_error()) problem("message after success: " + std::string(id3_last_error()));
    }
    if (testutil::take_json(id3_read(m4a.c_str())) != m4a_json) problem("m4a read changed");

    if (id3_extract_cover(flac.c_str(), out.c_str()) != 0 ||
        testutil::read_file(out) != samples::png_picture())
      problem("extract cover: " + std::string(id3_last_error()));

    // A file past the sizes from which reads are mapped and streamed.
    if (id3_write(big.c_str(), update.c_str()) != 0)
      problem("write big: " + std::string(id3_last_error()));
    if (!contains(testutil::take_json(id3_read(big.c_str())), "\"title\":\"" + title + "\""))
      problem("read back big");
    if (id3_extract_cover(big.c_str(), out.c_str()) != 0 ||
        testutil::read_file(out) != samples::large_picture())
      problem("extract big cover: " + std::string(id3_last_error()));

    if (round % 4 == 3) {
      if (id3_set_cover(mp3.c_str(), pic.c_str()) != 0)
        problem("set cover: " + std::string(id3_last_error()));
      std::string list = "[\"" + mp3 + "\",\"" + flac + "\"]";
      // The result is the number of files updated, here both. They get the title they already
      // have, so the later checks still hold.
      if (id3_batch(list.c_str(), update.c_str()) != 2)
        problem("batch: " + std::string(id3_last_error()));
    }

    // Each thread leaves a message of its own, waits until every thread
    // has, and finds its own still there.
    const std::string missing = dir.file(me + "-missing-" + std::to_string(round) + ".mp3");
    if (id3_read(missing.c_str()) != nullptr) problem("read of a missing file succeeded");
    const std::string want = "cannot open: " + missing + " (No such file or directory)";
    // Every thread has to reach each of the three waits in every round. Leaving the loop early
    // would keep the others waiting forever, which is why a problem is noted and the work goes on.
    sync.arrive_and_wait();
    // Nothing between the failed read and this line may call the library in a way that changes the
    // message, or the check would no longer test the other threads' influence.
    if (want != id3_last_error()) problem("message became: " + std::string(id3_last_error()));
    if (id3_write(m4a.c_str(), update.c_str()) != -1) problem("m4a write succeeded");
    sync.arrive_and_wait();
    if (std::string(id3_last_error()) != "MP4/m4a write unsupported (read-only)")
      problem("m4a message became: " + std::string(id3_last_error()));
    id3_clear_error();
    // By now all threads have cleared their messages, and this one's must still be empty.
    sync.arrive_and_wait();
    if (id3_has_error()) problem("cleared message came back: " + std::string(id3_last_error()));
  }
}

TEST(Threads, ReadsAndWritesOfDifferentFilesAtOnce) {
  testutil::scratch_dir dir;
  for (int id = 0; id < thread_count; id++) {
    const std::string me = "t" + std::to_string(id);
    testutil::write_file(dir.file(me + ".mp3"), samples::sample_mp3());
    testutil::write_file(dir.file(me + ".flac"), samples::sample_flac());
    testutil::write_file(dir.file(me + ".m4a"), samples::sample_m4a());
    testutil::write_file(dir.file(me + ".png"), samples::png_picture());
    testutil::write_file(dir.file(me + "-big.flac"), samples::large_flac());
  }
  id3_set_error("main thread's own message");

  // Counts the workers only; the main thread never waits on it.
  std::barrier<> sync(thread_count);
  // Sized before any thread starts. Growing it later would move the inner vectors while workers
  // hold references to them.
  std::vector<std::vector<std::string>> problems(thread_count);
  // A thread copies its arguments, so the shared objects are passed through std::ref and
  // std::cref. They are locals of this test and outlive the threads because all are joined below.
  std::vector<std::thread> threads;
  for (int id = 0; id < thread_count; id++)
    threads.emplace_back(worker, id, std::cref(dir), std::ref(sync), std::ref(problems[id]));
  // After the joins, the problem lists can be read without a lock.
  for (std::thread& t : threads) t.join();

  for (int id = 0; id < thread_count; id++)
    for (const std::string& p : problems[id]) ADD_FAILURE() << "thread " << id << ": " << p;
  // This message was set before the workers started, so it also shows that their setting and
  // clearing never reached the main thread.
  EXPECT_STREQ(id3_last_error(), "main thread's own message");

  // Every file holds its own thread's last title and its picture, and no
  // temporary file is left.
  const std::string last = std::to_string(rounds - 1);
  for (int id = 0; id < thread_count; id++) {
    const std::string me = "t" + std::to_string(id);
    for (const char* ext : {".mp3", ".flac"}) {
      std::string json = testutil::take_json(id3_read(dir.file(me + ext).c_str()));
      EXPECT_TRUE(contains(json, "\"title\":\"thread " + std::to_string(id) + " round " + last +
                                     "\""))
          << me << ext << ": " << json;
    }
  }
  for (const std::string& name : testutil::list_dir(dir.path()))
    EXPECT_EQ(name.find(".mirelune-tmp."), std::string::npos) << "left behind: " << name;
  // Leaves no message behind for tests that run later in the same process.
  id3_clear_error();
}

}  // namespace
