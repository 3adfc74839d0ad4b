// id3_utf16_to_utf8: the first input byte chooses the default byte order.
// The result is always well-formed UTF-8, at most one and a half times the
// input's size.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int big_endian = data[0] & 1;
  const uint8_t* text = data + 1;
  size_t n = size - 1;
  char* out = id3_utf16_to_utf8(text, n, big_endian);
  fuzz::must(out != nullptr, "utf16 returned NULL");
  size_t out_len = std::strlen(out);
  fuzz::must(fuzz::valid_utf8(out), "invalid UTF-8 from UTF-16");
  fuzz::must(out_len <= n / 2 * 3, "utf-8 longer than possible");
  std::free(out);
  return 0;
}
