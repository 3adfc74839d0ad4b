// The ID3 side of the lossless family over byte images: the frame list read
// into the document, and the head an update plans. Interop cases use files
// tagged by mutagen at test time and read back by mutagen.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "id3_builder.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"
#include "plan_testutil.h"
#include "tags/id3v2/id3v2_frames.h"
#include "testutil.h"
#include "tools.h"
#include "mirelune_id3.h"

namespace {

using namespace mirelune::lossless;
using id3b::frame;
using testutil::bytes;
using testutil::cat;
using testutil::str_bytes;

// Reads an image held in memory. With want_picture at -1 no picture's data is asked for; an index
// asks for that picture's bytes. A failed read is recorded by EXPECT, since ASSERT cannot be used
// in a function that returns a value, so the test goes on with whatever the document holds.
document read(const bytes& b, int want_picture = -1) {
  document d;
  EXPECT_EQ(mp3_read_all(b.data(), b.size(), &d, want_picture), 0) << id3_last_error();
  return d;
}

// Gives the values of the first field with that key. A key that is absent and a key with no values
// both give an empty list, so a test that must tell them apart uses find instead.
std::vector<std::string> values(const std::vector<field>& fs, const std::string& key) {
  for (const field& f : fs)
    if (f.key == key) return f.values;
  return {};
}
// The pointer leads into the vector passed in, so the document must outlive it and its fields must
// not change while it is in use. Null means that no field has the key.
const field* find(const std::vector<field>& fs, const std::string& key) {
  for (const field& f : fs)
    if (f.key == key) return &f;
  return nullptr;
}
std::string member(const document& d, const std::string& name) { return plantest::member(d, name, ""); }

using list = std::vector<std::string>;

// An audio-looking tail: a frame sync and some bytes.
const bytes audio = cat({bytes{0xff, 0xfb, 0x90, 0x64}, testutil::repeat(0x55, 400)});

// A 2x3 PNG header, enough for its size.
bytes png_head() {
  // The IHDR length of 13 counts width, height and the five bytes after them: 4 + 4 + 5. Width 2
  // comes before height 3. The 20 bytes of 7 stand where the checksum and the next chunks would
  // be, so this serves only code that reads the header and does not decode the image. The whole is
  // 49 bytes.
  return cat({bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, testutil::be(13, 4), str_bytes("IHDR"),
              testutil::be(2, 4), testutil::be(3, 4), bytes{8, 2, 0, 0, 0}, testutil::repeat(7, 20)});
}

// ---- reading ----------------------------------------------------------------

// A TIT3 content unsynchronised on its own, behind a data length indicator.
bytes stored_unsync() {
  // One encoding byte and four Latin-1 bytes make 5. Unsynchronising puts a zero between FF and E0
  // and so stores 6. The indicator in front holds 5, the length before that step, and the frame
  // needs format flags 0x03 for a reader to undo it.
  bytes plain = id3b::text(0, str_bytes("a\xff\xe0z"));
  return cat({testutil::synchsafe(uint32_t(plain.size())), id3b::unsync_encode(plain)});
}

// The same four values go in under each version's own ids and encodings and must come out under
// the same keys. The v2.3 title is in UTF-16 while its other texts are in Latin-1, so decoding has
// to go by each frame's encoding byte and not by the tag's version.
TEST(Id3FramesRead, VersionsMapToTheSameKeys) {
  struct version_case {
    const char* name;
    bytes image;
    const char* kind;
  };
  const version_case cases[] = {
      {"v2.4", id3b::id3v24({{"TIT2", id3b::utf8_text("T")}, {"TPE1", id3b::utf8_text("A")},
                             {"TALB", id3b::utf8_text("L")}, {"TRCK", id3b::utf8_text("3/12")}}),
       "id3v2.4"},
      {"v2.3", id3b::id3v23({{"TIT2", id3b::utf16_text("T")}, {"TPE1", id3b::latin1_text("A")},
                             {"TALB", id3b::latin1_text("L")}, {"TRCK", id3b::latin1_text("3/12")}}),
       "id3v2.3"},
      {"v2.2", id3b::id3v22({{"TT2", id3b::latin1_text("T")}, {"TP1", id3b::latin1_text("A")},
                             {"TAL", id3b::latin1_text("L")}, {"TRK", id3b::latin1_text("3/12")}}),
       "id3v2.2"},
  };
  for (const version_case& c : cases) {
    SCOPED_TRACE(c.name);
    document d = read(cat({c.image, audio}));
    EXPECT_EQ(d.format, "mp3");
    EXPECT_EQ(member(d, "kind"), c.kind);
    // The count covers the tag with its header but not the audio that follows it.
    EXPECT_EQ(member(d, "bytes"), std::to_string(c.image.size()));
    EXPECT_EQ(values(d.tags, "title"), list{"T"});
    EXPECT_EQ(values(d.tags, "artist"), list{"A"});
    EXPECT_EQ(values(d.tags, "album"), list{"L"});
    // One frame feeds two keys: "3/12" is cut at the slash into a track number of 3 and a total of
    // 12.
    EXPECT_EQ(values(d.tags, "tracknumber"), list{"3"});
    EXPECT_EQ(values(d.tags, "totaltracks"), list{"12"});
  }
}

TEST(Id3FramesRead, MultiValuesSplitOnlyOnNul) {
  // The length 4 has to be given, because a string built from the bare literal would stop at the
  // first NUL. The NUL at the end closes the second value and must not produce a third, empty one.
  bytes v4 = id3b::id3v24({{"TPE1", id3b::text(3, str_bytes(std::string("A\0B\0", 4)))},
                           {"TCOM", id3b::utf8_text("AC/DC")}});
  // There is no audio behind this tag; reading works from the tag alone.
  document d = read(v4);
  EXPECT_EQ(values(d.tags, "artist"), (list{"A", "B"}));
  EXPECT_EQ(values(d.tags, "composer"), list{"AC/DC"});
  // UTF-16 values each with their own mark, as v2.3 writers that use NUL do.
  bytes two = cat({id3b::utf16_bytes("X"), bytes{0, 0}, id3b::utf16_bytes("Y")});
  // The slash is not taken as a separator in v2.3 either, although a conversion to v2.3 joins
  // several values with it. A joined list therefore reads back as one value.
  document d3 = read(id3b::id3v23({{"TPE1", id3b::text(1, two)}, {"TCOM", id3b::latin1_text("A/B")}}));
  EXPECT_EQ(values(d3.tags, "artist"), (list{"X", "Y"}));
  EXPECT_EQ(values(d3.tags, "composer"), list{"A/B"});
}

TEST(Id3FramesRead, DatesMerge) {
  struct date_case {
    std::vector<frame> frames;
    int major;
    std::string want;
  };
  // TDAT holds the day and then the month, so "0312" is 3 December and joins TYER to give
  // 1999-12-03. TIME "2359" adds T23:59. The last case puts TIME ahead of the year, so the merge
  // cannot rely on the order of the frames.
  const date_case cases[] = {
      {{{"TDRC", id3b::utf8_text("2024-05-01T10:20")}}, 4, "2024-05-01T10:20"},
      {{{"TYER", id3b::latin1_text("1999")}}, 3, "1999"},
      {{{"TYER", id3b::latin1_text("1999")}, {"TDAT", id3b::latin1_text("0312")}}, 3, "1999-12-03"},
      {{{"TIME", id3b::latin1_text("2359")}, {"TYER", id3b::latin1_text("1999")},
        {"TDAT", id3b::latin1_text("0312")}},
       3, "1999-12-03T23:59"},
  };
  for (const date_case& c : cases) {
    document d = read(id3b::id3v2(c.major, c.frames));
    EXPECT_EQ(values(d.tags, "date"), list{c.want});
  }
}

TEST(Id3FramesRead, GenresResolveAndKeepTheRawText) {
  struct genre_case {
    int major;
    std::string raw;
    list want;
    bool native;
  };
  // The last member says whether the raw text must also show under native. A reference such as
  // "(13)" becomes "Pop", which loses how it was written, so the raw form is kept. "Shoegaze"
  // resolves to itself and needs no second copy. In "((Not) a ref" the doubled bracket stands for
  // a plain one, so the text is changed and the raw form is kept too.
  const genre_case cases[] = {
      {3, "(13)", {"Pop"}, true},
      {4, "13", {"Pop"}, true},
      {3, "(4)Eurodisco", {"Disco", "Eurodisco"}, true},
      {3, "(51)(39)", {"Techno-Industrial", "Noise"}, true},
      {3, "(RX)", {"Remix"}, true},
      {4, "CR", {"Cover"}, true},
      {4, "Shoegaze", {"Shoegaze"}, false},
      {3, "((Not) a ref", {"(Not) a ref"}, true},
  };
  for (const genre_case& c : cases) {
    SCOPED_TRACE(c.raw);
    document d = read(id3b::id3v2(c.major, {{"TCON", id3b::latin1_text(c.raw)}}));
    EXPECT_EQ(values(d.tags, "genre"), c.want);
    // Both directions are checked: the native field must be there when the text was changed and
    // must be absent when it was not.
    EXPECT_EQ(find(d.native, "TCON") != nullptr, c.native);
    if (c.native) {
      EXPECT_EQ(values(d.native, "TCON"), list{c.raw});
    }
  }
}

TEST(Id3FramesRead, DescribedFramesAndBinaryNatives) {
  // Owner, NUL and 40 bytes of data: 11 + 1 + 40 = 52 bytes of content.
  bytes priv = cat({str_bytes("example.org"), bytes{0}, testutil::repeat(9, 40)});
  bytes ufid = cat({str_bytes("http://musicbrainz.org"), bytes{0}, str_bytes("0f6b8a1e")});
  // These frames can occur several times, so a description, an owner or the like becomes part of
  // the key. Whether the field lands in tags or in native depends on that part: a TXXX with a
  // known name and the MusicBrainz UFID become tags, while "MY FIELD" stays native.
  document d = read(id3b::id3v24({
      {"TXXX", id3b::described(3, "MY FIELD", "x")},
      {"TXXX", id3b::described(3, "replaygain_track_gain", "-6 dB")},
      {"COMM", id3b::comment(3, "eng", "", "plain")},
      {"COMM", id3b::comment(3, "deu", "note", "described")},
      {"COMM", id3b::comment(0, "eng", "iTunNORM", " 0000")},
      {"USLT", id3b::comment(3, "eng", "", "some lyrics")},
      {"WXXX", id3b::described(0, "shop", "http://x.example")},
      {"PRIV", priv},
      {"UFID", ufid},
      {"GEOB", testutil::repeat(1, 30)},
      {"TPE2", id3b::utf8_text("Band")},
      {"TIT1", id3b::utf8_text("Group")},
  }));
  EXPECT_EQ(values(d.native, "TXXX:MY FIELD"), list{"x"});
  EXPECT_EQ(values(d.tags, "replaygain_track_gain"), list{"-6 dB"});
  EXPECT_EQ(values(d.tags, "comment"), list{"plain"});
  EXPECT_EQ(values(d.tags, "comment:note"), list{"described"});
  // This comment goes to native although the one described as "note" becomes a tag. Its leading
  // space must survive, so values are not trimmed.
  EXPECT_EQ(values(d.native, "COMM:iTunNORM"), list{" 0000"});
  EXPECT_EQ(values(d.tags, "lyrics"), list{"some lyrics"});
  EXPECT_EQ(values(d.native, "WXXX:shop"), list{"http://x.example"});
  ASSERT_NE(find(d.native, "PRIV:example.org"), nullptr);
  EXPECT_TRUE(find(d.native, "PRIV:example.org")->binary);
  // The size is that of the whole frame content, with the owner and its NUL, not of the data
  // behind them.
  EXPECT_EQ(find(d.native, "PRIV:example.org")->binary_bytes, priv.size());
  // The content is thirty bytes of 01 with no terminator in it, so it cannot be split into the
  // texts of a GEOB. It is still listed, with its full size.
  EXPECT_EQ(find(d.native, "GEOB")->binary_bytes, 30u);
  EXPECT_EQ(values(d.tags, "musicbrainz_recordingid"), list{"0f6b8a1e"});
  EXPECT_EQ(values(d.tags, "albumartist"), list{"Band"});
  EXPECT_EQ(values(d.tags, "grouping"), list{"Group"});
}

TEST(Id3FramesRead, PicturesWithSizesAndTheOneAskedFor) {
  bytes png = png_head();
  // After the start marker comes a four-byte APP0 segment that the reader has to step over to
  // reach FF C0. There the precision byte 8 is followed by the height, 40, and only then by the
  // width, 30, the opposite order to PNG.
  bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, 0xff, 0xc0, 0, 11, 8, 0, 40, 0, 30, 3, 1, 2, 3};
  // The two pictures differ in encoding, type and label. The second has an empty MIME type, so its
  // type can come only from its bytes.
  bytes image = id3b::id3v23({{"APIC", id3b::apic(0, "image/png", str_bytes("front"), png, 3)},
                              {"APIC", id3b::apic(1, "", id3b::utf16_bytes("back"), jpeg, 4)}});
  // Index 1 asks for the second picture's bytes. The first must then report its size in bytes and
  // pixels with its data left empty.
  document d = read(image, 1);
  ASSERT_EQ(d.pictures.size(), 2u);
  EXPECT_EQ(d.pictures[0].type, 3);
  EXPECT_EQ(d.pictures[0].mime, "image/png");
  EXPECT_EQ(d.pictures[0].description, "front");
  EXPECT_EQ(d.pictures[0].bytes, png.size());
  EXPECT_EQ(d.pictures[0].width, 2u);
  EXPECT_EQ(d.pictures[0].height, 3u);
  EXPECT_TRUE(d.pictures[0].data.empty());
  EXPECT_EQ(d.pictures[1].type, 4);
  EXPECT_EQ(d.pictures[1].mime, "image/jpeg");  // sniffed
  EXPECT_EQ(d.pictures[1].description, "back");
  EXPECT_EQ(d.pictures[1].width, 30u);
  EXPECT_EQ(d.pictures[1].height, 40u);
  EXPECT_EQ(d.pictures[1].data, std::string(jpeg.begin(), jpeg.end()));
  // v2.2 names the format in three letters.
  document d2 = read(id3b::id3v22({{"PIC", cat({bytes{0}, str_bytes("PNG"), bytes{3}, str_bytes("c"),
                                                 bytes{0}, png})}}));
  // The content is the encoding byte, three letters, the type, the description with its NUL and
  // then the image. "PNG" is shown as the full MIME type, so callers do not see which version the
  // picture came from.
  ASSERT_EQ(d2.pictures.size(), 1u);
  EXPECT_EQ(d2.pictures[0].mime, "image/png");
  EXPECT_EQ(d2.pictures[0].description, "c");
}

TEST(Id3FramesRead, UnsyncPlainSizesAndOpaqueFrames) {
  // A whole v2.3 tag unsynchronised: FF E0 in the text gains a zero.
  std::string odd = "a\xff\xe0z";
  document d = read(id3b::id3v23({{"TIT2", id3b::text(0, str_bytes(odd))}}, {.unsync = true}));
  // The added zero is taken out before the text is decoded. The Latin-1 bytes FF and E0 then
  // become U+00FF and U+00E0.
  EXPECT_EQ(values(d.tags, "title"), list{"a\u00ff\u00e0z"});
  // A v2.4 frame unsynchronised on its own, with a data length indicator.
  bytes plain = id3b::text(0, str_bytes(odd));
  bytes stored = cat({testutil::synchsafe(uint32_t(plain.size())), id3b::unsync_encode(plain)});
  // Flags 0x03 announce both the unsynchronisation and the four length bytes. If those four were
  // taken for text, the encoding byte would be read from the wrong place.
  document d4 = read(id3b::id3v24({{"TIT2", stored, 0x03}}));
  EXPECT_EQ(values(d4.tags, "title"), list{"a\u00ff\u00e0z"});
  // Frame sizes written as plain integers: 200 bytes read as synchsafe
  // would be 72.
  std::string longer(199, 'x');
  // The frame behind the long one is what proves the size. Taken as 72, the length would put the
  // next id in the middle of the x's and the artist would be lost.
  document dp = read(id3b::id3v24({{"TIT2", id3b::utf8_text(longer)}, {"TPE1", id3b::utf8_text("A")}},
                                  {.plain_sizes = true}));
  EXPECT_EQ(values(dp.tags, "title"), list{longer});
  EXPECT_EQ(values(dp.tags, "artist"), list{"A"});
  // The document records that the sizes were not synchsafe; the values alone would not show it.
  EXPECT_EQ(member(dp, "plain_sizes"), "true");
  // Compressed: kept opaque, shown by size.
  document dc = read(id3b::id3v24({{"TIT3", testutil::repeat(0x78, 12), 0x08}}));
  // Nothing is unpacked: the field is marked binary and reports the 12 stored bytes.
  ASSERT_NE(find(dc.native, "TIT3"), nullptr);
  EXPECT_TRUE(find(dc.native, "TIT3")->binary);
  EXPECT_EQ(find(dc.native, "TIT3")->binary_bytes, 12u);
}

TEST(Id3FramesRead, InvalidUtf8BecomesReplacementCharacters) {
  // C3 opens a two-byte sequence, but "b" cannot continue it, so only C3 is replaced and "b"
  // survives. FF is not valid anywhere in UTF-8. Each bad byte gives one U+FFFD.
  document d = read(id3b::id3v24({{"TIT2", id3b::text(3, bytes{'a', 0xc3, 'b', 0xff})}}));
  EXPECT_EQ(values(d.tags, "title"), list{"a\uFFFDb\uFFFD"});
}

TEST(Id3FramesRead, TrailersAtTheEnd) {
  bytes v1 = id3b::id3v1({.title = "Old title", .artist = "V1 artist", .year = "1987",
                          .comment = "c", .track = 7, .genre = 17});
  // v1 alone gives every key.
  document d = read(cat({audio, v1}));
  // With no v2 tag in front, the kind names the trailer itself.
  EXPECT_EQ(member(d, "kind"), "id3v1");
  EXPECT_EQ(member(d, "id3v1"), "true");
  EXPECT_EQ(values(d.tags, "title"), list{"Old title"});
  EXPECT_EQ(values(d.tags, "date"), list{"1987"});
  EXPECT_EQ(values(d.tags, "tracknumber"), list{"7"});
  // Genre 17 in the trailer's last byte is resolved through the same names as a number in TCON.
  EXPECT_EQ(values(d.tags, "genre"), list{"Rock"});
  EXPECT_EQ(values(d.tags, "comment"), list{"c"});
  // Beside v2 it fills only what v2 lacks; an APEv2 tag before it shows.
  bytes ape = cat({str_bytes("APETAGEX"), testutil::le(2000, 4), testutil::le(32, 4), testutil::le(0, 4),
                   testutil::le(0, 4), testutil::repeat(0, 8)});
  // The APE footer ends where the last 128 bytes begin, so it is found only by stepping back over
  // the v1 tag first.
  document both = read(cat({id3b::id3v24({{"TIT2", id3b::utf8_text("New")}}), audio, ape, v1}));
  EXPECT_EQ(member(both, "kind"), "id3v2.4");
  EXPECT_EQ(member(both, "apev2"), "true");
  // Both tags hold a title and the v2 one wins. The artist is missing from v2 and so comes from
  // v1.
  EXPECT_EQ(values(both.tags, "title"), list{"New"});
  EXPECT_EQ(values(both.tags, "artist"), list{"V1 artist"});
}

TEST(Id3FramesRead, DamageEndsTheWalkKeepingWhatWasRead) {
  bytes good = id3b::frame_bytes(4, {"TIT2", id3b::utf8_text("T")});
  // The size claims 500 bytes while two follow, so the frame cannot be taken.
  bytes past = cat({str_bytes("TPE1"), testutil::synchsafe(500), bytes{0, 0}, str_bytes("xx")});
  // Reading does not fail on damage: the frames before it are kept and the reason is put in a
  // member. Planning an update over the same kind of damage is refused, as DamagedTagsAreRefused
  // shows.
  document d = read(id3b::raw_tag(4, 0, cat({good, past})));
  EXPECT_EQ(values(d.tags, "title"), list{"T"});
  EXPECT_EQ(member(d, "damage"), "frame runs past the tag");
}

// ---- planning -----------------------------------------------------------------

change_set set_tag(const std::string& key, list vals) {
  // The second member of an entry marks a removal. Here it is false, so the values replace
  // whatever the key holds.
  change_set c;
  c.tags.push_back({key, false, std::move(vals)});
  return c;
}
// With the removal mark set, the entry carries no values.
change_set remove_tag(const std::string& key) {
  change_set c;
  c.tags.push_back({key, true, {}});
  return c;
}

// Used where the update must succeed. Tests that expect a refusal call mp3_plan_update themselves,
// so that they can look at the return value and the message. On a failure here the plan handed
// back must not be relied on.
head_plan plan_of(const bytes& image, const change_set& c) {
  head_plan p;
  EXPECT_EQ(mp3_plan_update(image.data(), image.size(), c, &p), 0) << id3_last_error();
  return p;
}

// The file an update writes: head, the kept range, trailer.
bytes written(const bytes& image, const head_plan& p) { return plantest::applied(image, p); }

// The needle is mostly a complete frame from frame_bytes. A match then proves the id, the size
// field and the flags along with the content, but says nothing of where in the head the frame
// stands.
bool contains(const bytes& hay, const bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The title must stay at index 0: a test that replaces it goes through the others from index 1.
// The track keeps its leading zero, "05/12", to show that numbers are carried as text.
const std::vector<frame> mixed = {
    {"TIT2", id3b::utf8_text("Old")},
    {"TXXX", id3b::described(3, "MY FIELD", "x"), 0, 0x40},  // a status flag that must survive
    {"PRIV", cat({str_bytes("example.org"), bytes{0, 1, 2, 3}})},
    {"TRCK", id3b::utf8_text("05/12")},
    {"APIC", id3b::apic(3, "image/png", str_bytes(""), png_head())},
};

TEST(Id3FramesPlan, V22IdsInALaterTagReadAsTheFramesTheyName) {
  // Three letters and a NUL, as old taggers wrote v2.2 ids into v2.3
  // tags; an id of that form that names no v2.2 frame is still damage.
  const std::string nul(1, '\0');
  // 49 bytes of header and 30 more give 79, so the size checked below cannot be mistaken for that
  // of the bare header.
  const bytes picture = cat({png_head(), testutil::repeat(1, 30)});
  // Each id is joined to the NUL as a std::string, because a NUL written inside a literal would be
  // lost. The contents are in the layout of the later version: the picture has a full MIME string
  // and not the three letters of v2.2. An empty key marks the case with nothing to look up under
  // tags.
  const struct {
    const char* name;
    std::vector<frame> frames;
    const char* key;
    list want;
    const char* damage;
  } cases[] = {
      {"text", {{"TP1" + nul, id3b::latin1_text("An artist")}}, "artist", {"An artist"}, ""},
      {"user_text", {{"TXX" + nul, id3b::described(0, "BARCODE", "123")}}, "barcode", {"123"}, ""},
      {"comment", {{"COM" + nul, id3b::comment(0, "eng", "", "A comment")}}, "comment", {"A comment"}, ""},
      {"picture", {{"PIC" + nul, id3b::apic(0, "image/png", {}, picture)}}, "", {}, ""},
      {"unknown", {{"TIT2", id3b::latin1_text("T")}, {"XY1" + nul, id3b::latin1_text("x")}}, "title", {"T"},
       "frame id not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int major : {3, 4}) {
      const bytes image = cat({id3b::id3v2(major, c.frames), audio});
      const document d = read(image);
      // In the four cases that name a v2.2 frame this must be empty, so the short id is not merely
      // tolerated but causes no complaint.
      EXPECT_EQ(member(d, "damage"), c.damage);
      if (*c.key) {
        // For the unknown id this shows that the frame ahead of the damage was still read.
        EXPECT_EQ(values(d.tags, c.key), c.want);
      }
      if (std::string(c.name) == "picture") {
        ASSERT_EQ(d.pictures.size(), 1u);
        EXPECT_EQ(d.pictures[0].mime, "image/png");
        EXPECT_EQ(d.pictures[0].bytes, picture.size());
      }
      // A damaged tag cannot be planned, so that case ends with what was read.
      if (*c.damage) continue;
      // A change elsewhere keeps the frame byte for byte; a change of its
      // key writes it under its full id.
      head_plan p = plan_of(image, set_tag("album", {"An album"}));
      // The expected bytes hold the id as it was found, with its NUL, so an unrelated edit does
      // not rewrite old ids.
      EXPECT_TRUE(contains(p.head, id3b::frame_bytes(major, c.frames[0])));
      if (!*c.key) continue;
      // Setting the frame's own key makes it a new frame. The value must read back, and the old id
      // with its NUL must be gone, or the file would hold the same key twice.
      head_plan q = plan_of(image, set_tag(c.key, {"New"}));
      const document e = read(written(image, q));
      EXPECT_EQ(values(e.tags, c.key), list{"New"});
      EXPECT_FALSE(contains(q.head, str_bytes(c.frames[0].id)));
    }
  }
}

// The replaced title and the 300 bytes of padding let the new tag take exactly the room of the old
// one. Were the head even a byte longer or shorter, the audio behind it would move.
TEST(Id3FramesPlan, OneTitleKeepsEveryOtherFrameByteForByte) {
  for (int major : {3, 4}) {
    SCOPED_TRACE(major);
    bytes tag = id3b::id3v2(major, mixed, {.padding = 300});
    bytes image = cat({tag, audio});
    head_plan p = plan_of(image, set_tag("title", {"New"}));
    EXPECT_FALSE(p.unchanged);
    // What is kept runs from the end of the old tag to the end of the file, as there is no v1
    // trailer to rewrite.
    EXPECT_EQ(p.keep_from, tag.size());
    EXPECT_EQ(p.keep_to, image.size());
    EXPECT_EQ(p.head.size(), tag.size());  // fits: the audio does not move
    // Byte 3 of the header is the major version. An edit without a version option keeps the one
    // the file has.
    EXPECT_EQ(p.head[3], major);
    // Starts at 1 to leave out the title. The comparison takes in the flags, so the status flag on
    // the TXXX frame is checked here as well.
    for (size_t i = 1; i < mixed.size(); i++) EXPECT_TRUE(contains(p.head, id3b::frame_bytes(major, mixed[i])));
    bytes out = written(image, p);
    document d = read(out);
    EXPECT_EQ(values(d.tags, "title"), list{"New"});
    EXPECT_EQ(values(d.tags, "tracknumber"), list{"05"});
    EXPECT_EQ(d.pictures.size(), 1u);
    // The new title sits where the old one was: first.
    EXPECT_EQ(std::string(p.head.begin() + 10, p.head.begin() + 14), "TIT2");
  }
}

// A request counts as a change only if its outcome differs from the file. Setting "Old" over "Old"
// and removing a composer that is not there both leave the plan marked unchanged, with the v1
// trailer present too.
TEST(Id3FramesPlan, NothingToChangeWritesNothing) {
  bytes image = cat({id3b::id3v23(mixed, {.padding = 50}), audio,
                     id3b::id3v1({.title = "Old"})});
  EXPECT_TRUE(plan_of(image, change_set{}).unchanged);
  EXPECT_TRUE(plan_of(image, set_tag("title", {"Old"})).unchanged);
  EXPECT_TRUE(plan_of(image, remove_tag("composer")).unchanged);
}

TEST(Id3FramesPlan, DeleteAddAndGrow) {
  // No padding is given here, so added frames do not fit and the tag has to grow.
  bytes image = cat({id3b::id3v24(mixed), audio});
  document d = read(written(image, plan_of(image, remove_tag("title"))));
  EXPECT_TRUE(values(d.tags, "title").empty());
  EXPECT_EQ(values(d.native, "TXXX:MY FIELD"), list{"x"});

  // No room: the tag grows, with fresh padding (the policy's floor here).
  change_set add = set_tag("composer", {"C1", "C2"});
  add.tags.push_back({"replaygain_album_gain", false, {"-3 dB"}});
  add.native.push_back({"TXXX:OTHER", false, {"y"}});
  head_plan p = plan_of(image, add);
  document a = read(written(image, p));
  EXPECT_EQ(values(a.tags, "composer"), (list{"C1", "C2"}));
  EXPECT_EQ(values(a.tags, "replaygain_album_gain"), list{"-3 dB"});
  EXPECT_EQ(values(a.native, "TXXX:OTHER"), list{"y"});
  // The expected padding is worked out from the size of the old file, not of the new one.
  EXPECT_EQ(member(a, "padding"),
            std::to_string(mirelune::lossless::fresh_padding(image.size())));
  EXPECT_EQ(values(a.tags, "title"), list{"Old"});

  // One part of "n/total" rebuilds it from both.
  document t = read(written(image, plan_of(image, set_tag("totaltracks", {"13"}))));
  EXPECT_EQ(values(t.tags, "tracknumber"), list{"05"});
  EXPECT_EQ(values(t.tags, "totaltracks"), list{"13"});

  // Pictures: keep the old one after a new one.
  change_set pics;
  // This marks the picture list as part of the request. The order of the entries below becomes the
  // order in the file.
  pics.has_pictures = true;
  picture_change fresh;
  // No MIME type is set for this picture, so the image/jpeg expected below has to come from its
  // first bytes.
  fresh.data = std::string("\xff\xd8\xff\xe0 jpeg", 9);
  fresh.type = 4;
  fresh.description = "back";
  pics.pictures.push_back(fresh);
  picture_change keep;
  keep.keep = true;
  // The index counts the pictures of the old file, not the entries of this list, in which the kept
  // picture stands second.
  keep.index = 0;
  pics.pictures.push_back(keep);
  document pd = read(written(image, plan_of(image, pics)));
  ASSERT_EQ(pd.pictures.size(), 2u);
  EXPECT_EQ(pd.pictures[0].mime, "image/jpeg");
  EXPECT_EQ(pd.pictures[0].type, 4);
  EXPECT_EQ(pd.pictures[1].mime, "image/png");
}

TEST(Id3FramesPlan, VersionsConvert) {
  // The dash U+2013 is not in Latin-1, so the title has to be decoded from UTF-16 and written
  // again without loss. The date is spread over two frames that v2.4 replaces with one.
  const std::vector<frame> v3 = {{"TIT2", id3b::utf16_text("Caf\u00e9 \u2013")},
                                 {"TYER", id3b::latin1_text("1999")},
                                 {"TDAT", id3b::latin1_text("0312")},
                                 {"TPE1", id3b::latin1_text("A")},
                                 {"PRIV", cat({str_bytes("o"), bytes{0, 5}})}};
  bytes image = cat({id3b::id3v23(v3), audio});
  change_set c;
  // Nothing else is set: asking for another version is a change by itself, and every frame has to
  // come over.
  c.options.id3_version = 4;
  head_plan p = plan_of(image, c);
  EXPECT_EQ(p.head[3], 4);
  document d = read(written(image, p));
  EXPECT_EQ(member(d, "kind"), "id3v2.4");
  EXPECT_EQ(values(d.tags, "title"), list{"Caf\u00e9 \u2013"});
  EXPECT_EQ(values(d.tags, "date"), list{"1999-12-03"});
  EXPECT_TRUE(contains(p.head, str_bytes("TDRC")));
  EXPECT_FALSE(contains(p.head, str_bytes("TYER")));
  // Owner, NUL and one byte of data: binary content crosses with its 3 bytes.
  EXPECT_EQ(find(d.native, "PRIV:o")->binary_bytes, 3u);

  // And back: a date in TYER/TDAT/TIME, several values joined by "/",
  // Latin-1 where it holds the text.
  bytes v4 = cat({id3b::id3v24({{"TDRC", id3b::utf8_text("2024-05-01T10:20")},
                                {"TPE1", id3b::text(3, str_bytes(std::string("A\0B", 3)))},
                                {"TIT2", id3b::utf8_text("Caf\u00e9")}}),
                  audio});
  // The same change set is used again with only the version turned round.
  c.options.id3_version = 3;
  head_plan back = plan_of(v4, c);
  document b = read(written(v4, back));
  EXPECT_EQ(member(b, "kind"), "id3v2.3");
  // The frames split as TYER 2024, TDAT 0105 and TIME 1020, and the reader joins them again, so
  // the date returns whole.
  EXPECT_EQ(values(b.tags, "date"), list{"2024-05-01T10:20"});
  // This step loses something: two artists become the one text "A/B", which does not split again
  // when read.
  EXPECT_EQ(values(b.tags, "artist"), list{"A/B"});
  // The size is 5: the encoding byte and four Latin-1 characters. The three zeros are the two flag
  // bytes and encoding 0. In UTF-8 the accented letter would take two bytes and the size would be
  // 6.
  EXPECT_TRUE(contains(back.head, cat({str_bytes("TIT2"), testutil::be(5, 4), bytes{0, 0, 0}, str_bytes("Caf\xe9")})));

  // v2.2 and a file without a tag get v2.4.
  bytes v22 = cat({id3b::id3v22({{"TT2", id3b::latin1_text("Old")}, {"TP1", id3b::latin1_text("A")}}), audio});
  // No version is asked for here. A v2.2 tag is not written back as v2.2, so even a change to the
  // title alone converts every frame, and the artist must come through.
  document u = read(written(v22, plan_of(v22, set_tag("title", {"New"}))));
  EXPECT_EQ(member(u, "kind"), "id3v2.4");
  EXPECT_EQ(values(u.tags, "artist"), list{"A"});
  head_plan fresh = plan_of(audio, set_tag("title", {"New"}));
  // There is no old tag to step over, so the kept range starts at the first byte of the file.
  EXPECT_EQ(fresh.keep_from, 0u);
  document f = read(written(audio, fresh));
  EXPECT_EQ(member(f, "kind"), "id3v2.4");
  EXPECT_EQ(values(f.tags, "title"), list{"New"});
}

TEST(Id3FramesPlan, V24ToV23ReencodesEveryEncodedFrame) {
  // ID3v2.3 has no UTF-8 (3) and no UTF-16BE (2): every frame with an
  // encoding byte comes over in Latin-1 where that holds its texts, else
  // in UTF-16 with a byte-order mark; its other bytes stay as they were.
  const bytes data = {0, 1, 2, 0xff};
  auto utf8 = [](const std::string& s) { return str_bytes(s); };
  // Starts at 2 to leave out the byte-order mark and swaps each pair: "D" is FF FE 44 00 from
  // utf16_bytes and 00 44 here.
  auto be16 = [](const std::string& s) {  // UTF-16BE of BMP text, no mark
    bytes le = id3b::utf16_bytes(s), out;
    for (size_t i = 2; i + 1 < le.size(); i += 2) out.insert(out.end(), {le[i + 1], le[i]});
    return out;
  };
  auto le16 = [](const std::string& s) { return id3b::utf16_bytes(s); };
  // A text ends with one zero in Latin-1 and UTF-8 but with two in either UTF-16 form, so the
  // terminators change along with the encoding.
  const bytes z1 = {0}, z2 = {0, 0};
  // These two texts decide the expected encoding. The first fits Latin-1 and gives encoding 0; the
  // second has U+2013, which does not, and gives encoding 1.
  const std::string cafe = "Caf\u00e9", dash = "A \u2013 B";
  const bytes stamp = {0, 0, 0x03, 0xe8};
  // One encoding byte rules all the encoded texts of a frame, so a single text outside Latin-1
  // moves the others to UTF-16 too: in "sylt" the word "Lyrics" would fit, but the dash in the
  // next text decides. MIME types, prices, dates, addresses and languages have no encoding of
  // their own and stay as bytes. In "sylt_cut_kept" the last time stamp has 2 of its 4 bytes, so
  // the frame is carried over with encoding 3 untouched.
  const struct {
    const char* name;
    std::string id;
    bytes v24, v23;
  } cases[] = {
      {"geob_utf8", "GEOB",
       cat({bytes{3}, str_bytes("application/x-thing"), z1, utf8(cafe + ".bin"), z1, utf8("Desc"), z1, data}),
       cat({bytes{0}, str_bytes("application/x-thing"), z1, str_bytes("Caf\xe9.bin"), z1, str_bytes("Desc"), z1,
            data})},
      {"geob_utf16be", "GEOB",
       cat({bytes{2}, str_bytes("x/y"), z1, be16(dash), z2, be16("D"), z2, data}),
       cat({bytes{1}, str_bytes("x/y"), z1, le16(dash), z2, le16("D"), z2, data})},
      {"sylt", "SYLT",
       cat({bytes{3}, str_bytes("eng"), bytes{2, 1}, utf8("Lyrics"), z1, utf8(dash), z1, stamp, utf8("b"), z1,
            stamp}),
       cat({bytes{1}, str_bytes("eng"), bytes{2, 1}, le16("Lyrics"), z2, le16(dash), z2, stamp, le16("b"), z2,
            stamp})},
      {"user", "USER", cat({bytes{3}, str_bytes("eng"), utf8(cafe)}),
       cat({bytes{0}, str_bytes("eng"), str_bytes("Caf\xe9")})},
      {"owne", "OWNE", cat({bytes{3}, str_bytes("EUR1.00"), z1, str_bytes("20240501"), utf8(dash)}),
       cat({bytes{1}, str_bytes("EUR1.00"), z1, str_bytes("20240501"), le16(dash)})},
      {"comr", "COMR",
       cat({bytes{3}, str_bytes("EUR1"), z1, str_bytes("20250101"), str_bytes("http://x"), z1, bytes{1},
            utf8("Seller"), z1, utf8(cafe), z1, str_bytes("image/png"), z1, data}),
       cat({bytes{0}, str_bytes("EUR1"), z1, str_bytes("20250101"), str_bytes("http://x"), z1, bytes{1},
            str_bytes("Seller"), z1, str_bytes("Caf\xe9"), z1, str_bytes("image/png"), z1, data})},
      // Frames inside a chapter come over one by one, re-encoded too.
      {"chap", "CHAP",
       cat({str_bytes("ch1"), z1, testutil::repeat(0, 16),
            id3b::frame_bytes(4, {"TIT2", cat({bytes{3}, utf8(dash)})}),
            id3b::frame_bytes(4, {"TXXX", cat({bytes{3}, utf8("D"), z1, utf8(cafe)})})}),
       cat({str_bytes("ch1"), z1, testutil::repeat(0, 16),
            id3b::frame_bytes(3, {"TIT2", cat({bytes{1}, le16(dash)})}),
            id3b::frame_bytes(3, {"TXXX", cat({bytes{0}, str_bytes("D"), z1, str_bytes("Caf\xe9")})})})},
      // Encodings v2.3 has are kept, and so is a content not laid out as
      // its frame.
      {"latin1_kept", "GEOB", cat({bytes{0}, str_bytes("x/y"), z1, str_bytes("f"), z1, str_bytes("d"), z1, data}),
       cat({bytes{0}, str_bytes("x/y"), z1, str_bytes("f"), z1, str_bytes("d"), z1, data})},
      {"sylt_cut_kept", "SYLT", cat({bytes{3}, str_bytes("eng"), bytes{2, 1}, utf8("L"), z1, utf8("x"), z1, bytes{0, 1}}),
       cat({bytes{3}, str_bytes("eng"), bytes{2, 1}, utf8("L"), z1, utf8("x"), z1, bytes{0, 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain text frame rides along in each case, so a special frame next to it must not disturb
    // the ordinary conversion.
    const bytes image = cat({id3b::id3v24({{c.id, c.v24}, {"TIT2", id3b::utf8_text(dash)}}), audio});
    change_set ch;
    ch.options.id3_version = 3;
    const head_plan p = plan_of(image, ch);
    // The whole expected frame is searched for, so a size field that still counts the old encoding
    // would fail as well.
    EXPECT_TRUE(contains(p.head, id3b::frame_bytes(3, {c.id, c.v23}))) << testutil::hex(p.head);
    EXPECT_TRUE(contains(p.head, id3b::frame_bytes(3, {"TIT2", cat({bytes{1}, le16(dash)})})));
  }
}

TEST(Id3FramesPlan, APictureIsNeverWrittenWithALabelItsBytesContradict) {
  // Shown by what the bytes are; a frame written anew (a version
  // conversion, a new picture with a wrong "mime") takes that type, a kept
  // frame stays byte for byte; labels the bytes agree with stay as they are.
  const bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 2, 0xff, 0xd9};
  // The third column is the type that reading shows and conversion writes; the fourth is what a
  // new picture gets. They differ for the bare "png": reading and converting give the full
  // "image/png", while a new picture keeps the given label because the bytes agree with it.
  const struct {
    const char* name;
    std::string label;
    bytes data;
    const char* shown;
    const char* written;  // for a new picture given that label
  } cases[] = {
      {"png_label_on_jpeg", "image/png", jpeg, "image/jpeg", "image/jpeg"},
      {"bare_label_on_png", "png", png_head(), "image/png", "png"},
      {"jpg_spelling_agrees", "image/jpg", jpeg, "image/jpg", "image/jpg"},
      {"unknown_bytes_keep_the_label", "image/tiff", str_bytes("II*\0 not sniffed"), "image/tiff", "image/tiff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const frame apic{"APIC", id3b::apic(0, c.label, str_bytes("d"), c.data)};
    const bytes image = cat({id3b::id3v24({apic, {"TIT2", id3b::latin1_text("T")}}), audio});
    const document d = read(image);
    ASSERT_EQ(d.pictures.size(), 1u);
    EXPECT_EQ(d.pictures[0].mime, c.shown);
    // The title is changed, not the picture, so the frame keeps even a label that its bytes
    // contradict.
    EXPECT_TRUE(contains(plan_of(image, set_tag("title", {"U"})).head, id3b::frame_bytes(4, apic)));
    change_set to23;
    to23.options.id3_version = 3;
    const head_plan p = plan_of(image, to23);
    // A conversion writes the frame again, and now the label is the one that reading had shown.
    EXPECT_TRUE(contains(p.head, id3b::frame_bytes(3, {"APIC", id3b::apic(0, c.shown, str_bytes("d"), c.data)})));
    EXPECT_EQ(read(written(image, p)).pictures[0].mime, c.shown);

    change_set added;
    added.has_pictures = true;
    picture_change pc;
    pc.data.assign(c.data.begin(), c.data.end());
    pc.mime = c.label;
    added.pictures.push_back(pc);
    // Planned on audio without a tag, so the frame is built from the request alone. With no type
    // or description given it comes out as type 3 with an empty description.
    const head_plan q = plan_of(audio, added);
    EXPECT_TRUE(contains(q.head, id3b::frame_bytes(4, {"APIC", id3b::apic(3, c.written, {}, c.data)})));
  }
}

TEST(Id3FramesPlan, RatingIsWindowsMediaPlayersPopmInStars) {
  const std::string wmp = "Windows Media Player 9 Series";
  // The content is the e-mail, a NUL, the rating byte and a play counter. The counter may be left
  // out entirely, and then the frame ends with the rating.
  auto popm = [](const std::string& email, uint8_t rating, const bytes& counter = {}) {
    return frame{"POPM", cat({str_bytes(email), bytes{0, rating}, counter})};
  };
  // Stars from any writer's byte; the other e-mails' frames as they are.
  const struct {
    uint8_t byte;
    const char* stars;
  } reads[] = {{0, "0"}, {1, "1"}, {31, "1"}, {51, "2"}, {64, "2"}, {102, "3"}, {128, "3"},
               {153, "3"}, {196, "4"}, {204, "4"}, {224, "5"}, {255, "5"}};
  for (const auto& r : reads) {
    SCOPED_TRACE(int(r.byte));
    EXPECT_EQ(values(read(id3b::id3v24({popm(wmp, r.byte)})).tags, "rating"), list{r.stars});
  }
  // Three frames with different counters: four bytes holding 7, none at all, and nine bytes. In
  // the last, the 1 has four bytes behind it, so the count is 256 to the fourth power, 4294967296,
  // which does not fit 32 bits.
  const bytes image = cat({id3b::id3v24({popm(wmp, 204, {0, 0, 0, 7}), popm("me@x", 9),
                                         popm("you@y", 200, {0, 0, 0, 0, 1, 0, 0, 0, 0})}),
                           audio});
  const document d = read(image);
  EXPECT_EQ(values(d.tags, "rating"), list{"4"});
  // Without a counter there is one value; with one, the count follows as a second.
  EXPECT_EQ(values(d.native, "POPM:me@x"), list{"9"});
  EXPECT_EQ(values(d.native, "POPM:you@y"), (list{"200", "4294967296"}));
  // The frame behind "rating" is not listed under native too, so one value cannot be set in two
  // places.
  EXPECT_EQ(find(d.native, "POPM:" + wmp), nullptr);

  // The stars asked for as Windows writes them, the play count kept; the
  // same stars keep the byte; a conversion keeps every POPM.
  const struct {
    const char* stars;
    uint8_t byte;
  } writes[] = {{"0", 0}, {"1", 1}, {"2", 64}, {"3", 128}, {"4", 204}, {"5", 255}};
  for (const auto& wr : writes) {
    SCOPED_TRACE(wr.stars);
    head_plan p = plan_of(image, set_tag("rating", {wr.stars}));
    // The counter 7 has to be carried over from the old frame, since the request names only the
    // stars.
    EXPECT_TRUE(contains(p.head, id3b::frame_bytes(4, popm(wmp, wr.byte, {0, 0, 0, 7}))));
    EXPECT_EQ(values(read(written(image, p)).tags, "rating"), list{wr.stars});
  }
  change_set to23;
  to23.options.id3_version = 3;
  const head_plan converted = plan_of(image, to23);
  EXPECT_TRUE(contains(converted.head, id3b::frame_bytes(3, popm(wmp, 204, {0, 0, 0, 7}))));
  EXPECT_TRUE(contains(converted.head, id3b::frame_bytes(3, popm("me@x", 9))));
  EXPECT_TRUE(contains(converted.head, id3b::frame_bytes(3, popm("you@y", 200, {0, 0, 0, 0, 1, 0, 0, 0, 0}))));
  // A new rating gets a frame of its own.
  head_plan fresh = plan_of(audio, set_tag("rating", {"3"}));
  // A new frame has no count to keep, so it ends with the rating byte.
  EXPECT_TRUE(contains(fresh.head, id3b::frame_bytes(4, popm(wmp, 128))));

  // The other frames written through native: a rating and a count.
  change_set ch;
  // The two values are the rating and the count. The count 2 is written in four bytes; an entry
  // without a second value gets no counter.
  ch.native.push_back({"POPM:me@x", false, {"10", "2"}});
  ch.native.push_back({"POPM:new@z", false, {"255"}});
  head_plan n = plan_of(image, ch);
  EXPECT_TRUE(contains(n.head, id3b::frame_bytes(4, popm("me@x", 10, {0, 0, 0, 2}))));
  EXPECT_TRUE(contains(n.head, id3b::frame_bytes(4, popm("new@z", 255))));
  const document nd = read(written(image, n));
  EXPECT_EQ(values(nd.native, "POPM:me@x"), (list{"10", "2"}));
  EXPECT_EQ(values(nd.tags, "rating"), list{"4"});

  // Refused: what no POPM holds, and the frame of "rating" under native.
  const struct {
    change_set c;
    const char* message;
  } refusals[] = {
      {set_tag("rating", {"80"}), "cannot update: rating in ID3 is 0 to 5 stars, not \"80\""},
      {set_tag("rating", {"4.5"}), "cannot update: rating in ID3 is 0 to 5 stars, not \"4.5\""},
      {set_tag("rating", {"1", "2"}), "cannot update: rating takes one value in ID3"},
      {[] {
         change_set c;
         c.native.push_back({"POPM:me@x", false, {"256"}});
         return c;
       }(),
       "cannot update: native POPM:me@x takes a rating from 0 to 255 and a play count"},
      {[] {
         change_set c;
         c.native.push_back({"POPM:me@x", false, {"01"}});
         return c;
       }(),
       "cannot update: native POPM:me@x takes a rating from 0 to 255 and a play count"},
      {[&] {
         change_set c;
         c.native.push_back({"POPM:" + wmp, false, {"1"}});
         return c;
       }(),
       "cannot update: native field POPM:Windows Media Player 9 Series is set through tags (rating)"},
  };
  for (const auto& r : refusals) {
    // A fresh plan for each refusal, and the message is read right after the call that set it,
    // before another call can replace it.
    head_plan p;
    EXPECT_EQ(mp3_plan_update(image.data(), image.size(), r.c, &p), -1);
    EXPECT_STREQ(id3_last_error(), r.message);
  }
}

TEST(Id3FramesPlan, ChaptersConvertTheFramesTheyEmbed) {
  // A sub-frame of 200 bytes: its size field differs between the versions.
  const frame sub{"TIT2", id3b::latin1_text(std::string(199, 'c'))};
  // After the element id and its NUL come 16 fixed bytes, two times and two offsets, and then the
  // embedded frame. Only that last part depends on the version.
  auto chap = [&](int major) {
    return frame{"CHAP", cat({str_bytes("ch1"), bytes{0}, testutil::repeat(0, 8), testutil::repeat(0xff, 8),
                              id3b::frame_bytes(major, sub)})};
  };
  // The zero ends the id, 3 holds the flags and 1 is the number of children. The child ids have to
  // be stepped over by that count to find where the embedded frames start.
  auto ctoc = [&](int major) {
    return frame{"CTOC", cat({str_bytes("toc"), bytes{0, 3, 1}, str_bytes("ch1"), bytes{0},
                              id3b::frame_bytes(major, sub)})};
  };
  for (int from : {3, 4}) {
    // 7 minus the version turns 3 into 4 and 4 into 3.
    const int to = 7 - from;
    bytes image = id3b::id3v2(from, {chap(from), ctoc(from)});
    change_set c;
    c.options.id3_version = to;
    head_plan p = plan_of(image, c);
    EXPECT_TRUE(contains(p.head, id3b::frame_bytes(to, chap(to)))) << from;
    EXPECT_TRUE(contains(p.head, id3b::frame_bytes(to, ctoc(to)))) << from;
  }
}

TEST(Id3FramesPlan, UnsyncAndPlainSizesAreWrittenPlainly) {
  // A v2.3 tag unsynchronised as a whole is written without it; the other
  // frame's bytes are its decoded ones.
  const frame odd{"TPE1", id3b::text(0, str_bytes("a\xff\xe0z"))};
  bytes image = cat({id3b::id3v23({{"TIT2", id3b::latin1_text("Old")}, odd}, {.unsync = true}), audio});
  head_plan p = plan_of(image, set_tag("title", {"New"}));
  // Byte 5 of the header holds the tag flags, and 0x80 is the unsynchronisation bit. Left set over
  // decoded bytes, it would make readers remove zeros that belong to the content.
  EXPECT_EQ(p.head[5] & 0x80, 0);
  EXPECT_TRUE(contains(p.head, id3b::frame_bytes(3, odd)));
  document d = read(written(image, p));
  EXPECT_EQ(values(d.tags, "artist"), list{"a\u00ff\u00e0z"});
  // Plain-integer v2.4 sizes come out synchsafe.
  const frame big{"TPE1", id3b::utf8_text(std::string(199, 'x'))};
  bytes plain = cat({id3b::id3v24({{"TIT2", id3b::utf8_text("Old")}, big}, {.plain_sizes = true}), audio});
  head_plan pp = plan_of(plain, set_tag("title", {"New"}));
  EXPECT_TRUE(contains(pp.head, id3b::frame_bytes(4, big)));
  document dp = read(written(plain, pp));
  // Once rewritten, the tag no longer needs the retry with plain sizes.
  EXPECT_EQ(member(dp, "plain_sizes"), "");
  EXPECT_EQ(values(dp.tags, "artist"), list{std::string(199, 'x')});
  // A compressed frame stays opaque: copied as it is, refused for conversion.
  const frame packed{"TIT3", testutil::repeat(0x78, 12), 0x08};
  // An edit elsewhere can copy such a frame, flag and all. A conversion would have to know its
  // content, so the whole update is refused instead of dropping the frame.
  bytes opaque = id3b::id3v24({{"TIT2", id3b::utf8_text("Old")}, packed});
  EXPECT_TRUE(contains(plan_of(opaque, set_tag("title", {"New"})).head, id3b::frame_bytes(4, packed)));
  change_set c;
  c.options.id3_version = 3;
  head_plan refused;
  EXPECT_EQ(mp3_plan_update(opaque.data(), opaque.size(), c, &refused), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: cannot convert a compressed or encrypted frame: TIT3");
}

TEST(Id3FramesPlan, Id3v1FollowsTheNewValues) {
  // The v2 tag of this file has no artist, comment or track, so only the trailer holds them. They
  // must not be blanked when the title is rewritten.
  bytes v1 = id3b::id3v1({.title = "Old", .artist = "Art", .comment = "keep me", .track = 2, .genre = 17});
  bytes image = cat({id3b::id3v24({{"TIT2", id3b::utf8_text("Old")}}), audio, v1});
  change_set c = set_tag("title", {"Caf\u00e9 with a title much longer than thirty characters"});
  c.tags.push_back({"genre", false, {"Jazz"}});
  head_plan p = plan_of(image, c);
  ASSERT_EQ(p.trailer.size(), 128u);
  // The kept range stops ahead of the old trailer, because the plan brings a new one. Keeping both
  // would leave two v1 tags at the end.
  EXPECT_EQ(p.keep_to, image.size() - 128);
  // The title field takes 30 bytes from offset 3. The text is turned into Latin-1 first, where the
  // accented letter is one byte, and then cut, so the last byte that fits is the space after
  // "longer".
  EXPECT_EQ(std::string(p.trailer.begin() + 3, p.trailer.begin() + 33),
            std::string("Caf\xe9 with a title much longer "));
  EXPECT_EQ(p.trailer[127], 8);                                              // Jazz
  // Bytes 33 to 126 hold artist, album, year, comment and track, and none of them was part of the
  // request.
  EXPECT_TRUE(std::equal(p.trailer.begin() + 33, p.trailer.begin() + 127, v1.begin() + 33));
  head_plan other = plan_of(image, set_tag("genre", {"Not a v1 genre"}));
  // A name outside the v1 list falls back to 12, "Other", instead of leaving the old genre
  // standing.
  EXPECT_EQ(other.trailer[127], 12);
}

TEST(Id3FramesPlan, DamagedTagsAreRefused) {
  // A valid frame stands first in each case, so the refusal comes from the damage after it and not
  // from an empty tag.
  bytes good = id3b::frame_bytes(4, {"TIT2", id3b::utf8_text("T")});
  struct damage_case {
    bytes image;
    const char* message;
  };
  // The cases are a size beyond the tag, an id with characters outside the allowed set, a byte of
  // 7 where padding should hold zeros, and a header claiming 5000 bytes in a much shorter file.
  // Rewriting any of these would mean guessing which bytes can be dropped.
  const damage_case cases[] = {
      {id3b::raw_tag(4, 0, cat({good, str_bytes("TPE1"), testutil::synchsafe(500), bytes{0, 0, 'x'}})),
       "cannot update: damaged tag: frame runs past the tag"},
      {id3b::raw_tag(4, 0, cat({good, str_bytes("tp\x01!"), testutil::synchsafe(1), bytes{0, 0, 'x'}})),
       "cannot update: damaged tag: frame id not valid"},
      {id3b::raw_tag(4, 0, cat({good, bytes{0, 0, 0, 7, 0}})), "cannot update: damaged tag: data inside the padding"},
      {cat({id3b::header(4, 0, 5000), good}), "cannot update: damaged tag: tag runs past the file"},
  };
  for (const damage_case& c : cases) {
    head_plan p;
    EXPECT_EQ(mp3_plan_update(c.image.data(), c.image.size(), set_tag("title", {"x"}), &p), -1);
    EXPECT_STREQ(id3_last_error(), c.message);
  }
  // The tag is intact here. What is refused is the request: text for a frame whose content is
  // binary.
  bytes image = id3b::id3v24({{"PRIV", cat({str_bytes("o"), bytes{0, 1}})}});
  change_set c;
  c.native.push_back({"PRIV:o", false, {"text"}});
  head_plan p;
  EXPECT_EQ(mp3_plan_update(image.data(), image.size(), c, &p), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: native field PRIV:o is binary, not text");
}

// ---- damage anywhere -----------------------------------------------------------

// Every cut and every byte set to FF or 00 of a tag with each kind of frame
// reads and plans to a result or a clean refusal (run under the sanitizers
// this finds reads past a frame).
TEST(Id3FramesDamage, CutsAndFlippedBytesEndCleanly) {
  // Frames with lengths, terminators or layouts of their own are put side by side, so that a cut
  // or a changed byte falls into each of those structures. The padding and the v1 trailer added
  // below are covered as well.
  bytes v4 = id3b::id3v24({{"TIT2", id3b::utf8_text("T")},
                           {"TXXX", id3b::described(1, "d", "v")},
                           {"COMM", id3b::comment(1, "eng", "", "c")},
                           {"APIC", id3b::apic(1, "image/png", id3b::utf16_bytes("x"), png_head())},
                           {"TIT3", stored_unsync(), 0x03},
                           {"TCON", id3b::latin1_text("(4)x")}},
                          {.padding = 8});
  bytes v22 = id3b::id3v22({{"TT2", id3b::latin1_text("T")},
                            {"PIC", cat({bytes{0}, str_bytes("PNG"), bytes{3, 0}, png_head()})}});
  for (const bytes& whole : {cat({v4, id3b::id3v1({.title = "t"})}), v22}) {
    // An ASSERT inside a lambda leaves only the lambda, so a failing image does not stop the loops
    // from trying the rest.
    auto check = [&](const bytes& b) {
      document d;
      // Reading has to succeed on every variant, damaged or not. Picture 0 is asked for so that
      // the copying of picture data is tried with false sizes too.
      ASSERT_EQ(mp3_read_all(b.data(), b.size(), &d, 0), 0);
      head_plan p;
      if (mp3_plan_update(b.data(), b.size(), set_tag("title", {"N"}), &p) == 0) {
        // A plan that is accepted must keep a range that lies inside the image, or writing it
        // would reach past the end.
        EXPECT_LE(p.keep_from, p.keep_to);
        EXPECT_LE(p.keep_to, b.size());
      } else {
        // A refusal must leave an error behind; a failure without a message counts as a fault.
        EXPECT_TRUE(id3_has_error());
      }
    };
    // Both ends are included: n = 0 passes an empty image, whose data() may be null, and the last
    // round passes the whole one.
    for (size_t n = 0; n <= whole.size(); n++) check(bytes(whole.begin(), whole.begin() + long(n)));
    for (size_t i = 0; i < whole.size(); i++)
      for (uint8_t v : {uint8_t(0xff), uint8_t(0x00)}) {
        // A new copy each time, so that exactly one position is touched and changes do not add up.
        bytes b = whole;
        b[i] = v;
        check(b);
      }
  }
}

// ---- interop: files tagged by mutagen ---------------------------------------

// make PATH VERSION V1 APE PNG JPEG: every frame kind mutagen writes.
// dump PATH: "V" version; "T" key, texts (0x1f between); "P" pictures in
// order; "R" key, repr of each frame, to compare whole frames.
const char* mutagen_script = R"(
import sys
from mutagen.id3 import (ID3, TIT2, TPE1, TPE2, TALB, TPOS, TRCK, TCOM, TBPM, TCMP, TCON,
    TDRC, TXXX, COMM, USLT, WXXX, PRIV, UFID, POPM, GEOB, SYLT, CHAP, CTOC, CTOCFlags, APIC)
from mutagen.apev2 import APEv2
if sys.argv[1] == 'make':
    path, version, v1, ape, png, jpeg = sys.argv[2:8]
    if ape == '1':
        a = APEv2(); a['Artist'] = 'ape artist'; a.save(path)
    t = ID3()
    for f in [TIT2(encoding=3, text=['Title \u2713']), TPE1(encoding=3, text=['A', 'B']),
              TPE2(encoding=3, text=['Band']), TALB(encoding=3, text=['Album \u00e9']),
              TPOS(encoding=3, text=['1/2']), TRCK(encoding=3, text=['3/12']),
              TCOM(encoding=3, text=['Comp']), TBPM(encoding=3, text=['120']),
              TCMP(encoding=3, text=['1']), TCON(encoding=3, text=['Rock']),
              TDRC(encoding=3, text=['2024-05-01']),
              TXXX(encoding=3, desc='MY FIELD', text=['x']),
              TXXX(encoding=3, desc='REPLAYGAIN_TRACK_GAIN', text=['-6.00 dB']),
              COMM(encoding=3, lang='eng', desc='', text=['a comment']),
              COMM(encoding=3, lang='eng', desc='note', text=['described']),
              USLT(encoding=3, lang='eng', desc='', text='some lyrics'),
              WXXX(encoding=3, desc='shop', url='http://x.example/'),
              PRIV(owner='example.org', data=b'\x00\x01\x02secret'),
              UFID(owner='http://musicbrainz.org', data=b'0f6b8a1e-0000-4000-8000-000000000000'),
              POPM(email='a@b.c', rating=128, count=3),
              GEOB(encoding=3, mime='application/octet-stream', filename='f.bin', desc='obj',
                   data=b'\x00\x01\x02\x03' * 10),
              SYLT(encoding=3, lang='eng', format=2, type=1, desc='sync', text=[('la', 0), ('le', 500)]),
              CHAP(element_id='ch1', start_time=0, end_time=300, start_offset=0xffffffff,
                   end_offset=0xffffffff, sub_frames=[TIT2(encoding=3, text=['Chapter'])]),
              CTOC(element_id='toc', flags=CTOCFlags.TOP_LEVEL | CTOCFlags.ORDERED,
                   child_element_ids=['ch1'], sub_frames=[]),
              APIC(encoding=3, mime='image/png', type=3, desc='front', data=open(png, 'rb').read()),
              APIC(encoding=3, mime='image/jpeg', type=4, desc='back', data=open(jpeg, 'rb').read())]:
        t.add(f)
    t.save(path, v2_version=int(version), v1=2 if v1 == '1' else 0)
else:
    t = ID3(sys.argv[2])
    print('V\t%d.%d' % t.version[:2])
    for f in t.values():
        if hasattr(f, 'text') and isinstance(f.text, list) and all(not isinstance(x, tuple) for x in f.text):
            print('T\t%s\t%s' % (f.HashKey, '\x1f'.join(str(x) for x in f.text)))
        elif hasattr(f, 'text') and isinstance(f.text, str):
            print('T\t%s\t%s' % (f.HashKey, f.text))
    for p in t.getall('APIC'):
        print('P\t%d\t%s\t%s\t%d' % (p.type, p.mime, p.desc, len(p.data)))
    for f in sorted(t.values(), key=lambda f: f.HashKey):
        print('R\t%s\t%r' % (f.HashKey, f))
    try:
        print('A\t%s' % APEv2(sys.argv[2])['Artist'])
    except Exception:
        pass
)";

// The result has at least one piece: empty input gives one empty string, so callers can look at
// element 0. Two separators in a row give an empty piece between them.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    // On the last piece j is npos. The length j - i is then far too large, and substr cuts it at
    // the end of the string.
    out.push_back(s.substr(i, j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

struct mutagen_dump {
  std::string version;
  std::map<std::string, std::string> texts;  // key -> texts joined by 0x1f
  std::vector<std::string> pictures;         // "type mime desc bytes"
  std::map<std::string, std::string> reprs;
  std::string ape_artist;
};

// Runs the script's dump branch and sorts its lines by their first letter. The texts are printed
// unescaped, so a tab or line break inside one would shift the columns; those the script writes
// have none.
mutagen_dump dump(const std::string& path) {
  mutagen_dump d;
  std::string out;
  EXPECT_TRUE(tools::python(mutagen_script, {"dump", path}, &out));
  // The output ends with a line break, so the last line is empty. It matches no letter and is
  // passed over.
  for (const std::string& line : split(out, '\n')) {
    std::vector<std::string> f = split(line, '\t');
    if (f[0] == "V") d.version = f[1];
    if (f[0] == "T") d.texts[f[1]] = f[2];
    if (f[0] == "P") d.pictures.push_back(f[1] + " " + f[2] + " " + f[3] + " " + f[4]);
    // Appended, not assigned, so that a key seen twice keeps both of its frames in the comparison.
    if (f[0] == "R") d.reprs[f[1]] += f[2];
    if (f[0] == "A") d.ape_artist = f[1];
  }
  return d;
}

// Uses the same separator as the script's text lines, so a list of values can be compared with one
// string. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? "\x1f" : "") + v[i];
  return s;
}

// The same document fetched through the bounded planner as from the whole
// file.
void expect_same(const document& a, const document& b) {
  // The counts are asserted before the loops because both sides are read at the same index. Such
  // an assertion leaves only this helper, not the test that called it.
  ASSERT_EQ(a.tags.size(), b.tags.size());
  for (size_t i = 0; i < a.tags.size(); i++) {
    EXPECT_EQ(a.tags[i].key, b.tags[i].key);
    EXPECT_EQ(a.tags[i].values, b.tags[i].values);
  }
  ASSERT_EQ(a.native.size(), b.native.size());
  for (size_t i = 0; i < a.native.size(); i++) {
    EXPECT_EQ(a.native[i].key, b.native[i].key);
    EXPECT_EQ(a.native[i].values, b.native[i].values);
    // For binary fields the size is the only thing compared.
    EXPECT_EQ(a.native[i].binary_bytes, b.native[i].binary_bytes);
  }
  ASSERT_EQ(a.pictures.size(), b.pictures.size());
  for (size_t i = 0; i < a.pictures.size(); i++) {
    EXPECT_EQ(a.pictures[i].mime, b.pictures[i].mime);
    EXPECT_EQ(a.pictures[i].width, b.pictures[i].width);
    EXPECT_EQ(a.pictures[i].bytes, b.pictures[i].bytes);
  }
}

// The bounded planner reads a picture's first few KiB for its size, and
// more only for a JPEG whose frame header lies behind larger segments:
// of a large PNG, the bytes past the probe are never fetched.
TEST(Id3FramesFetch, PicturesAreSizedFromTheirFirstBytes) {
  // 200000 bytes of AB follow the header, far more than a probe needs. None of them is zero, which
  // lets the check at the end tell fetched bytes from bytes not fetched.
  const bytes png = cat({png_head(), testutil::repeat(0xab, 200000)});
  // An EXIF-sized APP1 segment before the SOF.
  const bytes jpeg = cat({bytes{0xff, 0xd8, 0xff, 0xe1}, testutil::be(20002, 2), testutil::repeat(0xcd, 20000),
                          bytes{0xff, 0xc0, 0, 11, 8, 0, 40, 0, 30, 3, 1, 2, 3}, testutil::repeat(0xef, 50000)});
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    const bytes image = cat({id3b::id3v2(version, {{"TIT2", id3b::latin1_text("t")},
                                                   {"APIC", id3b::apic(0, "image/png", str_bytes("a"), png)},
                                                   {"APIC", id3b::apic(0, "image/jpeg", str_bytes("b"), jpeg, 4)}}),
                             flacb::audio(1000)});
    testutil::scratch_dir dir;
    const std::string path = dir.file("p.mp3");
    testutil::write_file(path, image);
    mirelune::file_source src;
    ASSERT_EQ(src.open(path.c_str()), 0);
    // The scope asks for what the values need and -1 for no picture's data, so whatever is read of
    // the pictures is read for their size.
    ASSERT_TRUE(mp3_fetch_all(src, fetch_scope::values, -1));
    document d;
    // The image keeps the full length of the file, so offsets stay true although parts of it were
    // not read.
    ASSERT_EQ(mp3_read_all(src.data(), src.size(), &d, -1), 0);
    ASSERT_EQ(d.pictures.size(), 2u);
    EXPECT_EQ(d.pictures[0].width, 2u);
    EXPECT_EQ(d.pictures[0].height, 3u);
    // These can be right only if the fetch went past the long segment to the frame header, where
    // the height comes before the width.
    EXPECT_EQ(d.pictures[1].width, 30u);
    EXPECT_EQ(d.pictures[1].height, 40u);
    // A few pages into the PNG, the sparse image still holds zeros.
    const size_t png_at = size_t(std::search(image.begin(), image.end(), png.begin(), png.begin() + 8) - image.begin());
    // In the file this byte is AB, since offset 30000 lies well inside the filler. A zero here
    // means the range was left alone.
    EXPECT_EQ(src.data()[png_at + 30000], 0) << "the PNG was read past its probe";
  }
}

TEST(Id3FramesInterop, MutagenFilesReadAndKeepEveryFrame) {
  testutil::scratch_dir dir;
  const std::string png = dir.file("c.png"), jpeg = dir.file("c.jpg");
  // The two images differ in both dimensions, so pictures taken in the wrong order, or width and
  // height swapped, would show.
  ASSERT_TRUE(tools::make_png(png, "red", 40, 30));
  ASSERT_TRUE(tools::make_jpeg(jpeg, "blue", 24, 16));
  struct file_case {
    int version;
    bool v1, ape;
  };
  const file_case cases[] = {{3, false, false}, {4, false, false}, {3, true, false},
                             {4, true, false},  {3, true, true},   {4, false, true}};
  for (const file_case& c : cases) {
    SCOPED_TRACE("v2." + std::to_string(c.version) + (c.v1 ? " +v1" : "") + (c.ape ? " +ape" : ""));
    const std::string path = dir.file("m.mp3");
    ASSERT_TRUE(tools::ffmpeg_plain_mp3(path));
    ASSERT_TRUE(tools::python(mutagen_script, {"make", path, std::to_string(c.version), c.v1 ? "1" : "0",
                                               c.ape ? "1" : "0", png, jpeg}));
    const bytes image = testutil::read_file(path);
    // Taken before any change, as the yardstick for the edit and for the conversion below.
    const mutagen_dump before = dump(path);
    document d = read(image);
    EXPECT_EQ(member(d, "kind"), "id3v2." + std::to_string(c.version));
    EXPECT_EQ(member(d, "id3v1"), c.v1 ? "true" : "false");
    // The two trailers are reported differently when absent: id3v1 says "false", while apev2 reads
    // as an empty string.
    EXPECT_EQ(member(d, "apev2"), c.ape ? "true" : "");

    // Every value as mutagen reads it.
    const std::pair<const char*, const char*> text_keys[] = {
        {"TIT2", "title"},     {"TPE1", "artist"},    {"TPE2", "albumartist"}, {"TALB", "album"},
        {"TCOM", "composer"},  {"TBPM", "bpm"},       {"TCMP", "compilation"}, {"TCON", "genre"},
        {"TDRC", "date"},      {"COMM::eng", "comment"}, {"COMM:note:eng", "comment:note"},
        {"USLT::eng", "lyrics"}, {"TXXX:REPLAYGAIN_TRACK_GAIN", "replaygain_track_gain"}};
    for (auto& [frame_key, key] : text_keys) {
      // Without this check a text that was not dumped would make at() throw instead of naming the
      // missing key.
      ASSERT_TRUE(before.texts.count(frame_key)) << frame_key;
      EXPECT_EQ(joined(values(d.tags, key)), before.texts.at(frame_key)) << key;
    }
    EXPECT_EQ(joined(values(d.native, "TXXX:MY FIELD")), before.texts.at("TXXX:MY FIELD"));
    // The reader splits what mutagen shows as one text, so the two parts are joined again for the
    // comparison.
    EXPECT_EQ(values(d.tags, "tracknumber")[0] + "/" + values(d.tags, "totaltracks")[0], before.texts.at("TRCK"));
    EXPECT_EQ(values(d.tags, "discnumber")[0] + "/" + values(d.tags, "totaldiscs")[0], before.texts.at("TPOS"));
    EXPECT_EQ(values(d.tags, "musicbrainz_recordingid"), list{"0f6b8a1e-0000-4000-8000-000000000000"});
    EXPECT_EQ(values(d.native, "POPM:a@b.c"), (list{"128", "3"}));
    for (const char* n : {"PRIV:example.org", "GEOB"}) {
      const field* f = find(d.native, n);
      ASSERT_NE(f, nullptr) << n;
      EXPECT_TRUE(f->binary) << n;
    }
    // Chapters and synced lyrics show as what they hold, not as native fields.
    for (const char* n : {"SYLT", "CHAP", "CTOC"}) EXPECT_EQ(find(d.native, n), nullptr) << n;
    ASSERT_EQ(d.chapters.size(), 1u);
    EXPECT_EQ(d.chapters[0].id, "ch1");
    EXPECT_EQ(d.chapters[0].end_ms, 300);
    EXPECT_EQ(d.chapters[0].title, "Chapter");
    ASSERT_EQ(d.toc.size(), 1u);
    EXPECT_EQ(d.toc[0].children, list{"ch1"});
    ASSERT_EQ(d.synced_lyrics.size(), 1u);
    EXPECT_EQ(d.synced_lyrics[0].description, "sync");
    ASSERT_EQ(d.synced_lyrics[0].lines.size(), 2u);
    EXPECT_EQ(d.synced_lyrics[0].lines[1].time, 500u);
    EXPECT_EQ(d.synced_lyrics[0].lines[1].text, "le");
    std::vector<std::string> pics;
    for (const picture_info& p : d.pictures)
      pics.push_back(std::to_string(p.type) + " " + p.mime + " " + p.description + " " + std::to_string(p.bytes));
    // Built in the same form as the lines in dump, "type mime desc bytes", so one comparison
    // covers order, labels and sizes.
    EXPECT_EQ(pics, before.pictures);
    ASSERT_EQ(d.pictures.size(), 2u);
    EXPECT_EQ(d.pictures[0].width, 40u);
    EXPECT_EQ(d.pictures[0].height, 30u);
    EXPECT_EQ(d.pictures[1].width, 24u);
    EXPECT_EQ(d.pictures[1].height, 16u);

    // Fetching only what the values need gives the same document.
    mirelune::file_source src;
    ASSERT_EQ(src.open(path.c_str()), 0);
    ASSERT_TRUE(mp3_fetch_all(src, fetch_scope::values, -1));
    document sparse;
    ASSERT_EQ(mp3_read_all(src.data(), src.size(), &sparse, -1), 0);
    expect_same(d, sparse);

    // One title changed: mutagen sees every other frame as it was.
    head_plan p = plan_of(image, set_tag("title", {"New title"}));
    const std::string out_path = dir.file("out.mp3");
    const bytes out = written(image, p);
    testutil::write_file(out_path, out);
    const mutagen_dump after = dump(out_path);
    EXPECT_EQ(after.version, before.version);
    EXPECT_EQ(after.texts.at("TIT2"), "New title");
    // Guards against an empty dump: with no frames on either side the loop below would pass
    // without having compared anything.
    EXPECT_GE(before.reprs.size(), 24u);
    ASSERT_EQ(after.reprs.size(), before.reprs.size());
    for (auto& [k, r] : before.reprs) {
      if (k != "TIT2") {
        EXPECT_EQ(after.reprs.at(k), r) << k;
      }
    }
    // The APE tag is part of the kept range, so its artist must not have changed.
    EXPECT_EQ(after.ape_artist, before.ape_artist);
    EXPECT_EQ(out.size(), image.size());  // the new tag fits in the old one
    if (c.v1) {
      ASSERT_EQ(p.trailer.size(), 128u);
      EXPECT_EQ(std::string(p.trailer.begin() + 3, p.trailer.begin() + 12), "New title");
    }

    // The planner over an image fetched with `everything` plans the same.
    mirelune::file_source whole;
    ASSERT_EQ(whole.open(path.c_str()), 0);
    // An update copies frames whole, pictures included, so it needs the wider scope than the
    // reading above.
    ASSERT_TRUE(mp3_fetch_all(whole, fetch_scope::everything, -1));
    head_plan from_source;
    ASSERT_EQ(mp3_plan_update(whole.data(), whole.size(), set_tag("title", {"New title"}), &from_source), 0);
    // Equal heads, byte for byte, show that nothing the planner uses was left unread.
    EXPECT_EQ(from_source.head, p.head);
    EXPECT_EQ(from_source.trailer, p.trailer);

    // Converted to the other version, mutagen reads the same texts; a v2.3
    // list is joined by "/".
    change_set convert;
    // 7 minus the version names the other of the two: 3 gives 4 and 4 gives 3.
    convert.options.id3_version = 7 - c.version;
    testutil::write_file(out_path, written(image, plan_of(image, convert)));
    const mutagen_dump other = dump(out_path);
    EXPECT_EQ(other.version, "2." + std::to_string(7 - c.version));
    for (auto& [k, text] : before.texts) {
      ASSERT_TRUE(other.texts.count(k)) << k;
      // The artist is "A/B" both ways: the step to v2.3 joins the two names, and in the other
      // direction the file's v2.3 text comes over as one value.
      EXPECT_EQ(other.texts.at(k), k == "TPE1" ? "A/B" : text) << k;
    }
    EXPECT_EQ(other.pictures, before.pictures);
    // The frames come over whole; into v2.3, those in UTF-8 come in one of
    // the encodings v2.3 has.
    auto without_encoding = [](std::string r) {
      // Cuts from "encoding=" through the ">" and the comma and space after it, so
      // "encoding=<Encoding.UTF8: 3>, mime=" leaves "mime=". Each turn removes one match, so the
      // loop ends once the embedded frames are done as well.
      for (size_t at; (at = r.find("encoding=<Encoding.")) != std::string::npos;)
        r.erase(at, r.find('>', at) + 3 - at);
      return r;
    };
    for (const char* k : {"POPM:a@b.c", "CHAP:ch1", "CTOC:toc", "GEOB:obj", "SYLT:sync:eng"}) {
      ASSERT_TRUE(before.reprs.count(k) && other.reprs.count(k)) << k;
      EXPECT_EQ(without_encoding(other.reprs.at(k)), without_encoding(before.reprs.at(k))) << k;
      // Only the step down to v2.3 has to give up UTF-8; from v2.3 to v2.4 the old encodings
      // remain valid.
      if (c.version == 4) {
        EXPECT_FALSE(testutil::contains(other.reprs.at(k), "UTF8")) << other.reprs.at(k);
      }
    }
  }
}

// ---- the walk for other readers -------------------------------------------------

// The frame ids a walk with `policy` takes from a whole tag image, "!" and
// nothing after it when the tag has no frames to walk.
std::string walked(const bytes& tag, const mirelune::id3v2::walk_policy& policy) {
  namespace v2 = mirelune::id3v2;
  // The whole tag is already in memory, so this callback answers true to each range it is asked
  // about.
  auto none = [](const uint8_t*, size_t) { return true; };
  v2::tag_body body;
  EXPECT_TRUE(v2::locate(tag.data(), tag.size(), policy, none, &body));
  // An absent tag and one marked damaged give the same answer here. An empty string means
  // something else: a tag was found, but no frame was taken from it.
  if (!body.present || body.damaged) return "!";
  std::string plain;
  if (body.whole_unsync) {
    // Decoding only takes bytes away, so the stored length is room enough. The second resize cuts
    // the buffer to the length actually written.
    plain.resize(body.n);
    plain.resize(v2::unsync_decode(body.p, body.n, reinterpret_cast<uint8_t*>(plain.data())));
    // The body now points into plain, which is declared outside this block because it has to live
    // until the walk is over.
    body.p = reinterpret_cast<const uint8_t*>(plain.data());
    body.n = plain.size();
  }
  std::string ids;
  // Returning true asks for the next frame, so the walk ends by the rules of the policy and not by
  // this callback.
  EXPECT_TRUE(v2::walk_frames(body.p, body.n, body.major, policy, none, [&](const v2::frame& f) {
    ids += std::string(ids.empty() ? "" : " ") + f.id;
    return true;
  }));
  return ids;
}

// Each member of the policy changes what the walk takes, the defaults being
// the full reader's rules and the other side the six-tag reader's.
TEST(Id3v2Walk, EachPolicyMemberChangesWhatTheWalkTakes) {
  using mirelune::id3v2::walk_policy;
  const walk_policy full;
  const frame tit2{"TIT2", id3b::utf8_text("t")}, tpe1{"TPE1", id3b::utf8_text("a")};
  // The content is 200 bytes, which read as synchsafe is 72. Without the retry the walk lands
  // among the L's: "LLLL" passes as an id, but the four L's after it give a size far beyond the
  // tag, so only TALB is taken.
  const frame long_one{"TALB", id3b::utf8_text(std::string(199, 'L'))};
  struct policy_case {
    const char* name;
    bytes tag;
    walk_policy policy;
    std::string want;
  };
  // Mostly pairs: the same tag is walked with the defaults and then with one member changed, so
  // the difference in ids is due to that member. Turning v22 off does two things, as two cases
  // show: version 2 is read with four-letter ids, and version 5 is accepted as a tag.
  const policy_case cases[] = {
      {"an id out of A-Z0-9 ends the walk", id3b::id3v24({{"T!T2", {3}}, tpe1}), full, ""},
      {"unless ids are not checked", id3b::id3v24({{"T!T2", {3}}, tpe1}), {.check_ids = false},
       "T!T2 TPE1"},
      {"a frame of size 0 is taken", id3b::id3v24({tit2, {"TCON", {}}, tpe1}), full,
       "TIT2 TCON TPE1"},
      {"unless it ends the walk", id3b::id3v24({tit2, {"TCON", {}}, tpe1}),
       {.zero_size_ends = true}, "TIT2"},
      {"plain v2.4 sizes are retried", id3b::id3v24({long_one, tpe1}, {.plain_sizes = true}), full,
       "TALB TPE1"},
      {"unless retrying is off", id3b::id3v24({long_one, tpe1}, {.plain_sizes = true}),
       {.plain_size_retry = false}, "TALB"},
      {"v2.2 frames", id3b::id3v22({{"TT2", id3b::latin1_text("t")}, {"TP1", id3b::latin1_text("a")}}),
       full, "TT2 TP1"},
      {"version 2 in the v2.3 layout", id3b::id3v2(2, {tit2, tpe1}), {.v22 = false}, "TIT2 TPE1"},
      {"a compressed v2.2 tag", id3b::id3v22({{"TT2", id3b::latin1_text("t")}}, {.flags = 0x40}), full,
       "!"},
      {"version 5 is no tag", id3b::id3v2(5, {tit2}), full, "!"},
      {"unless every version is read", id3b::id3v2(5, {tit2}), {.v22 = false}, "TIT2"},
      {"v2.3 unsynchronised as a whole", id3b::id3v23({tit2, tpe1}, {.unsync = true}), full,
       "TIT2 TPE1"},
  };
  for (const policy_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walked(c.tag, c.policy), c.want);
  }
}

}  // namespace

