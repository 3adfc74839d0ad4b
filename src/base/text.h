// Text conversions of the lossless family that name their policy. Never
// installed. Replacing: every invalid sequence becomes U+FFFD, so the text
// is always valid UTF-8 (the frozen, lenient conversions of the six-tag
// family stay in text_lenient.cpp).
#ifndef MIRELUNE_BASE_TEXT_H
#define MIRELUNE_BASE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirelune::text {

// Appends the UTF-8 bytes of code point `cp`.
void put_utf8(std::string& out, uint32_t cp);
// Latin-1 to UTF-8: each byte is the code point of its value.
std::string latin1_to_utf8(const uint8_t* p, size_t n);
// UTF-16 units, big- or little-endian and without a byte-order mark, to
// UTF-8, replacing: an unpaired surrogate gives U+FFFD, a last odd byte is
// dropped (the callers that want it told look at `n` themselves).
std::string utf16_to_utf8(const uint8_t* p, size_t n, bool be);

// UTF-16 little-endian to UTF-8, replacing: an unpaired surrogate gives
// U+FFFD, a last odd byte is dropped.
std::string utf16le_to_utf8(const uint8_t* p, size_t n);

// UTF-8 to UTF-16 little-endian, replacing: an invalid sequence gives
// U+FFFD.
std::string utf8_to_utf16le(std::string_view s);

}  // namespace mirelune::text

namespace mirelune::lossless {

// The length of the valid UTF-8 character at the front of [p, end), or 0
// when the bytes there are not one; `*taken` then holds the length of the
// maximal subpart that one U+FFFD replaces (at least 1). And whether all of
// `s` is valid UTF-8.
size_t utf8_char(const uint8_t* p, const uint8_t* end, size_t* taken);
bool utf8_valid(std::string_view s);

// Valid UTF-8 of the bytes, every invalid sequence replaced by U+FFFD.
std::string utf8_clean(std::string_view bytes);

// The text of bytes whose encoding nothing states (RIFF INFO, DSDIFF's
// DIIN, APEv1): UTF-8 where they are valid UTF-8, else the legacy code
// page a read or update names, else Latin-1, which older tools wrote.
std::string utf8_or_latin1(std::string_view bytes);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_BASE_TEXT_H
