// The check the container update targets share: a file of the container's
// kind, made from the fuzz bytes (filler markers expanded), always reads
// into a document of valid UTF-8; an update of the title either succeeds,
// and then the file is still whole by the container's own rules and reads
// back with the new title, or is refused with a message and the file
// byte-identical. Inputs of other kinds are skipped: other targets cover
// them.
#ifndef MIRELUNE_FUZZ_UPDATE_CHECK_H
#define MIRELUNE_FUZZ_UPDATE_CHECK_H

#include <string>
#include <vector>

#include "fuzz_util.h"

namespace fuzz {

// The "damage" member of a document's tag object, "" when it has none.
inline std::string damage_of(const std::string& doc) {
  const size_t at = doc.find(R"("damage":")");
  if (at == std::string::npos) return "";
  const size_t from = at + 10;
  return doc.substr(from, doc.find('"', from) - from);
}

// `whole(old, now)`: whether the updated file `now` is sound, `old` being
// the file before.
template <class Whole>
void check_title_update(const std::vector<uint8_t>& file, const char* name, const char* format,
                        Whole&& whole) {
  const std::string path = scratch_path(name);
  put_file(path, file.data(), file.size());

  char* json = id3_read_all(path.c_str());
  must(json != nullptr, "read_all failed", id3_last_error());
  must(valid_utf8(json), "read_all gave invalid UTF-8");
  const std::string first = json;
  id3_free_string(json);
  must(first.find(std::string(R"({"format":")") + format + "\"") == 0, "read_all format", first.c_str());

  const int rc = id3_update(path.c_str(), R"({"tags":{"title":"fuzz title","comment":null}})");
  const std::vector<uint8_t> after = get_file(path);
  if (rc != 0) {
    must(id3_has_error(), "refusal without a message");
    must(after == file, "refused update changed the file");
    return;
  }
  must(whole(file, after), "updated file is not whole");
  json = id3_read_all(path.c_str());
  must(json != nullptr, "read_all after update", id3_last_error());
  const std::string s = json;
  id3_free_string(json);
  must(s.find(std::string(R"({"format":")") + format + "\"") == 0, "format changed", s.c_str());
  must(s.find(R"("title":["fuzz title"])") != std::string::npos, "title not written", s.c_str());
  must(s.find(R"("comment":)") == std::string::npos, "comment not removed", s.c_str());
  // Damage an update may leave is only what the file had where the update
  // did not reach (an MP3's or raw AAC stream's APEv2 tag at the end,
  // which refuses only the changes that touch it).
  must(s.find(R"("damage":)") == std::string::npos || damage_of(s) == damage_of(first), "update left damage",
       s.c_str());
}

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace fuzz

#endif
