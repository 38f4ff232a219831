/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "bmp.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace kvtsim {
namespace {

// Little endian, stored byte by byte, so neither the machine's byte order nor the alignment of `p`
// matters.
void put16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get16(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t get32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

bool bmp_sane(int w, int h)
{
    // The 64-bit product keeps the 32-bit sizes computed later from wrapping. A width of 254 is
    // refused, as its rows would need two bytes of padding.
    return w > 0 && h > 0 && w % 4 == 0 && int64_t(w) * h + kBmpHeaderBytes <= INT_MAX;
}

// Tests nothing itself: the size must have passed bmp_sane.
void write_bmp(const unsigned char *raw, int w, int h, unsigned char *bmp)
{
    const uint32_t pixels = uint32_t(w) * uint32_t(h);
    // Also clears what is not set below, such as the reserved fields and the fourth byte of each
    // palette entry.
    std::memset(bmp, 0, kBmpHeaderBytes);
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(bmp + 2, pixels + kBmpHeaderBytes);
    put32(bmp + 10, kBmpHeaderBytes);
    put32(bmp + 14, 40);
    put32(bmp + 18, uint32_t(w));
    put32(bmp + 22, uint32_t(h));
    put16(bmp + 26, 1);
    put16(bmp + 28, 8);
    put32(bmp + 30, 0);
    put32(bmp + 34, pixels);
    // 256 palette entries of 4 bytes from offset 54 end at 1078, where the pixels start.
    put32(bmp + 46, 256);
    for (int i = 0; i < 256; ++i) {
        unsigned char *e = bmp + 54 + 4 * i;
        e[0] = e[1] = e[2] = static_cast<unsigned char>(i);
    }
    // Positive height: rows stored bottom-up.
    for (int y = 0; y < h; ++y)
        std::memcpy(bmp + kBmpHeaderBytes + size_t(h - 1 - y) * size_t(w),
                    raw + size_t(y) * size_t(w), size_t(w));
}

bool bmp_valid(const unsigned char *bmp, int w, int h)
{
    // The size is tested before the sums below, so they cannot wrap.
    if (!bmp || !bmp_sane(w, h))
        return false;
    const uint32_t pixels = uint32_t(w) * uint32_t(h);
    // The BMP format allows 0 here for uncompressed images.
    const uint32_t img = get32(bmp + 34);
    return bmp[0] == 'B' && bmp[1] == 'M' && get32(bmp + 2) == pixels + kBmpHeaderBytes &&
           get32(bmp + 10) == uint32_t(kBmpHeaderBytes) && get32(bmp + 14) == 40 &&
           get32(bmp + 18) == uint32_t(w) && get32(bmp + 22) == uint32_t(h) &&
           get16(bmp + 26) == 1 && get16(bmp + 28) == 8 && get32(bmp + 30) == 0 &&
           (img == pixels || img == 0);
}

const unsigned char *bmp_row(const unsigned char *bmp, int w, int h, int y)
{
    // With h = 144, raw row 0 is stored last, 143 rows past the header. y must lie in 0 to h - 1.
    return bmp + kBmpHeaderBytes + size_t(h - 1 - y) * size_t(w);
}

} // namespace kvtsim
