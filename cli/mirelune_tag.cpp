// mirelune-tag: the command-line tool, a thin layer over the public C
// interface. It reads, writes and embeds tags file by file, optionally on
// several threads, and reports each failure as "PATH: message" with the
// library's own message while the other files are still processed.
//
// Exit status: 0 when every file succeeded, 1 when any failed, 2 for bad
// usage.

#include <algorithm>
#include <atomic>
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
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mirelune_id3.h"

#ifndef MIRELUNE_VERSION
#define MIRELUNE_VERSION "unknown"
#endif

namespace {

// ---- usage ---------------------------------------------------------------

const char usage_text[] =
    "Usage: mirelune-tag COMMAND [ARGS]\n"
    "\n"
    "Reads and writes the tags of MP3, FLAC and MP4/M4A files (MP4 read only).\n"
    "\n"
    "Commands:\n"
    "  read [-j N] [--audio] FILE...\n"
    "                              print the six tags of each FILE as one JSON\n"
    "                              object per line, in the order given; --audio\n"
    "                              adds the duration (ms) and the codec\n"
    "  show [-j N] FILE...         print every tag, picture and field of each FILE\n"
    "                              as one JSON object per line (the full document)\n"
    "  extract-cover FILE OUT      save the picture embedded in FILE to OUT\n"
    "  extract-picture FILE INDEX OUT\n"
    "                              save picture INDEX (from 0, in the order \"show\"\n"
    "                              lists them) to OUT\n"
    "  write TAGS FILE             change TAGS in FILE (MP3, FLAC), keeping\n"
    "                              everything else byte for byte\n"
    "  set-cover FILE IMAGE        embed IMAGE as the picture of FILE (MP3, FLAC);\n"
    "                              labelled PNG or JPEG by its first bytes\n"
    "  batch TAGS [-j N] FILE...   write TAGS into every FILE, then print\n"
    "                              \"K of N files written\" on stderr\n"
    "  recover FILE...             roll back what an interrupted update of each\n"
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
    "Options:\n"
    "  -j N, --jobs N   work on N files at once (default: the number of processors)\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Each line of \"read\" and \"show\" is the library's JSON with the file's path\n"
    "as its first member \"path\". Failures are printed as \"FILE: message\" on\n"
    "stderr and the other files are still processed.\n"
    "Exit status: 0 when every file succeeded, 1 when any failed, 2 for bad usage.\n";

// Thrown by the argument parser; main prints it with the usage and exits 2.
struct usage_error {
  std::string what;
};

// ---- JSON text -----------------------------------------------------------

// Appends `s` as a JSON string, escaped as the library escapes its own
// texts. Control characters are escaped; other
// bytes pass through unchanged, as in the library's own output, so a path
// that is not valid UTF-8 keeps its exact bytes.
void append_json_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), which the library's strict JSON reader demands.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= size_t(extra)) return false;
    for (int k = 1; k <= extra; k++) {
      const unsigned char d = s[i + k];
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += size_t(extra) + 1;
  }
  return true;
}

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
};

outcome failure(const std::string& path) {
  const char* msg = id3_last_error();
  return {false, "", path + ": " + (*msg ? msg : "failed") + "\n"};
}

// Runs `job(i)` for every i of every unit on up to `jobs` threads and hands
// the outcomes to `emit` in index order, each as soon as it and all before
// it are done, so output streams in input order whatever finishes first.
// The indices of one unit run one after another on one thread.
class ordered_runner {
 public:
  ordered_runner(size_t n, std::vector<std::vector<size_t>> units)
      : units_(std::move(units)), slots_(n), done_(n, 0) {}

  void run(unsigned jobs, const std::function<outcome(size_t)>& job,
           const std::function<void(const outcome&)>& emit) {
    std::vector<std::thread> threads;
    const size_t helpers = std::min<size_t>(jobs, units_.size());
    for (size_t t = 1; t < helpers; t++) {
      try {
        threads.emplace_back([&] { work(job, nullptr); });
      } catch (...) {
        break;  // fewer threads; this one still does the rest
      }
    }
    work(job, &emit);
    std::unique_lock<std::mutex> lock(m_);
    while (emitted_ < slots_.size()) {
      cv_.wait(lock, [&] { return done_[emitted_] != 0; });
      emit_ready(lock, emit);
    }
    lock.unlock();
    for (auto& t : threads) t.join();
  }

 private:
  // Takes units until none is left; the calling thread also emits what is
  // ready after each unit.
  void work(const std::function<outcome(size_t)>& job,
            const std::function<void(const outcome&)>* emit) {
    for (;;) {
      const size_t u = next_.fetch_add(1);
      if (u >= units_.size()) return;
      for (size_t i : units_[u]) {
        outcome o;
        try {
          o = job(i);
        } catch (...) {  // only memory can run out here; the file counts as failed
          o = {false, "", "mirelune-tag: out of memory\n"};
        }
        std::lock_guard<std::mutex> lock(m_);
        slots_[i] = std::move(o);
        done_[i] = 1;
      }
      cv_.notify_all();
      if (emit) {
        std::unique_lock<std::mutex> lock(m_);
        emit_ready(lock, *emit);
      }
    }
  }

  // Emits every finished outcome from the next one to print onward; the
  // printing happens outside the lock.
  void emit_ready(std::unique_lock<std::mutex>& lock,
                  const std::function<void(const outcome&)>& emit) {
    while (emitted_ < slots_.size() && done_[emitted_]) {
      outcome o = std::move(slots_[emitted_]);
      emitted_++;
      lock.unlock();
      emit(o);
      lock.lock();
    }
  }

  std::vector<std::vector<size_t>> units_;
  std::vector<outcome> slots_;
  std::vector<char> done_;
  std::atomic<size_t> next_{0};
  size_t emitted_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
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
  bool audio = false;  // read --audio
  bool help = false;
  bool version = false;
  // Whether anything beyond the six tags was asked for.
  bool lossless_only() const {
    return !edits.empty() || !add_pictures.empty() || remove_pictures || has_changes;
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

// Walks a JSON text the library has already accepted as an object, so
// only well-formed input is ever seen. Yields the top-level member names,
// escapes decoded, and whether each value is a string.
class member_walk {
 public:
  explicit member_walk(const std::string& s) : s_(s) {
    skip_space();
    i_++;  // '{'
  }
  // false when no member is left.
  bool next(std::string* key, bool* is_string) {
    skip_space();
    if (s_[i_] == ',') i_++;
    skip_space();
    if (s_[i_] == '}') return false;
    *key = string_value();
    skip_space();
    i_++;  // ':'
    skip_space();
    *is_string = s_[i_] == '"';
    skip_value();
    return true;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      i_++;
  }
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; k++) {
      const char c = s_[i_++];
      v = v * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xc0 | cp >> 6);
      out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += char(0xe0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3f));
      out += char(0x80 | (cp & 0x3f));
    } else {
      out += char(0xf0 | cp >> 18);
      out += char(0x80 | (cp >> 12 & 0x3f));
      out += char(0x80 | (cp >> 6 & 0x3f));
      out += char(0x80 | (cp & 0x3f));
    }
  }
  // The string at the cursor, decoded.
  std::string string_value() {
    std::string out;
    i_++;  // opening quote
    while (s_[i_] != '"') {
      const char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = s_[i_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          // A lone surrogate is kept as its code; the strict reader
          // accepted the text, so a high one is followed by a low one.
          if (cp >= 0xd800 && cp < 0xdc00 && s_.compare(i_, 2, "\\u") == 0) {
            i_ += 2;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (hex4() - 0xdc00);
          }
          put_utf8(out, cp);
          break;
        }
        default: out += e;  // '"', '\\' and '/'
      }
    }
    i_++;  // closing quote
    return out;
  }
  // Any value, up to the comma or brace that ends it: strings, with what
  // they may hold, and nested brackets.
  void skip_value() {
    for (int depth = 0; i_ < s_.size();) {
      const char c = s_[i_];
      if (c == '"') {
        string_value();
        continue;
      }
      if (depth == 0 && (c == ',' || c == '}')) return;
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') depth--;
      i_++;
    }
  }

  const std::string& s_;
  size_t i_ = 0;
};

// Refuses, as bad usage, a --json text the library would take while
// changing nothing asked for: a member outside the known ones (a misspelt
// "titel" would otherwise rewrite the file unchanged) or a tag whose value
// is not a string. A text the library refuses is bad usage too when
// `refuse_malformed` (a batch says so once rather than once per file);
// else it is left for the write to report as the file's failure.
void check_tags_json(const std::string& json, bool refuse_malformed) {
  id3_tags scratch;
  id3_tags_init(&scratch);
  const int rc = id3_tags_from_json(&scratch, json.c_str());
  id3_tags_free(&scratch);
  if (rc != 0 && refuse_malformed) throw usage_error{std::string("--json: ") + id3_last_error()};
  id3_clear_error();
  if (rc != 0) return;
  // Each list as the names quoted, with the count.
  struct names {
    std::string text;
    size_t n = 0;
    void add(const std::string& key) {
      text += n++ ? ", " : "";
      append_json_string(text, key);
    }
  } unknown, not_text;
  std::string key;
  bool is_string = false;
  for (member_walk w(json); w.next(&key, &is_string);) {
    if (!known_tag_key(key)) unknown.add(key);
    else if (!is_string) not_text.add(key);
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
args parse(int argc, char** argv, int first, bool takes_jobs, bool takes_tags) {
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
  if (takes_tags) {
    if (a.has_json && !a.tags.empty())
      throw usage_error{"--json cannot be combined with --title, --artist, ... options"};
    if (!a.has_json && a.tags.empty() && !a.lossless_only())
      throw usage_error{"no tags given (--json TEXT or --title TEXT, ...)"};
    if (a.rebuild && a.lossless_only())
      throw usage_error{"--rebuild takes only the six tags (--json or --title, ...)"};
    if (a.has_changes && (a.has_json || !a.tags.empty() || !a.edits.empty() ||
                          !a.add_pictures.empty() || a.remove_pictures))
      throw usage_error{"--changes cannot be combined with other tag options"};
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

// One file written as the options ask: the whole-tag rebuild with
// --rebuild, else an update that keeps everything not named.
bool write_one(const args& a, const std::string& file) {
  if (a.rebuild) return id3_write(file.c_str(), tags_json(a).c_str()) == 0;
  // A tags text the library refuses is this file's failure, with the
  // library's own message, as for the whole-tag write.
  if (a.has_json) {
    id3_tags t;
    id3_tags_init(&t);
    const int rc = id3_tags_from_json(&t, a.json.c_str());
    id3_tags_free(&t);
    if (rc != 0) {
      // The message of the whole-tag write for the same text, which parses
      // the text before it opens the file.
      id3_write(file.c_str(), a.json.c_str());
      return false;
    }
  }
  std::string changes;
  if (changes_json(a, file, &changes) != 0) return false;
  return id3_update(file.c_str(), changes.c_str()) == 0;
}

unsigned default_jobs() {
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

void need_operands(const args& a, size_t n, bool at_least) {
  if (at_least ? a.operands.size() < n : a.operands.size() != n)
    throw usage_error{a.operands.size() < n ? "missing operand" : "too many operands"};
}

// ---- commands ----------------------------------------------------------------

// One JSON line per file, from `reader` (id3_read or id3_read_all), in
// input order whatever thread finishes first.
int print_each(const args& a, char* (*reader)(const char*)) {
  need_operands(a, 1, true);
  const auto& files = a.operands;
  bool all_ok = true;
  ordered_runner runner(files.size(), single_units(files.size()));
  runner.run(
      a.jobs ? a.jobs : default_jobs(),
      [&](size_t i) {
        char* json = reader(files[i].c_str());
        if (!json) return failure(files[i]);
        outcome o{true, read_line(files[i], json), ""};
        id3_free_string(json);
        return o;
      },
      [&](const outcome& o) {
        all_ok = all_ok && o.ok;
        put(stdout, o.out);
        put(stderr, o.err);
      });
  return all_ok ? 0 : 1;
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

int cmd_read(const args& a) { return print_each(a, a.audio ? read_with_audio : id3_read); }


int cmd_show(const args& a) { return print_each(a, id3_read_all); }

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
  if (a.has_json) check_tags_json(a.json, false);
  const std::string& file = a.operands[0];
  if (write_one(a, file)) return 0;
  put(stderr, failure(file).err);
  return 1;
}

int cmd_batch(const args& a) {
  need_operands(a, 1, true);
  if (a.has_json) check_tags_json(a.json, true);
  const auto& files = a.operands;
  size_t written = 0;
  ordered_runner runner(files.size(), units_by_file(files));
  runner.run(
      a.jobs ? a.jobs : default_jobs(),
      [&](size_t i) {
        if (write_one(a, files[i])) return outcome{true, "", ""};
        return failure(files[i]);
      },
      [&](const outcome& o) {
        written += o.ok;
        put(stderr, o.err);
      });
  std::fprintf(stderr, "%zu of %zu file%s written\n", written, files.size(),
               files.size() == 1 ? "" : "s");
  return written == files.size() ? 0 : 1;
}

// Silent on success, as there is nothing to tell: the file is as it was
// before the interrupted update, or was never touched.
int cmd_recover(const args& a) {
  need_operands(a, 1, true);
  bool all_ok = true;
  for (const std::string& file : a.operands) {
    if (id3_recover(file.c_str()) == 0) continue;
    all_ok = false;
    put(stderr, failure(file).err);
  }
  return all_ok ? 0 : 1;
}

struct command {
  const char* name;
  bool takes_jobs, takes_tags;
  int (*run)(const args&);
};

const command commands[] = {
    {"read", true, false, cmd_read},
    {"show", true, false, cmd_show},
    {"extract-picture", false, false, cmd_extract_picture},
    {"extract-cover", false, false, cmd_extract_cover},
    {"write", false, true, cmd_write},
    {"set-cover", false, false, cmd_set_cover},
    {"batch", true, true, cmd_batch},
    {"recover", false, false, cmd_recover},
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
      const args a = parse(argc, argv, 2, c.takes_jobs, c.takes_tags);
      if (a.help) {
        std::fputs(usage_text, stdout);
        return 0;
      }
      if (a.version) {
        std::puts("mirelune-tag " MIRELUNE_VERSION);
        return 0;
      }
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
  try {
    return finish(run_main(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirelune-tag: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "mirelune-tag: unexpected failure\n");
  }
  return 1;
}
