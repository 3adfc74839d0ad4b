// The writes of many files made as one group, so that the durability work
// is shared: each file's journal (or new file) is made first, all of them
// are made durable together, then every file's new bytes go in place (or
// every new file is renamed over its target), then one more durability
// point for the whole group, then the journals go. Each file keeps exactly
// the guarantees of a write of its own (journal.h, atomic_replace in
// file_io.h): a crash anywhere leaves every file old or new, and any later
// open rolls back what a journal says. What the group shares is only the
// waiting: the syncs of one step are issued together, on a few threads of
// the call's own that end before it returns, so that the disk sees them
// side by side and the file system commits them at once.
// Never installed.
#ifndef MIRELUNE_ID3_IO_GROUP_WRITE_H
#define MIRELUNE_ID3_IO_GROUP_WRITE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "io/file_io.h"

namespace mirelune {

class write_group {
 public:
  write_group();
  ~write_group();  // a group never committed leaves every file as it was
  write_group(const write_group&) = delete;
  write_group& operator=(const write_group&) = delete;

  // Prepares the write of `parts` into the file of `src` (opened with
  // open_for_update; it and the blocks of `parts` must outlive commit()):
  // in place under a journal where the parts leave the file's length and
  // kept range where they are and a journal can be made (an attribute
  // journal for `full` durability, else a side journal), else as a new
  // file to be renamed over it. The journal or the new file is written
  // now, unsynced. Returns the entry's index.
  size_t add(file_source& src, const replace_parts& parts, durability d);

  // Makes every prepared write, sharing the syncs.
  void commit();

  struct outcome {
    int rc = 0;             // 0, or -1 with `message`
    bool in_place = false;  // written in place (or nothing differed)
    std::string message;
  };
  size_t size() const { return entries_.size(); }
  const outcome& at(size_t i) const;

  // The most threads a step's syncs are issued from.
  static constexpr unsigned max_threads = 8;

 private:
  struct entry;
  void fall_back(entry& e);
  std::vector<std::unique_ptr<entry>> entries_;
};

}  // namespace mirelune

#endif  // MIRELUNE_ID3_IO_GROUP_WRITE_H
