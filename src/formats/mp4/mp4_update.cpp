// Planning an MP4/M4A update for the lossless family: the new item list,
// the moov atom rebuilt around it, and where the file's bytes go.
//
// Only the atoms on the way to the item list and to the chunk offsets are
// opened: moov, trak, mdia, minf, stbl, udta, meta. Every other atom is
// copied as it is, and so is every opened atom nothing inside changed.
//
// Where the bytes go (the head/keep/trailer of a head_plan):
//   moov before the media data: the head is every byte before the first
//     mdat (or moof) with the new moov in it, the rest is kept; when the
//     head changes length, every chunk offset of every track moves by as
//     much (an stco table becomes co64 where an offset would pass 4 GiB);
//   moov after the media data: the head is the bytes before the first mdat
//     as they are, the media data is kept, the trailer is the new moov and
//     whatever followed it; nothing moves.
// The new moov fits in place when it fills the old one plus the free/skip
// atoms in its meta, next to its meta in udta and right after it at the top
// level; what is left over becomes one free atom after ilst. Otherwise it
// gets fresh padding there, so the next update fits.

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mirelune_id3.h"
#include "base/bytes.h"
#include "base/text.h"
#include "formats/format.h"
#include "model/document.h"
#include "formats/mp4/mp4_chapters.h"

namespace mirelune::lossless {
namespace {

using byte_vec = std::vector<uint8_t>;

constexpr uint64_t u32_max = 0xFFFFFFFFu;

int refuse_damaged(const std::string& what) {
  id3_set_error("cannot update: damaged file: %s", what.c_str());
  return -1;
}

// ---- atoms ---------------------------------------------------------------

struct box {
  uint64_t off = 0, size = 0;
  uint32_t header = 8;
  char type[4] = {};
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
  uint64_t body() const { return off + header; }
  uint64_t body_len() const { return size - header; }
  uint64_t end() const { return off + size; }
};

// An atom type for a message: printable bytes as they are, others as '?'.
std::string shown(const char t[4]) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    const uint8_t c = uint8_t(t[i]);
    if (c == 0xA9)
      s += "\xC2\xA9";
    else
      s += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  }
  return s;
}

// The atoms of [from, end): each must lie inside the range; fewer than 8
// bytes left at the end are stray bytes, kept (*stray gets where they
// start). "" or what is wrong.
std::string children(const uint8_t* d, uint64_t from, uint64_t end, const char* parent,
                     std::vector<box>* out, uint64_t* stray) {
  out->clear();
  uint64_t pos = from;
  while (end - pos >= 8) {
    box b;
    b.off = pos;
    std::memcpy(b.type, d + pos + 4, 4);
    const uint32_t size = load_be(d + pos, 4);
    if (size == 1) {
      if (end - pos < 16) return shown(b.type) + " atom cut short in " + parent;
      b.size = load_be64(d + pos + 8);
      b.header = 16;
      if (b.size < 16) return shown(b.type) + " atom with a bad 64-bit size in " + parent;
    } else if (size == 0) {
      b.size = end - pos;
    } else if (size < 8) {
      return shown(b.type) + " atom with a bad size in " + parent;
    } else {
      b.size = size;
    }
    if (b.size > end - pos) return shown(b.type) + " atom runs past the end of " + parent;
    out->push_back(b);
    pos += b.size;
  }
  *stray = pos;
  return "";
}

// Atoms being laid out: new bytes, and the old file's bytes kept as they
// are, as spans of the file (file_io.h) where `spans` (an update that
// fetched only the structure: a cover is never read), else copied.
struct pieces {
  const uint8_t* d = nullptr;  // the old file's image
  bool spans = false;
  byte_vec bytes;                // the new bytes, in order
  std::vector<kept_span> kept;   // `at` from the start of the whole
  uint64_t kept_total = 0;

  pieces() = default;
  pieces(const uint8_t* data, bool with_spans) : d(data), spans(with_spans) {}
  // New bytes only.
  explicit pieces(byte_vec b) : bytes(std::move(b)) {}

  uint64_t size() const { return bytes.size() + kept_total; }
  void put(const uint8_t* p, uint64_t n) { bytes.insert(bytes.end(), p, p + n); }
  void put(const byte_vec& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  // The old file's bytes [from, from + n).
  void keep(uint64_t from, uint64_t n) {
    if (!n) return;
    if (!spans) return put(d + from, n);
    kept_span* last = kept.empty() ? nullptr : &kept.back();
    if (last && last->at + last->len == size() && last->from + last->len == from) {
      last->len += n;
    } else {
      kept.push_back({size(), n, from});
    }
    kept_total += n;
  }
  void append(const pieces& o) {
    each_piece(o.bytes.data(), o.size(), o.kept.data(), o.kept.size(),
               [&](uint64_t, uint64_t n, const uint8_t* b, uint64_t from) {
                 if (b) {
                   put(b, n);
                 } else {
                   keep(from, n);
                 }
               });
  }
  // Every byte laid out, the spans' from the image (for the checks that
  // read a built moov back).
  byte_vec flat() const {
    byte_vec out;
    out.reserve(size_t(size()));
    each_piece(bytes.data(), size(), kept.data(), kept.size(),
               [&](uint64_t, uint64_t n, const uint8_t* b, uint64_t from) {
                 out.insert(out.end(), b ? b : d + from, (b ? b : d + from) + n);
               });
    return out;
  }
};

// An atom of the moov tree: opened (its children parsed) on the way to
// ilst and to the chunk offsets, else copied whole.
struct node {
  box b;
  uint32_t prefix = 0;  // bytes between the header and the children (meta's version and flags)
  bool open = false;
  std::vector<node> kids;
  uint64_t stray = 0;     // where bytes after the last child start
  bool replaced = false;  // `bytes` is the new atom, or nothing when empty
  bool dropped = false;
  pieces bytes;
};

node node_of(const box& b) {
  node n;
  n.b = b;
  return n;
}

bool is_padding(const box& b) { return b.is("free") || b.is("skip"); }

bool dirty(const node& n) {
  if (n.replaced || n.dropped) return true;
  for (const node& k : n.kids)
    if (dirty(k)) return true;
  return false;
}

std::string open_node(const uint8_t* d, node* n, uint32_t prefix) {
  std::vector<box> kids;
  if (n->b.body_len() < prefix) return shown(n->b.type) + " atom too short";
  const std::string bad = children(d, n->b.body() + prefix, n->b.end(), n->b.type, &kids, &n->stray);
  if (!bad.empty()) return bad;
  n->prefix = prefix;
  n->open = true;
  n->kids.clear();
  for (const box& b : kids) n->kids.push_back(node_of(b));
  return "";
}

node* find_kid(node& n, const char* type) {
  for (node& k : n.kids)
    if (!k.dropped && k.b.is(type)) return &k;
  return nullptr;
}

void put32(byte_vec& out, uint64_t v) {
  uint8_t b[4];
  store_be(b, uint32_t(v), 4);
  out.insert(out.end(), b, b + 4);
}
void put64(byte_vec& out, uint64_t v) {
  put32(out, v >> 32);
  put32(out, v & u32_max);
}
void put_type(byte_vec& out, const char* t) { out.insert(out.end(), t, t + 4); }
void put_bytes(byte_vec& out, const uint8_t* p, uint64_t n) { out.insert(out.end(), p, p + n); }
void put_bytes(byte_vec& out, std::string_view s) {
  put_bytes(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// An atom with a 32-bit size around `payload`.
byte_vec make_atom(const char* type, const byte_vec& payload) {
  byte_vec out;
  put32(out, 8 + payload.size());
  put_type(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

byte_vec free_atom(uint64_t total) {
  byte_vec out;
  put32(out, total);
  put_type(out, "free");
  out.resize(size_t(total), 0);
  return out;
}

// An atom with a 32-bit size around the pieces of its payload.
pieces make_atom(const char* type, const pieces& payload, const uint8_t* d, bool spans) {
  pieces out(d, spans);
  put32(out.bytes, 8 + payload.size());
  put_type(out.bytes, type);
  out.append(payload);
  return out;
}

// Appends the atom as it will be; false when an opened atom would pass
// the 32-bit size its header has room for. The atoms kept as they are go
// in as spans of the old file (or as its bytes, where spans are not
// wanted): a cover, a sample table is never copied on the way.
bool emit(const uint8_t* d, const node& n, pieces& out) {
  if (n.dropped) return true;
  if (n.replaced) {
    out.append(n.bytes);
    return true;
  }
  if (!n.open || !dirty(n)) {
    out.keep(n.b.off, n.b.size);
    return true;
  }
  const size_t at = out.bytes.size();
  const uint64_t start = out.size();
  out.bytes.resize(at + n.b.header, 0);
  out.put(d + n.b.body(), n.prefix);
  for (const node& k : n.kids)
    if (!emit(d, k, out)) return false;
  out.keep(n.stray, n.b.end() - n.stray);
  const uint64_t size = out.size() - start;
  uint8_t* h = out.bytes.data() + at;
  if (n.b.header == 16) {
    store_be(h, 1, 4);
    std::memcpy(h + 4, n.b.type, 4);
    store_be(h + 8, uint32_t(size >> 32), 4);
    store_be(h + 12, uint32_t(size), 4);
  } else {
    if (size > u32_max) {
      id3_set_error("cannot update: %s atom would pass 4 GiB", shown(n.b.type).c_str());
      return false;
    }
    store_be(h, uint32_t(size), 4);
    std::memcpy(h + 4, n.b.type, 4);
  }
  return true;
}

// ---- the moov tree -----------------------------------------------------------

struct offset_table {
  node* n;
  std::vector<uint64_t> offsets;
  bool rewritten = false;  // the offsets were set anew: the table is written even where nothing moves
};

struct moov_tree {
  node moov;
  node* udta = nullptr;
  node* meta = nullptr;
  node* ilst = nullptr;
  bool fragmented = false;  // an mvex
  bool track_without_offsets = false;
  // Sample auxiliary offsets (saio, as encrypted tracks carry): absolute
  // file offsets too, which this planner does not move.
  bool other_offsets = false;
  std::vector<offset_table> tables;
};

std::string read_table(const uint8_t* d, node& n, offset_table* t) {
  const bool wide = n.b.is("co64");
  const uint64_t w = wide ? 8 : 4;
  if (n.b.body_len() < 8) return shown(n.b.type) + " table too short";
  const uint64_t count = load_be(d + n.b.body() + 4, 4);
  if (count > (n.b.body_len() - 8) / w) return shown(n.b.type) + " table holds fewer offsets than it counts";
  t->n = &n;
  t->offsets.resize(size_t(count));
  const uint8_t* p = d + n.b.body() + 8;
  for (uint64_t i = 0; i < count; i++)
    t->offsets[size_t(i)] = wide ? load_be64(p + 8 * i) : load_be(p + 4 * i, 4);
  return "";
}

// Opens the path to ilst and to every track's chunk offsets. "" or what
// is wrong.
std::string open_moov(const uint8_t* d, const box& moov, moov_tree* t) {
  t->moov = node_of(moov);
  std::string bad = open_node(d, &t->moov, 0);
  if (!bad.empty()) return bad;
  for (node& k : t->moov.kids) {
    if (k.b.is("mvex")) t->fragmented = true;
    if (k.b.is("udta") && !t->udta) {
      if (!(bad = open_node(d, &k, 0)).empty()) return bad;
      t->udta = &k;
    }
    if (!k.b.is("trak")) continue;
    // trak/mdia/minf/stbl, each opened on the way down.
    node* at = &k;
    for (const char* type : {"", "mdia", "minf", "stbl"}) {
      if (*type) at = find_kid(*at, type);
      if (!at) break;
      if (!(bad = open_node(d, at, 0)).empty()) return bad;
    }
    bool has_table = false;
    if (at) {
      for (node& s : at->kids) {
        if (s.b.is("saio")) {
          t->other_offsets = true;
        } else if (s.b.is("stco") || s.b.is("co64")) {
          offset_table tab;
          if (!(bad = read_table(d, s, &tab)).empty()) return bad;
          t->tables.push_back(std::move(tab));
          has_table = true;
        }
      }
    }
    if (!has_table) t->track_without_offsets = true;
  }
  if (t->udta) t->meta = find_kid(*t->udta, "meta");
  if (t->meta) {
    // meta is a full box, but some writers leave out its version and
    // flags: the children are found as the reader finds them.
    node full = *t->meta, bare = *t->meta;
    const bool full_ok = open_node(d, &full, 4).empty();
    const bool bare_ok = open_node(d, &bare, 0).empty();
    const bool full_ilst = full_ok && find_kid(full, "ilst");
    const bool bare_ilst = bare_ok && find_kid(bare, "ilst");
    if (full_ilst || (full_ok && !bare_ilst))
      *t->meta = std::move(full);
    else if (bare_ok)
      *t->meta = std::move(bare);
    else
      return open_node(d, &full, 4);
    t->ilst = find_kid(*t->meta, "ilst");
    if (t->ilst) {
      const std::string bad = open_node(d, t->ilst, 0);
      if (!bad.empty()) return bad;
    }
  }
  return "";
}

// Every chunk offset `shift` further; an stco table whose offsets would
// pass 4 GiB becomes co64 when `promote`, else false. The tables are
// rewritten only when something moves.
bool shift_tables(moov_tree* t, int64_t shift, bool promote) {
  for (offset_table& tab : t->tables) {
    node& n = *tab.n;
    bool wide = n.b.is("co64");
    for (uint64_t o : tab.offsets) {
      if (shift < 0 && o < uint64_t(-shift)) {
        id3_set_error("cannot update: a chunk offset would fall before the file");
        return false;
      }
      if (!wide && o + uint64_t(shift) > u32_max) {
        if (!promote) return false;
        wide = true;
      }
    }
    if (shift == 0 && wide == n.b.is("co64") && !tab.rewritten) {
      n.replaced = false;
      continue;
    }
    byte_vec out;
    put32(out, 0);
    put_type(out, wide ? "co64" : "stco");
    put32(out, 0);  // version and flags
    put32(out, tab.offsets.size());
    for (uint64_t o : tab.offsets) {
      if (wide)
        put64(out, o + uint64_t(shift));
      else
        put32(out, o + uint64_t(shift));
    }
    store_be(out.data(), uint32_t(out.size()), 4);
    n.replaced = true;
    n.bytes = pieces(std::move(out));
  }
  return true;
}

// The chunk offsets of a built moov, in track order, for the check.
bool built_offsets(const byte_vec& moov, std::vector<std::vector<uint64_t>>* out) {
  if (moov.size() < 8) return false;
  box b;
  b.off = 0;
  b.size = moov.size();
  b.header = load_be(moov.data(), 4) == 1 ? 16 : 8;
  std::memcpy(b.type, moov.data() + 4, 4);
  moov_tree t;
  if (!open_moov(moov.data(), b, &t).empty()) return false;
  out->clear();
  for (const offset_table& tab : t.tables) out->push_back(tab.offsets);
  return true;
}

// ---- items -----------------------------------------------------------------

std::string latin1_name(const char t[4]) {
  std::string out;
  for (int i = 0; i < 4; i++) {
    const uint8_t c = uint8_t(t[i]);
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A native name as an atom type: four characters of Latin-1.
bool type_of_name(std::string_view name, char type[4]) {
  int n = 0;
  for (size_t i = 0; i < name.size(); n++) {
    if (n == 4) return false;
    const uint8_t c = uint8_t(name[i]);
    if (c < 0x80) {
      type[n] = char(c);
      i++;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < name.size()) {
      type[n] = char(((c & 0x03) << 6) | (uint8_t(name[i + 1]) & 0x3F));
      i += 2;
    } else {
      return false;
    }
  }
  return n == 4;
}

struct old_item {
  box b;
  std::string key;     // the common key it holds, "" none
  std::string native;  // its name in the document's native view
  std::vector<box> data;
  box mean, name;
  bool has_mean = false, has_name = false;
};

std::string full_box_text(const uint8_t* d, const box& b) {
  if (b.body_len() < 4) return "";
  return utf8_clean({reinterpret_cast<const char*>(d + b.body() + 4), size_t(b.body_len() - 4)});
}

std::string read_items(const uint8_t* d, const node& ilst, std::vector<old_item>* items,
                       uint64_t* padding) {
  for (const node& k : ilst.kids) {
    if (is_padding(k.b)) {
      *padding += k.b.size;
      continue;
    }
    old_item it;
    it.b = k.b;
    std::vector<box> kids;
    uint64_t stray;
    const std::string bad = children(d, k.b.body(), k.b.end(), k.b.type, &kids, &stray);
    if (!bad.empty()) return bad;
    for (const box& c : kids) {
      if (c.is("data") && c.body_len() >= 8) it.data.push_back(c);
      if (c.is("mean") && !it.has_mean) it.mean = c, it.has_mean = true;
      if (c.is("name") && !it.has_name) it.name = c, it.has_name = true;
    }
    if (k.b.is("----")) {
      const std::string mean = it.has_mean ? full_box_text(d, it.mean) : "";
      const std::string name = it.has_name ? full_box_text(d, it.name) : "";
      it.native = "----:" + mean + ":" + name;
      it.key = mp4_freeform_key(mean, name);
    } else {
      it.native = latin1_name(k.b.type);
      it.key = mp4_item_key(k.b.type);
    }
    items->push_back(std::move(it));
  }
  return "";
}

byte_vec data_atom(uint32_t data_type, const uint8_t* p, size_t n) {
  byte_vec payload;
  put32(payload, data_type);
  put32(payload, 0);  // locale
  put_bytes(payload, p, n);
  return make_atom("data", payload);
}
byte_vec text_data(std::string_view s) {
  return data_atom(1, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// One item: its type and the data atoms (and mean and name) inside.
byte_vec make_item(const char* type, const std::vector<byte_vec>& kids) {
  byte_vec payload;
  for (const byte_vec& k : kids) payload.insert(payload.end(), k.begin(), k.end());
  return make_atom(type, payload);
}

// A whole number as the reader shows it, within [lo, hi].
bool whole_number(const std::string& s, uint64_t lo, uint64_t hi, uint64_t* out) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The width of the integer atoms a key is written to; 0 for text.
int integer_width(const char type[4], bool* flag) {
  *flag = std::memcmp(type, "cpil", 4) == 0 || std::memcmp(type, "pgap", 4) == 0;
  if (*flag || std::memcmp(type, "rtng", 4) == 0 || std::memcmp(type, "shwm", 4) == 0) return 1;
  if (std::memcmp(type, "tmpo", 4) == 0 || std::memcmp(type, "\xA9" "mvi", 4) == 0 ||
      std::memcmp(type, "\xA9" "mvc", 4) == 0)
    return 2;
  return 0;
}

// What becomes of each old item, and what comes after them.
struct item_plan {
  std::vector<old_item> items;
  std::vector<int> state;  // 0 kept, 1 replaced by `repl`, 2 removed
  std::vector<pieces> repl;
  std::vector<pieces> appended;

  std::vector<size_t> matching(const std::function<bool(const old_item&)>& f) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < items.size(); i++)
      if (state[i] != 2 && f(items[i])) out.push_back(i);
    return out;
  }
  // The new item takes the place of the first match; the other matches go.
  void place(const std::vector<size_t>& at, byte_vec item, bool remove) {
    place(at, pieces(std::move(item)), remove);
  }
  void place(const std::vector<size_t>& at, pieces item, bool remove) {
    for (size_t j = 0; j < at.size(); j++) state[at[j]] = 2;
    if (remove) return;
    if (at.empty()) {
      appended.push_back(std::move(item));
    } else {
      state[at[0]] = 1;
      repl[at[0]] = std::move(item);
    }
  }
};

// trkn and disk: "n" and "n/total" as two keys; either change rebuilds
// the pair from both.
int plan_pair(const uint8_t* d, const change_set& ch, item_plan* ip, const char* type,
              const char* number_key, const char* total_key) {
  const field_change* cn = nullptr;
  const field_change* ct = nullptr;
  for (const field_change& c : ch.tags) {
    if (c.key == number_key) cn = &c;
    if (c.key == total_key) ct = &c;
  }
  if (!cn && !ct) return 0;
  const std::vector<size_t> at = ip->matching([&](const old_item& it) { return it.b.is(type); });
  // The old pair, from the first value of the first item.
  std::string number, total;
  if (!at.empty() && !ip->items[at[0]].data.empty()) {
    const box& v = ip->items[at[0]].data[0];
    const uint8_t* p = d + v.body() + 8;
    const uint64_t n = v.body_len() - 8;
    const uint32_t dt = load_be(d + v.body(), 4) & 0xFFFFFF;
    if (dt == 1) {
      const std::string s(reinterpret_cast<const char*>(p), size_t(n));
      const size_t slash = s.find('/');
      number = s.substr(0, slash);
      if (slash != std::string::npos) total = s.substr(slash + 1);
      if (total == "0") total.clear();
    } else if (n >= 6) {
      number = std::to_string(load_be(p + 2, 2));
      const uint32_t t = load_be(p + 4, 2);
      if (t) total = std::to_string(t);
    }
  }
  auto take = [&](const field_change* c, std::string* into) -> int {
    if (!c) return 0;
    if (c->remove || c->values.empty()) {
      into->clear();
      return 0;
    }
    if (c->values.size() != 1) {
      id3_set_error("cannot update: %s takes one value in MP4", c->key.c_str());
      return -1;
    }
    *into = c->values[0];
    return 0;
  };
  if (take(cn, &number) != 0 || take(ct, &total) != 0) return -1;
  if (number.empty() && total.empty()) {
    ip->place(at, byte_vec{}, true);
    return 0;
  }
  uint64_t n = 0, t = 0;
  if (number.empty()) {
    id3_set_error("cannot update: %s needs a %s in MP4", total_key, number_key);
    return -1;
  }
  if (!whole_number(number, 0, 0xFFFF, &n)) {
    id3_set_error("cannot update: %s must be a whole number up to 65535 in MP4", number_key);
    return -1;
  }
  if (!total.empty() && !whole_number(total, 1, 0xFFFF, &t)) {
    id3_set_error("cannot update: %s must be a whole number from 1 to 65535 in MP4", total_key);
    return -1;
  }
  uint8_t v[8] = {0, 0, uint8_t(n >> 8), uint8_t(n), uint8_t(t >> 8), uint8_t(t), 0, 0};
  ip->place(at, make_item(type, {data_atom(0, v, std::strcmp(type, "trkn") == 0 ? 8 : 6)}), false);
  return 0;
}

int plan_key(const uint8_t* d, const field_change& c, item_plan* ip) {
  const std::string& key = c.key;
  const std::vector<size_t> at =
      ip->matching([&](const old_item& it) { return !it.key.empty() && it.key == key; });
  std::vector<byte_vec> values;
  char type[4];
  if (mp4_item_home(key, type)) {
    bool flag = false;
    const int width = integer_width(type, &flag);
    for (const std::string& v : c.values) {
      if (!width) {
        values.push_back(text_data(v));
        continue;
      }
      uint64_t n = 0;
      if (!whole_number(v, 0, flag ? 1 : (width == 1 ? 0xFF : 0xFFFF), &n)) {
        id3_set_error(flag ? "cannot update: %s is 1 or 0 in MP4"
                           : "cannot update: %s must be a whole number in MP4 (%s)",
                      key.c_str(), v.c_str());
        return -1;
      }
      uint8_t b[2] = {uint8_t(width == 2 ? n >> 8 : n), uint8_t(n)};
      values.push_back(data_atom(21, b, size_t(width)));
    }
    ip->place(at, make_item(type, values), c.remove || c.values.empty());
    return 0;
  }
  const std::string name = mp4_freeform_name(key);
  if (name.empty() || mp4_freeform_key("com.apple.iTunes", name) != key) {
    id3_set_error("cannot update: %s has no place in MP4", key.c_str());
    return -1;
  }
  // A freeform item keeps the mean and name atoms of the one it replaces,
  // spelling included.
  std::vector<byte_vec> kids;
  if (!at.empty() && ip->items[at[0]].has_mean && ip->items[at[0]].has_name) {
    const old_item& o = ip->items[at[0]];
    kids.emplace_back(d + o.mean.off, d + o.mean.end());
    kids.emplace_back(d + o.name.off, d + o.name.end());
  } else {
    byte_vec mean, nm;
    put32(mean, 0);
    put_bytes(mean, "com.apple.iTunes");
    put32(nm, 0);
    put_bytes(nm, name);
    kids.push_back(make_atom("mean", mean));
    kids.push_back(make_atom("name", nm));
  }
  for (const std::string& v : c.values) kids.push_back(text_data(v));
  ip->place(at, make_item("----", kids), c.remove || c.values.empty());
  return 0;
}

int plan_native(const field_change& c, item_plan* ip) {
  const std::string& key = c.key;
  std::vector<byte_vec> kids;
  char type[4];
  if (key.compare(0, 5, "----:") == 0) {
    const size_t colon = key.find(':', 5);
    if (colon == std::string::npos) {
      id3_set_error("not an MP4 freeform name (----:MEAN:NAME): %s", key.c_str());
      return -1;
    }
    const std::string mean = key.substr(5, colon - 5), name = key.substr(colon + 1);
    const std::string common = mp4_freeform_key(mean, name);
    if (!common.empty()) {
      id3_set_error("%s is the common key %s: set it under tags", key.c_str(), common.c_str());
      return -1;
    }
    byte_vec m, n;
    put32(m, 0);
    put_bytes(m, mean);
    put32(n, 0);
    put_bytes(n, name);
    kids.push_back(make_atom("mean", m));
    kids.push_back(make_atom("name", n));
    std::memcpy(type, "----", 4);
  } else {
    if (!type_of_name(key, type)) {
      id3_set_error("not an MP4 item name (four Latin-1 characters): %s", key.c_str());
      return -1;
    }
    if (std::memcmp(type, "covr", 4) == 0) {
      id3_set_error("covr is the picture list: set it under pictures");
      return -1;
    }
    const std::string common = mp4_item_key(type);
    if (!common.empty()) {
      id3_set_error("%s is the common key %s: set it under tags", key.c_str(), common.c_str());
      return -1;
    }
  }
  const std::vector<size_t> at = ip->matching([&](const old_item& it) { return it.native == key; });
  for (const std::string& v : c.values) kids.push_back(text_data(v));
  ip->place(at, make_item(type, kids), c.remove || c.values.empty());
  return 0;
}

uint32_t cover_type(const std::string& mime) {
  if (mime == "image/jpeg") return 13;
  if (mime == "image/png") return 14;
  if (mime == "image/bmp") return 27;
  if (mime == "image/gif") return 12;
  return 0;
}

int plan_pictures(const uint8_t* d, const change_set& ch, item_plan* ip, bool spans) {
  if (!ch.has_pictures) return 0;
  const std::vector<size_t> at = ip->matching([](const old_item& it) { return it.b.is("covr"); });
  std::vector<const box*> old;
  for (size_t i : at)
    for (const box& b : ip->items[i].data) old.push_back(&b);
  // The new covr item: a picture kept is its old data atom, as a span.
  pieces kids(d, spans);
  for (size_t i = 0; i < ch.pictures.size(); i++) {
    const picture_change& p = ch.pictures[i];
    if (p.keep) {
      if (p.index >= old.size()) {
        id3_set_error("cannot update: no picture %zu", p.index);
        return -1;
      }
      kids.keep(old[p.index]->off, old[p.index]->size);
      continue;
    }
    const uint32_t t = cover_type(p.mime);
    if (!t) {
      id3_set_error("picture %zu: MP4 covers are JPEG, PNG, GIF or BMP, not %s", i,
                    p.mime.empty() ? "unknown data" : p.mime.c_str());
      return -1;
    }
    if (p.type != 3 || !p.description.empty()) {
      id3_set_error("picture %zu: MP4 covers have no picture type or description (type 3, \"\")", i);
      return -1;
    }
    kids.put(data_atom(t, reinterpret_cast<const uint8_t*>(p.data.data()), p.data.size()));
  }
  const bool none = kids.size() == 0;
  ip->place(at, make_atom("covr", kids, d, spans), none);
  return 0;
}

// The new ilst; `*same` when it holds what the old one did.
int build_ilst(const uint8_t* d, const node* ilst, const change_set& ch, bool spans, pieces* out,
               bool* same) {
  item_plan ip;
  uint64_t padding = 0;
  if (ilst) {
    const std::string bad = read_items(d, *ilst, &ip.items, &padding);
    if (!bad.empty()) {
      id3_set_error("cannot update: damaged tag: %s", bad.c_str());
      return -1;
    }
  }
  ip.state.assign(ip.items.size(), 0);
  ip.repl.resize(ip.items.size());
  // A strip takes every item; the covers only when no picture list is
  // given, which may keep some of them.
  if (ch.options.strip)
    for (size_t i = 0; i < ip.items.size(); i++)
      if (!(ip.items[i].b.is("covr") && ch.has_pictures)) ip.state[i] = 2;
  if (plan_pair(d, ch, &ip, "trkn", "tracknumber", "totaltracks") != 0) return -1;
  if (plan_pair(d, ch, &ip, "disk", "discnumber", "totaldiscs") != 0) return -1;
  for (field_change c : ch.tags) {
    if (c.key == "musicbrainz_trackid") c.key = "musicbrainz_recordingid";
    if (c.key == "tracknumber" || c.key == "totaltracks" || c.key == "discnumber" ||
        c.key == "totaldiscs")
      continue;
    if (plan_key(d, c, &ip) != 0) return -1;
  }
  for (const field_change& c : ch.native)
    if (plan_native(c, &ip) != 0) return -1;
  if (plan_pictures(d, ch, &ip, spans) != 0) return -1;

  // The item list: every item kept a span of the file (a cover is most of
  // it), the new ones new bytes.
  pieces payload(d, spans);
  bool changed = padding != 0;
  for (size_t i = 0; i < ip.items.size(); i++) {
    if (ip.state[i] == 0) {
      payload.keep(ip.items[i].b.off, ip.items[i].b.size);
    } else if (ip.state[i] == 1) {
      const pieces& r = ip.repl[i];
      payload.append(r);
      const box& b = ip.items[i].b;
      // A replacement that is the old item's own bytes, as spans or not.
      bool same_item = r.size() == b.size;
      if (same_item)
        each_piece(r.bytes.data(), r.size(), r.kept.data(), r.kept.size(),
                   [&](uint64_t at, uint64_t n, const uint8_t* bytes, uint64_t from) {
                     if (same_item)
                       same_item = bytes ? std::memcmp(bytes, d + b.off + at, size_t(n)) == 0
                                         : from == b.off + at;
                   });
      changed = changed || !same_item;
    } else {
      changed = true;
    }
  }
  for (const pieces& a : ip.appended) payload.append(a);
  changed = changed || !ip.appended.empty();
  *same = ilst ? !changed : payload.size() == 0;
  *out = make_atom("ilst", payload, d, spans);
  return 0;
}

// ---- the layout of the file ------------------------------------------------------

struct file_layout {
  std::vector<box> top;
  size_t moov = 0;                    // index in top
  bool media_before = false;          // an mdat or moof before moov
  bool media_after = false;           // and after it
  bool moof = false;
  uint64_t media_from = 0;            // the first mdat or moof (before moov when media_before)
  uint64_t media_after_from = 0;      // the first one after moov
};

bool is_media(const box& b) { return b.is("mdat") || b.is("moof"); }

int find_file_layout(const uint8_t* d, uint64_t len, file_layout* l) {
  uint64_t stray;
  const std::string bad = children(d, 0, len, "the file", &l->top, &stray);
  if (!bad.empty()) return refuse_damaged(bad);
  (void)stray;  // a few bytes after the last atom stay where they are, as the media does
  bool found = false;
  for (size_t i = 0; i < l->top.size(); i++) {
    const box& b = l->top[i];
    if (b.is("moof")) l->moof = true;
    if (b.is("moov")) {
      if (found) return refuse_damaged("a second moov atom");
      found = true;
      l->moov = i;
    } else if (is_media(b)) {
      if (!found && !l->media_before) l->media_before = true, l->media_from = b.off;
      if (found && !l->media_after) l->media_after = true, l->media_after_from = b.off;
    }
  }
  if (!found) {
    id3_set_error("cannot update: no moov atom");
    return -1;
  }
  // The file is told by an ftyp atom among its first bytes; one that
  // stands before moov stays where it is, so the new file is told too.
  // (Bytes "ftyp" inside another atom there would not survive the update.)
  bool ftyp = false;
  for (size_t i = 0; i < l->moov; i++)
    if (l->top[i].is("ftyp") && l->top[i].off <= 63) ftyp = true;
  if (!ftyp) {
    id3_set_error("cannot update: no ftyp atom at the start of the file");
    return -1;
  }
  return 0;
}

// Whether every chunk offset points into the body of an mdat atom.
bool offsets_checked(const file_layout& l, const moov_tree& t) {
  for (const offset_table& tab : t.tables)
    for (uint64_t o : tab.offsets) {
      bool inside = false;
      for (const box& b : l.top)
        if (b.is("mdat") && o >= b.body() && o < b.end()) inside = true;
      if (!inside) return false;
    }
  return !t.track_without_offsets;
}

// ---- the new moov ---------------------------------------------------------------

const uint8_t new_hdlr[] = {0, 0, 0, 33, 'h', 'd', 'l', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 'm', 'd',
                            'i', 'r', 'a', 'p', 'p', 'l', 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Puts the new ilst (followed by a free atom of `pad` bytes, none when 0)
// into the tree, creating meta and udta where missing, and drops the room
// the old ilst had around it.
void place_ilst(moov_tree* t, const pieces& ilst, uint64_t pad, bool ilst_needed = true,
                const byte_vec& chpl = {}) {
  if (!ilst_needed) {
    if (chpl.empty()) return;
    if (!t->udta) {
      node n;
      n.replaced = true;
      n.bytes = pieces(make_atom("udta", chpl));
      t->moov.kids.push_back(std::move(n));
    }
    return;
  }
  pieces with_pad = ilst;
  if (pad) with_pad.put(free_atom(pad));
  if (t->meta) {
    bool placed = false;
    for (node& k : t->meta->kids) {
      if (&k == t->ilst) {
        k.replaced = true;
        k.bytes = std::move(with_pad);
        placed = true;
      } else if (is_padding(k.b)) {
        k.dropped = true;
      }
    }
    if (!placed) {
      node n;
      n.replaced = true;
      n.bytes = std::move(with_pad);
      t->meta->kids.push_back(std::move(n));
    }
    // The free atoms beside meta in udta are its room too.
    std::vector<node>& u = t->udta->kids;
    for (size_t i = 0; i < u.size(); i++)
      if (&u[i] == t->meta) {
        for (size_t j = i + 1; j < u.size() && is_padding(u[j].b); j++) u[j].dropped = true;
        for (size_t j = i; j-- > 0 && is_padding(u[j].b);) u[j].dropped = true;
      }
    return;
  }
  pieces meta_payload(ilst.d, ilst.spans);
  meta_payload.put(byte_vec{0, 0, 0, 0});
  meta_payload.put(new_hdlr, sizeof new_hdlr);
  meta_payload.append(with_pad);
  node n;
  n.replaced = true;
  n.bytes = make_atom("meta", meta_payload, ilst.d, ilst.spans);
  if (t->udta) {
    t->udta->kids.push_back(std::move(n));
  } else {
    n.bytes.put(chpl);
    n.bytes = make_atom("udta", n.bytes, ilst.d, ilst.spans);
    t->moov.kids.push_back(std::move(n));
  }
}

// ---- chapters -------------------------------------------------------------------
//
// A new chapter list goes to Nero's chpl list where the file has one, or
// has no chapters yet, and to the QuickTime chapter track where it has
// one, so that both stores say the same. The track's samples are written
// where the old ones lay when the new ones fit there (the rest of that
// room zeros) and that room lies within a window of the bytes the plan
// rewrites anyway; else they go into a new mdat atom at the file's end,
// the old samples left as bytes nothing points to.

constexpr uint64_t patch_window = 64 * 1024;

struct chapter_plan {
  bool active = false;
  byte_vec chpl;            // the new chpl atom; empty: none written
  bool track = false;       // the chapter track is rewritten
  size_t trak_index = 0;    // of the trak among moov's children
  byte_vec stts, stsz, stsc;  // the new tables, whole atoms
  std::string samples;      // the new samples, one after the other
  uint64_t from = 0, to = 0;  // the old samples' room, when contiguous
  bool contiguous = false;
  bool append = false;       // the samples go into a new mdat at the end
  bool co64 = false;         // the chunk offset needs 64 bits
  bool drop_chpl = false;    // the chpl atom goes (no chapters left)
};

uint32_t box_u32(const uint8_t* d, const box& b, uint64_t at) {
  return at + 4 <= b.body_len() ? load_be(d + b.body() + at, 4) : 0;
}

// The chapter track of the tree: the text track that a track's tref/chap
// names. Its trak index, stbl node and timescale; false when none.
bool find_chapter_track(const uint8_t* d, moov_tree& t, size_t* index, node** stbl, uint32_t* timescale) {
  struct info {
    uint32_t id = 0, timescale = 0;
    bool text = false;
    std::vector<uint32_t> refs;
    node* stbl = nullptr;
  };
  std::vector<info> infos;
  std::vector<size_t> at;
  for (size_t i = 0; i < t.moov.kids.size(); i++) {
    node& k = t.moov.kids[i];
    if (!k.b.is("trak") || !k.open) continue;
    info in;
    for (node& c : k.kids) {
      if (c.b.is("tkhd") && c.b.body_len() >= 24) in.id = box_u32(d, c.b, d[c.b.body()] == 1 ? 20 : 12);
      if (c.b.is("tref")) {
        std::vector<box> refs;
        uint64_t stray;
        if (children(d, c.b.body(), c.b.end(), "tref", &refs, &stray).empty())
          for (const box& r : refs)
            if (r.is("chap"))
              for (uint64_t o = 0; o + 4 <= r.body_len(); o += 4) in.refs.push_back(load_be(d + r.body() + o, 4));
      }
      if (c.b.is("mdia") && c.open)
        for (node& m : c.kids) {
          if (m.b.is("mdhd") && m.b.body_len() >= 24) in.timescale = box_u32(d, m.b, d[m.b.body()] == 1 ? 20 : 12);
          if (m.b.is("hdlr") && m.b.body_len() >= 12)
            in.text = std::memcmp(d + m.b.body() + 8, "text", 4) == 0 || std::memcmp(d + m.b.body() + 8, "sbtl", 4) == 0;
          if (m.b.is("minf") && m.open)
            if (node* s = find_kid(m, "stbl")) in.stbl = s;
        }
    }
    infos.push_back(in);
    at.push_back(i);
  }
  for (const info& a : infos)
    for (uint32_t id : a.refs)
      for (size_t j = 0; j < infos.size(); j++)
        if (infos[j].id == id && infos[j].text && &infos[j] != &a && infos[j].stbl && infos[j].timescale) {
          *index = at[j];
          *stbl = infos[j].stbl;
          *timescale = infos[j].timescale;
          return true;
        }
  return false;
}

mp4::table body_table(const uint8_t* d, const node* n) {
  return n ? mp4::table{d + n->b.body(), size_t(n->b.body_len())} : mp4::table{};
}

// What the new chapters make of the file's chapter stores, and what the
// file will show of them.
int plan_chapters(const uint8_t* d, uint64_t len, moov_tree& t, const change_set& ch, chapter_plan* cp,
                  head_plan* plan) {
  if (!ch.has_chapters && !ch.has_toc) return 0;
  if (!flat_toc(ch)) {
    id3_set_error("cannot update: MP4 files hold no table of contents (give \"chapters\" alone)");
    return -1;
  }
  if (!ch.has_chapters) return 0;
  cp->active = true;
  std::vector<chapter> list;
  bool dropped = false;
  for (const chapter_change& c : ch.chapters) {
    chapter x;
    x.start_ms = c.start_ms;
    x.end_ms = c.end_ms;
    x.title = c.title;
    list.push_back(std::move(x));
    dropped = dropped || !c.url.empty() || !c.subtitle.empty() || !c.pictures.empty();
  }
  sort_chapters(&list);
  for (size_t i = 0; i < list.size(); i++) list[i].id = "ch" + std::to_string(i);
  if (dropped)
    plan->notes.push_back("chapters: MP4 chapters hold a start and a title: URLs, subtitles and pictures dropped");

  size_t index = 0;
  node* stbl = nullptr;
  uint32_t timescale = 0;
  const bool track = find_chapter_track(d, t, &index, &stbl, &timescale);
  bool has_chpl = false;
  if (t.udta)
    for (const node& k : t.udta->kids) has_chpl = has_chpl || k.b.is("chpl");
  if (list.size() > 255 && (has_chpl || !track)) {
    id3_set_error("cannot update: an MP4 chapter list (chpl) holds at most 255 chapters");
    return -1;
  }
  std::vector<chapter> shown = list;
  const node* old_chpl = nullptr;
  if (t.udta)
    for (const node& k : t.udta->kids)
      if (!old_chpl && k.b.is("chpl")) old_chpl = &k;
  if ((has_chpl || !track) && !list.empty()) {
    cp->chpl = mp4::build_chpl(list, &plan->notes);
    std::vector<chapter> as_chpl;
    mp4::parse_chpl(cp->chpl.data() + 8, cp->chpl.size() - 8, &as_chpl);
    shown = as_chpl;
  } else if (list.empty()) {
    shown.clear();
  }
  cp->drop_chpl = list.empty() && old_chpl;
  bool same = old_chpl ? !cp->drop_chpl && cp->chpl.size() == old_chpl->b.size &&
                             std::equal(cp->chpl.begin(), cp->chpl.end(), d + old_chpl->b.off)
                       : cp->chpl.empty();
  if (track) {
    node* stts = find_kid(*stbl, "stts");
    node* stsz = find_kid(*stbl, "stsz");
    node* stsc = find_kid(*stbl, "stsc");
    node* stco = find_kid(*stbl, "stco");
    if (!stco) stco = find_kid(*stbl, "co64");
    std::vector<mp4::sample> old;
    if (!stts || !stsz || !stsc || !stco ||
        !mp4::samples_of(body_table(d, stts), body_table(d, stsz), body_table(d, stsc), body_table(d, stco),
                         stco->b.is("co64"), &old)) {
      id3_set_error("cannot update: damaged file: the chapter track's sample tables do not hold together");
      return -1;
    }
    cp->track = true;
    cp->trak_index = index;
    // The room the old samples take, when they lie one after the other.
    std::vector<mp4::sample> by_off = old;
    std::sort(by_off.begin(), by_off.end(), [](const mp4::sample& a, const mp4::sample& b) { return a.off < b.off; });
    cp->contiguous = !by_off.empty();
    for (size_t i = 0; i + 1 < by_off.size(); i++)
      cp->contiguous = cp->contiguous && by_off[i].off + by_off[i].size == by_off[i + 1].off;
    if (cp->contiguous) {
      cp->from = by_off.front().off;
      cp->to = by_off.back().off + by_off.back().size;
      cp->contiguous = cp->to <= len;
    }
    // The samples play from the track's start: the first chapter does too.
    if (!list.empty() && list[0].start_ms > 0) {
      plan->notes.push_back("chapters: an MP4 chapter track plays from the start: the first chapter starts at 0");
      list[0].start_ms = 0;
    }
    std::vector<uint64_t> durations;
    for (size_t i = 0; i < list.size(); i++) {
      const int64_t end = i + 1 < list.size() ? list[i + 1].start_ms : std::max(list[i].end_ms, list[i].start_ms);
      const uint64_t a = mp4::from_ms(list[i].start_ms, timescale), b = mp4::from_ms(end, timescale);
      durations.push_back(b > a ? b - a : 0);
      cp->samples += mp4::sample_for(list[i].title);
    }
    byte_vec p;
    put32(p, 0);
    put32(p, durations.size());
    for (uint64_t du : durations) {
      put32(p, 1);
      put32(p, du);
    }
    cp->stts = make_atom("stts", p);
    p.clear();
    put32(p, 0);
    put32(p, 0);
    put32(p, list.size());
    for (const chapter& c : list) put32(p, mp4::sample_for(c.title).size());
    cp->stsz = make_atom("stsz", p);
    p.clear();
    put32(p, 0);
    const uint32_t description = stsc->b.body_len() >= 20 ? load_be(d + stsc->b.body() + 16, 4) : 1;
    put32(p, list.empty() ? 0 : 1);
    if (!list.empty()) {
      put32(p, 1);
      put32(p, list.size());
      put32(p, description);
    }
    cp->stsc = make_atom("stsc", p);
    auto same_atom = [&](const node* n, const byte_vec& b) {
      return n->b.size == b.size() && std::equal(b.begin(), b.end(), d + n->b.off);
    };
    same = same && same_atom(stts, cp->stts) && same_atom(stsz, cp->stsz) && same_atom(stsc, cp->stsc) &&
           cp->contiguous && cp->samples.size() == cp->to - cp->from &&
           std::equal(cp->samples.begin(), cp->samples.end(), d + cp->from) &&
           (list.empty() || (stco->b.body_len() >= 8 + (stco->b.is("co64") ? 8u : 4u) &&
                             load_be(d + stco->b.body() + 4, 4) == 1 &&
                             (stco->b.is("co64") ? load_be64(d + stco->b.body() + 8)
                                                 : load_be(d + stco->b.body() + 8, 4)) == cp->from));
    cp->append = !cp->contiguous || cp->samples.size() > cp->to - cp->from;
    cp->co64 = stco->b.is("co64") || (cp->append && len + cp->samples.size() + (uint64_t{1} << 20) > u32_max);
    // What the reader will show: the track's times, in its timescale.
    std::vector<chapter> from_track;
    uint64_t at = 0;
    for (size_t i = 0; i < list.size(); i++) {
      chapter c = list[i];
      c.start_ms = mp4::to_ms(at, timescale);
      c.end_ms = mp4::to_ms(at + durations[i], timescale);
      at += durations[i];
      c.title = c.title.substr(0, 0xffff);
      from_track.push_back(std::move(c));
    }
    shown = from_track;
  }
  plan->chapters_written = true;
  plan->chapters_shown = shown;
  // A list that the stores already hold as it is leaves them alone.
  if (same) *cp = chapter_plan();
  return 0;
}

// Writes `chunk` as the first chunk offset of the chapter track in a built
// moov (the trak at `index` among its children).
bool patch_chunk(byte_vec& out, uint64_t at, size_t index, uint64_t chunk) {
  box b;
  b.off = at;
  b.header = load_be(out.data() + at, 4) == 1 ? 16 : 8;
  b.size = b.header == 16 ? load_be64(out.data() + at + 8) : load_be(out.data() + at, 4);
  std::memcpy(b.type, out.data() + at + 4, 4);
  moov_tree t;
  if (!open_moov(out.data(), b, &t).empty() || index >= t.moov.kids.size()) return false;
  node* at_node = &t.moov.kids[index];
  for (const char* type : {"mdia", "minf", "stbl"})
    if (!(at_node = find_kid(*at_node, type))) return false;
  node* stco = find_kid(*at_node, "stco");
  const bool wide = !stco;
  if (!stco) stco = find_kid(*at_node, "co64");
  if (!stco || stco->b.body_len() < (wide ? 16u : 12u) || load_be(out.data() + stco->b.body() + 4, 4) != 1) return false;
  uint8_t* p = out.data() + stco->b.body() + 8;
  if (wide) {
    store_be(p, uint32_t(chunk >> 32), 4);
    store_be(p + 4, uint32_t(chunk), 4);
  } else {
    if (chunk > u32_max) return false;
    store_be(p, uint32_t(chunk), 4);
  }
  return true;
}

// Puts the planned chapter stores into a fresh tree: the chpl atom in udta
// (made where missing, when place_ilst has not), the chapter track's tables
// with one chunk at `chunk`.
void place_chapters(const uint8_t* d, moov_tree* t, const chapter_plan& cp, uint64_t chunk) {
  if (!cp.active) return;
  if (cp.drop_chpl && t->udta)
    if (node* old = find_kid(*t->udta, "chpl")) old->dropped = true;
  if (!cp.chpl.empty() && t->udta) {
    node* old = find_kid(*t->udta, "chpl");
    if (old) {
      old->replaced = true;
      old->bytes = pieces(cp.chpl);
    } else {
      node n;
      n.replaced = true;
      n.bytes = pieces(cp.chpl);
      t->udta->kids.push_back(std::move(n));
    }
  }
  if (!cp.track) return;
  size_t index = 0;
  node* stbl = nullptr;
  uint32_t timescale = 0;
  if (!find_chapter_track(d, *t, &index, &stbl, &timescale)) return;
  for (node& k : stbl->kids) {
    const byte_vec* with = k.b.is("stts") ? &cp.stts : k.b.is("stsz") ? &cp.stsz : k.b.is("stsc") ? &cp.stsc : nullptr;
    if (with) {
      k.replaced = true;
      k.bytes = pieces(*with);
    }
  }
  for (offset_table& tab : t->tables)
    for (node& k : stbl->kids)
      if (tab.n == &k) {
        tab.offsets.assign(cp.samples.empty() ? 0 : 1, chunk);
        tab.rewritten = true;
        if (cp.co64 && k.b.is("stco")) std::memcpy(k.b.type, "co64", 4);
      }
}

// The tree as it will be, laid out in `out` (made with the image and
// whether to use spans).
bool build_moov(const uint8_t* d, const moov_tree& t, pieces* out) {
  out->bytes.clear();
  out->kept.clear();
  out->kept_total = 0;
  // Room for what is new, so that the tree is laid out without the buffer
  // moving on the way; where spans are not used, the whole moov.
  out->bytes.reserve(out->spans ? size_t{64} << 10 : size_t(t.moov.b.size) + (size_t{64} << 10));
  return emit(d, t.moov, *out);
}

}  // namespace

// ---- the format's interface ----------------------------------------------------

int mp4_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan) {
  if (!data || len < 8) {
    id3_set_error("too short for MP4");
    return -1;
  }
  file_layout l;
  if (find_file_layout(data, len, &l) != 0) return -1;
  const box& moov = l.top[l.moov];
  moov_tree t;
  std::string bad = open_moov(data, moov, &t);
  if (!bad.empty()) return refuse_damaged(bad);

  if (l.media_before && l.media_after) {
    // Any change of moov's size would move the media after it or leave a
    // hole, and the bytes around moov are not this planner's to copy.
    id3_set_error("cannot update: moov lies between media data");
    return -1;
  }

  // Where only the structure was fetched, every atom kept is a span of
  // the file: the cover and the sample tables are never read or copied.
  const bool spans = !plan->everything;
  pieces ilst(data, spans);
  bool same = false;
  if (build_ilst(data, t.ilst, changes, spans, &ilst, &same) != 0) return -1;
  chapter_plan cp;
  if (plan_chapters(data, len, t, changes, &cp, plan) != 0) return -1;
  // New chapter samples are laid over the old ones, or after the media,
  // in a head and a trailer of plain bytes: planned again over every one.
  if (spans && cp.active && cp.track && !cp.samples.empty()) {
    plan->needs_everything = true;
    return 0;
  }
  const int64_t asked_pad = changes.options.padding;
  if (same && asked_pad < 0 && !cp.active) {
    plan->unchanged = true;
    return 0;
  }

  // The new moov with `pad` bytes of free atom after ilst and the chunk
  // offsets moved by `shift`, from a fresh tree each time.
  const bool moov_first = !l.media_before;
  auto make = [&](uint64_t pad, int64_t shift, pieces* out) {
    moov_tree fresh;
    open_moov(data, moov, &fresh);  // parsed once above without fault
    place_ilst(&fresh, ilst, pad, !same || fresh.ilst != nullptr || asked_pad >= 0, cp.chpl);
    place_chapters(data, &fresh, cp, cp.from);
    return shift_tables(&fresh, shift, true) && build_moov(data, fresh, out);
  };

  // The room: moov and the free atoms right after it.
  size_t last = l.moov;
  while (last + 1 < l.top.size() && is_padding(l.top[last + 1])) last++;
  const uint64_t room = l.top[last].end() - moov.off;
  pieces built(data, spans);
  if (!make(0, 0, &built)) return -1;
  const uint64_t base = built.size();
  uint64_t pad = 0;
  bool in_place = false;
  if (asked_pad >= 0) {
    // A free atom holds at least its 8-byte header.
    pad = asked_pad == 0 ? 0 : std::max<uint64_t>(uint64_t(asked_pad), 8);
    in_place = base + pad == room;
  } else if (base == room) {
    in_place = true;
  } else if (base + 8 <= room && room - base - 8 <= padding_band(len)) {
    in_place = true;
    pad = room - base;
  }
  if (!in_place) {
    if (l.moof || t.fragmented) {
      id3_set_error("cannot update: fragmented MP4 (moof/mvex): the change does not fit in place");
      return -1;
    }
    if (asked_pad < 0) pad = fresh_padding(len);
    // The free atoms after moov stay, after it, unless the padding asked
    // for is all the room the file keeps.
    if (asked_pad < 0) last = l.moov;
  }
  const uint64_t region_end = l.top[last].end();
  if (!make(pad, 0, &built)) return -1;

  plan->trailer.clear();
  plan->head.clear();
  if (moov_first) {
    // head: the bytes before moov, the new moov, the bytes up to the media.
    const uint64_t keep_from = l.media_after ? l.media_after_from : len;
    const uint64_t between = keep_from - region_end;
    int64_t shift = 0;
    if (!in_place) {
      if (t.other_offsets) {
        id3_set_error(
            "cannot update: moov must grow in front of the media, and a track keeps sample "
            "auxiliary offsets (saio) that would not move with it");
        return -1;
      }
      if (!offsets_checked(l, t)) {
        id3_set_error(
            "cannot update: moov must grow in front of the media, and not every chunk offset "
            "points into an mdat atom, so the move cannot be checked");
        return -1;
      }
      // Promoting a table to co64 grows moov, which moves the media
      // further: repeated until the shift is the growth.
      for (int round = 0;; round++) {
        const int64_t want = int64_t(moov.off + built.size() + between) - int64_t(keep_from);
        if (want == shift) break;
        if (round == 8) {
          id3_set_error("internal: chunk offsets did not settle");
          return -1;
        }
        shift = want;
        if (!make(pad, shift, &built)) return -1;
      }
      // The check: every track's offsets, read back from the new moov,
      // are the old ones moved by exactly the growth.
      std::vector<std::vector<uint64_t>> got;
      bool ok = built_offsets(built.flat(), &got) && got.size() == t.tables.size();
      for (size_t i = 0; ok && i < got.size(); i++) {
        ok = got[i].size() == t.tables[i].offsets.size();
        for (size_t j = 0; ok && j < got[i].size(); j++)
          ok = got[i][j] == t.tables[i].offsets[j] + uint64_t(shift);
      }
      if (!ok) {
        id3_set_error("internal: chunk offsets did not move as planned");
        return -1;
      }
    }
    pieces head(data, spans);
    head.keep(0, moov.off);
    head.append(built);
    head.keep(region_end, between);
    plan->head = std::move(head.bytes);
    plan->kept = std::move(head.kept);
    plan->keep_from = keep_from;
    plan->keep_to = len;
  } else {
    // moov after the media: nothing before it moves.
    pieces head(data, spans), trailer(data, spans);
    head.keep(0, l.media_from);
    plan->head = std::move(head.bytes);
    plan->kept = std::move(head.kept);
    plan->keep_from = l.media_from;
    plan->keep_to = moov.off;
    trailer.append(built);
    trailer.keep(region_end, len - region_end);
    plan->trailer = std::move(trailer.bytes);
    plan->trailer_kept = std::move(trailer.kept);
  }
  // The chapter track's new samples: over the old ones where those lie
  // within a window of the bytes written anyway, else in a new mdat at the
  // end, the chunk offset in the new moov pointing there.
  if (cp.active && cp.track && !cp.samples.empty()) {
    const uint64_t moov_at = moov_first ? moov.off : 0;
    byte_vec room(cp.samples.begin(), cp.samples.end());
    bool placed = false;
    if (!cp.append && cp.from >= plan->keep_from && cp.to <= plan->keep_to) {
      room.resize(size_t(cp.to - cp.from), 0);
      if (cp.to - plan->keep_from <= patch_window) {
        const size_t at = plan->head.size() + size_t(cp.from - plan->keep_from);
        put_bytes(plan->head, data + plan->keep_from, cp.to - plan->keep_from);
        std::copy(room.begin(), room.end(), plan->head.begin() + long(at));
        plan->keep_from = cp.to;
        placed = true;
      } else if (plan->keep_to - cp.from <= patch_window) {
        byte_vec t2(data + cp.from, data + plan->keep_to);
        std::copy(room.begin(), room.end(), t2.begin());
        t2.insert(t2.end(), plan->trailer.begin(), plan->trailer.end());
        plan->trailer = std::move(t2);
        plan->keep_to = cp.from;
        placed = true;
      }
    }
    if (!placed) {
      byte_vec mdat;
      put32(mdat, 8 + cp.samples.size());
      put_type(mdat, "mdat");
      put_bytes(mdat, cp.samples);
      const uint64_t kept = plan->keep_to - plan->keep_from;
      uint64_t chunk;
      bool ok;
      if (moov_first) {
        chunk = plan->head.size() + kept + plan->trailer.size() + 8;
        plan->trailer.insert(plan->trailer.end(), mdat.begin(), mdat.end());
        ok = patch_chunk(plan->head, moov_at, cp.trak_index, chunk);
      } else {
        chunk = plan->head.size() + kept + 8;
        mdat.insert(mdat.end(), plan->trailer.begin(), plan->trailer.end());
        plan->trailer = std::move(mdat);
        ok = patch_chunk(plan->trailer, 8 + cp.samples.size(), cp.trak_index, chunk);
      }
      if (!ok) {
        id3_set_error("internal: the chapter track's chunk offset could not be set");
        return -1;
      }
    }
  }
  // The samples of a chapter track left as it is, for the read-back.
  size_t track_index = 0;
  node* stbl = nullptr;
  uint32_t timescale = 0;
  if (!(cp.active && cp.track) && find_chapter_track(data, t, &track_index, &stbl, &timescale)) {
    node* stco = find_kid(*stbl, "stco");
    if (!stco) stco = find_kid(*stbl, "co64");
    std::vector<mp4::sample> samples;
    if (stco && find_kid(*stbl, "stts") && find_kid(*stbl, "stsz") && find_kid(*stbl, "stsc") &&
        mp4::samples_of(body_table(data, find_kid(*stbl, "stts")), body_table(data, find_kid(*stbl, "stsz")),
                        body_table(data, find_kid(*stbl, "stsc")), body_table(data, stco), stco->b.is("co64"),
                        &samples))
      for (const mp4::sample& sm : samples)
        if (sm.off <= len && sm.size <= len - sm.off) plan->also_read.push_back({sm.off, sm.off + sm.size});
  }
  // Padding asked for that the file already has changes nothing.
  bool same_trailer = plan->keep_to + trailer_size(*plan) == len;
  if (same_trailer)
    each_piece(plan->trailer.data(), trailer_size(*plan), plan->trailer_kept.data(),
               plan->trailer_kept.size(), [&](uint64_t at, uint64_t n, const uint8_t* b, uint64_t from) {
                 if (same_trailer)
                   same_trailer = b ? std::memcmp(b, data + plan->keep_to + at, size_t(n)) == 0
                                    : from == plan->keep_to + at;
               });
  plan->unchanged = same_as_old(*plan, data) && same_trailer;
  return 0;
}

bool mp4_grow_padding(head_plan* plan, uint64_t extra) {
  if (extra == 0) return true;
  // A head of spans is not in memory to be walked; the caller plans again
  // over every byte.
  if (!plan->kept.empty() || !plan->trailer_kept.empty()) return false;
  const byte_vec& h = plan->head;
  // The moov of the head, and the free atom after its ilst.
  std::vector<box> top;
  uint64_t stray;
  if (!children(h.data(), 0, h.size(), "head", &top, &stray).empty()) return false;
  const box* moov = nullptr;
  for (const box& b : top)
    if (b.is("moov")) moov = &b;
  if (!moov) return false;
  moov_tree t;
  if (!open_moov(h.data(), *moov, &t).empty() || !t.meta || !t.ilst || t.other_offsets)
    return false;
  node* pad = nullptr;
  for (size_t i = 0; i + 1 < t.meta->kids.size(); i++)
    if (&t.meta->kids[i] == t.ilst && t.meta->kids[i + 1].b.is("free"))
      pad = &t.meta->kids[i + 1];
  if (!pad || pad->b.header != 8 || pad->b.size + extra > u32_max) return false;
  pad->replaced = true;
  pad->bytes = pieces(free_atom(pad->b.size + extra));
  // The media moves `extra` further; a table that would need co64 for it
  // leaves the plan as it was.
  if (!shift_tables(&t, int64_t(extra), false)) return false;
  pieces laid(h.data(), false);
  if (!build_moov(h.data(), t, &laid) || laid.size() != moov->size + extra) return false;
  const byte_vec built = std::move(laid.bytes);
  std::vector<std::vector<uint64_t>> got;
  if (!built_offsets(built, &got) || got.size() != t.tables.size()) return false;
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i].size() != t.tables[i].offsets.size()) return false;
    for (size_t j = 0; j < got[i].size(); j++)
      if (got[i][j] != t.tables[i].offsets[j] + extra) return false;
  }
  byte_vec head(h.begin(), h.begin() + long(moov->off));
  head.insert(head.end(), built.begin(), built.end());
  head.insert(head.end(), h.begin() + long(moov->end()), h.end());
  plan->head = std::move(head);
  plan->unchanged = false;
  return true;
}

}  // namespace mirelune::lossless
