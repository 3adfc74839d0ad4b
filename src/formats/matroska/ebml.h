// EBML, the binary layout under Matroska and WebM: element headers read
// from a memory image with every size checked against the bytes around it,
// the values of the elements the library looks at, and the builders an
// update writes new elements with. Never installed.
//
//   element = ID | size | data
//   ID      1-4 bytes, the length marked by the leading zeros of the first
//           byte (1xxxxxxx one byte, 01xxxxxx two ...), marker kept
//   size    1-8 bytes, the same marker, value without it; every value bit
//           set means "unknown size" (a live stream's Segment and Clusters)
//   data    `size` bytes: children (a master) or a value: an unsigned or
//           signed integer (0-8 bytes, big-endian), a float (0, 4 or 8
//           bytes), a string (ASCII or UTF-8, NUL padding allowed) or binary
//
// A master may hold a CRC-32 element (0xBF) as its first child: the IEEE
// CRC-32 of every byte after it up to the master's end, stored
// little-endian.
#ifndef MIRELUNE_ID3_EBML_H
#define MIRELUNE_ID3_EBML_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirelune::lossless::ebml {

using bytes = std::vector<uint8_t>;

// The elements every EBML document may hold anywhere.
constexpr uint32_t id_void = 0xEC;
constexpr uint32_t id_crc32 = 0xBF;

// A size whose value bits are all set.
constexpr uint64_t unknown_size = UINT64_MAX;

// The largest size eight bytes can state; anything from here up is the
// unknown size.
constexpr uint64_t max_size = (uint64_t{1} << 56) - 2;

// One element header as read from an image.
struct element {
  uint32_t id = 0;
  uint64_t off = 0;       // of the ID
  uint8_t id_width = 0;   // bytes of the ID
  uint8_t size_width = 0; // bytes of the size field
  uint64_t size = 0;      // of the data; unknown_size when not stated
  uint64_t data() const { return off + id_width + size_width; }
  uint64_t head() const { return uint64_t{id_width} + size_width; }
  bool unknown() const { return size == unknown_size; }
  // Past the data; only for a known size.
  uint64_t end() const { return data() + size; }
};

// Reads the header at `off` from an image whose bytes end at `limit`.
// NULL, or what is wrong: the header cut short by `limit`, an ID that is
// no valid ID or longer than `max_id` bytes, a size field longer than
// `max_size_width` bytes. The data is not checked against `limit`.
const char* read_header(const uint8_t* d, uint64_t limit, uint64_t off, element* out,
                        int max_id = 4, int max_size_width = 8);

// The children of a master whose data lies in [begin, end): each header
// checked, each child within the master. Damage (a header that does not
// read, a child of unknown size, a child past the master) ends the walk
// and is named in damage().
class walker {
 public:
  walker(const uint8_t* d, uint64_t begin, uint64_t end) : d_(d), pos_(begin), end_(end) {}
  bool next(element* out);
  const char* damage() const { return damage_; }

 private:
  const uint8_t* d_;
  uint64_t pos_, end_;
  const char* damage_ = nullptr;
};

// Values. Each reads the data of `e` from the image; an integer of more
// than eight bytes or a float of another width gives false.
bool read_uint(const uint8_t* d, const element& e, uint64_t* out);
bool read_float(const uint8_t* d, const element& e, double* out);
// The text up to the first NUL (strings may be padded with NULs).
std::string read_string(const uint8_t* d, const element& e);

// The IEEE CRC-32 (reflected 0xEDB88320), as the CRC-32 element holds it.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0);

// ---- building ----------------------------------------------------------------

// The bytes of an ID as it is written (its marker is part of it).
int id_width(uint32_t id);
// The fewest size bytes that state `n`.
int size_width(uint64_t n);
// Whether `width` size bytes can state `n`.
bool size_fits(uint64_t n, int width);

void put_id(bytes& out, uint32_t id);
// Appends `n` in exactly `width` bytes; it must fit (size_fits).
void put_size(bytes& out, uint64_t n, int width);
// An element holding `body`; its size field at least `min_width` bytes
// wide (a field that states more than the fewest bytes need is valid EBML,
// and keeping a field's old width keeps the bytes around it in place).
void put_element(bytes& out, uint32_t id, const uint8_t* body, size_t n, int min_width = 1);
inline void put_element(bytes& out, uint32_t id, const bytes& body, int min_width = 1) {
  put_element(out, id, body.data(), body.size(), min_width);
}
void put_uint(bytes& out, uint32_t id, uint64_t v);
void put_string(bytes& out, uint32_t id, std::string_view s);
// A Void element of exactly `total` bytes (at least 2).
void put_void(bytes& out, uint64_t total);
// The header of a Void that covers `total` bytes (at least 2) of which the
// rest keeps whatever bytes it holds: the ID and the fewest size bytes.
bytes void_header(uint64_t total);
// A master's body with a CRC-32 element in front of `body`.
bytes with_crc(const bytes& body);

}  // namespace mirelune::lossless::ebml

#endif  // MIRELUNE_ID3_EBML_H
