// The progress line of mirelune-tag on standard error.
#ifndef MIRELUNE_CLI_PROGRESS_LINE_H
#define MIRELUNE_CLI_PROGRESS_LINE_H

#include <chrono>
#include <cstddef>

namespace mirelune_cli {

// The progress line on standard error: drawn only on a terminal, only
// once a run has taken more than a moment, at most ten times a second,
// and erased at the end so the terminal keeps only the real output.
class progress {
 public:
  // Drawn only when `on` and standard error is a terminal.
  explicit progress(bool on);
  ~progress() { erase(); }

  // While the files are being found.
  void found(size_t n) {
    found_ = n;
    draw(false);
  }
  void begin(size_t total) {
    total_ = total;
    working_ = true;
    work_start_ = clock::now();
  }
  // The work began while files were still being found: now that all are,
  // the count of the work is shown, as it stands.
  void found_all(size_t total) {
    if (!working_) {
      found(total);  // the count found is told once all are found
      begin(total);
    }
    total_ = total;
    draw(done_ == total_);
  }
  // Before an outcome is printed: the line goes where the output would
  // land among it.
  void before(bool to_stdout, bool to_stderr) {
    if (to_stderr || (out_tty_ && to_stdout)) erase();
  }
  void after(bool ok) {
    done_++;
    failed_ += !ok;
    draw(done_ == total_);
  }
  void erase();

 private:
  using clock = std::chrono::steady_clock;
  void draw(bool final_state);

  const bool on_, out_tty_;
  const clock::time_point start_ = clock::now();
  clock::time_point work_start_, last_;
  bool working_ = false, shown_ = false;
  size_t found_ = 0, total_ = 0, done_ = 0, failed_ = 0;
};

}  // namespace mirelune_cli

#endif
