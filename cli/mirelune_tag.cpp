// mirelune-tag: the command-line tool, a thin layer over the public C
// interface. It reads, writes and embeds tags file by file, optionally on
// several threads, and reports each failure as "PATH: message" (or as a
// JSON line with --status) with the library's own message while the other
// files are still processed. The files come from the operands, walked by
// file_walk.cpp; the changes object of an update is changes_text.cpp's;
// JSON texts are read by json_text.cpp; the help is help_text.cpp's and
// the progress line progress_line.cpp's.
//
// Exit status: 0 when every file succeeded, 1 when any failed, 2 for bad
// usage (one line naming it, and where the help is).

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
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

#include "changes_text.h"
#include "file_walk.h"
#include "help_text.h"
#include "json_text.h"
#include "mirelune_id3.h"
#include "progress_line.h"
#include "chapters_text.h"
#include "six_view.h"
#include "sniff.h"
#include "suggest.h"
#include "usage_error.h"

#ifndef MIRELUNE_VERSION
#define MIRELUNE_VERSION "unknown"
#endif

namespace {

using namespace mirelune_cli;

// The library's tags object with {"path": ...} put in front of its members.
std::string read_line(const std::string& path, const std::string& json) {
  std::string line = "{\"path\":";
  append_json_string(line, path);
  std::string_view rest(json);
  if (!rest.empty() && rest.front() == '{') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != '}') line += ',';
  line += rest;
  line += '\n';
  return line;
}

// ---- messages ----------------------------------------------------------------

// The library's message for a file named once: every line already begins
// with the file's path, so the path it repeats goes. "cannot open: PATH
// (No such file or directory)" becomes "cannot open: No such file or
// directory", "cannot update: PATH is locked ..." "cannot update: it is
// locked ...". A path the message names that is not the operand (a picture
// file, the journal beside it) stays.
std::string own_message(const std::string& path, const std::string& msg) {
  if (path.empty()) return msg;
  for (size_t at = msg.find(path); at != std::string::npos; at = msg.find(path, at + 1)) {
    if (at < 2 || msg.compare(at - 2, 2, ": ") != 0) continue;
    const size_t end = at + path.size();
    if (end == msg.size()) return msg.substr(0, at - 2);
    if (msg.compare(end, 2, " (") == 0 && msg.back() == ')')
      return msg.substr(0, at) + msg.substr(end + 2, msg.size() - end - 3);
    if (msg[end] == ' ') return msg.substr(0, at) + "it" + msg.substr(end);
  }
  return msg;
}

// A hint after the library's message where it can tell what was meant: a
// native name an ID3v2 tag has no text frame for is most often a user
// text frame's description.
std::string with_hint(const std::string& msg) {
  static const std::string head = "native field ", tail = " cannot hold text";
  const size_t at = msg.find(head);
  if (at == std::string::npos || msg.size() < at + head.size() + tail.size() ||
      msg.compare(msg.size() - tail.size(), tail.size(), tail) != 0)
    return msg;
  const std::string name = msg.substr(at + head.size(), msg.size() - tail.size() - at - head.size());
  if (name.empty() || name.find(':') != std::string::npos) return msg;
  return msg + " (did you mean TXXX:" + name + "?)";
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
  return failed(path, with_hint(own_message(path, *msg ? msg : "failed")));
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

// Gives the calling thread a table of descriptors of its own (a copy of
// the process's), so that its opens and closes never wait for another
// thread's: every open and close takes the table's lock, and a scan of
// many small files on every core spends much of its time waiting on it.
// The threads of a scan only open what they close themselves. Where it
// cannot be done the table stays shared, which is only slower.
void own_descriptors() { (void)::unshare(CLONE_FILES); }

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
      own_descriptors();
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
        workers.emplace_back([&] {
          own_descriptors();
          work(job);
        });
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

struct args {
  std::string command;
  std::vector<std::string> operands;
  unsigned jobs = 0;  // 0: not given
  edit_options edit;  // what an update changes
  bool rebuild = false;
  bool audio = false;       // read --audio
  bool recursive = false;   // -r
  bool follow = false;      // -L
  bool null_input = false;  // -0: "-" is NUL-separated paths on stdin
  std::vector<std::string> lists;  // --from-list FILE, in order
  bool quiet = false;
  bool status = false;
  bool dry_run = false;
  bool has_all = false;     // extract-picture --all DIR
  std::string all_dir;
  bool keys_json = false, keys_man = false;
  std::string encoding;     // read, show --encoding NAME; "": none
  bool help = false;
  bool version = false;
};

// The options a command takes beyond --help and --version.
struct accepts {
  bool jobs = false;     // -j
  bool tags = false;     // TAGS, --id3-version
  bool walk = false;     // -r, -L, -0, -q
  bool status = false;   // --status
  bool dry_run = false;  // --dry-run
  bool layout = false;   // --padding (and, with tags, --id3v1)
  bool audio = false;    // --audio
  bool quiet = false;    // -q without a walk
  bool all = false;      // --all DIR
  bool keys = false;     // --json, --man (keys)
  bool encoding = false; // --encoding
};

// The long and short names a command takes, for a hint at a misspelt one.
std::vector<std::string> option_names(const accepts& t) {
  std::vector<std::string> n = {"--help", "--version"};
  auto add = [&](bool on, std::initializer_list<const char*> names) {
    if (on) n.insert(n.end(), names.begin(), names.end());
  };
  add(t.jobs, {"--jobs"});
  add(t.tags, {"--title", "--artist", "--album", "--genre", "--date", "--track", "--json", "--set",
               "--delete", "--add-picture", "--remove-pictures", "--changes", "--chapters", "--rebuild",
               "--id3-version"});
  add(t.walk, {"--recursive", "--null", "--quiet"});
  add(t.quiet, {"--quiet"});
  add(t.status, {"--status"});
  add(t.dry_run, {"--dry-run"});
  add(t.layout, {"--padding"});
  add(t.layout && t.tags, {"--id3v1"});
  add(t.audio, {"--audio"});
  add(t.all, {"--all"});
  add(t.keys, {"--json", "--man"});
  add(t.encoding, {"--encoding"});
  return n;
}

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
  for (const char* t : six_names)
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
args parse(int argc, char** argv, int first, const accepts& takes) {
  const bool takes_jobs = takes.jobs, takes_tags = takes.tags;
  args a;
  edit_options& e = a.edit;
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
    } else if (takes.audio && name == "--audio") {
      no_value();
      a.audio = true;
    } else if (takes.walk && (name == "--recursive" || name == "--null" || name == "--quiet")) {
      no_value();
      (name == "--recursive" ? a.recursive : name == "--null" ? a.null_input : a.quiet) = true;
    } else if (takes.walk && name == "--from-list") {
      a.lists.push_back(take_value());
    } else if (takes.quiet && (name == "-q" || name == "--quiet")) {
      no_value();
      a.quiet = true;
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
      e.padding = std::stol(v);
    } else if (takes.layout && takes_tags && name == "--id3v1") {
      e.id3v1 = take_value();
      if (e.id3v1 != "keep" && e.id3v1 != "remove" && e.id3v1 != "add")
        throw usage_error{"--id3v1 takes keep, remove or add, not '" + e.id3v1 + "'"};
    } else if (takes_tags && name == "--id3-version") {
      e.id3_version = take_value();
      if (e.id3_version != "2.3" && e.id3_version != "2.4")
        throw usage_error{"--id3-version takes 2.3 or 2.4, not '" + e.id3_version + "'"};
    } else if (takes_jobs && (name == "-j" || name == "--jobs")) {
      a.jobs = parse_jobs(take_value());
    } else if (takes.all && name == "--all") {
      a.all_dir = take_value();
      a.has_all = true;
      if (a.all_dir.empty()) throw usage_error{"--all needs a DIR"};
    } else if (takes.keys && (name == "--json" || name == "--man")) {
      no_value();
      (name == "--json" ? a.keys_json : a.keys_man) = true;
    } else if (takes_tags && name == "--json") {
      e.json = take_value();
      e.has_json = true;
    } else if (takes_tags && name == "--changes") {
      e.changes = take_value();
      e.has_changes = true;
    } else if (takes_tags && name == "--set") {
      const std::string kv = take_value();
      const size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) throw usage_error{"--set needs KEY=VALUE, not '" + kv + "'"};
      if (!valid_utf8(kv)) throw usage_error{"--set needs UTF-8 text"};
      e.edits.push_back({kv.substr(0, eq), false, kv.substr(eq + 1)});
    } else if (takes_tags && name == "--delete") {
      const std::string k = take_value();
      if (k.empty() || !valid_utf8(k)) throw usage_error{"--delete needs a KEY"};
      e.edits.push_back({k, true, ""});
    } else if (takes_tags && name == "--add-picture") {
      e.add_pictures.push_back(parse_picture(take_value()));
    } else if (takes_tags && name == "--chapters") {
      const std::string file = take_value();
      std::string text, error;
      if (!read_text_file(file, &text)) throw usage_error{"--chapters: cannot read " + file};
      if (!chapters_members(text, &e.chapters, &error)) throw usage_error{"--chapters: " + file + ": " + error};
      e.has_chapters = true;
    } else if (takes.encoding && name == "--encoding") {
      a.encoding = take_value();
      if (a.encoding.empty() || !valid_utf8(a.encoding)) throw usage_error{"--encoding needs a code page NAME"};
    } else if (takes_tags && name == "--remove-pictures") {
      no_value();
      e.remove_pictures = true;
    } else if (takes_tags && name == "--rebuild") {
      no_value();
      a.rebuild = true;
    } else {
      bool known = false;
      if (takes_tags && name.rfind("--", 0) == 0)
        for (const char* t : six_names)
          if (name.compare(2, std::string::npos, t) == 0) {
            e.six[t] = take_value();
            if (!valid_utf8(e.six[t])) throw usage_error{name + " needs UTF-8 text"};
            known = true;
            break;
          }
      if (!known) throw usage_error{"unknown option '" + name + "'" + did_you_mean(name, option_names(takes))};
    }
  }
  if (a.help || a.version) return a;
  if (a.follow && !a.recursive) throw usage_error{"-L is for a walk: give -r too"};
  if (a.null_input && std::count(a.operands.begin(), a.operands.end(), "-") > 1)
    throw usage_error{"'-' (standard input) may be given once"};
  if (a.keys_json && a.keys_man) throw usage_error{"--json and --man cannot be combined"};
  if (takes_tags) {
    if (e.has_json && !e.six.empty())
      throw usage_error{"--json cannot be combined with --title, --artist, ... options"};
    if (!e.has_json && e.six.empty() && !e.beyond_six())
      throw usage_error{"no tags given (--json TEXT or --title TEXT, ...)"};
    if (a.rebuild && e.beyond_six())
      throw usage_error{"--rebuild takes only the six tags (--json or --title, ...)"};
    if (a.rebuild && a.dry_run)
      throw usage_error{"--dry-run shows the changes of an update, not of --rebuild"};
  }
  return a;
}

// The tags options as one JSON object, in the library's member order.
std::string tags_json(const args& a) {
  if (a.edit.has_json) return a.edit.json;
  std::string j = "{";
  for (const char* t : six_names) {
    auto it = a.edit.six.find(t);
    if (it == a.edit.six.end()) continue;
    if (j.size() > 1) j += ',';
    append_json_string(j, t);
    j += ':';
    append_json_string(j, it->second);
  }
  return j + "}";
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
// update prints the report's notes (values stored in a closer form,
// options that change nothing for the file's format) on stderr, or with
// --status in its line.
outcome reported(const std::string& file, const std::string& text);

outcome update_one(const args& a, const changes_text* changes, const std::string& file) {
  if (a.rebuild) return id3_write(file.c_str(), tags_json(a).c_str()) == 0 ? succeeded(file) : failure(file);
  std::string text;
  if (changes->for_file(file, &text) != 0) return failure(file);
  if (a.dry_run && !with_dry_run(&text)) return failure(file);
  char* report_text = id3_update_report(file.c_str(), text.c_str());
  if (!report_text) return failure(file);
  const std::string report = report_text;
  id3_free_string(report_text);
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
std::vector<outcome> update_group(const args& a, const changes_text* changes,
                                  const std::vector<std::string>& files) {
  std::vector<outcome> out(files.size());
  std::vector<size_t> in;
  std::string paths = "[", texts = "[";
  for (size_t i = 0; i < files.size(); i++) {
    const std::string& file = files[i];
    if (a.rebuild || !valid_utf8(file)) {
      out[i] = update_one(a, changes, file);
      continue;
    }
    std::string ch;
    if (changes->for_file(file, &ch) != 0 || (a.dry_run && !with_dry_run(&ch))) {
      out[i] = failure(file);
      continue;
    }
    if (!in.empty()) {
      paths += ',';
      texts += ',';
    }
    append_json_string(paths, file);
    texts += ch;
    in.push_back(i);
  }
  if (in.empty()) return out;
  paths += ']';
  texts += ']';
  char* text = id3_update_many(paths.c_str(), texts.c_str(), nullptr);
  if (!text) {
    for (size_t i : in) out[i] = update_one(a, changes, files[i]);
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
  if (const jvalue* error = r.get("error")) return failed(file, with_hint(own_message(file, error->text)));
  const jvalue* dry = r.get("dry_run");
  if (dry && dry->text == "true") return {true, read_line(file, report), ""};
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

unsigned jobs_of(const args& a) {
  if (a.jobs) return a.jobs;
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

void need_operands(const args& a, size_t n, bool at_least) {
  // Files named in lists count for those who take any number.
  if (at_least && !a.lists.empty()) return;
  if (at_least ? a.operands.size() < n : a.operands.size() != n)
    throw usage_error{a.operands.size() < n ? "missing operand" : "too many operands"};
}

// ---- the files to work on ------------------------------------------------------

walk_options walk_of(const args& a) {
  walk_options o;
  o.recursive = a.recursive;
  o.follow = a.follow;
  o.null_input = a.null_input;
  o.lists = a.lists;
  return o;
}

// The files of a run and how many the walk passed over as not audio.
struct run_files {
  std::vector<target> targets;
  size_t skipped = 0;
};

// `stdin_file`: an operand "-" is standard input itself (show), not a
// file of that name.
walk_options walk_for(const args& a, bool stdin_file) {
  walk_options walk = walk_of(a);
  walk.stdin_file = stdin_file && !a.null_input;
  if (walk.stdin_file && std::count(a.operands.begin(), a.operands.end(), "-") > 1)
    throw usage_error{"'-' (standard input) may be given once"};
  return walk;
}

// `defer`: the work tells each walked file's kind itself
// (walk_options::defer_pick), and counts those it passes over.
run_files files_of(const args& a, pick how, progress& pr, bool stdin_file = false, bool defer = false) {
  run_files f;
  walk_options walk = walk_for(a, stdin_file);
  walk.defer_pick = defer;
  f.targets = find_targets(a.operands, walk, how, pr, &f.skipped);
  return f;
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
               pick how) {
  tally n;
  pr.begin(targets.size());
  ordered_runner runner(targets.size(), std::move(units));
  runner.run(
      jobs,
      [&](size_t i) {
        const target& t = targets[i];
        return t.error.empty() ? judged(t, job(t.path), how) : failed(t.path, t.error);
      },
      [&](const outcome& o) { emit_one(o, pr, &n); });
  pr.erase();
  return n;
}

// Runs the updates of `targets` as batches of the library (update_group)
// on the runner, one group of units at a time, and prints each outcome in
// input order, with the progress line.
tally update_over(const args& a, const changes_text* changes, const std::vector<target>& targets,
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
        const std::vector<outcome> got = update_group(a, changes, files);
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

// How a run went: the files it took and worked on, and those a walk
// passed over as not audio (told by the walk, or by the work itself).
struct run_count {
  size_t ok = 0, taken = 0, skipped = 0;
};

run_count count_of(const run_files& f, const tally& n) {
  return {n.ok, f.targets.size() - n.skipped, f.skipped + n.skipped};
}

// "K of N files VERB" on stderr, with what a walk passed over as not audio.
void tell_count(const run_count& c, const char* verb) {
  const size_t n = c.taken;
  std::string line = std::to_string(c.ok) + " of " + std::to_string(n) + (n == 1 ? " file " : " files ") + verb;
  if (c.skipped)
    line += "; " + std::to_string(c.skipped) + (c.skipped == 1 ? " other file" : " other files") +
            " skipped as not audio";
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The count after a walk that reads or fixes files, where something
// failed: the files named one by one are told by their own lines, and a
// clean run prints nothing but its output.
int finish_run(const args& a, const run_count& c, const char* verb) {
  if (c.ok == c.taken) return 0;
  if (a.recursive) tell_count(c, verb);
  return 1;
}

// Every target updated as the options ask, in groups written by the
// library as one batch each, on the runner, each outcome printed in its
// place. The one loop every update of many files runs through (write,
// batch, strip).
tally update_all(const args& a, const changes_text* changes, const std::vector<target>& targets,
                 progress& pr) {
  return update_over(a, changes, targets, units_by_file(paths_of(targets)), jobs_of(a), pr, pick::audio);
}

// ---- output files --------------------------------------------------------------

// Runs `write` with a path for the output `out`: `out` itself, or for "-"
// a memory file whose bytes then go to standard output, which may be a
// pipe, a terminal or a file opened for appending (none of which the
// library's own opening of a path would serve as it should). -1 with a
// message when the write fails.
int write_output(const std::string& out, const std::function<int(const char*)>& write) {
  if (out != "-") return write(out.c_str());
  const int fd = ::memfd_create("mirelune-tag", MFD_CLOEXEC);
  if (fd < 0) {
    id3_set_error("cannot make room for the picture: %s", std::strerror(errno));
    return -1;
  }
  int rc = write(("/proc/self/fd/" + std::to_string(fd)).c_str());
  if (rc == 0) {
    char buf[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        id3_set_error("cannot read the picture back: %s", std::strerror(errno));
        rc = -1;
        break;
      }
      if (n == 0) break;
      std::fwrite(buf, 1, size_t(n), stdout);
      at += n;
    }
  }
  ::close(fd);
  return rc;
}

// Picture bytes never go to a terminal.
void refuse_terminal(const std::string& out) {
  if (out == "-" && ::isatty(STDOUT_FILENO))
    throw usage_error{"standard output is a terminal: give an OUT file, or send \"-\" to a pipe or a file"};
}

// The short names of the 21 picture types of ID3v2 (APIC), which FLAC,
// Ogg and the others share, for the names --all gives.
const char* const picture_type_names[21] = {
    "other",          "icon",           "other-icon",         "front",
    "back",           "leaflet",        "media",              "lead-artist",
    "artist",         "conductor",      "band",               "composer",
    "lyricist",       "recording-location", "during-recording", "during-performance",
    "screen-capture", "fish",           "illustration",       "band-logo",
    "publisher-logo"};

std::string picture_type_name(const std::string& type) {
  if (!type.empty() && type.size() <= 2 && type.find_first_not_of("0123456789") == std::string::npos &&
      std::stoi(type) <= 20)
    return picture_type_names[std::stoi(type)];
  return "type" + type;
}

std::string picture_extension(std::string mime) {
  for (char& c : mime) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (mime == "image/jpeg" || mime == "image/jpg" || mime == "image/pjpeg") return "jpg";
  if (mime == "image/png") return "png";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  if (mime == "image/bmp" || mime == "image/x-ms-bmp") return "bmp";
  if (mime == "image/tiff") return "tiff";
  return "bin";
}

// ---- commands ----------------------------------------------------------------

// One JSON line per file from `reader`, in input order whatever thread
// finishes first. The read tells each walked file's kind itself, on the
// jobs, while the walk goes on: the walk only lists directories, and the
// first files are read before the last are found. `read_all`: the reader
// is id3_read_all's, whose failure already says the library cannot read
// the file.
int print_each(const args& a, const char* verb, const std::function<outcome(const std::string&)>& reader,
               bool stdin_file = false, bool read_all = false) {
  need_operands(a, 1, true);
  progress pr(!a.quiet);
  walk_options w = walk_for(a, stdin_file);
  w.defer_pick = true;
  tally n;
  size_t found = 0;
  stream_runner runner;
  runner.run(
      jobs_of(a),
      [&](const std::function<void(target&&)>& take) { walk_targets(a.operands, w, pick::audio, take); },
      [&](const target& t) {
        if (!t.error.empty()) return failed(t.path, t.error);
        return judged(t, reader(t.path), pick::audio, read_all);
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
  return finish_run(a, {n.ok, found - n.skipped, n.skipped}, verb);
}

// The read options of --encoding, as id3_read_all_with takes them; "" for none.
std::string read_options(const args& a) {
  if (a.encoding.empty()) return "";
  std::string o = "{\"latin1_as\":";
  append_json_string(o, a.encoding);
  return o + "}";
}

// The document of a file: with --encoding, its Latin-1 texts read in
// that code page.
char* document_of(const args& a, const std::string& file) {
  if (a.encoding.empty()) return id3_read_all(file.c_str());
  return id3_read_all_with(file.c_str(), read_options(a).c_str());
}

// The full document of a file, parsed; false with the library's message.
bool read_document(const std::string& file, jvalue* doc, const args* a = nullptr) {
  char* json = a ? document_of(*a, file) : id3_read_all(file.c_str());
  if (!json) return false;
  const bool ok = parse_json(json, doc);
  id3_free_string(json);
  if (!ok) id3_set_error("internal: unreadable document");
  return ok;
}

// The six tags of a file: the six-tag reader's for the formats it knows,
// else the same members made from the full document (six_view.h). With
// --audio, the duration and codec of the document's "audio" after them.
outcome read_one(const args& a, const std::string& file) {
  // A code page is the full reader's alone.
  const bool six = six_tag_reader_fits(file) && a.encoding.empty();
  std::string line;
  if (six) {
    char* json = id3_read(file.c_str());
    if (!json) return failure(file);
    line = json;
    id3_free_string(json);
  }
  jvalue doc;
  if ((!six || a.audio) && !read_document(file, &doc, &a)) return failure(file);
  if (!six) line = six_tags_of(doc);
  if (a.audio) {
    const jvalue* audio = doc.get("audio");
    const jvalue* ms = audio ? audio->get("duration_ms") : nullptr;
    const jvalue* codec = audio ? audio->get("codec") : nullptr;
    line.pop_back();  // the closing brace
    line += ",\"duration_ms\":";
    ms ? append_json(line, *ms) : void(line += "null");
    line += ",\"codec\":";
    codec ? append_json(line, *codec) : void(line += "null");
    line += '}';
  }
  return {true, read_line(file, line), ""};
}

int cmd_read(const args& a) {
  return print_each(a, "read", [&](const std::string& file) { return read_one(a, file); });
}

int cmd_show(const args& a) {
  const bool stdin_file = !a.null_input;
  return print_each(
      a, "read",
      [&](const std::string& file) -> outcome {
        // Standard input is read through its descriptor: a pipe has no name
        // to open.
        char* json = stdin_file && file == stdin_target ? id3_read_all_fd(0) : document_of(a, file);
        if (!json) return failure(file);
        outcome o{true, read_line(file, json), ""};
        id3_free_string(json);
        return o;
      },
      true, a.encoding.empty());
}

// The chapters of one file as lines, the form --chapters reads back.
int cmd_chapters(const args& a) {
  need_operands(a, 1, false);
  const std::string& file = a.operands[0];
  char* json = id3_read_all(file.c_str());
  if (!json) {
    put(stderr, failure(file).err);
    return 1;
  }
  std::string lines;
  const bool ok = chapter_lines(json, &lines);
  id3_free_string(json);
  if (!ok) {
    put(stderr, failed(file, "internal: unreadable document").err);
    return 1;
  }
  put(stdout, lines);
  return 0;
}

int report_one(const std::string& file, int rc) {
  if (rc == 0) return 0;
  put(stderr, failure(file).err);
  return 1;
}

// Every picture of FILE into DIR, named NN-TYPE.EXT in the order "show"
// lists them; the directory is made when missing.
int extract_all(const args& a) {
  const std::string& file = a.operands[0];
  jvalue doc;
  if (!read_document(file, &doc)) return report_one(file, -1);
  const jvalue* pictures = doc.get("pictures");
  if (!pictures || pictures->items.empty()) {
    std::fprintf(stderr, "%s: no pictures\n", file.c_str());
    return 1;
  }
  const std::string& dir = a.all_dir;
  struct stat st;
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "%s: cannot make directory: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s: not a directory\n", dir.c_str());
    return 1;
  }
  const size_t width = std::max<size_t>(2, std::to_string(pictures->items.size() - 1).size());
  int status = 0;
  for (size_t i = 0; i < pictures->items.size(); i++) {
    const jvalue& p = pictures->items[i];
    const jvalue* type = p.get("type");
    const jvalue* mime = p.get("mime");
    std::string index = std::to_string(i);
    index.insert(0, width - index.size(), '0');
    const std::string name = index + "-" + picture_type_name(type ? type->text : "") + "." +
                             picture_extension(mime ? mime->text : "");
    const std::string out = (dir.back() == '/' ? dir : dir + "/") + name;
    status |= report_one(file, id3_extract_picture(file.c_str(), int(i), out.c_str()));
  }
  return status;
}

int cmd_extract_picture(const args& a) {
  if (a.has_all) {
    need_operands(a, 1, false);
    return extract_all(a);
  }
  need_operands(a, 3, false);
  const std::string& file = a.operands[0];
  const std::string& index = a.operands[1];
  if (index.empty() || index.size() > 6 || index.find_first_not_of("0123456789") != std::string::npos)
    throw usage_error{"INDEX must be a picture's number, not '" + index + "'"};
  refuse_terminal(a.operands[2]);
  return report_one(file, write_output(a.operands[2], [&](const char* out) {
                      return id3_extract_picture(file.c_str(), std::stoi(index), out);
                    }));
}

// The six-tag reader's picture for the formats it knows; for the others
// the front cover, else the first picture.
int cmd_extract_cover(const args& a) {
  need_operands(a, 2, false);
  const std::string& file = a.operands[0];
  refuse_terminal(a.operands[1]);
  if (six_tag_reader_fits(file))
    return report_one(file, write_output(a.operands[1], [&](const char* out) {
                        return id3_extract_cover(file.c_str(), out);
                      }));
  jvalue doc;
  if (!read_document(file, &doc)) return report_one(file, -1);
  const int index = cover_index(doc);
  if (index < 0) {
    id3_set_error("no cover art");
    return report_one(file, -1);
  }
  return report_one(file, write_output(a.operands[1], [&](const char* out) {
                      return id3_extract_picture(file.c_str(), index, out);
                    }));
}

int cmd_set_cover(const args& a) {
  need_operands(a, 2, false);
  const std::string& file = a.operands[0];
  return report_one(file, id3_set_cover(file.c_str(), a.operands[1].c_str()));
}

// What write and batch share: the checks made once, then every file.
struct update_run {
  run_files files;
  run_count count;
};

update_run run_updates(const args& a, pick how) {
  if (a.edit.has_json) check_tags_json(a.edit.json);
  // Bad usage (a key given twice, an unknown key) is told here, once,
  // rather than on a worker thread for every file.
  std::unique_ptr<changes_text> changes;
  if (!a.rebuild) changes = std::make_unique<changes_text>(a.edit);
  progress pr(!a.quiet);
  update_run r;
  r.files = files_of(a, how, pr, false, true);
  r.count = count_of(r.files, update_all(a, changes.get(), r.files.targets, pr));
  return r;
}

int cmd_write(const args& a) {
  need_operands(a, 1, true);
  const update_run r = run_updates(a, pick::audio);
  return finish_run(a, r.count, a.dry_run ? "would be written (dry run)" : "written");
}

int cmd_batch(const args& a) {
  need_operands(a, 1, true);
  const update_run r = run_updates(a, pick::audio);
  tell_count(r.count, a.dry_run ? "would be written (dry run)" : "written");
  return r.count.ok == r.count.taken ? 0 : 1;
}

// Every tag of every file goes; silent on success, as recover is, and with
// --dry-run one line per file of what would go.
int cmd_strip(const args& given) {
  need_operands(given, 1, true);
  args a = given;
  a.edit.strip = true;
  const update_run r = run_updates(a, pick::audio);
  return finish_run(a, r.count, a.dry_run ? "would be stripped (dry run)" : "stripped");
}

// Silent on success, as there is nothing to tell: the file is as it was
// before the interrupted update, or was never touched. One file at a time,
// as each may wait for an update that still runs.
int cmd_recover(const args& a) {
  need_operands(a, 1, true);
  progress pr(!a.quiet);
  const run_files f = files_of(a, pick::recover, pr);
  const tally n = run_over(
      f.targets, single_units(f.targets.size()), 1, pr,
      [](const std::string& file) { return id3_recover(file.c_str()) == 0 ? succeeded(file) : failure(file); },
      pick::recover);
  return finish_run(a, count_of(f, n), "recovered");
}

// ---- keys ----------------------------------------------------------------------

// The tag formats as the manual page names them.
std::string tag_title(const std::string& tag) {
  if (tag.rfind("id3v", 0) == 0) return "ID3" + tag.substr(3);
  if (tag == "vorbis") return "Vorbis";
  if (tag == "matroska") return "Matroska";
  if (tag == "apev2") return "APEv2";
  std::string s = tag;
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Text for roff: backslashes and hyphens escaped, "©" and other letters
// beyond ASCII as groff's named or numbered characters.
std::string roff(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = s[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c < 0x80) {
      out += char(c);
    } else {
      // One UTF-8 sequence as its code point.
      const int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
      uint32_t cp = c & (0x3f >> extra);
      for (int k = 1; k <= extra && i + 1 < s.size(); k++) cp = cp << 6 | (uint8_t(s[++i]) & 0x3f);
      char buf[16];
      std::snprintf(buf, sizeof buf, cp == 0xa9 ? "\\(co" : "\\[u%04X]", unsigned(cp));
      out += buf;
    }
  }
  return out;
}

// Characters, not bytes, for the table's columns.
size_t text_width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

int cmd_keys(const args& a) {
  if (a.operands.size() > 1) throw usage_error{"too many operands"};
  const char* format = a.operands.empty() ? nullptr : a.operands[0].c_str();
  char* text = id3_keys(format);
  if (!text) throw usage_error{id3_last_error()};
  const std::string json = text;
  id3_free_string(text);
  if (a.keys_json) {
    std::printf("%s\n", json.c_str());
    return 0;
  }
  jvalue doc;
  if (!parse_json(json, &doc) || !doc.get("tags") || !doc.get("keys"))
    throw std::runtime_error("unreadable list of keys");
  std::vector<std::string> tags;
  for (const jvalue& t : doc.get("tags")->items) tags.push_back(t.text);
  // One row per key: the key, then its home in each tag format ("-" none).
  std::vector<std::vector<std::string>> rows;
  for (const jvalue& k : doc.get("keys")->items) {
    const jvalue* key = k.get("key");
    const jvalue* homes = k.get("homes");
    if (!key || !homes) continue;
    std::vector<std::string> row = {key->text};
    for (const std::string& t : tags) {
      const jvalue* h = homes->get(t);
      row.push_back(h && h->kind == jvalue::string_v ? h->text : "-");
    }
    rows.push_back(std::move(row));
  }
  if (a.keys_man) {
    for (const auto& row : rows) {
      std::printf(".TP\n.B %s\n", roff(row[0]).c_str());
      std::string line;
      for (size_t i = 0; i < tags.size(); i++) {
        // Both ID3v2 versions in one where they agree.
        std::string title = tag_title(tags[i]);
        if (tags[i] == "id3v2.4" && i + 1 < tags.size() && tags[i + 1] == "id3v2.3" && row[i + 1] == row[i + 2]) {
          title = "ID3v2";
          i++;
        }
        const std::string& home = row[i + 1];
        // "\%" keeps a name from being hyphenated where a line breaks.
        line += (line.empty() ? "" : "; ") + roff(title) + ": " + (home == "-" ? "no place" : "\\%" + roff(home));
      }
      std::printf("%s\n", line.c_str());
    }
    return 0;
  }
  std::vector<std::string> header = {"KEY"};
  for (const std::string& t : tags) header.push_back(tag_title(t));
  rows.insert(rows.begin(), header);
  std::vector<size_t> widths(header.size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); i++) widths[i] = std::max(widths[i], text_width(row[i]));
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); i++) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - text_width(row[i]) + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// ---- the command table -----------------------------------------------------------

int cmd_help(const args& a);

struct command {
  const char* name;
  accepts takes;
  int (*run)(const args&);
};

accepts takes(std::initializer_list<bool accepts::*> what) {
  accepts t;
  for (bool accepts::*w : what) t.*w = true;
  return t;
}

const command commands[] = {
    {"read", takes({&accepts::jobs, &accepts::walk, &accepts::status, &accepts::audio, &accepts::encoding}),
     cmd_read},
    {"show", takes({&accepts::jobs, &accepts::walk, &accepts::status, &accepts::encoding}), cmd_show},
    {"extract-picture", takes({&accepts::all}), cmd_extract_picture},
    {"extract-cover", {}, cmd_extract_cover},
    {"write",
     takes({&accepts::jobs, &accepts::tags, &accepts::status, &accepts::dry_run, &accepts::layout,
            &accepts::quiet}),
     cmd_write},
    {"set-cover", {}, cmd_set_cover},
    {"batch",
     takes({&accepts::jobs, &accepts::tags, &accepts::walk, &accepts::status, &accepts::dry_run,
            &accepts::layout}),
     cmd_batch},
    {"strip", takes({&accepts::jobs, &accepts::walk, &accepts::status, &accepts::dry_run, &accepts::layout}),
     cmd_strip},
    {"recover", takes({&accepts::walk, &accepts::status}), cmd_recover},
    {"keys", takes({&accepts::keys}), cmd_keys},
    {"chapters", {}, cmd_chapters},
    {"help", {}, cmd_help},
};

std::string unknown_command(const std::string& name) {
  return "unknown command '" + name + "'" + did_you_mean(name, command_names());
}

int cmd_help(const args& a) {
  if (a.operands.size() > 1) throw usage_error{"too many operands"};
  if (a.operands.empty()) {
    std::fputs(tool_help().c_str(), stdout);
    return 0;
  }
  const std::string help = command_help(a.operands[0]);
  if (help.empty()) throw usage_error{unknown_command(a.operands[0])};
  std::fputs(help.c_str(), stdout);
  return 0;
}

int finish(int status) {
  // A full disk or closed pipe on stdout is a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "mirelune-tag: cannot write the output: %s\n", std::strerror(errno));
    return status ? status : 1;
  }
  return status;
}

int run_main(int argc, char** argv) {
  std::string in;  // the command, once known: its help is the hint
  try {
    if (argc < 2) throw usage_error{"no command given"};
    const std::string first = argv[1];
    if (first == "-h" || first == "--help") {
      std::fputs(tool_help().c_str(), stdout);
      return 0;
    }
    if (first == "--version") {
      std::puts("mirelune-tag " MIRELUNE_VERSION);
      return 0;
    }
    for (const command& c : commands) {
      if (first != c.name) continue;
      in = c.name;
      args a = parse(argc, argv, 2, c.takes);
      a.command = c.name;
      if (a.help) {
        std::fputs(command_help(c.name).c_str(), stdout);
        return 0;
      }
      if (a.version) {
        std::puts("mirelune-tag " MIRELUNE_VERSION);
        return 0;
      }
      status_lines = a.status;
      return c.run(a);
    }
    throw usage_error{unknown_command(first)};
  } catch (const usage_error& e) {
    std::fprintf(stderr, "mirelune-tag: %s\nTry 'mirelune-tag %s--help' for more information.\n", e.what.c_str(),
                 in.empty() ? "" : (in + " ").c_str());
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
