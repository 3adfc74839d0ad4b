// Tests of the DSF side of the lossless family (formats/dsf/dsf_file.cpp)
// over byte fixtures: the tag at the metadata pointer and the fmt chunk
// read into one document, update plans that rewrite only the DSD chunk
// and the tag at the end (in place when the tag keeps its length), and
// damaged files read as far as they go but refused for update.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "base/bytes.h"
#include "formats/format.h"
#include "model/document.h"
#include "dsd_builder.h"
#include "formats/dsf/dsf_file.h"
#include "id3_builder.h"
#include "plan_testutil.h"
#include "testutil.h"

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

document read_doc(const bytes& img) { return plantest::read_copy(ll::dsf_read_all, img); }

int plan_of(const bytes& img, const change_set& cs, head_plan* plan) {
  return plantest::plan_copy(ll::dsf_plan_update, img, cs, plan);
}

uint64_t le64_at(const bytes& b, size_t at) {
  return uint64_t{mirelune::load_le32(b.data() + at)} | uint64_t{mirelune::load_le32(b.data() + at + 4)} << 32;
}

const bytes tag = id3b::id3v24({{"TIT2", id3b::utf8_text("Title")}, {"TPE1", id3b::utf8_text("Artist")}},
                               {.padding = 200});

// ---- reading ---------------------------------------------------------------------

TEST(DsfRead, TagAtThePointerAndTheFmtChunk) {
  const bytes img = dsfb::dsf({.samples = 4096 * 8 + 100, .tag = tag});
  const document d = read_doc(img);
  EXPECT_EQ(d.format, "dsf");
  EXPECT_EQ(member(d, "kind"), "id3v2.4");
  EXPECT_EQ(member(d, "bytes"), std::to_string(tag.size()));
  EXPECT_EQ(member(d, "padding"), "200");
  EXPECT_EQ(member(d, "damage"), "(none)");
  EXPECT_EQ(values(d, "title"), std::vector<std::string>{"Title"});
  EXPECT_EQ(values(d, "artist"), std::vector<std::string>{"Artist"});
  ASSERT_TRUE(d.has_audio);
  EXPECT_EQ(d.audio.codec, "dsd");
  EXPECT_EQ(d.audio.sample_rate, 2822400);
  EXPECT_EQ(d.audio.channels, 2);
  EXPECT_EQ(d.audio.bits_per_sample, 1);
  EXPECT_EQ(d.audio.samples, 4096 * 8 + 100);
  EXPECT_EQ(d.audio.duration_ms, 12);  // 32868 samples at 2.8224 MHz
  EXPECT_EQ(d.audio.bitrate_kbps, 5645);
}

TEST(DsfRead, AudioOfEachLayout) {
  struct row {
    uint32_t channels, rate, bits;
    uint64_t samples;
    int64_t duration_ms, kbps;
  };
  const row rows[] = {
      {1, 2822400, 1, 2822400, 1000, 2822},
      {2, 5644800, 1, 5644800 / 2, 500, 11290},
      {6, 2822400, 8, 2822400 / 10, 100, 16934},  // eight bits a byte, MSB first: still one a sample
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.channels);
    const document d = read_doc(dsfb::dsf({.channels = r.channels, .rate = r.rate, .bits = r.bits, .samples = r.samples}));
    EXPECT_EQ(member(d, "kind"), "none");
    EXPECT_EQ(member(d, "damage"), "(none)");
    EXPECT_EQ(d.audio.channels, int(r.channels));
    EXPECT_EQ(d.audio.sample_rate, r.rate);
    EXPECT_EQ(d.audio.bits_per_sample, 1);
    EXPECT_EQ(d.audio.duration_ms, r.duration_ms);
    EXPECT_EQ(d.audio.bitrate_kbps, r.kbps);
  }
}

// ---- plans -------------------------------------------------------------------------

// The DSD chunk is the head; the audio from fmt to the tag is kept; the
// new tag is the trailer, and the DSD chunk names it and the new size.
TEST(DsfPlan, TheTagAtTheEndAndTheDsdChunkFollowIt) {
  const bytes img = dsfb::dsf({.tag = tag});
  const uint64_t pointer = le64_at(img, 20);
  struct row {
    const char* name;
    std::string title;
    bool same_length;
  };
  const row rows[] = {{"shrink", "T", true}, {"keep", "Tidal", true}, {"grow", std::string(400, 'g'), false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    head_plan p;
    ASSERT_EQ(plan_of(img, set_title(r.title), &p), 0) << id3_last_error();
    EXPECT_EQ(p.head.size(), 28u);
    EXPECT_EQ(p.keep_from, 28u);
    EXPECT_EQ(p.keep_to, pointer);
    EXPECT_EQ(p.keep_to + p.trailer.size() == img.size(), r.same_length);
    const bytes out = applied(img, p);
    EXPECT_EQ(le64_at(out, 12), out.size());
    EXPECT_EQ(le64_at(out, 20), pointer);
    EXPECT_TRUE(std::equal(img.begin() + 28, img.begin() + long(pointer), out.begin() + 28));
    const document d = read_doc(out);
    EXPECT_EQ(values(d, "title"), std::vector<std::string>{r.title});
    EXPECT_EQ(values(d, "artist"), std::vector<std::string>{"Artist"});
    EXPECT_EQ(member(d, "damage"), "(none)");
  }
}

TEST(DsfPlan, AFileWithoutATagGetsOneAfterTheAudio) {
  const bytes img = dsfb::dsf({});
  ASSERT_EQ(le64_at(img, 20), 0u);
  head_plan p;
  ASSERT_EQ(plan_of(img, set_title("New"), &p), 0) << id3_last_error();
  EXPECT_EQ(p.keep_to, img.size());
  const bytes out = applied(img, p);
  EXPECT_EQ(le64_at(out, 20), img.size());
  EXPECT_EQ(le64_at(out, 12), out.size());
  EXPECT_EQ(std::memcmp(out.data() + img.size(), "ID3\x04", 4), 0);
  // The fresh tag's padding is sized for the whole file.
  EXPECT_GE(out.size() - img.size(), ll::fresh_padding(img.size()));
  const document d = read_doc(out);
  EXPECT_EQ(values(d, "title"), std::vector<std::string>{"New"});

  // Changes that leave the document as it is plan nothing.
  head_plan same;
  change_set none;
  none.tags.push_back(field_change{"artist", true, {}});
  ASSERT_EQ(plan_of(img, none, &same), 0) << id3_last_error();
  EXPECT_TRUE(same.unchanged);
}

TEST(DsfPlan, Id3VersionOptionConverts) {
  const bytes img = dsfb::dsf({.tag = id3b::id3v23({{"TIT2", id3b::latin1_text("Old")}})});
  EXPECT_EQ(ll::dsf_id3_major(img.data(), img.size()), 3);
  change_set cs = set_title("New");
  cs.options.id3_version = 4;
  head_plan p;
  ASSERT_EQ(plan_of(img, cs, &p), 0) << id3_last_error();
  const bytes out = applied(img, p);
  EXPECT_EQ(ll::dsf_id3_major(out.data(), out.size()), 4);
  EXPECT_EQ(member(read_doc(out), "kind"), "id3v2.4");
}

// ---- damage ------------------------------------------------------------------------

TEST(DsfDamage, ReadAsFarAsItGoesAndRefused) {
  const bytes good = dsfb::dsf({.tag = tag});
  const uint64_t pointer = le64_at(good, 20);
  bytes cut = good;
  cut.resize(size_t(pointer) - 100);  // inside the audio; the pointer now past the end
  bytes small_fmt = good;
  small_fmt[32] = 20;  // the fmt chunk's size
  const bytes bad_frame = id3b::id3v24({{"TIT2", id3b::utf8_text("Title")}, {"TPE1", id3b::utf8_text("Artist")}},
                                       {.padding = 10});
  bytes frame_past = dsfb::dsf({.tag = bad_frame});
  frame_past[size_t(pointer) + 10 + 7] = 0x7f;  // TIT2's size runs past the tag
  struct row {
    const char* name;
    bytes file;
    const char* damage;
  };
  const row rows[] = {
      {"file size lies", dsfb::dsf({.tag = tag, .file_size = good.size() + 1}), "DSD chunk says"},
      {"pointer into the audio", dsfb::dsf({.tag = tag, .pointer = 100}), "metadata pointer 100 points into the audio"},
      {"pointer past the end", dsfb::dsf({.tag = tag, .pointer = good.size() + 5}), "metadata pointer"},
      {"pointer to no tag", dsfb::dsf({.tag = bytes(40, 'x')}), "no ID3v2 tag at the metadata pointer"},
      {"stray bytes", dsfb::dsf({.tag = tag, .after_data = bytes(30, 1)}), "stray bytes after the data chunk"},
      {"cut short", cut, "chunk 'data' runs past the end of the file"},
      {"fmt too small", small_fmt, "fmt chunk of 20 bytes"},
      {"frame past the tag", frame_past, "id3: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const document d = read_doc(r.file);
    EXPECT_EQ(member(d, "damage").rfind(r.damage, 0), 0u) << member(d, "damage");
    head_plan p;
    EXPECT_EQ(plan_of(r.file, set_title("New"), &p), -1);
    EXPECT_EQ(std::string(id3_last_error()).rfind("cannot update: damaged", 0), 0u) << id3_last_error();
  }
  // A file cut inside its audio still tells its properties.
  EXPECT_EQ(read_doc(cut).audio.sample_rate, 2822400);
}

}  // namespace
