// Tiny builders for DSF, DSDIFF and raw AAC byte fixtures, after the
// published layouts (Sony's DSF file format, Philips' DSDIFF 1.5, the
// ADTS and ADIF headers of ISO/IEC 13818-7). Every size is computed from
// the bytes that follow it unless a test overrides it to lie:
//   dsfb::dsf({.samples = 4096 * 8, .tag = id3b::id3v24({...})})
//   dffb::dff({dffb::fver(), dffb::prop(2822400, 2), dffb::dsd(1024), dffb::diin({{"DITI", "T"}})})
//   aacb::adts({.frames = 10})
#ifndef MIRELUNE_DSD_BUILDER_H
#define MIRELUNE_DSD_BUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

// ---- DSF ----------------------------------------------------------------------------

namespace dsfb {

using testutil::bytes;

struct layout {
  uint32_t channels = 2;
  uint32_t rate = 2822400;
  uint32_t bits = 1;
  uint64_t samples = 4096 * 8 * 2;  // per channel: two blocks
  uint32_t block = 4096;
  bytes tag = {};                   // the metadata, at the end
  bytes after_data = {};            // bytes between the audio and the tag
  std::optional<uint64_t> file_size = {}, pointer = {};  // lies, when set
};

// The sample bytes: whole blocks of each channel in turn, the last block
// padded with zeros, as the format lays them out; not zeros
// themselves, so a moved byte shows.
inline bytes samples(const layout& l) {
  const uint64_t per_block = uint64_t(l.block) * 8;
  const uint64_t blocks = (l.samples + per_block - 1) / per_block;
  bytes out;
  for (uint64_t b = 0; b < blocks; b++)
    for (uint32_t c = 0; c < l.channels; c++)
      for (uint32_t i = 0; i < l.block; i++) {
        const uint64_t bit = (b * l.block + i) * 8;
        out.push_back(bit < l.samples ? uint8_t(0x69 + i * 7 + c * 13 + b) : 0);
      }
  return out;
}

inline bytes fmt(const layout& l) {
  const uint32_t type = l.channels == 1 ? 1 : l.channels == 2 ? 2 : l.channels == 6 ? 7 : 4;
  return testutil::cat({testutil::str_bytes("fmt "), testutil::le(52, 8), testutil::le(1, 4), testutil::le(0, 4),
                        testutil::le(type, 4), testutil::le(l.channels, 4), testutil::le(l.rate, 4),
                        testutil::le(l.bits, 4), testutil::le(l.samples, 8), testutil::le(l.block, 4),
                        testutil::le(0, 4)});
}

inline bytes dsf(const layout& l = {}) {
  const bytes data = samples(l);
  const bytes body = testutil::cat({fmt(l), testutil::str_bytes("data"), testutil::le(12 + data.size(), 8), data,
                                    l.after_data});
  const uint64_t size = 28 + body.size() + l.tag.size();
  const uint64_t pointer = l.tag.empty() ? 0 : 28 + body.size();
  return testutil::cat({testutil::str_bytes("DSD "), testutil::le(28, 8), testutil::le(l.file_size.value_or(size), 8),
                        testutil::le(l.pointer.value_or(pointer), 8), body, l.tag});
}

}  // namespace dsfb

// ---- DSDIFF -------------------------------------------------------------------------

namespace dffb {

using testutil::bytes;

// id | size (64 bits, big-endian) | body | a pad byte when the size is odd.
inline bytes chunk(const std::string& id, const bytes& body) {
  bytes out = testutil::str_bytes(id);
  testutil::append(out, testutil::be(body.size(), 8));
  testutil::append(out, body);
  if (body.size() & 1) out.push_back(0);
  return out;
}

// The FRM8 form of the chunks (already with their headers).
inline bytes dff(const std::vector<bytes>& chunks, std::optional<uint64_t> form_size = {}) {
  bytes body = testutil::str_bytes("DSD ");
  for (const bytes& c : chunks) testutil::append(body, c);
  return testutil::cat({testutil::str_bytes("FRM8"), testutil::be(form_size.value_or(body.size()), 8), body});
}

inline bytes fver() { return chunk("FVER", testutil::be(0x01050000, 4)); }

// PROP/SND with FS, CHNL (the channel ids of a stereo or 5.1 layout) and
// CMPR ("DSD " not compressed, or "DST ").
inline bytes prop(uint32_t rate, int channels, const std::string& compression = "DSD ") {
  static const char* ids[] = {"SLFT", "SRGT", "C   ", "LFE ", "LS  ", "RS  "};
  bytes chnl = testutil::be(uint64_t(channels), 2);
  for (int i = 0; i < channels; i++) testutil::append(chnl, testutil::str_bytes(ids[i % 6]));
  const std::string name = compression == "DST " ? "DST Encoded" : "not compressed";
  bytes cmpr = testutil::str_bytes(compression);
  cmpr.push_back(uint8_t(name.size()));
  testutil::append(cmpr, testutil::str_bytes(name));
  if (cmpr.size() & 1) cmpr.push_back(0);  // the name is padded to an even count
  return chunk("PROP", testutil::cat({testutil::str_bytes("SND "), chunk("FS  ", testutil::be(rate, 4)),
                                      chunk("CHNL", chnl), chunk("CMPR", cmpr)}));
}

// A "DSD " sound data chunk of `n` sample bytes that are not zeros.
inline bytes dsd(size_t n) {
  bytes out;
  for (size_t i = 0; i < n; i++) out.push_back(uint8_t(0x55 + i * 11));
  return chunk("DSD ", out);
}

// A "DST " sound data chunk: FRTE, then `frames` DSTF frames of a few
// bytes each (not real DST, which no tool here encodes).
inline bytes dst(uint32_t frames, uint32_t frame_rate = 75) {
  bytes body = chunk("FRTE", testutil::cat({testutil::be(frames, 4), testutil::be(frame_rate, 2)}));
  for (uint32_t i = 0; i < frames; i++) testutil::append(body, chunk("DSTF", bytes{uint8_t(i), 1, 2, 3, 4}));
  return chunk("DST ", body);
}

// DIIN with DITI/DIAR texts (as stored bytes) and any other local chunks
// given whole.
inline bytes text(const std::string& id, const std::string& stored) {
  return chunk(id, testutil::cat({testutil::be(stored.size(), 4), testutil::str_bytes(stored)}));
}
inline bytes diin(const std::vector<std::pair<std::string, std::string>>& texts,
                  const std::vector<bytes>& others = {}) {
  bytes body;
  for (const bytes& o : others) testutil::append(body, o);
  for (const auto& t : texts) testutil::append(body, text(t.first, t.second));
  return chunk("DIIN", body);
}

}  // namespace dffb

// ---- raw AAC ---------------------------------------------------------------------------

namespace aacb {

using testutil::bytes;

struct adts_layout {
  int frames = 20;
  unsigned profile = 1;     // LC
  unsigned rate_index = 4;  // 44100
  unsigned channels = 2;
  bool crc = false;
  unsigned blocks = 1;      // raw data blocks a frame
  uint32_t payload = 200;   // bytes after each header
};

// One frame: its header, then payload bytes that hold no sync word.
inline bytes adts_frame(const adts_layout& l, uint32_t payload) {
  const uint32_t length = payload + (l.crc ? 9 : 7);
  bytes out = {0xff, uint8_t(0xf0 | (l.crc ? 0 : 1)),
               uint8_t(l.profile << 6 | l.rate_index << 2 | (l.channels >> 2)),
               uint8_t((l.channels & 3) << 6 | (length >> 11)), uint8_t(length >> 3),
               uint8_t((length & 7) << 5 | 0x1f), uint8_t(0xfc | (l.blocks - 1))};
  if (l.crc) testutil::append(out, {0x12, 0x34});
  for (uint32_t i = 0; i < payload; i++) out.push_back(uint8_t(0x21 + (i * 5) % 0xd0));
  return out;
}

// A stream of frames whose payloads vary a little in length, as an
// encoder's do.
inline bytes adts(const adts_layout& l = {}) {
  bytes out;
  for (int i = 0; i < l.frames; i++) testutil::append(out, adts_frame(l, l.payload + uint32_t(i % 5) * 3));
  return out;
}

// An ADIF header of one program config element (front channel elements
// only: `cpe` pairs and `sce` single ones), then `n` bytes of stream.
inline bytes adif(uint32_t bitrate, unsigned object, unsigned rate_index, int cpe, int sce, size_t n) {
  std::vector<int> bits;
  auto put = [&](uint64_t v, int k) {
    for (int i = k - 1; i >= 0; i--) bits.push_back(int((v >> i) & 1));
  };
  put(0, 1);           // no copyright id
  put(0, 2);           // original, home
  put(0, 1);           // constant rate
  put(bitrate, 23);
  put(0, 4);           // one program config element
  put(0, 20);          // buffer fullness
  put(0, 4);           // instance tag
  put(object, 2);
  put(rate_index, 4);
  put(uint64_t(cpe + sce), 4);
  put(0, 4 + 4 + 2 + 3 + 4);  // side, back, lfe, assoc, cc
  put(0, 3);                  // no mixdowns
  for (int i = 0; i < cpe + sce; i++) {
    put(i < cpe ? 1 : 0, 1);
    put(uint64_t(i), 4);
  }
  while (bits.size() % 8) bits.push_back(0);
  put(0, 8);  // no comment
  bytes out = testutil::str_bytes("ADIF");
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (size_t j = 0; j < 8; j++) b = uint8_t(b << 1 | bits[i + j]);
    out.push_back(b);
  }
  for (size_t i = 0; i < n; i++) out.push_back(uint8_t(0x30 + i % 0x40));
  return out;
}

}  // namespace aacb

#endif  // MIRELUNE_DSD_BUILDER_H
