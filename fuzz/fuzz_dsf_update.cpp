// id3_read_all and id3_update over DSF files made from the fuzz bytes: a
// file that starts with a DSD chunk always reads; an update either
// succeeds, and then the DSD chunk states the file's size and points to
// an ID3v2 tag right after the audio, which is as it was, or is refused
// with the file byte-identical.
#include "update_check.h"

namespace {

// The data chunk's end, the DSD chunk's size and pointer agree with the
// file; the bytes up to the tag are the old ones.
bool whole(const std::vector<uint8_t>& old, const std::vector<uint8_t>& now) {
  if (now.size() < 92) return false;
  const uint64_t pointer = fuzz::load_le64(now.data() + 20);
  const uint64_t data_at = 28 + fuzz::load_le64(now.data() + 32);
  if (data_at + 12 > now.size()) return false;
  const uint64_t data_end = data_at + fuzz::load_le64(now.data() + data_at + 4);
  return fuzz::load_le64(now.data() + 12) == now.size() && pointer == data_end &&
         pointer + 10 <= now.size() && std::memcmp(now.data() + pointer, "ID3", 3) == 0 &&
         old.size() >= pointer && std::memcmp(old.data() + 28, now.data() + 28, size_t(pointer - 28)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  const std::vector<uint8_t> file = fuzz::expand(input, input_size);
  if (file.size() < 28 || std::memcmp(file.data(), "DSD ", 4) != 0) return 0;
  fuzz::check_title_update(file, "file.dsf", "dsf", whole);
  return 0;
}
