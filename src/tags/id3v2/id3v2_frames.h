// The ID3v2 tag structure as both families read it: where the frames of a
// tag lie and the reversal of unsynchronisation (id3v2_frames.cpp), and the
// one walk of the frame list, here so that each reader's visit inlines;
// each takes the tolerance of its caller as a walk_policy. What a frame's
// content means stays with each reader. Never installed.
#ifndef MIRELUNE_ID3V2_FRAMES_H
#define MIRELUNE_ID3V2_FRAMES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace mirelune::id3v2 {

// How a walk takes a tag. The defaults are the lossless reader's.
struct walk_policy {
  // A frame id of anything but A-Z and 0-9 ends the walk, as damage.
  bool check_ids = true;
  // With check_ids: an id it would refuse that is taken all the same (the
  // v2.2 ids that old taggers wrote into later tags, "TP1\0").
  bool (*also_id)(const uint8_t* id) = nullptr;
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
  char id[5];              // 3 or 4 characters, zero-terminated
  const uint8_t* header;   // the frame header
  uint8_t status, format;  // the flag bytes (0 in v2.2)
  const uint8_t* content;  // the stored content
  size_t size;
};

// Whether the `n` bytes of a frame id are all A-Z or 0-9.
inline bool valid_id(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= '0' && p[i] <= '9'))) return false;
  return true;
}

// Where a walk of a frame list ended.
struct walk_end {
  uint64_t padding = 0;          // bytes from a zero where a frame would start
  const char* damage = nullptr;  // why it ended early
  size_t stopped = 0;            // the first byte not taken as a frame
};

// The one walk of a frame list: tells `need` of each header's bytes before
// reading them (a sparse image fetches them first) and hands each frame to
// `visit`. false when `need` or `visit` returns false. `policy` says which
// headers end it (id3v2::walk_policy).
template <class Need, class Visit>
inline bool walk_list(const uint8_t* body, size_t len, int major, bool be_sizes,
               const walk_policy& policy, Need&& need, Visit&& visit, walk_end* end) {
  const bool v22 = policy.v22 && major == 2;
  const size_t hl = v22 ? 6 : 10, idl = v22 ? 3 : 4;
  cursor c(body, len);
  const uint8_t* at = body;
  while (c.left() > 0) {
    at = c.pos();
    if (!need(c.pos(), std::min(c.left(), hl))) return false;
    if (c.pos()[0] == 0) {  // padding runs to the end of the body
      end->padding = c.left();
      break;
    }
    if (c.left() < hl) {
      end->damage = "frame header runs past the tag";
      break;
    }
    frame f;
    f.header = c.pos();
    if (policy.check_ids && !valid_id(c.pos(), idl) && !(policy.also_id && policy.also_id(c.pos()))) {
      end->damage = "frame id not valid";
      break;
    }
    std::memcpy(f.id, c.pos(), 4);  // a v2.2 header holds 6 bytes: 4 are there
    f.id[idl] = '\0';
    c.skip(idl);
    uint32_t size = v22 ? c.be24() : (major >= 4 && !be_sizes) ? c.synchsafe() : c.be32();
    f.status = v22 ? 0 : c.u8();
    f.format = v22 ? 0 : c.u8();
    if (policy.zero_size_ends && size == 0) break;
    cursor content = c.sub(size);
    if (!c.ok()) {
      end->damage = "frame runs past the tag";
      break;
    }
    f.content = content.pos();
    f.size = content.left();
    if (!visit(f)) return false;
    at = c.pos();
  }
  end->stopped = size_t(at - body);
  return true;
}

// Whether a v2.4 body walks whole only with plain frame sizes, into
// `plain` (walk_policy::plain_size_retry, judged by the full reader's
// rules). false when `need` failed.
bool takes_plain_sizes(const uint8_t* body, size_t len, fn_ref<bool(const uint8_t*, size_t)> need,
                       bool* plain);

// Walks the frames of a body (decoded, when unsynchronised as a whole) of a
// tag of version `major`, telling `need(p, n)` of each header's bytes before
// they are read and handing each frame to `visit(f)`. Padding, damage or
// the end ends the walk quietly with true; false from `need` or `visit`
// ends it with false. `stopped`, when given, receives the offset of the
// first byte not taken as a frame.
template <class Need, class Visit>
bool walk_frames(const uint8_t* body, size_t len, int major, const walk_policy& policy, Need&& need,
                 Visit&& visit, size_t* stopped = nullptr) {
  bool plain = false;
  if (policy.plain_size_retry && major == 4 && !takes_plain_sizes(body, len, need, &plain))
    return false;
  walk_end end;
  if (!walk_list(body, len, major, plain, policy, need, visit, &end)) return false;
  if (stopped) *stopped = end.stopped;
  return true;
}

// Reverses unsynchronisation: every FF 00 pair loses its zero. Writes the
// decoded bytes, never more than `n`, to `out`; their number.
size_t unsync_decode(const uint8_t* in, size_t n, uint8_t* out);

}  // namespace mirelune::id3v2

#endif  // MIRELUNE_ID3V2_FRAMES_H
