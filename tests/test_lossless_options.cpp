// The options of id3_update and the report of id3_update_report, end to
// end on byte fixtures: strip, padding and ID3v1 per format, strip_id3 on
// MP3, a dry run equal to the update it stands for, values stored in the
// closest form a format allows, and damage told for every format. Real
// tools (mutagen, TagLib, ffprobe, flac, metaflac, ffmpeg) read stripped and
// padded files made by ffmpeg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ape_builder.h"
#include "asf_builder.h"
#include "dsd_builder.h"
#include "ebml_builder.h"
#include "end_tag_builder.h"
#include "flac_builder.h"
#include "id3_builder.h"
#include "mirelune_id3.h"
#include "mp4_builder.h"
#include "ogg_builder.h"
#include "riff_builder.h"
#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::contains;
using testutil::flac_audio;
using testutil::read_all;
using testutil::mpeg_frames;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

// ---- fixtures ----------------------------------------------------------------

const bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                   0, 0, 0, 2, 0, 0, 0, 3, 8, 2, 0, 0, 0};

std::vector<id3b::frame> some_frames() {
  return {{"TIT2", id3b::latin1_text("Title")},
          {"TPE1", id3b::latin1_text("Artist")},
          {"TCON", id3b::latin1_text("(13)")},
          {"TXXX", id3b::described(0, "MY FIELD", "x")},
          {"APIC", id3b::apic(0, "image/png", {}, png)}};
}

// An MP3 carrying every kind of tag: ID3v2.3 in front, then the audio,
// APEv2, Lyrics3v2 and ID3v1.
bytes mp3_with_everything() {
  return testutil::cat({id3b::id3v23(some_frames(), {.padding = 64}), mpeg_frames(),
                        endb::apev2({{"Title", "ape title"}}), endb::lyrics3v2({{"LYR", "la la"}}),
                        id3b::id3v1({.title = "Title", .artist = "Artist", .comment = "v1 comment"})});
}

bytes flac_with_everything() {
  using namespace flacb;
  return testutil::cat({id3b::id3v24({{"TIT2", id3b::latin1_text("in front")}}),
                        flac({streaminfo(), vorbis_comment({"TITLE=Title", "ARTIST=Artist"}),
                              picture_block("image/png", png), padding(1000, true)},
                             flac_audio())});
}

bytes m4a_with_everything() {
  using namespace mp4b;
  const bytes moov = atom("moov", {atom("udta", {meta_atom({hdlr(), atom("ilst", {text_item(nam, "Title"),
                                                                                 text_item(art, "Artist"),
                                                                                 covr_item(png, 14)}),
                                                           free_atom(300)})})});
  return testutil::cat({ftyp(), moov, box("mdat", testutil::repeat(0x5a, 200))});
}

bytes wav_with_everything() {
  using namespace riffb;
  return wav({fmt(2, 44100, 16), info({{"INAM", "Title"}, {"ISFT", "a tool"}}), chunk("data", pcm(400)),
              chunk("id3 ", id3b::id3v24({{"TIT2", id3b::latin1_text("Title")},
                                          {"TPE1", id3b::latin1_text("Artist")}},
                                         {.padding = 100}))});
}

bytes aiff_with_everything() {
  using namespace riffb;
  return aiff({comm(2, 100, 16, 44100), chunk("NAME", testutil::str_bytes("Title"), true),
               chunk("SSND", ssnd(400), true),
               chunk("ID3 ", id3b::id3v23({{"TPE1", id3b::latin1_text("Artist")}}, {.padding = 50}), true)});
}

// Ogg FLAC: comments, a PICTURE block, a SEEKTABLE a strip keeps, padding.
bytes ogg_flac_with_everything() {
  using namespace flacb;
  return oggb::ogg_flac({vorbis_comment({"TITLE=Title", "ARTIST=Artist"}), seektable(1),
                         picture_block("image/png", png), padding(500, true)});
}

// Ogg Speex: comments, a picture among them, and room after them.
bytes speex_with_everything() {
  return oggb::ogg_speex(testutil::cat(
      {flacb::vc_body({"TITLE=Title", "ARTIST=Artist",
                       "METADATA_BLOCK_PICTURE=" + flacb::base64(flacb::picture_body("image/png", png))}),
       bytes(300, 0)}));
}

// ASF: the Content Description, attributes in the Extended Content
// Description (a picture among them), the Metadata object and the Metadata
// Library in the Header Extension, a Padding Object.
bytes asf_with_everything() {
  using namespace asfb;
  return asf({file_properties(30000000, 0), stream_audio(0x161, 2, 44100, 16000, 16),
              extension({metadata({text("IsVBR", "1", 1)}), library({text("WM/Composer", "Composer")})}),
              content({"Title", "Artist"}),
              ecd({text("WM/AlbumTitle", "Album"), typed("WM/Picture", byte_array, picture(3, "image/png", "", png))}),
              padding(500)});
}

bytes dsf_with_everything() {
  return dsfb::dsf({.tag = id3b::id3v24(some_frames(), {.padding = 200})});
}

// DSDIFF: DIIN's title and artist, and an ID3 chunk after the audio.
bytes dsdiff_with_everything() {
  using namespace dffb;
  return dff({fver(), prop(2822400, 2), dsd(2048), diin({{"DITI", "Title"}, {"DIAR", "Artist"}}),
              chunk("ID3 ", id3b::id3v24(some_frames(), {.padding = 100}))});
}

// Raw AAC: ID3v2 in front, ADTS frames, then APEv2 and ID3v1, as on MP3.
bytes aac_with_everything() {
  return testutil::cat({id3b::id3v24(some_frames(), {.padding = 64}), aacb::adts(),
                        endb::apev2({{"REPLAYGAIN_TRACK_GAIN", "-3 dB"}}),
                        id3b::id3v1({.title = "Title", .artist = "Artist", .comment = "v1 comment"})});
}

// The APEv2 tag of the APE family: texts, a native item, a cover.
bytes own_apev2() {
  return apeb::apev2({apeb::text("Title", {"Title"}), apeb::text("Artist", {"Artist"}),
                      apeb::text("Record Date", {"2001"}), apeb::cover("Cover Art (Front)", "", png)},
                     {.padding = 100});
}
bytes own_v1() { return id3b::id3v1({.title = "Title", .artist = "Artist", .comment = "v1 comment"}); }

bytes ape_with_everything() { return testutil::cat({apeb::mac_file(), own_apev2(), own_v1()}); }
// WavPack behind an ID3v2 tag some taggers put there, a Lyrics3v2 tag too.
bytes wavpack_with_everything() {
  return testutil::cat({id3b::id3v24({{"TIT2", id3b::latin1_text("in front")}}), apeb::wavpack_file(), own_apev2(),
                        apeb::lyrics3({{"IND", "00"}, {"LYR", "la la"}}), own_v1()});
}
bytes musepack_with_everything() { return testutil::cat({apeb::mpc_sv7(), own_apev2()}); }
bytes tta_with_everything() { return testutil::cat({apeb::tta_file(), own_apev2(), own_v1()}); }
// TrueAudio with an ID3v2 tag in front is tagged as an MP3 is.
bytes tta_id3_with_everything() {
  return testutil::cat({id3b::id3v24(some_frames(), {.padding = 64}), apeb::tta_file(),
                        endb::apev2({{"REPLAYGAIN_TRACK_GAIN", "-3 dB"}}), own_v1()});
}
bytes optimfrog_with_everything() {
  return testutil::cat({apeb::ofr_file(), apeb::lyrics3({{"IND", "00"}, {"LYR", "la la"}}), own_apev2(), own_v1()});
}

// Matroska: the Segment's title, a cover and a font among the
// attachments, the Tags after the clusters with room behind them.
bytes mkv_with_everything() {
  using namespace ebmlb;
  return mkv({info("Title", 3000), audio_track(7, "A_OPUS", 48000, 2),
              master(attachments, {attached("cover.png", "image/png", png, 11),
                                   attached("font.ttf", "font/ttf", bytes(40, 0x46), 12)}),
              cluster(300),
              tags({tag(targets(50), {simple("TITLE", "Album")}),
                    tag(targets(30), {simple("TITLE", "Title"), simple("ARTIST", "Artist")})}),
              void_el(300)},
             100);
}

struct format_case {
  const char* name;
  bytes (*make)();
  const char* ext;
  bool pictures;  // the file's picture is one a picture list can keep
  bool id3v1;     // an ID3v1 tag can end the file
  // "tag" members a stripped file shows, and texts its document lacks.
  std::vector<std::string> stripped, lacks;
  // What a strip keeps in native: Matroska's attachments that are no
  // pictures (a video's fonts).
  std::string native_left = "{}";
};
const format_case formats[] = {
    {"mp3", mp3_with_everything, ".mp3", true, true, {R"("kind":"none")", R"("id3v1":false)"}, {"apev2", "lyrics3v2"}},
    {"flac", flac_with_everything, ".flac", true, false, {R"("vendor":"test")", R"("blocks":3)"}, {"\"id3\":"}},
    {"m4a", m4a_with_everything, ".m4a", true, false, {R"("bytes":8)"}, {}},
    {"wav", wav_with_everything, ".wav", false, false, {R"("kind":"none")", R"("info":false)"}, {"\"chunk\":"}},
    {"aiff", aiff_with_everything, ".aiff", false, false, {R"("kind":"none")"}, {"\"chunk\":"}},
    {"ogg-flac", ogg_flac_with_everything, ".oga", true, false, {R"("vendor":"test")"}, {}},
    {"ogg-speex", speex_with_everything, ".spx", true, false, {R"("vendor":"test")"}, {}},
    {"asf", asf_with_everything, ".wma", true, false, {R"("objects":4)"}, {}},
    {"dsf", dsf_with_everything, ".dsf", true, false, {R"("kind":"none")"}, {}},
    {"dsdiff", dsdiff_with_everything, ".dff", true, false, {R"("kind":"none")"}, {"\"diin\":true"}},
    {"aac", aac_with_everything, ".aac", true, true, {R"("kind":"none")", R"("id3v1":false)"}, {"apev2"}},
    {"ape", ape_with_everything, ".ape", true, true, {R"("kind":"none")", R"("id3v1":false)"}, {}},
    {"wavpack", wavpack_with_everything, ".wv", true, true, {R"("kind":"none")", R"("id3v1":false)"},
     {"lyrics3v2", "\"id3\":"}},
    {"musepack", musepack_with_everything, ".mpc", true, true, {R"("kind":"none")"}, {}},
    {"tta", tta_with_everything, ".tta", true, true, {R"("kind":"none")", R"("id3v1":false)"}, {}},
    {"tta+id3", tta_id3_with_everything, ".tta", true, true, {R"("kind":"none")", R"("id3v1":false)"}, {"apev2"}},
    {"optimfrog", optimfrog_with_everything, ".ofr", true, true, {R"("kind":"none")", R"("id3v1":false)"},
     {"lyrics3v2"}},
    {"matroska", mkv_with_everything, ".mka", true, false, {R"("attachments":1)"}, {"segment_title"},
     R"({"attachment:font.ttf":{"binary":40}})"},
};

// ---- helpers -------------------------------------------------------------------

int64_t mtime_ns(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The report, or "ERROR: message".
std::string report(const std::string& path, const std::string& changes) {
  char* r = id3_update_report(path.c_str(), changes.c_str());
  if (!r) return std::string("ERROR: ") + id3_last_error();
  return testutil::take_json(r);
}

// The changes with "dry_run":true among their options (an "options" member
// is expected last when given).
std::string dry(const std::string& changes) {
  const size_t at = changes.find("\"options\":{");
  if (at == std::string::npos)
    return changes.size() > 2 ? changes.substr(0, changes.size() - 1) + ",\"options\":{\"dry_run\":true}}"
                              : "{\"options\":{\"dry_run\":true}}";
  return changes.substr(0, at + 11) + "\"dry_run\":true," + changes.substr(at + 11);
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The "tag" member `name` of a document as its JSON text, "" when absent.
// The tag object holds scalars only; its texts hold no quote in the tests.
std::string tag_member(const std::string& doc, const std::string& name) {
  const size_t tag = doc.find("\"tag\":{");
  if (tag == std::string::npos) return "";
  const size_t end = doc.find('}', tag);
  const std::string key = "\"" + name + "\":";
  const size_t at = doc.find(key, tag);
  if (at == std::string::npos || at > end) return "";
  const size_t v = at + key.size();
  const size_t stop = doc[v] == '"' ? doc.find('"', v + 1) + 1 : doc.find_first_of(",}", v);
  return doc.substr(v, stop - v);
}

bytes cut(const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + long(n)); }

bool ends_with(const bytes& b, const bytes& tail) {
  return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - long(tail.size()));
}

// ---- strip -----------------------------------------------------------------------

// A strip leaves no key, field or picture, and no tag structure where the
// format has none to keep (the ID3v2, APEv2, Lyrics3 and ID3v1 tags of an
// MP3, the ID3v2 tag in front of FLAC, WAV's INFO and ID3 chunks, AIFF's
// text and ID3 chunks); the audio stays byte for byte. A second strip has
// nothing left to do and writes nothing.
TEST(Strip, LeavesNoTagAndKeepsTheAudio) {
  for (const format_case& f : formats) {
    SCOPED_TRACE(f.name);
    scratch_dir dir;
    const std::string path = dir.file(std::string("a") + f.ext);
    const bytes before = f.make();
    write_file(path, before);
    ASSERT_EQ(id3_update(path.c_str(), R"({"options":{"strip":true}})"), 0) << id3_last_error();
    const std::string doc = read_all(path);
    EXPECT_HAS(doc, R"("tags":{},"native":)" + f.native_left + R"(,"pictures":[])");
    for (const auto& s : f.stripped) EXPECT_HAS(doc, s);
    for (const auto& s : f.lacks) EXPECT_FALSE(contains(doc, s)) << s << " in " << doc;
    const bytes now = read_file(path);
    if (std::string(f.name) == "mp3") { EXPECT_TRUE(now == mpeg_frames()) << "only the audio is left"; }
    if (std::string(f.name) == "flac") { EXPECT_TRUE(ends_with(now, flac_audio())); }
    const bytes pcm = riffb::pcm(400);
    if (std::string(f.name) == "wav") {
      EXPECT_TRUE(contains(std::string(now.begin(), now.end()), std::string(pcm.begin(), pcm.end())));
    }
    // Ogg header pages that go take the header's room with them: the
    // rewrite gets the fresh padding any rewritten tag gets.
    if (std::string(f.name).rfind("ogg-", 0) != 0) { EXPECT_LE(now.size(), before.size()); }
    const int64_t t = mtime_ns(path);
    EXPECT_EQ(report(path, R"({"options":{"strip":true}})"),
              R"({"tags":{},"native":{},"options":{"strip":true},"changed":false,"written":false,"how":"none","dry_run":false,"notes":[]})");
    EXPECT_EQ(mtime_ns(path), t);
  }
}

// Changes beside a strip apply to the empty tag: a key set is all that is
// left, a picture kept stays.
TEST(Strip, ThenTheChangesApply) {
  for (const format_case& f : formats) {
    SCOPED_TRACE(f.name);
    scratch_dir dir;
    const std::string path = dir.file(std::string("a") + f.ext);
    write_file(path, f.make());
    const bool pictures = f.pictures;
    const std::string changes = pictures ? R"({"tags":{"album":"New"},"pictures":[{"keep":0}],"options":{"strip":true}})"
                                         : R"({"tags":{"album":"New"},"options":{"strip":true}})";
    ASSERT_EQ(id3_update(path.c_str(), changes.c_str()), 0) << id3_last_error();
    const std::string doc = read_all(path);
    EXPECT_HAS(doc, R"("tags":{"album":["New"]},"native":)" + f.native_left);
    EXPECT_EQ(contains(doc, R"("pictures":[{"type":3,"mime":"image/png")"), pictures) << doc;
  }
}

bytes zeros_before_audio() {
  return testutil::cat({id3b::id3v24({{"TIT2", id3b::latin1_text("Title")}}), bytes(100, 0), mpeg_frames()});
}
bytes nothing_but_a_tag() { return id3b::id3v24({{"TIT2", id3b::latin1_text("Title")}}); }

// strip_id3 does what it says on an MP3 too: its ID3v2 and ID3v1 tags go,
// the APEv2 and Lyrics3 tags stay; a change beside it has no tag to go to.
// Where the ID3 tag is the file's tag (WAV, AIFF, DSF, DSDIFF) the option
// points to "strip". An MP3 keeps its ID3v2 tag where without it the file
// would no longer be told as MP3.
TEST(Strip, StripId3OnMp3AndWhereItDoesNotApply) {
  scratch_dir dir;
  const std::string mp3 = dir.file("a.mp3");
  write_file(mp3, mp3_with_everything());
  ASSERT_EQ(id3_update(mp3.c_str(), R"({"options":{"strip_id3":true}})"), 0) << id3_last_error();
  EXPECT_HAS(read_all(mp3), R"("kind":"none","bytes":0,"padding":0,"id3v1":false)");
  EXPECT_TRUE(read_file(mp3) == testutil::cat({mpeg_frames(), endb::apev2({{"Title", "ape title"}}),
                                                endb::lyrics3v2({{"LYR", "la la"}})}));
  // A raw AAC stream likewise; in the APEv2-tagged formats the ID3v2 tag in
  // front and the ID3v1 tag go, and the changes go to the APEv2 tag.
  const std::string aac = dir.file("a.aac");
  write_file(aac, aac_with_everything());
  ASSERT_EQ(id3_update(aac.c_str(), R"({"options":{"strip_id3":true}})"), 0) << id3_last_error();
  EXPECT_HAS(read_all(aac), R"("tags":{"replaygain_track_gain":["-3 dB"]},"native":{},"pictures":[])");
  EXPECT_TRUE(read_file(aac) == testutil::cat({aacb::adts(), endb::apev2({{"REPLAYGAIN_TRACK_GAIN", "-3 dB"}})}));
  struct in_front {
    const char* ext;
    bytes (*make)();
    const char* magic;
    const char* tail;
  };
  const in_front fronts[] = {
      {".wv", wavpack_with_everything, "wvpk", R"("id3v1":false,"lyrics3v2":true})"},
      {".mpc", [] { return testutil::cat({id3b::id3v24({{"TIT2", id3b::latin1_text("in front")}}),
                                          musepack_with_everything()}); },
       "MP+", R"("id3v1":false})"},
  };
  for (const in_front& f : fronts) {
    SCOPED_TRACE(f.ext);
    const std::string path = dir.file(std::string("front") + f.ext);
    write_file(path, f.make());
    ASSERT_NE(tag_member(read_all(path), "id3"), "");
    ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"album":"Album"},"options":{"strip_id3":true}})"), 0)
        << id3_last_error();
    const std::string doc = read_all(path);
    EXPECT_HAS(doc, f.tail);
    EXPECT_HAS(doc, R"("tags":{"title":["Title"],"artist":["Artist"],"album":["Album"]})");
    EXPECT_EQ(tag_member(doc, "id3"), "");
    const bytes now = read_file(path);
    EXPECT_TRUE(std::equal(f.magic, f.magic + std::strlen(f.magic), now.begin()));
  }
  struct refusal {
    const char* name;
    bytes (*make)();
    const char* ext;
    const char* changes;
    const char* says;
  };
  const refusal cases[] = {
      {"a change beside it", mp3_with_everything, ".mp3", R"({"tags":{"title":"x"},"options":{"strip_id3":true}})",
       "cannot update: strip_id3 removes the ID3 tags of an MP3, where the changes would go (options.strip "
       "removes every tag and then applies the changes)"},
      {"wav", wav_with_everything, ".wav", R"({"options":{"strip_id3":true}})",
       "cannot update: strip_id3 is for an ID3 tag beside another tag; options.strip removes every tag of a WAV "
       "or AIFF file"},
      {"dsf", dsf_with_everything, ".dsf", R"({"options":{"strip_id3":true}})",
       "cannot update: strip_id3 is for an ID3 tag beside another tag; options.strip removes the ID3v2 tag of a "
       "DSF file, its only tag"},
      {"dsdiff", dsdiff_with_everything, ".dff", R"({"options":{"strip_id3":true}})",
       "cannot update: strip_id3 is for an ID3 tag beside another tag; options.strip removes every tag of a "
       "DSDIFF file (its ID3 chunk and DIIN's title and artist)"},
      {"TrueAudio, whose APEv2 tag would be its own", tta_id3_with_everything, ".tta",
       R"({"options":{"strip_id3":true}})",
       "cannot update: strip_id3 would leave the APEv2 tag as the TrueAudio file's own tag, which shows its items "
       "under other names (options.strip removes every tag)"},
      {"audio that begins with zeros", zeros_before_audio, ".mp3", R"({"options":{"strip":true}})",
       "cannot update: the audio does not begin with an MPEG frame, so without its ID3v2 tag the file would no "
       "longer be told as MP3"},
      {"nothing but a tag", nothing_but_a_tag, ".mp3", R"({"options":{"strip_id3":true}})",
       "cannot update: the file holds nothing but its tags: without its ID3v2 tag it would no longer be told as "
       "MP3"},
  };
  for (const refusal& r : cases) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.file(std::string("r") + r.ext);
    write_file(path, r.make());
    const bytes before = read_file(path);
    EXPECT_EQ(id3_update(path.c_str(), r.changes), -1);
    EXPECT_STREQ(id3_last_error(), r.says);
    EXPECT_TRUE(read_file(path) == before);
  }
}

// ---- padding ---------------------------------------------------------------------

// The room asked for is the room the tag gets, as the document shows it
// afterwards; 0 leaves none, so the file shrinks (FLAC loses its PADDING
// block). A free atom holds at least its header, so MP4 gives 8 for less.
TEST(Padding, IsWhatWasAsked) {
  const int64_t sizes[] = {0, 5, 10, 5000};
  for (const format_case& f : formats) {
    for (int64_t n : sizes) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(n));
      scratch_dir dir;
      const std::string path = dir.file(std::string("a") + f.ext);
      const bytes before = f.make();
      write_file(path, before);
      const std::string changes = R"({"tags":{"album":"Padded"},"options":{"padding":)" + std::to_string(n) + "}}";
      ASSERT_EQ(id3_update(path.c_str(), changes.c_str()), 0) << id3_last_error();
      const std::string doc = read_all(path);
      const int64_t want = std::string(f.name) == "m4a" && n > 0 && n < 8 ? 8 : n;
      EXPECT_EQ(tag_member(doc, "padding"), std::to_string(want)) << doc;
      EXPECT_HAS(doc, R"("album":["Padded"])");
      if (n == 0) { EXPECT_LT(read_file(path).size(), before.size()); }
      if (n == 0 && std::string(f.name) == "flac") { EXPECT_EQ(tag_member(doc, "blocks"), "3"); }
      // Asked again, the file already has it: nothing is written.
      const int64_t t = mtime_ns(path);
      EXPECT_EQ(id3_update(path.c_str(), changes.c_str()), 0) << id3_last_error();
      EXPECT_EQ(mtime_ns(path), t);
    }
  }
}

// Padding alone, with no key changed, re-lays the tag: the stripped FLAC
// and M4A that kept their room give it back.
TEST(Padding, AloneCompactsAStrippedFile) {
  for (const format_case& f : formats) {
    SCOPED_TRACE(f.name);
    scratch_dir dir;
    const std::string path = dir.file(std::string("a") + f.ext);
    write_file(path, f.make());
    ASSERT_EQ(id3_update(path.c_str(), R"({"options":{"strip":true}})"), 0) << id3_last_error();
    const size_t kept = read_file(path).size();
    ASSERT_EQ(id3_update(path.c_str(), R"({"options":{"padding":0}})"), 0) << id3_last_error();
    const std::string doc = read_all(path);
    EXPECT_EQ(tag_member(doc, "padding"), "0") << doc;
    EXPECT_LE(read_file(path).size(), kept);
  }
}

// ---- ID3v1 -------------------------------------------------------------------------

TEST(Id3v1, KeepRemoveAdd) {
  const bytes v1 = id3b::id3v1({.title = "Title", .artist = "Artist", .comment = "only here"});
  const bytes with_v1 = testutil::cat({id3b::id3v24({{"TIT2", id3b::latin1_text("Title")}}), mpeg_frames(), v1});
  const bytes without = testutil::cat({id3b::id3v24({{"TIT2", id3b::latin1_text("Title")}}), mpeg_frames()});
  struct c {
    const char* name;
    bytes file;
    const char* changes;
    bool v1_after;
    std::string v1_title;  // the ID3v1 title field afterwards
    std::vector<std::string> doc_has, notes;
  };
  const c cases[] = {
      {"keep follows the new title", with_v1, R"({"tags":{"title":"New"}})", true, "New", {R"("title":["New"])"}, {}},
      {"remove, and what only it held goes", with_v1, R"({"options":{"id3v1":"remove"}})", false, "",
       {R"("tags":{"title":["Title"]})"},
       {"artist: held only by the ID3v1 tag, removed with it", "comment: held only by the ID3v1 tag, removed with it"}},
      {"remove with a change", with_v1, R"({"tags":{"artist":"Kept"},"options":{"id3v1":"remove"}})", false, "",
       {R"("artist":["Kept"])"}, {"comment: held only by the ID3v1 tag, removed with it"}},
      {"add from the tag's values", without, R"({"tags":{"album":"Album"},"options":{"id3v1":"add"}})", true, "Title",
       {R"("id3v1":true)", R"("album":["Album"])"}, {}},
      {"add where one is keeps it", with_v1, R"({"options":{"id3v1":"add"}})", true, "Title", {R"("comment":["only here"])"},
       {}},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.name);
    scratch_dir dir;
    const std::string path = dir.file("a.mp3");
    write_file(path, k.file);
    const std::string r = report(path, k.changes);
    ASSERT_FALSE(contains(r, "ERROR")) << r;
    std::string notes = "\"notes\":[";
    for (size_t i = 0; i < k.notes.size(); i++) notes += (i ? ",\"" : "\"") + k.notes[i] + "\"";
    EXPECT_HAS(r, notes + "]");
    const bytes now = read_file(path);
    const bool has_v1 = now.size() >= 128 && std::equal(now.end() - 128, now.end() - 125, "TAG");
    EXPECT_EQ(has_v1, k.v1_after);
    if (has_v1) { EXPECT_EQ(std::string(now.end() - 125, now.end() - 125 + long(k.v1_title.size())), k.v1_title); }
    const std::string doc = read_all(path);
    for (const auto& s : k.doc_has) EXPECT_HAS(doc, s);
  }
}

// The ID3v1 tag of every format an ID3v1 tag can end (raw AAC, the
// APEv2-tagged ones) follows the options as an MP3's does: kept following
// a change, removed with what only it showed, added from the values the
// file shows, always last, the other tags at the end kept in their order.
// The other formats tell that the option changes nothing.
TEST(Id3v1, EveryFormatThatCanEndWithOne) {
  auto v1_title = [](const bytes& b) {
    if (b.size() < 128 || !std::equal(b.end() - 128, b.end() - 125, "TAG")) return std::string("(none)");
    const std::string field(b.end() - 125, b.end() - 95);
    return field.substr(0, field.find('\0'));
  };
  for (const format_case& f : formats) {
    SCOPED_TRACE(f.name);
    scratch_dir dir;
    const std::string path = dir.file(std::string("a") + f.ext);
    const bytes before = f.make();
    write_file(path, before);
    if (!f.id3v1) {
      EXPECT_HAS(report(path, R"({"options":{"id3v1":"add"}})"),
                 R"("changed":false,"written":false,"how":"none","dry_run":false,"notes":["id3v1: )");
      EXPECT_TRUE(read_file(path) == before);
      continue;
    }
    const bool had = v1_title(before) != "(none)";
    ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"New"}})"), 0) << id3_last_error();
    EXPECT_EQ(v1_title(read_file(path)), had ? "New" : "(none)");
    const std::string kept = read_all(path);
    const std::string removed = report(path, R"({"options":{"id3v1":"remove"}})");
    EXPECT_HAS(removed, had ? R"("notes":["comment: held only by the ID3v1 tag, removed with it"])" : R"("notes":[])");
    EXPECT_EQ(v1_title(read_file(path)), "(none)");
    const std::string doc = read_all(path);
    EXPECT_HAS(doc, R"("title":["New"])");
    EXPECT_FALSE(contains(doc, "v1 comment"));
    ASSERT_EQ(id3_update(path.c_str(), R"({"options":{"id3v1":"add"}})"), 0) << id3_last_error();
    EXPECT_EQ(v1_title(read_file(path)), "New");
    EXPECT_HAS(read_all(path), R"("id3v1":true)");
    // The tags before it are where they were: a Lyrics3v2 tag's end where
    // it came after the APEv2 tag (OptimFROG's comes before), else an
    // APEv2 footer, right before it.
    const bytes now = read_file(path);
    const std::string before_v1(now.end() - 128 - 32, now.end() - 128);
    if (contains(kept, "\"lyrics3v2\":true") && std::string(f.name) != "optimfrog")
      EXPECT_EQ(before_v1.substr(23), "LYRICS200");
    else
      EXPECT_EQ(before_v1.substr(0, 8), "APETAGEX");
  }
}

// An ID3v1.0 tag's 30-character comment survives a track number, for which
// the ID3v1.1 layout cuts the comment to 28: the new ID3v2 tag holds the
// comment whole, so the file goes on showing it.
TEST(Id3v1, ATrackNumberKeepsAWholeComment) {
  scratch_dir dir;
  const std::string path = dir.file("a.mp3");
  const std::string comment = "thirty characters of a comment";
  write_file(path, testutil::cat({mpeg_frames(), id3b::id3v1({.title = "Old", .comment = comment})}));
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"tracknumber":"2","totaltracks":"9"}})"), 0) << id3_last_error();
  const std::string doc = read_all(path);
  EXPECT_HAS(doc, "\"comment\":[\"" + comment + "\"]");
  EXPECT_HAS(doc, R"("tracknumber":["2"],"totaltracks":["9"])");
  const bytes now = read_file(path);
  EXPECT_EQ(now[now.size() - 3], 0);  // ID3v1.1: a zero, then the track
  EXPECT_EQ(now[now.size() - 2], 2);
}

// ---- native fields ------------------------------------------------------------------

// show's native with every value null, beside its tags with every value
// null, is taken: the raw genre text goes with the genre. Alone, TCON is
// still the genre frame's; a name no ID3v2 frame has is refused, ID3v1
// pointed to its option.
TEST(Native, NullsOfShowsNativeAndNamesNoFrameHas) {
  scratch_dir dir;
  const std::string path = dir.file("a.mp3");
  write_file(path, mp3_with_everything());
  const std::string doc = read_all(path);
  EXPECT_HAS(doc, R"x("native":{"TCON":["(13)"],"TXXX:MY FIELD":["x"],"LYRICS3:LYR":["la la"]})x");
  struct c {
    const char* changes;
    const char* says;  // "" when taken
  };
  const c cases[] = {
      {R"({"native":{"TCON":null}})", "cannot update: native TCON shows the genre frame's text; change tags.genre"},
      {R"({"native":{"ID3v1":null}})",
       "cannot update: native ID3v1 is no ID3v2 frame: options.id3v1 \"remove\" removes the ID3v1 tag"},
      {R"({"native":{"APETAGEX":null}})",
       "cannot update: native APETAGEX is no ID3v2 frame: an APEv2 item is named APE:<key> and a Lyrics3v2 "
       "field LYRICS3:<id>; options.strip removes the tags at the end"},
      {R"({"native":{"not a frame":null}})", "cannot update: native not a frame is no ID3v2 frame name"},
      {R"({"tags":{"title":null,"artist":null,"genre":null,"comment":null},"native":{"TCON":null,"TXXX:MY FIELD":null,"LYRICS3:LYR":null}})",
       ""},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.changes);
    const bytes before = read_file(path);
    const int rc = id3_update(path.c_str(), k.changes);
    if (*k.says) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(id3_last_error(), k.says);
      EXPECT_TRUE(read_file(path) == before);
    } else {
      EXPECT_EQ(rc, 0) << id3_last_error();
      EXPECT_HAS(read_all(path), R"("native":{})");
    }
  }
}

// ---- closer forms ---------------------------------------------------------------------

// What an ID3v2.3 tag cannot hold as asked is stored in the closest form it
// allows, named in a note; a date that has no such form is refused with the
// way forward. ID3v2.4 holds them all.
TEST(CloserForm, DatesAndListsInId3v23) {
  const bytes v23 = testutil::cat({id3b::id3v23({{"TIT2", id3b::latin1_text("Title")}}), mpeg_frames()});
  const bytes v24 = testutil::cat({id3b::id3v24({{"TIT2", id3b::latin1_text("Title")},
                                                 {"TDRC", id3b::utf8_text("2001-09")}}),
                                   mpeg_frames()});
  struct c {
    const char* name;
    const bytes* file;
    std::string changes;
    std::string reads;  // the member the document shows, or the refusal
    std::string note;   // "" for none
  };
  const std::string year_note =
      R"(date: an ID3v2.3 tag holds a year, a day with its month and a time in hours and minutes: stored \")";
  const c cases[] = {
      {"a year and month", &v23, R"({"tags":{"date":"2001-09"}})", R"("date":["2001"])",
       year_note + R"(2001\", dropped \"-09\" (id3_version \"2.4\" keeps \"2001-09\"))"},
      {"a whole day", &v23, R"({"tags":{"date":"2001-09-11"}})", R"("date":["2001-09-11"])", ""},
      {"minutes", &v23, R"({"tags":{"date":"2001-09-11T10:20"}})", R"("date":["2001-09-11T10:20"])", ""},
      {"seconds", &v23, R"({"tags":{"date":"2001-09-11T10:20:30"}})", R"("date":["2001-09-11T10:20"])",
       year_note + R"(2001-09-11T10:20\", dropped \":30\" (id3_version \"2.4\" keeps \"2001-09-11T10:20:30\"))"},
      {"an hour alone", &v23, R"({"tags":{"date":"2001-09-11T10"}})", R"("date":["2001-09-11"])",
       year_note + R"(2001-09-11\", dropped \"T10\" (id3_version \"2.4\" keeps \"2001-09-11T10\"))"},
      {"two dates", &v23, R"({"tags":{"date":["2001","2002"]}})", R"("date":["2001"])",
       year_note + R"(2001\", dropped the other 1 value (id3_version \"2.4\" keeps \"2001\", \"2002\"))"},
      {"no ISO date", &v23, R"({"tags":{"date":"Spring 2001"}})",
       R"(ERROR: cannot update: date "Spring 2001" is no ISO 8601 date, and an ID3v2.3 tag holds a date as a year, day and time (TYER, TDAT, TIME): write it with id3_version "2.4")",
       ""},
      {"an original date", &v23, R"({"tags":{"originaldate":"1999-05-01"}})", R"("originaldate":["1999"])",
       R"(originaldate: an ID3v2.3 tag holds the original date as a year: stored \"1999\", dropped \"-05-01\" (id3_version \"2.4\" keeps \"1999-05-01\"))"},
      {"an original year", &v23, R"({"tags":{"originaldate":"1999"}})", R"("originaldate":["1999"])", ""},
      {"ID3v2.4 keeps the month", &v24, R"({"tags":{"title":"New"}})", R"("date":["2001-09"])", ""},
      {"converted to ID3v2.3", &v24, R"({"options":{"id3_version":"2.3"}})", R"("date":["2001"])",
       year_note + R"(2001\", dropped \"-09\" (id3_version \"2.4\" keeps \"2001-09\"))"},
      {"a list joined", &v23, R"({"tags":{"artist":["A","B"]}})", R"("artist":["A/B"])",
       R"(artist: ID3v2.3 holds one text: the 2 values are stored joined with \"/\" (ID3v2.4 keeps them apart))"},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.name);
    scratch_dir dir;
    const std::string path = dir.file("a.mp3");
    write_file(path, *k.file);
    const std::string r = report(path, k.changes);
    if (k.reads.rfind("ERROR", 0) == 0) {
      EXPECT_EQ(r, k.reads);
      EXPECT_TRUE(read_file(path) == *k.file);
      continue;
    }
    ASSERT_FALSE(contains(r, "ERROR")) << r;
    EXPECT_HAS(r, k.note.empty() ? std::string("\"notes\":[]") : "\"notes\":[\"" + k.note + "\"]");
    EXPECT_HAS(read_all(path), k.reads);
  }
}

// The ID3v2.3 tags other containers hold (a DSF's at its end, a DSDIFF's ID3
// chunk, a TrueAudio file's in front) store and tell the same closer forms.
TEST(CloserForm, ToldForTheId3TagsOfOtherContainers) {
  const bytes tag = id3b::id3v23({{"TIT2", id3b::latin1_text("Title")}});
  const struct {
    const char* name;
    bytes file;
    const char* ext;
  } cases[] = {
      {"dsf", dsfb::dsf({.tag = tag}), ".dsf"},
      {"dsdiff", dffb::dff({dffb::fver(), dffb::prop(2822400, 2), dffb::dsd(512), dffb::chunk("ID3 ", tag)}), ".dff"},
      {"tta", testutil::cat({tag, apeb::tta_file()}), ".tta"},
      {"aac", testutil::cat({tag, aacb::adts()}), ".aac"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch_dir dir;
    const std::string path = dir.file(std::string("a") + k.ext);
    write_file(path, k.file);
    const std::string r = report(path, R"({"tags":{"date":"2001-09"}})");
    EXPECT_HAS(r, R"x("notes":["date: an ID3v2.3 tag holds a year, a day with its month and a time in hours and )x"
                  R"x(minutes: stored \"2001\", dropped \"-09\" (id3_version \"2.4\" keeps \"2001-09\")"])x");
    EXPECT_HAS(read_all(path), R"("date":["2001"])");
  }
}

// ---- the report and the dry run --------------------------------------------------------

TEST(Report, MembersAndFailures) {
  scratch_dir dir;
  const std::string path = dir.file("a.mp3");
  write_file(path, testutil::cat({id3b::id3v24({{"TIT2", id3b::latin1_text("Title")}}, {.padding = 100}),
                                  mpeg_frames()}));
  EXPECT_EQ(report(path, R"({"tags":{"title":"New","album":"A"},"native":{"TXXX:X":"y"}})"),
            R"({"tags":{"title":{"old":["Title"],"new":["New"]},"album":{"old":null,"new":["A"]}},)"
            R"("native":{"TXXX:X":{"old":null,"new":["y"]}},"changed":true,"written":true,"how":"in_place",)"
            R"("dry_run":false,"notes":[]})");
  EXPECT_EQ(report(path, R"({"pictures":[{"data":"iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA="}],"options":{"keep_mtime":true,"padding":0}})"),
            R"({"tags":{},"native":{},"pictures":{"old":[],"new":[{"type":3,"mime":"image/png","description":"",)"
            R"("bytes":29,"width":2,"height":3}]},"options":{"keep_mtime":true,"padding":0},"changed":true,)"
            R"("written":true,"how":"rewrite","dry_run":false,"notes":[]})");
  EXPECT_EQ(report(path, R"({"tags":{"bogus":"x"}})"),
            R"(ERROR: unknown tag key 'bogus' (use "native" for format fields))");
  EXPECT_EQ(report(dir.file("missing.mp3"), "{}").rfind("ERROR: cannot open: ", 0), 0u);
  id3_set_error("stale");
  EXPECT_EQ(id3_update_report(nullptr, "{}"), nullptr);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
  EXPECT_EQ(id3_update_report(path.c_str(), nullptr), nullptr);
  // An option a format has nothing for is told.
  const std::string flac = dir.file("a.flac");
  write_file(flac, flac_with_everything());
  EXPECT_HAS(report(flac, R"({"options":{"id3v1":"remove","id3_version":"2.3"}})"),
             R"("notes":["id3v1: a FLAC file has no ID3v1 tag; the option changes nothing",)"
             R"("id3_version: the tags of a FLAC file are no ID3v2 tag; the option changes nothing"]})");
  const struct {
    bytes (*make)();
    const char* ext;
    const char* options;
    const char* note;
  } idle[] = {
      {asf_with_everything, ".wma", R"("strip_id3":true)", "strip_id3: an ASF file carries no ID3 tag; the option changes nothing"},
      {ogg_flac_with_everything, ".oga", R"("id3_version":"2.4")",
       "id3_version: the tags of an Ogg file are no ID3v2 tag; the option changes nothing"},
      {dsf_with_everything, ".dsf", R"("id3v1":"add")", "id3v1: a DSF file has no ID3v1 tag; the option changes nothing"},
      {ape_with_everything, ".ape", R"("id3_version":"2.3")",
       "id3_version: the tags of a Monkey's Audio file are no ID3v2 tag; the option changes nothing"},
      {tta_with_everything, ".tta", R"("id3_version":"2.3")",
       "id3_version: the tags of a TrueAudio file are no ID3v2 tag; the option changes nothing"},
  };
  for (const auto& k : idle) {
    SCOPED_TRACE(k.ext);
    const std::string p = dir.file(std::string("idle") + k.ext);
    write_file(p, k.make());
    EXPECT_HAS(report(p, std::string(R"({"options":{)") + k.options + "}}"),
               std::string(R"("changed":false,"written":false,"how":"none","dry_run":false,"notes":[")") + k.note +
                   "\"]}");
  }
}

// A dry run is the update but for the write: the same refusal with the
// same message, or the same report (written false); the file keeps its
// bytes and mtime, and nothing appears beside it.
TEST(DryRun, EqualsTheUpdate) {
  const bytes big(200000, 0x42);
  const std::string big_png = flacb::base64(testutil::cat({png, big}));
  const bytes v23 = testutil::cat({id3b::id3v23({{"TIT2", id3b::latin1_text("Title")}}), mpeg_frames()});
  struct c {
    const char* name;
    bytes file;
    const char* ext;
    std::string changes;
  };
  const c cases[] = {
      {"a title in place", mp3_with_everything(), ".mp3", R"({"tags":{"title":"New"}})"},
      {"a big picture rewrites", flac_with_everything(), ".flac",
       R"({"pictures":[{"keep":0},{"data":")" + big_png + R"("}]})"},
      {"nothing to do", mp3_with_everything(), ".mp3", R"({"tags":{"title":"Title"}})"},
      {"strip", flac_with_everything(), ".flac", R"({"options":{"strip":true}})"},
      {"strip and no padding", m4a_with_everything(), ".m4a", R"({"options":{"strip":true,"padding":0}})"},
      {"ID3v1 removed", mp3_with_everything(), ".mp3", R"({"options":{"id3v1":"remove"}})"},
      {"a closer form", v23, ".mp3", R"({"tags":{"date":"2001-09"}})"},
      {"a key that does not read back", mp3_with_everything(), ".mp3", R"({"tags":{"genre":"13"}})"},
      {"an MP4 refusal", m4a_with_everything(), ".m4a", R"({"tags":{"bpm":"x"}})"},
      {"an INFO refusal", wav_with_everything(), ".wav", R"({"native":{"INFO:INAM":"x"}})"},
      {"a picture to keep that is not there", mp3_with_everything(), ".mp3", R"({"pictures":[{"keep":4}]})"},
      {"a damaged file", cut(flac_with_everything(), 200), ".flac", R"({"tags":{"title":"x"}})"},
      {"a strip of ASF attributes", asf_with_everything(), ".wma", R"({"options":{"strip":true}})"},
      {"ASF padding", asf_with_everything(), ".wma", R"({"tags":{"album":"x"},"options":{"padding":0}})"},
      {"a strip of Ogg FLAC", ogg_flac_with_everything(), ".oga", R"({"options":{"strip":true,"padding":0}})"},
      {"Speex padding", speex_with_everything(), ".spx", R"({"tags":{"title":"x"},"options":{"padding":50}})"},
      {"a strip of DSDIFF", dsdiff_with_everything(), ".dff", R"({"options":{"strip":true}})"},
      {"a DSF tag's closer form", dsfb::dsf({.tag = id3b::id3v23({{"TIT2", id3b::latin1_text("T")}})}), ".dsf",
       R"({"tags":{"date":"2001-09"}})"},
      {"an APEv2 item beside an MP3's ID3v2 tag", mp3_with_everything(), ".mp3",
       R"({"native":{"APE:MP3GAIN_MINMAX":"100,200"},"options":{"id3v1":"remove"}})"},
      {"a Lyrics3v2 field removed", mp3_with_everything(), ".mp3", R"({"native":{"LYRICS3:LYR":null}})"},
      {"strip_id3 on a raw AAC stream", aac_with_everything(), ".aac", R"({"options":{"strip_id3":true}})"},
      {"an ID3v1 tag added to Musepack", musepack_with_everything(), ".mpc", R"({"options":{"id3v1":"add"}})"},
      {"WavPack without the tags beside its APEv2 tag", wavpack_with_everything(), ".wv",
       R"({"tags":{"title":"x"},"options":{"strip_id3":true,"padding":10}})"},
      {"a strip of OptimFROG", optimfrog_with_everything(), ".ofr", R"({"options":{"strip":true}})"},
      {"a refused strip_id3", tta_id3_with_everything(), ".tta", R"({"options":{"strip_id3":true}})"},
      {"a Monkey's Audio picture kept through a strip", ape_with_everything(), ".ape",
       R"({"tags":{"album":"x"},"pictures":[{"keep":0}],"options":{"strip":true}})"},
      {"a strip of Matroska", mkv_with_everything(), ".mka", R"({"options":{"strip":true}})"},
      {"Matroska padding", mkv_with_everything(), ".mka", R"({"tags":{"artist":"x"},"options":{"padding":40}})"},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.name);
    scratch_dir dir_a, dir_b;
    const std::string a = dir_a.file(std::string("f") + k.ext), b = dir_b.file(std::string("f") + k.ext);
    write_file(a, k.file);
    write_file(b, k.file);
    const int64_t t = mtime_ns(a);
    const std::string d = report(a, dry(k.changes));
    EXPECT_TRUE(read_file(a) == k.file);
    EXPECT_EQ(mtime_ns(a), t);
    EXPECT_EQ(testutil::list_dir(dir_a.path()).size(), 1u);
    const std::string w = report(b, k.changes);
    if (w.rfind("ERROR", 0) == 0) {
      EXPECT_EQ(d, w);
      continue;
    }
    EXPECT_EQ(d, replaced(replaced(w, "\"written\":true", "\"written\":false"), "\"dry_run\":false", "\"dry_run\":true"));
    // What the dry run showed is what the file then reads as.
    EXPECT_EQ(id3_update(a.c_str(), k.changes.c_str()), 0);
    EXPECT_EQ(read_all(a), read_all(b));
  }
}

// ---- damage ------------------------------------------------------------------------------

// Every format tells a file cut short from an untagged one: "damage" names
// what is cut, with what could be read before it, and an update stays
// refused.
TEST(Damage, ToldForEveryFormat) {
  const auto head_of = cut;
  const bytes flac = flac_with_everything();
  const bytes m4a_last = testutil::cat({mp4b::ftyp(), mp4b::box("mdat", testutil::repeat(0x5a, 200)),
                                        mp4b::moov_with_items({mp4b::text_item(mp4b::nam, "Title"),
                                                               mp4b::text_item(mp4b::art, "Artist")})});
  const bytes m4a_first = m4a_with_everything();
  const bytes wav = wav_with_everything();
  const bytes aiff = aiff_with_everything();
  // Ten bytes into the comment block: past the tag in front, "fLaC" and STREAMINFO.
  const size_t into_comments = id3b::id3v24({{"TIT2", id3b::latin1_text("in front")}}).size() + 4 + 38 + 10;
  struct c {
    const char* name;
    bytes file;
    const char* ext;
    std::string damage;
    std::string still_shows;
    std::string refusal = "cannot update: damaged";
  };
  const c cases[] = {
      {"FLAC cut in a PICTURE block", head_of(flac, flac.size() - flac_audio().size() - 1004 - 10), ".flac",
       "PICTURE block runs past the end of the file", R"("title":["Title"])"},
      {"FLAC cut in its comments", head_of(flac, into_comments), ".flac",
       "VORBIS_COMMENT block runs past the end of the file", R"("tags":{})"},
      {"M4A cut in moov", head_of(m4a_last, m4a_last.size() - 10), ".m4a", "moov atom runs past the end of the file",
       R"("title":["Title"])"},
      {"M4A cut in the media", head_of(m4a_first, m4a_first.size() - 50), ".m4a",
       "mdat atom runs past the end of the file", R"("title":["Title"])"},
      {"M4A with no moov", testutil::cat({mp4b::ftyp(), mp4b::box("mdat", {1, 2, 3})}), ".m4a", "no moov atom",
       R"("tags":{})", "cannot update: no moov atom"},
      {"WAV cut in its audio", head_of(wav, 200), ".wav", "chunk 'data' runs past the end of the file",
       R"("title":["Title"])"},
      {"AIFF cut in its audio", head_of(aiff, 100), ".aiff", "chunk 'SSND' runs past the end of the file",
       R"("title":["Title"])"},
      {"ASF cut in its header", head_of(asf_with_everything(), 400), ".wma", "the header runs past the end of the file",
       R"("format":"asf")"},
      {"Ogg FLAC cut in its headers", head_of(ogg_flac_with_everything(), 150), ".oga", "truncated page",
       R"("format":"ogg-flac")"},
      {"Ogg Speex cut in its comments", head_of(speex_with_everything(), 140), ".spx", "truncated page",
       R"("format":"ogg-speex")"},
      {"DSF cut in its audio", head_of(dsf_with_everything(), 300), ".dsf", "chunk 'data' runs past the end of the file",
       R"("format":"dsf")"},
      {"DSDIFF cut in its audio", head_of(dsdiff_with_everything(), 300), ".dff",
       "chunk 'DSD ' runs past the end of the file", R"("format":"dsdiff")"},
      {"raw AAC cut in its ID3v2 tag", head_of(aac_with_everything(), 60), ".aac", "frame header runs past the tag",
       R"("title":["Title"])"},
      {"an APEv2 tag that counts more items than it holds",
       testutil::cat({apeb::mac_file(), apeb::apev2({apeb::text("Title", {"Title"})}, {.count = 5})}), ".ape",
       "fewer items than the APEv2 footer counts", R"("title":["Title"])"},
      {"WavPack cut in its block", head_of(apeb::wavpack_file(), 60), ".wv", "WavPack block runs past the end of the file",
       R"("format":"wavpack")"},
      {"Musepack with its header cut", head_of(apeb::mpc_sv7(), 20), ".mpc", "Musepack header cut short",
       R"("format":"musepack")"},
      {"TrueAudio cut in its seek table", head_of(apeb::tta_file(), 26), ".tta",
       "TrueAudio seek table runs past the end of the file", R"("format":"tta")"},
      {"TrueAudio cut in its frames", head_of(apeb::tta_file(), 60), ".tta",
       "TrueAudio frames run past the end of the file", R"("format":"tta")"},
      {"OptimFROG cut in its header", head_of(apeb::ofr_file(), 20), ".ofr",
       "OptimFROG main block runs past the end of the file", R"("format":"optimfrog")"},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.name);
    scratch_dir dir;
    const std::string path = dir.file(std::string("f") + k.ext);
    write_file(path, k.file);
    const std::string doc = read_all(path);
    EXPECT_EQ(tag_member(doc, "damage"), "\"" + k.damage + "\"") << doc;
    EXPECT_HAS(doc, k.still_shows);
    EXPECT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"x"}})"), -1);
    EXPECT_EQ(std::string(id3_last_error()).rfind(k.refusal, 0), 0u) << id3_last_error();
    EXPECT_TRUE(read_file(path) == k.file);
  }
  // The same files whole tell no damage.
  for (const format_case& f : formats) {
    scratch_dir dir;
    const std::string path = dir.file(std::string("f") + f.ext);
    write_file(path, f.make());
    EXPECT_EQ(tag_member(read_all(path), "damage"), "") << f.name;
  }
}

// ---- real tools --------------------------------------------------------------------------

// Files made by the tools (ffmpeg, mpcenc; DSF, DSDIFF, Monkey's Audio and
// OptimFROG, which nothing here encodes, built after their layouts) and
// tagged by them or by mutagen, stripped and padded: mutagen, TagLib (where
// it reads the format) and ffprobe (where it opens it) find no tag in the
// stripped files and the padded title in the padded one; the decoded audio
// is the same wherever ffmpeg decodes the format.
TEST(Interop, StrippedAndPaddedFilesReadAsUntaggedAndDecodeTheSame) {
  if (!tools::require_all() || !testutil::require_tool("mpcenc", "musepack-tools")) return;
  scratch_dir dir;
  const std::string cover = dir.file("c.png");
  ASSERT_TRUE(tools::make_png(cover, "red"));
  tools::tag_set t;
  t.title = "Title";
  t.artist = "Artist";
  t.album = "Album";
  const std::string meta = "-metadata title=Title -metadata artist=Artist -metadata album=Album ";
  const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=d=0.5 ";
  auto q = [](const std::string& p) { return testutil::shell_quote(p); };
  // mutagen's APEv2 tag with a cover, then an ID3v1 tag after it (not for
  // Musepack: ffmpeg's demuxer passes over an APEv2 tag only at the very
  // end, and decodes one before an ID3v1 tag as audio).
  auto apev2 = [&](const std::string& p, bool v1 = true) {
    return tools::python("import sys\nfrom mutagen.apev2 import APEv2, APEValue, BINARY\n"
                         "a = APEv2(); a['Title'] = 'Title'; a['Artist'] = 'Artist'; a['Album'] = 'Album'\n"
                         "a['Cover Art (Front)'] = APEValue(b'c.png\\0' + open(sys.argv[2], 'rb').read(), BINARY)\n"
                         "a.save(sys.argv[1])",
                         {p, cover}) &&
           (!v1 || tools::sh("printf 'TAG%125s' x >> " + q(p)));
  };
  // mutagen's ID3v2 tag with a picture, through the file type given (a
  // raw AAC stream: the tag alone, saved in front).
  auto id3 = [&](const std::string& p, const std::string& type) {
    const std::string open = type.empty() ? "t = ID3()\n"
                                          : "import mutagen." + type.substr(0, type.find('.')) + "\nf = mutagen." +
                                                type + "(sys.argv[1]); f.add_tags(); t = f.tags\n";
    return tools::python("import sys\nfrom mutagen.id3 import ID3, TIT2, TPE1, APIC\n" + open +
                             "t.add(TIT2(text='Title')); t.add(TPE1(text='Artist'))\n"
                             "t.add(APIC(mime='image/png', type=3, data=open(sys.argv[2], 'rb').read()))\n" +
                             (type.empty() ? "t.save(sys.argv[1])" : "f.save()"),
                         {p, cover});
  };
  auto built = [&](const std::string& p, const bytes& b) {
    write_file(p, b);
    return true;
  };
  struct made {
    std::string name;
    std::function<bool(const std::string&)> make;
    bool taglib = true;   // TagLib 1.13 reads the format
    bool ffprobe = true;  // ffprobe opens it
    bool decodes = true;  // ffmpeg decodes its audio
  };
  const made files[] = {
      {"a.mp3", [&](const std::string& p) { return tools::ffmpeg_mp3(p, t, cover, 4) &&
                                                   tools::sh("printf 'TAG%125s' x >> " + q(p)); }},
      {"a.flac", [&](const std::string& p) { return tools::ffmpeg_flac(p, t, cover); }},
      {"a.m4a", [&](const std::string& p) { return tools::ffmpeg_m4a(p, t, cover); }},
      {"a.ogg", [&](const std::string& p) { return tools::sh(sine + meta + "-c:a libvorbis " + q(p)); }},
      {"a.opus", [&](const std::string& p) { return tools::sh(sine + meta + "-c:a libopus " + q(p)); }},
      // ffmpeg writes a WAV's tags as INFO; mutagen adds an ID3 chunk beside it.
      {"a.wav", [&](const std::string& p) {
         return tools::sh(sine + meta + q(p)) &&
                tools::python("import sys\nfrom mutagen.wave import WAVE\nfrom mutagen.id3 import TIT2, TPE1\n"
                              "f = WAVE(sys.argv[1]); f.add_tags(); f.tags.add(TIT2(text='Title'))\n"
                              "f.tags.add(TPE1(text='Artist')); f.save()",
                              {p});
       }},
      {"a.aiff", [&](const std::string& p) { return tools::sh(sine + meta + "-write_id3v2 1 " + q(p)); }},
      {"a.oga", [&](const std::string& p) { return tools::sh(sine + meta + "-c:a flac -f ogg " + q(p)); }},
      {"a.spx", [&](const std::string& p) { return tools::sh(sine + meta + "-ar 16000 -ac 1 -c:a libspeex " + q(p)); }},
      {"a.wma", [&](const std::string& p) { return tools::sh(sine + meta + "-c:a wmav2 -b:a 64k " + q(p)); }},
      // ID3v2 in front of ADTS, APEv2 and ID3v1 after it: TagLib reads no raw AAC.
      {"a.aac", [&](const std::string& p) {
         return tools::sh(sine + "-c:a aac -b:a 64k -f adts " + q(p)) && id3(p, "") && apev2(p);
       }, false},
      {"a.wv", [&](const std::string& p) { return tools::sh(sine + "-c:a wavpack " + q(p)) && apev2(p); }},
      {"a.tta", [&](const std::string& p) { return tools::sh(sine + "-c:a tta " + q(p)) && apev2(p); }},
      {"a.mpc", [&](const std::string& p) {
         const std::string wav = p + ".wav";
         return tools::sh(sine + "-ar 44100 " + q(wav)) &&
                tools::sh("mpcenc --silent --overwrite " + q(wav) + " " + q(p)) && apev2(p, false);
       }},
      {"a.dsf", [&](const std::string& p) { return built(p, dsfb::dsf()) && id3(p, "dsf.DSF"); }, false},
      {"a.dff", [&](const std::string& p) {
         using namespace dffb;
         return built(p, dff({fver(), prop(2822400, 2), dsd(8192), diin({{"DITI", "Title"}, {"DIAR", "Artist"}})})) &&
                id3(p, "dsdiff.DSDIFF");
       }, false},
      // Frames that are no real audio: no decoder takes them.
      {"a.ape", [&](const std::string& p) { return built(p, apeb::mac_file()) && apev2(p); }, true, true, false},
      {"a.ofr", [&](const std::string& p) { return built(p, apeb::ofr_file()) && apev2(p); }, false, false, false},
      // ffmpeg's Tags (and a cover attachment): mutagen and TagLib 1.13 read
      // no Matroska; ffprobe does.
      {"a.mka", [&](const std::string& p) {
         return tools::sh(sine + meta + "-c:a libopus -attach " + q(cover) +
                          " -metadata:s:t mimetype=image/png " + q(p));
       }, false},
      {"a.webm", [&](const std::string& p) { return tools::sh(sine + meta + "-c:a libvorbis " + q(p)); }, false},
  };
  // Per file: what mutagen finds (through the file's type, and ID3v2 and
  // APEv2 tags looked for wherever they may be), its pictures, what TagLib
  // finds ("-" where it reads no such file), and whether an ID3v1 tag ends
  // the file.
  const char* peers = R"(
import sys
import mutagen, taglib
from mutagen.id3 import ID3
from mutagen.apev2 import APEv2
for p in sys.argv[1:]:
    n, pics = 0, 0
    try:
        f = mutagen.File(p)
        n += 0 if f is None or f.tags is None else len(f.tags)
        pics = len(getattr(f, 'pictures', []) or [])
    except Exception as e:
        if not p.endswith('.aac'): raise
    for kind in (ID3, APEv2):
        try: n += len(kind(p))
        except Exception: pass
    try: tl = len(taglib.File(p).tags)
    except OSError: tl = '-'
    d = open(p, 'rb').read()
    print(p.rsplit('/', 1)[-1], n, pics, tl, int(d[-128:-125] == b'TAG'))
)";
  // The title the peers read: TagLib's, else mutagen's ID3v2 or APEv2 tag's,
  // else (Matroska) ffprobe's.
  const char* title = R"(
import sys, taglib
from mutagen.id3 import ID3
from mutagen.apev2 import APEv2
import mutagen
p = sys.argv[1]
try:
    t = taglib.File(p).tags.get('TITLE')
    if t: print(t[0]); sys.exit()
except OSError: pass
def probe():
    import json, subprocess
    out = json.loads(subprocess.run(['ffprobe', '-v', 'error', '-show_entries', 'format_tags:stream_tags',
                                     '-of', 'json', p], capture_output=True, text=True, check=True).stdout)
    for tags in [out['format'].get('tags', {})] + [s.get('tags', {}) for s in out['streams']]:
        for k, v in tags.items():
            if k.lower() == 'title': return v
    raise KeyError('title')
for load in (lambda: ID3(p)['TIT2'], lambda: APEv2(p)['Title'], lambda: mutagen.File(p).tags['TIT2'], probe):
    try: print(load()); sys.exit()
    except Exception: pass
print('(none)')
)";
  auto audio_md5 = [&](const std::string& p) {
    std::string out;
    tools::sh("ffmpeg -v error -i " + q(p) + " -map 0:a -f md5 -", &out);
    return out;
  };
  for (const made& m : files) {
    SCOPED_TRACE(m.name);
    const std::string p = dir.file(m.name);
    ASSERT_TRUE(m.make(p));
    ASSERT_FALSE(contains(read_all(p), R"("tags":{})")) << "the maker tagged it";
    const std::string md5 = m.decodes ? audio_md5(p) : "";
    const bool matroska = m.name == "a.mka" || m.name == "a.webm";
    const std::string stripped = dir.file("s-" + m.name), compact = dir.file("z-" + m.name),
                      padded = dir.file("p-" + m.name);
    for (const std::string& copy : {stripped, compact, padded}) write_file(copy, read_file(p));
    ASSERT_EQ(id3_update(stripped.c_str(), R"({"options":{"strip":true}})"), 0) << id3_last_error();
    ASSERT_EQ(id3_update(compact.c_str(), R"({"options":{"strip":true,"padding":0}})"), 0) << id3_last_error();
    ASSERT_EQ(id3_update(padded.c_str(), R"({"tags":{"title":"Padded"},"options":{"padding":3000}})"), 0)
        << id3_last_error();
    std::string out;
    ASSERT_TRUE(tools::python(peers, {stripped, compact}, &out));
    const std::string none = std::string(" 0 0 ") + (m.taglib ? "0" : "-") + " 0\n";
    EXPECT_EQ(out, "s-" + m.name + none + "z-" + m.name + none);
    for (const std::string& f : {stripped, compact}) {
      if (m.ffprobe) {
        std::string probe;
        ASSERT_TRUE(tools::sh("ffprobe -v error -show_entries format_tags:stream_tags -of default=nw=1 " + q(f),
                              &probe));
        // What ffprobe tells of the container itself (MP4's brands, a
        // track's handler and language, Matroska's writing app) is no tag.
        std::string other;
        for (size_t at = 0; at < probe.size();) {
          const size_t nl = probe.find('\n', at);
          const std::string line = probe.substr(at, nl - at);
          at = nl == std::string::npos ? probe.size() : nl + 1;
          bool container = false;
          for (const char* k : {"major_brand", "minor_version", "compatible_brands", "handler_name", "vendor_id",
                                "language"})
            container |= line.rfind(std::string("TAG:") + k + "=", 0) == 0;
          container |= matroska && line.rfind("TAG:encoder=", 0) == 0;
          if (!container && !line.empty()) other += line + "\n";
        }
        EXPECT_EQ(other, "") << f;
      }
      if (m.decodes) { EXPECT_EQ(audio_md5(f), md5) << f; }
    }
    if (m.decodes) { EXPECT_EQ(audio_md5(padded), md5); }
    // Matroska's clusters never move: Tags in front of them (as ffmpeg
    // writes them) leave a Void where they were.
    if (matroska) EXPECT_LE(read_file(compact).size(), read_file(p).size());
    else EXPECT_LT(read_file(compact).size(), read_file(p).size());
    EXPECT_HAS(read_all(padded), R"("padding":3000)");
    ASSERT_TRUE(tools::python(title, {padded}, &out));
    EXPECT_EQ(out, "Padded\n");
    if (m.name == "a.flac")
      for (const std::string& f : {stripped, compact, padded}) {
        EXPECT_TRUE(tools::flac_test_ok(f)) << f;
        EXPECT_TRUE(tools::metaflac_list_ok(f)) << f;
      }
  }
}

}  // namespace
