// Ogg Vorbis, Opus and Speex for the lossless family: the comment header
// of the first stream of those kinds read into the document, and the new
// header pages of an update. FLAC in Ogg, whose comments are a metadata
// block, is read and planned in formats/ogg/ogg_flac.cpp.
//
//   Vorbis comment packet: 0x03 "vorbis" | comment body | framing byte (1)
//                          | anything (ignored by decoders: our padding)
//   Opus comment packet:   "OpusTags" | comment body | extra bytes, kept
//                          when the first one's low bit is set, else
//                          padding
//   Speex comment packet:  comment body | zeros (padding); other bytes
//                          after the body are kept as they are
// The comment body and the pictures (METADATA_BLOCK_PICTURE, the older
// COVERART) are FLAC's, in vorbis_comments.cpp.
//
// Where the new pages go: the first page (identification header, alone)
// stays byte for byte. The comment packet (and Vorbis's setup packet
// after it) are laid out anew on the pages that held them. The packet is
// padded so that those pages keep their count and, where the padding
// stays within the band, their total size: then every later page keeps
// its bytes (sequence numbers and CRCs included) and the update is made in
// place. Only a header that cannot keep its page count (grown past the
// pages' room, or shrunk by far more than the band) moves the sequence
// numbers of every later page, whose CRCs are then made anew; that
// rewrite needs the whole file.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "io/file_io.h"
#include "formats/format.h"
#include "formats/ogg/ogg_pages.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "mirelune_id3.h"
#include "tags/vorbis/vorbis_comments.h"

namespace mirelune::lossless {
namespace {

constexpr char new_vendor[] = "mirelune-id3tag";

// The packet's signature and where its comment body starts.
size_t prefix_size(ogg::codec_kind codec) {
  return codec == ogg::codec_vorbis ? 7 : codec == ogg::codec_speex ? 0 : 8;
}
bool has_prefix(ogg::codec_kind codec, const std::string& packet) {
  if (codec == ogg::codec_speex) return true;  // the body starts the packet
  const char* sig = codec == ogg::codec_vorbis ? "\x03vorbis" : "OpusTags";
  const size_t n = prefix_size(codec);
  return packet.size() >= n && std::memcmp(packet.data(), sig, n) == 0;
}

// The comment packet taken apart.
struct comment_packet {
  vorbis::comment_list list;
  bool ok = false;         // the body parsed and (Vorbis) its framing bit is set
  const char* damage = nullptr;
  uint64_t body = 0;       // bytes of the comment body
  uint64_t padding = 0;    // bytes after it that carry nothing
  std::string extra;       // Opus: bytes after it that are data, kept
};

comment_packet take_apart(ogg::codec_kind codec, const std::string& packet) {
  comment_packet cp;
  if (!has_prefix(codec, packet)) {
    cp.damage = "no comment header";
    return cp;
  }
  const size_t at = prefix_size(codec);
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data()) + at;
  const size_t n = packet.size() - at;
  if (!vorbis::parse_comments(p, n, &cp.list)) {
    cp.damage = "comment list past its packet";
    return cp;
  }
  cp.body = vorbis::serialise_comments(cp.list).size();
  const size_t rest = n - size_t(cp.body);
  if (codec == ogg::codec_vorbis) {
    if (rest == 0 || !(p[cp.body] & 1)) {
      cp.damage = "comment header without its framing bit";
      return cp;
    }
    cp.padding = rest - 1;
  } else if (codec == ogg::codec_speex) {
    const uint8_t* tail = p + cp.body;
    if (std::all_of(tail, tail + rest, [](uint8_t b) { return b == 0; }))
      cp.padding = rest;
    else
      cp.extra.assign(reinterpret_cast<const char*>(tail), rest);
  } else if (rest && (p[cp.body] & 1)) {
    cp.extra.assign(reinterpret_cast<const char*>(p + cp.body), rest);
  } else {
    cp.padding = rest;
  }
  cp.ok = true;
  return cp;
}

int refuse(const char* what) {
  id3_set_error("cannot update: damaged tag: %s", what);
  return -1;
}

constexpr char unsupported[] = "unsupported Ogg stream (not Vorbis, Opus, FLAC or Speex)";

// Reads the headers of an image; -1 with a message when it holds no
// stream of a kind the library knows.
int headers_of(const uint8_t* data, uint64_t len, ogg::headers* h) {
  if (!data) {
    id3_set_error(unsupported);
    return -1;
  }
  ogg::walk_headers(data, len, nullptr, h);
  if (h->codec == ogg::codec_none) {
    id3_set_error(unsupported);
    return -1;
  }
  return 0;
}

const char* format_name(ogg::codec_kind codec) {
  switch (codec) {
    case ogg::codec_vorbis: return "ogg-vorbis";
    case ogg::codec_opus: return "ogg-opus";
    case ogg::codec_speex: return "ogg-speex";
    default: return "ogg-flac";
  }
}

}  // namespace

// ---- fetching ----------------------------------------------------------------

bool ogg_fetch_all(file_source& src, fetch_scope scope, int) {
  ogg::headers h;
  // The header pages, the comment packet's all of them: its pictures come
  // in the same comments as the texts.
  if (!ogg::walk_headers(src.data(), src.size(), &src, &h, ogg::walk_mode::fetch_only)) return false;
  // An update looks at the last page too: a chained stream ends in another.
  if (scope == fetch_scope::everything && src.size() > 0) {
    const uint64_t n = std::min<uint64_t>(src.size(), ogg::max_page_size);
    if (!src.fetch(src.size() - n, n)) return false;
  }
  return true;
}

// ---- reading -----------------------------------------------------------------

int ogg_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  ogg::headers h;
  if (headers_of(data, len, &h) != 0) return -1;
  doc->format = format_name(h.codec);
  if (h.codec == ogg::codec_flac) return ogg_flac_read(h, doc, want_picture);
  comment_packet cp;
  if (h.packets.size() >= 2) cp = take_apart(h.codec, h.packets[1]);
  // What a damaged list held before its damage still shows.
  vorbis::comments_to_document(cp.list, doc, want_picture, true);

  const tag_writer tag{doc};
  tag.text("kind", "vorbis");
  if (cp.ok) tag.text("vendor", vorbis::vendor_text(cp.list));
  tag.number("bytes", h.packets.size() >= 2 ? h.packets[1].size() : 0);
  tag.number("padding", cp.padding);
  if (!cp.extra.empty()) tag.number("extra", cp.extra.size());
  tag.number("pages", h.pages.size());
  if (h.multiplexed) tag.flag("multiplexed");
  const char* damage = h.damage ? h.damage : cp.damage;
  if (!damage && h.packets.size() < 2) damage = "no comment header";
  if (damage) tag.text("damage", damage);
  return 0;
}

// ---- planning an update --------------------------------------------------------

int ogg_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan) {
  ogg::headers h;
  if (headers_of(data, len, &h) != 0) return -1;
  if (h.multiplexed) {
    id3_set_error("cannot update: multiplexed Ogg file (more than one logical stream)");
    return -1;
  }
  if (h.damage) return refuse(h.damage);
  if (!h.first_alone) return refuse("the first page holds more than the first header");
  ogg::page last;
  if (!ogg::last_page(data, len, &last)) return refuse("the last page is cut short or damaged");
  if (last.end() != len) return refuse("the last page is cut short, or bytes that are no page follow it");
  if (last.serial != h.serial) {
    id3_set_error("cannot update: chained Ogg file (streams one after another)");
    return -1;
  }
  if (h.codec == ogg::codec_flac) return ogg_flac_plan(data, len, h, changes, plan);
  const comment_packet cp = take_apart(h.codec, h.packets[1]);
  if (!cp.ok) return refuse(cp.damage);

  plan->keep_from = h.end;
  plan->keep_to = len;
  plan->trailer.clear();
  if (changes.empty() && !changes.reshapes()) {
    plan->head.assign(data, data + h.end);
    plan->unchanged = true;
    return 0;
  }
  const int64_t asked_pad = changes.options.padding;

  // The file's pictures in document order, as PICTURE bodies: decoded
  // only when the picture list changes.
  std::vector<std::string> old_pics;
  if (changes.has_pictures) {
    std::vector<std::string_view> mimes;
    for (const auto& c : cp.list.comments)
      if (vorbis::legacy_cover_mime(c)) {
        const size_t eq = c.find('=');
        mimes.push_back(eq == std::string::npos ? std::string_view() : std::string_view(c).substr(eq + 1));
      }
    size_t covers = 0;
    for (const auto& c : cp.list.comments) {
      std::string body, cover;
      picture_info probe;
      if (vorbis::embedded_picture(c, &body) &&
          vorbis::read_picture_body(reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                    &probe, false)) {
        old_pics.push_back(std::move(body));
      } else if (vorbis::legacy_cover(c, &cover)) {
        // Rewritten as the picture comment of today, as the reader showed it.
        picture_change pc;
        pc.type = 3;
        // Its label only where the bytes agree: written as a picture of
        // today, a wrong one makes readers fail on it.
        const std::string_view label = covers < mimes.size() ? mimes[covers] : "";
        pc.mime = settled_mime(label, std::string_view(cover).substr(0, 16));
        covers++;
        pc.data = std::move(cover);
        old_pics.push_back(vorbis::build_picture_body(pc));
      }
    }
  }

  vorbis::comment_list list = cp.list;
  // A strip takes every comment, pictures among them; the vendor string,
  // which the header cannot do without, stays.
  if (changes.options.strip) list.comments.clear();
  if (vorbis::apply_changes(&list, changes, changes.has_pictures, plan) != 0) return -1;
  if (changes.has_pictures) {
    // The new picture list replaces every picture comment, the old kind
    // included, and follows the other comments.
    const bool had_covers = std::any_of(cp.list.comments.begin(), cp.list.comments.end(),
                                        [](const std::string& c) { return vorbis::legacy_cover(c, nullptr); });
    std::vector<std::string> kept;
    for (auto& c : list.comments)
      if (!vorbis::legacy_cover(c, nullptr) && !(had_covers && vorbis::legacy_cover_mime(c)))
        kept.push_back(std::move(c));
    list.comments = std::move(kept);
    for (const auto& p : changes.pictures) {
      if (p.keep && p.index >= old_pics.size()) {
        id3_set_error("cannot update: no picture %zu", p.index);
        return -1;
      }
      list.comments.push_back(
          vorbis::picture_comment(p.keep ? old_pics[p.index] : vorbis::build_picture_body(p)));
    }
  }
  if (cp.list.vendor.empty() && cp.list.comments.empty() && !list.comments.empty())
    list.vendor = new_vendor;
  const std::string body = vorbis::serialise_comments(list);
  const std::string old_body = h.packets[1].substr(prefix_size(h.codec), size_t(cp.body));
  if (body == old_body && (asked_pad < 0 || uint64_t(asked_pad) == cp.padding || !cp.extra.empty())) {
    plan->head.assign(data, data + h.end);
    plan->unchanged = true;
    return 0;
  }
  if (body.size() > uint64_t{UINT32_MAX} - 64) {
    id3_set_error("comment header too large");
    return -1;
  }

  // The packets after the first, laid out on pages as before: a page ends
  // where one ended after the comment packet or a header packet after it
  // (Vorbis's setup, Speex's extra headers), and after the last.
  const bool vorbis_stream = h.codec == ogg::codec_vorbis;
  const std::string prefix = h.packets[1].substr(0, prefix_size(h.codec));
  const uint64_t min_len = prefix.size() + body.size() + (vorbis_stream ? 1 : 0) + cp.extra.size();
  const bool can_pad = cp.extra.empty();
  std::vector<uint64_t> lengths = {min_len};
  std::vector<bool> flush = {h.ends_page[1]};
  for (size_t i = 2; i < h.packets.size(); i++) {
    lengths.push_back(h.packets[i].size());
    flush.push_back(h.ends_page[i]);
  }
  const uint32_t old_pages = uint32_t(h.pages.size() - 1);
  const uint64_t old_size = h.end - h.pages[0].end();
  // The padding: the old size exactly when that is within the band; else
  // fresh room, as much of it as keeps the page count when the count can
  // be kept; else fresh room on more or fewer pages.
  uint32_t pages = 0;
  uint64_t pad = 0;
  if (asked_pad > 0 && !can_pad)
    plan->notes.push_back("padding: the Opus comment header carries data after its comments, so it takes no padding");
  if (asked_pad >= 0) {
    if (can_pad) pad = uint64_t(asked_pad);
    std::vector<uint64_t> padded = lengths;
    padded[0] += pad;
    ogg::laid_out_size(padded, flush, &pages);
  } else {
    pad = ogg::choose_padding(lengths, flush, 0, old_size, old_pages, can_pad ? padding_band(len) : 0,
                              can_pad ? fresh_padding(len) : 0, &pages);
  }

  std::string packet = prefix + body;
  if (vorbis_stream) packet += '\x01';
  packet += cp.extra;
  packet.append(size_t(pad), '\0');
  std::vector<std::string_view> packets = {packet};
  for (size_t i = 2; i < h.packets.size(); i++) packets.push_back(h.packets[i]);

  std::vector<uint8_t>& head = plan->head;
  head.assign(data, data + h.pages[0].end());
  const uint32_t first_seq = h.pages[0].sequence + 1;
  ogg::paginate(packets, flush, h.serial, first_seq, &head);
  return ogg::finish_head(data, len, h, first_seq + pages, pages != old_pages, plan);
}

}  // namespace mirelune::lossless
