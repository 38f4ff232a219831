/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * What the driver and kvt35-sdk-worker, its SDK process, say to each other
 * over one stream socket (the worker's descriptor 3), framed as
 * wire/frame.h frames them: one request, one reply, in turn.
 *
 * The worker keeps nothing but the SDK's own state between requests: every
 * request carries the bytes its call reads, every reply the bytes its call
 * wrote, so that the driver's buffers hold what they would hold in process.
 * Each reply's lengths are the driver's to check: the worker runs the
 * vendor's code and is not trusted.
 */
#ifndef KVT35_SDK_WIRE_H
#define KVT35_SDK_WIRE_H

#include <kvtapi_sizes.h>

#include <cstdint>

namespace sdkwire {

enum class Call : int32_t {
    Count = 1,  /* KT_GetDeviceCount */
    Init,       /* KT_Init */
    Open,       /* KT_OpenDevice(a[0]); out[0]: the handle */
    Info,       /* KT_GetImageInfo; out: width, height */
    GetImage,   /* KT_GetImage(a[0] handle, a[1] wait) into a[2] bytes, length cell a[3];
                 * reply: the a[2] bytes, out[0] the length */
    RawToBmp,   /* payload: the a[0] x a[1] raw bytes; into a[2] bytes, length cell a[3];
                 * reply: the a[2] bytes, out[0] the length */
    Extract,    /* payload: the BMP of a[0] x a[1] + header; length cell a[2];
                 * reply: KT_FEATURE_BYTES, out[0] the length */
    Gen,        /* payload: a[0] BMPs of a[1] x a[2] + header each;
                 * reply: KT_TEMPLATE_BYTES, out[0] the length */
    VerifyEach, /* payload: one feature, then a[0] templates; KT_Verify of each;
                 * reply: a[0] int32 answers */
    Close,      /* KT_CloseDevice(a[0]) */
    Free,       /* KT_Free */
};

struct Request {
    Call call;
    int32_t a[4];
    uint32_t payload;
};

struct Reply {
    int32_t ret;
    int32_t out[2];
    uint32_t payload;
};

/* The BMP slots the driver hands KT_GenTemplateWithImage. */
constexpr int kBmpSlots = 10;

/* Templates per VerifyEach: one exchange for this many comparisons. */
constexpr int kVerifyBatch = 256;

/* The most a request may carry: the worker reads no more. A VerifyEach of a
 * full batch is the largest the driver sends but for images, and an image
 * the driver sizes is below INT_MAX bytes. */
constexpr uint64_t kMaxRequestBytes = 0x7fffffffu;

} // namespace sdkwire

#endif
