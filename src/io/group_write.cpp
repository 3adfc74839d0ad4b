// The group write: the steps of journal.h's staged write and of
// staged_replace, each taken for every file of the group before the next,
// with the syncs of a step issued side by side. The order of the steps per
// file is exactly a single write's, so a crash between any two calls
// leaves each file where a crash of its own write would have.

#include "io/group_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "io/journal.h"
#include "mirelune_id3.h"

namespace mirelune {

namespace {

// ---- syncs side by side ----------------------------------------------------

// A few threads that take one step's syncs side by side, started once for
// a commit and ended with it. A sync mostly waits for the disk, and the
// file system folds syncs that arrive together into one commit and one
// cache flush. Where no thread can be started the caller's thread does
// every job: slower, never wrong. Running a step allocates nothing, so a
// step after the files changed cannot fail for want of memory.
class sync_pool {
 public:
  explicit sync_pool(unsigned helpers) {
    for (unsigned i = 0; i < helpers; i++) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        break;
      }
    }
  }
  ~sync_pool() {
    {
      std::lock_guard<std::mutex> hold(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  sync_pool(const sync_pool&) = delete;
  sync_pool& operator=(const sync_pool&) = delete;

  // Runs job(i) for every i below n, the calling thread among the
  // workers; returns once every job is done and every helper idle.
  template <class Job>
  void run(size_t n, Job& job) {
    if (n == 0) return;
    if (threads_.empty() || n == 1) {
      for (size_t i = 0; i < n; i++) job(i);
      return;
    }
    {
      std::lock_guard<std::mutex> hold(m_);
      call_ = [](void* j, size_t i) { (*static_cast<Job*>(j))(i); };
      ctx_ = &job;
      n_ = n;
      next_.store(0);
      finished_ = 0;
      generation_++;
    }
    cv_.notify_all();
    drain(call_, ctx_, n);
    std::unique_lock<std::mutex> hold(m_);
    done_.wait(hold, [&] { return finished_ == n_ && active_ == 0; });
    call_ = nullptr;
  }

 private:
  using call = void (*)(void*, size_t);

  void drain(call fn, void* ctx, size_t n) {
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= n) return;
      fn(ctx, i);
      std::lock_guard<std::mutex> hold(m_);
      if (++finished_ == n_) done_.notify_all();
    }
  }

  void work() {
    unsigned seen = 0;
    std::unique_lock<std::mutex> hold(m_);
    for (;;) {
      cv_.wait(hold, [&] { return stop_ || (generation_ != seen && call_); });
      if (stop_) return;
      seen = generation_;
      const call fn = call_;
      void* ctx = ctx_;
      const size_t n = n_;
      active_++;
      hold.unlock();
      drain(fn, ctx, n);
      hold.lock();
      if (--active_ == 0) done_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_, done_;
  call call_ = nullptr;
  void* ctx_ = nullptr;
  size_t n_ = 0;
  std::atomic<size_t> next_{0};
  size_t finished_ = 0;
  unsigned generation_ = 0;
  unsigned active_ = 0;
  bool stop_ = false;
};

// Syncs the `n` descriptors of `fds` side by side, the errno of each into
// `errs` (0 when it succeeded).
void sync_all(sync_pool& pool, const int* fds, int* errs, size_t n) {
  auto job = [&](size_t i) {
    errs[i] = ::fsync(fds[i]) == 0 ? 0 : errno ? errno : EIO;
  };
  pool.run(n, job);
}

// Syncs the `n` directories of `dirs` side by side, so that the names
// made or renamed in them outlive a power loss; whether each sync
// succeeded into `ok`.
void sync_dirs(sync_pool& pool, const char* const* dirs, char* ok, size_t n) {
  auto job = [&](size_t i) {
    ok[i] = 0;
    const int fd = ::open(dirs[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ok[i] = ::fsync(fd) == 0;
    ::close(fd);
  };
  pool.run(n, job);
}

}  // namespace

// ---- the group -------------------------------------------------------------

struct write_group::entry {
  file_source* src = nullptr;
  replace_parts parts;
  durability d = durability::full;
  enum class road { done, in_place, rewrite } way = road::done;
  journal::region regions[journal::max_regions];
  size_t n = 0;
  std::vector<std::vector<uint8_t>> owned;  // the bytes of regions joined across pieces
  journal::staged_write jw;
  std::unique_ptr<staged_replace> rw;
  char in_way[4200];  // an ignored side journal that kept it from the in-place road (when named)
  outcome out;
  bool full() const { return d == durability::full; }
  // Ends the entry with the calling thread's message.
  void failed() {
    way = road::done;
    out.rc = -1;
    out.message = id3_last_error();
  }
};

write_group::write_group() = default;
write_group::~write_group() = default;

const write_group::outcome& write_group::at(size_t i) const { return entries_[i]->out; }

void write_group::fall_back(entry& e) {
  e.out.in_place = false;
  e.rw = std::make_unique<staged_replace>();
  if (e.rw->prepare(*e.src, e.parts) != 0) return e.failed();
  e.way = entry::road::rewrite;
}

size_t write_group::add(file_source& src, const replace_parts& parts, durability d) {
  entries_.push_back(std::make_unique<entry>());
  entry& e = *entries_.back();
  e.src = &src;
  e.parts = parts;
  e.d = d;
  // A message fits the thread's 512 bytes: taking one after the write
  // allocates nothing.
  e.out.message.reserve(512);
  const int fits = in_place_regions(src, parts, e.regions, &e.n, &e.owned);
  if (fits < 0) {
    e.failed();
  } else if (fits > 0) {
    fall_back(e);
  } else if (e.n == 0) {
    e.out.in_place = true;  // nothing differs: nothing to write
  } else if (still_ours(src) != 0) {
    e.failed();
  } else {
    bool in_way = false;
    const int rc = e.jw.begin(src.real_path(), src.path(), src.fd(), src.identity(), e.regions,
                              e.n, e.full() ? journal::home::attribute : journal::home::side_file,
                              &in_way);
    if (rc < 0) {
      e.failed();
    } else if (rc == 0) {
      e.way = entry::road::in_place;
      e.out.in_place = true;
    } else {
      if (in_way && journal::journal_path(src.real_path(), e.in_way, sizeof e.in_way))
        e.parts.journal_in_way = e.in_way;
      fall_back(e);
    }
  }
  return entries_.size() - 1;
}

void write_group::commit() {
  using road = entry::road;
  const size_t count = entries_.size();
  size_t syncing = 0;
  for (const auto& e : entries_)
    if (e->full() && e->way != road::done) syncing++;
  sync_pool pool(syncing > 1 ? unsigned(std::min<size_t>(syncing, max_threads)) - 1 : 0);
  // Everything a step needs is sized here, before any file changes: from
  // the first new byte on, nothing may fail for want of memory.
  std::vector<entry*> on(count);
  std::vector<int> fds(count), errs(count);
  std::vector<const char*> dirs(count);
  std::vector<char> ok(count);
  size_t n = 0;

  // Every journal and every new file made durable, before any file changes.
  auto sync_journals = [&](bool rewrites_only) {
    n = 0;
    for (const auto& e : entries_) {
      if (!e->full() || e->way == road::done) continue;
      if (e->way == road::in_place) {
        if (rewrites_only) continue;
        journal::at_step("journal-sync");
        fds[n] = e->jw.sync_fd();
      } else {
        fds[n] = e->rw->sync_fd();
      }
      on[n++] = e.get();
    }
    sync_all(pool, fds.data(), errs.data(), n);
    for (size_t i = 0; i < n; i++) {
      if (!errs[i]) continue;
      if (on[i]->way == road::in_place) {
        on[i]->jw.cancel(errs[i]);
      } else {
        on[i]->rw->abandon(errs[i]);
      }
      on[i]->failed();
    }
  };
  sync_journals(false);
  // A side journal is a new name: its directory too, once per directory.
  auto distinct = [&](const char* d, size_t k) {
    for (size_t i = 0; i < k; i++)
      if (std::strcmp(dirs[i], d) == 0) return false;
    return true;
  };
  size_t k = 0;
  for (const auto& e : entries_) {
    if (!e->full() || e->way != road::in_place || !e->jw.dir()) continue;
    journal::at_step("dir-sync");
    if (distinct(e->jw.dir(), k)) dirs[k++] = e->jw.dir();
  }
  if (k) {
    sync_dirs(pool, dirs.data(), ok.data(), k);
    bool fell_back = false;
    for (size_t i = 0; i < k; i++) {
      if (ok[i]) continue;
      // A directory that cannot be synced holds no journal anyone can
      // count on: those files are rewritten instead, as a lone write
      // would have done.
      for (const auto& e : entries_) {
        if (e->way != road::in_place || !e->jw.dir() || std::strcmp(e->jw.dir(), dirs[i]) != 0)
          continue;
        e->jw.cancel(0);
        fall_back(*e);
        fell_back = true;
      }
    }
    if (fell_back) sync_journals(true);
  }

  // The new bytes, in place or renamed over.
  for (const auto& e : entries_) {
    if (e->way == road::in_place) {
      if (e->jw.write() != 0) {
        e->failed();
        continue;
      }
      if (e->parts.keep_mtime) {
        const struct timespec times[2] = {e->src->identity().st_atim, e->src->identity().st_mtim};
        (void)!::futimens(e->src->fd(), times);
      }
    } else if (e->way == road::rewrite) {
      if (e->rw->apply() != 0) e->failed();
    }
  }

  // The group's second durability point: the files written in place, and
  // the directories of the renames.
  n = 0;
  k = 0;
  for (const auto& e : entries_) {
    if (!e->full() || e->way == road::done) continue;
    if (e->way == road::in_place) {
      journal::at_step("file-sync");
      fds[n] = e->src->fd();
      on[n++] = e.get();
    } else if (distinct(e->rw->dir(), k)) {
      dirs[k++] = e->rw->dir();
    }
  }
  sync_all(pool, fds.data(), errs.data(), n);
  for (size_t i = 0; i < n; i++) {
    if (!errs[i]) continue;
    on[i]->jw.fail(errs[i]);
    on[i]->failed();
  }
  // Best effort, as for a lone rewrite: the rename is made either way.
  sync_dirs(pool, dirs.data(), ok.data(), k);

  // The journals go.
  n = 0;
  for (const auto& e : entries_) {
    if (e->way != road::in_place) continue;
    journal::at_step("unlink");
    on[n++] = e.get();
  }
  auto finish = [&](size_t i) { on[i]->jw.finish(); };
  pool.run(n, finish);
  for (const auto& e : entries_) e->way = road::done;
}

}  // namespace mirelune
