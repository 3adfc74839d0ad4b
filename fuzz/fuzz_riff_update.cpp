// id3_read_all and id3_update over WAV and AIFF files made from the fuzz
// bytes (filler markers expanded): a file with a RIFF/RF64 or FORM header
// always reads; an update either succeeds, and then the file reads back
// with the new title and its chunk sizes add up to its length, or is
// refused with the file left byte-identical. Other inputs are skipped:
// the other targets cover them.
#include <string>

#include "fuzz_util.h"

namespace {

bool riff_like(const std::vector<uint8_t>& f) {
  if (f.size() < 12) return false;
  const uint8_t* d = f.data();
  if (std::memcmp(d, "RIFF", 4) == 0 || std::memcmp(d, "RF64", 4) == 0)
    return std::memcmp(d + 8, "WAVE", 4) == 0;
  return std::memcmp(d, "FORM", 4) == 0 &&
         (std::memcmp(d + 8, "AIFF", 4) == 0 || std::memcmp(d + 8, "AIFC", 4) == 0);
}

// The outer size is the length less 8, and the chunks, pad bytes included,
// end exactly with the file.
bool sizes_add_up(const std::vector<uint8_t>& f) {
  const bool big = std::memcmp(f.data(), "FORM", 4) == 0;
  auto size32 = [&](size_t at) -> uint64_t {
    const uint8_t* p = f.data() + at;
    return big ? (uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3])
               : (uint64_t(p[3]) << 24 | uint64_t(p[2]) << 16 | uint64_t(p[1]) << 8 | p[0]);
  };
  if (size32(4) + 8 != f.size()) return false;
  uint64_t pos = 12;
  while (pos + 8 <= f.size()) {
    const uint64_t n = size32(size_t(pos) + 4);
    pos += 8 + n + (n & 1);
  }
  return pos == f.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  const std::vector<uint8_t> file = fuzz::expand(input, input_size);
  if (!riff_like(file)) return 0;
  const std::string path = fuzz::scratch_path("file.wav");
  fuzz::put_file(path, file.data(), file.size());

  char* json = id3_read_all(path.c_str());
  fuzz::must(json != nullptr, "read_all of a WAV/AIFF failed", id3_last_error());
  fuzz::must(fuzz::valid_utf8(json), "read_all gave invalid UTF-8");
  id3_free_string(json);

  const int rc = id3_update(path.c_str(), R"({"tags":{"title":"fuzz title","comment":null}})");
  const std::vector<uint8_t> after = fuzz::get_file(path);
  if (rc != 0) {
    fuzz::must(id3_has_error(), "refusal without a message");
    fuzz::must(after == file, "refused update changed the file");
    return 0;
  }
  fuzz::must(sizes_add_up(after), "chunk sizes do not add up after an update");
  json = id3_read_all(path.c_str());
  fuzz::must(json != nullptr, "read_all after update", id3_last_error());
  const std::string s = json;
  id3_free_string(json);
  fuzz::must(s.find(R"("title":["fuzz title"])") != std::string::npos, "title not written", s.c_str());
  fuzz::must(s.find(R"("comment":)") == std::string::npos, "comment not removed", s.c_str());
  return 0;
}
