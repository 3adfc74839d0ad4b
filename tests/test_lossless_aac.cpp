// Raw AAC (ADTS) in the lossless family end to end, on streams made by
// ffmpeg (-f adts), tagged by mutagen (ID3v2 in front, APEv2 at the end)
// and id3v2 (ID3v2.3 and ID3v1), read back by mutagen, ffprobe, ffmpeg and
// TagLib (kid3-cli): the audio properties against mutagen's ADTS info and
// ffprobe, the tags as the MP3 code reads them; detection by the header
// bits, whatever the file's name; updates that shrink, keep and grow the
// tag decode to the same audio and keep the tags at the end; damaged and
// ADIF streams are refused and untouched. The six-tag calls read such a
// file as MP3, as they always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dsd_builder.h"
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
using testutil::shell_quote;
using tools::has_line;
using tools::joined;

// ffmpeg's ADTS stream of a tone: `seconds` at `rate` Hz, `channels`,
// with its profile.
bool ffmpeg_adts(const std::string& path, double seconds, int rate = 44100, int channels = 2,
                 const std::string& profile = "aac_low") {
  return tools::sh("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                   " -ac " + std::to_string(channels) + " -ar " + std::to_string(rate) +
                   " -c:a aac -profile:a " + profile + " -b:a 96k -fflags +bitexact -f adts " + shell_quote(path));
}

// mutagen's ADTS info and its view of the ID3 tag in front and the APEv2
// tag at the end: "info RATE CHANNELS MS", a line per ID3 frame (pictures
// as type, MIME type and size), a line per APEv2 item.
std::vector<std::string> mutagen_view(const std::string& path) {
  std::string out;
  const char* prog = R"(
import sys
from mutagen.aac import AAC
from mutagen.id3 import ID3, ID3NoHeaderError
from mutagen.apev2 import APEv2, APENoHeaderError
i = AAC(sys.argv[1]).info
print('info', i.sample_rate, i.channels, round(i.length * 1000))
try:
    t = ID3(sys.argv[1])
    print('version', t.version[:2])
    for k in sorted(t.keys()):
        fr = t[k]
        if fr.FrameID == 'APIC':
            print('APIC', int(fr.type), fr.mime, len(fr.data))
        elif hasattr(fr, 'text'):
            print(k, list(map(str, fr.text)))
except ID3NoHeaderError:
    pass
try:
    for k, v in sorted(APEv2(sys.argv[1]).items()):
        print('APE', k, str(v))
except APENoHeaderError:
    pass
)";
  if (!tools::python(prog, {path}, &out)) return {};
  return tools::output_lines(out);
}

// mutagen adds an ID3v2.4 tag in front of a stream: texts, a list, a
// TXXX and a picture.
bool mutagen_id3(const std::string& path, const std::string& png) {
  const char* prog = R"(
import sys
from mutagen.id3 import ID3, TIT2, TPE1, TALB, TXXX, APIC
t = ID3()
t.add(TIT2(encoding=3, text=['Caf\u00e9 title']))
t.add(TPE1(encoding=3, text=['A', 'B']))
t.add(TALB(encoding=3, text=['Record']))
t.add(TXXX(encoding=3, desc='MY FIELD', text=['kept']))
t.add(APIC(encoding=3, mime='image/png', type=3, desc='front', data=open(sys.argv[2], 'rb').read()))
t.save(sys.argv[1])
)";
  return tools::python(prog, {path, png});
}

// mutagen appends an APEv2 tag, as mp3gain users keep ReplayGain there.
bool mutagen_apev2(const std::string& path) {
  const char* prog = R"(
import sys
from mutagen.apev2 import APEv2
a = APEv2()
a['REPLAYGAIN_TRACK_GAIN'] = '-6.50 dB'
a['Album'] = 'Ape album'
a.save(sys.argv[1])
)";
  return tools::python(prog, {path});
}

// A member of the document's "audio" object as its JSON text.
std::string audio_member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = json.find(key, json.find("\"audio\":"));
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return json.substr(from, json.find_first_of(",}", from) - from);
}

// ffprobe's stream properties: "rate channels profile duration_ms".
std::vector<std::string> ffprobe_stream(const std::string& path) {
  std::string out;
  tools::sh("ffprobe -v error -select_streams a -show_entries stream=sample_rate,channels,profile "
            "-show_entries format=duration -of default=nw=1 " + shell_quote(path), &out);
  return tools::output_lines(out);
}

// ---- reading ---------------------------------------------------------------

TEST(LosslessAac, ReadAllAgreesWithMutagenAndFfprobe) {
  ASSERT_TRUE(tools::require_all());
  scratch_dir dir;
  struct row {
    const char* name;
    double seconds;
    int rate, channels;
    const char* ffmpeg_profile;
    const char* profile;
  };
  const row rows[] = {
      {"stereo.aac", 3.03, 44100, 2, "aac_low", "LC"},
      {"mono.aac", 1.5, 22050, 1, "aac_low", "LC"},
      {"surround.aac", 2, 48000, 6, "aac_low", "LC"},
      {"main.aac", 1, 32000, 2, "aac_main", "Main"},
      {"long.aac", 40, 44100, 2, "aac_low", "LC"},  // past the frames counted: estimated
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.file(r.name);
    ASSERT_TRUE(ffmpeg_adts(path, r.seconds, r.rate, r.channels, r.ffmpeg_profile));
    const std::vector<std::string> m = mutagen_view(path);
    ASSERT_FALSE(m.empty());
    const std::string json = read_all(path);
    EXPECT_EQ(json.rfind(R"({"format":"aac","tag":{"kind":"none","bytes":0,"padding":0,"id3v1":false,"container":"adts"},)", 0), 0u) << json;
    EXPECT_HAS(json, "\"codec\":\"aac\"");
    EXPECT_HAS(json, std::string("\"profile\":\"") + r.profile + "\"");
    EXPECT_EQ(audio_member(json, "sample_rate"), std::to_string(r.rate));
    EXPECT_EQ(audio_member(json, "channels"), std::to_string(r.channels));
    int mutagen_rate = 0, mutagen_channels = 0;
    long mutagen_ms = 0;
    ASSERT_EQ(std::sscanf(m[0].c_str(), "info %d %d %ld", &mutagen_rate, &mutagen_channels, &mutagen_ms), 3) << m[0];
    EXPECT_EQ(mutagen_rate, r.rate);
    EXPECT_EQ(mutagen_channels, r.channels);
    const std::vector<std::string> probe = ffprobe_stream(path);
    EXPECT_TRUE(has_line(probe, "sample_rate=" + std::to_string(r.rate))) << joined(probe);
    EXPECT_TRUE(has_line(probe, "channels=" + std::to_string(r.channels))) << joined(probe);
    EXPECT_TRUE(has_line(probe, std::string("profile=") + r.profile)) << joined(probe);
    double probe_seconds = 0;
    for (const std::string& l : probe)
      if (l.rfind("duration=", 0) == 0) probe_seconds = std::atof(l.c_str() + 9);
    // Both peers estimate (mutagen from its first frames, ffprobe from the
    // bitrate); a percent apart at most, and so are we.
    const double ms = std::atof(audio_member(json, "duration_ms").c_str());
    EXPECT_NEAR(ms, double(mutagen_ms), mutagen_ms * 0.01);
    EXPECT_NEAR(ms, probe_seconds * 1000, probe_seconds * 20);
    // The encoder adds a priming frame and fills the last one.
    EXPECT_NEAR(ms, r.seconds * 1000, r.seconds * 10 + 3 * 1024 * 1000.0 / r.rate);
  }

  // mutagen's ID3v2 tag in front and APEv2 tag at the end.
  const std::string png = dir.file("c.png");
  ASSERT_TRUE(tools::make_png(png, "green", 12, 10));
  const std::string tagged = dir.file("tagged.aac");
  ASSERT_TRUE(testutil::run("cp " + shell_quote(dir.file("stereo.aac")) + " " + shell_quote(tagged)).status == 0);
  const std::string plain = read_all(tagged);
  ASSERT_TRUE(mutagen_id3(tagged, png));
  ASSERT_TRUE(mutagen_apev2(tagged));
  std::vector<std::string> m = mutagen_view(tagged);
  ASSERT_TRUE(has_line(m, "APE REPLAYGAIN_TRACK_GAIN -6.50 dB")) << joined(m);
  std::string json = read_all(tagged);
  EXPECT_EQ(json.rfind(R"({"format":"aac","tag":{"kind":"id3v2.4",)", 0), 0u) << json;
  EXPECT_HAS(json, R"("id3v1":false,"apev2":true,"container":"adts"})");
  // The APEv2 tag fills the keys the ID3v2 tag lacks, as in an MP3.
  EXPECT_HAS(json, "\"tags\":{\"title\":[\"Caf\u00e9 title\"],\"artist\":[\"A\",\"B\"],\"album\":[\"Record\"],"
                   "\"replaygain_track_gain\":[\"-6.50 dB\"]}");
  EXPECT_HAS(json, R"("native":{"TXXX:MY FIELD":["kept"]})");
  EXPECT_HAS(json, R"("pictures":[{"type":3,"mime":"image/png","description":"front","bytes":)" +
                       std::to_string(read_file(png).size()) + R"(,"width":12,"height":10}])");
  EXPECT_EQ(audio_member(json, "duration_ms"), audio_member(plain, "duration_ms"));  // the tags are no audio
  const std::string out = dir.file("out.png");
  ASSERT_EQ(id3_extract_picture(tagged.c_str(), 0, out.c_str()), 0) << id3_last_error();
  EXPECT_EQ(read_file(out), read_file(png));

  // id3v2's ID3v2.3 tag and ID3v1 tag.
  const std::string v1 = dir.file("v1.aac");
  ASSERT_TRUE(testutil::run("cp " + shell_quote(dir.file("mono.aac")) + " " + shell_quote(v1)).status == 0);
  ASSERT_TRUE(tools::sh("id3v2 -t 'V23 title' -a Someone -y 2020 -T 3 " + shell_quote(v1)));
  json = read_all(v1);
  EXPECT_HAS(json, R"("kind":"id3v2.3")");
  EXPECT_HAS(json, R"("id3v1":true,"container":"adts"})");
  EXPECT_HAS(json, R"("title":["V23 title"],"artist":["Someone"])");

  // The six-tag calls tell the container from its first bytes alone, as
  // they always did: the stream behind the tag reads as MP3.
  char* six = id3_read(tagged.c_str());
  ASSERT_NE(six, nullptr) << id3_last_error();
  EXPECT_HAS(std::string(six), "{\"title\":\"Caf\u00e9 title\",\"artist\":\"A\"");
  EXPECT_HAS(std::string(six), R"("format":"mp3","has_cover":true)");
  id3_free_string(six);
}

// ADTS is told from MPEG audio by the frame header's layer bits and the
// next frame's header, never by the name.
TEST(LosslessAac, DetectionByTheHeaderBits) {
  scratch_dir dir;
  // MPEG-1 Layer III frames at 128 kbit/s, 44.1 kHz: 417 bytes each.
  bytes mp3;
  for (int i = 0; i < 4; i++) {
    testutil::append(mp3, {0xff, 0xfb, 0x90, 0x00});
    testutil::append(mp3, bytes(413, 0x11));
  }
  const bytes adts = aacb::adts({.frames = 4});
  bytes mismatched = aacb::adts({.frames = 1});
  testutil::append(mismatched, aacb::adts({.frames = 1, .rate_index = 3}));  // another stream's header next
  const bytes tag = id3b::id3v24({{"TIT2", id3b::utf8_text("T")}}, {.padding = 30});
  struct row {
    const char* name;
    bytes file;
    const char* format;
  };
  const row rows[] = {
      {"adts.mp3", adts, "aac"},
      {"tagged_adts.mp3", testutil::cat({tag, adts}), "aac"},
      {"crc.aac", aacb::adts({.frames = 3, .crc = true}), "aac"},
      {"one_frame.aac", aacb::adts({.frames = 1}), "aac"},
      {"adif.aac", aacb::adif(96000, 1, 4, 1, 0, 500), "aac"},
      {"tagged_adif.aac", testutil::cat({tag, aacb::adif(96000, 1, 4, 1, 0, 500)}), "aac"},
      {"mpeg.aac", mp3, "mp3"},
      {"tagged_mpeg.aac", testutil::cat({tag, mp3}), "mp3"},
      {"mismatched.aac", mismatched, "mp3"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.file(r.name);
    testutil::write_file(path, r.file);
    const std::string json = read_all(path);
    EXPECT_EQ(json.rfind(std::string(R"({"format":")") + r.format + "\"", 0), 0u) << json;
  }
}

// ---- updates -----------------------------------------------------------------

struct aac_case {
  const char* name;
  std::function<bool(const std::string& path, const std::string& png)> make;
  std::vector<std::string> kept;  // mutagen lines every step keeps
  // How much of the title ffprobe shows: all of it (0), what ID3v1 holds
  // (30), or none: with an APEv2 tag at the end ffprobe shows that tag's.
  int ffprobe_chars;
};

class LosslessAacUpdate : public testing::TestWithParam<aac_case> {};

// Shrink, keep and grow the tag in front: after each the audio decodes
// the same, mutagen still reads the stream and exactly the values asked,
// TagLib and ffprobe read the new title, the tags at the end are kept;
// the updates that fit the tag's room are made in place.
TEST_P(LosslessAacUpdate, ShrinkKeepAndGrowTheTag) {
  scratch_dir dir;
  const std::string png = dir.file("c.png"), noise = dir.file("n.png");
  ASSERT_TRUE(tools::make_png(png, "red", 20, 20));
  ASSERT_TRUE(tools::make_noise_png(noise, 48, 48));
  const std::string path = dir.file("f.aac");
  ASSERT_TRUE(GetParam().make(path, png));
  const std::string md5 = tools::decoded_md5(path);
  ASSERT_FALSE(md5.empty());
  const std::string duration = audio_member(read_all(path), "duration_ms");

  struct step {
    const char* what;
    std::string changes;
    std::vector<std::string> mutagen_has, mutagen_lacks;
    bool in_place;
    std::string title;
  };
  const std::string big(300, 'g');
  const std::vector<step> steps = {
      {"first", R"({"tags":{"title":"Title one","artist":"X","genre":"Rock"}})",
       {"TIT2 ['Title one']", "TPE1 ['X']", "TCON ['Rock']"}, {}, false, "Title one"},
      {"shrink", R"({"tags":{"title":"T","artist":null}})", {"TIT2 ['T']", "TCON ['Rock']"}, {"TPE1"}, true, "T"},
      {"keep", R"({"tags":{"title":"U"}})", {"TIT2 ['U']", "TCON ['Rock']"}, {"TPE1"}, true, "U"},
      {"grow", R"({"tags":{"title":")" + big + R"("},"pictures":[{"file":")" + noise + R"("}]})",
       {"TIT2 ['" + big + "']", "TCON ['Rock']", "APIC 3 image/png " + std::to_string(read_file(noise).size())},
       {"TPE1"}, false, big},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    const uint64_t ino = tools::inode_of(path);
    ASSERT_EQ(id3_update(path.c_str(), s.changes.c_str()), 0) << id3_last_error();
    if (s.in_place) {
      EXPECT_EQ(tools::inode_of(path), ino) << "not written in place";
    }
    EXPECT_EQ(tools::decoded_md5(path), md5);
    const std::vector<std::string> m = mutagen_view(path);
    for (const std::string& line : s.mutagen_has) EXPECT_TRUE(has_line(m, line)) << line << " not in\n" << joined(m);
    for (const std::string& line : GetParam().kept) EXPECT_TRUE(has_line(m, line)) << line << " not in\n" << joined(m);
    for (const std::string& id : s.mutagen_lacks)
      for (const std::string& line : m) EXPECT_NE(line.rfind(id + " ", 0), 0u) << line;
    std::string taglib;
    tools::sh("kid3-cli -c 'get title 2' " + shell_quote(path), &taglib);
    EXPECT_EQ(taglib, s.title + "\n");
    if (GetParam().ffprobe_chars >= 0) {
      EXPECT_EQ(tools::ffprobe_tags(path)["title"],
                GetParam().ffprobe_chars ? s.title.substr(0, size_t(GetParam().ffprobe_chars)) : s.title);
    }
    const std::string json = read_all(path);
    EXPECT_HAS(json, R"("format":"aac")");
    EXPECT_HAS(json, R"("title":[")" + s.title + "\"]");
    EXPECT_FALSE(contains(json, "damage")) << json;
    EXPECT_EQ(audio_member(json, "duration_ms"), duration);
  }
}

const aac_case aac_cases[] = {
    {"untagged", [](const std::string& p, const std::string&) { return ffmpeg_adts(p, 2); }, {}, 0},
    {"mutagen_id3_and_apev2",
     [](const std::string& p, const std::string& png) {
       return ffmpeg_adts(p, 2) && mutagen_id3(p, png) && mutagen_apev2(p);
     },
     {"TALB ['Record']", "TXXX:MY FIELD ['kept']", "APE REPLAYGAIN_TRACK_GAIN -6.50 dB", "APE Album Ape album"}, -1},
    {"id3v2_with_id3v1",
     [](const std::string& p, const std::string&) {
       return ffmpeg_adts(p, 2) && tools::sh("id3v2 -t Old -A 'Some album' " + shell_quote(p));
     },
     {"TALB ['Some album']"}, 30},
};
INSTANTIATE_TEST_SUITE_P(Files, LosslessAacUpdate, testing::ValuesIn(aac_cases),
                         [](const testing::TestParamInfo<aac_case>& i) { return std::string(i.param.name); });

// The ID3v1 tag at the end follows the new values, as an MP3's does.
TEST(LosslessAac, Id3v1FollowsTheUpdate) {
  scratch_dir dir;
  const std::string path = dir.file("v1.aac");
  ASSERT_TRUE(ffmpeg_adts(path, 1));
  ASSERT_TRUE(tools::sh("id3v2 -t Old -a Someone " + shell_quote(path)));
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"New title"}})"), 0) << id3_last_error();
  std::string out;
  ASSERT_TRUE(tools::sh("id3v2 -l " + shell_quote(path), &out));
  EXPECT_TRUE(contains(out, "Title  : New title")) << out;
  EXPECT_TRUE(contains(out, "Artist: Someone")) << out;
}

// ---- damage ------------------------------------------------------------------------

TEST(LosslessAac, DamagedAndAdifStreamsAreReadButNotWritten) {
  scratch_dir dir;
  const std::string made = dir.file("made.aac");
  ASSERT_TRUE(ffmpeg_adts(made, 1));
  ASSERT_TRUE(tools::sh("id3v2 -t Old " + shell_quote(made)));
  const bytes good = read_file(made);
  const size_t start = size_t(10 + (good[6] << 21 | good[7] << 14 | good[8] << 7 | good[9]));
  // The sync of the first frame past 2000 bytes into the stream lost.
  size_t at = start;
  while (at + 7 < good.size() && at < start + 2000)
    at += size_t((good[at + 3] & 3) << 11 | good[at + 4] << 3 | good[at + 5] >> 5);
  bytes junk = good;
  junk[at] = 0;
  struct row {
    const char* name;
    bytes file;
    const char* error;
  };
  const row rows[] = {
      {"junk.aac", junk, "cannot update: damaged file: no ADTS frame header at offset "},
      {"adif.aac", testutil::cat({id3b::id3v24({{"TIT2", id3b::utf8_text("Old")}}), aacb::adif(96000, 1, 4, 1, 0, 500)}),
       "cannot update: ADIF streams are read-only"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.file(r.name);
    testutil::write_file(path, r.file);
    const std::string json = read_all(path);
    EXPECT_HAS(json, R"("format":"aac")");
    EXPECT_HAS(json, R"("title":["Old"])");
    EXPECT_EQ(contains(json, R"("damage":")"), r.name == std::string("junk.aac")) << json;
    EXPECT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"New"}})"), -1);
    EXPECT_EQ(std::string(id3_last_error()).rfind(r.error, 0), 0u) << id3_last_error();
    EXPECT_EQ(read_file(path), r.file);
    EXPECT_EQ(testutil::list_dir(dir.path()).size(), 2u + size_t(&r - rows));  // no temporary left
  }
}

}  // namespace
