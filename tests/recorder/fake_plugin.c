/* SPDX-License-Identifier: LGPL-3.0-or-later */
/* A plug-in as a host loads it: linked to libkvtapi by that name, dlopen'ed
 * and dlclose'd by recorder_host.c. */
#include "kvtapi.h"

#include <stdio.h>

/* A short round of SDK calls; their answers, as the plug-in saw them. */
__attribute__((visibility("default"))) void plugin_round(char *out, size_t len)
{
    int h = -1;
    const int count = KT_GetDeviceCount();
    const int open = KT_OpenDevice(0, &h);
    const int freed = KT_Free();
    snprintf(out, len, "%d %d %d", count, open, freed);
}
