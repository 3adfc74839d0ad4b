// Tests of the ASF side of the lossless family (formats/asf/) over byte
// fixtures: the header walk and the damage it names, attributes of the
// four objects read into one document with their types rendered as text,
// the audio of File Properties and Stream Properties, and update plans
// that put each value where it belongs, keep every other object byte for
// byte, keep the header's size with its Padding Object, and never touch
// the Data Object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "asf_builder.h"
#include "formats/format.h"
#include "model/document.h"
#include "plan_testutil.h"
#include "testutil.h"

namespace {

using asfb::attr;
using asfb::text;
using asfb::typed;
using asfb::utf16;
using mirelune::lossless::change_set;
using mirelune::lossless::document;
using mirelune::lossless::field;
using mirelune::lossless::field_change;
using mirelune::lossless::head_plan;
using mirelune::lossless::picture_change;
using plantest::applied;
using plantest::member;
using testutil::bytes;
using testutil::le;
namespace ll = mirelune::lossless;

// ---- helpers -----------------------------------------------------------------

document read_doc(const bytes& img, int want_picture = -1) {
  // The index picks the one picture whose bytes are loaded into the document. The default of -1
  // names none, so most tests see a picture's type, size and dimensions without its data.
  return plantest::read_copy(ll::asf_read_all, img, nullptr, want_picture);
}

// Passes the planner's own result through: 0 with the plan filled in, or -1 with the reason in
// id3_last_error(). The refusal tests rely on both.
int plan_of(const bytes& img, const change_set& cs, head_plan* plan) {
  return plantest::plan_copy(ll::asf_plan_update, img, cs, plan);
}

// Uses EXPECT, not ASSERT, because an ASSERT can't return from a function that has a result. After
// a parse error the test goes on with whatever was parsed, and the message shows the JSON at
// fault.
change_set changes(const std::string& json) {
  change_set cs;
  EXPECT_EQ(ll::parse_changes(json.c_str(), &cs), 0) << id3_last_error() << " in " << json;
  return cs;
}

// The new file of a plan, which must succeed.
bytes updated(const bytes& img, const std::string& json, head_plan* out = nullptr) {
  head_plan p;
  change_set cs = changes(json);
  EXPECT_EQ(plan_of(img, cs, &p), 0) << id3_last_error();
  // The plan is handed out so that a test can check its sizes, or grow its padding and apply it
  // again to the same input.
  if (out) *out = p;
  return applied(img, p);
}

// "key=v1|v2" per field; binary fields as "key={N}".
std::vector<std::string> lines(const std::vector<field>& fs) {
  std::vector<std::string> out;
  for (const field& f : fs) {
    std::string s = f.key + "=";
    if (f.binary) {
      s += "{" + std::to_string(f.binary_bytes) + "}";
    } else {
      // The separator goes in front of the second and later values, so First and Second give
      // "First|Second" and a single value has no bar.
      for (size_t i = 0; i < f.values.size(); i++) s += (i ? "|" : "") + f.values[i];
    }
    out.push_back(s);
  }
  return out;
}

// Starts at the highest byte and shifts down: 2C 01 followed by six zeros gives 1, then 1 << 8 |
// 0x2C = 300. Eight bytes must be there from `at` on.
uint64_t le64_at(const bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | b[at + size_t(i)];
  return v;
}

// The objects of a file's header, as (GUID text of the first four bytes,
// whole bytes), the Header Extension's after it, indented.
struct obj {
  std::string id;
  // Holds the 24-byte head as well as the body, so comparing two of these also compares their
  // GUIDs and sizes.
  bytes data;
};
// Lists a header in file order, a parent before its children. It steps by the sizes the file
// states without checking them, so it is meant for sound files such as the builder's or a finished
// update's, not for the damage cases.
std::vector<obj> objects_of(const bytes& f) {
  std::vector<obj> out;
  const uint64_t size = le64_at(f, 16);
  // A std::function and not a plain lambda, since the walk calls itself by name for the Header
  // Extension's children.
  std::function<void(size_t, size_t, const std::string&)> walk = [&](size_t at, size_t end, const std::string& ind) {
    // An object's head is a 16-byte GUID and an 8-byte size; fewer than 24 bytes left can't hold
    // another.
    while (at + 24 <= end) {
      const uint64_t n = le64_at(f, at + 16);
      char id[16];
      // A GUID's first field is stored little-endian, so bytes 3 to 0 are printed to match its
      // usual text form. Eight digits and the NUL fit in the buffer.
      std::snprintf(id, sizeof id, "%02X%02X%02X%02X", f[at + 3], f[at + 2], f[at + 1], f[at]);
      out.push_back({ind + id, bytes(f.begin() + long(at), f.begin() + long(at + n))});
      // The children start 46 bytes in: the 24-byte head, a reserved GUID of 16, 2 reserved bytes
      // and the 4-byte data size.
      if (std::string(id) == "5FBF03B5") walk(at + 46, at + n, ind + " ");
      at += size_t(n);
    }
  };
  // The first object stands 30 bytes in: the Header Object's own 24-byte head, a 4-byte object
  // count and 2 reserved bytes. Many offsets below are built on this 30.
  walk(30, size_t(size), "");
  return out;
}

// A nested object keeps its leading space, so an Extension with a Library in it reads "5FBF03B5,
// 44231C94". The expected strings compare order and nesting at once.
std::string ids(const bytes& f) {
  std::string s;
  for (const obj& o : objects_of(f)) s += (s.empty() ? "" : ",") + o.id;
  return s;
}

// The bytes from the Data Object on.
bytes data_part(const bytes& f) { return bytes(f.begin() + long(le64_at(f, 16)), f.end()); }

// Just the start of a PNG, enough for the reader to find the width of 40 and the height of 30 that
// the read test expects.
const bytes png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                   0, 0, 0, 40, 0, 0, 0, 30, 8, 2, 0, 0, 0, 1, 2, 3, 4};

// A file as TagLib and mutagen make them: the five texts, a typed
// Extended Content Description, a stream's attribute in the Metadata
// object and a second value, a large picture and a language's value in
// the Library.
bytes rich(size_t pad = 0) {
  // The 70000-byte picture has to sit in the Library: an Extended Content Description states a
  // value's length in 16 bits, at most 65535, while the Library uses 32. Tests depend on the order
  // of these objects and attributes, some of them by index.
  std::vector<bytes> objs = {
      asfb::file_properties(30'180'000, 0),
      asfb::extension({asfb::metadata({typed("IsVBR", asfb::boolean, le(1, 2), 1)}),
                       asfb::library({text("WM/Composer", "Second"),
                                      typed("WM/Picture", asfb::byte_array,
                                            asfb::picture(4, "image/png", "back", bytes(70000, 7))),
                                      text("WM/Lyrics", "la la", 0, 1)})}),
      asfb::content({"Caf\u00e9", "Art", "(c) 2020", "a comment", "PG"}),
      asfb::ecd({text("WM/AlbumTitle", "Album"), typed("WM/TrackNumber", asfb::dword, le(3, 4)),
                 text("WM/PartOfSet", "1/2"), typed("WM/IsCompilation", asfb::boolean, le(1, 4)),
                 text("WM/Composer", "First"), text("MYFIELD", "x"),
                 typed("WM/EncodingTime", asfb::qword, le(132000000000000000ull, 8)),
                 typed("WM/MediaClassPrimaryID", asfb::guid_type,
                       asfb::guid("D1607DBC-E323-4BE2-86A1-48A42A28441E")),
                 typed("Blob", asfb::byte_array, bytes(9, 1)),
                 typed("WM/Picture", asfb::byte_array, asfb::picture(3, "image/png", "front", png)),
                 typed("WM/SharedUserRating", asfb::dword, le(99, 4)),
                 typed("Word", asfb::word, le(513, 2))}),
      asfb::stream_audio(0x161, 2, 44100, 16000, 16)};
  // With 0 there is no Padding Object at all, not an empty one. That leaves the five objects the
  // read test counts.
  if (pad) objs.push_back(asfb::padding(pad));
  return asfb::asf(objs, 300);
}

// ---- reading -------------------------------------------------------------------

TEST(AsfRead, EveryObjectsAttributesWithTheirTypesAsText) {
  const document d = read_doc(rich());
  EXPECT_EQ(d.format, "asf");
  // Composer reads First and then Second although the Library with Second comes earlier in the
  // file: the Extended Content Description is taken before the Library. The one text "1/2" of
  // WM/PartOfSet becomes two fields, discnumber and totaldiscs.
  EXPECT_EQ(lines(d.tags), (std::vector<std::string>{
                               "title=Caf\u00e9", "artist=Art", "copyright=(c) 2020",
                               "comment=a comment", "album=Album", "tracknumber=3", "discnumber=1",
                               "totaldiscs=2", "compilation=1", "composer=First|Second", "rating=99"}));
  // What has no common key, or belongs to one stream or a second language, stays native, with the
  // stream or language in brackets after the name. So the lyrics of language 1 don't become the
  // lyrics tag, and the Content Description's Rating stays apart from the rating tag.
  EXPECT_EQ(lines(d.native),
            (std::vector<std::string>{"Rating=PG", "MYFIELD=x", "WM/EncodingTime=132000000000000000",
                                      "WM/MediaClassPrimaryID=D1607DBC-E323-4BE2-86A1-48A42A28441E",
                                      "Blob={9}", "Word=513", "IsVBR[stream=1]=1", "WM/Lyrics[lang=1]=la la"}));
  // The same order holds for pictures: the front cover of the Extended Content Description has
  // index 0, the back cover of the Library index 1. The picture updates below name them by these
  // numbers.
  ASSERT_EQ(d.pictures.size(), 2u);
  EXPECT_EQ(d.pictures[0].type, 3);
  EXPECT_EQ(d.pictures[0].mime, "image/png");
  EXPECT_EQ(d.pictures[0].description, "front");
  EXPECT_EQ(d.pictures[0].bytes, png.size());
  EXPECT_EQ(d.pictures[0].width, 40u);
  EXPECT_EQ(d.pictures[0].height, 30u);
  EXPECT_EQ(d.pictures[1].type, 4);
  EXPECT_EQ(d.pictures[1].bytes, 70000u);
  EXPECT_EQ(member(d, "kind"), "asf");
  // Counts the header's direct children; the Metadata and Library objects inside the Extension are
  // not added.
  EXPECT_EQ(member(d, "objects"), "5");
  EXPECT_EQ(member(d, "damage"), "(none)");
  // The audio: play duration less preroll, WAVEFORMATEX.
  ASSERT_TRUE(d.has_audio);
  EXPECT_EQ(d.audio.codec, "wmav2");
  // The play duration is in units of 100 ns: 30,180,000 / 10,000 = 3018 ms, with no preroll to
  // take off.
  EXPECT_EQ(d.audio.duration_ms, 3018);
  EXPECT_EQ(d.audio.sample_rate, 44100);
  EXPECT_EQ(d.audio.channels, 2);
  // From the average bytes per second: 16000 * 8 / 1000 = 128.
  EXPECT_EQ(d.audio.bitrate_kbps, 128);
  EXPECT_EQ(d.audio.bits_per_sample, -1);  // lossy
  // The picture asked for comes with its bytes.
  EXPECT_EQ(read_doc(rich(), 1).pictures[1].data, std::string(70000, '\x07'));
}

TEST(AsfRead, CodecsDurationAndTheValueTypes) {
  struct audio_case {
    uint16_t tag;
    // The two differ in unit: the play duration counts 100 ns steps, the preroll milliseconds.
    uint64_t play, preroll;
    uint32_t flags;
    const char* codec;
    int64_t ms;
    int bits;
  };
  // With a preroll of 1500 the 50,000,000 units give 5000 - 1500 = 3500 ms. In the sixth case 1000
  // - 3000 would be negative, so the duration is unknown. The last tag is not a known codec: its
  // name stays empty while the other properties are still read.
  const audio_case cases[] = {
      {0x160, 50'000'000, 0, 2, "wmav1", 5000, -1},
      {0x162, 50'000'000, 1500, 2, "wmapro", 3500, -1},
      {0x163, 50'000'000, 0, 2, "wmalossless", 5000, 16},
      {0x00a, 50'000'000, 0, 2, "wmavoice", 5000, -1},
      {0x161, 50'000'000, 0, 1, "wmav2", -1, -1},  // broadcast: no duration
      {0x161, 10'000'000, 3000, 2, "wmav2", -1, -1},  // preroll past the play time
      {0x7777, 50'000'000, 0, 2, "", 5000, -1},
  };
  for (const audio_case& c : cases) {
    SCOPED_TRACE(c.codec);
    const document d = read_doc(asfb::asf({asfb::file_properties(c.play, c.preroll, c.flags),
                                           asfb::stream_audio(c.tag, 1, 22050, 2000, 16)}));
    EXPECT_EQ(d.audio.codec, c.codec);
    EXPECT_EQ(d.audio.duration_ms, c.ms);
    // Each stream states 16 bits, but just the lossless codec reports them; for the others the
    // value is -1.
    EXPECT_EQ(d.audio.bits_per_sample, c.bits);
    EXPECT_EQ(d.audio.channels, 1);
    EXPECT_EQ(d.audio.bitrate_kbps, 16);
  }
  // Values whose length is not their type's are data, shown by size.
  const document d = read_doc(asfb::asf({asfb::ecd({typed("A", asfb::dword, le(1, 2)),
                                                    typed("B", asfb::boolean, le(0, 4)),
                                                    typed("C", 9, le(1, 4)),
                                                    typed("D", asfb::guid_type, le(1, 4))})}));
  // B is the counterpart with the right length of four bytes and so reads as a value, 0. C has a
  // type number the reader doesn't know and is shown by size too.
  EXPECT_EQ(lines(d.native), (std::vector<std::string>{"A={2}", "B=0", "C={4}", "D={4}"}));
}

TEST(AsfRead, WritersCopiesOfTheContentDescriptionShowOnce) {
  // ffmpeg writes the title into a "title" descriptor too; TagLib leaves
  // NUL-only texts in the Content Description; WM/Track counts from 0.
  const document d = read_doc(asfb::asf(
      {asfb::content({"Same", "", "", "", ""}),
       asfb::ecd({text("title", "Same"), text("Author", "Art"), text("WM/Track", "4"),
                  text("Description", "only here")})}));
  // The artist and the comment come from descriptors because the Content Description's texts for
  // them are empty. The zero-based "4" of WM/Track becomes track 5.
  EXPECT_EQ(lines(d.tags), (std::vector<std::string>{"title=Same", "artist=Art", "tracknumber=5",
                                                     "comment=only here"}));
  EXPECT_TRUE(d.native.empty());
  // With a WM/TrackNumber, WM/Track is a field of its own.
  const document e = read_doc(asfb::asf({asfb::ecd({text("WM/Track", "4"), text("WM/TrackNumber", "9")})}));
  EXPECT_EQ(lines(e.tags), (std::vector<std::string>{"tracknumber=9"}));
  // Here the stored 4 is shown as it stands; one is added just when WM/Track serves as the track
  // number.
  EXPECT_EQ(lines(e.native), (std::vector<std::string>{"WM/Track=4"}));
}

// ---- damage -----------------------------------------------------------------------

struct damage_case {
  const char* what;
  bytes file;
  // The exact text of the document's "damage" member, which also ends the message of a refused
  // update.
  const char* damage;
};

// A good file with `n` bytes at `at` replaced.
bytes patched(bytes f, size_t at, const bytes& with) {
  // Overwrites in place and keeps the length, so the patch must fit within the file. The file is
  // taken by value, which leaves the caller's copy good for the next case.
  std::memcpy(f.data() + at, with.data(), with.size());
  return f;
}

TEST(AsfDamage, ReadAsFarAsItGoesAndRefusedForUpdate) {
  const bytes good = asfb::asf({asfb::file_properties(1, 0), asfb::content({"T"}),
                                asfb::ecd({text("WM/AlbumTitle", "A"), text("X", "y")})});
  // Offsets of two objects, worked out from the builder's sizes: File Properties takes 104 bytes,
  // so cd = 134. The Content Description is a 24-byte head, five 2-byte lengths and "T" with its
  // NUL in 4 bytes, so ecd = 172. A change to the objects in `good` moves both, and the patches
  // would then hit other fields.
  const size_t cd = 30 + 104, ecd = cd + 24 + 10 + 4;
  const uint64_t header = le64_at(good, 16);
  // The patches aim at fixed fields: an object's size is 16 bytes in, the header's object count is
  // at 24, the Extended Content Description's count is 24 into it with the first name's length
  // right after, and the Header Extension's data size is 42 into it. The three objects of `good`
  // make a count of 5 wrong.
  const damage_case cases[] = {
      {"header past the file", patched(good, 16, le(good.size() + 1, 8)),
       "the header runs past the end of the file"},
      {"header too small", patched(good, 16, le(20, 8)), "Header Object too small"},
      {"object past the header", patched(good, cd + 16, le(header, 8)), "a header object past its parent"},
      {"object smaller than its head", patched(good, cd + 16, le(8, 8)), "a header object too small"},
      {"count not the objects", patched(good, 24, le(5, 4)), "the header counts other objects than it holds"},
      {"descriptor count past the object", patched(good, ecd + 24, le(3, 2)), "a descriptor past its object"},
      {"name length past the object", patched(good, ecd + 26, le(400, 2)), "a descriptor past its object"},
      {"texts past the Content Description", patched(good, cd + 24, le(300, 2)),
       "Content Description past its object"},
      {"no Data Object", patched(good, size_t(header), bytes(16, 0)), "no Data Object after the header"},
      {"cut inside the header", bytes(good.begin(), good.begin() + long(ecd + 30)),
       "the header runs past the end of the file"},
      {"two Extended Content Descriptions",
       asfb::asf({asfb::ecd({text("A", "1")}), asfb::ecd({text("B", "2")})}),
       "two Extended Content Description objects"},
      {"Header Extension data size not its size",
       patched(asfb::asf({asfb::extension({asfb::padding(8)})}), 30 + 42, le(4, 4)),
       "the Header Extension's data size is not its object's"},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.what);
    const document d = read_doc(c.file);
    // The read itself still goes through and names the damage; it is the update that must fail,
    // with the same words.
    EXPECT_EQ(member(d, "damage"), c.damage);
    head_plan p;
    change_set cs = changes(R"({"tags":{"title":"new"}})");
    EXPECT_EQ(plan_of(c.file, cs, &p), -1);
    EXPECT_EQ(std::string(id3_last_error()), std::string("cannot update: damaged file: ") + c.damage);
  }
  // What a cut header still holds shows.
  const document cut = read_doc(bytes(good.begin(), good.begin() + long(ecd + 30)));
  // The cut falls two bytes into the first descriptor's name. The Content Description before it is
  // whole, so the title shows, and the album is lost.
  EXPECT_EQ(lines(cut.tags), (std::vector<std::string>{"title=T"}));
}

TEST(AsfDamage, EveryCutAndEveryFlippedHeaderByteIsReadOrRefusedSafely) {
  const bytes good = rich(64);
  const uint64_t header = le64_at(good, 16);
  std::vector<bytes> inputs;
  // Cuts run in steps of 7 bytes and flips in steps of 3, which keeps the number of inputs down.
  // The cuts go 30 bytes past the header, so some end inside the Data Object.
  for (size_t n = 0; n < header + 30; n += 7) inputs.push_back(bytes(good.begin(), good.begin() + long(n)));
  for (size_t at = 0; at < header; at += 3) {
    bytes f = good;
    // Flipping the top bit turns a small length or size byte into one at least 128 larger, which
    // sends many fields past their parent.
    f[at] ^= 0x80;
    inputs.push_back(f);
  }
  for (const bytes& f : inputs) {
    // A block of exactly the input's size puts a read past the end outside the allocation, where a
    // memory checker can report it. An empty input gets one byte, since malloc(0) may return null.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(f.size() ? f.size() : 1));
    if (!f.empty()) std::memcpy(copy, f.data(), f.size());
    document d;
    const int rc = ll::asf_read_all(copy, f.size(), &d, 1);
    EXPECT_TRUE(rc == 0 || rc == -1);
    head_plan p;
    change_set cs = changes(R"({"tags":{"title":"x","album":null},"pictures":[{"keep":0}]})");
    // A refusal is a fine outcome here. When a plan is made it has to hold up, so the result is
    // checked in full.
    if (ll::asf_plan_update(copy, f.size(), cs, &p) == 0) {
      // A plan made keeps the data and reads back.
      const bytes out = applied(f, p);
      // Must stop the test on failure: the next line steps an iterator by the head's size, which
      // would run past a shorter file.
      ASSERT_GE(out.size(), p.head.size());
      EXPECT_EQ(bytes(out.begin() + long(p.head.size()), out.end()),
                bytes(f.begin() + long(p.keep_from), f.end()));
      const auto tags = lines(read_doc(out).tags);
      ASSERT_FALSE(tags.empty());
      // The title leads the list of tags, so the first entry shows that the change took effect.
      EXPECT_EQ(tags[0], "title=x");
    }
    std::free(copy);
  }
}

// ---- updates ------------------------------------------------------------------

TEST(AsfUpdate, InPlaceWithinThePaddingEveryOtherObjectByteForByte) {
  // In UTF-16 the new title needs 2 bytes more than the old one and the new album 14, far less
  // than the 2000 bytes of padding.
  const bytes f = rich(2000);
  head_plan p;
  const bytes out = updated(f, R"({"tags":{"title":"Other","album":"Longer album"}})", &p);
  EXPECT_EQ(p.head.size(), p.keep_from);  // in place
  EXPECT_EQ(out.size(), f.size());
  EXPECT_EQ(data_part(out), data_part(f));
  const auto before = objects_of(f), after = objects_of(out);
  // Has to hold before the loop, which compares the two lists index by index.
  ASSERT_EQ(ids(out), ids(f));
  for (size_t i = 0; i < before.size(); i++) {
    const std::string& id = before[i].id;
    // File Properties is not among the exceptions: the file keeps its length, so the size stated
    // there must not change either.
    if (id == "75B22633" || id == "D2D0A440" || id == "1806D474") continue;  // CD, ECD, padding
    EXPECT_EQ(after[i].data, before[i].data) << id;
  }
  const document d = read_doc(out);
  EXPECT_EQ(lines(d.tags)[0], "title=Other");
  EXPECT_EQ(lines(d.tags)[4], "album=Longer album");
  EXPECT_EQ(lines(d.native), lines(read_doc(f).native));
  EXPECT_EQ(d.pictures.size(), 2u);
  // The same again changes nothing.
  head_plan q;
  change_set cs = changes(R"({"tags":{"title":"Other","album":"Longer album"}})");
  ASSERT_EQ(plan_of(out, cs, &q), 0);
  // Setting values that are already there is recognised as no change at all, not planned as a
  // rewrite with equal bytes.
  EXPECT_TRUE(q.unchanged);
}

TEST(AsfUpdate, GrowthPastThePaddingRewritesTheHeaderAndKeepsTheData) {
  const bytes f = rich(0);
  head_plan p;
  const bytes out = updated(f, R"({"tags":{"lyrics":")" + std::string(3000, 'l') + R"("}})", &p);
  EXPECT_NE(p.head.size(), p.keep_from);
  // The kept part starts where the old header ended, so the plan replaces the whole header and
  // nothing behind it.
  EXPECT_EQ(p.keep_from, le64_at(f, 16));
  EXPECT_EQ(p.keep_to, f.size());
  EXPECT_EQ(data_part(out), data_part(f));
  // Fresh room in a Padding Object of its own, last; the file size follows.
  const auto objs = objects_of(out);
  EXPECT_EQ(objs.back().id, "1806D474");
  EXPECT_EQ(objs.back().data.size(), 24 + ll::fresh_padding(f.size()));
  // File Properties is the first object, at 30; its file size field follows the 24-byte head and a
  // 16-byte file ID. The next line shows that the field was true before the update as well.
  EXPECT_EQ(le64_at(out, 30 + 40), out.size());
  EXPECT_EQ(le64_at(f, 30 + 40), f.size());
  const document d = read_doc(out);
  EXPECT_EQ(lines(d.tags).back(), "lyrics=" + std::string(3000, 'l'));
  // And the grown room is used by the next update: in place.
  head_plan q;
  // The shorter lyrics free about 6000 bytes. They must go back to the padding, or the header
  // would shrink and the audio data would have to move.
  updated(out, R"({"tags":{"lyrics":"short"}})", &q);
  EXPECT_EQ(q.head.size(), q.keep_from);
}

TEST(AsfUpdate, ValuesGoWhereTheyBelong) {
  struct place_case {
    const char* what;
    std::string changes;
    // In the form that ids() gives: a nested object has a space before it. New objects are
    // expected in front of the Padding Object, which stays last.
    std::string objects;  // the header's objects after the update
    std::vector<std::string> tags, native;
    bool in_place = true;  // the padding takes it
  };
  // Has neither a Content Description nor a Header Extension, so a case that needs one shows it
  // being made. The padding of 4000 bytes takes all the changes but the 40000-letter one.
  const bytes f = asfb::asf({asfb::file_properties(1, 0),
                             asfb::ecd({text("title", "ffmpeg's"), typed("WM/TrackNumber", asfb::dword, le(3, 4)),
                                        text("Big", "x")}),
                             asfb::padding(4000)});
  // The 40000 letters are 80000 bytes in UTF-16, more than a 16-bit length can state, so the
  // lyrics go to the Library, and they outgrow the padding too. In the native case the second
  // value of Big goes to the Library and the stream's attribute to a Metadata object, so the
  // Extension gets both.
  const place_case cases[] = {
      {"title to a new Content Description; the copy goes",
       R"({"tags":{"title":"T"}})", "8CABDCA1,D2D0A440,75B22633,1806D474",
       {"title=T", "tracknumber=3"}, {"Big=x"}},
      {"second values to a new Metadata Library in a new Header Extension",
       R"({"tags":{"genre":["Rock","Pop"]}})", "8CABDCA1,D2D0A440,5FBF03B5, 44231C94,1806D474",
       {"title=ffmpeg's", "tracknumber=3", "genre=Rock|Pop"}, {"Big=x"}},
      {"a value too large for the Extended Content Description",
       R"({"tags":{"lyrics":")" + std::string(40000, 'l') + R"("}})",
       "8CABDCA1,D2D0A440,5FBF03B5, 44231C94,1806D474",
       {"title=ffmpeg's", "tracknumber=3", "lyrics=" + std::string(40000, 'l')}, {"Big=x"}, false},
      {"a number stays a DWORD, a total goes beside it",
       R"({"tags":{"tracknumber":"4","totaltracks":"9"}})", "8CABDCA1,D2D0A440,1806D474",
       {"title=ffmpeg's", "tracknumber=4", "totaltracks=9"}, {"Big=x"}},
      {"typed homes: BOOL and DWORD", R"({"tags":{"compilation":"1","rating":"75"}})",
       "8CABDCA1,D2D0A440,1806D474",
       {"title=ffmpeg's", "tracknumber=3", "compilation=1", "rating=75"}, {"Big=x"}},
      {"a native value set, one of a stream made, one removed",
       R"({"native":{"Big":["y","z"],"IsVBR[stream=1]":"1"}})",
       "8CABDCA1,D2D0A440,5FBF03B5, C5F8CBEA, 44231C94,1806D474",
       {"title=ffmpeg's", "tracknumber=3"}, {"Big=y|z", "IsVBR[stream=1]=1"}},
      {"keys without a WM name keep their own", R"({"tags":{"writer":"W","comment:rip":"r"}})",
       "8CABDCA1,D2D0A440,1806D474",
       {"title=ffmpeg's", "tracknumber=3", "writer=W", "comment:rip=r"}, {"Big=x"}},
  };
  for (const place_case& c : cases) {
    SCOPED_TRACE(c.what);
    head_plan p;
    const bytes out = updated(f, c.changes, &p);
    EXPECT_EQ(ids(out), c.objects);
    EXPECT_EQ(p.head.size() == p.keep_from, c.in_place);
    const document d = read_doc(out);
    EXPECT_EQ(lines(d.tags), c.tags);
    EXPECT_EQ(lines(d.native), c.native);
    EXPECT_EQ(data_part(out), data_part(f));
  }
  // The DWORD is still one: four bytes of value.
  const bytes out = updated(f, R"({"tags":{"tracknumber":"4"}})");
  // The raw record is the name, type 3 (DWORD), a length of 4 and the value 4. Read back as text,
  // a string "4" would look the same, so the bytes are searched instead.
  const bytes want = testutil::cat({utf16("WM/TrackNumber"), le(3, 2), le(4, 2), le(4, 4)});
  EXPECT_NE(std::search(out.begin(), out.end(), want.begin(), want.end()), out.end());
}

TEST(AsfUpdate, TypesAreKeptWhereTheTextIsOneAndTheLegacyTrackGoes) {
  const bytes f = rich(500);
  auto has = [](const bytes& file, const bytes& part) {
    return std::search(file.begin(), file.end(), part.begin(), part.end()) != file.end();
  };
  const bytes out = updated(f, R"({"native":{"Word":"7","WM/EncodingTime":"not a number"}})");
  // Word stays a WORD of two bytes because "7" is a number that fits. The EncodingTime below can't
  // stay a QWORD and becomes a text, type 0, of (12 letters + NUL) * 2 = 26 bytes.
  EXPECT_TRUE(has(out, testutil::cat({utf16("Word"), le(5, 2), le(2, 2), le(7, 2)})));
  EXPECT_TRUE(has(out, testutil::cat({utf16("WM/EncodingTime"), le(0, 2), le(26, 2), utf16("not a number")})));
  // Still at its old index, so a change of type doesn't move the attribute within the list.
  EXPECT_EQ(lines(read_doc(out).native)[2], "WM/EncodingTime=not a number");
  EXPECT_EQ(lines(read_doc(out).native)[5], "Word=7");

  // Zero-based WM/Track alone is the track number: a change writes
  // WM/TrackNumber and drops it; beside a WM/TrackNumber it goes too.
  for (bool both : {false, true}) {
    SCOPED_TRACE(both);
    std::vector<attr> attrs = {text("WM/Track", "4")};
    if (both) attrs.push_back(text("WM/TrackNumber", "9"));
    const bytes g = asfb::asf({asfb::ecd(attrs), asfb::padding(200)});
    const document d = read_doc(updated(g, R"({"tags":{"tracknumber":"7"}})"));
    EXPECT_EQ(lines(d.tags), (std::vector<std::string>{"tracknumber=7"}));
    // A leftover WM/Track would show up here as a native field, as it does in the read test when
    // both names are present.
    EXPECT_TRUE(d.native.empty());
  }
}

TEST(AsfUpdate, TheHeaderExtensionsPaddingIsRoomToo) {
  // The padding is inside the Header Extension and there is none at the top level, so the update
  // has to find its room there.
  const bytes f = asfb::asf({asfb::file_properties(1, 0),
                             asfb::extension({asfb::library({text("WM/Composer", "C")}), asfb::padding(800)}),
                             asfb::ecd({text("WM/AlbumTitle", "A")})});
  head_plan p;
  const bytes out = updated(f, R"({"tags":{"album":"A longer album","composer":["C","D"]}})", &p);
  EXPECT_EQ(p.head.size(), p.keep_from);  // in place
  // Neither a second Padding Object nor any other new object appears; the second composer joins
  // the Library that was already there.
  EXPECT_EQ(ids(out), ids(f));
  EXPECT_EQ(lines(read_doc(out).tags),
            (std::vector<std::string>{"album=A longer album", "composer=C|D"}));
  EXPECT_EQ(member(read_doc(out), "damage"), "(none)");
  // Grown for sharing, the Header Extension and its data size follow.
  ASSERT_TRUE(ll::asf_grow_padding(&p, 300));
  const bytes grown = applied(f, p);
  EXPECT_EQ(ids(grown), ids(f));
  EXPECT_EQ(member(read_doc(grown), "damage"), "(none)");
  EXPECT_EQ(member(read_doc(grown), "padding"), std::to_string(std::stoul(member(read_doc(out), "padding")) + 300));
  EXPECT_EQ(le64_at(grown, 30 + 40), grown.size());
}

TEST(AsfUpdate, RefusalsNameWhatIsWrong) {
  const bytes f = rich(100);
  struct refusal {
    std::string changes, message;
  };
  // The messages are compared whole. Native names that stand for a common key or for pictures are
  // sent to their own section, so a value can't be set in two ways. Stream numbers end at 127,
  // which rules out 200, and the file's two pictures have just the indexes 0 and 1.
  const refusal cases[] = {
      {R"({"tags":{"description":"d"}})", "cannot update: ASF has no place for 'description'"},
      {R"({"native":{"WM/AlbumTitle":"x"}})", "WM/AlbumTitle is the common key album: set it under tags"},
      {R"({"native":{"Author":"x"}})", "Author is the common key artist: set it under tags"},
      {R"({"native":{"WM/Picture":"x"}})", "WM/Picture holds pictures: change them under pictures"},
      {R"({"native":{"X[stream=200]":"x"}})", "not an ASF attribute name: X[stream=200]"},
      {R"({"pictures":[{"keep":5}]})", "cannot update: no picture 5"},
  };
  for (const refusal& r : cases) {
    SCOPED_TRACE(r.changes);
    head_plan p;
    change_set cs = changes(r.changes);
    EXPECT_EQ(plan_of(f, cs, &p), -1);
    EXPECT_EQ(std::string(id3_last_error()), r.message);
  }
}

TEST(AsfUpdate, PicturesInTheNewOrderEachWhereItFits) {
  const bytes f = rich(100);
  // The big back cover first, then the small front one: both go to the
  // Library, so that they read back in that order; a new one last.
  const bytes out = updated(f, R"({"pictures":[{"keep":1},{"keep":0},{"data":"iVBORw0KGgo=","type":5}]})");
  const document d = read_doc(out);
  ASSERT_EQ(d.pictures.size(), 3u);
  // The large cover can't leave the Library, and the Extended Content Description is read first:
  // had the small one stayed there, it would come back in front.
  EXPECT_EQ(d.pictures[0].type, 4);
  EXPECT_EQ(d.pictures[0].bytes, 70000u);
  EXPECT_EQ(d.pictures[1].type, 3);
  EXPECT_EQ(d.pictures[1].description, "front");
  EXPECT_EQ(d.pictures[2].type, 5);
  // The change names no MIME type, so this one must come from the picture's data.
  EXPECT_EQ(d.pictures[2].mime, "image/png");
  EXPECT_EQ(lines(d.tags), lines(read_doc(f).tags));
  EXPECT_EQ(lines(d.native), lines(read_doc(f).native));
  // None: every WM/Picture goes; the rest stays.
  const document none = read_doc(updated(f, R"({"pictures":[]})"));
  EXPECT_TRUE(none.pictures.empty());
  EXPECT_EQ(lines(none.native), lines(read_doc(f).native));
}

TEST(AsfUpdate, GrowPaddingForSharingKeepsTheFileSizeTrue) {
  // The 6000 letters take 12000 bytes, more than either padding can give, so both runs lay out a
  // new header with fresh padding.
  for (size_t pad : {size_t{0}, size_t{50}}) {
    SCOPED_TRACE(pad);
    const bytes f = rich(pad);
    head_plan p;
    updated(f, R"({"tags":{"album":")" + std::string(6000, 'a') + R"("}})", &p);
    const size_t before = p.head.size();
    ASSERT_TRUE(ll::asf_grow_padding(&p, 1000));
    EXPECT_EQ(p.head.size(), before + 1000);
    const bytes out = applied(f, p);
    EXPECT_EQ(le64_at(out, 16), p.head.size());
    EXPECT_EQ(le64_at(out, 30 + 40), out.size());
    EXPECT_EQ(data_part(out), data_part(f));
    EXPECT_EQ(member(read_doc(out), "damage"), "(none)");
    // The old 50 bytes are not added on top: the padding is the fresh amount for this file size
    // plus the 1000 grown here, the same in both runs.
    EXPECT_EQ(member(read_doc(out), "padding"), std::to_string(ll::fresh_padding(f.size()) + 1000));
  }
}

}  // namespace
