// The update plan of an ASF file: a new Header Object, every object the
// changes do not touch copied byte for byte in its place, the Data Object
// and everything after it kept.
//
// Where values go. A changed key takes the place of its first attribute
// (its object, stream, language, name spelling, and its type where the
// new text is a value of that type); its other attributes go. The keys of
// the Content Description (title, artist, copyright, comment) always put
// their first value there, since some readers look nowhere else. A key
// new to the file puts its first value in the Extended Content
// Description when it fits (at most 65535 bytes, not a GUID); every
// further value, and every value too large for it, goes to the Metadata
// Library, created inside the Header Extension when the file has none.
// Pictures, when the list changes, are placed the same way, in the new
// order: the Extended Content Description while each fits there, then the
// Metadata Library.
//
// Room. The header keeps its size whenever it can, so that the Data
// Object stays where it is and the update is made in place: the last
// Padding Object (at the top, else inside the Header Extension) takes up
// the difference while that leaves it within the padding band; otherwise
// it gets fresh padding and the file is rewritten around the kept data.
// When the header's size changes, the File Properties' file size follows.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "formats/asf/asf_layout.h"
#include "mirelune_id3.h"
#include "model/document.h"
#include "formats/format.h"
#include "base/bytes.h"

namespace mirelune::lossless {
namespace {

using namespace asf;

constexpr uint64_t max_word = 0xffff;
constexpr uint64_t fp_file_size = object_head + 16;  // within File Properties

void put16(std::string& out, uint64_t v) {
  out += char(v & 0xff);
  out += char((v >> 8) & 0xff);
}
void put32(std::string& out, uint64_t v) {
  for (int i = 0; i < 4; i++) out += char((v >> (8 * i)) & 0xff);
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out += char((v >> (8 * i)) & 0xff);
}
void put_guid(std::string& out, kind k) { out.append(reinterpret_cast<const char*>(guid_of(k)), 16); }

uint64_t get64(const uint8_t* p) { return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32; }
void set64(uint8_t* p, uint64_t v) {
  store_le32(p, uint32_t(v));
  store_le32(p + 4, uint32_t(v >> 32));
}

std::string name_bytes(const std::string& name) {
  std::string out = text::utf8_to_utf16le(name);
  out.append(2, '\0');
  return out;
}

// One descriptor of the new header: an old one, kept byte for byte while
// `same`, or a new or changed one.
struct rec {
  where at = in_ecd;
  uint16_t lang = 0, stream = 0, type = type_unicode;
  std::string name;
  const attribute* old = nullptr;
  bool same = true;
  bool gone = false;
  std::string value;  // the stored bytes, when not `same`
};

// The Content Description's five texts.
struct cd_text {
  const uint8_t* raw = nullptr;
  uint64_t len = 0;
  bool changed = false;
  std::string bytes;  // when changed
};

int refuse(const char* what) {
  id3_set_error("cannot update: damaged file: %s", what);
  return -1;
}

std::string padding_object(uint64_t size) {
  std::string out;
  put_guid(out, kind::padding);
  put64(out, size);
  out.resize(size_t(size), '\0');
  return out;
}

// One object of the new header: its bytes, the room object (its size
// decided last) or the Header Extension (laid out around its data).
struct part {
  std::string bytes;
  bool is_room = false, is_extension = false;
  static part of(std::string b) { return part{std::move(b), false, false}; }
  static part room() { return part{{}, true, false}; }
  static part extension() { return part{{}, false, true}; }

  uint64_t size(const std::vector<part>& inner, uint64_t room) const {
    if (is_room) return room;
    if (!is_extension) return bytes.size();
    uint64_t n = extension_head;
    for (const part& p : inner) n += p.size(inner, room);
    return n;
  }
  void write(std::string* out, const std::vector<part>& inner, uint64_t room, const uint8_t* d,
             const header& h) const {
    if (is_room) {
      if (room) *out += padding_object(room);
      return;
    }
    if (!is_extension) {
      *out += bytes;
      return;
    }
    const uint64_t n = size(inner, room);
    put_guid(*out, kind::header_extension);
    put64(*out, n);
    if (h.extension >= 0) {
      // Its reserved fields as the file had them.
      out->append(reinterpret_cast<const char*>(d + h.top[size_t(h.extension)].off + object_head), 18);
    } else {
      static const uint8_t reserved[16] = {0x11, 0xd2, 0xd3, 0xab, 0xba, 0xa9, 0xcf, 0x11,
                                           0x8e, 0xe6, 0x00, 0xc0, 0x0c, 0x20, 0x53, 0x65};
      out->append(reinterpret_cast<const char*>(reserved), 16);
      put16(*out, 6);
    }
    put32(*out, n - extension_head);
    for (const part& p : inner) p.write(out, inner, room, d, h);
  }
};

// A built object, taken once: it replaces the first old object of its kind.
std::string take(std::string* obj) {
  std::string out = std::move(*obj);
  obj->clear();
  return out;
}

class editor {
 public:
  editor(const uint8_t* d, const header& h) : d_(d), h_(h), track_number_(has_track_number(h)) {
    for (const attribute& a : h.attrs) {
      if (a.at == in_cd) continue;
      rec r;
      r.at = a.at;
      r.lang = a.lang;
      r.stream = a.stream;
      r.type = a.type;
      r.name = a.name;
      r.old = &a;
      recs_.push_back(std::move(r));
    }
    for (const object& o : h.top)
      if (o.k == kind::content_description) {
        has_cd_ = true;
        const uint8_t* p = d + o.off + object_head;
        uint64_t at = o.off + object_head + 10;
        for (int f = 0; f < 5; f++) {
          cd_[f].raw = d + at;
          cd_[f].len = uint64_t{p[2 * f]} | uint64_t{p[2 * f + 1]} << 8;
          at += cd_[f].len;
        }
      }
  }

  int apply(const change_set& changes) {
    if (changes.options.strip) strip(changes.has_pictures);
    padding_ = changes.options.padding;
    if (embedded_total(changes, "tracknumber", "totaltracks", false) != 0 ||
        embedded_total(changes, "discnumber", "totaldiscs", true) != 0)
      return -1;
    for (const field_change& c : changes.tags) {
      const std::string key = change_key(c.key);
      if (done(key)) continue;
      if (set_key(key, c.remove ? std::vector<std::string>() : c.values) != 0) return -1;
    }
    for (const field_change& c : changes.native)
      if (set_native(c) != 0) return -1;
    if (changes.has_pictures && set_pictures(changes) != 0) return -1;
    return 0;
  }

  // The new header, with room as the old one's where it can.
  int build(uint64_t len, std::vector<uint8_t>* head) {
    std::string cd_obj, ecd_obj, meta_obj, lib_obj;
    if (cd_changed() && cd_object(&cd_obj) != 0) return -1;
    if (place_changed(in_ecd) && descriptor_object(in_ecd, &ecd_obj) != 0) return -1;
    if (place_changed(in_metadata) && descriptor_object(in_metadata, &meta_obj) != 0) return -1;
    if (place_changed(in_library) && descriptor_object(in_library, &lib_obj) != 0) return -1;

    // The room: the last top-level Padding Object, else the Header
    // Extension's last one.
    int room_top = -1, room_inner = -1;
    for (size_t i = 0; i < h_.top.size(); i++)
      if (h_.top[i].k == kind::padding) room_top = int(i);
    if (room_top < 0)
      for (size_t i = 0; i < h_.inner.size(); i++)
        if (h_.inner[i].k == kind::padding) room_inner = int(i);

    // The objects in order: bytes, or the two parts laid out last (the
    // room, the Header Extension with its data).
    // Room asked for is the room object alone: other Padding Objects go.
    std::vector<part> top, inner;
    auto rebuilt = [&](std::vector<part>& list, std::string* obj, kind k) {
      std::string b = take(obj);
      if (!empty_after_strip(b, k)) list.push_back(part::of(std::move(b)));
    };
    for (size_t i = 0; i < h_.inner.size(); i++) {
      const object& o = h_.inner[i];
      if (int(i) == room_inner) inner.push_back(part::room());
      else if (o.k == kind::padding && padding_ >= 0) continue;
      else if (o.k == kind::metadata && !meta_obj.empty()) rebuilt(inner, &meta_obj, o.k);
      else if (o.k == kind::metadata_library && !lib_obj.empty()) rebuilt(inner, &lib_obj, o.k);
      else inner.push_back(part::of(copy(o)));
    }
    for (size_t i = 0; i < h_.top.size(); i++) {
      const object& o = h_.top[i];
      if (int(i) == room_top) top.push_back(part::room());
      else if (o.k == kind::padding && padding_ >= 0) continue;
      else if (int(i) == h_.extension) top.push_back(part::extension());
      else if (o.k == kind::content_description && !cd_obj.empty()) rebuilt(top, &cd_obj, o.k);
      else if (o.k == kind::extended_content && !ecd_obj.empty()) rebuilt(top, &ecd_obj, o.k);
      else top.push_back(part::of(copy(o)));
    }
    // Objects the file lacked go last, before a Padding Object that ends
    // their list.
    auto add_new = [](std::vector<part>& list, std::string* obj) {
      if (obj->empty()) return;
      auto at = !list.empty() && list.back().is_room ? list.end() - 1 : list.end();
      list.insert(at, part::of(std::move(*obj)));
      obj->clear();
    };
    add_new(top, &cd_obj);
    add_new(top, &ecd_obj);
    add_new(inner, &meta_obj);
    add_new(inner, &lib_obj);
    if (h_.extension < 0 && !inner.empty()) {
      auto at = !top.empty() && top.back().is_room ? top.end() - 1 : top.end();
      top.insert(at, part::extension());
    }

    // The size with a room object of `room` bytes (0: none).
    auto size_of = [&](uint64_t room) {
      uint64_t n = header_head;
      for (const part& p : top) n += p.size(inner, room);
      return n;
    };
    const uint64_t old_size = h_.size;
    const uint64_t bare = size_of(0);
    uint64_t room;
    if (padding_ >= 0)
      room = padding_ ? object_head + uint64_t(padding_) : 0;
    else if (bare == old_size)
      room = 0;  // an exact fit: the room object goes
    else if (bare + object_head <= old_size && old_size - bare - object_head <= padding_band(len))
      room = old_size - bare;
    else
      room = object_head + fresh_padding(len);
    const bool has_room = room_top >= 0 || room_inner >= 0;
    if (room && !has_room) top.push_back(part::room());  // one of our own, last

    std::string out;
    out.reserve(size_t(size_of(room)));
    put_guid(out, kind::header);
    put64(out, 0);
    put32(out, 0);
    out += char(h_.reserved[0]);
    out += char(h_.reserved[1]);
    uint32_t count = 0;
    for (const part& p : top) {
      const size_t before = out.size();
      p.write(&out, inner, room, d_, h_);
      count += out.size() != before;
    }
    uint8_t* o = reinterpret_cast<uint8_t*>(out.data());
    set64(o + 16, out.size());
    store_le32(o + 24, count);

    // The File Properties' file size follows the header's, when it was
    // the file's length.
    if (out.size() != old_size) {
      for (uint64_t pos = header_head; pos + object_head <= out.size();) {
        const uint64_t n = get64(o + pos + 16);
        if (kind_of(o + pos) == kind::file_properties && n >= fp_file_size + 8) {
          if (get64(o + pos + fp_file_size) == len) set64(o + pos + fp_file_size, len - old_size + out.size());
          break;
        }
        pos += n;
      }
    }
    head->assign(o, o + out.size());
    return 0;
  }

 private:
  // ---- what the reader shows -----------------------------------------------------

  bool is_old_picture(const rec& r) const {
    if (!r.old || !is_picture(*r.old)) return false;
    picture_info probe;
    uint64_t at;
    return read_picture(d_ + r.old->value_off, r.old->value_len, &probe, false, &at);
  }

  // The key the reader shows an old record under ("" native), and its text.
  std::string key_of(const rec& r, std::string* value = nullptr) const {
    std::string v;
    bool text;
    if (is_old_picture(r)) return "";
    const std::string k = shown_key(d_, *r.old, track_number_, &v, &text);
    if (value) *value = v;
    return k;
  }

  // The live old records that the reader shows under `key`.
  std::vector<size_t> occurrences(const std::string& key, std::string* first = nullptr) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < recs_.size(); i++) {
      const rec& r = recs_[i];
      if (r.gone || !r.old || !r.same) continue;
      std::string v;
      if (key_of(r, &v) != key) continue;
      if (out.empty() && first) *first = v;
      out.push_back(i);
    }
    return out;
  }

  bool done(const std::string& key) const {
    return std::find(done_.begin(), done_.end(), key) != done_.end();
  }

  // ---- setting values ----------------------------------------------------------

  // A record of `name` holding `text`, appended to `at`.
  int append(where at, const std::string& name, uint16_t type, const std::string& text,
             uint16_t stream = 0, uint16_t lang = 0) {
    rec r;
    r.at = at;
    r.name = name;
    r.stream = stream;
    r.lang = lang;
    r.same = false;
    if (!encode_value(type, at, text, &r.value)) {
      type = type_unicode;
      encode_value(type, at, text, &r.value);
    }
    r.type = type;
    if (at == in_ecd && (r.value.size() > max_word || r.type == type_guid)) r.at = in_library;
    recs_.push_back(std::move(r));
    return 0;
  }

  // Gives an old record a new text, in its type where the text is one.
  void rewrite(rec& r, const std::string& text) {
    r.same = false;
    if (!encode_value(r.type, r.at, text, &r.value)) {
      r.type = type_unicode;
      encode_value(r.type, r.at, text, &r.value);
    }
    if (r.at == in_ecd && r.value.size() > max_word) {
      // Too large for where it was: it moves to the Library.
      r.gone = true;
      append(in_library, r.name, r.type, text, r.stream, r.lang);
    }
  }

  int set_key(const std::string& key, const std::vector<std::string>& values) {
    done_.push_back(key);
    // A change to the number drops the legacy zero-based WM/Track.
    if (key == "tracknumber")
      for (rec& r : recs_)
        if (r.old && !r.gone && !qualified(r) && same_name(r.name, legacy_track)) r.gone = true;
    const std::vector<size_t> at = occurrences(key);
    const int field = cd_field_of(key);
    uint16_t type = type_unicode;
    const std::string fresh = new_name(key, &type);
    if (fresh.empty() && !values.empty() && (at.empty() || values.size() > 1)) {
      id3_set_error("cannot update: ASF has no place for '%s'", key.c_str());
      return -1;
    }
    for (size_t i : at) recs_[i].gone = true;
    if (field >= 0) {
      cd_[field].changed = true;
      cd_[field].bytes.clear();
      if (!values.empty()) {
        cd_[field].bytes = name_bytes(values[0]);
        if (cd_[field].bytes.size() > max_word) {
          id3_set_error("cannot update: %s too long for the Content Description", key.c_str());
          return -1;
        }
      }
      for (size_t i = 1; i < values.size(); i++) append(in_library, fresh, type, values[i]);
      return 0;
    }
    if (values.empty()) return 0;
    size_t from = 0;
    if (!at.empty()) {
      rec& first = recs_[at[0]];
      first.gone = false;
      rewrite(first, values[0]);
      from = 1;
    } else {
      append(in_ecd, fresh, type, values[0]);
      from = 1;
    }
    for (size_t i = from; i < values.size(); i++) append(in_library, at.empty() ? fresh : recs_[at[0]].name, type, values[i]);
    return 0;
  }

  // A number whose total sits inside it ("3/12") with no total of its own:
  // the file's convention is kept, so a change to either part rebuilds
  // "n/total". With `embed_new` (discs, as WM/PartOfSet is written) a new
  // total goes inside the number too. 0 when done or not for here.
  int embedded_total(const change_set& changes, const char* number_key, const char* total_key,
                     bool embed_new) {
    const field_change* num = nullptr;
    const field_change* tot = nullptr;
    for (const auto& c : changes.tags) {
      const std::string k = change_key(c.key);
      if (k == number_key) num = &c;
      if (k == total_key) tot = &c;
    }
    if (!num && !tot) return 0;
    if (!occurrences(total_key).empty()) return 0;
    std::string n, t;
    const auto nums = occurrences(number_key, &n);
    const size_t slash = n.find('/');
    const bool embedded = !nums.empty() && slash != std::string::npos;
    if (embedded) {
      t = n.substr(slash + 1);
      n = n.substr(0, slash);
    } else if (!embed_new || !tot) {
      return 0;
    }
    const bool has_n = num ? !num->remove && !num->values.empty() : !nums.empty();
    const std::string new_n = num ? (has_n ? num->values[0] : "") : n;
    const bool has_t = tot ? !tot->remove && !tot->values.empty() : embedded && !t.empty();
    const std::string new_t = tot ? (has_t ? tot->values[0] : "") : t;
    if (!has_n && !embedded) return 0;  // a total alone has a field of its own
    done_.push_back(number_key);
    done_.push_back(total_key);
    if (has_n) {
      // A number given with its own total is taken as it is.
      const bool own_total = num && new_n.find('/') != std::string::npos;
      std::vector<std::string> values = {has_t && !own_total ? new_n + "/" + new_t : new_n};
      if (num)
        for (size_t i = 1; i < num->values.size(); i++) values.push_back(num->values[i]);
      return set_key(number_key, values);
    }
    if (set_key(number_key, {}) != 0) return -1;
    // The total outlives its number in a field of its own.
    return has_t ? set_key(total_key, {new_t}) : 0;
  }

  int set_native(const field_change& c) {
    // NAME, or NAME[stream=N], NAME[lang=N], NAME[stream=N,lang=N].
    std::string name = c.key;
    uint16_t stream = 0, lang = 0;
    if (!name.empty() && name.back() == ']' && name.find('[') != std::string::npos) {
      const size_t open = name.rfind('[');
      std::string q = name.substr(open + 1, name.size() - open - 2);
      name = name.substr(0, open);
      auto qualifier = [&](const char* what, uint64_t max, uint16_t* v) {
        const size_t wl = std::strlen(what);
        if (q.compare(0, wl, what) != 0) return false;
        size_t end = q.find(',', wl);
        const std::string digits = q.substr(wl, end == std::string::npos ? std::string::npos : end - wl);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
          return false;
        const uint64_t n = std::stoul(digits);
        if (n == 0 || n > max) return false;
        *v = uint16_t(n);
        q = end == std::string::npos ? "" : q.substr(end + 1);
        return true;
      };
      qualifier("stream=", 127, &stream);
      qualifier("lang=", 0xffff, &lang);
      if (!q.empty() || (!stream && !lang)) {
        id3_set_error("not an ASF attribute name: %s", c.key.c_str());
        return -1;
      }
    }
    if (name.empty() || name_bytes(name).size() > max_word) {
      id3_set_error("not an ASF attribute name: %s", c.key.c_str());
      return -1;
    }
    if (same_name(name, picture_name) && !c.remove) {
      id3_set_error("%s holds pictures: change them under pictures", picture_name);
      return -1;
    }
    if (!stream && !lang) {
      const std::string key = key_of_name(name);
      if (!key.empty()) {
        id3_set_error("%s is the common key %s: set it under tags", name.c_str(), key.c_str());
        return -1;
      }
      if (same_name(name, legacy_track) && !track_number_) {
        id3_set_error("%s is the common key tracknumber: set it under tags", name.c_str());
        return -1;
      }
    }
    std::vector<size_t> at;
    for (size_t i = 0; i < recs_.size(); i++) {
      const rec& r = recs_[i];
      if (r.gone || !r.old || !r.same || is_old_picture(r)) continue;
      if (!key_of(r).empty() || !same_name(native_key(*r.old), c.key)) continue;
      at.push_back(i);
    }
    for (size_t i : at) recs_[i].gone = true;
    if (c.remove || c.values.empty()) return 0;
    size_t from = 0;
    if (!at.empty()) {
      rec& first = recs_[at[0]];
      first.gone = false;
      rewrite(first, c.values[0]);
      from = 1;
      name = first.name;
    }
    // Further values beside the first: an attribute of a stream alone can
    // live in the Metadata object, one of a language only in the Library.
    const where later = lang ? in_library : stream ? in_metadata : in_library;
    const where first_place = lang ? in_library : stream ? in_metadata : in_ecd;
    for (size_t i = from; i < c.values.size(); i++)
      append(i == 0 ? first_place : later, name, type_unicode, c.values[i], stream, lang);
    return 0;
  }

  int set_pictures(const change_set& changes) {
    std::vector<const rec*> old;
    for (const rec& r : recs_)
      if (is_old_picture(r) && r.same && !r.gone) old.push_back(&r);
    std::vector<rec> made;
    bool in_ecd_still = true;
    for (const picture_change& p : changes.pictures) {
      if (p.keep && p.index >= old.size()) {
        id3_set_error("cannot update: no picture %zu", p.index);
        return -1;
      }
      rec r;
      r.type = type_bytes;
      r.same = false;
      if (p.keep) {
        const rec& o = *old[p.index];
        r.name = o.name;
        r.stream = o.stream;
        r.lang = o.lang;
        r.value.assign(reinterpret_cast<const char*>(d_ + o.old->value_off), size_t(o.old->value_len));
      } else {
        r.name = picture_name;
        r.value = build_picture(p);
      }
      in_ecd_still = in_ecd_still && !qualified(r) && r.value.size() <= max_word;
      r.at = in_ecd_still ? in_ecd : in_library;
      made.push_back(std::move(r));
    }
    for (rec& r : recs_)
      if (is_old_picture(r)) r.gone = true;
    for (rec& r : made) recs_.push_back(std::move(r));
    return 0;
  }

  // Every attribute and Content Description text goes (the pictures are
  // left to a picture list given beside the strip); the objects that hold
  // nothing else then go too.
  void strip(bool pictures_given) {
    stripped_ = true;
    for (rec& r : recs_)
      if (!(pictures_given && is_old_picture(r))) r.gone = true;
    if (has_cd_)
      for (cd_text& t : cd_) {
        t.changed = true;
        t.bytes.clear();
      }
  }

  // A rebuilt attribute object a strip left with nothing in it.
  bool empty_after_strip(const std::string& obj, kind k) const {
    if (!stripped_) return false;
    if (k == kind::content_description) return obj.size() == object_head + 10;
    return obj.size() == object_head + 2;
  }

  // ---- laying out --------------------------------------------------------------

  static bool qualified(const rec& r) { return r.stream != 0 || r.lang != 0; }

  bool cd_changed() const {
    for (const cd_text& t : cd_)
      if (t.changed) return true;
    return false;
  }
  bool place_changed(where at) const {
    return std::any_of(recs_.begin(), recs_.end(),
                       [&](const rec& r) { return r.at == at && (r.gone || !r.same); });
  }

  std::string copy(const object& o) const {
    return std::string(reinterpret_cast<const char*>(d_ + o.off), size_t(o.size));
  }

  int cd_object(std::string* out) const {
    std::string body;
    for (int f = 0; f < 5; f++) {
      const cd_text& t = cd_[f];
      const uint64_t n = t.changed ? t.bytes.size() : has_cd_ ? t.len : 0;
      put16(body, n);
    }
    for (int f = 0; f < 5; f++) {
      const cd_text& t = cd_[f];
      if (t.changed) body += t.bytes;
      else if (has_cd_) body.append(reinterpret_cast<const char*>(t.raw), size_t(t.len));
    }
    put_guid(*out, kind::content_description);
    put64(*out, object_head + body.size());
    *out += body;
    return 0;
  }

  int descriptor_object(where at, std::string* out) const {
    std::string body;
    uint64_t count = 0;
    for (const rec& r : recs_) {
      if (r.at != at || r.gone) continue;
      count++;
      if (r.same) {
        body.append(reinterpret_cast<const char*>(d_ + r.old->rec_off), size_t(r.old->rec_len));
        continue;
      }
      const std::string name = name_bytes(r.name);
      if (name.size() > max_word) {
        id3_set_error("cannot update: attribute name too long: %s", r.name.c_str());
        return -1;
      }
      if (at == in_ecd) {
        put16(body, name.size());
        body += name;
        put16(body, r.type);
        put16(body, r.value.size());
      } else {
        if (r.value.size() > UINT32_MAX) {
          id3_set_error("cannot update: value too large for ASF: %s", r.name.c_str());
          return -1;
        }
        put16(body, r.lang);
        put16(body, r.stream);
        put16(body, name.size());
        put16(body, r.type);
        put32(body, r.value.size());
        body += name;
      }
      body += r.value;
    }
    if (count > max_word) {
      id3_set_error("cannot update: too many attributes for one ASF object");
      return -1;
    }
    const kind k = at == in_ecd ? kind::extended_content : at == in_metadata ? kind::metadata
                                                                               : kind::metadata_library;
    put_guid(*out, k);
    put64(*out, object_head + 2 + body.size());
    put16(*out, count);
    *out += body;
    return 0;
  }

  const uint8_t* d_;
  const header& h_;
  bool track_number_;
  bool stripped_ = false;
  int64_t padding_ = -1;  // the room asked for; -1: the padding policy
  std::vector<rec> recs_;
  cd_text cd_[5];
  bool has_cd_ = false;
  std::vector<std::string> done_;
};

}  // namespace

// ---- planning an update --------------------------------------------------------

int asf_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan) {
  header h;
  if (!walk_header(data, len, &h)) {
    id3_set_error("not ASF");
    return -1;
  }
  if (h.damage) return refuse(h.damage);
  plan->keep_from = h.size;
  plan->keep_to = len;
  plan->trailer.clear();
  plan->head.assign(data, data + h.size);
  if (changes.empty() && !changes.reshapes()) {
    plan->unchanged = true;
    return 0;
  }
  editor e(data, h);
  if (e.apply(changes) != 0) return -1;
  std::vector<uint8_t> head;
  if (e.build(len, &head) != 0) return -1;
  plan->unchanged = head.size() == h.size && std::memcmp(head.data(), data, head.size()) == 0;
  plan->head = std::move(head);
  return 0;
}

bool asf_grow_padding(head_plan* plan, uint64_t extra) {
  std::vector<uint8_t>& h = plan->head;
  if (extra == 0) return true;
  if (h.size() < header_head || kind_of(h.data()) != kind::header) return false;
  const uint64_t old_total = h.size() + (plan->keep_to - plan->keep_from) + plan->trailer.size();
  // The planned head is our own: its objects add up.
  size_t room = 0, extension = 0, file_properties = 0;
  for (size_t pos = header_head; pos + object_head <= h.size();) {
    const uint64_t n = get64(h.data() + pos + 16);
    if (n < object_head || n > h.size() - pos) return false;
    const kind k = kind_of(h.data() + pos);
    if (k == kind::padding) room = pos;
    if (k == kind::header_extension) extension = pos;
    if (k == kind::file_properties) file_properties = pos;
    pos += size_t(n);
  }
  if (!room && extension) {
    // The room may be the Header Extension's last Padding Object.
    const uint64_t n = get64(h.data() + extension + 16);
    for (size_t pos = extension + extension_head; pos + object_head <= extension + n;) {
      const uint64_t m = get64(h.data() + pos + 16);
      if (m < object_head) return false;
      if (kind_of(h.data() + pos) == kind::padding) room = pos;
      pos += size_t(m);
    }
    if (room) {
      set64(h.data() + extension + 16, n + extra);
      store_le32(h.data() + extension + 42, uint32_t(n + extra - extension_head));
    }
  }
  if (room) {
    const uint64_t n = get64(h.data() + room + 16);
    set64(h.data() + room + 16, n + extra);
    h.insert(h.begin() + ptrdiff_t(room + n), size_t(extra), 0);
  } else {
    if (extra < object_head) return false;
    std::string pad;
    put_guid(pad, kind::padding);
    put64(pad, extra);
    pad.resize(size_t(extra), '\0');
    h.insert(h.end(), pad.begin(), pad.end());
    store_le32(h.data() + 24, load_le32(h.data() + 24) + 1);
  }
  set64(h.data() + 16, h.size());
  if (file_properties && get64(h.data() + file_properties + fp_file_size) == old_total)
    set64(h.data() + file_properties + fp_file_size, old_total + extra);
  plan->unchanged = false;
  return true;
}

}  // namespace mirelune::lossless
