/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Sizes of the buffers that a caller of libkvtapi (kvtapi.h) allocates. The SDK
 * is never told them: it writes up to these many bytes and reports the length
 * it wrote, so every caller sizes its buffers from here.
 */
#ifndef KVTAPI_SIZES_H
#define KVTAPI_SIZES_H

/* Bytes of the feature buffer that KT_Extract fills and KT_Verify reads. */
#define KT_FEATURE_BYTES 1024

/* Bytes of the template buffer that KT_GenTemplateWithImage fills and
 * KT_Verify reads. */
#define KT_TEMPLATE_BYTES 1024

/* Bytes that KT_RawToBMP writes ahead of the width * height pixel bytes of an
 * 8-bit BMP: the 14-byte file header, the 40-byte information header and 256
 * four-byte colour entries. */
#define KT_BMP_HEADER_BYTES 1078

#endif
