// Matroska chapters (matroska_chapters.h): one edition read, flattened in
// time order, and written anew.

#include "matroska_chapters.h"
#include "model/document.h"
#include "base/text.h"
#include "mirelune_id3.h"

#include <sys/random.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace mirelune::lossless::mkv {
namespace {

namespace cid {
// The IDs keep their EBML length marker, so 0xB6 is a one-byte ID and 0x45B9 a two-byte one.
constexpr uint32_t edition_entry = 0x45B9, edition_uid = 0x45BC, edition_flag_default = 0x45DB,
                   chapter_atom = 0xB6, chapter_uid = 0x73C4, time_start = 0x91, time_end = 0x92,
                   display = 0x80, chap_string = 0x85, chap_language = 0x437C;
}

// A chapter's time in milliseconds from nanoseconds, rounded.
int64_t ns_to_ms(uint64_t ns) { return int64_t((ns + 500000) / 1000000); }

// The atoms of an edition or of an atom, depth first; deeper than this is
// damage, not chapters.
constexpr int max_depth = 8;

// Each atom is pushed before its nested ones, and `out` and `languages` grow together, so index i
// names the same atom in both until one is sorted. `damage` keeps the first problem met.
void read_atoms(const uint8_t* d, const ebml::element& parent, int depth, std::vector<chapter>* out,
                std::vector<std::string>* languages, std::string* damage) {
  ebml::walker w(d, parent.data(), parent.end());
  ebml::element c;
  while (w.next(&c)) {
    if (c.id != cid::chapter_atom) continue;
    chapter ch;
    uint64_t uid = 0, start = 0, end = 0;
    bool has_end = false, has_title = false;
    std::string lang;
    ebml::walker a(d, c.data(), c.end());
    ebml::element x;
    // Serves as a sign that there are nested atoms; the recursion walks the parent atom again to
    // read them.
    std::vector<ebml::element> nested;
    while (a.next(&x)) {
      if (x.id == cid::chapter_uid) ebml::read_uint(d, x, &uid);
      else if (x.id == cid::time_start) ebml::read_uint(d, x, &start);
      else if (x.id == cid::time_end) has_end = ebml::read_uint(d, x, &end);
      else if (x.id == cid::display && !has_title) {
        // The first ChapterDisplay with a ChapString gives the title, and later ones are skipped.
        // A language found before or within it sticks once it is not empty.
        ebml::walker s(d, x.data(), x.end());
        ebml::element y;
        while (s.next(&y)) {
          if (y.id == cid::chap_string && !has_title) {
            ch.title = utf8_clean(ebml::read_string(d, y));
            has_title = true;
          } else if (y.id == cid::chap_language && lang.empty()) {
            lang = ebml::read_string(d, y);
          }
        }
      } else if (x.id == cid::chapter_atom) {
        nested.push_back(x);
      }
    }
    if (a.damage() && damage->empty()) *damage = std::string("ChapterAtom: ") + a.damage();
    ch.id = std::to_string(uid);
    // 1,499,999 ns becomes 1 ms and 1,500,000 ns becomes 2 ms. A missing ChapterTimeStart reads as
    // 0.
    ch.start_ms = ns_to_ms(start);
    // An end that is missing, unreadable or before the start becomes -1, the mark for no end.
    ch.end_ms = has_end && end >= start ? ns_to_ms(end) : -1;
    out->push_back(std::move(ch));
    languages->push_back(lang);
    // The top atoms are depth 0, so atoms down to depth 8 are read and deeper ones are left out
    // without a damage message.
    if (!nested.empty() && depth < max_depth) read_atoms(d, c, depth + 1, out, languages, damage);
  }
  if (w.damage() && damage->empty()) *damage = std::string("Chapters: ") + w.damage();
}

// Filled by view_of in file order, parents before their nested atoms; the callers do the sorting.
// languages[i] belongs to chapters[i] as long as `chapters` keeps that order.
struct edition_view {
  std::vector<ebml::element> editions;
  size_t shown = 0;  // the default edition, else the first
  std::vector<chapter> chapters;  // its chapters, in time order
  std::vector<std::string> languages;  // per chapter of `chapters` before sorting, by id below
};

// False means no Chapters element that can be walked: none there, one of unknown size, or one that
// runs past the Segment. An element without editions still gives true, with `shown` 0 and no
// chapters.
bool view_of(const uint8_t* d, const layout& l, edition_view* v, std::string* damage) {
  const ebml::element* ch = l.first(id::chapters);
  if (!ch || ch->unknown() || ch->end() > l.seg_end) return false;
  ebml::walker w(d, ch->data(), ch->end());
  ebml::element e;
  while (w.next(&e))
    if (e.id == cid::edition_entry) v->editions.push_back(e);
  if (w.damage() && damage->empty()) *damage = std::string("Chapters: ") + w.damage();
  for (size_t i = 0; i < v->editions.size(); i++) {
    ebml::walker x(d, v->editions[i].data(), v->editions[i].end());
    ebml::element f;
    uint64_t flag = 0;
    while (x.next(&f))
      if (f.id == cid::edition_flag_default && ebml::read_uint(d, f, &flag) && flag) {
        v->shown = i;
        // Ends the outer loop too, so the first edition with a nonzero default flag wins.
        i = v->editions.size();
        break;
      }
  }
  if (!v->editions.empty()) read_atoms(d, v->editions[v->shown], 0, &v->chapters, &v->languages, damage);
  return true;
}

// Draws until the value is neither 0 nor in `taken`; 0 stands for no UID throughout this code.
uint64_t random_uid(const std::vector<uint64_t>& taken) {
  for (;;) {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != sizeof v)
      v = uint64_t(std::time(nullptr)) * 0x9E3779B97F4A7C15ull ^ uint64_t(taken.size() + 1) * 0xBF58476D1CE4E5B9ull;
    if (v && std::find(taken.begin(), taken.end(), v) == taken.end()) return v;
  }
}

// A decimal UID as a chapter id gives it; 0 when it is none.
uint64_t uid_of(const std::string& id) {
  // The largest 64-bit number has 20 digits. Refusing a leading zero leaves one spelling per UID,
  // so "7" is taken while "07" and "0" give 0.
  if (id.empty() || id.size() > 20 || id[0] == '0') return 0;
  // Twenty digits can pass 64 bits, so the sum is kept in 128: "18446744073709551616" is one above
  // the largest UID and gives 0 instead of wrapping round.
  unsigned __int128 v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + unsigned(c - '0');
  }
  return v > UINT64_MAX ? 0 : uint64_t(v);
}

}  // namespace

// Leaves `doc` untouched when there is no Chapters element to walk. One without chapters still
// sets has_chapters, with an empty list.
void read_chapters(const uint8_t* d, const layout& l, document* doc, std::string* damage) {
  edition_view v;
  if (!view_of(d, l, &v, damage)) return;
  tag_writer{doc}.number("editions", v.editions.size());
  doc->has_chapters = true;
  doc->chapters = std::move(v.chapters);
  sort_chapters(&doc->chapters);
}

// Works in three steps: settle a UID for each chapter, build the atoms, then splice them into a
// copy of the old element. `changed` turns true only after the new list proves different from the
// old.
int chapters_for(const uint8_t* d, const layout& l, const change_set& ch, ebml::bytes* out, bool* changed,
                 head_plan* plan) {
  *changed = false;
  if (!ch.has_chapters && !ch.has_toc) return 0;
  if (!flat_toc(ch)) {
    id3_set_error("cannot update: Matroska chapters are written as one edition: give \"chapters\" alone");
    return -1;
  }
  if (!ch.has_chapters) return 0;
  std::string damage;
  edition_view v;
  view_of(d, l, &v, &damage);
  if (!damage.empty()) {
    id3_set_error("cannot update: damaged file: %s", damage.c_str());
    return -1;
  }
  // view_of reads the first Chapters element and one rewrite replaces one element, so a second
  // could not be kept in step.
  if (l.count(id::chapters) > 1) {
    id3_set_error("cannot update: more than one Chapters element");
    return -1;
  }
  // The old chapters' languages by UID, and every UID taken.
  std::vector<uint64_t> taken;
  // Paired up here while chapters and languages still share their indices; the sort below works on
  // a copy.
  std::vector<std::pair<uint64_t, std::string>> language_of;
  for (size_t i = 0; i < v.chapters.size(); i++) {
    taken.push_back(uid_of(v.chapters[i].id));
    language_of.push_back({taken.back(), v.languages[i]});
  }
  // Pointers into `ch.chapters`, so sorting leaves the caller's list as it was.
  std::vector<const chapter_change*> list;
  bool dropped = false;
  for (const chapter_change& c : ch.chapters) {
    list.push_back(&c);
    dropped = dropped || !c.url.empty() || !c.subtitle.empty() || !c.pictures.empty();
  }
  // Stable, so chapters with equal starts stay in the order given. The indices of `list`, `uids`
  // and `shown` agree from here on.
  std::stable_sort(list.begin(), list.end(),
                   [](const chapter_change* a, const chapter_change* b) { return a->start_ms < b->start_ms; });
  // UIDs given by the caller are claimed first, ahead of those inherited by position. 0 marks a
  // place still open: no id given, one that is no UID, or a repeat of an earlier one.
  std::vector<uint64_t> uids;
  for (const chapter_change* c : list) {
    const uint64_t u = c->id_given ? uid_of(c->id) : 0;
    const bool free = u && std::find(uids.begin(), uids.end(), u) == uids.end();
    uids.push_back(free ? u : 0);
  }
  // A chapter given without its id takes the UID of the old chapter in its
  // place, so that a list given again reads as it was (and tags that name
  // the chapter by UID stay with it).
  std::vector<chapter> old_sorted = v.chapters;
  sort_chapters(&old_sorted);
  // With old UIDs 5 and 9 and three chapters given without ids, the first two get 5 and 9 and the
  // third stays open. An id that was given but could not be used does not inherit; it gets a
  // random UID below.
  for (size_t i = 0; i < uids.size() && i < old_sorted.size(); i++) {
    const uint64_t u = uid_of(old_sorted[i].id);
    if (!uids[i] && !list[i]->id_given && u && std::find(uids.begin(), uids.end(), u) == uids.end()) uids[i] = u;
  }
  for (uint64_t& u : uids)
    if (!u) {
      // Gathered anew for each open place, so UIDs drawn a moment ago count as taken. Old UIDs
      // count as well, even of chapters that go, so tags naming a removed chapter do not land on a
      // new one.
      std::vector<uint64_t> all = taken;
      all.insert(all.end(), uids.begin(), uids.end());
      u = random_uid(all);
    }
  std::vector<chapter> shown;
  ebml::bytes atoms;
  for (size_t i = 0; i < list.size(); i++) {
    const chapter_change& c = *list[i];
    chapter s;
    s.id = std::to_string(uids[i]);
    s.start_ms = c.start_ms;
    s.end_ms = c.end_ms;
    s.title = c.title;
    // "und" is the language code for undetermined; a chapter that keeps an old UID keeps that
    // chapter's language.
    std::string lang = "und";
    for (const auto& [u, l2] : language_of)
      if (u == uids[i] && !l2.empty()) lang = l2;
    // An element's size stands before its body, so the display is finished before the atom and the
    // atom before the list.
    ebml::bytes atom, display;
    ebml::put_uint(atom, cid::chapter_uid, uids[i]);
    // Times go back as whole milliseconds: an old start of 1,500,400 ns reads as 2 ms and would be
    // written as 2,000,000 ns.
    ebml::put_uint(atom, cid::time_start, uint64_t(c.start_ms) * 1000000);
    if (c.end_ms >= 0) ebml::put_uint(atom, cid::time_end, uint64_t(c.end_ms) * 1000000);
    ebml::put_string(display, cid::chap_string, c.title);
    ebml::put_string(display, cid::chap_language, lang);
    ebml::put_element(atom, cid::display, display);
    ebml::put_element(atoms, cid::chapter_atom, atom);
    shown.push_back(std::move(s));
  }
  // Set even when nothing is rewritten below, as the plan still has to tell what the file will
  // show.
  plan->chapters_written = true;
  plan->chapters_shown = shown;
  if (dropped)
    plan->notes.push_back("chapters: Matroska chapters are written with a start, an end and a title: URLs, "
                          "subtitles and pictures dropped");
  // Compared in the form a read shows, so a list given back as read leaves the element, and the
  // finer times in it, byte for byte.
  if (same_chapters(shown, old_sorted)) {
    plan->chapters_shown = old_sorted;
    return 0;
  }
  *changed = true;
  // The edition shown, rebuilt: its own elements but the atoms kept.
  ebml::bytes edition;
  // The edition's CRC-32 is left out because it was reckoned over the old atoms. The new atoms
  // follow the kept elements as one flat run, nested ones included.
  if (!v.editions.empty()) {
    const ebml::element& e = v.editions[v.shown];
    ebml::walker w(d, e.data(), e.end());
    ebml::element c;
    while (w.next(&c))
      if (c.id != cid::chapter_atom && c.id != ebml::id_crc32) edition.insert(edition.end(), d + c.off, d + c.end());
  } else {
    ebml::put_uint(edition, cid::edition_uid, random_uid(taken));
  }
  edition.insert(edition.end(), atoms.begin(), atoms.end());
  ebml::bytes body;
  bool crc = false;
  const ebml::element* old = l.first(id::chapters);
  if (old) {
    ebml::walker w(d, old->data(), old->end());
    ebml::element c;
    size_t index = 0;
    while (w.next(&c)) {
      if (c.id == ebml::id_crc32) {
        // Remembered here and reckoned anew over the finished body.
        crc = true;
      } else if (c.id == cid::edition_entry && index++ == v.shown) {
        // `index` advances on EditionEntry alone, so it matches `shown`. An empty list drops this
        // edition while the others are still copied.
        if (!list.empty()) ebml::put_element(body, cid::edition_entry, edition);
      } else {
        body.insert(body.end(), d + c.off, d + c.end());
      }
    }
  }
  if (v.editions.empty() && !list.empty()) ebml::put_element(body, cid::edition_entry, edition);
  out->clear();
  // The finished body is walked again because other editions may remain after the shown one went;
  // `out` stays empty only when none do.
  bool any_edition = false;
  {
    ebml::walker w(body.data(), 0, body.size());
    ebml::element c;
    while (w.next(&c)) any_edition = any_edition || c.id == cid::edition_entry;
  }
  if (!any_edition) return 0;  // no chapters left: the element goes
  if (crc) body = ebml::with_crc(body);
  // The old width of the size field is kept where the new size fits in it, so a body of the same
  // length gives an element of the same length.
  const int width = old && ebml::size_fits(body.size(), old->size_width) ? old->size_width : 1;
  ebml::put_element(*out, id::chapters, body, width);
  return 0;
}

}  // namespace mirelune::lossless::mkv
