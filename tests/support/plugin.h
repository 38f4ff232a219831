/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The plug-in loaded as the framework's host loads it: dlopen of the built
 * kvt35.so, ops_configure found by name, a zeroed bio_dev and a key file with
 * the device's group. Shared by the test host, the fuzz targets and the
 * benchmarks; it reports failures in its return values, so that each caller
 * fails in its own way (a test failure, a fuzzer crash, a benchmark's exit).
 */
#ifndef KVT35_SUPPORT_PLUGIN_H
#define KVT35_SUPPORT_PLUGIN_H

#include <biometric_common.h>

#include <string>

/* The framework's database; its folder and the configuration folder are
 * private tmpfs mounts inside tests/isolate. */
constexpr char kDatabasePath[] = "/var/lib/biometric-auth/biometric.db";

/* Whether the framework's database and configuration folders are tmpfs
 * mounts, as tests/isolate makes them: nothing that writes the database may
 * run without. */
bool framework_isolated();

/* KVT35_PLUGIN when set, else the plug-in this build made. */
const char *plugin_path();

class Plugin {
public:
    /* Loads the plug-in at `path` and zeroes a device record for it. */
    explicit Plugin(const char *path = plugin_path());
    /* ops_free while the record still holds the driver's, then the rest. */
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    /* ops_configure with the device's group, enabled or not, and `lines`
     * (each ending in a newline) added to the group: its result, -1 when the
     * plug-in did not load. */
    int configure(bool enabled = true, const std::string &lines = "");

    /* Null when the plug-in did not load (error() says why). */
    bio_dev *dev() const { return dev_; }
    void *handle() const { return handle_; }
    /* What ops_configure returned; -1 when it was not called. */
    int configure_result() const { return configure_result_; }
    const std::string &error() const { return error_; }

private:
    std::string path_;
    void *handle_ = nullptr;
    int (*configure_)(bio_dev *, GKeyFile *) = nullptr;
    bio_dev *dev_ = nullptr;
    GKeyFile *conf_ = nullptr;
    int configure_result_ = -1;
    std::string error_;
};

#endif
