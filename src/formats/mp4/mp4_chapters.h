// MP4 chapters, as the reader (mp4_atoms.cpp) and the planner
// (mp4_update.cpp) share them: Nero's chapter list and the QuickTime
// chapter track's samples, on bytes alone. Never installed.
//
// moov/udta/chpl, a full box:
//   version (1) | flags (3) | [version 1: 4 reserved bytes] | count (8 bits)
//   | per chapter: start (64 bits, 100 ns units) | title length (8 bits) |
//   title (UTF-8)
// The chapter track: a text track ("text" handler) that the audio track's
// tref/chap names by track id; each sample is one chapter, lasting its
// stts duration:
//   text length (16 bits) | text (UTF-8, or UTF-16 after a byte-order
//   mark) | atoms (an "encd" atom declaring the text's encoding ...)
#ifndef MIRELUNE_FORMATS_MP4_CHAPTERS_H
#define MIRELUNE_FORMATS_MP4_CHAPTERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "model/document.h"

namespace mirelune::lossless::mp4 {

// The chapters of a chpl body (after the atom header): ids "ch0" ..., ends
// where the next one starts, the last none. false when the body is cut.
bool parse_chpl(const uint8_t* p, size_t n, std::vector<chapter>* out);

// A chpl atom (header included) for the chapters; a title past the 255
// bytes the list has room for is cut at a character's end, with a note.
std::vector<uint8_t> build_chpl(const std::vector<chapter>& list, std::vector<std::string>* notes);

// The bytes of one table atom's body (after its header).
struct table {
  const uint8_t* p = nullptr;
  size_t n = 0;
};

// One sample of a track: where it lies in the file and when it plays, in
// the track's timescale.
struct sample {
  uint64_t off = 0, size = 0;
  uint64_t time = 0, duration = 0;
};

// The samples the tables describe (stts, stsz, stsc, and stco or co64);
// false when they do not agree or hold more than `max_samples`.
constexpr size_t max_samples = 65536;
bool samples_of(table stts, table stsz, table stsc, table stco, bool co64, std::vector<sample>* out);

// A chapter sample's title; a sample with no text gives "".
std::string sample_title(const uint8_t* p, size_t n);

// The sample for a title: its length, the UTF-8 text, an "encd" atom
// saying so.
std::string sample_for(const std::string& title);

// Milliseconds from a time in `timescale` units, rounded to the nearest,
// and back.
int64_t to_ms(uint64_t t, uint32_t timescale);
uint64_t from_ms(int64_t ms, uint32_t timescale);

}  // namespace mirelune::lossless::mp4

#endif  // MIRELUNE_FORMATS_MP4_CHAPTERS_H
