/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Stands in for three libc functions in test processes. Linked into the test
 * executables ahead of libc, so the plug-in's calls resolve here:
 *  - clock_nanosleep() and clock_gettime() on the monotonic clock: on the
 *    thread that set a hook, time is virtual. Its monotonic clock stands
 *    still but for its sleeps, each of which returns at once, is reported to
 *    the hook and moves the clock on by its length: the driver's pauses and
 *    steps cost no real time, the driver still sees them pass, and what it
 *    sees does not depend on the machine's load. Other threads (a test's
 *    stopper, a benchmark) sleep and read the clock as usual;
 *  - calloc(): counted when its size is the one armed, then libc's.
 */
#include "alloc_counter.h"
#include "pause_recorder.h"

#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static _Thread_local pause_hook current_hook;
static _Thread_local void *current_ctx;
static _Thread_local long long virtual_ns; /* the thread's monotonic clock, when virtual */

static int real_clock_gettime(clockid_t id, struct timespec *ts);
static long long ns_of(const struct timespec *ts);

void pause_recorder_set_hook(pause_hook hook, void *ctx)
{
    struct timespec now;
    real_clock_gettime(CLOCK_MONOTONIC, &now);
    current_hook = hook;
    current_ctx = ctx;
    virtual_ns = ns_of(&now);
}

void pause_recorder_advance(long long ns)
{
    if (current_hook && ns > 0)
        virtual_ns += ns;
}

/* The kernel's own calls: libc's would come back here. */
static int real_clock_gettime(clockid_t id, struct timespec *ts)
{
    return (int)syscall(SYS_clock_gettime, id, ts);
}

static long long ns_of(const struct timespec *ts)
{
    return (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec *ts)
{
    int ret = real_clock_gettime(id, ts);
    if (ret == 0 && id == CLOCK_MONOTONIC && current_hook) {
        ts->tv_sec = (time_t)(virtual_ns / 1000000000LL);
        ts->tv_nsec = (long)(virtual_ns % 1000000000LL);
    }
    return ret;
}

__attribute__((visibility("default"))) int
clock_nanosleep(clockid_t id, int flags, const struct timespec *req, struct timespec *rem)
{
    pause_hook hook = current_hook;
    if (id != CLOCK_MONOTONIC || !hook) {
        if (syscall(SYS_clock_nanosleep, id, flags, req, rem) == 0)
            return 0;
        return errno;
    }
    long long ns = ns_of(req);
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        ns -= ns_of(&now);
    }
    if (ns > 0) {
        virtual_ns += ns;
        hook(ns, current_ctx);
    }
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
