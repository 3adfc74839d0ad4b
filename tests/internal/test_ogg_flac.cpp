// Tests of FLAC and Speex in Ogg over byte fixtures: the header walk of
// each (FLAC's count of header packets, or its last block when the count
// is 0; Speex's extra headers) and what it calls damage, the documents
// and audio properties, and update plans: in place while the PADDING
// block (FLAC) or the comment packet's zeros (Speex) hold the pages, the
// count kept true, the last-block flag on the last block only, and the
// later pages renumbered only when the header needs more pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "base/bytes.h"
#include "formats/format.h"
#include "formats/ogg/ogg_pages.h"
#include "model/document.h"
#include "ogg_builder.h"
#include "plan_testutil.h"
#include "testutil.h"
#include "tags/vorbis/vorbis_comments.h"

namespace {

using mirelune::lossless::change_set;
using mirelune::lossless::document;
using mirelune::lossless::head_plan;
using plantest::applied;
using plantest::member;
using testutil::bytes;
namespace ll = mirelune::lossless;
namespace ogg = mirelune::lossless::ogg;

constexpr uint32_t serial = 0x0badcafe;

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  mirelune::store_le32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
std::string be(uint64_t v, int n) {
  std::string s(size_t(n), '\0');
  for (int i = n - 1; i >= 0; i--, v >>= 8) s[size_t(i)] = char(v & 0xff);
  return s;
}

std::string comments(const std::vector<std::string>& list) {
  ll::vorbis::comment_list l;
  l.vendor = "test vendor";
  l.comments = list;
  return ll::vorbis::serialise_comments(l);
}

// A FLAC block as a packet.
std::string block(uint8_t type, const std::string& body, bool last = false) {
  return std::string(1, char((last ? 0x80 : 0) | type)) + be(body.size(), 3) + body;
}

// The mapping's first packet: 44100 Hz, 2 channels, 16 bits, 88200
// samples, an MD5 of 1..16.
std::string flac_head(uint16_t count) {
  std::string info = be(4096, 2) + be(4096, 2) + be(0, 3) + be(0, 3);
  const uint64_t packed = uint64_t{44100} << 44 | uint64_t{1} << 41 | uint64_t{15} << 36 | 88200;
  info += be(packed, 8);
  for (int i = 1; i <= 16; i++) info += char(i);
  return std::string("\x7f" "FLAC\x01\x00", 7) + be(count, 2) + "fLaC" + block(0, info);
}

// Speex's header: 44100 Hz, wideband, 1 channel, 24000 bit/s.
std::string speex_head(uint32_t extra, uint32_t vbr = 0) {
  std::string h = "Speex   " + std::string("1.2.1") + std::string(15, '\0');
  h += le32(1) + le32(80) + le32(44100) + le32(1) + le32(4) + le32(1) + le32(24000) + le32(320) +
       le32(vbr) + le32(1) + le32(extra) + le32(0) + le32(0);
  return h;
}

// Pages of `packets` from sequence `seq`, a page ended after each packet
// where `flush` says so, the CRCs made; `*pages` counts them.
bytes paged(const std::vector<std::string>& packets, const std::vector<bool>& flush, uint32_t seq,
            uint32_t* pages = nullptr) {
  std::vector<std::string_view> views(packets.begin(), packets.end());
  std::vector<uint8_t> out;
  const uint32_t n = ogg::paginate(views, flush, serial, seq, &out);
  if (pages) *pages = n;
  return out;
}

// The first packet alone on a first page, the header packets, then audio
// pages (FLAC: frames starting with their sync).
bytes stream(const std::string& first, const std::vector<std::string>& headers,
             const std::vector<bool>& flush, bool flac, int audio_pages = 3) {
  bytes img = paged({first}, {true}, 0);
  img[5] = ogg::flag_first;
  mirelune::store_le32(img.data() + 22, 0);
  mirelune::store_le32(img.data() + 22, ogg::page_crc(img.data(), img.size()));
  uint32_t seq = 1, n = 0;
  if (!headers.empty()) {
    testutil::append(img, paged(headers, flush, seq, &n));
    seq += n;
  }
  for (int i = 0; i < audio_pages; i++) {
    std::string frame = flac ? std::string("\xff\xf8", 2) + std::string(100, char('a' + i))
                             : std::string(90, char('a' + i));
    bytes p = paged({frame}, {true}, seq++);
    oggb::restamp(p, 29400u * uint64_t(i + 1), i + 1 == audio_pages);
    testutil::append(img, p);
  }
  return img;
}

document read_doc(const bytes& img) { return plantest::read_copy(ll::ogg_read_all, img); }

std::string values(const document& d, const std::string& key) {
  for (const auto& f : d.tags)
    if (f.key == key) {
      std::string s;
      for (const auto& v : f.values) s += (s.empty() ? "" : "|") + v;
      return s;
    }
  return "<none>";
}

change_set changes(const std::string& json) {
  change_set cs;
  EXPECT_EQ(ll::parse_changes(json.c_str(), &cs), 0) << id3_last_error();
  return cs;
}

// The plan of an update, made again over the whole file when it asks.
int plan_of(const bytes& img, const std::string& json, head_plan* plan) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(img.size()));
  std::memcpy(copy, img.data(), img.size());
  change_set cs = changes(json);
  int rc = ll::ogg_plan_update(copy, img.size(), cs, plan);
  if (rc == 0 && plan->needs_whole_file) {
    *plan = head_plan();
    plan->whole_file = true;
    rc = ll::ogg_plan_update(copy, img.size(), cs, plan);
  }
  std::free(copy);
  return rc;
}

ogg::headers walk(const bytes& img) {
  ogg::headers h;
  EXPECT_TRUE(ogg::walk_headers(img.data(), img.size(), nullptr, &h));
  return h;
}

// The pages from `from` on, as their bytes.
std::vector<bytes> pages_from(const bytes& img, uint64_t from) {
  std::vector<bytes> out;
  ogg::page pg;
  while (from < img.size() && ogg::parse_page(img.data(), img.size(), from, &pg)) {
    EXPECT_TRUE(pg.crc_ok);
    out.push_back(bytes(img.begin() + long(pg.off), img.begin() + long(pg.end())));
    from = pg.end();
  }
  EXPECT_EQ(from, img.size());
  return out;
}

const std::string vc = block(4, comments({"TITLE=Old", "ARTIST=A"}));
const std::string pad = block(1, std::string(600, '\0'), true);

// ---- the header walk ----------------------------------------------------------------

TEST(OggFlacWalk, CountOrLastBlockEndsTheHeadersAndDamageIsNamed) {
  struct walk_case {
    const char* what;
    bytes file;
    ogg::codec_kind codec;
    size_t packets;
    const char* damage;
  };
  const walk_case cases[] = {
      {"FLAC, count 2", stream(flac_head(2), {vc, pad}, {true, true}, true), ogg::codec_flac, 3, nullptr},
      {"FLAC, count 0: up to the last block", stream(flac_head(0), {vc, pad}, {true, true}, true),
       ogg::codec_flac, 3, nullptr},
      {"FLAC, a count past the last block", stream(flac_head(5), {vc, pad}, {true, true}, true),
       ogg::codec_flac, 3, "the header count differs from the FLAC blocks"},
      {"FLAC, the audio where a block should be", stream(flac_head(3), {vc, block(1, "", false)}, {true, true}, true),
       ogg::codec_flac, 4, "audio where a FLAC metadata block should be"},
      {"FLAC, a block packet of two bytes", stream(flac_head(2), {vc, "\x81\x00"}, {true, true}, true),
       ogg::codec_flac, 3, "a FLAC metadata block cut short"},
      {"Speex, one extra header", stream(speex_head(1), {comments({"TITLE=S"}), "extra"}, {true, true}, false),
       ogg::codec_speex, 3, nullptr},
      {"Speex, extra headers past reason", stream(speex_head(100), {comments({})}, {true}, false),
       ogg::codec_speex, 0, "too many extra Speex headers"},
  };
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.what);
    const ogg::headers h = walk(c.file);
    EXPECT_EQ(h.codec, c.codec);
    EXPECT_EQ(h.packets.size(), c.packets);
    EXPECT_STREQ(h.damage ? h.damage : "(none)", c.damage ? c.damage : "(none)");
    // Damage is read as far as it goes and refused for update.
    const document d = read_doc(c.file);
    EXPECT_EQ(member(d, "damage"), c.damage ? c.damage : "(none)");
    if (c.damage) {
      head_plan p;
      EXPECT_EQ(plan_of(c.file, R"({"tags":{"title":"x"}})", &p), -1);
      EXPECT_EQ(std::string(id3_last_error()), std::string("cannot update: damaged tag: ") + c.damage);
    }
  }
}

// ---- reading ---------------------------------------------------------------------------

TEST(OggFlacRead, BlocksCommentsPicturesAndTheAudio) {
  ll::picture_change pc;
  pc.data = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, 'p');
  pc.mime = "image/png";
  pc.description = "front";
  const bytes f = stream(flac_head(3), {vc, block(6, ll::vorbis::build_picture_body(pc)), pad},
                         {true, false, true}, true);
  const document d = read_doc(f);
  EXPECT_EQ(d.format, "ogg-flac");
  EXPECT_EQ(values(d, "title"), "Old");
  EXPECT_EQ(values(d, "artist"), "A");
  ASSERT_EQ(d.pictures.size(), 1u);
  EXPECT_EQ(d.pictures[0].description, "front");
  EXPECT_EQ(member(d, "vendor"), "test vendor");
  EXPECT_EQ(member(d, "padding"), "600");
  EXPECT_EQ(member(d, "blocks"), "4");
  EXPECT_EQ(member(d, "pages"), "3");

  ll::audio_info a;
  ll::ogg_audio_read(f.data(), f.size(), &a);
  EXPECT_EQ(a.codec, "flac");
  EXPECT_EQ(a.sample_rate, 44100);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.bits_per_sample, 16);
  EXPECT_EQ(a.samples, 88200);  // the last granule
  EXPECT_EQ(a.duration_ms, 2000);
  EXPECT_EQ(a.md5, "0102030405060708090a0b0c0d0e0f10");

  const bytes s = stream(speex_head(0, 1), {comments({"TITLE=Voice", "author=Me"})}, {true}, false);
  const document sd = read_doc(s);
  EXPECT_EQ(sd.format, "ogg-speex");
  EXPECT_EQ(values(sd, "title"), "Voice");
  ASSERT_EQ(sd.native.size(), 1u);
  EXPECT_EQ(sd.native[0].key, "AUTHOR");
  ll::ogg_audio_read(s.data(), s.size(), &a);
  EXPECT_EQ(a.codec, "speex");
  EXPECT_EQ(a.sample_rate, 44100);
  EXPECT_EQ(a.channels, 1);
  EXPECT_EQ(a.profile, "wideband");
  EXPECT_EQ(a.bitrate_mode, "vbr");
  EXPECT_EQ(a.bitrate_kbps, 24);
  EXPECT_EQ(a.duration_ms, 2000);
}

// ---- updates -----------------------------------------------------------------------------

TEST(OggFlacPlan, ThePaddingBlockKeepsThePagesAndTheCountStaysTrue) {
  const bytes f = stream(flac_head(2), {vc, pad}, {true, true}, true);
  const ogg::headers before = walk(f);
  head_plan p;
  ASSERT_EQ(plan_of(f, R"({"tags":{"title":"A longer title","album":"Al"}})", &p), 0);
  EXPECT_EQ(p.head.size(), p.keep_from);  // in place
  const bytes out = applied(f, p);
  EXPECT_EQ(out.size(), f.size());
  EXPECT_EQ(pages_from(out, before.end), pages_from(f, before.end));
  const document d = read_doc(out);
  EXPECT_EQ(values(d, "title"), "A longer title");
  EXPECT_EQ(values(d, "album"), "Al");
  const ogg::headers h = walk(out);
  ASSERT_EQ(h.packets.size(), 3u);
  EXPECT_EQ(h.damage, nullptr);
  EXPECT_EQ(uint8_t(h.packets[1][0]), 4);     // comments, not last
  EXPECT_EQ(uint8_t(h.packets[2][0]), 0x81);  // padding, last

  // A picture adds a block: the first packet counts it; a count of 0
  // stays 0.
  for (uint16_t count : {uint16_t{2}, uint16_t{0}}) {
    SCOPED_TRACE(count);
    const bytes g = stream(flac_head(count), {vc, pad}, {true, true}, true);
    ASSERT_EQ(plan_of(g, R"({"pictures":[{"data":"iVBORw0KGgoAAAANSUhEUg==","description":"c"}]})", &p), 0);
    const bytes o = applied(g, p);
    const ogg::headers w = walk(o);
    EXPECT_EQ(w.damage, nullptr);
    ASSERT_EQ(w.packets.size(), 4u);
    EXPECT_EQ(mirelune::load_be(reinterpret_cast<const uint8_t*>(w.packets[0].data()) + 7, 2),
              count ? 3u : 0u);
    EXPECT_EQ(read_doc(o).pictures.size(), 1u);
    EXPECT_EQ(values(read_doc(o), "title"), "Old");
    EXPECT_EQ(pages_from(o, w.end), pages_from(g, walk(g).end));
  }
}

TEST(OggFlacPlan, AHeaderThatOutgrowsItsPagesRenumbersTheLaterOnes) {
  // No PADDING block: the comments grow past their page.
  const bytes f = stream(flac_head(1), {block(4, comments({"TITLE=t"}), true)}, {true}, true);
  head_plan p;
  ASSERT_EQ(plan_of(f, R"({"tags":{"comment":")" + std::string(70000, 'c') + R"("}})", &p), 0);
  EXPECT_EQ(p.keep_from, f.size());  // the later pages are in the head, renumbered
  const bytes out = applied(f, p);
  const ogg::headers h = walk(out);
  EXPECT_EQ(h.damage, nullptr);
  EXPECT_EQ(values(read_doc(out), "comment"), std::string(70000, 'c'));
  const auto old_audio = pages_from(f, walk(f).end), new_audio = pages_from(out, h.end);
  ASSERT_EQ(new_audio.size(), old_audio.size());
  for (size_t i = 0; i < old_audio.size(); i++) {
    // The same payload and granule; only the sequence and CRC differ.
    EXPECT_EQ(bytes(new_audio[i].begin() + 27, new_audio[i].end()),
              bytes(old_audio[i].begin() + 27, old_audio[i].end()));
    EXPECT_EQ(bytes(new_audio[i].begin(), new_audio[i].begin() + 18),
              bytes(old_audio[i].begin(), old_audio[i].begin() + 18));
  }
}

TEST(OggSpeexPlan, ZerosAfterTheCommentsAreRoomOtherBytesAreKept) {
  const bytes f = stream(speex_head(1), {comments({"TITLE=Old"}) + std::string(300, '\0'), "extra"},
                         {true, true}, false);
  head_plan p;
  ASSERT_EQ(plan_of(f, R"({"tags":{"title":"Newer","album":"A"}})", &p), 0);
  EXPECT_EQ(p.head.size(), p.keep_from);  // in place
  const bytes out = applied(f, p);
  const ogg::headers h = walk(out);
  ASSERT_EQ(h.packets.size(), 3u);
  EXPECT_EQ(h.packets[2], "extra");
  EXPECT_EQ(values(read_doc(out), "album"), "A");

  // Bytes after the list that are not zeros are no room: kept as they are.
  const bytes g = stream(speex_head(0), {comments({"TITLE=Old"}) + "tail"}, {true}, false);
  EXPECT_EQ(member(read_doc(g), "extra"), "4");
  ASSERT_EQ(plan_of(g, R"({"tags":{"title":"N"}})", &p), 0);
  const ogg::headers w = walk(applied(g, p));
  ASSERT_EQ(w.packets.size(), 2u);
  EXPECT_EQ(w.packets[1], comments({"TITLE=N"}) + "tail");
}

}  // namespace
