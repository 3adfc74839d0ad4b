// FLAC in Ogg for the lossless family: the metadata blocks that follow the
// mapping's first packet read into the document, and the new header pages
// of an update.
//
//   first packet: 0x7F "FLAC" major:1 minor:1 count:2 (big-endian: the
//                 header packets that follow, 0 when not known) "fLaC"
//                 STREAMINFO block (with its block header)
//   then one packet a metadata block: hdr body, hdr as in a FLAC file
//   (bit 7 of byte 0 on the last block, bits 0-6 the type, a 24-bit length)
//
// The comment block and the PICTURE bodies are FLAC's (vorbis_comments.cpp);
// the block order follows the FLAC planner: every block in its place, the
// comments and pictures where their first old block stood, one PADDING
// block last. The first page (the first packet alone) stays as it is, save
// for the count when the number of blocks changes. The PADDING block is
// sized so that the header pages keep their count and, within the band,
// their size: the later pages then keep their bytes and the update is made
// in place; otherwise they are renumbered, as for Vorbis.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/flac/flac_layout.h"
#include "formats/flac/flac_metadata.h"
#include "base/bytes.h"
#include "formats/format.h"
#include "formats/ogg/ogg_pages.h"
#include "model/document.h"
#include "mirelune_id3.h"
#include "tags/vorbis/vorbis_comments.h"

namespace mirelune::lossless {
namespace {

using namespace mirelune::flac_layout;

constexpr char new_vendor[] = "mirelune-id3tag";
// The mapping's head: signature, version and count, then "fLaC".
constexpr size_t mapping_head = 9;
constexpr size_t count_at = 7;
constexpr size_t first_packet_min = mapping_head + 4 + 4 + 34;

// One header packet after the first, seen as a block.
struct block_packet {
  uint8_t type = 0;
  bool last = false;
  std::string_view body;
  bool whole = false;  // the block's length is its packet's
};

block_packet block_of(const std::string& packet) {
  block_packet b;
  if (packet.size() < 4) return b;
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  b.type = p[0] & 0x7f;
  b.last = p[0] & last_flag;
  const uint64_t n = load_be(p + 1, 3);
  b.whole = n == packet.size() - 4;
  b.body = std::string_view(packet).substr(4, size_t(std::min<uint64_t>(n, packet.size() - 4)));
  return b;
}

std::string packet_of(uint8_t type, std::string_view body, bool last) {
  std::string out(4, '\0');
  out[0] = char((last ? last_flag : 0) | type);
  store_be(reinterpret_cast<uint8_t*>(out.data()) + 1, uint32_t(body.size()), 3);
  out += body;
  return out;
}

bool first_packet_ok(const std::string& first) {
  return first.size() >= first_packet_min &&
         std::memcmp(first.data() + mapping_head, "fLaC", 4) == 0 &&
         (uint8_t(first[mapping_head + 4]) & 0x7f) == type_streaminfo;
}

int refuse(const char* what) {
  id3_set_error("cannot update: damaged tag: %s", what);
  return -1;
}

bool picture_parses(std::string_view body) {
  picture_info probe;
  return vorbis::read_picture_body(reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                   &probe, false);
}

}  // namespace

// ---- reading -----------------------------------------------------------------

int ogg_flac_read(const ogg::headers& h, document* doc, int want_picture) {
  flac_block_reader blocks{doc, want_picture};
  uint64_t bytes = 0;
  const char* damage = h.damage;
  if (!damage && (h.packets.empty() || !first_packet_ok(h.packets[0])))
    damage = "no STREAMINFO in the first packet";
  for (size_t i = 1; i < h.packets.size(); i++) {
    const block_packet b = block_of(h.packets[i]);
    bytes += h.packets[i].size();
    if (!b.whole && !damage) damage = "a block's length differs from its packet";
    const auto* body = reinterpret_cast<const uint8_t*>(b.body.data());
    // A PICTURE whose fields run past it is left out without a word, as
    // it always was in Ogg.
    if (blocks.add(b.type, body, b.body.size()) == flac_block_reader::fault::comments && !damage)
      damage = "comment list past its block";
  }

  const tag_writer tag{doc};
  tag.text("kind", "vorbis");
  if (blocks.comments) tag.text("vendor", blocks.vendor);
  tag.number("bytes", bytes);
  tag.number("padding", blocks.padding);
  tag.number("blocks", h.packets.empty() ? 0 : h.packets.size());  // STREAMINFO counted
  tag.number("pages", h.pages.size());
  if (h.multiplexed) tag.flag("multiplexed");
  if (damage) tag.text("damage", damage);
  return 0;
}

// ---- planning an update --------------------------------------------------------

int ogg_flac_plan(const uint8_t* data, uint64_t len, const ogg::headers& h,
                  const change_set& changes, head_plan* plan) {
  if (!first_packet_ok(h.packets[0])) return refuse("no STREAMINFO in the first packet");
  std::vector<block_packet> old;
  const block_packet* vc = nullptr;
  for (size_t i = 1; i < h.packets.size(); i++) {
    old.push_back(block_of(h.packets[i]));
    if (!old.back().whole) return refuse("a block's length differs from its packet");
    if (old.back().type == type_streaminfo) return refuse("second STREAMINFO");
  }
  for (const auto& b : old)
    if (b.type == type_vorbis_comment) {
      if (vc) return refuse("second VORBIS_COMMENT");
      vc = &b;
    }

  plan->keep_from = h.end;
  plan->keep_to = len;
  plan->trailer.clear();
  if (changes.empty() && !changes.reshapes()) {
    plan->head.assign(data, data + h.end);
    plan->unchanged = true;
    return 0;
  }

  vorbis::comment_list list;
  if (vc && !vorbis::parse_comments(reinterpret_cast<const uint8_t*>(vc->body.data()),
                                    vc->body.size(), &list))
    return refuse("comment list past its block");

  // The file's pictures in document order: PICTURE blocks, and the
  // comments' pictures where the comment block stands.
  std::vector<std::string> old_pics;
  for (const auto& b : old) {
    if (b.type == type_picture && picture_parses(b.body)) {
      old_pics.emplace_back(b.body);
    } else if (&b == vc) {
      for (const auto& c : list.comments) {
        std::string body;
        if (vorbis::embedded_picture(c, &body) && picture_parses(body))
          old_pics.push_back(std::move(body));
      }
    }
  }

  // A strip takes every comment and picture, the vendor string kept; the
  // other blocks (SEEKTABLE, APPLICATION, CUESHEET) stay.
  const bool strip = changes.options.strip;
  const bool new_pictures = changes.has_pictures || strip;
  const bool edit_tags = !changes.tags.empty() || !changes.native.empty() || changes.has_chapters ||
                         changes.has_toc || strip;
  if (strip) list.comments.clear();
  std::string new_comments;
  if (edit_tags || changes.has_pictures) {
    if (!vc) list.vendor = new_vendor;
    if (vorbis::apply_changes(&list, changes, changes.has_pictures, plan) != 0) return -1;
    new_comments = vorbis::serialise_comments(list);
    if (new_comments.size() > max_body) {
      id3_set_error("comment block too large for FLAC");
      return -1;
    }
  }
  std::vector<std::string> new_pics;
  if (changes.has_pictures)
    for (const auto& p : changes.pictures) {
      if (p.keep && p.index >= old_pics.size()) {
        id3_set_error("cannot update: no picture %zu", p.index);
        return -1;
      }
      new_pics.push_back(p.keep ? old_pics[p.index] : vorbis::build_picture_body(p));
      if (new_pics.back().size() > max_body) {
        id3_set_error("picture too large for FLAC");
        return -1;
      }
    }

  // The new blocks, each with whether its packet ends a page: an old
  // block's as it was, a new one's not.
  struct out_block {
    uint8_t type;
    std::string_view body;
    bool flush;
  };
  std::vector<out_block> blocks;
  const bool has_picture_block =
      std::any_of(old.begin(), old.end(), [](const block_packet& b) { return b.type == type_picture; });
  bool pics_placed = false;
  auto place_pictures = [&] {
    for (const auto& p : new_pics) blocks.push_back({type_picture, p, false});
    pics_placed = true;
  };
  const bool comments_changed = edit_tags || changes.has_pictures;
  if (!vc && !list.comments.empty()) {
    // The mapping wants the comments right after the first packet.
    blocks.push_back({type_vorbis_comment, new_comments, false});
    if (new_pictures && !has_picture_block) place_pictures();
  }
  for (size_t i = 0; i < old.size(); i++) {
    const block_packet& b = old[i];
    // The last header packet ends its page; when a PADDING block of ours
    // follows it, that block ends the page in its place.
    const bool flush = h.ends_page[i + 1] && i + 1 < old.size();
    if (b.type == type_padding) continue;
    if (b.type == type_picture && new_pictures) {
      if (!pics_placed) place_pictures();
      continue;
    }
    if (&b == vc) {
      blocks.push_back({b.type, comments_changed ? std::string_view(new_comments) : b.body, flush});
      if (new_pictures && !has_picture_block) place_pictures();
      continue;
    }
    blocks.push_back({b.type, b.body, flush});
  }
  if (new_pictures && !pics_placed) place_pictures();

  // Nothing but the padding would differ: the file stays as it is, unless
  // room is asked for that it does not have (one PADDING block of that
  // size, none for 0).
  std::vector<const block_packet*> old_kept;
  uint64_t old_padding = 0, padding_blocks = 0;
  for (const auto& b : old) {
    if (b.type != type_padding) old_kept.push_back(&b);
    else old_padding += b.body.size(), padding_blocks++;
  }
  const int64_t asked = changes.options.padding;
  bool same = blocks.size() == old_kept.size() &&
              (asked < 0 || (old_padding == uint64_t(asked) && padding_blocks == (asked > 0 ? 1u : 0u)));
  for (size_t i = 0; same && i < blocks.size(); i++)
    same = blocks[i].type == old_kept[i]->type && blocks[i].body == old_kept[i]->body;
  if (same) {
    plan->head.assign(data, data + h.end);
    plan->unchanged = true;
    return 0;
  }
  if (blocks.size() + 1 > 0xffff) {
    id3_set_error("cannot update: too many FLAC blocks for the Ogg mapping");
    return -1;
  }

  // The packets laid out on pages as before, a PADDING block last; its
  // size is what keeps the pages.
  std::vector<uint64_t> lengths;
  std::vector<bool> flush;
  for (const auto& b : blocks) {
    lengths.push_back(4 + b.body.size());
    flush.push_back(b.flush);
  }
  // No room asked for: the last block is the last, and ends its page.
  const bool padded = asked != 0 || blocks.empty();
  if (padded) {
    lengths.push_back(4);
    flush.push_back(true);
  } else {
    flush.back() = true;
  }
  const uint32_t old_pages = uint32_t(h.pages.size() - 1);
  const uint64_t old_size = h.end - h.pages[0].end();
  uint32_t pages = 0;
  uint64_t pad = 0;
  if (asked >= 0) {
    pad = std::min(uint64_t(asked), max_body);
    std::vector<uint64_t> laid = lengths;
    if (padded) laid.back() += pad;
    ogg::laid_out_size(laid, flush, &pages);
  } else {
    pad = ogg::choose_padding(lengths, flush, lengths.size() - 1, old_size, old_pages,
                              std::min(max_body, padding_band(len)), fresh_padding(len), &pages);
  }

  std::vector<std::string> packets;
  packets.reserve(blocks.size() + 1);
  for (size_t i = 0; i < blocks.size(); i++)
    packets.push_back(packet_of(blocks[i].type, blocks[i].body, !padded && i + 1 == blocks.size()));
  if (padded) packets.push_back(packet_of(type_padding, std::string(size_t(pad), '\0'), true));
  std::vector<std::string_view> views(packets.begin(), packets.end());

  std::vector<uint8_t>& head = plan->head;
  head.assign(data, data + h.pages[0].end());
  // A count the first packet states follows the blocks; 0 stays 0.
  const ogg::page& first = h.pages[0];
  uint8_t* count = head.data() + first.payload_off() + count_at;
  if (load_be(count, 2) != 0 && load_be(count, 2) != packets.size()) {
    store_be(count, uint32_t(packets.size()), 2);
    uint8_t* page = head.data() + first.off;
    store_le32(page + 22, 0);
    store_le32(page + 22, ogg::page_crc(page, size_t(first.size())));
  }
  const uint32_t first_seq = first.sequence + 1;
  ogg::paginate(views, flush, h.serial, first_seq, &head);
  return ogg::finish_head(data, len, h, first_seq + pages, pages != old_pages, plan);
}

}  // namespace mirelune::lossless
