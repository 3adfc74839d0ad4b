// What the containers tagged by an APEv2 tag at their end share: the
// magic that tells them apart, the ID3v2 tag some taggers put in front,
// and the audio members every one of them derives the same way.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/apev2_family.h"
#include "tags/id3v2/id3v2_header.h"
#include "model/document.h"
#include "base/bytes.h"

namespace mirelune::lossless {

uint64_t front_id3_end(const uint8_t* d, uint64_t len, int* major) {
  // Cleared before the checks, so a caller that passes major reads 0 whenever no tag is found.
  if (major) *major = 0;
  // A version the ID3 code does not read is no tag to it.
  if (len < 10 || d[3] < 2 || d[3] > 4) return 0;
  const uint64_t end = id3v2_tag_end(d, len);
  if (end && major) *major = d[3];
  return end;
}

apev2_container container_at(const uint8_t* p, uint64_t n) {
  if (n < 4) return apev2_container::none;
  if (std::memcmp(p, "MAC ", 4) == 0) return apev2_container::ape;
  if (std::memcmp(p, "wvpk", 4) == 0) return apev2_container::wavpack;
  // Only the low four bits of the byte after "MP+" are compared: 0x07 and 0x17 both match, 0x08
  // does not.
  if (std::memcmp(p, "MPCK", 4) == 0 || (std::memcmp(p, "MP+", 3) == 0 && (p[3] & 0x0f) == 7))
    return apev2_container::musepack;
  if (std::memcmp(p, "TTA1", 4) == 0) return apev2_container::tta;
  if (std::memcmp(p, "OFR ", 4) == 0) return apev2_container::optimfrog;
  return apev2_container::none;
}

// Takes the version from bits 11 to 20 of the first little-endian word and the bands from bits 6
// to 10. A word of 0x2FC0 gives version 5 and 31 bands, so a nonzero frame count after it is
// enough to match.
bool musepack_old_at(const uint8_t* p, uint64_t n) {
  if (n < 8) return false;
  const uint32_t w = load_le32(p);
  const uint32_t version = (w >> 11) & 0x3ff;
  // Version 4 has a 16-bit frame count in bytes 6 and 7; from version 5 on it fills all of bytes 4
  // to 7.
  const uint32_t frames = version >= 5 ? load_le32(p + 4) : uint32_t{p[6]} | uint32_t{p[7]} << 8;
  // Some bands and some frames: the bits of a stream header, not noise
  // that happens to hold a version.
  return version >= 4 && version <= 6 && frames > 0 && ((w >> 6) & 0x1f) > 0;
}

void set_duration(audio_info* a, uint64_t samples, uint64_t rate) {
  if (rate == 0) return;
  a->samples = int64_t(samples);
  // Rounded to the nearest millisecond: 1000 samples at 44100 Hz are 22.68 ms, stored as 23.
  a->duration_ms = int64_t(std::llround(double(samples) * 1000.0 / double(rate)));
}

void set_bitrate(audio_info* a, uint64_t bytes) {
  // Bits per millisecond equal kilobits per second: 4000000 bytes over 200000 ms give 160. The
  // duration must be set first, and one of zero leaves the bitrate alone.
  if (a->duration_ms > 0) a->bitrate_kbps = int64_t(std::llround(double(bytes) * 8.0 / double(a->duration_ms)));
}

const uint8_t* header_at(const uint8_t* d, uint64_t len, container_headers* h, uint64_t min, const char* magic,
                         const char* none) {
  h->start = front_id3_end(d, len);
  const uint64_t at = h->start;
  h->floor = std::min(at, len);
  // The order matters: at > len is ruled out before the unsigned len - at could wrap, and min must
  // be at least 4 for the magic compare.
  if (at > len || len - at < min || std::memcmp(d + at, magic, 4) != 0) {
    h->damage = none;
    return nullptr;
  }
  return d + at;
}

bool magic_or_id3(const uint8_t* d, uint64_t len, const char* magic) {
  // A leading "ID3" passes whatever follows the tag; header_at then looks for the magic behind it.
  return d && len >= 4 && (std::memcmp(d, magic, 4) == 0 || std::memcmp(d, "ID3", 3) == 0);
}

apev2::own_file own_tags(const uint8_t* d, uint64_t len, const container_headers& h) {
  apev2::own_file f;
  f.floor = h.floor;
  f.damage = h.damage;
  f.id3_bytes = front_id3_end(d, len, &f.id3_major);
  return f;
}

void read_end_tags(const uint8_t* d, uint64_t len, const container_headers& h, const apev2::own_file& f,
                   const char* format, document* doc, int want_picture) {
  doc->format = format;
  uint64_t audio_end = len;
  apev2::read_own(d, len, f, doc, want_picture, &audio_end);
  // The duration comes from the container's headers, read before this call. The comparison keeps
  // the unsigned difference from wrapping when the audio ends at or before the start.
  set_bitrate(&doc->audio, audio_end > h.start ? audio_end - h.start : 0);
  doc->has_audio = true;
}

bool fetch_end_tagged(const end_tagged& c, uint64_t head, file_source& src, fetch_scope scope,
                      int want_picture) {
  // The first bytes must be there before front_id3_end can tell how far to skip to the headers.
  if (!src.fetch(0, file_source::head_bytes)) return false;
  if (!src.fetch(front_id3_end(src.data(), src.size()), head)) return false;
  container_headers h;
  audio_info a;
  // Parsed here only for the floor that bounds the tail fetch; the audio properties are dropped.
  c.read(src.data(), src.size(), &h, &a);
  return apev2::fetch_own_tail(src, h.floor, scope, want_picture);
}

int read_end_tagged(const end_tagged& c, const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  if (!doc || !magic_or_id3(data, len, c.magic)) {
    id3_set_error("%s", c.not_it);
    return -1;
  }
  container_headers h;
  c.read(data, len, &h, &doc->audio);
  read_end_tags(data, len, h, own_tags(data, len, h), c.format, doc, want_picture);
  return 0;
}

int plan_end_tagged(const end_tagged& c, const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan) {
  if (!plan || !magic_or_id3(data, len, c.magic)) {
    id3_set_error("%s", c.not_it);
    return -1;
  }
  container_headers h;
  audio_info a;
  // Damage found here is not tested on the spot; own_tags carries it to plan_own.
  c.read(data, len, &h, &a);
  return apev2::plan_own(data, len, own_tags(data, len, h), changes, plan);
}

}  // namespace mirelune::lossless
