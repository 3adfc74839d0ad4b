// The ID3v2 tag structure as the lossless family takes it: where the
// frames lie (locate, in id3v2_internal.h), unsynchronisation undone, and
// the frame list walked into frames whose stored bytes are kept, the v2.2
// ids known by their later names. The reader (id3v2_read.cpp) and the
// writer (id3v2_write.cpp) start from this list; the six-tag reader walks
// the same structure through id3v2_frames.h.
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
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "tags/id3v2/id3v2_frames.h"
#include "tags/id3v2/id3v2_internal.h"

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

}  // namespace mirelune::lossless::id3v2_detail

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
