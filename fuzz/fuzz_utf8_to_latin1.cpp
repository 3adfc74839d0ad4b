// id3_utf8_to_latin1 over an arbitrary zero-terminated text. The result is
// terminated after `out_len` bytes and never longer than the input; text
// that is well-formed UTF-8 within Latin-1 comes back whole through the
// Latin-1 decoder.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first zero byte
  char* out = nullptr;
  size_t out_len = 12345;
  fuzz::must(id3_utf8_to_latin1(text.c_str(), &out, &out_len) == 0,
             "latin-1 conversion failed");
  fuzz::must(out != nullptr && out[out_len] == 0, "latin-1 terminator");
  fuzz::must(out_len <= text.size(), "latin-1 longer than input");

  // Within Latin-1 and with no zero character, the text survives the trip.
  bool in_range = fuzz::valid_utf8(text.c_str());
  for (size_t i = 0; in_range && i < text.size(); i++) {
    uint8_t a = uint8_t(text[i]);
    if (a >= 0xc4) in_range = false;
  }
  if (in_range) {
    fuzz::must(std::memchr(out, 0, out_len) == nullptr, "zero inside latin-1");
    char* back = id3_decode_id3_text(0, reinterpret_cast<uint8_t*>(out), out_len);
    fuzz::must(back && text == back, "latin-1 round trip");
    std::free(back);
  }
  std::free(out);
  return 0;
}
