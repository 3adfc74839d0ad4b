// Chapters, synced lyrics, play counts and legacy code pages: files made
// by ffmpeg, metaflac and mutagen read as ffprobe and mutagen read them;
// chapters written through id3_update read back by both with the same
// times and titles and the audio decoding as before; the byte fixtures
// that show each parser's edge (a CHAP cut short, a SYLT line without its
// time, counters past 32 and 64 bits, the old "start-->end" form); texts
// in cp932, cp1251 and cp1252 read as iconv reads their bytes; APEv1
// texts in a code page, and written again as the UTF-8 of APEv2.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ape_builder.h"
#include "dsd_builder.h"
#include "flac_builder.h"
#include "id3_builder.h"
#include "formats/format.h"
#include "model/document.h"
#include "mirelune_id3.h"
#include "testutil.h"
#include "tools.h"
#include "tags/vorbis/vorbis_comments.h"

namespace {

using namespace mirelune::lossless;
using id3b::frame;
using testutil::bytes;
using testutil::cat;
using testutil::scratch_dir;
using testutil::shell_quote;
using testutil::str_bytes;

// ---- helpers -----------------------------------------------------------------

// A chapter as the tests compare them: start, end (-1 none) and title.
struct seen {
  long long start = 0, end = -1;
  std::string title;
  bool operator==(const seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const seen& s) {
  return o << "{" << s.start << ", " << s.end << ", \"" << s.title << "\"}";
}
using seen_list = std::vector<seen>;

// The JSON document of a read, parsed; null on failure (with the message).
struct json {
  yyjson_doc* d = nullptr;
  explicit json(const std::string& text) { d = yyjson_read(text.data(), text.size(), 0); }
  ~json() { yyjson_doc_free(d); }
  json(const json&) = delete;
  yyjson_val* root() const { return yyjson_doc_get_root(d); }
  yyjson_val* get(const char* k) const { return yyjson_obj_get(root(), k); }
};

std::string read_doc(const std::string& path, const char* options = nullptr) {
  char* t = options ? id3_read_all_with(path.c_str(), options) : id3_read_all(path.c_str());
  if (!t) return std::string("FAILED: ") + id3_last_error();
  std::string s = t;
  id3_free_string(t);
  return s;
}

// Our chapters, with ends where the document has them.
seen_list ours(const std::string& path) {
  json j(read_doc(path));
  seen_list out;
  yyjson_val* list = j.d ? j.get("chapters") : nullptr;
  size_t i, n;
  yyjson_val* c;
  yyjson_arr_foreach(list, i, n, c) {
    yyjson_val* end = yyjson_obj_get(c, "end_ms");
    out.push_back({(long long)yyjson_get_sint(yyjson_obj_get(c, "start_ms")),
                   yyjson_is_null(end) ? -1 : (long long)yyjson_get_sint(end),
                   yyjson_get_str(yyjson_obj_get(c, "title"))});
  }
  return out;
}

// ffprobe's chapters, in milliseconds.
seen_list ffprobe_chapters(const std::string& path) {
  std::string out;
  tools::sh("ffprobe -v error -show_chapters -of json " + shell_quote(path), &out);
  json j(out);
  seen_list s;
  size_t i, n;
  yyjson_val* c;
  yyjson_arr_foreach(j.d ? j.get("chapters") : nullptr, i, n, c) {
    auto ms = [&](const char* k) { return (long long)(std::stod(yyjson_get_str(yyjson_obj_get(c, k))) * 1000 + 0.5); };
    yyjson_val* tags = yyjson_obj_get(c, "tags");
    const char* title = tags ? yyjson_get_str(yyjson_obj_get(tags, "title")) : nullptr;
    s.push_back({ms("start_time"), ms("end_time"), title ? title : ""});
  }
  return s;
}

// Starts and titles only, for stores that keep no ends (ffprobe then
// shows the next start or the file's end).
seen_list starts(seen_list l) {
  for (seen& s : l) s.end = -1;
  return l;
}

// mutagen's chapters: ID3 CHAP frames (start, end, TIT2) or MP4's chpl
// (start, title).
seen_list mutagen_chapters(const std::string& path) {
  std::string out;
  const char* prog = R"(
import sys, mutagen
f = mutagen.File(sys.argv[1])
if hasattr(f, 'chapters'):
    for c in f.chapters:
        print('%d\t-1\t%s' % (round(c.start * 1000), c.title))
else:
    for c in sorted(f.tags.getall('CHAP'), key=lambda c: c.start_time):
        t = c.sub_frames.get('TIT2')
        print('%d\t%d\t%s' % (c.start_time, c.end_time, t.text[0] if t else ''))
)";
  tools::python(prog, {path}, &out);
  seen_list s;
  size_t at = 0;
  while (at < out.size()) {
    const size_t nl = out.find('\n', at);
    const std::string line = out.substr(at, nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    s.push_back({std::stoll(line.substr(0, a)), std::stoll(line.substr(a + 1, b - a - 1)), line.substr(b + 1)});
  }
  return s;
}

int update(const std::string& path, const std::string& changes) {
  const int rc = id3_update(path.c_str(), changes.c_str());
  EXPECT_EQ(rc, 0) << changes << ": " << id3_last_error();
  return rc;
}

std::string refused(const std::string& path, const std::string& changes) {
  const bytes before = testutil::read_file(path);
  if (id3_update(path.c_str(), changes.c_str()) == 0) return "updated";
  EXPECT_EQ(testutil::read_file(path), before) << "a refused update changed the file";
  return id3_last_error();
}

const char ffmetadata[] =
    ";FFMETADATA1\ntitle=Book\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Chapter One\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=3000\ntitle=Chapter \xc3\xa9 Two\n";

// A three-second tone in `codec` with the chapters of `ffmetadata` mapped
// in; `extra` goes to ffmpeg before the output.
bool ffmpeg_chaptered(const scratch_dir& dir, const std::string& out, const std::string& codec,
                      const std::string& extra = "") {
  testutil::write_file(dir.file("meta.txt"), str_bytes(ffmetadata));
  return tools::sh("ffmpeg -v error -y -f lavfi -i sine=d=3 -i " + shell_quote(dir.file("meta.txt")) +
                   " -map 0 -map_metadata 1 -map_chapters 1 -c:a " + codec + " -fflags +bitexact " + extra + " " +
                   shell_quote(out));
}

const seen_list two = {{0, 1500, "Chapter One"}, {1500, 3000, "Chapter \xc3\xa9 Two"}};

// ---- reading what other tools wrote -----------------------------------------

TEST(ChaptersInterop, FilesOfFfmpegAndMetaflacReadAsFfprobeReadsThem) {
  if (!tools::require_all()) return;
  scratch_dir dir;
  struct made {
    const char* name;
    const char* codec;
    const char* extra;
    bool ends;  // the store keeps each chapter's end
  };
  const made files[] = {
      {"v24.mp3", "libmp3lame", "", true},
      {"v23.mp3", "libmp3lame", "-id3v2_version 3", true},
      {"moov_last.m4b", "aac", "", true},
      {"moov_first.m4b", "aac", "-movflags +faststart", true},
      {"a.opus", "libopus", "", false},
      {"a.mka", "flac", "", true},
  };
  for (const made& m : files) {
    const std::string path = dir.file(m.name);
    ASSERT_TRUE(ffmpeg_chaptered(dir, path, m.codec, m.extra)) << m.name;
    const seen_list probe = ffprobe_chapters(path);
    ASSERT_EQ(probe.size(), 2u) << m.name;
    EXPECT_EQ(m.ends ? ours(path) : starts(ours(path)), m.ends ? probe : starts(probe)) << m.name;
  }
  EXPECT_EQ(ours(dir.file("v24.mp3")), two);
  EXPECT_EQ(mutagen_chapters(dir.file("v23.mp3")), two);
  // mutagen reads MP4's chpl list, which ffmpeg writes beside its chapter track.
  EXPECT_EQ(starts(mutagen_chapters(dir.file("moov_last.m4b"))), starts(two));
  EXPECT_HAS(read_doc(dir.file("moov_last.m4b")), "\"chapter_stores\":\"track+chpl\"");
  EXPECT_HAS(read_doc(dir.file("v24.mp3")), R"("toc":[{"id":"toc","top_level":true,"ordered":true,"children":["ch0","ch1"]}])");
  // The chapter frames are no native fields any more.
  EXPECT_FALSE(testutil::contains(read_doc(dir.file("v24.mp3")), "\"CHAP\""));

  // Matroska chapters as mkvpropedit sets them from an OGM-style list:
  // starts only, which ffprobe ends at the next start.
  if (testutil::require_tool("mkvpropedit", "mkvtoolnix")) {
    const std::string mka = dir.file("a.mka");
    testutil::write_file(dir.file("ogm.txt"), str_bytes("CHAPTER01=00:00:00.000\nCHAPTER01NAME=Eins\n"
                                                        "CHAPTER02=00:00:02.000\nCHAPTER02NAME=Zwei \xc3\xa4\n"));
    ASSERT_TRUE(tools::sh("mkvpropedit -q " + shell_quote(mka) + " --chapters " + shell_quote(dir.file("ogm.txt"))));
    EXPECT_EQ(ours(mka), (seen_list{{0, -1, "Eins"}, {2000, -1, "Zwei \xc3\xa4"}}));
    EXPECT_EQ(starts(ffprobe_chapters(mka)), starts(ours(mka)));
  }

  // FLAC: the comments as metaflac sets them, the old end form among them.
  const std::string flac = dir.file("a.flac");
  ASSERT_TRUE(tools::flac_metaflac(flac, {"CHAPTER000=00:00:00.000", "CHAPTER000NAME=One",
                                          "CHAPTER001=00:00:01.250-->00:00:02.000", "CHAPTER001NAME=Two",
                                          "CHAPTER001URL=http://example.org/two", "TITLE=Book"},
                                   {}, 3.0));
  EXPECT_EQ(ours(flac), (seen_list{{0, 1250, "One"}, {1250, 2000, "Two"}}));
  EXPECT_EQ(starts(ours(flac)), starts(ffprobe_chapters(flac)));
  const std::string doc = read_doc(flac);
  EXPECT_HAS(doc, R"("id":"001","start_ms":1250,"end_ms":2000,"title":"Two","url":"http://example.org/two")");
  EXPECT_FALSE(testutil::contains(doc, "CHAPTER")) << doc;
  EXPECT_HAS(doc, R"("tags":{"title":["Book"]})");
}

// mutagen's CHAP/CTOC with every sub-frame the document shows; one
// chapter's title changed, every other frame reads in mutagen as before.
TEST(ChaptersInterop, MutagenChaptersKeepTheirSubFramesByteForByte) {
  if (!tools::require_all()) return;
  scratch_dir dir;
  ASSERT_TRUE(tools::make_png(dir.file("c.png"), "red", 4, 3));
  const char* make = R"(
import sys
from mutagen.id3 import ID3, CHAP, CTOC, CTOCFlags, TIT2, TIT3, WXXX, APIC, TXXX
path, version, png = sys.argv[1], int(sys.argv[2]), sys.argv[3]
t = ID3()
t.add(TIT2(encoding=1, text=['Book']))
t.add(CTOC(element_id='toc', flags=CTOCFlags.TOP_LEVEL | CTOCFlags.ORDERED,
           child_element_ids=['intro', 'body'], sub_frames=[TIT2(encoding=1, text=['Contents'])]))
t.add(CHAP(element_id='intro', start_time=0, end_time=1000, start_offset=10, end_offset=20,
           sub_frames=[TIT2(encoding=1, text=['Intro \u00e9']), TIT3(encoding=1, text=['The start']),
                       WXXX(encoding=0, desc='', url='http://example.org/i'),
                       APIC(encoding=0, mime='image/png', type=3, desc='pic', data=open(png, 'rb').read()),
                       TXXX(encoding=1, desc='kept', text=['x'])]))
t.add(CHAP(element_id='body', start_time=1000, end_time=3000, start_offset=0xffffffff,
           end_offset=0xffffffff, sub_frames=[TIT2(encoding=1, text=['Body'])]))
t.save(path, v2_version=version)
)";
  const char* dump = R"(
import sys
from mutagen.id3 import ID3
for f in sorted(ID3(sys.argv[1]).values(), key=lambda f: f.HashKey):
    print('%s\t%r' % (f.HashKey, f))
)";
  for (int version : {3, 4}) {
    const std::string path = dir.file("m" + std::to_string(version) + ".mp3");
    ASSERT_TRUE(tools::ffmpeg_plain_mp3(path, 3.0));
    ASSERT_TRUE(tools::python(make, {path, std::to_string(version), dir.file("c.png")}));
    const std::string doc = read_doc(path);
    EXPECT_HAS(doc, R"({"id":"intro","start_ms":0,"end_ms":1000,"title":"Intro é","url":"http://example.org/i","subtitle":"The start","pictures":[{"type":3,"mime":"image/png","description":"pic",)");
    EXPECT_HAS(doc, R"("toc":[{"id":"toc","top_level":true,"ordered":true,"children":["intro","body"],"title":"Contents"}])");
    std::string before, after;
    ASSERT_TRUE(tools::python(dump, {path}, &before));
    const std::string md5 = tools::decoded_md5(path);
    // The document's chapters fed back with one title changed.
    json j(doc);
    yyjson_mut_doc* m = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val* root = yyjson_mut_obj(m);
    yyjson_mut_doc_set_root(m, root);
    yyjson_mut_val* list = yyjson_val_mut_copy(m, j.get("chapters"));
    yyjson_mut_val* body = yyjson_mut_arr_get(list, 1);
    yyjson_mut_obj_put(body, yyjson_mut_str(m, "title"), yyjson_mut_str(m, "Body, renamed"));
    yyjson_mut_obj_add_val(m, root, "chapters", list);
    char* changes = yyjson_mut_write(m, 0, nullptr);
    update(path, changes);
    std::free(changes);
    yyjson_mut_doc_free(m);
    ASSERT_TRUE(tools::python(dump, {path}, &after));
    auto line = [](const std::string& all, const std::string& key) {
      const size_t at = all.find(key + "\t");
      return at == std::string::npos ? std::string() : all.substr(at, all.find('\n', at) - at);
    };
    for (const char* k : {"CHAP:intro", "CTOC:toc", "TIT2"}) {
      EXPECT_FALSE(line(before, k).empty()) << k;
      EXPECT_EQ(line(after, k), line(before, k)) << k << " v2." << version;
    }
    EXPECT_HAS(line(after, "CHAP:body"), "Body, renamed");
    EXPECT_HAS(line(after, "CHAP:body"), "start_time=1000, end_time=3000");
    EXPECT_EQ(tools::decoded_md5(path), md5);
  }
}

// ---- writing -------------------------------------------------------------------

TEST(ChaptersInterop, WrittenChaptersReadBackInFfprobeAndMutagen) {
  if (!tools::require_all()) return;
  scratch_dir dir;
  struct target {
    const char* name;
    const char* codec;
    const char* extra;
    bool ends, mutagen;
  };
  const target targets[] = {
      {"v24.mp3", "libmp3lame", "", true, true},
      {"v23.mp3", "libmp3lame", "-id3v2_version 3", true, true},
      {"moov_last.m4b", "aac", "", true, true},
      {"moov_first.m4b", "aac", "-movflags +faststart", true, true},
      {"a.flac", "flac", "", false, false},
      {"a.ogg", "libvorbis", "", false, false},
      {"a.opus", "libopus", "", false, false},
      {"a.mka", "flac", "", true, false},
      {"a.webm", "libopus", "", true, false},
      // An ID3 chunk made for them.
      {"a.wav", "pcm_s16le", "", true, true},
      {"a.aiff", "pcm_s16be", "", true, true},
  };
  // Short titles fit an MP4 chapter track's old samples; long ones go to
  // a new mdat at the end.
  const std::string long_title(60, 'x');
  const std::vector<std::pair<std::string, seen_list>> lists = {
      {R"([{"start_ms":0,"title":"A"},{"start_ms":1200,"title":"B \u00e9"}])",
       {{0, 1200, "A"}, {1200, -2, "B \xc3\xa9"}}},
      {R"([{"start_ms":0,"title":"Intro"},{"start_ms":1000,"title":"Mitte \u00e4"},{"start_ms":2250,"title":"End"}])",
       {{0, 1000, "Intro"}, {1000, 2250, "Mitte \xc3\xa4"}, {2250, -2, "End"}}},
      {R"([{"start_ms":0,"title":")" + long_title + R"("},{"start_ms":500,"end_ms":3000,"title":"Two"}])",
       {{0, 500, long_title}, {500, 3000, "Two"}}},
  };
  for (const target& t : targets) {
    const std::string path = dir.file(t.name);
    ASSERT_TRUE(ffmpeg_chaptered(dir, path, t.codec, t.extra)) << t.name;
    const std::string md5 = tools::decoded_md5(path);
    for (const auto& [changes, want] : lists) {
      const uint64_t size = testutil::read_file(path).size();
      if (update(path, "{\"chapters\":" + changes + "}") != 0) continue;
      // Two short titles fit the samples of ffmpeg's two: the moov in
      // front grows into nothing, the file keeps its length.
      if (&changes == &lists[0].first && std::string(t.name) == "moov_first.m4b") {
        EXPECT_EQ(testutil::read_file(path).size(), size);
      }
      // A last chapter without an end (-2) ends with the audio, as the
      // format counts it.
      seen_list want_here = want;
      if (want_here.back().end == -2) {
        json j(read_doc(path));
        want_here.back().end = yyjson_get_sint(yyjson_obj_get(j.get("audio"), "duration_ms"));
      }
      EXPECT_EQ(t.ends ? ours(path) : starts(ours(path)), t.ends ? want_here : starts(want_here)) << t.name;
      EXPECT_EQ(starts(ffprobe_chapters(path)), starts(want_here)) << t.name;
      if (t.ends) { EXPECT_EQ(ffprobe_chapters(path), want_here) << t.name; }
      if (t.mutagen) {
        const seen_list m = mutagen_chapters(path);
        const bool mp4 = std::string(t.name).find(".m4b") != std::string::npos;
        EXPECT_EQ(mp4 ? starts(m) : m, mp4 ? starts(want_here) : want_here) << t.name;
      }
      EXPECT_EQ(tools::decoded_md5(path), md5) << t.name;
      EXPECT_EQ(tools::ffprobe_errors(path), "") << t.name;
    }
    if (std::string(t.name) == "a.mka" && testutil::require_tool("mkvextract", "mkvtoolnix")) {
      std::string xml;
      ASSERT_TRUE(tools::sh("mkvextract " + shell_quote(path) + " chapters -", &xml));
      EXPECT_HAS(xml, "<ChapterString>Two</ChapterString>");
      EXPECT_HAS(xml, "<ChapterTimeStart>00:00:00.500000000</ChapterTimeStart>");
    }
    // The same list again writes nothing.
    const bytes now = testutil::read_file(path);
    update(path, "{\"chapters\":" + lists.back().first + "}");
    EXPECT_EQ(testutil::read_file(path), now) << t.name;
    // [] removes them.
    update(path, R"({"chapters":[]})");
    EXPECT_TRUE(ffprobe_chapters(path).empty()) << t.name;
    EXPECT_TRUE(ours(path).empty()) << t.name;
    EXPECT_EQ(tools::decoded_md5(path), md5) << t.name;
  }
  if (HasFailure()) return;
  // A file without chapters gets them: MP3 a CTOC and CHAP frames, MP4 a chpl list.
  for (const char* name : {"new.mp3", "new.m4a"}) {
    const std::string path = dir.file(name);
    ASSERT_TRUE(tools::sh("ffmpeg -v error -y -f lavfi -i sine=d=2 -c:a " +
                          std::string(name[5] == 'p' ? "libmp3lame" : "aac") + " " + shell_quote(path)));
    update(path, R"({"chapters":[{"start_ms":0,"title":"A"},{"start_ms":800,"title":"B"}]})");
    EXPECT_EQ(starts(ffprobe_chapters(path)), (seen_list{{0, -1, "A"}, {800, -1, "B"}})) << name;
    EXPECT_EQ(starts(mutagen_chapters(path)), (seen_list{{0, -1, "A"}, {800, -1, "B"}})) << name;
  }
}

TEST(Chapters, MembersLeftOutKeepTheOldChaptersAndNewOnesGetIds) {
  scratch_dir dir;
  const std::string path = dir.file("a.mp3");
  const bytes chap = cat({str_bytes("one"), bytes{0}, testutil::be(0, 4), testutil::be(900, 4),
                          testutil::repeat(0xff, 8), id3b::frame_bytes(4, {"TIT2", id3b::utf8_text("First")}),
                          id3b::frame_bytes(4, {"WXXX", id3b::described(3, "", "http://a/")})});
  testutil::write_file(path, cat({id3b::id3v24({{"CHAP", chap}}), testutil::repeat(0, 64),
                                  bytes{0xff, 0xfb, 0x90, 0x64}, testutil::repeat(0x55, 400)}));
  update(path, R"({"chapters":[{"id":"one","start_ms":100},{"start_ms":900,"title":"Second"}]})");
  const std::string doc = read_doc(path);
  EXPECT_HAS(doc, R"([{"id":"one","start_ms":100,"end_ms":900,"title":"First","url":"http://a/"},{"id":"ch0","start_ms":900,)");
  EXPECT_HAS(doc, R"("toc":[{"id":"toc","top_level":true,"ordered":true,"children":["one","ch0"]}])");
  // A table of contents given is written as given.
  update(path, R"({"toc":[{"id":"top","top_level":true,"ordered":false,"children":["part"]},)"
               R"({"id":"part","children":["ch0","one"],"title":"Part"}]})");
  EXPECT_HAS(read_doc(path), R"("toc":[{"id":"top","top_level":true,"ordered":false,"children":["part"]},{"id":"part","top_level":false,"ordered":false,"children":["ch0","one"],"title":"Part"}])");
  // The dry run's report shows the chapters before and after.
  char* rep = id3_update_report(path.c_str(), R"({"chapters":[{"id":"one","start_ms":0}],"options":{"dry_run":true}})");
  ASSERT_NE(rep, nullptr) << id3_last_error();
  const std::string report = rep;
  id3_free_string(rep);
  EXPECT_HAS(report, R"("chapters":{"old":[{"id":"one","start_ms":100,)");
  EXPECT_HAS(report, R"("new":[{"id":"one","start_ms":0,"end_ms":900,"title":"First")");
  EXPECT_HAS(report, R"("toc":{"old":)");
}

// DSF keeps its ID3 tag at the end, DSDIFF in a chunk: the same frames.
TEST(Chapters, DsdFilesCarryThemInTheirId3Tag) {
  scratch_dir dir;
  const bytes chap = cat({str_bytes("c"), bytes{0}, testutil::be(0, 4), testutil::be(40, 4), testutil::repeat(0xff, 8),
                          id3b::frame_bytes(4, {"TIT2", id3b::utf8_text("DSD")})});
  dsfb::layout l;
  l.tag = id3b::id3v24({{"CHAP", chap}});
  const std::string path = dir.file("a.dsf");
  testutil::write_file(path, dsfb::dsf(l));
  EXPECT_HAS(read_doc(path), R"("chapters":[{"id":"c","start_ms":0,"end_ms":40,"title":"DSD","url":""}])");
  update(path, R"({"chapters":[{"id":"c","start_ms":0,"end_ms":20,"title":"New"},{"start_ms":20,"end_ms":40}]})");
  EXPECT_EQ(ours(path), (seen_list{{0, 20, "New"}, {20, 40, ""}}));
  const std::string dff = dir.file("a.dff");
  testutil::write_file(dff, dffb::dff({dffb::fver(), dffb::prop(2822400, 2), dffb::dsd(4096)}));
  update(dff, R"({"chapters":[{"start_ms":0,"title":"One"}]})");
  EXPECT_EQ(starts(ours(dff)), (seen_list{{0, -1, "One"}}));
}

TEST(Chapters, RefusedWithTheFileUntouched) {
  scratch_dir dir;
  const std::string mp3 = dir.file("a.mp3"), flac = dir.file("a.flac");
  testutil::write_file(mp3, cat({id3b::id3v24({{"TIT2", id3b::utf8_text("T")}}), bytes{0xff, 0xfb, 0x90, 0x64},
                                 testutil::repeat(0x55, 400)}));
  testutil::write_file(flac, flacb::flac({flacb::streaminfo(), flacb::vorbis_comment({"TITLE=T"}, true)}, testutil::repeat(0x11, 64)));
  const std::pair<std::string, std::string> cases[] = {
      {R"({"chapters":[{"title":"x"}]})", "chapter 0 needs \"start_ms\""},
      {R"({"chapters":[{"start_ms":5,"end_ms":4}]})", "chapter 0 ends before it starts"},
      {R"({"chapters":[{"id":"a","start_ms":0},{"id":"a","start_ms":1}]})", "chapter id 'a' given twice"},
      {R"({"chapters":[{"start_ms":0,"colour":"red"}]})", "chapter 0: unknown member 'colour'"},
      {R"({"chapters":[{"id":"\u4e00","start_ms":0}]})",
       "cannot update: chapter id '\xe4\xb8\x80' is not a Latin-1 text, as an ID3 element id is"},
      {R"({"toc":[{"id":"t","children":["nothing"]}]})",
       "cannot update: toc entry 't' lists 'nothing', which is no chapter or toc entry"},
      {R"({"synced_lyrics":[{"lang":"en","lines":[]}]})", "synced_lyrics 0: lang takes a three-letter language code"},
      {R"({"options":{"latin1_as":"no-such-page"}})",
       "option 'latin1_as' takes the iconv name of a code page that keeps ASCII (\"cp1251\", \"cp932\" ...)"},
      {R"({"options":{"latin1_as":"UTF-16"}})",
       "option 'latin1_as' takes the iconv name of a code page that keeps ASCII (\"cp1251\", \"cp932\" ...)"},
      {R"({"options":{"reencode":true}})", "option 'reencode' needs the code page the texts are in: give 'latin1_as'"},
  };
  for (const auto& [changes, message] : cases) EXPECT_EQ(refused(mp3, changes), message) << changes;
  EXPECT_EQ(refused(flac, R"({"chapters":[{"id":"a","start_ms":0}],"toc":[{"id":"t","children":[]}]})"),
            "cannot update: Vorbis comments hold no table of contents (give \"chapters\" alone)");
  EXPECT_EQ(refused(flac, R"({"synced_lyrics":[{"lines":[{"time_ms":0,"text":"la"}]}]})"),
            "cannot update: a FLAC file has no synced lyrics (SYLT is ID3's); lyrics with times in their text go "
            "under tags.lyrics");
  // A flat table of contents (a document of another format fed back) is
  // no table of contents to refuse.
  update(flac, R"({"chapters":[{"id":"a","start_ms":0}],"toc":[{"id":"t","top_level":true,"children":["a"]}]})");
  EXPECT_EQ(ours(flac), (seen_list{{0, -1, ""}}));
}

// ---- synced lyrics ---------------------------------------------------------------

TEST(SyncedLyricsInterop, RoundTripWithMutagen) {
  if (!tools::require_all()) return;
  scratch_dir dir;
  const char* make = R"(
import sys
from mutagen.id3 import ID3, SYLT
path, version = sys.argv[1], int(sys.argv[2])
t = ID3()
t.add(SYLT(encoding=1 if version == 3 else 3, lang='deu', format=2, type=1, desc='Lied',
           text=[('Eins \u00fc', 0), ('Zwei', 1250)]))
t.add(SYLT(encoding=0, lang='eng', format=1, type=5, desc='chords', text=[('Am', 10), ('G', 400)]))
t.save(path, v2_version=version)
)";
  const char* dump = R"(
import sys
from mutagen.id3 import ID3
for f in ID3(sys.argv[1]).getall('SYLT'):
    print(f.lang, f.format, int(f.type), f.desc, f.text)
)";
  for (int version : {3, 4}) {
    const std::string path = dir.file("s" + std::to_string(version) + ".mp3");
    ASSERT_TRUE(tools::ffmpeg_plain_mp3(path));
    ASSERT_TRUE(tools::python(make, {path, std::to_string(version)}));
    const std::string doc = read_doc(path);
    // In file order, as mutagen saved them.
    EXPECT_HAS(doc, R"({"lang":"deu","description":"Lied","content_type":1,"timestamp_format":2,"lines":[{"time_ms":0,"text":"Eins ü"},{"time_ms":1250,"text":"Zwei"}]})");
    EXPECT_HAS(doc, R"({"lang":"eng","description":"chords","content_type":5,"timestamp_format":1,"lines":[{"time_ms":10,"text":"Am"},{"time_ms":400,"text":"G"}]})");
    EXPECT_FALSE(testutil::contains(doc, "\"SYLT\""));
    // Written from the same shape: the frame-based one stays in frames.
    update(path, R"({"synced_lyrics":[{"lang":"fra","description":"","content_type":1,"timestamp_format":2,)"
                 R"("lines":[{"time_ms":0,"text":"Un \u00e9"},{"time_ms":700,"text":"Deux"}]},)"
                 R"({"lang":"eng","description":"chords","content_type":5,"timestamp_format":1,)"
                 R"("lines":[{"time_ms":10,"text":"Am"},{"time_ms":400,"text":"G"}]}]})");
    std::string out;
    ASSERT_TRUE(tools::python(dump, {path}, &out));
    EXPECT_EQ(out, "fra 2 1  [('Un é', 0), ('Deux', 700)]\neng 1 5 chords [('Am', 10), ('G', 400)]\n")
        << "v2." << version;
  }
}

// ---- play counts ---------------------------------------------------------------

TEST(PlayCounts, PopmAndPcntCountersOfEveryLength) {
  struct counter_case {
    const char* id;
    bytes content;
    const char* native;  // the native entry the document shows
  };
  const bytes email = cat({str_bytes("me@x"), bytes{0}});
  const counter_case cases[] = {
      {"POPM", cat({email, bytes{196}}), R"("POPM:me@x":["196"])"},
      {"POPM", cat({email, bytes{1, 0, 0, 0, 7}}), R"("POPM:me@x":["1","7"])"},
      {"POPM", cat({email, bytes{1, 1, 0, 0, 0, 1}}), R"("POPM:me@x":["1","4294967297"])"},
      {"POPM", cat({email, bytes{9, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}),
       R"("POPM:me@x":["9","18446744073709551615"])"},
      {"POPM", cat({email, bytes{9, 1, 0, 0, 0, 0, 0, 0, 0, 0}}), R"("POPM:me@x":{"binary":15})"},
      {"PCNT", bytes{0, 0, 1, 0}, R"("PCNT":["256"])"},
      {"PCNT", bytes{0, 0, 0, 1, 0, 0, 0, 0}, R"("PCNT":["4294967296"])"},
      {"PCNT", bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}, R"("PCNT":{"binary":9})"},
  };
  scratch_dir dir;
  const std::string path = dir.file("a.mp3");
  const bytes audio = cat({bytes{0xff, 0xfb, 0x90, 0x64}, testutil::repeat(0x55, 400)});
  for (const counter_case& c : cases) {
    testutil::write_file(path, cat({id3b::id3v24({{c.id, c.content}}), audio}));
    EXPECT_HAS(read_doc(path), c.native);
  }
  // Set, then read by mutagen: a count past 32 bits takes five bytes.
  testutil::write_file(path, cat({id3b::id3v23({{"TIT2", id3b::latin1_text("t")}}), audio}));
  update(path, R"({"native":{"PCNT":"4294967301","POPM:me@x":["128","2"]}})");
  EXPECT_HAS(read_doc(path), R"("native":{"PCNT":["4294967301"],"POPM:me@x":["128","2"]})");
  if (!testutil::require_tool(tools::system_python, "python3-mutagen")) return;
  std::string out;
  ASSERT_TRUE(tools::python("import sys\nfrom mutagen.id3 import ID3\nt = ID3(sys.argv[1])\n"
                            "print(t['PCNT'].count, t['POPM:me@x'].rating, t['POPM:me@x'].count)",
                            {path}, &out));
  EXPECT_EQ(out, "4294967301 128 2\n");
  EXPECT_EQ(refused(path, R"({"native":{"PCNT":"x"}})"), "cannot update: native PCNT takes one play count, a whole number");
}

// ---- parsers at their edges --------------------------------------------------

TEST(ChapterParsers, DamagedElementsStayNativeFields) {
  const bytes audio = cat({bytes{0xff, 0xfb, 0x90, 0x64}, testutil::repeat(0x55, 400)});
  auto doc_of = [&](const std::vector<frame>& frames) {
    const bytes image = cat({id3b::id3v24(frames), audio});
    document d;
    EXPECT_EQ(mp3_read_all(image.data(), image.size(), &d, -1), 0);
    return d;
  };
  // Times cut short, an id without its end, a child list past the frame,
  // a line without its time, a SYLT without its descriptor's end.
  const std::pair<frame, const char*> cases[] = {
      {{"CHAP", cat({str_bytes("c"), bytes{0}, testutil::be(0, 4), testutil::be(10, 4)})}, "CHAP"},
      {{"CHAP", str_bytes("no terminator")}, "CHAP"},
      {{"CTOC", cat({str_bytes("t"), bytes{0, 3, 2}, str_bytes("a"), bytes{0}})}, "CTOC"},
      {{"SYLT", cat({bytes{3}, str_bytes("eng"), bytes{2, 1}, bytes{0}, str_bytes("la"), bytes{0}, bytes{0, 1}})},
       "SYLT"},
      {{"SYLT", cat({bytes{3}, str_bytes("eng"), bytes{2, 1}, str_bytes("desc")})}, "SYLT"},
  };
  for (const auto& [f, native] : cases) {
    const document d = doc_of({f});
    ASSERT_EQ(d.native.size(), 1u) << native;
    EXPECT_EQ(d.native[0].key, native);
    EXPECT_TRUE(d.native[0].binary);
    EXPECT_TRUE(d.chapters.empty() && d.toc.empty() && d.synced_lyrics.empty()) << native;
  }
  // An element that holds together but embeds a frame cut short keeps
  // the frames before it.
  const bytes chap = cat({str_bytes("c"), bytes{0}, testutil::be(5, 4), testutil::be(10, 4), testutil::repeat(0xff, 8),
                          id3b::frame_bytes(4, {"TIT2", id3b::utf8_text("Title")}), str_bytes("TIT3\x00\x00\x00\x7f")});
  const document d = doc_of({{"CHAP", chap}});
  ASSERT_EQ(d.chapters.size(), 1u);
  EXPECT_EQ(d.chapters[0].title, "Title");
  EXPECT_EQ(d.chapters[0].start_ms, 5);
}

TEST(ChapterParsers, VorbisChapterTimes) {
  struct time_case {
    const char* value;
    long long start, end;  // -2: not a chapter, the comment stays a field
  };
  const time_case cases[] = {
      {"00:00:01.500", 1500, -1},     {"01:02:03.004", 3723004, -1}, {"0:00:02", 2000, -1},
      {"00:00:01.5", 1500, -1},       {"00:00:01.123456", 1123, -1}, {"100:00:00.000", 360000000, -1},
      {"00:00:01.000-->00:00:02.500", 1000, 2500},                   {"00:61:00.000", -2, -2},
      {"1.5", -2, -2},                {"00:00:01.", -2, -2},         {"", -2, -2},
      {"00:00:01.000-->soon", -2, -2},
  };
  for (const time_case& c : cases) {
    vorbis::comment_list list;
    list.comments = {std::string("CHAPTER007=") + c.value, "CHAPTER007NAME=Name"};
    document d;
    vorbis::comments_to_document(list, &d, -1);
    if (c.start == -2) {
      EXPECT_TRUE(d.chapters.empty()) << c.value;
      EXPECT_EQ(d.native.size(), 2u) << c.value;
      continue;
    }
    ASSERT_EQ(d.chapters.size(), 1u) << c.value;
    EXPECT_EQ(d.chapters[0].id, "007");
    EXPECT_EQ(d.chapters[0].start_ms, c.start) << c.value;
    EXPECT_EQ(d.chapters[0].end_ms, c.end) << c.value;
    EXPECT_EQ(d.chapters[0].title, "Name");
    EXPECT_TRUE(d.native.empty()) << c.value;
  }
}

// ---- legacy code pages -------------------------------------------------------------

// What iconv makes of the bytes, as the library should.
std::string iconv_of(const scratch_dir& dir, const std::string& page, const std::string& raw) {
  testutil::write_file(dir.file("raw.txt"), str_bytes(raw));
  std::string out;
  tools::sh("iconv -f " + page + " -t UTF-8 " + shell_quote(dir.file("raw.txt")), &out);
  return out;
}

TEST(CodePages, LegacyTextsReadAsIconvReadsTheirBytes) {
  scratch_dir dir;
  const bytes audio = cat({bytes{0xff, 0xfb, 0x90, 0x64}, testutil::repeat(0x55, 400)});
  struct page_case {
    const char* page;
    std::string raw;  // the title's bytes in that page
  };
  const page_case pages[] = {
      {"CP932", "\x93\xfa\x96\x7b\x8c\xea\x83\x5e\x83\x43\x83\x67\x83\x8b"},  // 日本語タイトル
      {"CP1251", "\xcf\xf0\xe8\xe2\xe5\xf2 \xec\xe8\xf0"},                      // Привет мир
      {"CP1252", "Caf\xe9 \x93quoted\x94 \x80"},                                // Café “quoted” €
  };
  const std::string path = dir.file("a.mp3");
  for (const page_case& p : pages) {
    const std::string want = iconv_of(dir, p.page, p.raw);
    ASSERT_FALSE(want.empty()) << p.page;
    const std::string options = std::string(R"({"latin1_as":")") + p.page + "\"}";
    // ID3v1 alone.
    id3b::v1_fields v1;
    v1.title = p.raw;
    testutil::write_file(path, cat({audio, id3b::id3v1(v1)}));
    std::string title_json;
    {
      json j(read_doc(path, options.c_str()));
      ASSERT_NE(j.d, nullptr) << p.page;
      title_json = yyjson_get_str(yyjson_arr_get(yyjson_obj_get(j.get("tags"), "title"), 0));
    }
    EXPECT_EQ(title_json, want) << p.page;
    // ID3v2.3, encoding 0; an ID3v1 tag in another page beside it.
    id3b::v1_fields other;
    other.artist = "\xcf\xf0\xe8\xe2\xe5\xf2";
    testutil::write_file(path, cat({id3b::id3v23({{"TIT2", id3b::latin1_text(p.raw)}}), audio, id3b::id3v1(other)}));
    const std::string both = std::string(R"({"latin1_as":")") + p.page + R"(","id3v1_encoding":"CP1251"})";
    const std::string doc = read_doc(path, both.c_str());
    EXPECT_HAS(doc, "\"title\":[\"" + want + "\"]");
    EXPECT_HAS(doc, "\"artist\":[\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\"]");
  }
  // Without options nothing changes: Latin-1 as always.
  EXPECT_HAS(read_doc(path), "\"artist\":[\"\xc3\x8f\xc3\xb0\xc3\xa8\xc3\xa2\xc3\xa5\xc3\xb2\"]");
  EXPECT_EQ(read_doc(path, "{}"), read_doc(path));
  EXPECT_EQ(read_doc(path, R"({"latin1":"cp1251"})"),
            "FAILED: unknown read option 'latin1' (use \"latin1_as\" or \"id3v1_encoding\")");
  EXPECT_EQ(read_doc(path, R"({"latin1_as":"KOI-9000"})"),
            "FAILED: option 'latin1_as' takes the iconv name of a code page that keeps ASCII (\"cp1251\", \"cp932\" ...)");
  EXPECT_EQ(read_doc(path, "[1]"), "FAILED: read options must be a JSON object");
}

TEST(CodePages, AnUpdateReencodesOnlyWhenAsked) {
  scratch_dir dir;
  const std::string path = dir.file("a.mp3");
  const std::string raw = "\xcc\xee\xf1\xea\xe2\xe0";  // Москва in cp1251
  const std::string moskva = "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0";
  testutil::write_file(path, cat({id3b::id3v23({{"TIT2", id3b::latin1_text(raw)}, {"TALB", id3b::latin1_text("Plain")}}),
                                  bytes{0xff, 0xfb, 0x90, 0x64}, testutil::repeat(0x55, 400)}));
  // Another key changed: the legacy frame keeps its bytes, and the new
  // text (which Latin-1 would hold) is written as Unicode, so that it
  // reads back the same in the code page.
  update(path, R"({"tags":{"artist":"Caf\u00e9"},"options":{"latin1_as":"cp1251"}})");
  const bytes after = testutil::read_file(path);
  EXPECT_TRUE(testutil::contains(std::string(after.begin(), after.end()), raw));
  EXPECT_HAS(read_doc(path, R"({"latin1_as":"cp1251"})"), "\"title\":[\"" + moskva + "\"],\"album\":[\"Plain\"],\"artist\":[\"Café\"]");
  // Asked to, the legacy texts become Unicode: they read right without options.
  update(path, R"({"options":{"latin1_as":"cp1251","reencode":true}})");
  EXPECT_HAS(read_doc(path), "\"title\":[\"" + moskva + "\"],\"album\":[\"Plain\"],\"artist\":[\"Café\"]");
  const bytes now = testutil::read_file(path);
  update(path, R"({"options":{"latin1_as":"cp1251","reencode":true}})");
  EXPECT_EQ(testutil::read_file(path), now) << "nothing left to re-encode";
}

TEST(CodePages, RiffInfoInACodePage) {
  scratch_dir dir;
  const std::string path = dir.file("a.wav");
  ASSERT_TRUE(tools::sh("ffmpeg -v error -y -f lavfi -i sine=d=0.2 -c:a pcm_s16le -fflags +bitexact -map_metadata -1 " +
                        shell_quote(path)));
  // A LIST/INFO chunk with INAM in cp1251, appended as old Windows tools wrote it.
  bytes wav = testutil::read_file(path);
  const std::string nam = "\xcf\xf0\xe8\xe2\xe5\xf2";
  const bytes inam = cat({str_bytes("INAM"), testutil::le(nam.size() + 1, 4), str_bytes(nam), bytes{0, 0}});
  const bytes list = cat({str_bytes("LIST"), testutil::le(4 + inam.size(), 4), str_bytes("INFO"), inam});
  testutil::append(wav, list);
  const uint32_t riff = uint32_t(wav.size() - 8);
  for (int i = 0; i < 4; i++) wav[4 + size_t(i)] = uint8_t(riff >> (8 * i));
  testutil::write_file(path, wav);
  EXPECT_HAS(read_doc(path, R"({"latin1_as":"cp1251"})"), "\"title\":[\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\"]");
}

TEST(CodePages, ApeV1TextsInACodePageAndApeV2TextsAsUtf8) {
  scratch_dir dir;
  const std::string raw = "\xcf\xf0\xe8\xe2\xe5\xf2";  // Привет in cp1251
  const std::string want = iconv_of(dir, "CP1251", raw);
  ASSERT_EQ(want, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
  const std::string latin1 = "\xc3\x8f\xc3\xb0\xc3\xa8\xc3\xa2\xc3\xa5\xc3\xb2";  // the same bytes as Latin-1
  const std::string cafe = "Caf\xc3\xa9";                                                 // UTF-8 already
  const bytes frames = cat({bytes{0xff, 0xfb, 0x90, 0x64}, testutil::repeat(0x55, 400)});
  auto ape = [&](uint32_t version) {
    return apeb::apev2({apeb::text("Title", {raw}), apeb::text("Artist", {cafe})}, {.version = version});
  };
  // The file's own tag (WavPack), and one beside an ID3v2 tag (MP3): an
  // unrelated change leaves the APEv1 tag alone, a change of it rewrites
  // it as APEv2.
  struct file_case {
    const char* name;
    std::function<bytes(uint32_t)> make;
    const char* other_change;
    const char* ape_change;
  };
  const file_case files[] = {
      {"a.wv", [&](uint32_t v) { return cat({apeb::wavpack_file(), ape(v)}); }, nullptr,
       R"("tags":{"album":"New"})"},
      {"a.mp3",
       [&](uint32_t v) { return cat({id3b::id3v23({{"TALB", id3b::latin1_text("Plain")}}), frames, ape(v)}); },
       R"("tags":{"album":"New"})", R"("native":{"APE:MP3GAIN_MINMAX":"100,200"})"},
  };
  const char* page = R"({"latin1_as":"cp1251"})";
  for (const file_case& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(f.name);
    testutil::write_file(path, f.make(1000));
    // Latin-1 without a code page, as every text stored so; UTF-8 stays UTF-8.
    EXPECT_HAS(read_doc(path), "\"title\":[\"" + latin1 + "\"]");
    const std::string doc = read_doc(path, page);
    EXPECT_HAS(doc, "\"title\":[\"" + want + "\"]");
    EXPECT_HAS(doc, "\"artist\":[\"" + cafe + "\"]");
    // APEv2 defines its texts as UTF-8: no code page applies to them.
    testutil::write_file(path, f.make(2000));
    EXPECT_HAS(read_doc(path, page), "\"title\":[\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]");

    // Nothing asked of the APEv1 tag: its bytes stay.
    const bytes v1 = f.make(1000);
    testutil::write_file(path, v1);
    update(path, R"({"options":{"latin1_as":"cp1251"}})");
    if (f.other_change) update(path, std::string("{") + f.other_change + R"(,"options":{"latin1_as":"cp1251"}})");
    bytes now = testutil::read_file(path);
    EXPECT_TRUE(std::search(now.begin(), now.end(), v1.end() - 32, v1.end()) != now.end()) << "the APEv1 footer";
    // A change of the tag writes it as APEv2, the legacy text as what it
    // read as: right without options now.
    update(path, std::string("{") + f.ape_change + R"(,"options":{"latin1_as":"cp1251"}})");
    now = testutil::read_file(path);
    EXPECT_EQ(std::string(now.end() - 32, now.end() - 20), std::string("APETAGEX\xd0\x07\0\0", 12)) << "APEv2";
    EXPECT_HAS(read_doc(path), "\"title\":[\"" + want + "\"]");
    EXPECT_HAS(read_doc(path), "\"artist\":[\"" + cafe + "\"]");
    // Asked to re-encode, the tag is rewritten with nothing else changed,
    // and then has nothing left to re-encode.
    testutil::write_file(path, v1);
    update(path, R"({"options":{"latin1_as":"cp1251","reencode":true}})");
    EXPECT_HAS(read_doc(path), "\"title\":[\"" + want + "\"]");
    now = testutil::read_file(path);
    EXPECT_NE(now, v1);
    update(path, R"({"options":{"latin1_as":"cp1251","reencode":true}})");
    EXPECT_EQ(testutil::read_file(path), now);
  }
}

}  // namespace
