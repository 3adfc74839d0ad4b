// An ID3v2 tag held in a stretch of another container, read and planned by
// the ID3 code over the stretch's bytes alone. The stretch is given to the
// ID3 code as an MP3 image of its own length, so nothing outside it is
// ever looked at or written; the new stretch is the planner's head, the
// bytes it keeps, and its trailer, one after the other.

#include "id3v2_embedded.h"
#include "model/document.h"
#include "tags/id3v2/id3v2_tag.h"
#include "io/file_io.h"
#include "base/bytes.h"

#include <algorithm>
#include <cstring>

namespace mirelune::lossless {
namespace {

// What the ID3 code looks at past the tag inside the stretch: the bytes at
// its end, where an MP3 keeps its ID3v1 tag.
constexpr uint64_t tail_bytes = 256;

// A stretch of no bytes still needs an address.
const uint8_t no_bytes[1] = {0};

}  // namespace

bool embedded_id3_fetch(file_source& src, uint64_t at, uint64_t len, fetch_scope scope,
                        int want_picture) {
  if (len == 0) return true;
  if (scope == fetch_scope::everything) return src.fetch(at, len);
  if (!id3_fetch_tag(src, at, len, scope, want_picture)) return false;
  const uint64_t tail = std::min(len, tail_bytes);
  return src.fetch(at + len - tail, tail);
}

int embedded_id3_read(const uint8_t* p, uint64_t n, document* doc, int want_picture,
                      std::string* damage) {
  document id3;
  if (id3_read_tag(n ? p : no_bytes, n, &id3, want_picture) != 0) return -1;
  damage->clear();
  for (tag_member& m : id3.tag) {
    if (m.name == "kind" || m.name == "bytes" || m.name == "padding" || m.name == "plain_sizes")
      doc->tag.push_back(std::move(m));
    else if (m.name == "damage")
      *damage = m.text;
  }
  take_contents(std::move(id3), doc);
  return 0;
}

int embedded_id3_plan(const uint8_t* p, uint64_t n, uint64_t file_size, const change_set& changes,
                      bool even, std::vector<uint8_t>* out, bool* changed, head_plan* told) {
  out->clear();
  *changed = false;
  if (!n) p = no_bytes;
  head_plan tp;
  if (id3_plan_tag(p, n, changes, &tp) != 0) return -1;
  if (told) {
    told->chapters_written = tp.chapters_written;
    told->chapters_shown = std::move(tp.chapters_shown);
    told->toc_shown = std::move(tp.toc_shown);
    told->synced_written = tp.synced_written;
    told->closer.insert(told->closer.end(), tp.closer.begin(), tp.closer.end());
    told->notes.insert(told->notes.end(), tp.notes.begin(), tp.notes.end());
  }
  if (tp.unchanged) return 0;
  // The planner sized fresh padding for the stretch alone; a tag that did
  // not keep its room gets it for the whole file, whose rewrite it spares.
  const bool fresh = n == 0 || tp.head.size() != tp.keep_from;
  const uint64_t kept = tp.keep_to - tp.keep_from;
  if (fresh && !tp.head.empty() && changes.options.padding < 0) {
    const uint64_t extra = fresh_padding(file_size) - std::min(fresh_padding(file_size), fresh_padding(n));
    const uint64_t total = tp.head.size() + extra + kept + tp.trailer.size();
    mp3_grow_padding(&tp, extra + (even ? (total & 1) : 0));
  }
  out->reserve(size_t(tp.head.size() + kept + tp.trailer.size()));
  out->insert(out->end(), tp.head.begin(), tp.head.end());
  out->insert(out->end(), p + tp.keep_from, p + tp.keep_to);
  out->insert(out->end(), tp.trailer.begin(), tp.trailer.end());
  *changed = n != 0 || !out->empty();
  return 0;
}

int embedded_id3_major(const uint8_t* p, uint64_t n) {
  return n >= 10 && std::memcmp(p, "ID3", 3) == 0 ? p[3] : 0;
}

bool embedded_id3_repad(std::vector<uint8_t>* tag, int64_t delta) {
  std::vector<uint8_t>& t = *tag;
  if (t.size() < 10 || std::memcmp(t.data(), "ID3", 3) != 0 || t[5] != 0 ||
      uint64_t{load_synchsafe(t.data() + 6)} + 10 != t.size())
    return false;
  if (delta >= 0) {
    head_plan tp;
    tp.head = std::move(t);
    const bool grown = mp3_grow_padding(&tp, uint64_t(delta));
    t = std::move(tp.head);
    return grown;
  }
  // Only padding goes: the reader says how much of it there is.
  document d;
  if (id3_read_tag(t.data(), t.size(), &d, -1) != 0) return false;
  uint64_t padding = 0;
  for (const tag_member& m : d.tag) {
    if (m.name == "padding") padding = m.number;
    if (m.name == "damage") return false;
  }
  const uint64_t cut = uint64_t(-delta);
  if (cut > padding || std::any_of(t.end() - long(cut), t.end(), [](uint8_t b) { return b != 0; }))
    return false;
  t.resize(t.size() - size_t(cut));
  store_synchsafe(t.data() + 6, uint32_t(t.size() - 10));
  return true;
}

}  // namespace mirelune::lossless
