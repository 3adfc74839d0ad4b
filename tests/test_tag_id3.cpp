// ID3v2 reader over memory images, and the writer over files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "id3_builder.h"
#include "mirelune_id3.h"
#include "testutil.h"

namespace {

using id3b::frame;
using id3b::id3v23;
using id3b::id3v24;
using id3b::latin1_text;
using id3b::utf8_text;
using testutil::bytes;
using testutil::cat;
using testutil::hex;
using testutil::repeat;
using testutil::str_bytes;

// Owns one id3_tags for the length of a scope: the constructor initialises it and the destructor
// frees what the reader or a helper has put into it. Whatever is stored in its pointers must
// therefore be releasable by id3_tags_free, or be taken out again before the scope ends.
struct record {
  id3_tags t;
  record() { id3_tags_init(&t); }
  ~record() { id3_tags_free(&t); }
  // Copying is ruled out because two records holding the same pointers would both free them.
  record(const record&) = delete;
  record& operator=(const record&) = delete;
  id3_tags* operator->() { return &t; }
  id3_tags* get() { return &t; }
};

// Clears the error text before the read, so a message found afterwards belongs to this call and
// not to an earlier one. The record is passed in rather than made here, which lets a test fill it
// beforehand and see what a read replaces.
int read_tag(const bytes& image, record& r) {
  id3_clear_error();
  return id3_mp3_read(image.data(), image.size(), r.get());
}

// The fatal assertion makes this function return void, and on failure it leaves only this helper:
// the calling test runs on. The text goes through c_str(), so a string with a NUL inside would be
// stored up to that NUL.
void set(char** field, const std::string& text) { ASSERT_EQ(id3_tags_set_str(field, text.c_str()), 0); }

// Puts a picture into the record the way its owner expects to find it: a block from malloc, freed
// first if one is held already. The MIME type is cut to the field by snprintf and ends in a NUL.
void set_cover(record& r, const bytes& picture, const std::string& mime) {
  std::free(r->cover);
  // The extra byte keeps the request above zero, since malloc(0) may return null. An empty picture
  // thus gives a non-null pointer with a length of 0, which is a different state from having no
  // picture.
  r->cover = static_cast<uint8_t*>(std::malloc(picture.size() + 1));
  ASSERT_NE(r->cover, nullptr);
  if (!picture.empty()) std::memcpy(r->cover, picture.data(), picture.size());
  r->cover_len = picture.size();
  std::snprintf(r->cover_mime, sizeof r->cover_mime, "%s", mime.c_str());
  r->has_cover = 1;
}

// Copies the picture out. A null pointer and a length of 0 both come back as empty bytes, so tests
// that care about the difference look at r->cover itself.
bytes cover_of(record& r) { return r->cover ? bytes(r->cover, r->cover + r->cover_len) : bytes{}; }

// The six texts of a record; nullopt for an absent field.
struct texts {
  // The order of these members is a contract: the tables fill them by position or by designators
  // in this order, and texts_of lists the record's fields the same way. Swapping two of them would
  // compare one text with another without a compile error.
  std::optional<std::string> title = {}, artist = {}, album = {}, genre = {}, date = {}, track = {};
  bool operator==(const texts&) const = default;
};

// Keeps null and "" apart, because an absent frame and a frame with nothing but its encoding byte
// must give different results.
std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

texts texts_of(record& r) {
  return {opt(r->title), opt(r->artist), opt(r->album), opt(r->genre), opt(r->date), opt(r->track)};
}

// Makes one line of the six texts. Present values are quoted and absent ones are not, so an empty
// title shows as title="" and a missing one as title=null, and comparing two such lines still
// tells them apart.
std::string show(const texts& t) {
  auto one = [](const char* name, const std::optional<std::string>& v) {
    return std::string(name) + "=" + (v ? "\"" + *v + "\"" : "null") + " ";
  };
  return one("title", t.title) + one("artist", t.artist) + one("album", t.album) +
         one("genre", t.genre) + one("date", t.date) + one("track", t.track);
}

// ==== reader: signature and length ===============================================

struct signature_case {
  const char* name;
  bytes image;
  int rc;
  // Compared only when the read fails; for the cases that succeed the empty string is a filler.
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures; without
// it the parameter would be dumped as raw object bytes.
void PrintTo(const signature_case& c, std::ostream* os) { *os << c.name; }

// The cases fix the order of the checks. A frame sync is accepted before the length is looked at,
// so FF FB passes with 4 bytes. FF DF is no sync, as DF is 1101 1111 and the third bit is clear;
// it then fails as too short with 9 bytes and as having no header with 10. A bare 10-byte header
// with size 0 is a valid, empty tag.
const signature_case signature_cases[] = {
    {"one_byte", {0x49}, -1, "too short for ID3"},
    {"frame_sync_4_bytes", {0xff, 0xfb, 0x90, 0x00}, 0, ""},
    {"no_sync_9_bytes", {0xff, 0xdf, 0, 0, 0, 0, 0, 0, 0}, -1, "too short for ID3"},
    {"no_sync_10_bytes", {0xff, 0xdf, 0, 0, 0, 0, 0, 0, 0, 0}, -1, "no ID3 header"},
    {"id4_10_bytes", {0x49, 0x44, 0x34, 4, 0, 0, 0, 0, 0, 0}, -1, "no ID3 header"},
    {"frame_sync_10_bytes", {0xff, 0xfb, 0x90, 0x64, 0, 0, 0, 0, 0, 0}, 0, ""},
    {"empty", {}, -1, "too short for ID3"},
    {"header_alone", {0x49, 0x44, 0x33, 4, 0, 0, 0, 0, 0, 0}, 0, ""},
    {"header_cut_short", {0x49, 0x44, 0x33, 4, 0, 0, 0, 0, 0}, -1, "too short for ID3"},
};

class signature : public ::testing::TestWithParam<signature_case> {};

TEST_P(signature, result_message_and_format) {
  const signature_case& c = GetParam();
  record r;
  // Plants an old message, so that a failing read which forgot to set its own would be caught by
  // the comparison below.
  id3_set_error("earlier");
  int rc = id3_mp3_read(c.image.data(), c.image.size(), r.get());
  EXPECT_EQ(rc, c.rc);
  if (rc != 0) {
    EXPECT_STREQ(id3_last_error(), c.message);
  }
  // The format must be set even when the read fails, and the checks after it require that a failed
  // read leaves no text and no picture behind.
  EXPECT_EQ(r->format, ID3_FMT_MP3);
  EXPECT_EQ(texts_of(r), texts{});
  EXPECT_EQ(r->cover, nullptr);
  EXPECT_EQ(r->has_cover, 0);
}

// The last argument turns the case name into the test name. GoogleTest needs these names to be
// unique within the suite and made of letters, digits and underscores, so new rows must keep to
// that.
INSTANTIATE_TEST_SUITE_P(cases, signature, ::testing::ValuesIn(signature_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(mp3_read, null_data_is_too_short) {
  record r;
  // The length claims 100 bytes, so only a check of the pointer itself can refuse this call before
  // the data is touched.
  EXPECT_EQ(id3_mp3_read(nullptr, 100, r.get()), -1);
  EXPECT_STREQ(id3_last_error(), "too short for ID3");
  EXPECT_EQ(r->format, ID3_FMT_MP3);
}

TEST(mp3_read, null_record_is_refused) {
  bytes image = id3v24({frame{"TIT2", utf8_text("x")}});
  id3_clear_error();
  EXPECT_EQ(id3_mp3_read(image.data(), image.size(), nullptr), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
}

// ==== reader: text frames ===========================================================

bytes utf16le(const std::u16string& s, bool bom) {
  bytes out;
  if (bom) out = {0xff, 0xfe};
  // Walks UTF-16 units, not characters, so a surrogate pair goes out as two units. U+1F600 is D83D
  // DE00 and is stored here as 3D D8 00 DE, low byte first.
  for (char16_t u : s) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  }
  return out;
}

bytes utf16be(const std::u16string& s, bool bom) {
  bytes out;
  if (bom) out = {0xfe, 0xff};
  // The same walk with the high byte first. With bom false nothing marks the byte order, which is
  // the form that the tests use for encoding byte 2.
  for (char16_t u : s) {
    out.push_back(uint8_t(u >> 8));
    out.push_back(uint8_t(u));
  }
  return out;
}

// A frame of the given id whose content is 200 bytes, so its size reads
// differently as synchsafe and as big-endian.
frame long_title() { return {"TIT2", utf8_text(std::string(199, 'L'))}; }

// The length is given because building a string from the bare pointer would stop at the first NUL.
// It counts that NUL: "One\0Two" is 3 + 1 + 3 = 7.
std::string with_nul(const char* s, size_t n) { return std::string(s, n); }

struct text_case {
  std::string name;
  bytes image;
  texts want;
};

void PrintTo(const text_case& c, std::ostream* os) { *os << c.name; }

// The image of every case here must read with result 0, damaged ones included. Where a tag breaks
// off, the expected texts are those of the frames before the break, so the table describes how
// much is kept rather than which error is given.
std::vector<text_case> text_cases() {
  using id3b::frames_bytes;
  using id3b::header;
  using id3b::raw_tag;
  using testutil::be;
  // 16 + 17 + 57 = 90 bytes of frames, then one that does not fit in 90.
  bytes ninety = frames_bytes(4, {{"TIT2", utf8_text("Title")},
                                  {"TPE1", utf8_text("Artist")},
                                  {"TCON", utf8_text(std::string(46, 'g'))},
                                  {"TALB", utf8_text("Album")}});
  // Drops the TALB frame from the buffer, leaving an image of 10 + 90 = 100 bytes under a header
  // that declares 1000. Reading on by the declared size would leave the buffer.
  ninety.resize(90);
  bytes cut_frame = frames_bytes(4, {{"TALB", utf8_text("a")}, {"TPE1", utf8_text("yyyy")}});
  // The two frames take 12 and 15 bytes. Without the last 2, TPE1 still declares 5 bytes of
  // content while 3 are left, so the walk must stop at it and keep the album read before.
  cut_frame.resize(cut_frame.size() - 2);
  // The long title has 200 bytes of content. Synchsafe, that size is 00 00 01 48, which as a
  // big-endian number would be 328; big-endian it is 00 00 00 C8, which read as synchsafe gives
  // 72. The row with plain sizes in a v4 tag therefore expects 72 - 1 = 71 letters, and nothing
  // after them, because the walk then lands in the middle of the title and finds no frame that
  // fits.
  return {
      {"all_six_v4",
       id3v24({{"TIT2", utf8_text("Title")},
               {"TPE1", utf8_text("Artist")},
               {"TALB", utf8_text("Album")},
               {"TCON", utf8_text("(13)")},
               {"TDRC", utf8_text("2001-05-06")},
               {"TRCK", utf8_text("3/12")}}),
       {"Title", "Artist", "Album", "(13)", "2001-05-06", "3/12"}},
      {"all_six_v3",
       id3v23({{"TIT2", latin1_text("Title")},
               {"TPE1", latin1_text("Artist")},
               {"TALB", latin1_text("Album")},
               {"TCON", latin1_text("Rock")},
               {"TYER", latin1_text("1999")},
               {"TRCK", latin1_text("7")}}),
       {"Title", "Artist", "Album", "Rock", "1999", "7"}},
      // Encodings.
      {"latin1", id3v23({{"TIT2", id3b::text(0, {0x41, 0xe9})}}), {.title = "A\xc3\xa9"}},
      {"utf16_bom_le", id3v23({{"TPE1", id3b::text(1, utf16le(u"H\u00e9", true))}}),
       {.artist = "H\xc3\xa9"}},
      {"utf16_bom_be", id3v23({{"TPE1", id3b::text(1, utf16be(u"H\u00e9", true))}}),
       {.artist = "H\xc3\xa9"}},
      {"utf16be_no_bom", id3v24({{"TALB", id3b::text(2, utf16be(u"\u20ac", false))}}),
       {.album = "\xe2\x82\xac"}},
      {"utf16_surrogate_pair", id3v24({{"TCON", id3b::text(1, utf16le(u"\U0001F600", true))}}),
       {.genre = "\xf0\x9f\x98\x80"}},
      {"utf16_terminated", id3v23({{"TIT2", cat({id3b::text(1, utf16le(u"Ab", true)), {0, 0}})}}),
       {.title = "Ab"}},
      {"utf8", id3v24({{"TIT2", utf8_text("\xc3\xa9t\xc3\xa9")}}), {.title = "\xc3\xa9t\xc3\xa9"}},
      {"encoding_byte_only", id3v24({{"TIT2", bytes{3}}}), {.title = ""}},
      {"first_of_several_values", id3v24({{"TPE1", utf8_text(with_nul("One\0Two", 7))}}),
       {.artist = "One"}},
      // Frames that fill nothing.
      {"txxx_and_other_text_frames_ignored",
       id3v24({{"TXXX", utf8_text(with_nul("desc\0val", 8))},
               {"TPE2", utf8_text("Band")},
               {"TIT1", utf8_text("Group")}}),
       {}},
      {"non_text_frames_ignored",
       id3v24({{"COMM", utf8_text(with_nul("eng\0note", 8))}, {"PRIV", bytes{1, 2, 3}}}), {}},
      {"last_occurrence_wins", id3v24({{"TIT2", utf8_text("one")}, {"TIT2", utf8_text("two")}}),
       {.title = "two"}},
      // Frame sizes by version.
      {"long_frame_v3_big_endian_size", id3v23({long_title(), {"TPE1", latin1_text("A")}}),
       {.title = std::string(199, 'L'), .artist = "A"}},
      {"long_frame_v4_synchsafe_size", id3v24({long_title(), {"TPE1", utf8_text("A")}}),
       {.title = std::string(199, 'L'), .artist = "A"}},
      {"major_5_reads_as_v4", id3b::id3v2(5, {long_title(), {"TPE1", utf8_text("A")}}),
       {.title = std::string(199, 'L'), .artist = "A"}},
      {"major_2_sizes_big_endian", id3b::id3v2(2, {long_title(), {"TPE1", utf8_text("A")}}),
       {.title = std::string(199, 'L'), .artist = "A"}},
      // Where the full reader's walk takes a tag otherwise, this reader
      // keeps its own tolerance: every version is read, as v2.3 below 4 and
      // v2.4 from 4 on (so the v2.2 layout reads as nothing), ids are never
      // checked, v2.4 sizes are never retried as plain integers.
      {"major_0_reads_as_v3", id3b::id3v2(0, {long_title(), {"TPE1", latin1_text("A")}}),
       {.title = std::string(199, 'L'), .artist = "A"}},
      {"major_255_reads_as_v4", id3b::id3v2(255, {long_title(), {"TPE1", utf8_text("A")}}),
       {.title = std::string(199, 'L'), .artist = "A"}},
      {"v22_layout_reads_as_nothing",
       id3b::id3v22({{"TT2", latin1_text("Title")}, {"TP1", latin1_text("A")}}), {}},
      {"major_2_ext_header_read_as_v3",
       id3b::id3v2(2, {{"TIT2", latin1_text("x")}}, {.ext = id3b::ext_v3(bytes(6))}), {.title = "x"}},
      {"major_2_tag_unsync_flag_not_acted_on",
       id3b::id3v2(2, {{"TIT2", {3, 0x41, 0xff, 0x00, 0x42}}}, {.flags = 0x80}), {.title = "A\xff"}},
      {"frame_ids_never_checked",
       id3v24({{"tit2", utf8_text("lower")}, {"T!T2", utf8_text("x")}, {"TPE1", utf8_text("A")}}),
       {.artist = "A"}},
      {"v4_plain_sizes_not_retried",
       id3v24({long_title(), {"TPE1", utf8_text("A")}}, {.plain_sizes = true}),
       {.title = std::string(71, 'L')}},
      // Dates: a year yields to a recording date in either order.
      {"tyer_alone", id3v23({{"TYER", latin1_text("1999")}}), {.date = "1999"}},
      {"tdrc_then_tyer", id3v24({{"TDRC", utf8_text("2001-05")}, {"TYER", utf8_text("1999")}}),
       {.date = "2001-05"}},
      {"tyer_then_tdrc", id3v24({{"TYER", utf8_text("1999")}, {"TDRC", utf8_text("2001-05")}}),
       {.date = "2001-05"}},
      {"empty_tdrc_then_tyer", id3v24({{"TDRC", bytes{3}}, {"TYER", utf8_text("1999")}}),
       {.date = "1999"}},
      // Frame format flags.
      {"v4_data_length_indicator", id3v24({{"TIT2", {0, 0, 0, 5, 3, 0x41, 0x42, 0x43}, 0x01}}),
       {.title = "ABC"}},
      {"v4_data_length_indicator_on_short_content", id3v24({{"TIT2", {3, 0x41}, 0x01}}),
       {.title = "A"}},
      {"v4_frame_unsync", id3v24({{"TIT2", {3, 0x41, 0xff, 0x00, 0x42}, 0x02}}),
       {.title = "A\xff" "B"}},
      {"v4_frame_unsync_then_length_indicator",
       id3v24({{"TIT2", id3b::unsync_encode({0, 0, 0, 4, 3, 0x41, 0xff, 0xe0}), 0x03}}),
       {.title = "A\xff\xe0"}},
      {"v4_tag_unsync_flag_not_acted_on",
       id3v24({{"TIT2", {3, 0x41, 0xff, 0x00, 0x42}}}, {.flags = 0x80}), {.title = "A\xff"}},
      {"v3_compressed_skipped",
       id3v23({{"TIT2", latin1_text("x"), 0x80}, {"TPE1", latin1_text("A")}}), {.artist = "A"}},
      {"v3_encrypted_skipped",
       id3v23({{"TIT2", latin1_text("x"), 0x40}, {"TPE1", latin1_text("A")}}), {.artist = "A"}},
      {"v3_grouping_flag_read", id3v23({{"TIT2", latin1_text("x"), 0x20}}), {.title = "x"}},
      {"v3_low_bits_not_acted_on", id3v23({{"TIT2", latin1_text("x"), 0x0f}}), {.title = "x"}},
      {"v4_top_bits_not_acted_on", id3v24({{"TIT2", utf8_text("x"), 0xc0}}), {.title = "x"}},
      {"v4_compressed_skipped",
       id3v24({{"TIT2", utf8_text("x"), 0x08}, {"TPE1", utf8_text("A")}}), {.artist = "A"}},
      {"v4_encrypted_skipped",
       id3v24({{"TIT2", utf8_text("x"), 0x04}, {"TPE1", utf8_text("A")}}), {.artist = "A"}},
      {"status_flags_ignored", id3v24({{"TIT2", utf8_text("x"), 0, 0xff}}), {.title = "x"}},
      // Tag-level unsynchronisation of v3: the size 255 and the content
      // both carry inserted zeros, which go before the frames are walked.
      {"v3_tag_unsync",
       id3v23({{"TIT2", cat({bytes{0, 0x41, 0xff, 0xe0}, repeat(0x42, 251)})}, {"TPE1", latin1_text("Z")}},
              {.unsync = true}),
       {.title = "A\xc3\xbf\xc3\xa0" + std::string(251, 'B'), .artist = "Z"}},
      {"v3_ext_header_skipped_raw_then_unsync",
       id3v23({{"TIT2", latin1_text("\xff\xe0")}},
              {.ext = id3b::ext_v3(bytes{0xff, 0, 0, 0, 0, 0}), .unsync = true}),
       {.title = "\xc3\xbf\xc3\xa0"}},
      // Extended headers: v3 counts the bytes after its size field, v4 the
      // whole header.
      {"v3_ext_header", id3v23({{"TIT2", latin1_text("x")}}, {.ext = id3b::ext_v3(bytes(6))}),
       {.title = "x"}},
      {"v4_ext_header", id3v24({{"TIT2", utf8_text("x")}}, {.ext = id3b::ext_v4({1, 0})}),
       {.title = "x"}},
      {"v3_ext_header_larger_than_tag",
       raw_tag(3, 0x40, cat({be(100, 4), frames_bytes(3, {{"TIT2", latin1_text("x")}})})), {}},
      {"v4_ext_header_larger_than_tag",
       raw_tag(4, 0x40, cat({testutil::synchsafe(100), frames_bytes(4, {{"TIT2", utf8_text("x")}})})),
       {}},
      // A 32-bit sum would turn this skip into 0 and read the header as a
      // frame that hides the next one.
      {"v3_ext_header_size_near_2_to_32",
       raw_tag(3, 0x40,
               cat({be(0xfffffffc, 4), be(2, 4), bytes{0, 0, 0, 0},
                    frames_bytes(3, {{"TIT2", latin1_text("x")}})})),
       {}},
      {"ext_header_flag_in_tiny_tag", raw_tag(4, 0x40, {'T', 'I', 'T'}), {}},
      // Where the walk ends, keeping what was read.
      {"padding_ends_walk",
       raw_tag(4, 0,
               cat({frames_bytes(4, {{"TALB", utf8_text("a")}}), repeat(0, 10),
                    frames_bytes(4, {{"TPE1", utf8_text("y")}})})),
       {.album = "a"}},
      {"padding_after_frames", id3v24({{"TIT2", utf8_text("x")}}, {.padding = 1024}), {.title = "x"}},
      {"zero_size_ends_walk",
       id3v24({{"TALB", utf8_text("a")}, {"TIT2", {}}, {"TPE1", utf8_text("y")}}), {.album = "a"}},
      {"frame_past_body_ends_walk", raw_tag(4, 0, cut_frame), {.album = "a"}},
      {"body_shorter_than_frame_header", raw_tag(4, 0, {'T', 'I', 'T', '2', 0, 0, 0, 1, 0}), {}},
      {"declared_size_clamped_to_buffer", cat({header(4, 0, 1000), ninety}),
       {.title = "Title", .artist = "Artist", .genre = std::string(46, 'g')}},
  };
}

class text_frames : public ::testing::TestWithParam<text_case> {};

TEST_P(text_frames, fill_the_record) {
  const text_case& c = GetParam();
  record r;
  ASSERT_EQ(read_tag(c.image, r), 0);
  // Compares the printed lines instead of the structs, so a failure shows all six texts of both
  // sides at once.
  EXPECT_EQ(show(texts_of(r)), show(c.want));
  EXPECT_EQ(r->format, ID3_FMT_MP3);
  // No case in this table holds an APIC frame, so a picture here would mean that some other frame
  // was taken for one.
  EXPECT_EQ(r->cover, nullptr);
}

INSTANTIATE_TEST_SUITE_P(cases, text_frames, ::testing::ValuesIn(text_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(mp3_read, keeps_fields_no_frame_fills) {
  record r;
  set(&r->artist, "kept");
  set(&r->title, "old");
  set_cover(r, {1, 2}, "image/png");
  // The reader does not reset the record. It replaces what a frame supplies and leaves the rest,
  // so reading into a used record gives a mix of old and new, and a caller wanting the tag alone
  // must start from a fresh one.
  ASSERT_EQ(read_tag(id3v24({{"TIT2", utf8_text("new")}}), r), 0);
  EXPECT_STREQ(r->title, "new");
  EXPECT_STREQ(r->artist, "kept");
  EXPECT_EQ(cover_of(r), (bytes{1, 2}));
  EXPECT_STREQ(r->cover_mime, "image/png");
}

TEST(mp3_read, leaves_the_buffer_unchanged) {
  // An unsynchronised v3 tag is the telling input here: its FF E0 is stored as FF 00 E0, and the
  // zero has to go before the frames are walked. Taking it out in place would change the caller's
  // buffer.
  bytes image = id3v23({{"TIT2", latin1_text("\xff\xe0")}}, {.unsync = true});
  bytes copy = image;
  record r;
  ASSERT_EQ(read_tag(image, r), 0);
  EXPECT_EQ(image, copy);
}

// ==== reader: pictures =================================================================

struct picture_case {
  std::string name;
  bytes content;
  std::optional<bytes> want;  // nullopt: the frame is ignored
  // Left empty for ignored pictures, where the test checks for an empty field directly.
  std::string mime;
};

void PrintTo(const picture_case& c, std::ostream* os) { *os << c.name; }

std::vector<picture_case> picture_cases() {
  using id3b::apic;
  // The encoding byte decides the width of the description's terminator: 1 and 2 need a zero pair
  // at an even distance from the start of the description, while the other values used here, even
  // the undefined 7, take a single zero. A picture needs at least one byte after it. In {1, 'p',
  // 0, 3, 41, 0, 42} the description bytes are 41 00 42, which hold no such pair, so the frame is
  // dropped.
  return {
      {"latin1_description", apic(0, "image/png", str_bytes("abc"), {1, 2, 3}), bytes{1, 2, 3}, "image/png"},
      {"utf8_description", apic(3, "image/jpeg", str_bytes("d\xc3\xa9"), {9}), bytes{9}, "image/jpeg"},
      // 41 00 00 00: the zero pair at distance 1 straddles two characters.
      {"utf16_pairs_aligned", apic(1, "image/png", {0x41, 0x00}, {0x09, 0x08}), bytes{9, 8}, "image/png"},
      {"utf16be_description", apic(2, "image/png", {0x00, 0x41}, {7}), bytes{7}, "image/png"},
      {"utf16_empty_description", apic(1, "image/png", {}, {5, 6}), bytes{5, 6}, "image/png"},
      {"utf16_picture_starting_with_zeros", apic(1, "image/png", {0x41, 0x00}, {0, 0, 0, 1}),
       bytes{0, 0, 0, 1}, "image/png"},
      {"latin1_picture_starting_with_zeros", apic(0, "image/png", {}, {0, 0, 1}), bytes{0, 0, 1},
       "image/png"},
      {"undefined_encoding_single_terminator", apic(7, "image/png", {0x41}, {0, 2}), bytes{0, 2},
       "image/png"},
      {"picture_type_not_examined", apic(0, "image/png", {}, {4}, 0x11), bytes{4}, "image/png"},
      {"empty_mime_is_jpeg", apic(0, "", {}, {1}), bytes{1}, "image/jpeg"},
      {"mime_of_63_kept", apic(0, std::string(63, 'm'), {}, {1}), bytes{1}, std::string(63, 'm')},
      {"mime_of_100_cut_to_63", apic(0, std::string(100, 'm'), {}, {1}), bytes{1}, std::string(63, 'm')},
      {"no_mime_terminator", {0, 'a', 'b', 'c', 'd'}, std::nullopt, ""},
      {"no_room_for_type_and_description", {0, 'p', 'n', 'g', 0, 3}, std::nullopt, ""},
      {"no_description_terminator", {0, 'p', 'n', 'g', 0, 3, 'a', 'b'}, std::nullopt, ""},
      {"utf16_no_terminator_pair", {1, 'p', 0, 3, 0x41, 0, 0x42}, std::nullopt, ""},
      {"no_picture_byte", apic(0, "image/png", str_bytes("d"), {}), std::nullopt, ""},
      {"utf16_no_picture_byte", apic(1, "image/png", {0x41, 0}, {}), std::nullopt, ""},
      {"content_below_four_bytes", {0, 0, 3}, std::nullopt, ""},
  };
}

class pictures : public ::testing::TestWithParam<picture_case> {};

TEST_P(pictures, store_or_ignore) {
  const picture_case& c = GetParam();
  record r;
  ASSERT_EQ(read_tag(id3v24({{"APIC", c.content}, {"TIT2", utf8_text("after")}}), r), 0);
  EXPECT_STREQ(r->title, "after");  // the walk goes on either way
  if (!c.want) {
    EXPECT_EQ(r->cover, nullptr);
    EXPECT_EQ(r->cover_len, 0u);
    EXPECT_EQ(r->has_cover, 0);
    // A refused frame must leave the record as if it had not been there. The case without a
    // picture byte has a well-formed "image/png", which would show up here if the type were stored
    // before the rest was checked.
    EXPECT_STREQ(r->cover_mime, "");
    return;
  }
  EXPECT_EQ(hex(cover_of(r)), hex(*c.want));
  EXPECT_EQ(r->has_cover, 1);
  EXPECT_EQ(r->cover_mime, c.mime);
}

INSTANTIATE_TEST_SUITE_P(cases, pictures, ::testing::ValuesIn(picture_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(mp3_read_picture, last_accepted_picture_wins) {
  record r;
  // The third frame has 3 bytes of content, too few to be a picture, and must not clear the one
  // accepted before it. Between the first two the later one wins, whatever their picture types 3
  // and 0 say.
  ASSERT_EQ(read_tag(id3v24({{"APIC", id3b::apic(0, "image/png", {}, {1}, 3)},
                             {"APIC", id3b::apic(0, "image/gif", {}, {2, 2}, 0)},
                             {"APIC", {0, 'x', 'y'}}}),
                     r),
            0);
  EXPECT_EQ(cover_of(r), (bytes{2, 2}));
  EXPECT_STREQ(r->cover_mime, "image/gif");
}

TEST(mp3_read_picture, replaces_a_picture_already_held) {
  record r;
  set_cover(r, {7, 7, 7}, "image/gif");
  // The new picture is shorter than the old and has no MIME type, so a length of 3 or the type
  // "image/gif" left from before would show in the checks below.
  ASSERT_EQ(read_tag(id3v24({{"APIC", id3b::apic(3, "", {}, {5})}}), r), 0);
  EXPECT_EQ(cover_of(r), (bytes{5}));
  EXPECT_STREQ(r->cover_mime, "image/jpeg");
}

TEST(mp3_read_picture, frame_unsync_reaches_picture_bytes) {
  // FF 00 00 -> FF 00, FF FF 00 -> FF FF, FF 00 FF 00 -> FF FF.
  bytes stored = cat({id3b::apic(3, "image/png", {}, {}), {0xff, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff, 0x00,
                                                         0xff, 0x00, 0x41, 0xff}});
  record r;
  ASSERT_EQ(read_tag(id3v24({{"APIC", stored, 0x02}}), r), 0);
  // The 12 stored bytes lose four zeros and give 8. The final FF has nothing behind it and must be
  // kept without looking at a next byte.
  EXPECT_EQ(hex(cover_of(r)), "ff 00 ff ff ff ff 41 ff");
}

TEST(mp3_read_picture, tag_unsync_v3_reaches_picture_bytes) {
  // Holds an FF E0 pair that the stored form splits, a plain zero that must survive, and a final
  // FF with the padding zeros behind it, where dropping a zero must not cost the picture a byte.
  bytes picture = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0xff};
  record r;
  ASSERT_EQ(read_tag(id3v23({{"APIC", id3b::apic(0, "image/jpeg", str_bytes("d"), picture)}},
                            {.padding = 4, .unsync = true}),
                     r),
            0);
  EXPECT_EQ(hex(cover_of(r)), hex(picture));
}

// ==== writer ======================================================================

// A new file as the writer makes it: a v4 tag of the frames and 1024 bytes
// of padding, then the rest.
bytes new_file(const std::vector<frame>& frames, const bytes& rest) {
  return id3v24(frames, {.padding = 1024, .after = rest});
}

// Starts with a frame sync, so a file made of it alone carries no tag. The FF 00 further on would
// lose its zero if the reversal of unsynchronisation ran over into the audio.
const bytes audio = {0xff, 0xfb, 0x90, 0x64, 0x00, 0x11, 0x22, 0x33, 0xff, 0x00, 0x44};

// One file path in a directory of its own, which lets tests list the directory and notice anything
// left beside the file. The member dir must stay ahead of path, because path is initialised from
// it.
struct scratch_file {
  testutil::scratch_dir dir;
  std::string path = dir.file("a.mp3");
};

// Writes `old`, rewrites it from `r`, and returns the new content.
bytes rewrite(const bytes& old, record& r) {
  scratch_file f;
  testutil::write_file(f.path, old);
  id3_clear_error();
  EXPECT_EQ(id3_mp3_write(f.path.c_str(), r.get(), 0), 0) << id3_last_error();
  // The directory must hold the file and nothing else, so a temporary file that outlives a
  // successful write fails each test that goes through here.
  EXPECT_EQ(testutil::list_dir(f.dir.path()), std::vector<std::string>{"a.mp3"});
  return testutil::read_file(f.path);
}

TEST(mp3_write, title_hi_byte_for_byte) {
  record r;
  set(&r->title, "Hi");
  // The old tag differs from the new one in all that must not carry over: a title, a COMM frame
  // for which the record has no field, and 7 bytes of padding.
  bytes old = id3v24({{"TIT2", utf8_text("Old")}, {"COMM", utf8_text("drop me")}}, {.padding = 7, .after = audio});
  // The size bytes 08 0D are synchsafe: 8 * 128 + 13 = 1037, which is the 13 bytes of the TIT2
  // frame plus 1024 of padding. The frame's own size is 3, the encoding byte and "Hi".
  bytes want = cat({{0x49, 0x44, 0x33, 0x04, 0x00, 0x00, 0x00, 0x00, 0x08, 0x0d},
                    {0x54, 0x49, 0x54, 0x32, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x48, 0x69},
                    repeat(0, 1024),
                    audio});
  EXPECT_EQ(hex(rewrite(old, r)), hex(want));
}

TEST(mp3_write, empty_record_gives_header_and_padding) {
  record r;
  // Here 08 00 is 8 * 128 = 1024, the padding alone. The old title is gone: this writer puts out
  // what the record holds and does not merge it with the tag in the file.
  bytes want = cat({{0x49, 0x44, 0x33, 0x04, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}, repeat(0, 1024), audio});
  EXPECT_EQ(hex(rewrite(id3v23({{"TIT2", latin1_text("x")}}, {.after = audio}), r)), hex(want));
}

struct record_case {
  std::string name;
  texts in;
  // Without a value no cover is set and the pointer stays null; with empty bytes set_cover stores
  // a real pointer with length 0. Both must lead to no APIC frame, but by different checks.
  std::optional<bytes> cover;
  // Takes effect only together with a cover, since the test hands it to set_cover.
  std::string mime;
  std::vector<frame> want;
};

void PrintTo(const record_case& c, std::ostream* os) { *os << c.name; }

std::vector<record_case> record_cases() {
  // The last byte is FF and the zero padding comes right after it, a place where unsynchronisation
  // would add a byte. The expected frame holds the picture bytes unchanged.
  bytes pic = {0x89, 'P', 'N', 'G', 0x00, 0xff};
  // The frames come in a fixed order, whatever the old file had. A date gives TDRC as it stands,
  // and also TYER with its first four bytes when it has that many: "2024-05-01" gives 2024, while
  // "202" and "99" give no year. An empty text is still written, as a frame of size 1 with just
  // the encoding byte, so that it reads back as empty and not as absent.
  return {
      {"every_field_in_order",
       {"T\xc3\xaftle", "Artist", "Album", "Genre", "2024-05-01", "3/12"},
       pic,
       "image/png",
       {{"TIT2", utf8_text("T\xc3\xaftle")},
        {"TPE1", utf8_text("Artist")},
        {"TALB", utf8_text("Album")},
        {"TCON", utf8_text("Genre")},
        {"TDRC", utf8_text("2024-05-01")},
        {"TYER", utf8_text("2024")},
        {"TRCK", utf8_text("3/12")},
        {"APIC", id3b::apic(3, "image/png", {}, pic)}}},
      {"year_alone", {.date = "2024"}, {}, "", {{"TDRC", utf8_text("2024")}, {"TYER", utf8_text("2024")}}},
      {"short_date_has_no_year", {.date = "99"}, {}, "", {{"TDRC", utf8_text("99")}}},
      {"three_byte_date_has_no_year", {.date = "202"}, {}, "", {{"TDRC", utf8_text("202")}}},
      {"empty_date", {.date = ""}, {}, "", {{"TDRC", bytes{3}}}},
      {"empty_texts_give_frames_of_size_1",
       {"", "", "", "", std::nullopt, ""},
       {},
       "",
       {{"TIT2", bytes{3}}, {"TPE1", bytes{3}}, {"TALB", bytes{3}}, {"TCON", bytes{3}}, {"TRCK", bytes{3}}}},
      {"track_alone", {.track = "7"}, {}, "", {{"TRCK", utf8_text("7")}}},
      {"picture_without_mime_is_jpeg", {}, pic, "", {{"APIC", id3b::apic(3, "image/jpeg", {}, pic)}}},
      {"picture_of_zero_bytes_not_written", {.title = "t"}, bytes{}, "image/png", {{"TIT2", utf8_text("t")}}},
  };
}

class write_record : public ::testing::TestWithParam<record_case> {};

TEST_P(write_record, frames_byte_for_byte) {
  const record_case& c = GetParam();
  record r;
  // This array and the next run in parallel: entry i of one is stored into field i of the other,
  // so a change to either order has to be made in both.
  const std::optional<std::string>* in[] = {&c.in.title, &c.in.artist, &c.in.album,
                                            &c.in.genre, &c.in.date,   &c.in.track};
  char** fields[] = {&r->title, &r->artist, &r->album, &r->genre, &r->date, &r->track};
  // Absent texts are skipped rather than set to "", because a null field writes no frame and an
  // empty one does.
  for (int i = 0; i < 6; i++)
    if (*in[i]) set(fields[i], **in[i]);
  if (c.cover) set_cover(r, *c.cover, c.mime);
  EXPECT_EQ(hex(rewrite(id3v24({}, {.after = audio}), r)), hex(new_file(c.want, audio)));
}

INSTANTIATE_TEST_SUITE_P(cases, write_record, ::testing::ValuesIn(record_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(mp3_write, picture_written_whatever_has_cover_says) {
  record r;
  set_cover(r, {1, 2}, "image/png");
  // The flag is cleared while pointer and length stay, which shows that the writer goes by those
  // two and not by has_cover.
  r->has_cover = 0;
  EXPECT_EQ(rewrite(audio, r), new_file({{"APIC", id3b::apic(3, "image/png", {}, {1, 2})}}, audio));
}

TEST(mp3_write, null_cover_with_a_length_writes_no_picture) {
  record r;
  // A length without a pointer: the writer must test the pointer too before it sizes or copies a
  // picture.
  r->cover_len = 5;
  std::strcpy(r->cover_mime, "image/png");
  EXPECT_EQ(rewrite(audio, r), new_file({}, audio));
}

TEST(mp3_write, mime_filling_the_whole_field_is_read_within_it) {
  record r;
  set_cover(r, {1}, "");
  // Fills the field to its last byte, so a search for the end of the text has to stop at the size
  // of the field. The expected frame holds exactly that many letters.
  std::memset(r->cover_mime, 'm', sizeof r->cover_mime);  // no terminator
  EXPECT_EQ(rewrite(audio, r),
            new_file({{"APIC", id3b::apic(3, std::string(sizeof r->cover_mime, 'm'), {}, {1})}}, audio));
}

struct old_file_case {
  std::string name;
  bytes old;
  bytes kept;  // what follows the new tag
};

void PrintTo(const old_file_case& c, std::ostream* os) { *os << c.name; }

// Pairs of an old file and the bytes that must survive behind the new tag. These rules are those
// of id3_mp3_write, which lets a tag declared longer than the file take the rest of it. The
// path-level id3_write is stricter, and a test further down covers that.
std::vector<old_file_case> old_file_cases() {
  // An ID3v1 tag is the last 128 bytes of a file, here 3 + 125. The writer treats it as part of
  // what follows and neither updates nor drops it.
  bytes v1 = cat({str_bytes("TAG"), repeat('v', 125)});
  bytes v4 = id3v24({{"TIT2", utf8_text("x")}});
  // The size in the footer repeats that of the header and leaves out the 10 header bytes, hence
  // the subtraction. It is taken from a tag with the same frame as the case that uses the footer.
  bytes footer = cat({str_bytes("3DI"), {4, 0, 0x10}, testutil::synchsafe(uint32_t(v4.size() - 10))});
  // In the second overlong case the header asks for a body of 5 bytes and a footer: 10 + 5 + 10 =
  // 25 bytes, where the file has 20, so nothing is kept. At the other end, 9 bytes that begin with
  // "ID3" are too few for a header and count as content.
  return {
      {"v4_tag_removed", id3v24({{"TIT2", utf8_text("x")}}, {.padding = 300, .after = audio}), audio},
      {"v3_tag_with_ext_header_and_unsync_removed",
       id3v23({{"TIT2", latin1_text("\xff\xe0")}}, {.ext = id3b::ext_v3(bytes(6)), .unsync = true, .after = audio}),
       audio},
      {"footer_removed_with_tag", id3v24({{"TIT2", utf8_text("x")}}, {.flags = 0x10, .after = cat({footer, audio})}),
       audio},
      {"version_not_examined", id3b::id3v2(2, {{"TT2", latin1_text("x")}}, {.after = audio}), audio},
      {"declared_beyond_file_takes_it_all", cat({id3b::header(4, 0, 5000), audio}), {}},
      {"footer_beyond_file_takes_it_all", cat({id3b::header(4, 0x10, 5), repeat(1, 10)}), {}},
      {"id3v1_at_end_kept", cat({v4, audio, v1}), cat({audio, v1})},
      {"plain_mpeg_kept_whole", audio, audio},
      {"short_id3_start_kept_whole", str_bytes("ID3\x04"), str_bytes("ID3\x04")},
      {"nine_bytes_kept_whole", cat({str_bytes("ID3"), {4, 0, 0, 0, 0, 0}}), cat({str_bytes("ID3"), {4, 0, 0, 0, 0, 0}})},
      {"empty_file", {}, {}},
  };
}

class write_over : public ::testing::TestWithParam<old_file_case> {};

TEST_P(write_over, keeps_what_follows_the_old_tag) {
  const old_file_case& c = GetParam();
  record r;
  set(&r->title, "Hi");
  EXPECT_EQ(hex(rewrite(c.old, r)), hex(new_file({{"TIT2", utf8_text("Hi")}}, c.kept)));
}

INSTANTIATE_TEST_SUITE_P(cases, write_over, ::testing::ValuesIn(old_file_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(mp3_write, read_back_gives_the_record) {
  for (const char* mime : {"image/png", ""}) {
    record r;
    set(&r->title, "T\xc3\xaftle");
    set(&r->artist, "\xe2\x82\xac rtist");
    set(&r->album, "");
    set(&r->genre, "(13)");
    set(&r->date, "2024-05-01");
    set(&r->track, "3/12");
    // The picture has zeros right after its first two bytes and an FF at the end, so a wrong guess
    // at where the description ends or any unsynchronising on the way would change it.
    set_cover(r, {0xff, 0xd8, 0x00, 0x00, 0xff}, mime);
    bytes written = rewrite(id3v23({{"TIT2", latin1_text("old")}}, {.after = audio}), r);

    record back;
    ASSERT_EQ(read_tag(written, back), 0);
    // The date leaves as TDRC 2024-05-01 and TYER 2024, and the full one has to win on the way
    // back. The empty album must return as "" and not as null.
    EXPECT_EQ(texts_of(back), texts_of(r));
    EXPECT_EQ(cover_of(back), cover_of(r));
    // An empty type does not survive the round trip: the frame is written with "image/jpeg", and
    // that is what comes back.
    EXPECT_STREQ(back->cover_mime, mime[0] ? mime : "image/jpeg");
    EXPECT_EQ(back->has_cover, 1);
  }
}

TEST(mp3_write, missing_file_keeps_the_loader_message) {
  scratch_file f;
  record r;
  set(&r->title, "x");
  id3_clear_error();
  EXPECT_EQ(id3_mp3_write(f.path.c_str(), r.get(), 0), -1);
  EXPECT_NE(std::string(id3_last_error()), "");
  // A general text set over the loader's message would hide why the file could not be read.
  EXPECT_NE(std::string(id3_last_error()), "mp3 write failed");
  // The write fails at loading, before anything is created, so neither the target nor a temporary
  // file may appear.
  EXPECT_TRUE(testutil::list_dir(f.dir.path()).empty());
}

TEST(mp3_write, failed_replacement_keeps_its_message_and_the_file) {
  scratch_file f;
  bytes old = id3v24({{"TIT2", utf8_text("old")}}, {.after = audio});
  testutil::write_file(f.path, old);
  // A directory where the temporary file would go makes the replacement fail.
  std::string tmp = f.path + ".mirelune-tmp." + std::to_string(getpid());
  // The test depends on the writer building its temporary name in just this way, from the path, a
  // fixed infix and the process id. If that scheme changes, this directory stands in nobody's way,
  // the write succeeds and the test fails.
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  record r;
  set(&r->title, "new");
  id3_clear_error();
  EXPECT_EQ(id3_mp3_write(f.path.c_str(), r.get(), 0), -1);
  EXPECT_NE(std::string(id3_last_error()), "");
  EXPECT_NE(std::string(id3_last_error()), "mp3 write failed");
  EXPECT_EQ(testutil::read_file(f.path), old);
}

TEST(mp3_write, null_arguments_are_refused) {
  scratch_file f;
  testutil::write_file(f.path, audio);
  record r;
  id3_clear_error();
  EXPECT_EQ(id3_mp3_write(nullptr, r.get(), 0), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
  id3_clear_error();
  EXPECT_EQ(id3_mp3_write(f.path.c_str(), nullptr, 0), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
  // Both refused calls must return before the file is touched.
  EXPECT_EQ(testutil::read_file(f.path), audio);
}

// A tag of 2^28 bytes or more has no synchsafe size. The picture block is
// allocated but never touched, so the pages cost nothing unless the writer
// wrongly starts to copy them.
TEST(mp3_write, tag_reaching_2_to_28_bytes_is_refused) {
  // Four size bytes of seven bits each reach 268435455 at most, so this is the first size that
  // cannot be written. The 23 bytes counted for the APIC frame are 10 of header, 1 of encoding, 9
  // + 1 of MIME type, 1 of picture type and 1 for the end of an empty description.
  const uint64_t limit = uint64_t{1} << 28;
  // TIT2 "Hi" is 13 bytes, an APIC frame with "image/png" 23 plus the
  // picture, and the padding 1024: together exactly 2^28.
  const uint64_t picture = limit - 1024 - 13 - 23;
  // The block belongs to this pointer, and the record merely borrows it. That is why it does not
  // go through set_cover, which would also copy all of it.
  std::unique_ptr<uint8_t, decltype(&std::free)> block(static_cast<uint8_t*>(std::calloc(picture, 1)),
                                                       &std::free);
  ASSERT_NE(block, nullptr);
  scratch_file f;
  bytes old = id3v24({{"TIT2", utf8_text("old")}}, {.after = audio});
  testutil::write_file(f.path, old);

  record r;
  set(&r->title, "Hi");
  std::strcpy(r->cover_mime, "image/png");
  // From here until the pointer is taken out again the checks must be EXPECT ones. An ASSERT that
  // returned early would let the record's destructor free the block, and then the unique_ptr would
  // free it once more.
  r->cover = block.get();
  r->cover_len = picture;
  id3_clear_error();
  EXPECT_EQ(id3_mp3_write(f.path.c_str(), r.get(), 0), -1);
  EXPECT_STREQ(id3_last_error(), "tag too large for ID3v2");

  // A length whose frame size would wrap around 64 bits.
  r->cover_len = UINT64_MAX - 5;
  // With the 13 bytes that stand before the picture in the frame, UINT64_MAX - 5 + 13 wraps around
  // to 7. A limit tested after such a sum would let the tag pass as tiny, so the length has to be
  // checked before it is added.
  id3_clear_error();
  EXPECT_EQ(id3_mp3_write(f.path.c_str(), r.get(), 0), -1);
  EXPECT_STREQ(id3_last_error(), "tag too large for ID3v2");

  r->cover = nullptr;  // the block is not the record's to free
  r->cover_len = 0;
  EXPECT_EQ(testutil::read_file(f.path), old);
  EXPECT_EQ(testutil::list_dir(f.dir.path()), std::vector<std::string>{"a.mp3"});
}

// ==== bounded reads and streamed writes ===========================================
//
// The path-level reads fetch only what the reader looks at; they must give
// exactly what the reader gives over the whole file image.

// A fixed pseudo-random fill: no zero runs to stand in for terminators,
// and FF bytes followed by zeros and by sync-like bytes now and then.
bytes noise(size_t n, uint32_t seed = 12345) {
  bytes b(n);
  for (auto& c : b) {
    // The 32-bit unsigned product wraps by definition, so the sequence is the same on each
    // platform and a failing case can be repeated. Different seeds keep picture, audio and filler
    // from being equal stretches of bytes.
    seed = seed * 1103515245 + 12345;
    // Takes bits 16 to 23, since the low bits of such a generator repeat quickly; the lowest one
    // just alternates.
    c = uint8_t(seed >> 16);
  }
  return b;
}

// The same without zero bytes, for MIME types and descriptions.
bytes no_zeros(size_t n, uint32_t seed = 777) {
  // Changes zeros alone, so the bytes stay those of noise for the same seed and no accidental zero
  // can end a description early.
  bytes b = noise(n, seed);
  for (auto& c : b)
    if (c == 0) c = 'z';
  return b;
}

// Bytes this process has asked of files so far.
uint64_t bytes_read_so_far() {
  // On Linux this counter grows with what read calls return, whether it comes from disk or from
  // the page cache, so a file written a moment ago is counted like any other. It covers the whole
  // process, which is why callers take the difference around a single call.
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return 0;
  char key[64];
  unsigned long long value = 0, rchar = 0;
  // Reads the pairs of name and number, with the name limited to 63 characters so that it fits the
  // array with its NUL. The loop ends at the first line that does not match or at the end of the
  // file.
  while (std::fscanf(f, "%63s %llu", key, &value) == 2)
    if (std::strcmp(key, "rchar:") == 0) rchar = value;
  std::fclose(f);
  return rchar;
}

// What a road gives: the JSON or the message, and the picture bytes or the
// message of a cover extraction.
struct outcome {
  std::string json;
  // Holds either the raw picture bytes or a text that starts with "error: ".
  std::string cover;
  bool operator==(const outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const outcome& o) {
  os << o.json << " / cover: ";
  if (o.cover.rfind("error: ", 0) == 0) return os << o.cover;
  // Gives the size and not the bytes, as a failed comparison would otherwise print hundreds of
  // thousands of them.
  return os << o.cover.size() << " bytes";
}

// Must be called right after the call that failed, because the next library call may replace the
// message.
std::string error_text() { return std::string("error: ") + id3_last_error(); }

// The whole-image road: the file loaded whole and read by the exported reader.
outcome whole_road(const std::string& path) {
  outcome o;
  uint64_t len = 0;
  id3_clear_error();
  // The loaded image is released through free when the function ends, on the error returns as
  // well.
  std::unique_ptr<uint8_t, decltype(&std::free)> image(id3_slurp(path.c_str(), &len), &std::free);
  if (!image) {
    o.json = o.cover = error_text();
    return o;
  }
  record r;
  int fmt = id3_detect_fmt(image.get(), len);
  r->format = fmt;
  int rc = -1;
  if (fmt == ID3_FMT_MP3)
    rc = id3_mp3_read(image.get(), size_t(len), r.get());
  else
    id3_set_error("unsupported or unrecognized format");
  if (rc != 0) {
    // A failed read fails for both purposes, so the same message stands for the JSON and for the
    // cover, as it must when id3_read and id3_extract_cover are each run on the file.
    o.json = o.cover = error_text();
    return o;
  }
  o.json = testutil::take_json(id3_tags_to_json(r.get()));
  // A picture of length 0 counts as none. The message in the other branch has to be word for word
  // the one id3_extract_cover gives, since the two outcomes are compared as strings.
  if (r->cover && r->cover_len)
    o.cover.assign(reinterpret_cast<const char*>(r->cover), size_t(r->cover_len));
  else
    o.cover = "error: no cover art";
  return o;
}

// The path-level road.
outcome path_road(const std::string& path, const std::string& cover_out) {
  outcome o;
  char* json = id3_read(path.c_str());
  o.json = json ? testutil::take_json(json) : error_text();
  // Removes the output of an earlier run first, so that bytes read back below come from this
  // extraction.
  std::remove(cover_out.c_str());
  if (id3_extract_cover(path.c_str(), cover_out.c_str()) == 0) {
    bytes b = testutil::read_file(cover_out);
    o.cover.assign(b.begin(), b.end());
  } else {
    o.cover = error_text();
  }
  return o;
}

struct file_case {
  std::string name;
  bytes file;
};

void PrintTo(const file_case& c, std::ostream* os) { *os << c.name; }

// A v4 APIC frame with a data length indicator ahead of the content.
frame with_dli(const std::string& id, const bytes& content, bool unsync = false) {
  // The indicator holds the size of the content before unsynchronisation, as a synchsafe number.
  bytes stored = cat({testutil::synchsafe(uint32_t(content.size())), content});
  // The indicator goes in before the encoding, so it is unsynchronised together with the content,
  // and a reader has to undo the two in the opposite order. Flag 0x03 joins 0x02 for
  // unsynchronisation and 0x01 for the indicator.
  if (unsync) return {id, id3b::unsync_encode(stored), 0x03};
  return {id, stored, 0x01};
}

// Files whose reading tests the bounds of what is fetched: pictures whose
// terminators lie beyond the first bytes fetched of them, frames beyond
// the first fetch of the file, and the layouts where the whole bytes
// decide.
std::vector<file_case> bounded_cases() {
  using id3b::apic;
  using id3b::frames_bytes;
  using id3b::header;
  // Long enough to lie far beyond a first fetch, and with FF 00 and FF E0 pairs turning up in the
  // noise, so the cases with unsynchronisation have something to undo inside the picture.
  const bytes big = cat({{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10}, noise(300000)});
  const bytes small = {0x89, 'P', 'N', 'G', 0xff, 0x00, 0xff, 0xe0};
  const bytes tail = cat({{0xff, 0xfb, 0x90, 0x64}, noise(20000, 99)});
  const frame title = {"TIT2", utf8_text("Title")};
  const frame artist = {"TPE1", latin1_text("Artist")};
  // 00 41 41 00 repeated: every aligned pair holds a letter, while the
  // pairs in between are zero pairs that must not end the description.
  bytes straddling;
  // Gives 1200 bytes, an even count, so the real terminator after them is aligned. The last letter
  // pair ends in 00, which makes three zeros in a row; a search that ignored alignment would end
  // the description inside them and put a zero in front of the picture.
  for (int i = 0; i < 300; i++) testutil::append(straddling, {0x00, 0x41, 0x41, 0x00});
  bytes sync_like;  // FF E0 pairs, which unsynchronisation splits with a zero
  // The 15000 bytes grow to 20000 when stored, with 5000 inserted zeros that a search over the
  // stored bytes would take for terminators.
  for (int i = 0; i < 5000; i++) testutil::append(sync_like, {0xff, 0xe0, 'a'});
  const std::string long_mime = "image/" + std::string(5000, 'x');
  const bytes skipped_frame = noise(6000, 5);  // pushes what follows beyond the first fetch
  bytes cut_tag = id3v24({title, {"APIC", apic(0, "image/png", {}, big)}});
  // The cut takes the end of the picture away, while the tag header and the frame header go on
  // declaring the full sizes.
  cut_tag.resize(cut_tag.size() - 1000);
  // The rows state no expected result: whole and bounded reading must agree, whatever it is. The
  // UTF-16 description of 3001 bytes uses this. Its odd length puts the two zeros of the
  // terminator into two different aligned pairs, so the search goes on into the picture, and the
  // bounded read must follow it there.
  return {
      {"big_picture_short_description",
       cat({id3v24({title, {"APIC", apic(3, "image/jpeg", str_bytes("d"), big)}, artist}), tail})},
      {"description_longer_than_prefix",
       cat({id3v24({{"APIC", apic(0, "image/jpeg", no_zeros(1000), big)}, title}), tail})},
      {"description_beyond_first_fetch",
       cat({id3v24({{"APIC", apic(3, "image/jpeg", no_zeros(9000), big)}, title}), tail})},
      {"utf16_long_description",
       cat({id3v23({{"APIC", apic(1, "image/png", no_zeros(3001), big)}, artist}), tail})},
      {"utf16_straddling_zero_pairs",
       cat({id3v24({{"APIC", apic(1, "image/png", straddling, big)}, title}), tail})},
      {"utf16be_straddling_zero_pairs_small_picture",
       cat({id3v24({{"APIC", apic(2, "image/png", straddling, small)}, title}), tail})},
      {"mime_beyond_first_fetch", cat({id3v24({{"APIC", apic(0, long_mime, {}, big)}, title}), tail})},
      {"no_mime_terminator_long", cat({id3v24({{"APIC", cat({{0}, no_zeros(20000)})}, title}), tail})},
      {"no_description_terminator_long",
       cat({id3v24({{"APIC", cat({{0}, str_bytes("image/png"), {0, 3}, no_zeros(20000)})}, title}), tail})},
      {"utf16_no_terminator_pair_long",
       cat({id3v24({{"APIC", cat({{1}, str_bytes("image/png"), {0, 3}, straddling})}, title}), tail})},
      {"terminator_is_last_byte_long",
       cat({id3v24({{"APIC", apic(0, "image/png", no_zeros(700), {})}, title}), tail})},
      {"picture_of_zeros", cat({id3v24({{"APIC", apic(1, "image/png", {}, bytes(5000))}, title}), tail})},
      {"frames_after_a_big_skipped_frame",
       cat({id3v24({{"PRIV", skipped_frame}, {"APIC", apic(0, "image/gif", str_bytes("x"), big)},
                    title, artist, {"TDRC", utf8_text("2020-01-02")}}),
            tail})},
      {"two_pictures_last_one_beyond_first_fetch",
       cat({id3v24({{"APIC", apic(0, "image/png", {}, big)}, title,
                    {"APIC", apic(3, "image/webp", str_bytes("back"), small, 4)}}),
            tail})},
      {"broken_picture_after_a_good_one",
       cat({id3v24({{"APIC", apic(0, "image/png", {}, big)}, {"APIC", cat({{0}, no_zeros(9000)})}}), tail})},
      {"texts_ignored_and_kept_beyond_first_fetch",
       cat({id3v24({{"TXXX", utf8_text(std::string(8000, 'x'))}, {"TPE2", utf8_text(std::string(8000, 'b'))},
                    {"TALB", utf8_text(std::string(9000, 'a'))}, {"TYER", utf8_text("1999")}}),
            tail})},
      {"v3_tag_unsync_big_picture",
       cat({id3v23({title, {"APIC", apic(0, "image/jpeg", str_bytes("front"), big)}, artist}, {.unsync = true}),
            tail})},
      {"v3_tag_unsync_with_ext_header",
       cat({id3v23({{"APIC", apic(1, "image/png", no_zeros(400), big)}, title},
                   {.ext = id3b::ext_v3(bytes(6)), .padding = 100, .unsync = true}),
            tail})},
      {"v4_frame_unsync_picture",
       cat({id3v24({{"APIC", id3b::unsync_encode(apic(0, "image/jpeg", no_zeros(600), big)), 0x02}, title}),
            tail})},
      {"v4_frame_unsync_description_hides_terminator",
       // The stored description ends FF 00 00: the first zero goes with the
       // reversal, so the picture starts one byte later than in the stored
       // bytes.
       cat({id3v24({{"APIC", cat({{0}, str_bytes("image/png"), {0, 3, 'd', 0xff, 0x00, 0x00, 'e', 0}, big}), 0x02},
                    title}),
            tail})},
      {"v4_dli_picture", cat({id3v24({with_dli("APIC", apic(0, "image/png", no_zeros(500), big)), title}), tail})},
      {"v4_dli_and_unsync_picture",
       cat({id3v24({with_dli("APIC", apic(3, "image/png", str_bytes("d"), big), true), title}), tail})},
      // Only the content after the indicator holds the terminators; here
      // it holds none, and the zeros of the indicator must not pass for them.
      {"v4_dli_no_description_terminator_long",
       cat({id3v24({with_dli("APIC", cat({{0}, str_bytes("image/png"), {0, 3}, no_zeros(20000)})), title}),
            tail})},
      // The zeros that the stored form inserts after FF are not terminators;
      // after the reversal there are none.
      {"v4_frame_unsync_no_terminator",
       cat({id3v24({{"APIC", id3b::unsync_encode(cat({{0}, str_bytes("image/png"), {0, 3}, sync_like})), 0x02},
                    title}),
            tail})},
      {"v4_dli_text", cat({id3v24({with_dli("TIT2", utf8_text("Dli title")), artist}), tail})},
      {"v4_compressed_picture_skipped",
       cat({id3v24({{"APIC", apic(0, "image/png", {}, small)}, {"APIC", apic(0, "image/gif", {}, big), 0x08}, title}),
            tail})},
      {"v3_encrypted_picture_skipped",
       cat({id3v23({{"APIC", apic(0, "image/gif", {}, big), 0x40}, artist}), tail})},
      {"v4_ext_header_and_picture",
       cat({id3v24({{"APIC", apic(0, "image/png", {}, big)}, title}, {.ext = id3b::ext_v4(bytes(10))}), tail})},
      {"tag_clamped_by_file_end",
       cat({header(4, 0, 1000000), frames_bytes(4, {title, {"APIC", apic(0, "image/png", str_bytes("c"), big)}})})},
      {"tag_clamped_inside_picture", cut_tag},
      {"v3_unsync_tag_clamped", cat({header(3, 0x80, 1000000), id3b::unsync_encode(frames_bytes(3, {artist}))})},
      {"frame_sync_only", cat({{0xff, 0xfb, 0x90, 0x64}, noise(50000)})},
      {"frame_sync_two_bytes_then_zeros", cat({{0xff, 0xfb}, bytes(20)})},
      {"header_only_file", header(4, 0, 0)},
      {"empty_file", {}},
      {"nine_bytes_of_id3", cat({str_bytes("ID3"), {4, 0, 0, 0, 0, 0}})},
      {"no_id3_no_sync", str_bytes("RIFF....WAVEfmt ")},
  };
}

// Every byte fixture of this file, made into files.
std::vector<file_case> all_file_cases() {
  // The prefixes are needed for unique test names, as the tables were written apart and share
  // some: "empty_file" occurs both among the old files and among the bounded cases.
  std::vector<file_case> all;
  for (const signature_case& c : signature_cases) all.push_back({std::string("signature_") + c.name, c.image});
  for (const text_case& c : text_cases()) all.push_back({"text_" + c.name, c.image});
  // Wraps the content in the same tag as the test of the pictures does, so the text after the
  // frame shows whether both roads walk on past a refused picture.
  for (const picture_case& c : picture_cases())
    all.push_back({"picture_" + c.name, id3v24({{"APIC", c.content}, {"TIT2", utf8_text("after")}})});
  for (const old_file_case& c : old_file_cases()) all.push_back({"old_file_" + c.name, c.old});
  // The loop variable is not const, so the file bytes can be moved out of the temporary table;
  // several of them are over 300000 bytes long.
  for (file_case& c : bounded_cases()) all.push_back({"bounded_" + c.name, std::move(c.file)});
  return all;
}

class read_roads : public ::testing::TestWithParam<file_case> {};

TEST_P(read_roads, bounded_read_equals_whole_image_read) {
  scratch_file f;
  testutil::write_file(f.path, GetParam().file);
  outcome whole = whole_road(f.path);
  outcome bounded = path_road(f.path, f.dir.file("cover.out"));
  // This proves only that the roads agree. What the right answer is comes from the tests above
  // that compare id3_mp3_read with fixed values.
  EXPECT_EQ(bounded, whole);
}

INSTANTIATE_TEST_SUITE_P(fixtures, read_roads, ::testing::ValuesIn(all_file_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(read_roads, missing_and_directory_paths_give_the_loader_messages) {
  scratch_file f;
  // The first path was not created and so does not exist; the second is a directory.
  for (const std::string& path : {f.path, f.dir.path()}) {
    outcome whole = whole_road(path);
    outcome bounded = path_road(path, f.dir.file("cover.out"));
    EXPECT_EQ(bounded, whole) << path;
    // A search by rfind from position 0 can match at the start or not at all, so anything but npos
    // means that the message begins with this text.
    EXPECT_NE(bounded.json.rfind("error: cannot open: ", 0), std::string::npos) << bounded.json;
  }
}

// A read for JSON fetches nothing of a large picture, however long the
// audio; a cover extraction fetches the tag region and no audio.
TEST(read_roads, json_read_leaves_the_picture_unread) {
  const bytes picture = cat({{0xff, 0xd8, 0xff, 0xe0}, noise(300000)});
  // Hides the short sample of the same name. It is about ten times as long as the picture, so
  // reading it could not stay within any of the limits below.
  const bytes audio = cat({{0xff, 0xfb, 0x90, 0x64}, noise(3000000, 7)});
  struct layout_case {
    const char* name;
    bytes tag;
  };
  // Each layout makes it harder to learn that there is a picture without fetching it: a frame to
  // reach behind it, a description of 2000 bytes to get through, and an indicator ahead of the
  // content.
  const layout_case cases[] = {
      {"v4", id3v24({{"TIT2", utf8_text("Title")}, {"APIC", id3b::apic(3, "image/jpeg", {}, picture)},
                     {"TRCK", utf8_text("1")}},
                    {.padding = 2048})},
      {"v3_long_description",
       id3v23({{"APIC", id3b::apic(1, "image/jpeg", no_zeros(2000), picture)}, {"TPE1", latin1_text("A")}})},
      {"v4_dli", id3v24({with_dli("APIC", id3b::apic(0, "image/png", {}, picture)), {"TIT2", utf8_text("T")}})},
  };
  for (const layout_case& c : cases) {
    scratch_file f;
    testutil::write_file(f.path, cat({c.tag, audio}));

    // Between this and the second count only the call under test may touch files. The read of the
    // counter file is itself counted, a small amount that the limits leave room for.
    uint64_t before = bytes_read_so_far();
    char* json = id3_read(f.path.c_str());
    uint64_t used = bytes_read_so_far() - before;
    ASSERT_NE(json, nullptr) << c.name << ": " << id3_last_error();
    EXPECT_NE(std::strstr(json, "\"has_cover\":true"), nullptr) << c.name << ": " << json;
    id3_free_string(json);
    // The limit is 16384 bytes against a picture of 300004, so fetching the picture even once
    // would break it. It still leaves room for the headers, the texts and the long description.
    EXPECT_LT(used, 16u * 1024) << c.name;

    before = bytes_read_so_far();
    ASSERT_EQ(id3_extract_cover(f.path.c_str(), f.dir.file("cover.out").c_str()), 0) << id3_last_error();
    used = bytes_read_so_far() - before;
    EXPECT_EQ(testutil::read_file(f.dir.file("cover.out")), picture) << c.name;
    // The lower bound shows that the counter works: where it cannot be read, both counts are 0 and
    // the upper bounds alone would pass.
    EXPECT_GE(used, picture.size()) << c.name;
    // Allows the whole tag and 8192 bytes more, far less than the audio behind it.
    EXPECT_LT(used, c.tag.size() + 8u * 1024) << c.name;
  }
}

// The rewrite keeps the audio byte for byte while building only the new tag.
TEST(mp3_write, streamed_rewrite_keeps_a_large_audio_tail) {
  const bytes picture = cat({{0x89, 'P', 'N', 'G'}, noise(300000, 3)});
  // The 5000 zeros at the end would reveal a copy that stops early or treats trailing zeros as
  // padding to be dropped.
  const bytes audio = cat({{0xff, 0xfb, 0x90, 0x64}, noise(4 * 1024 * 1024, 11), bytes(5000, 0)});
  const bytes old = id3v23({{"TIT2", latin1_text("Old")}, {"TPE1", latin1_text("Artist")},
                            {"APIC", id3b::apic(0, "image/png", str_bytes("front"), picture)}},
                           {.padding = 500, .unsync = true, .after = audio});
  // Only the title was given in the JSON, yet artist and picture are expected too, because
  // id3_write starts from the tags in the file. They come back in the writer's own form: Latin-1
  // becomes UTF-8, the description "front" is gone, and the padding is 1024 instead of 500.
  const bytes want = new_file({{"TIT2", utf8_text("New")},
                               {"TPE1", utf8_text("Artist")},
                               {"APIC", id3b::apic(3, "image/png", {}, picture)}},
                              audio);
  scratch_file f;
  testutil::write_file(f.path, old);

  // Through the path-level writer, which reads the present tags first.
  id3_clear_error();
  ASSERT_EQ(id3_write(f.path.c_str(), "{\"title\":\"New\"}"), 0) << id3_last_error();
  bytes got = testutil::read_file(f.path);
  // Fatal, because the comparison of the tail below steps back from the end by the length of the
  // audio and needs a file at least that long.
  ASSERT_EQ(got.size(), want.size());
  // A plain truth check, since EXPECT_EQ would try to print megabytes of bytes on failure. The
  // next check looks at the tail alone and so tells whether the tag or the audio went wrong.
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), got.end() - std::ptrdiff_t(audio.size())));
  EXPECT_EQ(testutil::list_dir(f.dir.path()), std::vector<std::string>{"a.mp3"});

  // And through the exported writer, over the file it just wrote.
  record r;
  set(&r->album, "Album");
  id3_clear_error();
  // Unlike id3_write, this writes the record and nothing else, so title, artist and picture
  // disappear and the album is the one frame left. The audio must survive this second rewrite as
  // well.
  ASSERT_EQ(id3_mp3_write(f.path.c_str(), r.get(), 0), 0) << id3_last_error();
  got = testutil::read_file(f.path);
  EXPECT_TRUE(got == new_file({{"TALB", utf8_text("Album")}}, audio));
}

// A tag whose size runs past the end of the file is replaced through the
// path-level writes only when the file is cut short inside the tag: whole
// frames, then padding or one frame cut off. Anything else there (audio,
// most often) would go with the old tag, so the write is refused.
TEST(mp3_write, a_tag_running_past_the_end_is_replaced_only_when_it_is_cut_short) {
  const bytes mpeg = {0xff, 0xfb, 0x90, 0x64, 0x00, 0x11, 0x22, 0x33};
  const std::vector<frame> old = {{"TIT2", latin1_text("Old")}, {"TALB", latin1_text("Album")}};
  struct past_case {
    const char* name;
    bytes in;
    // True where the write must succeed, false where it must be refused and the file left as it
    // was.
    bool cut_short;
  };
  auto cut = [](bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  // The header is made for the whole body, and then 300 bytes go from the end. Since the bodies
  // end in 400 zeros, 100 of them remain, and the audio bytes lie complete inside the range that
  // the tag claims.
  auto tag_over = [&](const bytes& body) { return cut(id3b::raw_tag(4, 0, body), 300); };
  // The cut inside a frame header leaves 2 bytes of TALB: that frame takes 10 + 1 + 5 = 16 bytes
  // and 14 are removed. A v2.2 tag and extended headers that are not complete are refused, even
  // though no audio follows them.
  const past_case cases[] = {
      {"audio right after the frames", tag_over(cat({id3b::frames_bytes(4, old), mpeg, repeat(0, 400)})),
       false},
      {"audio after some padding",
       tag_over(cat({id3b::frames_bytes(4, old), repeat(0, 30), mpeg, repeat(0, 400)})), false},
      {"v3, audio after the frames",
       cut(id3b::raw_tag(3, 0, cat({id3b::frames_bytes(3, old), mpeg, repeat(0, 400)})), 300), false},
      {"cut inside the padding", cut(id3v24(old, {.padding = 500}), 300), true},
      {"cut inside a frame", cut(id3v24({{"TIT2", latin1_text(std::string(400, 'a'))}}), 100), true},
      {"cut inside a frame header", cut(id3v24({old[0], old[1]}), 14), true},
      {"v3 unsynchronised, cut inside the padding",
       cut(id3v23(old, {.padding = 500, .unsync = true}), 300), true},
      {"v2.2, cut inside the padding", cut(id3b::id3v22(old, {.padding = 500}), 300), false},
      {"extended header flag in a tag too short for its size field",
       cut(id3b::raw_tag(4, 0x40, {'a', 'b', 'c'}), 1), false},
      {"v3 extended header cut short", cut(id3b::raw_tag(3, 0x40, id3b::ext_v3(bytes(6))), 2), false},
  };
  for (const auto& c : cases) {
    // The cases run in a loop within one test, so this is what names the failing one.
    SCOPED_TRACE(c.name);
    scratch_file f;
    testutil::write_file(f.path, c.in);
    id3_clear_error();
    const int rc = id3_write(f.path.c_str(), "{\"title\":\"New\"}");
    if (c.cut_short) {
      ASSERT_EQ(rc, 0) << id3_last_error();
      const std::string json = testutil::take_json(id3_read(f.path.c_str()));
      // A result of 0 means that the JSON starts with the new title, which shows that the file can
      // be read again after its damaged tag was replaced.
      EXPECT_EQ(json.rfind("{\"title\":\"New\"", 0), 0u) << json;
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(id3_last_error(), "cannot write: ID3v2 tag runs past the end of the file");
      // A refusal must come before anything is written, or the audio that the old tag lays claim
      // to would be lost.
      EXPECT_TRUE(testutil::read_file(f.path) == c.in);
      EXPECT_EQ(testutil::list_dir(f.dir.path()), std::vector<std::string>{"a.mp3"});
    }
  }
}

TEST(mp3_write, unopenable_paths_give_the_loader_messages) {
  scratch_file f;
  record r;
  set(&r->title, "x");
  for (const std::string& path : {f.path, f.dir.path()}) {
    uint64_t len = 0;
    id3_clear_error();
    EXPECT_EQ(id3_slurp(path.c_str(), &len), nullptr);
    // Kept as a copy, because the error text is cleared and set again before the two messages are
    // compared.
    const std::string loader = id3_last_error();
    id3_clear_error();
    EXPECT_EQ(id3_mp3_write(path.c_str(), r.get(), 0), -1);
    EXPECT_EQ(id3_last_error(), loader);
    EXPECT_NE(loader, "");
  }
  // Neither the missing file nor a temporary one may have been created by the refused writes.
  EXPECT_TRUE(testutil::list_dir(f.dir.path()).empty());
}

}  // namespace
