// FLAC and Speex in Ogg through the lossless family, end to end: files
// made by `flac --ogg` (with a PICTURE block), by ffmpeg (FLAC and libspeex
// in Ogg) and by speexenc with its tag options, read by id3_read_all
// against mutagen and TagLib; updates that shrink, keep and grow the
// header (past its pages with a big picture) checked by mutagen and
// TagLib, by ogginfo, by ffmpeg's decode of the audio (and flac's own
// test of its MD5), and page by page after the headers; damaged headers
// refused with the file untouched. The six-tag calls keep refusing them.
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
using testutil::read_all;
using testutil::read_file;
using testutil::scratch_dir;
using tools::ffmpeg;
using tools::q;

bool have_tools() {
  bool ok = tools::require_all();
  ok &= testutil::require_tool("speexenc", "speex");
  ok &= testutil::require_tool("ogginfo", "vorbis-tools");
  return ok;
}

// mutagen's comments (KEY=value, sorted; long values by length), TagLib's
// (KEY=value, sorted), the audio pages after the headers ("granule
// sha1-of-payload", in order: sequence numbers and CRCs may move, nothing
// else), mutagen's duration, and the ogginfo lines that are warnings.
const char* helper = R"(
import sys, hashlib, struct, subprocess
import mutagen
def short(v):
    return v if len(v) <= 64 else '<%d chars>' % len(v)
def comments(path):
    return sorted('%s=%s' % (k.upper(), short(v)) for k, v in mutagen.File(path).tags)
def taglib_comments(path):
    import taglib
    f = taglib.File(path)
    out = sorted('%s=%s' % (k, short(v)) for k, vs in f.tags.items() for v in vs)
    f.close()
    return out
def pages(path):
    d = open(path, 'rb').read()
    i, packets, wanted, out = 0, 0, None, []
    while i < len(d):
        assert d[i:i+4] == b'OggS', i
        flags, gran, serial, seq = struct.unpack('<BqII', d[i+5:i+22])
        n = d[i+26]; lacing = d[i+27:i+27+n]; L = sum(lacing)
        body = d[i+27+n:i+27+n+L]
        if wanted is None:
            if body[:5] == b'\x7fFLAC':
                wanted = 1 + struct.unpack('>H', body[7:9])[0] or 10**9
            else:
                wanted = 2 + struct.unpack('<I', body[68:72])[0]
        elif body[:2] == b'\xff\xf8' and packets < wanted:
            wanted = packets  # FLAC headers without a count end at the audio
        if packets >= wanted:
            out.append('%d %s' % (gran, hashlib.sha1(body).hexdigest()))
        packets += sum(1 for v in lacing if v < 255)
        i += 27 + n + L
    return out
def warnings(path):
    r = subprocess.run(['ogginfo', path], capture_output=True, text=True)
    return sorted(set(l.strip() for l in (r.stdout + r.stderr).splitlines()
                      if 'WARNING' in l or 'ERROR' in l or 'rror' in l))
what, path = sys.argv[1], sys.argv[2]
if what == 'comments': print('\n'.join(comments(path)))
elif what == 'taglib': print('\n'.join(taglib_comments(path)))
elif what == 'pages': print('\n'.join(pages(path)))
elif what == 'warnings': print('\n'.join(warnings(path)))
elif what == 'info': print(round(mutagen.File(path).info.length * 1000))
)";

std::vector<std::string> ask(const std::string& what, const std::string& path) {
  return tools::python_lines(helper, {what, path});
}

std::string wav(const scratch_dir& dir, double seconds = 3) {
  const std::string path = dir.file("in.wav");
  EXPECT_TRUE(tools::sh(ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                        std::to_string(seconds) + " -ac 2 " + q(path)));
  return path;
}

struct maker {
  const char* what;
  const char* name;
  std::function<bool(const scratch_dir&, const std::string&)> make;
  const char* format;
  bool flac_test;  // flac -t checks it (and its MD5)
};

// "flac --ogg" with a PICTURE block; ffmpeg's FLAC and Speex in Ogg;
// speexenc with its tag options.
std::vector<maker> makers(const std::string& png) {
  return {
      {"flac --ogg", "a.oga",
       [png](const scratch_dir& d, const std::string& p) {
         return tools::sh("flac --ogg -s -f --picture=" + q("3||front||" + png) +
                          " -T 'TITLE=Caf\u00e9' -T ARTIST=A -T ARTIST=B -T TRACKNUMBER=3/12 "
                          "-T MY_FIELD=x -o " + q(p) + " " + q(wav(d)));
       },
       "ogg-flac", true},
      {"ffmpeg FLAC in Ogg", "b.oga",
       [](const scratch_dir& d, const std::string& p) {
         return tools::sh(ffmpeg + "-i " + q(wav(d)) + " -c:a flac -f ogg -metadata title=T "
                          "-metadata album=Al " + q(p));
       },
       "ogg-flac", false},
      {"speexenc", "c.spx",
       [](const scratch_dir& d, const std::string& p) {
         return tools::sh("speexenc --quiet --title 'Caf\u00e9' --author Au --comment MOOD=calm " +
                          q(wav(d)) + " " + q(p));
       },
       "ogg-speex", false},
      {"ffmpeg libspeex", "d.spx",
       [](const scratch_dir& d, const std::string& p) {
         return tools::sh(ffmpeg + "-i " + q(wav(d)) + " -ac 1 -ar 16000 -c:a libspeex -f ogg "
                          "-metadata title=T " + q(p));
       },
       "ogg-speex", false},
  };
}

// ---- reading -------------------------------------------------------------------------

TEST(OggFlacSpeexRead, EveryMakersFileReadsAsMutagenAndTaglibSeeIt) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string png = dir.file("cover.png");
  ASSERT_TRUE(tools::make_png(png, "red", 40, 30));
  // Our document against mutagen's comments: each comment under its key
  // (tags or native, an "n/total" split), as a sorted "KEY=value" list.
  const char* compare = R"(
import sys, json
import mutagen
doc = json.loads(sys.argv[1])
names = {'title':'TITLE','artist':'ARTIST','album':'ALBUM','tracknumber':'TRACKNUMBER',
         'totaltracks':'TRACKTOTAL','mood':'MOOD','encoder':'ENCODER','comment':'COMMENT'}
ours = []
for k, vs in doc['tags'].items():
    for v in vs: ours.append('%s=%s' % (names[k], v))
for k, vs in doc['native'].items():
    for v in vs: ours.append('%s=%s' % (k, v))
theirs = []
for k, v in mutagen.File(sys.argv[2]).tags:
    k = k.upper()
    if k == 'TRACKNUMBER' and '/' in v:
        n, t = v.split('/'); theirs += ['TRACKNUMBER=' + n, 'TRACKTOTAL=' + t]
    else:
        theirs.append('%s=%s' % (k, v))
print('ok' if sorted(ours) == sorted(theirs) else '%r != %r' % (sorted(ours), sorted(theirs)))
)";
  for (const maker& m : makers(png)) {
    SCOPED_TRACE(m.what);
    const std::string path = dir.file(m.name);
    ASSERT_TRUE(m.make(dir, path));
    const std::string json = read_all(path);
    EXPECT_HAS(json, std::string("\"format\":\"") + m.format + "\"");
    std::string out;
    ASSERT_TRUE(tools::python(compare, {json, path}, &out));
    EXPECT_EQ(tools::nonempty_lines(out), std::vector<std::string>{"ok"}) << json;
    // TagLib sees the same comments.
    EXPECT_EQ(ask("taglib", path), ask("comments", path));
    // The duration against mutagen's, within a millisecond.
    const long ms = std::stol(ask("info", path).at(0));
    const size_t at = json.find("\"duration_ms\":");
    ASSERT_NE(at, std::string::npos) << json;
    EXPECT_NEAR(std::stol(json.substr(at + 14)), ms, 1) << json;
    EXPECT_HAS(json, m.format == std::string("ogg-flac") ? R"("codec":"flac")" : R"("codec":"speex")");
    // The six-tag calls keep refusing Ogg.
    const bytes before = read_file(path);
    EXPECT_EQ(id3_read(path.c_str()), nullptr);
    EXPECT_STREQ(id3_last_error(), "unsupported or unrecognized format");
    EXPECT_EQ(id3_write(path.c_str(), R"({"title":"x"})"), -1);
    EXPECT_EQ(read_file(path), before);
  }
  // flac's PICTURE block comes out whole.
  const std::string path = dir.file("a.oga"), out = dir.file("out.png");
  EXPECT_HAS(read_all(path), R"("pictures":[{"type":3,"mime":"image/png","description":"front")");
  ASSERT_EQ(id3_extract_picture(path.c_str(), 0, out.c_str()), 0) << id3_last_error();
  EXPECT_EQ(read_file(out), read_file(png));
}

// ---- updating ------------------------------------------------------------------------

// One step of a series of updates and what mutagen and TagLib must then
// see: the lines that go and the ones that come (a METADATA_BLOCK_PICTURE
// line is mutagen's alone: TagLib keeps pictures apart).
struct step {
  const char* what;
  std::string changes;
  std::vector<std::string> gone, added;
  bool in_place = false;
};

const std::string picture_line = "METADATA_BLOCK_PICTURE=";

void run_steps(const std::string& path, bool flac_test, const std::vector<step>& steps) {
  const std::string md5 = tools::decoded_md5(path);
  const auto pages = ask("pages", path), warnings = ask("warnings", path);
  ASSERT_FALSE(pages.empty());
  std::vector<std::string> want = ask("comments", path), want_taglib = ask("taglib", path);
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    bool in_place = false;
    ASSERT_NO_FATAL_FAILURE(tools::update_file(path, s.changes, &in_place));
    EXPECT_EQ(in_place, s.in_place);
    for (auto* w : {&want, &want_taglib}) {
      const bool taglib = w == &want_taglib;
      for (const auto& g : s.gone) {
        if (taglib && g.rfind(picture_line, 0) == 0) continue;
        auto it = std::find(w->begin(), w->end(), g);
        ASSERT_NE(it, w->end()) << g;
        w->erase(it);
      }
      for (const auto& a : s.added)
        if (!taglib || a.rfind(picture_line, 0) != 0) w->push_back(a);
      std::sort(w->begin(), w->end());
    }
    EXPECT_EQ(ask("comments", path), want);
    EXPECT_EQ(ask("taglib", path), want_taglib);
    EXPECT_EQ(ask("warnings", path), warnings);  // nothing ogginfo did not say before
    EXPECT_EQ(tools::decoded_md5(path), md5);
    EXPECT_EQ(ask("pages", path), pages);
    if (flac_test) {
      EXPECT_TRUE(tools::sh("flac -t -s " + q(path)));
    }
  }
}

TEST(OggFlacSpeexUpdate, ShrinkKeepAndGrowTheHeader) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string png = dir.file("cover.png"), big = dir.file("big.png");
  ASSERT_TRUE(tools::make_png(png, "red", 40, 30));
  ASSERT_TRUE(tools::make_noise_png(big, 256, 256));  // about 200 KB: several pages
  for (const maker& m : makers(png)) {
    SCOPED_TRACE(m.what);
    const std::string path = dir.file(m.name);
    ASSERT_TRUE(m.make(dir, path));
    const std::vector<std::string> old_title = ask("comments", path);
    std::string title;
    for (const auto& l : old_title)
      if (l.rfind("TITLE=", 0) == 0) title = l;
    const bool speex = std::string(m.format) == "ogg-speex";
    // flac leaves a PADDING block; ffmpeg's files have no room, so their
    // first update grows the header (on the same pages) and gives it some;
    // speexenc's has none either, but its first title is a byte longer.
    const std::string name = m.name;
    const bool first_in_place = name == "a.oga" || name == "c.spx";
    const bool third_in_place = name != "c.spx";
    // Speex keeps the picture as a comment, in base64: mutagen shows it.
    const size_t body = read_file(big).size() + 32 + std::string("image/png").size() + 3;
    const std::vector<std::string> picture_comment =
        speex ? std::vector<std::string>{picture_line + "<" + std::to_string((body + 2) / 3 * 4) + " chars>"}
              : std::vector<std::string>{};
    run_steps(path, m.flac_test, {
        {"a new title", R"({"tags":{"title":"Bleu"}})", {title}, {"TITLE=Bleu"}, first_in_place},
        {"shrink: the title removed, in place", R"({"tags":{"title":null}})", {"TITLE=Bleu"}, {}, true},
        {"grow, within the padding where there is some", R"({"tags":{"albumartist":"Various Artists"}})",
         {}, {"ALBUMARTIST=Various Artists"}, third_in_place},
        {"grow past one page with a picture",
         R"({"pictures":[{"file":")" + big + R"(","description":"big"}]})", {}, picture_comment},
        {"an edit beside the big picture, in place", R"({"tags":{"artist":["C","D"]}})",
         m.name == std::string("a.oga") ? std::vector<std::string>{"ARTIST=A", "ARTIST=B"}
                                        : std::vector<std::string>{},
         {"ARTIST=C", "ARTIST=D"}, true},
    });
    const std::string json = read_all(path);
    EXPECT_HAS(json, R"("artist":["C","D"])");
    EXPECT_HAS(json, R"("description":"big")");
    // Back to one page: the later pages renumbered once more.
    run_steps(path, m.flac_test, {{"the pictures gone", R"({"pictures":[]})", picture_comment, {}}});
    EXPECT_HAS(read_all(path), R"("pictures":[])");
  }
}

// ---- refusals --------------------------------------------------------------------------

TEST(OggFlacSpeexUpdate, DamagedHeadersAreReadAndRefusedUntouched) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string png = dir.file("cover.png");
  ASSERT_TRUE(tools::make_png(png, "red", 40, 30));
  const auto made = makers(png);
  const std::string flac = dir.file(made[0].name), speex = dir.file(made[2].name);
  ASSERT_TRUE(made[0].make(dir, flac));
  ASSERT_TRUE(made[2].make(dir, speex));
  // Patches a field of the first packet and makes the page's CRC anew.
  const char* patch = R"(
import sys, struct
src, dst, what = sys.argv[1:4]
d = bytearray(open(src, 'rb').read())
body = 27 + d[26]
if what == 'count':
    d[body + 7:body + 9] = struct.pack('>H', 9)
elif what == 'extra':
    d[body + 68:body + 72] = struct.pack('<I', 1)
def crc(page):
    c = 0
    for b in page:
        c ^= b << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04c11db7) if c & 0x80000000 else c << 1
            c &= 0xffffffff
    return c
end = body + sum(d[27:body])
d[22:26] = b'\0\0\0\0'
d[22:26] = struct.pack('<I', crc(bytes(d[:end])))
open(dst, 'wb').write(d)
)";
  const struct {
    const std::string& good;
    const char* what;
    const char* message;
  } cases[] = {
      {flac, "count", "cannot update: damaged tag: the header count differs from the FLAC blocks"},
      {speex, "extra", "cannot update: damaged tag: audio on a header page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("bad.ogg");
    ASSERT_TRUE(tools::python(patch, {c.good, path, c.what}));
    const bytes before = read_file(path);
    EXPECT_HAS(read_all(path), R"("damage":")");
    EXPECT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"new"}})"), -1);
    EXPECT_STREQ(id3_last_error(), c.message);
    EXPECT_EQ(read_file(path), before);
  }
}

}  // namespace
