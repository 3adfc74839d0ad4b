// The Segment-level rewrite of a Matroska update (see plan_segment in
// matroska_layout.h).
//
// The Segment is seen as runs of known elements one after another: the
// front (from the Segment's start to the first Cluster), runs among the
// clusters, and the tail (the run that ends the Segment). The front and the
// middle runs keep their length, so the clusters never move: an element
// there changes only inside its room. The tail may change length: the
// Segment's size field says where it ends, and nothing points into the
// clusters from behind them.
//
//   front                 clusters                tail
//   [SH][Void][Info]..[Tags][Cluster]...[Cluster][Cues][Tags][Void]
//   '----- head -----------''----- kept --------''---- trailer ----'

#include <algorithm>

#include "matroska_layout.h"
#include "model/document.h"
#include "mirelune_id3.h"

namespace mirelune::lossless::mkv {
namespace {

// Clusters the plan may hold in memory to reach an element among them.
constexpr uint64_t max_middle_copy = uint64_t{64} << 20;
// Bytes after the Segment an update carries over.
constexpr uint64_t max_after_segment = 64 * 1024;
// A voided element up to this size is cleared, so that old values do not
// linger in the file; a larger one (an attachment) keeps its bytes under
// the Void's header, which costs one small write instead of its size.
constexpr uint64_t max_zeroed_void = 64 * 1024;

int refuse(const std::string& what) {
  id3_set_error("cannot update: %s", what.c_str());
  return -1;
}

const char* name_of(uint32_t i) {
  switch (i) {
    case id::seekhead: return "SeekHead";
    case id::info: return "Info";
    case id::tags: return "Tags";
    case id::attachments: return "Attachments";
    case id::chapters: return "Chapters";
    default: return "element";
  }
}

// One element of the new Segment.
struct slot {
  enum kind { kept, voided, fresh };
  kind k = kept;
  uint32_t id = 0;
  uint64_t old_off = 0;  // kept, voided: where its bytes are in the image
  uint64_t len = 0;
  // Which element it carries: the old one of this index in the layout, a
  // new one (from the layout's size up), or none (-1: a Void).
  int key = -1;
  ebml::bytes bytes;     // fresh
  uint64_t off = 0;      // in the new file
  bool is_void() const { return id == ebml::id_void; }
};

struct run {
  stretch at = stretch::front;
  uint64_t start = 0;
  std::vector<slot> slots;
  uint64_t length() const {
    uint64_t n = 0;
    for (const slot& s : slots) n += s.len;
    return n;
  }
};

slot void_slot(uint64_t n) {
  slot s;
  s.k = slot::fresh;
  s.id = ebml::id_void;
  s.len = n;
  ebml::put_void(s.bytes, n);
  return s;
}

slot fresh_slot(uint32_t id, ebml::bytes b, int key) {
  slot s;
  s.k = slot::fresh;
  s.id = id;
  s.len = b.size();
  s.key = key;
  s.bytes = std::move(b);
  return s;
}

// Rewrites an element's header with a size field one byte wider, so that
// it fills one byte more. false when the field is eight bytes already.
bool widen(ebml::bytes& el) {
  ebml::element h;
  if (ebml::read_header(el.data(), el.size(), 0, &h) || h.size_width >= 8) return false;
  ebml::bytes out;
  ebml::put_id(out, h.id);
  ebml::put_size(out, h.size, h.size_width + 1);
  out.insert(out.end(), el.begin() + long(h.head()), el.end());
  el = std::move(out);
  return true;
}

// Fills exactly `room` bytes with the element and a Void after it. false
// when it does not fit.
bool fill(const ebml::bytes& el, uint64_t room, std::vector<slot>* out, uint32_t id, int key) {
  if (el.size() > room) return false;
  ebml::bytes b = el;
  uint64_t rest = room - b.size();
  if (rest == 1) {
    // No Void is one byte long: the element's size field takes it.
    if (!widen(b)) return false;
    rest = 0;
  }
  out->push_back(fresh_slot(id, std::move(b), key));
  if (rest) out->push_back(void_slot(rest));
  return true;
}

// Fills exactly `room` bytes with a Void and the element after it. false
// when it does not fit, or would leave a single byte.
bool fill_from_end(const ebml::bytes& el, uint64_t room, std::vector<slot>* out, uint32_t id, int key) {
  if (el.size() > room || room - el.size() == 1) return false;
  if (room > el.size()) out->push_back(void_slot(room - el.size()));
  out->push_back(fresh_slot(id, el, key));
  return true;
}

class planner {
 public:
  planner(const uint8_t* d, uint64_t len, const layout& l, head_plan* plan)
      : d_(d), len_(len), l_(l), plan_(plan) {}

  int run_all(std::vector<rewrite>& rewrites) {
    build_runs();
    for (rewrite& r : rewrites)
      if (place(r) != 0) return -1;
    if (fix_seekheads() != 0) return -1;
    return assemble();
  }

 private:
  // ---- the runs ----

  void build_runs() {
    const uint64_t tail = std::max(l_.tail_start, l_.seg_data);
    run front;
    front.at = stretch::front;
    front.start = l_.seg_data;
    run tail_run;
    tail_run.at = stretch::tail;
    tail_run.start = tail;
    std::vector<run> middle;
    for (size_t i = 0; i < l_.elements.size(); i++) {
      const ebml::element& e = l_.elements[i];
      slot s;
      s.id = e.id;
      s.old_off = e.off;
      s.len = e.end() - e.off;
      s.key = int(i);
      if (e.off >= tail) {
        tail_run.slots.push_back(s);
      } else if (e.off < l_.front_end) {
        front.slots.push_back(s);
      } else {
        if (middle.empty() || middle.back().start + middle.back().length() != e.off) {
          run m;
          m.at = stretch::middle;
          m.start = e.off;
          middle.push_back(m);
        }
        middle.back().slots.push_back(s);
      }
    }
    runs_.push_back(std::move(front));
    for (auto& m : middle) runs_.push_back(std::move(m));
    runs_.push_back(std::move(tail_run));
  }

  run& tail() { return runs_.back(); }

  // Where the slot that carries element `key` is; false when none does.
  bool find(int key, size_t* r, size_t* k) const {
    for (size_t i = 0; i < runs_.size(); i++)
      for (size_t j = 0; j < runs_[i].slots.size(); j++)
        if (runs_[i].slots[j].key == key) {
          *r = i;
          *k = j;
          return true;
        }
    return false;
  }

  int index_of(const ebml::element* e) const {
    for (size_t i = 0; i < l_.elements.size(); i++)
      if (l_.elements[i].off == e->off) return int(i);
    return -1;
  }

  // Puts `el` in the room of slot k of run r (the slot and the Voids
  // around it): where the slot starts when it fits from there; else ending
  // where the room ends, so that the Void left in front still borders
  // what precedes it (a SeekHead keeps its room to grow); else where the
  // room starts. In the tail, a room left emptier than the padding band
  // allows does not count. false when it does not fit.
  bool in_room(size_t r, size_t k, const ebml::bytes& el, uint32_t id, int key) {
    std::vector<slot>& s = runs_[r].slots;
    size_t a = k, b = k;
    while (a > 0 && s[a - 1].is_void()) a--;
    while (b + 1 < s.size() && s[b + 1].is_void()) b++;
    uint64_t before = 0, from_k = 0;
    for (size_t i = a; i < k; i++) before += s[i].len;
    for (size_t i = k; i <= b; i++) from_k += s[i].len;
    const bool tail_run = runs_[r].at == stretch::tail;
    auto acceptable = [&](uint64_t room) {
      return room >= el.size() && (!tail_run || room - el.size() <= padding_band(len_));
    };
    std::vector<slot> made;
    if (acceptable(from_k) && fill(el, from_k, &made, id, key)) {
      s.erase(s.begin() + long(k), s.begin() + long(b) + 1);
      s.insert(s.begin() + long(k), made.begin(), made.end());
      return true;
    }
    made.clear();
    if (acceptable(before + from_k) && fill_from_end(el, before + from_k, &made, id, key)) {
      s.erase(s.begin() + long(a), s.begin() + long(b) + 1);
      s.insert(s.begin() + long(a), made.begin(), made.end());
      return true;
    }
    made.clear();
    if (acceptable(before + from_k) && fill(el, before + from_k, &made, id, key)) {
      s.erase(s.begin() + long(a), s.begin() + long(b) + 1);
      s.insert(s.begin() + long(a), made.begin(), made.end());
      return true;
    }
    return false;
  }

  // The element and fresh padding (or the padding asked for) at the
  // Segment's end.
  void append(const ebml::bytes& el, uint32_t id, int key, int64_t pad = -1) {
    tail().slots.push_back(fresh_slot(id, el, key));
    const uint64_t n = pad >= 0 ? uint64_t(pad) : fresh_padding(len_);
    if (n) tail().slots.push_back(void_slot(n));
  }

  // Puts `el` with exactly `pad` bytes of Void after it into the room of
  // slot k of run r (the slot and the Voids around it); what is left of a
  // room before the clusters is a Void in front of it, while the tail is
  // laid out again without it. false when it does not fit.
  bool padded_in_room(size_t r, size_t k, const ebml::bytes& el, uint32_t id, int key, uint64_t pad) {
    std::vector<slot>& s = runs_[r].slots;
    size_t a = k, b = k;
    while (a > 0 && s[a - 1].is_void()) a--;
    while (b + 1 < s.size() && s[b + 1].is_void()) b++;
    uint64_t room = 0;
    for (size_t i = a; i <= b; i++) room += s[i].len;
    std::vector<slot> made;
    if (runs_[r].at != stretch::tail) {
      if (room < el.size() + pad || room - el.size() - pad == 1) return false;
      if (room > el.size() + pad) made.push_back(void_slot(room - el.size() - pad));
    }
    made.push_back(fresh_slot(id, el, key));
    if (pad) made.push_back(void_slot(pad));
    s.erase(s.begin() + long(a), s.begin() + long(b) + 1);
    s.insert(s.begin() + long(a), made.begin(), made.end());
    return true;
  }

  int place(rewrite& r) {
    r.done = false;
    int key = -1;
    size_t ri = 0, k = 0;
    if (r.old) {
      key = index_of(r.old);
      if (key < 0 || !find(key, &ri, &k)) return refuse("internal: element not indexed");
    } else {
      key = int(l_.elements.size()) + fresh_keys_++;
    }
    if (r.bytes.empty()) {
      // Gone: a Void where it was.
      if (r.old) void_in_place(runs_[ri].slots[k]);
      r.done = true;
      return 0;
    }
    if (r.padding >= 0) {
      const uint64_t pad = uint64_t(r.padding);
      if (r.old) {
        if (!padded_in_room(ri, k, r.bytes, r.id, key, pad)) {
          void_in_place(runs_[ri].slots[k]);
          append(r.bytes, r.id, key, r.padding);
        }
        r.done = true;
        return 0;
      }
      if (runs_.front().at == stretch::front) {
        std::vector<slot>& f = runs_.front().slots;
        for (size_t i = 0; i < f.size(); i++)
          if (f[i].is_void() && f[i].len >= r.bytes.size() + pad && f[i].len - r.bytes.size() - pad != 1 &&
              padded_in_room(0, i, r.bytes, r.id, key, pad)) {
            r.done = true;
            return 0;
          }
      }
      append(r.bytes, r.id, key, r.padding);
      r.done = true;
      return 0;
    }
    if (r.old) {
      if (in_room(ri, k, r.bytes, r.id, key)) {
        r.done = true;
        return 0;
      }
      if (r.optional) return 0;
      if (runs_[ri].at == stretch::tail) {
        // The tail is laid out again: the new element where the old one
        // was, fresh padding after it, the rest moved along.
        std::vector<slot>& s = runs_[ri].slots;
        size_t b = k;
        while (b + 1 < s.size() && s[b + 1].is_void()) b++;
        s.erase(s.begin() + long(k), s.begin() + long(b) + 1);
        s.insert(s.begin() + long(k), {fresh_slot(r.id, r.bytes, key), void_slot(fresh_padding(len_))});
      } else {
        void_in_place(runs_[ri].slots[k]);
        append(r.bytes, r.id, key);
      }
      r.done = true;
      return 0;
    }
    // A new element: into a Void before the clusters that takes it, at
    // the Void's end, so that what is left of the Void still borders what
    // precedes it (a SeekHead's room to grow).
    if (runs_.front().at == stretch::front) {
      std::vector<slot>& f = runs_.front().slots;
      for (size_t i = 0; i < f.size(); i++) {
        if (!f[i].is_void()) continue;
        std::vector<slot> made;
        if (fill_from_end(r.bytes, f[i].len, &made, r.id, key) || fill(r.bytes, f[i].len, &made, r.id, key)) {
          f.erase(f.begin() + long(i));
          f.insert(f.begin() + long(i), made.begin(), made.end());
          r.done = true;
          return 0;
        }
      }
    }
    if (r.optional) return 0;
    append(r.bytes, r.id, key);
    r.done = true;
    return 0;
  }

  static void void_in_place(slot& s) {
    if (s.k == slot::kept) s.k = slot::voided;
    else s = void_slot(s.len);
    s.id = ebml::id_void;
    s.key = -1;
  }

  // ---- positions and the SeekHeads ----

  void positions() {
    for (run& r : runs_) {
      uint64_t at = r.start;
      for (slot& s : r.slots) {
        s.off = at;
        at += s.len;
      }
    }
  }

  std::vector<uint64_t> offsets() const {
    std::vector<uint64_t> out;
    for (const run& r : runs_)
      for (const slot& s : r.slots) out.push_back(s.off);
    return out;
  }

  struct entry {
    uint32_t seek_id = 0;
    uint64_t pos = 0;
    int target = -1;        // the slot key it points to; -1: none known (a Cluster), kept
    int width = 1;          // the SeekPosition width it is written with
    bool required = true;   // an added entry without which the element is lost
  };
  struct seekhead {
    int key = -1;
    ebml::element e;
    bool crc = false;
    std::vector<entry> entries;
    std::vector<ebml::element> other;  // children that are no Seek, kept
  };

  int element_at(uint64_t off) const {
    auto it = std::lower_bound(l_.elements.begin(), l_.elements.end(), off,
                               [](const ebml::element& a, uint64_t o) { return a.off < o; });
    return it != l_.elements.end() && it->off == off ? int(it - l_.elements.begin()) : -1;
  }

  void read_seekheads() {
    for (size_t i = 0; i < l_.elements.size(); i++) {
      const ebml::element& e = l_.elements[i];
      if (e.id != id::seekhead) continue;
      seekhead sh;
      sh.key = int(i);
      sh.e = e;
      ebml::walker w(d_, e.data(), e.end());
      ebml::element c;
      while (w.next(&c)) {
        if (c.id == ebml::id_crc32) {
          sh.crc = true;
          continue;
        }
        if (c.id != id::seek) {
          sh.other.push_back(c);
          continue;
        }
        entry en;
        ebml::walker s(d_, c.data(), c.end());
        ebml::element f;
        uint64_t v = 0;
        while (s.next(&f)) {
          if (f.id == id::seek_id && f.size >= 1 && f.size <= 4 && ebml::read_uint(d_, f, &v)) {
            en.seek_id = uint32_t(v);
          } else if (f.id == id::seek_position && ebml::read_uint(d_, f, &v)) {
            en.pos = v;
            en.width = f.size ? int(f.size) : 1;
          }
        }
        if (en.pos < l_.seg_end - l_.seg_data) en.target = element_at(l_.seg_data + en.pos);
        sh.entries.push_back(en);
      }
      heads_.push_back(std::move(sh));
    }
  }

  ebml::bytes seekhead_bytes(const seekhead& sh) const {
    ebml::bytes body;
    for (const entry& en : sh.entries) {
      ebml::bytes seek, idb, posb;
      ebml::put_id(idb, en.seek_id);
      ebml::put_element(seek, id::seek_id, idb);
      for (int i = en.width - 1; i >= 0; i--) posb.push_back(uint8_t(en.pos >> (8 * i)));
      ebml::put_element(seek, id::seek_position, posb);
      ebml::put_element(body, id::seek, seek);
    }
    for (const ebml::element& o : sh.other) body.insert(body.end(), d_ + o.off, d_ + o.end());
    if (sh.crc) body = ebml::with_crc(body);
    ebml::bytes out;
    const int w = ebml::size_fits(body.size(), sh.e.size_width) ? sh.e.size_width : 1;
    ebml::put_element(out, id::seekhead, body, w);
    return out;
  }

  // The SeekPosition width for `v`: the old one where it holds it, else
  // eight bytes, so that a later pass never changes it again.
  static int width_for(uint64_t v, int old) {
    int need = 1;
    while (need < 8 && (v >> (8 * need))) need++;
    return need <= old ? old : 8;
  }

  // Every entry follows the element it points to; the entries of removed
  // elements go; elements that are new, or that left the front without an
  // entry, get one in the SeekHead that lists the most. Each SeekHead that
  // changed is put in its room, and again, until no element moves.
  int fix_seekheads() {
    read_seekheads();
    positions();
    std::vector<bool> listed(l_.elements.size(), false);
    for (const seekhead& sh : heads_)
      for (const entry& en : sh.entries)
        if (en.target >= 0) listed[size_t(en.target)] = true;
    std::vector<entry> added;
    for (const run& r : runs_)
      for (const slot& s : r.slots) {
        if (s.is_void() || s.key < 0) continue;
        const bool fresh_one = s.key >= int(l_.elements.size());
        const bool unlisted = !fresh_one && !listed[size_t(s.key)] &&
                              s.k == slot::fresh && s.id != id::seekhead;
        if (!fresh_one && !unlisted) continue;
        // Readers that look only before the clusters found an element of
        // the front there; once behind them, only a SeekHead entry leads
        // to it.
        const bool left_front = r.at == stretch::tail &&
                                (fresh_one || where(l_, l_.elements[size_t(s.key)]) == stretch::front);
        entry en;
        en.seek_id = s.id;
        en.target = s.key;
        en.width = 8;
        en.required = left_front;
        // Without a SeekHead, readers that look only before the clusters
        // would lose an element moved behind them.
        if (heads_.empty() && en.required && !fresh_one)
          return refuse(std::string("no SeekHead to point to the ") + name_of(s.id) +
                        " that no longer fits before the clusters");
        if (!unlisted || en.required) added.push_back(en);
      }
    if (heads_.empty()) return 0;
    size_t main = 0;
    for (size_t i = 0; i < heads_.size(); i++)
      if (heads_[i].entries.size() > heads_[main].entries.size()) main = i;
    heads_[main].entries.insert(heads_[main].entries.end(), added.begin(), added.end());
    std::vector<bool> touched(heads_.size(), !added.empty());
    for (size_t h = 0; h < heads_.size(); h++) touched[h] = h == main && !added.empty();

    for (int pass = 0; pass < 8; pass++) {
      const std::vector<uint64_t> before = offsets();
      for (size_t h = 0; h < heads_.size(); h++) {
        seekhead& sh = heads_[h];
        bool changed = touched[h];
        std::vector<entry> now;
        for (entry en : sh.entries) {
          if (en.target >= 0) {
            size_t r, k;
            if (!find(en.target, &r, &k)) {
              changed = true;  // its element is gone
              continue;
            }
            const uint64_t pos = runs_[r].slots[k].off - l_.seg_data;
            if (pos != en.pos) changed = true;
            en.width = width_for(pos, en.width);
            en.pos = pos;
          }
          now.push_back(en);
        }
        sh.entries = now;
        if (!changed) continue;
        touched[h] = true;
        size_t r, k;
        if (!find(sh.key, &r, &k)) continue;
        ebml::bytes b = seekhead_bytes(sh);
        slot& at = runs_[r].slots[k];
        if (at.k == slot::fresh && at.bytes == b) continue;
        if (in_room(r, k, b, id::seekhead, sh.key)) continue;
        // Entries that only help (to an element still before the
        // clusters) go before the SeekHead is refused.
        const size_t n = sh.entries.size();
        sh.entries.erase(std::remove_if(sh.entries.begin(), sh.entries.end(),
                                        [](const entry& e) { return !e.required; }),
                         sh.entries.end());
        if (sh.entries.size() != n && in_room(r, k, seekhead_bytes(sh), id::seekhead, sh.key)) continue;
        if (runs_[r].at != stretch::tail) return refuse("the SeekHead has no room for another entry");
        runs_[r].slots[k] = fresh_slot(id::seekhead, seekhead_bytes(sh), sh.key);
      }
      positions();
      if (offsets() == before) return 0;
    }
    return refuse("internal: the SeekHead entries do not settle");
  }

  // ---- the plan ----

  void emit(const slot& s, ebml::bytes& out, uint64_t base) {
    const uint64_t at = s.off - base;
    if (out.size() < at + s.len) out.resize(size_t(at + s.len));
    if (s.k == slot::kept) {
      std::copy(d_ + s.old_off, d_ + s.old_off + s.len, out.begin() + long(at));
    } else if (s.k == slot::voided && s.len <= max_zeroed_void) {
      std::fill(out.begin() + long(at), out.begin() + long(at + s.len), 0);
      const ebml::bytes h = ebml::void_header(s.len);
      std::copy(h.begin(), h.end(), out.begin() + long(at));
    } else if (s.k == slot::voided) {
      std::copy(d_ + s.old_off, d_ + s.old_off + s.len, out.begin() + long(at));
      const ebml::bytes h = ebml::void_header(s.len);
      std::copy(h.begin(), h.end(), out.begin() + long(at));
    } else {
      std::copy(s.bytes.begin(), s.bytes.end(), out.begin() + long(at));
    }
  }

  static bool read_by_reader(uint32_t i) {
    return i == id::seekhead || i == id::info || i == id::tracks || i == id::tags ||
           i == id::attachments || i == id::chapters;
  }

  int assemble() {
    const run& front = runs_.front();
    const uint64_t head_end = front.at == stretch::front ? front.start + front.length() : l_.seg_data;
    const uint64_t tail_start = tail().start;
    const uint64_t seg_end = tail_start + tail().length();
    // Writing at the Segment's end needs to know that nothing runs on
    // there, inside a Cluster the walk did not reach.
    if (seg_end != l_.seg_end && !l_.end_known)
      return refuse("the end of the Segment cannot be found among its clusters");

    // An element among the clusters: the plan holds them to reach it.
    bool middle = false;
    for (const run& r : runs_) {
      if (r.at != stretch::middle) continue;
      for (const slot& s : r.slots)
        middle |= s.k != slot::kept || read_by_reader(s.id);
    }
    uint64_t head_len = head_end;
    if (middle) {
      if (!plan_->whole_file) {
        if (tail_start - head_end > max_middle_copy)
          return refuse("metadata lies among the clusters, too far from either end of the file");
        plan_->needs_whole_file = true;
        return 0;
      }
      head_len = tail_start;
    }
    if (len_ - std::min(len_, l_.seg_end) > max_after_segment)
      return refuse("more than 64 KiB after the Segment");

    ebml::bytes head(d_, d_ + head_len);
    for (const run& r : runs_)
      if (r.at != stretch::tail && (r.at == stretch::front || middle))
        for (const slot& s : r.slots) emit(s, head, 0);
    // The Segment's size, in the width it had.
    if (seg_end != l_.seg_end) {
      const ebml::element& sg = l_.segment;
      if (!ebml::size_fits(seg_end - l_.seg_data, sg.size_width))
        return refuse("the Segment's size field cannot state the new size");
      ebml::bytes sz;
      ebml::put_size(sz, seg_end - l_.seg_data, sg.size_width);
      std::copy(sz.begin(), sz.end(), head.begin() + long(sg.off + sg.id_width));
    }
    ebml::bytes trailer;
    for (const slot& s : tail().slots) emit(s, trailer, tail_start);
    if (l_.seg_end < len_) trailer.insert(trailer.end(), d_ + l_.seg_end, d_ + len_);

    plan_->head = std::move(head);
    plan_->keep_from = head_len;
    plan_->keep_to = tail_start;
    plan_->trailer = std::move(trailer);
    plan_->unchanged = plan_->trailer.size() == len_ - tail_start &&
                       std::equal(plan_->head.begin(), plan_->head.end(), d_) &&
                       std::equal(plan_->trailer.begin(), plan_->trailer.end(), d_ + tail_start);
    return 0;
  }

  const uint8_t* d_;
  uint64_t len_;
  const layout& l_;
  head_plan* plan_;
  std::vector<run> runs_;
  std::vector<seekhead> heads_;
  int fresh_keys_ = 0;
};

}  // namespace

int plan_segment(const uint8_t* d, uint64_t len, const layout& l, std::vector<rewrite>& rewrites,
                 head_plan* plan) {
  const head_plan given = *plan;
  if (planner(d, len, l, plan).run_all(rewrites) == 0) return 0;
  // What only helps (the Segment's title in Info) may take room that a
  // SeekHead needed: the update is planned again without it.
  if (std::none_of(rewrites.begin(), rewrites.end(), [](const rewrite& r) { return r.optional; }))
    return -1;
  std::vector<rewrite> needed;
  for (const rewrite& r : rewrites)
    if (!r.optional) needed.push_back(r);
  *plan = given;
  id3_clear_error();
  if (planner(d, len, l, plan).run_all(needed) != 0) return -1;
  for (rewrite& r : rewrites)
    r.done = !r.optional;
  return 0;
}

}  // namespace mirelune::lossless::mkv
