// Shared helpers for the test programs: byte vectors, scratch directories,
// whole-file reads and writes, hashing, and running external tools.
#ifndef MIRELUNE_TESTUTIL_H
#define MIRELUNE_TESTUTIL_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "mirelune_id3.h"

namespace testutil {

using bytes = std::vector<uint8_t>;

// Concatenation and conversion helpers for building byte fixtures.
bytes str_bytes(const std::string& s);
bytes cat(std::initializer_list<bytes> parts);
void append(bytes& to, const bytes& from);
bytes be(uint64_t v, int n);
bytes le(uint64_t v, int n);
bytes synchsafe(uint32_t v);
bytes repeat(uint8_t b, size_t n);
std::string hex(const bytes& b);

// MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz, 417 bytes each) of bytes
// that are not zeros, so that a file left with nothing else is still told
// as MP3.
bytes mpeg_frames(int n = 3);
// FLAC audio: a frame sync, then bytes that are not zeros.
bytes flac_audio();

// A fresh directory under the build tree (or $TMPDIR), removed with its
// contents when the object goes away.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const bytes& data);
bytes read_file(const std::string& path);  // empty when missing
bool file_exists(const std::string& path);
std::string sha256_hex(const bytes& data);  // via sha256sum
std::vector<std::string> list_dir(const std::string& dir);

// Runs a shell command; returns its exit status and captures stdout.
struct run_result {
  int status = -1;
  std::string out;
  std::string err;
};
run_result run(const std::string& command);
// Fails the current test (ADD_FAILURE) naming the Debian package when the
// program is not on PATH; returns whether it is there.
bool require_tool(const std::string& program, const std::string& package);
std::string shell_quote(const std::string& s);

// Takes the library's JSON text and frees it.
std::string take_json(char* json);

// id3_read_all's document of the file; "" and a failed test when it gives
// none. The same bytes read from memory, by descriptor, through a pipe and
// through callbacks must give the same document (sources.h).
std::string read_all(const std::string& path);

bool contains(const std::string& text, const std::string& part);

// The six-tag calls refuse the file as a format they do not know (id3_read
// and id3_write, each with its message) and leave its bytes as they were.
void expect_six_tag_calls_refuse(const std::string& path);

// Runs `call` in a forked child and returns "RC MESSAGE": its result and
// the child's message after it; "" when the child could not be made or
// ended otherwise (`prepare`, run first in the child, returning false, say:
// dropping privileges, lowering a limit).
std::string call_in_child(const std::function<bool()>& prepare, const std::function<int()>& call);

}  // namespace testutil

#define EXPECT_HAS(text, part) \
  EXPECT_TRUE(testutil::contains(text, part)) << "missing " << (part) << " in\n" << (text)

#endif
