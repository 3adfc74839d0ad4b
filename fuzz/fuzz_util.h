// Helpers shared by the fuzz targets: an input splitter, checks that abort
// loudly (libFuzzer and the replay driver both report an abort as a crash),
// a UTF-8 validator and the invariants every filled record must keep.
#ifndef MIRELUNE_FUZZ_UTIL_H
#define MIRELUNE_FUZZ_UTIL_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mirelune_id3.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* detail = "") {
  std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail);
  std::fflush(stderr);
  std::abort();
}
inline void must(bool ok, const char* what, const char* detail = "") {
  if (!ok) fail(what, detail);
}

// Splits an input into values. Strings end at a backslash followed by any
// byte but a second backslash, which stands for one backslash; this keeps
// single-byte mutations meaningful, as libFuzzer's own data provider does.
class input {
 public:
  input(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t left() const { return n_; }
  uint8_t byte() {
    if (!n_) return 0;
    n_--;
    return *p_++;
  }
  bool flag() { return byte() & 1; }
  std::string text(size_t max = 1 << 20) {
    std::string s;
    while (n_ && s.size() < max) {
      uint8_t c = byte();
      if (c == '\\' && n_) {
        uint8_t d = byte();
        if (d != '\\') break;
      }
      s.push_back(char(c));
    }
    return s;
  }
  std::vector<uint8_t> rest() {
    std::vector<uint8_t> r(p_, p_ + n_);
    p_ += n_;
    n_ = 0;
    return r;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// The inverse of input::text, for making seeds.
inline std::string encode_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\\') out.push_back('\\');
  }
  return out + "\\|";
}

// True when the n bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF.
inline bool valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t a = s[i];
    size_t k;
    uint32_t cp;
    if (a < 0x80) { i++; continue; }
    if (a >= 0xc2 && a <= 0xdf) { k = 1; cp = a & 0x1f; }
    else if (a >= 0xe0 && a <= 0xef) { k = 2; cp = a & 0x0f; }
    else if (a >= 0xf0 && a <= 0xf4) { k = 3; cp = a & 0x07; }
    else return false;
    if (n - i < k + 1) return false;
    for (size_t j = 1; j <= k; j++) {
      if ((s[i + j] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (s[i + j] & 0x3f);
    }
    if ((k == 2 && cp < 0x800) || (k == 3 && cp < 0x10000)) return false;
    if (cp >= 0xd800 && cp <= 0xdfff) return false;
    if (cp > 0x10ffff) return false;
    i += k + 1;
  }
  return true;
}
inline bool valid_utf8(const char* s) {
  return valid_utf8(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

// What every reader must leave behind, whatever the input.
inline void check_record(const id3_tags& t, int want_format) {
  must(t.format == want_format, "record format");
  const char* texts[] = {t.title, t.artist, t.album, t.genre, t.date, t.track};
  for (const char* s : texts)
    if (s) (void)std::strlen(s);  // the sanitizers catch a missing terminator
  must(std::memchr(t.cover_mime, 0, sizeof t.cover_mime) != nullptr,
       "cover_mime not terminated");
  must(t.cover_len == 0 || t.cover != nullptr, "cover_len without cover");
  if (t.cover_len) {
    volatile uint8_t sink = t.cover[0] ^ t.cover[t.cover_len - 1];
    (void)sink;
  }
  char* json = id3_tags_to_json(&t);
  must(json != nullptr, "id3_tags_to_json failed", id3_last_error());
  must(json[0] == '{' && json[std::strlen(json) - 1] == '}', "json shape", json);
  id3_free_string(json);
}

// Runs a container reader twice over one record, so that replacing every
// field it fills is exercised as well as filling an empty one.
template <class Reader>
void read_twice(Reader reader, const uint8_t* data, size_t size, int format) {
  id3_tags t;
  id3_tags_init(&t);
  for (int round = 0; round < 2; round++) {
    id3_clear_error();
    int rc = reader(data, size, &t);
    must(rc == 0 || rc == -1, "reader result");
    if (rc == -1) must(id3_has_error() == 1, "failure without a message");
    check_record(t, format);
  }
  id3_tags_free(&t);
}

// Large files from small inputs: the bytes FA CE n (n from 1) stand for
// n KiB of the filler byte A5, so that a short input can describe a file
// whose tag, picture or audio runs past every read-ahead and mapping
// threshold. FA CE 00 stands for the two bytes FA CE themselves. The
// expansion stops growing at 8 MiB.
constexpr uint8_t filler = 0xa5;  // samples::large_filler
constexpr size_t filler_unit = 1024;
inline std::vector<uint8_t> expand(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    if (i + 2 < n && p[i] == 0xfa && p[i + 1] == 0xce) {
      if (p[i + 2] == 0) {
        out.push_back(0xfa);
        out.push_back(0xce);
      } else if (out.size() < (8u << 20)) {
        out.insert(out.end(), p[i + 2] * filler_unit, filler);
      }
      i += 2;
      continue;
    }
    out.push_back(p[i]);
  }
  return out;
}
// The inverse, for making seeds: runs of the filler become markers.
inline std::vector<uint8_t> compress(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < in.size();) {
    size_t run = 0;
    while (i + run < in.size() && in[i + run] == filler && run < 255 * filler_unit) run++;
    if (run >= filler_unit) {
      size_t units = run / filler_unit;
      out.insert(out.end(), {0xfa, 0xce, uint8_t(units)});
      i += units * filler_unit;
      continue;
    }
    if (i + 1 < in.size() && in[i] == 0xfa && in[i + 1] == 0xce) {
      out.insert(out.end(), {0xfa, 0xce, 0});
      i += 2;
      continue;
    }
    out.push_back(in[i++]);
  }
  return out;
}

// A path in this process's scratch directory, made on first use and
// emptied at exit. Each write syncs its file, so memory-backed storage is
// preferred, to keep that cheap.
inline std::string scratch_path(const std::string& name) {
  static std::string dir;
  static std::vector<std::string> names;
  if (dir.empty()) {
    const char* bases[] = {"/dev/shm", std::getenv("TMPDIR"), "/tmp"};
    for (const char* base : bases) {
      if (!base || access(base, W_OK) != 0) continue;
      std::string templ = std::string(base) + "/mirelune-fuzz-XXXXXX";
      if (mkdtemp(templ.data())) {
        dir = templ;
        break;
      }
    }
    must(!dir.empty(), "no scratch directory");
    std::atexit([] {
      for (const std::string& n : names) unlink((dir + "/" + n).c_str());
      rmdir(dir.c_str());
    });
  }
  bool known = false;
  for (const std::string& n : names) known = known || n == name;
  if (!known) names.push_back(name);
  return dir + "/" + name;
}

inline void put_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  must(f && (size == 0 || std::fwrite(data, 1, size, f) == size) && std::fclose(f) == 0,
       "cannot write", path.c_str());
}

// A whole file, or an empty vector with `ok` false when it cannot be read.
inline std::vector<uint8_t> get_file(const std::string& path, bool* ok = nullptr) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (ok) *ok = f != nullptr;
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

}  // namespace fuzz

#endif  // MIRELUNE_FUZZ_UTIL_H
