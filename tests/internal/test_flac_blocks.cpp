// Tests of the lossless FLAC side (flac_blocks.cpp, vorbis_comments.cpp):
// the chain read into the document, the fetch that reads only what the
// document shows, and update plans that keep every block and comment they
// do not change. Byte fixtures first, then files made by flac, metaflac and
// mutagen and checked by the same tools after a plan is applied.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mirelune_id3.h"
#include "base/bytes.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"
#include "flac_builder.h"
#include "formats/flac/flac_layout.h"
#include "id3_builder.h"
#include "plan_testutil.h"
#include "testutil.h"
#include "tools.h"
#include "tags/vorbis/vorbis_comments.h"

namespace {

using namespace flacb;
using mirelune::lossless::change_set;
using mirelune::lossless::document;
using mirelune::lossless::field;
using mirelune::lossless::field_change;
using mirelune::lossless::head_plan;
using mirelune::lossless::picture_change;
using mirelune::lossless::tag_member;
using testutil::bytes;
using testutil::str_bytes;
namespace ll = mirelune::lossless;

// ---- helpers -----------------------------------------------------------------

document read_doc(const bytes& img, int want = -1, int* rc_out = nullptr) {
  return plantest::read_copy(ll::flac_read_all, img, rc_out, want);
}

// The result is the planner's own: 0 when a plan was made, -1 when the change or the file was
// refused, with the reason then in id3_last_error().
int plan_of(const bytes& img, const change_set& cs, head_plan* plan) {
  return plantest::plan_copy(ll::flac_plan_update, img, cs, plan);
}

using plantest::applied;
using plantest::member;

// "key=v1|v2 key2=..." of a field list, in order.
std::string fields_text(const std::vector<field>& fs) {
  // The text holds both the order of the fields and the order of the values inside each, so one
  // string comparison checks both. Keys title with T and artist with A and B give "title=T
  // artist=A|B".
  std::string out;
  for (const field& f : fs) {
    if (!out.empty()) out += " ";
    out += f.key + "=";
    // A binary field has no text to show, so its size stands in for the values: the comment JUNK,
    // four bytes with no '=', comes out as "JUNK={binary:4}".
    if (f.binary) {
      out += "{binary:" + std::to_string(f.binary_bytes) + "}";
      continue;
    }
    for (size_t i = 0; i < f.values.size(); i++) out += (i ? "|" : "") + f.values[i];
  }
  return out;
}

// Fills just the `tags` part of a change set: first the keys that get new values, then the keys to
// remove, told apart by the second member of field_change. Native fields, pictures and options
// have to be set on the result by hand, as several tests below do.
change_set set(std::vector<std::pair<std::string, std::vector<std::string>>> tags,
               std::vector<std::string> removed = {}) {
  change_set cs;
  for (auto& [k, v] : tags) cs.tags.push_back(field_change{k, false, v});
  for (auto& k : removed) cs.tags.push_back(field_change{k, true, {}});
  return cs;
}

// A picture kept by its index.
picture_change keep(size_t index) {
  // The index counts the pictures as the document lists them, in file order, and that list takes
  // in pictures held inside comments as well as PICTURE blocks.
  picture_change p;
  p.keep = true;
  p.index = index;
  return p;
}

// The blocks of an image: type, last flag and body.
struct blk {
  uint8_t type;
  bool last;
  bytes body;
  bool operator==(const blk&) const = default;
};
// A second, very small parser of the chain that shares no walking code with the planner or the
// reader, so their output is checked against something independent. It does not look for "fLaC"
// and expects the caller to pass a FLAC image.
std::vector<blk> blocks_of(const bytes& img, size_t* audio = nullptr) {
  std::vector<blk> out;
  // The chain starts behind the four bytes of "fLaC". With an ID3v2 tag in front, its ten-byte
  // header and the synchsafe size stored at offset 6 are added to that.
  size_t pos = 4;
  if (img.size() > 10 && std::memcmp(img.data(), "ID3", 3) == 0)
    pos += 10 + mirelune::load_synchsafe(img.data() + 6);
  while (pos + 4 <= img.size()) {
    // A block header is four bytes: the last flag in the top bit, the type in the low seven bits,
    // then a 24-bit big-endian length that does not count the header itself.
    const size_t len = mirelune::load_be(img.data() + pos + 1, 3);
    // A block that runs past the image is left out of the list, and `pos` stays at its header, so
    // a truncated chain gives the whole blocks before the cut.
    if (pos + 4 + len > img.size()) break;
    out.push_back({uint8_t(img[pos] & 0x7f), bool(img[pos] & 0x80),
                   bytes(img.begin() + long(pos + 4), img.begin() + long(pos + 4 + len))});
    pos += 4 + len;
    // Without this stop the audio bytes would be taken for further block headers.
    if (out.back().last) break;
  }
  // After a whole chain this is the offset of the first audio byte, counted from the start of the
  // image and so including any ID3v2 tag in front.
  if (audio) *audio = pos;
  return out;
}

// A list that does not parse marks the test as failed but does not stop it; the caller still gets
// whatever comments were read.
std::vector<std::string> comments_of(const bytes& body, std::string* vendor = nullptr) {
  ll::vorbis::comment_list list;
  EXPECT_TRUE(ll::vorbis::parse_comments(body.data(), body.size(), &list));
  if (vendor) *vendor = list.vendor;
  return list.comments;
}

// The pointer goes into the caller's vector, so it lives no longer than that vector. Calling this
// on a temporary list, as some tests do, works because `->body` is used up before the full
// expression ends. Null means there is no such block, so a test that is not sure of the block
// should assert first.
const blk* first_of(const std::vector<blk>& bs, uint8_t type) {
  for (const auto& b : bs)
    if (b.type == type) return &b;
  return nullptr;
}

// The first bytes of a PNG: signature and IHDR with the size.
bytes png_head(uint32_t w, uint32_t h) {
  // 33 bytes in all: 8 of signature, 4 of length, 4 of name, 13 of IHDR data and 4 where the
  // checksum goes. The checksum is left zero, so this is enough to read a width and height from
  // but is not a picture to decode.
  return testutil::cat({bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, testutil::be(13, 4),
                        str_bytes("IHDR"), testutil::be(w, 4), testutil::be(h, 4),
                        bytes{8, 2, 0, 0, 0}, testutil::be(0, 4)});
}

// Filler and not a real cue sheet: the tests need a body that must come through an update byte for
// byte, whatever it holds.
bytes cuesheet_like() { return bytes(396, 0x5a); }

// A file with one block of each kind around a comment list.
bytes rich_file(const std::vector<std::string>& comments, size_t pad = 200) {
  // Seven blocks, with the last flag on the padding. The comment list sits in the middle, so an
  // update has to copy blocks on both sides of it. The default 200 bytes of padding leave room for
  // small edits without moving the audio.
  return flac({streaminfo(), seektable(3), application("TEST", str_bytes("app data")),
               vorbis_comment(comments), block(t_cuesheet, cuesheet_like()),
               picture_block("image/png", png_head(2, 3)), padding(pad, true)},
              audio(300));
}

// ---- reading -----------------------------------------------------------------

TEST(FlacRead, AliasesMultiValuesAndNative) {
  // `tags` and `native` are written in the form fields_text gives, so an empty string means that
  // the list must be empty.
  struct read_case {
    const char* name;
    std::vector<std::string> comments;
    std::string tags, native;
  };
  // The string literals with "\xff" and "\xbd" are split in two before a following letter b,
  // because a hex escape takes in every hex digit after it and would otherwise swallow that b. In
  // the expected text U+FFFD is the three bytes EF BF BD, one such character for each bad byte
  // here.
  const read_case cases[] = {
      {"spellings and case",
       {"title=T", "Artist=A", "ARTIST=B", "ALBUM ARTIST=X", "YEAR=2001", "ORGANIZATION=L",
        "PUBLISHER=P", "encoded-by=E", "KEY=Am", "UNSYNCEDLYRICS=la"},
       "title=T artist=A|B albumartist=X date=2001 label=L|P encodedby=E initialkey=Am lyrics=la",
       ""},
      {"both album artist spellings with one value show it once",
       {"ALBUMARTIST=X", "ALBUM ARTIST=X"}, "albumartist=X", ""},
      {"both album artist spellings with different values show both",
       {"ALBUMARTIST=X", "ALBUM ARTIST=Y"}, "albumartist=X|Y", ""},
      {"number with total inside",
       {"TRACKNUMBER=3/12", "DISCNUMBER=1/2"},
       "tracknumber=3 totaltracks=12 discnumber=1 totaldiscs=2", ""},
      {"a total field wins over the one inside",
       {"TRACKNUMBER=3/12", "TOTALTRACKS=14", "DISCNUMBER=1", "DISCTOTAL=2"},
       "tracknumber=3 totaltracks=14 discnumber=1 totaldiscs=2", ""},
      {"unknown fields by upper-cased name, every value",
       {"My Field=x", "MY FIELD=y", "VERSION=remix", "RATING:me@x=5"}, "",
       "MY FIELD=x|y VERSION=remix RATING:ME@X=5"},
      {"recording id and families",
       {"MUSICBRAINZ_TRACKID=abc", "COMMENT=c", "COMMENT:Rip=r", "PERFORMER:guitar=G"},
       "musicbrainz_recordingid=abc comment=c comment:Rip=r performer:guitar=G", ""},
      {"invalid UTF-8 becomes U+FFFD", {"TITLE=a\xff" "b", "X\xc3=1"}, "title=a\xef\xbf\xbd" "b",
       "X\xef\xbf\xbd=1"},
      {"a comment without '=' is shown by size", {"JUNK"}, "", "JUNK={binary:4}"},
      {"performers with a role in parentheses; a plain one is native",
       {"PERFORMER=Ann (guitar)", "PERFORMER=Bob", "performer=Cy (guitar)", "PERFORMER:drums=Di"},
       "performer:guitar=Ann|Cy performer:drums=Di", "PERFORMER=Bob"},
      {"a picture comment that does not decode is shown by size", {"METADATA_BLOCK_PICTURE=!!"}, "",
       "METADATA_BLOCK_PICTURE={binary:2}"},
      {"the old base64 cover is shown by size", {"coverart=QUJD"}, "", "COVERART={binary:4}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const document d = read_doc(flac({streaminfo(), vorbis_comment(c.comments, true)}, audio(8)));
    EXPECT_EQ(d.format, "flac");
    // Both lists are compared in each case, so a comment that lands in the wrong one, or in both,
    // fails even when its value is right.
    EXPECT_EQ(fields_text(d.tags), c.tags);
    EXPECT_EQ(fields_text(d.native), c.native);
  }
}

TEST(FlacRead, TagMembers) {
  const bytes img = rich_file({"TITLE=x"}, 77);
  const document d = read_doc(img);
  // "bytes" covers everything in front of the audio, with the "fLaC" marker and the block headers
  // counted in, which is what blocks_of reports here.
  size_t audio_at = 0;
  blocks_of(img, &audio_at);
  EXPECT_EQ(member(d, "kind"), "vorbis");
  EXPECT_EQ(member(d, "vendor"), "test");
  EXPECT_EQ(member(d, "bytes"), std::to_string(audio_at));
  EXPECT_EQ(member(d, "padding"), "77");
  EXPECT_EQ(member(d, "blocks"), "7");
  EXPECT_EQ(member(d, "id3"), "(none)");
  // The five are kind, vendor, bytes, padding and blocks. The count makes sure that a clean file
  // without an ID3 tag gets no further members such as damage or id3.
  ASSERT_EQ(d.tag.size(), 5u);
  EXPECT_EQ(d.tag[0].name, "kind");
}

TEST(FlacRead, PicturesInFileOrder) {
  const bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 2, 0xff, 0xc0, 0, 11, 8, 0, 9, 0, 7, 3, 1, 1, 1};
  // The zeros at the end are the width and height stored in the picture fields. With no size
  // there, the reader has to take it from the picture's own header, here 5 by 6.
  const bytes embedded = picture_body("image/png", png_head(5, 6), 4, "back", 0, 0);
  const bytes img = flac({streaminfo(), block(t_picture, picture_body("image/jpeg", jpeg, 3, "front")),
                          vorbis_comment({"TITLE=t", "METADATA_BLOCK_PICTURE=" + base64(embedded)}),
                          block(t_picture, picture_body("", png_head(33, 44), 18, "", 0, 0), true)},
                         audio(8));
  // The second argument asks for the data of picture 1. The other pictures are described, sizes
  // included, but their data stays empty.
  const document d = read_doc(img, 1);
  ASSERT_EQ(d.pictures.size(), 3u);
  struct want {
    int type;
    const char* mime;
    const char* desc;
    uint32_t w, h;
    size_t bytes;
  };
  // The first picture shows 640 by 480 although its JPEG bytes say 7 by 9: a size stored in the
  // block wins over the one in the data. The third has an empty MIME type in its block and gets
  // image/png from its bytes.
  const want wants[] = {{3, "image/jpeg", "front", 640, 480, jpeg.size()},
                        {4, "image/png", "back", 5, 6, png_head(5, 6).size()},
                        {18, "image/png", "", 33, 44, png_head(33, 44).size()}};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.pictures[i].type, wants[i].type);
    EXPECT_EQ(d.pictures[i].mime, wants[i].mime);
    EXPECT_EQ(d.pictures[i].description, wants[i].desc);
    EXPECT_EQ(d.pictures[i].width, wants[i].w);
    EXPECT_EQ(d.pictures[i].height, wants[i].h);
    EXPECT_EQ(d.pictures[i].bytes, wants[i].bytes);
    EXPECT_EQ(d.pictures[i].data.empty(), i != 1);
  }
  const bytes png = png_head(5, 6);
  EXPECT_EQ(d.pictures[1].data, std::string(png.begin(), png.end()));
  // The picture comment was turned into picture 1, so it must not show up again among the tags or
  // the native fields.
  EXPECT_EQ(fields_text(d.tags), "title=t");
  EXPECT_EQ(fields_text(d.native), "");
  // A JPEG without a size in the block shows the SOF's.
  const document j = read_doc(flac({streaminfo(), block(t_picture, picture_body("image/jpeg", jpeg, 3, "", 0, 0), true)}));
  ASSERT_EQ(j.pictures.size(), 1u);
  // An SOF segment stores the height before the width, so the bytes 0, 9, 0, 7 in `jpeg` mean 7
  // wide and 9 high. Swapping the two would still look plausible, which is why the numbers differ.
  EXPECT_EQ(j.pictures[0].width, 7u);
  EXPECT_EQ(j.pictures[0].height, 9u);
}

TEST(FlacRead, APictureShowsTheTypeItsBytesHave) {
  // A label its bytes contradict gives way to their type, in a PICTURE
  // block and in a picture comment; a new picture is written so.
  const bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 2, 0xff, 0xd9};
  // Both labels name a real picture type, just not the one the data has: JPEG bytes called PNG in
  // the block, PNG bytes called GIF in the comment.
  const bytes img = flac({streaminfo(), block(t_picture, picture_body("image/png", jpeg, 3, "a")),
                          vorbis_comment({"METADATA_BLOCK_PICTURE=" +
                                          base64(picture_body("image/gif", png_head(2, 2), 4, "b"))}, true)},
                         audio(8));
  const document d = read_doc(img);
  ASSERT_EQ(d.pictures.size(), 2u);
  EXPECT_EQ(d.pictures[0].mime, "image/jpeg");
  EXPECT_EQ(d.pictures[1].mime, "image/png");
  // The writing side takes the same decision: the caller's "image/png" is replaced by the type of
  // the JPEG bytes when the body is built.
  picture_change pc;
  pc.data.assign(jpeg.begin(), jpeg.end());
  pc.mime = "image/png";
  const std::string body = ll::vorbis::build_picture_body(pc);
  ll::picture_info back;
  ASSERT_TRUE(ll::vorbis::read_picture_body(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &back, false));
  // A picture body begins with a four-byte type and a four-byte MIME length, so the MIME text
  // starts at offset 8; "image/jpeg" is ten characters long.
  EXPECT_EQ(body.substr(8, 10), "image/jpeg");
}

TEST(FlacRead, ChainEndsKeepWhatWasRead) {
  // `blocks` counts the blocks that were taken before the walk ended. A block that is refused or
  // runs past the file is not counted, while one that lies whole in the file but has a damaged
  // body is.
  struct end_case {
    const char* name;
    bytes img;
    std::string tags;
    size_t blocks;
    std::string damage;  // the document's "damage", "(none)" for none
  };
  // Cutting bytes off the whole file makes the last block too long for it, which ends the chain at
  // that block. Cutting the body before block() wraps it gives a header with a correct length
  // around contents that run out early, so the chain itself is whole and the damage is inside one
  // block.
  const end_case cases[] = {
      {"a second STREAMINFO ends the chain",
       flac({streaminfo(), vorbis_comment({"TITLE=a"}), streaminfo(), vorbis_comment({"ALBUM=b"}, true)}),
       "title=a", 2, "second STREAMINFO"},
      {"type 127 ends the chain",
       flac({streaminfo(), vorbis_comment({"TITLE=a"}), block(127, bytes(4)), vorbis_comment({"ALBUM=b"}, true)}),
       "title=a", 2, "invalid block type 127"},
      {"a block past the end", cut(flac({streaminfo(), vorbis_comment({"TITLE=a"}), vorbis_comment({"ALBUM=b"}, true)}), 2),
       "title=a", 2, "VORBIS_COMMENT block runs past the end of the file"},
      {"a picture past the end",
       cut(flac({streaminfo(), vorbis_comment({"TITLE=a"}), picture_block("image/png", bytes(50, 1), true)}), 10),
       "title=a", 2, "PICTURE block runs past the end of the file"},
      {"audio with no last block",
       flac({streaminfo(), vorbis_comment({"TITLE=a"})}, audio(20)), "title=a", 2, "no last block before the audio"},
      {"damaged comment list keeps the comments before the damage",
       flac({streaminfo(), block(t_vorbis_comment, cut(vc_body({"TITLE=a", "ALBUM=b"}), 1), true)}),
       "title=a", 2, "comment list past its VORBIS_COMMENT block"},
      {"a picture whose fields run past its block",
       flac({streaminfo(), vorbis_comment({"TITLE=a"}), block(t_picture, cut(picture_body("image/png", bytes(9, 1)), 3), true)}),
       "title=a", 3, "PICTURE block whose fields run past it"},
      {"a whole chain", flac({streaminfo(), vorbis_comment({"TITLE=a"}, true)}, audio(20)), "title=a", 2, "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const document d = read_doc(c.img);
    EXPECT_EQ(fields_text(d.tags), c.tags);
    EXPECT_EQ(member(d, "blocks"), std::to_string(c.blocks));
    // The comparison is on the whole text, so a change to the wording of a damage message has to
    // be made here too.
    EXPECT_EQ(member(d, "damage"), c.damage);
  }
}

TEST(FlacRead, Id3InFront) {
  const bytes stream = flac({streaminfo(), vorbis_comment({"TITLE=behind"}, true)}, audio(10));
  for (int major : {3, 4}) {
    SCOPED_TRACE(major);
    // The title in the ID3 tag differs from the one in the comments, so the next check shows that
    // the tag is reported by version and size but its fields are not mixed into the document.
    bytes tag = id3b::id3v2(major, {{"TIT2", id3b::latin1_text("id3 title")}}, {.padding = 20});
    const bytes img = testutil::cat({tag, stream});
    const document d = read_doc(img);
    EXPECT_EQ(fields_text(d.tags), "title=behind");
    EXPECT_EQ(member(d, "id3"), "id3v2." + std::to_string(major));
    // The size counts the whole tag: the ten-byte header, the frames and the 20 bytes of padding.
    EXPECT_EQ(member(d, "id3_bytes"), std::to_string(tag.size()));
  }
  int rc = 0;
  // An ID3v2 tag alone does not make a FLAC file: behind it the "fLaC" marker must follow, and
  // here plain audio bytes do.
  read_doc(id3b::id3v24({{"TIT2", id3b::latin1_text("x")}}, {.after = audio(20)}), -1, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(id3_last_error(), "not FLAC");
  // Three bytes are one too few for the marker, so the comparison with it must not read a fourth.
  read_doc(str_bytes("fLa"), -1, &rc);
  EXPECT_EQ(rc, -1);
}

// Every cut and every byte set to 0xFF: reading ends quietly with what it
// found, and a plan is made or refused, never over the image's end.
TEST(FlacRead, DamageSweep) {
  // The embedded picture has no stored size, so the sweep also runs through the base64 decoding
  // and the search for a size in the picture's bytes.
  const bytes emb = picture_body("image/png", png_head(3, 3), 4, "e", 0, 0);
  const bytes img = rich_file({"TITLE=x", "ARTIST=a", "TRACKNUMBER=1/2", "METADATA_BLOCK_PICTURE=" + base64(emb)}, 8);
  // Returns the reader's result alone. The plan may go either way on damaged input; if one is
  // made, its kept range must lie inside the image and run to its very end.
  auto probe = [](const bytes& b) {
    int rc = 0;
    read_doc(b, 0, &rc);
    head_plan p;
    // The new track number has to be merged with the total in "1/2", so the sweep also reaches the
    // code that rebuilds such a value from damaged comments.
    if (plan_of(b, set({{"title", {"y"}}, {"tracknumber", {"5"}}}), &p) == 0) {
      EXPECT_LE(p.keep_from, b.size());
      EXPECT_EQ(p.keep_to, b.size());
    }
    return rc;
  };
  // Both ends are included, from the empty image to the whole one. Up to three bytes the marker is
  // incomplete and the reader fails; from four bytes on it succeeds, even when nothing but "fLaC"
  // is left.
  for (size_t n = 0; n <= img.size(); n++) {
    SCOPED_TRACE(n);
    EXPECT_EQ(probe(bytes(img.begin(), img.begin() + long(n))), n < 4 ? -1 : 0);
  }
  // The sweep starts behind the marker, because a changed marker byte would simply make the image
  // something other than FLAC. Each round damages one byte of a fresh copy.
  for (size_t i = 4; i < img.size(); i++) {
    SCOPED_TRACE(i);
    bytes b = img;
    b[i] = 0xff;
    EXPECT_EQ(probe(b), 0);
  }
}

// ---- planning ----------------------------------------------------------------

const std::vector<std::string> many = {"TITLE=Old",      "ARTIST=A",       "ARTIST=B",
                                       "MY FIELD=keep",  "YEAR=1999",      "TRACKNUMBER=3/12",
                                       "Comment=c",      "ALBUM ARTIST=X", "ALBUMARTIST=X"};

TEST(FlacPlan, OneTitleKeepsEverythingElse) {
  const bytes img = rich_file(many);
  head_plan p;
  ASSERT_EQ(plan_of(img, set({{"title", {"New"}}}), &p), 0) << id3_last_error();
  EXPECT_FALSE(p.unchanged);
  // For FLAC the plan replaces the head and keeps everything from `keep_from` to the end of the
  // file.
  EXPECT_EQ(p.keep_to, img.size());
  size_t old_audio = 0, new_audio = 0;
  const auto old_b = blocks_of(img, &old_audio);
  const bytes out = applied(img, p);
  const auto new_b = blocks_of(out, &new_audio);
  EXPECT_EQ(p.keep_from, old_audio);
  // "New" is as long as "Old", so the comment block keeps its size and the padding has nothing to
  // make up for. PaddingAndAudioOffset below covers values that change length.
  EXPECT_EQ(new_audio, old_audio) << "the audio keeps its offset";
  EXPECT_EQ(bytes(out.begin() + long(new_audio), out.end()), bytes(img.begin() + long(old_audio), img.end()));
  ASSERT_EQ(new_b.size(), old_b.size());
  for (size_t i = 0; i < old_b.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(new_b[i].type, old_b[i].type);
    // The flag must be on the final block and on no other: a reader would stop early at one set
    // too soon, and run on into the audio if none were set.
    EXPECT_EQ(new_b[i].last, i + 1 == new_b.size());
    if (old_b[i].type != t_vorbis_comment && old_b[i].type != t_padding) {
      EXPECT_EQ(new_b[i].body, old_b[i].body);
    }
  }
  // The list is compared in order and with its spelling, so an update that sorts the comments,
  // upper-cases "Comment" or merges the two album artist fields would fail here.
  std::vector<std::string> want = many;
  want[0] = "TITLE=New";
  std::string vendor;
  EXPECT_EQ(comments_of(first_of(new_b, t_vorbis_comment)->body, &vendor), want);
  // An existing vendor string is carried over. Only a file that has no comment block gets the
  // library's own, as NewCommentBlockAndId3 shows.
  EXPECT_EQ(vendor, "test");
}

TEST(FlacPlan, CommentEdits) {
  struct edit_case {
    const char* name;
    change_set cs;
    std::vector<std::string> want;
  };
  // Native changes name the comment field itself and not a common key, so they go in a list of
  // their own that set() does not fill. The lower-case "my field" has to find "MY FIELD".
  change_set native_cs;
  native_cs.native.push_back({"my field", true, {}});
  native_cs.native.push_back({"NEW ONE", false, {"n"}});
  // Each `want` is the full comment list after the edit of `many`. Setting albumartist to Z, for
  // instance, puts Z into "ALBUM ARTIST", the first of the two spellings, and drops "ALBUMARTIST";
  // setting date writes into the existing YEAR. A track number of 4 turns 3/12 into 4/12, and a
  // total of 13 turns it into 3/13, because the file keeps both in one comment.
  const edit_case cases[] = {
      {"several values take the first place, the others go",
       set({{"artist", {"C", "D", "E"}}}),
       {"TITLE=Old", "ARTIST=C", "ARTIST=D", "ARTIST=E", "MY FIELD=keep", "YEAR=1999", "TRACKNUMBER=3/12",
        "Comment=c", "ALBUM ARTIST=X", "ALBUMARTIST=X"}},
      {"the first spelling is kept, the aliases go",
       set({{"albumartist", {"Z"}}, {"date", {"2024"}}}),
       {"TITLE=Old", "ARTIST=A", "ARTIST=B", "MY FIELD=keep", "YEAR=2024", "TRACKNUMBER=3/12",
        "Comment=c", "ALBUM ARTIST=Z"}},
      {"removal takes every spelling", set({}, {"albumartist", "artist", "comment"}),
       {"TITLE=Old", "MY FIELD=keep", "YEAR=1999", "TRACKNUMBER=3/12"}},
      {"new keys are appended under their own name",
       set({{"totaldiscs", {"2"}}, {"label", {"L"}}, {"musicbrainz_trackid", {"id"}}}),
       {"TITLE=Old", "ARTIST=A", "ARTIST=B", "MY FIELD=keep", "YEAR=1999", "TRACKNUMBER=3/12", "Comment=c",
        "ALBUM ARTIST=X", "ALBUMARTIST=X", "DISCTOTAL=2", "LABEL=L", "MUSICBRAINZ_TRACKID=id"}},
      {"native by name in any case", native_cs,
       {"TITLE=Old", "ARTIST=A", "ARTIST=B", "YEAR=1999", "TRACKNUMBER=3/12", "Comment=c", "ALBUM ARTIST=X",
        "ALBUMARTIST=X", "NEW ONE=n"}},
      {"a number keeps the total inside it", set({{"tracknumber", {"4"}}}),
       {"TITLE=Old", "ARTIST=A", "ARTIST=B", "MY FIELD=keep", "YEAR=1999", "TRACKNUMBER=4/12", "Comment=c",
        "ALBUM ARTIST=X", "ALBUMARTIST=X"}},
      {"a total inside the number is rebuilt", set({{"totaltracks", {"13"}}}),
       {"TITLE=Old", "ARTIST=A", "ARTIST=B", "MY FIELD=keep", "YEAR=1999", "TRACKNUMBER=3/13", "Comment=c",
        "ALBUM ARTIST=X", "ALBUMARTIST=X"}},
      {"removing the total inside the number", set({}, {"totaltracks"}),
       {"TITLE=Old", "ARTIST=A", "ARTIST=B", "MY FIELD=keep", "YEAR=1999", "TRACKNUMBER=3", "Comment=c",
        "ALBUM ARTIST=X", "ALBUMARTIST=X"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes img = rich_file(many);
    head_plan p;
    ASSERT_EQ(plan_of(img, c.cs, &p), 0) << id3_last_error();
    const auto bs = blocks_of(applied(img, p));
    // The block is looked up before it is used, so that a plan that lost the comments ends the
    // test with a message and not with a crash.
    ASSERT_NE(first_of(bs, t_vorbis_comment), nullptr);
    EXPECT_EQ(comments_of(first_of(bs, t_vorbis_comment)->body), c.want);
  }
  // Performers: the role stays in parentheses, a plain PERFORMER is native.
  {
    const bytes img = flac({streaminfo(), vorbis_comment({"PERFORMER=Ann (guitar)", "PERFORMER=Bob",
                                                          "PERFORMER=Cy (guitar)"}, true)});
    // "performer:Guitar" matches the role "(guitar)" in any case, so Dee takes Ann's place and
    // Cy's comment goes, with the role now spelled as in the request. There were no drums, so Eve
    // is appended.
    change_set cs = set({{"performer:Guitar", {"Dee"}}, {"performer:drums", {"Eve"}}});
    // Removing the native PERFORMER takes out Bob, the one without a role, and leaves alone those
    // that belong to a performer key.
    cs.native.push_back({"PERFORMER", true, {}});
    head_plan p;
    ASSERT_EQ(plan_of(img, cs, &p), 0) << id3_last_error();
    EXPECT_EQ(comments_of(first_of(blocks_of(applied(img, p)), t_vorbis_comment)->body),
              (std::vector<std::string>{"PERFORMER=Dee (Guitar)", "PERFORMER=Eve (drums)"}));
  }
  // A total field keeps the spelling the file uses.
  const bytes img = flac({streaminfo(), vorbis_comment({"TRACKNUMBER=1", "TOTALTRACKS=9"}, true)});
  head_plan p;
  // The total has a comment of its own here, so the number is written as a plain 2 and not as
  // 2/10.
  ASSERT_EQ(plan_of(img, set({{"totaltracks", {"10"}}, {"tracknumber", {"2"}}}), &p), 0);
  EXPECT_EQ(comments_of(first_of(blocks_of(applied(img, p)), t_vorbis_comment)->body),
            (std::vector<std::string>{"TRACKNUMBER=2", "TOTALTRACKS=10"}));
}

TEST(FlacPlan, DescriptionsKeepTheirCase) {
  // The description lives in the field name as given: names compare in
  // any case, so two spellings of one description are two keys, each
  // edited on its own, as two ID3 frames would be.
  const bytes img = flac({streaminfo(), vorbis_comment({"COMMENT:NOTES=upper", "lyrics:Verse=la"}, true)});
  const document d = read_doc(img);
  EXPECT_EQ(fields_text(d.tags), "comment:NOTES=upper lyrics:Verse=la");
  head_plan p;
  // "Notes" differs from the file's "NOTES" in case alone, yet it is a different key and is
  // appended. "lyrics:Verse" matches exactly and is changed in place, keeping its lower-case
  // prefix, while the new Chorus gets the upper-case "LYRICS:".
  ASSERT_EQ(plan_of(img, set({{"comment:Notes", {"mixed"}}, {"lyrics:Verse", {"lu"}}, {"lyrics:Chorus", {"li"}}}),
                    &p),
            0)
      << id3_last_error();
  const bytes out = applied(img, p);
  EXPECT_EQ(comments_of(first_of(blocks_of(out), t_vorbis_comment)->body),
            (std::vector<std::string>{"COMMENT:NOTES=upper", "lyrics:Verse=lu", "COMMENT:Notes=mixed",
                                      "LYRICS:Chorus=li"}));
  // On reading, the part before the colon is the common key whatever its case in the file, and the
  // part after it comes back unchanged.
  EXPECT_EQ(fields_text(read_doc(out).tags),
            "comment:NOTES=upper lyrics:Verse=lu comment:Notes=mixed lyrics:Chorus=li");
}

TEST(FlacPlan, NothingToWrite) {
  const bytes img = rich_file(many);
  // Three ways to ask for nothing: no changes at all, a value the file already has, and the
  // removal of a key it does not have.
  const change_set none[] = {change_set{}, set({{"title", {"Old"}}}), set({}, {"nosuchkey"})};
  for (const auto& cs : none) {
    head_plan p;
    ASSERT_EQ(plan_of(img, cs, &p), 0);
    EXPECT_TRUE(p.unchanged);
    // An unchanged plan must leave the image as it is, padding included, and not a rebuilt copy
    // that merely means the same.
    EXPECT_EQ(applied(img, p), img);
  }
}

TEST(FlacPlan, Pictures) {
  const bytes a = picture_body("image/png", png_head(1, 1), 3, "a");
  const bytes b = picture_body("image/png", png_head(2, 2), 4, "b");
  const bytes img = flac({streaminfo(), block(t_picture, a), vorbis_comment({"TITLE=t"}),
                          block(t_picture, b), padding(10, true)},
                         audio(50));
  change_set cs;
  // With this flag the list is the complete new set of pictures, in its new order: what it does
  // not name is removed. Without it the list has no say and the file's pictures stay, as in
  // OneTitleKeepsEverythingElse.
  cs.has_pictures = true;
  cs.pictures.push_back(keep(1));
  // Neither a MIME type nor a size is given, so both have to be found in the PNG bytes; the checks
  // on picture 1 further down expect image/png and a width of 7.
  picture_change fresh;
  const bytes png = png_head(7, 8);
  fresh.data.assign(png.begin(), png.end());
  fresh.type = 5;
  fresh.description = "new";
  cs.pictures.push_back(fresh);
  cs.pictures.push_back(keep(0));
  head_plan p;
  ASSERT_EQ(plan_of(img, cs, &p), 0) << id3_last_error();
  const bytes out = applied(img, p);
  const auto bs = blocks_of(out);
  std::vector<uint8_t> types;
  for (const auto& x : bs) types.push_back(x.type);
  // All the pictures are now together where the first one stood, in front of the comments,
  // although picture b used to come after them.
  EXPECT_EQ(types, (std::vector<uint8_t>{t_streaminfo, t_picture, t_picture, t_picture, t_vorbis_comment, t_padding}));
  // A kept picture is its old body copied byte for byte, not fields that were parsed and written
  // again.
  EXPECT_EQ(bs[1].body, b);
  EXPECT_EQ(bs[3].body, a);
  const document d = read_doc(out);
  ASSERT_EQ(d.pictures.size(), 3u);
  EXPECT_EQ(d.pictures[1].type, 5);
  EXPECT_EQ(d.pictures[1].mime, "image/png");
  EXPECT_EQ(d.pictures[1].description, "new");
  EXPECT_EQ(d.pictures[1].width, 7u);

  // An empty list removes them all; an index past the list is refused.
  cs.pictures.clear();
  // The flag is still set from above, so the empty list means "no pictures" and not "no change".
  ASSERT_EQ(plan_of(img, cs, &p), 0);
  EXPECT_EQ(read_doc(applied(img, p)).pictures.size(), 0u);
  // The image has pictures 0 and 1, so 2 is the first index out of range.
  cs.pictures.push_back(keep(2));
  EXPECT_EQ(plan_of(img, cs, &p), -1);

  // Pictures inside the comments become blocks when the list is given.
  const bytes emb = flac({streaminfo(), vorbis_comment({"TITLE=t", "METADATA_BLOCK_PICTURE=" + base64(a)}, true)});
  // Index 0 is the picture inside the comment. Its comment disappears from the list and its
  // decoded body becomes a PICTURE block right after the comments.
  cs.pictures = {keep(0)};
  ASSERT_EQ(plan_of(emb, cs, &p), 0) << id3_last_error();
  const auto eb = blocks_of(applied(emb, p));
  // "At least" three, because the file had no padding and the plan may add a block of it at the
  // end.
  ASSERT_GE(eb.size(), 3u);
  EXPECT_EQ(comments_of(eb[1].body), std::vector<std::string>{"TITLE=t"});
  EXPECT_EQ(eb[2].type, t_picture);
  EXPECT_EQ(eb[2].body, a);
}

TEST(FlacPlan, PaddingAndAudioOffset) {
  struct pad_case {
    const char* name;
    size_t old_pad;
    std::string title;  // replaces "TITLE=ab"
    bool same_offset;
    size_t new_pad;  // body bytes of the new PADDING block, or npos for none
  };
  // npos does two jobs: as `old_pad` the file starts without a PADDING block, as `new_pad` the
  // result must not have one.
  const size_t none = std::string::npos;
  // Fresh padding for these small files is the floor of the policy.
  const size_t fresh = size_t(mirelune::lossless::fresh_padding(200));
  // "TITLE=ab" with 10 bytes of padding has 14 bytes to spare, since the padding's own four-byte
  // header can go too. One letter fewer makes the padding 11, four more make it 6. Sixteen letters
  // are 14 more and use up the room exactly. Fourteen letters leave a gap of 2, too small for a
  // block header, so the audio has to move; forty letters do not fit at all. Without padding, even
  // one byte less leaves a gap that cannot be filled.
  const pad_case cases[] = {
      {"shrinking grows the padding", 10, "a", true, 11},
      {"growing eats the padding", 10, "abcdef", true, 6},
      {"an exact fit needs no padding block", 10, std::string(16, 'x'), true, none},
      {"a gap of one to three bytes cannot be padded", 10, std::string(14, 'x'), false, fresh},
      {"too little room gets fresh padding", 10, std::string(40, 'x'), false, fresh},
      {"no padding before and one byte less", none, "a", false, fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last flag goes on the comment block if no padding follows it, otherwise on the padding,
    // so the starting image is a valid chain either way.
    std::vector<bytes> bl = {streaminfo(), vorbis_comment({"TITLE=ab"}, c.old_pad == none)};
    if (c.old_pad != none) bl.push_back(padding(c.old_pad, true));
    const bytes img = flac(bl, audio(40));
    head_plan p;
    ASSERT_EQ(plan_of(img, set({{"title", {c.title}}}), &p), 0) << id3_last_error();
    size_t old_audio = 0, new_audio = 0;
    blocks_of(img, &old_audio);
    const auto bs = blocks_of(applied(img, p), &new_audio);
    EXPECT_EQ(new_audio == old_audio, c.same_offset);
    const blk* pad = first_of(bs, t_padding);
    if (c.new_pad == none) {
      EXPECT_EQ(pad, nullptr);
    } else {
      ASSERT_NE(pad, nullptr);
      EXPECT_EQ(pad->body.size(), c.new_pad);
    }
    // The block that ends up last varies, from padding to the comments themselves in the exact
    // fit, and the flag has to follow it.
    EXPECT_TRUE(bs.back().last);
  }
}

TEST(FlacPlan, NewCommentBlockAndId3) {
  const bytes bare = flac({streaminfo(), seektable(1), picture_block("image/png", png_head(1, 1), true)}, audio(30));
  head_plan p;
  ASSERT_EQ(plan_of(bare, set({{"title", {"T"}}}), &p), 0) << id3_last_error();
  const auto bs = blocks_of(applied(bare, p));
  // More blocks than the four checked here may follow, since this file had no padding to absorb
  // the new comment block.
  ASSERT_GE(bs.size(), 4u);
  EXPECT_EQ(bs[0].type, t_streaminfo);
  // The new comment block goes directly behind STREAMINFO, which has to stay first, and the other
  // blocks keep their order behind it.
  EXPECT_EQ(bs[1].type, t_vorbis_comment);
  std::string vendor;
  EXPECT_EQ(comments_of(bs[1].body, &vendor), std::vector<std::string>{"TITLE=T"});
  EXPECT_EQ(vendor, "mirelune-id3tag");
  EXPECT_EQ(bs[2].type, t_seektable);
  EXPECT_EQ(bs[3].type, t_picture);

  // An ID3v2 tag in front stays byte for byte, unless asked to go.
  const bytes tag = id3b::id3v24({{"TIT2", id3b::latin1_text("id3")}}, {.padding = 5});
  const bytes img = testutil::cat({tag, rich_file(many)});
  ASSERT_EQ(plan_of(img, set({{"title", {"New"}}}), &p), 0) << id3_last_error();
  bytes out = applied(img, p);
  EXPECT_EQ(bytes(out.begin(), out.begin() + long(tag.size())), tag);
  EXPECT_EQ(fields_text(read_doc(out).tags).substr(0, 9), "title=New");
  // The new title is as long as the old one, so neither the tag in front nor the audio behind has
  // a reason to move.
  EXPECT_EQ(out.size(), img.size());
  change_set strip;
  // Removing the ID3 tag is a change in itself: with no field edited the plan still must not come
  // back as unchanged.
  strip.options.strip_id3 = true;
  ASSERT_EQ(plan_of(img, strip, &p), 0);
  EXPECT_FALSE(p.unchanged);
  out = applied(img, p);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 4), str_bytes("fLaC"));
  EXPECT_EQ(read_doc(out).tags.size(), read_doc(img).tags.size());
}

TEST(FlacPlan, Refusals) {
  struct refuse_case {
    const char* name;
    bytes img;
    change_set cs;
    const char* message;
  };
  // A harmless edit shared by the cases where the file, and not the change, is the reason to
  // refuse.
  const change_set title = set({{"title", {"x"}}});
  // The first '=' in a comment ends its name, so "A=B" as a name would be read back as the field
  // A.
  change_set bad_native;
  bad_native.native.push_back({"A=B", false, {"x"}});
  // YEAR is one of the spellings of date. Setting it as a native field would go around the alias
  // handling, so the caller is sent to `tags`; the message shows the name in upper case.
  change_set common_native;
  common_native.native.push_back({"Year", false, {"1999"}});
  // Messages that start with "cannot update: damaged tag" are about the file; the others are about
  // the change or the format. In the 16 MiB case a block length has 24 bits, so 0xFFFFFF is the
  // largest body; the lyrics alone are 0x1000000 bytes, one more than that.
  const refuse_case cases[] = {
      {"block past the end", cut(flac({streaminfo(), vorbis_comment({"TITLE=a"}, true)}), 1), title,
       "cannot update: damaged tag: block past the end of the file"},
      {"no last flag before the audio", flac({streaminfo(), vorbis_comment({"TITLE=a"})}, audio(20)), title,
       "cannot update: damaged tag: no last block before the audio"},
      {"no last flag before the end", flac({streaminfo(), vorbis_comment({"TITLE=a"})}), title,
       "cannot update: damaged tag: no last block before the audio"},
      {"second STREAMINFO", flac({streaminfo(), streaminfo(), vorbis_comment({"TITLE=a"}, true)}), title,
       "cannot update: damaged tag: second STREAMINFO"},
      {"type 127", flac({streaminfo(), block(127, bytes(2)), vorbis_comment({"TITLE=a"}, true)}), title,
       "cannot update: damaged tag: invalid block type 127"},
      {"damaged comments",
       flac({streaminfo(), block(t_vorbis_comment, cut(vc_body({"TITLE=a"}), 2), true)}), title,
       "cannot update: damaged tag: comment block"},
      {"second comment block",
       flac({streaminfo(), vorbis_comment({"TITLE=a"}), vorbis_comment({"ALBUM=b"}, true)}), title,
       "cannot update: damaged tag: second VORBIS_COMMENT"},
      {"comments past 16 MiB", flac({streaminfo(true)}), set({{"lyrics", {std::string(0x1000000, 'x')}}}),
       "comment block too large for FLAC"},
      {"a native name a comment cannot carry", flac({streaminfo(true)}), bad_native,
       "not a Vorbis comment name: A=B"},
      {"a native name of a common key", flac({streaminfo(true)}), common_native,
       "YEAR is the common key date: set it under tags"},
      {"not FLAC", str_bytes("RIFF...."), title, "not FLAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    head_plan p;
    EXPECT_EQ(plan_of(c.img, c.cs, &p), -1);
    EXPECT_STREQ(id3_last_error(), c.message);
  }
}

// ---- bounded fetching --------------------------------------------------------

// What a fetch left out reads as zeros in the image, so bytes of the file
// that are never zero show what was read.
TEST(FlacFetch, ValuesReadOnlyPictureHeads) {
  testutil::scratch_dir dir;
  const std::string path = dir.file("big.flac");
  bytes noise(2'000'000);
  // The remainder is 0 to 254 and the 1 added to it gives 1 to 255, so no byte is zero and a zero
  // in the fetched image can only mean "not read". Byte 0 is 1 and byte 1 is 132.
  for (size_t i = 0; i < noise.size(); i++) noise[i] = uint8_t(1 + (i * 131 + (i >> 9)) % 255);
  const bytes big = testutil::cat({png_head(0, 0), noise});  // no size in the PNG either
  const bytes img = flac({streaminfo(), vorbis_comment({"TITLE=t"}),
                          block(t_picture, picture_body("image/png", big, 3, "d", 0, 0)),
                          picture_block("image/png", big, true)},
                         audio(100'000));
  testutil::write_file(path, img);
  size_t audio_at = 0;
  blocks_of(img, &audio_at);
  // Picture 1's header and fields before its data take 4 + 41 bytes.
  const size_t second_data = audio_at - big.size();
  // The 41 bytes are the type (4), the MIME length (4), "image/png" (9), the description length
  // (4), four numbers for size and colours (16) and the data length (4). With the 4-byte block
  // header that makes 45, and picture 0's data ends just before them.
  const size_t first_data = second_data - 45 - big.size();

  struct fetch_case {
    const char* name;
    ll::fetch_scope scope;
    // The index of the picture whose data is wanted whole, or -1 for none.
    int want;
    bool first_whole, second_whole;
  };
  const fetch_case cases[] = {
      {"values: heads and a prefix for the size", ll::fetch_scope::values, -1, false, false},
      {"values and the picture asked for", ll::fetch_scope::values, 1, false, true},
      {"everything: the whole chain", ll::fetch_scope::everything, -1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirelune::file_source src;
    ASSERT_EQ(src.open(path.c_str()), 0);
    ASSERT_TRUE(ll::flac_fetch_all(src, c.scope, c.want));
    const uint8_t* d = src.data();
    // Offset 100 lies behind the 33-byte PNG head and so in the noise, which is never zero. With
    // no size in the block, part of the data has to be fetched to look for one.
    EXPECT_EQ(d[first_data + 100], img[first_data + 100]) << "the size prefix is read";
    // A million bytes in is far beyond any prefix, so this byte is nonzero exactly when the whole
    // picture was fetched.
    EXPECT_EQ(d[first_data + 1'000'000] != 0, c.first_whole);
    EXPECT_EQ(d[second_data + 1'000'000] != 0, c.second_whole);
    EXPECT_EQ(d[audio_at + 50'000], 0) << "the audio is never read";
    document doc;
    // The reader gets an image with holes in it. It still reports the right number of bytes for
    // each picture, because that comes from the picture's length fields and not from the data.
    ASSERT_EQ(ll::flac_read_all(d, src.size(), &doc, c.want), 0);
    EXPECT_EQ(fields_text(doc.tags), "title=t");
    ASSERT_EQ(doc.pictures.size(), 2u);
    EXPECT_EQ(doc.pictures[0].description, "d");
    EXPECT_EQ(doc.pictures[0].bytes, big.size());
    if (c.want == 1) {
      EXPECT_EQ(doc.pictures[1].data, std::string(big.begin(), big.end()));
    }
    // A plan copies the blocks it keeps into the new head, so it is made only from the full fetch;
    // after a values fetch it would write zeros where picture data was left out. "u" is as long as
    // "t", so the file keeps its size even without padding.
    if (c.scope == ll::fetch_scope::everything) {
      head_plan p;
      ASSERT_EQ(ll::flac_plan_update(d, src.size(), set({{"title", {"u"}}}), &p), 0) << id3_last_error();
      EXPECT_EQ(applied(img, p).size(), img.size());
    }
  }
}

TEST(FlacFetch, PictureNumbersSkipDamagedBlocks) {
  testutil::scratch_dir dir;
  const std::string path = dir.file("p.flac");
  bytes broken = picture_body("image/png", png_head(1, 1));
  // Ten bytes hold the type, the MIME length and the first two letters of the type name, while the
  // length still promises nine.
  broken.resize(10);  // the MIME runs past the block
  const bytes second = testutil::cat({png_head(9, 9), bytes(100'000, 0x42)});
  // Of the three PICTURE blocks the first is broken and gets no number, so picture 1 is the third
  // block. The fetch and the reader number the pictures separately and have to agree: otherwise
  // the reader would show data the fetch had left out.
  testutil::write_file(path, flac({streaminfo(), block(t_picture, broken), picture_block("image/png", png_head(2, 2)),
                                   picture_block("image/png", second, true)},
                                  audio(10)));
  mirelune::file_source src;
  ASSERT_EQ(src.open(path.c_str()), 0);
  ASSERT_TRUE(ll::flac_fetch_all(src, ll::fetch_scope::values, 1));
  document d;
  ASSERT_EQ(ll::flac_read_all(src.data(), src.size(), &d, 1), 0);
  ASSERT_EQ(d.pictures.size(), 2u);
  // The 100,000 filler bytes are nonzero, so data that was not fetched, or the small picture in
  // its place, would differ.
  EXPECT_EQ(d.pictures[1].data, std::string(second.begin(), second.end()));
}

// ---- interop: files made by flac, metaflac and mutagen -------------------------

using tools::sh;
std::string q(const std::string& s) { return testutil::shell_quote(s); }

// The comments metaflac puts into the interop file, in order.
const std::vector<std::string> interop_comments = {
    "TITLE=Old title", "ARTIST=One", "ARTIST=Two", "ALBUM ARTIST=Band", "ALBUM=Caf\u00e9",
    "TRACKNUMBER=3/12", "DISCNUMBER=1", "TOTALDISCS=2", "YEAR=1999", "ORGANIZATION=Label",
    "REPLAYGAIN_TRACK_GAIN=-6.00 dB", "MY FIELD=mine", "COMMENT=ripped", "LYRICS=la la"};

// A FLAC with every kind of block: flac writes STREAMINFO, SEEKTABLE and
// PADDING, metaflac imports a CUESHEET, the comments and two pictures,
// mutagen adds an APPLICATION block.
bool make_rich_flac(const std::string& dir) {
  // Called by the fixture cache with a directory to fill. The steps build on one another and each
  // works on the file the last one left, so the first that fails ends it with false.
  const std::string wav = dir + "/a.wav", cue = dir + "/a.cue", f = dir + "/rich.flac";
  if (!sh("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
          "-ac 2 -c:a pcm_s16le " + q(wav)))
    return false;
  if (!sh("flac -s -f -S 10x -o " + q(f) + " " + q(wav) + " 2>/dev/null")) return false;
  // The second index is 30 frames at 75 to the second, 0.4 s, which keeps track 2 inside the one
  // second of audio.
  testutil::write_file(cue, str_bytes("FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                      "  TRACK 02 AUDIO\n    INDEX 01 00:00:30\n"));
  if (!sh("metaflac --import-cuesheet-from=" + q(cue) + " " + q(f))) return false;
  // The block is inserted at position 1 because STREAMINFO must stay at 0. Code 2 is APPLICATION,
  // and the first four bytes of its data, "TEST", are the application id.
  if (!tools::python("import sys, mutagen.flac as m\n"
                     "f = m.FLAC(sys.argv[1])\n"
                     "b = m.MetadataBlock(b'TESTsome application data')\n"
                     "b.code = 2\n"
                     "f.metadata_blocks.insert(1, b)\n"
                     "f.save()\n",
                     {f}))
    return false;
  if (!tools::make_png(dir + "/front.png", "red", 16, 12) || !tools::make_jpeg(dir + "/back.jpg", "blue", 20, 10))
    return false;
  // All tags and pictures go into a single metaflac call, in the order of `interop_comments`,
  // which the tests later expect to read back unchanged.
  std::string cmd = "metaflac";
  for (const auto& c : interop_comments) cmd += " " + q("--set-tag=" + c);
  // The parts between the bars are type, MIME type, description, size and file. The first picture
  // leaves the MIME type empty and both leave out the size, so metaflac finds these out from the
  // files.
  cmd += " " + q("--import-picture-from=3||front||" + dir + "/front.png");
  cmd += " " + q("--import-picture-from=4|image/jpeg|back||" + dir + "/back.jpg");
  return sh(cmd + " " + q(f));
}

// The file is shared between tests through the cache, so nobody may write to it; a test that needs
// to change it copies it first. An empty string means that it could not be made.
std::string rich_flac() {
  const std::string dir = tools::cached_fixture("flac_blocks_rich_1", make_rich_flac);
  return dir.empty() ? "" : dir + "/rich.flac";
}

// metaflac --list, one text per block with its "is last" line dropped.
std::vector<std::string> listed_blocks(const std::string& path) {
  std::string out;
  if (!sh("metaflac --list " + q(path), &out)) return {};
  std::vector<std::string> blocks;
  size_t pos = 0;
  while ((pos = out.find("METADATA block #", pos)) != std::string::npos) {
    // The search goes on one character further, otherwise it would find the current block's own
    // heading again. The last block has no successor and takes the rest of the text.
    size_t next = out.find("METADATA block #", pos + 1);
    std::string b = out.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    const size_t last = b.find("  is last:");
    // The line is removed with its newline. The heading with the block's number stays in, so
    // comparing two lists also compares the order of the blocks.
    if (last != std::string::npos) b.erase(last, b.find('\n', last) - last + 1);
    blocks.push_back(b);
    pos = next == std::string::npos ? out.size() : next;
  }
  return blocks;
}

std::string decoded_md5(const std::string& path) {
  std::string out;
  // "-map 0:a" limits the hash to the decoded audio; ffmpeg presents embedded covers as video
  // streams, and those would change the result.
  sh("ffmpeg -loglevel error -i " + q(path) + " -map 0:a -f md5 -", &out);
  return out;
}

// Reads a file through the fetch and the reader, as the entry point does.
document read_path(const std::string& path, ll::fetch_scope scope = ll::fetch_scope::values) {
  mirelune::file_source src;
  document d;
  EXPECT_EQ(src.open(path.c_str()), 0);
  EXPECT_TRUE(ll::flac_fetch_all(src, scope, -1));
  EXPECT_EQ(ll::flac_read_all(src.data(), src.size(), &d, -1), 0);
  return d;
}

// Plans the changes over the file and writes head + kept range to `out`.
bool update_to(const std::string& in, const std::string& out, const change_set& cs) {
  mirelune::file_source src;
  // The full fetch is needed because the plan copies the kept blocks out of the source's image
  // into the new head.
  if (src.open(in.c_str()) != 0 || !ll::flac_fetch_all(src, ll::fetch_scope::everything, -1)) return false;
  head_plan p;
  if (ll::flac_plan_update(src.data(), src.size(), cs, &p) != 0) {
    // The failure is recorded here with the library's message, which the ASSERT_TRUE in the
    // calling test could not show.
    ADD_FAILURE() << id3_last_error();
    return false;
  }
  // The fetch read the blocks but not the audio, so the kept range has to come from a complete
  // read of the input.
  const bytes whole = testutil::read_file(in);
  testutil::write_file(out, applied(whole, p));
  return true;
}

TEST(FlacInterop, ReadsWhatMetaflacAndMutagenShow) {
  if (!tools::require_all()) return;
  const std::string f = rich_flac();
  ASSERT_FALSE(f.empty());
  // This first makes sure that metaflac stored the comments as they were given; a difference
  // further down is then the reader's.
  EXPECT_EQ(tools::metaflac_tags(f), interop_comments);
  const document d = read_path(f);
  EXPECT_EQ(fields_text(d.tags),
            "title=Old title artist=One|Two albumartist=Band album=Caf\u00e9 tracknumber=3 totaltracks=12 "
            "discnumber=1 totaldiscs=2 date=1999 label=Label replaygain_track_gain=-6.00 dB comment=ripped "
            "lyrics=la la");
  EXPECT_EQ(fields_text(d.native), "MY FIELD=mine");
  EXPECT_EQ(member(d, "vendor"), tools::metaflac_vendor(f));
  const auto m = tools::mutagen_read(f);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(d.pictures.size(), m->pictures.size());
  // The loop and the checks after it index both lists up to 1, so the sizes are asserted first.
  ASSERT_EQ(d.pictures.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(d.pictures[i].mime, m->pictures[i].mime);
    EXPECT_EQ(d.pictures[i].type, m->pictures[i].type);
    EXPECT_EQ(d.pictures[i].bytes, m->pictures[i].data.size());
  }
  EXPECT_EQ(d.pictures[0].width, 16u);
  EXPECT_EQ(d.pictures[0].height, 12u);
  EXPECT_EQ(d.pictures[1].description, "back");
}

TEST(FlacInterop, OneTitleKeepsEveryOtherBlock) {
  if (!tools::require_all()) return;
  const std::string f = rich_flac();
  ASSERT_FALSE(f.empty());
  testutil::scratch_dir dir;
  const std::string out = dir.file("new.flac");
  // The new title is 12 bytes in UTF-8, as the accented letter takes two, against 9 for "Old
  // title". The comment block grows by 3 and the padding has to give them up, which the file size
  // check below relies on.
  ASSERT_TRUE(update_to(f, out, set({{"title", {"New \u00e9 title"}}})));

  const auto before = listed_blocks(f), after = listed_blocks(out);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); i++) {
    // The comments and the padding are the two blocks meant to change, so they are passed over
    // here; the comments are checked through metaflac's tag list.
    if (before[i].find("VORBIS_COMMENT") != std::string::npos) continue;
    if (before[i].find("(PADDING)") != std::string::npos) continue;
    EXPECT_EQ(after[i], before[i]);
  }
  std::vector<std::string> want = interop_comments;
  want[0] = "TITLE=New \u00e9 title";
  EXPECT_EQ(tools::metaflac_tags(out), want);
  EXPECT_EQ(tools::metaflac_vendor(out), tools::metaflac_vendor(f));
  EXPECT_TRUE(tools::flac_test_ok(out));
  const std::string md5 = decoded_md5(f);
  // If ffmpeg failed for both files the two empty results would be equal, so the first one must
  // hold something.
  EXPECT_FALSE(md5.empty());
  EXPECT_EQ(decoded_md5(out), md5);
  EXPECT_EQ(testutil::read_file(out).size(), testutil::read_file(f).size()) << "the padding absorbs the change";
  const auto m0 = tools::mutagen_read(f), m1 = tools::mutagen_read(out);
  ASSERT_TRUE(m0 && m1);
  EXPECT_EQ(m1->pictures, m0->pictures);
}

TEST(FlacInterop, PicturesAndDeletesReadBackByMutagen) {
  if (!tools::require_all()) return;
  testutil::scratch_dir dir;
  const std::string f = dir.file("m.flac"), out = dir.file("out.flac"), png = dir.file("g.png");
  ASSERT_TRUE(tools::make_png(png, "green", 8, 4));
  ASSERT_TRUE(tools::make_png(dir.file("c.png"), "white", 5, 5));
  // "Artist" and "artist" are two spellings in one file. They read as one key with two values, and
  // a later edit has to treat them as one.
  ASSERT_TRUE(tools::mutagen_flac(f, {{"title", "T"}, {"Artist", "A"}, {"artist", "B"}, {"date", "2020"}},
                                  {{"image/png", 3, "cover", png}, {"image/png", 8, "who", dir.file("c.png")}}));
  const document d = read_path(f);
  EXPECT_EQ(fields_text(d.tags), "title=T artist=A|B date=2020");
  ASSERT_EQ(d.pictures.size(), 2u);

  // One change set mixes all kinds of edit: a key that is new, one with two values to replace, one
  // to remove, and below it a new picture between two old ones in swapped order.
  change_set cs = set({{"album", {"New album"}}, {"artist", {"X", "Y \u00fc"}}}, {"date"});
  cs.has_pictures = true;
  picture_change fresh;
  // The JPEG is made and read inside a lambda called on the spot, so that its bytes can be const
  // and are there before they are copied into the change.
  const bytes jpeg_file = [&] {
    EXPECT_TRUE(tools::make_jpeg(dir.file("n.jpg"), "yellow", 6, 8));
    return testutil::read_file(dir.file("n.jpg"));
  }();
  fresh.data.assign(jpeg_file.begin(), jpeg_file.end());
  fresh.type = 4;
  cs.pictures = {keep(1), fresh, keep(0)};
  ASSERT_TRUE(update_to(f, out, cs));

  const auto m0 = tools::mutagen_read(f), m = tools::mutagen_read(out);
  ASSERT_TRUE(m0 && m);
  ASSERT_EQ(m->pictures.size(), 3u);
  EXPECT_EQ(m->pictures[0], m0->pictures[1]);
  EXPECT_EQ(m->pictures[1].mime, "image/jpeg");
  EXPECT_EQ(m->pictures[1].type, 4);
  EXPECT_EQ(m->pictures[1].data, jpeg_file);
  EXPECT_EQ(m->pictures[2], m0->pictures[0]);
  // Both new values take the first spelling, "Artist", in the place of the old ones; the
  // lower-case field is gone, and the album, which the file did not have, comes last.
  EXPECT_EQ(tools::metaflac_tags(out),
            (std::vector<std::string>{"title=T", "Artist=X", "Artist=Y \u00fc", "ALBUM=New album"}));
  // This list is in upper case and ordered by name, unlike the file itself, so it checks names and
  // values while the metaflac list above checks order and spelling.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"ALBUM", "New album"}, {"ARTIST", "X"}, {"ARTIST", "Y \u00fc"}, {"TITLE", "T"}};
  auto without_vendor = m->fields;
  std::erase_if(without_vendor, [](const auto& f) { return f.first == "vendor"; });
  EXPECT_EQ(without_vendor, fields);
  EXPECT_TRUE(tools::flac_test_ok(out));
  EXPECT_EQ(decoded_md5(out), decoded_md5(f));
  const document back = read_path(out);
  ASSERT_EQ(back.pictures.size(), 3u);
  EXPECT_EQ(back.pictures[1].width, 6u);
  EXPECT_EQ(back.pictures[1].height, 8u);
}

TEST(FlacInterop, Id3TagInFrontStays) {
  if (!tools::require_all()) return;
  const std::string rich = rich_flac();
  ASSERT_FALSE(rich.empty());
  testutil::scratch_dir dir;
  const std::string f = dir.file("id3.flac"), out = dir.file("out.flac"), bare = dir.file("bare.flac");
  // mutagen writes the ID3 tag into the file it is given, so it gets a copy and the cached fixture
  // stays as it was.
  testutil::write_file(f, testutil::read_file(rich));
  ASSERT_TRUE(tools::python("import sys\nfrom mutagen.id3 import ID3, TIT2\n"
                            "t = ID3()\nt.add(TIT2(encoding=3, text=['id3 title']))\n"
                            "t.save(sys.argv[1], v2_version=3)\n",
                            {f}));
  const bytes img = testutil::read_file(f);
  const document d = read_path(f);
  EXPECT_EQ(member(d, "id3"), "id3v2.3");
  // The tag in front is the only thing added to the copy, so the growth of the file is the tag's
  // full length, padding included.
  const size_t id3_len = img.size() - testutil::read_file(rich).size();
  EXPECT_EQ(member(d, "id3_bytes"), std::to_string(id3_len));
  EXPECT_EQ(fields_text(d.tags).substr(0, 15), "title=Old title");

  ASSERT_TRUE(update_to(f, out, set({{"title", {"Behind"}}})));
  const bytes written = testutil::read_file(out);
  // The edited title belongs to the comments. The ID3 tag has a title too, and it must not be
  // changed along with them.
  EXPECT_EQ(bytes(written.begin(), written.begin() + long(id3_len)), bytes(img.begin(), img.begin() + long(id3_len)));
  std::vector<std::string> want = interop_comments;
  want[0] = "TITLE=Behind";
  EXPECT_EQ(tools::metaflac_tags(out), want);
  EXPECT_TRUE(tools::flac_test_ok(out));
  EXPECT_EQ(decoded_md5(out), decoded_md5(rich));

  change_set strip;
  strip.options.strip_id3 = true;
  ASSERT_TRUE(update_to(f, bare, strip));
  const bytes b = testutil::read_file(bare);
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(bytes(b.begin(), b.begin() + 4), str_bytes("fLaC"));
  // Stripping takes away the ID3 tag alone, so the comments are those of the original file and not
  // the "Behind" version written to `out`.
  EXPECT_EQ(tools::metaflac_tags(bare), interop_comments);
  EXPECT_TRUE(tools::flac_test_ok(bare));
}

// ---- the walk for other readers -------------------------------------------------

// Where the one chain walk stops, with either policy, and the blocks it
// took: over the image, and fetching from a file.
TEST(FlacChainWalk, StopsAndThePolicy) {
  namespace fl = mirelune::flac_layout;
  using fl::chain_stop;
  // By default a STREAMINFO is accepted behind other blocks as long as it is the first one. With
  // `streaminfo_only_first` it is accepted nowhere but in the first place.
  const fl::chain_policy full, six_tag{.streaminfo_only_first = true};
  const bytes vc = vorbis_comment({"TITLE=a"});
  struct walk_case {
    const char* name;
    bytes image;
    fl::chain_policy policy;
    size_t blocks;
    chain_stop stop;
  };
  // `vc` has no last flag, so the chain goes on behind it in each case. The same image, a comment
  // block and then STREAMINFO, is walked under both policies: 2 blocks and a normal end by
  // default, 1 block and `second_streaminfo` under the strict one, which uses that stop although
  // the file has just one STREAMINFO.
  const walk_case cases[] = {
      {"the last flag", flac({streaminfo(), vc, padding(4, true)}, frames(64)), full, 3,
       chain_stop::last_block},
      {"a frame sync where a header belongs", flac({streaminfo(), vc}, frames(64)), full, 2,
       chain_stop::audio},
      {"a header cut short", flac({streaminfo(), vc}, {0x01, 0x00}), full, 2, chain_stop::header_cut},
      {"type 127", flac({streaminfo(), block(0x7f, bytes(2, 0)), vc}), full, 1,
       chain_stop::invalid_type},
      {"a second STREAMINFO", flac({streaminfo(), vc, streaminfo(true)}), full, 2,
       chain_stop::second_streaminfo},
      {"a STREAMINFO after another block is read", flac({vc, streaminfo(true)}), full, 2,
       chain_stop::last_block},
      {"unless only the first may be one", flac({vc, streaminfo(true)}), six_tag, 1,
       chain_stop::second_streaminfo},
      {"a block past the end", cut(flac({streaminfo(), vc, padding(40, true)}), 1), full, 2,
       chain_stop::past_end},
  };
  testutil::scratch_dir dir;
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fl::chain_block> blocks;
    // This lambda hides the helper keep() from the top of the file. Returning true tells the walk
    // to go on.
    auto keep = [&](const fl::chain_block& b) {
      blocks.push_back(b);
      return true;
    };
    fl::chain_end over_image;
    // With a null source the walk trusts the image to be complete in memory; with a file source,
    // as further down, it fetches what it needs as it goes.
    ASSERT_TRUE(fl::walk_chain(c.image.data(), c.image.size(), c.policy, nullptr, keep, &over_image));
    EXPECT_EQ(blocks.size(), c.blocks);
    EXPECT_EQ(over_image.stop, c.stop);
    // The walk stops at the header it could not take, or after the last block.
    EXPECT_EQ(over_image.end, blocks.back().body() + blocks.back().len);

    const std::string path = dir.file("walk.flac");
    testutil::write_file(path, c.image);
    mirelune::file_source src;
    ASSERT_EQ(src.open(path.c_str()), 0);
    // The visitor appends to the same vector, so without this the blocks of the first walk would
    // be counted again.
    blocks.clear();
    fl::chain_end fetched;
    ASSERT_TRUE(fl::walk_chain(src.data(), src.size(), c.policy, &src, keep, &fetched));
    EXPECT_EQ(blocks.size(), c.blocks);
    EXPECT_EQ(fetched.stop, c.stop);
    EXPECT_EQ(fetched.end, over_image.end);
  }
  // A visit that fails ends the walk with false.
  const bytes two = flac({streaminfo(), vc, padding(4, true)});
  int visited = 0;
  fl::chain_end end;
  // The visitor returns true for the first block, as 1 < 2, and false for the second. The count
  // staying at 2 shows that the third block is never visited.
  EXPECT_FALSE(fl::walk_chain(two.data(), two.size(), full, nullptr,
                              [&](const fl::chain_block&) { return ++visited < 2; }, &end));
  EXPECT_EQ(visited, 2);
}

}  // namespace

