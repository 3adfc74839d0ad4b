// What the I/O layer's own files share (file_io.cpp, replace.cpp): how a
// file is told to be the same, and the locked open a writer starts from.
// Private to io/; never installed.
#ifndef MIRELUNE_IO_IO_PARTS_H
#define MIRELUNE_IO_IO_PARTS_H

#include <sys/stat.h>

namespace mirelune::io_parts {

// The same file: device and inode. The same content as far as a stat
// tells: size and modification time.
bool same_inode(const struct stat& a, const struct stat& b);
bool same_content(const struct stat& a, const struct stat& b);

// Whether the caller may write `path`, decided as an open for writing
// would. false with "cannot write: SHOWN (...)".
bool may_write(const char* path, const char* shown);

// Opens `path` locked for update, resolving its links (file_io.cpp). The
// descriptor, or -1, -2 or -3 with a message.
int open_locked(const char* path, char** real, struct stat* id, int wait_ms,
                bool writing = true, bool* locked = nullptr);

// Removes the temporary names that dead writers of the file at `real`
// (open as `fd`, stat `st`) left beside it (replace.cpp).
void sweep_temporaries(const char* real, int fd, const struct stat& st);

}  // namespace mirelune::io_parts

#endif  // MIRELUNE_IO_IO_PARTS_H
