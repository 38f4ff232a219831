/*
 * How long after a stop request a capture and an enrollment end, with the
 * simulated sensor waiting in real time (time scale 1) and no finger coming.
 * The request comes from a second thread at a random moment of the waits, as
 * the host's StopOps does. The driver's whole-second pauses are skipped (the
 * test host records them): they come before the first wait.
 *
 * Run inside tests/isolate (scripts/bench does).
 */
#include "host.h"
#include "kvtsim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    const char *name;
    int wait_ms; /* the KT_GetImage wait the operation uses */
    int rounds;
    void (*run)(bio_dev *);
};

double stop_latency_ms(const Case &c, std::mt19937 &rng)
{
    Host host;
    host.scenario("");
    kvtsim_set_time_scale(1);
    host.dev()->ops_open(host.dev());

    std::uniform_int_distribution<int> delay_ms(0, 3 * c.wait_ms);
    std::thread op(c.run, host.dev());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    Clock::time_point requested = Clock::now();
    host.stop();
    op.join();
    return std::chrono::duration<double, std::milli>(Clock::now() - requested).count();
}

} // namespace

int main()
{
    const Case cases[] = {
        {"capture", 500, 12, [](bio_dev *d) { free(d->ops_capture(d, ACTION_START)); }},
        {"enroll", 1000, 8,
         [](bio_dev *d) { d->ops_enroll(d, ACTION_START, 1, 0, const_cast<char *>("bench")); }},
    };
    std::mt19937 rng(35);
    printf("| operation | wait of KT_GetImage | rounds | stop latency min / median / max (ms) |\n");
    printf("|---|---|---|---|\n");
    bool within = true;
    for (const Case &c : cases) {
        std::vector<double> ms;
        for (int i = 0; i < c.rounds; i++)
            ms.push_back(stop_latency_ms(c, rng));
        std::sort(ms.begin(), ms.end());
        printf("| %s | %d ms | %d | %.0f / %.0f / %.0f |\n", c.name, c.wait_ms, c.rounds, ms.front(),
               ms[ms.size() / 2], ms.back());
        within = within && ms.back() <= c.wait_ms + 50;
    }
    return within ? 0 : 1;
}
