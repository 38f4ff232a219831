/* SPDX-License-Identifier: LGPL-3.0-or-later */
#ifndef PAUSE_RECORDER_H
#define PAUSE_RECORDER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*pause_hook)(unsigned int seconds, void *ctx);
__attribute__((visibility("default"))) void pause_recorder_set_hook(pause_hook hook, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
