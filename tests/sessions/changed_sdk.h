/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Force-included (-include) into a second build of driver/kvt35.cpp: its
 * KT_GetImage calls go to changed_KT_GetImage, which asks the SDK otherwise
 * than the driver does. A replay of a kept session must catch the change.
 */
#ifndef KVT35_CHANGED_SDK_H
#define KVT35_CHANGED_SDK_H

#include "kvtapi.h"

int changed_KT_GetImage(int hDev, int waitMs, unsigned char *raw, int *len);
#define KT_GetImage changed_KT_GetImage

#endif
