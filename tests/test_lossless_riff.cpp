// WAV and AIFF in the lossless family end to end, on files made by ffmpeg
// (PCM WAV with LIST/INFO, AIFF and AIFF-C with an ID3 chunk, RF64) and
// mutagen (ID3 chunks in WAV), read back by mutagen, TagLib (kid3-cli),
// ffprobe and ffmpeg:
// read_all against what mutagen reads; updates that shrink, keep and grow
// the tag decode to the same audio, leave every size right and read back
// in mutagen and TagLib exactly as asked; damaged files are refused and untouched.
// The six-tag calls keep refusing both formats.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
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
using testutil::shell_quote;
using tools::decoded_md5;
using tools::ffprobe_errors;
using tools::has_line;
using tools::joined;

// A tone of `seconds` in `codec`, with `args` (tags, muxer options) given to
// ffmpeg as they are; bit-exact, so that nothing but what is asked is
// written.
bool ffmpeg_tone(const std::string& path, const std::string& codec, const std::string& args,
                 int channels = 2) {
  return tools::sh("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.5 -ac " +
                   std::to_string(channels) + " -c:a " + codec + " -fflags +bitexact " + args + " " +
                   shell_quote(path));
}

// What TagLib (through kid3-cli) reads from the ID3 chunk: the title and
// the artist, one a line; an absent one prints nothing.
std::string taglib_title_artist(const std::string& path) {
  std::string out;
  tools::sh("kid3-cli -c 'get title 2' -c 'get artist 2' " + shell_quote(path), &out);
  return out;
}

// The chunks of a WAV or AIFF as "id:size", checking that the outer size
// is the file's length less 8 and that the chunks, pad bytes included,
// end exactly with the file.
std::vector<std::string> chunks_of(const std::string& path) {
  const bytes f = read_file(path);
  std::vector<std::string> out;
  if (f.size() < 12) {
    ADD_FAILURE() << path << " too short";
    return out;
  }
  const bool big = std::memcmp(f.data(), "FORM", 4) == 0;
  auto size32 = [&](size_t at) -> uint64_t {
    const uint8_t* p = f.data() + at;
    return big ? (uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3])
               : (uint64_t(p[3]) << 24 | uint64_t(p[2]) << 16 | uint64_t(p[1]) << 8 | p[0]);
  };
  EXPECT_EQ(size32(4) + 8, f.size()) << path;
  size_t pos = 12;
  while (pos + 8 <= f.size()) {
    const uint64_t n = size32(pos + 4);
    out.push_back(std::string(reinterpret_cast<const char*>(f.data() + pos), 4) + ":" + std::to_string(n));
    pos += 8 + size_t(n) + (n & 1);
  }
  EXPECT_EQ(pos, f.size()) << path << ": chunks do not end with the file: " << joined(out);
  return out;
}

ino_t inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// ---- reading ---------------------------------------------------------------

TEST(LosslessRiff, ReadAllAgreesWithMutagenAndFfprobe) {
  ASSERT_TRUE(testutil::require_tool("ffmpeg", "ffmpeg"));
  scratch_dir dir;
  const std::string png = dir.file("c.png");
  ASSERT_TRUE(tools::make_png(png, "green", 12, 10));

  // ffmpeg's LIST/INFO: the common keys, the track as "n/total".
  const std::string info = dir.file("info.wav");
  ASSERT_TRUE(ffmpeg_tone(info, "pcm_s16le",
                          "-metadata title='Caf\u00e9' -metadata artist=Someone -metadata album=Rec "
                          "-metadata date=2021 -metadata genre=Jazz -metadata track=3/12 "
                          "-metadata comment='a comment' -metadata copyright=me"));
  std::string json = read_all(info);
  EXPECT_EQ(json.rfind(R"({"format":"wav","tag":{"kind":"none","bytes":0,"padding":0,"container":"riff","info":true},)", 0), 0u) << json;
  EXPECT_HAS(json, "\"title\":[\"Caf\u00e9\"]");
  EXPECT_HAS(json, R"("artist":["Someone"])");
  EXPECT_HAS(json, R"("album":["Rec"])");
  EXPECT_HAS(json, R"("date":["2021"])");
  EXPECT_HAS(json, R"("genre":["Jazz"])");
  EXPECT_HAS(json, R"("tracknumber":["3"],"totaltracks":["12"])");
  EXPECT_HAS(json, R"("comment":["a comment"])");
  EXPECT_HAS(json, R"("native":{"INFO:ICOP":["me"]})");
  EXPECT_HAS(json, R"("audio":{"codec":"pcm","duration_ms":500,"sample_rate":44100,"channels":2,"bits_per_sample":16,"bitrate_kbps":1411,)");
  EXPECT_HAS(json, R"("samples":22050,)");

  // mutagen's ID3 chunk, both versions, on top of that INFO.
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    const std::string path = dir.file("id3v2" + std::to_string(version) + ".wav");
    ASSERT_TRUE(testutil::run("cp " + shell_quote(info) + " " + shell_quote(path)).status == 0);
    ASSERT_TRUE(tools::mutagen_add_id3(path, version, png));
    const std::vector<std::string> m = tools::mutagen_id3_view(path, false);
    ASSERT_TRUE(has_line(m, "version (2, " + std::to_string(version) + ")")) << joined(m);
    ASSERT_TRUE(has_line(m, "info 44100 2 16 500")) << joined(m);
    json = read_all(path);
    EXPECT_HAS(json, "\"kind\":\"id3v2." + std::to_string(version) + "\"");
    EXPECT_HAS(json, R"("chunk":"id3 ")");
    // The tag's values win over INFO's; INFO fills what the tag lacks.
    EXPECT_HAS(json, "\"title\":[\"Caf\u00e9 title\"]");
    EXPECT_HAS(json, version == 4 ? R"("artist":["A","B"])" : R"("artist":["A/B"])");
    EXPECT_HAS(json, R"("album":["Record"])");
    EXPECT_HAS(json, R"("date":["2021"])");
    EXPECT_HAS(json, R"("TXXX:MY FIELD":["kept"])");
    EXPECT_HAS(json, R"("pictures":[{"type":3,"mime":"image/png","description":"front","bytes":)" +
                         std::to_string(read_file(png).size()) + R"(,"width":12,"height":10}])");
    const std::string out = dir.file("out" + std::to_string(version) + ".png");
    ASSERT_EQ(id3_extract_picture(path.c_str(), 0, out.c_str()), 0) << id3_last_error();
    EXPECT_EQ(read_file(out), read_file(png));
  }

  // ffmpeg's AIFF with an ID3 chunk, and AIFF-C (little-endian PCM).
  const std::string aiff = dir.file("a.aiff");
  ASSERT_TRUE(ffmpeg_tone(aiff, "pcm_s16be", "-write_id3v2 1 -id3v2_version 3 -metadata title=Aiff -metadata artist=Someone", 1));
  std::vector<std::string> m = tools::mutagen_id3_view(aiff, false);
  ASSERT_TRUE(has_line(m, "TIT2 ['Aiff']")) << joined(m);
  ASSERT_TRUE(has_line(m, "info 44100 1 16 500")) << joined(m);
  json = read_all(aiff);
  EXPECT_EQ(json.rfind(R"({"format":"aiff","tag":{"kind":"id3v2.3",)", 0), 0u) << json;
  EXPECT_HAS(json, R"("container":"aiff","chunk":"ID3 ","info":false})");
  EXPECT_HAS(json, R"("tags":{"title":["Aiff"],"artist":["Someone"])");
  EXPECT_HAS(json, R"("audio":{"codec":"pcm","duration_ms":500,"sample_rate":44100,"channels":1,"bits_per_sample":16,)");
  const std::string aifc = dir.file("c.aiff");
  ASSERT_TRUE(ffmpeg_tone(aifc, "pcm_s16le", "-f aiff", 2));
  json = read_all(aifc);
  EXPECT_HAS(json, R"("container":"aifc")");
  EXPECT_HAS(json, R"("codec":"pcm","duration_ms":500,"sample_rate":44100,"channels":2,"bits_per_sample":16,)");
  EXPECT_HAS(json, R"("profile":"sowt")");

  // The six-tag calls know neither format, as before.
  for (const std::string& p : {info, aiff}) {
    EXPECT_EQ(id3_read(p.c_str()), nullptr);
    EXPECT_STREQ(id3_last_error(), "unsupported or unrecognized format");
  }
}

// options.id3_version converts the chunk's tag as it does an MP3's; a list
// in a v2.3 tag is joined with "/".
TEST(LosslessRiff, Id3VersionOptionConvertsTheChunk) {
  scratch_dir dir;
  const std::string path = dir.file("v.aiff");
  ASSERT_TRUE(ffmpeg_tone(path, "pcm_s16be", "-write_id3v2 1 -id3v2_version 3 -metadata title=V -metadata artist=A", 1));
  const std::string md5 = decoded_md5(path);
  ASSERT_EQ(id3_update(path.c_str(), R"({"options":{"id3_version":"2.4"}})"), 0) << id3_last_error();
  std::vector<std::string> m = tools::mutagen_id3_view(path, false);
  EXPECT_TRUE(has_line(m, "version (2, 4)")) << joined(m);
  EXPECT_TRUE(has_line(m, "TIT2 ['V']")) << joined(m);
  EXPECT_TRUE(has_line(m, "TPE1 ['A']")) << joined(m);
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"artist":["P","Q"]},"options":{"id3_version":"2.3"}})"), 0)
      << id3_last_error();
  m = tools::mutagen_id3_view(path, false);
  EXPECT_TRUE(has_line(m, "version (2, 3)")) << joined(m);
  const std::string json = read_all(path);
  EXPECT_HAS(json, R"("kind":"id3v2.3")");
  EXPECT_HAS(json, R"("artist":["P/Q"])");
  EXPECT_EQ(decoded_md5(path), md5);
  chunks_of(path);
}

// ---- updates -----------------------------------------------------------------

struct riff_case {
  const char* name;
  const char* ext;
  std::function<bool(const std::string& path, const std::string& png)> make;
  // A shorter title stays in place: INFO texts keep their length with
  // NULs; an AIFF NAME chunk before the audio changes its size.
  bool shrink_in_place = true;
};

class LosslessRiffUpdate : public testing::TestWithParam<riff_case> {};

// Shrink, keep and grow the tag: after each the audio decodes the same,
// ffprobe finds nothing wrong, the sizes add up and mutagen reads exactly
// the values asked; the update of the same size is made in place.
TEST_P(LosslessRiffUpdate, ShrinkKeepAndGrowTheTag) {
  scratch_dir dir;
  const std::string png = dir.file("c.png"), noise = dir.file("n.png");
  ASSERT_TRUE(tools::make_png(png, "red", 20, 20));
  ASSERT_TRUE(tools::make_noise_png(noise, 48, 48));  // more than any padding: the tag grows
  const std::string path = dir.file(std::string("f.") + GetParam().ext);
  ASSERT_TRUE(GetParam().make(path, png));
  const std::string md5 = decoded_md5(path);
  ASSERT_FALSE(md5.empty());
  const std::vector<std::string> chunks_before = chunks_of(path);

  struct step {
    const char* what;
    std::string changes;
    std::vector<std::string> mutagen_has, mutagen_lacks;
    bool in_place;
    std::string title;
    std::string artist;  // as TagLib reads it
  };
  const std::string big(300, 'g');
  const std::vector<step> steps = {
      {"first", R"({"tags":{"title":"Title one","artist":"X","genre":"Rock"}})",
       {"TIT2 ['Title one']", "TPE1 ['X']", "TCON ['Rock']"}, {}, false, "Title one", "X"},
      {"shrink", R"({"tags":{"title":"T","artist":null}})", {"TIT2 ['T']", "TCON ['Rock']"}, {"TPE1"},
       GetParam().shrink_in_place, "T", ""},
      {"keep", R"({"tags":{"title":"U"}})", {"TIT2 ['U']", "TCON ['Rock']"}, {"TPE1"}, true, "U", ""},
      {"grow", R"({"tags":{"title":")" + big + R"("},"pictures":[{"file":")" + noise + R"("}]})",
       {"TIT2 ['" + big + "']", "TCON ['Rock']", "APIC 3 image/png " + std::to_string(read_file(noise).size())},
       {"TPE1"}, false, big, ""},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    const ino_t ino = inode(path);
    ASSERT_EQ(id3_update(path.c_str(), s.changes.c_str()), 0) << id3_last_error();
    if (s.in_place) {
      EXPECT_EQ(inode(path), ino) << "not written in place";
    }
    EXPECT_EQ(decoded_md5(path), md5);
    EXPECT_EQ(ffprobe_errors(path), "");
    const std::vector<std::string> after = chunks_of(path);
    const std::vector<std::string> m = tools::mutagen_id3_view(path, false);
    for (const std::string& line : s.mutagen_has) EXPECT_TRUE(has_line(m, line)) << line << " not in\n" << joined(m);
    for (const std::string& id : s.mutagen_lacks)
      for (const std::string& line : m) EXPECT_NE(line.rfind(id + " ", 0), 0u) << line;
    // Every chunk but the ID3, INFO and NAME ones and the JUNK that keeps
    // room beside INFO is there with its size, in order.
    std::vector<std::string> kept_before, kept_after;
    for (const auto* list : {&chunks_before, &after})
      for (const std::string& c : *list)
        if (c.rfind("id3 ", 0) != 0 && c.rfind("ID3 ", 0) != 0 && c.rfind("LIST", 0) != 0 &&
            c.rfind("NAME", 0) != 0 && c.rfind("JUNK", 0) != 0)
          (list == &after ? kept_after : kept_before).push_back(c);
    EXPECT_EQ(kept_after, kept_before);
    EXPECT_EQ(taglib_title_artist(path), s.title + "\n" + (s.artist.empty() ? "" : s.artist + "\n"));
    const std::string json = read_all(path);
    EXPECT_HAS(json, R"("title":[")" + s.title + "\"]");
    EXPECT_FALSE(contains(json, R"("artist")") && s.mutagen_lacks.size()) << json;
  }
  // INFO's title followed the key: ffprobe, which reads INFO, agrees.
  EXPECT_EQ(tools::ffprobe_tags(path)["title"], big);
}

const riff_case riff_cases[] = {
    {"wav_info_only", "wav",
     [](const std::string& p, const std::string&) {
       return ffmpeg_tone(p, "pcm_s16le", "-metadata title=Old -metadata artist=Someone -metadata track=2");
     }},
    {"wav_mutagen_id3_and_info", "wav",
     [](const std::string& p, const std::string& png) {
       return ffmpeg_tone(p, "pcm_s24le", "-metadata title=Old -metadata album=Rec") &&
              tools::mutagen_add_id3(p, 3, png);
     }},
    {"aiff_ffmpeg_id3", "aiff",
     [](const std::string& p, const std::string&) {
       return ffmpeg_tone(p, "pcm_s16be", "-write_id3v2 1 -metadata title=Old -metadata artist=Someone", 1);
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(Files, LosslessRiffUpdate, testing::ValuesIn(riff_cases),
                         [](const testing::TestParamInfo<riff_case>& i) { return std::string(i.param.name); });

// ---- damage and refusals -------------------------------------------------------

TEST(LosslessRiff, DamagedAndRf64FilesAreReadButNotWritten) {
  scratch_dir dir;
  const std::string good = dir.file("good.wav");
  ASSERT_TRUE(ffmpeg_tone(good, "pcm_s16le", "-metadata title=Old", 1));
  const bytes g = read_file(good);
  ASSERT_GT(g.size(), 100u);
  auto riff_size = [](bytes b, uint32_t v) {
    for (int i = 0; i < 4; i++) b[4 + size_t(i)] = uint8_t(v >> (8 * i));
    return b;
  };
  // An odd chunk before the audio whose pad byte was never written.
  bytes odd(g.begin(), g.begin() + 12);
  const bytes junk = {'j', 'u', 'n', 'k', 3, 0, 0, 0, 1, 2, 3};
  odd.insert(odd.end(), junk.begin(), junk.end());
  odd.insert(odd.end(), g.begin() + 12, g.end());
  odd = riff_size(odd, uint32_t(odd.size() - 8));
  const std::string rf64 = dir.file("big.wav");
  ASSERT_TRUE(ffmpeg_tone(rf64, "pcm_s16le", "-rf64 always -metadata title=Old", 1));
  struct row {
    const char* name;
    bytes file;
    const char* error;
  };
  const row rows[] = {
      {"riff size too big", riff_size(g, uint32_t(g.size() + 100)), "cannot update: damaged file: RIFF size says"},
      {"riff size too small", riff_size(g, uint32_t(g.size() - 108)), "cannot update: damaged file: RIFF size says"},
      {"chunk past the end", bytes(g.begin(), g.end() - 7), "cannot update: damaged file: chunk 'data' runs past"},
      {"odd size without pad", odd, "cannot update: damaged file: chunk 'junk' of odd size has no pad byte"},
      {"rf64", read_file(rf64), "cannot update: RF64 files are read-only"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.file(std::string(r.name) + ".wav");
    testutil::write_file(path, r.file);
    const std::string json = read_all(path);
    EXPECT_HAS(json, R"("title":["Old"])");
    EXPECT_HAS(json, R"("sample_rate":44100)");
    EXPECT_EQ(contains(json, R"("damage":")"), r.name != std::string("rf64")) << json;
    EXPECT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"New"}})"), -1);
    EXPECT_EQ(std::string(id3_last_error()).rfind(r.error, 0), 0u) << id3_last_error();
    EXPECT_EQ(read_file(path), r.file);
    EXPECT_EQ(testutil::list_dir(dir.path()).size(), 2u + size_t(&r - rows) + 1);  // no temporary left
  }
}

}  // namespace
