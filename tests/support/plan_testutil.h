// Helpers of the internal tests of the formats' planners and readers: the
// file a plan makes, one member of a document's "tag" object as text, a
// reader or planner run over an exact copy, one key's values, one-key
// changes.
#ifndef MIRELUNE_PLAN_TESTUTIL_H
#define MIRELUNE_PLAN_TESTUTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/document.h"
#include "testutil.h"
#include "mirelune_id3.h"

namespace plantest {

// The file a plan makes of `img`: the head, the kept range, the trailer,
// each with its kept spans taken from `img`.
inline testutil::bytes applied(const testutil::bytes& img,
                               const mirelune::lossless::head_plan& p) {
  testutil::bytes out;
  auto put = [&](uint64_t, uint64_t n, const uint8_t* b, uint64_t from) {
    const uint8_t* src = b ? b : img.data() + from;
    out.insert(out.end(), src, src + n);
  };
  mirelune::each_piece(p.head.data(), mirelune::lossless::head_size(p), p.kept.data(), p.kept.size(), put);
  out.insert(out.end(), img.begin() + long(p.keep_from), img.begin() + long(p.keep_to));
  mirelune::each_piece(p.trailer.data(), mirelune::lossless::trailer_size(p), p.trailer_kept.data(),
                       p.trailer_kept.size(), put);
  return out;
}

// The "tag" member `name` as text ("true"/"false" for a flag), or `none`.
inline std::string member(const mirelune::lossless::document& d, const std::string& name,
                          const std::string& none = "(none)") {
  using mirelune::lossless::tag_member;
  for (const tag_member& m : d.tag) {
    if (m.name != name) continue;
    if (m.k == tag_member::kind::number) return std::to_string(m.number);
    if (m.k == tag_member::kind::flag) return m.flag ? "true" : "false";
    return m.text;
  }
  return none;
}

// A format's reader over an exactly sized heap copy of `img`, so that a
// sanitizer build catches any read past the given length; its result in
// *rc_out, else checked to be 0.
using read_fn = int (*)(const uint8_t*, uint64_t, mirelune::lossless::document*, int);
using plan_fn = int (*)(const uint8_t*, uint64_t, const mirelune::lossless::change_set&,
                        mirelune::lossless::head_plan*);
inline mirelune::lossless::document read_copy(read_fn read, const testutil::bytes& img,
                                              int* rc_out = nullptr, int want_picture = -1) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(img.size() ? img.size() : 1));
  if (!img.empty()) std::memcpy(copy, img.data(), img.size());
  mirelune::lossless::document doc;
  const int rc = read(copy, img.size(), &doc, want_picture);
  std::free(copy);
  if (rc_out) *rc_out = rc;
  else EXPECT_EQ(rc, 0) << id3_last_error();
  return doc;
}
// The same for a format's planner.
inline int plan_copy(plan_fn plan, const testutil::bytes& img,
                     const mirelune::lossless::change_set& cs, mirelune::lossless::head_plan* out) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(img.size() ? img.size() : 1));
  if (!img.empty()) std::memcpy(copy, img.data(), img.size());
  const int rc = plan(copy, img.size(), cs, out);
  std::free(copy);
  return rc;
}

// The values of `key` in a field list, or {"(absent)"}.
inline std::vector<std::string> values(const std::vector<mirelune::lossless::field>& fs,
                                       const std::string& key) {
  for (const auto& f : fs)
    if (f.key == key) return f.values;
  return {"(absent)"};
}

// The same for a document's common keys.
inline std::vector<std::string> values(const mirelune::lossless::document& d, const std::string& key) {
  return values(d.tags, key);
}

// A changes object that sets one common key, or removes it.
inline mirelune::lossless::change_set set_tag(const std::string& key, std::vector<std::string> vals) {
  mirelune::lossless::change_set cs;
  mirelune::lossless::field_change c;
  c.key = key;
  c.values = std::move(vals);
  cs.tags.push_back(c);
  return cs;
}
inline mirelune::lossless::change_set set_title(const std::string& title) { return set_tag("title", {title}); }
inline mirelune::lossless::change_set remove_tag(const std::string& key) {
  mirelune::lossless::change_set cs;
  mirelune::lossless::field_change c;
  c.key = key;
  c.remove = true;
  cs.tags.push_back(c);
  return cs;
}

}  // namespace plantest

#endif  // MIRELUNE_PLAN_TESTUTIL_H
