// A C++ program built against an installed mirelune-id3 through
// find_package(mirelune_id3): it reads the file named on its command line
// through the record interface and prints the title and artist.
#include <mirelune_id3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  uint64_t len = 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> image(id3_slurp(argv[1], &len), &std::free);
  if (!image) {
    std::fprintf(stderr, "load failed: %s\n", id3_last_error());
    return 1;
  }
  if (id3_detect_fmt(image.get(), len) != ID3_FMT_MP3) {
    std::fprintf(stderr, "not recognised as MP3\n");
    return 1;
  }
  id3_tags tags;
  id3_tags_init(&tags);
  int rc = id3_mp3_read(image.get(), size_t(len), &tags);
  std::string title = tags.title ? tags.title : "", artist = tags.artist ? tags.artist : "";
  id3_tags_free(&tags);
  if (rc != 0) {
    std::fprintf(stderr, "read failed: %s\n", id3_last_error());
    return 1;
  }
  std::printf("%s / %s\n", title.c_str(), artist.c_str());
  return title == "Installed" && artist == "C consumer" ? 0 : 1;
}
