/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * libkvtapi: the kvt35 sensor maker's SDK, as the driver and the probe call it.
 *
 * Every function returns int; handles, sizes and lengths are int; images,
 * features and templates are byte buffers that the caller allocates:
 *   raw image   width * height bytes (one byte per pixel)
 *   BMP image   width * height + 1078 bytes (8-bit BMP with its colour table)
 *   feature     1024 bytes
 *   template    1024 bytes
 * kvtapi_sizes.h names these sizes.
 */
#ifndef KVTAPI_H
#define KVTAPI_H

#ifdef __cplusplus
extern "C" {
#endif

/* KT_GetImage: no finger arrived within the wait. */
#define KT_ERR_NO_FINGER (-107)

/* Number of attached sensors, negative on failure. Needs no KT_Init. */
int KT_GetDeviceCount(void);

/* 0 when the SDK is ready, else an error code. */
int KT_Init(void);

/* Opens sensor `index` (0 is the sensor); 0 and the handle written. */
int KT_OpenDevice(int index, int *hDev);

/* 0 and the image size in pixels written. */
int KT_GetImageInfo(int *width, int *height);

/* Waits at most `waitMs` for a finger. 0: an image is in `raw` and its
 * length in `len`; KT_ERR_NO_FINGER: no finger; any other value: failure. */
int KT_GetImage(int hDev, int waitMs, unsigned char *raw, int *len);

/* Converts a raw image into an 8-bit BMP file image. */
int KT_RawToBMP(unsigned char *raw, int width, int height, unsigned char *bmp, int *len);

/* Extracts a feature from a BMP image; 0, the feature and its length in `len`. */
int KT_Extract(unsigned char *bmp, int width, int height, unsigned char *feature, int *len);

/* Synthesises one template from the first `count` BMP images of `bmps`;
 * 0, the template and its length in `len`. */
int KT_GenTemplateWithImage(unsigned char **bmps, int count, int width, int height,
                            unsigned char *tmpl, int *len);

/* 0 when template and feature match, any other value otherwise. */
int KT_Verify(unsigned char *tmpl, unsigned char *feature, int *score);

int KT_CloseDevice(int hDev);

/* Releases the SDK. */
int KT_Free(void);

#ifdef __cplusplus
}
#endif

#endif
