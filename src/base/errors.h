// The calling thread's message and the edge of the C interface. Never
// installed.
//
// Every exported function that may meet an exception runs its body through
// at_edge(), once, at its edge: memory running out is a failed call with
// "oom", anything else thrown one with "internal error", and no exception
// ever unwinds into a C caller.
#ifndef MIRELUNE_BASE_ERRORS_H
#define MIRELUNE_BASE_ERRORS_H

#include <new>

#include "mirelune_id3.h"

namespace mirelune {

template <class R, class F>
R at_edge(R failed, F&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    id3_set_error("oom");
  } catch (...) {
    id3_set_error("internal error");
  }
  return failed;
}

}  // namespace mirelune

#endif  // MIRELUNE_BASE_ERRORS_H
