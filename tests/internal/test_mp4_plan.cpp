// The MP4 planner over byte images: the chunk offsets of a moov that grows
// in front of media data past 4 GiB (stco promoted to co64), the padding a
// rewrite adds for block sharing moving them once more, and the sample
// auxiliary offsets it does not move, which refuse such a growth.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "formats/format.h"
#include "model/document.h"
#include "mp4_builder.h"
#include "mirelune_id3.h"

using namespace mirelune;
using namespace mirelune::lossless;
using namespace mp4b;
using testutil::be;
using testutil::cat;

namespace {

bytes stco(const std::vector<uint64_t>& offsets) {
  bytes b = cat({be(0, 4), be(offsets.size(), 4)});
  for (uint64_t o : offsets) testutil::append(b, be(o, 4));
  return box("stco", b);
}

bytes trak(const bytes& table) {
  return atom("trak", {atom("mdia", {atom("minf", {atom("stbl", {table})})})});
}

struct found {
  std::string type;
  std::vector<uint64_t> offsets;
};

// The chunk offset table of each track of the moov in `d`, in order.
std::vector<found> tables(const std::vector<uint8_t>& d) {
  std::vector<found> out;
  auto size_at = [&](size_t p) { return size_t(load_be(d.data() + p, 4)); };
  std::function<void(size_t, size_t)> walk = [&](size_t from, size_t end) {
    for (size_t p = from; p + 8 <= end; p += size_at(p)) {
      const std::string type(reinterpret_cast<const char*>(d.data() + p + 4), 4);
      if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
        walk(p + 8, p + size_at(p));
      } else if (type == "stco" || type == "co64") {
        found f{type, {}};
        const size_t n = load_be(d.data() + p + 12, 4), w = type == "co64" ? 8 : 4;
        for (size_t i = 0; i < n; i++)
          f.offsets.push_back(w == 8 ? load_be64(d.data() + p + 16 + 8 * i)
                                     : load_be(d.data() + p + 16 + 4 * i, 4));
        out.push_back(f);
      }
    }
  };
  walk(0, d.size());
  return out;
}

change_set changes(const std::string& json) {
  change_set ch;
  EXPECT_EQ(parse_changes(json.c_str(), &ch), 0) << id3_last_error();
  return ch;
}

// A file of 4 GiB and a little, all but its first bytes never touched: an
// anonymous mapping, whose pages cost nothing until written.
class big_image {
 public:
  explicit big_image(uint64_t n) : n_(n) {
    void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    p_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
  }
  ~big_image() {
    if (p_) ::munmap(p_, n_);
  }
  uint8_t* data() const { return p_; }

 private:
  uint64_t n_;
  uint8_t* p_;
};

}  // namespace

TEST(Mp4Plan, GrowingPastFourGiBTurnsStcoIntoCo64) {
  const uint64_t len = (uint64_t{4} << 30) + (1 << 20);
  const uint64_t near_end = 0xFFFFFFFFu - 100;  // a chunk just under 4 GiB
  // The offsets depend on where mdat starts, which the moov's size fixes:
  // built once to measure, then with the real offsets.
  auto front = [&](uint64_t f) {
    return cat({ftyp(), atom("moov", {trak(stco({f + 16, near_end})), trak(stco({f + 24})),
                                      atom("udta", {meta_atom({hdlr(), atom("ilst", {text_item(nam, "T")})})})})});
  };
  const uint64_t f = front(0).size();
  const bytes head = cat({front(f), box64_declared("mdat", len - f, {})});
  big_image image(len);
  ASSERT_NE(image.data(), nullptr);
  std::memcpy(image.data(), head.data(), head.size());

  const change_set ch = changes(R"({"tags":{"comment":")" + std::string(6000, 'x') + R"("}})");
  head_plan plan;
  ASSERT_EQ(mp4_plan_update(image.data(), len, ch, &plan), 0) << id3_last_error();
  EXPECT_EQ(plan.keep_from, f);
  EXPECT_EQ(plan.keep_to, len);
  EXPECT_TRUE(plan.trailer.empty());
  const uint64_t shift = plan.head.size() - f;
  ASSERT_GT(near_end + shift, 0xFFFFFFFFu);
  // The track whose chunk passes 4 GiB is promoted; the other keeps stco.
  const std::vector<found> t = tables(plan.head);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].type, "co64");
  EXPECT_EQ(t[0].offsets, (std::vector<uint64_t>{f + 16 + shift, near_end + shift}));
  EXPECT_EQ(t[1].type, "stco");
  EXPECT_EQ(t[1].offsets, std::vector<uint64_t>{f + 24 + shift});
  // The media's header lands where the head ends.
  EXPECT_EQ(std::memcmp(image.data() + plan.keep_from + 4, "mdat", 4), 0);

  // Padding added for block sharing moves every offset once more.
  head_plan grown = plan;
  ASSERT_TRUE(mp4_grow_padding(&grown, 1000));
  EXPECT_EQ(grown.head.size(), plan.head.size() + 1000);
  const std::vector<found> g = tables(grown.head);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].offsets, (std::vector<uint64_t>{f + 16 + shift + 1000, near_end + shift + 1000}));
  EXPECT_EQ(g[1].offsets, std::vector<uint64_t>{f + 24 + shift + 1000});

  document doc;
  ASSERT_EQ(mp4_read_all(grown.head.data(), grown.head.size(), &doc, -1), 0);
  ASSERT_EQ(doc.tags.size(), 2u);
  EXPECT_EQ(doc.tags[1].key, "comment");
  EXPECT_EQ(doc.tags[1].values, std::vector<std::string>{std::string(6000, 'x')});
}

// An stco table that would pass 4 GiB only by the added padding cannot be
// promoted there (the head would grow again): the plan stays as it was.
TEST(Mp4Plan, GrowPaddingNeverPromotes) {
  auto file = [](uint64_t offset) {
    return cat({ftyp(), atom("moov", {trak(stco({offset})),
                                      atom("udta", {meta_atom({hdlr(), atom("ilst", {}), free_atom(64)})})})});
  };
  head_plan plan;
  plan.head = file(0xFFFFFFFFu - 10);
  plan.keep_from = plan.keep_to = plan.head.size();
  const head_plan before = plan;
  EXPECT_FALSE(mp4_grow_padding(&plan, 100));
  EXPECT_EQ(plan.head, before.head);
  EXPECT_TRUE(mp4_grow_padding(&plan, 5));
  EXPECT_EQ(tables(plan.head)[0].offsets, std::vector<uint64_t>{0xFFFFFFFFu - 5});
}

// Where the item list is missing, the planner makes what leads to it:
// udta, meta (with its hdlr) and ilst, each only where it is missing, and
// keeps every other atom.
TEST(Mp4Plan, CreatesWhatLeadsToTheItemList) {
  const bytes mvhd = box("mvhd", testutil::repeat(7, 100));
  const bytes other = box("xtra", testutil::repeat(9, 12));
  struct c {
    const char* name;
    bytes moov;
    int hdlrs;  // hdlr atoms in the new meta
  };
  const c cases[] = {
      {"no udta", atom("moov", {mvhd}), 1},
      {"udta without meta", atom("moov", {mvhd, atom("udta", {other})}), 1},
      {"meta without ilst", atom("moov", {mvhd, atom("udta", {meta_atom({hdlr()}), other})}), 1},
      {"meta without version and flags",
       atom("moov", {mvhd, atom("udta", {meta_atom_bare({hdlr(), atom("ilst", {text_item(alb, "Al")})})})}), 1},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.name);
    const bytes file = cat({ftyp(), k.moov});
    head_plan plan;
    ASSERT_EQ(mp4_plan_update(file.data(), file.size(),
                              changes(R"({"tags":{"title":"New"}})"), &plan), 0)
        << id3_last_error();
    EXPECT_EQ(plan.keep_from, file.size());
    const std::vector<uint8_t>& h = plan.head;
    document doc;
    ASSERT_EQ(mp4_read_all(h.data(), h.size(), &doc, -1), 0);
    std::vector<std::string> keys;
    for (const field& f : doc.tags) keys.push_back(f.key + "=" + f.values.at(0));
    const bool had_album = std::string(k.name) == "meta without version and flags";
    const std::vector<std::string> want =
        had_album ? std::vector<std::string>{"album=Al", "title=New"} : std::vector<std::string>{"title=New"};
    EXPECT_EQ(keys, want);
    const std::string s(h.begin(), h.end());
    EXPECT_NE(s.find(std::string(mvhd.begin(), mvhd.end())), std::string::npos) << "mvhd kept";
    const bool had_other = k.moov.size() > 8 + mvhd.size() + 8 && !had_album;
    EXPECT_EQ(s.find(std::string(other.begin(), other.end())) != std::string::npos, had_other);
    size_t hdlrs = 0;
    for (size_t at = s.find("hdlr"); at != std::string::npos; at = s.find("hdlr", at + 1)) hdlrs++;
    EXPECT_EQ(hdlrs, size_t(k.hdlrs));
    EXPECT_NE(s.find("mdirappl"), std::string::npos);
    // The next update finds room after ilst.
    EXPECT_NE(s.find("free"), std::string::npos);
  }
}

// Sample auxiliary offsets (saio) point into the media as chunk offsets do,
// and this planner does not move them: a moov that must grow in front of
// the media is refused, and the block-sharing padding is not added, while
// an update that fits, or a moov after the media, is made.
TEST(Mp4Plan, AuxiliaryOffsetsAreNeverLeftBehind) {
  const bytes saio = box("saio", cat({be(0, 4), be(1, 4), be(0, 4)}));
  const bytes mdat = box("mdat", testutil::repeat(5, 64));
  const std::string longer = R"({"tags":{"title":")" + std::string(100, 'x') + R"("}})";
  auto moov = [&](uint64_t chunk, uint64_t room) {
    return atom("moov", {atom("trak", {atom("mdia", {atom("minf", {atom("stbl", {stco({chunk}), saio})})})}),
                         atom("udta", {meta_atom({hdlr(), atom("ilst", {}), free_atom(room)})})});
  };
  // moov first: the chunk offset is the mdat's body, wherever moov's size puts it.
  const size_t at = ftyp().size() + moov(0, 64).size() + 8;
  const bytes first = cat({ftyp(), moov(at, 64), mdat});
  head_plan plan;
  EXPECT_EQ(mp4_plan_update(first.data(), first.size(), changes(longer),
                            &plan), -1);
  EXPECT_NE(std::string(id3_last_error()).find("saio"), std::string::npos) << id3_last_error();
  ASSERT_EQ(mp4_plan_update(first.data(), first.size(), changes(R"({"tags":{"title":"ab"}})"), &plan), 0)
      << id3_last_error();
  EXPECT_EQ(plan.head.size(), plan.keep_from) << "fits in place";
  const bytes last = cat({ftyp(), mdat, moov(ftyp().size() + 8, 64)});
  ASSERT_EQ(mp4_plan_update(last.data(), last.size(),
                            changes(longer), &plan), 0)
      << id3_last_error();

  head_plan grown;
  grown.head = cat({ftyp(), moov(at, 64)});
  grown.keep_from = grown.keep_to = grown.head.size();
  EXPECT_FALSE(mp4_grow_padding(&grown, 100));
}
