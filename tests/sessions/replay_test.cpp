/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Every kept session replayed through the test host: the driver must make the
 * recorded calls in their order, use every one of them, and give the stream
 * kept beside the session when it was recorded. Then the replay itself, with
 * the SDK called straight: sessions refused at load, divergences, answers.
 */
#include "cases.h"
#include "kvtapi.h"
#include "kvtapi_sizes.h"
#include "kvtsim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno> // program_invocation_name
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace {

// Tests replay at three levels. The Replay suite runs the kept cases through the driver, with Host
// and Steps between the test and the SDK. ReplaySdk writes small sessions by hand into a temporary
// directory and calls the KT_ functions itself, while MutatedSessions alters the kept files and
// sends them through the driver again. The pattern is to load a session, make the calls, then ask
// kvtsim_replay_check whether they matched to the end. The simulator's state is shared by the
// whole process, so the later tests reset it before they load anything.
class Replay : public ::testing::TestWithParam<SessionCase> {};

// Compares two things: the calls the driver made, through the replay check, and the events the
// host saw, through the text of the stream.
TEST_P(Replay, GivesTheRecordedStream)
{
    const std::string base = std::string(KVT35_SESSIONS_DIR) + "/" + GetParam().name;
    std::ifstream kept(base + ".stream");
    ASSERT_TRUE(kept) << base << ".stream: not there; tests/sessions/record.sh records it";
    std::stringstream want;
    want << kept.rdbuf();

    Host host;
    // Must come before the steps, whose first SDK call is already answered from the session. A
    // refusal ends the test here, since nothing after it would mean anything.
    ASSERT_EQ(replay_session(host, base + ".session"), "");
    // false means not recording: stop_at does nothing, and a stop arrives from the mark in the
    // session.
    Steps steps(host, false);
    GetParam().run(steps);

    char err[512] = "";
    // Not fatal, so that a divergence is shown together with the difference it made in the stream.
    EXPECT_EQ(kvtsim_replay_check(err, sizeof err), 0) << err;
    EXPECT_EQ(joined(host.events()), want.str());
}

INSTANTIATE_TEST_SUITE_P(Sessions, Replay, ::testing::ValuesIn(session_cases()),
                         [](const ::testing::TestParamInfo<SessionCase> &p) {
                             // Gives test names such as
                             // Sessions/Replay.GivesTheRecordedStream/open_close, which can be
                             // used in a filter.
                             return session_case_id(p.param);
                         });

// ------------------------------------------------------------ the replay itself

const char kHeader[] = R"({"format":"kvt35-session","version":2,"content":false})"
                       "\n";
// Same as kHeader but for the version, for the rule that a failure line needs version 2.
const char kHeaderV1[] = R"({"format":"kvt35-session","version":1,"content":false})"
                         "\n";
// With "content" true, call lines may carry their bytes in "data"; under kHeader the same field is
// refused.
const char kContentHeader[] = R"({"format":"kvt35-session","version":2,"content":true})"
                              "\n";
const char kLoadFailure[] =
    R"({"failure":"load","library":"/opt/vendor/libkvtapi.so","why":"cannot open shared object file"})"
    "\n";

// Builds one call line with its newline. args and out are pasted in as they are, so they must
// already be valid JSON. For example, call_line(1, "KT_Init", "{}", 0) gives
// {"n":1,"call":"KT_Init","args":{},"ret":0,"out":{},"us":0}. n has to follow the calls before it,
// starting from 1.
std::string call_line(int n, const char *call, const char *args, int ret, const char *out = "{}",
                      int us = 0)
{
    return "{\"n\":" + std::to_string(n) + ",\"call\":\"" + call + "\",\"args\":" + args +
           ",\"ret\":" + std::to_string(ret) + ",\"out\":" + out + ",\"us\":" + std::to_string(us) +
           "}\n";
}

// Reports 192 x 192, which lets a later image have up to 36864 bytes.
const std::string kImageInfo192 =
    call_line(1, "KT_GetImageInfo", "{}", 0, R"({"width":192,"height":192})");

/* Opening and one time-out, as the driver makes them. */
const std::string kOpenAndWait =
    std::string(kHeader) + call_line(1, "KT_Init", "{}", 0) +
    call_line(2, "KT_OpenDevice", R"({"index":0})", 0, R"({"hDev":3})") +
    call_line(3, "KT_GetImage", R"({"hDev":3,"waitMs":1000})", -107, R"({"len":0})");

class ReplaySdk : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvtsim_reset();
        // Scaled by zero, recorded durations cost the tests no time.
        kvtsim_set_time_scale(0);
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters
        // in place.
        char tmpl[] = "/tmp/kvtsim-replay-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        kvtsim_reset();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed on.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    /* Replays `text`; "" or the refusal. */
    std::string replay(const std::string &text, const char *name = "s.session")
    {
        char err[512] = "";
        // The path returned by write() lives until the whole expression ends, long enough for the
        // call. The message is copied out of the local buffer into the returned string.
        return kvtsim_replay_file(write(name, text).c_str(), err, sizeof err) == 0 ? "" : err;
    }
    // Gives "" when all recorded calls were made and matched, otherwise the message for the first
    // divergence or for the calls left over.
    std::string check()
    {
        char msg[512] = "";
        return kvtsim_replay_check(msg, sizeof msg) == 0 ? "" : msg;
    }
    std::string dir;
};

// Goes through sessions with one defect each and compares the whole message, so both the line
// number and the wording are fixed here. A change to either in the reader has to be made in this
// table too.
TEST_F(ReplaySdk, RefusesAnUnreadableSessionAtLoadWithItsLine)
{
    const struct {
        const char *name;
        std::string text;
        const char *error; /* after "PATH:" */
    } rows[] = {
        {"empty", "", "1: empty: no header"},
        {"bad syntax", std::string(kHeader) + "{\"n\":1,\"call\":\"KT_Init\",\n",
         "2: not a JSON object"},
        {"another format", "{\"format\":\"pcap\",\"version\":1}\n",
         "1: not a session: the first line must be the header {\"format\":\"kvt35-session\",...}"},
        {"another version", "{\"format\":\"kvt35-session\",\"version\":3,\"content\":false}\n",
         "1: header: version 3 is not supported (this reader reads versions 1 to 2)"},
        {"failure line in version 1", std::string(kHeaderV1) + kLoadFailure,
         "2: a failure line in a version 1 session"},
        {"failure line after a call",
         std::string(kHeader) + call_line(1, "KT_Init", "{}", -1) + kLoadFailure,
         "3: failure \"load\": stands right after the header, once"},
        {"unknown failure",
         std::string(kHeader) + R"({"failure":"usb","library":"l","why":"w"})"
                                "\n",
         "2: unknown failure \"usb\""},
        {"unknown call", std::string(kHeader) + call_line(1, "KT_Calibrate", "{}", 0),
         "2: unknown call \"KT_Calibrate\""},
        {"truncated", kOpenAndWait.substr(0, kOpenAndWait.size() - 10),
         "4: truncated: the last line has no end"},
        {"calls out of order", std::string(kHeader) + call_line(2, "KT_Init", "{}", 0),
         "2: KT_Init: \"n\" must be 1 (calls are numbered from 1, in order)"},
        {"missing argument", std::string(kHeader) + call_line(1, "KT_OpenDevice", "{}", 0),
         "2: KT_OpenDevice: argument \"index\" missing or not an int"},
        {"argument out of range",
         std::string(kHeader) + call_line(1, "KT_CloseDevice", R"({"hDev":4294967296})", 0),
         "2: KT_CloseDevice: argument \"hDev\" missing or not an int"},
        {"unknown out-value",
         std::string(kHeader) + call_line(1, "KT_Init", "{}", 0, R"({"hDev":1})"),
         "2: KT_Init: unknown out-value \"hDev\""},
        {"bytes without content",
         std::string(kHeader) +
             R"({"n":1,"call":"KT_Extract","args":{"width":1,"height":1},"ret":0,"out":{"len":1},"us":0,"data":"AA=="})"
             "\n",
         "2: KT_Extract: \"data\" in a session without content"},
        {"mark out of place",
         std::string(kHeader) + R"({"mark":"stop","after":4})"
                                "\n",
         "2: mark \"stop\": \"after\" must be 0, the call before it"},
        // Bytes past the buffers the session's own answers give the caller.
        {"image larger than a failed call's size",
         std::string(kHeader) + kImageInfo192 +
             call_line(2, "KT_GetImageInfo", "{}", 5, R"({"width":10,"height":10})") +
             call_line(3, "KT_GetImage", R"({"hDev":1,"waitMs":1000})", 0, R"({"len":36864})"),
         "4: call 3: KT_GetImage(1, 1000) writes 36864 bytes, more than the 100 the caller's "
         "buffer holds by the size last reported, 10 x 10"},
        {"image before any size",
         std::string(kHeader) +
             call_line(1, "KT_GetImage", R"({"hDev":1,"waitMs":1000})", 0, R"({"len":1})"),
         "2: call 1: KT_GetImage(1, 1000) writes 1 bytes, more than the 0 the caller's buffer "
         "holds by the size last reported, 0 x 0"},
        {"recorded image bytes past the size",
         std::string(kContentHeader) +
             call_line(1, "KT_GetImageInfo", "{}", 0, R"({"width":1,"height":2})") +
             R"({"n":2,"call":"KT_GetImage","args":{"hDev":1,"waitMs":9},"ret":0,"out":{"len":2},"us":0,"data":"AQID"})"
             "\n",
         "3: call 2: KT_GetImage(1, 9) writes 3 bytes, more than the 2 the caller's buffer holds "
         "by the size last reported, 1 x 2"},
        {"BMP longer than its size",
         std::string(kHeader) +
             call_line(1, "KT_RawToBMP", R"({"width":2,"height":2})", 0, R"({"len":1083})"),
         "2: call 1: KT_RawToBMP(2, 2) writes 1083 bytes, more than the 1082 the caller's buffer "
         "holds by its size"},
        {"feature longer than its buffer",
         std::string(kHeader) + kImageInfo192 +
             call_line(2, "KT_Extract", R"({"width":192,"height":192})", 0, R"({"len":1025})"),
         "3: call 2: KT_Extract(192, 192) writes 1025 bytes, more than the 1024 the caller's "
         "buffer holds by kvtapi_sizes.h"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The name replay() uses by default; each row overwrites the file of the one before.
        const std::string path = dir + "/s.session";
        EXPECT_EQ(replay(row.text), path + ":" + row.error);
        // Nothing is answered from it: the scenario's default answers still hold.
        EXPECT_EQ(check(), "kvtsim: no session is being replayed");
        EXPECT_EQ(KT_GetDeviceCount(), 1);
    }
    char err[256] = "";
    // No line number follows the path in this message, because there was no file to read a line
    // from.
    EXPECT_EQ(kvtsim_replay_file((dir + "/none").c_str(), err, sizeof err), -1);
    EXPECT_EQ(std::string(err), dir + "/none: cannot read: No such file or directory");
}

// KVTSIM_REPLAY loads when the library does: the check runs in a fresh image
// of this test binary, found by the name it was started with (under valgrind
// /proc/self/exe is valgrind's).
TEST_F(ReplaySdk, EnvironmentSessionThatCannotBeReadAbortsAtLoad)
{
    const std::string path = write("env.session", std::string(kHeader) + "[1, 2]\n");
    // The statement runs in a child process, so the variable set there does not reach the other
    // tests. The filter excludes every test: if the library accepted the session, the new image
    // would run nothing and exit normally, which is not the expected SIGABRT. Status 99 is reached
    // only when execl fails, and that fails the test as well.
    EXPECT_EXIT(
        {
            setenv("KVTSIM_REPLAY", path.c_str(), 1);
            execl(program_invocation_name, "replay_test", "--gtest_filter=-*",
                  static_cast<char *>(nullptr));
            _exit(99);
        },
        ::testing::KilledBySignal(SIGABRT),
        "kvtsim: .*/env.session:2: neither a call, a mark nor a failure");
}

TEST_F(ReplaySdk, FirstDivergenceFailsLoudlyAndEveryCallAfterIt)
{
    // Declared before the table because its lambdas hold these by reference. Sixteen bytes are
    // enough for raw, as the recorded image has length 0.
    int h = 0, len = 0;
    unsigned char raw[16];
    const struct {
        const char *name;
        std::function<int()> diverging; /* made after KT_Init and KT_OpenDevice */
        const char *message;
    } rows[] = {
        {"another call", [] { return KT_GetImageInfo(nullptr, nullptr); },
         "kvtsim: replay s.session: call 3: recorded KT_GetImage(3, 1000), driver called "
         "KT_GetImageInfo()"},
        {"another wait", [&] { return KT_GetImage(3, 999, raw, &len); },
         "kvtsim: replay s.session: call 3: recorded KT_GetImage(3, 1000), driver called "
         "KT_GetImage(3, 999)"},
        {"past the end",
         [&] { return KT_GetImage(3, 1000, raw, &len) == -107 ? KT_CloseDevice(3) : 0; },
         "kvtsim: replay s.session: call 4: recorded nothing (the session ends after 3 calls), "
         "driver called "
         "KT_CloseDevice(3)"},
    };
    // "past the end" first makes the recorded third call and goes on to KT_CloseDevice only if
    // that gave -107. Any other answer returns 0 and fails the -1 expected below.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Loading again starts from call 1 and drops the divergence left by the previous row.
        ASSERT_EQ(replay(kOpenAndWait), "");
        ASSERT_EQ(KT_Init(), 0);
        ASSERT_EQ(KT_OpenDevice(0, &h), 0);
        // The handle is the recorded one, and the recorded KT_GetImage expects it as its first
        // argument.
        EXPECT_EQ(h, 3);
        EXPECT_EQ(row.diverging(), -1);
        EXPECT_EQ(check(), row.message);
        EXPECT_EQ(KT_Free(), -1) << "a call after the divergence was answered";
        EXPECT_EQ(check(), row.message) << "the first divergence is the one reported";
        // The last entry in the call record: a call refused after the divergence is still written
        // down, with the -1 it got.
        EXPECT_EQ(std::string(kvtsim_call_at(kvtsim_call_count() - 1)), "KT_Free() = -1");
    }
}

TEST_F(ReplaySdk, CallsLeftOverAreAFailure)
{
    ASSERT_EQ(replay(kOpenAndWait), "");
    EXPECT_EQ(KT_Init(), 0);
    // The check can be made in the middle of a session and uses nothing up. One of three calls is
    // made here, so 2 are left, beginning with call 2; the remaining calls below still match.
    EXPECT_EQ(
        check(),
        "kvtsim: replay s.session: 2 calls left over, from call 2: recorded KT_OpenDevice(0)");
    int h = 0, len = 0;
    unsigned char raw[16];
    EXPECT_EQ(KT_OpenDevice(0, &h), 0);
    EXPECT_EQ(KT_GetImage(3, 1000, raw, &len), -107);
    EXPECT_EQ(check(), "");
}

TEST_F(ReplaySdk, AnswersWithTheRecordedValuesAndBytes)
{
    // A version 1 header, so this also shows that sessions of the older version still replay. The
    // image line has its bytes in "data", while the KT_Extract line has only a length.
    const std::string content =
        R"({"format":"kvt35-session","version":1,"content":true})"
        "\n" +
        call_line(1, "KT_GetImageInfo", "{}", 0, R"({"width":4,"height":2})") +
        R"({"n":2,"call":"KT_GetImage","args":{"hDev":1,"waitMs":500},"ret":0,"out":{"len":8},"us":3,"data":"AQIDBAUGBwg="})"
        "\n" +
        call_line(3, "KT_Extract", R"({"width":4,"height":2})", 0, R"({"len":5})") +
        call_line(4, "KT_Verify", "{}", 1, R"({"score":42})");
    ASSERT_EQ(replay(content), "");
    int w = 0, h = 0, len = 0, score = 0;
    unsigned char raw[8] = {}, bmp[KT_BMP_HEADER_BYTES + 8] = {}, a[KT_FEATURE_BYTES] = {},
                  b[KT_FEATURE_BYTES];
    EXPECT_EQ(KT_GetImageInfo(&w, &h), 0);
    // Checks both values at once: 4 * 10 + 2 is 42, and swapped values would give 24.
    EXPECT_EQ(w * 10 + h, 42);
    EXPECT_EQ(KT_GetImage(1, 500, raw, &len), 0);
    EXPECT_EQ(len, 8);
    // The last escape is octal, so \10 is the byte 8 and the string holds the bytes 1 to 8.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), 8), "\1\2\3\4\5\6\7\10")
        << "the recorded bytes";
    // No bytes kept for this call: a pattern of the recorded length, the same
    // on every replay, and nothing beyond it.
    EXPECT_EQ(KT_Extract(bmp, 4, 2, a, &len), 0);
    EXPECT_EQ(len, 5);
    // The array began as zeros, so finding all bytes from index 5 on still zero shows that the
    // answer wrote no more than its 5 bytes.
    EXPECT_EQ(std::count(a + 5, a + KT_FEATURE_BYTES, 0), KT_FEATURE_BYTES - 5);
    // The recorded return value is passed on as it is; 1 is an answer here and not a divergence.
    EXPECT_EQ(KT_Verify(a, a, &score), 1);
    EXPECT_EQ(score, 42);
    EXPECT_EQ(check(), "");

    // A second replay of the same text, with the feature going to b so that it can be compared
    // with the one still in a.
    ASSERT_EQ(replay(content), "");
    std::fill(b, b + KT_FEATURE_BYTES, 0);
    KT_GetImageInfo(&w, &h);
    KT_GetImage(1, 500, raw, &len);
    KT_Extract(bmp, 4, 2, b, &len);
    // Compares only the 5 bytes the call reported, which are the generated pattern.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a), 5),
              std::string(reinterpret_cast<char *>(b), 5));
    // The call record is the scenario's, answers included.
    EXPECT_EQ(std::string(kvtsim_call_at(2)), "KT_Extract(4, 2) = 0");
}

// A mark with "after" 0 is heard before the first call enters the record, and one with "after" 1
// once KT_Init has been recorded but before KT_Free. The count stored with each mark shows this
// order.
TEST_F(ReplaySdk, MarksReachTheHookWhenTheirCallReturns)
{
    const std::string marked = std::string(kHeader) +
                               R"({"mark":"stop","after":0})"
                               "\n" +
                               call_line(1, "KT_Init", "{}", 0) +
                               R"({"mark":"stop","after":1})"
                               "\n" +
                               call_line(2, "KT_Free", "{}", 0);
    ASSERT_EQ(replay(marked), "");
    // Each mark, with the calls recorded when it was heard.
    static std::vector<std::string> heard;
    // The vector is static because a lambda used as a plain function pointer cannot capture. It
    // would therefore keep its entries if the test were repeated in one process.
    heard.clear();
    kvtsim_set_mark_hook(
        [](const char *mark, void *) {
            heard.push_back(std::string(mark) + " " + std::to_string(kvtsim_call_count()));
        },
        nullptr);
    EXPECT_EQ(KT_Init(), 0);
    EXPECT_EQ(KT_Free(), 0);
    EXPECT_EQ(heard, (std::vector<std::string>{"stop 0", "stop 1"}));

    // Without a hook (a host out of process) a mark is not heard, and the
    // divergence it leads to says so.
    kvtsim_set_mark_hook(nullptr, nullptr);
    // Loaded again because the first pass used up both calls.
    ASSERT_EQ(replay(marked), "");
    EXPECT_EQ(KT_Init(), 0);
    // Stands for a driver that went on as if no stop had been asked for. The recorded call 2 is
    // KT_Free, so this one diverges, and the message names the unheard mark.
    EXPECT_EQ(KT_GetDeviceCount(), -1);
    EXPECT_EQ(
        check(),
        "kvtsim: replay s.session: call 2: recorded KT_Free(), driver called KT_GetDeviceCount() "
        "(the session marks a stop after call 1, and no host requested it)");
}

// Shows that the bound on an image is the size the caller really received, not merely the one in
// the session. The buffer is filled with one known byte, and the bytes that no longer have it are
// the ones written.
TEST_F(ReplaySdk, WritesOnlyWithinTheSizesItHandedOut)
{
    constexpr unsigned char kUntouched = 0xee;
    const struct {
        const char *name;
        std::string session;
        bool give_size;    /* KT_GetImageInfo called with pointers */
        int width, height; /* what the caller has after KT_GetImageInfo */
        size_t written;    /* bytes of the 16-byte buffer KT_GetImage changes */
    } rows[] = {
        {"a failed call's out-values, given as recorded",
         std::string(kHeader) +
             call_line(1, "KT_GetImageInfo", "{}", 5, R"({"width":2,"height":3})") +
             call_line(2, "KT_GetImage", R"({"hDev":1,"waitMs":9})", 0, R"({"len":6})"),
         true, 2, 3, 6},
        {"a failed call without out-values leaves the caller's",
         std::string(kHeader) + call_line(1, "KT_GetImageInfo", "{}", 5) +
             call_line(2, "KT_GetImage", R"({"hDev":1,"waitMs":9})", 0, R"({"len":0})"),
         true, -1, -1, 0},
        {"a size never handed out bounds nothing in",
         std::string(kHeader) +
             call_line(1, "KT_GetImageInfo", "{}", 0, R"({"width":4,"height":2})") +
             call_line(2, "KT_GetImage", R"({"hDev":1,"waitMs":9})", 0, R"({"len":8})"),
         false, -1, -1, 0},
    };
    // In the first row the size call fails with 5 but still hands out 2 x 3, so 6 bytes may be
    // written. In the last, the session says 4 x 2, but the caller passed null pointers and never
    // got it, so none of the 8 recorded bytes is written.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(replay(row.session), "");
        // -1 is a value no row records, so finding it afterwards means that the call left the
        // variable alone.
        int w = -1, h = -1, len = 0;
        KT_GetImageInfo(row.give_size ? &w : nullptr, row.give_size ? &h : nullptr);
        EXPECT_EQ(w, row.width);
        EXPECT_EQ(h, row.height);
        std::vector<unsigned char> raw(16, kUntouched);
        EXPECT_EQ(KT_GetImage(1, 9, raw.data(), &len), 0);
        // With 6 bytes written, 10 of the 16 must still have the fill value.
        EXPECT_EQ(size_t(std::count(raw.begin(), raw.end(), kUntouched)), raw.size() - row.written);
        // Holding back the bytes is not a divergence: the calls themselves matched.
        EXPECT_EQ(check(), "");
    }
}

TEST_F(ReplaySdk, SessionOfALibraryThatDidNotLoadReplaysItsFailures)
{
    // The failure line takes no number, so the calls after it still start at 1.
    ASSERT_EQ(replay(std::string(kHeader) + kLoadFailure + call_line(1, "KT_Init", "{}", -1) +
                     call_line(2, "KT_GetDeviceCount", "{}", -1)),
              "");
    EXPECT_EQ(KT_Init(), -1);
    EXPECT_EQ(KT_GetDeviceCount(), -1);
    EXPECT_EQ(check(), "");
}

// Bounded: 1 ms for the image (its wait), 2 ms for KT_Init, an hour each as
// recorded. The time limit is only the sign that the bound held.
TEST_F(ReplaySdk, RecordedDurationsAreBoundedAndReportedOnce)
{
    const std::string hour = "3600000000";
    // Three durations against their bounds: KT_Init has an hour against 2 s, KT_GetImage an hour
    // against its own wait of 1000 ms, and KT_Free 1.5 s, which is below 2 s. That is why the
    // report below counts 2 calls and not 3.
    const std::string session =
        std::string(kHeader) + R"({"n":1,"call":"KT_Init","args":{},"ret":0,"out":{},"us":)" +
        hour + "}\n" +
        R"({"n":2,"call":"KT_GetImage","args":{"hDev":1,"waitMs":1000},"ret":-107,"out":{"len":0},"us":)" +
        hour + "}\n" + call_line(3, "KT_Free", "{}", 0, "{}", 1500000);
    // The report is written while the session loads, so the capture has to start before that.
    testing::internal::CaptureStderr();
    ASSERT_EQ(replay(session), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kvtsim: replay s.session: call 1: KT_Init() took 3600000000 us when recorded, "
              "replayed for at most 2000000 us (2 calls recorded for longer than their bound)\n");
    // At this scale the bounded calls take about 2 ms, 1 ms and 1.5 ms, far below the limit of one
    // second, while an hour that was not cut would take 3.6 s.
    kvtsim_set_time_scale(0.001);
    int len = 0;
    unsigned char raw[16];
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(KT_Init(), 0);
    EXPECT_EQ(KT_GetImage(1, 1000, raw, &len), -107);
    EXPECT_EQ(KT_Free(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "reported once, at load";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1))
        << "a call was held for its recorded hour (scaled: 3.6 s)";
    EXPECT_EQ(check(), "");
}

// Each kept session changed as a careless or hostile file could be: refused
// at the first call that would write past the caller's buffer, or replayed
// through the driver within it (valgrind and the sanitizers watch the
// buffers: sessions.replay_valgrind).
TEST(MutatedSessions, AreRefusedAtTheCallOrReplayedWithinTheBuffers)
{
    using nlohmann::json;
    const struct {
        const char *name;
        std::function<void(json &)> change;           /* of every call line */
        std::function<bool(const json &)> refused_at; /* the original line of the refusal */
    } mutations[] = {
        {"every size call fails and keeps 10 x 10",
         [](json &j) {
             // The comma joins both assignments into one statement, so both depend on the if.
             if (j["call"] == "KT_GetImageInfo")
                 j["ret"] = 5, j["out"] = {{"width", 10}, {"height", 10}};
         },
         [](const json &j) {
             // 100 is the 10 x 10 the changed size calls now report. A longer image no longer
             // fits, and its line is where the refusal is expected.
             return j["call"] == "KT_GetImage" && j["ret"] == 0 && j["out"]["len"] > 100;
         }},
        {"every size shrinks to 10 x 10",
         [](json &j) {
             if (j["call"] == "KT_GetImageInfo")
                 j["out"] = {{"width", 10}, {"height", 10}};
         },
         [](const json &j) {
             return j["call"] == "KT_GetImage" && j["ret"] == 0 && j["out"]["len"] > 100;
         }},
        {"every length doubles",
         [](json &j) {
             // The added 1 makes even a recorded length of 0 grow.
             if (j["ret"] == 0 && j["out"].contains("len"))
                 j["out"]["len"] = 2 * j["out"]["len"].get<int>() + 1;
         },
         [](const json &j) { return j["ret"] == 0 && j["out"].contains("len"); }},
        {"every size call fails keeping its size",
         [](json &j) {
             // The out-values stay, and a size from a failed call still counts, so the images fit
             // as before and no refusal is expected. The driver, however, now sees its size calls
             // fail.
             if (j["call"] == "KT_GetImageInfo")
                 j["ret"] = 5;
         },
         [](const json &) { return false; }},
    };
    for (const SessionCase &c : session_cases()) {
        for (const auto &m : mutations) {
            SCOPED_TRACE(std::string(c.name) + ": " + m.name);
            // This is a plain TEST without the fixture, so it clears what the previous round left
            // behind.
            kvtsim_reset();
            kvtsim_set_time_scale(0);
            std::ifstream in(std::string(KVT35_SESSIONS_DIR) + "/" + c.name + ".session");
            ASSERT_TRUE(in);
            std::string text, line, want;
            // n counts lines of the file, header and marks included, and so differs from the
            // call's own "n".
            for (int n = 1; std::getline(in, line); ++n) {
                json j = json::parse(line);
                if (j.contains("call")) {
                    if (want.empty() && m.refused_at(j))
                        want = ":" + std::to_string(n) + ": call " + j["n"].dump() + ": ";
                    m.change(j);
                }
                // dump() writes the keys in sorted order, so lines can differ from the kept file
                // even where no value changed. The reader has to find fields by name.
                text += j.dump() + "\n";
            }
            char tmpl[] = "/tmp/kvtsim-mutated-XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            const std::string path = std::string(tmpl) + "/m.session";
            std::ofstream(path, std::ios::binary) << text;
            Host host;
            const std::string refused = replay_session(host, path);
            // The file can go before the steps run, because the session has been read completely
            // by now.
            std::remove(path.c_str());
            rmdir(tmpl);
            // An empty want means that no line of this case breaks a bound under this mutation, as
            // in a session without images. Such a session must load and is run through the driver.
            if (!want.empty()) {
                // rfind with position 0 looks only at the start of the text, so this tests for a
                // prefix and leaves the rest of the message open.
                EXPECT_EQ(refused.rfind(path + want, 0), 0u) << refused;
                continue;
            }
            ASSERT_EQ(refused, "");
            // Declared after the host it refers to, and so destroyed before it.
            Steps steps(host, false);
            c.run(steps);
            // Through to the end, or off the session where the driver took
            // another way: either is said as a replay says it.
            char msg[512] = "";
            // A divergence is allowed here, as changed answers can send the driver another way.
            // Only the form of the message is checked.
            if (kvtsim_replay_check(msg, sizeof msg) != 0) {
                EXPECT_EQ(std::string(msg).rfind("kvtsim: replay m.session: ", 0), 0u) << msg;
            }
        }
    }
}

} // namespace
