/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Fuzz target: the sequence of SDK answers during open, capture, enrollment
 * and close. The input becomes a scenario of the simulated sensor (image
 * size, codes of every call, reported lengths, presses, timeouts and
 * failures in any order), then the real plug-in runs ops_open, ops_capture,
 * ops_enroll and ops_close against it.
 *
 * Besides staying in bounds, the driver may only report success for answers
 * that describe one: a capture's text must be the Base64 of a feature of 1 to
 * 1024 bytes, and a stored template must be 1 to 1024 bytes; neither may come
 * from an image whose size or reported lengths were impossible.
 */
#include "harness.h"
#include "kvtapi.h"
#include "sensor.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kUid = 1000;

struct Size {
    int w, h;
};

/* Sizes the sensor may report: sane ones and hostile ones. None makes the
 * driver allocate more than a few pixels' worth of a sane sensor, so the
 * fuzzer spends its time on answers, not on huge buffers. */
const Size kSizes[] = {
    {32, 16},       {64, 64},       {8, 8},       {0, 0},
    {0, 16},        {32, -16},      {-32, 16},    {INT_MIN, INT_MIN},
    {65536, 65536}, {46341, 46341}, {1, INT_MAX}, {INT_MAX, INT_MAX},
    {30, 10},       {4, 1},
};

/* Values a misbehaving SDK reports for a length or returns as a code. */
const int kValues[] = {0,
                       1,
                       -1,
                       KT_ERR_NO_FINGER,
                       2,
                       KT_FEATURE_BYTES - 1,
                       KT_FEATURE_BYTES,
                       KT_FEATURE_BYTES + 1,
                       765,
                       766,
                       2047,
                       INT_MAX,
                       INT_MIN,
                       -KT_BMP_HEADER_BYTES};

int value(FuzzedDataProvider &in)
{
    if (in.ConsumeBool())
        return in.PickValueInArray(kValues);
    return in.ConsumeIntegral<int>();
}

/* A failure of KT_RawToBMP, KT_Extract or KT_GenTemplateWithImage, which
 * writes nothing: with 0 it would be a success that writes nothing, an answer
 * no caller can tell from a true one. */
int failure(FuzzedDataProvider &in)
{
    int v = value(in);
    return v == 0 ? 1 : v;
}

/* Mostly 0, so that the fuzzer gets past the step. */
int code(FuzzedDataProvider &in)
{
    return in.ConsumeIntegralInRange<int>(0, 3) == 0 ? value(in) : 0;
}

struct Told {
    Size size;
    bool image_len_set, bmp_len_set;
    int image_len, bmp_len, feature_size, template_size;
};

std::string scenario(FuzzedDataProvider &in, Told &told)
{
    told.size = in.PickValueInArray(kSizes);
    std::string s =
        "size " + std::to_string(told.size.w) + " " + std::to_string(told.size.h) + "\n";
    s += "init " + std::to_string(code(in)) + "\n";
    s +=
        "open " + std::to_string(code(in)) + " " + std::to_string(in.ConsumeIntegral<int>()) + "\n";
    s += "imageinfo " + std::to_string(code(in)) + "\n";
    told.feature_size = in.ConsumeBool() ? kSimFeatureBytes : value(in);
    told.template_size = in.ConsumeBool() ? kSimTemplateBytes : value(in);
    s += "feature_size " + std::to_string(told.feature_size) + "\n";
    s += "template_size " + std::to_string(told.template_size) + "\n";
    told.image_len_set = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    told.image_len = told.image_len_set ? value(in) : 0;
    if (told.image_len_set)
        s += "image_len " + std::to_string(told.image_len) + "\n";
    told.bmp_len_set = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    told.bmp_len = told.bmp_len_set ? value(in) : 0;
    if (told.bmp_len_set)
        s += "bmp_len " + std::to_string(told.bmp_len) + "\n";
    if (in.ConsumeBool())
        s += "same_finger " + std::to_string(value(in)) + "\n";
    s += "close " + std::to_string(code(in)) + "\nfree " + std::to_string(code(in)) + "\n";

    for (int events = 0; events < 16 && in.remaining_bytes() > 0; events++) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1:
            s += std::string("press ") + (in.ConsumeBool() ? "alice" : "bob") + " after " +
                 std::to_string(in.ConsumeIntegralInRange<int>(0, 3)) + " timeouts\n";
            break;
        case 2:
            s += "error " + std::to_string(value(in)) + "\n";
            break;
        case 3:
            s += "bmp_fail " + std::to_string(failure(in)) + "\n";
            break;
        case 4:
            s += "extract_fail " + std::to_string(failure(in)) + "\n";
            break;
        default:
            s += "gen_fail " + std::to_string(failure(in)) + "\n";
            break;
        }
    }
    /* With nothing left to deliver the sensor times out for ever, and the
     * driver rightly keeps asking: end each operation's wait instead. */
    return s + "error -9999\nerror -9999\n";
}

bool in_range(long long v, long long lo, long long hi)
{
    return v >= lo && v <= hi;
}

/* Whether the sensor's answers could describe a real image of this size. */
bool image_answers_sane(const Told &t)
{
    const long long pixels = static_cast<long long>(t.size.w) * t.size.h;
    if (t.size.w <= 0 || t.size.h <= 0 || pixels + KT_BMP_HEADER_BYTES > INT_MAX)
        return false;
    if (t.image_len_set && !in_range(t.image_len, 1, pixels))
        return false;
    return !t.bmp_len_set || in_range(t.bmp_len, 1, pixels + KT_BMP_HEADER_BYTES);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bio_dev *dev = fuzz_device();
    FuzzedDataProvider in(data, size);
    Told told{};
    fuzz_sensor(scenario(in, told));

    dev->ops_open(dev);
    char *text = dev->ops_capture(dev, ACTION_START);
    if (text) {
        FUZZ_CHECK(image_answers_sane(told));
        FUZZ_CHECK(in_range(told.feature_size, 1, KT_FEATURE_BYTES));
        FUZZ_CHECK(base64_decoded(text).size() == static_cast<size_t>(told.feature_size));
        free(text);
    }
    if (dev->ops_enroll(dev, ACTION_START, kUid, 0, const_cast<char *>("thumb")) == 0) {
        FUZZ_CHECK(image_answers_sane(told));
        FUZZ_CHECK(in_range(told.template_size, 1, KT_TEMPLATE_BYTES));
        {
            Stored stored(kUid);
            FUZZ_CHECK(stored.samples() == 1);
            FUZZ_CHECK(base64_decoded(stored.list->sample->data).size() ==
                       static_cast<size_t>(told.template_size));
        }
        FUZZ_CHECK(dev->ops_clean(dev, ACTION_START, kUid, 0, -1) == 0);
    }
    dev->ops_close(dev);
    return 0;
}
