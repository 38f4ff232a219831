/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * What ends an operation early: a stop request in each phase (the prompt's
 * pauses, a wait, the rest of a wait the SDK gave up early, an enrollment's
 * pauses, verify's result pause, after the result), the stop's answer, the
 * sensor's leaving (detach) and coming back (attach), an SDK that answers
 * "no finger" without keeping its wait, and one that takes the signals the
 * host is stopped by. Through the test host and the real
 * libbiometric; time is virtual on the operation's thread (host.h).
 */
#include "host.h"
#include "kvtsim.h"
#include "pause_recorder.h"
#include "stored.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

constexpr int kUid = 1000;
const char kStopLog[] = "info 获取指纹图像被用户终止结束";
const char kDetachLog[] = "info 设备已移除，获取指纹图像失败 ";

Events setters(Host &host)
{
    return host.only({"status", "result", "notify"});
}

long count_prefix(const Events &events, const std::string &prefix)
{
    return std::count_if(events.begin(), events.end(),
                         [&](const std::string &e) { return e.rfind(prefix, 0) == 0; });
}

/* The events from the first one that starts with `prefix` on. */
Events from(const Events &events, const std::string &prefix)
{
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const std::string &e) { return e.rfind(prefix, 0) == 0; });
    return Events(it, events.end());
}

void enroll_alice(Host &host)
{
    host.scenario("press alice\npress alice\npress alice");
    ASSERT_EQ(host.dev()->ops_enroll(host.dev(), ACTION_START, kUid, 0, const_cast<char *>("t")),
              0);
}

/* The operations, each returning what the host would take as its outcome. */
int capture(bio_dev *d)
{
    char *text = d->ops_capture(d, ACTION_START);
    free(text);
    return text ? 1 : 0;
}
int enroll(bio_dev *d)
{
    return d->ops_enroll(d, ACTION_START, kUid, 1, const_cast<char *>("second"));
}
int verify(bio_dev *d)
{
    return d->ops_verify(d, ACTION_START, kUid, 0);
}
int identify(bio_dev *d)
{
    return d->ops_identify(d, ACTION_START, -1, 0, -1);
}
int search(bio_dev *d)
{
    feature_info *found = d->ops_search(d, ACTION_START, -1, 0, -1);
    bio_sto_free_feature_info_list(found);
    return found ? 1 : 0;
}

/* The capture's stop path and its own failure, as verify, identify, search
 * and capture all begin their ending. */
Events capture_stopped(int stop_result)
{
    return concat({stopped_wait(stop_result),
                   {result(OPS_COMM_ERROR), status(DEVS_COMM_IDLE),
                    "info kvt35_ops_get_notify_mid_mesg, id: 3",
                    "error The operation was interrupted by the user"}});
}

struct PhaseRow {
    const char *name;
    const char *scenario;
    int (*run)(bio_dev *);
    int pause = 0;               /* the driver's pause (from 1) in which the stop comes; 0: none */
    int at_ms = 0;               /* how far into it */
    const char *after = nullptr; /* else: after this event */
    int returns;
    Events tail;   /* from the first event starting with tail[0] */
    long polls;    /* KT_GetImage calls in all */
    size_t stored; /* features of kUid afterwards */
};

TEST(StopInEachPhase, EndsThereThroughItsOwnExit)
{
    const Events press1_done = {notify(kNotifyExtended)};
    const PhaseRow rows[] = {
        {.name = "capture, in the prompt's first pause: no wait at all",
         .scenario = "press alice",
         .run = capture,
         .pause = 1,
         .at_ms = 400,
         .returns = 0,
         .tail = concat({{"pause 0.4", "stop request"}, capture_stopped(OPS_CAPTURE_STOP_BY_USER)}),
         .polls = 0,
         .stored = 1},
        {.name = "verify, in the prompt's second pause",
         .scenario = "press alice",
         .run = verify,
         .pause = 2,
         .at_ms = 960,
         .returns = -1,
         .tail = concat({{"pause 0.96", "stop request"},
                         capture_stopped(OPS_COMM_STOP_BY_USER),
                         {result(OPS_VERIFY_STOP_BY_USER), notify(NOTIFY_VERIFY_STOP_BY_USER),
                          status(DEVS_COMM_IDLE)}}),
         .polls = 0,
         .stored = 1},
        {.name = "capture, in a wait: at its end",
         .scenario = "",
         .run = capture,
         .after = "sdk KT_GetImage(",
         .returns = 0,
         .tail = concat({{"sdk KT_GetImage(1, 500) = -107", "stop request"},
                         capture_stopped(OPS_CAPTURE_STOP_BY_USER)}),
         .polls = 1,
         .stored = 1},
        {.name = "enroll, in the pause after press 1: nothing stored",
         .scenario = "press alice\npress alice\npress alice",
         .run = enroll,
         .pause = 1,
         .at_ms = 1000,
         .returns = -1,
         .tail = concat({{"pause 1", "stop request"}, stopped_wait(OPS_ENROLL_STOP_BY_USER)}),
         .polls = 1,
         .stored = 1},
        {.name = "enroll, in the pause after press 2: nothing stored",
         .scenario = "press alice\npress alice\npress alice",
         .run = enroll,
         .pause = 2,
         .at_ms = 1980,
         .returns = -1,
         .tail = concat({{"pause 1.98", "stop request"}, stopped_wait(OPS_ENROLL_STOP_BY_USER)}),
         .polls = 2,
         .stored = 1},
        {.name = "verify, in its result pause: the match stands",
         .scenario = "press alice",
         .run = verify,
         .pause = 3,
         .at_ms = 300,
         .returns = 1,
         .tail = {"pause 0.3", "stop request", "info verify ok", status(DEVS_COMM_IDLE)},
         .polls = 1,
         .stored = 1},
        {.name = "verify, a non-match in its result pause stands too",
         .scenario = "press bob",
         .run = verify,
         .pause = 3,
         .at_ms = 20,
         .returns = 0,
         .tail = {"pause 0.02", "stop request", "info verify fail", status(DEVS_COMM_IDLE)},
         .polls = 1,
         .stored = 1},
    };
    for (const PhaseRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        bio_dev *dev = host.dev();
        ASSERT_EQ(dev->ops_open(dev), 0);
        enroll_alice(host);
        host.scenario(row.scenario);
        host.clear();
        int answer = 0;
        auto stop = [&host, &answer] { answer = host.stop(); };
        if (row.pause)
            host.during_pause(row.pause, row.at_ms, stop);
        else
            host.after(row.after, 1, stop);
        EXPECT_EQ(row.run(dev), row.returns);
        Events events = host.events();
        std::replace(events.begin(), events.end(), host.stop_event(), std::string("stop request"));
        /* Asked from the operation's own thread: it runs, the answer says so. */
        EXPECT_EQ(answer, -1);
        EXPECT_EQ(joined(from(events, row.tail.front())), joined(row.tail)) << joined(events);
        EXPECT_EQ(count_prefix(events, "sdk KT_GetImage("), row.polls);
        EXPECT_EQ(Stored(kUid).count(), row.stored);
        EXPECT_EQ(host.priv().stop, 1);
        EXPECT_EQ(host.priv().busy, 0);
    }
}

TEST(StopInEachPhase, AfterTheResultIsAnsweredAtOnce)
{
    Host host;
    bio_dev *dev = host.dev();
    ASSERT_EQ(dev->ops_open(dev), 0);
    enroll_alice(host);
    host.scenario("press alice");
    ASSERT_EQ(verify(dev), 1);
    host.clear();
    EXPECT_EQ(host.stop(1000), 0);
    EXPECT_EQ(host.slept_ms(), 0); /* no operation to wait for */
    EXPECT_EQ(joined(host.events()), joined({host.stop_event()}));
}

/* A stop during the walk over the stored templates: identify reads the flag
 * before each comparison and ends through its stopped exit, whatever it has
 * matched so far; search (and verify, which compares one record) compares
 * every selected template as before. 50 records of alice's template, the
 * stop right after the fifth comparison returns, on the driver's thread. */
struct SearchStopRow {
    const char *name;
    const char *press;
    int (*run)(bio_dev *);
    int returns;
    long comparisons; /* KT_Verify calls in all */
    Events ending;    /* the setters from the search's notification on */
};

TEST(StopInTheSearch, IdentifyEndsBeforeTheNextComparison)
{
    constexpr int kRecords = 50;
    constexpr int kStopAfter = 5;
    const Events identify_stopped = {notify(kNotifyIdentifying), result(OPS_COMM_STOP_BY_USER),
                                     notify(NOTIFY_COMM_STOP_BY_USER),
                                     status(DEVS_IDENTIFY_STOP_BY_USER)};
    const SearchStopRow rows[] = {
        {"identify, no template matches", "press bob", identify, -1, kStopAfter, identify_stopped},
        {"identify, every template matches: none reported", "press alice", identify, -1, kStopAfter,
         identify_stopped},
        {"search walks on over every template",
         "press bob",
         search,
         0,
         kRecords,
         {notify(kNotifyIdentifying), result(OPS_SEARCH_NO_MATCH), notify(NOTIFY_SEARCH_NO_MATCH),
          status(DEVS_COMM_IDLE)}},
    };
    for (const SearchStopRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        bio_dev *dev = host.dev();
        ASSERT_EQ(dev->ops_open(dev), 0);
        enroll_alice(host);
        std::string text;
        {
            Stored alice(kUid);
            ASSERT_TRUE(alice.list && alice.list->sample);
            text = alice.list->sample->data;
        }
        sqlite3 *db = bio_sto_connect_db();
        ASSERT_NE(db, nullptr);
        for (int i = 1; i < kRecords; i++) {
            feature_info *f = bio_sto_new_feature_info(kUid + i, BioT_FingerPrint, dev->device_name,
                                                       0, const_cast<char *>("t"));
            f->sample = bio_sto_new_feature_sample(1, const_cast<char *>(text.c_str()));
            EXPECT_EQ(bio_sto_set_feature_info(db, f), 0);
            bio_sto_free_feature_info_list(f);
        }
        bio_sto_disconnect_db(db);
        ASSERT_EQ(Stored(-1).count(), static_cast<size_t>(kRecords));

        host.scenario(row.press);
        host.clear();
        host.after("sdk KT_Verify(", kStopAfter, [&host] { host.stop(); });
        EXPECT_EQ(row.run(dev), row.returns);
        Events events = host.events();
        EXPECT_EQ(count_prefix(events, "sdk KT_Verify("), row.comparisons) << joined(events);
        EXPECT_TRUE(contains(events, host.stop_event()));
        EXPECT_EQ(joined(from(setters(host), row.ending.front())), joined(row.ending));
        EXPECT_EQ(host.priv().busy, 0);
    }
}

/* The answer when the stop comes from another thread (really waiting) while
 * the capture is inside its second KT_GetImage. The driver's thread is held
 * in that call (the sensor's hook) until the answer is out, or for 0 until
 * the request has arrived: whatever the machine's speed, the operation cannot
 * end within a short waiting, and ends at once after a long one. */
struct AnswerRow {
    int waiting_ms;
    int answer;
};

TEST(StopAnswer, ZeroOnlyWhenTheOperationEndedWithinTheWaiting)
{
    const AnswerRow rows[] = {{0, -1}, {100, -1}, {2000, 0}};
    for (const AnswerRow &row : rows) {
        SCOPED_TRACE("waiting_ms " + std::to_string(row.waiting_ms));
        Host host;
        bio_dev *dev = host.dev();
        ASSERT_EQ(dev->ops_open(dev), 0);
        std::promise<void> in_wait, answered;
        std::shared_future<void> answered_f = answered.get_future().share();
        host.after("sdk KT_GetImage(", 2, [&, answered_f] {
            in_wait.set_value();
            if (row.answer == 0) {
                /* until the request has set the flag, then on to its end */
                while (host.priv().stop.load() == 0)
                    std::this_thread::yield();
            } else {
                answered_f.wait();
            }
        });
        std::atomic<int> answer{1};
        std::atomic<bool> ended_before_answer{false};
        std::atomic<bool> ended{false};
        std::thread stopper([&] {
            in_wait.get_future().wait();
            answer = dev->ops_stop_by_user(dev, row.waiting_ms);
            ended_before_answer = ended.load();
            answered.set_value();
        });
        EXPECT_EQ(capture(dev), 0);
        ended = true;
        stopper.join();
        EXPECT_EQ(answer, row.answer);
        /* 0 is told only once the operation has ended (its last setter made). */
        if (row.answer == 0) {
            EXPECT_EQ(host.priv().busy, 0);
        } else {
            EXPECT_FALSE(ended_before_answer);
        }
        EXPECT_EQ(count_prefix(host.events(), "sdk KT_GetImage("), 2) << joined(host.events());
        EXPECT_TRUE(contains(host.events(), kStopLog));
    }
}

/* An SDK that overruns its wait cannot hold the caller of a stop for longer
 * than the driver's own bound (2 s), however long the host asks it to wait:
 * the framework's PAM helper asks for 3,000,000 ms. The overrun is the
 * sensor's hook holding the driver's thread in KT_GetImage until the answer
 * is out. */
TEST(StopAnswer, GivesUpAfterItsBoundWhenTheSdkOverrunsItsWait)
{
    Host host;
    bio_dev *dev = host.dev();
    ASSERT_EQ(dev->ops_open(dev), 0);
    std::promise<void> in_wait, answered;
    std::shared_future<void> answered_f = answered.get_future().share();
    host.after("sdk KT_GetImage(", 1, [&in_wait, answered_f] {
        in_wait.set_value();
        /* (a stop that never answers fails the test, not hangs it) */
        answered_f.wait_for(std::chrono::seconds(60));
    });
    std::atomic<int> answer{1};
    std::atomic<bool> ended{false};
    std::atomic<bool> ended_before_answer{false};
    std::thread stopper([&] {
        in_wait.get_future().wait();
        answer = dev->ops_stop_by_user(dev, 3000000);
        ended_before_answer = ended.load();
        answered.set_value();
    });
    EXPECT_EQ(capture(dev), 0);
    ended = true;
    stopper.join();
    EXPECT_EQ(answer, -1);
    EXPECT_FALSE(ended_before_answer);
    /* The request still ends the operation when the SDK's wait returns. */
    EXPECT_EQ(count_prefix(host.events(), "sdk KT_GetImage("), 1) << joined(host.events());
    EXPECT_TRUE(contains(host.events(), kStopLog));
}

/* How long the stop waits for an SDK that overruns its wait, measured on
 * the stopping thread's own clock, made virtual (pause_recorder.h): its
 * sleeps cost no real time and add up exactly, so the verdict does not depend
 * on the machine's speed. What the host asks for up to the driver's bound of
 * 2 s (an enrollment's wait and what is left of it), then the bound. The
 * driver's thread is held in KT_GetImage until the answer is out. */
struct BoundRow {
    int waiting_ms;
    long long waited_ms;
};

void add_sleep(long long ns, void *waited_ns)
{
    *static_cast<long long *>(waited_ns) += ns;
}

TEST(StopAnswer, WaitsWhatTheHostAsksUpToTwoSeconds)
{
    const BoundRow rows[] = {{1500, 1500}, {2000, 2000}, {3000000, 2000}};
    for (const BoundRow &row : rows) {
        SCOPED_TRACE("waiting_ms " + std::to_string(row.waiting_ms));
        Host host;
        bio_dev *dev = host.dev();
        ASSERT_EQ(dev->ops_open(dev), 0);
        std::promise<void> in_wait, answered;
        std::shared_future<void> answered_f = answered.get_future().share();
        host.after("sdk KT_GetImage(", 1, [&in_wait, answered_f] {
            in_wait.set_value();
            answered_f.wait_for(std::chrono::seconds(60));
        });
        std::atomic<int> answer{1};
        long long waited_ns = 0;
        std::thread stopper([&] {
            in_wait.get_future().wait();
            pause_recorder_set_hook(add_sleep, &waited_ns);
            answer = dev->ops_stop_by_user(dev, row.waiting_ms);
            pause_recorder_set_hook(nullptr, nullptr);
            answered.set_value();
        });
        EXPECT_EQ(capture(dev), 0);
        stopper.join();
        EXPECT_EQ(answer, -1);
        EXPECT_EQ(waited_ns / 1000000, row.waited_ms);
        EXPECT_TRUE(contains(host.events(), kStopLog));
    }
}

/* The sensor leaves (the host's detach) while an operation waits for the
 * finger, with an SDK that keeps answering "no finger": the operation ends
 * after that wait through its sensor-failure ending, never a non-match, and
 * stores nothing; after attach the next operation works. */
struct DetachRow {
    const char *name;
    int (*run)(bio_dev *);
    bool keeps_waits; /* false: the detach comes in the rest of a wait */
    int returns;
    Events ending; /* the setters from the sensor failure on */
    int returns_after_attach;
};

TEST(Detach, EndsTheWaitingOperationAndAttachRestoresIt)
{
    const Events capture_failed = {result(OPS_COMM_ERROR), notify(NOTIFY_CAPTURE_ERROR),
                                   status(DEVS_COMM_IDLE), result(OPS_COMM_ERROR),
                                   status(DEVS_COMM_IDLE)};
    const DetachRow rows[] = {
        {"capture",
         capture,
         true,
         0,
         {result(OPS_CAPTURE_ERROR), notify(NOTIFY_CAPTURE_ERROR), status(DEVS_COMM_IDLE),
          result(OPS_COMM_ERROR), status(DEVS_COMM_IDLE)},
         1},
        {"capture, in the rest of a wait",
         capture,
         false,
         0,
         {result(OPS_CAPTURE_ERROR), notify(NOTIFY_CAPTURE_ERROR), status(DEVS_COMM_IDLE),
          result(OPS_COMM_ERROR), status(DEVS_COMM_IDLE)},
         1},
        {"enroll",
         enroll,
         true,
         -1,
         {result(OPS_ENROLL_ERROR), notify(NOTIFY_ENROLL_FAIL), status(DEVS_COMM_IDLE)},
         0},
        {"verify: an error, not a non-match", verify, true, -1,
         concat({capture_failed,
                 {result(OPS_VERIFY_ERROR), notify(NOTIFY_VERIFY_ERROR), status(DEVS_COMM_IDLE)}}),
         1},
        {"identify", identify, true, -1,
         concat(
             {capture_failed,
              {result(OPS_IDENTIFY_ERROR), notify(NOTIFY_IDENTIFY_ERROR), status(DEVS_COMM_IDLE)}}),
         kUid},
        {"search", search, false, 0,
         concat({capture_failed,
                 {result(OPS_SEARCH_ERROR), notify(NOTIFY_SEARCH_ERROR), status(DEVS_COMM_IDLE)}}),
         1},
    };
    for (const DetachRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        bio_dev *dev = host.dev();
        ASSERT_EQ(dev->ops_open(dev), 0);
        enroll_alice(host);
        host.scenario("");
        host.sdk_keeps_waits(row.keeps_waits);
        host.clear();
        auto detach = [dev] { dev->ops_detach(dev); };
        if (row.keeps_waits)
            host.after("sdk KT_GetImage(", 2, detach);
        else
            host.during_pause(4, 100, detach); /* the second wait's rest */
        EXPECT_EQ(row.run(dev), row.returns);
        Events events = host.events();
        EXPECT_EQ(count_prefix(events, "sdk KT_GetImage("), 2) << joined(events);
        EXPECT_TRUE(contains(events, kDetachLog)) << joined(events);
        Events seen = setters(host);
        ASSERT_GE(seen.size(), row.ending.size());
        EXPECT_EQ(joined(Events(seen.end() - static_cast<long>(row.ending.size()), seen.end())),
                  joined(row.ending));
        EXPECT_EQ(Stored(kUid).count(), 1u);

        dev->ops_attach(dev);
        host.sdk_keeps_waits(true);
        host.scenario("press alice\npress alice\npress alice");
        EXPECT_EQ(row.run(dev), row.returns_after_attach);
    }
}

/* An SDK that answers "no finger" at once, whatever the wait: one poll per
 * wait, the rest of each wait slept, and a stop 3 s after the first poll
 * ends it after about 3 s / wait polls, not millions. */
struct IgnoredWaitRow {
    const char *name;
    int (*run)(bio_dev *);
    int wait_ms;
    int pauses_before;      /* the driver's own pauses before the first poll */
    const char *rest_event; /* the rest of one wait */
};

TEST(SdkIgnoringItsWait, PollsOncePerWait)
{
    const IgnoredWaitRow rows[] = {
        {"capture", capture, 500, 2, "pause 0.5"},
        {"enroll", enroll, 1000, 0, "pause 1"},
    };
    constexpr int kStopAfterMs = 3000;
    constexpr int kBound = 10000; /* polls: a driver that spins stops here */
    for (const IgnoredWaitRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        bio_dev *dev = host.dev();
        ASSERT_EQ(dev->ops_open(dev), 0);
        host.sdk_keeps_waits(false);
        host.clear();
        const int waits = kStopAfterMs / row.wait_ms;
        host.during_pause(row.pauses_before + waits, row.wait_ms, [&host] { host.stop(); });
        host.after("sdk KT_GetImage(", kBound, [&host] { host.stop(); });
        row.run(dev);
        Events events = host.events();
        EXPECT_EQ(count_prefix(events, "sdk KT_GetImage("), waits);
        EXPECT_EQ(count_prefix(events, "info 超时，重新请求，请按压指纹..."), waits);
        EXPECT_TRUE(contains(events, kStopLog));
        /* The rests: each the whole wait, as the SDK should have waited. */
        EXPECT_EQ(std::count(events.begin(), events.end(), row.rest_event), waits)
            << joined(events);
    }
}

/* An SDK whose KT_Init takes signals of the host (the simulator's call hook
 * acts inside the call, before it returns, as such an SDK would): open puts
 * back SIGTERM, SIGINT, SIGHUP and SIGQUIT as they were and says which in one
 * line; any other signal is the SDK's business. With an SDK that leaves them
 * alone, open's events are the same as without the guard. */
void on_sigusr(int) {}

struct SignalRow {
    const char *name;
    const char *scenario;
    void (*in_init)();
    int returns;
    const char *warning; /* the guard's line after KT_Init, or null */
    bool usr1_changed;   /* SIGUSR1 left as the SDK set it */
};

TEST(SdkTakingHostSignals, OpenPutsThemBack)
{
    const SignalRow rows[] = {
        {"a well-behaved SDK", "", [] {}, 0, nullptr, false},
        {"SIGTERM and SIGINT ignored", "",
         [] {
             signal(SIGTERM, SIG_IGN);
             signal(SIGINT, SIG_IGN);
         },
         0, "warning KT_Init 更改了服务的信号处理，已恢复: SIGTERM SIGINT", false},
        {"handlers for SIGHUP and SIGQUIT, and a failing KT_Init", "init 5",
         [] {
             signal(SIGHUP, on_sigusr);
             signal(SIGQUIT, on_sigusr);
         },
         -1, "warning KT_Init 更改了服务的信号处理，已恢复: SIGHUP SIGQUIT", false},
        {"SIGUSR1 is not the host's", "", [] { signal(SIGUSR1, on_sigusr); }, 0, nullptr, true},
    };
    const int kGuarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    for (const SignalRow &row : rows) {
        SCOPED_TRACE(row.name);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1})
            signal(sig, SIG_DFL);
        /* The host's own handler for SIGTERM: what must come back is it. */
        signal(SIGTERM, on_sigusr);
        Host host;
        bio_dev *dev = host.dev();
        host.scenario(row.scenario);
        host.clear();
        host.after("sdk KT_Init(", 1, row.in_init);
        EXPECT_EQ(dev->ops_open(dev), row.returns);
        Events events = host.events();
        const std::string init = events.size() > 5 ? events[5] : "";
        EXPECT_EQ(init.rfind("sdk KT_Init() = ", 0), 0u) << joined(events);
        const std::string next = events.size() > 6 ? events[6] : "";
        if (row.warning) {
            EXPECT_EQ(next, row.warning) << joined(events);
        }
        EXPECT_EQ(count_prefix(events, "warning "), row.warning ? 1 : 0) << joined(events);
        for (int sig : kGuarded) {
            struct sigaction now {};
            sigaction(sig, nullptr, &now);
            EXPECT_EQ(now.sa_handler, sig == SIGTERM ? on_sigusr : SIG_DFL) << strsignal(sig);
        }
        struct sigaction usr1 {};
        sigaction(SIGUSR1, nullptr, &usr1);
        EXPECT_EQ(usr1.sa_handler, row.usr1_changed ? on_sigusr : SIG_DFL);
        signal(SIGTERM, SIG_DFL);
    }
}

} // namespace
