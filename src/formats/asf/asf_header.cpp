// The one walk of an ASF header (asf_layout.h draws the layout): its
// objects, the Header Extension's, and the attributes of the four objects
// that hold them, over an image or fetching as it goes; attribute values
// as text and back; the WM/Picture value.
//
// Every size and count is checked against the bytes of its parent before
// it is used: an object past the header or past the Header Extension, a
// descriptor past its object, a count the records do not fill, each ends
// the walk there, with what was read kept and the damage named.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include "base/text.h"
#include "formats/asf/asf_layout.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "io/file_io.h"
#include "base/bytes.h"

namespace mirelune::lossless::asf {
namespace {

struct known {
  kind k;
  uint8_t g[16];
};
constexpr known guids[] = {
    {kind::header, {0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11, 0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c}},
    {kind::data, {0x36, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11, 0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c}},
    {kind::file_properties, {0xa1, 0xdc, 0xab, 0x8c, 0x47, 0xa9, 0xcf, 0x11, 0x8e, 0xe4, 0x00, 0xc0, 0x0c, 0x20, 0x53, 0x65}},
    {kind::stream_properties, {0x91, 0x07, 0xdc, 0xb7, 0xb7, 0xa9, 0xcf, 0x11, 0x8e, 0xe6, 0x00, 0xc0, 0x0c, 0x20, 0x53, 0x65}},
    {kind::header_extension, {0xb5, 0x03, 0xbf, 0x5f, 0x2e, 0xa9, 0xcf, 0x11, 0x8e, 0xe3, 0x00, 0xc0, 0x0c, 0x20, 0x53, 0x65}},
    {kind::content_description, {0x33, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11, 0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c}},
    {kind::extended_content, {0x40, 0xa4, 0xd0, 0xd2, 0x07, 0xe3, 0xd2, 0x11, 0x97, 0xf0, 0x00, 0xa0, 0xc9, 0x5e, 0xa8, 0x50}},
    {kind::metadata, {0xea, 0xcb, 0xf8, 0xc5, 0xaf, 0x5b, 0x77, 0x48, 0x84, 0x67, 0xaa, 0x8c, 0x44, 0xfa, 0x4c, 0xca}},
    {kind::metadata_library, {0x94, 0x1c, 0x23, 0x44, 0x98, 0x94, 0xd1, 0x49, 0xa1, 0x41, 0x1d, 0x13, 0x4e, 0x45, 0x70, 0x54}},
    {kind::padding, {0x74, 0xd4, 0x06, 0x18, 0xdf, 0xca, 0x09, 0x45, 0xa4, 0xba, 0x9a, 0xab, 0xcb, 0x96, 0xaa, 0xe8}},
    {kind::codec_list, {0x40, 0x52, 0xd1, 0x86, 0x1d, 0x31, 0xd0, 0x11, 0xa3, 0xa4, 0x00, 0xa0, 0xc9, 0x03, 0x48, 0xf6}},
};

// How much of a picture's data its size is looked for in, and the first
// bytes fetched of its head (type, length, MIME type, description).
constexpr uint64_t size_probe = 64 * 1024;
constexpr uint64_t head_probe = 4096;

inline uint64_t le16(const uint8_t* p) { return uint64_t{p[0]} | uint64_t{p[1]} << 8; }
inline uint64_t le64(const uint8_t* p) { return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32; }

// A UTF-16 text as stored, its terminating NULs dropped.
std::string text_of(const uint8_t* p, uint64_t n) {
  n &= ~uint64_t{1};
  while (n >= 2 && p[n - 1] == 0 && p[n - 2] == 0) n -= 2;
  return text::utf16le_to_utf8(p, size_t(n));
}

// Where the UTF-16 NUL that ends a text starting at `at` lies, or `n`.
uint64_t nul_at(const uint8_t* v, uint64_t at, uint64_t n) {
  for (; at + 1 < n; at += 2)
    if (v[at] == 0 && v[at + 1] == 0) return at;
  return n;
}

// Walks the header; `need(off, n)` makes bytes real before they are read
// (a fetch, or nothing over a whole image), `value(a)` how much of an
// attribute's value to make real. false from `need` stops the walk and is
// returned.
class walker {
 public:
  template <class Need, class Value>
  bool run(const uint8_t* d, uint64_t len, header* out, Need&& need, Value&& value) {
    d_ = d;
    len_ = len;
    out_ = out;
    if (!need(0, header_head)) return false;
    const uint64_t size = le64(d + 16);
    out->size = size;
    out->count = load_le32(d + 24);
    out->reserved[0] = d[28];
    out->reserved[1] = d[29];
    if (size < header_head) return damage("Header Object too small");
    uint64_t end = size;
    if (size > len) {
      damage("the header runs past the end of the file");
      end = len;
    }
    if (!objects(header_head, end, &out->top, need)) return false;
    if (out->top.size() != out->count) damage("the header counts other objects than it holds");
    if (size <= len && len - size >= object_head) {
      if (!need(size, object_head)) return false;
      out->data_follows = kind_of(d + size) == kind::data;
    }
    if (!out->data_follows) damage("no Data Object after the header");

    // The attributes, in document order: the Content Description, the
    // Extended Content Description, then the Header Extension's objects.
    std::vector<attribute> lists[4];
    for (size_t i = 0; i < out->top.size(); i++) {
      const object& o = out->top[i];
      if (o.k == kind::header_extension) {
        if (out->extension >= 0) {
          damage("two Header Extension objects");
          continue;
        }
        out->extension = int(i);
        if (!need(o.off, extension_head)) return false;
        if (o.size < extension_head) {
          damage("Header Extension too small");
          continue;
        }
        out->extension_data = load_le32(d + o.off + 42);
        uint64_t inner_end = o.off + o.size;
        if (out->extension_data != o.size - extension_head) {
          damage("the Header Extension's data size is not its object's");
          inner_end = o.off + extension_head + std::min(out->extension_data, o.size - extension_head);
        }
        if (!objects(o.off + extension_head, inner_end, &out->inner, need)) return false;
        for (const object& x : out->inner)
          if (x.k == kind::header_extension || x.k == kind::header || x.k == kind::data)
            damage("a top-level object inside the Header Extension");
      } else if (o.k == kind::content_description) {
        if (seen_cd_) damage("two Content Description objects");
        seen_cd_ = true;
        if (!need(o.off, o.size)) return false;
        content_description(o, &lists[in_cd]);
      } else if (o.k == kind::extended_content) {
        if (seen_ecd_) damage("two Extended Content Description objects");
        seen_ecd_ = true;
        if (!descriptors(o, in_ecd, &lists[in_ecd], need, value)) return false;
      } else if (o.k == kind::file_properties || o.k == kind::stream_properties ||
                 o.k == kind::codec_list) {
        if (!need(o.off, o.size)) return false;  // small: the audio's properties
      }
    }
    bool metadata = false, library = false;
    for (const object& o : out->inner) {
      if (o.k == kind::metadata) {
        if (metadata) damage("two Metadata objects");
        metadata = true;
        if (!descriptors(o, in_metadata, &lists[in_metadata], need, value)) return false;
      } else if (o.k == kind::metadata_library) {
        if (library) damage("two Metadata Library objects");
        library = true;
        if (!descriptors(o, in_library, &lists[in_library], need, value)) return false;
      }
    }
    for (auto& l : lists) out->attrs.insert(out->attrs.end(), l.begin(), l.end());
    return true;
  }

 private:
  bool damage(const char* what) {
    if (!out_->damage) out_->damage = what;
    return true;
  }

  // The objects in [pos, end), each within it.
  template <class Need>
  bool objects(uint64_t pos, uint64_t end, std::vector<object>* list, Need&& need) {
    while (pos < end) {
      if (end - pos < object_head) return damage("bytes after the last header object");
      if (!need(pos, object_head)) return false;
      const uint64_t size = le64(d_ + pos + 16);
      if (size < object_head) return damage("a header object too small");
      if (size > end - pos) return damage("a header object past its parent");
      list->push_back({kind_of(d_ + pos), pos, size});
      pos += size;
    }
    return true;
  }

  void content_description(const object& o, std::vector<attribute>* list) {
    if (o.size < object_head + 10) {
      damage("Content Description too small");
      return;
    }
    const uint8_t* p = d_ + o.off + object_head;
    uint64_t at = o.off + object_head + 10;
    const uint64_t end = o.off + o.size;
    for (int f = 0; f < 5; f++) {
      const uint64_t n = le16(p + 2 * f);
      if (n > end - at) {
        damage("Content Description past its object");
        return;
      }
      attribute a;
      a.at = in_cd;
      a.cd_field = f;
      a.name = cd_names[f];
      a.rec_off = a.value_off = at;
      a.rec_len = a.value_len = n;
      if (!text_of(d_ + at, n).empty()) list->push_back(std::move(a));
      at += n;
    }
    if (at != end) damage("bytes after the Content Description's texts");
  }

  // The descriptors of an Extended Content Description, a Metadata or a
  // Metadata Library object.
  template <class Need, class Value>
  bool descriptors(const object& o, where at, std::vector<attribute>* list, Need&& need,
                   Value&& value) {
    if (!need(o.off, object_head + 2)) return false;
    if (o.size < object_head + 2) return damage("attribute object too small");
    const uint64_t count = le16(d_ + o.off + object_head);
    const uint64_t end = o.off + o.size;
    uint64_t pos = o.off + object_head + 2;
    const bool ecd = at == in_ecd;
    for (uint64_t i = 0; i < count; i++) {
      attribute a;
      a.at = at;
      a.rec_off = pos;
      const uint64_t fixed = ecd ? 2 : 12;
      if (end - pos < fixed) return damage("a descriptor past its object");
      if (!need(pos, fixed)) return false;
      const uint8_t* p = d_ + pos;
      uint64_t name_len, value_len, name_at;
      if (ecd) {
        name_len = le16(p);
        if (end - pos - 2 < name_len + 4) return damage("a descriptor past its object");
        if (!need(pos + 2, name_len + 4)) return false;
        a.type = uint16_t(le16(d_ + pos + 2 + name_len));
        value_len = le16(d_ + pos + 4 + name_len);
        name_at = pos + 2;
        a.value_off = pos + 6 + name_len;
      } else {
        a.lang = uint16_t(le16(p));
        a.stream = uint16_t(le16(p + 2));
        name_len = le16(p + 4);
        a.type = uint16_t(le16(p + 6));
        value_len = load_le32(p + 8);
        if (end - pos - 12 < name_len) return damage("a descriptor past its object");
        if (!need(pos + 12, name_len)) return false;
        name_at = pos + 12;
        a.value_off = pos + 12 + name_len;
      }
      if (end - a.value_off < value_len) return damage("a descriptor past its object");
      a.value_len = value_len;
      a.rec_len = a.value_off + value_len - pos;
      a.name = text_of(d_ + name_at, name_len);
      if (!need(a.value_off, value(a))) return false;
      pos = a.value_off + value_len;
      list->push_back(std::move(a));
    }
    if (pos != end) damage("bytes after the last descriptor");
    return true;
  }

  const uint8_t* d_ = nullptr;
  uint64_t len_ = 0;
  header* out_ = nullptr;
  bool seen_cd_ = false, seen_ecd_ = false;
};

// Fetches a picture value's head: the bytes up to the end of its
// description (looked for in growing steps) and a prefix of its data.
bool fetch_picture_head(file_source& src, const attribute& a) {
  const uint8_t* v = src.data() + a.value_off;
  const uint64_t n = a.value_len;
  uint64_t have = std::min(n, head_probe);
  for (;;) {
    if (!src.fetch(a.value_off, have)) return false;
    const uint64_t mime_end = nul_at(v, 5, have);
    const uint64_t desc_end = mime_end < have ? nul_at(v, mime_end + 2, have) : have;
    if (desc_end < have || have == n) {
      const uint64_t data = std::min(n, desc_end + 2);
      return src.fetch(a.value_off + data, std::min(n - data, size_probe));
    }
    have = std::min(n, have * 2);
  }
}

}  // namespace

// ---- the GUIDs ------------------------------------------------------------------

kind kind_of(const uint8_t* g) {
  for (const known& k : guids)
    if (std::memcmp(g, k.g, 16) == 0) return k.k;
  return kind::other;
}

const uint8_t* guid_of(kind k) {
  for (const known& x : guids)
    if (x.k == k) return x.g;
  return nullptr;
}

bool is_asf(const uint8_t* d, uint64_t len) {
  return d && len >= header_head && kind_of(d) == kind::header;
}

// ---- the walk -------------------------------------------------------------------

bool walk_header(const uint8_t* d, uint64_t len, header* out) {
  *out = header();
  if (!is_asf(d, len)) return false;
  walker w;
  w.run(d, len, out, [](uint64_t, uint64_t) { return true; },
        [](const attribute& a) { return a.value_len; });
  return true;
}

bool fetch_header(file_source& src, fetch_scope scope, int want_picture) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  const uint8_t* d = src.data();
  const uint64_t len = src.size();
  if (!is_asf(d, len)) return true;  // the reader says what it is not
  const uint64_t size = le64(d + 16);
  if (scope == fetch_scope::everything || size <= file_source::head_bytes * 16)
    if (!src.fetch(0, size) || !src.fetch(size, object_head)) return false;
  header h;
  walker w;
  auto need = [&](uint64_t off, uint64_t n) { return src.fetch(off, n); };
  auto value = [&](const attribute& a) -> uint64_t {
    return a.type == type_bytes ? 0 : a.value_len;  // byte arrays: below
  };
  if (!w.run(d, len, &h, need, value)) return false;
  // Picture heads, and the one asked for whole, numbered as the reader
  // numbers them: only the ones that parse.
  int picture = 0;
  for (const attribute& a : h.attrs) {
    if (!is_picture(a)) continue;
    if (!fetch_picture_head(src, a)) return false;
    picture_info probe;
    uint64_t at;
    if (!read_picture(d + a.value_off, a.value_len, &probe, false, &at)) continue;
    if (picture++ == want_picture && !src.fetch(a.value_off, a.value_len)) return false;
  }
  return true;
}

// ---- values -------------------------------------------------------------------------

bool value_text(const uint8_t* d, const attribute& a, std::string* out) {
  const uint8_t* v = d + a.value_off;
  const uint64_t n = a.value_len;
  switch (a.type) {
    case type_unicode:
      *out = text_of(v, n);
      return true;
    case type_bool:
      // 32 bits in the Extended Content Description, 16 elsewhere; either
      // is read anywhere.
      if (n != 4 && n != 2) return false;
      *out = std::any_of(v, v + n, [](uint8_t b) { return b != 0; }) ? "1" : "0";
      return true;
    case type_dword:
      if (n != 4) return false;
      *out = std::to_string(load_le32(v));
      return true;
    case type_qword:
      if (n != 8) return false;
      *out = std::to_string(le64(v));
      return true;
    case type_word:
      if (n != 2) return false;
      *out = std::to_string(le16(v));
      return true;
    case type_guid: {
      if (n != 16) return false;
      static const char hex[] = "0123456789ABCDEF";
      // Data1..Data3 little-endian, then the last eight bytes as stored.
      const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      out->clear();
      for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out += '-';
        *out += hex[v[order[i]] >> 4];
        *out += hex[v[order[i]] & 15];
      }
      return true;
    }
    default:
      return false;
  }
}

bool encode_value(uint16_t type, where at, const std::string& text, std::string* out) {
  auto number = [&](uint64_t max, uint64_t* v) {
    // The decimal form value_text gives: digits, no sign, no leading zero.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned __int128 x = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      x = x * 10 + unsigned(c - '0');
    }
    if (x > max) return false;
    *v = uint64_t(x);
    return true;
  };
  auto put = [&](uint64_t v, int bytes) {
    out->clear();
    for (int i = 0; i < bytes; i++, v >>= 8) *out += char(v & 0xff);
  };
  uint64_t v = 0;
  switch (type) {
    case type_unicode:
      *out = text::utf8_to_utf16le(text);
      out->append(2, '\0');
      return true;
    case type_bool:
      if (text != "0" && text != "1") return false;
      put(text == "1", at == in_ecd ? 4 : 2);
      return true;
    case type_dword:
      if (!number(UINT32_MAX, &v)) return false;
      put(v, 4);
      return true;
    case type_qword:
      if (!number(UINT64_MAX, &v)) return false;
      put(v, 8);
      return true;
    case type_word:
      if (!number(0xffff, &v)) return false;
      put(v, 2);
      return true;
    case type_guid: {
      std::string t = text;
      if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
      if (t.size() != 36) return false;
      uint8_t b[16];
      const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      size_t at_char = 0;
      for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
          if (t[at_char++] != '-') return false;
        }
        int hi = -1, lo = -1;
        auto hexval = [](char c) {
          return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        hi = hexval(t[at_char++]);
        lo = hexval(t[at_char++]);
        if (hi < 0 || lo < 0) return false;
        b[order[i]] = uint8_t(hi << 4 | lo);
      }
      // Only the form value_text gives reads back as asked.
      std::string back;
      attribute probe;
      probe.type = type_guid;
      probe.value_len = 16;
      if (!value_text(b, probe, &back) || back != text) return false;
      out->assign(reinterpret_cast<const char*>(b), 16);
      return true;
    }
    default:
      return false;
  }
}

// ---- pictures ---------------------------------------------------------------------

bool is_picture(const attribute& a) {
  return a.type == type_bytes && a.name.size() == std::strlen(picture_name) &&
         std::equal(a.name.begin(), a.name.end(), picture_name,
                    [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
}

bool read_picture(const uint8_t* v, uint64_t n, picture_info* pic, bool copy, uint64_t* data_at) {
  if (n < 5) return false;
  const uint64_t len = load_le32(v + 1);
  const uint64_t mime_end = nul_at(v, 5, n);
  if (mime_end >= n) return false;
  const uint64_t desc_end = nul_at(v, mime_end + 2, n);
  if (desc_end >= n) return false;
  const uint64_t at = desc_end + 2;
  // The stated length is the picture's; bytes a writer left after it are
  // kept with the value, never shown as the picture.
  if (len > n - at) return false;
  pic->type = v[0];
  pic->mime = text_of(v + 5, mime_end - 5);
  pic->description = text_of(v + mime_end + 2, desc_end - mime_end - 2);
  pic->bytes = len;
  const std::string_view bytes(reinterpret_cast<const char*>(v + at), size_t(len));
  if (pic->mime.empty()) pic->mime = sniff_mime(bytes.substr(0, 16));
  if (!image_size(v + at, size_t(std::min(len, size_probe)), &pic->width, &pic->height))
    pic->width = pic->height = 0;
  if (copy) pic->data.assign(bytes);
  *data_at = at;
  return true;
}

std::string build_picture(const picture_change& p) {
  std::string out(5, '\0');
  out[0] = char(uint8_t(p.type));
  store_le32(reinterpret_cast<uint8_t*>(out.data()) + 1, uint32_t(p.data.size()));
  out += text::utf8_to_utf16le(p.mime.empty() ? sniff_mime(p.data) : p.mime);
  out.append(2, '\0');
  out += text::utf8_to_utf16le(p.description);
  out.append(2, '\0');
  out += p.data;
  return out;
}

}  // namespace mirelune::lossless::asf
