// Tests of the FLAC reader (id3_flac_read over byte fixtures) and writer
// (id3_flac_write over files in a scratch directory, compared byte for byte).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "mirelune_id3.h"
#include "testutil.h"

using namespace flacb;
using testutil::bytes;
using testutil::str_bytes;

namespace {

// A record that frees itself.
struct tags_rec {
  id3_tags t;
  tags_rec() { id3_tags_init(&t); }
  ~tags_rec() { id3_tags_free(&t); }
  tags_rec(const tags_rec&) = delete;
  tags_rec& operator=(const tags_rec&) = delete;
  id3_tags* operator->() { return &t; }
  id3_tags* get() { return &t; }
};

// Reads from an exactly sized heap copy, so a sanitizer build catches any
// read past the given length.
int read_image(const bytes& img, id3_tags* t) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(img.size() ? img.size() : 1));
  if (!img.empty()) std::memcpy(copy, img.data(), img.size());
  int rc = id3_flac_read(copy, img.size(), t);
  std::free(copy);
  return rc;
}

std::string field(const char* s) { return s ? s : "(null)"; }

bytes cover_bytes(const id3_tags* t) {
  return t->cover ? bytes(t->cover, t->cover + t->cover_len) : bytes{};
}

// The six fields of a record in one text, so table cases compare at once.
std::string text_fields(const id3_tags* t) {
  return "title=" + field(t->title) + " artist=" + field(t->artist) + " album=" +
         field(t->album) + " genre=" + field(t->genre) + " date=" + field(t->date) +
         " track=" + field(t->track);
}

std::string fields(const char* title, const char* artist = nullptr, const char* album = nullptr,
                   const char* genre = nullptr, const char* date = nullptr,
                   const char* track = nullptr) {
  return "title=" + field(title) + " artist=" + field(artist) + " album=" + field(album) +
         " genre=" + field(genre) + " date=" + field(date) + " track=" + field(track);
}

// ---- reader: signature and arguments -------------------------------------

TEST(FlacRead, RefusesWhatIsNotFlac) {
  struct not_flac_case {
    const char* name;
    bytes img;
  };
  const not_flac_case cases[] = {
      {"empty", {}},
      {"three bytes", str_bytes("fLa")},
      {"wrong case", str_bytes("flac")},
      {"id3 tag in front",
       testutil::cat({str_bytes("ID3"), {4, 0, 0}, testutil::synchsafe(0), flac({})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    id3_tags_set_str(&t->artist, "kept");
    id3_clear_error();
    EXPECT_EQ(read_image(c.img, t.get()), -1);
    EXPECT_STREQ(id3_last_error(), "not FLAC");
    EXPECT_EQ(t->format, ID3_FMT_FLAC);
    EXPECT_STREQ(t->artist, "kept");
    EXPECT_EQ(t->cover, nullptr);
    EXPECT_EQ(t->has_cover, 0);
  }
}

TEST(FlacRead, NullImageIsNotFlac) {
  tags_rec t;
  id3_clear_error();
  EXPECT_EQ(id3_flac_read(nullptr, 10, t.get()), -1);
  EXPECT_STREQ(id3_last_error(), "not FLAC");
  EXPECT_EQ(t->format, ID3_FMT_FLAC);
}

TEST(FlacRead, NullRecordIsRefused) {
  bytes img = flac({vorbis_comment({"TITLE=x"}, true)});
  id3_clear_error();
  EXPECT_EQ(id3_flac_read(img.data(), img.size(), nullptr), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
}

TEST(FlacRead, SignatureAloneGivesAnEmptyRecord) {
  tags_rec t;
  id3_clear_error();
  ASSERT_EQ(read_image(flac({}), t.get()), 0);
  EXPECT_EQ(text_fields(t.get()), fields(nullptr));
  EXPECT_EQ(t->format, ID3_FMT_FLAC);
  EXPECT_EQ(t->has_cover, 0);
  EXPECT_EQ(t->cover, nullptr);
  EXPECT_STREQ(t->cover_mime, "");
  EXPECT_STREQ(id3_last_error(), "");
}

// ---- reader: the block chain -----------------------------------------------

TEST(FlacRead, WalksTheChainUntilTheLastFlagOrDamage) {
  struct chain_case {
    const char* name;
    bytes img;
    std::string want;
  };
  const bytes vc_a = vorbis_comment({"TITLE=a"});
  const chain_case cases[] = {
      {"comment block with the last flag ending at the end of the image",
       flac({streaminfo(), vorbis_comment({"TITLE=a", "ARTIST=b"}, true)}), fields("a", "b")},
      {"other block types are passed over",
       flac({streaminfo(), padding(7), application("abcd", {1, 2, 3}), seektable(3),
             block(t_cuesheet, bytes(12, 9)), block(0x7e, bytes(5, 1)),
             vorbis_comment({"ALBUM=c"}, true)},
            audio(64)),
       fields(nullptr, nullptr, "c")},
      {"a block one byte past the end is not read",
       cut(flac({streaminfo(), vorbis_comment({"TITLE=a"}, true)}), 1), fields(nullptr)},
      {"blocks before a damaged one are read, the damaged one is not",
       cut(flac({vc_a, vorbis_comment({"TITLE=b"}, true)}), 1), fields("a")},
      {"a length running far past the end ends the walk",
       cut(flac({vc_a, padding(5000), vorbis_comment({"TITLE=b"}, true)}), 4000), fields("a")},
      {"blocks after the last flag are not read",
       flac({vorbis_comment({"TITLE=a"}, true), vorbis_comment({"TITLE=b", "ARTIST=b"}, true)}),
       fields("a")},
      {"audio after the last block is never looked at",
       flac({streaminfo(true)}, block(t_vorbis_comment, vc_body({"TITLE=z"}))),
       fields(nullptr)},
      {"no last flag: a chain ending at the end of the image", flac({streaminfo(), vc_a}),
       fields("a")},
      {"no last flag: 1 to 3 stray bytes after the last whole block",
       flac({streaminfo(), vc_a}, {0xff, 0xf8, 0x01}), fields("a")},
      {"a header cut short after the signature", flac({}, {0x84, 0x00}), fields(nullptr)},
      {"comment blocks too short for their fixed fields are passed over",
       flac({block(t_vorbis_comment, bytes(7, 0)),
             block(t_vorbis_comment, testutil::cat({testutil::le(100, 4), bytes(10, 0)})), vc_a}),
       fields("a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    EXPECT_EQ(read_image(c.img, t.get()), 0);
    EXPECT_EQ(text_fields(t.get()), c.want);
  }
}

TEST(FlacRead, ReadsOnlyTheGivenLength) {
  // The last byte of the comment block lies outside the length passed in.
  bytes img = flac({vorbis_comment({"TITLE=a"}, true)});
  tags_rec t;
  ASSERT_EQ(id3_flac_read(img.data(), img.size() - 1, t.get()), 0);
  EXPECT_EQ(t->title, nullptr);
}

// ---- reader: comments --------------------------------------------------------

TEST(FlacRead, MatchesKeysExactlyIgnoringCase) {
  struct key_case {
    std::vector<std::string> comments;
    std::string want;
  };
  const key_case cases[] = {
      {{"TITLE=T", "ARTIST=Ar", "ALBUM=Al", "GENRE=G", "DATE=2021", "TRACKNUMBER=7/12"},
       fields("T", "Ar", "Al", "G", "2021", "7/12")},
      {{"title=lower", "Artist=mixed", "aLbUm=odd"}, fields("lower", "mixed", "odd")},
      {{"tracknumber=03"}, fields(nullptr, nullptr, nullptr, nullptr, nullptr, "03")},
      {{"TRACKNUMBER=seven"}, fields(nullptr, nullptr, nullptr, nullptr, nullptr, "seven")},
      {{"TITL=prefix", "TIT=prefix", "TITLES=extension", "TITLE2=extension"}, fields(nullptr)},
      {{"TITLE =blank", " TITLE=blank", "TRACK=5", "YEAR=1999", "COMMENT=x"}, fields(nullptr)},
      {{"TITLE", "ARTIST:no equals", "=value without key", ""}, fields(nullptr)},
      {{"TITLE="}, fields("")},
      {{"DATE=2020=01=02"}, fields(nullptr, nullptr, nullptr, nullptr, "2020=01=02")},
      {{"GENRE=Tr\xc3\xa8s \xff raw"},
       fields(nullptr, nullptr, nullptr, "Tr\xc3\xa8s \xff raw")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    tags_rec t;
    ASSERT_EQ(read_image(flac({vorbis_comment(c.comments, true)}), t.get()), 0);
    EXPECT_EQ(text_fields(t.get()), c.want);
  }
}

TEST(FlacRead, LaterCommentsWinAcrossBlocks) {
  tags_rec t;
  ASSERT_EQ(read_image(flac({vorbis_comment({"ARTIST=first", "TITLE=one", "ARTIST=second"}),
                             padding(3), vorbis_comment({"title=", "ALBUM=x"}, true)}),
                       t.get()),
            0);
  EXPECT_EQ(text_fields(t.get()), fields("", "second", "x"));
}

TEST(FlacRead, FieldsWithoutACommentKeepTheirValue) {
  tags_rec t;
  id3_tags_set_str(&t->artist, "from before");
  id3_tags_set_str(&t->title, "old title");
  ASSERT_EQ(read_image(flac({vorbis_comment({"TITLE=new"}, true)}), t.get()), 0);
  EXPECT_EQ(text_fields(t.get()), fields("new", "from before"));
}

TEST(FlacRead, ReadsTheCommentsThatFit) {
  struct count_case {
    const char* name;
    bytes body;
    std::string want;
  };
  const bytes two = vc_body({"TITLE=a", "ARTIST=b"});
  const count_case cases[] = {
      {"count larger than the comments held", vc_body({"TITLE=a", "ARTIST=b"}, "v", 1000),
       fields("a", "b")},
      {"count of 2^32-1", vc_body({"TITLE=a"}, "v", 0xffffffffu), fields("a")},
      {"count smaller than the comments held", vc_body({"TITLE=a", "ARTIST=b"}, "v", 1),
       fields("a")},
      {"count 0", vc_body({"TITLE=a"}, "v", 0), fields(nullptr)},
      {"last comment cut short", cut(vc_body({"TITLE=a", "ARTIST=bbbb"}), 1), fields("a")},
      {"last length field cut short", cut(vc_body({"TITLE=a", "ARTIST=b"}), 10), fields("a")},
      {"length field claiming 2^32-1 bytes",
       testutil::cat({vc_body({"TITLE=a"}, "v", 3), testutil::le(0xffffffffu, 4),
                      str_bytes("ARTIST=b")}),
       fields("a")},
      {"vendor and count just fit", vc_body({}, "vendor"), fields(nullptr)},
      {"vendor length past the block", cut(vc_body({}, "vendor"), 1), fields(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    EXPECT_EQ(read_image(flac({block(t_vorbis_comment, c.body, true)}), t.get()), 0);
    EXPECT_EQ(text_fields(t.get()), c.want);
  }
}

// ---- reader: pictures --------------------------------------------------------

TEST(FlacRead, ReadsPictures) {
  struct picture_case {
    const char* name;
    bytes body;
    bool has_cover;
    std::string mime;
    bytes data;
  };
  const bytes png = testutil::cat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, audio(50)});
  const std::string mime100(100, 'm');
  const picture_case cases[] = {
      {"a whole picture", picture_body("image/png", png), true, "image/png", png},
      {"a description is passed over", picture_body("image/png", png, 3, "front side"), true,
       "image/png", png},
      {"data longer than the block is cut at its end", cut(picture_body("image/png", png), 20),
       true, "image/png", cut(png, 20)},
      {"data length 0", picture_body("image/gif", {}), true, "image/gif", {}},
      {"MIME length 0 means JPEG", picture_body("", {1, 2, 3}), true, "image/jpeg", {1, 2, 3}},
      {"a MIME text of 100 bytes keeps 63", picture_body(mime100, {4}), true,
       std::string(63, 'm'), {4}},
      {"a MIME text of 64 bytes keeps 63", picture_body(std::string(64, 'n'), {4}), true,
       std::string(63, 'n'), {4}},
      {"a MIME text of 63 bytes is kept whole", picture_body(std::string(63, 'o'), {4}), true,
       std::string(63, 'o'), {4}},
      {"a zero byte ends the MIME text", picture_body(std::string("image/png\0junk", 14), {5}),
       true, "image/png", {5}},
      {"a body under 32 bytes is passed over", bytes(31, 0), false, "", {}},
      {"MIME text past the block", cut(picture_body(std::string(30, 'm'), {}), 22), false, "",
       {}},
      {"description past the block", cut(picture_body("image/png", {}, 3, "0123456789"), 1),
       false, "", {}},
      {"data length field past the block", cut(picture_body("image/png", {}), 1), false, "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    EXPECT_EQ(read_image(flac({streaminfo(), block(t_picture, c.body, true)}), t.get()), 0);
    EXPECT_EQ(t->has_cover, c.has_cover ? 1 : 0);
    EXPECT_EQ(std::string(t->cover_mime), c.mime);
    EXPECT_EQ(cover_bytes(t.get()), c.data);
    EXPECT_EQ(t->cover_len, c.data.size());
    if (c.has_cover) EXPECT_NE(t->cover, nullptr);
    else EXPECT_EQ(t->cover, nullptr);
  }
}

TEST(FlacRead, TheLastPictureWins) {
  tags_rec t;
  const bytes back = {0xff, 0xd8, 0xff, 1, 1};
  const bytes front = {0x89, 'P', 'N', 'G', 2, 2, 2};
  ASSERT_EQ(read_image(flac({streaminfo(), picture_block("image/jpeg", back, false, 4),
                             vorbis_comment({"TITLE=t"}),
                             picture_block("image/png", front, true, 3)}),
                       t.get()),
            0);
  EXPECT_EQ(cover_bytes(t.get()), front);
  EXPECT_STREQ(t->cover_mime, "image/png");
  EXPECT_STREQ(t->title, "t");
}

TEST(FlacRead, APictureReplacesTheRecordsCover) {
  tags_rec t;
  t->cover = static_cast<uint8_t*>(std::malloc(3));
  std::memcpy(t->cover, "old", 3);
  t->cover_len = 3;
  ASSERT_EQ(read_image(flac({picture_block("", {9, 9}, true)}), t.get()), 0);
  EXPECT_EQ(cover_bytes(t.get()), (bytes{9, 9}));
  EXPECT_STREQ(t->cover_mime, "image/jpeg");
}

}  // namespace
