// Matroska and WebM through the lossless family, end to end: files made by
// ffmpeg (Opus, Vorbis and FLAC in .mka, .webm and .mkv, with tags,
// chapters and a cover attachment) and by mkvmerge, tagged further by
// mkvpropedit, read by id3_read_all against mkvextract and ffprobe; updates
// that keep, shrink and grow the Tags and change the attachments, each
// checked by mkvextract, mkvinfo and ffprobe, by ffmpeg's decode of the
// audio, and element by element (every one not changed byte for byte,
// every CRC-32 and SeekHead entry right); live streams and damaged files
// refused with the file untouched. The six-tag calls keep refusing
// Matroska. (TagLib 1.13, the one Debian has, does not read Matroska.)
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "testutil.h"
#include "tools.h"

namespace {

using testutil::bytes;
using testutil::read_all;
using testutil::read_file;
using testutil::scratch_dir;
using tools::ffmpeg;
using tools::q;
using tools::sine_input;

// Gathers the answers with &= rather than &&, so the loop asks about each of the four mkvtoolnix
// programs even after one has been found missing. Callers leave their test at once on false,
// because each step after that starts one of these programs.
bool have_tools() {
  bool ok = tools::require_all();
  for (const char* t : {"mkvinfo", "mkvextract", "mkvpropedit", "mkvmerge"})
    ok &= testutil::require_tool(t, "mkvtoolnix");
  return ok;
}

// What the tools see:
//  - simple: mkvextract's tags as "LEVEL|TARGETS|PATH=VALUE" lines, sorted;
//  - elements: the Segment's top-level elements, "ID sha1" in order, but
//    the Voids, SeekHeads, Tags and (with "all") Info and Attachments,
//    which an update may rewrite; then "ok" or what is wrong: the Segment's
//    size, a CRC-32, a SeekHead entry that points elsewhere;
//  - doc: checks our document against mkvextract's tags (every SimpleTag
//    value shows in it) and attachments (names, sizes, bytes).
const char* helper = R"(
import sys, subprocess, hashlib, zlib, json, os, tempfile
import xml.etree.ElementTree as ET
def simple(path):
    out = subprocess.run(['mkvextract', path, 'tags', '-'], capture_output=True, check=True).stdout
    res = []
    if not out.strip(): return res
    root = ET.fromstring(out.decode('utf-8').lstrip('\ufeff'))
    for tag in root.findall('Tag'):
        t = tag.find('Targets')
        level = t.findtext('TargetTypeValue') if t is not None else None
        uids = []
        if t is not None:
            for k in ('TrackUID', 'EditionUID', 'ChapterUID', 'AttachmentUID'):
                uids += ['%s=%s' % (k, e.text) for e in t.findall(k)]
        def walk(s, prefix):
            name = prefix + s.findtext('Name')
            v = s.findtext('String')
            if v is not None: res.append('%s|%s|%s=%s' % (level or '-', ','.join(uids), name, v))
            for c in s.findall('Simple'): walk(c, name + '/')
        for s in tag.findall('Simple'): walk(s, '')
    return sorted(res)
def vint(d, i, keep):
    b = d[i]; w = 1
    while w <= 8 and not (b & (0x80 >> (w - 1))): w += 1
    v = b if keep else b & (0xff >> w)
    for k in range(1, w): v = v << 8 | d[i + k]
    return v, w
def elements(path, skip_more):
    d = open(path, 'rb').read()
    eid, w1 = vint(d, 0, True); size, w2 = vint(d, w1, False)
    i = w1 + w2 + size
    eid, w1 = vint(d, i, True); size, w2 = vint(d, i + w1, False)
    seg = i + w1 + w2
    bad = []
    if eid != 0x18538067: bad.append('no segment')
    if seg + size != len(d): bad.append('segment size %d, file %d' % (seg + size, len(d)))
    skip = {0xEC, 0x114D9B74, 0x1254C367} | ({0x1549A966, 0x1941A469} if skip_more else set())
    out, at, ids, heads = [], seg, {}, []
    while at < len(d):
        eid, w1 = vint(d, at, True); size, w2 = vint(d, at + w1, False)
        body = at + w1 + w2
        ids[at - seg] = eid
        if eid != 0x1F43B675 and size >= 6 and d[body] == 0xBF:
            want = int.from_bytes(d[body + 2:body + 6], 'little')
            if zlib.crc32(d[body + 6:body + size]) & 0xffffffff != want: bad.append('crc of %x' % eid)
        if eid == 0x114D9B74: heads.append((body, body + size))
        if eid not in skip: out.append('%x %s' % (eid, hashlib.sha1(d[at:body + size]).hexdigest()))
        at = body + size
    if at != len(d): bad.append('elements past the end')
    for s, e in heads:
        i = s
        while i < e:
            cid, w1 = vint(d, i, True); cs, w2 = vint(d, i + w1, False)
            b = i + w1 + w2
            if cid == 0x4DBB:
                j, sid, pos = b, None, None
                while j < b + cs:
                    k, u1 = vint(d, j, True); n, u2 = vint(d, j + u1, False)
                    v = int.from_bytes(d[j + u1 + u2:j + u1 + u2 + n], 'big')
                    if k == 0x53AB: sid = v
                    if k == 0x53AC: pos = v
                    j += u1 + u2 + n
                if ids.get(pos) != sid: bad.append('seek entry %x -> %s' % (sid, pos))
            i = b + cs
    return out + [('; '.join(bad)) if bad else 'ok']
def doc(path, js):
    doc = json.loads(js)
    shown = set()
    for k, vs in list(doc['tags'].items()) + list(doc['native'].items()):
        if isinstance(vs, list): shown.update(vs)
    for f, v in (('tracknumber', 'totaltracks'), ('discnumber', 'totaldiscs')):
        if f in doc['tags'] and v in doc['tags']:
            shown.update(a + '/' + b for a in doc['tags'][f] for b in doc['tags'][v])
    missing = [l for l in simple(path) if l.rsplit('|', 1)[1].split('=', 1)[1] not in shown]
    info = subprocess.run(['mkvmerge', '-J', path], capture_output=True, check=True).stdout
    atts = json.loads(info).get('attachments', [])
    pics = [a for a in atts if a['content_type'].startswith('image/')]
    got = [(p.get('name'), p['mime'], p['bytes']) for p in doc['pictures']]
    want = [(a['file_name'], a['content_type'], a['size']) for a in pics]
    res = ['ok' if not missing and got == want else 'missing %r pictures %r != %r' % (missing, got, want)]
    with tempfile.TemporaryDirectory() as t:
        for a in pics:
            f = os.path.join(t, str(a['id']))
            subprocess.run(['mkvextract', path, 'attachments', '%d:%s' % (a['id'], f)], capture_output=True, check=True)
            res.append(hashlib.sha256(open(f, 'rb').read()).hexdigest())
    return res
what, path = sys.argv[1], sys.argv[2]
if what == 'simple': print('\n'.join(simple(path)))
elif what == 'elements': print('\n'.join(elements(path, False)))
elif what == 'elements-all': print('\n'.join(elements(path, True)))
elif what == 'doc': print('\n'.join(doc(path, sys.argv[3])))
)";

// Runs the Python helper with the mode as its first argument and the file as its second, and
// returns what it prints, one string a line. An empty extra is left out of the argument list. The
// "doc" mode needs it: it reads our JSON from the third argument. The other modes take the path
// alone.
std::vector<std::string> ask(const std::string& what, const std::string& path, const std::string& extra = "") {
  std::vector<std::string> args = {what, path};
  if (!extra.empty()) args.push_back(extra);
  return tools::python_lines(helper, args);
}

// mkvinfo walks every element: exit status 0, no error or warning.
void expect_mkvinfo_clean(const std::string& path) {
  // Standard error is folded into the output so that a complaint on either stream reaches the word
  // search below.
  const testutil::run_result r = testutil::run("mkvinfo -v " + q(path) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  // The search covers all that mkvinfo prints, not just its diagnostics, and that includes tag
  // values. Test data holding one of these words would therefore fail the check on a sound file.
  for (const char* word : {"Error", "error", "Warning", "warning"})
    EXPECT_EQ(r.out.find(word), std::string::npos) << word << " in\n" << r.out.substr(0, 4000);
}

// Two chapters of 1500 ms each, which together span the 3 seconds of tone they are muxed with. The
// title here is overridden by the -metadata title on the same command line, so "Whole" is not the
// value a test expects.
const char* ffmetadata = R"(;FFMETADATA1
title=Whole

[CHAPTER]
TIMEBASE=1/1000
START=0
END=1500
title=Chapter One

[CHAPTER]
TIMEBASE=1/1000
START=1500
END=3000
title=Chapter Two
)";

// The Tags XML mkvpropedit is given: album data at 50 with a nested sort
// name, track data at 30 with two artists and a language.
const char* tags_xml = R"(<?xml version="1.0"?>
<Tags>
  <Tag>
    <Targets><TargetTypeValue>50</TargetTypeValue></Targets>
    <Simple><Name>TITLE</Name><String>The Album</String>
      <Simple><Name>SORT_WITH</Name><String>Album, The</String></Simple>
    </Simple>
    <Simple><Name>ARTIST</Name><String>Album Artist</String></Simple>
    <Simple><Name>TOTAL_PARTS</Name><String>12</String></Simple>
  </Tag>
  <Tag>
    <Targets><TargetTypeValue>30</TargetTypeValue></Targets>
    <Simple><Name>TITLE</Name><String>Track Title</String></Simple>
    <Simple><Name>ARTIST</Name><String>First</String><TagLanguage>eng</TagLanguage></Simple>
    <Simple><Name>ARTIST</Name><String>Second</String></Simple>
    <Simple><Name>PART_NUMBER</Name><String>3</String></Simple>
    <Simple><Name>GENRE</Name><String>Jazz</String></Simple>
    <Simple><Name>COMMENT</Name><String>a comment</String></Simple>
  </Tag>
</Tags>
)";

// One way to produce a Matroska file, with what our reader should show for it. The entries are
// filled by position, so the order of the fields matters; a field left out at the end keeps its
// default.
struct maker {
  // More than a label: the tests check whether it starts with "ffmpeg" to decide which tag levels
  // to expect and whether ffprobe's values can be compared. Rewording an entry's start changes
  // what is checked.
  const char* what;
  // For the files ffmpeg writes, the extension also picks the muxer, since no -f is given.
  const char* name;
  std::function<bool(const scratch_dir&, const std::string&)> make;
  // Just the first value of a key is compared, so a key with several values is listed with its
  // first: the two artists First and Second appear here as First.
  std::map<std::string, std::string> want;  // key: first value, as our document shows it
  const char* doctype;
  bool pictures = true;  // WebM holds none
};

// The lambdas capture by value because they run after this function has returned, when its local
// meta string is gone; capturing by reference would leave them reading a dead string.
std::vector<maker> makers(const std::string& cover) {
  // Goes through a shell, hence the quotes around values with spaces or an ampersand. It ends in a
  // space so that callers can append the next argument directly. The single track=3/12 is expected
  // back as two keys, tracknumber 3 and totaltracks 12.
  const std::string meta = "-metadata title='Caf\u00e9 \u2013 Noir' -metadata artist='A & B' -metadata album=Alb "
                           "-metadata date=2021 -metadata track=3/12 -metadata genre=Jazz "
                           "-metadata album_artist=AA -metadata comment=hello -metadata MY_FIELD=mine ";
  return {
      {"ffmpeg Opus with chapters and a cover", "a.mka",
       [=](const scratch_dir& d, const std::string& p) {
         // The metadata file becomes input 1, after the tone as input 0, and the -map_metadata 1
         // and -map_chapters 1 options below count on that order. Swapping the inputs would look
         // for chapters in the tone.
         const std::string m = d.file("meta.txt");
         testutil::write_file(m, testutil::str_bytes(ffmetadata));
         return tools::sh(ffmpeg + sine_input(3) + "-i " + q(m) + " -map 0:a -map_metadata 1 -map_chapters 1 " +
                          "-c:a libopus -b:a 64k " + meta + "-attach " + q(cover) +
                          " -metadata:s:t mimetype=image/jpeg " + q(p));
       },
       {{"title", "Caf\u00e9 \u2013 Noir"}, {"artist", "A & B"}, {"album", "Alb"}, {"tracknumber", "3"},
        {"totaltracks", "12"}, {"albumartist", "AA"}, {"comment", "hello"}, {"genre", "Jazz"}},
       "matroska"},
      {"ffmpeg Vorbis in WebM", "b.webm",
       [=](const scratch_dir&, const std::string& p) {
         // Nothing is attached here, which is why this entry sets pictures to false: the tests
         // then skip the cover checks and the steps that change attachments.
         return tools::sh(ffmpeg + sine_input(3) + "-c:a libvorbis -q:a 2 " + meta + q(p));
       },
       {{"title", "Caf\u00e9 \u2013 Noir"}, {"artist", "A & B"}, {"date", "2021"}}, "webm", false},
      {"ffmpeg FLAC in an .mkv beside a video track", "c.mkv",
       [=](const scratch_dir&, const std::string& p) {
         // Maps the video first and the audio second, so the audio is not the file's first track.
         // A reader that took its sample rate or channels from track one would be caught here.
         return tools::sh(ffmpeg + "-f lavfi -i testsrc=size=32x32:rate=5:duration=3 " + sine_input(3) +
                          "-map 0:v -map 1:a -c:v ffv1 -c:a flac " + meta + "-attach " + q(cover) +
                          " -metadata:s:t mimetype=image/jpeg " + q(p));
       },
       {{"title", "Caf\u00e9 \u2013 Noir"}, {"album", "Alb"}}, "matroska"},
      {"mkvmerge, tagged and given a cover by mkvpropedit", "d.mka",
       [=](const scratch_dir& d, const std::string& p) {
         // Three steps joined with &&, so a failure in one stops the rest: ffmpeg encodes the
         // FLAC, mkvmerge wraps it, and mkvpropedit edits that file in place. The same names then
         // mean different keys by level: TITLE at 50 is the album and at 30 the title, ARTIST at
         // 50 is the albumartist and at 30 the artist, and TOTAL_PARTS at 50 gives totaltracks 12.
         const std::string flac = d.file("in.flac"), xml = d.file("tags.xml");
         testutil::write_file(xml, testutil::str_bytes(tags_xml));
         return tools::sh(ffmpeg + sine_input(3) + "-c:a flac " + q(flac)) &&
                tools::sh("mkvmerge -q -o " + q(p) + " " + q(flac)) &&
                tools::sh("mkvpropedit -q " + q(p) + " --tags global:" + q(xml) +
                          " --attachment-name cover.jpg --attachment-mime-type image/jpeg "
                          "--attachment-description Front --add-attachment " + q(cover));
       },
       {{"title", "Track Title"}, {"album", "The Album"}, {"albumsort", "Album, The"},
        {"albumartist", "Album Artist"}, {"artist", "First"}, {"totaltracks", "12"}, {"tracknumber", "3"}},
       "matroska"},
  };
}

// A plain text search, not a JSON parser: it looks for the key followed by an opening bracket and
// quote, and returns the text up to the next quote. With "tracknumber":["3"] it gives 3. A value
// holding an escaped quote would be cut at it, and a key whose value is not a list of strings
// counts as absent.
std::string first_value(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":[\"";
  const size_t at = json.find(k);
  if (at == std::string::npos) return "(absent)";
  const size_t from = at + k.size();
  return json.substr(from, json.find('"', from) - from);
}

// Each file is judged from several sides: fixed expected values, mkvextract's tags and
// attachments, and ffprobe's view of tags and audio. An error shared by our reader and one tool
// can still show up against another.
TEST(MatroskaRead, EveryMakersFileReadsAsMkvtoolnixAndFfprobeSeeIt) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string cover = dir.file("cover.jpg");
  ASSERT_TRUE(tools::make_jpeg(cover, "red", 60, 40));
  for (const maker& m : makers(cover)) {
    SCOPED_TRACE(m.what);
    const std::string path = dir.file(m.name);
    ASSERT_TRUE(m.make(dir, path));
    const std::string json = read_all(path);
    EXPECT_HAS(json, "\"format\":\"matroska\"");
    EXPECT_HAS(json, std::string("\"doctype\":\"") + m.doctype + "\"");
    for (const auto& [k, v] : m.want) EXPECT_EQ(first_value(json, k), v) << k << " in " << json;
    // Every SimpleTag mkvextract finds shows, and every image attachment
    // with its name, type and bytes.
    const auto got = ask("doc", path, json);
    // Must stop the test on an empty answer, as the next line reads the first element.
    ASSERT_FALSE(got.empty());
    // The helper's first line is its verdict on tags and on picture names, types and sizes. The
    // lines after it are SHA-256 hashes, one for each image attachment, in the order mkvmerge
    // lists them.
    EXPECT_EQ(got[0], "ok") << json;
    for (size_t i = 1; i < got.size(); i++) {
      const std::string pic = dir.file("pic" + std::to_string(i));
      ASSERT_EQ(id3_extract_picture(path.c_str(), int(i - 1), pic.c_str()), 0) << id3_last_error();
      EXPECT_EQ(testutil::sha256_hex(read_file(pic)), got[i]) << "picture " << i - 1;
    }
    if (m.pictures) {
      EXPECT_HAS(json, "\"name\":\"cover.jpg\"");
    }
    // ffprobe's format tags agree where both have them (where a key has one
    // value: ffprobe keeps the last of several).
    const auto ff = tools::ffprobe_tags(path);
    for (const char* k : {"title", "artist", "album", "genre", "comment"}) {
      // Files tagged by mkvpropedit are left out: their TITLE and ARTIST occur at two levels, and
      // ffprobe's flat list of tags cannot tell the album's from the track's.
      if (ff.count(k) && m.want.count(k) && std::string(m.what).rfind("ffmpeg", 0) == 0) {
        EXPECT_EQ(ff.at(k), m.want.at(k)) << k;
      }
    }
    // The audio: ffprobe's duration, rate and channels.
    std::string probe;
    // Prints the stream's line before the format's, so pl[0] is the rate and channels, such as
    // "44100,1", and pl[1] is the duration in seconds.
    ASSERT_TRUE(tools::sh("ffprobe -v error -select_streams a:0 -show_entries "
                          "format=duration:stream=sample_rate,channels -of csv=p=0 " + q(path), &probe));
    const auto pl = tools::nonempty_lines(probe);
    ASSERT_EQ(pl.size(), 2u) << probe;
    EXPECT_HAS(json, "\"sample_rate\":" + pl[0].substr(0, pl[0].find(',')));
    EXPECT_HAS(json, "\"channels\":" + pl[0].substr(pl[0].find(',') + 1));
    const size_t at = json.find("\"duration_ms\":");
    ASSERT_NE(at, std::string::npos);
    // The key with its quotes and colon is 14 characters long, and stod stops by itself at the
    // comma after the number. ffprobe's seconds are scaled to milliseconds, with 1 ms allowed for
    // rounding.
    EXPECT_NEAR(std::stod(json.substr(at + 14)), std::stod(pl[1]) * 1000, 1.0) << json;
  }
}

TEST(MatroskaRead, TheSixTagCallsRefuseMatroskaAsBefore) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string path = dir.file("a.mka");
  ASSERT_TRUE(tools::sh(ffmpeg + sine_input(0.5) + "-c:a libopus -metadata title=x " + q(path)));
  testutil::expect_six_tag_calls_refuse(path);
}

// ---- updates ---------------------------------------------------------------------------

struct step {
  const char* what;
  // The JSON handed to id3_update as it is.
  std::string changes;
  // Edits to the expected tag list, not a full list: run_steps removes gone from what the previous
  // step left and puts in added. Both stay empty for a step that touches only pictures.
  std::vector<std::string> gone, added;  // mkvextract's "LEVEL|TARGETS|NAME=value" lines
  // Checked only when true. False does not require the file to be rewritten; it merely makes no
  // demand.
  bool in_place = false;                 // the file keeps its inode and length
  bool elements_too = false;             // Info (the segment title) and Attachments may change
};

// Applies the steps in turn to one file, so each starts from what the one before left. It returns
// void because the ASSERT macros need that, and a fatal failure leaves only this function, not the
// calling test.
void run_steps(const std::string& path, const std::vector<step>& steps) {
  // Taken once, before any update, and compared after each step, so a slow drift in the audio over
  // several updates cannot go unnoticed.
  const std::string md5 = tools::decoded_md5(path);
  auto want = ask("simple", path);
  auto kept = ask("elements", path);
  // Leaves out Info and Attachments and is never refreshed: whatever a step changes, the remaining
  // elements must match the file as it was first made.
  const auto kept_all = ask("elements-all", path);
  ASSERT_FALSE(kept.empty());
  // The last line is the helper's verdict on sizes, CRC-32s and SeekHead entries. As it is part of
  // the list, every later comparison with kept or kept_all also demands that the updated file's
  // verdict is "ok".
  EXPECT_EQ(kept.back(), "ok");
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    bool in_place = false;
    ASSERT_NO_FATAL_FAILURE(tools::update_file(path, s.changes, &in_place));
    if (s.in_place) {
      EXPECT_TRUE(in_place) << "the file's inode or length changed";
    }
    // Moves the expectation forward before comparing, so the tags a step does not mention must
    // also survive it.
    ASSERT_NO_FATAL_FAILURE(tools::apply_lines(want, s.gone, s.added));
    EXPECT_EQ(ask("simple", path), want);
    if (s.elements_too) {
      EXPECT_EQ(ask("elements-all", path), kept_all) << "an element other than Tags, Info, Attachments changed";
      // After an allowed change to Info or Attachments the stricter list is taken afresh;
      // otherwise the next step that changes only tags would be compared with the old attachments
      // and fail.
      kept = ask("elements", path);
    } else {
      EXPECT_EQ(ask("elements", path), kept) << "an element other than the Tags changed";
    }
    expect_mkvinfo_clean(path);
    EXPECT_EQ(tools::decoded_md5(path), md5);
  }
}

TEST(MatroskaUpdate, ShrinkKeepAndGrowTheTagsOfEveryMaker) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string cover = dir.file("cover.jpg"), big = dir.file("big.png");
  ASSERT_TRUE(tools::make_jpeg(cover, "red", 60, 40));
  // Noise hardly compresses, so the picture stays large and forces real growth in the attachments.
  ASSERT_TRUE(tools::make_noise_png(big, 128, 128));
  // Meant to exceed the room the Tags element has, so that the step using it cannot simply write
  // over the old one.
  const std::string long_comment(6000, 'c');
  for (const maker& m : makers(cover)) {
    SCOPED_TRACE(m.what);
    const std::string path = dir.file(std::string("u_") + m.name);
    ASSERT_TRUE(m.make(dir, path));
    const bool ff = std::string(m.what).rfind("ffmpeg", 0) == 0;
    // ffmpeg writes the Tags without a level, bound to nothing; mkvpropedit's
    // come with their levels.
    const std::string tlevel = ff ? "-|" : "30|";
    // The order counts. Jazz and Rock are equally long, so the first step needs no extra room. The
    // second removes the comment, which is why the third lists nothing as gone when it adds the
    // long one. The fourth then relies on padding left by that growth. An expected line reads
    // level, targets, name: tlevel "-|" plus "|GENRE=Jazz" gives "-||GENRE=Jazz", with no targets.
    // The native name has no level even in the mkvpropedit file.
    std::vector<step> steps = {
        {"a title of the same length, in place", R"({"tags":{"genre":"Rock"}})",
         {tlevel + "|GENRE=Jazz"}, {tlevel + "|GENRE=Rock"}, true},
        {"shrink: a key removed, in place", R"({"tags":{"comment":null}})",
         {tlevel + "|COMMENT=" + (ff ? "hello" : "a comment")}, {}, true},
        {"grow past the room", R"({"tags":{"comment":")" + long_comment + R"("}})",
         {}, {(ff ? "-|" : "30|") + std::string("|COMMENT=") + long_comment}},
        {"grow within the padding, in place", R"({"tags":{"mood":"calm"}})",
         {}, {(ff ? "-|" : "30|") + std::string("|MOOD=calm")}, true},
        {"a native name", R"({"native":{"MY_OTHER":"x"}})", {}, {"-||MY_OTHER=x"}},
    };
    if (m.pictures) {
      // The pictures array is the whole new list, so the front cover must be named with keep 0 or
      // it would be dropped. Pictures are not tags, hence the two empty lists, and elements_too is
      // set because Attachments is rewritten.
      steps.push_back({"a big back cover added", R"({"pictures":[{"keep":0},{"file":")" + big + R"(","type":4}]})",
                       {}, {}, false, true});
      // Two pictures exist by now, and listing just index 0 removes the back cover.
      steps.push_back({"the front cover alone again", R"({"pictures":[{"keep":0}]})", {}, {}, false, true});
    }
    run_steps(path, steps);
    const std::string json = read_all(path);
    // The mood and the long comment were set before the picture steps, so finding them here shows
    // that rewriting the attachments did not cost any tags.
    EXPECT_EQ(first_value(json, "mood"), "calm");
    EXPECT_EQ(first_value(json, "comment"), long_comment);
    if (m.pictures) {
      EXPECT_HAS(json, R"("pictures":[{"type":3,"mime":"image/jpeg")");
      EXPECT_EQ(json.find("back.png"), std::string::npos);
    }
    // ffprobe reads the new values; mkvpropedit still edits the file, and
    // its edit reads back.
    EXPECT_EQ(tools::ffprobe_tags(path)["mood"], "calm");
    // A second program must be able to change the file after our updates, which asks more of its
    // structure than reading does.
    ASSERT_TRUE(tools::sh("mkvpropedit -q " + q(path) + " --edit info --set title=Edited"));
    EXPECT_HAS(read_all(path), "\"segment_title\":\"Edited\"");
  }
}

TEST(MatroskaUpdate, TheTitleFollowsIntoTheSegmentInfoAndNewKeysFindTheirLevel) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string path = dir.file("t.mka");
  // ffmpeg keeps the title in Info alone.
  ASSERT_TRUE(tools::sh(ffmpeg + sine_input(2) + "-c:a libopus -metadata title=Old -metadata artist=A " + q(path)));
  EXPECT_EQ(first_value(read_all(path), "title"), "Old");
  // Each key takes a different route: title goes beside ffmpeg's artist in the Tag without a level
  // and also into Info, while albumartist and totaltracks have no place there and need a new Tag
  // at level 50, as ARTIST and TOTAL_PARTS.
  ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"New","albumartist":"Band","totaltracks":"9"}})"), 0)
      << id3_last_error();
  const std::string json = read_all(path);
  EXPECT_EQ(first_value(json, "title"), "New");
  EXPECT_HAS(json, "\"segment_title\":\"New\"");
  const auto simple = ask("simple", path);
  // Asks only that these lines are present, since ffmpeg adds tags of its own, such as the
  // encoder's.
  for (const char* line : {"-||TITLE=New", "50||ARTIST=Band", "50||TOTAL_PARTS=9", "-||ARTIST=A"})
    EXPECT_NE(std::find(simple.begin(), simple.end(), line), simple.end()) << line;
  // mkvinfo confirms the title in Info without going through our own reader.
  std::string info;
  ASSERT_TRUE(tools::sh("mkvinfo " + q(path), &info));
  EXPECT_HAS(info, "Title: New");
  // ffmpeg lets the last Tag win: the album's Tag goes first, so the
  // track's artist still shows.
  EXPECT_EQ(tools::ffprobe_tags(path)["artist"], "A");
  EXPECT_EQ(tools::ffprobe_tags(path)["title"], "New");
  expect_mkvinfo_clean(path);
}

// ---- refusals ----------------------------------------------------------------------------

struct damage_case {
  const char* what;
  // Writes the damaged file to path. The patched cases derive it from good; the live case ignores
  // good and encodes anew.
  std::function<bool(const std::string& good, const std::string& path)> make;
  const char* message;  // the start of the update's refusal
};

// Reading and writing are held to different standards: id3_read_all must still return a document
// for each of these files, while id3_update must fail with a message that names the cause and
// leave every byte as it was.
TEST(MatroskaUpdate, LiveAndDamagedFilesAreRefusedUntouched) {
  if (!have_tools()) return;
  scratch_dir dir;
  const std::string good = dir.file("good.mka");
  ASSERT_TRUE(tools::sh(ffmpeg + sine_input(2) + "-c:a libopus -metadata artist=a " + q(good)));
  // Patches the size of the Tags element (after its four ID bytes) so that
  // it runs past the Segment, or cuts the file.
  const std::string patch = R"(
import sys
src, dst, what = sys.argv[1:4]
d = bytearray(open(src, 'rb').read())
if what == 'tags-size':
    i = d.rfind(bytes([0x12, 0x54, 0xC3, 0x67]))  # the element, not its SeekHead entry
    d[i + 4:i + 6] = bytes([0x7F, 0xF0])
elif what == 'cut':
    d = d[:len(d) * 2 // 3]
elif what == 'seek':
    i = d.find(bytes([0x53, 0xAC]))
    d[i + 3] ^= 0x40
open(dst, 'wb').write(d)
)";
  // Builds a maker for one kind of damage. The name is captured by value because it is a parameter
  // that ends with this call, while the script is captured by reference and outlives the cases.
  // For tags-size, the bytes 7F F0 are a two-byte size: without the marker bit 0x40 they read
  // 0x3FF0, or 16368 bytes. For seek, offset 3 skips the two ID bytes and a one-byte size to reach
  // the position itself.
  auto patched = [&](const char* what) {
    return [&, what](const std::string& g, const std::string& p) { return tools::python(patch, {g, p, what}); };
  };
  const damage_case cases[] = {
      {"a live WebM (a Segment and Clusters of unknown size)",
       [&](const std::string&, const std::string& p) {
         // Writing to standard output matters as much as -live 1: a pipe cannot be rewound, so
         // ffmpeg has no way to go back and fill in the sizes. With no file name to go by, -f webm
         // names the format.
         return tools::sh(ffmpeg + sine_input(1) + "-c:a libopus -f webm -live 1 - > " + q(p));
       },
       "cannot update: live Matroska stream"},
      {"a Tags element past the Segment", patched("tags-size"), "cannot update: damaged file: "},
      {"the file cut short", patched("cut"), "cannot update: damaged file: the Segment runs past"},
      {"a SeekHead entry pointing elsewhere", patched("seek"), "cannot update: damaged file: "},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same name is used for each case, so each one overwrites the last and the directory count
    // at the end of the loop stays fixed.
    const std::string path = dir.file("bad.mka");
    ASSERT_TRUE(c.make(good, path));
    const bytes before = read_file(path);
    // Calls the library directly to test for null, so the returned string has to be released here
    // with id3_free_string.
    char* json = id3_read_all(path.c_str());
    ASSERT_NE(json, nullptr) << id3_last_error();  // read as far as it goes
    id3_free_string(json);
    EXPECT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"new"}})"), -1);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the cases
    // give just the beginning of the message.
    EXPECT_EQ(std::string(id3_last_error()).rfind(c.message, 0), 0u) << id3_last_error();
    EXPECT_EQ(read_file(path), before);
    // The two are good.mka and bad.mka.
    EXPECT_EQ(testutil::list_dir(dir.path()).size(), 2u);  // no temporary file left
  }
}

}  // namespace
