// EBML element headers, values and builders (layout drawn in ebml.h).

#include "ebml.h"

#include <cstring>

namespace mirelune::lossless::ebml {
namespace {

// The length a variable-size integer's first byte announces: 1 for
// 1xxxxxxx up to 8 for 00000001; 0 for a zero byte, which starts none.
int vint_width(uint8_t b) {
  // The mask moves right one bit per round, so the first set bit from the top gives the width:
  // 0x40 fails against 0x80, matches 0x40 and gives 2.
  for (int w = 1; w <= 8; w++)
    if (b & (0x80 >> (w - 1))) return w;
  return 0;
}

// The largest value `width` size bytes can state: all value bits set is
// the unknown size, so one less.
uint64_t width_max(int width) { return (uint64_t{1} << (7 * width)) - 2; }

// Entry i is the CRC register after byte i is shifted through bit by bit, so crc32 can take a
// whole byte per lookup. The static is filled on the first call and only read from then on.
const uint32_t* crc_table() {
  static const auto table = [] {
    struct holder {
      uint32_t t[256];
    } h{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      h.t[i] = c;
    }
    return h;
  }();
  return table.t;
}

}  // namespace

// ---- reading -----------------------------------------------------------------

const char* read_header(const uint8_t* d, uint64_t limit, uint64_t off, element* out,
                        int max_id, int max_size_width) {
  if (off >= limit) return "element header cut short";
  const int iw = vint_width(d[off]);
  if (iw == 0 || iw > max_id) return "invalid element ID";
  // The extra one is the first size byte, which is read below before the size field's own width is
  // known.
  if (limit - off < uint64_t(iw) + 1) return "element header cut short";
  uint32_t id = 0;
  for (int i = 0; i < iw; i++) id = id << 8 | d[off + uint64_t(i)];
  // An ID's value bits may be neither all clear nor all set, but for
  // Matroska's ChapterDisplay, 0x80, which every muxer writes.
  const uint32_t value_mask = iw == 4 ? 0x0FFFFFFFu : (uint32_t{1} << (7 * iw)) - 1;
  // The value is the ID without its length marker: 0x1A45DFA3 gives 0x0A45DFA3, and 0xEC gives
  // 0x6C.
  const uint32_t value = id & value_mask;
  if ((value == 0 && id != 0x80) || value == value_mask) return "invalid element ID";
  const uint64_t at = off + uint64_t(iw);
  const int sw = vint_width(d[at]);
  if (sw == 0 || sw > max_size_width) return "invalid element size";
  if (limit - at < uint64_t(sw)) return "element header cut short";
  // The marker bit is masked off and the rest is big-endian: 0x40 0x05 has width 2, mask 0x3F and
  // size 5.
  uint64_t size = d[at] & (0xFF >> sw);
  // Tracked byte by byte because the unknown size looks different at each width: 0xFF alone and
  // 0x7F 0xFF both mean it.
  bool all_set = size == uint64_t(0xFF >> sw);
  for (int i = 1; i < sw; i++) {
    size = size << 8 | d[at + uint64_t(i)];
    all_set = all_set && d[at + uint64_t(i)] == 0xFF;
  }
  out->id = id;
  out->off = off;
  out->id_width = uint8_t(iw);
  out->size_width = uint8_t(sw);
  out->size = all_set ? unknown_size : size;
  return nullptr;
}

// Damage is sticky: once it is set, each later call returns false without reading. A false return
// with damage() still null means the master ended exactly at a child's end.
bool walker::next(element* out) {
  if (damage_ || pos_ >= end_) return false;
  if (const char* why = read_header(d_, end_, pos_, out)) {
    damage_ = why;
    return false;
  }
  if (out->unknown()) {
    damage_ = "element of unknown size inside a master";
    return false;
  }
  // read_header has kept data() within end_, so this subtraction cannot wrap, whatever size the
  // file states.
  if (out->size > end_ - out->data()) {
    damage_ = "element runs past its parent";
    return false;
  }
  // Steps over the child's data without looking inside; a nested master needs a walker of its own.
  pos_ = out->end();
  return true;
}

// An element without data reads as 0. The caller must have checked that the data lies inside the
// image, as walker::next does.
bool read_uint(const uint8_t* d, const element& e, uint64_t* out) {
  if (e.size > 8) return false;
  uint64_t v = 0;
  for (uint64_t i = 0; i < e.size; i++) v = v << 8 | d[e.data() + i];
  *out = v;
  return true;
}

bool read_float(const uint8_t* d, const element& e, double* out) {
  const uint8_t* p = d + e.data();
  if (e.size == 0) {
    *out = 0;
  } else if (e.size == 4) {
    uint32_t bits = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    float f;
    std::memcpy(&f, &bits, 4);
    *out = f;
  } else if (e.size == 8) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++) bits = bits << 8 | p[i];
    std::memcpy(out, &bits, 8);
  } else {
    return false;
  }
  return true;
}

// The search stops at the element's size, so text that fills its data without a NUL is returned
// whole.
std::string read_string(const uint8_t* d, const element& e) {
  const char* p = reinterpret_cast<const char*>(d + e.data());
  const void* nul = std::memchr(p, 0, size_t(e.size));
  return std::string(p, nul ? static_cast<const char*>(nul) - p : size_t(e.size));
}

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc) {
  const uint32_t* t = crc_table();
  // Inverting on entry and on return lets a result be passed back as `crc` to continue over the
  // next block; the default 0 starts the register at all ones.
  crc = ~crc;
  for (size_t i = 0; i < n; i++) crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// ---- building ----------------------------------------------------------------

int id_width(uint32_t id) { return id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1; }

// 126 takes one byte but 127 takes two, since 127 in one byte would be 0xFF, the unknown size. The
// last width, 8, is returned without a check.
int size_width(uint64_t n) {
  for (int w = 1; w < 8; w++)
    if (n <= width_max(w)) return w;
  return 8;
}

bool size_fits(uint64_t n, int width) { return width >= 1 && width <= 8 && n <= width_max(width); }

void put_id(bytes& out, uint32_t id) {
  for (int i = id_width(id) - 1; i >= 0; i--) out.push_back(uint8_t(id >> (8 * i)));
}

void put_size(bytes& out, uint64_t n, int width) {
  // With n = 5 and width 2 this is 0x4005, written as 40 05. A larger n than the width can state
  // would run into the marker bits.
  const uint64_t v = n | uint64_t{1} << (7 * width);  // the length marker
  for (int i = width - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
}

void put_element(bytes& out, uint32_t id, const uint8_t* body, size_t n, int min_width) {
  put_id(out, id);
  const int w = size_width(n);
  put_size(out, n, w > min_width ? w : min_width);
  out.insert(out.end(), body, body + n);
}

void put_uint(bytes& out, uint32_t id, uint64_t v) {
  uint8_t b[8];
  int n = 0;
  // The body runs at least once, so 0 is written as one zero byte rather than as empty data.
  do {
    b[n++] = uint8_t(v);
    v >>= 8;
  } while (v);
  uint8_t body[8];
  // The bytes were gathered lowest first and are turned round here: 0x1234 is gathered as 34 12
  // and stored as 12 34.
  for (int i = 0; i < n; i++) body[i] = b[n - 1 - i];
  put_element(out, id, body, size_t(n));
}

void put_string(bytes& out, uint32_t id, std::string_view s) {
  put_element(out, id, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bytes void_header(uint64_t total) {
  // The data is what the ID and the size field leave; the narrowest field
  // that states it.
  int w = 1;
  while (w < 8 && !(total >= 1 + uint64_t(w) && size_fits(total - 1 - uint64_t(w), w))) w++;
  bytes out;
  put_id(out, id_void);
  // A total of 128 leaves 126 for the data with a one-byte size. At 129 that would be 127, which
  // one byte cannot state, so the size takes two bytes and the data is 126 again.
  put_size(out, total - 1 - uint64_t(w), w);
  return out;
}

void put_void(bytes& out, uint64_t total) {
  const bytes h = void_header(total);
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), size_t(total - h.size()), 0);
}

bytes with_crc(const bytes& body) {
  const uint32_t c = crc32(body.data(), body.size());
  // 0x84 is a one-byte size field stating 4. The checksum covers `body` alone, not these six
  // bytes, so any later change to the body needs a new one.
  bytes out = {0xBF, 0x84, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace mirelune::lossless::ebml
