// Tiny builders for Ogg FLAC and Ogg Speex byte fixtures, after the Ogg
// page layout (RFC 3533), the FLAC-in-Ogg mapping and Speex's header.
// Every size, lacing value, count and CRC is computed from the parts given:
//   oggb::ogg_flac({flacb::vorbis_comment({"TITLE=x"}), flacb::padding(100, true)})
//   oggb::ogg_speex(flacb::vc_body({"TITLE=x"}))
// Each header packet goes on a page of its own; the audio is a few pages
// of bytes that are not zeros, with granule positions.
#ifndef MIRELUNE_OGG_BUILDER_H
#define MIRELUNE_OGG_BUILDER_H

#include <cstdint>
#include <vector>

#include "flac_builder.h"
#include "testutil.h"

namespace oggb {

using testutil::bytes;

constexpr uint32_t serial = 0x5eed;

// The page checksum: CRC-32, polynomial 0x04C11DB7, no reflection, over
// the page with its checksum field zero.
inline uint32_t crc(const bytes& page) {
  uint32_t c = 0;
  for (uint8_t b : page) {
    c ^= uint32_t(b) << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
  }
  return c;
}

// One page holding `packet` whole (lacing 255s and a last value below 255).
inline bytes page(const bytes& packet, uint8_t flags, uint64_t granule, uint32_t seq) {
  bytes lacing;
  size_t left = packet.size();
  while (left >= 255) {
    lacing.push_back(255);
    left -= 255;
  }
  lacing.push_back(uint8_t(left));
  bytes out = testutil::cat({testutil::str_bytes("OggS"), bytes{0, flags}, testutil::le(granule, 8),
                             testutil::le(serial, 4), testutil::le(seq, 4), testutil::le(0, 4),
                             bytes{uint8_t(lacing.size())}, lacing, packet});
  const uint32_t c = crc(out);
  for (int i = 0; i < 4; i++) out[22 + size_t(i)] = uint8_t(c >> (8 * i));
  return out;
}

// A page made elsewhere given its granule position and, as the stream's
// last, the end-of-stream flag; its checksum made again.
inline void restamp(bytes& p, uint64_t granule, bool last) {
  for (int i = 0; i < 8; i++) p[6 + size_t(i)] = uint8_t(granule >> (8 * i));
  if (last) p[5] |= 0x04;
  for (int i = 0; i < 4; i++) p[22 + size_t(i)] = 0;
  const uint32_t c = crc(p);
  for (int i = 0; i < 4; i++) p[22 + size_t(i)] = uint8_t(c >> (8 * i));
}

// The header packets, one page each, the first flagged as the stream's
// start; then `audio_pages` pages of `audio` packets, the last flagged as
// the stream's end, `per_page` samples each.
inline bytes stream(const std::vector<bytes>& headers, const bytes& audio, int audio_pages, uint64_t per_page) {
  bytes out;
  uint32_t seq = 0;
  for (size_t i = 0; i < headers.size(); i++) testutil::append(out, page(headers[i], i == 0 ? 0x02 : 0, 0, seq++));
  for (int i = 0; i < audio_pages; i++)
    testutil::append(out, page(audio, i + 1 == audio_pages ? 0x04 : 0, per_page * uint64_t(i + 1), seq++));
  return out;
}

// FLAC in Ogg: the first packet (0x7F "FLAC", version 1.0, the count of
// header packets after it, "fLaC", a STREAMINFO of 44100 Hz, 2 channels,
// 16 bits, 13230 samples), then each metadata block as a packet (the
// VORBIS_COMMENT first, as the mapping asks), then FLAC frames.
inline bytes ogg_flac(const std::vector<bytes>& blocks) {
  bytes info = testutil::cat({testutil::be(4096, 2), testutil::be(4096, 2), testutil::be(0, 3), testutil::be(0, 3)});
  testutil::append(info, testutil::be(uint64_t{44100} << 44 | uint64_t{1} << 41 | uint64_t{15} << 36 | 13230, 8));
  for (int i = 1; i <= 16; i++) info.push_back(uint8_t(i));
  std::vector<bytes> headers = {testutil::cat({bytes{0x7f, 'F', 'L', 'A', 'C', 1, 0},
                                               testutil::be(blocks.size(), 2), testutil::str_bytes("fLaC"),
                                               flacb::block(flacb::t_streaminfo, info)})};
  for (const bytes& b : blocks) headers.push_back(b);
  bytes frame = {0xff, 0xf8};
  for (size_t i = 0; i < 120; i++) frame.push_back(uint8_t(0x31 + i * 3));
  return stream(headers, frame, 3, 4410);
}

// Speex in Ogg: the 80-byte header (44100 Hz, wideband, one channel), the
// comment packet (a Vorbis comment body without framing bit), then audio.
inline bytes ogg_speex(const bytes& comments) {
  bytes head = testutil::str_bytes("Speex   1.2.1");
  head.resize(28, 0);
  for (uint32_t v : {1u, 80u, 44100u, 1u, 4u, 1u, 24000u, 320u, 0u, 1u, 0u, 0u, 0u})
    testutil::append(head, testutil::le(v, 4));
  bytes audio;
  for (size_t i = 0; i < 90; i++) audio.push_back(uint8_t(0x41 + i * 5));
  return stream({head, comments}, audio, 3, 14700);
}

}  // namespace oggb

#endif  // MIRELUNE_OGG_BUILDER_H
