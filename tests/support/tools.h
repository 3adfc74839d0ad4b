// Real-world files for the tests, made at test time by tools from Debian
// packages (ffmpeg, flac/metaflac, mutagen under the system Python, id3v2),
// and the same tools reading the library's output back.
//
// Every maker and reader reports a failing tool with ADD_FAILURE, naming the
// command and what it printed, and returns false (or an empty result); a
// missing tool fails the test naming its package.
#ifndef MIRELUNE_TOOLS_H
#define MIRELUNE_TOOLS_H

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace tools {

using testutil::bytes;

// The six texts the library knows. An absent value is std::nullopt.
struct tag_set {
  std::optional<std::string> title, artist, album, genre, date, track;
};
// A set holding a title and nothing else.
inline tag_set title_only(const std::string& title) {
  tag_set t;
  t.title = title;
  return t;
}

// The same set with another date (std::nullopt for none).
inline tag_set with_date(tag_set t, std::optional<std::string> date) {
  t.date = std::move(date);
  return t;
}

// Six values with accents, a character outside the BMP (a surrogate pair in
// UTF-16) and the two characters JSON escapes.
inline const tag_set six = {"Caf\u00e9 \"Noir\" \\ \U0001F3B5", "Ren\u00e9e & Ch\u00e2teau",
                            "\u00c9t\u00e9 \u2013 Live", "Jazz", "2021-05-06", "3/12"};

// What each format calls the six texts, in the order title, artist, album,
// genre, date, track.
using text_keys = std::array<const char*, 6>;
inline constexpr text_keys json_keys = {"title", "artist", "album", "genre", "date", "track"};
inline constexpr text_keys vorbis_keys = {"TITLE", "ARTIST", "ALBUM", "GENRE", "DATE", "TRACKNUMBER"};

// Calls fn(key, value) for each of the six texts in that order, absent ones
// included.
template <class F>
void each_text(const tag_set& t, const text_keys& keys, F&& fn) {
  const std::optional<std::string>* values[] = {&t.title, &t.artist, &t.album,
                                                &t.genre, &t.date,   &t.track};
  for (size_t i = 0; i < keys.size(); i++) fn(keys[i], *values[i]);
}

// Checks that every tool the makers use is installed; fails the test naming
// the package of each one that is not.
bool require_all();

// The interpreter Debian's mutagen runs under; the python3 first on PATH may
// be another one.
inline constexpr const char* system_python = "/usr/bin/python3";

// Runs a shell command; a non-zero status fails the test with its stderr.
bool sh(const std::string& command, std::string* out = nullptr);

// Runs a Python program under the system interpreter with the given
// arguments; its stdout goes to `out`.
bool python(const std::string& program, const std::vector<std::string>& args,
            std::string* out = nullptr);

// The same for a helper program whose output a test compares: its
// non-empty lines (and a failed test when it fails).
std::vector<std::string> python_lines(const std::string& program, const std::vector<std::string>& args);

// The start of a quiet ffmpeg command that never waits on stdin; a path
// quoted for the shell.
inline const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
inline std::string q(const std::string& s) { return testutil::shell_quote(s); }
// ffmpeg's input of a 440 Hz tone at 48 kHz of `seconds`, in `channels`.
std::string sine_input(double seconds, int channels = 2);

// A directory of files made once per build tree by `make` and kept for
// later test programs, under the build directory's test-fixtures/<key>.
// Programs running at the same time each make their own copy and the first
// to finish publishes it. Change `key` whenever `make` changes. Returns ""
// when `make` fails.
std::string cached_fixture(const std::string& key,
                           const std::function<bool(const std::string& dir)>& make);

// ---- pictures, made by ffmpeg -------------------------------------------

// A PNG or JPEG of w x h pixels of one colour (an ffmpeg colour name).
bool make_png(const std::string& path, const std::string& colour, int w = 16, int h = 16);
bool make_jpeg(const std::string& path, const std::string& colour, int w = 16, int h = 16);
// A PNG of w x h pixels of noise, which hardly compresses: about 3 bytes a
// pixel. The same size gives the same bytes.
bool make_noise_png(const std::string& path, int w, int h);

// ---- audio files --------------------------------------------------------

// ffmpeg: an MP3 with an ID3v2 tag of the given major version (3 or 4)
// holding `tags`, and `cover` as attached picture when not empty.
bool ffmpeg_mp3(const std::string& path, const tag_set& tags, const std::string& cover,
                int id3v2_version, double seconds = 0.5);
// ffmpeg: an MP3 with no tag at all, beginning with an audio frame.
bool ffmpeg_plain_mp3(const std::string& path, double seconds = 0.5);
// ffmpeg: a FLAC with Vorbis comments and a PICTURE block.
bool ffmpeg_flac(const std::string& path, const tag_set& tags, const std::string& cover,
                 double seconds = 0.5);
// ffmpeg: an M4A (AAC) with "ilst" items and a "covr" picture.
// With `moov_first` false the "moov" atom follows the media data, as
// ffmpeg writes it by default.
bool ffmpeg_m4a(const std::string& path, const tag_set& tags, const std::string& cover,
                double seconds = 0.5, bool moov_first = true);

// flac + metaflac: a FLAC encoded by flac, tagged with `comments` (KEY=value
// texts, as given) by metaflac, with each of `pictures` imported in order
// (arguments of metaflac --import-picture-from, e.g. "3||front||a.png").
bool flac_metaflac(const std::string& path, const std::vector<std::string>& comments,
                   const std::vector<std::string>& pictures, double seconds = 0.5);

// mutagen: writes an ID3v2 tag of the given major version (3 or 4) onto a
// fresh MP3, with the six texts and the pictures in the given text encoding
// (0 Latin-1, 1 UTF-16 with BOM, 2 UTF-16BE, 3 UTF-8); mutagen orders the
// frames itself. The date is a TDRC frame, which `convert_date` turns into
// TYER + TDAT in a v2.3 tag as mutagen's update_to_v23() does; without it
// mutagen keeps the TDRC frame in the v2.3 tag.
struct apic {
  std::string mime;
  int type;
  std::string desc;
  std::string file;
};
bool mutagen_mp3(const std::string& path, const tag_set& tags, const std::vector<apic>& pictures,
                 int version, int encoding, bool convert_date = true);
// The common case: ID3v2.3 in UTF-16.
inline bool mutagen_mp3_v23_utf16(const std::string& path, const tag_set& tags,
                                  const std::vector<apic>& pictures, bool convert_date = true) {
  return mutagen_mp3(path, tags, pictures, 3, 1, convert_date);
}
// mutagen: puts the texts and one "covr" item holding `covers` (PNG or
// JPEG files, told apart by their extension) into a fresh M4A.
bool mutagen_m4a(const std::string& path, const tag_set& tags,
                 const std::vector<std::string>& covers);
// mutagen: a FLAC (encoded by flac) with the given Vorbis comments and
// pictures, written by mutagen.
bool mutagen_flac(const std::string& path, const std::vector<std::pair<std::string, std::string>>& comments,
                  const std::vector<apic>& pictures);

// MP3::Tag (Debian's libmp3-tag-perl): an ID3v2.3 tag, unsynchronised as a
// whole, on a fresh MP3: the texts in `encoding` (0 Latin-1, 1 UTF-16), the
// date as TYER, and `cover` as a JPEG APIC frame when not empty. A JPEG
// holds bytes FF E0 and up, so its frame always needs the zeros inserted.
bool mp3tag_v23_unsync(const std::string& path, const tag_set& tags, const std::string& cover,
                       int encoding);

// id3v2: an MP3 tagged by id3v2 (ID3v2.3, Latin-1, and an ID3v1 tag at
// the end). `genre` is a number; id3v2 stores it as "(NN)".
bool id3v2_mp3(const std::string& path, const std::string& title, const std::string& artist,
               const std::string& album, int genre, const std::string& year,
               const std::string& track);

// ---- reading back ---------------------------------------------------------

// ffprobe's container tags, keys in lower case.
std::map<std::string, std::string> ffprobe_tags(const std::string& path);
// ffprobe's codec name of the attached picture stream, "" when none.
std::string ffprobe_cover_codec(const std::string& path);
// ffmpeg's MD5 of the decoded audio (a picture in the tag, shown as a
// video stream, left out); "" and a failed test when it cannot decode.
std::string decoded_md5(const std::string& path);
// What ffprobe complains of, reading every packet; "" when nothing.
std::string ffprobe_errors(const std::string& path);
// The file's inode number, 0 when it cannot be had: an update made in
// place keeps it.
uint64_t inode_of(const std::string& path);

// What mutagen finds: for ID3, the text frames among TIT2 TPE1 TALB TCON
// TDRC TYER TDAT TRCK as (frame ID, text) with the tag version as
// ("version", "2.4.0"); for FLAC, every comment as (KEY upper-cased, value)
// plus ("vendor", text). Sorted. Pictures in file order.
struct picture {
  std::string mime;
  int type = -1;
  bytes data;
  bool operator==(const picture&) const = default;
};
struct mutagen_view {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<picture> pictures;
};
std::optional<mutagen_view> mutagen_read(const std::string& path);

// mutagen adds an ID3 tag of `version` (3 or 4) to a file it knows as one
// that carries ID3 (WAV, AIFF, DSF, DSDIFF): TIT2 "Caf\u00e9 title", TPE1 "A"
// and "B", TALB "Record", TCON "Jazz", TXXX "MY FIELD" "kept" and the PNG
// at `png` as front cover, in UTF-8 (v2.4) or UTF-16 (v2.3).
bool mutagen_add_id3(const std::string& path, int version, const std::string& png);
// mutagen's view of such a file: "class NAME", "info RATE CHANNELS BITS
// MS" (and the bitrate after them `with_bitrate`), "version (2, N)", then
// one line per frame: "ID ['text', ...]", pictures "APIC type mime bytes".
std::vector<std::string> mutagen_id3_view(const std::string& path, bool with_bitrate);

// metaflac: the exported comments (KEY=value lines), the first picture's
// bytes, whether --list accepts the file, and whether flac -t decodes it
// with its MD5 check passing.
std::vector<std::string> metaflac_tags(const std::string& path);
std::string metaflac_vendor(const std::string& path);
bytes metaflac_picture(const std::string& path);
bool metaflac_list_ok(const std::string& path);
bool flac_test_ok(const std::string& path);

// The lines of a tool's output; whether one of them is `line`; all of
// them again, one a line, for a failure's message.
std::vector<std::string> output_lines(const std::string& out);
bool has_line(const std::vector<std::string>& lines, const std::string& line);
std::string joined(const std::vector<std::string>& lines);
// The lines of a helper's output, the empty ones left out.
std::vector<std::string> nonempty_lines(const std::string& text);

// ---- updates checked step by step ---------------------------------------

// id3_update of `changes` on `path`, which must succeed (a fatal failure
// else: call it under ASSERT_NO_FATAL_FAILURE); *in_place says whether the
// file kept its inode and its length.
void update_file(const std::string& path, const std::string& changes, bool* in_place);

// What a tool must see after a step: `want` less one line for each of
// `gone` (each must be there: a fatal failure else), with `added`, sorted.
void apply_lines(std::vector<std::string>& want, const std::vector<std::string>& gone,
                 const std::vector<std::string>& added);

// ---- file structure -----------------------------------------------------

// The bytes after the tags: for an MP3 everything after the ID3v2 tag (its
// footer included), for a FLAC everything after the last metadata block.
// The whole image for any other file.
bytes audio_part(const bytes& file);

// The tags JSON the library renders for these values.
std::string tags_json(const tag_set& t, const std::string& format, bool has_cover,
                      const std::string& cover_mime);
// A JSON object holding the present values of `t`, for id3_write.
std::string update_json(const tag_set& t);
std::string json_escape(const std::string& s);

}  // namespace tools

#endif
