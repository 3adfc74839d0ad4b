// The reads of other sources than a path, for the tests: a callback source
// over bytes that counts what it is asked for (and can be told to give
// short reads, to fail, or to lie about its size), a pipe fed by a thread,
// and the check that every road gives the path's document.
#ifndef MIRELUNE_SOURCES_H
#define MIRELUNE_SOURCES_H

#include <cstdint>
#include <string>

#include "testutil.h"

namespace sources {

using testutil::bytes;

// A file served from `data` through struct id3_source. The counters tell
// what the library asked for; `bad` what it asked for that a source need
// never serve (a range outside [0, size), a zero-length read).
struct counting_source {
  explicit counting_source(const bytes& data) : data(&data) {}
  const bytes* data;
  // What it serves: at most `max_read` bytes a call (0: all asked for);
  // call number `fail_at` (from 1) fails; the size told is `size_told`
  // (-1: the real one) or, with `size_fails`, none; reads end at the real
  // end.
  size_t max_read = 0;
  int fail_at = 0;
  int64_t size_told = -1;
  bool size_fails = false;
  // What it was asked.
  int size_calls = 0;
  int calls = 0;
  uint64_t bytes_read = 0;
  int bad = 0;

  id3_source source();
};

// id3_read_all_source over `data`: the document, or "" with `*message` set.
std::string read_source(counting_source& src, std::string* message = nullptr);

// id3_read_all_fd of a pipe that a thread fills with `data` and closes.
std::string read_pipe(const bytes& data, std::string* message = nullptr);

// Fails the test unless the bytes of the file at `path` read from memory,
// through its descriptor, through a pipe and through callbacks give `doc`,
// the document its path gave, byte for byte; and the six-tag view from
// memory gives what id3_read gives. Nothing is compared for a file with a
// journal beside it, which only the path read honours.
void expect_every_road(const std::string& path, const std::string& doc);

}  // namespace sources

#endif  // MIRELUNE_SOURCES_H
