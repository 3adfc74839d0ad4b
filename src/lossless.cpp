// The entry points of the lossless family: id3_read_all, id3_update,
// id3_extract_picture and id3_recover. They open the file, tell its format from the first
// bytes, let the format's code fetch, parse and plan, and do every file
// write themselves, through write_plan alone.
//
// An update is checked before anything is written: the new file is
// assembled as a sparse image (the new head, the kept bytes as zeros save
// for the stretches a reader looks at, the new trailer) and read back with
// the format's own reader; it must show exactly what was asked and
// everything else as it was.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <yyjson.h>

#include "base/codepage.h"
#include "lossless.h"
#include "io/group_write.h"
#include "formats/aac/aac_file.h"
#include "formats/apev2_family.h"
#include "formats/dsdiff/dsdiff_file.h"
#include "formats/dsf/dsf_file.h"
#include "tags/apev2/apev2_tag.h"
#include "tags/id3v2/id3v2_header.h"

using namespace mirelune;
using namespace mirelune::lossless;

namespace {

// ---- formats -----------------------------------------------------------------

struct format_ops {
  bool (*fetch)(file_source&, fetch_scope, int);
  int (*read)(const uint8_t*, uint64_t, document*, int);
  int (*plan)(const uint8_t*, uint64_t, const change_set&, head_plan*);  // NULL: read-only
  bool (*grow)(head_plan*, uint64_t);
  // The audio's properties from headers of their own; NULL where the
  // reader fills them in on its way (WAV, AIFF). false when reading fails.
  bool (*audio)(file_source&, audio_info*);
  const char* name;
  // (The flags below are given by position in the tables that follow.)
  // Whether the planner takes fetch_scope::update and keeps pictures as
  // spans of the file (head_plan::everything); others get everything.
  bool light = false;
  // Native names compare without regard to letter case (an APEv2 tag's
  // items); a change takes the spelling the file has.
  bool native_nocase = false;
};

// The audio of the formats audio_props.cpp knows, a few hundred bytes past
// the tag.
template <int fmt>
bool stream_audio(file_source& src, audio_info* out) {
  if (!audio_fetch(src, fmt)) return false;
  audio_read(src.data(), src.size(), fmt, out);
  return true;
}

// Ogg's: the identification header and the last page's granule position.
bool ogg_audio(file_source& src, audio_info* out) {
  if (!ogg_audio_fetch(src)) return false;
  ogg_audio_read(src.data(), src.size(), out);
  return true;
}

const format_ops mp3_ops = {mp3_fetch_all, mp3_read_all, mp3_plan_update, mp3_grow_padding,
                            stream_audio<ID3_FMT_MP3>, "mp3", true};
const format_ops flac_ops = {flac_fetch_all, flac_read_all, flac_plan_update, flac_grow_padding,
                             stream_audio<ID3_FMT_FLAC>, "flac", true};
const format_ops mp4_ops = {mp4_fetch_all, mp4_read_all, mp4_plan_update, mp4_grow_padding,
                            stream_audio<ID3_FMT_MP4>, "mp4", true};
const format_ops riff_ops = {riff_fetch_all, riff_read_all, riff_plan_update, riff_grow_padding,
                             nullptr, "wav"};
const format_ops ogg_ops = {ogg_fetch_all, ogg_read_all, ogg_plan_update, nullptr, ogg_audio,
                            "ogg"};
const format_ops dsf_ops = {dsf_fetch_all, dsf_read_all, dsf_plan_update, nullptr, nullptr, "dsf"};
const format_ops dsdiff_ops = {dsdiff_fetch_all, dsdiff_read_all, dsdiff_plan_update,
                               dsdiff_grow_padding, nullptr, "dsdiff"};
const format_ops aac_ops = {aac_fetch_all, aac_read_all, aac_plan_update, mp3_grow_padding,
                            nullptr, "aac"};
const format_ops asf_ops = {asf_fetch_all, asf_read_all, asf_plan_update, asf_grow_padding,
                            nullptr, "asf"};

// The Header Object's GUID, 75B22630-668E-11CF-A6D9-00AA0062CE6C as stored.
constexpr uint8_t asf_header_guid[16] = {0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
                                         0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c};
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

// ---- images ------------------------------------------------------------------

// A private anonymous mapping whose pages cost nothing until touched.
class sparse_image {
 public:
  explicit sparse_image(uint64_t n) : n_(n ? n : 1) {
    void* m = ::mmap(nullptr, size_t(n_), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    p_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
  }
  ~sparse_image() {
    if (p_) ::munmap(p_, size_t(n_));
  }
  sparse_image(const sparse_image&) = delete;
  sparse_image& operator=(const sparse_image&) = delete;
  uint8_t* data() const { return p_; }

 private:
  uint64_t n_;
  uint8_t* p_;
};

// ---- picture files ---------------------------------------------------------------

// Loads a picture named by "file". Only a regular file is read: a FIFO
// would make the open or the read wait for a writer that may never come.
int load_picture_file(picture_change& p) {
  const char* path = p.file.c_str();
  auto refuse = [&](const char* why) {
    id3_set_error("cannot read picture: %s (%s)", path, why);
    return -1;
  };
  fd_owner fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return refuse(std::strerror(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return refuse(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (uint64_t(st.st_size) > max_picture_bytes) return refuse("larger than 16 MiB");
  p.data.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < p.data.size()) {
    ssize_t n = ::pread(fd.get(), p.data.data() + got, p.data.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) break;  // the file shrank: what is there is the picture
    got += size_t(n);
  }
  p.data.resize(got);
  if (p.data.empty()) return refuse("empty file");
  return 0;
}

// Loads the files of the new pictures and settles every new picture's MIME
// type, the chapters' too.
int load_pictures(change_set& ch) {
  auto load = [](std::vector<picture_change>& list, const std::string& what) {
    for (size_t i = 0; i < list.size(); i++) {
      picture_change& p = list[i];
      if (p.keep) continue;
      if (!p.file.empty() && load_picture_file(p) != 0) return -1;
      p.mime = settled_mime(p.mime, p.data);
      if (p.mime.empty()) {
        id3_set_error("%spicture %zu: unknown image format (give \"mime\")", what.c_str(), i);
        return -1;
      }
    }
    return 0;
  };
  if (load(ch.pictures, "") != 0) return -1;
  for (size_t i = 0; i < ch.chapters.size(); i++)
    if (load(ch.chapters[i].pictures, "chapter " + std::to_string(i) + " ") != 0) return -1;
  return 0;
}

// ---- chapters -------------------------------------------------------------------------

// Settles a new chapter list against the file's: an id for each chapter
// without one ("ch0", "ch1" ... as ffmpeg names them, none taken twice),
// and an end for each without one: the old chapter's of that id, else the
// next chapter's start, else, for the last, the audio's end.
int settle_chapters(file_source& src, const format_ops& ops, const document& old, change_set* ch) {
  if (!ch->has_chapters) return 0;
  std::unordered_set<std::string> taken;
  for (const chapter_change& c : ch->chapters) taken.insert(c.id);
  for (const toc_entry& t : ch->toc) taken.insert(t.id);

  size_t next = 0;
  for (chapter_change& c : ch->chapters) {
    if (!c.id.empty()) continue;
    while (taken.count("ch" + std::to_string(next))) next++;
    c.id = "ch" + std::to_string(next++);
    taken.insert(c.id);
  }
  std::stable_sort(ch->chapters.begin(), ch->chapters.end(),
                   [](const chapter_change& a, const chapter_change& b) { return a.start_ms < b.start_ms; });
  int64_t audio_end = -2;  // -2: not yet looked at, -1: unknown
  for (size_t i = 0; i < ch->chapters.size(); i++) {
    chapter_change& c = ch->chapters[i];
    if (c.end_ms >= 0) continue;
    for (const chapter& o : old.chapters)
      if (c.id_given && o.id == c.id && o.end_ms >= c.start_ms) c.end_ms = o.end_ms;
    if (c.end_ms >= 0) continue;
    if (i + 1 < ch->chapters.size()) {
      c.end_ms = ch->chapters[i + 1].start_ms;
      continue;
    }
    if (audio_end == -2) {
      audio_end = -1;
      audio_info a = old.audio;
      if (!old.has_audio && ops.audio && !ops.audio(src, &a)) return -1;
      if (a.duration_ms >= 0) audio_end = a.duration_ms;
    }
    c.end_ms = audio_end >= c.start_ms ? audio_end : c.start_ms;
  }
  return 0;
}

// ---- checks against the file ---------------------------------------------------------

// The lists are compared key by key, and a document may hold a million.
using fields_by_key = field_finder;

const field* find_field(const fields_by_key& list, std::string_view key) { return list.find(key); }

// Whether the key reads as the change asks: absent when removed, else
// exactly those texts.
bool reads_as(const fields_by_key& list, const field_change& c) {
  const field* f = find_field(list, c.key);
  if (c.remove) return f == nullptr;
  return f && !f->binary && f->values == c.values;
}

bool same_field(const field& a, const field& b) {
  return a.binary == b.binary && a.values == b.values && a.binary_bytes == b.binary_bytes &&
         a.data_type == b.data_type;
}

// Refusals that need the file's document: a picture to keep that is not
// there, a binary native field set to text.
int check_against(const document& old, const change_set& ch) {
  for (size_t i = 0; i < ch.pictures.size(); i++) {
    const picture_change& p = ch.pictures[i];
    if (p.keep && p.index >= old.pictures.size()) {
      id3_set_error("picture %zu: no picture %zu to keep (the file has %zu)", i, p.index,
                    old.pictures.size());
      return -1;
    }
  }
  const fields_by_key native(old.native);
  for (const field_change& c : ch.native) {
    const field* f = find_field(native, c.key);
    if (f && f->binary && !c.remove) {
      id3_set_error("native field '%s' is binary: it can only be removed", c.key.c_str());
      return -1;
    }
  }
  return 0;
}

// A native change may name an APEv2 item in any letter case; it takes the
// spelling the file has, so that what it changes reads back under it.
void settle_native_names(const file_source& src, const format_ops& ops, const document& old,
                         change_set* ch) {
  const bool all = ops.native_nocase && !(&ops == &tta_ops && front_id3_end(src.data(), src.size()));
  auto folded = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(uint8_t(c)));
    return out;
  };
  const fields_by_key native(old.native);
  std::unordered_map<std::string, std::string_view> spelling;  // made when first needed
  bool made = false;
  for (field_change& c : ch->native) {
    if (!all && c.key.rfind(apev2::native_prefix, 0) != 0) continue;
    if (find_field(native, c.key)) continue;
    if (!made) {
      for (const field& f : old.native)
        if (all || f.key.rfind(apev2::native_prefix, 0) == 0) spelling.emplace(folded(f.key), f.key);
      made = true;
    }
    if (auto it = spelling.find(folded(c.key)); it != spelling.end()) c.key = std::string(it->second);
  }
}

// Whether the format's tag is an ID3v2 one: an MP3's or a raw AAC
// stream's, the ID3 chunk of a WAV/AIFF or DSDIFF, a DSF's metadata, and
// the tag in front of a TrueAudio file, which is written as an MP3's.
bool id3_tagged(const format_ops& ops) {
  return &ops == &mp3_ops || &ops == &riff_ops || &ops == &aac_ops || &ops == &dsf_ops ||
         &ops == &dsdiff_ops || &ops == &tta_ops;
}

// The formats an ID3v1 tag can end: MP3 and raw AAC, and the APEv2-tagged
// ones, which mutagen and TagLib give one after the APEv2 tag.
bool id3v1_tagged(const format_ops& ops) {
  return &ops == &mp3_ops || &ops == &aac_ops || ops.native_nocase;
}

// The major version of the file's ID3v2 tag (a WAV/AIFF: its ID3 chunk's),
// 0 when it has none.
int id3_major(const file_source& src, const format_ops& ops) {
  if (&ops == &riff_ops) return riff_id3_major(src.data(), src.size());
  if (&ops == &dsf_ops) return dsf_id3_major(src.data(), src.size());
  if (&ops == &dsdiff_ops) return dsdiff_id3_major(src.data(), src.size());
  const uint8_t* d = src.data();
  return src.size() >= 10 && std::memcmp(d, "ID3", 3) == 0 ? d[3] : 0;
}

// Whether an option asks for a tag the file does not have: another ID3
// version for a file that has an ID3v2 tag, or no ID3 tag in front of a
// FLAC stream that has one.
bool converts(const file_source& src, const format_ops& ops, const update_options& o) {
  if (&ops == &flac_ops)
    return o.strip_id3 && src.size() >= 10 && std::memcmp(src.data(), "ID3", 3) == 0;
  if (!id3_tagged(ops)) return false;
  const int major = id3_major(src, ops);
  return major && o.id3_version != 0 && major != o.id3_version;
}

// Whether the new tag is of another version than the old one: converted as
// asked, or an ID3v2.2 tag, which is always written as ID3v2.4.
bool reencodes(const file_source& src, const format_ops& ops, const update_options& o) {
  return (id3_tagged(ops) && id3_major(src, ops) == 2) || converts(src, ops, o);
}

// Whether the new tag is an ID3v2.3 one: asked for, or the version the
// file's tag has and keeps.
bool writes_v23(const file_source& src, const format_ops& ops, const update_options& o) {
  if (!id3_tagged(ops)) return false;
  if (o.id3_version) return o.id3_version == 3;
  return id3_major(src, ops) == 3;
}

// Changes that leave the file's document as it is.
bool no_op(const file_source& src, const format_ops& ops, const document& old,
           const change_set& ch) {
  const fields_by_key tags(old.tags), native(old.native);
  for (const field_change& c : ch.tags)
    if (!reads_as(tags, c)) return false;
  // A native name the file lacks goes to the planner all the same, which
  // refuses one no field of the format could have.
  for (const field_change& c : ch.native)
    if (!reads_as(native, c) || !find_field(native, c.key)) return false;
  if (ch.has_pictures) {
    if (ch.pictures.size() != old.pictures.size()) return false;
    for (size_t i = 0; i < ch.pictures.size(); i++)
      if (!ch.pictures[i].keep || ch.pictures[i].index != i) return false;
  }
  if (ch.reshapes() || (ch.options.strip_id3 && (id3_tagged(ops) || id3v1_tagged(ops)))) return false;
  // Chapters and synced lyrics are compared once the planner has laid
  // them out; a re-encoding looks at every frame.
  if (ch.has_chapters || ch.has_toc || ch.has_synced || ch.options.reencode) return false;
  return !converts(src, ops, ch.options);
}

// Whether the file's keys are its ID3v2 tag's, the tags at its end beside
// it: an MP3, a raw AAC stream, a TrueAudio file with an ID3v2 tag in
// front.
bool id3_in_front(const file_source& src, const format_ops& ops) {
  return &ops == &mp3_ops || &ops == &aac_ops ||
         (&ops == &tta_ops && front_id3_end(src.data(), src.size()) != 0);
}

// The changes as the read-back check sees them: a strip (where the ID3
// tags hold the keys, strip_id3 too) spelt out as the removal of every key,
// native field and picture the changes do not set. strip_id3 keeps the
// APEv2 and Lyrics3v2 tags' fields; the keys they show come in the plan's
// closer forms. Matroska keeps the attachments that are no pictures (a
// video's fonts), which show as native fields.
change_set spelt_out(const file_source& src, const format_ops& ops, const document& old, change_set ch) {
  change_set out = std::move(ch);
  const bool id3_only = !out.options.strip && out.options.strip_id3 && id3_in_front(src, ops);
  if (!out.options.strip && !id3_only) return out;
  auto remove_rest = [](const std::vector<field>& held, std::vector<field_change>* list) {
    // Room first: the set holds views of the keys already in the list.
    list->reserve(list->size() + held.size());
    std::unordered_set<std::string_view> given;
    for (const field_change& c : *list) given.insert(c.key);
    for (const field& f : held)
      if (!given.count(f.key)) list->push_back(field_change{f.key, true, {}});
  };
  remove_rest(old.tags, &out.tags);
  if (id3_only || &ops == &mkv_ops) {
    std::vector<field> gone;
    for (const field& f : old.native)
      if (&ops == &mkv_ops ? f.key.rfind("attachment:", 0) != 0
                           : f.key.rfind(apev2::native_prefix, 0) != 0 && f.key.rfind(apev2::lyrics3_prefix, 0) != 0)
        gone.push_back(f);
    remove_rest(gone, &out.native);
  } else {
    remove_rest(old.native, &out.native);
  }
  out.has_pictures = true;  // the list given, or none: no picture left
  return out;
}

// The change list the read-back compares with: the changes, each value the
// format stores in a closer form replaced by that form.
std::vector<field_change> expected(const std::vector<field_change>& changes,
                                   const std::vector<head_plan::closer_form>& closer, bool native) {
  std::vector<field_change> out = changes;
  for (const head_plan::closer_form& c : closer) {
    if (c.native != native) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const field_change& x) { return x.key == c.key; });
    if (it == out.end()) it = out.insert(out.end(), field_change{c.key, false, {}});
    it->remove = c.values.empty();
    it->values = c.values;
  }
  return out;
}

// ---- read-back check --------------------------------------------------------------------

// Native texts that hold a common key's raw form (a numeric genre, the
// parts of a v2.3 date, "n/total"): they change with that key.
struct shadow {
  std::string_view key;
  std::string_view natives[10];
};
const shadow shadows[] = {
    {"genre", {"TCON", "TCO", "GENRE"}},
    {"date", {"TDRC", "TYER", "TDAT", "TIME", "TYE", "TDA", "TIM", "TRDA", "DATE", "YEAR"}},
    {"tracknumber", {"TRCK", "TRK", "TRACKNUMBER", "TRACKTOTAL", "TOTALTRACKS", "WM/Track"}},
    {"totaltracks", {"TRCK", "TRK", "TRACKNUMBER", "TRACKTOTAL", "TOTALTRACKS"}},
    {"discnumber", {"TPOS", "TPA", "DISCNUMBER", "DISCTOTAL", "TOTALDISCS"}},
    {"totaldiscs", {"TPOS", "TPA", "DISCNUMBER", "DISCTOTAL", "TOTALDISCS"}},
    {"movementnumber", {"MVIN", "MOVEMENT", "MOVEMENTTOTAL"}},
    {"movementtotal", {"MVIN", "MOVEMENT", "MOVEMENTTOTAL"}},
};

// The native names whose texts may follow the changed keys.
std::unordered_set<std::string_view> shadowed_by(const change_set& ch) {
  std::unordered_set<std::string_view> out;
  for (const field_change& c : ch.tags)
    for (const shadow& s : shadows)
      if (s.key == c.key)
        for (std::string_view n : s.natives)
          if (!n.empty()) out.insert(n);
  return out;
}

// ID3v2.3 has no list of texts: several values are written joined with
// "/" and read back as that one text.
bool joined_as(const std::vector<std::string>& values, const field* f) {
  if (!f || f->binary || f->values.size() != 1 || values.size() < 2) return false;
  std::string joined;
  for (size_t i = 0; i < values.size(); i++) joined += (i ? "/" : "") + values[i];
  return f->values[0] == joined;
}

// How strictly a read-back is compared with what was asked.
struct read_back_rules {
  bool joins = false;        // the new tag is ID3v2.3: lists may come back joined
  bool reencoded = false;    // the tag changes version: kept fields may come back joined
  const change_set* shadow_of = nullptr;  // native raw forms may follow changed keys
};

// The first key of `now` that does not read as intended, or "".
std::string compare_fields(const std::vector<field>& old, const std::vector<field>& now,
                           const std::vector<field_change>& changes,
                           const read_back_rules& rules) {
  const fields_by_key old_at(old), now_at(now);
  std::unordered_set<std::string_view> changed;
  for (const field_change& c : changes) changed.insert(c.key);
  const std::unordered_set<std::string_view> shadowed =
      rules.shadow_of ? shadowed_by(*rules.shadow_of) : std::unordered_set<std::string_view>();
  auto may_differ = [&](const field& f) { return !f.binary && shadowed.count(f.key) != 0; };
  for (const field_change& c : changes)
    if (!reads_as(now_at, c) &&
        !(rules.joins && !c.remove && joined_as(c.values, find_field(now_at, c.key))))
      return c.key;
  for (const field& f : old) {
    if (changed.count(f.key)) continue;
    const field* g = find_field(now_at, f.key);
    if (g && same_field(f, *g)) continue;
    if (rules.reencoded && rules.joins && !f.binary && joined_as(f.values, g)) continue;
    if (!may_differ(f)) return f.key;
  }
  for (const field& g : now) {
    if (changed.count(g.key) || find_field(old_at, g.key)) continue;
    if (!may_differ(g)) return g.key;
  }
  return "";
}

bool same_picture(const picture_info& a, int type, const std::string& mime, uint64_t bytes) {
  return a.type == type && a.mime == mime && a.bytes == bytes;
}

// Readers look past a tag only at the first bytes of the audio and at the
// file's end (ID3v1, APEv2, Lyrics3); those stretches of the kept bytes
// come over from the old image, so the new image reads as the file will.
constexpr uint64_t kept_front = 4096;
constexpr uint64_t kept_back = 256 * 1024;

// Reads the planned file back from a sparse image of it into `*now` and
// checks it against what was asked; a list value that comes back joined
// gets a note.
int compare_read_back(const file_source& src, const format_ops& ops, const document& old,
                      const change_set& ch, const head_plan& plan, const document& now,
                      std::vector<std::string>* notes);

int verify(const file_source& src, const format_ops& ops, const document& old,
           const change_set& ch, const head_plan& plan, document* now_out,
           std::vector<std::string>* notes) {
  document& now = *now_out;
  // A plan that leaves the file as it is must leave it as asked too: the
  // file then reads as it does now.
  if (plan.unchanged) {
    now = old;
    return compare_read_back(src, ops, old, ch, plan, now, notes);
  }
  const uint64_t kept = plan.keep_to - plan.keep_from;
  const uint64_t head = head_size(plan);
  const uint64_t len = head + kept + trailer_size(plan);
  sparse_image image(len);
  uint8_t* p = image.data();
  if (!p) {
    id3_set_error("oom");
    return -1;
  }
  // The old file's bytes go over where the source has them: the rest reads
  // as zeros in both images, and copying it would only touch pages.
  auto copy_old = [&](uint64_t to, uint64_t from, uint64_t n) {
    src.each_real(from, from + n, [&](uint64_t a, uint64_t b) {
      std::memcpy(p + to + (a - from), src.data() + a, size_t(b - a));
    });
  };
  each_piece(plan.head.data(), head, plan.kept.data(), plan.kept.size(),
             [&](uint64_t at, uint64_t n, const uint8_t* bytes, uint64_t from) {
               if (bytes) {
                 std::memcpy(p + at, bytes, size_t(n));
               } else {
                 copy_old(at, from, n);
               }
             });
  const uint64_t front = std::min(kept, kept_front);
  copy_old(head, plan.keep_from, front);
  const uint64_t back = std::min(kept - front, kept_back);
  copy_old(head + kept - back, plan.keep_from + kept - back, back);
  each_piece(plan.trailer.data(), trailer_size(plan), plan.trailer_kept.data(), plan.trailer_kept.size(),
             [&](uint64_t at, uint64_t n, const uint8_t* bytes, uint64_t from) {
               if (bytes) {
                 std::memcpy(p + head + kept + at, bytes, size_t(n));
               } else {
                 copy_old(head + kept + at, from, n);
               }
             });
  // Bytes of the middle that the reader of the new file needs (an MP4
  // chapter track's titles among the media).
  for (const auto& [a, b] : plan.also_read)
    if (a >= plan.keep_from && b <= plan.keep_to && a < b) copy_old(head + (a - plan.keep_from), a, b - a);

  now = document();
  if (ops.read(p, len, &now, -1) != 0) {
    std::string why = id3_last_error();
    id3_set_error("update did not read back as intended: %s", why.c_str());
    return -1;
  }
  return compare_read_back(src, ops, old, ch, plan, now, notes);
}

// Whether `now`, the file as the plan makes it, reads as `ch` asks of `old`.
int compare_read_back(const file_source& src, const format_ops& ops, const document& old,
                      const change_set& ch, const head_plan& plan, const document& now,
                      std::vector<std::string>* notes) {
  read_back_rules rules;
  rules.joins = writes_v23(src, ops, ch.options);
  rules.reencoded = reencodes(src, ops, ch.options);
  change_set want;  // the keys only: the pictures are checked against `ch`
  want.options = ch.options;
  want.tags = expected(ch.tags, plan.closer, false);
  want.native = expected(ch.native, plan.closer, true);
  std::string bad = compare_fields(old.tags, now.tags, want.tags, rules);
  // A version conversion renames frames by design; what it must keep is
  // the common view and the pictures.
  rules.shadow_of = &want;
  if (bad.empty() && !rules.reencoded) bad = compare_fields(old.native, now.native, want.native, rules);
  if (bad.empty() && rules.joins) {
    const fields_by_key now_tags(now.tags);
    for (const field_change& c : want.tags)
      if (!c.remove && c.values.size() > 1 && !reads_as(now_tags, c))
        notes->push_back(c.key + ": ID3v2.3 holds one text: the " + std::to_string(c.values.size()) +
                         " values are stored joined with \"/\" (ID3v2.4 keeps them apart)");
  }
  if (bad.empty()) {
    size_t want = ch.has_pictures ? ch.pictures.size() : old.pictures.size();
    bool ok = now.pictures.size() == want;
    for (size_t i = 0; ok && i < want; i++) {
      const picture_info& got = now.pictures[i];
      if (!ch.has_pictures) {
        const picture_info& o = old.pictures[i];
        ok = same_picture(got, o.type, o.mime, o.bytes);
      } else if (ch.pictures[i].keep) {
        const picture_info& o = old.pictures[ch.pictures[i].index];
        ok = same_picture(got, o.type, o.mime, o.bytes);
      } else {
        const picture_change& c = ch.pictures[i];
        ok = same_picture(got, c.type, c.mime, c.data.size());
      }
    }
    if (!ok) bad = "pictures";
  }
  if (bad.empty()) {
    // The chapters as the planner wrote them, else as they were (none
    // after a strip).
    const bool stripped = ch.options.strip && !plan.chapters_written;
    static const std::vector<chapter> no_chapters;
    static const std::vector<toc_entry> no_toc;
    const std::vector<chapter>& want = plan.chapters_written ? plan.chapters_shown : stripped ? no_chapters : old.chapters;
    const std::vector<toc_entry>& want_toc = plan.chapters_written ? plan.toc_shown : stripped ? no_toc : old.toc;
    if (!same_chapters(now.chapters, want)) bad = "chapters";
    else if (!same_toc(now.toc, want_toc)) bad = "toc";
  }
  if (bad.empty()) {
    static const std::vector<synced_text> none;
    const std::vector<synced_text>& want = ch.has_synced ? ch.synced_lyrics : ch.options.strip ? none : old.synced_lyrics;
    if (!same_synced(now.synced_lyrics, want)) bad = "synced_lyrics";
  }
  if (!bad.empty()) {
    id3_set_error("update did not read back as intended: %s", bad.c_str());
    return -1;
  }
  return 0;
}

// ---- writing --------------------------------------------------------------------------

// Whether the plan leaves the file's length and the kept bytes where they
// are, so that only the bytes that differ need writing.
bool fits_in_place(const file_source& src, const head_plan& plan) {
  return head_size(plan) == plan.keep_from &&
         plan.keep_to + trailer_size(plan) == src.size();
}

// A plan that must rewrite the file gets the padding that puts the kept
// audio at its old place within a file system block, where the file system
// shares blocks: the audio is then cloned, not copied. Done before the
// read-back check, so that the check sees the bytes written.
// false when the plan would grow but cannot as it is, being kept spans of
// the file the format's grow cannot walk (MP4): the caller plans again
// over every byte.
bool align_for_sharing(const file_source& src, const format_ops& ops, head_plan* plan) {
  if (fits_in_place(src, *plan) || !ops.grow) return true;
  const uint64_t block = share_alignment(src);
  if (block == 0) return true;
  const uint64_t extra = (plan->keep_from % block + block - head_size(*plan) % block) % block;
  // A plan that cannot grow is written as it is.
  if (extra && !ops.grow(plan, extra)) return plan->kept.empty() && plan->trailer_kept.empty();
  return true;
}

// The one road by which an update reaches the disk: the new head, the old
// bytes [keep_from, keep_to) of the locked source, then the trailer, handed
// to a write group (a group of one for id3_update). In place, under the
// journal, when the plan fits the old file's layout; else the file is
// replaced atomically.
replace_parts parts_of(const head_plan& plan, bool keep_mtime) {
  replace_parts parts;
  parts.head = plan.head.data();
  parts.head_len = head_size(plan);
  parts.kept = plan.kept.data();
  parts.kept_n = plan.kept.size();
  parts.tail_off = plan.keep_from;
  parts.tail_len = plan.keep_to - plan.keep_from;
  parts.trailer = plan.trailer.data();
  parts.trailer_len = trailer_size(plan);
  parts.trailer_kept = plan.trailer_kept.data();
  parts.trailer_kept_n = plan.trailer_kept.size();
  parts.keep_mtime = keep_mtime;
  parts.lossless = true;
  return parts;
}

// ---- the three calls ----------------------------------------------------------------------

// The options of a read: {"latin1_as": PAGE, "id3v1_encoding": PAGE}.
int read_options(const char* json, std::string* latin1_as, std::string* id3v1_as) {
  change_set scratch;
  // The update's own option parser checks the names and the code pages.
  const std::string changes = std::string("{\"options\":") + json + "}";
  yyjson_doc* d = yyjson_read(json, std::strlen(json), 0);
  std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)> owner(d, yyjson_doc_free);
  yyjson_val* root = d ? yyjson_doc_get_root(d) : nullptr;
  if (!yyjson_is_obj(root)) {
    id3_set_error("read options must be a JSON object");
    return -1;
  }
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;)
    if (!yyjson_equals_str(k, "latin1_as") && !yyjson_equals_str(k, "id3v1_encoding")) {
      id3_set_error("unknown read option '%s' (use \"latin1_as\" or \"id3v1_encoding\")",
                    std::string(yyjson_get_str(k), yyjson_get_len(k)).substr(0, 200).c_str());
      return -1;
    }
  if (parse_changes(changes.c_str(), &scratch) != 0) return -1;
  *latin1_as = scratch.options.latin1_as;
  *id3v1_as = scratch.options.id3v1_encoding;
  return 0;
}

// The document of an open source, whatever its backend.
char* read_all(file_source& src) {
  const format_ops* ops;
  if (known_format(src, &ops) != 0) return nullptr;
  document doc;
  if (read_document(src, *ops, fetch_scope::values, -1, &doc) != 0) return nullptr;
  if (!doc.has_audio && ops->audio) {
    if (!ops->audio(src, &doc.audio)) return nullptr;
    doc.has_audio = true;
  }
  return render_document(doc);
}

int extract_picture(const char* path, int index, const char* out_path) {
  file_source src;
  const format_ops* ops;
  if (open_source(path, src, &ops) != 0) return -1;
  if (index < 0) {
    id3_set_error("no such picture");
    return -1;
  }
  document doc;
  if (read_document(src, *ops, fetch_scope::values, index, &doc) != 0) return -1;
  if (size_t(index) >= doc.pictures.size()) {
    id3_set_error("no such picture");
    return -1;
  }
  const std::string& bytes = doc.pictures[size_t(index)].data;
  struct stat in, out_st;
  if (::fstat(src.fd(), &in) != 0) {
    id3_set_error("cannot write picture: %s", std::strerror(errno));
    return -1;
  }
  // Opened without O_TRUNC, so that an output that turns out to be the
  // source (another name, a link) is refused before a byte of it goes. A
  // FIFO without a reader is refused rather than waited for.
  fd_owner out(::open(out_path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (out.get() < 0 || ::fstat(out.get(), &out_st) != 0) {
    id3_set_error("cannot write picture: %s", std::strerror(errno));
    return -1;
  }
  if (out_st.st_dev == in.st_dev && out_st.st_ino == in.st_ino) {
    id3_set_error("cannot write picture: output is the source file");
    return -1;
  }
  if (S_ISREG(out_st.st_mode) && ::ftruncate(out.get(), 0) != 0) {
    id3_set_error("cannot write picture: %s", std::strerror(errno));
    return -1;
  }
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);
  bool written = write_all(out.get(), reinterpret_cast<const uint8_t*>(bytes.data()),
                           bytes.size());
  // Only a clean close means the bytes have reached the file.
  if (out.close() != 0 || !written) {
    id3_set_error("short picture write");
    return -1;
  }
  return 0;
}

// An option that a format has nothing for changes nothing; the note says so.
const char* format_phrase(const document& doc) {
  const std::string& f = doc.format;
  static constexpr std::pair<std::string_view, const char*> phrases[] = {
      {"flac", "a FLAC file"},          {"mp4", "an MP4 file"},
      {"wav", "a WAV file"},            {"aiff", "an AIFF file"},
      {"dsf", "a DSF file"},            {"dsdiff", "a DSDIFF file"},
      {"asf", "an ASF file"},           {"ape", "a Monkey's Audio file"},
      {"wavpack", "a WavPack file"},    {"musepack", "a Musepack file"},
      {"tta", "a TrueAudio file"},      {"optimfrog", "an OptimFROG file"},
      {"aac", "a raw AAC stream"},      {"matroska", "a Matroska file"},
  };
  for (const auto& [name, phrase] : phrases)
    if (f == name) return phrase;
  if (f.rfind("ogg", 0) == 0) return "an Ogg file";
  return "this file";
}


void note_idle_options(const file_source& src, const format_ops& ops, const document& old, change_set* ch,
                       std::vector<std::string>* notes) {
  update_options& o = ch->options;
  const std::string what = format_phrase(old);
  if (o.id3v1 != id3v1_mode::keep && !id3v1_tagged(ops)) {
    notes->push_back("id3v1: " + what + " has no ID3v1 tag; the option changes nothing");
    o.id3v1 = id3v1_mode::keep;
  }
  // A TrueAudio file has an MP3's tags only behind an ID3v2 tag.
  if (o.id3_version && (!id3_tagged(ops) || (&ops == &tta_ops && !id3_in_front(src, ops))))
    notes->push_back("id3_version: the tags of " + what + " are no ID3v2 tag; the option changes nothing");
  // WAV, AIFF, DSF and DSDIFF refuse it: their ID3 tag is their tag.
  if (o.strip_id3 && !id3v1_tagged(ops) && &ops != &flac_ops && &ops != &riff_ops && &ops != &dsf_ops &&
      &ops != &dsdiff_ops) {
    notes->push_back("strip_id3: " + what + " carries no ID3 tag; the option changes nothing");
    o.strip_id3 = false;
  }
}

// What an update found and made: the file's document before and, once
// planned and checked, after, and the report of it.
struct update_state {
  document old, now;
  change_set check;  // the changes as the read-back check saw them
  bool compared = false;  // `now` holds the file as the update leaves it
  update_report rep;
};

// One update up to its write: the file opened and locked, read, planned
// and checked. The source holds the lock until the update goes.
struct pending_update {
  update_state st;
  file_source src;
  head_plan plan;
  update_options o;
  bool writes = false;  // a write is planned (never in a dry run)
  bool* busy = nullptr;  // set when the lock was another writer's past the wait
};

// Plans the changes `ch` for the open source `src` and checks the plan by
// reading it back: 0 with `st.rep.changed` set and `*plan` ready to write,
// or 0 with it clear when the changes leave the file as it is; -1 with a
// message. Reads and plans only: whoever opened the source writes.
// `light`: a planner that keeps pictures as spans of the file is given the
// tag without the pictures' bytes, which are never read (the writer then
// takes them from the file); else every byte of the tags is read.
int plan_changes(file_source& src, change_set& ch, update_state& st, head_plan* plan_out, bool light = false) {
  // Texts stored as Latin-1 read in the code pages named, by the planner
  // and the read-back check alike.
  text::legacy_scope pages(ch.options.latin1_as, ch.options.id3v1_encoding);
  if (!pages.ok()) {
    id3_set_error("oom");
    return -1;
  }
  const format_ops* ops;
  if (detect(src, &ops) != 0) return -1;
  if (!ops || !ops->plan) {
    id3_set_error("unsupported format for write");
    return -1;
  }
  if (load_pictures(ch) != 0) return -1;
  document& old = st.old;
  const fetch_scope scope = light && ops->light ? fetch_scope::update : fetch_scope::everything;
  if (read_document(src, *ops, scope, -1, &old) != 0) return -1;
  settle_native_names(src, *ops, old, &ch);
  if (check_against(old, ch) != 0) return -1;
  if (settle_chapters(src, *ops, old, &ch) != 0) return -1;
  note_idle_options(src, *ops, old, &ch, &st.rep.notes);
  // Nothing to do means nothing written: no temporary file, the mtime kept.
  if (no_op(src, *ops, old, ch)) return 0;
  head_plan& plan = *plan_out;
  plan.everything = scope == fetch_scope::everything;
  if (ops->plan(src.data(), src.size(), ch, &plan) != 0) return -1;
  if (plan.needs_everything) {
    if (!ops->fetch(src, fetch_scope::everything, -1)) return -1;
    plan = head_plan();
    if (ops->plan(src.data(), src.size(), ch, &plan) != 0) return -1;
  }
  if (plan.needs_whole_file) {
    if (!src.fetch_all()) return -1;
    plan = head_plan();
    plan.whole_file = true;
    if (ops->plan(src.data(), src.size(), ch, &plan) != 0) return -1;
  }
  // A format without a place for them refuses chapters and synced lyrics
  // rather than drop them; an empty list where the file has none asks
  // for nothing.
  if ((ch.has_chapters || ch.has_toc) && !plan.chapters_written &&
      (!ch.chapters.empty() || !ch.toc.empty() || old.has_chapters)) {
    id3_set_error("cannot update: %s holds no chapters", format_phrase(old));
    return -1;
  }
  if (ch.has_synced && !plan.synced_written && (!ch.synced_lyrics.empty() || !old.synced_lyrics.empty())) {
    id3_set_error("cannot update: %s has no synced lyrics (SYLT is ID3's); lyrics with times in their text "
                  "go under tags.lyrics", format_phrase(old));
    return -1;
  }
  for (const head_plan::closer_form& c : plan.closer)
    if (!c.note.empty()) st.rep.notes.push_back(c.note);
  st.rep.notes.insert(st.rep.notes.end(), plan.notes.begin(), plan.notes.end());
  if (plan.unchanged) {
    st.check = spelt_out(src, *ops, old, std::move(ch));
    return verify(src, *ops, old, st.check, plan, &st.now, &st.rep.notes);
  }
  if (plan.keep_from > plan.keep_to || plan.keep_to > src.size()) {
    id3_set_error("internal: update plan out of the file");
    return -1;
  }
  // Padding asked for is what the file gets, even where more would let a
  // rewrite share the audio's blocks. A plan of spans that cannot be
  // aligned so is made again over every byte.
  if (ch.options.padding < 0 && !align_for_sharing(src, *ops, &plan)) {
    if (!ops->fetch(src, fetch_scope::everything, -1)) return -1;
    plan = head_plan();
    if (ops->plan(src.data(), src.size(), ch, &plan) != 0) return -1;
    align_for_sharing(src, *ops, &plan);
  }
  st.check = spelt_out(src, *ops, old, std::move(ch));
  if (verify(src, *ops, old, st.check, plan, &st.now, &st.rep.notes) != 0) return -1;
  st.compared = true;
  st.rep.changed = true;
  st.rep.how = fits_in_place(src, plan) ? "in_place" : "rewrite";
  return 0;
}

// Everything an update does before it writes, with the changes already
// parsed. 0 (p.writes set when there is something to write), or -1 with a
// message and nothing written.
int prepare_update(const char* path, change_set ch, pending_update& p) {
  update_state& st = p.st;
  st.rep.dry_run = ch.options.dry_run;
  // Locked from here until the source goes: the read, the plan and the
  // replacement form one step for every writer of the file. A dry run
  // takes the same steps, so that it meets every refusal the update would,
  // and releases the lock when it returns, having written nothing.
  file_source& src = p.src;
  if (src.open_for_update(path, ch.options.lock_timeout_ms, p.busy) != 0) return -1;
  if (plan_changes(src, ch, st, &p.plan, true) != 0) return -1;
  if (!st.rep.changed) return 0;
  p.o = st.check.options;
  p.writes = !p.o.dry_run;
  return 0;
}

// Takes what the group made of a pending update's write into its report:
// 0, or -1 with the write's message.
int written(pending_update& p, const write_group::outcome& o) {
  if (o.rc != 0) {
    id3_set_error("%s", o.message.c_str());
    return -1;
  }
  p.st.rep.how = o.in_place ? "in_place" : "rewrite";
  p.st.rep.written = true;
  return 0;
}

// One update, as id3_update and id3_update_report make it: a group of one.
int update(const char* path, const char* changes_json, pending_update& p) {
  // The changes are checked before the file is opened: a refused change
  // never touches it.
  change_set ch;
  if (parse_changes(changes_json, &ch) != 0) return -1;
  if (prepare_update(path, std::move(ch), p) != 0) return -1;
  if (!p.writes) return 0;
  write_group g;
  g.add(p.src, parts_of(p.plan, p.o.keep_mtime), p.o.durability);
  g.commit();
  return written(p, g.at(0));
}

// The keys whose values differ between `before` and `after`: first those
// the changes name, in their order, then the others in file order.
void differing(const std::vector<field>& before, const std::vector<field>& after,
               const std::vector<field_change>& changes, std::vector<report_entry>* out) {
  std::unordered_map<std::string_view, const field*> b, a;
  for (const field& f : before) b.emplace(f.key, &f);
  for (const field& f : after) a.emplace(f.key, &f);
  std::unordered_set<std::string_view> done;
  auto consider = [&](std::string_view key) {
    if (!done.insert(key).second) return;
    auto i = b.find(key), j = a.find(key);
    const field* x = i == b.end() ? nullptr : i->second;
    const field* y = j == a.end() ? nullptr : j->second;
    if (!x && !y) return;
    if (x && y && same_field(*x, *y)) return;
    out->push_back(report_entry{std::string(key), x, y});
  };
  for (const field_change& c : changes) consider(c.key);
  for (const field& f : before) consider(f.key);
  for (const field& f : after) consider(f.key);
}

bool same_pictures(const std::vector<picture_info>& a, const std::vector<picture_info>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!same_picture(a[i], b[i].type, b[i].mime, b[i].bytes) || a[i].description != b[i].description ||
        a[i].width != b[i].width || a[i].height != b[i].height)
      return false;
  return true;
}

// Fills the report's differences from the documents an update compared.
void fill_differences(update_state& st) {
  if (!st.compared) return;
  differing(st.old.tags, st.now.tags, st.check.tags, &st.rep.tags);
  differing(st.old.native, st.now.native, st.check.native, &st.rep.native);
  if (!same_pictures(st.old.pictures, st.now.pictures)) {
    st.rep.pictures_before = &st.old.pictures;
    st.rep.pictures_after = &st.now.pictures;
  }
  if (!same_chapters(st.old.chapters, st.now.chapters)) {
    st.rep.chapters_before = &st.old.chapters;
    st.rep.chapters_after = &st.now.chapters;
  }
  if (!same_toc(st.old.toc, st.now.toc)) {
    st.rep.toc_before = &st.old.toc;
    st.rep.toc_after = &st.now.toc;
  }
  if (!same_synced(st.old.synced_lyrics, st.now.synced_lyrics)) {
    st.rep.synced_before = &st.old.synced_lyrics;
    st.rep.synced_after = &st.now.synced_lyrics;
  }
}

// The update and its report, as id3_update_report returns it.
char* update_with_report(const char* path, const char* changes_json) {
  pending_update p;
  if (update(path, changes_json, p) != 0) return nullptr;
  fill_differences(p.st);
  return render_report(p.st.rep, changes_json);
}

// ---- many files ---------------------------------------------------------------------------

// A group is written once it holds this many updates, or plans of this many
// bytes: enough to share the syncs widely, few enough that the locks it holds
// and the memory of its plans stay small.
constexpr size_t max_group = 64;
constexpr uint64_t max_group_bytes = uint64_t{64} << 20;

// What id3_update_many was given, checked before any file is touched: the
// paths, and for each the changes text it is updated with (the group's
// options merged into its own) and that text parsed.
struct many_args {
  std::vector<std::string> paths;
  std::vector<std::string> texts;  // one for all, or one per path
  std::vector<change_set> parsed;
  const std::string& text_of(size_t i) const { return texts[texts.size() == 1 ? 0 : i]; }
  const change_set& changes_of(size_t i) const { return parsed[parsed.size() == 1 ? 0 : i]; }
};

struct doc_owner {
  yyjson_doc* d;
  ~doc_owner() { yyjson_doc_free(d); }
};
struct mut_doc_owner {
  yyjson_mut_doc* d;
  ~mut_doc_owner() { yyjson_mut_doc_free(d); }
};

yyjson_doc* read_json(const char* text, const char* what) {
  yyjson_read_err err;
  yyjson_doc* d = yyjson_read_opts(const_cast<char*>(text), std::strlen(text), 0, nullptr, &err);
  if (!d) id3_set_error("invalid %s JSON at byte %zu: %s", what, err.pos, err.msg);
  return d;
}

// The changes object `changes` as a text, with every member of `options`
// it does not give itself added to its "options". false when memory ran out.
bool merged_text(yyjson_val* changes, yyjson_val* options, std::string* out) {
  mut_doc_owner m{yyjson_mut_doc_new(nullptr)};
  if (!m.d) return false;
  yyjson_mut_val* root = yyjson_val_mut_copy(m.d, changes);
  if (!root) return false;
  yyjson_mut_doc_set_root(m.d, root);
  if (options && yyjson_obj_size(options)) {
    yyjson_mut_val* own = yyjson_mut_obj_get(root, "options");
    if (!own) {
      own = yyjson_mut_obj(m.d);
      if (!own || !yyjson_mut_obj_add(root, yyjson_mut_str(m.d, "options"), own)) return false;
    }
    // An "options" that is no object is left as it is, and refused by the
    // parser like any other.
    if (yyjson_mut_is_obj(own)) {
      yyjson_obj_iter it = yyjson_obj_iter_with(options);
      for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
        if (yyjson_mut_obj_getn(own, yyjson_get_str(k), yyjson_get_len(k))) continue;
        yyjson_mut_val* key = yyjson_val_mut_copy(m.d, k);
        yyjson_mut_val* val = yyjson_val_mut_copy(m.d, yyjson_obj_iter_get_val(k));
        if (!key || !val || !yyjson_mut_obj_add(own, key, val)) return false;
      }
    }
  }
  size_t n = 0;
  char* text = yyjson_mut_write(m.d, 0, &n);
  if (!text) return false;
  out->assign(text, n);
  std::free(text);
  return true;
}

// Checks and parses the three arguments. 0, or -1 with a message.
int parse_many(const char* paths_json, const char* changes_json, const char* options_json,
               many_args* a) {
  doc_owner paths{read_json(paths_json, "paths")};
  if (!paths.d) return -1;
  yyjson_val* list = yyjson_doc_get_root(paths.d);
  if (!yyjson_is_arr(list)) {
    id3_set_error("paths must be a JSON array of paths");
    return -1;
  }
  yyjson_arr_iter pit = yyjson_arr_iter_with(list);
  for (yyjson_val* v; (v = yyjson_arr_iter_next(&pit)) != nullptr;) {
    const size_t i = a->paths.size();
    if (!yyjson_is_str(v)) {
      id3_set_error("paths[%zu] is not a text", i);
      return -1;
    }
    std::string p(yyjson_get_str(v), yyjson_get_len(v));
    if (p.empty() || p.find('\0') != std::string::npos) {
      id3_set_error(p.empty() ? "paths[%zu] is empty" : "paths[%zu] holds a NUL", i);
      return -1;
    }
    a->paths.push_back(std::move(p));
  }
  doc_owner options{nullptr};
  yyjson_val* opts = nullptr;
  if (options_json) {
    options.d = read_json(options_json, "options");
    if (!options.d) return -1;
    opts = yyjson_doc_get_root(options.d);
    if (!yyjson_is_obj(opts)) {
      id3_set_error("options must be a JSON object");
      return -1;
    }
  }
  doc_owner changes{read_json(changes_json, "changes")};
  if (!changes.d) return -1;
  yyjson_val* root = yyjson_doc_get_root(changes.d);
  std::vector<yyjson_val*> each;
  if (yyjson_is_obj(root)) {
    each.push_back(root);
  } else if (yyjson_is_arr(root)) {
    if (yyjson_arr_size(root) != a->paths.size()) {
      id3_set_error("changes: %zu changes for %zu paths", yyjson_arr_size(root), a->paths.size());
      return -1;
    }
    yyjson_arr_iter cit = yyjson_arr_iter_with(root);
    for (yyjson_val* v; (v = yyjson_arr_iter_next(&cit)) != nullptr;) each.push_back(v);
  } else {
    id3_set_error("changes must be a JSON object, or an array of one per path");
    return -1;
  }
  const bool per_path = yyjson_is_arr(root);
  for (size_t i = 0; i < each.size(); i++) {
    std::string text;
    if (!merged_text(each[i], opts, &text)) throw std::bad_alloc();
    change_set ch;
    if (parse_changes(text.c_str(), &ch) != 0) {
      if (per_path) {
        const std::string why = id3_last_error();
        id3_set_error("changes[%zu]: %s", i, why.c_str());
      }
      return -1;
    }
    a->texts.push_back(std::move(text));
    a->parsed.push_back(std::move(ch));
  }
  return 0;
}

// The result of one file of a batch: its report with "path" first, and on
// failure "error" last, nothing of the update shown.
std::string result_of(const std::string& path, pending_update& p, const char* text,
                      const char* error) {
  char* out;
  if (error) {
    update_report failed;
    failed.dry_run = p.st.rep.dry_run;
    failed.notes = std::move(p.st.rep.notes);
    out = render_report(failed, text, path.c_str(), error);
  } else {
    fill_differences(p.st);
    out = render_report(p.st.rep, text, path.c_str(), nullptr);
  }
  if (!out) throw std::bad_alloc();
  std::string s(out);
  std::free(out);
  return s;
}

struct file_key {
  dev_t dev;
  ino_t ino;
  bool operator==(const file_key& o) const { return dev == o.dev && ino == o.ino; }
};

char* update_many(const many_args& a) {
  std::vector<std::string> results(a.paths.size());
  struct held {
    size_t index;
    std::unique_ptr<pending_update> p;
    file_key key;
  };
  std::vector<held> group;
  uint64_t group_bytes = 0;

  // Writes the group's updates as one, then lets their files go.
  auto flush = [&] {
    if (group.empty()) return;
    write_group g;
    for (held& h : group) g.add(h.p->src, parts_of(h.p->plan, h.p->o.keep_mtime), h.p->o.durability);
    g.commit();
    for (size_t k = 0; k < group.size(); k++) {
      held& h = group[k];
      const bool ok = written(*h.p, g.at(k)) == 0;
      results[h.index] = result_of(a.paths[h.index], *h.p, a.text_of(h.index).c_str(),
                                   ok ? nullptr : g.at(k).message.c_str());
    }
    group.clear();
    group_bytes = 0;
  };

  for (size_t i = 0; i < a.paths.size(); i++) {
    const std::string& path = a.paths[i];
    // A file already in the group (by another name too) is written first:
    // its next update must see the first one's bytes, and its lock is ours.
    struct stat st;
    file_key key{0, 0};
    if (::stat(path.c_str(), &st) == 0) {
      key = {st.st_dev, st.st_ino};
      if (std::any_of(group.begin(), group.end(), [&](const held& h) { return h.key == key; })) flush();
    }
    auto p = std::make_unique<pending_update>();
    change_set ch = a.changes_of(i);
    // A group never waits for a lock while it holds others (two batches
    // over the same files in another order would wait for each other):
    // the group is written first, then the lock is waited for.
    bool busy = false;
    int rc;
    if (!group.empty()) {
      change_set now = ch;
      now.options.lock_timeout_ms = 0;
      p->busy = &busy;
      rc = prepare_update(path.c_str(), std::move(now), *p);
      if (rc != 0 && busy) {
        flush();
        p = std::make_unique<pending_update>();
        rc = prepare_update(path.c_str(), std::move(ch), *p);
      }
    } else {
      rc = prepare_update(path.c_str(), std::move(ch), *p);
    }
    if (rc != 0) {
      const std::string why = id3_last_error();
      results[i] = result_of(path, *p, a.text_of(i).c_str(), why.c_str());
      continue;
    }
    if (!p->writes) {
      results[i] = result_of(path, *p, a.text_of(i).c_str(), nullptr);
      continue;
    }
    group_bytes += p->plan.head.size() + p->plan.trailer.size();
    group.push_back(held{i, std::move(p), key});
    if (group.size() >= max_group || group_bytes >= max_group_bytes) flush();
  }
  flush();

  size_t total = 2;
  for (const std::string& r : results) total += r.size() + 1;
  std::string out;
  out.reserve(total);
  out += '[';
  for (size_t i = 0; i < results.size(); i++) {
    if (i) out += ',';
    out += results[i];
  }
  out += ']';
  char* text = static_cast<char*>(std::malloc(out.size() + 1));
  if (!text) throw std::bad_alloc();
  std::memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

// ---- sources other than paths ----------------------------------------------------------

// Runs `fn` at the edge of the C interface: memory running out, or
// anything else thrown, is a failed call with a message.
template <class R, class F>
R at_edge(R failed, F&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
  } catch (...) {
    id3_set_error("internal error");
  }
  return failed;
}

// Plans an update of a source opened by `open`, which has no path: the
// changes are checked first, so that refused changes never read the file.
// 0 with `*changed` telling whether the plan changes anything.
template <class Open>
int plan_elsewhere(const char* changes_json, file_source& src, Open&& open, head_plan* plan,
                   bool* changed) {
  change_set ch;
  if (parse_changes(changes_json, &ch) != 0 || open() != 0) return -1;
  update_state st;
  if (plan_changes(src, ch, st, plan) != 0) return -1;
  *changed = st.rep.changed;
  return 0;
}

// A copy of `n` bytes in a new malloc block (NULL for none), or NULL with
// "oom" set and `*failed`.
uint8_t* malloc_copy(const std::vector<uint8_t>& bytes, bool* failed) {
  if (bytes.empty()) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (!p) {
    id3_set_error("oom");
    *failed = true;
    return nullptr;
  }
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

int update_mem(const void* data, size_t len, const char* changes_json, void** out,
               size_t* out_len) {
  file_source src;
  head_plan plan;
  bool changed = false;
  if (plan_elsewhere(changes_json, src, [&] { return src.open_memory(data, len); }, &plan,
                     &changed) != 0)
    return -1;
  const auto* in = static_cast<const uint8_t*>(data);
  const uint64_t kept = plan.keep_to - plan.keep_from;
  const uint64_t n = changed ? plan.head.size() + kept + plan.trailer.size() : len;
  mptr<uint8_t> block(static_cast<uint8_t*>(std::malloc(n ? size_t(n) : 1)));
  if (!block) {
    id3_set_error("oom");
    return -1;
  }
  uint8_t* p = block.get();
  if (!changed) {
    if (len) std::memcpy(p, in, len);
  } else {
    if (!plan.head.empty()) std::memcpy(p, plan.head.data(), plan.head.size());
    if (kept) std::memcpy(p + plan.head.size(), in + plan.keep_from, size_t(kept));
    if (!plan.trailer.empty())
      std::memcpy(p + plan.head.size() + kept, plan.trailer.data(), plan.trailer.size());
  }
  *out = block.release();
  *out_len = size_t(n);
  return 0;
}

int update_plan(const id3_source& callbacks, const char* changes_json, id3_plan* out) {
  file_source src;
  head_plan plan;
  bool changed = false;
  if (plan_elsewhere(changes_json, src, [&] { return src.open_callbacks(callbacks); }, &plan,
                     &changed) != 0)
    return -1;
  if (!changed) {
    out->keep_to = src.size();
    return 0;
  }
  bool failed = false;
  mptr<uint8_t> head(malloc_copy(plan.head, &failed));
  mptr<uint8_t> trailer(malloc_copy(plan.trailer, &failed));
  if (failed) return -1;
  out->head = head.release();
  out->head_len = plan.head.size();
  out->keep_from = plan.keep_from;
  out->keep_to = plan.keep_to;
  out->trailer = trailer.release();
  out->trailer_len = plan.trailer.size();
  out->changed = 1;
  out->in_place = fits_in_place(src, plan) ? 1 : 0;
  return 0;
}

}  // namespace

extern "C" {

// ---- exported -------------------------------------------------------------------------------

char* id3_read_all(const char* path) {
  id3_clear_error();
  if (!path) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  try {
    file_source src;
    return src.open(path) == 0 ? read_all(src) : nullptr;
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
  } catch (...) {
    id3_set_error("internal error");
  }
  return nullptr;
}

char* id3_read_all_with(const char* path, const char* options_json) {
  id3_clear_error();
  if (!path) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  try {
    std::string latin1_as, id3v1_as;
    if (options_json && read_options(options_json, &latin1_as, &id3v1_as) != 0) return nullptr;
    text::legacy_scope pages(latin1_as, id3v1_as);
    if (!pages.ok()) {
      id3_set_error("oom");
      return nullptr;
    }
    file_source src;
    return src.open(path) == 0 ? read_all(src) : nullptr;
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
  } catch (...) {
    id3_set_error("internal error");
  }
  return nullptr;
}

int id3_update(const char* path, const char* changes_json) {
  id3_clear_error();
  if (!path || !changes_json) {
    id3_set_error("NULL argument");
    return -1;
  }
  try {
    pending_update p;
    return update(path, changes_json, p);
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
  } catch (...) {
    id3_set_error("internal error");
  }
  return -1;
}

char* id3_update_report(const char* path, const char* changes_json) {
  id3_clear_error();
  if (!path || !changes_json) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  try {
    return update_with_report(path, changes_json);
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
  } catch (...) {
    id3_set_error("internal error");
  }
  return nullptr;
}

char* id3_update_many(const char* paths_json, const char* changes_json, const char* options_json) {
  id3_clear_error();
  if (!paths_json || !changes_json) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  try {
    many_args a;
    if (parse_many(paths_json, changes_json, options_json, &a) != 0) return nullptr;
    char* out = update_many(a);
    // Each file's failure is told in its result.
    id3_clear_error();
    return out;
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
  } catch (...) {
    id3_set_error("internal error");
  }
  return nullptr;
}

int id3_extract_picture(const char* path, int index, const char* out_path) {
  id3_clear_error();
  if (!path || !out_path) {
    id3_set_error("NULL argument");
    return -1;
  }
  try {
    return extract_picture(path, index, out_path);
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
  } catch (...) {
    id3_set_error("internal error");
  }
  return -1;
}

int id3_recover(const char* path) {
  id3_clear_error();
  if (!path) {
    id3_set_error("NULL argument");
    return -1;
  }
  try {
    return recover_journal(path);
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
  } catch (...) {
    id3_set_error("internal error");
  }
  return -1;
}

char* id3_read_all_mem(const void* data, size_t len) {
  id3_clear_error();
  if (!data && len) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  return at_edge<char*>(nullptr, [&] {
    file_source src;
    return src.open_memory(data, len) == 0 ? read_all(src) : nullptr;
  });
}

char* id3_read_all_fd(int fd) {
  id3_clear_error();
  return at_edge<char*>(nullptr, [&] {
    file_source src;
    return src.open_descriptor(fd) == 0 ? read_all(src) : nullptr;
  });
}

char* id3_read_all_source(const id3_source* callbacks) {
  id3_clear_error();
  if (!callbacks || !callbacks->size || !callbacks->read_at) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  return at_edge<char*>(nullptr, [&] {
    file_source src;
    return src.open_callbacks(*callbacks) == 0 ? read_all(src) : nullptr;
  });
}

int id3_update_mem(const void* data, size_t len, const char* changes_json, void** out,
                   size_t* out_len) {
  id3_clear_error();
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  if ((!data && len) || !changes_json || !out || !out_len) {
    id3_set_error("NULL argument");
    return -1;
  }
  return at_edge(-1, [&] { return update_mem(data, len, changes_json, out, out_len); });
}

int id3_update_plan(const id3_source* callbacks, const char* changes_json, id3_plan* plan) {
  id3_clear_error();
  if (plan) *plan = id3_plan{};
  if (!callbacks || !callbacks->size || !callbacks->read_at || !changes_json || !plan) {
    id3_set_error("NULL argument");
    return -1;
  }
  return at_edge(-1, [&] { return update_plan(*callbacks, changes_json, plan); });
}

}  // extern "C"
