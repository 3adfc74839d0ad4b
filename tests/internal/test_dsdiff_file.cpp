// Tests of the DSDIFF side of the lossless family
// (formats/dsdiff/dsdiff_file.cpp) over byte fixtures: the ID3 chunk and
// DIIN's DITI/DIAR read into one document, the audio properties of PROP
// and the DSD or DST chunk, update plans that keep every other chunk,
// make DIIN follow the title and artist, fix the FRM8 size and stay in
// place when only the chunks after the audio change, and damaged files
// read but refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "base/bytes.h"
#include "formats/format.h"
#include "model/document.h"
#include "dsd_builder.h"
#include "formats/dsdiff/dsdiff_file.h"
#include "id3_builder.h"
#include "plan_testutil.h"
#include "testutil.h"

namespace {

using dffb::chunk;
using mirelune::lossless::change_set;
using mirelune::lossless::document;
using mirelune::lossless::field;
using mirelune::lossless::field_change;
using mirelune::lossless::head_plan;
using plantest::applied;
using plantest::member;
using plantest::values;
using testutil::bytes;
namespace ll = mirelune::lossless;

document read_doc(const bytes& img) { return plantest::read_copy(ll::dsdiff_read_all, img); }

int plan_of(const bytes& img, const change_set& cs, head_plan* plan) {
  return plantest::plan_copy(ll::dsdiff_plan_update, img, cs, plan);
}

change_set changes(std::vector<field_change> tags) {
  change_set cs;
  cs.tags = std::move(tags);
  return cs;
}

// The top-level chunks as "id:size", checking that the FRM8 size is the
// file's length less 12 and that the chunks, pad bytes included, end
// exactly with the file.
std::vector<std::string> chunk_list(const bytes& f) {
  std::vector<std::string> out;
  EXPECT_EQ(mirelune::load_be64(f.data() + 4) + 12, f.size());
  size_t pos = 16;
  while (pos + 12 <= f.size()) {
    const uint64_t n = mirelune::load_be64(f.data() + pos + 4);
    out.push_back(std::string(reinterpret_cast<const char*>(f.data() + pos), 4) + ":" + std::to_string(n));
    pos += 12 + size_t(n) + (n & 1);
  }
  EXPECT_EQ(pos, f.size()) << "chunks do not end with the file";
  return out;
}

// The stored bytes of the first DIIN text of that id, "(absent)" when none.
std::string diin_text(const bytes& f, const std::string& id) {
  for (size_t pos = 16; pos + 12 <= f.size();) {
    const uint64_t n = mirelune::load_be64(f.data() + pos + 4);
    if (std::memcmp(f.data() + pos, "DIIN", 4) == 0) {
      for (size_t at = pos + 12; at + 12 <= pos + 12 + n;) {
        const uint64_t m = mirelune::load_be64(f.data() + at + 4);
        if (std::string(reinterpret_cast<const char*>(f.data() + at), 4) == id) {
          const uint32_t count = mirelune::load_be(f.data() + at + 12, 4);
          return std::string(reinterpret_cast<const char*>(f.data() + at + 16), count);
        }
        at += 12 + size_t(m) + (m & 1);
      }
    }
    pos += 12 + size_t(n) + (n & 1);
  }
  return "(absent)";
}

const bytes tag = id3b::id3v24({{"TIT2", id3b::utf8_text("Id3 title")}, {"TALB", id3b::utf8_text("Album")}},
                               {.padding = 100});
const bytes emid = chunk("EMID", testutil::str_bytes("master-0001"));

// ---- reading ---------------------------------------------------------------------

TEST(DsdiffRead, Id3ChunkAndDiinMakeOneDocument) {
  const bytes img = dffb::dff({dffb::fver(), dffb::prop(2822400, 2), dffb::dsd(2822400 / 8 * 2 / 10),
                               dffb::diin({{"DITI", "Diin title"}, {"DIAR", "Ren\xe9"}}, {emid}),  // Latin-1
                               chunk("ID3 ", tag)});
  const document d = read_doc(img);
  EXPECT_EQ(d.format, "dsdiff");
  EXPECT_EQ(member(d, "kind"), "id3v2.4");
  EXPECT_EQ(member(d, "padding"), "100");
  EXPECT_EQ(member(d, "diin"), "true");
  EXPECT_EQ(member(d, "damage"), "(none)");
  // The tag's title wins; DIAR fills the artist it lacks.
  EXPECT_EQ(values(d, "title"), std::vector<std::string>{"Id3 title"});
  EXPECT_EQ(values(d, "artist"), std::vector<std::string>{"Ren\u00e9"});
  EXPECT_EQ(values(d, "album"), std::vector<std::string>{"Album"});
  EXPECT_EQ(d.audio.codec, "dsd");
  EXPECT_EQ(d.audio.sample_rate, 2822400);
  EXPECT_EQ(d.audio.channels, 2);
  EXPECT_EQ(d.audio.bits_per_sample, 1);
  EXPECT_EQ(d.audio.samples, 2822400 / 10);
  EXPECT_EQ(d.audio.duration_ms, 100);
  EXPECT_EQ(d.audio.bitrate_kbps, 5645);
}

TEST(DsdiffRead, DstDurationFromItsFrames) {
  // 150 frames at 75 a second: two seconds; the bitrate is what is stored.
  const bytes img = dffb::dff({dffb::fver(), dffb::prop(5644800, 6, "DST "), dffb::dst(150)});
  const document d = read_doc(img);
  EXPECT_EQ(member(d, "kind"), "none");
  EXPECT_EQ(member(d, "diin"), "false");
  EXPECT_EQ(member(d, "damage"), "(none)");
  EXPECT_EQ(d.audio.codec, "dst");
  EXPECT_EQ(d.audio.channels, 6);
  EXPECT_EQ(d.audio.samples, 5644800 * 2);
  EXPECT_EQ(d.audio.duration_ms, 2000);
  EXPECT_EQ(d.audio.bitrate_kbps, 11);  // FRTE and 150 frames of 18 bytes in two seconds
}

// ---- plans -------------------------------------------------------------------------

TEST(DsdiffPlan, DiinFollowsTheTitleAndArtistInPlace) {
  const bytes img = dffb::dff({dffb::fver(), dffb::prop(2822400, 2), dffb::dsd(1000),
                               dffb::diin({{"DITI", "Old"}, {"DIAR", "Someone"}}, {emid}), chunk("ID3 ", tag)});
  struct row {
    const char* name;
    std::vector<field_change> tags;
    std::string diti, diar, title, artist;
  };
  const row rows[] = {
      {"longer title", {{"title", false, {"A much longer title"}}}, "A much longer title", "Someone",
       "A much longer title", "Someone"},
      {"artist gone", {{"artist", true, {}}}, "Old", "(absent)", "Id3 title", "(absent)"},
      {"latin-1 and wider", {{"title", false, {"Caf\u00e9"}}, {"artist", false, {"\u4e2d", "B"}}}, "Caf\xe9",
       "\u4e2d; B", "Caf\u00e9", "\u4e2d"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    head_plan p;
    ASSERT_EQ(plan_of(img, changes(r.tags), &p), 0) << id3_last_error();
    // The audio is kept; the head ends with its header, the chunks after
    // it are the trailer, which keeps its length: the tag's padding takes
    // up what DIIN gains or loses.
    EXPECT_EQ(p.head.size(), p.keep_from);
    EXPECT_EQ(p.keep_to + p.trailer.size(), img.size());
    const bytes out = applied(img, p);
    EXPECT_EQ(chunk_list(out).size(), chunk_list(img).size());
    EXPECT_EQ(diin_text(out, "DITI"), r.diti);
    EXPECT_EQ(diin_text(out, "DIAR"), r.diar);
    const document d = read_doc(out);
    EXPECT_EQ(values(d, "title"), std::vector<std::string>{r.title});
    EXPECT_EQ(values(d, "artist")[0], r.artist);
    EXPECT_EQ(values(d, "album"), std::vector<std::string>{"Album"});
    EXPECT_EQ(member(d, "damage"), "(none)");
  }
}

TEST(DsdiffPlan, ANewId3ChunkGoesLastAndAnEmptyDiinGoes) {
  const bytes img = dffb::dff({dffb::fver(), dffb::prop(2822400, 1), dffb::dsd(999),  // odd: a pad byte
                               dffb::diin({{"DITI", "Only"}}), chunk("MANF", bytes(6, 7))});
  head_plan p;
  ASSERT_EQ(plan_of(img, changes({{"title", true, {}}, {"genre", false, {"Jazz"}}}), &p), 0) << id3_last_error();
  const bytes out = applied(img, p);
  const std::vector<std::string> list = chunk_list(out);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[2], "DSD :999");
  EXPECT_EQ(list[3], "MANF:6");
  EXPECT_EQ(list[4].rfind("ID3 :", 0), 0u);
  const document d = read_doc(out);
  EXPECT_EQ(values(d, "title")[0], "(absent)");
  EXPECT_EQ(values(d, "genre"), std::vector<std::string>{"Jazz"});
  EXPECT_EQ(member(d, "diin"), "false");
  EXPECT_EQ(ll::dsdiff_id3_major(out.data(), out.size()), 4);
}

// An ID3 chunk before the audio is in the head: a rewrite can pad it so
// that the audio lands where a shared block wants it.
TEST(DsdiffPlan, AnId3ChunkBeforeTheAudioTakesPadding) {
  const bytes img = dffb::dff({dffb::fver(), dffb::prop(2822400, 2), chunk("ID3 ", tag), dffb::dsd(1000)});
  head_plan p;
  ASSERT_EQ(plan_of(img, changes({{"title", false, {std::string(300, 'x')}}}), &p), 0) << id3_last_error();
  EXPECT_TRUE(p.trailer.empty());
  const size_t before = p.head.size();
  EXPECT_FALSE(ll::dsdiff_grow_padding(&p, 3));  // an odd count would need a pad byte
  ASSERT_TRUE(ll::dsdiff_grow_padding(&p, 400));
  EXPECT_EQ(p.head.size(), before + 400);
  const bytes out = applied(img, p);
  chunk_list(out);
  const document d = read_doc(out);
  EXPECT_EQ(values(d, "title"), std::vector<std::string>{std::string(300, 'x')});
  EXPECT_EQ(member(d, "damage"), "(none)");

  // With the tag after the audio there is nothing in the head to pad.
  const bytes after = dffb::dff({dffb::fver(), dffb::prop(2822400, 2), dffb::dsd(1000), chunk("ID3 ", tag)});
  head_plan q;
  ASSERT_EQ(plan_of(after, changes({{"title", false, {"T"}}}), &q), 0) << id3_last_error();
  EXPECT_FALSE(ll::dsdiff_grow_padding(&q, 400));
}

// ---- damage ------------------------------------------------------------------------

TEST(DsdiffDamage, ReadAsFarAsItGoesAndRefused) {
  const std::vector<bytes> good = {dffb::fver(), dffb::prop(2822400, 2), dffb::dsd(1000), chunk("ID3 ", tag)};
  const bytes whole = dffb::dff(good);
  bytes comt = chunk("COMT", bytes(3, 1));
  comt.pop_back();  // its pad byte never written
  const bytes no_pad = dffb::dff({dffb::fver(), dffb::prop(2822400, 2), dffb::dsd(1000), comt, chunk("ID3 ", tag)});
  struct row {
    const char* name;
    bytes file;
    const char* damage;
  };
  const row rows[] = {
      {"form size lies", dffb::dff(good, whole.size()), "FRM8 size says"},
      {"cut short", bytes(whole.begin(), whole.begin() + 300), "chunk 'DSD ' runs past the end of the file"},
      {"odd chunk without pad", no_pad, "chunk 'COMT' of odd size has no pad byte"},
      {"no sound data", dffb::dff({dffb::fver(), dffb::prop(2822400, 2), chunk("ID3 ", tag)}), "no sound data chunk"},
      {"stray bytes", testutil::cat({whole, bytes(5, 0)}), "stray bytes after the last chunk"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const document d = read_doc(r.file);
    EXPECT_EQ(member(d, "damage").rfind(r.damage, 0), 0u) << member(d, "damage");
    EXPECT_EQ(d.audio.sample_rate, 2822400);
    head_plan p;
    EXPECT_EQ(plan_of(r.file, changes({{"title", false, {"New"}}}), &p), -1);
    EXPECT_EQ(std::string(id3_last_error()).rfind("cannot update: damaged file: ", 0), 0u) << id3_last_error();
  }
}

}  // namespace
