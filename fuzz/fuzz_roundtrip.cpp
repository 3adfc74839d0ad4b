// Fuzz bytes become a tag record, which is written into an MP3 file and a
// FLAC file; reading each back must give the same six texts, the same
// picture and MIME type, and the audio after the tag unchanged. A picture
// of zero bytes is written only to FLAC, which the cover setter forces.
#include <string>

#include "fuzz_util.h"
#include "sample_files.h"

namespace {

void put_file(const std::string& path, const samples::bytes& b) {
  fuzz::put_file(path, b.data(), b.size());
}

// Owns the buffer from id3_slurp and frees it at the end of the enclosing block. A copy would free
// the same buffer twice. The null start makes the destructor harmless when nothing was loaded.
struct loaded {
  uint8_t* data = nullptr;
  uint64_t len = 0;
  ~loaded() { std::free(data); }
};

// Absent and empty are different results: a null `want` accepts only null, while a `want` of ""
// rejects null.
bool same_text(const char* got, const char* want) {
  if (!want) return got == nullptr;
  return got && std::strcmp(got, want) == 0;
}

void check_texts(const id3_tags& got, const id3_tags& want, const char* where) {
  fuzz::must(same_text(got.title, want.title), "title", where);
  fuzz::must(same_text(got.artist, want.artist), "artist", where);
  fuzz::must(same_text(got.album, want.album), "album", where);
  fuzz::must(same_text(got.genre, want.genre), "genre", where);
  fuzz::must(same_text(got.date, want.date), "date", where);
  fuzz::must(same_text(got.track, want.track), "track", where);
}

// Call this only when the write was expected to keep the picture, since it insists on has_cover. A
// zero length skips the memcmp but still checks the flag and MIME type.
void check_picture(const id3_tags& got, const id3_tags& want, const char* where) {
  fuzz::must(got.has_cover == 1, "picture lost", where);
  fuzz::must(got.cover_len == want.cover_len, "picture length", where);
  fuzz::must(want.cover_len == 0 ||
                 std::memcmp(got.cover, want.cover, want.cover_len) == 0,
             "picture bytes", where);
  // A record without a MIME type is expected to read back as JPEG.
  const char* mime = want.cover_mime[0] ? want.cover_mime : "image/jpeg";
  fuzz::must(std::strcmp(got.cover_mime, mime) == 0, "picture mime", where);
}

// The length test comes first because the subtraction would wrap around on an image shorter than
// the tail.
bool ends_with(const loaded& img, const samples::bytes& tail) {
  return img.len >= tail.size() &&
         std::memcmp(img.data + img.len - tail.size(), tail.data(), tail.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  // Bits 0 to 5 of `present` select the texts in slot order and bit 6 the picture, so 0x45 gives
  // title, album and picture.
  uint8_t present = in.byte();
  uint8_t shape = in.byte();

  id3_tags rec;
  id3_tags_init(&rec);
  char** slots[6] = {&rec.title, &rec.artist, &rec.album,
                     &rec.genre, &rec.date, &rec.track};
  for (int i = 0; i < 6; i++) {
    // The text is consumed even when its bit is clear, so flipping a presence bit does not shift
    // the fields that follow.
    std::string s = in.text();
    if (present & (1u << i))
      fuzz::must(id3_tags_set_str(slots[i], s.c_str()) == 0, "set_str");
  }
  bool with_picture = present & 0x40;
  std::string mime = in.text(sizeof rec.cover_mime - 1);
  std::snprintf(rec.cover_mime, sizeof rec.cover_mime, "%s", mime.c_str());
  if (with_picture) {
    samples::bytes pic = in.rest();
    // The extra byte keeps the request above zero, so an empty picture still has a non-null cover,
    // which the FLAC check below relies on.
    rec.cover = static_cast<uint8_t*>(std::malloc(pic.size() + 1));
    fuzz::must(rec.cover != nullptr, "malloc");
    if (!pic.empty()) std::memcpy(rec.cover, pic.data(), pic.size());
    rec.cover_len = pic.size();
    rec.has_cover = 1;
  }


  // MP3: over plain audio, over a file with an old v2.4 tag, or a v2.3 one.
  {
    const std::string path = fuzz::scratch_path("a.mp3");
    samples::bytes audio = samples::mpeg_audio(48 + shape % 16);
    // The low two bits pick the old tag, and 2 and 3 both give the v2.3 sample. A shape of 5 gives
    // sample_mp3, an audio argument of 53 and, through bit 2, the full FLAC chain.
    samples::bytes old = (shape & 3) == 0 ? samples::bytes{}
                         : (shape & 3) == 1 ? samples::sample_mp3()
                                            : samples::sample_mp3_v3();
    // Cuts the sample's own default audio off its end, so the chosen audio directly follows the
    // tag. An empty `old` must be skipped, or the size would wrap around.
    if (!old.empty()) old.resize(old.size() - samples::mpeg_audio().size());
    put_file(path, samples::cat({old, audio}));
    rec.format = ID3_FMT_MP3;
    id3_clear_error();
    fuzz::must(id3_mp3_write(path.c_str(), &rec, 0) == 0, "mp3 write", id3_last_error());

    loaded img;
    img.data = id3_slurp(path.c_str(), &img.len);
    fuzz::must(img.data != nullptr, "slurp mp3", id3_last_error());
    fuzz::must(id3_detect_fmt(img.data, img.len) == ID3_FMT_MP3, "mp3 detect");
    fuzz::must(ends_with(img, audio), "mp3 audio changed");
    id3_tags back;
    id3_tags_init(&back);
    fuzz::must(id3_mp3_read(img.data, size_t(img.len), &back) == 0, "mp3 read");
    check_texts(back, rec, "mp3");
    // The write above passes 0, so a zero-length picture must leave no trace here.
    if (rec.cover && rec.cover_len)
      check_picture(back, rec, "mp3");
    else
      fuzz::must(!back.has_cover && !back.cover && !back.cover_len,
                 "mp3 picture appeared");
    id3_tags_free(&back);
  }

  // FLAC: over a bare stream, or one with a full metadata chain.
  {
    const std::string path = fuzz::scratch_path("a.flac");
    samples::bytes audio = samples::flac_audio(48 + shape % 16);
    samples::bytes head =
        (shape & 4) ? samples::sample_flac()
                    : samples::cat({samples::str("fLaC"),
                                    samples::flac_block(0, samples::streaminfo(), true)});
    // As with the MP3 sample, only the metadata before the default audio is kept.
    if (shape & 4) head.resize(head.size() - samples::flac_audio().size());
    put_file(path, samples::cat({head, audio}));
    rec.format = ID3_FMT_FLAC;
    id3_clear_error();
    fuzz::must(id3_flac_write(path.c_str(), &rec, 1) == 0, "flac write", id3_last_error());

    loaded img;
    img.data = id3_slurp(path.c_str(), &img.len);
    fuzz::must(img.data != nullptr, "slurp flac", id3_last_error());
    fuzz::must(ends_with(img, audio), "flac audio changed");
    id3_tags back;
    id3_tags_init(&back);
    fuzz::must(id3_flac_read(img.data, img.len, &back) == 0, "flac read");
    check_texts(back, rec, "flac");
    // Tests the pointer alone, unlike the MP3 branch: the final argument 1 makes even a
    // zero-length picture come back.
    if (rec.cover)
      check_picture(back, rec, "flac");
    else
      fuzz::must(!back.has_cover && !back.cover, "flac picture appeared");
    id3_tags_free(&back);
  }

  id3_tags_free(&rec);
  return 0;
}
