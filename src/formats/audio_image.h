// The image an audio-properties walk reads, fetched as it is walked, and
// the helpers every format's walk shares. Never installed.
//
// One walk per format serves both the fetch and the read: fetching, the
// walk asks the file source for each range before it looks at it; reading,
// the image is as real as it will get and the asks do nothing. So the
// bytes fetched are exactly the bytes the reader uses.
#ifndef MIRELUNE_FORMATS_AUDIO_IMAGE_H
#define MIRELUNE_FORMATS_AUDIO_IMAGE_H

#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "io/file_io.h"
#include "model/document.h"

namespace mirelune::lossless {

struct audio_image {
  const uint8_t* data;
  uint64_t size;
  file_source* src;  // NULL when reading: nothing more can be fetched
  bool failed = false;

  // Makes [off, off + len) real when fetching; false once reading failed.
  bool need(uint64_t off, uint64_t len) {
    if (failed) return false;
    if (src && !src->fetch(off, len)) failed = true;
    return !failed;
  }
  // A cursor over [off, off + len), cut at the image's end.
  cursor at(uint64_t off, uint64_t len) const {
    if (off > size) return cursor(nullptr, 1);  // fails on first read
    return cursor(data + off, size_t(len < size - off ? len : size - off));
  }
  bool has(uint64_t off, const char* magic, size_t n) const {
    return off <= size && n <= size - off && std::memcmp(data + off, magic, n) == 0;
  }
};

// v * num / den, rounded to nearest; -1 when den is 0 or the result does

// v * num / den, rounded to nearest; -1 when den is 0 or the result does
// not fit.
inline int64_t scale(uint64_t v, uint64_t num, uint64_t den) {
  if (den == 0) return -1;
  unsigned __int128 r = (static_cast<unsigned __int128>(v) * num + den / 2) / den;
  return r > INT64_MAX ? -1 : int64_t(r);
}


// Where the bytes after the ID3v2 tags at `off` begin. Some files carry
// two tags in a row (a tagger that prepends its own before an old one).
uint64_t skip_id3v2(audio_image& im, uint64_t off);

// Where the audio ends: before an ID3v1 tag and an APEv2 tag in front of
// it, which taggers append.
uint64_t audio_end(audio_image& im);

// A format's walk, and the two ways it runs: over a source, fetching what
// it looks at (false when reading fails), and over the image then,
// filling `out` (never failing: damage leaves members unknown).
using audio_walk = void (*)(audio_image&, audio_info*);
bool fetch_audio(file_source& src, audio_walk walk);
void read_audio(const uint8_t* data, uint64_t len, audio_walk walk, audio_info* out);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_FORMATS_AUDIO_IMAGE_H
