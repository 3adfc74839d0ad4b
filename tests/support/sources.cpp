/*
 * Feeds the library the same bytes from memory, a descriptor, a pipe and callbacks, and checks
 * that the documents agree with the one the path gave. A counting_source passes its own address as
 * the context, and the callbacks cast it back, so the object must outlive the read that uses it.
 * expect_every_road runs the roads in turn over one copy of the file's bytes.
 */
#include "sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace sources {
namespace {

int64_t size_of(void* ctx) {
  auto* s = static_cast<counting_source*>(ctx);
  s->size_calls++;
  if (s->size_fails) return -1;
  return s->size_told >= 0 ? s->size_told : int64_t(s->data->size());
}

int64_t read_at(void* ctx, uint64_t off, void* buf, size_t n) {
  auto* s = static_cast<counting_source*>(ctx);
  s->calls++;
  const uint64_t told = uint64_t(size_of(ctx));
  s->size_calls--;  // asked of itself, not of the library
  // The offset is tested first, so told - off cannot wrap, and no sum can overflow. With 100 told,
  // 20 bytes at 90 count as bad since only 10 remain.
  if (n == 0 || off >= told || n > told - off) s->bad++;
  if (s->fail_at && s->calls == s->fail_at) return -1;
  const uint64_t size = s->data->size();
  if (off >= size) return 0;
  // Clipped at the real end, whatever size was told: 20 bytes asked at 90 of 100 give 10, or 4
  // when max_read is 4.
  uint64_t k = std::min<uint64_t>(n, size - off);
  if (s->max_read && k > s->max_read) k = s->max_read;
  std::memcpy(buf, s->data->data() + off, size_t(k));
  s->bytes_read += k;
  return int64_t(k);
}

std::string taken(char* json, std::string* message) {
  // The message is copied before another library call can replace it.
  if (!json && message) *message = id3_last_error();
  return testutil::take_json(json);
}

}  // namespace

id3_source counting_source::source() { return id3_source{this, size_of, read_at}; }

std::string read_source(counting_source& src, std::string* message) {
  const id3_source s = src.source();
  return taken(id3_read_all_source(&s), message);
}

std::string read_pipe(const bytes& data, std::string* message) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return "";
  }
  // A reader that gives up early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // A pipe holds a limited amount, so writing and reading on one thread could block for good on a
  // large file.
  std::thread writer([&] {
    size_t at = 0;
    while (at < data.size()) {
      const ssize_t n = ::write(fds[1], data.data() + at, data.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += size_t(n);
    }
    ::close(fds[1]);
  });
  std::string doc = taken(id3_read_all_fd(fds[0]), message);
  ::close(fds[0]);
  // Joined only after the reading end is closed: a writer stuck on a full pipe then gets an error
  // and ends.
  writer.join();
  return doc;
}

void expect_every_road(const std::string& path, const std::string& doc) {
  if (testutil::file_exists(path + ".mirelune-journal")) return;
  const bytes data = testutil::read_file(path);
  std::string message;
  EXPECT_EQ(taken(id3_read_all_mem(data.data(), data.size()), &message), doc)
      << path << " from memory: " << message;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    EXPECT_EQ(taken(id3_read_all_fd(fd), &message), doc) << path << " by descriptor: " << message;
    ::close(fd);
  }
  EXPECT_EQ(read_pipe(data, &message), doc) << path << " through a pipe: " << message;
  counting_source src(data);
  EXPECT_EQ(read_source(src, &message), doc) << path << " through callbacks: " << message;
  EXPECT_EQ(src.size_calls, 1) << path;
  EXPECT_EQ(src.bad, 0) << path << ": reads outside the file";
  // The six-tag view, where the path gives one.
  const std::string six = testutil::take_json(id3_read(path.c_str()));
  if (!six.empty()) {
    EXPECT_EQ(taken(id3_read_mem(data.data(), data.size()), &message), six)
        << path << " six tags from memory: " << message;
  }
}

}  // namespace sources
