/* SPDX-License-Identifier: LGPL-3.0-or-later */
// kvt35-sdk-check against the simulated libkvtapi, or a misbehaving library in
// front of it (hostile_sdk.c): a well-behaved SDK passes, each way of breaking
// what the driver relies on gives its FAIL row and a non-zero exit without
// hanging or losing the report, and every ending the worker survives leaves
// the sensor closed.

#include "session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// Presses for every prompt of the check, in its order: the scenario the
// simulator's package ships for running the check on it.
std::string presses()
{
    std::ifstream f(SCENARIO_FILE);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
const std::string kPresses = presses();

// Real time, for the rows that judge how long KT_GetImage takes.
constexpr char kRealTime[] = "1";
// Nine times faster: every wait ends in a ninth of its length, a warning (a
// tenth would be a FAIL).
constexpr char kFast[] = "0.11";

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

std::string hostile(const std::string &name)
{
    return std::string(HOSTILE_DIR) + "/" + name;
}

class SdkCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/sdkcheck_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The folders whose files a session may leave: the case's own, as
        // other tests write to /tmp and /dev/shm meanwhile.
        for (const char *d : {"shm", "tmp", "cwd", "pids"})
            ASSERT_EQ(mkdir(file(d).c_str(), 0700), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file(const char *name) const { return dir_ + "/" + name; }

    // Starts the check with `scenario` on the simulator, or on the library in
    // `lib_dir` in front of it; its standard error goes to a pipe the caller
    // may read (`err_fd`), else to a file.
    pid_t start(const std::string &scenario, const char *scale, Args args, int *err_fd = nullptr,
                Args extra_env = {}, const std::string &lib_dir = SIM_DIR)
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
            setenv("LD_LIBRARY_PATH", lib_dir.c_str(), 1);
            setenv("KVTSIM_SCENARIO", file("scenario").c_str(), 1);
            setenv("KVTSIM_TIME_SCALE", scale, 1);
            setenv("KVTSIM_RECORD", file("calls").c_str(), 1);
            setenv("KVT35_SDK_CHECK_FOLDERS",
                   (file("shm") + ":" + file("tmp") + ":" + file("cwd")).c_str(), 1);
            setenv("HOSTILE_SHM_DIR", file("shm").c_str(), 1);
            setenv("HOSTILE_TMP_DIR", file("tmp").c_str(), 1);
            setenv("HOSTILE_PIDS", file("pids").c_str(), 1);
            if (chdir(file("cwd").c_str()) != 0)
                _exit(126);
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

    Outcome run(const std::string &scenario, const char *scale, Args args = {"--yes", "--json"},
                const std::string &lib_dir = SIM_DIR)
    {
        return finish(start(scenario, scale, std::move(args), nullptr, {}, lib_dir));
    }

    // Reads the check's standard error until `text` shows.
    static void await_text(int fd, const std::string &text)
    {
        std::string seen;
        char buf[256];
        ssize_t n;
        while (seen.find(text) == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
            seen.append(buf, static_cast<size_t>(n));
    }

    static void drain(int fd)
    {
        char buf[256];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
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

std::string verdict_of(const json &report, const std::string &check)
{
    const json *r = row(report, check);
    return r ? (*r)["verdict"].get<std::string>() : "(no row)";
}

std::string observed_of(const json &report, const std::string &check)
{
    const json *r = row(report, check);
    return r ? (*r)["observed"].get<std::string>() : "(no row)";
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

std::string last_calls(const Outcome &r, size_t n)
{
    std::string out;
    for (size_t i = r.calls.size() > n ? r.calls.size() - n : 0; i < r.calls.size(); i++)
        out += (out.empty() ? "" : " ") + call_name(r.calls[i]);
    return out;
}

// Characters, not bytes: the report holds a few UTF-8 signs.
size_t columns(const std::string &line)
{
    return static_cast<size_t>(std::count_if(line.begin(), line.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

void expect_80_columns(const std::string &text)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(columns(line), 80u) << line;
}

constexpr char kTable[] = "A/A 0, A/B 1, B/A 1, B/B 0";

TEST_F(SdkCheck, WellBehavedSdkPassesEveryCheck)
{
    Outcome r = run(kPresses, kRealTime);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.report["complete"], true);
    EXPECT_EQ(r.report["fail"], 0);
    EXPECT_EQ(r.report["warning"], 0);
    // Every row ran and is ok, but the one that needs --templates.
    for (const auto &x : r.report["rows"]) {
        if (x["check"] == "2 × 2, saved templates") {
            EXPECT_EQ(x["observed"], "not run: no --templates FILE");
            continue;
        }
        EXPECT_EQ(x["verdict"], "ok") << x.dump();
    }
    EXPECT_EQ(r.report["not_run"], 1);
    // The contract across sessions and processes: the templates of the first
    // session match their own finger only, in the next session and in a new
    // process too.
    for (const char *table : {"2 × 2, one session", "2 × 2, new session", "2 × 2, new process"})
        EXPECT_EQ(observed_of(r.report, table), kTable) << table;
    EXPECT_EQ(observed_of(r.report, "image length"), "36864 ×12");
    EXPECT_EQ(observed_of(r.report, "KT_Verify's buffers"), "unchanged ×24");
    EXPECT_EQ(r.report["workers"], json::array({"process 1: exit status 0 after KT_Free()",
                                                "process 2: exit status 0 after KT_Free()"}));
    // The driver's sequences: waits of 500 ms for captures, 1000 ms for the
    // enrollment presses, one template from three BMPs per finger, three
    // sessions (two in the first process, one in the second), and the 50 of
    // the day of use, each with its wait and its comparison.
    int enroll_images = 0, capture_images = 0, gen = 0, verify = 0, init = 0, free = 0;
    for (const auto &c : r.calls) {
        enroll_images += c == "KT_GetImage(1, 1000) = 0";
        capture_images += c == "KT_GetImage(1, 500) = 0";
        gen += call_name(c) == "KT_GenTemplateWithImage";
        verify += call_name(c) == "KT_Verify";
        init += call_name(c) == "KT_Init";
        free += call_name(c) == "KT_Free";
    }
    constexpr int kDay = 1000;
    EXPECT_EQ(enroll_images, 6);
    EXPECT_EQ(capture_images, 6);
    // Two enrolled templates, and 23 more of each finger from its four images
    // (the comparisons' spread).
    constexpr int kSpread = 2 * 23;
    EXPECT_EQ(gen, 2 + kSpread);
    // Three tables, two comparisons on other threads, one with each template
    // of the spread, one a session of the day.
    EXPECT_EQ(verify, 3 * 8 + 2 + kSpread + kDay);
    EXPECT_EQ(init, 3 + kDay);
    EXPECT_EQ(free, init);
    int waits = 0;
    for (const auto &c : r.calls)
        waits += c == "KT_GetImage(1, 500) = -107";
    // Seven empty waits, a lift after each of the 8 presses of the first
    // process but its last, one after the stop, a wait every 20th session.
    EXPECT_GE(waits, 4 + kDay / 20);
    for (const char *day : {"memory per session", "descriptors per session", "threads per session",
                            "mappings per session", "address space per session",
                            "TLS keys per session", "files per session", "KT_Verify time growth"})
        EXPECT_EQ(observed_of(r.report, day).find_first_of("+-"), 0u) << day; // a measured rate
    // Nothing of the process changed, nothing started, nothing spun.
    EXPECT_EQ(observed_of(r.report, "process state"), "unchanged");
    EXPECT_EQ(observed_of(r.report, "processes started"), "none");
    EXPECT_EQ(observed_of(r.report, "CPU between calls").find("0 % of a core"), 0u);
    expect_released(r);
}

// Misbehaviours the simulator can script.
struct Misbehaviour {
    const char *name;
    const char *scenario; // before the presses
    bool presses;         // followed by kPresses
    Args args;            // after --yes --json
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

class Misbehaving : public SdkCheck, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(Misbehaving, ShowsInItsRow)
{
    const Misbehaviour &m = GetParam();
    Args args{"--yes", "--json", "--cycles", "10"}; // the fewest sessions of the day of use
    args.insert(args.end(), m.args.begin(), m.args.end());
    Outcome r = run(std::string(m.scenario) + (m.presses ? kPresses : ""), m.scale, args);
    ASSERT_TRUE(r.report.is_object()) << r.out << r.err;
    EXPECT_EQ(verdict_of(r.report, m.check), m.verdict) << r.out;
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
    // 500 ms waits that take 800 ms: past one and a half waits, judged on the
    // first (no finger comes: the run stops at the first press).
    {"wait_not_honoured",
     "late 300\n",
     false,
     {"--timeout", "1"},
     kRealTime,
     "wait 500 ms, no finger",
     "FAIL",
     1,
     false,
     kReleased},
    {"bmp_length_wrong",
     "bmp_len 37000\n",
     true,
     {},
     kFast,
     "BMP length",
     "FAIL",
     1,
     true,
     kReleased},
    {"template_beyond_its_buffer",
     "template_size 2000\n",
     true,
     {},
     kFast,
     "template length",
     "FAIL",
     1,
     true,
     kReleased},
    {"template_text_too_long",
     "template_size 900\n",
     true,
     {},
     kFast,
     "template length",
     "warning",
     0,
     true,
     kReleased},
    // A feature is never stored: its buffer is its only limit.
    {"feature_of_900_bytes",
     "feature_size 900\n",
     true,
     {},
     kFast,
     "feature length",
     "ok",
     0,
     true,
     kReleased},
    {"feature_beyond_its_buffer",
     "feature_size 1025\n",
     true,
     {},
     kFast,
     "feature length",
     "FAIL",
     1,
     true,
     kReleased},
    {"verify_matches_the_impostor",
     "verify_fail 0\nverify_fail 0\n",
     true,
     {},
     kFast,
     "2 × 2, one session",
     "FAIL",
     1,
     true,
     kReleased},
    {"verify_rejects_the_genuine",
     "verify_fail 3\n",
     true,
     {},
     kFast,
     "2 × 2, one session",
     "FAIL",
     1,
     true,
     kReleased},
    {"open_fails",
     "open -3\n",
     true,
     {},
     kFast,
     "KT_OpenDevice(0)",
     "FAIL",
     1,
     false,
     "KT_Init KT_OpenDevice KT_Free"},
    {"init_fails",
     "init 7\n",
     true,
     {},
     kFast,
     "KT_Init",
     "FAIL",
     1,
     false,
     "KT_GetDeviceCount KT_Init"},
    {"no_sensor",
     "devices 0\n",
     true,
     {},
     kFast,
     "sensor count",
     "FAIL",
     1,
     false,
     "KT_GetDeviceCount"},
    {"sdk_count_fails",
     "devices -2\n",
     true,
     {},
     kFast,
     "sensor count",
     "FAIL",
     1,
     false,
     "KT_GetDeviceCount"},
    {"image_with_nothing_on_the_sensor",
     "press left\n",
     true,
     {},
     kFast,
     "wait 500 ms, no finger",
     "FAIL",
     1,
     true,
     kReleased},
    {"waits_end_early",
     "",
     true,
     {},
     kFast,
     "wait 1000 ms, no finger",
     "warning",
     0,
     true,
     kReleased},
    {"sensor_error_while_waiting",
     "press right after 7 timeouts\nerror -5\n",
     true,
     {},
     kFast,
     "KT_GetImage codes",
     "FAIL",
     1,
     false,
     kReleased},
    {"no_template",
     "gen_fail 4\n",
     true,
     {},
     kFast,
     "KT_GenTemplateWithImage",
     "FAIL",
     1,
     true,
     kReleased},
};

INSTANTIATE_TEST_SUITE_P(Sdk, Misbehaving, ::testing::ValuesIn(kMisbehaviours),
                         [](const auto &p) { return std::string(p.param.name); });

// Vendor libraries that each break one promise (hostile_sdk.c), as an
// integrator would try them: the row that shows it, the verdict and exit
// status, what the row observed, and the report kept whatever the library did
// to the worker.
// What the driver's SdkProcess=separate makes of the row's FAIL, as the
// report tells it.
enum Contained { kContained, kNotContained, kNotAFail };

struct Hostile {
    const char *name; // the library, hostile/NAME
    const char *check;
    const char *verdict;
    Contained contained;
    const char *observed; // a regular expression the row's observation matches
    int status;
    bool complete;
    const char *worker; // a regular expression the first worker's end matches
    Args args = {};     // after --yes --json: none, the check's defaults
};

void PrintTo(const Hostile &h, std::ostream *os)
{
    *os << h.name;
}

class HostileSdk : public SdkCheck, public ::testing::WithParamInterface<Hostile> {};

constexpr char kCleanEnd[] = "process 1: exit status 0 after KT_Free\\(\\)";
// The fewest sessions of the day of use, for the SDKs whose fault shows
// without a whole day (a short suite); those of a day's wear, CPU, time and
// the process's state run at the check's defaults.
const Args kShortDay = {"--cycles", "10"};

// Whether this system hands a process the orphans of its descendants
// (PR_SET_CHILD_SUBREAPER), which the check needs to see the processes an SDK
// leaves; asked in a child of its own. qemu-user refuses it.
static bool subreaper_refused()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : 1);
    int status = 0;
    return pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
           WEXITSTATUS(status) != 0;
}

static constexpr char kNoSubreaper[] =
    "this system refuses PR_SET_CHILD_SUBREAPER (as qemu-user does): the check cannot see "
    "the processes an SDK leaves";

TEST_P(HostileSdk, ShowsInItsRowAndKeepsTheReport)
{
    const Hostile &h = GetParam();
    if (std::string(h.check) == "processes started" && subreaper_refused())
        GTEST_SKIP() << kNoSubreaper;
#ifdef __SANITIZE_THREAD__
    // Its allocator lets a double free pass: nothing notices the damage.
    if (std::string(h.name) == "heap_damage_later")
        GTEST_SKIP() << "ThreadSanitizer's allocator does not check a double free";
#endif
    // The check's own defaults, a whole day of use among them.
    Args args{"--yes", "--json"};
    args.insert(args.end(), h.args.begin(), h.args.end());
    Outcome r = run(kPresses, kFast, args, hostile(h.name));
    ASSERT_TRUE(r.report.is_object()) << r.out << r.err;
    EXPECT_EQ(verdict_of(r.report, h.check), h.verdict) << r.out;
    EXPECT_TRUE(std::regex_search(observed_of(r.report, h.check), std::regex(h.observed)))
        << observed_of(r.report, h.check);
    EXPECT_EQ(r.status, h.status) << r.out;
    EXPECT_EQ(r.report["complete"], h.complete) << r.out;
    ASSERT_FALSE(r.report["workers"].empty());
    EXPECT_TRUE(std::regex_search(r.report["workers"][0].get<std::string>(), std::regex(h.worker)))
        << r.report["workers"];
    // One verdict in the summary, the rows' worst: with a FAIL row, whatever
    // the driver makes up for, it says not to ship the SDK.
    const std::string summary = r.report["summary"];
    EXPECT_EQ(summary.find("do not ship it") != std::string::npos, r.report["fail"] > 0) << summary;
    // A FAIL or warning comes with what to tell the vendor.
    if (std::string(h.verdict) != "ok") {
        EXPECT_FALSE((*row(r.report, h.check))["vendor"].get<std::string>().empty()) << r.out;
    }
    // A FAIL says whether the separate SDK process would contain it; no other
    // verdict does.
    ASSERT_NE(row(r.report, h.check), nullptr) << r.out;
    const json &own = *row(r.report, h.check);
    if (h.contained == kNotAFail) {
        EXPECT_TRUE(own["contained"].is_null()) << own.dump();
        EXPECT_EQ(own["separate"], "") << own.dump();
    } else {
        EXPECT_EQ(own["contained"], h.contained == kContained) << own.dump();
        EXPECT_TRUE(std::regex_search(
            own["separate"].get<std::string>(),
            std::regex(h.contained == kContained ? "^With SdkProcess=separate: contained, "
                                                 : "^With SdkProcess=separate: not contained, ")))
            << own.dump();
    }
    // A run that stopped shows the rows after it as not run, with the reason;
    // a complete one has no such row.
    if (!h.complete) {
        EXPECT_EQ(observed_of(r.report, "2 × 2, new process"), "not run: the check stopped");
    }
    for (const auto &x : r.report["rows"]) {
        if (h.complete) {
            EXPECT_NE(x["observed"], "not run: the check stopped") << x.dump();
        }
    }
}

const Hostile kHostile[] = {
    // The impostor is compared after the genuine finger's enrollment: a verify
    // against the last template made rejects A and accepts B for A.
    {"verify_last_template", "2 × 2, one session", "FAIL", kNotContained,
     "^A/A 1, A/B 1, B/A 0, B/B 0$", 1, true, kCleanEnd, kShortDay},
    {"session_templates", "2 × 2, new session", "FAIL", kNotContained,
     "^A/A 1, A/B 1, B/A 1, B/B 1$", 1, true, kCleanEnd, kShortDay},
    {"process_templates", "2 × 2, new process", "FAIL", kNotContained,
     "^A/A 1, A/B 1, B/A 1, B/B 1$", 1, true, kCleanEnd, kShortDay},
    {"verify_changes_feature", "KT_Verify's buffers", "FAIL", kNotContained, "^feature changed", 1,
     true, kCleanEnd, kShortDay},
    {"verify_matches_all", "2 × 2, one session", "FAIL", kNotContained,
     "^A/A 0, A/B 0, B/A 0, B/B 0$", 1, true, kCleanEnd, kShortDay},
    {"verify_identical_bytes", "2 × 2, one session", "FAIL", kNotContained,
     "^A/A 1, A/B 1, B/A 1, B/B 1$", 1, true, kCleanEnd, kShortDay},
    {"thread_bound", "another thread", "FAIL", kContained, "^KT_GetImage -1$", 1, false, kCleanEnd,
     kShortDay},
    {"exit_in_extract", "every call returns", "FAIL", kContained,
     "^the worker ended: exit status 0 inside KT_Extract\\(bmp, 192, 192\\)$", 1, false,
     "exit status 0 inside KT_Extract", kShortDay},
    // Judged on the first wait: its wait and the margin, then the worker ends.
    {"image_never_returns", "every call returns", "FAIL", kContained,
     "^KT_GetImage\\(1, 500\\) did not return within 1500 ms$", 1, false,
     "ended by the check: KT_GetImage\\(1, 500\\) did not return within 1500 ms", kShortDay},
    {"image_blocks_10s", "wait 500 ms, no finger", "FAIL", kNotContained,
     "^no answer within 1500 ms$", 1, false, "ended by the check", kShortDay},
    {"wait_ignored", "wait 500 ms, no finger", "FAIL", kNotContained,
     "^-107 ×4, [0-9]+ ms(–[0-9]+ ms)?$", 1, true, kCleanEnd, kShortDay},
    // A crash: a signal, or the sanitizer's report and its exit status (or its
    // abort, with ASAN_OPTIONS=abort_on_error=1 as the test command sets it).
    {"crash_in_init", "every call returns", "FAIL", kContained,
     "^the worker ended: (killed by SIG(SEGV|ABRT)|exit status [0-9]+).* inside KT_Init\\(\\)$", 1,
     false, "inside KT_Init", kShortDay},
    {"crash_in_free", "every call returns", "FAIL", kContained, "inside KT_Free\\(\\)$", 1, false,
     "inside KT_Free", kShortDay},
    {"heap_overwrite", "every call returns", "FAIL", kContained,
     "^the worker ended: killed by SIGABRT.* inside KT_Extract", 1, false, "SIGABRT", kShortDay},
    // 100 bytes past: the first feature buffer's guard bytes see it (the
    // layout that starts at a page), a later one's page faults.
    {"writes_past_buffer", "buffer bounds", "FAIL", kContained,
     "^KT_Extract\\(bmp, 192, 192\\) wrote past the end of the feature buffer$", 1, false,
     "killed by SIGSEGV .* inside KT_Extract", kShortDay},
    // What the SDK prints reaches standard error, never the report.
    // Each byte told with the call during which it came (not when a buffer
    // was flushed at the worker's exit).
    {"prints", "standard output", "warning", kNotAFail,
     "^[0-9]+ bytes, during KT_Init\\(\\), KT_GetImage\\(1, 500\\), KT_GetImage\\(1, 1000\\)$", 0,
     true, kCleanEnd, kShortDay},
    // The host's signals are a FAIL in any call; another signal is a warning.
    {"ignores_sigterm", "signal handling", "FAIL", kContained,
     "^SIGINT ignored, SIGTERM ignored in KT_Init\\(\\)$", 1, true, kCleanEnd, kShortDay},
    {"catches_sighup", "signal handling", "FAIL", kContained,
     "^SIGHUP caught in KT_Verify\\(template of A, press of A\\)$", 1, true, kCleanEnd, kShortDay},
    {"catches_sigusr1", "signal handling", "warning", kNotAFail,
     "^SIGUSR1 caught in KT_Extract\\(bmp, 192, 192\\)$", 0, true, kCleanEnd, kShortDay},
    {"lacks_functions", "libkvtapi", "FAIL", kNotContained, "^lacks KT_Verify, KT_Free$", 1, false,
     "exit status 0 after loading ", kShortDay},
    // What each session leaves behind, projected over a day of operations.
    {"leaks_memory", "memory per session", "FAIL", kContained,
     "^\\+4 MB a session; after 1,000 operations the host would hold 3\\.9 GB more$", 1, true,
     kCleanEnd},
    {"leaks_descriptors", "descriptors per session", "FAIL", kContained,
     "^\\+10 descriptors a session; the host would run out of descriptors at operation [0-9]+$", 1,
     true, kCleanEnd},
    {"leaks_thread", "threads per session", "FAIL", kContained,
     "^\\+1\\.0 threads a session; after 1,000 operations the host would hold 1,000 threads "
     "more$",
     1, true, kCleanEnd},
    // Writes of any length past or before a buffer, named with the call and
    // the buffer: the page after or before it faults inside the call. (Where
    // the machine does not say whether a fault wrote or read, as under
    // qemu-user, it "touched".)
    {"image_overrun_8k", "buffer bounds", "FAIL", kContained,
     "^KT_GetImage\\(1, 500\\) (wrote|touched) past the end of the image buffer \\(a page that "
     "cannot be (written|touched): it faulted there\\)$",
     1, false, "killed by SIGSEGV .* inside KT_GetImage\\(1, 500\\)", kShortDay},
    {"image_underrun_1", "buffer bounds", "FAIL", kContained,
     "^KT_GetImage\\(1, 500\\) (wrote|touched) before the start of the image buffer \\(a page "
     "that cannot be (written|touched): it faulted there\\)$",
     1, false, "killed by SIGSEGV .* inside KT_GetImage\\(1, 500\\)", kShortDay},
    // Heap damage the C library (or the sanitizer) notices a session later
    // is not blamed on the call that noticed it alone.
    {"heap_damage_later", "every call returns", "FAIL", kContained,
     "^the worker ended: the heap was damaged; first noticed in KT_GetImageInfo\\(\\), after "
     "KT_OpenDevice\\(0\\)$",
     1, false, "(SIGABRT|exit status [0-9]+).* inside KT_GetImageInfo\\(\\)", kShortDay},
    // Answers that change with the number of calls are no thread fault: the
    // same comparisons made again on KT_Init's thread say so.
    {"verify_accepts_after_6", "another thread", "ok", kNotAFail,
     "A/A 0, A/B 0; the same again on KT_Init's thread$", 1, true, kCleanEnd, kShortDay},
    // 200 ms a comparison: a login over 100 templates would wait 20 s. (The
    // fewest sessions of the day of use: at that pace a day fills its time.)
    {"slow_verify", "KT_Verify time", "FAIL", kNotContained,
     "^median 2[0-9][0-9] ms, max [0-9]+ ms, mean over 48 templates 2[0-9][0-9] ms; identify over "
     "10 / 100 / 1,000: 2\\.[0-9] s / 2[0-9] s / 2[0-9][0-9] s; a stop within [0-9]+ ms$",
     1, true, kCleanEnd, kShortDay},

    // What a call changes in the process it shares with the host, from the
    // whole snapshot around each call, the verdict whatever the person's pace.
    {"alarm_in_init", "process state", "FAIL", kContained,
     "^timer ITIMER_REAL none → armed in KT_Init\\(\\)( ×[0-9]+)?$", 1, true, kCleanEnd},
    {"timer_in_init", "process state", "FAIL", kContained,
     "^timer ITIMER_REAL none → armed in KT_Init\\(\\)( ×[0-9]+)?$", 1, true, kCleanEnd},
    {"setlocale_in_init", "process state", "FAIL", kContained,
     "^locale LC_ADDRESS, LC_COLLATE, LC_CTYPE, [A-Z_, ]+ [^ ]+ → C in KT_Init\\(\\)", 1, true,
     kCleanEnd},
    // The worker starts as the host under systemd: SIGPIPE ignored.
    {"sigpipe_default_in_init", "signal handling", "FAIL", kContained,
     "^SIGPIPE default in KT_Init\\(\\)$", 1, true, kCleanEnd},
    {"closes_stdio_in_free", "process state", "FAIL", kContained,
     "^descriptor 0, 1, 2 closed in KT_Free\\(\\)", 1, true, kCleanEnd},
    {"umask_in_init", "process state", "FAIL", kContained,
     "^umask [0-7]{4} → 0000 in KT_Init\\(\\)", 1, true, kCleanEnd},
    {"chdir_in_init", "process state", "warning", kNotAFail,
     "^working folder [^ ]+ → /tmp in KT_Init\\(\\)", 0, true, kCleanEnd},
    {"lowers_nofile_in_init", "process state", "FAIL", kContained,
     "^limit RLIMIT_NOFILE [0-9]+ soft, [^ ]+ hard → 64 soft, [^ ]+ hard in KT_Init\\(\\)", 1, true,
     kCleanEnd},
    // CPU: a wait that spins, a thread that spins.
    {"spin_wait", "CPU while waiting", "FAIL", kNotContained,
     "^[0-9]+ % over [0-9]+ ms of waits; at most", 1, true, kCleanEnd},
    {"spin_thread", "CPU between calls", "FAIL", kContained,
     "^[0-9]+ % of a core, (the sensor open, no call|after KT_Free)$", 1, true, kCleanEnd},
    // Wear that starts late, at its own rate, from the day's latest sessions.
    {"leak_after_100", "memory per session", "FAIL", kContained,
     "^\\+4 MB a session; after 1,000 operations the host would hold 3\\.9 GB more$", 1, true,
     kCleanEnd},
    {"tls_key_per_session", "TLS keys per session", "FAIL", kContained,
     "^\\+1\\.0 TLS keys a session; the host would run out of TLS keys at operation [0-9,]+$", 1,
     true, kCleanEnd},
    {"map_per_session", "address space per session", "FAIL", kContained,
     "^\\+64 MB a session; after 1,000 operations the host would hold 62\\.[0-9] GB more$", 1, true,
     kCleanEnd},
    {"shm_per_session", "files per session", "FAIL", kNotContained,
     "^\\+4 MB a session; after 1,000 operations the host would hold 3\\.9 GB more \\(25 "
     "entries",
     1, true, kCleanEnd},
    {"dump_per_session", "files per session", "FAIL", kNotContained,
     "^\\+1 MB a session; after 1,000 operations the host would hold 1000 MB more \\(25 entries", 1,
     true, kCleanEnd},
    {"verify_slower", "KT_Verify time growth", "FAIL", kContained,
     "^\\+0\\.[12][0-9]{2} ms a comparison; [0-9.]+ s a comparison after 10,000$", 1, true,
     kCleanEnd},
    // Every call timed: what a slow KT_Init adds to every operation.
    {"slow_init", "session calls time", "FAIL", kNotContained,
     "^KT_Init 3\\.0 s, .*; longest KT_Init 3\\.0 s$", 1, true, kCleanEnd},
    // Stray processes, named as such, ended with the check.
    {"child_per_session", "processes started", "FAIL", kNotContained,
     "^[0-9]+ started in KT_Init\\(\\); [0-9]+ left running \\([0-9]+ \\([^)]*\\), ...\\), "
     "ended by the check$",
     1, true,
     "^process 1: exit status 0 after KT_Free\\(\\); [0-9]+ processes of the SDK left "
     "running, ended by the check: "},
    {"detached_per_session", "processes started", "FAIL", kNotContained,
     "^[0-9]+ started in KT_Init\\(\\); [0-9]+ left running \\([0-9]+ \\([^)]*\\), ...\\), "
     "ended by the check$",
     1, true,
     "^process 1: exit status 0 after KT_Free\\(\\); [0-9]+ processes of the SDK left "
     "running, ended by the check: "},
    // Slow with one template in eight, but not with the two enrolled: the
    // comparisons with the templates made from each finger's images show it
    // in every run, the identify projected from all of them.
    {"verify_slow_one_in_8", "KT_Verify time", "FAIL", kNotContained,
     "^median 0\\.[0-9]+ ms, max 4[0-9][0-9] ms, mean over 48 templates [0-9]+ ms; identify over "
     "10 / 100 / 1,000: [0-9]+ ms / [0-9.]+ s / [0-9]+ s; a stop within 4[0-9][0-9] ms$",
     1, true, kCleanEnd},
    // A read is told as a read.
    {"extract_reads_past", "buffer bounds", "FAIL", kContained,
     "^KT_Extract\\(bmp, 192, 192\\) (read|touched) past the end of the BMP buffer \\(a page that "
     "cannot be (read|touched): it faulted there\\)$",
     1, false, "killed by SIGSEGV .* inside KT_Extract"},
};

INSTANTIATE_TEST_SUITE_P(Sdk, HostileSdk, ::testing::ValuesIn(kHostile),
                         [](const auto &p) { return std::string(p.param.name); });

// Nothing the SDK started outlives the run: a child forked in every session,
// and one of a session of its own (forked twice, so that the worker is not
// its parent), are ended by the check, each named in the report.
TEST_F(SdkCheck, NothingTheSdkStartedOutlivesTheRun)
{
    if (subreaper_refused())
        GTEST_SKIP() << kNoSubreaper;
    for (const char *lib : {"child_per_session", "detached_per_session"}) {
        SCOPED_TRACE(lib);
        std::filesystem::remove_all(file("pids"));
        std::filesystem::create_directory(file("pids"));
        Outcome r = run(kPresses, kFast, {"--yes", "--json"}, hostile(lib));
        ASSERT_TRUE(r.report.is_object()) << r.out << r.err;
        EXPECT_EQ(r.status, 1);
        std::vector<int> pids;
        for (const auto &e : std::filesystem::directory_iterator(file("pids")))
            pids.push_back(std::stoi(e.path().filename().string()));
        ASSERT_FALSE(pids.empty()) << "the SDK started nothing";
        for (int pid : pids) {
            EXPECT_NE(kill(pid, 0), 0) << pid << " outlived the run";
            EXPECT_NE(r.report["workers"].dump().find(std::to_string(pid) + " ("),
                      std::string::npos)
                << pid << " not named: " << r.report["workers"];
        }
        // One per KT_Init: the two sessions of the steps and the new process's,
        // and the day's until its wear was a FAIL twice in a row.
        EXPECT_NE(observed_of(r.report, "processes started")
                      .find(std::to_string(pids.size()) + " started in KT_Init()"),
                  std::string::npos)
            << observed_of(r.report, "processes started");
    }
}

// Ctrl-C and SIGTERM end the run with its partial report, whatever the SDK
// did to its signals and even while a call never returns: the first lets the
// call run to its limit, a second ends the worker at once (the worker's end
// says which). Each signal is sent once the call has begun and the signal
// before it has been taken, as the moments of a slow machine come.
struct Interruption {
    const char *name;
    std::vector<int> signals;
    const char *worker; // a regular expression the worker's end matches
    const char *by;     // what the summary names
};

void PrintTo(const Interruption &i, std::ostream *os)
{
    *os << i.name;
}

// Each waits for at most a minute: a deadline for a failure, not a pace.
// Until `path` exists:
bool await_file(const std::string &path)
{
    for (int i = 0; i < 6000; i++) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Until process `pid` has taken `sig` (it is pending no more), or has ended:
bool await_taken(pid_t pid, int sig)
{
    const unsigned long long bit = 1ULL << (sig - 1);
    for (int i = 0; i < 6000; i++) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        if (!status.is_open())
            return true;
        unsigned long long pending = 0;
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
                pending |= std::stoull(line.substr(7), nullptr, 16);
        if (!(pending & bit))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Interrupted : public SdkCheck, public ::testing::WithParamInterface<Interruption> {};

TEST_P(Interrupted, EndsWithThePartialReport)
{
    const Interruption &c = GetParam();
    int err = -1;
    const std::string in_call = file("in-get-image");
    pid_t pid = start(kPresses, kFast, {"--yes", "--json"}, &err, {"HOSTILE_MARK=" + in_call},
                      hostile("image_never_returns"));
    ASSERT_GT(pid, 0);
    await_text(err, "Touch nothing");
    EXPECT_TRUE(await_file(in_call)) << "KT_GetImage never began";
    for (int sig : c.signals) {
        kill(pid, sig);
        EXPECT_TRUE(await_taken(pid, sig)) << "signal " << sig << " never taken";
    }
    drain(err);
    Outcome r = finish(pid);
    EXPECT_EQ(r.status, 130) << r.out;
    ASSERT_TRUE(r.report.is_object()) << r.out;
    EXPECT_EQ(r.report["interrupted"], true);
    EXPECT_EQ(verdict_of(r.report, "signal handling"), "FAIL");
    EXPECT_NE(
        r.report["summary"].get<std::string>().find(std::string("interrupted (") + c.by + ")"),
        std::string::npos)
        << r.report["summary"];
    EXPECT_EQ(observed_of(r.report, "2 × 2, one session"), "not run: interrupted");
    EXPECT_TRUE(std::regex_search(r.report["workers"][0].get<std::string>(), std::regex(c.worker)))
        << r.report["workers"];
}

const Interruption kInterruptions[] = {
    {"ctrl_c", {SIGINT}, "did not return within 1500 ms", "Ctrl-C"},
    {"ctrl_c_twice", {SIGINT, SIGINT}, "a second Ctrl-C during KT_GetImage\\(1, 500\\)", "Ctrl-C"},
    {"sigterm", {SIGTERM}, "did not return within 1500 ms", "SIGTERM"},
};

INSTANTIATE_TEST_SUITE_P(Sdk, Interrupted, ::testing::ValuesIn(kInterruptions),
                         [](const auto &p) { return std::string(p.param.name); });

// Nobody at the sensor: the check cannot go on, but that is not the SDK's
// fault. The run stops (exit 1, not complete), no row fails, the summary does
// not say "do not ship it", and it says how to run the check on the simulator.
TEST_F(SdkCheck, NobodyPressedIsNotTheSdksFault)
{
    Outcome r = run("", kFast, {"--yes", "--json", "--timeout", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(verdict_of(r.report, "time limit"), "warning") << r.out;
    EXPECT_EQ(observed_of(r.report, "time limit"),
              "nobody pressed within 1 s: Place your right index finger on the sensor");
    EXPECT_EQ(r.report["complete"], false);
    EXPECT_EQ(r.report["fail"], 0) << r.out;
    const std::string summary = r.report["summary"];
    EXPECT_EQ(summary.find("do not ship it"), std::string::npos) << summary;
    EXPECT_NE(summary.find("stopped: nobody pressed within 1 s (not the SDK's doing"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("KVTSIM_SCENARIO=/usr/share/doc/kvt35-sim/examples/sdk-check.scenario"),
              std::string::npos)
        << summary;
    expect_released(r);
}

TEST_F(SdkCheck, CtrlCClosesTheSensor)
{
    int err = -1;
    pid_t pid = start("", kFast, {"--yes", "--json"}, &err);
    ASSERT_GT(pid, 0);
    // Interrupted while it waits for the first finger.
    await_text(err, "Place your right index finger");
    kill(pid, SIGINT);
    drain(err);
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
    expect_80_columns(r.out);
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("\ntemplate length +1–765 bytes +900 ×2 +warning\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n2 × 2, saved templates +0 on the diagonal +not run: no +not run\n")))
        << r.out;
    // After the table, each warning with what to tell the vendor (wrapped).
    const std::string flat = std::regex_replace(r.out, std::regex("\n +"), " ");
    EXPECT_NE(flat.find("\n- warning, template length: KT_GenTemplateWithImage made a template "
                        "of 900 bytes; templates are stored as Base64 text in a format that "
                        "holds the text of at most 765 bytes\n"),
              std::string::npos)
        << r.out;
    // The summary counts the table's rows (its verdict on each row's first line).
    std::string summary = r.out.substr(r.out.rfind("\n\n") + 2);
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        summary, m,
        std::regex("(\\d+) checks: (\\d+) ok, (\\d+) warnings, 0 FAIL, (\\d+) not run\\. "
                   "The driver can work with this SDK; read the warnings\\. ")))
        << r.out;
    auto rows = [&](const char *verdict) {
        std::regex re(std::string("  ") + verdict + "\n");
        return std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), re),
                             std::sregex_iterator());
    };
    EXPECT_EQ(std::stol(m[2]), rows("ok"));
    EXPECT_EQ(std::stol(m[3]), rows("warning"));
    EXPECT_EQ(std::stol(m[4]), rows("not run"));
    EXPECT_EQ(std::stol(m[1]), rows("ok") + rows("warning") + rows("not run"));
}

// A crash's report as a person reads it: 80 columns, the rows after it not
// run, and the sentence for the vendor naming the call.
TEST_F(SdkCheck, CrashReportReadsInEightyColumns)
{
    Outcome r = run(kPresses, kFast, {"--yes"}, hostile("crash_in_init"));
    EXPECT_EQ(r.status, 1);
    expect_80_columns(r.out);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nKT_OpenDevice\\(0\\) +0 and a handle +not "
                                                    "run: the check +not run\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n- FAIL, every call returns: KT_Init\\(\\) "
                                                    "ended the process")))
        << r.out;
    // Under it, in one line of its own, what the separate SDK process makes of
    // such a crash.
    const std::string flat = std::regex_replace(r.out, std::regex("\n +"), " ");
    EXPECT_TRUE(std::regex_search(flat, std::regex("\n- FAIL, every call returns: [^\n]* With "
                                                   "SdkProcess=separate: contained, the SDK "
                                                   "process ends, the host runs on\\.\n")))
        << r.out;
}

// Every FAIL row, one told with another row's sentence too, gets its own line
// on what the separate SDK process would make of it: here the waits that end
// at once (not contained) and the stop they fail with them (contained). The
// stop's sentence is the waits' ("told above") where its wait, too, ended
// within the millisecond; on a slower machine it tells its own.
TEST_F(SdkCheck, EveryFailSaysWhatTheSeparateProcessMakesOfIt)
{
    Outcome r = run(kPresses, kFast, {"--yes", "--cycles", "10"}, hostile("wait_ignored"));
    EXPECT_EQ(r.status, 1);
    expect_80_columns(r.out);
    auto count = [&](const std::string &re) {
        std::regex e(re);
        return std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), e),
                             std::sregex_iterator());
    };
    EXPECT_EQ(count("  FAIL\n"), 3) << r.out;
    EXPECT_EQ(count("\n  With SdkProcess=separate: (not )?contained, [^\n]+\\.\n"), 3) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex(
            "\n- FAIL, stop during a wait: (told above\\.|[^\n]*(\n  (?!With)[^\n]*)*)\n"
            "  With SdkProcess=separate: contained, a stop ends the SDK process at once\\.\n")))
        << r.out;
}

TEST_F(SdkCheck, MissingOrUnloadableLibrary)
{
    if (access(SDK_DIR "/libkvtapi.so", F_OK) == 0)
        GTEST_SKIP() << "a libkvtapi is installed in the SDK folder";
    // None: named, with where it was looked for, before anything runs.
    Outcome none = run("", kFast, {"--yes", "--json"}, dir_);
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("no libkvtapi.so in LD_LIBRARY_PATH's folders or in " SDK_DIR),
              std::string::npos)
        << none.err;
    EXPECT_TRUE(none.out.empty());
    EXPECT_TRUE(none.calls.empty());
    // One that is not a library: its row, the loader's reason.
    std::ofstream(file("libkvtapi.so")) << "not a library\n";
    Outcome bad = run("", kFast, {"--yes", "--json"}, dir_);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(verdict_of(bad.report, "libkvtapi"), "FAIL");
    EXPECT_NE(observed_of(bad.report, "libkvtapi").find("cannot be loaded: "), std::string::npos)
        << bad.out;
    EXPECT_TRUE(bad.calls.empty());
}

TEST_F(SdkCheck, HelpNeedsNoLibrary)
{
    Outcome r = run("", kFast, {"--help"}, dir_);
    EXPECT_EQ(r.status, 0);
    // What it does first, that it waits for a person, its exit codes last.
    EXPECT_EQ(r.out.rfind("kvt35-sdk-check: checks, at the sensor, that a vendor libkvtapi", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("It waits for a person at the sensor"), std::string::npos);
    EXPECT_NE(r.out.find("\nusage: kvt35-sdk-check"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--save-templates FILE"), std::string::npos);
    // Its limits are the ones the check enforces (and the man page gives).
    EXPECT_NE(r.out.find("--cycles N             sessions of the day of use (default 1000, "
                         "from 10 to\n                         100000;"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(default 30, from 1 to 3600)"), std::string::npos);
    EXPECT_NE(r.out.find("/usr/share/doc/kvt35-sim/examples/sdk-check.scenario"),
              std::string::npos);
    const std::string last = r.out.substr(r.out.rfind("\n\n") + 2);
    EXPECT_EQ(last.rfind("Exit status: 0 ", 0), 0u) << last;
    EXPECT_NE(last.find("130 after Ctrl-C or SIGTERM.\n"), std::string::npos) << last;
    expect_80_columns(r.out);
    EXPECT_TRUE(r.err.empty()) << r.err;
}

std::vector<std::pair<std::string, std::string>> verdicts(const json &report)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &x : report["rows"])
        out.emplace_back(x["check"], x["verdict"]);
    return out;
}

// --session: the check's worker loads the recording libkvtapi, and the
// session it writes replays on the simulator: the same calls, the same report.
// Without --session-content the session holds no image, feature or template,
// and the replay fills their buffers with a pattern: only the BMP header,
// which reads those bytes, then differs. A session holds one process, so both
// runs leave out the new-process step.
TEST_F(SdkCheck, SessionReplays)
{
    for (bool content : {false, true}) {
        SCOPED_TRACE(content ? "with content" : "without content");
        const std::string session = file(content ? "with.session" : "without.session");
        // The fewest sessions of the day of use: the replay is the point here.
        Args args{"--yes", "--json", "--cycles", "10", "--session", session};
        if (content)
            args.push_back("--session-content");
        Outcome rec =
            finish(start(kPresses, kFast, args, nullptr, {"KVT35_RECORDER_DIR=" RECORDER_DIR}));
        ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
        EXPECT_EQ(rec.report["library"], SIM_DIR "/libkvtapi.so, recorded into " + session);
        EXPECT_EQ(observed_of(rec.report, "new process"), "not run: --session records one process");

        session::Session written;
        int line = 0;
        std::string msg;
        ASSERT_TRUE(session::parse(slurp(session), written, line, msg)) << line << ": " << msg;
        EXPECT_EQ(written.content, content);
        EXPECT_EQ(written.calls.size(), rec.calls.size()) << "every SDK call is in the session";
        EXPECT_EQ(std::any_of(written.calls.begin(), written.calls.end(),
                              [](const session::Record &c) { return c.data.has_value(); }),
                  content);

        Outcome rep =
            finish(start("", kRealTime, {"--yes", "--json", "--cycles", "10", "--no-new-process"},
                         nullptr, {"KVTSIM_REPLAY=" + session}));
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

// --save-templates keeps a run's templates (mode 0600, said when written,
// never in the report); --templates on a later run verifies fresh presses
// against them: the same SDK keeps every enrollment, a new version whose
// templates changed format makes every user enroll again.
TEST_F(SdkCheck, TemplateFileRoundTrip)
{
    const std::string saved = file("fingers.templates");
    // The fewest sessions of the day of use: the templates are the point here.
    Outcome first =
        run(kPresses, kFast, {"--yes", "--json", "--cycles", "10", "--save-templates", saved});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    struct stat sb;
    ASSERT_EQ(stat(saved.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_NE(first.err.find(saved + " now holds the fingerprint templates of your right index "
                                     "finger and right middle finger (mode 0600)"),
              std::string::npos)
        << first.err;
    // The templates' bytes are in the file only.
    const std::string text = slurp(saved);
    std::smatch hex;
    ASSERT_TRUE(std::regex_search(text, hex, std::regex("\ntemplate right-index ([0-9a-f]{64})")))
        << text;
    for (const std::string *s : {&first.out, &first.err})
        EXPECT_EQ(s->find(hex[1].str()), std::string::npos);

    struct Later {
        const char *name, *lib_dir_name; // "" for the simulator
        const char *verdict, *observed;
        int status;
    };
    for (const Later &l :
         {Later{"the same SDK", "", "ok", "users keep their enrollments", 0},
          Later{"a new template format", "new_version", "FAIL", "users must enroll again", 1}}) {
        SCOPED_TRACE(l.name);
        Outcome later =
            run(kPresses, kFast, {"--yes", "--json", "--cycles", "10", "--templates", saved},
                *l.lib_dir_name ? hostile(l.lib_dir_name) : SIM_DIR);
        EXPECT_EQ(later.status, l.status) << later.out;
        EXPECT_EQ(verdict_of(later.report, "2 × 2, saved templates"), l.verdict) << later.out;
        EXPECT_NE(observed_of(later.report, "2 × 2, saved templates").find(l.observed),
                  std::string::npos)
            << later.out;
        // The new version is well-behaved with its own templates.
        EXPECT_EQ(observed_of(later.report, "2 × 2, new process"), kTable);
    }

    // Never written over: the file stays as it was.
    Outcome again =
        run(kPresses, kFast, {"--yes", "--json", "--cycles", "10", "--save-templates", saved});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("never written over"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(saved), text);
    EXPECT_TRUE(again.calls.empty());
}

TEST_F(SdkCheck, UsageErrorsNameTheOption)
{
    std::ofstream(file("not.templates")) << "hello\n";
    struct Case {
        Args args;
        std::string says;
    };
    for (const Case &c : {Case{{"--bogus"}, "unknown option --bogus"},
                          Case{{"--timeout", "0"}, "--timeout needs SECONDS from 1 to 3600"},
                          Case{{"--timeout"}, "--timeout needs SECONDS"},
                          Case{{"--cycles", "9"}, "--cycles needs N from 10 to 100000"},
                          Case{{"--cycles", "x"}, "--cycles needs N from 10"},
                          Case{{"--session-content"}, "--session-content needs --session FILE"},
                          Case{{"--templates"}, "--templates needs a FILE"},
                          Case{{"--templates", file("not.templates")},
                               "--templates " + file("not.templates") + ":1: not a template file"},
                          Case{{"--templates", file("absent")},
                               "--templates " + file("absent") + ": No such file"}}) {
        Outcome r = run("", kFast, c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find("kvt35-sdk-check: " + c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.calls.empty());
    }
}

} // namespace
