// The ID3v1 tag: the 128 bytes at the end of an MP3 (and of the
// APEv2-tagged containers, where taggers append one too), read into the
// common keys and written following an update (id3v1_tag.cpp); an MP3's
// ID3 code reads and writes it beside the ID3v2 tag. Never installed.
#ifndef MIRELUNE_TAGS_ID3V1_ID3V1_TAG_H
#define MIRELUNE_TAGS_ID3V1_ID3V1_TAG_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/document.h"

namespace mirelune::lossless {

// The fields of the 128-byte ID3v1 tag at `p` as (common key, value),
// empty ones left out; and the tag with the fields of the changed keys
// rewritten (Latin-1, cut to the field sizes), as an MP3's follows its
// ID3v2 tag.
std::vector<std::pair<std::string, std::string>> id3v1_fields(const uint8_t* p);
void id3v1_follow(uint8_t* p, const std::vector<field_change>& changes);
// A new ID3v1 tag holding the values of `tags` it has fields for.
std::vector<uint8_t> id3v1_new(const std::vector<field>& tags);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_TAGS_ID3V1_ID3V1_TAG_H
