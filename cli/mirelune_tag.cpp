// mirelune-tag: the command-line tool, a thin layer over the public C
// interface. It reads, writes and embeds tags file by file, optionally on
// several threads, and reports each failure as "PATH: message" (or as a
// JSON line with --status) with the library's own message while the other
// files are still processed. The files come from the operands, walked by
// file_walk.cpp; JSON texts are read by json_text.cpp; the progress line
// is progress_line.cpp's.
//
// Exit status: 0 when every file succeeded, 1 when any failed, 2 for bad
// usage.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_walk.h"
#include "json_text.h"
#include "mirelune_id3.h"
#include "progress_line.h"

#ifndef MIRELUNE_VERSION
#define MIRELUNE_VERSION "unknown"
#endif

namespace {

using namespace mirelune_cli;

// ---- usage ---------------------------------------------------------------

const char usage_text[] =
    "Usage: mirelune-tag COMMAND [ARGS]\n"
    "\n"
    "Reads and writes the tags of MP3, FLAC, MP4/M4A, Ogg Vorbis, Opus, FLAC and\n"
    "Speex, WAV, AIFF, DSF, DSDIFF, AAC (ADTS), ASF (WMA) and Matroska/WebM\n"
    "files. read and extract-cover know the six tags of MP3, FLAC and MP4;\n"
    "set-cover and --rebuild write those of MP3 and FLAC.\n"
    "\n"
    "Commands:\n"
    "  read [-j N] [--audio] [WALK] FILE...\n"
    "                              print the six tags of each FILE as one JSON\n"
    "                              object per line, in the order given; --audio\n"
    "                              adds the duration (ms) and the codec\n"
    "  show [-j N] [WALK] FILE...  print every tag, picture and field of each FILE\n"
    "                              as one JSON object per line (the full document)\n"
    "  extract-cover FILE OUT      save the picture embedded in FILE to OUT\n"
    "  extract-picture FILE INDEX OUT\n"
    "                              save picture INDEX (from 0, in the order \"show\"\n"
    "                              lists them) to OUT\n"
    "  write [--dry-run] TAGS FILE\n"
    "                              change TAGS in FILE (MP3, FLAC, MP4, Ogg, WAV,\n"
    "                              AIFF, DSF, DSDIFF, AAC, ASF, Matroska),\n"
    "                              keeping everything else byte for byte\n"
    "  set-cover FILE IMAGE        embed IMAGE as the picture of FILE (MP3, FLAC);\n"
    "                              labelled PNG or JPEG by its first bytes\n"
    "  batch TAGS [-j N] [--dry-run] [WALK] FILE...\n"
    "                              write TAGS into every FILE, then print\n"
    "                              \"K of N files written\" on stderr\n"
    "  strip [-j N] [--padding N] [--dry-run] [WALK] FILE...\n"
    "                              remove every tag of each FILE: MP3 ID3v2, ID3v1,\n"
    "                              APEv2, Lyrics3; FLAC and Ogg comments and\n"
    "                              pictures (the vendor kept); MP4 items; WAV and\n"
    "                              AIFF tag chunks\n"
    "  recover [WALK] FILE...      roll back what an interrupted update of each\n"
    "                              FILE left (its journal); silent when done\n"
    "\n"
    "TAGS is any of these, each TEXT in UTF-8 (an empty TEXT stores an empty tag):\n"
    "  --title TEXT  --artist TEXT  --album TEXT\n"
    "  --genre TEXT  --date TEXT    --track TEXT (N or N/TOTAL)\n"
    "  --json TEXT   a tags JSON object of those six (and \"year\") as strings,\n"
    "                such as '{\"title\":\"Intro\",\"track\":\"1/9\"}'\n"
    "  --set KEY=VALUE   set KEY; repeating a KEY gives several values. KEY is a\n"
    "                common key (lower case: albumartist, comment:DESC, ...) or a\n"
    "                native field (TXXX:NAME, a Vorbis field, native:KEY)\n"
    "  --delete KEY      remove KEY\n"
    "  --add-picture FILE[:TYPE]   add a picture (TYPE 0-20, default 3: front)\n"
    "  --remove-pictures           remove every picture (before --add-picture)\n"
    "  --changes TEXT    a changes object as id3_update takes it, alone\n"
    "  --rebuild         rebuild the whole tag from the six tags and the picture,\n"
    "                    dropping everything else (the former write)\n"
    "Tags not named keep the file's values; pictures are kept.\n"
    "\n"
    "WALK is any of these, for read, show, batch, strip and recover:\n"
    "  -r, --recursive  walk each FILE that is a directory, taking the audio files\n"
    "                   in it, told by their first bytes; other files are skipped\n"
    "  -L               with -r, follow symbolic links met on the walk (a FILE\n"
    "                   given that is a link is always followed)\n"
    "  -0, --null       a FILE \"-\" stands for the NUL-separated paths read from\n"
    "                   standard input, as \"find ... -print0\" writes them\n"
    "  -q, --quiet      no progress line (shown on standard error when it is a\n"
    "                   terminal and the run takes more than a moment)\n"
    "\n"
    "Options:\n"
    "  -j N, --jobs N   work on N files at once (default: the number of processors)\n"
    "  --padding N      (write, batch, strip) leave N bytes of room in the new tag\n"
    "                   for the next change; 0 leaves none, so the file shrinks to\n"
    "                   its tags (default: the room the tag has, or 4 KiB and more)\n"
    "  --id3v1 MODE     (write, batch) an MP3's ID3v1 tag: keep (the default),\n"
    "                   remove, or add one where there is none\n"
    "  --dry-run        (write, batch, strip) change nothing; print one JSON line\n"
    "                   per file of what would change: {\"path\":...,\"tags\":{KEY:\n"
    "                   {\"old\":[...],\"new\":[...]}},\"native\":{...} (null: absent),\n"
    "                   \"pictures\":{\"old\":[...],\"new\":[...]} when they would\n"
    "                   change, ...,\"how\":\"in_place\"|\"rewrite\"|\"none\",\"notes\":\n"
    "                   [...]}; a file the update would refuse fails as it would\n"
    "  --status         (all but extract-cover, extract-picture and set-cover)\n"
    "                   print failures on stdout as {\"path\":...,\"error\":...} lines,\n"
    "                   and for write, batch, strip and recover each success as\n"
    "                   {\"path\":...,\"ok\":true}, so a script reads one stream\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Each line of \"read\" and \"show\" is the library's JSON with the file's path\n"
    "as its first member \"path\". Failures are printed as \"FILE: message\" on\n"
    "stderr and the other files are still processed. A value a format cannot\n"
    "hold exactly is stored in its closest form, told as \"FILE: note: ...\".\n"
    "Exit status: 0 when every file succeeded, 1 when any failed, 2 for bad usage.\n";

// Thrown by the argument parser; main prints it with the usage and exits 2.
struct usage_error {
  std::string what;
};

// The library's tags object with {"path": ...} put in front of its members.
std::string read_line(const std::string& path, const char* json) {
  std::string line = "{\"path\":";
  append_json_string(line, path);
  std::string_view rest(json);
  if (!rest.empty() && rest.front() == '{') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != '}') line += ',';
  line += rest;
  line += '\n';
  return line;
}

// ---- running over many files ------------------------------------------------

struct outcome {
  bool ok = false;
  std::string out;  // for stdout
  std::string err;  // for stderr
  bool skip = false;  // a file the walk would not have taken: nothing to tell
};

// How a run over the targets went.
struct tally {
  size_t ok = 0, skipped = 0;
  // Whether every target taken succeeded.
  bool all(size_t targets) const { return ok + skipped == targets; }
};

// With --status every line goes to stdout as JSON, failures too, so that
// a script reads one stream; set once the arguments are parsed.
bool status_lines = false;

outcome failed(const std::string& path, const std::string& msg) {
  if (!status_lines) return {false, "", path + ": " + msg + "\n"};
  std::string line = "{\"path\":";
  append_json_string(line, path);
  line += ",\"error\":";
  append_json_string(line, msg);
  return {false, line + "}\n", ""};
}

// The failure the library's message tells.
outcome failure(const std::string& path) {
  const char* msg = id3_last_error();
  return failed(path, *msg ? msg : "failed");
}

// A success that prints nothing of its own: a line only with --status.
outcome succeeded(const std::string& path) {
  if (!status_lines) return {true, "", ""};
  std::string line = "{\"path\":";
  append_json_string(line, path);
  return {true, line + ",\"ok\":true}\n", ""};
}

// Runs `job(i)` for every i of every unit on up to `jobs` threads and hands
// the outcomes to `emit` in index order, each as soon as it and all before
// it are done, so output streams in input order whatever finishes first.
// The indices of one unit run one after another on one thread.
class ordered_runner {
 public:
  ordered_runner(size_t n, std::vector<std::vector<size_t>> units)
      : units_(std::move(units)), slots_(n), done_(new std::atomic<bool>[n]) {
    for (size_t i = 0; i < n; i++) done_[i].store(false, std::memory_order_relaxed);
  }

  void run(unsigned jobs, const std::function<outcome(size_t)>& job,
           const std::function<void(const outcome&)>& emit) {
    run_units(
        jobs,
        [&](const std::vector<size_t>& unit) {
          std::vector<outcome> out;
          for (size_t i : unit) {
            try {
              out.push_back(job(i));
            } catch (...) {  // only memory can run out here; the file counts as failed
              out.push_back({false, "", "mirelune-tag: out of memory\n"});
            }
          }
          return out;
        },
        emit);
  }

  // The same with one call per unit, which gives the outcomes of the
  // unit's indices in their order (a batch written as one group).
  void run_units(unsigned jobs, const std::function<std::vector<outcome>(const std::vector<size_t>&)>& job,
                 const std::function<void(const outcome&)>& emit) {
    std::vector<std::thread> threads;
    // With more than one job the calling thread only prints: a fast read
    // of many files is otherwise held up by the one thread that prints
    // between its own reads.
    const size_t helpers = jobs > 1 ? std::min<size_t>(jobs, units_.size()) : 0;
    for (size_t t = 0; t < helpers; t++) {
      try {
        threads.emplace_back([&] { work(job, nullptr); });
      } catch (...) {
        break;  // fewer threads; this one still does the rest
      }
    }
    if (threads.empty()) work(job, &emit);
    while (emitted_ < slots_.size()) {
      {
        std::unique_lock<std::mutex> lock(m_);
        waiting_.store(true);
        cv_.wait(lock, [&] { return done_[emitted_].load(); });
        waiting_.store(false);
      }
      emit_ready(emit);
    }
    for (auto& t : threads) t.join();
  }

 private:
  // Takes units until none is left; the calling thread also emits what is
  // ready after each unit. A finished outcome is stored without a lock
  // (each slot is its unit's alone); the lock is taken only to wake the
  // calling thread when it waits for the next outcome to print.
  void work(const std::function<std::vector<outcome>(const std::vector<size_t>&)>& job,
            const std::function<void(const outcome&)>* emit) {
    for (;;) {
      const size_t u = next_.fetch_add(1);
      if (u >= units_.size()) return;
      std::vector<outcome> got;
      try {
        got = job(units_[u]);
      } catch (...) {  // only memory can run out here; the files count as failed
        got.clear();
      }
      got.resize(units_[u].size(), outcome{false, "", "mirelune-tag: out of memory\n"});
      for (size_t k = 0; k < units_[u].size(); k++) {
        const size_t i = units_[u][k];
        slots_[i] = std::move(got[k]);
        done_[i].store(true);
      }
      if (waiting_.load()) {
        std::lock_guard<std::mutex> lock(m_);
        cv_.notify_all();
      }
      if (emit) emit_ready(*emit);
    }
  }

  // Emits every finished outcome from the next one to print onward, on the
  // calling thread alone.
  void emit_ready(const std::function<void(const outcome&)>& emit) {
    while (emitted_ < slots_.size() && done_[emitted_].load()) {
      outcome o = std::move(slots_[emitted_++]);
      emit(o);
    }
  }

  std::vector<std::vector<size_t>> units_;
  std::vector<outcome> slots_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<size_t> next_{0};
  size_t emitted_ = 0;  // the calling thread's alone
  std::atomic<bool> waiting_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

// Runs `job` on the targets a walk finds, as it finds them: the walk runs
// on a thread of its own, `jobs` threads take the targets in turn, and the
// calling thread hands the outcomes to `emit` in the walk's order, each as
// soon as it and all before it are done. Nothing waits for the whole tree
// to be listed before the first file is read.
class stream_runner {
 public:
  stream_runner() : chunks_(max_chunks) {}

  using walk_fn = std::function<void(const std::function<void(target&&)>&)>;
  void run(unsigned jobs, const walk_fn& walk, const std::function<outcome(const target&)>& job,
           const std::function<void(const outcome&, size_t found, bool walked)>& emit) {
    std::exception_ptr walk_failed;
    std::thread walker([&] {
      try {
        walk([&](target&& t) { push(std::move(t)); });
      } catch (...) {
        walk_failed = std::current_exception();
      }
      std::lock_guard<std::mutex> hold(m_);
      walked_.store(true);
      work_cv_.notify_all();
      emit_cv_.notify_all();
    });
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < (jobs ? jobs : 1); t++) {
      try {
        workers.emplace_back([&] { work(job); });
      } catch (...) {
        if (workers.empty()) {
          walker.join();
          throw;
        }
        break;
      }
    }
    size_t emitted = 0;
    for (;;) {
      const size_t found = produced_.load();
      while (emitted < found && at(emitted).done.load()) {
        emit(at(emitted).o, found, walked_.load());
        at(emitted).o = outcome();
        emitted++;
      }
      // A look every few milliseconds, rather than a wake-up for every
      // file done: printing comes in runs.
      std::unique_lock<std::mutex> hold(m_);
      emit_cv_.wait_for(hold, std::chrono::milliseconds(2), [&] {
        const size_t n = produced_.load();
        return (emitted < n && at(emitted).done.load()) || (walked_.load() && emitted == n);
      });
      if (walked_.load() && emitted == produced_.load()) break;
    }
    walker.join();
    for (std::thread& t : workers) t.join();
    if (walk_failed) std::rethrow_exception(walk_failed);
  }

 private:
  static constexpr size_t chunk = 4096, max_chunks = size_t{1} << 16;
  struct item {
    target t;
    outcome o;
    std::atomic<bool> done{false};
  };
  item& at(size_t i) { return chunks_[i / chunk][i % chunk]; }

  // On the walker: the next target, published once it is whole.
  void push(target&& t) {
    const size_t i = produced_.load();
    if (i / chunk >= max_chunks) throw std::runtime_error("too many files");
    if (!chunks_[i / chunk]) chunks_[i / chunk] = std::make_unique<item[]>(chunk);
    at(i).t = std::move(t);
    produced_.store(i + 1);
    if (work_waiting_.load()) {
      std::lock_guard<std::mutex> hold(m_);
      work_cv_.notify_one();
    }
  }

  // A worker takes the next target only once it is there, so that any one
  // woken takes what was published.
  void work(const std::function<outcome(const target&)>& job) {
    for (;;) {
      size_t i = next_.load();
      if (i >= produced_.load()) {
        std::unique_lock<std::mutex> hold(m_);
        waiters_++;
        work_waiting_.store(true);
        work_cv_.wait(hold, [&] { return next_.load() < produced_.load() || walked_.load(); });
        if (--waiters_ == 0) work_waiting_.store(false);
        if (next_.load() >= produced_.load() && walked_.load()) return;
        continue;
      }
      if (!next_.compare_exchange_weak(i, i + 1)) continue;
      item& it = at(i);
      try {
        it.o = job(it.t);
      } catch (...) {  // only memory can run out here; the file counts as failed
        it.o = {false, "", "mirelune-tag: out of memory\n"};
      }
      it.done.store(true);
    }
  }

  std::vector<std::unique_ptr<item[]>> chunks_;
  std::atomic<size_t> produced_{0}, next_{0};
  std::atomic<bool> walked_{false}, work_waiting_{false};
  unsigned waiters_ = 0;  // under m_
  std::mutex m_;
  std::condition_variable work_cv_, emit_cv_;
};

// One unit per file.
std::vector<std::vector<size_t>> single_units(size_t n) {
  std::vector<std::vector<size_t>> units(n);
  for (size_t i = 0; i < n; i++) units[i] = {i};
  return units;
}

// One unit per distinct file. The library writes through a temporary file
// named after the path, so two threads rewriting one file at once would
// write into the same temporary file; every mention of a file therefore
// goes to the same unit, in order. The canonical path catches "a" and
// "./a"; a path that cannot be resolved is taken as written (its write
// fails before any temporary file exists).
std::vector<std::vector<size_t>> units_by_file(const std::vector<std::string>& files) {
  std::vector<std::vector<size_t>> units;
  std::map<std::string, size_t> unit_of;
  for (size_t i = 0; i < files.size(); i++) {
    std::error_code ec;
    std::string key = std::filesystem::canonical(files[i], ec).string();
    if (ec) key = "\n" + files[i];  // never equal to a canonical path
    auto [it, fresh] = unit_of.emplace(key, units.size());
    if (fresh) units.emplace_back();
    units[it->second].push_back(i);
  }
  return units;
}

// The units of `units_by_file` gathered into groups of consecutive units,
// each written by the library as one batch: large enough to share the
// syncs, small enough that every job gets groups and the progress line
// moves. The mentions of one file stay in one group, in order.
std::vector<std::vector<size_t>> groups_of(const std::vector<std::vector<size_t>>& units,
                                           size_t files, unsigned jobs) {
  constexpr size_t most = 64;
  // One job takes groups as large as the library writes at once.
  const size_t want = jobs <= 1 ? most : std::clamp<size_t>(files / (size_t(jobs) * 2), 1, most);
  std::vector<std::vector<size_t>> groups;
  for (const std::vector<size_t>& unit : units) {
    if (groups.empty() || groups.back().size() >= want) groups.emplace_back();
    groups.back().insert(groups.back().end(), unit.begin(), unit.end());
  }
  return groups;
}

void put(FILE* f, const std::string& s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
}

// ---- arguments -------------------------------------------------------------

// A --set or --delete, in the order given.
struct key_edit {
  std::string key;
  bool remove = false;
  std::string value;
};

// A picture to add: the file and its picture type (3, front cover, unless
// given after a colon).
struct picture_add {
  std::string file;
  int type = 3;
};

struct args {
  std::vector<std::string> operands;
  unsigned jobs = 0;  // 0: not given
  bool has_json = false;
  std::string json;
  std::map<std::string, std::string> tags;  // option name -> value, last wins
  std::vector<key_edit> edits;             // --set, --delete
  std::vector<picture_add> add_pictures;   // --add-picture
  bool remove_pictures = false;
  bool has_changes = false;                // --changes
  std::string changes;
  bool rebuild = false;
  bool strip = false;      // the strip command: every tag goes
  long padding = -1;       // --padding N; -1: not given
  std::string id3v1;       // --id3v1 keep|remove|add; "": not given
  bool audio = false;  // read --audio
  bool recursive = false;  // -r
  bool follow = false;     // -L
  bool null_input = false; // -0: "-" is NUL-separated paths on stdin
  bool quiet = false;
  bool status = false;
  bool dry_run = false;
  bool help = false;
  bool version = false;
  // Whether anything beyond the six tags was asked for.
  bool lossless_only() const {
    return !edits.empty() || !add_pictures.empty() || remove_pictures || has_changes || padding >= 0 ||
           !id3v1.empty();
  }
};

const char* const tag_names[] = {"title", "artist", "album", "genre", "date", "track"};

unsigned parse_jobs(const std::string& v) {
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos)
    throw usage_error{"-j needs a whole number of at least 1, not '" + v + "'"};
  const unsigned n = unsigned(std::stoul(v));
  if (n == 0) throw usage_error{"-j needs a whole number of at least 1, not '" + v + "'"};
  return n;
}

// ---- checking --json ------------------------------------------------------

// The members a tags object may have: the six tags and "year", which the
// library takes for the date when no date is given.
bool known_tag_key(const std::string& key) {
  if (key == "year") return true;
  for (const char* t : tag_names)
    if (key == t) return true;
  return false;
}

// Refuses, as bad usage, a --json text the library would take while
// changing nothing asked for: a member outside the known ones (a misspelt
// "titel" would otherwise rewrite the file unchanged) or a tag whose value
// is not a string. A text the library refuses is bad usage too, said once
// rather than once per file.
void check_tags_json(const std::string& json) {
  id3_tags scratch;
  id3_tags_init(&scratch);
  const int rc = id3_tags_from_json(&scratch, json.c_str());
  id3_tags_free(&scratch);
  if (rc != 0) throw usage_error{std::string("--json: ") + id3_last_error()};
  id3_clear_error();
  // Each list as the names quoted, with the count.
  struct names {
    std::string text;
    size_t n = 0;
    void add(const std::string& key) {
      text += n++ ? ", " : "";
      append_json_string(text, key);
    }
  } unknown, not_text;
  jvalue object;
  parse_json(json, &object);  // the library took it as an object
  for (size_t i = 0; i < object.keys.size(); i++) {
    if (!known_tag_key(object.keys[i])) unknown.add(object.keys[i]);
    else if (object.items[i].kind != jvalue::string_v) not_text.add(object.keys[i]);
  }
  if (unknown.n)
    throw usage_error{std::string("--json: unknown tag") + (unknown.n > 1 ? "s " : " ") +
                      unknown.text + " (known: title, artist, album, genre, date, track, year)"};
  if (not_text.n)
    throw usage_error{"--json: a string is needed for " + not_text.text};
}

// FILE or FILE:TYPE, TYPE a picture type from 0 to 20.
picture_add parse_picture(const std::string& v) {
  picture_add p{v, 3};
  const size_t colon = v.rfind(':');
  if (colon != std::string::npos && colon + 1 < v.size() && colon + 3 >= v.size() &&
      v.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    p.file = v.substr(0, colon);
    p.type = std::stoi(v.substr(colon + 1));
    if (p.type > 20) throw usage_error{"a picture type is 0 to 20, not " + v.substr(colon + 1)};
  }
  if (p.file.empty()) throw usage_error{"--add-picture needs a FILE"};
  return p;
}

// Parses everything after the command. Options may stand anywhere before a
// "--"; an option that takes a value takes the next argument whatever it
// looks like, so a title may begin with '-'.
// The options a command takes beyond --help and --version.
struct accepts {
  bool jobs = false;     // -j
  bool tags = false;     // TAGS
  bool walk = false;     // -r, -L, -0, -q
  bool status = false;   // --status
  bool dry_run = false;  // --dry-run
  bool layout = false;   // --padding (and, with tags, --id3v1)
};

args parse(int argc, char** argv, int first, const accepts& takes) {
  const bool takes_jobs = takes.jobs, takes_tags = takes.tags;
  args a;
  bool options_end = false;
  for (int i = first; i < argc; i++) {
    std::string arg = argv[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      a.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    // The one-letter flags of a walk, alone or together ("-r0").
    if (takes.walk && arg[1] != '-' && arg.find_first_not_of("rL0q", 1) == std::string::npos) {
      for (char c : arg.substr(1)) {
        if (c == 'r') a.recursive = true;
        if (c == 'L') a.follow = true;
        if (c == '0') a.null_input = true;
        if (c == 'q') a.quiet = true;
      }
      continue;
    }
    std::string name = arg, value;
    bool inline_value = false;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inline_value = true;
      }
    } else if (arg.rfind("-j", 0) == 0 && arg.size() > 2) {
      name = "-j";
      value = arg.substr(2);
      inline_value = true;
    }
    auto take_value = [&]() -> std::string {
      if (inline_value) return value;
      if (i + 1 >= argc) throw usage_error{name + " needs a value"};
      return argv[++i];
    };
    auto no_value = [&] {
      if (inline_value) throw usage_error{name + " takes no value"};
    };

    if (name == "-h" || name == "--help") {
      no_value();
      a.help = true;
    } else if (name == "--version") {
      no_value();
      a.version = true;
    } else if (takes_jobs && !takes_tags && name == "--audio") {
      no_value();
      a.audio = true;
    } else if (takes.walk && (name == "--recursive" || name == "--null" || name == "--quiet")) {
      no_value();
      (name == "--recursive" ? a.recursive : name == "--null" ? a.null_input : a.quiet) = true;
    } else if (takes.status && name == "--status") {
      no_value();
      a.status = true;
    } else if (takes.dry_run && name == "--dry-run") {
      no_value();
      a.dry_run = true;
    } else if (takes.layout && name == "--padding") {
      const std::string v = take_value();
      if (v.empty() || v.size() > 8 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stol(v) > 16777215)
        throw usage_error{"--padding needs a number of bytes from 0 to 16777215, not '" + v + "'"};
      a.padding = std::stol(v);
    } else if (takes.layout && takes_tags && name == "--id3v1") {
      a.id3v1 = take_value();
      if (a.id3v1 != "keep" && a.id3v1 != "remove" && a.id3v1 != "add")
        throw usage_error{"--id3v1 takes keep, remove or add, not '" + a.id3v1 + "'"};
    } else if (takes_jobs && (name == "-j" || name == "--jobs")) {
      a.jobs = parse_jobs(take_value());
    } else if (takes_tags && name == "--json") {
      a.json = take_value();
      a.has_json = true;
    } else if (takes_tags && name == "--changes") {
      a.changes = take_value();
      a.has_changes = true;
    } else if (takes_tags && name == "--set") {
      const std::string kv = take_value();
      const size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) throw usage_error{"--set needs KEY=VALUE, not '" + kv + "'"};
      if (!valid_utf8(kv)) throw usage_error{"--set needs UTF-8 text"};
      a.edits.push_back({kv.substr(0, eq), false, kv.substr(eq + 1)});
    } else if (takes_tags && name == "--delete") {
      const std::string k = take_value();
      if (k.empty() || !valid_utf8(k)) throw usage_error{"--delete needs a KEY"};
      a.edits.push_back({k, true, ""});
    } else if (takes_tags && name == "--add-picture") {
      a.add_pictures.push_back(parse_picture(take_value()));
    } else if (takes_tags && name == "--remove-pictures") {
      no_value();
      a.remove_pictures = true;
    } else if (takes_tags && name == "--rebuild") {
      no_value();
      a.rebuild = true;
    } else {
      bool known = false;
      if (takes_tags && name.rfind("--", 0) == 0)
        for (const char* t : tag_names)
          if (name.compare(2, std::string::npos, t) == 0) {
            a.tags[t] = take_value();
            if (!valid_utf8(a.tags[t])) throw usage_error{name + " needs UTF-8 text"};
            known = true;
            break;
          }
      if (!known) throw usage_error{"unknown option '" + name + "'"};
    }
  }
  if (a.help || a.version) return a;
  if (a.follow && !a.recursive) throw usage_error{"-L is for a walk: give -r too"};
  if (a.null_input && std::count(a.operands.begin(), a.operands.end(), "-") > 1)
    throw usage_error{"'-' (standard input) may be given once"};
  if (takes_tags) {
    if (a.has_json && !a.tags.empty())
      throw usage_error{"--json cannot be combined with --title, --artist, ... options"};
    if (!a.has_json && a.tags.empty() && !a.lossless_only())
      throw usage_error{"no tags given (--json TEXT or --title TEXT, ...)"};
    if (a.rebuild && a.lossless_only())
      throw usage_error{"--rebuild takes only the six tags (--json or --title, ...)"};
    if (a.rebuild && a.dry_run)
      throw usage_error{"--dry-run shows the changes of an update, not of --rebuild"};
    if (a.has_changes && (a.has_json || !a.tags.empty() || !a.edits.empty() ||
                          !a.add_pictures.empty() || a.remove_pictures))
      throw usage_error{"--changes cannot be combined with other tag options"};
    if (a.has_changes && (a.padding >= 0 || !a.id3v1.empty()))
      throw usage_error{"--changes cannot be combined with --padding or --id3v1: give them in its \"options\""};
  }
  return a;
}

// The tags options as one JSON object, in the library's member order.
std::string tags_json(const args& a) {
  if (a.has_json) return a.json;
  std::string j = "{";
  for (const char* t : tag_names) {
    auto it = a.tags.find(t);
    if (it == a.tags.end()) continue;
    if (j.size() > 1) j += ',';
    append_json_string(j, t);
    j += ':';
    append_json_string(j, it->second);
  }
  return j + "}";
}

// ---- the changes object of an update ------------------------------------------

// Whether `key` names a key of the common vocabulary rather than a native
// field: common keys are lower-case ("title", "comment:live"), native
// names are a format's own spelling ("TXXX:MY FIELD", "REPLAYGAIN_X",
// "----:com.apple.iTunes:X"). "native:" in front forces a native name.
bool common_key(const std::string& key) {
  const size_t colon = key.find(':');
  const std::string base = key.substr(0, colon);
  if (base.empty() || base == "native") return false;
  return base.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

std::string native_name(const std::string& key) {
  return key.rfind("native:", 0) == 0 ? key.substr(7) : key;
}

// How many pictures the file holds now, from id3_read_all's document: the
// elements of its "pictures" array. -1 with the library's message.
int picture_count(const std::string& file) {
  char* json = id3_read_all(file.c_str());
  if (!json) return -1;
  const std::string doc = json;
  id3_free_string(json);
  const size_t at = doc.find("\"pictures\":[");
  if (at == std::string::npos) return 0;
  // Pictures are objects of scalars: count the opening braces, skipping
  // strings, up to the array's end.
  int n = 0;
  for (size_t i = at + 12; i < doc.size() && doc[i] != ']'; i++) {
    if (doc[i] == '"') {
      for (i++; i < doc.size() && doc[i] != '"'; i++)
        if (doc[i] == '\\') i++;
    } else if (doc[i] == '{') {
      n++;
    }
  }
  return n;
}

// The six-tag options (or --json) as common keys: the track number "n/m"
// is split into its two keys, and a number alone drops the total, as a
// whole-tag write of "n" would.
void add_six(const args& a, std::map<std::string, std::vector<std::string>>* tags,
             std::vector<std::string>* order, std::vector<std::string>* removed) {
  std::map<std::string, std::string> six = a.tags;
  if (a.has_json) {
    id3_tags t;
    id3_tags_init(&t);
    if (id3_tags_from_json(&t, a.json.c_str()) == 0) {
      const char* values[] = {t.title, t.artist, t.album, t.genre, t.date, t.track};
      for (size_t i = 0; i < 6; i++)
        if (values[i]) six[tag_names[i]] = values[i];
    }
    id3_tags_free(&t);
  }
  for (const char* name : tag_names) {
    auto it = six.find(name);
    if (it == six.end()) continue;
    if (std::string(name) != "track") {
      order->push_back(name);
      (*tags)[name] = {it->second};
      continue;
    }
    const size_t slash = it->second.find('/');
    order->push_back("tracknumber");
    (*tags)["tracknumber"] = {it->second.substr(0, slash)};
    if (slash == std::string::npos) {
      removed->push_back("totaltracks");
    } else {
      order->push_back("totaltracks");
      (*tags)["totaltracks"] = {it->second.substr(slash + 1)};
    }
  }
}

// The changes object for one file. Throws usage_error for a key given
// twice; -1 (with the library's message) when the file's pictures cannot
// be counted for --add-picture.
int changes_json(const args& a, const std::string& file, std::string* out) {
  if (a.has_changes) {
    *out = a.changes;
    return 0;
  }
  std::map<std::string, std::vector<std::string>> tags, native;
  std::vector<std::string> tag_order, native_order, removed_tags, removed_native;
  add_six(a, &tags, &tag_order, &removed_tags);
  std::map<std::string, int> seen_from_six;
  for (const auto& k : tag_order) seen_from_six[k] = 1;
  for (const auto& k : removed_tags) seen_from_six[k] = 1;
  std::map<std::string, bool> deleted;
  for (const key_edit& e : a.edits) {
    const bool common = common_key(e.key);
    const std::string key = common ? e.key : native_name(e.key);
    if (common && seen_from_six.count(key))
      throw usage_error{"the key '" + key + "' is given twice"};
    auto& map = common ? tags : native;
    auto& order = common ? tag_order : native_order;
    auto& removed = common ? removed_tags : removed_native;
    if (e.remove) {
      if (map.count(key)) throw usage_error{"the key '" + key + "' is both set and deleted"};
      if (!deleted[(common ? "t:" : "n:") + key]) removed.push_back(key);
      deleted[(common ? "t:" : "n:") + key] = true;
      continue;
    }
    if (deleted[(common ? "t:" : "n:") + key])
      throw usage_error{"the key '" + key + "' is both set and deleted"};
    if (!map.count(key)) order.push_back(key);
    map[key].push_back(e.value);  // a repeated --set gives several values
  }
  auto object = [](const std::map<std::string, std::vector<std::string>>& map,
                   const std::vector<std::string>& order, const std::vector<std::string>& removed) {
    std::string j = "{";
    for (const auto& k : order) {
      if (j.size() > 1) j += ',';
      append_json_string(j, k);
      j += ":[";
      const auto& values = map.at(k);
      for (size_t i = 0; i < values.size(); i++) {
        if (i) j += ',';
        append_json_string(j, values[i]);
      }
      j += ']';
    }
    for (const auto& k : removed) {
      if (j.size() > 1) j += ',';
      append_json_string(j, k);
      j += ":null";
    }
    return j + "}";
  };
  std::string j = "{\"tags\":" + object(tags, tag_order, removed_tags);
  if (a.strip || a.padding >= 0 || !a.id3v1.empty()) {
    std::string o;
    if (a.strip) o += "\"strip\":true";
    if (a.padding >= 0) o += std::string(o.empty() ? "" : ",") + "\"padding\":" + std::to_string(a.padding);
    if (!a.id3v1.empty()) o += std::string(o.empty() ? "" : ",") + "\"id3v1\":\"" + a.id3v1 + "\"";
    j += ",\"options\":{" + o + "}";
  }
  if (!native_order.empty() || !removed_native.empty())
    j += ",\"native\":" + object(native, native_order, removed_native);
  if (a.remove_pictures || !a.add_pictures.empty()) {
    int keep = 0;
    if (!a.remove_pictures && (keep = picture_count(file)) < 0) return -1;
    j += ",\"pictures\":[";
    for (int i = 0; i < keep; i++) j += (i ? ",{\"keep\":" : "{\"keep\":") + std::to_string(i) + "}";
    for (size_t i = 0; i < a.add_pictures.size(); i++) {
      if (keep || i) j += ',';
      j += "{\"file\":";
      append_json_string(j, a.add_pictures[i].file);
      j += ",\"type\":" + std::to_string(a.add_pictures[i].type) + "}";
    }
    j += ']';
  }
  *out = j + "}";
  return 0;
}

// The changes text with "dry_run" set in its options. The library checks
// a changes object before it opens the file, so a text this cannot take
// apart (not an object, "options" not one) goes as it is and is refused
// with the library's own message; a text the tool cannot read at all is
// put to the library without a file for that message. false with the
// message when no text can be made.
bool with_dry_run(std::string* changes) {
  jvalue root;
  if (!parse_json(*changes, &root)) {
    if (id3_update("", changes->c_str()) == 0 || std::strncmp(id3_last_error(), "cannot open: ", 13) == 0)
      id3_set_error("internal: the tool cannot read a changes text the library takes");
    return false;
  }
  if (root.kind != jvalue::object_v) return true;
  jvalue* options = nullptr;
  for (size_t i = 0; i < root.keys.size(); i++)
    if (root.keys[i] == "options") options = &root.items[i];
  if (!options) {
    root.keys.push_back("options");
    root.items.push_back(jvalue{jvalue::object_v, {}, {}, {}});
    options = &root.items.back();
  }
  if (options->kind != jvalue::object_v) return true;
  bool set = false;
  for (size_t i = 0; i < options->keys.size(); i++)
    if (options->keys[i] == "dry_run") options->items[i] = jvalue{jvalue::bool_v, "true", {}, {}}, set = true;
  if (!set) {
    options->keys.push_back("dry_run");
    options->items.push_back(jvalue{jvalue::bool_v, "true", {}, {}});
  }
  changes->clear();
  append_json(*changes, root);
  return true;
}

// One file written as the options ask: the whole-tag rebuild with
// --rebuild, else an update that keeps everything not named. A dry run
// prints the library's report of it with the path in front; a real
// update prints the report's notes (values stored in a closer form) on
// stderr, or with --status in its line.
outcome reported(const std::string& file, const std::string& report);

outcome update_one(const args& a, const std::string& file) {
  if (a.rebuild) return id3_write(file.c_str(), tags_json(a).c_str()) == 0 ? succeeded(file) : failure(file);
  std::string changes;
  if (changes_json(a, file, &changes) != 0) return failure(file);
  if (a.dry_run && !with_dry_run(&changes)) return failure(file);
  char* text = id3_update_report(file.c_str(), changes.c_str());
  if (!text) return failure(file);
  const std::string report = text;
  id3_free_string(text);
  return reported(file, report);
}

// The objects of the library's array of results, each as its text.
std::vector<std::string> elements_of(std::string_view array) {
  std::vector<std::string> out;
  int depth = 0;
  bool in_string = false;
  size_t start = 0;
  for (size_t i = 0; i < array.size(); i++) {
    const char c = array[i];
    if (in_string) {
      if (c == '\\') i++;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (depth++ == 1) start = i;
    } else if (c == '}' || c == ']') {
      if (--depth == 1) out.emplace_back(array.substr(start, i - start + 1));
    }
  }
  return out;
}

// A batch's result without its first member "path": the report of the
// file alone, as id3_update_report gives it.
std::string without_path(const std::string& result) {
  const std::string key = "{\"path\":\"";
  if (result.compare(0, key.size(), key) != 0) return result;
  size_t i = key.size();
  while (i < result.size() && result[i] != '"') i += result[i] == '\\' ? 2 : 1;
  return "{" + result.substr(i + 2);
}

// The updates of `files` (one group of a batch) as one call of
// id3_update_many, with each file's changes as the options make them: the
// outcome of each, in order, as update_one gives it. A path the library's
// JSON cannot carry (not UTF-8), and every file of a batch the library
// refuses as a whole (a change it will not take), go one by one, so that
// each file gets its own message.
std::vector<outcome> update_group(const args& a, const std::vector<std::string>& files) {
  std::vector<outcome> out(files.size());
  std::vector<size_t> in;
  std::string paths = "[", changes = "[";
  for (size_t i = 0; i < files.size(); i++) {
    const std::string& file = files[i];
    if (a.rebuild || !valid_utf8(file)) {
      out[i] = update_one(a, file);
      continue;
    }
    std::string ch;
    if (changes_json(a, file, &ch) != 0 || (a.dry_run && !with_dry_run(&ch))) {
      out[i] = failure(file);
      continue;
    }
    if (!in.empty()) {
      paths += ',';
      changes += ',';
    }
    append_json_string(paths, file);
    changes += ch;
    in.push_back(i);
  }
  if (in.empty()) return out;
  paths += ']';
  changes += ']';
  char* text = id3_update_many(paths.c_str(), changes.c_str(), nullptr);
  if (!text) {
    for (size_t i : in) out[i] = update_one(a, files[i]);
    return out;
  }
  const std::vector<std::string> results = elements_of(text);
  id3_free_string(text);
  for (size_t k = 0; k < in.size(); k++) {
    const std::string& file = files[in[k]];
    out[in[k]] = k < results.size() ? reported(file, results[k]) : failed(file, "internal: no result");
  }
  return out;
}

// One file's outcome from the library's report of its update (with a
// batch's "path" first and, on failure, "error" last).
outcome reported(const std::string& file, const std::string& text) {
  const std::string report = without_path(text);
  jvalue r;
  if (!parse_json(report, &r)) return failed(file, "internal: unreadable report");
  if (const jvalue* error = r.get("error")) return failed(file, error->text);
  const jvalue* dry = r.get("dry_run");
  if (dry && dry->text == "true") return {true, read_line(file, report.c_str()), ""};
  const jvalue* notes = r.get("notes");
  if (!notes || notes->items.empty()) return succeeded(file);
  if (status_lines) {
    std::string line = "{\"path\":";
    append_json_string(line, file);
    line += ",\"ok\":true,\"notes\":";
    append_json(line, *notes);
    return {true, line + "}\n", ""};
  }
  std::string err;
  for (const jvalue& n : notes->items) err += file + ": note: " + n.text + "\n";
  return {true, "", err};
}

unsigned default_jobs() {
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

void need_operands(const args& a, size_t n, bool at_least) {
  if (at_least ? a.operands.size() < n : a.operands.size() != n)
    throw usage_error{a.operands.size() < n ? "missing operand" : "too many operands"};
}

// ---- the files to work on ------------------------------------------------------

walk_options walk_of(const args& a) {
  walk_options o;
  o.recursive = a.recursive;
  o.follow = a.follow;
  o.null_input = a.null_input;
  return o;
}

// A failure of the work on an unchecked target (walk_options::defer_pick)
// is nothing at all where the walk would not have taken the file: the test
// the walk leaves to the work, made on the work's thread, and only where
// the work failed. `read_failed`: the work was id3_read_all.
outcome judged(const target& t, outcome o, pick how, bool read_failed = false) {
  if (!o.ok && t.unchecked && !picked(t.path, how, read_failed)) return {true, "", "", true};
  return o;
}

// Prints one outcome in its turn, with the progress line.
void emit_one(const outcome& o, progress& pr, tally* n) {
  if (o.skip) {
    n->skipped++;
    pr.after(true);
    return;
  }
  pr.before(!o.out.empty(), !o.err.empty());
  n->ok += o.ok;
  put(stdout, o.out);
  put(stderr, o.err);
  pr.after(o.ok);
}

// Runs `job` on every target on the runner and prints each outcome in
// input order, with the progress line.
tally run_over(const std::vector<target>& targets, std::vector<std::vector<size_t>> units,
               unsigned jobs, progress& pr, const std::function<outcome(const std::string&)>& job,
               pick how, bool read_failed = false) {
  tally n;
  pr.begin(targets.size());
  ordered_runner runner(targets.size(), std::move(units));
  runner.run(
      jobs,
      [&](size_t i) {
        const target& t = targets[i];
        return t.error.empty() ? judged(t, job(t.path), how, read_failed) : failed(t.path, t.error);
      },
      [&](const outcome& o) { emit_one(o, pr, &n); });
  pr.erase();
  return n;
}

// Runs the updates of `targets` as batches of the library (update_group)
// on the runner, one group of units at a time, and prints each outcome in
// input order, with the progress line.
tally update_over(const args& a, const std::vector<target>& targets,
                  std::vector<std::vector<size_t>> units, unsigned jobs, progress& pr, pick how) {
  tally n;
  pr.begin(targets.size());
  ordered_runner runner(targets.size(), groups_of(units, targets.size(), jobs));
  runner.run_units(
      jobs,
      [&](const std::vector<size_t>& group) {
        std::vector<outcome> out(group.size());
        std::vector<std::string> files;
        std::vector<size_t> at;
        for (size_t k = 0; k < group.size(); k++) {
          const target& t = targets[group[k]];
          if (!t.error.empty()) {
            out[k] = failed(t.path, t.error);
          } else {
            files.push_back(t.path);
            at.push_back(k);
          }
        }
        const std::vector<outcome> got = update_group(a, files);
        for (size_t j = 0; j < at.size(); j++) out[at[j]] = judged(targets[group[at[j]]], got[j], how);
        return out;
      },
      [&](const outcome& o) { emit_one(o, pr, &n); });
  pr.erase();
  return n;
}

std::vector<std::string> paths_of(const std::vector<target>& targets) {
  std::vector<std::string> paths;
  for (const target& t : targets) paths.push_back(t.path);
  return paths;
}

// ---- commands ----------------------------------------------------------------

// One JSON line per file, from `reader` (id3_read or id3_read_all), in
// input order whatever thread finishes first.
int print_each(const args& a, char* (*reader)(const char*), pick how) {
  need_operands(a, 1, true);
  progress pr(!a.quiet);
  // The read tells each file's kind itself, on the jobs, while the walk
  // goes on: the walk only lists directories.
  walk_options w = walk_of(a);
  w.defer_pick = true;
  const bool read_failed = reader == id3_read_all;
  tally n;
  size_t found = 0;
  stream_runner runner;
  runner.run(
      a.jobs ? a.jobs : default_jobs(),
      [&](const std::function<void(target&&)>& take) { walk_targets(a.operands, w, how, take); },
      [&](const target& t) {
        if (!t.error.empty()) return failed(t.path, t.error);
        char* json = reader(t.path.c_str());
        if (!json) return judged(t, failure(t.path), how, read_failed);
        outcome o{true, read_line(t.path, json), ""};
        id3_free_string(json);
        return o;
      },
      [&](const outcome& o, size_t so_far, bool walked) {
        found = so_far;
        if (walked) {
          pr.found_all(so_far);
        } else {
          pr.found(so_far);
        }
        emit_one(o, pr, &n);
      });
  pr.found_all(found);
  pr.erase();
  return n.all(found) ? 0 : 1;
}

// The six-tag view with the audio's duration and codec after it, taken
// from the full document's "audio" member (null where unknown).
char* read_with_audio(const char* path) {
  char* six = id3_read(path);
  if (!six) return nullptr;
  std::string line = six;
  id3_free_string(six);
  char* all = id3_read_all(path);
  if (!all) return nullptr;
  const std::string doc = all;
  id3_free_string(all);
  // The audio member is the document's last, of scalars only.
  const size_t at = doc.rfind("\"audio\":{");
  auto member = [&](const std::string& name) -> std::string {
    if (at == std::string::npos) return "null";
    const size_t k = doc.find("\"" + name + "\":", at);
    if (k == std::string::npos) return "null";
    const size_t v = k + name.size() + 3;
    size_t end = v;
    if (doc[v] == '"') {
      for (end = v + 1; end < doc.size() && doc[end] != '"'; end++)
        if (doc[end] == '\\') end++;
      end++;
    } else {
      end = doc.find_first_of(",}", v);
    }
    return doc.substr(v, end - v);
  };
  line.pop_back();  // the closing brace
  line += ",\"duration_ms\":" + member("duration_ms") + ",\"codec\":" + member("codec") + "}";
  char* out = static_cast<char*>(std::malloc(line.size() + 1));
  if (!out) throw std::bad_alloc();
  std::memcpy(out, line.c_str(), line.size() + 1);
  return out;
}

int cmd_read(const args& a) {
  return print_each(a, a.audio ? read_with_audio : id3_read, pick::six_tags);
}


int cmd_show(const args& a) { return print_each(a, id3_read_all, pick::lossless); }

int cmd_extract_picture(const args& a) {
  need_operands(a, 3, false);
  const std::string& file = a.operands[0];
  const std::string& index = a.operands[1];
  if (index.empty() || index.size() > 6 || index.find_first_not_of("0123456789") != std::string::npos)
    throw usage_error{"INDEX must be a picture's number, not '" + index + "'"};
  if (id3_extract_picture(file.c_str(), std::stoi(index), a.operands[2].c_str()) == 0) return 0;
  put(stderr, failure(file).err);
  return 1;
}

int cmd_extract_cover(const args& a) {
  need_operands(a, 2, false);
  const std::string& file = a.operands[0];
  if (id3_extract_cover(file.c_str(), a.operands[1].c_str()) == 0) return 0;
  put(stderr, failure(file).err);
  return 1;
}

int cmd_set_cover(const args& a) {
  need_operands(a, 2, false);
  const std::string& file = a.operands[0];
  if (id3_set_cover(file.c_str(), a.operands[1].c_str()) == 0) return 0;
  put(stderr, failure(file).err);
  return 1;
}


int cmd_write(const args& a) {
  need_operands(a, 1, false);
  if (a.has_json) check_tags_json(a.json);
  const outcome o = update_one(a, a.operands[0]);
  put(stdout, o.out);
  put(stderr, o.err);
  return o.ok ? 0 : 1;
}

int cmd_batch(const args& a) {
  need_operands(a, 1, true);
  if (a.has_json) check_tags_json(a.json);
  // A key given twice is bad usage, said once here rather than on a
  // worker thread for every file; only the pictures depend on the file.
  if (!a.rebuild) {
    args keys = a;
    keys.add_pictures.clear();
    keys.remove_pictures = false;
    std::string ignored;
    changes_json(keys, "", &ignored);
  }
  progress pr(!a.quiet);
  walk_options w = walk_of(a);
  w.defer_pick = true;
  const pick how = a.rebuild ? pick::six_tags : pick::lossless;
  const std::vector<target> targets = find_targets(a.operands, w, how, pr);
  const tally n = update_over(a, targets, units_by_file(paths_of(targets)),
                              a.jobs ? a.jobs : default_jobs(), pr, how);
  const size_t taken = targets.size() - n.skipped;
  std::fprintf(stderr, a.dry_run ? "%zu of %zu file%s would be written (dry run)\n" : "%zu of %zu file%s written\n",
               n.ok, taken, taken == 1 ? "" : "s");
  return n.all(targets.size()) ? 0 : 1;
}

// Every tag of every file goes; silent on success, as recover is, and with
// --dry-run one line per file of what would go.
int cmd_strip(const args& given) {
  need_operands(given, 1, true);
  args a = given;
  a.strip = true;
  progress pr(!a.quiet);
  walk_options w = walk_of(a);
  w.defer_pick = true;
  const std::vector<target> targets = find_targets(a.operands, w, pick::lossless, pr);
  const tally n = update_over(a, targets, units_by_file(paths_of(targets)),
                              a.jobs ? a.jobs : default_jobs(), pr, pick::lossless);
  return n.all(targets.size()) ? 0 : 1;
}

// Silent on success, as there is nothing to tell: the file is as it was
// before the interrupted update, or was never touched. One file at a time,
// as each may wait for an update that still runs.
int cmd_recover(const args& a) {
  need_operands(a, 1, true);
  progress pr(!a.quiet);
  const std::vector<target> targets = find_targets(a.operands, walk_of(a), pick::recover, pr);
  const tally n = run_over(
      targets, single_units(targets.size()), 1, pr,
      [](const std::string& file) { return id3_recover(file.c_str()) == 0 ? succeeded(file) : failure(file); },
      pick::recover);
  return n.all(targets.size()) ? 0 : 1;
}

struct command {
  const char* name;
  accepts takes;  // jobs, tags, walk, status, dry_run, layout
  int (*run)(const args&);
};

const command commands[] = {
    {"read", {true, false, true, true, false, false}, cmd_read},
    {"show", {true, false, true, true, false, false}, cmd_show},
    {"extract-picture", {}, cmd_extract_picture},
    {"extract-cover", {}, cmd_extract_cover},
    {"write", {false, true, false, true, true, true}, cmd_write},
    {"set-cover", {}, cmd_set_cover},
    {"batch", {true, true, true, true, true, true}, cmd_batch},
    {"strip", {true, false, true, true, true, true}, cmd_strip},
    {"recover", {false, false, true, true, false, false}, cmd_recover},
};

int finish(int status) {
  // A full disk or closed pipe on stdout is a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "mirelune-tag: cannot write the output: %s\n", std::strerror(errno));
    return status ? status : 1;
  }
  return status;
}

int run_main(int argc, char** argv) {
  try {
    if (argc < 2) throw usage_error{"no command given"};
    const std::string first = argv[1];
    if (first == "-h" || first == "--help") {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (first == "--version") {
      std::puts("mirelune-tag " MIRELUNE_VERSION);
      return 0;
    }
    for (const command& c : commands) {
      if (first != c.name) continue;
      const args a = parse(argc, argv, 2, c.takes);
      if (a.help) {
        std::fputs(usage_text, stdout);
        return 0;
      }
      if (a.version) {
        std::puts("mirelune-tag " MIRELUNE_VERSION);
        return 0;
      }
      status_lines = a.status;
      return c.run(a);
    }
    throw usage_error{"unknown command '" + first + "'"};
  } catch (const usage_error& e) {
    std::fprintf(stderr, "mirelune-tag: %s\n\n%s", e.what.c_str(), usage_text);
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Lines for a file or a pipe go out in large writes: one thread prints
  // what every job reads, and a write per few lines would hold it up. A
  // terminal keeps its lines as they come.
  static char out_buffer[1 << 16];
  if (!::isatty(1)) std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  try {
    return finish(run_main(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirelune-tag: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "mirelune-tag: unexpected failure\n");
  }
  return 1;
}
