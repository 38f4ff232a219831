/* SPDX-License-Identifier: LGPL-3.0-or-later */
#ifndef PAUSE_RECORDER_H
#define PAUSE_RECORDER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Called with the length of each sleep on the monotonic clock that the
 * hook's thread makes (the driver's pauses are slept in steps). */
typedef void (*pause_hook)(long long ns, void *ctx);

/* Makes time virtual on the calling thread, from the real time of now (a
 * null hook: real again). */
__attribute__((visibility("default"))) void pause_recorder_set_hook(pause_hook hook, void *ctx);

/* Moves the calling thread's virtual clock on, as a simulated SDK's wait
 * that passed no real time would have. */
__attribute__((visibility("default"))) void pause_recorder_advance(long long ns);

#ifdef __cplusplus
}
#endif

#endif
