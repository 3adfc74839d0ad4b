// Tests of the APEv2 tag format and the containers it tags (tags/apev2/,
// formats/*/) over byte fixtures: the tags at the end found in every
// order, items read into the common keys, native fields and pictures, the
// audio properties of each container's header, damaged tags and headers
// read as far as they go and refused for update, and update plans that
// keep every item they do not change byte for byte and never touch the
// audio. MP3 files carry the tag beside their ID3v2 tag.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ape_builder.h"
#include "formats/apev2_family.h"
#include "id3_builder.h"
#include "base/bytes.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"
#include "plan_testutil.h"
#include "tags/apev2/apev2_tag.h"
#include "testutil.h"
#include "mirelune_id3.h"

namespace {

using mirelune::lossless::change_set;
using mirelune::lossless::document;
using mirelune::lossless::field;
using mirelune::lossless::field_change;
using mirelune::lossless::head_plan;
using mirelune::lossless::picture_change;
using plantest::applied;
using plantest::member;
using testutil::bytes;
using testutil::cat;
using testutil::str_bytes;
namespace ll = mirelune::lossless;

using list = std::vector<std::string>;
using reader = int (*)(const uint8_t*, uint64_t, document*, int);
using planner = int (*)(const uint8_t*, uint64_t, const change_set&, head_plan*);

// ---- helpers -----------------------------------------------------------------

// Runs `fn` over an exactly sized heap copy, so that a sanitizer build
// catches any read past the given length.
template <class F>
int on_copy(const bytes& img, F&& fn) {
  // An empty image still gets one byte, because malloc(0) may return null. The reader is told the
  // true length, 0, so reading that byte would be a read past the end.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(img.size() ? img.size() : 1));
  // The guard matters for an empty vector, whose data() may be null; memcpy may not be handed a
  // null pointer even for zero bytes.
  if (!img.empty()) std::memcpy(copy, img.data(), img.size());
  // What `fn` fills in must not point into `copy`, which is freed before the result reaches the
  // caller. Documents and plans therefore have to own their bytes or refer to them by offset.
  const int rc = fn(copy, uint64_t(img.size()));
  std::free(copy);
  return rc;
}

// Runs one container's reader and hands back the document by value. `want_picture` is the index of
// the picture whose bytes are loaded into `data`; -1 asks for none, and the pictures are then
// described without their bytes.
document read_with(reader r, const bytes& img, int want_picture = -1) {
  document d;
  const int rc = on_copy(img, [&](const uint8_t* p, uint64_t n) { return r(p, n, &d, want_picture); });
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, so they do not
  // compile in a function that returns a document. After a failure the caller gets whatever was
  // filled in.
  EXPECT_EQ(rc, 0) << id3_last_error();
  return d;
}

// The tests of tag behaviour that do not depend on a container go through WavPack. Those about
// another container call read_with and plan_with with that format's functions.
document read_wv(const bytes& img, int want_picture = -1) {
  return read_with(ll::wavpack_read_all, img, want_picture);
}

// Passes the planner's return code through unjudged, so that a refusal test can expect -1 and then
// look at id3_last_error(). updated_wv is the variant for plans that must succeed.
int plan_with(planner p, const bytes& img, const change_set& cs, head_plan* plan) {
  return on_copy(img, [&](const uint8_t* d, uint64_t n) { return p(d, n, cs, plan); });
}

// The file a WavPack plan makes; a failed plan fails the test.
bytes updated_wv(const bytes& img, const change_set& cs, head_plan* out = nullptr) {
  // The plan holds new bytes for the front and the end plus a kept range given as offsets, so
  // `applied` needs the same image the plan was made from. `out` lets a test look at the plan as
  // well as at the resulting file.
  head_plan p;
  EXPECT_EQ(plan_with(ll::wavpack_plan_update, img, cs, &p), 0) << id3_last_error();
  if (out) *out = p;
  return applied(img, p);
}

// Flattens a lookup into something EXPECT_EQ can compare and print. The first field with the key
// decides; a missing key gives "(absent)" and a binary field its size, such as "(binary 12)", so
// neither case needs separate checks.
list values(const std::vector<field>& fs, const std::string& key) {
  for (const field& f : fs)
    if (f.key == key) return f.binary ? list{"(binary " + std::to_string(f.binary_bytes) + ")"} : f.values;
  return {"(absent)"};
}

// Gives a key its complete new list of values: setting performer:guitar to Cat and Dan replaces
// whoever was there.
field_change set(const std::string& key, list vals) {
  field_change c;
  c.key = key;
  c.values = std::move(vals);
  return c;
}
// Removal is a flag of its own, so it cannot be confused with setting a key to an empty text.
field_change remove(const std::string& key) {
  field_change c;
  c.key = key;
  c.remove = true;
  return c;
}
// The first list is for common keys, the second for native fields named as the file names them.
// has_pictures is not touched here, so a change set made this way says nothing about pictures.
change_set tags(std::vector<field_change> t, std::vector<field_change> n = {}) {
  change_set cs;
  cs.tags = std::move(t);
  cs.native = std::move(n);
  return cs;
}

// Where the items of the tag ending at `end` begin, and their bytes.
bytes items_of(const bytes& f, size_t end) {
  // The footer is the last 32 bytes of the tag, and its size field at offset 12 counts the items
  // and the footer but not the header. With 50 bytes of items it says 82, so the body runs from
  // end - 82 to end - 32. The caller must pass the end of a whole tag, since nothing is checked
  // here. Room left after the last item is part of the result, which is why callers compare just
  // its beginning.
  const uint8_t* footer = f.data() + end - 32;
  const size_t size = mirelune::load_le32(footer + 12);
  const bytes body(f.begin() + long(end - size), f.begin() + long(end - 32));
  return body;
}

// Finds an encoded item anywhere in a file. It proves that the item is there byte for byte, not
// where it stands; tests about order use items_of or locate_tail instead.
bool contains(const bytes& hay, const bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Just enough of a picture for its type and dimensions to be told from its bytes: the tests expect
// image/png, 40 by 30. It is no complete image, so a reader that decoded it would fail.
const bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                   0, 0, 0, 40, 0, 0, 0, 30, 8, 2, 0, 0, 0, 1, 2, 3, 4};
// The second picture type, expected to read as image/jpeg and 24 wide. Its dimensions differ from
// the PNG's, so mixing up two pictures shows in the checks.
const bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                    0xff, 0xc0, 0, 11, 8, 0, 16, 0, 24, 1, 1, 0x11, 0, 0xff, 0xd9};

// ---- the tags at the end -----------------------------------------------------

TEST(ApeTail, FoundInEveryOrderBeforeId3v1) {
  // The title differs by source, "T" in the APEv2 tag and "V1" in the ID3v1 tag, so the value read
  // tells which tag it came from.
  const bytes ape = apeb::apev2({apeb::text("Title", {"T"})});
  const bytes lyr = apeb::lyrics3({{"IND", "00"}, {"LYR", "la la"}});
  const bytes v1 = id3b::id3v1({.title = "V1"});
  const bytes audio = apeb::wavpack_file();
  // The flags say which tags the tail holds. `ape_first` has a meaning just where both an APEv2
  // and a Lyrics3v2 tag are present; in the other rows its value is a filler that is not checked.
  struct row {
    const char* name;
    bytes tail;
    bool ape, lyrics, v1, ape_first;
  };
  // The ID3v1 tag stays last wherever it occurs, while the APEv2 and Lyrics3v2 tags swap places
  // before it. The locator has to step back over whichever it meets first to find the other.
  const row rows[] = {
      {"ape", ape, true, false, false, true},
      {"ape v1", cat({ape, v1}), true, false, true, true},
      {"ape lyrics3 v1", cat({ape, lyr, v1}), true, true, true, true},
      {"lyrics3 ape v1", cat({lyr, ape, v1}), true, true, true, false},
      {"ape lyrics3", cat({ape, lyr}), true, true, false, true},
      {"lyrics3 v1", cat({lyr, v1}), false, true, true, true},
      {"v1", v1, false, false, true, true},
      {"none", {}, false, false, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes img = cat({audio, r.tail});
    ll::apev2::tail t;
    // The floor is 0 here, so no tag is turned down for starting too early. The result is whether
    // the tail could be examined, not whether it is sound: damage is reported in `t` itself.
    ASSERT_TRUE(ll::apev2::locate_tail(img.data(), img.size(), 0, nullptr, ll::fetch_scope::values, -1, &t));
    EXPECT_EQ(t.ape.present, r.ape);
    EXPECT_EQ(t.lyrics.present, r.lyrics);
    EXPECT_EQ(t.v1, r.v1);
    // `start` is where the first of the tags at the end begins, and so where the audio stops.
    // Without tags it equals the file size, which the "none" row checks.
    EXPECT_EQ(t.start, audio.size());
    EXPECT_EQ(t.damage(), "");
    if (r.ape && r.lyrics) {
      EXPECT_EQ(t.ape_first, r.ape_first);
    }
    const document d = read_wv(img);
    // The APEv2 title wins over the ID3v1 title, and the latter serves when there is no APEv2 tag.
    // A Lyrics3v2 tag alone gives no title.
    EXPECT_EQ(values(d.tags, "title"), list{r.ape ? "T" : r.v1 ? "V1" : "(absent)"});
    EXPECT_EQ(values(d.native, "LYRICS3:LYR"), list{r.lyrics ? "la la" : "(absent)"});
    EXPECT_EQ(member(d, "lyrics3v2"), r.lyrics ? "true" : "(none)");
    // `kind` names the tag that leads the file. A Lyrics3v2 tag does not count as one: "lyrics3
    // v1" reads as id3v1.
    EXPECT_EQ(member(d, "kind"), r.ape ? "apev2" : r.v1 ? "id3v1" : "none");
  }
}

TEST(ApeTail, NoTagStartsBeforeTheFloor) {
  // A footer inside the container's headers is not a tag.
  const bytes ape = apeb::apev2({apeb::text("Title", {"T"})});
  // The tag is valid in itself; it is the floor passed below that makes it unacceptable.
  const bytes img = cat({str_bytes("HEAD"), ape});
  ll::apev2::tail t;
  // The floor lies 40 bytes before the end. The 32-byte footer fits behind it, but the 8 bytes
  // left over are fewer than the 15 the item takes (8 of size and flags, "Title", its NUL and
  // "T"). The footer is thus seen while the items would begin before the floor: present, not
  // located, and reported as damage although the call itself succeeds.
  ASSERT_TRUE(ll::apev2::locate_tail(img.data(), img.size(), img.size() - 40, nullptr, ll::fetch_scope::values, -1,
                                     &t));
  EXPECT_TRUE(t.ape.present);
  EXPECT_FALSE(t.ape.located);
  EXPECT_NE(t.damage(), "");
}

// ---- items -------------------------------------------------------------------

TEST(ApeRead, ItemsMapToKeysNativeAndPictures) {
  // One tag with an item for each mapping rule: keys in mixed letter case, several values, a
  // number with its total, the same date under two names, roles in brackets, text that is not
  // UTF-8, a locator, binary data, and covers with and without a file name.
  const bytes tag = apeb::apev2({
      apeb::text("TITLE", {"Caf\xc3\xa9"}),
      apeb::text("Artist", {"A", "B", ""}),
      apeb::text("Album Artist", {"AA"}),
      apeb::text("Year", {"2024-05-01"}),
      apeb::text("DATE", {"2024-05-01"}),
      apeb::text("Track", {"3/12"}),
      apeb::text("Disc", {"1"}),
      apeb::text("DISCTOTAL", {"2"}),
      apeb::text("REPLAYGAIN_TRACK_GAIN", {"-6.50 dB"}),
      apeb::text("musicbrainz_trackid", {"0f6b"}),
      apeb::text("Comment:rip", {"vinyl"}),
      apeb::text("Performer", {"Ann (guitar)", "Bob (drums)", "Choir"}),
      apeb::text("Record Date", {"1999"}),
      apeb::text("Bad", {"\xff"}),
      apeb::locator("Lyrics Link", "http://example.org/l"),
      apeb::binary("MP3GAIN_UNDO", bytes(12, 1)),
      apeb::cover("Cover Art (Front)", "cover.png", png),
      apeb::cover("Cover Art (back)", "", jpeg),
      apeb::binary("Cover Art (Lead)", jpeg),
      apeb::binary("Cover Art (Whatever)", cat({str_bytes("x"), bytes{0}, png})),
  });
  // Picture 1 is asked for, the second in the order of the items, so its bytes alone are compared
  // below.
  const document d = read_wv(cat({apeb::wavpack_file(), tag}), 1);
  EXPECT_EQ(d.format, "wavpack");
  EXPECT_EQ(values(d.tags, "title"), list{"Caf\u00e9"});
  // The empty last value is kept: a trailing separator counts as one more value and is not
  // trimmed.
  EXPECT_EQ(values(d.tags, "artist"), (list{"A", "B", ""}));
  EXPECT_EQ(values(d.tags, "albumartist"), list{"AA"});
  EXPECT_EQ(values(d.tags, "date"), list{"2024-05-01"});  // Year and DATE agree: shown once
  // "3/12" in a single item splits into tracknumber 3 and totaltracks 12. The disc is stored as
  // two items, Disc and DISCTOTAL, and comes out as the same kind of pair, so a caller need not
  // know which way the file does it.
  EXPECT_EQ(values(d.tags, "tracknumber"), list{"3"});
  EXPECT_EQ(values(d.tags, "totaltracks"), list{"12"});
  EXPECT_EQ(values(d.tags, "discnumber"), list{"1"});
  EXPECT_EQ(values(d.tags, "totaldiscs"), list{"2"});
  EXPECT_EQ(values(d.tags, "replaygain_track_gain"), list{"-6.50 dB"});
  // The item's name differs from the common key it maps to: musicbrainz_trackid holds what the
  // document calls musicbrainz_recordingid.
  EXPECT_EQ(values(d.tags, "musicbrainz_recordingid"), list{"0f6b"});
  EXPECT_EQ(values(d.tags, "comment:rip"), list{"vinyl"});
  // A performer value ending in a role in brackets goes to performer:role. One item may therefore
  // feed several common keys, while "Choir", which has no role, stays under the native name
  // Performer.
  EXPECT_EQ(values(d.tags, "performer:guitar"), list{"Ann"});
  EXPECT_EQ(values(d.tags, "performer:drums"), list{"Bob"});
  EXPECT_EQ(values(d.native, "Performer"), list{"Choir"});
  EXPECT_EQ(values(d.native, "Record Date"), list{"1999"});
  // The byte 0xff cannot occur in UTF-8, so it is shown as the replacement character U+FFFD; the
  // field is still reported and the tag does not count as damaged.
  EXPECT_EQ(values(d.native, "Bad"), list{"\ufffd"});
  EXPECT_EQ(values(d.native, "Lyrics Link"), list{"http://example.org/l"});
  EXPECT_EQ(values(d.native, "MP3GAIN_UNDO"), list{"(binary 12)"});
  // Items are taken as pictures by their name, whatever follows "Cover Art". The type comes from
  // the word in brackets, in any letter case: Front gives 3, back 4, Lead 7, and the unknown
  // Whatever falls back to 0.
  ASSERT_EQ(d.pictures.size(), 4u);
  EXPECT_EQ(d.pictures[0].type, 3);
  EXPECT_EQ(d.pictures[0].description, "cover.png");
  EXPECT_EQ(d.pictures[0].mime, "image/png");
  // The size is that of the picture alone; the file name and the NUL after it, which the item also
  // stores, are not counted.
  EXPECT_EQ(d.pictures[0].bytes, png.size());
  EXPECT_EQ(d.pictures[0].width, 40u);
  EXPECT_EQ(d.pictures[0].height, 30u);
  EXPECT_EQ(d.pictures[1].type, 4);
  EXPECT_EQ(d.pictures[1].description, "");
  EXPECT_EQ(d.pictures[1].mime, "image/jpeg");
  EXPECT_EQ(d.pictures[1].width, 24u);
  EXPECT_EQ(d.pictures[1].data, std::string(jpeg.begin(), jpeg.end()));  // the one asked for
  EXPECT_EQ(d.pictures[2].type, 7);  // a bare JPEG: no name in front
  EXPECT_EQ(d.pictures[2].bytes, jpeg.size());
  EXPECT_EQ(d.pictures[3].type, 0);
  EXPECT_EQ(d.pictures[3].description, "x");
  EXPECT_EQ(member(d, "kind"), "apev2");
  EXPECT_EQ(member(d, "padding"), "0");
  EXPECT_EQ(member(d, "damage"), "(none)");
}

TEST(ApeRead, ApeV1AndTheReadOnlyFlag) {
  // The version in the footer, 1000 instead of 2000, is what makes the tag read as apev1. Its
  // items map to the common keys just as those of an APEv2 tag do.
  const bytes v1 = apeb::apev2({apeb::text("Title", {"Old"})}, {.version = 1000});
  const document d = read_wv(cat({apeb::wavpack_file(), v1}));
  EXPECT_EQ(member(d, "kind"), "apev1");
  EXPECT_EQ(values(d.tags, "title"), list{"Old"});
  // The flag is reported and does not keep the items from being read.
  const document ro = read_wv(cat({apeb::wavpack_file(), apeb::apev2({apeb::text("Title", {"T"})}, {.flags = 1})}));
  EXPECT_EQ(member(ro, "read_only"), "true");
}

TEST(ApeRead, Id3v1FillsWhatTheApeTagLacks) {
  // Both tags have a title but the artist and the track are in the ID3v1 tag alone, so one read
  // shows both the precedence and the filling in, key by key.
  const bytes img = cat({apeb::wavpack_file(), apeb::apev2({apeb::text("Title", {"Ape"})}),
                         id3b::id3v1({.title = "V1 title", .artist = "V1 artist", .track = 4})});
  const document d = read_wv(img);
  EXPECT_EQ(values(d.tags, "title"), list{"Ape"});
  EXPECT_EQ(values(d.tags, "artist"), list{"V1 artist"});
  EXPECT_EQ(values(d.tags, "tracknumber"), list{"4"});
  EXPECT_EQ(member(d, "id3v1"), "true");
}

// ---- bounded reading -------------------------------------------------------------

// What a read fetches gives the document the whole file gives; a large
// cover's bytes past its first KiB are never read, those of the picture
// asked for are. The audio is never read.
TEST(ApeFetch, ValuesNeedOnlyTheHeadersTheItemsAndThePicturesFirstBytes) {
  // The filler is 0xab, not zero, so that picture bytes which were fetched can be told from those
  // which were not: the latter are expected to read as 0 in the source's buffer.
  const bytes big_png = cat({png, bytes(300000, 0xab)});
  // Lyrics and Artist stand after the large cover, so the fetch has to step over the cover's bytes
  // by the item's size to reach them. The 70000 letters of lyrics are a value, not a picture, and
  // must be fetched in full.
  const bytes items_tag = apeb::apev2({apeb::text("Title", {"T"}), apeb::cover("Cover Art (Front)", "f.png", big_png),
                                       apeb::text("Lyrics", {std::string(70000, 'l')}), apeb::text("Artist", {"A"})});
  const bytes audio = apeb::wavpack_file({.audio = 400000});
  struct row {
    const char* name;
    bytes file;
    bool (*fetch)(mirelune::file_source&, ll::fetch_scope, int);
    reader read;
  };
  // The same items in two settings. In the WavPack file the APEv2 tag leads and its cover is a
  // picture; in the MP3 it sits beside an ID3v2 tag, and the cover shows as a native binary field.
  const row rows[] = {
      {"wavpack", cat({audio, items_tag, id3b::id3v1({.album = "V1"})}), ll::wavpack_fetch_all, ll::wavpack_read_all},
      {"mp3", cat({id3b::id3v24({{"TIT2", id3b::utf8_text("Id3")}}), bytes{0xff, 0xfb, 0x90, 0x64}, bytes(400000, 0),
                   items_tag, apeb::lyrics3({{"LYR", "la"}}), id3b::id3v1({.album = "V1"})}),
       ll::mp3_fetch_all, ll::mp3_read_all},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::scratch_dir dir;
    const std::string path = dir.file("f");
    testutil::write_file(path, r.file);
    // The document of the complete file image, made without the bounded source, is the standard
    // for both passes below.
    const document whole = read_with(r.read, r.file);
    // -1 wants no picture's bytes and 0 those of the front cover; each pass opens its own source,
    // so nothing fetched by the first can help the second.
    for (int want : {-1, 0}) {
      mirelune::file_source src;
      ASSERT_EQ(src.open(path.c_str()), 0);
      // The fetch must come before the read: the reader works on the memory of `src` and does no
      // input of its own. Offsets in that memory are file offsets, and `src.size()` is the size of
      // the whole file.
      ASSERT_TRUE(r.fetch(src, ll::fetch_scope::values, want));
      document d;
      ASSERT_EQ(r.read(src.data(), src.size(), &d, want), 0);
      EXPECT_EQ(d.tags.size(), whole.tags.size());
      for (size_t i = 0; i < d.tags.size() && i < whole.tags.size(); i++) {
        EXPECT_EQ(d.tags[i].key, whole.tags[i].key);
        EXPECT_EQ(d.tags[i].values, whole.tags[i].values);
      }
      ASSERT_EQ(d.native.size(), whole.native.size());
      for (size_t i = 0; i < d.native.size(); i++) {
        EXPECT_EQ(d.native[i].key, whole.native[i].key);
        // For the MP3 row this compares the cover's size, which has to come from the item's header
        // since the picture's bytes are not loaded.
        EXPECT_EQ(d.native[i].binary_bytes, whole.native[i].binary_bytes);
      }
      ASSERT_EQ(d.pictures.size(), whole.pictures.size());
      // Offset of the cover in the file, found by its first 8 bytes, the PNG signature.
      const size_t at = size_t(std::search(r.file.begin(), r.file.end(), big_png.begin(), big_png.begin() + 8) -
                               r.file.begin());
      // The MP3 row has no pictures, as its cover is a native field, so these checks apply to
      // WavPack. The width is known in both passes; the 300033 bytes come along just when picture
      // 0 is wanted.
      if (!d.pictures.empty()) {
        EXPECT_EQ(d.pictures[0].width, 40u);
        EXPECT_EQ(d.pictures[0].data.size(), want == 0 ? big_png.size() : 0u);
      }
      if (want < 0) {
        // 100000 bytes into the cover lies in the 0xab filler, far past the part probed for type
        // and dimensions. A 0 there means the range was not loaded.
        EXPECT_EQ(src.data()[at + 100000], 0) << "the picture was read past its probe";
      }
      EXPECT_EQ(src.data()[200000], 0) << "the audio was read";
    }
  }
}

// ---- damage -------------------------------------------------------------------------

TEST(ApeDamage, ReadAsFarAsItGoesAndRefusedForUpdate) {
  const bytes good = apeb::text("Title", {"T"});
  const bytes audio = apeb::wavpack_file();
  // The item is 13 bytes: 8 of size and flags, "Key", a NUL and "v". Cutting it to 11 drops the
  // NUL and the value, and the search for the key's end then meets the end of the items.
  bytes no_nul = apeb::item("Key", str_bytes("v"));
  no_nul.resize(8 + 3);  // the key runs into the footer
  // `title` tells how far reading gets: "T" where the good first item is reached before the
  // damage, "(absent)" where the tag cannot be located or its items cannot be trusted.
  struct row {
    const char* name;
    bytes tail;
    const char* damage;
    const char* title;  // what still reads
  };
  const row rows[] = {
      {"size past the start", apeb::apev2({good}, {.size = 100000}), "APEv2 tag runs past the start of the audio",
       "(absent)"},
      {"size below a footer", apeb::apev2({good}, {.size = 8}), "APEv2 tag runs past the start of the audio",
       "(absent)"},
      {"count above the items", apeb::apev2({good}, {.count = 5}), "fewer items than the APEv2 footer counts", "T"},
      {"item past the tag", apeb::apev2({good, [] {
                                           // Its four value bytes are really there; changing the
                                           // low byte of the little-endian size from 4 to 100
                                           // makes the item claim 96 bytes more than it has, which
                                           // runs past the tag.
                                           bytes big = apeb::item("Big", bytes(4, 1));
                                           big[0] = 100;  // its value's size
                                           return big;
                                         }()}),
       "APEv2 item runs past the tag", "T"},
      {"key without its end", apeb::apev2({good, no_nul}), "APEv2 item key has no end", "T"},
      {"key not valid", apeb::apev2({good, apeb::text("\x01x", {"v"})}), "APEv2 item key not valid", "T"},
      {"data after the items", apeb::apev2({good}, {.padding = 4}), "", "T"},
      {"two spellings of a key", apeb::apev2({good, apeb::text("TITLE", {"U"})}), "two APEv2 items named TITLE",
       "T"},
      {"header where the footer is", [&] {
         bytes t = apeb::apev2({good});
         // The flags are the four bytes at offset 20 of the footer, little-endian, so offset 23
         // holds the highest. 0x20 there is bit 29 of the whole field, the bit by which a header
         // differs from a footer.
         t[t.size() - 32 + 23] |= 0x20;  // the "this is the header" bit
         return t;
       }(),
       "APEv2 header where its footer belongs", "(absent)"},
      {"lyrics3 size not digits", [&] {
         bytes l = apeb::lyrics3({{"LYR", "x"}});
         // A Lyrics3v2 tag ends in six digits of size and the nine letters LYRICS200, 15 bytes
         // together, so this overwrites the first digit.
         l[l.size() - 15] = 'x';
         return l;
       }(),
       "Lyrics3v2 size not valid", "(absent)"},
      {"lyrics3 without its start", [&] {
         bytes l = apeb::lyrics3({{"LYR", "x"}});
         // The size at the end stays right and leads back to this very byte, where the opening
         // word no longer matches.
         l[0] = 'X';
         return l;
       }(),
       "Lyrics3v2 tag without LYRICSBEGIN", "(absent)"},
  };
  // Each row is read first and then refused for update. Reading must succeed with the damage
  // reported, since read_wv itself expects a return code of 0.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes tail = r.tail;
    // Four zero bytes between the items and the footer are ordinary padding. The byte 33 from the
    // end is the last of them, right before the 32-byte footer; making it 7 turns the padding into
    // unknown data. The row's empty `damage` stands for the message given below.
    if (std::string(r.name) == "data after the items") tail[tail.size() - 33] = 7;  // not zeros
    const bytes img = cat({audio, tail});
    const document d = read_wv(img);
    EXPECT_EQ(member(d, "damage"), *r.damage ? r.damage : "data after the last APEv2 item");
    EXPECT_EQ(values(d.tags, "title")[0], r.title);
    head_plan p;
    // Even a plain change of the title is refused, as rewriting the tag would lose what could not
    // be read. The message says "damaged tag", where a broken container gives "damaged file".
    EXPECT_EQ(plan_with(ll::wavpack_plan_update, img, tags({set("title", {"New"})}), &p), -1);
    EXPECT_TRUE(testutil::contains(id3_last_error(), "cannot update: damaged tag")) << id3_last_error();
  }
}

TEST(ApeDamage, ContainerHeadersReadAsFarAsTheyGoAndRefusedForUpdate) {
  bytes wv_cut = apeb::wavpack_file();
  // The first block's header survives the cut and gives the audio properties; its size no longer
  // fits the file.
  wv_cut.resize(100);  // the block says more
  bytes mac_cut = apeb::mac_file();
  // Cuts the end of the frames and leaves the headers whole, so the lengths they state add up to
  // more than the file has.
  mac_cut.resize(mac_cut.size() - 50);
  bytes ofr_size = apeb::ofr_file();
  // Raises two bytes of the main block's size, so that the block claims far more than the small
  // fixture holds.
  ofr_size[4] = 0xff;
  ofr_size[5] = 0xff;
  // Thirty seconds need a seek table long enough for a cut at 40 bytes to fall inside it, after a
  // complete header.
  bytes tta_cut = apeb::tta_file({.samples = 44100 * 30});
  tta_cut.resize(40);
  // The stream's mark, then a packet with its two-letter key and a single byte of size: no whole
  // packet comes before the tag that follows.
  bytes sv8 = cat({str_bytes("MPCK"), str_bytes("SH"), bytes{0xff}});
  struct row {
    const char* name;
    reader read;
    planner plan;
    bytes file;
    const char* damage;
  };
  const bytes tag = apeb::apev2({apeb::text("Title", {"T"})});
  const row rows[] = {
      {"wavpack block past the end", ll::wavpack_read_all, ll::wavpack_plan_update, wv_cut,
       "WavPack block runs past the end of the file"},
      {"monkey's frames past the end", ll::ape_read_all, ll::ape_plan_update, mac_cut,
       "Monkey's Audio frames run past the end of the file"},
      {"optimfrog main block past the end", ll::optimfrog_read_all, ll::optimfrog_plan_update, cat({ofr_size, tag}),
       "OptimFROG main block runs past the end of the file"},
      {"tta seek table past the end", ll::tta_read_all, ll::tta_plan_update, tta_cut,
       "TrueAudio seek table runs past the end of the file"},
      {"musepack packet not valid", ll::musepack_read_all, ll::musepack_plan_update, cat({sv8, tag}),
       "Musepack packet not valid"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const document d = read_with(r.read, r.file);
    EXPECT_EQ(member(d, "damage"), r.damage);
    // Damage does not take away the audio section; what the header told before the fault is still
    // reported.
    EXPECT_TRUE(d.has_audio);
    head_plan p;
    EXPECT_EQ(plan_with(r.plan, r.file, tags({set("title", {"New"})}), &p), -1);
    EXPECT_TRUE(testutil::contains(id3_last_error(), "cannot update: damaged file")) << id3_last_error();
  }
}

// ---- audio properties ---------------------------------------------------------------

TEST(ApeAudio, EachContainersHeader) {
  // What one header should give. `bits` is -1 for Musepack, which stores no sample width, and an
  // empty `profile` means that the container tells none.
  struct row {
    const char* name;
    reader read;
    bytes file;
    const char* format;
    const char* codec;
    int64_t rate;
    int channels, bits;
    int64_t samples, duration_ms;
    const char* profile;
  };
  // Durations are samples over rate, rounded to the nearest millisecond: 45504 samples at 44100 Hz
  // are 1031.8 ms and give 1032. Monkey's Audio counts whole frames and a shorter last one: three
  // frames of 73728 * 4 with 50 final blocks make 2 * 294912 + 50 = 589874 samples, 26752 ms at
  // 22050 Hz. Version 3.80 at the fast level has frames of 9216, so two with 16 final blocks give
  // 9232.
  const row rows[] = {
      {"wavpack", ll::wavpack_read_all, apeb::wavpack_file(), "wavpack", "wavpack", 44100, 2, 16, 44100, 1000,
       "lossless"},
      {"wavpack mono 24-bit hybrid", ll::wavpack_read_all,
       apeb::wavpack_file({.samples = 24000, .rate_index = 10, .mono = true, .bytes_per_sample = 3, .hybrid = true}),
       "wavpack", "wavpack", 48000, 1, 24, 24000, 500, "hybrid"},
      {"wavpack custom rate, 6 channels", ll::wavpack_read_all,
       apeb::wavpack_file({.samples = 50000, .rate_index = 15, .custom_rate = 50000, .channel_info = 6}), "wavpack",
       "wavpack", 50000, 6, 16, 50000, 1000, "lossless"},
      {"tta", ll::tta_read_all, apeb::tta_file({.channels = 1, .bits = 24, .rate = 48000, .samples = 96000}), "tta",
       "tta", 48000, 1, 24, 96000, 2000, ""},
      {"monkey's 3.99", ll::ape_read_all, apeb::mac_file(), "ape", "ape", 44100, 2, 16, 73728 * 4 + 1000, 6710,
       "Normal"},
      {"monkey's 3.97 extra high", ll::ape_read_all,
       apeb::mac_file({.version = 3970, .level = 4000, .channels = 1, .bits = 24, .rate = 22050, .frames = 3,
                       .final_blocks = 50}),
       "ape", "ape", 22050, 1, 24, 2 * 73728 * 4 + 50, 26752, "Extra High"},
      {"monkey's 3.80 fast", ll::ape_read_all,
       apeb::mac_file({.version = 3800, .level = 1000, .bits = 8, .frames = 2, .final_blocks = 16}), "ape", "ape",
       44100, 2, 8, 9216 + 16, 209, "Fast"},
      {"optimfrog", ll::optimfrog_read_all, apeb::ofr_file(), "optimfrog", "optimfrog", 44100, 2, 16, 44100, 1000,
       ""},
      {"optimfrog mono 24-bit", ll::optimfrog_read_all, apeb::ofr_file({.samples = 48000, .type = 5, .config = 0,
                                                                        .rate = 96000}),
       "optimfrog", "optimfrog", 96000, 1, 24, 48000, 500, ""},
      {"musepack sv7 gapless", ll::musepack_read_all, apeb::mpc_sv7(), "musepack", "musepack", 44100, 2, -1,
       40 * 1152 - 576, 1032, "SV7"},
      {"musepack sv7 48 kHz", ll::musepack_read_all, apeb::mpc_sv7({.rate_index = 1, .gapless = false}), "musepack",
       "musepack", 48000, 2, -1, 40 * 1152 - 576, 948, "SV7"},
      {"musepack sv5", ll::musepack_read_all, apeb::mpc_sv5(41, 5), "musepack", "musepack", 44100, 2, -1,
       40 * 1152 - 576, 1032, "SV5"},
      {"musepack sv4", ll::musepack_read_all, apeb::mpc_sv5(41, 4), "musepack", "musepack", 44100, 2, -1,
       40 * 1152 - 576, 1032, "SV4"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const document d = read_with(r.read, r.file);
    EXPECT_EQ(d.format, r.format);
    EXPECT_TRUE(d.has_audio);
    EXPECT_EQ(d.audio.codec, r.codec);
    EXPECT_EQ(d.audio.sample_rate, r.rate);
    EXPECT_EQ(d.audio.channels, r.channels);
    EXPECT_EQ(d.audio.bits_per_sample, r.bits);
    EXPECT_EQ(d.audio.samples, r.samples);
    EXPECT_EQ(d.audio.duration_ms, r.duration_ms);
    EXPECT_EQ(d.audio.profile, r.profile);
    EXPECT_EQ(member(d, "damage"), "(none)");
    EXPECT_GE(d.audio.bitrate_kbps, 0);  // known: a few bytes over seconds round to 0
  }
}

TEST(ApeAudio, AnId3v2TagInFrontIsKept) {
  const bytes id3 = id3b::id3v24({{"TIT2", id3b::utf8_text("Front")}});
  // Mono, where the fixture is otherwise stereo: the channel count below shows that the header was
  // really found behind the ID3v2 tag.
  const document wv = read_with(ll::wavpack_read_all, cat({id3, apeb::wavpack_file({.mono = true})}));
  EXPECT_EQ(member(wv, "id3"), "id3v2.4");
  EXPECT_EQ(wv.audio.channels, 1);
  EXPECT_EQ(member(wv, "damage"), "(none)");
  // The two tags are told apart by their place: the APEv2 tag at the end leads the document, the
  // ID3v2 tag in front is reported by its version and size.
  const bytes img = cat({id3, apeb::mac_file(), apeb::apev2({apeb::text("Title", {"Ape"})})});
  const document d = read_with(ll::ape_read_all, img);
  EXPECT_EQ(member(d, "id3"), "id3v2.4");
  EXPECT_EQ(member(d, "id3_bytes"), std::to_string(id3.size()));
  EXPECT_EQ(values(d.tags, "title"), list{"Ape"});
  EXPECT_EQ(d.audio.sample_rate, 44100);
  head_plan p;
  ASSERT_EQ(plan_with(ll::ape_plan_update, img, tags({set("title", {"New"})}), &p), 0) << id3_last_error();
  EXPECT_TRUE(p.head.empty());
  EXPECT_EQ(p.keep_from, 0u);  // the ID3v2 tag and the audio stay as they are
  // The kept range ends where the APEv2 tag begins; the new tag is written from there on as the
  // plan's trailer.
  EXPECT_EQ(p.keep_to, id3.size() + apeb::mac_file().size());
}

// ---- updates -------------------------------------------------------------------------

TEST(ApeUpdate, UnchangedItemsStayByteForByteInTheirOrder) {
  // Four items, one for each fate: `a` is changed, `b` and `c` must survive untouched, `d_` is
  // removed. The binary item and the read-only flag would show any rewriting of items that were
  // not asked about.
  const bytes a = apeb::text("TITLE", {"Old title"});
  const bytes b = apeb::binary("MP3GAIN_UNDO", bytes{1, 2, 3});
  const bytes c = apeb::text("Record Date", {"1999"}, 1);  // read-only item
  const bytes d_ = apeb::text("Artist", {"A"});
  const bytes img = cat({apeb::wavpack_file(), apeb::apev2({a, b, c, d_})});
  head_plan p;
  const bytes out = updated_wv(img, tags({set("title", {"New"}), set("album", {"Al"}), remove("artist")}), &p);
  // The audio is kept, never in the head.
  EXPECT_TRUE(p.head.empty());
  EXPECT_EQ(p.keep_from, 0u);
  // The kept range stops exactly at the end of the audio, so the old tag is replaced as a whole
  // even where its items are copied unchanged.
  EXPECT_EQ(p.keep_to, apeb::wavpack_file().size());
  const bytes items = items_of(out, out.size());
  // TITLE keeps its spelling and its place; the others their bytes.
  const bytes expect_start = cat({apeb::text("TITLE", {"New"}), b, c, apeb::text("Album", {"Al"})});
  // The body may be longer than the items because room can follow them, so the size is checked as
  // a lower bound and the comparison covers the beginning alone. Without this check the next line
  // could read past the end.
  ASSERT_GE(items.size(), expect_start.size());
  EXPECT_EQ(bytes(items.begin(), items.begin() + long(expect_start.size())), expect_start);
  const document d = read_wv(out);
  EXPECT_EQ(values(d.tags, "title"), list{"New"});
  EXPECT_EQ(values(d.tags, "album"), list{"Al"});
  EXPECT_EQ(values(d.tags, "artist"), list{"(absent)"});
  EXPECT_EQ(values(d.native, "Record Date"), list{"1999"});
}

TEST(ApeUpdate, RoomIsKeptWhereItFitsElseFreshPadding) {
  // The title is 19 letters long with 40 bytes of room behind it, and the ID3v1 tag repeats it, so
  // a change has to reach both tags.
  const bytes img = cat({apeb::wavpack_file(), apeb::apev2({apeb::text("Title", {"A fairly long title"})}, {.padding = 40}),
                         id3b::id3v1({.title = "A fairly long title"})});
  // Shorter: the same room, so the file keeps its length (in place).
  head_plan p;
  bytes out = updated_wv(img, tags({set("title", {"Short"})}), &p);
  // "Short" is 14 letters less, so the room grows from 40 to 54 bytes and the tag keeps its size.
  EXPECT_EQ(out.size(), img.size());
  EXPECT_EQ(p.keep_to + p.trailer.size(), img.size());
  // The ID3v1 tag is the last 128 bytes and its title starts after the three letters TAG, 125
  // bytes before the end.
  EXPECT_EQ(std::string(out.end() - 125, out.end() - 120), "Short");  // ID3v1 follows
  // Longer than the room: fresh padding.
  out = updated_wv(img, tags({set("title", {std::string(200, 'x')})}), &p);
  const document d = read_wv(out);
  // The new title needs 181 bytes more and the room was 40, so the tag grows and gets new padding.
  // Its amount is worked out from the size of the file before the update.
  EXPECT_EQ(member(d, "padding"), std::to_string(ll::fresh_padding(img.size())));
  EXPECT_EQ(values(d.tags, "title"), list{std::string(200, 'x')});
  EXPECT_EQ(member(d, "id3v1"), "true");
  // A file without a tag gets one after its audio, before its ID3v1 tag.
  const bytes bare = cat({apeb::wavpack_file(), id3b::id3v1({.title = "x"})});
  out = updated_wv(bare, tags({set("artist", {"New"})}), &p);
  // The ID3v1 tag is not in the kept range: it moves behind the new APEv2 tag and is written again
  // as part of the trailer.
  EXPECT_EQ(p.keep_to, apeb::wavpack_file().size());
  EXPECT_EQ(values(read_wv(out).tags, "artist"), list{"New"});
  EXPECT_EQ(std::string(out.end() - 128, out.end() - 125), "TAG");
}

TEST(ApeUpdate, TrackAndDiscKeepTheFilesConvention) {
  // `items` is the tag before the change, and an empty list means a file without a tag. `want`
  // holds the items expected at the start of the new tag, in their order.
  struct row {
    const char* name;
    std::vector<bytes> items;
    change_set cs;
    std::vector<bytes> want;  // the items after
  };
  // A total stored inside the number is changed there: "3/12" becomes "4/12" when the number alone
  // is set. Where the file has an item of its own for the total, that item is changed under its
  // own name. Removing the number from "1/2" leaves a total with no number to join, so it moves to
  // DISCTOTAL.
  const row rows[] = {
      {"new number and total", {}, tags({set("tracknumber", {"3"}), set("totaltracks", {"12"})}),
       {apeb::text("Track", {"3/12"})}},
      {"total inside the number", {apeb::text("Track", {"3/12"})}, tags({set("tracknumber", {"4"})}),
       {apeb::text("Track", {"4/12"})}},
      {"total removed", {apeb::text("Track", {"3/12"})}, tags({remove("totaltracks")}), {apeb::text("Track", {"3"})}},
      {"total of its own", {apeb::text("TRACKNUMBER", {"3"}), apeb::text("TOTALTRACKS", {"12"})},
       tags({set("totaltracks", {"13"})}), {apeb::text("TRACKNUMBER", {"3"}), apeb::text("TOTALTRACKS", {"13"})}},
      {"number removed, total stays", {apeb::text("Disc", {"1/2"})}, tags({remove("discnumber")}),
       {apeb::text("DISCTOTAL", {"2"})}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes img = cat({apeb::wavpack_file(), r.items.empty() ? bytes{} : apeb::apev2(r.items)});
    const bytes out = updated_wv(img, r.cs);
    bytes want;
    for (const bytes& w : r.want) testutil::append(want, w);
    const bytes items = items_of(out, out.size());
    // Compared as hex so that a failure prints readable bytes. The shorter length is taken because
    // padding may follow the items; should the items come out too short, the comparison fails
    // instead of reading past them.
    EXPECT_EQ(testutil::hex(bytes(items.begin(), items.begin() + long(std::min(items.size(), want.size())))),
              testutil::hex(want));
  }
}

TEST(ApeUpdate, PerformersShareOneItem) {
  // The value without a role stands between two that have one, which shows whether the places of
  // the others are kept.
  const bytes img = cat({apeb::wavpack_file(), apeb::apev2({apeb::text("Performer", {"Ann (guitar)", "Choir", "Bob (drums)"})})});
  const bytes out = updated_wv(img, tags({set("performer:guitar", {"Cat", "Dan"}), set("performer:bass", {"Eve"})}));
  // The new guitarists take Ann's place in the list, Choir and Bob stay where they were, and the
  // new role goes to the end. The two changes are merged into one item and not written as two.
  EXPECT_TRUE(contains(out, apeb::text("Performer", {"Cat (guitar)", "Dan (guitar)", "Choir", "Bob (drums)", "Eve (bass)"})));
  const document d = read_wv(out);
  EXPECT_EQ(values(d.tags, "performer:guitar"), (list{"Cat", "Dan"}));
  EXPECT_EQ(values(d.native, "Performer"), list{"Choir"});
}

TEST(ApeUpdate, NativeFieldsAndTheirRefusals) {
  // One native item of each kind: text, binary, locator and picture. The refusals below depend on
  // the kind of item that a name refers to.
  const bytes img = cat({apeb::wavpack_file(),
                         apeb::apev2({apeb::text("Record Date", {"1999"}), apeb::binary("Blob", bytes{1}),
                                      apeb::locator("Link", "http://a"), apeb::cover("Cover Art (Front)", "", png)})});
  // Set in any letter case: the stored spelling stays; a locator stays one.
  const bytes out = updated_wv(img, tags({}, {set("record date", {"2000"}), set("Link", {"http://b"}),
                                             set("New Item", {"x"}), remove("Blob")}));
  // The change named it "record date"; the item is matched without regard to case and written
  // under the name it already had.
  EXPECT_TRUE(contains(out, apeb::text("Record Date", {"2000"})));
  EXPECT_TRUE(contains(out, apeb::locator("Link", "http://b")));
  EXPECT_TRUE(contains(out, apeb::text("New Item", {"x"})));
  EXPECT_EQ(values(read_wv(out).native, "Blob"), list{"(absent)"});
  struct row {
    const char* name;
    change_set cs;
    const char* message;
  };
  // A native change may not go round a rule of its own: a name belonging to a common key is sent
  // to tags, a picture to pictures, and text may not replace binary data. The last row comes from
  // the other side: a common key whose item name would hold letters outside ASCII.
  const row rows[] = {
      {"a common key's name", tags({}, {set("Year", {"1"})}), "Year is the common key date: set it under tags"},
      {"a key no item can have", tags({}, {set("TAG", {"1"})}), "not an APEv2 item key: TAG"},
      {"a key too short", tags({}, {set("x", {"1"})}), "not an APEv2 item key: x"},
      {"a binary item set to text", tags({}, {set("blob", {"1"})}), "native field blob is binary, not text"},
      {"a picture", tags({}, {remove("Cover Art (Front)")}), "Cover Art (Front) is a picture: change pictures"},
      {"a Lyrics3v2 field", tags({}, {set("LYRICS3:LYR", {"x"})}), "Lyrics3v2 fields can only be removed"},
      {"a key with no ASCII name", tags({set("comment:caf\xc3\xa9", {"x"})}), "no APEv2 item can be named Comment:caf"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    head_plan p;
    EXPECT_EQ(plan_with(ll::wavpack_plan_update, img, r.cs, &p), -1);
    // The message is checked in part, so the text around it may change without breaking the test.
    EXPECT_TRUE(testutil::contains(id3_last_error(), r.message)) << id3_last_error();
  }
}

TEST(ApeUpdate, PicturesAreTheCoverItems) {
  const bytes front = apeb::cover("Cover Art (Front)", "cover.png", png);
  const bytes img = cat({apeb::wavpack_file(), apeb::apev2({apeb::text("Title", {"T"}), front,
                                                            apeb::cover("Cover Art (Back)", "", jpeg),
                                                            apeb::text("Artist", {"A"})})});
  // With has_pictures set, the list is the complete new set in its new order: a picture not named
  // in it is dropped, and an empty list removes them all.
  auto with = [](std::vector<picture_change> pics) {
    change_set cs;
    cs.has_pictures = true;
    cs.pictures = std::move(pics);
    return cs;
  };
  // A kept picture refers to one in the file by index and carries no bytes; keep0 relies on the
  // index being 0 when not set. A new picture brings its data, MIME type and type.
  picture_change keep0, keep1, fresh;
  keep0.keep = true;
  keep1.keep = true;
  keep1.index = 1;
  fresh.data = std::string(jpeg.begin(), jpeg.end());
  fresh.mime = "image/jpeg";
  fresh.type = 8;
  // Reordered, one added: the items where the first was, the kept ones byte for byte.
  bytes out = updated_wv(img, with({keep1, fresh, keep0}));
  document d = read_wv(out);
  ASSERT_EQ(d.pictures.size(), 3u);
  // Types 4, 8, 3 are the order asked for: the old second picture, the new one, the old first.
  EXPECT_EQ(d.pictures[0].type, 4);
  EXPECT_EQ(d.pictures[1].type, 8);
  EXPECT_EQ(d.pictures[1].description, "Cover Art (Artist).jpg");  // the name Picard writes
  EXPECT_EQ(d.pictures[2].type, 3);
  EXPECT_TRUE(contains(out, front));
  const bytes items = items_of(out, out.size());
  // Title stood before the covers and still comes first, so the pictures were put back in their
  // old place and not moved to the front.
  EXPECT_EQ(bytes(items.begin(), items.begin() + long(apeb::text("Title", {"T"}).size())), apeb::text("Title", {"T"}));
  // All gone.
  out = updated_wv(img, with({}));
  d = read_wv(out);
  EXPECT_TRUE(d.pictures.empty());
  // The item behind the covers survives their removal.
  EXPECT_EQ(values(d.tags, "artist"), list{"A"});
  // Refused: two of one type, a MIME type the bytes do not show.
  picture_change front_again = fresh;
  front_again.type = 3;
  head_plan p;
  // The type decides the item's name, and a tag may not have two items of one name, so a kept
  // front cover and a new one of type 3 collide.
  EXPECT_EQ(plan_with(ll::wavpack_plan_update, img, with({keep0, front_again}), &p), -1);
  EXPECT_TRUE(testutil::contains(id3_last_error(), "two pictures named Cover Art (Front)")) << id3_last_error();
  picture_change lying = fresh;
  // The data is still the JPEG. An APEv2 cover item has no field for a MIME type, so a wrong one
  // could not be stored and is refused.
  lying.mime = "image/png";
  EXPECT_EQ(plan_with(ll::wavpack_plan_update, img, with({lying}), &p), -1);
  EXPECT_TRUE(testutil::contains(id3_last_error(), "told by its bytes")) << id3_last_error();
}

TEST(ApeUpdate, ApeV1IsWrittenAsApeV2AndNothingChangedWritesNothing) {
  const bytes img = cat({apeb::wavpack_file(), apeb::apev2({apeb::text("Title", {"Old"}), apeb::text("X Y", {"1"})},
                                                           {.version = 1000})});
  head_plan p;
  // Setting the title to the value it has leaves nothing to write; the older tag version alone is
  // no reason to rewrite the tag.
  ASSERT_EQ(plan_with(ll::wavpack_plan_update, img, tags({set("title", {"Old"})}), &p), 0);
  EXPECT_TRUE(p.unchanged);
  const bytes out = updated_wv(img, tags({set("title", {"New"})}));
  const document d = read_wv(out);
  EXPECT_EQ(member(d, "kind"), "apev2");
  EXPECT_EQ(values(d.native, "X Y"), list{"1"});
  // The new tag begins right after the audio, and an APEv1 tag has no header, so finding the mark
  // at this offset shows the change of version.
  EXPECT_EQ(std::memcmp(out.data() + apeb::wavpack_file().size(), "APETAGEX", 8), 0);  // now with a header
}

// ---- beside an ID3v2 tag (MP3) ---------------------------------------------------------------

TEST(ApeBeside, Mp3ItemsUnderApeAndTheKeysTheId3TagLacks) {
  const bytes id3 = id3b::id3v24({{"TIT2", id3b::utf8_text("Id3 title")}});
  const bytes frame = {0xff, 0xfb, 0x90, 0x64};
  const bytes audio = cat({frame, bytes(413, 0)});
  // Title is also in the ID3v2 tag, REPLAYGAIN_TRACK_GAIN is a common key that tag lacks,
  // MP3GAIN_MINMAX has no common key, and the cover is binary: the four ways an item can fare
  // beside an ID3v2 tag.
  const bytes ape = apeb::apev2({apeb::text("Title", {"Ape title"}), apeb::text("REPLAYGAIN_TRACK_GAIN", {"-3 dB"}),
                                 apeb::text("MP3GAIN_MINMAX", {"100,200"}),
                                 apeb::cover("Cover Art (Front)", "", png)});
  // The ETT field is stored as Latin-1, where 0xe9 is one letter; it has to come out as UTF-8.
  const bytes lyr = apeb::lyrics3({{"IND", "10"}, {"LYR", "[00:01]la"}, {"ETT", "Caf\xe9"}});
  const bytes v1 = id3b::id3v1({.title = "V1", .artist = "V1 artist"});
  // Both orders of the two tags run through the same checks, since an update must keep whichever
  // the file has.
  for (bool lyrics_first : {false, true}) {
    SCOPED_TRACE(lyrics_first ? "lyrics3 before ape" : "ape before lyrics3");
    const bytes img = lyrics_first ? cat({id3, audio, lyr, ape, v1}) : cat({id3, audio, ape, lyr, v1});
    const document d = read_with(ll::mp3_read_all, img);
    EXPECT_EQ(member(d, "apev2"), "true");
    EXPECT_EQ(member(d, "lyrics3v2"), "true");
    EXPECT_EQ(values(d.tags, "title"), list{"Id3 title"});  // the ID3v2 tag's
    EXPECT_EQ(values(d.tags, "replaygain_track_gain"), list{"-3 dB"});
    // The order of precedence shows in three keys: the title comes from the ID3v2 tag, the gain
    // from the APEv2 tag and the artist, which neither has, from the ID3v1 tag.
    EXPECT_EQ(values(d.tags, "artist"), list{"V1 artist"});
    EXPECT_EQ(values(d.native, "APE:MP3GAIN_MINMAX"), list{"100,200"});
    // One byte more than the picture: the item's value begins with an empty file name and its NUL.
    // Beside an ID3v2 tag the cover is shown whole as binary data, not as one of the document's
    // pictures.
    EXPECT_EQ(values(d.native, "APE:Cover Art (Front)"), list{"(binary " + std::to_string(png.size() + 1) + ")"});
    // An item hidden behind the ID3v2 tag's value is not listed as a native field either.
    EXPECT_EQ(values(d.native, "APE:Title"), list{"(absent)"});
    EXPECT_EQ(values(d.native, "LYRICS3:LYR"), list{"[00:01]la"});
    EXPECT_EQ(values(d.native, "LYRICS3:ETT"), list{"Caf\u00e9"});
    EXPECT_TRUE(d.pictures.empty());

    // An APE: field and a common key its items hold: the order of the
    // tags at the end stays, the ID3v1 tag follows.
    head_plan p;
    // Changes three of the tags in one plan. The gain goes back to the APEv2 item it was read from
    // and does not become an ID3v2 frame.
    ASSERT_EQ(plan_with(ll::mp3_plan_update, img,
                        tags({set("replaygain_track_gain", {"-4 dB"}), set("artist", {"New artist"})},
                             {set("APE:MP3GAIN_MINMAX", {"1,2"}), remove("APE:cover art (front)")}),
                        &p),
              0)
        << id3_last_error();
    const bytes out = applied(img, p);
    const document n = read_with(ll::mp3_read_all, out);
    EXPECT_EQ(values(n.tags, "replaygain_track_gain"), list{"-4 dB"});
    EXPECT_EQ(values(n.tags, "artist"), list{"New artist"});
    EXPECT_EQ(values(n.native, "APE:MP3GAIN_MINMAX"), list{"1,2"});
    EXPECT_EQ(values(n.native, "APE:Cover Art (Front)"), list{"(absent)"});  // named in another case
    ll::apev2::tail t;
    ASSERT_TRUE(ll::apev2::locate_tail(out.data(), out.size(), 0, nullptr, ll::fetch_scope::values, -1, &t));
    EXPECT_EQ(t.ape_first, !lyrics_first);
    // The Lyrics3v2 tag is copied whole, though the APEv2 tag next to it has changed its size.
    EXPECT_TRUE(contains(out, lyr));
    EXPECT_TRUE(contains(out, apeb::text("REPLAYGAIN_TRACK_GAIN", {"-4 dB"})));
    EXPECT_TRUE(contains(out, apeb::text("Title", {"Ape title"})));  // hidden behind TIT2, kept
    // In the ID3v1 tag the artist follows TAG and 30 bytes of title, so it starts 33 bytes in, 95
    // before the end, and "New artist" takes 10.
    EXPECT_EQ(std::string(out.end() - 95, out.end() - 85), "New artist");

    // Lyrics3v2 fields are only removed: the tag keeps the others in
    // their order, and goes with the last.
    EXPECT_EQ(plan_with(ll::mp3_plan_update, img, tags({}, {set("LYRICS3:LYR", {"x"})}), &p), -1);
    EXPECT_TRUE(testutil::contains(id3_last_error(), "Lyrics3v2 fields can only be removed")) << id3_last_error();
    // Planned on `img` again, not on the updated file, so the old APEv2 and ID3v1 values are
    // expected below.
    ASSERT_EQ(plan_with(ll::mp3_plan_update, img, tags({}, {remove("LYRICS3:LYR")}), &p), 0) << id3_last_error();
    const document fewer = read_with(ll::mp3_read_all, applied(img, p));
    EXPECT_EQ(values(fewer.native, "LYRICS3:LYR"), list{"(absent)"});
    EXPECT_EQ(values(fewer.native, "LYRICS3:ETT"), list{"Caf\u00e9"});
    EXPECT_EQ(values(fewer.native, "APE:MP3GAIN_MINMAX"), list{"100,200"});
    EXPECT_EQ(values(fewer.tags, "artist"), list{"V1 artist"});
    ASSERT_EQ(plan_with(ll::mp3_plan_update, img,
                        tags({}, {remove("LYRICS3:LYR"), remove("LYRICS3:ETT"), remove("LYRICS3:IND")}), &p),
              0)
        << id3_last_error();
    const bytes none = applied(img, p);
    EXPECT_EQ(member(read_with(ll::mp3_read_all, none), "lyrics3v2"), "(none)");
    // Looks for the bare letters, so neither an empty tag nor a leftover start or end mark would
    // pass.
    EXPECT_FALSE(contains(none, bytes{'L', 'Y', 'R', 'I', 'C', 'S'}));
    EXPECT_TRUE(contains(none, ape));
  }
}

TEST(ApeBeside, ALargeApeTagComesAlongWhenTheId3v1TagChanges) {
  // Small tags before a changed ID3v1 tag stay in the kept range; a large
  // one goes in the trailer, where the read-back check sees all of it.
  const bytes id3 = id3b::id3v23({{"TIT2", id3b::latin1_text("T")}});
  const bytes audio = cat({bytes{0xff, 0xfb, 0x90, 0x64}, bytes(413, 0)});
  const bytes v1 = id3b::id3v1({.title = "T"});
  // One cover small enough for its tag to stay in the kept range and one far too large for that.
  for (size_t cover : {size_t(100), size_t(300000)}) {
    SCOPED_TRACE(cover);
    const bytes ape = apeb::apev2({apeb::cover("Cover Art (Front)", "", cat({png, bytes(cover, 1)}))});
    const bytes img = cat({id3, audio, ape, v1});
    head_plan p;
    ASSERT_EQ(plan_with(ll::mp3_plan_update, img, tags({set("title", {"New"})}), &p), 0) << id3_last_error();
    // With the small cover the trailer is just the new ID3v1 tag of 128 bytes; with the large one
    // the whole APEv2 tag stands in front of it. The 1000 merely tells the two runs apart and is
    // not the library's limit.
    EXPECT_EQ(p.trailer.size(), cover < 1000 ? 128u : ape.size() + 128);
    const document n = read_with(ll::mp3_read_all, applied(img, p));
    EXPECT_EQ(values(n.tags, "title"), list{"New"});
    // The size proves that the cover came through by either route: 33 bytes of PNG, 100 of filler
    // and the NUL make 134 in the first run.
    EXPECT_EQ(values(n.native, "APE:Cover Art (Front)"), list{"(binary " + std::to_string(png.size() + cover + 1) + ")"});
  }
}

TEST(ApeBeside, AnApeFieldAloneChangesOnlyTheEnd) {
  const bytes id3 = id3b::id3v23({{"TIT2", id3b::latin1_text("T")}});
  // There is no tag at the end, so setting an APE: field has to create one.
  const bytes img = cat({id3, bytes{0xff, 0xfb, 0x90, 0x64}, bytes(413, 0)});
  head_plan p;
  ASSERT_EQ(plan_with(ll::mp3_plan_update, img, tags({}, {set("APE:MP3GAIN_MINMAX", {"1,2"})}), &p), 0)
      << id3_last_error();
  EXPECT_FALSE(p.unchanged);
  EXPECT_EQ(p.head, bytes(id3.begin(), id3.end()));  // the ID3v2 tag as it was
  // The whole old file end is kept and the new APEv2 tag is appended after it.
  EXPECT_EQ(p.keep_to, img.size());
  const document n = read_with(ll::mp3_read_all, applied(img, p));
  EXPECT_EQ(values(n.native, "APE:MP3GAIN_MINMAX"), list{"1,2"});
  EXPECT_EQ(member(n, "apev2"), "true");
  // A damaged APEv2 tag is kept as it is, and refused only when asked to change.
  const bytes bad = cat({img, apeb::apev2({apeb::text("X", {"1"})}, {.count = 3})});
  // The footer counts three items where there is one. The title belongs to the ID3v2 tag, so the
  // plan can carry the damaged tag along without interpreting it.
  ASSERT_EQ(plan_with(ll::mp3_plan_update, bad, tags({set("title", {"New"})}), &p), 0) << id3_last_error();
  EXPECT_EQ(plan_with(ll::mp3_plan_update, bad, tags({}, {set("APE:X", {"2"})}), &p), -1);
  EXPECT_TRUE(testutil::contains(id3_last_error(), "damaged tag")) << id3_last_error();
}

// ---- TrueAudio, both ways ------------------------------------------------------------------

TEST(ApeTta, Id3v2InFrontMakesItAnMp3LikeFile) {
  const bytes tta = apeb::tta_file();
  // The item "encoder" is checked as a common key, beside the title.
  const bytes ape = apeb::apev2({apeb::text("Title", {"Ape"}), apeb::text("encoder", {"Lavf"})});
  // Without an ID3v2 tag the APEv2 tag is the file's.
  document d = read_with(ll::tta_read_all, cat({tta, ape}));
  EXPECT_EQ(d.format, "tta");
  EXPECT_EQ(member(d, "kind"), "apev2");
  EXPECT_EQ(values(d.tags, "title"), list{"Ape"});
  EXPECT_EQ(values(d.tags, "encoder"), list{"Lavf"});
  // With one, the ID3v2 tag leads and the APEv2 items sit beside it.
  const bytes id3 = id3b::id3v24({{"TIT2", id3b::utf8_text("Id3")}});
  // The title is in both tags with different values, and Other is in the APEv2 tag alone, so the
  // roles of the two tags can be read off the result.
  const bytes img = cat({id3, tta, apeb::apev2({apeb::text("Title", {"Ape"}), apeb::text("Other", {"o"})})});
  d = read_with(ll::tta_read_all, img);
  // The format still follows the audio; it is `kind` that changes with the leading tag.
  EXPECT_EQ(d.format, "tta");
  EXPECT_EQ(member(d, "kind"), "id3v2.4");
  EXPECT_EQ(values(d.tags, "title"), list{"Id3"});
  EXPECT_EQ(values(d.native, "APE:Other"), list{"o"});
  // The audio header is found behind the ID3v2 tag, whose size has to be skipped first.
  EXPECT_EQ(d.audio.sample_rate, 44100);
  EXPECT_EQ(d.audio.duration_ms, 1000);
  head_plan p;
  ASSERT_EQ(plan_with(ll::tta_plan_update, img, tags({set("title", {"New"})}), &p), 0) << id3_last_error();
  // The ID3v2 tag is written anew in the head, unlike in a Monkey's Audio file, where a tag in
  // front is kept as it is and the title goes to the APEv2 tag.
  EXPECT_EQ(std::memcmp(p.head.data(), "ID3", 3), 0);
  EXPECT_EQ(values(read_with(ll::tta_read_all, applied(img, p)).tags, "title"), list{"New"});
}

}  // namespace
