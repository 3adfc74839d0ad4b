// Files whose tag is an APEv2 tag at their end (Monkey's Audio, WavPack,
// Musepack, TrueAudio, OptimFROG): the tags there read into the document
// and an update planned as a new end of the file. The container's own
// code reads its headers and says where the audio starts; nothing here
// looks at the audio, and an update never moves it.

#include <algorithm>

#include "tags/apev2/apev2_tag.h"

namespace mirelune::lossless::apev2 {
namespace {

int refuse(const std::string& why) {
  id3_set_error("cannot update: %s", why.c_str());
  return -1;
}

}  // namespace

bool fetch_own_tail(file_source& src, uint64_t floor, fetch_scope scope, int want_picture) {
  tail t;
  return locate_tail(src.data(), src.size(), floor, &src, scope, want_picture, &t);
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
  tail t;
  locate_tail(d, len, std::min(f.floor, len), nullptr, fetch_scope::everything, -1, &t);
  if (!t.damage().empty()) return refuse("damaged tag: " + t.damage());
  for (const field_change& c : changes.native)
    if (c.key.compare(0, lyrics3_prefix.size(), lyrics3_prefix) == 0)
      return refuse("Lyrics3v2 fields are read-only (" + c.key + ")");
  std::vector<uint8_t> ape;
  bool changed = false;
  if (plan_tag(d, t.ape, role::own, changes, len, &ape, &changed) != 0) return -1;
  std::vector<uint8_t> v1;
  if (t.v1) {
    v1.assign(d + t.v1_off, d + t.v1_off + 128);
    id3v1_follow(v1.data(), changes.tags);
  }
  plan->head.clear();
  plan->keep_from = 0;
  put_tail(d, len, t, ape, changed, v1, plan);
  plan->unchanged = plan->keep_to + plan->trailer.size() == len &&
                    std::equal(plan->trailer.begin(), plan->trailer.end(), d + plan->keep_to);
  return 0;
}

}  // namespace mirelune::lossless::apev2
