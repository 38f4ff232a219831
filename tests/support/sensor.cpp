/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "sensor.h"

#include "kvtapi.h"
#include "kvtsim.h"

#include <biometric_common.h>

#include <algorithm>
#include <cstring>

std::string script_sensor(const std::string &text)
{
    char err[256] = "";
    // An empty string means success to the caller, so a failure without a message gets a fixed
    // text.
    if (kvtsim_load_string(text.c_str(), err, sizeof err) != 0)
        return err[0] ? err : "malformed scenario";
    return std::string();
}

std::vector<int> image_len_cells()
{
    // The first call passes no buffer and only learns the count; the second fills the cells. The
    // smaller of the two counts is kept, so the vector never grows past what was filled.
    std::vector<int> cells(kvtsim_image_len_cells(nullptr, 0));
    cells.resize(std::min(cells.size(), kvtsim_image_len_cells(cells.data(), cells.size())));
    return cells;
}

std::vector<unsigned char> base64_decoded(const char *text)
{
    /* The decoder does not know the size of its output: room for the
     * longest output a text of this length can give. */
    std::vector<unsigned char> bin(strlen(text) + 16);
    int n = bio_base64_decode(const_cast<char *>(text), bin.data());
    bin.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bin;
}

std::string base64_encoded(const unsigned char *bin, int len)
{
    // Each started group of 3 bytes becomes 4 characters, plus one for the terminator: 512 bytes
    // need 171 * 4 + 1 = 685. The resize below cuts the text at the terminator.
    std::string text(static_cast<size_t>(len + 2) / 3 * 4 + 1, '\0');
    bio_base64_encode(const_cast<unsigned char *>(bin), &text[0], len);
    text.resize(strlen(text.c_str()));
    return text;
}

SdkCapture::SdkCapture(int width, int height)
    : width_(width), height_(height), raw_(static_cast<size_t>(width) * height),
      bmp_(static_cast<size_t>(width) * height + KT_BMP_HEADER_BYTES), feature_(KT_FEATURE_BYTES),
      tmpl_(KT_TEMPLATE_BYTES)
{}

int SdkCapture::capture()
{
    int len = 0;
    // A failed image leaves len_ and the feature of the previous press in place.
    if (KT_GetImage(1, kCaptureWaitMs, raw_.data(), &len) != 0)
        return -1;
    KT_RawToBMP(raw_.data(), width_, height_, bmp_.data(), &len);
    KT_Extract(bmp_.data(), width_, height_, feature_.data(), &len_);
    return len_;
}

std::string SdkCapture::feature_text() const
{
    // capture() returns the reported length as it came; here it is held between 0 and the buffer's
    // size, so that a wrong report cannot read outside the buffer.
    return base64_encoded(feature_.data(), std::min(std::max(len_, 0), KT_FEATURE_BYTES));
}

int SdkCapture::verify(const char *stored_text)
{
    /* The decoder writes as much as the text decodes to. */
    if (strlen(stored_text) > static_cast<size_t>(KT_TEMPLATE_BYTES + 2) / 3 * 4)
        return -1;
    // Without this, a short template would keep the tail of a longer one decoded before it.
    std::fill(tmpl_.begin(), tmpl_.end(), 0);
    bio_base64_decode(const_cast<char *>(stored_text), tmpl_.data());
    int score = 0;
    return KT_Verify(tmpl_.data(), feature_.data(), &score);
}
