/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "changed_sdk.h"
#undef KT_GetImage

int changed_KT_GetImage(int hDev, int waitMs, unsigned char *raw, int *len)
{
#if defined(KVT35_CHANGE_EXTRA_IMAGE)
    // One image more than the driver asks for, right after the first.
    static bool once = false;
    int rc = KT_GetImage(hDev, waitMs, raw, len);
    if (rc == 0 && !once) {
        once = true;
        KT_GetImage(hDev, waitMs, raw, len);
    }
    return rc;
#elif defined(KVT35_CHANGE_WAIT)
    return KT_GetImage(hDev, waitMs + 1, raw, len);
#else
#error "say what is changed: KVT35_CHANGE_EXTRA_IMAGE or KVT35_CHANGE_WAIT"
#endif
}
