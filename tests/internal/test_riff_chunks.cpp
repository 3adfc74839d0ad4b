// Tests of the WAV/AIFF side of the lossless family (formats/iff/) over
// byte fixtures: the chunk walk, LIST/INFO and the ID3 chunk read into one
// document, the audio properties of "fmt " and COMM, damaged files read
// but refused for update, and update plans that keep every chunk they do
// not change, fix every size and never put the audio in the head.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "base/bytes.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"
#include "id3_builder.h"
#include "plan_testutil.h"
#include "riff_builder.h"
#include "testutil.h"

namespace {

using mirelune::lossless::change_set;
using mirelune::lossless::document;
using mirelune::lossless::field;
using mirelune::lossless::field_change;
using mirelune::lossless::head_plan;
using mirelune::lossless::tag_member;
using riffb::chunk;
using testutil::bytes;
using testutil::str_bytes;
namespace ll = mirelune::lossless;

// ---- helpers -----------------------------------------------------------------

// Reads from an exactly sized heap copy, so a sanitizer build catches any
// read past the given length.
document read_doc(const bytes& img, int* rc_out = nullptr) { return plantest::read_copy(ll::riff_read_all, img, rc_out); }

int plan_of(const bytes& img, const change_set& cs, head_plan* plan) {
  return plantest::plan_copy(ll::riff_plan_update, img, cs, plan);
}

using plantest::applied;
using plantest::member;
using plantest::remove_tag;
using plantest::set_tag;
using plantest::values;

// The chunks of a file as (id, body size), checking on the way that every
// size adds up: the outer size is the file's length less 8, every chunk
// lies inside it, and an odd one is followed by its pad byte.
std::vector<std::pair<std::string, uint64_t>> chunk_list(const bytes& f) {
  std::vector<std::pair<std::string, uint64_t>> out;
  EXPECT_GE(f.size(), 12u);
  if (f.size() < 12) return out;
  const bool big = std::memcmp(f.data(), "FORM", 4) == 0;
  auto size32 = [&](size_t at) {
    return big ? mirelune::load_be(f.data() + at, 4) : mirelune::load_le32(f.data() + at);
  };
  EXPECT_EQ(uint64_t(size32(4)) + 8, f.size());
  size_t pos = 12;
  while (pos + 8 <= f.size()) {
    const uint64_t n = size32(pos + 4);
    out.push_back({std::string(reinterpret_cast<const char*>(f.data() + pos), 4), n});
    pos += 8 + size_t(n) + (n & 1);
  }
  EXPECT_EQ(pos, f.size()) << "chunks do not end with the file";
  return out;
}

bytes id3_chunk(const std::string& id, const bytes& tag, bool big = false) { return chunk(id, tag, big); }

// ---- reading ----------------------------------------------------------------------

TEST(RiffRead, Id3ChunkAndInfoMakeOneDocument) {
  const bytes tag = id3b::id3v24({{"TIT2", id3b::utf8_text("Id3 title")}, {"TXXX", id3b::described(3, "MY FIELD", "x")}});
  const bytes img = riffb::wav({riffb::fmt(2, 44100, 16),
                                riffb::info({{"INAM", "Info title"},
                                             {"IART", "Ren\xe9"},  // Latin-1
                                             {"IPRT", "3/12"},
                                             {"ICRD", "2021-05-06"},
                                             {"ISFT", "Lavf"}}),
                                chunk("data", riffb::pcm(7)),  // odd: a pad byte follows
                                id3_chunk("id3 ", tag)});
  const document d = read_doc(img);
  EXPECT_EQ(d.format, "wav");
  EXPECT_EQ(member(d, "kind"), "id3v2.4");
  EXPECT_EQ(member(d, "container"), "riff");
  EXPECT_EQ(member(d, "chunk"), "id3 ");
  EXPECT_EQ(member(d, "info"), "true");
  EXPECT_EQ(member(d, "damage"), "(none)");
  // The ID3 tag wins a key both hold; INFO fills the others.
  EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{"Id3 title"});
  EXPECT_EQ(values(d.tags, "artist"), std::vector<std::string>{"Ren\u00e9"});
  EXPECT_EQ(values(d.tags, "tracknumber"), std::vector<std::string>{"3"});
  EXPECT_EQ(values(d.tags, "totaltracks"), std::vector<std::string>{"12"});
  EXPECT_EQ(values(d.tags, "date"), std::vector<std::string>{"2021-05-06"});
  EXPECT_EQ(values(d.native, "INFO:ISFT"), std::vector<std::string>{"Lavf"});
  EXPECT_EQ(values(d.native, "TXXX:MY FIELD"), std::vector<std::string>{"x"});
  EXPECT_EQ(values(d.native, "INFO:INAM"), std::vector<std::string>{"(absent)"});
  EXPECT_EQ(d.audio.samples, 1);  // 7 bytes of 4-byte frames
}

TEST(RiffRead, TheId3ChunkHoldsAnId3v2TagAlone) {
  // Bytes after the tag inside the chunk are no ID3v1, APEv2 or Lyrics3
  // tag, whatever they look like: only an MP3 file ends in those.
  const bytes tag = id3b::id3v24({{"TIT2", id3b::utf8_text("Chunk title")}});
  const struct {
    const char* name;
    bytes after;
  } cases[] = {
      {"id3v1", id3b::id3v1({.title = "V1 title", .artist = "V1 artist", .track = 4})},
      {"apev2_footer", testutil::cat({str_bytes("APETAGEX"), testutil::repeat(0, 24)})},
      {"lyrics3", testutil::cat({testutil::repeat(0, 6), str_bytes("LYRICS200")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool big : {false, true}) {
      const bytes body = testutil::cat({tag, c.after});
      const bytes img = big ? riffb::aiff({riffb::comm(2, 4, 16, 44100), chunk("SSND", riffb::ssnd(16), true),
                                           id3_chunk("ID3 ", body, true)})
                            : riffb::wav({riffb::fmt(2, 44100, 16), chunk("data", riffb::pcm(16)),
                                          id3_chunk("id3 ", body)});
      const document d = read_doc(img);
      EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{"Chunk title"});
      EXPECT_EQ(values(d.tags, "artist"), std::vector<std::string>{"(absent)"});
      EXPECT_EQ(values(d.tags, "tracknumber"), std::vector<std::string>{"(absent)"});
      EXPECT_EQ(member(d, "damage"), "(none)");

      // An update rewrites the tag and leaves those bytes as they were.
      head_plan p;
      ASSERT_EQ(plan_of(img, set_tag("title", {"New"}), &p), 0) << id3_last_error();
      const bytes out = applied(img, p);
      EXPECT_EQ(values(read_doc(out).tags, "title"), std::vector<std::string>{"New"});
      EXPECT_EQ(values(read_doc(out).tags, "artist"), std::vector<std::string>{"(absent)"});
      EXPECT_NE(std::search(out.begin(), out.end(), c.after.begin(), c.after.end()), out.end());
    }
  }
}

TEST(RiffRead, AudioPropertiesOfFmtAndComm) {
  struct row {
    const char* name;
    bytes file;
    const char* codec;
    int64_t rate;
    int channels, bits;
    int64_t samples, duration_ms;
    const char* profile;
  };
  bytes ext = testutil::cat({testutil::le(0xfffe, 2), testutil::le(2, 2), testutil::le(48000, 4),
                             testutil::le(48000 * 8, 4), testutil::le(8, 2), testutil::le(32, 2),
                             testutil::le(22, 2), testutil::le(24, 2), testutil::le(3, 4),
                             testutil::le(3, 2), testutil::repeat(0, 14)});  // float, 24 valid bits
  const row rows[] = {
      {"pcm", riffb::wav({riffb::fmt(2, 48000, 16), chunk("data", riffb::pcm(48000 * 4))}), "pcm",
       48000, 2, 16, 48000, 1000, ""},
      {"extensible", riffb::wav({chunk("fmt ", ext), chunk("data", riffb::pcm(4800 * 8))}), "float",
       48000, 2, 24, 4800, 100, "extensible"},
      {"ulaw", riffb::wav({riffb::fmt(1, 8000, 8, 7), chunk("data", riffb::pcm(4000))}), "ulaw", 8000,
       1, 8, 4000, 500, ""},
      {"aiff 44.1", riffb::aiff({riffb::comm(2, 44100, 16, 44100), chunk("SSND", riffb::ssnd(16), true)}),
       "pcm", 44100, 2, 16, 44100, 1000, ""},
      {"aiff 22.05", riffb::aiff({riffb::comm(1, 11025, 8, 22050), chunk("SSND", riffb::ssnd(1), true)}),
       "pcm", 22050, 1, 8, 11025, 500, ""},
      {"aiff 96k", riffb::aiff({riffb::comm(2, 9600, 24, 96000), chunk("SSND", riffb::ssnd(6), true)}),
       "pcm", 96000, 2, 24, 9600, 100, ""},
      {"aifc sowt", riffb::aiff({riffb::comm_c(2, 48000, 16, 48000, "sowt"), chunk("SSND", riffb::ssnd(4), true)}, true),
       "pcm", 48000, 2, 16, 48000, 1000, "sowt"},
      {"aifc fl32", riffb::aiff({riffb::comm_c(1, 24000, 32, 48000, "fl32"), chunk("SSND", riffb::ssnd(4), true)}, true),
       "float", 48000, 1, 32, 24000, 500, "fl32"},
      {"aifc ima4", riffb::aiff({riffb::comm_c(1, 64000, 16, 32000, "ima4"), chunk("SSND", riffb::ssnd(4), true)}, true),
       "ima4", 32000, 1, -1, 64000, 2000, "ima4"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const document d = read_doc(r.file);
    EXPECT_TRUE(d.has_audio);
    EXPECT_EQ(d.audio.codec, r.codec);
    EXPECT_EQ(d.audio.sample_rate, r.rate);
    EXPECT_EQ(d.audio.channels, r.channels);
    EXPECT_EQ(d.audio.bits_per_sample, r.bits);
    EXPECT_EQ(d.audio.samples, r.samples);
    EXPECT_EQ(d.audio.duration_ms, r.duration_ms);
    EXPECT_EQ(d.audio.profile, r.profile);
    EXPECT_EQ(d.format, r.file[0] == 'F' ? "aiff" : "wav");
  }
}

TEST(RiffRead, Rf64TakesItsSizesFromDs64AndIsReadOnly) {
  const uint64_t data_bytes = 4000;
  bytes ds64 = testutil::cat({testutil::le(0, 8), testutil::le(data_bytes, 8), testutil::le(1000, 8),
                              testutil::le(0, 4)});
  bytes img = riffb::wav({chunk("ds64", ds64), riffb::fmt(2, 8000, 16), chunk("data", riffb::pcm(size_t(data_bytes))),
                          riffb::info({{"INAM", "Big"}})});
  std::memcpy(img.data(), "RF64", 4);
  std::memset(img.data() + 4, 0xff, 4);
  const uint64_t riff_size = img.size() - 8;
  for (int i = 0; i < 8; i++) img[20 + size_t(i)] = uint8_t(riff_size >> (8 * i));
  const size_t data_at = 12 + 8 + ds64.size() + 24;
  ASSERT_EQ(std::memcmp(img.data() + data_at, "data", 4), 0);
  std::memset(img.data() + data_at + 4, 0xff, 4);

  const document d = read_doc(img);
  EXPECT_EQ(member(d, "container"), "rf64");
  EXPECT_EQ(member(d, "damage"), "(none)");
  EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{"Big"});
  EXPECT_EQ(d.audio.samples, 1000);
  EXPECT_EQ(d.audio.duration_ms, 125);
  head_plan plan;
  EXPECT_EQ(plan_of(img, set_tag("title", {"x"}), &plan), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: RF64 files are read-only");

  // A 64-bit data size that would wrap the walk's offsets round.
  for (int i = 0; i < 8; i++) img[28 + size_t(i)] = i == 0 ? 0xfc : 0xff;
  const document bad = read_doc(img);
  EXPECT_EQ(member(bad, "damage"), "chunk 'data' runs past the end of the file");
  EXPECT_EQ(values(bad.tags, "title"), std::vector<std::string>{"(absent)"});
}

// Damage is shown on read and refused for update, with what is wrong.
TEST(RiffRead, DamagedFilesReadButRefuseUpdates) {
  const bytes good = riffb::wav({riffb::fmt(1, 8000, 16), riffb::info({{"INAM", "T"}}),
                                 chunk("data", riffb::pcm(100))});
  auto with = [](bytes b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
    return b;
  };
  // An odd chunk written without its pad byte, in the middle and last.
  bytes odd = riffb::wav({riffb::fmt(1, 8000, 16), chunk("junk", bytes(5, 1)), chunk("data", riffb::pcm(4))});
  odd.erase(odd.begin() + 12 + 24 + 8 + 5);
  odd = with(odd, 4, uint32_t(odd.size() - 8));
  // Here the misplaced header reads as printable ("ata" and the size's
  // low byte 'e'): the walk must still see the header one byte early.
  bytes odd2 = riffb::wav({riffb::fmt(1, 8000, 16), chunk("junk", bytes(3, 1)), chunk("data", riffb::pcm(0x65))});
  odd2.erase(odd2.begin() + 12 + 24 + 8 + 3);
  odd2 = with(odd2, 4, uint32_t(odd2.size() - 8));
  bytes odd_last = riffb::wav({riffb::fmt(1, 8000, 16), chunk("data", riffb::pcm(5))});
  odd_last.pop_back();
  odd_last = with(odd_last, 4, uint32_t(odd_last.size() - 8));
  bytes truncated(good.begin(), good.end() - 10);
  bytes stray = good;
  stray.push_back(0);
  bytes bad_info = good;
  bad_info[12 + 24 + 12 + 4] = 0x40;  // INAM's size past its list
  struct row {
    const char* name;
    bytes file;
    const char* damage;
  };
  const row rows[] = {
      {"riff size too big", with(good, 4, uint32_t(good.size())), "RIFF size says"},
      {"riff size too small", with(good, 4, uint32_t(good.size() - 20)), "RIFF size says"},
      {"chunk past the end", truncated, "chunk 'data' runs past the end of the file"},
      {"odd size without pad", odd, "chunk 'junk' of odd size has no pad byte"},
      {"odd size without pad, printable after", odd2, "chunk 'junk' of odd size has no pad byte"},
      {"last odd chunk without pad", odd_last, "chunk 'data' of odd size has no pad byte"},
      {"a stray byte", stray, "stray bytes after the last chunk"},
      {"info item past its list", bad_info, "INFO item past its list"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const document d = read_doc(r.file);
    EXPECT_NE(member(d, "damage").find(r.damage), std::string::npos) << member(d, "damage");
    EXPECT_EQ(d.audio.sample_rate, 8000) << "the walk goes on past the damage";
    head_plan plan;
    EXPECT_EQ(plan_of(r.file, set_tag("title", {"x"}), &plan), -1);
    EXPECT_EQ(std::string(id3_last_error()).rfind("cannot update: damaged file: ", 0), 0u) << id3_last_error();
  }
  // A header that is no header at all, and a file that is not one.
  int rc = 0;
  read_doc(testutil::cat({str_bytes("RIFF"), testutil::le(6, 4), str_bytes("WAVE"), bytes{1, 2}}), &rc);
  EXPECT_EQ(rc, 0);
  read_doc(testutil::cat({str_bytes("RIFX"), testutil::le(4, 4), str_bytes("WAVE")}), &rc);
  EXPECT_EQ(rc, -1);
}

// ---- update plans ---------------------------------------------------------------------

TEST(RiffPlan, NewId3ChunkGoesAfterTheAudioWhichStaysOutOfTheHead) {
  const bytes img = riffb::wav({riffb::fmt(2, 44100, 16), chunk("data", riffb::pcm(101)),
                                chunk("cue ", bytes(4, 7))});
  head_plan plan;
  ASSERT_EQ(plan_of(img, set_tag("title", {"New"}), &plan), 0) << id3_last_error();
  const size_t data_body = 12 + 24 + 8;
  EXPECT_EQ(plan.keep_from, data_body);
  EXPECT_EQ(plan.keep_to, data_body + 102);  // the pad byte kept with it
  EXPECT_EQ(plan.head.size(), data_body);
  EXPECT_TRUE(std::equal(plan.head.begin() + 8, plan.head.end(), img.begin() + 8));
  const bytes out = applied(img, plan);
  const auto chunks = chunk_list(out);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[2].first, "cue ");
  EXPECT_EQ(chunks[3].first, "id3 ");
  EXPECT_EQ(values(read_doc(out).tags, "title"), std::vector<std::string>{"New"});
  // A fresh tag gets the padding of any new tag, so the next update fits.
  EXPECT_GE(std::stoull(member(read_doc(out), "padding")), 4096u);

  // AIFF: "ID3 ", big-endian sizes.
  const bytes a = riffb::aiff({riffb::comm(1, 3, 16, 8000), chunk("APPL", bytes(5, 9), true),
                               chunk("SSND", riffb::ssnd(6), true)});
  ASSERT_EQ(plan_of(a, set_tag("artist", {"Z"}), &plan), 0) << id3_last_error();
  const bytes a_out = applied(a, plan);
  const auto a_chunks = chunk_list(a_out);
  ASSERT_EQ(a_chunks.size(), 4u);
  EXPECT_EQ(a_chunks[1], (std::pair<std::string, uint64_t>{"APPL", 5}));
  EXPECT_EQ(a_chunks[3].first, "ID3 ");
  EXPECT_EQ(values(read_doc(a_out).tags, "artist"), std::vector<std::string>{"Z"});
  EXPECT_TRUE(std::equal(a.begin() + 8, a.end(), a_out.begin() + 8));  // all else as it was
}

TEST(RiffPlan, Id3ChunkBeforeTheAudioStaysInPlaceWhileItFits) {
  const bytes tag = id3b::id3v23({{"TIT2", id3b::latin1_text("Old")}, {"TPE1", id3b::latin1_text("A")}},
                                 {.padding = 64});
  const bytes img = riffb::wav({riffb::fmt(1, 8000, 16), id3_chunk("ID3 ", tag), chunk("data", riffb::pcm(20))});
  head_plan plan;
  ASSERT_EQ(plan_of(img, set_tag("title", {"Newer"}), &plan), 0) << id3_last_error();
  EXPECT_EQ(plan.head.size(), plan.keep_from);  // in place
  EXPECT_EQ(plan.keep_to + plan.trailer.size(), img.size());
  bytes out = applied(img, plan);
  EXPECT_EQ(out.size(), img.size());
  document d = read_doc(out);
  EXPECT_EQ(member(d, "kind"), "id3v2.3");
  EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{"Newer"});
  EXPECT_EQ(values(d.tags, "artist"), std::vector<std::string>{"A"});

  // Past its room the chunk grows where it is and the audio moves; the
  // padding the rewrite adds for block sharing goes into the tag.
  ASSERT_EQ(plan_of(img, set_tag("title", {std::string(300, 'x')}), &plan), 0);
  EXPECT_GT(plan.head.size(), plan.keep_from);
  const size_t before = plan.head.size();
  ASSERT_TRUE(ll::riff_grow_padding(&plan, 100));
  EXPECT_EQ(plan.head.size(), before + 100);
  EXPECT_FALSE(ll::riff_grow_padding(&plan, 3));  // chunks stay even
  out = applied(img, plan);
  const auto chunks = chunk_list(out);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].first, "ID3 ");
  d = read_doc(out);
  EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{std::string(300, 'x')});
  EXPECT_EQ(member(d, "damage"), "(none)");
  EXPECT_TRUE(std::equal(img.end() - 28, img.end(), out.end() - 28));  // data chunk whole
}

TEST(RiffPlan, InfoFollowsTheCommonKeysAndKeepsTheRest) {
  const bytes img = riffb::wav({riffb::fmt(1, 8000, 16),
                                riffb::info({{"INAM", "A long old title"}, {"ISFT", "enc"},
                                             {"IART", "Someone"}, {"ITRK", "2/9"}}),
                                chunk("data", riffb::pcm(8))});
  // A shorter title leaves the rest of the list's room as JUNK; the audio
  // stays.
  head_plan plan;
  ASSERT_EQ(plan_of(img, set_tag("title", {"Short"}), &plan), 0) << id3_last_error();
  EXPECT_EQ(plan.head.size(), plan.keep_from);
  bytes out = applied(img, plan);
  document d = read_doc(out);
  EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{"Short"});
  EXPECT_EQ(member(d, "kind"), "id3v2.4");  // the ID3 chunk is the key's home
  const std::string s(out.begin(), out.end());
  EXPECT_NE(s.find(std::string("INAM\x06\0\0\0Short\0", 14)), std::string::npos);
  EXPECT_NE(s.find(std::string("ISFT\x04\0\0\0enc\0", 12)), std::string::npos);
  auto chunks = chunk_list(out);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[2], (std::pair<std::string, uint64_t>{"JUNK", 4}));

  // Room short of a chunk header: more NULs after the new text.
  ASSERT_EQ(plan_of(img, set_tag("title", {"A long old tit"}), &plan), 0) << id3_last_error();
  EXPECT_EQ(plan.head.size(), plan.keep_from);
  out = applied(img, plan);
  EXPECT_EQ(values(read_doc(out).tags, "title"), std::vector<std::string>{"A long old tit"});
  const std::string s1(out.begin(), out.end());
  EXPECT_NE(s1.find(std::string("INAM\x11\0\0\0A long old tit\0\0\0", 25)), std::string::npos);

  // A longer one takes the JUNK after the list, and past that the audio
  // moves once and the list gets room for next time.
  const bytes spare = riffb::wav({riffb::fmt(1, 8000, 16), riffb::info({{"INAM", "Old"}}),
                                  chunk("JUNK", bytes(40, 0)), chunk("data", riffb::pcm(8))});
  ASSERT_EQ(plan_of(spare, set_tag("title", {std::string(30, 'n')}), &plan), 0) << id3_last_error();
  EXPECT_EQ(plan.head.size(), plan.keep_from);
  out = applied(spare, plan);
  EXPECT_EQ(values(read_doc(out).tags, "title"), std::vector<std::string>{std::string(30, 'n')});
  chunks = chunk_list(out);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[2], (std::pair<std::string, uint64_t>{"JUNK", 12}));
  ASSERT_EQ(plan_of(spare, set_tag("title", {std::string(100, 'n')}), &plan), 0) << id3_last_error();
  EXPECT_GT(plan.head.size(), plan.keep_from);
  chunks = chunk_list(applied(spare, plan));
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[2], (std::pair<std::string, uint64_t>{"JUNK", 1024}));
  // A rewrite that pads for block sharing pads that JUNK.
  ASSERT_TRUE(ll::riff_grow_padding(&plan, 64));
  chunks = chunk_list(applied(spare, plan));
  EXPECT_EQ(chunks[2], (std::pair<std::string, uint64_t>{"JUNK", 1088}));

  // A removed key goes from INFO too; a changed total rewrites ITRK.
  change_set cs = remove_tag("artist");
  cs.tags.push_back(set_tag("totaltracks", {"10"}).tags[0]);
  ASSERT_EQ(plan_of(img, cs, &plan), 0) << id3_last_error();
  out = applied(img, plan);
  d = read_doc(out);
  EXPECT_EQ(values(d.tags, "artist"), std::vector<std::string>{"(absent)"});
  EXPECT_EQ(values(d.tags, "tracknumber"), std::vector<std::string>{"2"});
  EXPECT_EQ(values(d.tags, "totaltracks"), std::vector<std::string>{"10"});
  const std::string s2(out.begin(), out.end());
  EXPECT_EQ(s2.find("IART"), std::string::npos);
  const size_t itrk = s2.find("ITRK");
  ASSERT_NE(itrk, std::string::npos);
  EXPECT_EQ(s2.substr(itrk + 8, 5), std::string("2/10\0", 5));
  chunk_list(out);

  // Native INFO items are set and removed by their id; a common key's
  // item is not a native name.
  change_set n;
  n.native.push_back({"INFO:ISFT", true, {}});
  n.native.push_back({"INFO:ICOP", false, {"(c) me"}});
  ASSERT_EQ(plan_of(img, n, &plan), 0) << id3_last_error();
  d = read_doc(applied(img, plan));
  EXPECT_EQ(values(d.native, "INFO:ISFT"), std::vector<std::string>{"(absent)"});
  EXPECT_EQ(values(d.native, "INFO:ICOP"), std::vector<std::string>{"(c) me"});
  EXPECT_EQ(member(d, "kind"), "none");  // nothing for the ID3 chunk
  change_set bad;
  bad.native.push_back({"INFO:INAM", false, {"x"}});
  EXPECT_EQ(plan_of(img, bad, &plan), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: native field INFO:INAM is set through tags (title)");

  // Changes INFO and the tag already show write nothing.
  ASSERT_EQ(plan_of(img, remove_tag("composer"), &plan), 0);
  EXPECT_TRUE(plan.unchanged);
}

TEST(RiffPlan, AiffTextChunksFollowTheirKeys) {
  const bytes img = riffb::aiff({riffb::comm(1, 3, 16, 8000), chunk("NAME", str_bytes("Old"), true),
                                 chunk("ANNO", str_bytes("one"), true), chunk("ANNO", str_bytes("two"), true),
                                 chunk("SSND", riffb::ssnd(6), true)});
  document d = read_doc(img);
  EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{"Old"});
  EXPECT_EQ(values(d.tags, "comment"), (std::vector<std::string>{"one", "two"}));
  change_set cs = set_tag("title", {"Newer"});
  cs.tags.push_back(remove_tag("comment").tags[0]);
  head_plan plan;
  ASSERT_EQ(plan_of(img, cs, &plan), 0) << id3_last_error();
  const bytes out = applied(img, plan);
  const auto chunks = chunk_list(out);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[1], (std::pair<std::string, uint64_t>{"NAME", 5}));
  EXPECT_EQ(chunks[2].first, "SSND");
  EXPECT_EQ(chunks[3].first, "ID3 ");
  d = read_doc(out);
  EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{"Newer"});
  EXPECT_EQ(values(d.tags, "comment"), std::vector<std::string>{"(absent)"});
}

// ---- bounded fetching --------------------------------------------------------

// What a fetch left out reads as zeros in the image, so bytes of the file
// that are never zero show what was read: chunk headers, INFO and the tag,
// a picture's head unless it is asked for, never the audio.
TEST(RiffFetch, ReadsHeadersAndTagsNeverTheAudio) {
  testutil::scratch_dir dir;
  const std::string path = dir.file("big.wav");
  auto noise = [](size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(1 + (i * 131 + (i >> 9)) % 255);
    return b;
  };
  const bytes picture = testutil::cat({str_bytes("\x89PNG"), noise(1'000'000)});
  const bytes tag = id3b::id3v24({{"TIT2", id3b::utf8_text("Tagged")},
                                  {"APIC", id3b::apic(3, "image/png", str_bytes("d"), picture)}});
  const bytes img = riffb::wav({riffb::fmt(2, 44100, 16), riffb::info({{"IART", "Someone"}}),
                                chunk("data", noise(2'000'000)), chunk("bext", noise(300'000)),
                                id3_chunk("id3 ", tag)});
  testutil::write_file(path, img);
  const size_t data_at = 12 + 24 + 8 + 4 + 16 + 8;
  ASSERT_EQ(std::memcmp(img.data() + data_at - 8, "data", 4), 0);
  const size_t bext_at = data_at + 2'000'000 + 8;
  const size_t picture_at = img.size() - picture.size();

  struct fetch_case {
    const char* name;
    ll::fetch_scope scope;
    int want;
    bool picture_whole, others_whole;
  };
  const fetch_case cases[] = {
      {"values", ll::fetch_scope::values, -1, false, false},
      {"values and the picture asked for", ll::fetch_scope::values, 0, true, false},
      {"everything but the audio", ll::fetch_scope::everything, -1, true, true},
  };
  for (const fetch_case& c : cases) {
    SCOPED_TRACE(c.name);
    mirelune::file_source src;
    ASSERT_EQ(src.open(path.c_str()), 0);
    ASSERT_TRUE(ll::riff_fetch_all(src, c.scope, c.want));
    const uint8_t* d = src.data();
    EXPECT_EQ(d[data_at + 1'000'000], 0) << "the audio is never read";
    EXPECT_EQ(d[picture_at + 100], img[picture_at + 100]) << "a picture's head is read";
    EXPECT_EQ(d[picture_at + 900'000] != 0, c.picture_whole);
    EXPECT_EQ(d[bext_at + 200'000] != 0, c.others_whole);
    document doc;
    ASSERT_EQ(ll::riff_read_all(d, src.size(), &doc, c.want), 0);
    EXPECT_EQ(values(doc.tags, "title"), std::vector<std::string>{"Tagged"});
    EXPECT_EQ(values(doc.tags, "artist"), std::vector<std::string>{"Someone"});
    ASSERT_EQ(doc.pictures.size(), 1u);
    EXPECT_EQ(doc.pictures[0].bytes, picture.size());
    if (c.want == 0) {
      EXPECT_EQ(doc.pictures[0].data, std::string(picture.begin(), picture.end()));
    }
    if (c.scope == ll::fetch_scope::everything) {
      head_plan p;
      ASSERT_EQ(ll::riff_plan_update(d, src.size(), set_tag("title", {"u"}), &p), 0) << id3_last_error();
      EXPECT_EQ(p.keep_from, data_at);
      EXPECT_EQ(p.keep_to, data_at + 2'000'000);
      const bytes out = applied(img, p);
      EXPECT_TRUE(std::equal(img.begin() + long(bext_at), img.begin() + long(bext_at + 300'000),
                             out.begin() + long(bext_at)));
      chunk_list(out);
    }
  }
}

}  // namespace
