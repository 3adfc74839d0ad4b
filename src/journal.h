// The rollback journal of in-place updates: what lets a tag be overwritten
// inside the file, audio untouched, and still never be seen torn.
//
// Before the first byte of a file changes, its journal "PATH.mirelune-journal"
// beside it records the file's identity and, for each region about to be
// written, the old bytes and the new ones, with a checksum over it all. The
// journal is synced (and its directory) first, then the regions are written
// and the file synced, then the journal is removed. A journal found later
// therefore belongs to an update that may have stopped anywhere in between;
// every byte of its regions then holds either the old or the new value, and
// rolling the old bytes back gives exactly the file as it was.
//
// Layout, integers little-endian:
//   0  8  magic "MLJRNL01"
//   8  8  device      16 8 inode     24 8 size      (of the file, unchanged
//  32  8  mtime s     40 8 mtime ns                  by an in-place update)
//  48  4  region count (1 to max_regions)       52 4 zero
//  56  16 per region: offset, length
//  ..     per region: old bytes, then new bytes
//  ..  8  FNV-1a 64 of every byte before it
// Never installed.
#ifndef MIRELUNE_ID3_JOURNAL_H
#define MIRELUNE_ID3_JOURNAL_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace mirelune::journal {

constexpr size_t max_regions = 4;
// The most a journal may hold: tags are small, and a journal read back
// must never size an allocation the file system cannot really hold.
constexpr uint64_t max_journal_bytes = uint64_t{96} << 20;

// One run of new bytes to write at `off`.
struct region {
  uint64_t off = 0;
  const uint8_t* bytes = nullptr;
  uint64_t len = 0;
};

// Old bytes a reader that cannot roll a journal back lays over what it
// reads, so it still sees the file as it was before the unfinished update.
// Owned blocks from malloc.
struct overlay {
  struct patch {
    uint64_t off = 0;
    uint64_t len = 0;
    uint8_t* old = nullptr;
  };
  patch patches[max_regions] = {};
  size_t n = 0;
  overlay() = default;
  overlay(const overlay&) = delete;
  overlay& operator=(const overlay&) = delete;
  ~overlay();
  void clear();
  // Replaces the bytes [off, off + len) of `image` (the file's bytes at
  // those offsets) with the old ones where a patch covers them.
  void apply(uint8_t* image, uint64_t off, uint64_t len) const;
};

// The journal's path for the file at `path`: false when it would not fit.
bool journal_path(const char* path, char* out, size_t out_size);

// ---- the writer's lock ---------------------------------------------------------
//
// Every writer of a file holds an exclusive lock on it from its read to its
// last write: an open file description lock (F_OFD_SETLK, F_WRLCK, the whole
// file), which the kernel grants only on a descriptor open for writing, so
// a user who may only read the file can never hold what its writers hold,
// nor pass for a writer at work. It conflicts with POSIX record locks
// (fcntl F_SETLK, lockf) of other processes too; flock is another lock and
// is not looked at.

enum class lock_state { taken, busy, unsupported };

// Tries the writer's lock on `wfd` (open for writing) once, without waiting.
lock_state try_lock(int wfd);

// Whether some writer holds the writer's lock on the file open as `fd`
// (any mode): a write lock held elsewhere. A read lock, which anyone may
// take, is no writer's.
bool writer_holds_lock(int fd);

// ---- trust ------------------------------------------------------------------------
//
// A journal tells its reader to put bytes into a file, so only a journal
// its file's writers could have made is honoured: a regular file (opened
// without following a link and without waiting, so never a FIFO), with one
// link, that no one but its owner may write, owned by a user who may write
// the file (its owner, root, or a co-writer through the file's group or
// ACL), and readable by nobody who may not read the file. Any other is
// ignored: never applied, never laid over a read, never removed.

// What recover found beside the file.
struct finding {
  bool found = false;  // a journal, or something at its name, was there
  // Why it was ignored ("is a symbolic link", ...), or "" when it was not.
  char ignored[160] = "";
};

// Looks for the journal of the file at `path`, open as `fd`. No journal
// costs one failed lookup. A journal that is not trusted is ignored (see
// above). A trusted, complete journal that matches the file (same device,
// inode and size, every byte of its regions old or new) is rolled back:
// the old bytes written and synced, the old mtime restored, the journal
// removed. A trusted journal that is incomplete or belongs to another file
// (or to a file changed since) is removed and changes nothing. A journal
// is read once, by its size when opened (never past the most a journal can
// hold); one that changes meanwhile is left alone.
//
// `locked`: the caller holds the writer's lock, on `fd` open for reading
// and writing. Otherwise nothing waits: the file is opened for writing and
// locked where that can be done at once; where it cannot (a writer still
// runs, the file is read-only to the caller, it is locked by someone), the
// journal is neither applied nor removed, and `out` (when not NULL)
// receives the old bytes to lay over what is read, so the reader sees the
// old file. `seen` (when not NULL) says what was there.
//
// 0, or -1 with a message when the journal can be neither applied nor
// left alone safely (memory ran out).
int recover(const char* path, int fd, bool locked, overlay* out, finding* seen = nullptr);

// Writes the regions into the file open read-write as `fd`, whose state
// `st` the caller took under the writer's lock, under a journal beside
// `path`. The journal is the file owner's where the writer may give it
// away (root); a co-writer's keeps the file's group and lets the owner
// read it, so that the owner's next read can honour it. Three syncs: the
// journal, its directory, the file. 0 when the new bytes are in place; 1
// when no journal could be made (a read-only directory, say) and nothing
// was written, so the caller falls back to a rewrite, with `*in_way` (when
// not NULL) set when that is because something already holds the
// journal's name (a journal that was ignored: it is left there); -1 with
// "cannot write: SHOWN (reason)" when the
// journal could not be written, or a step failed after it was made: the
// file is then rolled back (or left for recovery when even that fails) and
// the journal removed or kept accordingly.
int write_in_place(const char* path, const char* shown, int fd, const struct stat& st,
                   const region* regions, size_t n, bool* in_way = nullptr);

// For the crash tests: when set, called with the name of each step of
// write_in_place just before it ("journal", "journal-sync", "dir-sync",
// "region", "file-sync", "unlink"), so a test can stop the writer there.
extern void (*step_hook)(const char* step);

}  // namespace mirelune::journal

#endif  // MIRELUNE_ID3_JOURNAL_H
