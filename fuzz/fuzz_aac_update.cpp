// id3_read_all and id3_update over raw AAC streams made from the fuzz
// bytes: a file whose first bytes (past an ID3v2 tag) are an ADTS frame
// header or "ADIF" reads as AAC or, when nothing confirms the frame, as
// MP3; an AAC update either succeeds, and then the file starts with the
// new ID3v2 tag, followed by the old stream byte for byte, or is refused
// with the file byte-identical.
#include "update_check.h"

namespace {

uint64_t tag_end(const std::vector<uint8_t>& f) {
  if (f.size() < 10 || std::memcmp(f.data(), "ID3", 3) != 0 || f[3] < 2 || f[3] > 4) return 0;
  const uint64_t end = 10 + (uint64_t(f[6] & 0x7f) << 21 | uint64_t(f[7] & 0x7f) << 14 |
                             uint64_t(f[8] & 0x7f) << 7 | uint64_t(f[9] & 0x7f));
  return end + (f[3] == 4 && (f[5] & 0x10) ? 10 : 0);
}

// The new file holds the old stream right after its tag; only an ID3v1
// tag at the end may differ.
bool whole(const std::vector<uint8_t>& old, const std::vector<uint8_t>& now) {
  const uint64_t was = tag_end(old), is = tag_end(now);
  if (!is || is > now.size() || was > old.size()) return false;
  const bool v1 = old.size() >= was + 128 && std::memcmp(old.data() + old.size() - 128, "TAG", 3) == 0;
  const uint64_t kept = old.size() - was - (v1 ? 128 : 0);
  return now.size() - is == old.size() - was && std::memcmp(old.data() + was, now.data() + is, size_t(kept)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  const std::vector<uint8_t> file = fuzz::expand(input, input_size);
  const uint64_t at = tag_end(file);
  if (at + 4 > file.size()) return 0;
  const uint8_t* p = file.data() + at;
  if (std::memcmp(p, "ADIF", 4) != 0 && !(p[0] == 0xff && (p[1] & 0xf6) == 0xf0)) return 0;
  const std::string path = fuzz::scratch_path("probe.aac");
  fuzz::put_file(path, file.data(), file.size());
  char* json = id3_read_all(path.c_str());
  fuzz::must(json != nullptr, "read_all failed", id3_last_error());
  const bool aac = std::string(json).find(R"({"format":"aac")") == 0;
  fuzz::must(aac || std::string(json).find(R"({"format":"mp3")") == 0, "neither AAC nor MP3", json);
  id3_free_string(json);
  if (aac) fuzz::check_title_update(file, "file.aac", "aac", whole);
  return 0;
}
