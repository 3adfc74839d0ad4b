// DSDIFF (Philips' DSD Interchange File Format, .dff) in the lossless
// family: the "ID3 " chunk that taggers add at the top level, read and
// written through the ID3 code; the title and artist of the DIIN chunk;
// the audio properties of PROP and the sound data chunk.
#ifndef MIRELUNE_DSDIFF_FILE_H
#define MIRELUNE_DSDIFF_FILE_H

#include <cstdint>

#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"

namespace mirelune::lossless {

// Whether the image starts as a DSDIFF file does ("FRM8", then "DSD ").
bool dsdiff_is(const uint8_t* data, uint64_t len);

// The lossless family's calls; the reader fills the audio properties
// itself (from PROP and the sound data chunk) and sets has_audio.
bool dsdiff_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int dsdiff_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int dsdiff_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                       head_plan* plan);
// More padding for an ID3 chunk that lies before the audio; false when
// the head has none.
bool dsdiff_grow_padding(head_plan* plan, uint64_t extra);

// The major version of the ID3 chunk's tag, 0 when there is none.
int dsdiff_id3_major(const uint8_t* data, uint64_t len);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_DSDIFF_FILE_H
