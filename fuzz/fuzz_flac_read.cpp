// id3_flac_read over arbitrary images: no fault, the record keeps its
// invariants, and the call fails exactly when the signature is missing.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::read_twice(id3_flac_read, data, size, ID3_FMT_FLAC);

  bool flac = size >= 4 && std::memcmp(data, "fLaC", 4) == 0;
  id3_tags t;
  id3_tags_init(&t);
  int rc = id3_flac_read(data, size, &t);
  fuzz::must(rc == (flac ? 0 : -1), "flac read result");
  id3_tags_free(&t);
  return 0;
}
