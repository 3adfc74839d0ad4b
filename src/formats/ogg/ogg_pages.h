// The Ogg page layer: pages parsed and checked, the header packets of the
// first stream walked, and new header pages laid out, numbered and padded.
// Never installed.
#ifndef MIRELUNE_FORMATS_OGG_OGG_PAGES_H
#define MIRELUNE_FORMATS_OGG_OGG_PAGES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/file_io.h"
#include "model/document.h"

namespace mirelune::lossless {

namespace ogg {

constexpr uint64_t header_size = 27;  // before the lacing values
constexpr uint64_t max_page_size = header_size + 255 + 255 * 255;
constexpr uint8_t flag_continued = 1, flag_first = 2, flag_last = 4;

struct page {
  uint64_t off = 0;  // of "OggS"
  unsigned segments = 0;
  uint64_t payload_len = 0;
  uint8_t flags = 0;
  uint64_t granule = 0;
  uint32_t serial = 0, sequence = 0;
  bool crc_ok = false;
  uint64_t payload_off() const { return off + header_size + segments; }
  uint64_t size() const { return header_size + segments + payload_len; }
  uint64_t end() const { return off + size(); }
};

// The CRC of a whole page, its CRC field taken as zeros.
uint32_t page_crc(const uint8_t* p, size_t n);

// The page at `off`: false unless "OggS", version 0 and the whole page lie
// within the image. A wrong CRC is reported in crc_ok, not refused; without
// `check_crc` it is not looked at (crc_ok then true).
bool parse_page(const uint8_t* d, uint64_t len, uint64_t off, page* out, bool check_crc = true);

enum codec_kind { codec_none, codec_vorbis, codec_opus, codec_flac, codec_speex };

// The header packets of the first stream of a kind the library knows:
// Vorbis three (identification, comment, setup), Opus two (OpusHead,
// OpusTags), Speex two and the extra headers its header counts (header,
// comment, extras), FLAC the mapping's first packet and one metadata block
// each (as many as the first packet counts, or up to the block that says
// it is the last when the count is 0, "not known").
struct headers {
  codec_kind codec = codec_none;
  uint32_t serial = 0;
  std::vector<page> pages;           // the stream's pages that hold them
  std::vector<std::string> packets;  // complete ones, in order
  std::vector<bool> ends_page;       // packet i ends its page
  uint64_t end = 0;                  // past the last header page; 0 if not reached
  bool multiplexed = false;          // pages of other streams met on the way
  bool first_alone = true;           // the first packet fills the first page alone
  const char* damage = nullptr;      // what stopped the walk or a bad CRC
};

// Walks the pages from the file's start until the header packets are
// complete. With `src`, each range is fetched before it is looked at (the
// comment packet's pages included); false only when a fetch fails. A walk
// that only fetches, or only wants the first packet, skips the CRCs and
// leaves the packets it does not want empty (a comment packet with
// pictures runs to megabytes).
enum class walk_mode { full, fetch_only, first_packet };
bool walk_headers(const uint8_t* d, uint64_t len, file_source* src, headers* out,
                  walk_mode mode = walk_mode::full);

// The bytes pages for packets of these lengths take, laid out as paginate
// does; the page count in *pages.
uint64_t laid_out_size(const std::vector<uint64_t>& lengths, const std::vector<bool>& flush,
                       uint32_t* pages);

// The padding of a header laid out as `lengths` (the packet `padded`
// given at its least length) with `flush`: the padding that keeps the old
// size and page count exactly when it is at most `band` (the size grows
// strictly with the padding, so one search finds it); else as much of
// `fresh` as keeps the page count, when the count can be kept; else
// `fresh`. The page count it gives in *pages.
uint64_t choose_padding(std::vector<uint64_t> lengths, const std::vector<bool>& flush, size_t padded,
                        uint64_t old_size, uint32_t old_pages, uint64_t band, uint64_t fresh,
                        uint32_t* pages);

// Appends pages of stream `serial` holding `packets`, numbered from
// `sequence`: at most 255 lacing values a page, a page ended after packet
// i when flush[i] and after the last; granule 0 where a packet ends, else
// -1. The number of pages.
uint32_t paginate(const std::vector<std::string_view>& packets, const std::vector<bool>& flush,
                  uint32_t serial, uint32_t sequence, std::vector<uint8_t>* out);

// Appends the pages [from, len) with sequence numbers from `sequence` and
// their CRCs made anew, payloads and granules as they are. NULL, or what
// makes them unfit (a damaged page, another stream's page).
const char* renumber(const uint8_t* d, uint64_t len, uint64_t from, uint32_t serial,
                     uint32_t sequence, std::vector<uint8_t>* out);

// Finishes the plan of new header pages appended to plan->head, the
// next page to number being `sequence`: where they take another number of
// pages than before (`moved`), every later page moves in the sequence, so
// the plan asks for the whole file, or with it renumbers those pages into
// the head. 0, or -1 with "cannot update: damaged tag: ..." when a later
// page cannot be renumbered.
int finish_head(const uint8_t* d, uint64_t len, const headers& h, uint32_t sequence, bool moved,
                head_plan* plan);

// The last whole page with a good CRC that starts within the image's last
// max_page_size bytes.
bool last_page(const uint8_t* d, uint64_t len, page* out);

}  // namespace ogg

}  // namespace mirelune::lossless

#endif  // MIRELUNE_FORMATS_OGG_OGG_PAGES_H
