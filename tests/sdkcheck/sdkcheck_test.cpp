/* SPDX-License-Identifier: LGPL-3.0-or-later */
// kvt35-sdk-check against the simulated libkvtapi: a well-behaved SDK passes,
// each way of breaking what the driver relies on gives its FAIL row and a
// non-zero exit, and every ending leaves the sensor closed.

#include "session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Presses for every prompt of the check, in its order: the first comes after
// the seven waits of "Touch nothing", each later one after the one wait that
// shows the finger lifted.
constexpr char kPresses[] = "press right after 7 timeouts\n"
                            "press right after 1 timeouts\n"
                            "press right after 1 timeouts\n"
                            "press right after 1 timeouts\n"
                            "press left after 1 timeouts\n";

// Real time, for the rows that judge how long KT_GetImage takes.
constexpr char kRealTime[] = "1";
// A hundred times faster: the waits end early, which is only a warning.
constexpr char kFast[] = "0.01";

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
    std::vector<std::string> calls; // the simulator's call record
    json report;
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class SdkCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/sdkcheck_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file(const char *name) const { return dir_ + "/" + name; }

    // Starts the check with `scenario` on the simulator; its standard error
    // goes to a pipe the caller may read (`err_fd`), else to a file.
    pid_t start(const std::string &scenario, const char *scale, std::vector<std::string> args,
                int *err_fd = nullptr, std::vector<std::string> extra_env = {})
    {
        std::ofstream(file("scenario")) << scenario;
        int pipefd[2] = {-1, -1};
        if (err_fd && pipe(pipefd) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err =
                err_fd ? pipefd[1] : open(file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            setenv("LD_LIBRARY_PATH", SIM_DIR, 1);
            setenv("KVTSIM_SCENARIO", file("scenario").c_str(), 1);
            setenv("KVTSIM_TIME_SCALE", scale, 1);
            setenv("KVTSIM_RECORD", file("calls").c_str(), 1);
            for (const auto &e : extra_env)
                putenv(strdup(e.c_str()));
            std::vector<char *> argv{strdup(SDK_CHECK)};
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(126);
        }
        if (err_fd) {
            close(pipefd[1]);
            *err_fd = pipefd[0];
        }
        return pid;
    }

    Outcome finish(pid_t pid)
    {
        Outcome r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = slurp(file("out"));
        r.err = slurp(file("err"));
        std::istringstream calls(slurp(file("calls")));
        for (std::string line; std::getline(calls, line);)
            r.calls.push_back(line);
        std::filesystem::remove(file("calls")); // the simulator appends to it
        if (!r.out.empty() && r.out[0] == '{')
            r.report = json::parse(r.out);
        return r;
    }

    Outcome run(const std::string &scenario, const char *scale,
                std::vector<std::string> args = {"--yes", "--json"})
    {
        return finish(start(scenario, scale, std::move(args)));
    }

    std::string dir_;
};

const json *row(const json &report, const std::string &check)
{
    for (const auto &r : report["rows"])
        if (r["check"] == check)
            return &r;
    return nullptr;
}

std::string call_name(const std::string &line)
{
    return line.substr(0, line.find('('));
}

// The SDK's last calls: the sensor closed, then the SDK released.
void expect_released(const Outcome &r)
{
    ASSERT_GE(r.calls.size(), 2u);
    EXPECT_EQ(call_name(r.calls[r.calls.size() - 2]), "KT_CloseDevice");
    EXPECT_EQ(call_name(r.calls.back()), "KT_Free");
}

TEST_F(SdkCheck, WellBehavedSdkPassesEveryCheck)
{
    Outcome r = run(kPresses, kRealTime);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.report["complete"], true);
    EXPECT_EQ(r.report["fail"], 0);
    EXPECT_EQ(r.report["warning"], 0);
    for (const auto &x : r.report["rows"])
        EXPECT_EQ(x["verdict"], "ok") << x.dump();
    // Every step ran: what each one measures has its row.
    for (const char *check :
         {"sensor count", "KT_OpenDevice(0)", "wait 500 ms, no finger", "wait 1000 ms, no finger",
          "BMP length", "BMP header", "template length", "feature length", "KT_Verify, same finger",
          "KT_Verify, other finger", "open again", "stop during a wait", "buffer bounds"})
        EXPECT_NE(row(r.report, check), nullptr) << check;
    EXPECT_EQ((*row(r.report, "image length"))["observed"], "36864 ×5");
    // The driver's sequences: waits of 500 ms for captures, 1000 ms for the
    // enrollment presses, one template from three BMPs.
    int enroll_images = 0, capture_images = 0, gen = 0, verify = 0;
    for (const auto &c : r.calls) {
        enroll_images += c == "KT_GetImage(1, 1000) = 0";
        capture_images += c == "KT_GetImage(1, 500) = 0";
        gen += call_name(c) == "KT_GenTemplateWithImage";
        verify += call_name(c) == "KT_Verify";
    }
    EXPECT_EQ(enroll_images, 3);
    EXPECT_EQ(capture_images, 2);
    EXPECT_EQ(gen, 1);
    EXPECT_EQ(verify, 2);
    expect_released(r);
}

struct Misbehaviour {
    const char *name;
    const char *scenario; // before the presses
    const char *scale;
    const char *check; // the row that must show it
    const char *verdict;
    int status;
    bool complete;    // the check still runs to its end
    const char *ends; // its last SDK calls: what it released
};

void PrintTo(const Misbehaviour &m, std::ostream *os)
{
    *os << m.name;
}

std::string last_calls(const Outcome &r, size_t n)
{
    std::string out;
    for (size_t i = r.calls.size() > n ? r.calls.size() - n : 0; i < r.calls.size(); i++)
        out += (out.empty() ? "" : " ") + call_name(r.calls[i]);
    return out;
}

class Misbehaving : public SdkCheck, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(Misbehaving, ShowsInItsRow)
{
    const Misbehaviour &m = GetParam();
    Outcome r = run(std::string(m.scenario) + kPresses, m.scale);
    ASSERT_TRUE(r.report.is_object()) << r.out << r.err;
    const json *x = row(r.report, m.check);
    ASSERT_NE(x, nullptr) << r.out;
    EXPECT_EQ((*x)["verdict"], m.verdict) << x->dump();
    EXPECT_EQ(r.status, m.status) << r.out;
    EXPECT_EQ(r.report["complete"], m.complete) << r.out;
    // Only the rows that show the fault fail.
    if (std::string(m.verdict) != "FAIL") {
        EXPECT_EQ(r.report["fail"], 0) << r.out;
    }
    const std::string ends = m.ends;
    EXPECT_EQ(last_calls(r, static_cast<size_t>(std::count(ends.begin(), ends.end(), ' ') + 1)),
              ends);
}

// The sensor closed, then the SDK released.
constexpr char kReleased[] = "KT_CloseDevice KT_Free";

const Misbehaviour kMisbehaviours[] = {
    // 500 ms waits that take 800 ms: past one and a half waits.
    {"wait_not_honoured", "late 300\n", kRealTime, "wait 500 ms, no finger", "FAIL", 1, true,
     kReleased},
    {"bmp_length_wrong", "bmp_len 37000\n", kFast, "BMP length", "FAIL", 1, true, kReleased},
    {"template_beyond_its_buffer", "template_size 2000\n", kFast, "template length", "FAIL", 1,
     true, kReleased},
    {"template_text_too_long", "template_size 900\n", kFast, "template length", "warning", 0, true,
     kReleased},
    {"feature_beyond_its_buffer", "feature_size 1025\n", kFast, "feature length", "FAIL", 1, true,
     kReleased},
    {"verify_matches_the_impostor", "verify_fail 0\nverify_fail 0\n", kFast,
     "KT_Verify, other finger", "FAIL", 1, true, kReleased},
    {"verify_rejects_the_genuine", "verify_fail 3\n", kFast, "KT_Verify, same finger", "FAIL", 1,
     true, kReleased},
    {"open_fails", "open -3\n", kFast, "KT_OpenDevice(0)", "FAIL", 1, false,
     "KT_Init KT_OpenDevice KT_Free"},
    {"init_fails", "init 7\n", kFast, "KT_Init", "FAIL", 1, false, "KT_GetDeviceCount KT_Init"},
    {"no_sensor", "devices 0\n", kFast, "sensor count", "FAIL", 1, false, "KT_GetDeviceCount"},
    {"sdk_count_fails", "devices -2\n", kFast, "sensor count", "FAIL", 1, false,
     "KT_GetDeviceCount"},
    {"image_with_nothing_on_the_sensor", "press left\n", kFast, "wait 500 ms, no finger", "FAIL", 1,
     true, kReleased},
    {"waits_end_early", "", kFast, "wait 1000 ms, no finger", "warning", 0, true, kReleased},
    {"sensor_error_while_waiting", "press right after 7 timeouts\nerror -5\n", kFast,
     "KT_GetImage codes", "FAIL", 1, false, kReleased},
    {"no_template", "gen_fail 4\n", kFast, "KT_GenTemplateWithImage", "FAIL", 1, true, kReleased},
};

INSTANTIATE_TEST_SUITE_P(Sdk, Misbehaving, ::testing::ValuesIn(kMisbehaviours),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(SdkCheck, StepWithoutFingerTimesOut)
{
    Outcome r = run("", kFast, {"--yes", "--json", "--timeout", "1"});
    EXPECT_EQ(r.status, 1);
    const json *x = row(r.report, "time limit");
    ASSERT_NE(x, nullptr) << r.out;
    EXPECT_EQ((*x)["verdict"], "FAIL");
    EXPECT_EQ((*x)["observed"], "timed out: Place your right index finger on the sensor");
    EXPECT_EQ(r.report["complete"], false);
    expect_released(r);
}

TEST_F(SdkCheck, CtrlCClosesTheSensor)
{
    int err = -1;
    pid_t pid = start("", kFast, {"--yes", "--json"}, &err);
    ASSERT_GT(pid, 0);
    // Interrupted while it waits for the first finger.
    std::string seen;
    char buf[256];
    ssize_t n;
    while (seen.find("Place your right index finger") == std::string::npos &&
           (n = read(err, buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<size_t>(n));
    kill(pid, SIGINT);
    while (read(err, buf, sizeof buf) > 0) {
    }
    close(err);
    Outcome r = finish(pid);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.report["interrupted"], true) << r.out;
    expect_released(r);
}

TEST_F(SdkCheck, WithoutYesStopsWhenNoEnterCanCome)
{
    Outcome r = run(kPresses, kFast, {"--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.report["complete"], false);
    EXPECT_NE(r.err.find("run with --yes"), std::string::npos) << r.err;
    expect_released(r);
}

TEST_F(SdkCheck, TableRowsAndSummary)
{
    Outcome r = run(std::string("template_size 900\n") + kPresses, kFast, {"--yes"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("\ntemplate length +1–765 bytes +900 +warning\n")))
        << r.out;
    // The summary counts the table's rows.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m,
                          std::regex("\n(\\d+) checks: (\\d+) ok, (\\d+) warnings, 0 FAIL\\. "
                                     "The driver can work with this SDK; read the warnings\\.\n$")))
        << r.out;
    auto rows = [&](const char *verdict) {
        std::regex re(std::string("  ") + verdict + "\n");
        return std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), re),
                             std::sregex_iterator());
    };
    EXPECT_EQ(std::stol(m[2]), rows("ok"));
    EXPECT_EQ(std::stol(m[3]), rows("warning"));
    EXPECT_EQ(std::stol(m[1]), rows("ok") + rows("warning"));
}

TEST_F(SdkCheck, UnloadableLibraryStopsBeforeTheCheck)
{
    if (access("/usr/lib/biometric-authentication/drivers/extra/kvt35/libkvtapi.so", F_OK) == 0)
        GTEST_SKIP() << "a libkvtapi is installed in the SDK folder";
    Outcome r = finish(start("", kFast, {"--yes"}, nullptr, {"LD_LIBRARY_PATH=" + dir_}));
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.err.find("libkvtapi.so: cannot open shared object file"), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.calls.empty());
}

std::vector<std::pair<std::string, std::string>> verdicts(const json &report)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &x : report["rows"])
        out.emplace_back(x["check"], x["verdict"]);
    return out;
}

// --session: the check runs again through the recording libkvtapi, and the
// session it writes replays on the simulator: the same calls, the same report.
// Without --session-content the session holds no image, feature or template,
// and the replay fills their buffers with a pattern: only the BMP header,
// which reads those bytes, then differs.
TEST_F(SdkCheck, SessionReplays)
{
    for (bool content : {false, true}) {
        SCOPED_TRACE(content ? "with content" : "without content");
        const std::string session = file(content ? "with.session" : "without.session");
        std::vector<std::string> args{"--yes", "--json", "--session", session};
        if (content)
            args.push_back("--session-content");
        Outcome rec =
            finish(start(kPresses, kFast, args, nullptr, {"KVT35_RECORDER_DIR=" RECORDER_DIR}));
        ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
        EXPECT_NE(
            rec.report["library"].get<std::string>().find(SIM_DIR "/libkvtapi.so, recorded into "),
            std::string::npos)
            << rec.report["library"];

        session::Session written;
        int line = 0;
        std::string msg;
        ASSERT_TRUE(session::parse(slurp(session), written, line, msg)) << line << ": " << msg;
        EXPECT_EQ(written.content, content);
        EXPECT_EQ(written.calls.size(), rec.calls.size()) << "every SDK call is in the session";
        EXPECT_EQ(std::any_of(written.calls.begin(), written.calls.end(),
                              [](const session::Record &c) { return c.data.has_value(); }),
                  content);

        Outcome rep = finish(
            start("", kRealTime, {"--yes", "--json"}, nullptr, {"KVTSIM_REPLAY=" + session}));
        EXPECT_EQ(rep.err.find("kvtsim: replay"), std::string::npos) << rep.err;
        EXPECT_EQ(rep.calls.size(), rec.calls.size());
        auto want = verdicts(rec.report), got = verdicts(rep.report);
        if (!content)
            for (auto &v : want)
                if (v.first == "BMP header")
                    v.second = "FAIL";
        EXPECT_EQ(got, want) << rep.out;
    }
}

TEST_F(SdkCheck, UsageErrors)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                          {"--timeout", "0"},
                                          {"--timeout"},
                                          {"--session-content"}}) {
        Outcome r = run("", kFast, args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("usage: kvt35-sdk-check"), std::string::npos);
        EXPECT_TRUE(r.calls.empty());
    }
}

} // namespace
