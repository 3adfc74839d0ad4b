// Crash consistency of the in-place update, call by call: the update runs
// under an interposed layer that logs every write, sync, creation, unlink
// and rename; then every prefix of that log is taken as a crash point, and
// for each the disk is rebuilt as a crash could leave it - writes not yet
// synced lost, all kept, or only some of their 4 KiB pages kept; names not
// yet made durable by a directory sync gone or there. After recovery the
// file must be exactly the old one or exactly the new one, never a mixture:
// first for the journal's own write, then for a whole id3_update of a real
// file, whose two outcomes mutagen and id3_read_all must read as the old and
// the new tags.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "id3_builder.h"
#include "journal.h"
#include "mirelune_id3.h"
#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

// ---- the log -----------------------------------------------------------------

struct op {
  char type = 0;
  std::string a, b;  // paths
  uint64_t off = 0;  // W offset, T size
  bytes data;
};

std::vector<op> parse_log(const bytes& raw) {
  std::vector<op> ops;
  size_t at = 0;
  auto u64 = [&]() {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | raw.at(at + size_t(i));
    at += 8;
    return v;
  };
  auto str = [&]() {
    size_t n = size_t(u64());
    std::string s(raw.begin() + long(at), raw.begin() + long(at + n));
    at += n;
    return s;
  };
  while (at < raw.size()) {
    op o;
    o.type = char(raw[at++]);
    switch (o.type) {
      case 'W': {
        o.a = str();
        o.off = u64();
        std::string d = str();
        o.data.assign(d.begin(), d.end());
        break;
      }
      case 'T': o.a = str(); o.off = u64(); break;
      case 'R': case 'L': case 'O': o.a = str(); o.b = str(); break;
      default: o.a = str(); break;
    }
    ops.push_back(std::move(o));
  }
  return ops;
}

std::string dir_of(const std::string& p) { return p.substr(0, p.rfind('/')); }

// ---- what a crash can leave ----------------------------------------------------

// One file as the page cache holds it and as the disk last had it synced,
// with the writes made since that sync.
struct file_state {
  bytes cache, synced;
  std::vector<op> unsynced;  // W and T since the last sync
};

void write_op(bytes& content, const op& o) {
  if (o.type == 'T') {
    content.resize(size_t(o.off));
    return;
  }
  if (content.size() < o.off + o.data.size()) content.resize(size_t(o.off + o.data.size()));
  std::memcpy(content.data() + o.off, o.data.data(), o.data.size());
}

// Which pages of an unsynced write reach the disk.
enum class pages { none, all, even, odd, first, last };

void apply_pages(bytes& content, const op& o, pages which) {
  if (which == pages::none) return;
  if (o.type != 'W' || which == pages::all) {
    write_op(content, o);
    return;
  }
  const uint64_t first = o.off / 4096, last = (o.off + o.data.size() - 1) / 4096;
  for (uint64_t pg = first; pg <= last; pg++) {
    bool keep = (which == pages::even && pg % 2 == 0) || (which == pages::odd && pg % 2 == 1) ||
                (which == pages::first && pg == first) || (which == pages::last && pg == last);
    if (!keep) continue;
    uint64_t from = std::max(o.off, pg * 4096), to = std::min(o.off + o.data.size(), (pg + 1) * 4096);
    op part;
    part.type = 'W';
    part.off = from;
    part.data.assign(o.data.begin() + long(from - o.off), o.data.begin() + long(to - o.off));
    write_op(content, part);
  }
}

struct crash_world {
  std::map<std::string, file_state> files;  // by name, in the cache
  std::set<std::string> names, durable_names;
  std::map<std::string, file_state> unnamed;
};

// The disk after a crash following `n` logged calls, starting from the
// named files `start`.
std::map<std::string, bytes> after_crash(const std::map<std::string, bytes>& start,
                                         const std::vector<op>& ops, size_t n, pages which,
                                         bool unsynced_names_survive) {
  std::map<std::string, file_state> files;
  for (const auto& [p, b] : start) files[p] = {b, b, {}};
  std::map<std::string, std::string> durable;  // name -> key in files, as the disk has it
  std::map<std::string, std::string> cache;    // name -> key, as the page cache has it
  for (const auto& [p, b] : start) durable[p] = cache[p] = p;
  int generation = 0;
  auto fresh_key = [&](const std::string& p) { return p + "#" + std::to_string(generation++); };
  for (size_t i = 0; i < n; i++) {
    const op& o = ops[i];
    switch (o.type) {
      case 'C': {
        std::string k = fresh_key(o.a);
        files[k] = {};
        cache[o.a] = k;
        break;
      }
      case 'O': files[o.b] = {}; break;  // unnamed: keyed by its own fd path
      case 'W': case 'T': {
        auto it = cache.find(o.a);
        std::string k = it != cache.end() ? it->second : o.a;
        file_state& f = files[k];
        write_op(f.cache, o);
        f.unsynced.push_back(o);
        break;
      }
      case 'S': {
        auto it = cache.find(o.a);
        std::string k = it != cache.end() ? it->second : o.a;
        file_state& f = files[k];
        f.synced = f.cache;
        f.unsynced.clear();
        break;
      }
      case 'U': cache.erase(o.a); break;
      case 'R': {
        auto it = cache.find(o.a);
        if (it != cache.end()) {
          cache[o.b] = it->second;
          cache.erase(it);
        }
        break;
      }
      case 'L': cache[o.b] = o.a; break;
      case 'D': {
        // Every name in this directory is now as the cache has it.
        const std::string d = o.a;
        for (auto it = durable.begin(); it != durable.end();)
          it = dir_of(it->first) == d ? durable.erase(it) : std::next(it);
        for (const auto& [name, k] : cache)
          if (dir_of(name) == d) durable[name] = k;
        break;
      }
    }
  }
  const auto& names = unsynced_names_survive ? cache : durable;
  std::map<std::string, bytes> disk;
  for (const auto& [name, k] : names) {
    const file_state& f = files[k];
    bytes content = f.synced;
    for (const op& w : f.unsynced) apply_pages(content, w, which);
    disk[name] = content;
  }
  return disk;
}

// ---- the test ------------------------------------------------------------------

bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

// Lays a crash's disk into the directory. The target keeps its inode, as
// it would on a real disk, so its journal still knows it.
void lay_out(const std::string& target, const std::map<std::string, bytes>& disk,
             const std::vector<std::string>& known) {
  for (const std::string& p : known)
    if (p != target && !disk.count(p)) ::unlink(p.c_str());
  for (const auto& [p, content] : disk) {
    if (p == target) {
      int fd = ::open(p.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), ssize_t(content.size()));
      ASSERT_EQ(::ftruncate(fd, off_t(content.size())), 0);
      ::close(fd);
    } else {
      write_file(p, content);
    }
  }
}

// Runs the driver under the I/O log; the calls it made, in order.
std::vector<op> logged(const scratch_dir& dir, const std::string& args) {
  const std::string log = dir.file("io.log");
  // Under AddressSanitizer the preloaded layer stands before its runtime.
  const std::string cmd = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
                          std::string(MIRELUNE_IO_LOG_LIB) +
                          " MIRELUNE_IO_LOG=" + log + " MIRELUNE_IO_WATCH=" + dir.path() + " " +
                          MIRELUNE_IO_DRIVER + " " + args;
  EXPECT_EQ(testutil::run(cmd).status, 0) << cmd;
  std::vector<op> ops = parse_log(read_file(log));
  ::unlink(log.c_str());
  return ops;
}

// Every crash state of the logged calls, laid out and then opened by
// `recover_by`; `check` looks at each file recovered.
template <class Recover, class Check>
size_t replay(const std::string& target, const bytes& old_file, const std::vector<op>& ops,
              Recover recover_by, Check check) {
  const std::vector<std::string> known = {target, target + ".mirelune-journal"};
  const std::map<std::string, bytes> start = {{target, old_file}};
  size_t states = 0;
  for (size_t n = 0; n <= ops.size(); n++) {
    for (pages which : {pages::none, pages::all, pages::even, pages::odd, pages::first, pages::last}) {
      for (bool names_survive : {false, true}) {
        SCOPED_TRACE("crash after " + std::to_string(n) + " calls, pages " +
                     std::to_string(int(which)) + (names_survive ? ", unsynced names kept" : ""));
        lay_out(target, after_crash(start, ops, n, which, names_survive), known);
        recover_by();
        check(read_file(target));
        EXPECT_FALSE(testutil::file_exists(target + ".mirelune-journal"));
        states++;
      }
    }
  }
  return states;
}

TEST(CrashReplay, EveryPrefixOfAnInPlaceUpdateRecoversToOldOrNew) {
  scratch_dir dir;
  const std::string target = dir.file("song.flac");
  const bytes old_file = pattern(20000, 1);
  write_file(target, old_file);
  const std::vector<op> ops = logged(dir, target);
  const bytes new_file = read_file(target);
  ASSERT_NE(new_file, old_file);
  ASSERT_GE(ops.size(), 6u);  // journal written and synced, dir synced, regions, sync, unlink

  const size_t states = replay(
      target, old_file, ops,
      [&] {
        int fd = ::open(target.c_str(), O_RDONLY);
        ASSERT_EQ(mirelune::journal::recover(target.c_str(), fd, false, nullptr), 0);
        ::close(fd);
      },
      [&](const bytes& now) { EXPECT_TRUE(now == old_file || now == new_file); });
  EXPECT_GT(states, 50u);
}

// The same through id3_update on an MP3 with room for the new title, each
// crash recovered by the next id3_read_all.
TEST(CrashReplay, EveryPrefixOfAnId3UpdateRecoversToOldOrNew) {
  ASSERT_TRUE(tools::require_all());
  scratch_dir dir;
  const std::string target = dir.file("song.mp3");
  ASSERT_TRUE(tools::ffmpeg_mp3(target, tools::title_only("Old title"), "", 4, 1.0));
  // A first update makes room; the logged one then fits in place.
  ASSERT_EQ(id3_update(target.c_str(), R"({"tags":{"title":["Old title"],"comment":["x"]}})"), 0)
      << id3_last_error();
  const bytes old_file = read_file(target);
  const std::vector<op> ops =
      logged(dir, target + " " + testutil::shell_quote(R"({"tags":{"title":["A new title"]}})"));
  const bytes new_file = read_file(target);
  ASSERT_NE(new_file, old_file);
  ASSERT_EQ(new_file.size(), old_file.size()) << "the update was not made in place";
  ASSERT_GE(ops.size(), 6u);

  // The two outcomes, as the peers and we read them.
  for (const auto& [file, title] : {std::pair{&old_file, "Old title"}, {&new_file, "A new title"}}) {
    write_file(target, *file);
    const std::optional<tools::mutagen_view> seen = tools::mutagen_read(target);
    ASSERT_TRUE(seen.has_value());
    const std::pair<std::string, std::string> tit2{"TIT2", title};
    EXPECT_NE(std::find(seen->fields.begin(), seen->fields.end(), tit2), seen->fields.end()) << title;
  }
  auto title_of = [&] {
    char* json = id3_read_all(target.c_str());
    std::string s = json ? json : "";
    id3_free_string(json);
    return s.find(R"("title":["Old title"])") != std::string::npos  ? std::string("old")
           : s.find(R"("title":["A new title"])") != std::string::npos ? std::string("new")
                                                                       : s;
  };
  std::string seen_title;
  const size_t states = replay(
      target, old_file, ops, [&] { seen_title = title_of(); },
      [&](const bytes& now) {
        EXPECT_TRUE(now == old_file ? seen_title == "old" : now == new_file && seen_title == "new")
            << seen_title;
      });
  EXPECT_GT(states, 50u);
}

}  // namespace
