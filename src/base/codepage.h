// Legacy code pages: texts a tag stores as Latin-1 that were written in
// another single- or multi-byte code page (cp1251, cp932, ...), read and
// written through glibc's iconv. Never installed.
//
// A read or an update that names code pages holds a `legacy_scope` for its
// whole run; the format code below it asks `legacy_pages()` whether one is
// in force, so that readers and planners need no new parameter and a read
// without one costs one thread-local load per text.
#ifndef MIRELUNE_BASE_CODEPAGE_H
#define MIRELUNE_BASE_CODEPAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirelune::text {

// Whether iconv knows `name` as a code page that keeps ASCII as it is (the
// bytes 0x20-0x7E mean what they mean in Latin-1): cp1251, cp932,
// ISO-8859-5 ... but not UTF-16 or EBCDIC.
bool codepage_known(const std::string& name);

// The code pages in force on this thread: `latin1_as` for the texts an
// ID3v2 tag (encoding 0), RIFF INFO or DSDIFF DIIN stores as Latin-1,
// `id3v1_as` for the ID3v1 tag (the first when only that is given).
class legacy_scope {
 public:
  // Opens the converters; ok() is false (and nothing is in force) when a
  // name is not a code page codepage_known() takes.
  legacy_scope(const std::string& latin1_as, const std::string& id3v1_as);
  ~legacy_scope();
  legacy_scope(const legacy_scope&) = delete;
  legacy_scope& operator=(const legacy_scope&) = delete;
  bool ok() const { return ok_; }

  struct pages;

 private:
  pages* pages_ = nullptr;
  pages* outer_ = nullptr;
  bool ok_ = false;
};

// Whether a code page is in force for ID3v1 (`id3v1`) or for the other
// Latin-1 texts.
bool legacy_active(bool id3v1);

// The bytes decoded from the code page in force into UTF-8, an invalid
// sequence as U+FFFD; Latin-1 when none is in force.
std::string legacy_decode(const uint8_t* p, size_t n, bool id3v1);

// UTF-8 text in the code page in force ('?' for a character it lacks);
// Latin-1 when none is.
std::string legacy_encode(std::string_view utf8, bool id3v1);

}  // namespace mirelune::text

#endif  // MIRELUNE_BASE_CODEPAGE_H
