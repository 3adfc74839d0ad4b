// Audio properties of WAV and AIFF/AIFF-C from their format chunks ("fmt ",
// COMM; drawn at the top of iff_chunks.cpp) and the size of the audio
// chunk (data, SSND), never from the samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/text.h"
#include "formats/iff/iff_layout.h"
#include "model/document.h"

namespace mirelune::lossless::iff {
namespace {

// Fills an audio_info from a chunk list walked beforehand: wav_audio decodes the little-endian
// "fmt " body and aiff_audio the big-endian COMM body, both finding chunks through riff_file's
// indexes, where a negative one means none. Each leaves the output untouched when its format chunk
// is absent or too short. Only the WAV side needs the audio chunk, whose size yields the length;
// COMM states its own frame count.
double extended(const uint8_t* p) {
  const int exp = int(load_be(p, 2) & 0x7fff);
  const uint64_t mant = load_be64(p + 2);
  // Negative, infinite, NaN and zero values all become 0, which aiff_audio takes as an unknown
  // rate.
  if ((p[0] & 0x80) || exp == 0x7fff || mant == 0) return 0;
  // The mantissa holds its integer bit, hence the extra 63: 44100 is 0xAC44 << 48 with exponent
  // 16398, scaled by 2^-48.
  return std::ldexp(double(mant), exp - 16383 - 63);
}

int64_t rounded(double v) { return int64_t(std::llround(v)); }

std::string wav_codec(uint32_t tag) {
  switch (tag) {
    case 1: return "pcm";
    case 3: return "float";
    case 6: return "alaw";
    case 7: return "ulaw";
    case 0x55: return "mp3";
    default: {
      char s[8];
      std::snprintf(s, sizeof s, "0x%04x", unsigned(tag));
      return s;
    }
  }
}

}  // namespace

void wav_audio(const uint8_t* d, const riff_file& f, audio_info* a) {
  if (f.format < 0 || f.chunks[size_t(f.format)].size < 16) return;
  const chunk& c = f.chunks[size_t(f.format)];
  const uint8_t* p = d + c.body();
  uint32_t tag = load_le16(p);
  const int channels = int(load_le16(p + 2));
  const uint32_t rate = load_le32(p + 4), byte_rate = load_le32(p + 8);
  const uint32_t align = load_le16(p + 12);
  int bits = int(load_le16(p + 14));
  // 40 bytes reach the end of the sub-format GUID, whose first two bytes replace the tag; nonzero
  // valid bits (24 in a 32-bit slot, say) replace the stored width.
  if (tag == 0xfffe && c.size >= 40) {
    a->profile = "extensible";
    const int valid = int(load_le16(p + 18));
    if (valid) bits = valid;
    tag = load_le16(p + 24);
  }
  a->codec = wav_codec(tag);
  if (rate) a->sample_rate = rate;
  if (channels) a->channels = channels;
  const bool linear = tag == 1 || tag == 3 || tag == 6 || tag == 7;
  if (linear && bits) a->bits_per_sample = bits;
  if (byte_rate) a->bitrate_kbps = rounded(byte_rate * 8.0 / 1000);
  if (f.audio < 0) return;
  const uint64_t bytes = f.chunks[size_t(f.audio)].size;
  // Fixed-size frames are counted exactly: 1764000 bytes at align 4 and 44100 Hz give 441000
  // frames, 10000 ms. Other codecs fall back on the byte rate and leave samples unset.
  if (linear && align && rate) {
    a->samples = int64_t(bytes / align);
    a->duration_ms = rounded(double(bytes / align) * 1000.0 / rate);
  } else if (byte_rate) {
    a->duration_ms = rounded(double(bytes) * 1000.0 / byte_rate);
  }
}

void aiff_audio(const uint8_t* d, const riff_file& f, audio_info* a) {
  if (f.format < 0 || f.chunks[size_t(f.format)].size < 18) return;
  const chunk& c = f.chunks[size_t(f.format)];
  const uint8_t* p = d + c.body();
  const int channels = int(load_be(p, 2));
  const uint32_t frames = load_be(p + 2, 4);
  const int bits = int(load_be(p + 6, 2));
  const double rate = extended(p + 8);
  std::string codec = "pcm";
  bool linear = true;
  if (f.kind == container::aifc && c.size >= 22) {
    const std::string type = utf8_clean({reinterpret_cast<const char*>(p + 18), 4});
    a->profile = type;
    static constexpr std::string_view pcm[] = {"NONE", "twos", "sowt", "raw ", "in24", "in32", "lpcm"};
    if (std::find(std::begin(pcm), std::end(pcm), type) != std::end(pcm)) {
      codec = "pcm";
    } else if (type == "fl32" || type == "FL32" || type == "fl64" || type == "FL64") {
      codec = "float";
    } else if (type == "ulaw" || type == "ULAW") {
      codec = "ulaw";
    } else if (type == "alaw" || type == "ALAW") {
      codec = "alaw";
    } else {
      codec = type;
      while (!codec.empty() && codec.back() == ' ') codec.pop_back();
      // An unlisted type keeps its own name as codec, and no bit depth or bitrate is derived from
      // COMM's bits.
      linear = false;
    }
  }
  a->codec = codec;
  if (channels) a->channels = channels;
  if (rate > 0) a->sample_rate = rounded(rate);
  if (linear && bits) a->bits_per_sample = bits;
  a->samples = frames;
  if (rate > 0) a->duration_ms = rounded(frames * 1000.0 / rate);
  if (linear && rate > 0 && channels && bits) {
    // What one second of those frames takes, as stored.
    const int width = codec == "ulaw" || codec == "alaw" ? 8 : bits;
    // Companded samples count as 8 bits whatever COMM says: mono ulaw at 8000 Hz gives 64.
    a->bitrate_kbps = rounded(rate * channels * width / 1000.0);
  }
}

}  // namespace mirelune::lossless::iff
