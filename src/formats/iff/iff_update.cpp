// The update of a WAV or AIFF file: the new chunk list, in which every
// chunk the changes leave alone is kept byte for byte and the audio is
// never looked at, and the padding an update may add (layouts drawn at the
// top of iff_chunks.cpp).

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
#include "mirelune_id3.h"

namespace mirelune::lossless {

using namespace iff;

// ---- update ------------------------------------------------------------------------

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
