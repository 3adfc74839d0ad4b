// The chunk list of WAV (RIFF, RF64) and AIFF/AIFF-C files as the reader,
// the update planner and the audio properties share it: the walk, the
// INFO list, and the small pieces an update rebuilds chunks from. Never
// installed. The layouts are drawn at the top of iff_chunks.cpp.
#ifndef MIRELUNE_FORMATS_IFF_IFF_LAYOUT_H
#define MIRELUNE_FORMATS_IFF_IFF_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/document.h"

namespace mirelune::lossless::iff {


enum class container { riff, rf64, aiff, aifc };

struct chunk {
  std::string id;
  uint64_t off = 0;   // the header
  uint64_t size = 0;  // the body, as stated (RF64: from ds64 where deferred)
  uint64_t body() const { return off + 8; }
  uint64_t end() const { return off + 8 + size + (size & 1); }
};

struct riff_file {
  container kind = container::riff;
  bool big = false;           // AIFF: sizes big-endian
  uint64_t declared = 0;      // the length the outer size gives the file
  std::vector<chunk> chunks;  // in file order, up to the first damage
  std::string damage;         // what ended the walk early, or a size that lies
  int id3 = -1, info = -1, audio = -1, format = -1;
};

struct info_item {
  std::string id;
  uint64_t off = 0, size = 0;  // the sub-chunk's header and stated size
  uint64_t stored = 0;         // its bytes in the list, pad byte included
  std::string text;            // UTF-8
};

// The room a LIST/INFO that outgrows its own gets for the next update.
constexpr uint64_t info_room = 1024;

// ---- the walk ----------------------------------------------------------------------

bool printable_id(const uint8_t* p);
bool is_riff(const uint8_t* d, uint64_t n);
bool is_aiff(const uint8_t* d, uint64_t n);
uint32_t load_le16(const uint8_t* p);
uint64_t load_le64(const uint8_t* p);

// The chunk list of a whole image, up to the first damage.
void walk_image(const uint8_t* d, uint64_t len, riff_file* f);

// ---- LIST/INFO and AIFF's text chunks ----------------------------------------------

// The common key an INFO id, or one of AIFF's text chunks, holds; NULL for
// none.
const char* info_key_of(const std::string& id);
const char* aiff_key_of(const std::string& id);
// ITRK, or IPRT as ffmpeg and others write it: "n" or "n/total".
bool track_id(const std::string& id);
// An INFO text as UTF-8, its NULs at the end dropped.
std::string info_text(const uint8_t* p, uint64_t n);
// The sub-chunks of the INFO list; `damage` when one runs past the list.
std::vector<info_item> info_items(const uint8_t* d, const chunk& list, std::string* damage);
// Chunks that hold nothing but room, and a JUNK chunk of `n` zero bytes
// (n even).
bool is_junk(const std::string& id);
std::vector<uint8_t> junk_chunk(uint64_t n);
// Appends an INFO item holding `text` and its NUL (and `extra_nuls` more).
void append_item(std::vector<uint8_t>& out, const std::string& id, const std::string& text,
                 size_t extra_nuls = 0);

// ---- audio properties (iff_audio.cpp) ----------------------------------------------

// From "fmt " (WAV) or COMM (AIFF), with the data/SSND chunk's size.
void wav_audio(const uint8_t* d, const riff_file& f, audio_info* a);
void aiff_audio(const uint8_t* d, const riff_file& f, audio_info* a);

// ---- the whole file ----------------------------------------------------------------

const char* container_name(container k);
// The ID3 chunk's body, or a zero-length image when there is none.
const uint8_t* id3_body(const uint8_t* d, const riff_file& f, uint64_t* n);
// -1 with "cannot update: WHY".
int refuse(const std::string& why);
void put_le_or_be(uint8_t* p, uint32_t v, bool big);

}  // namespace mirelune::lossless::iff

#endif  // MIRELUNE_FORMATS_IFF_IFF_LAYOUT_H
