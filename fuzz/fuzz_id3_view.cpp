// Migration check: the six-tag ID3v2 reader, sharing the lossless frame
// walk, against its old copy (tests/migration): equal records, results and
// messages over the image and through a file; and the writer's tag-end
// check and planner against theirs. Inputs with filler markers
// (fuzz_util.h) are also read expanded, for frames past the first fetch.
#include "fuzz_util.h"
#include "old_six_tag.h"
#include "view_check.h"

namespace {

void check(const uint8_t* data, size_t size) {
  using mirelune::cover_mode;
  using mirelune::file_source;
  using mirelune::rewrite_plan;
  auto old_read = [](const uint8_t* d, size_t n, id3_tags* t, cover_mode m) {
    return old_six_tag::mp3_read_image(d, n, t, m);
  };
  auto new_read = [](const uint8_t* d, size_t n, id3_tags* t, cover_mode m) {
    return mirelune::mp3_read_image(d, n, t, m);
  };
  view_check::compare_images("id3", data, size, old_read, new_read);
  const std::string path = fuzz::scratch_path("view.mp3");
  view_check::compare_files("id3", path, data, size, old_six_tag::mp3_fetch, old_read,
                            mirelune::mp3_fetch, new_read);
  view_check::compare_tag_ends("id3", path, data, size, old_six_tag::mp3_check_tag_end,
                               mirelune::mp3_check_tag_end);
  auto old_plan = [](file_source& s, const id3_tags* t, int, rewrite_plan* p) {
    return old_six_tag::mp3_plan_write(s, t, p);
  };
  auto new_plan = [](file_source& s, const id3_tags* t, int, rewrite_plan* p) {
    return mirelune::mp3_plan_write(s, t, p);
  };
  view_check::compare_plans("id3", path, data, size, old_plan, new_plan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(data, size);
  const std::vector<uint8_t> big = fuzz::expand(data, size);
  if (big.size() != size) check(big.data(), big.size());
  return 0;
}
