// DSF (Sony's DSD Stream File) in the lossless family: the ID3v2 tag the
// DSD chunk points to at the end of the file, read and written through the
// ID3 code, and the audio properties of the fmt chunk.
#ifndef MIRELUNE_DSF_FILE_H
#define MIRELUNE_DSF_FILE_H

#include <cstdint>

#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"

namespace mirelune::lossless {

// Whether the image starts as a DSF file does ("DSD " and its chunk size).
bool dsf_is(const uint8_t* data, uint64_t len);

// The lossless family's four calls; the reader fills the audio properties
// itself (from the fmt chunk) and sets has_audio.
bool dsf_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int dsf_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int dsf_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan);

// The major version of the tag at the metadata pointer, 0 when there is none.
int dsf_id3_major(const uint8_t* data, uint64_t len);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_DSF_FILE_H
