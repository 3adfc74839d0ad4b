// The ID3v2 tag structure as the lossless reader walks it, for readers
// outside id3_frames.cpp: where the frames of a tag lie, the reversal of
// unsynchronisation, and one walk of the frame list, each taking the
// tolerance of its caller as a walk_policy. What a frame's content means
// stays with each reader. Never installed.
#ifndef MIRELUNE_ID3V2_FRAMES_H
#define MIRELUNE_ID3V2_FRAMES_H

#include <cstddef>
#include <cstdint>

#include "../../bytes.h"

namespace mirelune::id3v2 {

// How a walk takes a tag. The defaults are the lossless reader's.
struct walk_policy {
  // A frame id of anything but A-Z and 0-9 ends the walk, as damage.
  bool check_ids = true;
  // A frame of size 0 ends the walk; otherwise it is taken, empty.
  bool zero_size_ends = false;
  // A v2.4 tag whose synchsafe frame sizes break the walk where plain
  // ones do not (as iTunes wrote them) is walked with the plain ones.
  bool plain_size_retry = true;
  // Version 2 is ID3v2.2: 3-character ids, 6-byte frame headers, 24-bit
  // sizes, the extended-header flag meaning compression; and a version
  // outside 2 to 4 is no tag. Without it every version is read with the
  // v2.3 layout below 4 and the v2.4 layout from 4 on, and none refused.
  bool v22 = true;
};

// Where the frames of the tag at the start of an image lie.
struct tag_body {
  bool present = false;  // "ID3" and a version the policy takes
  int major = 0;
  uint8_t flags = 0;
  // The frames: after the header and any extended header, cut to the image.
  const uint8_t* p = nullptr;
  size_t n = 0;
  bool whole_unsync = false;  // a v2.3 (or v2.2) body unsynchronised as a whole
  // No frames can be walked: an extended header larger than the tag, or
  // too short a tag for its size field; a compressed v2.2 tag.
  bool damaged = false;
};

// Locates the frames. `need(p, n)` is told of the bytes about to be read,
// so that a sparse image can fetch them; false from it is returned.
bool locate(const uint8_t* data, uint64_t len, const walk_policy& policy,
            fn_ref<bool(const uint8_t*, size_t)> need, tag_body* out);

// One frame met by the walk, valid during the visit.
struct frame {
  char id[5];             // 3 or 4 characters, zero-terminated
  const uint8_t* header;  // the frame header
  uint8_t status, format; // the flag bytes (0 in v2.2)
  const uint8_t* content; // the stored content
  size_t size;
};

// Walks the frames of a body (decoded, when unsynchronised as a whole) of a
// tag of version `major`, telling `need` of each header's bytes before they
// are read and handing each frame to `visit`. Padding, damage or the end
// ends the walk quietly with true; false from `need` or `visit` ends it
// with false. `stopped`, when given, receives the offset of the first byte
// not taken as a frame.
bool walk_frames(const uint8_t* body, size_t len, int major, const walk_policy& policy,
                 fn_ref<bool(const uint8_t*, size_t)> need, fn_ref<bool(const frame&)> visit,
                 size_t* stopped = nullptr);

// Reverses unsynchronisation: every FF 00 pair loses its zero. Writes the
// decoded bytes, never more than `n`, to `out`; their number.
size_t unsync_decode(const uint8_t* in, size_t n, uint8_t* out);

}  // namespace mirelune::id3v2

#endif  // MIRELUNE_ID3V2_FRAMES_H
