// id3_update on MP4 files made by real tools (ffmpeg AAC and ALAC with moov
// before and after the media, AtomicParsley, kid3-cli): updates that
// shrink, keep and grow the tag, read back by mutagen and AtomicParsley,
// the audio decoded by ffmpeg as before, every atom the update has no
// business with byte for byte, and every chunk offset still pointing at
// the same bytes. Then the files an update refuses, left untouched.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "mp4_builder.h"
#include "testutil.h"
#include "tools.h"

using testutil::bytes;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::shell_quote;

namespace {

// ---- atoms, as the test reads them ------------------------------------------

struct atom_ref {
  std::string type;
  // off counts from the start of the file, not from the parent, and size includes the header. The
  // content therefore runs from off + header to off + size.
  size_t off = 0, size = 0, header = 8;
};

// Reads n bytes, at most 8, as a big-endian number: 00 00 01 02 gives 258. The range is not
// checked here, so the caller has to know that p + n lies inside the buffer.
uint64_t be_at(const bytes& f, size_t p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | f[p + size_t(i)];
  return v;
}

// Walks sibling atoms from one end of a range to the other, without descending. It stops at the
// first size that cannot be right and returns what came before, so fewer than 8 trailing bytes are
// simply ignored.
std::vector<atom_ref> kids(const bytes& f, size_t from, size_t end) {
  std::vector<atom_ref> out;
  while (from + 8 <= end) {
    atom_ref a;
    a.off = from;
    a.type.assign(reinterpret_cast<const char*>(f.data() + from + 4), 4);
    a.size = size_t(be_at(f, from, 4));
    // A size of 1 announces a 64-bit size after the type, which makes the header 16 bytes long.
    if (a.size == 1) a.size = size_t(be_at(f, from + 8, 8)), a.header = 16;
    // A size of 0 means that the atom runs to the end of its container.
    if (a.size == 0) a.size = end - from;
    // A size below 8 would keep the walk from getting past the header. The upper bound is compared
    // with the bytes that remain and not by adding to from, so a huge 64-bit size cannot wrap
    // around.
    if (a.size < 8 || a.size > end - from) break;
    out.push_back(a);
    from += a.size;
  }
  return out;
}

// The prefix skips bytes between an atom's header and its first child. A meta atom needs 4 for its
// version and flags; plain containers need none.
std::vector<atom_ref> kids(const bytes& f, const atom_ref& a, size_t prefix = 0) {
  return kids(f, a.off + a.header + prefix, a.off + a.size);
}

bytes bytes_of(const bytes& f, const atom_ref& a) {
  return bytes(f.begin() + long(a.off), f.begin() + long(a.off + a.size));
}

// The result points into the list passed in, so the list has to stay alive and unchanged while the
// pointer is used. Callers keep it in a named variable for that reason.
const atom_ref* find(const std::vector<atom_ref>& list, const std::string& type) {
  for (const auto& a : list)
    if (a.type == type) return &a;
  return nullptr;
}

bool is_room(const atom_ref& a) { return a.type == "free" || a.type == "skip"; }

// The chunk offsets of every track, in order.
std::vector<std::vector<uint64_t>> chunk_offsets(const bytes& f) {
  std::vector<std::vector<uint64_t>> out;
  const std::vector<atom_ref> top = kids(f, 0, f.size());
  const atom_ref* moov = find(top, "moov");
  if (!moov) return out;
  for (const auto& trak : kids(f, *moov)) {
    if (trak.type != "trak") continue;
    std::vector<atom_ref> at = kids(f, trak);
    for (const char* t : {"mdia", "minf", "stbl"}) {
      const atom_ref* n = find(at, t);
      // n points into the vector that is being replaced. This works because the right side is
      // built completely before the assignment discards the old elements. If a level is missing,
      // the list turns empty and the remaining steps find nothing.
      at = n ? kids(f, *n) : std::vector<atom_ref>{};
    }
    std::vector<uint64_t> offsets;
    for (const auto& a : at) {
      if (a.type != "stco" && a.type != "co64") continue;
      const int w = a.type == "co64" ? 8 : 4;
      // In both table types the count follows 8 bytes of header and 4 of version and flags, hence
      // 12, and the entries begin at 16. Entry 2 of a co64 table is at 16 + 8 * 2 = 32.
      const size_t n = size_t(be_at(f, a.off + 12, 4));
      for (size_t i = 0; i < n; i++) offsets.push_back(be_at(f, a.off + 16 + size_t(w) * i, w));
    }
    // A track without a table still adds an empty list, so positions in the result match the order
    // of the tracks.
    out.push_back(offsets);
  }
  return out;
}

// The leaves of a trak, the chunk offset tables left out (they move with
// the media).
std::vector<bytes> trak_leaves(const bytes& f, const atom_ref& a) {
  // The three containers are opened and only what lies in them is returned. Their own headers are
  // left out, since their sizes would differ if a chunk table changed its size. Any other child is
  // taken whole.
  std::vector<bytes> out;
  for (const auto& k : kids(f, a)) {
    if (k.type == "mdia" || k.type == "minf" || k.type == "stbl") {
      for (auto& b : trak_leaves(f, k)) out.push_back(b);
    } else if (k.type != "stco" && k.type != "co64") {
      out.push_back(bytes_of(f, k));
    }
  }
  return out;
}

// Every atom an update of the item list has no business with, in order:
// the top-level atoms but moov and the room around it, moov's children but
// udta (a trak by its leaves), udta's but meta, meta's but ilst, and the
// items of ilst whose types are not in `changed`.
std::vector<bytes> untouched(const bytes& f, const std::vector<std::string>& changed) {
  std::vector<bytes> out;
  // Marks where a track begins, so that a leaf moving from one track to the next changes the
  // result even if the order of all leaves stays the same.
  auto tag = [](const std::string& s) { return testutil::str_bytes("<" + s + ">"); };
  for (const auto& top : kids(f, 0, f.size())) {
    if (is_room(top)) continue;
    if (top.type != "moov") {
      // The mdat atom is taken here as well, header included, so the comparison covers the media
      // bytes themselves and not just the metadata.
      out.push_back(bytes_of(f, top));
      continue;
    }
    for (const auto& m : kids(f, top)) {
      if (m.type == "trak") {
        out.push_back(tag("trak"));
        for (auto& b : trak_leaves(f, m)) out.push_back(b);
      } else if (m.type != "udta") {
        out.push_back(bytes_of(f, m));
        continue;
      }
      // A trak has added its leaves above and still reaches this point; only udta may go on to the
      // loop below.
      if (m.type != "udta") continue;
      for (const auto& u : kids(f, m)) {
        if (is_room(u)) continue;
        if (u.type != "meta") {
          out.push_back(bytes_of(f, u));
          continue;
        }
        // The 4 skips the version and flags of meta. Without it the walk would read them as the
        // first child's size and lose its footing.
        for (const auto& me : kids(f, u, 4)) {
          if (is_room(me)) continue;
          if (me.type != "ilst") {
            out.push_back(bytes_of(f, me));
            continue;
          }
          for (const auto& item : kids(f, me)) {
            bool skip = is_room(item);
            // Items are skipped by atom type, not by full key. All free-form items share "----",
            // so naming that type leaves every one of them to the mutagen comparison.
            for (const auto& c : changed) skip = skip || item.type == c;
            if (!skip) out.push_back(bytes_of(f, item));
          }
        }
      }
    }
  }
  return out;
}

// ---- what the tools see ---------------------------------------------------------

std::string decoded_md5(const std::string& path) {
  // Hashes the decoded audio and not the file, so the result is independent of where the media
  // lies. A wrong chunk offset makes the decoder read other bytes, which shows as an error or a
  // different hash. The check is an EXPECT because an ASSERT cannot be used in a function that
  // returns a value.
  std::string out;
  EXPECT_TRUE(tools::sh("ffmpeg -v error -i " + shell_quote(path) + " -map 0:a -f md5 -", &out));
  return out;
}

// Only standard error matters: the report itself is thrown away, and an empty result means that
// ffprobe had nothing to complain about.
std::string ffprobe_errors(const std::string& path) {
  return testutil::run("ffprobe -v error -show_format -show_streams " + shell_quote(path) +
                       " >/dev/null")
      .err;
}

// mutagen's view: one entry per item key, covers as (format, sha256).
std::map<std::string, std::string> mutagen_items(const std::string& path) {
  const char* prog = R"(
import sys, hashlib
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
m = MP4(sys.argv[1])
for k in sorted((m.tags or {}).keys()):
    v = m.tags[k]
    if k == 'covr':
        v = [(int(c.imageformat), hashlib.sha256(bytes(c)).hexdigest()) for c in v]
    elif k.startswith('----'):
        v = [bytes(x).decode('utf-8') for x in v]
    r = repr(v).encode('unicode_escape').decode()
    if len(r) > 1000: r = 'sha256:' + hashlib.sha256(r.encode()).hexdigest()
    print(k.encode('unicode_escape').decode() + '\t' + r)
)";
  std::string out;
  EXPECT_TRUE(tools::python(prog, {path}, &out));
  std::map<std::string, std::string> items;
  size_t at = 0;
  while (at < out.size()) {
    // If the last line has no line break, nl is npos: substr then takes the rest of the text, and
    // at moves to the end, which finishes the loop.
    const size_t nl = out.find('\n', at);
    const std::string line = out.substr(at, nl - at);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) items[line.substr(0, tab)] = line.substr(tab + 1);
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return items;
}

std::string atomicparsley_items(const std::string& path) {
  std::string out;
  EXPECT_TRUE(tools::sh("AtomicParsley " + shell_quote(path) + " -t", &out));
  return out;
}

// The inode number tells the two ways of writing apart: a file changed in place keeps it, while a
// file replaced by a rename has another one.
ino_t inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// ---- the files --------------------------------------------------------------------

const std::string title = "Fixture title";  // 13 bytes, as each tool writes it

// One way of producing a fixture. make gets the scratch directory for helper files and the path to
// create, and returns false if a tool fails. moov_first has to match what the tool really writes,
// because the test derives from it whether a growing tag moves the media.
struct maker {
  const char* name;
  bool moov_first;  // as the file comes from the tool
  std::function<bool(const std::string& dir, const std::string& path)> make;
};
// Lets googletest print the parameter by name when a test fails; otherwise it would dump the bytes
// of the struct.
void PrintTo(const maker& m, std::ostream* os) { *os << m.name; }

// With faststart ffmpeg puts moov in front of the media; without it moov comes last. The ipod
// format selects the M4A muxer. All fixtures built with this command share the same title, which
// the test checks before it starts.
std::string ffmpeg_cmd(const std::string& codec, bool faststart, const std::string& path) {
  return "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a " + codec +
         (faststart ? " -movflags +faststart" : "") + " -metadata title=" + shell_quote(title) +
         " -metadata artist=Artist -metadata album=Album -metadata comment=Comment -f ipod " +
         shell_quote(path);
}

const maker makers[] = {
    {"ffmpeg_aac_moov_first", true,
     [](const std::string&, const std::string& p) { return tools::sh(ffmpeg_cmd("aac", true, p)); }},
    {"ffmpeg_aac_moov_last", false,
     [](const std::string&, const std::string& p) { return tools::sh(ffmpeg_cmd("aac", false, p)); }},
    {"ffmpeg_alac_moov_first", true,
     [](const std::string&, const std::string& p) { return tools::sh(ffmpeg_cmd("alac", true, p)); }},
    {"ffmpeg_alac_moov_last", false,
     [](const std::string&, const std::string& p) { return tools::sh(ffmpeg_cmd("alac", false, p)); }},
    // Two tracks interleaved: every track's chunks must follow the media.
    {"ffmpeg_two_tracks_moov_first", true,
     [](const std::string&, const std::string& p) {
       // Two sine tones in two codecs give two traks with a chunk table each. An update that
       // shifted only the first table would leave the second one pointing at the wrong bytes.
       return tools::sh("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -f lavfi -i "
                        "sine=frequency=880:duration=1 -map 0 -map 1 -c:a:0 aac -c:a:1 alac "
                        "-movflags +faststart -metadata title=" + shell_quote(title) +
                        " -metadata artist=Artist -f mp4 " + shell_quote(p));
     }},
    {"atomicparsley", true,
     [](const std::string& dir, const std::string& p) {
       // The input has moov at the end, but the flag above says true, since it describes the file
       // as AtomicParsley leaves it. The chain stops at the first step that fails, so the fixture
       // is either complete or reported as not made.
       const std::string png = dir + "/ap.png";
       return tools::sh(ffmpeg_cmd("aac", false, p)) && tools::make_png(png, "blue", 20, 10) &&
              tools::sh("AtomicParsley " + shell_quote(p) + " --title " + shell_quote(title) +
                        " --tracknum 3/9 --compilation true --bpm 98 --artwork " +
                        shell_quote(png) + " --overWrite >/dev/null");
     }},
    // ExifTool rewrites the file with moov in front of the media.
    {"exiftool", true,
     [](const std::string&, const std::string& p) {
       return tools::sh(ffmpeg_cmd("aac", false, p)) &&
              tools::sh("exiftool -q -overwrite_original -ItemList:Title=" + shell_quote(title) +
                        " -ItemList:Composer=Exif -ItemList:Genre=Jazz " + shell_quote(p));
     }},
    {"kid3_cli", true,
     [](const std::string&, const std::string& p) {
       // kid3-cli writes the same title again, along with a composer and a date, so the tag is in
       // the form its library produces while the title check holds as for the other makers.
       return tools::sh(ffmpeg_cmd("aac", true, p)) &&
              tools::sh("kid3-cli -c \"set title '" + title + "'\" -c \"set composer 'Kid'\"" +
                        " -c \"set date 2001\" " + shell_quote(p) + " >/dev/null");
     }},
};

// An update and what mutagen shows after it: each item key with its new
// value, "" for gone.
struct update_case {
  const char* name;
  std::string json;
  std::vector<std::pair<std::string, std::string>> mutagen;
  std::vector<std::string> changed_types;  // ilst item types it rewrites
  bool grows;
};

}  // namespace

class Mp4Update : public testing::TestWithParam<maker> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testutil::require_tool("AtomicParsley", "atomicparsley"));
    ASSERT_TRUE(testutil::require_tool("kid3-cli", "kid3-cli"));
    ASSERT_TRUE(testutil::require_tool("exiftool", "libimage-exiftool-perl"));
  }
};

TEST_P(Mp4Update, ShrinkKeepAndGrowTheTag) {
  const maker& m = GetParam();
  scratch_dir dir;
  const std::string original = dir.file("original.m4a");
  ASSERT_TRUE(m.make(dir.path(), original));
  const std::string png = dir.file("cover.png"), jpeg = dir.file("cover.jpg"),
                    bmp = dir.file("cover.bmp");
  // Noise hardly compresses, so this cover adds real bulk; with the 3000-character comment it
  // makes the growing case outgrow the room a tool may have left.
  ASSERT_TRUE(tools::make_noise_png(png, 64, 64));
  ASSERT_TRUE(tools::make_jpeg(jpeg, "red", 24, 12));
  ASSERT_TRUE(tools::sh("ffmpeg -v error -y -f lavfi -i color=green:s=8x8 -frames:v 1 " +
                        shell_quote(bmp)));
  auto sha = [](const std::string& p) { return testutil::sha256_hex(read_file(p)); };
  // Longer than the 1000 characters that mutagen_items prints in full, so the expected value below
  // has to be a hash.
  const std::string comment(3000, 'c');

  // "Changed title" has 13 bytes like "Fixture title", so the keep case swaps the text without
  // changing any size. Number and total end up in one trkn item, shown as the pair (4, 10). Cover
  // codes 14 and 13 are PNG and JPEG. Some literals are split after \xA9 because a following A or
  // c would be taken as another hex digit.
  const update_case cases[] = {
      {"shrink", R"({"tags":{"title":"S","artist":null}})",
       {{"\\xa9nam", "['S']"}, {"\\xa9ART", ""}},
       {"\xA9nam", "\xA9" "ART"},
       false},
      {"keep", R"({"tags":{"title":"Changed title"}})",
       {{"\\xa9nam", "['Changed title']"}},
       {"\xA9nam"},
       false},
      {"grow",
       R"({"tags":{"title":"Grown","comment":")" + comment +
           R"(","bpm":"123","tracknumber":"4","totaltracks":"10","compilation":"1","label":"Lab"},)"
           R"("native":{"----:org.example:NOTE":["n1","n2"]},)"
           R"("pictures":[{"file":")" + png + R"("},{"file":")" + jpeg + R"("},{"file":")" + bmp + R"("}]})",
       {{"\\xa9nam", "['Grown']"},
        {"\\xa9cmt", "sha256:" + testutil::sha256_hex(testutil::str_bytes("['" + comment + "']"))},
        {"tmpo", "[123]"},
        {"trkn", "[(4, 10)]"},
        {"cpil", "True"},
        {"----:com.apple.iTunes:LABEL", "['Lab']"},
        {"----:org.example:NOTE", "['n1', 'n2']"},
        // mutagen shows every cover that is not PNG as JPEG; the BMP's
        // own type is checked through read_all below.
        {"covr", "[(14, '" + sha(png) + "'), (13, '" + sha(jpeg) + "'), (13, '" + sha(bmp) + "')]"}},
       {"\xA9nam", "\xA9" "cmt", "tmpo", "trkn", "cpil", "----", "covr"},
       true},
  };

  // Everything is measured once on the untouched fixture, and each case then starts from a fresh
  // copy of these bytes, so the cases do not depend on each other or on their order.
  const bytes before = read_file(original);
  const std::string md5 = decoded_md5(original);
  const auto items_before = mutagen_items(original);
  const auto offsets_before = chunk_offsets(before);
  ASSERT_FALSE(offsets_before.empty());
  // Guards the helper as much as the fixture: if only one track were found, the offset comparison
  // below would pass without looking at the second.
  if (std::string(m.name).find("two_tracks") != std::string::npos) {
    ASSERT_EQ(offsets_before.size(), 2u);
  }
  ASSERT_EQ(items_before.at("\\xa9nam"), "['" + title + "']") << "the fixture's title";

  for (const update_case& c : cases) {
    SCOPED_TRACE(std::string(m.name) + " " + c.name);
    const std::string path = dir.file(std::string(c.name) + ".m4a");
    testutil::write_file(path, before);
    // Taken after the copy is written and before the update, so that it identifies the very file
    // the update is given.
    const ino_t ino = inode(path);
    ASSERT_EQ(id3_update(path.c_str(), c.json.c_str()), 0) << id3_last_error();
    const bytes after = read_file(path);

    EXPECT_EQ(decoded_md5(path), md5);
    EXPECT_EQ(ffprobe_errors(path), "");
    // The expectation is the full old item list with the case's changes applied. An item that got
    // lost, or one that was added without being asked for, therefore fails as well.
    auto want = items_before;
    for (const auto& [k, v] : c.mutagen) {
      if (v.empty())
        want.erase(k);
      else
        want[k] = v;
    }
    EXPECT_EQ(mutagen_items(path), want);
    // kid3-cli reads through TagLib.
    std::string kid3;
    ASSERT_TRUE(tools::sh("kid3-cli -c \"get title\" " + shell_quote(path), &kid3));
    // The case is recognised by grows and then by the first letter of its name, so a new case
    // needs this choice and the one below extended.
    EXPECT_EQ(kid3, std::string(c.grows ? "Grown" : c.name[0] == 's' ? "S" : "Changed title") + "\n");
    const std::string ap = atomicparsley_items(path);
    // For the one-letter title the line break is part of the search, since "contains: S" alone
    // would also match the start of any longer value with that letter.
    EXPECT_NE(ap.find(std::string("contains: ") + (c.grows ? "Grown" : c.name[0] == 's' ? "S\n" : "Changed title")),
              std::string::npos)
        << ap;
    if (c.grows) {
      EXPECT_NE(ap.find("contains: 4 of 10"), std::string::npos) << ap;
      EXPECT_NE(ap.find("contains: 3 pieces of artwork"), std::string::npos) << ap;
      // Here the third cover must appear with its own MIME type and its exact byte count, which
      // mutagen's code 13 cannot show.
      const std::string json = testutil::take_json(id3_read_all(path.c_str()));
      EXPECT_NE(json.find(R"({"type":3,"mime":"image/bmp","description":"","bytes":)" +
                          std::to_string(read_file(bmp).size())),
                std::string::npos)
          << json;
    }
    EXPECT_EQ(untouched(after, c.changed_types), untouched(before, c.changed_types));

    // The bytes each chunk offset points to are the ones it pointed to.
    const auto offsets_after = chunk_offsets(after);
    ASSERT_EQ(offsets_after.size(), offsets_before.size());
    for (size_t t = 0; t < offsets_before.size(); t++) {
      ASSERT_EQ(offsets_after[t].size(), offsets_before[t].size());
      // Offsets may differ, the bytes behind them may not. If the media moved by 4096 bytes, a
      // chunk at 5000 has to be listed at 9096 and begin with the same 16 bytes. The two bounds
      // are checked first so that the comparison stays inside both buffers.
      for (size_t i = 0; i < offsets_before[t].size(); i++) {
        const uint64_t o = offsets_before[t][i], n = offsets_after[t][i];
        ASSERT_LE(o + 16, before.size());
        ASSERT_LE(n + 16, after.size());
        ASSERT_TRUE(std::equal(before.begin() + long(o), before.begin() + long(o + 16),
                               after.begin() + long(n)))
            << "track " << t << " chunk " << i;
      }
    }
    // Only a grown tag moves the media, and only in front of it.
    const bool moved = offsets_after != offsets_before;
    // Two conditions have to meet: the tag grew, and moov comes before the media. With moov at the
    // end even a much larger tag leaves all offsets as they were.
    EXPECT_EQ(moved, c.grows && m.moov_first);

    if (c.grows) {
      // The room left after ilst takes the next update in place.
      ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"Grown again, a little longer"}})"), 0)
          << id3_last_error();
      // Taken after the first follow-up update, so the inode check covers the second one. The size
      // check further down covers both: the title went from 5 to 28 bytes, and the file is still
      // as long as after the growing update.
      const ino_t grown = inode(path);
      ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"album":"Another album, in place"}})"), 0)
          << id3_last_error();
      EXPECT_EQ(inode(path), grown) << "written in place";
      EXPECT_EQ(read_file(path).size(), after.size());
      EXPECT_EQ(decoded_md5(path), md5);
    } else {
      // A tag that shrinks or keeps its size is written in place: the room
      // left becomes a free atom, the media stays where it is.
      EXPECT_EQ(inode(path), ino) << "written in place";
      EXPECT_EQ(after.size(), before.size());
    }
  }
}

// The maker's name becomes part of the test name, where googletest accepts only letters, digits
// and underscores, so new entries in the table must keep to these and be unique.
INSTANTIATE_TEST_SUITE_P(Tools, Mp4Update, testing::ValuesIn(makers),
                         [](const testing::TestParamInfo<maker>& i) { return i.param.name; });

// ---- refusals --------------------------------------------------------------------

namespace {

using namespace mp4b;
using testutil::be;
using testutil::cat;

// The count is passed separately from the offsets, so a table can claim more entries than it
// holds: one offset with a count of 3 makes the damaged table used below.
bytes stco(const std::vector<uint64_t>& offsets, uint64_t count) {
  bytes b = cat({be(0, 4), be(count, 4)});
  for (uint64_t o : offsets) testutil::append(b, be(o, 4));
  return box("stco", b);
}
// Builds just the chain of containers that leads to the chunk table, with no other track data. The
// files are there to be parsed, not played.
bytes trak(const bytes& table) {
  return atom("trak", {atom("mdia", {atom("minf", {atom("stbl", {table})})})});
}
// There is no free atom behind ilst, so a longer title cannot fit in place and forces moov to
// grow.
bytes udta_with_title() {
  return atom("udta", {meta_atom({hdlr(), atom("ilst", {text_item(nam, "A title")})})});
}
bytes mdat(size_t n) { return box("mdat", testutil::repeat(0x55, n)); }

}  // namespace

TEST(Mp4UpdateRefused, LeavesTheFileUntouched) {
  // The fixture title "A title" has 7 bytes. With 200 bytes an update must find new room, and with
  // 1 byte it fits where the old title was. Pairing a file with one or the other decides which
  // checks it reaches.
  const std::string grow = R"({"tags":{"title":")" + std::string(200, 't') + R"("}})";
  const std::string shrink = R"({"tags":{"title":"A"}})";
  // moov first: ftyp is 32 bytes, so offsets are checked against mdat's place.
  const bytes moov_front = atom("moov", {trak(stco({100}, 1)), udta_with_title()});
  struct c {
    const char* name;
    bytes file;
    std::string changes;
    const char* says;  // nullptr: updated
  };
  const c cases[] = {
      {"fragmented, growing",
       cat({ftyp(), atom("moov", {atom("mvex", {box("trex", testutil::repeat(0, 24))}), udta_with_title()}),
            box("moof", testutil::repeat(0, 16)), mdat(64)}),
       grow, "cannot update: fragmented MP4 (moof/mvex): the change does not fit in place"},
      {"fragmented, fitting in place",
       cat({ftyp(), atom("moov", {atom("mvex", {box("trex", testutil::repeat(0, 24))}),
                                  atom("udta", {meta_atom({hdlr(), atom("ilst", {text_item(nam, "A title")}), free_atom(64)})})}),
            box("moof", testutil::repeat(0, 16)), mdat(64)}),
       shrink, nullptr},
      {"64-bit size past the file",
       cat({ftyp(), moov_with_items({text_item(nam, "A title")}), box64_declared("mdat", uint64_t{1} << 40, testutil::repeat(0, 32))}),
       shrink, "cannot update: damaged file: mdat atom runs past the end of the file"},
      {"a child past its parent",
       cat({ftyp(), atom("moov", {box_declared("udta", 4000, testutil::repeat(0, 16))}), mdat(64)}),
       shrink, "cannot update: damaged file: udta atom runs past the end of moov"},
      {"chunk offsets outside the media",
       cat({ftyp(), atom("moov", {trak(stco({5}, 1)), udta_with_title()}), mdat(64)}), grow,
       "cannot update: moov must grow in front of the media, and not every chunk offset points "
       "into an mdat atom, so the move cannot be checked"},
      {"a track without chunk offsets",
       cat({ftyp(), atom("moov", {atom("trak", {box("tkhd", testutil::repeat(0, 84))}), udta_with_title()}), mdat(64)}),
       grow,
       "cannot update: moov must grow in front of the media, and not every chunk offset points "
       "into an mdat atom, so the move cannot be checked"},
      {"a short chunk offset table",
       cat({ftyp(), atom("moov", {trak(stco({100}, 3)), udta_with_title()}), mdat(64)}), shrink,
       "cannot update: damaged file: stco table holds fewer offsets than it counts"},
      {"moov between media", cat({ftyp(), mdat(64), moov_front, mdat(64)}), shrink,
       "cannot update: moov lies between media data"},
      {"no moov", cat({ftyp(), mdat(64)}), shrink, "cannot update: no moov atom"},
      // Told from MP4 by the bytes "ftyp" inside a free atom, which the
      // update would drop.
      {"no ftyp atom",
       cat({atom("moov", {atom("udta", {meta_atom({box("free", testutil::str_bytes("ftypM4A ")), hdlr(),
                                                   atom("ilst", {text_item(nam, "A title")})})})}),
            mdat(4)}),
       shrink, "cannot update: no ftyp atom at the start of the file"},
      // Changes MP4 cannot hold as asked.
      {"a common key's item set as native", cat({ftyp(), moov_front, mdat(64)}),
       R"({"native":{"\u00a9nam":"x"}})", "\xC2\xA9nam is the common key title: set it under tags"},
      {"a total without a number", cat({ftyp(), moov_front, mdat(64)}),
       R"({"tags":{"totaltracks":"9"}})", "cannot update: totaltracks needs a tracknumber in MP4"},
      {"a number that reads back otherwise", cat({ftyp(), moov_front, mdat(64)}),
       R"({"tags":{"bpm":"0120"}})", "cannot update: bpm must be a whole number in MP4 (0120)"},
      {"a WebP cover", cat({ftyp(), moov_front, mdat(64)}),
       R"({"pictures":[{"data":"UklGRhAAAABXRUJQVlA4IAAAAAA="}]})",
       "picture 0: MP4 covers are JPEG, PNG, GIF or BMP, not image/webp"},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.name);
    scratch_dir dir;
    const std::string path = dir.file("a.m4a");
    testutil::write_file(path, k.file);
    const int rc = id3_update(path.c_str(), k.changes.c_str());
    // The accepted case: the file keeps its length because the freed bytes go to the room beside
    // the item list, and the new title has to read back.
    if (!k.says) {
      EXPECT_EQ(rc, 0) << id3_last_error();
      EXPECT_EQ(read_file(path).size(), k.file.size());
      const std::string json = testutil::take_json(id3_read_all(path.c_str()));
      EXPECT_NE(json.find(R"("title":["A"])"), std::string::npos) << json;
      continue;
    }
    EXPECT_EQ(rc, -1);
    // The whole message is compared, so its wording is part of what the tests fix: a changed text
    // in the library has to be changed in the table too.
    EXPECT_STREQ(id3_last_error(), k.says);
    EXPECT_TRUE(read_file(path) == k.file);
    // The directory belongs to this case alone, so a single entry means that the refusal left no
    // temporary file.
    EXPECT_EQ(testutil::list_dir(dir.path()).size(), 1u);
  }
}
