/* SPDX-License-Identifier: LGPL-3.0-or-later */
// The 8-bit BMP that KT_RawToBMP writes and KT_Extract and
// KT_GenTemplateWithImage accept: the 1078-byte header with its grey palette,
// then the rows bottom-up.
#ifndef KVTSIM_BMP_H
#define KVTSIM_BMP_H

#include "kvtapi_sizes.h"

namespace kvtsim {

constexpr int kBmpHeaderBytes = KT_BMP_HEADER_BYTES;

// A size a BMP can have here: rows of a multiple of 4 bytes (so no padding)
// and a file length that fits an int.
bool bmp_sane(int w, int h);

// Writes the BMP of the w x h raw image `raw` into `bmp` (w * h + 1078 bytes).
void write_bmp(const unsigned char *raw, int w, int h, unsigned char *bmp);

// Whether `bmp` starts with the header write_bmp writes for a w x h image
// (an image size field of 0 is accepted too).
bool bmp_valid(const unsigned char *bmp, int w, int h);

// Raw row y of a valid BMP (undoing the bottom-up order).
const unsigned char *bmp_row(const unsigned char *bmp, int w, int h, int y);

} // namespace kvtsim

#endif
