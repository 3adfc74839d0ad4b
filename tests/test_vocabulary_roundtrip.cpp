// Every common key in every format the library writes, round trip: a key
// set alone reads back exactly as set; the document then fed back as an
// update (its tags, its text native fields, its pictures kept) writes
// nothing, the bytes and the mtime unchanged; all keys set at once are
// found by mutagen and by TagLib where the key lives in that format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "ape_builder.h"
#include "dsd_builder.h"
#include "mirelune_id3.h"
#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::read_all;
using testutil::read_file;
using testutil::scratch_dir;

struct key_value {
  const char* key;
  const char* value;
};

// A total is set with its number: ID3 and MP4 keep both in one frame or
// atom, and refuse a total alone.
const key_value numbers_of_totals[] = {
    {"totaltracks", "tracknumber"}, {"totaldiscs", "discnumber"}, {"movementtotal", "movementnumber"}};

// Every key of the vocabulary (musicbrainz_trackid is only the input
// spelling of musicbrainz_recordingid) and the families, each with a value
// every format holds: numbers where a format stores a number, a year alone
// for originaldate (ID3v2.3's TORY), one star count for rating.
const key_value all_keys[] = {
    {"title", "A title"}, {"subtitle", "A subtitle"}, {"album", "An album"},
    {"discsubtitle", "A disc subtitle"}, {"artist", "An artist"}, {"artists", "An artists value"},
    {"albumartist", "An album artist"}, {"originalalbum", "An original album"},
    {"originalartist", "An original artist"}, {"originallyricist", "An original lyricist"},
    {"originalfilename", "original.wav"}, {"work", "A work"}, {"grouping", "A grouping"},
    {"movementname", "A movement"}, {"movementnumber", "2"}, {"movementtotal", "4"},
    {"showmovement", "1"}, {"composer", "A composer"}, {"lyricist", "A lyricist"},
    {"writer", "A writer"}, {"conductor", "A conductor"}, {"remixer", "A remixer"},
    {"arranger", "An arranger"}, {"engineer", "An engineer"}, {"producer", "A producer"},
    {"mixer", "A mixer"}, {"djmixer", "A DJ mixer"}, {"performer:Guitar", "A guitarist"},
    {"director", "A director"}, {"label", "A label"}, {"encodedby", "An encoder person"},
    {"tracknumber", "3"}, {"totaltracks", "12"}, {"discnumber", "1"}, {"totaldiscs", "2"},
    {"date", "2024-05-01"}, {"originaldate", "1999"}, {"originalyear", "1998"},
    {"releasedate", "2023-02-03"}, {"genre", "Jazz"}, {"comment", "A comment"},
    {"comment:Rip Notes", "A described comment"}, {"description", "A description"},
    {"lyrics", "Some lyrics"}, {"lyrics:Verse One", "Described lyrics"}, {"bpm", "120"},
    {"initialkey", "Am"}, {"mood", "Calm"}, {"language", "eng"}, {"script", "Latn"},
    {"media", "CD"}, {"compilation", "1"}, {"advisory", "2"}, {"rating", "4"}, {"gapless", "1"},
    {"isrc", "USABC1234567"}, {"barcode", "0123456789012"}, {"catalognumber", "CAT-001"},
    {"asin", "B000000001"}, {"copyright", "2024 Someone"}, {"license", "http://example.org/license"},
    {"website", "http://example.org/site"}, {"releasecountry", "GB"}, {"releasestatus", "official"},
    {"releasetype", "album"}, {"encodersettings", "-V 2"}, {"encoder", "An encoder"},
    {"albumsort", "Album, An"}, {"artistsort", "Artist, An"}, {"albumartistsort", "Album artist, An"},
    {"titlesort", "Title, A"}, {"composersort", "Composer, A"},
    {"replaygain_track_gain", "-6.00 dB"}, {"replaygain_track_peak", "0.988"},
    {"replaygain_track_range", "5.10 dB"}, {"replaygain_album_gain", "-5.50 dB"},
    {"replaygain_album_peak", "0.999"}, {"replaygain_album_range", "6.20 dB"},
    {"replaygain_reference_loudness", "89.0 dB"}, {"r128_track_gain", "-512"},
    {"r128_album_gain", "-256"},
    {"musicbrainz_recordingid", "0f6b8a1e-0000-4000-8000-000000000001"},
    {"musicbrainz_releasetrackid", "0f6b8a1e-0000-4000-8000-000000000002"},
    {"musicbrainz_albumid", "0f6b8a1e-0000-4000-8000-000000000003"},
    {"musicbrainz_artistid", "0f6b8a1e-0000-4000-8000-000000000004"},
    {"musicbrainz_albumartistid", "0f6b8a1e-0000-4000-8000-000000000005"},
    {"musicbrainz_releasegroupid", "0f6b8a1e-0000-4000-8000-000000000006"},
    {"musicbrainz_workid", "0f6b8a1e-0000-4000-8000-000000000007"},
    {"musicbrainz_discid", "Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-"},
    {"musicbrainz_composerid", "0f6b8a1e-0000-4000-8000-000000000008"},
    {"musicbrainz_originalartistid", "0f6b8a1e-0000-4000-8000-000000000009"},
    {"musicbrainz_originalalbumid", "0f6b8a1e-0000-4000-8000-000000000010"},
    {"acoustid_id", "0f6b8a1e-0000-4000-8000-000000000011"},
    {"acoustid_fingerprint", "AQADtEmUZFGSJMmSJMmS"},
};

struct format_case {
  const char* name;
  const char* file;
  const char* make;     // ffmpeg's output options; "mpcenc" or "built" for the others
  const char* options;  // the update's options member, or ""
  const char* peers;    // how the peers' helper reads it: id3, id3file, vorbis, mp4, asf, ape; "" not at all
  bool taglib = true;   // TagLib 1.13 reads the format's tag
};
const format_case formats[] = {
    {"mp3 v2.3", "f.mp3", "-c:a libmp3lame -b:a 64k -id3v2_version 3", R"("id3_version":"2.3")", "id3"},
    {"mp3 v2.4", "f.mp3", "-c:a libmp3lame -b:a 64k -id3v2_version 4", R"("id3_version":"2.4")", "id3"},
    {"flac", "f.flac", "-c:a flac", "", "vorbis"},
    {"m4a", "f.m4a", "-c:a aac -b:a 64k -movflags +faststart -f ipod", "", "mp4"},
    {"ogg vorbis", "f.ogg", "-c:a libvorbis -q:a 2", "", "vorbis"},
    {"ogg opus", "f.opus", "-c:a libopus -b:a 48k", "", "vorbis"},
    {"wav", "f.wav", "-c:a pcm_s16le", "", "id3"},
    {"aiff", "f.aiff", "-c:a pcm_s16be", "", "id3"},
    {"ogg flac", "f.oga", "-c:a flac -f ogg", "", "vorbis"},
    {"ogg speex", "f.spx", "-ar 16000 -ac 1 -c:a libspeex", "", "vorbis"},
    {"asf", "f.wma", "-c:a wmav2 -b:a 64k", "", "asf"},
    {"raw aac", "f.aac", "-c:a aac -b:a 64k -f adts", "", "id3file", false},
    {"dsf", "f.dsf", "built", "", "id3", false},
    {"dsdiff", "f.dff", "built", "", "id3", false},
    {"wavpack", "f.wv", "-c:a wavpack", "", "ape"},
    {"musepack", "f.mpc", "mpcenc", "", "ape"},
    {"tta", "f.tta", "-c:a tta", "", "ape", false},
    {"monkey's audio", "f.ape", "built", "", "ape"},
    {"optimfrog", "f.ofr", "built", "", "ape", false},
    // Neither peer reads Matroska.
    {"matroska", "f.mka", "-c:a libopus -b:a 48k", "", "", false},
    {"webm", "f.webm", "-c:a libvorbis -q:a 2", "", "", false},
};

// Keys a format has no place for, refused with the message that says so.
struct no_place {
  const char* format;
  const char* key;
  const char* message;
};
const no_place refused[] = {
    // DESCRIPTION would read back as the comment.
    {"asf", "description", "cannot update: ASF has no place for 'description'"},
};
const no_place* refusal(const format_case& f, const std::string& key) {
  for (const no_place& r : refused)
    if (f.name == std::string(r.format) && key == r.key) return &r;
  return nullptr;
}

std::string quoted(const std::string& s) { return "\"" + tools::json_escape(s) + "\""; }

std::string changes_of(const std::vector<key_value>& kvs, const format_case& f) {
  std::string out = "{\"tags\":{";
  for (size_t i = 0; i < kvs.size(); i++)
    out += std::string(i ? "," : "") + quoted(kvs[i].key) + ":[" + quoted(kvs[i].value) + "]";
  out += "}";
  if (*f.options) out += std::string(",\"options\":{") + f.options + "}";
  return out + "}";
}

// A file of the format: ffmpeg's (titled "Old"), mpcenc's, or for the
// formats nothing here encodes one built after its layout, untagged.
bool make_file(const format_case& f, const std::string& path) {
  const std::string make = f.make;
  if (make == "built") {
    const std::string ext = path.substr(path.rfind('.'));
    using namespace dffb;
    testutil::write_file(path, ext == ".dsf"   ? dsfb::dsf()
                               : ext == ".dff" ? dff({fver(), prop(2822400, 2), dsd(4096)})
                               : ext == ".ape" ? apeb::mac_file()
                                               : apeb::ofr_file());
    return true;
  }
  const std::string sine = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                           "sine=frequency=440:sample_rate=48000:duration=0.5 -ac 2 ";
  if (make == "mpcenc")
    return tools::sh(sine + "-ar 44100 " + testutil::shell_quote(path + ".wav")) &&
           tools::sh("mpcenc --silent --overwrite " + testutil::shell_quote(path + ".wav") + " " +
                     testutil::shell_quote(path));
  return tools::sh(sine + "-metadata title=Old " + make + " " + testutil::shell_quote(path));
}

// Each document (one per argument) as an update, one per line: its tags,
// the native fields that hold text, and every picture kept.
const char* const feed_back = R"PY(
import json, sys
for text in sys.argv[1:]:
    doc = json.loads(text)
    native = {k: v for k, v in doc['native'].items() if isinstance(v, list)}
    print(json.dumps({'tags': doc['tags'], 'native': native,
                      'pictures': [{'keep': i} for i in range(len(doc['pictures']))]}))
)PY";

// What mutagen and TagLib find in the file, as sets of texts (each half of
// an "n/total" too), and the keys among EXPECTED (JSON [[key, value]...])
// whose value either misses, one line each: "mutagen KEY" or "taglib KEY".
// A rating in ID3 is the POPM of Windows Media Player's e-mail, its stars
// as the byte Windows writes.
const char* const peers = R"PY(
import json, sys
import mutagen
path, kind, expected, with_taglib = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4] == '1'
seen = {'mutagen': set(), 'taglib': set()}
def add(who, v):
    if isinstance(v, bool): v = '1' if v else '0'
    elif isinstance(v, tuple): v = '/'.join(str(x) for x in v)
    elif isinstance(v, bytes): v = v.decode('utf-8', 'replace')
    v = str(v)
    seen[who].add(v)
    if '/' in v and not v.startswith('http'):
        for part in v.split('/'): seen[who].add(part)
if kind == 'id3file':
    from mutagen.id3 import ID3
    tags, kind = ID3(path), 'id3'
elif kind == 'ape':
    from mutagen.apev2 import APEv2
    tags = APEv2(path)
else:
    tags = mutagen.File(path).tags
if kind == 'id3':
    for fr in tags.values():
        if fr.FrameID == 'POPM': add('mutagen', 'POPM %s %d' % (fr.email, fr.rating))
        elif hasattr(fr, 'people'):
            for role, name in fr.people: add('mutagen', name)
        elif hasattr(fr, 'url'): add('mutagen', fr.url)
        elif fr.FrameID == 'UFID': add('mutagen', fr.data)
        elif hasattr(fr, 'text'):
            for t in (fr.text if isinstance(fr.text, list) else [fr.text]): add('mutagen', t)
elif kind == 'mp4':
    for k, vs in tags.items():
        for v in (vs if isinstance(vs, list) else [vs]): add('mutagen', v)
elif kind == 'ape':
    for k, v in tags.items():
        for part in (list(v) if v.kind == 0 else [str(v)]): add('mutagen', part)
else:
    for k, v in tags: add('mutagen', v)
if with_taglib:
    import taglib
    t = taglib.File(path)
    for k, vs in t.tags.items():
        for v in vs: add('taglib', v)
    t.close()
for key, value in expected:
    want = value
    if key == 'rating' and kind == 'id3': want = 'POPM Windows Media Player 9 Series 196'
    if key.startswith('performer:') and kind in ('vorbis', 'ape'): want = '%s (%s)' % (value, key[10:])
    for who in ('mutagen', 'taglib') if with_taglib else ('mutagen',):
        if want not in seen[who]: print(who, key)
)PY";

// Where a peer does not show a key in a format; each entry must be met.
// TagLib 1.13 keeps no ID3 POPM or TSST among its properties, shows only
// upper-case TIPL roles (ours are Picard's lower-case ones) and reads no
// TMCL credit; in MP4 it shows only the items and freeform names of its
// own short list. mutagen finds every key in every format, and TagLib
// every key of the APEv2 tags it reads (WavPack, Musepack, Monkey's Audio).
std::set<std::string> unseen() {
  std::set<std::string> out = {
      "taglib id3 rating",    "taglib id3 discsubtitle", "taglib id3 arranger", "taglib id3 engineer",
      "taglib id3 producer",  "taglib id3 mixer",        "taglib id3 djmixer",  "taglib id3 performer:Guitar"};
  for (const char* k :
       {"performer:Guitar", "comment:Rip Notes", "lyrics:Verse One",
        "acoustid_fingerprint", "acoustid_id", "arranger", "director", "encodedby", "encoder", "initialkey",
        "musicbrainz_composerid", "musicbrainz_discid", "musicbrainz_originalalbumid",
        "musicbrainz_originalartistid", "originalalbum", "originalartist", "originaldate", "originalfilename",
        "originallyricist", "originalyear", "r128_album_gain", "r128_track_gain", "releasedate",
        "replaygain_album_gain", "replaygain_album_peak", "replaygain_album_range",
        "replaygain_reference_loudness", "replaygain_track_gain", "replaygain_track_peak",
        "replaygain_track_range", "website", "writer"})
    out.insert(std::string("taglib mp4 ") + k);
  // In ASF it maps only the WM names of its own list (and reads
  // WM/SharedUserRating as no key), whatever else the file holds.
  for (const char* k :
       {"arranger", "comment:Rip Notes", "composersort", "director", "djmixer", "encoder", "encodersettings",
        "engineer", "initialkey", "license", "lyrics:Verse One", "mixer", "movementname", "movementtotal",
        "musicbrainz_composerid", "musicbrainz_discid", "musicbrainz_originalalbumid",
        "musicbrainz_originalartistid", "originalalbum", "originalartist", "originaldate", "originalfilename",
        "originallyricist", "performer:Guitar", "r128_album_gain", "r128_track_gain", "rating", "releasedate",
        "replaygain_album_gain", "replaygain_album_peak", "replaygain_album_range", "replaygain_reference_loudness",
        "replaygain_track_gain", "replaygain_track_peak", "replaygain_track_range", "totaltracks", "website", "work",
        "writer"})
    out.insert(std::string("taglib asf ") + k);
  return out;
}

struct snapshot {
  bytes data;
  int64_t mtime = -1;
};
snapshot snap(const std::string& path) {
  snapshot s;
  s.data = read_file(path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) s.mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

// Each file's document fed back as an update writes nothing.
void expect_feed_back_writes_nothing(const std::vector<std::string>& paths) {
  std::vector<std::string> docs;
  for (const std::string& p : paths) docs.push_back(read_all(p));
  std::string out;
  ASSERT_TRUE(tools::python(feed_back, docs, &out));
  size_t at = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    const std::string changes = out.substr(at, nl - at);
    at = nl + 1;
    const snapshot before = snap(path);
    ASSERT_EQ(id3_update(path.c_str(), changes.c_str()), 0) << id3_last_error();
    const snapshot after = snap(path);
    EXPECT_TRUE(after.data == before.data) << "bytes changed";
    EXPECT_EQ(after.mtime, before.mtime);
  }
}

TEST(VocabularyRoundTrip, EveryKeyAloneReadsBackAsSet) {
  ASSERT_TRUE(tools::require_all() && testutil::require_tool("mpcenc", "musepack-tools"));
  for (const format_case& f : formats) {
    SCOPED_TRACE(f.name);
    scratch_dir dir;
    const std::string fresh = dir.file(std::string("fresh-") + f.file);
    ASSERT_TRUE(make_file(f, fresh));
    const bytes original = read_file(fresh);
    std::vector<std::string> written;
    for (const key_value& kv : all_keys) {
      SCOPED_TRACE(kv.key);
      const std::string path = dir.file(std::to_string(written.size()) + f.file);
      testutil::write_file(path, original);
      std::vector<key_value> set = {kv};
      for (const key_value& n : numbers_of_totals)
        if (std::string(kv.key) == n.key) set.push_back({n.value, "1"});
      if (const no_place* r = refusal(f, kv.key)) {
        EXPECT_EQ(id3_update(path.c_str(), changes_of(set, f).c_str()), -1);
        EXPECT_STREQ(id3_last_error(), r->message);
        EXPECT_TRUE(read_file(path) == original);
        continue;
      }
      if (id3_update(path.c_str(), changes_of(set, f).c_str()) != 0) {
        ADD_FAILURE() << id3_last_error();
        continue;
      }
      const std::string doc = read_all(path);
      EXPECT_HAS(doc, quoted(kv.key) + ":[" + quoted(kv.value) + "]");
      written.push_back(path);
    }
    expect_feed_back_writes_nothing(written);
  }
}

TEST(VocabularyRoundTrip, EveryKeyAtOnceIsFoundByThePeers) {
  ASSERT_TRUE(tools::require_all() && testutil::require_tool("mpcenc", "musepack-tools"));
  const std::set<std::string> exceptions = unseen();
  std::set<std::string> met;
  for (const format_case& f : formats) {
    SCOPED_TRACE(f.name);
    std::vector<key_value> every;
    for (const key_value& kv : all_keys)
      if (!refusal(f, kv.key)) every.push_back(kv);
    std::string expected = "[";
    for (const key_value& kv : every)
      expected += std::string(expected.size() > 1 ? "," : "") + "[" + quoted(kv.key) + "," + quoted(kv.value) + "]";
    expected += "]";
    scratch_dir dir;
    const std::string path = dir.file(f.file);
    ASSERT_TRUE(make_file(f, path));
    ASSERT_EQ(id3_update(path.c_str(), changes_of(every, f).c_str()), 0) << id3_last_error();
    const std::string doc = read_all(path);
    for (const key_value& kv : every) EXPECT_HAS(doc, quoted(kv.key) + ":[" + quoted(kv.value) + "]");
    expect_feed_back_writes_nothing({path});
    if (!*f.peers) continue;

    std::string missed;
    ASSERT_TRUE(tools::python(peers, {path, f.peers, expected, f.taglib ? "1" : "0"}, &missed));
    size_t at = 0;
    while (at < missed.size()) {
      const size_t nl = missed.find('\n', at);
      const std::string line = missed.substr(at, nl - at);
      at = nl == std::string::npos ? missed.size() : nl + 1;
      if (line.empty()) continue;
      const size_t sp = line.find(' ');
      const std::string who = line.substr(0, sp), key = line.substr(sp + 1);
      if (exceptions.count(who + " " + f.peers + " " + key)) {
        met.insert(who + " " + f.peers + " " + key);
        continue;
      }
      ADD_FAILURE() << who << " does not find " << key;
    }
  }
  for (const std::string& e : exceptions) EXPECT_TRUE(met.count(e)) << "the peer shows it now: " << e;
}

TEST(VocabularyRoundTrip, ATotalAloneIsRefusedWhereItSharesAFrameWithItsNumber) {
  ASSERT_TRUE(tools::require_all());
  const struct {
    const char* format;
    const char* message;  // "" when the total stands alone
  } cases[] = {
      {"mp3 v2.4", "cannot update: totaltracks needs a tracknumber in ID3 (TRCK holds \"n/total\")"},
      {"wav", "cannot update: totaltracks needs a tracknumber in ID3 (TRCK holds \"n/total\")"},
      {"m4a", "cannot update: totaltracks needs a tracknumber in MP4"},
      {"flac", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const format_case* f = nullptr;
    for (const format_case& x : formats)
      if (std::string(x.name) == c.format) f = &x;
    ASSERT_NE(f, nullptr);
    scratch_dir dir;
    const std::string path = dir.file(f->file);
    ASSERT_TRUE(make_file(*f, path));
    const snapshot before = snap(path);
    const int rc = id3_update(path.c_str(), changes_of({{"totaltracks", "12"}}, *f).c_str());
    if (!*c.message) {
      EXPECT_EQ(rc, 0) << id3_last_error();
      EXPECT_HAS(read_all(path), R"("totaltracks":["12"])");
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(id3_last_error(), c.message);
    EXPECT_TRUE(snap(path).data == before.data);
  }
}

}  // namespace

