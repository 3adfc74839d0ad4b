// The ID3 side of the lossless family over byte images: the frame list read
// into the document, and the head an update plans. Interop cases use files
// tagged by mutagen at test time and read back by mutagen.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "id3_builder.h"
#include "lossless.h"
#include "testutil.h"
#include "tools.h"

namespace {

using namespace mirelune::lossless;
using id3b::frame;
using testutil::bytes;
using testutil::cat;
using testutil::str_bytes;

document read(const bytes& b, int want_picture = -1) {
  document d;
  EXPECT_EQ(mp3_read_all(b.data(), b.size(), &d, want_picture), 0) << id3_last_error();
  return d;
}

std::vector<std::string> values(const std::vector<field>& fs, const std::string& key) {
  for (const field& f : fs)
    if (f.key == key) return f.values;
  return {};
}
const field* find(const std::vector<field>& fs, const std::string& key) {
  for (const field& f : fs)
    if (f.key == key) return &f;
  return nullptr;
}
std::string member(const document& d, const std::string& name) {
  for (const tag_member& m : d.tag) {
    if (m.name != name) continue;
    if (m.k == tag_member::kind::text) return m.text;
    if (m.k == tag_member::kind::number) return std::to_string(m.number);
    return m.flag ? "true" : "false";
  }
  return "";
}

using list = std::vector<std::string>;

// An audio-looking tail: a frame sync and some bytes.
const bytes audio = cat({bytes{0xff, 0xfb, 0x90, 0x64}, testutil::repeat(0x55, 400)});

// A 2x3 PNG header, enough for its size.
bytes png_head() {
  return cat({bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, testutil::be(13, 4), str_bytes("IHDR"),
              testutil::be(2, 4), testutil::be(3, 4), bytes{8, 2, 0, 0, 0}, testutil::repeat(7, 20)});
}

// ---- reading ----------------------------------------------------------------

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
    EXPECT_EQ(member(d, "bytes"), std::to_string(c.image.size()));
    EXPECT_EQ(values(d.tags, "title"), list{"T"});
    EXPECT_EQ(values(d.tags, "artist"), list{"A"});
    EXPECT_EQ(values(d.tags, "album"), list{"L"});
    EXPECT_EQ(values(d.tags, "tracknumber"), list{"3"});
    EXPECT_EQ(values(d.tags, "totaltracks"), list{"12"});
  }
}

TEST(Id3FramesRead, MultiValuesSplitOnlyOnNul) {
  bytes v4 = id3b::id3v24({{"TPE1", id3b::text(3, str_bytes(std::string("A\0B\0", 4)))},
                           {"TCOM", id3b::utf8_text("AC/DC")}});
  document d = read(v4);
  EXPECT_EQ(values(d.tags, "artist"), (list{"A", "B"}));
  EXPECT_EQ(values(d.tags, "composer"), list{"AC/DC"});
  // UTF-16 values each with their own mark, as v2.3 writers that use NUL do.
  bytes two = cat({id3b::utf16_bytes("X"), bytes{0, 0}, id3b::utf16_bytes("Y")});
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
    EXPECT_EQ(find(d.native, "TCON") != nullptr, c.native);
    if (c.native) {
      EXPECT_EQ(values(d.native, "TCON"), list{c.raw});
    }
  }
}

TEST(Id3FramesRead, DescribedFramesAndBinaryNatives) {
  bytes priv = cat({str_bytes("example.org"), bytes{0}, testutil::repeat(9, 40)});
  bytes ufid = cat({str_bytes("http://musicbrainz.org"), bytes{0}, str_bytes("0f6b8a1e")});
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
  EXPECT_EQ(values(d.native, "COMM:iTunNORM"), list{" 0000"});
  EXPECT_EQ(values(d.tags, "lyrics"), list{"some lyrics"});
  EXPECT_EQ(values(d.native, "WXXX:shop"), list{"http://x.example"});
  ASSERT_NE(find(d.native, "PRIV:example.org"), nullptr);
  EXPECT_TRUE(find(d.native, "PRIV:example.org")->binary);
  EXPECT_EQ(find(d.native, "PRIV:example.org")->binary_bytes, priv.size());
  EXPECT_EQ(find(d.native, "GEOB")->binary_bytes, 30u);
  EXPECT_EQ(values(d.tags, "musicbrainz_recordingid"), list{"0f6b8a1e"});
  EXPECT_EQ(values(d.tags, "albumartist"), list{"Band"});
  EXPECT_EQ(values(d.tags, "grouping"), list{"Group"});
}

TEST(Id3FramesRead, PicturesWithSizesAndTheOneAskedFor) {
  bytes png = png_head();
  bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, 0xff, 0xc0, 0, 11, 8, 0, 40, 0, 30, 3, 1, 2, 3};
  bytes image = id3b::id3v23({{"APIC", id3b::apic(0, "image/png", str_bytes("front"), png, 3)},
                              {"APIC", id3b::apic(1, "", id3b::utf16_bytes("back"), jpeg, 4)}});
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
  ASSERT_EQ(d2.pictures.size(), 1u);
  EXPECT_EQ(d2.pictures[0].mime, "image/png");
  EXPECT_EQ(d2.pictures[0].description, "c");
}

TEST(Id3FramesRead, UnsyncPlainSizesAndOpaqueFrames) {
  // A whole v2.3 tag unsynchronised: FF E0 in the text gains a zero.
  std::string odd = "a\xff\xe0z";
  document d = read(id3b::id3v23({{"TIT2", id3b::text(0, str_bytes(odd))}}, {.unsync = true}));
  EXPECT_EQ(values(d.tags, "title"), list{"a\u00ff\u00e0z"});
  // A v2.4 frame unsynchronised on its own, with a data length indicator.
  bytes plain = id3b::text(0, str_bytes(odd));
  bytes stored = cat({testutil::synchsafe(uint32_t(plain.size())), id3b::unsync_encode(plain)});
  document d4 = read(id3b::id3v24({{"TIT2", stored, 0x03}}));
  EXPECT_EQ(values(d4.tags, "title"), list{"a\u00ff\u00e0z"});
  // Frame sizes written as plain integers: 200 bytes read as synchsafe
  // would be 72.
  std::string longer(199, 'x');
  document dp = read(id3b::id3v24({{"TIT2", id3b::utf8_text(longer)}, {"TPE1", id3b::utf8_text("A")}},
                                  {.plain_sizes = true}));
  EXPECT_EQ(values(dp.tags, "title"), list{longer});
  EXPECT_EQ(values(dp.tags, "artist"), list{"A"});
  EXPECT_EQ(member(dp, "plain_sizes"), "true");
  // Compressed: kept opaque, shown by size.
  document dc = read(id3b::id3v24({{"TIT3", testutil::repeat(0x78, 12), 0x08}}));
  ASSERT_NE(find(dc.native, "TIT3"), nullptr);
  EXPECT_TRUE(find(dc.native, "TIT3")->binary);
  EXPECT_EQ(find(dc.native, "TIT3")->binary_bytes, 12u);
}

TEST(Id3FramesRead, InvalidUtf8BecomesReplacementCharacters) {
  document d = read(id3b::id3v24({{"TIT2", id3b::text(3, bytes{'a', 0xc3, 'b', 0xff})}}));
  EXPECT_EQ(values(d.tags, "title"), list{"a\uFFFDb\uFFFD"});
}

TEST(Id3FramesRead, TrailersAtTheEnd) {
  bytes v1 = id3b::id3v1({.title = "Old title", .artist = "V1 artist", .year = "1987",
                          .comment = "c", .track = 7, .genre = 17});
  // v1 alone gives every key.
  document d = read(cat({audio, v1}));
  EXPECT_EQ(member(d, "kind"), "id3v1");
  EXPECT_EQ(member(d, "id3v1"), "true");
  EXPECT_EQ(values(d.tags, "title"), list{"Old title"});
  EXPECT_EQ(values(d.tags, "date"), list{"1987"});
  EXPECT_EQ(values(d.tags, "tracknumber"), list{"7"});
  EXPECT_EQ(values(d.tags, "genre"), list{"Rock"});
  EXPECT_EQ(values(d.tags, "comment"), list{"c"});
  // Beside v2 it fills only what v2 lacks; an APEv2 tag before it shows.
  bytes ape = cat({str_bytes("APETAGEX"), testutil::le(2000, 4), testutil::le(32, 4), testutil::le(0, 4),
                   testutil::le(0, 4), testutil::repeat(0, 8)});
  document both = read(cat({id3b::id3v24({{"TIT2", id3b::utf8_text("New")}}), audio, ape, v1}));
  EXPECT_EQ(member(both, "kind"), "id3v2.4");
  EXPECT_EQ(member(both, "apev2"), "true");
  EXPECT_EQ(values(both.tags, "title"), list{"New"});
  EXPECT_EQ(values(both.tags, "artist"), list{"V1 artist"});
}

TEST(Id3FramesRead, DamageEndsTheWalkKeepingWhatWasRead) {
  bytes good = id3b::frame_bytes(4, {"TIT2", id3b::utf8_text("T")});
  bytes past = cat({str_bytes("TPE1"), testutil::synchsafe(500), bytes{0, 0}, str_bytes("xx")});
  document d = read(id3b::raw_tag(4, 0, cat({good, past})));
  EXPECT_EQ(values(d.tags, "title"), list{"T"});
  EXPECT_EQ(member(d, "damage"), "frame runs past the tag");
}

// ---- planning -----------------------------------------------------------------

change_set set_tag(const std::string& key, list vals) {
  change_set c;
  c.tags.push_back({key, false, std::move(vals)});
  return c;
}
change_set remove_tag(const std::string& key) {
  change_set c;
  c.tags.push_back({key, true, {}});
  return c;
}

head_plan plan_of(const bytes& image, const change_set& c) {
  head_plan p;
  EXPECT_EQ(mp3_plan_update(image.data(), image.size(), c, &p), 0) << id3_last_error();
  return p;
}

// The file an update writes: head, the kept range, trailer.
bytes written(const bytes& image, const head_plan& p) {
  bytes out(p.head.begin(), p.head.end());
  out.insert(out.end(), image.begin() + long(p.keep_from), image.begin() + long(p.keep_to));
  out.insert(out.end(), p.trailer.begin(), p.trailer.end());
  return out;
}

bool contains(const bytes& hay, const bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

const std::vector<frame> mixed = {
    {"TIT2", id3b::utf8_text("Old")},
    {"TXXX", id3b::described(3, "MY FIELD", "x"), 0, 0x40},  // a status flag that must survive
    {"PRIV", cat({str_bytes("example.org"), bytes{0, 1, 2, 3}})},
    {"TRCK", id3b::utf8_text("05/12")},
    {"APIC", id3b::apic(3, "image/png", str_bytes(""), png_head())},
};

TEST(Id3FramesPlan, OneTitleKeepsEveryOtherFrameByteForByte) {
  for (int major : {3, 4}) {
    SCOPED_TRACE(major);
    bytes tag = id3b::id3v2(major, mixed, {.padding = 300});
    bytes image = cat({tag, audio});
    head_plan p = plan_of(image, set_tag("title", {"New"}));
    EXPECT_FALSE(p.unchanged);
    EXPECT_EQ(p.keep_from, tag.size());
    EXPECT_EQ(p.keep_to, image.size());
    EXPECT_EQ(p.head.size(), tag.size());  // fits: the audio does not move
    EXPECT_EQ(p.head[3], major);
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

TEST(Id3FramesPlan, NothingToChangeWritesNothing) {
  bytes image = cat({id3b::id3v23(mixed, {.padding = 50}), audio,
                     id3b::id3v1({.title = "Old"})});
  EXPECT_TRUE(plan_of(image, change_set{}).unchanged);
  EXPECT_TRUE(plan_of(image, set_tag("title", {"Old"})).unchanged);
  EXPECT_TRUE(plan_of(image, remove_tag("composer")).unchanged);
}

TEST(Id3FramesPlan, DeleteAddAndGrow) {
  bytes image = cat({id3b::id3v24(mixed), audio});
  document d = read(written(image, plan_of(image, remove_tag("title"))));
  EXPECT_TRUE(values(d.tags, "title").empty());
  EXPECT_EQ(values(d.native, "TXXX:MY FIELD"), list{"x"});

  // No room: the tag grows, with 1024 bytes of padding.
  change_set add = set_tag("composer", {"C1", "C2"});
  add.tags.push_back({"replaygain_album_gain", false, {"-3 dB"}});
  add.native.push_back({"TXXX:OTHER", false, {"y"}});
  head_plan p = plan_of(image, add);
  document a = read(written(image, p));
  EXPECT_EQ(values(a.tags, "composer"), (list{"C1", "C2"}));
  EXPECT_EQ(values(a.tags, "replaygain_album_gain"), list{"-3 dB"});
  EXPECT_EQ(values(a.native, "TXXX:OTHER"), list{"y"});
  EXPECT_EQ(member(a, "padding"), "1024");
  EXPECT_EQ(values(a.tags, "title"), list{"Old"});

  // One part of "n/total" rebuilds it from both.
  document t = read(written(image, plan_of(image, set_tag("totaltracks", {"13"}))));
  EXPECT_EQ(values(t.tags, "tracknumber"), list{"05"});
  EXPECT_EQ(values(t.tags, "totaltracks"), list{"13"});

  // Pictures: keep the old one after a new one.
  change_set pics;
  pics.has_pictures = true;
  picture_change fresh;
  fresh.data = std::string("\xff\xd8\xff\xe0 jpeg", 9);
  fresh.type = 4;
  fresh.description = "back";
  pics.pictures.push_back(fresh);
  picture_change keep;
  keep.keep = true;
  keep.index = 0;
  pics.pictures.push_back(keep);
  document pd = read(written(image, plan_of(image, pics)));
  ASSERT_EQ(pd.pictures.size(), 2u);
  EXPECT_EQ(pd.pictures[0].mime, "image/jpeg");
  EXPECT_EQ(pd.pictures[0].type, 4);
  EXPECT_EQ(pd.pictures[1].mime, "image/png");
}

TEST(Id3FramesPlan, VersionsConvert) {
  const std::vector<frame> v3 = {{"TIT2", id3b::utf16_text("Caf\u00e9 \u2013")},
                                 {"TYER", id3b::latin1_text("1999")},
                                 {"TDAT", id3b::latin1_text("0312")},
                                 {"TPE1", id3b::latin1_text("A")},
                                 {"PRIV", cat({str_bytes("o"), bytes{0, 5}})}};
  bytes image = cat({id3b::id3v23(v3), audio});
  change_set c;
  c.options.id3_version = 4;
  head_plan p = plan_of(image, c);
  EXPECT_EQ(p.head[3], 4);
  document d = read(written(image, p));
  EXPECT_EQ(member(d, "kind"), "id3v2.4");
  EXPECT_EQ(values(d.tags, "title"), list{"Caf\u00e9 \u2013"});
  EXPECT_EQ(values(d.tags, "date"), list{"1999-12-03"});
  EXPECT_TRUE(contains(p.head, str_bytes("TDRC")));
  EXPECT_FALSE(contains(p.head, str_bytes("TYER")));
  EXPECT_EQ(find(d.native, "PRIV:o")->binary_bytes, 3u);

  // And back: a date in TYER/TDAT/TIME, several values joined by "/",
  // Latin-1 where it holds the text.
  bytes v4 = cat({id3b::id3v24({{"TDRC", id3b::utf8_text("2024-05-01T10:20")},
                                {"TPE1", id3b::text(3, str_bytes(std::string("A\0B", 3)))},
                                {"TIT2", id3b::utf8_text("Caf\u00e9")}}),
                  audio});
  c.options.id3_version = 3;
  head_plan back = plan_of(v4, c);
  document b = read(written(v4, back));
  EXPECT_EQ(member(b, "kind"), "id3v2.3");
  EXPECT_EQ(values(b.tags, "date"), list{"2024-05-01T10:20"});
  EXPECT_EQ(values(b.tags, "artist"), list{"A/B"});
  EXPECT_TRUE(contains(back.head, cat({str_bytes("TIT2"), testutil::be(5, 4), bytes{0, 0, 0}, str_bytes("Caf\xe9")})));

  // v2.2 and a file without a tag get v2.4.
  bytes v22 = cat({id3b::id3v22({{"TT2", id3b::latin1_text("Old")}, {"TP1", id3b::latin1_text("A")}}), audio});
  document u = read(written(v22, plan_of(v22, set_tag("title", {"New"}))));
  EXPECT_EQ(member(u, "kind"), "id3v2.4");
  EXPECT_EQ(values(u.tags, "artist"), list{"A"});
  head_plan fresh = plan_of(audio, set_tag("title", {"New"}));
  EXPECT_EQ(fresh.keep_from, 0u);
  document f = read(written(audio, fresh));
  EXPECT_EQ(member(f, "kind"), "id3v2.4");
  EXPECT_EQ(values(f.tags, "title"), list{"New"});
}

TEST(Id3FramesPlan, Id3v1FollowsTheNewValues) {
  bytes v1 = id3b::id3v1({.title = "Old", .artist = "Art", .comment = "keep me", .track = 2, .genre = 17});
  bytes image = cat({id3b::id3v24({{"TIT2", id3b::utf8_text("Old")}}), audio, v1});
  change_set c = set_tag("title", {"Caf\u00e9 with a title much longer than thirty characters"});
  c.tags.push_back({"genre", false, {"Jazz"}});
  head_plan p = plan_of(image, c);
  ASSERT_EQ(p.trailer.size(), 128u);
  EXPECT_EQ(p.keep_to, image.size() - 128);
  EXPECT_EQ(std::string(p.trailer.begin() + 3, p.trailer.begin() + 33),
            std::string("Caf\xe9 with a title much longer "));
  EXPECT_EQ(p.trailer[127], 8);                                              // Jazz
  EXPECT_TRUE(std::equal(p.trailer.begin() + 33, p.trailer.begin() + 127, v1.begin() + 33));
  head_plan other = plan_of(image, set_tag("genre", {"Not a v1 genre"}));
  EXPECT_EQ(other.trailer[127], 12);
}

TEST(Id3FramesPlan, DamagedTagsAreRefused) {
  bytes good = id3b::frame_bytes(4, {"TIT2", id3b::utf8_text("T")});
  struct damage_case {
    bytes image;
    const char* message;
  };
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
  bytes image = id3b::id3v24({{"PRIV", cat({str_bytes("o"), bytes{0, 1}})}});
  change_set c;
  c.native.push_back({"PRIV:o", false, {"text"}});
  head_plan p;
  EXPECT_EQ(mp3_plan_update(image.data(), image.size(), c, &p), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: native field PRIV:o is binary, not text");
}

}  // namespace
