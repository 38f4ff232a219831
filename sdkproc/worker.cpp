/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * kvt35-sdk-worker: the driver's SDK process. The driver starts one for each
 * SDK session (from KT_Init to KT_Free) when its group says SdkProcess=separate,
 * with the session's socket as descriptor 3, and ends it after KT_Free. It
 * makes the SDK calls the driver asks for, one at a time, and nothing else;
 * whatever the vendor's code does to this process (a crash, exit, alarm,
 * signals, the locale, descriptors, memory, threads) ends here, with it.
 *
 * It links libkvtapi as the driver does (the same RUNPATH, the same
 * LD_LIBRARY_PATH from the host's environment).
 */
#include "frame.h"
#include "sdk_wire.h"

#include <kvtapi.h>
#include <kvtapi_sizes.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using sdkwire::Call;
using sdkwire::Reply;
using sdkwire::Request;

constexpr int kSocket = 3;
constexpr size_t kBmpHeader = KT_BMP_HEADER_BYTES;

/* Bytes of an image of width x height pixels (with the BMP header when
 * `bmp`), or 0 when the size is none the driver would use. */
size_t image_bytes(int32_t w, int32_t h, bool bmp)
{
    if (w <= 0 || h <= 0)
        return 0;
    const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) + (bmp ? kBmpHeader : 0);
    return n <= sdkwire::kMaxRequestBytes ? static_cast<size_t>(n) : 0;
}

struct Answer {
    Reply head{};
    const void *data = nullptr;
    size_t bytes = 0;
};

/* Zero-filled buffers, kept between requests so that a session's images are
 * not allocated anew for every poll. */
std::vector<unsigned char> raw_buf, out_buf, feature_buf;
std::vector<int32_t> answers;

unsigned char *zeroed(std::vector<unsigned char> &v, size_t n)
{
    v.assign(n, 0);
    return v.data();
}

/* A request whose sizes do not add up answers -1 with nothing: the driver
 * checks every reply against what it asked for. */
void serve(const Request &q, std::vector<unsigned char> &in, Answer &a)
{
    Reply &r = a.head;
    r.ret = -1;
    switch (q.call) {
    case Call::Count:
        r.ret = KT_GetDeviceCount();
        break;
    case Call::Init:
        r.ret = KT_Init();
        break;
    case Call::Open:
        r.ret = KT_OpenDevice(q.a[0], &r.out[0]);
        break;
    case Call::Info:
        r.ret = KT_GetImageInfo(&r.out[0], &r.out[1]);
        break;
    case Call::GetImage: {
        if (q.a[2] <= 0)
            break;
        unsigned char *raw = zeroed(out_buf, static_cast<size_t>(q.a[2]));
        r.out[0] = q.a[3];
        r.ret = KT_GetImage(q.a[0], q.a[1], raw, &r.out[0]);
        a.data = raw;
        a.bytes = out_buf.size();
        break;
    }
    case Call::RawToBmp: {
        if (in.size() != image_bytes(q.a[0], q.a[1], false) || in.empty() || q.a[2] <= 0)
            break;
        unsigned char *bmp = zeroed(out_buf, static_cast<size_t>(q.a[2]));
        r.out[0] = q.a[3];
        r.ret = KT_RawToBMP(in.data(), q.a[0], q.a[1], bmp, &r.out[0]);
        a.data = bmp;
        a.bytes = out_buf.size();
        break;
    }
    case Call::Extract: {
        if (in.size() != image_bytes(q.a[0], q.a[1], true) || in.empty())
            break;
        unsigned char *feature = zeroed(feature_buf, KT_FEATURE_BYTES);
        r.out[0] = q.a[2];
        r.ret = KT_Extract(in.data(), q.a[0], q.a[1], feature, &r.out[0]);
        a.data = feature;
        a.bytes = KT_FEATURE_BYTES;
        break;
    }
    case Call::Gen: {
        const size_t one = image_bytes(q.a[1], q.a[2], true);
        if (q.a[0] < 0 || q.a[0] > sdkwire::kBmpSlots || one == 0 ||
            in.size() != one * static_cast<size_t>(q.a[0]))
            break;
        unsigned char *slots[sdkwire::kBmpSlots] = {};
        for (int i = 0; i < q.a[0]; i++)
            slots[i] = in.data() + one * static_cast<size_t>(i);
        unsigned char *tmpl = zeroed(feature_buf, KT_TEMPLATE_BYTES);
        r.ret = KT_GenTemplateWithImage(slots, q.a[0], q.a[1], q.a[2], tmpl, &r.out[0]);
        a.data = tmpl;
        a.bytes = KT_TEMPLATE_BYTES;
        break;
    }
    case Call::VerifyEach: {
        const int32_t n = q.a[0];
        if (n <= 0 || n > sdkwire::kVerifyBatch ||
            in.size() != KT_FEATURE_BYTES + static_cast<size_t>(n) * KT_TEMPLATE_BYTES)
            break;
        answers.assign(static_cast<size_t>(n), -1);
        unsigned char *feature = in.data();
        for (int32_t i = 0; i < n; i++) {
            unsigned char *tmpl =
                in.data() + KT_FEATURE_BYTES + static_cast<size_t>(i) * KT_TEMPLATE_BYTES;
            int score = 0;
            answers[static_cast<size_t>(i)] = KT_Verify(tmpl, feature, &score);
        }
        r.ret = 0;
        a.data = answers.data();
        a.bytes = answers.size() * sizeof(int32_t);
        break;
    }
    case Call::Close:
        r.ret = KT_CloseDevice(q.a[0]);
        break;
    case Call::Free:
        r.ret = KT_Free();
        break;
    }
    r.payload = static_cast<uint32_t>(a.bytes);
}

} // namespace

int main()
{
    /* The driver gone is the end of the session: a write then fails. */
    signal(SIGPIPE, SIG_IGN);
    std::vector<unsigned char> in;
    for (;;) {
        Request q;
        if (!kvtwire::read_full(kSocket, &q, sizeof q))
            return 0; /* the driver closed the session */
        if (!kvtwire::payload_fits(q.payload, sdkwire::kMaxRequestBytes))
            return 2;
        in.resize(q.payload);
        if (q.payload && !kvtwire::read_full(kSocket, in.data(), q.payload))
            return 0;
        Answer a;
        serve(q, in, a);
        if (!kvtwire::write_full(kSocket, &a.head, sizeof a.head) ||
            (a.bytes && !kvtwire::write_full(kSocket, a.data, a.bytes)))
            return 0;
    }
}
