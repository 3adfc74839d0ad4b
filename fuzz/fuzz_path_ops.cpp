// The path-level entry points over a file made from the fuzz bytes (with
// filler markers expanded, so that files run past every read-ahead):
//  - id3_read gives exactly what the container reader gives over the
//    whole image in memory, or fails with the same message;
//  - id3_extract_cover writes the very picture bytes that reader found;
//  - id3_write of a new title succeeds on every MP3 and FLAC file whose
//    bytes it can account for, and reading back gives the old tags with
//    only the title changed; a damaged container ("cannot write: ...") and
//    any other file fail with the file left byte-identical;
//  - id3_set_cover then embeds a PNG picture and changes nothing else;
//  - id3_update of a new title on an MP4 file reads back through
//    id3_read_all, or is refused with the file byte-identical.
#include <string>

#include "fuzz_util.h"
#include "sample_files.h"

namespace {

struct record {
  id3_tags t;
  record() { id3_tags_init(&t); }
  ~record() { id3_tags_free(&t); }
};

// The reading road over the image in memory, as the entry points are
// defined: recognise the container, run its reader, render.
std::string memory_read(const uint8_t* data, size_t size, record& r, bool* ok) {
  int fmt = id3_detect_fmt(data, size);
  r.t.format = fmt;
  int rc = -1;
  if (fmt == ID3_FMT_MP3) rc = id3_mp3_read(data, size, &r.t);
  if (fmt == ID3_FMT_FLAC) rc = id3_flac_read(data, size, &r.t);
  if (fmt == ID3_FMT_MP4) rc = id3_mp4_read(data, size, &r.t);
  if (fmt == ID3_FMT_UNKNOWN) id3_set_error("unsupported or unrecognized format");
  *ok = rc == 0;
  if (rc != 0) return id3_last_error();
  char* json = id3_tags_to_json(&r.t);
  fuzz::must(json != nullptr, "render");
  std::string s = json;
  id3_free_string(json);
  return s;
}

std::string with_title(const std::string& json, const std::string& title) {
  size_t start = json.find("\"title\":\"");
  fuzz::must(start == 1, "title is not the first member", json.c_str());
  start += 9;
  size_t end = json.find("\",\"artist\":", start);
  fuzz::must(end != std::string::npos, "no artist member", json.c_str());
  return json.substr(0, start) + title + json.substr(end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  const std::vector<uint8_t> file = fuzz::expand(input, input_size);
  static const uint8_t none = 0;
  const uint8_t* data = file.empty() ? &none : file.data();
  const size_t size = file.size();
  const std::string path = fuzz::scratch_path("file.bin");
  const std::string cover = fuzz::scratch_path("cover.out");
  const std::string picture = fuzz::scratch_path("picture.png");
  fuzz::put_file(path, data, size);
  unlink(cover.c_str());

  record mem;
  bool mem_ok = false;
  id3_clear_error();
  std::string want = memory_read(data, size, mem, &mem_ok);

  char* json = id3_read(path.c_str());
  if (mem_ok) {
    fuzz::must(json != nullptr, "id3_read failed where the reader did not", id3_last_error());
    fuzz::must(want == json, "id3_read differs from the reader", json);
  } else {
    fuzz::must(json == nullptr, "id3_read succeeded where the reader failed", json);
    fuzz::must(want == id3_last_error(), "id3_read message differs", id3_last_error());
  }
  id3_free_string(json);

  int rc = id3_extract_cover(path.c_str(), cover.c_str());
  if (mem_ok && mem.t.cover && mem.t.cover_len) {
    fuzz::must(rc == 0, "extract failed", id3_last_error());
    std::vector<uint8_t> got = fuzz::get_file(cover);
    fuzz::must(got.size() == mem.t.cover_len &&
                   std::memcmp(got.data(), mem.t.cover, got.size()) == 0,
               "extracted picture differs");
  } else {
    fuzz::must(rc == -1 && id3_has_error(), "extract without a picture");
    bool exists = false;
    fuzz::get_file(cover, &exists);
    fuzz::must(!exists, "extract made an output without a picture");
  }

  int fmt = id3_detect_fmt(data, size);
  rc = id3_write(path.c_str(), R"({"title":"fuzz \" title"})");
  // A writer never drops bytes it cannot account for as a tag or metadata:
  // such a file is refused and stays as it was.
  const bool refused = rc != 0 && std::string(id3_last_error()).rfind("cannot write: ", 0) == 0;
  if ((fmt == ID3_FMT_MP3 || fmt == ID3_FMT_FLAC) && !refused) {
    fuzz::must(rc == 0, "write failed", id3_last_error());
    char* after = id3_read(path.c_str());
    fuzz::must(after != nullptr, "read after write", id3_last_error());
    if (mem_ok) {
      // The tags the file had are written back as read, except a FLAC
      // picture of zero bytes, which a plain write does not keep.
      std::string expect = with_title(want, "fuzz \\\" title");
      size_t at = expect.find(",\"has_cover\":true");
      if (fmt == ID3_FMT_FLAC && mem.t.cover_len == 0 && mem.t.has_cover)
        expect = expect.substr(0, at) + ",\"has_cover\":false}";
      else if (at != std::string::npos && !mem.t.cover_mime[0])
        // A picture without a type is written, and so read back, as JPEG.
        expect = expect.substr(0, at) + ",\"has_cover\":true,\"cover_mime\":\"image/jpeg\"}";
      fuzz::must(expect == after, "write changed more than the title", after);
    }

    const samples::bytes png = samples::png_picture();
    fuzz::put_file(picture, png.data(), png.size());
    fuzz::must(id3_set_cover(path.c_str(), picture.c_str()) == 0, "set cover failed",
               id3_last_error());
    char* covered = id3_read(path.c_str());
    fuzz::must(covered != nullptr, "read after set cover", id3_last_error());
    std::string expect = after;
    expect = expect.substr(0, expect.find(",\"has_cover\":")) +
             ",\"has_cover\":true,\"cover_mime\":\"image/png\"}";
    fuzz::must(expect == covered, "set cover changed more than the picture", covered);
    id3_free_string(covered);
    id3_free_string(after);
    fuzz::must(id3_extract_cover(path.c_str(), cover.c_str()) == 0, "extract set cover",
               id3_last_error());
    fuzz::must(fuzz::get_file(cover) == png, "extracted set cover differs");
  } else {
    fuzz::must(rc == -1 && id3_has_error(), "write of an unwritable format");
    const samples::bytes png = samples::png_picture();
    fuzz::put_file(picture, png.data(), png.size());
    fuzz::must(id3_set_cover(path.c_str(), picture.c_str()) == -1 && id3_has_error(),
               "set cover of an unwritable format");
    fuzz::must(fuzz::get_file(path) == file, "refused write changed the file");
  }

  if (fmt == ID3_FMT_MP4) {
    const std::vector<uint8_t> before = fuzz::get_file(path);
    rc = id3_update(path.c_str(), R"({"tags":{"title":"fuzz title"}})");
    if (rc == 0) {
      char* all = id3_read_all(path.c_str());
      fuzz::must(all != nullptr, "read_all after an MP4 update", id3_last_error());
      fuzz::must(std::string(all).find(R"("title":["fuzz title"])") != std::string::npos,
                 "MP4 update did not read back", all);
      id3_free_string(all);
    } else {
      fuzz::must(id3_has_error(), "MP4 update refused without a message");
      fuzz::must(fuzz::get_file(path) == before, "refused MP4 update changed the file");
    }
  }
  return 0;
}
