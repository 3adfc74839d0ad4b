// The new APEv2 tag of an update: the old items in their order, each
// copied byte for byte unless a change names it; a changed key takes the
// place of its first item with that item's key spelling and flags; new
// items come last; then the tag's room, and the tags at the end of the file
// put back in their order around it.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "base/codepage.h"
#include "tags/apev2/apev2_tag.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "base/text.h"
#include "mirelune_id3.h"
#include "base/bytes.h"

namespace mirelune::lossless::apev2 {
namespace {

constexpr uint32_t flag_has_header = 1u << 31;
constexpr uint32_t flag_is_header = 1u << 29;
constexpr uint32_t flag_read_only = 1;
constexpr uint32_t kind_binary = 1u << 1;
// Unchanged tags at the end kept in place at most: more go in the trailer.
constexpr uint64_t kept_tags_max = 64 * 1024;

int refuse(const std::string& why) {
  id3_set_error("cannot update: %s", why.c_str());
  return -1;
}

std::string join(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); i++) {
    if (i) out += '\0';
    out += values[i];
  }
  return out;
}

std::string upper_key(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return out;
}

std::vector<std::string> values_of(const field_change& c) {
  return c.remove ? std::vector<std::string>{} : c.values;
}

// One item of the new tag: an old one copied as it is, or one written anew.
struct entry {
  const item* old = nullptr;
  bool gone = false;
  bool rebuilt = false;
  // An APEv1 item no change has named: `value` is its text as the reader
  // shows it, in UTF-8, which the APEv2 tag it goes into must hold.
  bool legacy = false;
  std::string key;
  uint32_t flags = 0;
  std::string value;
};

// The item list during an edit.
struct editor {
  const uint8_t* d;
  role r;
  std::vector<entry> entries;

  editor(const uint8_t* data, const tag& t, role ro) : d(data), r(ro) {
    for (const item& it : t.items) {
      entry e;
      e.old = &it;
      e.key = it.key;
      e.flags = it.flags;
      // An APEv1 tag is written as APEv2: its items, all texts, get the
      // flags that say so, and their values the UTF-8 that APEv2 defines
      // (a value in a code page keeps what it reads as, not its bytes).
      if (t.version == 1000) {
        e.rebuilt = true;
        e.legacy = true;
        std::vector<std::string> values;
        for (const std::string& v :
             split_values({reinterpret_cast<const char*>(d + it.value_off), size_t(it.value_len)}))
          values.push_back(value_text(v, t.version));
        e.value = join(values);
      }
      entries.push_back(std::move(e));
    }
  }

  std::string value(const entry& e) const {
    if (e.rebuilt || !e.old) return e.value;
    return {reinterpret_cast<const char*>(d + e.old->value_off), size_t(e.old->value_len)};
  }
  static int kind(const entry& e) { return int((e.flags >> 1) & 3); }
  static bool duplicate(const entry& e) { return e.old && e.old->duplicate; }
  static bool cover(const entry& e) { return kind(e) == 1 && picture_type_of(e.key) >= 0; }

  // The live text items whose name stands for `key`.
  std::vector<size_t> key_items(const std::string& key) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < entries.size(); i++) {
      const entry& e = entries[i];
      if (!e.gone && kind(e) == 0 && !duplicate(e) && key_of(e.key) == key) out.push_back(i);
    }
    return out;
  }

  // The first live text Performer item, or -1.
  long performer() const {
    for (size_t i = 0; i < entries.size(); i++)
      if (!entries[i].gone && kind(entries[i]) == 0 && !duplicate(entries[i]) &&
          is_performer(entries[i].key))
        return long(i);
    return -1;
  }

  void set(size_t i, std::string v) {
    entries[i].rebuilt = true;
    entries[i].legacy = false;
    entries[i].value = std::move(v);
  }

  // Sets `values` into the first of `at` (its name and flags kept) and
  // drops the others; with none there, a new item `fresh`, where this
  // role makes new items. No values: every one of them goes.
  int place(const std::vector<size_t>& at, const std::vector<std::string>& values,
            const std::string& fresh) {
    for (size_t k = 1; k < at.size(); k++) entries[at[k]].gone = true;
    if (values.empty()) {
      if (!at.empty()) entries[at[0]].gone = true;
      return 0;
    }
    if (!at.empty()) {
      set(at[0], join(values));
      return 0;
    }
    if (r == role::beside) return 0;
    if (!valid_key(fresh)) return refuse("no APEv2 item can be named " + fresh);
    entry e;
    e.key = fresh;
    e.value = join(values);
    entries.push_back(std::move(e));
    return 0;
  }
};

const field_change* find_change(const change_set& ch, const char* key) {
  for (const field_change& c : ch.tags)
    if (c.key == key) return &c;
  return nullptr;
}

// A number and its total: "3/12" in one item (Track, as everyone writes
// it), or a total item of its own, which the file's convention keeps.
int edit_pair(editor& ed, const change_set& ch, const char* number_key, const char* total_key) {
  const field_change* num = find_change(ch, number_key);
  const field_change* tot = find_change(ch, total_key);
  if (!num && !tot) return 0;
  const std::vector<size_t> nums = ed.key_items(number_key), tots = ed.key_items(total_key);
  if (!tots.empty()) {
    if (num && ed.place(nums, values_of(*num), name_for(number_key)) != 0) return -1;
    if (tot && ed.place(tots, values_of(*tot), name_for(total_key)) != 0) return -1;
    return 0;
  }
  std::vector<std::string> numbers;
  std::string total;
  if (!nums.empty())
    for (const std::string& v : split_values(ed.value(ed.entries[nums[0]]))) {
      const size_t slash = v.find('/');
      if (numbers.empty() && slash != std::string::npos) total = v.substr(slash + 1);
      numbers.push_back(v.substr(0, slash));
    }
  if (num) numbers = values_of(*num);
  if (tot) total = tot->remove || tot->values.empty() ? "" : tot->values[0];
  if (numbers.empty()) {
    if (ed.place(nums, {}, "") != 0) return -1;
    // A total without its number keeps an item of its own.
    return total.empty() ? 0 : ed.place({}, {total}, name_for(total_key));
  }
  // A number given with its own total is taken as it is.
  if (!total.empty() && numbers[0].find('/') == std::string::npos) numbers[0] += "/" + total;
  return ed.place(nums, numbers, name_for(number_key));
}

// The Performer item, value by value: "Name (role)" values are the
// performer:role keys, the others its native text.
int edit_performers(editor& ed, const change_set& ch, const field_change* native) {
  std::vector<const field_change*> changes;
  for (const field_change& c : ch.tags)
    if (c.key.compare(0, 10, "performer:") == 0) changes.push_back(&c);
  if (native) changes.push_back(native);
  if (changes.empty()) return 0;
  const long at = ed.performer();
  if (at < 0 && ed.r == role::beside && !native) return 0;
  struct slot {
    std::string key;  // "performer:role", or "" for a plain value
    std::vector<std::string> values;
  };
  std::vector<slot> slots;
  if (at >= 0)
    for (std::string& v : split_values(ed.value(ed.entries[size_t(at)]))) {
      std::string who, what;
      slots.push_back({performer_role(v, &who, &what) ? "performer:" + what : "", {v}});
    }
  for (const field_change* c : changes) {
    const std::string key = c == native ? "" : c->key;
    std::vector<std::string> made;
    for (const std::string& v : values_of(*c)) made.push_back(key.empty() ? v : v + " (" + key.substr(10) + ")");
    bool placed = false;
    for (slot& s : slots) {
      if (s.key != key) continue;
      s.values.clear();
      if (!placed) s.values = made;
      placed = true;
    }
    // Beside another tag a role the item lacks is not added.
    if (!placed && !made.empty() && (ed.r == role::own || key.empty())) slots.push_back({key, made});
  }
  std::vector<std::string> values;
  for (slot& s : slots) values.insert(values.end(), s.values.begin(), s.values.end());
  if (at >= 0 || ed.r == role::own)
    return ed.place(at >= 0 ? std::vector<size_t>{size_t(at)} : std::vector<size_t>{}, values, "Performer");
  if (!values.empty()) {
    entry e;
    e.key = "Performer";
    e.value = join(values);
    ed.entries.push_back(std::move(e));
  }
  return 0;
}

// The file name extension Picard puts after the key of a cover it writes.
const char* extension_of(const std::string& mime) {
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/png") return ".png";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/webp") return ".webp";
  if (mime == "image/bmp") return ".bmp";
  return "";
}

// The cover items, in their order, become the new picture list, placed
// where the first of them was.
int edit_pictures(editor& ed, const change_set& ch) {
  std::vector<size_t> covers;
  for (size_t i = 0; i < ed.entries.size(); i++)
    if (!ed.entries[i].gone && editor::cover(ed.entries[i])) covers.push_back(i);
  bool same = ch.pictures.size() == covers.size();
  for (size_t i = 0; same && i < ch.pictures.size(); i++) same = ch.pictures[i].keep && ch.pictures[i].index == i;
  if (same) return 0;
  std::vector<entry> made;
  for (const picture_change& pc : ch.pictures) {
    if (pc.keep) {
      if (pc.index >= covers.size()) return refuse("no picture " + std::to_string(pc.index) + " to keep");
      made.push_back(ed.entries[covers[pc.index]]);
      continue;
    }
    const std::string key = picture_key(pc.type);
    if (key.empty()) return refuse("picture type " + std::to_string(pc.type) + " has no APEv2 item");
    // The item holds no MIME type: readers tell it from the bytes.
    const std::string sniffed = sniff_mime(pc.data);
    if (sniffed.empty() || sniffed != pc.mime)
      return refuse("an APEv2 picture is told by its bytes, and these are not " +
                    (pc.mime.empty() ? std::string("a known image") : pc.mime));
    if (pc.description.find('\0') != std::string::npos) return refuse("a picture description holds a NUL");
    entry e;
    e.key = key;
    e.flags = kind_binary;
    e.value = (pc.description.empty() ? key + extension_of(sniffed) : pc.description) + '\0' + pc.data;
    made.push_back(std::move(e));
  }
  for (size_t i : covers) ed.entries[i].gone = true;
  // One item per key: each picture type once.
  std::unordered_set<std::string> keys;
  for (const entry& e : ed.entries)
    if (!e.gone) keys.insert(upper_key(e.key));
  for (const entry& e : made)
    if (!keys.insert(upper_key(e.key)).second)
      return refuse("two pictures named " + e.key + ": an APEv2 tag holds one of each type");
  const size_t at = covers.empty() ? ed.entries.size() : covers[0];
  ed.entries.insert(ed.entries.begin() + long(at), made.begin(), made.end());
  return 0;
}

int edit_native(editor& ed, const change_set& ch) {
  std::unordered_set<std::string> seen;
  for (const field_change& c : ch.native) {
    std::string name = c.key;
    if (ed.r == role::beside) {
      if (name.compare(0, native_prefix.size(), native_prefix) != 0) continue;
      name = name.substr(native_prefix.size());
    }
    if (ed.r == role::own && name.compare(0, lyrics3_prefix.size(), lyrics3_prefix) == 0)
      continue;  // the Lyrics3v2 tag's
    if (!seen.insert(upper_key(name)).second) return refuse("native field " + c.key + " given twice");
    if (is_performer(name)) continue;  // with the performer keys
    if (!valid_key(name)) return refuse("not an APEv2 item key: " + c.key);
    if (const std::string k = key_of(name); !k.empty())
      return refuse(c.key + " is the common key " + k + ": set it under tags");
    std::vector<size_t> at;
    for (size_t i = 0; i < ed.entries.size(); i++) {
      const entry& e = ed.entries[i];
      if (e.gone || !same_key(e.key, name)) continue;
      if (ed.r == role::own && editor::cover(e)) return refuse(c.key + " is a picture: change pictures");
      if (!c.remove && editor::kind(e) != 0 && editor::kind(e) != 2)
        return refuse("native field " + c.key + " is binary, not text");
      at.push_back(i);
    }
    if (ed.place(at, values_of(c), name) != 0) return -1;
    if (at.empty() && ed.r == role::beside && !values_of(c).empty()) {
      // Beside another tag only native names make items.
      entry e;
      e.key = name;
      e.value = join(c.values);
      ed.entries.push_back(std::move(e));
    }
  }
  return 0;
}

int edit(editor& ed, const change_set& ch) {
  // The tags first, then the native fields, as new items come in that
  // order; a native Performer edits the values the performer keys share.
  const field_change* performer = nullptr;
  for (const field_change& c : ch.native) {
    const std::string_view name = ed.r == role::beside && c.key.rfind(native_prefix, 0) == 0
                                      ? std::string_view(c.key).substr(native_prefix.size())
                                      : ed.r == role::own ? std::string_view(c.key) : std::string_view();
    if (is_performer(name)) performer = &c;
  }
  if (edit_pair(ed, ch, "tracknumber", "totaltracks") != 0) return -1;
  if (edit_pair(ed, ch, "discnumber", "totaldiscs") != 0) return -1;
  for (const field_change& c : ch.tags) {
    if (c.key == "tracknumber" || c.key == "totaltracks" || c.key == "discnumber" ||
        c.key == "totaldiscs" || c.key.compare(0, 10, "performer:") == 0)
      continue;
    if (ed.place(ed.key_items(c.key), values_of(c), name_for(c.key)) != 0) return -1;
  }
  if (edit_performers(ed, ch, performer) != 0) return -1;
  if (edit_native(ed, ch) != 0) return -1;
  if (ed.r == role::own && ch.has_pictures && edit_pictures(ed, ch) != 0) return -1;
  return 0;
}

void put_le32(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[4];
  store_le32(b, uint32_t(v));
  out.insert(out.end(), b, b + 4);
}

void put_block(std::vector<uint8_t>& out, uint64_t size, uint32_t count, uint32_t flags) {
  static const uint8_t magic[8] = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
  out.insert(out.end(), magic, magic + 8);
  put_le32(out, 2000);
  put_le32(out, size);
  put_le32(out, count);
  put_le32(out, flags);
  out.resize(out.size() + 8, 0);
}

bool tail_native(const field_change& c) {
  return c.key.compare(0, native_prefix.size(), native_prefix) == 0;
}

}  // namespace

int plan_lyrics3(const uint8_t* d, const lyrics3& l, const change_set& changes, std::vector<uint8_t>* out,
                 bool* changed) {
  out->clear();
  *changed = false;
  std::vector<std::string_view> gone;
  for (const field_change& c : changes.native) {
    if (c.key.compare(0, lyrics3_prefix.size(), lyrics3_prefix) != 0) continue;
    if (!c.remove && !c.values.empty())
      return refuse("Lyrics3v2 fields can only be removed (" + c.key + ")");
    gone.push_back(std::string_view(c.key).substr(lyrics3_prefix.size()));
  }
  auto goes = [&](const lyrics3_field& f) { return std::find(gone.begin(), gone.end(), f.id) != gone.end(); };
  if (!l.present || std::none_of(l.fields.begin(), l.fields.end(), goes)) return 0;
  if (!l.damage.empty()) return refuse("damaged tag: " + l.damage);
  *changed = true;
  // The fields left, each as it was: id, five digits of size, text; then
  // six digits of the size of all before them and "LYRICS200". No field
  // left, no tag.
  std::vector<uint8_t> body;
  for (const lyrics3_field& f : l.fields) {
    if (goes(f)) continue;
    const uint8_t* h = d + f.off - 8;
    body.insert(body.end(), h, d + f.off + f.len);
  }
  if (body.empty()) return 0;
  static const char begin[] = "LYRICSBEGIN";
  out->assign(begin, begin + 11);
  out->insert(out->end(), body.begin(), body.end());
  char size[8];
  std::snprintf(size, sizeof size, "%06zu", out->size());
  out->insert(out->end(), size, size + 6);
  static const char magic[] = "LYRICS200";
  out->insert(out->end(), magic, magic + 9);
  return 0;
}

namespace {

}  // namespace

// ---- the new tag ----------------------------------------------------------------

int plan_tag(const uint8_t* d, const tag& old, role r, const change_set& changes,
             uint64_t file_size, std::vector<uint8_t>* out, bool* changed) {
  out->clear();
  *changed = false;
  if (old.present && !old.damage.empty()) return refuse("damaged tag: " + old.damage);
  editor ed(d, old, r);
  // A strip starts from no item; the covers stay for a picture list to keep.
  const bool strip = changes.options.strip;
  if (strip)
    for (entry& e : ed.entries)
      if (!(r == role::own && changes.has_pictures && editor::cover(e))) e.gone = true;
  if (edit(ed, changes) != 0) return -1;

  // The items as the tag would hold them with every APEv1 item unchanged
  // kept as stored (`as_stored`: whether the changes change the tag), and
  // as the new tag holds them, those items in UTF-8.
  std::vector<uint8_t> items, stored;
  uint32_t count = 0;
  bool legacy = false;
  for (const entry& e : ed.entries) {
    if (e.gone) continue;
    count++;
    if (e.old && (!e.rebuilt || e.legacy)) {
      stored.insert(stored.end(), d + e.old->off, d + e.old->end());
      legacy |= e.legacy;
      if (!e.rebuilt) {
        items.insert(items.end(), d + e.old->off, d + e.old->end());
        continue;
      }
    }
    const size_t at = items.size();
    put_le32(items, e.value.size());
    put_le32(items, e.flags);
    items.insert(items.end(), e.key.begin(), e.key.end());
    items.push_back(0);
    items.insert(items.end(), e.value.begin(), e.value.end());
    if (!e.legacy) stored.insert(stored.end(), items.begin() + long(at), items.end());
  }
  // Asked to, an APEv1 tag read in a code page is written again in UTF-8,
  // as the ID3v2 texts are; otherwise it stays as it is until something
  // in it changes.
  const bool reencode = legacy && changes.options.reencode && text::legacy_active(false) && stored != items;
  const bool same = !reencode && (old.present ? count == old.items.size() &&
                                                    old.items_end - old.items_off() == stored.size() &&
                                                    std::equal(stored.begin(), stored.end(), d + old.items_off())
                                              : count == 0);
  const int64_t asked = changes.options.padding;
  // Room asked for makes a tag whose room differs anew.
  if (same && (asked < 0 || !old.present || (old.damage.empty() && old.padding() == uint64_t(asked))))
    return 0;
  *changed = true;
  if (strip && count == 0) return 0;  // no tag at all

  // The tag keeps its room when the items fit it, as long as what is left
  // stays within the band; otherwise it gets fresh padding.
  const uint64_t need = 64 + items.size();
  const uint64_t room = old.present ? old.end - old.off : 0;
  const bool fits = room >= need && room - need <= padding_band(file_size);
  const uint64_t pad = asked >= 0 ? uint64_t(asked) : fits ? room - need : fresh_padding(file_size);
  const uint64_t size = items.size() + pad + 32;
  if (size > 0xffffffffu) return refuse("tag too large for APEv2");
  const uint32_t flags = flag_has_header | (old.present ? old.flags & flag_read_only : 0);
  out->reserve(size_t(size + 32));
  put_block(*out, size, count, flags | flag_is_header);
  out->insert(out->end(), items.begin(), items.end());
  out->resize(out->size() + size_t(pad), 0);
  put_block(*out, size, count, flags);
  return 0;
}

bool touches(const uint8_t* d, const tag& t, role r, const change_set& changes) {
  if (t.present && t.version == 1000 && changes.options.reencode && text::legacy_active(false)) return true;
  for (const field_change& c : changes.native)
    if (r == role::own || tail_native(c)) return true;
  if (r == role::own) return !changes.tags.empty() || changes.has_pictures;
  editor ed(d, t, r);
  for (const field_change& c : changes.tags) {
    if (c.key.compare(0, 10, "performer:") == 0) {
      if (ed.performer() >= 0) return true;
      continue;
    }
    if (!ed.key_items(c.key).empty()) return true;
    if (c.key == "totaltracks" && !ed.key_items("tracknumber").empty()) return true;
    if (c.key == "totaldiscs" && !ed.key_items("discnumber").empty()) return true;
  }
  return false;
}

// ---- the tags at the end -----------------------------------------------------------

void put_tail(const uint8_t* d, uint64_t len, const tail& t, const std::vector<uint8_t>& ape,
              bool ape_changed, const std::vector<uint8_t>& lyrics, bool lyrics_changed,
              const std::vector<uint8_t>& v1, head_plan* plan) {
  // The tags in their order, each its old bytes or its new ones; the
  // trailer starts with the first that changes (at the ID3v1 tag when none
  // does), the ones before it staying in the kept range.
  struct part {
    uint64_t off;
    const uint8_t* p;
    size_t n;
    bool changed;
  };
  std::vector<part> parts;
  auto put_ape = [&] {
    if (ape_changed) parts.push_back({t.ape.located ? t.ape.off : t.start, ape.data(), ape.size(), true});
    else if (t.ape.located) parts.push_back({t.ape.off, d + t.ape.off, size_t(t.ape.end - t.ape.off), false});
  };
  auto put_lyrics = [&] {
    if (lyrics_changed)
      parts.push_back({t.lyrics.off, lyrics.data(), lyrics.size(), true});
    else if (t.lyrics.located)
      parts.push_back({t.lyrics.off, d + t.lyrics.off, size_t(t.lyrics.end - t.lyrics.off), false});
  };
  // A tag added where there was none goes first, right after the audio.
  if (t.ape_first || !t.ape.located) {
    put_ape();
    put_lyrics();
  } else {
    put_lyrics();
    put_ape();
  }
  // The ID3v1 tag last: kept, rewritten, added or gone.
  if (t.v1 || !v1.empty()) {
    const bool same = t.v1 && v1.size() == 128 && std::equal(v1.begin(), v1.end(), d + t.v1_off);
    parts.push_back({t.v1 ? t.v1_off : len, same ? d + t.v1_off : v1.data(), v1.size(), !same});
  }
  size_t first = 0;
  while (first < parts.size() && !parts[first].changed) first++;
  if (first == parts.size() && t.v1 && !v1.empty()) first = parts.size() - 1;
  // The check that reads the new file back sees only the last stretch of
  // the kept bytes: large tags before the first that changes come along
  // (their bytes are real already; in place, equal bytes are not written).
  if (first < parts.size() && parts[first].off - parts[0].off > kept_tags_max) first = 0;
  plan->trailer.clear();
  plan->keep_to = first < parts.size() ? parts[first].off : len;
  for (size_t i = first; i < parts.size(); i++)
    plan->trailer.insert(plan->trailer.end(), parts[i].p, parts[i].p + parts[i].n);
}

int plan_beside_tail(const uint8_t* d, uint64_t len, const tail& t, const change_set& changes,
                     const std::vector<uint8_t>& v1, head_plan* plan, bool* same) {
  std::vector<uint8_t> lyrics;
  bool lyrics_changed = false;
  if (plan_lyrics3(d, t.lyrics, changes, &lyrics, &lyrics_changed) != 0) return -1;
  std::vector<uint8_t> ape;
  bool ape_changed = false;
  if (touches(d, t.ape, role::beside, changes)) {
    if (!t.damage().empty()) return refuse("damaged tag: " + t.damage());
    if (plan_tag(d, t.ape, role::beside, changes, len, &ape, &ape_changed) != 0) return -1;
  }
  put_tail(d, len, t, ape, ape_changed, lyrics, lyrics_changed, v1, plan);
  *same = plan->keep_to + plan->trailer.size() == len &&
          std::equal(plan->trailer.begin(), plan->trailer.end(), d + plan->keep_to);
  return 0;
}

}  // namespace mirelune::lossless::apev2
