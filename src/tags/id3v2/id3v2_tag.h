// What the ID3 code offers the containers that carry ID3 tags: an ID3v2
// tag read, planned and fetched (alone, as in a WAV/AIFF chunk, or at an
// MP3's head with the ID3v1, APEv2 and Lyrics3 tags at its end), its
// padding grown (the ID3v1 tag's fields are in tags/id3v1/id3v1_tag.h).
// Never installed.
#ifndef MIRELUNE_TAGS_ID3V2_ID3V2_TAG_H
#define MIRELUNE_TAGS_ID3V2_ID3V2_TAG_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/file_io.h"
#include "model/document.h"
#include "tags/id3v1/id3v1_tag.h"

namespace mirelune::lossless {

// The MP3 file: an ID3v2 tag in front, the tags at the end, as the other
// formats' entry points (formats/format.h) do. The fetch is the
// container's (formats/mpeg/mpeg_file.cpp); the read and the plan are the
// tag's (id3v2_read.cpp, id3v2_write.cpp).
bool mp3_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int mp3_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int mp3_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan);
// As mp3_plan_update, for an ID3v2 tag in front of a container that tells
// itself by its own header after the tag (TrueAudio, raw AAC): a strip may
// take the tag whatever the audio begins with.
int front_id3_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                          head_plan* plan);

// An ID3v2 tag alone (a WAV/AIFF chunk's body), read and planned as
// mp3_read_all and mp3_plan_update do, but with nothing looked for after
// the tag: no ID3v1, APEv2 or Lyrics3 at the end of the bytes.
int id3_read_tag(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int id3_plan_tag(const uint8_t* data, uint64_t len, const change_set& changes, head_plan* plan);

// The ID3v2 tag that starts `at` bytes into the source, in at most `len`
// bytes (an MP3's head, a WAV/AIFF chunk's body): makes real what
// mp3_read_all (values) or mp3_plan_update (everything) looks at when
// given those bytes.
bool id3_fetch_tag(file_source& src, uint64_t at, uint64_t len, fetch_scope scope,
                   int want_picture);

// Adds `extra` bytes of padding to a planned ID3v2 head (MP3, and the
// containers that carry an ID3v2 tag in front), as the grow_padding of
// every format does (formats/format.h).
bool mp3_grow_padding(head_plan* plan, uint64_t extra);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_TAGS_ID3V2_ID3V2_TAG_H
