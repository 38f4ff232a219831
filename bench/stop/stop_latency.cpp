/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * How long after a stop request a capture and an enrollment end, with no
 * finger coming. The request comes from a second thread at a random moment of
 * the waits, as the host's StopOps does. The driver's whole-second pauses are
 * skipped (pause_recorder's sleep returns at once): they come before the
 * first wait.
 *
 * Two tables:
 * - from the request to the operation's end, with the simulated sensor
 *   waiting in real time (time scale 1): mostly the rest of the SDK's wait,
 *   which nothing can cut short;
 * - from the end of the wait in which the request arrived (the last return of
 *   KT_GetImage) to the operation's end: what the driver adds, over many
 *   stops at a short time scale.
 *
 * Run inside tests/isolate (scripts/bench does).
 */
#include "kvtsim.h"
#include "output.h"
#include "plugin.h"
#include "sensor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kShortScale = 0.01; /* a 500 ms wait lasts 5 ms */
constexpr int kShortStops = 1000;

struct Case {
    const char *name;
    int wait_ms; /* the KT_GetImage wait the operation uses */
    int rounds;  /* at time scale 1 */
    void (*run)(bio_dev *);
};

/* Where a failure is told: standard error, also while Quiet lives. */
int report_fd = STDERR_FILENO;

[[noreturn]] void die(const std::string &why)
{
    dprintf(report_fd, "stop_latency_bench: %s\n", why.c_str());
    exit(1);
}

/* The plug-in configured and opened as the host does it, on a sensor that
 * no finger touches. Every log level is on, as under the test host; the
 * lines go where Quiet sends them. */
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
        std::string error = script_sensor("");
        if (!error.empty())
            die("scenario: " + error);
        dev()->ops_open(dev());
    }
    bio_dev *dev() { return plugin_.dev(); }
    void stop() { dev()->ops_stop_by_user(dev(), 0); }

private:
    Plugin plugin_;
};

/* Standard output and error to /dev/null while this lives: the driver's log
 * lines would run into the tables. */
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

double stop_latency_ms(const Case &c, std::mt19937 &rng)
{
    Device device;
    kvtsim_set_time_scale(1);

    std::uniform_int_distribution<int> delay_ms(0, 3 * c.wait_ms);
    std::thread op(c.run, device.dev());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    Clock::time_point requested = Clock::now();
    device.stop();
    op.join();
    return ms_between(requested, Clock::now());
}

/* The time of the last return of KT_GetImage, taken by the simulator's call
 * hook on the operation's thread just before the call returns. */
struct WaitEnds {
    std::atomic<Clock::rep> last{0};
    std::atomic<int> count{0};
};

void on_sdk_call(const char *line, void *ctx)
{
    if (strncmp(line, "KT_GetImage(", strlen("KT_GetImage(")) != 0)
        return;
    auto *ends = static_cast<WaitEnds *>(ctx);
    ends->last = Clock::now().time_since_epoch().count();
    ends->count++;
}

/* Milliseconds from the end of the wait in which each stop arrived to the
 * operation's end, sorted. One open sensor serves every stop; each operation
 * clears the stop flag as it starts. */
std::vector<double> after_wait_ms(const Case &c, std::mt19937 &rng)
{
    Device device;
    kvtsim_set_time_scale(kShortScale);
    WaitEnds ends;
    kvtsim_set_call_hook(on_sdk_call, &ends);

    const double wait_ms = c.wait_ms * kShortScale;
    std::uniform_real_distribution<double> delay_ms(0, 2 * wait_ms);
    std::vector<double> ms;
    for (int i = 0; i < kShortStops; i++) {
        ends.count = 0;
        Clock::time_point ended;
        std::thread op([&] {
            c.run(device.dev());
            ended = Clock::now();
        });
        /* After the first wait the operation has cleared the flag, so the
         * request cannot be lost; it then arrives at a random moment of a
         * later wait. */
        while (ends.count == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(delay_ms(rng)));
        device.stop();
        op.join();
        ms.push_back(ms_between(Clock::time_point(Clock::duration(ends.last.load())), ended));
        kvtsim_clear_calls(); /* the simulator's record would grow with the stops */
    }
    kvtsim_set_call_hook(nullptr, nullptr);
    std::sort(ms.begin(), ms.end());
    return ms;
}

} // namespace

int main()
{
    if (!framework_isolated())
        die("not isolated: run inside tests/isolate (scripts/bench does)");
    const Case cases[] = {
        {"capture", 500, 12, [](bio_dev *d) { free(d->ops_capture(d, ACTION_START)); }},
        {"enroll", 1000, 8,
         [](bio_dev *d) { d->ops_enroll(d, ACTION_START, 1, 0, const_cast<char *>("bench")); }},
    };
    std::mt19937 rng(35);
    bool within = true;
    std::string real_time, short_scale;
    char row[160];
    {
        Quiet quiet;
        for (const Case &c : cases) {
            std::vector<double> ms;
            for (int i = 0; i < c.rounds; i++)
                ms.push_back(stop_latency_ms(c, rng));
            std::sort(ms.begin(), ms.end());
            snprintf(row, sizeof row, "| %s | %d ms | %d | %.0f / %.0f / %.0f |\n", c.name,
                     c.wait_ms, c.rounds, ms.front(), ms[ms.size() / 2], ms.back());
            real_time += row;
            within = within && ms.back() <= c.wait_ms + 50;
        }
        for (const Case &c : cases) {
            std::vector<double> ms = after_wait_ms(c, rng);
            snprintf(row, sizeof row, "| %s | %g ms | %zu | %.0f / %.0f / %.0f |\n", c.name,
                     c.wait_ms * kShortScale, ms.size(), 1000 * percentile(ms, 0.5),
                     1000 * percentile(ms, 0.99), 1000 * ms.back());
            short_scale += row;
        }
    }

    printf("| operation | wait of KT_GetImage | rounds | stop latency min / median / max (ms) |\n");
    printf("|---|---|---|---|\n%s\n", real_time.c_str());
    printf("| operation | wait of KT_GetImage at time scale %g | stops | end of that wait to the "
           "operation's end, median / p99 / max (µs) |\n",
           kShortScale);
    printf("|---|---|---|---|\n%s", short_scale.c_str());
    return within ? 0 : 1;
}
