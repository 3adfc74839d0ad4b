// What a file's first bytes say about it (sniff.h).
//
//   ID3v2 header: "ID3" major(2-4) revision flags size(4 x 7 bits)
//                 [a 10-byte footer after the tag when v2.4 sets 0x10]
//   MPEG audio frame:  sync(11 bits) version(2) layer(2, never 00) ...
//   ADTS (AAC) frame:  sync(12 bits) id(1) layer(2, always 00) ...
#include "sniff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mirelune_id3.h"

namespace mirelune_cli {
namespace {

bool starts(const uint8_t* p, size_t n, const char* magic, size_t at = 0) {
  const size_t m = std::strlen(magic);
  return n >= at + m && std::memcmp(p + at, magic, m) == 0;
}

// ASF's Header Object GUID, 75B22630-668E-11CF-A6D9-00AA0062CE6C as stored.
constexpr uint8_t asf_guid[16] = {0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
                                  0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c};
// Matroska's (and WebM's) EBML header id.
constexpr uint8_t ebml_id[4] = {0x1a, 0x45, 0xdf, 0xa3};

bool adts_at(const uint8_t* p, size_t n) { return n >= 2 && p[0] == 0xff && (p[1] & 0xf6) == 0xf0; }

ssize_t read_at(int fd, uint8_t* buf, size_t n, off_t at) {
  ssize_t got;
  while ((got = ::pread(fd, buf, n, at)) < 0 && errno == EINTR) {
  }
  return got;
}

}  // namespace

bool audio_head(const uint8_t* p, size_t n) {
  if (id3_detect_fmt(p, n) != ID3_FMT_UNKNOWN) return true;
  static const char* const magics[] = {"OggS", "DSD ", "FRM8", "ADIF", "MAC ", "wvpk",
                                       "MPCK", "MP+",  "TTA1", "OFR ", "fLaC"};
  for (const char* m : magics)
    if (starts(p, n, m)) return true;
  if ((starts(p, n, "RIFF") || starts(p, n, "RF64")) && starts(p, n, "WAVE", 8)) return true;
  if (starts(p, n, "FORM") && (starts(p, n, "AIFF", 8) || starts(p, n, "AIFC", 8))) return true;
  if (n >= 16 && std::memcmp(p, asf_guid, 16) == 0) return true;
  return n >= 4 && std::memcmp(p, ebml_id, 4) == 0;
}

bool six_tag_reader_fits(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t head[sniff_bytes];
  const ssize_t n = read_at(fd, head, sizeof head, 0);
  bool fits = false;
  if (n >= 4 && !starts(head, size_t(n), "DSD ") && !starts(head, size_t(n), "FRM8") &&
      !starts(head, size_t(n), "ADIF")) {
    switch (id3_detect_fmt(head, uint64_t(n))) {
      case ID3_FMT_FLAC:
      case ID3_FMT_MP4:
        fits = true;
        break;
      case ID3_FMT_MP3: {
        // What follows an ID3v2 tag decides: FLAC and AAC streams, and the
        // APEv2-tagged containers, are found behind one too.
        uint64_t end = 0;
        if (starts(head, size_t(n), "ID3") && n >= 10 && head[3] >= 2 && head[3] <= 4) {
          end = 10 + (uint64_t(head[6] & 0x7f) << 21 | uint64_t(head[7] & 0x7f) << 14 |
                      uint64_t(head[8] & 0x7f) << 7 | uint64_t(head[9] & 0x7f));
          if (head[3] == 4 && (head[5] & 0x10)) end += 10;
        }
        uint8_t next[4];
        const ssize_t m = end ? read_at(fd, next, sizeof next, off_t(end)) : n;
        const uint8_t* at = end ? next : head;
        bool other = m < 0 || starts(at, size_t(m), "fLaC") || adts_at(at, size_t(m));
        for (const char* magic : {"MAC ", "wvpk", "MPCK", "MP+", "TTA1", "OFR "})
          other = other || starts(at, size_t(m), magic);
        fits = !other;
        break;
      }
      default:
        break;
    }
  }
  ::close(fd);
  return fits;
}

}  // namespace mirelune_cli
