/* Interposed allocator for the allocation-failure sweep. Linked into that
 * one test program ahead of the C library, so every malloc of the program,
 * of the library under test and of the C library itself comes here first.
 * Real work is forwarded to the C library's own entry points, which need
 * no lookup (a dlsym lookup could itself allocate). */
#include "alloc_hook.h"

#include <errno.h>
#include <stdint.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);

/* Only the arming thread is counted; thread-local state needs no lock. */
static __thread int armed;
static __thread unsigned long seen, failed, fail_at;
static __thread int persistent;

/* Blocks handed out while armed: an open-addressing set of addresses,
 * static so that tracking never allocates. Only the armed thread touches
 * it, and one thread arms at a time. */
#define SLOTS (1u << 16)
static void* live[SLOTS];
static size_t live_count;
static int overflow;
static void* const tombstone = (void*)1;

static size_t slot_of(void* p) {
  uintptr_t h = (uintptr_t)p;
  h ^= h >> 17;
  h *= 0x9e3779b97f4a7c15u;
  return (size_t)(h >> 48) & (SLOTS - 1);
}

static void remember(void* p) {
  size_t i = slot_of(p);
  for (size_t n = 0; n < SLOTS; n++, i = (i + 1) & (SLOTS - 1)) {
    if (live[i] == NULL || live[i] == tombstone) {
      live[i] = p;
      live_count++;
      return;
    }
  }
  overflow = 1;
}

static void forget(void* p) {
  size_t i = slot_of(p);
  for (size_t n = 0; n < SLOTS; n++, i = (i + 1) & (SLOTS - 1)) {
    if (live[i] == NULL) return;
    if (live[i] == p) {
      live[i] = tombstone;
      live_count--;
      return;
    }
  }
}

/* Counts one allocation; 1 when it is to fail. */
static int should_fail(void) {
  if (!armed) return 0;
  seen++;
  if (fail_at && (seen == fail_at || (persistent && seen > fail_at))) {
    failed++;
    return 1;
  }
  return 0;
}

void* malloc(size_t n) {
  if (should_fail()) {
    errno = ENOMEM;
    return NULL;
  }
  void* p = __libc_malloc(n);
  if (armed && p) remember(p);
  return p;
}

void* calloc(size_t count, size_t size) {
  if (should_fail()) {
    errno = ENOMEM;
    return NULL;
  }
  void* p = __libc_calloc(count, size);
  if (armed && p) remember(p);
  return p;
}

void* realloc(void* old, size_t n) {
  if (old && n == 0) { /* a free in disguise */
    if (armed) forget(old);
    return __libc_realloc(old, n);
  }
  if (should_fail()) {
    errno = ENOMEM;
    return NULL;
  }
  void* p = __libc_realloc(old, n);
  if (armed && p) {
    if (old) forget(old);
    remember(p);
  }
  return p;
}

void free(void* p) {
  if (!p) return;
  if (armed) forget(p);
  __libc_free(p);
}

void alloc_hook_arm(unsigned long k, int keep_failing) {
  for (size_t i = 0; i < SLOTS; i++) live[i] = NULL;
  live_count = 0;
  overflow = 0;
  seen = failed = 0;
  fail_at = k;
  persistent = keep_failing;
  armed = 1;
}

size_t alloc_hook_disarm(void) {
  armed = 0;
  return live_count;
}

unsigned long alloc_hook_count(void) { return seen; }
unsigned long alloc_hook_failures(void) { return failed; }
int alloc_hook_overflowed(void) { return overflow; }
