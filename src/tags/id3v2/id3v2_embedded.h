// An ID3v2 tag that another container holds in a stretch of its own: the
// metadata a DSF file's DSD chunk points to, the body of a DSDIFF "ID3 "
// chunk. The stretch is read and planned by the ID3 code as an MP3's head
// would be; these functions are the one place that hands it over, so the
// containers never call the MP3 entry points themselves.
#ifndef MIRELUNE_ID3V2_EMBEDDED_H
#define MIRELUNE_ID3V2_EMBEDDED_H

#include <cstdint>
#include <string>
#include <vector>

#include "io/file_io.h"
#include "model/document.h"

namespace mirelune::lossless {

// Makes real what the two functions below look at in the `len` bytes at
// `at`: the tag's values (picture heads only) and the stretch's last bytes;
// with `everything`, the whole stretch. false with a message when reading
// fails.
bool embedded_id3_fetch(file_source& src, uint64_t at, uint64_t len, fetch_scope scope,
                        int want_picture);

// Reads the stretch into `doc`: its tag members kind, bytes, padding (and
// plain_sizes where it applies) are appended to doc->tag, its keys, native
// fields and pictures become the document's. `damage` gets what ended the
// frame walk early, "" when nothing did. 0, or -1 with a message.
int embedded_id3_read(const uint8_t* p, uint64_t n, document* doc, int want_picture,
                      std::string* damage);

// The stretch's new bytes for the changes: the new tag and whatever the ID3
// code keeps after it. A tag that does not keep its old room gets the fresh
// padding of a file of `file_size` bytes, as any other tag (padding asked
// for is kept exactly); with `even` the new stretch has an even length (a
// chunk then needs no pad byte and can take more padding later). *changed
// false, and `out` empty, when the changes leave the stretch as it is. 0,
// or -1 with a message (a damaged tag, a refused change).
// With `told`, the values stored in a closer form and the notes go to its
// closer and notes, and what the file will show of chapters and synced
// lyrics the changes set to its chapters_* and synced_written.
int embedded_id3_plan(const uint8_t* p, uint64_t n, uint64_t file_size, const change_set& changes,
                      bool even, std::vector<uint8_t>* out, bool* changed, head_plan* told = nullptr);

// The major version of the stretch's tag, 0 when it holds none.
int embedded_id3_major(const uint8_t* p, uint64_t n);

// Grows (delta > 0) or shrinks (delta < 0) by |delta| bytes the padding
// of the ID3v2 tag that fills `tag` exactly: a plain one, with no
// extended header, footer or unsynchronisation, whose padding can give up
// that much. false, `tag` unchanged, otherwise.
bool embedded_id3_repad(std::vector<uint8_t>* tag, int64_t delta);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_ID3V2_EMBEDDED_H
