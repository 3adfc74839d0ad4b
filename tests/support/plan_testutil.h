// Helpers of the internal tests of the formats' planners and readers: the
// file a plan makes, and one member of a document's "tag" object as text.
#ifndef MIRELUNE_PLAN_TESTUTIL_H
#define MIRELUNE_PLAN_TESTUTIL_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lossless.h"
#include "testutil.h"

namespace plantest {

// The file a plan makes of `img`: the head, the kept range, the trailer.
inline testutil::bytes applied(const testutil::bytes& img,
                               const mirelune::lossless::head_plan& p) {
  testutil::bytes out(p.head.begin(), p.head.end());
  out.insert(out.end(), img.begin() + long(p.keep_from), img.begin() + long(p.keep_to));
  out.insert(out.end(), p.trailer.begin(), p.trailer.end());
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
// sanitizer build catches any read past its end; the reader's result must
// be 0.
inline mirelune::lossless::document read_with(
    int (*read)(const uint8_t*, uint64_t, mirelune::lossless::document*, int), const testutil::bytes& img) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(img.size() ? img.size() : 1));
  if (!img.empty()) std::memcpy(copy, img.data(), img.size());
  mirelune::lossless::document doc;
  EXPECT_EQ(read(copy, img.size(), &doc, -1), 0) << id3_last_error();
  std::free(copy);
  return doc;
}

// A format's planner over an exactly sized heap copy of `img`: its result.
inline int plan_with(int (*plan)(const uint8_t*, uint64_t, const mirelune::lossless::change_set&,
                                 mirelune::lossless::head_plan*),
                     const testutil::bytes& img, const mirelune::lossless::change_set& cs,
                     mirelune::lossless::head_plan* out) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(img.size() ? img.size() : 1));
  if (!img.empty()) std::memcpy(copy, img.data(), img.size());
  const int rc = plan(copy, img.size(), cs, out);
  std::free(copy);
  return rc;
}

// The values of a common key, {"(absent)"} when the document lacks it.
inline std::vector<std::string> values_of(const mirelune::lossless::document& d, const std::string& key) {
  for (const mirelune::lossless::field& f : d.tags)
    if (f.key == key) return f.values;
  return {"(absent)"};
}

}  // namespace plantest

#endif  // MIRELUNE_PLAN_TESTUTIL_H
