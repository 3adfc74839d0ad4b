// The FLAC metadata chain for the lossless family: which bytes to fetch,
// every block read into the document, and the new head of an update that
// keeps every block it does not change byte for byte and in its place.
//
//   [ID3v2 tag] "fLaC" | hdr body | hdr body | ... | hdr body | audio frames
//   hdr: byte 0 bit 7 set on the last block, bits 0-6 the type;
//        bytes 1-3 the body length, 24-bit big-endian
//
// Types: 0 STREAMINFO, 1 PADDING, 2 APPLICATION, 3 SEEKTABLE,
// 4 VORBIS_COMMENT, 5 CUESHEET, 6 PICTURE, 127 invalid. The comment list
// and the PICTURE body live in vorbis_comments.cpp, which Ogg shares.

#include <cstring>
#include <string>
#include <vector>

#include "formats/flac/flac_layout.h"
#include "formats/flac/flac_metadata.h"
#include "base/bytes.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"
#include "mirelune_id3.h"
#include "tags/id3v2/id3v2_header.h"
#include "tags/vorbis/vorbis_comments.h"

namespace mirelune::lossless {
namespace {

using namespace mirelune::flac_layout;
// How much of a picture's data the dimensions are looked for in.
constexpr uint64_t size_probe = 64 * 1024;

constexpr char new_vendor[] = "mirelune-id3tag";

using block = chain_block;

struct chain {
  uint64_t start = 0;  // of "fLaC": the length of an ID3v2 tag in front
  int id3_version = 0;
  std::vector<block> blocks;
  uint64_t audio = 0;            // the first byte after the chain
  const char* damage = nullptr;  // why an update cannot trust the chain
  int cut = -1;                  // the type of a block that runs past the end
  chain_stop stop = chain_stop::last_block;
};

// Where "fLaC" starts: 0, or past an ID3v2 tag whose end holds it. false
// when the image is no FLAC stream.
bool find_start(const uint8_t* d, uint64_t len, chain* ch) {
  if (len >= 4 && std::memcmp(d, "fLaC", 4) == 0) return true;
  if (len < 10 || std::memcmp(d, "ID3", 3) != 0) return false;
  const uint64_t end = id3v2_tag_end(d, len);
  if (end > len || len - end < 4 || std::memcmp(d + end, "fLaC", 4) != 0) return false;
  ch->start = end;
  ch->id3_version = d[3];
  return true;
}

// A block type as the format names it, for messages.
std::string type_name(uint8_t type) {
  static const char* const names[] = {"STREAMINFO", "PADDING", "APPLICATION", "SEEKTABLE",
                                      "VORBIS_COMMENT", "CUESHEET", "PICTURE"};
  return type < 7 ? names[type] : "type " + std::to_string(type);
}

// Whether the bytes at `pos` start an audio frame (sync 0xFFF8 or 0xFFF9).
bool frame_sync(const uint8_t* d, uint64_t len, uint64_t pos) {
  return len - pos >= 2 && d[pos] == 0xff && (d[pos + 1] & 0xfe) == 0xf8;
}

// The one walk of the block headers, from the start found. `need(off, n)`
// makes bytes real before they are read (a fetch, or nothing over a whole
// image); `visit(b)` gets each block; false from either stops the walk and
// is returned. Damage ends the walk quietly and is named in `damage`;
// `stop` says where it ended in any case.
template <class Need, class Visit>
bool walk_blocks(const uint8_t* d, uint64_t len, chain* ch, Need&& need, const chain_policy& policy,
                 Visit&& visit) {
  uint64_t pos = ch->start + 4;
  bool streaminfo = false, later = false;
  for (;;) {
    if (!need(pos, 4)) return false;
    if (len - pos < 4 || frame_sync(d, len, pos)) {
      ch->damage = "no last block before the audio";
      ch->stop = len - pos < 4 ? chain_stop::header_cut : chain_stop::audio;
      break;
    }
    const uint8_t type = d[pos] & 0x7f;
    const bool last = d[pos] & last_flag;
    const uint64_t body = load_be(d + pos + 1, 3);
    if (type == type_invalid) {
      ch->damage = "invalid block type 127";
      ch->stop = chain_stop::invalid_type;
      break;
    }
    if (type == type_streaminfo && (streaminfo || (policy.streaminfo_only_first && later))) {
      ch->damage = "second STREAMINFO";
      ch->stop = chain_stop::second_streaminfo;
      break;
    }
    if (body > len - pos - 4) {
      ch->damage = "block past the end of the file";
      ch->cut = type;
      ch->stop = chain_stop::past_end;
      break;
    }
    streaminfo |= type == type_streaminfo;
    later = true;
    if (!visit(block{type, last, pos, body})) return false;
    pos += 4 + body;
    if (last) break;
  }
  ch->audio = pos;
  return true;
}

// Walks the chain into its block list, by the lossless reader's rules.
template <class Need>
bool walk(const uint8_t* d, uint64_t len, chain* ch, Need&& need) {
  auto keep = [ch](const block& b) {
    ch->blocks.push_back(b);
    return true;
  };
  if (!walk_blocks(d, len, ch, need, chain_policy{}, keep)) return false;
  if (!ch->damage && (ch->blocks.empty() || ch->blocks[0].type != type_streaminfo))
    ch->damage = "no STREAMINFO first";
  return true;
}

bool walk_image(const uint8_t* d, uint64_t len, chain* ch) {
  return walk(d, len, ch, [](uint64_t, uint64_t) { return true; });
}

// Fetches what the reader needs of a PICTURE block: the fixed fields, MIME,
// description, and a prefix of the data when the block gives no size.
bool fetch_picture_head(file_source& src, const block& b) {
  const uint8_t* d = src.data();
  const uint64_t end = b.body() + b.len;
  uint64_t at = b.body();
  auto field_len = [&](uint64_t off) -> uint64_t {  // a length, 0 past the block
    return off + 4 <= end ? load_be(d + off, 4) : 0;
  };
  // A length past the block is the reader's damage, not a failed fetch.
  if (!src.fetch(at, 8)) return false;
  at += 8 + field_len(at + 4);  // type, MIME length, MIME
  if (at >= end) return true;
  if (!src.fetch(at, 4)) return false;
  at += 4 + field_len(at);  // description length, description
  if (at >= end) return true;
  if (!src.fetch(b.body() + 8, at - b.body() - 8 + 20)) return false;
  const bool has_size = at + 8 <= end && field_len(at) && field_len(at + 4);
  const uint64_t data_len = field_len(at + 16);
  if (has_size || at + 20 >= end) return true;
  return src.fetch(at + 20, data_len < size_probe ? data_len : size_probe);
}

const block* find_block(const chain& ch, uint8_t type, size_t nth = 0) {
  for (const auto& b : ch.blocks)
    if (b.type == type && nth-- == 0) return &b;
  return nullptr;
}

// One picture of the file for the update: a PICTURE block, or the body
// decoded from a METADATA_BLOCK_PICTURE comment.
struct old_picture {
  const block* blk = nullptr;
  std::string body;
};

// One block of the new chain: its body new, or an old block's kept as it
// is (`old`).
struct out_block {
  uint8_t type;
  std::string_view body;
  const block* old = nullptr;
};

void put_block(std::vector<uint8_t>& out, uint8_t type, std::string_view body, bool last) {
  out.push_back(uint8_t((last ? last_flag : 0) | type));
  uint8_t n[3];
  store_be(n, uint32_t(body.size()), 3);
  out.insert(out.end(), n, n + 3);
  // As bytes, so that the copy is one memmove rather than a char loop.
  const auto* b = reinterpret_cast<const uint8_t*>(body.data());
  out.insert(out.end(), b, b + body.size());
}

// Puts the block into the planned head: an old block's body as a span of
// the file where `spans` (never read or copied), else its bytes.
void put_block(head_plan* plan, const out_block& b, bool last, bool spans) {
  if (!spans || !b.old) return put_block(plan->head, b.type, b.body, last);
  put_block(plan->head, b.type, {}, last);
  store_be(plan->head.data() + plan->head.size() - 3, uint32_t(b.old->len), 3);
  plan->kept.push_back({head_size(*plan), b.old->len, b.old->body()});
}

std::string_view body_of(const uint8_t* d, const block& b) {
  return {reinterpret_cast<const char*>(d + b.body()), size_t(b.len)};
}

int refuse(const char* what) {
  id3_set_error("cannot update: damaged tag: %s", what);
  return -1;
}

// A plan that leaves the head as it is: its bytes, or where only its
// structure was fetched, one span of them.
void keep_all(head_plan* plan, const uint8_t* data, uint64_t end) {
  if (plan->everything) {
    plan->head.assign(data, data + end);
  } else {
    plan->head.clear();
    plan->kept = {kept_span{0, end, 0}};
  }
  plan->unchanged = true;
}

// flac_grow_padding for a head with kept spans: its block headers are all
// new bytes (only bodies are kept), so the chain is walked through them.
bool grow_with_spans(head_plan* plan, uint64_t extra) {
  const uint64_t size = head_size(*plan);
  const uint8_t* sig = new_byte_at(*plan, 0);
  uint64_t at = 0;
  if (sig && size >= 10 && std::memcmp(sig, "ID3", 3) == 0) at = id3v2_tag_end(sig, plan->head.size());
  uint64_t last = 0;
  for (at += 4; at + 4 <= size;) {
    uint8_t* h = new_byte_at(*plan, at);
    if (!h) return false;
    last = at;
    if (h[0] & last_flag) break;
    at += 4 + load_be(h + 1, 3);
  }
  uint8_t* h = last ? new_byte_at(*plan, last) : nullptr;
  if (!h || last + 4 + load_be(h + 1, 3) != size) return false;
  const uint64_t n = load_be(h + 1, 3);
  if ((h[0] & 0x7f) == type_padding) {
    if (n + extra > max_body) return false;
    store_be(h + 1, uint32_t(n + extra), 3);
    plan->head.resize(plan->head.size() + size_t(extra), 0);
  } else {
    if (extra < 4 || extra - 4 > max_body) return false;
    h[0] &= uint8_t(~last_flag);
    put_block(plan->head, type_padding, std::string(size_t(extra - 4), '\0'), true);
  }
  plan->unchanged = false;
  return true;
}

}  // namespace

// ---- fetching ----------------------------------------------------------------

bool flac_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  const uint8_t* d = src.data();
  const uint64_t len = src.size();
  if (len >= 10 && std::memcmp(d, "ID3", 3) == 0) {
    // The stream starts past the tag; make its first bytes real.
    const uint64_t end = id3v2_tag_end(d, len);
    if (!src.fetch(end, 8)) return false;
    if (scope != fetch_scope::values && !src.fetch(0, end)) return false;
  }
  chain ch;
  if (!find_start(d, len, &ch)) return true;  // the reader says what it is not
  if (!walk(d, len, &ch, [&](uint64_t off, uint64_t n) { return src.fetch(off, n); }))
    return false;
  if (scope == fetch_scope::everything) return src.fetch(ch.start, ch.audio - ch.start);
  if (scope == fetch_scope::update) {
    // Every block but the pictures' data, which the planner keeps as
    // spans of the file.
    for (const auto& b : ch.blocks) {
      if (b.type == type_picture ? !fetch_picture_head(src, b) : !src.fetch(b.off, 4 + b.len))
        return false;
    }
    return true;
  }
  int picture = 0;
  for (const auto& b : ch.blocks) {
    if (b.type == type_vorbis_comment) {
      if (!src.fetch(b.body(), b.len)) return false;
      // Pictures inside the comments count in the picture order.
      vorbis::comment_list list;
      vorbis::parse_comments(d + b.body(), size_t(b.len), &list);
      for (const auto& c : list.comments) {
        std::string body;
        picture_info probe;
        if (vorbis::embedded_picture(c, &body) &&
            vorbis::read_picture_body(reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                      &probe, false))
          picture++;
      }
    } else if (b.type == type_picture) {
      // Numbered as the reader numbers them: only the ones that parse.
      if (!fetch_picture_head(src, b)) return false;
      picture_info probe;
      if (!vorbis::read_picture_body(d + b.body(), size_t(b.len), &probe, false)) continue;
      if (picture++ == want_picture && !src.fetch(b.body(), b.len)) return false;
    }
  }
  return true;
}

// ---- reading -----------------------------------------------------------------

flac_block_reader::fault flac_block_reader::add(uint8_t type, const uint8_t* body, size_t n) {
  if (type == type_padding) {
    padding += n;
  } else if (type == type_vorbis_comment) {
    vorbis::comment_list list;
    const bool whole = vorbis::parse_comments(body, n, &list);
    if (!comments) vendor = vorbis::vendor_text(list);
    comments = true;
    vorbis::comments_to_document(list, doc, want_picture);
    if (!whole) return fault::comments;
  } else if (type == type_picture) {
    picture_info pic;
    const bool copy = want_picture >= 0 && doc->pictures.size() == size_t(want_picture);
    if (!vorbis::read_picture_body(body, n, &pic, copy)) return fault::picture;
    doc->pictures.push_back(std::move(pic));
  }
  return fault::none;
}

int flac_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  chain ch;
  if (!data || !find_start(data, len, &ch)) {
    id3_set_error("not FLAC");
    return -1;
  }
  walk_image(data, len, &ch);
  doc->format = "flac";
  flac_block_reader blocks{doc, want_picture};
  const char* inner = nullptr;  // damage inside a whole block
  for (const auto& b : ch.blocks) {
    const auto f = blocks.add(b.type, data + b.body(), size_t(b.len));
    if (inner) continue;
    if (f == flac_block_reader::fault::comments) inner = "comment list past its VORBIS_COMMENT block";
    if (f == flac_block_reader::fault::picture) inner = "PICTURE block whose fields run past it";
  }

  const tag_writer tag{doc};
  tag.text("kind", "vorbis");
  if (blocks.comments) tag.text("vendor", blocks.vendor);
  tag.number("bytes", ch.audio - ch.start);
  tag.number("padding", blocks.padding);
  tag.number("blocks", ch.blocks.size());
  if (ch.start) {
    tag.text("id3", "id3v2." + std::to_string(ch.id3_version));
    tag.number("id3_bytes", ch.start);
  }
  // A file cut short shows what it is cut in.
  if (ch.cut >= 0)
    tag.text("damage", type_name(uint8_t(ch.cut)) + " block runs past the end of the file");
  else if (ch.damage)
    tag.text("damage", ch.damage);
  else if (inner)
    tag.text("damage", inner);
  return 0;
}

// ---- planning an update --------------------------------------------------------

int flac_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                     head_plan* plan) {
  chain ch;
  if (!data || !find_start(data, len, &ch)) {
    id3_set_error("not FLAC");
    return -1;
  }
  walk_image(data, len, &ch);
  if (ch.damage) return refuse(ch.damage);
  if (find_block(ch, type_vorbis_comment, 1)) return refuse("second VORBIS_COMMENT");

  plan->keep_from = ch.audio;
  plan->keep_to = len;
  plan->trailer.clear();
  const update_options& o = changes.options;
  // A strip takes every comment and picture and the ID3v2 tag in front; the
  // vendor string stays, as it names the encoder, not the music.
  const bool strip = (o.strip_id3 || o.strip) && ch.start;
  const bool new_pictures = changes.has_pictures || o.strip;
  if (changes.empty() && !strip && !changes.reshapes()) {
    keep_all(plan, data, ch.audio);
    return 0;
  }

  // The comment list, edited when tags or pictures change.
  const block* vc = find_block(ch, type_vorbis_comment);
  vorbis::comment_list list;
  bool list_ok = false;
  if (vc) list_ok = vorbis::parse_comments(data + vc->body(), size_t(vc->len), &list);
  const bool edit_tags = !changes.tags.empty() || !changes.native.empty() || o.strip || changes.has_chapters ||
                         changes.has_toc;
  if (vc && !list_ok && (edit_tags || new_pictures)) return refuse("comment block");

  // The file's pictures in document order: blocks, and the comments'
  // pictures where the comment block stands.
  std::vector<old_picture> old_pics;
  for (const auto& b : ch.blocks) {
    if (b.type == type_picture) {
      picture_info probe;
      if (vorbis::read_picture_body(data + b.body(), size_t(b.len), &probe, false))
        old_pics.push_back({&b, {}});
    } else if (&b == vc && list_ok) {
      for (const auto& c : list.comments) {
        old_picture p;
        if (vorbis::embedded_picture(c, &p.body)) {
          picture_info probe;
          if (vorbis::read_picture_body(reinterpret_cast<const uint8_t*>(p.body.data()),
                                        p.body.size(), &probe, false))
            old_pics.push_back(std::move(p));
        }
      }
    }
  }

  std::string new_comments;
  bool comments_changed = false;
  if (edit_tags || new_pictures) {
    if (!vc) list.vendor = new_vendor;
    if (o.strip) list.comments.clear();
    if (vorbis::apply_changes(&list, changes, new_pictures, plan) != 0) return -1;
    new_comments = vorbis::serialise_comments(list);
    comments_changed = !vc || new_comments != body_of(data, *vc);
    if (new_comments.size() > max_body) {
      id3_set_error("comment block too large for FLAC");
      return -1;
    }
  }
  const bool add_comments = !vc && !list.comments.empty();

  // The new pictures: a PICTURE block kept refers to the old block, the
  // others are new bodies.
  std::vector<std::string> new_bodies;
  std::vector<out_block> new_pics;
  if (new_pictures) {
    new_bodies.reserve(changes.pictures.size());
    for (const auto& p : changes.pictures) {
      if (p.keep) {
        if (p.index >= old_pics.size()) {
          id3_set_error("cannot update: no picture %zu", p.index);
          return -1;
        }
        const old_picture& o = old_pics[p.index];
        if (o.blk) {
          new_pics.push_back({type_picture, body_of(data, *o.blk), o.blk});
          continue;
        }
        new_bodies.push_back(o.body);
      } else {
        new_bodies.push_back(vorbis::build_picture_body(p));
      }
      if (new_bodies.back().size() > max_body) {
        id3_set_error("picture too large for FLAC");
        return -1;
      }
      new_pics.push_back({type_picture, new_bodies.back()});
    }
  }

  // The new chain: every block in its place, the comments and pictures
  // where their first old block stood; the padding comes last, so that a
  // comment block right before it is rewritten alone, the padding taking
  // its change of length, and every other block is a span of the file.
  std::vector<out_block> blocks;
  bool pics_placed = false;
  auto place_pictures = [&] {
    for (const auto& p : new_pics) blocks.push_back(p);
    pics_placed = true;
  };
  for (const auto& b : ch.blocks) {
    if (b.type == type_padding) continue;
    if (b.type == type_picture && new_pictures) {
      if (!pics_placed) place_pictures();
      continue;
    }
    if (&b == vc) {
      blocks.push_back(comments_changed ? out_block{b.type, new_comments} : out_block{b.type, body_of(data, b), &b});
      if (new_pictures && !find_block(ch, type_picture)) place_pictures();
      continue;
    }
    blocks.push_back({b.type, body_of(data, b), &b});
    if (b.type == type_streaminfo && &b == &ch.blocks[0] && !vc) {
      // A file without comments gets them right after STREAMINFO.
      if (add_comments) blocks.push_back({type_vorbis_comment, new_comments});
      if (new_pictures && !find_block(ch, type_picture)) place_pictures();
    }
  }

  // Nothing but the padding would differ: the file stays as it is.
  std::vector<out_block> old_blocks;
  for (const auto& b : ch.blocks)
    if (b.type != type_padding) old_blocks.push_back({b.type, body_of(data, b), &b});
  bool same = !strip && o.padding < 0 && blocks.size() == old_blocks.size();
  // An old block kept is the same by what it is, unread; a new body by its
  // bytes.
  for (size_t i = 0; same && i < blocks.size(); i++)
    same = blocks[i].type == old_blocks[i].type &&
           (blocks[i].old ? blocks[i].old == old_blocks[i].old : blocks[i].body == old_blocks[i].body);
  if (same) {
    keep_all(plan, data, ch.audio);
    return 0;
  }

  // The audio keeps its offset when the new blocks fit the old room with
  // a PADDING block (whose header takes four bytes); else fresh room.
  uint64_t used = 4;
  for (const auto& b : blocks) used += 4 + b.body.size();
  const uint64_t room = ch.audio - ch.start;
  std::string pad;
  bool with_pad = true;
  if (o.padding >= 0) {
    with_pad = o.padding > 0;
    pad.assign(size_t(o.padding), '\0');
  } else if (used == room)
    with_pad = false;
  else if (used + 4 <= room && room - used - 4 <= std::min(max_body, padding_band(len)))
    pad.assign(size_t(room - used - 4), '\0');
  else
    pad.assign(size_t(fresh_padding(len)), '\0');
  if (with_pad) blocks.push_back({type_padding, pad});

  // Where only the chain's structure was fetched, every old body is kept
  // as a span of the file: a picture is never read or copied.
  const bool spans = !plan->everything;
  std::vector<uint8_t>& head = plan->head;
  head.clear();
  plan->kept.clear();
  uint64_t fresh = (strip ? 0 : ch.start) + 4;
  for (const auto& b : blocks) fresh += 4 + (spans && b.old ? 0 : b.body.size());
  // One allocation for the head's new bytes.
  head.reserve(size_t(fresh));
  if (!strip) head.assign(data, data + ch.start);
  head.insert(head.end(), {'f', 'L', 'a', 'C'});
  for (size_t i = 0; i < blocks.size(); i++) put_block(plan, blocks[i], i + 1 == blocks.size(), spans);
  plan->unchanged = same_as_old(*plan, data);
  return 0;
}

bool flac_grow_padding(head_plan* plan, uint64_t extra) {
  std::vector<uint8_t>& h = plan->head;
  if (extra == 0) return true;
  if (!plan->kept.empty()) return grow_with_spans(plan, extra);
  // The blocks of the planned head, from its signature (behind an ID3 tag
  // that is kept) to the block with the last flag.
  size_t at = 0;
  if (h.size() >= 10 && std::memcmp(h.data(), "ID3", 3) == 0)
    at = size_t(id3v2_tag_end(h.data(), h.size()));
  if (at + 4 > h.size() || std::memcmp(h.data() + at, "fLaC", 4) != 0) return false;
  at += 4;
  size_t last = 0;
  while (at + 4 <= h.size()) {
    last = at;
    const uint64_t n = load_be(h.data() + at + 1, 3);
    if (h[at] & last_flag) break;
    at += 4 + size_t(n);
  }
  if (last == 0) return false;
  const uint64_t n = load_be(h.data() + last + 1, 3);
  if (last + 4 + n != h.size()) return false;
  if ((h[last] & 0x7f) == type_padding) {
    if (n + extra > max_body) return false;
    store_be(h.data() + last + 1, uint32_t(n + extra), 3);
    h.resize(h.size() + size_t(extra), 0);
  } else {
    if (extra < 4 || extra - 4 > max_body) return false;
    h[last] &= uint8_t(~last_flag);
    put_block(h, type_padding, std::string(size_t(extra - 4), '\0'), true);
  }
  plan->unchanged = false;
  return true;
}

}  // namespace mirelune::lossless

// ---- the walk for other readers -------------------------------------------------

namespace mirelune::flac_layout {

bool walk_chain(const uint8_t* data, uint64_t len, const chain_policy& policy, file_source* src,
                fn_ref<bool(const chain_block&)> visit, chain_end* out) {
  lossless::chain ch;  // from "fLaC" at the image's start
  auto need = [src](uint64_t off, uint64_t n) { return !src || src->fetch(off, n); };
  if (!lossless::walk_blocks(data, len, &ch, need, policy, visit)) return false;
  out->end = ch.audio;
  out->stop = ch.stop;
  return true;
}

}  // namespace mirelune::flac_layout
