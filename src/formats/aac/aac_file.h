// Raw AAC streams (ADTS frames, .aac; ADIF read) in the lossless family:
// an ID3v2 tag in front and the tags at the end (ID3v1, APEv2) as an
// MP3's are, and the audio properties of the ADTS or ADIF headers.
#ifndef MIRELUNE_AAC_FILE_H
#define MIRELUNE_AAC_FILE_H

#include <cstdint>

#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"

namespace mirelune::lossless {

// Whether the bytes at `at` begin an AAC stream: an ADTS frame header
// (sync, layer 0, a sampling frequency index a stream can have) whose
// next frame starts with a header of the same stream, or a frame that
// reaches the file's end; or an ADIF header. An MPEG audio frame never
// has layer 0, so the header bits tell the two apart. 1 yes, 0 no, -1
// with a message when reading fails.
int aac_stream_at(file_source& src, uint64_t at);

// The lossless family's calls. The reader fills the audio properties
// itself and sets has_audio; the planner is the MP3 one (an ID3v2 tag in
// front, the tags at the end kept), refusing damaged streams and ADIF.
// Padding grows as an MP3's does (mp3_grow_padding).
bool aac_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int aac_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int aac_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_AAC_FILE_H
