// Vorbis comments for the lossless family: the comment list of a FLAC
// VORBIS_COMMENT block (and, later, of Ogg Vorbis and Opus headers), its
// mapping to the common keys, edits that keep every untouched comment's
// bytes, and the PICTURE body layout that METADATA_BLOCK_PICTURE shares
// with the FLAC block. Never installed.
#ifndef MIRELUNE_ID3_VORBIS_COMMENTS_H
#define MIRELUNE_ID3_VORBIS_COMMENTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "model/document.h"

namespace mirelune::lossless::vorbis {

// A comment body as stored: the vendor and each "NAME=value" comment,
// raw bytes, in file order.
struct comment_list {
  std::string vendor;
  std::vector<std::string> comments;
};

// Parses a comment body (32-bit little-endian lengths: vendor, count, then
// each comment). false when the body is damaged; `out` then holds what was
// read before the damage.
bool parse_comments(const uint8_t* p, size_t n, comment_list* out);

// The walk parse_comments makes, for a reader that keeps views: the vendor
// into `vendor` (when there is one), then `visit(comment)` for each
// comment, a view into the body, until the count is reached or `visit`
// returns false. The count is trusted only as far as the bytes go: each
// comment takes at least its four length bytes. false when the body is
// damaged, after the comments before the damage were visited.
template <class Visit>
bool each_comment(const uint8_t* p, size_t n, std::string_view* vendor, Visit&& visit) {
  cursor c(p, n);
  const uint32_t vlen = c.le32();
  cursor v = c.sub(vlen);
  if (!c.ok()) return false;
  *vendor = std::string_view(reinterpret_cast<const char*>(v.pos()), vlen);
  const uint32_t count = c.le32();
  if (!c.ok()) return false;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t len = c.le32();
    cursor body = c.sub(len);
    if (!c.ok()) return false;
    if (!visit(std::string_view(reinterpret_cast<const char*>(body.pos()), len))) break;
  }
  return true;
}

// The vendor as valid UTF-8 (invalid sequences become U+FFFD).
std::string vendor_text(const comment_list& list);

// The body bytes of a list.
std::string serialise_comments(const comment_list& list);

// The common key a field name maps to ("albumartist" for "Album Artist"),
// or "" when the field belongs in native. Names compare case-insensitively.
// PERFORMER depends on its value ("Name (role)" is performer:role, a
// plain one native), so it gives "" here.
std::string key_of_name(std::string_view name);

// The field name a new comment for `key` gets: "ALBUMARTIST",
// "COMMENT:Rip notes" (the description as given), "PERFORMER" for
// performer:ROLE, whose role goes into the value ("Name (ROLE)").
std::string name_for_key(std::string_view key);


// Adds the list's fields to `doc`: common keys to tags (aliases merged, an
// "n/total" track or disc number split), the rest to native under the
// upper-cased name, METADATA_BLOCK_PICTURE comments to pictures (copying
// the bytes of the picture whose index is `want_picture`). Keys already in
// `doc` gain the new values. With `legacy_covers` (Ogg files), a COVERART
// comment is a picture too (type 3, its MIME type from the COVERARTMIME
// comment of the same rank, else its first bytes), and COVERARTMIME is
// shown by it.
void comments_to_document(const comment_list& list, document* doc, int want_picture,
                          bool legacy_covers = false);

// Applies the tag and native changes: a changed key takes the place of its
// first occurrence (any alias spelling, whose name it keeps), its other
// occurrences go; a new key is appended; a removed key loses every
// occurrence. With `drop_pictures` every METADATA_BLOCK_PICTURE comment
// goes too. 0, or -1 with a message for a native name a comment cannot
// carry or one the common view shows under a key ("YEAR" is date).
// With `changes.has_chapters`, the CHAPTERxxx comments are the new list
// (numbered from 000 in time order, at the first old one's place), and
// `plan` (when given) learns what the file will show of them.
int apply_changes(comment_list* list, const change_set& changes, bool drop_pictures,
                  head_plan* plan = nullptr);

// Whether a comment is a METADATA_BLOCK_PICTURE; its decoded PICTURE body
// into `body` when it is one and decodes.
bool embedded_picture(std::string_view comment, std::string* body);

// Whether a comment is a COVERART one; its data decoded into `data` when
// it is one and decodes.
bool legacy_cover(std::string_view comment, std::string* data);
// Whether a comment is a COVERARTMIME one.
bool legacy_cover_mime(std::string_view comment);

// The METADATA_BLOCK_PICTURE comment for a PICTURE body.
std::string picture_comment(std::string_view body);

// ---- PICTURE bodies ----------------------------------------------------------

// Reads a PICTURE body (big-endian: type, MIME, description, width, height,
// depth, colours, data length, data). Width and height come from the body,
// else from the first 64 KiB of the data. With `copy`, the data goes into
// `pic->data`. false when the body is damaged.
bool read_picture_body(const uint8_t* p, size_t n, picture_info* pic, bool copy);

// The PICTURE body for a new picture: MIME sniffed from the data when not
// given, width and height from the data when it shows them.
std::string build_picture_body(const picture_change& pic);

}  // namespace mirelune::lossless::vorbis

#endif  // MIRELUNE_ID3_VORBIS_COMMENTS_H
