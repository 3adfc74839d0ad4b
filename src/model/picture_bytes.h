// Picture bytes as the lossless family sees them: the MIME type they show,
// their width and height, base64 text of a change, and the largest picture
// an update adds. No I/O. Never installed.
#ifndef MIRELUNE_MODEL_PICTURE_BYTES_H
#define MIRELUNE_MODEL_PICTURE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirelune::lossless {

// The MIME type of picture bytes from their first bytes (JPEG, PNG, GIF,
// WebP, BMP), or "" when none of those.
std::string sniff_mime(std::string_view data);

// The MIME type a picture is shown and written with: `label` as stored or
// given, unless it is empty or the bytes (their first ones suffice) are of
// another of the kinds sniff_mime knows (a BMP labelled "image/png"); the
// bytes' own type then. Spellings of the same type ("image/jpg") agree.
std::string settled_mime(std::string_view label, std::string_view data);

// Width and height from a PNG IHDR or a JPEG SOF within the bytes given;
// false when they do not show them.
bool image_size(const uint8_t* p, size_t n, uint32_t* width, uint32_t* height);

// Decodes base64 text (the standard alphabet; padding optional, spaces and
// line breaks skipped) into `out`. false when the text is not base64.
bool base64_decode(std::string_view text, std::string* out);

// The largest picture an update adds: a FLAC metadata block holds at most
// 16 MiB, and a cover needs far less.
constexpr size_t max_picture_bytes = size_t{16} << 20;

}  // namespace mirelune::lossless

#endif  // MIRELUNE_MODEL_PICTURE_BYTES_H
