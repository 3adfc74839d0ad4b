// The rollback journal of in-place updates: what lets a tag be overwritten
// inside the file, audio untouched, and still never be seen torn.
//
// Before the first byte of a file changes, its journal records the file's
// identity and, for each region about to be written, the old bytes and the
// new ones, with a checksum over it all. Only once the journal is durable
// are the regions written and the file synced; then the journal goes. A
// journal found later therefore belongs to an update that may have stopped
// anywhere in between; every byte of its regions then holds either the old
// or the new value, and rolling the old bytes back gives exactly the file as
// it was.
//
// Where the journal lives, and why that decides the syncs:
//
//  - In the file's own extended attribute "user.mirelune.journal" (the
//    attribute journal), wherever the file system takes one of its size.
//    The journal is then metadata of the file itself: the sync of the file
//    that makes it durable needs no name in any directory, and every later
//    opener finds it through the file, whatever name (or hard link) it is
//    opened by. Two syncs: the file with its journal, then the file with
//    its new bytes. A crash before the first sync completes leaves the
//    regions untouched (nothing is written before it returns), so a
//    journal lost with it can never leave the file torn; after it, the
//    journal is on the disk with the file. Only a user who may write the
//    file can set one (the kernel asks for write permission), so it is a
//    journal of the file's own writers when it was set; and it is obeyed
//    only while the user its header names as its maker may still write
//    the file, the rule a side journal's owner is held to. (A header can
//    name anyone: what this cannot catch is a user who, while he could
//    write the file, set a journal naming its owner. He could then have
//    written the same bytes into the file itself.)
//  - Beside the file as "PATH.mirelune-journal" (the side journal), where
//    the attribute cannot be had (a file system without user attributes, a
//    journal larger than they hold, a full attribute space). Its name is
//    a new directory entry that the journal's own sync does not promise to
//    make durable, so the directory is synced too before the file changes:
//    three syncs. A side journal is honoured only if the trust rules below
//    hold.
//
// A durability of "process" (an update that must survive a killed process
// and be invisible to readers, not a power loss) takes the same steps
// without any sync, with the side journal, which costs less to make and
// remove than an attribute: the page cache that holds the journal and the
// new bytes outlives the process.
//
// Layout, integers little-endian (the same bytes in both homes):
//   0  8  magic "MLJRNL01"
//   8  8  device      16 8 inode     24 8 size      (of the file, unchanged
//  32  8  mtime s     40 8 mtime ns                  by an in-place update)
//  48  4  region count (1 to max_regions)       52 4 the writer's user id
//  56  16 per region: offset, length
//  ..     per region: old bytes, then new bytes
//  ..  8  FNV-1a 64 of every byte before it
// An attribute journal is compared with its file by size alone: it travels
// with the inode's bytes (a copy made mid-update with its attributes is the
// same half-written file, and is rolled back the same way).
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
// The attribute that holds an attribute journal, and the largest journal
// put there: file systems take up to one block (ext4) or 64 KiB (XFS); a
// larger journal goes beside the file.
constexpr char attribute_name[] = "user.mirelune.journal";
constexpr uint64_t max_attribute_bytes = uint64_t{64} << 10;

// Where a journal is kept (see above).
enum class home { attribute, side_file };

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
  // An attribute journal and a side journal may both be met.
  patch patches[2 * max_regions] = {};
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

// Looks for the journals of the file at `path`, open as `fd`: its
// attribute, then beside it. No journal costs one failed attribute read and
// one failed lookup. A journal that is not trusted is ignored (see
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

// An in-place write in steps, so that many files can share the syncs
// between them (see file_io.h, write_group): begin() makes the journal,
// unsynced; the caller makes it durable (sync_fd(), then dir() for a side
// journal) or calls cancel(); write() puts the new bytes in place; the
// caller syncs the file, or calls fail(); finish() removes the journal.
// Each step names itself to step_hook first. The descriptor and `st` stay
// the caller's: `fd` open read-write under the writer's lock, `st` taken
// under it.
class staged_write {
 public:
  staged_write() = default;
  ~staged_write();  // an unfinished write is rolled back (as fail) or its journal removed
  staged_write(const staged_write&) = delete;
  staged_write& operator=(const staged_write&) = delete;

  // Builds the journal of the regions and writes it, unsynced: into the
  // file's attribute when `where` is attribute and the file system takes
  // it, else beside `path`. The side journal is the file owner's where the
  // writer may give it away (root); a co-writer's keeps the file's group
  // and lets the owner read it, so that the owner's next read can honour
  // it. 0 when made; 1 when no journal could be made (a side journal in a
  // read-only directory, say) and nothing was written, so the caller falls
  // back to a rewrite, with `*in_way` (when not NULL) set when that is
  // because something already holds the side journal's name (a journal
  // that was ignored: it is left there); -1 with "cannot write: SHOWN
  // (reason)".
  int begin(const char* path, const char* shown, int fd, const struct stat& st,
            const region* regions, size_t n, home where, bool* in_way = nullptr);
  home where() const { return where_; }
  // What makes the journal durable: a sync of this descriptor (the file's
  // own for an attribute journal, the journal's for a side journal), then,
  // for a side journal, of its directory (else NULL).
  int sync_fd() const { return where_ == home::attribute ? fd_ : jfd_; }
  const char* dir() const { return where_ == home::side_file ? dir_ : nullptr; }
  // The journal could not be made durable (`err`): it goes, the file never
  // changed. Sets "cannot write: SHOWN (reason)".
  void cancel(int err);
  // Writes the new bytes. 0, or -1 with the message, the file rolled back.
  int write();
  // The file could not be made durable (`err`): the old bytes go back from
  // the journal, which then goes (or stays for the next open where even
  // that fails). Sets "cannot write: SHOWN (reason)".
  void fail(int err);
  // The new bytes are durable (or need not be): the journal goes. Safe to
  // call for several writes at once on as many threads; the caller names
  // the step ("unlink").
  void finish();

 private:
  void drop_journal();
  void roll_back_and_drop();
  int fd_ = -1, jfd_ = -1;
  home where_ = home::side_file;
  const char* shown_ = "";
  char jpath_[4200];  // set by begin() for a side journal
  char dir_[4200];
  const region* regions_ = nullptr;
  size_t n_ = 0;
  uint8_t* journal_ = nullptr;  // owned, from calloc: the journal as written
  uint64_t total_ = 0;
  enum class state { none, made, writing, done } state_ = state::none;
};

// Writes the regions into the file open read-write as `fd`, whose state
// `st` the caller took under the writer's lock, under a journal: the
// staged write above, its syncs made one after another. A side journal by
// default: three syncs (the journal, its directory, the file); an
// attribute journal takes two. 0 when the new bytes are in place; 1 and -1
// as staged_write::begin, or -1 when a step after it failed: the file is
// then rolled back (or left for recovery when even that fails) and the
// journal removed or kept accordingly.
int write_in_place(const char* path, const char* shown, int fd, const struct stat& st,
                   const region* regions, size_t n, bool* in_way = nullptr,
                   home where = home::side_file);

// Names a step of an in-place write to step_hook.
void at_step(const char* name);

// For the crash tests: when set, called with the name of each step of
// an in-place write just before it ("journal", "journal-sync", "dir-sync",
// "region", "file-sync", "unlink"; an attribute journal has no "dir-sync"),
// so a test can stop the writer there.
extern void (*step_hook)(const char* step);

}  // namespace mirelune::journal

#endif  // MIRELUNE_ID3_JOURNAL_H
