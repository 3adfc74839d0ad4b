// Files whose tag is an APEv2 tag at their end (Monkey's Audio, WavPack,
// Musepack, TrueAudio, OptimFROG): the tags there read into the document
// and an update planned as a new end of the file. The container's own
// code reads its headers and says where the audio starts; nothing here
// looks at the audio, and an update never moves it.

#include <algorithm>

#include "tags/apev2/apev2_tag.h"
#include "model/document.h"
#include "tags/id3v1/id3v1_tag.h"
#include "mirelune_id3.h"
#include "io/file_io.h"

namespace mirelune::lossless::apev2 {
namespace {

int refuse(const std::string& why) {
  id3_set_error("cannot update: %s", why.c_str());
  return -1;
}

}  // namespace

bool fetch_own_tail(file_source& src, uint64_t floor, fetch_scope scope, int want_picture) {
  tail t;
  if (!locate_tail(src.data(), src.size(), floor, &src, scope, want_picture, &t)) return false;
  if (scope != fetch_scope::everything) return true;
  // And whatever more tags a strip takes before them.
  uint64_t start = 0;
  std::string damage;
  return tags_start(src.data(), src.size(), floor, &src, &start, &damage);
}

void read_own(const uint8_t* d, uint64_t len, const own_file& f, document* doc, int want_picture,
              uint64_t* audio_end) {
  tail t;
  locate_tail(d, len, std::min(f.floor, len), nullptr, fetch_scope::values, want_picture, &t);
  *audio_end = t.start;
  const tag& a = t.ape;
  const tag_writer w{doc};
  w.text("kind", a.present ? (a.version == 1000 ? "apev1" : "apev2") : t.v1 ? "id3v1" : "none");
  w.number("bytes", a.located ? a.end - a.off : 0);
  w.number("padding", a.located && a.damage.empty() ? a.padding() : 0);
  w.flag("id3v1", t.v1);
  if (t.lyrics.present) w.flag("lyrics3v2");
  if (a.present && (a.flags & 1)) w.flag("read_only");
  if (f.id3_major) {
    w.text("id3", "id3v2." + std::to_string(f.id3_major));
    w.number("id3_bytes", f.id3_bytes);
  }
  if (!f.damage.empty()) w.text("damage", f.damage);
  else if (!t.damage().empty()) w.text("damage", t.damage());

  to_document(d, a, role::own, doc, want_picture);
  lyrics3_to_document(d, t.lyrics, doc);
  if (t.v1)
    for (auto& kv : id3v1_fields(d + t.v1_off))
      if (std::none_of(doc->tags.begin(), doc->tags.end(), [&](const field& x) { return x.key == kv.first; }))
        doc->tags.push_back(field{kv.first, {kv.second}, false, 0, -1});
}

int plan_own(const uint8_t* d, uint64_t len, const own_file& f, const change_set& changes,
             head_plan* plan) {
  if (!f.damage.empty()) return refuse("damaged file: " + f.damage);
  const update_options& o = changes.options;
  tail t;
  locate_tail(d, len, std::min(f.floor, len), nullptr, fetch_scope::everything, -1, &t);
  if (!t.damage().empty()) return refuse("damaged tag: " + t.damage());

  // A strip starts from no tag at all, however many the file ends with:
  // the changes make the new one. What the tags show before the changes,
  // for the ID3v1 tag's fields.
  tail kept = t;
  uint64_t end = len;
  if (o.strip) {
    std::string damage;
    tags_start(d, len, std::min(f.floor, len), nullptr, &end, &damage);
    if (!damage.empty()) return refuse("damaged tag: " + damage);
    kept = tail{};
    kept.start = end;
  }
  document before;
  to_document(d, kept.ape, role::own, &before, -1);
  const field_finder ape_at(before.tags);

  // The ID3v1 tag after the APEv2 tag: kept and following the changes,
  // added, or gone (a strip and strip_id3 take it; "add" brings one back).
  // A value only it showed goes with it; one that its rewrite would cut
  // (the comment, shortened by a track number) goes whole into the APEv2
  // tag, so the file keeps showing it.
  change_set ch = changes;
  std::vector<uint8_t> v1;
  const bool v1_kept = t.v1 && !o.strip && !o.strip_id3 && o.id3v1 != id3v1_mode::remove;
  auto given = [&](const std::string& key) {
    return std::any_of(changes.tags.begin(), changes.tags.end(), [&](const field_change& c) { return c.key == key; });
  };
  if (v1_kept) {
    v1.assign(d + t.v1_off, d + t.v1_off + 128);
    id3v1_follow(v1.data(), changes.tags);
    const auto after = id3v1_fields(v1.data());
    for (const auto& kv : id3v1_fields(d + t.v1_off)) {
      if (ape_at.find(kv.first) || given(kv.first)) continue;
      if (std::find(after.begin(), after.end(), kv) == after.end())
        ch.tags.push_back(field_change{kv.first, false, {kv.second}});
    }
  } else if (t.v1 && !o.strip) {
    for (const auto& kv : id3v1_fields(d + t.v1_off))
      if (!ape_at.find(kv.first) && !given(kv.first))
        plan->closer.push_back({kv.first, false, {}, kv.first + ": held only by the ID3v1 tag, removed with it"});
  }

  std::vector<uint8_t> lyrics;
  bool lyrics_changed = false;
  if (plan_lyrics3(d, kept.lyrics, changes, &lyrics, &lyrics_changed) != 0) return -1;
  std::vector<uint8_t> ape;
  bool changed = false;
  // A strip plans from the old tag too, whose covers a picture list keeps.
  if (plan_tag(d, t.ape, role::own, ch, len, &ape, &changed) != 0) return -1;
  if (o.id3v1 == id3v1_mode::add && !v1_kept) {
    // From the values the file will show: the APEv2 tag's after the changes.
    std::vector<field> shown = before.tags;
    {
      field_index at(&shown);
      for (const field_change& c : ch.tags) at.at(c.key).values = c.remove ? std::vector<std::string>{} : c.values;
    }
    v1 = id3v1_new(shown);
  }

  // An ID3v2 tag in front goes with a strip and with strip_id3; the audio
  // then moves up to the file's start.
  const bool drop_front = f.id3_bytes && (o.strip || o.strip_id3);
  plan->head.clear();
  plan->keep_from = drop_front ? std::min(f.id3_bytes, len) : 0;
  put_tail(d, end, kept, ape, changed, lyrics, lyrics_changed, v1, plan);
  if (plan->keep_to < plan->keep_from) plan->keep_to = plan->keep_from;
  plan->unchanged = !drop_front && plan->keep_to + plan->trailer.size() == len &&
                    std::equal(plan->trailer.begin(), plan->trailer.end(), d + plan->keep_to);
  return 0;
}

}  // namespace mirelune::lossless::apev2
