/*
 * Makes audio and picture fixtures with external programs and reads files back through such
 * programs, so that the library can be held against independent tools. Commands are built as shell
 * strings; sh runs one and fails the test on a non-zero status, and python puts a script in a
 * temporary file and runs it through sh. The mutagen, MP3::Tag and id3v2 makers first produce a
 * base file with ffmpeg or flac and then tag it, stopping at the first step that fails. The
 * readers turn tool output into lines, maps or a mutagen_view, and the last functions cut out the
 * audio bytes and form JSON from a tag_set.
 */
#include "tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <sstream>

namespace tools {

using testutil::run;
using testutil::shell_quote;

namespace {

// ---- helpers ---------------------------------------------------------------

// A file beside nothing else of the test's, removed when the object goes.
class temp_file {
 public:
  // The suffix stays at the end of the name, for tools that go by the extension; mkstemps is told
  // its length to find the X's before it. The file is created empty at once, so the tool that
  // writes it meets an existing file.
  explicit temp_file(const std::string& suffix) {
    const std::string base = std::string(MIRELUNE_BINARY_DIR) + "/test-scratch";
    ::mkdir(base.c_str(), 0755);
    std::string tmpl = base + "/tool.XXXXXX" + suffix;
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkstemps(buf.data(), int(suffix.size()));
    if (fd >= 0) ::close(fd);
    path_ = buf.data();
  }
  ~temp_file() { ::unlink(path_.c_str()); }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string from_hex(const std::string& h) {
  std::string out;
  // Setting bit 0x20 turns capitals into small letters, so 'A' and 'a' both give 10. The pair "4a"
  // becomes 4 << 4 | 10, which is 0x4a.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // An odd digit at the end has no partner and is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(nib(h[i]) << 4 | nib(h[i + 1]));
  return out;
}

// Empty parts are kept and there is always at least one: "a//b" gives "a", "" and "b", and ""
// gives a single empty part. Callers rely on this when they take parts[0] unchecked.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Blank lines inside the text are kept, while the final newline adds no entry: "a\n\nb\n" gives
// "a", "" and "b". nonempty_lines is the variant that drops them.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "-metadata key=value" for each present value, in ffmpeg's key names.
std::string ffmpeg_metadata(const tag_set& t) {
  std::string args;
  auto add = [&](const char* key, const std::optional<std::string>& v) {
    // A present but empty value still gives "key=", whereas an absent one gives no option.
    if (v) args += " -metadata " + q(std::string(key) + "=" + *v);
  };
  each_text(t, json_keys, add);
  return args;
}

std::string sine(double seconds) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "-f lavfi -i sine=frequency=440:duration=%g", seconds);
  return buf;
}

bool have_mutagen() {
  // Run directly and not through sh, so that the failure can name the package to install.
  if (run(std::string(system_python) + " -c 'import mutagen' 2>/dev/null").status == 0) return true;
  ADD_FAILURE() << "mutagen is not importable by " << system_python
                << ": install the Debian package 'python3-mutagen' (scripts/install-deps does)";
  return false;
}

// Python literals for the makers: texts travel as hex so that no quoting
// can change a byte.
std::string py_text(const std::optional<std::string>& v) {
  // The put helpers in the scripts skip None, so an absent value writes no tag, unlike an empty
  // one.
  if (!v) return "None";
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : *v) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  // "é" travels as bytes.fromhex('c3a9').decode('utf-8'), plain ASCII that neither C++ nor Python
  // can misread.
  return "bytes.fromhex('" + h + "').decode('utf-8')";
}

// A short WAV of a sine, for flac to encode.
bool make_wav(const std::string& path, double seconds) {
  return sh(ffmpeg + sine(seconds) + " -c:a pcm_s16le -f wav " + q(path));
}

}  // namespace

// ---- running tools ----------------------------------------------------------

bool require_all() {
  bool ok = true;
  // The &= evaluates its right side even when ok is already false, so one run names all the
  // missing programs and not just the first.
  ok &= testutil::require_tool("ffmpeg", "ffmpeg");
  ok &= testutil::require_tool("ffprobe", "ffmpeg");
  ok &= testutil::require_tool("flac", "flac");
  ok &= testutil::require_tool("metaflac", "flac");
  ok &= testutil::require_tool("id3v2", "id3v2");
  ok &= testutil::require_tool(system_python, "python3");
  // The import check needs the interpreter, so it waits until the programs have been found.
  if (ok) ok &= have_mutagen();
  return ok;
}

// On failure *out is left as it was; on success it is replaced, not appended to.
bool sh(const std::string& command, std::string* out) {
  testutil::run_result r = run(command);
  if (r.status != 0) {
    ADD_FAILURE() << "command failed (status " << r.status << "): " << command << "\n" << r.err;
    return false;
  }
  if (out) *out = r.out;
  return true;
}

bool python(const std::string& program, const std::vector<std::string>& args, std::string* out) {
  // The program is run from a file, so its text never passes through the shell. The file lives
  // until this function returns, after the script has ended.
  temp_file script(".py");
  testutil::write_file(script.path(), testutil::str_bytes(program));
  std::string cmd = std::string(system_python) + " " + q(script.path());
  // The arguments reach the script as sys.argv[1] onwards, in this order.
  for (const auto& a : args) cmd += " " + q(a);
  return sh(cmd, out);
}

std::vector<std::string> python_lines(const std::string& program, const std::vector<std::string>& args) {
  std::string out;
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After a
  // failure out is still empty and so is the list.
  EXPECT_TRUE(python(program, args, &out));
  return nonempty_lines(out);
}

std::string sine_input(double seconds, int channels) {
  // to_string writes six decimals, so 1.5 becomes 1.500000. The trailing space lets the caller
  // append further options directly.
  return "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) + " -ac " +
         std::to_string(channels) + " ";
}

// make fills the directory it is given and returns whether it succeeded. It is not called when the
// key's directory exists, so a change in what make produces needs a new key or a removed
// directory.
std::string cached_fixture(const std::string& key,
                           const std::function<bool(const std::string& dir)>& make) {
  const std::string base = std::string(MIRELUNE_BINARY_DIR) + "/test-fixtures";
  const std::string final_dir = base + "/" + key;
  ::mkdir(base.c_str(), 0755);
  struct stat st;
  if (::stat(final_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return final_dir;
  // The work directory lies beside the final one because rename cannot move between file systems.
  // Its leading dot and random ending keep it apart from published sets and from other programs at
  // work on the same key.
  std::string tmpl = base + "/." + key + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp under " << base << ": " << std::strerror(errno);
    return {};
  }
  const std::string work = buf.data();
  if (!make(work)) {
    // A half-made set is removed and nothing is published, so the next call tries again.
    run("rm -rf " + q(work));
    return {};
  }
  // Only a whole set is ever published; a set published meanwhile by
  // another program wins and this one is dropped.
  if (::rename(work.c_str(), final_dir.c_str()) != 0) run("rm -rf " + q(work));
  return final_dir;
}

// ---- pictures ---------------------------------------------------------------

bool make_png(const std::string& path, const std::string& colour, int w, int h) {
  // The colour source has no end of its own; -frames:v 1 stops it after a single picture.
  return sh(ffmpeg + "-f lavfi -i color=c=" + colour + ":s=" + std::to_string(w) +
            "x" + std::to_string(h) + " -frames:v 1 -c:v png -f image2 " + q(path));
}

bool make_jpeg(const std::string& path, const std::string& colour, int w, int h) {
  // yuvj420p is the full-range pixel format that JPEG files use.
  return sh(ffmpeg + "-f lavfi -i color=c=" + colour + ":s=" + std::to_string(w) +
            "x" + std::to_string(h) + " -frames:v 1 -c:v mjpeg -pix_fmt yuvj420p -f image2 " +
            q(path));
}

bool make_noise_png(const std::string& path, int w, int h) {
  // Random pixels hardly compress, so the PNG grows with its width and height, where a single
  // colour from make_png stays small.
  return sh(ffmpeg + "-f lavfi -i color=c=gray:s=" + std::to_string(w) + "x" +
            std::to_string(h) + ",noise=alls=100:allf=u -frames:v 1 -c:v png -f image2 " + q(path));
}

// ---- audio files ------------------------------------------------------------

bool ffmpeg_mp3(const std::string& path, const tag_set& tags, const std::string& cover,
                int id3v2_version, double seconds) {
  std::string cmd = ffmpeg + sine(seconds);
  // The cover is the second input, so the streams have to be mapped by hand: audio from input 0
  // and picture from input 1. Copying the video stream keeps the picture from being encoded again.
  if (!cover.empty())
    cmd += " -i " + q(cover) + " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic";
  cmd += " -c:a libmp3lame -b:a 64k -id3v2_version " + std::to_string(id3v2_version) +
         ffmpeg_metadata(tags) + " -f mp3 " + q(path);
  return sh(cmd);
}

bool ffmpeg_plain_mp3(const std::string& path, double seconds) {
  // The options turn off the Xing frame, the ID3v2 tag in front, the ID3v1 tag at the end and the
  // copying of metadata, which leaves bare MPEG frames. The other MP3 makers tag this file, so
  // what is found in it later came from their tool.
  return sh(ffmpeg + sine(seconds) +
            " -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 -write_id3v1 0"
            " -map_metadata -1 -f mp3 " +
            q(path));
}

bool ffmpeg_flac(const std::string& path, const tag_set& tags, const std::string& cover,
                 double seconds) {
  std::string cmd = ffmpeg + sine(seconds);
  if (!cover.empty())
    cmd += " -i " + q(cover) + " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic";
  cmd += " -c:a flac" + ffmpeg_metadata(tags) + " -f flac " + q(path);
  return sh(cmd);
}

bool ffmpeg_m4a(const std::string& path, const tag_set& tags, const std::string& cover,
                double seconds, bool moov_first) {
  std::string cmd = ffmpeg + sine(seconds);
  if (!cover.empty())
    cmd += " -i " + q(cover) + " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic";
  // By default ffmpeg puts the moov box after the media data; +faststart moves it to the front.
  // The sum begins with a std::string because two literals cannot be added.
  cmd += std::string(" -c:a aac -b:a 64k") + (moov_first ? " -movflags +faststart" : "") +
         ffmpeg_metadata(tags) + " -f ipod " + q(path);
  return sh(cmd);
}

bool flac_metaflac(const std::string& path, const std::vector<std::string>& comments,
                   const std::vector<std::string>& pictures, double seconds) {
  // Declared before the flac step so that the WAV lasts through the encoding; it is removed on
  // each way out.
  temp_file wav(".wav");
  if (!make_wav(wav.path(), seconds)) return false;
  if (!sh("flac -s -f -o " + q(path) + " " + q(wav.path()))) return false;
  std::string cmd = "metaflac";
  // --set-tag adds a comment without replacing an earlier one, so a repeated name gives several
  // comments in the order of the list.
  for (const auto& c : comments) cmd += " " + q("--set-tag=" + c);
  for (const auto& p : pictures) cmd += " " + q("--import-picture-from=" + p);
  // With nothing to change, metaflac would be started without an operation, so the file from flac
  // is already the result.
  if (comments.empty() && pictures.empty()) return true;
  return sh(cmd + " " + q(path));
}

bool mutagen_mp3(const std::string& path, const tag_set& tags, const std::vector<apic>& pictures,
                 int version, int encoding, bool convert_date) {
  if (!have_mutagen() || !ffmpeg_plain_mp3(path)) return false;
  const std::string enc = std::to_string(encoding);
  // The encoding number is pasted into the put helper, so the text frames share it; the APIC
  // frames below get the same one.
  std::string prog =
      "import sys\n"
      "from mutagen.id3 import ID3, TIT2, TPE1, TALB, TCON, TDRC, TRCK, APIC\n"
      "t = ID3()\n"
      "def put(cls, v):\n"
      "    if v is not None: t.add(cls(encoding=" + enc + ", text=[v]))\n";
  prog += "put(TIT2, " + py_text(tags.title) + ")\n";
  prog += "put(TPE1, " + py_text(tags.artist) + ")\n";
  prog += "put(TALB, " + py_text(tags.album) + ")\n";
  prog += "put(TCON, " + py_text(tags.genre) + ")\n";
  prog += "put(TDRC, " + py_text(tags.date) + ")\n";
  prog += "put(TRCK, " + py_text(tags.track) + ")\n";
  for (const auto& p : pictures)
    prog += "t.add(APIC(encoding=" + enc + ", mime=" + py_text(p.mime) + ", type=" + std::to_string(p.type) +
            ", desc=" + py_text(p.desc) + ", data=open(" + py_text(p.file) + ", 'rb').read()))\n";
  // update_to_v23 changes the frames in memory, for example TDRC into TYER, and so has to come
  // before save. Without convert_date the date is handed to save as TDRC even for version 3.
  if (version == 3 && convert_date) prog += "t.update_to_v23()\n";
  prog += "t.save(sys.argv[1], v2_version=" + std::to_string(version) + ")\n";
  return python(prog, {path});
}

bool mutagen_m4a(const std::string& path, const tag_set& tags,
                 const std::vector<std::string>& covers) {
  if (!have_mutagen() || !ffmpeg_m4a(path, tag_set{}, "")) return false;
  // ffmpeg writes a tag of its own even when given none. delete() clears it from the file, and
  // opening the file again starts from an empty set.
  std::string prog =
      "import sys\n"
      "from mutagen.mp4 import MP4, MP4Cover\n"
      "m = MP4(sys.argv[1])\n"
      "m.delete()\n"
      "m = MP4(sys.argv[1])\n"
      "def put(k, v):\n"
      "    if v is not None: m[k] = [v]\n";
  // The doubled backslash leaves \xa9 for Python to read, the single character with which mutagen
  // spells these atom names.
  prog += "put('\\xa9nam', " + py_text(tags.title) + ")\n";
  prog += "put('\\xa9ART', " + py_text(tags.artist) + ")\n";
  prog += "put('\\xa9alb', " + py_text(tags.album) + ")\n";
  prog += "put('\\xa9gen', " + py_text(tags.genre) + ")\n";
  prog += "put('\\xa9day', " + py_text(tags.date) + ")\n";
  if (tags.track) {
    // "n/m" or "n" becomes the trkn pair.
    auto parts = split(*tags.track, '/');
    // "3/12" gives the pair (3, 12) and "3" gives (3, 0). The parts are pasted in as Python
    // numbers, so they must be plain decimals; "03" would be a syntax error.
    std::string total = parts.size() > 1 ? parts[1] : "0";
    prog += "m['trkn'] = [(" + parts[0] + ", " + total + ")]\n";
  }
  if (!covers.empty()) {
    prog += "m['covr'] = [";
    for (const auto& c : covers) {
      // Only a name ending in lower-case .png counts as PNG; anything else is stored with the JPEG
      // format mark, whatever its bytes are.
      bool png = c.size() > 4 && c.compare(c.size() - 4, 4, ".png") == 0;
      prog += "MP4Cover(open(" + py_text(c) + ", 'rb').read(), imageformat=MP4Cover." +
              (png ? "FORMAT_PNG" : "FORMAT_JPEG") + "), ";
    }
    prog += "]\n";
  }
  prog += "m.save()\n";
  return python(prog, {path});
}

bool mutagen_flac(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& comments,
                  const std::vector<apic>& pictures) {
  if (!have_mutagen() || !flac_metaflac(path, {}, {})) return false;
  // Pictures and comments are emptied before the new ones are added. del f.tags[:] empties the
  // list in place, so the vendor string stays as flac wrote it.
  std::string prog =
      "import sys\n"
      "from mutagen.flac import FLAC, Picture\n"
      "f = FLAC(sys.argv[1])\n"
      "f.clear_pictures()\n"
      "if f.tags is None: f.add_tags()\n"
      "del f.tags[:]\n";
  // Appending to the list keeps the order, the case of the names and repeated names, which
  // assigning by key would not.
  for (const auto& [k, v] : comments)
    prog += "f.tags.append((" + py_text(k) + ", " + py_text(v) + "))\n";
  for (const auto& p : pictures) {
    prog += "p = Picture()\np.type = " + std::to_string(p.type) + "\np.mime = " + py_text(p.mime) +
            "\np.desc = " + py_text(p.desc) + "\np.data = open(" + py_text(p.file) +
            ", 'rb').read()\nf.add_picture(p)\n";
  }
  prog += "f.save()\n";
  return python(prog, {path});
}

bool mp3tag_v23_unsync(const std::string& path, const tag_set& tags, const std::string& cover,
                       int encoding) {
  // The module is tested by loading it, since require_tool can only find programs.
  if (run("perl -MMP3::Tag -e 1 2>/dev/null").status != 0) {
    ADD_FAILURE() << "perl's MP3::Tag is missing: install the Debian package 'libmp3-tag-perl' "
                     "(scripts/install-deps does)";
    return false;
  }
  if (!ffmpeg_plain_mp3(path)) return false;
  // Texts travel as hex, so that no quoting can change a byte.
  static const char* prog =
      "use strict; use MP3::Tag; use Encode;\n"
      "my ($path, $enc, $cover, @pairs) = @ARGV;\n"
      "MP3::Tag->config(id3v23_unsync => 1);\n"
      "my $t = MP3::Tag->new($path)->new_tag('ID3v2');\n"
      "while (my ($id, $hex) = splice(@pairs, 0, 2)) {\n"
      "  $t->add_frame($id, $enc, decode('UTF-8', pack('H*', $hex)));\n"
      "}\n"
      "if ($cover ne '') {\n"
      "  open my $fh, '<:raw', $cover or die; local $/; my $data = <$fh>;\n"
      "  $t->add_frame('APIC', 0, 'image/jpeg', chr(3), 'front', $data);\n"
      "}\n"
      "$t->write_tag or die 'write_tag';\n";
  temp_file script(".pl");
  testutil::write_file(script.path(), testutil::str_bytes(prog));
  std::string cmd = "perl " + q(script.path()) + " " + q(path) + " " + std::to_string(encoding) +
                    " " + q(cover);
  // Passes each present value as two arguments, the frame id and its hex text. An empty text is
  // written as '' because a missing argument would shift the pairs that follow it.
  auto add = [&](const char* id, const std::optional<std::string>& v) {
    if (!v) return;
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : *v) {
      h += d[c >> 4];
      h += d[c & 15];
    }
    cmd += std::string(" ") + id + " " + (h.empty() ? "''" : h);
  };
  // The year goes into TYER, the ID3v2.3 frame, where mutagen_mp3 starts from TDRC.
  each_text(tags, {"TIT2", "TPE1", "TALB", "TCON", "TYER", "TRCK"}, add);
  if (!sh(cmd)) return false;
  // The tag must really be unsynchronised, or the case tests nothing.
  bytes head = testutil::read_file(path);
  // Byte 5 of the 10-byte ID3v2 header holds the flags, and its top bit marks unsynchronisation.
  // The size is tested first so that the byte exists.
  if (head.size() < 10 || !(head[5] & 0x80)) {
    ADD_FAILURE() << "MP3::Tag wrote no unsynchronised tag into " << path;
    return false;
  }
  return true;
}

bool id3v2_mp3(const std::string& path, const std::string& title, const std::string& artist,
               const std::string& album, int genre, const std::string& year,
               const std::string& track) {
  // The base carries no tag, so what is read back later was written by id3v2.
  if (!ffmpeg_plain_mp3(path)) return false;
  // id3v2 converts its arguments from the locale's encoding to Latin-1;
  // under the C locale it would store the UTF-8 bytes unconverted.
  return sh("LC_ALL=C.UTF-8 id3v2 -t " + q(title) + " -a " + q(artist) + " -A " + q(album) +
            " -g " + std::to_string(genre) + " -y " + q(year) + " -T " + q(track) + " " + q(path));
}

// ---- reading back -------------------------------------------------------------

std::map<std::string, std::string> ffprobe_tags(const std::string& path) {
  std::map<std::string, std::string> tags;
  std::string out;
  if (!sh("ffprobe -v error -show_entries format_tags -of default=nw=1 " + q(path), &out))
    return tags;
  for (const auto& l : lines(out)) {
    // A value with a line break goes on in lines that do not start with TAG:, so only its first
    // line is kept.
    if (l.rfind("TAG:", 0) != 0) continue;
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    // The first '=' ends the key, and 4 is the length of "TAG:". For "TAG:Title=a=b" eq is 9, the
    // key is the 5 characters "Title" and the value is "a=b".
    std::string key = l.substr(4, eq - 4);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // Names that differ only in case share one entry, and the last one read wins.
    tags[key] = l.substr(eq + 1);
  }
  return tags;
}

std::string ffprobe_cover_codec(const std::string& path) {
  std::string out;
  if (!sh("ffprobe -v error -select_streams v -show_entries "
          "stream=codec_name:stream_disposition=attached_pic -of default=nw=1 " +
              q(path),
          &out))
    return {};
  std::string codec;
  bool attached = false;
  for (const auto& l : lines(out)) {
    // The codec and the disposition are gathered separately, so the order in which ffprobe prints
    // them does not matter. A file with several video streams gives the codec of the last one.
    if (l.rfind("codec_name=", 0) == 0) codec = l.substr(11);
    if (l == "DISPOSITION:attached_pic=1") attached = true;
  }
  // A video stream that is not marked as an attached picture counts as no cover.
  return attached ? codec : std::string();
}

std::string decoded_md5(const std::string& path) {
  std::string out;
  // Only the decoded audio is hashed, so the result stays the same when tags or a cover change but
  // the sound does not.
  EXPECT_TRUE(sh(ffmpeg + "-i " + q(path) + " -map 0:a -f md5 -", &out));
  return out;
}

std::string ffprobe_errors(const std::string& path) {
  // -show_packets makes ffprobe go through the whole file and not just its headers. The packet
  // list is thrown away; what counts is stderr, which is empty when there was nothing to report.
  const testutil::run_result r = run("ffprobe -v error -show_packets " + q(path) + " >/dev/null");
  return r.status == 0 ? r.err : "status " + std::to_string(r.status) + ": " + r.err;
}

uint64_t inode_of(const std::string& path) {
  struct stat st;
  // 0 stands for a file that could not be examined, so two failed calls compare equal.
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

std::vector<std::string> output_lines(const std::string& out) { return lines(out); }

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> nonempty_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    // Runs of newlines give no entries, and a last line without a newline is still taken: "a\n\nb"
    // gives "a" and "b".
    if (nl > at) out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// ---- updates checked step by step -----------------------------------------

void update_file(const std::string& path, const std::string& changes, bool* in_place) {
  // The file counts as updated in place when both inode and size are unchanged; one put in its
  // place by a rename has another inode. A failed ASSERT returns from here with *in_place not set,
  // so the caller has to give it a value beforehand.
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(id3_update(path.c_str(), changes.c_str()), 0) << id3_last_error();
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  *in_place = after.st_ino == before.st_ino && after.st_size == before.st_size;
}

void apply_lines(std::vector<std::string>& want, const std::vector<std::string>& gone,
                 const std::vector<std::string>& added) {
  for (const auto& g : gone) {
    // Each entry of gone removes a single match: taking "a" from "a", "a", "b" leaves "a", "b". A
    // line that is not there stops the function with want partly changed.
    auto it = std::find(want.begin(), want.end(), g);
    ASSERT_NE(it, want.end()) << g;
    want.erase(it);
  }
  want.insert(want.end(), added.begin(), added.end());
  // The result is sorted, so the list it is compared with must be sorted too.
  std::sort(want.begin(), want.end());
}

bool mutagen_add_id3(const std::string& path, int version, const std::string& png) {
  const char* prog = R"(
import sys
import mutagen
from mutagen.id3 import TIT2, TPE1, TALB, TCON, TXXX, APIC
f = mutagen.File(sys.argv[1])
if f.tags is None:
    f.add_tags()
enc = 3 if sys.argv[2] == '4' else 1
f.tags.add(TIT2(encoding=enc, text=['Caf\u00e9 title']))
f.tags.add(TPE1(encoding=enc, text=['A', 'B']))
f.tags.add(TALB(encoding=enc, text=['Record']))
f.tags.add(TCON(encoding=enc, text=['Jazz']))
f.tags.add(TXXX(encoding=enc, desc='MY FIELD', text=['kept']))
f.tags.add(APIC(encoding=enc, mime='image/png', type=3, desc='front', data=open(sys.argv[3], 'rb').read()))
f.save(v2_version=int(sys.argv[2]))
)";
  return python(prog, {path, std::to_string(version), png});
}

std::vector<std::string> mutagen_id3_view(const std::string& path, bool with_bitrate) {
  std::string out;
  // bits_per_sample is read unconditionally, so the file must be of a kind for which mutagen gives
  // it. The length is rounded to whole milliseconds, and sorted keys make the view independent of
  // the frame order in the file.
  const char* prog = R"(
import sys
import mutagen
f = mutagen.File(sys.argv[1])
print('class', type(f).__name__)
i = f.info
info = [i.sample_rate, i.channels, i.bits_per_sample, round(i.length * 1000)]
if sys.argv[2] == '1':
    info.append(i.bitrate)
print('info', *info)
if f.tags is not None:
    print('version', f.tags.version[:2])
    for k in sorted(f.tags.keys()):
        fr = f.tags[k]
        if fr.FrameID == 'APIC':
            print('APIC', int(fr.type), fr.mime, len(fr.data))
        elif hasattr(fr, 'text'):
            print(k, list(map(str, fr.text)))
        else:
            print(k, repr(fr))
)";
  if (!python(prog, {path, with_bitrate ? "1" : "0"}, &out)) return {};
  return output_lines(out);
}

std::optional<mutagen_view> mutagen_read(const std::string& path) {
  if (!have_mutagen()) return std::nullopt;
  // Raw frames, untranslated, so that what is in the file is what is seen.
  static const char* prog =
      "import sys\n"
      "from mutagen.id3 import ID3\n"
      "from mutagen.flac import FLAC\n"
      "def h(s): return s.encode('utf-8', 'surrogateescape').hex()\n"
      "p = sys.argv[1]\n"
      "with open(p, 'rb') as f: head = f.read(4)\n"
      "if head == b'fLaC':\n"
      "    f = FLAC(p)\n"
      "    if f.tags is not None:\n"
      "        print('F\\tvendor\\t' + h(f.tags.vendor))\n"
      "        for k, v in f.tags: print('F\\t' + k.upper() + '\\t' + h(v))\n"
      "    for pic in f.pictures:\n"
      "        print('P\\t%s\\t%d\\t%s' % (pic.mime, pic.type, pic.data.hex()))\n"
      "else:\n"
      "    t = ID3(p, translate=False)\n"
      "    print('F\\tversion\\t' + h('%d.%d.%d' % t.version))\n"
      "    for fr in t.values():\n"
      "        if fr.FrameID in ('TIT2','TPE1','TALB','TCON','TDRC','TYER','TDAT','TRCK'):\n"
      "            for x in fr.text: print('F\\t' + fr.FrameID + '\\t' + h(str(x)))\n"
      "        if fr.FrameID == 'APIC':\n"
      "            print('P\\t%s\\t%d\\t%s' % (fr.mime, fr.type, fr.data.hex()))\n";
  std::string out;
  // nullopt means that the script failed, while a file without fields or pictures that mutagen can
  // open gives an empty view.
  if (!python(prog, {path}, &out)) return std::nullopt;
  mutagen_view v;
  for (const auto& l : lines(out)) {
    auto parts = split(l, '\t');
    // The values are hex, so a tab or newline inside one cannot upset the split. An empty value
    // still gives three parts, the last of them empty.
    if (parts[0] == "F" && parts.size() == 3) {
      v.fields.emplace_back(parts[1], from_hex(parts[2]));
    } else if (parts[0] == "P" && parts.size() == 4) {
      std::string d = from_hex(parts[3]);
      v.pictures.push_back({parts[1], std::stoi(parts[2]), bytes(d.begin(), d.end())});
    }
  }
  // Fields are sorted because the order of frames is not compared; pictures stay in the order
  // mutagen gave.
  std::sort(v.fields.begin(), v.fields.end());
  return v;
}

std::vector<std::string> metaflac_tags(const std::string& path) {
  std::string out;
  if (!sh("metaflac --export-tags-to=- " + q(path), &out)) return {};
  // One entry is one output line, so a comment whose value holds a line break takes up several.
  return lines(out);
}

std::string metaflac_vendor(const std::string& path) {
  std::string out;
  if (!sh("metaflac --show-vendor-tag " + q(path), &out)) return {};
  // Only the newline that metaflac adds is removed, so others at the end of the vendor text stay.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bytes metaflac_picture(const std::string& path) {
  temp_file pic(".pic");
  // The picture goes through a file so that its bytes do not mix with text output; the temporary
  // file is removed on return.
  if (!sh("metaflac --export-picture-to=" + q(pic.path()) + " " + q(path))) return {};
  return testutil::read_file(pic.path());
}

bool metaflac_list_ok(const std::string& path) {
  // Uses run and not sh, so a refusal by metaflac is just returned and does not fail the test
  // here.
  return run("metaflac --list " + q(path) + " >/dev/null").status == 0;
}

bool flac_test_ok(const std::string& path) {
  // -t decodes without writing a file, and -w makes flac treat warnings as errors.
  testutil::run_result r = run("flac -t -w " + q(path));
  if (r.status != 0) ADD_FAILURE() << "flac -t " << path << ":\n" << r.err;
  return r.status == 0;
}

// ---- file structure -------------------------------------------------------------

bytes audio_part(const bytes& f) {
  // Stays 0 for bytes that start with neither "ID3" nor "fLaC", so these are returned whole.
  size_t start = 0;
  if (f.size() >= 10 && f[0] == 'I' && f[1] == 'D' && f[2] == '3') {
    // The size has 7 bits a byte and leaves out the 10-byte header: 00 00 02 01 is 2 * 128 + 1 =
    // 257, so the audio starts at 267, or at 277 when flag 0x10 announces a footer.
    size_t size = size_t(f[6] & 0x7f) << 21 | size_t(f[7] & 0x7f) << 14 |
                  size_t(f[8] & 0x7f) << 7 | size_t(f[9] & 0x7f);
    start = 10 + size + ((f[5] & 0x10) ? 10 : 0);
  } else if (f.size() >= 4 && f[0] == 'f' && f[1] == 'L' && f[2] == 'a' && f[3] == 'C') {
    size_t p = 4;
    for (;;) {
      if (p + 4 > f.size()) break;
      bool last = f[p] & 0x80;
      // A block header is one byte, whose top bit marks the last block, and a 24-bit length. A
      // 34-byte block at 4 moves p to 4 + 4 + 34 = 42.
      p += 4 + (size_t(f[p + 1]) << 16 | size_t(f[p + 2]) << 8 | f[p + 3]);
      if (last) break;
    }
    start = p;
  }
  // A length that points past the end gives an empty result instead of an invalid iterator.
  if (start > f.size()) start = f.size();
  return bytes(f.begin() + long(start), f.end());
}

std::string json_escape(const std::string& s) {
  std::string out;
  // Taken as unsigned, so the bytes of a UTF-8 sequence are above 0x20 and pass through unchanged;
  // as negative chars they would be escaped as controls.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

std::string tags_json(const tag_set& t, const std::string& format, bool has_cover,
                      const std::string& cover_mime) {
  // An absent value is written as "", so a key is never left out. The comma at the end is right
  // because the format member follows.
  auto member = [](const char* key, const std::optional<std::string>& v) {
    return "\"" + std::string(key) + "\":\"" + json_escape(v.value_or("")) + "\",";
  };
  std::string s = "{";
  each_text(t, json_keys, [&](const char* key, const auto& v) { s += member(key, v); });
  s += "\"format\":\"" + format + "\",\"has_cover\":" + (has_cover ? "true" : "false");
  // The member is left out, not written empty, when there is no type to give.
  if (!cover_mime.empty()) s += ",\"cover_mime\":\"" + json_escape(cover_mime) + "\"";
  return s + "}";
}

std::string update_json(const tag_set& t) {
  std::string s;
  auto member = [&](const char* key, const std::optional<std::string>& v) {
    // Unlike tags_json, an absent value gives no member at all, while a present empty one gives
    // "". With nothing present the result is {}.
    if (!v) return;
    // The comma goes before a member, and only when s already holds one, so none is left at the
    // end.
    s += (s.empty() ? "" : ",") + ("\"" + std::string(key) + "\":\"" + json_escape(*v) + "\"");
  };
  each_text(t, json_keys, member);
  return "{" + s + "}";
}

}  // namespace tools
