// MP4/M4A tag reader: walks the atom tree moov -> udta -> meta -> ilst of a
// memory image and reads the four text items, "trkn" and "covr".
//
// Atom header, all integers big-endian:
//
//   offset 0  u32 size   length of the whole atom, header included;
//                        0 = runs to the end of the enclosing range,
//                        1 = the 64-bit size below gives the length,
//                        2..7 = invalid, the walk of this range ends
//   offset 4  4 bytes    type, compared byte for byte
//   offset 8  u64 size   only when size is 1; the payload then starts at 16
//
// Each item of "ilst" holds its value in its first "data" child:
//
//   offset 0  4 bytes    version byte and type code (not examined)
//   offset 4  4 bytes    locale (not examined)
//   offset 8  ...        the value; for "trkn": 2 bytes ignored, u16 number,
//                        u16 total, anything after ignored
//
// Payloads point into the caller's image; nothing is copied while walking.

#include <cstdio>

#include "bytes.h"

#ifdef MIRELUNE_VIEW_CHECK
// The check build compares this reader with its old copy on every call
// under the names below (tests/migration/view_shadow.cpp).
#define mp4_fetch view_mp4_fetch
#define mp4_read_image view_mp4_read_image
#endif

namespace {

using mirelune::cursor;

// A run of bytes inside the image. A found atom with an empty payload still
// has a non-null pointer, so `p` alone tells found from not found.
struct span {
  const uint8_t* p = nullptr;
  size_t n = 0;
};

// The four text items start with the byte 0xA9. Written as separate
// literals because "\xA9" followed by a hex letter would run together.
const char type_nam[] = "\xA9" "nam";
const char type_art[] = "\xA9" "ART";
const char type_alb[] = "\xA9" "alb";
const char type_gen[] = "\xA9" "gen";

bool same_type(const char* a, const char* b) { return std::memcmp(a, b, 4) == 0; }

// ---- atom walk ---------------------------------------------------------

// Reads the atom at `*pos` of the range [base, base + len). On success
// stores its type (four bytes and a zero) and payload, advances `*pos` past
// the whole atom and returns 1. Returns 0 when the range ends or the atom is
// malformed or runs past the range; the two are not told apart.
int get_atom(const uint8_t* base, size_t len, size_t* pos, char type[5], span* payload) {
  if (*pos > len) return 0;
  const size_t left = len - *pos;
  cursor c(base + *pos, left);
  const uint32_t size = c.be32();
  const uint8_t* t = c.pos();
  c.skip(4);
  if (!c.ok()) return 0;

  size_t header = 8;
  uint64_t total;
  if (size == 1) {
    total = c.be64();
    if (!c.ok() || total < 16 || total > left) return 0;
    header = 16;
  } else if (size == 0) {
    total = left;  // swallows the rest of the range
  } else if (size < 8) {
    return 0;
  } else {
    total = size;
    if (total > left) return 0;
  }

  std::memcpy(type, t, 4);
  type[4] = '\0';
  payload->p = base + *pos + header;
  payload->n = size_t(total) - header;
  *pos += size_t(total);
  return 1;
}

// The payload of the first direct child of the range with type `want`,
// stepping with `next` (get_atom, or a step that first fetches the header).
// A malformed atom ends the search, so nothing after it is found.
template <class Next>
span find_with(Next&& next, const uint8_t* base, size_t len, const char* want) {
  size_t pos = 0;
  char type[5];
  span payload;
  while (next(base, len, &pos, type, &payload))
    if (same_type(type, want)) return payload;
  return span{};
}

span find_child(const uint8_t* base, size_t len, const char* want) {
  return find_with(get_atom, base, len, want);
}

// ---- items -------------------------------------------------------------
//
// Each item reader returns false when memory for the value ran out, and
// true otherwise, an unusable item included.

// Stores the value of an item's first "data" child as a new zero-terminated
// text. The type code is not examined: the value is taken as UTF-8 as it
// stands. An unusable later item leaves a good earlier value in place.
bool read_data_string(const span& item, char** field) {
  const span data = find_child(item.p, item.n, "data");
  if (!data.p || data.n < 8) return true;
  char* text = mirelune::dup_bytes(data.p + 8, data.n - 8);
  if (!text) return false;
  mirelune::replace_text(field, text);
  return true;
}

bool read_track(const span& item, id3_tags* tags) {
  const span data = find_child(item.p, item.n, "data");
  if (!data.p || data.n < 14) return true;
  const unsigned number = mirelune::load_be(data.p + 10, 2);
  const unsigned total = mirelune::load_be(data.p + 12, 2);
  mirelune::mptr<char> text(static_cast<char*>(std::malloc(32)));
  if (!text) return false;
  if (total != 0)
    std::snprintf(text.get(), 32, "%u/%u", number, total);
  else
    std::snprintf(text.get(), 32, "%u", number);
  mirelune::replace_text(&tags->track, text.release());
  return true;
}

// Only the first byte of the PNG signature is looked at; everything else
// is taken for JPEG, the usual kind of cover in these files.
void set_mime(id3_tags* tags, const uint8_t* pic, size_t n) {
  const char* mime = (n >= 4 && pic[0] == 0x89) ? "image/png" : "image/jpeg";
  std::snprintf(tags->cover_mime, sizeof tags->cover_mime, "%s", mime);
}

// Out of memory, the record is left with no picture bytes.
bool read_cover(const span& item, id3_tags* tags, mirelune::cover_mode mode) {
  const span data = find_child(item.p, item.n, "data");
  if (!data.p || data.n < 9) return true;  // not one picture byte
  std::free(tags->cover);
  tags->cover = nullptr;
  tags->cover_len = 0;
  const size_t n = data.n - 8;
  if (mode == mirelune::cover_mode::probe) {
    tags->cover_len = n;
    tags->has_cover = 1;
    set_mime(tags, data.p + 8, n);
    return true;
  }
  auto* pic = static_cast<uint8_t*>(std::malloc(n));
  if (!pic) return false;
  std::memcpy(pic, data.p + 8, n);
  tags->cover = pic;
  tags->cover_len = n;
  tags->has_cover = 1;
  set_mime(tags, pic, n);
  return true;
}

// Stops at the first item whose value could not be copied.
bool read_items(const span& ilst, id3_tags* tags, mirelune::cover_mode mode) {
  size_t pos = 0;
  char type[5];
  span item;
  while (get_atom(ilst.p, ilst.n, &pos, type, &item)) {
    bool read = true;
    if (same_type(type, type_nam))
      read = read_data_string(item, &tags->title);
    else if (same_type(type, type_art))
      read = read_data_string(item, &tags->artist);
    else if (same_type(type, type_alb))
      read = read_data_string(item, &tags->album);
    else if (same_type(type, type_gen))
      read = read_data_string(item, &tags->genre);
    else if (same_type(type, "trkn"))
      read = read_track(item, tags);
    else if (same_type(type, "covr"))
      read = read_cover(item, tags, mode);
    if (!read) return false;
  }
  return true;
}

// The item list on the path moov/udta/meta/ilst, or an empty span. `find`
// is the child search: find_child itself, or one that first fetches the
// headers it will read.
template <class Find>
span find_ilst(const uint8_t* data, size_t len, Find&& find) {
  const span moov = find(data, len, "moov");
  if (!moov.p) return span{};
  const span udta = find(moov.p, moov.n, "udta");
  if (!udta.p) return span{};
  const span meta = find(udta.p, udta.n, "meta");
  if (!meta.p || meta.n < 4) return span{};
  // "meta" is a full box with 4 bytes of version and flags before its
  // children, but some writers leave them out; then the item list is found
  // from the payload's first byte.
  span ilst = find(meta.p + 4, meta.n - 4, "ilst");
  if (!ilst.p) ilst = find(meta.p, meta.n, "ilst");
  return ilst;
}

// ---- bounded reads -----------------------------------------------------

// Walks a range of the source as get_atom does, fetching each atom header
// before it is parsed. Returns false only when a fetch failed.
class fetch_walk {
 public:
  explicit fetch_walk(mirelune::file_source& src) : src_(src) {}
  bool failed() const { return failed_; }
  bool fetch(const uint8_t* p, uint64_t n) {
    if (!failed_ && !src_.fetch(uint64_t(p - src_.data()), n)) failed_ = true;
    return !failed_;
  }
  bool next(const uint8_t* base, size_t len, size_t* pos, char type[5], span* payload) {
    if (*pos < len && !fetch(base + *pos, 16)) return false;  // a header is 8 or 16 bytes
    return get_atom(base, len, pos, type, payload);
  }
  span find(const uint8_t* base, size_t len, const char* want) {
    auto step = [this](const uint8_t* b, size_t n, size_t* pos, char type[5], span* payload) {
      return next(b, n, pos, type, payload);
    };
    return find_with(step, base, len, want);
  }

 private:
  mirelune::file_source& src_;
  bool failed_ = false;
};

}  // namespace

// ---- between the frame and the reader -------------------------------------

namespace mirelune {

bool mp4_fetch(file_source& src, cover_mode mode) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  const uint8_t* data = src.data();
  const size_t len = size_t(src.size());
  if (len < 8) return true;
  fetch_walk w(src);
  auto find = [&w](const uint8_t* base, size_t n, const char* want) {
    return w.find(base, n, want);
  };
  const span ilst = find_ilst(data, len, find);
  if (!ilst.p) return !w.failed();
  // Each item as read_items takes it: the values of the text items, the
  // numbers of "trkn", and of "covr" the first picture byte (all of it
  // when the picture is wanted).
  size_t pos = 0;
  char type[5];
  span item;
  while (w.next(ilst.p, ilst.n, &pos, type, &item)) {
    uint64_t want;
    if (same_type(type, type_nam) || same_type(type, type_art) || same_type(type, type_alb) ||
        same_type(type, type_gen))
      want = UINT64_MAX;
    else if (same_type(type, "trkn"))
      want = 14;
    else if (same_type(type, "covr"))
      want = mode == cover_mode::copy ? UINT64_MAX : 9;
    else
      continue;
    const span data_atom = w.find(item.p, item.n, "data");
    if (data_atom.p) w.fetch(data_atom.p, want < data_atom.n ? want : data_atom.n);
  }
  return !w.failed();
}

int mp4_read_image(const uint8_t* data, size_t len, id3_tags* tags, cover_mode mode) {
  if (!tags) {
    id3_set_error("NULL argument");
    return -1;
  }
  tags->format = ID3_FMT_MP4;
  if (!data || len < 8) {
    id3_set_error("too short for MP4");
    return -1;
  }
  // Running out of memory ends the read with -2: a record short of a value
  // must not pass for the file's tags.
  const span ilst = find_ilst(data, len, find_child);
  if (ilst.p && !read_items(ilst, tags, mode)) {
    id3_set_error("oom");
    return -2;
  }
  return 0;
}

}  // namespace mirelune

#ifdef MIRELUNE_VIEW_CHECK
#undef mp4_fetch
#undef mp4_read_image
#endif

// ---- exported ----------------------------------------------------------

extern "C" {

int id3_mp4_read(const uint8_t* data, size_t len, id3_tags* tags) {
  int rc = mirelune::mp4_read_image(data, len, tags, mirelune::cover_mode::copy);
  return rc < 0 ? -1 : rc;
}

}  // extern "C"
