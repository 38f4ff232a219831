/* SPDX-License-Identifier: LGPL-3.0-or-later */
/* The SDK's functions as a table of pointers, for the tools that load a
 * libkvtapi at run time instead of linking it (the recorder, the SDK check). */
#pragma once

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "kvtapi.h"

struct KvtApiTable {
    decltype(&KT_GetDeviceCount) GetDeviceCount;
    decltype(&KT_Init) Init;
    decltype(&KT_OpenDevice) OpenDevice;
    decltype(&KT_GetImageInfo) GetImageInfo;
    decltype(&KT_GetImage) GetImage;
    decltype(&KT_RawToBMP) RawToBMP;
    decltype(&KT_Extract) Extract;
    decltype(&KT_GenTemplateWithImage) GenTemplateWithImage;
    decltype(&KT_Verify) Verify;
    decltype(&KT_CloseDevice) CloseDevice;
    decltype(&KT_Free) Free;
};

/* Fills `t` from the loaded library `lib`; returns the names of the functions
 * it lacks, separated by ", " (empty when it has them all). */
inline std::string kvtapi_bind(void *lib, KvtApiTable &t)
{
    std::string missing;
    auto bind = [&](const char *name, auto &fn) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (!fn)
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    };
    bind("KT_GetDeviceCount", t.GetDeviceCount);
    bind("KT_Init", t.Init);
    bind("KT_OpenDevice", t.OpenDevice);
    bind("KT_GetImageInfo", t.GetImageInfo);
    bind("KT_GetImage", t.GetImage);
    bind("KT_RawToBMP", t.RawToBMP);
    bind("KT_Extract", t.Extract);
    bind("KT_GenTemplateWithImage", t.GenTemplateWithImage);
    bind("KT_Verify", t.Verify);
    bind("KT_CloseDevice", t.CloseDevice);
    bind("KT_Free", t.Free);
    return missing;
}
