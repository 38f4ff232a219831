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
 *   "pause N"                              each whole-second sleep of the driver
 *   "sql STATEMENT"                        the framework's echo of the statements
 *                                          that create a database
 * Log text keeps its bytes, a trailing "\r" included.
 */
#ifndef KVT35_TEST_HOST_H
#define KVT35_TEST_HOST_H

#include "events.h"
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
    explicit Host(bool enabled = true);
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

private:
    void drain_logs_locked();
    void record_locked(std::string event);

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

    int capture_fd_ = -1;
    std::unique_ptr<OutputTo> output_; /* the logger's lines into capture_fd_ */
    long capture_offset_ = 0;
    std::string partial_line_;
};

#endif
