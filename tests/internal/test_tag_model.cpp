// The common tag model: the vocabulary, the changes object with every
// refusal, the document's JSON, UTF-8 repair, picture sniffing and sizes,
// genre names and base64.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>

#include "base/text.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "model/vocabulary.h"
#include "testutil.h"
#include "mirelune_id3.h"

namespace {

using namespace mirelune::lossless;
using testutil::bytes;

using namespace std::literals;

// Copies by iterator range, so zero bytes inside an image head survive. The picture tests need it
// because their builders return bytes while the sniffing calls are made with text.
std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

// The first `n` bytes of an image, as a cut-off file leaves them.
bytes cut(const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + std::min(n, b.size())); }

// ---- vocabulary --------------------------------------------------------------

TEST(Vocabulary, CommonKeysAndFamilies) {
  // Accepted keys come in two shapes: a bare name, and a name with a qualifier after a colon. The
  // qualifier may hold spaces and further colons, so "comment:with:colons" is one key and must not
  // be split at its last colon.
  for (const char* k : {"title", "artist", "albumartist", "tracknumber", "totaltracks", "date",
                        "musicbrainz_recordingid", "musicbrainz_releasetrackid",
                        "musicbrainz_trackid", "replaygain_track_gain", "r128_album_gain",
                        "acoustid_fingerprint", "comment", "lyrics",
                        "comment:ripped by", "lyrics:eng", "performer:guitar",
                        "comment:with:colons"})
    EXPECT_TRUE(is_common_key(k)) << k;
  // Matching is case sensitive, and a colon with nothing behind it is refused. A qualifier is not
  // open to every key ("title:x" fails), and "performer" is refused bare although "comment" and
  // "lyrics" are accepted that way.
  for (const char* k : {"", "Title", "TITLE", "TIT2", "version", "pictures", "comment:",
                        "title:x", "foo", "TXXX:MY FIELD", "comments", "performer", "performer:"})
    EXPECT_FALSE(is_common_key(k)) << k;
}

// The probes sit at both ends of the list and around the joins of its extensions (79, 125 and
// 126), where a missing or doubled entry would shift the names after it.
TEST(Vocabulary, GenreNames) {
  EXPECT_STREQ(genre_name(0), "Blues");
  EXPECT_STREQ(genre_name(13), "Pop");
  EXPECT_STREQ(genre_name(17), "Rock");
  EXPECT_STREQ(genre_name(79), "Hard Rock");
  EXPECT_STREQ(genre_name(125), "Dance Hall");
  EXPECT_STREQ(genre_name(126), "Goa");
  EXPECT_STREQ(genre_name(191), "Psybient");
  // 191 is the last number with a name. Past it the result is a null pointer and not an empty
  // string, so a caller has to test it before building text from it.
  EXPECT_EQ(genre_name(192), nullptr);
  EXPECT_EQ(genre_name(255), nullptr);
}

// ---- changes -----------------------------------------------------------------

struct refusal {
  // Becomes the suffix of the generated test name, so it has to be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  std::string json;
  // Compared in full, so rewording a message in the parser means changing its row here.
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// refusal. Without it a failing row would be printed as a dump of the struct's raw bytes.
void PrintTo(const refusal& c, std::ostream* os) { *os << c.name; }

class ChangesRefused : public testing::TestWithParam<refusal> {};

// Byte positions in the JSON errors count from zero: in the trailing_comma row the opening brace
// is byte 0, the value "x" fills bytes 17 to 19 and the reported comma is byte 20. Picture numbers
// count from zero as well, so keep_with_type blames picture 1, the second entry. Duplicates are
// judged after aliases are resolved, yet the message names the key as the caller wrote it. In
// padding_huge the number is 2^64-1, which would turn into -1, the value for an unset padding, if
// it were squeezed into a signed 64-bit integer before the range check.
const refusal refusals[] = {
    {"not_json", "{", "invalid changes JSON: unexpected end of data (byte 1)"},
    {"trailing_comma", R"({"tags":{"title":"x",}})",
     "invalid changes JSON: trailing comma is not allowed (byte 20)"},
    {"invalid_utf8", "{\"tags\":{\"title\":\"\xff\"}}",
     "invalid changes JSON: invalid UTF-8 encoding in string (byte 18)"},
    {"not_object", "[]", "changes must be a JSON object"},
    {"unknown_member", R"({"tag":{}})",
     "unknown member 'tag' (use \"tags\", \"native\", \"pictures\", \"chapters\", \"toc\", "
     "\"synced_lyrics\" or \"options\")"},
    {"member_twice", R"({"tags":{},"tags":{}})", "member 'tags' given twice"},
    {"tags_not_object", R"({"tags":["title"]})", "\"tags\" must be an object"},
    {"unknown_key", R"({"tags":{"foo":"x"}})",
     "unknown tag key 'foo' (use \"native\" for format fields)"},
    {"upper_case_key", R"({"tags":{"TITLE":"x"}})",
     "unknown tag key 'TITLE' (use \"native\" for format fields)"},
    {"key_twice", R"({"tags":{"title":"a","title":"b"}})", "key 'title' given twice"},
    {"alias_and_key", R"({"tags":{"musicbrainz_recordingid":"a","musicbrainz_trackid":"b"}})",
     "key 'musicbrainz_trackid' given twice"},
    {"native_key_twice", R"({"native":{"TXXX:A":null,"TXXX:A":"x"}})",
     "key 'TXXX:A' given twice"},
    {"nul_in_value", R"({"tags":{"title":"a\u0000b"}})", "value of 'title' holds a NUL"},
    {"nul_in_array", R"({"tags":{"artist":["a","\u0000"]}})", "value of 'artist' holds a NUL"},
    {"nul_in_key", R"({"native":{"A\u0000B":"x"}})", "native key 'A\\0B' holds a NUL"},
    {"empty_native_key", R"({"native":{"":"x"}})", "empty key in \"native\""},
    {"number_value", R"({"tags":{"tracknumber":3}})",
     "'tracknumber' takes an array of strings, one string or null"},
    {"number_in_array", R"({"tags":{"artist":["a",1]}})",
     "'artist' takes an array of strings, one string or null"},
    {"object_value", R"({"native":{"PRIV:x":{"binary":4}}})",
     "'PRIV:x' takes an array of strings, one string or null"},
    {"pictures_not_array", R"({"pictures":{"keep":0}})", "\"pictures\" must be an array"},
    {"picture_not_object", R"({"pictures":[0]})", "picture 0 must be an object"},
    {"picture_no_source", R"({"pictures":[{"type":3}]})",
     "picture 0 needs one of \"keep\", \"file\" or \"data\""},
    {"picture_two_sources", R"({"pictures":[{"keep":0,"file":"a.png"}]})",
     "picture 0 needs one of \"keep\", \"file\" or \"data\""},
    {"keep_with_type", R"({"pictures":[{"keep":0},{"keep":1,"type":4}]})",
     "picture 1: \"keep\" takes no other member"},
    {"keep_negative", R"({"pictures":[{"keep":-1}]})",
     "picture 0: \"keep\" takes a picture index"},
    {"keep_real", R"({"pictures":[{"keep":1.0}]})", "picture 0: \"keep\" takes a picture index"},
    {"type_too_big", R"({"pictures":[{"file":"a.png","type":21}]})",
     "picture 0: \"type\" takes a number from 0 to 20"},
    {"type_text", R"({"pictures":[{"file":"a.png","type":"3"}]})",
     "picture 0: \"type\" takes a number from 0 to 20"},
    {"mime_control", R"({"pictures":[{"file":"a.png","mime":"image/\npng"}]})",
     "picture 0: \"mime\" must be printable ASCII"},
    {"mime_empty", R"({"pictures":[{"file":"a.png","mime":""}]})",
     "picture 0: \"mime\" must be printable ASCII"},
    {"description_nul", R"({"pictures":[{"file":"a.png","description":"\u0000"}]})",
     "picture 0 description holds a NUL"},
    {"picture_unknown_member", R"({"pictures":[{"file":"a.png","size":3}]})",
     "picture 0: unknown member 'size'"},
    {"picture_member_twice", R"({"pictures":[{"file":"a.png","type":3,"type":4}]})",
     "picture 0: 'type' given twice"},
    {"empty_file", R"({"pictures":[{"file":""}]})", "picture 0: empty file path"},
    {"bad_base64", R"({"pictures":[{"data":"ab$d"}]})",
     "picture 0: \"data\" is not valid base64"},
    {"empty_data", R"({"pictures":[{"data":""}]})", "picture 0: empty picture"},
    {"options_not_object", R"({"options":true})", "\"options\" must be an object"},
    {"unknown_option", R"({"options":{"keep_atime":true}})", "unknown option 'keep_atime'"},
    {"option_twice", R"({"options":{"keep_mtime":true,"keep_mtime":false}})",
     "option 'keep_mtime' given twice"},
    {"keep_mtime_text", R"({"options":{"keep_mtime":"yes"}})",
     "option 'keep_mtime' takes true or false"},
    {"id3_version_number", R"({"options":{"id3_version":2.4}})",
     "option 'id3_version' takes \"2.3\" or \"2.4\""},
    {"id3_version_22", R"({"options":{"id3_version":"2.2"}})",
     "option 'id3_version' takes \"2.3\" or \"2.4\""},
    {"lock_timeout_negative", R"({"options":{"lock_timeout_ms":-1}})",
     "option 'lock_timeout_ms' takes a number of milliseconds from 0 to 86400000"},
    {"lock_timeout_fraction", R"({"options":{"lock_timeout_ms":2.5}})",
     "option 'lock_timeout_ms' takes a number of milliseconds from 0 to 86400000"},
    {"lock_timeout_text", R"({"options":{"lock_timeout_ms":"100"}})",
     "option 'lock_timeout_ms' takes a number of milliseconds from 0 to 86400000"},
    {"lock_timeout_past_a_day", R"({"options":{"lock_timeout_ms":86400001}})",
     "option 'lock_timeout_ms' takes a number of milliseconds from 0 to 86400000"},
    {"dry_run_text", R"({"options":{"dry_run":1}})", "option 'dry_run' takes true or false"},
    {"strip_text", R"({"options":{"strip":"all"}})", "option 'strip' takes true or false"},
    {"id3v1_other", R"({"options":{"id3v1":"drop"}})",
     "option 'id3v1' takes \"keep\", \"remove\" or \"add\""},
    {"id3v1_bool", R"({"options":{"id3v1":false}})",
     "option 'id3v1' takes \"keep\", \"remove\" or \"add\""},
    {"padding_negative", R"({"options":{"padding":-1}})",
     "option 'padding' takes a number of bytes from 0 to 16777215"},
    {"padding_too_large", R"({"options":{"padding":16777216}})",
     "option 'padding' takes a number of bytes from 0 to 16777215"},
    {"padding_huge", R"({"options":{"padding":18446744073709551615}})",
     "option 'padding' takes a number of bytes from 0 to 16777215"},
    {"padding_real", R"({"options":{"padding":10.0}})",
     "option 'padding' takes a number of bytes from 0 to 16777215"},
    {"padding_text", R"({"options":{"padding":"0"}})",
     "option 'padding' takes a number of bytes from 0 to 16777215"},
};

TEST_P(ChangesRefused, WithItsMessage) {
  const refusal& c = GetParam();
  change_set out;
  // Puts a change into the object first, so that the last check can tell a parser that clears its
  // output from one that merely never filled it.
  out.tags.push_back({"title", false, {"stale"}});
  // The error text outlives a single call. Clearing it keeps a message left by an earlier test
  // from satisfying the comparison below.
  id3_clear_error();
  EXPECT_EQ(parse_changes(c.json.c_str(), &out), -1);
  // The comparison ends at the first NUL, as would anyone reading the message as a C string. That
  // is why the nul_in_key row expects the NUL written out as a backslash and a zero.
  EXPECT_STREQ(id3_last_error(), c.message);
  EXPECT_TRUE(out.empty()) << "a refused object leaves no half-parsed changes";
}

// One test is generated per row and named after it, so a single refusal can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Table, ChangesRefused, testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the value each option has when the caller leaves it out. Code that applies the changes can
// tell "not given" from a real request only by these values.
TEST(Changes, EmptyObjectChangesNothing) {
  change_set out;
  ASSERT_EQ(parse_changes("{}", &out), 0) << id3_last_error();
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(out.options.keep_mtime);
  // Zero stands for no version asked for; a given "2.3" is stored as 3.
  EXPECT_EQ(out.options.id3_version, 0);
  EXPECT_EQ(out.options.lock_timeout_ms, -1) << "the I/O layer's default";
  EXPECT_FALSE(out.options.dry_run);
  EXPECT_FALSE(out.options.strip);
  // -1 lies outside the accepted range of 0 to 16777215, so it can mark an absent option. Zero
  // could not, since it is a valid request for no padding.
  EXPECT_EQ(out.options.padding, -1);
  EXPECT_TRUE(out.options.id3v1 == id3v1_mode::keep);
  EXPECT_FALSE(out.reshapes());
}

TEST(Changes, LayoutOptions) {
  struct c {
    const char* json;
    bool dry_run, strip;
    // Signed, because the rows without a padding expect -1.
    int64_t padding;
    id3v1_mode id3v1;
  };
  // The padding rows use both ends of the accepted range, 0 and 16777215; the refusal table holds
  // the values just outside, -1 and 16777216. The last row gives dry_run as false, which has to
  // read the same as leaving it out.
  const c cases[] = {
      {R"({"options":{"dry_run":true}})", true, false, -1, id3v1_mode::keep},
      {R"({"options":{"strip":true,"padding":0}})", false, true, 0, id3v1_mode::keep},
      {R"({"options":{"padding":16777215,"id3v1":"add"}})", false, false, 16777215, id3v1_mode::add},
      {R"({"options":{"id3v1":"remove","dry_run":false}})", false, false, -1, id3v1_mode::remove},
  };
  for (const c& k : cases) {
    // Adds the row's JSON to any failure below, since the checks themselves do not say which row
    // they belong to.
    SCOPED_TRACE(k.json);
    change_set out;
    ASSERT_EQ(parse_changes(k.json, &out), 0) << id3_last_error();
    EXPECT_EQ(out.options.dry_run, k.dry_run);
    EXPECT_EQ(out.options.strip, k.strip);
    EXPECT_EQ(out.options.padding, k.padding);
    EXPECT_TRUE(out.options.id3v1 == k.id3v1);
    EXPECT_TRUE(out.empty()) << "options are no change of a key";
    // A layout request is tracked apart from key changes: empty() stays true while reshapes()
    // turns true, so code that skips work when nothing changes has to ask both. A padding of 0
    // counts because it was given, whereas dry_run alone does not count.
    EXPECT_EQ(out.reshapes(), k.strip || k.padding >= 0 || k.id3v1 != id3v1_mode::keep);
  }
}

TEST(Changes, LockTimeoutInMilliseconds) {
  // Both limits are allowed: 86400000 is 24 * 60 * 60 * 1000, one day. Zero is a real value here,
  // distinct from the -1 that means the option was absent.
  for (int ms : {0, 250, 86400000}) {
    change_set out;
    const std::string json = R"({"options":{"lock_timeout_ms":)" + std::to_string(ms) + "}}";
    ASSERT_EQ(parse_changes(json.c_str(), &out), 0) << id3_last_error();
    EXPECT_EQ(out.options.lock_timeout_ms, ms);
  }
}

TEST(Changes, TagsNativePicturesAndOptions) {
  change_set out;
  // Mixes the value forms in one request: an array, a single string, null and an empty array. The
  // line breaks between members are plain JSON whitespace.
  const char* json = R"({"tags":{"title":["New"],"artist":["A","B"],"album":"One",
      "comment":null,"comment:ripped by":"me","musicbrainz_trackid":"0f6b","genre":[]},
    "native":{"TXXX:OLD":null,"PRIV:example.org":null,"TXXX:NEW":["x","y"]},
    "pictures":[{"keep":2},{"file":"back.jpg","type":4,"description":"Back"},
                {"data":"iVBORw0KGgo=","mime":"image/png"}],
    "options":{"keep_mtime":true,"id3_version":"2.3","strip_id3":true}})";
  ASSERT_EQ(parse_changes(json, &out), 0) << id3_last_error();
  // All seven keys yield an entry, including the null and the empty array, because a removal is
  // itself a change. The assertion stops the test here if the count is off, as the indexing below
  // would otherwise run past the end.
  ASSERT_EQ(out.tags.size(), 7u);
  EXPECT_EQ(out.tags[0].key, "title");
  // A single string and an array of one end up in the same form, so later code handles only lists
  // of values.
  EXPECT_EQ(out.tags[0].values, std::vector<std::string>{"New"});
  EXPECT_EQ(out.tags[1].values, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(out.tags[2].values, std::vector<std::string>{"One"});
  EXPECT_TRUE(out.tags[3].remove);
  EXPECT_EQ(out.tags[4].key, "comment:ripped by");
  EXPECT_EQ(out.tags[5].key, "musicbrainz_recordingid") << "the ambiguous id is the recording";
  EXPECT_EQ(out.tags[5].values, std::vector<std::string>{"0f6b"});
  EXPECT_TRUE(out.tags[6].remove) << "an empty array leaves no value";
  ASSERT_EQ(out.native.size(), 3u);
  EXPECT_TRUE(out.native[0].remove);
  EXPECT_EQ(out.native[1].key, "PRIV:example.org");
  EXPECT_EQ(out.native[2].values, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(out.has_pictures);
  ASSERT_EQ(out.pictures.size(), 3u);
  EXPECT_TRUE(out.pictures[0].keep);
  // The parser sees just the JSON and no document, so an index that is too large for the file
  // cannot be noticed at this stage. Whoever applies the changes has to check it.
  EXPECT_EQ(out.pictures[0].index, 2u);
  EXPECT_FALSE(out.pictures[1].keep);
  // The path is kept as text. The test creates no such file, so parsing must not depend on its
  // being there.
  EXPECT_EQ(out.pictures[1].file, "back.jpg");
  EXPECT_EQ(out.pictures[1].type, 4);
  EXPECT_EQ(out.pictures[1].description, "Back");
  EXPECT_EQ(out.pictures[2].type, 3) << "a new picture is a front cover unless told";
  // Base64 is decoded while parsing, so data holds raw bytes from here on: the twelve characters,
  // one of them padding, give the eight bytes of the PNG signature.
  EXPECT_EQ(out.pictures[2].data, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(out.pictures[2].mime, "image/png");
  EXPECT_TRUE(out.options.keep_mtime);
  EXPECT_EQ(out.options.id3_version, 3);
  EXPECT_TRUE(out.options.strip_id3);
  EXPECT_FALSE(out.empty());
}

// An empty list and an absent member both leave pictures empty; has_pictures alone tells them
// apart. Without that flag a request to remove the pictures would look like no request at all.
TEST(Changes, EmptyPictureListRemovesEveryPicture) {
  change_set out;
  ASSERT_EQ(parse_changes(R"({"pictures":[]})", &out), 0);
  EXPECT_TRUE(out.has_pictures);
  EXPECT_TRUE(out.pictures.empty());
  EXPECT_FALSE(out.empty());
}

TEST(Changes, TextsKeepTheirBytes) {
  change_set out;
  ASSERT_EQ(parse_changes(R"({"tags":{"title":"Caf\u00e9 \ud83c\udfb5 \"x\""},
                              "native":{"COMM:desc":"tab\there"}})",
                          &out),
            0)
      << id3_last_error();
  // Escapes are decoded to UTF-8. The surrogate pair d83c dfb5 joins to U+1F3B5 and has to come
  // out as one four-byte sequence, f0 9f 8e b5, not as two three-byte ones.
  EXPECT_EQ(out.tags[0].values[0], "Caf\xc3\xa9 \xf0\x9f\x8e\xb5 \"x\"");
  // In the raw string above, the backslash and t are two characters that the JSON parser turns
  // into a tab; here the C++ compiler makes the tab.
  EXPECT_EQ(out.native[0].values[0], "tab\there");
}

// ---- rendering ---------------------------------------------------------------

TEST(FieldIndex, FindsByKeyInOrderOfFirstAppearance) {
  // Enough keys to grow the table several times; a list the index starts
  // from keeps its fields, and of two equal keys the first is found.
  std::vector<field> list = {field{"b", {"1"}}, field{"a", {"2"}}, field{"b", {"3"}}};
  // The index works on the caller's vector, so the list has to outlive it. Fields appended through
  // the index land in that vector, which moves its elements when it grows, so a pointer to a field
  // should not be held across an insertion.
  field_index index(&list);
  EXPECT_EQ(index.find("b")->values, std::vector<std::string>{"1"});
  EXPECT_EQ(index.find("c"), nullptr);
  // at() appends a field with no values when the key is missing and hands it back to be filled.
  for (int i = 0; i < 20000; i++) index.at("k" + std::to_string(i)).values.push_back(std::to_string(i));
  index.at("a").values.push_back("again");
  // The 3 starting fields plus 20000 new ones. The second use of "a" found its field and added
  // none, and the duplicate "b" was not merged away.
  ASSERT_EQ(list.size(), 20003u);
  EXPECT_EQ(list[3].key, "k0");
  EXPECT_EQ(list.back().key, "k19999");
  // Samples 21 keys from 0 to 19940, enough to reach entries placed before and after the table
  // grew.
  for (int i = 0; i < 20000; i += 997) {
    const field* f = index.find("k" + std::to_string(i));
    // Has to be an assertion, since the next line dereferences the pointer.
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->values, std::vector<std::string>{std::to_string(i)});
  }
  EXPECT_EQ(index.find("a")->values, (std::vector<std::string>{"2", "again"}));
  EXPECT_EQ(index.find("k20000"), nullptr);
  EXPECT_EQ(index.find(""), nullptr);

  // The read-only counterpart, built once the list is complete. It has to agree with the index
  // that the first of two equal keys wins.
  const field_finder finder(list);
  EXPECT_EQ(finder.find("k123")->values, std::vector<std::string>{"123"});
  EXPECT_EQ(finder.find("b")->values, std::vector<std::string>{"1"});
}

TEST(Render, DocumentMembersInOrder) {
  document d;
  d.format = "mp3";
  // The kind decides which slot is written: text, number or flag. The slots come in that order, so
  // the rows below fill the ones they skip with an empty string or a zero.
  d.tag.push_back({"kind", tag_member::kind::text, "id3v2.3"});
  d.tag.push_back({"bytes", tag_member::kind::number, "", 4096});
  d.tag.push_back({"id3v1", tag_member::kind::flag, "", 0, true});
  d.tags.push_back({"title", {"Intro"}});
  d.tags.push_back({"artist", {"A", "B"}});
  // A key without values is still written, as an empty array, and is not dropped.
  d.tags.push_back({"comment", {}});
  d.native.push_back({"TXXX:MY FIELD", {"x"}});
  // With the binary flag set, the field is written as an object with its size, 40, in place of a
  // list of values.
  field priv{"PRIV:example.org", {}, true, 40};
  d.native.push_back(priv);
  // The fifth value is a type number. It appears as "type" here, while the PRIV field above leaves
  // it unset and gets no such member.
  field mp4{"\xc2\xa9xyz", {}, true, 8, 21};
  d.native.push_back(mp4);
  // The byte count is a field of its own and is not taken from the data: 34567 is written although
  // the data is a short text. The data itself never reaches the JSON.
  d.pictures.push_back({3, "image/jpeg", "", 34567, 600, 600, "not rendered", ""});
  // Width and height of zero mean unknown, so both members are left out. The quotes in the
  // description check the escaping.
  d.pictures.push_back({4, "image/png", "Back \"cover\"", 10, 0, 0, "", ""});
  char* json = render_document(d);
  ASSERT_NE(json, nullptr) << id3_last_error();
  // The whole text is compared, which fixes the order of members and the absence of spaces as well
  // as the values.
  EXPECT_EQ(testutil::take_json(json),
            R"({"format":"mp3","tag":{"kind":"id3v2.3","bytes":4096,"id3v1":true},)"
            R"("tags":{"title":["Intro"],"artist":["A","B"],"comment":[]},)"
            R"("native":{"TXXX:MY FIELD":["x"],"PRIV:example.org":{"binary":40},)"
            "\"\xc2\xa9xyz\":{\"binary\":8,\"type\":21}},"
            R"("pictures":[{"type":3,"mime":"image/jpeg","description":"","bytes":34567,)"
            R"("width":600,"height":600},)"
            R"({"type":4,"mime":"image/png","description":"Back \"cover\"","bytes":10}]})");
}

TEST(Render, AudioComesLastWhenKnown) {
  document d;
  d.format = "flac";
  d.has_audio = true;
  d.audio.codec = "flac";
  d.audio.sample_rate = 44100;
  d.audio.channels = 2;
  char* json = render_document(d);
  ASSERT_NE(json, nullptr) << id3_last_error();
  const std::string text = testutil::take_json(json);
  // rfind with position 0 can match only at the start, so this is a prefix test. The end is left
  // open because other audio members follow, and they may change without touching this test.
  EXPECT_EQ(text.rfind(R"({"format":"flac","tag":{},"tags":{},"native":{},"pictures":[],"audio":{"codec":"flac",)", 0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("sample_rate":44100,"channels":2,)"), std::string::npos) << text;
}

TEST(Render, EmptyDocumentAndInvalidBytes) {
  document d;
  d.format = "flac";
  char* json = render_document(d);
  ASSERT_NE(json, nullptr);
  // Empty sections are still written, so a reader can rely on their being there. Only "audio"
  // disappears when it is unknown.
  EXPECT_EQ(testutil::take_json(json),
            R"({"format":"flac","tag":{},"tags":{},"native":{},"pictures":[]})");
  // A text that slipped through unrepaired is still written as valid JSON.
  d.tags.push_back({"title", {"a\xff" "b"}});
  d.native.push_back({"BAD\xc3", {"x\0y"}});
  // The initialiser above reads its literal as a C string and stops at the NUL, leaving just "x".
  // Giving the length of 3 brings the NUL and the "y" back.
  d.native.back().values[0] = std::string("x\0y", 3);
  json = render_document(d);
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(testutil::take_json(json),
            "{\"format\":\"flac\",\"tag\":{},\"tags\":{\"title\":[\"a\xef\xbf\xbd" "b\"]},"
            "\"native\":{\"BAD\xef\xbf\xbd\":[\"x\\u0000y\"]},\"pictures\":[]}");
}

// ---- UTF-8 repair --------------------------------------------------------------

struct utf8_case {
  const char* name;
  // A string and not a char pointer, so that the row with a NUL in the middle keeps its full
  // length.
  std::string in;
  std::string want;
};

void PrintTo(const utf8_case& c, std::ostream* os) { *os << c.name; }

// Has to stand above the table: objects at namespace scope in one file are initialised from top to
// bottom, and the rows are built from this string.
const std::string fffd = "\xef\xbf\xbd";

class Utf8Clean : public testing::TestWithParam<utf8_case> {};

// Bytes that could still begin a valid character are replaced together, other bad bytes one by
// one. So e2 82 before "x" gives one mark, since a third byte could have completed it. But e0 80
// af gives three: 80 may not follow e0, so e0 falls alone and the two continuation bytes fall
// after it. The surrogate and past_10ffff rows work the same way, as the second byte already rules
// the character out.
const utf8_case utf8_cases[] = {
    {"ascii", "plain", "plain"},
    {"empty", "", ""},
    {"valid_mixed", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"},
    {"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"lone_continuation", "a\x80" "b", "a" + fffd + "b"},
    {"two_continuations", "\x80\xbf", fffd + fffd},
    {"overlong_c0", "\xc0\xaf", fffd + fffd},
    {"overlong_e0", "\xe0\x80\xaf", fffd + fffd + fffd},
    {"truncated_two", "\xc3", fffd},
    {"truncated_three_is_one", "\xe2\x82" "x", fffd + "x"},
    {"truncated_four_is_one", "\xf0\x9f\x8e", fffd},
    {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
    {"past_10ffff", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
    {"f5_and_up", "\xf5\xff", fffd + fffd},
    {"latin1_word", "Caf\xe9!", "Caf" + fffd + "!"},
    // The Unicode standard's own example of maximal subparts.
    {"standard_example", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
     "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
};

TEST_P(Utf8Clean, ReplacesEachMaximalSubpart) {
  // In standard_example, f1 80 80, e1 80 and c2 are three cut-off beginnings and give three marks
  // before the "b". The lone 80 gives one more, and 80 bf before the "d" gives two.
  EXPECT_EQ(utf8_clean(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Clean, testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- pictures ------------------------------------------------------------------

bytes png_head(uint32_t w, uint32_t h) {
  // The signature, chunk length and chunk name take 16 bytes, so width fills bytes 16 to 19 and
  // height 20 to 23. The length of 13 covers both sizes and the five bytes after them.
  return testutil::cat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, testutil::be(13, 4),
                        testutil::str_bytes("IHDR"), testutil::be(w, 4), testutil::be(h, 4),
                        {8, 6, 0, 0, 0}});
}

// A JPEG segment: marker, length (which counts itself), body.
bytes segment(uint8_t marker, const bytes& body) {
  // The 2 added is the length field itself: a body of 9 bytes is announced as 11. Without it a
  // reader would land two bytes short of the next marker.
  return testutil::cat({{0xff, marker}, testutil::be(body.size() + 2, 2), body});
}

// JPEG stores height before width, the reverse of PNG, so the arguments are swapped on writing.
// Rows with unequal sides, such as 640 by 480, catch a reader that mixes them up.
bytes sof(uint32_t w, uint32_t h) {
  return testutil::cat({{8}, testutil::be(h, 2), testutil::be(w, 2), {3, 1, 0x22, 0}});
}

// This marker has neither length nor body, so it is not built with segment().
const bytes soi = {0xff, 0xd8};
// The length of 14 is given because the body holds zero bytes; without it the string would end
// after "JFIF".
const bytes app0 = segment(0xe0, testutil::str_bytes(std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)));

TEST(ImageSize, PngAndJpegHeaders) {
  struct size_case {
    const char* name;
    bytes image;
    bool ok;
    uint32_t w, h;
  };
  // The reader has to step from segment to segment. In jpeg_dht_only a segment with marker c4
  // carries a body shaped like a frame header, so taking the whole range from c0 to cf as frames
  // would wrongly report 32 by 16. A frame header after the scan marker da does not count, and a
  // stray zero byte where a marker belongs ends the search. The cut at 8 bytes leaves the start
  // marker, the segment's marker and length, the precision byte and half of the height.
  const size_case cases[] = {
      {"png", png_head(600, 400), true, 600, 400},
      {"png_cut_short", cut(png_head(600, 400), 20), false, 0, 0},
      {"png_zero_width", png_head(0, 10), false, 0, 0},
      {"jpeg_sof0", testutil::cat({soi, app0, segment(0xc0, sof(640, 480))}), true, 640, 480},
      {"jpeg_progressive", testutil::cat({soi, app0, segment(0xc2, sof(17, 9))}), true, 17, 9},
      {"jpeg_fill_bytes", testutil::cat({soi, {0xff, 0xff}, segment(0xc1, sof(5, 6))}), true, 5,
       6},
      // DHT, JPG and DAC sit among the SOF markers but hold no frame size.
      {"jpeg_dht_then_sof",
       testutil::cat({soi, segment(0xc4, bytes(20, 1)), segment(0xc8, bytes(5, 2)),
                      segment(0xcc, bytes(4, 3)), segment(0xc0, sof(32, 16))}),
       true, 32, 16},
      {"jpeg_dht_only", testutil::cat({soi, segment(0xc4, sof(32, 16))}), false, 0, 0},
      {"jpeg_sof_after_scan", testutil::cat({soi, segment(0xda, bytes(10, 0)),
                                             segment(0xc0, sof(8, 8))}),
       false, 0, 0},
      {"jpeg_sof_cut_short", cut(testutil::cat({soi, segment(0xc0, sof(8, 8))}), 8), false, 0, 0},
      {"jpeg_garbage_between", testutil::cat({soi, {0x00}, segment(0xc0, sof(8, 8))}), false, 0,
       0},
      {"not_an_image", testutil::str_bytes("GIF89a\x10\x00\x10\x00"), false, 0, 0},
      {"empty", {}, false, 0, 0},
  };
  for (const size_case& c : cases) {
    // 77 occurs in no row, so a size that was reported as found but never stored shows up as a
    // mismatch.
    uint32_t w = 77, h = 77;
    EXPECT_EQ(image_size(c.image.data(), c.image.size(), &w, &h), c.ok) << c.name;
    // After a failure the two sizes are not checked, so callers should not read them.
    if (c.ok) {
      EXPECT_EQ(w, c.w) << c.name;
      EXPECT_EQ(h, c.h) << c.name;
    }
  }
}

TEST(SniffMime, FirstBytes) {
  // Needs more than the two-byte start marker: the same bytes without the ff e0 give no type
  // further down.
  EXPECT_EQ(sniff_mime(str(testutil::cat({soi, {0xff, 0xe0}}))), "image/jpeg");
  EXPECT_EQ(sniff_mime(str(png_head(1, 1))), "image/png");
  EXPECT_EQ(sniff_mime("GIF87a......"), "image/gif");
  EXPECT_EQ(sniff_mime("GIF89a......"), "image/gif");
  // The sv suffix keeps the zero bytes of the size field; a plain literal would end after the byte
  // 10. RIFF is a shared container, so the name at byte 8 decides, and the WAVE case below has to
  // give nothing.
  EXPECT_EQ(sniff_mime("RIFF\x10\0\0\0WEBPVP8 "sv), "image/webp");
  // Two letters and twelve zeros make 14 bytes, the length of a bitmap file header. "BM" alone
  // could begin an ordinary text, hence the length condition.
  EXPECT_EQ(sniff_mime(str(testutil::cat({testutil::str_bytes("BM"), bytes(12, 0)}))),
            "image/bmp");
  EXPECT_EQ(sniff_mime("BM"), "") << "too short for a bitmap";
  EXPECT_EQ(sniff_mime("RIFF\x10\0\0\0WAVEfmt "sv), "");
  EXPECT_EQ(sniff_mime("\xff\xd8"), "");
  // Half of the eight-byte signature is not enough to name the type.
  EXPECT_EQ(sniff_mime("\x89PNG"), "");
  EXPECT_EQ(sniff_mime(""), "");
}

// ---- base64 --------------------------------------------------------------------

TEST(Base64, DecodesAndRefuses) {
  struct b64_case {
    const char* in;
    bool ok;
    std::string want;
  };
  // Padding may be left out entirely, but if present it has to be complete: "QQ" and "QQ==" pass,
  // "QQ=" does not. Line breaks are skipped, and the URL alphabet with - and _ is refused. A lone
  // "Q" carries 6 bits, too few for a byte. In "QR==" the values 16 and 17 give 010000 010001: the
  // first eight bits are "A", and the remaining 0001 should have been zero.
  const b64_case cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QQ", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QUJD\nREVG\r\n", true, "ABCDEF"},
      {"/+8A", true, "\xff\xef" + std::string(1, '\0')},
      {"Q", false, ""},
      {"QQ=", false, ""},
      {"QQ===", false, ""},
      {"QUJD=", false, ""},
      {"QQ==QQ==", false, ""},
      {"QR==", false, ""},  // bits left over that are not zero
      {"QU-D", false, ""},
      {"QU_D", false, ""},
  };
  for (const b64_case& c : cases) {
    // The old content shows that a success replaces the output and does not append to it; the
    // empty input, which is valid, has to leave it empty.
    std::string out = "stale";
    EXPECT_EQ(base64_decode(c.in, &out), c.ok) << c.in;
    // What the output holds after a refusal is left open here, so callers should go by the return
    // value.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

}  // namespace
