// The Segment-level index of a Matroska or WebM file (see
// matroska_layout.h), and the attachments read from it.
//
// How the index is found, each step bounded:
//   1. the EBML header and the Segment's header;
//   2. the front run: elements one after another from the Segment's start
//      up to the first Cluster;
//   3. every SeekHead met, and the elements its entries point to; from
//      each of those past the front, the elements that follow it, up to a
//      Cluster or the Segment's end (what ends the Segment is the tail);
//   4. only when no Tags element turned up that way: the top-level headers
//      from the first Cluster on, each Cluster skipped by its size.
// A Cluster of unknown size (a live stream) cannot be skipped: a walk stops
// there.

#include "matroska_layout.h"
#include "io/file_io.h"

#include <algorithm>

namespace mirelune::lossless::mkv {
namespace {

// Bounds on what a damaged or hostile file can make a reader do.
constexpr size_t max_elements = size_t{1} << 16;  // top-level elements kept
constexpr uint64_t max_scanned = uint64_t{1} << 16;  // headers a scan reads
constexpr int max_seekheads = 8;
constexpr size_t max_seeks = 4096;
constexpr uint64_t max_seekhead_bytes = uint64_t{16} << 20;
constexpr uint64_t max_ebml_header = 64 * 1024;
// The longest element header: a 4-byte ID and an 8-byte size.
constexpr uint64_t header_max = 12;

const char* name_of(uint32_t i) {
  switch (i) {
    case id::seekhead: return "SeekHead";
    case id::info: return "Info";
    case id::tracks: return "Tracks";
    case id::tags: return "Tags";
    case id::attachments: return "Attachments";
    case id::chapters: return "Chapters";
    case id::cues: return "Cues";
    default: return "element";
  }
}

// The elements a SeekHead entry is followed to.
bool followed(uint32_t i) {
  return i == id::seekhead || i == id::info || i == id::tracks || i == id::tags ||
         i == id::attachments || i == id::chapters || i == id::cues;
}

class builder {
 public:
  builder(const uint8_t* d, uint64_t len, file_source* src, layout* out, bool find_end)
      : d_(d), len_(len), src_(src), l_(out), find_end_(find_end) {}

  // false only when a fetch fails.
  bool run() {
    if (!need(0, header_max)) return false;
    ebml::element h;
    if (!d_ || ebml::read_header(d_, len_, 0, &h) || h.id != id::ebml) return true;
    l_->ebml = true;
    if (h.unknown() || h.size > max_ebml_header || h.size > len_ - h.data()) {
      note("EBML header cut short or too large");
      return true;
    }
    if (!need(0, h.end())) return false;
    read_ebml_header(h);
    if (!find_segment(h.end())) return !failed_;
    front();
    if (failed_) return false;
    follow_seekheads();
    if (failed_) return false;
    if (!l_->first(id::tags) && l_->cluster_seen && !l_->unknown_sized) {
      scan();
      if (failed_) return false;
      follow_seekheads();
      if (failed_) return false;
    }
    find_tail();
    // An update walks the clusters' headers once: what it writes must fit
    // the Segment as it really is, every element where the SeekHead says.
    if (find_end_ && !l_->scanned && l_->cluster_seen && !l_->unknown_sized) {
      scan();
      if (failed_) return false;
      find_tail();
    }
    return true;
  }

 private:
  bool need(uint64_t off, uint64_t n) {
    if (!src_ || failed_) return !failed_;
    if (!src_->fetch(off, n)) failed_ = true;
    return !failed_;
  }

  void note(const std::string& what) {
    if (l_->damage.empty()) l_->damage = what;
  }

  // The header at `off` within the Segment, fetched first; NULL when it
  // does not read (named in the damage) or the fetch failed.
  bool header_at(uint64_t off, ebml::element* e) {
    if (!need(off, header_max)) return false;
    if (const char* why = ebml::read_header(d_, l_->seg_end, off, e, l_->max_id, l_->max_size)) {
      note(why);
      return false;
    }
    return true;
  }

  void read_ebml_header(const ebml::element& h) {
    ebml::walker w(d_, h.data(), h.end());
    ebml::element c;
    uint64_t v;
    while (w.next(&c)) {
      if (c.id == id::doctype) l_->doctype = ebml::read_string(d_, c);
      else if (c.id == id::doctype_version && ebml::read_uint(d_, c, &v)) l_->doctype_version = v;
      else if (c.id == id::doctype_read_version && ebml::read_uint(d_, c, &v)) l_->doctype_read_version = v;
      else if (c.id == id::max_id_length && ebml::read_uint(d_, c, &v)) l_->max_id = v >= 1 && v <= 4 ? int(v) : 4;
      else if (c.id == id::max_size_length && ebml::read_uint(d_, c, &v)) l_->max_size = v >= 1 && v <= 8 ? int(v) : 8;
    }
    if (w.damage()) note(std::string("EBML header: ") + w.damage());
  }

  // The Segment after the EBML header; Voids may come between.
  bool find_segment(uint64_t pos) {
    for (int tries = 0; tries < 16 && pos < len_; tries++) {
      ebml::element e;
      if (!need(pos, header_max)) return false;
      if (const char* why = ebml::read_header(d_, len_, pos, &e, l_->max_id, l_->max_size)) {
        note(why);
        return false;
      }
      if (e.id == id::segment) {
        l_->segment = e;
        l_->has_segment = true;
        l_->seg_data = e.data();
        if (e.unknown()) {
          l_->live = true;
          l_->seg_end = len_;
        } else if (e.size > len_ - std::min(len_, e.data())) {
          note("the Segment runs past the end of the file");
          l_->seg_end = len_;
        } else {
          l_->seg_end = e.end();
        }
        l_->tail_start = l_->seg_end;
        return true;
      }
      if ((e.id != ebml::id_void && e.id != ebml::id_crc32) || e.unknown() || e.size > len_ - e.data())
        break;
      pos = e.end();
    }
    note("no Segment after the EBML header");
    return false;
  }

  // Keeps `e` in the list (once, by offset). false when it overlaps one
  // already there: two elements cannot share bytes.
  bool keep(const ebml::element& e) {
    auto& v = l_->elements;
    auto it = std::lower_bound(v.begin(), v.end(), e.off,
                               [](const ebml::element& a, uint64_t off) { return a.off < off; });
    if (it != v.end() && it->off == e.off) return true;
    if ((it != v.begin() && std::prev(it)->end() > e.off) || (it != v.end() && e.end() > it->off)) {
      note("elements overlap");
      return false;
    }
    if (v.size() >= max_elements) {
      note("too many top-level elements");
      return false;
    }
    v.insert(it, e);
    if (e.id == id::seekhead) pending_.push_back(e);
    return true;
  }

  const ebml::element* known_at(uint64_t off) const {
    const auto& v = l_->elements;
    auto it = std::lower_bound(v.begin(), v.end(), off,
                               [](const ebml::element& a, uint64_t o) { return a.off < o; });
    return it != v.end() && it->off == off ? &*it : nullptr;
  }

  // Walks elements one after another from `pos`; returns where it stopped.
  // A Cluster stops it (at the Cluster), as does the Segment's end, damage
  // or an element of unknown size.
  uint64_t run_from(uint64_t pos) {
    uint64_t steps = 0;
    while (pos < l_->seg_end && steps++ < max_elements) {
      ebml::element e;
      if (!header_at(pos, &e)) break;
      if (e.id == id::cluster) {
        if (e.unknown()) l_->unknown_sized = true;
        else if (e.size > l_->seg_end - e.data()) note("a Cluster runs past the end of the Segment");
        l_->cluster_seen = true;
        return pos;
      }
      if (e.unknown()) {
        l_->unknown_sized = true;
        note(std::string(name_of(e.id)) + " of unknown size");
        break;
      }
      if (e.size > l_->seg_end - e.data()) {
        note(std::string(name_of(e.id)) + " runs past the end of the Segment");
        keep(e);
        break;
      }
      if (!keep(e)) break;
      pos = e.end();
    }
    return pos;
  }

  void front() {
    const uint64_t stop = run_from(l_->seg_data);
    l_->front_end = stop;
    if (!l_->cluster_seen && stop < l_->seg_end && l_->damage.empty()) note("the front elements stop short");
  }

  void read_seekhead(const ebml::element& sh) {
    if (sh.end() > l_->seg_end) return;  // cut short: named in the damage already
    if (sh.size > max_seekhead_bytes) {
      note("SeekHead too large");
      return;
    }
    if (!need(sh.off, sh.end() - sh.off)) return;
    ebml::walker w(d_, sh.data(), sh.end());
    ebml::element c;
    while (w.next(&c)) {
      if (c.id != id::seek) continue;
      ebml::walker s(d_, c.data(), c.end());
      ebml::element f;
      seek_entry entry;
      bool has_id = false, has_pos = false;
      while (s.next(&f)) {
        uint64_t v;
        if (f.id == id::seek_id && f.size >= 1 && f.size <= 4 && ebml::read_uint(d_, f, &v)) {
          entry.id = uint32_t(v);
          has_id = true;
        } else if (f.id == id::seek_position && ebml::read_uint(d_, f, &v)) {
          entry.pos = v;
          has_pos = true;
        }
      }
      if (s.damage()) note(std::string("SeekHead: ") + s.damage());
      if (!has_id || !has_pos) note("SeekHead: a Seek without its ID or position");
      else if (l_->seeks.size() < max_seeks) l_->seeks.push_back(entry);
    }
    if (w.damage()) note(std::string("SeekHead: ") + w.damage());
  }

  // Reads each SeekHead not yet read and follows its entries.
  void follow_seekheads() {
    while (!pending_.empty() && !failed_) {
      const ebml::element sh = pending_.front();
      pending_.erase(pending_.begin());
      if (l_->seekheads >= max_seekheads) continue;
      l_->seekheads++;
      const size_t from = l_->seeks.size();
      read_seekhead(sh);
      for (size_t i = from; i < l_->seeks.size() && !failed_; i++) {
        const seek_entry s = l_->seeks[i];
        if (!followed(s.id)) {
          // Not followed, but an update keeps it: it must name what is there.
          ebml::element e;
          if (s.pos >= l_->seg_end - l_->seg_data || !header_at(l_->seg_data + s.pos, &e) || e.id != s.id)
            note("a SeekHead entry points to no element of its ID");
          continue;
        }
        if (s.pos >= l_->seg_end - l_->seg_data) {
          note(std::string("a SeekHead entry for ") + name_of(s.id) + " points past the Segment");
          continue;
        }
        const uint64_t at = l_->seg_data + s.pos;
        if (const ebml::element* k = known_at(at)) {
          if (k->id != s.id)
            note(std::string("a SeekHead entry for ") + name_of(s.id) + " points to another element");
          continue;
        }
        ebml::element e;
        if (!header_at(at, &e)) continue;
        if (e.id != s.id) {
          note(std::string("a SeekHead entry for ") + name_of(s.id) + " points to another element");
          continue;
        }
        if (e.unknown() || e.size > l_->seg_end - e.data()) {
          note(std::string(name_of(e.id)) + " runs past the end of the Segment");
          continue;
        }
        if (!keep(e)) continue;
        if (at >= l_->front_end) run_from(e.end());
      }
    }
  }

  // The top-level headers from the first Cluster on, Clusters skipped by
  // their size. Each must land on the next element the SeekHead showed, if
  // it reaches it: one that runs into another is damage.
  void scan() {
    l_->scanned = true;
    uint64_t pos = l_->front_end;
    for (uint64_t n = 0; pos < l_->seg_end && n < max_scanned && !failed_; n++) {
      ebml::element e;
      if (!header_at(pos, &e)) return;
      if (e.unknown()) {
        l_->unknown_sized = true;
        return;
      }
      if (e.size > l_->seg_end - e.data()) {
        note(std::string(e.id == id::cluster ? "Cluster" : name_of(e.id)) +
             " runs past the end of the Segment");
        return;
      }
      const auto& v = l_->elements;
      auto next = std::upper_bound(v.begin(), v.end(), e.off,
                                   [](uint64_t o, const ebml::element& a) { return o < a.off; });
      if (next != v.end() && e.end() > next->off) {
        note("elements overlap");
        return;
      }
      if (e.id != id::cluster && !keep(e)) return;
      pos = e.end();
    }
    if (pos == l_->seg_end) scan_reached_end_ = true;
  }

  // The run of elements that ends the Segment, and whether the Segment's
  // end is known to be an element's: one of that run, the front run's, or
  // a Cluster's met by a scan.
  void find_tail() {
    uint64_t t = l_->seg_end;
    for (auto it = l_->elements.rbegin(); it != l_->elements.rend(); ++it) {
      if (it->end() != t) break;
      t = it->off;
    }
    l_->tail_start = t;
    l_->end_known = t < l_->seg_end || scan_reached_end_ ||
                    (!l_->cluster_seen && l_->front_end == l_->seg_end);
  }

  const uint8_t* d_;
  uint64_t len_;
  file_source* src_;
  layout* l_;
  bool find_end_;
  bool failed_ = false;
  bool scan_reached_end_ = false;
  std::vector<ebml::element> pending_;  // SeekHeads not yet read
};

}  // namespace

const ebml::element* layout::first(uint32_t i) const {
  for (const auto& e : elements)
    if (e.id == i) return &e;
  return nullptr;
}

int layout::count(uint32_t i) const {
  return int(std::count_if(elements.begin(), elements.end(),
                           [&](const ebml::element& e) { return e.id == i; }));
}

bool build_layout(const uint8_t* d, uint64_t len, file_source* src, layout* out, bool find_end) {
  *out = layout();
  return builder(d, len, src, out, find_end).run();
}

stretch where(const layout& l, const ebml::element& e) {
  if (e.off >= l.tail_start) return stretch::tail;
  if (e.off < l.front_end) return stretch::front;
  return stretch::middle;
}

// ---- attachments ---------------------------------------------------------------------

std::vector<attachment> read_attachments(const uint8_t* d, const ebml::element& atts,
                                         std::string* damage) {
  std::vector<attachment> out;
  ebml::walker w(d, atts.data(), atts.end());
  ebml::element c;
  while (w.next(&c)) {
    if (c.id != id::attached_file) continue;
    attachment a;
    a.e = c;
    ebml::walker f(d, c.data(), c.end());
    ebml::element x;
    while (f.next(&x)) {
      if (x.id == id::file_name) a.name = ebml::read_string(d, x);
      else if (x.id == id::file_media_type) a.mime = ebml::read_string(d, x);
      else if (x.id == id::file_description) a.description = ebml::read_string(d, x);
      else if (x.id == id::file_uid) ebml::read_uint(d, x, &a.uid);
      else if (x.id == id::file_data) {
        a.has_data = true;
        a.data = x;
      }
    }
    if (f.damage() && damage->empty()) *damage = std::string("AttachedFile: ") + f.damage();
    out.push_back(std::move(a));
  }
  if (w.damage() && damage->empty()) *damage = std::string("Attachments: ") + w.damage();
  return out;
}

namespace {
// The names new pictures get, by picture type; a number after "_" tells
// several of one type apart.
constexpr const char* type_names[21] = {
    "attachment", "icon", "other_icon", "cover", "back", "leaflet", "media",
    "lead_artist", "artist", "conductor", "band", "composer", "lyricist",
    "recording_location", "during_recording", "during_performance", "screen_capture",
    "fish", "illustration", "band_logo", "publisher_logo"};
}  // namespace

const char* picture_type_name(int type) { return type >= 0 && type <= 20 ? type_names[type] : type_names[0]; }

int picture_type_of_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  // A numbered one: "back_2", "small_cover_3".
  const size_t us = base.rfind('_');
  if (us != std::string::npos && us + 1 < base.size() &&
      std::all_of(base.begin() + long(us) + 1, base.end(), [](char c) { return c >= '0' && c <= '9'; }))
    base.resize(us);
  if (base == "cover" || base == "cover_land" || base == "small_cover" || base == "small_cover_land")
    return 3;
  for (int t = 1; t <= 20; t++)
    if (base == type_names[t]) return t;
  return 0;
}

}  // namespace mirelune::lossless::mkv
