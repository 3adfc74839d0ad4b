// Files made by real taggers are rewritten by id3_write and id3_set_cover,
// then checked by the tools themselves: ffprobe, mutagen and metaflac must
// read back exactly the tags and picture written, metaflac must accept the
// block chain and flac must decode the stream with its MD5 check passing;
// the audio after the tag must be byte-identical to the original's, and a
// second identical write must give a byte-identical file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::sha256_hex;
using tools::six;
using tools::tag_set;
using tools::with_date;


// MP3::Tag stores a genre it knows by its ID3v1 number, as "(8)" for Jazz.
tag_set as_mp3tag_stores(tag_set t) {
  if (t.genre == "Jazz") t.genre = "(8)";
  return with_date(t, "1998");
}

std::string in(const std::string& dir, const char* name) { return dir + "/" + name; }

// A file made by a tool, and what the library reads from it.
struct source {
  const char* name;
  std::function<bool(const std::string& path, const std::string& dir)> make;
  bool flac;
  tag_set present;
  const char* cover;  // file whose bytes the file's picture is; "" for none
  const char* mime;
};

void PrintTo(const source& s, std::ostream* os) { *os << s.name; }

const source sources[] = {
    {"ffmpeg_mp3_v24",
     [](const std::string& p, const std::string& d) {
       return tools::ffmpeg_mp3(p, six, in(d, "front.png"), 4);
     },
     false, six, "front.png", "image/png"},
    {"ffmpeg_mp3_v23",
     [](const std::string& p, const std::string& d) {
       return tools::ffmpeg_mp3(p, six, in(d, "front.jpg"), 3);
     },
     false, with_date(six, "2021"), "front.jpg", "image/jpeg"},
    {"mutagen_mp3_v23_two_apic",
     [](const std::string& p, const std::string& d) {
       // mutagen sorts pictures by size: the larger JPEG comes last.
       return tools::mutagen_mp3_v23_utf16(p, six,
                                           {{"image/png", 3, "front", in(d, "front.png")},
                                            {"image/jpeg", 4, "back \u00e9", in(d, "back.jpg")}});
     },
     false, with_date(six, "2021"), "back.jpg", "image/jpeg"},
    {"mp3tag_mp3_v23_unsync",
     [](const std::string& p, const std::string& d) {
       return tools::mp3tag_v23_unsync(p, with_date(six, "1998"), in(d, "back.jpg"), 1);
     },
     false, as_mp3tag_stores(six), "back.jpg", "image/jpeg"},
    // id3v2 also writes an ID3v1 tag at the end, which stays with the audio.
    {"id3v2_mp3_with_v1",
     [](const std::string& p, const std::string&) {
       return tools::id3v2_mp3(p, "Caf\u00e9", "Ren\u00e9e", "\u00c9t\u00e9", 17, "2003", "4/9");
     },
     false, {"Caf\u00e9", "Ren\u00e9e", "\u00c9t\u00e9", "(17)", "2003", "4/9"}, "", ""},
    {"ffmpeg_mp3_untagged",
     [](const std::string& p, const std::string&) { return tools::ffmpeg_plain_mp3(p); }, false,
     tag_set{}, "", ""},
    {"ffmpeg_flac",
     [](const std::string& p, const std::string& d) {
       return tools::ffmpeg_flac(p, six, in(d, "front.png"));
     },
     true, six, "front.png", "image/png"},
    {"metaflac_flac_two_pictures",
     [](const std::string& p, const std::string& d) {
       return tools::flac_metaflac(p,
                                   {"TITLE=T\u00eftle", "artist=A", "COMMENT=dropped", "DATE=1999",
                                    "TRACKNUMBER=1"},
                                   {"3||front||" + in(d, "front.png"),
                                    "4|image/jpeg|back||" + in(d, "back.jpg")});
     },
     true, {"T\u00eftle", "A", std::nullopt, std::nullopt, "1999", "1"}, "back.jpg", "image/jpeg"},
    {"mutagen_flac",
     [](const std::string& p, const std::string& d) {
       return tools::mutagen_flac(p, {{"title", "M\u00fct"}, {"Genre", "Folk"}, {"REPLAYGAIN", "x"}},
                                  {{"image/png", 3, "f", in(d, "front.png")}});
     },
     true, {"M\u00fct", std::nullopt, std::nullopt, "Folk", std::nullopt, std::nullopt},
     "front.png", "image/png"},
};

// A long title (over 1023 bytes, in two-byte characters) must survive whole.
std::string long_title() {
  std::string t;
  for (int i = 0; i < 1500; i++) t += "\u00e9";
  return t + " end";
}

const tag_set update_all = {long_title(), "N\u00e9w \u65b0\u3057\u3044", "Alb\u00fcm",
                            "\u00c9lectro", "2024-05-01", "7/9"};

// What is done to the file.
enum class op { write_all, write_title, cover_png, cover_jpeg };
const op ops[] = {op::write_all, op::write_title, op::cover_png, op::cover_jpeg};
const char* op_name(op o) {
  switch (o) {
    case op::write_all: return "write_all";
    case op::write_title: return "write_title";
    case op::cover_png: return "cover_png";
    case op::cover_jpeg: return "cover_jpeg";
  }
  return "";
}
void PrintTo(op o, std::ostream* os) { *os << op_name(o); }

// The year frame the MP3 writer adds: the first four bytes of the date.
std::optional<std::string> year_of(const std::optional<std::string>& date) {
  if (!date || date->size() < 4) return std::nullopt;
  return date->substr(0, 4);
}

// What mutagen must find in a file the library wrote.
tools::mutagen_view mutagen_expected(bool flac, const tag_set& t, const bytes& cover,
                                     const std::string& mime) {
  tools::mutagen_view v;
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value) v.fields.emplace_back(key, *value);
  };
  if (flac) {
    v.fields.emplace_back("vendor", "mirelune-id3tag");
    tools::each_text(t, tools::vorbis_keys, add);
  } else {
    v.fields.emplace_back("version", "2.4.0");
    tools::each_text(t, {"TIT2", "TPE1", "TALB", "TCON", "TDRC", "TRCK"}, add);
    add("TYER", year_of(t.date));
  }
  std::sort(v.fields.begin(), v.fields.end());
  if (!cover.empty()) v.pictures.push_back({mime, 3, cover});
  return v;
}

// What ffprobe must report. For an MP3 that holds both a TDRC and a TYER
// frame ffprobe gives the year alone as the date, and it shows an ID3v1
// genre number in parentheses by its name.
std::map<std::string, std::string> ffprobe_expected(bool flac, const tag_set& t) {
  std::map<std::string, std::string> m;
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value) m[key] = *value;
  };
  add("title", t.title);
  add("artist", t.artist);
  add("album", t.album);
  std::optional<std::string> genre = t.genre;
  if (!flac && genre == "(17)") genre = "Rock";
  if (!flac && genre == "(8)") genre = "Jazz";
  add("genre", genre);
  add("date", flac || !year_of(t.date) ? t.date : year_of(t.date));
  add("track", t.track);
  return m;
}

std::vector<std::string> metaflac_expected(const tag_set& t) {
  std::vector<std::string> lines;
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value) lines.push_back(std::string(key) + "=" + *value);
  };
  tools::each_text(t, tools::vorbis_keys, add);
  return lines;
}

class WriteInterop : public ::testing::TestWithParam<std::tuple<source, op>> {
 protected:
  // The pictures, made once for the build tree ("-v1" names this recipe).
  static void SetUpTestSuite() {
    ok_ = tools::require_all();
    if (!ok_) return;
    pics_ = tools::cached_fixture("interop_write_pictures-v1", [](const std::string& d) {
      return tools::make_png(in(d, "front.png"), "red") &&
             tools::make_jpeg(in(d, "front.jpg"), "blue", 24, 16) &&
             tools::make_jpeg(in(d, "back.jpg"), "green", 64, 48) &&
             tools::make_png(in(d, "new.png"), "orange", 40, 30) &&
             tools::make_jpeg(in(d, "new.jpg"), "purple", 30, 40);
    });
    ok_ = !pics_.empty();
  }
  static std::string pics_;
  static bool ok_;
};
std::string WriteInterop::pics_;
bool WriteInterop::ok_ = false;

TEST_P(WriteInterop, ToolsReadBackWhatWasWritten) {
  ASSERT_TRUE(ok_) << "the tools or the pictures are missing";
  const auto& [src, what] = GetParam();
  scratch_dir work;
  const std::string& pics = pics_;
  const std::string path = work.file(std::string(src.name) + (src.flac ? ".flac" : ".mp3"));
  ASSERT_TRUE(src.make(path, pics));
  const bytes original = read_file(path);
  ASSERT_FALSE(original.empty());

  // The library's view of the file before: what the merge starts from.
  ASSERT_EQ(testutil::take_json(id3_read(path.c_str())),
            tools::tags_json(src.present, src.flac ? "flac" : "mp3", src.cover[0] != '\0',
                             src.mime));

  tag_set want = src.present;
  bytes cover = src.cover[0] ? read_file(in(pics, src.cover)) : bytes{};
  std::string mime = src.mime;
  std::function<int()> act;
  std::string json;
  std::string image;
  switch (what) {
    case op::write_all:
      want = update_all;
      json = tools::update_json(update_all);
      break;
    case op::write_title:
      want.title = "Only the title \u2013 changed";
      json = tools::update_json(tools::title_only(*want.title));
      break;
    case op::cover_png:
      image = in(pics, "new.png");
      mime = "image/png";
      break;
    case op::cover_jpeg:
      image = in(pics, "new.jpg");
      mime = "image/jpeg";
      break;
  }
  if (!image.empty()) {
    cover = read_file(image);
    act = [&] { return id3_set_cover(path.c_str(), image.c_str()); };
  } else {
    act = [&] { return id3_write(path.c_str(), json.c_str()); };
  }

  // The replacement keeps the file's permission bits and, where the
  // process may set them, its owner and group.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const bool chowned = ::chown(path.c_str(), 1234, 2345) == 0;

  ASSERT_EQ(act(), 0) << id3_last_error();
  const bytes once = read_file(path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (chowned) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
  }

  // The library reads back its own output.
  EXPECT_EQ(testutil::take_json(id3_read(path.c_str())),
            tools::tags_json(want, src.flac ? "flac" : "mp3", !cover.empty(),
                             cover.empty() ? "" : mime));
  if (!cover.empty()) {
    ASSERT_EQ(id3_extract_cover(path.c_str(), work.file("out.pic").c_str()), 0)
        << id3_last_error();
    EXPECT_TRUE(read_file(work.file("out.pic")) == cover);
  }

  // (a) the tools read back exactly the tags and the picture.
  auto seen = tools::mutagen_read(path);
  ASSERT_TRUE(seen);
  auto expect = mutagen_expected(src.flac, want, cover, mime);
  EXPECT_EQ(seen->fields, expect.fields) << "mutagen's view of the tags";
  EXPECT_TRUE(seen->pictures == expect.pictures)
      << "mutagen sees " << seen->pictures.size() << " pictures";
  EXPECT_EQ(tools::ffprobe_tags(path), ffprobe_expected(src.flac, want));
  EXPECT_EQ(tools::ffprobe_cover_codec(path),
            cover.empty() ? "" : (mime == "image/png" ? "png" : "mjpeg"));
  if (src.flac) {
    EXPECT_EQ(tools::metaflac_tags(path), metaflac_expected(want));
    EXPECT_EQ(tools::metaflac_vendor(path), "mirelune-id3tag");
    if (!cover.empty()) {
      EXPECT_TRUE(tools::metaflac_picture(path) == cover);
    }
    // (b) the block chain is accepted and the stream decodes, MD5 included.
    EXPECT_TRUE(tools::metaflac_list_ok(path));
    EXPECT_TRUE(tools::flac_test_ok(path));
  }

  // (c) the audio after the tag is the original's, byte for byte.
  EXPECT_EQ(sha256_hex(tools::audio_part(once)), sha256_hex(tools::audio_part(original)));

  // (d) the same write again gives the same file.
  ASSERT_EQ(act(), 0) << id3_last_error();
  EXPECT_EQ(sha256_hex(read_file(path)), sha256_hex(once));

  // Nothing is left beside the file.
  for (const auto& name : testutil::list_dir(work.path()))
    EXPECT_EQ(name.find(".mirelune-tmp."), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Tools, WriteInterop,
                         ::testing::Combine(::testing::ValuesIn(sources), ::testing::ValuesIn(ops)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  op_name(std::get<1>(info.param));
                         });

// ---- the largest blocks FLAC can describe ---------------------------------

// A block length has 24 bits. A picture or comment block that fits exactly
// must be written so that metaflac and flac accept the file; one byte more
// must be refused with the file untouched, never written with a length that
// disagrees with its bytes.
constexpr uint64_t max_block = (1u << 24) - 1;

struct limit_case {
  const char* name;
  bool picture;  // a picture block, else a comment block
  int64_t over;  // bytes beyond the largest that fits: 0 or 1
};
void PrintTo(const limit_case& c, std::ostream* os) { *os << c.name; }

const limit_case limit_cases[] = {{"picture_that_just_fits", true, 0},
                                  {"picture_one_byte_too_large", true, 1},
                                  {"comment_that_just_fits", false, 0},
                                  {"comment_one_byte_too_large", false, 1}};

class FlacLimits : public ::testing::TestWithParam<limit_case> {};

TEST_P(FlacLimits, FitsExactlyOrIsRefused) {
  ASSERT_TRUE(tools::require_all());
  const limit_case& c = GetParam();
  scratch_dir work;
  const std::string path = work.file("a.flac");
  // flac writes a comment block with its vendor text and no comments.
  ASSERT_TRUE(tools::flac_metaflac(path, {}, {}, 0.2));
  const bytes original = read_file(path);

  int rc;
  bytes picture;
  std::string title;
  if (c.picture) {
    // The body is 32 bytes of numbers, the MIME text "image/png", the data.
    picture = testutil::cat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'},
                             testutil::repeat(0x5a, size_t(max_block - 32 - 9 - 8 + c.over))});
    testutil::write_file(work.file("big.png"), picture);
    rc = id3_set_cover(path.c_str(), work.file("big.png").c_str());
  } else {
    // Vendor length, vendor text, count, one comment length, "TITLE=".
    const uint64_t fixed = 4 + 15 + 4 + 4 + 6;
    title = std::string(size_t(max_block - fixed + c.over), 't');
    rc = id3_write(path.c_str(), tools::update_json(tools::title_only(title)).c_str());
  }

  if (c.over) {
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(id3_last_error(), c.picture ? "picture too large for FLAC"
                                             : "comment block too large for FLAC");
    EXPECT_TRUE(read_file(path) == original);
  } else {
    ASSERT_EQ(rc, 0) << id3_last_error();
    EXPECT_TRUE(tools::metaflac_list_ok(path));
    EXPECT_TRUE(tools::flac_test_ok(path));
    if (c.picture) {
      EXPECT_TRUE(tools::metaflac_picture(path) == picture);
    } else {
      EXPECT_EQ(tools::metaflac_tags(path), std::vector<std::string>{"TITLE=" + title});
    }
    EXPECT_EQ(sha256_hex(tools::audio_part(read_file(path))),
              sha256_hex(tools::audio_part(original)));
  }
  for (const auto& name : testutil::list_dir(work.path()))
    EXPECT_EQ(name.find(".mirelune-tmp."), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Blocks, FlacLimits, ::testing::ValuesIn(limit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
