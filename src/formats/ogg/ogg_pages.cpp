// Ogg pages: parsing one, the CRC that guards it, the header packets of a
// Vorbis or Opus stream assembled from their pages, and new pages for new
// header packets (and the later pages renumbered when their count moves).
//
// Page, numbers little-endian:
//   "OggS" version:1 (0) flags:1 (1 continued, 2 first, 4 last)
//   granule:8 serial:4 sequence:4 crc:4 segments:1 lacing:segments payload
// A packet is the concatenation of its lacing values' bytes up to the
// first value below 255; a packet may run on over the next pages. The CRC
// (polynomial 0x04c11db7, most significant bit first, no reflection, start
// 0) covers the whole page with its own four bytes taken as zeros.
//
// Vorbis streams start with three header packets (identification, comment,
// setup), Opus with two (OpusHead, OpusTags), Speex with two (header,
// comment) and the extra ones its header counts; FLAC in Ogg with the
// mapping's packet (0x7F "FLAC", version, a count of the header packets
// that follow, "fLaC" and the STREAMINFO block), then one metadata block
// a packet. The first sits alone on the first page, and the audio starts
// on a page of its own.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "io/file_io.h"
#include "formats/ogg/ogg_pages.h"

namespace mirelune::lossless::ogg {
namespace {

// Eight tables, so that the CRC takes eight bytes a step: a page of 64 KiB
// is checked at several times the speed of a byte at a time.
struct crc_tables {
  uint32_t v[8][256];
  constexpr crc_tables() : v() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; k++) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
      v[0][i] = r;
    }
    for (int t = 1; t < 8; t++)
      for (uint32_t i = 0; i < 256; i++) v[t][i] = (v[t - 1][i] << 8) ^ v[0][v[t - 1][i] >> 24];
  }
};
constexpr crc_tables tables;

uint32_t crc_update(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = tables.v;
  for (; n >= 8; p += 8, n -= 8) {
    const uint32_t hi = crc ^ (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
    crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xff] ^ t[5][(hi >> 8) & 0xff] ^ t[4][hi & 0xff] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n; p++, n--) crc = (crc << 8) ^ t[0][((crc >> 24) ^ *p) & 0xff];
  return crc;
}

// The most pages of header packets a walk follows, and the largest header
// packet it assembles: far beyond any tag (pictures of 16 MiB each, in
// base64), short of what a damaged length would have us allocate.
constexpr size_t max_header_pages = 1 << 16;
constexpr size_t max_header_packet = size_t{256} << 20;

bool has_signature(const std::string& packet, const char* sig, size_t n) {
  return packet.size() >= n && std::memcmp(packet.data(), sig, n) == 0;
}

// Speex counts its extra header packets in a 32-bit field: more than a
// handful is a damaged header, never a stream to follow for pages.
constexpr uint32_t max_speex_extra = 16;
// A FLAC block type that never starts a metadata block: an audio frame's
// sync (0xFF 0xF8) reads as this.
constexpr uint8_t flac_invalid_type = 127;
constexpr uint8_t flac_last_block = 0x80;

}  // namespace

uint32_t page_crc(const uint8_t* p, size_t n) {
  if (n < header_size) return crc_update(0, p, n);
  static const uint8_t zeros[4] = {0, 0, 0, 0};
  uint32_t crc = crc_update(0, p, 22);
  crc = crc_update(crc, zeros, 4);
  return crc_update(crc, p + 26, n - 26);
}

bool parse_page(const uint8_t* d, uint64_t len, uint64_t off, page* out, bool check_crc) {
  if (off > len || len - off < header_size || std::memcmp(d + off, "OggS", 4) != 0 ||
      d[off + 4] != 0)
    return false;
  const uint8_t* h = d + off;
  const uint64_t segs = h[26];
  if (len - off < header_size + segs) return false;
  uint64_t payload = 0;
  for (uint64_t i = 0; i < segs; i++) payload += h[header_size + i];
  if (len - off - header_size - segs < payload) return false;
  out->off = off;
  out->segments = unsigned(segs);
  out->payload_len = payload;
  out->flags = h[5];
  out->granule = uint64_t{load_le32(h + 6)} | uint64_t{load_le32(h + 10)} << 32;
  out->serial = load_le32(h + 14);
  out->sequence = load_le32(h + 18);
  out->crc_ok = !check_crc || load_le32(h + 22) == page_crc(h, size_t(out->size()));
  return true;
}

bool walk_headers(const uint8_t* d, uint64_t len, file_source* src, headers* out,
                  walk_mode mode) {
  const bool check_crc = mode == walk_mode::full;
  const size_t keep = mode == walk_mode::full ? SIZE_MAX : mode == walk_mode::first_packet ? 1 : 0;
  *out = headers();
  auto need = [&](uint64_t off, uint64_t n) { return !src || src->fetch(off, n); };
  std::string partial;
  uint64_t packet_size = 0;
  bool in_packet = false;
  size_t wanted = 0;
  bool flac_until_last = false;  // FLAC without a count: up to the last block
  uint8_t lead = 0;              // the first byte of the packet being assembled
  uint64_t pos = 0;
  for (size_t i = 0; i < max_header_pages; i++) {
    // The page header, its lacing values, then the payload they add up to.
    if (!need(pos, header_size)) return false;
    page pg;
    if (len - pos >= header_size && std::memcmp(d + pos, "OggS", 4) == 0) {
      const uint64_t segs = d[pos + 26];
      if (!need(pos + header_size, segs)) return false;
      uint64_t payload = 0;
      for (uint64_t k = 0; k < segs && pos + header_size + k < len; k++)
        payload += d[pos + header_size + k];
      if (!need(pos + header_size + segs, payload)) return false;
    }
    if (!parse_page(d, len, pos, &pg, check_crc)) {
      out->damage = pos >= len ? "the file ends inside the header packets"
                               : len - pos >= 4 && std::memcmp(d + pos, "OggS", 4) == 0
                                     ? "truncated page"
                                     : "no page where one should start";
      return true;
    }
    pos = pg.end();
    const uint8_t* payload = d + pg.payload_off();
    const uint8_t* lacing = d + pg.off + header_size;
    if (out->codec == codec_none) {
      // The first stream of a kind we know; any other opens before it.
      if (!(pg.flags & flag_first)) {
        out->damage = "no first page";
        return true;
      }
      if (pg.segments == 0) {
        out->multiplexed = true;
        continue;
      }
      const std::string head(reinterpret_cast<const char*>(payload),
                             size_t(std::min<uint64_t>(pg.payload_len, 8)));
      if (has_signature(head, "\x01vorbis", 7)) {
        out->codec = codec_vorbis;
        wanted = 3;
      } else if (has_signature(head, "OpusHead", 8)) {
        out->codec = codec_opus;
        wanted = 2;
      } else if (has_signature(head, "\x7f" "FLAC", 5)) {
        out->codec = codec_flac;
        const uint32_t count = pg.payload_len >= 9 ? load_be(payload + 7, 2) : 0;
        flac_until_last = count == 0;
        wanted = flac_until_last ? SIZE_MAX : 1 + size_t(count);
      } else if (has_signature(head, "Speex   ", 8)) {
        out->codec = codec_speex;
        const uint32_t extra = pg.payload_len >= 72 ? load_le32(payload + 68) : 0;
        if (extra > max_speex_extra) {
          out->damage = "too many extra Speex headers";
          return true;
        }
        wanted = 2 + extra;
      } else {
        out->multiplexed = true;
        continue;
      }
      out->serial = pg.serial;
    } else if (pg.serial != out->serial) {
      out->multiplexed = true;
      continue;
    } else if (pg.flags & flag_first) {
      out->damage = "a second first page";
      return true;
    } else if (pg.sequence != out->pages.back().sequence + 1) {
      out->damage = "a page missing among the headers";
      return true;
    }
    if (!pg.crc_ok && !out->damage) out->damage = "page CRC mismatch";
    if (bool(pg.flags & flag_continued) != in_packet) {
      out->damage = in_packet ? "a packet cut off between pages" : "a page continues no packet";
      return true;
    }
    out->pages.push_back(pg);
    uint64_t at = 0;
    for (unsigned k = 0; k < pg.segments; k++) {
      if (out->packets.size() == wanted) {
        out->damage = "audio on a header page";
        return true;
      }
      if (out->packets.size() < keep)
        partial.append(reinterpret_cast<const char*>(payload + at), lacing[k]);
      if (packet_size == 0) lead = lacing[k] ? payload[at] : 0;
      at += lacing[k];
      in_packet = true;
      packet_size += lacing[k];
      if (packet_size > max_header_packet) {
        out->damage = "header packet too large";
        return true;
      }
      if (lacing[k] < 255) {
        const uint64_t done = packet_size;
        out->packets.push_back(std::move(partial));
        out->ends_page.push_back(k + 1 == pg.segments);
        partial.clear();
        packet_size = 0;
        in_packet = false;
        if (out->codec == codec_flac && out->packets.size() > 1) {
          // Each header packet after the first is one metadata block; an
          // audio frame where one should be ends the headers as damage.
          if ((lead & 0x7f) == flac_invalid_type) {
            out->damage = "audio where a FLAC metadata block should be";
            return true;
          }
          if (done < 4) {
            out->damage = "a FLAC metadata block cut short";
            return true;
          }
          if (lead & flac_last_block) {
            if (!flac_until_last && out->packets.size() != wanted)
              out->damage = "the header count differs from the FLAC blocks";
            wanted = out->packets.size();
          }
        }
      }
    }
    if (out->packets.size() == wanted) {
      out->end = pos;
      if (out->pages.size() < 2 || !out->ends_page[0] ||
          out->pages[1].off != out->pages[0].end())
        out->first_alone = false;
      return true;
    }
  }
  out->damage = "too many header pages";
  return true;
}

namespace {

// One page of a layout: its lacing values, whether its first segment goes
// on with the previous page's packet, whether a packet ends on it.
struct layout_page {
  std::vector<uint8_t> lacing;
  bool continued = false;
  bool packet_ends = false;
};

template <class Emit>
void lay_out(const std::vector<uint64_t>& lengths, const std::vector<bool>& flush, Emit&& emit) {
  layout_page cur;
  bool in_packet = false;
  for (size_t i = 0; i < lengths.size(); i++) {
    uint64_t left = lengths[i];
    for (;;) {
      if (cur.lacing.size() == 255) {
        emit(cur);
        cur = layout_page();
        cur.continued = in_packet;
      }
      const uint8_t v = uint8_t(left >= 255 ? 255 : left);
      cur.lacing.push_back(v);
      left -= v;
      in_packet = true;
      if (v < 255) break;
    }
    in_packet = false;
    cur.packet_ends = true;
    if (i + 1 == lengths.size() || flush[i]) {
      emit(cur);
      cur = layout_page();
    }
  }
}

}  // namespace

uint64_t laid_out_size(const std::vector<uint64_t>& lengths, const std::vector<bool>& flush,
                       uint32_t* pages) {
  uint64_t total = 0;
  uint32_t count = 0;
  lay_out(lengths, flush, [&](const layout_page& p) {
    count++;
    total += header_size + p.lacing.size();
    for (uint8_t v : p.lacing) total += v;
  });
  if (pages) *pages = count;
  return total;
}

uint64_t choose_padding(std::vector<uint64_t> lengths, const std::vector<bool>& flush, size_t padded,
                        uint64_t old_size, uint32_t old_pages, uint64_t band, uint64_t fresh,
                        uint32_t* pages) {
  const uint64_t least = lengths[padded];
  auto size_with = [&](uint64_t pad, uint32_t* count) {
    lengths[padded] = least + pad;
    return laid_out_size(lengths, flush, count);
  };
  uint64_t lo = 0, hi = band;
  if (size_with(hi, nullptr) >= old_size) {
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (size_with(mid, nullptr) < old_size) lo = mid + 1; else hi = mid;
    }
    if (size_with(lo, pages) == old_size && *pages == old_pages) return lo;
  }
  size_with(0, pages);
  if (*pages != old_pages) {
    size_with(fresh, pages);
    return fresh;
  }
  lo = 0, hi = fresh;  // the most padding that keeps the count
  while (lo < hi) {
    const uint64_t mid = hi - (hi - lo) / 2;
    size_with(mid, pages);
    if (*pages == old_pages) lo = mid; else hi = mid - 1;
  }
  size_with(lo, pages);
  return lo;
}

uint32_t paginate(const std::vector<std::string_view>& packets, const std::vector<bool>& flush,
                  uint32_t serial, uint32_t sequence, std::vector<uint8_t>* out) {
  std::vector<uint64_t> lengths;
  for (auto p : packets) lengths.push_back(p.size());
  size_t packet = 0;
  uint64_t at = 0;  // within packets[packet]
  uint32_t count = 0;
  lay_out(lengths, flush, [&](const layout_page& p) {
    const size_t start = out->size();
    out->resize(start + header_size);
    uint8_t* h = out->data() + start;
    std::memcpy(h, "OggS", 4);
    h[4] = 0;
    h[5] = p.continued ? flag_continued : 0;
    // Header pages on which a packet ends carry granule 0; one that only
    // holds a piece of a packet carries -1, "no packet ends here".
    const uint64_t granule = p.packet_ends ? 0 : ~uint64_t{0};
    store_le32(h + 6, uint32_t(granule));
    store_le32(h + 10, uint32_t(granule >> 32));
    store_le32(h + 14, serial);
    store_le32(h + 18, sequence + count);
    store_le32(h + 22, 0);
    h[26] = uint8_t(p.lacing.size());
    out->insert(out->end(), p.lacing.begin(), p.lacing.end());
    for (uint8_t v : p.lacing) {
      const std::string_view pk = packets[packet];
      out->insert(out->end(), pk.begin() + ptrdiff_t(at), pk.begin() + ptrdiff_t(at + v));
      at += v;
      if (v < 255) {
        packet++;
        at = 0;
      }
    }
    uint8_t* page_start = out->data() + start;
    store_le32(page_start + 22, page_crc(page_start, out->size() - start));
    count++;
  });
  return count;
}

const char* renumber(const uint8_t* d, uint64_t len, uint64_t from, uint32_t serial,
                     uint32_t sequence, std::vector<uint8_t>* out) {
  uint64_t pos = from;
  while (pos < len) {
    page pg;
    if (!parse_page(d, len, pos, &pg))
      return len - pos >= 4 && std::memcmp(d + pos, "OggS", 4) == 0 ? "truncated page"
                                                                      : "bytes that are no page";
    if (pg.serial != serial || (pg.flags & flag_first)) return "another logical stream";
    if (!pg.crc_ok) return "page CRC mismatch";
    const size_t start = out->size();
    out->insert(out->end(), d + pos, d + pg.end());
    uint8_t* h = out->data() + start;
    store_le32(h + 18, sequence++);
    store_le32(h + 22, 0);
    store_le32(h + 22, page_crc(h, size_t(pg.size())));
    pos = pg.end();
  }
  return nullptr;
}

bool last_page(const uint8_t* d, uint64_t len, page* out) {
  const uint64_t window = max_page_size;
  const uint64_t lo = len > window ? len - window : 0;
  for (uint64_t at = len >= header_size ? len - header_size + 1 : 0; at-- > lo;) {
    if (d[at] != 'O' || std::memcmp(d + at, "OggS", 4) != 0) continue;
    page pg;
    if (parse_page(d, len, at, &pg) && pg.crc_ok) {
      *out = pg;
      return true;
    }
  }
  return false;
}

int finish_head(const uint8_t* d, uint64_t len, const headers& h, uint32_t sequence, bool moved,
                head_plan* plan) {
  if (moved) {
    if (!plan->whole_file) {
      plan->needs_whole_file = true;
      return 0;
    }
    if (const char* why = renumber(d, len, h.end, h.serial, sequence, &plan->head)) {
      id3_set_error("cannot update: damaged tag: %s", why);
      return -1;
    }
    plan->keep_from = plan->keep_to = len;
  }
  plan->unchanged = false;
  return 0;
}

}  // namespace mirelune::lossless::ogg
