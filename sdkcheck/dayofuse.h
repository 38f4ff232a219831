/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * "A day of use, compressed": the host service runs KT_Init ... KT_Free
 * around every operation, for days, so whatever one session leaves behind
 * piles up in the host. The step runs that cycle many times in the worker
 * and reads the worker's resources after each (resident memory, open
 * descriptors, threads, memory mappings, from /proc/self); the growth after
 * the first cycles, projected over a day of operations, is judged against the
 * host's limits.
 */
#ifndef KVT35_SDKCHECK_DAYOFUSE_H
#define KVT35_SDKCHECK_DAYOFUSE_H

#include "report.h"

#include <string>
#include <vector>

/* One reading of the process's resources. */
struct Usage {
    long long rss_kb = 0; /* VmRSS */
    long long fds = 0;    /* entries of /proc/self/fd, the reading's own left out */
    long long threads = 0;
    long long maps = 0; /* lines of /proc/self/maps */
};

/* The calling process's resources, as the worker sends them, and back. */
std::string usage_text();
bool parse_usage(const std::string &text, Usage &u);

constexpr int kDefaultCycles = 50;
constexpr int kWarmupCycles = 5; /* not judged: caches and pools fill */
constexpr int kMinCycles = kWarmupCycles + 5;
constexpr int kMaxCycles = 100000;

class DayOfUse {
public:
    /* Adds the step's rows to the report, in their order. */
    static void declare(Report &r);
    /* Why the step did not run, into each of its rows. */
    static void skip(Report &r, const std::string &why);

    /* After each cycle. */
    void measured(const Usage &u) { readings_.push_back(u); }
    /* Judges the growth from the end of the warm-up to the last cycle. */
    void judge(Report &r) const;

private:
    std::vector<Usage> readings_;
};

#endif
