// The files mirelune-tag works on: its operands, with directories walked
// under -r and the paths of standard input under -0.
#ifndef MIRELUNE_CLI_FILE_WALK_H
#define MIRELUNE_CLI_FILE_WALK_H

#include <functional>
#include <string>
#include <vector>

#include "progress_line.h"

namespace mirelune_cli {

// A file to work on, or a failure found before any: a directory of the
// walk that cannot be listed.
struct target {
  std::string path;
  std::string error;
  // Found by a walk that left the test of its kind to the work itself
  // (walk_options::defer_pick): a failure of the work on a file the walk
  // would not have taken (picked() says so) is no failure, and no output.
  bool unchecked = false;
};

// What a walk takes: the audio files, told by their first bytes (see
// picked() in file_walk.cpp), or, for recover, also a file with a journal
// beside it, whose head an interrupted update may have left unreadable.
enum class pick { audio, recover };

struct walk_options {
  bool recursive = false;   // -r: walk directories
  bool follow = false;      // -L: follow links met on the walk
  bool null_input = false;  // -0: "-" is NUL-separated paths on stdin
  bool stdin_file = false;  // show: "-" is standard input itself
  std::vector<std::string> lists;  // --from-list: files of NUL-separated paths
  // Every regular file of a walked directory is taken, unchecked: the
  // work's own read tells its kind, on the work's threads, so that a walk
  // of a large tree reads nothing but its directories.
  bool defer_pick = false;
};

// The path of the one target that is standard input itself (stdin_file);
// a listed path "-" is taken as "./-".
inline const char* const stdin_target = "-";

// Whether a walk takes the file at `path` for `how`: its first bytes are
// an audio container's, or the library reads it whole, or (recover) a
// journal lies beside it. `read_failed`: the caller's own id3_read_all of
// it just failed, so it is not asked again.
bool picked(const std::string& path, pick how, bool read_failed = false);

// The targets of `operands` in order, then those of each list, each
// directory walked in the byte order of its names; the count found is
// shown on `shown`, and the number of files the walk met and passed over as
// not audio goes to `*skipped` (with defer_pick, the work counts those).
std::vector<target> find_targets(const std::vector<std::string>& operands, const walk_options& o,
                                 pick how, progress& shown, size_t* skipped = nullptr);

// The same targets, each handed to `take` as soon as it is found, in the
// same order, on the calling thread: the work on the first files can begin
// while the walk goes on.
void walk_targets(const std::vector<std::string>& operands, const walk_options& o, pick how,
                  const std::function<void(target&&)>& take);

}  // namespace mirelune_cli

#endif
