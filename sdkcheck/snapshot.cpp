/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "snapshot.h"

#include <dirent.h>
#include <locale.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

// Records the state of the running process as named texts and finds what differs between two such
// records. take() empties the map and fills it anew from system calls and /proc, using the query
// forms that change nothing; since() then walks two maps side by side. The host's descriptors must
// be set before take(), and be the same set for both snapshots, or a descriptor would seem to come
// or go. The signal mask and the thread locale belong to the calling thread, so both snapshots
// have to be taken on the same one.
extern char **environ;

namespace {

struct Named {
    int id;
    const char *name;
};

// Each category is asked for by itself, so a difference names the one that changed. Those from
// LC_PAPER on are GNU extensions, not POSIX.
constexpr Named kLocaleCategories[] = {
    {LC_CTYPE, "LC_CTYPE"},
    {LC_NUMERIC, "LC_NUMERIC"},
    {LC_TIME, "LC_TIME"},
    {LC_COLLATE, "LC_COLLATE"},
    {LC_MONETARY, "LC_MONETARY"},
    {LC_MESSAGES, "LC_MESSAGES"},
    {LC_PAPER, "LC_PAPER"},
    {LC_NAME, "LC_NAME"},
    {LC_ADDRESS, "LC_ADDRESS"},
    {LC_TELEPHONE, "LC_TELEPHONE"},
    {LC_MEASUREMENT, "LC_MEASUREMENT"},
    {LC_IDENTIFICATION, "LC_IDENTIFICATION"},
};

constexpr Named kLimits[] = {
    {RLIMIT_AS, "AS"},           {RLIMIT_CORE, "CORE"},         {RLIMIT_CPU, "CPU"},
    {RLIMIT_DATA, "DATA"},       {RLIMIT_FSIZE, "FSIZE"},       {RLIMIT_LOCKS, "LOCKS"},
    {RLIMIT_MEMLOCK, "MEMLOCK"}, {RLIMIT_MSGQUEUE, "MSGQUEUE"}, {RLIMIT_NICE, "NICE"},
    {RLIMIT_NOFILE, "NOFILE"},   {RLIMIT_NPROC, "NPROC"},       {RLIMIT_RSS, "RSS"},
    {RLIMIT_RTPRIO, "RTPRIO"},   {RLIMIT_RTTIME, "RTTIME"},     {RLIMIT_SIGPENDING, "SIGPENDING"},
    {RLIMIT_STACK, "STACK"},
};

constexpr Named kTimers[] = {
    {ITIMER_REAL, "ITIMER_REAL"}, {ITIMER_VIRTUAL, "ITIMER_VIRTUAL"}, {ITIMER_PROF, "ITIMER_PROF"}};

// RLIM_INFINITY is a numeric constant of rlim_t, and printed as a number it would look like a real
// limit.
std::string limit_text(rlim_t v)
{
    return v == RLIM_INFINITY ? "unlimited" : std::to_string(static_cast<unsigned long long>(v));
}

// Anything other than the two special constants is an installed handler. The flags are added only
// when not zero, so a call that changes just the flags still shows as a difference.
std::string handling(const struct sigaction &sa)
{
    std::string s = sa.sa_handler == SIG_IGN   ? "ignored"
                    : sa.sa_handler == SIG_DFL ? "default"
                                               : "caught";
    if (sa.sa_flags) {
        char buf[32];
        snprintf(buf, sizeof buf, " (flags 0x%x)", static_cast<unsigned>(sa.sa_flags));
        s += buf;
    }
    return s;
}

// The link names what the descriptor refers to, such as a path or "pipe:[...]" with the pipe's own
// number, so a descriptor reopened on something else gives another text. readlink() writes no
// terminating zero, hence the length in the result.
std::string fd_target(int fd)
{
    char path[64], target[PATH_MAX];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0)
        return "closed";
    return std::string(target, static_cast<size_t>(n));
}

// The newline before the key ties the match to the start of a line, so `status` needs one in front
// of its first line as well. "Umask:\t0022" gives "0022"; a key the kernel does not list gives an
// empty text.
std::string status_field(const std::string &status, const char *key)
{
    const std::string k = std::string("\n") + key + ":";
    size_t at = status.find(k);
    if (at == std::string::npos)
        return "";
    at += k.size();
    const size_t end = status.find('\n', at);
    std::string v = status.substr(at, end - at);
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
}

// Reads to the end of the stream, since files in /proc report a size of 0. A file that cannot be
// opened gives an empty text.
std::string slurp(const char *path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

/* The children of every thread of this process ("1234 5678"). */
std::vector<long> children()
{
    // The kernel lists children under the thread that created them, so every thread's folder is
    // read. Where a "children" file is absent, the stream yields no number and nothing is added.
    std::vector<long> out;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
        for (long pid; f >> pid;)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

// The kernel ends the name with a newline, which is removed. A child that has gone by now leaves
// nothing to read and becomes "?".
std::string comm(long pid)
{
    std::string c = slurp(("/proc/" + std::to_string(pid) + "/comm").c_str());
    while (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c.empty() ? "?" : c;
}

} // namespace

std::string signal_name(int sig)
{
    // In glibc SIGRTMIN is found at run time, so real-time signals are named by their distance
    // from it. sigabbrev_np() gives "PIPE" without the "SIG", and null for a number it has no name
    // for.
    if (sig >= SIGRTMIN && sig <= SIGRTMAX)
        return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    const char *abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::set<int> ProcessState::open_fds()
{
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    // Listing the folder opens a descriptor of its own, which is closed before returning; without
    // this test it would be reported as open.
    const int own = dirfd(d);
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.' && atoi(e->d_name) != own)
            fds.insert(atoi(e->d_name));
    closedir(d);
    return fds;
}

void ProcessState::take()
{
    items_.clear();
    for (int s = 1; s < NSIG; s++) {
        struct sigaction sa;
        // The dispositions of SIGKILL and SIGSTOP cannot be changed. Numbers that sigaction()
        // refuses, such as those the C library keeps for itself, get no item.
        if (s == SIGKILL || s == SIGSTOP || sigaction(s, nullptr, &sa) != 0)
            continue;
        items_["signal " + signal_name(s)] = handling(sa);
    }
    sigset_t mask;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0) {
        std::string blocked;
        for (int s = 1; s < NSIG; s++)
            if (sigismember(&mask, s) == 1)
                blocked += (blocked.empty() ? "" : " ") + signal_name(s);
        items_["signal mask"] = blocked.empty() ? "none blocked" : blocked + " blocked";
    }
    for (const Named &t : kTimers) {
        struct itimerval v;
        if (getitimer(t.id, &v) != 0)
            continue;
        // Only armed or not is kept: the remaining time runs down between two snapshots and would
        // show as a change each time. An it_value of zero means a disarmed timer.
        const bool set = v.it_value.tv_sec || v.it_value.tv_usec;
        items_[std::string("timer ") + t.name] = set ? "armed" : "none";
    }
    /* timer_create's timers, where the kernel lists them. */
    const std::string timers = slurp("/proc/self/timers");
    // An empty text can mean no timers or no such file. Only a readable file gives an item, so "0"
    // is a real count.
    if (access("/proc/self/timers", R_OK) == 0) {
        size_t n = 0;
        for (size_t at = 0; (at = timers.find("ID:", at)) != std::string::npos; at += 3)
            n++;
        items_["POSIX timers"] = std::to_string(n);
    }
    // The added newline lets status_field() match the first line too.
    const std::string status = "\n" + slurp("/proc/self/status");
    items_["umask"] = status_field(status, "Umask");
    items_["locked memory"] = status_field(status, "VmLck");
    char cwd[PATH_MAX];
    items_["working folder"] = getcwd(cwd, sizeof cwd) ? cwd : "(none)";
    for (const Named &l : kLimits) {
        struct rlimit r;
        if (getrlimit(l.id, &r) == 0)
            items_[std::string("limit RLIMIT_") + l.name] =
                limit_text(r.rlim_cur) + " soft, " + limit_text(r.rlim_max) + " hard";
    }
    // `environ` is null after clearenv(), hence the first test. The split is at the first "=", so
    // a value may contain more of them. std::hash promises equal results only within one run of a
    // program, so these digests must not be compared between runs.
    for (char **e = environ; e && *e; e++) {
        const char *eq = strchr(*e, '=');
        const std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : *e;
        /* A digest of the value: the value itself stays out of the report. */
        items_["environment " + name] =
            std::to_string(std::hash<std::string>()(eq ? std::string(eq + 1) : ""));
    }
    for (const Named &c : kLocaleCategories) {
        const char *l = setlocale(c.id, nullptr);
        items_[std::string("locale ") + c.name] = l ? l : "(none)";
    }
    // A thread that called uselocale() no longer follows the global locale read above, so this is
    // an item of its own.
    items_["thread locale"] = uselocale(nullptr) == LC_GLOBAL_LOCALE ? "the global one" : "its own";
    for (int fd : host_fds_)
        items_["descriptor " + std::to_string(fd)] = fd_target(fd);
    // With the number in the item's name, a new child appears as a new item; one that runs another
    // program keeps its item and changes its value.
    for (long pid : children())
        items_["child process " + std::to_string(pid)] = comm(pid);
}

std::vector<ProcessState::Change> ProcessState::since(const ProcessState &earlier) const
{
    std::vector<Change> out;
    // A merge of two maps sorted by the same key order, which is why one pass is enough. From
    // {A=1, B=2} to {B=3, C=4} it gives A from "1" to "", B from "2" to "3", and C from "" to "4".
    auto a = earlier.items_.begin(), b = items_.begin();
    while (a != earlier.items_.end() || b != items_.end()) {
        // The end tests come before the comparison, so an iterator at its end is not read. A
        // smaller key on the earlier side can no longer turn up in the later map, so that item is
        // gone.
        if (b == items_.end() || (a != earlier.items_.end() && a->first < b->first)) {
            out.push_back({a->first, a->second, ""});
            ++a;
        } else if (a == earlier.items_.end() || b->first < a->first) {
            out.push_back({b->first, "", b->second});
            ++b;
        } else {
            if (a->second != b->second)
                out.push_back({a->first, a->second, b->second});
            ++a;
            ++b;
        }
    }
    return out;
}
