// Tests of the frame: record, messages, loading, detection, the tags JSON
// mapping, atomic replacement and the path-level entry points.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mirelune_id3.h"
#include "testutil.h"

using namespace testutil;

namespace {

// The smallest files of each kind the readers accept.
bytes mpeg_audio() { return {0xff, 0xfb, 0x90, 0x00, 0x11, 0x22, 0x33, 0x44}; }
// The header byte 0x80 sets the last-block flag on type 0, STREAMINFO, and 00 00 22 is a 24-bit
// length of 34, which matches the 34 filler bytes. Audio therefore starts right at "AUDIO";
// changing the filler length means changing that length too.
bytes flac_streaminfo_only() {
  return cat({str_bytes("fLaC"), {0x80, 0x00, 0x00, 0x22}, repeat(0x01, 34),
              str_bytes("AUDIO")});
}
// The ftyp atom's size of 16 counts its own 4-byte size, "ftyp", the brand and four zero bytes.
// The free atom's size of 8 is a bare header without payload, so the file is well formed yet holds
// no place for tags.
bytes mp4_without_moov() {
  return cat({be(16, 4), str_bytes("ftypM4A "), be(0, 4), be(8, 4), str_bytes("free")});
}

// Ties the record's heap fields to a scope. ASSERT macros return from the test at once, and the
// destructor still releases the texts then.
struct record {
  id3_tags t;
  record() { id3_tags_init(&t); }
  ~record() { id3_tags_free(&t); }
};

// Returns the permission bits as three octal digits, so mode 0600 gives "600". The mask drops the
// file type bits, which stat delivers in the same field. A path that cannot be examined gives
// "missing", which no real mode can equal.
std::string mode_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03o", unsigned(st.st_mode & 0777));
  return buf;
}

}  // namespace

// ---- record ------------------------------------------------------------

TEST(TagRecord, InitFreeAndReuse) {
  id3_tags t;
  // Garbage goes in first, so init cannot pass merely because the stack happened to hold zeros.
  std::memset(&t, 0xab, sizeof t);
  id3_tags_init(&t);
  const id3_tags zero{};
  // The comparison spans the whole record, so a field that init skipped would still hold 0xab
  // bytes and fail here.
  EXPECT_EQ(0, std::memcmp(&t, &zero, sizeof t));

  ASSERT_EQ(0, id3_tags_set_str(&t.title, "x"));
  // The buffer comes from malloc and is handed over to the record: nothing in the test frees it,
  // that is left to id3_tags_free.
  t.cover = static_cast<uint8_t*>(std::malloc(3));
  t.cover_len = 3;
  std::strcpy(t.cover_mime, "image/png");
  t.format = ID3_FMT_FLAC;
  t.has_cover = 1;
  id3_tags_free(&t);
  // Free leaves the record as init does, with null pointers and zero lengths. That state is what
  // lets the second free below find nothing to release, and lets the record be used again.
  EXPECT_EQ(0, std::memcmp(&t, &zero, sizeof t));
  id3_tags_free(&t);     // a second free is harmless
  id3_tags_free(nullptr);
}

TEST(TagRecord, SetStrCopiesAndNullIsEmpty) {
  record r;
  // A null text is stored as an allocated empty string. A field that was set is thus never null,
  // while a field of a fresh record is.
  ASSERT_EQ(0, id3_tags_set_str(&r.t.artist, nullptr));
  ASSERT_NE(nullptr, r.t.artist);
  EXPECT_STREQ("", r.t.artist);

  char text[] = "Intro";
  ASSERT_EQ(0, id3_tags_set_str(&r.t.title, text));
  // The source buffer changes after the call; the field must keep "Intro", which it can only do if
  // it owns a copy.
  text[0] = 'X';
  EXPECT_STREQ("Intro", r.t.title);
  // The field's own text may be passed back in.
  ASSERT_EQ(0, id3_tags_set_str(&r.t.title, r.t.title));
  EXPECT_STREQ("Intro", r.t.title);
}

// ---- error channel -------------------------------------------------------

TEST(ErrorChannel, SetClearAndTruncate) {
  id3_clear_error();
  // The pointer is kept for the last check of the test: set, truncation and clear all work in the
  // same buffer, so a pointer held by a caller stays valid while the text behind it changes.
  const char* buf = id3_last_error();
  EXPECT_EQ(0, id3_has_error());
  id3_set_error("cannot open: %s (%s)", "/x", "gone");
  EXPECT_EQ(1, id3_has_error());
  EXPECT_STREQ("cannot open: /x (gone)", id3_last_error());

  // Of 600 characters 511 are kept, which with the closing zero makes 512 bytes. A message that is
  // too long is cut, and the call still counts as setting an error.
  std::string long_msg(600, 'm');
  id3_set_error("%s", long_msg.c_str());
  EXPECT_EQ(std::string(511, 'm'), id3_last_error());

  id3_clear_error();
  EXPECT_EQ(0, id3_has_error());
  EXPECT_STREQ("", id3_last_error());
  EXPECT_EQ(buf, id3_last_error());
}

TEST(ErrorChannel, MessagesStayOnTheirThread) {
  id3_set_error("main thread message");
  std::string seen_before, seen_after;
  // Starts at -1, a value the flag does not take in these tests, so a lambda that failed to store
  // its result would show up.
  int had = -1;
  std::thread other([&] {
    had = id3_has_error();
    seen_before = id3_last_error();
    id3_set_error("other thread message");
    seen_after = id3_last_error();
  });
  // The join comes before the captured variables are read. It orders the other thread's writes
  // before the checks, which would otherwise race with them.
  other.join();
  EXPECT_EQ(0, had);
  EXPECT_EQ("", seen_before);
  EXPECT_EQ("other thread message", seen_after);
  // The other thread has set its own message by now, and the main thread's text must still be the
  // one set at the top.
  EXPECT_STREQ("main thread message", id3_last_error());
}

// ---- loading ---------------------------------------------------------------

TEST(Slurp, LoadsBytesWithTrailingZero) {
  scratch_dir dir;
  // The zero in the middle would end a C string after one byte, so getting all four bytes back
  // shows that the length comes from the file and not from the content.
  bytes content = {'a', 0, 'b', 0xff};
  write_file(dir.file("f"), content);
  // The 99 is a marker: a call that forgot to store the length would leave it in place. The other
  // loading tests use it the same way.
  uint64_t len = 99;
  uint8_t* image = id3_slurp(dir.file("f").c_str(), &len);
  ASSERT_NE(nullptr, image);
  EXPECT_EQ(4u, len);
  EXPECT_EQ(content, bytes(image, image + len));
  // The zero sits one past the counted bytes: the length stays 4 while the buffer holds at least
  // 5. Code that scans text can rely on it as a terminator.
  EXPECT_EQ(0, image[4]);
  std::free(image);
}

// An empty file is a success with a real pointer, which the caller has to free. Null therefore
// means failure and nothing else.
TEST(Slurp, EmptyFileIsOneZeroByte) {
  scratch_dir dir;
  write_file(dir.file("empty"), {});
  uint64_t len = 99;
  uint8_t* image = id3_slurp(dir.file("empty").c_str(), &len);
  ASSERT_NE(nullptr, image);
  EXPECT_EQ(0u, len);
  EXPECT_EQ(0, image[0]);
  std::free(image);
}

TEST(Slurp, MissingPathAndDirectory) {
  scratch_dir dir;
  std::string missing = dir.file("nope.mp3");
  uint64_t len = 99;
  EXPECT_EQ(nullptr, id3_slurp(missing.c_str(), &len));
  // Failure also resets the length, so a caller that looks at the length alone sees no bytes.
  EXPECT_EQ(0u, len);
  EXPECT_EQ("cannot open: " + missing + " (" + std::strerror(ENOENT) + ")", id3_last_error());

  // On Linux a directory can be opened for reading without an error, so EISDIR has to be found out
  // after the open. The message still has the same form as for a missing file.
  len = 99;
  EXPECT_EQ(nullptr, id3_slurp(dir.path().c_str(), &len));
  EXPECT_EQ(0u, len);
  EXPECT_EQ("cannot open: " + dir.path() + " (" + std::strerror(EISDIR) + ")",
            id3_last_error());
}

// ---- detection -------------------------------------------------------------

TEST(DetectFmt, Table) {
  // Each row is one input with its expected format; the name appears in the failure message, since
  // the bytes alone would say little.
  struct detect_case {
    const char* name;
    bytes data;
    int want;
  };
  // Ten filler bytes and the name end exactly at byte 14. The table uses it once as it is and once
  // with one more byte, to pin that a name found by searching needs a byte after it.
  bytes at10 = cat({str_bytes("xxxxxxxxxx"), str_bytes("ftyp")});  // 14 bytes
  // These two straddle the end of the search: a name starting at 67 is found, one starting at 68
  // is not. Both carry a byte after the name, so only the position differs.
  bytes at67 = cat({repeat('x', 67), str_bytes("ftyp"), {0}});
  bytes at68 = cat({repeat('x', 68), str_bytes("ftyp"), {0}});
  // Order matters where signs overlap: ID3 wins over a later ftyp. "ID3" needs a fourth byte to
  // count. Frame sync needs the top three bits of the second byte set: 0xfb has them, 0x1f does
  // not. The 8-byte row is MP4 with nothing after the name, so offset 4 is treated apart from the
  // search. The ID3 and ftyp literals are split because the f would otherwise be read as part of
  // the hex escape.
  const detect_case cases[] = {
      {"empty", {}, ID3_FMT_UNKNOWN},
      {"ID3 alone", str_bytes("ID3"), ID3_FMT_UNKNOWN},
      {"ID3 plus one", str_bytes("ID3\x04"), ID3_FMT_MP3},
      {"fLaC", str_bytes("fLaC"), ID3_FMT_FLAC},
      {"flac lower case", str_bytes("flac"), ID3_FMT_UNKNOWN},
      {"frame sync", {0xff, 0xfb, 0x90, 0x00}, ID3_FMT_MP3},
      {"no sync", {0xff, 0x1f, 0x00, 0x00, 0x00}, ID3_FMT_UNKNOWN},
      {"ID3 before ftyp", str_bytes("ID3\x04" "ftyp"), ID3_FMT_MP3},
      {"f then ftyp", str_bytes("fLaXftyp"), ID3_FMT_MP4},
      {"8-byte ftyp", cat({be(8, 4), str_bytes("ftyp")}), ID3_FMT_MP4},
      {"ftyp at 10 with nothing after", at10, ID3_FMT_UNKNOWN},
      {"ftyp at 10 with one byte after", cat({at10, {0}}), ID3_FMT_MP4},
      {"ftyp at 67", at67, ID3_FMT_MP4},
      {"ftyp at 68", at68, ID3_FMT_UNKNOWN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, id3_detect_fmt(c.data.data(), c.data.size())) << c.name;
  // The length claims 100 bytes behind a null pointer, so the pointer has to be checked before the
  // first read.
  EXPECT_EQ(ID3_FMT_UNKNOWN, id3_detect_fmt(nullptr, 100));
}

// ---- tags JSON ---------------------------------------------------------------

TEST(TagsJson, RendersFreshRecord) {
  // The texts of a fresh record are null pointers, and they render as empty strings: all six keys
  // are present in the output whatever was set.
  record r;
  EXPECT_EQ(
      R"({"title":"","artist":"","album":"","genre":"","date":"","track":"","format":"unknown","has_cover":false})",
      take_json(id3_tags_to_json(&r.t)));
}

TEST(TagsJson, FormatNamesAndCoverMembers) {
  struct render_case {
    int32_t format;
    int32_t has_cover;
    uint64_t cover_len;
    const char* mime;
    const char* tail;
  };
  // Codes outside 1 to 3, here 4 and -1, are named "unknown". has_cover is true when either the
  // flag or the length is nonzero: row three has flag 0 and length 5. The MIME member depends on
  // its own text alone, so row four shows it beside has_cover false.
  const render_case cases[] = {
      {1, 0, 0, "", R"("format":"mp3","has_cover":false})"},
      {2, 1, 0, "", R"("format":"flac","has_cover":true})"},
      {3, 0, 5, "", R"("format":"mp4","has_cover":true})"},
      {4, 0, 0, "image/png", R"("format":"unknown","has_cover":false,"cover_mime":"image/png"})"},
      {-1, 1, 0, "image/jpeg", R"("format":"unknown","has_cover":true,"cover_mime":"image/jpeg"})"},
  };
  for (const auto& c : cases) {
    // A plain record without the destructor is enough here: no field points to heap memory, so
    // there is nothing to release.
    id3_tags t;
    id3_tags_init(&t);
    t.format = c.format;
    t.has_cover = c.has_cover;
    t.cover_len = c.cover_len;  // the pointer itself is never looked at
    std::strcpy(t.cover_mime, c.mime);
    std::string json = take_json(id3_tags_to_json(&t));
    EXPECT_EQ(std::string(R"({"title":"","artist":"","album":"","genre":"","date":"","track":"",)") +
                  c.tail,
              json);
  }
}

TEST(TagsJson, EscapingAndInvalidUtf8) {
  record r;
  // One text covers the escaping rules: quote, backslash, newline and the control byte 0x01 are
  // escaped, the slash is not, and the two bytes of a valid UTF-8 character pass through raw.
  ASSERT_EQ(0, id3_tags_set_str(&r.t.title, "a\"b\\c\nd/\x01\xc3\xa9"));
  // A lone 0xe9 opens a three-byte UTF-8 sequence that never continues, so it is invalid in
  // itself.
  ASSERT_EQ(0, id3_tags_set_str(&r.t.artist, "\xe9"));
  std::string json = take_json(id3_tags_to_json(&r.t));
  EXPECT_EQ(std::string(R"({"title":"a\"b\\c\nd/\u0001)") + "\xc3\xa9" +
                R"(","artist":")" + "\xe9" +
                R"(","album":"","genre":"","date":"","track":"","format":"unknown","has_cover":false})",
            json);
  // Invalid UTF-8 passes out but is refused on the way back in.
  record back;
  EXPECT_EQ(-1, id3_tags_from_json(&back.t, json.c_str()));
  EXPECT_STREQ("invalid tags JSON", id3_last_error());
}

// Rendering writes all six text keys, so reading the result back sets all six fields: those unset
// in the source arrive as "" and not as null. Format, cover flag and MIME are also in the JSON,
// but the way back ignores them.
TEST(TagsJson, RoundTripSetsAllSixTexts) {
  record r;
  id3_tags_set_str(&r.t.title, "T");
  id3_tags_set_str(&r.t.track, "7/12");
  r.t.format = ID3_FMT_MP3;
  r.t.has_cover = 1;
  std::strcpy(r.t.cover_mime, "image/png");
  std::string json = take_json(id3_tags_to_json(&r.t));

  record back;
  ASSERT_EQ(0, id3_tags_from_json(&back.t, json.c_str()));
  EXPECT_STREQ("T", back.t.title);
  EXPECT_STREQ("7/12", back.t.track);
  // These four were never set in the source record, yet they must be allocated strings in the
  // copy.
  for (char* f : {back.t.artist, back.t.album, back.t.genre, back.t.date}) {
    ASSERT_NE(nullptr, f);
    EXPECT_STREQ("", f);
  }
  EXPECT_EQ(0, back.t.format);
  EXPECT_EQ(0, back.t.has_cover);
  EXPECT_STREQ("", back.t.cover_mime);
}

TEST(TagsJson, MergeRules) {
  struct merge_case {
    const char* json;
    const char* title;  // expected title after merging over "old"
    const char* date;   // expected date after merging over "old"
    const char* track;
  };
  // Only a string changes a field; absent, null and numeric values leave it alone. Keys are case
  // sensitive, and for a duplicate key the first one decides even when it is unusable. "year"
  // stands in for "date" when date is not a string, so date 7 with year "1999" gives 1999. A text
  // ends at an embedded zero, so "a", zero, "b" is stored as "a".
  const merge_case cases[] = {
      {"{}", "old", "old", "old"},
      {R"({"title":""})", "", "old", "old"},
      {R"({"title":null})", "old", "old", "old"},
      {R"({"title":5,"title":"second"})", "old", "old", "old"},
      {R"({"Title":"caps"})", "old", "old", "old"},
      {R"({"date":"2001","year":"1999"})", "old", "2001", "old"},
      {R"({"date":7,"year":"1999"})", "old", "1999", "old"},
      {R"({"date":null,"year":"1999"})", "old", "1999", "old"},
      {R"({"year":"1999"})", "old", "1999", "old"},
      {R"({"year":1999})", "old", "old", "old"},
      {R"({"track":7})", "old", "old", "old"},
      {R"({"track":"7"})", "old", "old", "7"},
      {R"({"title":"a\u0000b"})", "a", "old", "old"},
      {R"({"format":"flac","has_cover":true,"cover_mime":"x"})", "old", "old", "old"},
  };
  for (const auto& c : cases) {
    record r;
    // Seeding with "old" tells a field that was left alone from one that was emptied, which a
    // fresh record could not show.
    for (char** f : {&r.t.title, &r.t.date, &r.t.track}) id3_tags_set_str(f, "old");
    ASSERT_EQ(0, id3_tags_from_json(&r.t, c.json)) << c.json;
    EXPECT_STREQ(c.title, r.t.title) << c.json;
    EXPECT_STREQ(c.date, r.t.date) << c.json;
    EXPECT_STREQ(c.track, r.t.track) << c.json;
    EXPECT_EQ(0, r.t.format);
    EXPECT_STREQ("", r.t.cover_mime);
  }
}

TEST(TagsJson, RefusedTextsLeaveRecordUntouched) {
  struct bad_case {
    const char* json;
    const char* message;
  };
  // Parsing is strict: trailing text, a trailing comma, single quotes and comments are all
  // refused. JSON that is valid but no object gets a message of its own, so callers can tell bad
  // syntax from a wrong shape.
  const bad_case cases[] = {
      {"", "invalid tags JSON"},
      {"{} x", "invalid tags JSON"},
      {R"({"title":"a",})", "invalid tags JSON"},
      {"{'title':'a'}", "invalid tags JSON"},
      {"/* c */ {}", "invalid tags JSON"},
      {"[]", "tags JSON must be object"},
      {R"("text")", "tags JSON must be object"},
      {"null", "tags JSON must be object"},
      {"12", "tags JSON must be object"},
  };
  for (const auto& c : cases) {
    record r;
    id3_tags_set_str(&r.t.title, "keep");
    EXPECT_EQ(-1, id3_tags_from_json(&r.t, c.json)) << c.json;
    EXPECT_STREQ(c.message, id3_last_error()) << c.json;
    EXPECT_STREQ("keep", r.t.title);
  }
  record r;
  // A null text has its own message too and is not treated as an empty one, which is reported as
  // invalid JSON.
  EXPECT_EQ(-1, id3_tags_from_json(&r.t, nullptr));
  EXPECT_STREQ("null tags_json", id3_last_error());
}

// ---- atomic replacement ------------------------------------------------------

TEST(AtomicWrite, ReplacesAndLeavesNoTemporary) {
  scratch_dir dir;
  std::string target = dir.file("a.mp3");
  write_file(target, str_bytes("old content"));
  bytes fresh = str_bytes("new");
  ASSERT_EQ(0, id3_atomic_write(target.c_str(), fresh.data(), fresh.size()));
  EXPECT_EQ(fresh, read_file(target));
  // The new bytes go through a temporary file in the same directory; the listing shows that it is
  // gone after success.
  EXPECT_EQ(std::vector<std::string>{"a.mp3"}, list_dir(dir.path()));

  // Zero bytes, and a target that does not exist yet.
  std::string created = dir.file("new.flac");
  // Null data is accepted together with length 0 and yields an empty file.
  ASSERT_EQ(0, id3_atomic_write(created.c_str(), nullptr, 0));
  EXPECT_TRUE(file_exists(created));
  EXPECT_TRUE(read_file(created).empty());
}

TEST(AtomicWrite, KeepsPermissionsOfTarget) {
  scratch_dir dir;
  std::string target = dir.file("private.mp3");
  write_file(target, str_bytes("old"));
  // The target is replaced by a new file, so its mode has to be carried over explicitly. Testing
  // 0600 and then 0640 rules out a result that comes from one fixed default.
  ASSERT_EQ(0, chmod(target.c_str(), 0600));
  bytes fresh = str_bytes("new");
  ASSERT_EQ(0, id3_atomic_write(target.c_str(), fresh.data(), fresh.size()));
  EXPECT_EQ("600", mode_of(target));
  ASSERT_EQ(0, chmod(target.c_str(), 0640));
  ASSERT_EQ(0, id3_atomic_write(target.c_str(), fresh.data(), fresh.size()));
  EXPECT_EQ("640", mode_of(target));
}

TEST(AtomicWrite, StaleTemporaryIsReplacedAndLinksAreNotFollowed) {
  scratch_dir dir;
  std::string target = dir.file("t.flac");
  // This repeats the naming scheme of id3_atomic_write: target, fixed infix, process id. The test
  // runs in the same process, so the ids agree. If the scheme changes, this line must follow, or
  // the test plants files that the call never meets.
  std::string tmp = target + ".mirelune-tmp." + std::to_string(getpid());
  std::string victim = dir.file("victim");
  write_file(victim, str_bytes("must stay"));
  bytes fresh = str_bytes("fresh");

  // A stale file from a killed run is emptied, never appended to.
  write_file(tmp, bytes(5000, 'x'));
  ASSERT_EQ(0, id3_atomic_write(target.c_str(), fresh.data(), fresh.size()));
  EXPECT_EQ(fresh, read_file(target));
  EXPECT_FALSE(file_exists(tmp));

  // A link planted at the temporary name never redirects the write.
  ASSERT_EQ(0, symlink(victim.c_str(), tmp.c_str()));
  // Opening through the link would put "fresh" into the victim, and renaming the link would leave
  // the target a link. The next lines check the victim's content and that the target reads as the
  // new bytes.
  ASSERT_EQ(0, id3_atomic_write(target.c_str(), fresh.data(), fresh.size()));
  EXPECT_EQ(str_bytes("must stay"), read_file(victim));
  EXPECT_EQ(fresh, read_file(target));
  EXPECT_FALSE(file_exists(tmp));
}

TEST(AtomicWrite, Failures) {
  scratch_dir dir;
  bytes fresh = str_bytes("x");

  // The temporary is created beside the target, so a missing directory already fails at that step,
  // before any rename.
  std::string in_missing_dir = dir.file("no-such-dir/a.mp3");
  EXPECT_EQ(-1, id3_atomic_write(in_missing_dir.c_str(), fresh.data(), 1));
  EXPECT_EQ(std::string("cannot create temp: ") + std::strerror(ENOENT), id3_last_error());

  // A directory as target lets the temporary be created next to it, and only the rename fails. The
  // listing afterwards must show just "sub": the temporary is removed on this path as well.
  std::string sub = dir.file("sub");
  ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
  EXPECT_EQ(-1, id3_atomic_write(sub.c_str(), fresh.data(), 1));
  EXPECT_EQ(std::string("rename failed: ") + std::strerror(EISDIR), id3_last_error());
  EXPECT_EQ((std::vector<std::string>{"sub"}), list_dir(dir.path()));

  // A name too long for a path is refused whole, never cut short.
  std::string long_path = dir.path() + "/" + std::string(4090, 'a');
  // The name has 4090 characters before the temporary's suffix, which pushes the whole path past
  // 4096. The refusal comes from the length check, with a message of its own and no system error
  // text.
  EXPECT_EQ(-1, id3_atomic_write(long_path.c_str(), fresh.data(), 1));
  EXPECT_STREQ("temporary path too long", id3_last_error());
}

// ---- read entry points -------------------------------------------------------

TEST(ReadEntry, ErrorsAndFormats) {
  scratch_dir dir;
  EXPECT_EQ(nullptr, id3_read(nullptr));
  EXPECT_STREQ("NULL path", id3_last_error());

  std::string missing = dir.file("missing.mp3");
  EXPECT_EQ(nullptr, id3_read(missing.c_str()));
  EXPECT_EQ("cannot open: " + missing + " (" + std::strerror(ENOENT) + ")", id3_last_error());

  // An empty file loads without trouble but matches no format, so the message comes from
  // detection.
  write_file(dir.file("empty"), {});
  EXPECT_EQ(nullptr, id3_read(dir.file("empty").c_str()));
  EXPECT_STREQ("unsupported or unrecognized format", id3_last_error());

  // The first four bytes are enough for detection to say MP3, but an ID3v2 header takes ten. The
  // failure thus comes from the tag reader, one stage later than in the case above.
  write_file(dir.file("short.mp3"), str_bytes("ID3\x04\x00"));
  EXPECT_EQ(nullptr, id3_read(dir.file("short.mp3").c_str()));
  EXPECT_STREQ("too short for ID3", id3_last_error());

  // Audio without a tag is no error: the result has empty texts and the detected format.
  write_file(dir.file("plain.mp3"), mpeg_audio());
  EXPECT_EQ(
      R"({"title":"","artist":"","album":"","genre":"","date":"","track":"","format":"mp3","has_cover":false})",
      take_json(id3_read(dir.file("plain.mp3").c_str())));
  // The calls before this one failed, so a clear flag shows that a successful read drops the
  // earlier message.
  EXPECT_FALSE(id3_has_error());

  write_file(dir.file("bare.m4a"), mp4_without_moov());
  EXPECT_EQ(
      R"({"title":"","artist":"","album":"","genre":"","date":"","track":"","format":"mp4","has_cover":false})",
      take_json(id3_read(dir.file("bare.m4a").c_str())));
}

TEST(ExtractCover, NoCoverAndNullArguments) {
  scratch_dir dir;
  EXPECT_EQ(-1, id3_extract_cover(nullptr, "x"));
  EXPECT_STREQ("NULL argument", id3_last_error());
  EXPECT_EQ(-1, id3_extract_cover("x", nullptr));
  EXPECT_STREQ("NULL argument", id3_last_error());

  write_file(dir.file("plain.mp3"), mpeg_audio());
  // The output file exists beforehand, so the test can see that a failed extraction neither
  // empties nor replaces it.
  write_file(dir.file("out.jpg"), str_bytes("existing"));
  EXPECT_EQ(-1, id3_extract_cover(dir.file("plain.mp3").c_str(), dir.file("out.jpg").c_str()));
  EXPECT_STREQ("no cover art", id3_last_error());
  EXPECT_EQ(str_bytes("existing"), read_file(dir.file("out.jpg")));
}

// ---- write entry points ------------------------------------------------------

TEST(WriteEntry, MergesIntoFileAndKeepsPicture) {
  scratch_dir dir;
  std::string mp3 = dir.file("a.mp3"), png = dir.file("c.png"), out = dir.file("out.png");
  write_file(mp3, mpeg_audio());
  // Only the signature makes this a PNG; the rest is arbitrary, since the picture is stored and
  // returned as bytes and not decoded.
  bytes picture = cat({{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a}, str_bytes("pixels")});
  write_file(png, picture);

  ASSERT_EQ(0, id3_write(mp3.c_str(), R"({"title":"One","artist":"A","track":"1/2"})"))
      << id3_last_error();
  ASSERT_EQ(0, id3_set_cover(mp3.c_str(), png.c_str())) << id3_last_error();
  // The second write exercises each merge rule on a real file: title is replaced, null keeps
  // artist, "" leaves album empty, and track, not named at all, stays "1/2". The picture set in
  // between must survive the rewrite too.
  ASSERT_EQ(0, id3_write(mp3.c_str(), R"({"title":"Two","artist":null,"album":""})"))
      << id3_last_error();
  EXPECT_EQ(
      R"({"title":"Two","artist":"A","album":"","genre":"","date":"","track":"1/2","format":"mp3","has_cover":true,"cover_mime":"image/png"})",
      take_json(id3_read(mp3.c_str())));
  ASSERT_EQ(0, id3_extract_cover(mp3.c_str(), out.c_str()));
  EXPECT_EQ(picture, read_file(out));
  // The audio is still at the end of the file.
  bytes file = read_file(mp3);
  bytes audio = mpeg_audio();
  ASSERT_GE(file.size(), audio.size());
  // The tag goes in front of the audio, so the last eight bytes of the file have to equal the
  // original audio.
  EXPECT_EQ(audio, bytes(file.end() - long(audio.size()), file.end()));
}

TEST(WriteEntry, RefusalsLeaveFilesUntouched) {
  scratch_dir dir;
  std::string m4a = dir.file("a.m4a"), txt = dir.file("a.txt");
  write_file(m4a, mp4_without_moov());
  write_file(txt, str_bytes("just some text"));
  write_file(dir.file("c.jpg"), {0xff, 0xd8, 0xff});

  EXPECT_EQ(-1, id3_write(m4a.c_str(), R"({"title":"x"})"));
  EXPECT_STREQ("MP4/m4a write unsupported (read-only)", id3_last_error());
  EXPECT_EQ(-1, id3_write(txt.c_str(), R"({"title":"x"})"));
  EXPECT_STREQ("unsupported format for write", id3_last_error());
  // The path does not exist, yet the complaint is about the JSON: the tags are checked before the
  // file is opened.
  EXPECT_EQ(-1, id3_write(dir.file("missing").c_str(), "[]"));
  EXPECT_STREQ("tags JSON must be object", id3_last_error());
  EXPECT_EQ(-1, id3_write(nullptr, "{}"));
  EXPECT_STREQ("NULL argument", id3_last_error());

  EXPECT_EQ(-1, id3_set_cover(m4a.c_str(), dir.file("c.jpg").c_str()));
  EXPECT_STREQ("cover set unsupported for this format", id3_last_error());
  EXPECT_EQ(-1, id3_set_cover(txt.c_str(), dir.file("c.jpg").c_str()));
  EXPECT_STREQ("cover set unsupported for this format", id3_last_error());
  // Here both the image is missing and the target's format is unsupported. The image error is
  // reported, so the image is loaded before the target's format is judged.
  std::string no_image = dir.file("none.png");
  EXPECT_EQ(-1, id3_set_cover(txt.c_str(), no_image.c_str()));
  EXPECT_EQ("cannot open: " + no_image + " (" + std::strerror(ENOENT) + ")", id3_last_error());

  EXPECT_EQ(mp4_without_moov(), read_file(m4a));
  EXPECT_EQ(str_bytes("just some text"), read_file(txt));
  // Three entries remain, so none of the refusals left a temporary behind.
  EXPECT_EQ((std::vector<std::string>{"a.m4a", "a.txt", "c.jpg"}).size(),
            list_dir(dir.path()).size());
}

TEST(SetCover, MimeFromFirstBytes) {
  struct mime_case {
    const char* name;
    bytes image;
    const char* mime;
  };
  // PNG is told by its first four bytes, provided the image is long enough: 12 bytes with zeros
  // after the mark pass, 7 bytes do not. Whatever is not recognised as PNG, the GIF included, is
  // labelled image/jpeg.
  const mime_case cases[] = {
      {"png", cat({{0x89, 'P', 'N', 'G'}, repeat(0, 8)}), "image/png"},
      {"gif", str_bytes("GIF89a.........."), "image/jpeg"},
      {"7-byte png", {0x89, 'P', 'N', 'G', 1, 2, 3}, "image/jpeg"},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    write_file(dir.file("a.flac"), flac_streaminfo_only());
    write_file(dir.file("img"), c.image);
    ASSERT_EQ(0, id3_set_cover(dir.file("a.flac").c_str(), dir.file("img").c_str()))
        << c.name << ": " << id3_last_error();
    std::string json = take_json(id3_read(dir.file("a.flac").c_str()));
    EXPECT_NE(std::string::npos, json.find(std::string("\"cover_mime\":\"") + c.mime + "\""))
        << c.name << ": " << json;
  }
}

TEST(SetCover, EmptyImage) {
  scratch_dir dir;
  write_file(dir.file("a.mp3"), mpeg_audio());
  write_file(dir.file("a.flac"), flac_streaminfo_only());
  write_file(dir.file("empty"), {});
  // MP3 gets no picture frame; FLAC gets a PICTURE block with no data.
  ASSERT_EQ(0, id3_set_cover(dir.file("a.mp3").c_str(), dir.file("empty").c_str()));
  EXPECT_NE(std::string::npos,
            take_json(id3_read(dir.file("a.mp3").c_str())).find("\"has_cover\":false"));
  // The same empty image has the opposite effect in FLAC: the block itself counts as a cover, and
  // without bytes to recognise, the MIME type falls back to image/jpeg.
  ASSERT_EQ(0, id3_set_cover(dir.file("a.flac").c_str(), dir.file("empty").c_str()));
  EXPECT_NE(std::string::npos, take_json(id3_read(dir.file("a.flac").c_str()))
                                   .find(R"("has_cover":true,"cover_mime":"image/jpeg")"));
}

TEST(Batch, CountsAndMessages) {
  scratch_dir dir;
  std::string a = dir.file("a.mp3"), b = dir.file("b.flac");
  write_file(a, mpeg_audio());
  write_file(b, flac_streaminfo_only());
  // Joins ready-made JSON fragments into an array. The comma depends on the text already being
  // longer than "[", so callers must quote strings themselves, while bare items such as 1 or null
  // can pass as they are.
  auto list = [](std::initializer_list<std::string> items) {
    std::string s = "[";
    for (const auto& i : items) s += (s.size() > 1 ? "," : "") + i;
    return s + "]";
  };
  std::string qa = "\"" + a + "\"", qb = "\"" + b + "\"";

  EXPECT_EQ(0, id3_batch("[]", "{}"));
  EXPECT_FALSE(id3_has_error());
  // The return value counts the files updated. Items that are not strings, here a number, null and
  // a nested array, are passed over, which leaves one.
  EXPECT_EQ(1, id3_batch(list({"1", "null", qa, "[\"x\"]"}).c_str(), R"({"title":"B"})"));
  // The same path listed twice is updated and counted twice.
  EXPECT_EQ(2, id3_batch(list({qa, qa}).c_str(), "{}"));
  // A file that cannot be opened lowers the count without ending the run, and its message does not
  // remain after the batch, as the next check shows.
  EXPECT_EQ(1, id3_batch(list({"\"" + dir.file("missing") + "\"", qb}).c_str(), "{}"));
  EXPECT_FALSE(id3_has_error());
  // Bad tags JSON gives 0 and not -1, the same value as an empty list. Only the error flag tells
  // the two apart.
  EXPECT_EQ(0, id3_batch(list({qa, qb}).c_str(), "{not json"));
  EXPECT_STREQ("invalid tags JSON", id3_last_error());

  // The value -1 is kept for trouble with the arguments as a whole: a path list of the wrong
  // shape, one that does not parse, or a null.
  EXPECT_EQ(-1, id3_batch("{}", "{}"));
  EXPECT_STREQ("dir_json must be array of paths", id3_last_error());
  EXPECT_EQ(-1, id3_batch("nope", "{}"));
  EXPECT_STREQ("invalid dir_json", id3_last_error());
  EXPECT_EQ(-1, id3_batch(nullptr, "{}"));
  EXPECT_STREQ("NULL argument", id3_last_error());
  // The title written by the mixed list above is still there: the later runs with "{}" changed no
  // field, and the run with bad JSON did not touch the file.
  EXPECT_NE(std::string::npos, take_json(id3_read(a.c_str())).find("\"title\":\"B\""));
}
