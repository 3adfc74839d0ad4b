// The ASF header as the lossless family sees it: the objects of the Header
// Object (and of the Header Extension inside it), the attributes of the
// Content Description, Extended Content Description, Metadata and Metadata
// Library objects, and their values as text. Shared by the ASF reader and
// planner; never installed.
//
// Every number is little-endian. An object is a GUID, a 64-bit size that
// counts the 24 bytes of this head, then its body:
//
//   Header Object      GUID size count:4 reserved:1 (1) reserved:1 (2)
//                      | header objects, count of them
//   Header Extension   GUID size reserved GUID:16 reserved:2 (6)
//                      data size:4 | objects (Metadata, Metadata Library,
//                      Language List, Extended Stream Properties, ...)
//   Content Descr.     GUID size title:2 author:2 copyright:2
//                      description:2 rating:2 | the five UTF-16 texts
//   Ext. Content Descr GUID size count:2 | count x (name length:2, name,
//                      type:2, value length:2, value)
//   Metadata (Library) GUID size count:2 | count x (language index:2
//                      (Metadata: 0), stream:2, name length:2, type:2,
//                      value length:4, name, value)
//   Data Object        GUID size ... the packets, never read
//
// GUIDs are stored with their first three fields little-endian, so
// 75B22630-668E-11CF-A6D9-00AA0062CE6C is 30 26 B2 75 8E 66 CF 11 A6 D9 ...
// Names and Unicode values are UTF-16LE, normally ending in a NUL. Value
// types: 0 Unicode, 1 bytes, 2 BOOL (32 bits in the Extended Content
// Description, 16 elsewhere), 3 DWORD, 4 QWORD, 5 WORD, 6 GUID.
#ifndef MIRELUNE_ASF_LAYOUT_H
#define MIRELUNE_ASF_LAYOUT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/file_io.h"
#include "model/document.h"

namespace mirelune::lossless::asf {

enum class kind {
  other,
  header,
  data,
  file_properties,
  stream_properties,
  header_extension,
  content_description,
  extended_content,
  metadata,
  metadata_library,
  padding,
  codec_list,
};

// The kind of the object whose GUID starts at `g` (16 bytes).
kind kind_of(const uint8_t* g);
// The stored GUID of a kind (other: none, NULL).
const uint8_t* guid_of(kind k);

constexpr uint64_t object_head = 24;
constexpr uint64_t header_head = 30;     // the Header Object's fixed part
constexpr uint64_t extension_head = 46;  // the Header Extension's
constexpr uint64_t data_head = 50;       // the Data Object's, before its packets

enum value_type : uint16_t {
  type_unicode = 0,
  type_bytes = 1,
  type_bool = 2,
  type_dword = 3,
  type_qword = 4,
  type_word = 5,
  type_guid = 6,
};

// Where an attribute lives, in the order the document shows them.
enum where : uint8_t { in_cd, in_ecd, in_metadata, in_library };

// The Content Description's five texts, in their stored order.
constexpr const char* cd_names[5] = {"Title", "Author", "Copyright", "Description", "Rating"};

struct object {
  kind k = kind::other;
  uint64_t off = 0, size = 0;  // of its GUID; the whole object
};

// One attribute, or one non-empty text of the Content Description.
struct attribute {
  where at = in_ecd;
  uint16_t lang = 0, stream = 0, type = type_unicode;
  int cd_field = -1;         // 0-4 in the Content Description
  std::string name;          // UTF-8, its terminating NULs dropped
  uint64_t rec_off = 0, rec_len = 0;      // the whole record as stored
  uint64_t value_off = 0, value_len = 0;  // its value
};

struct header {
  uint64_t size = 0;   // the Header Object's, as stated
  uint32_t count = 0;  // the objects it says it holds
  uint8_t reserved[2] = {1, 2};
  std::vector<object> top;    // in file order
  std::vector<object> inner;  // inside the Header Extension, in file order
  int extension = -1;         // index into top; -1 when there is none
  uint64_t extension_data = 0;  // the Header Extension's data size, as stated
  // Every attribute in document order: the Content Description's texts,
  // then the Extended Content Description's, the Metadata's and the
  // Metadata Library's descriptors, each in file order.
  std::vector<attribute> attrs;
  bool data_follows = false;  // a Data Object starts where the header ends
  const char* damage = nullptr;  // what an update cannot trust; NULL when sound
};

// Whether the image starts with a Header Object.
bool is_asf(const uint8_t* d, uint64_t len);

// Walks the header of an image (sparse: bytes not fetched read as zeros).
// false when the image is no ASF file; damage ends the walk quietly, with
// what was read kept and `damage` naming it.
bool walk_header(const uint8_t* d, uint64_t len, header* out);

// Makes real what the reader looks at: every object's head, the small
// objects whole, each attribute but the bytes of byte-array values (a
// picture's head and a prefix of its data for its size, picture
// `want_picture` whole); for `everything`, the whole header. false with a
// message when reading fails.
bool fetch_header(file_source& src, fetch_scope scope, int want_picture);

// An attribute's value as text: Unicode as UTF-8 (U+FFFD for what is not
// UTF-16, the terminating NULs dropped), numbers in decimal, BOOL "1" or
// "0", a GUID as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX. false for bytes,
// unknown types and values whose length is not their type's.
bool value_text(const uint8_t* d, const attribute& a, std::string* out);

// The stored bytes of a text for an attribute of `type` in `at`, or false
// when the text is not the canonical form of a value of that type
// (Unicode takes any text, with its NUL).
bool encode_value(uint16_t type, where at, const std::string& text, std::string* out);

// A WM/Picture value: type:1 data length:4 MIME (UTF-16, NUL) description
// (UTF-16, NUL) data. false when it does not parse; `data_at` is where the
// picture's bytes start within the value.
bool read_picture(const uint8_t* v, uint64_t n, picture_info* pic, bool copy, uint64_t* data_at);
std::string build_picture(const picture_change& p);

constexpr char picture_name[] = "WM/Picture";
// Whether an attribute is a WM/Picture byte array (parsed or not).
bool is_picture(const attribute& a);

// ---- the vocabulary (asf_file.cpp) ---------------------------------------------

// Whether two attribute names are the same but for letter case.
bool same_name(std::string_view a, std::string_view b);

// The common key an attribute name is the home of, compared without regard
// to case ("Author" is artist, "WM/AlbumTitle" album; a key without a WM
// name is stored under its own name upper-cased, "WRITER"), or "" for a
// native name. The legacy WM/Track is not a key's home: the reader counts
// it as tracknumber only where no WM/TrackNumber is.
std::string key_of_name(std::string_view name);
// The name and type a new attribute for `key` gets; "" when ASF has no
// place for it that reads back as that key.
std::string new_name(const std::string& key, uint16_t* type);
// Where a new value of `key` goes, as id3_keys lists it: new_name's
// answer, but for the disc total, which the planner writes inside
// WM/PartOfSet beside its number ("1/2"; alone it gets WM/DiscTotal).
std::string key_home(const std::string& key);
// The key a change names, with the input-only spelling of the recording
// id resolved.
std::string change_key(std::string_view key);
// Whether the key lives in the Content Description (its field 0-4).
int cd_field_of(const std::string& key);
constexpr char legacy_track[] = "WM/Track";

// An attribute of a stream or a language other than the file's default:
// shown in native as NAME[stream=N], NAME[lang=N] or NAME[stream=N,lang=N],
// never as a common key.
inline bool qualified(const attribute& a) { return a.stream != 0 || a.lang != 0; }
std::string native_key(const attribute& a);

// What the reader shows a (non-picture) attribute as: its common key, or
// "" for native; its value's text in `value` (false from value_text: a
// native binary field). `track_number`: the file has a WM/TrackNumber, so
// a WM/Track is native.
std::string shown_key(const uint8_t* d, const attribute& a, bool track_number, std::string* value,
                      bool* text);
bool has_track_number(const header& h);

}  // namespace mirelune::lossless::asf

#endif  // MIRELUNE_ASF_LAYOUT_H
