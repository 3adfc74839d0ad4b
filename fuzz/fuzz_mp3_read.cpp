// id3_mp3_read over arbitrary images: no fault, the record keeps its
// invariants, and the call fails exactly when there is neither an ID3v2
// header nor an MPEG frame sync at the start.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::read_twice(id3_mp3_read, data, size, ID3_FMT_MP3);

  bool sync = size >= 2 && data[0] == 0xff && (data[1] & 0xe0) == 0xe0;
  bool header = size >= 10 && std::memcmp(data, "ID3", 3) == 0;
  id3_tags t;
  id3_tags_init(&t);
  int rc = id3_mp3_read(data, size, &t);
  fuzz::must(rc == ((sync || header) ? 0 : -1), "mp3 read result");
  id3_tags_free(&t);
  return 0;
}
