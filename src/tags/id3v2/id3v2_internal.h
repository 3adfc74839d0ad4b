// What the pieces of the ID3v2 code share: the located tag and its frame
// list, the walks (templates, so that each caller's visit inlines), the
// decoded frame and what the document makes of it, the vocabulary's ID3
// columns, and the tags at the end of an MP3. Private to tags/id3v2/ and
// to the MP3 container (formats/mpeg/); never installed.
//
// id3v2_frames.cpp  locate, unsynchronisation, the frame list, frame ids
// id3v2_read.cpp    frames -> document, and what a sparse read fetches
// id3v2_write.cpp   the frame encoders, version conversion, the new tag
#ifndef MIRELUNE_TAGS_ID3V2_ID3V2_INTERNAL_H
#define MIRELUNE_TAGS_ID3V2_ID3V2_INTERNAL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "model/document.h"
#include "model/vocabulary.h"
#include "tags/apev2/apev2_tag.h"
#include "tags/id3v2/id3v2_frames.h"
#include "tags/id3v2/id3v2_header.h"

namespace mirelune::lossless::id3v2_detail {

// ---- text helpers -------------------------------------------------------------

// The text upper-cased byte by byte (id3v2_read.cpp).
std::string upper(std::string_view s);

// ---- the frame list -----------------------------------------------------------

// One frame as stored: its header and content in the (decoded) body.
struct raw_frame {
  std::string id;           // as stored: 3 characters in v2.2, else 4
  const uint8_t* start;     // the header
  size_t head_len;          // 6 or 10
  const uint8_t* data;      // the stored content
  size_t size;
  uint8_t status = 0, format = 0;
};

struct id3_tag {
  bool present = false;
  int major = 0;
  uint8_t flags = 0;
  uint64_t end = 0;        // header, body and footer
  uint64_t body_off = 0;   // the first frame, after an extended header
  bool whole_unsync = false;
  std::string decoded;     // a body unsynchronised as a whole, decoded
  const uint8_t* body = nullptr;
  size_t body_len = 0;
  bool plain_sizes = false;
  std::vector<raw_frame> frames;
  uint64_t padding = 0;
  std::string damage;      // why the walk stopped early; empty when whole
  bool truncated = false;  // the tag declares more than the file holds
};

using id3v2::valid_id;
using id3v2::walk_end;
// Whether a later tag's id is a v2.2 one and a NUL (id3v2_frames.cpp).
bool v22_id_in_later_tag(const uint8_t* p);

// Walks the frames of a body as the lossless reader takes them, telling
// `need` of each header's bytes before reading them (a sparse image
// fetches them first) and handing each frame to `each`. Returns false
// when `need` or `each` fails (a fetch); `damage` says why a walk ended
// early.
template <class Need, class Each>
bool walk(const uint8_t* body, size_t len, int major, bool be_sizes, Need&& need, Each&& each,
          uint64_t* padding, std::string* damage) {
  damage->clear();
  *padding = 0;
  walk_end end;
  id3v2::walk_policy policy;
  if (major >= 3) policy.also_id = v22_id_in_later_tag;
  auto visit = [&](const id3v2::frame& f) {
    raw_frame r;
    r.start = f.header;
    r.head_len = size_t(f.content - f.header);
    r.id.assign(f.id, r.head_len == 6 ? 3 : 4);
    r.data = f.content;
    r.size = f.size;
    r.status = f.status;
    r.format = f.format;
    return each(std::move(r));
  };
  if (!id3v2::walk_list(body, len, major, be_sizes, policy, need, visit, &end)) return false;
  *padding = end.padding;
  if (end.damage) *damage = end.damage;
  return true;
}
inline bool skip_frame(raw_frame&&) { return true; }

// Whether a v2.4 walk with synchsafe sizes goes wrong where one with plain
// sizes does not: iTunes wrote such tags.
template <class Need>
bool pick_plain_sizes(const uint8_t* body, size_t len, Need&& need, bool* plain) {
  uint64_t pad = 0;
  std::string d1, d2;
  if (!walk(body, len, 4, false, need, skip_frame, &pad, &d1)) return false;
  *plain = false;
  if (d1.empty()) return true;
  if (!walk(body, len, 4, true, need, skip_frame, &pad, &d2)) return false;
  *plain = d2.empty();
  return true;
}
// Reverses unsynchronisation: every FF 00 pair loses its zero.
std::string unsync_decode(const uint8_t* in, size_t n);

// Locates the tag's header, extended header and body. `need` makes bytes
// real on a sparse image. `policy` says which versions are tags and how
// version 2 reads (id3v2::walk_policy).
template <class Need>
bool locate(const uint8_t* data, uint64_t len, Need&& need, id3_tag* t,
            const id3v2::walk_policy& policy = {}) {
  if (!need(data, std::min<uint64_t>(len, 10))) return false;
  if (len < 10 || std::memcmp(data, "ID3", 3) != 0) return true;
  if (policy.v22 && (data[3] < 2 || data[3] > 4)) return true;
  t->present = true;
  t->major = data[3];
  t->flags = data[5];
  uint64_t size = load_synchsafe(data + 6);
  t->end = id3v2_tag_end(data, len);
  if (size > len - 10) {
    t->truncated = true;
    size = len - 10;
  }
  if (t->end > len) t->end = len;
  uint64_t skip = 0;
  const bool v22 = policy.v22 && t->major == 2;
  if ((t->flags & 0x40) && !v22) {
    if (!need(data + 10, std::min<uint64_t>(size, 4))) return false;
    skip = size < 4 ? size
           : t->major >= 4 ? uint64_t{load_synchsafe(data + 10)}
                           : uint64_t{load_be(data + 10, 4)} + 4;
    if (skip > size) {
      t->damage = "extended header runs past the tag";
      skip = size;
    }
  }
  t->body_off = 10 + skip;
  t->body = data + t->body_off;
  t->body_len = size_t(size - skip);
  t->whole_unsync = (t->flags & 0x80) && (t->major == 3 || v22);
  // v2.2 used this flag for a compression scheme that was never defined.
  if (v22 && (t->flags & 0x40)) t->damage = "compressed ID3v2.2 tag";
  return true;
}
// Walks the located tag into its frame list (id3v2_frames.cpp).
void list_frames(id3_tag* t);

// ---- frame contents -------------------------------------------------------------

// A frame's content with the bytes ahead of it skipped and frame-level
// unsynchronisation undone; compressed or encrypted content stays opaque.
struct frame_body {
  bool opaque = false;
  std::string own;  // the decoded copy, when one is needed
  const uint8_t* p = nullptr;
  size_t n = 0;
};
// The content of `f` with the bytes ahead skipped and unsynchronisation
// undone (id3v2_read.cpp), and the text helpers the writer shares.
void open_content(const raw_frame& f, int major, frame_body* b);
bool wide(uint8_t enc);
size_t find_term(uint8_t enc, const uint8_t* p, size_t n, size_t from);
std::string decode_one(uint8_t enc, const uint8_t* p, size_t n, bool* be);

// ---- frame ids and keys ---------------------------------------------------------

// A frame's id as v2.3 and v2.4 name it (id3v2_frames.cpp).
std::string later_id(const std::string& stored, int major);

constexpr const char* itunes_comments[] = {"iTunNORM", "iTunSMPB", "iTunPGAP", "iTunes_CDDB_IDs",
                                           "iTunes_CDDB_1", "iTunes_CDDB_TrackNumber"};
constexpr const char* musicbrainz_owner = "http://musicbrainz.org";

// The roles of involved-people lists that have keys of their own; any other
// role is read as a performer's instrument.
struct role_key { const char* role; const char* key; };
constexpr role_key roles[] = {{"arranger", "arranger"}, {"engineer", "engineer"},
                              {"producer", "producer"}, {"mix", "mixer"}, {"DJ-mix", "djmixer"}};

// The vocabulary table's ID3 columns as hash lookups, built once: a tag may hold a million
// frames, and each is looked up by its id or description.
struct key_tables {
  std::unordered_map<std::string, const char*> text_of_id;     // TIT2 -> title
  std::unordered_map<std::string, const char*> id_of_key;      // title -> TIT2 (the first row)
  std::unordered_map<std::string, const char*> txxx_of_desc;   // upper-cased description -> key
  std::unordered_map<std::string, const char*> desc_of_key;    // key -> description to write
  key_tables() {
    for (const vocabulary_row& r : vocabulary_table()) {
      const char* key = r.key.data();  // the table's keys are literals
      for (const char* id : r.id3)
        if (id) text_of_id.emplace(id, key);
      if (r.id3[0]) id_of_key.emplace(key, r.id3[0]);
      if (r.txxx) {
        txxx_of_desc.emplace(upper(r.txxx), key);
        desc_of_key.emplace(key, r.txxx);
      }
    }
  }
};
const key_tables& tables();
template <class Map>
const char* lookup(const Map& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : it->second;
}
// The key a TXXX description holds; a key's change unit (id3v2_read.cpp).
const char* txxx_key_of(const std::string& desc);
std::string group_of_key(const std::string& key);

// ---- one frame read --------------------------------------------------------------

// Whether a frame is laid out as a text frame (id3v2_read.cpp).
bool text_frame(const std::string& id);

enum class shape { text, user_text, comment, url, user_url, ufid, picture, popm, counter, chapter, toc,
                   synced, binary };

// ---- ratings ------------------------------------------------------------------------
//
// POPM: e-mail (Latin-1, NUL) | rating (1 byte: 1 worst, 255 best, 0
// unknown) | play counter (big-endian, 4 bytes or more; may be absent).
// One frame per e-mail. The common key "rating" is the frame of Windows
// Media Player's e-mail, in stars: Windows shows those and writes the
// bytes below, and the ranges read the other writers' bytes (Picard's and
// MediaMonkey's multiples of 51, JRiver's) as the stars they meant.
// Every other POPM shows in native as "POPM:<e-mail>": the rating byte and
// the counter, when there is one, as decimal texts.
constexpr const char* rating_email = "Windows Media Player 9 Series";

// The stars a rating byte means (id3v2_read.cpp).
std::string stars_of(uint8_t b);

struct frame_extra;

struct frame_info {
  std::string id;  // the v2.3/v2.4 id (a v2.2 one mapped; kept when it has none)
  shape sh = shape::binary;
  bool opaque = false;
  uint8_t enc = 0;
  std::vector<std::string> values;
  std::string desc, lang;  // lang: COMM/USLT
  // APIC
  int pic_type = 3;
  std::string mime;
  uint64_t pic_at = 0;     // the picture's offset in the decoded content
  uint64_t pic_bytes = 0;
  // what the document makes of it
  std::string group;       // the change unit: a key, "#..." or "n:" + native name
  std::vector<std::pair<std::string, std::vector<std::string>>> keys;
  std::string native;
  bool native_binary = false;
  uint64_t content_bytes = 0;
  // A text stored as Latin-1 (encoding 0) with bytes past ASCII: read in
  // the code page in force, and written again as Unicode on request.
  bool legacy = false;
  // CHAP, CTOC, SYLT: what they hold, apart so that a plain frame stays small.
  std::shared_ptr<frame_extra> extra;
};

// ---- chapters and synchronised texts -------------------------------------------
//
// CHAP: element id (Latin-1, NUL) | start ms | end ms | start byte offset |
// end byte offset (32-bit big-endian each; an offset 0xFFFFFFFF is unused)
// | embedded frames (TIT2 the title, TIT3 a subtitle, WXXX a URL, APIC
// pictures), laid out as the tag's own frames.
// CTOC: element id (Latin-1, NUL) | flags (0x02 top level, 0x01 ordered) |
// entry count (8 bits) | child element ids (Latin-1, NUL each) | embedded
// frames (TIT2 the title).
// SYLT: encoding | language (3) | timestamp format (1 MPEG frames, 2 ms) |
// content type | descriptor, terminated | then per line: text, terminated,
// and a 32-bit big-endian time.
struct frame_extra {
  frame_body body;        // the decoded content, which `subs` point into
  size_t embedded_at = 0;  // where the embedded frames start in it
  std::vector<raw_frame> subs;
  std::vector<frame_info> sub_infos;
  chapter chap;            // CHAP
  uint32_t start_off = 0xFFFFFFFFu, end_off = 0xFFFFFFFFu;
  toc_entry toc;           // CTOC
  synced_text synced;      // SYLT
};
bool ascii_only(const uint8_t* p, size_t n);
// Decodes one frame and decides where it shows in the document
// (id3v2_read.cpp).
void read_frame(const raw_frame& f, int major, bool has_grp1, frame_info* fi);

// ---- the whole image -------------------------------------------------------------

struct v1_tag {
  bool present = false;
  uint64_t off = 0;
  const uint8_t* p = nullptr;  // the 128 bytes
};

struct mp3_image {
  id3_tag tag;
  std::vector<frame_info> infos;  // one per frame of tag.frames
  v1_tag v1;
  bool ape = false, lyrics3 = false;
  apev2::tail tail;  // the APEv2 and Lyrics3v2 tags before ID3v1
  std::vector<field> tags, native;  // what the ID3v2 tag alone holds
};
// Reads the ID3v2 tag at the start of an image, and with `trailers` the
// tags at its end (id3v2_read.cpp).
void parse_image(const uint8_t* data, uint64_t len, mp3_image* m, bool trailers);

// ---- the tags at the end -------------------------------------------------------

// Where the tags at the end of the file start, so that a strip can cut
// them off: outermost last, an ID3v1 tag (128 bytes, "TAG"), then any
// number of APEv2 tags (a 32-byte footer "APETAGEX" whose size counts the
// items and the footer; a 32-byte header before them when bit 31 of the
// flags says so) and Lyrics3v2 tags ("LYRICSBEGIN" ... six digits of size
// and "LYRICS200"), and a Lyrics3v1 tag ("LYRICSBEGIN" ... "LYRICSEND", at
// most 5100 bytes of lyrics) right before ID3v1. Nothing before `floor`
// (the ID3v2 tag's end) is taken. `need` makes bytes real; false when it
// fails. `*damaged` names a tag whose start cannot be found.
template <class Need>
bool end_tags_start(const uint8_t* d, uint64_t len, uint64_t floor, Need&& need, uint64_t* start,
                    const char** damaged) {
  auto at = [&](uint64_t off, const char* sig) {
    const size_t n = std::strlen(sig);
    return need(d + off, n) && std::memcmp(d + off, sig, n) == 0;
  };
  *damaged = nullptr;
  uint64_t end = len;
  if (end >= floor + 128 && at(end - 128, "TAG")) end -= 128;
  const bool v1 = end != len;
  for (;;) {
    if (end >= floor + 32 && at(end - 32, "APETAGEX")) {
      const uint8_t* f = d + end - 32;
      const uint64_t size = load_le32(f + 12);
      const bool header = load_le32(f + 20) & 0x80000000u;
      const uint64_t total = size + (header ? 32 : 0);
      if (size < 32 || total > end - floor || (header && !at(end - total, "APETAGEX"))) {
        *damaged = "APEv2 tag";
        break;
      }
      end -= total;
      continue;
    }
    if (end >= floor + 26 && at(end - 9, "LYRICS200")) {
      if (!need(d + end - 15, 6)) return false;
      uint64_t size = 0;
      bool digits = true;
      for (int i = 0; i < 6; i++) {
        const uint8_t c = d[end - 15 + i];
        digits = digits && c >= '0' && c <= '9';
        size = size * 10 + uint64_t(c - '0');
      }
      if (!digits || size < 11 || size + 15 > end - floor || !at(end - 15 - size, "LYRICSBEGIN")) {
        *damaged = "Lyrics3v2 tag";
        break;
      }
      end -= size + 15;
      continue;
    }
    if (v1 && end == len - 128 && end >= floor + 20 && at(end - 9, "LYRICSEND")) {
      const uint64_t window = std::min<uint64_t>(end - floor, 5100 + 20);
      if (!need(d + end - window, window)) return false;
      const std::string_view w(reinterpret_cast<const char*>(d + end - window), window - 9);
      const size_t begin = w.rfind("LYRICSBEGIN");
      if (begin == std::string_view::npos) {
        *damaged = "Lyrics3 tag";
        break;
      }
      end -= window - begin;
      continue;
    }
    break;
  }
  *start = end;
  return true;
}
// ---- writing frames ---------------------------------------------------------------

// Where the frames embedded in a CHAP or CTOC content start
// (id3v2_write.cpp).
size_t embedded_start(const std::string& id, const uint8_t* p, size_t n);

}  // namespace mirelune::lossless::id3v2_detail

#endif  // MIRELUNE_TAGS_ID3V2_ID3V2_INTERNAL_H
