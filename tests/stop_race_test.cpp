/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The stop protocol with real threads: the operation runs on the test's
 * thread with the simulated sensor really waiting (a short time scale), and a
 * second thread asks it to stop at a random moment, as the host's StopOps
 * does. Built under ThreadSanitizer (KVT35_SANITIZE=thread), any unguarded
 * access between the two threads fails the run.
 *
 * A request can land before the operation clears the flag (lost), during a
 * wait (the operation stops) or after the last image (it completes), so each
 * round must end exactly as a completed or a stopped operation ends. Both
 * endings are arranged once, whatever the machine's speed: the first round is
 * asked to stop only after it returned (it completes), the second from the
 * other thread while its first KT_GetImage returns (it stops). The random
 * rounds after them draw their moment from a window scaled by how long the
 * first round really took, so that a slow or emulated machine still sees
 * both. KVT35_STOP_ROUNDS sets the random rounds per operation and
 * KVT35_STOP_SEED the random seed (printed with every failure).
 */
#include "host.h"
#include "kvtsim.h"

#include <biometric_storage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <time.h>

namespace {

constexpr double kTimeScale = 0.01; /* a 500 ms wait takes 5 ms */
constexpr int kUid = 1000;
const char kEnrolled[] = "size 64 64\npress alice\npress alice\npress alice";
const char kStopLog[] = "info 获取指纹图像被用户终止结束";

enum class Outcome { Completed, Stopped };

/* One operation: how many presses it takes, its whole-second pauses, and
 * whether what the host saw is one of its endings. */
struct RaceCase {
    const char *name;
    int presses;
    bool needs_template;
    long
        pauses; /* of one second; an enrollment's are of two, after each finished press but the last */
    long
        stopped_pauses; /* of one second, when stopped, at most (verify's result pause is only after a comparison) */
    bool result_pause; /* the last pause follows the result */
    Outcome (*run)(Host &host);
};

Events setters(Host &host)
{
    return host.only({"status", "result", "notify"});
}

/* The capture's stop path (result, idle, notification 3) and then its own
 * failure (result 2, idle), with the device idle before (statuses of other
 * operations are mapped by the framework). */
const Events kCaptureStopped = {result(OPS_COMM_STOP_BY_USER), status(DEVS_COMM_IDLE),
                                notify(NOTIFY_COMM_STOP_BY_USER), result(OPS_COMM_ERROR),
                                status(DEVS_COMM_IDLE)};

Outcome run_capture(Host &host)
{
    char *text = host.dev()->ops_capture(host.dev(), ACTION_START);
    const Events start = {status(DEVS_CAPTURE_DOING), notify(kNotifyIdentifying),
                          notify(kNotifyExtended)};
    Events seen = setters(host);
    if (text) {
        free(text);
        EXPECT_EQ(joined(seen), joined(concat({start,
                                               {status(DEVS_COMM_IDLE), result(OPS_COMM_SUCCESS),
                                                notify(NOTIFY_CAPTURE_SUCCESS)}})));
        return Outcome::Completed;
    }
    EXPECT_EQ(joined(seen),
              joined(concat({start,
                             {result(OPS_CAPTURE_STOP_BY_USER), status(DEVS_COMM_IDLE),
                              notify(NOTIFY_COMM_STOP_BY_USER), result(OPS_COMM_ERROR),
                              status(DEVS_COMM_IDLE)}})));
    EXPECT_TRUE(contains(host.events(), kStopLog));
    return Outcome::Stopped;
}

Outcome run_enroll(Host &host)
{
    int ret =
        host.dev()->ops_enroll(host.dev(), ACTION_START, kUid, 0, const_cast<char *>("thumb"));
    Events seen = setters(host);
    Events expected = {status(DEVS_ENROLL_DOING)};
    if (ret == 0) {
        for (int i = 0; i < 6; i++)
            expected.push_back(notify(kNotifyExtended));
        expected.push_back(status(DEVS_COMM_IDLE));
        EXPECT_EQ(joined(seen), joined(expected));
        return Outcome::Completed;
    }
    EXPECT_EQ(ret, -1);
    /* Stopped in press n: two notifications per finished press, one prompt;
     * in the pause after press 1 or 2: two per finished press. */
    size_t prompts = std::count(seen.begin(), seen.end(), notify(kNotifyExtended));
    EXPECT_TRUE(prompts >= 1 && prompts <= 5) << prompts;
    for (size_t i = 0; i < prompts; i++)
        expected.push_back(notify(kNotifyExtended));
    expected.insert(expected.end(), {result(OPS_ENROLL_STOP_BY_USER), status(DEVS_COMM_IDLE),
                                     notify(NOTIFY_COMM_STOP_BY_USER)});
    EXPECT_EQ(joined(seen), joined(expected));
    EXPECT_TRUE(contains(host.events(), kStopLog));
    return Outcome::Stopped;
}

Outcome run_verify(Host &host)
{
    int ret = host.dev()->ops_verify(host.dev(), ACTION_START, kUid, 0);
    Events seen = setters(host);
    if (ret == 1) {
        EXPECT_EQ(joined(seen), joined({notify(kNotifyExtended), notify(kNotifyIdentifying),
                                        result(OPS_VERIFY_MATCH), notify(kNotifyExtended),
                                        status(DEVS_COMM_IDLE)}));
        return Outcome::Completed;
    }
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(joined(seen),
              joined(concat({{notify(kNotifyExtended)},
                             kCaptureStopped,
                             {result(OPS_VERIFY_STOP_BY_USER), notify(NOTIFY_VERIFY_STOP_BY_USER),
                              status(DEVS_COMM_IDLE)}})));
    EXPECT_TRUE(contains(host.events(), kStopLog));
    return Outcome::Stopped;
}

/* Identify looks at the flag once more after the search, so a request that
 * lands after the image still ends it as stopped; stopped in the capture, it
 * compares nothing. */
Outcome run_identify(Host &host)
{
    int ret = host.dev()->ops_identify(host.dev(), ACTION_START, -1, 0, -1);
    Events seen = setters(host);
    const Events start = {status(OPS_TYPE_IDENTIFY), notify(kNotifyExtended)};
    if (ret == kUid) {
        EXPECT_EQ(joined(seen),
                  joined(concat({start,
                                 {notify(kNotifyIdentifying), result(OPS_IDENTIFY_MATCH),
                                  notify(kNotifyExtended), status(DEVS_COMM_IDLE)}})));
        return Outcome::Completed;
    }
    EXPECT_EQ(ret, -1);
    const Events stopped = {result(OPS_COMM_STOP_BY_USER), notify(NOTIFY_COMM_STOP_BY_USER),
                            status(DEVS_IDENTIFY_STOP_BY_USER)};
    if (contains(host.events(), kStopLog)) {
        EXPECT_EQ(joined(seen), joined(concat({start, kCaptureStopped, stopped})));
    } else {
        EXPECT_EQ(joined(seen), joined(concat({start, {notify(kNotifyIdentifying)}, stopped})));
    }
    return Outcome::Stopped;
}

Outcome run_search(Host &host)
{
    feature_info *found = host.dev()->ops_search(host.dev(), ACTION_START, -1, 0, -1);
    Events seen = setters(host);
    const Events start = {status(OPS_TYPE_SEARCH), notify(kNotifyExtended)};
    if (found) {
        EXPECT_EQ(found->uid, kUid);
        bio_sto_free_feature_info_list(found);
        EXPECT_EQ(joined(seen),
                  joined(concat({start,
                                 {notify(kNotifyIdentifying), result(OPS_SEARCH_MATCH),
                                  notify(NOTIFY_SEARCH_MATCH), status(DEVS_COMM_IDLE)}})));
        return Outcome::Completed;
    }
    EXPECT_EQ(joined(seen),
              joined(concat({start,
                             kCaptureStopped,
                             {result(OPS_SEARCH_STOP_BY_USER), notify(NOTIFY_SEARCH_STOP_BY_USER),
                              status(DEVS_COMM_IDLE)}})));
    EXPECT_TRUE(contains(host.events(), kStopLog));
    return Outcome::Stopped;
}

const RaceCase kCases[] = {
    {.name = "capture",
     .presses = 1,
     .needs_template = false,
     .pauses = 2,
     .stopped_pauses = 2,
     .result_pause = false,
     .run = run_capture},
    {.name = "enroll",
     .presses = 3,
     .needs_template = false,
     .pauses = 0,
     .stopped_pauses = 0,
     .result_pause = false,
     .run = run_enroll},
    {.name = "verify",
     .presses = 1,
     .needs_template = true,
     .pauses = 3,
     .stopped_pauses = 2,
     .result_pause = true,
     .run = run_verify},
    {.name = "identify",
     .presses = 1,
     .needs_template = true,
     .pauses = 2,
     .stopped_pauses = 2,
     .result_pause = false,
     .run = run_identify},
    {.name = "search",
     .presses = 1,
     .needs_template = true,
     .pauses = 2,
     .stopped_pauses = 2,
     .result_pause = false,
     .run = run_search},
};

/* The driver's pauses in order, in seconds as the host writes them. A
 * request logged while the driver slept splits that pause in the stream (the
 * driver hears it at the end of its step); its pieces are one pause. */
Events pauses(const Events &all, const std::string &stop_log)
{
    Events out;
    double piece = 0, sum = 0;
    bool joining = false;
    for (const auto &e : all) {
        if (sscanf(e.c_str(), "pause %lf", &piece) == 1) {
            sum = joining ? sum + piece : piece;
            if (joining)
                out.pop_back();
            char text[32];
            snprintf(text, sizeof text, "pause %g", sum);
            out.push_back(text);
            joining = true;
        } else if (e != stop_log) {
            joining = false;
        }
    }
    return out;
}

unsigned env_or(const char *name, unsigned fallback)
{
    const char *v = getenv(name);
    return v && *v ? static_cast<unsigned>(strtoul(v, nullptr, 10)) : fallback;
}

/* The case's name in test names and messages. */
void PrintTo(const RaceCase &c, std::ostream *out)
{
    *out << c.name;
}

/* Real time on this thread, whose monotonic clock the test host makes
 * virtual. */
double real_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* When a round's stop request is sent. */
enum class StopAt {
    AfterReturn, /* once the operation has returned */
    FirstWait,   /* from the other thread, while the first KT_GetImage returns */
    Random,      /* after a random delay from the operation's start */
};

/* A thread that sends the host's stop request when told to, and says when it
 * has: the driver's thread waits for that inside the SDK's call. */
class Stopper {
public:
    explicit Stopper(Host &host) : thread_([this, &host] {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return asked_; });
        lock.unlock();
        host.stop();
        lock.lock();
        sent_ = true;
        cv_.notify_all();
    })
    {
    }
    ~Stopper() { send(); thread_.join(); }
    Stopper(const Stopper &) = delete;
    Stopper &operator=(const Stopper &) = delete;

    /* Asks for the request and waits until it has been sent. */
    void send()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        asked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return sent_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool asked_ = false, sent_ = false;
    std::thread thread_;
};

class StopRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(StopRace, EveryRoundEndsInOneOfItsWays)
{
    const RaceCase &c = GetParam();
    const unsigned rounds = 2 + env_or("KVT35_STOP_ROUNDS", 100);
    const unsigned seed = env_or("KVT35_STOP_SEED", std::random_device{}());
    SCOPED_TRACE("KVT35_STOP_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    /* Virtual ms until each finger comes; the request lands anywhere from
     * before the operation starts to a while after the last finger. */
    std::uniform_int_distribution<int> finger_after(0, 1500);

    Host host;
    bio_dev *dev = host.dev();
    if (c.needs_template) {
        host.scenario(kEnrolled);
        ASSERT_EQ(dev->ops_open(dev), 0);
        ASSERT_EQ(dev->ops_enroll(dev, ACTION_START, kUid, 0, const_cast<char *>("thumb")), 0);
    }
    unsigned outcomes[2] = {0, 0};
    double slowdown = 1; /* the first round's real time over what its waits ask for */
    for (unsigned round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const StopAt when = round == 0 ? StopAt::AfterReturn
                            : round == 1 ? StopAt::FirstWait
                                         : StopAt::Random;
        std::string scenario = "size 64 64";
        int total_ms = 0;
        for (int p = 0; p < c.presses; p++) {
            int ms = finger_after(rng);
            total_ms += ms;
            scenario += "\npress alice after " + std::to_string(ms) + " ms";
        }
        host.scenario(scenario.c_str());
        kvtsim_set_time_scale(0);
        ASSERT_EQ(dev->ops_open(dev), 0);
        kvtsim_set_time_scale(kTimeScale);
        host.clear();

        const double nominal_ms = (total_ms + 200) * kTimeScale;
        std::uniform_real_distribution<double> stop_at(0, nominal_ms * slowdown * 1.3);
        const auto delay = std::chrono::duration<double, std::milli>(stop_at(rng));
        Outcome outcome;
        const double started = real_ms();
        if (when == StopAt::Random) {
            std::thread stopper([&host, delay] {
                std::this_thread::sleep_for(delay);
                host.stop();
            });
            outcome = c.run(host);
            stopper.join();
        } else {
            Stopper stopper(host);
            if (when == StopAt::FirstWait)
                host.after("sdk KT_GetImage", 1, [&stopper] { stopper.send(); });
            outcome = c.run(host);
        }
        if (round == 0) {
            slowdown = std::max(1.0, (real_ms() - started) / nominal_ms);
            EXPECT_EQ(outcome, Outcome::Completed) << "asked to stop only after it returned";
        } else if (round == 1) {
            EXPECT_EQ(outcome, Outcome::Stopped) << "asked to stop in its first wait";
        }
        outcomes[static_cast<int>(outcome)]++;

        /* The driver's pauses reached the test host, also when a sanitizer
         * intercepts the sleeps first: each one whole, but for one that the
         * request ended (a stopped round's last, or verify's result pause,
         * which a request after the comparison cuts short or skips). */
        Events all = host.events();
        const Events paused = pauses(all, host.stop_event());
        const long whole = std::count(paused.begin(), paused.end(), "pause 1");
        long cut = 0;
        for (const auto &p : paused)
            cut += p != "pause 1" && p != "pause 2";
        EXPECT_LE(cut, 1) << joined(all);
        if (outcome == Outcome::Completed) {
            EXPECT_TRUE(whole == c.pauses || (c.result_pause && whole == c.pauses - 1))
                << joined(all);
        } else {
            EXPECT_LE(whole, c.stopped_pauses) << joined(all);
        }
        if (c.presses == 3 && outcome == Outcome::Completed) {
            EXPECT_EQ(std::count(all.begin(), all.end(), "pause 2"), 2) << joined(all);
        }
        if (::testing::Test::HasFailure())
            break;
    }
    printf("%s: %u rounds, %u completed, %u stopped (window x%.1f)\n", c.name, rounds,
           outcomes[static_cast<int>(Outcome::Completed)],
           outcomes[static_cast<int>(Outcome::Stopped)], slowdown);
}

INSTANTIATE_TEST_SUITE_P(Operations, StopRace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RaceCase> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
