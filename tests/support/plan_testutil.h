// Helpers of the internal tests of the formats' planners and readers: the
// file a plan makes, and one member of a document's "tag" object as text.
#ifndef MIRELUNE_PLAN_TESTUTIL_H
#define MIRELUNE_PLAN_TESTUTIL_H

#include <string>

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

}  // namespace plantest

#endif  // MIRELUNE_PLAN_TESTUTIL_H
