// What a file's first bytes say about it, for mirelune-tag: whether they
// are an audio container's (the walk's pick), and whether the six-tag
// reader takes the file for what it is (read and extract-cover).
#ifndef MIRELUNE_CLI_SNIFF_H
#define MIRELUNE_CLI_SNIFF_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace mirelune_cli {

// How many first bytes the checks below look at.
constexpr size_t sniff_bytes = 72;

// Whether `head` (the first bytes of a file, up to sniff_bytes) begins as
// an audio container does: every one the library reads (Matroska and WebM
// among them), and those of the APEv2-tagged family (APE, WavPack,
// Musepack, TTA, OptimFROG), so that such a file is never passed over as
// not audio.
bool audio_head(const uint8_t* head, size_t n);

// Whether the six-tag reader (id3_read, id3_extract_cover) reads the file
// at `path` as the container it is: MP3 (MPEG audio, with or without an
// ID3v2 tag), FLAC and MP4. false for every other file, also for a raw AAC
// stream or a FLAC stream behind an ID3v2 tag, which that reader would
// take for MP3, and for a file that cannot be read.
bool six_tag_reader_fits(const std::string& path);

}  // namespace mirelune_cli

#endif
