/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Control interface of the simulated kvt35 sensor (the stand-in libkvtapi).
 *
 * The simulator exports the SDK of sdk/kvtapi.h plus these kvtsim_* functions,
 * which only test hosts call. Out-of-process hosts script it with environment
 * variables instead:
 *   KVTSIM_SCENARIO    path of a scenario file, loaded when the library loads; a missing
 *                      or malformed file prints "kvtsim: FILE:LINE: message" on
 *                      standard error and aborts the process.
 *   KVTSIM_TIME_SCALE  factor applied to every wait (1 = real time, 0 = none,
 *                      0.01 = a hundred times faster). Default 1.
 *   KVTSIM_RECORD      path of a file to which every line of the call record
 *                      (see below) is appended as well; a failed write aborts.
 *   KVTSIM_REPLAY      path of a session written by the recording libkvtapi
 *                      (recorder/; the format in session/), replayed instead
 *                      of any scenario (see Replay below); loaded when the
 *                      library loads, refused like a scenario
 *                      ("kvtsim: FILE:LINE: message", abort).
 *
 * Scenario language: one directive per line, '#' starts a comment, blank lines
 * are ignored. Settings (any order, each at most once is not required: the
 * last one wins):
 *   devices N             KT_GetDeviceCount returns N (default 1; negative = failure)
 *   devices_file PATH     KT_GetDeviceCount returns the number written in the file
 *                         PATH (no spaces), read at every call: a test plugs the
 *                         sensor in and out by writing it while a host runs. A
 *                         file that cannot be read or holds no number: N of devices
 *   init CODE             KT_Init returns CODE (default 0)
 *   open CODE [HANDLE]    KT_OpenDevice returns CODE and writes HANDLE (default 0 1)
 *   imageinfo CODE [sizes] KT_GetImageInfo returns CODE (default 0); with "sizes" it
 *                         writes the size even when CODE is not 0
 *   size W H              image size KT_GetImageInfo reports (default 192 192)
 *   feature_size N        length KT_Extract reports (default 512)
 *   template_size N       length KT_GenTemplateWithImage reports (default 640)
 *   same_finger CODE      KT_GenTemplateWithImage returns CODE when its three
 *                         images are not of one finger (default: no check)
 * Events, consumed in order:
 *   press FINGER [after N timeouts | after MS ms]
 *                         KT_GetImage delivers an image of FINGER, after N calls
 *                         that time out (each waits its whole wait), or once MS
 *                         (scaled) have passed since the first call waiting for it
 *   error CODE            the next KT_GetImage returns CODE after no wait
 *   bmp_fail CODE         the next KT_RawToBMP returns CODE and writes nothing
 *   extract_fail CODE     the next KT_Extract returns CODE
 *   gen_fail CODE         the next KT_GenTemplateWithImage returns CODE
 * With no press or error pending, KT_GetImage waits its whole wait and returns
 * -107. bmp_fail, extract_fail and gen_fail each wait in a queue of their own and
 * apply to the next call of their function, whatever presses come between.
 *
 * Hostile answers: what a misbehaving vendor library could report. The lengths
 * are only reported; what is written into the caller's buffers stays within
 * the sizes of kvtapi.h. Together with the settings above (any int for size,
 * feature_size and template_size; any code for devices, init, open, imageinfo,
 * error, bmp_fail, extract_fail, gen_fail) every answer of every call can lie:
 *   image_len N           length KT_GetImage reports with an image (default the
 *                         true one: width * height, 0 when that is no valid size)
 *   bmp_len N             length a successful KT_RawToBMP reports (default the
 *                         true one: width * height + 1078)
 *   verify_fail CODE      event: the next KT_Verify returns CODE, match or not,
 *                         and writes no score (a queue like bmp_fail's)
 *   late MS               every KT_GetImage returns MS (virtual, so scaled) later
 *                         than it would: a wait the SDK does not honour. The
 *                         extra time is not counted by "press ... after MS ms"
 *                         (default 0; negative is an error)
 *   verify_ms MS          every KT_Verify takes MS (virtual, so scaled) before it
 *                         answers: a slow comparison (default 0; negative is an
 *                         error)
 *   close CODE            KT_CloseDevice returns CODE (default 0)
 *   free CODE             KT_Free returns CODE (default 0)
 * Time is virtual: a call that times out consumes its whole wait, so "after 1200
 * ms" with waits of 500 ms gives two timeouts and then the image; the real time
 * slept is the virtual time multiplied by KVTSIM_TIME_SCALE.
 *
 * Fingers give real data: raw images derived from the finger's name and its
 * press count (two presses differ but match); KT_RawToBMP writes a valid 8-bit
 * BMP; KT_Extract derives the feature from the BMP's pixels; the template
 * comes from the three BMPs; KT_Verify returns 0 exactly when template and
 * feature come from the same finger.
 */
#ifndef KVTSIM_H
#define KVTSIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the default scenario; clears the event queues and the call record. */
void kvtsim_reset(void);

/* Replace the scenario with `text` (or the file at `path`). 0 on success; -1
 * with "LINE: message" (or "PATH:LINE: message") in `err` on failure, in which
 * case the scenario is left as it was. */
int kvtsim_load_string(const char *text, char *err, size_t errlen);
int kvtsim_load_file(const char *path, char *err, size_t errlen);

void kvtsim_set_time_scale(double scale);

/* The call record: one line per SDK call, "NAME(ARGS) = RET", for example
 * "KT_GetImage(1, 500) = -107". */
size_t kvtsim_call_count(void);
const char *kvtsim_call_at(size_t i); /* valid until the next reset or clear */
void kvtsim_clear_calls(void);

/* The value that each KT_GetImage found in its length cell when it was
 * called (INT_MIN for a null cell), in call order, cleared with the call
 * record: copies up to `max` of them into `out` and returns how many calls
 * there were. */
size_t kvtsim_image_len_cells(int *out, size_t max);

/* Called with each record line, on the calling thread, just before the SDK
 * function returns: a test may act (e.g. request a stop) at that moment. */
typedef void (*kvtsim_call_hook)(const char *line, void *ctx);
void kvtsim_set_call_hook(kvtsim_call_hook hook, void *ctx);

/* Events not yet consumed. */
size_t kvtsim_pending_events(void);

/* Replay: each SDK call is held against the session's next recorded call (name
 * and input arguments). One that matches gets the recorded return value and
 * out-values (a failed call's too, as recorded) after the recorded duration
 * times the time scale, and its buffer gets the recorded bytes (a content
 * session) or a fixed pattern of the recorded length. The duration is at most
 * the call's wait for KT_GetImage and 2 s for any other call; the bytes stay
 * within the buffer the caller has by replay's answers (the raw image by the
 * size KT_GetImageInfo last handed out, whatever it returned), and a session
 * that would write past it is refused at load. The first call that does not
 * match, or one past the session's end, fails with -1, as does every call
 * after it, and prints once
 *   kvtsim: replay NAME.session: call 17: recorded KT_GetImage(1, 1000), driver called KT_Extract(192, 192)
 * The call record goes on as with a scenario. kvtsim_reset ends a replay. */

/* Replays the session at `path`: 0, or -1 with "PATH:LINE: message" (or
 * "PATH: cannot read: ...") in `err`, before any call is answered; a refused
 * session changes nothing. */
int kvtsim_replay_file(const char *path, char *err, size_t errlen);

/* 0 when the driver made every recorded call and no other; -1 with the
 * divergence, or with the calls left over, in `msg`. */
int kvtsim_replay_check(char *msg, size_t len);

/* Called with a session's mark ("stop": the recording host requested a stop
 * there) when the call it follows returns, after the call hook, on the calling
 * thread: the replaying host requests the stop at that moment. */
typedef void (*kvtsim_mark_hook)(const char *mark, void *ctx);
void kvtsim_set_mark_hook(kvtsim_mark_hook hook, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
