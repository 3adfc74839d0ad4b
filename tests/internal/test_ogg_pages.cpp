// Tests of the Ogg page code (ogg_pages.cpp) and of the Ogg update plan
// (ogg_comments.cpp) over byte fixtures: the CRC against a page an encoder
// wrote, lacing and page limits of new pages, the header walk and what it
// calls damage, renumbering, and which plans keep the later pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "base/bytes.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "formats/ogg/ogg_pages.h"
#include "model/document.h"
#include "ogg_builder.h"
#include "plan_testutil.h"
#include "testutil.h"

namespace {

using mirelune::lossless::change_set;
using mirelune::lossless::document;
using mirelune::lossless::field_change;
using mirelune::lossless::head_plan;
using mirelune::lossless::picture_change;
using testutil::bytes;
using testutil::str_bytes;
namespace ll = mirelune::lossless;
namespace ogg = mirelune::lossless::ogg;

// The first page of a Vorbis file libvorbis wrote through ffmpeg (the
// identification header alone), with its CRC as written.
bytes vorbis_first_page() {
  const char* hex =
      "4f67675300020000000000000000721ce428000000009ebea295011e01766f72626973"
      "000000000244ac00000000000080b5010000000000b801";
  bytes out;
  // Takes two digits a step and stops at the terminating null. Testing hex[i + 1] as well means an
  // odd digit at the end is dropped, not paired with the null.
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(uint8_t(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
  return out;
}

// Walks from offset 0, where the end of one page is the start of the next, and stops at the first
// place that does not parse. A walk that stops short fails the calling test but still returns the
// pages found so far, so a caller that indexes the result should check its size first.
std::vector<ogg::page> pages_of(const bytes& img) {
  std::vector<ogg::page> out;
  uint64_t pos = 0;
  ogg::page pg;
  while (pos < img.size() && ogg::parse_page(img.data(), img.size(), pos, &pg)) {
    out.push_back(pg);
    pos = pg.end();
  }
  EXPECT_EQ(pos, img.size()) << "bytes after the last page";
  return out;
}

// The lacing table follows the fixed header, one byte for each segment. The page's off must be an
// offset into this same img.
std::vector<uint8_t> lacing_of(const bytes& img, const ogg::page& pg) {
  return {img.begin() + ptrdiff_t(pg.off + ogg::header_size),
          img.begin() + ptrdiff_t(pg.off + ogg::header_size + pg.segments)};
}

// Lays packets out as pages numbered from seq on. A true in flush ends the page after the packet
// at that index: lengths 10 and 3 with {true, true} make two pages, while 510 and 3 with {false,
// true} share one. The views borrow from packets, which therefore has to outlive the paginate
// call.
bytes paged(const std::vector<std::string>& packets, const std::vector<bool>& flush,
            uint32_t serial, uint32_t seq) {
  std::vector<std::string_view> views(packets.begin(), packets.end());
  std::vector<uint8_t> out;
  ogg::paginate(views, flush, serial, seq, &out);
  return out;
}

// An Opus stream: OpusHead alone, OpusTags holding `comments`, then
// `audio_pages` pages of one packet each with growing granules.
constexpr uint32_t serial = 0x1234abcd;
// Builds the comment packet: magic, vendor length and vendor, comment count, then every comment
// behind its little-endian 32-bit length. The padding is zero bytes after the last comment, inside
// the packet but outside the count.
std::string opus_tags(const std::vector<std::string>& comments, size_t padding = 0) {
  std::string s = "OpusTags";
  auto le32 = [&](size_t v) {
    uint8_t b[4];
    mirelune::store_le32(b, uint32_t(v));
    s.append(reinterpret_cast<char*>(b), 4);
  };
  le32(6);
  s += "vendor";
  le32(comments.size());
  for (const auto& c : comments) {
    le32(c.size());
    s += c;
  }
  s.append(padding, '\0');
  return s;
}
bytes opus_file(const std::string& tags, int audio_pages = 3) {
  // The length is given because the header holds null bytes. Its 19 bytes are the magic, version
  // 1, 2 channels, a pre-skip of 0x0138 = 312 samples, a rate of 48000, no gain and mapping family
  // 0. The sample count in the OggRead fetch test depends on that 312.
  const std::string head("OpusHead\x01\x02\x38\x01\x80\xbb\x00\x00\x00\x00\x00", 19);
  bytes img = paged({head}, {true}, serial, 0);
  // paginate leaves the flags of a new stream's page at 0, so the first-page flag is set by hand.
  // The CRC covers the flags, so it has to be computed again afterwards.
  img[5] = ogg::flag_first;
  mirelune::store_le32(img.data() + 22, 0);
  mirelune::store_le32(img.data() + 22, ogg::page_crc(img.data(), img.size()));
  testutil::append(img, paged({tags}, {true}, serial, 1));
  // Counted, not fixed at 2, because a tags packet too long for one page takes more and the audio
  // must carry on the sequence without a gap.
  uint32_t seq = uint32_t(pages_of(img).size());
  for (int i = 0; i < audio_pages; i++) {
    bytes p = paged({std::string(100 + size_t(i), char('a' + i))}, {true}, serial, seq++);
    // Three audio pages get the granules 960, 1920 and 2880; the last argument is true for the
    // final page alone.
    oggb::restamp(p, 960u * uint64_t(i + 1), i + 1 == audio_pages);
    testutil::append(img, p);
  }
  return img;
}

// Returns 0 for a plan and -1 for a refusal, whose reason is then in id3_last_error(). The caller
// may set whole_file in the plan beforehand.
int plan_of(const bytes& img, const change_set& cs, head_plan* plan) {
  return plantest::plan_copy(ll::ogg_plan_update, img, cs, plan);
}

using plantest::applied;

change_set title(const std::string& t) { return plantest::set_title(t); }

document read_doc(const bytes& img) { return plantest::read_copy(ll::ogg_read_all, img); }

std::string first_value(const document& doc, const std::string& key) {
  for (const auto& f : doc.tags)
    if (f.key == key && !f.values.empty()) return f.values[0];
  return "<none>";
}

// ---- pages -----------------------------------------------------------------------

TEST(OggPages, CrcMatchesAnEncodersPageAndCatchesOneFlippedBit) {
  bytes page = vorbis_first_page();
  // 27 bytes of fixed header, 1 lacing byte and 30 bytes of payload. The cuts at the end of the
  // test fall around these borders: 26 is one short of the header, 27 lacks the lacing, 28 lacks
  // the payload and 57 lacks one byte of it.
  ASSERT_EQ(page.size(), 58u);
  ogg::page pg;
  ASSERT_TRUE(ogg::parse_page(page.data(), page.size(), 0, &pg));
  EXPECT_TRUE(pg.crc_ok);
  EXPECT_EQ(pg.flags, ogg::flag_first);
  EXPECT_EQ(pg.serial, 0x28e41c72u);
  EXPECT_EQ(pg.payload_len, 30u);
  // The CRC field at byte 22 is still filled in here, so page_crc has to count those four bytes as
  // zero to arrive at the stored value.
  EXPECT_EQ(ogg::page_crc(page.data(), page.size()), mirelune::load_le32(page.data() + 22));
  // Byte 40 is payload, which starts at 28, so the structure stays whole: parse_page still returns
  // true and only crc_ok tells of the change. Callers must look at both.
  page[40] ^= 0x10;
  ASSERT_TRUE(ogg::parse_page(page.data(), page.size(), 0, &pg));
  EXPECT_FALSE(pg.crc_ok);
  // Cut anywhere, it is no page.
  for (size_t n : {0, 4, 26, 27, 28, 57})
    EXPECT_FALSE(ogg::parse_page(page.data(), n, 0, &pg)) << n;
}

// A packet is cut into segments of 255 bytes and ends with a lacing value below 255, so 255 bytes
// need {255, 0}. A page holds at most 255 segments, or 65025 bytes of payload. A packet of 65032
// bytes thus fills one page and leaves 7 bytes for the next.
TEST(OggPages, LacingAndPageLimits) {
  struct row {
    std::vector<size_t> lengths;
    std::vector<bool> flush;
    std::vector<std::vector<uint8_t>> lacing;  // per page; {} = not checked
    // 1 marks a page that begins with the rest of a packet from the page before.
    std::vector<uint8_t> flags;
    // -1, all bits set in the unsigned field, stands on a page where no packet ends; the other new
    // pages get 0.
    std::vector<int64_t> granules;
  };
  const std::vector<uint8_t> full(255, 255);
  std::vector<uint8_t> full_then_tail = full;
  const row rows[] = {
      {{0}, {true}, {{0}}, {0}, {0}},
      {{254}, {true}, {{254}}, {0}, {0}},
      {{255}, {true}, {{255, 0}}, {0}, {0}},
      {{510, 3}, {false, true}, {{255, 255, 0, 3}}, {0}, {0}},
      {{10, 3}, {true, true}, {{10}, {3}}, {0, 0}, {0, 0}},
      // A packet of exactly 255 full segments ends on the next page with 0.
      {{255 * 255}, {true}, {full, {0}}, {0, 1}, {-1, 0}},
      {{255 * 255 + 7, 2}, {false, true}, {full, {7, 2}}, {0, 1}, {-1, 0}},
  };
  for (const row& r : rows) {
    std::vector<std::string> packets;
    // Every packet has its own letter, so packets swapped or mixed up show in the joined payloads
    // even when the sizes agree.
    for (size_t i = 0; i < r.lengths.size(); i++) packets.emplace_back(r.lengths[i], char('A' + i));
    const bytes img = paged(packets, r.flush, 7, 3);
    const auto pgs = pages_of(img);
    ASSERT_EQ(pgs.size(), r.lacing.size()) << r.lengths[0];
    uint32_t count = 0;
    std::vector<uint64_t> lengths(r.lengths.begin(), r.lengths.end());
    // laid_out_size works from lengths alone and must agree with what paginate wrote. One packet
    // of 255 bytes gives 27 + 2 + 255 = 284 bytes and a count of 1.
    EXPECT_EQ(ogg::laid_out_size(lengths, r.flush, &count), img.size());
    EXPECT_EQ(count, pgs.size());
    std::string joined;
    for (size_t i = 0; i < pgs.size(); i++) {
      EXPECT_TRUE(pgs[i].crc_ok);
      EXPECT_EQ(pgs[i].serial, 7u);
      EXPECT_EQ(pgs[i].sequence, 3 + i);
      EXPECT_EQ(lacing_of(img, pgs[i]), r.lacing[i]) << r.lengths[0] << " page " << i;
      EXPECT_EQ(pgs[i].flags, r.flags[i]);
      EXPECT_EQ(int64_t(pgs[i].granule), r.granules[i]);
      joined.append(reinterpret_cast<const char*>(img.data() + pgs[i].payload_off()),
                    size_t(pgs[i].payload_len));
    }
    std::string want;
    for (const auto& p : packets) want += p;
    EXPECT_EQ(joined, want);
  }
}

TEST(OggPages, HeaderWalkAssemblesPacketsAndNamesDamage) {
  const bytes good = opus_file(opus_tags({"TITLE=a"}));
  ogg::headers h;
  ASSERT_TRUE(ogg::walk_headers(good.data(), good.size(), nullptr, &h));
  EXPECT_EQ(h.codec, ogg::codec_opus);
  EXPECT_EQ(h.serial, serial);
  ASSERT_EQ(h.packets.size(), 2u);
  EXPECT_EQ(h.packets[1], opus_tags({"TITLE=a"}));
  EXPECT_EQ(h.damage, nullptr);
  EXPECT_FALSE(h.multiplexed);
  // The end of the headers is where the first audio page starts, the offset from which renumber is
  // later run.
  EXPECT_EQ(h.end, h.pages[1].end());

  struct row {
    const char* what;
    std::function<void(bytes&)> damage;
    std::string expect;
  };
  const uint64_t tags_page = h.pages[1].off;
  const row rows[] = {
      {"flipped byte in the tags", [&](bytes& b) { b[tags_page + 40] ^= 1; }, "page CRC mismatch"},
      {"cut inside the tags page", [&](bytes& b) { b.resize(tags_page + 30); }, "truncated page"},
      {"sequence gap", [&](bytes& b) {
         // The page after sequence 0 now claims 5 instead of 1. Its CRC is made right again so
         // that the gap is what gets reported, not a CRC mismatch.
         mirelune::store_le32(b.data() + tags_page + 18, 5);
         mirelune::store_le32(b.data() + tags_page + 22, 0);
         mirelune::store_le32(b.data() + tags_page + 22,
                              ogg::page_crc(b.data() + tags_page, size_t(h.pages[1].size())));
       }, "a page missing among the headers"},
      {"garbage for a page", [&](bytes& b) { b[tags_page] = 'X'; }, "no page where one should start"},
  };
  for (const row& r : rows) {
    bytes b = good;
    r.damage(b);
    ogg::headers d;
    // The walk returns true for damaged headers too. The damage pointer, null for a good file, is
    // what tells them apart.
    ASSERT_TRUE(ogg::walk_headers(b.data(), b.size(), nullptr, &d)) << r.what;
    ASSERT_NE(d.damage, nullptr) << r.what;
    EXPECT_EQ(std::string(d.damage), r.expect) << r.what;
    // The reader shows what it can; an update refuses.
    document doc;
    EXPECT_EQ(ll::ogg_read_all(b.data(), b.size(), &doc, -1), 0) << r.what;
    head_plan plan;
    EXPECT_EQ(plan_of(b, title("x"), &plan), -1) << r.what;
    EXPECT_NE(std::string(id3_last_error()).find("cannot update"), std::string::npos) << r.what;
  }
}

TEST(OggPages, CommentLengthPastThePacketIsDamage) {
  std::string tags = opus_tags({"TITLE=a", "ARTIST=b"});
  // The second comment's length lies behind 8 bytes of magic, 4 + 6 of vendor, 4 of count and 4 +
  // 7 of the first comment, at offset 33. It is changed before the packet is laid out, so the page
  // CRC is right and the fault is found in the comment list itself.
  mirelune::store_le32(reinterpret_cast<uint8_t*>(tags.data()) + 8 + 4 + 6 + 4 + 4 + 7, 5000);
  const bytes img = opus_file(tags);
  document doc = read_doc(img);
  EXPECT_EQ(first_value(doc, "title"), "a");  // read up to the damage
  head_plan plan;
  EXPECT_EQ(plan_of(img, title("x"), &plan), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: damaged tag: comment list past its packet");
}

// renumber returns null when it succeeds and a message when it refuses. Starting at h.end with 40,
// the four audio pages become 40 to 43, with new CRCs because the CRC covers the sequence number.
TEST(OggPages, RenumberMovesSequencesAndKeepsPayloadsAndGranules) {
  const bytes img = opus_file(opus_tags({}), 4);
  ogg::headers h;
  ogg::walk_headers(img.data(), img.size(), nullptr, &h);
  std::vector<uint8_t> out;
  ASSERT_EQ(ogg::renumber(img.data(), img.size(), h.end, serial, 40, &out), nullptr);
  // These pages are parsed from a slice, so their offsets count from h.end; the payload comparison
  // below adds it back.
  const auto before = pages_of(bytes(img.begin() + ptrdiff_t(h.end), img.end()));
  const auto after = pages_of(out);
  ASSERT_EQ(after.size(), 4u);
  for (size_t i = 0; i < after.size(); i++) {
    EXPECT_EQ(after[i].sequence, 40 + i);
    EXPECT_TRUE(after[i].crc_ok);
    EXPECT_EQ(after[i].granule, before[i].granule);
    EXPECT_EQ(0, std::memcmp(out.data() + after[i].payload_off(),
                             img.data() + h.end + before[i].payload_off(), size_t(after[i].payload_len)));
  }
  bytes other = img;
  // Gives the first audio page a foreign serial at byte 14. Its CRC is left stale, yet the serial
  // is the reason expected.
  mirelune::store_le32(other.data() + h.end + 14, 99);
  out.clear();
  EXPECT_STREQ(ogg::renumber(other.data(), other.size(), h.end, serial, 40, &out),
               "another logical stream");
}

// ---- plans -------------------------------------------------------------------------

TEST(OggPlan, KeepsTheHeaderSizeSoTheUpdateIsInPlace) {
  // Shorter, as long, and a little longer than the padding allows.
  const bytes img = opus_file(opus_tags({"TITLE=a fairly long title"}, 100));
  // The old title has 19 letters. The one of 90 needs 71 bytes more, which the 100 bytes of
  // padding cover with 29 left, so the packet and its lacing keep their size.
  for (const std::string& t : std::vector<std::string>{"s", "a fairly long title", std::string(90, 'g')}) {
    head_plan plan;
    ASSERT_EQ(plan_of(img, title(t), &plan), 0) << id3_last_error();
    EXPECT_FALSE(plan.needs_whole_file);
    // The head replaces the file up to keep_from, so equal sizes mean that no later byte moves.
    EXPECT_EQ(plan.head.size(), plan.keep_from) << t;
    EXPECT_EQ(plan.keep_to, img.size());
    const bytes now = applied(img, plan);
    EXPECT_EQ(now.size(), img.size());
    EXPECT_EQ(first_value(read_doc(now), "title"), t);
    EXPECT_EQ(pages_of(now).size(), pages_of(img).size());
  }
}

TEST(OggPlan, GrowthWithinThePageKeepsLaterPagesGrowthPastItRenumbers) {
  const bytes img = opus_file(opus_tags({"TITLE=a"}));
  const auto old_pages = pages_of(img);
  // Past the padding but within one page: rewritten, later pages kept.
  head_plan plan;
  // 3000 letters stay far below the 65025 bytes a page can hold. The number of header pages stays
  // the same, so the audio pages keep valid sequence numbers and can be kept byte for byte, though
  // they move in the file.
  ASSERT_EQ(plan_of(img, title(std::string(3000, 'x')), &plan), 0);
  EXPECT_FALSE(plan.needs_whole_file);
  EXPECT_EQ(plan.keep_from, old_pages[2].off);
  EXPECT_NE(plan.head.size(), plan.keep_from);
  bytes now = applied(img, plan);
  EXPECT_EQ(pages_of(now).size(), old_pages.size());

  // Past one page: the plan asks for the whole file, then renumbers.
  change_set big = title(std::string(100000, 'y'));
  head_plan first;
  ASSERT_EQ(plan_of(img, big, &first), 0);
  // Asking for the whole file is a successful result, not an error: the caller has to check this
  // flag and plan again with whole_file set.
  ASSERT_TRUE(first.needs_whole_file);
  head_plan second;
  second.whole_file = true;
  ASSERT_EQ(plan_of(img, big, &second), 0) << id3_last_error();
  EXPECT_FALSE(second.needs_whole_file);
  // An empty kept range at the end of the file: the renumbered audio pages are in the head as
  // well.
  EXPECT_EQ(second.keep_from, img.size());
  EXPECT_EQ(second.keep_to, img.size());
  now = applied(img, second);
  const auto new_pages = pages_of(now);
  // The comment packet of at least 100032 bytes takes two pages instead of one, so every audio
  // page moves up by one in the sequence.
  ASSERT_EQ(new_pages.size(), old_pages.size() + 1);
  for (size_t i = 0; i < new_pages.size(); i++) {
    EXPECT_EQ(new_pages[i].sequence, i);
    EXPECT_TRUE(new_pages[i].crc_ok);
  }
  for (size_t i = 2; i < old_pages.size(); i++)
    EXPECT_EQ(new_pages[i + 1].granule, old_pages[i].granule);
  EXPECT_EQ(first_value(read_doc(now), "title"), std::string(100000, 'y'));
}

TEST(OggPlan, OpusDataAfterTheCommentsIsKeptAndNeverPadded) {
  // A first byte with its low bit set marks data an editor keeps.
  const std::string extra("\x01keep", 5);
  const bytes img = opus_file(opus_tags({"TITLE=a"}) + extra);
  // One title keeps the packet's length and the other lengthens it. The exact comparison below
  // would fail on a single padding byte before or after the extra data.
  for (const std::string& t : {std::string("b"), std::string(500, 'c')}) {
    head_plan plan;
    ASSERT_EQ(plan_of(img, title(t), &plan), 0) << id3_last_error();
    const bytes now = applied(img, plan);
    ogg::headers h;
    ogg::walk_headers(now.data(), now.size(), nullptr, &h);
    ASSERT_EQ(h.packets.size(), 2u);
    EXPECT_EQ(h.packets[1], opus_tags({"TITLE=" + t}) + extra);
    const document doc = read_doc(now);
    EXPECT_EQ(first_value(doc, "title"), t);
  }
}

TEST(OggPlan, ChainedAndMultiplexedStreamsAreRefused) {
  const bytes a = opus_file(opus_tags({"TITLE=a"}));
  bytes chained = a;
  bytes b = a;
  // The second link: the same stream under another serial.
  for (uint64_t pos = 0; pos < b.size();) {
    ogg::page pg;
    ASSERT_TRUE(ogg::parse_page(b.data(), b.size(), pos, &pg));
    // The serial is covered by the CRC, so each page is stamped again; otherwise the second link
    // would be damaged and not just another stream.
    mirelune::store_le32(b.data() + pos + 14, 777);
    mirelune::store_le32(b.data() + pos + 22, 0);
    mirelune::store_le32(b.data() + pos + 22, ogg::page_crc(b.data() + pos, size_t(pg.size())));
    pos = pg.end();
  }
  testutil::append(chained, b);
  head_plan plan;
  EXPECT_EQ(plan_of(chained, title("x"), &plan), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: chained Ogg file (streams one after another)");
  EXPECT_EQ(first_value(read_doc(chained), "title"), "a");

  // Two first pages up front: a second logical stream interleaved.
  bytes mux(b.begin(), b.begin() + ptrdiff_t(pages_of(b)[0].end()));
  const bytes rest = a;
  // Puts the first page of serial 777 between the first page and the rest of the other stream. No
  // further page of 777 is needed for the refusal.
  bytes muxed = bytes(rest.begin(), rest.begin() + ptrdiff_t(pages_of(rest)[0].end()));
  testutil::append(muxed, mux);
  muxed.insert(muxed.end(), rest.begin() + ptrdiff_t(pages_of(rest)[0].end()), rest.end());
  EXPECT_EQ(plan_of(muxed, title("x"), &plan), -1);
  EXPECT_STREQ(id3_last_error(), "cannot update: multiplexed Ogg file (more than one logical stream)");
  EXPECT_EQ(first_value(read_doc(muxed), "title"), "a");
}

// ---- reads over the file ------------------------------------------------------------

TEST(OggRead, FetchesTheHeadersAndTheLastPageOnly) {
  // A comment packet over two pages, then about 2 MiB of audio pages.
  bytes img = opus_file(opus_tags({"TITLE=t", "X=" + std::string(70000, 'v')}), 0);
  const uint64_t audio_at = img.size();
  for (uint32_t i = 0; i < 40; i++) {
    // The header page and the two comment pages took the sequences 0 to 2, so the audio starts at
    // 3. The payload is printable digits, with no zero byte that could pass for data left unread.
    bytes p = paged({std::string(50000, char('0' + i % 10))}, {true}, serial, 3 + i);
    // Writes the low half of the 64-bit granule; the high half is already 0, and the largest
    // value, 38400, fits.
    mirelune::store_le32(p.data() + 6, 960 * (i + 1));
    mirelune::store_le32(p.data() + 22, 0);
    mirelune::store_le32(p.data() + 22, ogg::page_crc(p.data(), p.size()));
    testutil::append(img, p);
  }
  testutil::scratch_dir dir;
  const std::string path = dir.file("a.opus");
  testutil::write_file(path, img);

  mirelune::file_source src;
  ASSERT_EQ(src.open(path.c_str()), 0);
  ASSERT_TRUE(ll::ogg_fetch_all(src, ll::fetch_scope::values, -1));
  // The duration comes from the last page's granule, which this second fetch brings in.
  ASSERT_TRUE(ll::ogg_audio_fetch(src));
  document fetched, whole = read_doc(img);
  ASSERT_EQ(ll::ogg_read_all(src.data(), src.size(), &fetched, -1), 0);
  EXPECT_EQ(fetched.tags.size(), whole.tags.size());
  EXPECT_EQ(first_value(fetched, "title"), "t");
  EXPECT_EQ(fetched.native.size(), 1u);
  ll::audio_info a, b;
  ll::ogg_audio_read(src.data(), src.size(), &a);
  ll::ogg_audio_read(img.data(), img.size(), &b);
  EXPECT_EQ(a.duration_ms, b.duration_ms);
  // The last granule, 38400, less the pre-skip of 312 from opus_file's header: 38088 samples.
  EXPECT_EQ(a.samples, int64_t(40 * 960 - 312));
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.bitrate_kbps, b.bitrate_kbps);
  // The audio in between was never read: it still shows as zeros.
  const uint64_t mid = audio_at + (img.size() - audio_at) / 2;
  for (uint64_t at = mid; at < mid + 4096; at++) ASSERT_EQ(src.data()[at], 0) << at;
}

TEST(OggRead, EveryCutAndEveryFlippedHeaderByteIsReadOrRefusedSafely) {
  const bytes img = opus_file(opus_tags({"TITLE=abc", "ARTIST=d"}, 4), 2);
  ogg::headers h;
  ogg::walk_headers(img.data(), img.size(), nullptr, &h);
  auto exercise = [](const bytes& b) {
    // Exactly sized copies, so a read past the end is caught by a sanitizer.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(b.size() ? b.size() : 1));
    if (!b.empty()) std::memcpy(copy, b.data(), b.size());
    document doc;
    // The result is ignored on purpose, as damaged input may be read or refused; what counts is
    // that nothing outside the copy is touched.
    ll::ogg_read_all(copy, b.size(), &doc, 0);
    ll::audio_info a;
    ll::ogg_audio_read(copy, b.size(), &a);
    head_plan plan;
    // With this set, the planner has no need to ask for a second round, so one call goes the whole
    // way.
    plan.whole_file = true;
    const int rc = ll::ogg_plan_update(copy, b.size(), title("zz"), &plan);
    // Freed before the plan is applied, so the plan must not hold pointers into the copy.
    std::free(copy);
    if (rc != 0) return;
    // A plan made must read back with the new title.
    const bytes now = applied(b, plan);
    document again;
    ASSERT_EQ(ll::ogg_read_all(now.data(), now.size(), &again, -1), 0);
    EXPECT_EQ(first_value(again, "title"), "zz");
  };
  // Tries every shorter length, from the empty file up to one byte missing, then flips the lowest
  // and the highest bit of each header byte in turn.
  for (size_t n = 0; n < img.size(); n++) exercise(bytes(img.begin(), img.begin() + ptrdiff_t(n)));
  for (size_t at = 0; at < h.end; at++)
    for (uint8_t bit : {0x01, 0x80}) {
      bytes b = img;
      b[at] ^= bit;
      exercise(b);
    }
}

}  // namespace
