/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * How long after a stop request an operation is idle, in each phase in which
 * a request can find it: the capture prompt's two pauses, a wait of the SDK,
 * the rest of a wait that the SDK ended at once, an enrollment's wait and its
 * two pauses between presses, verify's result pause, and identify's walk over
 * kSearchRecords stored templates with a slow comparison (kVerifyMs each). The operation runs
 * on a thread of its own in real time, as under the host; the request comes
 * from the main thread at a random moment of the phase, with the host's
 * waiting (5 s), and the operation's return is its end (its last setter is
 * made before it returns).
 *
 * The target: request to idle at most the rest of the SDK call in progress
 * (the wait; in the search, the comparison; none in a pause or in the
 * driver's own rest of a wait) plus 50 ms, p99. The time from the request to
 * the end of that call is taken by the simulator's call hook; what the driver
 * adds beyond it is the excess. The stop's answer must be 0 (the operation ended within the
 * waiting) every time.
 *
 * KVT35_STOP_ROUNDS sets the rounds per phase (default 20). Run inside
 * tests/isolate (scripts/bench does).
 */
#include "kvtsim.h"
#include "output.h"
#include "pause_recorder.h"
#include "plugin.h"
#include "sensor.h"
#include "stored.h"

#include <biometric_storage.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUid = 1;
constexpr int kWaitingMs = 5000; /* the host's StopOps waiting */
constexpr double kTargetMs = 50;
constexpr int kSearchRecords = 100;
constexpr int kVerifyMs = 20; /* the slow comparison: 2 s over the records */

struct Phase {
    const char *name;
    const char *scenario;
    double scale; /* of the simulated sensor: 0 ends every wait at once */
    int from_ms;  /* the request comes this long after the operation starts, */
    int span_ms;  /* plus up to this much, at random */
    void (*run)(bio_dev *);
    const char *call = "KT_GetImage("; /* the SDK call whose rest is not the driver's */
};

/* Where a failure is told: standard error, also while Quiet lives. */
int report_fd = STDERR_FILENO;

[[noreturn]] void die(const std::string &why)
{
    dprintf(report_fd, "stop_latency_bench: %s\n", why.c_str());
    exit(1);
}

/* Standard output and error to /dev/null while this lives: the driver's log
 * lines would run into the table. */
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

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

/* p in [0, 1] of sorted values, nearest rank. */
double percentile(const std::vector<double> &sorted, double p)
{
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::max<size_t>(rank, 1) - 1];
}

/* The returns of the phase's SDK call, taken by the simulator's call hook on
 * the operation's thread just before each call returns. */
struct CallEnds {
    const char *call;
    std::mutex mu;
    std::vector<Clock::time_point> at;
};

void on_sdk_call(const char *line, void *ctx)
{
    auto *ends = static_cast<CallEnds *>(ctx);
    if (strncmp(line, ends->call, strlen(ends->call)) != 0)
        return;
    std::lock_guard<std::mutex> lock(ends->mu);
    ends->at.push_back(Clock::now());
}

/* The plug-in configured and opened as the host does it, with one enrolled
 * finger for verify (enrolled with the pauses passed in virtual time), and
 * its template stored again for other users, kSearchRecords records in all,
 * for identify's walk. */
class Device {
public:
    Device()
    {
        setenv("BIO_PRINT_LEVEL", "7", 1);
        kvtsim_reset();
        kvtsim_set_time_scale(0);
        if (!plugin_.error().empty())
            die(plugin_.error());
        if (plugin_.configure() != 0)
            die("ops_configure failed");
        sensor("press alice\npress alice\npress alice");
        if (dev()->ops_open(dev()) != 0)
            die("open failed");
        pause_recorder_set_hook([](long long, void *) {}, nullptr);
        if (dev()->ops_enroll(dev(), ACTION_START, kUid, 0, const_cast<char *>("bench")) != 0)
            die("enroll failed");
        pause_recorder_set_hook(nullptr, nullptr);
        store_copies();
    }
    bio_dev *dev() { return plugin_.dev(); }
    static void sensor(const std::string &scenario)
    {
        std::string error = script_sensor(scenario);
        if (!error.empty())
            die("scenario: " + error);
    }

private:
    void store_copies()
    {
        std::string text;
        {
            Stored enrolled(kUid);
            if (!enrolled.list || !enrolled.list->sample)
                die("enrolled template not found");
            text = enrolled.list->sample->data;
        }
        sqlite3 *db = bio_sto_connect_db();
        if (!db)
            die("cannot open the database");
        for (int uid = kUid + 1; uid < kUid + kSearchRecords; uid++) {
            feature_info *f = bio_sto_new_feature_info(uid, BioT_FingerPrint, dev()->device_name, 0,
                                                       const_cast<char *>("bench"));
            f->sample = bio_sto_new_feature_sample(1, const_cast<char *>(text.c_str()));
            if (bio_sto_set_feature_info(db, f) != 0)
                die("cannot store the records");
            bio_sto_free_feature_info_list(f);
        }
        bio_sto_disconnect_db(db);
    }

    Plugin plugin_;
};

struct Round {
    double idle_ms; /* request to the operation's return */
    double sdk_ms;  /* request to the end of the phase's SDK call in progress, or 0 */
    int answer;     /* of the stop */
};

Round one_round(Device &device, const Phase &p, std::mt19937 &rng)
{
    Device::sensor(p.scenario);
    kvtsim_set_time_scale(p.scale);
    CallEnds ends;
    ends.call = p.call;
    kvtsim_set_call_hook(on_sdk_call, &ends);
    std::uniform_int_distribution<int> delay(0, p.span_ms);

    const Clock::time_point start = Clock::now();
    Clock::time_point ended;
    std::thread op([&] {
        p.run(device.dev());
        ended = Clock::now();
    });
    std::this_thread::sleep_until(start + std::chrono::milliseconds(p.from_ms + delay(rng)));
    const Clock::time_point requested = Clock::now();
    const int answer = device.dev()->ops_stop_by_user(device.dev(), kWaitingMs);
    op.join();
    kvtsim_set_call_hook(nullptr, nullptr);
    kvtsim_clear_calls(); /* the simulator's record would grow with the rounds */

    Round r{ms_between(requested, ended), 0, answer};
    if (r.idle_ms < 0)
        die(std::string(p.name) + ": the operation ended before the request");
    /* The call in progress is the first of the phase's calls that returned
     * after the request: when the SDK keeps its time, it started before. */
    if (p.scale > 0)
        for (const auto &t : ends.at)
            if (t >= requested) {
                r.sdk_ms = ms_between(requested, t);
                break;
            }
    return r;
}

} // namespace

int main()
{
    if (!framework_isolated())
        die("not isolated: run inside tests/isolate (scripts/bench does)");
    const char *env = getenv("KVT35_STOP_ROUNDS");
    const int rounds = env && *env ? atoi(env) : 20;
    if (rounds <= 0)
        die("KVT35_STOP_ROUNDS: a number of rounds, at least 1");

    auto capture = [](bio_dev *d) { free(d->ops_capture(d, ACTION_START)); };
    auto enroll = [](bio_dev *d) {
        d->ops_enroll(d, ACTION_START, kUid, 1, const_cast<char *>("stopped"));
    };
    auto verify = [](bio_dev *d) { d->ops_verify(d, ACTION_START, kUid, 0); };
    auto identify = [](bio_dev *d) { d->ops_identify(d, ACTION_START, -1, 0, -1); };
    char search_name[64];
    snprintf(search_name, sizeof search_name, "identify, search over %d templates", kSearchRecords);
    char slow_press[64];
    snprintf(slow_press, sizeof slow_press, "verify_ms %d\npress bob", kVerifyMs);
    const char kPresses[] = "press alice\npress alice\npress alice";
    const Phase phases[] = {
        {"capture, prompt pause 1", "", 1, 50, 900, capture},
        {"capture, prompt pause 2", "", 1, 1050, 900, capture},
        {"capture, SDK wait (500 ms)", "", 1, 2000, 1000, capture},
        {"capture, rest of a wait the SDK ended at once", "", 0, 2000, 1000, capture},
        {"enroll, SDK wait (1000 ms)", "", 1, 0, 2000, enroll},
        {"enroll, pause after press 1", kPresses, 1, 50, 1900, enroll},
        {"enroll, pause after press 2", kPresses, 1, 2050, 1900, enroll},
        {"verify, result pause", "press alice", 1, 2050, 900, verify},
        /* bob's press matches none: the walk would take kSearchRecords
         * comparisons, from about 2 s into the identify. */
        {search_name, slow_press, 1, 2100, kSearchRecords * kVerifyMs - 200, identify,
         "KT_Verify("},
    };

    std::mt19937 rng(35);
    std::string table;
    bool within = true;
    {
        Quiet quiet;
        Device device;
        for (const Phase &p : phases) {
            std::vector<double> idle, sdk, excess;
            int stopped = 0;
            for (int i = 0; i < rounds; i++) {
                Round r = one_round(device, p, rng);
                idle.push_back(r.idle_ms);
                sdk.push_back(r.sdk_ms);
                excess.push_back(r.idle_ms - r.sdk_ms);
                stopped += r.answer == 0;
            }
            for (auto *v : {&idle, &sdk, &excess})
                std::sort(v->begin(), v->end());
            char row[256];
            snprintf(
                row, sizeof row, "| %s | %d | %.0f / %.0f / %.0f | %.0f | %.1f / %.1f | %d |\n",
                p.name, rounds, percentile(idle, 0.5), percentile(idle, 0.99), idle.back(),
                percentile(sdk, 0.5), percentile(excess, 0.5), percentile(excess, 0.99), stopped);
            table += row;
            within = within && percentile(excess, 0.99) <= kTargetMs && stopped == rounds;
        }
    }
    printf("| phase of the request | rounds | request to idle, median / p99 / max (ms) | rest of "
           "the SDK call at the request, median (ms) | beyond that rest, median / p99 (ms) | "
           "answered 0 |\n");
    printf("|---|---|---|---|---|---|\n%s", table.c_str());
    return within ? 0 : 1;
}
