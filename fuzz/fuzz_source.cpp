// id3_read_all_source and id3_update_plan over callbacks that misbehave.
// The first four bytes say how the source serves the file made from the
// rest (filler markers expanded, as the lossless target does):
//   byte 0: at most this many bytes a read (0: all asked for)
//   byte 1: the read of this number (from 1) fails (0: none)
//   byte 2: its size, by the low two bits: 0 the true one; 1 larger, 2
//           smaller, each by byte 3 times 97 bytes; 3 no size at all
// Whatever it does:
//  - every read asked for lies inside the size told, and is of at least a
//    byte;
//  - a source that only reads short gives the document id3_read_all_mem
//    gives for the bytes (or the same message);
//  - a smaller size gives the document of that many bytes;
//  - a failing read fails the call with "read failed: source (reading ...",
//    unless the read never came to it, and then as above; a larger size
//    fails it with "read failed: source ended at byte ..." or reads as the
//    bytes with zeros after them;
//  - no size fails it with "cannot open: source (its size is unknown)";
//  - an update planned through a source that serves its bytes truly puts
//    together the file id3_update_mem makes, or fails with its message.
#include <cstdlib>
#include <string>

#include "fuzz_util.h"

namespace {

struct served {
  const std::vector<uint8_t>* file;
  uint64_t told;
  size_t max_read;
  int fail_at;
  bool no_size;
  int calls = 0;
};

int64_t size_of(void* ctx) {
  auto* s = static_cast<served*>(ctx);
  return s->no_size ? -1 : int64_t(s->told);
}

int64_t read_at(void* ctx, uint64_t off, void* buf, size_t n) {
  auto* s = static_cast<served*>(ctx);
  s->calls++;
  fuzz::must(n > 0 && off < s->told && n <= s->told - off, "a read outside the size told");
  if (s->calls == s->fail_at) return -1;
  if (off >= s->file->size()) return 0;
  size_t k = size_t(std::min<uint64_t>(n, s->file->size() - off));
  if (s->max_read && k > s->max_read) k = s->max_read;
  std::memcpy(buf, s->file->data() + off, k);
  return int64_t(k);
}

// A read's result: the document, or "ERROR: " and the message.
std::string result(char* json) {
  if (!json) {
    fuzz::must(id3_has_error() == 1, "failure without a message");
    return std::string("ERROR: ") + id3_last_error();
  }
  std::string out = json;
  id3_free_string(json);
  return out;
}

std::string from_memory(const std::vector<uint8_t>& file, size_t n) {
  return result(id3_read_all_mem(file.data(), n));
}

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

const char* const set_title = R"({"tags":{"title":["fuzz"]}})";

void check_plan(const std::vector<uint8_t>& file) {
  served s{&file, file.size(), 0, 0, false};
  const id3_source src = {&s, size_of, read_at};
  id3_plan plan;
  const int rc = id3_update_plan(&src, set_title, &plan);
  const std::string plan_error = rc == 0 ? "" : id3_last_error();
  void* out = nullptr;
  size_t out_len = 0;
  const int mrc = id3_update_mem(file.data(), file.size(), set_title, &out, &out_len);
  fuzz::must(rc == mrc, "plan and memory update disagree on success", plan_error.c_str());
  if (rc != 0) {
    fuzz::must(plan_error == id3_last_error(), "plan and memory update fail differently");
    fuzz::must(plan.head == nullptr && plan.trailer == nullptr && plan.changed == 0, "plan left filled");
    return;
  }
  std::vector<uint8_t> made;
  if (plan.changed) {
    fuzz::must(plan.keep_from <= plan.keep_to && plan.keep_to <= file.size(), "plan out of the file");
    made.assign(plan.head, plan.head + plan.head_len);
    made.insert(made.end(), file.begin() + long(plan.keep_from), file.begin() + long(plan.keep_to));
    made.insert(made.end(), plan.trailer, plan.trailer + plan.trailer_len);
  } else {
    fuzz::must(plan.head_len == 0 && plan.trailer_len == 0 && plan.keep_from == 0 &&
                   plan.keep_to == file.size(),
               "an unchanged plan that is not the file");
    made = file;
  }
  fuzz::must(made.size() == out_len && (out_len == 0 || std::memcmp(made.data(), out, out_len) == 0),
             "the plan's file differs from the memory update's");
  std::free(plan.head);
  std::free(plan.trailer);
  std::free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < 4) return 0;
  const std::vector<uint8_t> file = fuzz::expand(input + 4, input_size - 4);
  const uint64_t delta = uint64_t(input[3]) * 97;
  served s{&file, file.size(), input[0], input[1], false};
  const int size_mode = input[2] & 3;
  if (size_mode == 1) s.told = file.size() + delta;
  if (size_mode == 2) s.told = file.size() > delta ? file.size() - delta : 0;
  if (size_mode == 3) s.no_size = true;
  const id3_source src = {&s, size_of, read_at};
  const std::string got = result(id3_read_all_source(&src));

  if (s.no_size) {
    fuzz::must(got == "ERROR: cannot open: source (its size is unknown)", "no size", got.c_str());
    fuzz::must(s.calls == 0, "a read without a size");
    return 0;
  }
  const bool failed_read = s.fail_at && s.calls >= s.fail_at;
  if (failed_read) {
    fuzz::must(s.calls == s.fail_at, "a read after the one that failed");
    fuzz::must(starts(got, "ERROR: read failed: source (reading "), "a failed read not told", got.c_str());
    return 0;
  }
  if (size_mode == 1) {
    std::vector<uint8_t> padded = file;
    padded.resize(size_t(s.told), 0);
    if (!starts(got, "ERROR: read failed: source ended at byte "))
      fuzz::must(got == from_memory(padded, padded.size()), "a larger size read otherwise", got.c_str());
    return 0;
  }
  fuzz::must(got == from_memory(file, size_t(s.told)), "the source read otherwise than memory",
             got.c_str());
  if (size_mode == 0 && !s.max_read && file.size() <= (1u << 20)) check_plan(file);
  return 0;
}
