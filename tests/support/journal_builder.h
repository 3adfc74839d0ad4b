// A rollback journal as the library lays it beside a file (journal.h draws
// the layout), for tests that plant one: the file's identity from its
// stat, then each region with its old and new bytes, then the checksum,
// every count and offset computed here:
//   journalb::journal(st, {{0, old_head, current_head}})
// `writer`: the user the header names as the journal's maker.
#ifndef MIRELUNE_JOURNAL_BUILDER_H
#define MIRELUNE_JOURNAL_BUILDER_H

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "testutil.h"

namespace journalb {

using testutil::bytes;

struct region {
  uint64_t off;
  bytes old_bytes, new_bytes;  // of one length
};

inline bytes journal(const struct stat& st, const std::vector<region>& regions, uint32_t writer = 0) {
  bytes out = testutil::str_bytes("MLJRNL01");
  for (uint64_t v : {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                     uint64_t(st.st_mtim.tv_sec), uint64_t(st.st_mtim.tv_nsec)})
    testutil::append(out, testutil::le(v, 8));
  testutil::append(out, testutil::le(regions.size(), 4));
  testutil::append(out, testutil::le(writer, 4));
  for (const region& r : regions) {
    testutil::append(out, testutil::le(r.off, 8));
    testutil::append(out, testutil::le(r.old_bytes.size(), 8));
  }
  for (const region& r : regions) {
    testutil::append(out, r.old_bytes);
    testutil::append(out, r.new_bytes);
  }
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a 64 of every byte before it
  for (uint8_t b : out) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  testutil::append(out, testutil::le(h, 8));
  return out;
}

}  // namespace journalb

#endif  // MIRELUNE_JOURNAL_BUILDER_H
