// Tests of the FLAC reader (id3_flac_read over byte fixtures) and writer
// (id3_flac_write over files in a scratch directory, compared byte for byte).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  // The record is initialized before any test touches it, so the destructor's id3_tags_free has
  // defined pointers to work on even when a test fails before the first read.
  tags_rec() { id3_tags_init(&t); }
  ~tags_rec() { id3_tags_free(&t); }
  // Copying is off because the destructor frees what the record points to: two wrappers around the
  // same pointers would free them twice.
  tags_rec(const tags_rec&) = delete;
  tags_rec& operator=(const tags_rec&) = delete;
  // Lets a test write t->title on the wrapper as if it were an id3_tags pointer; get() hands the
  // same pointer to the C functions.
  id3_tags* operator->() { return &t; }
  id3_tags* get() { return &t; }
};

// Reads from an exactly sized heap copy, so a sanitizer build catches any
// read past the given length.
int read_image(const bytes& img, id3_tags* t) {
  // malloc(0) may return NULL, which would turn the empty image into the null image that
  // NullImageIsNotFlac covers. The one-byte block keeps the two cases apart.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(img.size() ? img.size() : 1));
  if (!img.empty()) std::memcpy(copy, img.data(), img.size());
  int rc = id3_flac_read(copy, img.size(), t);
  // The image is freed before the caller looks at the record, so texts and cover must be copies. A
  // field left pointing into the image would be a read of freed memory in the checks that follow.
  std::free(copy);
  return rc;
}

// Keeps an absent field apart from an empty one: NULL becomes "(null)" while "" stays empty. It
// also avoids building a std::string from NULL, which is undefined.
std::string field(const char* s) { return s ? s : "(null)"; }

// Gives empty bytes both for a missing cover and for a cover of length 0, so a test that must tell
// them apart also checks the cover pointer.
bytes cover_bytes(const id3_tags* t) {
  return t->cover ? bytes(t->cover, t->cover + t->cover_len) : bytes{};
}

// The six fields of a record in one text, so table cases compare at once.
std::string text_fields(const id3_tags* t) {
  // The labels and their order must stay the same as in fields() below, since tests compare the
  // two texts whole.
  return "title=" + field(t->title) + " artist=" + field(t->artist) + " album=" +
         field(t->album) + " genre=" + field(t->genre) + " date=" + field(t->date) +
         " track=" + field(t->track);
}

// Builds the expected text for text_fields(). Arguments left out are NULL and come out as
// "(null)", so fields("a") also demands that the other five fields are absent.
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
  // None of these images begins with the four signature bytes in their exact case. The last one
  // holds a complete FLAC signature after an empty ID3 header, which shows that the reader looks
  // at offset 0 and does not skip a tag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    // A value set beforehand shows that a refused image leaves the record's texts as they were.
    id3_tags_set_str(&t->artist, "kept");
    // Cleared first, so the message checked below comes from this call and not from an earlier
    // test.
    id3_clear_error();
    EXPECT_EQ(read_image(c.img, t.get()), -1);
    EXPECT_STREQ(id3_last_error(), "not FLAC");
    // The format is set even when the image is refused, so a caller cannot take ID3_FMT_FLAC in
    // the record as a sign of success.
    EXPECT_EQ(t->format, ID3_FMT_FLAC);
    EXPECT_STREQ(t->artist, "kept");
    EXPECT_EQ(t->cover, nullptr);
    EXPECT_EQ(t->has_cover, 0);
  }
}

TEST(FlacRead, NullImageIsNotFlac) {
  tags_rec t;
  id3_clear_error();
  // The length is not 0 here, so the reader has to test the pointer itself. A null image counts as
  // "not FLAC", unlike a null record, which is a "NULL argument".
  EXPECT_EQ(id3_flac_read(nullptr, 10, t.get()), -1);
  EXPECT_STREQ(id3_last_error(), "not FLAC");
  EXPECT_EQ(t->format, ID3_FMT_FLAC);
}

TEST(FlacRead, NullRecordIsRefused) {
  // The image is a good one, which leaves the null record as the sole reason for the refusal.
  bytes img = flac({vorbis_comment({"TITLE=x"}, true)});
  id3_clear_error();
  EXPECT_EQ(id3_flac_read(img.data(), img.size(), nullptr), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
}

TEST(FlacRead, SignatureAloneGivesAnEmptyRecord) {
  tags_rec t;
  id3_clear_error();
  ASSERT_EQ(read_image(flac({}), t.get()), 0);
  // Success with nothing found: the four signature bytes are enough for a return of 0, and all six
  // fields stay NULL instead of becoming empty texts.
  EXPECT_EQ(text_fields(t.get()), fields(nullptr));
  EXPECT_EQ(t->format, ID3_FMT_FLAC);
  EXPECT_EQ(t->has_cover, 0);
  EXPECT_EQ(t->cover, nullptr);
  EXPECT_STREQ(t->cover_mime, "");
  // A successful read leaves the cleared error text empty.
  EXPECT_STREQ(id3_last_error(), "");
}

// ---- reader: the block chain -----------------------------------------------

TEST(FlacRead, WalksTheChainUntilTheLastFlagOrDamage) {
  // Each case is an image and the texts expected from it. The return value is 0 in all of them:
  // damage in the chain ends the walk but is not an error.
  struct chain_case {
    const char* name;
    bytes img;
    std::string want;
  };
  // Built without the last flag, so the walk goes on past this block to whatever a case puts
  // behind it.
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
  // The cuts leave a block's declared length as it was and shorten the image. With padding(5000)
  // and 4000 bytes cut, the header still claims 5000 bytes but far fewer follow, so TITLE=b is not
  // reached and "a" remains. A comment body of 7 bytes is different: it cannot hold the two 4-byte
  // fields, vendor length and count, but the block itself is whole, so the walk steps over it and
  // reads the next one.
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
  // The buffer does hold the whole block, so the length argument is the one thing that tells the
  // reader to stop. Reading by the block's own length would set the title to "a".
  ASSERT_EQ(id3_flac_read(img.data(), img.size() - 1, t.get()), 0);
  EXPECT_EQ(t->title, nullptr);
}

// ---- reader: comments --------------------------------------------------------

TEST(FlacRead, MatchesKeysExactlyIgnoringCase) {
  // A list of comments and the record they should give. There is no name, so the expected text
  // serves as the trace label.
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
  // The split is at the first "=": DATE=2020=01=02 gives the key DATE and the value 2020=01=02. A
  // key must match in full, so TITL, TITLE2 and "TITLE " set nothing, and neither does a comment
  // without "=". "TITLE=" sets an empty text, not NULL. Values are passed through byte for byte,
  // including a 0xff that is not UTF-8, and a track number need not be a number.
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
  // Within one block ARTIST=second replaces ARTIST=first. Across blocks the empty "title="
  // replaces "one", so an empty later value counts as a value. The padding between the two comment
  // blocks does not disturb this.
  EXPECT_EQ(text_fields(t.get()), fields("", "second", "x"));
}

TEST(FlacRead, FieldsWithoutACommentKeepTheirValue) {
  tags_rec t;
  // The reader does not clear the record: a field is replaced when a comment names it and
  // otherwise stays. A caller that reuses a record for a second file therefore has to empty it
  // first.
  id3_tags_set_str(&t->artist, "from before");
  id3_tags_set_str(&t->title, "old title");
  ASSERT_EQ(read_image(flac({vorbis_comment({"TITLE=new"}, true)}), t.get()), 0);
  EXPECT_EQ(text_fields(t.get()), fields("new", "from before"));
}

TEST(FlacRead, ReadsTheCommentsThatFit) {
  // The body of one comment block and the texts expected from it. The third argument of vc_body is
  // the count written into the list, which need not match the number of comments that follow.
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
  // Parsing stops at the count or at the end of the block, whichever comes first, and keeps the
  // comments already read. For the cut length field: "ARTIST=b" takes 4 + 8 = 12 bytes, so cutting
  // 10 leaves 2 bytes of its length and "a" is the last value read. With the vendor text "vendor"
  // an empty list is 4 + 6 + 4 = 14 bytes, and 13 are too few to hold the count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    // block() wraps the body after it was damaged, so the block's own length is right and the
    // chain is whole. Just the list inside is broken.
    EXPECT_EQ(read_image(flac({block(t_vorbis_comment, c.body, true)}), t.get()), 0);
    EXPECT_EQ(text_fields(t.get()), c.want);
  }
}

// Both families parse a comment list with one parser, so from a damaged
// list the six-tag reader takes exactly the comments the full reader
// shows: the six-tag value as it stands, the full reader's as UTF-8.
TEST(FlacRead, TakesTheCommentsOfADamagedListThatTheFullReaderTakes) {
  // One damaged list with the results expected from both readers. Some literals are split, as in
  // "a\xff" "b", because a hex escape would otherwise take the following b as another digit.
  struct damaged_case {
    const char* name;
    bytes body;
    std::string six;                     // the six-tag record
    std::vector<std::string> shown;      // in id3_read_all's "tags"
    std::vector<std::string> not_shown;  // keys absent from it
  };
  const damaged_case cases[] = {
      {"count past the block", vc_body({"TITLE=a", "ARTIST=b"}, "v", 1000), fields("a", "b"),
       {R"("title":["a"])", R"("artist":["b"])"}, {}},
      {"a comment running past the block",
       testutil::cat({vc_body({"TITLE=a"}, "v", 2), testutil::le(50, 4), str_bytes("ALBUM=c")}),
       fields("a"), {R"("title":["a"])"}, {"album"}},
      {"a length field cut short", cut(vc_body({"GENRE=g", "ALBUM=c"}), 10),
       fields(nullptr, nullptr, nullptr, "g"), {R"("genre":["g"])"}, {"album"}},
      {"vendor past the block", cut(vc_body({"TITLE=a"}, "vendor"), 16), fields(nullptr), {},
       {"title"}},
      {"comments without \"=\"", vc_body({"TITLE", "ALBUM=x", "noequals", ""}),
       fields(nullptr, nullptr, "x"), {R"("album":["x"])"}, {"title"}},
      {"a value that is not UTF-8", vc_body({"TITLE=a\xff" "b", "ARTIST=\xc3"}),
       fields("a\xff" "b", "\xc3"), {"\"title\":[\"a\xef\xbf\xbd" "b\"]", "\"artist\":[\"\xef\xbf\xbd\"]"},
       {}},
  };
  testutil::scratch_dir dir;
  // Counts for two of the cuts: "ALBUM=c" takes 4 + 7 = 11 bytes, so cutting 10 leaves one byte of
  // its length field. The list with the vendor "vendor" and "TITLE=a" takes 4 + 6 + 4 + 4 + 7 = 25
  // bytes, so cutting 16 leaves 9: the vendor length says 6, but 5 bytes follow it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes go to both readers, to the six-tag reader from memory and to the full reader
    // through a file.
    const bytes file = flac({streaminfo(), block(t_vorbis_comment, c.body, true)}, frames(2));
    tags_rec t;
    ASSERT_EQ(read_image(file, t.get()), 0);
    EXPECT_EQ(text_fields(t.get()), c.six);
    const std::string path = dir.file("damaged.flac");
    testutil::write_file(path, file);
    const std::string doc = testutil::read_all(path);
    const size_t at = doc.find("\"tags\":{");
    // Checked before the substr below, which would throw on npos.
    ASSERT_NE(at, std::string::npos) << doc;
    // Takes the text from "tags" up to the first closing brace, so a key found elsewhere in the
    // document cannot satisfy or spoil the checks. This works as long as no tag value in the cases
    // contains a brace.
    const std::string tags = doc.substr(at, doc.find('}', at) - at + 1);
    for (const std::string& s : c.shown) EXPECT_HAS(tags, s);
    for (const std::string& k : c.not_shown) EXPECT_FALSE(testutil::contains(tags, "\"" + k + "\"")) << tags;
  }
}

// ---- reader: pictures --------------------------------------------------------

TEST(FlacRead, ReadsPictures) {
  // A picture block body and the cover expected from it. A case with has_cover false expects an
  // empty MIME text and no data.
  struct picture_case {
    const char* name;
    bytes body;
    bool has_cover;
    std::string mime;
    bytes data;
  };
  // The 8 signature bytes and 50 more make 58. The case that cuts 20 bytes off the body therefore
  // expects the first 38 as the cover, although the length field still says 58.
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
  // Cut data still makes a cover, but a cut in any field before the data loses the picture.
  // Without data, a body is 32 fixed bytes plus the texts: "image/png" makes 41, so 40 bytes no
  // longer hold the data length. The 30-byte MIME text needs 62, and the 40 left are above the
  // 32-byte minimum but still too few. MIME texts end at 63 bytes or at the first zero byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    EXPECT_EQ(read_image(flac({streaminfo(), block(t_picture, c.body, true)}), t.get()), 0);
    EXPECT_EQ(t->has_cover, c.has_cover ? 1 : 0);
    EXPECT_EQ(std::string(t->cover_mime), c.mime);
    EXPECT_EQ(cover_bytes(t.get()), c.data);
    EXPECT_EQ(t->cover_len, c.data.size());
    // cover_bytes() cannot tell a NULL cover from an empty one, so the pointer is checked
    // directly: a picture with data length 0 gives a non-NULL cover, a picture passed over gives
    // NULL.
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
  // The data and the MIME text must come from the same block. The two pictures differ in length, 5
  // and 7 bytes, so a stale cover_len would show too.
  EXPECT_EQ(cover_bytes(t.get()), front);
  EXPECT_STREQ(t->cover_mime, "image/png");
  // The comment block between the two pictures is still read.
  EXPECT_STREQ(t->title, "t");
}

TEST(FlacRead, APictureReplacesTheRecordsCover) {
  tags_rec t;
  // Allocated with malloc because the record's cover is released with free. The reader has to drop
  // this block when it stores the new picture.
  t->cover = static_cast<uint8_t*>(std::malloc(3));
  std::memcpy(t->cover, "old", 3);
  t->cover_len = 3;
  ASSERT_EQ(read_image(flac({picture_block("", {9, 9}, true)}), t.get()), 0);
  EXPECT_EQ(cover_bytes(t.get()), (bytes{9, 9}));
  // The picture has an empty MIME text, so the default for it applies here as well.
  EXPECT_STREQ(t->cover_mime, "image/jpeg");
}

// ---- writer ----------------------------------------------------------------

const std::string our_vendor = "mirelune-id3tag";

// The VORBIS_COMMENT block the writer makes from these comments.
bytes new_vc(const std::vector<std::string>& comments, bool last = true) {
  // The last flag is on by default because the comment block closes the chain unless a picture
  // follows it.
  return block(t_vorbis_comment, vc_body(comments, our_vendor), last);
}

bytes new_picture(const std::string& mime, const bytes& data) {
  // The last flag is fixed here: when the writer adds a picture, it comes after the comment block
  // and ends the chain.
  return block(t_picture, written_picture_body(mime, data), true);
}

// Gives the record picture bytes of its own (a one-byte block for an empty
// picture, so `cover` is not NULL).
void set_cover(id3_tags* t, const bytes& data, const std::string& mime) {
  // The old cover goes first, so the function can be called again on the same record. Data must
  // not point into the record's own cover, which is why it comes as separate bytes.
  std::free(t->cover);
  t->cover = static_cast<uint8_t*>(std::malloc(data.size() ? data.size() : 1));
  if (!data.empty()) std::memcpy(t->cover, data.data(), data.size());
  t->cover_len = data.size();
  // Zeroing the whole array supplies the end of the text, as the copy below brings none. The MIME
  // text must leave room for that zero byte; the longest one used in these tests has 63 bytes.
  std::memset(t->cover_mime, 0, sizeof t->cover_mime);
  std::memcpy(t->cover_mime, mime.data(), mime.size());
  t->has_cover = 1;
}

// What a rewrite left behind. It holds copies, so it stays valid after the scratch directory
// object and the library's error text have moved on.
struct write_result {
  int rc = 0;
  std::string err;
  bytes out;
  std::vector<std::string> files;  // the scratch directory afterwards
};

// Writes `in` to a fresh file, rewrites it from the record and returns what
// the file then holds.
write_result rewrite(const bytes& in, const id3_tags* t, int force_cover) {
  // A directory of its own for each call, so that the listing taken at the end contains the song
  // and whatever the writer itself left there.
  testutil::scratch_dir dir;
  std::string path = dir.file("song.flac");
  testutil::write_file(path, in);
  write_result r;
  id3_clear_error();
  r.rc = id3_flac_write(path.c_str(), t, force_cover);
  // Fetched directly after the write, before other calls could change the error text.
  r.err = id3_last_error();
  r.out = testutil::read_file(path);
  r.files = testutil::list_dir(dir.path());
  return r;
}

// Loads the file and reads its tags back.
int read_back(const std::string& path, id3_tags* t) {
  uint64_t len = 0;
  uint8_t* img = id3_slurp(path.c_str(), &len);
  // A file that cannot be loaded and one that is not FLAC both give -1; id3_last_error() tells
  // them apart.
  if (!img) return -1;
  int rc = id3_flac_read(img, len, t);
  std::free(img);
  return rc;
}

TEST(FlacWrite, SignatureOnlyFileGetsTheNewBlocks) {
  tags_rec t;
  write_result r = rewrite(flac({}), t.get(), 0);
  ASSERT_EQ(r.rc, 0) << r.err;
  // The writer needs no STREAMINFO to work on: the result is the signature and an empty comment
  // block. Comparing as hex text makes a mismatch readable in the test output.
  EXPECT_EQ(testutil::hex(r.out), testutil::hex(flac({new_vc({})})));
  ASSERT_GE(r.out.size(), 8u);
  // The first byte of a block header is the last flag, 0x80, joined with the type, which is 4 for
  // a comment block: 0x84.
  EXPECT_EQ(r.out[4], 0x84);

  set_cover(t.get(), {1, 2, 3}, "image/png");
  r = rewrite(flac({}), t.get(), 0);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(testutil::hex(r.out),
            testutil::hex(flac({new_vc({}, false), new_picture("image/png", {1, 2, 3})})));
  // With a picture behind it the comment block loses the flag, so its byte falls from 0x84 to
  // 0x04.
  EXPECT_EQ(r.out[4], 0x04);
}

TEST(FlacWrite, CommentBodyLayout) {
  // Field values, the comments they should give and the length of the body. A list of values
  // shorter than six leaves the rest absent.
  struct body_case {
    const char* name;
    std::vector<const char*> values;  // title, artist, album, genre, date, track
    std::vector<std::string> comments;
    size_t body_len;
  };
  const body_case cases[] = {
      {"no fields", {}, {}, 23},
      {"a three-byte title", {"abc"}, {"TITLE=abc"}, 36},
      {"an empty text is present", {""}, {"TITLE="}, 33},
      {"all six, in fixed order",
       {"T", "Ar", "Al", "G", "2024-01-02", "3/9"},
       {"TITLE=T", "ARTIST=Ar", "ALBUM=Al", "GENRE=G", "DATE=2024-01-02", "TRACKNUMBER=3/9"},
       23 + 6 * 4 + 7 + 9 + 8 + 7 + 15 + 15},
      {"absent fields leave no comment",
       {nullptr, "who", nullptr, nullptr, nullptr, "1"},
       {"ARTIST=who", "TRACKNUMBER=1"},
       23 + 4 + 10 + 4 + 13},
  };
  // An empty body is 4 bytes of vendor length, 15 of vendor text and 4 of count, 23 in all. Each
  // comment adds 4 bytes of length and its text, so "TITLE=abc" gives 23 + 4 + 9 = 36. All six
  // fields give 23 + 24 + 61 = 108.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    // Same order as the values of a case, and the order in which the writer puts the comments.
    char** slots[] = {&t->title, &t->artist, &t->album, &t->genre, &t->date, &t->track};
    for (size_t i = 0; i < c.values.size(); i++)
      if (c.values[i]) id3_tags_set_str(slots[i], c.values[i]);
    write_result r = rewrite(flac({streaminfo(true)}), t.get(), 0);
    ASSERT_EQ(r.rc, 0) << r.err;
    // The input's STREAMINFO carries the last flag and the expected one does not, since the new
    // comment block takes the flag over.
    bytes want = flac({streaminfo(), new_vc(c.comments)});
    EXPECT_EQ(testutil::hex(r.out), testutil::hex(want));
    // Checks the test's own builder against a length worked out by hand, so an error in vc_body
    // cannot hide by appearing on both sides of the comparison above.
    EXPECT_EQ(vc_body(c.comments, our_vendor).size(), c.body_len);
    ASSERT_GE(r.out.size(), 42u + 4);
    // Offset 42 is 4 signature bytes, a 4-byte block header and 34 bytes of STREAMINFO. The next
    // block's header starts there: the type byte and a 3-byte big-endian length, for instance 84
    // 00 00 24 for a body of 36.
    EXPECT_EQ(testutil::hex(bytes(r.out.begin() + 42, r.out.begin() + 46)),
              testutil::hex(testutil::cat({{0x84}, testutil::be(c.body_len, 3)})));
  }
}

TEST(FlacWrite, KeepsBlocksWithoutTagsAndTheAudio) {
  tags_rec t;
  id3_tags_set_str(&t->title, "New");
  set_cover(t.get(), {7, 7, 7, 7}, "image/png");
  const bytes sound = audio(3000);
  const bytes in = flac({streaminfo(), vorbis_comment({"TITLE=Old", "COMMENT=gone"}),
                         seektable(4), picture_block("image/jpeg", {1, 2}), padding(100, true)},
                        sound);
  write_result r = rewrite(in, t.get(), 0);
  ASSERT_EQ(r.rc, 0) << r.err;
  // Old comments, old picture and padding are gone, and the new blocks follow the ones that were
  // kept. COMMENT=gone is lost as well: the list is built afresh from the six fields of the
  // record, not merged with the old one.
  const bytes want = flac({streaminfo(), seektable(4), new_vc({"TITLE=New"}, false),
                           new_picture("image/png", {7, 7, 7, 7})},
                          sound);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.files.size(), 1u) << "a temporary file was left behind";
}

TEST(FlacWrite, EveryOtherBlockTypeStaysInOrderWithoutTheLastFlag) {
  tags_rec t;
  const bytes sound = audio(100);
  const bytes in = flac({streaminfo(), padding(3), application("mlne", {1, 2, 3}),
                         block(t_cuesheet, bytes(20, 5)), block(0x70, bytes(3, 6)),
                         seektable(1, true)},
                        sound);
  write_result r = rewrite(in, t.get(), 0);
  ASSERT_EQ(r.rc, 0) << r.err;
  // Padding is the one block dropped here. The others stay in their order, even type 0x70, which
  // is no defined type, and the last flag moves from the seek table to the new comment block.
  EXPECT_EQ(r.out, flac({streaminfo(), application("mlne", {1, 2, 3}),
                         block(t_cuesheet, bytes(20, 5)), block(0x70, bytes(3, 6)),
                         seektable(1), new_vc({})},
                        sound));
}

TEST(FlacWrite, WritesAPictureOnlyWhenAsked) {
  // What the record and the force flag hold, and the picture block expected in the file.
  struct cover_case {
    const char* name;
    int force_cover;
    bool cover;  // the record holds picture bytes (maybe zero of them)
    bytes data;
    std::string mime;
    bool want_picture;
    std::string want_mime;
  };
  const bytes png(1000, 0x42);
  const cover_case cases[] = {
      {"no cover", 0, false, {}, "", false, ""},
      {"no cover, forced", 1, false, {}, "", false, ""},
      {"empty cover", 0, true, {}, "image/png", false, ""},
      {"empty cover, forced", 1, true, {}, "", true, "image/jpeg"},
      {"empty cover, forced with another non-zero value", 7, true, {}, "", true, "image/jpeg"},
      {"cover without MIME", 0, true, {1, 2, 3}, "", true, "image/jpeg"},
      {"png cover", 0, true, png, "image/png", true, "image/png"},
      {"png cover, forced", 1, true, png, "image/png", true, "image/png"},
  };
  // force_cover makes a difference in one situation: the record has a cover pointer but a length
  // of 0. Without force no picture is written, with any non-zero value an empty one is. With a
  // NULL cover, force adds nothing, and a cover with data is written either way. An empty MIME
  // text is written as image/jpeg.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    if (c.cover) set_cover(t.get(), c.data, c.mime);
    // Set to 0 even where a picture is expected, which shows that the writer decides by the cover
    // pointer and its length.
    t->has_cover = 0;  // not consulted
    write_result r = rewrite(flac({streaminfo(true)}, audio(10)), t.get(), c.force_cover);
    ASSERT_EQ(r.rc, 0) << r.err;
    bytes want = c.want_picture ? flac({streaminfo(), new_vc({}, false),
                                        new_picture(c.want_mime, c.data)},
                                       audio(10))
                                : flac({streaminfo(), new_vc({})}, audio(10));
    EXPECT_EQ(testutil::hex(r.out), testutil::hex(want));
  }
  // The sizes the layout implies: 32 fixed bytes, the MIME text, the data.
  EXPECT_EQ(written_picture_body("image/jpeg", {}).size(), 42u);
  // 32 + 9 + 1000 bytes. The body in the line above has 32 + 10 + 0.
  EXPECT_EQ(written_picture_body("image/png", png).size(), 1041u);
}

TEST(FlacWrite, StrayBytesAfterTheChainAreKeptAsAudio) {
  for (size_t n = 1; n <= 3; n++) {
    SCOPED_TRACE(n);
    tags_rec t;
    // Cutting 3 - n of the three bytes leaves the first n: ff, then ff f8, then ff f8 69. Fewer
    // than 4 bytes cannot form a block header, so they are carried over behind the new last block.
    const bytes stray = cut({0xff, 0xf8, 0x69}, 3 - n);
    write_result r = rewrite(flac({streaminfo(), padding(2)}, stray), t.get(), 0);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, flac({streaminfo(), new_vc({})}, stray));
  }
}

TEST(FlacWrite, ABlockRunningPastTheEndDropsEverythingFromIt) {
  tags_rec t;
  const bytes in =
      cut(flac({streaminfo(), seektable(1), application("mlne", bytes(50, 1), true)}, {}), 10);
  // The application block declares 4 + 50 = 54 bytes and 44 are there. Nothing in them looks like
  // a frame header, so it counts as a file that ends inside the block: the write succeeds without
  // it, and the whole seek table before it stays.
  write_result r = rewrite(in, t.get(), 0);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, flac({streaminfo(), seektable(1), new_vc({})}));
}

// A writer never drops bytes it cannot account for as metadata. A block
// running past the end is the file cut short inside it only when what
// there is of it fits its type and holds no frame header; else the write is
// refused and the file left as it was.
TEST(FlacWrite, DamageThatHidesTheAudioIsRefused) {
  // An input that must be refused and the exact message for it.
  struct damage_case {
    const char* name;
    bytes in;
    const char* says;
  };
  const char* const past_end = "cannot write: FLAC metadata runs past the end of the file";
  // Audio with frame headers in it. Where a block's length reaches over these bytes, the writer
  // has to notice them instead of dropping them with the block.
  const bytes sound = frames(300);
  const damage_case cases[] = {
      {"padding whose length covers the audio",
       cut(flac({streaminfo(), block(t_padding, testutil::cat({bytes(20, 0), sound}))}), 100),
       past_end},
      {"padding cut short that is not all zeros",
       cut(flac({streaminfo(), block(t_padding, testutil::cat({bytes(20, 0), {1}, bytes(80, 0)}))}),
           10),
       past_end},
      {"a comment list finished before its length says",
       cut(flac({streaminfo(),
                 block(t_vorbis_comment, testutil::cat({vc_body({"TITLE=a"}), sound}))}),
           100),
       past_end},
      {"a picture finished before its length says",
       cut(flac({streaminfo(),
                 block(t_picture, testutil::cat({picture_body("image/png", {1, 2, 3}), sound}))}),
           100),
       past_end},
      {"an opaque block holding a frame header",
       cut(flac({streaminfo(), application("abcd", testutil::cat({bytes(30, 1), sound}))}), 100),
       past_end},
      {"a STREAMINFO longer than its one length",
       cut(flac({block(t_streaminfo, bytes(60, 2))}), 10), past_end},
      {"zeros after STREAMINFO, as in a preallocated file",
       flac({streaminfo()}, bytes(4000, 0)),
       "cannot write: FLAC metadata is damaged (a second STREAMINFO)"},
      {"a second STREAMINFO further on",
       flac({streaminfo(), vorbis_comment({"TITLE=a"}), streaminfo(true)}, sound),
       "cannot write: FLAC metadata is damaged (a second STREAMINFO)"},
      {"a STREAMINFO after another block, none before it",
       flac({vorbis_comment({"TITLE=a"}), streaminfo(true)}, sound),
       "cannot write: FLAC metadata is damaged (a second STREAMINFO)"},
      {"a block of type 127",
       flac({streaminfo(), block(0x7f, bytes(3, 1)), padding(4, true)}, sound),
       "cannot write: FLAC metadata is damaged (a block of the invalid type 127)"},
  };
  // A header of four zero bytes reads as type 0, STREAMINFO, with length 0. That is why a file
  // filled up with zeros is reported as having a second STREAMINFO. The same message covers a
  // first STREAMINFO that comes after another block, as the type is accepted at the start of the
  // chain and nowhere else.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    // The record has something to write, so an unchanged file means that the write was refused and
    // not that there was nothing to do.
    id3_tags_set_str(&t->title, "New");
    write_result r = rewrite(c.in, t.get(), 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, c.says);
    // The file must be the same byte for byte, and the check below wants no temporary file beside
    // it.
    EXPECT_EQ(r.out, c.in);
    EXPECT_EQ(r.files.size(), 1u);
  }
}

TEST(FlacWrite, AFileCutShortInsideABlockIsWrittenWithoutIt) {
  // The counterpart of the refused cases: what remains of the cut block fits its type, so the
  // block can be dropped and the write goes through.
  struct cut_case {
    const char* name;
    bytes in;
    bytes want;  // the blocks kept before the new comment block
  };
  const cut_case cases[] = {
      {"inside the padding", cut(flac({streaminfo(), seektable(1), padding(500, true)}), 300),
       flac({streaminfo(), seektable(1)})},
      {"inside a comment", cut(flac({streaminfo(), vorbis_comment({"TITLE=" + std::string(80, 'a')})}), 40),
       flac({streaminfo()})},
      {"inside the picture data",
       cut(flac({streaminfo(), picture_block("image/png", bytes(200, 0xff), true)}), 50),
       flac({streaminfo()})},
      {"inside STREAMINFO", cut(flac({streaminfo()}), 10), flac({})},
  };
  // Padding of 500 bytes cut by 300 leaves 200 zeros, which is what padding looks like. The
  // picture data of 0xff bytes is no frame sync, because the byte after 0xff would have to be 0xf8
  // or 0xf9. A STREAMINFO cut to 24 of its 34 bytes is dropped too, which leaves the signature and
  // the new comment block.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    write_result r = rewrite(c.in, t.get(), 0);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, testutil::cat({c.want, new_vc({})}));
  }
}

// A last block without its flag, followed by a frame sync: the audio
// starts there, as players take it, and is kept whole.
TEST(FlacWrite, AMissingLastFlagBeforeTheAudioKeepsTheAudio) {
  // The audio begins with 0xff. Read as a block header that byte would be the last flag and type
  // 127, so the writer has to recognize the frame sync before it judges the block type.
  const bytes sound = frames(500);
  const bytes in = flac({streaminfo(), vorbis_comment({"TITLE=Old"}), seektable(1)}, sound);
  tags_rec old;
  // The reader gets the same bytes, which shows that it too ends the chain at the audio and keeps
  // what came before.
  ASSERT_EQ(read_image(in, old.get()), 0);
  EXPECT_EQ(text_fields(old.get()), fields("Old"));
  tags_rec t;
  id3_tags_set_str(&t->title, "New");
  write_result r = rewrite(in, t.get(), 0);
  ASSERT_EQ(r.rc, 0) << r.err;
  // The old comment block is replaced, the seek table stays, and the new block now carries the
  // last flag that was missing.
  EXPECT_EQ(r.out, flac({streaminfo(), seektable(1), new_vc({"TITLE=New"})}, sound));
}

// A second STREAMINFO or a block of type 127 ends the chain for the
// reader; what was read before it stays.
TEST(FlacRead, ASecondStreaminfoOrType127EndsTheChain) {
  const bytes vc_a = vorbis_comment({"TITLE=a"});
  // ARTIST=b stands behind the offending block in each image, so it would appear in the record if
  // the walk went on.
  const bytes vc_b = vorbis_comment({"ARTIST=b"}, true);
  for (const bytes& img : {flac({streaminfo(), vc_a, streaminfo(), vc_b}),
                           flac({streaminfo(), vc_a, block(0x7f, bytes(2, 0)), vc_b}),
                           flac({vc_a, block(t_streaminfo, bytes(34, 0)), vc_b})}) {
    tags_rec t;
    EXPECT_EQ(read_image(img, t.get()), 0);
    EXPECT_EQ(text_fields(t.get()), fields("a"));
  }
}

// A FLAC file whose STREAMINFO is followed by zeros, as a preallocated file
// or a cut download is: 2 GB, sparse. The read ends at the zeros and the
// write refuses, leaving the file as it was.
TEST(FlacWrite, ASparseFileOfZerosAfterStreaminfoIsReadAndRefused) {
  testutil::scratch_dir dir;
  const std::string path = dir.file("big.flac");
  // The comment block has no last flag, so the walk continues into the zeros and meets them as
  // block headers.
  const bytes head = flac({streaminfo(), vorbis_comment({"TITLE=Sparse"})});
  testutil::write_file(path, head);
  // 2^31 bytes, one more than a signed 32-bit number can hold. The shift is done in off_t because
  // it would overflow in a 32-bit int.
  const off_t size = off_t{2} << 30;
  // Growing a file with truncate fills it with zeros without writing them, so on a file system
  // with sparse files the test takes almost no disk space.
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);

  const std::string json = testutil::take_json(id3_read(path.c_str()));
  // rfind with position 0 tests for a prefix: the title must be the first member of the document,
  // and the rest is left open.
  EXPECT_EQ(json.rfind(R"({"title":"Sparse",)", 0), 0u) << json << id3_last_error();

  EXPECT_EQ(id3_write(path.c_str(), R"({"title":"New"})"), -1);
  EXPECT_STREQ(id3_last_error(), "cannot write: FLAC metadata is damaged (a second STREAMINFO)");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(testutil::list_dir(dir.path()).size(), 1u);
  // Together with the unchanged size, the original bytes and the first 64 zeros are enough of a
  // check, without loading 2 GB into memory.
  bytes start(head.size() + 64);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, start.data(), start.size(), 0), ssize_t(start.size()));
  ::close(fd);
  EXPECT_EQ(start, testutil::cat({head, bytes(64, 0)}));
}

TEST(FlacWrite, LongMultibyteTitleIsWrittenWhole) {
  // 700 three-byte characters and a two-byte one: a byte cut anywhere
  // would show, and one at 1023 bytes would split a character.
  std::string title;
  for (int i = 0; i < 700; i++) title += "\xe6\x97\xa5";  // U+65E5
  title += "\xc3\xa9";
  // 700 * 3 + 2 = 2102 bytes.
  ASSERT_GT(title.size(), 2000u);
  tags_rec t;
  id3_tags_set_str(&t->title, title.c_str());
  // A second long value, so the title is not the last thing in the block and the length in front
  // of the next comment has to be right as well.
  id3_tags_set_str(&t->artist, std::string(1500, 'a').c_str());

  testutil::scratch_dir dir;
  std::string path = dir.file("long.flac");
  testutil::write_file(path, flac({streaminfo(true)}, audio(20)));
  ASSERT_EQ(id3_flac_write(path.c_str(), t.get(), 0), 0) << id3_last_error();
  EXPECT_EQ(testutil::read_file(path),
            flac({streaminfo(), new_vc({"TITLE=" + title, "ARTIST=" + std::string(1500, 'a')})},
                 audio(20)));
  tags_rec back;
  ASSERT_EQ(read_back(path, back.get()), 0);
  EXPECT_EQ(field(back->title), title);
  EXPECT_EQ(field(back->artist), std::string(1500, 'a'));
}

TEST(FlacWrite, RefusesBlocksTooLargeForTheirLength) {
  // A block header has 3 bytes for the length, so a body can have at most 2^24 - 1 = 16777215
  // bytes.
  const uint64_t max_body = 0xffffff;
  // Lengths that put a body exactly at the limit or just over it. A length of 0 means that the
  // record gets no title or no cover.
  struct size_case {
    const char* name;
    size_t title_len;
    size_t cover_len;
    // Left empty, it is written as image/jpeg, 10 bytes long. The picture limits are therefore
    // max_body - 42 for the data, from 32 + 10; with a MIME text of 63 bytes it is max_body - 95.
    std::string mime;
    const char* err;  // nullptr: the write goes through
  };
  // A comment body is 23 fixed bytes, 4 for the length and "TITLE=" (6);
  // a picture body is 32 fixed bytes and the MIME text.
  const size_case cases[] = {
      {"comment body of exactly 2^24-1 bytes", max_body - 33, 0, "", nullptr},
      {"comment body one byte longer", max_body - 32, 0, "", "comment block too large for FLAC"},
      {"picture body of exactly 2^24-1 bytes", 0, max_body - 42, "", nullptr},
      {"picture body one byte longer", 0, max_body - 41, "", "picture too large for FLAC"},
      {"picture with the longest MIME one byte over", 0, max_body - 32 - 63 + 1,
       std::string(63, 'x'), "picture too large for FLAC"},
      {"cover of 16 MiB", 0, max_body + 1, "image/png", "picture too large for FLAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tags_rec t;
    if (c.title_len) id3_tags_set_str(&t->title, std::string(c.title_len, 't').c_str());
    if (c.cover_len) set_cover(t.get(), bytes(c.cover_len, 0x5a), c.mime);
    // The padding gives the writer something to remove, so a file that comes back equal to this
    // one was not rewritten.
    const bytes in = flac({streaminfo(), padding(10, true)}, audio(100));
    testutil::scratch_dir dir;
    std::string path = dir.file("big.flac");
    testutil::write_file(path, in);
    id3_clear_error();
    int rc = id3_flac_write(path.c_str(), t.get(), 0);
    // On refusal the original is intact and no temporary file stays behind, though the record
    // itself was valid.
    if (c.err) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(id3_last_error(), c.err);
      EXPECT_EQ(testutil::read_file(path), in);
      EXPECT_EQ(testutil::list_dir(dir.path()).size(), 1u);
      continue;
    }
    ASSERT_EQ(rc, 0) << id3_last_error();
    bytes out = testutil::read_file(path);
    // The new comment block starts at offset 42, so bytes 43 to 45 are its length. With the long
    // title that is the maximum, ff ff ff; in the picture case the comment list is empty and its
    // body is 23 bytes, 00 00 17.
    ASSERT_GE(out.size(), 42u + 4);
    // The new block's length field says 2^24-1, and the block ends where the
    // next begins: the file reads back whole.
    EXPECT_EQ(testutil::hex(bytes(out.begin() + 43, out.begin() + 46)),
              c.title_len ? "ff ff ff" : "00 00 17");
    tags_rec back;
    ASSERT_EQ(read_back(path, back.get()), 0);
    // Without a title the field reads back as NULL, and "(null)" has 6 characters.
    EXPECT_EQ(field(back->title).size(), c.title_len ? c.title_len : 6);
    EXPECT_EQ(back->cover_len, c.cover_len);
    // The audio is the last 100 bytes of the file, so it has to end exactly there behind the new
    // blocks.
    EXPECT_EQ(bytes(out.end() - 100, out.end()), audio(100));
  }
}

TEST(FlacWrite, FailedReplacementLeavesTheFileAlone) {
  testutil::scratch_dir dir;
  std::string path = dir.file("song.flac");
  const bytes in = flac({streaminfo(), vorbis_comment({"TITLE=old"}, true)}, audio(50));
  testutil::write_file(path, in);
  // A directory squatting on the temporary name makes its creation fail,
  // whatever the permissions of the user running the test.
  std::string tmp = path + ".mirelune-tmp." + std::to_string(getpid());
  // The name must match the one the writer builds from the path and the process id, which works
  // because the writer runs in this process. If the writer's naming changes, this line has to
  // follow, or the directory blocks nothing and the write succeeds.
  ASSERT_EQ(testutil::run("mkdir " + testutil::shell_quote(tmp)).status, 0);

  tags_rec t;
  id3_tags_set_str(&t->title, "new");
  id3_clear_error();
  EXPECT_EQ(id3_flac_write(path.c_str(), t.get(), 0), -1);
  // Tests the start of the message and leaves its ending open, while the output on failure shows
  // all of it.
  EXPECT_EQ(std::string(id3_last_error()).rfind("cannot create temp", 0), 0u)
      << id3_last_error();
  EXPECT_EQ(testutil::read_file(path), in);
}

TEST(FlacWrite, RefusesWhatItCannotRewrite) {
  testutil::scratch_dir dir;
  tags_rec t;
  // A title to write, so that the refusals below come from the file or the arguments and not from
  // an empty record.
  id3_tags_set_str(&t->title, "x");
  struct refuse_case {
    const char* name;
    bytes content;
    const char* err;
  };
  const refuse_case cases[] = {
      {"empty file", {}, "not FLAC"},
      {"three bytes", str_bytes("fLa"), "not FLAC"},
      {"an MP3 frame", {0xff, 0xfb, 0x90, 0x00, 0, 0}, "not FLAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("x.flac");
    testutil::write_file(path, c.content);
    id3_clear_error();
    // Force is on here, and it does not get around the signature check.
    EXPECT_EQ(id3_flac_write(path.c_str(), t.get(), 1), -1);
    EXPECT_STREQ(id3_last_error(), c.err);
    EXPECT_EQ(testutil::read_file(path), c.content);
  }

  id3_clear_error();
  EXPECT_EQ(id3_flac_write(dir.file("missing.flac").c_str(), t.get(), 0), -1);
  EXPECT_EQ(std::string(id3_last_error()).rfind("cannot open", 0), 0u) << id3_last_error();
  // A failed write to a missing path must not create the file.
  EXPECT_FALSE(testutil::file_exists(dir.file("missing.flac")));

  id3_clear_error();
  EXPECT_EQ(id3_flac_write(nullptr, t.get(), 0), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
  id3_clear_error();
  // x.flac still exists from the loop above, and the null record is reported as such before the
  // content of that file matters.
  EXPECT_EQ(id3_flac_write(dir.file("x.flac").c_str(), nullptr, 0), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
}

TEST(FlacWrite, RoundTripsThroughTheReader) {
  testutil::scratch_dir dir;
  std::string path = dir.file("trip.flac");
  const bytes sound = audio(5000);
  testutil::write_file(path, flac({streaminfo(), vorbis_comment({"COMMENT=x", "TITLE=old"}),
                                   padding(8192, true)},
                                  sound));
  tags_rec t;
  // The values cover a non-ASCII title and an empty album. The album must come back as an empty
  // text, not as NULL, which text_fields() shows as a difference.
  const char* values[] = {"Ti\xc3\xa9", "Artist", "", "Genre", "1999-12-31", "4/11"};
  char** slots[] = {&t->title, &t->artist, &t->album, &t->genre, &t->date, &t->track};
  for (size_t i = 0; i < 6; i++) id3_tags_set_str(slots[i], values[i]);
  set_cover(t.get(), testutil::cat({{0x89, 'P', 'N', 'G'}, audio(300)}), "image/png");
  ASSERT_EQ(id3_flac_write(path.c_str(), t.get(), 0), 0) << id3_last_error();
  const bytes first = testutil::read_file(path);
  // The old blocks, including 8192 bytes of padding, change the size of everything in front of the
  // audio, so the audio is checked from the end of the file.
  EXPECT_EQ(bytes(first.end() - sound.size(), first.end()), sound);

  tags_rec back;
  ASSERT_EQ(read_back(path, back.get()), 0);
  EXPECT_EQ(text_fields(back.get()), text_fields(t.get()));
  EXPECT_EQ(cover_bytes(back.get()), cover_bytes(t.get()));
  EXPECT_STREQ(back->cover_mime, "image/png");
  EXPECT_EQ(back->has_cover, 1);

  // Writing what was read back changes nothing.
  ASSERT_EQ(id3_flac_write(path.c_str(), back.get(), 0), 0) << id3_last_error();
  // The writer removes the comment and picture blocks it wrote before and builds them again in the
  // same order with the same vendor text, so a second write gives the same bytes and the file does
  // not grow.
  EXPECT_EQ(testutil::read_file(path), first);
}

// ---- real files ------------------------------------------------------------

TEST(FlacWrite, RealEncoderAndTaggerAgree) {
  // Needs both command line tools; without either one the test ends here and checks nothing.
  if (!testutil::require_tool("flac", "flac") || !testutil::require_tool("metaflac", "flac"))
    return;
  testutil::scratch_dir dir;
  // One second of a 440 Hz square-ish wave, 16-bit mono at 8 kHz.
  bytes pcm;
  // The sign changes every 9 samples, so a period is 18 samples and 8000 / 18 is about 444 Hz.
  // Each sample is two little-endian bytes, which is what the raw format options of the flac
  // command below declare.
  for (int i = 0; i < 8000; i++) testutil::append(pcm, testutil::le((i / 9) % 2 ? 8000 : -8000, 2));
  std::string raw = dir.file("tone.raw"), song = dir.file("tone.flac"), png = dir.file("c.png");
  testutil::write_file(raw, pcm);
  const bytes picture = testutil::cat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, audio(200)});
  testutil::write_file(png, picture);
  // The commands go through a shell. Quoting protects the paths and also the picture argument,
  // whose "|" separators the shell would take as pipes.
  auto q = testutil::shell_quote;
  ASSERT_EQ(testutil::run("flac -s --force-raw-format --endian=little --sign=signed "
                          "--channels=1 --bps=16 --sample-rate=8000 -o " +
                          q(song) + " " + q(raw))
                .status,
            0);
  // The dimensions are given because the picture is only a PNG signature.
  testutil::run_result tagged =
      testutil::run("metaflac --set-tag=TITLE=Tone --set-tag=artist=Maker "
                    "--set-tag=TRACKNUMBER=2 --set-tag=COMMENT=other " +
                    q("--import-picture-from=3|image/png||8x8x24|" + png) + " " + q(song));
  ASSERT_EQ(tagged.status, 0) << tagged.err;

  tags_rec t;
  ASSERT_EQ(read_back(song, t.get()), 0);
  // The lowercase key "artist" written by metaflac is matched, and COMMENT=other has no field in
  // the record.
  EXPECT_EQ(text_fields(t.get()), fields("Tone", "Maker", nullptr, nullptr, nullptr, "2"));
  EXPECT_EQ(cover_bytes(t.get()), picture);
  EXPECT_STREQ(t->cover_mime, "image/png");

  // Adds a field to what was read, so the write has to combine the values from the other tagger
  // with a new one.
  id3_tags_set_str(&t->album, "Alb\xc3\xbcm");
  ASSERT_EQ(id3_flac_write(song.c_str(), t.get(), 0), 0) << id3_last_error();
  // flac -t decodes the whole file, so it fails if the rewritten blocks or the position of the
  // audio are wrong.
  EXPECT_EQ(testutil::run("flac -t -s " + q(song)).status, 0) << "the audio no longer decodes";
  testutil::run_result tags = testutil::run("metaflac --export-tags-to=- " + q(song));
  ASSERT_EQ(tags.status, 0);
  // The exact output shows the fixed order, the key now in capitals as ARTIST, no line for the
  // absent genre and date, and that COMMENT was not carried over.
  EXPECT_EQ(tags.out, "TITLE=Tone\nARTIST=Maker\nALBUM=Alb\xc3\xbcm\nTRACKNUMBER=2\n");
  testutil::run_result list = testutil::run("metaflac --list --block-type=PICTURE " + q(song));
  ASSERT_EQ(list.status, 0);
  // The picture is checked through metaflac's own listing, so an error shared by this library's
  // reader and writer cannot hide here.
  EXPECT_NE(list.out.find("MIME type: image/png"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("data length: " + std::to_string(picture.size())), std::string::npos)
      << list.out;
  testutil::run_result vendor = testutil::run("metaflac --show-vendor-tag " + q(song));
  // The vendor text is the writer's own and replaces the one the encoder had stored.
  EXPECT_EQ(vendor.out, our_vendor + "\n");
}

}  // namespace
