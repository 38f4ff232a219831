/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The recording libkvtapi: a library with the SDK's file name and exports
 * (sdk/kvtapi.h) that forwards every call unchanged to the real library and
 * writes each one to a session file (format in session/session.h and docs/sessions.md).
 * Put its folder in front of the SDK's with LD_LIBRARY_PATH. Environment:
 *   KVTREC_LIBRARY  path of the real libkvtapi.so (the vendor's, or the
 *                   simulator); default the driver's SDK folder's one
 *   KVTREC_SESSION  path of the session file to write ("%p" becomes the
 *                   process id); unset: calls are forwarded, nothing written
 *   KVTREC_CONTENT  1: the session also holds the bytes of the images, BMPs,
 *                   features and templates the calls wrote (a new file of
 *                   mode 0600, renamed into place)
 * A session that cannot be written changes nothing the caller sees: it is
 * reported once on standard error and the calls go on being forwarded.
 */
#ifndef KVTREC_H
#define KVTREC_H

#ifdef __cplusplus
extern "C" {
#endif

/* For a recording host: marks a moment the SDK cannot see. "stop": the host
 * asked the driver to stop now. The mark stands after the record of the call
 * in progress (or of the last one made), so that a replay requests the stop
 * when that call returns. 0 when written or queued, -1 for an unknown mark or
 * when no session is written. Hosts find it with dlsym(RTLD_DEFAULT,
 * "kvtrec_mark"): present only when the recorder is loaded. */
int kvtrec_mark(const char *mark);

#ifdef __cplusplus
}
#endif

#endif
