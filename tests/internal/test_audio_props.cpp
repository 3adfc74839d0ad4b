// Audio properties over byte images: MPEG frames with and without
// Xing/Info/LAME/VBRI headers, FLAC STREAMINFO, MP4 sample descriptions;
// damaged images give unknown members and never a fault. Then files made
// by lame and ffmpeg, read back against ffprobe and mutagen.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "id3_builder.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"
#include "mp4_builder.h"
#include "testutil.h"
#include "tools.h"
#include "mirelune_id3.h"

namespace {

using mirelune::file_source;
using mirelune::lossless::add_audio_member;
using mirelune::lossless::audio_info;
using testutil::be;
using testutil::bytes;
using testutil::cat;
using testutil::str_bytes;

// Each format's pair, by the format number the cases name. A format with
// none (every other number) has no audio walk in the format table, so its
// properties stay unknown.
struct audio_pair {
  int fmt;
  bool (*fetch)(mirelune::file_source&);
  void (*read)(const uint8_t*, uint64_t, audio_info*);
};
constexpr audio_pair pairs[] = {
    {ID3_FMT_MP3, mirelune::lossless::mp3_audio_fetch, mirelune::lossless::mp3_audio_read},
    {ID3_FMT_FLAC, mirelune::lossless::flac_audio_fetch, mirelune::lossless::flac_audio_read},
    {ID3_FMT_MP4, mirelune::lossless::mp4_audio_fetch, mirelune::lossless::mp4_audio_read}};
const audio_pair* pair_of(int fmt) {
  for (const audio_pair& p : pairs)
    if (p.fmt == fmt) return &p;
  return nullptr;
}

audio_info read(const bytes& b, int fmt) {
  audio_info a;
  if (const audio_pair* p = pair_of(fmt)) p->read(b.data(), b.size(), &a);
  return a;
}

// The "audio" member as the document renders it.
std::string render(const audio_info& a) {
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  EXPECT_TRUE(add_audio_member(doc, root, a));
  char* s = yyjson_mut_write(doc, 0, nullptr);
  std::string out = s ? s : "";
  std::free(s);
  yyjson_mut_doc_free(doc);
  return out;
}

// ---- MPEG frame builders -----------------------------------------------------

// A frame header: version 3 (MPEG-1), 2 (MPEG-2) or 0 (MPEG-2.5), layer
// III, no CRC; indexes into the bitrate and rate tables; mode 3 is mono.
struct mpeg {
  int version = 3;
  int bitrate = 9;  // 128 kbps in MPEG-1
  int rate = 0;     // 44100 in MPEG-1
  int mode = 1;     // joint stereo
  bool pad = false;
};

uint32_t header_word(const mpeg& m) {
  return 0xffe00000u | uint32_t(m.version) << 19 | 1u << 17 | 1u << 16 | uint32_t(m.bitrate) << 12 |
         uint32_t(m.rate) << 10 | uint32_t(m.pad) << 9 | uint32_t(m.mode) << 6;
}

int kbps(const mpeg& m) {
  static const int v1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int v2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  return m.version == 3 ? v1[m.bitrate] : v2[m.bitrate];
}
// The reserved rate index 3 gets frames sized as for the first rate.
int hz(const mpeg& m) {
  static const int r[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  return r[m.version == 3 ? 0 : m.version == 2 ? 1 : 2][m.rate % 3];
}
size_t frame_length(const mpeg& m) {
  return (m.version == 3 ? 144 : 72) * kbps(m) * 1000 / hz(m) + (m.pad ? 1 : 0);
}
size_t side_info(const mpeg& m) {
  return m.version == 3 ? (m.mode == 3 ? 17 : 32) : (m.mode == 3 ? 9 : 17);
}

// A frame whose bytes after the header are `body` (then zeros).
bytes frame(const mpeg& m, const bytes& body = {}) {
  bytes out = be(header_word(m), 4);
  testutil::append(out, body);
  out.resize(frame_length(m), 0);
  return out;
}

bytes frames(const mpeg& m, size_t n) {
  bytes out;
  for (size_t i = 0; i < n; i++) testutil::append(out, frame(m));
  return out;
}

// A LAME extension: encoder name, VBR method, delay and padding.
bytes lame_ext(const std::string& encoder, int method, uint32_t delay, uint32_t padding) {
  bytes name = str_bytes(encoder);
  name.resize(9, ' ');
  return cat({name,
              {uint8_t(method)},
              {0x00},
              bytes(8, 0),
              {0x00},
              {0x80},
              be(delay << 12 | padding, 3),
              bytes(12, 0)});
}

// A first frame carrying a Xing or Info header with the frame count and
// byte count, then `ext` (a LAME extension or nothing).
bytes xing_frame(const mpeg& m, const std::string& tag, uint32_t count, uint32_t size,
                 const bytes& ext = {}) {
  return frame(
      m, cat({bytes(side_info(m), 0), str_bytes(tag), be(3, 4), be(count, 4), be(size, 4), ext}));
}

bytes vbri_frame(const mpeg& m, uint32_t count, uint32_t size) {
  return frame(m, cat({bytes(32, 0), str_bytes("VBRI"), be(1, 2), be(0, 2), be(75, 2), be(size, 4),
                       be(count, 4), bytes(8, 0)}));
}

bytes id3_tag() { return id3b::id3v24({id3b::frame{"TIT2", id3b::utf8_text("Song")}}); }

// ---- MP3 -------------------------------------------------------------------------

TEST(mp3_props, estimates_a_stream_without_header_from_its_size) {
  mpeg m;
  bytes audio = frames(m, 100);
  audio_info a = read(cat({id3_tag(), audio}), ID3_FMT_MP3);
  EXPECT_EQ(a.codec, "mp3");
  EXPECT_EQ(a.profile, "MPEG-1 Layer III");
  EXPECT_EQ(a.sample_rate, 44100);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.channel_mode, "joint_stereo");
  EXPECT_EQ(a.bitrate_kbps, 128);
  EXPECT_EQ(a.bitrate_mode, "cbr");
  EXPECT_EQ(a.duration_ms, std::llround(audio.size() * 8 / 128.0));
  EXPECT_EQ(a.samples, -1);  // an estimate states no count
  EXPECT_EQ(a.encoder, "");
}

TEST(mp3_props, an_id3v1_and_an_apev2_tag_at_the_end_are_not_audio) {
  mpeg m;
  bytes audio = frames(m, 100);
  bytes ape_footer = cat({str_bytes("APETAGEX"), testutil::le(2000, 4), testutil::le(64, 4),
                          testutil::le(0, 4), testutil::le(0, 4), bytes(8, 0)});
  bytes ape = cat({bytes(32, 0), ape_footer});
  bytes v1 = cat({str_bytes("TAG"), bytes(125, 0)});
  audio_info a = read(cat({id3_tag(), audio, ape, v1}), ID3_FMT_MP3);
  EXPECT_EQ(a.duration_ms, std::llround(audio.size() * 8 / 128.0));
}

TEST(mp3_props, the_first_frame_is_found_past_junk_a_false_sync_and_a_second_tag) {
  mpeg m;
  bytes audio = frames(m, 50);
  // A lone header with no frame after it is junk that looks like a sync.
  bytes junk = cat({bytes(100, 0x55), be(header_word(m), 4), bytes(30, 0x11)});
  for (const bytes& file :
       {cat({id3_tag(), junk, audio}), cat({id3_tag(), id3_tag(), audio}), audio}) {
    audio_info a = read(file, ID3_FMT_MP3);
    EXPECT_EQ(a.codec, "mp3");
    EXPECT_EQ(a.duration_ms, std::llround(audio.size() * 8 / 128.0));
  }
}

TEST(mp3_props, a_headerless_stream_of_changing_bitrates_has_an_unknown_mode) {
  mpeg a128, a192;
  a192.bitrate = 11;
  audio_info a = read(cat({frame(a128), frame(a192), frame(a128)}), ID3_FMT_MP3);
  EXPECT_EQ(a.bitrate_mode, "unknown");
}

struct header_case {
  const char* name;
  mpeg m;
  bool vbri;
  const char* tag;  // "Xing" or "Info"
  int method;       // LAME's VBR method; 0 without a LAME extension
  const char* mode;
};

TEST(mp3_props, xing_info_and_vbri_headers_state_the_frame_count) {
  mpeg mono22;
  mono22.version = 2, mono22.bitrate = 8, mono22.mode = 3;  // 64 kbps, 22050 Hz
  mpeg v25;
  v25.version = 0, v25.bitrate = 8, v25.rate = 2;  // 64 kbps, 8000 Hz
  const header_case cases[] = {
      {"lame_vbr", mpeg{}, false, "Xing", 4, "vbr"},
      {"lame_abr", mpeg{}, false, "Xing", 2, "abr"},
      {"lame_cbr", mpeg{}, false, "Info", 1, "cbr"},
      {"xing_without_lame", mpeg{}, false, "Xing", 0, "vbr"},
      {"mpeg2_mono_vbr", mono22, false, "Xing", 3, "vbr"},
      {"mpeg25_stereo_cbr", v25, false, "Info", 1, "cbr"},
      {"vbri", mpeg{}, true, "", 0, "vbr"},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t count = 1000, delay = 576, padding = 1000;
    const uint32_t spf = c.m.version == 3 ? 1152 : 576;
    bytes first =
        c.vbri ? vbri_frame(c.m, count, 200000)
               : xing_frame(c.m, c.tag, count, 200000,
                            c.method ? lame_ext("LAME3.100", c.method, delay, padding) : bytes{});
    bytes file = cat({id3_tag(), first, frames(c.m, 20)});
    audio_info a = read(file, ID3_FMT_MP3);
    int64_t want = int64_t(count) * spf - (c.method ? delay + padding : 0);
    EXPECT_EQ(a.samples, want);
    EXPECT_EQ(a.duration_ms, std::llround(want * 1000.0 / hz(c.m)));
    EXPECT_EQ(a.sample_rate, hz(c.m));
    EXPECT_EQ(a.channels, c.m.mode == 3 ? 1 : 2);
    EXPECT_EQ(a.bitrate_mode, c.mode);
    EXPECT_EQ(a.encoder, c.method ? "LAME3.100" : "");
    // CBR states its bitrate in every header; the rest average the stream.
    int64_t avg = std::llround(200000 * 8.0 * hz(c.m) / (double(count) * spf) / 1000);
    EXPECT_EQ(a.bitrate_kbps, std::string(c.mode) == "cbr" ? kbps(c.m) : avg);
  }
}

TEST(mp3_props, an_ffmpeg_encoder_name_and_short_names_pass_but_binary_is_no_lame_extension) {
  mpeg m;
  audio_info a = read(
      cat({xing_frame(m, "Info", 100, 41800, lame_ext("Lavc60.3", 0, 576, 100)), frames(m, 3)}),
      ID3_FMT_MP3);
  EXPECT_EQ(a.encoder, "Lavc60.3");
  EXPECT_EQ(a.samples, 100 * 1152 - 676);
  bytes binary = cat({{0x01, 0x9c, 0xff, 0x00, 0x12}, bytes(30, 0x03)});
  a = read(cat({xing_frame(m, "Xing", 100, 41800, binary), frames(m, 3)}), ID3_FMT_MP3);
  EXPECT_EQ(a.encoder, "");
  EXPECT_EQ(a.samples, 100 * 1152);  // no delay to take off
}

TEST(mp3_props, damage_gives_unknown_members) {
  mpeg m;
  mpeg bad_rate = m;
  bad_rate.rate = 3;
  bytes xing = xing_frame(m, "Xing", 0, 0, lame_ext("LAME3.100", 4, 576, 100));
  const std::vector<std::pair<const char*, bytes>> cases = {
      {"empty", {}},
      {"tag_only", id3_tag()},
      {"junk", bytes(5000, 0xff)},
      {"reserved_rate", frames(bad_rate, 10)},
      {"one_cut_frame", testutil::cat({id3_tag(), mp4b::head(frame(m), 200)})},
      {"tag_larger_than_file", mp4b::head(id3_tag(), 12)},
      // The first frame is looked for in the first 64 KiB after the tag only.
      {"audio_past_the_search", cat({id3_tag(), bytes(70000, 0), frames(m, 20)})},
  };
  for (const auto& [name, image] : cases) {
    SCOPED_TRACE(name);
    audio_info a = read(image, ID3_FMT_MP3);
    EXPECT_EQ(a.codec, "");
    EXPECT_EQ(a.duration_ms, -1);
    EXPECT_EQ(a.sample_rate, -1);
  }
  // A Xing header that counts no frames leaves the duration unknown: the
  // first frame's bitrate says nothing of a VBR stream.
  audio_info a = read(cat({xing, frames(m, 5)}), ID3_FMT_MP3);
  EXPECT_EQ(a.codec, "mp3");
  EXPECT_EQ(a.duration_ms, -1);
  EXPECT_EQ(a.bitrate_mode, "vbr");
}

// ---- FLAC -----------------------------------------------------------------------

bytes streaminfo_body(uint32_t rate, int channels, int bits, uint64_t total, uint8_t md5 = 0) {
  uint64_t packed =
      uint64_t(rate) << 44 | uint64_t(channels - 1) << 41 | uint64_t(bits - 1) << 36 | total;
  bytes sum(16, md5);
  if (md5) sum[15] = 0xa5;
  return cat({be(4096, 2), be(4096, 2), be(14, 3), be(9000, 3), be(packed, 8), sum});
}

TEST(flac_props, streaminfo_gives_rate_channels_bits_samples_and_md5) {
  bytes audio = flacb::audio(100000);
  bytes file =
      flacb::flac({flacb::block(flacb::t_streaminfo, streaminfo_body(96000, 6, 24, 960000, 0x3c)),
                   flacb::vorbis_comment({"TITLE=x"}),
                   flacb::picture_block("image/png", bytes(3000, 7)), flacb::padding(500, true)},
                  audio);
  audio_info a = read(file, ID3_FMT_FLAC);
  EXPECT_EQ(a.codec, "flac");
  EXPECT_EQ(a.sample_rate, 96000);
  EXPECT_EQ(a.channels, 6);
  EXPECT_EQ(a.bits_per_sample, 24);
  EXPECT_EQ(a.samples, 960000);
  EXPECT_EQ(a.duration_ms, 10000);
  EXPECT_EQ(a.bitrate_kbps, 80);  // 100000 bytes in 10 s
  EXPECT_EQ(a.md5, "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3ca5");
  EXPECT_EQ(a.bitrate_mode, "");
  // Behind an ID3v2 tag the stream is the same.
  audio_info b = read(cat({id3_tag(), file}), ID3_FMT_FLAC);
  EXPECT_EQ(b.samples, 960000);
  EXPECT_EQ(b.bitrate_kbps, 80);
}

TEST(flac_props, unknown_values_and_damage_give_nulls) {
  using namespace flacb;
  // No total: no duration nor bitrate, the rest stands.
  audio_info a = read(
      flac({block(t_streaminfo, streaminfo_body(44100, 2, 16, 0), true)}, audio(99)), ID3_FMT_FLAC);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.samples, -1);
  EXPECT_EQ(a.duration_ms, -1);
  EXPECT_EQ(a.bitrate_kbps, -1);
  EXPECT_EQ(a.md5, "");  // all zeros: not computed by the encoder
  // A chain that runs past the file: the duration stands, the bitrate not.
  bytes cut_chain = cut(
      flac({block(t_streaminfo, streaminfo_body(44100, 2, 16, 44100)), padding(5000, true)}), 100);
  a = read(cut_chain, ID3_FMT_FLAC);
  EXPECT_EQ(a.duration_ms, 1000);
  EXPECT_EQ(a.bitrate_kbps, -1);
  // Not a STREAMINFO first, or too short: nothing.
  for (const bytes& b :
       {flac(
            {vorbis_comment({"A=b"}), block(t_streaminfo, streaminfo_body(44100, 2, 16, 1), true)}),
        cut(flac({block(t_streaminfo, streaminfo_body(44100, 2, 16, 1), true)}), 10),
        str_bytes("fLaC"), bytes{}}) {
    EXPECT_EQ(read(b, ID3_FMT_FLAC).codec, "");
  }
}

// ---- MP4 ------------------------------------------------------------------------

using mp4b::atom;
using mp4b::box;

bytes full(const std::string& type, int version, const bytes& body) {
  return box(type, cat({be(uint64_t(version) << 24, 4), body}));
}
bytes mvhd(uint32_t scale, uint32_t duration) {
  return full("mvhd", 0, cat({be(0, 8), be(scale, 4), be(duration, 4), bytes(80, 0)}));
}
bytes mdhd(uint32_t scale, uint64_t duration, int version = 0) {
  return version == 1 ? full("mdhd", 1, cat({be(0, 16), be(scale, 4), be(duration, 8), be(0, 4)}))
                      : full("mdhd", 0, cat({be(0, 8), be(scale, 4), be(duration, 4), be(0, 4)}));
}
bytes hdlr(const std::string& kind) {
  return full("hdlr", 0, cat({be(0, 4), str_bytes(kind), bytes(12, 0), {0}}));
}
// One edit: `duration` in the movie's time scale from media time `start`,
// after an empty edit when `empty` is given.
bytes edts(uint32_t duration, int32_t start, uint32_t empty = 0) {
  bytes entries = empty ? cat({be(empty, 4), be(0xffffffffu, 4), be(0x10000, 4)}) : bytes{};
  testutil::append(entries, cat({be(duration, 4), be(uint32_t(start), 4), be(0x10000, 4)}));
  return atom("edts", {full("elst", 0, cat({be(empty ? 2 : 1, 4), entries}))});
}
// A sound sample entry of version 0.
bytes sound_entry(const std::string& type, int channels, uint32_t rate,
                  const std::vector<bytes>& children) {
  return box(type, cat({bytes(6, 0), be(1, 2), be(0, 8), be(channels, 2), be(16, 2), be(0, 4),
                        be(uint64_t(rate) << 16, 4), mp4b::join(children)}));
}
bytes descriptor(uint8_t tag, const bytes& body) {
  return cat({{tag, 0x80, 0x80, uint8_t(body.size())}, body});
}
bytes esds(uint8_t object, uint32_t avg, const bytes& asc) {
  bytes config =
      descriptor(4, cat({{object, 0x15}, be(0, 3), be(avg, 4), be(avg, 4), descriptor(5, asc)}));
  return full("esds", 0, descriptor(3, cat({be(1, 2), {0}, config, descriptor(6, {2})})));
}
bytes alac_cookie(int bits, int channels, uint32_t avg, uint32_t rate) {
  return full("alac", 0,
              cat({be(4096, 4),
                   {0, uint8_t(bits), 40, 10, 14, uint8_t(channels)},
                   be(255, 2),
                   be(0, 4),
                   be(avg, 4),
                   be(rate, 4)}));
}
bytes trak(const std::string& kind, const bytes& media_header, const bytes& entry,
           const bytes& edit = {}) {
  bytes stsd = full("stsd", 0, cat({be(1, 4), entry}));
  bytes stbl = atom("stbl", {stsd, full("stts", 0, be(0, 4))});
  bytes minf = atom("minf", {full("smhd", 0, be(0, 4)), stbl});
  std::vector<bytes> parts = {full("tkhd", 0, bytes(80, 0))};
  if (!edit.empty()) parts.push_back(edit);
  parts.push_back(atom("mdia", {media_header, hdlr(kind), minf}));
  return atom("trak", parts);
}
bytes movie(const std::vector<bytes>& traks, size_t mdat = 10000, bool moov_first = true) {
  std::vector<bytes> moov_parts = {mvhd(1000, 12345)};
  for (const auto& t : traks) moov_parts.push_back(t);
  bytes moov = atom("moov", moov_parts);
  bytes media = box("mdat", bytes(mdat, 0x21));
  return moov_first ? cat({mp4b::ftyp(), moov, media}) : cat({mp4b::ftyp(), media, moov});
}

// AudioSpecificConfig: 5 bits object type, 4 bits rate index, 4 bits
// channels, then for SBR the output rate index and the core object type.
bytes asc(int aot, int rate_index, int channels, int ext_index = -1, int core = 2) {
  uint64_t bits = 0;
  int n = 0;
  auto put = [&](uint64_t v, int k) { bits = bits << k | v, n += k; };
  put(aot, 5), put(rate_index, 4), put(channels, 4);
  if (ext_index >= 0) put(ext_index, 4), put(core, 5);
  while (n % 8) put(0, 1);
  return be(bits, n / 8);
}

TEST(mp4_props, aac_from_esds_with_the_edit_list_dropping_the_priming) {
  bytes entry = sound_entry("mp4a", 2, 44100, {esds(0x40, 127847, asc(2, 4, 2))});
  bytes file = movie({trak("vide", mdhd(600, 6000), sound_entry("avc1", 0, 0, {})),
                      trak("soun", mdhd(44100, 45124), entry, edts(1000, 1024))});
  for (bool moov_first : {true, false}) {
    if (!moov_first)
      file = movie({trak("soun", mdhd(44100, 45124), entry, edts(1000, 1024))}, 10000, false);
    audio_info a = read(file, ID3_FMT_MP4);
    EXPECT_EQ(a.codec, "aac");
    EXPECT_EQ(a.profile, "LC");
    EXPECT_EQ(a.sample_rate, 44100);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.bits_per_sample, -1);
    EXPECT_EQ(a.samples, 44100);
    EXPECT_EQ(a.duration_ms, 1000);
    EXPECT_EQ(a.bitrate_kbps, 128);
  }
}

TEST(mp4_props, he_aac_reports_the_rate_and_channels_a_player_outputs) {
  struct he_case {
    int aot, channels;
    const char* profile;
    int want_channels;
  };
  for (const he_case& c : {he_case{5, 2, "HE-AAC", 2}, he_case{29, 1, "HE-AACv2", 2}}) {
    bytes entry =
        sound_entry("mp4a", c.channels, 22050, {esds(0x40, 0, asc(c.aot, 7, c.channels, 4))});
    audio_info a = read(movie({trak("soun", mdhd(44100, 441000), entry)}, 40000), ID3_FMT_MP4);
    EXPECT_EQ(a.profile, c.profile);
    EXPECT_EQ(a.sample_rate, 44100);
    EXPECT_EQ(a.channels, c.want_channels);
    EXPECT_EQ(a.duration_ms, 10000);
    EXPECT_EQ(a.bitrate_kbps, 32);  // no average stated: 40000 bytes in 10 s
  }
}

TEST(mp4_props, alac_from_its_magic_cookie_and_64_bit_media_times) {
  bytes entry = sound_entry("alac", 2, 48000, {alac_cookie(24, 2, 0, 48000)});
  audio_info a =
      read(movie({trak("soun", mdhd(48000, 480000, 1), entry, edts(5000, 0, 2000))}, 600000),
           ID3_FMT_MP4);
  EXPECT_EQ(a.codec, "alac");
  EXPECT_EQ(a.bits_per_sample, 24);
  EXPECT_EQ(a.sample_rate, 48000);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.samples, 240000);  // the edit plays 5 s of the 10
  EXPECT_EQ(a.duration_ms, 5000);
  EXPECT_EQ(a.bitrate_kbps, 960);
}

TEST(mp4_props, a_file_without_a_sound_track_or_with_damage_gives_nulls) {
  bytes entry = sound_entry("mp4a", 2, 44100, {esds(0x40, 128000, asc(2, 4, 2))});
  bytes good = movie({trak("soun", mdhd(44100, 44100), entry)});
  audio_info a =
      read(movie({trak("vide", mdhd(600, 600), sound_entry("avc1", 0, 0, {}))}), ID3_FMT_MP4);
  EXPECT_EQ(a.codec, "");
  EXPECT_EQ(a.duration_ms, -1);
  // An empty sample description: the timing stands, the codec is unknown.
  bytes bare = movie({trak("soun", mdhd(44100, 44100), bytes{})});
  a = read(bare, ID3_FMT_MP4);
  EXPECT_EQ(a.codec, "");
  EXPECT_EQ(a.duration_ms, 1000);
  // A media time scale of zero: the movie's duration stands in.
  a = read(movie({trak("soun", mdhd(0, 44100), entry)}), ID3_FMT_MP4);
  EXPECT_EQ(a.codec, "aac");
  EXPECT_EQ(a.duration_ms, 12345);
  // A "moov" cut short is not walked; a cut "mdat" after it is harmless.
  EXPECT_EQ(read(mp4b::head(good, good.size() - 10008 - 20), ID3_FMT_MP4).codec, "");
  EXPECT_EQ(read(mp4b::head(good, good.size() - 5000), ID3_FMT_MP4).duration_ms, 1000);
}

// ---- every format -------------------------------------------------------------

// Every prefix of each image and every byte flipped: no fault, no read
// outside the image (the sanitizer build checks).
TEST(audio_props, cut_and_flipped_images_never_fault) {
  mpeg m;
  bytes entry = sound_entry("mp4a", 2, 44100, {esds(0x40, 128000, asc(5, 7, 2, 4))});
  const std::vector<std::pair<int, bytes>> images = {
      {ID3_FMT_MP3,
       cat({id3_tag(), xing_frame(m, "Xing", 10, 5000, lame_ext("LAME3.100", 4, 576, 10)),
            frames(m, 2)})},
      {ID3_FMT_MP3, cat({vbri_frame(m, 10, 5000), frames(m, 2)})},
      {ID3_FMT_FLAC,
       flacb::flac({flacb::block(flacb::t_streaminfo, streaminfo_body(44100, 2, 16, 44100)),
                    flacb::padding(20, true)},
                   flacb::audio(50))},
      {ID3_FMT_MP4, movie({trak("soun", mdhd(44100, 45124), entry, edts(1000, 1024))}, 16)},
  };
  for (const auto& [fmt, image] : images) {
    for (size_t n = 0; n <= image.size(); n++) {
      bytes cut(image.begin(), image.begin() + n);
      read(cut, fmt);
    }
    for (size_t i = 0; i < image.size(); i++) {
      bytes flipped = image;
      flipped[i] ^= 0xff;
      read(flipped, fmt);
    }
  }
}

TEST(audio_props, renders_every_member_with_nulls_for_the_unknown) {
  audio_info a;
  EXPECT_EQ(render(a),
            "{\"audio\":{\"codec\":null,\"duration_ms\":null,\"sample_rate\":null,"
            "\"channels\":null,\"bits_per_sample\":null,\"bitrate_kbps\":null,"
            "\"bitrate_mode\":null,\"samples\":null,\"encoder\":null,\"profile\":null,"
            "\"channel_mode\":null,\"md5\":null}}");
  a.codec = "mp3", a.duration_ms = 215347, a.sample_rate = 44100, a.channels = 2;
  a.bitrate_kbps = 256, a.bitrate_mode = "vbr", a.samples = 9496800, a.encoder = "LAME3.100";
  a.profile = "MPEG-1 Layer III", a.channel_mode = "joint_stereo";
  EXPECT_EQ(render(a),
            "{\"audio\":{\"codec\":\"mp3\",\"duration_ms\":215347,\"sample_rate\":44100,"
            "\"channels\":2,\"bits_per_sample\":null,\"bitrate_kbps\":256,"
            "\"bitrate_mode\":\"vbr\",\"samples\":9496800,\"encoder\":\"LAME3.100\","
            "\"profile\":\"MPEG-1 Layer III\",\"channel_mode\":\"joint_stereo\",\"md5\":null}}");
}

TEST(audio_props, an_unknown_format_gives_nothing) {
  bytes file = cat({id3_tag(), frames(mpeg{}, 10)});
  EXPECT_EQ(read(file, ID3_FMT_UNKNOWN).codec, "");
  EXPECT_EQ(read(file, 77).codec, "");
}

// ---- files made by lame and ffmpeg ------------------------------------------------
//
// No Debian tool writes a VBRI header (the Fraunhofer encoders do) or HE-AAC
// (ffmpeg's own AAC encoder makes LC only; the HE encoder, libfdk, is not in
// Debian's ffmpeg): those are covered by the byte images above.

// The source of every file: a sine of a known number of samples.
constexpr int64_t source_samples = 57330;  // 1.3 s at 44100 Hz

struct file_case {
  const char* name;     // the file in the fixture directory
  const char* command;  // makes it from s1.wav / s2.wav (mono / stereo) / long.wav
  const char* mode;     // the bitrate mode we give; "" for none
  const char* encoder;  // what our encoder member starts with; "" for none
  // The duration's check: "source" (samples equal the source's), "mutagen"
  // (within 1 ms of mutagen's), "ffprobe" (within 1 ms of ffprobe's stream
  // duration, samples equal its duration_ts), "estimate" (within 1 % of both).
  const char* duration;
  const char* profile = "";  // the profile we give
};

const file_case file_cases[] = {
    {"cbr_stereo.mp3", "lame --quiet -b 128 -m s s2.wav cbr_stereo.mp3", "cbr", "LAME", "source",
     "MPEG-1 Layer III"},
    {"cbr_joint.mp3", "lame --quiet -b 192 -m j s2.wav cbr_joint.mp3", "cbr", "LAME", "source",
     "MPEG-1 Layer III"},
    {"cbr_mono.mp3", "lame --quiet -b 64 -m m s1.wav cbr_mono.mp3", "cbr", "LAME", "source",
     "MPEG-1 Layer III"},
    {"vbr.mp3", "lame --quiet -V2 s2.wav vbr.mp3", "vbr", "LAME", "source", "MPEG-1 Layer III"},
    {"vbr_mono.mp3", "lame --quiet -V5 s1.wav vbr_mono.mp3", "vbr", "LAME", "source",
     "MPEG-1 Layer III"},
    {"abr.mp3", "lame --quiet --abr 128 s2.wav abr.mp3", "abr", "LAME", "source",
     "MPEG-1 Layer III"},
    {"mpeg2.mp3", "lame --quiet --resample 22.05 -b 64 s2.wav mpeg2.mp3", "cbr", "LAME", "mutagen",
     "MPEG-2 Layer III"},
    {"mpeg25.mp3", "lame --quiet --resample 11.025 -b 32 s2.wav mpeg25.mp3", "cbr", "LAME",
     "mutagen", "MPEG-2.5 Layer III"},
    {"mpeg25_vbr.mp3", "lame --quiet --resample 8 -V4 s1.wav mpeg25_vbr.mp3", "vbr", "LAME",
     "mutagen", "MPEG-2.5 Layer III"},
    {"no_header.mp3", "lame --quiet -t -b 128 long.wav no_header.mp3", "cbr", "", "estimate",
     "MPEG-1 Layer III"},
    {"ffmpeg_tagged.mp3",
     "ffmpeg -v error -i s2.wav -c:a libmp3lame -b:a 160k -metadata title=Song ffmpeg_tagged.mp3",
     "cbr", "Lav", "source", "MPEG-1 Layer III"},
    {"ffmpeg_vbr.mp3", "ffmpeg -v error -i s2.wav -c:a libmp3lame -q:a 4 ffmpeg_vbr.mp3", "vbr",
     "Lav", "source", "MPEG-1 Layer III"},
    {"s16_1.flac", "ffmpeg -v error -i s1.wav -c:a flac s16_1.flac", "", "", "ffprobe", ""},
    {"s16_2.flac", "ffmpeg -v error -i s2.wav -c:a flac s16_2.flac", "", "", "ffprobe", ""},
    {"s24_2.flac", "ffmpeg -v error -i s2.wav -sample_fmt s32 -c:a flac s24_2.flac", "", "",
     "ffprobe", ""},
    {"s16_3.flac", "ffmpeg -v error -i s2.wav -ac 3 -c:a flac s16_3.flac", "", "", "ffprobe", ""},
    {"s24_4.flac", "ffmpeg -v error -i s2.wav -ac 4 -sample_fmt s32 -c:a flac s24_4.flac", "", "",
     "ffprobe", ""},
    {"s16_5.flac", "ffmpeg -v error -i s2.wav -ac 5 -c:a flac s16_5.flac", "", "", "ffprobe", ""},
    {"s16_6.flac", "ffmpeg -v error -i s2.wav -ac 6 -c:a flac s16_6.flac", "", "", "ffprobe", ""},
    {"s16_7.flac", "ffmpeg -v error -i s2.wav -ac 7 -c:a flac s16_7.flac", "", "", "ffprobe", ""},
    {"s24_8.flac", "ffmpeg -v error -i s2.wav -ac 8 -sample_fmt s32 -c:a flac s24_8.flac", "", "",
     "ffprobe", ""},
    {"flac_tool.flac", "flac --totally-silent -o flac_tool.flac s2.wav", "", "", "ffprobe", ""},
    {"aac_lc.m4a", "ffmpeg -v error -i s2.wav -c:a aac -b:a 128k -movflags +faststart aac_lc.m4a",
     "", "", "ffprobe", "LC"},
    {"aac_lc_mono_48k.m4a",
     "ffmpeg -v error -i s1.wav -ar 48000 -c:a aac -b:a 64k aac_lc_mono_48k.m4a", "", "", "ffprobe",
     "LC"},
    {"alac_16.m4a", "ffmpeg -v error -i s2.wav -c:a alac alac_16.m4a", "", "", "ffprobe", ""},
    {"alac_24.m4a", "ffmpeg -v error -i s2.wav -sample_fmt s32p -c:a alac alac_24.m4a", "", "",
     "ffprobe", ""},
    {"alac_6.m4a", "ffmpeg -v error -i s2.wav -ac 6 -c:a alac alac_6.m4a", "", "", "ffprobe", ""},
    // Large files: a picture in front of the audio, or "moov" behind it.
    {"picture.mp3",
     "ffmpeg -v error -i s2.wav -i noise.png -map 0 -map 1 -c:a libmp3lame -b:a 128k -c:v copy "
     "-id3v2_version 3 picture.mp3",
     "cbr", "Lav", "source", "MPEG-1 Layer III"},
    {"picture.flac",
     "cp s16_2.flac picture.flac && metaflac --import-picture-from=noise.png picture.flac", "", "",
     "ffprobe", ""},
    {"moov_last.m4a", "ffmpeg -v error -i long.wav -c:a aac -b:a 128k moov_last.m4a", "", "",
     "ffprobe", "LC"},
};

bool make_files(const std::string& dir) {
  if (!testutil::require_tool("ffmpeg", "ffmpeg") || !testutil::require_tool("lame", "lame") ||
      !testutil::require_tool("flac", "flac"))
    return false;
  std::string cd = "cd " + testutil::shell_quote(dir) + " && ";
  const char* sine = "ffmpeg -v error -f lavfi -i sine=f=440:sample_rate=44100:duration=";
  bool ok = tools::sh(cd + sine + "1.3 -ac 1 s1.wav") &&
            tools::sh(cd + sine + "1.3 -ac 2 s2.wav") &&
            tools::sh(cd + sine + "20 -ac 2 long.wav") &&
            tools::make_noise_png(dir + "/noise.png", 300, 300);
  for (const file_case& c : file_cases) ok = ok && tools::sh(cd + c.command);
  return ok;
}

int fmt_of(const std::string& name) {
  if (name.ends_with(".mp3")) return ID3_FMT_MP3;
  if (name.ends_with(".flac")) return ID3_FMT_FLAC;
  return ID3_FMT_MP4;
}

// A JSON document held for the length of a test.
struct json {
  yyjson_doc* doc = nullptr;
  explicit json(const std::string& text) { doc = yyjson_read(text.data(), text.size(), 0); }
  ~json() { yyjson_doc_free(doc); }
  yyjson_val* root() const { return yyjson_doc_get_root(doc); }
};

double num(yyjson_val* v) {
  if (yyjson_is_num(v)) return yyjson_get_num(v);
  if (yyjson_is_str(v)) return std::atof(yyjson_get_str(v));
  return -1;
}
std::string str(yyjson_val* v) { return yyjson_is_str(v) ? yyjson_get_str(v) : ""; }

class made_files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = tools::cached_fixture("audio_props-v2", make_files);
    if (dir_.empty()) return;
    const char* program =
        "import json, sys, mutagen\n"
        "out = {}\n"
        "for p in sys.argv[1:]:\n"
        "    i = mutagen.File(p).info\n"
        "    out[p.rsplit('/', 1)[-1]] = {'length': i.length, 'rate': i.sample_rate,\n"
        "        'channels': i.channels, 'bitrate': i.bitrate,\n"
        "        'mode': int(getattr(i, 'bitrate_mode', -1)),\n"
        "        'channel_mode': getattr(i, 'mode', -1)}\n"
        "print(json.dumps(out))\n";
    std::vector<std::string> paths;
    for (const file_case& c : file_cases) paths.push_back(dir_ + "/" + c.name);
    tools::python(program, paths, &mutagen_);
  }
  static std::string dir_, mutagen_;
};
std::string made_files::dir_, made_files::mutagen_;

// What this process has read from files so far, as the kernel counts it.
uint64_t bytes_read_so_far() {
  bytes io = testutil::read_file("/proc/self/io");
  std::string text(io.begin(), io.end());
  size_t at = text.find("rchar:");
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 6, nullptr, 10);
}

// The properties through the file source, fetching only what they need;
// `read` gets the bytes that took.
audio_info fetched(const std::string& path, int fmt, uint64_t* read) {
  file_source src;
  audio_info a;
  uint64_t before = bytes_read_so_far();
  EXPECT_EQ(src.open(path.c_str()), 0);
  const audio_pair* p = pair_of(fmt);
  if (!p) {
    ADD_FAILURE() << "no audio properties for format " << fmt;
    return a;
  }
  EXPECT_TRUE(p->fetch(src));
  *read = bytes_read_so_far() - before;
  p->read(src.data(), src.size(), &a);
  return a;
}

TEST_F(made_files, agree_with_ffprobe_and_mutagen) {
  ASSERT_FALSE(dir_.empty());
  json mutagen(mutagen_);
  ASSERT_TRUE(mutagen.doc) << mutagen_;
  static const char* const mutagen_modes[] = {"unknown", "cbr", "vbr", "abr"};
  static const char* const channel_modes[] = {"stereo", "joint_stereo", "dual_channel", "mono"};
  for (const file_case& c : file_cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    const int fmt = fmt_of(c.name);
    audio_info a = read(testutil::read_file(path), fmt);
    // Fetching only the headers reads the same as the whole file, and few
    // bytes of it (the count includes reading /proc/self/io itself).
    uint64_t took = 0;
    EXPECT_EQ(render(fetched(path, fmt, &took)), render(a));
    EXPECT_LE(took, 20u * 1024);

    std::string probe_text;
    ASSERT_TRUE(tools::sh("ffprobe -v error -select_streams a:0 -show_streams -of json " +
                              testutil::shell_quote(path),
                          &probe_text));
    json probe(probe_text);
    ASSERT_TRUE(probe.doc);
    yyjson_val* stream = yyjson_arr_get(yyjson_obj_get(probe.root(), "streams"), 0);
    yyjson_val* mut = yyjson_obj_get(mutagen.root(), c.name);
    ASSERT_TRUE(stream && mut);

    EXPECT_EQ(a.codec, str(yyjson_obj_get(stream, "codec_name")));
    EXPECT_EQ(a.sample_rate, int64_t(num(yyjson_obj_get(stream, "sample_rate"))));
    EXPECT_EQ(a.channels, int64_t(num(yyjson_obj_get(stream, "channels"))));
    // mutagen takes an MP4's channels from the sample entry, where ffmpeg
    // writes 2 for a mono AAC track; its decoder configuration says 1.
    if (a.codec != "aac") {
      EXPECT_EQ(a.channels, int64_t(num(yyjson_obj_get(mut, "channels"))));
    }
    EXPECT_EQ(a.sample_rate, int64_t(num(yyjson_obj_get(mut, "rate"))));
    double raw_bits = num(yyjson_obj_get(stream, "bits_per_raw_sample"));
    if (a.codec == "flac" || a.codec == "alac")
      EXPECT_EQ(a.bits_per_sample, int64_t(raw_bits));
    else
      EXPECT_EQ(a.bits_per_sample, -1);
    EXPECT_EQ(a.bitrate_mode, c.mode);
    EXPECT_EQ(a.profile, c.profile);
    EXPECT_TRUE(a.encoder.starts_with(c.encoder)) << a.encoder;
    if (!*c.encoder) {
      EXPECT_EQ(a.encoder, "");
    }

    const double probe_ms = num(yyjson_obj_get(stream, "duration")) * 1000;
    const double mutagen_ms = num(yyjson_obj_get(mut, "length")) * 1000;
    const std::string check = c.duration;
    if (check == "source") {
      EXPECT_EQ(a.samples, source_samples);
      EXPECT_EQ(a.duration_ms, 1300);
    } else if (check == "mutagen") {
      EXPECT_NEAR(double(a.duration_ms), mutagen_ms, 1.0);
      EXPECT_NEAR(double(a.samples), mutagen_ms * double(a.sample_rate) / 1000, 1.0);
    } else if (check == "ffprobe") {
      EXPECT_NEAR(double(a.duration_ms), probe_ms, 1.0);
      EXPECT_EQ(str(yyjson_obj_get(stream, "time_base")), "1/" + std::to_string(a.sample_rate));
      EXPECT_EQ(a.samples, int64_t(num(yyjson_obj_get(stream, "duration_ts"))));
    } else {
      EXPECT_EQ(a.samples, -1);
      EXPECT_NEAR(double(a.duration_ms), probe_ms, probe_ms / 100);
      EXPECT_NEAR(double(a.duration_ms), mutagen_ms, mutagen_ms / 100);
    }

    if (fmt == ID3_FMT_MP3) {
      // ffprobe's stream duration counts every frame: the encoder's delay
      // and padding too, less than three frames together.
      double frame_ms = (a.sample_rate >= 32000 ? 1152.0 : 576.0) * 1000 / double(a.sample_rate);
      EXPECT_GE(probe_ms + 1, double(a.duration_ms));
      EXPECT_LE(probe_ms, double(a.duration_ms) + 3 * frame_ms);
      EXPECT_EQ(a.channel_mode, channel_modes[int(num(yyjson_obj_get(mut, "channel_mode")))]);
      int mm = int(num(yyjson_obj_get(mut, "mode")));
      if (check != "estimate") {
        EXPECT_EQ(a.bitrate_mode, mutagen_modes[mm]);
      }
    }

    // Bitrates: a CBR stream's is the one in its headers, AAC's the one
    // its decoder configuration states; an average over the audio agrees
    // with ffprobe's stream rate to a few per cent (it counts the bytes a
    // little differently). ffprobe gives FLAC only the whole file's rate,
    // metadata included; mutagen's is over the audio, as ours.
    ASSERT_GT(a.bitrate_kbps, 0);
    double probe_kbps = num(yyjson_obj_get(stream, "bit_rate")) / 1000;
    if (a.codec == "flac") {
      EXPECT_NEAR(double(a.bitrate_kbps), num(yyjson_obj_get(mut, "bitrate")) / 1000, 1.0);
    } else if (a.bitrate_mode == "cbr" || a.codec == "aac") {
      EXPECT_NEAR(double(a.bitrate_kbps), probe_kbps, 1.0);
    } else {
      EXPECT_NEAR(double(a.bitrate_kbps), probe_kbps, probe_kbps * 0.03);
    }
  }
}

// Real files cut short (a download that stopped) keep what their headers
// state; read as another format they give nothing sensible but no fault.
TEST_F(made_files, cut_or_read_as_another_format_never_fault) {
  ASSERT_FALSE(dir_.empty());
  for (const file_case& c : file_cases) {
    SCOPED_TRACE(c.name);
    const bytes whole = testutil::read_file(dir_ + "/" + c.name);
    const int fmt = fmt_of(c.name);
    const audio_info full = read(whole, fmt);
    for (size_t n : {size_t(0), size_t(9), size_t(40), size_t(700), whole.size() / 2}) {
      bytes cut(whole.begin(), whole.begin() + std::min(n, whole.size()));
      for (int other : {ID3_FMT_MP3, ID3_FMT_FLAC, ID3_FMT_MP4}) read(cut, other);
    }
    for (int other : {ID3_FMT_MP3, ID3_FMT_FLAC, ID3_FMT_MP4})
      if (other != fmt) read(whole, other);
    // FLAC and MP3 with a header state everything in front of the audio.
    if (fmt != ID3_FMT_MP4) {
      size_t keep = whole.size() - tools::audio_part(whole).size() / 2;
      bytes half(whole.begin(), whole.begin() + keep);
      audio_info a = read(half, fmt);
      EXPECT_EQ(a.samples, full.samples);
      EXPECT_EQ(a.sample_rate, full.sample_rate);
    }
  }
}

}  // namespace
