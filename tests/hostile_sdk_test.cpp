/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Answers a misbehaving vendor library could give, through the test host, the
 * real libbiometric and the simulator's hostile answers: impossible image
 * sizes, lengths that are negative or beyond their buffer, and error codes of
 * any value at every step. None may crash the driver, make it write past a
 * buffer (the sanitizer suites run these rows too) or pass for a success:
 * each must leave a log line that names the bad answer and end the operation
 * through its error exit.
 */
#include "host.h"
#include "sensor.h"

#include <biometric_storage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

/* Verify, Identify and Search: the answer spoils the capture. VerifyComparison:
 * the capture succeeds and the answer spoils the comparison. */
enum class Op { Open, Capture, Enroll, Verify, VerifyComparison, Identify, Search };

struct HostileRow {
    const char *name;
    Op op;
    std::string scenario; /* the SDK's answers; the presses the operation needs follow */
    const char *kind;     /* level of the log line that names the answer */
    std::string names;    /* what that line says */
};

constexpr int kUid = 1000;
const std::string kMax = std::to_string(INT_MAX);
const std::string kMin = std::to_string(INT_MIN);
const std::string kRawPlusOne = std::to_string(kSimRawBytes + 1);
const std::string kBmpPlusOne = std::to_string(kSimBmpBytes + 1);
const std::string kFeaturePlusOne = std::to_string(KT_FEATURE_BYTES + 1);

std::string size_log(const char *w, const char *h)
{
    return std::string("图像尺寸无效，width:") + w + " height:" + h;
}

/* The lengths the driver had no check for name the value as the checks it has
 * do ("模板长度无效，length:%d", "特征长度无效，length:%d"). */
std::string length_log(const std::string &value)
{
    return "length:" + value;
}

const HostileRow kRows[] = {
    {"init fails with INT_MIN", Op::Open, "init -2147483648", "info",
     "初始化sdk失败，code:" + kMin},
    {"open fails with INT_MAX", Op::Open, "open 2147483647", "info", "打开设备失败，code:" + kMax},
    {"image info fails with the no-finger code", Op::Open, "imageinfo -107", "info",
     "获取图形信息失败，code:-107"},

    {"capture: product overflows", Op::Capture, "size 46341 46341", "error",
     size_log("46341", "46341")},
    {"capture: product fits, BMP size overflows", Op::Capture, "size 1 2147483647", "error",
     size_log("1", kMax.c_str())},
    {"capture: KT_GetImage fails with INT_MIN", Op::Capture, "error -2147483648", "info",
     "获取指纹图像失败，code:" + kMin},
    {"capture: image length negative", Op::Capture, "image_len -7777", "error",
     length_log("-7777")},
    {"capture: image length 0", Op::Capture, "image_len 0", "error", length_log("0")},
    {"capture: image length beyond the buffer", Op::Capture, "image_len " + kRawPlusOne, "error",
     length_log(kRawPlusOne)},
    {"capture: BMP length negative", Op::Capture, "bmp_len -7777", "error", length_log("-7777")},
    {"capture: BMP length beyond the buffer", Op::Capture, "bmp_len " + kBmpPlusOne, "error",
     length_log(kBmpPlusOne)},
    {"capture: KT_Extract fails with INT_MIN", Op::Capture, "extract_fail -2147483648", "info",
     "提取图像特征完成，ret：" + kMin},
    {"capture: KT_Extract fails with -1", Op::Capture, "extract_fail -1", "info",
     "提取图像特征完成，ret：-1"},
    {"capture: feature length negative", Op::Capture, "feature_size -1", "error",
     "特征长度无效，length:-1"},
    {"capture: feature length INT_MAX", Op::Capture, "feature_size 2147483647", "error",
     "特征长度无效，length:" + kMax},

    {"enroll: image size 0", Op::Enroll, "size 0 192", "error", size_log("0", "192")},
    {"enroll: product overflows", Op::Enroll, "size 65536 65536", "error",
     size_log("65536", "65536")},
    {"enroll: KT_GetImage fails with INT_MAX in press 2", Op::Enroll,
     "press alice\nerror 2147483647", "info", "获取指纹图像失败，code:" + kMax},
    {"enroll: image length negative", Op::Enroll, "image_len -7777", "error", length_log("-7777")},
    {"enroll: image length beyond the buffer", Op::Enroll, "image_len 2147483647", "error",
     length_log(kMax)},
    {"enroll: BMP length 0", Op::Enroll, "bmp_len 0", "error", length_log("0")},
    {"enroll: BMP length beyond the buffer", Op::Enroll, "bmp_len 2147483647", "error",
     length_log(kMax)},
    {"enroll: synthesis fails with INT_MIN", Op::Enroll, "gen_fail -2147483648", "info",
     "提取模板失败，code:" + kMin},
    {"enroll: template length INT_MAX", Op::Enroll, "template_size 2147483647", "error",
     "模板长度无效，length:" + kMax},
    {"enroll: template length INT_MIN", Op::Enroll, "template_size -2147483648", "error",
     "模板长度无效，length:" + kMin},

    {"verify: KT_Verify fails with INT_MIN", Op::VerifyComparison, "verify_fail -2147483648",
     "info", "verify fail"},
    {"verify: KT_Verify fails with -107", Op::VerifyComparison, "verify_fail -107", "info",
     "verify fail"},
    {"verify: KT_GetImage fails with -1", Op::Verify, "error -1", "info",
     "获取指纹图像失败，code:-1"},
    {"verify: feature length negative", Op::Verify, "feature_size -1", "error", length_log("-1")},
    {"verify: feature length beyond the buffer", Op::Verify, "feature_size " + kFeaturePlusOne,
     "error", length_log(kFeaturePlusOne)},
    {"verify: image length beyond the buffer", Op::Verify, "image_len 2147483647", "error",
     length_log(kMax)},
    {"identify: KT_Extract fails with INT_MAX", Op::Identify, "extract_fail 2147483647", "info",
     "提取图像特征完成，ret：" + kMax},
    {"identify: feature length INT_MAX", Op::Identify, "feature_size 2147483647", "error",
     length_log(kMax)},
    {"search: image size 0", Op::Search, "size 0 0", "error", size_log("0", "0")},
    {"search: image length negative", Op::Search, "image_len -7777", "error", length_log("-7777")},
};

const char *presses_for(Op op)
{
    switch (op) {
    case Op::Open:
        return "";
    case Op::Enroll:
        return "press alice\npress alice\npress alice";
    default:
        return "press alice";
    }
}

std::string last_of(const Events &events, const std::string &kind)
{
    for (auto e = events.rbegin(); e != events.rend(); ++e)
        if (e->compare(0, kind.size() + 1, kind + " ") == 0)
            return *e;
    return "";
}

/* A matching operation whose capture gave no feature: it compares nothing and
 * ends with its own error, not as a non-match. */
void expect_error_without_comparison(Host &host, int result_id, int notify_id)
{
    Events events = host.events();
    EXPECT_EQ(last_of(events, "result"), result(result_id));
    EXPECT_EQ(last_of(events, "notify"), notify(notify_id));
    EXPECT_FALSE(contains(events, notify(kNotifyIdentifying)));
    EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const std::string &e) {
        return e.rfind("sdk KT_Verify", 0) == 0;
    }));
}

/* Runs the operation and checks its error exit; the matching operations find
 * a template of the pressed finger, so only the hostile answer can fail them. */
void run_and_expect_error_exit(Host &host, Op op)
{
    bio_dev *dev = host.dev();
    switch (op) {
    case Op::Open:
        EXPECT_EQ(dev->ops_open(dev), -1);
        EXPECT_TRUE(contains(host.events(), notify(NOTIFY_OPEN_FAIL)));
        break;
    case Op::Capture: {
        char *text = dev->ops_capture(dev, ACTION_START);
        EXPECT_EQ(text, nullptr) << "returned " << text;
        free(text);
        EXPECT_TRUE(contains(host.events(), result(OPS_CAPTURE_ERROR)));
        break;
    }
    case Op::Enroll:
        EXPECT_EQ(dev->ops_enroll(dev, ACTION_START, kUid, 0, const_cast<char *>("thumb")), -1);
        EXPECT_TRUE(contains(host.events(), result(OPS_ENROLL_ERROR)));
        EXPECT_EQ(Stored(kUid).count(), 0u);
        break;
    case Op::Verify:
        EXPECT_EQ(dev->ops_verify(dev, ACTION_START, kUid, 0), -1);
        expect_error_without_comparison(host, OPS_VERIFY_ERROR, NOTIFY_VERIFY_ERROR);
        break;
    case Op::VerifyComparison:
        EXPECT_EQ(dev->ops_verify(dev, ACTION_START, kUid, 0), 0);
        EXPECT_EQ(last_of(host.events(), "result"), result(OPS_VERIFY_NO_MATCH));
        break;
    case Op::Identify:
        EXPECT_EQ(dev->ops_identify(dev, ACTION_START, -1, 0, -1), -1);
        expect_error_without_comparison(host, OPS_IDENTIFY_ERROR, NOTIFY_IDENTIFY_ERROR);
        break;
    case Op::Search: {
        feature_info *found = dev->ops_search(dev, ACTION_START, -1, 0, -1);
        EXPECT_EQ(found, nullptr);
        bio_sto_free_feature_info_list(found);
        expect_error_without_comparison(host, OPS_SEARCH_ERROR, NOTIFY_SEARCH_ERROR);
        break;
    }
    }
    EXPECT_EQ(last_of(host.events(), "status"), status(DEVS_COMM_IDLE));
}

TEST(HostileSdk, EveryBadAnswerIsNamedAndEndsInTheErrorExit)
{
    for (const HostileRow &row : kRows) {
        SCOPED_TRACE(row.name);
        Host host;
        bio_dev *dev = host.dev();
        const bool matching = row.op == Op::Verify || row.op == Op::VerifyComparison ||
                              row.op == Op::Identify || row.op == Op::Search;
        if (matching) {
            host.scenario(presses_for(Op::Enroll));
            ASSERT_EQ(dev->ops_open(dev), 0);
            ASSERT_EQ(dev->ops_enroll(dev, ACTION_START, kUid, 0, const_cast<char *>("thumb")), 0);
        }
        host.scenario((row.scenario + "\n" + presses_for(row.op)).c_str());
        if (row.op != Op::Open) {
            ASSERT_EQ(dev->ops_open(dev), 0);
        }
        host.clear();
        run_and_expect_error_exit(host, row.op);

        Events events = host.events();
        const std::string kind = std::string(row.kind) + " ";
        EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                                [&](const std::string &e) {
                                    return e.compare(0, kind.size(), kind) == 0 &&
                                           e.find(row.names) != std::string::npos;
                                }))
            << "no " << row.kind << " line with \"" << row.names << "\" in\n"
            << joined(events);
    }
}

} // namespace
