// The document of the lossless family: its field finders and the chapter
// comparisons.

#include <yyjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "base/codepage.h"
#include "base/text.h"
#include "base/bytes.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "model/vocabulary.h"
#include "mirelune_id3.h"

namespace mirelune::lossless {

// ---- chapters -----------------------------------------------------------------

void sort_chapters(std::vector<chapter>* list) {
  std::stable_sort(list->begin(), list->end(),
                   [](const chapter& a, const chapter& b) { return a.start_ms < b.start_ms; });
}

// Compares only the ids the entry lists and their order; its own id, title and `ordered` flag have
// no say in the answer.
bool flat_toc(const change_set& ch) {
  if (ch.toc.empty()) return true;
  if (ch.toc.size() != 1 || !ch.toc[0].top_level || ch.toc[0].children.size() != ch.chapters.size()) return false;
  // Pointers are sorted rather than the chapters, so the const change set keeps its given order
  // and no picture data is copied.
  std::vector<const chapter_change*> list;
  for (const chapter_change& c : ch.chapters) list.push_back(&c);
  // The same order as sort_chapters, ties included. Chapters given as b at 5000 and a at 0 match
  // children {a, b}, not {b, a}.
  std::stable_sort(list.begin(), list.end(),
                   [](const chapter_change* a, const chapter_change* b) { return a->start_ms < b->start_ms; });
  for (size_t i = 0; i < list.size(); i++)
    if (list[i]->id != ch.toc[0].children[i]) return false;
  return true;
}

bool same_chapters(const std::vector<chapter>& a, const std::vector<chapter>& b) {
  if (a.size() != b.size()) return false;
  // Compares place by place, which the size check above makes possible: the same chapters in
  // another order count as different.
  for (size_t i = 0; i < a.size(); i++) {
    const chapter &x = a[i], &y = b[i];
    if (x.id != y.id || x.start_ms != y.start_ms || x.end_ms != y.end_ms || x.title != y.title ||
        x.url != y.url || x.subtitle != y.subtitle || x.pictures.size() != y.pictures.size())
      return false;
    for (size_t j = 0; j < x.pictures.size(); j++) {
      const picture_info &p = x.pictures[j], &q = y.pictures[j];
      if (p.type != q.type || p.mime != q.mime || p.description != q.description || p.bytes != q.bytes)
        return false;
    }
  }
  return true;
}

bool same_toc(const std::vector<toc_entry>& a, const std::vector<toc_entry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].id != b[i].id || a[i].top_level != b[i].top_level || a[i].ordered != b[i].ordered ||
        a[i].children != b[i].children || a[i].title != b[i].title)
      return false;
  return true;
}

bool same_synced(const std::vector<synced_text>& a, const std::vector<synced_text>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const synced_text &x = a[i], &y = b[i];
    // The timestamp format is compared before the lines, so the raw times below are in the same
    // unit.
    if (x.lang != y.lang || x.description != y.description || x.content_type != y.content_type ||
        x.timestamp_format != y.timestamp_format || x.lines.size() != y.lines.size())
      return false;
    for (size_t j = 0; j < x.lines.size(); j++)
      if (x.lines[j].time != y.lines[j].time || x.lines[j].text != y.lines[j].text) return false;
  }
  return true;
}

// ---- the document ----------------------------------------------------------

namespace {
// Cut to 32 bits, so two keys can share a hash: a match has to be confirmed on the key itself.
uint32_t key_hash(std::string_view key) { return uint32_t(std::hash<std::string_view>{}(key)); }
}  // namespace

field_finder::field_finder(const std::vector<field>& list) : list_(&list) {
  // A power of two, so that `size - 1` works as a mask, and at least twice the list: 20 fields go
  // from 16 through 32 to 64 slots. The add calls below therefore never grow the table.
  size_t n = 16;
  while (n < list.size() * 2) n *= 2;
  slots_.resize(n);
  for (size_t i = 0; i < list.size(); i++) {
    const uint32_t h = key_hash(list[i].key);
    const size_t at = lookup(list[i].key, h);
    // A slot already taken means an earlier field has this key, and that one stays the one found.
    if (slots_[at].pos == 0) add(at, h, i);
  }
}

size_t field_finder::lookup(std::string_view key, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  // Linear probing that wraps at the table's end. The loop has no bound of its own: it ends
  // because add keeps at least half the slots empty.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    // Slots are never cleared, so the first empty one on the path proves the key absent.
    if (s.pos == 0 || (s.hash == hash && (*list_)[s.pos - 1].key == key)) return i;
  }
}

void field_finder::add(size_t at, uint32_t hash, size_t pos) {
  // Counts the entry about to go in: with 16 slots the eighth still fits (16 > 16 is false), the
  // ninth (18 > 16) doubles the table to 32.
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<slot> old(slots_.size() * 2);
    // After the swap `slots_` is the larger, empty table and `old` holds the entries to place
    // again.
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const slot& s : old) {
      if (s.pos == 0) continue;
      // The stored hash is enough here: the entries' keys are distinct, so only a free slot is
      // sought and no key is read.
      size_t i = s.hash & mask;
      while (slots_[i].pos != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
    // The caller's `at` was a place in the smaller table, so the new key's slot is searched again
    // under the new mask.
    at = hash & mask;
    while (slots_[at].pos != 0) at = (at + 1) & mask;
  }
  slots_[at] = slot{hash, uint32_t(pos + 1)};
  used_++;
}

const field* field_finder::find(std::string_view key) const {
  const slot& s = slots_[lookup(key, key_hash(key))];
  return s.pos == 0 ? nullptr : &(*list_)[s.pos - 1];
}

// The reference points into the vector, so a later call that appends a field may invalidate it.
field& field_index::at(std::string_view key) {
  const uint32_t h = key_hash(key);
  const size_t i = lookup(key, h);
  if (slots_[i].pos != 0) return (*fields_)[slots_[i].pos - 1];
  fields_->push_back(field{});
  fields_->back().key.assign(key);
  // Appending changed the list but not the slots, so `i` is still the empty slot lookup found.
  add(i, h, fields_->size() - 1);
  return fields_->back();
}

void tag_writer::text(const char* name, std::string value) const {
  tag_member m;
  m.name = name;
  m.text = std::move(value);
  doc->tag.push_back(std::move(m));
}

void tag_writer::number(const char* name, uint64_t value) const {
  tag_member m;
  m.name = name;
  m.k = tag_member::kind::number;
  m.number = value;
  doc->tag.push_back(std::move(m));
}

void tag_writer::flag(const char* name, bool value) const {
  tag_member m;
  m.name = name;
  m.k = tag_member::kind::flag;
  m.flag = value;
  doc->tag.push_back(std::move(m));
}

// The lists of `to` are replaced, not appended to, while its format, tag members and audio stay
// its own.
void take_contents(document&& from, document* to) {
  to->tags = std::move(from.tags);
  to->native = std::move(from.native);
  to->pictures = std::move(from.pictures);
  to->has_chapters = from.has_chapters;
  to->chapters = std::move(from.chapters);
  to->toc = std::move(from.toc);
  to->synced_lyrics = std::move(from.synced_lyrics);
}

}  // namespace mirelune::lossless
