// Audio properties of Ogg Vorbis, Opus, FLAC and Speex streams, from the
// identification header and the granule position of the stream's last
// page, never from the audio packets.
//
//   Vorbis identification: 0x01 "vorbis" version:4 channels:1 rate:4
//     bitrate_maximum:4 bitrate_nominal:4 bitrate_minimum:4 blocksizes:1
//     framing:1 (little-endian)
//   OpusHead: "OpusHead" version:1 channels:1 pre_skip:2 input_rate:4
//     output_gain:2 mapping_family:1 ...
//   FLAC: 0x7F "FLAC" major:1 minor:1 header_packets:2 (big-endian) "fLaC"
//     STREAMINFO block (header:4, then min/max block size:2+2, min/max
//     frame size:3+3, rate:20 bits, channels-1:3, bits-1:5, samples:36,
//     MD5:16, all big-endian)
//   Speex: "Speex   " version:20 version_id:4 header_size:4 rate:4 mode:4
//     mode_bitstream_version:4 channels:4 bitrate:4 (-1 unknown)
//     frame_size:4 vbr:4 frames_per_packet:4 extra_headers:4 reserved:8
//     (little-endian)
//
// The last granule position counts the samples (per channel) decoded up
// to the end: at the stream's rate for Vorbis, FLAC and Speex (FLAC's
// STREAMINFO count stands in when no page states one), at 48 kHz for Opus, whose
// first pre_skip samples are the encoder's priming and never played. So
// `samples` is what a player plays, and Opus's sample rate is 48000, the
// rate it always decodes at (the input rate only tells what the encoder
// was fed).

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/bytes.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "formats/ogg/ogg_pages.h"
#include "model/document.h"

namespace mirelune::lossless {
namespace {

int64_t scale(uint64_t v, uint64_t num, uint64_t den) {
  if (den == 0) return -1;
  unsigned __int128 r = (static_cast<unsigned __int128>(v) * num + den / 2) / den;
  return r > INT64_MAX ? -1 : int64_t(r);
}

// The granule position of the stream's last page that states one, looked
// for within the file's last max_page_size bytes; false when none is.
bool last_granule(const uint8_t* d, uint64_t len, uint32_t serial, uint64_t* granule) {
  const uint64_t lo = len > ogg::max_page_size ? len - ogg::max_page_size : 0;
  for (uint64_t at = len >= ogg::header_size ? len - ogg::header_size + 1 : 0; at-- > lo;) {
    if (d[at] != 'O' || std::memcmp(d + at, "OggS", 4) != 0) continue;
    ogg::page pg;
    if (!ogg::parse_page(d, len, at, &pg) || !pg.crc_ok || pg.serial != serial) continue;
    if (pg.granule == ~uint64_t{0}) continue;  // no packet ends on it
    *granule = pg.granule;
    return true;
  }
  return false;
}

// STREAMINFO of a FLAC mapping's first packet: rate, channels, bits, the
// samples it states and the MD5 of the decoded audio.
bool flac_streaminfo(cursor c, audio_info* out, uint64_t* samples) {
  c.skip(13 + 4 + 10);  // the mapping's head, "fLaC", the block header, sizes
  const uint8_t* p = c.pos();
  if (!c.skip(8 + 16)) return false;
  const uint32_t rate = uint32_t(p[0]) << 12 | uint32_t(p[1]) << 4 | p[2] >> 4;
  const int channels = ((p[2] >> 1) & 7) + 1;
  const int bits = ((p[2] & 1) << 4 | p[3] >> 4) + 1;
  *samples = uint64_t(p[3] & 15) << 32 | load_be(p + 4, 4);
  out->codec = "flac";
  if (rate) out->sample_rate = rate;
  out->channels = channels;
  out->bits_per_sample = bits;
  static const char hex[] = "0123456789abcdef";
  const uint8_t* md5 = p + 8;
  if (std::any_of(md5, md5 + 16, [](uint8_t b) { return b != 0; }))
    for (int i = 0; i < 16; i++) {
      out->md5 += hex[md5[i] >> 4];
      out->md5 += hex[md5[i] & 15];
    }
  return true;
}

const char* const speex_modes[] = {"narrowband", "wideband", "ultra-wideband"};

}  // namespace

bool ogg_audio_fetch(file_source& src) {
  ogg::headers h;
  if (!ogg::walk_headers(src.data(), src.size(), &src, &h, ogg::walk_mode::fetch_only)) return false;
  const uint64_t n = std::min<uint64_t>(src.size(), ogg::max_page_size);
  return src.fetch(src.size() - n, n);
}

void ogg_audio_read(const uint8_t* data, uint64_t len, audio_info* out) {
  *out = audio_info();
  if (!data) return;
  ogg::headers h;
  ogg::walk_headers(data, len, nullptr, &h, ogg::walk_mode::first_packet);
  if (h.codec == ogg::codec_none || h.packets.empty()) return;
  const std::string& id = h.packets[0];
  cursor c(reinterpret_cast<const uint8_t*>(id.data()), id.size());
  uint64_t rate = 0, pre_skip = 0, stated = 0;
  int64_t nominal = -1;
  if (h.codec == ogg::codec_flac) {
    if (!flac_streaminfo(c, out, &stated)) return;
    rate = out->sample_rate > 0 ? uint64_t(out->sample_rate) : 0;
  } else if (h.codec == ogg::codec_speex) {
    out->codec = "speex";
    c.skip(8 + 20 + 4 + 4);
    rate = c.le32();
    const uint32_t mode = c.le32();
    c.le32();  // the mode's bitstream version
    const uint32_t channels = c.le32();
    const uint32_t bitrate = c.le32();
    c.le32();  // frame size
    const uint32_t vbr = c.le32();
    if (!c.ok()) return;
    if (rate) out->sample_rate = int64_t(rate);
    if (channels && channels <= 255) out->channels = int(channels);
    if (mode < std::size(speex_modes)) out->profile = speex_modes[mode];
    out->bitrate_mode = vbr ? "vbr" : "cbr";
    // -1 when the encoder names none (variable bitrate)
    if (bitrate && bitrate < 0x80000000u) nominal = bitrate;
  } else if (h.codec == ogg::codec_vorbis) {
    out->codec = "vorbis";
    c.skip(7);
    c.le32();  // version
    const uint8_t channels = c.u8();
    rate = c.le32();
    c.le32();  // maximum
    const uint32_t nom = c.le32();
    if (!c.ok()) return;
    if (channels) out->channels = channels;
    if (rate) out->sample_rate = int64_t(rate);
    // Zero or all ones: the encoder named none.
    if (nom && nom < 0x80000000u) nominal = nom;
  } else {
    out->codec = "opus";
    c.skip(8);
    c.u8();  // version
    const uint8_t channels = c.u8();
    const uint8_t* ps = c.pos();
    c.skip(2);
    if (!c.ok()) return;
    pre_skip = uint64_t{ps[0]} | uint64_t{ps[1]} << 8;
    rate = 48000;
    if (channels) out->channels = channels;
    out->sample_rate = 48000;
  }

  uint64_t granule = 0;
  bool known = last_granule(data, len, h.serial, &granule);
  if (!known && stated) granule = stated, known = true;
  if (!known || granule > (uint64_t{1} << 62)) return;
  const uint64_t samples = granule > pre_skip ? granule - pre_skip : 0;
  out->samples = int64_t(samples);
  out->duration_ms = scale(samples, 1000, rate);
  if (nominal > 0)
    out->bitrate_kbps = scale(uint64_t(nominal), 1, 1000);
  else if (samples && h.end && h.end < len)
    out->bitrate_kbps = scale(len - h.end, 8 * rate, samples * 1000);
}

}  // namespace mirelune::lossless
