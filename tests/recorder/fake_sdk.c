/* SPDX-License-Identifier: LGPL-3.0-or-later */
/* A vendor library for the recorder's tests: fixed answers, exports that
 * call others of its own (as a vendor library may), on the caller's thread
 * and on a worker thread of its own, and a KT_GetImage that can be held until
 * the test lets it go. Built three times (CMakeLists.txt): as it is, with the
 * soname libkvtapi.so, and with FAKE_STATIC_TLS_BYTES of initial-exec TLS. */
#include "kvtapi.h"

#include <pthread.h>
#include <string.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int inits, closes, held, released;

#ifdef FAKE_STATIC_TLS_BYTES
/* What makes a library need room in the static TLS block when it is loaded. */
static __thread char tls[FAKE_STATIC_TLS_BYTES] __attribute__((tls_model("initial-exec")));
#endif

/* KT_GetImage with this wait blocks until fake_release(). */
#define FAKE_HOLD_MS 424242

FAKE_EXPORT int KT_GetDeviceCount(void)
{
    return 1;
}

FAKE_EXPORT int KT_Init(void)
{
#ifdef FAKE_STATIC_TLS_BYTES
    tls[0]++;
#endif
    pthread_mutex_lock(&mu);
    inits++;
    pthread_mutex_unlock(&mu);
    return 0;
}

/* Opens through its own KT_Init. */
FAKE_EXPORT int KT_OpenDevice(int index, int *hDev)
{
    if (KT_Init() != 0)
        return -1;
    *hDev = 7 + index;
    return 0;
}

FAKE_EXPORT int KT_GetImageInfo(int *width, int *height)
{
    *width = 4;
    *height = 2;
    return 0;
}

FAKE_EXPORT int KT_GetImage(int hDev, int waitMs, unsigned char *raw, int *len)
{
    (void)hDev;
    if (waitMs == FAKE_HOLD_MS) {
        pthread_mutex_lock(&mu);
        held = 1;
        pthread_cond_broadcast(&cv);
        while (!released)
            pthread_cond_wait(&cv, &mu);
        pthread_mutex_unlock(&mu);
    }
    if (waitMs == 0)
        return KT_ERR_NO_FINGER;
    for (int i = 0; i < 8; i++)
        raw[i] = (unsigned char)(0xa0 + i);
    *len = 8;
    return 0;
}

FAKE_EXPORT int KT_RawToBMP(unsigned char *raw, int width, int height, unsigned char *bmp, int *len)
{
    memset(bmp, 0x42, 1078);
    memcpy(bmp + 1078, raw, (size_t)width * (size_t)height);
    *len = width * height + 1078;
    return 0;
}

FAKE_EXPORT int KT_Extract(unsigned char *bmp, int width, int height, unsigned char *feature,
                           int *len)
{
    (void)bmp;
    (void)width;
    (void)height;
    memcpy(feature, "feat", 4);
    *len = 4;
    return 0;
}

FAKE_EXPORT int KT_GenTemplateWithImage(unsigned char **bmps, int count, int width, int height,
                                        unsigned char *tmpl, int *len)
{
    (void)bmps;
    (void)width;
    (void)height;
    memcpy(tmpl, "tmpl!", 5);
    *len = 5;
    return count == 3 ? 0 : 4;
}

FAKE_EXPORT int KT_Verify(unsigned char *tmpl, unsigned char *feature, int *score)
{
    (void)tmpl;
    (void)feature;
    if (score)
        *score = 77;
    return 1;
}

FAKE_EXPORT int KT_CloseDevice(int hDev)
{
    pthread_mutex_lock(&mu);
    closes++;
    pthread_mutex_unlock(&mu);
    return hDev == 7 ? 0 : -9;
}

static void *close_on_worker(void *arg)
{
    (void)arg;
    KT_CloseDevice(7);
    return NULL;
}

/* Closes what is still open through its own KT_CloseDevice, on a thread of
 * its own. */
FAKE_EXPORT int KT_Free(void)
{
    pthread_t worker;
    if (pthread_create(&worker, NULL, close_on_worker, NULL) != 0)
        return -1;
    pthread_join(worker, NULL);
    return 0;
}

/* ---- for the tests */

FAKE_EXPORT int fake_init_count(void)
{
    pthread_mutex_lock(&mu);
    int n = inits;
    pthread_mutex_unlock(&mu);
    return n;
}

FAKE_EXPORT int fake_close_count(void)
{
    pthread_mutex_lock(&mu);
    int n = closes;
    pthread_mutex_unlock(&mu);
    return n;
}

FAKE_EXPORT void fake_wait_held(void)
{
    pthread_mutex_lock(&mu);
    while (!held)
        pthread_cond_wait(&cv, &mu);
    pthread_mutex_unlock(&mu);
}

FAKE_EXPORT void fake_release(void)
{
    pthread_mutex_lock(&mu);
    released = 1;
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&mu);
}
