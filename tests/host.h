/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * A test host that does what the framework's host does with the plug-in: it
 * loads and configures it (support/plugin.h) and calls the operations.
 *
 * It records what the host would see, in one ordered stream of events:
 *   "status N" / "result N" / "notify N"  each change the real libbiometric
 *                                          makes (value after the change)
 *   "info TEXT" / "debug TEXT" / "error TEXT"  each log line of the framework's
 *                                          logger (BIO_PRINT_LEVEL=7)
 *   "sdk KT_Name(args) = ret"              each call of the simulated sensor
 *   "pause S"                              each pause of the driver, S its length
 *                                          in seconds ("pause 2", "pause 0.5" when
 *                                          a stop ended it): the steps of one
 *                                          sleep with no other event between them
 *   "sql STATEMENT"                        the framework's echo of the statements
 *                                          that create a database
 * Log text keeps its bytes, a trailing "\r" included.
 *
 * Time is virtual on the thread that made the host (pause_recorder.h): the
 * driver's sleeps return at once and move that thread's monotonic clock on,
 * and each KT_GetImage that answers "no finger" moves it on by its wait, as a
 * sensor that keeps its waits would (unless the test says the SDK does not).
 * Operations run on that thread; a stop request whose waiting must take real
 * time comes from another thread.
 */
#ifndef KVT35_TEST_HOST_H
#define KVT35_TEST_HOST_H

#include "events.h"
#include "failing_alloc.h"
#include "kvt35_priv.h"
#include "output.h"
#include "plugin.h"
#include "stored.h"

#include <biometric_common.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Host {
public:
    /* `group_lines`: more lines of the device's group in the configuration. */
    explicit Host(bool enabled = true, const std::string &group_lines = "");
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    bio_dev *dev() { return dev_; }
    int configure_result() const { return plugin_->configure_result(); }
    void *plugin() { return plugin_->handle(); }

    /* The whole stream, or only the events of the given kinds. */
    std::vector<std::string> events();
    std::vector<std::string> only(std::initializer_list<const char *> kinds);
    void clear();

    /* Runs `action` right after the `nth` (from 1) event that starts with
     * `prefix` has been recorded, on the thread that caused it. */
    void after(const std::string &prefix, int nth, std::function<void()> action);

    /* Runs `action` on the driver's thread once the `nth` (from 1, since the
     * last clear) pause of the driver has lasted `ms`; the pause so far is
     * recorded first. */
    void during_pause(int nth, int ms, std::function<void()> action);

    /* False: every "no finger" of the SDK comes at once, its wait not kept. */
    void sdk_keeps_waits(bool keeps) { sdk_keeps_waits_ = keeps; }

    /* Virtual milliseconds the driver's thread has slept since the last clear. */
    long long slept_ms() const { return slept_ns_ / 1000000; }

    /* Scripts the simulated sensor; fails the test on a scenario error. */
    void scenario(const char *text);

    /* The host's question for the current notification's text. */
    const char *notify_text() { return dev_->ops_get_notify_mid_mesg(dev_); }
    int stop(int waiting_ms = 0) { return dev_->ops_stop_by_user(dev_, waiting_ms); }
    /* The log event of a stop request, as it stands in a stream. */
    std::string stop_event() const
    {
        return "info Device kvt35[" + std::to_string(dev_->driver_id) +
               "] received interrupt request";
    }

    /* The driver's private record, which the host can't see but tests check. */
    const kvt35_driver &priv() const { return *static_cast<const kvt35_driver *>(dev_->dev_priv); }

    void record(std::string event);
    void pause_step(long long ns);
    void sdk_call(const char *line);

private:
    using Actions = std::vector<std::function<void()>>;
    void drain_logs_locked();
    void record_locked(std::string event, Actions &due);
    void flush_pause_locked(Actions &due);

    std::unique_ptr<Plugin> plugin_;
    bio_dev *dev_ = nullptr;

    std::recursive_mutex mutex_;
    std::vector<std::string> events_;
    struct Trigger {
        std::string prefix;
        int remaining;
        std::function<void()> action;
    };
    std::vector<Trigger> triggers_;
    struct PauseTrigger {
        int nth;
        long long ns;
        std::function<void()> action;
    };
    std::vector<PauseTrigger> pause_triggers_;
    long long pause_ns_ = 0; /* of the pause in progress */
    int pauses_ = 0;         /* begun so far */
    long long slept_ns_ = 0;
    bool sdk_keeps_waits_ = true;

    int capture_fd_ = -1;
    std::unique_ptr<OutputTo> output_; /* the logger's lines into capture_fd_ */
    long capture_offset_ = 0;
    std::string partial_line_;
};

/* The plug-in's nth buffer of `bytes` refused while this lives, none for 0
 * bytes (failing_alloc.h); the test fails unless the refusal came. */
class RefusedBuffer {
public:
    RefusedBuffer(Host &host, unsigned long bytes, int nth = 1);
    ~RefusedBuffer();
    RefusedBuffer(const RefusedBuffer &) = delete;
    RefusedBuffer &operator=(const RefusedBuffer &) = delete;

private:
    std::unique_ptr<FailingAlloc> fail_;
};

#endif
