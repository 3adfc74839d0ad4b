/* Test-only allocation hook: a shared object that interposes malloc,
 * calloc, realloc and free for the one test program linked with it. While
 * armed on a thread, it counts that thread's allocations, makes the k-th
 * fail (or every one from the k-th on), and remembers the blocks handed
 * out, so that the blocks still live at disarming are the leaks. */
#ifndef MIRELUNE_ALLOC_HOOK_H
#define MIRELUNE_ALLOC_HOOK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts counting on the calling thread. Allocation number `fail_at`
 * (from 1) fails, and with `persistent` every later one too; 0 fails none. */
void alloc_hook_arm(unsigned long fail_at, int persistent);

/* Stops counting. Returns how many blocks allocated while armed are still
 * live (leaked, unless the caller keeps them on purpose). */
size_t alloc_hook_disarm(void);

/* Allocations seen since arming, the failed ones included. */
unsigned long alloc_hook_count(void);

/* How many allocations were made to fail since arming. */
unsigned long alloc_hook_failures(void);

/* 1 when more blocks were live at once than the hook can track; the leak
 * count is then unreliable. */
int alloc_hook_overflowed(void);

#ifdef __cplusplus
}
#endif

#endif
