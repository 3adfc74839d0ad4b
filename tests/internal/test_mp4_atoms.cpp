// MP4 in full: every item kind read into the document, damaged atom trees,
// bounded fetching over a file source, and files made by ffmpeg, mutagen,
// AtomicParsley and kid3-cli read as mutagen reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"
#include "mp4_builder.h"
#include "testutil.h"
#include "tools.h"

using namespace mp4b;
using mirelune::file_source;
using namespace mirelune::lossless;
using testutil::be;
using testutil::bytes;
using testutil::cat;
using testutil::repeat;
using testutil::str_bytes;

namespace {

// ---- helpers ---------------------------------------------------------------

// Reads an image copied into a block of exactly its length, so that a read
// past its end is caught by the sanitizers.
document read_doc(const bytes& image, int want_picture = -1, int* rc = nullptr) {
  // The document is used after the copy is freed, so whatever it holds must own its data. A
  // want_picture of -1 asks for no picture's bytes, and any other value is an index into the
  // document's pictures.
  document doc;
  // An empty image still gets one byte, since malloc(0) may return null. The reader is told the
  // true size, 0, so it must not touch that byte.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(image.empty() ? 1 : image.size()));
  if (!image.empty()) std::memcpy(copy, image.data(), image.size());
  const int r = mp4_read_all(copy, image.size(), &doc, want_picture);
  std::free(copy);
  if (rc) *rc = r;
  return doc;
}

// A linear search that returns the first match, or null. The pointer leads into the list, so the
// document must outlive it. Tests that keep it therefore hold their document in a named variable.
const field* find(const std::vector<field>& list, const std::string& key) {
  for (const auto& f : list)
    if (f.key == key) return &f;
  return nullptr;
}

// Returns a copy, so it can be called on a temporary document. An absent key gives an empty list,
// which makes a comparison with an expected value fail instead of dereferencing null.
std::vector<std::string> tag(const document& d, const std::string& key) {
  const field* f = find(d.tags, key);
  return f ? f->values : std::vector<std::string>{};
}

using strings = std::vector<std::string>;

// Looks a member up by name, for tests that do not want to depend on its position in the tag
// object.
const tag_member* member(const document& d, const std::string& name) {
  for (const auto& m : d.tag)
    if (m.name == name) return &m;
  return nullptr;
}

// Everything a document holds, as one text, so two reads compare at once.
std::string dump(const document& d) {
  // Lists are written in their stored order, so two documents that hold the same fields in a
  // different order give different texts.
  std::ostringstream o;
  o << d.format << "\n";
  for (const auto& m : d.tag) o << "tag " << m.name << "=" << m.text << m.number << m.flag << "\n";
  for (const auto* list : {&d.tags, &d.native})
    for (const auto& f : *list) {
      // The data type is written for every field, the byte count only for binary ones. A value
      // that changed from text to binary would show here even if its key stayed the same.
      o << f.key << (f.binary ? " binary " + std::to_string(f.binary_bytes) : "") << " type "
        << f.data_type << ":";
      for (const auto& v : f.values) o << " [" << v << "]";
      o << "\n";
    }
  // Only the length of the picture data is written. That is enough to tell whether a read carried
  // the bytes of the picture asked for.
  for (const auto& p : d.pictures)
    o << "picture " << p.type << " " << p.mime << " " << p.bytes << " " << p.width << "x"
      << p.height << " data " << p.data.size() << " [" << p.description << "]\n";
  return o.str();
}

// The smallest PNG head that shows a size: signature and IHDR chunk.
bytes png_head(uint32_t w, uint32_t h, size_t filler = 0) {
  // The IHDR length is 13: 4 bytes of width, 4 of height and the 5 after them. The CRC is left at
  // 0, so this suits readers that do not check it. The head takes 33 bytes, and png_head(16, 8,
  // 40) is 73 bytes long. The filler is non-zero so that bytes a file source has read differ from
  // those still at zero.
  return cat({bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, be(13, 4), str_bytes("IHDR"),
              be(w, 4), be(h, 4), bytes{8, 2, 0, 0, 0}, be(0, 4), repeat(0x5A, filler)});
}

// A JPEG head: SOI, an APP segment of `app` bytes, then the frame header.
bytes jpeg_head(uint32_t w, uint32_t h, size_t app = 16) {
  // A JPEG segment length counts its own two bytes, hence app + 2, and app may be at most 65533 to
  // fit. The frame header length is 17: 2 for the length, 1 for the precision, 4 for the size and
  // 10 for the component table. Height comes before width. The frame marker sits at offset 6 +
  // app, which the tests use to place it near or far.
  return cat({bytes{0xFF, 0xD8, 0xFF, 0xE1}, be(app + 2, 2), repeat(0x11, app),
              bytes{0xFF, 0xC0}, be(17, 2), bytes{8}, be(h, 2), be(w, 2),
              bytes{3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}, bytes{0xFF, 0xD9}});
}

// ---- item kinds --------------------------------------------------------------

TEST(Mp4AtomsItems, TextItemsMapToTheirKeys) {
  struct text_case {
    std::string type, key;
  };
  // The literals are split after \xA9 because a hex escape takes every hex digit that follows. In
  // "\xA9cmt" the c would become part of the escape, and the same goes for the e of enc.
  const text_case cases[] = {
      {nam, "title"}, {art, "artist"}, {alb, "album"}, {gen, "genre"}, {day, "date"},
      {"\xA9" "cmt", "comment"}, {"\xA9" "wrt", "composer"}, {"\xA9" "lyr", "lyrics"},
      {"\xA9" "too", "encodersettings"}, {"\xA9" "enc", "encodedby"}, {"\xA9" "grp", "grouping"},
      {"\xA9" "wrk", "work"}, {"\xA9" "mvn", "movementname"}, {"aART", "albumartist"},
      {"cprt", "copyright"}, {"desc", "description"}, {"soal", "albumsort"},
      {"soar", "artistsort"}, {"soaa", "albumartistsort"}, {"sonm", "titlesort"},
      {"soco", "composersort"}};
  // All items go into one file, in the order of the table, so the loop below checks the order of
  // the keys as well as the mapping.
  std::vector<bytes> items;
  for (const auto& c : cases) items.push_back(text_item(c.type, "v " + c.key));
  const document d = read_doc(m4a(items));
  // Must stop the test on a mismatch, since the loop indexes d.tags by the table's length.
  ASSERT_EQ(d.tags.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(d.tags[i].key, cases[i].key);
    EXPECT_EQ(d.tags[i].values, strings{"v " + cases[i].key});
  }
  // A mapped item appears only under its generic key and is not repeated among the native ones.
  EXPECT_TRUE(d.native.empty());
  EXPECT_EQ(d.format, "mp4");
}

TEST(Mp4AtomsItems, SeveralValuesInOneItemAndSeveralItemsOfOneName) {
  const document d = read_doc(m4a({
      multi_item(art, {data_atom(1, str_bytes("A")), data_atom(1, str_bytes("B"))}),
      text_item(nam, "T"),
      text_item(art, "C"),
      multi_item("\xA9" "xyz", {data_atom(1, str_bytes("x1")), data_atom(1, str_bytes("x2"))}),
  }));
  // The two data atoms of the first item give A and B, and the later item of the same name adds C
  // to the same field, although a title stands between them.
  EXPECT_EQ(tag(d, "artist"), (strings{"A", "B", "C"}));
  ASSERT_EQ(d.tags.size(), 2u);
  EXPECT_EQ(d.tags[0].key, "artist");  // keys in order of first appearance
  const field* x = find(d.native, "\xC2\xA9xyz");  // 0xA9 shown as UTF-8 "©"
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->values, (strings{"x1", "x2"}));
  // A name with no generic key still keeps its values as text when its data atoms are of type 1,
  // UTF-8.
  EXPECT_FALSE(x->binary);
}

TEST(Mp4AtomsItems, IntegerItems) {
  struct int_case {
    bytes item;
    std::string key, want;
  };
  // The arguments of int_item are name, value, width in bytes and data type, with 21, signed
  // big-endian, as the default. Type 22 is unsigned, so FF FF reads as 65535. The flag cpil turns
  // any non-zero value into "1", and a tmpo stored as text is taken as it stands.
  const int_case cases[] = {
      {int_item("cpil", 1, 1), "compilation", "1"},
      {int_item("pgap", 0, 1), "gapless", "0"},
      {int_item("tmpo", 120, 2), "bpm", "120"},
      {int_item("tmpo", 128, 2, 0), "bpm", "128"},     // implicit type
      {int_item("tmpo", 0xFFFF, 2, 22), "bpm", "65535"},  // unsigned
      {int_item("rtng", 2, 1), "advisory", "2"},
      {int_item("shwm", 1, 1), "showmovement", "1"},
      {int_item("\xA9" "mvi", 3, 2), "movementnumber", "3"},
      {int_item("\xA9" "mvc", 4, 2), "movementtotal", "4"},
      {int_item("cpil", 0x00, 1, 21), "compilation", "0"},
      {int_item("cpil", 0xFF, 1, 21), "compilation", "1"},  // -1 is set
      {atom("tmpo", {data_atom(1, str_bytes("99"))}), "bpm", "99"},
  };
  for (const auto& c : cases) {
    // Each case gets a file of its own, because several share a key. In one file the four bpm
    // items would gather in a single field.
    const document d = read_doc(m4a({c.item}));
    EXPECT_EQ(tag(d, c.key), strings{c.want}) << c.key << " " << c.want;
    EXPECT_TRUE(d.native.empty()) << c.key;
  }
}

TEST(Mp4AtomsItems, NativeIntegersAndBinariesKeepSizeAndType) {
  // Integers without a generic key are reported by size and type, not by value. The tmpo of 5
  // bytes and the title of type 0 show that a known name is not enough: a value that does not fit
  // its key falls back to the native list.
  const document d = read_doc(m4a({
      int_item("stik", 1, 1),
      int_item("tvsn", 2, 4),
      int_item("plID", 7, 8),
      atom("tmpo", {data_atom(21, be(1, 5))}),  // no integer of that width
      atom(nam, {data_atom(0, str_bytes("bin"))}),
      atom("zzzz", {}),                          // an item without a value
  }));
  struct want_case {
    std::string key;
    uint64_t bytes;
    int type;
  };
  // The byte count covers the value alone, without the header of its data atom. An item with no
  // data atom has 0 bytes and type -1, which sets it apart from type 0, the implicit type.
  const want_case want[] = {{"stik", 1, 21}, {"tvsn", 4, 21}, {"plID", 8, 21},
                            {"tmpo", 5, 21}, {"\xC2\xA9nam", 3, 0}, {"zzzz", 0, -1}};
  ASSERT_EQ(d.native.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(d.native[i].key, want[i].key);
    EXPECT_TRUE(d.native[i].binary) << want[i].key;
    EXPECT_EQ(d.native[i].binary_bytes, want[i].bytes) << want[i].key;
    EXPECT_EQ(d.native[i].data_type, want[i].type) << want[i].key;
  }
  // Neither tmpo nor the title may also leave an empty field under bpm or title.
  EXPECT_TRUE(d.tags.empty());
}

TEST(Mp4AtomsItems, TrackAndDiscPairs) {
  // One item yields two keys, the number and the total, each with its own value.
  const document d = read_doc(m4a({trkn_item(3, 12), disk_item(1, 2)}));
  EXPECT_EQ(tag(d, "tracknumber"), strings{"3"});
  EXPECT_EQ(tag(d, "totaltracks"), strings{"12"});
  EXPECT_EQ(tag(d, "discnumber"), strings{"1"});
  EXPECT_EQ(tag(d, "totaldiscs"), strings{"2"});

  // A total of 0 is no total; a value too short for the pair stays native.
  const document z = read_doc(m4a({trkn_item(5, 0), atom("disk", {data_atom(0, be(1, 4))})}));
  EXPECT_EQ(tag(z, "tracknumber"), strings{"5"});
  // The key is left out altogether, not given as "0".
  EXPECT_EQ(find(z.tags, "totaltracks"), nullptr);
  EXPECT_EQ(find(z.tags, "discnumber"), nullptr);
  const field* disk = find(z.native, "disk");
  ASSERT_NE(disk, nullptr);
  // The count is that of the payload, be(1, 4), so a rejected pair keeps its size for display.
  EXPECT_EQ(disk->binary_bytes, 4u);
}

TEST(Mp4AtomsItems, NumericGenreIsTheId3v1NumberPlusOne) {
  // 18 is entry 17 of the ID3v1 list, Rock; 1 is entry 0, Blues; 192 is entry 191, Psybient. 0 has
  // no entry before it, and 0xFFFF would be entry 65534, so neither has a name.
  const document d = read_doc(m4a({gnre_item(18), text_item(gen, "Shoegaze"), gnre_item(1),
                                   gnre_item(192), gnre_item(0), gnre_item(0xFFFF)}));
  // Numeric and text genres share one field, in file order: Shoegaze stays between Rock and Blues.
  EXPECT_EQ(tag(d, "genre"), (strings{"Rock", "Shoegaze", "Blues", "Psybient"}));
  const field* raw = find(d.native, "gnre");  // numbers with no name stay native
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->binary_bytes, 4u);
  EXPECT_EQ(raw->data_type, 0);
}

TEST(Mp4AtomsItems, FreeformItems) {
  // A freeform item is named by its mean and its name together. ISRC under org.example therefore
  // stays native, although the name alone looks like a known key.
  const document d = read_doc(m4a({
      itunes_item("MusicBrainz Track Id", {"0f6b8a1e-0000-4000-8000-000000000000"}),
      itunes_item("replaygain_track_gain", {"-6.00 dB"}),  // names match in any case
      itunes_item("ARTISTS", {"A", "B"}),
      itunes_item("iTunSMPB", {" 00000000 00000840"}),
      itunes_item("ORIGINALALBUM", {"Orig"}),  // a key's generic home
      itunes_item("PERFORMER:guitar", {"P"}),
      itunes_item("MY FIELD", {"mine"}),
      freeform_item("org.example", "ISRC", {"other mean"}),
      atom("----", {mean_atom("com.apple.iTunes"), name_atom("BLOB"), data_atom(0, repeat(7, 10))}),
      itunes_item("ARTISTS", {"C"}),
  }));
  EXPECT_EQ(tag(d, "musicbrainz_recordingid"), strings{"0f6b8a1e-0000-4000-8000-000000000000"});
  EXPECT_EQ(tag(d, "replaygain_track_gain"), strings{"-6.00 dB"});
  // The second ARTISTS item stands at the end of the list, yet its value joins the first two.
  EXPECT_EQ(tag(d, "artists"), (strings{"A", "B", "C"}));
  EXPECT_EQ(tag(d, "originalalbum"), strings{"Orig"});
  EXPECT_EQ(tag(d, "performer:guitar"), strings{"P"});
  // The native key of a freeform item is "----:", the mean, ":" and the name in its stored case.
  // The leading space of the value is kept.
  const field* smpb = find(d.native, "----:com.apple.iTunes:iTunSMPB");
  ASSERT_NE(smpb, nullptr);
  EXPECT_EQ(smpb->values, strings{" 00000000 00000840"});
  ASSERT_NE(find(d.native, "----:com.apple.iTunes:MY FIELD"), nullptr);
  ASSERT_NE(find(d.native, "----:org.example:ISRC"), nullptr);
  EXPECT_EQ(find(d.tags, "isrc"), nullptr);
  const field* blob = find(d.native, "----:com.apple.iTunes:BLOB");
  ASSERT_NE(blob, nullptr);
  EXPECT_TRUE(blob->binary);
  // Type 0 data under a freeform name is not guessed to be text: only its 10 bytes and its type
  // are reported.
  EXPECT_EQ(blob->binary_bytes, 10u);
  EXPECT_EQ(blob->data_type, 0);
}

TEST(Mp4AtomsItems, TextTypesAreDecodedAndInvalidBytesReplaced) {
  // "Hé 🎵" as UTF-16BE with a surrogate pair, then a lone surrogate.
  const bytes title = utf16be({'H', 0x00E9, ' ', 0xD83C, 0xDFB5});
  // 0xDC00 is a low surrogate with no high one before it. It becomes one U+FFFD, and decoding goes
  // on with the b after it.
  const bytes lone = utf16be({'a', 0xDC00, 'b'});
  const document d = read_doc(m4a({
      atom(nam, {data_atom(2, title)}),
      atom(art, {data_atom(2, lone)}),
      atom(alb, {data_atom(1, bytes{'x', 0xC3, 'y', 0xE2, 0x82, 'z', 0xFF})}),
      atom(gen, {data_atom(2, bytes{0, 'a', 0})}),  // an odd last byte
  }));
  // The pair D83C DFB5 joins into one code point: 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5.
  EXPECT_EQ(tag(d, "title"), strings{"H\u00e9 \U0001F3B5"});
  EXPECT_EQ(tag(d, "artist"), strings{"a\uFFFDb"});
  // C3 lacks its second byte and gives one U+FFFD. E2 82 is the start of a three-byte character
  // and gives one for both bytes, not two. FF can start nothing and gives one.
  EXPECT_EQ(tag(d, "album"), strings{"x\uFFFDy\uFFFDz\uFFFD"});
  // The first two bytes are the letter a, and the single byte left over becomes U+FFFD instead of
  // being dropped.
  EXPECT_EQ(tag(d, "genre"), strings{"a\uFFFD"});
}

// ---- pictures ------------------------------------------------------------------

TEST(Mp4AtomsPictures, EveryDataAtomOfEveryCovrIsOnePicture) {
  // Type 14 marks PNG, 13 JPEG and 27 BMP. The three kinds have different lengths, 73, 43 and 32
  // bytes, so a mix-up shows in the byte counts.
  const bytes png = png_head(16, 8, 40);
  const bytes jpeg = jpeg_head(640, 480);
  const bytes bmp = cat({str_bytes("BM"), repeat(1, 30)});
  const document d = read_doc(m4a({
      atom("covr", {data_atom(14, png), data_atom(13, jpeg)}),
      text_item(nam, "T"),
      atom("covr", {data_atom(0, png), data_atom(27, bmp), data_atom(0, str_bytes("??"))}),
  }), 1);
  ASSERT_EQ(d.pictures.size(), 5u);
  struct want_case {
    std::string mime;
    size_t bytes;
    uint32_t w, h;
  };
  // Pictures are numbered through both covr items, so index 2 is the first data atom of the second
  // one. The two unknown bytes still count as a picture with an empty mime; dropping them would
  // shift the index of any picture after them. A size of 0 x 0 means none was found.
  const want_case want[] = {{"image/png", png.size(), 16, 8},
                            {"image/jpeg", jpeg.size(), 640, 480},
                            {"image/png", png.size(), 16, 8},  // implicit: sniffed
                            {"image/bmp", bmp.size(), 0, 0},
                            {"", 2, 0, 0}};
  for (size_t i = 0; i < std::size(want); i++) {
    // A covr item stores neither a picture type nor a description, so each picture gets 3, the ID3
    // number for a front cover, and an empty text.
    EXPECT_EQ(d.pictures[i].type, 3) << i;
    EXPECT_EQ(d.pictures[i].mime, want[i].mime) << i;
    EXPECT_EQ(d.pictures[i].bytes, want[i].bytes) << i;
    EXPECT_EQ(d.pictures[i].width, want[i].w) << i;
    EXPECT_EQ(d.pictures[i].height, want[i].h) << i;
    EXPECT_EQ(d.pictures[i].description, "") << i;
    // Only the picture asked for carries its bytes.
    EXPECT_EQ(d.pictures[i].data.size(), i == 1 ? jpeg.size() : 0u) << i;
  }
  // Compares the bytes too, since a slice of the right length could still start at the wrong
  // place.
  EXPECT_EQ(d.pictures[1].data, std::string(jpeg.begin(), jpeg.end()));
  EXPECT_TRUE(d.native.empty());
}

TEST(Mp4AtomsPictures, JpegSizeFromAFrameHeaderFarIn) {
  // A frame header after 40 KiB of other segments is found; one past the
  // bounded prefix is not, and nothing wrong is shown instead.
  const bytes near = jpeg_head(300, 200, 40000);
  // One segment holds at most 65535 bytes, so two are chained to push the frame marker out to 2 +
  // 60002 + 10002 = 70006. The 9 x 9 in that frame would show up if the reader went that far.
  const bytes far = cat({bytes{0xFF, 0xD8}, bytes{0xFF, 0xE1}, be(60000, 2), repeat(0, 59998),
                         bytes{0xFF, 0xE2}, be(10000, 2), repeat(0, 9998),
                         bytes{0xFF, 0xC0}, be(17, 2), bytes{8}, be(9, 2), be(9, 2), repeat(1, 10)});
  const document d = read_doc(m4a({atom("covr", {data_atom(13, near), data_atom(13, far)})}));
  ASSERT_EQ(d.pictures.size(), 2u);
  EXPECT_EQ(d.pictures[0].width, 300u);
  EXPECT_EQ(d.pictures[0].height, 200u);
  EXPECT_EQ(d.pictures[1].width, 0u);
  EXPECT_EQ(d.pictures[1].height, 0u);
}

// ---- the tag object ---------------------------------------------------------------

TEST(Mp4AtomsTag, SizePaddingOrderAndBrand) {
  // One free atom lies inside ilst and one beside it in meta, to show that both count as padding.
  const bytes ilst = atom("ilst", {text_item(nam, "T"), free_atom(20)});
  const bytes moov = atom("moov", {atom("udta", {meta_atom({hdlr(), ilst, free_atom(100)})})});
  const bytes mdat = box("mdat", repeat(0x42, 64));
  const document first = read_doc(cat({ftyp(), moov, mdat}));
  // The first four members have a fixed order and are checked by index. The brand is looked up by
  // name, so only its presence matters here.
  ASSERT_GE(first.tag.size(), 5u);
  EXPECT_EQ(first.tag[0].name, "kind");
  EXPECT_EQ(first.tag[0].text, "mp4");
  EXPECT_EQ(first.tag[1].name, "bytes");
  // The size is that of the ilst atom with its header and the free atom inside it, so those 20 are
  // part of both this number and the padding.
  EXPECT_EQ(first.tag[1].number, ilst.size());
  EXPECT_EQ(first.tag[2].name, "padding");
  EXPECT_EQ(first.tag[2].number, 120u);
  EXPECT_EQ(first.tag[3].name, "moov_before_mdat");
  EXPECT_TRUE(first.tag[3].flag);
  // A brand is always four characters, so its trailing space is kept.
  EXPECT_EQ(member(first, "brand")->text, "M4A ");
  EXPECT_EQ(tag(first, "title"), strings{"T"});

  const document last = read_doc(cat({ftyp(), mdat, moov}));
  EXPECT_FALSE(member(last, "moov_before_mdat")->flag);
  EXPECT_EQ(tag(last, "title"), strings{"T"});

  // Without a moov the same members are still there, with zeros and false, so a caller need not
  // treat an untagged file as a special case.
  const document none = read_doc(cat({ftyp(), mdat}));
  EXPECT_EQ(member(none, "bytes")->number, 0u);
  EXPECT_EQ(member(none, "padding")->number, 0u);
  EXPECT_FALSE(member(none, "moov_before_mdat")->flag);
  EXPECT_TRUE(none.tags.empty());
}

// ---- damage -------------------------------------------------------------------------

TEST(Mp4AtomsDamage, ABrokenAtomEndsItsWalkKeepingWhatCameBefore) {
  const bytes good = text_item(nam, "Kept");
  struct damage_case {
    const char* what;
    bytes broken;
  };
  // Sizes 0 and 1 have meanings of their own, to the end and 64-bit size follows, so 2 and 7 are
  // the ends of the range that cannot hold the 8-byte header. A 64-bit header takes 16 bytes,
  // which makes 12 too small. The three stray bytes of the last case push the header of the next
  // item out of line.
  const damage_case cases[] = {
      {"size past the list", box_declared(art, 4000, str_bytes("xxxxxxxx"))},
      {"size 2", box_declared(art, 2, str_bytes("xxxxxxxx"))},
      {"size 7", box_declared(art, 7, str_bytes("xxxxxxxx"))},
      {"64-bit size past the list", box64_declared(art, 1u << 20, str_bytes("xxxxxxxx"))},
      {"64-bit size below its header", box64_declared(art, 12, str_bytes("xxxxxxxx"))},
      {"header cut short", bytes{0, 0, 0}},
  };
  for (const auto& c : cases) {
    int rc = -1;
    // The album after the damage is well formed but is still lost: the next atom is found by
    // adding the size of the current one, and a wrong size leaves no place to go on from. Damage
    // inside the list is no error, so the result stays 0.
    const document d = read_doc(m4a({good, c.broken, text_item(alb, "Lost")}), -1, &rc);
    EXPECT_EQ(rc, 0) << c.what;
    EXPECT_EQ(tag(d, "title"), strings{"Kept"}) << c.what;
    // The broken item itself is dropped, not kept with the part of its value that is there.
    EXPECT_EQ(find(d.tags, "artist"), nullptr) << c.what;
    EXPECT_EQ(find(d.tags, "album"), nullptr) << c.what;
  }
}

TEST(Mp4AtomsDamage, SizesOfEveryKindOnThePath) {
  // 64-bit sizes, a last atom running to the end, a bare meta, a short
  // data atom and a data atom cut inside an item.
  const bytes items = cat({box64(nam, data_atom(1, str_bytes("T64"))),
                           atom(art, {data_raw(be(1, 4)), data_atom(1, str_bytes("A"))}),
                           atom(alb, {data_atom(1, str_bytes("B")), box_declared("data", 900, {})})});
  // A bare meta has its children right after the header, without the 4 bytes of version and flags,
  // so the reader has to tell the two forms apart.
  const bytes tree = cat({ftyp(), box64("moov", atom("udta", {meta_atom_bare({hdlr(), box("ilst", items)})}))});
  const document d = read_doc(tree);
  EXPECT_EQ(tag(d, "title"), strings{"T64"});
  EXPECT_EQ(tag(d, "artist"), strings{"A"});
  EXPECT_EQ(tag(d, "album"), strings{"B"});

  // A size of 0 runs to the end of what encloses the atom: the end of the file for moov, the end
  // of meta for ilst.
  const bytes to_end = cat({ftyp(), box_to_end("moov", atom("udta", {meta_atom({box_to_end("ilst", text_item(nam, "E"))})}))});
  EXPECT_EQ(tag(read_doc(to_end), "title"), strings{"E"});

  int rc = 0;
  // 7 bytes cannot hold even one atom header. This is a failure of the call, unlike damage further
  // in, and the error text is read right after it.
  read_doc(repeat(0, 7), -1, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(id3_last_error(), "too short for MP4");
}

// ---- bounded reading over a file source ---------------------------------------------

struct fetched {
  document doc;
  std::vector<uint8_t> image;  // what the source made real, the rest zeros
};

fetched fetch_and_read(const std::string& path, int want_picture,
                       fetch_scope scope = fetch_scope::values) {
  // Opens, fetches, then parses, in that order: the parser sees the source as one image of the
  // full file size, in which ranges that were not fetched are zeros. The checks are EXPECT because
  // a function that returns a value cannot use ASSERT.
  fetched out;
  file_source src;
  EXPECT_EQ(src.open(path.c_str()), 0);
  // The same want_picture must go to the fetch and to the read. Otherwise the read would hand out
  // zeros as the bytes of a picture that was not fetched.
  EXPECT_TRUE(mp4_fetch_all(src, scope, want_picture));
  EXPECT_EQ(mp4_read_all(src.data(), src.size(), &out.doc, want_picture), 0);
  // Copies the image while the source is still open, so tests can look at which bytes became real.
  // This takes as much memory as the file is long.
  out.image.assign(src.data(), src.data() + src.size());
  return out;
}

TEST(Mp4AtomsFetch, ReadsTheSameAsTheWholeImage) {
  testutil::scratch_dir dir;
  // At 200033 bytes the picture is large enough that reading it by accident shows at an offset far
  // from both its ends.
  const bytes big_png = png_head(32, 24, 200000);
  const bytes jpeg = jpeg_head(64, 48, 20000);  // past the first probe
  const bytes image = cat({ftyp(), box("mdat", repeat(0x33, 300000)),
                           moov_with_items({text_item(nam, "T"), itunes_item("ARTISTS", {"A", "B"}),
                                            atom("covr", {data_atom(14, big_png), data_atom(13, jpeg)}),
                                            trkn_item(2, 9), int_item("stik", 1, 1),
                                            text_item("\xA9" "lyr", std::string(50000, 'l'))})});
  const std::string path = dir.file("a.m4a");
  testutil::write_file(path, image);
  for (int want : {-1, 0, 1}) {
    const fetched f = fetch_and_read(path, want);
    // A range the fetch left out but the parser needed would be read as zeros and make the two
    // texts differ.
    EXPECT_EQ(dump(f.doc), dump(read_doc(image, want))) << want;
    // Neither the audio nor the unasked bytes of a picture were read.
    const size_t mdat_middle = ftyp().size() + 150000;
    // The file has 0x33 at this offset, so a 0 can only mean that the range was not read.
    EXPECT_EQ(f.image[mdat_middle], 0) << want;
    // The subtraction comes down to the offset at which the PNG starts in the file.
    const size_t png_at = image.size() - (image.end() - std::search(image.begin(), image.end(),
                                                                    big_png.begin(), big_png.end()));
    // Offset 100000 lies in the 0x5A filler. It is real only when picture 0 is asked for; asking
    // for picture 1 fetches the JPEG and leaves this at 0.
    EXPECT_EQ(f.image[png_at + 100000], want == 0 ? 0x5A : 0) << want;
  }
  // Bounded reading applies to pictures and audio, not to text: the lyrics come in full.
  EXPECT_EQ(tag(read_doc(image), "lyrics")[0].size(), 50000u);
}

TEST(Mp4AtomsFetch, AMoovBehindAHugeMdatIsFoundWithoutReadingIt) {
  // A sparse file: 3 GiB of audio that is never written, then the moov.
  testutil::scratch_dir dir;
  const std::string path = dir.file("huge.m4a");
  const uint64_t audio = uint64_t{3} << 30;
  // Only the 16-byte header of mdat is written, and its declared size covers itself and the 3 GiB
  // after it. The moov must start exactly at head.size() + audio for the walk to land on it.
  const bytes head = cat({ftyp(), box64_declared("mdat", 16 + audio, {})});
  const bytes moov = moov_with_items({text_item(nam, "Far"), covr_item(png_head(5, 6, 10), 14)});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  // A hole in a sparse file reads as zeros anyway, so without this one byte the last check could
  // not tell unread audio from audio that was read.
  const uint8_t marker = 0x77;
  ASSERT_EQ(::pwrite(fd, &marker, 1, off_t(head.size() + audio / 2)), 1);
  ASSERT_EQ(::pwrite(fd, moov.data(), moov.size(), off_t(head.size() + audio)), ssize_t(moov.size()));
  ::close(fd);

  // Does not go through fetch_and_read, which would copy the image of more than 3 GiB into a
  // vector.
  document doc;
  file_source src;
  ASSERT_EQ(src.open(path.c_str()), 0);
  ASSERT_TRUE(mp4_fetch_all(src, fetch_scope::values, -1));
  ASSERT_EQ(mp4_read_all(src.data(), src.size(), &doc, -1), 0);
  EXPECT_EQ(tag(doc, "title"), strings{"Far"});
  ASSERT_EQ(doc.pictures.size(), 1u);
  EXPECT_EQ(doc.pictures[0].width, 5u);
  EXPECT_EQ(doc.pictures[0].height, 6u);
  EXPECT_FALSE(member(doc, "moov_before_mdat")->flag);
  EXPECT_EQ(src.data()[head.size() + audio / 2], 0);  // the audio stayed unread
}

TEST(Mp4AtomsFetch, EverythingMakesAllOfMetaReal) {
  testutil::scratch_dir dir;
  const bytes pic = png_head(3, 3, 30000);
  const bytes image = m4a({text_item(nam, "T"), covr_item(pic, 14)});
  const std::string path = dir.file("e.m4a");
  testutil::write_file(path, image);
  // No picture is asked for, yet this scope makes all 30033 bytes of the cover real as well. A
  // non-zero byte left out would differ from the file.
  const fetched f = fetch_and_read(path, -1, fetch_scope::everything);
  EXPECT_EQ(f.image, image);
}

// ---- interop ----------------------------------------------------------------------------

using view = std::map<std::string, strings>;

// What mutagen reads, in our vocabulary for the items these files hold:
// each value as a line "key<TAB>value", pictures as "picture<TAB>mime<TAB>bytes",
// and the name of any other item as "native<TAB>name".
const char* const mutagen_dump = R"(
import sys
sys.stdout.reconfigure(encoding='utf-8')
from mutagen.mp4 import MP4
keys = {'\xa9nam': 'title', '\xa9ART': 'artist', '\xa9alb': 'album', '\xa9gen': 'genre',
        '\xa9day': 'date', '\xa9cmt': 'comment', '\xa9wrt': 'composer', '\xa9too': 'encodersettings',
        '\xa9enc': 'encodedby', '\xa9grp': 'grouping', '\xa9lyr': 'lyrics', 'aART': 'albumartist',
        'cprt': 'copyright', 'desc': 'description', 'soal': 'albumsort', 'soar': 'artistsort',
        'sonm': 'titlesort', 'tmpo': 'bpm', 'cpil': 'compilation', 'pgap': 'gapless'}
free = {'musicbrainz track id': 'musicbrainz_recordingid', 'musicbrainz album id': 'musicbrainz_albumid',
        'replaygain_track_gain': 'replaygain_track_gain', 'artists': 'artists', 'label': 'label'}
pairs = {'trkn': ('tracknumber', 'totaltracks'), 'disk': ('discnumber', 'totaldiscs')}
m = MP4(sys.argv[1])
for k, vs in (m.tags or {}).items():
    if not isinstance(vs, list):  # cpil and pgap are single flags
        vs = [vs]
    if k == 'covr':
        for c in vs:
            print('picture\t%s\t%d' % ('image/png' if c.imageformat == 14 else 'image/jpeg', len(c)))
    elif k in pairs:
        for n, t in vs:
            print(pairs[k][0] + '\t' + str(n))
            if t:
                print(pairs[k][1] + '\t' + str(t))
    elif k.startswith('----:'):
        _, mean, name = k.split(':', 2)
        key = free.get(name.lower()) if mean == 'com.apple.iTunes' else None
        for v in vs:
            print((key or k) + '\t' + bytes(v).decode('utf-8', 'replace'))
    elif k in keys:
        for v in vs:
            if isinstance(v, bool):
                v = '1' if v else '0'
            print(keys[k] + '\t' + str(v))
    else:
        print('native\t' + k)
)";

// What the script above printed, sorted by kind of line. The map ignores the order of keys but
// keeps that of the values under each key; pictures keep their order in the file.
struct mutagen_read {
  view values;
  std::vector<std::pair<std::string, uint64_t>> pictures;
  strings native;
};

mutagen_read read_with_mutagen(const std::string& path) {
  mutagen_read out;
  std::string text;
  // If Python fails the result is empty, which then fails the comparison for a file that holds
  // tags.
  if (!tools::python(mutagen_dump, {path}, &text)) return out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    // Each value is expected on one line. A value with a line break would be cut at it, so the
    // files compared here should not hold one; a tab inside a value is kept, as only the first tab
    // splits.
    if (tab == std::string::npos) continue;
    const std::string key = line.substr(0, tab), rest = line.substr(tab + 1);
    if (key == "picture") {
      // A picture line has a second tab, between the mime type and the byte count.
      const size_t t2 = rest.find('\t');
      out.pictures.emplace_back(rest.substr(0, t2), std::stoull(rest.substr(t2 + 1)));
    } else if (key == "native") {
      out.native.push_back(rest);
    } else {
      out.values[key].push_back(rest);
    }
  }
  return out;
}

// Reads the file as id3_read_all does and checks it against mutagen.
document expect_same_as_mutagen(const std::string& path) {
  const fetched f = fetch_and_read(path, -1);
  const mutagen_read m = read_with_mutagen(path);
  // Collects only what the script prints with values: the generic keys and the freeform items that
  // have none. Both sides name the latter by their full "----:mean:name", so the maps can be
  // compared directly and an extra key on either side fails.
  view ours;
  for (const auto& fl : f.doc.tags) ours[fl.key] = fl.values;
  for (const auto& fl : f.doc.native)
    if (!fl.binary && fl.key.rfind("----:", 0) == 0) ours[fl.key] = fl.values;
  EXPECT_EQ(ours, m.values) << path;
  std::vector<std::pair<std::string, uint64_t>> pics;
  for (const auto& p : f.doc.pictures) pics.emplace_back(p.mime, p.bytes);
  EXPECT_EQ(pics, m.pictures) << path;
  // Other native items are compared by name only, and in one direction: each one mutagen lists
  // must be in our document.
  for (const auto& n : m.native) EXPECT_NE(find(f.doc.native, n), nullptr) << n << " in " << path;
  // Checks the bounded read of a real file against a read of all its bytes, beyond what mutagen
  // can confirm, such as picture sizes and the tag object.
  EXPECT_EQ(dump(f.doc), dump(read_doc(testutil::read_file(path)))) << path;
  return f.doc;
}

class Mp4AtomsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // After a failed ASSERT in SetUp, gtest does not run the test body, so the tests can rely on
    // the tools and both covers being there.
    ASSERT_TRUE(tools::require_all());
    ASSERT_TRUE(testutil::require_tool("AtomicParsley", "atomicparsley"));
    ASSERT_TRUE(testutil::require_tool("kid3-cli", "kid3-cli"));
    // The two covers have different sizes, 16 x 16 and 20 x 10, so a test can tell which is which
    // by width alone.
    ASSERT_TRUE(tools::make_png(png, "red", 16, 16));
    ASSERT_TRUE(tools::make_jpeg(jpeg, "blue", 20, 10));
  }
  // ffmpeg: an M4A of `codec` with a few texts, moov first or last.
  bool ffmpeg_m4a(const std::string& path, const std::string& codec, bool moov_first,
                  double seconds = 0.5) {
    // Returns whether the command succeeded. The muxer writes moov after the audio, and +faststart
    // moves it to the front. Callers that edit the file afterwards start from these texts, so a
    // value such as Jazz that survives an edit is a leftover.
    return tools::sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                     "sine=frequency=440:duration=" + std::to_string(seconds) +
                     " -c:a " + codec + (moov_first ? " -movflags +faststart" : "") +
                     " -metadata title='FF Title' -metadata artist='FF Artist'"
                     " -metadata album='FF Album' -metadata genre=Jazz -metadata date=2021"
                     " -metadata track=3/12 -metadata comment='FF Comment'"
                     " -metadata album_artist='FF AA' -metadata composer='FF Comp'"
                     " -f ipod " + testutil::shell_quote(path));
  }
  // Must stay before png and jpeg: members are initialised in the order they are declared, and
  // both paths are made with dir.file.
  testutil::scratch_dir dir;
  std::string png = dir.file("cover.png"), jpeg = dir.file("cover.jpg");
};

TEST_F(Mp4AtomsInterop, FfmpegAacAndAlacMoovFirstAndLast) {
  struct ff_case {
    const char* codec;
    bool moov_first;
  };
  for (const ff_case c : {ff_case{"aac", true}, ff_case{"aac", false}, ff_case{"alac", true},
                          ff_case{"alac", false}}) {
    const std::string path = dir.file(std::string(c.codec) + (c.moov_first ? "-first" : "-last") + ".m4a");
    // 20 seconds instead of the default half second, so that there is enough audio for the check
    // of unread bytes after the loop.
    ASSERT_TRUE(ffmpeg_m4a(path, c.codec, c.moov_first, 20));
    const document d = expect_same_as_mutagen(path);
    EXPECT_EQ(tag(d, "title"), strings{"FF Title"}) << path;
    EXPECT_EQ(tag(d, "totaltracks"), strings{"12"}) << path;
    EXPECT_EQ(member(d, "moov_before_mdat")->flag, c.moov_first) << path;
  }
  // Behind 20 s of audio, the middle of the media data is never read.
  const std::string last = dir.file("aac-last.m4a");
  const bytes file = testutil::read_file(last);
  const fetched f = fetch_and_read(last, -1);
  // With moov last, a third of the way in lies within the audio. The loop moves on to a byte that
  // is non-zero in the file, since a 0 in the fetched image would prove nothing if the file had a
  // 0 there too.
  size_t audio_byte = file.size() / 3;
  while (audio_byte < file.size() && file[audio_byte] == 0) audio_byte++;
  EXPECT_EQ(f.image[audio_byte], 0);
}

TEST_F(Mp4AtomsInterop, MutagenFreeformCoversNumbersAndPairs) {
  const std::string path = dir.file("mutagen.m4a");
  ASSERT_TRUE(ffmpeg_m4a(path, "aac", true));
  // The string is raw, so escapes such as \xa9 reach Python unchanged and are decoded there. The
  // tags ffmpeg wrote are deleted and the file is opened again, so only the values set here
  // remain.
  const std::string prog = R"(
import sys
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
m = MP4(sys.argv[1])
m.delete()
m = MP4(sys.argv[1])
m['\xa9nam'] = ['Mutagen Title']
m['\xa9ART'] = ['One', 'Two']
m['aART'] = ['Album Artist']
m['trkn'] = [(4, 10)]
m['disk'] = [(1, 2)]
m['cpil'] = True
m['pgap'] = False
m['tmpo'] = [128]
m['\xa9gen'] = ['Ambient']
m['----:com.apple.iTunes:MusicBrainz Track Id'] = [MP4FreeForm(b'0f6b8a1e-0000-4000-8000-000000000000')]
m['----:com.apple.iTunes:ARTISTS'] = [MP4FreeForm(b'One'), MP4FreeForm(b'Two')]
m['----:com.apple.iTunes:replaygain_track_gain'] = [MP4FreeForm(b'-7.43 dB')]
m['----:org.example:Custom'] = [MP4FreeForm('Caf\xe9'.encode())]
m['covr'] = [MP4Cover(open(sys.argv[2], 'rb').read(), imageformat=MP4Cover.FORMAT_PNG),
             MP4Cover(open(sys.argv[3], 'rb').read(), imageformat=MP4Cover.FORMAT_JPEG)]
m.save()
)";
  ASSERT_TRUE(tools::python(prog, {path, png, jpeg}));
  // Also covers the org.example item, whose non-ASCII value is compared under its full freeform
  // name.
  const document d = expect_same_as_mutagen(path);
  EXPECT_EQ(tag(d, "artist"), (strings{"One", "Two"}));
  EXPECT_EQ(tag(d, "compilation"), strings{"1"});
  // A flag set to false is stored and read as "0", which is different from a flag that is absent.
  EXPECT_EQ(tag(d, "gapless"), strings{"0"});
  EXPECT_EQ(tag(d, "bpm"), strings{"128"});
  EXPECT_EQ(tag(d, "artists"), (strings{"One", "Two"}));
  ASSERT_EQ(d.pictures.size(), 2u);
  EXPECT_EQ(d.pictures[0].width, 16u);
  EXPECT_EQ(d.pictures[1].width, 20u);
  EXPECT_EQ(d.pictures[1].height, 10u);
}

TEST_F(Mp4AtomsInterop, AtomicParsleyNumericGenreAndTwoArtworks) {
  const std::string path = dir.file("ap.m4a");
  ASSERT_TRUE(ffmpeg_m4a(path, "aac", true));
  ASSERT_TRUE(tools::sh("AtomicParsley " + testutil::shell_quote(path) +
                        " --genre Rock --artwork " + testutil::shell_quote(png) + " --artwork " +
                        testutil::shell_quote(jpeg) +
                        " --title 'AP Title' --tracknum 7/8 --compilation true --bpm 90"
                        " --overWrite >/dev/null"));
  // Looks for the atom name in the raw file first. If the genre were stored as text, the check for
  // Rock below would pass without the numeric form being read at all.
  const bytes file = testutil::read_file(path);
  const bytes gnre = str_bytes("gnre");
  EXPECT_NE(std::search(file.begin(), file.end(), gnre.begin(), gnre.end()), file.end())
      << "AtomicParsley stored the genre as text";
  // mutagen reports a gnre item under its text genre key, so the script's table needs no entry for
  // it.
  const document d = expect_same_as_mutagen(path);
  // Exactly one value: the Jazz that ffmpeg wrote must be gone.
  EXPECT_EQ(tag(d, "genre"), strings{"Rock"});
  EXPECT_EQ(tag(d, "title"), strings{"AP Title"});
  ASSERT_EQ(d.pictures.size(), 2u);
  EXPECT_EQ(d.pictures[0].mime, "image/png");
  EXPECT_EQ(d.pictures[1].mime, "image/jpeg");
}

TEST_F(Mp4AtomsInterop, InvalidUtf8IsReplacedAsMutagenReplacesIt) {
  // Truncated, overlong, surrogate, out-of-range and stray bytes.
  const std::vector<bytes> cases = {
      {0xC3},       {0xE2, 0x82},      {0xE0, 0x80, 0x80}, {0xED, 0xA0, 0x80},
      {0xF4, 0x90, 0x80, 0x80},        {0xF0, 0x9F, 0x8E}, {0xC0, 0xAF},
      {0x80, 0xBF, 'a'},               {0xFE, 0xFF},       {'o', 'k', 0xE2, 0x82, 0xAC},
      {0xF1, 0x80, 0x41},              {0xEF, 0xBF, 0xBF, 0xF4, 0x8F, 0xBF, 0xBF}};
  // All cases go to a single Python run as hex arguments, which avoids passing invalid UTF-8 on a
  // command line. fromhex accepts the spaces that testutil::hex puts between bytes.
  std::vector<std::string> args;
  for (const auto& c : cases) args.push_back(testutil::hex(c));
  std::string out;
  ASSERT_TRUE(tools::python(
      "import sys\n"
      "for h in sys.argv[1:]:\n"
      "    print(bytes.fromhex(h).decode('utf-8', 'replace').encode('utf-8').hex())\n",
      args, &out));
  // Python prints one line per argument, so this stream and the loop over the cases must advance
  // together, one line per case.
  std::istringstream want(out);
  for (const auto& c : cases) {
    std::string line;
    std::getline(want, line);
    // The number of replacements matters, not just their presence. E2 82 is a valid start cut
    // short and gives one U+FFFD; E0 80 80 is overlong, breaks at its second byte and gives three;
    // F1 80 41 gives one and then the letter A.
    const strings got = tag(read_doc(m4a({atom(nam, {data_atom(1, c)})})), "title");
    ASSERT_EQ(got.size(), 1u);
    std::string ours = testutil::hex(str_bytes(got[0]));
    // Removes the spaces from our hex text, as Python's hex() prints none.
    ours.erase(std::remove(ours.begin(), ours.end(), ' '), ours.end());
    EXPECT_EQ(ours, line) << testutil::hex(c);
  }
}

TEST_F(Mp4AtomsInterop, Kid3Cli) {
  const std::string path = dir.file("kid3.m4a");
  ASSERT_TRUE(ffmpeg_m4a(path, "aac", false));
  // Each -c takes one whole command, so it is in double quotes for the shell, with single quotes
  // around values that contain a space.
  ASSERT_TRUE(tools::sh("kid3-cli -c \"set title 'K Title'\" -c \"set artist 'K Artist'\""
                        " -c \"set tracknumber 4/9\" -c \"set discnumber 1/2\""
                        " -c \"set albumartist 'K AA'\" -c \"set genre Rock\""
                        " -c \"set composer 'K Comp'\" " + testutil::shell_quote(path)));
  const document d = expect_same_as_mutagen(path);
  EXPECT_EQ(tag(d, "title"), strings{"K Title"});
  // ffmpeg was given no disc number, so this pair can only come from the item kid3-cli wrote.
  EXPECT_EQ(tag(d, "discnumber"), strings{"1"});
  EXPECT_EQ(tag(d, "totaldiscs"), strings{"2"});
}

}  // namespace
