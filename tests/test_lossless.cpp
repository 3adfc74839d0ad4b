// The lossless family end to end: id3_read_all, id3_update and
// id3_extract_picture on files made by ffmpeg, flac/metaflac and mutagen,
// read back by mutagen and metaflac. An update of one key keeps every other
// frame, comment, block and picture and the audio; changes that change
// nothing, and every refusal, leave the file's bytes and mtime alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "id3_builder.h"
#include "mirelune_id3.h"
#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::contains;
using testutil::read_all;
using testutil::read_file;
using testutil::scratch_dir;

// ---- helpers -------------------------------------------------------------

// The file's modification time in nanoseconds.
int64_t mtime_ns(const std::string& path) {
  // A failed stat gives -1 instead of ending the test, because a helper that returns a value
  // cannot use the ASSERT macros.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The cast comes before the multiplication, so the product is computed in 64 bits whatever the
  // width of time_t. The times set by age() come out as 1000000000 * 1000000000 + 5.
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Sets the file's times well into the past, so that a write shows.
void age(const std::string& path) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value. The 5 ns make a time restored with whole seconds alone differ from the old one.
  const struct timespec old[2] = {{1000000000, 5}, {1000000000, 5}};
  // ASSERT_EQ returns from this helper alone. The calling test is marked as failed but carries on
  // with its next line.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

// What a file looks like from outside: its bytes, its mtime and the names
// beside it (a temporary file left behind shows there).
struct snapshot {
  bytes data;
  int64_t mtime;
  // Vector equality depends on order, so two snapshots match if list_dir gives the same names in
  // the same order both times.
  std::vector<std::string> dir;
  // The defaulted comparison goes through the members one by one, so a member added here takes
  // part in it without further code.
  bool operator==(const snapshot&) const = default;
};
// Helper files belong in the directory before the first snapshot, or have to be removed before the
// second: a new name beside the file makes the two differ just as a changed byte does.
snapshot take_snapshot(const scratch_dir& dir, const std::string& path) {
  return {read_file(path), mtime_ns(path), testutil::list_dir(dir.path())};
}

// mutagen's view of everything in a file, one line per frame, comment,
// block or picture (picture data as a hash). For FLAC the padding is left
// out, since an update may use it up.
std::vector<std::string> mutagen_dump(const std::string& path) {
  // The script runs in a Python process with the path as sys.argv[1], and its standard output is
  // cut into lines here. Callers compare two such dumps with minus().
  std::string out;
  // Block codes 1, 4 and 6 are FLAC's PADDING, VORBIS_COMMENT and PICTURE. Comments and pictures
  // are printed by loops of their own, so the block loop covers the remaining kinds by hash. For
  // ID3 the tag's version is a line too, so a version change shows up as a difference.
  const char* prog = R"(
import sys, hashlib
import mutagen
from mutagen.flac import FLAC
from mutagen.id3 import ID3
p = sys.argv[1]
with open(p, 'rb') as fh:
    head = fh.read(4)
if head == b'fLaC':
    f = FLAC(p)
    print('vendor', f.tags.vendor if f.tags is not None else None)
    for k, v in (f.tags or []):
        print('comment', k, repr(v))
    for b in f.metadata_blocks:
        if b.code not in (1, 4, 6):
            print('block', b.code, hashlib.sha256(b.write()).hexdigest())
    for pic in f.pictures:
        print('picture', pic.type, pic.mime, repr(pic.desc), pic.width, pic.height,
              hashlib.sha256(pic.data).hexdigest())
else:
    t = ID3(p)
    print('version', t.version)
    for k in t.keys():
        fr = t[k]
        if fr.FrameID == 'APIC':
            print('APIC', fr.type, fr.mime, repr(fr.desc), hashlib.sha256(fr.data).hexdigest())
        else:
            print(k, repr(fr))
)";
  // A failed run gives an empty list. Two failed runs would compare as equal, which is why the
  // callers assert that the first dump is not empty.
  if (!tools::python(prog, {path}, &out)) return {};
  std::vector<std::string> lines;
  size_t at = 0;
  // A last line without a newline is kept, and a final newline adds no empty line: "a\nb" gives
  // "a" and "b", while "a\n" gives just "a", since `at` is then 2, the size of the text.
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The lines of `after` that `before` lacks, and the other way round.
std::vector<std::string> minus(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // This tests membership and does not count: a line that stands twice in `a` and once in `b` is
  // not reported. Where a lost or added duplicate matters, compare the sizes of the lists as well.
  // The result keeps the order of `a`.
  std::vector<std::string> out;
  for (const auto& l : a)
    if (std::find(b.begin(), b.end(), l) == b.end()) out.push_back(l);
  return out;
}

// Used for the messages of failed expectations, where a vector would be hard to read.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Three pictures of three kinds and sizes for the files below.
struct picture_files {
  // These are paths in the scratch directory, not picture bytes; tests call read_file() on them
  // for the expected contents.
  std::string png, jpeg, noise;
};
// The sizes 16x8, 24x12 and 40x30 all differ, so a mix-up of two pictures shows in the width and
// height that id3_read_all reports. Failures are recorded with EXPECT, since ASSERT does not
// compile in a function that returns a value.
picture_files make_pictures(const scratch_dir& dir) {
  picture_files p{dir.file("red.png"), dir.file("blue.jpg"), dir.file("noise.png")};
  EXPECT_TRUE(tools::make_png(p.png, "red", 16, 8));
  EXPECT_TRUE(tools::make_jpeg(p.jpeg, "blue", 24, 12));
  EXPECT_TRUE(tools::make_noise_png(p.noise, 40, 30));
  return p;
}

// A FLAC with many comments (repeated keys, a native field) and three
// pictures, written by metaflac.
std::string make_flac(const scratch_dir& dir, const picture_files& pics) {
  // Tests depend on this content and its order: TITLE is the first comment, ARTIST stands twice,
  // and the pictures have the indexes 0 (front, PNG), 1 (back, JPEG) and 2 (noise, PNG).
  std::string path = dir.file("many.flac");
  // A picture is given as type|mime|description|WxHxdepth|file. The first two leave the MIME type
  // and the size empty, so metaflac takes them from the image; the third states both itself.
  EXPECT_TRUE(tools::flac_metaflac(
      path,
      {"TITLE=Old title", "ARTIST=A", "ARTIST=B", "ALBUM=Record", "TRACKNUMBER=3",
       "TRACKTOTAL=12", "REPLAYGAIN_TRACK_GAIN=-6.00 dB", "MY FIELD=kept", "COMMENT=ripped",
       "DATE=2024-05-01"},
      {"3||front||" + pics.png, "4||back||" + pics.jpeg, "18|image/png|noise|40x30x24|" + pics.noise}));
  return path;
}

// A mutagen ID3 tag of the given version holding every kind of frame.
std::string make_rich_mp3(const scratch_dir& dir, int version, const picture_files& pics) {
  // The version is part of the file name, so the files for 3 and 4 can stand side by side in one
  // directory.
  std::string path = dir.file("rich" + std::to_string(version) + ".mp3");
  // The audio has to exist first: the script below builds its tag from nothing and saves it onto
  // this file.
  EXPECT_TRUE(tools::ffmpeg_plain_mp3(path));
  // The arguments are the MP3, the PNG, the JPEG and the version, in that order. For version 3
  // update_to_v23() has to run before save(), because it turns ID3v2.4 frames such as TDRC into
  // their ID3v2.3 counterparts. The two APIC frames go in as front and then back, the order in
  // which the tests expect to read them.
  const char* prog = R"(
import sys
from mutagen.id3 import (ID3, TIT2, TPE1, TPE2, TALB, TRCK, TPOS, TCOM, TBPM, TCMP, TCON, TXXX,
    COMM, USLT, WXXX, PRIV, UFID, POPM, GEOB, APIC, TDRC)
t = ID3()
t.add(TIT2(encoding=3, text=['Old title']))
t.add(TPE1(encoding=3, text=['Artist']))
t.add(TPE2(encoding=3, text=['Album Artist']))
t.add(TALB(encoding=3, text=['Record']))
t.add(TRCK(encoding=3, text=['3/12']))
t.add(TPOS(encoding=3, text=['1/2']))
t.add(TCOM(encoding=3, text=['Composer']))
t.add(TBPM(encoding=3, text=['120']))
t.add(TCMP(encoding=3, text=['1']))
t.add(TCON(encoding=3, text=['Jazz']))
t.add(TDRC(encoding=3, text=['2024']))
t.add(TXXX(encoding=3, desc='REPLAYGAIN_TRACK_GAIN', text=['-6.00 dB']))
t.add(TXXX(encoding=3, desc='MY FIELD', text=['kept']))
t.add(COMM(encoding=3, lang='eng', desc='', text=['a comment']))
t.add(USLT(encoding=3, lang='eng', desc='', text='some lyrics'))
t.add(WXXX(encoding=3, desc='home', url='http://example.org/'))
t.add(PRIV(owner='example.org', data=b'\x00\x01\x02private'))
t.add(UFID(owner='http://musicbrainz.org', data=b'0f6b8a1e-0000-4000-8000-000000000000'))
t.add(POPM(email='me@example.org', rating=196, count=3))
t.add(GEOB(encoding=3, mime='application/octet-stream', filename='f.bin', desc='blob', data=b'\x00' * 40))
t.add(APIC(encoding=3, mime='image/png', type=3, desc='front', data=open(sys.argv[2], 'rb').read()))
t.add(APIC(encoding=3, mime='image/jpeg', type=4, desc='back', data=open(sys.argv[3], 'rb').read()))
if sys.argv[4] == '3':
    t.update_to_v23()
t.save(sys.argv[1], v2_version=int(sys.argv[4]))
)";
  EXPECT_TRUE(tools::python(prog, {path, pics.png, pics.jpeg, std::to_string(version)}));
  return path;
}

// ---- NULL arguments and unknown files ---------------------------------------

TEST(LosslessCalls, NullArgumentsAndUnknownFiles) {
  // With an old message in place, the first check below proves that the failing call sets its own
  // error and does not merely leave an earlier one standing.
  id3_set_error("stale");
  EXPECT_EQ(id3_read_all(nullptr), nullptr);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
  EXPECT_EQ(id3_update(nullptr, "{}"), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
  EXPECT_EQ(id3_update("x", nullptr), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
  EXPECT_EQ(id3_extract_picture(nullptr, 0, "x"), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
  EXPECT_EQ(id3_extract_picture("x", 0, nullptr), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");

  scratch_dir dir;
  // The name and the content both belong to plain text, so neither points to an audio format.
  const std::string text = dir.file("notes.txt");
  testutil::write_file(text, testutil::str_bytes("just some words, no audio here"));
  EXPECT_EQ(id3_read_all(text.c_str()), nullptr);
  EXPECT_STREQ(id3_last_error(), "unsupported or unrecognized format");
  // Reading and extracting report an unknown format with the same words, while id3_update has a
  // message of its own, checked below.
  EXPECT_EQ(id3_extract_picture(text.c_str(), 0, dir.file("out").c_str()), -1);
  EXPECT_STREQ(id3_last_error(), "unsupported or unrecognized format");
  // The snapshot comes after the failed extraction, so it covers the update alone.
  snapshot before = take_snapshot(dir, text);
  // An empty change object is still refused here. On a supported file the same "{}" succeeds
  // without writing.
  EXPECT_EQ(id3_update(text.c_str(), "{}"), -1);
  EXPECT_STREQ(id3_last_error(), "unsupported format for write");
  EXPECT_EQ(take_snapshot(dir, text), before);

  const std::string missing = dir.file("missing.flac");
  EXPECT_EQ(id3_read_all(missing.c_str()), nullptr);
  // The message ends with the system's text for the error, so this comparison expects the English
  // wording.
  EXPECT_EQ(std::string(id3_last_error()), "cannot open: " + missing + " (No such file or directory)");
  // The changes are checked first: a refused object is reported before the
  // file is even opened.
  EXPECT_EQ(id3_update(missing.c_str(), R"({"tags":{"foo":"x"}})"), -1);
  EXPECT_STREQ(id3_last_error(), "unknown tag key 'foo' (use \"native\" for format fields)");
}

// ---- files of ffmpeg ------------------------------------------------------

// The six texts ffmpeg writes, read back under their common keys, with the
// track split into number and total, and the picture.
TEST(LosslessFfmpeg, EveryFormatReadsTheSixTextsAndThePicture) {
  scratch_dir dir;
  const std::string png = dir.file("c.png");
  ASSERT_TRUE(tools::make_png(png, "green", 12, 10));
  // The title, artist and album are compared through this set, but the genre, track number and
  // total are written out below as Jazz, 3 and 12. A change to tools::six has to be repeated
  // there.
  const tools::tag_set& six = tools::six;
  // One row for each file to make: its name, the function that writes it and the format name
  // expected at the start of the JSON. Several rows may share a format, as the two MP3 files do.
  struct maker {
    const char* name;
    std::function<bool(const std::string&)> make;
    const char* format;
  };
  // The lambdas hold `six` and `png` by reference, which works because both live until the end of
  // the test.
  const maker makers[] = {
      {"a.mp3", [&](const std::string& p) { return tools::ffmpeg_mp3(p, six, png, 4); }, "mp3"},
      {"b.mp3", [&](const std::string& p) { return tools::ffmpeg_mp3(p, six, png, 3); }, "mp3"},
      {"c.flac", [&](const std::string& p) { return tools::ffmpeg_flac(p, six, png); }, "flac"},
      {"d.m4a", [&](const std::string& p) { return tools::ffmpeg_m4a(p, six, png); }, "mp4"},
  };
  for (const maker& m : makers) {
    const std::string path = dir.file(m.name);
    ASSERT_TRUE(m.make(path)) << m.name;
    const std::string json = read_all(path);
    SCOPED_TRACE(m.name);
    // rfind with position 0 can match at the very start alone, so this is a "starts with" test.
    // The format has to be the first member of the object.
    EXPECT_EQ(json.rfind(std::string("{\"format\":\"") + m.format + "\"", 0), 0u) << json;
    // The expected text is escaped as in JSON before it is searched for, since the output holds
    // the escaped form of any quote or backslash.
    EXPECT_HAS(json, "\"title\":[\"" + tools::json_escape(*six.title) + "\"]");
    EXPECT_HAS(json, "\"artist\":[\"" + tools::json_escape(*six.artist) + "\"]");
    EXPECT_HAS(json, "\"album\":[\"" + tools::json_escape(*six.album) + "\"]");
    EXPECT_HAS(json, R"("genre":["Jazz"])");
    EXPECT_HAS(json, R"("tracknumber":["3"])");
    EXPECT_HAS(json, R"("totaltracks":["12"])");
    EXPECT_HAS(json, R"("mime":"image/png")");
    // The fragment runs across the end of the picture list into the audio object, so it also
    // checks that this picture is the last one and that "audio" follows directly.
    EXPECT_HAS(json, R"("width":12,"height":10}],"audio":{"codec":")");
    EXPECT_HAS(json, R"("sample_rate":44100,)");
    const std::string out = dir.file(std::string(m.name) + ".png");
    ASSERT_EQ(id3_extract_picture(path.c_str(), 0, out.c_str()), 0) << id3_last_error();
    // The picture has to come out with the bytes of the PNG that went in, not as a newly encoded
    // image of the same look.
    EXPECT_EQ(read_file(out), read_file(png));
  }
}

// ---- FLAC ----------------------------------------------------------------

TEST(LosslessFlac, ReadAllShowsEveryCommentAndPicture) {
  scratch_dir dir;
  picture_files pics = make_pictures(dir);
  const std::string path = make_flac(dir, pics);
  const std::string json = read_all(path);
  EXPECT_EQ(json.rfind("{\"format\":\"flac\",\"tag\":{", 0), 0u) << json;
  EXPECT_HAS(json, R"("title":["Old title"])");
  EXPECT_HAS(json, R"("artist":["A","B"])");
  // TRACKNUMBER and TRACKTOTAL are two separate comments in this file, and they are shown under
  // the common keys tracknumber and totaltracks.
  EXPECT_HAS(json, R"("tracknumber":["3"])");
  EXPECT_HAS(json, R"("totaltracks":["12"])");
  EXPECT_HAS(json, R"("replaygain_track_gain":["-6.00 dB"])");
  // The closing brace is part of the fragment: MY FIELD has to be the sole native entry, so a
  // comment with a common key must not turn up here a second time.
  EXPECT_HAS(json, R"("native":{"MY FIELD":["kept"]})");
  const std::string noise_bytes = std::to_string(read_file(pics.noise).size());
  // "bytes" is the size of the image file itself, without the fields of the picture block around
  // it.
  EXPECT_HAS(json, R"("pictures":[{"type":3,"mime":"image/png","description":"front","bytes":)" +
                       std::to_string(read_file(pics.png).size()) + R"(,"width":16,"height":8},)");
  EXPECT_HAS(json, R"({"type":4,"mime":"image/jpeg","description":"back","bytes":)" +
                       std::to_string(read_file(pics.jpeg).size()) + R"(,"width":24,"height":12},)");
  // The "}]" at the end fixes the noise picture as the last one. Together with the two fragments
  // above this pins down the order of the list as well.
  EXPECT_HAS(json, R"({"type":18,"mime":"image/png","description":"noise","bytes":)" + noise_bytes +
                       R"(,"width":40,"height":30}])");
}

// The file is compared from several sides: mutagen's dump, the audio bytes, the checks of flac and
// metaflac, and our own JSON. A frame lost by one reader's view can still show in another's.
TEST(LosslessFlac, UpdateOfOneTitleKeepsEverythingElse) {
  scratch_dir dir;
  picture_files pics = make_pictures(dir);
  const std::string path = make_flac(dir, pics);
  const bytes audio_before = tools::audio_part(read_file(path));
  const std::vector<std::string> before = mutagen_dump(path);
  const std::string json_before = read_all(path);
  // Without this check a failed dump before the update would make the comparisons below
  // meaningless.
  ASSERT_FALSE(before.empty());
  struct stat st_before, st_after;
  ASSERT_EQ(::stat(path.c_str(), &st_before), 0);

  // "Old title" and "New title" are nine characters each, so the comment block keeps its size.
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":["New title"]}})"), 0) << id3_last_error();
  EXPECT_STREQ(id3_last_error(), "");
  // A title of the same length fits the old room: written in place.
  ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
  // The inode number tells a write in place from a new file renamed over the old one, which would
  // have a number of its own.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  const std::vector<std::string> after = mutagen_dump(path);
  // Just one line may be new and one may be gone, and both are the TITLE comment.
  EXPECT_EQ(minus(after, before), std::vector<std::string>{"comment TITLE 'New title'"}) << joined(after);
  EXPECT_EQ(minus(before, after), std::vector<std::string>{"comment TITLE 'Old title'"}) << joined(before);
  // minus() does not see a lost duplicate; the equal number of lines closes that gap.
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(tools::audio_part(read_file(path)), audio_before);
  EXPECT_TRUE(tools::flac_test_ok(path));
  EXPECT_TRUE(tools::metaflac_list_ok(path));
  const std::vector<std::string> comments = tools::metaflac_tags(path);
  // This has to be an ASSERT, since comments[0] on an empty list would be undefined behaviour.
  ASSERT_FALSE(comments.empty());
  EXPECT_EQ(comments[0], "TITLE=New title") << "a changed key keeps its place";

  // Our own view changed in the title alone.
  std::string want = json_before;
  // The 9 is the length of "Old title". The expected text is the old JSON with this one value
  // replaced, so any other difference in the output fails the comparison.
  want.replace(want.find("Old title"), 9, "New title");
  std::string got = read_all(path);
  // The padding absorbs the size difference.
  auto strip_padding = [](std::string s) {
    // The member is cut out from its name up to, but not including, the next comma or brace:
    // `"padding":100,"x":1` becomes `,"x":1`. Both sides are cut in the same way, so the comma
    // left behind does no harm to the comparison.
    size_t p = s.find("\"padding\":");
    if (p != std::string::npos) s.erase(p, s.find_first_of(",}", p) - p);
    return s;
  };
  EXPECT_EQ(strip_padding(got), strip_padding(want));
}

TEST(LosslessFlac, CommentsNativeAndPicturesChangeAsAsked) {
  scratch_dir dir;
  picture_files pics = make_pictures(dir);
  const std::string path = make_flac(dir, pics);
  // The picture list describes the whole new list, and "keep" counts in the old one. Old 2 (noise)
  // comes first, then the new JPEG, then old 0 (front); old 1 (back) is not named and so is
  // dropped. The path goes into the JSON unescaped, so it must not hold a quote or a backslash.
  const std::string changes =
      R"({"tags":{"artist":["C","D","E"],"comment":null,"genre":"Jazz"},)"
      R"("native":{"MY FIELD":null,"OTHER FIELD":["o"]},)"
      R"("pictures":[{"keep":2},{"file":")" + pics.jpeg + R"(","type":5,"description":"leaf"},{"keep":0}]})";
  ASSERT_EQ(id3_update(path.c_str(), changes.c_str()), 0) << id3_last_error();
  const std::string json = read_all(path);
  // Two ARTIST comments become three: the given list replaces the old values and is not added to
  // them.
  EXPECT_HAS(json, R"("artist":["C","D","E"])");
  EXPECT_HAS(json, R"("genre":["Jazz"])");
  // The quotes are part of the search, so the word inside a value or a longer key would not count
  // as a match.
  EXPECT_FALSE(contains(json, "\"comment\"")) << json;
  // With MY FIELD removed by null, OTHER FIELD has to be the only native entry left.
  EXPECT_HAS(json, R"("native":{"OTHER FIELD":["o"]})");
  EXPECT_HAS(json, R"("pictures":[{"type":18,"mime":"image/png","description":"noise")");
  EXPECT_HAS(json, R"({"type":5,"mime":"image/jpeg","description":"leaf")");
  EXPECT_HAS(json, R"({"type":3,"mime":"image/png","description":"front")");
  EXPECT_TRUE(tools::flac_test_ok(path));

  // The pictures are the files' bytes, in the new order.
  const std::string out = dir.file("out.bin");
  const std::string want[] = {pics.noise, pics.jpeg, pics.png};
  // The index passed to id3_extract_picture is the place in the list that id3_read_all shows, so
  // the new order applies here as well.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(id3_extract_picture(path.c_str(), i, out.c_str()), 0) << id3_last_error();
    EXPECT_EQ(read_file(out), read_file(want[i])) << "picture " << i;
  }
}

TEST(LosslessFlac, ChangesThatChangeNothingWriteNothing) {
  scratch_dir dir;
  picture_files pics = make_pictures(dir);
  const std::string path = make_flac(dir, pics);
  // The file is made old before the snapshot. Otherwise a write shortly after its creation might
  // leave a time too close to the first to tell apart.
  age(path);
  const snapshot before = take_snapshot(dir, path);
  // Each case takes another road to "no change": nothing asked, a plain string equal to a
  // one-element list, null for a key that is absent, the same native value, all pictures kept in
  // their order, and options that have nothing to act on. The file has no ID3 tag, so strip_id3
  // finds nothing to strip.
  const char* no_ops[] = {
      "{}",
      R"({"tags":{}})",
      R"({"tags":{"title":"Old title","artist":["A","B"]}})",
      R"({"tags":{"lyrics":null,"comment:nothing here":null}})",
      R"({"native":{"MY FIELD":["kept"],"ABSENT":null}})",
      R"({"pictures":[{"keep":0},{"keep":1},{"keep":2}]})",
      R"({"options":{"keep_mtime":false,"id3_version":"2.3","strip_id3":true}})",
  };
  // One snapshot serves all the cases: as long as each leaves the file alone, the next starts from
  // the same state.
  for (const char* c : no_ops) {
    EXPECT_EQ(id3_update(path.c_str(), c), 0) << c << ": " << id3_last_error();
    EXPECT_EQ(take_snapshot(dir, path), before) << c;
  }
}

TEST(LosslessFlac, RefusalsLeaveTheFileUntouched) {
  scratch_dir dir;
  picture_files pics = make_pictures(dir);
  const std::string path = make_flac(dir, pics);
  // This file is never created; its path is there for the "No such file" case.
  const std::string gone = dir.file("gone.png");
  const std::string not_image = dir.file("words.txt");
  testutil::write_file(not_image, testutil::str_bytes("not a picture at all"));
  const std::string fifo = dir.file("pipe");
  // The pipe is made before the snapshot, so its name belongs to the expected directory listing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  age(path);
  // The changes to ask for and the complete error message they have to give.
  struct refusal {
    std::string changes, message;
  };
  const refusal cases[] = {
      {R"({"tags":{"title":"x")", "invalid changes JSON: unexpected end of data (byte 20)"},
      {R"({"tags":{"Title":"x"}})", "unknown tag key 'Title' (use \"native\" for format fields)"},
      {R"({"tags":{"title":"a","title":"b"}})", "key 'title' given twice"},
      {R"({"tags":{"title":"a\u0000"}})", "value of 'title' holds a NUL"},
      {R"({"tag":{}})", "unknown member 'tag' (use \"tags\", \"native\", \"pictures\", \"chapters\", \"toc\", "
     "\"synced_lyrics\" or \"options\")"},
      {R"({"pictures":[{"keep":3}]})", "picture 0: no picture 3 to keep (the file has 3)"},
      {R"({"pictures":[{"file":")" + gone + R"("}]})",
       "cannot read picture: " + gone + " (No such file or directory)"},
      {R"({"pictures":[{"file":")" + dir.path() + R"("}]})",
       "cannot read picture: " + dir.path() + " (Is a directory)"},
      {R"({"pictures":[{"file":")" + not_image + R"("}]})",
       "picture 0: unknown image format (give \"mime\")"},
      {R"({"pictures":[{"data":"QUJD"}]})", "picture 0: unknown image format (give \"mime\")"},
      // A FIFO would make the read wait for a writer that may never come.
      {R"({"pictures":[{"file":")" + fifo + R"("}]})",
       "cannot read picture: " + fifo + " (not a regular file)"},
      // Written, the new comment would read back otherwise than asked: an
      // "n/total" track splits in two.
      {R"({"tags":{"tracknumber":"4/12"}})", "update did not read back as intended: tracknumber"},
  };
  const snapshot before = take_snapshot(dir, path);
  for (const refusal& c : cases) {
    EXPECT_EQ(id3_update(path.c_str(), c.changes.c_str()), -1) << c.changes;
    // The whole message is compared, so rewording an error in the library means changing it here
    // too.
    EXPECT_EQ(id3_last_error(), c.message) << c.changes;
    // The directory listing in the snapshot matters here: a refusal that comes late must not leave
    // a temporary file behind.
    EXPECT_EQ(take_snapshot(dir, path), before) << c.changes;
  }
}

TEST(LosslessFlac, KeepMtimeRestoresTheTimes) {
  scratch_dir dir;
  const std::string path = dir.file("a.flac");
  ASSERT_TRUE(tools::flac_metaflac(path, {"TITLE=x"}, {}));
  age(path);
  // The time is read back from the file and not taken from age(), so the comparison uses what the
  // file system really stored.
  const int64_t old = mtime_ns(path);
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"y"},"options":{"keep_mtime":true}})"), 0)
      << id3_last_error();
  // The new title proves that the file was written, so the equal time below comes from restoring
  // it and not from a skipped write.
  EXPECT_HAS(read_all(path), R"("title":["y"])");
  EXPECT_EQ(mtime_ns(path), old);
  // The counterpart without the option: a plain update has to move the time on from the old value.
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"z"}})"), 0) << id3_last_error();
  EXPECT_NE(mtime_ns(path), old);
}

TEST(LosslessFlac, PictureFromBase64Data) {
  scratch_dir dir;
  picture_files pics = make_pictures(dir);
  const std::string path = dir.file("a.flac");
  ASSERT_TRUE(tools::flac_metaflac(path, {"TITLE=x"}, {}));
  std::string b64;
  // base64 breaks its output into lines of 76 characters, so the data member has to be accepted
  // with line breaks inside it.
  ASSERT_TRUE(tools::sh("base64 -w 76 " + testutil::shell_quote(pics.png), &b64));
  std::string escaped;
  // A raw newline is not allowed inside a JSON string, so each one becomes the two characters
  // backslash and n.
  for (char c : b64) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string changes = R"({"pictures":[{"data":")" + escaped + R"(","type":0}]})";
  ASSERT_EQ(id3_update(path.c_str(), changes.c_str()), 0) << id3_last_error();
  // Neither a MIME type nor a description is given. The type is found from the image data, and the
  // description comes out empty.
  EXPECT_HAS(read_all(path), R"("pictures":[{"type":0,"mime":"image/png","description":"","bytes":)" +
                                 std::to_string(read_file(pics.png).size()));
  // metaflac hands back the picture's data, so this checks the decoded bytes with a reader other
  // than our own.
  EXPECT_EQ(tools::metaflac_picture(path), read_file(pics.png));
}

TEST(LosslessFlac, BehindAnId3Tag) {
  scratch_dir dir;
  const std::string plain = dir.file("plain.flac");
  ASSERT_TRUE(tools::flac_metaflac(plain, {"TITLE=Vorbis title", "ARTIST=A"}, {}));
  // The title in this tag differs from the one in the comments, so the JSON shows which of the two
  // was used.
  const bytes id3 = id3b::id3v24({id3b::frame{"TIT2", id3b::utf8_text("ID3 title")}});
  const std::string path = dir.file("behind.flac");
  testutil::write_file(path, testutil::cat({id3, read_file(plain)}));

  const std::string json = read_all(path);
  EXPECT_EQ(json.rfind("{\"format\":\"flac\"", 0), 0u) << json;
  // For a FLAC file the Vorbis comments supply the common keys, even with an ID3 tag in front; the
  // tag is still mentioned in the output.
  EXPECT_HAS(json, R"("title":["Vorbis title"])");
  EXPECT_HAS(json, "id3v2.4");

  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"New"}})"), 0) << id3_last_error();
  bytes now = read_file(path);
  // The iterators below go id3.size() bytes into the file, so it has to be longer than that.
  ASSERT_GT(now.size(), id3.size());
  EXPECT_EQ(bytes(now.begin(), now.begin() + long(id3.size())), id3) << "the ID3 tag stays as it was";
  EXPECT_HAS(read_all(path), R"("title":["New"])");
  // What follows the ID3 tag is a complete FLAC file. It is saved under its own name, so that flac
  // and metaflac check it without the tag in front.
  bytes after_id3(now.begin() + long(id3.size()), now.end());
  const std::string inner = dir.file("inner.flac");
  testutil::write_file(inner, after_id3);
  EXPECT_TRUE(tools::flac_test_ok(inner));
  EXPECT_EQ(tools::metaflac_tags(inner), (std::vector<std::string>{"TITLE=New", "ARTIST=A"}));

  // Here an update of options alone does write, because there is a tag to remove.
  ASSERT_EQ(id3_update(path.c_str(), R"({"options":{"strip_id3":true}})"), 0) << id3_last_error();
  EXPECT_EQ(read_file(path), after_id3) << "stripping drops the ID3 tag and nothing else";
}

TEST(LosslessFlac, InvalidUtf8ShowsAsReplacementAndStaysOnDisk) {
  scratch_dir dir;
  const std::string path = dir.file("bad.flac");
  // The byte E9 is an e with an acute accent in Latin-1, but at the end of a text it is not valid
  // UTF-8.
  testutil::write_file(path, flacb::flac({flacb::streaminfo(),
                                          flacb::vorbis_comment({"TITLE=t", "ARTIST=Caf\xe9"}),
                                          flacb::padding(64, true)},
                                         flacb::audio(4096)));
  // The bytes EF BF BD are U+FFFD, the replacement character, in UTF-8. The one bad byte is shown
  // as one such character.
  EXPECT_HAS(read_all(path), "\"artist\":[\"Caf\xef\xbf\xbd\"]");
  // Setting what is shown is no change at all.
  const bytes before = read_file(path);
  // The request holds the replacement character, not the byte E9. Comparing it with the raw bytes
  // would find a difference and overwrite the original byte; the comparison has to use the text as
  // shown.
  ASSERT_EQ(id3_update(path.c_str(), "{\"tags\":{\"artist\":\"Caf\xef\xbf\xbd\"}}"), 0)
      << id3_last_error();
  EXPECT_EQ(read_file(path), before);
  // A key left alone keeps its bytes.
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"New"}})"), 0) << id3_last_error();
  const bytes after = read_file(path);
  const std::string raw(after.begin(), after.end());
  // The search is in the raw file, since id3_read_all would show the replacement character in
  // either case.
  EXPECT_NE(raw.find("ARTIST=Caf\xe9"), std::string::npos);
  EXPECT_HAS(read_all(path), "{\"title\":[\"New\"],\"artist\":[\"Caf\xef\xbf\xbd\"]}");
}

// ---- pictures ---------------------------------------------------------------

TEST(LosslessPictures, ExtractEachByteForByte) {
  scratch_dir dir;
  picture_files pics = make_pictures(dir);
  const std::string path = make_flac(dir, pics);
  const std::string out = dir.file("out.img");
  const std::string want[] = {pics.png, pics.jpeg, pics.noise};
  // The output file is the same in all three rounds, so from the second on an existing file is
  // overwritten.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(id3_extract_picture(path.c_str(), i, out.c_str()), 0) << id3_last_error();
    EXPECT_EQ(read_file(out), read_file(want[i])) << "picture " << i;
  }
  // A shorter picture over a longer one leaves nothing of the old bytes.
  ASSERT_EQ(id3_extract_picture(path.c_str(), 0, out.c_str()), 0);
  EXPECT_EQ(read_file(out), read_file(pics.png));

  // Taken after out.img was written, so that name is part of the listing. From here on, whatever
  // the test adds to the directory has to be removed before the last comparison.
  const snapshot before = take_snapshot(dir, path);
  const std::string fresh = dir.file("fresh.img");
  // The file has the pictures 0 to 2, so 3 is the first index past the end; -1 and 1000 lie far
  // outside on either side.
  for (int bad : {3, -1, 1000}) {
    EXPECT_EQ(id3_extract_picture(path.c_str(), bad, fresh.c_str()), -1);
    EXPECT_STREQ(id3_last_error(), "no such picture");
    EXPECT_FALSE(testutil::file_exists(fresh)) << "the output is not touched";
  }
  // Writing a picture over the file it is read from would destroy the audio, so the call refuses
  // it.
  EXPECT_EQ(id3_extract_picture(path.c_str(), 0, path.c_str()), -1);
  EXPECT_STREQ(id3_last_error(), "cannot write picture: output is the source file");
  const std::string link = dir.file("link.flac");
  // A hard link is a second name for the same file. Comparing the path strings would not notice
  // it; the two have to be recognised as one file.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(id3_extract_picture(path.c_str(), 1, link.c_str()), -1);
  EXPECT_STREQ(id3_last_error(), "cannot write picture: output is the source file");
  // The link has to go, or its name would make the last snapshot differ.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  // A FIFO without a reader is refused rather than waited for.
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(id3_extract_picture(path.c_str(), 0, fifo.c_str()), -1);
  // This is the system's text for ENXIO, which a non-blocking open for writing gives on a FIFO
  // that nobody reads.
  EXPECT_STREQ(id3_last_error(), "cannot write picture: No such device or address");
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  // Covers all the refusals since the snapshot: the source keeps its bytes and time, and no stray
  // file is left beside it.
  EXPECT_EQ(take_snapshot(dir, path), before);
}

// ---- MP4 ---------------------------------------------------------------------

TEST(LosslessMp4, ReadAllAndUpdate) {
  scratch_dir dir;
  picture_files pics = make_pictures(dir);
  const std::string path = dir.file("a.m4a");
  ASSERT_TRUE(tools::mutagen_m4a(path, tools::title_only("Song"), {pics.png, pics.jpeg}));
  const std::string json = read_all(path);
  EXPECT_EQ(json.rfind("{\"format\":\"mp4\"", 0), 0u) << json;
  EXPECT_HAS(json, R"("title":["Song"])");
  // The covers in an MP4 file carry neither a picture type nor a description, so both pictures are
  // shown as type 3 with an empty description.
  EXPECT_HAS(json, R"({"type":3,"mime":"image/png","description":"","bytes":)" +
                       std::to_string(read_file(pics.png).size()) + R"(,"width":16,"height":8})");
  EXPECT_HAS(json, R"({"type":3,"mime":"image/jpeg","description":"","bytes":)" +
                       std::to_string(read_file(pics.jpeg).size()) + R"(,"width":24,"height":12})");
  const std::string out = dir.file("cover.jpg");
  // Index 1 is the JPEG, the second picture handed to the maker, so this also checks that the
  // order is kept.
  ASSERT_EQ(id3_extract_picture(path.c_str(), 1, out.c_str()), 0) << id3_last_error();
  EXPECT_EQ(read_file(out), read_file(pics.jpeg));

  // Nothing to change writes nothing; a new title keeps both pictures.
  const snapshot before = take_snapshot(dir, path);
  EXPECT_EQ(id3_update(path.c_str(), "{}"), 0) << id3_last_error();
  EXPECT_EQ(take_snapshot(dir, path), before);
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"New"}})"), 0) << id3_last_error();
  const std::string now = read_all(path);
  EXPECT_HAS(now, R"("title":["New"])");
  // Compares the rest of the JSON from the picture list to its end, so whatever follows the
  // pictures has to be unchanged too. If the member were missing, substr would throw, because find
  // would have returned npos.
  EXPECT_EQ(now.substr(now.find("\"pictures\"")), json.substr(json.find("\"pictures\"")));
  ASSERT_EQ(id3_extract_picture(path.c_str(), 1, out.c_str()), 0) << id3_last_error();
  EXPECT_EQ(read_file(out), read_file(pics.jpeg));
}

// ---- MP3 ---------------------------------------------------------------------

class LosslessMp3 : public testing::TestWithParam<int> {};

// The parameter is the ID3v2 version of the file, 3 or 4. The expected values are the same for
// both, so the common view must not depend on the version.
TEST_P(LosslessMp3, ReadAllShowsEveryFrame) {
  scratch_dir dir;
  picture_files pics = make_pictures(dir);
  const std::string path = make_rich_mp3(dir, GetParam(), pics);
  const std::string json = read_all(path);
  EXPECT_EQ(json.rfind("{\"format\":\"mp3\",\"tag\":{\"kind\":\"id3v2." + std::to_string(GetParam()), 0),
            0u)
      << json;
  EXPECT_HAS(json, R"("title":["Old title"])");
  EXPECT_HAS(json, R"("albumartist":["Album Artist"])");
  // A single TRCK frame with "3/12" gives two keys, tracknumber and totaltracks. TPOS with "1/2"
  // is split in the same way below.
  EXPECT_HAS(json, R"("tracknumber":["3"])");
  EXPECT_HAS(json, R"("totaltracks":["12"])");
  EXPECT_HAS(json, R"("discnumber":["1"])");
  EXPECT_HAS(json, R"("totaldiscs":["2"])");
  EXPECT_HAS(json, R"("replaygain_track_gain":["-6.00 dB"])");
  EXPECT_HAS(json, R"("comment":["a comment"])");
  EXPECT_HAS(json, R"("lyrics":["some lyrics"])");
  // The value comes from the UFID frame, whose owner is MusicBrainz.
  EXPECT_HAS(json, R"("musicbrainz_recordingid":["0f6b8a1e-0000-4000-8000-000000000000"])");
  // A TXXX frame whose description has a common key, as the ReplayGain one above, is shown under
  // that key. Others appear under "TXXX:" and their description.
  EXPECT_HAS(json, R"("TXXX:MY FIELD":["kept"])");
  // The data of a PRIV frame is not text, so an object with a "binary" member takes the place of a
  // list of strings.
  EXPECT_HAS(json, R"("PRIV:example.org":{"binary":)");
  EXPECT_HAS(json, R"("pictures":[{"type":3,"mime":"image/png","description":"front","bytes":)" +
                       std::to_string(read_file(pics.png).size()) + R"(,"width":16,"height":8},)");
  EXPECT_HAS(json, R"({"type":4,"mime":"image/jpeg","description":"back","bytes":)" +
                       std::to_string(read_file(pics.jpeg).size()) + R"(,"width":24,"height":12}])");
}

TEST_P(LosslessMp3, UpdateOfOneTitleKeepsEverythingElse) {
  scratch_dir dir;
  picture_files pics = make_pictures(dir);
  const std::string path = make_rich_mp3(dir, GetParam(), pics);
  const bytes audio_before = tools::audio_part(read_file(path));
  const std::vector<std::string> before = mutagen_dump(path);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"New title"}})"), 0) << id3_last_error();
  const std::vector<std::string> after = mutagen_dump(path);
  // The dump has a line for the version and one for each frame, so a converted tag or a changed
  // picture would show up here next to the title.
  const std::vector<std::string> added = minus(after, before), gone = minus(before, after);
  // The sizes are asserted first, because the lines after them read element 0.
  ASSERT_EQ(added.size(), 1u) << joined(added);
  EXPECT_TRUE(contains(added[0], "TIT2") && contains(added[0], "New title")) << added[0];
  ASSERT_EQ(gone.size(), 1u) << joined(gone);
  EXPECT_TRUE(contains(gone[0], "TIT2") && contains(gone[0], "Old title")) << gone[0];
  EXPECT_EQ(tools::audio_part(read_file(path)), audio_before);
  EXPECT_HAS(read_all(path), "\"kind\":\"id3v2." + std::to_string(GetParam()));
}

TEST_P(LosslessMp3, NoOpsAndRefusalsWriteNothing) {
  scratch_dir dir;
  picture_files pics = make_pictures(dir);
  const std::string path = make_rich_mp3(dir, GetParam(), pics);
  age(path);
  const snapshot before = take_snapshot(dir, path);
  // Asking for the version the tag already has is no change: "2.3" for parameter 3 and "2.4" for
  // 4.
  const std::string same_version =
      R"({"options":{"id3_version":"2.)" + std::to_string(GetParam()) + R"("}})";
  for (const std::string& c : {std::string("{}"), std::string(R"({"tags":{"title":["Old title"]}})"),
                               std::string(R"({"pictures":[{"keep":0},{"keep":1}]})"), same_version}) {
    EXPECT_EQ(id3_update(path.c_str(), c.c_str()), 0) << c << ": " << id3_last_error();
    EXPECT_EQ(take_snapshot(dir, path), before) << c;
  }
  // The frame exists but holds binary data, and a text value for it is refused rather than stored
  // as bytes.
  EXPECT_EQ(id3_update(path.c_str(), R"({"native":{"PRIV:example.org":"text"}})"), -1);
  EXPECT_STREQ(id3_last_error(), "native field 'PRIV:example.org' is binary: it can only be removed");
  EXPECT_EQ(take_snapshot(dir, path), before);
}

TEST(LosslessMp3Versions, ListsJoinInV23AndConversionKeepsTheView) {
  scratch_dir dir;
  const std::string path = dir.file("plain.mp3");
  ASSERT_TRUE(tools::ffmpeg_plain_mp3(path));
  // The file has no tag yet, so its whole content is the audio to compare with at the end.
  const bytes audio = read_file(path);
  // A file without a tag gets ID3v2.4, which holds a list as it is.
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"T","artist":["A","B"],"date":"2024-05-01T10:20"}})"), 0)
      << id3_last_error();
  std::string json = read_all(path);
  EXPECT_HAS(json, R"("kind":"id3v2.4")");
  // The fragment holds the complete "tags" object, so the new tag has these three keys and no
  // others.
  EXPECT_HAS(json, R"("tags":{"title":["T"],"artist":["A","B"],"date":["2024-05-01T10:20"]})");
  // ID3v2.3 joins the list with "/"; the date goes into TYER, TDAT and TIME.
  ASSERT_EQ(id3_update(path.c_str(), R"({"options":{"id3_version":"2.3"}})"), 0) << id3_last_error();
  json = read_all(path);
  EXPECT_HAS(json, R"("kind":"id3v2.3")");
  // The joined text reads back as one value. The two artists are not split apart again, although
  // the conversion started from a list.
  EXPECT_HAS(json, R"("artist":["A/B"])");
  // The date reads back as it was before, put together again from the three frames.
  EXPECT_HAS(json, R"("date":["2024-05-01T10:20"])");
  // No version is asked for here. The update keeps ID3v2.3, so the new list of genres is joined as
  // well.
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"genre":["Rock","Jazz"]}})"), 0) << id3_last_error();
  json = read_all(path);
  EXPECT_HAS(json, R"("kind":"id3v2.3")");
  EXPECT_HAS(json, R"("genre":["Rock/Jazz"])");
  EXPECT_EQ(tools::audio_part(read_file(path)), audio);
}

TEST(LosslessMp3Versions, Id3v1FollowsTheNewValues) {
  scratch_dir dir;
  const std::string path = dir.file("v1.mp3");
  // The genre is given by its number in the ID3v1 list: 13 is Pop, as the listing further down
  // shows.
  ASSERT_TRUE(tools::id3v2_mp3(path, "Old", "Art", "Alb", 13, "1999", "3/9"));
  const std::string json = read_all(path);
  EXPECT_HAS(json, R"("kind":"id3v2.3")");
  EXPECT_HAS(json, R"("id3v1":true)");
  EXPECT_HAS(json, R"("genre":["Pop"])");
  const bytes before = read_file(path);
  age(path);
  const int64_t old_mtime = mtime_ns(path);
  // keep_mtime is tried here on an MP3 that has a tag at either end, so both have to be written
  // before the time is restored.
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"Nouveau"},"options":{"keep_mtime":true}})"), 0)
      << id3_last_error();
  EXPECT_EQ(mtime_ns(path), old_mtime);
  const bytes after = read_file(path);
  // The last 128 bytes are cut off and looked at below, which needs a file at least that long.
  ASSERT_GE(after.size(), 128u);
  // The audio between the two tags is untouched; the ID3v1 title follows.
  bytes audio_before = tools::audio_part(before), audio_after = tools::audio_part(after);
  // An ID3v1 tag takes up the last 128 bytes of a file. It is still part of what audio_part
  // returns here, and its title has changed, so it is removed from both sides.
  audio_before.resize(audio_before.size() - 128);
  audio_after.resize(audio_after.size() - 128);
  EXPECT_EQ(audio_after, audio_before);
  const bytes v1(after.end() - 128, after.end());
  // The tag starts with "TAG", and the title field begins at offset 3: 3 + 7 characters make the
  // 10 bytes compared.
  EXPECT_EQ(std::string(v1.begin(), v1.begin() + 10), std::string("TAGNouveau"));
  // The title field is 30 bytes long, so the artist begins at 3 + 30 = 33. It must not have moved
  // or changed.
  EXPECT_EQ(std::string(v1.begin() + 33, v1.begin() + 36), "Art");
  std::string listing;
  // A reader other than our own confirms the new title and that the track and genre frames kept
  // their values.
  ASSERT_TRUE(tools::sh("id3v2 -l " + testutil::shell_quote(path), &listing));
  EXPECT_HAS(listing, "TIT2 (Title/songname/content description): Nouveau");
  EXPECT_HAS(listing, "TRCK (Track number/Position in set): 3/9");
  EXPECT_HAS(listing, "TCON (Content type): Pop (13)");
  EXPECT_HAS(read_all(path), R"("tags":{"title":["Nouveau"],"artist":["Art"],"album":["Alb"],"genre":["Pop"])");
}

// The test names end in v23 and v24, put together from "v2" and the parameter.
INSTANTIATE_TEST_SUITE_P(Versions, LosslessMp3, testing::Values(3, 4),
                         [](const auto& info) { return "v2" + std::to_string(info.param); });

// An update written in place, in the padding an earlier one left, is read
// by every peer: mutagen sees the padding's size as padding (FLAC) or no
// frame in it (ID3), TagLib reads the new title, ffprobe and flac -t find
// no error and metaflac lists the PADDING block we report.
TEST(LosslessInPlace, ThePeersReadTheFileAndItsPadding) {
  ASSERT_TRUE(tools::require_all());
  // Each round has a scratch directory of its own, so the two formats do not share any files.
  for (const bool flac : {false, true}) {
    SCOPED_TRACE(flac ? "flac" : "mp3");
    scratch_dir dir;
    const std::string path = dir.file(flac ? "song.flac" : "song.mp3");
    ASSERT_TRUE(flac ? tools::ffmpeg_flac(path, tools::title_only("Old"), "", 1.0)
                     : tools::ffmpeg_mp3(path, tools::title_only("Old"), "", 4, 1.0));
    // The title of 300 characters makes the tag grow. The nine characters that replace it need 291
    // fewer, and this room has to end up as padding.
    const std::string room = R"({"tags":{"title":[")" + std::string(300, 'x') + R"("]}})";
    ASSERT_EQ(id3_update(path.c_str(), room.c_str()), 0) << id3_last_error();
    struct stat before, after;
    // The first stat comes after the long title, since that update may well have replaced the
    // file; the second update alone has to stay in place.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":["New title"]}})"), 0) << id3_last_error();
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The same inode and the same size together show that the file was neither replaced nor made
    // longer or shorter.
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size) << "not written in place";

    const std::string doc = read_all(path);
    const size_t at = doc.find("\"padding\":");
    ASSERT_NE(at, std::string::npos) << doc;
    // `"padding":` is 10 characters long, so the number starts at at + 10 and ends before the next
    // comma or brace. It is kept as text, since it is only searched for in the output of other
    // tools.
    const std::string padding = doc.substr(at + 10, doc.find_first_of(",}", at) - at - 10);

    std::string out;
    // TagLib and mutagen read the same file one after the other. For FLAC the lengths of the
    // padding blocks are added up; for MP3 the sorted frame names are printed, where misread
    // padding would appear as an extra name.
    ASSERT_TRUE(tools::python(R"(
import sys, taglib, mutagen
from mutagen.flac import FLAC, Padding
p = sys.argv[1]
f = taglib.File(p)
print('taglib', f.tags.get('TITLE'))
f.close()
m = mutagen.File(p)
if isinstance(m, FLAC):
    print('padding', sum(b.length for b in m.metadata_blocks if isinstance(b, Padding)))
else:
    print('frames', sorted(m.tags.keys()))
)",
                              {path}, &out));
    EXPECT_HAS(out, "taglib ['New title']");
    if (flac) {
      // The newline ends the number: without it a reported 29 would also match a printed 291.
      EXPECT_HAS(out, "padding " + padding + "\n");
      std::string list;
      ASSERT_TRUE(tools::sh("metaflac --list --block-type=PADDING " + testutil::shell_quote(path), &list));
      EXPECT_HAS(list, "length: " + padding + "\n");
      EXPECT_TRUE(tools::flac_test_ok(path));
    } else {
      // TSSE is the encoder frame that ffmpeg writes by itself. It has to survive both updates,
      // and nothing else may be found next to the title.
      EXPECT_HAS(out, "frames ['TIT2', 'TSSE']");
    }
    std::string errors;
    // Standard error is merged into the output, and ffprobe prints nothing there unless it meets
    // an error. The exact comparison below therefore checks the title and the absence of errors at
    // once.
    ASSERT_TRUE(tools::sh("ffprobe -v error -show_entries format_tags=title -of csv=p=0 " +
                              testutil::shell_quote(path) + " 2>&1",
                          &errors));
    EXPECT_EQ(errors, "New title\n");
  }
}

}  // namespace
