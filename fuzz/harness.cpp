/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "harness.h"

#include "kvtsim.h"
#include "plugin.h"
#include "sensor.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bio_dev *load()
{
    if (!framework_isolated())
        fuzz_fail("not isolated: run through tests/isolate");
    /* Errors only: the framework's log lines would cost more than the driver. */
    setenv("BIO_PRINT_LEVEL", getenv("KVT35_FUZZ_LOG_LEVEL") ? getenv("KVT35_FUZZ_LOG_LEVEL") : "0",
           1);
    kvtsim_reset();
    kvtsim_set_time_scale(0);

    /* Loaded once for the whole run, and never released. */
    static Plugin *plugin = new Plugin();
    if (!plugin->error().empty()) {
        fprintf(stderr, "%s\n", plugin->error().c_str());
        fuzz_fail("the plug-in does not load");
    }
    if (plugin->configure() != 0)
        fuzz_fail("ops_configure failed");
    return plugin->dev();
}

} // namespace

/* The driver's pauses, and the rests of the waits the simulated sensor (at
 * time scale 0) ends at once, are part of what it asks for, not of what is
 * fuzzed: every sleep on the monotonic clock returns at once and moves that
 * clock on by its length, so the driver still sees the time pass. libFuzzer
 * times its runs on the real-time clock, which stays as it is. */
namespace {
std::atomic<long long> slept_ns{0};
}

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id, timespec *ts)
{
    int ret = static_cast<int>(syscall(SYS_clock_gettime, id, ts));
    if (ret == 0 && id == CLOCK_MONOTONIC) {
        long long ns = ts->tv_sec * 1000000000LL + ts->tv_nsec + slept_ns.load();
        ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
        ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
    }
    return ret;
}

extern "C" __attribute__((visibility("default"))) int
clock_nanosleep(clockid_t id, int flags, const timespec *req, timespec *rem)
{
    if (id == CLOCK_MONOTONIC && flags == 0) {
        slept_ns += req->tv_sec * 1000000000LL + req->tv_nsec;
        return 0;
    }
    return syscall(SYS_clock_nanosleep, id, flags, req, rem) == 0 ? 0 : errno;
}

/* The framework's decoder, uninstrumented, writes as much as the text decodes
 * to without knowing the size of its output. Decoding into a scratch buffer
 * first and copying with an instrumented memcpy lets AddressSanitizer see
 * whether what the driver let through fits the buffer it gave. */
extern "C" __attribute__((visibility("default"))) int bio_base64_decode(char *base64,
                                                                        unsigned char *bin_data)
{
    using Decode = int (*)(char *, unsigned char *);
    static const auto real = reinterpret_cast<Decode>(dlsym(RTLD_NEXT, "bio_base64_decode"));
    std::vector<unsigned char> scratch(strlen(base64) + 16);
    int n = real(base64, scratch.data());
    if (n > 0)
        memcpy(bin_data, scratch.data(), static_cast<size_t>(n));
    return n;
}

bio_dev *fuzz_device()
{
    static bio_dev *dev = load();
    return dev;
}

void fuzz_sensor(const std::string &scenario)
{
    /* To see what a kept input scripts when it is replayed. */
    if (getenv("KVT35_FUZZ_SHOW"))
        fprintf(stderr, "---- scenario\n%s----\n", scenario.c_str());
    std::string error = script_sensor(scenario);
    if (!error.empty()) {
        fprintf(stderr, "scenario: %s\n%s\n", error.c_str(), scenario.c_str());
        fuzz_fail("bad scenario");
    }
}

void fuzz_fail(const char *what)
{
    fprintf(stderr, "kvt35 fuzz check failed: %s\n", what);
    abort();
}
