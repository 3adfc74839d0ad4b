// id3_read_all and id3_update over DSDIFF files made from the fuzz bytes:
// a file that starts as a FRM8 DSD form always reads; an update either
// succeeds, and then the FRM8 size is the file's and the chunks, pad bytes
// included, end exactly with it, or is refused with the file
// byte-identical.
#include "update_check.h"

namespace {

bool whole(const std::vector<uint8_t>&, const std::vector<uint8_t>& now) {
  if (now.size() < 16 || fuzz::load_be64(now.data() + 4) + 12 != now.size()) return false;
  uint64_t pos = 16;
  while (pos + 12 <= now.size()) {
    const uint64_t n = fuzz::load_be64(now.data() + pos + 4);
    if (n > now.size()) return false;
    pos += 12 + n + (n & 1);
  }
  return pos == now.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  const std::vector<uint8_t> file = fuzz::expand(input, input_size);
  if (file.size() < 16 || std::memcmp(file.data(), "FRM8", 4) != 0 || std::memcmp(file.data() + 12, "DSD ", 4) != 0)
    return 0;
  fuzz::check_title_update(file, "file.dff", "dsdiff", whole);
  return 0;
}
