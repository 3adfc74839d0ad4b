// mirelune-tag, run as a program: usage, each command, messages and exit
// status, JSON escaping of paths, and output order on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ape_builder.h"
#include "dsd_builder.h"
#include "id3_builder.h"
#include "mirelune_id3.h"
#include "testutil.h"
#include "tools.h"

using testutil::bytes;
using testutil::run_result;

namespace {

// Commands reach the tool as one string that a shell splits, so a path or value with spaces,
// quotes or line breaks has to pass through here to arrive as a single argument.
const std::string q(const std::string& s) { return testutil::shell_quote(s); }

// Runs the tool with the given (already quoted) arguments, in `dir` when
// given.
run_result tag(const std::string& args, const std::string& dir = "") {
  // Standard input is empty, so a command that reads it meets end of file at once and cannot wait
  // for input from whoever started the tests.
  std::string cmd = q(MIRELUNE_CLI) + " " + args + " </dev/null";
  // With "&&" the tool does not run at all when the directory cannot be entered, so a relative
  // operand is never looked up in the wrong place.
  if (!dir.empty()) cmd = "cd " + q(dir) + " && " + cmd;
  return testutil::run(cmd);
}

// Quotes each argument and joins them with single spaces; the first gets no space in front because
// the result is still empty then. No arguments give an empty string.
std::string quoted(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + q(a);
  return s;
}

// The library's message as the tool prints it after "PATH: ": the path it
// names again goes ("cannot open: PATH (No such file or directory)" is
// "cannot open: No such file or directory").
std::string once(const std::string& path, const std::string& msg) {
  const std::string named = ": " + path + " (";
  const size_t at = msg.find(named);
  if (at == std::string::npos || msg.back() != ')') return msg;
  return msg.substr(0, at + 2) + msg.substr(at + named.size(), msg.size() - at - named.size() - 1);
}

// What the tool prints for a file: the library's own text with the path in
// front, or its message.
std::string expected_line(const std::string& shown, const std::string& path) {
  char* json = id3_read(path.c_str());
  if (!json) return "";
  std::string j = testutil::take_json(json);
  return "{\"path\":\"" + tools::json_escape(shown) + "\"," + j.substr(1) + "\n";
}
std::string read_error(const std::string& path) {
  char* json = id3_read(path.c_str());
  id3_free_string(json);
  return path + ": " + once(path, id3_last_error()) + "\n";
}

std::string title_of(const std::string& path) {
  id3_tags t;
  // Set up before anything can fail, because id3_tags_free below runs on every path, also when the
  // file could not be loaded.
  id3_tags_init(&t);
  uint64_t len = 0;
  uint8_t* img = id3_slurp(path.c_str(), &len);
  std::string title = "<unreadable>";
  if (img) {
    // Stays -1 for a format that no case handles, which leaves the title at "<unreadable>".
    int rc = -1;
    switch (id3_detect_fmt(img, len)) {
      case ID3_FMT_MP3: rc = id3_mp3_read(img, size_t(len), &t); break;
      case ID3_FMT_FLAC: rc = id3_flac_read(img, len, &t); break;
      case ID3_FMT_MP4: rc = id3_mp4_read(img, size_t(len), &t); break;
    }
    // The title is copied into a std::string here, before the image and the tags are freed.
    if (rc == 0) title = t.title ? t.title : "<none>";
  }
  free(img);
  id3_tags_free(&t);
  return title;
}

// Sample files made once for the whole suite; tests that write copy them.
class Cli : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. ok_ turns true only if each sample was made; on
  // a missing tool or a failed step it stays false, and SetUp then fails each test instead of
  // letting it run on absent files.
  static void SetUpTestSuite() {
    dir_ = new testutil::scratch_dir;
    if (!tools::require_all()) return;
    // Many expectations below repeat these values literally, so a change here has to be carried
    // into them. The track holds both number and total: the later tests see "3/12" as tracknumber
    // 3 and totaltracks 12.
    tools::tag_set t;
    t.title = "Title";
    t.artist = "Artist";
    t.album = "Album";
    t.genre = "Genre";
    t.date = "2024";
    t.track = "3/12";
    // The order matters: the three tagged samples embed cover.png, so it has to exist first. The
    // && chain stops at the first step that fails. bare.mp3 is made without tags or a picture
    // being passed in.
    ok_ = tools::make_png(file("cover.png"), "red") && tools::make_jpeg(file("cover.jpg"), "blue") &&
          tools::ffmpeg_mp3(file("song.mp3"), t, file("cover.png"), 4) &&
          tools::ffmpeg_flac(file("song.flac"), t, file("cover.png")) &&
          tools::ffmpeg_m4a(file("song.m4a"), t, file("cover.png")) &&
          tools::ffmpeg_plain_mp3(file("bare.mp3"));
    testutil::write_file(file("notes.txt"), testutil::str_bytes("not audio at all\n"));
  }
  // Deletes the shared directory object after the last test and clears the pointer; file() must
  // not be called from then on.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
  // without its samples.
  void SetUp() override { ASSERT_TRUE(ok_) << "sample files could not be made"; }

  // Path of a shared sample. Tests read these files in place but must not write to them, since the
  // tests that follow use the same ones.
  static std::string file(const std::string& name) { return dir_->file(name); }
  // A fresh copy of a sample under this test's own directory.
  std::string copy(const std::string& name, const std::string& as = "") {
    // `as` may name a file in a subdirectory, which the test must have created beforehand. Loops
    // call this again with the same name to put the sample's original bytes back before the next
    // case.
    const std::string to = work_.file(as.empty() ? name : as);
    testutil::write_file(to, testutil::read_file(file(name)));
    return to;
  }

  // Held by pointer so that the directory is made in SetUpTestSuite and removed in
  // TearDownTestSuite, not during static initialisation and at program exit.
  static testutil::scratch_dir* dir_;
  static bool ok_;
  // Googletest builds a new fixture object for each test, so each test has its own directory; the
  // tests that count directory entries depend on this.
  testutil::scratch_dir work_;
};
testutil::scratch_dir* Cli::dir_ = nullptr;
bool Cli::ok_ = false;

// ---- usage ---------------------------------------------------------------

TEST_F(Cli, HelpGoesToStdoutWithStatus0) {
  struct c {
    const char* args;
    const char* starts;  // the first line
  };
  const c cases[] = {
      {"--help", "Usage: mirelune-tag COMMAND [ARGS]\n"},
      {"-h", "Usage: mirelune-tag COMMAND [ARGS]\n"},
      {"help", "Usage: mirelune-tag COMMAND [ARGS]\n"},
      {"read --help", "Usage: mirelune-tag read [OPTIONS] [WALK] FILE...\n"},
      {"write -h", "Usage: mirelune-tag write TAGS [OPTIONS] FILE...\n"},
      {"batch --json x --help", "Usage: mirelune-tag batch TAGS [OPTIONS] [WALK] FILE...\n"},
      {"help extract-picture",
       "Usage: mirelune-tag extract-picture FILE INDEX OUT\n   or: mirelune-tag extract-picture FILE --all DIR\n"},
      {"keys --help", "Usage: mirelune-tag keys [OPTIONS] [FORMAT]\n"},
  };
  for (const auto& k : cases) {
    const run_result r = tag(k.args);
    EXPECT_EQ(r.status, 0) << k.args;
    EXPECT_EQ(r.out.rfind(k.starts, 0), 0u) << k.args << "\n" << r.out;
    EXPECT_EQ(r.err, "") << k.args;
  }
  EXPECT_HAS(tag("--help").out, "extract-cover FILE OUT");
}

// Each command's help is its own: what it takes and nothing it does not,
// the same whichever way it is asked for.
TEST_F(Cli, EachCommandHasItsOwnHelp) {
  struct c {
    const char* command;
    std::vector<const char*> has, lacks;
  };
  const c cases[] = {
      {"read", {"--audio", "-j N", "--status", "-r, --recursive"}, {"--dry-run", "--title", "--all"}},
      {"show", {"-j N", "--status", "-0, --null"}, {"--audio", "--padding"}},
      {"write", {"--title", "--set KEY=VALUE", "--changes", "--dry-run", "--padding", "--id3v1", "--id3-version",
                 "-q, --quiet"},
       {"-r, --recursive", "--all"}},
      {"batch", {"--title", "--id3-version", "-r, --recursive", "--dry-run"}, {"--audio", "--all"}},
      {"strip", {"--padding", "--dry-run", "-r, --recursive"}, {"--title", "--id3v1", "--id3-version"}},
      {"set-cover", {"IMAGE"}, {"-j N", "--status"}},
      {"extract-cover", {"\"-\" for standard output", "front"}, {"-j N", "--status"}},
      {"extract-picture", {"--all DIR", "00-front.jpg", "20 publisher-logo"}, {"-j N"}},
      {"recover", {"--status", "-r, --recursive"}, {"-j N", "--dry-run"}},
      {"keys", {"--json", "--man", "FORMAT"}, {"-j N", "--status"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    const run_result r = tag(std::string(k.command) + " --help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tag(std::string("help ") + k.command).out, r.out);
    EXPECT_EQ(tag(std::string(k.command) + " -h").out, r.out);
    for (const char* h : k.has) EXPECT_HAS(r.out, h);
    for (const char* l : k.lacks) EXPECT_EQ(r.out.find(l), std::string::npos) << l;
  }
}

TEST_F(Cli, VersionPrintsTheProjectVersion) {
  const run_result r = tag("--version");
  EXPECT_EQ(r.status, 0);
  // The version the build declares in its project() line.
  const bytes cml = testutil::read_file(std::string(MIRELUNE_SOURCE_DIR) + "/CMakeLists.txt");
  // The expected version is taken from the build file, so raising the version needs no change
  // here. The key ends in a space, which puts `from` on the first character of the number; the
  // number ends at the next space or ")". "VERSION 1.2 LANGUAGES C)" would give "1.2".
  const std::string text(cml.begin(), cml.end()), key = "project(mirelune_id3 VERSION ";
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + key.size();
  const std::string version = text.substr(from, text.find_first_of(" )", from) - from);
  EXPECT_EQ(r.out, "mirelune-tag " + version + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, BadUsageGoesToStderrWithStatus2) {
  struct c {
    const char* args;
    const char* says;
  };
  const c cases[] = {
      {"", "no command given"},
      {"frobnicate a", "unknown command 'frobnicate'"},
      {"read", "missing operand"},
      {"read -j 0 a", "-j needs a whole number of at least 1, not '0'"},
      {"read -j x a", "-j needs a whole number of at least 1, not 'x'"},
      {"read -j -1 a", "-j needs a whole number of at least 1, not '-1'"},
      {"read a -j", "-j needs a value"},
      {"read --title x a", "unknown option '--title'"},
      {"read --bogus a", "unknown option '--bogus'"},
      {"extract-cover a", "missing operand"},
      {"extract-cover a b c", "too many operands"},
      {"extract-cover -j 2 a b", "unknown option '-j'"},
      {"set-cover a", "missing operand"},
      {"write a", "no tags given"},
      {"write --title x", "missing operand"},
      {"extract-picture a --all d b", "too many operands"},
      {"write --json {} --title x a", "--json cannot be combined"},
      {"write --title", "--title needs a value"},
      {"write --help=1 a", "--help takes no value"},
      {"write --title \"$(printf '\\377')\" a", "--title needs UTF-8 text"},
      {"write --artist \"$(printf '\\300\\257')\" a", "--artist needs UTF-8 text"},
      {"write --album \"$(printf '\\355\\240\\200')\" a", "--album needs UTF-8 text"},
      {"write --genre \"$(printf 'caf\\303')\" a", "--genre needs UTF-8 text"},
      {"batch a b", "no tags given"},
      {"batch --json {}", "missing operand"},
      {"read -L -j 2 a", "-L is for a walk: give -r too"},
      {"show -0 - a -", "'-' (standard input) may be given once"},
      {"show - a -", "'-' (standard input) may be given once"},
      {"show --from-list", "--from-list needs a value"},
      {"read --recursive=yes a", "--recursive takes no value"},
      {"show --dry-run a", "unknown option '--dry-run'"},
      {"recover --dry-run a", "unknown option '--dry-run'"},
      {"extract-cover -r a b", "unknown option '-r'"},
      {"set-cover --status a b", "unknown option '--status'"},
      {"write -r --title x a", "unknown option '-r'"},
      {"read -rx a", "unknown option '-rx'"},
      {"batch --title x --set title=y a", "the key 'title' is given twice"},
      {"write --padding x --title t a", "--padding needs a number of bytes from 0 to 16777215, not 'x'"},
      {"batch --padding 16777216 --title t a", "--padding needs a number of bytes from 0 to 16777215"},
      {"write --id3v1 drop --title t a", "--id3v1 takes keep, remove or add, not 'drop'"},
      {"write --changes '{\"options\":{\"padding\":1}}' --padding 0 a",
       "the option 'padding' is given twice: in --changes and as --padding"},
      {"batch --changes '{\"tags\":{\"album\":[\"x\"]}}' --album y a",
       "the key 'album' is given twice: in --changes and as an option"},
      {"write --changes '{\"pictures\":[]}' --remove-pictures a",
       "the pictures are given twice: in --changes and as --remove-pictures"},
      {"write --changes '[1]' --title t a",
       "--changes: changes must be a JSON object; the other tag options are merged into an object"},
      {"write --set bogus=1 a", "unknown key 'bogus' (see \"mirelune-tag keys\"; a field of a format's own"},
      {"write --set album_artist=x a", "unknown key 'album_artist' (did you mean albumartist?)"},
      {"batch --delete album-artist a", "unknown key 'album-artist' (did you mean albumartist?)"},
      {"batch --set 'album artist=x' a", "unknown key 'album artist' (did you mean albumartist?)"},
      {"write --delete titel a", "unknown key 'titel' (did you mean title?)"},
      {"write --set coment:live=x a", "unknown key 'coment:live' (did you mean comment:live?)"},
      {"write --changes '{\"tags\":{\"artsit\":[\"x\"]}}' a", "unknown key 'artsit' (did you mean artist?)"},
      {"write --id3-version 2.2 --title t a", "--id3-version takes 2.3 or 2.4, not '2.2'"},
      {"strip --id3-version 2.4 a", "unknown option '--id3-version'"},
      {"write --titel x a", "unknown option '--titel' (did you mean --title?)"},
      {"raed a", "unknown command 'raed' (did you mean read?)"},
      {"help raed", "unknown command 'raed' (did you mean read?)"},
      {"help read write", "too many operands"},
      {"keys mp5", "unknown format 'mp5' (known: mp3, flac, "},
      {"keys mp3 flac", "too many operands"},
      {"keys --json --man", "--json and --man cannot be combined"},
      {"extract-picture a --all", "--all needs a value"},
      {"extract-picture a 0 b --all d", "too many operands"},
      {"write --rebuild --title t --padding 0 a", "--rebuild takes only the six tags"},
      {"strip", "missing operand"},
      {"strip --title x a", "unknown option '--title'"},
      {"strip --id3v1 add a", "unknown option '--id3v1'"},
      {"show --padding 0 a", "unknown option '--padding'"},
  };
  for (const auto& k : cases) {
    const run_result r = tag(k.args);
    EXPECT_EQ(r.status, 2) << k.args;
    EXPECT_EQ(r.out, "") << k.args;
    EXPECT_EQ(r.err.rfind(std::string("mirelune-tag: ") + k.says, 0), 0u) << k.args << "\n" << r.err;
    // One line, then where the help is: the command's, when there is one.
    const std::string first = std::string(k.args).substr(0, std::string(k.args).find(' '));
    const bool command = first != "" && first != "frobnicate" && first != "raed";
    const std::string hint = std::string("Try 'mirelune-tag ") + (command ? first + " " : "") +
                             "--help' for more information.\n";
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << k.args << "\n" << r.err;
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), hint) << k.args;
  }
}

// ---- read ----------------------------------------------------------------

TEST_F(Cli, ReadPrintsOneLinePerFileWithThePathFirst) {
  const std::vector<std::string> files = {file("song.mp3"), file("song.flac"), file("song.m4a"),
                                          file("bare.mp3")};
  const run_result r = tag("read " + quoted(files));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string want;
  // The expected output comes from calling the library in this process, so the tool has to print
  // the library's text unchanged and in the order of the operands.
  for (const auto& f : files) want += expected_line(f, f);
  EXPECT_EQ(r.out, want);
  // expected_line gives an empty string when the library fails, and a tool failing in the same way
  // would then match it. These two fixed texts make sure there was real output to compare.
  EXPECT_NE(r.out.find("\"title\":\"Title\""), std::string::npos);
  EXPECT_NE(r.out.find("\"format\":\"mp4\""), std::string::npos);
}

TEST_F(Cli, ReadReportsFailuresAndGoesOn) {
  const std::string missing = work_.file("missing.mp3");
  const std::vector<std::string> files = {file("song.mp3"), missing, file("notes.txt"), file("song.flac")};
  const run_result r = tag("read " + quoted(files));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, expected_line(files[0], files[0]) + expected_line(files[3], files[3]));
  EXPECT_EQ(r.err, read_error(missing) + read_error(file("notes.txt")));
  // The path once: the library's repeat of it goes.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), missing + ": cannot open: No such file or directory");
}

TEST_F(Cli, ReadEscapesThePathAsJson) {
  struct c {
    std::string name;
    std::string json;  // the name as it must appear between the quotes
  };
  const c cases[] = {
      {"plain.mp3", "plain.mp3"},
      {"say \"hi\".mp3", "say \\\"hi\\\".mp3"},
      {"back\\slash.mp3", "back\\\\slash.mp3"},
      {"tab\there.mp3", "tab\\there.mp3"},
      {"new\nline.mp3", "new\\nline.mp3"},
      {"ctl\x01\x1f.mp3", "ctl\\u0001\\u001F.mp3"},
      {"caf\xc3\xa9 \xe2\x9c\x93.mp3", "caf\xc3\xa9 \xe2\x9c\x93.mp3"},
      {"-dash.mp3", "-dash.mp3"},
  };
  for (const auto& k : cases) {
    copy("song.mp3", k.name);
    // Running inside the directory makes the bare name the operand, and "--" keeps "-dash.mp3"
    // from being taken for options.
    const run_result r = tag("read -- " + q(k.name), work_.path());
    EXPECT_EQ(r.status, 0) << k.name << r.err;
    EXPECT_EQ(r.out.rfind("{\"path\":\"" + k.json + "\",\"title\":\"Title\",", 0), 0u) << r.out;
    // The first line break must also be the last character, so a name that holds a line break
    // still gives exactly one line of output.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  }
}

TEST_F(Cli, ReadOnSeveralThreadsKeepsTheInputOrder) {
  std::vector<std::string> files;
  const char* samples[] = {"song.mp3", "song.flac", "song.m4a", "bare.mp3"};
  for (int i = 0; i < 40; i++) {
    // Picks i = 3, 10, 17, 24, 31 and 38, so six of the forty paths do not exist and the other 34
    // are spread over the four samples. The failures lie far apart, which makes a mix-up of the
    // order on stderr visible.
    if (i % 7 == 3)
      files.push_back(work_.file("gone" + std::to_string(i) + ".mp3"));
    else
      files.push_back(copy(samples[i % 4], std::to_string(i) + "-" + samples[i % 4]));
  }
  // Both texts are built one file after another in this process and then serve for every thread
  // count, so the result may not depend on how the work was shared out.
  std::string want_out, want_err;
  for (const auto& f : files) {
    const std::string line = expected_line(f, f);
    if (line.empty())
      want_err += read_error(f);
    else
      want_out += line;
  }
  // Covers the separate, attached and long spellings of the option, a count above the forty files,
  // and the default when none is given.
  for (const char* jobs : {"-j 1", "-j 3", "-j16", "--jobs=64", ""}) {
    const run_result r = tag(std::string("read ") + jobs + " " + quoted(files));
    EXPECT_EQ(r.status, 1) << jobs;
    EXPECT_EQ(r.out, want_out) << jobs;
    EXPECT_EQ(r.err, want_err) << jobs;
  }
}

// ---- covers --------------------------------------------------------------

TEST_F(Cli, ExtractCoverWritesThePicture) {
  for (const char* name : {"song.mp3", "song.flac", "song.m4a"}) {
    const std::string out = work_.file(std::string(name) + ".png");
    const run_result r = tag("extract-cover " + quoted({file(name), out}));
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out + r.err, "") << name;
    // The picture has to come back byte for byte from all three formats, so extraction may neither
    // re-encode it nor leave container bytes around it.
    EXPECT_EQ(testutil::read_file(out), testutil::read_file(file("cover.png"))) << name;
  }
}

TEST_F(Cli, ExtractCoverWithoutAPictureFails) {
  const std::string out = work_.file("none.png");
  const run_result r = tag("extract-cover " + quoted({file("bare.mp3"), out}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, file("bare.mp3") + ": no cover art\n");
  // The output file must not even be created when there is no picture; an empty file would look
  // like a result to a script.
  EXPECT_FALSE(testutil::file_exists(out));
}

TEST_F(Cli, SetCoverEmbedsTheImage) {
  // Two of the samples already carry the PNG, so the JPEG has to replace it, while bare.mp3 gets
  // its first picture. The MP4 sample is left out because writing to it is refused, which the next
  // test checks.
  for (const char* name : {"song.mp3", "song.flac", "bare.mp3"}) {
    const std::string f = copy(name), out = work_.file("out.jpg");
    run_result r = tag("set-cover " + quoted({f, file("cover.jpg")}));
    EXPECT_EQ(r.status, 0) << name << r.err;
    r = tag("extract-cover " + quoted({f, out}));
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(testutil::read_file(out), testutil::read_file(file("cover.jpg"))) << name;
    EXPECT_NE(tag("read " + q(f)).out.find("\"cover_mime\":\"image/jpeg\""), std::string::npos);
  }
}

TEST_F(Cli, SetCoverFailuresNameTheFile) {
  const std::string m4a = copy("song.m4a"), mp3 = copy("song.mp3");
  const bytes before = testutil::read_file(m4a);
  run_result r = tag("set-cover " + quoted({m4a, file("cover.jpg")}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(m4a + ": ", 0), 0u) << r.err;
  EXPECT_EQ(testutil::read_file(m4a), before);

  r = tag("set-cover " + quoted({mp3, work_.file("no-such.jpg")}));
  EXPECT_EQ(r.status, 1);
  // The message names the audio file even though the image is what is missing, so failures can be
  // matched to the file being changed.
  EXPECT_EQ(r.err.rfind(mp3 + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

// ---- write ---------------------------------------------------------------

TEST_F(Cli, WriteOptionsBuildTheTagsObject) {
  struct c {
    const char* name;
    std::vector<std::string> args;
    tools::tag_set want;  // what id3_read must show afterwards
  };
  // Builds the full set of tags expected after a write. Genre and date are fixed because no case
  // changes them; a case spells out all four other tags, so a write that disturbs a neighbouring
  // tag shows up.
  auto ts = [](const char* title, const char* artist, const char* album, const char* track) {
    tools::tag_set t;
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.genre = "Genre";
    t.date = "2024";
    t.track = track;
    return t;
  };
  // Each row starts from a fresh sample and gives the whole state afterwards. "--album=A=B" is
  // split at the first "=" only, giving "A=B", and the word after --title is its value even when
  // it looks like an option, as "-5" does. An empty artist is expected as empty text.
  const c cases[] = {
      {"one tag", {"--title", "New"}, ts("New", "Artist", "Album", "3/12")},
      {"quotes, backslash, control", {"--title", "Say \"hi\" \\ now\t\x01"}, ts("Say \"hi\" \\ now\t\x01", "Artist", "Album", "3/12")},
      {"empty text", {"--artist", ""}, ts("Title", "", "Album", "3/12")},
      {"value from '='", {"--album=A=B"}, ts("Title", "Artist", "A=B", "3/12")},
      {"value starting with '-'", {"--title", "-5", "--track", "7"}, ts("-5", "Artist", "Album", "7")},
      {"last of a repeated option wins", {"--title", "One", "--title", "Two"}, ts("Two", "Artist", "Album", "3/12")},
      {"UTF-8", {"--title", "Gr\xc3\xbc\xc3\x9f \xe2\x99\xab"}, ts("Gr\xc3\xbc\xc3\x9f \xe2\x99\xab", "Artist", "Album", "3/12")},
      {"--json", {"--json", "{\"album\":\"J\",\"track\":\"9/9\"}"}, ts("Title", "Artist", "J", "9/9")},
  };
  for (const char* sample : {"song.mp3", "song.flac"}) {
    for (const auto& k : cases) {
      const std::string f = copy(sample);
      std::vector<std::string> args = k.args;
      args.push_back(f);
      const run_result r = tag("write " + quoted(args));
      EXPECT_EQ(r.status, 0) << sample << ": " << k.name << ": " << r.err;
      EXPECT_EQ(r.out + r.err, "") << k.name;
      const std::string fmt = std::string(sample) == "song.mp3" ? "mp3" : "flac";
      // The whole JSON is compared, including the PNG cover, which must still be there although no
      // case mentions it.
      EXPECT_EQ(testutil::take_json(id3_read(f.c_str())), tools::tags_json(k.want, fmt, true, "image/png"))
          << sample << ": " << k.name;
    }
  }
}

TEST_F(Cli, WriteFailuresLeaveTheFileAlone) {
  struct c {
    const char* name;
    std::string sample;
    std::vector<std::string> args;
  };
  const c cases[] = {
      {"not audio", "notes.txt", {"--title", "X"}},
  };
  for (const auto& k : cases) {
    const std::string f = copy(k.sample);
    const bytes before = testutil::read_file(f);
    std::vector<std::string> args = k.args;
    args.push_back(f);
    const run_result r = tag("write " + quoted(args));
    EXPECT_EQ(r.status, 1) << k.name;
    // The library's own message for the same call.
    const std::string json = k.args[0] == "--json" ? k.args[1] : "{\"title\":\"X\"}";
    id3_write(f.c_str(), json.c_str());
    EXPECT_EQ(r.err, f + ": " + id3_last_error() + "\n") << k.name;
    EXPECT_EQ(testutil::read_file(f), before) << k.name;
    EXPECT_EQ(testutil::list_dir(work_.path()).size(), 1u) << k.name;
    std::remove(f.c_str());
  }
}

// A --json text the library refuses, or one naming members outside the
// tags or holding a tag that is no string, is bad usage, said once before
// any file is touched: a misspelt member would otherwise rewrite every
// file with nothing changed.
TEST_F(Cli, TagsJsonIsCheckedOnceAsUsage) {
  struct c {
    const char* command;
    std::string json;
    const char* says;
  };
  const c cases[] = {
      {"batch", "{title:1}", "--json: invalid tags JSON"},
      {"batch", "[]", "--json: tags JSON must be object"},
      {"write", "{title:1}", "--json: invalid tags JSON"},
      {"write", "{bad", "--json: invalid tags JSON"},
      {"write", "[]", "--json: tags JSON must be object"},
      {"batch", R"({"titel":"x"})",
       R"(--json: unknown tag "titel" (known: title, artist, album, genre, date, track, year))"},
      {"write", R"({"titel":"x"})",
       R"(--json: unknown tag "titel" (known: title, artist, album, genre, date, track, year))"},
      {"write", R"({"title":"x","art\u0073t":"y","n":{"title":"z"}})",
       R"(--json: unknown tags "artst", "n" (known: title, artist, album, genre, date, track, year))"},
      {"batch", R"({"title":5,"year":null,"album":"x"})",
       R"(--json: a string is needed for "title", "year")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.command) + " " + k.json);
    const std::string mp3 = copy("song.mp3"), flac = copy("song.flac");
    const bytes mp3_before = testutil::read_file(mp3), flac_before = testutil::read_file(flac);
    const bool batch = k.command == std::string("batch");
    const run_result r = tag(std::string(k.command) + " " +
                             quoted(batch ? std::vector<std::string>{"--json", k.json, mp3, flac}
                                          : std::vector<std::string>{"--json", k.json, mp3}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("mirelune-tag: ") + k.says + "\nTry 'mirelune-tag " + k.command +
                         " --help' for more information.\n");
    EXPECT_TRUE(testutil::read_file(mp3) == mp3_before);
    EXPECT_TRUE(testutil::read_file(flac) == flac_before);
    std::remove(mp3.c_str());
    std::remove(flac.c_str());
  }
  // The members the library knows pass, "year" and escaped names among them.
  const std::string mp3 = copy("song.mp3");
  const run_result r = tag("write " + quoted({"--json", R"({"\u0074itle":"Esc","year":"1999"})", mp3}));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string json = testutil::take_json(id3_read(mp3.c_str()));
  EXPECT_EQ(json.rfind(R"({"title":"Esc",)", 0), 0u) << json;
}

// ---- batch ---------------------------------------------------------------

TEST_F(Cli, BatchWritesEveryFileAndCountsThem) {
  for (const char* jobs : {"", "-j 1", "-j 4"}) {
    const std::string mp3 = copy("song.mp3"), flac = copy("song.flac"), m4a = copy("song.m4a");
    const std::string missing = work_.file("missing.flac");
    const run_result r =
        tag(std::string("batch --json '{\"album\":\"Batch\"}' ") + jobs + " " + quoted({mp3, missing, flac, m4a}));
    EXPECT_EQ(r.status, 1) << jobs;
    EXPECT_EQ(r.out, "") << jobs;
    id3_write(missing.c_str(), "{}");
    std::string want = missing + ": " + once(missing, id3_last_error()) + "\n";
    want += "3 of 4 files written\n";
    EXPECT_EQ(r.err, want) << jobs;
    for (const auto& f : {mp3, flac, m4a}) {
      const std::string j = testutil::take_json(id3_read(f.c_str()));
      EXPECT_NE(j.find("\"album\":\"Batch\""), std::string::npos) << jobs << j;
      EXPECT_NE(j.find("\"title\":\"Title\""), std::string::npos) << jobs << j;
    }
  }
}

TEST_F(Cli, BatchSucceedsWithStatus0) {
  const std::string mp3 = copy("song.mp3"), flac = copy("song.flac");
  run_result r = tag("batch --title T -j 2 " + quoted({mp3, flac}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "2 of 2 files written\n");
  EXPECT_EQ(title_of(mp3), "T");
  EXPECT_EQ(title_of(flac), "T");
  r = tag("batch --title U " + q(mp3));
  EXPECT_EQ(r.status, 0);
  // A total of one takes the singular "file"; the run above with two files takes "files".
  EXPECT_EQ(r.err, "1 of 1 file written\n");
  EXPECT_EQ(title_of(mp3), "U");
}

// The library's temporary file is named after the path, so the same file
// named many times (also as "./x") must never be rewritten by two threads
// at once.
TEST_F(Cli, BatchOnThreadsWritesOneFileOneAtATime) {
  const std::string mp3 = copy("song.mp3", "x.mp3"), flac = copy("song.flac", "y.flac");
  std::vector<std::string> files;
  for (int i = 0; i < 12; i++) {
    // Twelve rounds give 24 operands for just two files. The MP3 alternates between two spellings
    // and the FLAC takes an absolute path with "/./" in every third round, so comparing the paths
    // as text would not show that they are the same file.
    files.push_back(i % 2 ? "x.mp3" : "./x.mp3");
    files.push_back(i % 3 ? "y.flac" : work_.path() + "/./y.flac");
  }
  const run_result r = tag("batch --title Same -j 8 " + quoted(files), work_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "24 of 24 files written\n");
  EXPECT_EQ(title_of(mp3), "Same");
  EXPECT_EQ(title_of(flac), "Same");
  // Only the two samples may remain. A temporary file left by threads that got in each other's way
  // would raise the count.
  EXPECT_EQ(testutil::list_dir(work_.path()).size(), 2u);
  EXPECT_TRUE(tools::flac_test_ok(flac));
}

// A batch is written by the library in groups (one call for many files):
// the lines still come one per file in the order given, a failure in the
// middle of a group is that file's alone, and a name that is not UTF-8,
// which the library's JSON cannot carry, is written all the same.
TEST_F(Cli, BatchInGroupsKeepsItsLinesInOrder) {
  std::vector<std::string> files;
  for (int i = 0; i < 130; i++) files.push_back(copy(i % 2 ? "song.flac" : "song.mp3", "f" + std::to_string(i) + (i % 2 ? ".flac" : ".mp3")));
  const std::string odd = copy("song.mp3", "caf\xe9.mp3");
  files.insert(files.begin() + 70, work_.file("missing.mp3"));
  files.push_back(odd);
  for (const char* jobs : {"-j 1", "-j 3"}) {
    const run_result r = tag(std::string("batch --status --album Grouped ") + jobs + " " + quoted(files));
    EXPECT_EQ(r.status, 1) << jobs;
    std::string want;
    for (const std::string& f : files) {
      std::string line = "{\"path\":";
      line += "\"" + f + "\"";  // no quote or backslash in these names
      if (f == work_.file("missing.mp3")) {
        line += ",\"error\":\"cannot open: No such file or directory\"}\n";
      } else {
        line += ",\"ok\":true}\n";
      }
      want += line;
    }
    EXPECT_EQ(r.out, want) << jobs;
    EXPECT_EQ(r.err, "131 of 132 files written\n") << jobs;
    EXPECT_NE(testutil::read_all(odd).find("\"album\":[\"Grouped\"]"), std::string::npos);
    EXPECT_NE(testutil::read_all(files[129]).find("\"album\":[\"Grouped\"]"), std::string::npos);
  }
}

}  // namespace

// ---- the lossless commands ------------------------------------------------------

namespace {

// The full document from id3_read_all, which lists values as arrays and includes pictures and
// native fields, unlike the flat six-tag text that expected_line takes from id3_read.
std::string show_of(const std::string& path) { return testutil::take_json(id3_read_all(path.c_str())); }

}  // namespace

TEST_F(Cli, ShowPrintsTheWholeDocumentWithThePathFirst) {
  const std::string mp3 = copy("song.mp3"), m4a = copy("song.m4a");
  const run_result r = tag("show -j 2 " + quoted({mp3, m4a, file("notes.txt")}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"path\":\"" + tools::json_escape(mp3) + "\"," + show_of(mp3).substr(1) + "\n" +
                       "{\"path\":\"" + tools::json_escape(m4a) + "\"," + show_of(m4a).substr(1) + "\n");
  // Called for its message only: the expected error has to come from id3_read_all, the call whose
  // document show is compared with.
  id3_free_string(id3_read_all(file("notes.txt").c_str()));
  EXPECT_EQ(r.err, file("notes.txt") + ": " + id3_last_error() + "\n");
}

// A write names only what it changes; everything else the file holds, here
// a TXXX and lyrics written by id3v2, stays.
TEST_F(Cli, WriteKeepsWhatItIsNotTold) {
  struct c {
    const char* name;
    std::vector<std::string> args;
    const char* must;       // in show's output afterwards
    const char* must_not;   // not in it
  };
  // Each case is judged by one text that must appear and one that must not. The native field case
  // replaces nothing, so its second text is just one the document does not hold. A track given
  // without a total drops the old total of 12 instead of pairing it with the new number.
  const c cases[] = {
      {"a title", {"--title", "New"}, "\"title\":[\"New\"]", "\"title\":[\"Title\"]"},
      {"two values", {"--set", "artist=A", "--set", "artist=B"}, "\"artist\":[\"A\",\"B\"]", "\"Artist\""},
      {"a native field", {"--set", "TXXX:MINE=x"}, "\"TXXX:MINE\":[\"x\"]", "\"nothing\""},
      {"a deletion", {"--delete", "lyrics"}, "\"title\":[\"Title\"]", "some lyrics"},
      {"a track alone drops the total", {"--track", "7"}, "\"tracknumber\":[\"7\"]", "\"totaltracks\""},
      {"the picture removed", {"--remove-pictures"}, "\"pictures\":[]", "image/png"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string f = copy("song.flac");
    // Starts each round from a fresh FLAC with two more comments added. The lyrics are there for
    // the deletion case, and the gain must be found unchanged after every case.
    ASSERT_TRUE(tools::sh("metaflac --set-tag=REPLAYGAIN_TRACK_GAIN='-6 dB' --set-tag=LYRICS='some lyrics' " + q(f)));
    std::vector<std::string> args = k.args;
    args.push_back(f);
    const run_result r = tag("write " + quoted(args));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const std::string doc = show_of(f);
    EXPECT_NE(doc.find(k.must), std::string::npos) << doc;
    EXPECT_EQ(doc.find(k.must_not), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"replaygain_track_gain\":[\"-6 dB\"]"), std::string::npos) << doc;
    EXPECT_TRUE(tools::flac_test_ok(f));
  }
}

TEST_F(Cli, AddedPicturesAreExtractedByIndex) {
  const std::string mp3 = copy("song.mp3");
  // The ":4" after the path is the picture type. The new picture goes behind the existing one, so
  // index 0 is still the PNG and index 1 is the JPEG.
  run_result r = tag("write " + quoted({"--add-picture", file("cover.jpg") + ":4", mp3}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string doc = show_of(mp3);
  EXPECT_NE(doc.find("{\"type\":4,\"mime\":\"image/jpeg\""), std::string::npos) << doc;
  for (int i : {0, 1}) {
    const std::string out = work_.file("pic" + std::to_string(i));
    r = tag("extract-picture " + quoted({mp3, std::to_string(i), out}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(out), testutil::read_file(file(i ? "cover.jpg" : "cover.png")));
  }
  // With two pictures the valid indexes are 0 and 1, so 2 is the first one past the end. That
  // depends on the file and gives status 1; an index that is no number is bad usage and gives 2.
  r = tag("extract-picture " + quoted({mp3, "2", work_.file("none")}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, mp3 + ": no such picture\n");
}

// --rebuild is the whole-tag write: frames outside the six are gone.
TEST_F(Cli, RebuildDropsWhatTheSixTagsDoNotHold) {
  const std::string f = copy("song.flac");
  ASSERT_TRUE(tools::sh("metaflac --set-tag=MOOD=calm " + q(f)));
  const run_result r = tag("write " + quoted({"--rebuild", "--title", "R", f}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string doc = show_of(f);
  // Looks for the value and not the key, so the comment is found under whatever name the document
  // might list it.
  EXPECT_EQ(doc.find("calm"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"title\":[\"R\"]"), std::string::npos) << doc;
}

TEST_F(Cli, LosslessOptionsRefuseBadUsage) {
  struct c {
    std::vector<std::string> args;
    const char* says;
  };
  const c cases[] = {
      {{"--set", "novalue"}, "--set needs KEY=VALUE, not 'novalue'"},
      {{"--set", "=x"}, "--set needs KEY=VALUE, not '=x'"},
      {{"--rebuild", "--set", "mood=x"}, "--rebuild takes only the six tags"},
      {{"--title", "x", "--set", "title=y"}, "the key 'title' is given twice"},
      {{"--set", "mood=x", "--delete", "mood"}, "the key 'mood' is both set and deleted"},
      {{"--add-picture", "p.png:21"}, "a picture type is 0 to 20, not 21"},
      {{"--changes", R"({"tags":{"title":["y"]}})", "--title", "x"},
       "the key 'title' is given twice: in --changes and as an option"},
      {{"--rebuild", "--dry-run", "--title", "x"}, "--dry-run shows the changes of an update, not of --rebuild"},
  };
  const std::string f = copy("song.mp3");
  const bytes before = testutil::read_file(f);
  for (const auto& k : cases) {
    std::vector<std::string> args = k.args;
    args.push_back(f);
    const run_result r = tag("write " + quoted(args));
    EXPECT_EQ(r.status, 2) << k.says;
    EXPECT_EQ(r.err.rfind(std::string("mirelune-tag: ") + k.says, 0), 0u) << r.err;
  }
  EXPECT_EQ(testutil::read_file(f), before);
  const run_result r = tag("extract-picture " + quoted({f, "x", work_.file("o")}));
  EXPECT_EQ(r.status, 2);
}

// A journal that is not the file's (here junk) goes, and the file stays;
// recover is silent where it succeeds and names the file where it fails.
TEST_F(Cli, RecoverRemovesAForeignJournalAndNamesFailures) {
  const std::string flac = copy("song.flac");
  const bytes before = testutil::read_file(flac);
  // The journal of a file lies beside it under the same name with this suffix.
  testutil::write_file(flac + ".mirelune-journal", testutil::str_bytes("not a journal"));
  const std::string missing = work_.file("missing.mp3");
  const run_result r = tag("recover " + q(flac) + " " + q(missing));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(missing + ": cannot open", 0), 0u) << r.err;
  // Exactly one line on stderr proves that the file recovered first added nothing of its own.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(testutil::file_exists(flac + ".mirelune-journal"));
  EXPECT_TRUE(testutil::read_file(flac) == before);
  // The journal is gone by now, and a file with nothing to recover counts as a success.
  EXPECT_EQ(tag("recover " + q(flac)).status, 0);
}

TEST_F(Cli, ReadWithAudioAddsDurationAndCodec) {
  const std::string flac = copy("song.flac");
  const run_result r = tag("read --audio " + q(flac));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = expected_line(flac, flac);
  // Cuts the closing brace and the line break so that the expected text can run on into the added
  // members. The duration is not compared, only that it comes right after the usual members and
  // that the codec ends the line.
  want.resize(want.size() - 2);  // "}\n"
  EXPECT_EQ(r.out.rfind(want + ",\"duration_ms\":", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(",\"codec\":\"flac\"}\n"), std::string::npos) << r.out;
}

// ---- the shell: walks, NUL-separated paths, progress, status, dry runs ------------

namespace {

// The tool with standard input from `in` (a file), in `dir` when given.
run_result tag_in(const std::string& args, const std::string& in, const std::string& dir = "") {
  std::string cmd = q(MIRELUNE_CLI) + " " + args + " <" + q(in);
  if (!dir.empty()) cmd = "cd " + q(dir) + " && " + cmd;
  return testutil::run(cmd);
}

// What "show" prints for `path`, named as `shown`.
std::string show_line(const std::string& shown, const std::string& path) {
  // `shown` and `path` differ when the tool runs in another directory: it prints the relative name
  // it was given, while this process has to read the file by its full path.
  return "{\"path\":\"" + tools::json_escape(shown) + "\"," + show_of(path).substr(1) + "\n";
}

// The message is escaped as well as the path, because it can repeat the path with quotes in it.
std::string error_line(const std::string& path, const std::string& message) {
  return "{\"path\":\"" + tools::json_escape(path) + "\",\"error\":\"" + tools::json_escape(message) +
         "\"}\n";
}
std::string ok_line(const std::string& path) {
  return "{\"path\":\"" + tools::json_escape(path) + "\",\"ok\":true}\n";
}

// Returned as a std::string, so the text is a copy that later library calls cannot change. read's
// failures are compared with this one and show's with show_error, as the two go through different
// library calls.
std::string read_message(const std::string& path) {
  id3_free_string(id3_read(path.c_str()));
  return id3_last_error();
}

std::string show_error(const std::string& path) {
  id3_free_string(id3_read_all(path.c_str()));
  return id3_last_error();
}

}  // namespace

// A walk takes files by their first bytes, not their names, in the byte
// order of the names; links are skipped unless -L, which must not loop;
// FIFOs are never opened (the run would hang); a directory named without
// -r stays a failure.
TEST_F(Cli, RecursiveWalksDirectoriesByContent) {
  const std::string root = work_.file("music");
  ASSERT_TRUE(tools::sh("mkdir -p " + q(root + "/b/deeper") + " " + q(root + "/a") + " " + q(root + "/empty")));
  copy("song.mp3", "music/b/deeper/one.mp3");
  copy("song.flac", "music/a/two.flac");
  copy("song.m4a", "music/a/three.m4a");
  copy("song.mp3", "music/mp3 named.txt");
  copy("notes.txt", "music/fake.mp3");
  copy("notes.txt", "music/notes.txt");
  testutil::write_file(root + "/empty.flac", {});
  ASSERT_TRUE(tools::sh("cd " + q(root) + " && mkfifo pipe.mp3 && ln -s a/two.flac link.flac && "
                        "ln -s ../b a/b-again && ln -s .. b/up && ln -s missing dangling.mp3"));
  const std::string a2 = root + "/a/two.flac", a3 = root + "/a/three.m4a",
                    b1 = root + "/b/deeper/one.mp3", txt = root + "/mp3 named.txt";
  struct c {
    std::string args;
    std::vector<std::string> paths;  // shown as found
  };
  const c cases[] = {
      {"show -r " + q(root), {a3, a2, b1, txt}},
      {"show --recursive " + q(root + "/"), {a3, a2, b1, txt}},
      {"show -r -L " + q(root),
       {root + "/a/b-again/deeper/one.mp3", a3, a2, b1, root + "/link.flac", txt}},
      {"show -r -j 3 " + q(root + "/a") + " " + q(b1), {a3, a2, b1}},
      {"show -rL " + q(root + "/b"), {root + "/b/deeper/one.mp3", root + "/b/up/a/three.m4a",
                                      root + "/b/up/a/two.flac", root + "/b/up/link.flac",
                                      root + "/b/up/mp3 named.txt"}},
      {"read -r " + q(root + "/empty"), {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    const run_result r = tag(k.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string want;
    for (const auto& p : k.paths) want += k.args.rfind("read", 0) == 0 ? expected_line(p, p) : show_line(p, p);
    EXPECT_EQ(r.out, want);
  }
  // Files named are taken as they are, and a directory without -r fails.
  run_result r = tag("show -r " + quoted({root + "/notes.txt", root + "/a"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, show_line(a3, a3) + show_line(a2, a2));
  EXPECT_EQ(r.err, root + "/notes.txt: " + show_error(root + "/notes.txt") + "\n" +
                       "2 of 3 files read\n");
  r = tag("show " + q(root + "/a"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, root + "/a: " + once(root + "/a", show_error(root + "/a")) + "\n");
  EXPECT_EQ(r.err, root + "/a: cannot open: Is a directory\n");
  // batch and recover walk too; batch writes only what the walk took.
  r = tag("batch --album Walked -r " + q(root + "/a") + " " + q(root + "/b"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "3 of 3 files written\n");
  EXPECT_NE(show_of(a2).find("\"album\":[\"Walked\"]"), std::string::npos);
  EXPECT_NE(show_of(a3).find("\"album\":[\"Walked\"]"), std::string::npos);
  EXPECT_NE(show_of(b1).find("\"album\":[\"Walked\"]"), std::string::npos);
  EXPECT_EQ(testutil::read_file(root + "/fake.mp3"), testutil::read_file(file("notes.txt")));
  // recover also takes a file whose journal lies beside it, whatever its
  // first bytes, and not the journal.
  const std::string stuck = root + "/b/stuck.bin";
  testutil::write_file(stuck, testutil::str_bytes("half written"));
  testutil::write_file(stuck + ".mirelune-journal", testutil::str_bytes("not a journal"));
  r = tag("recover --status -r " + q(root + "/b"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok_line(b1) + ok_line(stuck));
  EXPECT_FALSE(testutil::file_exists(stuck + ".mirelune-journal"));
}

// A directory that cannot be listed is a failure in its place; the walk
// goes on. Root lists every directory, so there the tool runs as nobody.
TEST_F(Cli, RecursiveReportsADirectoryItCannotList) {
  const std::string locked = work_.file("locked"), open = work_.file("open");
  ASSERT_TRUE(tools::sh("mkdir " + q(locked) + " " + q(open)));
  copy("song.mp3", "open/x.mp3");
  ASSERT_TRUE(tools::sh("chmod 0 " + q(locked) + " && chmod 755 " + q(work_.path()) + " " + q(open) +
                        " && chmod 644 " + q(open + "/x.mp3")));
  const std::string as = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const run_result r = testutil::run(as + q(MIRELUNE_CLI) + " show --status -r " + quoted({locked, open}));
  tools::sh("chmod 700 " + q(locked));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, error_line(locked, "cannot read directory: Permission denied") +
                       show_line(open + "/x.mp3", open + "/x.mp3"));
}

// Names with spaces, line breaks, quotes and bytes that are not UTF-8 come
// through -0 whole, in order, among the other operands; the "path" of
// each line gives the exact bytes back to a reader that decodes the line
// with surrogate escapes, as Python's file names do.
TEST_F(Cli, NullReadsPathsFromStandardInput) {
  const std::vector<std::string> names = {"with space.mp3", "new\nline.flac", "bad \xff\xfe name.mp3",
                                          "tab\there \"q\".m4a", "-dash.flac", "caf\xc3\xa9.mp3"};
  const char* samples[] = {"song.mp3", "song.flac", "song.mp3", "song.m4a", "song.flac", "song.mp3"};
  std::string list;
  for (size_t i = 0; i < names.size(); i++) {
    copy(samples[i], names[i]);
    list += names[i] + '\0';
    if (i == 2) list += '\0';  // an empty entry is nothing
  }
  const std::string list_file = work_.file("list");
  testutil::write_file(list_file, testutil::str_bytes(list));
  std::string want;
  for (const auto& n : names) want += show_line(n, work_.file(n));

  run_result r = tag_in("show -0 -", list_file, work_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, want);
  // Among other operands, in place; -j keeps the order.
  r = tag_in("show -j 4 " + q(names[5]) + " --null - " + q(names[0]), list_file, work_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, show_line(names[5], work_.file(names[5])) + want + show_line(names[0], work_.file(names[0])));
  // From find itself, through a pipe, with the walk's pick left to find.
  r = testutil::run("cd " + q(work_.path()) + " && find . -name '*.flac' -print0 | sort -z | " +
                    q(MIRELUNE_CLI) + " read -0 -");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected_line("./-dash.flac", work_.file("-dash.flac")) +
                       expected_line("./new\nline.flac", work_.file("new\nline.flac")));
  // The exact bytes back from each line.
  const std::string out_file = work_.file("out.jsonl");
  testutil::write_file(out_file, testutil::str_bytes(tag_in("show -0 -", list_file, work_.path()).out));
  r = testutil::run("/usr/bin/python3 -c 'import json, os, sys\n"
                    "for line in open(sys.argv[1], \"rb\").read().split(b\"\\n\")[:-1]:\n"
                    "    print(os.fsencode(json.loads(line.decode(\"utf-8\", \"surrogateescape\"))[\"path\"]).hex())' " +
                    q(out_file));
  std::string hex;
  for (const auto& n : names) {
    std::string h = testutil::hex(testutil::str_bytes(n));
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    hex += h + "\n";
  }
  EXPECT_EQ(r.out, hex) << r.err;
  // Without -0 "-" is a file of that name (to show, standard input itself);
  // with it, a directory on the list is walked under -r.
  r = tag_in("read -", list_file, work_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "-: cannot open: No such file or directory\n");
  r = tag_in("show -", list_file, work_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "-: unsupported or unrecognized format\n");
  const std::string dir_list = work_.file("dirs");
  testutil::write_file(dir_list, testutil::str_bytes(work_.path() + std::string(1, '\0')));
  r = tag_in("read -r -0 -", dir_list);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
}

// "show -" reads the file on standard input, from a pipe or a redirected
// file alike, as "-" among the other operands; a listed "-" is a file.
TEST_F(Cli, ShowReadsAFileFromStandardInput) {
  for (const char* sample : {"song.mp3", "song.flac", "song.m4a"}) {
    SCOPED_TRACE(sample);
    run_result r = testutil::run("cat " + q(file(sample)) + " | " + q(MIRELUNE_CLI) + " show -");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, show_line("-", file(sample)));
    r = tag_in("show -j 3 " + q(file("song.mp3")) + " - " + q(file("song.flac")), file(sample));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, show_line(file("song.mp3"), file("song.mp3")) + show_line("-", file(sample)) +
                         show_line(file("song.flac"), file("song.flac")));
  }
  run_result r = tag("show -");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "-: unsupported or unrecognized format\n");
  copy("song.flac", "-");
  const std::string list = work_.file("list");
  testutil::write_file(list, testutil::str_bytes(std::string("-") + '\0'));
  r = tag_in("show --from-list " + q(list), file("song.mp3"), work_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, show_line("./-", work_.file("-")));
}

// --from-list takes the NUL-separated paths of a file, as -0 takes those of
// standard input, after the operands; with it no operand is needed.
TEST_F(Cli, FromListReadsPathsFromAFile) {
  const std::vector<std::string> names = {"with space.mp3", "new\nline.flac", "caf\xc3\xa9.m4a"};
  const char* samples[] = {"song.mp3", "song.flac", "song.m4a"};
  std::string listed;
  for (size_t i = 0; i < names.size(); i++) {
    copy(samples[i], names[i]);
    listed += names[i] + '\0';
  }
  const std::string list = work_.file("list"), second = work_.file("second");
  testutil::write_file(list, testutil::str_bytes(listed + '\0'));
  testutil::write_file(second, testutil::str_bytes(names[0]));  // no NUL after the last
  std::string want;
  for (const auto& n : names) want += show_line(n, work_.file(n));
  run_result r = tag("show --from-list list", work_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  r = tag("show -j 2 --from-list=list " + q(names[2]) + " --from-list second", work_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, show_line(names[2], work_.file(names[2])) + want + show_line(names[0], work_.file(names[0])));
  r = tag("read --from-list list", work_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  r = tag("show --from-list missing", work_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mirelune-tag: cannot read missing: No such file or directory\n");
}

// The progress line shows on a terminal once a run has taken a moment
// (here the last path arrives after a second), with the count, the
// rate and the failures, and is erased at the end; never on a pipe or with
// --quiet.
TEST_F(Cli, ProgressLineOnlyOnATerminal) {
  ASSERT_TRUE(testutil::require_tool("script", "bsdutils"));
  const std::string mp3 = copy("song.mp3"), flac = copy("song.flac"), gone = work_.file("gone.mp3");
  const std::string slow = "(printf '%s\\0' " + quoted({mp3, gone}) + "; sleep 1; printf '%s\\0' " +
                           q(flac) + ") | " + q(MIRELUNE_CLI);
  auto on_terminal = [&](const std::string& args) {
    return testutil::run("script -qec " + q(slow + " " + args) + " /dev/null </dev/null");
  };
  run_result r = on_terminal("show -0 - >/dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\rmirelune-tag: 3 files found\033[K"), std::string::npos) << r.out;
  const size_t at = r.out.find("\rmirelune-tag: 3/3 files, ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" files/s, 1 failed\033[K", at), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(gone + ": cannot open"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 4), "\r\033[K") << r.out;  // erased at the end
  // batch: the line goes before the count is told.
  r = on_terminal("batch --album P -0 -");
  EXPECT_NE(r.out.find("\rmirelune-tag: 3/3 files, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\033[K2 of 3 files written\r\n"), std::string::npos) << r.out;
  for (const char* quiet : {"-q", "--quiet"}) {
    r = on_terminal(std::string("show ") + quiet + " -0 - >/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("files"), std::string::npos) << r.out;
  }
  r = testutil::run(slow + " show -0 - >/dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, gone + ": " + once(gone, show_error(gone)) + "\n");
}

// With --status every file has its line on stdout, failures in their
// place, so a script reads one stream; stderr keeps only batch's count.
TEST_F(Cli, StatusPutsFailuresInTheOneStream) {
  const std::string mp3 = copy("song.mp3"), m4a = copy("song.m4a"), gone = work_.file("say \"gone\".mp3");
  const std::string notes = file("notes.txt");
  auto err_of = [](const std::string& path, int (*call)(const char*, const char*), const char* arg) {
    call(path.c_str(), arg);
    return std::string(id3_last_error());
  };
  struct c {
    std::string args;
    int status;
    std::string out, err;
  };
  const c cases[] = {
      {"read --status " + quoted({mp3, gone, notes}), 1,
       expected_line(mp3, mp3) + error_line(gone, once(gone, show_error(gone))) +
           error_line(notes, read_message(notes)),
       ""},
      {"show --status -j 2 " + quoted({gone, m4a}), 1,
       error_line(gone, once(gone, show_error(gone))) + show_line(m4a, m4a), ""},
      {"write --status --title S " + q(mp3), 0, ok_line(mp3), ""},
      {"write --status --title S " + q(m4a), 0, ok_line(m4a), ""},
      {"batch --status --title S " + quoted({mp3, m4a, gone}), 1,
       ok_line(mp3) + ok_line(m4a) + error_line(gone, once(gone, err_of(gone, id3_update, "{}"))),
       "2 of 3 files written\n"},
      {"recover --status " + quoted({mp3, gone}), 1,
       ok_line(mp3) + error_line(gone, once(gone, err_of(gone, id3_update, "{}"))), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    const run_result r = tag(k.args);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, k.err);
  }
}

// A dry run prints the library's report: the file's value and the one it
// would read back, key by key, leaving out what would stay, and how the
// update would be written; it changes nothing: not the bytes, not the
// time, no file beside it.
TEST_F(Cli, DryRunShowsOldAndNewAndChangesNothing) {
  const std::string png = show_of(file("song.flac")).substr(show_of(file("song.flac")).find("\"pictures\":[") + 12);
  const std::string picture = png.substr(0, png.find('}') + 1);  // the one picture, as shown
  const std::string jpg_bytes = std::to_string(testutil::read_file(file("cover.jpg")).size());
  // A new picture as the file would show it.
  auto jpeg = [&](int type) {
    return R"({"type":)" + std::to_string(type) + R"(,"mime":"image/jpeg","description":"","bytes":)" + jpg_bytes +
           R"(,"width":16,"height":16})";
  };
  const std::string in_place = R"("changed":true,"written":false,"how":"in_place","dry_run":true,"notes":[]})";
  struct c {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // after {"path":...,
  };
  const c cases[] = {
      {"a title", {"--title", "New"}, R"("tags":{"title":{"old":["Title"],"new":["New"]}},"native":{},)" + in_place},
      {"the same title", {"--title", "Title", "--date", "2024"},
       R"("tags":{},"native":{},"changed":false,"written":false,"how":"none","dry_run":true,"notes":[]})"},
      {"two values and a deletion", {"--set", "artist=A", "--set", "artist=B", "--delete", "album", "--delete", "lyrics"},
       R"("tags":{"artist":{"old":["Artist"],"new":["A","B"]},"album":{"old":["Album"],"new":null}},"native":{},)" +
           in_place},
      {"a track alone", {"--track", "7"},
       R"("tags":{"tracknumber":{"old":["3"],"new":["7"]},"totaltracks":{"old":["12"],"new":null}},"native":{},)" +
           in_place},
      {"a native field", {"--set", "MYFIELD=calm \"q\""},
       R"("tags":{},"native":{"MYFIELD":{"old":null,"new":["calm \"q\""]}},)" + in_place},
      {"pictures", {"--remove-pictures", "--add-picture", file("cover.jpg") + ":4"},
       R"("tags":{},"native":{},"pictures":{"old":[)" + picture + R"(],"new":[)" + jpeg(4) + "]}," + in_place},
      {"a picture added", {"--add-picture", file("cover.jpg")},
       R"("tags":{},"native":{},"pictures":{"old":[)" + picture + "],\"new\":[" + picture + "," + jpeg(3) + "]}," +
           in_place},
      {"changes", {"--changes", R"({"tags":{"title":"S"},"options":{"keep_mtime":true}})"},
       R"("tags":{"title":{"old":["Title"],"new":["S"]}},"native":{},"options":{"keep_mtime":true},)" + in_place},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string f = copy("song.flac");
    ASSERT_TRUE(tools::sh("touch -d @981173106 " + q(f)));
    const bytes before = testutil::read_file(f);
    std::vector<std::string> args = {"--dry-run"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    args.push_back(f);
    const run_result r = tag("write " + quoted(args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "{\"path\":\"" + tools::json_escape(f) + "\"," + k.want + "\n");
    EXPECT_TRUE(testutil::read_file(f) == before);
    std::string mtime;
    EXPECT_TRUE(tools::sh("stat -c %Y " + q(f), &mtime));
    EXPECT_EQ(mtime, "981173106\n");
    EXPECT_EQ(testutil::list_dir(work_.path()).size(), 1u);
    std::remove(f.c_str());
  }
  // batch: one line per file and the count, told as a dry run.
  const std::string mp3 = copy("song.mp3"), flac = copy("song.flac");
  const bytes mp3_before = testutil::read_file(mp3), flac_before = testutil::read_file(flac);
  const run_result r = tag("batch --dry-run --album Album --genre Jazz -j 2 " + quoted({mp3, flac}));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string line = R"("tags":{"genre":{"old":["Genre"],"new":["Jazz"]}},"native":{},)" + in_place;
  EXPECT_EQ(r.out, "{\"path\":\"" + tools::json_escape(mp3) + "\"," + line + "\n{\"path\":\"" +
                       tools::json_escape(flac) + "\"," + line + "\n");
  EXPECT_EQ(r.err, "2 of 2 files would be written (dry run)\n");
  EXPECT_TRUE(testutil::read_file(mp3) == mp3_before);
  EXPECT_TRUE(testutil::read_file(flac) == flac_before);
}

// What a dry run refuses, the update refuses with the same message, and
// what the update refuses, a dry run does.
TEST_F(Cli, DryRunFailsAsTheUpdateWould) {
  struct c {
    const char* name;
    std::string sample;
    std::vector<std::string> args;
  };
  const c cases[] = {
      {"not audio", "notes.txt", {"--title", "X"}},
      {"a native name no ID3v2 text frame has", "song.mp3", {"--set", "MYFIELD=1"}},
      {"bad --changes", "song.flac", {"--changes", R"({"tags":{"title":5}})"}},
      {"--changes that are no JSON", "song.flac", {"--changes", "{tags"}},
      {"a bad option", "song.flac", {"--changes", R"({"options":{"padding":-1}})"}},
      {"a genre number that would read back as its name", "song.mp3", {"--genre", "13"}},
      {"an MP4 planner refusal", "song.m4a", {"--set", "bpm=x"}},
      {"a native name that is a common key's", "song.flac", {"--set", "MOOD=calm"}},
      {"a native name no ID3v2 frame has", "song.mp3", {"--delete", "native:ID3v1"}},
      {"a picture to keep that is not there", "song.mp3", {"--changes", R"({"pictures":[{"keep":3}]})"}},
      {"a picture file that is not there", "song.flac", {"--add-picture", "no-such.png"}},
      {"a picture that is a directory", "song.flac", {"--add-picture", "."}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dry = copy(k.sample, "dry"), real = copy(k.sample, "real");
    const bytes before = testutil::read_file(dry);
    std::vector<std::string> args = k.args;
    args.push_back("dry");
    const run_result d = tag("write --dry-run " + quoted(args), work_.path());
    args.back() = "real";
    const run_result w = tag("write " + quoted(args), work_.path());
    EXPECT_EQ(w.status, 1) << w.err;
    EXPECT_EQ(d.status, 1) << d.out;
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err, "dry" + w.err.substr(4));
    EXPECT_TRUE(testutil::read_file(dry) == before);
    std::remove(dry.c_str());
    std::remove(real.c_str());
  }
}

// strip takes every tag of each file and keeps the audio: --padding 0
// gives the room back, --dry-run tells what would go and changes nothing.
TEST_F(Cli, StripRemovesEveryTagAndKeepsTheAudio) {
  for (const char* sample : {"song.mp3", "song.flac", "song.m4a"}) {
    SCOPED_TRACE(sample);
    const std::string f = copy(sample);
    const bytes before = testutil::read_file(f);
    const run_result dry = tag("strip --dry-run " + q(f));
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_HAS(dry.out, R"("title":{"old":["Title"],"new":null})");
    EXPECT_HAS(dry.out, R"("options":{"strip":true},"changed":true,"written":false)");
    EXPECT_TRUE(testutil::read_file(f) == before);

    const run_result r = tag("strip --padding 0 --status " + q(f));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"path\":\"" + tools::json_escape(f) + "\",\"ok\":true}\n");
    EXPECT_EQ(r.err, "");
    const std::string doc = show_of(f);
    EXPECT_HAS(doc, R"("tags":{},"native":{},"pictures":[])");
    EXPECT_HAS(doc, R"("padding":0)");
    EXPECT_LT(testutil::read_file(f).size(), before.size());
    EXPECT_TRUE(tools::audio_part(testutil::read_file(f)) == tools::audio_part(before) ||
                std::string(sample) == "song.m4a");
    // Nothing left to take: silent, and the file as it is.
    const bytes stripped = testutil::read_file(f);
    EXPECT_EQ(tag("strip " + q(f)).status, 0);
    EXPECT_TRUE(testutil::read_file(f) == stripped);
  }
  // An MP3 loses its tag altogether: it starts with an MPEG frame.
  const std::string mp3 = copy("song.mp3", "again.mp3");
  ASSERT_EQ(tag("strip " + q(mp3)).status, 0);
  const bytes left = testutil::read_file(mp3);
  ASSERT_GE(left.size(), 2u);
  EXPECT_EQ(left[0], 0xff);
  EXPECT_EQ(left[1] & 0xe0, 0xe0);
}

// A value a format cannot hold exactly is stored in its closest form and
// told: on stderr as a note, in the --status line and in the dry run. An
// ID3v1.0 tag's comment survives a track number, which an ID3v1.1 tag
// makes room for by cutting the comment: the ID3v2 tag holds it whole.
TEST_F(Cli, ValuesStoredInACloserFormAreTold) {
  const std::string v23 = work_.file("v23.mp3");
  ASSERT_TRUE(tools::ffmpeg_mp3(v23, tools::title_only("Title"), "", 3));
  const std::string note =
      R"(date: an ID3v2.3 tag holds a year, a day with its month and a time in hours and minutes: stored "2001", dropped "-09" (id3_version "2.4" keeps "2001-09"))";
  const run_result dry = tag("write --dry-run --date 2001-09 " + q(v23));
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_HAS(dry.out, R"("date":{"old":null,"new":["2001"]})");
  EXPECT_HAS(dry.out, "\"notes\":[\"" + tools::json_escape(note) + "\"]");
  const run_result r = tag("write --date 2001-09 " + q(v23));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, v23 + ": note: " + note + "\n");
  EXPECT_HAS(show_of(v23), R"("date":["2001"])");
  const run_result s = tag("write --status --date 2002-10 " + q(v23));
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_HAS(s.out, "{\"path\":\"" + tools::json_escape(v23) + "\",\"ok\":true,\"notes\":[\"date: ");
  EXPECT_EQ(s.err, "");

  const std::string v1 = work_.file("v1.mp3");
  const std::string comment = "thirty characters of a comment";
  testutil::write_file(v1, testutil::cat({testutil::read_file(file("bare.mp3")),
                                          id3b::id3v1({.title = "Old", .comment = comment})}));
  const run_result t = tag("write --track 2/9 " + q(v1));
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  const std::string doc = show_of(v1);
  EXPECT_HAS(doc, "\"comment\":[\"" + comment + "\"]");
  EXPECT_HAS(doc, R"("tracknumber":["2"],"totaltracks":["9"])");
}

// The completion offers the new command and its options.
TEST_F(Cli, CompletionKnowsStrip) {
  const std::string script = std::string(MIRELUNE_SOURCE_DIR) + "/completion/mirelune-tag.bash";
  auto complete = [&](const std::string& words) {
    std::string out;
    EXPECT_TRUE(tools::sh("bash -c " + q("source " + q(script) + "; COMP_WORDS=(" + words +
                                          "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _mirelune_tag; "
                                          "printf '%s\\n' \"${COMPREPLY[@]}\""),
                          &out));
    return out;
  };
  EXPECT_EQ(complete("mirelune-tag st"), "strip\n");
  EXPECT_EQ(complete("mirelune-tag strip --p"), "--padding\n");
  EXPECT_EQ(complete("mirelune-tag write --id3v1 r"), "remove\n");
}

// The manual page renders without a warning and names every option the
// help names.
TEST_F(Cli, ManPageRendersAndNamesEveryOption) {
  ASSERT_TRUE(testutil::require_tool("man", "man-db"));
  const std::string page = std::string(MIRELUNE_BINARY_DIR) + "/mirelune-tag.1";
  // A fixed locale and width keep the rendered text the same whatever the terminal or environment
  // of the caller.
  const run_result r = testutil::run("LC_ALL=C MANWIDTH=100 man --warnings -l " + q(page));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string help = tag("--help").out;
  size_t n = 0;
  for (size_t at = 0; (at = help.find(" -", at)) != std::string::npos; at++) {
    // The match is on the space, so the option begins one character later and runs to the next
    // delimiter: " --jobs=N" gives "--jobs". A lone "-" or "--" is no option name and is skipped.
    const size_t end = help.find_first_of(" ,=[]()\"\n", at + 1);
    const std::string option = help.substr(at + 1, end - at - 1);
    if (option.size() < 2 || option == "--") continue;
    n++;
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  // Guards against a scan that finds next to nothing, for instance after a change in the layout of
  // the help, and would then pass without having compared anything.
  EXPECT_GT(n, 20u);
}

// ---- every format, walks, outputs, keys ------------------------------------------

namespace {

// One file of every container the library reads, made by the peers (DSF,
// DSDIFF, Monkey's Audio, Musepack and OptimFROG by the builders), untagged.
struct format_file {
  const char* name;
  const char* format;  // as the document names it
  const char* make;    // ffmpeg's output options; "" for a builder's file
};
const format_file every_format[] = {
    {"a.mp3", "mp3", "-c:a libmp3lame -b:a 64k"},
    {"b.flac", "flac", "-c:a flac"},
    {"c.m4a", "mp4", "-c:a aac -b:a 64k -f ipod"},
    {"d.ogg", "ogg-vorbis", "-c:a libvorbis -q:a 2"},
    {"e.opus", "ogg-opus", "-c:a libopus -b:a 48k"},
    {"f.spx", "ogg-speex", "-c:a libspeex"},
    {"g.oga", "ogg-flac", "-c:a flac -f ogg"},
    {"h.wav", "wav", "-c:a pcm_s16le"},
    {"i.aiff", "aiff", "-c:a pcm_s16be"},
    {"j.aac", "aac", "-c:a aac -b:a 64k -f adts"},
    {"k.wma", "asf", "-c:a wmav2 -b:a 64k"},
    {"l.dsf", "dsf", ""},
    {"m.dff", "dsdiff", ""},
    {"n.mka", "matroska", "-c:a libvorbis -f matroska"},
    {"o.wv", "wavpack", "-c:a wavpack"},
    {"p.tta", "tta", "-c:a tta"},
    {"q.ape", "ape", ""},
    {"r.mpc", "musepack", ""},
    {"s.ofr", "optimfrog", ""},
};

bool make_every_format(const std::string& dir) {
  for (const format_file& f : every_format) {
    const std::string path = dir + "/" + f.name;
    if (!*f.make) continue;
    if (!tools::sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                   "sine=frequency=440:sample_rate=44100:duration=0.3 -ac 2 -map_metadata -1 " +
                   std::string(f.make) + " " + q(path)))
      return false;
  }
  testutil::write_file(dir + "/l.dsf", dsfb::dsf());
  testutil::write_file(dir + "/m.dff", dffb::dff({dffb::fver(), dffb::prop(2822400, 2), dffb::dsd(4096)}));
  testutil::write_file(dir + "/q.ape", apeb::mac_file());
  testutil::write_file(dir + "/r.mpc", apeb::mpc_sv7());
  testutil::write_file(dir + "/s.ofr", apeb::ofr_file());
  return true;
}

// The six tags read prints for a file the six-tag reader does not know.
std::string derived_line(const std::string& path, const std::string& format) {
  return "{\"path\":\"" + tools::json_escape(path) +
         R"(","title":"Walked","artist":"","album":"","genre":"","date":"","track":"2/9","format":")" + format +
         R"(","has_cover":true,"cover_mime":"image/png"})" + "\n";
}

}  // namespace

// A walk takes every audio file by its first bytes, whatever its format:
// those the six-tag reader knows give its view, every other the same six
// members from its document. One write tags them all, many files at once.
// Files whose bytes are an audio container's but that cannot be read are
// never passed over: told on stderr (or in --status), counted with what
// was skipped as not audio, and the run fails.
TEST_F(Cli, WalkReadsEveryFormatAndCountsWhatFails) {
  const std::string made = tools::cached_fixture("cli_every_format-v4", make_every_format);
  ASSERT_FALSE(made.empty());
  const std::string root = work_.file("tree");
  ASSERT_TRUE(tools::sh("mkdir -p " + q(root + "/more") + " && cp " + q(made) + "/* " + q(root + "/more") +
                        " && mv " + q(root + "/more/a.mp3") + " " + q(root + "/more/b.flac") + " " + q(root)));
  std::vector<std::string> audio;
  for (const format_file& f : every_format)
    audio.push_back(root + (f.name[0] <= 'b' ? "/" : "/more/") + f.name);

  // write FILE...: one call, every format.
  run_result r = tag("write --title Walked --track 2/9 --add-picture " + q(file("cover.png")) + " -j 4 " +
                     quoted(audio));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  // Beside them: files that are not audio, and audio that cannot be read.
  testutil::write_file(root + "/notes.txt", testutil::str_bytes("not audio\n"));
  testutil::write_file(root + "/more/fake.mp3", testutil::str_bytes("not audio either\n"));
  testutil::write_file(root + "/more/empty.flac", {});
  testutil::write_file(root + "/more/cover.png", testutil::read_file(file("cover.png")));
  // (An Ogg stream of no codec the library reads; an EBML header of no
  // document type.)
  const std::string cut_ogg = root + "/more/cut.ogg", stub_mkv = root + "/more/stub.mkv";
  testutil::write_file(cut_ogg, testutil::str_bytes(std::string("OggS\0\x02junk junk junk", 20)));
  testutil::write_file(stub_mkv, {0x1a, 0x45, 0xdf, 0xa3, 0x80});

  std::string want;
  std::vector<std::pair<std::string, std::string>> lines;  // path, what read prints
  for (size_t i = 0; i < std::size(every_format); i++) {
    const std::string fmt = every_format[i].format;
    lines.push_back({audio[i], fmt == "mp3" || fmt == "flac" || fmt == "mp4" ? expected_line(audio[i], audio[i])
                                                                             : derived_line(audio[i], fmt)});
  }
  std::sort(lines.begin(), lines.end());  // the walk's byte order of names
  for (const auto& line : lines) want += line.second;
  const std::string cut_err = cut_ogg + ": " + show_error(cut_ogg), stub_err = stub_mkv + ": " + show_error(stub_mkv);
  const std::string count = "19 of 21 files read; 4 other files skipped as not audio\n";
  r = tag("read -r -j 3 " + q(root));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, cut_err + "\n" + stub_err + "\n" + count);
  // Every file read shows its own format, and the six tags it was given.
  for (const format_file& f : every_format)
    EXPECT_HAS(r.out, std::string("\"format\":\"") + f.format + "\"");

  // show walks alike; --status puts the failures in their place.
  r = tag("show -r " + q(root));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 19);
  EXPECT_EQ(r.err, cut_err + "\n" + stub_err + "\n" + count);
  r = tag("read -r --status " + q(root));
  EXPECT_EQ(r.status, 1);
  EXPECT_HAS(r.out, error_line(cut_ogg, show_error(cut_ogg)));
  EXPECT_HAS(r.out, error_line(stub_mkv, show_error(stub_mkv)));
  EXPECT_EQ(r.err, count);
  // Without the two, the walk succeeds and says nothing but its lines.
  std::remove(cut_ogg.c_str());
  std::remove(stub_mkv.c_str());
  r = tag("read -r " + q(root));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  // A batch counts what it passed over too.
  r = tag("batch --album A -r " + q(root));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "19 of 19 files written; 4 other files skipped as not audio\n");

  // extract-cover takes the front cover of every format.
  for (const std::string& f : audio) {
    const std::string out = work_.file("cover-out");
    r = tag("extract-cover " + quoted({f, out}));
    EXPECT_EQ(r.status, 0) << f << ": " << r.err;
    EXPECT_EQ(testutil::read_file(out), testutil::read_file(file("cover.png"))) << f;
  }
}

// For a format the six-tag reader does not know, the cover is the first
// front cover, else the first picture.
TEST_F(Cli, ExtractCoverPrefersTheFrontCover) {
  const std::string made = tools::cached_fixture("cli_every_format-v4", make_every_format);
  ASSERT_FALSE(made.empty());
  const std::string opus = work_.file("x.opus");
  testutil::write_file(opus, testutil::read_file(made + "/e.opus"));
  const std::string out = work_.file("out");
  run_result r = tag("extract-cover " + quoted({opus, out}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, opus + ": no cover art\n");
  ASSERT_EQ(tag("write --add-picture " + q(file("cover.jpg") + ":4") + " " + q(opus)).status, 0);
  ASSERT_EQ(tag("extract-cover " + quoted({opus, out})).status, 0);
  EXPECT_EQ(testutil::read_file(out), testutil::read_file(file("cover.jpg")));  // the first, a back cover
  ASSERT_EQ(tag("write --add-picture " + q(file("cover.png") + ":3") + " " + q(opus)).status, 0);
  ASSERT_EQ(tag("extract-cover " + quoted({opus, out})).status, 0);
  EXPECT_EQ(testutil::read_file(out), testutil::read_file(file("cover.png")));  // the front one
  EXPECT_HAS(tag("read " + q(opus)).out, R"("has_cover":true,"cover_mime":"image/png"})");
}

// "-" is standard output for both extract commands: through a pipe, into a
// file opened for appending (its bytes before kept), never onto a terminal.
TEST_F(Cli, DashWritesThePictureToStandardOutput) {
  const std::string mp3 = copy("song.mp3"), out = work_.file("piped");
  ASSERT_EQ(tag("write --add-picture " + q(file("cover.jpg") + ":4") + " " + q(mp3)).status, 0);
  struct c {
    std::string args;
    const char* want;
  };
  const c cases[] = {
      // The six-tag reader's picture of an MP3: its last.
      {"extract-cover " + q(mp3) + " -", "cover.jpg"},
      {"extract-picture " + q(mp3) + " 0 -", "cover.png"},
      {"extract-picture " + q(mp3) + " 1 -", "cover.jpg"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    run_result r = testutil::run(q(MIRELUNE_CLI) + " " + k.args + " | cat > " + q(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(out), testutil::read_file(file(k.want)));
    testutil::write_file(out, testutil::str_bytes("before:"));
    r = testutil::run(q(MIRELUNE_CLI) + " " + k.args + " >> " + q(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(out),
              testutil::cat({testutil::str_bytes("before:"), testutil::read_file(file(k.want))}));
  }
  // A picture that is not there writes nothing to the pipe.
  run_result r = testutil::run(q(MIRELUNE_CLI) + " extract-picture " + q(mp3) + " 5 - | wc -c");
  EXPECT_EQ(r.out, "0\n");
  EXPECT_EQ(r.err, mp3 + ": no such picture\n");
  ASSERT_TRUE(testutil::require_tool("script", "bsdutils"));
  r = testutil::run("script -qec " + q(q(MIRELUNE_CLI) + " extract-cover " + q(mp3) + " -") + " /dev/null </dev/null");
  EXPECT_HAS(r.out, "mirelune-tag: standard output is a terminal");
  EXPECT_EQ(r.out.find("PNG"), std::string::npos);
}

// --all writes every picture into the directory, each named by its index,
// its type's short name and its MIME type's extension.
TEST_F(Cli, ExtractPictureAllNamesEachPicture) {
  const std::string flac = copy("song.flac");  // a PNG of type 0, other
  const std::string gif = work_.file("p.gif");
  testutil::write_file(gif, testutil::str_bytes("GIF89a\x01\x00\x01\x00\x00\x00\x00;"));
  ASSERT_EQ(tag("write " + quoted({"--add-picture", file("cover.jpg") + ":4", "--add-picture", gif + ":17",
                                   "--add-picture", file("cover.jpg") + ":3", flac}))
                .status,
            0);
  const std::string dir = work_.file("pictures");
  run_result r = tag("extract-picture " + q(flac) + " --all " + q(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  std::vector<std::string> names = testutil::list_dir(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"00-other.png", "01-back.jpg", "02-fish.gif", "03-front.jpg"}));
  EXPECT_EQ(testutil::read_file(dir + "/00-other.png"), testutil::read_file(file("cover.png")));
  EXPECT_EQ(testutil::read_file(dir + "/01-back.jpg"), testutil::read_file(file("cover.jpg")));
  EXPECT_EQ(testutil::read_file(dir + "/02-fish.gif"), testutil::read_file(gif));
  // Again into the same directory: the same files, written anew.
  EXPECT_EQ(tag("extract-picture " + q(flac) + " --all " + q(dir)).status, 0);
  EXPECT_EQ(testutil::list_dir(dir).size(), 4u);
  // A file without pictures, and a DIR that is a file, fail.
  r = tag("extract-picture " + q(file("bare.mp3")) + " --all " + q(work_.file("none")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, file("bare.mp3") + ": no pictures\n");
  r = tag("extract-picture " + q(flac) + " --all " + q(file("notes.txt")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, file("notes.txt") + ": not a directory\n");
}

// write takes many files as batch does, each failure in its place and the
// others written; silent apart from those, as before with one file.
TEST_F(Cli, WriteTakesManyFiles) {
  for (const char* jobs : {"-j 1", "-j 4"}) {
    SCOPED_TRACE(jobs);
    const std::string mp3 = copy("song.mp3"), flac = copy("song.flac"), m4a = copy("song.m4a");
    const std::string gone = work_.file("gone.mp3");
    run_result r = tag(std::string("write --album Many --set mood=calm ") + jobs + " " + quoted({mp3, gone, flac, m4a}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, gone + ": cannot open: No such file or directory\n");
    for (const std::string& f : {mp3, flac, m4a}) {
      EXPECT_HAS(show_of(f), R"("album":["Many"])");
      EXPECT_HAS(show_of(f), R"("mood":["calm"])");
      EXPECT_HAS(show_of(f), R"("title":["Title"])");
    }
    r = tag(std::string("write --status --title S ") + jobs + " " + quoted({mp3, gone, flac}));
    EXPECT_EQ(r.out, ok_line(mp3) + error_line(gone, "cannot open: No such file or directory") + ok_line(flac));
    r = tag(std::string("write --dry-run --title D ") + jobs + " " + quoted({mp3, flac}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    EXPECT_EQ(title_of(mp3), "S");
  }
}

// --id3-version converts the ID3v2 tag, with any other tag option and
// inside a merged --changes; where a format has no ID3v2 tag a note says
// the option did nothing, in a batch as in a single write.
TEST_F(Cli, IdVersionAndMergedChanges) {
  const std::string mp3 = copy("song.mp3"), flac = copy("song.flac");
  run_result r = tag("batch --id3-version 2.3 --set mood=calm " + quoted({mp3, flac}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, flac + ": note: id3_version: the tags of a FLAC file are no ID3v2 tag; the option changes nothing\n" +
                       "2 of 2 files written\n");
  EXPECT_HAS(show_of(mp3), R"("kind":"id3v2.3")");
  EXPECT_HAS(show_of(mp3), R"("mood":["calm"])");
  // The options of --changes and the flags, merged.
  r = tag("write --dry-run --id3-version 2.4 --padding 100 --title Q " +
          quoted({"--changes", R"({"tags":{"album":["Z"]},"options":{"keep_mtime":true}})", mp3}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(r.out, R"("tags":{"album":{"old":["Album"],"new":["Z"]},"title":{"old":["Title"],"new":["Q"]}})");
  EXPECT_HAS(r.out, R"("options":{"keep_mtime":true,"padding":100,"id3_version":"2.4"})");
  r = tag("write --id3-version 2.4 --title Q " + quoted({"--changes", R"({"tags":{"album":["Z"]}})", mp3}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(show_of(mp3), R"("kind":"id3v2.4")");
  EXPECT_HAS(show_of(mp3), R"("title":["Q"],)");
  EXPECT_HAS(show_of(mp3), R"("album":["Z"])");
  // A picture added beside a --changes list goes after it.
  r = tag("write --add-picture " + q(file("cover.jpg")) + " " +
          quoted({"--changes", R"({"pictures":[]})", mp3}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(show_of(mp3), R"("pictures":[{"type":3,"mime":"image/jpeg")");
}

// Messages name the path once; a path they name that is not the file's own
// (the picture to add) stays, and an ID3v2 name with no text frame gets
// the hint of TXXX.
TEST_F(Cli, MessagesNameThePathOnce) {
  const std::string mp3 = copy("song.mp3"), dir = work_.file("adir");
  ASSERT_TRUE(tools::sh("mkdir " + q(dir)));
  struct c {
    std::string args, file;
    std::string says;
  };
  const c cases[] = {
      {"read", work_.file("nosuch.mp3"), "cannot open: No such file or directory"},
      {"show", dir, "cannot open: Is a directory"},
      {"write --title x", dir, "cannot open: Is a directory"},
      {"write --add-picture nosuch.png", mp3, "cannot read picture: nosuch.png (No such file or directory)"},
      {"write --set MYFIELD=1", mp3, "cannot update: native field MYFIELD cannot hold text (did you mean TXXX:MYFIELD?)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    const run_result r = tag(k.args + " " + q(k.file), work_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, k.file + ": " + k.says + "\n");
  }
  // A file its caller may not write, and the same in --status.
  const std::string as = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  ASSERT_TRUE(tools::sh("chmod 755 " + q(work_.path()) + " && chmod 644 " + q(mp3)));
  run_result r = testutil::run(as + q(MIRELUNE_CLI) + " write --title x " + q(mp3));
  EXPECT_EQ(r.err, mp3 + ": cannot write: Permission denied\n");
  r = testutil::run(as + q(MIRELUNE_CLI) + " write --status --title x " + q(mp3));
  EXPECT_EQ(r.out, error_line(mp3, "cannot write: Permission denied"));
}

// keys prints the library's list: a table, the JSON as it is, the manual
// page's section; the built manual page lists every key.
TEST_F(Cli, KeysPrintsTheVocabulary) {
  char* json = id3_keys(nullptr);
  ASSERT_NE(json, nullptr);
  const std::string all = testutil::take_json(json);
  EXPECT_EQ(tag("keys --json").out, all + "\n");
  run_result r = tag("keys mp3");
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> lines = tools::output_lines(r.out);
  ASSERT_GT(lines.size(), 90u);
  EXPECT_EQ(lines[0].rfind("KEY ", 0), 0u);
  EXPECT_HAS(lines[0], " ID3v2.4 ");
  EXPECT_EQ(lines[0].substr(lines[0].size() - 7), "ID3v2.3");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("mood ", 0) == 0 && l.find(" TMOO ") != std::string::npos &&
           l.substr(l.size() - 9) == "TXXX:MOOD";
  })) << r.out;
  // A key a format has no place for.
  const std::vector<std::string> asf = tools::output_lines(tag("keys asf").out);
  EXPECT_TRUE(std::any_of(asf.begin(), asf.end(),
                          [](const std::string& l) { return l.rfind("description ", 0) == 0 && l.back() == '-'; }));
  EXPECT_HAS(tag("keys --man").out, ".TP\n.B albumartist\nID3v2: \\%TPE2; Vorbis: \\%ALBUMARTIST; MP4: \\%aART; ASF: ");
  // Every key, in the built manual page.
  const bytes built = testutil::read_file(std::string(MIRELUNE_BINARY_DIR) + "/mirelune-tag.1");
  const std::string page(built.begin(), built.end());
  size_t n = 0;
  for (size_t at = 0; (at = all.find("{\"key\":\"", at)) != std::string::npos; at++) {
    const size_t from = at + 8;
    const std::string key = all.substr(from, all.find('"', from) - from);
    EXPECT_HAS(page, "\n.TP\n.B " + key + "\n");
    n++;
  }
  EXPECT_GT(n, 90u);
}

// The completion, loaded in bash, asks the tool for the keys.
TEST_F(Cli, CompletionOffersCommandsOptionsAndKeys) {
  const std::string script = std::string(MIRELUNE_SOURCE_DIR) + "/completion/mirelune-tag.bash";
  const std::string tool_dir = std::string(MIRELUNE_CLI).substr(0, std::string(MIRELUNE_CLI).rfind('/'));
  auto complete = [&](const std::string& words) {
    std::string out;
    EXPECT_TRUE(tools::sh("PATH=" + q(tool_dir) + ":\"$PATH\" bash -c " +
                              q("source " + q(script) + "; COMP_WORDS=(" + words +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _mirelune_tag; "
                                "printf '%s\\n' \"${COMPREPLY[@]}\""),
                          &out));
    return out;
  };
  EXPECT_EQ(complete("mirelune-tag k"), "keys\n");
  EXPECT_EQ(complete("mirelune-tag help extract-"), "extract-cover\nextract-picture\n");
  EXPECT_EQ(complete("mirelune-tag write --set albuma"), "albumartist=\nalbumartistsort=\n");
  EXPECT_EQ(complete("mirelune-tag write --set comm"), "comment=\ncomment:\n");
  EXPECT_EQ(complete("mirelune-tag batch --delete musicbrainz_albuma"), "musicbrainz_albumartistid\n");
  EXPECT_EQ(complete("mirelune-tag write --id3-"), "--id3-version\n");
  EXPECT_EQ(complete("mirelune-tag write --id3-version ''"), "2.3\n2.4\n");
  EXPECT_EQ(complete("mirelune-tag extract-picture --a"), "--all\n");
  EXPECT_EQ(complete("mirelune-tag keys ogg-"), "ogg-flac\nogg-opus\nogg-speex\nogg-vorbis\n");
  EXPECT_EQ(complete("mirelune-tag read --st"), "--status\n");
  // Files after the options, as before.
  EXPECT_HAS(complete("mirelune-tag read " + q(file("song.m"))), file("song.mp3"));
}
namespace {

// ---- chapters and code pages ------------------------------------------------

TEST_F(Cli, ChaptersAreSetFromTextsAndPrintedAsLines) {
  const std::string mp3 = copy("song.mp3"), m4a = copy("song.m4a");
  const std::string lines = work_.file("chapters.txt"), meta = work_.file("meta.txt"), json = work_.file("c.json");
  testutil::write_file(lines, testutil::str_bytes("# made by hand\n00:00:00.000 Intro\n0:00.250 Caf\xc3\xa9\n\n"));
  testutil::write_file(meta, testutil::str_bytes(";FFMETADATA1\ntitle=x\n[CHAPTER]\nTIMEBASE=1/100\nSTART=0\nEND=10\n"
                                                 "title=First \\= one\n[CHAPTER]\nTIMEBASE=1/100\nSTART=30\ntitle=Second\n"));
  for (const std::string& f : {mp3, m4a}) {
    run_result r = tag("write --chapters " + quoted({lines, f}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = tag("chapters " + quoted({f}));
    EXPECT_EQ(r.out, "00:00:00.000 Intro\n00:00:00.250 Caf\xc3\xa9\n") << f;
    r = tag("write --chapters " + quoted({meta, f}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tag("chapters " + quoted({f})).out, "00:00:00.000 First = one\n00:00:00.300 Second\n") << f;
  }
  // The document's own chapters, fed back as JSON, from MP3 to MP4.
  testutil::write_file(json, testutil::str_bytes(tag("show " + quoted({mp3})).out));
  const std::string other = copy("song.m4a", "other.m4a");
  run_result r = tag("write --chapters " + quoted({json, other}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tag("chapters " + quoted({other})).out, "00:00:00.000 First = one\n00:00:00.300 Second\n");
  // An empty file removes them; a line without a time is bad usage.
  testutil::write_file(lines, {});
  EXPECT_EQ(tag("write --chapters " + quoted({lines, mp3})).status, 0);
  EXPECT_EQ(tag("chapters " + quoted({mp3})).out, "");
  testutil::write_file(lines, testutil::str_bytes("00:00:01.000 fine\nnot a time\n"));
  r = tag("write --chapters " + quoted({lines, mp3}));
  EXPECT_EQ(r.status, 2);
  EXPECT_HAS(r.err, "mirelune-tag: --chapters: " + lines + ": line 2 does not start with a time (HH:MM:SS.mmm): not a time\n");
}

TEST_F(Cli, EncodingReadsLegacyTextsInTheCodePageNamed) {
  const std::string mp3 = work_.file("v1.mp3");
  testutil::bytes audio = testutil::read_file(file("bare.mp3"));
  const std::string title = "\xcf\xf0\xe8\xe2\xe5\xf2";  // Привет in cp1251
  testutil::bytes v1 = testutil::str_bytes("TAG" + title);
  v1.resize(128, 0);
  v1[127] = 255;
  testutil::append(audio, v1);
  testutil::write_file(mp3, audio);
  run_result r = tag("show --encoding cp1251 " + quoted({mp3}));
  EXPECT_HAS(r.out, "\"title\":[\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\"]");
  r = tag("read --encoding cp1251 " + quoted({mp3}));
  EXPECT_HAS(r.out, "\"title\":\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\"");
  r = tag("show --encoding no-such-page " + quoted({mp3}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, mp3 + ": option 'latin1_as' takes the iconv name of a code page that keeps ASCII (\"cp1251\", \"cp932\" ...)\n");
}

}  // namespace
