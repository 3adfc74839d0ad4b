// Legacy code pages through glibc's iconv: the converters of a scope are
// opened once and used for every text of the read or update, each from
// its initial state.

#include "base/codepage.h"

#include "base/text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace mirelune::text {

struct legacy_scope::pages {
  iconv_t decode = iconv_t(-1), encode = iconv_t(-1);  // latin1_as
  iconv_t v1_decode = iconv_t(-1), v1_encode = iconv_t(-1);  // id3v1_as
  bool main = false, v1 = false;
};

namespace {

thread_local legacy_scope::pages* current = nullptr;

const iconv_t none = iconv_t(-1);

void close(iconv_t* cd) {
  if (*cd != none) iconv_close(*cd);
  *cd = none;
}

// The length of the UTF-8 sequence a lead byte starts (1 for a stray
// continuation byte, which then counts as one character).
size_t utf8_len(uint8_t b) { return b < 0xc0 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4; }

// Runs a converter over the bytes from its initial state. A sequence it
// cannot convert gives `bad` in its place and the conversion goes on after
// `skip(byte)` bytes.
template <class Skip>
std::string convert(iconv_t cd, const uint8_t* p, size_t n, std::string_view bad, Skip&& skip) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  char buf[1024];
  char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
  size_t left = n;
  while (left > 0) {
    char* o = buf;
    size_t room = sizeof buf;
    const size_t rc = iconv(cd, &in, &left, &o, &room);
    out.append(buf, size_t(o - buf));
    if (rc != size_t(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (a sequence cut at the end): one replacement and on.
    out += bad;
    const size_t k = std::min(left, skip(uint8_t(*in)));
    in += k;
    left -= k;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // A stateful code page may end with a shift back to its initial state.
  char* o = buf;
  size_t room = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &room);
  out.append(buf, size_t(o - buf));
  return out;
}

bool ascii_kept(iconv_t cd) {
  uint8_t ascii[95];
  for (int i = 0; i < 95; i++) ascii[i] = uint8_t(0x20 + i);
  const std::string got = convert(cd, ascii, sizeof ascii, "?", [](uint8_t) { return size_t{1}; });
  return got.size() == sizeof ascii && std::memcmp(got.data(), ascii, sizeof ascii) == 0;
}

// Opens both converters of a code page; false when iconv does not know it
// or it changes ASCII.
bool open_pair(const std::string& name, iconv_t* decode, iconv_t* encode) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  *decode = iconv_open("UTF-8", name.c_str());
  *encode = iconv_open(name.c_str(), "UTF-8");
  if (*decode == none || *encode == none || !ascii_kept(*decode)) {
    close(decode);
    close(encode);
    return false;
  }
  return true;
}

std::string latin1_decode(const uint8_t* p, size_t n) { return latin1_to_utf8(p, n); }

std::string latin1_encode(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const size_t k = std::min(s.size() - i, utf8_len(p[i]));
    uint32_t cp = k == 1 ? p[i] : k == 2 ? (uint32_t(p[i] & 0x1f) << 6 | (p[i + 1] & 0x3f)) : 0x100;
    out += cp <= 0xff ? char(cp) : '?';
    i += k;
  }
  return out;
}

bool all_ascii(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] >= 0x80) return false;
  return true;
}

}  // namespace

bool codepage_known(const std::string& name) {
  iconv_t d = none, e = none;
  if (!open_pair(name, &d, &e)) return false;
  close(&d);
  close(&e);
  return true;
}

legacy_scope::legacy_scope(const std::string& latin1_as, const std::string& id3v1_as) {
  pages_ = new pages;
  bool ok = true;
  if (!latin1_as.empty()) ok = open_pair(latin1_as, &pages_->decode, &pages_->encode);
  pages_->main = ok && !latin1_as.empty();
  const std::string& v1 = id3v1_as.empty() ? latin1_as : id3v1_as;
  if (ok && !v1.empty()) ok = open_pair(v1, &pages_->v1_decode, &pages_->v1_encode);
  pages_->v1 = ok && !v1.empty();
  ok_ = ok;
  outer_ = current;
  if (ok_) current = pages_;
}

legacy_scope::~legacy_scope() {
  if (ok_) current = outer_;
  close(&pages_->decode);
  close(&pages_->encode);
  close(&pages_->v1_decode);
  close(&pages_->v1_encode);
  delete pages_;
}

bool legacy_active(bool id3v1) { return current && (id3v1 ? current->v1 : current->main); }

std::string legacy_decode(const uint8_t* p, size_t n, bool id3v1) {
  if (!legacy_active(id3v1) || all_ascii(p, n)) return latin1_decode(p, n);
  return convert(id3v1 ? current->v1_decode : current->decode, p, n, "\xef\xbf\xbd",
                 [](uint8_t) { return size_t{1}; });
}

std::string legacy_encode(std::string_view utf8, bool id3v1) {
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  if (!legacy_active(id3v1)) return latin1_encode(utf8);
  if (all_ascii(p, utf8.size())) return std::string(utf8);
  return convert(id3v1 ? current->v1_encode : current->encode, p, utf8.size(), "?", utf8_len);
}

}  // namespace mirelune::text
