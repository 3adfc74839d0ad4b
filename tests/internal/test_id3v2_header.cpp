// The ID3v2 tag's end, one rule for every reader and writer: the footer
// counts only in ID3v2.4. Each road that looks past a tag (the format
// detection, the FLAC chain behind a tag, the MP3 audio, the lossless ID3
// reader and the six-tag writer) finds the same end.
#include <gtest/gtest.h>

#include <string>

#include "flac_builder.h"
#include "id3_builder.h"
#include "mirelune_id3.h"
#include "tags/id3v2/id3v2_header.h"
#include "testutil.h"
#include "base/bytes.h"

namespace {

using id3b::frame;
using testutil::bytes;
using testutil::cat;
using testutil::str_bytes;

// A tag of `major` holding one title, its header flags `flags`, and the
// footer ID3v2.4 puts after the body when the flag is set.
bytes tag_of(int major, uint8_t flags) {
  const std::vector<frame> frames = {{"TIT2", id3b::latin1_text("ID3 title")}};
  bytes tag = id3b::id3v2(major, frames, {.flags = flags});
  if (major == 4 && (flags & 0x10)) {
    bytes footer = cat({str_bytes("3DI"), bytes(tag.begin() + 3, tag.begin() + 10)});
    tag = cat({tag, footer});
  }
  return tag;
}

struct end_case {
  const char* name;
  int major;
  uint8_t flags;
  uint64_t footer;  // bytes after the body that belong to the tag
};
const end_case ends[] = {
    {"v22", 2, 0, 0},
    {"v22_stray_footer_flag", 2, 0x10, 0},
    {"v23", 3, 0, 0},
    {"v23_stray_footer_flag", 3, 0x10, 0},
    {"v24", 4, 0, 0},
    {"v24_footer", 4, 0x10, 10},
};

TEST(Id3v2TagEnd, TheFooterCountsOnlyInVersion4) {
  for (const end_case& c : ends) {
    SCOPED_TRACE(c.name);
    const bytes tag = c.major == 2 ? id3b::id3v22({{"TT2", id3b::latin1_text("x")}}, {.flags = c.flags})
                                   : tag_of(c.major, c.flags);
    const uint64_t body = 10 + mirelune::load_synchsafe(tag.data() + 6);
    EXPECT_EQ(mirelune::id3v2_tag_end(tag.data(), tag.size()), body + c.footer);
  }
  const bytes none = str_bytes("ID4\x04\0\0\0\0\0\0");
  EXPECT_EQ(mirelune::id3v2_tag_end(none.data(), none.size()), 0u);
  EXPECT_EQ(mirelune::id3v2_tag_end(none.data(), 9), 0u);
}

TEST(Id3v2TagEnd, FlacBehindTheTagIsFoundAndUpdated) {
  const bytes stream =
      flacb::flac({flacb::streaminfo(), flacb::vorbis_comment({"TITLE=Vorbis title"}, true)},
                  flacb::frames(600));
  for (const end_case& c : ends) {
    if (c.major == 2) continue;
    SCOPED_TRACE(c.name);
    testutil::scratch_dir dir;
    const std::string path = dir.file("behind.flac");
    const bytes tag = tag_of(c.major, c.flags);
    testutil::write_file(path, cat({tag, stream}));
    const std::string doc = testutil::read_all(path);
    EXPECT_EQ(doc.rfind("{\"format\":\"flac\"", 0), 0u) << doc;
    EXPECT_HAS(doc, R"("title":["Vorbis title"])");
    EXPECT_HAS(doc, "\"id3_bytes\":" + std::to_string(tag.size()));

    ASSERT_EQ(id3_update(path.c_str(), R"({"tags":{"title":"New"}})"), 0) << id3_last_error();
    const bytes now = testutil::read_file(path);
    EXPECT_EQ(bytes(now.begin(), now.begin() + long(tag.size())), tag) << "the ID3 tag stays";
    EXPECT_HAS(testutil::read_all(path), R"("title":["New"])");
  }
}

TEST(Id3v2TagEnd, TheBytesAfterTheBodyStayAudio) {
  // MPEG audio right after the body: the lossless reader finds the stream
  // there, and a six-tag write keeps every byte of it.
  bytes mp3;
  for (int i = 0; i < 20; i++)
    mp3 = cat({mp3, bytes{0xff, 0xfb, 0x90, 0x64}, testutil::repeat(uint8_t(i), 413)});
  for (const end_case& c : ends) {
    SCOPED_TRACE(c.name);
    testutil::scratch_dir dir;
    const std::string path = dir.file("song.mp3");
    const bytes tag = c.major == 2 ? id3b::id3v22({{"TT2", id3b::latin1_text("x")}}, {.flags = c.flags})
                                   : tag_of(c.major, c.flags);
    testutil::write_file(path, cat({tag, mp3}));
    const std::string doc = testutil::read_all(path);
    EXPECT_HAS(doc, "\"bytes\":" + std::to_string(tag.size()));
    EXPECT_HAS(doc, R"("sample_rate":44100)");

    ASSERT_EQ(id3_write(path.c_str(), R"({"title":"New"})"), 0) << id3_last_error();
    const bytes now = testutil::read_file(path);
    ASSERT_GE(now.size(), mp3.size());
    EXPECT_EQ(bytes(now.end() - long(mp3.size()), now.end()), mp3);
    EXPECT_EQ(mirelune::id3v2_tag_end(now.data(), now.size()), now.size() - mp3.size());
  }
}

}  // namespace
