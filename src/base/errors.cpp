// The thread's message: id3_set_error, id3_has_error, id3_clear_error and
// id3_last_error. One message per thread, kept until the next call that sets
// or clears it; setting it allocates nothing, so a failed allocation can
// still be reported.

#include <cstdarg>
#include <cstdio>

#include "base/errors.h"
#include "mirelune_id3.h"

namespace {

thread_local char g_err[512];

}  // namespace

// ---- the message ------------------------------------------------------------

void id3_set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (std::vsnprintf(g_err, sizeof g_err, fmt, ap) < 0) g_err[0] = '\0';
  va_end(ap);
}

int id3_has_error(void) { return g_err[0] != '\0'; }

void id3_clear_error(void) { g_err[0] = '\0'; }

const char* id3_last_error(void) { return g_err; }
