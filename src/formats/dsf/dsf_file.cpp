// DSF files for the lossless family: the chunks walked header by header,
// the ID3v2 tag at the metadata pointer read and written through the ID3
// code, and the audio properties of the fmt chunk. The audio is never
// looked at: an update writes the DSD chunk anew (the file's size and the
// pointer), keeps every byte from the fmt chunk to the end of the audio,
// and puts the new tag after it, where the old one was.
//
//   "DSD " size(LE64, 28) file_size(LE64) metadata_pointer(LE64, 0: none)
//   "fmt " size(LE64, 52) version(LE32, 1) format_id(LE32, 0: DSD raw)
//          channel_type(LE32) channels(LE32) sampling_frequency(LE32)
//          bits_per_sample(LE32, 1 or 8) sample_count(LE64, per channel)
//          block_size_per_channel(LE32, 4096) reserved(LE32)
//   "data" size(LE64, 12 + the sample bytes) samples, blocks of each
//          channel in turn
//   the ID3v2 tag, at the metadata pointer: the last thing in the file
// Every chunk size counts its own 12-byte header.
//
// The tag sits at the end, so it can grow and shrink without the audio
// moving; a new tag that keeps the old one's length (its padding takes up
// the difference, as any ID3 tag's does) leaves the file's length as it
// is, and the update is then made in place.

#include "dsf_file.h"

#include <cstring>
#include <string>
#include <vector>

#include "tags/id3v2/id3v2_embedded.h"
#include "model/document.h"
#include "formats/format.h"
#include "mirelune_id3.h"
#include "io/file_io.h"
#include "base/bytes.h"

namespace mirelune::lossless {
namespace {

constexpr uint64_t dsd_chunk_size = 28;
constexpr uint64_t chunk_header = 12;
constexpr uint64_t fmt_body = 40;

uint64_t load_le64(const uint8_t* p) {
  return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32;
}

void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, uint32_t(v));
  store_le32(p + 4, uint32_t(v >> 32));
}

struct fmt_info {
  bool present = false;
  uint32_t version = 0, format_id = 0, channels = 0, rate = 0, bits = 0;
  uint64_t samples = 0;
};

struct dsf_file {
  uint64_t declared = 0;  // the file's size as the DSD chunk states it
  uint64_t pointer = 0;   // to the metadata, 0 when there is none
  fmt_info fmt;
  uint64_t data_end = 0;            // past the data chunk; 0 when none was found
  uint64_t tag_off = 0, tag_len = 0;  // the metadata stretch, to the file's end
  std::string damage;               // the first thing that is not as it should be
};

bool is_id(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

bool printable_id(const uint8_t* p) {
  for (int i = 0; i < 4; i++)
    if (p[i] < 0x20 || p[i] > 0x7e) return false;
  return true;
}

// v * num / den, rounded to nearest; -1 when den is 0 or the result does
// not fit.
int64_t scale(uint64_t v, uint64_t num, uint64_t den) {
  if (den == 0) return -1;
  unsigned __int128 r = (static_cast<unsigned __int128>(v) * num + den / 2) / den;
  return r > INT64_MAX ? -1 : int64_t(r);
}

// Walks the chunk headers of an image, telling `need` of each range before
// reading it (a sparse image fetches it first). false only when `need`
// fails.
template <class Need>
bool walk(const uint8_t* d, uint64_t len, Need&& need, dsf_file* f) {
  if (!need(0, dsd_chunk_size)) return false;
  auto note = [&](std::string why) {
    if (f->damage.empty()) f->damage = std::move(why);
  };
  const uint64_t own = load_le64(d + 4);
  f->declared = load_le64(d + 12);
  f->pointer = load_le64(d + 20);
  if (own != dsd_chunk_size) note("DSD chunk of " + std::to_string(own) + " bytes, not 28");
  uint64_t pos = dsd_chunk_size;
  while (pos + chunk_header <= len) {
    if (!need(pos, chunk_header)) return false;
    const uint8_t* h = d + pos;
    const uint64_t size = load_le64(h + 4);
    const std::string id(reinterpret_cast<const char*>(h), 4);
    if (!printable_id(h)) {
      note("no chunk header at offset " + std::to_string(pos));
      break;
    }
    if (size < chunk_header) {
      note("chunk '" + id + "' of " + std::to_string(size) + " bytes");
      break;
    }
    const bool cut = size > len - pos;
    if (is_id(h, "fmt ") && !f->fmt.present) {
      if (size < chunk_header + fmt_body || cut) {
        note("fmt chunk of " + std::to_string(size) + " bytes");
        break;
      }
      if (!need(pos + chunk_header, fmt_body)) return false;
      cursor c(h + chunk_header, size_t(fmt_body));
      fmt_info& m = f->fmt;
      m.version = c.le32();
      m.format_id = c.le32();
      c.le32();  // the channel type: the layout, which the count says enough of
      m.channels = c.le32();
      m.rate = c.le32();
      m.bits = c.le32();
      m.samples = uint64_t{c.le32()} | uint64_t{c.le32()} << 32;
      m.present = c.ok();
    }
    if (is_id(h, "data")) {
      // Read as far as it goes; the audio properties come from fmt.
      if (cut) note("chunk 'data' runs past the end of the file");
      f->data_end = cut ? len : pos + size;
      break;
    }
    if (cut) {
      note("chunk '" + id + "' runs past the end of the file");
      break;
    }
    pos += size;  // fmt, or a chunk of another kind: walked past, kept
  }
  if (!f->fmt.present) note("no fmt chunk");
  if (!f->data_end) note("no data chunk");
  if (f->pointer) {
    if (f->data_end && f->pointer < f->data_end) {
      note("metadata pointer " + std::to_string(f->pointer) + " points into the audio");
    } else if (f->pointer >= len) {
      note("metadata pointer " + std::to_string(f->pointer) + " lies past the end of the file");
    } else {
      if (!need(f->pointer, 10)) return false;
      if (len - f->pointer >= 10 && std::memcmp(d + f->pointer, "ID3", 3) == 0) {
        f->tag_off = f->pointer;
        f->tag_len = len - f->pointer;
      } else {
        note("no ID3v2 tag at the metadata pointer");
      }
    }
  }
  // Nothing but the tag follows the audio.
  const uint64_t body_end = f->tag_len ? f->tag_off : len;
  if (f->data_end && f->data_end < body_end)
    note("stray bytes after the data chunk");
  if (f->declared != len)
    note("DSD chunk says " + std::to_string(f->declared) + " bytes, the file has " + std::to_string(len));
  return true;
}

void walk_image(const uint8_t* d, uint64_t len, dsf_file* f) {
  walk(d, len, [](uint64_t, uint64_t) { return true; }, f);
}

void fill_audio(const fmt_info& m, audio_info* a) {
  if (!m.present) return;
  if (m.format_id == 0) a->codec = "dsd";
  if (m.rate) a->sample_rate = m.rate;
  if (m.channels) a->channels = int(m.channels);
  // Eight bits a sample only orders each byte's bits the other way round:
  // every sample is one bit.
  if (m.bits == 1 || m.bits == 8) a->bits_per_sample = 1;
  if (m.samples <= uint64_t{INT64_MAX}) a->samples = int64_t(m.samples);
  a->duration_ms = scale(m.samples, 1000, m.rate);
  if (m.rate && m.channels) a->bitrate_kbps = scale(m.rate, m.channels, 1000);
}

int refuse(const std::string& why) {
  id3_set_error("cannot update: %s", why.c_str());
  return -1;
}

}  // namespace

// ---- the DSF side of the lossless family ----------------------------------------------------

bool dsf_is(const uint8_t* data, uint64_t len) {
  return len >= dsd_chunk_size && std::memcmp(data, "DSD ", 4) == 0;
}

bool dsf_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  dsf_file f;
  if (!walk(src.data(), src.size(), [&](uint64_t off, uint64_t n) { return src.fetch(off, n); }, &f))
    return false;
  return embedded_id3_fetch(src, f.tag_off, f.tag_len, scope, want_picture);
}

int dsf_id3_major(const uint8_t* data, uint64_t len) {
  if (!dsf_is(data, len)) return 0;
  dsf_file f;
  walk_image(data, len, &f);
  return f.tag_len ? embedded_id3_major(data + f.tag_off, f.tag_len) : 0;
}

int dsf_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  if (!doc || !data || !dsf_is(data, len)) {
    id3_set_error("not a DSF file");
    return -1;
  }
  dsf_file f;
  walk_image(data, len, &f);
  doc->format = "dsf";
  std::string id3_damage;
  if (embedded_id3_read(data + f.tag_off, f.tag_len, doc, want_picture, &id3_damage) != 0) return -1;
  std::string damage = f.damage;
  if (damage.empty() && !id3_damage.empty()) damage = "id3: " + id3_damage;
  if (!damage.empty()) tag_writer{doc}.text("damage", damage);
  fill_audio(f.fmt, &doc->audio);
  doc->has_audio = true;
  return 0;
}

int dsf_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan) {
  if (!plan || !data || !dsf_is(data, len)) {
    id3_set_error("not a DSF file");
    return -1;
  }
  dsf_file f;
  walk_image(data, len, &f);
  if (!f.damage.empty()) return refuse("damaged file: " + f.damage);

  // Its ID3v2 tag is its only tag: a strip takes it, and strip_id3
  // would do no other.
  if (changes.options.strip_id3 && !changes.options.strip)
    return refuse("strip_id3 is for an ID3 tag beside another tag; options.strip removes the ID3v2 tag "
                  "of a DSF file, its only tag");
  std::vector<uint8_t> tag;
  bool changed = false;
  if (embedded_id3_plan(data + f.tag_off, f.tag_len, len, changes, false, &tag, &changed, plan) != 0)
    return -1;
  if (!changed) {
    plan->head.assign(data, data + len);
    plan->keep_from = plan->keep_to = len;
    plan->trailer.clear();
    plan->unchanged = true;
    return 0;
  }
  // The audio ends where the old tag began (or the file, without one); the
  // new tag follows it.
  const uint64_t body_end = f.tag_len ? f.tag_off : len;
  plan->head.assign(data, data + dsd_chunk_size);
  store_le64(plan->head.data() + 12, body_end + tag.size());
  store_le64(plan->head.data() + 20, tag.empty() ? 0 : body_end);
  plan->keep_from = dsd_chunk_size;
  plan->keep_to = body_end;
  plan->trailer = std::move(tag);
  plan->unchanged = false;
  return 0;
}

}  // namespace mirelune::lossless
