// MP4 chapters on bytes: Nero's chpl list and the QuickTime chapter
// track's sample tables and texts (layouts in mp4_chapters.h).

#include "base/bytes.h"
#include "formats/mp4/mp4_chapters.h"

#include <algorithm>

#include "base/text.h"
#include "model/document.h"

namespace mirelune::lossless::mp4 {

namespace {

// Appends the low n bytes of v, high byte first; higher bits are dropped, so n must be wide enough
// for the value.
void put_be(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

// Appends to `out` without clearing it, then sorts and links everything there. Chapters read
// before a cut stay in `out` even when the result is false.
bool parse_chpl(const uint8_t* p, size_t n, std::vector<chapter>* out) {
  cursor c(p, n);
  const uint8_t version = c.u8();
  c.skip(3);
  if (version == 1) c.skip(4);
  const uint32_t count = c.u8();
  for (uint32_t i = 0; i < count && c.ok(); i++) {
    const uint64_t start = c.be64();
    const uint32_t len = c.u8();
    cursor t = c.sub(len);
    if (!c.ok()) break;
    chapter ch;
    ch.id = "ch" + std::to_string(i);
    // Truncates to whole milliseconds: a start of 15009999 units gives 1500.
    ch.start_ms = int64_t(start / 10000);
    ch.title = utf8_clean({reinterpret_cast<const char*>(t.pos()), len});
    out->push_back(std::move(ch));
  }
  sort_chapters(out);
  for (size_t i = 0; i + 1 < out->size(); i++) (*out)[i].end_ms = (*out)[i + 1].start_ms;
  return c.ok();
}

std::vector<uint8_t> build_chpl(const std::vector<chapter>& list, std::vector<std::string>* notes) {
  // The count is a single byte, so callers must not pass more than 255 chapters; plan_chapters
  // refuses longer lists before it gets here. Version 1 makes parse_chpl skip the four bytes
  // before the count.
  std::vector<uint8_t> body = {1, 0, 0, 0, 0, 0, 0, 0, uint8_t(list.size())};
  for (const chapter& ch : list) {
    put_be(body, uint64_t(ch.start_ms) * 10000, 8);
    std::string t = ch.title;
    if (t.size() > 255) {
      // t[255] is the first byte to go. While it is a UTF-8 continuation byte the cut moves back:
      // a two-byte character at 254 and 255 leaves 254 bytes.
      size_t k = 255;
      while (k > 0 && (uint8_t(t[k]) & 0xc0) == 0x80) k--;
      t.resize(k);
      notes->push_back("chapters: an MP4 chapter list (chpl) holds 255 bytes of a title: \"" + t +
                       "\" kept of the title of chapter " + ch.id);
    }
    body.push_back(uint8_t(t.size()));
    body.insert(body.end(), t.begin(), t.end());
  }
  std::vector<uint8_t> out;
  put_be(out, 8 + body.size(), 4);
  out.insert(out.end(), {'c', 'h', 'p', 'l'});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Sizes are filled first, because offsets inside a chunk are sums of the sizes before them. On
// false `out` may be partly filled and must not be used.
bool samples_of(table stts, table stsz, table stsc, table stco, bool co64, std::vector<sample>* out) {
  out->clear();
  cursor sz(stsz.p, stsz.n);
  sz.skip(4);
  const uint32_t fixed = sz.be32();
  const uint32_t count = sz.be32();
  // A fixed size needs no entry per sample, so the table's length does not bound the count; this
  // limit keeps the resize small.
  if (!sz.ok() || count > max_samples) return false;
  out->resize(count);
  for (uint32_t i = 0; i < count; i++) (*out)[i].size = fixed ? fixed : sz.be32();
  // Times: runs of (count, duration).
  cursor ts(stts.p, stts.n);
  ts.skip(4);
  const uint32_t runs = ts.be32();
  uint64_t t = 0;
  size_t k = 0;
  for (uint32_t r = 0; r < runs && ts.ok() && k < count; r++) {
    const uint32_t n = ts.be32(), d = ts.be32();
    for (uint32_t j = 0; j < n && k < count; j++, k++) {
      (*out)[k].time = t;
      (*out)[k].duration = d;
      t += d;
    }
  }
  if (!ts.ok() || k != count) return false;
  // Chunks: their offsets, and runs of samples per chunk from a first chunk on.
  cursor co(stco.p, stco.n);
  co.skip(4);
  const uint32_t chunks = co.be32();
  if (!co.ok() || chunks > max_samples) return false;
  std::vector<uint64_t> offsets(chunks);
  for (uint32_t i = 0; i < chunks; i++) offsets[i] = co64 ? co.be64() : co.be32();
  cursor sc(stsc.p, stsc.n);
  sc.skip(4);
  const uint32_t entries = sc.be32();
  if (!co.ok() || !sc.ok() || entries > max_samples) return false;
  struct run {
    uint32_t first, per;
  };
  std::vector<run> rs(entries);
  for (uint32_t i = 0; i < entries; i++) {
    rs[i].first = sc.be32();
    rs[i].per = sc.be32();
    sc.be32();  // sample description
  }
  if (!sc.ok()) return false;
  k = 0;
  for (uint32_t r = 0; r < entries && k < count; r++) {
    // A run lasts until the next one's first chunk, the final run through the last chunk. With 3
    // chunks and runs (1, 2) and (3, 1), chunks 1 and 2 hold two samples each and chunk 3 one.
    const uint32_t from = rs[r].first, to = r + 1 < entries ? rs[r + 1].first : chunks + 1;
    // Chunk numbers start at 1; these bounds keep offsets[chunk - 1] inside the vector.
    if (from < 1 || to < from || to > chunks + 1) return false;
    for (uint32_t chunk = from; chunk < to && k < count; chunk++) {
      uint64_t at = offsets[chunk - 1];
      for (uint32_t j = 0; j < rs[r].per && k < count; j++, k++) {
        (*out)[k].off = at;
        at += (*out)[k].size;
      }
    }
  }
  return k == count;
}

std::string sample_title(const uint8_t* p, size_t n) {
  cursor c(p, n);
  const uint32_t len = c.be16();
  cursor t = c.sub(len);
  if (!c.ok()) return "";
  if (len >= 2 && t.pos()[0] == 0xfe && t.pos()[1] == 0xff) return text::utf16_to_utf8(t.pos() + 2, len - 2, true);
  return utf8_clean({reinterpret_cast<const char*>(t.pos()), len});
}

std::string sample_for(const std::string& title) {
  // The length field has 16 bits. plan_chapters cuts the titles it reports at the same 0xffff, so
  // the two limits must change together.
  const std::string t = title.substr(0, 0xffff);
  std::string out;
  out += char(t.size() >> 8);
  out += char(t.size() & 0xff);
  out += t;
  static const char encd[] = {0, 0, 0, 12, 'e', 'n', 'c', 'd', 0, 0, 1, 0};
  out.append(encd, sizeof encd);
  return out;
}

// The product is taken in 128 bits because t * 1000 can pass 64. At timescale 600, t = 1 gives
// (1000 + 300) / 600 = 2.
int64_t to_ms(uint64_t t, uint32_t timescale) {
  if (timescale == 0) return 0;
  return int64_t((static_cast<unsigned __int128>(t) * 1000 + timescale / 2) / timescale);
}

// `ms` must not be negative, as the cast to unsigned would make it huge.
uint64_t from_ms(int64_t ms, uint32_t timescale) {
  return uint64_t((static_cast<unsigned __int128>(ms) * timescale + 500) / 1000);
}

}  // namespace mirelune::lossless::mp4
