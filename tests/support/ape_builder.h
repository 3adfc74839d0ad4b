// Tiny builders for APEv2, Lyrics3v2 and the fixtures of the containers
// tagged by them, from their published layouts. Every size and count is
// computed from the bytes that follow it unless a test overrides it:
//   apev2({text("Title", {"T"}), binary("Cover Art (Front)", cover)})
//   wavpack_file({.samples = 44100}) + apev2({...}) + id3b::id3v1({...})
//   mac_file({.version = 3990}), ofr_file({}), mpc_sv7({}), tta_file({})
#ifndef MIRELUNE_APE_BUILDER_H
#define MIRELUNE_APE_BUILDER_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace apeb {

using testutil::bytes;
using testutil::cat;
using testutil::le;
using testutil::str_bytes;

// ---- APEv2 ----------------------------------------------------------------

// An item: value size | flags | key | NUL | value. Flags bits 1-2: 0 text,
// 1 binary, 2 locator; bit 0 read-only.
inline bytes item(const std::string& key, const bytes& value, uint32_t flags = 0) {
  return cat({le(value.size(), 4), le(flags, 4), str_bytes(key), bytes{0}, value});
}
inline bytes text(const std::string& key, const std::vector<std::string>& values, uint32_t flags = 0) {
  bytes v;
  for (size_t i = 0; i < values.size(); i++) {
    if (i) v.push_back(0);
    testutil::append(v, str_bytes(values[i]));
  }
  return item(key, v, flags);
}
inline bytes binary(const std::string& key, const bytes& value) { return item(key, value, 2); }
inline bytes locator(const std::string& key, const std::string& link) { return item(key, str_bytes(link), 4); }
// A cover item: name, NUL, the image.
inline bytes cover(const std::string& key, const std::string& name, const bytes& image) {
  return binary(key, cat({str_bytes(name), bytes{0}, image}));
}

struct tag_options {
  bool header = true;
  uint32_t version = 2000;
  uint32_t flags = 0;  // bit 0 read-only; the header bits are set here
  size_t padding = 0;  // zeros after the items
  std::optional<uint32_t> count = {};  // the count the footer states, when it lies
  std::optional<uint32_t> size = {};   // likewise the size
};

inline bytes block(uint32_t version, uint32_t size, uint32_t count, uint32_t flags) {
  return cat({str_bytes("APETAGEX"), le(version, 4), le(size, 4), le(count, 4), le(flags, 4), bytes(8, 0)});
}

inline bytes apev2(const std::vector<bytes>& items, const tag_options& o = {}) {
  bytes body;
  for (const bytes& i : items) testutil::append(body, i);
  body.resize(body.size() + o.padding, 0);
  const uint32_t size = o.size ? *o.size : uint32_t(body.size() + 32);
  const uint32_t count = o.count ? *o.count : uint32_t(items.size());
  const bool header = o.header && o.version != 1000;
  const uint32_t flags = o.flags | (header ? 1u << 31 : 0);
  bytes out;
  if (header) testutil::append(out, block(o.version, size, count, flags | 1u << 29));
  testutil::append(out, body);
  testutil::append(out, block(o.version, size, count, flags));
  return out;
}

// ---- Lyrics3v2 ------------------------------------------------------------

inline bytes lyrics3(const std::vector<std::pair<std::string, std::string>>& fields) {
  bytes body = str_bytes("LYRICSBEGIN");
  for (const auto& f : fields) {
    char size[6];
    std::snprintf(size, sizeof size, "%05zu", f.second.size());
    testutil::append(body, cat({str_bytes(f.first), str_bytes(size), str_bytes(f.second)}));
  }
  char total[7];
  std::snprintf(total, sizeof total, "%06zu", body.size());
  return cat({body, str_bytes(total), str_bytes("LYRICS200")});
}

// ---- containers ---------------------------------------------------------------

// A WavPack block: the 32-byte header, metadata sub-blocks, then `audio`
// bytes standing for the bitstream.
struct wavpack_options {
  uint32_t samples = 44100;
  uint32_t rate_index = 9;  // 44100; 15: a sample-rate sub-block gives it
  uint32_t custom_rate = 0;
  bool mono = false;
  int bytes_per_sample = 2;
  bool hybrid = false;
  int channel_info = 0;     // a channel-info sub-block with this count
  size_t audio = 200;
  uint16_t version = 0x410;
};
inline bytes wavpack_file(const wavpack_options& o = {}) {
  bytes subs;
  if (o.channel_info) testutil::append(subs, {0x0d, 1, uint8_t(o.channel_info), 0});
  if (o.custom_rate)
    testutil::append(subs, {0x27 | 0x40, 2, uint8_t(o.custom_rate), uint8_t(o.custom_rate >> 8),
                            uint8_t(o.custom_rate >> 16), 0});
  // The bitstream: id 0x0a with a 24-bit size.
  const size_t words = (o.audio + 1) / 2;
  testutil::append(subs, {0x0a | 0x80, uint8_t(words), uint8_t(words >> 8), uint8_t(words >> 16)});
  testutil::append(subs, bytes(words * 2, 0x5a));
  const uint32_t flags = uint32_t(o.bytes_per_sample - 1) | (o.mono ? 4u : 0) | (o.hybrid ? 8u : 0) |
                         (1u << 11) | (1u << 12) | (o.rate_index << 23);
  return cat({str_bytes("wvpk"), le(24 + subs.size(), 4), le(o.version, 2), bytes{0, 0}, le(o.samples, 4),
              le(0, 4), le(o.samples, 4), le(flags, 4), le(0x12345678, 4), subs});
}

// A TrueAudio file: header with its CRC, the seek table, frames.
inline uint32_t crc32(const bytes& b) {
  uint32_t c = 0xffffffffu;
  for (uint8_t x : b) {
    c ^= x;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}
struct tta_options {
  uint16_t channels = 2, bits = 16;
  uint32_t rate = 44100, samples = 44100;
  size_t frame_bytes = 64;
};
inline bytes tta_file(const tta_options& o = {}) {
  bytes h = cat({str_bytes("TTA1"), le(1, 2), le(o.channels, 2), le(o.bits, 2), le(o.rate, 4), le(o.samples, 4)});
  testutil::append(h, le(crc32(h), 4));
  const uint64_t frame = uint64_t(o.rate) * 256 / 245;
  const uint64_t frames = (o.samples + frame - 1) / frame;
  bytes table;
  for (uint64_t i = 0; i < frames; i++) testutil::append(table, le(o.frame_bytes, 4));
  testutil::append(table, le(crc32(table), 4));
  return cat({h, table, bytes(size_t(frames * o.frame_bytes), 0x3c)});
}

// A Monkey's Audio file of the 3.98+ layout (descriptor, header, seek
// table, frames) or, for a version below 3980, of the old one.
struct mac_options {
  uint16_t version = 3990;
  uint16_t level = 2000;
  uint16_t channels = 2, bits = 16;
  uint32_t rate = 44100;
  uint32_t blocks_per_frame = 73728 * 4;
  uint32_t frames = 2, final_blocks = 1000;
  size_t frame_bytes = 100;
};
inline bytes mac_file(const mac_options& o = {}) {
  const bytes frames(o.frames * o.frame_bytes, 0x77);
  if (o.version < 3980) {
    const uint16_t flags = uint16_t((o.bits == 8 ? 1 : o.bits == 24 ? 8 : 0) | 32);  // no WAV header kept
    return cat({str_bytes("MAC "), le(o.version, 2), le(o.level, 2), le(flags, 2), le(o.channels, 2), le(o.rate, 4),
                le(0, 4), le(0, 4), le(o.frames, 4), le(o.final_blocks, 4), frames});
  }
  const uint64_t seek = uint64_t(o.frames) * 4;
  const uint64_t first = 52 + 24 + seek;
  bytes table;
  for (uint32_t i = 0; i < o.frames; i++) testutil::append(table, le(first + i * o.frame_bytes, 4));
  return cat({str_bytes("MAC "), le(o.version, 2), le(0, 2), le(52, 4), le(24, 4), le(seek, 4), le(0, 4),
              le(frames.size(), 4), le(0, 4), le(0, 4), bytes(16, 0),
              le(o.level, 2), le(32, 2), le(o.blocks_per_frame, 4), le(o.final_blocks, 4), le(o.frames, 4),
              le(o.bits, 2), le(o.channels, 2), le(o.rate, 4), table, frames});
}

// An OptimFROG file: the main block, a HEAD and a COMP block.
struct ofr_options {
  uint64_t samples = 88200;  // all channels together
  uint8_t type = 3;          // signed 16-bit
  uint8_t config = 1;        // stereo
  uint32_t rate = 44100;
  size_t audio = 150;
};
inline bytes ofr_file(const ofr_options& o = {}) {
  return cat({str_bytes("OFR "), le(15, 4), le(o.samples & 0xffffffffu, 4), le(o.samples >> 32, 2),
              bytes{o.type, o.config}, le(o.rate, 4), le(0x4520, 2), bytes{0x28},
              str_bytes("HEAD"), le(44, 4), bytes(44, 0x11),
              str_bytes("COMP"), le(o.audio, 4), bytes(o.audio, 0x22)});
}

// Musepack SV7: the 28-byte header, then frames.
struct sv7_options {
  uint32_t frames = 40;
  uint32_t rate_index = 0;  // 44100
  bool gapless = true;
  uint32_t last_frame = 500;
  uint8_t encoder = 115;
  size_t audio = 300;
};
inline bytes mpc_sv7(const sv7_options& o = {}) {
  const uint32_t flags = (o.rate_index << 16) | (10u << 20) | (27u << 24);  // profile, bands
  const uint32_t tail = (o.gapless ? 1u << 31 : 0) | (o.last_frame << 20);
  return cat({str_bytes("MP+"), bytes{0x17}, le(o.frames, 4), le(flags, 4), le(0, 4), le(0, 4), le(tail, 4),
              bytes{0, 0, 0, o.encoder}, bytes(o.audio, 0x44)});
}

// Musepack SV4-SV6: the header word and the frame count.
inline bytes mpc_sv5(uint32_t frames = 40, uint32_t version = 5) {
  const uint32_t w = (128u << 23) | (version << 11) | (27u << 6) | 1;
  // SV4 keeps a 16-bit count in the second word's upper half.
  return cat({le(w, 4), le(version == 4 ? uint64_t(frames) << 16 : frames, 4), bytes(300, 0x55)});
}

}  // namespace apeb

#endif  // MIRELUNE_APE_BUILDER_H
