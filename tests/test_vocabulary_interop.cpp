// The common vocabulary against the peers, both ways, key by key: what
// id3_update writes under a common key is found by mutagen in the frame or
// field the key lives in, and under the property name TagLib gives it (and
// by ffprobe and kid3-cli where they name the key); what mutagen and TagLib
// write there is read by id3_read_all under that key. Several values of a
// key survive both ways in ID3v2.4 and in Vorbis comments.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "testutil.h"
#include "tools.h"

namespace {

using testutil::read_all;
using testutil::scratch_dir;
using values = std::vector<std::string>;

// One key of the vocabulary and where each side keeps it. An empty name
// means that side has no place for it, or shows it otherwise (the ID3
// track total lives in TRCK with the number).
struct key_case {
  const char* key;
  values vals;
  const char* id3;     // the frame as mutagen names it: TIT2, TXXX:DESC, TIPL:role, COMM:desc
  const char* vorbis;  // the Vorbis field
  const char* taglib;  // TagLib's property name
  bool v23;            // an ID3v2.3 frame mutagen keeps when it saves v2.3
};

const key_case keys[] = {
    {"title", {"A title"}, "TIT2", "TITLE", "TITLE", true},
    {"artist", {"First artist", "Second artist"}, "TPE1", "ARTIST", "ARTIST", false},
    {"album", {"An album"}, "TALB", "ALBUM", "ALBUM", true},
    {"albumartist", {"An album artist"}, "TPE2", "ALBUMARTIST", "ALBUMARTIST", true},
    {"subtitle", {"A subtitle"}, "TIT3", "SUBTITLE", "SUBTITLE", true},
    {"composer", {"A composer"}, "TCOM", "COMPOSER", "COMPOSER", true},
    {"lyricist", {"A lyricist"}, "TEXT", "LYRICIST", "LYRICIST", true},
    {"conductor", {"A conductor"}, "TPE3", "CONDUCTOR", "CONDUCTOR", true},
    {"remixer", {"A remixer"}, "TPE4", "REMIXER", "REMIXER", true},
    {"label", {"A label"}, "TPUB", "LABEL", "LABEL", true},
    {"producer", {"A producer"}, "TIPL:producer", "PRODUCER", "PRODUCER", true},
    {"performer:guitar", {"A guitarist"}, "TMCL:guitar", "", "PERFORMER:GUITAR", false},
    {"date", {"2024-05-01"}, "TDRC", "DATE", "DATE", false},
    // v2.3 keeps an original date as a year only (TORY).
    {"originaldate", {"1999-02-03"}, "TDOR", "ORIGINALDATE", "ORIGINALDATE", false},
    {"genre", {"Jazz"}, "TCON", "GENRE", "GENRE", true},
    {"comment", {"A comment"}, "COMM:", "COMMENT", "COMMENT", true},
    {"lyrics", {"Some lyrics"}, "USLT:", "LYRICS", "LYRICS", true},
    {"bpm", {"120"}, "TBPM", "BPM", "BPM", true},
    {"initialkey", {"Am"}, "TKEY", "INITIALKEY", "INITIALKEY", true},
    {"mood", {"Calm"}, "TMOO", "MOOD", "MOOD", false},
    {"isrc", {"USABC1234567"}, "TSRC", "ISRC", "ISRC", true},
    {"copyright", {"2024 Someone"}, "TCOP", "COPYRIGHT", "COPYRIGHT", true},
    {"encodedby", {"An encoder person"}, "TENC", "ENCODEDBY", "ENCODEDBY", true},
    {"language", {"eng"}, "TLAN", "LANGUAGE", "LANGUAGE", true},
    {"media", {"CD"}, "TMED", "MEDIA", "MEDIA", true},
    {"compilation", {"1"}, "TCMP", "COMPILATION", "COMPILATION", true},
    {"albumsort", {"Album, An"}, "TSOA", "ALBUMSORT", "ALBUMSORT", false},
    {"artistsort", {"Artist, An"}, "TSOP", "ARTISTSORT", "ARTISTSORT", false},
    {"titlesort", {"Title, A"}, "TSOT", "TITLESORT", "TITLESORT", false},
    {"albumartistsort", {"Album artist, An"}, "TSO2", "ALBUMARTISTSORT", "ALBUMARTISTSORT", true},
    {"composersort", {"Composer, A"}, "TSOC", "COMPOSERSORT", "COMPOSERSORT", true},
    {"barcode", {"0123456789012"}, "TXXX:BARCODE", "BARCODE", "BARCODE", true},
    {"catalognumber", {"CAT-001"}, "TXXX:CATALOGNUMBER", "CATALOGNUMBER", "CATALOGNUMBER", true},
    {"replaygain_track_gain", {"-6.00 dB"}, "TXXX:REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_GAIN",
     "REPLAYGAIN_TRACK_GAIN", true},
    {"musicbrainz_albumid", {"0f6b8a1e-0000-4000-8000-000000000001"},
     "TXXX:MusicBrainz Album Id", "MUSICBRAINZ_ALBUMID", "MUSICBRAINZ_ALBUMID", true},
    {"tracknumber", {"3"}, "", "TRACKNUMBER", "", true},
    {"totaltracks", {"12"}, "", "TRACKTOTAL", "", true},
    {"discnumber", {"1"}, "", "DISCNUMBER", "", true},
    {"totaldiscs", {"2"}, "", "DISCTOTAL", "", true},
};

// Where Debian's TagLib 1.13 parts from the other peers. It maps only
// upper-case TIPL roles to properties, while the role strings we write are
// Picard's lower-case ones, which mutagen and Picard read; it writes the
// role or qualifier of a property upper-cased, and the ID3 lyrics of
// "LYRICS" under that description, each of which we read as it is stored.
bool taglib_sees_ours(const std::string& key, bool flac) { return flac || key != "producer"; }
std::string key_taglib_writes(const std::string& key, bool flac) {
  if (key == "lyrics" && !flac) return "lyrics:LYRICS";
  const size_t colon = key.find(':');
  if (colon == std::string::npos) return key;
  std::string out = key;
  for (size_t i = colon + 1; i < out.size(); i++) out[i] = char(std::toupper((unsigned char)out[i]));
  return out;
}

// Numbers and totals share one ID3 frame, and TagLib shows them joined.
const std::map<std::string, values> id3_joined = {{"TRCK", {"3/12"}}, {"TPOS", {"1/2"}}};
const std::map<std::string, values> taglib_joined_id3 = {{"TRACKNUMBER", {"3/12"}},
                                                          {"DISCNUMBER", {"1/2"}}};

// The peers' side, one Python program: "dump FILE" prints what mutagen and
// TagLib see as JSON; "mutagen FILE V SPEC" and "taglib FILE SPEC" write the
// fields of SPEC (JSON: [[name, [values]], ...]) with that peer, V being
// the ID3v2 version mutagen saves (0 for FLAC).
const char* const peers = R"PY(
import json, sys
import mutagen
from mutagen import id3
from mutagen.flac import FLAC

def mutagen_view(path):
    f = mutagen.File(path)
    out = []
    if isinstance(f, FLAC):
        for k, v in f.tags:
            out.append([k.upper(), [v]])
        return out
    for fr in f.tags.values():
        fid = fr.FrameID
        if fid in ('TIPL', 'TMCL', 'IPLS'):
            for role, name in fr.people:
                out.append([fid + ':' + role, [name]])
        elif fid in ('TXXX', 'COMM'):
            out.append([fid + ':' + fr.desc, [str(t) for t in fr.text]])
        elif fid == 'USLT':
            out.append(['USLT:' + fr.desc, [fr.text]])
        elif hasattr(fr, 'text'):
            out.append([fid, [str(t) for t in fr.text]])
    return out

def taglib_view(path):
    import taglib
    f = taglib.File(path)
    tags = {k: list(v) for k, v in f.tags.items()}
    f.close()
    return tags

def mutagen_write(path, version, spec):
    if version == 0:
        f = FLAC(path)
        for name, vals in spec:
            f[name] = vals
        f.save()
        return
    tags = id3.ID3()
    for name, vals in spec:
        kind, _, sub = name.partition(':')
        if kind in ('TIPL', 'TMCL'):
            old = tags.get(kind)
            people = (old.people if old else []) + [[sub, v] for v in vals]
            tags.setall(kind, [getattr(id3, kind)(encoding=3, people=people)])
        elif kind == 'TXXX':
            tags.add(id3.TXXX(encoding=3, desc=sub, text=vals))
        elif kind == 'COMM':
            tags.add(id3.COMM(encoding=3, lang='eng', desc=sub, text=vals))
        elif kind == 'USLT':
            tags.add(id3.USLT(encoding=3, lang='eng', desc=sub, text=vals[0]))
        else:
            tags.add(getattr(id3, kind)(encoding=3, text=vals))
    tags.save(path, v2_version=version)

def taglib_write(path, spec):
    import taglib
    f = taglib.File(path)
    for name, vals in spec:
        f.tags[name] = vals
    left = f.save()
    f.close()
    if left:
        sys.exit('TagLib could not write ' + ', '.join(left))

mode, path = sys.argv[1], sys.argv[2]
if mode == 'dump':
    print(json.dumps({'mutagen': mutagen_view(path), 'taglib': taglib_view(path)}))
elif mode == 'mutagen':
    mutagen_write(path, int(sys.argv[3]), json.loads(sys.argv[4]))
else:
    taglib_write(path, json.loads(sys.argv[3]))
)PY";

std::string json_strings(const values& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + ("\"" + tools::json_escape(v[i]) + "\"");
  return out + "]";
}

// What a peer saw, as "NAME=[values]" lines, so one line names a field
// with every value it holds, in order.
struct peer_view {
  std::multimap<std::string, std::string> mutagen;  // name -> JSON array
  std::map<std::string, std::string> taglib;
};

peer_view dump(const std::string& path) {
  peer_view v;
  std::string out;
  if (!tools::python(peers, {"dump", path}, &out)) return v;
  // A small reader of the two shapes the dump prints.
  const char* p = out.c_str();
  auto skip = [&] { while (*p == ' ' || *p == ',' || *p == ':') p++; };
  auto str = [&] {
    std::string s;
    if (*p != '"') return s;
    for (p++; *p && *p != '"'; p++) {
      if (*p == '\\' && p[1]) s += *p++;
      s += *p;
    }
    if (*p) p++;
    return s;
  };
  auto arr = [&] {
    std::string a = "[";
    if (*p != '[') return a;
    p++;
    bool first = true;
    for (skip(); *p == '"'; skip()) {
      a += (first ? "\"" : ",\"") + str() + "\"";
      first = false;
    }
    if (*p == ']') p++;
    return a + "]";
  };
  p = std::strstr(p, "\"mutagen\"");
  if (!p) return v;
  p = std::strchr(p, '[') + 1;
  for (skip(); *p == '['; skip()) {
    p++;
    const std::string name = str();
    skip();
    v.mutagen.emplace(name, arr());
    if (*p == ']') p++;
  }
  p = std::strstr(p, "\"taglib\"");
  if (!p) return v;
  p = std::strchr(p, '{') + 1;
  for (skip(); *p == '"'; skip()) {
    const std::string name = str();
    skip();
    v.taglib[name] = arr();
  }
  return v;
}

bool mutagen_has(const peer_view& v, const std::string& name, const values& vals) {
  // Vorbis comments hold one value per field: several values are several
  // fields of one name.
  auto range = v.mutagen.equal_range(name);
  std::string joined = "[";
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == json_strings(vals)) return true;
    joined += (joined.size() > 1 ? "," : "") + it->second.substr(1, it->second.size() - 2);
  }
  return joined + "]" == json_strings(vals);
}

bool shows(const std::string& doc, const std::string& key, const values& vals) {
  return doc.find("\"" + key + "\":" + json_strings(vals)) != std::string::npos;
}

struct format_case {
  const char* name;
  bool flac;
  int id3_version;  // what mutagen saves; 0 for FLAC
};
const format_case formats[] = {{"mp3 v2.4", false, 4}, {"mp3 v2.3", false, 3}, {"flac", true, 0}};

std::string make_file(const scratch_dir& dir, const format_case& f) {
  const std::string path = dir.file(f.flac ? "song.flac" : "song.mp3");
  const bool ok = f.flac ? tools::ffmpeg_flac(path, tools::title_only("Old"), "", 0.5)
                         : tools::ffmpeg_mp3(path, tools::title_only("Old"), "", 4, 0.5);
  EXPECT_TRUE(ok);
  return path;
}

const char* native_name(const key_case& k, const format_case& f) {
  return f.flac ? k.vorbis : k.id3;
}

TEST(VocabularyInterop, WrittenByUsReadByThePeers) {
  ASSERT_TRUE(tools::require_all());
  if (!testutil::require_tool("kid3-cli", "kid3-cli")) return;
  for (const format_case& f : formats) {
    SCOPED_TRACE(f.name);
    scratch_dir dir;
    const std::string path = make_file(dir, f);
    std::string changes = "{\"tags\":{";
    for (const key_case& k : keys) {
      if (f.id3_version == 3 && !k.v23) continue;
      changes += std::string(changes.back() == '{' ? "" : ",") + "\"" + k.key +
                 "\":" + json_strings(k.vals);
    }
    changes += "}";
    if (!f.flac) changes += ",\"options\":{\"id3_version\":\"2." + std::to_string(f.id3_version) + "\"}";
    changes += "}";
    ASSERT_EQ(id3_update(path.c_str(), changes.c_str()), 0) << id3_last_error();

    const peer_view seen = dump(path);
    ASSERT_FALSE(seen.mutagen.empty());
    for (const key_case& k : keys) {
      SCOPED_TRACE(k.key);
      // A FLAC performer is PERFORMER=Name (role), which TagLib shows as it is.
      if (f.flac && !*k.vorbis) continue;
      const bool v24_only = !f.flac && f.id3_version == 3 && !k.v23;
      const std::string name = native_name(k, f);
      if (!name.empty() && !v24_only) {
        EXPECT_TRUE(mutagen_has(seen, name, k.vals)) << "mutagen does not see " << name;
      }
      if (*k.taglib && !v24_only && taglib_sees_ours(k.key, f.flac)) {
        auto it = seen.taglib.find(k.taglib);
        EXPECT_TRUE(it != seen.taglib.end() && it->second == json_strings(k.vals))
            << "TagLib's " << k.taglib << ": "
            << (it == seen.taglib.end() ? "missing" : it->second);
      }
    }
    if (!f.flac) {
      for (const auto& [frame, vals] : id3_joined)
        EXPECT_TRUE(mutagen_has(seen, frame, vals)) << frame;
      for (const auto& [prop, vals] : taglib_joined_id3)
        EXPECT_EQ(seen.taglib.count(prop) ? seen.taglib.at(prop) : "", json_strings(vals)) << prop;
    } else {
      EXPECT_EQ(seen.taglib.count("TRACKNUMBER") ? seen.taglib.at("TRACKNUMBER") : "", "[\"3\"]");
    }

    // ffprobe and kid3-cli name a few keys each.
    const std::map<std::string, std::string> probe = tools::ffprobe_tags(path);
    for (const auto& [name, want] : std::map<std::string, std::string>{
             {"title", "A title"}, {"album", "An album"}, {"album_artist", "An album artist"},
             {"composer", "A composer"}, {"genre", "Jazz"}, {"copyright", "2024 Someone"}}) {
      EXPECT_EQ(probe.count(name) ? probe.at(name) : "<none>", want) << "ffprobe " << name;
    }
    for (const auto& [frame, want] : std::map<std::string, std::string>{
             {"title", "A title"}, {"album", "An album"}, {"comment", "A comment"}, {"genre", "Jazz"}}) {
      std::string out;
      ASSERT_TRUE(tools::sh("kid3-cli -c " + testutil::shell_quote("get " + frame) + " " +
                                testutil::shell_quote(path),
                            &out));
      EXPECT_EQ(out, want + "\n") << "kid3-cli " << frame;
    }
  }
}

TEST(VocabularyInterop, WrittenByThePeersReadByUs) {
  ASSERT_TRUE(tools::require_all());
  for (const format_case& f : formats) {
    SCOPED_TRACE(f.name);
    scratch_dir dir;
    // mutagen, frame by frame or field by field.
    const std::string path = make_file(dir, f);
    std::string spec = "[";
    for (const key_case& k : keys) {
      const std::string name = native_name(k, f);
      if (name.empty() || (f.id3_version == 3 && !k.v23)) continue;
      spec += (spec.size() > 1 ? "," : "") + ("[\"" + tools::json_escape(name) + "\"," +
                                             json_strings(k.vals) + "]");
    }
    if (!f.flac)
      for (const auto& [frame, vals] : id3_joined)
        spec += ",[\"" + frame + "\"," + json_strings(vals) + "]";
    spec += "]";
    ASSERT_TRUE(tools::python(peers, {"mutagen", path, std::to_string(f.id3_version), spec}));
    const std::string doc = read_all(path);
    for (const key_case& k : keys) {
      if (!*native_name(k, f) && f.flac) continue;
      if (f.id3_version == 3 && !k.v23) continue;
      EXPECT_TRUE(shows(doc, k.key, k.vals)) << "written by mutagen: " << k.key << " in\n" << doc;
    }

    // TagLib, by property name, on a fresh file of its own.
    if (f.id3_version == 3) continue;  // TagLib saves ID3v2.4 only
    scratch_dir dir2;
    const std::string path2 = make_file(dir2, f);
    std::string props = "[";
    for (const key_case& k : keys) {
      if (!*k.taglib) continue;
      props += (props.size() > 1 ? "," : "") +
               ("[\"" + std::string(k.taglib) + "\"," + json_strings(k.vals) + "]");
    }
    props += f.flac ? R"(,["TRACKNUMBER",["3"]],["TRACKTOTAL",["12"]],["DISCNUMBER",["1"]],["DISCTOTAL",["2"]]])"
                    : R"(,["TRACKNUMBER",["3/12"]],["DISCNUMBER",["1/2"]]])";
    ASSERT_TRUE(tools::python(peers, {"taglib", path2, props}));
    const std::string doc2 = read_all(path2);
    for (const key_case& k : keys) {
      if (f.flac && !*k.vorbis) continue;
      const std::string key = key_taglib_writes(k.key, f.flac);
      EXPECT_TRUE(shows(doc2, key, k.vals)) << "written by TagLib: " << key << " in\n" << doc2;
    }
  }
}

}  // namespace
