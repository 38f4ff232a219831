/* SPDX-License-Identifier: LGPL-3.0-or-later */
// Unit tests of the simulated libkvtapi: the scenario language, the call
// record, virtual time and the finger data flowing through the SDK calls.

#include "kvtapi.h"
#include "kvtsim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The helpers of the fixture are written for this size. A test that loads its own `size` directive
// has to make its buffers and SDK calls itself.
constexpr int kW = 192, kH = 192; // the default image size
// What a BMP holds besides its pixels: a 14-byte file header, a 40-byte info header and 256
// palette entries of 4 bytes, 14 + 40 + 1024 = 1078. A default image thus becomes 36864 + 1078 =
// 37942 bytes.
constexpr int kBmpExtra = 1078;
// The simulator stops writing at this many bytes even when a scenario configures a larger output,
// as the 2000-byte row of kOutSizes checks.
constexpr int kOut = 1024; // feature and template buffers
// Fills a buffer before a call, so that untouched() can tell which bytes were written. A write of
// this same value goes unnoticed.
constexpr unsigned char kCanary = 0xA5;

// Copies the lines, so the result stays usable after the record is cleared or replaced. The loop
// has to stop at the count: past it kvtsim_call_at gives null, from which no string can be built.
std::vector<std::string> calls()
{
    std::vector<std::string> out;
    for (size_t i = 0; i < kvtsim_call_count(); ++i)
        out.emplace_back(kvtsim_call_at(i));
    return out;
}

// Checks from `from` to the end: 0 asks that the call wrote nothing at all, the expected length
// that it wrote nothing beyond it. True when `from` is at or past the end.
bool untouched(const Bytes &b, size_t from)
{
    for (size_t i = from; i < b.size(); ++i)
        if (b[i] != kCanary)
            return false;
    return true;
}

// The simulator is one state for the whole process, reached through free functions, so each test
// starts from a reset and leaves one behind. The helpers chain the way a driver would: grab()
// takes a raw image, to_bmp() converts it, feature_of() and gen() turn BMPs into a feature or a
// template, and verify() compares the two.
class Sim : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvtsim_reset();
        // At scale 0 waits cost no real time, while the scripted milliseconds and timeouts still
        // count. Tests that measure real durations or need overlapping threads set their own scale
        // afterwards.
        kvtsim_set_time_scale(0);
    }
    void TearDown() override { kvtsim_reset(); }

    // Replaces the settings of an earlier load, which lets a table test load once per row without
    // a reset. The fatal assertion needs a void function and leaves only this helper: after a bad
    // scenario the calling test goes on.
    static void load(const char *text)
    {
        char err[256] = "";
        ASSERT_EQ(kvtsim_load_string(text, err, sizeof err), 0) << err;
    }

    // The next delivered raw image of the default size.
    static Bytes grab()
    {
        Bytes raw(size_t(kW) * kH);
        // Starts at a value no image can have, so a call that succeeds without writing the length
        // is caught.
        int len = -1;
        EXPECT_EQ(KT_GetImage(1, 1000, raw.data(), &len), 0);
        EXPECT_EQ(len, kW * kH);
        return raw;
    }

    // Takes the image by value, which gives the SDK a writable pointer and lets a caller pass
    // grab() directly. The output has exactly the size of a default BMP, with no guard bytes;
    // tests of the bounds bring their own buffer.
    static Bytes to_bmp(Bytes raw)
    {
        Bytes bmp(size_t(kW) * kH + kBmpExtra);
        int len = 0;
        EXPECT_EQ(KT_RawToBMP(raw.data(), kW, kH, bmp.data(), &len), 0);
        return bmp;
    }

    // Returns the whole 1024-byte buffer and drops the reported length, since KT_Verify takes no
    // lengths. Bytes past the written part stay zero.
    static Bytes feature_of(Bytes bmp)
    {
        Bytes f(kOut);
        int len = 0;
        EXPECT_EQ(KT_Extract(bmp.data(), kW, kH, f.data(), &len), 0);
        return f;
    }

    // Uses the first three images and needs at least that many; further ones are ignored, so a
    // test can keep them back as probes. The SDK's code is returned unchecked because some callers
    // expect a refusal, such as -30 from the same-finger check.
    static int gen(std::vector<Bytes> &bmps, Bytes &tmpl)
    {
        unsigned char *p[3] = {bmps[0].data(), bmps[1].data(), bmps[2].data()};
        tmpl.assign(kOut, 0);
        int len = 0;
        return KT_GenTemplateWithImage(p, 3, kW, kH, tmpl.data(), &len);
    }

    // 0 is a match and any other value is not. Without a score argument the SDK is handed null for
    // it.
    static int verify(Bytes &tmpl, Bytes &feature, int *score = nullptr)
    {
        return KT_Verify(tmpl.data(), feature.data(), score);
    }
};

// ------------------------------------------------------------ scenario text

struct ParseErrorCase {
    const char *name;
    const char *text;
    const char *prefix; // the line number
    const char *detail; // what is wrong
};

const ParseErrorCase kParseErrors[] = {
    {"unknown directive", "devices 1\n# only a comment\npres a\n",
     "3: ", "unknown directive \"pres\""},
    {"trailing garbage", "init 12x", "1: ", "bad number \"12x\""},
    {"hex is not decimal", "init 0x10", "1: ", "bad number \"0x10\""},
    {"just past int", "\n\ndevices 2147483648", "3: ", "out of range \"2147483648\""},
    {"far below int", "init -99999999999", "1: ", "out of range \"-99999999999\""},
    {"missing argument", "size 10", "1: ", "size: missing argument"},
    {"extra argument", "press a\ndevices 1 2", "2: ", "extra argument \"2\""},
    {"bad finger name", "press a/b", "1: ", "bad finger name \"a/b\""},
    {"bad press form", "press a after 3 minutes", "1: ", "\"after 3 minutes\""},
    {"negative timeouts", "press a after -1 timeouts", "1: ", "negative"},
    {"negative lateness", "late -1", "1: ", "late: negative time \"-1\""},
    {"negative comparison time", "verify_ms -1", "1: ", "verify_ms: negative time \"-1\""},
    {"image info with another word", "imageinfo 5 size",
     "1: ", "imageinfo: expected \"sizes\", got \"size\""},
};

TEST_F(Sim, ParseErrorsNameLineAndProblem)
{
    for (const ParseErrorCase &c : kParseErrors) {
        SCOPED_TRACE(c.name);
        char err[256] = "";
        EXPECT_EQ(kvtsim_load_string(c.text, err, sizeof err), -1);
        const std::string e = err;
        // rfind with position 0 can match only at the very start, so this is a "starts with" test:
        // "3: " would not be accepted inside "13: ".
        EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << e;
        EXPECT_NE(e.find(c.detail), std::string::npos) << e;
    }
}

struct SettingsCase {
    const char *name;
    const char *text;
    // The values expected from the calls in the order the test makes them: the device count, the
    // code of KT_Init, then code and handle of the open, then code and size of the image info.
    int devices, init, open_rc, handle, info_rc, w, h;
};

// handle/w/h of -77 mean "left as the caller had it".
const SettingsCase kSettings[] = {
    {"defaults", "", 1, 0, 0, 1, 0, 192, 192},
    {"failing counts and codes", "devices -2\ninit 7\nopen -3 9\nimageinfo -5\nsize 64 32", -2, 7,
     -3, -77, -5, -77, -77},
    {"handle and size", "open 0 9\nsize 256 128", 1, 0, 0, 9, 0, 256, 128},
    {"a failing image info that writes the size all the same", "imageinfo 5 sizes\nsize 10 10", 1,
     0, 0, 1, 5, 10, 10},
    {"last one wins, comments", "devices 1 # one\n\n\tdevices 4   \r\nsize 1 1\nsize -4 8", 4, 0, 0,
     1, 0, -4, 8},
};

TEST_F(Sim, SettingsReachTheSdkCalls)
{
    for (const SettingsCase &c : kSettings) {
        SCOPED_TRACE(c.name);
        load(c.text);
        EXPECT_EQ(KT_GetDeviceCount(), c.devices);
        EXPECT_EQ(KT_Init(), c.init);
        // No row scripts -77, so a cell still holding it was not written. "open -3 9" must return
        // -3 and keep the 9 to itself, whereas "imageinfo 5 sizes" returns 5 and yet fills in the
        // size.
        int handle = -77, w = -77, h = -77;
        EXPECT_EQ(KT_OpenDevice(0, &handle), c.open_rc);
        EXPECT_EQ(handle, c.handle);
        EXPECT_EQ(KT_GetImageInfo(&w, &h), c.info_rc);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

TEST_F(Sim, FailedLoadKeepsTheScenario)
{
    load("devices 3\npress a\nbmp_fail -1");
    ASSERT_EQ(KT_GetDeviceCount(), 3);

    char err[256] = "";
    // The first line is valid and the second is not. The count must stay 3 below, so a load takes
    // effect as a whole or not at all.
    EXPECT_EQ(kvtsim_load_string("devices 5\nbogus", err, sizeof err), -1);
    EXPECT_EQ(kvtsim_load_file("/nonexistent/kvtsim.scn", err, sizeof err), -1);
    EXPECT_EQ(std::string(err).rfind("/nonexistent/kvtsim.scn: cannot read: ", 0), 0u) << err;

    EXPECT_EQ(KT_GetDeviceCount(), 3);
    // The press and the queued bmp_fail are the two pending events; `devices` is a setting and
    // does not count.
    EXPECT_EQ(kvtsim_pending_events(), 2u);
    // One line from before the failed loads and one from after: a failed load neither clears the
    // record nor adds to it, and the kvtsim_ control calls are not recorded.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"KT_GetDeviceCount() = 3", "KT_GetDeviceCount() = 3"}));
}

TEST_F(Sim, LoadFileReportsPathAndLineAndReplacesEverything)
{
    char path[] = "/tmp/kvtsim_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char bad[] = "devices 2\nsize 8\n";
    // The terminating zero is left out, so the file holds just the two lines of text.
    ASSERT_EQ(write(fd, bad, sizeof bad - 1), ssize_t(sizeof bad - 1));
    close(fd);

    // Leaves two pending events and one recorded call, so that the zeros checked after the good
    // load show something was dropped.
    load("press a\ngen_fail 3");
    KT_Init();
    char err[256] = "";
    EXPECT_EQ(kvtsim_load_file(path, err, sizeof err), -1);
    // A file error puts the path before the line number, giving "path:2: ..." where a string load
    // would give "2: ...".
    EXPECT_EQ(std::string(err).rfind(std::string(path) + ":2: size: missing argument", 0), 0u)
        << err;

    FILE *f = std::fopen(path, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("devices 2\n", f);
    std::fclose(f);
    EXPECT_EQ(kvtsim_load_file(path, err, sizeof err), 0) << err;
    std::remove(path);
    EXPECT_EQ(kvtsim_pending_events(), 0u);
    EXPECT_EQ(kvtsim_call_count(), 0u);
    EXPECT_EQ(KT_GetDeviceCount(), 2);
}

// ------------------------------------------------------------ call record

/* devices_file: the count follows the file at every call, and falls back to
 * `devices` when the file is gone or holds no number. */
TEST_F(Sim, DeviceCountFollowsItsFileAtEveryCall)
{
    char path[] = "/tmp/kvtsim_devices_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Loaded once, before the loop, so a changed count can only come from the file being read
    // again. The 5 is the fallback, a value that none of the files contains.
    load(("devices 5\ndevices_file " + std::string(path)).c_str());
    struct Row {
        const char *content; /* null: the file removed */
        int count;
    };
    // A negative number is a valid count and passes through as -1. Text without a number, an empty
    // file and a removed file each give the 5 from `devices`.
    const Row rows[] = {{"1\n", 1},       {"0", 0}, {"-1\n", -1},
                        {"plugged\n", 5}, {"", 5},  {nullptr, 5}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.content ? row.content : "(no file)");
        if (row.content) {
            FILE *f = std::fopen(path, "w");
            ASSERT_NE(f, nullptr);
            std::fputs(row.content, f);
            // Closing flushes the text to the file, which has to happen before the count is asked
            // for.
            std::fclose(f);
        } else {
            std::remove(path);
        }
        EXPECT_EQ(KT_GetDeviceCount(), row.count);
    }
}

TEST_F(Sim, CallRecordLinesReachTheHookAfterBeingRecorded)
{
    struct Seen {
        std::vector<std::string> lines;
        std::vector<size_t> counts; // record size as the hook sees it
    } seen;
    // The lambda captures nothing, so it converts to a plain function pointer; what it collects
    // goes through the context pointer. `seen` must outlive the calls made below.
    kvtsim_set_call_hook(
        [](const char *line, void *ctx) {
            auto *s = static_cast<Seen *>(ctx);
            s->lines.emplace_back(line);
            s->counts.push_back(kvtsim_call_count());
        },
        &seen);
    // The hook was set before this load and still has to receive the lines of all the calls that
    // follow, so loading a scenario does not remove it.
    load("press a\npress a\npress a");

    int h = 0, w = 0, ht = 0, len = 0;
    Bytes raw(size_t(kW) * kH);
    KT_GetDeviceCount();
    KT_Init();
    KT_OpenDevice(0, &h);
    KT_GetImageInfo(&w, &ht);
    std::vector<Bytes> bmps;
    for (int i = 0; i < 3; ++i)
        bmps.push_back(to_bmp(grab()));
    Bytes f = feature_of(bmps[0]), t;
    gen(bmps, t);
    verify(t, f);
    // The three presses are used up, so this read times out with -107. Handle 7 was not opened; it
    // is there to show that the record repeats the arguments it was given.
    KT_GetImage(7, 500, raw.data(), &len);
    // Refused with -2, as a width of 10 is not a multiple of 4. Refused and failing calls are
    // recorded like the others.
    KT_RawToBMP(raw.data(), 10, 6, bmps[0].data(), &len);
    KT_CloseDevice(h);
    KT_Free();

    // A line holds the integer inputs and the return code. Pointers are left out, and so is what
    // the call wrote through them: the open shows device 0 but not the handle it gave.
    const std::vector<std::string> want = {
        "KT_GetDeviceCount() = 1",
        "KT_Init() = 0",
        "KT_OpenDevice(0) = 0",
        "KT_GetImageInfo() = 0",
        "KT_GetImage(1, 1000) = 0",
        "KT_RawToBMP(192, 192) = 0",
        "KT_GetImage(1, 1000) = 0",
        "KT_RawToBMP(192, 192) = 0",
        "KT_GetImage(1, 1000) = 0",
        "KT_RawToBMP(192, 192) = 0",
        "KT_Extract(192, 192) = 0",
        "KT_GenTemplateWithImage(3, 192, 192) = 0",
        "KT_Verify() = 0",
        "KT_GetImage(7, 500) = -107",
        "KT_RawToBMP(10, 6) = -2",
        "KT_CloseDevice(1) = 0",
        "KT_Free() = 0",
    };
    EXPECT_EQ(calls(), want);
    EXPECT_EQ(seen.lines, want);
    // The hook saw i + 1 lines while handling line i, so a line is already in the record when the
    // hook is called for it.
    for (size_t i = 0; i < seen.counts.size(); ++i)
        EXPECT_EQ(seen.counts[i], i + 1) << i;

    kvtsim_clear_calls();
    EXPECT_EQ(kvtsim_call_count(), 0u);
    EXPECT_EQ(kvtsim_call_at(0), nullptr);
}

// What each KT_GetImage finds in its length cell is recorded as it was
// handed, before the call writes it: the SDK itself never reads it.
TEST_F(Sim, RecordsTheLengthCellEachReadIsHanded)
{
    // Scripts a timeout, then two images. The timeout leaves the cell alone, so the second read is
    // handed 77 again; the third gets the 36864 written by the second.
    load("press a after 1 timeouts\npress a");
    int h = 0;
    ASSERT_EQ(KT_OpenDevice(0, &h), 0);
    Bytes raw(kW * kH);
    int len = 77;
    EXPECT_EQ(KT_GetImage(h, 500, raw.data(), &len), -107);
    EXPECT_EQ(KT_GetImage(h, 500, raw.data(), &len), 0);
    EXPECT_EQ(len, kW * kH);
    EXPECT_EQ(KT_GetImage(h, 500, raw.data(), &len), 0); /* the last length handed back */
    // A null cell is refused with -1 but still recorded, with INT_MIN taking the place of the
    // value that could not be read.
    EXPECT_EQ(KT_GetImage(h, 500, raw.data(), nullptr), -1);
    int cells[8] = {};
    ASSERT_EQ(kvtsim_image_len_cells(cells, 8), 4u);
    EXPECT_EQ(std::vector<int>(cells, cells + 4), (std::vector<int>{77, 77, kW * kH, INT_MIN}));
    // The return value is the number of cells recorded, 4, whatever room the caller offers. A null
    // array with room 0 therefore just asks for the count, as done below.
    EXPECT_EQ(kvtsim_image_len_cells(cells, 1), 4u); /* copies no more than asked */
    EXPECT_EQ(cells[1], 77);

    // Both a load and kvtsim_clear_calls drop the recorded cells together with the call record.
    load("");
    EXPECT_EQ(kvtsim_image_len_cells(nullptr, 0), 0u);
    EXPECT_EQ(KT_GetImage(h, 500, raw.data(), &len), -107);
    kvtsim_clear_calls();
    EXPECT_EQ(kvtsim_image_len_cells(nullptr, 0), 0u);
}

// ------------------------------------------------------------ waiting

struct WaitCase {
    const char *name;
    const char *text;
    int wait;
    int timeouts;
};

// Each read advances virtual time by its wait, and a press arrives in the read whose end reaches
// its time. For 1200 ms with waits of 500, the reads end at 500, 1000 and 1500, so two time out
// and the third delivers. At 1000 ms the second read ends exactly on time and delivers, leaving
// one timeout.
const WaitCase kWaits[] = {
    {"at once", "press a", 500, 0},
    {"after timeouts", "press a after 2 timeouts", 500, 2},
    {"after ms, rounded up to whole waits", "press a after 1200 ms", 500, 2},
    {"after ms, exactly two waits", "press a after 1000 ms", 500, 1},
    {"after ms, longer waits", "press a after 1200 ms", 1000, 1},
    {"after 0 ms", "press a after 0 ms", 500, 0},
    {"a zero wait passes no virtual time", "press a after 0 timeouts", 0, 0},
};

TEST_F(Sim, PressComesAfterTheScriptedTimeouts)
{
    for (const WaitCase &c : kWaits) {
        SCOPED_TRACE(c.name);
        load(c.text);
        Bytes raw(size_t(kW) * kH);
        int len = -1, rc, timeouts = 0;
        // The bound of 10 ends the loop if the press does not come; rc is then still the timeout
        // code and the check below fails instead of the test hanging.
        while ((rc = KT_GetImage(1, c.wait, raw.data(), &len)) == KT_ERR_NO_FINGER && timeouts < 10)
            ++timeouts;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(timeouts, c.timeouts);
        EXPECT_EQ(len, kW * kH);
        EXPECT_EQ(kvtsim_pending_events(), 0u);
        // A press is delivered once: the next read finds no finger.
        EXPECT_EQ(KT_GetImage(1, c.wait, raw.data(), &len), KT_ERR_NO_FINGER);
    }
}

TEST_F(Sim, MillisecondPressNeverArrivesWithZeroWaits)
{
    load("press a after 100 ms");
    Bytes raw(size_t(kW) * kH);
    int len = 0;
    // Three zero waits add up to 0 ms, so the press due at 100 ms stays away. The single 100 ms
    // wait after them is enough.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KT_GetImage(1, 0, raw.data(), &len), KT_ERR_NO_FINGER);
    EXPECT_EQ(KT_GetImage(1, 100, raw.data(), &len), 0);
}

TEST_F(Sim, ErrorEventsAreReturnedInQueueOrder)
{
    load("press a after 1 timeouts\nerror -9\npress b\nerror 4");
    Bytes raw(size_t(kW) * kH);
    int len = 0;
    std::vector<int> got;
    for (int i = 0; i < 5; ++i)
        got.push_back(KT_GetImage(1, 500, raw.data(), &len));
    // The first press costs a timeout before its image; the error then takes one read of its own
    // without disturbing the press behind it. Codes are handed on as scripted, positive ones
    // included.
    EXPECT_EQ(got, (std::vector<int>{KT_ERR_NO_FINGER, 0, -9, 0, 4}));
    EXPECT_EQ(KT_GetImage(1, 500, raw.data(), &len), KT_ERR_NO_FINGER);
}

// A late SDK: every answer, timeout, image or error, comes `late` scaled ms
// past what it would; the press still comes after the scripted timeouts.
// sleep_for never returns early, so only the lower bound is checked.
TEST_F(Sim, LateAnswersComeAfterTheirWait)
{
    constexpr double kScale = 0.001;
    // 100000 scripted ms at a scale of 0.001 are 100 ms of real time. The scenario texts repeat
    // the number as a literal, so both have to be changed together.
    constexpr int kLate = 100000; // 100 ms of real time
    kvtsim_set_time_scale(kScale);
    load("late 100000\npress a after 1 timeouts\nerror -5");
    Bytes raw(size_t(kW) * kH);
    int len = 0;
    // One read per answer: the scripted timeout, the image, then the error, so the delay is
    // checked for each kind.
    for (int want : {KT_ERR_NO_FINGER, 0, -5}) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(KT_GetImage(1, 500, raw.data(), &len), want);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took.count(), kLate * kScale) << "answer " << want;
    }
    EXPECT_EQ(kvtsim_pending_events(), 0u);
}

// A slow comparison: every KT_Verify takes its scaled time, match or not, and
// answers as a fast one would (lower bound only, as above).
TEST_F(Sim, SlowComparisonsTakeTheirTimeAndKeepTheirAnswer)
{
    constexpr double kScale = 0.001;
    constexpr int kVerifyMs = 100000; // 100 ms of real time
    // Four presses of a and one of b: three make the template, the fourth is a matching probe and
    // the fifth one that must not match.
    load("verify_ms 100000\npress a\npress a\npress a\npress a\npress b");
    std::vector<Bytes> bmp;
    for (int i = 0; i < 5; ++i)
        bmp.push_back(to_bmp(grab()));
    Bytes ta;
    ASSERT_EQ(gen(bmp, ta), 0); // from the first three
    Bytes fa = feature_of(bmp[3]), fb = feature_of(bmp[4]);
    // Set after the images, template and features are made, so that just the comparisons below are
    // slowed down.
    kvtsim_set_time_scale(kScale);
    for (auto [feature, want] : {std::pair{&fa, 0}, std::pair{&fb, 1}}) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(verify(ta, *feature), want);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took.count(), kVerifyMs * kScale) << "answer " << want;
    }
}

// ------------------------------------------------------------ finger data

TEST_F(Sim, PressesOfOneFingerDifferButMatchItsTemplate)
{
    // Events are taken in order, so the first four reads give a and the next four b. The fourth
    // press of each finger stays out of its template; a match then shows that different presses of
    // one finger agree, not that an image equals itself.
    load("press a\npress a\npress a\npress a\npress b\npress b\npress b\npress b");
    std::vector<Bytes> raw_a, raw_b;
    for (int i = 0; i < 4; ++i)
        raw_a.push_back(grab());
    for (int i = 0; i < 4; ++i)
        raw_b.push_back(grab());
    EXPECT_NE(raw_a[0], raw_a[1]);
    EXPECT_NE(raw_a[0], raw_b[0]);

    std::vector<Bytes> bmp_a, bmp_b;
    for (int i = 0; i < 3; ++i) {
        bmp_a.push_back(to_bmp(raw_a[i]));
        bmp_b.push_back(to_bmp(raw_b[i]));
    }
    Bytes ta, tb;
    ASSERT_EQ(gen(bmp_a, ta), 0);
    ASSERT_EQ(gen(bmp_b, tb), 0);
    Bytes fa = feature_of(to_bmp(raw_a[3])), fb = feature_of(to_bmp(raw_b[3]));

    int score = -1;
    EXPECT_EQ(verify(ta, fa, &score), 0);
    EXPECT_EQ(score, 100);
    EXPECT_EQ(verify(tb, fb), 0);
    EXPECT_NE(verify(ta, fb, &score), 0);
    EXPECT_EQ(score, 0);
    EXPECT_NE(verify(tb, fa), 0);
    // The two kinds of output carry different markers at their start, KVF1 for a feature and KVT1
    // for a template, as the buffer test below checks.
    EXPECT_NE(verify(fa, fa), 0) << "a feature is not a template";
}

TEST_F(Sim, ResetRestartsThePressCounters)
{
    load("press a\npress a");
    Bytes first = grab();
    EXPECT_NE(grab(), first);
    kvtsim_reset();
    load("press a");
    // Image bytes depend on how many presses of that finger came before. After a reset the count
    // starts again, and the first press gives the very same image as before.
    EXPECT_EQ(grab(), first);
}

TEST_F(Sim, BmpHeaderAndBottomUpRows)
{
    const int w = 200, h = 120; // not square, so a swapped width and height shows
    load("size 200 120\npress a");
    Bytes raw(size_t(w) * h);
    int len = 0;
    ASSERT_EQ(KT_GetImage(1, 1000, raw.data(), &len), 0);
    ASSERT_EQ(len, w * h);

    // The 64 bytes past the expected end are guards, which show a write beyond the file's true
    // size.
    Bytes bmp(size_t(w) * h + kBmpExtra + 64, kCanary);
    ASSERT_EQ(KT_RawToBMP(raw.data(), w, h, bmp.data(), &len), 0);
    EXPECT_EQ(len, w * h + kBmpExtra);
    EXPECT_TRUE(untouched(bmp, size_t(w) * h + kBmpExtra));

    // BMP fields are little-endian and not aligned, so they are put together byte by byte instead
    // of being read through a wider pointer.
    auto u16 = [&](size_t o) { return unsigned(bmp[o] | bmp[o + 1] << 8); };
    auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    // For 200 x 120 this is 24000 + 1078 = 25078 bytes. The offsets that follow are those of the
    // BMP format: start of the pixels, info header size, width, height, planes, bits per pixel,
    // compression and size of the pixel data.
    EXPECT_EQ(u32(2), unsigned(w * h + kBmpExtra));
    EXPECT_EQ(u32(10), 1078u);
    EXPECT_EQ(u32(14), 40u);
    EXPECT_EQ(u32(18), unsigned(w));
    EXPECT_EQ(u32(22), unsigned(h));
    EXPECT_EQ(u16(26), 1u);
    EXPECT_EQ(u16(28), 8u);
    EXPECT_EQ(u32(30), 0u);
    EXPECT_EQ(u32(34), unsigned(w * h));
    for (unsigned i = 0; i < 256; ++i) {
        const size_t e = 54 + 4 * i;
        // A grey palette: blue, green and red all equal the index and the fourth byte is 0, so
        // entry 5 reads as 0x00050505.
        ASSERT_EQ(u32(e), i | i << 8 | i << 16) << "palette entry " << i;
    }
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(0, std::memcmp(bmp.data() + kBmpExtra + size_t(h - 1 - y) * w,
                                 raw.data() + size_t(y) * w, w))
            << "row " << y;
}

struct OutSizeCase {
    const char *name;
    int size;    // configured feature_size and template_size
    int written; // bytes the writer may touch
};

// The reported length and the bytes written part ways here. A size of 2000 is reported as 2000
// though writing stops at 1024, and -5 is reported as -5 with nothing written.
const OutSizeCase kOutSizes[] = {
    {"usual", 600, 600},
    {"beyond the buffer", 2000, 1024},
    {"shorter than the header", 2, 2},
    {"zero", 0, 0},
    {"negative", -5, 0},
};

TEST_F(Sim, FeatureAndTemplateStayInTheirBuffers)
{
    for (const OutSizeCase &c : kOutSizes) {
        SCOPED_TRACE(c.name);
        char text[128];
        std::snprintf(text, sizeof text,
                      "feature_size %d\ntemplate_size %d\npress a\npress a\npress a", c.size,
                      c.size);
        load(text);
        std::vector<Bytes> bmps;
        for (int i = 0; i < 3; ++i)
            bmps.push_back(to_bmp(grab()));
        unsigned char *p[3] = {bmps[0].data(), bmps[1].data(), bmps[2].data()};

        Bytes f(kOut + 64, kCanary), t(kOut + 64, kCanary);
        int flen = 0, tlen = 0;
        ASSERT_EQ(KT_Extract(bmps[0].data(), kW, kH, f.data(), &flen), 0);
        ASSERT_EQ(KT_GenTemplateWithImage(p, 3, kW, kH, t.data(), &tlen), 0);
        EXPECT_EQ(flen, c.size);
        EXPECT_EQ(tlen, c.size);
        EXPECT_TRUE(untouched(f, size_t(c.written)));
        EXPECT_TRUE(untouched(t, size_t(c.written)));
        // Compares as much of the marker as was written: all 4 bytes for 600, 2 bytes for a size
        // of 2, and none for the last two rows, where memcmp of length 0 finds no difference.
        const size_t magic = size_t(std::min(c.written, 4));
        EXPECT_EQ(0, std::memcmp(f.data(), "KVF1", magic));
        EXPECT_EQ(0, std::memcmp(t.data(), "KVT1", magic));
        // Holds for the first two rows, with 600 and 1024 bytes written. Cut down to 2 bytes or
        // fewer, the outputs are not expected to match.
        if (c.written >= 12) {
            EXPECT_EQ(verify(t, f), 0);
        }
    }
}

struct SameFingerCase {
    const char *name;
    // The number in the directive is the code that KT_GenTemplateWithImage must return when the
    // three images are not of one finger.
    const char *check; // same_finger directive, or ""
    const char *fingers[3];
    int rc;
};

const SameFingerCase kSameFinger[] = {
    {"no check, mixed fingers", "", {"a", "a", "b"}, 0},
    {"check, one finger", "same_finger -30", {"a", "a", "a"}, 0},
    {"check, last differs", "same_finger -30", {"a", "a", "b"}, -30},
    {"check, first differs", "same_finger -31", {"b", "a", "a"}, -31},
};

TEST_F(Sim, SameFingerCheck)
{
    for (const SameFingerCase &c : kSameFinger) {
        SCOPED_TRACE(c.name);
        std::string text = std::string(c.check) + "\n";
        for (const char *f : c.fingers)
            text += std::string("press ") + f + "\n";
        // A fourth press, of the first image's finger, is the probe. With the check off, a, a, b
        // must give a template that a new press of a matches.
        text += std::string("press ") + c.fingers[0] + "\n";
        load(text.c_str());
        std::vector<Bytes> bmps;
        for (int i = 0; i < 3; ++i)
            bmps.push_back(to_bmp(grab()));
        Bytes first = feature_of(to_bmp(grab())), t;
        ASSERT_EQ(gen(bmps, t), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(verify(t, first), 0) << "the template is the first image's finger";
        }
    }
}

enum class Target { Bmp, Extract, Gen };

struct FailCase {
    const char *name;
    const char *directive;
    Target target;
    int code;
};

const FailCase kFails[] = {
    {"bmp_fail", "bmp_fail -21", Target::Bmp, -21},
    {"extract_fail", "extract_fail -22", Target::Extract, -22},
    {"gen_fail", "gen_fail 23", Target::Gen, 23},
};

TEST_F(Sim, InjectedFailuresHitTheNextCallOnlyAndWriteNothing)
{
    for (const FailCase &c : kFails) {
        SCOPED_TRACE(c.name);
        load("press a\npress a\npress a");
        std::vector<Bytes> bmps;
        for (int i = 0; i < 3; ++i)
            bmps.push_back(to_bmp(grab()));
        // The failure queued after the presses still applies to the next call.
        char err[64];
        const std::string text = std::string(c.directive) + "\npress a";
        ASSERT_EQ(kvtsim_load_string(text.c_str(), err, sizeof err), 0) << err;
        ASSERT_EQ(kvtsim_pending_events(), 2u);
        // The failure stands before the press in the script, yet the image is delivered: a failure
        // meant for another call does not hold up the reads.
        grab();

        // Makes the row's call with the same inputs each time it is used, so the refusal and the
        // success that follows differ only in the queued failure.
        auto call = [&](Bytes &out, int &len) {
            unsigned char *p[3] = {bmps[0].data(), bmps[1].data(), bmps[2].data()};
            Bytes raw(size_t(kW) * kH, 1);
            switch (c.target) {
            case Target::Bmp:
                return KT_RawToBMP(raw.data(), kW, kH, out.data(), &len);
            case Target::Extract:
                return KT_Extract(bmps[0].data(), kW, kH, out.data(), &len);
            case Target::Gen:
                return KT_GenTemplateWithImage(p, 3, kW, kH, out.data(), &len);
            }
            return 999;
        };
        // Large enough for a BMP, the largest of the three outputs. Buffer and length cell start
        // with known values to show that the failing call leaves both alone.
        Bytes out(size_t(kW) * kH + kBmpExtra, kCanary);
        int len = -77;
        EXPECT_EQ(call(out, len), c.code);
        EXPECT_TRUE(untouched(out, 0));
        EXPECT_EQ(len, -77);
        EXPECT_EQ(kvtsim_pending_events(), 0u);
        // The failure was used up by the call before, so the same call now succeeds.
        EXPECT_EQ(call(out, len), 0);
    }
}

struct HostileSizeCase {
    const char *name;
    int w, h;
    int raw_len; // what KT_GetImage reports
};

// 65536 * 65536 is 2^32, which does not fit an int and wraps to 0 in 32 bits. The 10 x 10 image is
// delivered with its 100 bytes, but the conversion refuses it because rows of 10 bytes would need
// padding.
const HostileSizeCase kHostile[] = {
    {"empty", 0, 0, 0},
    {"negative width", -4, 8, 0},
    {"product overflows int", 65536, 65536, 0},
    {"width not a multiple of 4", 10, 10, 100},
};

TEST_F(Sim, HostileSizesWriteNothingOutOfBounds)
{
    for (const HostileSizeCase &c : kHostile) {
        SCOPED_TRACE(c.name);
        char text[64];
        std::snprintf(text, sizeof text, "size %d %d\npress a", c.w, c.h);
        load(text);
        int w = 0, h = 0;
        ASSERT_EQ(KT_GetImageInfo(&w, &h), 0);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);

        // 4096 bytes hold the largest output these rows could rightly give, 10 * 10 + 1078 = 1178,
        // with canaries behind it.
        Bytes raw(4096, kCanary), bmp(4096, kCanary), out(kOut, kCanary);
        int len = -77;
        EXPECT_EQ(KT_GetImage(1, 500, raw.data(), &len), 0);
        EXPECT_EQ(len, c.raw_len);
        EXPECT_TRUE(untouched(raw, size_t(c.raw_len)));

        len = -77;
        EXPECT_EQ(KT_RawToBMP(raw.data(), c.w, c.h, bmp.data(), &len), -2);
        EXPECT_TRUE(untouched(bmp, 0));
        EXPECT_EQ(len, -77);

        // A header claiming the hostile size, with the sizes wrapped as a 32-bit
        // writer would compute them, must not be believed either.
        const uint32_t claims[] = {uint32_t(c.w) * uint32_t(c.h) + kBmpExtra,
                                   0,
                                   kBmpExtra,
                                   40,
                                   uint32_t(c.w),
                                   uint32_t(c.h),
                                   1 | 8 << 16,
                                   0,
                                   uint32_t(c.w) * uint32_t(c.h)};
        bmp[0] = 'B';
        bmp[1] = 'M';
        // Writes the nine fields low byte first, at offsets 2, 6, 10 and so on up to 34. The
        // seventh packs two 16-bit fields, 1 plane and 8 bits per pixel. For 65536 x 65536 the
        // wrapped product makes the claimed file size just 1078, which agrees with the other
        // claims and not with the real dimensions.
        for (size_t i = 0; i < 9; ++i)
            for (int b = 0; b < 4; ++b)
                bmp[2 + 4 * i + b] = static_cast<unsigned char>(claims[i] >> (8 * b));
        EXPECT_EQ(KT_Extract(bmp.data(), c.w, c.h, out.data(), &len), -3);
        unsigned char *p[3] = {bmp.data(), bmp.data(), bmp.data()};
        EXPECT_EQ(KT_GenTemplateWithImage(p, 3, c.w, c.h, out.data(), &len), -4);
        EXPECT_TRUE(untouched(out, 0));
        EXPECT_EQ(len, -77);
    }
}

TEST_F(Sim, InvalidInputsAreRefused)
{
    load("press a\npress a\npress a");
    std::vector<Bytes> bmps;
    for (int i = 0; i < 2; ++i)
        bmps.push_back(to_bmp(grab()));
    Bytes raw = grab(), out(kOut), t(kOut), f(kOut);
    int len = 0;
    // The second entry points into bmps[1], so damaging that image below also reaches the template
    // call without building the array again.
    unsigned char *p[3] = {bmps[0].data(), bmps[1].data(), bmps[0].data()};

    // A caller that wants no message may pass a null buffer of size 0.
    EXPECT_EQ(kvtsim_load_string("press a", nullptr, 0), 0);
    EXPECT_EQ(KT_GetImage(1, 500, nullptr, &len), -1);
    EXPECT_EQ(KT_GetImage(1, 500, raw.data(), nullptr), -1);
    EXPECT_EQ(kvtsim_pending_events(), 1u) << "a refused call consumes nothing";
    EXPECT_EQ(KT_RawToBMP(nullptr, kW, kH, out.data(), &len), -1);
    EXPECT_EQ(KT_Extract(bmps[0].data(), kW, kH, nullptr, &len), -1);
    EXPECT_EQ(KT_Extract(bmps[0].data(), kW, kH - 4, out.data(), &len), -3)
        << "size differs from the header";
    // Three images are required; a count of 2 is refused with -4 although the images themselves
    // are good.
    EXPECT_EQ(KT_GenTemplateWithImage(p, 2, kW, kH, out.data(), &len), -4);
    EXPECT_EQ(KT_Verify(nullptr, f.data(), nullptr), -1);
    EXPECT_EQ(KT_Verify(t.data(), nullptr, nullptr), -1);
    EXPECT_NE(KT_Verify(t.data(), f.data(), nullptr), 0);

    bmps[1][0] = 'X';
    EXPECT_EQ(KT_Extract(bmps[1].data(), kW, kH, out.data(), &len), -3);
    EXPECT_EQ(KT_GenTemplateWithImage(p, 3, kW, kH, out.data(), &len), -4);
    // Repairs the signature first, so that the next refusal can come only from the bit depth at
    // offset 28.
    bmps[1][0] = 'B';
    bmps[1][28] = 24; // bits per pixel
    EXPECT_EQ(KT_Extract(bmps[1].data(), kW, kH, out.data(), &len), -3);
}

// ------------------------------------------------------------ hostile answers

enum class Call { GetImage, RawToBmp, Verify, Close, Free };

struct HostileAnswerCase {
    const char *name;
    const char *text; // after "press a"
    Call call;
    int rc;
    // -77 says the cell must be left as it was. For Verify the cell is the score, and the close
    // and free rows have no cell at all.
    int len; // what the call reports in its length (or score) cell
};

// The scripted lengths change what is reported, not what is written. A conversion that fails keeps
// its scripted length to itself, and a scripted verify result leaves the score unwritten.
const HostileAnswerCase kHostileAnswers[] = {
    {"image length negative", "image_len -5", Call::GetImage, 0, -5},
    {"image length beyond the buffer", "image_len 2147483647", Call::GetImage, 0, INT_MAX},
    {"image length of a valid size is the true one", "", Call::GetImage, 0, kW *kH},
    {"bmp length zero", "bmp_len 0", Call::RawToBmp, 0, 0},
    {"bmp length beyond the buffer", "bmp_len 40000", Call::RawToBmp, 0, 40000},
    {"bmp length of a failed conversion is not told", "bmp_len 40000\nbmp_fail 3", Call::RawToBmp,
     3, -77},
    {"verify claims a match", "verify_fail 0", Call::Verify, 0, -77},
    {"verify fails with any code", "verify_fail -2147483648", Call::Verify, INT_MIN, -77},
    {"close fails", "close -9", Call::Close, -9, -77},
    {"free fails", "free 2147483647", Call::Free, INT_MAX, -77},
};

TEST_F(Sim, HostileAnswersAreReportedAsScripted)
{
    for (const HostileAnswerCase &c : kHostileAnswers) {
        SCOPED_TRACE(c.name);
        load((std::string("press a\n") + c.text).c_str());
        Bytes raw(size_t(kW) * kH, kCanary), bmp(size_t(kW) * kH + kBmpExtra + 64, kCanary),
            t(kOut), f(kOut);
        int len = -77, rc = 0;
        switch (c.call) {
        case Call::GetImage:
            rc = KT_GetImage(1, 500, raw.data(), &len);
            break;
        case Call::RawToBmp:
            // The temporary image lives until the call has returned, as it lasts to the end of the
            // full expression. These rows do not script image_len, so the length check inside
            // grab() still holds.
            rc = KT_RawToBMP(grab().data(), kW, kH, bmp.data(), &len);
            EXPECT_TRUE(untouched(bmp, size_t(kW) * kH + kBmpExtra))
                << "the true size bounds the writes";
            break;
        case Call::Verify:
            rc = KT_Verify(t.data(), f.data(), &len);
            break;
        case Call::Close:
            rc = KT_CloseDevice(1);
            break;
        case Call::Free:
            rc = KT_Free();
            break;
        }
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(len, c.len);
    }
}

TEST_F(Sim, VerifyFailuresAreQueuedOnePerCall)
{
    // Each result is used by one call, in order. The queued 0 claims a match for two blank
    // buffers, and once the queue is empty the same pair is compared for real.
    load("verify_fail 7\nverify_fail 0");
    Bytes t(kOut), f(kOut);
    EXPECT_EQ(kvtsim_pending_events(), 2u);
    EXPECT_EQ(verify(t, f), 7);
    EXPECT_EQ(verify(t, f), 0);
    EXPECT_EQ(verify(t, f), 1) << "then the true answer: no match";
    EXPECT_EQ(kvtsim_pending_events(), 0u);
}

// ------------------------------------------------------------ threads

TEST_F(Sim, ControlCallsProceedWhileAnImageWaits)
{
    // Slow enough for the threads to overlap: a wait of 1000 ms takes 2 ms of real time, and the
    // press comes after about 10 ms.
    kvtsim_set_time_scale(0.002);
    load("devices 2\npress a after 5000 ms");
    // Atomic because the hook runs for calls made by both threads.
    std::atomic<size_t> hook_calls{0};
    kvtsim_set_call_hook(
        [](const char *, void *ctx) {
            // Would hang if the hook were called with a lock held that this call also takes.
            kvtsim_pending_events(); // the hook may use the control API
            ++*static_cast<std::atomic<size_t> *>(ctx);
        },
        &hook_calls);

    std::atomic<bool> done{false};
    // Written by the waiting thread alone and read here after the join, so it needs no lock.
    std::vector<int> rcs;
    std::thread waiter([&] {
        Bytes raw(size_t(kW) * kH);
        int len = 0, rc;
        do
            rcs.push_back(rc = KT_GetImage(1, 1000, raw.data(), &len));
        while (rc == KT_ERR_NO_FINGER && rcs.size() < 10);
        done = true;
    });
    size_t polls = 0;
    bool counts_ok = true;
    while (!done) {
        const size_t pending = kvtsim_pending_events();
        const int devices = KT_GetDeviceCount();
        // One press is scripted, so 1 is pending until it is taken and 0 afterwards. The result is
        // gathered in a flag and checked once after the loop.
        counts_ok = counts_ok && pending <= 1 && devices == 2;
        ++polls;
        std::this_thread::yield();
    }
    waiter.join();

    EXPECT_TRUE(counts_ok);
    // Waits of 1000 ms for a press at 5000 ms: four time out and the fifth delivers. The polling
    // in between must not shift this.
    EXPECT_EQ(rcs, (std::vector<int>{-107, -107, -107, -107, 0}));
    EXPECT_EQ(kvtsim_pending_events(), 0u);
    // The reads of one thread and the device counts of the other add up exactly, so no line is
    // lost or doubled. The kvtsim_pending_events calls leave no line.
    EXPECT_EQ(kvtsim_call_count(), rcs.size() + polls);
    EXPECT_EQ(hook_calls.load(), rcs.size() + polls);
}

// ------------------------------------------------------------ KVTSIM_SCENARIO

struct EnvCase {
    const char *name;
    const char *content; // nullptr: no file
    const char *stderr_re;
};

// The pattern is matched against the child's stderr; ".*" spans the directory name, which differs
// from run to run.
const EnvCase kEnv[] = {
    {"malformed", "devices 1\nsize 1 2 3\n", "kvtsim: .*scenario:2: size: extra argument"},
    {"missing", nullptr, "kvtsim: .*scenario: cannot read: No such file"},
};

// The scenario loads when the library does, so the check runs in a fresh
// image of this test binary.
TEST(SimEnvDeathTest, BadScenarioAbortsAtLoad)
{
    for (const EnvCase &c : kEnv) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop because mkdtemp overwrites the X's, and a second call needs
        // them back.
        char dir[] = "/tmp/kvtsim_env_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string path = std::string(dir) + "/scenario";
        if (c.content) {
            FILE *f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(c.content, f);
            std::fclose(f);
        }
        // The block runs in a child process, so the variable is not set for this one. The filter
        // "-*" selects no tests: had the library accepted the scenario, the new image would exit
        // normally and the check for SIGABRT would fail. The same goes for exit code 99, reached
        // when execl itself fails.
        EXPECT_EXIT(
            {
                setenv("KVTSIM_SCENARIO", path.c_str(), 1);
                execl("/proc/self/exe", "sim_test", "--gtest_filter=-*",
                      static_cast<char *>(nullptr));
                _exit(99);
            },
            ::testing::KilledBySignal(SIGABRT), c.stderr_re);
        // The file has to go first, since rmdir removes only an empty directory. In the row
        // without a file the remove fails harmlessly.
        std::remove(path.c_str());
        rmdir(dir);
    }
}

} // namespace
