// DSDIFF files for the lossless family: the chunk list walked header by
// header, the ID3v2 tag of the top-level "ID3 " chunk (not in the format's
// own definition, but what foobar2000, TagLib and mutagen write) read and
// written through the ID3 code, the DIIN chunk's DITI and DIAR texts read
// into the title and artist, the audio properties of PROP and the sound
// data chunk, and the new chunk list of an update, in which every chunk it
// does not change is kept byte for byte and the audio is never looked at.
//
//   "FRM8" size(BE64) "DSD " | id size(BE64) body [pad] | ...
//   FVER  version(BE32)
//   PROP  "SND " | FS   rate(BE32)
//               | CHNL channels(BE16) id(4) ...
//               | CMPR type(4, "DSD " or "DST ") count(8) name [pad]
//               | ABSS, LSCO ...
//   "DSD " the samples: one byte of each channel in turn
//   "DST " FRTE frames(BE32) frame_rate(BE16) | DSTF ... | DSTC ...
//   DIIN  EMID | MARK ... | DIAR count(BE32) text [pad] | DITI count(BE32) text [pad]
//   "ID3 " an ID3v2 tag
// A chunk of odd size is followed by one pad byte, outside its size; the
// FRM8 size counts everything after its own 12 bytes.
//
// DITI and DIAR follow the title and artist when an update changes them
// (the new text, or gone with the key), so no reader sees an old value;
// a key they do not hold never adds one. Their texts have no stated
// encoding: read as UTF-8 where valid, else as Latin-1, and written as
// Latin-1 where that holds the text, as the tools that write them do.

#include "dsdiff_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tags/id3v2/id3v2_embedded.h"
#include "model/document.h"
#include "base/text.h"
#include "formats/format.h"
#include "mirelune_id3.h"
#include "io/file_io.h"
#include "base/bytes.h"

namespace mirelune::lossless {
namespace {

constexpr uint64_t form_header = 16;  // "FRM8", its size, "DSD "
constexpr uint64_t chunk_header = 12;
// Local chunks inside PROP and DIIN that a reader looks at are a few bytes
// each; a longer one is walked past.
constexpr uint64_t max_text = 64 * 1024;

struct chunk {
  std::string id;
  uint64_t off = 0;   // the header
  uint64_t size = 0;  // the body, as stated
  uint64_t body() const { return off + chunk_header; }
  uint64_t end() const { return body() + size + (size & 1); }
};

// A DITI or DIAR chunk inside DIIN.
struct text_item {
  std::string id;
  uint64_t off = 0, stored = 0;  // the sub-chunk with its pad byte
  std::string text;              // UTF-8
};

struct dff_file {
  uint64_t declared = 0;  // the length the FRM8 size gives the file
  std::vector<chunk> chunks;
  int prop = -1, sound = -1, diin = -1, id3 = -1;
  // From PROP and the sound data chunk.
  uint32_t rate = 0;
  int channels = 0;
  std::string compression;  // CMPR's type, "DSD " or "DST "
  bool dst = false;         // the sound data chunk is "DST "
  uint32_t dst_frames = 0, dst_frame_rate = 0;
  std::vector<text_item> texts;  // DIIN's DITI and DIAR, in order
  std::string damage;
};

bool printable_id(const uint8_t* p) {
  for (int i = 0; i < 4; i++)
    if (p[i] < 0x20 || p[i] > 0x7e) return false;
  return true;
}

void store_be64(uint8_t* p, uint64_t v) {
  store_be(p, uint32_t(v >> 32), 4);
  store_be(p + 4, uint32_t(v), 4);
}

int64_t scale(uint64_t v, uint64_t num, uint64_t den) {
  if (den == 0) return -1;
  unsigned __int128 r = (static_cast<unsigned __int128>(v) * num + den / 2) / den;
  return r > INT64_MAX ? -1 : int64_t(r);
}

// A DIIN text, without the NULs some writers end it with.
std::string text_of(const uint8_t* p, uint64_t n) {
  while (n > 0 && p[n - 1] == 0) n--;
  return utf8_or_latin1({reinterpret_cast<const char*>(p), size_t(n)});
}

// The bytes that text_of reads back as `text`: Latin-1 where every
// character is one and the bytes are not also UTF-8 of something else,
// else the UTF-8 itself.
std::string text_bytes(const std::string& text) {
  std::string latin1;
  bool wide = false;
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = uint8_t(text[i]);
    if (c < 0x80) {
      latin1 += char(c);
    } else if ((c == 0xc2 || c == 0xc3) && i + 1 < text.size()) {
      latin1 += char(((c & 0x03) << 6) | (uint8_t(text[++i]) & 0x3f));
    } else {
      wide = true;
      break;
    }
  }
  if (wide || latin1 == text) return text;
  return utf8_clean(latin1) == latin1 ? text : latin1;
}

// Walks the local chunks of [from, to), telling `need` of each header
// first; fn(id, off, size) for each. false when `need` fails; `bad` when a
// chunk runs past `to`.
template <class Need, class Fn>
bool walk_local(const uint8_t* d, uint64_t from, uint64_t to, Need&& need, Fn&& fn, bool* bad) {
  uint64_t pos = from;
  while (pos + chunk_header <= to) {
    if (!need(pos, chunk_header)) return false;
    const uint64_t size = load_be64(d + pos + 4);
    if (!printable_id(d + pos) || size > to - pos - chunk_header) {
      *bad = true;
      return true;
    }
    if (!fn(std::string(reinterpret_cast<const char*>(d + pos), 4), pos, size)) return false;
    pos += chunk_header + size + (size & 1);
  }
  return true;
}

// Walks the chunk headers of an image, telling `need` of each range before
// reading it (a sparse image fetches it first): the headers, PROP's local
// chunks, DST's FRTE, DIIN's texts. false only when `need` fails.
template <class Need>
bool walk(const uint8_t* d, uint64_t len, Need&& need, dff_file* f) {
  if (!need(0, form_header)) return false;
  auto note = [&](std::string why) {
    if (f->damage.empty()) f->damage = std::move(why);
  };
  const uint64_t form = load_be64(d + 4);
  f->declared = form > UINT64_MAX - chunk_header ? UINT64_MAX : form + chunk_header;
  // A header that names a chunk lying within the file.
  auto sound = [&](uint64_t at) {
    return at + chunk_header <= len && printable_id(d + at) &&
           load_be64(d + at + 4) <= len - at - chunk_header;
  };
  uint64_t pos = form_header;
  bool skipped_pad = false;
  while (pos + chunk_header <= len) {
    const bool after_odd = !f->chunks.empty() && (f->chunks.back().size & 1);
    if (!need(after_odd ? pos - 1 : pos, after_odd ? chunk_header + 1 : chunk_header)) return false;
    // An odd chunk whose pad byte is missing puts the next header one byte
    // early: say so, and walk on from there so that what follows still reads.
    if (!skipped_pad && after_odd && !sound(pos) && sound(pos - 1)) {
      note("chunk '" + f->chunks.back().id + "' of odd size has no pad byte");
      pos--;
      skipped_pad = true;
      continue;
    }
    skipped_pad = false;
    if (!printable_id(d + pos)) {
      note("no chunk header at offset " + std::to_string(pos));
      break;
    }
    chunk c;
    c.id.assign(reinterpret_cast<const char*>(d + pos), 4);
    c.off = pos;
    c.size = load_be64(d + pos + 4);
    const int index = int(f->chunks.size());
    if (c.size > len - c.body()) {
      // The audio of a file cut short still tells its properties.
      note("chunk '" + c.id + "' runs past the end of the file");
      if ((c.id == "DSD " || c.id == "DST ") && f->sound < 0) {
        c.size = len - c.body();
        f->sound = index;
        f->dst = c.id == "DST ";
        f->chunks.push_back(c);
      }
      break;
    }
    bool bad = false;
    if (c.id == "PROP" && f->prop < 0 && c.size >= 4) {
      f->prop = index;
      if (!need(c.body(), 4)) return false;
      if (std::memcmp(d + c.body(), "SND ", 4) == 0) {
        auto local = [&](const std::string& id, uint64_t off, uint64_t size) {
          const uint64_t body = off + chunk_header;
          if (id == "FS  " && size >= 4) {
            if (!need(body, 4)) return false;
            f->rate = load_be(d + body, 4);
          } else if (id == "CHNL" && size >= 2) {
            if (!need(body, 2)) return false;
            f->channels = int(load_be(d + body, 2));
          } else if (id == "CMPR" && size >= 4) {
            if (!need(body, 4)) return false;
            f->compression.assign(reinterpret_cast<const char*>(d + body), 4);
          }
          return true;
        };
        if (!walk_local(d, c.body() + 4, c.body() + c.size, need, local, &bad)) return false;
        if (bad) note("PROP holds a chunk past its end");
      }
    } else if ((c.id == "DSD " || c.id == "DST ") && f->sound < 0) {
      f->sound = index;
      f->dst = c.id == "DST ";
      if (f->dst && c.size >= chunk_header + 6) {
        if (!need(c.body(), chunk_header + 6)) return false;
        if (std::memcmp(d + c.body(), "FRTE", 4) == 0) {
          f->dst_frames = load_be(d + c.body() + chunk_header, 4);
          f->dst_frame_rate = load_be(d + c.body() + chunk_header + 4, 2);
        }
      }
    } else if (c.id == "DIIN" && f->diin < 0) {
      f->diin = index;
      auto local = [&](const std::string& id, uint64_t off, uint64_t size) {
        if (id != "DITI" && id != "DIAR") return true;
        text_item t;
        t.id = id;
        t.off = off;
        t.stored = std::min(chunk_header + size + (size & 1), c.body() + c.size - off);
        const uint64_t body = off + chunk_header;
        if (size >= 4) {
          const uint64_t n = std::min<uint64_t>(size, max_text);
          if (!need(body, n)) return false;
          const uint64_t count = std::min<uint64_t>(load_be(d + body, 4), n - 4);
          t.text = text_of(d + body + 4, count);
        }
        f->texts.push_back(std::move(t));
        return true;
      };
      if (!walk_local(d, c.body(), c.body() + c.size, need, local, &bad)) return false;
      if (bad) note("DIIN holds a chunk past its end");
    } else if ((c.id == "ID3 " || c.id == "id3 ") && f->id3 < 0) {
      f->id3 = index;
    }
    f->chunks.push_back(c);
    if (c.size + (c.size & 1) > len - c.body()) {
      note("chunk '" + c.id + "' of odd size has no pad byte");
      pos = len;
      break;
    }
    pos = c.end();
  }
  if (f->damage.empty() && pos < len) note("stray bytes after the last chunk");
  if (f->prop < 0) note("no PROP chunk");
  if (f->sound < 0) note("no sound data chunk (DSD or DST)");
  if (f->declared != len)
    note("FRM8 size says " + std::to_string(f->declared) + " bytes, the file has " + std::to_string(len));
  return true;
}

void walk_image(const uint8_t* d, uint64_t len, dff_file* f) {
  walk(d, len, [](uint64_t, uint64_t) { return true; }, f);
}

void fill_audio(const dff_file& f, audio_info* a) {
  if (f.compression == "DSD ") a->codec = "dsd";
  else if (f.compression == "DST ") a->codec = "dst";
  if (f.rate) a->sample_rate = f.rate;
  if (f.channels) a->channels = f.channels;
  a->bits_per_sample = 1;
  if (f.sound < 0) return;
  const uint64_t bytes = f.chunks[size_t(f.sound)].size;
  int64_t samples = -1;
  if (!f.dst && f.channels) {
    samples = int64_t(bytes / uint64_t(f.channels) * 8);
  } else if (f.dst && f.dst_frame_rate) {
    samples = scale(f.dst_frames, f.rate, f.dst_frame_rate);
  }
  if (samples < 0 || !f.rate) return;
  a->samples = samples;
  a->duration_ms = scale(uint64_t(samples), 1000, f.rate);
  // What one second takes as stored: for DSD the rate times the channels.
  if (samples > 0) a->bitrate_kbps = scale(bytes, 8ull * f.rate, uint64_t(samples) * 1000);
}

// A zero-length stretch for a file without an ID3 chunk.
const uint8_t no_bytes[1] = {0};

const uint8_t* id3_body(const uint8_t* d, const dff_file& f, uint64_t* n) {
  if (f.id3 < 0) {
    *n = 0;
    return no_bytes;
  }
  const chunk& c = f.chunks[size_t(f.id3)];
  *n = c.size;
  return d + c.body();
}

std::vector<uint8_t> chunk_bytes(const std::string& id, const uint8_t* body, uint64_t n) {
  std::vector<uint8_t> out(id.begin(), id.end());
  out.resize(chunk_header);
  store_be64(out.data() + 4, n);
  out.insert(out.end(), body, body + n);
  if (n & 1) out.push_back(0);
  return out;
}

// The key a DIIN text holds.
const char* key_of(const std::string& id) { return id == "DITI" ? "title" : "artist"; }

int refuse(const std::string& why) {
  id3_set_error("cannot update: %s", why.c_str());
  return -1;
}

}  // namespace

// ---- the DSDIFF side of the lossless family -------------------------------------------------

bool dsdiff_is(const uint8_t* data, uint64_t len) {
  return len >= form_header && std::memcmp(data, "FRM8", 4) == 0 &&
         std::memcmp(data + 12, "DSD ", 4) == 0;
}

bool dsdiff_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  dff_file f;
  if (!walk(src.data(), src.size(), [&](uint64_t off, uint64_t n) { return src.fetch(off, n); }, &f))
    return false;
  if (scope == fetch_scope::everything && f.damage.empty()) {
    // Everything but the audio: the planner copies those bytes.
    const chunk& a = f.chunks[size_t(f.sound)];
    return src.fetch(0, a.body()) && src.fetch(a.end(), src.size() - a.end());
  }
  if (f.id3 < 0) return true;
  const chunk& c = f.chunks[size_t(f.id3)];
  return embedded_id3_fetch(src, c.body(), c.size, scope, want_picture);
}

int dsdiff_id3_major(const uint8_t* data, uint64_t len) {
  if (!dsdiff_is(data, len)) return 0;
  dff_file f;
  walk_image(data, len, &f);
  uint64_t n = 0;
  const uint8_t* p = id3_body(data, f, &n);
  return embedded_id3_major(p, n);
}

int dsdiff_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  if (!doc || !data || !dsdiff_is(data, len)) {
    id3_set_error("not a DSDIFF file");
    return -1;
  }
  dff_file f;
  walk_image(data, len, &f);
  doc->format = "dsdiff";
  uint64_t n = 0;
  const uint8_t* body = id3_body(data, f, &n);
  std::string id3_damage;
  if (embedded_id3_read(body, n, doc, want_picture, &id3_damage) != 0) return -1;
  const tag_writer tag{doc};
  tag.flag("diin", f.diin >= 0);
  std::string damage = f.damage;
  if (damage.empty() && !id3_damage.empty()) damage = "id3: " + id3_damage;
  if (!damage.empty()) tag.text("damage", damage);

  // DITI and DIAR fill the title and artist the ID3 tag lacks.
  const size_t id3_keys = doc->tags.size();
  for (const text_item& t : f.texts) {
    const std::string key = key_of(t.id);
    bool from_id3 = false;
    for (size_t i = 0; i < id3_keys; i++) from_id3 = from_id3 || doc->tags[i].key == key;
    if (t.text.empty() || from_id3) continue;
    auto it = std::find_if(doc->tags.begin(), doc->tags.end(), [&](const field& x) { return x.key == key; });
    if (it == doc->tags.end()) doc->tags.push_back(field{key, {t.text}});
    else it->values.push_back(t.text);
  }
  fill_audio(f, &doc->audio);
  doc->has_audio = true;
  return 0;
}

int dsdiff_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                       head_plan* plan) {
  if (!plan || !data || !dsdiff_is(data, len)) {
    id3_set_error("not a DSDIFF file");
    return -1;
  }
  dff_file f;
  walk_image(data, len, &f);
  if (!f.damage.empty()) return refuse("damaged file: " + f.damage);

  // The ID3 chunk's new tag.
  uint64_t old_n = 0;
  const uint8_t* old_body = id3_body(data, f, &old_n);
  std::vector<uint8_t> tag;
  bool id3_changed = false;
  const update_options& o = changes.options;
  if (o.strip_id3 && !o.strip)
    return refuse("strip_id3 is for an ID3 tag beside another tag; options.strip removes every tag of a "
                  "DSDIFF file (its ID3 chunk and DIIN's title and artist)");
  if (embedded_id3_plan(old_body, old_n, len, changes, true, &tag, &id3_changed, plan) != 0) return -1;

  // DIIN's texts follow their keys: the first of an id takes the new text
  // (several values joined with "; "), the others go; a removed key takes
  // them all, and so does a strip where the changes do not set the key.
  const field_change stripped{"", true, {}};
  auto changed_key = [&](const char* key) -> const field_change* {
    for (const field_change& c : changes.tags)
      if (c.key == key) return &c;
    return o.strip ? &stripped : nullptr;
  };
  std::vector<uint8_t> diin_body;
  bool diin_changed = false;
  if (f.diin >= 0) {
    const chunk& d = f.chunks[size_t(f.diin)];
    uint64_t pos = d.body();
    std::vector<std::string> seen;
    for (const text_item& t : f.texts) {
      diin_body.insert(diin_body.end(), data + pos, data + t.off);  // EMID, MARK ... as they are
      pos = t.off + t.stored;
      const field_change* c = changed_key(key_of(t.id));
      const bool first = std::find(seen.begin(), seen.end(), t.id) == seen.end();
      seen.push_back(t.id);
      std::string text;
      if (c) for (size_t v = 0; v < c->values.size(); v++) text += (v ? "; " : "") + c->values[v];
      if (!c || (first && !c->remove && !c->values.empty() && text == t.text)) {
        diin_body.insert(diin_body.end(), data + t.off, data + t.off + t.stored);
        if (t.stored & 1) diin_body.push_back(0);
        continue;
      }
      diin_changed = true;
      if (c->remove || c->values.empty() || !first) continue;
      std::vector<uint8_t> item(4);
      const std::string bytes = text_bytes(text);
      store_be(item.data(), uint32_t(bytes.size()), 4);
      item.insert(item.end(), bytes.begin(), bytes.end());
      const std::vector<uint8_t> sub = chunk_bytes(t.id, item.data(), item.size());
      diin_body.insert(diin_body.end(), sub.begin(), sub.end());
    }
    diin_body.insert(diin_body.end(), data + pos, data + d.body() + d.size);
  }
  if (!id3_changed && !diin_changed) {
    plan->head.assign(data, data + len);
    plan->keep_from = plan->keep_to = len;
    plan->trailer.clear();
    plan->unchanged = true;
    return 0;
  }

  // The new file: every chunk copied as it is but the ID3 and DIIN ones; a
  // new ID3 chunk goes last, after the audio, where adding it never moves
  // the audio.
  std::vector<uint8_t> head, trailer;
  auto build = [&]() {
    head.assign(data, data + form_header);
    trailer.clear();
    for (size_t i = 0; i < f.chunks.size(); i++) {
      const chunk& c = f.chunks[i];
      std::vector<uint8_t>& to = int(i) > f.sound ? trailer : head;
      if (int(i) == f.sound) {
        head.insert(head.end(), data + c.off, data + c.body());
      } else if (int(i) == f.id3 && id3_changed) {
        if (tag.empty()) continue;  // stripped: no chunk left
        const std::vector<uint8_t> b = chunk_bytes(c.id, tag.data(), tag.size());
        to.insert(to.end(), b.begin(), b.end());
      } else if (o.strip && (c.id == "ID3 " || c.id == "id3 ")) {
        continue;  // a strip takes the ID3 chunks after the first too
      } else if (int(i) == f.diin && diin_changed) {
        if (diin_body.empty()) continue;  // nothing left in it
        const std::vector<uint8_t> b = chunk_bytes(c.id, diin_body.data(), diin_body.size());
        to.insert(to.end(), b.begin(), b.end());
      } else {
        to.insert(to.end(), data + c.off, data + c.end());
      }
    }
    if (f.id3 < 0 && id3_changed && !tag.empty()) {
      const std::vector<uint8_t> b = chunk_bytes("ID3 ", tag.data(), tag.size());
      trailer.insert(trailer.end(), b.begin(), b.end());
    }
  };
  build();
  const chunk& a = f.chunks[size_t(f.sound)];
  // A DIIN after the audio whose texts change length would change the
  // file's: the padding of an ID3 tag there, which keeps its room, takes
  // up the difference, so the update is still made in place.
  const uint64_t old_trailer = len - a.end();
  if (f.id3 > f.sound && trailer.size() != old_trailer && (!id3_changed || tag.size() == old_n) &&
      o.padding < 0 && (!id3_changed || !tag.empty())) {
    std::vector<uint8_t> repadded = id3_changed ? tag : std::vector<uint8_t>(old_body, old_body + old_n);
    const int64_t delta = int64_t(old_trailer) - int64_t(trailer.size());
    if (embedded_id3_repad(&repadded, delta)) {
      tag = std::move(repadded);
      id3_changed = true;
      build();
    }
  }
  plan->keep_from = a.body();
  plan->keep_to = a.end();
  const uint64_t total = head.size() + (a.end() - a.body()) + trailer.size();
  store_be64(head.data() + 4, total - chunk_header);
  plan->head = std::move(head);
  plan->trailer = std::move(trailer);
  plan->unchanged = false;
  return 0;
}

bool dsdiff_grow_padding(head_plan* plan, uint64_t extra) {
  std::vector<uint8_t>& h = plan->head;
  if (h.size() < form_header || (extra & 1)) return false;
  // An ID3 chunk in the head, holding one tag and its padding alone, takes
  // the bytes as more of its padding.
  for (uint64_t pos = form_header; pos + chunk_header <= h.size();) {
    const uint8_t* c = h.data() + pos;
    const uint64_t size = load_be64(c + 4);
    const uint64_t body = pos + chunk_header;
    if (size > h.size() - body) return false;  // the sound data chunk, whose body is not here
    if (std::memcmp(c, "ID3 ", 4) == 0 || std::memcmp(c, "id3 ", 4) == 0) {
      if (size & 1) return false;
      std::vector<uint8_t> tag(h.begin() + long(body), h.begin() + long(body + size));
      if (!embedded_id3_repad(&tag, int64_t(extra))) return false;
      h.erase(h.begin() + long(body), h.begin() + long(body + size));
      h.insert(h.begin() + long(body), tag.begin(), tag.end());
      store_be64(h.data() + pos + 4, size + extra);
      store_be64(h.data() + 4, load_be64(h.data() + 4) + extra);
      plan->unchanged = false;
      return true;
    }
    pos = body + size + (size & 1);
  }
  return false;
}

}  // namespace mirelune::lossless
