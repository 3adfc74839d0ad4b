// id3_mp4_read over arbitrary images: no fault, the record keeps its
// invariants, the call fails only on images below 8 bytes, and no date is
// ever set.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::read_twice(id3_mp4_read, data, size, ID3_FMT_MP4);

  id3_tags t;
  id3_tags_init(&t);
  int rc = id3_mp4_read(data, size, &t);
  fuzz::must(rc == (size >= 8 ? 0 : -1), "mp4 read result");
  fuzz::must(t.date == nullptr, "mp4 reader set a date");
  if (t.cover_len)
    fuzz::must(std::strcmp(t.cover_mime, "image/png") == 0 ||
                   std::strcmp(t.cover_mime, "image/jpeg") == 0,
               "mp4 cover mime", t.cover_mime);
  id3_tags_free(&t);
  return 0;
}
