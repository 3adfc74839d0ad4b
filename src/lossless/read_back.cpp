// The read-back check of an update: the planned file, assembled as a
// sparse image (the new head, the kept bytes as zeros save for the
// stretches a reader looks at, the new trailer), is read with the format's
// own reader and must show exactly what was asked and everything else as
// it was.

#include "lossless/read_back.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "formats/apev2_family.h"
#include "formats/dsdiff/dsdiff_file.h"
#include "formats/dsf/dsf_file.h"
#include "formats/format.h"
#include "formats/registry/registry.h"
#include "io/file_io.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "model/vocabulary.h"
#include "tags/apev2/apev2_tag.h"
#include "tags/id3v2/id3v2_header.h"
#include "mirelune_id3.h"

namespace mirelune::lossless::checks {

// ---- checks against the file ---------------------------------------------------------

// The lists are compared key by key, and a document may hold a million.
using fields_by_key = field_finder;

const field* find_field(const fields_by_key& list, std::string_view key) { return list.find(key); }

// Whether the key reads as the change asks: absent when removed, else
// exactly those texts.
bool reads_as(const fields_by_key& list, const field_change& c) {
  const field* f = find_field(list, c.key);
  if (c.remove) return f == nullptr;
  return f && !f->binary && f->values == c.values;
}

bool same_field(const field& a, const field& b) {
  return a.binary == b.binary && a.values == b.values && a.binary_bytes == b.binary_bytes &&
         a.data_type == b.data_type;
}

// Refusals that need the file's document: a picture to keep that is not
// there, a binary native field set to text.
int check_against(const document& old, const change_set& ch) {
  for (size_t i = 0; i < ch.pictures.size(); i++) {
    const picture_change& p = ch.pictures[i];
    if (p.keep && p.index >= old.pictures.size()) {
      id3_set_error("picture %zu: no picture %zu to keep (the file has %zu)", i, p.index,
                    old.pictures.size());
      return -1;
    }
  }
  const fields_by_key native(old.native);
  for (const field_change& c : ch.native) {
    const field* f = find_field(native, c.key);
    if (f && f->binary && !c.remove) {
      id3_set_error("native field '%s' is binary: it can only be removed", c.key.c_str());
      return -1;
    }
  }
  return 0;
}

// A native change may name an APEv2 item in any letter case; it takes the
// spelling the file has, so that what it changes reads back under it.
void settle_native_names(const file_source& src, const format_ops& ops, const document& old,
                         change_set* ch) {
  const bool all = ops.native_nocase && !(&ops == &tta_ops && front_id3_end(src.data(), src.size()));
  auto folded = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(uint8_t(c)));
    return out;
  };
  const fields_by_key native(old.native);
  std::unordered_map<std::string, std::string_view> spelling;  // made when first needed
  bool made = false;
  for (field_change& c : ch->native) {
    if (!all && c.key.rfind(apev2::native_prefix, 0) != 0) continue;
    if (find_field(native, c.key)) continue;
    if (!made) {
      for (const field& f : old.native)
        if (all || f.key.rfind(apev2::native_prefix, 0) == 0) spelling.emplace(folded(f.key), f.key);
      made = true;
    }
    if (auto it = spelling.find(folded(c.key)); it != spelling.end()) c.key = std::string(it->second);
  }
}

// Whether the format's tag is an ID3v2 one: an MP3's or a raw AAC
// stream's, the ID3 chunk of a WAV/AIFF or DSDIFF, a DSF's metadata, and
// the tag in front of a TrueAudio file, which is written as an MP3's.
bool id3_tagged(const format_ops& ops) {
  return &ops == &mp3_ops || &ops == &riff_ops || &ops == &aac_ops || &ops == &dsf_ops ||
         &ops == &dsdiff_ops || &ops == &tta_ops;
}

// The formats an ID3v1 tag can end: MP3 and raw AAC, and the APEv2-tagged
// ones, which mutagen and TagLib give one after the APEv2 tag.
bool id3v1_tagged(const format_ops& ops) {
  return &ops == &mp3_ops || &ops == &aac_ops || ops.native_nocase;
}

// The major version of the file's ID3v2 tag (a WAV/AIFF: its ID3 chunk's),
// 0 when it has none.
int id3_major(const file_source& src, const format_ops& ops) {
  if (&ops == &riff_ops) return riff_id3_major(src.data(), src.size());
  if (&ops == &dsf_ops) return dsf_id3_major(src.data(), src.size());
  if (&ops == &dsdiff_ops) return dsdiff_id3_major(src.data(), src.size());
  const uint8_t* d = src.data();
  return src.size() >= 10 && std::memcmp(d, "ID3", 3) == 0 ? d[3] : 0;
}

// Whether an option asks for a tag the file does not have: another ID3
// version for a file that has an ID3v2 tag, or no ID3 tag in front of a
// FLAC stream that has one.
bool converts(const file_source& src, const format_ops& ops, const update_options& o) {
  if (&ops == &flac_ops)
    return o.strip_id3 && src.size() >= 10 && std::memcmp(src.data(), "ID3", 3) == 0;
  if (!id3_tagged(ops)) return false;
  const int major = id3_major(src, ops);
  return major && o.id3_version != 0 && major != o.id3_version;
}

// Whether the new tag is of another version than the old one: converted as
// asked, or an ID3v2.2 tag, which is always written as ID3v2.4.
bool reencodes(const file_source& src, const format_ops& ops, const update_options& o) {
  return (id3_tagged(ops) && id3_major(src, ops) == 2) || converts(src, ops, o);
}

// Whether the new tag is an ID3v2.3 one: asked for, or the version the
// file's tag has and keeps.
bool writes_v23(const file_source& src, const format_ops& ops, const update_options& o) {
  if (!id3_tagged(ops)) return false;
  if (o.id3_version) return o.id3_version == 3;
  return id3_major(src, ops) == 3;
}

// Changes that leave the file's document as it is.
bool no_op(const file_source& src, const format_ops& ops, const document& old,
           const change_set& ch) {
  const fields_by_key tags(old.tags), native(old.native);
  for (const field_change& c : ch.tags)
    if (!reads_as(tags, c)) return false;
  // A native name the file lacks goes to the planner all the same, which
  // refuses one no field of the format could have.
  for (const field_change& c : ch.native)
    if (!reads_as(native, c) || !find_field(native, c.key)) return false;
  if (ch.has_pictures) {
    if (ch.pictures.size() != old.pictures.size()) return false;
    for (size_t i = 0; i < ch.pictures.size(); i++)
      if (!ch.pictures[i].keep || ch.pictures[i].index != i) return false;
  }
  if (ch.reshapes() || (ch.options.strip_id3 && (id3_tagged(ops) || id3v1_tagged(ops)))) return false;
  // Chapters and synced lyrics are compared once the planner has laid
  // them out; a re-encoding looks at every frame.
  if (ch.has_chapters || ch.has_toc || ch.has_synced || ch.options.reencode) return false;
  return !converts(src, ops, ch.options);
}

// Whether the file's keys are its ID3v2 tag's, the tags at its end beside
// it: an MP3, a raw AAC stream, a TrueAudio file with an ID3v2 tag in
// front.
bool id3_in_front(const file_source& src, const format_ops& ops) {
  return &ops == &mp3_ops || &ops == &aac_ops ||
         (&ops == &tta_ops && front_id3_end(src.data(), src.size()) != 0);
}

// The changes as the read-back check sees them: a strip (where the ID3
// tags hold the keys, strip_id3 too) spelt out as the removal of every key,
// native field and picture the changes do not set. strip_id3 keeps the
// APEv2 and Lyrics3v2 tags' fields; the keys they show come in the plan's
// closer forms. Matroska keeps the attachments that are no pictures (a
// video's fonts), which show as native fields.
change_set spelt_out(const file_source& src, const format_ops& ops, const document& old, change_set ch) {
  change_set out = std::move(ch);
  const bool id3_only = !out.options.strip && out.options.strip_id3 && id3_in_front(src, ops);
  if (!out.options.strip && !id3_only) return out;
  auto remove_rest = [](const std::vector<field>& held, std::vector<field_change>* list) {
    // Room first: the set holds views of the keys already in the list.
    list->reserve(list->size() + held.size());
    std::unordered_set<std::string_view> given;
    for (const field_change& c : *list) given.insert(c.key);
    for (const field& f : held)
      if (!given.count(f.key)) list->push_back(field_change{f.key, true, {}});
  };
  remove_rest(old.tags, &out.tags);
  if (id3_only || &ops == &mkv_ops) {
    std::vector<field> gone;
    for (const field& f : old.native)
      if (&ops == &mkv_ops ? f.key.rfind("attachment:", 0) != 0
                           : f.key.rfind(apev2::native_prefix, 0) != 0 && f.key.rfind(apev2::lyrics3_prefix, 0) != 0)
        gone.push_back(f);
    remove_rest(gone, &out.native);
  } else {
    remove_rest(old.native, &out.native);
  }
  out.has_pictures = true;  // the list given, or none: no picture left
  return out;
}

// The change list the read-back compares with: the changes, each value the
// format stores in a closer form replaced by that form.
std::vector<field_change> expected(const std::vector<field_change>& changes,
                                   const std::vector<head_plan::closer_form>& closer, bool native) {
  std::vector<field_change> out = changes;
  for (const head_plan::closer_form& c : closer) {
    if (c.native != native) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const field_change& x) { return x.key == c.key; });
    if (it == out.end()) it = out.insert(out.end(), field_change{c.key, false, {}});
    it->remove = c.values.empty();
    it->values = c.values;
  }
  return out;
}

// ---- read-back check --------------------------------------------------------------------

// Native texts that hold a common key's raw form (a numeric genre, the
// parts of a v2.3 date, "n/total"): they change with that key.
struct shadow {
  std::string_view key;
  std::string_view natives[10];
};
const shadow shadows[] = {
    {"genre", {"TCON", "TCO", "GENRE"}},
    {"date", {"TDRC", "TYER", "TDAT", "TIME", "TYE", "TDA", "TIM", "TRDA", "DATE", "YEAR"}},
    {"tracknumber", {"TRCK", "TRK", "TRACKNUMBER", "TRACKTOTAL", "TOTALTRACKS", "WM/Track"}},
    {"totaltracks", {"TRCK", "TRK", "TRACKNUMBER", "TRACKTOTAL", "TOTALTRACKS"}},
    {"discnumber", {"TPOS", "TPA", "DISCNUMBER", "DISCTOTAL", "TOTALDISCS"}},
    {"totaldiscs", {"TPOS", "TPA", "DISCNUMBER", "DISCTOTAL", "TOTALDISCS"}},
    {"movementnumber", {"MVIN", "MOVEMENT", "MOVEMENTTOTAL"}},
    {"movementtotal", {"MVIN", "MOVEMENT", "MOVEMENTTOTAL"}},
};

// The native names whose texts may follow the changed keys.
std::unordered_set<std::string_view> shadowed_by(const change_set& ch) {
  std::unordered_set<std::string_view> out;
  for (const field_change& c : ch.tags)
    for (const shadow& s : shadows)
      if (s.key == c.key)
        for (std::string_view n : s.natives)
          if (!n.empty()) out.insert(n);
  return out;
}

// ID3v2.3 has no list of texts: several values are written joined with
// "/" and read back as that one text.
bool joined_as(const std::vector<std::string>& values, const field* f) {
  if (!f || f->binary || f->values.size() != 1 || values.size() < 2) return false;
  std::string joined;
  for (size_t i = 0; i < values.size(); i++) joined += (i ? "/" : "") + values[i];
  return f->values[0] == joined;
}

// How strictly a read-back is compared with what was asked.
struct read_back_rules {
  bool joins = false;        // the new tag is ID3v2.3: lists may come back joined
  bool reencoded = false;    // the tag changes version: kept fields may come back joined
  const change_set* shadow_of = nullptr;  // native raw forms may follow changed keys
};

// The first key of `now` that does not read as intended, or "".
std::string compare_fields(const std::vector<field>& old, const std::vector<field>& now,
                           const std::vector<field_change>& changes,
                           const read_back_rules& rules) {
  const fields_by_key old_at(old), now_at(now);
  std::unordered_set<std::string_view> changed;
  for (const field_change& c : changes) changed.insert(c.key);
  const std::unordered_set<std::string_view> shadowed =
      rules.shadow_of ? shadowed_by(*rules.shadow_of) : std::unordered_set<std::string_view>();
  auto may_differ = [&](const field& f) { return !f.binary && shadowed.count(f.key) != 0; };
  for (const field_change& c : changes)
    if (!reads_as(now_at, c) &&
        !(rules.joins && !c.remove && joined_as(c.values, find_field(now_at, c.key))))
      return c.key;
  for (const field& f : old) {
    if (changed.count(f.key)) continue;
    const field* g = find_field(now_at, f.key);
    if (g && same_field(f, *g)) continue;
    if (rules.reencoded && rules.joins && !f.binary && joined_as(f.values, g)) continue;
    if (!may_differ(f)) return f.key;
  }
  for (const field& g : now) {
    if (changed.count(g.key) || find_field(old_at, g.key)) continue;
    if (!may_differ(g)) return g.key;
  }
  return "";
}

bool same_picture(const picture_info& a, int type, const std::string& mime, uint64_t bytes) {
  return a.type == type && a.mime == mime && a.bytes == bytes;
}

// Readers look past a tag only at the first bytes of the audio and at the
// file's end (ID3v1, APEv2, Lyrics3); those stretches of the kept bytes
// come over from the old image, so the new image reads as the file will.
constexpr uint64_t kept_front = 4096;
constexpr uint64_t kept_back = 256 * 1024;

// Reads the planned file back from a sparse image of it into `*now` and
// checks it against what was asked; a list value that comes back joined
// gets a note.
int compare_read_back(const file_source& src, const format_ops& ops, const document& old,
                      const change_set& ch, const head_plan& plan, const document& now,
                      std::vector<std::string>* notes);

int verify(const file_source& src, const format_ops& ops, const document& old,
           const change_set& ch, const head_plan& plan, document* now_out,
           std::vector<std::string>* notes) {
  document& now = *now_out;
  // A plan that leaves the file as it is must leave it as asked too: the
  // file then reads as it does now.
  if (plan.unchanged) {
    now = old;
    return compare_read_back(src, ops, old, ch, plan, now, notes);
  }
  const uint64_t kept = plan.keep_to - plan.keep_from;
  const uint64_t head = head_size(plan);
  const uint64_t len = head + kept + trailer_size(plan);
  sparse_image image(len);
  uint8_t* p = image.data();
  if (!p) {
    id3_set_error("oom");
    return -1;
  }
  // The old file's bytes go over where the source has them: the rest reads
  // as zeros in both images, and copying it would only touch pages.
  auto copy_old = [&](uint64_t to, uint64_t from, uint64_t n) {
    src.each_real(from, from + n, [&](uint64_t a, uint64_t b) {
      std::memcpy(p + to + (a - from), src.data() + a, size_t(b - a));
    });
  };
  each_piece(plan.head.data(), head, plan.kept.data(), plan.kept.size(),
             [&](uint64_t at, uint64_t n, const uint8_t* bytes, uint64_t from) {
               if (bytes) {
                 std::memcpy(p + at, bytes, size_t(n));
               } else {
                 copy_old(at, from, n);
               }
             });
  const uint64_t front = std::min(kept, kept_front);
  copy_old(head, plan.keep_from, front);
  const uint64_t back = std::min(kept - front, kept_back);
  copy_old(head + kept - back, plan.keep_from + kept - back, back);
  each_piece(plan.trailer.data(), trailer_size(plan), plan.trailer_kept.data(), plan.trailer_kept.size(),
             [&](uint64_t at, uint64_t n, const uint8_t* bytes, uint64_t from) {
               if (bytes) {
                 std::memcpy(p + head + kept + at, bytes, size_t(n));
               } else {
                 copy_old(head + kept + at, from, n);
               }
             });
  // Bytes of the middle that the reader of the new file needs (an MP4
  // chapter track's titles among the media).
  for (const auto& [a, b] : plan.also_read)
    if (a >= plan.keep_from && b <= plan.keep_to && a < b) copy_old(head + (a - plan.keep_from), a, b - a);

  now = document();
  if (ops.read(p, len, &now, -1) != 0) {
    std::string why = id3_last_error();
    id3_set_error("update did not read back as intended: %s", why.c_str());
    return -1;
  }
  return compare_read_back(src, ops, old, ch, plan, now, notes);
}

// Whether `now`, the file as the plan makes it, reads as `ch` asks of `old`.
int compare_read_back(const file_source& src, const format_ops& ops, const document& old,
                      const change_set& ch, const head_plan& plan, const document& now,
                      std::vector<std::string>* notes) {
  read_back_rules rules;
  rules.joins = writes_v23(src, ops, ch.options);
  rules.reencoded = reencodes(src, ops, ch.options);
  change_set want;  // the keys only: the pictures are checked against `ch`
  want.options = ch.options;
  want.tags = expected(ch.tags, plan.closer, false);
  want.native = expected(ch.native, plan.closer, true);
  std::string bad = compare_fields(old.tags, now.tags, want.tags, rules);
  // A version conversion renames frames by design; what it must keep is
  // the common view and the pictures.
  rules.shadow_of = &want;
  if (bad.empty() && !rules.reencoded) bad = compare_fields(old.native, now.native, want.native, rules);
  if (bad.empty() && rules.joins) {
    const fields_by_key now_tags(now.tags);
    for (const field_change& c : want.tags)
      if (!c.remove && c.values.size() > 1 && !reads_as(now_tags, c))
        notes->push_back(c.key + ": ID3v2.3 holds one text: the " + std::to_string(c.values.size()) +
                         " values are stored joined with \"/\" (ID3v2.4 keeps them apart)");
  }
  if (bad.empty()) {
    size_t want = ch.has_pictures ? ch.pictures.size() : old.pictures.size();
    bool ok = now.pictures.size() == want;
    for (size_t i = 0; ok && i < want; i++) {
      const picture_info& got = now.pictures[i];
      if (!ch.has_pictures) {
        const picture_info& o = old.pictures[i];
        ok = same_picture(got, o.type, o.mime, o.bytes);
      } else if (ch.pictures[i].keep) {
        const picture_info& o = old.pictures[ch.pictures[i].index];
        ok = same_picture(got, o.type, o.mime, o.bytes);
      } else {
        const picture_change& c = ch.pictures[i];
        ok = same_picture(got, c.type, c.mime, c.data.size());
      }
    }
    if (!ok) bad = "pictures";
  }
  if (bad.empty()) {
    // The chapters as the planner wrote them, else as they were (none
    // after a strip).
    const bool stripped = ch.options.strip && !plan.chapters_written;
    static const std::vector<chapter> no_chapters;
    static const std::vector<toc_entry> no_toc;
    const std::vector<chapter>& want = plan.chapters_written ? plan.chapters_shown : stripped ? no_chapters : old.chapters;
    const std::vector<toc_entry>& want_toc = plan.chapters_written ? plan.toc_shown : stripped ? no_toc : old.toc;
    if (!same_chapters(now.chapters, want)) bad = "chapters";
    else if (!same_toc(now.toc, want_toc)) bad = "toc";
  }
  if (bad.empty()) {
    static const std::vector<synced_text> none;
    const std::vector<synced_text>& want = ch.has_synced ? ch.synced_lyrics : ch.options.strip ? none : old.synced_lyrics;
    if (!same_synced(now.synced_lyrics, want)) bad = "synced_lyrics";
  }
  if (!bad.empty()) {
    id3_set_error("update did not read back as intended: %s", bad.c_str());
    return -1;
  }
  return 0;
}

}  // namespace mirelune::lossless::checks
