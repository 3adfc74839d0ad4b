// ASF (WMA) through the lossless family, end to end: files made by ffmpeg
// (wmav2 with -metadata) and tagged further by mutagen (a second value, a
// stream's and a language's attribute, a large value, pictures) and by
// TagLib through kid3-cli, read by id3_read_all against mutagen and
// TagLib; updates that shrink, keep and grow the header (past its padding,
// and with a picture too large for the Extended Content Description)
// checked by mutagen attribute by attribute, by TagLib, by ffprobe and by
// ffmpeg's decode of the audio; damaged files refused with the file
// untouched. The six-tag calls keep refusing WMA.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::read_all;
using testutil::read_file;
using testutil::scratch_dir;
using tools::ffmpeg;
using tools::q;

// The `&=` does not short-circuit, so the kid3-cli check runs even when the first one has failed,
// and a single run goes through both. Callers must return on false, because what follows in them
// runs ffmpeg, mutagen or kid3-cli.
bool have_tools() {
  bool ok = tools::require_all();
  ok &= testutil::require_tool("kid3-cli", "kid3-cli");
  return ok;
}

// mutagen's attributes, one line each: NAME=type:value, a stream or
// language that is not 0 after it, pictures as "<picture> type mime
// description bytes", byte arrays by size; TagLib's tags as KEY=value;
// mutagen's audio as "ms channels rate"; and our document compared with
// mutagen's view: every key's values (as sets: mutagen orders by object
// position, we by object kind), native fields, pictures.
const char* helper = R"(
import sys, json, struct
import mutagen.asf as A
def picture(b):
    t, n = b[0], struct.unpack('<I', b[1:5])[0]
    i = 5
    def text():
        nonlocal i
        j = i
        while b[j:j+2] != b'\0\0': j += 2
        s = b[i:j].decode('utf-16-le'); i = j + 2
        return s
    mime = text(); desc = text()
    return (t, mime, desc, n)
def short(v):
    v = str(v)
    return v if len(v) <= 64 else '<%d chars>' % len(v)
def attrs(path):
    f = A.ASF(path)
    out = []
    for name, values in f.tags.items():
        for v in values:
            kind = type(v).__name__[3:-9].lower()
            if name == 'WM/Picture' and kind == 'bytearray':
                out.append('<picture> %d %s %s %d' % picture(v.value)); continue
            s = '%s=%s:%s' % (name, kind, ('{%d}' % len(v.value)) if kind == 'bytearray' else short(v))
            st, la = getattr(v, 'stream', None) or 0, getattr(v, 'language', None) or 0
            if st or la: s += ' [%d,%d]' % (st, la)
            out.append(s)
    return sorted(out)
def taglib_tags(path):
    import taglib
    f = taglib.File(path)
    out = sorted('%s=%s' % (k, short(v)) for k, vs in f.tags.items() for v in vs)
    f.close()
    return out
names = {'title':'title','author':'artist','copyright':'copyright','description':'comment',
         'wm/albumtitle':'album','wm/tracknumber':'tracknumber','wm/genre':'genre','wm/year':'date',
         'wm/composer':'composer','wm/encodingsettings':'encodersettings','wm/albumartist':'albumartist',
         'wm/lyrics':'lyrics','wm/shareduserrating':'rating','wm/publisher':'label',
         'wm/partofset':'discnumber','wm/tracktotal':'totaltracks'}
totals = {'tracknumber':'totaltracks', 'discnumber':'totaldiscs'}
cd_names = ('title', 'author', 'copyright', 'description', 'rating')
def compare(doc, path):
    f = A.ASF(path)
    tags, native, pics = {}, {}, []
    for name, values in f.tags.items():
        for v in values:
            kind = type(v).__name__[3:-9].lower()
            st, la = getattr(v, 'stream', None) or 0, getattr(v, 'language', None) or 0
            if name == 'WM/Picture' and kind == 'bytearray':
                pics.append(list(picture(v.value))); continue
            v = v if kind == 'bytearray' else ('1' if v.value else '0') if kind == 'bool' else str(v)
            if st or la:
                q = []
                if st: q.append('stream=%d' % st)
                if la: q.append('lang=%d' % la)
                native.setdefault('%s[%s]' % (name, ','.join(q)), set()).add(v); continue
            if kind == 'bytearray':
                native.setdefault(name, set()).add('{binary}'); continue
            if name.lower() in cd_names and v == '': continue  # an empty text is no value
            key = names.get(name.lower())
            if key in totals and '/' in v:
                v, total = v.split('/', 1)
                tags.setdefault(totals[key], set()).add(total)
            (tags.setdefault(key, set()) if key else native.setdefault(name, set())).add(v)
    got_tags = {k: set(v) for k, v in doc['tags'].items()}
    got_native = {k: ({'{binary}'} if isinstance(v, dict) else set(v)) for k, v in doc['native'].items()}
    bad = []
    if got_tags != tags: bad.append('tags %r != %r' % (got_tags, tags))
    if got_native != native: bad.append('native %r != %r' % (got_native, native))
    got = sorted([p['type'], p['mime'], p['description'], p['bytes']] for p in doc['pictures'])
    if got != sorted(pics): bad.append('pictures %r != %r' % (got, sorted(pics)))
    return bad
what, path = sys.argv[1], sys.argv[2]
if what == 'attrs': print('\n'.join(attrs(path)))
elif what == 'taglib': print('\n'.join(taglib_tags(path)))
elif what == 'info':
    i = A.ASF(path).info
    print('%d %d %d %d' % (round(i.length * 1000), i.channels, i.sample_rate, i.bitrate))
elif what == 'compare':
    bad = compare(json.loads(sys.argv[3]), path)
    print('\n'.join(bad) if bad else 'ok')
)";

// Runs the helper in one of the modes that need no more than a path: attrs, taglib or info. The
// compare mode also reads our JSON from a third argument, so the tests start that one through
// tools::python themselves.
std::vector<std::string> ask(const std::string& what, const std::string& path) {
  return tools::python_lines(helper, {what, path});
}

// ffprobe reads the file without a complaint.
void expect_ffprobe_clean(const std::string& path) {
  // Standard error is folded into the captured output because ffprobe prints its complaints there.
  // With `-v error` and no `-show_entries`, a file it accepts gives no output at all, so both the
  // exit status and the empty text are checked: a demuxer may grumble and still exit with 0.
  const testutil::run_result r = testutil::run("ffprobe -v error -i " + q(path) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "") << r.out;
}

// The metadata values are fixed because the update steps further down name them literally as
// mutagen lines, such as "WM/Genre=unicode:Jazz" or "WM/TrackNumber=unicode:3". Changing one here
// means changing the expected lines there. The duration is a parameter since tests that care
// little for the audio can take a shorter file.
bool ffmpeg_wma(const std::string& path, double seconds = 3) {
  return tools::sh(ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                   std::to_string(seconds) + " -ac 2 -c:a wmav2 -b:a 128k -metadata 'title=Caf\u00e9' "
                   "-metadata 'artist=A & B' -metadata album=Album -metadata date=2021 -metadata track=3 "
                   "-metadata genre=Jazz -metadata comment=first -metadata MYFIELD=x " + q(path));
}

// mutagen: a second composer (to the Metadata Library), a stream's
// attribute, a language's lyrics, a typed rating, a small front cover and
// a 70 KB back cover.
const char* enrich = R"(
import sys, struct
import mutagen.asf as A
path, png = sys.argv[1:3]
def pic(t, mime, desc, data):
    return A.ASFByteArrayAttribute(bytes([t]) + struct.pack('<I', len(data)) +
        (mime + '\0').encode('utf-16-le') + (desc + '\0').encode('utf-16-le') + data)
f = A.ASF(path)
f['WM/Composer'] = ['C1', 'C2']
f['IsVBR'] = [A.ASFBoolAttribute(True, stream=1)]
f['WM/Lyrics'] = [A.ASFUnicodeAttribute('la la', language=1)]
f['WM/SharedUserRating'] = [A.ASFDWordAttribute(50)]
f['WM/Picture'] = [pic(3, 'image/png', 'front', open(png, 'rb').read()), pic(4, 'image/png', 'back', bytes(70000))]
f.save()
)";

// ---- reading -------------------------------------------------------------------------

TEST(AsfRead, FfmpegMutagenAndKid3FilesReadAsMutagenAndTaglibSeeThem) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string png = dir.file("c.png");
  ASSERT_TRUE(tools::make_png(png, "red", 40, 30));
  // Three writers of the same starting file: ffmpeg alone, ffmpeg then mutagen, ffmpeg then
  // kid3-cli. Each goes through the same comparison below, so a difference in how one of them lays
  // out its attributes shows up under that file's trace.
  const std::string plain = dir.file("a.wma"), rich = dir.file("b.wma"), kid3 = dir.file("k.wma");
  ASSERT_TRUE(ffmpeg_wma(plain));
  ASSERT_TRUE(ffmpeg_wma(rich));
  ASSERT_TRUE(tools::python(enrich, {rich, png}));
  ASSERT_TRUE(ffmpeg_wma(kid3));
  ASSERT_TRUE(tools::sh("kid3-cli -c \"set title 'K Title'\" -c \"set albumartist 'Band'\" "
                        "-c \"set publisher 'Label'\" " + q(kid3)));
  for (const std::string& path : {plain, rich, kid3}) {
    SCOPED_TRACE(path);
    const std::string json = read_all(path);
    EXPECT_HAS(json, R"("format":"asf")");
    std::string out;
    // The helper parses our document and sets it against mutagen's reading, folding attribute
    // names to lower case and mapping them to our keys. It prints a line per kind of mismatch
    // (tags, native, pictures) or the single word "ok", so on failure the assertion shows both
    // sides.
    ASSERT_TRUE(tools::python(helper, {"compare", path, json}, &out));
    EXPECT_EQ(tools::nonempty_lines(out), std::vector<std::string>{"ok"}) << json;
    // The audio against mutagen's: duration within a millisecond.
    int ms = 0, channels = 0, rate = 0, bitrate = 0;
    // The order of the four numbers is that of the helper's info line: milliseconds, channels,
    // sample rate, bitrate in bits per second. All four must parse before they are compared.
    ASSERT_EQ(std::sscanf(ask("info", path)[0].c_str(), "%d %d %d %d", &ms, &channels, &rate, &bitrate), 4);
    EXPECT_HAS(json, R"("codec":"wmav2")");
    const size_t at = json.find("\"duration_ms\":");
    ASSERT_NE(at, std::string::npos);
    // The key with its quotes and colon is 14 characters long, so `at + 14` is the first digit,
    // and std::stol stops at the character after the number. The tolerance of 1 allows for the
    // helper rounding where another reader may cut off the fraction.
    EXPECT_NEAR(std::stol(json.substr(at + 14)), ms, 1);
    EXPECT_HAS(json, "\"sample_rate\":" + std::to_string(rate) + ",\"channels\":" + std::to_string(channels));
    // Integer division rounds down, so a bitrate of 128999 from mutagen is expected as 128.
    EXPECT_HAS(json, "\"bitrate_kbps\":" + std::to_string(bitrate / 1000));
  }
  // The pictures come out whole, in the document's order.
  const std::string pic = dir.file("out.png");
  // The enriching script stores the front cover first and the 70000 zero bytes second, so index 0
  // must give the PNG back unchanged. Both extractions write to the same output file, which means
  // the second has to replace the first picture entirely for its comparison to hold.
  ASSERT_EQ(id3_extract_picture(rich.c_str(), 0, pic.c_str()), 0) << id3_last_error();
  EXPECT_EQ(read_file(pic), read_file(png));
  ASSERT_EQ(id3_extract_picture(rich.c_str(), 1, pic.c_str()), 0) << id3_last_error();
  EXPECT_EQ(read_file(pic), bytes(70000, 0));
  // TagLib sees kid3-cli's values where we do.
  const std::string json = read_all(kid3);
  // The file holds "Title" from kid3-cli and a separate "title" from ffmpeg. Names are matched
  // without regard to case, so both end up under one key, and the order of the two values is part
  // of what is checked.
  EXPECT_HAS(json, "\"title\":[\"K Title\",\"Caf\u00e9\"]");  // ffmpeg's copy stays beside it
  EXPECT_HAS(json, R"("albumartist":["Band"])");
  EXPECT_HAS(json, R"("label":["Label"])");
}

TEST(AsfRead, TheSixTagCallsRefuseWmaAsBefore) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string path = dir.file("a.wma");
  ASSERT_TRUE(ffmpeg_wma(path, 0.5));
  testutil::expect_six_tag_calls_refuse(path);
}

// ---- updating ------------------------------------------------------------------------

// One step of a series of updates and what mutagen and TagLib must then
// see: the lines that go and the ones that come.
struct step {
  const char* what;
  std::string changes;
  // An attribute that occurs twice is listed twice: "Author=unicode:A & B" appears two times in
  // the artist step because both copies must go.
  std::vector<std::string> gone, added;              // mutagen's lines
  // Kept apart from mutagen's lines because the two views do not match one to one. Setting the
  // artist to C and D adds two Author lines for mutagen but a single ARTIST=C for TagLib.
  std::vector<std::string> taglib_gone, taglib_added;  // TagLib's
  // Checked in both directions: a step that leaves this false fails if the update turns out to
  // have been made in place.
  bool in_place = false;  // the file keeps its inode and length
};

// Applies the updates one after another to the same file, so the order of the steps matters and
// each starts from the result of the one before. The ASSERT macros here leave this function alone;
// the calling test goes on after it.
void run_steps(const std::string& path, const std::vector<step>& steps) {
  const std::string md5 = tools::decoded_md5(path);
  // The expected lists start from what the peers see before the first update and are then carried
  // forward by the listed differences. Anything an update changes beyond those lines therefore
  // fails, including attributes no step mentions, such as the IsVBR flag of stream 1.
  std::vector<std::string> want = ask("attrs", path), want_taglib = ask("taglib", path);
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    bool in_place = false;
    // Stops the series when an update fails, since the later steps would be compared against a
    // state the file never reached.
    ASSERT_NO_FATAL_FAILURE(tools::update_file(path, s.changes, &in_place));
    EXPECT_EQ(in_place, s.in_place);
    tools::apply_lines(want, s.gone, s.added);
    EXPECT_EQ(ask("attrs", path), want);
    tools::apply_lines(want_taglib, s.taglib_gone, s.taglib_added);
    EXPECT_EQ(ask("taglib", path), want_taglib);
    expect_ffprobe_clean(path);
    // The checksum was taken once before the first step, so the audio is held to the original
    // after each update and not just to the previous step.
    EXPECT_EQ(tools::decoded_md5(path), md5);
    std::string out;
    // Complements the line lists, which shorten texts over 64 characters to their length and show
    // pictures by size. Here tag values are compared in full, so 6000 wrong letters in the lyrics
    // would be caught.
    ASSERT_TRUE(tools::python(helper, {"compare", path, read_all(path)}, &out));
    EXPECT_EQ(tools::nonempty_lines(out), std::vector<std::string>{"ok"});
  }
}

TEST(AsfUpdate, ShrinkKeepAndGrowTheHeader) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string png = dir.file("c.png"), big = dir.file("big.png");
  ASSERT_TRUE(tools::make_png(png, "red", 40, 30));
  ASSERT_TRUE(tools::make_noise_png(big, 256, 256));  // about 200 KB: past a 16-bit length
  // Sizes are read back from the files because the expected picture lines contain them and they
  // depend on how well the image compressed.
  const std::string big_size = std::to_string(read_file(big).size());
  const std::string path = dir.file("u.wma");
  ASSERT_TRUE(ffmpeg_wma(path, 6));
  ASSERT_TRUE(tools::python(enrich, {path, png}));  // mutagen leaves padding
  const std::string png_size = std::to_string(read_file(png).size());
  // In UTF-16 the 6000 letters take 12000 bytes: meant to outgrow the padding while staying below
  // the 65535 that a 16-bit length can hold, unlike the big picture. The second string must match
  // the helper's short form exactly.
  const std::string lyrics(6000, 'l'), shown = "<6000 chars>";
  run_steps(path, {
      {"a title of the same length, in place; ffmpeg's copy of it goes",
       R"({"tags":{"title":"Caf\u00eb"}})", {"Title=unicode:Caf\u00e9", "title=unicode:Caf\u00e9"},
       {"Title=unicode:Caf\u00eb"}, {"TITLE=Caf\u00e9"}, {"TITLE=Caf\u00eb"}, true},
      {"shrink: two keys removed, in place", R"({"tags":{"genre":null,"comment":null}})",
       {"WM/Genre=unicode:Jazz", "Description=unicode:first"}, {}, {"GENRE=Jazz", "COMMENT=first"}, {}, true},
      {"grow within the padding, in place", R"({"tags":{"albumartist":"Various Artists"}})", {},
       {"WM/AlbumArtist=unicode:Various Artists"}, {}, {"ALBUMARTIST=Various Artists"}, true},
      {"grow past the padding", R"({"tags":{"lyrics":")" + lyrics + R"("}})", {},
       {"WM/Lyrics=unicode:" + shown}, {}, {"LYRICS=" + shown}},
      {"a picture too large for the Extended Content Description",
       R"({"pictures":[{"keep":0},{"keep":1},{"file":")" + big + R"(","description":"big"}]})", {},
       {"<picture> 3 image/png big " + big_size}, {}, {}},
      {"an edit beside the big picture, in place", R"({"tags":{"artist":["C","D"],"rating":"99"}})",
       {"Author=unicode:A & B", "Author=unicode:A & B", "WM/SharedUserRating=dword:50"},
       {"Author=unicode:C", "Author=unicode:D", "WM/SharedUserRating=dword:99"},
       // TagLib's artist is the Content Description's alone.
       {"ARTIST=A & B"}, {"ARTIST=C"}, true},
      {"the pictures gone, the lyrics too: more than the band frees, so fresh room",
       R"({"pictures":[],"tags":{"lyrics":null}})",
       {"<picture> 3 image/png front " + png_size, "<picture> 4 image/png back 70000",
        "<picture> 3 image/png big " + big_size, "WM/Lyrics=unicode:" + shown},
       {}, {"LYRICS=" + shown}, {}},
  });
  const std::string json = read_all(path);
  // Set two steps from the end or earlier, these values must have survived the last rewrite of the
  // header.
  EXPECT_HAS(json, R"("artist":["C","D"])");
  EXPECT_HAS(json, R"("pictures":[])");
  // Removing "lyrics" took the plain attribute and left the one with a language, which is a native
  // field with its own name. The same holds for a stream's attribute below.
  EXPECT_HAS(json, R"("WM/Lyrics[lang=1]":["la la"])");
  EXPECT_HAS(json, R"("IsVBR[stream=1]":["1"])");
}

TEST(AsfUpdate, FilesKid3TaggedTakeAnUpdateAndKid3ReadsIt) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string path = dir.file("k.wma");
  ASSERT_TRUE(ffmpeg_wma(path));
  ASSERT_TRUE(tools::sh("kid3-cli -c \"set title 'K Title'\" -c \"set composer 'Comp'\" " + q(path)));
  // Track and disc totals are stored differently. The track's goes into an attribute of its own,
  // WM/TrackTotal with 9, while the disc's is joined to its number as "1/2", which the helper
  // splits at the slash into 1 and 2 before comparing. Both old titles, "Title" and "title", give
  // way to one new value.
  run_steps(path, {{"retitle, a number and a total",
                    R"({"tags":{"title":"New","tracknumber":"2","totaltracks":"9","discnumber":"1","totaldiscs":"2"}})",
                    {"Title=unicode:K Title", "title=unicode:Caf\u00e9", "WM/TrackNumber=unicode:3"},
                    {"Title=unicode:New", "WM/TrackNumber=unicode:2", "WM/TrackTotal=unicode:9",
                     "WM/PartOfSet=unicode:1/2"},
                    {"TITLE=K Title", "TRACKNUMBER=3"},
                    {"TITLE=New", "TRACKNUMBER=2", "DISCNUMBER=1/2"}}});
  std::string out;
  ASSERT_TRUE(tools::sh("kid3-cli -c 'get title' -c 'get track' " + q(path), &out));
  // The extra parentheses keep the preprocessor from taking the comma inside the braces as a
  // separator between macro arguments.
  EXPECT_EQ(tools::nonempty_lines(out), (std::vector<std::string>{"New", "2"}));
}

// ---- refusals --------------------------------------------------------------------------

TEST(AsfUpdate, DamagedFilesAreRefusedUntouched) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string good = dir.file("good.wma");
  ASSERT_TRUE(ffmpeg_wma(good, 1));
  // The header starts with a 16-byte identifier, its size at bytes 16 to 23 and its object count
  // at 24 to 27; the first object follows at byte 30 with its own size at 46. "cut" ends the file
  // 10 bytes short of the header's end. "object" gives that first object the size of the whole
  // header, so starting at 30 it would end 30 bytes too far. "data" blanks the first four bytes of
  // the identifier right after the header.
  const std::string patch = R"(
import sys, struct
src, dst, what = sys.argv[1:4]
d = bytearray(open(src, 'rb').read())
size = struct.unpack('<Q', d[16:24])[0]
if what == 'cut':
    d = d[:size - 10]
elif what == 'count':
    d[24:28] = struct.pack('<I', 9)
elif what == 'object':
    d[30 + 16:30 + 24] = struct.pack('<Q', size)
elif what == 'data':
    d[size:size + 4] = b'\0\0\0\0'
open(dst, 'wb').write(d)
)";
  const std::pair<const char*, const char*> cases[] = {
      {"cut", "cannot update: damaged file: the header runs past the end of the file"},
      {"count", "cannot update: damaged file: the header counts other objects than it holds"},
      {"object", "cannot update: damaged file: a header object past its parent"},
      {"data", "cannot update: damaged file: no Data Object after the header"},
  };
  // Each case patches the good file afresh, so damages do not add up, and writes to the same name,
  // so the directory holds two files throughout.
  for (const auto& [what, message] : cases) {
    SCOPED_TRACE(what);
    const std::string path = dir.file("bad.wma");
    ASSERT_TRUE(tools::python(patch, {good, path, what}));
    const bytes before = read_file(path);
    const std::string json = read_all(path);  // read as far as it goes
    EXPECT_HAS(json, R"("damage":")");
    // Reading reports the damage and still returns a document, while the update of the same file
    // has to fail. The full message is compared, so each kind of damage must be told from the
    // others.
    EXPECT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"new"}})"), -1);
    EXPECT_STREQ(id3_last_error(), message);
    EXPECT_EQ(read_file(path), before);
    // The two are good.wma and bad.wma; a temporary file left behind by the refused update would
    // make a third.
    EXPECT_EQ(testutil::list_dir(dir.path()).size(), 2u);  // no temporary file left
  }
}

}  // namespace
