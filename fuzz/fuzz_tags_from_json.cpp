// id3_tags_from_json over arbitrary texts, merged into a record that
// already holds values. A failure leaves the record untouched with one of
// the parser's messages; a success renders and parses back to the same six
// texts.
#include "fuzz_util.h"

namespace {

const char* const before[6] = {"old title", "old artist", nullptr,
                               "", "1999", "1/2"};

bool same(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the library sees a zero-terminated text

  id3_tags t;
  id3_tags_init(&t);
  char** slots[6] = {&t.title, &t.artist, &t.album, &t.genre, &t.date, &t.track};
  for (int i = 0; i < 6; i++)
    if (before[i]) fuzz::must(id3_tags_set_str(slots[i], before[i]) == 0, "set");
  t.format = ID3_FMT_FLAC;
  t.has_cover = 1;
  std::strcpy(t.cover_mime, "image/png");

  id3_clear_error();
  int rc = id3_tags_from_json(&t, text.c_str());
  fuzz::must(t.format == ID3_FMT_FLAC && t.has_cover == 1 &&
                 std::strcmp(t.cover_mime, "image/png") == 0 && !t.cover,
             "json changed more than texts");
  if (rc != 0) {
    fuzz::must(rc == -1, "json result");
    const char* msg = id3_last_error();
    fuzz::must(std::strcmp(msg, "invalid tags JSON") == 0 ||
                   std::strcmp(msg, "tags JSON must be object") == 0,
               "json message", msg);
    for (int i = 0; i < 6; i++)
      fuzz::must(same(*slots[i], before[i]), "failed merge changed a field");
  } else {
    for (int i = 0; i < 6; i++)
      if (*slots[i]) fuzz::must(fuzz::valid_utf8(*slots[i]), "stored invalid UTF-8");
    char* json = id3_tags_to_json(&t);
    fuzz::must(json != nullptr, "render failed");
    id3_tags back;
    id3_tags_init(&back);
    fuzz::must(id3_tags_from_json(&back, json) == 0, "rendered JSON refused", json);
    char* back_slots[6] = {back.title, back.artist, back.album,
                           back.genre, back.date, back.track};
    for (int i = 0; i < 6; i++)
      fuzz::must(same(back_slots[i], *slots[i] ? *slots[i] : ""),
                 "render/parse changed a text", json);
    id3_tags_free(&back);
    id3_free_string(json);
  }
  id3_tags_free(&t);
  return 0;
}
