// The common key vocabulary of the lossless family: which keys exist,
// where each one lives in the formats that share a home for it, and the
// ID3v1 genre list. Never installed.
#ifndef MIRELUNE_MODEL_VOCABULARY_H
#define MIRELUNE_MODEL_VOCABULARY_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirelune::lossless {

// ---- the vocabulary table (vocabulary.cpp) ---------------------------------------

// How an MP4 item atom holds its value.
enum class mp4_kind : unsigned char {
  text,     // a text item, each data atom one value
  integer,  // a number shown as decimal text
  flag,     // a number shown as "1" or "0"
  track,    // the trkn pair: tracknumber and totaltracks
  disc,     // the disk pair: discnumber and totaldiscs
  genre,    // gnre: ID3v1 number plus one
  cover,    // covr: each data atom one picture (no key's home; the MP4 code's own)
};

// An MP4 item atom and its kind; NULL type where there is none.
struct mp4_item_atom {
  const char* type;  // four bytes, 0xA9 as one byte
  mp4_kind kind;
};

// One row per plain key, sorted by key; one column per format whose homes
// are names: the native names a key is read from, the first of them the
// one a new value is written to. Empty (NULL) where the format has no name
// of this kind for the key; a format that then stores the key under its
// name upper-cased (APEv2, ASF, Matroska) says so in its own code.
struct vocabulary_row {
  std::string_view key;
  const char* id3[2];        // ID3v2 text frames
  const char* txxx;          // ID3v2 user text frame (TXXX) description
  const char* vorbis[3];     // Vorbis comment field names
  const char* mp4_freeform;  // MP4 freeform item name under com.apple.iTunes
  const char* info[2];       // RIFF LIST/INFO ids
  const char* aiff;          // AIFF text chunk id
  mp4_item_atom mp4[2];      // MP4 item atoms, each with how it holds the value
  const char* asf[2];        // ASF attribute names
  const char* apev2[3];      // APEv2 item names
  const char* matroska[2];   // Matroska TagNames
  // The Matroska target level a new value goes to: 30 the track, 50 the
  // album, 60 the set.
  unsigned char matroska_level;
};

// Every row, in key order; the row of a plain key, or NULL.
std::span<const vocabulary_row> vocabulary_table();
const vocabulary_row* vocabulary_row_of(std::string_view key);

// ---- the keys ------------------------------------------------------------------

// The ambiguous MusicBrainz name, read as the recording id.
constexpr std::string_view trackid_alias = "musicbrainz_trackid";
constexpr std::string_view recordingid = "musicbrainz_recordingid";

// Whether `key` is a key of the common vocabulary: a plain key ("title"),
// or a family key with a qualifier ("comment:desc", "lyrics:desc",
// "performer:guitar").
bool is_common_key(std::string_view key);

// The plain keys of the vocabulary in their sorted order, without the
// input-only spelling musicbrainz_trackid, and the family names that take a
// qualifier ("comment", "lyrics", "performer").
std::vector<std::string_view> vocabulary_keys();
std::vector<std::string_view> vocabulary_families();

// Where a new value of `key` goes, as the document's native names spell it
// ("TIT2", "TXXX:MOOD", "COMM:desc", "TIPL:producer"; the v2.3 date is its
// three frames, "TYER, TDAT, TIME"), in an ID3v2 tag of `version` 3 or 4.
// The writer places a key it creates by this same answer.
std::string id3_key_home(std::string_view key, int version);
// The same for an MP4 item list: the item type ("©nam", "trkn") or
// "----:com.apple.iTunes:NAME"; "" when MP4 has no place for the key.
std::string mp4_key_home(std::string_view key);

// The genre name of an ID3v1 number, or NULL past the known list.
const char* genre_name(unsigned number);

// A number with its total in one text, "3/12": "3" and "12"; false when
// the text holds no '/'.
bool split_total(std::string_view v, std::string* number, std::string* total);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_MODEL_VOCABULARY_H
