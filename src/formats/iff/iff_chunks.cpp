// WAV (RIFF, RF64) and AIFF/AIFF-C chunks for the lossless family: the
// chunk list walked header by header, the ID3v2 tag of an "id3 "/"ID3 "
// chunk read and written through the ID3 code, RIFF LIST/INFO texts read
// into the common keys, the audio properties of "fmt "/COMM, and the new
// chunk list of an update, in which every chunk it does not change is kept
// byte for byte and the audio is never looked at.
//
//   WAV:  "RIFF" size(LE32) "WAVE" | id size(LE32) body [pad] | ...
//   RF64: "RF64" FFFFFFFF "WAVE" | "ds64" riff(LE64) data(LE64) frames(LE64)
//         ... ; a 32-bit size of FFFFFFFF defers to the ds64 one
//   AIFF: "FORM" size(BE32) "AIFF"/"AIFC" | id size(BE32) body [pad] | ...
// A chunk of odd size is followed by one pad byte, outside its size; the
// outer size counts everything after its own 8 bytes.
//
// LIST/INFO: "LIST" size "INFO" | id size text NUL [pad] | ...
// COMM: channels(16) frames(32) bits(16) rate(80-bit extended)
//       [AIFF-C: compression type(4) name(pascal string)]
// fmt : tag(16) channels(16) rate(32) bytes/s(32) align(16) bits(16)
//       [size(16) valid bits(16) mask(32) sub-format GUID, tag in its
//       first two bytes]

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/bytes.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"
#include "model/vocabulary.h"
#include "mirelune_id3.h"

namespace mirelune::lossless {
namespace {

enum class container { riff, rf64, aiff, aifc };

struct chunk {
  std::string id;
  uint64_t off = 0;   // the header
  uint64_t size = 0;  // the body, as stated (RF64: from ds64 where deferred)
  uint64_t body() const { return off + 8; }
  uint64_t end() const { return off + 8 + size + (size & 1); }
};

struct riff_file {
  container kind = container::riff;
  bool big = false;           // AIFF: sizes big-endian
  uint64_t declared = 0;      // the length the outer size gives the file
  std::vector<chunk> chunks;  // in file order, up to the first damage
  std::string damage;         // what ended the walk early, or a size that lies
  int id3 = -1, info = -1, audio = -1, format = -1;
};

bool printable_id(const uint8_t* p) {
  for (int i = 0; i < 4; i++)
    if (p[i] < 0x20 || p[i] > 0x7e) return false;
  return true;
}

bool is_riff(const uint8_t* d, uint64_t n) {
  return n >= 12 && (std::memcmp(d, "RIFF", 4) == 0 || std::memcmp(d, "RF64", 4) == 0) &&
         std::memcmp(d + 8, "WAVE", 4) == 0;
}

bool is_aiff(const uint8_t* d, uint64_t n) {
  return n >= 12 && std::memcmp(d, "FORM", 4) == 0 &&
         (std::memcmp(d + 8, "AIFF", 4) == 0 || std::memcmp(d + 8, "AIFC", 4) == 0);
}

uint32_t load_le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

uint64_t load_le64(const uint8_t* p) {
  return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32;
}

// Walks the chunk headers of an image, telling `need` of each range before
// reading it (a sparse image fetches it first): the headers, the ds64 body
// and the first four bytes of every LIST. false only when `need` fails.
template <class Need>
bool walk(const uint8_t* d, uint64_t len, Need&& need, riff_file* f) {
  if (!need(0, 12)) return false;
  f->big = is_aiff(d, len);
  f->kind = f->big ? (std::memcmp(d + 8, "AIFC", 4) == 0 ? container::aifc : container::aiff)
            : std::memcmp(d, "RF64", 4) == 0 ? container::rf64
                                             : container::riff;
  auto size32 = [&](const uint8_t* p) { return f->big ? load_be(p, 4) : load_le32(p); };
  f->declared = uint64_t{size32(d + 4)} + 8;
  uint64_t rf64_data = 0;
  bool have_ds64 = false;
  uint64_t pos = 12;
  // A header that names a chunk lying within the file.
  auto sound = [&](uint64_t at) {
    return at + 8 <= len && printable_id(d + at) && at + 8 + size32(d + at + 4) <= len;
  };
  bool skipped_pad = false;
  while (pos + 8 <= len) {
    const bool after_odd = !f->chunks.empty() && (f->chunks.back().size & 1);
    if (!need(after_odd ? pos - 1 : pos, after_odd ? 9 : 8)) return false;
    // An odd chunk whose pad byte is missing puts the next header one byte
    // early: say so rather than "not a chunk", and walk on from there so
    // that what follows still reads.
    if (!skipped_pad && after_odd && !sound(pos) && sound(pos - 1)) {
      if (f->damage.empty()) f->damage = "chunk '" + f->chunks.back().id + "' of odd size has no pad byte";
      pos--;
      skipped_pad = true;
      continue;
    }
    skipped_pad = false;
    const uint8_t* h = d + pos;
    if (!printable_id(h)) {
      f->damage = "no chunk header at offset " + std::to_string(pos);
      break;
    }
    chunk c;
    c.id.assign(reinterpret_cast<const char*>(h), 4);
    c.off = pos;
    c.size = size32(h + 4);
    if (f->kind == container::rf64 && c.size == 0xffffffff && have_ds64 && c.id == "data")
      c.size = rf64_data;
    // Compared as lengths: an RF64 size has 64 bits and must not wrap.
    if (c.size > len - c.body()) {
      if (f->damage.empty()) f->damage = "chunk '" + c.id + "' runs past the end of the file";
      break;
    }
    if (f->kind == container::rf64 && c.id == "ds64" && f->chunks.empty() && c.size >= 24) {
      if (!need(c.body(), 24)) return false;
      f->declared = load_le64(d + c.body()) + 8;
      rf64_data = load_le64(d + c.body() + 8);
      have_ds64 = true;
    }
    if (c.id == "LIST" && c.size >= 4) {
      if (!need(c.body(), 4)) return false;
      if (f->info < 0 && !f->big && std::memcmp(d + c.body(), "INFO", 4) == 0)
        f->info = int(f->chunks.size());
    }
    const int index = int(f->chunks.size());
    if (f->id3 < 0 && (c.id == "id3 " || c.id == "ID3 ")) f->id3 = index;
    if (f->audio < 0 && c.id == (f->big ? "SSND" : "data")) f->audio = index;
    if (f->format < 0 && c.id == (f->big ? "COMM" : "fmt ")) f->format = index;
    f->chunks.push_back(c);
    if (c.size + (c.size & 1) > len - c.body()) {
      if (f->damage.empty()) f->damage = "chunk '" + c.id + "' of odd size has no pad byte";
      break;
    }
    pos = c.end();
  }
  if (f->kind == container::rf64 && !have_ds64 && f->damage.empty())
    f->damage = "RF64 file without a ds64 chunk";
  if (f->damage.empty() && pos != len && pos + 8 > len)
    f->damage = "stray bytes after the last chunk";
  if (f->damage.empty() && f->declared != len)
    f->damage = std::string(f->big ? "FORM" : "RIFF") + " size says " +
                std::to_string(f->declared) + " bytes, the file has " + std::to_string(len);
  return true;
}

void walk_image(const uint8_t* d, uint64_t len, riff_file* f) {
  walk(d, len, [](uint64_t, uint64_t) { return true; }, f);
}

// ---- LIST/INFO ---------------------------------------------------------------------

// The common key an INFO id or an AIFF text chunk holds: the vocabulary
// table's INFO and AIFF columns. The keys are literals, so their text
// outlives every caller.
const char* aiff_key_of(const std::string& id) {
  for (const vocabulary_row& r : vocabulary_table())
    if (r.aiff && id == r.aiff) return r.key.data();
  return nullptr;
}

// ITRK, or IPRT as ffmpeg and others write it: "n" or "n/total".
bool track_id(const std::string& id) { return id == "ITRK" || id == "IPRT"; }

const char* info_key_of(const std::string& id) {
  for (const vocabulary_row& r : vocabulary_table())
    for (const char* info : r.info)
      if (info && id == info) return r.key.data();
  return nullptr;
}

struct info_item {
  std::string id;
  uint64_t off = 0, size = 0;  // the sub-chunk's header and stated size
  uint64_t stored = 0;         // its bytes in the list, pad byte included
  std::string text;            // UTF-8
};

// INFO texts have no stated encoding: UTF-8 where they are valid UTF-8
// (ffmpeg writes it), else Latin-1 (what older Windows tools wrote), or
// the legacy code page a read names.
std::string info_text(const uint8_t* p, uint64_t n) {
  while (n > 0 && p[n - 1] == 0) n--;
  return utf8_or_latin1({reinterpret_cast<const char*>(p), size_t(n)});
}

// The sub-chunks of the INFO list; `damage` when one runs past the list.
std::vector<info_item> info_items(const uint8_t* d, const chunk& list, std::string* damage) {
  std::vector<info_item> out;
  uint64_t pos = list.body() + 4;
  const uint64_t end = list.body() + list.size;
  while (pos + 8 <= end) {
    info_item it;
    it.id.assign(reinterpret_cast<const char*>(d + pos), 4);
    it.off = pos;
    it.size = load_le32(d + pos + 4);
    if (!printable_id(d + pos) || pos + 8 + it.size > end) {
      *damage = "INFO item past its list";
      break;
    }
    it.text = info_text(d + pos + 8, it.size);
    it.stored = std::min(8 + it.size + (it.size & 1), end - pos);
    pos += 8 + it.size + (it.size & 1);
    out.push_back(std::move(it));
  }
  return out;
}

// Chunks that hold nothing but room.
bool is_junk(const std::string& id) { return id == "JUNK" || id == "junk" || id == "PAD "; }

// A JUNK chunk of `n` zero bytes (n even).
std::vector<uint8_t> junk_chunk(uint64_t n) {
  std::vector<uint8_t> out = {'J', 'U', 'N', 'K', 0, 0, 0, 0};
  store_le32(out.data() + 4, uint32_t(n));
  out.resize(out.size() + size_t(n), 0);
  return out;
}

// The room a LIST/INFO that outgrows its own gets for the next update.
constexpr uint64_t info_room = 1024;

void append_item(std::vector<uint8_t>& out, const std::string& id, const std::string& text,
                 size_t extra_nuls = 0) {
  const size_t n = text.size() + 1 + extra_nuls;  // with its NUL, as writers do
  out.insert(out.end(), id.begin(), id.end());
  uint8_t h[4];
  store_le32(h, uint32_t(n));
  out.insert(out.end(), h, h + 4);
  out.insert(out.end(), text.begin(), text.end());
  out.resize(out.size() + 1 + extra_nuls, 0);
  if (n & 1) out.push_back(0);
}

// ---- audio properties --------------------------------------------------------------

// An 80-bit IEEE extended number, as AIFF gives the sample rate; 0 when
// not a finite positive number.
double extended(const uint8_t* p) {
  const int exp = int(load_be(p, 2) & 0x7fff);
  const uint64_t mant = load_be64(p + 2);
  if ((p[0] & 0x80) || exp == 0x7fff || mant == 0) return 0;
  return std::ldexp(double(mant), exp - 16383 - 63);
}

int64_t rounded(double v) { return int64_t(std::llround(v)); }

std::string wav_codec(uint32_t tag) {
  switch (tag) {
    case 1: return "pcm";
    case 3: return "float";
    case 6: return "alaw";
    case 7: return "ulaw";
    case 0x55: return "mp3";
    default: {
      char s[8];
      std::snprintf(s, sizeof s, "0x%04x", unsigned(tag));
      return s;
    }
  }
}

void wav_audio(const uint8_t* d, const riff_file& f, audio_info* a) {
  if (f.format < 0 || f.chunks[size_t(f.format)].size < 16) return;
  const chunk& c = f.chunks[size_t(f.format)];
  const uint8_t* p = d + c.body();
  uint32_t tag = load_le16(p);
  const int channels = int(load_le16(p + 2));
  const uint32_t rate = load_le32(p + 4), byte_rate = load_le32(p + 8);
  const uint32_t align = load_le16(p + 12);
  int bits = int(load_le16(p + 14));
  if (tag == 0xfffe && c.size >= 40) {
    a->profile = "extensible";
    const int valid = int(load_le16(p + 18));
    if (valid) bits = valid;
    tag = load_le16(p + 24);
  }
  a->codec = wav_codec(tag);
  if (rate) a->sample_rate = rate;
  if (channels) a->channels = channels;
  const bool linear = tag == 1 || tag == 3 || tag == 6 || tag == 7;
  if (linear && bits) a->bits_per_sample = bits;
  if (byte_rate) a->bitrate_kbps = rounded(byte_rate * 8.0 / 1000);
  if (f.audio < 0) return;
  const uint64_t bytes = f.chunks[size_t(f.audio)].size;
  if (linear && align && rate) {
    a->samples = int64_t(bytes / align);
    a->duration_ms = rounded(double(bytes / align) * 1000.0 / rate);
  } else if (byte_rate) {
    a->duration_ms = rounded(double(bytes) * 1000.0 / byte_rate);
  }
}

void aiff_audio(const uint8_t* d, const riff_file& f, audio_info* a) {
  if (f.format < 0 || f.chunks[size_t(f.format)].size < 18) return;
  const chunk& c = f.chunks[size_t(f.format)];
  const uint8_t* p = d + c.body();
  const int channels = int(load_be(p, 2));
  const uint32_t frames = load_be(p + 2, 4);
  const int bits = int(load_be(p + 6, 2));
  const double rate = extended(p + 8);
  std::string codec = "pcm";
  bool linear = true;
  if (f.kind == container::aifc && c.size >= 22) {
    const std::string type = utf8_clean({reinterpret_cast<const char*>(p + 18), 4});
    a->profile = type;
    static constexpr std::string_view pcm[] = {"NONE", "twos", "sowt", "raw ", "in24", "in32", "lpcm"};
    if (std::find(std::begin(pcm), std::end(pcm), type) != std::end(pcm)) {
      codec = "pcm";
    } else if (type == "fl32" || type == "FL32" || type == "fl64" || type == "FL64") {
      codec = "float";
    } else if (type == "ulaw" || type == "ULAW") {
      codec = "ulaw";
    } else if (type == "alaw" || type == "ALAW") {
      codec = "alaw";
    } else {
      codec = type;
      while (!codec.empty() && codec.back() == ' ') codec.pop_back();
      linear = false;
    }
  }
  a->codec = codec;
  if (channels) a->channels = channels;
  if (rate > 0) a->sample_rate = rounded(rate);
  if (linear && bits) a->bits_per_sample = bits;
  a->samples = frames;
  if (rate > 0) a->duration_ms = rounded(frames * 1000.0 / rate);
  if (linear && rate > 0 && channels && bits) {
    // What one second of those frames takes, as stored.
    const int width = codec == "ulaw" || codec == "alaw" ? 8 : bits;
    a->bitrate_kbps = rounded(rate * channels * width / 1000.0);
  }
}

// ---- the whole file -----------------------------------------------------------------

const char* container_name(container k) {
  switch (k) {
    case container::riff: return "riff";
    case container::rf64: return "rf64";
    case container::aiff: return "aiff";
    case container::aifc: return "aifc";
  }
  return "";
}

// A zero-length image for a file without an ID3 chunk.
const uint8_t no_bytes[1] = {0};

const uint8_t* id3_body(const uint8_t* d, const riff_file& f, uint64_t* n) {
  if (f.id3 < 0) {
    *n = 0;
    return no_bytes;
  }
  const chunk& c = f.chunks[size_t(f.id3)];
  *n = c.size;
  return d + c.body();
}

int refuse(const std::string& why) {
  id3_set_error("cannot update: %s", why.c_str());
  return -1;
}

void put_le_or_be(uint8_t* p, uint32_t v, bool big) {
  if (big) store_be(p, v, 4);
  else store_le32(p, v);
}

}  // namespace

// ---- the WAV/AIFF side of the lossless family ------------------------------------------

bool riff_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  const uint8_t* d = src.data();
  riff_file f;
  if (!walk(d, src.size(), [&](uint64_t off, uint64_t n) { return src.fetch(off, n); }, &f))
    return false;
  if (scope == fetch_scope::everything && f.damage.empty()) {
    // Everything but the audio: the planner copies those bytes.
    if (f.audio < 0) return src.fetch_all();
    const chunk& a = f.chunks[size_t(f.audio)];
    return src.fetch(0, a.body()) && src.fetch(a.end(), src.size() - a.end());
  }
  if (f.format >= 0) {
    const chunk& c = f.chunks[size_t(f.format)];
    if (!src.fetch(c.body(), std::min<uint64_t>(c.size, 64))) return false;
  }
  if (f.info >= 0) {
    const chunk& c = f.chunks[size_t(f.info)];
    if (!src.fetch(c.body(), c.size)) return false;
  }
  for (const chunk& c : f.chunks)
    if (f.big && aiff_key_of(c.id) && !src.fetch(c.body(), c.size)) return false;
  if (f.id3 >= 0) {
    const chunk& c = f.chunks[size_t(f.id3)];
    if (!id3_fetch_tag(src, c.body(), c.size, scope, want_picture)) return false;
  }
  return true;
}

int riff_id3_major(const uint8_t* data, uint64_t len) {
  riff_file f;
  walk_image(data, len, &f);
  uint64_t n = 0;
  const uint8_t* p = id3_body(data, f, &n);
  return n >= 10 && std::memcmp(p, "ID3", 3) == 0 ? p[3] : 0;
}

int riff_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  if (!doc || !data || !(is_riff(data, len) || is_aiff(data, len))) {
    id3_set_error("not a WAV or AIFF file");
    return -1;
  }
  riff_file f;
  walk_image(data, len, &f);
  doc->format = f.big ? "aiff" : "wav";

  // The ID3 chunk's tag: an ID3v2 tag alone, nothing after it.
  uint64_t n = 0;
  const uint8_t* body = id3_body(data, f, &n);
  document id3;
  if (id3_read_tag(body, n, &id3, want_picture) != 0) return -1;
  std::string damage = f.damage;
  for (const tag_member& m : id3.tag) {
    if (m.name == "kind" || m.name == "bytes" || m.name == "padding" || m.name == "plain_sizes")
      doc->tag.push_back(m);
    if (m.name == "damage" && damage.empty()) damage = "id3: " + m.text;
  }
  const tag_writer tag{doc};
  tag.text("container", container_name(f.kind));
  if (f.id3 >= 0) tag.text("chunk", f.chunks[size_t(f.id3)].id);
  tag.flag("info", f.info >= 0);

  doc->tags = std::move(id3.tags);
  doc->native = std::move(id3.native);
  doc->pictures = std::move(id3.pictures);
  doc->has_chapters = id3.has_chapters;
  doc->chapters = std::move(id3.chapters);
  doc->toc = std::move(id3.toc);
  doc->synced_lyrics = std::move(id3.synced_lyrics);

  // INFO texts: a common key the ID3 tag lacks takes its value from there;
  // every other item shows under "INFO:ID".
  field_index tags(&doc->tags), native(&doc->native);
  const size_t id3_keys = doc->tags.size();
  auto from_id3 = [&](const char* key) {
    const field* x = tags.find(key);
    return x && size_t(x - doc->tags.data()) < id3_keys;
  };
  if (f.info >= 0) {
    std::string info_damage;
    std::vector<info_item> items = info_items(data, f.chunks[size_t(f.info)], &info_damage);
    if (damage.empty() && !info_damage.empty()) damage = info_damage;
    for (const info_item& it : items) {
      const char* key = info_key_of(it.id);
      if (!key) {
        native.at("INFO:" + it.id).values.push_back(it.text);
        continue;
      }
      if (it.text.empty()) continue;
      if (track_id(it.id)) {
        // "n/total", as the ID3 frame has it.
        const size_t slash = it.text.find('/');
        const std::string num = it.text.substr(0, slash);
        const std::string total = slash == std::string::npos ? "" : it.text.substr(slash + 1);
        if (!num.empty() && !tags.find("tracknumber")) tags.at("tracknumber").values = {num};
        if (!total.empty() && !tags.find("totaltracks")) tags.at("totaltracks").values = {total};
        continue;
      }
      if (from_id3(key)) continue;
      tags.at(key).values.push_back(it.text);
    }
  }
  // AIFF's NAME, AUTH, ANNO and "(c) " chunks likewise.
  if (f.big) {
    for (const chunk& c : f.chunks) {
      const char* key = aiff_key_of(c.id);
      if (!key) continue;
      const std::string t = info_text(data + c.body(), c.size);
      if (t.empty() || from_id3(key)) continue;
      tags.at(key).values.push_back(t);
    }
  }
  if (!damage.empty()) tag.text("damage", damage);

  if (f.big) aiff_audio(data, f, &doc->audio);
  else wav_audio(data, f, &doc->audio);
  doc->has_audio = true;
  return 0;
}

int riff_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                     head_plan* plan) {
  if (!plan || !data || !(is_riff(data, len) || is_aiff(data, len))) {
    id3_set_error("not a WAV or AIFF file");
    return -1;
  }
  riff_file f;
  walk_image(data, len, &f);
  if (f.kind == container::rf64) return refuse("RF64 files are read-only");
  if (!f.damage.empty()) return refuse("damaged file: " + f.damage);
  const update_options& o = changes.options;
  if (o.strip_id3)
    return refuse("strip_id3 is for an ID3 tag beside another tag; options.strip removes every tag of a "
                  "WAV or AIFF file");
  // A strip takes the ID3 chunks, the INFO list and the AIFF text chunks;
  // the changes beside it go into a new ID3 chunk.
  const bool strip = o.strip;

  // INFO changes: native "INFO:ID" names, and the common keys INFO holds.
  std::vector<info_item> items;
  if (f.info >= 0) {
    std::string info_damage;
    items = info_items(data, f.chunks[size_t(f.info)], &info_damage);
    if (!info_damage.empty()) return refuse("damaged file: " + info_damage);
  }
  change_set id3_changes = changes;
  id3_changes.native.clear();
  id3_changes.options.id3v1 = id3v1_mode::keep;
  std::vector<field_change> info_native;
  for (const field_change& c : changes.native) {
    if (c.key.rfind("INFO:", 0) != 0) {
      id3_changes.native.push_back(c);
      continue;
    }
    const std::string id = c.key.substr(5);
    if (f.big) return refuse("AIFF files have no INFO list: " + c.key);
    if (id.size() != 4 || !printable_id(reinterpret_cast<const uint8_t*>(id.data())))
      return refuse("not an INFO id: " + c.key);
    if (info_key_of(id)) return refuse("native field " + c.key + " is set through tags (" + info_key_of(id) + ")");
    info_native.push_back(c);
  }

  // The track number and total share one ID3 frame: when one changes and
  // the tag lacks the other, the other comes along from INFO, as it shows.
  if (!items.empty() && !strip) {
    uint64_t n = 0;
    const uint8_t* body = id3_body(data, f, &n);
    document id3;
    if (id3_read_tag(body, n, &id3, -1) != 0) return -1;
    auto in = [](const std::vector<field_change>& list, const char* key) {
      return std::any_of(list.begin(), list.end(), [&](const field_change& c) { return c.key == key; });
    };
    auto in_tag = [&](const char* key) {
      return std::any_of(id3.tags.begin(), id3.tags.end(), [&](const field& x) { return x.key == key; });
    };
    for (const info_item& it : items) {
      if (!track_id(it.id) || it.text.empty()) continue;
      const size_t slash = it.text.find('/');
      const std::string parts[2] = {it.text.substr(0, slash),
                                    slash == std::string::npos ? "" : it.text.substr(slash + 1)};
      const char* keys[2] = {"tracknumber", "totaltracks"};
      for (int k = 0; k < 2; k++)
        if (in(changes.tags, keys[1 - k]) && !in(changes.tags, keys[k]) && !in_tag(keys[k]) &&
            !parts[k].empty())
          id3_changes.tags.push_back({keys[k], false, {parts[k]}});
      break;
    }
  }

  // The ID3 chunk's new tag, planned as an MP3's tag is; a tag that gets
  // fresh padding gets it for the whole file's size, as any other tag.
  uint64_t old_n = 0;
  const uint8_t* old_body = id3_body(data, f, &old_n);
  head_plan tp;
  if (id3_plan_tag(old_body, old_n, id3_changes, &tp) != 0) return -1;
  plan->closer = std::move(tp.closer);
  plan->notes = std::move(tp.notes);
  plan->chapters_written = tp.chapters_written;
  plan->chapters_shown = std::move(tp.chapters_shown);
  plan->toc_shown = std::move(tp.toc_shown);
  plan->synced_written = tp.synced_written;
  std::vector<uint8_t> new_body;
  bool id3_changed = !tp.unchanged;
  if (id3_changed) {
    const bool refreshed = f.id3 < 0 || tp.head.size() != tp.keep_from;
    if (refreshed && !tp.head.empty() && o.padding < 0) {
      // Of even length, so that the chunk needs no pad byte and a rewrite
      // can grow it for block sharing.
      const uint64_t extra = fresh_padding(len) - fresh_padding(old_n);
      const uint64_t n = tp.head.size() + extra + (tp.keep_to - tp.keep_from) + tp.trailer.size();
      mp3_grow_padding(&tp, extra + (n & 1));
    }
    new_body = tp.head;
    new_body.insert(new_body.end(), old_body + tp.keep_from, old_body + tp.keep_to);
    new_body.insert(new_body.end(), tp.trailer.begin(), tp.trailer.end());
    if (f.id3 < 0 && new_body.empty()) id3_changed = false;
  }
  if (new_body.size() > 0xfffffff0u) return refuse("tag too large for a chunk");

  // The INFO list's new items: a common key it holds follows the key (the
  // new value, or gone with it); native INFO items as asked.
  struct new_item {
    std::string id, text;
    int old = -1;  // an item kept byte for byte, by its index in `items`
  };
  bool info_changed = false;
  std::vector<new_item> new_items;
  auto changed_key = [&](const std::string& key) -> const field_change* {
    for (const field_change& c : changes.tags)
      if (c.key == key) return &c;
    return nullptr;
  };
  auto changed_native = [&](const std::string& id) -> const field_change* {
    for (const field_change& c : info_native)
      if (c.key.substr(5) == id) return &c;
    return nullptr;
  };
  for (const field_change& c : info_native)
    if (c.values.size() > 1) return refuse("an INFO item holds one text: " + c.key);
  std::vector<std::string> done;  // native ids written
  if (strip) info_changed = f.info >= 0;
  for (size_t i = 0; !strip && i < items.size(); i++) {
    const info_item& it = items[i];
    const char* key = info_key_of(it.id);
    std::string text;
    bool rewrite = false, drop = false;
    if (key && track_id(it.id)) {
      const field_change* n = changed_key("tracknumber");
      const field_change* t = changed_key("totaltracks");
      if (n || t) {
        rewrite = true;
        const size_t slash = it.text.find('/');
        std::string num = it.text.substr(0, slash);
        std::string total = slash == std::string::npos ? "" : it.text.substr(slash + 1);
        if (n) num = n->remove || n->values.empty() ? "" : n->values[0];
        if (t) total = t->remove || t->values.empty() ? "" : t->values[0];
        drop = num.empty();
        text = total.empty() ? num : num + "/" + total;
      }
    } else if (key) {
      if (const field_change* c = changed_key(key)) {
        rewrite = true;
        drop = c->remove || c->values.empty();
        for (size_t v = 0; !drop && v < c->values.size(); v++) text += (v ? "; " : "") + c->values[v];
      }
    } else if (const field_change* c = changed_native(it.id)) {
      // A second item of the id goes: the key holds one text.
      rewrite = true;
      drop = c->remove || c->values.empty() ||
             std::find(done.begin(), done.end(), it.id) != done.end();
      if (!drop) text = c->values[0];
      done.push_back(it.id);
    }
    if (!rewrite || (!drop && text == it.text)) {
      new_items.push_back({it.id, "", int(i)});
      continue;
    }
    info_changed = true;
    if (!drop) new_items.push_back({it.id, text, -1});
  }
  for (const field_change& c : info_native) {
    const std::string id = c.key.substr(5);
    if (std::find(done.begin(), done.end(), id) != done.end() || c.remove || c.values.empty())
      continue;
    info_changed = true;
    new_items.push_back({id, c.values[0], -1});
  }
  // AIFF's text chunks follow their keys as INFO does: the first of an id
  // takes the new text, the others go; a removed key takes them all.
  std::vector<int> text_state(f.chunks.size(), 0);  // 0 kept, 1 new text, 2 gone
  std::vector<std::string> text_new(f.chunks.size());
  bool text_changed = false;
  if (f.big) {
    std::vector<std::string> seen;
    for (size_t i = 0; i < f.chunks.size(); i++) {
      const char* key = aiff_key_of(f.chunks[i].id);
      if (key && strip) {
        text_state[i] = 2;
        text_changed = true;
        continue;
      }
      const field_change* c = key ? changed_key(key) : nullptr;
      if (!c) continue;
      const bool first = std::find(seen.begin(), seen.end(), f.chunks[i].id) == seen.end();
      seen.push_back(f.chunks[i].id);
      std::string t;
      for (size_t v = 0; v < c->values.size(); v++) t += (v ? "; " : "") + c->values[v];
      if (c->remove || c->values.empty() || !first) {
        text_state[i] = 2;
      } else if (t != info_text(data + f.chunks[i].body(), f.chunks[i].size)) {
        text_state[i] = 1;
        text_new[i] = t;
      } else {
        continue;
      }
      text_changed = true;
    }
  }
  bool extra_id3 = false;
  for (size_t i = 0; strip && i < f.chunks.size(); i++)
    extra_id3 |= int(i) != f.id3 && (f.chunks[i].id == "id3 " || f.chunks[i].id == "ID3 ");
  if (!id3_changed && !info_changed && !text_changed && !extra_id3) {
    plan->head.assign(data, data + len);
    plan->keep_from = plan->keep_to = len;
    plan->trailer.clear();
    plan->unchanged = true;
    return 0;
  }

  // The new INFO list; none when it is left empty.
  // The new INFO list, and what fills the room it leaves before the audio.
  // Its room is the old list and a JUNK chunk right after it. A list that
  // fits leaves the rest as JUNK (or, when that is less than a chunk
  // header, as more NULs after its last new text, which every reader stops
  // before), so the audio stays where it is; one that outgrows its room
  // moves the audio once and takes a JUNK chunk of room for the next time.
  std::vector<uint8_t> info_chunk, info_filler;
  int junk_used = -1;
  if (info_changed) {
    int last_new = -1;
    for (size_t i = 0; i < new_items.size(); i++)
      if (new_items[i].old < 0) last_new = int(i);
    auto build = [&](size_t extra) {
      std::vector<uint8_t> body = {'I', 'N', 'F', 'O'};
      for (size_t i = 0; i < new_items.size(); i++) {
        const new_item& n = new_items[i];
        if (n.old < 0) {
          append_item(body, n.id, n.text, int(i) == last_new ? extra : 0);
          continue;
        }
        // As stored, its pad byte with it; one the list lacks is added.
        const info_item& it = items[size_t(n.old)];
        body.insert(body.end(), data + it.off, data + it.off + it.stored);
        if (it.stored & 1) body.push_back(0);
      }
      std::vector<uint8_t> out;
      if (body.size() > 4) {
        out = {'L', 'I', 'S', 'T', 0, 0, 0, 0};
        store_le32(out.data() + 4, uint32_t(body.size()));
        out.insert(out.end(), body.begin(), body.end());
      }
      return out;
    };
    info_chunk = build(0);
    // Padding asked for leaves no room beyond the ID3 tag's: the list takes
    // what it needs.
    if (f.info >= 0 && (f.audio < 0 || f.info < f.audio) && o.padding < 0) {
      const chunk& list = f.chunks[size_t(f.info)];
      uint64_t room = list.end() - list.off;
      const size_t next = size_t(f.info) + 1;
      if (next < f.chunks.size() && is_junk(f.chunks[next].id)) {
        junk_used = int(next);
        room += f.chunks[next].end() - f.chunks[next].off;
      }
      const uint64_t need = info_chunk.size();
      if (need == room || need + 8 <= room) {
        if (need < room) info_filler = junk_chunk(room - need - 8);
      } else if (need < room && last_new >= 0) {
        info_chunk = build(size_t(room - need));
      } else {
        info_filler = junk_chunk(info_room);
      }
    }
  }

  // The new file: every chunk copied as it is but the ID3 and INFO ones;
  // a new INFO list or ID3 chunk goes last, after the audio, where adding
  // it never moves the audio.
  auto chunk_bytes = [&](const char* id, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out(id, id + 4);
    out.resize(8);
    put_le_or_be(out.data() + 4, uint32_t(body.size()), f.big);
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() & 1) out.push_back(0);
    return out;
  };
  std::vector<uint8_t> id3_chunk;
  if (id3_changed && !new_body.empty())
    id3_chunk = chunk_bytes(f.id3 >= 0 ? f.chunks[size_t(f.id3)].id.c_str() : f.big ? "ID3 " : "id3 ",
                            new_body);
  std::vector<uint8_t> head(data, data + 12), trailer;
  const int audio = f.audio;
  for (size_t i = 0; i < f.chunks.size(); i++) {
    const chunk& c = f.chunks[i];
    std::vector<uint8_t>& to = audio >= 0 && int(i) > audio ? trailer : head;
    if (int(i) == audio) {
      head.insert(head.end(), data + c.off, data + c.body());
      continue;
    }
    if (int(i) == f.id3 && id3_changed) {
      to.insert(to.end(), id3_chunk.begin(), id3_chunk.end());
      continue;
    }
    if (int(i) == f.info && info_changed) {
      to.insert(to.end(), info_chunk.begin(), info_chunk.end());
      to.insert(to.end(), info_filler.begin(), info_filler.end());
      continue;
    }
    if (int(i) == junk_used) continue;
    if (text_state[i] == 2) continue;
    // Only the first ID3 chunk is read; a strip takes the others too.
    if (strip && (c.id == "id3 " || c.id == "ID3 ")) continue;
    if (text_state[i] == 1) {
      const std::vector<uint8_t> t = chunk_bytes(c.id.c_str(), {text_new[i].begin(), text_new[i].end()});
      to.insert(to.end(), t.begin(), t.end());
      continue;
    }
    to.insert(to.end(), data + c.off, data + c.end());
  }
  std::vector<uint8_t>& last = audio >= 0 ? trailer : head;
  if (f.info < 0 && info_changed) last.insert(last.end(), info_chunk.begin(), info_chunk.end());
  if (f.id3 < 0 && id3_changed) last.insert(last.end(), id3_chunk.begin(), id3_chunk.end());

  uint64_t total = head.size() + trailer.size();
  if (audio >= 0) {
    const chunk& a = f.chunks[size_t(audio)];
    plan->keep_from = a.body();
    plan->keep_to = a.end();
    total += a.end() - a.body();
  } else {
    plan->keep_from = plan->keep_to = len;
  }
  if (total - 8 > 0xffffffffu) return refuse("file too large for a 32-bit size");
  put_le_or_be(head.data() + 4, uint32_t(total - 8), f.big);
  plan->head = std::move(head);
  plan->trailer = std::move(trailer);
  plan->unchanged = false;
  return 0;
}

bool riff_grow_padding(head_plan* plan, uint64_t extra) {
  std::vector<uint8_t>& h = plan->head;
  if (h.size() < 12 || (extra & 1)) return false;
  const bool big = std::memcmp(h.data(), "FORM", 4) == 0;
  auto size32 = [&](const uint8_t* p) { return big ? load_be(p, 4) : load_le32(p); };
  // An ID3 chunk in the head, holding one tag and its padding alone, takes
  // the bytes as more of its padding; else a JUNK chunk there as more room.
  for (uint64_t pos = 12; pos + 8 <= h.size();) {
    const uint8_t* c = h.data() + pos;
    const uint64_t size = size32(c + 4);
    const uint64_t body = pos + 8;
    if (!big && is_junk(std::string(reinterpret_cast<const char*>(c), 4)) && !(size & 1) &&
        body + size <= h.size()) {
      const uint64_t total = size32(h.data() + 4) + extra;
      if (size + extra > 0xffffffffu || total > 0xffffffffu) return false;
      h.insert(h.begin() + long(body + size), size_t(extra), uint8_t(0));
      put_le_or_be(h.data() + pos + 4, uint32_t(size + extra), big);
      put_le_or_be(h.data() + 4, uint32_t(total), big);
      plan->unchanged = false;
      return true;
    }
    if (std::memcmp(c, "id3 ", 4) == 0 || std::memcmp(c, "ID3 ", 4) == 0) {
      if (body + size > h.size() || size < 10 || (size & 1)) return false;
      head_plan tag;
      tag.head.assign(h.begin() + long(body), h.begin() + long(body + size));
      if (load_synchsafe(tag.head.data() + 6) + 10 != size) return false;
      if (!mp3_grow_padding(&tag, extra)) return false;
      const uint64_t total = size32(h.data() + 4) + extra;
      if (size + extra > 0xffffffffu || total > 0xffffffffu) return false;
      h.insert(h.begin() + long(body + size), size_t(extra), uint8_t(0));
      std::memcpy(h.data() + body, tag.head.data(), 10);
      put_le_or_be(h.data() + pos + 4, uint32_t(size + extra), big);
      put_le_or_be(h.data() + 4, uint32_t(total), big);
      plan->unchanged = false;
      return true;
    }
    pos = body + size + (size & 1);
  }
  return false;
}

}  // namespace mirelune::lossless
