// Picture files beside the tagged file: one read in for an update ("file"
// of a new picture), one written out by an extraction. Both open only what
// cannot make them wait: a FIFO or a device is refused on the way in, and
// one without a reader is refused on the way out. Never installed.
#ifndef MIRELUNE_IO_SIDE_FILES_H
#define MIRELUNE_IO_SIDE_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace mirelune {

// Reads the regular file at `path`, at most `limit` bytes long, into `out`.
// A file that shrinks while read gives what is there. 0, or -1 with
// "cannot read picture: PATH (why)".
int read_picture_file(const char* path, uint64_t limit, std::string* out);

// Writes the `n` bytes at `p` to `out_path`, created if need be, and never
// to the file open as `source_fd` under any name: the output is opened
// without truncating it and cut only once it is known to be another file.
// 0, or -1 with "cannot write WHAT: ...", "cannot write WHAT: output is the
// source file" or "short WHAT write" (`what`: "cover", "picture").
int write_picture_file(int source_fd, const char* out_path, const uint8_t* p, size_t n,
                       const char* what);

}  // namespace mirelune

#endif  // MIRELUNE_IO_SIDE_FILES_H
