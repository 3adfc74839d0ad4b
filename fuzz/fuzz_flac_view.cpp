// Migration check: the six-tag FLAC reader, a view over the lossless chain
// walk, against its old copy (tests/migration): equal records, results and
// messages over the image and through a file; and the writer's planner,
// walking the same chain, against its old copy: equal plans and messages.
// Inputs with filler markers (fuzz_util.h) are also read expanded, for
// blocks past the first fetch.
#include "fuzz_util.h"
#include "old_six_tag.h"
#include "view_check.h"

namespace {

void check(const uint8_t* data, size_t size) {
  using mirelune::cover_mode;
  auto old_read = [](const uint8_t* d, size_t n, id3_tags* t, cover_mode m) {
    return old_six_tag::flac_read_image(d, n, t, m);
  };
  auto new_read = [](const uint8_t* d, size_t n, id3_tags* t, cover_mode m) {
    return mirelune::flac_read_image(d, n, t, m);
  };
  view_check::compare_images("flac", data, size, old_read, new_read);
  const std::string path = fuzz::scratch_path("view.flac");
  view_check::compare_files("flac", path, data, size, old_six_tag::flac_fetch, old_read,
                            mirelune::flac_fetch, new_read);
  view_check::compare_plans("flac", path, data, size, old_six_tag::flac_plan_write,
                            mirelune::flac_plan_write);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(data, size);
  const std::vector<uint8_t> big = fuzz::expand(data, size);
  if (big.size() != size) check(big.data(), big.size());
  return 0;
}
