// The one I/O layer, private and never installed: every byte the library
// reads from a file or writes to one passes through here. It reads (a file
// seen as a sparse memory image), locks (a file opened for update), and
// replaces (a new file written beside the old one and renamed over it).
// Format code builds bytes; only this layer touches files.
//
// A write runs in three steps, all on one file_source:
//
//   file_source src;
//   if (src.open_for_update(path) != 0) return -1;   // resolved, checked, locked
//   ... src.fetch(...), parse src.data(), build the new head ...
//   return atomic_replace(src, {.head = h, .head_len = n,
//                               .tail_off = end, .tail_len = src.size() - end});
//
// The lock holds from open_for_update until the source is destroyed, so
// the read, the merge and the rename form one step for every writer of
// the file, in this process or another. An update planned as a head, a
// kept range [keep_from, keep_to) of the old file and a trailer passes
// them as head, tail_off = keep_from, tail_len = keep_to - keep_from and
// trailer. A writer must never open a second source for update on the
// file it holds: the second lock would wait for the first until it gives
// up.
#ifndef MIRELUNE_ID3_FILE_IO_H
#define MIRELUNE_ID3_FILE_IO_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "base/write_parts.h"  // kept_span, each_piece, durability
#include "io/journal.h"
#include "mirelune_id3.h"  // struct id3_source

namespace mirelune {

// ---- descriptors and plain reads and writes --------------------------------

// Owns a descriptor; close() reports the result when the caller cares.
class fd_owner {
 public:
  explicit fd_owner(int fd) : fd_(fd) {}
  ~fd_owner() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
  int get() const { return fd_; }
  int close() {  // closing twice is a no-op
    if (fd_ < 0) return 0;
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }
  void reset(int fd) {
    close();
    fd_ = fd;
  }

 private:
  int fd_;
};

// Writes all `len` bytes, resuming after signals and partial writes.
bool write_all(int fd, const uint8_t* p, uint64_t len);

// Reads the bytes [pos, end) of `fd` into `dst` + pos, resuming after
// signals and partial reads; a file that ends early leaves the rest as it
// was. The end reached, or -1 with "read failed" naming `path`.
int64_t read_range(int fd, uint8_t* dst, uint64_t pos, uint64_t end, const char* path);

// Opens a regular file for reading without waiting on a FIFO or device.
// The descriptor, or -1 with "cannot open: PATH (...)".
int open_for_reading(const char* path, uint64_t* size);

// ---- sparse images -----------------------------------------------------------

// A private anonymous mapping of `n` bytes whose pages cost nothing until
// touched; NULL when none can be had. Released with munmap.
uint8_t* map_sparse(uint64_t n);

// Owns such a mapping: an image assembled in memory (a planned file read
// back before it is written) whose untouched stretches read as zeros.
class sparse_image {
 public:
  explicit sparse_image(uint64_t n);
  ~sparse_image();
  sparse_image(const sparse_image&) = delete;
  sparse_image& operator=(const sparse_image&) = delete;
  uint8_t* data() const { return p_; }

 private:
  uint64_t n_;
  uint8_t* p_;
};

// ---- file source -------------------------------------------------------------

// How long an update or a recovery waits for another writer's lock unless
// told otherwise. Readers never wait.
constexpr int default_lock_wait_ms = 5000;

// A file opened once and seen as a memory image of its whole length. Only
// the ranges fetched hold the file's bytes; the rest reads as zeros and
// takes no memory (a sparse anonymous mapping), so a reader walks it
// exactly as over the loaded file while only what it looks at is read.
//
// The bytes come from one of five backends, all behind fetch(): a file
// opened by path (the only one that is journalled, locked or replaced), a
// descriptor the caller owns (read with pread, never moved, never closed),
// a stream that cannot seek (a pipe, a socket, a terminal: read once at
// open, keeping its first and last stretches), a block of the caller's
// memory, or the caller's callbacks (struct id3_source). Whatever the
// backend, fetch copies into the image just the ranges a path read would
// read, so a reader sees the same zeros and the same bytes, and gives the
// same document, from each.
class file_source {
 public:
  file_source() = default;
  ~file_source();
  file_source(const file_source&) = delete;
  file_source& operator=(const file_source&) = delete;

  // Opens `path` for reading, unlocked. -1 with the same messages as
  // id3_slurp when it cannot be opened, is not a regular file, or no
  // memory can be had for the image. A journal left beside the file by an
  // in-place update that never finished is rolled back first; where that
  // cannot be done (its writer still runs, or the file is read-only to
  // us) the old bytes are laid over every fetch, so the reader sees the
  // file as it was.
  int open(const char* path);

  // Opens `path` for a read-merge-write. Beyond open():
  //  - a symbolic link is resolved: the file it points to is read and
  //    later replaced, beside itself, and the link stays a link. Only the
  //    links of the last name are followed, each relative to its own
  //    directory as the path gives it, so nothing above the working
  //    directory need be reachable;
  //  - the caller must be allowed to write the file, else -1 with
  //    "cannot write: PATH (Permission denied)" (or the reason the kernel
  //    gives, such as a read-only file system), before anything is read;
  //  - the file is opened for reading and writing, and the writer's lock
  //    (journal.h: an exclusive record lock, which only a descriptor open
  //    for writing can take) is taken on it and held until the source is
  //    destroyed; every writer of this layer, in any process or thread,
  //    takes it, so their writes of one file follow one another instead of
  //    losing one. A lock still held by someone else after `lock_wait_ms`
  //    (0: not waited for; negative: default_lock_wait_ms) fails the open,
  //    "cannot update: PATH is locked by another process" (`*busy`, when
  //    not NULL, then set). Once locked,
  //    the path must still name the inode locked (a writer before us may
  //    have renamed a new file over it); otherwise it is opened again;
  //  - a journal of an unfinished in-place update is rolled back;
  //  - the file's identity (device, inode, size, mtime) is recorded, so
  //    that atomic_replace can refuse a file that changed meanwhile.
  // Messages name `path` as given. A file system without record locks is
  // written unlocked.
  int open_for_update(const char* path, int lock_wait_ms = -1, bool* busy = nullptr);

  // Reads the open descriptor `fd`, which stays the caller's: not closed,
  // its offset never moved where it can seek. A regular file or a block
  // device is read with pread, from its start whatever its offset; no
  // journal is looked for (a descriptor has no name to find one by), no
  // lock taken. Anything else (a pipe, a socket, a terminal) is read once,
  // forward, to its end: its first stream_head bytes and its last
  // stream_tail bytes are kept, and a fetch of bytes between them fails,
  // "read failed: descriptor N is read once, as a pipe is: bytes A to B
  // went by unkept (...)". -1 with "cannot open: descriptor N (REASON)" when it is
  // not open for reading or is a directory, or with "read failed:
  // descriptor N (REASON)" when the stream cannot be read.
  int open_descriptor(int fd);

  // Sees the `len` bytes at `data` (which must outlive the source) as the
  // file. The block is never copied whole: fetch copies the ranges asked
  // for into the image, as it reads them from a file.
  int open_memory(const void* data, uint64_t len);

  // Reads through the caller's callbacks: size() once, then read_at() for
  // each range fetched, asked again for the rest of a short read. -1 with
  // "cannot open: source (its size is unknown)" when size() fails; a read
  // that fails or ends before the size told fails the fetch ("read failed:
  // source ...").
  int open_callbacks(const id3_source& callbacks);

  // Whether the bytes come from a file opened by path, which alone can be
  // journalled, locked or replaced.
  bool by_path() const { return kind_ == backend::path; }

  // What a stream keeps of what it read once (open_descriptor).
  static constexpr uint64_t stream_head = uint64_t{64} << 20;
  static constexpr uint64_t stream_tail = uint64_t{16} << 20;

  const uint8_t* data() const { return image_; }
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  // The path as the caller gave it, for messages.
  const char* path() const { return path_; }
  // The file itself, symbolic links resolved (after open_for_update).
  const char* real_path() const { return real_ ? real_ : path_; }
  // The file as it was when opened (locked): st_dev, st_ino, st_size,
  // st_mtim, and the owner, group and mode that a replacement keeps.
  const struct stat& identity() const { return id_; }

  // Makes the bytes [off, off + len) real, clamped to the file, reading a
  // little ahead since the next header usually follows. false with a
  // message when reading fails; a file that shrank leaves zeros.
  bool fetch(uint64_t off, uint64_t len);
  bool fetch_all() { return fetch(0, size_); }

  // Calls f(a, b) for every stretch [a, b) of [off, end) whose bytes are
  // real (fetched), in order; the whole of it when that is no longer
  // known. Bytes never fetched read as zeros.
  template <class F>
  void each_real(uint64_t off, uint64_t end, F&& f) const {
    if (end > size_) end = size_;
    if (off >= end) return;
    if (forgot_) {
      f(off, end);
      return;
    }
    // The ranges, in file order (a few: sorted here).
    range r[std::size(have_)];
    int n = 0;
    for (int i = 0; i < have_n_; i++) {
      const uint64_t a = have_[i].off > off ? have_[i].off : off;
      const uint64_t b = have_[i].end < end ? have_[i].end : end;
      if (a < b) r[n++] = {a, b};
    }
    for (int i = 1; i < n; i++)
      for (int j = i; j > 0 && r[j].off < r[j - 1].off; j--) std::swap(r[j], r[j - 1]);
    uint64_t done = off;
    for (int i = 0; i < n; i++) {
      const uint64_t a = r[i].off > done ? r[i].off : done;
      if (a < r[i].end) f(a, r[i].end);
      if (r[i].end > done) done = r[i].end;
    }
  }

  // What the first fetch reads: recognition and, in most files, every
  // header a reader needs (a picture's head too, past the tag's first
  // frames: reading two pages at once costs less than a second call).
  static constexpr uint64_t head_bytes = 8192;

 private:
  enum class backend { path, descriptor, stream, memory, callbacks };
  struct range {
    uint64_t off, end;
  };
  int make_image();
  int read_stream();
  uint64_t held_end(uint64_t off) const;
  bool load(uint64_t off, uint64_t end);
  int recover(bool locked);
  bool covered(uint64_t off, uint64_t end) const;
  void remember(uint64_t off, uint64_t end);
  int fd_ = -1;
  uint8_t* image_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mapped_ = 0;
  range have_[8] = {};  // ranges already real; a few suffice for any walk
  int have_n_ = 0;
  bool forgot_ = false;   // a range fell off the list
  bool scratch_ = false;  // the image is this thread's reused one
  const char* path_ = "";
  char* real_ = nullptr;  // owned, from malloc (resolve_links); NULL: path_ itself
  struct stat id_ = {};
  journal::overlay overlay_;  // old bytes of an update still under way
  backend kind_ = backend::path;
  const uint8_t* mem_ = nullptr;      // memory: the caller's block
  id3_source calls_ = {};             // callbacks: the caller's
  // A stream: its first bytes [0, head_n_) and its last [tail_off_, size_),
  // both owned, from malloc.
  uint8_t* head_ = nullptr;
  uint64_t head_n_ = 0;
  uint8_t* tail_ = nullptr;
  uint64_t tail_off_ = 0;
  char name_[32] = {};  // "descriptor N" or "source", for messages
};

// ---- replacement ---------------------------------------------------------------


// What a replacement writes, in order: `head`, then the source's bytes
// [tail_off, tail_off + tail_len) copied file to file (never held in
// memory), then `trailer`. Either block may be empty (NULL, 0).
// `keep_mtime` gives the new file the old one's access and modification
// times.
struct replace_parts {
  // The new head: `head_len` bytes in all, of which the kept spans are the
  // old file's and the rest are at `head`, in order.
  const uint8_t* head = nullptr;
  uint64_t head_len = 0;
  const kept_span* kept = nullptr;
  size_t kept_n = 0;
  uint64_t tail_off = 0;
  uint64_t tail_len = 0;
  // The trailer likewise: `trailer_len` bytes, its kept spans placed
  // from its start (`at`), the rest at `trailer`.
  const uint8_t* trailer = nullptr;
  uint64_t trailer_len = 0;
  const kept_span* trailer_kept = nullptr;
  size_t trailer_kept_n = 0;
  bool keep_mtime = false;
  // The lossless road (id3_update): a rewrite that cannot keep the owner
  // and group is refused, and a failed write names its reason, "cannot
  // write: PATH (No space left on device)".
  bool lossless = false;
  // With `lossless`: the ignored journal at this path kept the update from
  // being written in place (named in a refusal), or NULL.
  const char* journal_in_way = nullptr;
};

// Replaces the file of `src` (opened with open_for_update, lock held)
// atomically with `parts`:
//  - the caller must still be allowed to write it ("cannot write: PATH
//    (...)");
//  - the new file is made in the real file's directory as an unnamed file
//    (O_TMPFILE), so a writer killed on the way leaves nothing; only once
//    it is complete and synced does it get a name, PATH.mirelune-tmp.PID
//    (".mirelune-tmp.PID.N" where that would not fit a file name), which
//    is at once renamed over the real path. File systems without O_TMPFILE
//    get the named file from the start, created exclusively, never
//    following a link;
//  - it keeps the old file's mode bits, owner and group where allowed (the
//    group alone when the owner cannot be kept), and its extended
//    attributes, ACLs included; access is never widened: when the group
//    cannot be kept its bits are cleared, and when the owner cannot be
//    kept (the writer then owns the file) the owner bits keep only what
//    the writer could do to the old file. With `lossless` a writer who
//    cannot keep both is refused instead, before anything is written:
//    "cannot update: PATH must be rewritten, which would change its
//    owner; only its owner or root may rewrite it" (or "its group");
//  - if the old file's size or mtime changed since it was opened, or the
//    path no longer names it, nothing is replaced: -1 with "file changed
//    while writing";
//  - temporary names of this target left by processes that no longer
//    exist are removed (regular files made by a user who may write it).
// 0, or -1 with a message, the target then unchanged and no temporary
// file left.
int atomic_replace(file_source& src, const replace_parts& parts);

// A replacement of the file of `src` in steps, so that many files can
// share the syncs between them (write_group): prepare() makes the new file
// as atomic_replace does, written but unsynced and unnamed; the caller
// syncs sync_fd() (or calls abandon); apply() names it and renames it over
// the target; the caller syncs dir() for the rename to outlive a power
// loss. An unfinished replacement leaves nothing behind. Messages as
// atomic_replace's.
class staged_replace {
 public:
  staged_replace();
  ~staged_replace();
  staged_replace(const staged_replace&) = delete;
  staged_replace& operator=(const staged_replace&) = delete;
  int prepare(file_source& src, const replace_parts& parts);  // 0, or -1 with a message
  int sync_fd() const;
  // The sync of the new file failed with `err`: it goes. Sets the message.
  void abandon(int err);
  int apply();  // 0, or -1 with a message and nothing replaced
  const char* dir() const;

 private:
  struct run;
  run* run_;  // owned
};

// The regions an in-place write of `parts` into the file of `src` changes:
// only the bytes that differ from the file's, the head's run split where a
// long stretch between two changes agrees, at most journal::max_regions
// (runs further apart joined, their bytes then in blocks added to `owned`).
// 0 with `*n` set (0: nothing differs); 1 when the parts do not leave the
// file's length and kept range where they are; -1 with a message when the
// old bytes cannot be read.
int in_place_regions(file_source& src, const replace_parts& parts, journal::region* out, size_t* n,
                     std::vector<std::vector<uint8_t>>* owned);

// Whether the file of `src` is still what was read and the caller may
// still write it: 0, or -1 with "cannot write: PATH (...)" or "file
// changed while writing".
int still_ours(const file_source& src);

// The block size a rewrite of `src` can share blocks by (btrfs, XFS with
// reflink): a head whose length lies at the old audio's place within a
// block lets the audio be cloned, not copied. 0 where blocks are not
// shared.
uint64_t share_alignment(const file_source& src);

// Rolls back the journal of an unfinished in-place update of `path`, or
// removes one that is incomplete or not the file's, waiting for a writer
// that still runs at most `lock_wait_ms` (as open_for_update), and removes
// the temporary names its dead writers left. 0 when nothing was there or
// it was dealt with; -1 with "cannot open: ...", "cannot update: PATH is
// locked by another process", "cannot recover: JOURNAL REASON; it is left
// as it is" for a journal that is not trusted (journal.h), or, when the
// journal holds and the file cannot be written, "cannot recover: PATH
// (...)", the journal then kept.
int recover_journal(const char* path, int lock_wait_ms = -1);

// Replaces `path` with the `len` bytes at `data` (id3_atomic_write): as
// above for an existing regular file, which is locked meanwhile; a path
// that names nothing yet is created, and anything else there (a directory,
// a dangling link) is renamed over or refused by the rename.
int atomic_replace(const char* path, const uint8_t* data, uint64_t len);

}  // namespace mirelune

#endif  // MIRELUNE_ID3_FILE_IO_H
