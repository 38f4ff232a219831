/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The driver's private record, one per device record, reached through
 * dev_priv. Private to the plug-in (not installed): the driver and its tests
 * include it, so that the tests read the record the driver writes.
 */
#ifndef KVT35_PRIV_H
#define KVT35_PRIV_H

#include <atomic>

struct SdkCalls;

/* extra_info: the text of the driver's notification id 9 with its terminator. */
constexpr int kTextBytes = 1024;

struct kvt35_driver_t {
    std::atomic<int> stop;      /* 1 from a stop request until an operation clears it */
    std::atomic<int> busy;      /* operations taking a press that have not ended yet */
    std::atomic<bool> detached; /* the host saw the sensor leave; until it comes back */
    int hDev;                   /* the SDK's handle of the open sensor */
    int width;                  /* image size in pixels, as the open learnt it */
    int height;
    int prompt_pause_ms; /* each of a capture's two prompt pauses, as configured */
    const SdkCalls *sdk; /* where the SDK's calls run (sdk_process.h) */
    char extra_info[kTextBytes];
};
typedef struct kvt35_driver_t kvt35_driver;

#endif
