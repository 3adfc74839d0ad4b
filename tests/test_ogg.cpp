// Ogg Vorbis and Ogg Opus through the lossless family, end to end: files
// made by ffmpeg (libvorbis, libopus), oggenc, opusenc and mutagen, read by
// id3_read_all against mutagen; updates that shrink, keep and grow the
// comment header (past one page with a big picture) checked by ogginfo or
// opusinfo, by ffmpeg's decode of the audio, by mutagen and TagLib, and page
// by page after the headers; chained, multiplexed, damaged and Theora files
// refused with the file untouched. The six-tag calls keep refusing Ogg as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::contains;
using testutil::read_all;
using testutil::read_file;
using testutil::scratch_dir;
using tools::ffmpeg;
using tools::q;
using tools::sine_input;

// Using &= rather than && makes each check run even after an earlier one has failed, so a single
// run looks for the whole set of tools. Callers return on false before they create any file.
bool have_tools() {
  bool ok = tools::require_all();
  ok &= testutil::require_tool("oggenc", "vorbis-tools");
  ok &= testutil::require_tool("ogginfo", "vorbis-tools");
  ok &= testutil::require_tool("opusenc", "opus-tools");
  ok &= testutil::require_tool("opusinfo", "opus-tools");
  return ok;
}

// The comments mutagen sees (KEY=value, sorted, pictures as
// "<picture> type mime description bytes"), the text comments TagLib sees
// (it keeps pictures apart), the audio pages after the headers ("serial
// granule sha1-of-payload", in order), and mutagen's duration.
const char* helper = R"(
import sys, base64, hashlib, json, struct
import mutagen
from mutagen.flac import Picture
def comments(path):
    f = mutagen.File(path)
    out = []
    for k, v in f.tags:
        K = k.upper()
        if K == 'METADATA_BLOCK_PICTURE':
            p = Picture(base64.b64decode(v))
            out.append('<picture> %d %s %s %d' % (p.type, p.mime, p.desc, len(p.data)))
        elif K == 'COVERART':
            out.append('<coverart> %d' % len(base64.b64decode(v)))
        else:
            out.append('%s=%s' % (K, v))
    return sorted(out)
def pages(path):
    d = open(path, 'rb').read()
    i, packets, wanted, out = 0, 0, None, []
    while i < len(d):
        assert d[i:i+4] == b'OggS', i
        flags, gran, serial, seq = struct.unpack('<BqII', d[i+5:i+22])
        n = d[i+26]; lacing = d[i+27:i+27+n]; L = sum(lacing)
        body = d[i+27+n:i+27+n+L]
        if wanted is None:
            wanted = 3 if body[1:7] == b'vorbis' else 2
        if packets >= wanted:
            out.append('%d %d %s' % (serial, gran, hashlib.sha1(body).hexdigest()))
        packets += sum(1 for v in lacing if v < 255)
        i += 27 + n + L
    return out
def taglib_comments(path):
    import taglib
    f = taglib.File(path)
    out = sorted('%s=%s' % (k, v) for k, vs in f.tags.items() for v in vs)
    f.close()
    return out
def info(path):
    f = mutagen.File(path)
    return '%d %d' % (round(f.info.length * 1000), f.info.channels)
what, path = sys.argv[1], sys.argv[2]
if what == 'comments': print('\n'.join(comments(path)))
elif what == 'pages': print('\n'.join(pages(path)))
elif what == 'info': print(info(path))
elif what == 'taglib': print('\n'.join(taglib_comments(path)))
)";

// The script picks its report from the word in what: "comments", "pages", "info" or "taglib";
// another word prints nothing. Comments are joined one per line, so a value used in these tests
// must not contain a line break, or it would come back as two entries.
std::vector<std::string> ask(const std::string& what, const std::string& path) {
  return tools::python_lines(helper, {what, path});
}

// ogginfo or opusinfo: exit status 0 and neither a warning nor an error.
void expect_inspector_clean(const std::string& path, bool opus) {
  // The 2>&1 folds standard error into r.out, so the searches below see a complaint whichever
  // stream the tool prints it on.
  const testutil::run_result r =
      testutil::run(std::string(opus ? "opusinfo " : "ogginfo ") + q(path) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  // "rror" matches both "Error" and "error"; the upper-case spelling needs the search above.
  EXPECT_EQ(r.out.find("rror"), std::string::npos) << r.out;
}

// Encodes a sine tone of the given length. The opus flag picks only the codec, while ffmpeg takes
// the container from the extension of path, so the two must agree. Each metadata pair goes through
// q() because values such as "A & B" hold spaces and shell characters. Returns false when the
// command fails.
bool ffmpeg_ogg(const std::string& path, bool opus, const std::vector<std::string>& meta,
                double seconds = 2) {
  std::string cmd = ffmpeg + sine_input(seconds) + (opus ? "-c:a libopus -b:a 64k " : "-c:a libvorbis -q:a 3 ");
  for (const auto& m : meta) cmd += "-metadata " + q(m) + " ";
  return tools::sh(cmd + q(path));
}

// The six texts and two more; ffmpeg writes "comment" as DESCRIPTION.
const std::vector<std::string> rich = {"title=Caf\u00e9 \u2013 Noir", "artist=A & B", "album=\u00c9t\u00e9",
                                       "date=2021-05-06", "genre=Jazz", "comment=first",
                                       "MY_FIELD=x=y", "track=3/12"};

// ---- reading -------------------------------------------------------------------------

// Checks our document against mutagen's comments: every text comment under
// its key (tags or native), every picture with its type, MIME type,
// description and size, and each picture's bytes as extracted.
const char* compare = R"(
import sys, json, base64, hashlib
import mutagen
from mutagen.flac import Picture
doc = json.loads(sys.argv[1]); path = sys.argv[2]
f = mutagen.File(path)
names = {'TITLE':'title','ARTIST':'artist','ALBUM':'album','DATE':'date','GENRE':'genre',
         'COMMENT':'comment','DESCRIPTION':'description','ENCODER':'encoder','TRACKNUMBER':'tracknumber',
         'TRACKTOTAL':'totaltracks','ALBUMARTIST':'albumartist','MOOD':'mood'}
want_tags, want_native, pics, mimes = {}, {}, [], []
for k, v in f.tags:
    K = k.upper()
    if K == 'COVERARTMIME': mimes.append(v)
for k, v in f.tags:
    K = k.upper()
    if K == 'METADATA_BLOCK_PICTURE':
        p = Picture(base64.b64decode(v)); pics.append((p.type, p.mime, p.desc, p.data))
    elif K == 'COVERART':
        pics.append((3, mimes.pop(0) if mimes else '', '', base64.b64decode(v)))
    elif K == 'COVERARTMIME':
        pass
    elif K == 'TRACKNUMBER' and '/' in v:
        n, t = v.split('/', 1)
        want_tags.setdefault('tracknumber', []).append(n); want_tags.setdefault('totaltracks', []).append(t)
    elif K in names:
        want_tags.setdefault(names[K], []).append(v)
    else:
        want_native.setdefault(K, []).append(v)
bad = []
if doc['tags'] != want_tags: bad.append('tags %r != %r' % (doc['tags'], want_tags))
if doc['native'] != want_native: bad.append('native %r != %r' % (doc['native'], want_native))
got = [(p['type'], p['mime'], p['description'], p['bytes']) for p in doc['pictures']]
if got != [(t, m, d, len(b)) for t, m, d, b in pics]: bad.append('pictures %r' % got)
print('\n'.join(bad) if bad else 'ok')
for p in pics: print(hashlib.sha256(p[3]).hexdigest())
)";

// mutagen: two METADATA_BLOCK_PICTURE comments (a PNG front cover "front",
// a JPEG back cover "back"), with legacy "1" a COVERART JPEG too, and
// ALBUMARTIST.
const std::string add_pictures = R"(
import sys, base64
from mutagen.oggvorbis import OggVorbis
from mutagen.oggopus import OggOpus
from mutagen.flac import Picture
path, png, jpg, legacy = sys.argv[1:5]
f = OggOpus(path) if path.endswith('.opus') else OggVorbis(path)
pictures = []
for data, mime, t, desc in ((open(png,'rb').read(), 'image/png', 3, 'front'), (open(jpg,'rb').read(), 'image/jpeg', 4, 'back')):
    p = Picture(); p.data = data; p.mime = mime; p.type = t; p.desc = desc
    pictures.append(base64.b64encode(p.write()).decode())
f['METADATA_BLOCK_PICTURE'] = pictures
if legacy == '1':
    f['COVERART'] = [base64.b64encode(open(jpg,'rb').read()).decode()]
    f['COVERARTMIME'] = ['image/jpeg']
f['ALBUMARTIST'] = ['Various']
f.save()
)";

// One way of producing a file. what labels failures, name is the file's name in the scratch
// directory, and format is the exact value the document must show under "format".
struct made {
  const char* what;
  const char* name;
  // Gets the scratch directory for intermediate files and the full path to write. Returning false
  // fails the test at once, before anything is read.
  std::function<bool(const scratch_dir&, const std::string&)> make;
  const char* format;
};

// Each file goes through three comparisons with mutagen: the document against the compare script,
// the bytes of every extracted picture against a hash, and the duration against the "info" report.
// All files share one scratch directory, so their names must differ.
TEST(OggRead, EveryMakersFileReadsAsMutagenSeesIt) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string png = dir.file("cover.png"), jpg = dir.file("back.jpg");
  ASSERT_TRUE(tools::make_png(png, "red", 40, 30));
  ASSERT_TRUE(tools::make_jpeg(jpg, "blue", 24, 24));
  const made cases[] = {
      {"ffmpeg libvorbis", "a.ogg",
       [](const scratch_dir&, const std::string& p) { return ffmpeg_ogg(p, false, rich); }, "ogg-vorbis"},
      {"ffmpeg libopus", "a.opus",
       [](const scratch_dir&, const std::string& p) { return ffmpeg_ogg(p, true, rich); }, "ogg-opus"},
      {"oggenc", "b.ogg",
       [](const scratch_dir& d, const std::string& p) {
         // This case and the opusenc one both write in.wav. That works because the cases run one
         // after another and each encodes its input before the next one replaces it.
         const std::string wav = d.file("in.wav");
         return tools::sh(ffmpeg + sine_input(1) + q(wav)) &&
                tools::sh("oggenc -Q -q 2 -t 'T\u00eftle' -a Artist -l Album -d 2020 -N 4 -G Rock "
                          "-c MOOD=calm -c 'COMMENT=two words' -o " + q(p) + " " + q(wav));
       }, "ogg-vorbis"},
      {"opusenc with a picture", "b.opus",
       [&](const scratch_dir& d, const std::string& p) {
         const std::string wav = d.file("in.wav");
         return tools::sh(ffmpeg + sine_input(1) + q(wav)) &&
                tools::sh("opusenc --quiet --title 'T\u00eftle' --artist Artist --album Album --date 2020 "
                          "--tracknumber 4 --genre Rock --comment MOOD=calm --picture " + q(png) + " " +
                          q(wav) + " " + q(p));
       }, "ogg-opus"},
      {"mutagen pictures and COVERART on Vorbis", "c.ogg",
       [&](const scratch_dir&, const std::string& p) {
         // The "1" asks add_pictures for a COVERART comment as well, so this file carries three
         // pictures: two in METADATA_BLOCK_PICTURE comments and one in the legacy form. The Opus
         // case passes "0" and has two.
         return ffmpeg_ogg(p, false, {"title=x"}) && tools::python(add_pictures, {p, png, jpg, "1"});
       }, "ogg-vorbis"},
      {"mutagen pictures on Opus", "c.opus",
       [&](const scratch_dir&, const std::string& p) {
         return ffmpeg_ogg(p, true, {"title=x"}) && tools::python(add_pictures, {p, png, jpg, "0"});
       }, "ogg-opus"},
  };
  for (const made& m : cases) {
    SCOPED_TRACE(m.what);
    const std::string path = dir.file(m.name);
    ASSERT_TRUE(m.make(dir, path));
    const std::string json = read_all(path);
    EXPECT_NE(json.find(std::string("\"format\":\"") + m.format + "\""), std::string::npos) << json;
    std::string out;
    // The script prints its verdict first, "ok" or the differences, and then one SHA-256 line for
    // each picture in the order of the comments.
    ASSERT_TRUE(tools::python(compare, {json, path}, &out));
    const auto got = tools::nonempty_lines(out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "ok") << json;
    // Entry 0 is the verdict, so entry i belongs to picture i - 1, the zero-based index that
    // id3_extract_picture takes. With three pictures got has four entries, and i runs from 1 to 3
    // for pictures 0 to 2. A file without pictures skips the loop.
    for (size_t i = 1; i < got.size(); i++) {
      const std::string pic = dir.file("pic" + std::to_string(i));
      ASSERT_EQ(id3_extract_picture(path.c_str(), int(i - 1), pic.c_str()), 0) << id3_last_error();
      EXPECT_EQ(testutil::sha256_hex(read_file(pic)), got[i]) << "picture " << i - 1;
    }
    // The duration against mutagen's, within a millisecond.
    const auto info = ask("info", path);
    ASSERT_EQ(info.size(), 1u);
    // The info line is "milliseconds channels", for example "2000 1"; stol stops at the space and
    // yields 2000.
    const long ms = std::stol(info[0]);
    const size_t at = json.find("\"duration_ms\":");
    ASSERT_NE(at, std::string::npos) << json;
    // The searched key, with its two quotes and the colon, is 14 characters long, so at + 14 is
    // the first digit. stol stops at whatever follows the number.
    EXPECT_NEAR(std::stol(json.substr(at + 14)), ms, 1) << json;
  }
}

// The plain read call must return null with this exact error text for both codecs and leave the
// file's bytes alone, even though id3_read_all accepts the same kinds of file.
TEST(OggRead, TheSixTagCallsRefuseOggAsBefore) {
  if (!have_tools()) return;
  scratch_dir dir;
  for (const char* name : {"a.ogg", "a.opus"}) {
    const std::string path = dir.file(name);
    // The codec follows from the name, which keeps it in step with the container that ffmpeg
    // derives from the extension.
    ASSERT_TRUE(ffmpeg_ogg(path, std::string(name).ends_with(".opus"), {"title=x"}, 0.5));
    const bytes before = read_file(path);
    EXPECT_EQ(id3_read(path.c_str()), nullptr);
    EXPECT_STREQ(id3_last_error(), "unsupported or unrecognized format");
    EXPECT_EQ(read_file(path), before);
  }
}

// ---- updating ------------------------------------------------------------------------

// One step of a series of updates and what mutagen must then see: the
// comment lines that go and the ones that come.
struct step {
  const char* what;
  // The JSON handed to the update. Under "tags" a null removes the key and a list gives it several
  // values; "pictures" states the whole new list, so a picture that is not named there goes away.
  std::string changes;
  // Both lists use the line format of the helper's comments report, with upper-case keys and
  // pictures as "<picture> type mime description bytes". An empty description therefore leaves two
  // spaces in a row.
  std::vector<std::string> gone, added;
  bool in_place = false;  // the file keeps its inode and length
};

// Applies the steps to one file, each on the result of the one before, so a step's gone lines must
// be present in the state its predecessors left. The audio hash and the page list are taken once,
// before the first step, and each later state is held against them, so a small change cannot creep
// in over several updates.
void run_steps(const std::string& path, bool opus, const std::vector<step>& steps) {
  const std::string md5 = tools::decoded_md5(path);
  const auto pages = ask("pages", path);
  // Without this, an empty page list would equal another empty list after each update and the page
  // check would prove nothing.
  ASSERT_FALSE(pages.empty());
  // The expected state starts as what mutagen reads now and is then carried forward by the steps,
  // so comments no step mentions, such as the encoder's own, must survive unchanged.
  std::vector<std::string> want = ask("comments", path);
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    bool in_place = false;
    // A fatal assertion inside a helper returns only from that helper. The wrapper ends run_steps
    // too, since the following steps would otherwise run on a file in the wrong state.
    ASSERT_NO_FATAL_FAILURE(tools::update_file(path, s.changes, &in_place));
    // Checked in one direction only: a step without the flag may still happen to be done in place,
    // and that is no failure.
    if (s.in_place) {
      EXPECT_TRUE(in_place) << "the file's inode or length changed";
    }
    ASSERT_NO_FATAL_FAILURE(tools::apply_lines(want, s.gone, s.added));
    EXPECT_EQ(ask("comments", path), want);
    // TagLib's tag map leaves out the two kinds of picture comment, so they are dropped from the
    // expectation. COVERARTMIME is plain text and stays in. Filtering keeps the order, so the
    // result can be compared directly with the script's sorted list.
    std::vector<std::string> texts;
    for (const auto& w : want)
      if (w.rfind("<picture> ", 0) != 0 && w.rfind("<coverart> ", 0) != 0) texts.push_back(w);
    EXPECT_EQ(ask("taglib", path), texts);
    expect_inspector_clean(path, opus);
    EXPECT_EQ(tools::decoded_md5(path), md5);
    // The lines hold serial number, granule position and payload hash but not the page sequence
    // number. That number has to shift when the comment header takes up more or fewer pages, so it
    // must not count as a difference here.
    EXPECT_EQ(ask("pages", path), pages);
  }
}

// Runs one long series over each codec, moving the comment header through the sizes that matter:
// same length, smaller, larger but within the padding, larger than the padding, over several
// pages, and back.
TEST(OggUpdate, ShrinkKeepAndGrowTheCommentHeader) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string big = dir.file("big.png");
  // Noise hardly compresses, which keeps the file big. An Ogg page carries at most 255 segments of
  // 255 bytes, 65025 in all; about 200 KB becomes some 262 KB in base64, so the picture comment
  // needs at least five pages.
  ASSERT_TRUE(tools::make_noise_png(big, 256, 256));  // about 200 KB: several pages
  const std::string big_size = std::to_string(read_file(big).size());
  for (bool opus : {false, true}) {
    SCOPED_TRACE(opus ? "opus" : "vorbis");
    const std::string path = dir.file(opus ? "u.opus" : "u.ogg");
    ASSERT_TRUE(ffmpeg_ogg(path, opus, rich, 6));
    // The order matters. Removing DESCRIPTION=first and GENRE=Jazz frees 17 + 10 bytes plus two
    // 4-byte lengths, 35 in all; ALBUMARTIST=Various Artists then takes 27 + 4 = 31 and fits. The
    // 6000-byte comment cannot fit in what is left, yet stays far below one page's capacity. The
    // artist edit must follow the picture so that it is made beside a header of several pages.
    const std::vector<step> steps = {
        {"a title of the same length, in place",
         R"({"tags":{"title":"Caf\u00e9 \u2013 Bleu"}})",
         {"TITLE=Caf\u00e9 \u2013 Noir"}, {"TITLE=Caf\u00e9 \u2013 Bleu"}, true},
        {"shrink: two keys removed, in place (padded)", R"({"tags":{"description":null,"genre":null}})",
         {"DESCRIPTION=first", "GENRE=Jazz"}, {}, true},
        {"grow within the padding, in place", R"({"tags":{"albumartist":"Various Artists"}})",
         {}, {"ALBUMARTIST=Various Artists"}, true},
        {"grow past the padding, on the same pages",
         R"({"tags":{"comment":")" + std::string(6000, 'c') + R"("}})",
         {}, {"COMMENT=" + std::string(6000, 'c')}},
        {"grow past one page with a picture",
         R"({"pictures":[{"file":")" + big + R"(","description":"big"}]})",
         {}, {"<picture> 3 image/png big " + big_size}},
        {"an edit beside the big picture, in place", R"({"tags":{"artist":["C","D"]}})",
         {"ARTIST=A & B"}, {"ARTIST=C", "ARTIST=D"}, true},
        {"shrink back to one page", R"({"pictures":[],"tags":{"comment":null}})",
         {"<picture> 3 image/png big " + big_size, "COMMENT=" + std::string(6000, 'c')}, {}},
    };
    run_steps(path, opus, steps);
    // The document shows the last state and the audio as before.
    const std::string json = read_all(path);
    EXPECT_NE(json.find(R"("artist":["C","D"])"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("pictures":[])"), std::string::npos) << json;
  }
}

// Covers files whose headers come from the encoders' own tools rather than from ffmpeg. The step
// sets no in-place flag, because it adds two comments and nothing here says how much padding these
// files have.
TEST(OggUpdate, OggencAndOpusencFilesTakeAnUpdate) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string wav = dir.file("in.wav");
  ASSERT_TRUE(tools::sh(ffmpeg + sine_input(1) + q(wav)));
  const std::string ogg = dir.file("e.ogg"), opus = dir.file("e.opus");
  ASSERT_TRUE(tools::sh("oggenc -Q -t Old -a Artist -o " + q(ogg) + " " + q(wav)));
  ASSERT_TRUE(tools::sh("opusenc --quiet --title Old --artist Artist " + q(wav) + " " + q(opus)));
  for (const auto& [path, is_opus] : {std::pair{ogg, false}, std::pair{opus, true}}) {
    SCOPED_TRACE(path);
    // The document key totaltracks is written as the comment TRACKTOTAL, the same pairing the
    // compare script uses when reading.
    run_steps(path, is_opus,
              {{"retitle", R"({"tags":{"title":"New","tracknumber":"2","totaltracks":"9"}})",
                {"TITLE=Old"}, {"TITLE=New", "TRACKNUMBER=2", "TRACKTOTAL=9"}}});
  }
}

// Editing a text must leave the legacy cover comment as it is; changing the picture list must turn
// it into a METADATA_BLOCK_PICTURE comment and drop COVERARTMIME with it.
TEST(OggUpdate, LegacyCoversStayUntilThePicturesChangeThenBecomePictureComments) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string png = dir.file("cover.png"), jpg = dir.file("back.jpg");
  ASSERT_TRUE(tools::make_png(png, "red", 40, 30));
  ASSERT_TRUE(tools::make_jpeg(jpg, "blue", 24, 24));
  const std::string png_size = std::to_string(read_file(png).size());
  const std::string jpg_size = std::to_string(read_file(jpg).size());
  const std::string path = dir.file("c.ogg");
  ASSERT_TRUE(ffmpeg_ogg(path, false, {"title=x"}, 3));
  ASSERT_TRUE(tools::python(add_pictures, {path, png, jpg, "1"}));
  // Pictures are numbered from 0: the PNG front, the JPEG back, then the COVERART image as 2.
  // Keeping 2 and 0 reorders them and drops picture 1. The legacy cover comes back as type 3 with
  // an empty description. The front cover's line is listed as both gone and added, which leaves it
  // in the expected state once.
  run_steps(path, false,
            {{"a title: the COVERART comment stays", R"({"tags":{"title":"y"}})", {"TITLE=x"},
              {"TITLE=y"}, true},
             {"the old cover kept, first, then the front one",
              R"({"pictures":[{"keep":2},{"keep":0}]})",
              {"<coverart> " + jpg_size, "COVERARTMIME=image/jpeg", "<picture> 3 image/png front " + png_size,
               "<picture> 4 image/jpeg back " + jpg_size},
              {"<picture> 3 image/jpeg  " + jpg_size, "<picture> 3 image/png front " + png_size}}});
  const std::string json = read_all(path);
  // One search string spans both pictures, so it checks their order as well, which the sorted
  // comment lines cannot show. The 24 by 24 size is that of the JPEG made above.
  EXPECT_NE(json.find(R"("pictures":[{"type":3,"mime":"image/jpeg","description":"","bytes":)" + jpg_size +
                      R"(,"width":24,"height":24},{"type":3,"mime":"image/png","description":"front")"),
            std::string::npos)
      << json;
}

TEST(OggUpdate, ACoverWhoseLabelItsBytesContradictIsWrittenWithTheirType) {
  // A BMP under COVERARTMIME=image/png: shown as the BMP it is, and when
  // the pictures change it becomes a picture comment labelled so, which
  // ffprobe decodes (under the old label it fails: "Invalid PNG signature").
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string bmp = dir.file("cover.bmp");
  ASSERT_TRUE(tools::sh(ffmpeg + "-f lavfi -i color=red:s=8x8 -frames:v 1 -c:v bmp " + q(bmp)));
  const std::string bmp_size = std::to_string(read_file(bmp).size());
  const std::string png = dir.file("back.png");
  ASSERT_TRUE(tools::make_png(png, "blue"));
  for (bool opus : {false, true}) {
    SCOPED_TRACE(opus ? "opus" : "vorbis");
    const std::string path = dir.file(opus ? "c.opus" : "c.ogg");
    ASSERT_TRUE(ffmpeg_ogg(path, opus, {"title=x"}, 1));
    ASSERT_TRUE(tools::python(R"(
import sys, base64, mutagen
f = mutagen.File(sys.argv[1])
f['COVERART'] = [base64.b64encode(open(sys.argv[2], 'rb').read()).decode()]
f['COVERARTMIME'] = ['image/png']
f.save()
)",
                              {path, bmp}));
    // The type shown comes from the bytes, not from the label image/png; a cover in this form has
    // no type or description of its own and reads as type 3 with an empty one.
    EXPECT_HAS(read_all(path), R"("pictures":[{"type":3,"mime":"image/bmp","description":"","bytes":)" + bmp_size);
    // Adding a second picture is what changes the list and so causes the kept cover to be written
    // again in the new form.
    const std::string changes = R"({"pictures":[{"keep":0},{"file":")" + png + R"(","type":4}]})";
    ASSERT_EQ(id3_update(path.c_str(), changes.c_str()), 0) << id3_last_error();
    const auto comments = ask("comments", path);
    EXPECT_NE(std::find(comments.begin(), comments.end(), "<picture> 3 image/bmp  " + bmp_size), comments.end())
        << testing::PrintToString(comments);
    // ffprobe reports a picture it cannot decode on standard error, so both its status and its
    // text are checked.
    const testutil::run_result probe = testutil::run("ffprobe -v error " + q(path) + " 2>&1");
    EXPECT_EQ(probe.status, 0);
    EXPECT_FALSE(contains(probe.out, "Invalid")) << probe.out;
  }
}

TEST(OggUpdate, NewPicturesStateWhatOpusinfoChecks) {
  if (!have_tools()) return;
  scratch_dir dir;
  // Indexed, with alpha, and JPEG: each declares its own depth and palette.
  const std::string pal = dir.file("pal.png"), rgba = dir.file("rgba.png"), jpg = dir.file("c.jpg");
  // pal8 gives a PNG with a palette and rgba one with an alpha channel, so the depth and colour
  // count stored with each picture cannot be one fixed pair. run_steps passes the result to
  // opusinfo, which must print no warning.
  for (const auto& [path, fmt] : {std::pair{pal, "pal8"}, std::pair{rgba, "rgba"}})
    ASSERT_TRUE(tools::sh(ffmpeg + "-f lavfi -i color=c=red:s=20x10 -frames:v 1 -pix_fmt " + fmt +
                          " -c:v png -f image2 " + q(path)));
  ASSERT_TRUE(tools::make_jpeg(jpg, "blue", 24, 24));
  const std::string path = dir.file("p.opus");
  ASSERT_TRUE(ffmpeg_ogg(path, true, {"title=x"}, 1));
  auto size = [](const std::string& f) { return std::to_string(read_file(f).size()); };
  // The first picture names no type and is expected as 3, the front cover; the other two state
  // theirs. No descriptions are given, hence the double spaces in the expected lines.
  run_steps(path, true,
            {{"three pictures",
              R"({"pictures":[{"file":")" + pal + R"("},{"file":")" + rgba + R"(","type":4},{"file":")" +
                  jpg + R"(","type":5}]})",
              {},
              {"<picture> 3 image/png  " + size(pal), "<picture> 4 image/png  " + size(rgba),
               "<picture> 5 image/jpeg  " + size(jpg)}}});
}

// ---- refusals --------------------------------------------------------------------------

struct damage_case {
  const char* what;
  // Writes the bad file to path, either from the good one or from scratch; false means it could
  // not be made, which fails the test rather than skipping the case.
  std::function<bool(const std::string& good, const std::string& path)> make;
  const char* message;  // the start of the update's refusal
};

// For each bad file the update must return -1 with the message of the check that caught it, leave
// every byte in place and leave no extra file behind. The reading call runs first on the same file
// and may either succeed or fail.
TEST(OggUpdate, ChainedMultiplexedAndDamagedFilesAreRefusedUntouched) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string good = dir.file("good.ogg"), other = dir.file("other.ogg");
  ASSERT_TRUE(ffmpeg_ogg(good, false, {"title=a"}));
  // The offset gives this file another stream serial number than good.ogg, as the links of a
  // chained file must have distinct ones.
  ASSERT_TRUE(tools::sh(ffmpeg + sine_input(1) + "-c:a libvorbis -serial_offset 7 " + q(other)));
  // Patches bytes of the comment page and, unless asked not to, fixes its CRC.
  const std::string patch = R"(
import sys, struct
src, dst, what = sys.argv[1:4]
d = bytearray(open(src, 'rb').read())
def crc(page):
    c = 0
    for b in page:
        c ^= b << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04c11db7) if c & 0x80000000 else c << 1
            c &= 0xffffffff
    return c
p1 = 27 + d[26] + sum(d[27:27 + d[26]])   # the second page
n = d[p1 + 26]; body = p1 + 27 + n
if what == 'crc':
    d[body + 12] ^= 1
elif what == 'length':
    d[body + 7:body + 11] = struct.pack('<I', 0x7fff0000)
    d[p1 + 22:p1 + 26] = b'\0\0\0\0'
    end = body + sum(d[p1 + 27:p1 + 27 + n])
    d[p1 + 22:p1 + 26] = struct.pack('<I', crc(bytes(d[p1:end])))
elif what == 'cut-header':
    d = d[:body + 20]
elif what == 'cut-end':
    d = d[:len(d) - 100]
open(dst, 'wb').write(d)
)";
  // Returns a maker bound to one kind of damage. what is copied because the inner function
  // outlives this call; patch belongs to the test and can be held by reference. The "crc" kind
  // flips one bit and leaves the old checksum, while "length" plants a huge length behind the
  // 7-byte packet start and recomputes the checksum, since otherwise the CRC check would refuse
  // the page before the length was looked at.
  auto patched = [&](const char* what) {
    return [&, what](const std::string& g, const std::string& p) {
      return tools::python(patch, {g, p, what});
    };
  };
  const damage_case cases[] = {
      {"chained", [&](const std::string& g, const std::string& p) {
         // Two complete Ogg files one after the other form a valid chained file, so this is
         // refused as unsupported for updating and not as damage.
         return tools::sh("cat " + q(g) + " " + q(other) + " > " + q(p));
       }, "cannot update: chained Ogg file"},
      {"multiplexed", [&](const std::string&, const std::string& p) {
         // Mapping both inputs puts two Vorbis streams side by side in one file, with their pages
         // interleaved.
         return tools::sh(ffmpeg + sine_input(1) + sine_input(1, 1) + "-map 0 -map 1 -c:a libvorbis " + q(p));
       }, "cannot update: multiplexed Ogg file"},
      {"Theora in Ogg", [&](const std::string&, const std::string& p) {
         return tools::sh(ffmpeg + "-f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v libtheora -f ogg " + q(p));
       }, "unsupported Ogg stream (not Vorbis, Opus, FLAC or Speex)"},
      {"broken CRC in the comment page", patched("crc"), "cannot update: damaged tag: page CRC"},
      {"comment length past the packet", patched("length"),
       "cannot update: damaged tag: comment list past its packet"},
      {"truncated header page", patched("cut-header"), "cannot update: damaged tag: truncated page"},
      {"truncated last page", patched("cut-end"), "cannot update: damaged tag: the last page"},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name is reused for every case, so each one overwrites the last and the directory count
    // at the end of the loop stays the same.
    const std::string path = dir.file("bad.ogg");
    ASSERT_TRUE(c.make(good, path));
    // Taken before the read as well as the update, so the comparison below covers both calls.
    const bytes before = read_file(path);
    char* json = id3_read_all(path.c_str());  // may fail, must not crash
    // The returned string belongs to the caller and must be given back through the library's own
    // function.
    if (json) id3_free_string(json);
    EXPECT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"new"}})"), -1);
    // rfind with position 0 can match only at the start, so this is a prefix test: the library may
    // add detail after the message, but nothing before it.
    EXPECT_EQ(std::string(id3_last_error()).rfind(c.message, 0), 0u) << id3_last_error();
    EXPECT_EQ(read_file(path), before);
    // The three are good.ogg, other.ogg and bad.ogg.
    EXPECT_EQ(testutil::list_dir(dir.path()).size(), 3u);  // no temporary file left
  }
}

}  // namespace
