// The sources that are not paths: a file's bytes read from memory, by
// descriptor, through a pipe and through the caller's callbacks give the
// document the path gives, byte for byte, and ask for no more than a path
// read does; short and failing callbacks, descriptors that cannot be read
// and streams that outrun what is kept fail with their messages; updates
// in memory and as plans give exactly the file the path update writes.
// Over byte fixtures of every container and files made by ffmpeg and
// speexenc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asf_builder.h"
#include "dsd_builder.h"
#include "flac_builder.h"
#include "id3_builder.h"
#include "journal_builder.h"
#include "mirelune_id3.h"
#include "mp4_builder.h"
#include "riff_builder.h"
#include "sources.h"
#include "testutil.h"
#include "tools.h"

namespace {

using sources::counting_source;
using testutil::bytes;
using testutil::cat;
using testutil::flac_audio;
using testutil::mpeg_frames;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

// ---- the corpus ------------------------------------------------------------------

const bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                   0, 0, 0, 2, 0, 0, 0, 3, 8, 2, 0, 0, 0};

// The name doubles as the file name under which corpus() writes the bytes, so names within one
// list must differ or a later sample would overwrite an earlier one.
struct sample {
  const char* name;
  bytes data;
};

// One file of each container, built to size by the builders.
std::vector<sample> built_samples() {
  using namespace flacb;
  // Latin-1 text, UTF-16 text, a described TXXX and a picture in one list. The same list goes into
  // an ID3v2.3 and an ID3v2.4 tag below, so both versions carry the same content.
  const std::vector<id3b::frame> frames = {{"TIT2", id3b::latin1_text("Title")},
                                           {"TPE1", id3b::utf16_text("Ren\u00e9e")},
                                           {"TXXX", id3b::described(0, "MY FIELD", "x")},
                                           {"APIC", id3b::apic(0, "image/png", {}, png)}};
  // Built once and placed before mdat in one sample and after it in another. The free atom leaves
  // room beside ilst, so an update of these files can have space to grow into.
  const bytes moov = mp4b::atom(
      "moov", {mp4b::atom("udta", {mp4b::meta_atom({mp4b::hdlr(),
                                                    mp4b::atom("ilst", {mp4b::text_item(mp4b::nam, "Title"),
                                                                        mp4b::covr_item(png, 14)}),
                                                    mp4b::free_atom(300)})})});
  const bytes mdat = mp4b::box("mdat", testutil::repeat(0x5a, 200));
  return {
      {"a.mp3", cat({id3b::id3v23(frames, {.padding = 64}), mpeg_frames(),
                     id3b::id3v1({.title = "Title", .artist = "Artist"})})},
      {"v24.mp3", cat({id3b::id3v24(frames), mpeg_frames()})},
      {"a.flac", cat({id3b::id3v24({{"TIT2", id3b::latin1_text("in front")}}),
                      flac({streaminfo(), vorbis_comment({"TITLE=Title", "ARTIST=Artist"}),
                            picture_block("image/png", png), padding(1000, true)},
                           flac_audio())})},
      {"first.m4a", cat({mp4b::ftyp(), moov, mdat})},
      {"last.m4a", cat({mp4b::ftyp(), mdat, moov})},
      {"a.wav", riffb::wav({riffb::fmt(2, 44100, 16), riffb::info({{"INAM", "Title"}}),
                            riffb::chunk("data", riffb::pcm(400)),
                            riffb::chunk("id3 ", id3b::id3v24({{"TPE1", id3b::latin1_text("Artist")}}))})},
      {"a.aiff", riffb::aiff({riffb::comm(2, 100, 16, 44100), riffb::chunk("SSND", riffb::ssnd(400), true),
                              riffb::chunk("ID3 ", id3b::id3v23({{"TIT2", id3b::latin1_text("T")}}), true)})},
      {"a.dsf", dsfb::dsf({.samples = 2822400 / 100, .tag = id3b::id3v23({{"TIT2", id3b::latin1_text("D")}})})},
      {"a.dff", dffb::dff({dffb::fver(), dffb::prop(2822400, 2), dffb::dsd(2822400 / 8 * 2 / 100),
                           dffb::chunk("ID3 ", id3b::id3v24({{"TIT2", id3b::latin1_text("D")}}))})},
      {"a.aac", cat({id3b::id3v24({{"TIT2", id3b::latin1_text("A")}}), aacb::adts({})})},
      {"a.wma", asfb::asf({asfb::file_properties(10000000, 0), asfb::stream_audio(0x161, 2, 44100, 16000, 16),
                           asfb::content({"Title", "Artist", "", "", ""})})},
      {"notes.txt", testutil::str_bytes("no audio here, only words\n")},
      {"empty", {}},
  };
}

// Files made by real tools, once per build tree.
std::vector<std::string> tool_files() {
  // The commands are chained with &&, so the first one that fails stops the rest and the lambda
  // returns false.
  const std::string dir = tools::cached_fixture("sources-v2", [](const std::string& d) {
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=duration=1 ";
    const std::string meta = "-metadata title='Caf\u00e9' -metadata artist=Someone -metadata track=3/9 ";
    // This adds a second input, so it has to follow `ff`, which ends with the first input, and
    // come before the output options. The -map options then name the audio as input 0 and the
    // picture as input 1.
    const std::string cover = "-i " + d + "/cover.png -map 0:a -map 1:v -c:v copy -disposition:v attached_pic ";
    // The order matters in two places: cover.png must exist before the commands that use `cover`,
    // and plain.wav must be written before speexenc reads it at the end.
    return tools::make_png(d + "/cover.png", "red", 32, 32) &&
           tools::sh(ff + cover + meta + "-id3v2_version 3 -write_id3v1 1 " + d + "/v23.mp3") &&
           tools::sh(ff + meta + "-id3v2_version 4 " + d + "/v24.mp3") &&
           tools::sh(ff + cover + meta + d + "/cover.flac") &&
           tools::sh(ff + cover + meta + "-c:a aac -movflags +faststart -f ipod " + d + "/first.m4a") &&
           tools::sh(ff + cover + meta + "-c:a aac -f ipod " + d + "/last.m4a") &&
           tools::sh(ff + meta + "-c:a libvorbis " + d + "/vorbis.ogg") &&
           tools::sh(ff + meta + "-c:a libopus " + d + "/a.opus") &&
           tools::sh(ff + meta + "-c:a flac " + d + "/flac.oga") &&
           tools::sh(ff + meta + d + "/info.wav") &&
           tools::sh(ff + meta + "-write_id3v2 1 " + d + "/id3.aiff") &&
           tools::sh(ff + meta + "-c:a wmav2 " + d + "/a.wma") &&
           tools::sh(ff + cover + meta + "-c:a flac " + d + "/cover.mka") &&
           tools::sh(ff + meta + "-c:a libvorbis " + d + "/a.webm") &&
           tools::sh(ff + "-c:a aac -f adts " + d + "/a.aac") &&
           tools::sh(ff + d + "/plain.wav") &&
           tools::sh("speexenc --quiet --title Speex " + d + "/plain.wav " + d + "/a.spx");
  });
  // With no fixture directory the corpus shrinks to the 13 built samples. SourceReads wants at
  // least 20 readable files, so that test then fails instead of passing on less than it should
  // cover.
  if (dir.empty()) return {};
  std::vector<std::string> out;
  // cover.png is an input that lies beside the results, not a sample, so it is left out.
  for (const std::string& name : testutil::list_dir(dir))
    if (name != "cover.png") out.push_back(dir + "/" + name);
  return out;
}

// Every file of the corpus at a path: the built samples written into `dir`,
// then the tools' files.
std::vector<std::string> corpus(const scratch_dir& dir) {
  // Names such as v24.mp3 and first.m4a occur among both the built samples and the tools' files.
  // They do not collide because the tools' files stay in their own directory, and the returned
  // list mixes paths from both. `dir` must outlive the list.
  std::vector<std::string> out;
  for (const sample& s : built_samples()) {
    write_file(dir.file(s.name), s.data);
    out.push_back(dir.file(s.name));
  }
  for (const std::string& f : tool_files()) out.push_back(f);
  return out;
}

// The document, or "ERROR: message".
std::string outcome(char* json) {
  // A null document is the sign of failure. The message is fetched here at once, before another
  // library call could replace it. Callers tell the two results apart by the "ERROR: " prefix,
  // which a JSON document cannot begin with.
  if (!json) return std::string("ERROR: ") + id3_last_error();
  return testutil::take_json(json);
}

// ---- reads -------------------------------------------------------------------------

TEST(SourceReads, EveryRoadGivesThePathDocument) {
  scratch_dir dir;
  int read = 0;
  for (const std::string& path : corpus(dir)) {
    SCOPED_TRACE(path);
    // The path read is the yardstick: whatever it gives, document or error, is what the other ways
    // of reading the same bytes are held to.
    const std::string doc = outcome(id3_read_all(path.c_str()));
    const bytes data = read_file(path);
    if (doc.rfind("ERROR: ", 0) == 0) {
      // A file the path cannot read fails the same way from everywhere.
      EXPECT_EQ(outcome(id3_read_all_mem(data.data(), data.size())), doc);
      // A counting_source keeps its counters and settings from read to read, so a new one is made
      // for every check.
      counting_source src(data);
      const id3_source s = src.source();
      EXPECT_EQ(outcome(id3_read_all_source(&s)), doc);
      continue;
    }
    read++;
    sources::expect_every_road(path, doc);
    // Reads served a few bytes at a time come to the same.
    for (size_t chunk : {1, 7, 509}) {
      // Small and odd limits split header fields across reads. With a limit of 7, a ten-byte
      // header cannot arrive in one call, so the reader has to go on asking until it has the whole
      // field.
      counting_source src(data);
      src.max_read = chunk;
      EXPECT_EQ(sources::read_source(src), doc) << chunk << " bytes a read";
    }
  }
  // Guards against a loop that passes because almost every file was refused. The built samples
  // number 13, so reaching 20 also needs files from the tools.
  EXPECT_GE(read, 20);
}

TEST(SourceReads, ShortSizesAndFailingReadsAreTold) {
  const bytes data = cat({id3b::id3v23({{"TIT2", id3b::latin1_text("Title")}}, {.padding = 6000}),
                          mpeg_frames(20)});
  // A full read without faults comes first. Its call count is the upper bound of the loop below,
  // which therefore follows the reader if the number of its calls changes.
  counting_source whole(data);
  ASSERT_NE(sources::read_source(whole), "");
  // With a single call the loop would cover only a failure at the very start, and not one that
  // comes after some data has already been read.
  ASSERT_GE(whole.calls, 2);
  // Each call in turn fails, and the read with it, naming what it asked.
  for (int k = 1; k <= whole.calls; k++) {
    // The source starts counting from zero for each k, so `calls` equal to k at the end shows that
    // the failing call was neither retried nor followed by another.
    counting_source src(data);
    src.fail_at = k;
    std::string message;
    EXPECT_EQ(sources::read_source(src, &message), "") << "call " << k;
    EXPECT_EQ(message.rfind("read failed: source (reading ", 0), 0u) << message;
    EXPECT_EQ(src.calls, k) << "no call after the one that failed";
  }
  {
    counting_source src(data);
    // The size callback promises 5000 bytes more than there are, so the data runs out early. The
    // message must give both the byte where it ended and the size that was told.
    src.size_told = int64_t(data.size()) + 5000;
    std::string message;
    EXPECT_EQ(sources::read_source(src, &message), "");
    EXPECT_EQ(message.rfind("read failed: source ended at byte ", 0), 0u) << message;
    EXPECT_TRUE(testutil::contains(message, ", before the " + std::to_string(data.size() + 5000) +
                                                " bytes its size told"))
        << message;
  }
  {
    counting_source src(data);
    // Without a size no read may be tried, which the call count of 0 checks.
    src.size_fails = true;
    std::string message;
    EXPECT_EQ(sources::read_source(src, &message), "");
    EXPECT_EQ(message, "cannot open: source (its size is unknown)");
    EXPECT_EQ(src.calls, 0);
  }
  // A source that claims to have given more than asked is not believed.
  const id3_source greedy = {nullptr, [](void*) -> int64_t { return 100000; },
                             [](void*, uint64_t, void*, size_t n) { return int64_t(n) + 1; }};
  // The callback answers a request for n bytes with n + 1 and leaves the buffer alone. A reader
  // that took the number at its word would count a byte beyond its own buffer, so the read must
  // fail.
  EXPECT_EQ(outcome(id3_read_all_source(&greedy)).rfind("ERROR: read failed: source (asked for ", 0), 0u);
  // A copy of a working source with one callback removed, so the missing read_at alone accounts
  // for the refusal.
  id3_source none = whole.source();
  none.read_at = nullptr;
  EXPECT_EQ(outcome(id3_read_all_source(&none)), "ERROR: NULL argument");
  EXPECT_EQ(outcome(id3_read_all_source(nullptr)), "ERROR: NULL argument");
  EXPECT_EQ(outcome(id3_read_all_mem(nullptr, 10)), "ERROR: NULL argument");
  // A null pointer with length 0 is an empty file and fails as unrecognized data does. With a
  // length above 0, as in the calls on either side, it is an argument error.
  EXPECT_EQ(outcome(id3_read_all_mem(nullptr, 0)), "ERROR: unsupported or unrecognized format");
  EXPECT_EQ(outcome(id3_read_mem(nullptr, 10)), "ERROR: NULL argument");
}

// A file of `size` bytes served from a few pieces, zeros elsewhere, as an
// object store might hold a 1 GB file: what a read asks for, counted.
struct sparse_file {
  uint64_t size;
  // Each piece is its offset in the file and the bytes that lie there. Where two overlap, the
  // later one in the list wins, since pieces are copied in order.
  std::vector<std::pair<uint64_t, bytes>> pieces;
  int calls = 0;
  // The sum of the lengths requested, whether they fall on a piece or on zeros. Like `calls`, it
  // is not reset between reads, so one object should serve one measurement.
  uint64_t asked = 0;

  std::string read() {
    // The lambdas capture nothing, as they must to become plain function pointers, and reach the
    // object through the context pointer. The object therefore has to stay in place until the call
    // returns.
    const id3_source s = {this, [](void* c) { return int64_t(static_cast<sparse_file*>(c)->size); },
                          [](void* c, uint64_t off, void* buf, size_t n) {
                            auto* f = static_cast<sparse_file*>(c);
                            f->calls++;
                            f->asked += n;
                            // Zeros go in first and the pieces are laid over them, so the order of
                            // these steps matters.
                            std::memset(buf, 0, n);
                            for (const auto& [at, b] : f->pieces) {
                              // The part that the piece and the request share. For a 128-byte
                              // piece at 999999872 and a request for 1000 bytes at 999999000,
                              // `from` is 999999872 and `to` is 1000000000, so 128 bytes land at
                              // offset 872 of the buffer.
                              const uint64_t from = std::max(at, off), to = std::min(at + b.size(), off + n);
                              // Without an overlap `from` is not below `to`, and the unsigned
                              // subtraction would wrap to a huge length if it were copied.
                              if (from < to)
                                std::memcpy(static_cast<uint8_t*>(buf) + (from - off), b.data() + (from - at),
                                            size_t(to - from));
                            }
                            return int64_t(n);
                          }};
    return outcome(id3_read_all_source(&s));
  }
};

// Checks the cost of a read as well as its result: every case must show its tag while asking for a
// small, fixed amount of a file that is a billion bytes long.
TEST(SourceReads, AGigabyteFileCostsAFewRanges) {
  constexpr uint64_t gb = 1000000000;
  // Far larger than the 64 KiB a read may ask for below, so a reader that fetched the picture's
  // bytes just to describe it would break the limit.
  const bytes big_picture(300000, 0x42);
  using namespace flacb;
  const bytes flac_head = flac({streaminfo(), vorbis_comment({"TITLE=Big"}),
                                picture_block("image/png", cat({png, big_picture})), padding(8192, true)},
                               flac_audio());
  const bytes mp3_head = cat({id3b::id3v24({{"TIT2", id3b::latin1_text("Big")},
                                            {"APIC", id3b::apic(0, "image/png", {}, cat({png, big_picture}))}}),
                              mpeg_frames(4)});
  const bytes moov = mp4b::atom("moov", {mp4b::atom("udta", {mp4b::meta_atom({mp4b::hdlr(),
      mp4b::atom("ilst", {mp4b::text_item(mp4b::nam, "Big"), mp4b::covr_item(cat({png, big_picture}), 14)})})})});
  // A 32-bit size of 1 says that the real size follows the type as 64 bits. That size counts the
  // atom's own header, so ftyp, mdat and moov add up to exactly `gb`.
  const bytes mdat_head = cat({testutil::be(1, 4), testutil::str_bytes("mdat"),
                               testutil::be(gb - mp4b::ftyp().size() - moov.size(), 8)});
  const bytes wav_head = riffb::wav({riffb::fmt(2, 44100, 16), riffb::info({{"INAM", "Big"}})});
  // The RIFF size from the builder covers just the small file, so bytes 4 to 7 are patched to gb -
  // 8, which is 999999992 and still fits 32 bits. The data chunk's size then leaves out the bytes
  // before it and its own 8-byte header, so it ends at `gb`.
  bytes wav_start = wav_head;
  const bytes riff_size = testutil::le(gb - 8, 4);
  std::memcpy(wav_start.data() + 4, riff_size.data(), 4);
  testutil::append(wav_start, cat({testutil::str_bytes("data"), testutil::le(gb - wav_head.size() - 8, 4)}));
  struct big_case {
    const char* name;
    sparse_file file;
    // Text the document must contain. It proves that the tag was found, since a read that gave up
    // early would also be cheap.
    const char* shows;
  };
  // The pieces at the far end, an ID3v1 tag in the last 128 bytes and a moov after the media data,
  // force a jump to the end of the file instead of a read through it.
  big_case cases[] = {
      {"flac", {gb, {{0, flac_head}}}, R"("title":["Big"])"},
      {"mp3 with ID3v1", {gb, {{0, mp3_head}, {gb - 128, id3b::id3v1({.title = "Old"})}}}, R"("id3v1":true)"},
      {"m4a, moov first", {gb, {{0, cat({mp4b::ftyp(), moov, mdat_head})}}}, R"("title":["Big"])"},
      {"m4a, moov last", {gb, {{0, cat({mp4b::ftyp(), mdat_head})}, {gb - moov.size(), moov}}}, R"("title":["Big"])"},
      {"wav", {gb, {{0, wav_start}}}, R"("title":["Big"])"},
  };
  for (big_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "m4a, moov first") {
      // The media data then runs from after moov to the end.
      const bytes head = cat({mp4b::ftyp(), moov});
      c.file.pieces[0].second = cat({head, testutil::be(1, 4), testutil::str_bytes("mdat"),
                                     testutil::be(gb - head.size(), 8)});
    }
    const std::string doc = c.file.read();
    EXPECT_TRUE(testutil::contains(doc, c.shows)) << doc;
    // The limits are 65536 bytes and 8 calls for a whole read. Both are needed: one huge request
    // would pass the second, and a long run of tiny ones could pass the first.
    EXPECT_LE(c.file.asked, 64u * 1024) << "bytes asked for";
    EXPECT_LE(c.file.calls, 8) << "calls";
  }
}

// ---- descriptors and pipes ---------------------------------------------------------

TEST(DescriptorReads, LeaveTheDescriptorAsItWas) {
  scratch_dir dir;
  const std::string path = dir.file("a.mp3");
  write_file(path, cat({id3b::id3v23({{"TIT2", id3b::latin1_text("Title")}}), mpeg_frames()}));
  const std::string doc = testutil::read_all(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Moves the offset off the start, so a reader that began at the current position would miss the
  // tag's header and give another document.
  ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
  EXPECT_EQ(outcome(id3_read_all_fd(fd)), doc) << "read from the start whatever the offset";
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 100) << "the offset stays";
  // F_GETFD returns -1 for a closed descriptor, so getting the flag back shows both that it is
  // open and that close-on-exec was kept.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "still open";
  ::close(fd);

  // A valid descriptor that lacks read access must be reported differently from one that is not
  // open at all, which the -1 at the end stands for.
  const int wfd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(wfd, 0);
  EXPECT_EQ(outcome(id3_read_all_fd(wfd)),
            "ERROR: cannot open: descriptor " + std::to_string(wfd) + " (not open for reading)");
  ::close(wfd);
  const int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(outcome(id3_read_all_fd(dfd)),
            "ERROR: cannot open: descriptor " + std::to_string(dfd) + " (Is a directory)");
  ::close(dfd);
  EXPECT_EQ(outcome(id3_read_all_fd(-1)), "ERROR: cannot open: descriptor -1 (Bad file descriptor)");
}

// A descriptor names no file, so the journal of an update cut off beside
// the file is neither rolled back nor laid over the read: the bytes are
// read as they stand, and the path read after it still finds the journal.
TEST(DescriptorReads, NeverRollBackAJournal) {
  scratch_dir dir;
  const std::string path = dir.file("a.mp3");
  const bytes old_tag = id3b::id3v23({{"TIT2", id3b::latin1_text("Old")}});
  const bytes new_tag = id3b::id3v23({{"TIT2", id3b::latin1_text("New")}});
  // The journal entry swaps one tag for the other at byte 0. With unequal lengths the audio after
  // the tag would no longer line up.
  ASSERT_EQ(old_tag.size(), new_tag.size());
  write_file(path, cat({new_tag, mpeg_frames()}));
  // Taken after the file is written, because the journal is built from this stat and has to
  // describe the file as it now stands.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  write_file(path + ".mirelune-journal", journalb::journal(st, {{0, old_tag, new_tag}}));
  ::chmod((path + ".mirelune-journal").c_str(), 0600);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The order of the reads is the point. The descriptor goes first, while the journal exists, and
  // must show the new tag; the path read comes next and restores the old one.
  EXPECT_TRUE(testutil::contains(outcome(id3_read_all_fd(fd)), R"("title":["New"])"));
  EXPECT_TRUE(testutil::file_exists(path + ".mirelune-journal"));
  EXPECT_TRUE(testutil::contains(outcome(id3_read_all(path.c_str())), R"("title":["Old"])"));
  EXPECT_FALSE(testutil::file_exists(path + ".mirelune-journal")) << "the path read rolled it back";
  // The descriptor was opened before the rollback and now sees the old tag, so the rollback wrote
  // into the same file and did not put another in its place.
  EXPECT_TRUE(testutil::contains(outcome(id3_read_all_fd(fd)), R"("title":["Old"])"));
  ::close(fd);
}

// A stream keeps its first 64 MiB and its last 16 MiB: what lies in them
// reads as from the file; a reader that needs bytes between them fails,
// naming them.
TEST(PipeReads, KeepTheHeadAndTheTailOfALongStream) {
  scratch_dir dir;
  constexpr size_t mib = 1u << 20;
  using namespace flacb;
  struct long_case {
    const char* name;
    bytes data;
    std::string refusal;  // "" when the pipe reads as the file
  };
  // 100 MiB and a 128-byte ID3v1 tag exceed the 80 MiB that are kept, so the middle is dropped.
  // The ID3v2 tag lies in the kept head and the ID3v1 tag in the kept tail, so nothing the
  // document needs is lost.
  bytes mp3 = cat({id3b::id3v23({{"TIT2", id3b::latin1_text("Long")}}), mpeg_frames(3)});
  mp3.resize(100 * mib, 0x33);
  testutil::append(mp3, id3b::id3v1({.title = "At the end"}));
  // At 90 MiB some of the stream is dropped here too, but the metadata blocks all stand at the
  // front.
  bytes flac_file = flac({streaminfo(), vorbis_comment({"TITLE=Long"}), padding(100, true)}, flac_audio());
  flac_file.resize(90 * mib, 0x44);
  // A WAV whose ID3 chunk lies past the first 64 MiB and 20 MiB before the end.
  const bytes data_chunk = riffb::chunk("data", bytes(70 * mib, 0x55));
  const bytes id3_chunk = riffb::chunk("id3 ", id3b::id3v24({{"TIT2", id3b::latin1_text("Lost")}}));
  const bytes wav = riffb::wav({riffb::fmt(2, 44100, 16), data_chunk, id3_chunk,
                                riffb::chunk("junk", bytes(20 * mib, 0))});
  // The RIFF header takes 12 bytes, the fmt chunk 24 and the data chunk 8 + 73400320, which puts
  // the ID3 chunk at 73400364. The kept head ends at 67108864 and the kept tail starts inside the
  // junk chunk. The refusal names 8 bytes, the length of a chunk header.
  const uint64_t id3_at = 12 + 24 + data_chunk.size();
  const long_case cases[] = {
      {"mp3 with ID3v1", mp3, ""},
      {"flac", flac_file, ""},
      {"wav with a tag in the middle", wav,
       "read failed: descriptor N is read once, as a pipe is: bytes " + std::to_string(id3_at) + " to " +
           std::to_string(id3_at + 8) +
           " went by unkept (only its first 64 MiB and its last 16 MiB are kept)"},
  };
  for (const long_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("long");
    write_file(path, c.data);
    std::string message;
    const std::string got = sources::read_pipe(c.data, &message);
    if (c.refusal.empty()) {
      EXPECT_EQ(got, testutil::read_all(path)) << message;
    } else {
      EXPECT_EQ(got, "");
      // The descriptor's number is the pipe's, whatever it was.
      const size_t n = message.find("descriptor ") + 11;
      message.replace(n, message.find(' ', n) - n, "N");
      EXPECT_EQ(message, c.refusal);
    }
  }
}

// ---- updates -----------------------------------------------------------------------

// The changes every file of the corpus is put through: none, a few keys,
// no room left, a value too long for any tag's room, pictures, strip, the
// ID3 options, a refusal, and a dry run with the options that change
// nothing away from a path.
std::vector<std::string> change_table() {
  // An entry need not work for every file: where a format refuses it, the path update's error
  // becomes the expected result. The last entry must keep the exact text "dry_run":true, because
  // path_update() searches for it and replaces it.
  return {
      R"({})",
      R"({"tags":{"title":["New title"],"artist":null}})",
      R"({"tags":{"comment":["x"]},"options":{"padding":0}})",
      R"({"tags":{"album":[")" + std::string(9000, 'a') + R"("]}})",
      R"({"pictures":[]})",
      R"({"options":{"strip":true}})",
      R"({"tags":{"title":["v1"]},"options":{"id3v1":"add","id3_version":"2.4"}})",
      R"({"tags":{"nonsense key":["x"]}})",
      R"({"tags":{"title":["dry"]},"options":{"dry_run":true,"keep_mtime":true,"lock_timeout_ms":0}})",
  };
}

// What the path update makes of a copy of `data`: the new file, or
// "ERROR: message".
std::string path_update(const scratch_dir& dir, const bytes& data, const std::string& changes,
                        bool* in_place) {
  // The same file is overwritten for each combination, so no update sees the result of the one
  // before.
  const std::string path = dir.file("updated");
  write_file(path, data);
  const std::string report = outcome(id3_update_report(path.c_str(), changes.c_str()));
  if (report.rfind("ERROR: ", 0) == 0) return report;
  *in_place = testutil::contains(report, R"("how":"in_place")");
  // A dry run leaves the file alone, so its bytes say nothing about the update. The call is
  // repeated with the option set to false, on a fresh copy. The new report no longer says dry_run
  // true, so this goes one level deep.
  if (testutil::contains(report, R"("dry_run":true)") && testutil::contains(report, R"("changed":true)")) {
    // A dry run gives, where a memory update is concerned, the update it
    // stands for.
    std::string without = changes;
    // The 14 is the length of "dry_run":true with its quotes.
    without.replace(without.find(R"("dry_run":true)"), 14, R"("dry_run":false)");
    return path_update(dir, data, without, in_place);
  }
  const bytes now = read_file(path);
  return std::string(now.begin(), now.end());
}

// Runs every file of the corpus through every entry of the change table three ways: by path, in
// memory and as a plan. The path's result is the reference for the other two, down to the wording
// of errors.
TEST(MemoryUpdates, GiveTheFileThePathUpdateWrites) {
  // Two directories, so that the copy being updated in `work` cannot disturb the corpus files in
  // `dir`.
  scratch_dir dir, work;
  int changed = 0;
  for (const std::string& file : corpus(dir)) {
    const bytes data = read_file(file);
    for (const std::string& text : change_table()) {
      const char* changes = text.c_str();
      SCOPED_TRACE(file + " " + text.substr(0, 120));
      bool in_place = false;
      const std::string want = path_update(work, data, changes, &in_place);
      // Both outputs start with values that a refusal must overwrite. Had they started as null and
      // 0, the checks below could not tell cleared outputs from untouched ones.
      void* out = reinterpret_cast<void*>(1);
      size_t out_len = 7;
      const int rc = id3_update_mem(data.data(), data.size(), changes, &out, &out_len);
      if (want.rfind("ERROR: ", 0) == 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(std::string("ERROR: ") + id3_last_error(), want);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(out_len, 0u);
      } else {
        ASSERT_EQ(rc, 0) << id3_last_error();
        // Compared inside EXPECT_TRUE so that a mismatch does not print whole binary files. The
        // buffer is the caller's and is released with free().
        EXPECT_TRUE(std::string(static_cast<char*>(out), out_len) == want) << "the bytes differ";
        std::free(out);
      }
      // The plan, read through callbacks and put together, is the same file.
      counting_source src(data);
      const id3_source s = src.source();
      id3_plan plan;
      // Filled with a pattern for the same reason as the outputs above: a field that a refusal
      // leaves unset would show up as non-null or nonzero.
      std::memset(&plan, 0x5a, sizeof plan);
      const int prc = id3_update_plan(&s, changes, &plan);
      if (want.rfind("ERROR: ", 0) == 0) {
        EXPECT_EQ(prc, -1);
        EXPECT_EQ(std::string("ERROR: ") + id3_last_error(), want);
        EXPECT_EQ(plan.head, nullptr);
        EXPECT_EQ(plan.changed, 0);
        continue;
      }
      ASSERT_EQ(prc, 0) << id3_last_error();
      EXPECT_EQ(src.bad, 0);
      // The new file is the head, then the source's bytes from keep_from up to but not including
      // keep_to, then the trailer. If a 120-byte head replaces the first 100 bytes of a 1000-byte
      // file, the range is 100 to 1000 and the result has 1020 bytes.
      std::string made(plan.head ? reinterpret_cast<char*>(plan.head) : "", plan.head_len);
      // These two bounds have to hold before the range is used as iterators on the next lines,
      // hence ASSERT and not EXPECT.
      ASSERT_LE(plan.keep_from, plan.keep_to);
      ASSERT_LE(plan.keep_to, data.size());
      made.append(data.begin() + long(plan.keep_from), data.begin() + long(plan.keep_to));
      made.append(plan.trailer ? reinterpret_cast<char*>(plan.trailer) : "", plan.trailer_len);
      EXPECT_TRUE(made == want) << "the plan's file differs";
      // `changed` must agree with the bytes themselves: an update that comes out identical to its
      // input counts as no change.
      EXPECT_EQ(plan.changed != 0, want != std::string(data.begin(), data.end()));
      if (plan.changed) {
        changed++;
        EXPECT_EQ(plan.in_place != 0, in_place);
      } else {
        // An unchanged plan writes nothing and keeps the whole source, so a caller who follows it
        // anyway still ends up with the same file.
        EXPECT_EQ(plan.head_len + plan.trailer_len, 0u);
        EXPECT_EQ(plan.keep_to - plan.keep_from, data.size());
      }
      // The head and the trailer are separate allocations that the caller owns. Either may be
      // null, which free() accepts.
      std::free(plan.head);
      std::free(plan.trailer);
    }
  }
  // Makes sure that the comparison covered many real changes and did not pass on refusals and
  // unchanged files alone.
  EXPECT_GE(changed, 100);
}

TEST(MemoryUpdates, RefuseWhatThePathUpdateRefuses) {
  const bytes mp3 = cat({id3b::id3v23({{"TIT2", id3b::latin1_text("T")}}), mpeg_frames()});
  void* out = nullptr;
  size_t n = 0;
  struct refusal {
    const void* data;
    size_t len;
    const char* changes;
    void** out;
    size_t* out_len;
    const char* message;
  };
  // ADIF is a format that is recognized but cannot be updated, so it has its own message, unlike
  // the plain words that match no format.
  const bytes adif = aacb::adif(128000, 2, 4, 1, 0, 200);
  // The first four rows each spoil one argument and leave the others valid. In the "[" row the
  // text is one byte long, so its end is met at byte 1.
  const refusal cases[] = {
      {mp3.data(), mp3.size(), nullptr, &out, &n, "NULL argument"},
      {mp3.data(), mp3.size(), "{}", nullptr, &n, "NULL argument"},
      {mp3.data(), mp3.size(), "{}", &out, nullptr, "NULL argument"},
      {nullptr, 5, "{}", &out, &n, "NULL argument"},
      {mp3.data(), mp3.size(), "[", &out, &n, "invalid changes JSON: unexpected end of data (byte 1)"},
      {"words", 5, "{}", &out, &n, "unsupported format for write"},
      {adif.data(), adif.size(), R"({"tags":{"title":"x"}})", &out, &n, "cannot update: ADIF streams are read-only"},
  };
  for (const refusal& r : cases) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(id3_update_mem(r.data, r.len, r.changes, r.out, r.out_len), -1);
    EXPECT_STREQ(id3_last_error(), r.message);
  }
  counting_source src(mp3);
  const id3_source s = src.source();
  id3_plan plan;
  // The source here is good and the changes are broken, so a size_calls of 0 shows that the JSON
  // is parsed first. A caller with a slow source pays nothing for a malformed request.
  EXPECT_EQ(id3_update_plan(&s, "[", &plan), -1);
  EXPECT_EQ(src.size_calls, 0) << "changes are checked before the source is asked anything";
  EXPECT_EQ(id3_update_plan(&s, "{}", nullptr), -1);
  EXPECT_STREQ(id3_last_error(), "NULL argument");
}

}  // namespace
