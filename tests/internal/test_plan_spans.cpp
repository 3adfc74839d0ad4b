// Planners that keep pictures as spans of the file (MP3, FLAC, MP4): given
// only what fetch_scope::update makes real of a file (every byte of the
// tag but the pictures' data), they plan exactly the file the same plan
// makes over every byte, the pictures and every other atom or block kept
// referenced, never in the head's new bytes; the fetch leaves a large
// picture's data unread. An ID3v2 tag laid out anew puts its pictures
// first, so that the next change of a text's length leaves them where they
// are.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/file_io.h"
#include "flac_builder.h"
#include "id3_builder.h"
#include "formats/format.h"
#include "model/document.h"
#include "mp4_builder.h"
#include "plan_testutil.h"
#include "testutil.h"

using namespace mirelune;
using namespace mirelune::lossless;
using testutil::bytes;
using testutil::scratch_dir;

namespace {

// A picture of noise, so that no stretch of it can pass for another: a
// PNG signature and header, then 200 KiB.
bytes big_png() {
  bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
             0, 0, 0, 40, 0, 0, 0, 30, 8, 2, 0, 0, 0};
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < 200 * 1024; i++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b.push_back(uint8_t(x));
  }
  return b;
}

bytes mpeg_audio() {
  bytes a = flacb::audio(4000);
  a[0] = 0xff;
  a[1] = 0xfb;
  return a;
}

bytes apic(const bytes& png) {
  return testutil::cat({{0}, testutil::str_bytes("image/png"), {0, 3}, testutil::str_bytes("front"), {0}, png});
}

struct format_case {
  const char* name;
  bytes (*make)();
  bool (*fetch)(file_source&, fetch_scope, int);
  int (*plan)(const uint8_t*, uint64_t, const change_set&, head_plan*);
};

bytes mp3_room() {
  id3b::layout l;
  l.padding = 3000;
  l.after = mpeg_audio();
  return id3b::id3v24({{"TIT2", id3b::utf8_text("Old")},
                       {"TPE1", id3b::utf8_text("Someone")},
                       {"APIC", apic(big_png())},
                       {"TALB", id3b::utf8_text("Album")}},
                      l);
}

bytes mp3_v23_tight() {
  id3b::layout l;
  l.after = mpeg_audio();
  return id3b::id3v23({{"TIT2", id3b::latin1_text("Old")}, {"APIC", apic(big_png())}}, l);
}

bytes flac_room() {
  return flacb::flac({flacb::streaminfo(), flacb::vorbis_comment({"TITLE=Old", "ARTIST=Someone"}),
                      flacb::picture_block("image/png", big_png()), flacb::padding(3000, true)},
                     flacb::frames(4000));
}

bytes flac_picture_last() {
  return flacb::flac({flacb::streaminfo(), flacb::padding(100), flacb::vorbis_comment({"TITLE=Old"}),
                      flacb::picture_block("image/png", big_png(), true)},
                     flacb::frames(4000));
}

bytes mdat() { return mp4b::box("mdat", testutil::repeat(0x5a, 6000)); }

bytes moov(uint64_t chunk) {
  return mp4b::atom("moov", {mp4b::atom("trak", {mp4b::atom("mdia", {mp4b::atom("minf", {mp4b::atom(
                                 "stbl", {mp4b::box("stco", testutil::cat({testutil::be(0, 4),
                                                                            testutil::be(1, 4),
                                                                            testutil::be(chunk, 4)}))})})})}),
                             mp4b::atom("udta", {mp4b::meta_atom({mp4b::hdlr(),
                                                                  mp4b::atom("ilst", {mp4b::text_item("\xa9nam", "Old"),
                                                                                      mp4b::covr_item(big_png(), 14)}),
                                                                  mp4b::free_atom(3000)})})});
}

bytes m4a_first() {
  // The chunk offset points into mdat, wherever moov's size puts it.
  const bytes probe = testutil::cat({mp4b::ftyp(), moov(0)});
  return testutil::cat({mp4b::ftyp(), moov(probe.size() + 8), mdat()});
}

bytes m4a_last() {
  const bytes f = mp4b::ftyp();
  return testutil::cat({f, mdat(), moov(f.size() + 8)});
}

const format_case formats[] = {
    {"mp3_with_room", mp3_room, mp3_fetch_all, mp3_plan_update},
    {"mp3_v23_without_room", mp3_v23_tight, mp3_fetch_all, mp3_plan_update},
    {"flac_with_room", flac_room, flac_fetch_all, flac_plan_update},
    {"flac_picture_last", flac_picture_last, flac_fetch_all, flac_plan_update},
    {"m4a_moov_first", m4a_first, mp4_fetch_all, mp4_plan_update},
    {"m4a_moov_last", m4a_last, mp4_fetch_all, mp4_plan_update},
};

const char* const changes_cases[] = {
    R"({"tags":{"title":["New"]}})",
    R"({"tags":{"title":["A title longer than the old one"],"artist":["Other"]}})",
    R"({"tags":{"title":[")" "a title far longer than any room the file has, so that the tag must be "
    "laid out anew and the file rewritten, which it does with fresh padding and pictures kept"
    R"("]}})",
    R"({"tags":{"comment":null},"options":{"padding":0}})",
    R"({"pictures":[{"keep":0}],"tags":{"title":["Same picture"]}})",
    R"({"options":{"strip":true}})",
};

TEST(PlanSpans, AStructureOnlyPlanMakesTheSameFileAndNeverHoldsThePicture) {
  const size_t picture = big_png().size();
  for (const format_case& f : formats) {
    scratch_dir dir;
    const std::string path = dir.file(f.name);
    const bytes img = f.make();
    testutil::write_file(path, img);
    for (const char* changes : changes_cases) {
      SCOPED_TRACE(std::string(f.name) + ": " + changes);
      change_set ch;
      ASSERT_EQ(parse_changes(changes, &ch), 0) << id3_last_error();
      head_plan full;
      ASSERT_EQ(f.plan(img.data(), img.size(), ch, &full), 0) << id3_last_error();

      file_source src;
      ASSERT_EQ(src.open(path.c_str()), 0);
      ASSERT_TRUE(f.fetch(src, fetch_scope::update, -1));
      // The picture's data past its head was never read.
      uint64_t real = 0;
      src.each_real(0, src.size(), [&](uint64_t a, uint64_t b) { real += b - a; });
      EXPECT_LT(real, img.size() - picture / 2) << "the fetch read the picture";
      head_plan light;
      light.everything = false;
      ASSERT_EQ(f.plan(src.data(), src.size(), ch, &light), 0) << id3_last_error();
      ASSERT_FALSE(light.needs_everything);
      EXPECT_EQ(light.unchanged, full.unchanged);
      EXPECT_TRUE(plantest::applied(img, light) == plantest::applied(img, full));
      if (!full.unchanged && std::string(changes).find("strip") == std::string::npos) {
        EXPECT_LT(light.head.size() + light.trailer.size(), picture) << "the picture is in the new bytes";
      }
    }
  }
}

// An MP3 whose title grows past what the frames before the picture hold:
// the tag is laid out with its picture first, once; the next change of the
// title's length leaves the picture where it is, a span at its own place.
TEST(PlanSpans, PicturesFirstLeaveThePictureInPlaceNextTime) {
  bytes img = mp3_room();
  auto plan_of = [&](const char* changes, head_plan* p) {
    change_set ch;
    ASSERT_EQ(parse_changes(changes, &ch), 0);
    p->everything = false;  // every byte is real here, as the spans would need none
    ASSERT_EQ(mp3_plan_update(img.data(), img.size(), ch, p), 0) << id3_last_error();
  };
  head_plan first;
  plan_of(R"({"tags":{"title":["Old, longer"]}})", &first);
  ASSERT_EQ(first.kept.size(), 1u);
  EXPECT_EQ(first.kept[0].at, 10u) << "the picture goes first";
  EXPECT_NE(first.kept[0].from, first.kept[0].at);
  EXPECT_EQ(head_size(first), first.keep_from) << "still in place";
  img = plantest::applied(img, first);
  const document doc = plantest::read_copy(mp3_read_all, img);
  EXPECT_EQ(doc.pictures.size(), 1u);
  ASSERT_FALSE(doc.tags.empty());
  EXPECT_EQ(doc.tags[0].key, "title") << "the texts keep their order";
  for (const char* next : {R"({"tags":{"title":["Shorter"]}})", R"({"tags":{"album":["A much longer album"]}})"}) {
    head_plan p;
    plan_of(next, &p);
    ASSERT_EQ(p.kept.size(), 1u) << next;
    EXPECT_EQ(p.kept[0].at, p.kept[0].from) << next << ": the picture moved";
    img = plantest::applied(img, p);
  }
}

}  // namespace
