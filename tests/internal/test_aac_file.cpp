// Tests of the raw AAC side of the lossless family
// (formats/aac/aac_file.cpp) over byte fixtures: the ADTS and ADIF
// headers' audio properties, the duration counted or estimated, the MP3
// tags around the stream (ID3v2 in front; ID3v1, APEv2 and Lyrics3v2 at
// the end, which the stream's length leaves out), and damaged or ADIF
// streams read but refused for update.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsd_builder.h"
#include "formats/aac/aac_file.h"
#include "id3_builder.h"
#include "formats/format.h"
#include "model/document.h"
#include "plan_testutil.h"
#include "testutil.h"
#include "mirelune_id3.h"

namespace {

using mirelune::lossless::change_set;
using mirelune::lossless::document;
using mirelune::lossless::field;
using mirelune::lossless::field_change;
using mirelune::lossless::head_plan;
using plantest::applied;
using plantest::member;
using plantest::set_title;
using plantest::values;
using testutil::bytes;
namespace ll = mirelune::lossless;

document read_doc(const bytes& img) { return plantest::read_copy(ll::aac_read_all, img); }

int plan_of(const bytes& img, const change_set& cs, head_plan* plan) {
  return plantest::plan_copy(ll::aac_plan_update, img, cs, plan);
}

// An APEv2 tag with a header and one text item, as mp3gain and mutagen
// append them.
bytes apev2(const std::string& key, const std::string& value) {
  const bytes item = testutil::cat({testutil::le(value.size(), 4), testutil::le(0, 4), testutil::str_bytes(key),
                                    bytes{0}, testutil::str_bytes(value)});
  auto block = [&](uint32_t flags) {
    return testutil::cat({testutil::str_bytes("APETAGEX"), testutil::le(2000, 4), testutil::le(item.size() + 32, 4),
                          testutil::le(1, 4), testutil::le(flags, 4), bytes(8, 0)});
  };
  return testutil::cat({block(0xa0000000u), item, block(0x80000000u)});
}

// A Lyrics3v2 tag of one field.
bytes lyrics3v2(const std::string& lyrics) {
  std::string body = "LYRICSBEGINLYR" + std::string(5 - std::to_string(lyrics.size()).size(), '0') +
                     std::to_string(lyrics.size()) + lyrics;
  std::string size = std::to_string(body.size());
  return testutil::str_bytes(body + std::string(6 - size.size(), '0') + size + "LYRICS200");
}

// ---- audio -----------------------------------------------------------------------

TEST(AacRead, AdtsHeadersOfEachLayout) {
  struct row {
    const char* name;
    aacb::adts_layout l;
    const char* profile;
    int64_t rate;
    int channels;
    int64_t duration_ms;
  };
  const row rows[] = {
      {"lc stereo", {.frames = 43}, "LC", 44100, 2, 998},  // 43 x 1024 samples
      {"main mono 48k", {.frames = 47, .profile = 0, .rate_index = 3, .channels = 1}, "Main", 48000, 1, 1003},
      {"with crc", {.frames = 10, .rate_index = 8, .crc = true}, "LC", 16000, 2, 640},
      {"four blocks a frame", {.frames = 10, .rate_index = 11, .blocks = 4}, "LC", 8000, 2, 5120},
      {"7.1", {.frames = 5, .profile = 3, .rate_index = 3, .channels = 7}, "LTP", 48000, 8, 107},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes img = aacb::adts(r.l);
    const document d = read_doc(img);
    EXPECT_EQ(d.format, "aac");
    EXPECT_EQ(member(d, "container"), "adts");
    EXPECT_EQ(member(d, "damage"), "(none)");
    ASSERT_TRUE(d.has_audio);
    EXPECT_EQ(d.audio.codec, "aac");
    EXPECT_EQ(d.audio.profile, r.profile);
    EXPECT_EQ(d.audio.sample_rate, r.rate);
    EXPECT_EQ(d.audio.channels, r.channels);
    EXPECT_EQ(d.audio.duration_ms, r.duration_ms);
    EXPECT_EQ(d.audio.bits_per_sample, -1);
    // What the frames take as stored, a second's worth.
    const double seconds = double(r.l.frames) * r.l.blocks * 1024 / double(r.rate);
    EXPECT_NEAR(double(d.audio.bitrate_kbps), img.size() * 8 / seconds / 1000, 1.0);
  }
}

// Past the frames of the first 64 KiB the duration is estimated from the
// stream's size at their average length; the tags at the end are no part
// of the stream.
TEST(AacRead, LongStreamsAreEstimatedAndTheTagsAtTheEndLeftOut) {
  const aacb::adts_layout l{.frames = 2000, .payload = 380};
  const bytes stream = aacb::adts(l);
  ASSERT_GT(stream.size(), 64u * 1024 * 10);
  const int64_t exact = 2000 * 1024 * 1000 / 44100;
  const bytes v1 = id3b::id3v1({.title = "V1 title", .artist = "V1 artist"});
  const bytes front = id3b::id3v23({{"TIT2", id3b::latin1_text("Front")}});
  const bytes img = testutil::cat({front, stream, apev2("REPLAYGAIN_TRACK_GAIN", "-6.5 dB"), v1});
  const document d = read_doc(img);
  EXPECT_EQ(member(d, "kind"), "id3v2.3");
  EXPECT_EQ(member(d, "id3v1"), "true");
  EXPECT_EQ(member(d, "apev2"), "true");
  EXPECT_EQ(member(d, "damage"), "(none)");
  EXPECT_EQ(values(d, "title"), std::vector<std::string>{"Front"});
  EXPECT_EQ(values(d, "artist"), std::vector<std::string>{"V1 artist"});
  EXPECT_NEAR(double(d.audio.duration_ms), double(exact), exact * 0.002);
  const int64_t bare = read_doc(stream).audio.duration_ms;
  EXPECT_EQ(d.audio.duration_ms, bare);
  // A Lyrics3v2 tag between them, as some taggers leave it.
  const bytes lyrics = testutil::cat({front, stream, apev2("ALBUM", "A"), lyrics3v2("la la"), v1});
  const document e = read_doc(lyrics);
  EXPECT_EQ(member(e, "lyrics3v2"), "true");
  EXPECT_EQ(member(e, "damage"), "(none)");
  EXPECT_EQ(e.audio.duration_ms, bare);
}

TEST(AacRead, AdifHeader) {
  struct row {
    unsigned object, rate_index;
    int cpe, sce;
    const char* profile;
    int64_t rate;
    int channels;
  };
  const row rows[] = {{1, 4, 1, 0, "LC", 44100, 2}, {0, 3, 2, 1, "Main", 48000, 5}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.profile);
    const bytes img = aacb::adif(128000, r.object, r.rate_index, r.cpe, r.sce, 16000);
    const document d = read_doc(img);
    EXPECT_EQ(member(d, "container"), "adif");
    EXPECT_EQ(member(d, "damage"), "(none)");
    EXPECT_EQ(d.audio.codec, "aac");
    EXPECT_EQ(d.audio.profile, r.profile);
    EXPECT_EQ(d.audio.sample_rate, r.rate);
    EXPECT_EQ(d.audio.channels, r.channels);
    EXPECT_EQ(d.audio.bitrate_kbps, 128);
    EXPECT_EQ(d.audio.duration_ms, int64_t(img.size()) * 8000 / 128000);
  }
}

// ---- plans -------------------------------------------------------------------------

TEST(AacPlan, TheTagInFrontAndTheTagsAtTheEndAsAnMp3s) {
  const bytes stream = aacb::adts({.frames = 30});
  const bytes ape = apev2("MP3GAIN_MINMAX", "100,200");
  const bytes v1 = id3b::id3v1({.title = "Old"});
  const bytes img = testutil::cat({stream, ape, v1});
  head_plan p;
  ASSERT_EQ(plan_of(img, set_title("New title"), &p), 0) << id3_last_error();
  EXPECT_EQ(p.keep_from, 0u);
  EXPECT_EQ(p.keep_to, img.size() - 128);  // the audio and the APEv2 tag, byte for byte
  ASSERT_EQ(p.trailer.size(), 128u);
  const bytes out = applied(img, p);
  EXPECT_EQ(std::memcmp(out.data() + out.size() - 128 - ape.size(), ape.data(), ape.size()), 0);
  const document d = read_doc(out);
  EXPECT_EQ(member(d, "kind"), "id3v2.4");
  EXPECT_EQ(values(d, "title"), std::vector<std::string>{"New title"});
  EXPECT_EQ(member(d, "damage"), "(none)");
  // ID3v1 follows the new title, as it does in an MP3.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.trailer.data()) + 3, 9), "New title");
  // The padding can grow as an MP3's.
  const size_t head = p.head.size();
  ASSERT_TRUE(ll::mp3_grow_padding(&p, 100));
  EXPECT_EQ(p.head.size(), head + 100);
}

TEST(AacDamage, ReadAsFarAsItGoesAndRefused) {
  const bytes good = aacb::adts({.frames = 20});
  bytes junk = good;
  junk[207] ^= 0xff;  // the second frame's sync
  const bytes other_stream = testutil::cat({aacb::adts({.frames = 3}), aacb::adts({.frames = 3, .rate_index = 3})});
  struct row {
    const char* name;
    bytes file;
    const char* error;
    const char* damage;
  };
  const row rows[] = {
      {"junk inside", junk, "cannot update: damaged file: no ADTS frame header at offset 207", "no ADTS frame header"},
      {"cut inside a frame", bytes(good.begin(), good.end() - 50), "cannot update: damaged file: ADTS frame at offset",
       "ADTS frame at offset"},
      {"another stream", other_stream, "cannot update: damaged file: no ADTS frame header", "no ADTS frame header"},
      {"tag past the stream", testutil::cat({id3b::raw_tag(4, 0, bytes(40, 0)), bytes(0)}),
       "cannot update: damaged file: no audio after the tag", "no audio after the tag"},
      {"adif", aacb::adif(64000, 1, 4, 1, 0, 100), "cannot update: ADIF streams are read-only", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const document d = read_doc(r.file);
    if (r.damage) EXPECT_EQ(member(d, "damage").rfind(r.damage, 0), 0u) << member(d, "damage");
    else EXPECT_EQ(member(d, "damage"), "(none)");
    head_plan p;
    EXPECT_EQ(plan_of(r.file, set_title("New"), &p), -1);
    EXPECT_EQ(std::string(id3_last_error()).rfind(r.error, 0), 0u) << id3_last_error();
  }
  // The frames before the damage still tell the stream.
  EXPECT_EQ(read_doc(junk).audio.sample_rate, 44100);
}

}  // namespace
