// id3_read_all and id3_update over ASF files made from the fuzz bytes
// (filler markers expanded): a file that starts with a Header Object
// always reads; an update either succeeds, and then the file reads back
// with the new title, its header's objects add up to its size and count
// (the Header Extension's to its data size), a Data Object follows the
// header and the bytes from it on are the old ones, or is refused with the
// file left byte-identical. Other inputs are skipped: the other targets
// cover them.
#include <string>

#include "fuzz_util.h"

namespace {

const uint8_t header_guid[16] = {0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
                                 0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c};
const uint8_t data_guid[16] = {0x36, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
                               0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c};
const uint8_t extension_guid[16] = {0xb5, 0x03, 0xbf, 0x5f, 0x2e, 0xa9, 0xcf, 0x11,
                                    0x8e, 0xe3, 0x00, 0xc0, 0x0c, 0x20, 0x53, 0x65};

uint64_t le64(const std::vector<uint8_t>& f, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | f[at + size_t(i)];
  return v;
}

bool asf_like(const std::vector<uint8_t>& f) {
  return f.size() >= 30 && std::memcmp(f.data(), header_guid, 16) == 0;
}

// Objects in [at, end) that fill it exactly; their number in *count.
bool objects_fill(const std::vector<uint8_t>& f, size_t at, size_t end, uint64_t* count) {
  *count = 0;
  while (at < end) {
    if (end - at < 24) return false;
    const uint64_t n = le64(f, at + 16);
    if (n < 24 || n > end - at) return false;
    if (std::memcmp(f.data() + at, extension_guid, 16) == 0) {
      uint64_t inner = 0;
      const uint64_t data = uint64_t(f[at + 42]) | uint64_t(f[at + 43]) << 8 |
                            uint64_t(f[at + 44]) << 16 | uint64_t(f[at + 45]) << 24;
      if (n < 46 || data != n - 46 || !objects_fill(f, at + 46, at + size_t(n), &inner)) return false;
    }
    at += size_t(n);
    ++*count;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  const std::vector<uint8_t> file = fuzz::expand(input, input_size);
  if (!asf_like(file)) return 0;
  const std::string path = fuzz::scratch_path("file.wma");
  fuzz::put_file(path, file.data(), file.size());

  char* json = id3_read_all(path.c_str());
  fuzz::must(json != nullptr, "read_all of an ASF file failed", id3_last_error());
  fuzz::must(fuzz::valid_utf8(json), "read_all gave invalid UTF-8");
  id3_free_string(json);

  const int rc = id3_update(path.c_str(), R"({"tags":{"title":"fuzz title","comment":null}})");
  const std::vector<uint8_t> after = fuzz::get_file(path);
  if (rc != 0) {
    fuzz::must(id3_has_error(), "refusal without a message");
    fuzz::must(after == file, "refused update changed the file");
    return 0;
  }
  fuzz::must(asf_like(after), "no Header Object after an update");
  const uint64_t size = le64(after, 16), old_size = le64(file, 16);
  fuzz::must(size >= 30 && size + 24 <= after.size(), "header size after an update");
  uint64_t count = 0;
  fuzz::must(objects_fill(after, 30, size_t(size), &count), "header objects do not add up after an update");
  const uint64_t stated = uint64_t(after[24]) | uint64_t(after[25]) << 8 | uint64_t(after[26]) << 16 |
                          uint64_t(after[27]) << 24;
  fuzz::must(count == stated, "header object count wrong after an update");
  fuzz::must(std::memcmp(after.data() + size, data_guid, 16) == 0, "no Data Object after the new header");
  fuzz::must(after.size() - size == file.size() - old_size &&
                 std::equal(after.begin() + long(size), after.end(), file.begin() + long(old_size)),
             "the data changed");
  json = id3_read_all(path.c_str());
  fuzz::must(json != nullptr, "read_all after update", id3_last_error());
  const std::string s = json;
  id3_free_string(json);
  fuzz::must(s.find(R"("title":["fuzz title"])") != std::string::npos, "title not written", s.c_str());
  fuzz::must(s.find(R"("comment":)") == std::string::npos, "comment not removed", s.c_str());
  fuzz::must(s.find(R"("damage":)") == std::string::npos, "damage after an update", s.c_str());
  return 0;
}
