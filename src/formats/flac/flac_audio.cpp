// Audio properties of FLAC: STREAMINFO, and the bitrate from where the
// audio starts after the last metadata block; the block headers are all
// that is read of the chain, never a frame of the stream.

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "io/file_io.h"
#include "formats/audio_image.h"
#include "formats/format.h"
#include "model/document.h"

namespace mirelune::lossless {
namespace {

// A chain longer than this is damage, not metadata.
constexpr int max_flac_blocks = 1024;

void flac_props(audio_image& im, audio_info* out) {
  uint64_t at = skip_id3v2(im, 0);
  if (!im.need(at, 4 + 4 + 34) || !im.has(at, "fLaC", 4)) return;
  cursor c = im.at(at + 4, 4 + 34);
  uint8_t type = c.u8();
  uint32_t len = c.be24();
  c.skip(10);  // block sizes, frame sizes
  uint64_t packed = c.be64();
  const uint8_t* md5 = c.pos();
  c.skip(16);
  if (!c.ok() || (type & 0x7f) != 0 || len < 34) return;

  out->codec = "flac";
  uint32_t rate = uint32_t(packed >> 44);
  out->channels = int((packed >> 41) & 7) + 1;
  out->bits_per_sample = int((packed >> 36) & 31) + 1;
  uint64_t total = packed & 0xfffffffffull;  // 0: unknown
  if (rate) out->sample_rate = rate;
  if (total) out->samples = int64_t(total);
  if (rate && total) out->duration_ms = scale(total, 1000, rate);
  static const char hex[] = "0123456789abcdef";
  bool set = false;
  for (int i = 0; i < 16; i++) set |= md5[i] != 0;
  for (int i = 0; set && i < 16; i++) {
    out->md5 += hex[md5[i] >> 4];
    out->md5 += hex[md5[i] & 15];
  }

  // The audio starts after the last block; only the block headers are read.
  uint64_t pos = at + 4;
  for (int i = 0; i < max_flac_blocks; i++) {
    if (pos + 4 > im.size || !im.need(pos, 4)) return;
    cursor h = im.at(pos, 4);
    uint8_t flags = h.u8();
    pos += 4 + uint64_t(h.be24());
    if ((flags & 0x7f) == 127 || pos > im.size) return;
    if (flags & 0x80) break;
  }
  uint64_t end = audio_end(im);
  if (rate && total && pos < end) out->bitrate_kbps = scale(end - pos, 8ull * rate, total * 1000);
}

}  // namespace

// ---- entry points ---------------------------------------------------------------

bool flac_audio_fetch(file_source& src) { return fetch_audio(src, flac_props); }

void flac_audio_read(const uint8_t* data, uint64_t len, audio_info* out) {
  read_audio(data, len, flac_props, out);
}

}  // namespace mirelune::lossless
