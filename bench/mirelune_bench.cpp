// mirelune_bench: reads and writes the tags of a generated corpus with
// mirelune-id3, TagLib and mutagen side by side in one run, and prints
// files per second, bytes read and written per file, syncs per update and
// peak memory for each.
//
// Every phase runs in a forked child (mutagen in its own interpreter), so
// one phase's peak resident size and I/O counters never mix with another's.
// bench/README.md says what each phase does and what each column means.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>
#include <taglib/audioproperties.h>
#include <taglib/taglib.h>
#include <taglib/xiphcomment.h>
#include <yyjson.h>

#include "mirelune_id3.h"

namespace fs = std::filesystem;

// ---- counted syncs ---------------------------------------------------------

// Every fsync and fdatasync of this process, the library's and TagLib's
// included: the executable's definitions come first in symbol lookup, so
// calls from the shared objects land here and go on to libc's.
std::atomic<uint64_t> bench_syncs{0};

extern "C" int fsync(int fd) {
  using fn = int (*)(int);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fsync"));
  bench_syncs++;
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  using fn = int (*)(int);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fdatasync"));
  bench_syncs++;
  return real(fd);
}

namespace {

// ---- small helpers ---------------------------------------------------------

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The kernel's per-process I/O accounting: rchar/wchar count every byte
// passed through read/write-like calls (page cache hits included);
// read_bytes/write_bytes count what reached or came from the block layer.
struct io_counts {
  uint64_t rchar = 0, wchar = 0, read_bytes = 0, write_bytes = 0;
};

io_counts read_io() {
  io_counts c;
  int fd = open("/proc/self/io", O_RDONLY);
  if (fd < 0) return c;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return c;
  buf[n] = 0;
  std::istringstream in(buf);
  std::string key;
  uint64_t v;
  while (in >> key >> v) {
    if (key == "rchar:") c.rchar = v;
    else if (key == "wchar:") c.wchar = v;
    else if (key == "read_bytes:") c.read_bytes = v;
    else if (key == "write_bytes:") c.write_bytes = v;
  }
  return c;
}

io_counts operator-(const io_counts& a, const io_counts& b) {
  return {a.rchar - b.rchar, a.wchar - b.wchar, a.read_bytes - b.read_bytes,
          a.write_bytes - b.write_bytes};
}
io_counts& operator+=(io_counts& a, const io_counts& b) {
  a.rchar += b.rchar; a.wchar += b.wchar;
  a.read_bytes += b.read_bytes; a.write_bytes += b.write_bytes;
  return a;
}

std::string fmt_bytes(double b) {
  char s[32];
  if (b < 1024) snprintf(s, sizeof s, "%.0f B", b);
  else if (b < 1024 * 1024) snprintf(s, sizeof s, "%.1f KiB", b / 1024);
  else if (b < 1024.0 * 1024 * 1024) snprintf(s, sizeof s, "%.1f MiB", b / 1048576);
  else snprintf(s, sizeof s, "%.2f GiB", b / 1073741824.0);
  return s;
}

std::string fmt_rate(double r) {
  char s[32];
  if (r >= 1000) snprintf(s, sizeof s, "%.0f", r);
  else if (r >= 10) snprintf(s, sizeof s, "%.1f", r);
  else snprintf(s, sizeof s, "%.2f", r);
  return s;
}

std::string json_escape(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') { o += '\\'; o += char(c); }
    else if (c < 0x20) { char e[8]; snprintf(e, sizeof e, "\\u%04x", c); o += e; }
    else o += char(c);
  }
  return o;
}

// Runs argv and returns its exit status and standard output.
int run_capture(const std::vector<std::string>& argv, std::string* out) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  close(p[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0)
    if (out) out->append(buf, size_t(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

int run_status(const std::string& cmd) {
  return run_capture({"/bin/sh", "-c", cmd}, nullptr);
}

// Copies a file in the kernel where it can, through a buffer where not.
bool copy_file(const std::string& from, const std::string& to, bool sync) {
  int in = open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) { close(in); return false; }
  bool ok = true;
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
      ok = false;
      break;
    }
    static char buf[1 << 20];
    ssize_t r;
    while (ok && (r = read(in, buf, sizeof buf)) > 0)
      ok = write(out, buf, size_t(r)) == r;
    break;
  }
  if (sync && fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  close(in);
  return ok;
}

// ---- the corpus ------------------------------------------------------------

struct entry {
  std::string name, path, kind, variant;
  uint64_t bytes = 0;
  std::string title, artist, album, genre, date, track, mime;
  uint64_t cover_bytes = 0;
};

std::vector<entry> load_manifest(const std::string& dir, std::string* err) {
  std::vector<entry> out;
  std::ifstream in(dir + "/manifest.tsv");
  if (!in) { *err = "no manifest.tsv in " + dir; return out; }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("name\t", 0) == 0) continue;
    std::vector<std::string> f;
    size_t a = 0;
    for (;;) {
      size_t b = line.find('\t', a);
      f.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
      if (b == std::string::npos) break;
      a = b + 1;
    }
    if (f.size() < 12) continue;
    entry e;
    e.name = f[0]; e.path = dir + "/" + f[0]; e.kind = f[1]; e.variant = f[2];
    e.bytes = std::strtoull(f[3].c_str(), nullptr, 10);
    e.title = f[4]; e.artist = f[5]; e.album = f[6]; e.genre = f[7]; e.date = f[8];
    e.track = f[9]; e.mime = f[10];
    e.cover_bytes = std::strtoull(f[11].c_str(), nullptr, 10);
    out.push_back(e);
  }
  if (out.empty()) *err = "manifest.tsv in " + dir + " lists no files";
  return out;
}

std::vector<std::string> list_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& d : fs::directory_iterator(dir, ec))
    if (d.is_regular_file()) out.push_back(d.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- what each reader extracts ---------------------------------------------

// The values a read yields: the six texts as one tool presents them, and
// whether there is a picture with its MIME type.
struct values {
  std::string title, artist, album, genre, date, track, mime;
  bool cover = false;
  uint64_t fields = 0, pictures = 0;  // what a full read saw
  int64_t duration_ms = -1, sample_rate = -1, channels = -1, bitrate_kbps = -1;
};

// mirelune-id3: id3_read gives the six texts, the container, the picture
// flag and its MIME type as one JSON text; that text is the result, so the
// timed path does not parse it. Checking parses it.
bool lib_read(const std::string& path, values* v, uint64_t* sink) {
  char* j = id3_read(path.c_str());
  if (!j) return false;
  *sink += std::strlen(j);
  if (v) {
    yyjson_doc* doc = yyjson_read(j, std::strlen(j), 0);
    yyjson_val* root = yyjson_doc_get_root(doc);
    auto str = [&](const char* k) {
      const char* s = yyjson_get_str(yyjson_obj_get(root, k));
      return std::string(s ? s : "");
    };
    v->title = str("title"); v->artist = str("artist"); v->album = str("album");
    v->genre = str("genre"); v->date = str("date"); v->track = str("track");
    v->mime = str("cover_mime");
    v->cover = yyjson_get_bool(yyjson_obj_get(root, "has_cover"));
    yyjson_doc_free(doc);
  }
  id3_free_string(j);
  return true;
}

// TagLib: FileRef(path, false) parses the file's tags without the audio
// properties; the six values come from the generic Tag, the picture's
// presence and MIME type from the format's own tag (APIC frame, PICTURE
// block, "covr" item). TagLib parses every frame it reads, picture bytes
// included.
bool taglib_read(const std::string& path, values* out, uint64_t* sink) {
  TagLib::FileRef f(path.c_str(), false);
  if (f.isNull() || !f.tag()) return false;
  values v;
  const TagLib::Tag* t = f.tag();
  v.title = t->title().to8Bit(true);
  v.artist = t->artist().to8Bit(true);
  v.album = t->album().to8Bit(true);
  v.genre = t->genre().to8Bit(true);
  v.date = std::to_string(t->year());
  v.track = std::to_string(t->track());
  if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f.file())) {
    if (m->hasID3v2Tag()) {
      const auto& map = m->ID3v2Tag()->frameListMap();
      auto it = map.find("APIC");
      if (it != map.end() && !it->second.isEmpty()) {
        v.cover = true;
        if (auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(it->second.front()))
          v.mime = p->mimeType().to8Bit(true);
      }
    }
  } else if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f.file())) {
    auto pics = fl->pictureList();
    if (!pics.isEmpty()) { v.cover = true; v.mime = pics.front()->mimeType().to8Bit(true); }
  } else if (auto* m4 = dynamic_cast<TagLib::MP4::File*>(f.file())) {
    if (m4->tag() && m4->tag()->contains("covr")) {
      auto arts = m4->tag()->item("covr").toCoverArtList();
      if (!arts.isEmpty()) {
        v.cover = true;
        v.mime = arts.front().format() == TagLib::MP4::CoverArt::PNG ? "image/png" : "image/jpeg";
      }
    }
  }
  *sink += v.title.size() + v.mime.size();
  if (out) *out = v;
  return true;
}

bool values_match(const values& v, const entry& e) {
  return v.title == e.title && v.artist == e.artist && v.album == e.album &&
         v.cover && v.mime == e.mime;
}

// A full read also has the audio properties: the corpus is stereo 44.1 kHz
// throughout, with minutes of audio in every file.
bool full_match(const values& v, const entry& e) {
  return values_match(v, e) && v.sample_rate == 44100 && v.channels == 2 &&
         v.duration_ms > 1000 && v.bitrate_kbps > 0;
}

// ---- full reads --------------------------------------------------------------

// mirelune-id3: id3_read_all gives every tag, every picture without its
// bytes and the audio properties as one JSON text; as with id3_read the
// text is the result and only the checking pass parses it.
bool lib_read_all(const std::string& path, values* v, uint64_t* sink) {
  char* j = id3_read_all(path.c_str());
  if (!j) return false;
  *sink += std::strlen(j);
  if (v) {
    yyjson_doc* doc = yyjson_read(j, std::strlen(j), 0);
    yyjson_val* root = yyjson_doc_get_root(doc);
    yyjson_val* tags = yyjson_obj_get(root, "tags");
    auto first = [&](const char* k) {
      const char* s = yyjson_get_str(yyjson_arr_get_first(yyjson_obj_get(tags, k)));
      return std::string(s ? s : "");
    };
    v->title = first("title"); v->artist = first("artist"); v->album = first("album");
    v->fields = yyjson_obj_size(tags) + yyjson_obj_size(yyjson_obj_get(root, "native"));
    yyjson_val* pics = yyjson_obj_get(root, "pictures");
    v->pictures = yyjson_arr_size(pics);
    v->cover = v->pictures > 0;
    const char* mime = yyjson_get_str(yyjson_obj_get(yyjson_arr_get_first(pics), "mime"));
    v->mime = mime ? mime : "";
    yyjson_val* a = yyjson_obj_get(root, "audio");
    auto num = [&](const char* k) {
      yyjson_val* n = yyjson_obj_get(a, k);
      return yyjson_is_num(n) ? int64_t(yyjson_get_num(n)) : int64_t(-1);
    };
    v->duration_ms = num("duration_ms"); v->sample_rate = num("sample_rate");
    v->channels = num("channels"); v->bitrate_kbps = num("bitrate_kbps");
    yyjson_doc_free(doc);
  }
  id3_free_string(j);
  return true;
}

// TagLib: FileRef(path, true), so the audio properties too (TagLib's default,
// average accuracy), then every key and value of the file's PropertyMap,
// the picture list the format keeps beside it (APIC frames, FLAC PICTURE
// blocks, the "covr" item: type, MIME type, description, size) and the four
// audio figures a player shows. That is what id3_read_all's document holds.
bool taglib_read_all(const std::string& path, values* out, uint64_t* sink) {
  TagLib::FileRef f(path.c_str(), true);
  if (f.isNull() || !f.file() || !f.audioProperties()) return false;
  values v;
  uint64_t n = 0;
  const TagLib::PropertyMap pm = f.file()->properties();
  for (const auto& kv : pm) {
    n += kv.first.size();
    for (const auto& s : kv.second) n += s.to8Bit(true).size();
    v.fields++;
  }
  auto first = [&](const char* k) {
    auto it = pm.find(k);
    return it == pm.end() || it->second.isEmpty() ? std::string()
                                                  : it->second.front().to8Bit(true);
  };
  v.title = first("TITLE"); v.artist = first("ARTIST"); v.album = first("ALBUM");
  auto picture = [&](const std::string& mime, const TagLib::String& desc, int type, size_t bytes) {
    if (!v.cover) v.mime = mime;
    v.cover = true;
    v.pictures++;
    n += mime.size() + desc.to8Bit(true).size() + size_t(type) + (bytes > 0);
  };
  if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f.file())) {
    if (m->hasID3v2Tag())
      for (auto* fr : m->ID3v2Tag()->frameList("APIC"))
        if (auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(fr))
          picture(p->mimeType().to8Bit(true), p->description(), int(p->type()),
                  p->picture().size());
  } else if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f.file())) {
    for (auto* p : fl->pictureList())
      picture(p->mimeType().to8Bit(true), p->description(), int(p->type()), p->data().size());
  } else if (auto* m4 = dynamic_cast<TagLib::MP4::File*>(f.file())) {
    if (m4->tag() && m4->tag()->contains("covr"))
      for (const auto& art : m4->tag()->item("covr").toCoverArtList())
        picture(art.format() == TagLib::MP4::CoverArt::PNG ? "image/png" : "image/jpeg",
                TagLib::String(), 3, art.data().size());
  }
  const TagLib::AudioProperties* a = f.audioProperties();
  v.duration_ms = a->lengthInMilliseconds();
  v.bitrate_kbps = a->bitrate();
  v.sample_rate = a->sampleRate();
  v.channels = a->channels();
  *sink += n + uint64_t(v.duration_ms) + 1;
  if (out) *out = v;
  return true;
}

// ---- phases in children ---------------------------------------------------

// What one phase reports back through a pipe.
struct outcome {
  int ran = 0;
  uint64_t files = 0, passes = 0, fail = 0;
  uint64_t syncs = 0;  // fsync and fdatasync calls in the timed passes
  uint64_t in_place = 0;  // update phases: files that kept their inode and size
  double seconds = 0;
  io_counts io;
  long maxrss_kb = 0;
  char note[200] = {};
};

outcome in_child(const std::function<outcome()>& fn) {
  outcome r;
  int p[2];
  if (pipe(p) != 0) { snprintf(r.note, sizeof r.note, "pipe failed"); return r; }
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    outcome o;
    try {
      o = fn();
    } catch (const std::exception& ex) {
      snprintf(o.note, sizeof o.note, "exception: %s", ex.what());
    }
    if (o.maxrss_kb == 0) {
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      o.maxrss_kb = ru.ru_maxrss;
    }
    ssize_t w = write(p[1], &o, sizeof o);
    (void)w;
    _exit(0);
  }
  close(p[1]);
  if (pid < 0) { close(p[0]); snprintf(r.note, sizeof r.note, "fork failed"); return r; }
  ssize_t n = read(p[0], &r, sizeof r);
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (n != ssize_t(sizeof r)) {
    r = outcome{};
    if (WIFSIGNALED(st)) snprintf(r.note, sizeof r.note, "crashed (signal %d)", WTERMSIG(st));
    else snprintf(r.note, sizeof r.note, "phase ended without a result");
  }
  return r;
}

enum class cold_how { off, drop, fadvise };

const char* cold_name(cold_how c) {
  return c == cold_how::drop ? "drop" : c == cold_how::fadvise ? "fadvise" : "none";
}

bool drop_caches() {
  sync();
  int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, "3", 1) == 1;
  close(fd);
  return ok;
}

void evict(const std::vector<entry>& files, cold_how how) {
  if (how == cold_how::drop && drop_caches()) return;
  for (auto& e : files) {
    int fd = open(e.path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    fdatasync(fd);  // only clean pages can be dropped
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

using reader = bool (*)(const std::string&, values*, uint64_t*);
using matcher = bool (*)(const values&, const entry&);

struct config {
  std::string src_dir, bench_dir, corpus, work, python = "/usr/bin/python3";
  double min_time = 1.0;
  int cold_passes = 3;
  cold_how cold = cold_how::drop;
  bool cold_auto = true, do_cold = true, do_writes = true, full = false, big = false;
  bool use_lib = true, use_taglib = true, use_mutagen = true, use_copy = true;
  bool mutagen_ok = false;
  std::string mutagen_version;
};

// One read phase: an untimed pass that checks every file's values, then
// timed passes, warm (repeated until min_time has passed) or cold (each
// after evicting the corpus and paging the reader's code in again on the
// tiny files of prime/).
outcome read_phase(reader rd, const std::vector<entry>& files,
                   const std::vector<std::string>& prime, const config& cf, bool cold,
                   matcher match = values_match) {
  outcome o;
  uint64_t sink = 0;
  for (auto& e : files) {
    values v;
    if (!rd(e.path, &v, &sink) || !match(v, e)) o.fail++;
  }
  if (!cold) {
    io_counts a = read_io();
    double t0 = now();
    do {
      for (auto& e : files) rd(e.path, nullptr, &sink);
      o.passes++;
      o.seconds = now() - t0;
    } while (o.seconds < cf.min_time);
    o.io = read_io() - a;
  } else {
    for (int k = 0; k < cf.cold_passes; k++) {
      evict(files, cf.cold);
      for (auto& p : prime) rd(p, nullptr, &sink);
      io_counts a = read_io();
      double t0 = now();
      for (auto& e : files) rd(e.path, nullptr, &sink);
      o.seconds += now() - t0;
      o.io += read_io() - a;
      o.passes++;
    }
  }
  o.files = o.passes * files.size();
  o.ran = sink > 0 || files.empty();
  if (!o.ran) snprintf(o.note, sizeof o.note, "every read failed");
  return o;
}

// id3_extract_cover into one scratch file, warm (written, never synced);
// the checking pass also compares its size with the picture embedded.
outcome extract_phase(const std::vector<entry>& files, const config& cf) {
  outcome o;
  std::string out = cf.work + "/cover.out";
  for (auto& e : files) {
    std::error_code ec;
    fs::remove(out, ec);
    if (id3_extract_cover(e.path.c_str(), out.c_str()) != 0 ||
        fs::file_size(out, ec) != e.cover_bytes)
      o.fail++;
  }
  uint64_t timed_fail = 0;
  io_counts a = read_io();
  double t0 = now();
  do {
    for (auto& e : files)
      if (id3_extract_cover(e.path.c_str(), out.c_str()) != 0) timed_fail++;
    o.passes++;
    o.seconds = now() - t0;
  } while (o.seconds < cf.min_time);
  o.io = read_io() - a;
  o.files = o.passes * files.size();
  o.fail = std::max(o.fail, timed_fail / o.passes);
  o.ran = 1;
  return o;
}

// The changed title each writer stores: always longer than the old one, so
// a writer that edits in place must grow the tag.
std::string new_title(const entry& e) { return e.title + " (2024 Remaster)"; }

// The two titles the update phases store in turn: the same length, so that
// once a file has room, every later update fits in it.
std::string update_title(const entry& e, int take) {
  return e.title + (take % 2 ? " (take 2)" : " (take 1)");
}

// A writer of one title, for the write phase (new_title) and the update
// phases (update_title).
using retitler = bool (*)(const entry&, const std::string& title);

// id3_write replaces the whole tag, so the whole file is rewritten.
bool lib_write_title(const entry& e, const std::string& title) {
  std::string j = "{\"title\":\"" + json_escape(title) + "\"}";
  return id3_write(e.path.c_str(), j.c_str()) == 0;
}

// id3_update of the title alone: everything else in the file is kept, and
// the tag is written in place under the journal when it fits its room.
bool lib_update_title(const entry& e, const std::string& title) {
  std::string j = "{\"tags\":{\"title\":[\"" + json_escape(title) + "\"]}}";
  return id3_update(e.path.c_str(), j.c_str()) == 0;
}

// The same with "process" durability: no sync, safe against a killed
// process and against readers, not against a power loss.
bool lib_update_title_process(const entry& e, const std::string& title) {
  std::string j = "{\"tags\":{\"title\":[\"" + json_escape(title) +
                  "\"]},\"options\":{\"durability\":\"process\"}}";
  return id3_update(e.path.c_str(), j.c_str()) == 0;
}

// A pass of one batch (id3_update_many) over the whole set: a title per
// file, the options `options` (NULL or a JSON object) for all. The number
// of files that failed.
uint64_t lib_batch(const std::vector<entry>& set, int take, const char* options) {
  std::string paths = "[", changes = "[";
  for (size_t i = 0; i < set.size(); i++) {
    if (i) {
      paths += ",";
      changes += ",";
    }
    paths += "\"" + json_escape(set[i].path) + "\"";
    changes += "{\"tags\":{\"title\":[\"" + json_escape(update_title(set[i], take)) + "\"]}}";
  }
  paths += "]";
  changes += "]";
  char* out = id3_update_many(paths.c_str(), changes.c_str(), options);
  if (!out) return set.size();
  uint64_t bad = 0;
  for (const char* p = out; (p = std::strstr(p, "\"error\":")) != nullptr; p++) bad++;
  id3_free_string(out);
  return bad;
}

// TagLib saves the ID3v2 tag alone (as v2.4, adding no ID3v1 tag) or the
// FLAC comment, in place: a tag that outgrows its room shifts the rest of
// the file inside the same file, with no sync.
bool taglib_write_title(const entry& e, const std::string& title) {
  TagLib::String t(title, TagLib::String::UTF8);
  if (e.kind == "mp3") {
    TagLib::MPEG::File f(e.path.c_str(), false);
    if (!f.isValid()) return false;
    f.ID3v2Tag(true)->setTitle(t);
    return f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                  TagLib::File::DoNotDuplicate);
  }
  if (e.kind == "m4a") {
    TagLib::MP4::File f(e.path.c_str(), false);
    if (!f.isValid()) return false;
    f.tag()->setTitle(t);
    return f.save();
  }
  TagLib::FLAC::File f(e.path.c_str(), false);
  if (!f.isValid()) return false;
  f.xiphComment(true)->setTitle(t);
  return f.save();
}

bool lib_write(const entry& e) { return lib_write_title(e, new_title(e)); }
bool taglib_write(const entry& e) { return taglib_write_title(e, new_title(e)); }

// The floor of any crash-safe rewrite: the whole file copied to a new file
// beside it, synced, and renamed over the old one.
bool copy_write(const entry& e) {
  std::string tmp = e.path + ".bench-tmp";
  if (!copy_file(e.path, tmp, true)) { unlink(tmp.c_str()); return false; }
  return rename(tmp.c_str(), e.path.c_str()) == 0;
}

outcome write_phase(bool (*wr)(const entry&), const std::vector<entry>& files) {
  outcome o;
  io_counts a = read_io();
  const uint64_t s0 = bench_syncs;
  double t0 = now();
  for (auto& e : files)
    if (!wr(e)) o.fail++;
  o.seconds = now() - t0;
  o.syncs = bench_syncs - s0;
  o.io = read_io() - a;
  o.files = files.size();
  o.passes = 1;
  o.ran = 1;
  return o;
}

// Passes of one title per file, pass k storing update_title(e, first + k),
// until both min_passes and min_time are reached. The syncs are those of
// this process (the interposers above), so run it in a child of its own.
outcome title_passes(retitler wr, const std::vector<entry>& files, int first, int min_passes,
                     double min_time) {
  outcome o;
  io_counts a = read_io();
  const uint64_t s0 = bench_syncs;
  double t0 = now();
  while (o.passes < uint64_t(min_passes) || o.seconds < min_time) {
    for (auto& e : files)
      if (!wr(e, update_title(e, first + int(o.passes)))) o.fail++;
    o.passes++;
    o.seconds = now() - t0;
  }
  o.syncs = bench_syncs - s0;
  o.io = read_io() - a;
  o.files = o.passes * files.size();
  o.ran = 1;
  return o;
}

// The same passes, each one batch of the whole set.
outcome batch_passes(const std::vector<entry>& files, const char* options, int first,
                     int min_passes, double min_time) {
  outcome o;
  io_counts a = read_io();
  const uint64_t s0 = bench_syncs;
  double t0 = now();
  while (o.passes < uint64_t(min_passes) || o.seconds < min_time) {
    o.fail += lib_batch(files, first + int(o.passes), options);
    o.passes++;
    o.seconds = now() - t0;
  }
  o.syncs = bench_syncs - s0;
  o.io = read_io() - a;
  o.files = o.passes * files.size();
  o.ran = 1;
  return o;
}

// After a write: TagLib reads every file back; the title must be the one
// `want` gives and the artist, album and picture those of the corpus.
uint64_t check_titles(const std::vector<entry>& files,
                      const std::function<std::string(const entry&)>& want) {
  outcome o = in_child([&] {
    outcome c;
    uint64_t sink = 0;
    for (auto& e : files) {
      values v;
      if (!taglib_read(e.path, &v, &sink) || v.title != want(e) ||
          v.artist != e.artist || v.album != e.album || !v.cover)
        c.fail++;
    }
    c.ran = 1;
    return c;
  });
  return o.fail;
}

uint64_t check_written(const std::vector<entry>& files) { return check_titles(files, new_title); }

// mutagen in its own interpreter; it times itself and reads its own
// /proc/self/io and peak resident size.
outcome mutagen_run(const config& cf, const std::vector<std::string>& args,
                    const std::string& list) {
  outcome o;
  std::vector<std::string> argv = {cf.python, cf.bench_dir + "/mutagen_bench.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.begin() + 3, list);
  std::string out;
  int st = run_capture(argv, &out);
  yyjson_doc* doc = yyjson_read(out.data(), out.size(), 0);
  yyjson_val* r = yyjson_doc_get_root(doc);
  if (st != 0 || !yyjson_is_obj(r)) {
    snprintf(o.note, sizeof o.note, "mutagen script failed (status %d)", st);
    yyjson_doc_free(doc);
    return o;
  }
  auto u = [&](const char* k) { return yyjson_get_uint(yyjson_obj_get(r, k)); };
  o.files = u("files"); o.passes = u("passes"); o.fail = u("fail");
  o.seconds = yyjson_get_real(yyjson_obj_get(r, "seconds"));
  o.io.rchar = u("rchar"); o.io.wchar = u("wchar");
  o.io.read_bytes = u("read_bytes"); o.io.write_bytes = u("write_bytes");
  o.maxrss_kb = long(u("maxrss_kb"));
  o.syncs = u("syncs");
  o.ran = 1;
  yyjson_doc_free(doc);
  return o;
}

std::string write_list(const config& cf, const std::string& name,
                       const std::vector<entry>& files, bool for_write) {
  std::string path = cf.work + "/" + name;
  std::ofstream o(path);
  for (auto& e : files) {
    if (for_write) o << e.path << '\t' << new_title(e) << '\n';
    else o << e.path << '\t' << e.title << '\t' << e.artist << '\t' << e.album << "\t1\n";
  }
  return path;
}

// The update phase's list for mutagen: the path and the two titles.
std::string update_list(const config& cf, const std::vector<entry>& files) {
  std::string path = cf.work + "/update.list";
  std::ofstream o(path);
  for (auto& e : files)
    o << e.path << '\t' << update_title(e, 0) << '\t' << update_title(e, 1) << '\n';
  return path;
}

// Fresh copies of the given files in work/NAME, synced so that their
// write-back does not land inside the timed phase.
std::vector<entry> copy_set(const config& cf, const std::string& name,
                            const std::vector<entry>& files) {
  std::string dir = cf.work + "/" + name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  std::vector<entry> out;
  for (auto e : files) {
    std::string to = dir + "/" + e.name;
    if (!copy_file(e.path, to, false)) {
      fprintf(stderr, "mirelune_bench: cannot copy %s to %s\n", e.path.c_str(), to.c_str());
      exit(1);
    }
    e.path = to;
    out.push_back(e);
  }
  sync();
  return out;
}

// The inode and size of each file before a write: a file that keeps both
// was written in place.
std::vector<struct stat> stat_all(const std::vector<entry>& files) {
  std::vector<struct stat> out(files.size());
  for (size_t i = 0; i < files.size(); i++)
    if (stat(files[i].path.c_str(), &out[i]) != 0) out[i] = {};
  return out;
}

uint64_t kept_in_place(const std::vector<entry>& files, const std::vector<struct stat>& before) {
  uint64_t n = 0;
  for (size_t i = 0; i < files.size(); i++) {
    struct stat st {};
    if (stat(files[i].path.c_str(), &st) == 0 && st.st_ino == before[i].st_ino &&
        st.st_dev == before[i].st_dev && st.st_size == before[i].st_size)
      n++;
  }
  return n;
}

// The room (padding) each format's tag has after the preparing update.
std::string room_of(const std::vector<entry>& files) {
  std::vector<uint64_t> mp3, flac;
  for (auto& e : files) {
    char* j = id3_read_all(e.path.c_str());
    if (!j) continue;
    yyjson_doc* doc = yyjson_read(j, std::strlen(j), 0);
    uint64_t pad = yyjson_get_uint(yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "tag"),
                                                  "padding"));
    (e.kind == "mp3" ? mp3 : flac).push_back(pad);
    yyjson_doc_free(doc);
    id3_free_string(j);
  }
  auto span = [](std::vector<uint64_t>& v) {
    if (v.empty()) return std::string("none");
    std::sort(v.begin(), v.end());
    return fmt_bytes(double(v.front())) + " to " + fmt_bytes(double(v.back()));
  };
  return "Room (padding) after the preparing id3_update: MP3 " + span(mp3) + ", FLAC " +
         span(flac) + ".";
}

// ---- the update phases --------------------------------------------------

// Passes of update_title by one writer in a process of its own; `wr` null
// means mutagen.
outcome title_run(const config& cf, const std::vector<entry>& set, retitler wr, int first,
                  int min_passes, double min_time) {
  if (!wr) {
    char mt[32];
    snprintf(mt, sizeof mt, "%g", min_time);
    return mutagen_run(cf, {"update", "--first-take", std::to_string(first), "--min-passes",
                            std::to_string(min_passes), "--min-seconds", mt},
                       update_list(cf, set));
  }
  return in_child([&] { return title_passes(wr, set, first, min_passes, min_time); });
}

// One writer's steady-state updates of one title, on fresh copies of
// `files` in work/DIR: an untimed pass stores take 0, leaving each file the
// room that writer gives it (the ffmpeg MP3s have none to begin with), then
// the timed passes store take 1, take 0, ... "In place" counts the files
// that kept their inode and size over the timed passes. `room`, when given,
// gets the padding each format has after the untimed pass.
outcome update_phase(const config& cf, const std::string& dir, const std::vector<entry>& files,
                     retitler wr, int min_passes, double min_time, std::string* room) {
  std::vector<entry> set = copy_set(cf, dir, files);
  outcome prep = title_run(cf, set, wr, 0, 1, 0);
  if (room) *room = room_of(set);
  sync();  // the untimed pass's write-back stays out of the timed passes
  std::vector<struct stat> before = stat_all(set);
  outcome o = title_run(cf, set, wr, 1, min_passes, min_time);
  o.in_place = kept_in_place(set, before);
  if (o.ran) {
    const int last = int(o.passes);  // pass k stored take 1 + k
    o.fail = std::max(o.fail + prep.fail,
                      check_titles(set, [last](const entry& e) { return update_title(e, last); }));
  }
  std::error_code ec;
  fs::remove_all(cf.work + "/" + dir, ec);
  return o;
}

// The steady state of batches (id3_update_many) as update_phase measures
// single updates: an untimed batch stores take 0, then timed batches.
outcome batch_phase(const config& cf, const std::string& dir, const std::vector<entry>& files,
                    const char* options, int min_passes, double min_time) {
  std::vector<entry> set = copy_set(cf, dir, files);
  outcome prep = in_child([&] { return batch_passes(set, options, 0, 1, 0); });
  sync();
  std::vector<struct stat> before = stat_all(set);
  outcome o = in_child([&] { return batch_passes(set, options, 1, min_passes, min_time); });
  o.in_place = kept_in_place(set, before);
  if (o.ran) {
    const int last = int(o.passes);
    o.fail = std::max(o.fail + prep.fail,
                      check_titles(set, [last](const entry& e) { return update_title(e, last); }));
  }
  std::error_code ec;
  fs::remove_all(cf.work + "/" + dir, ec);
  return o;
}

// ---- scans ---------------------------------------------------------------------

// The scan tree (make_corpus --scan): its files in walk order, the audio
// ones alone for the loops of TagLib and mutagen.
std::vector<std::string> scan_files(const std::string& dir, bool audio_only) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string p = it->path().string();
    if (p.find("/.") != std::string::npos) continue;
    if (audio_only && it->path().extension() == ".txt") continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// `mirelune-tag show -q -r -j JOBS DIR` into /dev/null: warm passes until
// min_time, or cold passes after evicting the tree and paging the tool in
// on prime/. `files`: the audio files it shows per pass.
outcome cli_scan(const config& cf, const std::string& dir, unsigned jobs, bool cold, size_t files,
                 const std::vector<entry>& tree) {
  outcome o;
  const std::string cmd = "'" + std::string(MIRELUNE_CLI) + "' show -q -r -j " + std::to_string(jobs) +
                          " '" + dir + "' > /dev/null";
  const std::string prime = "'" + std::string(MIRELUNE_CLI) + "' show -q -r '" + cf.corpus +
                            "/prime' > /dev/null";
  if (run_status(cmd) != 0) o.fail++;  // the untimed pass
  const int passes = cold ? cf.cold_passes : 1 << 30;
  for (int k = 0; k < passes && (cold || o.seconds < cf.min_time || o.passes < 2); k++) {
    if (cold) {
      evict(tree, cf.cold);
      run_status(prime);
    }
    const double t0 = now();
    if (run_status(cmd) != 0) o.fail++;
    o.seconds += now() - t0;
    o.passes++;
  }
  o.files = o.passes * files;
  o.ran = 1;
  return o;
}

// ---- the table -------------------------------------------------------------

struct row {
  std::string phase, tool;
  outcome o;
};

void print_table(const std::vector<row>& rows, uint64_t baseline_kb) {
  printf("\n%-12s %-13s %6s %9s %7s %11s %11s %11s %11s %9s %5s\n", "phase", "tool",
         "files", "files/s", "vs lib", "read/file", "disk/file", "wrote/file", "dirty/file",
         "peak MiB", "fail");
  printf("%s\n", std::string(114, '-').c_str());
  for (auto& r : rows) {
    const outcome& o = r.o;
    if (r.phase.rfind("update", 0) == 0) continue;  // their own table
    if (!o.ran) {
      printf("%-12s %-13s  skipped: %s\n", r.phase.c_str(), r.tool.c_str(), o.note);
      continue;
    }
    double fps = o.seconds > 0 ? double(o.files) / o.seconds : 0;
    // A scan is held to the tool's own one-job scan.
    const char* ref = r.phase.rfind("scan", 0) == 0 ? "cli -j 1" : "mirelune-id3";
    double lib_fps = 0;
    for (auto& q : rows)
      if (q.phase == r.phase && q.tool == ref && q.o.ran && q.o.seconds > 0)
        lib_fps = double(q.o.files) / q.o.seconds;
    char ratio[16] = "-";
    if (lib_fps > 0) snprintf(ratio, sizeof ratio, "%.2f", fps / lib_fps);
    double n = o.files ? double(o.files) : 1;
    printf("%-12s %-13s %6llu %9s %7s %11s %11s %11s %11s %9.1f %5llu%s%s\n",
           r.phase.c_str(), r.tool.c_str(), (unsigned long long)o.files,
           fmt_rate(fps).c_str(), ratio, fmt_bytes(double(o.io.rchar) / n).c_str(),
           fmt_bytes(double(o.io.read_bytes) / n).c_str(),
           fmt_bytes(double(o.io.wchar) / n).c_str(),
           fmt_bytes(double(o.io.write_bytes) / n).c_str(), double(o.maxrss_kb) / 1024.0,
           (unsigned long long)o.fail, o.note[0] ? "  " : "", o.note);
  }
  printf("\nA forked phase that does nothing peaks at %.1f MiB (the parent's pages at the fork).\n",
         double(baseline_kb) / 1024.0);
}

// The update phase in a table of its own, with the syncs and the files
// written in place.
void print_update_table(const std::vector<row>& rows) {
  bool any = false;
  for (auto& r : rows) any = any || r.phase.rfind("update", 0) == 0;
  if (!any) return;
  printf("\n%-12s %-13s %6s %9s %7s %11s %11s %11s %10s %9s %9s %5s\n", "phase", "tool",
         "files", "files/s", "vs lib", "read/file", "wrote/file", "dirty/file", "syncs/file",
         "in place", "peak MiB", "fail");
  printf("%s\n", std::string(122, '-').c_str());
  for (auto& r : rows) {
    if (r.phase.rfind("update", 0) != 0) continue;
    double lib_fps = 0;
    for (auto& q : rows)
      if (q.phase == r.phase && q.tool == "mirelune-id3" && q.o.ran && q.o.seconds > 0)
        lib_fps = double(q.o.files) / q.o.seconds;
    const outcome& o = r.o;
    if (!o.ran) {
      printf("%-12s %-13s  skipped: %s\n", r.phase.c_str(), r.tool.c_str(), o.note);
      continue;
    }
    double fps = o.seconds > 0 ? double(o.files) / o.seconds : 0;
    char ratio[16] = "-";
    if (lib_fps > 0) snprintf(ratio, sizeof ratio, "%.2f", fps / lib_fps);
    double n = o.files ? double(o.files) : 1;
    char inplace[32];
    snprintf(inplace, sizeof inplace, "%llu/%llu", (unsigned long long)o.in_place,
             (unsigned long long)(o.files / std::max<uint64_t>(o.passes, 1)));
    printf("%-12s %-13s %6llu %9s %7s %11s %11s %11s %10.2f %9s %9.1f %5llu%s%s\n",
           r.phase.c_str(), r.tool.c_str(), (unsigned long long)o.files,
           fmt_rate(fps).c_str(), ratio, fmt_bytes(double(o.io.rchar) / n).c_str(),
           fmt_bytes(double(o.io.wchar) / n).c_str(),
           fmt_bytes(double(o.io.write_bytes) / n).c_str(), double(o.syncs) / n, inplace,
           double(o.maxrss_kb) / 1024.0, (unsigned long long)o.fail, o.note[0] ? "  " : "",
           o.note);
  }
}

const outcome* find_row(const std::vector<row>& rows, const std::string& phase,
                    const std::string& tool) {
  for (auto& r : rows)
    if (r.phase == phase && r.tool == tool && r.o.ran && r.o.seconds > 0) return &r.o;
  return nullptr;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The ratios that matter, each against the target it is held to.
void print_summary(const std::vector<row>& rows) {
  auto fps = [](const outcome* o) { return double(o->files) / o->seconds; };
  auto per = [](uint64_t v, const outcome* o) { return double(v) / double(o->files); };
  printf("\nSummary\n");
  for (const char* ph : {"read warm", "read cold"}) {
    const outcome* l = find_row(rows, ph, "mirelune-id3");
    const outcome* t = find_row(rows, ph, "TagLib");
    const outcome* m = find_row(rows, ph, "mutagen");
    if (!l || (!t && !m)) continue;
    printf("  %s: id3_read", ph);
    if (t) printf(" %.3gx TagLib's files/s", fps(l) / fps(t));
    if (t && std::strcmp(ph, "read warm") == 0)
      printf(" (target >= 8x: %s)", verdict(fps(l) >= 8 * fps(t)));
    if (m) printf("%s %.3gx mutagen's", t ? "," : "", fps(l) / fps(m));
    printf("\n");
  }
  const outcome* l = find_row(rows, "read warm", "mirelune-id3");
  if (l) printf("  id3_read bytes read per file: %s (rchar)\n", fmt_bytes(per(l->io.rchar, l)).c_str());
  const outcome* x = find_row(rows, "extract", "mirelune-id3");
  if (x)
    printf("  id3_extract_cover bytes read per file: %s (rchar)\n",
           fmt_bytes(per(x->io.rchar, x)).c_str());
  const outcome* w = find_row(rows, "write", "mirelune-id3");
  const outcome* c = find_row(rows, "write", "copy+fsync");
  if (w && c) printf("  id3_write time / copy+fsync time: %.3g\n", w->seconds / c->seconds);

  for (const char* ph : {"readall warm", "readall cold"}) {
    const outcome* a = find_row(rows, ph, "mirelune-id3");
    if (!a) continue;
    const bool warm = std::strcmp(ph, "readall warm") == 0;
    const outcome* t = find_row(rows, ph, "TagLib");
    const outcome* m = find_row(rows, ph, "mutagen");
    printf("  %s: id3_read_all", ph);
    if (t) printf(" %.3gx TagLib's files/s (target >= %s: %s)", fps(a) / fps(t), warm ? "8x" : "2.5x",
                  verdict(fps(a) >= (warm ? 8 : 2.5) * fps(t)));
    if (m) printf("%s %.3gx mutagen's", t ? "," : "", fps(a) / fps(m));
    printf("; %s read per file", fmt_bytes(per(a->io.rchar, a)).c_str());
    if (warm) printf(" (target <= 20 KiB: %s)", verdict(per(a->io.rchar, a) <= 20 * 1024));
    printf("\n");
  }

  const outcome* u = find_row(rows, "update", "mirelune-id3");
  const outcome* tu = find_row(rows, "update", "TagLib");
  if (u) {
    const outcome* m = find_row(rows, "update", "mutagen");
    const outcome* sw = find_row(rows, "update", "id3_write");
    printf("  update: id3_update");
    if (tu) printf(" %.3gx TagLib's files/s (target >= 0.5x: %s)", fps(u) / fps(tu),
                   verdict(fps(u) >= 0.5 * fps(tu)));
    if (m) printf(", %.3gx mutagen's", fps(u) / fps(m));
    if (sw) printf(", %.3gx id3_write's (target >= 20x: %s)", fps(u) / fps(sw),
                   verdict(fps(u) >= 20 * fps(sw)));
    const uint64_t per_pass = u->files / std::max<uint64_t>(u->passes, 1);
    printf("\n  id3_update per update: %.2f syncs (target <= 2: %s), %s written", per(u->syncs, u),
           verdict(per(u->syncs, u) <= 2), fmt_bytes(per(u->io.wchar, u)).c_str());
    if (tu)
      printf(" (TagLib %s: target <= 1.5x: %s)", fmt_bytes(per(tu->io.wchar, tu)).c_str(),
             verdict(per(u->io.wchar, u) <= 1.5 * per(tu->io.wchar, tu)));
    printf(", %s dirtied; %llu of %llu files in place\n", fmt_bytes(per(u->io.write_bytes, u)).c_str(),
           (unsigned long long)u->in_place, (unsigned long long)per_pass);
  }
  for (const auto& [tool, target] : {std::pair{"batch full", 2.0}, {"batch process", 5.0}, {"process", 0.0}}) {
    const outcome* b = find_row(rows, "update", tool);
    if (!b || !tu) continue;
    printf("  update, %s: %.3gx TagLib's files/s", tool, fps(b) / fps(tu));
    if (target > 0) printf(" (target >= %gx: %s)", target, verdict(fps(b) >= target * fps(tu)));
    printf("; %.2f syncs per file\n", per(b->syncs, b));
  }
  for (const char* ph : {"update m4a first", "update m4a last"}) {
    const outcome* u4 = find_row(rows, ph, "mirelune-id3");
    if (!u4) continue;
    const outcome* t = find_row(rows, ph, "TagLib");
    const outcome* m = find_row(rows, ph, "mutagen");
    printf("  %s: id3_update", ph);
    if (t) printf(" %.3gx TagLib's files/s (target >= 0.5x: %s)", fps(u4) / fps(t),
                  verdict(fps(u4) >= 0.5 * fps(t)));
    if (m) printf(", %.3gx mutagen's", fps(u4) / fps(m));
    printf("; %.2f syncs per update, %llu of %llu files in place\n", per(u4->syncs, u4),
           (unsigned long long)u4->in_place,
           (unsigned long long)(u4->files / std::max<uint64_t>(u4->passes, 1)));
  }
  for (const char* ph : {"scan warm", "scan cold"}) {
    const outcome* one = find_row(rows, ph, "cli -j 1");
    if (!one) continue;
    const bool warm = std::strcmp(ph, "scan warm") == 0;
    const std::string many = "cli -j " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
    const outcome* all = find_row(rows, ph, many);
    const outcome* t = find_row(rows, ph, "TagLib");
    const outcome* m = find_row(rows, ph, "mutagen");
    printf("  %s: %s %.3gx the one-job scan's files/s", ph, many.c_str(), all ? fps(all) / fps(one) : 0.0);
    if (all) printf(" (target >= %s: %s)", warm ? "5x" : "8x", verdict(fps(all) >= (warm ? 5 : 8) * fps(one)));
    if (all && t) printf(", %.3gx TagLib's loop", fps(all) / fps(t));
    if (all && m) printf(", %.3gx mutagen's", fps(all) / fps(m));
    printf("\n");
  }
}

// ---- runs ------------------------------------------------------------------

void progress(const std::string& what) {
  fflush(stdout);
  fprintf(stderr, "mirelune_bench: %s\n", what.c_str());
}

std::string git_state(const std::string& src) {
  std::string head;
  run_capture({"/usr/bin/git", "-C", src, "rev-parse", "--short", "HEAD"}, &head);
  while (!head.empty() && (head.back() == '\n' || head.back() == ' ')) head.pop_back();
  if (head.empty()) return "unknown";
  std::string st;
  run_capture({"/usr/bin/git", "-C", src, "status", "--porcelain", "--untracked-files=no",
               "--", "src", "include"}, &st);
  return head + (st.empty() ? "" : " + uncommitted changes in src/ or include/");
}

void print_header(const config& cf, const std::vector<entry>& files) {
  std::string cpu;
  std::ifstream ci("/proc/cpuinfo");
  std::string line;
  while (std::getline(ci, line))
    if (line.rfind("model name", 0) == 0) { cpu = line.substr(line.find(':') + 2); break; }
  uint64_t total = 0;
  int mp3 = 0, flac = 0, m4a = 0, first = 0, last = 0, v23 = 0;
  for (auto& e : files) {
    total += e.bytes;
    if (e.kind == "mp3") { mp3++; v23 += e.variant == "id3v23"; }
    if (e.kind == "flac") flac++;
    if (e.kind == "m4a") { m4a++; first += e.variant == "moov-first"; last += e.variant == "moov-last"; }
  }
  printf("mirelune_bench\n");
  printf("  machine: %ld cores (nproc), %s\n", sysconf(_SC_NPROCESSORS_ONLN), cpu.c_str());
  printf("  library: %s\n", git_state(cf.src_dir).c_str());
  printf("  TagLib %d.%d.%d; mutagen %s\n", TAGLIB_MAJOR_VERSION, TAGLIB_MINOR_VERSION,
         TAGLIB_PATCH_VERSION, cf.mutagen_ok ? cf.mutagen_version.c_str() : "not found");
  printf("  corpus: %s: %zu files, %s (%d MP3: %d ID3v2.4, %d ID3v2.3; %d FLAC; "
         "%d M4A: %d moov first, %d moov last)\n",
         cf.corpus.c_str(), files.size(), fmt_bytes(double(total)).c_str(), mp3, mp3 - v23,
         v23, flac, m4a, first, last);
  printf("  warm passes repeat for at least %.1f s; cold: %d passes, caches evicted by %s\n",
         cf.min_time, cf.cold_passes,
         !cf.do_cold ? "(cold skipped)"
                     : cf.cold == cold_how::drop ? "writing 3 to /proc/sys/vm/drop_caches"
                                                 : "posix_fadvise(DONTNEED) per file");
  printf("  single thread per tool\n");
  fflush(stdout);
}

// A corpus that has its manifest is used as it is; otherwise it is made.
bool ensure_corpus(const config& cf) {
  if (fs::exists(cf.corpus + "/manifest.tsv")) return true;
  std::string cmd = "'" + cf.bench_dir + "/make_corpus' " + (cf.full ? "--full " : "") +
                    "'" + cf.corpus + "'";
  return run_status(cmd) == 0;
}

int run_main(config& cf) {
  if (!ensure_corpus(cf)) {
    fprintf(stderr, "mirelune_bench: make_corpus failed\n");
    return 1;
  }
  std::string err;
  std::vector<entry> files = load_manifest(cf.corpus, &err);
  if (files.empty()) { fprintf(stderr, "mirelune_bench: %s\n", err.c_str()); return 1; }
  std::vector<std::string> prime = list_files(cf.corpus + "/prime");
  std::vector<entry> prime_entries;
  for (auto& p : prime) { entry e; e.path = p; prime_entries.push_back(e); }

  print_header(cf, files);
  std::vector<row> rows;
  uint64_t baseline = uint64_t(in_child([] { outcome o; o.ran = 1; return o; }).maxrss_kb);

  std::string read_list = write_list(cf, "read.list", files, false);
  std::string room_note;
  auto mutagen_read = [&](const std::string& mode, bool cold) {
    if (!cf.mutagen_ok) {
      outcome o;
      snprintf(o.note, sizeof o.note, "mutagen not found (Debian package python3-mutagen)");
      return o;
    }
    char mt[32];
    snprintf(mt, sizeof mt, "%g", cf.min_time);
    if (cold)
      return mutagen_run(cf, {mode, "--cold", cold_name(cf.cold), "--passes",
                              std::to_string(cf.cold_passes), "--prime", cf.corpus + "/prime"},
                         read_list);
    return mutagen_run(cf, {mode, "--min-seconds", mt}, read_list);
  };

  for (bool cold : {false, true}) {
    if (cold && !cf.do_cold) break;
    std::string ph = cold ? "read cold" : "read warm";
    if (cf.use_lib)
      rows.push_back({ph, "mirelune-id3",
                      in_child([&] { return read_phase(lib_read, files, prime, cf, cold); })});
    if (cf.use_taglib)
      rows.push_back({ph, "TagLib",
                      in_child([&] { return read_phase(taglib_read, files, prime, cf, cold); })});
    if (cf.use_mutagen) rows.push_back({ph, "mutagen", mutagen_read("read", cold)});
    if (!cold && cf.use_lib)
      rows.push_back({"extract", "mirelune-id3", in_child([&] { return extract_phase(files, cf); })});
    progress(ph + " done");
  }

  // Every tag, every picture and the audio properties, warm and cold.
  for (bool cold : {false, true}) {
    if (cold && !cf.do_cold) break;
    std::string ph = cold ? "readall cold" : "readall warm";
    if (cf.use_lib)
      rows.push_back({ph, "mirelune-id3", in_child([&] {
                        return read_phase(lib_read_all, files, prime, cf, cold, full_match);
                      })});
    if (cf.use_taglib)
      rows.push_back({ph, "TagLib", in_child([&] {
                        return read_phase(taglib_read_all, files, prime, cf, cold, full_match);
                      })});
    if (cf.use_mutagen) rows.push_back({ph, "mutagen", mutagen_read("readall", cold)});
    progress(ph + " done");
  }

  if (cf.do_writes) {
    std::vector<entry> writable;
    for (auto& e : files)
      if (e.kind == "mp3" || e.kind == "flac") writable.push_back(e);
    auto one = [&](const std::string& tool, const std::function<outcome(const std::vector<entry>&)>& fn) {
      std::vector<entry> set = copy_set(cf, "write", writable);
      outcome o = fn(set);
      if (o.ran && tool != "copy+fsync") o.fail = std::max(o.fail, check_written(set));
      rows.push_back({"write", tool, o});
      std::error_code ec;
      fs::remove_all(cf.work + "/write", ec);
    };
    if (cf.use_lib)
      one("mirelune-id3", [&](const std::vector<entry>& s) {
        return in_child([&] { return write_phase(lib_write, s); });
      });
    if (cf.use_taglib)
      one("TagLib", [&](const std::vector<entry>& s) {
        return in_child([&] { return write_phase(taglib_write, s); });
      });
    if (cf.use_mutagen && cf.mutagen_ok)
      one("mutagen", [&](const std::vector<entry>& s) {
        return mutagen_run(cf, {"write"}, write_list(cf, "write.list", s, true));
      });
    if (cf.use_copy)
      one("copy+fsync", [&](const std::vector<entry>& s) {
        return in_child([&] { return write_phase(copy_write, s); });
      });
    progress("writes done (" + std::to_string(writable.size()) + " MP3/FLAC files each)");

    // One title, in the steady state: every writer has given each file its
    // room once; id3_write rewrites every time, so one pass tells enough.
    if (cf.use_lib)
      rows.push_back({"update", "mirelune-id3", update_phase(cf, "update", writable,
                                                             lib_update_title, 2, cf.min_time,
                                                             &room_note)});
    if (cf.use_taglib)
      rows.push_back({"update", "TagLib", update_phase(cf, "update", writable, taglib_write_title,
                                                       2, cf.min_time, nullptr)});
    if (cf.use_mutagen && cf.mutagen_ok)
      rows.push_back({"update", "mutagen",
                      update_phase(cf, "update", writable, nullptr, 2, cf.min_time, nullptr)});
    if (cf.use_lib)
      rows.push_back({"update", "id3_write",
                      update_phase(cf, "update", writable, lib_write_title, 1, 0, nullptr)});
    if (cf.use_lib)
      rows.push_back({"update", "process", update_phase(cf, "update", writable,
                                                        lib_update_title_process, 2, cf.min_time,
                                                        nullptr)});
    // The same titles as batches of every file (id3_update_many), both
    // durabilities; their "vs lib" is against id3_update's row.
    if (cf.use_lib) {
      rows.push_back({"update", "batch full", batch_phase(cf, "update", writable, nullptr, 2, cf.min_time)});
      rows.push_back({"update", "batch process",
                      batch_phase(cf, "update", writable, R"({"durability":"process"})", 2, cf.min_time)});
    }
    progress("updates done");

    // The same for MP4, which only id3_update writes of this library:
    // the files with moov first and those with moov last apart.
    for (const char* variant : {"moov-first", "moov-last"}) {
      std::vector<entry> m4as;
      for (auto& e : files)
        if (e.kind == "m4a" && e.variant == variant) m4as.push_back(e);
      if (m4as.empty()) continue;
      const std::string ph = std::string("update ") + (variant[5] == 'f' ? "m4a first" : "m4a last");
      if (cf.use_lib)
        rows.push_back({ph, "mirelune-id3",
                        update_phase(cf, "update", m4as, lib_update_title, 2, cf.min_time, nullptr)});
      if (cf.use_taglib)
        rows.push_back({ph, "TagLib", update_phase(cf, "update", m4as, taglib_write_title,
                                                   2, cf.min_time, nullptr)});
      if (cf.use_mutagen && cf.mutagen_ok)
        rows.push_back({ph, "mutagen",
                        update_phase(cf, "update", m4as, nullptr, 2, cf.min_time, nullptr)});
    }
    progress("MP4 updates done");
  }

  // A scan of a tree of many small files by the command-line tool, with one
  // job and with one per core, warm and cold, beside loops of TagLib and
  // mutagen over the same files (one thread each).
  const std::string scan_dir = cf.corpus + "/scan";
  if (cf.use_lib && fs::exists(scan_dir + "/.stamp")) {
    const std::vector<std::string> all = scan_files(scan_dir, false), audio = scan_files(scan_dir, true);
    std::vector<entry> tree, audio_entries;
    for (const std::string& p : all) { entry e; e.path = p; tree.push_back(e); }
    for (const std::string& p : audio) { entry e; e.path = p; audio_entries.push_back(e); }
    const unsigned cores = unsigned(sysconf(_SC_NPROCESSORS_ONLN));
    std::string scan_list = cf.work + "/scan.list";
    {
      std::ofstream o(scan_list);
      for (const std::string& p : audio) o << p << "\t\t\t\t0\n";
    }
    auto any = [](const values&, const entry&) { return true; };
    for (bool cold : {false, true}) {
      if (cold && !cf.do_cold) break;
      const std::string ph = cold ? "scan cold" : "scan warm";
      for (unsigned j : {1u, cores})
        rows.push_back({ph, "cli -j " + std::to_string(j), cli_scan(cf, scan_dir, j, cold, audio.size(), tree)});
      if (cf.use_taglib)
        rows.push_back({ph, "TagLib", in_child([&] {
                          return read_phase(taglib_read_all, audio_entries, prime, cf, cold, any);
                        })});
      if (cf.use_mutagen && cf.mutagen_ok) {
        char mt[32];
        snprintf(mt, sizeof mt, "%g", cf.min_time);
        rows.push_back({ph, "mutagen",
                        cold ? mutagen_run(cf, {"scan", "--cold", cold_name(cf.cold), "--passes",
                                                std::to_string(cf.cold_passes), "--prime", cf.corpus + "/prime"},
                                           scan_list)
                             : mutagen_run(cf, {"scan", "--min-seconds", mt}, scan_list)});
      }
      progress(ph + " done (" + std::to_string(audio.size()) + " audio files of " +
               std::to_string(all.size()) + ")");
    }
  } else if (cf.use_lib) {
    progress("no scan tree (bench/make_corpus --scan 20000 makes it): scans skipped");
  }

  print_table(rows, baseline);
  print_update_table(rows);
  if (!room_note.empty()) printf("%s\n", room_note.c_str());
  print_summary(rows);
  return 0;
}

// ---- rewrites of the big file ------------------------------------------------

// A 100 KiB picture that no padding holds, so adding it rewrites the file.
// Only its first bytes need to be a JPEG's: the writers never decode it.
std::string big_picture_path;
std::vector<std::string> big_notes;

bool make_big_picture(const std::string& path) {
  std::string b = {'\xff', '\xd8', '\xff', '\xe0', 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  uint32_t x = 12345;
  while (b.size() < 100 * 1024 - 2) {
    x = x * 1103515245u + 12345u;
    b += char(x >> 24);
  }
  b += "\xff\xd9";
  std::ofstream o(path, std::ios::binary);
  o.write(b.data(), std::streamsize(b.size()));
  return bool(o);
}

bool lib_add_picture(const entry& e) {
  std::string j = "{\"pictures\":[{\"keep\":0},{\"file\":\"" + json_escape(big_picture_path) +
                  "\",\"type\":4}]}";
  return id3_update(e.path.c_str(), j.c_str()) == 0;
}

// TagLib adds the same picture; it inserts the grown metadata inside the
// file, moving the audio behind it.
bool taglib_add_picture(const entry& e) {
  std::ifstream in(big_picture_path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TagLib::FLAC::File f(e.path.c_str(), false);
  if (!f.isValid()) return false;
  auto* p = new TagLib::FLAC::Picture;
  p->setType(TagLib::FLAC::Picture::BackCover);
  p->setMimeType("image/jpeg");
  p->setData(TagLib::ByteVector(data.data(), unsigned(data.size())));
  f.addPicture(p);
  return f.save();
}

// After adding the picture: TagLib sees two pictures and the old title.
uint64_t check_two_pictures(const std::vector<entry>& files) {
  outcome o = in_child([&] {
    outcome c;
    for (auto& e : files) {
      TagLib::FLAC::File f(e.path.c_str(), false);
      if (!f.isValid() || f.pictureList().size() != 2 || !f.xiphComment() ||
          f.xiphComment()->title().to8Bit(true) != e.title)
        c.fail++;
    }
    c.ran = 1;
    return c;
  });
  return o.fail;
}

std::string fs_name(const std::string& path) {
  struct statfs sf {};
  if (statfs(path.c_str(), &sf) != 0) return "?";
  switch (uint64_t(sf.f_type)) {
    case 0xEF53: return "ext4";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0xCA451A4E: return "bcachefs";
    case 0x01021994: return "tmpfs";
    case 0x794c7630: return "overlay";
    default: {
      char s[24];
      snprintf(s, sizeof s, "fs 0x%llx", (unsigned long long)sf.f_type);
      return s;
    }
  }
}

// Adds the picture to fresh copies in work/DIR, once by each writer.
void rewrite_rows(const config& cf, const entry& e, const std::string& dir,
                  const std::string& fs_of, std::vector<row>* rows) {
  std::string phase = "rewrite " + fs_name(fs_of);
  auto one = [&](const std::string& tool, bool (*wr)(const entry&)) {
    std::vector<entry> set = copy_set(cf, dir, {e});
    std::vector<struct stat> before = stat_all(set);
    outcome o = in_child([&] { return write_phase(wr, set); });
    o.in_place = kept_in_place(set, before);
    if (o.ran) o.fail = std::max(o.fail, check_two_pictures(set));
    rows->push_back({phase, tool, o});
    std::error_code ec;
    fs::remove_all(cf.work + "/" + dir, ec);
  };
  if (cf.use_lib) one("mirelune-id3", lib_add_picture);
  if (cf.use_taglib) one("TagLib", taglib_add_picture);
}

// The rewrites that adding a 100 KiB picture forces: on the scratch
// directory's own file system, and on a btrfs image loop-mounted for the
// run, where the library clones the audio instead of copying it.
void big_rewrites(const config& cf, const entry& e, std::vector<row>* rows) {
  big_picture_path = cf.work + "/big-picture.jpg";
  if (!make_big_picture(big_picture_path)) {
    big_notes.push_back("The rewrites were skipped: cannot write " + big_picture_path + ".");
    return;
  }
  rewrite_rows(cf, e, "big/rewrite", cf.work, rows);

  const std::string img = cf.work + "/btrfs.img", mnt = cf.work + "/btrfs-mnt";
  auto skip = [&](const std::string& why) {
    outcome o;
    snprintf(o.note, sizeof o.note, "%s", why.c_str());
    rows->push_back({"rewrite btrfs", "mirelune-id3", o});
  };
  std::error_code ec;
  if (geteuid() != 0) {
    skip("needs root to loop-mount a btrfs image");
  } else {
    fs::create_directories(mnt, ec);
    std::string cmd = "truncate -s 3G '" + img + "' && mkfs.btrfs -q -f '" + img +
                      "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + mnt + "' 2>/dev/null";
    if (run_status(cmd) != 0) {
      skip("no loop-mounted btrfs here (needs mkfs.btrfs from btrfs-progs and loop devices)");
    } else {
      rewrite_rows(cf, e, "btrfs-mnt/big", mnt, rows);
      if (::umount(mnt.c_str()) != 0)
        big_notes.push_back("Could not unmount " + mnt + ": " + std::strerror(errno) + ".");
    }
    fs::remove(img, ec);
    fs::remove(mnt, ec);
  }
  fs::remove(big_picture_path, ec);
  big_notes.push_back("The rewrites add a 100 KiB picture, which no padding holds; "
                      "\"in place\": the file kept its inode and size.");
}

// The --big table: every figure per operation (a read, a retag, one update
// of the title, a rewrite).
void print_big_table(const std::vector<row>& rows) {
  printf("\n%-13s %-13s %4s %10s %11s %11s %11s %9s %9s %9s %5s\n", "phase", "tool", "ops",
         "ms/op", "read/op", "wrote/op", "dirty/op", "syncs/op", "in place", "peak MiB", "fail");
  printf("%s\n", std::string(114, '-').c_str());
  for (auto& r : rows) {
    const outcome& o = r.o;
    if (!o.ran) {
      printf("%-13s %-13s  skipped: %s\n", r.phase.c_str(), r.tool.c_str(), o.note);
      continue;
    }
    const double n = o.files ? double(o.files) : 1;
    const bool writes = r.phase != "read" && r.phase != "readall";
    char syncs[16] = "-", inplace[24] = "-";
    if (writes) snprintf(syncs, sizeof syncs, "%.1f", double(o.syncs) / n);
    if (r.phase == "update" || r.phase.rfind("rewrite", 0) == 0)
      snprintf(inplace, sizeof inplace, "%llu/%llu", (unsigned long long)o.in_place,
               (unsigned long long)(r.phase == "update" ? o.files / std::max<uint64_t>(o.passes, 1)
                                                        : o.files));
    printf("%-13s %-13s %4llu %10.2f %11s %11s %11s %9s %9s %9.1f %5llu%s%s\n", r.phase.c_str(),
           r.tool.c_str(), (unsigned long long)o.files, o.seconds * 1000 / n,
           fmt_bytes(double(o.io.rchar) / n).c_str(), fmt_bytes(double(o.io.wchar) / n).c_str(),
           fmt_bytes(double(o.io.write_bytes) / n).c_str(), syncs, inplace,
           double(o.maxrss_kb) / 1024.0, (unsigned long long)o.fail, o.note[0] ? "  " : "",
           o.note);
  }
}

void print_big_summary(const std::vector<row>& rows) {
  auto ms = [](const outcome* o) { return o->seconds * 1000 / double(o->files); };
  printf("\nSummary\n");
  if (const outcome* u = find_row(rows, "update", "mirelune-id3")) {
    printf("  update of one title: id3_update %.2f ms (target < 20 ms: %s)", ms(u),
           ms(u) < 20 ? "met" : "MISSED");
    if (const outcome* t = find_row(rows, "update", "TagLib")) printf(", TagLib %.2f ms", ms(t));
    if (const outcome* w = find_row(rows, "update", "id3_write"))
      printf(", id3_write %.0f ms", ms(w));
    printf("\n");
  }
  for (auto& r : rows) {
    if (r.phase.rfind("rewrite", 0) != 0 || r.tool != "mirelune-id3" || !r.o.ran) continue;
    const bool cloning = r.phase == "rewrite btrfs";
    printf("  %s: id3_update %.0f ms", r.phase.c_str(), ms(&r.o));
    if (cloning) printf(" (target < 100 ms: %s)", ms(&r.o) < 100 ? "met" : "MISSED");
    if (const outcome* t = find_row(rows, r.phase, "TagLib")) printf(", TagLib %.0f ms", ms(t));
    printf("\n");
  }
}

// --big: one 1 GiB FLAC, read and retagged once by each tool, its title
// updated in the steady state, and rewritten by adding a picture, on the
// scratch directory's file system and on a loop-mounted btrfs.
int run_big(config& cf) {
  std::string big = cf.corpus + "/big/big.flac";
  if (run_status("'" + cf.bench_dir + "/make_corpus' --big-only '" + cf.corpus + "'") != 0) {
    fprintf(stderr, "mirelune_bench: make_corpus --big-only failed\n");
    return 1;
  }
  entry e;
  e.name = "big.flac";
  e.path = big;
  e.kind = "flac";
  {
    TagLib::FLAC::File f(big.c_str(), false);
    if (!f.isValid() || !f.xiphComment()) {
      fprintf(stderr, "mirelune_bench: %s is not a tagged FLAC file\n", big.c_str());
      return 1;
    }
    e.title = f.xiphComment()->title().to8Bit(true);
    e.artist = f.xiphComment()->artist().to8Bit(true);
    e.album = f.xiphComment()->album().to8Bit(true);
  }
  e.mime = "image/jpeg";
  std::vector<entry> one = copy_set(cf, "big", {e});
  std::error_code ec;
  e.bytes = fs::file_size(one[0].path, ec);
  printf("mirelune_bench --big\n  machine: %ld cores (nproc)\n  library: %s\n  file: %s, %s\n",
         sysconf(_SC_NPROCESSORS_ONLN), git_state(cf.src_dir).c_str(), big.c_str(),
         fmt_bytes(double(e.bytes)).c_str());
  fflush(stdout);
  std::vector<row> rows;
  std::vector<std::string> none;
  config rc = cf;
  rc.min_time = 0;  // one timed pass
  // Reads: the checking pass compares against the file's own values.
  if (cf.use_lib)
    rows.push_back({"read", "mirelune-id3", in_child([&] { return read_phase(lib_read, one, none, rc, false); })});
  if (cf.use_taglib)
    rows.push_back({"read", "TagLib", in_child([&] { return read_phase(taglib_read, one, none, rc, false); })});
  if (cf.use_lib)
    rows.push_back({"readall", "mirelune-id3", in_child([&] {
                      return read_phase(lib_read_all, one, none, rc, false, full_match);
                    })});
  if (cf.use_taglib)
    rows.push_back({"readall", "TagLib", in_child([&] {
                      return read_phase(taglib_read_all, one, none, rc, false, full_match);
                    })});
  // Each writer retags a fresh copy: a writer that drops the padding would
  // otherwise force the next one to grow the file.
  bool first_copy = true;
  auto retag = [&](const std::string& tool, const std::function<outcome()>& fn) {
    if (!first_copy) one = copy_set(cf, "big", {e});
    first_copy = false;
    outcome o = fn();
    if (o.ran && tool != "copy+fsync") o.fail = std::max(o.fail, check_written(one));
    rows.push_back({"retag", tool, o});
  };
  if (cf.use_lib) retag("id3_write", [&] { return in_child([&] { return write_phase(lib_write, one); }); });
  if (cf.use_taglib) retag("TagLib", [&] { return in_child([&] { return write_phase(taglib_write, one); }); });
  if (cf.use_mutagen && cf.mutagen_ok)
    retag("mutagen", [&] { return mutagen_run(cf, {"write"}, write_list(cf, "big.list", one, true)); });
  if (cf.use_copy)
    retag("copy+fsync", [&] { return in_child([&] { return write_phase(copy_write, one); }); });

  fs::remove_all(cf.work + "/big", ec);

  // One title in the steady state, as in the corpus run: ffmpeg's 8 KiB of
  // padding already holds it. Five updates per in-place writer.
  if (cf.use_lib)
    rows.push_back({"update", "mirelune-id3",
                    update_phase(cf, "big", {e}, lib_update_title, 5, 0, nullptr)});
  if (cf.use_taglib)
    rows.push_back({"update", "TagLib",
                    update_phase(cf, "big", {e}, taglib_write_title, 5, 0, nullptr)});
  if (cf.use_mutagen && cf.mutagen_ok)
    rows.push_back({"update", "mutagen", update_phase(cf, "big", {e}, nullptr, 5, 0, nullptr)});
  if (cf.use_lib)
    rows.push_back({"update", "id3_write",
                    update_phase(cf, "big", {e}, lib_write_title, 1, 0, nullptr)});
  big_rewrites(cf, e, &rows);

  print_big_table(rows);
  print_big_summary(rows);
  for (auto& n : big_notes) printf("%s\n", n.c_str());
  return 0;
}

void usage() {
  printf(
      "usage: mirelune_bench [options]\n"
      "  --corpus DIR       corpus directory (default SRC/build/bench-corpus, or\n"
      "                     SRC/build/bench-corpus-120 with --full); made when missing\n"
      "  --work DIR         scratch directory for copies (default CORPUS-work)\n"
      "  --full             the 120-file corpus\n"
      "  --big              only the 1 GiB FLAC (made on demand in CORPUS/big): read,\n"
      "                     retag, update, rewrites (btrfs as root)\n"
      "  --min-time S       warm phases repeat passes for at least S seconds (default 1)\n"
      "  --cold-passes N    cold passes per tool (default 3)\n"
      "  --cold HOW         auto (default), drop, fadvise or off\n"
      "  --no-writes        skip the write and update phases\n"
      "  --tools LIST       comma-separated from lib,taglib,mutagen,copy (default all)\n");
}

}  // namespace

int main(int argc, char** argv) {
  config cf;
  cf.src_dir = MIRELUNE_SOURCE_DIR;
  cf.bench_dir = MIRELUNE_BENCH_DIR;
  std::string corpus, work, cold = "auto";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) { fprintf(stderr, "mirelune_bench: %s needs a value\n", a.c_str()); exit(2); }
      return argv[++i];
    };
    if (a == "--corpus") corpus = next();
    else if (a == "--work") work = next();
    else if (a == "--full") cf.full = true;
    else if (a == "--big") cf.big = true;
    else if (a == "--min-time") cf.min_time = std::atof(next().c_str());
    else if (a == "--cold-passes") cf.cold_passes = std::max(1, std::atoi(next().c_str()));
    else if (a == "--cold") cold = next();
    else if (a == "--no-writes") cf.do_writes = false;
    else if (a == "--tools") {
      std::string t = "," + next() + ",";
      cf.use_lib = t.find(",lib,") != std::string::npos;
      cf.use_taglib = t.find(",taglib,") != std::string::npos;
      cf.use_mutagen = t.find(",mutagen,") != std::string::npos;
      cf.use_copy = t.find(",copy,") != std::string::npos;
    } else if (a == "-h" || a == "--help") { usage(); return 0; }
    else { fprintf(stderr, "mirelune_bench: unknown option %s\n", a.c_str()); usage(); return 2; }
  }
  cf.corpus = fs::absolute(corpus.empty() ? cf.src_dir + (cf.full ? "/build/bench-corpus-120"
                                                                  : "/build/bench-corpus")
                                          : corpus).lexically_normal().string();
  while (cf.corpus.size() > 1 && cf.corpus.back() == '/') cf.corpus.pop_back();
  cf.work = fs::absolute(work.empty() ? cf.corpus + "-work" : work).lexically_normal().string();
  std::error_code ec;
  fs::create_directories(cf.work, ec);

  if (cold == "off") cf.do_cold = false;
  else if (cold == "drop") cf.cold = cold_how::drop;
  else if (cold == "fadvise") cf.cold = cold_how::fadvise;
  else if (cold == "auto") cf.cold = drop_caches() ? cold_how::drop : cold_how::fadvise;
  else { fprintf(stderr, "mirelune_bench: --cold takes auto, drop, fadvise or off\n"); return 2; }

  std::string ver;
  cf.mutagen_ok = run_capture({cf.python, "-c", "import mutagen; print(mutagen.version_string)"},
                              &ver) == 0;
  while (!ver.empty() && ver.back() == '\n') ver.pop_back();
  cf.mutagen_version = ver;
  if (cf.use_mutagen && !cf.mutagen_ok)
    fprintf(stderr, "mirelune_bench: mutagen not found under %s (Debian package python3-mutagen); "
            "its rows are skipped\n", cf.python.c_str());
  return cf.big ? run_big(cf) : run_main(cf);
}
