/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * kvt35 fingerprint sensor driver.
 *
 * The framework's host loads this plug-in, calls ops_configure and from then on
 * calls the operations installed in the device record. Every operation runs on
 * a host thread and blocks it while the sensor is waited for. Other host
 * threads reach a running operation only through three atomics of the private
 * record: the stop flag (kvt35_ops_stop_by_user sets it, then waits for the
 * busy count to drop) and the detached mark (kvt35_ops_detach and
 * kvt35_ops_attach). Every wait and pause is slept in short steps that read
 * the flag and the mark. The sensor is reached only through the vendor's
 * libkvtapi; templates live as Base64 text in the framework's storage.
 *
 * No exception can leave an operation: nothing here throws (no allocating
 * standard containers, only malloc-family buffers held by unique_ptr owners).
 *
 * How each operation ends. The host and its clients read the status, result
 * and notification changes in the order the setters make them, so these
 * orders are fixed by what the host expects, not chosen here; each exit is one
 * function or one block below. st: bio_set_dev_status; res and ntf: the
 * relative bio_set_ops_result and bio_set_notify_mid, which the framework maps
 * by the current status; RES and NTF: the absolute setters. Values drop their
 * DEVS_, OPS_ or NOTIFY_ prefix; 9 and 13 are MID_EXTENDED_MESSAGE and
 * MID_IDENTIFY.
 *
 *   shared exits
 *     disabled_exit         st COMM_DISABLE, res COMM_ERROR, NTF COMM_DISABLE
 *     disabled_status_exit  st COMM_DISABLE
 *     stopped_exit          res COMM_STOP_BY_USER, st COMM_IDLE, NTF COMM_STOP_BY_USER
 *     sensor_error_exit     res COMM_ERROR, NTF F, st COMM_IDLE, where F is ENROLL_FAIL
 *                           in an enrollment and CAPTURE_ERROR in finger_capture
 *                           (also when the sensor was detached during a wait)
 *     no feature            finger_capture's failure: stopped_exit or sensor_error_exit
 *                           when no image came, NTF CAPTURE_ERROR when the extraction
 *                           failed (nothing when the feature buffer did), then
 *                           res COMM_ERROR, st COMM_IDLE
 *
 *   operation     exit                   setters, in order                           returns
 *   open          on every path first:   st COMM_IDLE, res COMM_SUCCESS, NTF COMM_IDLE
 *                 disabled               disabled_exit                               -1
 *                 SDK failed             res COMM_ERROR, NTF OPEN_FAIL, st COMM_IDLE -1
 *                 opened                 st COMM_IDLE, RES OPEN_SUCCESS, NTF 9       0
 *   close         disabled               disabled_exit; every path closes the sensor
 *   enroll        disabled               disabled_exit                               -1
 *                 stopped                stopped_exit (in a wait or a pause)         -1
 *                 sensor, buffers, store sensor_error_exit                           -1
 *                 synthesis failed       res COMM_ERROR, st COMM_IDLE, NTF 9         -1
 *                 stored                 st COMM_IDLE                                0
 *   verify        disabled               disabled_status_exit                        -1
 *                 no feature, stopped    no feature, RES VERIFY_STOP_BY_USER,
 *                                        NTF VERIFY_STOP_BY_USER, st COMM_IDLE       -1
 *                 no feature             no feature, RES VERIFY_ERROR,
 *                                        NTF VERIFY_ERROR, st COMM_IDLE              -1
 *                 match, no match        NTF 13, RES VERIFY_MATCH or VERIFY_NO_MATCH,
 *                                        NTF 9, 1 s pause (a stop ends it),
 *                                        st COMM_IDLE                                1, 0
 *   identify      disabled               disabled_status_exit                        -1
 *                 no feature, stopped    no feature, identify_stopped_exit:
 *                                        res IDENTIFY_STOP_BY_USER,
 *                                        ntf COMM_STOP_BY_USER,
 *                                        st IDENTIFY_STOP_BY_USER                    -1
 *                 no feature             no feature, RES IDENTIFY_ERROR,
 *                                        NTF IDENTIFY_ERROR, st COMM_IDLE            -1
 *                 stopped in the search  NTF 13, identify_stopped_exit               -1
 *                 match, no match        NTF 13, RES IDENTIFY_MATCH or
 *                                        IDENTIFY_NO_MATCH, NTF 9, st COMM_IDLE      uid, -1
 *   search        disabled               disabled_status_exit                        null
 *                 no feature, stopped    no feature, RES SEARCH_STOP_BY_USER,
 *                                        NTF SEARCH_STOP_BY_USER, st COMM_IDLE       null
 *                 no feature             no feature, RES SEARCH_ERROR,
 *                                        NTF SEARCH_ERROR, st COMM_IDLE              null
 *                 match, no match        NTF 13, RES and NTF SEARCH_MATCH or
 *                                        SEARCH_NO_MATCH, st COMM_IDLE               list, null
 *   capture       disabled               disabled_exit                               null
 *                 no feature             no feature                                  null
 *                 no text buffer         res COMM_ERROR, st COMM_IDLE                null
 *                 captured               st COMM_IDLE, res CAPTURE_SUCCESS,
 *                                        NTF CAPTURE_SUCCESS                         text
 *   clean         disabled               disabled_status_exit                        0
 *                 cleaned                RES CLEAN_SUCCESS, NTF CLEAN_SUCCESS,
 *                                        st COMM_IDLE                                0
 *                 failed                 res CLEAN_FAIL, NTF CLEAN_FAIL,
 *                                        st COMM_IDLE                                code, -1
 *   feature list  disabled               disabled_status_exit                        null
 *                 no database            st COMM_IDLE, RES GET_FLIST_FAIL            null
 *                 listed                 st COMM_IDLE, RES GET_FLIST_SUCCESS,
 *                                        st COMM_IDLE                                list
 */
#include "kvt35.h"
#include "kvt35_priv.h"
#include "process_guard.h"
#include "sdk_process.h"

#include <kvtapi.h>
#include <kvtapi_sizes.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <memory>
#include <mutex>
#include <new>

#define KVT35_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

/* Notification ids of the driver, between the framework's common ids
 * (NOTIFY_COMM_MAX) and its first operation id (NOTIFY_OPEN_SUCCESS). */
enum demo_notify_mid {
    MID_EXTENDED_MESSAGE = NOTIFY_COMM_MAX + 1, /* the text in extra_info */
    MID_NEED_PRESS,
    MID_NEED_LIFT,
    MID_GEN_TEMPLATE,
    MID_IDENTIFY,
};
static_assert(MID_EXTENDED_MESSAGE == 9 && MID_IDENTIFY == 13, "ids 9 to 13");

/* Statuses the framework's DevStatus does not name: the operation type numbers
 * that identify, search and feature list show while they work. */
constexpr int kStatusIdentifying = OPS_TYPE_IDENTIFY;
constexpr int kStatusSearching = OPS_TYPE_SEARCH;
constexpr int kStatusListing = OPS_TYPE_GET_FLIST;

constexpr int kCaptureWaitMs = 500;
constexpr int kEnrollWaitMs = 1000;
constexpr int kNoFinger = KT_ERR_NO_FINGER;
/* Each of the capture's two prompt pauses, unless the driver's group sets
 * it shorter with this key (whole milliseconds, 0 to kPromptPauseMs). */
constexpr int kPromptPauseMs = 1000;
constexpr char kCapturePauseKey[] = "CapturePause";
constexpr int kBetweenPressesPauseMs = 2000;
constexpr int kVerifyResultPauseMs = 1000;
/* Pauses and the rest of a wait are slept in steps of this length, so that a
 * stop request or the sensor's leaving ends them within one step. */
constexpr int kStepMs = 20;
/* How often a stop request looks whether the operation has ended. */
constexpr int kStopCheckMs = 5;
/* The stop's answer when the operation still runs after the time the host
 * gave it: the framework's "not stopped" is any negative value. 0 here would
 * answer as if stopped. */
constexpr int kStopStillRunning = -1;
/* The longest a stop request waits, whatever the host asks for. An operation
 * ends within the rest of one SDK wait (at most 1000 ms) and a step; one still
 * running after twice that has an SDK that overruns its waits. The framework's
 * PAM helper asks for 3,000,000 ms and is blocked until the answer comes, so
 * such an SDK must not hold a login for the length of its overrun. */
constexpr int kStopWaitMaxMs = 2 * kEnrollWaitMs;
constexpr int kPresses = 3;
constexpr int kBmpSlots = 10;
/* The most templates one comparison call of the SDK table takes. */
constexpr int kMaxVerifyBatch = 256;

/* User texts: msgids of the text domain kvt35 (po/), looked up with tr() where
 * they are shown. N_ only marks them for xgettext. */
#define N_(text) text
constexpr char kTextDomain[] = "kvt35";
constexpr char kTextOpened[] = N_("打开设备成功");
constexpr char kTextNeedPress[] = N_("请按压指纹");
constexpr char kTextNeedLift[] = N_("请抬起指纹");
constexpr char kTextGenTemplate[] = N_("合成模版，请稍后...");
constexpr char kTextIdentifying[] = N_("认证中，请稍后...");
constexpr char kTextCapturePrompt[] = N_("正在进行指纹识别,请按压手指...\n");
constexpr char kTextVerifyMatch[] = N_("比对成功");
constexpr char kTextVerifyNoMatch[] = N_("比对失败，指纹不匹配");
constexpr char kTextIdentifyNoMatch[] = N_("匹配用户失败");

constexpr char kDeviceName[] = "kvt35";
constexpr char kFullName[] = "TAVREN kvt35";

/* ---- buffers and owners ---- */

void *buf_alloc(unsigned long size)
{
    return calloc(1, size);
}

void buf_free(void *buf)
{
    free(buf);
}

struct BufFree {
    void operator()(void *p) const noexcept { buf_free(p); }
};
using Buffer = std::unique_ptr<unsigned char, BufFree>;
using TextBuffer = std::unique_ptr<char, BufFree>;

struct GFree {
    void operator()(void *p) const noexcept { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

Buffer new_buffer(long long size)
{
    return Buffer(static_cast<unsigned char *>(buf_alloc(static_cast<unsigned long>(size))));
}

struct FeatureListFree {
    void operator()(feature_info *p) const noexcept { bio_sto_free_feature_info_list(p); }
};
using FeatureList = std::unique_ptr<feature_info, FeatureListFree>;

struct DbClose {
    void operator()(sqlite3 *db) const noexcept { bio_sto_disconnect_db(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

kvt35_driver *priv(bio_dev *dev)
{
    return static_cast<kvt35_driver *>(dev->dev_priv);
}

/* The SDK's own functions, called in the host's process. */
void verify_each_in_process(unsigned char *tmpls, int count, unsigned char *feature, int *rets,
                            bool)
{
    for (int i = 0; i < count; i++) {
        int score = 0;
        rets[i] = KT_Verify(tmpls + static_cast<size_t>(i) * KT_TEMPLATE_BYTES, feature, &score);
    }
}

constexpr SdkCalls kSdkInProcess = {
    KT_GetDeviceCount,
    KT_Init,
    KT_OpenDevice,
    KT_GetImageInfo,
    KT_GetImage,
    KT_RawToBMP,
    KT_Extract,
    KT_GenTemplateWithImage,
    KT_CloseDevice,
    KT_Free,
    verify_each_in_process,
    1, /* a stop request is heard before every comparison */
};

/* The SDK's calls: in process, or in the session's SDK process. */
const SdkCalls &sdk(bio_dev *dev)
{
    return *priv(dev)->sdk;
}

/* A user text in the language of the host's LC_MESSAGES (or LANGUAGE), which
 * the host sets with setlocale as for its own texts; the msgid where no
 * catalog applies, so the C locale shows it unchanged. Only the driver's own
 * domain is bound: textdomain() would change the host's default one. A format
 * keeps its directives (format_arg: the caller's arguments are checked against
 * the msgid, msgfmt --check-format checks each catalog against it). */
__attribute__((format_arg(1))) const char *tr(const char *msgid)
{
    static std::once_flag bound;
    std::call_once(bound, [] {
        bindtextdomain(kTextDomain, KVT35_LOCALEDIR);
        bind_textdomain_codeset(kTextDomain, "UTF-8");
    });
    return dgettext(kTextDomain, msgid);
}

__attribute__((format(printf, 2, 3))) void set_text(kvt35_driver *drv, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(drv->extra_info, sizeof drv->extra_info, fmt, ap);
    va_end(ap);
}

/* Base64 of n bytes: 4 * ceil(n / 3) characters. */
constexpr long long base64_chars(long long n)
{
    return (n + 2) / 3 * 4;
}

/* Image buffer sizes: one byte per pixel, the BMP with its header ahead. */
long long raw_bytes(const kvt35_driver *drv)
{
    return static_cast<long long>(drv->width) * drv->height;
}

long long bmp_bytes(const kvt35_driver *drv)
{
    return raw_bytes(drv) + KT_BMP_HEADER_BYTES;
}

/* A length the SDK reports is outside input too: none at all, or one beyond
 * the buffer it was written into, is no image or feature the driver can use. */
bool reported_length_ok(const char *what, int len, long long capacity)
{
    if (len > 0 && len <= capacity)
        return true;
    bio_print_error("%s长度无效，length:%d \r\n", what, len);
    return false;
}

/* The text of the current notification: the driver's own for its ids, else
 * the framework's. */
const char *notify_text(bio_dev *dev)
{
    const char *text = bio_get_notify_mid_mesg(dev);
    return text ? text : "";
}

/* Templates are secrets: the records are logged without their sample data. */
void log_features(const feature_info *list)
{
    for (const feature_info *f = list; f; f = f->next)
        for (const feature_sample *s = f->sample; s; s = s->next)
            bio_print_debug("feature uid %d, biotype %d, driver %s, index %d, index_name %s, "
                            "sample %d, data length %zu\n",
                            f->uid, f->biotype, f->driver ? f->driver : "", f->index,
                            f->index_name ? f->index_name : "", s->no,
                            s->data ? strlen(s->data) : static_cast<size_t>(0));
}

/* ---- time ---- */

using Nanos = long long;

constexpr Nanos ms_to_ns(long long ms)
{
    return ms * 1000000;
}

Nanos monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* One sleep of at most `step`, ending no later than `end`. */
void sleep_step(Nanos now, Nanos end, Nanos step)
{
    const Nanos ns = std::min(step, end - now);
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

/* A stop request or the sensor's leaving: what ends a wait or a pause early. */
bool interrupted(const kvt35_driver *drv)
{
    return drv->stop.load() == 1 || drv->detached.load();
}

/* Sleeps until the monotonic time `end`, or until interrupted (false). */
bool rest_until(const kvt35_driver *drv, Nanos end)
{
    for (;;) {
        if (interrupted(drv))
            return false;
        const Nanos now = monotonic_ns();
        if (now >= end)
            return true;
        sleep_step(now, end, ms_to_ns(kStepMs));
    }
}

/* The driver's pauses: their whole length unless interrupted (false). */
bool pause_ms(const kvt35_driver *drv, int ms)
{
    return rest_until(drv, monotonic_ns() + ms_to_ns(ms));
}

/* Counts an operation that takes a press as running from its construction to
 * the end of its scope, whichever exit it takes: a stop request waits for the
 * count to drop. */
class Busy {
public:
    explicit Busy(kvt35_driver *drv) : drv_(drv) { drv_->busy.fetch_add(1); }
    ~Busy() { drv_->busy.fetch_sub(1); }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    kvt35_driver *drv_;
};

/* Where an operation that takes a press starts: the stop flag is cleared
 * first, so that a request coming between the two is not lost. */
Busy start_press_operation(kvt35_driver *drv)
{
    drv->stop.store(0);
    return Busy(drv);
}

/* ---- exits shared by several operations, each with its setter order ---- */

void disabled_exit(bio_dev *dev)
{
    bio_set_dev_status(dev, DEVS_COMM_DISABLE);
    bio_set_ops_result(dev, OPS_COMM_ERROR);
    bio_set_notify_abs_mid(dev, NOTIFY_COMM_DISABLE);
}

void disabled_status_exit(bio_dev *dev)
{
    bio_set_dev_status(dev, DEVS_COMM_DISABLE);
}

void stopped_exit(bio_dev *dev)
{
    bio_print_info("获取指纹图像被用户终止结束\n");
    bio_set_ops_result(dev, OPS_COMM_STOP_BY_USER);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_notify_abs_mid(dev, NOTIFY_COMM_STOP_BY_USER);
}

/* The sensor (or what the driver needs to drive it) failed while an image was
 * awaited; the caller has logged the cause. `notify` says which work failed:
 * an enrollment's or a capture's. */
void sensor_error_exit(bio_dev *dev, int notify)
{
    bio_set_ops_result(dev, OPS_COMM_ERROR);
    bio_set_notify_abs_mid(dev, notify);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
}

/* The operation failed after its sensor work; the caller has logged why. */
void error_idle_exit(bio_dev *dev)
{
    bio_set_ops_result(dev, OPS_COMM_ERROR);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
}

/* ---- exits of the matching operations ---- */

/* The capture gave no feature and has reported why: the operation compares
 * nothing and ends with its own stop or error result, never as a non-match. */
void no_feature_exit(bio_dev *dev, int result, int notify)
{
    bio_set_ops_abs_result(dev, result);
    bio_set_notify_abs_mid(dev, notify);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
}

bool stop_requested(bio_dev *dev)
{
    return priv(dev)->stop.load() == 1;
}

void verify_no_feature_exit(bio_dev *dev)
{
    if (stop_requested(dev))
        no_feature_exit(dev, OPS_VERIFY_STOP_BY_USER, NOTIFY_VERIFY_STOP_BY_USER);
    else
        no_feature_exit(dev, OPS_VERIFY_ERROR, NOTIFY_VERIFY_ERROR);
}

void search_no_feature_exit(bio_dev *dev)
{
    if (stop_requested(dev))
        no_feature_exit(dev, OPS_SEARCH_STOP_BY_USER, NOTIFY_SEARCH_STOP_BY_USER);
    else
        no_feature_exit(dev, OPS_SEARCH_ERROR, NOTIFY_SEARCH_ERROR);
}

/* Identify stopped, in its capture or its search: relative setters, which
 * map the values by the current status, and the status is left at 402. */
void identify_stopped_exit(bio_dev *dev)
{
    bio_set_ops_result(dev, OPS_IDENTIFY_STOP_BY_USER);
    bio_set_notify_mid(dev, NOTIFY_COMM_STOP_BY_USER);
    bio_set_dev_status(dev, DEVS_IDENTIFY_STOP_BY_USER);
}

void identify_no_feature_exit(bio_dev *dev)
{
    if (stop_requested(dev))
        identify_stopped_exit(dev);
    else
        no_feature_exit(dev, OPS_IDENTIFY_ERROR, NOTIFY_IDENTIFY_ERROR);
}

/* ---- sensor connection ---- */

int openDevice(bio_dev *dev)
{
    kvt35_driver *drv = priv(dev);
    drv->width = 0;
    drv->height = 0;
    drv->hDev = 0;

    /* What an SDK changes in the host's process is put back after each call
     * of the open and the close (process_guard.h). */
    const SdkCalls &kt = sdk(dev);
    int ret = guarded_call("KT_Init", [&kt] { return kt.Init(); });
    if (ret != 0) {
        bio_print_info("初始化sdk失败，code:%d \r\n", ret);
        return ret;
    }
    ret = guarded_call("KT_OpenDevice", [&kt, drv] { return kt.OpenDevice(0, &drv->hDev); });
    if (ret != 0) {
        bio_print_info("打开设备失败，code:%d \r\n", ret);
        return ret;
    }
    bio_print_info("打开设备成功 hDev=%lu \r\n", static_cast<unsigned long>(drv->hDev));
    /* What a failed call leaves in its out-values is no size: the record
     * keeps 0 until the call succeeds, and no capture sizes a buffer by it. */
    int width = 0, height = 0;
    ret = guarded_call("KT_GetImageInfo",
                       [&kt, &width, &height] { return kt.GetImageInfo(&width, &height); });
    if (ret != 0) {
        bio_print_info("获取图形信息失败，code:%d \r\n", ret);
        return ret;
    }
    drv->width = width;
    drv->height = height;
    return 0;
}

int closeDevice(bio_dev *dev)
{
    const SdkCalls &kt = sdk(dev);
    const int hDev = priv(dev)->hDev;
    guarded_call("KT_CloseDevice", [&kt, hDev] { return kt.CloseDevice(hDev); });
    guarded_call("KT_Free", [&kt] { return kt.Free(); });
    return 0;
}

/* ---- image acquisition ---- */

/* The capture and each press of an enrollment take their image the same way
 * and differ only in what an ImageRequest gives. Their log lines have always
 * differed (the capture's end in "\r\n", a press's carry its number) and stay
 * as they are, so each log helper below holds both texts. */
constexpr int kCapture = 0;    /* press number of a capture */
constexpr int kFirstPress = 1; /* presses count from 1 */

/* What a failure announces: an enrollment's press fails the enrollment, a
 * capture (for whichever operation) is a capture error. */
int failure_notify(int press)
{
    return press == kCapture ? NOTIFY_CAPTURE_ERROR : NOTIFY_ENROLL_FAIL;
}

struct ImageRequest {
    int wait_ms;        /* one poll of KT_GetImage */
    int press;          /* kFirstPress to kPresses, or kCapture */
    unsigned char *raw; /* raw_bytes(): one buffer may serve every poll and press */
    unsigned char *bmp; /* bmp_bytes(): where the image goes */
};

/* The buffers are sized from what the open learnt; a record that no open
 * filled (or an SDK that reported nonsense) must not size them. False after
 * the sensor error exit. */
bool image_size_usable(bio_dev *dev, int press)
{
    const kvt35_driver *drv = priv(dev);
    if (drv->width > 0 && drv->height > 0 && bmp_bytes(drv) <= INT_MAX)
        return true;
    bio_print_error("图像尺寸无效，width:%d height:%d，请先打开设备 \r\n", drv->width, drv->height);
    sensor_error_exit(dev, failure_notify(press));
    return false;
}

void no_image_buffer_exit(bio_dev *dev, int press)
{
    if (press == kCapture)
        bio_print_error("图像缓冲区分配失败 \r\n");
    else
        bio_print_error("图像缓冲区分配失败 \n");
    sensor_error_exit(dev, failure_notify(press));
}

/* A stop request ends the acquisition as stopped by the user; a sensor that
 * left, as a sensor failure (its own error result, never a non-match). True
 * after that exit, false when neither came. */
bool interrupted_exit(bio_dev *dev, int press)
{
    const kvt35_driver *drv = priv(dev);
    if (drv->stop.load() == 1) {
        stopped_exit(dev);
        return true;
    }
    if (!drv->detached.load())
        return false;
    bio_print_info("设备已移除，获取指纹图像失败 \n");
    sensor_error_exit(dev, failure_notify(press));
    return true;
}

/* Only a press logs every poll; its first number counts presses from 0. */
void log_poll(const ImageRequest &rq, int stop, int ret)
{
    if (rq.press != kCapture)
        bio_print_info("KT_GetImage[%d]完成1, stop: %d, ret: %d \n", rq.press - 1, stop, ret);
}

void log_no_finger(const ImageRequest &rq)
{
    if (rq.press == kCapture)
        bio_print_info("超时，重新请求，请按压指纹... \r\n");
    else
        bio_print_info("超时，重新请求，请按压指纹... %d \n", rq.press);
}

void image_failed_exit(bio_dev *dev, const ImageRequest &rq, int code)
{
    if (rq.press == kCapture)
        bio_print_info("获取指纹图像失败，code:%d \r\n", code);
    else
        bio_print_info("获取指纹图像失败，code:%d \n", code);
    sensor_error_exit(dev, failure_notify(rq.press));
}

/* The capture logs the raw image's length, a press the BMP's. */
void log_raw_image(const ImageRequest &rq, int len)
{
    if (rq.press == kCapture)
        bio_print_info("获取指纹图像成功，长度：%d \r\n", len);
}

void log_bmp_image(const ImageRequest &rq, int len)
{
    if (rq.press != kCapture)
        bio_print_info("获取指纹图像成功, 第%d次，长度：%d \n", rq.press, len);
}

/* Polls the sensor until an image comes, the user stops, the sensor leaves or
 * fails, then converts the image into rq.bmp. True with the BMP there and its
 * length in *len; false after the exit, whose setters are made. The length
 * cell is cleared before each poll so that only the poll that delivers sets it. */
bool acquire_image(bio_dev *dev, const ImageRequest &rq, int *len)
{
    kvt35_driver *drv = priv(dev);
    for (;;) {
        *len = 0;
        const Nanos polled = monotonic_ns();
        int ret = sdk(dev).GetImage(drv->hDev, rq.wait_ms, rq.raw, len);
        int stop = drv->stop.load();
        log_poll(rq, stop, ret);
        /* An image that came with the stop request (or after the sensor
         * left) is dropped. */
        if ((stop == 1 || drv->detached.load()) && interrupted_exit(dev, rq.press))
            return false;
        if (ret == 0)
            break;
        if (ret != kNoFinger) {
            image_failed_exit(dev, rq, ret);
            return false;
        }
        log_no_finger(rq);
        /* An SDK that answers "no finger" before its wait is over would be
         * asked again at once, without end: the rest of the wait is slept
         * here, so that there is one poll (and one round of log lines) per
         * wait whatever the SDK does. */
        if (!rest_until(drv, polled + ms_to_ns(rq.wait_ms)) && interrupted_exit(dev, rq.press))
            return false;
    }
    log_raw_image(rq, *len);
    if (!reported_length_ok("图像", *len, raw_bytes(drv))) {
        sensor_error_exit(dev, failure_notify(rq.press));
        return false;
    }

    sdk(dev).RawToBMP(rq.raw, drv->width, drv->height, rq.bmp, len);
    log_bmp_image(rq, *len);
    if (!reported_length_ok("BMP图像", *len, bmp_bytes(drv))) {
        sensor_error_exit(dev, failure_notify(rq.press));
        return false;
    }
    return true;
}

/* ---- feature capture ---- */

/* Takes one image and turns it into a feature. One length cell serves all
 * three SDK calls, as the SDK expects. */
int ExtractFeature(bio_dev *dev, unsigned char *feature_data, int *len)
{
    kvt35_driver *drv = priv(dev);
    if (!image_size_usable(dev, kCapture))
        return -1;
    Buffer bmp = new_buffer(bmp_bytes(drv));
    Buffer raw = new_buffer(raw_bytes(drv));
    if (!bmp || !raw) {
        no_image_buffer_exit(dev, kCapture);
        return -1;
    }
    if (!acquire_image(dev, {kCaptureWaitMs, kCapture, raw.get(), bmp.get()}, len))
        return -1;

    int ret = sdk(dev).Extract(bmp.get(), drv->width, drv->height, feature_data, len);
    bio_print_info("提取图像特征完成，ret：%d \r\n", ret);
    if (ret == 0 && !reported_length_ok("特征", *len, KT_FEATURE_BYTES))
        ret = -1;
    if (ret != 0)
        bio_set_notify_abs_mid(dev, NOTIFY_CAPTURE_ERROR);
    return ret;
}

/* The prompt's two pauses; false after the exit of a stop request or a
 * detach that ended them. */
bool prompt_pauses(bio_dev *dev)
{
    const kvt35_driver *drv = priv(dev);
    bool slept = pause_ms(drv, drv->prompt_pause_ms);
    if (slept) {
        bio_print_debug("_Generate fingerprint characteristics\n");
        slept = pause_ms(drv, drv->prompt_pause_ms);
    }
    return slept || !interrupted_exit(dev, kCapture);
}

/* Prompts, pauses and captures one feature; the buffer returned belongs to the
 * caller, null when there is none (the failure is already reported). */
unsigned char *finger_capture(bio_dev *dev, int *len)
{
    kvt35_driver *drv = priv(dev);
    Buffer feature = new_buffer(KT_FEATURE_BYTES);
    bio_print_debug("_fingerprint is being sampled. Please press your finger\n");
    set_text(drv, "%s", tr(kTextCapturePrompt));
    bio_set_notify_abs_mid(dev, MID_EXTENDED_MESSAGE);

    if (prompt_pauses(dev) && feature && ExtractFeature(dev, feature.get(), len) == 0)
        return feature.release();

    if (!feature)
        bio_print_error("特征缓冲区分配失败 \r\n");
    error_idle_exit(dev);
    bio_print_error("%s\n", notify_text(dev));
    return nullptr;
}

/* ---- template matching ---- */

/* The Base64 alphabet as a table: the check below runs over every character
 * of every stored sample of an identify, so it must cost next to nothing
 * beside the decode itself. */
struct Base64Alphabet {
    bool member[256] = {};
    constexpr Base64Alphabet()
    {
        for (int c = 'A'; c <= 'Z'; c++)
            member[c] = member[c - 'A' + 'a'] = true;
        for (int c = '0'; c <= '9'; c++)
            member[c] = true;
        member[static_cast<unsigned char>('+')] = member[static_cast<unsigned char>('/')] = true;
    }
};
constexpr Base64Alphabet kBase64{};

/* Stored text is outside input and bio_base64_decode does not know the size of
 * its output: only well-formed Base64 of 1 to KT_TEMPLATE_BYTES bytes is decoded. */
bool stored_text_fits(const char *text)
{
    if (!text)
        return false;
    constexpr size_t kMaxChars = static_cast<size_t>(base64_chars(KT_TEMPLATE_BYTES));
    size_t n = strnlen(text, kMaxChars + 1);
    if (n == 0 || n > kMaxChars || n % 4 != 0)
        return false;
    size_t pad = text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
    bool well_formed = true;
    for (size_t i = 0; i < n - pad; i++)
        well_formed &= kBase64.member[static_cast<unsigned char>(text[i])];
    return well_formed && n / 4 * 3 - pad <= static_cast<size_t>(KT_TEMPLATE_BYTES);
}

/* Whether a search ends early on a stop request. Identify's caller waits for
 * the walk over every stored template (a slow SDK makes that seconds per
 * hundred), so identify reads the flag before each comparison; verify and
 * search compare every selected sample whatever comes. */
enum class SearchStop { Ignored, Heard };

/* Compares the feature with every stored sample of the selection and returns a
 * new list with one record per matching sample, in storage order. With
 * SearchStop::Heard a stop request ends the walk before the next comparison:
 * the list then holds the matches so far, and the caller, reading the same
 * flag, reports none of them. The samples are compared in batches of the SDK
 * table's size (one in process, so that every comparison is preceded by its
 * look at the flag; many per exchange with an SDK process). */
feature_info *internel_search(bio_dev *dev, unsigned char *feature_data, int uid, int idx_start,
                              int idx_end, SearchStop stop = SearchStop::Ignored)
{
    const SdkCalls &kt = sdk(dev);
    const int batch = std::clamp(kt.batch, 1, kMaxVerifyBatch);
    Db db(bio_sto_connect_db());
    Buffer tmpl = new_buffer(static_cast<long long>(KT_TEMPLATE_BYTES) * batch);
    FeatureList stored;
    if (db)
        stored.reset(bio_sto_get_feature_info(db.get(), uid, dev->bioinfo.biotype, dev->device_name,
                                              idx_start, idx_end));
    db.reset(); /* the comparisons are the slow part: not while connected */
    if (!tmpl || !feature_data)
        return nullptr;

    feature_info head{};
    feature_info *tail = &head;
    struct Pending {
        const feature_info *f;
        const feature_sample *s;
    };
    Pending pending[kMaxVerifyBatch];
    int answers[kMaxVerifyBatch];
    int n = 0;
    auto compare = [&] {
        if (n == 0)
            return;
        kt.VerifyEach(tmpl.get(), n, feature_data, answers, stop == SearchStop::Heard);
        for (int i = 0; i < n; i++) {
            if (answers[i] != 0)
                continue;
            const feature_info *f = pending[i].f;
            feature_info *match =
                bio_sto_new_feature_info(f->uid, f->biotype, f->driver, f->index, f->index_name);
            if (!match)
                continue;
            match->sample = bio_sto_new_feature_sample(pending[i].s->no, pending[i].s->data);
            tail->next = match;
            tail = match;
        }
        n = 0;
    };
    for (feature_info *f = stored.get(); f; f = f->next) {
        for (feature_sample *s = f->sample; s; s = s->next) {
            if (!stored_text_fits(s->data))
                continue;
            if (stop == SearchStop::Heard && stop_requested(dev))
                return head.next;
            unsigned char *t = tmpl.get() + static_cast<size_t>(n) * KT_TEMPLATE_BYTES;
            memset(t, 0, KT_TEMPLATE_BYTES);
            bio_base64_decode(s->data, t);
            pending[n++] = {f, s};
            if (n == batch)
                compare();
        }
    }
    compare();
    return head.next;
}

/* ---- enrollment ---- */

void synthesis_failure_exit(bio_dev *dev, int code)
{
    bio_print_info("提取模板失败，code:%d \n", code);
    bio_set_ops_result(dev, OPS_COMM_ERROR);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    set_text(priv(dev), tr(N_("合成指纹模版失败，错误码: %d")), code);
    bio_set_notify_abs_mid(dev, MID_EXTENDED_MESSAGE);
}

/* Stores the template as one record with one Base64 sample. */
bool store_template(bio_dev *dev, int uid, int bio_idx, char *bio_idx_name, unsigned char *tmpl,
                    int tmpLen)
{
    TextBuffer text(static_cast<char *>(buf_alloc(base64_chars(tmpLen) + 1)));
    if (!text) {
        bio_print_error("模板编码缓冲区分配失败 \n");
        return false;
    }
    bio_base64_encode(tmpl, text.get(), tmpLen);

    FeatureList record(bio_sto_new_feature_info(uid, dev->bioinfo.biotype, dev->device_name,
                                                bio_idx, bio_idx_name));
    /* The sample copies the text: its one sample, number 1. */
    if (record)
        record->sample = bio_sto_new_feature_sample(1, text.get());
    if (!record || !record->sample) {
        bio_print_error("模板记录创建失败 \n");
        return false;
    }
    log_features(record.get());

    Db db(bio_sto_connect_db());
    if (!db) {
        bio_print_error("连接数据库失败，模板未保存 \n");
        return false;
    }
    int ret = bio_sto_set_feature_info(db.get(), record.get());
    if (ret != 0) {
        bio_print_error("保存模板失败，code:%d \n", ret);
        return false;
    }
    return true;
}

} // namespace

/* ---- operations ---- */

static int kvt35_ops_driver_init(bio_dev *) noexcept
{
    bio_print_info("init kvt35\n");
    return 0;
}

/* The host calls these when the sensor's USB device arrives and leaves. A
 * sensor that left cannot deliver: a running acquisition ends at its next look
 * at the mark (within one step of a wait's rest, or when the SDK's wait
 * returns), and the next operation after the sensor is back works as usual. */
static void kvt35_ops_attach(bio_dev *dev) noexcept
{
    bio_print_info("kvt35_ops_attach 1\n");
    priv(dev)->detached.store(false);
}

static void kvt35_ops_detach(bio_dev *dev) noexcept
{
    bio_print_info("kvt35_ops_detach 1\n");
    priv(dev)->detached.store(true);
}

static const char *kvt35_ops_get_dev_status_mesg(bio_dev *) noexcept
{
    bio_print_info("kvt35_ops_get_dev_status_mesg 1\n");
    return nullptr;
}

static const char *kvt35_ops_get_ops_result_mesg(bio_dev *) noexcept
{
    bio_print_info("kvt35_ops_get_ops_result_mesg 1\n");
    return nullptr;
}

static const char *kvt35_ops_get_notify_mid_mesg(bio_dev *dev) noexcept
{
    int id = bio_get_notify_mid(dev);
    bio_print_info("kvt35_ops_get_notify_mid_mesg, id: %d\n", id);
    switch (id) {
    case MID_EXTENDED_MESSAGE:
        return priv(dev)->extra_info;
    case MID_NEED_PRESS:
        return tr(kTextNeedPress);
    case MID_NEED_LIFT:
        return tr(kTextNeedLift);
    case MID_GEN_TEMPLATE:
        return tr(kTextGenTemplate);
    case MID_IDENTIFY:
        return tr(kTextIdentifying);
    default:
        return nullptr;
    }
}

/* Sets the flag, then waits until the running operation has ended (0) or
 * waiting_ms, at most kStopWaitMaxMs, has passed (kStopStillRunning). With no
 * operation running the
 * answer is 0 at once: the flag waits for the next one, which clears it. */
static int kvt35_ops_stop_by_user(bio_dev *dev, int waiting_ms) noexcept
{
    bio_print_info("Device %s[%d] received interrupt request\n", dev->device_name, dev->driver_id);
    kvt35_driver *drv = priv(dev);
    drv->stop.store(1);
    const Nanos end = monotonic_ns() + ms_to_ns(std::clamp(waiting_ms, 0, kStopWaitMaxMs));
    while (drv->busy.load() != 0) {
        const Nanos now = monotonic_ns();
        if (now >= end)
            return kStopStillRunning;
        sleep_step(now, end, ms_to_ns(kStopCheckMs));
    }
    return 0;
}

static void kvt35_ops_free(bio_dev *dev) noexcept
{
    bio_print_info("kvt35_ops_free 1\n");
    if (kvt35_driver *drv = priv(dev)) {
        sdk_process_end();
        drv->~kvt35_driver();
        free(drv);
    }
    dev->dev_priv = nullptr;
}

static int kvt35_ops_discover(bio_dev *dev) noexcept
{
    int count = sdk(dev).GetDeviceCount();
    bio_print_info("kvt35_ops_discover, count: %d\n", count);
    return count > 0 ? count : -1;
}

static int kvt35_ops_open(bio_dev *dev) noexcept
{
    bio_print_info("open kvt35\n");
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_ops_result(dev, OPS_COMM_SUCCESS);
    bio_set_notify_abs_mid(dev, NOTIFY_COMM_IDLE);
    if (dev->enable == 0) {
        disabled_exit(dev);
        return -1;
    }
    bio_set_dev_status(dev, DEVS_OPEN_DOING);
    if (openDevice(dev) != 0) {
        bio_set_ops_result(dev, OPS_COMM_ERROR);
        bio_set_notify_abs_mid(dev, NOTIFY_OPEN_FAIL);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        return -1;
    }
    set_text(priv(dev), "%s", tr(kTextOpened));
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_ops_abs_result(dev, OPS_OPEN_SUCCESS);
    bio_set_notify_abs_mid(dev, MID_EXTENDED_MESSAGE);
    return 0;
}

static void kvt35_ops_close(bio_dev *dev) noexcept
{
    bio_print_info("kvt35_ops_close 1\n");
    if (dev->enable == 0)
        disabled_exit(dev);
    closeDevice(dev);
}

static int kvt35_ops_enroll(bio_dev *dev, OpsActions, int uid, int bio_idx,
                            char *bio_idx_name) noexcept
{
    bio_print_info("kvt35_ops_enroll\n");
    if (dev->enable == 0) {
        disabled_exit(dev);
        return -1;
    }
    kvt35_driver *drv = priv(dev);
    bio_set_dev_status(dev, DEVS_ENROLL_DOING);
    const Busy busy = start_press_operation(drv);

    if (!image_size_usable(dev, kFirstPress))
        return -1;
    Buffer tempBuff = new_buffer(raw_bytes(drv));
    Buffer bmp[kPresses];
    if (!tempBuff) {
        no_image_buffer_exit(dev, kFirstPress);
        return -1;
    }

    for (int i = 0; i < kPresses; i++) {
        const int n = i + 1;
        set_text(drv, tr(N_("正在进行指纹注册,请用同一根手指按压第%d/3次...")), n);
        bio_set_notify_abs_mid(dev, MID_EXTENDED_MESSAGE);
        bmp[i] = new_buffer(bmp_bytes(drv));
        if (!bmp[i]) {
            no_image_buffer_exit(dev, n);
            return -1;
        }
        int len; /* cleared before each poll */
        if (!acquire_image(dev, {kEnrollWaitMs, n, tempBuff.get(), bmp[i].get()}, &len))
            return -1;
        set_text(drv, tr(N_("已完成指纹注册第%d/3次...")), n);
        bio_set_notify_abs_mid(dev, MID_EXTENDED_MESSAGE);
        if (i < kPresses - 1 && !pause_ms(drv, kBetweenPressesPauseMs) && interrupted_exit(dev, n))
            return -1;
    }

    Buffer tmp = new_buffer(KT_TEMPLATE_BYTES);
    if (!tmp) {
        bio_print_error("模板缓冲区分配失败 \n");
        sensor_error_exit(dev, NOTIFY_ENROLL_FAIL);
        return -1;
    }
    unsigned char *slots[kBmpSlots] = {};
    for (int i = 0; i < kPresses; i++)
        slots[i] = bmp[i].get();
    int tmpLen = 0;
    int ret =
        sdk(dev).GenTemplateWithImage(slots, kPresses, drv->width, drv->height, tmp.get(), &tmpLen);
    if (ret != 0) {
        synthesis_failure_exit(dev, ret);
        return -1;
    }
    /* The SDK writes into the template buffer without knowing its size: a
     * length beyond it (or none at all) is no template we can store. */
    if (tmpLen <= 0 || tmpLen > KT_TEMPLATE_BYTES) {
        bio_print_error("模板长度无效，length:%d \n", tmpLen);
        synthesis_failure_exit(dev, -1);
        return -1;
    }

    if (!store_template(dev, uid, bio_idx, bio_idx_name, tmp.get(), tmpLen)) {
        sensor_error_exit(dev, NOTIFY_ENROLL_FAIL);
        return -1;
    }
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return 0;
}

static int kvt35_ops_verify(bio_dev *dev, OpsActions, int uid, int idx) noexcept
{
    bio_print_info("kvt35_ops_verify 1\n");
    if (dev->enable == 0) {
        disabled_status_exit(dev);
        return -1;
    }
    kvt35_driver *drv = priv(dev);
    const Busy busy = start_press_operation(drv);
    int len = 0;
    Buffer feature(finger_capture(dev, &len));
    if (!feature) {
        verify_no_feature_exit(dev);
        return -1;
    }
    bio_set_notify_abs_mid(dev, MID_IDENTIFY);
    FeatureList found(internel_search(dev, feature.get(), uid, idx, idx));

    int matched;
    if (found) {
        set_text(drv, "%s", tr(kTextVerifyMatch));
        found.reset();
        bio_set_ops_abs_result(dev, OPS_VERIFY_MATCH);
        bio_set_notify_abs_mid(dev, MID_EXTENDED_MESSAGE);
        pause_ms(drv, kVerifyResultPauseMs); /* a stop ends it: the result stands */
        bio_print_info("verify ok\n");
        matched = 1;
    } else {
        set_text(drv, "%s", tr(kTextVerifyNoMatch));
        bio_set_ops_abs_result(dev, OPS_VERIFY_NO_MATCH);
        bio_set_notify_abs_mid(dev, MID_EXTENDED_MESSAGE);
        pause_ms(drv, kVerifyResultPauseMs);
        bio_print_info("verify fail\n");
        matched = 0;
    }
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return matched;
}

static int kvt35_ops_identify(bio_dev *dev, OpsActions, int uid, int idx_start,
                              int idx_end) noexcept
{
    bio_print_info("kvt35_ops_identify 1\n");
    kvt35_driver *drv = priv(dev);
    const Busy busy = start_press_operation(drv);
    int found_uid = -1;
    if (dev->enable == 0) {
        disabled_status_exit(dev);
        return -1;
    }
    bio_set_dev_status(dev, kStatusIdentifying);
    int len = 0;
    Buffer feature(finger_capture(dev, &len));
    if (!feature) {
        identify_no_feature_exit(dev);
        return -1;
    }
    bio_set_notify_abs_mid(dev, MID_IDENTIFY);
    FeatureList found(
        internel_search(dev, feature.get(), uid, idx_start, idx_end, SearchStop::Heard));

    if (stop_requested(dev)) {
        found.reset();
        feature.reset();
        identify_stopped_exit(dev);
        return -1;
    }
    if (found) {
        for (const feature_info *f = found.get(); f; f = f->next)
            if (found_uid == -1 || f->uid < found_uid)
                found_uid = f->uid;
        found.reset();
        bio_set_ops_abs_result(dev, OPS_IDENTIFY_MATCH);
        set_text(drv, tr(N_("匹配用户成功，用户ID: %d")), found_uid);
    } else {
        set_text(drv, "%s", tr(kTextIdentifyNoMatch));
        bio_set_ops_abs_result(dev, OPS_IDENTIFY_NO_MATCH);
    }
    bio_set_notify_abs_mid(dev, MID_EXTENDED_MESSAGE);
    bio_print_info("%s\n", notify_text(dev));
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return found_uid;
}

static feature_info *kvt35_ops_search(bio_dev *dev, OpsActions, int uid, int idx_start,
                                      int idx_end) noexcept
{
    bio_print_info("kvt35_ops_search\n");
    const Busy busy = start_press_operation(priv(dev));
    if (dev->enable == 0) {
        disabled_status_exit(dev);
        return nullptr;
    }
    bio_set_dev_status(dev, kStatusSearching);
    int len = 0;
    Buffer feature(finger_capture(dev, &len));
    if (!feature) {
        search_no_feature_exit(dev);
        return nullptr;
    }
    bio_set_notify_abs_mid(dev, MID_IDENTIFY);
    feature_info *found = internel_search(dev, feature.get(), uid, idx_start, idx_end);

    if (found) {
        bio_set_ops_abs_result(dev, OPS_SEARCH_MATCH);
        bio_set_notify_abs_mid(dev, NOTIFY_SEARCH_MATCH);
    } else {
        bio_set_ops_abs_result(dev, OPS_SEARCH_NO_MATCH);
        bio_set_notify_abs_mid(dev, NOTIFY_SEARCH_NO_MATCH);
    }
    bio_print_info("%s\n", notify_text(dev));
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return found;
}

static char *kvt35_ops_capture(bio_dev *dev, OpsActions) noexcept
{
    bio_print_info("kvt35_ops_capture 1\n");
    if (dev->enable == 0) {
        disabled_exit(dev);
        return nullptr;
    }
    bio_set_dev_status(dev, DEVS_CAPTURE_DOING);
    const Busy busy = start_press_operation(priv(dev));
    int len = 0;
    bio_set_notify_abs_mid(dev, MID_IDENTIFY);
    Buffer feature(finger_capture(dev, &len));
    if (!feature)
        return nullptr;

    /* Sized from the length (1 to KT_FEATURE_BYTES, as the capture checked), so
     * features of up to the whole buffer are returned whole. */
    TextBuffer feature_encode(static_cast<char *>(buf_alloc(base64_chars(len) + 1)));
    if (!feature_encode) {
        bio_print_error("特征编码缓冲区分配失败 \r\n");
        error_idle_exit(dev);
        return nullptr;
    }
    bio_base64_encode(feature.get(), feature_encode.get(), len);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_ops_result(dev, OPS_CAPTURE_SUCCESS);
    bio_set_notify_abs_mid(dev, NOTIFY_CAPTURE_SUCCESS);
    return feature_encode.release();
}

static int kvt35_ops_clean(bio_dev *dev, OpsActions, int uid, int idx_start, int idx_end) noexcept
{
    bio_print_info("kvt35_ops_clean 1\n");
    if (dev->enable == 0) {
        disabled_status_exit(dev);
        return 0;
    }
    bio_set_dev_status(dev, DEVS_CLEAN_DOING);
    int ret = -1;
    if (Db db{bio_sto_connect_db()})
        ret = bio_sto_clean_feature_info(db.get(), uid, dev->bioinfo.biotype, dev->device_name,
                                         idx_start, idx_end);
    else
        bio_print_error("连接数据库失败 \n");

    if (ret == 0) {
        bio_set_ops_abs_result(dev, OPS_CLEAN_SUCCESS);
        bio_set_notify_abs_mid(dev, NOTIFY_CLEAN_SUCCESS);
    } else {
        bio_set_ops_result(dev, OPS_CLEAN_FAIL);
        bio_set_notify_abs_mid(dev, NOTIFY_CLEAN_FAIL);
    }
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return ret;
}

static feature_info *kvt35_ops_get_feature_list(bio_dev *dev, OpsActions, int uid, int idx_start,
                                                int idx_end) noexcept
{
    bio_print_info("kvt35_ops_get_feature_list 1\n");
    if (dev->enable == 0) {
        disabled_status_exit(dev);
        return nullptr;
    }
    bio_set_dev_status(dev, kStatusListing);
    Db db(bio_sto_connect_db());
    if (!db) {
        bio_print_error("连接数据库失败 \n");
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        bio_set_ops_abs_result(dev, OPS_GET_FLIST_FAIL);
        return nullptr;
    }
    feature_info *found = bio_sto_get_feature_info(db.get(), uid, dev->bioinfo.biotype,
                                                   dev->device_name, idx_start, idx_end);
    log_features(found);
    db.reset();
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_ops_abs_result(dev, OPS_GET_FLIST_SUCCESS);
    bio_print_info("%s\n", notify_text(dev));
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return found;
}

KVT35_EXPORT feature_info *kvt35_fp_find(bio_dev *, int, int, int) noexcept
{
    bio_print_info("kvt35_fp_find 1\n");
    return nullptr;
}

/* The prompt pause the driver's group sets. Only whole milliseconds in range
 * are taken: anything else is logged and the full pause kept, so that a
 * mistyped value can never make a login wait longer than the default.
 * Blanks and tabs around the number are an editor's, not the value's, and
 * go as g_key_file_get_integer() lets them; the log line quotes the value as
 * written, so that whatever made it wrong can be seen. */
static int configured_prompt_pause_ms(const bio_dev *dev, GKeyFile *conf)
{
    if (!conf || !g_key_file_has_key(conf, dev->device_name, kCapturePauseKey, nullptr))
        return kPromptPauseMs;
    const GText text(g_key_file_get_value(conf, dev->device_name, kCapturePauseKey, nullptr));
    const char *value = text ? text.get() : "";
    const char *first = value + strspn(value, " \t");
    const char *last = first + strlen(first);
    while (last > first && (last[-1] == ' ' || last[-1] == '\t'))
        last--;
    unsigned long ms = 0;
    const std::from_chars_result parsed = std::from_chars(first, last, ms);
    if (first != last && parsed.ptr == last && parsed.ec == std::errc() &&
        ms <= static_cast<unsigned long>(kPromptPauseMs))
        return static_cast<int>(ms);
    bio_print_error("kvt35: %s=\"%.64s\" is not a whole number of milliseconds from 0 to %d; "
                    "the capture's prompt pauses stay %d ms\n",
                    kCapturePauseKey, value, kPromptPauseMs, kPromptPauseMs);
    return kPromptPauseMs;
}

KVT35_EXPORT int ops_configure(bio_dev *dev, GKeyFile *conf) noexcept
{
    /* Taken first so that a failed allocation leaves the host's record as it
     * was: no operation can then run against a missing private record. It is
     * zero-filled where it is constructed, at the end. */
    void *mem = malloc(sizeof(kvt35_driver));
    if (!mem) {
        bio_print_error("kvt35: cannot allocate the driver record\n");
        return -1;
    }

    dev->driver_id = bio_get_empty_driver_id();
    dev->device_name = const_cast<char *>(kDeviceName);
    dev->full_name = const_cast<char *>(kFullName);

    dev->bioinfo.biotype = BioT_FingerPrint;
    dev->bioinfo.stotype = StoT_OS; /* templates live in the framework's database */
    dev->bioinfo.eigtype = EigT_Eigenvalue;
    dev->bioinfo.vertype = VerT_Hardware;
    dev->bioinfo.idtype = IdT_Mix;
    dev->bioinfo.bustype = BusT_USB;

    dev->serial_info.fd = 0;
    dev->usb_info.id_table = bio_drv_demo_id_table;

    dev->ops_configure = ops_configure;
    dev->ops_driver_init = kvt35_ops_driver_init;
    dev->ops_free = kvt35_ops_free;
    dev->ops_discover = kvt35_ops_discover;
    dev->ops_open = kvt35_ops_open;
    dev->ops_close = kvt35_ops_close;
    dev->ops_capture = kvt35_ops_capture;
    dev->ops_enroll = kvt35_ops_enroll;
    dev->ops_verify = kvt35_ops_verify;
    dev->ops_identify = kvt35_ops_identify;
    dev->ops_search = kvt35_ops_search;
    dev->ops_clean = kvt35_ops_clean;
    dev->ops_get_feature_list = kvt35_ops_get_feature_list;
    /* ops_feature_rename: no renaming; left as the host set it. */
    dev->ops_stop_by_user = kvt35_ops_stop_by_user;
    /* ops_status_changed_callback: left as the host set it. */
    dev->ops_get_dev_status_mesg = kvt35_ops_get_dev_status_mesg;
    dev->ops_get_ops_result_mesg = kvt35_ops_get_ops_result_mesg;
    dev->ops_get_notify_mid_mesg = kvt35_ops_get_notify_mid_mesg;
    dev->ops_attach = kvt35_ops_attach;
    dev->ops_detach = kvt35_ops_detach;

    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_ops_result(dev, OPS_COMM_SUCCESS);
    bio_set_notify_mid(dev, NOTIFY_COMM_IDLE);

    dev->drv_api_version.major = 0;
    dev->drv_api_version.minor = 10;
    dev->drv_api_version.function = 2;

    dev->enable = bio_dev_is_enable(dev, conf);
    const int prompt_pause_ms = configured_prompt_pause_ms(dev, conf);
    const SdkCalls &calls =
        sdk_process_configured(dev->device_name, conf) ? sdk_separate_process() : kSdkInProcess;

    kvt35_driver *drv = new (mem) kvt35_driver{};
    drv->prompt_pause_ms = prompt_pause_ms;
    drv->sdk = &calls;
    sdk_process_watch(&drv->stop, &drv->detached);
    dev->dev_priv = drv;
    return 0;
}
