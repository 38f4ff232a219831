/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The vendor's SDK is a library inside the host's process: whatever one of
 * its calls changes in that process is changed for the host. A ProcessGuard
 * takes what the host relies on just before an SDK call and, after it, puts
 * back what the call changed and a driver can put back without harm, with one
 * warning line in the host's log naming each thing (process_guard.cpp says
 * what and why). With an SDK that changes none of it, the guard does nothing
 * that shows: no log line, no change.
 *
 *   int ret = guarded_call("KT_Init", [] { return KT_Init(); });
 */
#ifndef KVT35_PROCESS_GUARD_H
#define KVT35_PROCESS_GUARD_H

#include <limits.h>
#include <locale.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>

class ProcessGuard {
public:
    /* Takes the snapshot. */
    ProcessGuard();
    /* Releases what the snapshot holds (the copies of descriptors 0-2). */
    ~ProcessGuard();
    ProcessGuard(const ProcessGuard &) = delete;
    ProcessGuard &operator=(const ProcessGuard &) = delete;

    /* After the call named `call`: puts back what differs from the snapshot
     * and says what in one warning line. Once. */
    void put_back(const char *call);

private:
    static constexpr int kStdioCount = 3;
    static constexpr int kTimerCount = 3;

    void take_signals();
    void take_descriptors();

    struct sigaction disposition_[NSIG];
    bool disposition_known_[NSIG];
    sigset_t mask_;
    mode_t umask_;
    bool umask_known_;
    char cwd_[PATH_MAX];
    bool cwd_known_;
    struct rlimit nofile_;
    bool nofile_known_;
    int stdio_copy_[kStdioCount];  /* a descriptor of the same open file, or -1 */
    int stdio_flags_[kStdioCount]; /* FD_CLOEXEC of the original */
    bool stdio_open_[kStdioCount];
    char locale_[1024]; /* setlocale(LC_ALL, NULL), every category */
    bool locale_known_;
    locale_t thread_locale_;
    struct itimerval timer_[kTimerCount];
    bool done_;
};

/* Runs `call` (the SDK function named `name`) between a snapshot and its
 * putting back; returns what the call returned. */
template <typename Call>
auto guarded_call(const char *name, Call &&call) -> decltype(call())
{
    ProcessGuard guard;
    auto ret = call();
    guard.put_back(name);
    return ret;
}

#endif
