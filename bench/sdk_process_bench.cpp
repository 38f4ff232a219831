/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * What SdkProcess=separate costs and what its stop gives, beside the calls in
 * process:
 *   - one session as the host makes it around an operation (open, capture,
 *     close), wall time: the worker's start, its calls and its end;
 *   - a session around an identify over 10 to 10,000 stored templates;
 *   - with the key, stop request to idle in each phase of an operation, the
 *     SDK's waits included (a stop during KT_GetImage or the comparisons
 *     ends the worker), with the target of 50 ms.
 * Wall time (steady clock), medians: the worker's time is the operation's
 * time. The simulated sensor waits nothing (time scale 0) but in the stop
 * phases; the driver's pauses pass in virtual time on the main thread.
 *
 * KVT35_SDK_PROCESS_RUNS sets the runs per row (default 31). Run inside
 * tests/isolate (scripts/bench does): it replaces the database.
 */
#include "kvtsim.h"
#include "output.h"
#include "pause_recorder.h"
#include "plugin.h"
#include "sensor.h"
#include "stored.h"

#include <biometric_storage.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/* The real time of the main thread, whose monotonic clock is virtual while
 * the driver's pauses pass at once there. */
Clock::time_point real_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return Clock::time_point(std::chrono::seconds(ts.tv_sec) +
                             std::chrono::nanoseconds(ts.tv_nsec));
}

constexpr char kSeparate[] = "SdkProcess=separate\n";
constexpr int kSizes[] = {10, 100, 1000, 10000};
constexpr int kWaitingMs = 5000; /* the host's StopOps waiting */
constexpr double kTargetMs = 50;
constexpr int kSearchRecords = 100;
constexpr int kVerifyMs = 20;
char kDriverName[] = "kvt35";

int report_fd = STDERR_FILENO;

[[noreturn]] void die(const std::string &why)
{
    dprintf(report_fd, "sdk_process_bench: %s\n", why.c_str());
    exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::max<size_t>(rank, 1) - 1];
}

/* The driver's log lines to /dev/null while this lives. */
class Quiet {
public:
    Quiet() : null_(open("/dev/null", O_WRONLY)), output_(null_)
    {
        close(null_);
        report_fd = output_.saved_stderr();
    }
    ~Quiet() { report_fd = STDERR_FILENO; }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

private:
    int null_;
    OutputTo output_;
};

/* The simulator's script and time scale, for this process's simulator and for
 * each worker's (which reads them when it starts). */
class Sensor {
public:
    Sensor() : path_("/tmp/kvt35-sdk-process-bench-" + std::to_string(getpid()))
    {
        setenv("KVTSIM_SCENARIO", path_.c_str(), 1);
    }
    ~Sensor() { unlink(path_.c_str()); }
    void script(const std::string &text, double scale = 0)
    {
        std::ofstream(path_, std::ios::trunc) << text << "\n";
        const std::string error = script_sensor(text);
        if (!error.empty())
            die("scenario: " + error);
        kvtsim_set_time_scale(scale);
        setenv("KVTSIM_TIME_SCALE", std::to_string(scale).c_str(), 1);
    }

private:
    std::string path_;
};

Sensor *sensor;

struct Device {
    explicit Device(bool separate)
    {
        if (!plugin.error().empty())
            die(plugin.error());
        if (plugin.configure(true, separate ? kSeparate : "") != 0)
            die("ops_configure failed");
    }
    bio_dev *dev() { return plugin.dev(); }
    /* open, the operation, close: what the host does around each. */
    int session(const std::function<int(bio_dev *)> &op)
    {
        int ret = dev()->ops_open(dev()) == 0 ? op(dev()) : -100;
        dev()->ops_close(dev());
        return ret;
    }
    Plugin plugin;
};

int capture(bio_dev *d)
{
    char *text = d->ops_capture(d, ACTION_START);
    free(text);
    return text ? 0 : -1;
}

std::string enrolled_text(Device &device, const char *finger, int uid)
{
    sensor->script(std::string("press ") + finger + "\npress " + finger + "\npress " + finger);
    if (device.session([&](bio_dev *d) {
            return d->ops_enroll(d, ACTION_START, uid, 0, const_cast<char *>(finger));
        }) != 0)
        die(std::string("enroll of ") + finger + " failed");
    Stored stored(uid, 0, 0);
    if (!stored.list || !stored.list->sample || !stored.list->sample->data)
        die("enrolled template not found");
    return stored.list->sample->data;
}

/* `count` records, the pressed finger's at the middle: its user. */
int store_rows(int count, const std::string &pressed, const std::string &other)
{
    const int match_at = count / 2;
    feature_info *list = nullptr;
    feature_info **tail = &list;
    for (int i = 0; i < count; i++) {
        feature_info *f = bio_sto_new_feature_info(i / 10, BioT_FingerPrint, kDriverName, i % 10,
                                                   const_cast<char *>("bench"));
        f->sample = bio_sto_new_feature_sample(
            1, const_cast<char *>((i == match_at ? pressed : other).c_str()));
        *tail = f;
        tail = &f->next;
    }
    sqlite3 *db = bio_sto_connect_db();
    bio_sto_clean_feature_info(db, -1, BioT_FingerPrint, kDriverName, 0, -1);
    if (bio_sto_set_feature_info(db, list) != 0)
        die("cannot store the rows");
    bio_sto_disconnect_db(db);
    bio_sto_free_feature_info_list(list);
    return match_at / 10;
}

/* Median wall time of `runs` sessions around `op`, each with the script. */
double session_ms(Device &device, int runs, const std::string &script,
                  const std::function<int(bio_dev *)> &op, int expect)
{
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
        sensor->script(script);
        const Clock::time_point t0 = real_now();
        const int ret = device.session(op);
        t.push_back(ms_between(t0, real_now()));
        if (ret != expect)
            die("a session answered " + std::to_string(ret) + ", not " + std::to_string(expect));
    }
    return percentile(t, 0.5);
}

/* ---- stop request to idle, with the key ---- */

struct Phase {
    std::string name;
    std::string scenario;
    double scale;
    int from_ms, span_ms;
    std::function<int(bio_dev *)> run;
};

/* One session on a thread of its own in real time; the request from here at
 * a random moment of the phase. Request to the operation's return, and the
 * stop's answer. */
std::pair<double, int> stop_round(Device &device, const Phase &p, std::mt19937 &rng)
{
    sensor->script(p.scenario, p.scale);
    std::uniform_int_distribution<int> delay(0, p.span_ms);
    std::atomic<bool> started{false};
    Clock::time_point start, ended;
    std::thread op([&] {
        if (device.dev()->ops_open(device.dev()) != 0)
            die("open failed");
        start = Clock::now();
        started = true;
        p.run(device.dev());
        ended = Clock::now();
        device.dev()->ops_close(device.dev());
    });
    while (!started)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(p.from_ms + delay(rng)));
    const Clock::time_point requested = Clock::now();
    const int answer = device.dev()->ops_stop_by_user(device.dev(), kWaitingMs);
    op.join();
    const double idle = ms_between(requested, ended);
    if (idle < 0)
        die(p.name + ": the operation ended before the request");
    return {idle, answer};
}

} // namespace

int main()
{
    if (!framework_isolated())
        die("not isolated: run inside tests/isolate (scripts/bench does)");
    const char *env = getenv("KVT35_SDK_PROCESS_RUNS");
    const int runs = env && *env ? atoi(env) : 31;
    if (runs <= 0)
        die("KVT35_SDK_PROCESS_RUNS: a number of runs, at least 1");
    unlink(kDatabasePath);
    Sensor the_sensor;
    sensor = &the_sensor;

    std::string costs, stops;
    bool within = true;
    {
        Quiet quiet;
        /* The driver's pauses pass in virtual time on this thread. */
        pause_recorder_set_hook([](long long, void *) {}, nullptr);
        Device in_process(false), separate(true);
        const std::string thumb = enrolled_text(in_process, "thumb", 0);
        const std::string ring = enrolled_text(in_process, "ring", 0);

        char row[256];
        const double open_close[2] = {session_ms(
                                          in_process, runs, "", [](bio_dev *) { return 0; }, 0),
                                      session_ms(
                                          separate, runs, "", [](bio_dev *) { return 0; }, 0)};
        snprintf(row, sizeof row, "| open, close | %.3f | %.3f | %+.3f |\n", open_close[0],
                 open_close[1], open_close[1] - open_close[0]);
        costs += row;
        const double cap[2] = {session_ms(in_process, runs, "press thumb", capture, 0),
                               session_ms(separate, runs, "press thumb", capture, 0)};
        snprintf(row, sizeof row, "| open, capture, close | %.3f | %.3f | %+.3f |\n", cap[0],
                 cap[1], cap[1] - cap[0]);
        costs += row;
        for (int n : kSizes) {
            const int uid = store_rows(n, thumb, ring);
            auto identify = [](bio_dev *d) { return d->ops_identify(d, ACTION_START, -1, 0, -1); };
            const int r = n >= 1000 ? std::max(5, runs / 4) : runs;
            const double t[2] = {session_ms(in_process, r, "press thumb", identify, uid),
                                 session_ms(separate, r, "press thumb", identify, uid)};
            snprintf(row, sizeof row, "| open, identify over %d, close | %.3f | %.3f | %+.3f |\n",
                     n, t[0], t[1], t[1] - t[0]);
            costs += row;
        }
        pause_recorder_set_hook(nullptr, nullptr);

        /* bob's press matches none of kSearchRecords templates: their walk
         * takes kSearchRecords * kVerifyMs. */
        store_rows(kSearchRecords, thumb, ring);
        auto enroll = [](bio_dev *d) {
            return d->ops_enroll(d, ACTION_START, 1, 1, const_cast<char *>("stopped"));
        };
        auto verify = [](bio_dev *d) { return d->ops_verify(d, ACTION_START, 0, 5); };
        auto identify = [](bio_dev *d) { return d->ops_identify(d, ACTION_START, -1, 0, -1); };
        const std::string presses = "press alice\npress alice\npress alice";
        const Phase phases[] = {
            {"capture, prompt pause 1", "", 1, 50, 900, capture},
            {"capture, prompt pause 2", "", 1, 1050, 900, capture},
            {"capture, SDK wait (500 ms)", "", 1, 2000, 1000, capture},
            {"enroll, SDK wait (1000 ms)", "", 1, 0, 2000, enroll},
            {"enroll, pause after press 1", presses, 1, 50, 1900, enroll},
            {"verify, result pause", "press thumb", 1, 2050, 900, verify},
            {"identify, comparisons (" + std::to_string(kSearchRecords) + " x " +
                 std::to_string(kVerifyMs) + " ms)",
             "verify_ms " + std::to_string(kVerifyMs) + "\npress bob", 1, 2100,
             kSearchRecords * kVerifyMs - 200, identify},
        };
        std::mt19937 rng(37);
        const int rounds = std::max(5, runs / 3);
        for (const Phase &p : phases) {
            std::vector<double> idle;
            int stopped = 0;
            for (int i = 0; i < rounds; i++) {
                auto [ms, answer] = stop_round(separate, p, rng);
                idle.push_back(ms);
                stopped += answer == 0;
            }
            snprintf(row, sizeof row, "| %s | %d | %.1f / %.1f / %.1f | %d |\n", p.name.c_str(),
                     rounds, percentile(idle, 0.5), percentile(idle, 0.99), percentile(idle, 1),
                     stopped);
            stops += row;
            within = within && percentile(idle, 0.99) <= kTargetMs && stopped == rounds;
        }
    }
    printf("| session (wall time, median) | in process (ms) | SdkProcess=separate (ms) | "
           "difference (ms) |\n|---|---:|---:|---:|\n%s",
           costs.c_str());
    printf("\nWith SdkProcess=separate:\n\n| phase of the request | rounds | request to idle, "
           "median / p99 / max (ms) | answered 0 |\n|---|---:|---:|---:|\n%s",
           stops.c_str());
    printf("\nStop request to idle within %.0f ms (p99) in every phase: %s.\n", kTargetMs,
           within ? "yes" : "NO");
    return within ? 0 : 1;
}
