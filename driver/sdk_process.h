/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Where the driver's SDK calls run. Every call into libkvtapi goes through
 * one table: the SDK's own functions, in the host's process (the default), or
 * their proxies, which make each call in kvt35-sdk-worker, a process of the
 * session's own (SdkProcess=separate in the driver's group). A proxy answers
 * as the SDK would; when the process fails (it crashes, exits, hangs past its
 * bound or answers what it was not asked) the proxy logs one line naming what
 * happened, ends and reaps the process, and answers kSdkProcessFailed to that
 * call and to the session's calls after it; the next KT_Init starts a new one.
 */
#ifndef KVT35_SDK_PROCESS_H
#define KVT35_SDK_PROCESS_H

#include <kvtapi.h>

#include <glib.h>

#include <atomic>

struct SdkCalls {
    decltype(&KT_GetDeviceCount) GetDeviceCount;
    decltype(&KT_Init) Init;
    decltype(&KT_OpenDevice) OpenDevice;
    decltype(&KT_GetImageInfo) GetImageInfo;
    decltype(&KT_GetImage) GetImage;
    decltype(&KT_RawToBMP) RawToBMP;
    decltype(&KT_Extract) Extract;
    decltype(&KT_GenTemplateWithImage) GenTemplateWithImage;
    decltype(&KT_CloseDevice) CloseDevice;
    decltype(&KT_Free) Free;
    /* KT_Verify of `feature` with each of `count` templates of
     * KT_TEMPLATE_BYTES at `tmpls`, its answers into `rets`; with `stoppable`
     * a stop request may end the comparisons (every answer then non-zero). */
    void (*VerifyEach)(unsigned char *tmpls, int count, unsigned char *feature, int *rets,
                       bool stoppable);
    /* Templates one VerifyEach takes at most: 1 in process, so that a stop
     * request is heard before every comparison; a batch per exchange with the
     * SDK process. */
    int batch;
};

/* What a proxy answers when the SDK process could not make the call: no code
 * of the SDK's own, and not KT_ERR_NO_FINGER, so that every caller takes its
 * failure path. */
constexpr int kSdkProcessFailed = -32000;

/* The group's key and its values. */
constexpr char kSdkProcessKey[] = "SdkProcess";
constexpr char kSdkValueInProcess[] = "in-process";
constexpr char kSdkValueSeparate[] = "separate";

/* Whether the key of `group` asks for the SDK process; no key is in process.
 * A value that is neither is logged and taken as in process. */
bool sdk_process_configured(const char *group, GKeyFile *conf);

/* The proxies. (The driver holds the table in process: the SDK's own
 * functions, as it has always called them.) */
const SdkCalls &sdk_separate_process();

/* The flags that end a wait of the SDK process: a stop request (during
 * KT_GetImage, and a stoppable VerifyEach) or the sensor's leaving (during
 * KT_GetImage) ends the process at once rather than after the SDK's wait;
 * the session's next KT_Init opens the sensor anew. */
void sdk_process_watch(const std::atomic<int> *stop, const std::atomic<bool> *detached);

/* Ends the session's SDK process, if one runs, and forgets the flags (the
 * driver's record is freed). */
void sdk_process_end();

#endif
