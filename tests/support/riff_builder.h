// Tiny builders for WAV and AIFF byte fixtures. Every size is computed
// from the bytes that follow it unless a test overrides it to lie:
//   wav({fmt_pcm(2, 44100, 16), info({{"INAM", "Title"}}), chunk("data", pcm(8))})
//   aiff({comm(1, 4, 16, 44100), chunk("SSND", ssnd(8), true)})
#ifndef MIRELUNE_RIFF_BUILDER_H
#define MIRELUNE_RIFF_BUILDER_H

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace riffb {

using testutil::bytes;

// id | size | body | a pad byte when the size is odd. AIFF sizes are
// big-endian (`big`).
inline bytes chunk(const std::string& id, const bytes& body, bool big = false) {
  bytes out = testutil::str_bytes(id);
  testutil::append(out, big ? testutil::be(body.size(), 4) : testutil::le(body.size(), 4));
  testutil::append(out, body);
  if (body.size() & 1) out.push_back(0);
  return out;
}

// The RIFF/WAVE file of the chunks (already with their headers).
inline bytes wav(const std::vector<bytes>& chunks) {
  bytes body = testutil::str_bytes("WAVE");
  for (const bytes& c : chunks) testutil::append(body, c);
  return testutil::cat({testutil::str_bytes("RIFF"), testutil::le(body.size(), 4), body});
}

// The FORM/AIFF (or AIFC) file of the chunks.
inline bytes aiff(const std::vector<bytes>& chunks, bool aifc = false) {
  bytes body = testutil::str_bytes(aifc ? "AIFC" : "AIFF");
  for (const bytes& c : chunks) testutil::append(body, c);
  return testutil::cat({testutil::str_bytes("FORM"), testutil::be(body.size(), 4), body});
}

// A plain PCM "fmt " chunk (format tag 1, or `tag`).
inline bytes fmt(int channels, uint32_t rate, int bits, int tag = 1) {
  const uint32_t align = uint32_t(channels * ((bits + 7) / 8));
  return chunk("fmt ", testutil::cat({testutil::le(uint64_t(tag), 2), testutil::le(uint64_t(channels), 2),
                                      testutil::le(rate, 4), testutil::le(uint64_t(rate) * align, 4),
                                      testutil::le(align, 2), testutil::le(uint64_t(bits), 2)}));
}

// The LIST/INFO chunk of (id, stored text) items, each text given its NUL.
inline bytes info(const std::vector<std::pair<std::string, std::string>>& items) {
  bytes body = testutil::str_bytes("INFO");
  for (const auto& it : items) {
    bytes text = testutil::str_bytes(it.second);
    text.push_back(0);
    testutil::append(body, chunk(it.first, text));
  }
  return chunk("LIST", body);
}

// An 80-bit IEEE extended number, as COMM stores the sample rate.
inline bytes extended(double v) {
  int exp = 0;
  const double m = std::frexp(v, &exp);  // v = m * 2^exp, 0.5 <= m < 1
  const uint64_t mant = uint64_t(std::ldexp(m, 64));
  return testutil::cat({testutil::be(uint64_t(exp - 1 + 16383), 2), testutil::be(mant >> 32, 4),
                        testutil::be(mant & 0xffffffff, 4)});
}

// COMM of AIFF, or of AIFF-C with a compression type and name.
inline bytes comm(int channels, uint32_t frames, int bits, double rate) {
  return chunk("COMM", testutil::cat({testutil::be(uint64_t(channels), 2), testutil::be(frames, 4),
                                      testutil::be(uint64_t(bits), 2), extended(rate)}),
               true);
}
inline bytes comm_c(int channels, uint32_t frames, int bits, double rate, const std::string& type) {
  return chunk("COMM", testutil::cat({testutil::be(uint64_t(channels), 2), testutil::be(frames, 4),
                                      testutil::be(uint64_t(bits), 2), extended(rate),
                                      testutil::str_bytes(type), bytes{0, 0}}),
               true);
}

// An SSND body: offset and block size zero, then `n` bytes of audio.
inline bytes ssnd(size_t n) {
  bytes out(8, 0);
  for (size_t i = 0; i < n; i++) out.push_back(uint8_t(0x10 + i));
  return out;
}

// `n` bytes of audio that are not zeros, so a moved byte shows.
inline bytes pcm(size_t n) {
  bytes out;
  for (size_t i = 0; i < n; i++) out.push_back(uint8_t(0x80 + i * 7));
  return out;
}

}  // namespace riffb

#endif
