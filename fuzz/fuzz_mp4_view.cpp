// Migration check: the six-tag MP4 reader, a view over the lossless
// walker, against its old copy (tests/migration): equal records, results
// and messages over the image and through a file. Inputs with filler
// markers (fuzz_util.h) are also read expanded, for atoms past the first
// fetch.
#include "fuzz_util.h"
#include "old_six_tag.h"
#include "view_check.h"

namespace {

void check(const uint8_t* data, size_t size) {
  using mirelune::cover_mode;
  auto old_read = [](const uint8_t* d, size_t n, id3_tags* t, cover_mode m) {
    return old_six_tag::mp4_read_image(d, n, t, m);
  };
  auto new_read = [](const uint8_t* d, size_t n, id3_tags* t, cover_mode m) {
    return mirelune::mp4_read_image(d, n, t, m);
  };
  view_check::compare_images("mp4", data, size, old_read, new_read);
  view_check::compare_files("mp4", fuzz::scratch_path("view.m4a"), data, size,
                            old_six_tag::mp4_fetch, old_read, mirelune::mp4_fetch, new_read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(data, size);
  const std::vector<uint8_t> big = fuzz::expand(data, size);
  if (big.size() != size) check(big.data(), big.size());
  return 0;
}
