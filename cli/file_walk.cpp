// The files mirelune-tag works on (file_walk.h).
#include "file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include "mirelune_id3.h"
#include "sniff.h"

namespace mirelune_cli {
namespace {

// Whether the first bytes of `path` are an audio container's.
bool audio_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t head[sniff_bytes];
  ssize_t n;
  while ((n = ::pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return n > 0 && audio_head(head, size_t(n));
}

class collector {
 public:
  collector(const walk_options& o, pick how, progress* p,
            const std::function<void(target&&)>* take = nullptr)
      : a_(o), how_(how), progress_(p), take_(take) {}

  std::vector<target> run(const std::vector<std::string>& operands, size_t* skipped) {
    for (const std::string& op : operands) {
      if (a_.null_input && op == "-")
        read_list(0, "standard input");
      else if (a_.stdin_file && op == "-")
        add(stdin_target);
      else
        operand(op);
    }
    for (const std::string& list : a_.lists) {
      const int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot read " + list + ": " + std::strerror(errno));
      try {
        read_list(fd, list);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
    }
    if (skipped) *skipped = skipped_;
    return std::move(out_);
  }

 private:
  void add(std::string path, std::string error = "", bool unchecked = false) {
    if (take_) return (*take_)(target{std::move(path), std::move(error), unchecked});
    out_.push_back({std::move(path), std::move(error), unchecked});
    progress_->found(out_.size());
  }
  // A path named by the user is taken whatever it is (a link is followed),
  // and fails as it would without -r unless it is a directory to walk.
  void operand(const std::string& path) {
    struct stat st;
    if (a_.recursive && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      walk(path, st);
      return;
    }
    add(path);
  }
  // NUL-separated paths read from `fd` (standard input, or a list file
  // named `what`), any bytes but NUL; empty ones (a last NUL) are nothing.
  // Each is taken as soon as it arrives, so the progress line follows a
  // slow writer such as find over a large tree.
  void read_list(int fd, const std::string& what) {
    std::string path;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot read " + what + ": " + std::strerror(errno));
      if (n == 0) break;
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != '\0') {
          path += buf[i];
        } else if (!path.empty()) {
          listed(path);
          path.clear();
        }
      }
    }
    if (!path.empty()) listed(path);
  }
  // A listed path is a file's name, never standard input.
  void listed(const std::string& path) { operand(a_.stdin_file && path == stdin_target ? "./-" : path); }
  // The entries of a directory in byte order of their names, so a run
  // gives the same lines in the same order every time.
  void walk(const std::string& dir, const struct stat& st) {
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (!visited_.insert(id).second) return;  // a loop through links (-L)
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      add(dir, std::string("cannot read directory: ") + std::strerror(errno));
      return;
    }
    // Each entry with its type as the directory tells it (DT_UNKNOWN where
    // the file system does not), which spares a stat of every file.
    std::vector<std::pair<std::string, unsigned char>> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name, e->d_type);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) {
      add(dir, std::string("cannot read directory: ") + std::strerror(err));
      return;
    }
    std::sort(names.begin(), names.end());
    const std::string prefix = dir.back() == '/' ? dir : dir + "/";
    for (const auto& [name, type] : names) {
      const std::string path = prefix + name;
      if (type == DT_REG && a_.defer_pick) {
        add(path, "", true);
        continue;
      }
      if (type != DT_UNKNOWN && type != DT_REG && type != DT_DIR && type != DT_LNK) continue;
      struct stat e;
      if (::lstat(path.c_str(), &e) != 0) continue;  // gone meanwhile
      if (S_ISLNK(e.st_mode) && (!a_.follow || ::stat(path.c_str(), &e) != 0)) continue;
      if (S_ISDIR(e.st_mode))
        walk(path, e);
      else if (S_ISREG(e.st_mode) && a_.defer_pick)
        add(path, "", true);  // the work tells it, and counts it when passed over
      else if (S_ISREG(e.st_mode) && picked(path, how_))
        add(path);
      else if (S_ISREG(e.st_mode))
        skipped_++;
      // FIFOs, sockets and devices are never opened.
    }
    visited_.erase(id);  // only the directories above count as a loop
  }

  const walk_options& a_;
  const pick how_;
  progress* progress_;
  const std::function<void(target&&)>* take_;
  std::vector<target> out_;
  size_t skipped_ = 0;  // regular files met on the walk that are not audio
  std::set<std::pair<dev_t, ino_t>> visited_;
};

}  // namespace

// Names never count: a text file called "x.mp3" is not audio, and an MP3
// called "x.txt" is. A file of a container the list in sniff.cpp does not
// know yet is still taken when the library reads it.
bool picked(const std::string& path, pick how, bool read_failed) {
  if (audio_file(path)) return true;
  if (how == pick::recover) {
    struct stat st;
    if (::lstat((path + ".mirelune-journal").c_str(), &st) == 0) return true;
  }
  if (read_failed) return false;
  char* doc = id3_read_all(path.c_str());
  id3_free_string(doc);
  id3_clear_error();
  return doc != nullptr;
}

std::vector<target> find_targets(const std::vector<std::string>& operands, const walk_options& o,
                                 pick how, progress& shown, size_t* skipped) {
  return collector(o, how, &shown).run(operands, skipped);
}

void walk_targets(const std::vector<std::string>& operands, const walk_options& o, pick how,
                  const std::function<void(target&&)>& take) {
  collector(o, how, nullptr, &take).run(operands, nullptr);
}

}  // namespace mirelune_cli
