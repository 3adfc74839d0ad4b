// The MP3 file as the lossless family fetches it: an ID3v2 tag in front
// (read and planned in tags/id3v2/), the audio, and the tags taggers
// append at the end, outermost last:
//   [ID3v2] | MPEG audio frames | [APEv2 | Lyrics3v2] [ID3v1 "TAG", 128 bytes]
// A sparse read makes real the head, the last bytes, the tag's frames as
// far as the reader looks at them and the tags at the end.
#include <cstdint>

#include "io/file_io.h"
#include "model/document.h"
#include "tags/apev2/apev2_tag.h"
#include "tags/id3v2/id3v2_tag.h"
#include "tags/id3v2/id3v2_internal.h"

namespace mirelune::lossless {

namespace {

// Bytes at the end that hold ID3v1 and the footers before it.
constexpr uint64_t tail_bytes = 256;

}  // namespace

using namespace id3v2_detail;

// ---- the MP3 file ----------------------------------------------------------------------

bool mp3_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  const uint64_t len = src.size();
  if (!src.fetch(0, file_source::head_bytes)) return false;
  if (!src.fetch(len > tail_bytes ? len - tail_bytes : 0, tail_bytes)) return false;
  if (!id3_fetch_tag(src, 0, len, scope, want_picture)) return false;
  // From the file's start: whatever the walk finds above the ID3v2 tag's
  // end, the reader's walk finds too.
  apev2::tail tail;
  if (!apev2::locate_tail(src.data(), len, 0, &src, scope, -1, &tail)) return false;
  if (scope == fetch_scope::values) return true;
  // An update plans the tags at the end from their bytes, which it keeps
  // or rewrites whole: every one of them is fetched (they are small, save
  // an APEv2 cover, which is copied then).
  if (scope == fetch_scope::update && tail.start < len && !src.fetch(tail.start, len - tail.start)) return false;
  // The first bytes after the tag, which tell a strip whether the rest is
  // still an MP3; and the starts of the tags at the end, which it cuts off.
  const uint8_t* data = src.data();
  id3_tag t;
  locate(data, len, [](const uint8_t*, size_t) { return true; }, &t);
  if (t.present && !src.fetch(t.end, 72)) return false;
  uint64_t start = 0;
  const char* damaged = nullptr;
  return end_tags_start(data, len, t.end,
                        [&](const uint8_t* p, size_t n) { return src.fetch(uint64_t(p - data), n); },
                        &start, &damaged);
}

}  // namespace mirelune::lossless
