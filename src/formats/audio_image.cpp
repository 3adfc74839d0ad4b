// The walk helpers every format's audio properties share: the ID3v2 tags
// in front of the audio, the tags appended after it, and the two runs of a
// walk (fetching, then reading).

#include "formats/audio_image.h"

#include "tags/id3v2/id3v2_header.h"

namespace mirelune::lossless {

uint64_t skip_id3v2(audio_image& im, uint64_t off) {
  for (int i = 0; i < 4 && im.need(off, 10); i++) {
    if (!im.has(off, "ID3", 3)) break;
    cursor c = im.at(off, 10);
    const uint8_t* h = c.pos();
    if (!c.skip(10) || h[3] == 0xff || h[4] == 0xff || ((h[6] | h[7] | h[8] | h[9]) & 0x80)) break;
    off += id3v2_tag_end(h, 10);
  }
  return off;
}

uint64_t audio_end(audio_image& im) {
  uint64_t end = im.size;
  const uint64_t tail = 128 + 32;
  if (!im.need(end > tail ? end - tail : 0, tail)) return end;
  if (end >= 128 && im.has(end - 128, "TAG", 3)) end -= 128;
  if (end >= 32 && im.has(end - 32, "APETAGEX", 8)) {
    cursor c = im.at(end - 32 + 12, 12);
    uint32_t size = c.le32();
    c.skip(4);
    uint32_t flags = c.le32();
    uint64_t whole = uint64_t(size) + ((flags & 0x80000000u) ? 32 : 0);
    if (c.ok() && size >= 32 && whole <= end) end -= whole;
  }
  return end;
}

bool fetch_audio(file_source& src, audio_walk walk) {
  audio_image im{src.data(), src.size(), &src};
  audio_info ignored;
  walk(im, &ignored);
  return !im.failed;
}

void read_audio(const uint8_t* data, uint64_t len, audio_walk walk, audio_info* out) {
  *out = audio_info();
  if (!data) return;
  audio_image im{data, len, nullptr};
  walk(im, out);
}

}  // namespace mirelune::lossless
