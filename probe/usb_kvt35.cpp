/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * usb_kvt35: tells whether a kvt35 sensor is attached.
 *
 * Run by root (the SDK reaches the USB device directly). Prints "[N] kvt35"
 * when N >= 1 sensors are attached; says nothing otherwise. Exit status: 0 for
 * both, 255 when not run by root, 254 when the SDK fails.
 */
#include <kvtapi.h>

#include <unistd.h>

#include <cstdio>

namespace {

constexpr char kDriverName[] = "kvt35";
constexpr int kNotRoot = -1;
constexpr int kSdkFailure = -2;

int demo_device_discover()
{
    int sdk_count = 0;
    sdk_count = KT_GetDeviceCount();
    return sdk_count;
}

} // namespace

int main()
{
    /* The real user: a set-uid launch by someone else does not count. */
    if (getuid() != 0)
        return kNotRoot;
    int ret = demo_device_discover();
    if (ret < 0)
        return kSdkFailure;
    if (ret > 0)
        printf("[%d] %s\n", ret, kDriverName);
    return 0;
}
