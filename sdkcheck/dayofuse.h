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

#include <chrono>
#include <string>
#include <vector>

/* One reading of the process's resources. */
struct Usage {
    long long rss_kb = 0; /* VmRSS */
    long long fds = 0;    /* entries of /proc/self/fd, the reading's own left out */
    long long threads = 0;
    long long maps = 0;     /* lines of /proc/self/maps */
    long long vsize_kb = 0; /* VmSize */
    long long tls_keys = 0; /* the lowest free pthread key: the keys in use below it */
    long long file_kb = 0;  /* what the folders watched hold, each entry at least 4 KB */
    long long files = 0;    /* their entries */
};

/* The folders whose files a session may leave behind: /dev/shm, /tmp and the
 * working folder; KVT35_SDK_CHECK_FOLDERS (colon-separated) names others (the
 * tests' own, where other processes write to /tmp meanwhile). Their entries
 * are counted and sized, never read. */
std::vector<std::string> watched_folders();

/* The calling process's resources, as the worker sends them, and back. */
std::string usage_text();
bool parse_usage(const std::string &text, Usage &u);

/* A day of the host's sessions: most without a wait for a finger, every
 * kWaitEvery-th with the 500 ms wait of a capture. */
constexpr int kDefaultCycles = 1000;
constexpr int kWaitEvery = 20;
constexpr int kWarmupCycles = 5; /* not judged: caches and pools fill */
constexpr int kMinCycles = kWarmupCycles + 5;
constexpr int kMaxCycles = 100000;
/* The growth is judged every this many sessions, over the latest of them: a
 * FAIL at two checkpoints in a row ends the day there, as its wear would only
 * pile up (a leak of 4 MB a session needs no 4 GB to be told); the second
 * lets wear that began within the first show at its own rate. */
constexpr int kCheckpointCycles = 25;

/* How long a day the check makes, at the SDK's pace. */
struct DayPlan {
    int cycles = 0;
    int about_s = 0;       /* what its prompt says */
    std::string short_day; /* why fewer sessions than asked, or "" */
    std::string skip;      /* why none, or "" */
};

class DayOfUse {
public:
    /* `cycles` asked for; a session's SDK calls take `session_ms` (the
     * medians of its calls and of a comparison), the longest session call
     * so far `slowest_ms`; every kWaitEvery-th session waits `wait_ms`. */
    static DayPlan plan(int cycles, double session_ms, double slowest_ms, int wait_ms);
    /* Adds the step's rows to the report, in their order. */
    static void declare(Report &r);
    /* Why the step did not run, into each of its rows. */
    static void skip(Report &r, const std::string &why);

    /* After each cycle, with the time of its comparison. */
    void measured(const Usage &u, double verify_ms)
    {
        readings_.push_back(u);
        verify_ms_.push_back(verify_ms);
    }
    size_t sessions() const { return readings_.size(); }
    /* After each session: whether the day ends here (`why` says so), at a
     * checkpoint whose judgement, and the one before, saw a FAIL (of these
     * rows, or `other_fail`), or past twice its time. */
    bool ends_early(bool other_fail, std::chrono::steady_clock::duration spent, std::string &why);
    /* Whether the growth so far is already a FAIL. */
    bool failed() const;
    /* Judges the growth over the latest part of the run (its last
     * kCheckpointCycles sessions), so that wear that starts late is not
     * averaged with a quiet start; `why_short`, when the day ended early,
     * says why. */
    void judge(Report &r, const std::string &why_short) const;

private:
    Verdict evaluate(Report *r, const std::string &why_short) const;
    std::vector<Usage> readings_;
    std::vector<double> verify_ms_;
    int failing_ = 0; /* checkpoints in a row that saw a FAIL */
};

#endif
