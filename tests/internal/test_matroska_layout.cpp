// Tests of the Matroska/WebM side of the lossless family
// (src/formats/matroska/) over byte fixtures: the EBML header reader and
// builders, the Segment index found through the SeekHead, Tags read into
// common keys and native names by level and target, attachments as
// pictures, damaged files read as far as they go and refused for update,
// and update plans that rewrite Tags and Attachments in their room, void
// and append them when they do not fit, fix every SeekHead entry and the
// Segment's size, and keep every other element byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ebml_builder.h"
#include "formats/matroska/ebml.h"
#include "formats/matroska/matroska_layout.h"
#include "base/bytes.h"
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
using mirelune::lossless::picture_change;
using testutil::bytes;
namespace ll = mirelune::lossless;
namespace eb = ebmlb;
namespace ebml = mirelune::lossless::ebml;

// ---- helpers -----------------------------------------------------------------

document read_doc(const bytes& img, int* rc_out = nullptr) {
  return plantest::read_copy(ll::mkv_read_all, img, rc_out);
}
// Returns 0 when the update can be planned and -1 when it is refused, in which case the tests read
// the reason from id3_last_error(). The plan is input as well as output: a caller may set
// whole_file in it before the call, as the test with Tags among the clusters does.
int plan_of(const bytes& img, const change_set& cs, head_plan* plan) {
  return plantest::plan_copy(ll::mkv_plan_update, img, cs, plan);
}

using plantest::applied;
using plantest::member;
using plantest::remove_tag;
using plantest::set_tag;
using plantest::values;

// The top-level elements inside the Segment of a file, checked as it is
// walked: the Segment's size must be the file's end, every element inside
// it, and every CRC-32 element in a top-level master must hold its CRC.
struct top {
  // The ID with its length marker bits kept, the form in which the Matroska IDs are written
  // throughout these tests, so it compares directly with constants such as 0x114D9B74.
  uint32_t id;
  // Counted from the start of the file, not of the Segment. SeekHead positions count from the
  // Segment's first data byte instead, so the two must not be mixed.
  uint64_t off;
  bytes data;  // the whole element
};
// Besides returning the elements, this is a check in itself, and several callers drop the result
// and want just the expectations. They are EXPECTs rather than ASSERTs because googletest's ASSERT
// macros return without a value and so cannot stand in a function that returns one.
std::vector<top> top_level(const bytes& f) {
  std::vector<top> out;
  ebml::element h, seg;
  EXPECT_EQ(ebml::read_header(f.data(), f.size(), 0, &h), nullptr);
  EXPECT_EQ(ebml::read_header(f.data(), f.size(), h.end(), &seg), nullptr);
  EXPECT_EQ(seg.id, 0x18538067u);
  EXPECT_EQ(seg.end(), f.size()) << "the Segment's size is not the file's end";
  ebml::walker w(f.data(), seg.data(), seg.end());
  ebml::element e;
  while (w.next(&e)) {
    out.push_back({e.id, e.off, bytes(f.begin() + long(e.off), f.begin() + long(e.end()))});
    ebml::element c;
    // The CRC-32 is looked for as the first child. An empty element has no child to read, and a
    // Cluster is passed over. An element whose data does not begin with a readable header, such as
    // a Void filled with zeros, makes read_header return an error and is left unchecked.
    if (e.id != 0x1F43B675 && e.size && !ebml::read_header(f.data(), e.end(), e.data(), &c) &&
        c.id == ebml::id_crc32) {
      // The CRC is stored low byte first, unlike EBML's own integers, and covers what follows the
      // CRC-32 element up to the end of its master. The master's own header and the CRC element
      // itself are not part of the sum.
      const uint32_t want = mirelune::load_le32(f.data() + c.data());
      EXPECT_EQ(ebml::crc32(f.data() + c.end(), size_t(e.end() - c.end())), want)
          << "CRC-32 of element " << std::hex << e.id;
    }
  }
  // next() returns false both at the end of the range and at a broken header, so without this
  // check a walk that stopped halfway would pass as a complete one.
  EXPECT_EQ(w.damage(), nullptr);
  return out;
}

// The elements other than those an update may rewrite, in order.
std::vector<bytes> untouched(const bytes& f, std::vector<uint32_t> may_change = {}) {
  // Void, SeekHead and Tags are dropped from the comparison, since plans resize or rewrite them.
  // Info and Attachments are not in the list: a test that changes one of those must pass its ID in
  // may_change or not use this function.
  may_change.insert(may_change.end(), {0xEC, 0x114D9B74, 0x1254C367});
  std::vector<bytes> out;
  for (const top& t : top_level(f))
    if (std::find(may_change.begin(), may_change.end(), t.id) == may_change.end()) out.push_back(t.data);
  // The elements come out in file order with their headers, so comparing two such lists shows that
  // nothing was reordered, lost or re-encoded. It says nothing about offsets, which may shift.
  return out;
}

// The position every SeekHead entry states, as offsets in the file,
// against the IDs found there.
void expect_seekheads_point_right(const bytes& f) {
  ebml::element h, seg;
  ebml::read_header(f.data(), f.size(), 0, &h);
  ebml::read_header(f.data(), f.size(), h.end(), &seg);
  for (const top& t : top_level(f)) {
    if (t.id != 0x114D9B74) continue;
    ebml::element sh;
    ebml::read_header(f.data(), f.size(), t.off, &sh);
    ebml::walker seeks(f.data(), sh.data(), sh.end());
    ebml::element s;
    while (seeks.next(&s)) {
      // A SeekHead may hold other children, such as a CRC-32; those state no position and are
      // skipped.
      if (s.id != 0x4DBB) continue;
      ebml::walker kids(f.data(), s.data(), s.end());
      ebml::element k;
      uint64_t id = 0, pos = 0;
      while (kids.next(&k)) {
        // The SeekID payload is the raw bytes of an element ID. Read as a big-endian number it
        // gives the same value that read_header stores in an element's id, which is what makes the
        // comparison below possible.
        if (k.id == 0x53AB) ebml::read_uint(f.data(), k, &id);
        if (k.id == 0x53AC) ebml::read_uint(f.data(), k, &pos);
      }
      ebml::element there;
      // Positions count from the first data byte of the Segment, so position 0 is its first child.
      // The ASSERT ends this helper at the first entry that leads to no header, but the calling
      // test goes on.
      ASSERT_EQ(ebml::read_header(f.data(), f.size(), seg.data() + pos, &there), nullptr);
      EXPECT_EQ(there.id, id) << "entry for " << std::hex << id;
    }
  }
}

// Signature and IHDR of a PNG 4 pixels wide and 2 high, without image data. The picture tests rely
// on these two numbers: they expect width 4 and height 2 back, and a name for landscape covers
// because the width is the larger.
const bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                   0, 0, 0, 4, 0, 0, 0, 2, 8, 2, 0, 0, 0, 0, 0, 0, 0};

// ---- EBML --------------------------------------------------------------------------

struct header_case {
  const char* what;
  bytes in;
  const char* error;  // NULL: reads
  uint32_t id;
  uint64_t size;
};

TEST(Ebml, HeadersReadEveryWidthAndRefuseWhatIsNoHeader) {
  // The leading zero bits of the first byte give the width, and the marker bit after them is
  // cleared from a size but kept in an ID. So 0x82 is a one-byte size of 2, while 0x40 0x80 is a
  // two-byte size of 128. A first byte of 0x08 has four leading zeros and would be a five-byte ID,
  // one more than is allowed. A size whose value bits are all ones means unknown, which leaves
  // 2^56 - 2 as the largest size that can be stated.
  const header_case cases[] = {
      {"one-byte ID, one-byte size", {0xEC, 0x82}, nullptr, 0xEC, 2},
      {"four-byte ID, eight-byte size", {0x1A, 0x45, 0xDF, 0xA3, 0x01, 0, 0, 0, 0, 0, 0, 0x10}, nullptr, 0x1A45DFA3, 16},
      {"two-byte size", {0xEC, 0x40, 0x80}, nullptr, 0xEC, 128},
      {"the largest eight-byte size", {0xEC, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, nullptr, 0xEC,
       (uint64_t{1} << 56) - 2},
      {"unknown size in one byte", {0x1F, 0x43, 0xB6, 0x75, 0xFF}, nullptr, 0x1F43B675, ebml::unknown_size},
      {"unknown size in eight bytes", {0xEC, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, nullptr, 0xEC,
       ebml::unknown_size},
      {"a zero byte starts no ID", {0x00, 0x81}, "invalid element ID", 0, 0},
      {"an ID of five bytes", {0x08, 1, 2, 3, 4, 0x81}, "invalid element ID", 0, 0},
      {"an ID whose bits are all set", {0xFF, 0x81}, "invalid element ID", 0, 0},
      {"an ID whose bits are all clear", {0x40, 0x00, 0x81}, "invalid element ID", 0, 0},
      {"a zero byte starts no size", {0xEC, 0x00}, "invalid element size", 0, 0},
      {"the size cut short", {0xEC, 0x01, 0xFF}, "element header cut short", 0, 0},
      {"the ID cut short", {0x1A, 0x45}, "element header cut short", 0, 0},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.what);
    ebml::element e;
    const char* err = ebml::read_header(c.in.data(), c.in.size(), 0, &e);
    if (!c.error) {
      ASSERT_EQ(err, nullptr);
      EXPECT_EQ(e.id, c.id);
      EXPECT_EQ(e.size, c.size);
      // The inputs that read are headers with no data after them, so the header's length must be
      // the whole input. This catches a reader that gets the right values but takes too few or too
      // many bytes.
      EXPECT_EQ(e.head(), c.in.size());
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_STREQ(err, c.error);
    }
  }
}

TEST(Ebml, TheWalkStopsAtAChildPastItsParentOrOfUnknownSize) {
  // A child whose eight-byte size is near 2^56: past the parent, not an
  // overflow.
  const bytes huge = eb::lying(0x4487, (uint64_t{1} << 56) - 3, {});
  // In these masters a sound TagName comes before the broken child, so the test can tell a walk
  // that stops at the damage from one that refuses the whole master. The lone 0x44 of the last
  // case starts a two-byte ID whose second byte is missing.
  const bytes cases[] = {
      eb::master(0x67C8, {eb::str_el(0x45A3, "A"), huge}),
      eb::master(0x67C8, {eb::str_el(0x45A3, "A"), eb::unknown_size(0x4487, {})}),
      eb::master(0x67C8, {eb::str_el(0x45A3, "A"), bytes{0x44}}),
  };
  const char* want[] = {"element runs past its parent", "element of unknown size inside a master",
                        "element header cut short"};
  for (size_t i = 0; i < std::size(cases); i++) {
    ebml::element m;
    ASSERT_EQ(ebml::read_header(cases[i].data(), cases[i].size(), 0, &m), nullptr);
    // The walker is bounded by the master's end, not the buffer's, since the rule under test is
    // that a child may not reach past its parent.
    ebml::walker w(cases[i].data(), m.data(), m.end());
    ebml::element c;
    int n = 0;
    while (w.next(&c)) n++;
    // The sound child is still handed out; the broken one makes next() return false and leaves its
    // reason in damage().
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(w.damage(), want[i]);
  }
}

TEST(Ebml, BuildersWriteWhatTheReaderReads) {
  // The totals sit around the points where the size field must widen. A Void of 128 bytes is one
  // ID byte, one size byte and 126 of data. At 129 the data would be 127, which one byte cannot
  // state, so the size takes two bytes and the data stays at 126. The same step comes between
  // 16385 and 16386. The smallest Void is 2 bytes, so a gap of a single byte cannot be voided.
  for (uint64_t total : {2, 3, 127, 128, 129, 130, 16384, 16385, 16386, 1 << 21, (1 << 21) + 3}) {
    bytes v;
    ebml::put_void(v, total);
    ASSERT_EQ(v.size(), total);
    ebml::element e;
    ASSERT_EQ(ebml::read_header(v.data(), v.size(), 0, &e), nullptr) << total;
    EXPECT_EQ(e.id, ebml::id_void);
    EXPECT_EQ(e.end(), total);
  }
  for (uint64_t n : {0ull, 126ull, 127ull, 16382ull, 16383ull, (1ull << 56) - 2}) {
    // A size may be written wider than it needs to be, and the reader must report both the same
    // value and the width used. Starting at size_width(n) matters, because a narrower field could
    // not hold n or would turn it into the unknown size.
    for (int w = ebml::size_width(n); w <= 8; w++) {
      bytes b;
      ebml::put_id(b, 0x4487);
      ebml::put_size(b, n, w);
      ebml::element e;
      ASSERT_EQ(ebml::read_header(b.data(), b.size(), 0, &e), nullptr);
      EXPECT_EQ(e.size, n) << "width " << w;
      EXPECT_EQ(e.size_width, w);
    }
  }
  EXPECT_EQ(ebml::size_width(126), 1);
  EXPECT_EQ(ebml::size_width(127), 2);  // 0xFF would be the unknown size
  const char* check = "123456789";
  // The published check value of the common CRC-32, the one zlib also computes, over the nine
  // digits. It pins the polynomial, the bit order and the final inversion at once.
  EXPECT_EQ(ebml::crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
}

// ---- reading -------------------------------------------------------------------------

// A file of one audio track (UID 77) with these Tags.
bytes with_tags(const bytes& tags_el, const std::string& title = "") {
  // The arguments of eb::mkv after the elements are, in order, the room left as a Void behind the
  // SeekHead (64 here, 0 for none), whether there is a SeekHead at all, the document type, and the
  // IDs to leave out of the SeekHead. Later fixtures vary these to make the SeekHead tight,
  // incomplete or absent.
  return eb::mkv({eb::info(title), eb::audio_track(77, "A_OPUS", 48000, 2), tags_el, eb::cluster(64)}, 64);
}

struct read_case {
  const char* what;
  bytes tags;
  // The complete list of common keys expected, because the test also compares the count: a key
  // that turns up without being listed here fails the case.
  std::vector<std::pair<std::string, std::vector<std::string>>> want_tags;
  // Text values alone. Binary fields are counted and checked apart, so a case that holds one does
  // not list it here.
  std::vector<std::pair<std::string, std::vector<std::string>>> want_native;
};

TEST(MatroskaRead, TagsMapToKeysByNameLevelAndTarget) {
  using eb::simple;
  using eb::tag;
  using eb::targets;
  // The same name lands on different keys by level. TITLE is the title in a lone Tag without
  // Targets, the album at 50, and stays native as 40:TITLE at 40. TOTAL_PARTS at 50 is totaltracks
  // by itself, but totaldiscs once a Tag at 30 states its own total. PART_NUMBER "3/12" splits
  // into tracknumber 3 and totaltracks 12. Native keys are built from the level, the target and
  // the name, with a slash for nesting, as in 30:chapter=2:TITLE and 30:ARTIST/URL; parts that are
  // not stated are left out.
  const read_case cases[] = {
      {"ffmpeg: one Tag without Targets is the track's, with its names",
       eb::tags({tag(targets(), {simple("ARTIST", "A"), simple("ALBUM", "Al"), simple("ALBUM_ARTIST", "AA"),
                                 simple("DATE", "2021"), simple("PART_NUMBER", "3/12"), simple("TITLE", "T"),
                                 simple("comment", "c"), simple("MY_FIELD", "x")})}),
       {{"artist", {"A"}}, {"album", {"Al"}}, {"albumartist", {"AA"}}, {"date", {"2021"}},
        {"tracknumber", {"3"}}, {"totaltracks", {"12"}}, {"title", {"T"}}, {"comment", {"c"}}},
       {{"MY_FIELD", {"x"}}}},
      {"levels 50 and 30: album and track",
       eb::tags({tag(targets(50), {simple("TITLE", "Album", {simple("SORT_WITH", "Album, The")}),
                                   simple("ARTIST", "AA"), simple("TOTAL_PARTS", "12"),
                                   simple("PART_NUMBER", "2"), simple("REPLAYGAIN_GAIN", "-1 dB")}),
                 tag(targets(30), {simple("TITLE", "Song"), simple("ARTIST", "A1"), simple("ARTIST", "A2"),
                                   simple("PART_NUMBER", "4"), simple("DATE_RECORDED", "2020"),
                                   simple("REPLAYGAIN_GAIN", "-2 dB")})}),
       {{"album", {"Album"}}, {"albumsort", {"Album, The"}}, {"albumartist", {"AA"}}, {"totaltracks", {"12"}},
        {"discnumber", {"2"}}, {"replaygain_album_gain", {"-1 dB"}}, {"title", {"Song"}}, {"artist", {"A1", "A2"}},
        {"tracknumber", {"4"}}, {"date", {"2020"}}, {"replaygain_track_gain", {"-2 dB"}}},
       {}},
      {"a Tag without a level beside one at 30 is the album's (mkvpropedit drops 50)",
       eb::tags({tag(targets(), {simple("TITLE", "Album"), simple("LABEL", "L")}),
                 tag(targets(30), {simple("TITLE", "Song")})}),
       {{"album", {"Album"}}, {"label", {"L"}}, {"title", {"Song"}}}, {}},
      {"TagLib's totals: TOTAL_PARTS at 30 tracks, at 50 discs; 60 the set",
       eb::tags({tag(targets(30), {simple("TOTAL_PARTS", "9")}), tag(targets(50), {simple("TOTAL_PARTS", "2")})}),
       {{"totaltracks", {"9"}}, {"totaldiscs", {"2"}}}, {}},
      {"the audio track's Tag speaks for the file; another track's and a chapter's do not",
       eb::tags({tag(targets(0, {{0x63C5, 77}}), {simple("GENRE", "Jazz"), simple("DURATION", "00:00:03")}),
                 tag(targets(0, {{0x63C5, 5}}), {simple("TITLE", "Video")}),
                 tag(targets(30, {{0x63C4, 2}}), {simple("TITLE", "Chapter 2")})}),
       {{"genre", {"Jazz"}}},
       {{"track=77:DURATION", {"00:00:03"}}, {"track=5:TITLE", {"Video"}}, {"30:chapter=2:TITLE", {"Chapter 2"}}}},
      {"nested SimpleTags: sort keys, the original date, native paths",
       eb::tags({tag(targets(30), {simple("ARTIST", "B", {simple("SORT_WITH", "B, The"), simple("URL", "u")}),
                                   simple("ORIGINAL", "", {simple("DATE_RELEASED", "1970")})}),
                 tag(targets(50), {simple("ORIGINAL", "", {simple("DATE_RELEASED", "1971")})})}),
       {{"artist", {"B"}}, {"artistsort", {"B, The"}}, {"originaldate", {"1970", "1971"}}},
       {{"30:ARTIST/URL", {"u"}}, {"30:ORIGINAL", {""}}, {"50:ORIGINAL", {""}}}},
      {"a level no key lives at, binary values, a performer's role",
       eb::tags({tag(targets(40), {simple("TITLE", "Part")}),
                 tag(targets(30), {eb::simple_binary("COVER_DATA", {1, 2, 3}), simple("PERFORMER", "P (guitar)"),
                                   simple("PERFORMER", "Q"), simple("LEAD_PERFORMER", "L")})}),
       {{"performer:guitar", {"P"}}},
       {{"40:TITLE", {"Part"}}, {"30:PERFORMER", {"Q"}}, {"30:LEAD_PERFORMER", {"L"}}}},
      {"the same values in two Tags show once",
       eb::tags({tag(targets(), {simple("ENCODER", "Lavf")}), tag(targets(0, {{0x63C5, 77}}), {simple("ENCODER", "Lavf")})}),
       {{"encoder", {"Lavf"}}}, {}},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.what);
    const document d = read_doc(with_tags(c.tags));
    // Stops the case when keys are missing or extra, and prints the keys that were read, since the
    // bare counts would not tell which one is wrong.
    ASSERT_EQ(d.tags.size(), c.want_tags.size()) << [&] {
      std::string s;
      for (const auto& f : d.tags) s += f.key + " ";
      return s;
    }();
    for (const auto& [k, v] : c.want_tags) EXPECT_EQ(values(d.tags, k), v) << k;
    size_t binaries = 0;
    for (const field& f : d.native) binaries += f.binary;
    // Adding the binaries keeps this count exact: an unlisted text field still makes the sizes
    // differ, while the binary one is allowed for and then checked by name and length below.
    EXPECT_EQ(d.native.size(), c.want_native.size() + binaries);
    for (const auto& [k, v] : c.want_native) EXPECT_EQ(values(d.native, k), v) << k;
    for (const field& f : d.native)
      if (f.binary) {
        EXPECT_EQ(f.key, "30:COVER_DATA");
        EXPECT_EQ(f.binary_bytes, 3u);
      }
  }
}

TEST(MatroskaRead, TheSegmentTitleInfoAndAudioTrack) {
  // A FLAC CodecPrivate: "fLaC", a last STREAMINFO block header, 34 bytes.
  bytes si = {0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0,
              0x0A, 0xC4, 0x42,  // 44100 Hz, 2 channels
              0xF0, 0x00, 0x02, 0x04, 0xCC};  // 16 bits, 132300 samples
  // The 18 bytes above end where the MD5 begins, so the resize fills in an MD5 of zeros and index
  // 18 is its first byte. The 0xAB written there is what the test finds again as "ab" at the start
  // of the hex text.
  si.resize(34, 0);
  si[18] = 0xAB;
  const bytes flac_private = testutil::cat({testutil::str_bytes("fLaC"), {0x80, 0, 0, 34}, si});
  const bytes f = eb::mkv({eb::info("Segment", 3008.4), eb::audio_track(9, "A_FLAC", 44100, 2, 0, flac_private),
                           eb::cluster(32)});
  const document d = read_doc(f);
  EXPECT_EQ(d.format, "matroska");
  // The file has no Tags, so the title shown can only come from the Segment's Info.
  EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{"Segment"});
  EXPECT_EQ(member(d, "segment_title"), "Segment");
  EXPECT_EQ(member(d, "doctype"), "matroska");
  EXPECT_EQ(member(d, "seekhead"), "true");
  EXPECT_EQ(member(d, "bytes"), "0");
  EXPECT_EQ(d.audio.codec, "flac");
  // Taken from Info's 3008.4, fraction dropped. The stream header would give another answer,
  // 132300 samples at 44100 Hz being exactly 3000 ms, so this shows which of the two sources wins.
  EXPECT_EQ(d.audio.duration_ms, 3008);
  EXPECT_EQ(d.audio.sample_rate, 44100);
  EXPECT_EQ(d.audio.channels, 2);
  // The track element is built with 0 for its bits, so the 16 comes from the STREAMINFO. There the
  // field holds the bits minus one in five bits that straddle two bytes: the last bit of 0x42 and
  // the first four of 0xF0 make 01111, which is 15.
  EXPECT_EQ(d.audio.bits_per_sample, 16);
  EXPECT_EQ(d.audio.samples, 132300);
  EXPECT_EQ(d.audio.md5.substr(0, 2), "ab");

  const document w = read_doc(eb::mkv({eb::info(), eb::audio_track(9, "A_VORBIS", 44100, 1, 16), eb::cluster(8)},
                                      0, true, "webm"));
  EXPECT_EQ(member(w, "doctype"), "webm");
  EXPECT_EQ(w.audio.codec, "vorbis");
  EXPECT_EQ(w.audio.bits_per_sample, -1);  // stated, but meaningless for a lossy codec
}

TEST(MatroskaRead, ImageAttachmentsArePicturesTypedByTheirNames) {
  const bytes atts = eb::master(eb::attachments, {
      eb::attached("cover.jpg", "image/png", png, 1, "Front"),
      eb::attached("small_cover_land.png", "image/png", png, 2),
      eb::attached("back_2.png", "image/png", png, 3),
      eb::attached("small_cover_2.png", "image/png", png, 7),
      eb::attached("scan.png", "image/png", png, 4),
      eb::attached("font.ttf", "application/x-truetype-font", {1, 2, 3, 4, 5}, 5),
  });
  const document d = read_doc(eb::mkv({eb::info(), eb::audio_track(9, "A_OPUS", 48000, 2), atts, eb::cluster(8)}));
  ASSERT_EQ(d.pictures.size(), 5u);
  // Types use the ID3 numbering: 3 is the front cover, 4 the back, 0 other. A name with "cover" in
  // it gives 3 also when prefixed with "small_" or followed by "_land" or a number, "back_2" gives
  // 4, and "scan" says nothing and gives 0.
  const int types[] = {3, 3, 4, 3, 0};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(d.pictures[i].type, types[i]) << i;
    // The first attachment is called cover.jpg but stated as image/png; the stated type is what
    // the picture reports. Width and height are not stated by the fixture and come out of the PNG
    // bytes.
    EXPECT_EQ(d.pictures[i].mime, "image/png");
    EXPECT_EQ(d.pictures[i].width, 4u);
    EXPECT_EQ(d.pictures[i].height, 2u);
  }
  EXPECT_EQ(d.pictures[0].description, "Front");
  EXPECT_EQ(d.pictures[4].name, "scan.png");
  ASSERT_EQ(d.native.size(), 1u);
  // An attachment that is no image is not lost: it shows as a binary native field under its file
  // name, the same name by which an update can remove it.
  EXPECT_EQ(d.native[0].key, "attachment:font.ttf");
  EXPECT_TRUE(d.native[0].binary);
  EXPECT_EQ(d.native[0].binary_bytes, 5u);
}

TEST(MatroskaRead, WithoutASeekHeadOrItsTagsEntryTheTopLevelHeadersAreScanned) {
  const bytes t = eb::tags({eb::tag(eb::targets(30), {eb::simple("TITLE", "Behind")})});
  // Tags behind the clusters: found through the SeekHead, found by the scan
  // when it does not list them, and by the scan without any SeekHead.
  const bytes listed = eb::mkv({eb::info(), eb::cluster(300), eb::cluster(300), t});
  const bytes unlisted = eb::mkv({eb::info(), eb::cluster(300), eb::cluster(300), t}, 0, true, "matroska",
                                 {eb::tags_id});
  const bytes bare = eb::mkv({eb::info(), eb::cluster(300), eb::cluster(300), t}, 0, false);
  // The member helper gives "(none)" for a member that the document does not have, so this checks
  // that no scan was reported. A SeekHead that lists the Tags makes the scan needless.
  EXPECT_EQ(member(read_doc(listed), "scanned"), "(none)");
  EXPECT_EQ(member(read_doc(unlisted), "scanned"), "true");
  EXPECT_EQ(member(read_doc(bare), "scanned"), "true");
  for (const bytes* f : {&listed, &unlisted, &bare})
    EXPECT_EQ(values(read_doc(*f).tags, "title"), std::vector<std::string>{"Behind"});
  // A live stream's Cluster of unknown size ends the scan, quietly.
  const bytes live = testutil::cat({eb::ebml_header("webm"), eb::unknown_size(eb::segment,
      testutil::cat({eb::info(), eb::unknown_size(eb::cluster_id, eb::cluster(16))}))});
  // A Cluster of unknown size has no stated end to step over, so the scan cannot go on behind it.
  // That is normal for a live stream, hence the check that no damage is reported.
  const document d = read_doc(live);
  EXPECT_EQ(member(d, "live"), "true");
  EXPECT_EQ(member(d, "damage"), "(none)");
}

// ---- damage ---------------------------------------------------------------------------

struct damage_case {
  const char* what;
  bytes file;
  const char* damage;  // the start of the "damage" member
};

TEST(MatroskaDamage, DamagedFilesReadAsFarAsTheyGoAndAreRefused) {
  const bytes good_tags = eb::tags({eb::tag(eb::targets(30), {eb::simple("TITLE", "Kept")})});
  // One innermost SimpleTag wrapped 40 times gives 41 levels. The sound TITLE is placed in front
  // of it in the same Tag, to show that it survives when the nesting is refused.
  bytes deep = eb::simple("X", "deepest");
  for (int i = 0; i < 40; i++) deep = eb::simple("X", "v", {deep});
  const bytes good = with_tags(good_tags);
  bytes cut = good;
  // The Cluster carries 64 bytes, so taking 20 off the end leaves the Tags before it whole. The
  // Segment's stated size is left as it was and now exceeds the file.
  cut.resize(cut.size() - 20);  // inside the Cluster
  const damage_case cases[] = {
      {"a SimpleTag past its Tag",
       eb::mkv({eb::info(), eb::master(eb::tags_id, {eb::master(eb::tag_id, {eb::targets(30),
           eb::simple("TITLE", "Kept"), eb::lying(eb::simple_tag, 1000, {0x45, 0xA3, 0x81, 'A'}, 2)})}),
           eb::cluster(8)}),
       "Tag: element runs past its parent"},
      {"an eight-byte size near 2^64 inside the Tags",
       eb::mkv({eb::info(), eb::master(eb::tags_id, {eb::tag(eb::targets(30), {eb::simple("TITLE", "Kept")}),
           eb::lying(eb::tag_id, (uint64_t{1} << 56) - 3, {})}), eb::cluster(8)}),
       "Tags: element runs past its parent"},
      {"a Tag of unknown size",
       eb::mkv({eb::info(), eb::master(eb::tags_id, {eb::tag(eb::targets(30), {eb::simple("TITLE", "Kept")}),
           eb::unknown_size(eb::tag_id, {})}), eb::cluster(8)}),
       "Tags: element of unknown size"},
      {"SimpleTags nested 41 deep",
       eb::mkv({eb::info(), eb::tags({eb::tag(eb::targets(30), {eb::simple("TITLE", "Kept"), deep})}), eb::cluster(8)}),
       "SimpleTags nested too deep"},
      {"the file cut short inside a Cluster", cut, "the Segment runs past the end of the file"},
      {"a SeekHead entry past the Segment",
       testutil::cat({eb::ebml_header(), eb::el(eb::segment, testutil::cat({eb::seekhead_of({{eb::tags_id, 1 << 30}}),
           eb::info(), good_tags, eb::cluster(8)}), 8)}),
       "a SeekHead entry for Tags points past the Segment"},
      {"a SeekHead entry pointing to another element",
       testutil::cat({eb::ebml_header(), eb::el(eb::segment, testutil::cat({eb::seekhead_of({{eb::tags_id, 0}}),
           eb::info(), good_tags, eb::cluster(8)}), 8)}),
       "a SeekHead entry for Tags points to another element"},
      {"a CRC-32 in the Tags that does not hold",
       [&] {
         bytes t = eb::crc_master(eb::tags_id, {eb::tag(eb::targets(30), {eb::simple("TITLE", "Kept")})});
         // Four bytes of Tags ID, one of its size, then the ID and size of the CRC-32 element put
         // the CRC at index 7. This holds while the Tags' size fits in one byte, so a much longer
         // title in this fixture would make the flip hit another byte.
         t[4 + 1 + 2] ^= 1;  // the CRC's first byte, after the IDs and sizes
         bytes f = eb::mkv({eb::info(), t, eb::cluster(8)});
         return f;
       }(),
       "the CRC-32 of Tags does not hold"},
      {"a SeekHead entry of another ID where the Tags are",
       testutil::cat({eb::ebml_header(), eb::el(eb::segment, testutil::cat({
           eb::seekhead_of({{eb::tags_id, 0}, {0x12544367, 0}}), eb::info(), good_tags, eb::cluster(8)}), 8)}),
       "a SeekHead entry"},
      {"a Cluster past the end of the Segment, though not of the file",
       testutil::cat({eb::ebml_header(), eb::el(eb::segment, testutil::cat({eb::info(), good_tags,
           eb::lying(eb::cluster_id, 40, bytes(30, 7))}), 8), bytes(20, 9)}),
       "a Cluster runs past the end of the Segment"},
      {"an element past the Segment",
       testutil::cat({eb::ebml_header(), eb::el(eb::segment, testutil::cat({eb::info(), good_tags,
           eb::lying(eb::cues, 5000, {1, 2, 3})}), 8)}),
       "Cues runs past the end of the Segment"},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.what);
    const document d = read_doc(c.file);
    // rfind with position 0 can match just at the start, which makes this a prefix test: 0 when
    // the member begins with the expected text, npos otherwise.
    EXPECT_EQ(member(d, "damage").rfind(c.damage, 0), 0u) << member(d, "damage");
    // Reading and updating are judged differently: the sound title must be read in spite of the
    // damage, also when the CRC fails, while the same file must be refused for writing.
    EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{"Kept"});
    head_plan plan;
    EXPECT_EQ(plan_of(c.file, set_tag("title", {"new"}), &plan), -1);
    EXPECT_EQ(std::string(id3_last_error()).rfind("cannot update: damaged file: ", 0), 0u) << id3_last_error();
  }
}

TEST(MatroskaDamage, NoEbmlOrAnotherDocTypeIsNotMatroska) {
  int rc = 0;
  // The bytes begin with the right EBML ID, but the space after it reads as a three-byte size.
  // With the letters "no" it states 0x6E6F, or 28271 bytes, far more than the string holds.
  read_doc(testutil::str_bytes("\x1a\x45\xdf\xa3 not really"), &rc);
  EXPECT_EQ(rc, -1);
  read_doc(testutil::cat({eb::ebml_header("mkvtest"), eb::el(eb::segment, eb::info(), 8)}), &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(id3_last_error(), "unsupported EBML document type 'mkvtest'");
}

// ---- update plans -----------------------------------------------------------------------

// The file a plan makes, checked: the Segment adds up, every CRC holds,
// every SeekHead entry points at its element, and it reads back.
bytes apply_checked(const bytes& f, const change_set& cs, head_plan* plan_out = nullptr) {
  head_plan plan;
  EXPECT_EQ(plan_of(f, cs, &plan), 0) << id3_last_error();
  // A plan that asks for the whole file fails here, so such cases must make their second plan
  // themselves and cannot go through this helper.
  EXPECT_FALSE(plan.needs_whole_file);
  const bytes out = applied(f, plan);
  // Called for its expectations; the elements it returns are not needed.
  top_level(out);
  expect_seekheads_point_right(out);
  if (plan_out) *plan_out = plan;
  return out;
}

bool in_place(const bytes& f, const head_plan& p) {
  // A plan makes the new file from head, then the old bytes from keep_from to keep_to, then
  // trailer. The update is in place when the head is as long as what it replaces, so the kept
  // bytes do not move, and when the trailer ends where the old file ended.
  return p.head.size() == p.keep_from && p.keep_to + p.trailer.size() == f.size();
}

TEST(MatroskaPlan, TagsChangeInTheirRoomAndKeepEverythingElse) {
  // ffmpeg's layout, a CRC-32 in every master, a Void after the Tags.
  const bytes t = eb::crc_master(eb::tags_id, {eb::tag(eb::targets(), {eb::simple("TITLE", "Title"),
                                                                       eb::simple("ARTIST", "Artist")})});
  const bytes f = eb::mkv({eb::crc_master(eb::info_id, {eb::uint_el(0x2AD7B1, 1000000)}),
                           eb::audio_track(77, "A_OPUS", 48000, 2), t, eb::void_el(40),
                           eb::cluster(500), eb::master(eb::cues, {eb::uint_el(0xBB, 1)})}, 50);
  // Taken once from the first file and compared after each step, so small changes cannot add up
  // unnoticed. Info is among these elements and has no title here: setting the title must not add
  // one to it.
  const std::vector<bytes> kept = untouched(f);
  struct step {
    const char* what;
    change_set cs;
    std::string title;
  };
  const step steps[] = {
      {"the same length", set_tag("title", {"Tirle"}), "Tirle"},
      {"shorter: the Void grows", set_tag("title", {"T"}), "T"},
      {"one byte short of a Void: the size field widens", set_tag("title", {"Title"}), "Title"},
      {"longer, into the Void", set_tag("title", {std::string(30, 'x')}), std::string(30, 'x')},
  };
  bytes now = f;
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    head_plan plan;
    // The steps run on the file as the last one left it, so their order matters. "T" frees four
    // bytes for the Void, "Title" takes them back, and the 30 letters then take 25 more. The Tags
    // and their Void share one fixed stretch, which is why the file keeps its size throughout.
    const bytes out = apply_checked(now, s.cs, &plan);
    EXPECT_TRUE(in_place(now, plan));
    EXPECT_EQ(out.size(), f.size());
    EXPECT_EQ(values(read_doc(out).tags, "title"), std::vector<std::string>{s.title});
    EXPECT_EQ(values(read_doc(out).tags, "artist"), std::vector<std::string>{"Artist"});
    EXPECT_EQ(untouched(out), kept);
    now = out;
  }
  // One byte more than the room: voided where it was, written at the end.
  head_plan plan;
  const bytes out = apply_checked(now, set_tag("title", {std::string(30 + 41, 'y')}), &plan);
  EXPECT_FALSE(in_place(now, plan));
  EXPECT_EQ(plan.keep_from, plan.head.size());  // the clusters stay where they were
  EXPECT_EQ(untouched(out), kept);
  const std::vector<top> tl = top_level(out);
  ASSERT_GE(tl.size(), 2u);
  // The assertion before this guards the subtraction: with fewer than two elements the index would
  // wrap around.
  EXPECT_EQ(tl[tl.size() - 2].id, eb::tags_id);  // then its fresh padding
  EXPECT_EQ(tl.back().id, 0xECu);
  // The old Tags are cleared under their Void: the old title is gone.
  EXPECT_EQ(std::string(out.begin(), out.end()).find(std::string(30, 'x')), std::string::npos);
  const document d = read_doc(out);
  EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{std::string(71, 'y')});
  // The room written behind moved Tags follows from the size of the file before the update, hence
  // now rather than out.
  EXPECT_EQ(std::stoull(member(d, "padding")), ll::fresh_padding(now.size()));
  // The next change fits the padding, in place.
  head_plan again;
  // The reason for leaving padding: this artist is six letters longer than the old one and must
  // still be absorbed without the file growing or the kept bytes moving.
  apply_checked(out, set_tag("artist", {"Someone else"}), &again);
  EXPECT_TRUE(in_place(out, again));
}

TEST(MatroskaPlan, TagsBehindTheClustersAreLaidOutAgainWithTheTail) {
  // mkvmerge's layout: Cues, then Tags, at the end.
  const bytes t = eb::tags({eb::tag(eb::targets(30), {eb::simple("TITLE", "Old")})});
  const bytes f = eb::mkv({eb::info(), eb::audio_track(77, "A_FLAC", 44100, 2), eb::cluster(400),
                           eb::master(eb::cues, {eb::uint_el(0xBB, 1)}), t, eb::void_el(10)}, 30);
  const std::vector<bytes> kept = untouched(f);
  // The title grows by 97 letters while the Void behind the Tags has 10 bytes, so the end of the
  // file must be laid out again. The Cues in front of the Tags must come through that unchanged
  // and in the same order.
  const bytes out = apply_checked(f, set_tag("title", {std::string(100, 'n')}));
  EXPECT_EQ(untouched(out), kept);
  EXPECT_EQ(values(read_doc(out).tags, "title"), std::vector<std::string>{std::string(100, 'n')});
  // Behind the clusters a big room left empty is given back.
  const bytes big = eb::mkv({eb::info(), eb::cluster(400), t, eb::void_el(200000)});
  head_plan plan;
  // The new title is one letter longer than the old, yet the file must end up smaller: the gain
  // can come from nothing but the oversized Void.
  const bytes shrunk = apply_checked(big, set_tag("title", {"Old2"}), &plan);
  EXPECT_LT(shrunk.size(), big.size());
}

TEST(MatroskaPlan, NewTagsGoIntoAVoidBeforeTheClustersOrAtTheEnd) {
  const bytes f = eb::mkv({eb::info(), eb::audio_track(77, "A_OPUS", 48000, 2), eb::void_el(300), eb::cluster(64)}, 60);
  head_plan plan;
  // Two rooms are used at once: the Tags take the Void of 300 before the Cluster, and their new
  // SeekHead entry takes the 60 bytes behind the SeekHead. Both must fit for the change to be in
  // place.
  const bytes out = apply_checked(f, set_tag("artist", {"New"}), &plan);
  EXPECT_TRUE(in_place(f, plan));
  const document d = read_doc(out);
  EXPECT_EQ(values(d.tags, "artist"), std::vector<std::string>{"New"});
  EXPECT_EQ(member(d, "scanned"), "(none)");  // the SeekHead lists the new Tags
  // No Void large enough: at the end, and listed.
  const bytes g = eb::mkv({eb::info(), eb::cluster(64)}, 60);
  const bytes out2 = apply_checked(g, set_tag("album", {std::string(200, 'a')}));
  EXPECT_EQ(values(read_doc(out2).tags, "album"), std::vector<std::string>{std::string(200, 'a')});
  EXPECT_EQ(member(read_doc(out2), "scanned"), "(none)");
}

TEST(MatroskaPlan, ASeekHeadWithoutRoomForTheEntryIsRefused) {
  const bytes t = eb::tags({eb::tag(eb::targets(30), {eb::simple("TITLE", "Old")})});
  // No Void after the SeekHead, the Tags in front of the clusters: they
  // must move to the end, and the SeekHead cannot grow.
  const bytes f = eb::mkv({eb::info(), t, eb::cluster(64)}, 0, true, "matroska", {eb::tags_id});
  head_plan plan;
  EXPECT_EQ(plan_of(f, set_tag("title", {std::string(300, 'x')}), &plan), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: the SeekHead has no room for another entry");
  // With a Void after it, the entry is added there.
  const bytes g = eb::mkv({eb::info(), t, eb::cluster(64)}, 40, true, "matroska", {eb::tags_id});
  const bytes out = apply_checked(g, set_tag("title", {std::string(300, 'x')}));
  EXPECT_EQ(member(read_doc(out), "scanned"), "(none)");
  // Without any SeekHead, Tags cannot leave the front.
  const bytes h = eb::mkv({eb::info(), t, eb::cluster(64)}, 0, false);
  // The Tags would have to move behind the Cluster with no SeekHead to say where they went, so the
  // plan is refused rather than leaving them to be found by a scan.
  EXPECT_EQ(plan_of(h, set_tag("title", {std::string(300, 'x')}), &plan), -1);
  EXPECT_STREQ(id3_last_error(),
               "cannot update: no SeekHead to point to the Tags that no longer fits before the clusters");
}

TEST(MatroskaPlan, LiveStreamsAndSecondTagsAreRefused) {
  const bytes t = eb::tags({eb::tag(eb::targets(30), {eb::simple("TITLE", "Old")})});
  const bytes live = testutil::cat({eb::ebml_header("webm"), eb::unknown_size(eb::segment,
      testutil::cat({eb::info(), t, eb::unknown_size(eb::cluster_id, eb::cluster(16))}))});
  head_plan plan;
  // The title would fit easily or not, it makes no difference: a Segment of unknown size is
  // refused before the room is considered.
  EXPECT_EQ(plan_of(live, set_tag("title", {"x"}), &plan), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: live Matroska stream (a Segment of unknown size)");
  const bytes two = eb::mkv({eb::info(), t, t, eb::cluster(16)});
  EXPECT_EQ(plan_of(two, set_tag("title", {"x"}), &plan), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: more than one Tags element");
}

TEST(MatroskaPlan, TagsAmongTheClustersAskForTheWholeFile) {
  const bytes t = eb::tags({eb::tag(eb::targets(30), {eb::simple("TITLE", "Middle")})});
  const bytes f = eb::mkv({eb::info(), eb::cluster(200), t, eb::cluster(200)});
  head_plan plan;
  // Needing the whole file is not an error. The call succeeds and sets needs_whole_file, and the
  // caller is expected to plan again with whole_file set, as the second plan here does.
  ASSERT_EQ(plan_of(f, set_tag("title", {"Changed in the middle"}), &plan), 0) << id3_last_error();
  EXPECT_TRUE(plan.needs_whole_file);
  head_plan whole;
  whole.whole_file = true;
  ASSERT_EQ(plan_of(f, set_tag("title", {"Changed in the middle"}), &whole), 0) << id3_last_error();
  const bytes out = applied(f, whole);
  // These two calls repeat the checks of apply_checked, which this test cannot use because it
  // insists on plans that do not need the whole file.
  top_level(out);
  expect_seekheads_point_right(out);
  EXPECT_EQ(values(read_doc(out).tags, "title"), std::vector<std::string>{"Changed in the middle"});
}

TEST(MatroskaPlan, KeysFindTheirHomesAndKeepTheirSpelling) {
  // ffmpeg's Tags: a changed key keeps its name (ALBUM stays ALBUM), the
  // "n/total" form stays, new keys of the album go to a new Tag at 50.
  const bytes t = eb::tags({eb::tag(eb::targets(), {eb::simple("ALBUM", "Al"), eb::simple("PART_NUMBER", "3/12"),
                                                    eb::simple("TITLE", "T")})});
  const bytes f = with_tags(t);
  change_set cs = set_tag("album", {"Al2"});
  // The first pair names its type so that the braced ones after it can take it over; without it
  // the list has no type to deduce and the loop does not compile.
  for (auto [k, v] : {std::pair{"tracknumber", "4"}, {"albumartist", "AA"}, {"artist", "A1"},
                      {"titlesort", "T, the"}, {"musicbrainz_albumid", "id"}}) {
    field_change c;
    c.key = k;
    c.values = {v};
    cs.tags.push_back(c);
  }
  const bytes out = apply_checked(f, cs);
  const document d = read_doc(out);
  EXPECT_EQ(values(d.tags, "album"), std::vector<std::string>{"Al2"});
  EXPECT_EQ(values(d.tags, "tracknumber"), std::vector<std::string>{"4"});
  // The total was not part of the change. It lives in the same string as the number, so writing
  // "4" over "3/12" would have lost it.
  EXPECT_EQ(values(d.tags, "totaltracks"), std::vector<std::string>{"12"});
  EXPECT_EQ(values(d.tags, "albumartist"), std::vector<std::string>{"AA"});
  EXPECT_EQ(values(d.tags, "artist"), std::vector<std::string>{"A1"});
  EXPECT_EQ(values(d.tags, "titlesort"), std::vector<std::string>{"T, the"});
  EXPECT_EQ(values(d.tags, "musicbrainz_albumid"), std::vector<std::string>{"id"});
  EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{"T"});
  // The stored names, in the bytes: ALBUM kept, PART_NUMBER "4/12",
  // SORT_WITH nested, ARTIST at 50 for the album artist in a Tag before.
  const std::string s(out.begin(), out.end());
  // The bytes between name and value are the TagString ID 0x4487 and the size byte 0x83, for three
  // bytes. The literal is split because the A of "Al2" is a hex digit and would otherwise be read
  // as part of the \x83 escape.
  EXPECT_NE(s.find("ALBUM\x44\x87\x83" "Al2"), std::string::npos);
  EXPECT_NE(s.find("4/12"), std::string::npos);
  EXPECT_NE(s.find("SORT_WITH"), std::string::npos);
  EXPECT_LT(s.find("AA"), s.find("Al2"));
  // Removing them all removes the Tags element.
  change_set gone;
  // The list has to name all the keys the document holds, totaltracks included although it shares
  // a string with tracknumber. One key left over would keep the Tags element alive.
  for (const char* k : {"album", "tracknumber", "totaltracks", "title", "artist", "titlesort", "albumartist",
                        "musicbrainz_albumid"}) {
    field_change c;
    c.key = k;
    c.remove = true;
    gone.tags.push_back(c);
  }
  const bytes empty = apply_checked(out, gone);
  for (const top& x : top_level(empty)) EXPECT_NE(x.id, eb::tags_id);
  EXPECT_TRUE(read_doc(empty).tags.empty());
}

TEST(MatroskaPlan, NativeNamesAreSetWhereTheySay) {
  const bytes t = eb::tags({eb::tag(eb::targets(30, {{0x63C4, 2}}), {eb::simple("TITLE", "Chapter 2")}),
                            eb::tag(eb::targets(30), {eb::simple("ARTIST", "A", {eb::simple("URL", "u")})})});
  const bytes f = with_tags(t);
  change_set cs;
  // The four names cover different ways to a place: a chapter target told apart from the plain Tag
  // at the same level, a nested child, a field with no level at all, and a level for which the
  // file has no Tag yet.
  for (auto [k, v] : {std::pair{"30:chapter=2:TITLE", "Second"}, {"30:ARTIST/URL", "v"}, {"MY_FIELD", "m"},
                      {"50:LABEL_CODE", "LC 1"}}) {
    field_change c;
    c.key = k;
    c.values = {v};
    cs.native.push_back(c);
  }
  const document d = read_doc(apply_checked(f, cs));
  EXPECT_EQ(values(d.native, "30:chapter=2:TITLE"), std::vector<std::string>{"Second"});
  EXPECT_EQ(values(d.native, "30:ARTIST/URL"), std::vector<std::string>{"v"});
  EXPECT_EQ(values(d.native, "MY_FIELD"), std::vector<std::string>{"m"});
  EXPECT_EQ(values(d.native, "50:LABEL_CODE"), std::vector<std::string>{"LC 1"});
  struct refusal {
    const char* name;
    const char* message;
  };
  const refusal refusals[] = {
      {"30:TITLE", "30:TITLE is the common key title: set it under tags"},
      {"my_field", "native name my_field: tag names are written in upper case, as the document shows them"},
      {"30:NOPE/CHILD", "cannot update: native 30:NOPE/CHILD: no SimpleTag NOPE to hold it"},
      {"30:track=x:A", "not a Matroska native name: 30:track=x:A"},
  };
  for (const refusal& r : refusals) {
    // A fresh change set for each name, so that the message checked belongs to that name and not
    // to an earlier refusal in the same set.
    change_set bad;
    field_change c;
    c.key = r.name;
    c.values = {"x"};
    bad.native.push_back(c);
    head_plan plan;
    EXPECT_EQ(plan_of(f, bad, &plan), -1) << r.name;
    EXPECT_STREQ(id3_last_error(), r.message);
  }
}

TEST(MatroskaPlan, PicturesAreAttachmentsNamedForTheirType) {
  const bytes atts = eb::crc_master(eb::attachments, {eb::attached("font.ttf", "font/ttf", {1, 2, 3}, 5),
                                                      eb::attached("cover.png", "image/png", png, 6)});
  const bytes f = eb::mkv({eb::info(), eb::audio_track(77, "A_OPUS", 48000, 2), atts, eb::cluster(64)}, 20);
  change_set cs;
  // With has_pictures set, the list is the complete new set of pictures: one that is not kept or
  // supplied is removed, and an empty list removes them all. Left unset, as in the font removal
  // further down, the pictures stay as they are.
  cs.has_pictures = true;
  picture_change keep;
  keep.keep = true;
  // Counts pictures, not attachments. The font is the first attachment in the file, yet index 0
  // means cover.png.
  keep.index = 0;
  picture_change back;
  back.data.assign(png.begin(), png.end());
  back.mime = "image/png";
  back.type = 4;
  back.description = "the back";
  picture_change front2 = back;
  front2.type = 3;
  front2.description = "";
  cs.pictures = {keep, back, front2};
  const bytes out = apply_checked(f, cs);
  const document d = read_doc(out);
  ASSERT_EQ(d.pictures.size(), 3u);
  EXPECT_EQ(d.pictures[0].name, "cover.png");
  EXPECT_EQ(d.pictures[1].name, "back.png");
  EXPECT_EQ(d.pictures[1].type, 4);
  EXPECT_EQ(d.pictures[1].description, "the back");
  EXPECT_EQ(d.pictures[2].name, "cover_land.png");  // 4 x 2: landscape
  EXPECT_EQ(d.pictures[2].type, 3);
  // The empty list means that the font is still there, as a binary field without text. Had it been
  // dropped, values would give "(absent)", so this line guards the other attachments when the
  // pictures are replaced.
  EXPECT_EQ(values(d.native, "attachment:font.ttf"), std::vector<std::string>{});
  // The font is removed by its native name; then the pictures, and the
  // Attachments element goes.
  change_set rm;
  field_change c;
  c.key = "attachment:font.ttf";
  c.remove = true;
  rm.native.push_back(c);
  const bytes no_font = apply_checked(out, rm);
  EXPECT_TRUE(read_doc(no_font).native.empty());
  EXPECT_EQ(read_doc(no_font).pictures.size(), 3u);
  change_set none;
  none.has_pictures = true;
  const bytes bare = apply_checked(no_font, none);
  for (const top& x : top_level(bare)) EXPECT_NE(x.id, eb::attachments);
  // WebM holds no attachments.
  const bytes webm = eb::mkv({eb::info(), eb::cluster(64)}, 20, true, "webm");
  head_plan plan;
  change_set add;
  add.has_pictures = true;
  add.pictures = {back};
  EXPECT_EQ(plan_of(webm, add, &plan), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: WebM files hold no attachments");
}

TEST(MatroskaPlan, TheSegmentTitleFollowsTitleWhereInfoHasRoom) {
  // Room for new Tags after the SeekHead; Info with a Void of 20 after it.
  const bytes f = eb::mkv({eb::audio_track(77, "A_OPUS", 48000, 2), eb::info("Old title"), eb::void_el(20),
                           eb::cluster(64)}, 200);
  // The new title is 18 letters against 9, so Info grows by 9 bytes, which the Void of 20 behind
  // it can give. The three changes all start from the same file, not from one another.
  const document a = read_doc(apply_checked(f, set_tag("title", {"A longer new title"})));
  EXPECT_EQ(member(a, "segment_title"), "A longer new title");
  EXPECT_EQ(values(a.tags, "title"), std::vector<std::string>{"A longer new title"});
  const document b = read_doc(apply_checked(f, set_tag("title", {std::string(100, 't')})));
  EXPECT_EQ(member(b, "segment_title"), "Old title");  // no room: the TITLE tag holds it
  // Both titles are now in the file and differ. The TITLE tag wins, and the stale Segment title
  // must not show up as a second value.
  EXPECT_EQ(values(b.tags, "title"), std::vector<std::string>{std::string(100, 't')});
  // The Segment title stands in for a missing TITLE tag when reading, so removal has to clear it
  // as well, or the old title would come back.
  const document c = read_doc(apply_checked(f, remove_tag("title")));
  EXPECT_EQ(member(c, "segment_title"), "(none)");
  EXPECT_EQ(values(c.tags, "title"), std::vector<std::string>{"(absent)"});
}

// Every master in the bytes that starts with a CRC-32 element holds its
// CRC, however deep: the ones walked are those the builders nest.
void expect_crcs_hold(const bytes& f, uint64_t from, uint64_t to, int* seen) {
  // The range must begin and end on element boundaries; it is the file after the EBML header at
  // first, then the data of the masters entered below.
  ebml::walker w(f.data(), from, to);
  ebml::element e;
  while (w.next(&e)) {
    ebml::element c;
    if (e.size && !ebml::read_header(f.data(), e.end(), e.data(), &c) && c.id == ebml::id_crc32) {
      (*seen)++;
      EXPECT_EQ(ebml::crc32(f.data() + c.end(), size_t(e.end() - c.end())),
                mirelune::load_le32(f.data() + c.data()))
          << std::hex << e.id;
    }
    // Just these masters are entered, so a CRC nested inside any other kind is not looked at.
    // Whatever contains further levels in a new fixture has to be added here.
    if (e.id == eb::tags_id || e.id == eb::tag_id || e.id == eb::simple_tag || e.id == eb::segment)
      expect_crcs_hold(f, e.data(), e.end(), seen);
  }
}

TEST(MatroskaPlan, CrcElementsOfRewrittenMastersAreMadeAnew) {
  const bytes t = eb::crc_master(eb::tags_id, {eb::crc_master(eb::tag_id, {eb::targets(30),
      eb::crc_master(eb::simple_tag, {eb::str_el(0x45A3, "TITLE"), eb::str_el(0x4487, "Old")}),
      eb::simple("ARTIST", "A")})});
  const bytes f = with_tags(t);
  const bytes out = apply_checked(f, set_tag("title", {"A new and longer title"}));
  ebml::element h;
  ebml::read_header(out.data(), out.size(), 0, &h);
  int seen = 0;
  expect_crcs_hold(out, h.end(), out.size(), &seen);
  // The count matters as much as the sums, since an element that lost its CRC would pass the walk
  // in silence. Three means that the SimpleTag, its Tag and the Tags kept theirs. An outer CRC
  // covers the inner ones, so they can only be right when made from the inside out.
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(values(read_doc(out).tags, "title"), std::vector<std::string>{"A new and longer title"});
}

TEST(MatroskaPlan, TheSegmentTitleNeverTakesTheRoomASeekHeadNeeds) {
  // ffmpeg's layout: the SeekHead, a Void, Info, and Tags that must move
  // to the end. A new Attachments element there needs an entry (21 bytes)
  // in the Void; the longer title must leave it that room.
  change_set cs = set_tag("title", {"Old and more"});
  cs.has_pictures = true;
  picture_change p;
  p.data.assign(png.begin(), png.end());
  p.mime = "image/png";
  cs.pictures = {p};
  // The title grows from 3 letters to 12, so it wants 9 bytes, and the Attachments entry 21.
  // Together that is 30: a room of 40 holds both, while 24 holds the entry alone, and the entry
  // must win because the picture has to be listed.
  for (size_t room : {size_t(40), size_t(24)}) {
    SCOPED_TRACE(room);
    const bytes t = eb::tags({eb::tag(eb::targets(30), {eb::simple("ARTIST", "A")})});
    const bytes f = eb::mkv({eb::info("Old"), eb::audio_track(77, "A_OPUS", 48000, 2), t, eb::cluster(64)}, room);
    const document d = read_doc(apply_checked(f, cs));
    ASSERT_EQ(d.pictures.size(), 1u);
    EXPECT_EQ(values(d.tags, "title"), std::vector<std::string>{"Old and more"});
    // With room for both, Info follows; else the TITLE tag alone holds it.
    EXPECT_EQ(member(d, "segment_title"), room == 40 ? "Old and more" : "Old");
  }
}

TEST(MatroskaPlan, NothingChangedWritesNothing) {
  const bytes f = with_tags(eb::tags({eb::tag(eb::targets(30), {eb::simple("TITLE", "Same")})}));
  head_plan plan;
  ASSERT_EQ(plan_of(f, set_tag("title", {"Same"}), &plan), 0);
  // Setting a key to the value it already has counts as success with nothing to write, which is
  // told apart from a refusal by the return value of 0.
  EXPECT_TRUE(plan.unchanged);
}

}  // namespace
