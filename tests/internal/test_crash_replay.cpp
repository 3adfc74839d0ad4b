// Crash consistency of the in-place update, call by call: the update runs
// under an interposed layer that logs every write, sync, creation, unlink,
// rename and extended attribute; then every prefix of that log is taken as
// a crash point, and for each the disk is rebuilt as a crash could leave it
// - writes not yet synced lost, all kept, or only some of their 4 KiB pages
// kept; names not yet made durable by a directory sync, and attributes not
// yet made durable by their file's sync, gone or there. After recovery the
// file must be exactly the old one or exactly the new one, never a mixture:
// first for the journal's own write, then for a whole id3_update of a real
// file, whose two outcomes mutagen and id3_read_all must read as the old and
// the new tags, then for batches of files written as one group
// (id3_update_many), in place and rewritten, where each file on its own
// must be old or new; and for the "process" durability, which makes no
// sync, every prefix with the page cache kept whole (a killed process).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "id3_builder.h"
#include "io/journal.h"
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
      case 'R': case 'L': case 'O': case 'Y': o.a = str(); o.b = str(); break;
      case 'X': {
        o.a = str();
        o.b = str();
        std::string d = str();
        o.data.assign(d.begin(), d.end());
        break;
      }
      default: o.a = str(); break;
    }
    ops.push_back(std::move(o));
  }
  return ops;
}

std::string dir_of(const std::string& p) { return p.substr(0, p.rfind('/')); }

// The log's calls by their type letters, in order.
std::string types_of(const std::vector<op>& ops) {
  std::string out;
  for (const op& o : ops) out += o.type;
  return out;
}

// ---- what a crash can leave ----------------------------------------------------

// One file as the page cache holds it and as the disk last had it synced,
// with the writes made since that sync; and its extended attributes, as
// set and as last synced with the file.
using attributes = std::map<std::string, bytes>;
struct file_state {
  bytes cache, synced;
  std::vector<op> unsynced;  // W and T since the last sync
  attributes attrs, synced_attrs;
};

// A file as the disk holds it after a crash.
struct on_disk {
  bytes content;
  attributes attrs;
  bool operator==(const bytes& b) const { return content == b; }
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
// named files `start`. `metadata_survives`: names not yet made durable by a
// directory sync, and attributes not yet made durable by their file's
// sync, are there as the cache has them; else as last made durable.
std::map<std::string, on_disk> after_crash(const std::map<std::string, bytes>& start,
                                           const std::vector<op>& ops, size_t n, pages which,
                                           bool metadata_survives) {
  std::map<std::string, file_state> files;
  for (const auto& [p, b] : start) files[p] = {b, b, {}, {}, {}};
  std::map<std::string, std::string> durable;  // name -> key in files, as the disk has it
  std::map<std::string, std::string> cache;    // name -> key, as the page cache has it
  for (const auto& [p, b] : start) durable[p] = cache[p] = p;
  int generation = 0;
  auto fresh_key = [&](const std::string& p) { return p + "#" + std::to_string(generation++); };
  auto key_of = [&](const std::string& name) {
    auto it = cache.find(name);
    return it != cache.end() ? it->second : name;
  };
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
        file_state& f = files[key_of(o.a)];
        write_op(f.cache, o);
        f.unsynced.push_back(o);
        break;
      }
      case 'S': {
        file_state& f = files[key_of(o.a)];
        f.synced = f.cache;
        f.unsynced.clear();
        f.synced_attrs = f.attrs;
        break;
      }
      case 'X': files[key_of(o.a)].attrs[o.b] = o.data; break;
      case 'Y': files[key_of(o.a)].attrs.erase(o.b); break;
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
  const auto& names = metadata_survives ? cache : durable;
  std::map<std::string, on_disk> disk;
  for (const auto& [name, k] : names) {
    const file_state& f = files[k];
    on_disk d{f.synced, metadata_survives ? f.attrs : f.synced_attrs};
    for (const op& w : f.unsynced) apply_pages(d.content, w, which);
    disk[name] = d;
  }
  return disk;
}

// ---- the test ------------------------------------------------------------------

bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

const char* const journal_attribute = "user.mirelune.journal";

// Lays a crash's disk into the directory. A target keeps its inode, as it
// would on a real disk, so that its journals still know it.
void lay_out(const std::vector<std::string>& targets, const std::map<std::string, on_disk>& disk,
             const std::vector<std::string>& known) {
  for (const std::string& p : known)
    if (std::find(targets.begin(), targets.end(), p) == targets.end() && !disk.count(p))
      ::unlink(p.c_str());
  for (const auto& [p, d] : disk) {
    if (std::find(targets.begin(), targets.end(), p) != targets.end()) {
      int fd = ::open(p.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, d.content.data(), d.content.size(), 0), ssize_t(d.content.size()));
      ASSERT_EQ(::ftruncate(fd, off_t(d.content.size())), 0);
      ::fremovexattr(fd, journal_attribute);
      for (const auto& [name, value] : d.attrs)
        ASSERT_EQ(::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0), 0) << name;
      ::close(fd);
    } else {
      write_file(p, d.content);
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

// Every crash state of the logged calls over the files `old_files` (by
// path), laid out and then opened by `recover_by`; `check` looks at each
// file recovered (its path and bytes). `killed_only`: only the states a
// killed process leaves, the page cache whole.
template <class Recover, class Check>
size_t replay(const std::map<std::string, bytes>& old_files, const std::vector<op>& ops,
              Recover recover_by, Check check, bool killed_only = false) {
  std::vector<std::string> targets, known;
  for (const auto& [p, b] : old_files) {
    targets.push_back(p);
    known.push_back(p);
    known.push_back(p + ".mirelune-journal");
  }
  size_t states = 0;
  for (size_t n = 0; n <= ops.size(); n++) {
    for (pages which : {pages::none, pages::all, pages::even, pages::odd, pages::first, pages::last}) {
      for (bool survives : {false, true}) {
        if (killed_only && (which != pages::all || !survives)) continue;
        SCOPED_TRACE("crash after " + std::to_string(n) + " calls, pages " +
                     std::to_string(int(which)) + (survives ? ", unsynced metadata kept" : ""));
        lay_out(targets, after_crash(old_files, ops, n, which, survives), known);
        recover_by();
        for (const std::string& t : targets) {
          SCOPED_TRACE(t);
          check(t, read_file(t));
          EXPECT_FALSE(testutil::file_exists(t + ".mirelune-journal"));
          EXPECT_LT(::getxattr(t.c_str(), journal_attribute, nullptr, 0), 0) << "a journal is left";
        }
        states++;
      }
    }
  }
  return states;
}

// The same over one file.
template <class Recover, class Check>
size_t replay(const std::string& target, const bytes& old_file, const std::vector<op>& ops,
              Recover recover_by, Check check) {
  return replay({{target, old_file}}, ops, recover_by,
                [&](const std::string&, const bytes& now) { check(now); });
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
  // The journal in the file's attribute, synced with it, the new bytes,
  // synced, the journal removed: two syncs, every one a crash point.
  EXPECT_EQ(types_of(ops), "XSWSY");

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

// ---- batches -------------------------------------------------------------------

// Three files of one batch: two with room for the new title (written in
// place, under attribute journals) and one without (rewritten).
std::map<std::string, bytes> batch_files(const scratch_dir& dir) {
  id3b::layout room;
  room.padding = 600;
  room.after = flacb::audio(5000);
  room.after[0] = 0xff;
  room.after[1] = 0xfb;  // an MPEG-1 layer III frame sync
  id3b::layout tight = room;
  tight.padding = 0;
  return {
      {dir.file("a.mp3"), id3b::id3v24({{"TIT2", id3b::utf8_text("Old")},
                                        {"TPE1", id3b::utf8_text("Someone")}},
                                       room)},
      {dir.file("b.flac"), flacb::flac({flacb::streaminfo(), flacb::vorbis_comment({"TITLE=Old"}),
                                        flacb::padding(600, true)},
                                       flacb::frames(5000))},
      {dir.file("c.mp3"), id3b::id3v24({{"TIT2", id3b::utf8_text("Old")}}, tight)},
  };
}

const char* const batch_title = R"({"tags":{"title":["A new title"]}})";

// The files a batch leaves, made by running it on them unlogged.
std::map<std::string, bytes> batch_result(const std::map<std::string, bytes>& files,
                                          const char* options) {
  std::string paths = "[";
  for (const auto& [p, b] : files) {
    write_file(p, b);
    paths += (paths.size() > 1 ? ",\"" : "\"") + p + "\"";
  }
  paths += "]";
  char* out = id3_update_many(paths.c_str(), batch_title, options);
  EXPECT_NE(out, nullptr) << id3_last_error();
  EXPECT_EQ(std::string(out ? out : "").find("\"error\""), std::string::npos) << out;
  id3_free_string(out);
  std::map<std::string, bytes> now;
  for (const auto& [p, b] : files) now[p] = read_file(p);
  return now;
}

// Runs the batch under the log over the old files; the calls logged.
std::vector<op> logged_batch(const scratch_dir& dir, const std::map<std::string, bytes>& files,
                             const char* options) {
  std::string args = "--many " + testutil::shell_quote(batch_title) + " " +
                     testutil::shell_quote(options ? options : "-");
  for (const auto& [p, b] : files) {
    write_file(p, b);
    args += " " + p;
  }
  return logged(dir, args);
}

// Each file's title as id3_read_all shows it, rolling back what its
// journal says first.
std::string title_in(const std::string& path) {
  char* json = id3_read_all(path.c_str());
  std::string s = json ? json : id3_last_error();
  id3_free_string(json);
  return s.find(R"("title":["Old"])") != std::string::npos           ? "old"
         : s.find(R"("title":["A new title"])") != std::string::npos ? "new"
                                                                     : s;
}

// A batch is its files' updates: the journals made and synced together,
// the new bytes, synced together, the journals gone; the rewrite's new
// file synced with the journals and renamed with the new bytes. Wherever
// it stops, every file is old or new on its own, and a read shows which.
TEST(CrashReplay, EveryPrefixOfABatchLeavesEachFileOldOrNew) {
  scratch_dir dir;
  const std::map<std::string, bytes> old_files = batch_files(dir);
  const std::map<std::string, bytes> new_files = batch_result(old_files, nullptr);
  const std::vector<op> ops = logged_batch(dir, old_files, nullptr);
  for (const auto& [p, b] : new_files) ASSERT_EQ(read_file(p), b) << p;
  ASSERT_EQ(new_files.at(dir.file("a.mp3")).size(), old_files.at(dir.file("a.mp3")).size());
  ASSERT_NE(new_files.at(dir.file("c.mp3")).size(), old_files.at(dir.file("c.mp3")).size());
  // Every file's first sync before any file's new bytes, and every new
  // byte before the second round of syncs.
  size_t first_region = std::string::npos;
  for (size_t i = 0; i < ops.size(); i++)
    if (ops[i].type == 'W' && new_files.count(ops[i].a)) {
      first_region = i;
      break;
    }
  ASSERT_NE(first_region, std::string::npos);
  for (size_t i = first_region; i < ops.size(); i++)
    EXPECT_NE(ops[i].type, 'X') << "a journal made after a file changed";
  size_t syncs_before = 0;
  for (size_t i = 0; i < first_region; i++) syncs_before += ops[i].type == 'S';
  EXPECT_EQ(syncs_before, 3u) << "the two journals and the new file, synced before any change";

  std::map<std::string, std::string> seen;
  const size_t states = replay(
      old_files, ops,
      [&] {
        for (const auto& [p, b] : old_files) seen[p] = title_in(p);
      },
      [&](const std::string& p, const bytes& now) {
        EXPECT_TRUE(now == old_files.at(p) ? seen[p] == "old" : now == new_files.at(p) && seen[p] == "new")
            << seen[p];
      });
  EXPECT_GT(states, 100u);
}

// With "process" durability nothing is synced, and a killed process (the
// page cache whole) leaves each file old or new at every call.
TEST(CrashReplay, AProcessDurableBatchKilledAnywhereLeavesEachFileOldOrNew) {
  scratch_dir dir;
  const char* const process = R"({"durability":"process"})";
  const std::map<std::string, bytes> old_files = batch_files(dir);
  const std::map<std::string, bytes> new_files = batch_result(old_files, process);
  const std::vector<op> ops = logged_batch(dir, old_files, process);
  const std::string types = types_of(ops);
  EXPECT_EQ(types.find_first_of("SD"), std::string::npos) << types;
  EXPECT_NE(types.find('W'), std::string::npos);

  std::map<std::string, std::string> seen;
  const size_t states = replay(
      old_files, ops,
      [&] {
        for (const auto& [p, b] : old_files) seen[p] = title_in(p);
      },
      [&](const std::string& p, const bytes& now) {
        EXPECT_TRUE(now == old_files.at(p) ? seen[p] == "old" : now == new_files.at(p) && seen[p] == "new")
            << seen[p];
      },
      true);
  EXPECT_EQ(states, ops.size() + 1);
}

}  // namespace
