// Files made by real taggers (ffmpeg, flac/metaflac, mutagen, id3v2) are
// read back: id3_read must return exactly the values each tool wrote, and
// id3_extract_cover exactly the picture bytes it embedded.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::read_file;
using testutil::scratch_dir;
using tools::six;
using tools::tag_set;
using tools::with_date;

const tag_set ascii_six = {"Song", "Artist", "Album", "Rock", "2021-05-06", "3/12"};
const tag_set latin1_six = {"Caf\u00e9 \"Noir\"", "Ren\u00e9e", "\u00c9t\u00e9 \u00bd", "Jazz",
                            "2021-05-06", "3/12"};

// MP3::Tag stores a genre it knows by its ID3v1 number, as "(8)" for Jazz.
tag_set as_mp3tag_stores(tag_set t) {
  if (t.genre == "Jazz") t.genre = "(8)";
  return with_date(t, "1998");
}

// One file made by a tool, and what the library must make of it.
struct read_case {
  const char* name;
  // Makes the file in `dir`; the pictures are `png`, `jpg` and `back`.
  std::function<bool(const std::string& path, const std::string& dir)> make;
  tag_set want;  // the texts id3_read must return
  const char* format;
  const char* cover;  // file whose bytes the picture must be: "" for none
  const char* mime;
};

void PrintTo(const read_case& c, std::ostream* os) { *os << c.name; }

std::string in(const std::string& dir, const char* name) { return dir + "/" + name; }

const read_case cases[] = {
    {"ffmpeg_mp3_v24_png",
     [](const std::string& p, const std::string& d) {
       return tools::ffmpeg_mp3(p, six, in(d, "front.png"), 4);
     },
     six, "mp3", "front.png", "image/png"},
    // ffmpeg splits a v2.3 date into TYER and TDAT; the year is the date.
    {"ffmpeg_mp3_v23_jpeg_utf16",
     [](const std::string& p, const std::string& d) {
       return tools::ffmpeg_mp3(p, six, in(d, "front.jpg"), 3);
     },
     with_date(six, "2021"), "mp3", "front.jpg", "image/jpeg"},
    {"ffmpeg_mp3_v23_latin1",
     [](const std::string& p, const std::string& d) {
       return tools::ffmpeg_mp3(p, ascii_six, in(d, "front.png"), 3);
     },
     with_date(ascii_six, "2021"), "mp3", "front.png", "image/png"},
    {"ffmpeg_mp3_without_tag",
     [](const std::string& p, const std::string&) { return tools::ffmpeg_plain_mp3(p); },
     tag_set{}, "mp3", "", ""},
    {"ffmpeg_flac_png",
     [](const std::string& p, const std::string& d) {
       return tools::ffmpeg_flac(p, six, in(d, "front.png"));
     },
     six, "flac", "front.png", "image/png"},
    // The MP4 reader takes no date from an M4A.
    {"ffmpeg_m4a_jpeg",
     [](const std::string& p, const std::string& d) {
       return tools::ffmpeg_m4a(p, six, in(d, "front.jpg"));
     },
     with_date(six, std::nullopt), "mp4", "front.jpg", "image/jpeg"},
    // By default ffmpeg puts "moov" after the media data.
    {"ffmpeg_m4a_moov_last",
     [](const std::string& p, const std::string& d) {
       return tools::ffmpeg_m4a(p, six, in(d, "front.png"), 0.5, false);
     },
     with_date(six, std::nullopt), "mp4", "front.png", "image/png"},
    {"ffmpeg_m4a_png",
     [](const std::string& p, const std::string& d) {
       return tools::ffmpeg_m4a(p, ascii_six, in(d, "front.png"));
     },
     with_date(ascii_six, std::nullopt), "mp4", "front.png", "image/png"},
    // Keys in any case; a repeated key and the last of two pictures win;
    // other comments are passed over.
    {"metaflac_comments_two_pictures",
     [](const std::string& p, const std::string& d) {
       return tools::flac_metaflac(
           p,
           {"TITLE=Caf\u00e9 \U0001F3B5", "artist=First", "Artist=Second", "AlBuM=Album",
            "GENRE=Ambient", "COMMENT=not kept", "DATE=1999-12-31", "tracknumber=7"},
           {"4|image/jpeg|back||" + in(d, "back.jpg"), "3||front||" + in(d, "front.png")});
     },
     {"Caf\u00e9 \U0001F3B5", "Second", "Album", "Ambient", "1999-12-31", "7"}, "flac",
     "front.png", "image/png"},
    {"metaflac_jpeg_no_tags",
     [](const std::string& p, const std::string& d) {
       return tools::flac_metaflac(p, {}, {in(d, "front.jpg")});
     },
     tag_set{}, "flac", "front.jpg", "image/jpeg"},
    // mutagen stores a v2.3 date as TYER + TDAT.
    {"mutagen_mp3_v23_utf16_one_apic",
     [](const std::string& p, const std::string& d) {
       return tools::mutagen_mp3_v23_utf16(p, six,
                                           {{"image/png", 3, "Front \u00e9", in(d, "front.png")}});
     },
     with_date(six, "2021"), "mp3", "front.png", "image/png"},
    // Without the conversion mutagen leaves a TDRC frame in the v2.3 tag.
    {"mutagen_mp3_v23_tdrc_kept",
     [](const std::string& p, const std::string& d) {
       return tools::mutagen_mp3_v23_utf16(p, six, {{"", 3, "", in(d, "front.jpg")}}, false);
     },
     six, "mp3", "front.jpg", "image/jpeg"},
    // Every text encoding, in both versions; the picture descriptions too.
    {"mutagen_mp3_v24_utf16be",
     [](const std::string& p, const std::string& d) {
       return tools::mutagen_mp3(p, six, {{"image/png", 3, "Fr\u00f6nt \U0001F3B5", in(d, "front.png")}},
                                 4, 2);
     },
     six, "mp3", "front.png", "image/png"},
    {"mutagen_mp3_v24_utf8",
     [](const std::string& p, const std::string& d) {
       return tools::mutagen_mp3(p, six, {{"image/jpeg", 3, "Fr\u00f6nt", in(d, "front.jpg")}}, 4, 3);
     },
     six, "mp3", "front.jpg", "image/jpeg"},
    {"mutagen_mp3_v24_utf16",
     [](const std::string& p, const std::string& d) {
       return tools::mutagen_mp3(p, six, {{"image/jpeg", 3, "x", in(d, "front.jpg")}}, 4, 1);
     },
     six, "mp3", "front.jpg", "image/jpeg"},
    {"mutagen_mp3_v24_latin1",
     [](const std::string& p, const std::string& d) {
       return tools::mutagen_mp3(p, latin1_six, {{"image/png", 3, "\u00e9t\u00e9", in(d, "front.png")}},
                                 4, 0);
     },
     latin1_six, "mp3", "front.png", "image/png"},
    {"mutagen_mp3_v23_latin1",
     [](const std::string& p, const std::string& d) {
       return tools::mutagen_mp3(p, latin1_six, {{"image/png", 3, "", in(d, "front.png")}}, 3, 0);
     },
     with_date(latin1_six, "2021"), "mp3", "front.png", "image/png"},
    {"mutagen_m4a_covr_png_then_jpeg",
     [](const std::string& p, const std::string& d) {
       return tools::mutagen_m4a(p, six, {in(d, "front.png"), in(d, "front.jpg")});
     },
     with_date(six, std::nullopt), "mp4", "front.png", "image/png"},
    {"mutagen_m4a_covr_jpeg_then_png",
     [](const std::string& p, const std::string& d) {
       return tools::mutagen_m4a(p, {"T", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "9"},
                                 {in(d, "front.jpg"), in(d, "front.png")});
     },
     {"T", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "9"}, "mp4", "front.jpg",
     "image/jpeg"},
    // Unsynchronised as a whole: the reader must undo it before the frames.
    {"mp3tag_v23_unsync_utf16_jpeg",
     [](const std::string& p, const std::string& d) {
       return tools::mp3tag_v23_unsync(p, with_date(six, "1998"), in(d, "front.jpg"), 1);
     },
     as_mp3tag_stores(six), "mp3", "front.jpg", "image/jpeg"},
    {"mp3tag_v23_unsync_latin1_jpeg",
     [](const std::string& p, const std::string& d) {
       return tools::mp3tag_v23_unsync(p, with_date(latin1_six, "1998"), in(d, "back.jpg"), 0);
     },
     as_mp3tag_stores(latin1_six), "mp3", "back.jpg", "image/jpeg"},
    // id3v2 writes Latin-1 and the genre as its number in parentheses.
    {"id3v2_latin1",
     [](const std::string& p, const std::string&) {
       return tools::id3v2_mp3(p, "Caf\u00e9 Noir", "Ren\u00e9e", "\u00c9t\u00e9", 17, "2003",
                               "4/9");
     },
     {"Caf\u00e9 Noir", "Ren\u00e9e", "\u00c9t\u00e9", "(17)", "2003", "4/9"}, "mp3", "", ""},
};

class ReadInterop : public ::testing::TestWithParam<read_case> {
 protected:
  // The pictures come from a directory made once for the build tree
  // ("-v1" names this recipe); each test makes its audio file beside them.
  static void SetUpTestSuite() {
    dir_ = new scratch_dir;
    ok_ = tools::require_all();
    if (!ok_) return;
    const std::string pics =
        tools::cached_fixture("interop_read_pictures-v1", [](const std::string& d) {
          return tools::make_png(in(d, "front.png"), "red") &&
                 tools::make_jpeg(in(d, "front.jpg"), "blue", 24, 16) &&
                 tools::make_jpeg(in(d, "back.jpg"), "green", 40, 8);
        });
    ok_ = !pics.empty();
    for (const char* n : {"front.png", "front.jpg", "back.jpg"})
      if (ok_) testutil::write_file(in(dir_->path(), n), read_file(in(pics, n)));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static scratch_dir* dir_;
  static bool ok_;
};
scratch_dir* ReadInterop::dir_ = nullptr;
bool ReadInterop::ok_ = false;

TEST_P(ReadInterop, ReadsWhatTheToolWrote) {
  ASSERT_TRUE(ok_) << "the tools or the pictures are missing";
  const read_case& c = GetParam();
  const std::string dir = dir_->path();
  const std::string path = dir + "/" + c.name + (std::string(c.format) == "mp4" ? ".m4a" : ".bin");
  ASSERT_TRUE(c.make(path, dir));

  bool has_cover = c.cover[0] != '\0';
  EXPECT_EQ(testutil::take_json(id3_read(path.c_str())),
            tools::tags_json(c.want, c.format, has_cover, c.mime))
      << id3_last_error();
  EXPECT_STREQ(id3_last_error(), "");

  const std::string out = dir + "/" + c.name + ".cover";
  if (has_cover) {
    ASSERT_EQ(id3_extract_cover(path.c_str(), out.c_str()), 0) << id3_last_error();
    bytes want = read_file(in(dir, c.cover));
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(read_file(out) == want) << "picture differs from " << c.cover;
  } else {
    EXPECT_EQ(id3_extract_cover(path.c_str(), out.c_str()), -1);
    EXPECT_STREQ(id3_last_error(), "no cover art");
    EXPECT_FALSE(testutil::file_exists(out));
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ReadInterop, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// mutagen sorts the frames it saves, so which of several APIC frames comes
// last is read from the file itself: the last one in the tag is the cover,
// whatever the picture types say.
TEST(ReadInteropApic, SeveralPicturesTheLastInTheTagWins) {
  ASSERT_TRUE(tools::require_all());
  scratch_dir dir;
  const std::string png = dir.file("front.png"), jpg = dir.file("back.jpg"),
                    other = dir.file("other.jpg"), mp3 = dir.file("three.mp3");
  ASSERT_TRUE(tools::make_png(png, "red", 32, 32));
  ASSERT_TRUE(tools::make_jpeg(jpg, "green", 16, 16));
  ASSERT_TRUE(tools::make_jpeg(other, "yellow", 64, 48));
  ASSERT_TRUE(tools::mutagen_mp3_v23_utf16(mp3, six,
                                           {{"image/jpeg", 4, "back \u00e9", jpg},
                                            {"image/png", 3, "front", png},
                                            {"image/jpeg", 0, "", other}}));
  auto seen = tools::mutagen_read(mp3);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->pictures.size(), 3u);
  const tools::picture& last = seen->pictures.back();
  // mutagen puts the largest picture last: the "other" one, not the front.
  EXPECT_EQ(last.type, 0);

  EXPECT_EQ(testutil::take_json(id3_read(mp3.c_str())),
            tools::tags_json(with_date(six, "2021"), "mp3", true, last.mime));
  ASSERT_EQ(id3_extract_cover(mp3.c_str(), dir.file("out").c_str()), 0) << id3_last_error();
  EXPECT_TRUE(read_file(dir.file("out")) == last.data);
}

// The same file read twice gives the same text, and a second extraction
// gives an identical file.
TEST(ReadInteropApic, RepeatedReadsAgree) {
  ASSERT_TRUE(tools::require_all());
  scratch_dir dir;
  ASSERT_TRUE(tools::make_png(dir.file("c.png"), "white", 48, 48));
  ASSERT_TRUE(tools::ffmpeg_flac(dir.file("a.flac"), six, dir.file("c.png")));
  std::string first = testutil::take_json(id3_read(dir.file("a.flac").c_str()));
  EXPECT_EQ(first, testutil::take_json(id3_read(dir.file("a.flac").c_str())));
  ASSERT_EQ(id3_extract_cover(dir.file("a.flac").c_str(), dir.file("o").c_str()), 0);
  bytes once = read_file(dir.file("o"));
  ASSERT_EQ(id3_extract_cover(dir.file("a.flac").c_str(), dir.file("o").c_str()), 0);
  EXPECT_TRUE(read_file(dir.file("o")) == once);
  EXPECT_TRUE(once == read_file(dir.file("c.png")));
}

}  // namespace
