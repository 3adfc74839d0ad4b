// Bad input at every path-level entry point and at the writers: null
// arguments, missing paths, directories, empty, short and truncated files,
// garbage JSON, MP4 and unknown files. Each call must fail cleanly with the
// exact message, or succeed where damage is only read around, and must leave
// every file it was not asked to change byte for byte as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "id3_builder.h"
#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::str_bytes;
using testutil::write_file;

// ---- the files every case starts from ------------------------------------

struct fixture_file {
  const char* name;
  bytes data;
};

// Made once by the tools; copied into a fresh directory for every case.
std::vector<fixture_file>* pristine = nullptr;

// The files the tools make, kept for the build tree: "-v1" names this recipe.
const char* const tool_made[] = {"cover.png", "song.mp3", "song23.mp3", "nocover.mp3", "song.flac",
                                 "song.m4a"};

bool make_tool_files(const std::string& dir) {
  const tools::tag_set t = {"Title", "Artist", "Album", "Genre", "2020-02-02", "5/6"};
  auto f = [&](const char* n) { return dir + "/" + n; };
  return tools::make_png(f("cover.png"), "red") &&
         tools::ffmpeg_mp3(f("song.mp3"), t, f("cover.png"), 4) &&
         tools::ffmpeg_mp3(f("song23.mp3"), t, f("cover.png"), 3) &&
         tools::ffmpeg_mp3(f("nocover.mp3"), t, "", 4) &&
         tools::ffmpeg_flac(f("song.flac"), t, f("cover.png")) &&
         tools::ffmpeg_m4a(f("song.m4a"), t, f("cover.png"));
}

bool make_pristine() {
  pristine = new std::vector<fixture_file>;
  if (!tools::require_all()) return false;
  const std::string dir = tools::cached_fixture("bad_input-v1", make_tool_files);
  if (dir.empty()) return false;
  for (const char* n : tool_made) {
    pristine->push_back({n, read_file(dir + "/" + n)});
    if (pristine->back().data.empty()) {
      ADD_FAILURE() << "fixture " << n << " is missing from " << dir;
      return false;
    }
  }
  bytes garbage;
  for (uint32_t i = 0, x = 12345; i < 1000; i++) {
    x = x * 1103515245 + 12345;
    garbage.push_back(uint8_t(x >> 24));
  }
  garbage[0] = 'G';  // no signature can match
  pristine->push_back({"garbage.bin", garbage});
  pristine->push_back({"empty", {}});
  pristine->push_back({"text.txt", str_bytes("plain text, not audio at all\n")});
  // Recognised as MP3 by its first bytes, then refused by the MP3 reader.
  pristine->push_back({"id3_short", str_bytes("ID3\x04")});
  pristine->push_back({"flac_sig_short", str_bytes("fLa")});
  pristine->push_back({"existing.out", str_bytes("an earlier output, to be kept")});
  // Containers whose declared lengths would take the audio with the old
  // metadata: a padding block and a tag, each running past the end of the
  // file over audio, and a STREAMINFO followed by zeros.
  using namespace flacb;
  pristine->push_back(
      {"audio_in_padding.flac",
       cut(flac({streaminfo(), block(t_padding, testutil::cat({bytes(16, 0), frames(400)}))}), 200)});
  pristine->push_back({"zeros.flac", flac({streaminfo()}, bytes(1000, 0))});
  const bytes mpeg = {0xff, 0xfb, 0x90, 0x64, 0x00, 0x11, 0x22, 0x33, 0xff, 0x00, 0x44};
  pristine->push_back(
      {"audio_in_tag.mp3",
       cut(id3b::raw_tag(4, 0, testutil::cat({id3b::frames_bytes(4, {{"TIT2", id3b::utf8_text("x")}}),
                                               mpeg, testutil::repeat(0, 500)})),
           400)});
  return true;
}

const bytes& pristine_data(const std::string& name) {
  for (const auto& f : *pristine)
    if (f.name == name) return f.data;
  ADD_FAILURE() << "no fixture file " << name;
  static const bytes none;
  return none;
}

// Every regular file of a directory tree with its bytes; directories and
// links as entries of their own, so nothing can appear or vanish unseen.
std::map<std::string, bytes> snapshot(const std::string& dir, const std::string& rel = "") {
  std::map<std::string, bytes> m;
  for (const auto& name : testutil::list_dir(dir + rel)) {
    std::string r = rel + "/" + name;
    struct stat st;
    if (::lstat((dir + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      m[r] = str_bytes("(directory)");
      auto sub = snapshot(dir, r);
      m.insert(sub.begin(), sub.end());
    } else if (S_ISLNK(st.st_mode)) {
      m[r] = str_bytes("(link)");
    } else {
      m[r] = read_file(dir + r);
    }
  }
  return m;
}

// ---- the table -------------------------------------------------------------

// Paths in a case are relative to the case's directory; "@" marks where the
// directory goes. A message is exact after the same replacement.
struct env {
  std::string dir;
  std::string long_mp3;  // an MP3 whose path is 4090 bytes long
  std::string p(const std::string& name) const { return dir + "/" + name; }
};

struct bad_case {
  const char* name;
  std::function<int(const env&)> call;  // the result; id3_read gives 0 or -1
  int want;
  std::function<std::string(const env&)> message;
};
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

std::string sys(int e) { return std::strerror(e); }

std::function<std::string(const env&)> says(const char* text) {
  return [text](const env&) { return std::string(text); };
}
// "cannot open: PATH (TEXT)" for a fixture name.
std::function<std::string(const env&)> cannot_open(const char* name, int e) {
  return [name, e](const env& v) { return "cannot open: " + v.p(name) + " (" + sys(e) + ")"; };
}

int read_rc(const char* path) {
  char* json = id3_read(path);
  int rc = json ? 0 : -1;
  id3_free_string(json);
  return rc;
}

const char* const title_json = R"({"title":"New"})";

const bad_case cases[] = {
    // -- id3_read
    {"read_null", [](const env&) { return read_rc(nullptr); }, -1, says("NULL path")},
    {"read_missing", [](const env& v) { return read_rc(v.p("missing.mp3").c_str()); }, -1,
     cannot_open("missing.mp3", ENOENT)},
    {"read_empty_path", [](const env&) { return read_rc(""); }, -1,
     [](const env&) { return "cannot open:  (" + sys(ENOENT) + ")"; }},
    {"read_directory", [](const env& v) { return read_rc(v.p("subdir").c_str()); }, -1,
     cannot_open("subdir", EISDIR)},
    {"read_empty_file", [](const env& v) { return read_rc(v.p("empty").c_str()); }, -1,
     says("unsupported or unrecognized format")},
    {"read_text_file", [](const env& v) { return read_rc(v.p("text.txt").c_str()); }, -1,
     says("unsupported or unrecognized format")},
    {"read_garbage", [](const env& v) { return read_rc(v.p("garbage.bin").c_str()); }, -1,
     says("unsupported or unrecognized format")},
    {"read_short_id3", [](const env& v) { return read_rc(v.p("id3_short").c_str()); }, -1,
     says("too short for ID3")},
    {"read_short_flac_signature", [](const env& v) { return read_rc(v.p("flac_sig_short").c_str()); },
     -1, says("unsupported or unrecognized format")},
    {"read_through_file_as_directory",
     [](const env& v) { return read_rc(v.p("song.mp3/x").c_str()); }, -1,
     cannot_open("song.mp3/x", ENOTDIR)},

    // -- id3_extract_cover
    {"cover_null_path",
     [](const env& v) { return id3_extract_cover(nullptr, v.p("o").c_str()); }, -1,
     says("NULL argument")},
    {"cover_null_out",
     [](const env& v) { return id3_extract_cover(v.p("song.mp3").c_str(), nullptr); }, -1,
     says("NULL argument")},
    {"cover_missing",
     [](const env& v) { return id3_extract_cover(v.p("missing").c_str(), v.p("o").c_str()); }, -1,
     cannot_open("missing", ENOENT)},
    {"cover_directory",
     [](const env& v) { return id3_extract_cover(v.p("subdir").c_str(), v.p("o").c_str()); }, -1,
     cannot_open("subdir", EISDIR)},
    {"cover_empty_file",
     [](const env& v) { return id3_extract_cover(v.p("empty").c_str(), v.p("o").c_str()); }, -1,
     says("unsupported or unrecognized format")},
    {"cover_garbage",
     [](const env& v) { return id3_extract_cover(v.p("garbage.bin").c_str(), v.p("o").c_str()); },
     -1, says("unsupported or unrecognized format")},
    {"cover_short_id3",
     [](const env& v) { return id3_extract_cover(v.p("id3_short").c_str(), v.p("o").c_str()); },
     -1, says("too short for ID3")},
    // The existing output stays as it was.
    {"cover_none_in_file",
     [](const env& v) {
       return id3_extract_cover(v.p("nocover.mp3").c_str(), v.p("existing.out").c_str());
     },
     -1, says("no cover art")},
    {"cover_none_in_text_file",
     [](const env& v) {
       return id3_extract_cover(v.p("text.txt").c_str(), v.p("existing.out").c_str());
     },
     -1, says("unsupported or unrecognized format")},
    {"cover_out_in_missing_directory",
     [](const env& v) {
       return id3_extract_cover(v.p("song.mp3").c_str(), v.p("nowhere/o.png").c_str());
     },
     -1, [](const env&) { return "cannot write cover: " + sys(ENOENT); }},
    {"cover_out_is_directory",
     [](const env& v) { return id3_extract_cover(v.p("song.flac").c_str(), v.p("subdir").c_str()); },
     -1, [](const env&) { return "cannot write cover: " + sys(EISDIR); }},
    // A full device takes the bytes into the stream's buffer and refuses
    // them when it is flushed: the close must tell.
    {"cover_out_full_device",
     [](const env& v) { return id3_extract_cover(v.p("song.m4a").c_str(), "/dev/full"); }, -1,
     says("short cover write")},

    // The output is the source itself, by its own name or another one.
    {"cover_out_is_source",
     [](const env& v) { return id3_extract_cover(v.p("song.mp3").c_str(), v.p("song.mp3").c_str()); },
     -1, says("cannot write cover: output is the source file")},
    {"cover_out_is_source_by_another_path",
     [](const env& v) {
       return id3_extract_cover(v.p("song.flac").c_str(), v.p("subdir/../song.flac").c_str());
     },
     -1, says("cannot write cover: output is the source file")},

    // -- id3_write: arguments and JSON, parsed before the file is opened
    {"write_null_path", [](const env&) { return id3_write(nullptr, title_json); }, -1,
     says("NULL argument")},
    {"write_null_json", [](const env& v) { return id3_write(v.p("song.mp3").c_str(), nullptr); },
     -1, says("NULL argument")},
    {"write_json_empty_text", [](const env& v) { return id3_write(v.p("song.mp3").c_str(), ""); },
     -1, says("invalid tags JSON")},
    {"write_json_whitespace", [](const env& v) { return id3_write(v.p("song.flac").c_str(), " \n"); },
     -1, says("invalid tags JSON")},
    {"write_json_unclosed",
     [](const env& v) { return id3_write(v.p("song.mp3").c_str(), R"({"title":"a")"); }, -1,
     says("invalid tags JSON")},
    {"write_json_trailing_comma",
     [](const env& v) { return id3_write(v.p("song.flac").c_str(), R"({"title":"a",})"); }, -1,
     says("invalid tags JSON")},
    {"write_json_single_quotes",
     [](const env& v) { return id3_write(v.p("song.mp3").c_str(), "{'title':'a'}"); }, -1,
     says("invalid tags JSON")},
    {"write_json_comment",
     [](const env& v) { return id3_write(v.p("song.mp3").c_str(), "{} // note"); }, -1,
     says("invalid tags JSON")},
    {"write_json_two_values",
     [](const env& v) { return id3_write(v.p("song.mp3").c_str(), "{}{}"); }, -1,
     says("invalid tags JSON")},
    {"write_json_invalid_utf8",
     [](const env& v) { return id3_write(v.p("song.flac").c_str(), "{\"title\":\"\xff\xfe\"}"); },
     -1, says("invalid tags JSON")},
    {"write_json_nan", [](const env& v) { return id3_write(v.p("song.mp3").c_str(), "NaN"); }, -1,
     says("invalid tags JSON")},
    {"write_json_array", [](const env& v) { return id3_write(v.p("song.mp3").c_str(), "[]"); }, -1,
     says("tags JSON must be object")},
    {"write_json_string",
     [](const env& v) { return id3_write(v.p("song.flac").c_str(), R"("title")"); }, -1,
     says("tags JSON must be object")},
    {"write_json_null", [](const env& v) { return id3_write(v.p("song.mp3").c_str(), "null"); },
     -1, says("tags JSON must be object")},
    {"write_json_number", [](const env& v) { return id3_write(v.p("song.mp3").c_str(), "7"); }, -1,
     says("tags JSON must be object")},
    {"write_json_array_to_missing_path",
     [](const env& v) { return id3_write(v.p("missing.mp3").c_str(), "[1]"); }, -1,
     says("tags JSON must be object")},

    // -- id3_write: the file
    {"write_missing",
     [](const env& v) { return id3_write(v.p("missing.mp3").c_str(), title_json); }, -1,
     cannot_open("missing.mp3", ENOENT)},
    {"write_directory", [](const env& v) { return id3_write(v.p("subdir").c_str(), title_json); },
     -1, cannot_open("subdir", EISDIR)},
    {"write_empty_file", [](const env& v) { return id3_write(v.p("empty").c_str(), title_json); },
     -1, says("unsupported format for write")},
    {"write_text_file",
     [](const env& v) { return id3_write(v.p("text.txt").c_str(), title_json); }, -1,
     says("unsupported format for write")},
    {"write_garbage",
     [](const env& v) { return id3_write(v.p("garbage.bin").c_str(), title_json); }, -1,
     says("unsupported format for write")},
    {"write_short_flac_signature",
     [](const env& v) { return id3_write(v.p("flac_sig_short").c_str(), title_json); }, -1,
     says("unsupported format for write")},
    {"write_mp4", [](const env& v) { return id3_write(v.p("song.m4a").c_str(), title_json); }, -1,
     says("MP4/m4a write unsupported (read-only)")},
    {"write_mp4_empty_object", [](const env& v) { return id3_write(v.p("song.m4a").c_str(), "{}"); },
     -1, says("MP4/m4a write unsupported (read-only)")},
    // The temporary name would not fit a path; it is refused, not cut.
    {"write_temp_path_too_long",
     [](const env& v) { return id3_write(v.long_mp3.c_str(), title_json); }, -1,
     says("temporary path too long")},

    // A writer never drops bytes it cannot account for as the old tags.
    {"write_flac_metadata_past_end_over_audio",
     [](const env& v) { return id3_write(v.p("audio_in_padding.flac").c_str(), title_json); }, -1,
     says("cannot write: FLAC metadata runs past the end of the file")},
    {"write_flac_zeros_after_streaminfo",
     [](const env& v) { return id3_write(v.p("zeros.flac").c_str(), title_json); }, -1,
     says("cannot write: FLAC metadata is damaged (a second STREAMINFO)")},
    {"write_mp3_tag_past_end_over_audio",
     [](const env& v) { return id3_write(v.p("audio_in_tag.mp3").c_str(), title_json); }, -1,
     says("cannot write: ID3v2 tag runs past the end of the file")},

    // -- id3_set_cover
    {"set_cover_null_path",
     [](const env& v) { return id3_set_cover(nullptr, v.p("cover.png").c_str()); }, -1,
     says("NULL argument")},
    {"set_cover_null_image",
     [](const env& v) { return id3_set_cover(v.p("song.mp3").c_str(), nullptr); }, -1,
     says("NULL argument")},
    {"set_cover_missing_image",
     [](const env& v) { return id3_set_cover(v.p("song.mp3").c_str(), v.p("nope.png").c_str()); },
     -1, cannot_open("nope.png", ENOENT)},
    {"set_cover_image_is_directory",
     [](const env& v) { return id3_set_cover(v.p("song.flac").c_str(), v.p("subdir").c_str()); },
     -1, cannot_open("subdir", EISDIR)},
    {"set_cover_missing_audio",
     [](const env& v) { return id3_set_cover(v.p("missing").c_str(), v.p("cover.png").c_str()); },
     -1, cannot_open("missing", ENOENT)},
    {"set_cover_audio_is_directory",
     [](const env& v) { return id3_set_cover(v.p("subdir").c_str(), v.p("cover.png").c_str()); },
     -1, cannot_open("subdir", EISDIR)},
    {"set_cover_mp4",
     [](const env& v) { return id3_set_cover(v.p("song.m4a").c_str(), v.p("cover.png").c_str()); },
     -1, says("cover set unsupported for this format")},
    {"set_cover_text_file",
     [](const env& v) { return id3_set_cover(v.p("text.txt").c_str(), v.p("cover.png").c_str()); },
     -1, says("cover set unsupported for this format")},
    {"set_cover_empty_file",
     [](const env& v) { return id3_set_cover(v.p("empty").c_str(), v.p("cover.png").c_str()); },
     -1, says("cover set unsupported for this format")},
    {"set_cover_garbage",
     [](const env& v) {
       return id3_set_cover(v.p("garbage.bin").c_str(), v.p("cover.png").c_str());
     },
     -1, says("cover set unsupported for this format")},
    {"set_cover_temp_path_too_long",
     [](const env& v) { return id3_set_cover(v.long_mp3.c_str(), v.p("cover.png").c_str()); },
     -1, says("temporary path too long")},

    {"set_cover_flac_metadata_past_end_over_audio",
     [](const env& v) {
       return id3_set_cover(v.p("audio_in_padding.flac").c_str(), v.p("cover.png").c_str());
     },
     -1, says("cannot write: FLAC metadata runs past the end of the file")},
    {"set_cover_flac_zeros_after_streaminfo",
     [](const env& v) { return id3_set_cover(v.p("zeros.flac").c_str(), v.p("cover.png").c_str()); },
     -1, says("cannot write: FLAC metadata is damaged (a second STREAMINFO)")},
    {"set_cover_mp3_tag_past_end_over_audio",
     [](const env& v) {
       return id3_set_cover(v.p("audio_in_tag.mp3").c_str(), v.p("cover.png").c_str());
     },
     -1, says("cannot write: ID3v2 tag runs past the end of the file")},

    // -- id3_batch
    {"batch_null_paths", [](const env&) { return id3_batch(nullptr, "{}"); }, -1,
     says("NULL argument")},
    {"batch_null_tags", [](const env&) { return id3_batch("[]", nullptr); }, -1,
     says("NULL argument")},
    {"batch_paths_empty_text", [](const env&) { return id3_batch("", "{}"); }, -1,
     says("invalid dir_json")},
    {"batch_paths_not_json", [](const env&) { return id3_batch("[\"a\",", "{}"); }, -1,
     says("invalid dir_json")},
    {"batch_paths_invalid_utf8", [](const env&) { return id3_batch("[\"\xc3\"]", "{}"); }, -1,
     says("invalid dir_json")},
    {"batch_paths_object", [](const env&) { return id3_batch(R"({"a":"b"})", "{}"); }, -1,
     says("dir_json must be array of paths")},
    {"batch_paths_string", [](const env&) { return id3_batch(R"("song.mp3")", "{}"); }, -1,
     says("dir_json must be array of paths")},
    {"batch_no_strings", [](const env&) { return id3_batch(R"([1,null,true,{},[]])", "{}"); }, 0,
     says("")},
    // Every path fails; the message is the last one's.
    {"batch_all_paths_bad",
     [](const env& v) {
       std::string paths = "[\"" + v.p("missing") + "\",\"" + v.p("song.m4a") + "\",\"" +
                           v.p("text.txt") + "\"]";
       return id3_batch(paths.c_str(), title_json);
     },
     0, says("unsupported format for write")},
    {"batch_bad_tags_json",
     [](const env& v) {
       std::string paths = "[\"" + v.p("song.mp3") + "\",\"" + v.p("song.flac") + "\"]";
       return id3_batch(paths.c_str(), "{\"title\":");
     },
     0, says("invalid tags JSON")},

    // -- the writers, called directly
    {"mp3_write_null_path",
     [](const env&) {
       id3_tags t;
       id3_tags_init(&t);
       return id3_mp3_write(nullptr, &t, 0);
     },
     -1, says("NULL argument")},
    {"mp3_write_null_tags",
     [](const env& v) { return id3_mp3_write(v.p("song.mp3").c_str(), nullptr, 0); }, -1,
     says("NULL argument")},
    {"flac_write_null_path",
     [](const env&) {
       id3_tags t;
       id3_tags_init(&t);
       return id3_flac_write(nullptr, &t, 1);
     },
     -1, says("NULL argument")},
    {"flac_write_null_tags",
     [](const env& v) { return id3_flac_write(v.p("song.flac").c_str(), nullptr, 0); }, -1,
     says("NULL argument")},
    {"mp3_write_missing",
     [](const env& v) {
       id3_tags t;
       id3_tags_init(&t);
       return id3_mp3_write(v.p("missing").c_str(), &t, 0);
     },
     -1, cannot_open("missing", ENOENT)},
    {"mp3_write_directory",
     [](const env& v) {
       id3_tags t;
       id3_tags_init(&t);
       return id3_mp3_write(v.p("subdir").c_str(), &t, 0);
     },
     -1, cannot_open("subdir", EISDIR)},
    {"flac_write_missing",
     [](const env& v) {
       id3_tags t;
       id3_tags_init(&t);
       return id3_flac_write(v.p("missing").c_str(), &t, 0);
     },
     -1, cannot_open("missing", ENOENT)},
    {"flac_write_mp3",
     [](const env& v) {
       id3_tags t;
       id3_tags_init(&t);
       return id3_flac_write(v.p("song.mp3").c_str(), &t, 0);
     },
     -1, says("not FLAC")},
    {"flac_write_empty",
     [](const env& v) {
       id3_tags t;
       id3_tags_init(&t);
       return id3_flac_write(v.p("empty").c_str(), &t, 1);
     },
     -1, says("not FLAC")},
    {"flac_write_short_signature",
     [](const env& v) {
       id3_tags t;
       id3_tags_init(&t);
       return id3_flac_write(v.p("flac_sig_short").c_str(), &t, 0);
     },
     -1, says("not FLAC")},
    {"flac_write_m4a",
     [](const env& v) {
       id3_tags t;
       id3_tags_init(&t);
       return id3_flac_write(v.p("song.m4a").c_str(), &t, 0);
     },
     -1, says("not FLAC")},
    {"atomic_write_null_path",
     [](const env&) {
       const uint8_t b[1] = {1};
       return id3_atomic_write(nullptr, b, 1);
     },
     -1, says("NULL argument")},
    {"atomic_write_null_bytes",
     [](const env& v) { return id3_atomic_write(v.p("song.mp3").c_str(), nullptr, 5); }, -1,
     says("NULL argument")},
    {"atomic_write_over_directory",
     [](const env& v) {
       const uint8_t b[1] = {1};
       return id3_atomic_write(v.p("subdir").c_str(), b, 1);
     },
     -1, [](const env&) { return "rename failed: " + sys(EISDIR); }},
    {"atomic_write_in_missing_directory",
     [](const env& v) {
       const uint8_t b[1] = {1};
       return id3_atomic_write(v.p("nowhere/x").c_str(), b, 1);
     },
     -1, [](const env&) { return "cannot create temp: " + sys(ENOENT); }},
};

class BadInput : public ::testing::TestWithParam<bad_case> {
 protected:
  static void SetUpTestSuite() { ok_ = make_pristine(); }
  static void TearDownTestSuite() {
    delete pristine;
    pristine = nullptr;
  }
  static bool ok_;
};
bool BadInput::ok_ = false;

// A path whose temporary name cannot be formed: the path itself fits in
// 4095 bytes, the name with its suffix does not. Made of directories with
// long names under `dir`; returns the path of the deepest one.
std::string deep_directory(const std::string& dir, size_t total) {
  std::string p = dir;
  while (p.size() + 1 + 200 + 1 + 20 < total) {
    p += "/" + std::string(200, 'd');
    if (::mkdir(p.c_str(), 0755) != 0) ADD_FAILURE() << "mkdir: " << std::strerror(errno);
  }
  return p;
}

TEST_P(BadInput, FailsCleanlyAndTouchesNothing) {
  ASSERT_TRUE(ok_) << "the tools are missing";
  const bad_case& c = GetParam();
  scratch_dir d;
  env v{d.path(), ""};
  for (const auto& f : *pristine) write_file(v.p(f.name), f.data);
  ASSERT_EQ(::mkdir(v.p("subdir").c_str(), 0755), 0);
  write_file(v.p("subdir/inside"), str_bytes("in a directory"));
  std::string deep = deep_directory(d.path(), 4090);
  v.long_mp3 = deep + "/" + std::string(4090 - deep.size() - 1, 'f');
  ASSERT_EQ(v.long_mp3.size(), 4090u);
  write_file(v.long_mp3, pristine_data("song.mp3"));
  ASSERT_TRUE(testutil::file_exists(v.long_mp3));

  const auto before = snapshot(d.path());
  id3_set_error("stale message from before the call");
  int rc = c.call(v);
  EXPECT_EQ(rc, c.want);
  EXPECT_EQ(std::string(id3_last_error()), c.message(v));
  EXPECT_EQ(id3_has_error(), c.message(v).empty() ? 0 : 1);
  const auto after = snapshot(d.path());
  for (const auto& [name, data] : after) {
    auto was = before.find(name);
    if (was == before.end())
      ADD_FAILURE() << name << " appeared";
    else if (was->second != data)
      ADD_FAILURE() << name << " changed";
  }
  for (const auto& [name, data] : before)
    if (!after.count(name)) ADD_FAILURE() << name << " vanished";
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- extract-cover onto its own source --------------------------------------

// Another name of the source file, a hard link or a symbolic link, is the
// source all the same: the audio must not be cut to make room for its
// picture.
TEST(ExtractCover, RefusesAnotherNameOfTheSource) {
  const bytes mp3 = id3b::id3v24({{"TIT2", id3b::utf8_text("x")},
                                  {"APIC", id3b::apic(3, "image/png", {}, {1, 2, 3})}},
                                 {.after = {0xff, 0xfb, 0x90, 0x64, 0x00, 0x11}});
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    scratch_dir d;
    const std::string song = d.file("song.mp3"), other = d.file("other.png");
    write_file(song, mp3);
    ASSERT_EQ(hard ? ::link(song.c_str(), other.c_str()) : ::symlink("song.mp3", other.c_str()), 0)
        << std::strerror(errno);
    EXPECT_EQ(id3_extract_cover(song.c_str(), other.c_str()), -1);
    EXPECT_STREQ(id3_last_error(), "cannot write cover: output is the source file");
    EXPECT_TRUE(read_file(song) == mp3);
    // A file of its own is still written, and an existing one is replaced.
    const std::string out = d.file("out.png");
    write_file(out, str_bytes("an older and longer picture"));
    ASSERT_EQ(id3_extract_cover(song.c_str(), out.c_str()), 0) << id3_last_error();
    EXPECT_TRUE(read_file(out) == bytes({1, 2, 3}));
  }
}

// ---- a picture too large for its container ----------------------------------

// A 1 GB image is refused by its size before it is loaded. The call runs
// in a child process whose data may grow by 64 MB only, so loading the
// image would fail with "oom" instead of the container's message.
TEST(SetCover, AnImageTooLargeIsRefusedBeforeItIsLoaded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not live under a data limit";
#else
  struct size_case {
    const char* audio;
    bytes data;
    const char* says;
  };
  const size_case cases[] = {
      {"song.flac", flacb::flac({flacb::streaminfo(true)}, flacb::frames(100)),
       "picture too large for FLAC"},
      {"song.mp3", id3b::id3v24({{"TIT2", id3b::utf8_text("x")}}, {.after = {0xff, 0xfb, 0x90}}),
       "tag too large for ID3v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audio);
    scratch_dir d;
    const std::string audio = d.file(c.audio), image = d.file("huge.jpg");
    write_file(audio, c.data);
    write_file(image, str_bytes("\xff\xd8\xff\xe0"));
    ASSERT_EQ(::truncate(image.c_str(), off_t{1} << 30), 0) << std::strerror(errno);
    const std::string report = testutil::call_in_child(
        [] {
          long data_kb = 0;
          FILE* status = std::fopen("/proc/self/status", "r");
          char line[256];
          while (status && std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmData: %ld kB", &data_kb) == 1) break;
          if (status) std::fclose(status);
          const rlim_t limit = rlim_t(data_kb) * 1024 + (64u << 20);
          const struct rlimit rl = {limit, limit};
          return data_kb != 0 && ::setrlimit(RLIMIT_DATA, &rl) == 0;
        },
        [&] { return id3_set_cover(audio.c_str(), image.c_str()); });
    ASSERT_FALSE(report.empty()) << "the child failed";
    EXPECT_EQ(report, std::string("-1 ") + c.says);
    EXPECT_TRUE(read_file(audio) == c.data);
    EXPECT_EQ(testutil::list_dir(d.path()).size(), 2u);
  }
#endif
}

// ---- truncated files ---------------------------------------------------------

// Every file cut short at many lengths: the readers take what is there and
// never return part of a picture; the writers either refuse the file with
// its message and leave it alone, or write a file that reads back.
struct cut_case {
  const char* name;   // a pristine file
  const char* format; // what id3_read reports
};
void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

const cut_case cut_cases[] = {
    {"song.mp3", "mp3"}, {"song23.mp3", "mp3"}, {"song.flac", "flac"}, {"song.m4a", "mp4"}};

class Truncated : public ::testing::TestWithParam<cut_case> {
 protected:
  static void SetUpTestSuite() {
    if (!pristine) ok_ = make_pristine();
  }
  static void TearDownTestSuite() {
    delete pristine;
    pristine = nullptr;
  }
  static bool ok_;
};
bool Truncated::ok_ = true;

// Lengths worth cutting at: every one up to 80 bytes, then spread over the
// file, and a few around the end of the tags.
std::vector<size_t> cut_lengths(const bytes& full) {
  std::vector<size_t> ls;
  for (size_t n = 0; n <= 80 && n < full.size(); n++) ls.push_back(n);
  for (size_t n = 81; n < full.size(); n += full.size() / 40 + 1) ls.push_back(n);
  size_t tag_end = full.size() - tools::audio_part(full).size();
  for (size_t n = tag_end >= 3 ? tag_end - 3 : 0; n <= tag_end + 3 && n < full.size(); n++)
    ls.push_back(n);
  return ls;
}

TEST_P(Truncated, ReadAndWriteEveryPrefix) {
  ASSERT_TRUE(ok_ && pristine) << "the tools are missing";
  const cut_case& c = GetParam();
  const bytes& full = pristine_data(c.name);
  const bytes& cover = pristine_data("cover.png");
  ASSERT_FALSE(full.empty());
  const bool mp4 = c.format == std::string("mp4");
  scratch_dir d;
  const std::string path = d.file("cut"), out = d.file("out"), image = d.file("new.jpg");
  const bytes new_cover = str_bytes("\xff\xd8\xff\xe0 not much of a JPEG, but a picture");
  write_file(image, new_cover);
  for (size_t n : cut_lengths(full)) {
    SCOPED_TRACE("cut at " + std::to_string(n) + " of " + std::to_string(full.size()));
    const bytes part(full.begin(), full.begin() + long(n));
    write_file(path, part);
    ::unlink(out.c_str());

    // What the first bytes decide: unrecognised under 4 bytes (an MP4's
    // "ftyp" needs 8); an ID3 tag header needs 10.
    const bool known = mp4 ? n >= 8 : n >= 4;
    const bool short_id3 = !mp4 && c.format == std::string("mp3") && n >= 4 && n < 10;
    char* json = id3_read(path.c_str());
    if (!known) {
      EXPECT_EQ(json, nullptr);
      EXPECT_STREQ(id3_last_error(), "unsupported or unrecognized format");
    } else if (short_id3) {
      EXPECT_EQ(json, nullptr);
      EXPECT_STREQ(id3_last_error(), "too short for ID3");
    } else {
      ASSERT_NE(json, nullptr) << id3_last_error();
      EXPECT_NE(std::string(json).find(std::string("\"format\":\"") + c.format + "\""),
                std::string::npos)
          << json;
      EXPECT_STREQ(id3_last_error(), "");
    }
    id3_free_string(json);

    // A picture comes out whole or not at all.
    int rc = id3_extract_cover(path.c_str(), out.c_str());
    if (rc == 0) {
      EXPECT_TRUE(read_file(out) == cover) << "a partial picture";
    } else if (known && !short_id3) {
      EXPECT_STREQ(id3_last_error(), "no cover art");
      EXPECT_FALSE(testutil::file_exists(out));
    }

    rc = id3_write(path.c_str(), R"({"title":"Cut"})");
    if (!known || mp4) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(id3_last_error(), !known ? "unsupported format for write"
                                            : "MP4/m4a write unsupported (read-only)");
      EXPECT_TRUE(read_file(path) == part) << "a refused file changed";
    } else {
      ASSERT_EQ(rc, 0) << id3_last_error();
      // A short ID3 file is written as if it had no tags; the read's
      // message stays behind.
      EXPECT_STREQ(id3_last_error(), short_id3 ? "too short for ID3" : "");
      std::string back = testutil::take_json(id3_read(path.c_str()));
      EXPECT_EQ(back.rfind(R"({"title":"Cut",)", 0), 0u) << back;
      // The audio after the old tag is still there, unchanged.
      if (!short_id3 && c.format == std::string("mp3")) {
        EXPECT_TRUE(tools::audio_part(read_file(path)) == tools::audio_part(part));
      }
    }

    // The cut file again, now given a picture.
    write_file(path, part);
    rc = id3_set_cover(path.c_str(), image.c_str());
    if (!known || mp4) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(id3_last_error(), "cover set unsupported for this format");
      EXPECT_TRUE(read_file(path) == part) << "a refused file changed";
    } else {
      ASSERT_EQ(rc, 0) << id3_last_error();
      ::unlink(out.c_str());
      ASSERT_EQ(id3_extract_cover(path.c_str(), out.c_str()), 0) << id3_last_error();
      EXPECT_TRUE(read_file(out) == new_cover);
    }
  }
  for (const auto& name : testutil::list_dir(d.path()))
    EXPECT_EQ(name.find(".mirelune-tmp."), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Files, Truncated, ::testing::ValuesIn(cut_cases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

// ---- special files ---------------------------------------------------------

// A FIFO among the paths must be refused with a message naming it, never
// waited on: opening one for reading blocks until a writer comes. Each call
// runs in a child process so that a call that blocks fails the test rather
// than hanging it; the parent never opens the FIFO.
struct fifo_case {
  const char* name;
  std::function<int(const env&)> call;
  int want;
  const char* names;  // the path the message must name
};
void PrintTo(const fifo_case& c, std::ostream* os) { *os << c.name; }

const fifo_case fifo_cases[] = {
    {"read", [](const env& v) { return read_rc(v.p("fifo").c_str()); }, -1, "fifo"},
    {"extract_cover",
     [](const env& v) { return id3_extract_cover(v.p("fifo").c_str(), v.p("o").c_str()); }, -1,
     "fifo"},
    {"write", [](const env& v) { return id3_write(v.p("fifo").c_str(), title_json); }, -1, "fifo"},
    {"set_cover_audio",
     [](const env& v) { return id3_set_cover(v.p("fifo").c_str(), v.p("cover.png").c_str()); }, -1,
     "fifo"},
    {"set_cover_image",
     [](const env& v) { return id3_set_cover(v.p("song.mp3").c_str(), v.p("fifo").c_str()); }, -1,
     "fifo"},
    {"batch",
     [](const env& v) {
       std::string paths = "[\"" + v.p("fifo") + "\"]";
       return id3_batch(paths.c_str(), title_json);
     },
     0, "fifo"},
};

class Fifo : public ::testing::TestWithParam<fifo_case> {};

TEST_P(Fifo, RefusedWithoutWaiting) {
  const fifo_case& c = GetParam();
  scratch_dir d;
  env v{d.path(), ""};
  const bytes png = str_bytes("\x89PNG\r\n\x1a\n a picture");
  const bytes mp3 = testutil::cat({str_bytes("ID3\x04"), testutil::repeat(0, 6),
                                   testutil::repeat(0xff, 1), testutil::repeat(0xfb, 1),
                                   testutil::repeat(0x55, 400)});
  write_file(v.p("cover.png"), png);
  write_file(v.p("song.mp3"), mp3);
  ASSERT_EQ(::mkfifo(v.p("fifo").c_str(), 0644), 0) << std::strerror(errno);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    int rc = c.call(v);
    std::string report = std::to_string(rc) + "\n" + id3_last_error();
    if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  // A refusal takes microseconds; five seconds without an answer means the
  // call is waiting for a writer that never comes.
  int st = 0;
  bool done = false;
  for (int i = 0; i < 500 && !done; i++) {
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      done = true;
    } else {
      ::usleep(10000);
    }
  }
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  std::string report;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  ::close(fds[0]);
  ASSERT_TRUE(done) << c.name << " blocked on a FIFO";
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child failed: " << st;
  size_t nl = report.find('\n');
  ASSERT_NE(nl, std::string::npos) << report;
  EXPECT_EQ(std::stoi(report.substr(0, nl)), c.want);
  const std::string message = report.substr(nl + 1);
  EXPECT_NE(message.find(v.p(c.names)), std::string::npos) << message;
  EXPECT_TRUE(read_file(v.p("song.mp3")) == mp3);
  EXPECT_TRUE(read_file(v.p("cover.png")) == png);
}

INSTANTIATE_TEST_SUITE_P(Calls, Fifo, ::testing::ValuesIn(fifo_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
