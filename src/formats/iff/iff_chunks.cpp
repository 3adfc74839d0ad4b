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

#include "base/bytes.h"
#include "base/text.h"
#include "formats/format.h"
#include "formats/iff/iff_layout.h"
#include "io/file_io.h"
#include "model/document.h"
#include "model/vocabulary.h"
#include "mirelune_id3.h"

namespace mirelune::lossless {
namespace iff {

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

void append_item(std::vector<uint8_t>& out, const std::string& id, const std::string& text,
                 size_t extra_nuls) {
  const size_t n = text.size() + 1 + extra_nuls;  // with its NUL, as writers do
  out.insert(out.end(), id.begin(), id.end());
  uint8_t h[4];
  store_le32(h, uint32_t(n));
  out.insert(out.end(), h, h + 4);
  out.insert(out.end(), text.begin(), text.end());
  out.resize(out.size() + 1 + extra_nuls, 0);
  if (n & 1) out.push_back(0);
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

}  // namespace iff

using namespace iff;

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

  take_contents(std::move(id3), doc);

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

}  // namespace mirelune::lossless
