// What the six-tag family's containers offer the exported functions
// (id3_read, id3_write and their kin): readers over an image, fetch
// planners, and writers that build a plan for the I/O layer to write.
// Never installed.
#ifndef MIRELUNE_SIX_TAG_SIX_TAG_H
#define MIRELUNE_SIX_TAG_SIX_TAG_H

#include <cstddef>
#include <cstdint>

#include "base/owners.h"
#include "io/file_io.h"
#include "mirelune_id3.h"

namespace mirelune {

// How much of a picture a reader takes: `copy` stores its bytes; `probe`
// stores only what the JSON needs (has_cover, cover_len, cover_mime) and
// leaves `cover` NULL, so the picture bytes are never fetched.
enum class cover_mode { copy, probe };

// The container readers over an image; with `copy` exactly the exported
// id3_*_read functions, save for one result: 0; -1 with a message when the
// image is too short or not of the reader's kind; -2 (with "oom" set) when
// memory ran out, so that callers can tell a damaged or foreign file from a
// read that could not finish. The exported functions return -1 for both.
int mp3_read_image(const uint8_t* data, size_t len, id3_tags* tags, cover_mode mode);
int flac_read_image(const uint8_t* data, uint64_t len, id3_tags* tags, cover_mode mode);
int mp4_read_image(const uint8_t* data, size_t len, id3_tags* tags, cover_mode mode);

// Fetch into `src` every byte the matching reader looks at in `mode`, and
// little else. false with a message when reading fails.
bool mp3_fetch(file_source& src, cover_mode mode);
bool flac_fetch(file_source& src, cover_mode mode);
bool mp4_fetch(file_source& src, cover_mode mode);

// What a writer of this family builds: `head`, which replaces the file's
// bytes up to `keep_from`, then the old bytes [keep_from, keep_to) copied
// unchanged, and nothing after them. The head is a malloc block, so that
// running out of memory is a result here as everywhere in this family;
// the I/O layer writes the plan (atomic_replace).
struct rewrite_plan {
  mptr<uint8_t> head;
  uint64_t head_len = 0;
  uint64_t keep_from = 0, keep_to = 0;
};

// The writers' planners over a source opened for update: only the new head
// is built in memory; the audio is left in the old file for the I/O layer
// to copy. They fetch what they look at. 0, or -1 with a message; nothing
// is written either way. With `force_cover` the FLAC writer gives a
// picture held with no bytes a block too; the ID3 writer needs bytes.
int mp3_plan_write(file_source& src, const id3_tags* tags, rewrite_plan* plan);
int flac_plan_write(file_source& src, const id3_tags* tags, int force_cover, rewrite_plan* plan);

// Whether a picture of `cover_len` bytes, labelled with the MIME type of
// `tags`, can be written with the texts of `tags`, checked before the
// picture is loaded. false with the message the writer would give.
bool mp3_cover_fits(const id3_tags* tags, uint64_t cover_len);
bool flac_cover_fits(const id3_tags* tags, uint64_t cover_len);

// A writer never drops bytes it cannot account for as the old tag. 0 when
// the ID3v2 tag of `src`, if any, ends within the file, or the file is only
// cut short inside it (nothing but tag bytes would go with the old tag);
// else -1 with a message: "cannot write: ID3v2 tag runs past the end of
// the file" when audio may lie under a damaged size field.
int mp3_check_tag_end(file_source& src);

}  // namespace mirelune

#endif  // MIRELUNE_SIX_TAG_SIX_TAG_H
