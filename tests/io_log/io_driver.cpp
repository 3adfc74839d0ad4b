// The updates the crash-replay test logs, run under the interposed I/O log:
//   io_driver FILE            overwrites two regions of FILE in place through
//                             the journal, with the bytes the test expects
//                             (see pattern in test_crash_replay.cpp);
//   io_driver FILE CHANGES    applies CHANGES to FILE with id3_update, the
//                             whole road a caller takes;
//   io_driver --many CHANGES OPTIONS FILE...
//                             applies CHANGES to every FILE as one batch
//                             (id3_update_many; OPTIONS "-" for none).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "io/journal.h"
#include "mirelune_id3.h"

namespace {

int regions(const char* path) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 || mirelune::journal::try_lock(fd) != mirelune::journal::lock_state::taken) return 3;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 10000) return 4;
  std::vector<uint8_t> head(9000), tail(128);
  for (size_t i = 0; i < head.size(); i++) head[i] = uint8_t(i * 13 + 5);
  for (size_t i = 0; i < tail.size(); i++) tail[i] = uint8_t(i * 3 + 77);
  const mirelune::journal::region r[2] = {
      {100, head.data(), head.size()},
      {uint64_t(st.st_size) - 128, tail.data(), tail.size()}};
  int rc = mirelune::journal::write_in_place(path, path, fd, st, r, 2);
  if (rc != 0) std::fprintf(stderr, "write_in_place: %d\n", rc);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int many(int argc, char** argv) {
  std::string paths = "[";
  for (int i = 4; i < argc; i++) {
    if (i > 4) paths += ",";
    paths += "\"" + std::string(argv[i]) + "\"";  // test paths need no escapes
  }
  paths += "]";
  const char* options = std::strcmp(argv[3], "-") == 0 ? nullptr : argv[3];
  char* out = id3_update_many(paths.c_str(), argv[2], options);
  if (!out) {
    std::fprintf(stderr, "id3_update_many: %s\n", id3_last_error());
    return 1;
  }
  const bool failed = std::strstr(out, "\"error\":") != nullptr;
  if (failed) std::fprintf(stderr, "%s\n", out);
  id3_free_string(out);
  return failed ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--many") == 0) return many(argc, argv);
  if (argc == 2) return regions(argv[1]);
  if (argc != 3) return 2;
  if (id3_update(argv[1], argv[2]) == 0) return 0;
  std::fprintf(stderr, "id3_update: %s\n", id3_last_error());
  return 1;
}
