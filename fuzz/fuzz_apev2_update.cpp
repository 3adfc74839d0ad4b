// id3_read_all and id3_update over files with tags at their end: the
// APEv2-tagged containers (Monkey's Audio, WavPack, Musepack, TrueAudio,
// OptimFROG) and MP3 files with APEv2, Lyrics3v2 and ID3v1 tags, made from
// the fuzz bytes (filler markers expanded; the first byte picks the file's
// name, which tells Musepack SV4-SV6 apart). A file with a container's
// magic always reads; an update either succeeds, and then the file reads
// back with the new title and APE field and its audio before its old tags
// unchanged, or is refused with a message and the file byte-identical.
#include <string>

#include "fuzz_util.h"

namespace {

const char* const names[] = {"f.wv", "f.ape", "f.mpc", "f.tta", "f.ofr", "f.mp3"};

bool own_magic(const std::vector<uint8_t>& f) {
  if (f.size() < 4) return false;
  for (const char* m : {"MAC ", "wvpk", "MPCK", "TTA1", "OFR "})
    if (std::memcmp(f.data(), m, 4) == 0) return true;
  return std::memcmp(f.data(), "MP+", 3) == 0 && (f[3] & 0x0f) == 7;
}

// A member of the document's "tag" object as a number, or 0.
uint64_t tag_number(const std::string& doc, const char* name) {
  const std::string key = std::string("\"") + name + "\":";
  const size_t at = doc.find(key);
  return at == std::string::npos ? 0 : std::strtoull(doc.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < 1) return 0;
  const std::string name = names[input[0] % 6];
  const std::vector<uint8_t> file = fuzz::expand(input + 1, input_size - 1);
  const bool own = own_magic(file);
  const std::string path = fuzz::scratch_path(name);
  fuzz::put_file(path, file.data(), file.size());

  char* json = id3_read_all(path.c_str());
  if (own) fuzz::must(json != nullptr, "read_all of an APEv2-tagged container failed", id3_last_error());
  if (!json) return 0;
  const std::string before = json;
  id3_free_string(json);
  fuzz::must(fuzz::valid_utf8(before.c_str()), "read_all gave invalid UTF-8");

  const int rc = id3_update(path.c_str(),
                            own ? R"({"tags":{"title":"fuzz title","comment":null},"native":{"FUZZ ITEM":"x"}})"
                                : R"({"tags":{"title":"fuzz title"},"native":{"APE:FUZZ ITEM":"x"}})");
  const std::vector<uint8_t> after = fuzz::get_file(path);
  if (rc != 0) {
    fuzz::must(id3_has_error(), "refusal without a message");
    fuzz::must(after == file, "refused update changed the file");
    return 0;
  }
  json = id3_read_all(path.c_str());
  fuzz::must(json != nullptr, "read_all after update", id3_last_error());
  const std::string s = json;
  id3_free_string(json);
  fuzz::must(s.find(R"("title":["fuzz title"])") != std::string::npos, "title not written", s.c_str());
  fuzz::must(s.find(own ? R"("FUZZ ITEM":["x"])" : R"("APE:FUZZ ITEM":["x"])") != std::string::npos,
             "APE field not written", s.c_str());
  if (own && before.find("\"lyrics3v2\"") == std::string::npos && before.find("\"kind\":\"ape") != std::string::npos) {
    // The audio and any headers stay: only the tags at the end change.
    const uint64_t tags = tag_number(before, "bytes") + (before.find("\"id3v1\":true") != std::string::npos ? 128 : 0);
    fuzz::must(tags <= file.size() && after.size() >= file.size() - tags &&
                   std::equal(file.begin(), file.end() - long(tags), after.begin()),
               "the audio before the tags changed");
  }
  return 0;
}
