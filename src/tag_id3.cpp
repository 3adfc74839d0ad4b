// ID3v2 tags: reading a version 3 or 4 tag from the start of an MP3 image,
// and rewriting a file with a fresh version 4 tag in front of its audio.
//
// Tag header (10 bytes), then the body of `size` bytes:
//   "ID3" | major | revision | flags (0x80 unsync, 0x40 ext header,
//   0x10 footer) | size: synchsafe, bytes after the header
// Frame header (10 bytes), then the content:
//   id (4 chars) | size: big-endian in v3, synchsafe in v4 |
//   status flags | format flags
// Synchsafe: four bytes of seven bits each, most significant first, so a
// field can hold at most 2^28 - 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bytes.h"

namespace {

using mirelune::cursor;
using mirelune::mptr;

// ---- reading ------------------------------------------------------------------

// Reverses unsynchronisation: every FF 00 pair loses its zero. The result
// is never longer than the input; one byte more is allocated so an empty
// input still gets a block of its own.
uint8_t* unsync_decode(const uint8_t* in, size_t n, size_t* out_len) {
  uint8_t* out = static_cast<uint8_t*>(std::malloc(n + 1));
  if (!out) return nullptr;
  size_t w = 0;
  for (size_t i = 0; i < n; i++) {
    out[w++] = in[i];
    if (in[i] == 0xff && i + 1 < n && in[i + 1] == 0x00) i++;
  }
  *out_len = w;
  return out;
}

bool frame_sync(const uint8_t* d, size_t n) {
  return n >= 2 && d[0] == 0xff && (d[1] & 0xe0) == 0xe0;
}

void store_text(id3_tags* tags, const char* id, char* text) {
  struct slot { const char* id; char* id3_tags::*field; };
  static const slot slots[] = {
      {"TIT2", &id3_tags::title}, {"TPE1", &id3_tags::artist},
      {"TALB", &id3_tags::album}, {"TCON", &id3_tags::genre},
      {"TDRC", &id3_tags::date},  {"TRCK", &id3_tags::track}};
  for (const slot& s : slots) {
    if (std::strcmp(id, s.id) == 0) {
      mirelune::replace_text(&(tags->*s.field), text);
      return;
    }
  }
  // A v3 year yields to any date already read, whichever frame came first:
  // the full recording date is the better value.
  if (std::strcmp(id, "TYER") == 0 && (!tags->date || !tags->date[0])) {
    mirelune::replace_text(&tags->date, text);
    return;
  }
  std::free(text);
}

// APIC content: encoding | MIME, 0 | picture type | description,
// terminator (00 00 for UTF-16, else 00) | picture bytes.
void read_apic(const uint8_t* c, size_t n, id3_tags* tags) {
  size_t t = 1;
  while (t < n && c[t] != 0) t++;
  if (t >= n) return;
  size_t d = t + 2;  // after the MIME terminator and the picture type
  if (d >= n) return;
  size_t pic = 0;
  if (c[0] == 1 || c[0] == 2) {
    // Pairs start at even distances from the description, so a zero pair
    // that straddles two characters is not taken for the terminator.
    size_t q = d;
    while (q + 1 < n && (c[q] != 0 || c[q + 1] != 0)) q += 2;
    if (q + 1 >= n) return;
    pic = q + 2;
  } else {
    size_t q = d;
    while (q < n && c[q] != 0) q++;
    if (q >= n) return;
    pic = q + 1;
  }
  if (pic >= n) return;

  std::free(tags->cover);
  tags->cover = nullptr;
  tags->cover_len = 0;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(n - pic));
  if (!copy) return;
  std::memcpy(copy, c + pic, n - pic);
  tags->cover = copy;
  tags->cover_len = n - pic;
  tags->has_cover = 1;
  size_t m = t - 1;
  if (m == 0) {
    std::memset(tags->cover_mime, 0, sizeof tags->cover_mime);
    std::strcpy(tags->cover_mime, "image/jpeg");
  } else {
    size_t keep = m < sizeof tags->cover_mime - 1 ? m : sizeof tags->cover_mime - 1;
    std::memset(tags->cover_mime, 0, sizeof tags->cover_mime);
    std::memcpy(tags->cover_mime, c + 1, keep);
  }
}

void read_frame(const char* id, const uint8_t* c, size_t n, id3_tags* tags) {
  if (id[0] == 'T' && std::strcmp(id, "TXXX") != 0 && n >= 1) {
    char* text = id3_decode_id3_text(c[0], c + 1, n - 1);
    if (text) store_text(tags, id, text);
  } else if (std::strcmp(id, "APIC") == 0 && n >= 4) {
    read_apic(c, n, tags);
  }
}

// Walks the frames of a tag body. Damage ends the walk quietly and keeps
// what was read.
void walk_frames(const uint8_t* body, size_t len, int major, id3_tags* tags) {
  cursor c(body, len);
  while (c.left() >= 10) {
    if (c.pos()[0] == 0) break;  // padding
    char id[5] = {0};
    std::memcpy(id, c.pos(), 4);
    c.skip(4);
    uint32_t size = major >= 4 ? c.synchsafe() : c.be32();
    c.u8();  // status flags carry nothing the reader acts on
    uint8_t fmt = c.u8();
    if (size == 0) break;
    cursor content = c.sub(size);
    if (!c.ok()) break;  // a frame that runs past the body ends the walk

    const uint8_t* p = content.pos();
    size_t n = content.left();
    mptr<uint8_t> plain;
    if (major == 3) {
      if (fmt & 0xc0) continue;  // compressed or encrypted
    } else if (major >= 4) {
      if (fmt & 0x0c) continue;  // compressed or encrypted
      if (fmt & 0x02) {
        size_t dn = 0;
        plain.reset(unsync_decode(p, n, &dn));
        // Without memory for the copy the raw bytes are still worth reading.
        if (plain) {
          p = plain.get();
          n = dn;
        }
      }
      if ((fmt & 0x01) && n >= 4) {  // data length indicator
        p += 4;
        n -= 4;
      }
    }
    read_frame(id, p, n, tags);
  }
}

// ---- writing --------------------------------------------------------------

// A synchsafe field holds at most 2^28 - 1; a frame or tag that size or
// larger has no faithful header.
constexpr uint64_t synchsafe_limit = uint64_t{1} << 28;
constexpr size_t padding = 1024;
constexpr uint8_t zero_block[padding] = {};

// A growable byte buffer that frees itself. A failed grow leaves it as it
// was and is reported by the return value.
struct id3_buf {
  uint8_t* data = nullptr;  // owned, from malloc
  size_t len = 0;
  size_t cap = 0;
  id3_buf() = default;
  id3_buf(const id3_buf&) = delete;
  id3_buf& operator=(const id3_buf&) = delete;
  ~id3_buf() { std::free(data); }
};

// Capacities run 256, 512, 1024, ... so growth is logarithmic in the size.
int buf_append(id3_buf& b, const void* p, size_t count) {
  if (count > SIZE_MAX - b.len) return -1;
  size_t need = b.len + count;
  if (need > b.cap) {
    auto twice = [](size_t c) { return c > SIZE_MAX / 2 ? SIZE_MAX : c * 2; };
    size_t cap = b.cap ? twice(b.cap) : 256;
    while (cap < need) cap = twice(cap);
    void* grown = std::realloc(b.data, cap);
    if (!grown) return -1;
    b.data = static_cast<uint8_t*>(grown);
    b.cap = cap;
  }
  if (count) std::memcpy(b.data + b.len, p, count);
  b.len = need;
  return 0;
}

int append_header(id3_buf& b, const char* id, uint32_t size) {
  uint8_t h[10];
  std::memcpy(h, id, 4);
  mirelune::store_synchsafe(h + 4, size);
  h[8] = h[9] = 0;
  return buf_append(b, h, sizeof h);
}

int append_text_frame(id3_buf& frames, const char* id, const char* text,
                      size_t len) {
  const uint8_t utf8 = 0x03;
  if (append_header(frames, id, uint32_t(len + 1)) != 0) return -1;
  if (buf_append(frames, &utf8, 1) != 0) return -1;
  return buf_append(frames, text, len);
}

// The MIME type written for a picture: the record's, or JPEG when it names
// none. The record's field is read only within its 64 bytes.
const char* picture_mime(const char* cover_mime, size_t* len) {
  size_t n = strnlen(cover_mime, sizeof id3_tags::cover_mime);
  if (n == 0) {
    *len = 10;
    return "image/jpeg";
  }
  *len = n;
  return cover_mime;
}

int append_apic_frame(id3_buf& frames, const uint8_t* cover, size_t cover_len,
                      const char* cover_mime) {
  const uint8_t utf8 = 0x03, zero = 0x00, front_cover = 0x03;
  size_t mlen = 0;
  const char* mime = picture_mime(cover_mime, &mlen);
  id3_buf content;
  if (buf_append(content, &utf8, 1) != 0 ||
      buf_append(content, mime, mlen) != 0 ||
      buf_append(content, &zero, 1) != 0 ||
      buf_append(content, &front_cover, 1) != 0 ||
      buf_append(content, &zero, 1) != 0 ||  // empty description
      buf_append(content, cover, cover_len) != 0)
    return -1;
  if (append_header(frames, "APIC", uint32_t(content.len)) != 0) return -1;
  return buf_append(frames, content.data, content.len);
}

// The text frames in the order they are written; the year frame follows
// the date frame.
struct text_slot { const char* id; char* id3_tags::*field; };
constexpr text_slot before_year[] = {
    {"TIT2", &id3_tags::title}, {"TPE1", &id3_tags::artist},
    {"TALB", &id3_tags::album}, {"TCON", &id3_tags::genre},
    {"TDRC", &id3_tags::date}};

// The year of the date: its first four bytes when none of them is zero.
size_t year_len(const char* date) {
  if (!date) return 0;
  size_t n = 0;
  while (n < 4 && date[n]) n++;
  return n == 4 ? 4 : 0;
}

// Sums a frame into the tag size, saturating so that no sum wraps.
void add_size(uint64_t& total, uint64_t frame) {
  total = frame > UINT64_MAX - total ? UINT64_MAX : total + frame;
}

// Frames plus padding, the value of the tag's size field. Computed before
// anything is built, so a record that cannot be expressed is refused before
// a byte of its picture is read.
uint64_t planned_tag_size(const id3_tags* t) {
  uint64_t total = padding;
  for (const text_slot& s : before_year)
    if (t->*s.field) add_size(total, 11 + uint64_t{std::strlen(t->*s.field)});
  if (year_len(t->date)) add_size(total, 15);
  if (t->track) add_size(total, 11 + uint64_t{std::strlen(t->track)});
  if (t->cover && t->cover_len) {
    size_t mlen = 0;
    picture_mime(t->cover_mime, &mlen);
    add_size(total, 14 + uint64_t{mlen});
    add_size(total, t->cover_len);
  }
  return total;
}

// Builds the new tag into `out`: header, frames, padding. Each frame's
// content is smaller than the tag size, so the one check on the tag covers
// every frame too.
int build_head(const id3_tags* t, id3_buf& out) {
  uint64_t size = planned_tag_size(t);
  if (size >= synchsafe_limit) {
    id3_set_error("tag too large for ID3v2");
    return -1;
  }
  id3_buf frames;
  for (const text_slot& s : before_year) {
    const char* text = t->*s.field;
    if (text && append_text_frame(frames, s.id, text, std::strlen(text)) != 0)
      return -1;
  }
  if (size_t y = year_len(t->date);
      y && append_text_frame(frames, "TYER", t->date, y) != 0)
    return -1;
  if (t->track &&
      append_text_frame(frames, "TRCK", t->track, std::strlen(t->track)) != 0)
    return -1;
  if (t->cover && t->cover_len &&
      append_apic_frame(frames, t->cover, size_t(t->cover_len),
                        t->cover_mime) != 0)
    return -1;

  uint8_t h[10] = {'I', 'D', '3', 0x04, 0x00, 0x00};
  mirelune::store_synchsafe(h + 6, uint32_t(frames.len + padding));
  if (buf_append(out, h, sizeof h) != 0 ||
      buf_append(out, frames.data, frames.len) != 0 ||
      buf_append(out, zero_block, padding) != 0)
    return -1;
  return 0;
}

// Where the old tag ends: header, body and, when flagged, the footer. A tag
// that declares more than the file holds takes the whole file with it.
uint64_t find_tag_end(const uint8_t* d, uint64_t n) {
  if (n < 10 || std::memcmp(d, "ID3", 3) != 0) return 0;
  uint64_t end = uint64_t{mirelune::load_synchsafe(d + 6)} + 10;
  if (d[5] & 0x10) end += 10;
  return end > n ? n : end;
}

}  // namespace

// ---- exported functions -------------------------------------------------------

extern "C" {

int id3_mp3_read(const uint8_t* data, size_t len, id3_tags* tags) {
  if (!tags) {
    id3_set_error("NULL argument");
    return -1;
  }
  tags->format = ID3_FMT_MP3;
  if (!data) {
    id3_set_error("too short for ID3");
    return -1;
  }
  if (len < 10) {
    if (frame_sync(data, len)) return 0;
    id3_set_error("too short for ID3");
    return -1;
  }
  if (std::memcmp(data, "ID3", 3) != 0) {
    if (frame_sync(data, len)) return 0;
    id3_set_error("no ID3 header");
    return -1;
  }
  int major = data[3];
  uint8_t flags = data[5];
  size_t size = mirelune::load_synchsafe(data + 6);
  // A tag that declares more than the buffer holds is read as far as it goes.
  if (size > len - 10) size = len - 10;
  const uint8_t* body = data + 10;

  if (flags & 0x40) {
    if (size < 4) return 0;
    // v4 counts the whole extended header; v3 only the bytes after its
    // size field. The v3 sum is taken in 64 bits so a huge field cannot
    // wrap to a small skip.
    uint64_t skip = major >= 4 ? uint64_t{mirelune::load_synchsafe(body)}
                               : uint64_t{mirelune::load_be(body, 4)} + 4;
    if (skip > size) return 0;
    body += skip;
    size -= size_t(skip);
  }

  mptr<uint8_t> plain;
  if ((flags & 0x80) && major == 3) {
    // v3 unsynchronises the whole body; v4 marks each frame instead.
    size_t n = 0;
    plain.reset(unsync_decode(body, size, &n));
    if (!plain) return 0;
    body = plain.get();
    size = n;
  }
  walk_frames(body, size, major, tags);
  return 0;
}

// `force_cover` is not needed here: a picture frame is written whenever the
// record holds picture bytes.
int id3_mp3_write(const char* path, const id3_tags* tags, int /*force_cover*/) {
  if (!path || !tags) {
    id3_set_error("NULL argument");
    return -1;
  }
  uint64_t n = 0;
  mptr<uint8_t> file(id3_slurp(path, &n));
  if (!file) return -1;
  uint64_t end = find_tag_end(file.get(), n);

  id3_buf out;
  int rc = build_head(tags, out);
  if (rc == 0 && end < n)
    rc = buf_append(out, file.get() + end, size_t(n - end));
  file.reset();  // the new image no longer needs the old one
  if (rc == 0) rc = id3_atomic_write(path, out.data, out.len);
  if (rc != 0) {
    if (!id3_has_error()) id3_set_error("mp3 write failed");
    return -1;
  }
  return 0;
}

}  // extern "C"

// ---- bounded reads and streamed writes (first cut: whole file) ----------

namespace mirelune {

int mp3_read_image(const uint8_t* data, size_t len, id3_tags* tags, cover_mode) {
  return id3_mp3_read(data, len, tags);
}

bool mp3_fetch(file_source& src, cover_mode) { return src.fetch_all(); }

int mp3_write_source(const char* path, file_source&, const id3_tags* tags, int force_cover) {
  return id3_mp3_write(path, tags, force_cover);
}

}  // namespace mirelune
