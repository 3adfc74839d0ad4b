// Small, complete audio file images built from their parts, every size
// computed: the seeds of the fuzz corpora, and the files that the
// allocation-failure sweep and the thread test work on. Header only, with
// no dependency beyond the standard library, so that the fuzz build, the
// seed maker and the tests can all use it.
#ifndef MIRELUNE_SAMPLE_FILES_H
#define MIRELUNE_SAMPLE_FILES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace samples {

using bytes = std::vector<uint8_t>;

// ---- plain builders ------------------------------------------------------

inline bytes str(const std::string& s) { return bytes(s.begin(), s.end()); }
inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline bytes cat(const std::vector<bytes>& parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline bytes be(uint64_t v, int n) {
  bytes out(static_cast<size_t>(n));
  for (int i = n - 1; i >= 0; i--, v >>= 8) out[size_t(i)] = uint8_t(v);
  return out;
}
inline bytes le(uint64_t v, int n) {
  bytes out(static_cast<size_t>(n));
  for (int i = 0; i < n; i++, v >>= 8) out[size_t(i)] = uint8_t(v);
  return out;
}
inline bytes synchsafe(uint32_t v) {
  return {uint8_t((v >> 21) & 0x7f), uint8_t((v >> 14) & 0x7f),
          uint8_t((v >> 7) & 0x7f), uint8_t(v & 0x7f)};
}
inline bytes repeat(uint8_t b, size_t n) { return bytes(n, b); }

// ---- pictures ----------------------------------------------------------

// The PNG signature and a few bytes after it: enough to be labelled PNG.
inline bytes png_picture() {
  return cat({{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a},
              be(13, 4), str("IHDR"), be(1, 4), be(1, 4),
              {8, 6, 0, 0, 0}, be(0x1f15c489, 4)});
}
// A JPEG start-of-image marker with FF bytes inside, which also exercises
// unsynchronisation when a tag is written.
inline bytes jpeg_picture() {
  return cat({{0xff, 0xd8, 0xff, 0xe0}, be(16, 2), str("JFIF"),
              {0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xff, 0x00, 0xff, 0xd9}});
}

// ---- MP3 ---------------------------------------------------------------

// A few bytes that begin with an MPEG audio frame sync.
inline bytes mpeg_audio(size_t n = 64) {
  bytes a = {0xff, 0xfb, 0x90, 0x64};
  for (size_t i = a.size(); i < n; i++) a.push_back(uint8_t(i * 7));
  return a;
}

// One ID3v2 frame; version 4 sizes are synchsafe, version 3 big-endian.
inline bytes id3_frame(int version, const std::string& id, const bytes& content,
                       uint8_t flags2 = 0) {
  return cat({str(id),
              version >= 4 ? synchsafe(uint32_t(content.size()))
                           : be(content.size(), 4),
              {0, flags2}, content});
}
inline bytes id3_text(int version, const std::string& id,
                      const std::string& text, uint8_t enc = 3) {
  return id3_frame(version, id, cat({{enc}, str(text)}));
}
inline bytes id3_apic(int version, const std::string& mime, const bytes& pic) {
  return id3_frame(version, "APIC",
                   cat({{3}, str(mime), {0, 3}, str("cover"), {0}, pic}));
}
inline bytes id3_tag(int version, const std::vector<bytes>& frames,
                     size_t padding = 32, uint8_t flags = 0) {
  bytes body = cat(frames);
  body.resize(body.size() + padding, 0);
  return cat({str("ID3"), {uint8_t(version), 0, flags},
              synchsafe(uint32_t(body.size())), body});
}

// An ID3v2.4 tag with the six texts and a JPEG picture, then audio.
inline bytes sample_mp3() {
  const int v = 4;
  return cat({id3_tag(v, {id3_text(v, "TIT2", "Sample Title"),
                          id3_text(v, "TPE1", "Sample Artist"),
                          id3_text(v, "TALB", "Sample Album"),
                          id3_text(v, "TCON", "Ambient"),
                          id3_text(v, "TDRC", "2024-05-01"),
                          id3_text(v, "TRCK", "3/12"),
                          id3_apic(v, "image/jpeg", jpeg_picture())}),
              mpeg_audio()});
}

// An ID3v2.3 tag in Latin-1 and UTF-16, with TYER and a PNG picture.
inline bytes sample_mp3_v3() {
  const int v = 3;
  bytes utf16 = {1, 0xff, 0xfe, 'A', 0, 'r', 0, 't', 0, 0xe9, 0};
  return cat({id3_tag(v, {id3_text(v, "TIT2", "Caf\xe9", 0),
                          id3_frame(v, "TPE1", utf16),
                          id3_text(v, "TYER", "1999", 0),
                          id3_text(v, "TRCK", "7", 0),
                          id3_apic(v, "image/png", png_picture())}),
              mpeg_audio()});
}

// Inserts a zero after every 0xFF, as an unsynchronising writer does.
inline bytes unsync(const bytes& b) {
  bytes out;
  for (uint8_t c : b) {
    out.push_back(c);
    if (c == 0xff) out.push_back(0);
  }
  return out;
}

// An unsynchronised ID3v2.3 tag (UTF-16 title, JPEG picture whose FF bytes
// gain zeros), then audio.
inline bytes sample_mp3_v3_unsync() {
  bytes title = {1, 0xff, 0xfe, 'U', 0, 0xff, 0, 'n', 0};
  bytes body = unsync(cat({id3_frame(3, "TIT2", title), id3_text(3, "TALB", "Unsync", 0),
                           id3_apic(3, "image/jpeg", jpeg_picture())}));
  return cat({str("ID3"), {3, 0, 0x80}, synchsafe(uint32_t(body.size())), body,
              mpeg_audio()});
}

// ---- FLAC --------------------------------------------------------------

inline bytes flac_block(uint8_t type, const bytes& body, bool last = false) {
  return cat({{uint8_t(type | (last ? 0x80 : 0))}, be(body.size(), 3), body});
}
inline bytes streaminfo() {
  // 4096-sample blocks, 44.1 kHz, 2 channels, 16 bits, no MD5.
  return cat({be(4096, 2), be(4096, 2), be(0, 3), be(0, 3),
              {0x0a, 0xc4, 0x42, 0xf0, 0, 0, 0, 0}, repeat(0, 16)});
}
inline bytes vorbis_comment(const std::vector<std::string>& comments,
                            const std::string& vendor = "sample") {
  bytes body = cat({le(vendor.size(), 4), str(vendor), le(comments.size(), 4)});
  for (const std::string& c : comments)
    body = cat({body, le(c.size(), 4), str(c)});
  return body;
}
inline bytes flac_picture(const std::string& mime, const bytes& pic) {
  return cat({be(3, 4), be(mime.size(), 4), str(mime), be(5, 4), str("cover"),
              be(1, 4), be(1, 4), be(24, 4), be(0, 4), be(pic.size(), 4), pic});
}
// A few bytes that begin with a FLAC frame sync.
inline bytes flac_audio(size_t n = 64) {
  bytes a = {0xff, 0xf8, 0x69, 0x08};
  for (size_t i = a.size(); i < n; i++) a.push_back(uint8_t(i * 5));
  return a;
}

// STREAMINFO, SEEKTABLE, VORBIS_COMMENT with the six texts, PICTURE,
// PADDING, then audio.
inline bytes sample_flac() {
  return cat({str("fLaC"), flac_block(0, streaminfo()),
              flac_block(3, cat({be(0, 8), be(0, 8), be(4096, 2)})),
              flac_block(4, vorbis_comment({"TITLE=Sample Title",
                                            "artist=Sample Artist",
                                            "ALBUM=Sample Album",
                                            "GENRE=Ambient", "DATE=2024",
                                            "TRACKNUMBER=3/12",
                                            "COMMENT=kept nowhere"})),
              flac_block(6, flac_picture("image/png", png_picture())),
              flac_block(1, repeat(0, 64), true), flac_audio()});
}

// ---- MP4 ---------------------------------------------------------------

inline bytes atom(const std::string& type, const bytes& payload) {
  return cat({be(payload.size() + 8, 4), str(type), payload});
}
inline bytes atom(const std::string& type, const std::vector<bytes>& children) {
  return atom(type, cat(children));
}
inline bytes data_atom(uint32_t type_code, const bytes& value) {
  return atom("data", cat({be(type_code, 4), be(0, 4), value}));
}
inline bytes text_item(const std::string& type, const std::string& text) {
  return atom(type, data_atom(1, str(text)));
}
inline bytes trkn_item(uint16_t number, uint16_t total) {
  return atom("trkn", data_atom(0, cat({be(0, 2), be(number, 2), be(total, 2),
                                        be(0, 2)})));
}
inline bytes covr_item(const bytes& pic, uint32_t type_code = 13) {
  return atom("covr", data_atom(type_code, pic));
}

// ftyp, moov (with mvhd and udta/meta/ilst holding the four texts, the
// track and a PNG cover), then mdat.
inline bytes sample_m4a() {
  const std::string nam = "\xa9nam", art = "\xa9" "ART", alb = "\xa9" "alb",
                    gen = "\xa9gen";
  bytes ilst = atom("ilst", {text_item(nam, "Sample Title"),
                             text_item(art, "Sample Artist"),
                             text_item(alb, "Sample Album"),
                             text_item(gen, "Ambient"), trkn_item(3, 12),
                             covr_item(png_picture(), 14)});
  bytes meta = atom("meta", cat({be(0, 4),
                                 atom("hdlr", cat({be(0, 8), str("mdirappl"),
                                                   repeat(0, 9)})),
                                 ilst}));
  return cat({atom("ftyp", cat({str("M4A "), be(0, 4), str("M4A isom")})),
              atom("moov", {atom("mvhd", repeat(0, 100)),
                            atom("udta", {meta})}),
              atom("mdat", repeat(0x21, 64))});
}

// ---- large files -------------------------------------------------------

// Files that run past a first read-ahead of a few KiB and past 64 KiB:
// big pictures with tags after them, a long picture description, big
// padding, media data before "moov". Long runs are of the byte A5.
constexpr uint8_t large_filler = 0xa5;

inline bytes large_picture() { return cat({jpeg_picture(), repeat(large_filler, 70 * 1024)}); }

inline bytes large_mp3() {
  bytes long_desc = cat({{3}, str("image/jpeg"), {0, 3}, repeat('d', 300), {0}, large_picture()});
  return cat({id3_tag(4, {id3_text(4, "TIT2", "Before the picture"),
                          id3_frame(4, "APIC", long_desc),
                          id3_text(4, "TPE1", "After the picture"),
                          id3_text(4, "TRCK", "2/3")},
                      5 * 1024),
              mpeg_audio(), repeat(large_filler, 100 * 1024)});
}

inline bytes large_mp3_v3_unsync() {
  bytes body = unsync(cat({id3_text(3, "TALB", "Unsync album", 0),
                           id3_apic(3, "image/png", cat({png_picture(), repeat(0xff, 9000)})),
                           id3_text(3, "TYER", "1987", 0)}));
  return cat({str("ID3"), {3, 0, 0x80}, synchsafe(uint32_t(body.size())), body, mpeg_audio()});
}

inline bytes large_flac() {
  return cat({str("fLaC"), flac_block(0, streaminfo()),
              flac_block(1, repeat(large_filler, 10 * 1024)),
              flac_block(4, vorbis_comment({"TITLE=" + std::string(5000, 't'), "ARTIST=Big"})),
              flac_block(6, flac_picture("image/jpeg", large_picture()), true), flac_audio(),
              repeat(large_filler, 100 * 1024)});
}

inline bytes large_m4a() {
  const std::string nam = "\xa9nam";
  bytes ilst = atom("ilst", {covr_item(large_picture()), text_item(nam, "After covr"),
                             trkn_item(4, 0)});
  return cat({atom("ftyp", cat({str("M4A "), be(0, 4)})),
              atom("mdat", repeat(large_filler, 100 * 1024)),
              atom("moov", {atom("mvhd", repeat(large_filler, 5 * 1024)),
                            atom("udta", {atom("meta", cat({be(0, 4), ilst}))})})});
}

}  // namespace samples

#endif  // MIRELUNE_SAMPLE_FILES_H
