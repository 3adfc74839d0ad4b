// The format table: what each container's code offers the lossless entry
// points (formats/format.h), one row per format, and the recognition of a
// file's format from its first bytes. Never installed.
#ifndef MIRELUNE_FORMATS_REGISTRY_REGISTRY_H
#define MIRELUNE_FORMATS_REGISTRY_REGISTRY_H

#include <cstdint>

#include "io/file_io.h"
#include "model/document.h"

namespace mirelune::lossless {

struct format_ops {
  bool (*fetch)(file_source&, fetch_scope, int);
  int (*read)(const uint8_t*, uint64_t, document*, int);
  int (*plan)(const uint8_t*, uint64_t, const change_set&, head_plan*);  // NULL: read-only
  bool (*grow)(head_plan*, uint64_t);
  // The audio's properties from headers of their own; NULL where the
  // reader fills them in on its way (WAV, AIFF). false when reading fails.
  bool (*audio)(file_source&, audio_info*);
  const char* name;
  // (The flags below are given by position in the tables that follow.)
  // Whether the planner takes fetch_scope::update and keeps pictures as
  // spans of the file (head_plan::everything); others get everything.
  bool light = false;
  // Native names compare without regard to letter case (an APEv2 tag's
  // items); a change takes the spelling the file has.
  bool native_nocase = false;
};

// The rows, one per format; the entry points tell formats apart by row.
extern const format_ops mp3_ops,
    flac_ops,
    mp4_ops,
    riff_ops,
    ogg_ops,
    dsf_ops,
    dsdiff_ops,
    aac_ops,
    asf_ops,
    mkv_ops,
    ape_ops,
    wavpack_ops,
    musepack_ops,
    tta_ops,
    optimfrog_ops;

// The format of an open source, from its first bytes; *ops NULL when none
// is known. -1 with a message when the bytes cannot be read.
int detect(file_source& src, const format_ops** ops);
// Tells the format of an open source. -1 with a message when it cannot be
// read or is in no known format.
int known_format(file_source& src, const format_ops** ops);
// Opens `path` and tells its format, likewise.
int open_source(const char* path, file_source& src, const format_ops** ops);
// Fetches what the format's reader looks at in `scope` (and picture
// `want_picture`) and reads the document. 0, or -1 with a message.
int read_document(file_source& src, const format_ops& ops, fetch_scope scope, int want_picture,
                  document* doc);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_FORMATS_REGISTRY_REGISTRY_H
