// id3_decode_id3_text: the first input byte is the encoding, the rest the
// text. Latin-1 and UTF-16 always give well-formed UTF-8; UTF-8 and the
// undefined encodings give the bytes up to the first zero, unchanged.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t enc = data[0];
  const uint8_t* text = data + 1;
  size_t n = size - 1;
  char* out = id3_decode_id3_text(enc, text, n);
  fuzz::must(out != nullptr, "decode returned NULL");
  size_t out_len = std::strlen(out);
  if (enc == 0) {
    fuzz::must(fuzz::valid_utf8(out), "latin-1 gave invalid UTF-8");
    size_t in_len = strnlen(reinterpret_cast<const char*>(text), n);
    fuzz::must(out_len >= in_len && out_len <= 2 * in_len, "latin-1 length");
  } else if (enc == 1 || enc == 2) {
    fuzz::must(fuzz::valid_utf8(out), "utf-16 gave invalid UTF-8");
    char* same = id3_utf16_to_utf8(text, n, 1);
    fuzz::must(same && std::strcmp(same, out) == 0, "utf-16 paths differ");
    std::free(same);
  } else {
    size_t in_len = strnlen(reinterpret_cast<const char*>(text), n);
    fuzz::must(out_len == in_len && std::memcmp(out, text, in_len) == 0,
               "utf-8 copy differs");
  }
  std::free(out);

  char* empty = id3_decode_id3_text(enc, nullptr, n);
  fuzz::must(empty && empty[0] == 0, "null bytes not empty");
  std::free(empty);
  return 0;
}
