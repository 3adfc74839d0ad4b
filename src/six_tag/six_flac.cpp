// FLAC metadata: reads the tags of a file image from its VORBIS_COMMENT and
// PICTURE blocks, and plans the rewrite of a file with a fresh comment block
// and picture, which the I/O layer then writes. The chain is walked by the
// lossless family's walk (flac_blocks.cpp) and the comment list parsed by
// its parser (vorbis_comments.cpp); this file picks the six values and the
// picture, and builds the new head.
//
// A FLAC file is the signature, a chain of metadata blocks, then the audio:
//
//   "fLaC" | hdr body | hdr body | ... | hdr body | audio frames
//   hdr:   byte 0    bit 7 set on the last metadata block, bits 0-6 the type
//          bytes 1-3 body length, 24-bit big-endian
//   audio: each frame opens with the sync code FF F8 or FF F9, which read
//          as a block header would be the invalid type 127 with the last flag
//
// The walk ends at the block with the last flag, at a frame sync where a
// header belongs (the audio starts there, as players take it), at a block
// of type 127 or a STREAMINFO that is not first (damage, most often the
// zeros of a preallocated or cut-off file, which read as endless empty
// STREAMINFO blocks), or at a block past the end of the image.
//
// VORBIS_COMMENT body (type 4), numbers 32-bit little-endian:
//   vendor length, vendor text, comment count,
//   then per comment: length, "KEY=value" (the key in any letter case)
// PICTURE body (type 6), numbers 32-bit big-endian:
//   picture type, MIME length, MIME text, description length, description,
//   width, height, colour depth, number of colours, data length, data

#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/bytes.h"
#include "base/owners.h"
#include "io/file_io.h"
#include "model/document.h"
#include "six_tag/six_tag.h"
#include "formats/flac/flac_layout.h"
#include "mirelune_id3.h"
#include "tags/vorbis/vorbis_comments.h"

namespace {

using mirelune::byte_buf;
using mirelune::cursor;
using mirelune::mptr;

// ---- shared layout -------------------------------------------------------

using namespace mirelune::flac_layout;
constexpr uint64_t streaminfo_len = 34;

// How this family takes the chain, reading and writing alike.
constexpr chain_policy six_tag_chain{.streaminfo_only_first = true};

constexpr char vendor[] = "mirelune-id3tag";
constexpr size_t vendor_len = sizeof vendor - 1;

// The comment keys kept, in the order the writer emits them.
struct kept_key {
  const char* key;
  size_t len;
  char* id3_tags::*field;
};
constexpr kept_key kept_keys[] = {
    {"TITLE", 5, &id3_tags::title},   {"ARTIST", 6, &id3_tags::artist},
    {"ALBUM", 5, &id3_tags::album},   {"GENRE", 5, &id3_tags::genre},
    {"DATE", 4, &id3_tags::date},     {"TRACKNUMBER", 11, &id3_tags::track},
};

// ---- the end of the chain --------------------------------------------------

// CRC-8 with the polynomial x^8 + x^2 + x + 1, as a frame header carries it.
uint8_t crc8(const uint8_t* p, size_t n) {
  uint8_t c = 0;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = uint8_t(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
  }
  return c;
}

// Whether a whole frame header starts at `p`: the sync code, no reserved
// code, a well-formed coded frame number and a matching CRC-8. Strict, so
// that the bytes of a picture rarely pass for one.
bool frame_header_at(const uint8_t* p, size_t n) {
  if (n < 6 || p[0] != 0xff || (p[1] & 0xfe) != 0xf8) return false;
  const uint8_t block_code = p[2] >> 4, rate_code = p[2] & 15;
  const uint8_t channels = p[3] >> 4, depth = (p[3] >> 1) & 7;
  if (block_code == 0 || rate_code == 15 || channels > 10 || depth == 3 || (p[3] & 1))
    return false;
  // The frame or sample number, coded as UTF-8 codes a character, in up
  // to seven bytes.
  const uint8_t lead = p[4];
  size_t more = 0;
  if (lead >= 0x80) {
    if ((lead & 0xc0) == 0x80 || lead == 0xff) return false;
    for (uint8_t bit = 0x40; lead & bit; bit >>= 1) more++;
  }
  size_t i = 5;
  for (size_t k = 0; k < more; k++, i++)
    if (i >= n || (p[i] & 0xc0) != 0x80) return false;
  i += block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
  i += rate_code == 12 ? 1 : rate_code == 13 || rate_code == 14 ? 2 : 0;
  return i < n && crc8(p, i) == p[i];
}

// Whether the structure of a comment list or picture body goes on past
// the `n` bytes there are of it.
bool unfinished(uint8_t type, const uint8_t* body, size_t n) {
  cursor c(body, n);
  if (type == type_vorbis_comment) {
    c.skip(c.le32());
    // Each comment takes at least its 4-byte length, so a huge count ends
    // with the bytes.
    for (uint32_t i = 0, count = c.le32(); i < count && c.ok(); i++) c.skip(c.le32());
  } else {
    c.skip(4);
    c.skip(c.be32());
    c.skip(c.be32());
    c.skip(16);
    c.skip(c.be32());
  }
  return !c.ok();
}

// Whether the `n` bytes from the header `h` to the end of the file, a block
// that runs past the end, are that block cut short, as by a download that
// stopped early: what there is of it fits its type (padding all zeros, a
// STREAMINFO of its one length, a comment list or picture not yet finished;
// other bodies are opaque) and holds no frame header. Audio after a block
// whose length is damaged shows as one of these, so it is never dropped
// with the block.
bool cut_inside_block(const uint8_t* h, uint64_t n) {
  const uint8_t type = h[0] & 0x7f;
  const uint8_t* body = h + 4;
  const size_t body_n = size_t(n - 4);
  if (type == type_streaminfo && mirelune::load_be(h + 1, 3) != streaminfo_len) return false;
  if ((type == type_vorbis_comment || type == type_picture) && !unfinished(type, body, body_n))
    return false;
  for (const uint8_t* p = body; p < body + body_n; p++) {
    if (type == type_padding && *p != 0) return false;
    if (*p == 0xff && frame_header_at(p, size_t(body + body_n - p))) return false;
  }
  return true;
}

// ---- reader ----------------------------------------------------------------

const kept_key* find_key(const char* key, size_t len) {
  for (const auto& k : kept_keys)
    if (k.len == len && strncasecmp(key, k.key, len) == 0) return &k;
  return nullptr;
}

// Reads the comments of a comment block as the lossless parser takes them
// from the body: a count larger than what the block holds is common in
// damaged files, and the comments that fit still count. A comment without
// "=" is skipped; values are taken as they stand, their encoding not
// checked. false when memory for a value ran out.
bool read_comments(const uint8_t* body, size_t n, id3_tags* tags) {
  std::string_view vendor;
  bool copied = true;
  mirelune::lossless::vorbis::each_comment(body, n, &vendor, [&](std::string_view c) {
    const size_t eq = c.find('=');
    if (eq == std::string_view::npos) return true;
    const kept_key* k = find_key(c.data(), eq);
    if (!k) return true;
    char* value = mirelune::dup_bytes(reinterpret_cast<const uint8_t*>(c.data()) + eq + 1,
                                      c.size() - eq - 1);
    if (!value) return copied = false;
    mirelune::replace_text(&(tags->*(k->field)), value);
    return true;
  });
  return copied;
}

// The MIME text of a picture, cut to what the record holds; none means JPEG.
void set_mime(id3_tags* tags, const uint8_t* mime, uint32_t mime_n) {
  std::memset(tags->cover_mime, 0, sizeof tags->cover_mime);
  if (mime_n == 0) {
    std::memcpy(tags->cover_mime, "image/jpeg", 10);
  } else {
    size_t n = mime_n < sizeof tags->cover_mime - 1 ? mime_n : sizeof tags->cover_mime - 1;
    if (const void* z = std::memchr(mime, 0, n)) n = size_t(static_cast<const uint8_t*>(z) - mime);
    std::memcpy(tags->cover_mime, mime, n);
  }
}

// Reads one picture. Data that claims more bytes than the block holds is cut
// at the end of the block, as some taggers write a stale length. false when
// memory for the copy ran out; the record is then left with no picture bytes.
bool read_picture(cursor body, id3_tags* tags, mirelune::cover_mode mode) {
  body.skip(4);  // picture type: any type counts, the last picture wins
  uint32_t mime_n = body.be32();
  const uint8_t* mime = body.pos();
  body.skip(mime_n);
  uint32_t desc_n = body.be32();
  body.skip(desc_n);
  body.skip(16);  // width, height, colour depth, number of colours
  uint64_t data_n = body.be32();
  if (!body.ok()) return true;
  if (data_n > body.left()) data_n = body.left();

  std::free(tags->cover);
  tags->cover = nullptr;
  tags->cover_len = 0;
  if (mode == mirelune::cover_mode::probe) {
    tags->cover_len = data_n;
    tags->has_cover = 1;
    set_mime(tags, mime, mime_n);
    return true;
  }
  // An empty picture still gets a block of its own, so `cover` is never
  // NULL for a picture that was read.
  auto* data = static_cast<uint8_t*>(std::malloc(data_n ? size_t(data_n) : 1));
  if (!data) return false;
  if (data_n) std::memcpy(data, body.pos(), size_t(data_n));
  tags->cover = data;
  tags->cover_len = data_n;
  tags->has_cover = 1;

  set_mime(tags, mime, mime_n);
  return true;
}

// ---- writer ----------------------------------------------------------------

int fbuf_header(byte_buf& b, uint8_t first, uint32_t body_len) {
  uint8_t h[4] = {first};
  mirelune::store_be(h + 1, body_len, 3);
  return buf_append(b, h, 4);
}

int oom() {
  id3_set_error("oom");
  return -1;
}

// Builds the VORBIS_COMMENT body from the six text fields, each comment
// "KEY=" and the whole text, never cut, so a long value survives a rewrite
// and no UTF-8 character is split. Returns NULL with a message when memory
// runs out or the body would not fit a block.
mptr<uint8_t> build_vc(const id3_tags* tags, uint32_t* out_len) {
  uint64_t size = 4 + vendor_len + 4;
  uint32_t count = 0;
  size_t value_n[6] = {};
  for (size_t i = 0; i < 6; i++) {
    const char* v = tags->*(kept_keys[i].field);
    if (!v) continue;
    value_n[i] = std::strlen(v);
    count++;
    // Checked field by field so the sum cannot wrap before the test.
    if (value_n[i] > max_body) size = max_body + 1;
    else size += 4 + kept_keys[i].len + 1 + value_n[i];
    if (size > max_body) {
      id3_set_error("comment block too large for FLAC");
      return nullptr;
    }
  }

  mptr<uint8_t> body(static_cast<uint8_t*>(std::malloc(size_t(size))));
  if (!body) {
    oom();
    return nullptr;
  }
  uint8_t* p = body.get();
  mirelune::store_le32(p, uint32_t(vendor_len));
  std::memcpy(p + 4, vendor, vendor_len);
  mirelune::store_le32(p + 4 + vendor_len, count);
  p += 4 + vendor_len + 4;
  for (size_t i = 0; i < 6; i++) {
    const kept_key& k = kept_keys[i];
    const char* v = tags->*(k.field);
    if (!v) continue;
    mirelune::store_le32(p, uint32_t(k.len + 1 + value_n[i]));
    std::memcpy(p + 4, k.key, k.len);
    p[4 + k.len] = '=';
    if (value_n[i]) std::memcpy(p + 4 + k.len + 1, v, value_n[i]);
    p += 4 + k.len + 1 + value_n[i];
  }
  *out_len = uint32_t(size);
  return body;
}

// The MIME type written for a picture: the record's, or JPEG when it names
// none.
const char* picture_mime(const id3_tags* tags, size_t* len) {
  *len = strnlen(tags->cover_mime, sizeof tags->cover_mime - 1);
  if (*len) return tags->cover_mime;
  *len = 10;
  return "image/jpeg";
}

// false with the message when a picture of `cover_len` bytes labelled as
// the record says would not fit a block.
bool picture_fits(const id3_tags* tags, uint64_t cover_len) {
  size_t mime_n = 0;
  picture_mime(tags, &mime_n);
  if (cover_len <= max_body - 32 - mime_n) return true;
  id3_set_error("picture too large for FLAC");
  return false;
}

// Builds the PICTURE body: a front cover with no description and zero
// picture numbers. Returns NULL with a message when memory runs out or the
// body would not fit a block.
mptr<uint8_t> build_picture(const id3_tags* tags, uint32_t* out_len) {
  size_t mime_n = 0;
  const char* mime = picture_mime(tags, &mime_n);
  if (!picture_fits(tags, tags->cover_len)) return nullptr;
  uint64_t size = 32 + mime_n + tags->cover_len;

  mptr<uint8_t> body(static_cast<uint8_t*>(std::malloc(size_t(size))));
  if (!body) {
    oom();
    return nullptr;
  }
  uint8_t* p = body.get();
  std::memset(p, 0, 32 + mime_n);
  mirelune::store_be(p, 3, 4);
  mirelune::store_be(p + 4, uint32_t(mime_n), 4);
  std::memcpy(p + 8, mime, mime_n);
  // description length, width, height, depth and colours stay zero
  mirelune::store_be(p + 28 + mime_n, uint32_t(tags->cover_len), 4);
  if (tags->cover_len) std::memcpy(p + 32 + mime_n, tags->cover, size_t(tags->cover_len));
  *out_len = uint32_t(size);
  return body;
}

// Whether a block is one the writer keeps: all but the tags and padding.
bool kept_block(uint8_t type) {
  return type != type_padding && type != type_vorbis_comment && type != type_picture;
}

// Builds everything before the audio: the signature, the blocks of the
// chain of `image` (its headers and kept bodies real) that carry no tags,
// then the new VORBIS_COMMENT and PICTURE. Returns 0, or -1 with a message.
int build_head(byte_buf& out, const uint8_t* image, uint64_t len, const id3_tags* tags,
               int force_cover) {
  uint32_t vc_len = 0;
  mptr<uint8_t> vc = build_vc(tags, &vc_len);
  if (!vc) return -1;

  const bool with_picture = tags->cover && (force_cover || tags->cover_len > 0);
  uint32_t pic_len = 0;
  mptr<uint8_t> pic;
  if (with_picture) {
    pic = build_picture(tags, &pic_len);
    if (!pic) return -1;
  }

  if (buf_append(out, "fLaC", 4) != 0) return oom();

  // Old comments, pictures and padding go; every other block keeps its
  // place and its bytes, STREAMINFO first. The last flag moves to the new
  // blocks. A block cut short by the end of the file is not in the chain.
  auto copy = [&](const chain_block& b) {
    return !kept_block(b.type) || (fbuf_header(out, b.type, uint32_t(b.len)) == 0 &&
                                   buf_append(out, image + b.body(), b.len) == 0);
  };
  chain_end chain;
  if (!walk_chain(image, len, six_tag_chain, nullptr, copy, &chain)) return oom();

  uint8_t vc_head = with_picture ? type_vorbis_comment : (last_flag | type_vorbis_comment);
  if (fbuf_header(out, vc_head, vc_len) != 0 || buf_append(out, vc.get(), vc_len) != 0)
    return oom();
  if (with_picture) {
    if (fbuf_header(out, last_flag | type_picture, pic_len) != 0 ||
        buf_append(out, pic.get(), pic_len) != 0)
      return oom();
  }
  return 0;
}

// ---- bounded reads ---------------------------------------------------------

// The fixed fields of a PICTURE body up to its data length, field by field,
// since the MIME and description lengths say where the next ones lie.
bool fetch_picture_head(mirelune::file_source& src, uint64_t body, uint64_t len) {
  if (len < 32) return true;
  if (!src.fetch(body, 8)) return false;
  const uint64_t mime_n = mirelune::load_be(src.data() + body + 4, 4);
  if (mime_n + 12 > len) return true;
  if (!src.fetch(body + 8, mime_n + 4)) return false;
  const uint64_t desc_n = mirelune::load_be(src.data() + body + 8 + mime_n, 4);
  if (mime_n + desc_n + 32 > len) return true;
  return src.fetch(body + 28 + mime_n + desc_n, 4);
}

}  // namespace

// ---- exported ------------------------------------------------------------

namespace mirelune {

int flac_read_image(const uint8_t* data, uint64_t len, id3_tags* tags, cover_mode mode) {
  if (!tags) {
    id3_set_error("NULL argument");
    return -1;
  }
  tags->format = ID3_FMT_FLAC;
  if (!data || len < 4 || std::memcmp(data, "fLaC", 4) != 0) {
    id3_set_error("not FLAC");
    return -1;
  }
  // Damage ends the walk quietly: whatever was read before it stays.
  // Running out of memory ends it with -2, as a record short of a value
  // must not pass for the file's tags.
  auto read = [&](const chain_block& b) {
    if (b.type == type_vorbis_comment) return read_comments(data + b.body(), size_t(b.len), tags);
    if (b.type == type_picture)
      return read_picture(cursor(data + b.body(), size_t(b.len)), tags, mode);
    return true;
  };
  chain_end chain;
  if (!walk_chain(data, len, six_tag_chain, nullptr, read, &chain)) {
    id3_set_error("oom");
    return -2;
  }
  return 0;
}

// The walk fetches every header and, as it goes, what the reader takes of
// each block: a comment block whole, of a picture its fixed fields, or all
// of it when the picture is wanted.
bool flac_fetch(file_source& src, cover_mode mode) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  if (src.size() < 4 || std::memcmp(src.data(), "fLaC", 4) != 0) return true;
  auto fetch = [&](const chain_block& b) {
    if (b.type == type_vorbis_comment || (b.type == type_picture && mode == cover_mode::copy))
      return src.fetch(b.body(), b.len);
    if (b.type == type_picture) return fetch_picture_head(src, b.body(), b.len);
    return true;
  };
  chain_end chain;
  return walk_chain(src.data(), src.size(), six_tag_chain, &src, fetch, &chain);
}

bool flac_cover_fits(const id3_tags* tags, uint64_t cover_len) {
  return picture_fits(tags, cover_len);
}

int flac_plan_write(file_source& src, const id3_tags* tags, int force_cover, rewrite_plan* plan) {
  if (!src.fetch(0, 4)) return -1;
  const uint64_t len = src.size();
  if (len < 4 || std::memcmp(src.data(), "fLaC", 4) != 0) {
    id3_set_error("not FLAC");
    return -1;
  }
  // The headers and the blocks that are kept; comments, pictures and
  // padding are dropped unread. A writer never drops bytes it cannot
  // account for as metadata: damage that leaves the audio's start unknown
  // is refused, the file untouched.
  auto fetch_kept = [&](const chain_block& b) {
    return !kept_block(b.type) || src.fetch(b.body(), b.len);
  };
  chain_end chain;
  if (!walk_chain(src.data(), len, six_tag_chain, &src, fetch_kept, &chain)) return -1;
  if (chain.stop == chain_stop::second_streaminfo) {
    id3_set_error("cannot write: FLAC metadata is damaged (a second STREAMINFO)");
    return -1;
  }
  if (chain.stop == chain_stop::invalid_type) {
    id3_set_error("cannot write: FLAC metadata is damaged (a block of the invalid type 127)");
    return -1;
  }
  // A block running past the end takes the rest of the file with it, if
  // that rest is the block cut short. The rest is less than a block's
  // longest body, so it is looked at whole.
  uint64_t end = chain.end;
  if (chain.stop == chain_stop::past_end) {
    if (!src.fetch(end, len - end)) return -1;
    if (!cut_inside_block(src.data() + end, len - end)) {
      id3_set_error("cannot write: FLAC metadata runs past the end of the file");
      return -1;
    }
    end = len;
  }
  byte_buf out(4096);
  if (build_head(out, src.data(), len, tags, force_cover) != 0) return -1;
  // The audio frames follow unchanged, left in the old file.
  plan->head_len = out.len;
  plan->head.reset(out.release());
  plan->keep_from = end;
  plan->keep_to = len;
  return 0;
}

}  // namespace mirelune

extern "C" {

int id3_flac_read(const uint8_t* data, uint64_t len, id3_tags* tags) {
  int rc = mirelune::flac_read_image(data, len, tags, mirelune::cover_mode::copy);
  return rc < 0 ? -1 : rc;
}

}  // extern "C"
