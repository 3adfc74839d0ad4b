// Runs a fuzz target over saved inputs without libFuzzer: every file named
// on the command line, and every file inside each directory named. The
// regression inputs and the seed corpora are replayed this way by every
// test run, in the ordinary and the sanitizer builds alike.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  // An exact-size copy, so that a read past the end meets the sanitizer.
  // An empty input gets a valid pointer, as libFuzzer gives one.
  std::vector<uint8_t> exact(data);
  static const uint8_t none = 0;
  LLVMFuzzerTestOneInput(exact.empty() ? &none : exact.data(), exact.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    struct stat st;
    if (stat(arg.c_str(), &st) != 0) {
      std::fprintf(stderr, "missing input %s\n", arg.c_str());
      ok = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ok = replay_file(arg) && ok;
      count++;
      continue;
    }
    std::vector<std::string> names;
    if (DIR* d = opendir(arg.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      ok = replay_file(arg + "/" + name) && ok;
      count++;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return ok ? 0 : 1;
}
