// The format table and recognition: one row per container, and the
// order in which a file's first bytes are asked what it is.

#include "formats/registry/registry.h"

#include <cstring>
#include <string>
#include <string_view>

#include "formats/aac/aac_file.h"
#include "formats/apev2_family.h"
#include "formats/dsdiff/dsdiff_file.h"
#include "formats/dsf/dsf_file.h"
#include "formats/format.h"
#include "tags/id3v2/id3v2_header.h"
#include "mirelune_id3.h"

namespace mirelune::lossless {
namespace {


// A format's audio properties from headers of their own: fetched (a few
// hundred bytes past the tag, or an Ogg stream's first and last pages),
// then read.
template <bool (*fetch)(file_source&), void (*read)(const uint8_t*, uint64_t, audio_info*)>
bool stream_audio(file_source& src, audio_info* out) {
  if (!fetch(src)) return false;
  read(src.data(), src.size(), out);
  return true;
}


// The Header Object's GUID, 75B22630-668E-11CF-A6D9-00AA0062CE6C as stored.
constexpr uint8_t asf_header_guid[16] = {0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
                                         0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c};


}  // namespace

// ---- the table --------------------------------------------------------------

const format_ops mp3_ops = {mp3_fetch_all, mp3_read_all, mp3_plan_update, mp3_grow_padding,
                            stream_audio<mp3_audio_fetch, mp3_audio_read>, "mp3", true};
const format_ops flac_ops = {flac_fetch_all, flac_read_all, flac_plan_update, flac_grow_padding,
                             stream_audio<flac_audio_fetch, flac_audio_read>, "flac", true};
const format_ops mp4_ops = {mp4_fetch_all, mp4_read_all, mp4_plan_update, mp4_grow_padding,
                            stream_audio<mp4_audio_fetch, mp4_audio_read>, "mp4", true};
const format_ops riff_ops = {riff_fetch_all, riff_read_all, riff_plan_update, riff_grow_padding,
                             nullptr, "wav"};
const format_ops ogg_ops = {ogg_fetch_all, ogg_read_all, ogg_plan_update, nullptr,
                            stream_audio<ogg_audio_fetch, ogg_audio_read>,
                            "ogg"};
const format_ops dsf_ops = {dsf_fetch_all, dsf_read_all, dsf_plan_update, nullptr, nullptr, "dsf"};
const format_ops dsdiff_ops = {dsdiff_fetch_all, dsdiff_read_all, dsdiff_plan_update,
                               dsdiff_grow_padding, nullptr, "dsdiff"};
const format_ops aac_ops = {aac_fetch_all, aac_read_all, aac_plan_update, mp3_grow_padding,
                            nullptr, "aac"};
const format_ops asf_ops = {asf_fetch_all, asf_read_all, asf_plan_update, asf_grow_padding,
                            nullptr, "asf"};
// Matroska's kept range (the clusters) never moves: nothing to grow.
const format_ops mkv_ops = {mkv_fetch_all, mkv_read_all, mkv_plan_update, nullptr, nullptr,
                            "matroska"};
// The APEv2-tagged containers read their audio's headers with their tags.
const format_ops ape_ops = {ape_fetch_all, ape_read_all, ape_plan_update, nullptr, nullptr,
                            "ape", false, true};
const format_ops wavpack_ops = {wavpack_fetch_all, wavpack_read_all, wavpack_plan_update, nullptr,
                                nullptr, "wavpack", false, true};
const format_ops musepack_ops = {musepack_fetch_all, musepack_read_all, musepack_plan_update, nullptr,
                                 nullptr, "musepack", false, true};
const format_ops tta_ops = {tta_fetch_all, tta_read_all, tta_plan_update, mp3_grow_padding, nullptr,
                            "tta", false, true};
const format_ops optimfrog_ops = {optimfrog_fetch_all, optimfrog_read_all, optimfrog_plan_update,
                                  nullptr, nullptr, "optimfrog", false, true};

namespace {

// ---- recognition ------------------------------------------------------------

// The APEv2-tagged container whose magic is at `p`, or NULL.
const format_ops* apev2_ops(const uint8_t* p, uint64_t n) {
  switch (container_at(p, n)) {
    case apev2_container::ape: return &ape_ops;
    case apev2_container::wavpack: return &wavpack_ops;
    case apev2_container::musepack: return &musepack_ops;
    case apev2_container::tta: return &tta_ops;
    case apev2_container::optimfrog: return &optimfrog_ops;
    default: return nullptr;
  }
}

// Musepack SV4-SV6 have no magic: their header bits and the file's name.
bool musepack_old_named(const file_source& src, const uint8_t* p, uint64_t n) {
  const std::string_view path = src.path();
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return (ext == "mpc" || ext == "mp+" || ext == "mpp") && musepack_old_at(p, n);
}

}  // namespace

// The format of an open source, from its first bytes; *ops NULL when none
// is known. -1 with a message when the bytes cannot be read.
int detect(file_source& src, const format_ops** ops) {
  *ops = nullptr;
  if (!src.fetch(0, file_source::head_bytes)) return -1;
  const uint8_t* d = src.data();
  const uint64_t n = src.size();
  // DSF, DSDIFF and ADIF name themselves in their first bytes, where an
  // MP4's "ftyp" might otherwise be found among their sizes.
  if (dsf_is(d, n))
    *ops = &dsf_ops;
  else if (dsdiff_is(d, n))
    *ops = &dsdiff_ops;
  else if (n >= 4 && std::memcmp(d, "ADIF", 4) == 0)
    *ops = &aac_ops;
  if (*ops) return 0;
  // So do the APEv2-tagged containers, whose audio bytes may hold an
  // "ftyp" by chance.
  if ((*ops = apev2_ops(d, n)) != nullptr) return 0;
  switch (id3_detect_fmt(d, n)) {
    case ID3_FMT_FLAC: *ops = &flac_ops; break;
    case ID3_FMT_MP4: *ops = &mp4_ops; break;
    case ID3_FMT_MP3: {
      *ops = &mp3_ops;
      // Some rippers put an ID3v2 tag in front of a FLAC stream; the FLAC
      // code reads and keeps it.
      uint64_t end = id3v2_tag_end(d, n);
      if (end != 0) {
        if (!src.fetch(end, 4)) return -1;
        if (end + 4 <= n && std::memcmp(d + end, "fLaC", 4) == 0) {
          *ops = &flac_ops;
          break;
        }
        // And some put one in front of the APEv2-tagged containers.
        if (end + 4 <= n && apev2_ops(d + end, n - end)) {
          *ops = apev2_ops(d + end, n - end);
          break;
        }
      }
      // ADTS frames share MPEG audio's sync bits; their header tells them
      // apart, whatever the file is called. An ID3 header of a version the
      // ID3 code does not read is no tag to it, so the stream must start
      // at the first byte.
      if (d[3] < 2 || d[3] > 4) end = 0;
      const int aac = aac_stream_at(src, end);
      if (aac < 0) return -1;
      if (aac) *ops = &aac_ops;
      break;
    }
    default:
      if (n >= 12 && ((std::memcmp(d, "RIFF", 4) == 0 || std::memcmp(d, "RF64", 4) == 0)
                          ? std::memcmp(d + 8, "WAVE", 4) == 0
                          : std::memcmp(d, "FORM", 4) == 0 &&
                                (std::memcmp(d + 8, "AIFF", 4) == 0 ||
                                 std::memcmp(d + 8, "AIFC", 4) == 0)))
        *ops = &riff_ops;
      else if (n >= 4 && std::memcmp(d, "OggS", 4) == 0)
        *ops = &ogg_ops;
      else if (n >= 30 && std::memcmp(d, asf_header_guid, 16) == 0)
        *ops = &asf_ops;
      else if (n >= 4 && std::memcmp(d, "\x1a\x45\xdf\xa3", 4) == 0)  // EBML
        *ops = &mkv_ops;
      else if (musepack_old_named(src, d, n))
        *ops = &musepack_ops;
      break;
  }
  return 0;
}

// Tells the format of an open source. -1 with a message when it cannot be
// read or is in no known format.
int known_format(file_source& src, const format_ops** ops) {
  if (detect(src, ops) != 0) return -1;
  if (!*ops) {
    id3_set_error("unsupported or unrecognized format");
    return -1;
  }
  return 0;
}

// Opens `path` and tells its format, likewise.
int open_source(const char* path, file_source& src, const format_ops** ops) {
  if (src.open(path) != 0) return -1;
  return known_format(src, ops);
}

int read_document(file_source& src, const format_ops& ops, fetch_scope scope, int want_picture,
                  document* doc) {
  if (!ops.fetch(src, scope, want_picture)) return -1;
  if (ops.read(src.data(), src.size(), doc, want_picture) != 0) return -1;
  if (doc->format.empty()) doc->format = ops.name;
  return 0;
}

}  // namespace mirelune::lossless
