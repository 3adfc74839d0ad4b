// id3_detect_fmt over arbitrary images, against a plain restatement of the
// recognition rules.
#include "fuzz_util.h"

namespace {

int expected(const uint8_t* d, size_t n) {
  if (n < 4) return ID3_FMT_UNKNOWN;
  if (std::memcmp(d, "ID3", 3) == 0) return ID3_FMT_MP3;
  if (std::memcmp(d, "fLaC", 4) == 0) return ID3_FMT_FLAC;
  // Eleven set bits, the MPEG audio frame sync: ff fb passes, ff d8 does not.
  if (d[0] == 0xff && d[1] >= 0xe0) return ID3_FMT_MP3;
  if (n >= 8 && std::memcmp(d + 4, "ftyp", 4) == 0) return ID3_FMT_MP4;
  // The scan needs a byte after the match, so an 8-byte image with ftyp at 4 is recognised only by
  // the test above; offset 67 needs 72 bytes.
  for (size_t k = 4; k <= 67 && k + 4 < n; k++)
    if (std::memcmp(d + k, "ftyp", 4) == 0) return ID3_FMT_MP4;
  return ID3_FMT_UNKNOWN;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int got = id3_detect_fmt(data, size);
  fuzz::must(got == expected(data, size), "detected format");
  fuzz::must(id3_detect_fmt(nullptr, size) == ID3_FMT_UNKNOWN, "null image");
  return 0;
}
