/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Stands in for two libc functions in test processes. Linked into the test
 * executables ahead of libc, so the plug-in's calls resolve here:
 *  - sleep(): the driver's whole-second pauses are reported to the test host
 *    and return at once;
 *  - calloc(): counted when its size is the one armed, then libc's.
 */
#include "alloc_counter.h"
#include "pause_recorder.h"

#include <stdatomic.h>
#include <stddef.h>

static pause_hook current_hook;
static void *current_ctx;

void pause_recorder_set_hook(pause_hook hook, void *ctx)
{
    current_hook = hook;
    current_ctx = ctx;
}

__attribute__((visibility("default"))) unsigned int sleep(unsigned int seconds)
{
    pause_hook hook = current_hook;
    if (hook)
        hook(seconds, current_ctx);
    return 0;
}

static atomic_ulong armed_size;
static atomic_ulong armed_count;

void alloc_counter_arm(unsigned long size)
{
    atomic_store(&armed_count, 0);
    atomic_store(&armed_size, size);
}

unsigned long alloc_counter_disarm(void)
{
    atomic_store(&armed_size, 0);
    return atomic_exchange(&armed_count, 0);
}

extern void *__libc_calloc(size_t n, size_t size);

__attribute__((visibility("default"))) void *calloc(size_t n, size_t size)
{
    unsigned long armed = atomic_load(&armed_size);
    if (armed != 0 && n * size == armed)
        atomic_fetch_add(&armed_count, 1);
    return __libc_calloc(n, size);
}
