/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "host.h"

#include "kvtsim.h"
#include "output.h"
#include "pause_recorder.h"
#include "sensor.h"

#include <biometric_storage.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <kvtapi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

Host *current_host;

void on_status_changed(int, int type)
{
    if (!current_host)
        return;
    bio_dev *dev = current_host->dev();
    switch (type) {
    case STATUS_TYPE_DEVICE:
        current_host->record(status(dev->dev_status));
        break;
    case STATUS_TYPE_OPERATION:
        current_host->record(result(dev->ops_result));
        break;
    default:
        current_host->record(notify(dev->notify_mid));
        break;
    }
}

void on_sdk_call(const char *line, void *ctx)
{
    static_cast<Host *>(ctx)->sdk_call(line);
}

void on_pause(long long ns, void *ctx)
{
    static_cast<Host *>(ctx)->pause_step(ns);
}

/* "pause 2", "pause 0.5": seconds, to the millisecond. */
std::string pause_event(long long ns)
{
    char text[32];
    snprintf(text, sizeof text, "pause %g", static_cast<double>((ns + 500000) / 1000000) / 1000);
    return text;
}

std::string log_event(const std::string &line)
{
    static const struct {
        const char *prefix;
        const char *kind;
    } kLevels[] = {
        {"[ INFO] ", "info "},    {"[DEBUG] ", "debug "},   {"[ERROR] ", "error "},
        {"[NOTICE] ", "notice "}, {"[ WARN] ", "warning "},
    };
    for (const auto &level : kLevels) {
        size_t n = strlen(level.prefix);
        if (line.compare(0, n, level.prefix) == 0)
            return level.kind + line.substr(n);
    }
    // The framework's storage echoes the statements that create a database.
    for (const char *statement : {"CREATE TABLE ", "INSERT INTO "})
        if (line.compare(0, strlen(statement), statement) == 0)
            return "sql " + line;
    return std::string();
}

} // namespace

Host::Host(bool enabled, const std::string &group_lines)
{
    /* Tests must never reach the machine's own database or configuration. */
    if (!framework_isolated()) {
        ADD_FAILURE() << "not isolated: run through tests/isolate (ctest does)";
        abort();
    }
    unlink(kDatabasePath);
    setenv("BIO_PRINT_LEVEL", "7", 1);

    kvtsim_reset();
    kvtsim_set_time_scale(0);
    kvtsim_set_call_hook(on_sdk_call, this);
    pause_recorder_set_hook(on_pause, this);

    /* The logger writes info and debug to stdout and errors to stderr; both go
     * to one unbuffered file so that their order is kept. */
    fflush(stdout);
    fflush(stderr);
    setvbuf(stdout, nullptr, _IONBF, 0);
    char path[] = "/tmp/kvt35-host-log-XXXXXX";
    capture_fd_ = mkstemp(path);
    unlink(path);
    output_ = std::make_unique<OutputTo>(capture_fd_);
    // A fresh database, created now so that the framework's lines about
    // creating it are not part of any operation's stream.
    bio_sto_disconnect_db(bio_sto_connect_db());
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        drain_logs_locked();
        events_.clear();
    }
    current_host = this;
    bio_status_changed_callback = on_status_changed;

    plugin_ = std::make_unique<Plugin>();
    if (!plugin_->error().empty()) {
        ADD_FAILURE() << plugin_->error();
        return;
    }
    dev_ = plugin_->dev();
    plugin_->configure(enabled, group_lines);
}

Host::~Host()
{
    /* Before the logger's output goes back to the terminal: ops_free logs. */
    plugin_.reset();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        drain_logs_locked();
    }
    bio_status_changed_callback = nullptr;
    current_host = nullptr;
    kvtsim_set_call_hook(nullptr, nullptr);
    pause_recorder_set_hook(nullptr, nullptr);
    output_.reset();
    close(capture_fd_);
}

void Host::scenario(const char *text)
{
    std::string error = script_sensor(text);
    ASSERT_TRUE(error.empty()) << error;
}

void Host::record(std::string event)
{
    Actions due;
    {
        /* A pause that just ended goes first, and what it triggers runs
         * before this event, as it did while the driver slept. */
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        flush_pause_locked(due);
    }
    for (auto &action : due)
        action();
    due.clear();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        drain_logs_locked();
        record_locked(std::move(event), due);
    }
    for (auto &action : due)
        action();
}

void Host::record_locked(std::string event, Actions &due)
{
    for (auto &t : triggers_)
        if (t.remaining > 0 && event.compare(0, t.prefix.size(), t.prefix) == 0 &&
            --t.remaining == 0)
            due.push_back(t.action);
    events_.push_back(std::move(event));
}

void Host::flush_pause_locked(Actions &due)
{
    if (pause_ns_ == 0)
        return;
    const long long ns = pause_ns_;
    pause_ns_ = 0;
    record_locked(pause_event(ns), due);
}

void Host::pause_step(long long ns)
{
    Actions due;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        /* A line logged since the last step ends the pause before it. */
        struct stat log {};
        if (pause_ns_ != 0 && fstat(capture_fd_, &log) == 0 && log.st_size > capture_offset_)
            flush_pause_locked(due);
        if (pause_ns_ == 0) {
            /* What the driver logged before the pause comes before it. */
            drain_logs_locked();
            pauses_++;
        }
        pause_ns_ += ns;
        slept_ns_ += ns;
        bool reached = false;
        for (auto &t : pause_triggers_)
            if (t.action && t.nth == pauses_ && pause_ns_ >= t.ns) {
                due.push_back(std::move(t.action));
                t.action = nullptr;
                reached = true;
            }
        if (reached)
            flush_pause_locked(due);
    }
    for (auto &action : due)
        action();
}

void Host::sdk_call(const char *line)
{
    /* A KT_GetImage that found no finger has kept its wait, in virtual time. */
    int wait_ms = 0, ret = 0;
    if (sdk_keeps_waits_ && sscanf(line, "KT_GetImage(%*d, %d) = %d", &wait_ms, &ret) == 2 &&
        ret == KT_ERR_NO_FINGER)
        pause_recorder_advance(static_cast<long long>(wait_ms) * 1000000);
    record(std::string("sdk ") + line);
}

/* Lines the logger wrote since the last look become events; anything else
 * (a failing assertion's message) goes on to the real standard output. */
void Host::drain_logs_locked()
{
    char buf[4096];
    for (;;) {
        ssize_t n = pread(capture_fd_, buf, sizeof buf, capture_offset_);
        if (n <= 0)
            break;
        capture_offset_ += n;
        partial_line_.append(buf, static_cast<size_t>(n));
    }
    size_t start = 0, end;
    while ((end = partial_line_.find('\n', start)) != std::string::npos) {
        std::string line = partial_line_.substr(start, end - start);
        std::string event = log_event(line);
        if (line.empty()) {
            /* the second newline of a text that ends in one */
        } else if (!event.empty()) {
            Actions ignored; /* triggers are for the driver's own events */
            record_locked(event, ignored);
        } else if (output_) {
            line += '\n';
            ssize_t ignored = write(output_->saved_stdout(), line.data(), line.size());
            (void)ignored;
        }
        start = end + 1;
    }
    partial_line_.erase(0, start);
}

std::vector<std::string> Host::events()
{
    Actions due;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        flush_pause_locked(due);
    }
    for (auto &action : due)
        action();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    drain_logs_locked();
    return events_;
}

std::vector<std::string> Host::only(std::initializer_list<const char *> kinds)
{
    std::vector<std::string> out;
    for (const auto &e : events()) {
        std::string kind = e.substr(0, e.find(' '));
        for (const char *k : kinds)
            if (kind == k)
                out.push_back(e);
    }
    return out;
}

void Host::clear()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pause_ns_ = 0;
    pauses_ = 0;
    slept_ns_ = 0;
    drain_logs_locked();
    events_.clear();
}

void Host::after(const std::string &prefix, int nth, std::function<void()> action)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    triggers_.push_back(Trigger{prefix, nth, std::move(action)});
}

void Host::during_pause(int nth, int ms, std::function<void()> action)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pause_triggers_.push_back(
        PauseTrigger{nth, static_cast<long long>(ms) * 1000000, std::move(action)});
}

RefusedBuffer::RefusedBuffer(Host &host, unsigned long bytes, int nth)
{
    if (bytes == 0)
        return;
    fail_ = std::make_unique<FailingAlloc>(host.plugin(), bytes, nth);
    EXPECT_TRUE(fail_->armed()) << "the plug-in's calloc slot was not found";
}

RefusedBuffer::~RefusedBuffer()
{
    if (fail_) {
        EXPECT_TRUE(fail_->failed()) << "no buffer of that size was asked for";
    }
}
