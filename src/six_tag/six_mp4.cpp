// MP4/M4A tag reader: the four text items, "trkn" and the last "covr" of
// the item list moov/udta/meta/ilst, picked from the walk the lossless
// reader makes (formats/mp4/mp4_atom.h), which applies the atom size rules
// and the "meta" fallback, and fetches as it walks.
//
// Each item of "ilst" holds its value in its first "data" child, whose
// payload is:
//
//   offset 0  4 bytes    version byte and type code (not examined)
//   offset 4  4 bytes    locale (not examined)
//   offset 8  ...        the value; for "trkn": 2 bytes ignored, u16 number,
//                        u16 total, anything after ignored
//
// Values point into the caller's image until they are copied.

#include <cstdio>
#include <new>

#include "mirelune_id3.h"
#include "base/bytes.h"
#include "base/owners.h"
#include "io/file_io.h"
#include "model/document.h"
#include "six_tag/six_tag.h"
#include "formats/mp4/mp4_atom.h"

namespace {

using mirelune::lossless::mp4_item;

// The four text items start with the byte 0xA9. Written as separate
// literals because "\xA9" followed by a hex letter would run together.
const char type_nam[] = "\xA9" "nam";
const char type_art[] = "\xA9" "ART";
const char type_alb[] = "\xA9" "alb";
const char type_gen[] = "\xA9" "gen";

// The record field of a text item, or NULL.
char* id3_tags::*text_field(const mp4_item& item) {
  if (item.is(type_nam)) return &id3_tags::title;
  if (item.is(type_art)) return &id3_tags::artist;
  if (item.is(type_alb)) return &id3_tags::album;
  if (item.is(type_gen)) return &id3_tags::genre;
  return nullptr;
}

// An item's value: the payload of its first "data" child.
struct value {
  const uint8_t* p = nullptr;  // null: the item has no "data" child
  size_t n = 0;
};

value value_of(const uint8_t* image, const mp4_item& item) {
  value v;
  uint64_t off = 0, len = 0;
  if (item.first_data(&off, &len)) {
    v.p = image + off;
    v.n = size_t(len);
  }
  return v;
}

// ---- items -------------------------------------------------------------
//
// Each item reader returns false when memory for the value ran out, and
// true otherwise, an unusable item included.

// Stores the value of an item's first "data" child as a new zero-terminated
// text. The type code is not examined: the value is taken as UTF-8 as it
// stands. An unusable later item leaves a good earlier value in place.
bool read_data_string(const value& data, char** field) {
  if (!data.p || data.n < 8) return true;
  char* text = mirelune::dup_bytes(data.p + 8, data.n - 8);
  if (!text) return false;
  mirelune::replace_text(field, text);
  return true;
}

bool read_track(const value& data, id3_tags* tags) {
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
bool read_cover(const value& data, id3_tags* tags, mirelune::cover_mode mode) {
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

// One item into the record; items of other types change nothing.
bool read_item(const uint8_t* image, const mp4_item& item, id3_tags* tags,
               mirelune::cover_mode mode) {
  if (char* id3_tags::*field = text_field(item))
    return read_data_string(value_of(image, item), &(tags->*field));
  if (item.is("trkn")) return read_track(value_of(image, item), tags);
  if (item.is("covr")) return read_cover(value_of(image, item), tags, mode);
  return true;
}

}  // namespace

// ---- between the frame and the reader -------------------------------------

namespace mirelune {

// The walk fetches every header it reads; of each item the values the
// reader takes: the texts whole, of "trkn" its numbers, of "covr" the first
// picture byte (all of it when the picture is wanted).
bool mp4_fetch(file_source& src, cover_mode mode) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  if (src.size() < 8) return true;
  bool fetched = true;
  auto fetch_value = [&](const lossless::mp4_item& item) {
    uint64_t want;
    if (text_field(item))
      want = UINT64_MAX;
    else if (item.is("trkn"))
      want = 14;
    else if (item.is("covr"))
      want = mode == cover_mode::copy ? UINT64_MAX : 9;
    else
      return true;
    uint64_t off = 0, len = 0;
    if (item.first_data(&off, &len)) fetched = src.fetch(off, want < len ? want : len);
    return fetched;
  };
  try {
    return lossless::mp4_walk_items(src.data(), src.size(), &src, fetch_value) && fetched;
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
    return false;
  }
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
  // must not pass for the file's tags. The first value that could not be
  // copied ends the walk.
  bool whole = true;
  try {
    lossless::mp4_walk_items(data, len, nullptr, [&](const lossless::mp4_item& item) {
      return whole = read_item(data, item, tags, mode);
    });
  } catch (const std::bad_alloc&) {
    whole = false;
  }
  if (!whole) {
    id3_set_error("oom");
    return -2;
  }
  return 0;
}

}  // namespace mirelune

// ---- exported ----------------------------------------------------------

extern "C" {

int id3_mp4_read(const uint8_t* data, size_t len, id3_tags* tags) {
  int rc = mirelune::mp4_read_image(data, len, tags, mirelune::cover_mode::copy);
  return rc < 0 ? -1 : rc;
}

}  // extern "C"
