/*
 * Stands in for libc's sleep() in test processes: the driver's whole-second
 * pauses are reported to the test host and return at once. Linked into the
 * test executables ahead of libc, so the plug-in's sleep() resolves here.
 */
#include "pause_recorder.h"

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
