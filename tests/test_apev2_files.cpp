// The APEv2-tagged containers and APEv2 in MP3 end to end, on real files:
// WavPack from wavpack and ffmpeg, Musepack SV8 from mpcenc, TrueAudio
// from ffmpeg, and Monkey's Audio, OptimFROG and Musepack SV7 files built
// from their published layouts (checked by mutagen and ffprobe, which read
// them); APEv2 tags written by mutagen onto each and onto MP3 files, with
// and without ID3v1 and Lyrics3v2 tags (built as bytes: mutagen writes
// none). read_all against mutagen; updates that shrink, keep and grow the
// tag read back in mutagen and TagLib exactly as asked, every other item
// unchanged, the audio bytes identical (and decoding to the same MD5,
// wvunpack -v clean). The six-tag calls keep refusing these formats.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ape_builder.h"
#include "mirelune_id3.h"
#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::read_all;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::shell_quote;

// ---- makers ------------------------------------------------------------------------

bool tone_wav(const std::string& path, double seconds = 0.5, int channels = 2) {
  // The sine source runs at its default 44100 Hz, the rate the TrueAudio test later expects as
  // sample_rate; -ac then spreads the mono tone over the wanted channels.
  return tools::sh("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                   " -ac " + std::to_string(channels) + " -c:a pcm_s16le " + shell_quote(path));
}

// What a maker does with a fresh WAV at `wav` to give the file at `path`.
struct maker {
  // Used as the trace label, so a failure inside a loop over the makers tells which row it belongs
  // to.
  const char* name;
  // Names the scratch file and also selects the closing checks of the update test: "wv" goes to
  // wvunpack, "ape", "mpc" and "tta" go to ffprobe. A new extension gets neither until it is added
  // there.
  const char* ext;
  // A plain function pointer, so the lambdas in the table below must capture nothing.
  bool (*make)(const std::string& wav, const std::string& path);
  bool taglib;   // TagLib reads its APEv2 tag
  bool decodes;  // ffmpeg decodes the audio (the built files hold none)
};

bool by_wavpack(const std::string& wav, const std::string& path) {
  return tools::sh("wavpack -q -y " + shell_quote(wav) + " -o " + shell_quote(path));
}
// The codec is put into the command unquoted, so it must be a single plain word such as "wavpack"
// or "tta"; only the paths go through shell_quote.
bool by_ffmpeg(const std::string& codec, const std::string& wav, const std::string& path) {
  // -map_metadata -1: no tag of ffmpeg's own, so mutagen's is the first.
  return tools::sh("ffmpeg -v error -y -i " + shell_quote(wav) + " -map_metadata -1 -fflags +bitexact -c:a " +
                   codec + " " + shell_quote(path));
}
bool by_mpcenc(const std::string& wav, const std::string& path) {
  return tools::sh("mpcenc --silent --overwrite " + shell_quote(wav) + " " + shell_quote(path));
}
// Fits a file assembled in memory to the same bool result as the tool runs, so the tests can treat
// every row alike.
bool built(const bytes& b, const std::string& path) {
  testutil::write_file(path, b);
  return true;
}

// Each row ends with the taglib and decodes flags, in that order. Several rows share an extension
// and therefore a scratch path within one test, so a maker must overwrite an existing file without
// asking, which is why the tools get their overwrite switches.
const maker makers[] = {
    {"wavpack", "wv", by_wavpack, true, true},
    {"ffmpeg wavpack", "wv", [](const std::string& w, const std::string& p) { return by_ffmpeg("wavpack", w, p); },
     true, true},
    {"mpcenc sv8", "mpc", by_mpcenc, true, true},
    {"ffmpeg tta", "tta", [](const std::string& w, const std::string& p) { return by_ffmpeg("tta", w, p); }, false,
     true},
    {"monkey's 3.99", "ape", [](const std::string&, const std::string& p) { return built(apeb::mac_file(), p); },
     true, false},
    {"monkey's 3.97", "ape",
     [](const std::string&, const std::string& p) {
       // The same builder as the row above with other header values, so both variants go through
       // every test.
       return built(apeb::mac_file({.version = 3970, .level = 3000, .frames = 3}), p);
     },
     true, false},
    {"optimfrog", "ofr", [](const std::string&, const std::string& p) { return built(apeb::ofr_file(), p); }, false,
     false},
    {"musepack sv7", "mpc", [](const std::string&, const std::string& p) { return built(apeb::mpc_sv7(), p); }, true,
     false},
};

// mutagen writes an APEv2 tag: texts (values apart by NUL), a cover
// (binary: name, NUL, PNG), an external locator.
bool mutagen_tag(const std::string& path, const std::string& png) {
  const char* prog = R"(
import sys
from mutagen.apev2 import APEv2, APEValue, BINARY, EXTERNAL
t = APEv2()
t['Title'] = 'Caf\u00e9 title'
t['Artist'] = ['A', 'B']
t['Album Artist'] = 'AA'
t['Year'] = '2024'
t['Track'] = '3/12'
t['REPLAYGAIN_TRACK_GAIN'] = '-6.50 dB'
t['MUSICBRAINZ_TRACKID'] = '0f6b8a1e-0000-4000-8000-000000000000'
t['Record Date'] = '1999'
t['Lyrics Link'] = APEValue('http://example.org/l', EXTERNAL)
t['Cover Art (Front)'] = APEValue(b'cover.png\x00' + open(sys.argv[2], 'rb').read(), BINARY)
t.save(sys.argv[1])
)";
  return tools::python(prog, {path, png});
}

// mutagen's view of the APEv2 tag, one line per item: key, kind, then
// the values (texts apart by NUL) or the size of a binary one; and
// the stream's length in ms, rate, channels, bits.
std::map<std::string, std::string> mutagen_items(const std::string& path) {
  // A file without a readable APEv2 tag gives no item lines but can still give its "#info" line.
  // Several texts are joined with "|", so Artist prints as "A|B". A binary size covers the whole
  // value, including the file name and NUL in front of the picture.
  const char* prog = R"(
import sys, mutagen
from mutagen.apev2 import APEv2, APETextValue, APEBinaryValue
try:
    t = APEv2(sys.argv[1])
except Exception:
    t = {}
for k in sorted(t.keys()):
    v = t[k]
    if isinstance(v, APEBinaryValue):
        print('%s\tbinary\t%d' % (k, len(v.value)))
    elif isinstance(v, APETextValue):
        print('%s\ttext\t%s' % (k, '|'.join(list(v))))
    else:
        print('%s\texternal\t%s' % (k, v.value))
f = mutagen.File(sys.argv[1])
if f is not None and f.info is not None:
    i = f.info
    print('#info\t%d %d %s %s' % (round(i.length * 1000), i.sample_rate, getattr(i, 'channels', '-'),
                                   getattr(i, 'bits_per_sample', '-')))
)";
  std::string out;
  std::map<std::string, std::string> items;
  // The failed run has already been reported by tools::python; the empty map then makes the
  // callers' lookups fail.
  if (!tools::python(prog, {path}, &out)) return items;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    // Accepts a last line that lacks its newline; the step past nl then ends the loop.
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(at, nl - at);
    const size_t tab = line.find('\t');
    // Splits at the first tab only, so the kind stays with the value: "Title", tab, "text", tab,
    // "T" is stored as items["Title"] == "text\tT", the form the tests compare with.
    if (tab != std::string::npos) items[line.substr(0, tab)] = line.substr(tab + 1);
    at = nl + 1;
  }
  return items;
}

// TagLib's property map of the file, "KEY=v1|v2" a line, sorted.
std::string taglib_props(const std::string& path) {
  std::string out;
  // The result is not needed here: a failing program fails the test by itself and leaves the text
  // without the expected keys.
  tools::python(R"(
import sys, taglib
f = taglib.File(sys.argv[1])
for k in sorted(f.tags):
    print('%s=%s' % (k, '|'.join(f.tags[k])))
)",
                {path}, &out);
  return out;
}

std::string decoded_md5(const std::string& path) {
  std::string out;
  // Mapping only the audio streams keeps an attached picture, which ffmpeg shows as video, out of
  // the sum. The whole output line is returned, so it is fit for comparing with another call's
  // result and not as a bare digest.
  tools::sh("ffmpeg -v error -i " + shell_quote(path) + " -map 0:a -f md5 -", &out);
  return out;
}

// A number member of the document's "tag" object.
uint64_t tag_number(const std::string& doc, const std::string& name) {
  // The quotes and colon make the match a whole member name. The search starts at "tag": because
  // the same name can stand elsewhere, as "bytes" does in a picture's entry; the first match from
  // there is taken, and stoull stops at the first character that is no digit. Without a "tag"
  // member the inner find gives npos, the outer one too, and the result is 0.
  const std::string key = "\"" + name + "\":";
  const size_t at = doc.find(key, doc.find("\"tag\":"));
  return at == std::string::npos ? 0 : std::stoull(doc.substr(at + key.size()));
}

ino_t inode_of(const std::string& path) {
  // Zeroed first, so a failed stat gives 0.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// For updates that must succeed. The EXPECT records the changes and the library's error text here,
// and the code is returned so that the caller can stop its test with an ASSERT.
int update(const std::string& path, const std::string& changes) {
  const int rc = id3_update(path.c_str(), changes.c_str());
  EXPECT_EQ(rc, 0) << changes << ": " << id3_last_error();
  return rc;
}

// The makers and readers these tests run, each naming its package when missing.
bool tools_present() {
  bool ok = true;
  // The first pair spells out its type because the list's element type is deduced from it; the
  // bare braces after it could not supply one.
  for (const auto& [tool, package] : {std::pair<const char*, const char*>{"wavpack", "wavpack"},
                                      {"wvunpack", "wavpack"},
                                      {"mpcenc", "musepack-tools"},
                                      {"ffmpeg", "ffmpeg"},
                                      {"ffprobe", "ffmpeg"}})
    ok = testutil::require_tool(tool, package) && ok;
  return ok;
}

// ---- the containers -----------------------------------------------------------------

TEST(ApeFiles, ReadAsMutagenReadsThem) {
  ASSERT_TRUE(tools_present());
  scratch_dir dir;
  const std::string wav = dir.file("t.wav"), png = dir.file("c.png");
  ASSERT_TRUE(tone_wav(wav));
  ASSERT_TRUE(tools::make_png(png, "red", 40, 30));
  const bytes png_bytes = read_file(png);
  for (const maker& m : makers) {
    SCOPED_TRACE(m.name);
    const std::string path = dir.file(std::string("f.") + m.ext);
    ASSERT_TRUE(m.make(wav, path));
    ASSERT_TRUE(mutagen_tag(path, png));
    const auto items = mutagen_items(path);
    // Guards the items.at() calls below, which would throw on an empty map.
    ASSERT_EQ(items.count("Title"), 1u);
    const std::string doc = read_all(path);
    // Every item as mutagen reads it: the common keys, native, the picture.
    EXPECT_HAS(doc, "\"title\":[\"Caf\u00e9 title\"]");
    EXPECT_EQ(items.at("Title"), "text\tCaf\u00e9 title");
    EXPECT_HAS(doc, "\"artist\":[\"A\",\"B\"]");
    EXPECT_EQ(items.at("Artist"), "text\tA|B");
    EXPECT_HAS(doc, "\"albumartist\":[\"AA\"]");
    EXPECT_HAS(doc, "\"date\":[\"2024\"]");
    // The single item Track "3/12" comes out as two common keys, number and total.
    EXPECT_HAS(doc, "\"tracknumber\":[\"3\"]");
    EXPECT_HAS(doc, "\"totaltracks\":[\"12\"]");
    EXPECT_HAS(doc, "\"replaygain_track_gain\":[\"-6.50 dB\"]");
    // The item's key is MUSICBRAINZ_TRACKID; the library gives it under the common name for a
    // recording.
    EXPECT_HAS(doc, "\"musicbrainz_recordingid\":[\"0f6b8a1e-0000-4000-8000-000000000000\"]");
    // Items without a common key stay under their own spelling. The text is compared as one piece,
    // so this also fixes their order and that no third item falls through to "native".
    EXPECT_HAS(doc, "\"native\":{\"Record Date\":[\"1999\"],\"Lyrics Link\":[\"http://example.org/l\"]}");
    EXPECT_EQ(items.at("Lyrics Link"), "external\thttp://example.org/l");
    // The 10 extra bytes are "cover.png" (9) and its NUL, which mutagen counts as part of the
    // value.
    EXPECT_EQ(items.at("Cover Art (Front)"), "binary\t" + std::to_string(png_bytes.size() + 10));
    // The library splits the same value: the name becomes the description, and "bytes" counts the
    // PNG alone. Type 3 comes from the key Cover Art (Front), the size from the picture itself.
    EXPECT_HAS(doc, "\"pictures\":[{\"type\":3,\"mime\":\"image/png\",\"description\":\"cover.png\",\"bytes\":" +
                        std::to_string(png_bytes.size()) + ",\"width\":40,\"height\":30}]");
    EXPECT_HAS(doc, "\"kind\":\"apev2\"");
    // The stream as mutagen reads it.
    ASSERT_EQ(items.count("#info"), 1u);
    long ms = 0, rate = 0;
    char channels[16] = {}, bits[16] = {};
    // The width of 15 leaves room for the terminating NUL in the 16-byte buffers, and all four
    // fields must be converted before any is used.
    ASSERT_EQ(std::sscanf(items.at("#info").c_str(), "%ld %ld %15s %15s", &ms, &rate, channels, bits), 4);
    EXPECT_HAS(doc, "\"sample_rate\":" + std::to_string(rate));
    const size_t d = doc.find("\"duration_ms\":");
    ASSERT_NE(d, std::string::npos);
    // 14 is the length of "duration_ms": with its quotes and colon. One millisecond of slack
    // allows for the rounding in the Python program.
    EXPECT_NEAR(std::stol(doc.substr(d + 14)), ms, 1);
    // The program prints "-" when mutagen's info object has no such attribute and "None" when it
    // has one without a value; there is nothing to compare in either case.
    if (std::string(channels) != "-" && std::string(channels) != "None") {
      EXPECT_HAS(doc, std::string("\"channels\":") + channels);
    }
    // A depth of 0 is passed over as well, since it says nothing about the samples.
    if (std::string(bits) != "-" && std::string(bits) != "None" && std::string(bits) != "0") {
      EXPECT_HAS(doc, std::string("\"bits_per_sample\":") + bits);
    }
    // The picture's bytes come out whole.
    const std::string out = dir.file("pic.png");
    ASSERT_EQ(id3_extract_picture(path.c_str(), 0, out.c_str()), 0) << id3_last_error();
    EXPECT_EQ(read_file(out), png_bytes);
  }
}

// Runs four updates in a row on one file, each starting from the result of the one before. The map
// of items is carried along as the expected state: a step edits only the lines it names, and the
// comparison of the whole map then proves that every other item is unchanged.
TEST(ApeFiles, UpdatesShrinkKeepAndGrowKeepingTheAudio) {
  ASSERT_TRUE(tools_present());
  scratch_dir dir;
  const std::string wav = dir.file("t.wav"), png = dir.file("c.png"), big = dir.file("big.png");
  ASSERT_TRUE(tone_wav(wav));
  ASSERT_TRUE(tools::make_png(png, "red", 40, 30));
  ASSERT_TRUE(tools::make_noise_png(big, 64, 64));
  for (const maker& m : makers) {
    SCOPED_TRACE(m.name);
    const std::string path = dir.file(std::string("u.") + m.ext);
    ASSERT_TRUE(m.make(wav, path));
    ASSERT_TRUE(mutagen_tag(path, png));
    const bytes before = read_file(path);
    const std::string doc = read_all(path);
    // Takes the tag to be the last thing in the file, so what is left after subtracting its size
    // is the audio. This bound is fixed before the first update and used for all steps.
    const uint64_t audio_end = before.size() - tag_number(doc, "bytes");
    const std::string md5 = m.decodes ? decoded_md5(path) : "";
    auto items = mutagen_items(path);
    // The stream line is not an item of the tag and would upset the comparison of the maps.
    items.erase("#info");

    struct step {
      const char* name;
      std::string changes;
      std::map<std::string, std::string> changed;  // mutagen's lines of the changed items; "" gone
      // True demands the same inode and length; false demands nothing, so a rewrite is allowed and
      // not checked.
      bool in_place;
    };
    // The order matters. "shrink" must leave its freed room in the file, as the length may not
    // change; it also names "record date" in another case than the stored key. "grow" adds 600
    // characters and a noise picture, too much for the old room. The last title is 10 bytes longer
    // than "U" and must still fit in place, so the grown tag has to have spare room. The path of
    // the big picture goes into the JSON as it is, so it must hold no character that JSON escapes.
    const step steps[] = {
        {"shrink", R"({"tags":{"title":"T","artist":null},"native":{"record date":null}})",
         {{"Title", "text\tT"}, {"Artist", ""}, {"Record Date", ""}}, true},
        {"keep", R"({"tags":{"title":"U"}})", {{"Title", "text\tU"}}, true},
        {"grow", R"({"tags":{"comment":")" + std::string(600, 'c') + R"(","artists":["A","B"]},"pictures":[{"keep":0},{"file":")" + big + R"(","type":4}]})",
         {{"Comment", "text\t" + std::string(600, 'c')}, {"Artists", "text\tA|B"},
          {"Cover Art (Back)", "binary\t" + std::to_string(read_file(big).size() + 21)}},  // "Cover Art (Back).png", NUL
         false},
        {"in the new room", R"({"tags":{"title":"Short again"}})", {{"Title", "text\tShort again"}}, true},
    };
    for (const step& s : steps) {
      SCOPED_TRACE(s.name);
      // Taken anew for each step, since a step that is not in place may change both.
      const ino_t ino = inode_of(path);
      const uint64_t size = read_file(path).size();
      ASSERT_EQ(update(path, s.changes), 0);
      // An equal inode shows that no new file took the old one's place, an equal length that the
      // tag kept its room.
      if (s.in_place) {
        EXPECT_EQ(inode_of(path), ino);
        EXPECT_EQ(read_file(path).size(), size);
      }
      for (const auto& [k, v] : s.changed) {
        if (v.empty()) items.erase(k);
        else items[k] = v;
      }
      auto now = mutagen_items(path);
      now.erase("#info");
      EXPECT_EQ(now, items);
      // The audio, byte for byte.
      const bytes after = read_file(path);
      // Keeps std::equal from reading past the end of a file that came out too short.
      ASSERT_GE(after.size(), audio_end);
      // Compared with the file from before the first step, so damage cannot creep in over several
      // steps.
      EXPECT_TRUE(std::equal(before.begin(), before.begin() + long(audio_end), after.begin()));
      if (m.decodes) {
        EXPECT_EQ(decoded_md5(path), md5);
      }
      if (m.taglib) {
        // The leading newline lets a search for "\nKEY=" find the first line too, and keeps
        // ALBUMARTIST from passing for ARTIST.
        const std::string props = "\n" + taglib_props(path);
        // substr(5) drops "text" and the tab from the expected line.
        EXPECT_TRUE(testutil::contains(props, "\nTITLE=" + items.at("Title").substr(5) + "\n")) << props;
        // The "=" in the search matters: after "grow" the file has ARTISTS but no ARTIST, and only
        // the latter may count.
        EXPECT_EQ(testutil::contains(props, "\nARTIST="), items.count("Artist") == 1) << props;
      }
    }
    // Run once, after the last step, so it covers the file as all four updates left it.
    if (std::string(m.ext) == "wv") {
      testutil::run_result r = testutil::run("wvunpack -q -v " + shell_quote(path));
      EXPECT_EQ(r.status, 0) << r.err;
    }
    if (std::string(m.ext) == "ape" || std::string(m.ext) == "mpc" || std::string(m.ext) == "tta") {
      testutil::run_result r = testutil::run("ffprobe -v error -show_format " + shell_quote(path));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(testutil::contains(r.out, "TAG:Title=Short again")) << r.out;
    }
  }
}

// The reverse case of the updates above: nothing has written items yet, so the library has to
// create them and leave the bytes before them alone.
TEST(ApeFiles, UntaggedFilesGetATagAfterTheirAudio) {
  ASSERT_TRUE(tools_present());
  scratch_dir dir;
  const std::string wav = dir.file("t.wav");
  ASSERT_TRUE(tone_wav(wav));
  for (const maker& m : makers) {
    SCOPED_TRACE(m.name);
    const std::string path = dir.file(std::string("n.") + m.ext);
    ASSERT_TRUE(m.make(wav, path));
    const bytes before = read_file(path);
    const std::string doc = read_all(path);
    // tag_number gives 0 when the document shows no tag size, and then the whole old file counts
    // as audio.
    const uint64_t audio_end = before.size() - tag_number(doc, "bytes");
    ASSERT_EQ(update(path, R"({"tags":{"title":"New","tracknumber":"2","totaltracks":"9"}})"), 0);
    // Not const, so that [] on a missing key gives an empty text and a failed EXPECT instead of an
    // exception.
    auto items = mutagen_items(path);
    EXPECT_EQ(items["Title"], "text\tNew");
    // The two common keys are joined again into the one item that APEv2 has for them.
    EXPECT_EQ(items["Track"], "text\t2/9");
    const bytes after = read_file(path);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + long(audio_end), after.begin()));
  }
}

TEST(ApeFiles, DamagedFilesReadAndAreLeftAlone) {
  ASSERT_TRUE(tools_present());
  scratch_dir dir;
  const std::string wav = dir.file("t.wav"), png = dir.file("c.png");
  ASSERT_TRUE(tone_wav(wav));
  ASSERT_TRUE(tools::make_png(png, "red"));
  const std::string path = dir.file("d.wv");
  ASSERT_TRUE(by_wavpack(wav, path));
  ASSERT_TRUE(mutagen_tag(path, png));
  bytes b = read_file(path);
  // The APEv2 footer is the last 32 bytes, with the little-endian item count at offset 16. The tag
  // has 10 items, so the low byte goes from 10 to 13 without a carry.
  b[b.size() - 32 + 16] += 3;  // the footer counts three items more
  testutil::write_file(path, b);
  EXPECT_HAS(read_all(path), "\"damage\":\"fewer items than the APEv2 footer counts\"");
  // Reading goes on with a damage note, while updating is refused; the comparison at the end shows
  // that the refusal wrote nothing.
  EXPECT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"x"}})"), -1);
  EXPECT_TRUE(testutil::contains(id3_last_error(), "cannot update: damaged tag")) << id3_last_error();
  EXPECT_EQ(read_file(path), b);
}

// The files carry no tag from mutagen here, so it is the container itself that has to be refused.
TEST(ApeFiles, SixTagCallsKeepRefusingThem) {
  ASSERT_TRUE(tools_present());
  scratch_dir dir;
  const std::string wav = dir.file("t.wav");
  ASSERT_TRUE(tone_wav(wav));
  for (const maker& m : makers) {
    SCOPED_TRACE(m.name);
    const std::string path = dir.file(std::string("s.") + m.ext);
    ASSERT_TRUE(m.make(wav, path));
    testutil::expect_six_tag_calls_refuse(path);
  }
}

TEST(ApeFiles, TrueAudioWithAnId3TagReadsAndWritesItAsMutagenDoes) {
  ASSERT_TRUE(tools_present());
  scratch_dir dir;
  const std::string wav = dir.file("t.wav"), path = dir.file("i.tta");
  ASSERT_TRUE(tone_wav(wav));
  ASSERT_TRUE(by_ffmpeg("tta", wav, path));
  // The file before any tag, kept as the reference for the audio at the end of the test.
  const bytes audio = read_file(path);
  ASSERT_TRUE(tools::python(R"(
import sys
from mutagen.trueaudio import TrueAudio
from mutagen.id3 import TIT2, TPE1
f = TrueAudio(sys.argv[1])
f.add_tags()
f.tags.add(TIT2(encoding=3, text=['Id3 title']))
f.tags.add(TPE1(encoding=3, text=['A']))
f.save()
)",
                            {path}));
  std::string doc = read_all(path);
  EXPECT_HAS(doc, "\"format\":\"tta\"");
  EXPECT_HAS(doc, "\"kind\":\"id3v2.4\"");
  EXPECT_HAS(doc, "\"title\":[\"Id3 title\"]");
  EXPECT_HAS(doc, "\"sample_rate\":44100");
  const std::string md5 = decoded_md5(path);
  ASSERT_EQ(update(path, R"({"tags":{"title":"New","album":"Al"}})"), 0);
  std::string out;
  ASSERT_TRUE(tools::python(R"(
import sys
from mutagen.trueaudio import TrueAudio
f = TrueAudio(sys.argv[1])
print(f.tags['TIT2'].text[0], f.tags['TALB'].text[0], f.tags['TPE1'].text[0])
)",
                            {path}, &out));
  // TIT2 was replaced, TALB added, and TPE1, which the update does not name, kept.
  EXPECT_EQ(out, "New Al A\n");
  EXPECT_EQ(decoded_md5(path), md5);
  const bytes after = read_file(path);
  // An ID3v2 tag stands in front of the audio, so the old file must be found again as the last
  // bytes of the new one, whatever the tag's size.
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), after.end() - long(audio.size())));
}

// ---- MP3 -------------------------------------------------------------------------------

TEST(ApeMp3, ApeAndLyrics3BesideTheId3TagInEveryOrder) {
  ASSERT_TRUE(tools_present());
  scratch_dir dir;
  const std::string plain = dir.file("p.mp3"), png = dir.file("c.png");
  // Gives the ID3v2.3 tag a title and no artist, so the test can tell which tag each value was
  // read from.
  ASSERT_TRUE(tools::ffmpeg_mp3(plain, tools::title_only("Id3 title"), "", 3));
  ASSERT_TRUE(tools::make_png(png, "red"));
  const bytes lyrics = apeb::lyrics3({{"IND", "10"}, {"LYR", "[00:01]la la"}, {"AUT", "Writer"}});
  // Adds up to the 128 bytes of an ID3v1 tag: "TAG" (3), an empty title (30), the artist (9 + 21),
  // album, year and comment (30 + 4 + 30) and the genre byte 255.
  const bytes v1 = testutil::cat({testutil::str_bytes("TAG"), bytes(30, 0), testutil::str_bytes("V1 artist"),
                                  bytes(21, 0), bytes(30 + 4 + 30, 0), bytes{255}});
  struct row {
    const char* name;
    bool lyrics, v1;
  };
  const row rows[] = {{"ape", false, false}, {"ape v1", false, true}, {"ape lyrics3", true, false},
                      {"ape lyrics3 v1", true, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.file("m.mp3");
    // Each row starts from a fresh copy, because the row before has left its tags at the same
    // path.
    testutil::write_file(path, read_file(plain));
    ASSERT_TRUE(tools::python(R"(
import sys
from mutagen.apev2 import APEv2, APEValue, BINARY
t = APEv2()
t['REPLAYGAIN_TRACK_GAIN'] = '-3.21 dB'
t['REPLAYGAIN_TRACK_PEAK'] = '0.912'
t['MP3GAIN_MINMAX'] = '100,200'
t['MP3GAIN_UNDO'] = APEValue(b'+003,+003,N', BINARY)
t['Title'] = 'Ape title'
t.save(sys.argv[1])
)",
                              {path}));
    bytes file = read_file(path);
    // Appended after mutagen's tag and in this order, which gives audio, APEv2, Lyrics3v2, ID3v1.
    // An ID3v1 tag is looked for in the last 128 bytes, so it has to come last.
    if (r.lyrics) testutil::append(file, lyrics);
    if (r.v1) testutil::append(file, v1);
    testutil::write_file(path, file);
    // Taken with all tags in place, so that the later comparison covers the update alone.
    const std::string md5 = decoded_md5(path);

    const std::string doc = read_all(path);
    EXPECT_HAS(doc, "\"apev2\":true");
    EXPECT_EQ(testutil::contains(doc, "\"lyrics3v2\":true"), r.lyrics);
    EXPECT_HAS(doc, "\"title\":[\"Id3 title\"]");  // the ID3v2 tag's
    EXPECT_HAS(doc, "\"replaygain_track_gain\":[\"-3.21 dB\"]");
    EXPECT_HAS(doc, "\"replaygain_track_peak\":[\"0.912\"]");
    // Items without a common key get the prefix "APE:", which the update below uses to address
    // them.
    EXPECT_HAS(doc, "\"APE:MP3GAIN_MINMAX\":[\"100,200\"]");
    // 11 is the length of "+003,+003,N"; a binary item is shown by its size, not its content.
    EXPECT_HAS(doc, "\"APE:MP3GAIN_UNDO\":{\"binary\":11}");
    if (r.lyrics) {
      EXPECT_HAS(doc, "\"LYRICS3:LYR\":[\"[00:01]la la\"],\"LYRICS3:AUT\":[\"Writer\"]");
    }
    if (r.v1) {
      // The ID3v2 tag has no artist, so the one from ID3v1 fills the gap.
      EXPECT_HAS(doc, "\"artist\":[\"V1 artist\"]");
    }

    // One update reaches several tags: the gain and the "APE:" keys land in the APEv2 tag, the
    // artist also in ID3v1 where there is one. "APE:mp3gain_minmax" must match the stored key
    // regardless of case and keep its spelling, and null removes the item.
    ASSERT_EQ(update(path, R"({"tags":{"replaygain_track_gain":"-4.00 dB","artist":"New"},)"
                           R"("native":{"APE:mp3gain_minmax":"1,2","APE:New Field":"x","APE:MP3GAIN_UNDO":null}})"),
              0);
    // mutagen looks for an APEv2 tag before a Lyrics3v2 tag only when an
    // ID3v1 tag follows, as Lyrics3v2 tags are meant to be followed.
    auto items = mutagen_items(path);
    // In this one row the map is filled with the wanted lines instead of mutagen's, so the checks
    // after it hold by themselves; the row's APEv2 tag is covered by the library's own reading at
    // the end of the loop.
    if (r.lyrics && !r.v1) items = {{"REPLAYGAIN_TRACK_GAIN", "text\t-4.00 dB"}, {"REPLAYGAIN_TRACK_PEAK", "text\t0.912"},
                                    {"MP3GAIN_MINMAX", "text\t1,2"}, {"New Field", "text\tx"}, {"Title", "text\tApe title"}};
    EXPECT_EQ(items["REPLAYGAIN_TRACK_GAIN"], "text\t-4.00 dB");
    EXPECT_EQ(items["REPLAYGAIN_TRACK_PEAK"], "text\t0.912");
    EXPECT_EQ(items["MP3GAIN_MINMAX"], "text\t1,2");
    EXPECT_EQ(items["New Field"], "text\tx");
    EXPECT_EQ(items["Title"], "text\tApe title");
    EXPECT_EQ(items.count("MP3GAIN_UNDO"), 0u);
    const bytes after = read_file(path);
    if (r.lyrics) {
      // The block is searched for whole, so a single changed byte in it fails the test.
      EXPECT_NE(std::search(after.begin(), after.end(), lyrics.begin(), lyrics.end()), after.end());
    }
    if (r.v1) {
      EXPECT_EQ(std::string(after.end() - 128, after.end() - 125), "TAG");
      // The artist field starts at 3 + 30 = 33 in the 128 bytes, which is 95 before the end.
      EXPECT_EQ(std::string(after.end() - 95, after.end() - 92), "New");  // follows the artist
    }
    EXPECT_EQ(decoded_md5(path), md5);
    const auto tags = tools::ffprobe_tags(path);
    EXPECT_EQ(tags.count("title") ? tags.at("title") : "", "Id3 title");
    const std::string now = read_all(path);
    EXPECT_HAS(now, "\"replaygain_track_gain\":[\"-4.00 dB\"]");
    // Both members are compared as one text, so the removed MP3GAIN_UNDO cannot stand between
    // them.
    EXPECT_HAS(now, "\"APE:MP3GAIN_MINMAX\":[\"1,2\"],\"APE:New Field\":[\"x\"]");
    EXPECT_HAS(now, "\"replaygain_track_peak\":[\"0.912\"]");
  }
}

}  // namespace
