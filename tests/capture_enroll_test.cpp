/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Feature capture (through the capture operation) and enrollment, through the
 * test host, the real libbiometric and its real (isolated) database.
 */
#include "host.h"
#include "alloc_counter.h"
#include "sensor.h"

#include <biometric_storage.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Scripts a simulated sensor, runs the driver's capture and enroll operations on it and compares
// the recorded trace of SDK calls, log lines, statuses, results and notifications with an expected
// one. A test sets the scenario, opens the device, clears the trace and then starts the operation,
// so the comparison begins with the operation's own first event. Expected traces are put together
// from small builders and constants and compared as joined text, which makes order and exact
// wording count. Enrollment tests also read the stored records back and match them against
// fingers.
const std::string kRawLen = std::to_string(kSimRawBytes);
const std::string kBmpLen = std::to_string(kSimBmpBytes);

// The clamp matters when a trace is shorter than expected: the whole trace comes back and the
// comparison fails with readable text, instead of an iterator running before begin().
Events tail(const Events &all, size_t n)
{
    return Events(all.end() - static_cast<long>(std::min(n, all.size())), all.end());
}

/* Whether a stored template matches a feature of `finger` as the sensor
 * would give it. */
bool matches_finger(const char *stored_text, const char *finger)
{
    // The size is scripted along with the press, since a scenario that names none falls back on
    // its own defaults. A script that is refused counts as no match.
    if (!script_sensor("size " + std::to_string(kSimWidth) + " " + std::to_string(kSimHeight) +
                       "\npress " + finger)
             .empty())
        return false;
    // Takes the feature straight from the SDK and not through the driver, so the stored text is
    // judged independently of the driver's capture.
    SdkCapture sdk;
    sdk.capture();
    return sdk.verify(stored_text) == 0;
}

/* A host whose device is opened on a scenario, its stream cleared. */
class Opened : public ::testing::Test {
protected:
    // An ASSERT in a void helper returns from the helper only; after a failed open the test body
    // still goes on, with the failure recorded.
    void open(const char *scenario)
    {
        host.scenario(scenario);
        ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
        // Drops the events of the open, so that the expected traces can start at the operation.
        host.clear();
    }
    Host host;
};

class Capture : public Opened {
protected:
    // The returned text belongs to the caller, who frees it; null stands for every failure tested
    // here.
    char *capture() { return host.dev()->ops_capture(host.dev(), ACTION_START); }
};

/* The driver logs a notification's text through the framework, which asks the
 * driver's message operation first. */
Events text_log(int id, const std::string &text)
{
    return {"info kvt35_ops_get_notify_mid_mesg, id: " + std::to_string(id), "error " + text};
}

/* What every capture shows before its first wait. */
const Events kCaptureStart =
    concat({{"info kvt35_ops_capture 1", status(DEVS_CAPTURE_DOING), notify(kNotifyIdentifying)},
            capture_prompt()});
// Capture's lines end in " \r" and its waits pass 500; enrollment's lines have no "\r" and its
// waits pass 1000. The comparison is exact, so the two sets can't be shared.
const Events kTimeout = {"sdk KT_GetImage(1, 500) = -107", "info 超时，重新请求，请按压指纹... \r"};
const Events kImage = {"sdk KT_GetImage(1, 500) = 0",
                       "info 获取指纹图像成功，长度：" + kRawLen + " \r"};

TEST_F(Capture, FingerAfterThreeTimeouts)
{
    open("press alice after 3 timeouts");
    char *text = capture();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(joined(host.events()),
              joined(concat({kCaptureStart,
                             kTimeout,
                             kTimeout,
                             kTimeout,
                             kImage,
                             {"sdk KT_RawToBMP(192, 192) = 0", "sdk KT_Extract(192, 192) = 0",
                              "info 提取图像特征完成，ret：0 \r", status(DEVS_COMM_IDLE),
                              result(OPS_COMM_SUCCESS), notify(NOTIFY_CAPTURE_SUCCESS)}})));
    EXPECT_EQ(image_len_cells(), std::vector<int>(4, 0));
    // The text holds exactly the length KT_Extract reported.
    EXPECT_EQ(strlen(text), 684u);
    EXPECT_EQ(base64_decoded(text).size(), static_cast<size_t>(kSimFeatureBytes));
    EXPECT_EQ(memcmp(base64_decoded(text).data(), "KVF1", 4), 0);
    free(text);
}

struct CaptureFailureRow {
    const char *name;
    const char *scenario;
    Events events;               /* after the start and the waits */
    unsigned long no_buffer = 0; /* the size of the driver's buffer that cannot be had */
};

TEST_F(Capture, FailuresEndWithTheCapturesOwnReport)
{
    const CaptureFailureRow rows[] = {
        {"sensor error", "error -5",
         concat({{"sdk KT_GetImage(1, 500) = -5", "info 获取指纹图像失败，code:-5 \r",
                  result(OPS_CAPTURE_ERROR), notify(NOTIFY_CAPTURE_ERROR), status(DEVS_COMM_IDLE),
                  result(OPS_COMM_ERROR), status(DEVS_COMM_IDLE)},
                 text_log(502, "An error was encountered during capturing")})},
        {"extraction fails", "press alice\nextract_fail 9",
         concat({kImage,
                 {"sdk KT_RawToBMP(192, 192) = 0", "sdk KT_Extract(192, 192) = 9",
                  "info 提取图像特征完成，ret：9 \r", notify(NOTIFY_CAPTURE_ERROR),
                  result(OPS_CAPTURE_ERROR), status(DEVS_COMM_IDLE)},
                 text_log(502, "An error was encountered during capturing")})},
        {"conversion fails, extraction still runs", "press alice\nbmp_fail -8",
         concat({kImage,
                 {"sdk KT_RawToBMP(192, 192) = -8", "sdk KT_Extract(192, 192) = -3",
                  "info 提取图像特征完成，ret：-3 \r", notify(NOTIFY_CAPTURE_ERROR),
                  result(OPS_CAPTURE_ERROR), status(DEVS_COMM_IDLE)},
                 text_log(502, "An error was encountered during capturing")})},
        {"the feature buffer cannot be had: nothing read from the sensor", "press alice",
         concat({{"error 特征缓冲区分配失败 \r", result(OPS_CAPTURE_ERROR), status(DEVS_COMM_IDLE)},
                 text_log(kNotifyExtended, "正在进行指纹识别,请按压手指...")}),
         KT_FEATURE_BYTES},
        {"the text buffer cannot be had", "press alice",
         concat({kImage,
                 {"sdk KT_RawToBMP(192, 192) = 0", "sdk KT_Extract(192, 192) = 0",
                  "info 提取图像特征完成，ret：0 \r", "error 特征编码缓冲区分配失败 \r",
                  result(OPS_CAPTURE_ERROR), status(DEVS_COMM_IDLE)}}),
         static_cast<unsigned long>((kSimFeatureBytes + 2) / 3 * 4 + 1)},
    };
    for (const CaptureFailureRow &row : rows) {
        SCOPED_TRACE(row.name);
        open(row.scenario);
        RefusedBuffer refused(host, row.no_buffer);
        EXPECT_EQ(capture(), nullptr);
        EXPECT_EQ(joined(host.events()), joined(concat({kCaptureStart, row.events})));
    }
}

TEST_F(Capture, StopDuringAWaitDiscardsTheImage)
{
    // The first wait times out and the second delivers the image, so the stop falls on a wait that
    // succeeds.
    open("press alice after 1 timeouts");
    // Runs the stop at the second event that starts with this prefix. The expected trace has the
    // stop right behind that call's line and no KT_RawToBMP after it: the stop outranks the image.
    host.after("sdk KT_GetImage", 2, [this] { host.stop(); });
    EXPECT_EQ(capture(), nullptr);
    EXPECT_EQ(joined(host.events()),
              joined(concat({kCaptureStart,
                             kTimeout,
                             {"sdk KT_GetImage(1, 500) = 0", host.stop_event()},
                             stopped_wait(OPS_CAPTURE_STOP_BY_USER),
                             {result(OPS_COMM_ERROR), status(DEVS_COMM_IDLE)},
                             text_log(3, "The operation was interrupted by the user")})));
    // Capture leaves the stop flag raised on its way out.
    EXPECT_EQ(host.priv().stop, 1);
}

struct UnopenedRow {
    const char *name;
    const char *scenario; /* before an open, or null for none */
    const char *log;
};

/* Buffers are sized from the open's image size: a record no open filled, or
 * a size whose buffers would overflow, is a failure before any wait. */
TEST(CaptureWithoutImageSize, FailsThroughTheSensorErrorExit)
{
    // With "imageinfo 3" the open gets no sizes, so width and height stay 0 as if it had never
    // run. 65536 x 65536 is 4294967296, one more than 32 bits can hold; the driver has to notice
    // before it sizes a buffer.
    const UnopenedRow rows[] = {
        {"never opened", nullptr, "error 图像尺寸无效，width:0 height:0，请先打开设备 \r"},
        {"open failed", "imageinfo 3", "error 图像尺寸无效，width:0 height:0，请先打开设备 \r"},
        {"overflowing size", "size 65536 65536",
         "error 图像尺寸无效，width:65536 height:65536，请先打开设备 \r"},
        {"negative size", "size -192 192",
         "error 图像尺寸无效，width:-192 height:192，请先打开设备 \r"},
    };
    for (const UnopenedRow &row : rows) {
        SCOPED_TRACE(row.name);
        // A new Host for each row, because a size left by another row's open would hide the case
        // of the device that was never opened.
        Host host;
        if (row.scenario) {
            host.scenario(row.scenario);
            // The result is not asserted, since the row with "imageinfo 3" is there for an open
            // that fails.
            host.dev()->ops_open(host.dev());
        }
        host.clear();
        EXPECT_EQ(host.dev()->ops_capture(host.dev(), ACTION_START), nullptr);
        // The start and the prompt still appear, but no KT_GetImage: the size is checked after the
        // prompt and before the first wait.
        EXPECT_EQ(
            joined(host.events()),
            joined(concat({kCaptureStart,
                           {row.log, result(OPS_CAPTURE_ERROR), notify(NOTIFY_CAPTURE_ERROR),
                            status(DEVS_COMM_IDLE), result(OPS_COMM_ERROR), status(DEVS_COMM_IDLE)},
                           text_log(502, "An error was encountered during capturing")})));
    }
}

/* ---- the prompt pauses set in the driver's group ---- */

struct PauseKeyRow {
    const char *name;
    const char *lines;             /* of the driver's group */
    const char *pause;             /* each prompt pause's event; null: no pause at all */
    const char *refused = nullptr; /* the value the log line refuses, or null */
};

/* The capture's stream with each of its prompt pauses as `pause` gives it. */
Events capture_with_pauses(const char *pause)
{
    Events start;
    for (const std::string &e : kCaptureStart)
        if (e != "pause 1")
            start.push_back(e);
        else if (pause)
            start.push_back(pause);
    return concat({start,
                   kImage,
                   {"sdk KT_RawToBMP(192, 192) = 0", "sdk KT_Extract(192, 192) = 0",
                    "info 提取图像特征完成，ret：0 \r", status(DEVS_COMM_IDLE),
                    result(OPS_COMM_SUCCESS), notify(NOTIFY_CAPTURE_SUCCESS)}});
}

Events refused_log(const char *value)
{
    if (!value)
        return {};
    return {std::string("error kvt35: CapturePause=\"") + value +
            "\" is not a whole number of milliseconds from 0 to 1000; the capture's prompt pauses "
            "stay 1000 ms"};
}

TEST(CapturePauseKey, SetsBothPromptPausesOrIsRefusedOnce)
{
    const PauseKeyRow rows[] = {
        {"absent", "", "pause 1"},
        {"0: no pause", "CapturePause=0\n", nullptr},
        {"250", "CapturePause=250\n", "pause 0.25"},
        {"1000", "CapturePause=1000\n", "pause 1"},
        {"-1", "CapturePause=-1\n", "pause 1", "-1"},
        {"2000: longer than the default", "CapturePause=2000\n", "pause 1", "2000"},
        {"text", "CapturePause=soon\n", "pause 1", "soon"},
        {"empty", "CapturePause=\n", "pause 1", ""},
        {"with a unit", "CapturePause=250ms\n", "pause 1", "250ms"},
        {"+250: a sign", "CapturePause=+250\n", "pause 1", "+250"},
        {"a leading blank", "CapturePause= 250\n", "pause 0.25"},
        {"a leading tab", "CapturePause=\t250\n", "pause 0.25"},
        {"a trailing blank", "CapturePause=250 \n", "pause 0.25"},
        {"a trailing tab", "CapturePause=250\t\n", "pause 0.25"},
        {"blanks and tabs around it", "CapturePause = \t 250 \t \n", "pause 0.25"},
        {"0 between blanks", "CapturePause= 0 \n", nullptr},
        {"a blank inside, quoted in the log", "CapturePause=2 50 \n", "pause 1", "2 50 "},
        {"only blanks", "CapturePause=  \t\n", "pause 1", ""},
        {"a number too long for a long", "CapturePause=99999999999999999999999\n", "pause 1",
         "99999999999999999999999"},
    };
    for (const PauseKeyRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host(true, row.lines);
        ASSERT_EQ(host.configure_result(), 0);
        /* (The framework's own debug line about the Enable key aside.) */
        EXPECT_EQ(host.only({"info", "notice", "warning", "error"}), refused_log(row.refused));

        host.scenario("press alice");
        ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
        host.clear();
        char *text = host.dev()->ops_capture(host.dev(), ACTION_START);
        EXPECT_NE(text, nullptr);
        free(text);
        EXPECT_EQ(joined(host.events()), joined(capture_with_pauses(row.pause)));
    }
}

/* The key shortens the capture's prompt only: an enrollment's pauses between
 * presses and verify's pause after its result keep their length. */
TEST(CapturePauseKey, LeavesEnrollAndVerifyPausesAlone)
{
    Host host(true, "CapturePause=0\n");
    host.scenario("press alice\npress alice\npress alice\npress alice");
    ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
    host.clear();
    ASSERT_EQ(
        host.dev()->ops_enroll(host.dev(), ACTION_START, 1000, 0, const_cast<char *>("thumb")), 0);
    EXPECT_EQ(host.dev()->ops_verify(host.dev(), ACTION_START, 1000, 0), 1);
    EXPECT_EQ(host.only({"pause"}), (Events{"pause 2", "pause 2", "pause 1"}));
}

/* ---- enrollment ---- */

class Enroll : public Opened {
protected:
    // Hides the base's open(), which is not virtual, so tests of this fixture get the recording of
    // texts as well.
    void open(const char *scenario)
    {
        Opened::open(scenario);
        // A complete enrollment sends this notification six times; watching for eight lets a
        // surplus one show up in `texts`. The text is copied at each notification because the
        // driver writes the next one into the same extra_info.
        for (int k = 1; k <= 8; k++)
            host.after(notify(kNotifyExtended), k,
                       [this] { texts.push_back(host.priv().extra_info); });
    }
    int enroll(int uid = 1000, int idx = 0, const char *name = "right thumb")
    {
        return host.dev()->ops_enroll(host.dev(), ACTION_START, uid, idx, const_cast<char *>(name));
    }
    std::vector<std::string> texts; /* extra_info at each notification 9 */
};

// Expects one wait and its log line. `i` counts from 0, unlike the prompts and converted(), which
// count from 1: press(1) belongs to the second press. `stop` is the flag as the driver logs it
// after the wait.
Events press(int i, const char *ret = "0", int stop = 0)
{
    return {"sdk KT_GetImage(1, 1000) = " + std::string(ret),
            "info KT_GetImage[" + std::to_string(i) + "]完成1, stop: " + std::to_string(stop) +
                ", ret: " + ret + " "};
}

// Expects what follows a delivered image, ending with the notification that carries the "done"
// text. The length logged is that of the BMP, where capture logs the raw image's.
Events converted(int n)
{
    return {"sdk KT_RawToBMP(192, 192) = 0",
            "info 获取指纹图像成功, 第" + std::to_string(n) + "次，长度：" + kBmpLen + " ",
            notify(kNotifyExtended)};
}

// One press for each of the three images an enrollment needs; nothing is left in the queue
// afterwards.
const char kThreePresses[] = "press alice\npress alice\npress alice";

TEST_F(Enroll, StoresOneRecordOfTheTemplate)
{
    open(kThreePresses);
    ASSERT_EQ(enroll(1000, 2, "right thumb"), 0);
    Events events = host.events();
    // The notification before each press carries its prompt and the one after it the confirmation.
    // The pause comes between presses, so there are two of them and none after the third. The
    // template's 640 bytes are 214 groups of three, the last one short, which gives the logged
    // text length of 856.
    EXPECT_EQ(
        joined(events),
        joined(concat(
            {{"info kvt35_ops_enroll", status(DEVS_ENROLL_DOING), notify(kNotifyExtended)},
             press(0),
             converted(1),
             {"pause 2", notify(kNotifyExtended)},
             press(1),
             converted(2),
             {"pause 2", notify(kNotifyExtended)},
             press(2),
             converted(3),
             {"sdk KT_GenTemplateWithImage(3, 192, 192) = 0",
              "debug feature uid 1000, biotype 0, driver kvt35, index 2, index_name right thumb, "
              "sample 1, data length 856",
              status(DEVS_COMM_IDLE)}})));
    // Prompt and confirmation alternate, which shows that the driver fills extra_info before it
    // notifies.
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "正在进行指纹注册,请用同一根手指按压第1/3次...", "已完成指纹注册第1/3次...",
                  "正在进行指纹注册,请用同一根手指按压第2/3次...", "已完成指纹注册第2/3次...",
                  "正在进行指纹注册,请用同一根手指按压第3/3次...", "已完成指纹注册第3/3次..."}));

    Stored stored(1000);
    // Asserted rather than expected, because the list's first entry is dereferenced next.
    ASSERT_EQ(stored.count(), 1u);
    const feature_info *f = stored.list;
    EXPECT_EQ(f->uid, 1000);
    EXPECT_EQ(f->biotype, BioT_FingerPrint);
    EXPECT_STREQ(f->driver, "kvt35");
    EXPECT_EQ(f->index, 2);
    EXPECT_STREQ(f->index_name, "right thumb");
    ASSERT_NE(f->sample, nullptr);
    EXPECT_EQ(f->sample->no, 1);
    // Three presses end up in one template, so there must be one sample and not one per press.
    EXPECT_EQ(f->sample->next, nullptr);
    EXPECT_EQ(base64_decoded(f->sample->data).size(), static_cast<size_t>(kSimTemplateBytes));
    // The stored text has to work for verification: it must match the finger that pressed and no
    // longer match when another one is scripted.
    EXPECT_TRUE(matches_finger(f->sample->data, "alice"));
    EXPECT_FALSE(matches_finger(f->sample->data, "bob"));

    // The template is a secret: its text is in no log line.
    for (const std::string &e : events)
        EXPECT_EQ(e.find(std::string(f->sample->data).substr(0, 16)), std::string::npos) << e;
}

TEST_F(Enroll, TimeoutsInAPressOnlyLogAndAskAgain)
{
    open("press alice\npress alice after 2 timeouts\npress alice");
    AllocCounter bmp_buffers(kSimBmpBytes);
    ASSERT_EQ(enroll(), 0);
    Events timeout = {"sdk KT_GetImage(1, 1000) = -107",
                      "info KT_GetImage[1]完成1, stop: 0, ret: -107 ",
                      "info 超时，重新请求，请按压指纹... 2 "};
    Events events = host.events();
    auto second_prompt = std::find(events.begin(), events.end(), "pause 2");
    ASSERT_NE(second_prompt, events.end());
    ASSERT_GE(events.end() - second_prompt, 11);
    EXPECT_EQ(joined(Events(second_prompt, second_prompt + 11)),
              joined(concat({{"pause 2", notify(kNotifyExtended)},
                             timeout,
                             timeout,
                             press(1),
                             {converted(2)[0]}})));
    EXPECT_EQ(texts.size(), 6u);
    // Every read is handed a cleared length cell, the first of a press after
    // the one before it delivered an image included: the SDK may leave the
    // cell alone when no finger came.
    EXPECT_EQ(image_len_cells(), std::vector<int>(5, 0));
    if (bmp_buffers.active()) {
        EXPECT_EQ(bmp_buffers.count(), 3u);
    }
}

struct EnrollExitRow {
    const char *name;
    const char *scenario;
    const char *stop_after = nullptr; /* event prefix after which the user stops, or null */
    int stop_nth = 0;
    int returns;
    Events events_tail;
    const char *text;            /* extra_info at the end */
    unsigned long no_buffer = 0; /* the size of the driver's buffer that cannot be had */
};

TEST_F(Enroll, EveryExitInItsOrder)
{
    const std::string stop = "STOP";
    const EnrollExitRow rows[] = {
        {.name = "stop during the wait of press 2",
         .scenario = "press alice",
         .stop_after = "sdk KT_GetImage",
         .stop_nth = 2,
         .returns = -1,
         .events_tail = concat({{"sdk KT_GetImage(1, 1000) = -107", stop},
                                {press(1, "-107", 1)[1]},
                                stopped_wait(OPS_ENROLL_STOP_BY_USER)}),
         .text = "正在进行指纹注册,请用同一根手指按压第2/3次..."},
        {.name = "stop during the pause after press 1",
         .scenario = kThreePresses,
         .stop_after = "pause 2",
         .stop_nth = 1,
         .returns = -1,
         .events_tail = concat({{"pause 2", stop, notify(kNotifyExtended)},
                                press(1, "0", 1),
                                stopped_wait(OPS_ENROLL_STOP_BY_USER)}),
         .text = "正在进行指纹注册,请用同一根手指按压第2/3次..."},
        {.name = "stop after the third image still stores",
         .scenario = kThreePresses,
         .stop_after = "sdk KT_RawToBMP",
         .stop_nth = 3,
         .returns = 0,
         .events_tail = {"sdk KT_GenTemplateWithImage(3, 192, 192) = 0",
                         "debug feature uid 1000, biotype 0, driver kvt35, index 0, index_name "
                         "right thumb, sample 1, data "
                         "length 856",
                         status(DEVS_COMM_IDLE)},
         .text = "已完成指纹注册第3/3次..."},
        {.name = "sensor error in press 3",
         .scenario = "press alice\npress alice\nerror -5",
         .returns = -1,
         .events_tail = concat({press(2, "-5"),
                                {"info 获取指纹图像失败，code:-5 ", result(OPS_ENROLL_ERROR),
                                 notify(NOTIFY_ENROLL_FAIL), status(DEVS_COMM_IDLE)}}),
         .text = "正在进行指纹注册,请用同一根手指按压第3/3次..."},
        {.name = "synthesis fails",
         .scenario = "press alice\npress alice\npress alice\ngen_fail 4",
         .returns = -1,
         .events_tail = {notify(kNotifyExtended), "sdk KT_GenTemplateWithImage(3, 192, 192) = 4",
                         "info 提取模板失败，code:4 ", result(OPS_ENROLL_ERROR),
                         status(DEVS_COMM_IDLE), notify(kNotifyExtended)},
         .text = "合成指纹模版失败，错误码: 4"},
        {.name = "synthesis across fingers",
         .scenario = "same_finger 6\npress alice\npress bob\npress alice",
         .returns = -1,
         .events_tail = {"sdk KT_GenTemplateWithImage(3, 192, 192) = 6",
                         "info 提取模板失败，code:6 ", result(OPS_ENROLL_ERROR),
                         status(DEVS_COMM_IDLE), notify(kNotifyExtended)},
         .text = "合成指纹模版失败，错误码: 6"},
        {.name = "the template buffer cannot be had",
         .scenario = kThreePresses,
         .returns = -1,
         .events_tail = concat({converted(3),
                                {"error 模板缓冲区分配失败 ", result(OPS_ENROLL_ERROR),
                                 notify(NOTIFY_ENROLL_FAIL), status(DEVS_COMM_IDLE)}}),
         .text = "已完成指纹注册第3/3次...",
         .no_buffer = KT_TEMPLATE_BYTES},
        {.name = "the template's text buffer cannot be had",
         .scenario = kThreePresses,
         .returns = -1,
         .events_tail = {"sdk KT_GenTemplateWithImage(3, 192, 192) = 0",
                         "error 模板编码缓冲区分配失败 ", result(OPS_ENROLL_ERROR),
                         notify(NOTIFY_ENROLL_FAIL), status(DEVS_COMM_IDLE)},
         .text = "已完成指纹注册第3/3次...",
         .no_buffer = (kSimTemplateBytes + 2) / 3 * 4 + 1},
    };
    for (const EnrollExitRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host h;
        h.scenario(row.scenario);
        ASSERT_EQ(h.dev()->ops_open(h.dev()), 0);
        if (row.stop_after)
            h.after(row.stop_after, row.stop_nth, [&h] { h.stop(); });
        RefusedBuffer refused(h, row.no_buffer);
        EXPECT_EQ(
            h.dev()->ops_enroll(h.dev(), ACTION_START, 1000, 0, const_cast<char *>("right thumb")),
            row.returns);
        Events expected = row.events_tail;
        for (std::string &e : expected)
            if (e == stop)
                e = h.stop_event();
        EXPECT_EQ(joined(tail(h.events(), expected.size())), joined(expected));
        EXPECT_STREQ(h.priv().extra_info, row.text);
        EXPECT_EQ(Stored(1000).count(), row.returns == 0 ? 1u : 0u);
    }
}

TEST(EnrollDisabled, TouchesNothing)
{
    Host host(false);
    // Raises the flag first, so that the check at the end can tell whether a refused enrollment
    // leaves it as it was.
    host.stop();
    host.clear();
    EXPECT_EQ(host.dev()->ops_enroll(host.dev(), ACTION_START, 1, 0, const_cast<char *>("x")), -1);
    // The whole trace is compared: no sensor call, no prompt and no pause may come before the
    // refusal.
    EXPECT_EQ(joined(host.events()), joined({"info kvt35_ops_enroll", status(DEVS_COMM_DISABLE),
                                             result(OPS_COMM_ERROR), notify(NOTIFY_COMM_DISABLE)}));
    EXPECT_EQ(host.priv().stop, 1);
    EXPECT_EQ(Stored(1).count(), 0u);
}

struct TemplateSizeRow {
    const char *name;
    int size;
    int returns;
    size_t text_chars; /* of the stored sample */
};

// Runs the template length across the limits of the buffers. An accepted length must come back
// from the database complete, and a refused one must store nothing.
TEST(EnrollTemplateSize, UpToTheWholeBufferIsStoredWhole)
{
    // Base64 makes four characters of every three bytes begun: 765 bytes are 255 groups and 1020
    // characters, 766 need a 256th group and give 1024, and 1024 need 342 groups and give 1368.
    const TemplateSizeRow rows[] = {
        {"765 bytes: 1020 characters", 765, 0, 1020},
        {"766 bytes: beyond the fixed text buffer", 766, 0, 1024},
        {"the whole 1024-byte buffer", KT_TEMPLATE_BYTES, 0, 1368},
        {"one byte beyond the buffer", KT_TEMPLATE_BYTES + 1, -1, 0},
        {"no template", 0, -1, 0},
        {"negative length", -3, -1, 0},
    };
    for (const TemplateSizeRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        // template_size is a setting and not a queued event, so its place before the presses has
        // no effect on them.
        host.scenario(("template_size " + std::to_string(row.size) + "\n" + kThreePresses).c_str());
        ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
        EXPECT_EQ(host.dev()->ops_enroll(host.dev(), ACTION_START, 5, 1, const_cast<char *>("f")),
                  row.returns);
        Events events = host.events();
        Stored stored(5);
        // Asserted because the branch below reads the first record.
        ASSERT_EQ(stored.count(), row.returns == 0 ? 1u : 0u);
        if (row.returns == 0) {
            // The character count catches a text that was cut off; the decoded size below catches
            // one that is complete but of the wrong length.
            EXPECT_EQ(strlen(stored.list->sample->data), row.text_chars);
            EXPECT_EQ(base64_decoded(stored.list->sample->data).size(),
                      static_cast<size_t>(row.size));
        } else {
            // A refused length leaves through the same exit as a failed synthesis, with the same
            // result, status and notification, but logs the code -1 after its own error line.
            EXPECT_EQ(joined(tail(events, 5)),
                      joined({"error 模板长度无效，length:" + std::to_string(row.size) + " ",
                              "info 提取模板失败，code:-1 ", result(OPS_ENROLL_ERROR),
                              status(DEVS_COMM_IDLE), notify(kNotifyExtended)}));
        }
    }
}

TEST_F(Enroll, TwiceForOneIndexStoresTwoRecords)
{
    // One queue serves both enrollments: the first uses up the three presses of alice, the second
    // those of bob.
    open("press alice\npress alice\npress alice\npress bob\npress bob\npress bob");
    ASSERT_EQ(enroll(7, 0, "a"), 0);
    ASSERT_EQ(enroll(7, 0, "b"), 0);
    // The framework reads rows of one user and index back as one feature
    // with one sample per row.
    Stored stored(7);
    ASSERT_EQ(stored.count(), 1u);
    // The second enrollment adds its row next to the first and doesn't replace it, although the
    // index is the same. The names "a" and "b" differ, which does not split the feature in two.
    EXPECT_EQ(stored.samples(), 2u);
    // The samples come back in the order they were stored, alice's before bob's.
    EXPECT_TRUE(matches_finger(stored.list->sample->data, "alice"));
    EXPECT_TRUE(matches_finger(stored.list->sample->next->data, "bob"));
}

/* Reporting success for a template that was never stored would lose it. */
struct StorageFailureRow {
    const char *name;
    // Leaves something at the database's path that makes the save fail; it expects the path to be
    // free.
    void (*break_database)();
    const char *log;
};

TEST(EnrollStorage, FailureIsAFailure)
{
    // A directory at the path makes the connection fail. A file of 4096 'x' characters gets past
    // the connection and fails at the save, which the driver reports with another message.
    const StorageFailureRow rows[] = {
        {"the database cannot be opened", [] { ASSERT_EQ(mkdir(kDatabasePath, 0700), 0); },
         "error 连接数据库失败，模板未保存 "},
        {"the database refuses the record",
         [] {
             // Opened with "w", the path becomes an ordinary file whose content is no database.
             FILE *f = fopen(kDatabasePath, "w");
             ASSERT_NE(f, nullptr);
             fputs(std::string(4096, 'x').c_str(), f);
             fclose(f);
         },
         "error 保存模板失败，code:-1 "},
    };
    for (const StorageFailureRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        host.scenario(kThreePresses);
        ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
        // Removes a database that may already be there: mkdir() would fail on an existing path. It
        // comes after the open, so the device itself opens undisturbed.
        unlink(kDatabasePath);
        row.break_database();
        host.clear();
        {
#if defined(__SANITIZE_ADDRESS__)
            // The framework does not close the handle of a connection that
            // failed to open; that leak is not the driver's.
            __lsan::ScopedDisabler framework_leaks;
#endif
            EXPECT_EQ(
                host.dev()->ops_enroll(host.dev(), ACTION_START, 1, 0, const_cast<char *>("x")),
                -1);
        }
        Events events = host.events();
        // Searched for in the whole trace, since the row fixes the driver's message but not what
        // is logged around it.
        EXPECT_NE(std::find(events.begin(), events.end(), row.log), events.end()) << joined(events);
        // Unlike a failed synthesis, a failed save notifies with NOTIFY_ENROLL_FAIL, and does so
        // before the status returns to idle.
        EXPECT_EQ(
            joined(tail(events, 3)),
            joined({result(OPS_ENROLL_ERROR), notify(NOTIFY_ENROLL_FAIL), status(DEVS_COMM_IDLE)}));
        // One of the two calls fits what the row left behind, rmdir() the directory and unlink()
        // the file; the other fails without consequence. The next row needs the path free again.
        rmdir(kDatabasePath);
        unlink(kDatabasePath);
    }
}

} // namespace
