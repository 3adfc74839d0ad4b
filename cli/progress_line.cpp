// The progress line of mirelune-tag (progress_line.h).
#include "progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace mirelune_cli {

progress::progress(bool on) : on_(on && ::isatty(2) == 1), out_tty_(::isatty(1) == 1) {}

void progress::erase() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
  last_ = {};  // redrawn at the next chance
}

void progress::draw(bool final_state) {
  if (!on_) return;
  const auto now = clock::now();
  // Applies to the final state too: a run under half a second draws nothing.
  if (now - start_ < std::chrono::milliseconds(500)) return;
  // The final state skips this limit, or the last count could stay undrawn.
  if (!final_state && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  char line[160];
  if (!working_) {
    std::snprintf(line, sizeof line, "mirelune-tag: %zu file%s found", found_, found_ == 1 ? "" : "s");
  } else {
    // Timed from begin(), so finding the files does not lower the rate: 30 done in 2 s gives 15.0.
    const double secs = std::chrono::duration<double>(now - work_start_).count();
    std::snprintf(line, sizeof line, "mirelune-tag: %zu/%zu files, %.1f files/s, %zu failed", done_,
                  total_, secs > 0 ? double(done_) / secs : 0.0, failed_);
  }
  // Clearing after the text removes the tail of a longer earlier line.
  std::fprintf(stderr, "\r%s\033[K", line);
  std::fflush(stderr);
  shown_ = true;
}

}  // namespace mirelune_cli
