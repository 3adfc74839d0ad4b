// ID3v2 frames for the lossless family: the tag read into a list of frames
// whose stored bytes are kept, the document built from that list, and the
// new head an update writes, in which every frame the changes leave alone
// is copied byte for byte.
//
// Tag header (10 bytes), then the body of `size` bytes (synchsafe):
//   "ID3" | major (2, 3, 4) | revision | flags | size
//   flags: 0x80 unsynchronised (v2.2/v2.3: the whole body), 0x40 extended
//   header (v2.3/v2.4), 0x10 footer (v2.4)
// Frame header, then the content:
//   v2.2: id (3 chars) | size (24-bit big-endian)
//   v2.3: id (4 chars) | size (32-bit big-endian) | status | format
//   v2.4: id (4 chars) | size (synchsafe)         | status | format
// Format flags, v2.3: 0x80 compressed (4-byte size ahead), 0x40 encrypted
// (1-byte method ahead), 0x20 grouped (1-byte group ahead); v2.4: 0x40
// grouped, 0x08 compressed, 0x04 encrypted, 0x02 unsynchronised, 0x01 data
// length indicator (4 bytes ahead). The bytes ahead come in that order.
// At the end of the file, outermost last: [APEv2 | Lyrics3v2] [ID3v1 "TAG",
// 128 bytes].
//
// The document's "tag" object: kind ("id3v2.2", "id3v2.3", "id3v2.4",
// "id3v1" when only an ID3v1 tag exists, "none"), bytes (the ID3v2 tag
// with header and footer), padding, id3v1; then, only when they apply:
// apev2 and lyrics3v2 (true when such a tag sits before the end),
// plain_sizes (a v2.4 tag whose frame sizes are plain integers),
// damage (why the frame walk stopped before the tag's end).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/codepage.h"
#include "base/text.h"
#include "base/bytes.h"
#include "io/file_io.h"
#include "tags/id3v2/id3v2_tag.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "model/vocabulary.h"
#include "tags/id3v2/id3v2_header.h"
#include "tags/apev2/apev2_tag.h"
#include "tags/id3v2/id3v2_frames.h"
#include "tags/id3v2/id3v2_internal.h"
#include "mirelune_id3.h"

namespace mirelune::lossless::id3v2_detail {

// ---- the frame list -----------------------------------------------------------

namespace {

std::string id_of_v22(const std::string& id);

}  // namespace

// Some old taggers wrote v2.2 ids into v2.3 tags: three letters and a NUL
// ("TP1\0"). mutagen and TagLib read such a frame as the one it names.
bool v22_id_in_later_tag(const uint8_t* p) {
  return p[3] == 0 && valid_id(p, 3) && !id_of_v22(std::string(reinterpret_cast<const char*>(p), 3)).empty();
}

// Reverses unsynchronisation: every FF 00 pair loses its zero.
std::string unsync_decode(const uint8_t* in, size_t n) {
  std::string out(n, '\0');
  out.resize(id3v2::unsync_decode(in, n, reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

// Walks the located tag into its frame list; the image must hold the body
// (all of it for a body unsynchronised as a whole).
void list_frames(id3_tag* t) {
  if (!t->present || !t->damage.empty()) return;
  auto none = [](const uint8_t*, size_t) { return true; };
  if (t->whole_unsync) {
    t->decoded = unsync_decode(t->body, t->body_len);
    t->body = reinterpret_cast<const uint8_t*>(t->decoded.data());
    t->body_len = t->decoded.size();
  }
  if (t->major == 4) pick_plain_sizes(t->body, t->body_len, none, &t->plain_sizes);
  // Counted first, so that a tag of a million frames fills its list once.
  size_t count = 0;
  auto counted = [&](raw_frame&&) {
    count++;
    return true;
  };
  walk(t->body, t->body_len, t->major, t->plain_sizes, none, counted, &t->padding, &t->damage);
  t->frames.reserve(count);
  walk(t->body, t->body_len, t->major, t->plain_sizes, none,
       [&](raw_frame&& f) {
         t->frames.push_back(std::move(f));
         return true;
       },
       &t->padding, &t->damage);
}

// ---- frame ids and keys ---------------------------------------------------------

namespace {

struct id_pair { const char* v22; const char* v24; };
constexpr id_pair v22_ids[] = {
    {"BUF", "RBUF"}, {"CNT", "PCNT"}, {"COM", "COMM"}, {"CRA", "AENC"}, {"ETC", "ETCO"},
    {"EQU", "EQUA"}, {"GEO", "GEOB"}, {"IPL", "IPLS"}, {"LNK", "LINK"}, {"MCI", "MCDI"},
    {"MLL", "MLLT"}, {"PIC", "APIC"}, {"POP", "POPM"}, {"REV", "RVRB"}, {"RVA", "RVAD"},
    {"SLT", "SYLT"}, {"STC", "SYTC"}, {"TAL", "TALB"}, {"TBP", "TBPM"}, {"TCM", "TCOM"},
    {"TCO", "TCON"}, {"TCR", "TCOP"}, {"TDA", "TDAT"}, {"TDY", "TDLY"}, {"TEN", "TENC"},
    {"TFT", "TFLT"}, {"TIM", "TIME"}, {"TKE", "TKEY"}, {"TLA", "TLAN"}, {"TLE", "TLEN"},
    {"TMT", "TMED"}, {"TOA", "TOPE"}, {"TOF", "TOFN"}, {"TOL", "TOLY"}, {"TOR", "TORY"},
    {"TOT", "TOAL"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TP3", "TPE3"}, {"TP4", "TPE4"},
    {"TPA", "TPOS"}, {"TPB", "TPUB"}, {"TRC", "TSRC"}, {"TRD", "TRDA"}, {"TRK", "TRCK"},
    {"TSI", "TSIZ"}, {"TSS", "TSSE"}, {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"},
    {"TXT", "TEXT"}, {"TXX", "TXXX"}, {"TYE", "TYER"}, {"UFI", "UFID"}, {"ULT", "USLT"},
    {"WAF", "WOAF"}, {"WAR", "WOAR"}, {"WAS", "WOAS"}, {"WCM", "WCOM"}, {"WCP", "WCOP"},
    {"WPB", "WPUB"}, {"WXX", "WXXX"},
    // iTunes' own v2.2 names
    {"TCP", "TCMP"}, {"TS2", "TSO2"}, {"TSA", "TSOA"}, {"TSC", "TSOC"}, {"TSP", "TSOP"},
    {"TST", "TSOT"}, {"GP1", "GRP1"}, {"MVN", "MVNM"}, {"MVI", "MVIN"}};

// A v2.2 id as its later name; "" for one with none.
std::string id_of_v22(const std::string& id) {
  for (const id_pair& p : v22_ids)
    if (id == p.v22) return p.v24;
  return "";
}

}  // namespace

// A frame's id as v2.3 and v2.4 name it: a v2.2 id, or one written into a
// later tag, mapped; any other as stored.
std::string later_id(const std::string& stored, int major) {
  const bool v22 = major == 2 || (stored.size() == 4 && stored[3] == '\0');
  if (!v22) return stored;
  std::string later = id_of_v22(stored.substr(0, 3));
  return later.empty() ? stored : later;
}

namespace {

// Bytes at the end that hold ID3v1 and the footers before it.
constexpr uint64_t tail_bytes = 256;

}  // namespace

}  // namespace mirelune::lossless::id3v2_detail

namespace mirelune::lossless {

using namespace id3v2_detail;

// ---- the ID3 side of the lossless family -------------------------------------------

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

// ---- the tag structure for other readers ---------------------------------------------

namespace mirelune::id3v2 {

size_t unsync_decode(const uint8_t* in, size_t n, uint8_t* out) {
  size_t w = 0;
  for (size_t i = 0; i < n; i++) {
    out[w++] = in[i];
    if (in[i] == 0xff && i + 1 < n && in[i + 1] == 0x00) i++;
  }
  return w;
}

bool locate(const uint8_t* data, uint64_t len, const walk_policy& policy,
            fn_ref<bool(const uint8_t*, size_t)> need, tag_body* out) {
  lossless::id3v2_detail::id3_tag t;
  if (!lossless::id3v2_detail::locate(data, len, need, &t, policy)) return false;
  out->present = t.present;
  out->major = t.major;
  out->flags = t.flags;
  out->p = t.body;
  out->n = t.body_len;
  out->whole_unsync = t.whole_unsync;
  // An extended header flagged in a tag of fewer than 4 bytes has no size
  // field to read: the body is then empty and starts before byte 14.
  out->damaged = !t.damage.empty() || (t.present && (t.flags & 0x40) && t.body_len == 0 &&
                                       t.body_off < 14);
  return true;
}

bool takes_plain_sizes(const uint8_t* body, size_t len, fn_ref<bool(const uint8_t*, size_t)> need,
                       bool* plain) {
  return lossless::id3v2_detail::pick_plain_sizes(body, len, need, plain);
}

}  // namespace mirelune::id3v2
