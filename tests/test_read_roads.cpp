// The path-level reads fetch only what each reader looks at. These tests
// hold them to the readers over the whole file image: the same JSON, the
// same messages and the same picture bytes, on byte fixtures of every
// container and on files made by real tools; and they check that a read
// for JSON leaves a large picture unread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "id3_builder.h"
#include "mirelune_id3.h"
#include "mp4_builder.h"
#include "testutil.h"
#include "tools.h"

using namespace testutil;

namespace {

// What a read gives: the JSON or the message, and the picture bytes or the
// message of the cover extraction.
struct outcome {
  // Holds "error: <message>" when the read fails, in the same form as `cover`, so two failing
  // roads compare equal only if their messages match too.
  std::string json;
  std::string cover;  // bytes, or "error: <message>"
  // Compares both strings whole, so one differing picture byte is enough to fail a test.
  bool operator==(const outcome&) const = default;
};

// gtest prints failed comparisons through this. A cover can be hundreds of kilobytes of binary, so
// only its size is shown, while an error text, known by its prefix, is printed in full.
std::ostream& operator<<(std::ostream& os, const outcome& o) {
  return os << o.json << " / cover " << o.cover.size() << " bytes"
            << (o.cover.rfind("error: ", 0) == 0 ? " " + o.cover : "");
}

// The whole-image road: id3_slurp, recognition, the exported reader.
outcome whole_road(const std::string& path) {
  outcome o;
  uint64_t len = 0;
  uint8_t* image = id3_slurp(path.c_str(), &len);
  // With no image there is neither JSON nor a picture, so both results take the same message.
  if (!image) {
    o.json = o.cover = std::string("error: ") + id3_last_error();
    return o;
  }
  id3_tags t;
  id3_tags_init(&t);
  int fmt = id3_detect_fmt(image, len);
  // The exported readers are called directly here, so the format found by recognition is put into
  // the record first. An unknown format leaves `rc` at -1 and goes through the failure branch
  // below with the message set in the switch.
  t.format = fmt;
  int rc = -1;
  switch (fmt) {
    case ID3_FMT_MP3: rc = id3_mp3_read(image, len, &t); break;
    case ID3_FMT_FLAC: rc = id3_flac_read(image, len, &t); break;
    case ID3_FMT_MP4: rc = id3_mp4_read(image, len, &t); break;
    default: id3_set_error("unsupported or unrecognized format");
  }
  // The record is still read after this, so nothing in it may point into the image.
  std::free(image);
  if (rc != 0) {
    o.json = o.cover = std::string("error: ") + id3_last_error();
  } else {
    o.json = take_json(id3_tags_to_json(&t));
    // A picture of zero bytes counts as no cover, so a file that holds one must make the
    // extraction fail with this same text.
    if (t.cover && t.cover_len)
      o.cover.assign(reinterpret_cast<char*>(t.cover), t.cover_len);
    else
      o.cover = "error: no cover art";
  }
  id3_tags_free(&t);
  return o;
}

// The path-level road.
outcome path_road(const std::string& path, const std::string& cover_out) {
  // The JSON and the cover come from two separate calls, each opening the file by its path, so one
  // can fail while the other succeeds.
  outcome o;
  char* json = id3_read(path.c_str());
  o.json = json ? take_json(json) : std::string("error: ") + id3_last_error();
  // With any earlier output gone, the bytes read below can only come from this extraction.
  std::remove(cover_out.c_str());
  if (id3_extract_cover(path.c_str(), cover_out.c_str()) == 0) {
    bytes b = read_file(cover_out);
    o.cover.assign(b.begin(), b.end());
  } else {
    o.cover = std::string("error: ") + id3_last_error();
  }
  return o;
}

// The cover is written to a scratch directory of its own, apart from the file under test.
void expect_same_roads(const std::string& path, const std::string& name) {
  scratch_dir out;
  outcome whole = whole_road(path);
  outcome bounded = path_road(path, out.file("cover"));
  EXPECT_EQ(whole, bounded) << name;
}

// Bytes this process has asked of files so far ("rchar").
uint64_t bytes_read_so_far() {
  // Linux counts here what read calls return, even when the data comes from the page cache, so the
  // figure doesn't depend on whether the file was cached.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// The generator has a fixed seed, so the bytes are the same in each run and a shorter result is a
// prefix of a longer one. Bits 16 to 23 are taken because the low bits of such a generator repeat
// after short periods; the first byte is 0xdc.
bytes noise(size_t n) {
  bytes b(n);
  uint32_t x = 12345;
  for (auto& c : b) {
    x = x * 1103515245 + 12345;
    c = uint8_t(x >> 16);
  }
  return b;
}

}  // namespace

// ---- byte fixtures -------------------------------------------------------------

TEST(ReadRoads, Mp4Fixtures) {
  using namespace mp4b;
  const bytes png = cat({{0x89, 'P', 'N', 'G'}, noise(5000)});
  const bytes jpeg = cat({{0xff, 0xd8, 0xff}, noise(70000)});
  const bytes mdat = box("mdat", noise(100000));
  const bytes items = atom("ilst", {text_item(nam, "Title"), text_item(art, "Artist"),
                                    text_item(alb, "Album"), text_item(gen, "Genre"),
                                    trkn_item(3, 12), covr_item(jpeg), covr_item(png, 14)});
  // The large "trak" stands before "udta", so a reader has to step over 90000 bytes to reach the
  // tags.
  const bytes moov = atom("moov", {box("mvhd", noise(100)), box("trak", noise(90000)),
                                   atom("udta", {meta_atom({hdlr(), items})})});
  struct fixture {
    const char* name;
    bytes file;
  };
  // Broken files belong here as much as good ones, since the roads must also agree on errors. The
  // cut of 40000 bytes takes the whole PNG item and roughly the second half of the 70003-byte
  // JPEG. A box of size 0 runs to the end of the file, which hides the "moov" behind it. Seven
  // bytes are one short of a box header.
  const std::vector<fixture> fixtures = {
      {"moov first", cat({ftyp(), moov, mdat})},
      {"moov last", cat({ftyp(), mdat, moov})},
      {"64-bit mdat", cat({ftyp(), box64("mdat", noise(70000)), moov})},
      {"size-0 mdat swallows moov", cat({ftyp(), box_to_end("mdat", noise(100)), moov})},
      {"meta without version",
       cat({ftyp(), atom("moov", {atom("udta", {meta_atom_bare({items})})})})},
      {"truncated inside covr", head(cat({ftyp(), moov}), ftyp().size() + moov.size() - 40000)},
      {"text item without data", cat({ftyp(), moov_with_items({atom(nam, {box("name", {})})})})},
      {"short trkn", cat({ftyp(), moov_with_items({atom("trkn", {data_raw(noise(13))})})})},
      {"tiny covr", cat({ftyp(), moov_with_items({covr_item({0x89})})})},
      {"seven bytes", bytes{0, 0, 0, 8, 'f', 't', 'y'}},
  };
  scratch_dir dir;
  for (const auto& f : fixtures) {
    write_file(dir.file("a.m4a"), f.file);
    expect_same_roads(dir.file("a.m4a"), f.name);
  }
}

TEST(ReadRoads, Id3AndFlacFixtures) {
  const bytes big_picture = cat({{0xff, 0xd8, 0xff, 0xe0}, noise(300000)});
  // The description precedes the picture data in the frame, so 3000 bytes of it push the picture
  // well away from the frame's start.
  const std::string description(3000, 'd');
  const bytes audio = cat({{0xff, 0xfb, 0x90, 0x00}, noise(200000)});
  const bytes apic_v4 = id3b::apic(3, "image/jpeg", str_bytes(description), big_picture);
  struct fixture {
    const char* name;
    bytes file;
  };
  const std::vector<fixture> fixtures = {
      {"v4 with a big picture",
       cat({id3b::id3v24({id3b::frame("TIT2", id3b::utf8_text("Title")),
                          id3b::frame("APIC", apic_v4)}),
            audio})},
      {"v3 with two pictures",
       cat({id3b::id3v23({id3b::frame("APIC", id3b::apic(0, "image/png", {}, noise(9000))),
                          id3b::frame("TPE1", id3b::latin1_text("Art\xe9")),
                          id3b::frame("APIC", id3b::apic(1, "", {'b', 0}, big_picture, 4))}),
            audio})},
      {"plain MPEG audio", audio},
      {"flac with picture and padding",
       cat({flacb::flac({flacb::streaminfo(), flacb::vorbis_comment({"TITLE=T", "artist=A"}),
                         flacb::picture_block("image/png", big_picture),
                         flacb::padding(5000, true)}),
            noise(100000)})},
  };
  scratch_dir dir;
  for (const auto& f : fixtures) {
    write_file(dir.file("a"), f.file);
    expect_same_roads(dir.file("a"), f.name);
  }
}

// ---- files made by real tools --------------------------------------------------

TEST(ReadRoads, RealToolFiles) {
  ASSERT_TRUE(tools::require_all());
  scratch_dir dir;
  tools::tag_set tags;
  tags.title = "Road Title";
  tags.artist = "Road Artist";
  tags.album = "Road Album";
  tags.genre = "Jazz";
  tags.date = "2021";
  tags.track = "4/9";
  const std::string png = dir.file("c.png"), jpg = dir.file("c.jpg");
  ASSERT_TRUE(tools::make_noise_png(png, 200, 200));
  ASSERT_TRUE(tools::make_jpeg(jpg, "red", 64, 64));

  std::vector<std::string> files;
  // A failed tool is reported but its file is still compared. An ASSERT here would leave only the
  // lambda, not the test.
  auto add = [&](const std::string& name, bool made) {
    EXPECT_TRUE(made) << name;
    files.push_back(dir.file(name));
  };
  add("v4.mp3", tools::ffmpeg_mp3(dir.file("v4.mp3"), tags, png, 4));
  add("v3.mp3", tools::ffmpeg_mp3(dir.file("v3.mp3"), tags, jpg, 3));
  add("a.flac", tools::ffmpeg_flac(dir.file("a.flac"), tags, png));
  // Has to be made before "last.m4a", which is remuxed from it.
  add("first.m4a", tools::ffmpeg_m4a(dir.file("first.m4a"), tags, png));
  // The same file with "moov" after the media data.
  add("last.m4a", tools::sh("ffmpeg -v error -y -i " + shell_quote(dir.file("first.m4a")) +
                            " -map 0 -c copy -movflags -faststart " +
                            shell_quote(dir.file("last.m4a"))));
  add("mutagen.m4a", tools::mutagen_m4a(dir.file("mutagen.m4a"), tags, {jpg, png}));
  add("utf16.mp3", tools::mutagen_mp3_v23_utf16(dir.file("utf16.mp3"), tags,
                                                {{"image/png", 4, "back", png},
                                                 {"image/jpeg", 3, "front", jpg}}));
  add("meta.flac",
      tools::flac_metaflac(dir.file("meta.flac"), {"TITLE=t", "TRACKNUMBER=2"},
                           {"3||front||" + png, "4||back||" + jpg}));
  add("id3v2.mp3", tools::id3v2_mp3(dir.file("id3v2.mp3"), "T", "A", "Al", 8, "1999", "2"));
  for (const auto& f : files) expect_same_roads(f, f);
}

// ---- what a read for JSON leaves unread --------------------------------------

TEST(ReadRoads, JsonReadsSkipThePicture) {
  const bytes picture = cat({{0x89, 'P', 'N', 'G'}, noise(300000)});
  const bytes audio = noise(2000000);
  struct fixture {
    const char* name;
    bytes file;
  };
  // In the MP3 and M4A fixtures a text field follows the picture, so stopping at the picture is no
  // way to stay under the limit. In the M4A file the 2000000 bytes of media also come before
  // "moov".
  const std::vector<fixture> fixtures = {
      {"mp3",
       cat({id3b::id3v24({id3b::frame("TIT2", id3b::utf8_text("Title")),
                          id3b::frame("APIC", id3b::apic(3, "image/png", {}, picture)),
                          id3b::frame("TRCK", id3b::utf8_text("1"))}),
            {0xff, 0xfb}, audio})},
      {"flac",
       cat({flacb::flac({flacb::streaminfo(), flacb::vorbis_comment({"TITLE=T"}),
                         flacb::picture_block("image/png", picture),
                         flacb::padding(8000, true)}),
            audio})},
      {"m4a", cat({mp4b::ftyp(), mp4b::box("mdat", audio),
                   mp4b::moov_with_items({mp4b::text_item(mp4b::nam, "T"),
                                          mp4b::covr_item(picture),
                                          mp4b::text_item(mp4b::art, "A")})})},
  };
  scratch_dir dir;
  for (const auto& f : fixtures) {
    write_file(dir.file("a"), f.file);
    // Taken after the fixture is written, so that the difference covers the read alone, plus the
    // few bytes of this look at the counter.
    uint64_t before = bytes_read_so_far();
    char* json = id3_read(dir.file("a").c_str());
    uint64_t used = bytes_read_so_far() - before;
    ASSERT_NE(nullptr, json) << f.name << ": " << id3_last_error();
    // The picture's presence and type must still be reported, though its data may not be fetched.
    EXPECT_NE(nullptr, std::strstr(json, "\"has_cover\":true,\"cover_mime\":\"image/png\""))
        << f.name << ": " << json;
    id3_free_string(json);
    // The limit is 16384 bytes, about a twentieth of the picture, which leaves room for headers
    // and text fields but not for the picture or the audio.
    EXPECT_LT(used, 16u * 1024) << f.name;
  }
}
