// MP4 reader: atom sizes of every kind, damaged trees, item values, and a
// file made by ffmpeg read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "mp4_builder.h"
#include "testutil.h"

using namespace mp4b;
using testutil::be;
using testutil::bytes;
using testutil::cat;
using testutil::repeat;
using testutil::str_bytes;

namespace {

// A record that frees itself; the image is copied into a block of exactly
// its length so that a read past its end is caught by the sanitizers.
struct read_result {
  int rc = 0;
  id3_tags tags{};
  std::string err;
  read_result() = default;
  // Copying is forbidden because the destructor frees the strings and the cover; two copies would
  // free the same memory twice.
  read_result(const read_result&) = delete;
  ~read_result() { id3_tags_free(&tags); }
};

// Callers pass a fresh read_result, because the record is initialised here. The image copy is
// freed before the caller looks at any field, so a field that still pointed into the image would
// be a use after free that the sanitizers report.
void read_into(const bytes& image, read_result& r) {
  id3_tags_init(&r.tags);
  id3_clear_error();
  // malloc(0) may return null, and a null image is a case of its own, so an empty image gets a
  // one-byte block while the reader is still told length 0.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(image.empty() ? 1 : image.size()));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!image.empty()) std::memcpy(copy, image.data(), image.size());
  r.rc = id3_mp4_read(copy, image.size(), &r.tags);
  r.err = id3_last_error();
  std::free(copy);
}

// Keeps a field that was never set (nullopt) apart from one set to the empty text, which comparing
// C strings directly could not do for a null pointer.
std::optional<std::string> opt(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

// A null cover gives empty bytes whatever cover_len says, so tests that care about the length
// check it separately.
bytes cover_bytes(const id3_tags& t) { return t.cover ? bytes(t.cover, t.cover + t.cover_len) : bytes{}; }

// ---- failures --------------------------------------------------------------

TEST(Mp4Read, ImageShorterThanAnAtomHeaderFailsButCarriesTheFormat) {
  // An atom header is 4 bytes of size and 4 of type, so 7 is the longest image that cannot hold
  // one.
  for (size_t n = 0; n < 8; n++) {
    read_result r;
    read_into(repeat(0, n), r);
    EXPECT_EQ(r.rc, -1) << n;
    EXPECT_EQ(r.err, "too short for MP4") << n;
    EXPECT_EQ(r.tags.format, ID3_FMT_MP4) << n;
    EXPECT_EQ(r.tags.title, nullptr);
  }
}

TEST(Mp4Read, NullImageFails) {
  id3_tags t;
  id3_tags_init(&t);
  id3_clear_error();
  // The length of 100 would pass the size check, so only the null pointer can cause this failure.
  EXPECT_EQ(id3_mp4_read(nullptr, 100, &t), -1);
  EXPECT_STREQ(id3_last_error(), "too short for MP4");
  EXPECT_EQ(t.format, ID3_FMT_MP4);
}

TEST(Mp4Read, NullRecordFails) {
  // The image is valid and holds a title, so the null record is the only thing wrong with the
  // call.
  const bytes img = m4a({text_item(nam, "T")});
  id3_clear_error();
  EXPECT_EQ(id3_mp4_read(img.data(), img.size(), nullptr), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
}

// ---- tree structure and atom sizes ----------------------------------------

const bytes title_ilst = atom("ilst", {text_item(nam, "T")});
// Each constant wraps the one defined just before it. Constants in one source file are initialised
// from top to bottom, so moving one above its inner atom would wrap an empty value.
const bytes title_meta = meta_atom({hdlr(), title_ilst});
const bytes title_udta = atom("udta", {title_meta});
const bytes title_moov = atom("moov", {title_udta});

struct tree_case {
  const char* name;
  bytes image;
  // False still means a successful read: the test expects rc 0 and no message, with the title left
  // null.
  bool finds_title;
};

std::vector<tree_case> tree_cases() {
  // Nearly every damaged row still contains an intact title, so a wrong step in the walk would
  // show as a title found. In "large size past the end" the real atom is 16 bytes of header plus
  // the payload, and the declared 17 plus the payload is one byte too many. "Large size cut short"
  // finds its title because the intact moov comes before the 12-byte stub.
  std::vector<tree_case> v = {
      {"plain", cat({ftyp(), title_moov}), true},
      {"moov alone", title_moov, true},
      {"moov after free and mdat", cat({ftyp(), box("free", repeat(0, 5)), box("mdat", repeat(7, 40)), title_moov}), true},
      {"no moov", cat({ftyp(), box("free", title_udta)}), false},
      {"first moov only", cat({atom("moov", {}), title_moov}), false},
      {"moov 64-bit size", cat({ftyp(), box64("moov", title_udta)}), true},
      {"every atom 64-bit",
       box64("moov", box64("udta", box64("meta", cat({be(0, 4), box64("ilst", box64(nam, box64("data", cat({be(1, 4), be(0, 4), str_bytes("T")}))))})))),
       true},
      {"large size below 16", cat({box64_declared("free", 15, {}), title_moov}), false},
      {"large size 16, empty payload", cat({box64_declared("free", 16, {}), title_moov}), true},
      {"large size past the end", cat({box64_declared("moov", 17 + title_udta.size(), title_udta)}), false},
      {"large size cut short", cat({title_moov, head(box64("free", {}), 12)}), true},
      {"size 0 before moov swallows the rest", cat({ftyp(), box_to_end("mdat", repeat(1, 10)), title_moov}), false},
      {"size 0 on the last atom", cat({ftyp(), box_to_end("moov", title_udta)}), true},
      {"size 0 on udta, meta, ilst, item, data",
       box_to_end("moov", box_to_end("udta", box_to_end("meta", cat({be(0, 4), box_to_end("ilst", box_to_end(nam, box_to_end("data", cat({be(1, 4), be(0, 4), str_bytes("T")}))))})))),
       true},
      {"moov one byte short", head(cat({ftyp(), title_moov}), ftyp().size() + title_moov.size() - 1), false},
      {"trailing bytes after moov", cat({title_moov, repeat(0xff, 7)}), true},
      {"no udta", atom("moov", {box("mvhd", repeat(0, 100)), atom("trak", {})}), false},
      {"udta not directly in moov", atom("moov", {atom("trak", {title_udta})}), false},
      {"malformed atom before udta", atom("moov", {box_declared("mvhd", 3, {}), title_udta}), false},
      {"no meta", atom("moov", {atom("udta", {title_ilst})}), false},
      {"meta without version and flags", atom("moov", {atom("udta", {meta_atom_bare({title_ilst})})}), true},
      {"meta without version and flags, ilst after hdlr", atom("moov", {atom("udta", {meta_atom_bare({hdlr(), title_ilst})})}), true},
      {"meta payload of 3 bytes", atom("moov", {atom("udta", {box("meta", repeat(0, 3))})}), false},
      {"meta payload of version and flags only", atom("moov", {atom("udta", {box("meta", repeat(0, 4))})}), false},
      {"ilst nested deeper than meta", atom("moov", {atom("udta", {meta_atom({atom("xtra", {title_ilst})})})}), false},
      {"udta before other moov children", atom("moov", {box("mvhd", repeat(0, 100)), title_udta, atom("trak", {})}), true},
  };
  // Sizes 2 to 7 end the walk of their range, whatever follows.
  for (uint32_t s = 2; s <= 7; s++) {
    // The moov after the bad atom is intact, so a reader that skipped ahead by 8 bytes or by s and
    // found its footing again would report the title and fail the row.
    v.push_back({"top-level size 2..7", cat({box_declared("free", s, {}), title_moov}), false});
    // The same sizes one level further down, in the range where ilst is looked for. The damaged
    // atom carries the right type, and neither it nor the good ilst behind it may be used.
    v.push_back({"ilst size 2..7", atom("moov", {atom("udta", {meta_atom({box_declared("ilst", s, {}), title_ilst})})}), false});
  }
  // Large sizes below the 16-byte header end the walk as well.
  for (uint64_t s : {0, 1, 8, 15})
    v.push_back({"ilst large size below 16", atom("moov", {atom("udta", {meta_atom({box64_declared("ilst", s, {}), title_ilst})})}), false});
  return v;
}

TEST(Mp4Read, TreeStructureAndAtomSizes) {
  for (const auto& c : tree_cases()) {
    read_result r;
    read_into(c.image, r);
    // Damage inside the tree is no failure. The reader returns -1 in these tests only for a null
    // argument or an image below 8 bytes.
    EXPECT_EQ(r.rc, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.tags.format, ID3_FMT_MP4) << c.name;
    if (c.finds_title)
      EXPECT_EQ(opt(r.tags.title), "T") << c.name;
    else
      EXPECT_EQ(r.tags.title, nullptr) << c.name;
  }
}

TEST(Mp4Read, SingleTitleTouchesNothingElse) {
  read_result r;
  read_into(m4a({text_item(nam, "Only")}), r);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(opt(r.tags.title), "Only");
  id3_tags want;
  id3_tags_init(&want);
  want.format = ID3_FMT_MP4;
  // The pointer is borrowed so that both records hold the same address. It still belongs to r,
  // which is why want is never freed.
  want.title = r.tags.title;
  // Compares the whole record in one go, so a field added later is covered too. It relies on
  // id3_tags_init leaving two records with equal bytes.
  EXPECT_EQ(std::memcmp(&want, &r.tags, sizeof want), 0);
}

TEST(Mp4Read, ItemsBeforeAMalformedItemStayAndThoseAfterAreNotRead) {
  struct c {
    std::string name;
    // Placed between a good title and a good album, so the results show both what is kept and
    // where reading stops.
    bytes bad;
  };
  // The declared 200 is far more than the few dozen bytes left in ilst, so neither item can be
  // given a valid end.
  std::vector<c> cases = {
      {"size past the end of ilst", box_declared(art, 200, data_atom(1, str_bytes("A")))},
      {"large size past the end", box64_declared(art, 200, data_atom(1, str_bytes("A")))},
  };
  // A size of 4 to 7 taken as a length would land exactly on the album item.
  for (uint32_t s = 4; s <= 7; s++)
    cases.push_back({"size " + std::to_string(s), cat({be(s, 4), repeat(0, s - 4)})});
  // With size 6, for example, the bad item is the bytes 00 00 00 06 00 00. A step of 6 would reach
  // the album and fill it, so a null album proves that the walk stopped instead.
  for (const auto& k : cases) {
    read_result r;
    read_into(m4a({text_item(nam, "T"), k.bad, text_item(alb, "Al")}), r);
    EXPECT_EQ(r.rc, 0) << k.name;
    EXPECT_EQ(opt(r.tags.title), "T") << k.name;
    EXPECT_EQ(r.tags.artist, nullptr) << k.name;
    EXPECT_EQ(r.tags.album, nullptr) << k.name;
  }
}

TEST(Mp4Read, DataAtomRunningPastItsItemIsNotRead) {
  // The item declares 8 bytes of payload; its "data" child claims more.
  const bytes data = data_atom(1, str_bytes("Title"));
  // The 16 covers the item's own 8-byte header and 8 bytes of payload. Those 8 bytes are just the
  // header of "data", whose size field still counts the text that was cut off.
  const bytes item = cat({be(16, 4), str_bytes(nam), head(data, 8)});
  read_result r;
  // The free atom puts 20 more bytes behind the item, so an overrun would stay inside the image
  // and the sanitizers would not see it. The null title has to reveal it. The artist shows that
  // the walk goes on, since the item's own size is sound.
  read_into(m4a({item, box("free", repeat(0, 20)), text_item(art, "A")}), r);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.tags.title, nullptr);
  EXPECT_EQ(opt(r.tags.artist), "A");
}

TEST(Mp4Read, EveryPrefixOfAFileReadsCleanly) {
  const bytes img = m4a({text_item(nam, "Title"), text_item(art, "Artist"), trkn_item(1, 2),
                         covr_item(repeat(0xd8, 30)), text_item(gen, "Genre")});
  // The upper bound is included, so the last turn reads the complete file.
  for (size_t n = 0; n <= img.size(); n++) {
    read_result r;
    read_into(head(img, n), r);
    EXPECT_EQ(r.rc, n < 8 ? -1 : 0) << n;
    // A cut inside "moov" makes it run past the file, so nothing is read.
    if (n < img.size()) {
      // A cut before moov gives null as well, because there is then no moov to find.
      EXPECT_EQ(r.tags.title, nullptr) << n;
    }
  }
  read_result whole;
  read_into(img, whole);
  // Genre is the last item, so finding it shows that the walk got past the track and the cover.
  EXPECT_EQ(opt(whole.tags.genre), "Genre");
}

// ---- text items ------------------------------------------------------------

TEST(Mp4Read, EachTextTypeFillsItsField) {
  struct c {
    std::string type;
    // A pointer to member lets one loop check a different field for each item type.
    char* id3_tags::*field;
  };
  const c cases[] = {{nam, &id3_tags::title}, {art, &id3_tags::artist}, {alb, &id3_tags::album},
                     {gen, &id3_tags::genre}};
  for (const auto& k : cases) {
    read_result r;
    read_into(m4a({text_item(k.type, "Välue ✓")}), r);
    EXPECT_EQ(opt(r.tags.*k.field), "Välue ✓") << k.type;
    // Counts the strings that are set. Since the expected one was just checked, a count of 1 means
    // that no other field was filled.
    int set = 0;
    for (char* f : {r.tags.title, r.tags.artist, r.tags.album, r.tags.genre, r.tags.date, r.tags.track})
      set += f != nullptr;
    EXPECT_EQ(set, 1) << k.type;
  }
}

TEST(Mp4Read, TextValues) {
  struct c {
    const char* name;
    std::vector<bytes> items;
    std::optional<std::string> title;
  };
  // A well-formed item whose only child is not "data", so it offers no value to replace the
  // earlier title.
  const bytes second_no_data = atom(nam, {box("mean", str_bytes("x"))});
  // The payload of "data" starts with 8 bytes that are not text. A payload of 8 therefore leaves 0
  // bytes of text and replaces "One" with "", while 7 bytes are too few and leave "One" alone.
  // Between items the later one wins, but inside one item the first "data" child does.
  const c cases[] = {
      {"second title wins", {text_item(nam, "One"), text_item(nam, "Two")}, "Two"},
      {"second title without data keeps the first", {text_item(nam, "One"), second_no_data}, "One"},
      {"second title with a 7-byte data payload keeps the first", {text_item(nam, "One"), atom(nam, {data_raw(repeat(0, 7))})}, "One"},
      {"data payload of exactly 8 bytes gives the empty text", {text_item(nam, "One"), atom(nam, {data_raw(repeat(1, 8))})}, ""},
      {"data after other children", {atom(nam, {box("mean", str_bytes("com.x")), box("name", str_bytes("n")), data_atom(1, str_bytes("D"))})}, "D"},
      {"first data child wins", {atom(nam, {data_atom(1, str_bytes("A")), data_atom(1, str_bytes("B"))})}, "A"},
      {"type code is not examined", {atom(nam, {data_atom(0x00ffffff, str_bytes("raw"))})}, "raw"},
      {"zero padding ends the text", {atom(nam, {data_atom(1, cat({str_bytes("Pad"), repeat(0, 4)}))})}, "Pad"},
      {"other items are skipped", {text_item("\xA9" "cmt", "c"), text_item("aART", "aa"), text_item(nam, "T")}, "T"},
  };
  for (const auto& k : cases) {
    read_result r;
    read_into(m4a(k.items), r);
    EXPECT_EQ(r.rc, 0) << k.name;
    EXPECT_EQ(opt(r.tags.title), k.title) << k.name;
  }
}

TEST(Mp4Read, NoDateIsEverSetAndGenreComesOnlyFromTheTextItem) {
  read_result r;
  // The gnre item holds its genre as a two-byte number, not as text, and must not end up in the
  // genre field.
  read_into(m4a({text_item(day, "2024-05-01"), atom("gnre", {data_atom(0, be(17, 2))}),
                 text_item("date", "2024")}),
            r);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.tags.date, nullptr);
  EXPECT_EQ(r.tags.genre, nullptr);
}

TEST(Mp4Read, FieldsWithoutAnItemKeepWhatTheyHeld) {
  // A bare record is used because read_into would initialise it again and lose the values set
  // beforehand. For the same reason it has to be freed by hand at the end.
  id3_tags t;
  id3_tags_init(&t);
  ASSERT_EQ(id3_tags_set_str(&t.artist, "Kept"), 0);
  ASSERT_EQ(id3_tags_set_str(&t.date, "1999"), 0);
  ASSERT_EQ(id3_tags_set_str(&t.title, "Old"), 0);
  const bytes img = m4a({text_item(nam, "New")});
  EXPECT_EQ(id3_mp4_read(img.data(), img.size(), &t), 0);
  // The old title is replaced, while fields with no item in the image are left as the caller set
  // them.
  EXPECT_STREQ(t.title, "New");
  EXPECT_STREQ(t.artist, "Kept");
  EXPECT_STREQ(t.date, "1999");
  id3_tags_free(&t);
}

// ---- track -------------------------------------------------------------------

TEST(Mp4Read, TrackItem) {
  struct c {
    const char* name;
    std::vector<bytes> items;
    std::optional<std::string> track;
  };
  // Payloads of exactly 13 and 14 bytes: prefix, 2 ignored, number, total.
  const bytes p13 = cat({repeat(0, 8), be(0, 2), be(3, 2), be(0, 1)});
  // The number sits at offsets 10 and 11 and the total at 12 and 13, so 8 + 2 + 2 + 2 = 14 is the
  // shortest payload that holds both.
  const bytes p14 = cat({repeat(0, 8), be(0, 2), be(3, 2), be(12, 2)});
  // A total of 0 drops the slash and what follows it, so 3 and 0 give "3". A number of 0 is still
  // written, as in "0/9". The largest row gives the longest text there can be, 11 characters and
  // the ending zero.
  const c cases[] = {
      {"number and total", {trkn_item(3, 12)}, "3/12"},
      {"total 0", {trkn_item(3, 0)}, "3"},
      {"both 0", {trkn_item(0, 0)}, "0"},
      {"largest", {trkn_item(65535, 65535)}, "65535/65535"},
      {"number 0 with total", {trkn_item(0, 9)}, "0/9"},
      {"payload of 13 bytes is skipped", {atom("trkn", {data_raw(p13)})}, std::nullopt},
      {"payload of 14 bytes is read", {atom("trkn", {data_raw(p14)})}, "3/12"},
      {"no data child", {atom("trkn", {box("free", repeat(0, 16))})}, std::nullopt},
      {"later item wins", {trkn_item(1, 2), trkn_item(5, 0)}, "5"},
      {"short later item keeps the first", {trkn_item(1, 2), atom("trkn", {data_raw(p13)})}, "1/2"},
  };
  for (const auto& k : cases) {
    read_result r;
    read_into(m4a(k.items), r);
    EXPECT_EQ(r.rc, 0) << k.name;
    EXPECT_EQ(opt(r.tags.track), k.track) << k.name;
  }
}

// ---- cover -------------------------------------------------------------------

TEST(Mp4Read, CoverItem) {
  struct c {
    const char* name;
    std::vector<bytes> items;
    bytes picture;  // empty: no picture
    const char* mime;
  };
  const bytes png_sig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2};
  const bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 0x10};
  // The label follows the bytes: four or more starting with 0x89 count as PNG, even 89 00 00 00,
  // and the rest of the rows come out as JPEG. A payload of 8 is only the prefix and leaves no
  // picture, so unlike an empty text it does not replace an earlier one.
  const c cases[] = {
      {"data payload of 8 bytes is skipped", {atom("covr", {data_raw(repeat(0, 8))})}, {}, ""},
      {"no data child", {atom("covr", {box("name", repeat(0, 20))})}, {}, ""},
      {"one byte", {covr_item({0x42})}, {0x42}, "image/jpeg"},
      {"PNG signature", {covr_item(png_sig, 14)}, png_sig, "image/png"},
      {"JPEG", {covr_item(jpeg)}, jpeg, "image/jpeg"},
      {"3 bytes from 0x89", {covr_item({0x89, 'P', 'N'})}, {0x89, 'P', 'N'}, "image/jpeg"},
      {"4 bytes from 0x89, not PNG", {covr_item({0x89, 0, 0, 0})}, {0x89, 0, 0, 0}, "image/png"},
      {"other kinds are labelled JPEG", {covr_item(str_bytes("GIF89a"))}, str_bytes("GIF89a"), "image/jpeg"},
      {"second item wins", {covr_item(png_sig), covr_item(jpeg)}, jpeg, "image/jpeg"},
      {"second item wins, PNG", {covr_item(jpeg), covr_item(png_sig)}, png_sig, "image/png"},
      {"short second item keeps the first", {covr_item(jpeg), atom("covr", {data_raw(repeat(0, 8))})}, jpeg, "image/jpeg"},
      {"first of several pictures", {atom("covr", {data_atom(13, jpeg), data_atom(14, png_sig)})}, jpeg, "image/jpeg"},
  };
  for (const auto& k : cases) {
    read_result r;
    read_into(m4a(k.items), r);
    EXPECT_EQ(r.rc, 0) << k.name;
    EXPECT_EQ(cover_bytes(r.tags), k.picture) << k.name;
    // Checked on its own because cover_bytes hides a stray length when the pointer is null.
    EXPECT_EQ(r.tags.cover_len, k.picture.size()) << k.name;
    EXPECT_EQ(r.tags.has_cover, k.picture.empty() ? 0 : 1) << k.name;
    EXPECT_STREQ(r.tags.cover_mime, k.mime) << k.name;
  }
}

TEST(Mp4Read, LargeCoverIsCopiedWhole) {
  bytes pic = repeat(0xab, 300000);
  // A first byte unlike the others makes a copy that starts at the wrong offset differ. The length
  // of 300000 also needs more than 16 bits.
  pic[0] = 0xff;
  read_result r;
  read_into(m4a({covr_item(pic)}), r);
  EXPECT_EQ(cover_bytes(r.tags), pic);
}

// ---- a file made by ffmpeg ---------------------------------------------------

TEST(Mp4Read, FileMadeByFfmpeg) {
  if (!testutil::require_tool("ffmpeg", "ffmpeg")) return;
  testutil::scratch_dir dir;
  const std::string png = dir.file("cover.png"), out = dir.file("song.m4a");
  auto q = testutil::shell_quote;
  // Taking input from /dev/null keeps ffmpeg from reading the test's own standard input.
  ASSERT_EQ(testutil::run("ffmpeg -v error -y -f lavfi -i color=c=blue:s=8x8 -frames:v 1 " + q(png) + " </dev/null").status, 0);
  // The picture stream is copied, not encoded again, so the cover can be compared byte for byte
  // with the PNG file. A date is passed on purpose, to show that it stays out of the record.
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -t 0.1 -i anullsrc=r=44100:cl=mono -i " + q(png) +
      " -map 0:a -map 1:v -c:a aac -c:v copy -disposition:v attached_pic"
      " -metadata title='Tïtle' -metadata artist=Artist -metadata album=Album"
      " -metadata genre=Genre -metadata date=2024 -metadata track=3/12 " + q(out) + " </dev/null";
  ASSERT_EQ(testutil::run(cmd).status, 0);

  read_result r;
  read_into(testutil::read_file(out), r);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(opt(r.tags.title), "Tïtle");
  EXPECT_EQ(opt(r.tags.artist), "Artist");
  EXPECT_EQ(opt(r.tags.album), "Album");
  EXPECT_EQ(opt(r.tags.genre), "Genre");
  EXPECT_EQ(opt(r.tags.track), "3/12");
  EXPECT_EQ(r.tags.date, nullptr);
  EXPECT_EQ(cover_bytes(r.tags), testutil::read_file(png));
  EXPECT_STREQ(r.tags.cover_mime, "image/png");
}

}  // namespace
