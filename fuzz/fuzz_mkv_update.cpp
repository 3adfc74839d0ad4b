// id3_read_all and id3_update over Matroska/WebM files made from the fuzz
// bytes (filler markers expanded): a file that starts with the EBML magic
// reads, or is refused with a message (another DocType, no EBML header);
// an update of the title, and one that removes every picture, either
// succeeds, and then the file reads back with the change and its Segment
// adds up (within the file, its top-level elements one after another up
// to its end, every SeekHead entry at an element of its ID), or is
// refused with the file byte-identical. Other inputs are skipped: the
// other targets cover them.
//
// The EBML walk under test: elements past their parent, eight-byte sizes
// near 2^64, unknown sizes, nesting without end, SeekHead entries that
// point anywhere.
#include <string>

#include "fuzz_util.h"

namespace {

int vint(const std::vector<uint8_t>& d, size_t at, bool keep, uint64_t* v) {
  if (at >= d.size()) return 0;
  int w = 1;
  while (w <= 8 && !(d[at] & (0x80 >> (w - 1)))) w++;
  if (w > 8 || at + size_t(w) > d.size()) return 0;
  uint64_t x = keep ? d[at] : d[at] & (0xFF >> w);
  for (int i = 1; i < w; i++) x = x << 8 | d[at + size_t(i)];
  *v = x;
  return w;
}

// The Segment after the EBML header: it lies within the file and its
// top-level elements tile it; each SeekHead entry names the element found
// at its position.
bool segment_adds_up(const std::vector<uint8_t>& f) {
  uint64_t id, size;
  int a = vint(f, 0, true, &id), b = a ? vint(f, size_t(a), false, &size) : 0;
  if (!a || !b) return false;
  size_t at = size_t(a + b + size);
  a = vint(f, at, true, &id);
  b = a ? vint(f, at + size_t(a), false, &size) : 0;
  if (!a || !b || id != 0x18538067) return false;
  const size_t seg = at + size_t(a + b);
  // What follows the Segment is carried over as it was.
  if (size > f.size() - seg) return false;
  const size_t end = seg + size_t(size);
  std::vector<std::pair<uint64_t, uint64_t>> elements;  // (position, ID)
  std::vector<std::pair<size_t, size_t>> heads;
  for (at = seg; at < end;) {
    a = vint(f, at, true, &id);
    b = a ? vint(f, at + size_t(a), false, &size) : 0;
    if (!a || !b || size > end - at - size_t(a + b)) return false;
    elements.push_back({at - seg, id});
    if (id == 0x114D9B74) heads.push_back({at + size_t(a + b), at + size_t(a + b + size)});
    at += size_t(a + b + size);
  }
  for (const auto& [from, to] : heads) {
    for (size_t s = from; s < to;) {
      a = vint(f, s, true, &id);
      b = a ? vint(f, s + size_t(a), false, &size) : 0;
      if (!a || !b) return false;
      if (id == 0x4DBB) {
        uint64_t sid = 0, pos = 0, kid, n;
        for (size_t k = s + size_t(a + b); k < s + size_t(a + b + size);) {
          const int c = vint(f, k, true, &kid), e = c ? vint(f, k + size_t(c), false, &n) : 0;
          if (!c || !e) return false;
          uint64_t v = 0;
          for (uint64_t i = 0; i < n && i < 8; i++) v = v << 8 | f[k + size_t(c + e) + i];
          if (kid == 0x53AB) sid = v;
          if (kid == 0x53AC) pos = v;
          k += size_t(c + e) + size_t(n);
        }
        bool found = false;
        for (const auto& [p, i] : elements) found |= p == pos && i == sid;
        // An entry may point to a Cluster, which the update never moves.
        if (!found && sid != 0x1F43B675) return false;
      }
      s += size_t(a + b + size);
    }
  }
  return true;
}

void try_update(const std::string& path, const std::vector<uint8_t>& before, const char* changes,
                const char* want) {
  const int rc = id3_update(path.c_str(), changes);
  const std::vector<uint8_t> after = fuzz::get_file(path);
  if (rc != 0) {
    fuzz::must(id3_has_error(), "refusal without a message");
    fuzz::must(after == before, "refused update changed the file", id3_last_error());
    return;
  }
  if (after == before) return;  // nothing to change
  fuzz::must(segment_adds_up(after), "the Segment does not add up after an update");
  char* json = id3_read_all(path.c_str());
  fuzz::must(json != nullptr, "read_all after update", id3_last_error());
  const std::string s = json;
  id3_free_string(json);
  fuzz::must(s.find(want) != std::string::npos, "update not read back", s.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  const std::vector<uint8_t> file = fuzz::expand(input, input_size);
  if (file.size() < 4 || std::memcmp(file.data(), "\x1a\x45\xdf\xa3", 4) != 0) return 0;
  const std::string path = fuzz::scratch_path("file.mka");
  fuzz::put_file(path, file.data(), file.size());

  char* json = id3_read_all(path.c_str());
  if (!json) {
    fuzz::must(id3_has_error(), "read_all failed without a message");
    return 0;
  }
  fuzz::must(fuzz::valid_utf8(json), "read_all gave invalid UTF-8");
  id3_free_string(json);

  try_update(path, file, R"({"tags":{"title":"fuzz title"}})", R"("title":["fuzz title"])");
  const std::vector<uint8_t> now = fuzz::get_file(path);
  try_update(path, now, R"({"pictures":[]})", R"("pictures":[])");
  return 0;
}
