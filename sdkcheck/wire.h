/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * What the check and its worker say to each other over two pipes: one request
 * (an SDK call and the buffers it works on) answered by one reply (what the
 * call returned and how long it took). Both ends are this program, so the
 * messages are plain structs followed by `payload` bytes.
 */
#ifndef KVT35_SDKCHECK_WIRE_H
#define KVT35_SDKCHECK_WIRE_H

#include <cstdint>

enum class Op : int32_t {
    Load = 1,    /* payload: the library's path */
    Count,       /* KT_GetDeviceCount */
    Init,        /* KT_Init */
    Open,        /* KT_OpenDevice(a[0]) */
    Info,        /* KT_GetImageInfo; the worker sizes its image buffers */
    GetImage,    /* KT_GetImage(a[0], a[1]) into the raw buffer */
    ToBmp,       /* KT_RawToBMP into BMP slot a[0], length cell a[1]; payload: the header */
    Extract,     /* KT_Extract of BMP slot a[0] into feature slot a[1], length cell a[2] */
    Gen,         /* KT_GenTemplateWithImage of BMP slots a[0], a[1], a[2] into template slot a[3] */
    Verify,      /* KT_Verify(template slot a[0], feature slot a[1]) */
    Close,       /* KT_CloseDevice(a[0]) */
    Free,        /* KT_Free */
    GetTemplate, /* reply payload: the bytes of template slot a[0] */
    PutTemplate, /* payload: the bytes for template slot a[0] */
    Usage,       /* reply payload: the worker's resources (dayofuse.h) */
    Idle,        /* no SDK call: a[0] ms of sleep, Reply::cpu_ms the process's CPU in them */
};

/* Slots the worker keeps: BMP images, features, templates. */
constexpr int kBmpSlots = 16;
constexpr int kFeatureSlots = 8;
constexpr int kTemplateSlots = 64;

struct Request {
    Op op;
    int32_t a[4];
    int32_t own_thread; /* run the call on a thread of its own */
    uint32_t payload;
};

/* Reply flags. */
constexpr uint32_t kOverrun = 1;         /* a buffer's guard bytes were written */
constexpr uint32_t kFeatureChanged = 2;  /* KT_Verify changed its feature */
constexpr uint32_t kTemplateChanged = 4; /* KT_Verify changed its template */
constexpr uint32_t kBadSlot = 8;         /* the request named no usable buffer */
constexpr uint32_t kGuardFault = 16;     /* the call faulted on a buffer's guard page; payload:
                                          * where ("past the end of the image buffer"); the
                                          * worker ends of the fault */

/* Room for what one call changed in the process: one line per item,
 * "item\tbefore\tafter\n" (snapshot.h), cut at a line's end when it is full. */
constexpr int kStateText = 1024;

struct Reply {
    int32_t ret;
    int32_t out[2]; /* handle, width and height, length, score */
    double ms;      /* the SDK call alone */
    double cpu_ms;  /* the CPU time of the calling thread during it */
    uint32_t flags;
    uint32_t payload;
    char state[kStateText]; /* what the call changed in the process, or "" */
    char overrun[96];          /* with kOverrun: where ("before the start of the BMP buffer") */
};

/* Load's answers in Reply::ret. */
constexpr int32_t kLoaded = 0;
constexpr int32_t kNotLoaded = -1;        /* payload: dlerror's text */
constexpr int32_t kMissingFunctions = -2; /* payload: the names, comma separated */

#endif
