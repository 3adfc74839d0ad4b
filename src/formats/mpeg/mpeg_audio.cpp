// Audio properties of MPEG audio (MP3, and the MPEG streams behind an
// ID3v2 tag): from the first frame's header and the Xing, Info or VBRI
// header an encoder writes into it, never from a scan of the stream.
//
// MPEG audio frame header (32 bits):
//   sync:11 version:2 layer:2 no_crc:1 | bitrate:4 rate:2 pad:1 priv:1 |
//   mode:2 mode_ext:2 copyright:1 original:1 emphasis:2
// The first frame of an encoder-written stream may be silent and carry,
// after its side information, a "Xing" (VBR) or "Info" (CBR) header:
//   tag:4 flags:4 [frames:4] [bytes:4] [toc:100] [quality:4]
// and after that the LAME extension:
//   encoder:9 revision/method:1 lowpass:1 replaygain:8 flags:1 bitrate:1
//   delay:12 padding:12 ...
// or, at 32 bytes after the side information, a Fraunhofer "VBRI" header:
//   tag:4 version:2 delay:2 quality:2 bytes:4 frames:4 ...
//
// Durations count the samples a player plays: the frames times the
// samples per frame, less the encoder delay and padding the LAME extension
// gives (mutagen subtracts them for LAME-named encoders, ffprobe's stream
// duration does not subtract them at all). So `samples` is the count the
// encoder was fed.

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "io/file_io.h"
#include "formats/audio_image.h"
#include "formats/format.h"
#include "model/document.h"

namespace mirelune::lossless {
namespace {

// ---- MPEG audio ------------------------------------------------------------

struct mpeg_frame {
  int version = 0;  // 10 for MPEG-1, 20 for 2, 25 for 2.5
  int layer = 0;
  bool crc = false;
  int bitrate_kbps = 0;
  int sample_rate = 0;
  int mode = 0;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  uint32_t length = 0;
  uint32_t samples = 0;  // per frame
};

// Decodes a frame header; false for anything no encoder writes (reserved
// values, the free-format bitrate, whose length only a decoder finds).
bool decode_header(uint32_t h, mpeg_frame* f) {
  static const uint16_t rates[3][3] = {
      {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  static const uint16_t kbps[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
  if ((h >> 21) != 0x7ff) return false;
  unsigned ver = (h >> 19) & 3, lay = (h >> 17) & 3, br = (h >> 12) & 15, sr = (h >> 10) & 3;
  if (ver == 1 || lay == 0 || br == 0 || br == 15 || sr == 3 || (h & 3) == 2) return false;
  f->version = ver == 3 ? 10 : ver == 2 ? 20 : 25;
  f->layer = 4 - int(lay);
  f->crc = !((h >> 16) & 1);
  f->sample_rate = rates[ver == 3 ? 0 : ver == 2 ? 1 : 2][sr];
  bool v1 = f->version == 10;
  int row = v1 ? f->layer - 1 : (f->layer == 1 ? 3 : 4);
  f->bitrate_kbps = kbps[row][br];
  f->mode = int((h >> 6) & 3);
  uint32_t pad = (h >> 9) & 1;
  uint32_t bits = uint32_t(f->bitrate_kbps) * 1000;
  if (f->layer == 1) {
    f->length = (12 * bits / uint32_t(f->sample_rate) + pad) * 4;
    f->samples = 384;
  } else if (f->layer == 2 || v1) {
    f->length = 144 * bits / uint32_t(f->sample_rate) + pad;
    f->samples = 1152;
  } else {
    f->length = 72 * bits / uint32_t(f->sample_rate) + pad;
    f->samples = 576;
  }
  return true;
}

// How far past the tag a stream's first frame is looked for: junk between
// a tag and the audio is rare and short, and beyond this the file is not
// an MP3 worth guessing at.
constexpr uint64_t frame_search = 64 * 1024;
constexpr uint64_t search_step = 4096;

// The first frame in [from, end) whose successor (of the same version,
// layer and rate) follows right after it, or that ends exactly at `end`.
// `next_kbps` gets the successor's bitrate (0 when there is none).
bool find_frame(audio_image& im, uint64_t from, uint64_t end, uint64_t* at, mpeg_frame* f,
                int* next_kbps) {
  uint64_t limit = end - from > frame_search ? from + frame_search : end;
  uint64_t real = from;
  for (uint64_t p = from; p + 4 <= limit; p++) {
    if (p + 4 > real) {
      if (!im.need(real, search_step)) return false;
      real += search_step;
    }
    if (im.data[p] != 0xff || (im.data[p + 1] & 0xe0) != 0xe0) continue;
    mpeg_frame a;
    if (!decode_header(load_be(im.data + p, 4), &a)) continue;
    uint64_t next = p + a.length;
    if (next == end) {
      *at = p, *f = a, *next_kbps = 0;
      return true;
    }
    if (next + 4 > end || !im.need(next, 4)) continue;
    mpeg_frame b;
    if (!decode_header(load_be(im.data + next, 4), &b) || b.version != a.version ||
        b.layer != a.layer || b.sample_rate != a.sample_rate)
      continue;
    *at = p, *f = a, *next_kbps = b.bitrate_kbps;
    return true;
  }
  return false;
}

// What a Xing/Info/VBRI header in the first frame says.
struct vbr_header {
  enum { none, xing, info, vbri } kind = none;
  int64_t frames = -1, bytes = -1;
  bool lame = false;  // the LAME extension follows
  std::string encoder;
  int method = 0;  // LAME's VBR method: 1, 8 CBR; 2, 9 ABR; 3-6 VBR
  uint32_t delay = 0, padding = 0;
};

// The encoder name of the LAME extension: nine bytes of printable ASCII,
// padded with spaces or zeros. Anything else is not a LAME extension (old
// Xing writers leave the bytes after their header as audio).
bool lame_name(cursor& c, std::string* out) {
  std::string s;
  bool ended = false;
  for (int i = 0; i < 9; i++) {
    uint8_t b = c.u8();
    if (b == 0 || (b == ' ' && i >= 4))
      ended = true;
    else if (ended || b < 0x20 || b > 0x7e)
      return false;
    if (!ended) s += char(b);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (!c.ok() || s.size() < 4) return false;
  *out = s;
  return true;
}

void read_xing(cursor c, vbr_header* h) {
  bool info = std::memcmp(c.pos(), "Info", 4) == 0;
  c.skip(4);
  uint32_t flags = c.be32();
  int64_t frames = (flags & 1) ? int64_t(c.be32()) : -1;
  int64_t bytes = (flags & 2) ? int64_t(c.be32()) : -1;
  if (flags & 4) c.skip(100);
  if (flags & 8) c.skip(4);
  if (!c.ok()) return;
  h->kind = info ? vbr_header::info : vbr_header::xing;
  h->frames = frames;
  h->bytes = bytes;
  cursor l = c;
  std::string name;
  if (!lame_name(l, &name)) return;
  h->method = l.u8() & 15;
  l.skip(1 + 8 + 1 + 1);  // lowpass, ReplayGain, flags, bitrate
  uint32_t gap = l.be24();
  if (!l.ok()) return;
  h->lame = true;
  h->encoder = name;
  h->delay = gap >> 12;
  h->padding = gap & 0xfff;
}

void read_vbri(cursor c, vbr_header* h) {
  c.skip(4 + 2 + 2 + 2);  // tag, version, delay, quality
  uint32_t bytes = c.be32(), frames = c.be32();
  if (!c.ok()) return;
  h->kind = vbr_header::vbri;
  h->frames = frames;
  h->bytes = bytes;
}

vbr_header find_vbr_header(audio_image& im, uint64_t at, const mpeg_frame& f) {
  vbr_header h;
  if (f.layer != 3) return h;
  // The headers need more room than the smallest frames have; encoders
  // that write them pick a bitrate big enough.
  if (!im.need(at, 256)) return h;
  cursor frame = im.at(at, f.length);
  uint64_t side = f.version == 10 ? (f.mode == 3 ? 17 : 32) : (f.mode == 3 ? 9 : 17);
  // The CRC, when present, sits between the header and the side
  // information; writers disagree on whether the Xing offset counts it.
  for (uint64_t off : {4 + side, 4 + side + 2}) {
    if (off == 6 + side && !f.crc) break;
    if (off + 8 > f.length) break;
    const uint8_t* p = im.data + at + off;
    if (std::memcmp(p, "Xing", 4) == 0 || std::memcmp(p, "Info", 4) == 0) {
      cursor c = frame;
      c.skip(off);
      read_xing(c, &h);
      return h;
    }
  }
  if (36 + 26 <= f.length && std::memcmp(im.data + at + 36, "VBRI", 4) == 0) {
    cursor c = frame;
    c.skip(36);
    read_vbri(c, &h);
  }
  return h;
}

void mp3_props(audio_image& im, audio_info* out) {
  uint64_t start = skip_id3v2(im, 0);
  uint64_t end = audio_end(im);
  if (im.failed || start >= end) return;
  uint64_t at = 0;
  mpeg_frame f;
  int next_kbps = 0;
  if (!find_frame(im, start, end, &at, &f, &next_kbps)) return;

  static const char* const modes[] = {"stereo", "joint_stereo", "dual_channel", "mono"};
  static const char* const layers[] = {"", "I", "II", "III"};
  out->codec = f.layer == 3 ? "mp3" : f.layer == 2 ? "mp2" : "mp1";
  out->profile = std::string(f.version == 10   ? "MPEG-1"
                             : f.version == 20 ? "MPEG-2"
                                               : "MPEG-2.5") +
                 " Layer " + layers[f.layer];
  out->sample_rate = f.sample_rate;
  out->channels = f.mode == 3 ? 1 : 2;
  out->channel_mode = modes[f.mode];

  vbr_header h = find_vbr_header(im, at, f);
  if (im.failed) return;
  if (h.kind != vbr_header::none && h.frames > 0) {
    uint64_t total = uint64_t(h.frames) * f.samples;
    uint64_t trim = h.lame ? uint64_t(h.delay) + h.padding : 0;
    uint64_t played = trim < total ? total - trim : total;
    out->samples = int64_t(played);
    out->duration_ms = scale(played, 1000, uint64_t(f.sample_rate));
    // The average is over the whole stream as stored, padding included.
    uint64_t bytes = h.bytes > 0 ? uint64_t(h.bytes) : end - at;
    out->bitrate_kbps = h.kind == vbr_header::info
                            ? f.bitrate_kbps
                            : scale(bytes, 8ull * uint64_t(f.sample_rate), total * 1000);
  } else if (h.kind == vbr_header::none) {
    // No header: an estimate from the audio's size at the first frame's
    // bitrate, good for a constant bitrate only.
    out->duration_ms = scale(end - at, 8, uint64_t(f.bitrate_kbps));
    out->bitrate_kbps = f.bitrate_kbps;
  }
  if (h.kind == vbr_header::info)
    out->bitrate_mode = "cbr";
  else if (h.kind == vbr_header::vbri)
    out->bitrate_mode = "vbr";
  else if (h.kind == vbr_header::xing)
    out->bitrate_mode = h.method == 2 || h.method == 9   ? "abr"
                        : h.method == 1 || h.method == 8 ? "cbr"
                                                         : "vbr";
  else
    out->bitrate_mode = next_kbps == 0 || next_kbps == f.bitrate_kbps ? "cbr" : "unknown";
  out->encoder = h.encoder;
}

}  // namespace

// ---- entry points ---------------------------------------------------------------

bool mp3_audio_fetch(file_source& src) { return fetch_audio(src, mp3_props); }

void mp3_audio_read(const uint8_t* data, uint64_t len, audio_info* out) {
  read_audio(data, len, mp3_props, out);
}

}  // namespace mirelune::lossless
