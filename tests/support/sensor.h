/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The simulated sensor as tests, fuzz targets and benchmarks drive it
 * outside the plug-in: its scenario, its defaults, and the SDK's answers to
 * a press replayed with the calls a capture makes.
 */
#ifndef KVT35_SUPPORT_SENSOR_H
#define KVT35_SUPPORT_SENSOR_H

#include "kvtapi_sizes.h"

#include <string>
#include <vector>

/* The simulator's defaults (kvtsim.h): image size, and the lengths
 * KT_Extract and KT_GenTemplateWithImage report. */
constexpr int kSimWidth = 192;
constexpr int kSimHeight = 192;
constexpr int kSimRawBytes = kSimWidth * kSimHeight;
constexpr int kSimBmpBytes = kSimRawBytes + KT_BMP_HEADER_BYTES;
constexpr int kSimFeatureBytes = 512;
constexpr int kSimTemplateBytes = 640;

/* The KT_GetImage wait of a capture. */
constexpr int kCaptureWaitMs = 500;

/* Replaces the simulator's scenario with `text`: the simulator's message
 * ("LINE: message") when the text is malformed, else empty. */
std::string script_sensor(const std::string &text);

/* The value each KT_GetImage found in its length cell when called, in call
 * order since the sensor was last scripted (INT_MIN: a null cell). */
std::vector<int> image_len_cells();

/* Base64 as the framework codes it. */
std::vector<unsigned char> base64_decoded(const char *text);
std::string base64_encoded(const unsigned char *bin, int len);

/* The SDK's answers to the scenario's next press, replayed with a capture's
 * calls into buffers of the SDK's sizes, taken once. */
class SdkCapture {
public:
    explicit SdkCapture(int width = kSimWidth, int height = kSimHeight);

    /* KT_GetImage, KT_RawToBMP and KT_Extract: the feature's reported
     * length, or -1 when KT_GetImage gave no image. */
    int capture();
    /* The whole feature buffer, and the Base64 of its reported length. */
    unsigned char *feature() { return feature_.data(); }
    std::string feature_text() const;
    /* KT_Verify of a stored text, decoded into the cleared template buffer
     * as the driver's comparisons see it, against the last feature: what
     * KT_Verify returned (0: a match), -1 for a text too long for the
     * buffer. */
    int verify(const char *stored_text);

private:
    int width_, height_, len_ = 0;
    std::vector<unsigned char> raw_, bmp_, feature_, tmpl_;
};

#endif
