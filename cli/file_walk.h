// The files mirelune-tag works on: its operands, with directories walked
// under -r and the paths of standard input under -0.
#ifndef MIRELUNE_CLI_FILE_WALK_H
#define MIRELUNE_CLI_FILE_WALK_H

#include <string>
#include <vector>

#include "progress_line.h"

namespace mirelune_cli {

// A file to work on, or a failure found before any: a directory of the
// walk that cannot be listed.
struct target {
  std::string path;
  std::string error;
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
};

// The path of the one target that is standard input itself (stdin_file);
// a listed path "-" is taken as "./-".
inline const char* const stdin_target = "-";

// The targets of `operands` in order, then those of each list, each
// directory walked in the byte order of its names; the count found is
// shown on `shown`, and the number of files the walk met and passed over as
// not audio goes to `*skipped`.
std::vector<target> find_targets(const std::vector<std::string>& operands, const walk_options& o,
                                 pick how, progress& shown, size_t* skipped = nullptr);

}  // namespace mirelune_cli

#endif
