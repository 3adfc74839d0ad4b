// DSF and DSDIFF in the lossless family end to end. No Debian package
// encodes either, so the files are built from the published layouts by
// the test builders, tagged by mutagen, and read back by mutagen, TagLib
// (through kid3-cli, which reads both), ffprobe and ffmpeg (which decodes
// both): read_all against what they read; updates that shrink, keep and
// grow the tag decode to the same audio, leave every size right, are
// made in place when the file keeps its length, and read back in mutagen
// and TagLib exactly as asked; damaged files are refused and untouched.
// The six-tag calls keep refusing both formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dsd_builder.h"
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

// A tenth of a second of DSD64 stereo, built from the layouts.
bytes built_dsf() { return dsfb::dsf({.samples = 2822400 / 10}); }
bytes built_dff(const std::vector<bytes>& after_audio = {}) {
  std::vector<bytes> chunks = {dffb::fver(), dffb::prop(2822400, 2), dffb::dsd(2822400 / 8 * 2 / 10)};
  chunks.insert(chunks.end(), after_audio.begin(), after_audio.end());
  return dffb::dff(chunks);
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

// What TagLib (through kid3-cli) reads from the ID3 tag: the title and
// the artist, one a line; an absent one prints nothing.
std::string taglib_title_artist(const std::string& path) {
  std::string out;
  tools::sh("kid3-cli -c 'get title 2' -c 'get artist 2' " + shell_quote(path), &out);
  return out;
}

uint64_t le64(const bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | b[at + size_t(i)];
  return v;
}
uint64_t be64(const bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | b[at + size_t(i)];
  return v;
}

// The structure of a DSF or DSDIFF as a list: DSF "size:N pointer:P" with
// the chunks fmt and data; DSDIFF "id:size" a top-level chunk. Checks on
// the way that every size adds up: DSF's file size is the file's and the
// pointer names the tag right after the audio; the FRM8 size is the
// file's length less 12 and the chunks, pad bytes included, end with it.
std::vector<std::string> structure(const std::string& path) {
  const bytes f = read_file(path);
  std::vector<std::string> out;
  if (f.size() < 28) {
    ADD_FAILURE() << path << " too short";
    return out;
  }
  if (std::memcmp(f.data(), "DSD ", 4) == 0) {
    EXPECT_EQ(le64(f, 12), f.size()) << path;
    const uint64_t data_at = 28 + le64(f, 32);
    const uint64_t data_end = data_at + le64(f, size_t(data_at) + 4);
    const uint64_t pointer = le64(f, 20);
    if (pointer) {
      EXPECT_EQ(pointer, data_end) << "the tag does not follow the audio";
      EXPECT_EQ(std::memcmp(f.data() + pointer, "ID3", 3), 0);
    } else {
      EXPECT_EQ(data_end, f.size());
    }
    out.push_back("fmt:" + std::to_string(le64(f, 32)));
    out.push_back("data:" + std::to_string(data_end - data_at));
    return out;
  }
  EXPECT_EQ(be64(f, 4) + 12, f.size()) << path;
  size_t pos = 16;
  while (pos + 12 <= f.size()) {
    const uint64_t n = be64(f, pos + 4);
    out.push_back(std::string(reinterpret_cast<const char*>(f.data() + pos), 4) + ":" + std::to_string(n));
    pos += 12 + size_t(n) + (n & 1);
  }
  EXPECT_EQ(pos, f.size()) << path << ": chunks do not end with the file: " << joined(out);
  return out;
}

// ---- reading ---------------------------------------------------------------

TEST(LosslessDsd, ReadAllAgreesWithMutagenFfprobeAndTaglib) {
  ASSERT_TRUE(tools::require_all());
  ASSERT_TRUE(testutil::require_tool("kid3-cli", "kid3-cli"));
  scratch_dir dir;
  const std::string png = dir.file("c.png");
  ASSERT_TRUE(tools::make_png(png, "green", 12, 10));

  struct row {
    const char* name;
    bytes file;
    int version;
    const char* format;
    const char* mutagen_class;
  };
  const row rows[] = {
      {"f.dsf", built_dsf(), 4, "dsf", "DSF"},
      {"f3.dsf", built_dsf(), 3, "dsf", "DSF"},
      {"f.dff", built_dff({dffb::diin({{"DITI", "Diin title"}, {"DIAR", "Diin artist"}})}), 4, "dsdiff", "DSDIFF"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.file(r.name);
    testutil::write_file(path, r.file);
    // The builders' files as the readers see them, before any tag.
    std::vector<std::string> m = tools::mutagen_id3_view(path, true);
    ASSERT_TRUE(has_line(m, std::string("class ") + r.mutagen_class)) << joined(m);
    ASSERT_TRUE(has_line(m, "info 2822400 2 1 100 5644800")) << joined(m);
    std::string json = read_all(path);
    EXPECT_HAS(json, std::string(R"({"format":")") + r.format + R"(","tag":{"kind":"none","bytes":0,"padding":0)");
    EXPECT_HAS(json, R"("audio":{"codec":"dsd","duration_ms":100,"sample_rate":2822400,"channels":2,"bits_per_sample":1,"bitrate_kbps":5645,"bitrate_mode":null,"samples":282240,)");
    const std::string md5 = tools::decoded_md5(path);
    ASSERT_FALSE(md5.empty());

    ASSERT_TRUE(tools::mutagen_add_id3(path, r.version, png));
    m = tools::mutagen_id3_view(path, true);
    ASSERT_TRUE(has_line(m, "version (2, " + std::to_string(r.version) + ")")) << joined(m);
    json = read_all(path);
    EXPECT_HAS(json, "\"kind\":\"id3v2." + std::to_string(r.version) + "\"");
    EXPECT_FALSE(contains(json, "damage")) << json;
    EXPECT_HAS(json, "\"title\":[\"Caf\u00e9 title\"]");
    EXPECT_HAS(json, r.version == 4 ? R"("artist":["A","B"])" : R"("artist":["A/B"])");
    EXPECT_HAS(json, R"("album":["Record"])");
    EXPECT_HAS(json, R"("genre":["Jazz"])");
    EXPECT_HAS(json, R"("TXXX:MY FIELD":["kept"])");
    EXPECT_HAS(json, R"("pictures":[{"type":3,"mime":"image/png","description":"front","bytes":)" +
                         std::to_string(read_file(png).size()) + R"(,"width":12,"height":10}])");
    EXPECT_HAS(json, R"("sample_rate":2822400,"channels":2)");
    const std::string out = dir.file(std::string(r.name) + ".png");
    ASSERT_EQ(id3_extract_picture(path.c_str(), 0, out.c_str()), 0) << id3_last_error();
    EXPECT_EQ(read_file(out), read_file(png));
    EXPECT_EQ(taglib_title_artist(path), "Caf\u00e9 title\n" + std::string(r.version == 4 ? "A|B" : "A/B") + "\n");
    EXPECT_EQ(tools::decoded_md5(path), md5);
    structure(path);
  }
  // DIIN's title shows where the tag has none; ffprobe reads DIIN.
  const std::string diin = dir.file("diin.dff");
  testutil::write_file(diin, built_dff({dffb::diin({{"DITI", "Diin title"}, {"DIAR", "Ren\xe9"}})}));
  const std::string json = read_all(diin);
  EXPECT_HAS(json, R"("tag":{"kind":"none","bytes":0,"padding":0,"diin":true})");
  EXPECT_HAS(json, "\"tags\":{\"title\":[\"Diin title\"],\"artist\":[\"Ren\u00e9\"]}");
  EXPECT_EQ(tools::ffprobe_tags(diin)["title"], "Diin title");

  // The six-tag calls know neither format, as before.
  for (const char* name : {"f.dsf", "f.dff"}) {
    testutil::expect_six_tag_calls_refuse(dir.file(name));
  }
}

// ---- updates -----------------------------------------------------------------

struct dsd_case {
  const char* name;
  const char* ext;
  std::function<bool(const std::string& path, const std::string& png)> make;
  std::vector<std::string> kept;  // the starts of mutagen lines every step keeps
  bool ffprobe_title;             // ffprobe shows the title (DSF's tag, DSDIFF's DITI)
};

class LosslessDsdUpdate : public testing::TestWithParam<dsd_case> {};

// Shrink, keep and grow the tag: after each the audio decodes the same,
// ffprobe finds nothing wrong, the sizes add up, every chunk but the
// changed ones is there, mutagen and TagLib read exactly the values
// asked; the updates that keep the file's length are made in place.
TEST_P(LosslessDsdUpdate, ShrinkKeepAndGrowTheTag) {
  scratch_dir dir;
  const std::string png = dir.file("c.png"), noise = dir.file("n.png");
  ASSERT_TRUE(tools::make_png(png, "red", 20, 20));
  ASSERT_TRUE(tools::make_noise_png(noise, 48, 48));  // more than any padding: the tag grows
  const std::string path = dir.file(std::string("f.") + GetParam().ext);
  ASSERT_TRUE(GetParam().make(path, png));
  const std::string md5 = tools::decoded_md5(path);
  ASSERT_FALSE(md5.empty());
  auto audio_chunks = [&](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const std::string& c : list)
      if (c.rfind("ID3 ", 0) != 0 && c.rfind("DIIN", 0) != 0) out.push_back(c);
    return out;
  };
  const std::vector<std::string> chunks_before = audio_chunks(structure(path));

  struct step {
    const char* what;
    std::string changes;
    std::vector<std::string> mutagen_has, mutagen_lacks;
    bool in_place;
    std::string title, artist;  // as TagLib reads them
  };
  const std::string big(300, 'g');
  const std::vector<step> steps = {
      {"first", R"({"tags":{"title":"Title one","artist":"X","genre":"Rock"}})",
       {"TIT2 ['Title one']", "TPE1 ['X']", "TCON ['Rock']"}, {}, false, "Title one", "X"},
      {"shrink", R"({"tags":{"title":"T","artist":null}})", {"TIT2 ['T']", "TCON ['Rock']"}, {"TPE1"}, true, "T", ""},
      {"keep", R"({"tags":{"title":"U"}})", {"TIT2 ['U']", "TCON ['Rock']"}, {"TPE1"}, true, "U", ""},
      {"grow",
       R"({"tags":{"title":")" + big + R"("},"pictures":[)" + (GetParam().kept.empty() ? "" : R"({"keep":0},)") +
           R"({"file":")" + noise + R"(","type":4}]})",
       {"TIT2 ['" + big + "']", "TCON ['Rock']", "APIC 4 image/png " + std::to_string(read_file(noise).size())},
       {"TPE1"}, false, big, ""},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    const uint64_t ino = tools::inode_of(path);
    ASSERT_EQ(id3_update(path.c_str(), s.changes.c_str()), 0) << id3_last_error();
    if (s.in_place) {
      EXPECT_EQ(tools::inode_of(path), ino) << "not written in place";
    }
    EXPECT_EQ(tools::decoded_md5(path), md5);
    EXPECT_EQ(tools::ffprobe_errors(path), "");
    EXPECT_EQ(audio_chunks(structure(path)), chunks_before);
    const std::vector<std::string> m = tools::mutagen_id3_view(path, true);
    for (const std::string& line : s.mutagen_has) EXPECT_TRUE(has_line(m, line)) << line << " not in\n" << joined(m);
    for (const std::string& line : GetParam().kept) EXPECT_TRUE(has_prefix(m, line)) << line << " not in\n" << joined(m);
    for (const std::string& id : s.mutagen_lacks)
      for (const std::string& line : m) EXPECT_NE(line.rfind(id + " ", 0), 0u) << line;
    EXPECT_EQ(taglib_title_artist(path), s.title + "\n" + (s.artist.empty() ? "" : s.artist + "\n"));
    if (GetParam().ffprobe_title) {
      EXPECT_EQ(tools::ffprobe_tags(path)["title"], s.title);
    }
    const std::string json = read_all(path);
    EXPECT_HAS(json, R"("title":[")" + s.title + "\"]");
    EXPECT_FALSE(contains(json, "damage")) << json;
  }
}

const dsd_case dsd_cases[] = {
    {"dsf_mutagen_v24", "dsf",
     [](const std::string& p, const std::string& png) {
       testutil::write_file(p, built_dsf());
       return tools::mutagen_add_id3(p, 4, png);
     },
     {"TALB ['Record']", "TXXX:MY FIELD ['kept']", "APIC 3 image/png"}, true},
    {"dsf_untagged", "dsf", [](const std::string& p, const std::string&) {
       testutil::write_file(p, built_dsf());
       return true;
     },
     {}, true},
    {"dff_mutagen_v23_and_diin", "dff",
     [](const std::string& p, const std::string& png) {
       testutil::write_file(p, built_dff({dffb::diin({{"DITI", "Old"}, {"DIAR", "Someone"}}),
                                          dffb::chunk("MANF", testutil::str_bytes("maker"))}));
       return tools::mutagen_add_id3(p, 3, png);
     },
     {"TALB ['Record']", "TXXX:MY FIELD ['kept']"}, true},
    {"dff_untagged", "dff", [](const std::string& p, const std::string&) {
       testutil::write_file(p, built_dff());
       return true;
     },
     {}, false},
};
INSTANTIATE_TEST_SUITE_P(Files, LosslessDsdUpdate, testing::ValuesIn(dsd_cases),
                         [](const testing::TestParamInfo<dsd_case>& i) { return std::string(i.param.name); });

// ---- damage ------------------------------------------------------------------------

TEST(LosslessDsd, DamagedFilesAreReadButNotWritten) {
  scratch_dir dir;
  const std::string tagged = dir.file("tagged.dsf");
  testutil::write_file(tagged, built_dsf());
  ASSERT_TRUE(tools::sh(std::string(tools::system_python) +
                        " -c \"import mutagen, sys; from mutagen.id3 import TIT2; f = mutagen.File(sys.argv[1]); "
                        "f.add_tags(); f.tags.add(TIT2(encoding=3, text=['Old'])); f.save()\" " +
                        shell_quote(tagged)));
  const bytes good = read_file(tagged);
  bytes dsf_size = good;
  dsf_size[12] ^= 1;  // the file size the DSD chunk states
  const bytes dff = built_dff({dffb::diin({{"DITI", "Old"}})});
  bytes dff_size = dff;
  dff_size[11] ^= 2;  // the FRM8 size
  struct row {
    const char* name;
    bytes file;
    const char* error;
  };
  const row rows[] = {
      {"size.dsf", dsf_size, "cannot update: damaged file: DSD chunk says"},
      {"cut.dsf", bytes(good.begin(), good.end() - 7), "cannot update: damaged file: DSD chunk says"},
      {"size.dff", dff_size, "cannot update: damaged file: FRM8 size says"},
      {"cut.dff", bytes(dff.begin(), dff.end() - 3), "cannot update: damaged file: chunk 'DIIN' runs past"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.file(r.name);
    testutil::write_file(path, r.file);
    const std::string json = read_all(path);
    EXPECT_HAS(json, R"("sample_rate":2822400)");
    EXPECT_HAS(json, R"("damage":")");
    if (std::string(r.name) != "cut.dff") {
      EXPECT_HAS(json, R"("title":["Old"])");
    }
    EXPECT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"New"}})"), -1);
    EXPECT_EQ(std::string(id3_last_error()).rfind(r.error, 0), 0u) << id3_last_error();
    EXPECT_EQ(read_file(path), r.file);
    EXPECT_EQ(testutil::list_dir(dir.path()).size(), 2u + size_t(&r - rows));  // no temporary left
  }
}

}  // namespace
