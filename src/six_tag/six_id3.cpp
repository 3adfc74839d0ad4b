// ID3v2 tags: reading a version 3 or 4 tag from the start of an MP3 image,
// and planning the rewrite of a file with a fresh version 4 tag in front of
// its audio, which the I/O layer then writes. The tag is located, decoded
// and its frames walked by the one ID3v2 walk (tags/id3v2/id3v2_frames.h)
// with this family's tolerance; the values taken from the frames are this
// file's.
//
// Tag header (10 bytes), then the body of `size` bytes:
//   "ID3" | major | revision | flags (0x80 unsync, 0x40 ext header,
//   0x10 footer) | size: synchsafe, bytes after the header
// Frame header (10 bytes), then the content:
//   id (4 chars) | size: big-endian in v3, synchsafe in v4 |
//   status flags | format flags
// Synchsafe: four bytes of seven bits each, most significant first, so a
// field can hold at most 2^28 - 1.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mirelune_id3.h"
#include "base/bytes.h"
#include "base/owners.h"
#include "io/file_io.h"
#include "model/document.h"
#include "six_tag/six_tag.h"
#include "tags/id3v2/id3v2_header.h"
#include "tags/id3v2/id3v2_frames.h"

namespace {

using mirelune::byte_buf;
using mirelune::cover_mode;
using mirelune::mptr;

// ---- reading ------------------------------------------------------------------

// How this family takes a tag: every version is read, as v2.3 below 4 and
// as v2.4 from 4 on; a frame id is never checked; a frame of size 0 ends
// the walk; frame sizes are taken as the version says.
constexpr mirelune::id3v2::walk_policy six_tag_walk{
    .check_ids = false, .zero_size_ends = true, .plain_size_retry = false, .v22 = false};

// A walk over a whole image: nothing to fetch.
const auto in_image = [](const uint8_t*, size_t) { return true; };

// Reverses unsynchronisation into a new block. The result is never longer
// than the input; one byte more is allocated so an empty input still gets
// a block of its own.
uint8_t* unsync_decode(const uint8_t* in, size_t n, size_t* out_len) {
  uint8_t* out = static_cast<uint8_t*>(std::malloc(n + 1));
  if (!out) return nullptr;
  *out_len = mirelune::id3v2::unsync_decode(in, n, out);
  return out;
}

bool frame_sync(const uint8_t* d, size_t n) {
  return n >= 2 && d[0] == 0xff && (d[1] & 0xe0) == 0xe0;
}

// The text frames whose values the record keeps, and where they go.
struct kept_text { const char* id; char* id3_tags::*field; };
constexpr kept_text kept_texts[] = {
    {"TIT2", &id3_tags::title}, {"TPE1", &id3_tags::artist},
    {"TALB", &id3_tags::album}, {"TCON", &id3_tags::genre},
    {"TDRC", &id3_tags::date},  {"TRCK", &id3_tags::track},
    {"TYER", &id3_tags::date}};

// What the reader does with a frame. Text frames outside the kept ones
// ("TXXX", "TPE2", ...) are not decoded at all: their values would only be
// thrown away, so their bytes are never needed.
struct frame_use {
  const kept_text* text = nullptr;  // a kept text frame
  bool picture = false;             // "APIC"
  bool used() const { return text || picture; }
};

frame_use use_of(const char* id) {
  frame_use u;
  for (const kept_text& k : kept_texts)
    if (std::strcmp(id, k.id) == 0) u.text = &k;
  u.picture = std::strcmp(id, "APIC") == 0;
  return u;
}

void store_text(id3_tags* tags, const kept_text& k, char* text) {
  // A v3 year yields to any date already read, whichever frame came first:
  // the full recording date is the better value.
  if (std::strcmp(k.id, "TYER") == 0 && tags->date && tags->date[0]) {
    std::free(text);
    return;
  }
  mirelune::replace_text(&(tags->*k.field), text);
}

// APIC content: encoding | MIME, 0 | picture type | description,
// terminator (00 00 for UTF-16, else 00) | picture bytes.
//
// Where the picture bytes start, judged from the first `n` bytes alone; 0
// when a terminator is not among them. A start found in a prefix of the
// content is its start in the whole content too, so a prefix is enough to
// find it and the picture bytes after it need never be looked at.
size_t picture_start(const uint8_t* c, size_t n) {
  size_t t = 1;
  while (t < n && c[t] != 0) t++;
  if (t >= n) return 0;
  size_t d = t + 2;  // after the MIME terminator and the picture type
  if (d >= n) return 0;
  size_t q = d;
  if (c[0] == 1 || c[0] == 2) {
    // Pairs start at even distances from the description, so a zero pair
    // that straddles two characters is not taken for the terminator.
    while (q + 1 < n && (c[q] != 0 || c[q + 1] != 0)) q += 2;
    return q + 1 < n ? q + 2 : 0;
  }
  while (q < n && c[q] != 0) q++;
  return q < n ? q + 1 : 0;
}

// false when memory for the copy ran out; the record is then left with no
// picture bytes.
bool read_apic(const uint8_t* c, size_t n, id3_tags* tags, cover_mode mode) {
  const size_t pic = picture_start(c, n);
  if (pic == 0 || pic >= n) return true;  // a terminator missing, or no picture byte

  std::free(tags->cover);
  tags->cover = nullptr;
  tags->cover_len = 0;
  if (mode == cover_mode::copy) {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(n - pic));
    if (!copy) return false;
    std::memcpy(copy, c + pic, n - pic);
    tags->cover = copy;
  }
  tags->cover_len = n - pic;
  tags->has_cover = 1;
  // The MIME terminator lies before the picture start.
  const size_t m = size_t(static_cast<const uint8_t*>(std::memchr(c + 1, 0, pic - 1)) - (c + 1));
  std::memset(tags->cover_mime, 0, sizeof tags->cover_mime);
  if (m == 0) {
    std::strcpy(tags->cover_mime, "image/jpeg");
  } else {
    size_t keep = m < sizeof tags->cover_mime - 1 ? m : sizeof tags->cover_mime - 1;
    std::memcpy(tags->cover_mime, c + 1, keep);
  }
  return true;
}

// How a frame's content is stored, from its format flags.
struct frame_form {
  bool skip = false;    // compressed or encrypted: never decoded
  bool unsync = false;  // v4 frame-level unsynchronisation
  bool dli = false;     // v4 data length indicator ahead of the content
};

frame_form form_of(int major, uint8_t fmt) {
  frame_form f;
  if (major == 3) {
    f.skip = (fmt & 0xc0) != 0;
  } else if (major >= 4) {
    f.skip = (fmt & 0x0c) != 0;
    f.unsync = (fmt & 0x02) != 0;
    f.dli = (fmt & 0x01) != 0;
  }
  return f;  // older versions carry no flags the reader knows
}

// One frame met by the walk: its id, how it is stored, its stored content.
struct frame_ref {
  char id[5];
  frame_form form;
  const uint8_t* content;
  size_t size;
};

// false when memory ran out for a copy the frame's value needs: a value
// read from still-unsynchronised bytes, or left out, would be taken for the
// file's and written back.
bool read_frame(const frame_ref& f, id3_tags* tags, cover_mode mode) {
  const frame_use use = use_of(f.id);
  if (!use.used()) return true;
  const uint8_t* p = f.content;
  size_t n = f.size;
  mptr<uint8_t> plain;
  if (f.form.unsync) {
    size_t dn = 0;
    plain.reset(unsync_decode(p, n, &dn));
    if (!plain) return false;
    p = plain.get();
    n = dn;
  }
  if (f.form.dli && n >= 4) {
    p += 4;
    n -= 4;
  }
  if (use.text) {
    if (n < 1) return true;
    char* text = id3_decode_id3_text(p[0], p + 1, n - 1);
    if (!text) return false;
    store_text(tags, *use.text, text);
  } else if (n >= 4) {
    return read_apic(p, n, tags, mode);
  }
  return true;
}

// A frame as the walk hands it over, with how it is stored.
frame_ref ref_of(const mirelune::id3v2::frame& f, int major) {
  frame_ref r{};
  std::memcpy(r.id, f.id, sizeof r.id);
  r.form = form_of(major, f.format);
  r.content = f.content;
  r.size = f.size;
  return r;
}

// The tag body of an image that starts with "ID3" and holds at least 10
// bytes, decoded into `plain` when it is unsynchronised as a whole: 1; 0
// when there are no frames to walk; -1 when `need` failed; -2 when memory
// for the decoded copy ran out.
template <class Need>
int body_of(const uint8_t* data, size_t len, Need&& need, mirelune::id3v2::tag_body* body,
            mptr<uint8_t>* plain) {
  if (!mirelune::id3v2::locate(data, len, six_tag_walk, need, body)) return -1;
  if (!body->present || body->damaged) return 0;
  if (body->whole_unsync) {
    if (!need(body->p, body->n)) return -1;
    size_t n = 0;
    plain->reset(unsync_decode(body->p, body->n, &n));
    if (!*plain) return -2;
    body->p = plain->get();
    body->n = n;
  }
  return 1;
}

// ---- bounded reads -------------------------------------------------------

// Bytes of a picture frame fetched first to find its terminators: room for
// a MIME type and a short description. Doubled until they are found.
constexpr size_t picture_prefix = 256;

// Fetches the head of a picture content of `n` bytes at `off`, as far as
// its terminators: only fetched bytes are searched, so the zeros of bytes
// not yet fetched are never taken for a terminator. A content without
// them ends up fetched whole, as the reader then looks at all of it.
bool fetch_picture_head(mirelune::file_source& src, uint64_t off, size_t n) {
  if (n < 4) return true;  // the reader ignores it
  size_t have = 0, want = n < picture_prefix ? n : picture_prefix;
  for (;;) {
    if (!src.fetch(off + have, want - have)) return false;
    if (want == n || picture_start(src.data() + off, want) != 0) return true;
    have = want;
    want = n - want > want ? want * 2 : n;
  }
}

// ---- writing --------------------------------------------------------------

// A synchsafe field holds at most 2^28 - 1; a frame or tag that size or
// larger has no faithful header.
constexpr uint64_t synchsafe_limit = uint64_t{1} << 28;
constexpr size_t padding = 1024;
constexpr uint8_t zero_block[padding] = {};

int append_header(byte_buf& b, const char* id, uint32_t size) {
  uint8_t h[10];
  std::memcpy(h, id, 4);
  mirelune::store_synchsafe(h + 4, size);
  h[8] = h[9] = 0;
  return buf_append(b, h, sizeof h);
}

int append_text_frame(byte_buf& frames, const char* id, const char* text,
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

int append_apic_frame(byte_buf& frames, const uint8_t* cover, size_t cover_len,
                      const char* cover_mime) {
  const uint8_t utf8 = 0x03, zero = 0x00, front_cover = 0x03;
  size_t mlen = 0;
  const char* mime = picture_mime(cover_mime, &mlen);
  byte_buf content;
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

// Frames plus padding, the value of the tag's size field, for the texts
// of `t` and a picture of `cover_len` bytes (none when 0). Computed before
// anything is built, so a record that cannot be expressed is refused before
// a byte of its picture is read.
uint64_t planned_tag_size(const id3_tags* t, uint64_t cover_len) {
  uint64_t total = padding;
  for (const text_slot& s : before_year)
    if (t->*s.field) add_size(total, 11 + uint64_t{std::strlen(t->*s.field)});
  if (year_len(t->date)) add_size(total, 15);
  if (t->track) add_size(total, 11 + uint64_t{std::strlen(t->track)});
  if (cover_len) {
    size_t mlen = 0;
    picture_mime(t->cover_mime, &mlen);
    add_size(total, 14 + uint64_t{mlen});
    add_size(total, cover_len);
  }
  return total;
}

// false with the message when the tag would not fit its size field.
bool tag_fits(const id3_tags* t, uint64_t cover_len) {
  if (planned_tag_size(t, cover_len) < synchsafe_limit) return true;
  id3_set_error("tag too large for ID3v2");
  return false;
}

// Builds the new tag into `out`: header, frames, padding. Each frame's
// content is smaller than the tag size, so the one check on the tag covers
// every frame too. -1 with a message.
int build_head(const id3_tags* t, byte_buf& out) {
  if (!tag_fits(t, t->cover ? t->cover_len : 0)) return -1;
  // Past the size check only a buffer that cannot grow fails.
  auto oom = [] {
    id3_set_error("oom");
    return -1;
  };
  byte_buf frames;
  for (const text_slot& s : before_year) {
    const char* text = t->*s.field;
    if (text && append_text_frame(frames, s.id, text, std::strlen(text)) != 0)
      return oom();
  }
  if (size_t y = year_len(t->date);
      y && append_text_frame(frames, "TYER", t->date, y) != 0)
    return oom();
  if (t->track &&
      append_text_frame(frames, "TRCK", t->track, std::strlen(t->track)) != 0)
    return oom();
  if (t->cover && t->cover_len &&
      append_apic_frame(frames, t->cover, size_t(t->cover_len),
                        t->cover_mime) != 0)
    return oom();

  uint8_t h[10] = {'I', 'D', '3', 0x04, 0x00, 0x00};
  mirelune::store_synchsafe(h + 6, uint32_t(frames.len + padding));
  if (buf_append(out, h, sizeof h) != 0 ||
      buf_append(out, frames.data, frames.len) != 0 ||
      buf_append(out, zero_block, padding) != 0)
    return oom();
  return 0;
}

bool frame_id_char(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether the `n` bytes after the whole frames of a tag cut short are its
// padding or one frame, header or content, cut off by the end of the file.
bool tag_rest_cut(const uint8_t* p, size_t n, int major) {
  if (std::all_of(p, p + n, [](uint8_t b) { return b == 0; })) return true;
  for (size_t i = 0; i < n && i < 4; i++)
    if (!frame_id_char(p[i])) return false;
  if (n < 10) return true;
  const uint64_t size = major >= 4 ? mirelune::load_synchsafe(p + 4) : mirelune::load_be(p + 4, 4);
  return size > 0 && 10 + size > n;
}

// Whether a tag that declares more bytes than the file holds is the file
// cut short inside its tag, as by a download that stopped early: whole
// frames, then padding to the end of the file or one frame the end cuts
// off. Anything else, audio under a damaged size field most often, would
// be dropped with the old tag. Fetches what it looks at. 1 or 0; -1 with a
// message when reading fails or memory runs out.
int cut_inside_tag(mirelune::file_source& src) {
  const uint8_t* data = src.data();
  const size_t len = size_t(src.size());
  // The body alone fits: only the footer is cut.
  if (uint64_t{mirelune::load_synchsafe(data + 6)} + 10 <= len) return 1;
  // Only the frames of versions 3 and 4 are walked, and an extended header
  // cut short leaves no frames to walk: neither can be accounted for.
  if (data[3] < 3 || data[3] > 4) return 0;
  auto at = [data](const uint8_t* p) { return uint64_t(p - data); };
  auto fetch = [&](const uint8_t* p, size_t n) { return src.fetch(at(p), n); };
  mirelune::id3v2::tag_body body;
  mptr<uint8_t> plain;
  const int found = body_of(data, len, fetch, &body, &plain);
  if (found == -2) id3_set_error("oom");
  if (found <= 0) return found == 0 ? 0 : -1;
  auto need = [&](const uint8_t* p, size_t n) { return plain || src.fetch(at(p), n); };
  size_t stopped = 0;
  const bool walked = mirelune::id3v2::walk_frames(
      body.p, body.n, body.major, six_tag_walk, need,
      [](const mirelune::id3v2::frame&) { return true; }, &stopped);
  if (!walked) return -1;
  const uint8_t* rest = body.p + stopped;
  if (!plain && !src.fetch(at(rest), body.n - stopped)) return -1;
  return tag_rest_cut(rest, body.n - stopped, body.major) ? 1 : 0;
}

}  // namespace

// ---- between the frame and the containers ------------------------------------

namespace mirelune {

int mp3_read_image(const uint8_t* data, size_t len, id3_tags* tags, cover_mode mode) {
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
  // Running out of memory ends the read with -2: a record short of a value
  // must not pass for the file's tags.
  try {
    mirelune::id3v2::tag_body body;
    mptr<uint8_t> plain;
    const int found = body_of(data, len, in_image, &body, &plain);
    auto read = [&](const mirelune::id3v2::frame& f) {
      const frame_ref r = ref_of(f, body.major);
      return r.form.skip || read_frame(r, tags, mode);
    };
    if (found == -2 || (found == 1 && !mirelune::id3v2::walk_frames(body.p, body.n, body.major,
                                                                   six_tag_walk, in_image, read))) {
      id3_set_error("oom");
      return -2;
    }
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
    return -2;
  }
  return 0;
}

// The same walk as the reader's over the sparse image, fetching each frame
// header just before it is parsed and then what the reader takes of the
// frame: a kept text whole; a picture whole for `copy`, only its head for
// `probe`. Where only the whole bytes decide (a v3 tag unsynchronised as a
// whole, a v4 frame unsynchronised on its own), they are fetched whole.
bool mp3_fetch(file_source& src, cover_mode mode) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  const uint8_t* data = src.data();
  const size_t len = size_t(src.size());
  // Without a tag the reader looks at no more than the first bytes, and
  // the header and extended header size lie in the first fetch.
  if (len < 10 || std::memcmp(data, "ID3", 3) != 0) return true;
  auto at = [data](const uint8_t* p) { return uint64_t(p - data); };
  auto fetch = [&](const uint8_t* p, size_t n) { return src.fetch(at(p), n); };
  try {
    mirelune::id3v2::tag_body body;
    if (!mirelune::id3v2::locate(data, len, six_tag_walk, fetch, &body)) return false;
    if (!body.present || body.damaged) return true;
    if (body.whole_unsync) return src.fetch(at(body.p), body.n);
    auto take = [&](const mirelune::id3v2::frame& frame) {
      const frame_ref f = ref_of(frame, body.major);
      const frame_use use = use_of(f.id);
      if (f.form.skip || !use.used()) return true;
      if (use.text || f.form.unsync || mode == cover_mode::copy)
        return src.fetch(at(f.content), f.size);
      const size_t dli = f.form.dli && f.size >= 4 ? 4 : 0;
      return fetch_picture_head(src, at(f.content) + dli, f.size - dli);
    };
    return mirelune::id3v2::walk_frames(body.p, body.n, body.major, six_tag_walk, fetch, take);
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
    return false;
  }
}

bool mp3_cover_fits(const id3_tags* tags, uint64_t cover_len) {
  return tag_fits(tags, cover_len);
}

int mp3_check_tag_end(file_source& src) {
  if (!src.fetch(0, 14)) return -1;
  if (id3v2_tag_end(src.data(), src.size()) <= src.size()) return 0;
  const int cut = cut_inside_tag(src);
  if (cut < 0) return -1;
  if (cut == 0) {
    id3_set_error("cannot write: ID3v2 tag runs past the end of the file");
    return -1;
  }
  return 0;
}

int mp3_plan_write(file_source& src, const id3_tags* tags, rewrite_plan* plan) {
  if (!src.fetch(0, 10)) return -1;
  const uint64_t n = src.size();
  // A tag declaring more than the file holds takes the whole file with it
  // here; the path-level writes refuse such a file first unless the file
  // is only cut short inside its tag (mp3_check_tag_end).
  const uint64_t end = std::min(id3v2_tag_end(src.data(), n), n);
  byte_buf head;
  if (build_head(tags, head) != 0) return -1;
  // The audio after the old tag stays in the old file, never held.
  plan->head_len = head.len;
  plan->head.reset(head.release());
  plan->keep_from = end;
  plan->keep_to = n;
  return 0;
}

}  // namespace mirelune

// ---- exported functions -------------------------------------------------------

extern "C" {

int id3_mp3_read(const uint8_t* data, size_t len, id3_tags* tags) {
  int rc = mirelune::mp3_read_image(data, len, tags, cover_mode::copy);
  return rc < 0 ? -1 : rc;
}

}  // extern "C"
