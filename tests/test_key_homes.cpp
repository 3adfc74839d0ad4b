// id3_keys: the vocabulary with each key's home per tag format. What it
// says is what the writers do: every key, set alone on a file the peers
// made, appears in mutagen's view (mkvextract's for Matroska) exactly under
// the native names id3_keys gives, and a key it says has no place is
// refused. The narrowing by
// format and the refusal of an unknown name.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "testutil.h"
#include "tools.h"

namespace {

using testutil::scratch_dir;

std::string keys_text(const char* format) {
  char* s = id3_keys(format);
  if (!s) return std::string("NULL: ") + id3_last_error();
  return testutil::take_json(s);
}

// The text of one member as the JSON holds it, for the narrow checks below.
std::string member(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 3;
  int depth = 0;
  for (size_t i = from; i < json.size(); i++) {
    const char c = json[i];
    if (c == '"') {
      for (i++; i < json.size() && json[i] != '"'; i++)
        if (json[i] == '\\') i++;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (depth-- == 0) return json.substr(from, i - from);
    } else if (c == ',' && depth == 0) {
      return json.substr(from, i - from);
    }
    if (depth == 0 && (c == '}' || c == ']')) return json.substr(from, i + 1 - from);
  }
  return "";
}

TEST(Keys, NarrowsToAFormatOrATagFormat) {
  struct c {
    const char* format;
    const char* tags;
    const char* formats;
  };
  const c cases[] = {
      {"mp3", R"(["id3v2.4","id3v2.3"])", R"({"mp3":["id3v2.4","id3v2.3"]})"},
      {"ogg-opus", R"(["vorbis"])", R"({"ogg-opus":["vorbis"]})"},
      {"ogg", R"(["vorbis"])",
       R"({"ogg-vorbis":["vorbis"],"ogg-opus":["vorbis"],"ogg-speex":["vorbis"],"ogg-flac":["vorbis"]})"},
      {"vorbis", R"(["vorbis"])",
       R"({"flac":["vorbis"],"ogg-vorbis":["vorbis"],"ogg-opus":["vorbis"],"ogg-speex":["vorbis"],"ogg-flac":["vorbis"]})"},
      {"id3v2.3", R"(["id3v2.3"])",
       R"({"mp3":["id3v2.3"],"wav":["id3v2.3"],"aiff":["id3v2.3"],"dsf":["id3v2.3"],"dsdiff":["id3v2.3"],"aac":["id3v2.3"],)"
       R"("tta":["id3v2.3"]})"},
      {"asf", R"(["asf"])", R"({"asf":["asf"]})"},
      {"apev2", R"(["apev2"])",
       R"({"ape":["apev2"],"wavpack":["apev2"],"musepack":["apev2"],"optimfrog":["apev2"],"tta":["apev2"]})"},
      {"tta", R"(["id3v2.4","id3v2.3","apev2"])", R"({"tta":["id3v2.4","id3v2.3","apev2"]})"},
      {"mp4", R"(["mp4"])", R"({"mp4":["mp4"]})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.format);
    const std::string json = keys_text(k.format);
    EXPECT_EQ(member(json, "tags"), k.tags) << json.substr(0, 300);
    EXPECT_EQ(member(json, "formats"), k.formats);
  }
  const std::string all = keys_text(nullptr);
  EXPECT_EQ(all, keys_text(""));
  EXPECT_EQ(member(all, "tags"), R"(["id3v2.4","id3v2.3","vorbis","mp4","asf","matroska","apev2"])");
  EXPECT_HAS(all, R"({"key":"albumartist","homes":{"id3v2.4":"TPE2","id3v2.3":"TPE2",)"
                  R"("vorbis":"ALBUMARTIST","mp4":"aART","asf":"WM/AlbumArtist","matroska":"50:ARTIST",)"
                  R"("apev2":"Album Artist"}})");
  EXPECT_HAS(all, R"({"key":"comment","homes":{"id3v2.4":"COMM",)");
  EXPECT_HAS(all, R"({"key":"comment:DESC","homes":{"id3v2.4":"COMM:DESC",)");
  EXPECT_HAS(all, R"("key":"date","homes":{"id3v2.4":"TDRC","id3v2.3":"TYER, TDAT, TIME",)");
  EXPECT_HAS(all, R"("asf":null)");
  // The input-only spelling of the recording id is no key of its own.
  EXPECT_EQ(all.find("musicbrainz_trackid"), std::string::npos);
  EXPECT_LT(all.find("\"key\":\"comment\""), all.find("\"key\":\"comment:DESC\""));
  EXPECT_LT(all.find("\"key\":\"comment:DESC\""), all.find("\"key\":\"compilation\""));

  for (const char* bad : {"mp5", "MP3", "m4a", "ogg-"}) {
    EXPECT_EQ(id3_keys(bad), nullptr) << bad;
    EXPECT_EQ(std::string(id3_last_error()).rfind(std::string("unknown format '") + bad + "' (known: mp3, flac, ", 0),
              0u)
        << id3_last_error();
  }
  // A call that succeeds clears the message a failure left.
  char* flac = id3_keys("flac");
  EXPECT_NE(flac, nullptr);
  id3_free_string(flac);
  EXPECT_STREQ(id3_last_error(), "");
}

// A value every format takes for the key: numbers where a format keeps a
// number, a rating in stars.
std::string value_of(const std::string& key) {
  static const std::map<std::string, std::string> numbers = {
      {"tracknumber", "3"},   {"totaltracks", "12"}, {"discnumber", "1"},   {"totaldiscs", "2"},
      {"movementnumber", "2"}, {"movementtotal", "4"}, {"bpm", "120"},      {"compilation", "1"},
      {"gapless", "1"},       {"showmovement", "1"},  {"advisory", "1"},    {"rating", "4"},
      {"date", "2024-05-01T10:20"}, {"originaldate", "1999"}, {"website", "http://example.org/"}};
  auto it = numbers.find(key);
  return it == numbers.end() ? "Some text" : it->second;
}

// The number a total needs beside it, where ID3 and MP4 keep both in one
// frame or atom.
std::string partner_of(const std::string& key) {
  if (key == "totaltracks") return "tracknumber";
  if (key == "totaldiscs") return "discnumber";
  if (key == "movementtotal") return "movementnumber";
  return "";
}

// Every native name mutagen sees in each file, one JSON list per path;
// ID3 frames named as the library names them (description, owner, e-mail
// or role after the id), read without mutagen's conversion to v2.4.
const char* const native_names = R"PY(
import json, sys
import mutagen
from mutagen.id3 import ID3
out = {}
for path in sys.argv[1:]:
    names = []
    if path.endswith('.mka'):
        # mkvextract's XML: each SimpleTag as LEVEL:NAME, a nested one
        # after its parent's. A Tag without a level is the track's, as
        # ffmpeg writes it, unless another says 30 (then Matroska's 50).
        import subprocess, xml.etree.ElementTree as ET
        text = subprocess.run(['mkvextract', path, 'tags', '-'], capture_output=True, check=True).stdout
        tags = ET.fromstring(text.decode('utf-8-sig')).findall('Tag')
        unstated = '50' if any(t.findtext('Targets/TargetTypeValue') == '30' for t in tags) else '30'
        def walk(simple, prefix, level):
            name = prefix + simple.findtext('Name')
            names.append(level + ':' + name)
            for kid in simple.findall('Simple'):
                walk(kid, name + '/', level)
        for tag in tags:
            level = tag.findtext('Targets/TargetTypeValue') or unstated
            for simple in tag.findall('Simple'):
                walk(simple, '', level)
    elif path.endswith('.mp3'):
        for f in ID3(path, translate=False).values():
            fid = f.FrameID
            if fid in ('TIPL', 'TMCL', 'IPLS'):
                names += [fid + ':' + role for role, _ in f.people]
            elif fid in ('COMM', 'USLT'):
                names.append(fid + (':' + f.desc if f.desc else ''))
            elif fid == 'TXXX':
                names.append('TXXX:' + f.desc)
            elif fid == 'UFID':
                names.append('UFID:' + f.owner)
            elif fid == 'POPM':
                names.append('POPM:' + f.email)
            else:
                names.append(fid)
    elif path.endswith('.wv'):
        from mutagen.apev2 import APEv2
        names = [str(k) for k in APEv2(path).keys()]
    else:
        names = [str(k) for k in mutagen.File(path).tags.keys()]
    out[path] = sorted(set(names))
print(json.dumps(out, ensure_ascii=False))
)PY";

struct tag_case {
  const char* tag;      // as id3_keys names it
  const char* file;
  const char* make;     // ffmpeg's output options
  const char* options;  // the update's options member, or ""
  bool any_case;        // mutagen shows the names in another case
};
const tag_case tag_cases[] = {
    {"id3v2.4", "f.mp3", "-c:a libmp3lame -b:a 64k -id3v2_version 4", R"(,"options":{"id3_version":"2.4"})", false},
    {"id3v2.3", "f.mp3", "-c:a libmp3lame -b:a 64k -id3v2_version 3", R"(,"options":{"id3_version":"2.3"})", false},
    {"vorbis", "f.flac", "-c:a flac", "", true},
    {"mp4", "f.m4a", "-c:a aac -b:a 64k -f ipod", "", false},
    {"asf", "f.wma", "-c:a wmav2 -b:a 64k", "", false},
    {"matroska", "f.mka", "-c:a libvorbis -f matroska", "", false},
    // Item names compare in any case; ffmpeg's are lower-case.
    {"apev2", "f.wv", "-c:a wavpack", "", true},
};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::vector<std::string> json_strings(const std::string& list) {
  std::vector<std::string> out;
  for (size_t i = 0; (i = list.find('"', i)) != std::string::npos;) {
    std::string s;
    for (i++; i < list.size() && list[i] != '"'; i++) {
      if (list[i] == '\\' && i + 1 < list.size()) i++;
      s += list[i];
    }
    i++;
    out.push_back(s);
  }
  return out;
}

// One key of id3_keys's list with its home in one tag format ("" none).
struct listed {
  std::string key, home;
};

std::vector<listed> homes_in(const std::string& tag) {
  const std::string json = keys_text(tag.c_str());
  std::vector<listed> out;
  const std::string open = "{\"key\":\"";
  for (size_t at = 0; (at = json.find(open, at)) != std::string::npos; at++) {
    const size_t k = at + open.size();
    listed l;
    l.key = json.substr(k, json.find('"', k) - k);
    const size_t h = json.find("\"" + tag + "\":", k) + tag.size() + 3;
    if (json.compare(h, 4, "null") != 0) l.home = json.substr(h + 1, json.find('"', h + 1) - h - 1);
    out.push_back(l);
  }
  return out;
}

TEST(Keys, EveryHomeIsWhereTheWriterPutsTheKey) {
  if (!tools::require_all()) return;
  scratch_dir dir;
  for (const tag_case& t : tag_cases) {
    SCOPED_TRACE(t.tag);
    const std::string blank = dir.file(std::string("blank-") + t.tag + "-" + t.file);
    ASSERT_TRUE(tools::sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                          "sine=frequency=440:sample_rate=44100:duration=0.3 -metadata title=Old " +
                          std::string(t.make) + " " + testutil::shell_quote(blank)));
    const std::vector<listed> keys = homes_in(t.tag);
    ASSERT_GT(keys.size(), 90u);
    std::vector<std::string> paths = {blank};
    std::vector<const listed*> placed;
    for (const listed& l : keys) {
      const std::string path = dir.file(std::to_string(paths.size()) + "-" + t.file);
      testutil::write_file(path, testutil::read_file(blank));
      std::string tags = "\"" + l.key + "\":[\"" + value_of(l.key) + "\"]";
      if (!partner_of(l.key).empty())
        tags += ",\"" + partner_of(l.key) + "\":[\"" + value_of(partner_of(l.key)) + "\"]";
      const std::string changes = "{\"tags\":{" + tags + "}" + t.options + "}";
      const int rc = id3_update(path.c_str(), changes.c_str());
      if (l.home.empty()) {
        EXPECT_EQ(rc, -1) << l.key << " has no home, yet was written";
        continue;
      }
      ASSERT_EQ(rc, 0) << l.key << ": " << id3_last_error();
      paths.push_back(path);
      placed.push_back(&l);
    }
    std::string out;
    ASSERT_TRUE(tools::python(native_names, paths, &out));
    auto names_of = [&](const std::string& path) {
      const size_t at = out.find(tools::json_escape(path) + "\": [");
      std::set<std::string> names;
      if (at == std::string::npos) return names;
      const size_t from = out.find('[', at), to = out.find(']', from);
      for (std::string n : json_strings(out.substr(from, to - from + 1)))
        names.insert(t.any_case ? upper(n) : n);
      return names;
    };
    const std::set<std::string> before = names_of(blank);
    auto home_of = [&](const std::string& key) {
      for (const listed& l : keys)
        if (l.key == key) return l.home;
      return std::string();
    };
    auto add_parts = [&](const std::string& home, std::set<std::string>* to) {
      for (size_t from = 0;;) {
        const size_t comma = home.find(", ", from);
        const std::string part = home.substr(from, comma - from);
        to->insert(t.any_case ? upper(part) : part);
        // A nested Matroska SimpleTag comes with its parent.
        if (std::string(t.tag) == "matroska" && part.find('/') != std::string::npos)
          to->insert(part.substr(0, part.rfind('/')));
        if (comma == std::string::npos) return;
        from = comma + 2;
      }
    };
    for (size_t i = 0; i < placed.size(); i++) {
      const listed& l = *placed[i];
      // A total comes with its number, in one field or two.
      std::set<std::string> want, got;
      add_parts(l.home, &want);
      if (!partner_of(l.key).empty()) add_parts(home_of(partner_of(l.key)), &want);
      for (const std::string& n : names_of(paths[i + 1]))
        if (!before.count(n) || want.count(n)) got.insert(n);
      EXPECT_EQ(got, want) << l.key;
    }
  }
}

}  // namespace
