// The six-tag view of a file the six-tag reader does not know (Ogg, WAV,
// AIFF, DSF, DSDIFF, AAC, ASF, ...), made from its full document the way
// that reader makes it for MP3, FLAC and MP4, and the picture that stands
// for its cover.
#ifndef MIRELUNE_CLI_SIX_VIEW_H
#define MIRELUNE_CLI_SIX_VIEW_H

#include <string>

#include "json_text.h"

namespace mirelune_cli {

// The tags JSON text id3_read gives, from a document of id3_read_all:
//   title, artist, album, genre, date: the first value of that key, "" when
//     the file has none;
//   track: tracknumber's first value, with "/" and totaltracks' after it
//     when there is one ("3/12"); "" without a track number;
//   format: the document's "format" ("ogg-opus", "wav", ...);
//   has_cover: whether the file holds any picture;
//   cover_mime: the MIME type of the cover picture (below), when known.
std::string six_tags_of(const jvalue& doc);

// The index of the picture that stands for the cover: the first front
// cover (type 3), else the first picture; -1 when there is none.
int cover_index(const jvalue& doc);

}  // namespace mirelune_cli

#endif
