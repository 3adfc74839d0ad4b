// The common key vocabulary of the lossless family: which keys exist,
// where each one lives in the formats that share a home for it, and the
// ID3v1 genre list. Never installed.
#ifndef MIRELUNE_MODEL_VOCABULARY_H
#define MIRELUNE_MODEL_VOCABULARY_H

#include <string>
#include <string_view>
#include <vector>

namespace mirelune::lossless {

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

}  // namespace mirelune::lossless

#endif  // MIRELUNE_MODEL_VOCABULARY_H
