// id3_update_many: many files updated as one batch, each exactly as its own
// id3_update_report would update it, with one result per path in order.
// The shapes of the arguments and the invalid ones (NULL, nothing written),
// one changes object for all or one per path, the group's options merged
// under each file's own, a failure that leaves the rest to go on, a file
// named twice, dry runs, the "process" durability, and a group larger than
// one group holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "flac_builder.h"
#include "id3_builder.h"
#include "mirelune_id3.h"
#include "testutil.h"

namespace {

using testutil::bytes;
using testutil::contains;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

// An MP3 with room for a longer title, and one without (rewritten).
bytes mp3(const std::string& title, size_t padding) {
  id3b::layout l;
  l.padding = padding;
  l.after = flacb::audio(3000);
  l.after[0] = 0xff;
  l.after[1] = 0xfb;
  return id3b::id3v24({{"TIT2", id3b::utf8_text(title)}, {"TPE1", id3b::utf8_text("Someone")}}, l);
}

bytes flac(const std::string& title) {
  return flacb::flac({flacb::streaminfo(), flacb::vorbis_comment({"TITLE=" + title}),
                      flacb::padding(800, true)},
                     flacb::frames(3000));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

// The batch's result text, or "NULL: message".
std::string many(const std::string& paths, const std::string& changes, const char* options = nullptr) {
  char* out = id3_update_many(paths.c_str(), changes.c_str(), options);
  if (!out) return std::string("NULL: ") + id3_last_error();
  std::string s = out;
  id3_free_string(out);
  return s;
}

// The results of a batch, one text per file: the array split at its top
// level (objects hold no brackets outside strings here).
std::vector<std::string> split(const std::string& array) {
  std::vector<std::string> out;
  int depth = 0;
  bool in_string = false;
  size_t start = 0;
  for (size_t i = 0; i < array.size(); i++) {
    const char c = array[i];
    if (in_string) {
      if (c == '\\') i++;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '{' && depth++ == 1) start = i;
    if (c == '[' ) depth++;
    if (c == ']') depth--;
    if (c == '}' && --depth == 1) out.push_back(array.substr(start, i - start + 1));
  }
  return out;
}

std::string title_of(const std::string& path) {
  const std::string doc = testutil::read_all(path);
  const size_t at = doc.find("\"title\":[\"");
  if (at == std::string::npos) return "(none)";
  return doc.substr(at + 10, doc.find('"', at + 10) - at - 10);
}

class Many : public ::testing::Test {
 protected:
  scratch_dir dir_;
  std::string a_ = dir_.file("a.mp3"), b_ = dir_.file("b.flac"), c_ = dir_.file("c.mp3");
  void SetUp() override {
    write_file(a_, mp3("Old", 600));
    write_file(b_, flac("Old"));
    write_file(c_, mp3("Old", 0));
  }
  std::string paths() const { return quoted_list({a_, b_, c_}); }
};

// Each result is the object id3_update_report gives for that file alone,
// with "path" first: the same bytes written, the same report.
TEST_F(Many, EachResultIsTheFilesOwnReport) {
  const std::string change = R"({"tags":{"title":["A new title"]},"options":{"keep_mtime":true}})";
  std::vector<std::string> alone;
  std::vector<bytes> want;
  for (const std::string& p : {a_, b_, c_}) {
    const std::string copy = p + ".alone";
    write_file(copy, read_file(p));
    char* r = id3_update_report(copy.c_str(), change.c_str());
    ASSERT_NE(r, nullptr) << id3_last_error();
    alone.push_back(r);
    id3_free_string(r);
    want.push_back(read_file(copy));
    ::unlink(copy.c_str());
  }
  const std::string out = many(paths(), change);
  const std::vector<std::string> results = split(out);
  ASSERT_EQ(results.size(), 3u) << out;
  const std::string files[] = {a_, b_, c_};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(results[i], "{\"path\":\"" + files[i] + "\"," + alone[i].substr(1));
    EXPECT_TRUE(read_file(files[i]) == want[i]);
  }
  EXPECT_TRUE(contains(results[0], R"("how":"in_place")"));
  EXPECT_TRUE(contains(results[2], R"("how":"rewrite")"));
  EXPECT_STREQ(id3_last_error(), "");
}

// One change per path, in order; the group's options go under each file's
// own, which win, and each result shows its file's options so merged.
TEST_F(Many, ChangesPerPathAndOptionsForAll) {
  const std::string changes =
      R"([{"tags":{"title":["A"]}},{"tags":{"title":["B"]},"options":{"padding":100}},)"
      R"({"tags":{"title":["C"]}}])";
  const std::string out = many(paths(), changes, R"({"padding":2000,"keep_mtime":true})");
  const std::vector<std::string> results = split(out);
  ASSERT_EQ(results.size(), 3u) << out;
  EXPECT_EQ(title_of(a_), "A");
  EXPECT_EQ(title_of(b_), "B");
  EXPECT_EQ(title_of(c_), "C");
  EXPECT_TRUE(contains(results[0], R"("options":{"padding":2000,"keep_mtime":true})")) << results[0];
  EXPECT_TRUE(contains(results[1], R"("options":{"padding":100,"keep_mtime":true})")) << results[1];
  EXPECT_TRUE(contains(testutil::read_all(b_), R"("padding":100)"));
  EXPECT_TRUE(contains(testutil::read_all(c_), R"("padding":2000)"));
}

// A file that fails is told in its place, with "error" last and nothing of
// an update shown; the others are written.
TEST_F(Many, AFailureLeavesTheOthersToGoOn) {
  const std::string missing = dir_.file("missing.mp3"), junk = dir_.file("junk.mp3");
  write_file(junk, testutil::str_bytes("not audio at all"));
  const std::string out = many(quoted_list({a_, missing, junk, b_}), R"({"tags":{"title":["New"]}})");
  const std::vector<std::string> results = split(out);
  ASSERT_EQ(results.size(), 4u) << out;
  EXPECT_TRUE(contains(results[0], R"("written":true)"));
  EXPECT_EQ(results[1], "{\"path\":\"" + missing +
                            R"(","tags":{},"native":{},"changed":false,"written":false,"how":"none",)"
                            R"("dry_run":false,"notes":[],"error":"cannot open: )" + missing +
                            R"x( (No such file or directory)"})x");
  EXPECT_TRUE(contains(results[2], R"("error":"unsupported format for write")")) << results[2];
  EXPECT_TRUE(contains(results[3], R"("written":true)"));
  EXPECT_EQ(title_of(a_), "New");
  EXPECT_EQ(title_of(b_), "New");
  EXPECT_STREQ(id3_last_error(), "");
}

// A file named twice, by two names too, is updated twice in order: the
// second update reads what the first wrote.
TEST_F(Many, AFileNamedTwiceIsUpdatedInOrder) {
  const std::string link = dir_.file("link.mp3");
  ASSERT_EQ(::symlink("a.mp3", link.c_str()), 0);
  const std::string changes =
      R"([{"tags":{"title":["First"]}},{"tags":{"artist":["Second"]}},{"tags":{"album":["Third"]}}])";
  const std::string out = many(quoted_list({a_, link, a_}), changes);
  const std::vector<std::string> results = split(out);
  ASSERT_EQ(results.size(), 3u) << out;
  for (const std::string& r : results) EXPECT_TRUE(contains(r, R"("written":true)")) << r;
  const std::string doc = testutil::read_all(a_);
  EXPECT_TRUE(contains(doc, R"("title":["First"])")) << doc;
  EXPECT_TRUE(contains(doc, R"("artist":["Second"])")) << doc;
  EXPECT_TRUE(contains(doc, R"("album":["Third"])")) << doc;
}

// A dry run writes nothing and tells each file's road.
TEST_F(Many, ADryRunWritesNothing) {
  const bytes before_a = read_file(a_), before_c = read_file(c_);
  const std::string out = many(quoted_list({a_, c_}), R"({"tags":{"title":["A new title"]}})", R"({"dry_run":true})");
  const std::vector<std::string> results = split(out);
  ASSERT_EQ(results.size(), 2u) << out;
  EXPECT_TRUE(contains(results[0], R"("changed":true,"written":false,"how":"in_place","dry_run":true)"));
  EXPECT_TRUE(contains(results[1], R"("how":"rewrite","dry_run":true)"));
  EXPECT_TRUE(read_file(a_) == before_a);
  EXPECT_TRUE(read_file(c_) == before_c);
}

// More files than a group holds, written in place with "process"
// durability, leave no journal behind; every file shows its title.
TEST_F(Many, ManyGroupsAndNoJournalLeft) {
  std::vector<std::string> files;
  std::string changes = "[";
  for (int i = 0; i < 150; i++) {
    files.push_back(dir_.file("f" + std::to_string(i) + (i % 2 ? ".flac" : ".mp3")));
    write_file(files.back(), i % 2 ? flac("Old") : mp3("Old", 600));
    changes += std::string(i ? "," : "") + R"({"tags":{"title":["T)" + std::to_string(i) + R"("]}})";
  }
  changes += "]";
  for (const char* options : {static_cast<const char*>(nullptr), R"({"durability":"process"})"}) {
    SCOPED_TRACE(options ? options : "full");
    const std::string out = many(quoted_list(files), changes, options);
    ASSERT_EQ(split(out).size(), files.size());
    EXPECT_FALSE(contains(out, "\"error\"")) << out.substr(0, 2000);
    for (size_t i = 0; i < files.size(); i += 37) EXPECT_EQ(title_of(files[i]), "T" + std::to_string(i));
    for (const std::string& f : files)
      ASSERT_LT(::getxattr(f.c_str(), "user.mirelune.journal", nullptr, 0), 0) << f;
    EXPECT_EQ(testutil::list_dir(dir_.path()).size(), files.size() + 3);
  }
}

// What cannot be judged without the files is judged first: NULL with a
// message, and no file touched.
TEST_F(Many, InvalidArgumentsWriteNothing) {
  const std::string title = R"({"tags":{"title":["New"]}})";
  struct bad_case {
    const char* name;
    const char* paths;
    const char* changes;
    const char* options;
    std::string want;
  };
  const std::string two = quoted_list({a_, b_});
  const bad_case cases[] = {
      {"null_paths", nullptr, title.c_str(), nullptr, "NULL argument"},
      {"null_changes", two.c_str(), nullptr, nullptr, "NULL argument"},
      {"paths_not_json", "[", title.c_str(), nullptr, "invalid paths JSON at byte 1: "},
      {"paths_not_a_list", "{}", title.c_str(), nullptr, "paths must be a JSON array of paths"},
      {"path_not_a_text", "[1]", title.c_str(), nullptr, "paths[0] is not a text"},
      {"path_with_a_nul", R"(["a\u0000b"])", title.c_str(), nullptr, "paths[0] holds a NUL"},
      {"changes_of_another_length", two.c_str(), R"([{},{},{}])", nullptr,
       "changes: 3 changes for 2 paths"},
      {"changes_not_an_object", two.c_str(), R"("x")", nullptr,
       "changes must be a JSON object, or an array of one per path"},
      {"changes_refused", two.c_str(), R"({"tag":{}})", nullptr,
       "unknown member 'tag' (use \"tags\", \"native\", \"pictures\", \"chapters\", \"toc\", "
       "\"synced_lyrics\" or \"options\")"},
      {"one_of_the_changes_refused", two.c_str(), R"([{},{"tags":{"nokey":["x"]}}])", nullptr,
       "changes[1]: "},
      {"options_not_an_object", two.c_str(), title.c_str(), "[]", "options must be a JSON object"},
      {"an_unknown_option", two.c_str(), title.c_str(), R"({"speed":1})", "unknown option 'speed'"},
      {"a_wrong_durability", two.c_str(), title.c_str(), R"({"durability":"none"})",
       "option 'durability' takes \"full\" or \"process\""},
  };
  const bytes before_a = read_file(a_), before_b = read_file(b_);
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    char* out = id3_update_many(c.paths, c.changes, c.options);
    EXPECT_EQ(out, nullptr) << out;
    id3_free_string(out);
    EXPECT_EQ(std::string(id3_last_error()).substr(0, c.want.size()), c.want) << id3_last_error();
    EXPECT_TRUE(read_file(a_) == before_a);
    EXPECT_TRUE(read_file(b_) == before_b);
  }
  EXPECT_EQ(many("[]", title), "[]");
}

}  // namespace
