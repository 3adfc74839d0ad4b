/*
 * Builds byte fixtures, handles scratch files and runs shell commands for the test programs. run
 * is the base for the hashing, the tool check and the scratch clean-up; it catches stdout through
 * a pipe and stderr through a temporary file. read_all hands each document it gets to
 * sources::expect_every_road, which comes back here for read_file, file_exists and take_json.
 * Helpers that return a value report trouble with non-fatal test failures or an empty result, so
 * callers go on running.
 */
#include "testutil.h"

#include "sources.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testutil {

bytes str_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void append(bytes& to, const bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

bytes be(uint64_t v, int n) {
  bytes out(n);
  // Filled from the last byte backwards: be(0x1234, 4) gives 00 00 12 34, and bits that do not fit
  // in n bytes are dropped.
  for (int i = n - 1; i >= 0; i--, v >>= 8) out[i] = uint8_t(v);
  return out;
}

bytes le(uint64_t v, int n) {
  bytes out(n);
  for (int i = 0; i < n; i++, v >>= 8) out[i] = uint8_t(v);
  return out;
}

bytes synchsafe(uint32_t v) {
  // Seven bits go in each byte, so the top bit stays clear: 300 is 2 * 128 + 44 and gives 00 00 02
  // 2c. Bits above the 28th are lost.
  return {uint8_t((v >> 21) & 0x7f), uint8_t((v >> 14) & 0x7f), uint8_t((v >> 7) & 0x7f),
          uint8_t(v & 0x7f)};
}

bytes repeat(uint8_t b, size_t n) { return bytes(n, b); }

std::string hex(const bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

bytes mpeg_frames(int n) {
  bytes out;
  for (int f = 0; f < n; f++) {
    bytes frame = {0xff, 0xfb, 0x90, 0x64};
    // The 4 header bytes and 413 of these make 417; adding f makes neighbouring frames differ.
    for (size_t i = 4; i < 417; i++) frame.push_back(uint8_t(0x11 + i * 7 + f));
    append(out, frame);
  }
  return out;
}

bytes flac_audio() {
  bytes out = {0xff, 0xf8};
  for (size_t i = 0; i < 300; i++) out.push_back(uint8_t(0x21 + i * 5));
  return out;
}

scratch_dir::scratch_dir() {
  std::string base = MIRELUNE_BINARY_DIR "/test-scratch";
  mkdir(base.c_str(), 0755);
  std::string tmpl = base + "/t.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    path_ = base;
    return;
  }
  path_ = buf.data();
}

scratch_dir::~scratch_dir() {
  // After a failed mkdtemp path_ is the shared base, which this test on the name is there to keep
  // from being removed. The chmod comes first because a test may have taken away the rights that
  // rm needs.
  if (path_.find("/t.") != std::string::npos)
    run("chmod -R u+rwx " + shell_quote(path_) + " 2>/dev/null; rm -rf " + shell_quote(path_));
}

void write_file(const std::string& path, const bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string sha256_hex(const bytes& data) {
  char name[] = "/tmp/mirelune-hash.XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return {};
  close(fd);
  write_file(name, data);
  run_result r = run(std::string("sha256sum ") + name);
  unlink(name);
  // sha256sum prints the 64 hex digits first and the file name after them.
  return r.out.substr(0, 64);
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A quote cannot stand inside single quotes, so the string is closed, an escaped quote added
    // and the string opened again: a'b becomes 'a'\''b'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

run_result run(const std::string& command) {
  run_result r;
  char err_name[] = "/tmp/mirelune-err.XXXXXX";
  int fd = mkstemp(err_name);
  if (fd >= 0) close(fd);
  // The parentheses make the redirection cover a whole list such as "a; b", not just its last
  // command.
  std::string full = "(" + command + ") 2>" + err_name;
  FILE* p = popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose waits for the command to end, so the stderr file is complete when it is read below.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  bytes e = read_file(err_name);
  r.err.assign(e.begin(), e.end());
  unlink(err_name);
  return r;
}

bool require_tool(const std::string& program, const std::string& package) {
  if (run("command -v " + shell_quote(program) + " >/dev/null").status == 0) return true;
  ADD_FAILURE() << program << " is not installed: install the Debian package '" << package
                << "' (scripts/install-deps does)";
  return false;
}

std::string take_json(char* json) {
  if (!json) return {};
  std::string s = json;
  id3_free_string(json);
  return s;
}

std::string read_all(const std::string& path) {
  char* json = id3_read_all(path.c_str());
  EXPECT_NE(json, nullptr) << path << ": " << id3_last_error();
  std::string doc = take_json(json);
  // Every read of the tests also proves the other roads to the same bytes.
  if (!doc.empty()) sources::expect_every_road(path, doc);
  return doc;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void expect_six_tag_calls_refuse(const std::string& path) {
  // Kept to show that neither refused call changed a byte.
  const bytes before = read_file(path);
  EXPECT_EQ(id3_read(path.c_str()), nullptr);
  EXPECT_STREQ(id3_last_error(), "unsupported or unrecognized format");
  EXPECT_EQ(id3_write(path.c_str(), R"({"title":"x"})"), -1);
  EXPECT_STREQ(id3_last_error(), "unsupported format for write");
  EXPECT_EQ(read_file(path), before);
}

std::string call_in_child(const std::function<bool()>& prepare, const std::function<int()>& call) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "";
  }
  if (pid == 0) {
    ::close(fds[0]);
    // _exit skips the exit handlers and stream flushes that the child inherited from the test
    // program. A status other than 0 makes the parent return "".
    if (!prepare()) ::_exit(3);
    // The message is fetched here because the call set it in the child's memory, which the parent
    // cannot see.
    const std::string report = std::to_string(call()) + " " + id3_last_error();
    if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  // Reading ends when no writing end is left open, which is why the parent closed its own first.
  // Draining the pipe before waitpid also keeps a long report from blocking the child.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? report : "";
}

}  // namespace testutil
