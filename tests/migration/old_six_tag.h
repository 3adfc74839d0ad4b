// The six-tag readers as they stood before they became views over the
// lossless family's walks, kept in test-only translation units while the
// migration check compares each with its view. Same interfaces as the
// readers and fetchers of bytes.h.
#ifndef MIRELUNE_OLD_SIX_TAG_H
#define MIRELUNE_OLD_SIX_TAG_H

#include "bytes.h"

namespace old_six_tag {

bool mp4_fetch(mirelune::file_source& src, mirelune::cover_mode mode);
int mp4_read_image(const uint8_t* data, size_t len, id3_tags* tags, mirelune::cover_mode mode);

bool flac_fetch(mirelune::file_source& src, mirelune::cover_mode mode);
int flac_read_image(const uint8_t* data, uint64_t len, id3_tags* tags, mirelune::cover_mode mode);
int flac_plan_write(mirelune::file_source& src, const id3_tags* tags, int force_cover,
                    mirelune::rewrite_plan* plan);

bool mp3_fetch(mirelune::file_source& src, mirelune::cover_mode mode);
int mp3_read_image(const uint8_t* data, size_t len, id3_tags* tags, mirelune::cover_mode mode);
int mp3_check_tag_end(mirelune::file_source& src);
int mp3_plan_write(mirelune::file_source& src, const id3_tags* tags, mirelune::rewrite_plan* plan);

}  // namespace old_six_tag

#endif  // MIRELUNE_OLD_SIX_TAG_H
