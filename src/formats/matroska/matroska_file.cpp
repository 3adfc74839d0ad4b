// Matroska and WebM for the lossless family: what a read fetches, the
// document (Tags, Info, the first audio track, image attachments as
// pictures), and the update plan (the Tags and Attachments elements built
// anew and placed by plan_segment).
//
//   AttachedFile  FileName ("cover.jpg"), FileMediaType ("image/jpeg"),
//                 FileDescription?, FileData, FileUID
// Cover art by its file name: cover.*, cover_land.*, small_cover.* and
// small_cover_land.* are front covers; the pictures an update adds are
// named by their type (cover.jpg, back.png, ...; a number after "_" for a
// second one of a type), so that the type reads back.

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/text.h"
#include "base/bytes.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "matroska_chapters.h"
#include "matroska_layout.h"
#include "matroska_tags.h"
#include "mirelune_id3.h"

namespace mirelune::lossless {
namespace {

using mkv::layout;
namespace id = mkv::id;

// How much of a picture's data a read looks at for its dimensions.
constexpr uint64_t size_probe = 64 * 1024;
// Children of an AttachedFile other than its data are names and numbers.
constexpr uint64_t max_small_child = 1 << 20;

// ---- the elements read ------------------------------------------------------------

struct info_data {
  const ebml::element* e = nullptr;
  // This default stands when TimestampScale is missing or zero.
  uint64_t scale = 1000000;  // nanoseconds per timestamp unit
  // -1 means no usable duration was stated, which differs from a stated 0.
  double duration = -1;
  bool has_title = false;
  std::string title, muxing_app, writing_app;
};

// Values that cannot be used leave the defaults in place. An Info element running past the Segment
// is left unread, though `e` still points at it.
info_data read_info(const uint8_t* d, const layout& l, std::string* damage) {
  info_data in;
  in.e = l.first(id::info);
  if (!in.e || in.e->end() > l.seg_end) return in;
  ebml::walker w(d, in.e->data(), in.e->end());
  ebml::element c;
  while (w.next(&c)) {
    uint64_t v;
    double f;
    // A zero scale would turn any duration into 0 ms. Negative, infinite and NaN durations are
    // refused just below, since audio_of rounds the result to an integer.
    if (c.id == id::timestamp_scale && ebml::read_uint(d, c, &v) && v) in.scale = v;
    else if (c.id == id::duration && ebml::read_float(d, c, &f) && f >= 0 && std::isfinite(f)) in.duration = f;
    else if (c.id == id::title) {
      // Set for an empty Title too, so that a title that is there but empty can be told from none.
      in.has_title = true;
      in.title = ebml::read_string(d, c);
    } else if (c.id == id::muxing_app) in.muxing_app = ebml::read_string(d, c);
    else if (c.id == id::writing_app) in.writing_app = ebml::read_string(d, c);
  }
  if (w.damage() && damage->empty()) *damage = std::string("Info: ") + w.damage();
  return in;
}

// Serves both as the result and as the scratch record for one TrackEntry.
struct track_data {
  int tracks = 0;
  bool audio = false;  // an audio track was found
  uint64_t uid = 0;
  std::string codec;
  bool has_private = false;
  ebml::element codec_private;
  // What stands when the Audio element gives no usable value; an out_rate of 0 means none was
  // stated.
  double rate = 8000, out_rate = 0;
  uint64_t channels = 1, bits = 0;
};

// Counts every TrackEntry the walk reaches but keeps the details of the first audio track alone.
track_data read_tracks(const uint8_t* d, const layout& l, std::string* damage) {
  track_data t;
  const ebml::element* tr = l.first(id::tracks);
  if (!tr || tr->end() > l.seg_end) return t;
  ebml::walker w(d, tr->data(), tr->end());
  ebml::element c;
  while (w.next(&c)) {
    if (c.id != id::track_entry) continue;
    t.tracks++;
    if (t.audio) continue;
    // TrackType may come after the other children, so they are gathered here and taken over once
    // the type is known.
    track_data one;
    uint64_t type = 0, v;
    ebml::walker e(d, c.data(), c.end());
    ebml::element x;
    while (e.next(&x)) {
      if (x.id == id::track_type) ebml::read_uint(d, x, &type);
      else if (x.id == id::track_uid) ebml::read_uint(d, x, &one.uid);
      else if (x.id == id::codec_id) one.codec = ebml::read_string(d, x);
      else if (x.id == id::codec_private) {
        one.has_private = true;
        one.codec_private = x;
      } else if (x.id == id::audio) {
        ebml::walker a(d, x.data(), x.end());
        ebml::element y;
        double f;
        while (a.next(&y)) {
          // Zero, negative and non-finite rates are passed over, so the default or an earlier good
          // value stays.
          if (y.id == id::sampling_frequency && ebml::read_float(d, y, &f) && f > 0 && std::isfinite(f)) one.rate = f;
          else if (y.id == id::output_sampling_frequency && ebml::read_float(d, y, &f) && f > 0 && std::isfinite(f)) one.out_rate = f;
          else if (y.id == id::channels && ebml::read_uint(d, y, &v) && v) one.channels = v;
          else if (y.id == id::bit_depth && ebml::read_uint(d, y, &v)) one.bits = v;
        }
        if (a.damage() && damage->empty()) *damage = std::string("Audio: ") + a.damage();
      }
    }
    if (e.damage() && damage->empty()) *damage = std::string("TrackEntry: ") + e.damage();
    // Track type 2 is audio in Matroska.
    if (type == 2) {
      // The assignment below replaces the whole record, so the count is carried over. With video
      // first and audio second, `one` takes the 2, and a third track then makes it 3.
      one.tracks = t.tracks;
      one.audio = true;
      t = one;
    }
  }
  if (w.damage() && damage->empty()) *damage = std::string("Tracks: ") + w.damage();
  return t;
}

// ---- audio properties ----------------------------------------------------------

struct codec_name {
  const char* id;
  const char* name;
  bool lossless;
};
// By CodecID, a prefix ending in "/" matching its family.
constexpr codec_name codecs[] = {
    {"A_OPUS", "opus", false},      {"A_VORBIS", "vorbis", false},   {"A_FLAC", "flac", true},
    {"A_AAC", "aac", false},        {"A_MPEG/L3", "mp3", false},     {"A_MPEG/L2", "mp2", false},
    {"A_MPEG/L1", "mp1", false},    {"A_AC3", "ac3", false},         {"A_EAC3", "eac3", false},
    {"A_DTS", "dts", false},        {"A_TRUEHD", "truehd", true},    {"A_ALAC", "alac", true},
    {"A_PCM/INT/", "pcm", true},    {"A_PCM/FLOAT/IEEE", "float", true},
    {"A_WAVPACK4", "wavpack", true}, {"A_TTA1", "tta", true},        {"A_MLP", "mlp", true},
};

// An entry matches as a whole, or as a prefix that stops at a slash: "A_AAC/MPEG4/LC" finds
// "A_AAC" and "A_PCM/INT/LIT" finds "A_PCM/INT/", while "A_AACX" finds nothing. Null when no entry
// fits.
const codec_name* find_codec(const std::string& c) {
  for (const codec_name& k : codecs) {
    const size_t n = std::strlen(k.id);
    if (c == k.id || (c.compare(0, n, k.id) == 0 && (k.id[n - 1] == '/' || c[n] == '/'))) return &k;
  }
  return nullptr;
}

// The FLAC STREAMINFO at the front of A_FLAC's CodecPrivate ("fLaC", then
// the block header and its 34 bytes): bits per sample, samples and MD5.
void flac_private(const uint8_t* p, uint64_t n, audio_info* a) {
  // Needs 4 bytes of marker, 4 of block header and 34 of STREAMINFO, 42 in all. The low seven bits
  // of the header's first byte are the block type, 0 for STREAMINFO; the top bit just flags the
  // last block.
  if (n < 8 + 34 || std::memcmp(p, "fLaC", 4) != 0 || (p[4] & 0x7f) != 0) return;
  const uint8_t* s = p + 8;
  // The rate is 20 bits, most significant first: bytes 0A C4 and a high nibble of 4 make 0xAC44,
  // which is 44100. It replaces the rate from the Audio element unless it is 0.
  const uint64_t rate = uint64_t{s[10]} << 12 | uint64_t{s[11]} << 4 | s[12] >> 4;
  if (rate) a->sample_rate = int64_t(rate);
  // Three bits holding the channel count less one, so stereo is stored as 1.
  a->channels = ((s[12] >> 1) & 7) + 1;
  // Five bits holding the depth less one, split over two bytes: for 16 bits the low bit of s[12]
  // is 0 and the high nibble of s[13] is 15.
  a->bits_per_sample = ((s[12] & 1) << 4 | s[13] >> 4) + 1;
  // The count takes 36 bits, the low nibble of s[13] and four whole bytes. In FLAC a 0 means the
  // number is unknown, so it is not reported.
  const uint64_t samples = uint64_t(s[13] & 0x0f) << 32 | uint64_t{s[14]} << 24 |
                           uint64_t{s[15]} << 16 | uint64_t{s[16]} << 8 | s[17];
  if (samples) a->samples = int64_t(samples);
  static const char hex[] = "0123456789abcdef";
  bool any = false;
  std::string md5;
  for (int i = 18; i < 34; i++) {
    // FLAC stores sixteen zero bytes when no MD5 was reckoned, so such a sum is left out.
    any |= s[i] != 0;
    md5 += hex[s[i] >> 4];
    md5 += hex[s[i] & 15];
  }
  if (any) a->md5 = md5;
}

// The nominal bitrate in Vorbis's identification header, the first packet
// of A_VORBIS's Xiph-laced CodecPrivate.
void vorbis_private(const uint8_t* p, uint64_t n, audio_info* a) {
  // The first byte is the number of packets less one, and Vorbis has three headers.
  if (n < 1 || p[0] != 2) return;
  // In Xiph lacing a length is a run of 255 bytes plus one smaller byte, so 255, 10 means 265. The
  // third packet has no stated length.
  uint64_t at = 1, first = 0;
  while (at < n && p[at] == 255) first += p[at++];
  if (at >= n) return;
  first += p[at++];
  while (at < n && p[at] == 255) at++;  // the second packet's length
  // Steps over the byte that ends the second length, which brings `at` to the first packet. That
  // length's value is not needed.
  at++;
  if (at + 28 > n || first < 28 || std::memcmp(p + at, "\x01vorbis", 7) != 0) return;
  // The nominal rate comes after the 7-byte signature, version (4), channels (1), sample rate (4)
  // and maximum bitrate (4), hence offset 20.
  const uint32_t nominal = load_le32(p + at + 20);
  // The field is signed in the header; 0 and values from 0x7fffffff up, negative ones among them,
  // count as not stated. 128000 gives 128 kbps.
  if (nominal && nominal < 0x7fffffff) a->bitrate_kbps = int64_t(std::lround(nominal / 1000.0));
}

// The AAC profile of an AudioSpecificConfig, or of the CodecID's suffix.
void aac_profile(const std::string& codec, const uint8_t* p, uint64_t n, audio_info* a) {
  // 0 means no profile was found, and the switch below then leaves the field unset.
  int object = 0;
  // Longer than "A_AAC/" means the CodecID carries a suffix, and CodecPrivate is then not looked
  // at. "/SBR" is tested first because "A_AAC/MPEG4/LC/SBR" contains "/LC" too.
  if (codec.size() > 6) {
    if (codec.find("/SBR") != std::string::npos) object = 5;
    else if (codec.find("/LC") != std::string::npos) object = 2;
    else if (codec.find("/MAIN") != std::string::npos) object = 1;
    else if (codec.find("/LTP") != std::string::npos) object = 4;
    else if (codec.find("/SSR") != std::string::npos) object = 3;
  } else if (n >= 2) {
    // The object type is the top five bits: a first byte of 0x12 gives 2, LC. The value 31 is an
    // escape, and the next six bits plus 32 give the type.
    object = p[0] >> 3;
    if (object == 31) object = 32 + ((p[0] & 7) << 3 | p[1] >> 5);
  }
  switch (object) {
    case 1: a->profile = "Main"; break;
    case 2: a->profile = "LC"; break;
    case 3: a->profile = "SSR"; break;
    case 4: a->profile = "LTP"; break;
    case 5: a->profile = "HE-AAC"; break;
    case 29: a->profile = "HE-AACv2"; break;
    default: break;
  }
}

// Later sources overrule earlier ones: the Audio element first, then what CodecPrivate says, then
// a BPS tag, which replaces a bitrate from the Vorbis header.
void audio_of(const uint8_t* d, const info_data& in, const track_data& t, const mkv::tags_model& m,
              audio_info* a) {
  // Ticks times nanoseconds per tick, over a million: 2500 ticks at the default scale make 2500
  // ms. It is set even when the file has no audio track.
  if (in.duration >= 0)
    a->duration_ms = int64_t(std::llround(in.duration * double(in.scale) / 1e6));
  if (!t.audio) return;
  const codec_name* c = find_codec(t.codec);
  a->codec = c ? c->name : utf8_clean(t.codec);
  // The output rate wins where stated: a track of 24000 Hz with an output rate of 48000 Hz is
  // shown as 48000.
  a->sample_rate = int64_t(std::llround(t.out_rate > 0 ? t.out_rate : t.rate));
  // The file may state any 64-bit number, so the count is capped before it is narrowed to int.
  a->channels = int(std::min<uint64_t>(t.channels, 255));
  // The depth is reported for codecs the table marks lossless and left out for the others.
  if (c && c->lossless && t.bits) a->bits_per_sample = int(std::min<uint64_t>(t.bits, 64));
  const uint8_t* p = t.has_private ? d + t.codec_private.data() : nullptr;
  const uint64_t n = t.has_private ? t.codec_private.size : 0;
  // A match in the table comes first, as `c` is null for an unknown codec. aac_profile is called
  // without CodecPrivate too, since the CodecID's suffix may be enough and n is then 0.
  if (c && std::strcmp(c->name, "flac") == 0 && p) flac_private(p, n, a);
  if (c && std::strcmp(c->name, "vorbis") == 0 && p) vorbis_private(p, n, a);
  if (c && std::strcmp(c->name, "aac") == 0) aac_profile(t.codec, p, n, a);
  // mkvmerge states each track's bitrate in a BPS tag.
  for (const mkv::tag_entry& tag : m.tags) {
    // Takes a tag bound to this one track; a tag shared by several tracks, or a track without a
    // UID, is passed over.
    if (tag.uids[0].size() != 1 || tag.uids[0][0] != t.uid || !t.uid) continue;
    for (const mkv::simple_tag& s : tag.simples) {
      if (s.name != "BPS" || !s.has_string) continue;
      char* end = nullptr;
      const double bps = std::strtod(s.value.c_str(), &end);
      // Text that holds no number leaves `end` at the start. The two bounds also turn away NaN and
      // infinity, so the rounding gets a finite value.
      if (end != s.value.c_str() && bps > 0 && bps < 1e12) a->bitrate_kbps = int64_t(std::llround(bps / 1000));
    }
  }
}

// ---- the pictures ---------------------------------------------------------------

void pictures_of(const uint8_t* d, const std::vector<mkv::attachment>& atts, int want_picture,
                 document* doc) {
  // Images join doc->pictures in file order, and `want_picture` counts along that list; other
  // attachments do not take an index.
  for (const mkv::attachment& a : atts) {
    if (!a.image()) {
      // Fonts and other files: shown by size, and can be removed.
      field f{"attachment:" + utf8_clean(a.name), {}, true, a.has_data ? a.data.size : 0, -1};
      auto it = std::find_if(doc->native.begin(), doc->native.end(),
                             [&](const field& x) { return x.key == f.key; });
      // Attachments of the same name share one field with their sizes added up; attachments_for
      // removes them together by the same key.
      if (it != doc->native.end()) it->binary_bytes += f.binary_bytes;
      else doc->native.push_back(std::move(f));
      continue;
    }
    picture_info pic;
    pic.type = mkv::picture_type_of_name(a.name);
    pic.mime = utf8_clean(a.mime);
    pic.description = utf8_clean(a.description);
    pic.name = utf8_clean(a.name);
    if (a.has_data) {
      // The full size is reported although the dimensions are sought in the first 64 KiB at most.
      pic.bytes = a.data.size;
      const uint8_t* p = d + a.data.data();
      if (!image_size(p, size_t(std::min(a.data.size, size_probe)), &pic.width, &pic.height))
        pic.width = pic.height = 0;
      // The list's size before the push is this picture's index. Copying the whole data relies on
      // mkv_fetch_all having been given the same `want_picture`.
      if (want_picture >= 0 && doc->pictures.size() == size_t(want_picture))
        pic.data.assign(reinterpret_cast<const char*>(p), size_t(a.data.size));
    }
    doc->pictures.push_back(std::move(pic));
  }
}

// ---- reading the file ----------------------------------------------------------------

int not_matroska(const layout& l) {
  // Returns 0 to go on, or -1 with the message set.
  if (!l.ebml) {
    id3_set_error("not a Matroska file");
    return -1;
  }
  if (l.doctype != "matroska" && l.doctype != "webm") {
    id3_set_error("unsupported EBML document type '%s'", utf8_clean(l.doctype).c_str());
    return -1;
  }
  return 0;
}

// The Voids right after an element: its room to grow in place.
uint64_t room_after(const layout& l, const ebml::element& e) {
  // Adds up Voids that touch one another: after an element ending at 200, Voids at 200 to 210 and
  // 210 to 250 give 50. The first other element or gap ends the run.
  uint64_t n = 0, at = e.end();
  for (const ebml::element& x : l.elements) {
    if (x.off < at) continue;
    if (x.off != at || x.id != ebml::id_void) break;
    n += x.end() - x.off;
    at = x.end();
  }
  return n;
}

// Whether a master that starts with a CRC-32 element holds its CRC (one
// without holds by definition).
bool crc_holds(const uint8_t* d, const ebml::element& e) {
  ebml::element c;
  // An empty master, or one whose first child cannot be read or is something else, passes here, as
  // there is no CRC to compare.
  if (e.size == 0 || ebml::read_header(d, e.end(), e.data(), &c) || c.id != ebml::id_crc32) return true;
  if (c.size != 4 || c.size > e.end() - c.data()) return false;
  // The sum covers everything after the CRC-32 element up to the end of its master, and is stored
  // low byte first.
  return ebml::crc32(d + c.end(), size_t(e.end() - c.end())) == load_le32(d + c.data());
}

// The first master of those read whole whose CRC-32 does not hold.
const char* crc_damage(const uint8_t* d, const layout& l, bool attachments) {
  for (const ebml::element& e : l.elements) {
    // An element that runs past the Segment is not there in full, so its sum cannot be reckoned.
    if (e.end() > l.seg_end) continue;
    const bool read_whole = e.id == id::seekhead || e.id == id::info || e.id == id::tracks || e.id == id::tags;
    // Attachments are checked on request, because a plain read fetches just part of their data and
    // the sum would come out wrong.
    if ((read_whole || (attachments && e.id == id::attachments)) && !crc_holds(d, e)) {
      switch (e.id) {
        case id::seekhead: return "the CRC-32 of a SeekHead does not hold";
        case id::info: return "the CRC-32 of Info does not hold";
        case id::tracks: return "the CRC-32 of Tracks does not hold";
        case id::tags: return "the CRC-32 of Tags does not hold";
        default: return "the CRC-32 of Attachments does not hold";
      }
    }
  }
  return nullptr;
}

// What one pass over the file yields, shared by reading and planning an update.
struct file_view {
  layout l;
  info_data info;
  track_data track;
  mkv::tags_model tags;
  std::vector<mkv::attachment> atts;
  const ebml::element* atts_el = nullptr;
  // The first problem found; later ones do not replace it.
  std::string damage;
};

// Returns -1 only when the file is not Matroska or WebM. Damage is noted in the view instead:
// mkv_read_all reports it and mkv_plan_update refuses it. `whole` says that the attachments' data
// has been fetched too.
int view_of(const uint8_t* d, uint64_t len, file_view* v, bool whole = false) {
  // No source is passed, so the bytes needed must already have been fetched by mkv_fetch_all.
  build_layout(d, len, nullptr, &v->l, whole);
  if (not_matroska(v->l) != 0) return -1;
  v->damage = v->l.damage;
  v->info = read_info(d, v->l, &v->damage);
  v->track = read_tracks(d, v->l, &v->damage);
  // Comes after read_tracks because it is given the audio track's UID.
  mkv::read_tags(d, v->l, v->track.uid, &v->tags);
  if (v->damage.empty()) v->damage = v->tags.damage;
  v->atts_el = v->l.first(id::attachments);
  if (v->atts_el && v->atts_el->end() <= v->l.seg_end)
    v->atts = mkv::read_attachments(d, *v->atts_el, &v->damage);
  // The attachments' data is read whole only for an update.
  if (v->damage.empty())
    if (const char* why = crc_damage(d, v->l, whole)) v->damage = why;
  return 0;
}

// ---- fetching ----------------------------------------------------------------------

bool fetch_element(file_source& src, const ebml::element* e) {
  // No element, or one of unknown size, counts as success with nothing fetched.
  return !e || e->unknown() || src.fetch(e->off, e->end() - e->off);
}

// An Attachments element's headers and names, and of each file's data the
// first bytes (the whole of the picture asked for).
bool fetch_attachments(file_source& src, const ebml::element& atts, uint64_t limit,
                       int want_picture) {
  // The longest header: 4 bytes of ID and 8 of size.
  constexpr uint64_t header_max = 12;
  // Taken once and used after later fetches, so a fetch must leave the buffer where it is.
  const uint8_t* d = src.data();
  const uint64_t end = std::min(atts.end(), limit);
  uint64_t pos = atts.data();
  int picture = 0;
  while (pos < end) {
    ebml::element c;
    if (!src.fetch(pos, header_max)) return false;
    // False is returned for a failed fetch only. A damaged header just ends the loop, and the read
    // that follows names the damage.
    if (ebml::read_header(d, end, pos, &c) || c.unknown() || c.size > end - c.data()) break;
    if (c.id == id::attached_file) {
      uint64_t at = c.data();
      ebml::element data;
      bool has_data = false;
      // FileData may come before FileMediaType, so the data is located first and fetched after the
      // other children have told whether it is an image.
      std::string mime;
      while (at < c.end()) {
        ebml::element x;
        if (!src.fetch(at, header_max)) return false;
        if (ebml::read_header(d, c.end(), at, &x) || x.unknown() || x.size > c.end() - x.data()) break;
        if (x.id == id::file_data) {
          data = x;
          has_data = true;
        } else if (x.size <= max_small_child) {
          // Fetched whole because the read needs the names and numbers in them; larger children
          // are stepped over.
          if (!src.fetch(x.off, x.end() - x.off)) return false;
          if (x.id == id::file_media_type) mime = ebml::read_string(d, x);
        }
        at = x.end();
      }
      const bool image = mime.compare(0, 6, "image/") == 0;
      if (has_data) {
        const bool whole = image && picture == want_picture;
        // At most the first 64 KiB for the dimensions, or the full data for the picture asked for.
        if (!src.fetch(data.data(), whole ? data.size : std::min(data.size, size_probe))) return false;
      }
      // Adds 1 for an image and 0 otherwise, so `picture` keeps step with the index the document
      // gives.
      picture += image;
    }
    pos = c.end();
  }
  return true;
}

// ---- an update --------------------------------------------------------------------

int refuse(const std::string& what) {
  // Gives -1 so that callers can return its result directly.
  id3_set_error("cannot update: %s", what.c_str());
  return -1;
}

// The Info element with its Title set to `title` (removed when `remove`),
// every other child as it was; NULL-sized when it cannot be read.
ebml::bytes info_with_title(const uint8_t* d, const ebml::element& e, const std::string& title,
                            bool remove) {
  ebml::bytes body;
  bool crc = false, placed = false;
  ebml::walker w(d, e.data(), e.end());
  ebml::element c;
  while (w.next(&c)) {
    if (c.id == ebml::id_crc32) {
      crc = true;
    } else if (c.id == id::title) {
      // The new title takes the first Title's place and further Title elements are dropped.
      // Without one before, it is added at the end.
      if (!remove && !placed) ebml::put_string(body, id::title, title);
      placed = true;
    } else {
      body.insert(body.end(), d + c.off, d + c.end());
    }
  }
  if (!remove && !placed) ebml::put_string(body, id::title, title);
  // The old CRC-32 was left out of the copy, so one is reckoned anew where the element had it.
  if (crc) body = ebml::with_crc(body);
  ebml::bytes out;
  ebml::put_element(out, id::info, body, ebml::size_fits(body.size(), e.size_width) ? e.size_width : 1);
  return out;
}

uint64_t random_uid(const std::vector<uint64_t>& taken) {
  for (;;) {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != sizeof v) {
      // No entropy to be had: the clock and the count so far.
      v = uint64_t(std::time(nullptr)) * 0x9E3779B97F4A7C15ull ^ uint64_t(taken.size() + 1) * 0xBF58476D1CE4E5B9ull;
    }
    // 0 is turned away since callers read it as no UID.
    if (v && std::find(taken.begin(), taken.end(), v) == taken.end()) return v;
  }
}

std::string extension_of(const std::string& mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return ".jpg";
  if (mime == "image/png") return ".png";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/webp") return ".webp";
  if (mime == "image/bmp") return ".bmp";
  // A picture of another type gets a name without an extension.
  return "";
}

// The file name a new picture gets: its type's (a front cover by its
// shape: cover, cover_land), with a number when the name is taken.
std::string new_picture_name(const picture_change& p, std::vector<std::string>* taken) {
  const std::string ext = extension_of(p.mime);
  std::vector<std::string> bases;
  if (p.type == 3) {
    uint32_t w = 0, h = 0;
    // Only a picture wider than high is landscape; a square one, or one whose size cannot be read,
    // is named "cover".
    const bool land = image_size(reinterpret_cast<const uint8_t*>(p.data.data()),
                                 std::min<size_t>(p.data.size(), size_probe), &w, &h) && w > h;
    bases = land ? std::vector<std::string>{"cover_land", "small_cover_land"}
                 : std::vector<std::string>{"cover", "small_cover"};
  } else {
    bases = {mkv::picture_type_name(p.type)};
  }
  // The order for a JPEG front cover is cover.jpg, small_cover.jpg, cover_2.jpg, small_cover_2.jpg
  // and so on. The extension is part of the comparison, so cover.png is free while cover.jpg is
  // taken.
  for (int n = 1; n < 1000; n++)
    for (const std::string& b : bases) {
      const std::string name = (n == 1 ? b : b + "_" + std::to_string(n)) + ext;
      if (std::find(taken->begin(), taken->end(), name) == taken->end()) {
        // Recorded at once, so a second new picture of this type in the same update gets another
        // name.
        taken->push_back(name);
        return name;
      }
    }
  return "attachment" + ext;
}

// The new Attachments element for the picture list and the native
// removals; `changed` false when it stays as it is; empty bytes when no
// attachment is left.
int attachments_for(const uint8_t* d, const file_view& v, const change_set& ch, ebml::bytes* out,
                    bool* changed) {
  *changed = false;
  // One flag for each entry of v.atts, by the same index.
  std::vector<bool> drop(v.atts.size(), false);
  for (const field_change& c : ch.native) {
    // Other native fields are not attachments and are passed over here.
    if (c.key.compare(0, 11, "attachment:") != 0) continue;
    bool found = false;
    for (size_t i = 0; i < v.atts.size(); i++)
      if (!v.atts[i].image() && "attachment:" + utf8_clean(v.atts[i].name) == c.key) {
        found = true;
        // No break follows, so each non-image attachment with this name is dropped, matching the
        // single field pictures_of shows for them.
        if (c.remove) drop[i] = *changed = true;
      }
    (void)found;
    if (!c.remove) {
      id3_set_error("native field '%s' is binary: it can only be removed", c.key.c_str());
      return -1;
    }
  }
  if (!ch.has_pictures && !*changed) return 0;
  // Kept pictures name their source by an index into this list, which has the order of the
  // document's pictures.
  std::vector<const mkv::attachment*> images;
  for (const auto& a : v.atts)
    if (a.image()) images.push_back(&a);
  if (ch.has_pictures) {
    *changed = ch.pictures.size() != images.size();
    // The list is unchanged when it has the old length and picture i keeps old picture i; swapping
    // two pictures is thus a change.
    for (size_t i = 0; i < ch.pictures.size() && !*changed; i++)
      *changed = !ch.pictures[i].keep || ch.pictures[i].index != i;
    // The picture test overwrote what the native removals had set, so the drops are looked at
    // again before giving up.
    if (!*changed && std::none_of(drop.begin(), drop.end(), [](bool b) { return b; })) return 0;
    *changed = true;
  }
  // UIDs of removed attachments stay in the list too, so a new picture does not take over one that
  // a tag may still name.
  std::vector<uint64_t> uids;
  std::vector<std::string> names;
  for (const auto& a : v.atts) {
    uids.push_back(a.uid);
    if (!a.image()) names.push_back(a.name);
  }
  // Just the names of pictures that stay are reserved. Replacing the sole cover.jpg with a new
  // JPEG front cover thus gives cover.jpg again. An index out of range is skipped here and refused
  // below.
  for (const auto& p : ch.pictures)
    if (p.keep && p.index < images.size()) names.push_back(images[p.index]->name);
  ebml::bytes pics;
  if (ch.has_pictures) {
    for (size_t i = 0; i < ch.pictures.size(); i++) {
      const picture_change& p = ch.pictures[i];
      if (p.keep) {
        if (p.index >= images.size()) return refuse("no picture " + std::to_string(p.index));
        // A kept picture is copied as it stands, with its name, UID and description.
        const ebml::element& e = images[p.index]->e;
        pics.insert(pics.end(), d + e.off, d + e.end());
        continue;
      }
      // Reached for new pictures only; ones kept in a WebM file pass through the branch above.
      if (v.l.doctype == "webm") return refuse("WebM files hold no attachments");
      if (p.mime.compare(0, 6, "image/") != 0)
        return refuse("picture " + std::to_string(i) + ": a Matroska picture needs an image/ MIME type");
      ebml::bytes body;
      if (!p.description.empty()) ebml::put_string(body, id::file_description, p.description);
      ebml::put_string(body, id::file_name, new_picture_name(p, &names));
      ebml::put_string(body, id::file_media_type, p.mime);
      ebml::put_element(body, id::file_data, reinterpret_cast<const uint8_t*>(p.data.data()), p.data.size());
      const uint64_t uid = random_uid(uids);
      uids.push_back(uid);
      ebml::put_uint(body, id::file_uid, uid);
      ebml::put_element(pics, id::attached_file, body);
    }
  } else {
    // Only other attachments are being removed, so the images are carried over untouched.
    for (const mkv::attachment* a : images) pics.insert(pics.end(), d + a->e.off, d + a->e.end());
  }
  // The pictures where the first one was; every other file in its place.
  ebml::bytes body;
  bool crc = false, pics_done = false;
  size_t next = 0;
  if (v.atts_el) {
    ebml::walker w(d, v.atts_el->data(), v.atts_el->end());
    ebml::element c;
    while (w.next(&c)) {
      if (c.id == ebml::id_crc32) {
        crc = true;
        continue;
      }
      if (c.id != id::attached_file) {
        body.insert(body.end(), d + c.off, d + c.end());
        continue;
      }
      // Counts AttachedFile elements as the walk meets them, which has to line up with the list
      // from read_attachments.
      const size_t i = next++;
      if (i < v.atts.size() && v.atts[i].image()) {
        // The new run goes in at the first old image, and the remaining old images are left out
        // because `pics` already holds the ones kept.
        if (!pics_done) body.insert(body.end(), pics.begin(), pics.end());
        pics_done = true;
      } else if (i >= v.atts.size() || !drop[i]) {
        body.insert(body.end(), d + c.off, d + c.end());
      }
    }
  }
  // There was no image to mark a place, so new pictures go ahead of the other content.
  if (!pics_done) body.insert(body.begin() + 0, pics.begin(), pics.end());
  out->clear();
  const bool left = !pics.empty() ||
                    std::any_of(v.atts.begin(), v.atts.end(), [&](const mkv::attachment& a) {
                      // The reference points into v.atts, so its distance from the start is the
                      // index into `drop`.
                      return !a.image() && !drop[size_t(&a - v.atts.data())];
                    });
  // `out` is empty here while `changed` is true, which tells the caller to remove the element.
  if (!left) return 0;
  if (crc) body = ebml::with_crc(body);
  const int w = v.atts_el && ebml::size_fits(body.size(), v.atts_el->size_width) ? v.atts_el->size_width : 1;
  ebml::put_element(*out, id::attachments, body, w);
  return 0;
}

}  // namespace

// ---- the format's entry points ---------------------------------------------------------

bool mkv_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  layout l;
  // Given the source, build_layout fetches what it needs itself; false here means that failed.
  if (!build_layout(src.data(), src.size(), &src, &l, scope == fetch_scope::everything)) return false;
  // Nothing more to fetch; mkv_read_all and mkv_plan_update give the error for a file of another
  // kind.
  if (!l.ebml || !l.has_segment) return true;
  const bool all = scope == fetch_scope::everything;
  for (const ebml::element& e : l.elements) {
    if (e.end() > l.seg_end) continue;
    if (e.id == id::info || e.id == id::tracks || e.id == id::tags || e.id == id::seekhead ||
        e.id == id::chapters) {
      if (!fetch_element(src, &e)) return false;
    } else if (e.id == id::attachments) {
      // An update copies attachments and checks their CRC, so it needs their full bytes; a read
      // gets by with the headers, names and first bytes.
      if (all ? !fetch_element(src, &e) : !fetch_attachments(src, e, l.seg_end, want_picture)) return false;
    }
  }
  if (all) {
    // What the plan copies: everything before the clusters, and the run
    // of elements that ends the Segment with whatever follows it.
    if (!src.fetch(0, l.front_end)) return false;
    // Capped so that the length below cannot go under zero when the tail starts past the end of
    // the source.
    const uint64_t tail = std::min(l.tail_start, src.size());
    if (!src.fetch(tail, src.size() - tail)) return false;
  }
  return true;
}

// Damage does not make the read fail: what could be read is shown, with the first problem as
// "damage" in the tag object.
int mkv_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  file_view v;
  if (view_of(data, len, &v) != 0) return -1;
  doc->format = "matroska";
  mkv::tags_to_document(v.tags, v.info.has_title ? v.info.title : "", doc);
  pictures_of(data, v.atts, want_picture, doc);
  audio_of(data, v.info, v.track, v.tags, &doc->audio);
  doc->has_audio = true;

  const tag_writer tag{doc};
  tag.text("kind", "matroska");
  tag.text("doctype", utf8_clean(v.l.doctype));
  tag.number("doctype_version", v.l.doctype_version);
  const ebml::element* tags = v.l.first(id::tags);
  tag.number("bytes", tags ? tags->end() - tags->off : 0);
  // The Void space directly behind the first Tags element, the same measure mkv_plan_update
  // compares with the padding asked for.
  tag.number("padding", tags ? room_after(v.l, *tags) : 0);
  if (v.info.has_title) tag.text("segment_title", utf8_clean(v.info.title));
  if (!v.info.muxing_app.empty()) tag.text("muxing_app", utf8_clean(v.info.muxing_app));
  if (!v.info.writing_app.empty()) tag.text("writing_app", utf8_clean(v.info.writing_app));
  tag.number("tracks", uint64_t(v.track.tracks));
  if (!v.atts.empty()) tag.number("attachments", v.atts.size());
  if (v.l.first(id::chapters)) tag.flag("chapters");
  std::string chapter_damage;
  mkv::read_chapters(data, v.l, doc, &chapter_damage);
  // Chapters are read last, so their damage shows only when nothing else was wrong.
  if (v.damage.empty()) v.damage = chapter_damage;
  if (v.l.seekheads) tag.flag("seekhead");
  if (v.l.scanned) tag.flag("scanned");
  if (v.l.live || v.l.unknown_sized) tag.flag("live");
  if (!v.damage.empty()) tag.text("damage", v.damage);
  return 0;
}

// First refuses files whose layout cannot be rewritten, then gathers one rewrite per element that
// changes, and last hands them to plan_segment. Returns 0 with the plan filled, or -1 with a
// message.
int mkv_plan_update(const uint8_t* data, uint64_t len, const change_set& changes, head_plan* plan) {
  file_view v;
  if (view_of(data, len, &v, true) != 0) return -1;
  if (v.l.live) return refuse("live Matroska stream (a Segment of unknown size)");
  if (v.l.unknown_sized) return refuse("live Matroska stream (a Cluster of unknown size)");
  if (!v.damage.empty()) return refuse("damaged file: " + v.damage);
  if (!v.l.has_segment) return refuse("damaged file: no Segment");
  // One new element replaces one old one; with a second in the file, a change could leave stale
  // values standing there.
  if (v.tags.elements > 1) return refuse("more than one Tags element");
  if (v.l.count(id::attachments) > 1) return refuse("more than one Attachments element");
  if (v.l.count(id::info) > 1) return refuse("more than one Info element");

  // A strip takes every Tag (those bound to chapters, editions and
  // attachments too), the Segment's title and the pictures, then the
  // changes apply; attachments that are no pictures (a video's fonts)
  // stay.
  const update_options& o = changes.options;
  // A working copy: a strip marks the old tags removed before the changes are applied, so tags set
  // in the same update survive it.
  mkv::tags_model tags = v.tags;
  if (o.strip)
    for (mkv::tag_entry& t : tags.tags)
      for (mkv::simple_tag& s : t.simples) s.removed = true;
  if (mkv::apply_tag_changes(&tags, changes) != 0) return -1;
  std::vector<mkv::rewrite> rewrites;

  // The Segment's title follows `title` where the Info element has room
  // for it; a TITLE tag holds the new title either way, and readers take
  // the tag first. A title removed goes from Info too, else the Segment's
  // title would show in its place.
  const field_change stripped_title{"title", true, {}};
  // Points at the strip's removal unless the changes name a title themselves; with several such
  // entries the last one counts.
  const field_change* title = o.strip ? &stripped_title : nullptr;
  for (const field_change& c : changes.tags)
    if (c.key == "title") title = &c;
  bool info_must = false;
  // Info is touched only where it already has a title; a new one is not added there.
  if (title && v.info.e && v.info.has_title) {
    const std::string t = title->remove || title->values.empty() ? "" : title->values[0];
    mkv::rewrite r;
    r.id = id::info;
    r.old = v.info.e;
    r.bytes = info_with_title(data, *v.info.e, t, title->remove);
    r.optional = true;
    info_must = title->remove;
    // Pushed first of all, which the check on rewrites[0] at the end relies on. An Info that comes
    // out identical needs no rewrite.
    if (r.bytes != ebml::bytes(data + v.info.e->off, data + v.info.e->end())) rewrites.push_back(std::move(r));
  }
  // Room asked for after the Tags: a Void of that size (at least its two
  // bytes of header), the Tags laid out anew where they have other room.
  const ebml::element* old_tags = tags.elements ? v.l.first(id::tags) : nullptr;
  const int64_t pad = o.padding == 1 ? 2 : o.padding;
  // A negative padding means none was asked for. If 4096 bytes are wanted and 4096 are there, the
  // Tags stay where they are.
  const bool repad = pad >= 0 && old_tags && room_after(v.l, *old_tags) != uint64_t(pad);
  if (mkv::tags_changed(tags) || repad) {
    mkv::rewrite r;
    r.id = id::tags;
    r.old = old_tags;
    // With just the room changing, the old bytes are reused. The second branch needs old_tags,
    // which `repad` has already tested.
    r.bytes = mkv::tags_changed(tags) ? mkv::serialise_tags(data, tags)
                                      : ebml::bytes(data + old_tags->off, data + old_tags->end());
    r.padding = pad;
    rewrites.push_back(std::move(r));
  }
  ebml::bytes chapters;
  bool chapters_changed = false;
  // Called even without chapter changes, as it decides that itself, and it fills in the plan's
  // chapter list even when the element stays.
  if (mkv::chapters_for(data, v.l, changes, &chapters, &chapters_changed, plan) != 0) return -1;
  if (chapters_changed) {
    mkv::rewrite r;
    r.id = id::chapters;
    r.old = v.l.first(id::chapters);
    r.bytes = std::move(chapters);
    rewrites.push_back(std::move(r));
  }
  ebml::bytes atts;
  bool atts_changed = false;
  // A strip without a picture list is turned into one with an empty list, which removes the
  // images; the removals of other attachments are carried along.
  change_set without_pictures;
  const change_set* att_changes = &changes;
  if (o.strip && !changes.has_pictures) {
    without_pictures.native = changes.native;
    without_pictures.has_pictures = true;
    att_changes = &without_pictures;
  }
  if (attachments_for(data, v, *att_changes, &atts, &atts_changed) != 0) return -1;
  if (atts_changed) {
    mkv::rewrite r;
    r.id = id::attachments;
    r.old = v.atts_el;
    r.bytes = std::move(atts);
    rewrites.push_back(std::move(r));
  }
  // Nothing differs, so the plan is to keep the file from 0 to `len` with no new head.
  if (rewrites.empty()) {
    plan->head.clear();
    plan->keep_from = 0;
    plan->keep_to = len;
    plan->unchanged = true;
    return 0;
  }
  if (mkv::plan_segment(data, len, v.l, rewrites, plan) != 0) return -1;
  // An Info rewrite is optional and may be left undone. That is acceptable for a changed title,
  // which a tag also holds, but a removed one would show again from Info, so the update is refused
  // unless the whole file is to be written.
  if (info_must && rewrites[0].id == id::info && !rewrites[0].done && !plan->needs_whole_file)
    return refuse("the Segment's title cannot be removed in place");
  return 0;
}

}  // namespace mirelune::lossless
