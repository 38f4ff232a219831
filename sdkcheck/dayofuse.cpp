/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "dayofuse.h"

#include <dirent.h>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/* The sanitizers' allocator interface (sanitizer/allocator_interface.h,
 * which not every compiler installs). */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define KVT35_SANITIZED_HEAP 1
#endif

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

/* What a day of use is taken to be, and what the host may use up in it.
 * kOpsPerDay: a machine many people log in to, unlock and sudo on (each an
 * identify, with its own KT_Init ... KT_Free). The descriptor limit is the
 * service's usual soft limit (RLIMIT_NOFILE 1024); the mapping limit the
 * kernel's default vm.max_map_count. Memory and threads have no hard limit
 * short of the machine: the budgets are what a fingerprint service may
 * reasonably gain in a day (100 MB; 256 threads, each with an 8 MB stack).
 * A FAIL when the projected growth reaches the limit within the day, a
 * warning when it reaches a tenth of the budget (for descriptors and
 * threads, which are exact, any growth at all). */
constexpr long long kOpsPerDay = 1000;
constexpr long long kFdLimit = 1024;
constexpr long long kMapLimit = 65530;
constexpr long long kMemoryBudgetKb = 100 * 1024;
constexpr long long kThreadBudget = 256;

constexpr char kRowMemory[] = "memory per session";
constexpr char kRowFds[] = "descriptors per session";
constexpr char kRowThreads[] = "threads per session";
constexpr char kRowMaps[] = "mappings per session";

struct Resource {
    const char *row;
    long long Usage::*field;
    const char *unit;      /* "descriptors" */
    const char *noun;      /* "open descriptors" */
    long long limit;       /* an absolute limit of the host, or 0 */
    long long budget;      /* else the growth a day may bring */
    long long warn_growth; /* projected growth in a day from which it is a warning */
    const char *what;      /* what running out does to the host */
};

constexpr Resource kResources[] = {
    {kRowMemory, &Usage::rss_kb, "KB", "resident memory", 0, kMemoryBudgetKb, kMemoryBudgetKb / 10,
     "the host service's memory grows until the machine runs short"},
    {kRowFds, &Usage::fds, "descriptors", "open descriptors", kFdLimit, 0, 1,
     "the host can no longer open its database (a verify of the enrolled finger answers no "
     "match), then dies of \"Too many open files\""},
    {kRowThreads, &Usage::threads, "threads", "threads", 0, kThreadBudget, 1,
     "the host service gains a thread and its stack with every operation"},
    {kRowMaps, &Usage::maps, "mappings", "memory mappings", kMapLimit, 0, kMapLimit / 100,
     "the host service can no longer map memory and stops answering"},
};

std::string num(long long v)
{
    /* 20480 as "20,480": the projections are read by people. */
    std::string s = std::to_string(v < 0 ? -v : v);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3)
        s.insert(static_cast<size_t>(i), ",");
    return (v < 0 ? "-" : "") + s;
}

std::string rate_text(double rate)
{
    char buf[32];
    snprintf(buf, sizeof buf, rate >= 10 || rate <= -10 ? "%+.0f" : "%+.1f", rate);
    return buf;
}

std::string memory_text(long long kb)
{
    char buf[32];
    if (kb >= 1024 * 1024)
        snprintf(buf, sizeof buf, "%.1f GB", kb / (1024.0 * 1024));
    else if (kb >= 1024)
        snprintf(buf, sizeof buf, "%.0f MB", kb / 1024.0);
    else
        snprintf(buf, sizeof buf, "%lld KB", kb);
    return buf;
}

bool is_memory(const Resource &res)
{
    return res.field == &Usage::rss_kb;
}

std::string per_session(const Resource &res, double rate)
{
    if (is_memory(res))
        return (rate < 0 ? "-" : "+") +
               memory_text(static_cast<long long>(rate < 0 ? -rate + 0.5 : rate + 0.5));
    return rate_text(rate) + " " + res.unit;
}

std::string amount(const Resource &res, long long v)
{
    return is_memory(res) ? memory_text(v) : num(v) + " " + res.unit;
}

long long read_status(const char *key)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long long v = -1;
    const size_t n = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, n) == 0 && line[n] == ':') {
            v = strtoll(line + n + 1, nullptr, 10);
            break;
        }
    fclose(f);
    return v;
}

long long count_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    long long n = 0;
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; /* the directory's own */
}

long long count_maps()
{
    FILE *f = fopen("/proc/self/maps", "r");
    if (!f)
        return -1;
    long long n = 0;
    int c;
    while ((c = fgetc(f)) != EOF)
        n += c == '\n';
    fclose(f);
    return n;
}

long long memory_kb()
{
#ifdef KVT35_SANITIZED_HEAP
    /* A sanitized build (the project's test builds) keeps freed memory in
     * quarantine, so its resident size grows with every allocation of every
     * call; the heap in use stands for it there. */
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return read_status("VmRSS");
#endif
}

} // namespace

std::string usage_text()
{
    char buf[128];
    snprintf(buf, sizeof buf, "%lld %lld %lld %lld", memory_kb(), count_fds(),
             read_status("Threads"), count_maps());
    return buf;
}

bool parse_usage(const std::string &text, Usage &u)
{
    return sscanf(text.c_str(), "%lld %lld %lld %lld", &u.rss_kb, &u.fds, &u.threads, &u.maps) ==
               4 &&
           u.rss_kb >= 0 && u.fds >= 0 && u.threads >= 0 && u.maps >= 0;
}

void DayOfUse::declare(Report &r)
{
    for (const Resource &res : kResources)
        r.add(res.row, res.warn_growth <= 1 ? std::string("none left by a session")
                                            : "under " + amount(res, res.warn_growth) +
                                                  " more in " + num(kOpsPerDay) + " operations");
}

void DayOfUse::skip(Report &r, const std::string &why)
{
    for (const Resource &res : kResources)
        r.row(res.row).skip(why);
}

void DayOfUse::judge(Report &r) const
{
    if (readings_.size() < static_cast<size_t>(kMinCycles)) {
        skip(r, "fewer than " + std::to_string(kMinCycles) + " sessions made");
        return;
    }
    const Usage &from = readings_[kWarmupCycles - 1];
    const Usage &last = readings_.back();
    const double cycles = static_cast<double>(readings_.size() - kWarmupCycles);
    const std::string sessions = std::to_string(readings_.size());
    for (const Resource &res : kResources) {
        Row &row = r.row(res.row);
        const long long now = last.*res.field;
        const double rate = static_cast<double>(now - from.*res.field) / cycles;
        const long long day = static_cast<long long>(rate * kOpsPerDay);
        std::string text = per_session(res, rate) + " a session";
        std::string projection;
        Verdict v = Verdict::Ok;
        if (res.limit) {
            const long long room = res.limit - now;
            if (rate > 0 && day >= room) {
                const long long at =
                    static_cast<long long>(readings_.size()) +
                    static_cast<long long>(static_cast<double>(room > 0 ? room : 0) / rate);
                projection = "the host would run out of " + std::string(res.unit) +
                             " at operation " + num(at);
                v = Verdict::Fail;
            } else if (day >= res.warn_growth) {
                projection = "after " + num(kOpsPerDay) + " operations the host would hold " +
                             amount(res, now + day);
                v = Verdict::Warning;
            }
        } else if (day >= res.warn_growth) {
            projection = "after " + num(kOpsPerDay) + " operations the host would hold " +
                         amount(res, day) + " more";
            v = day >= res.budget ? Verdict::Fail : Verdict::Warning;
        }
        if (!projection.empty())
            text += "; " + projection;
        row.set_observed(text, v);
        if (v != Verdict::Ok)
            row.tell("Over " + sessions +
                     " sessions in a row (KT_Init to KT_Free, as the host "
                     "service runs one around every operation) the process's " +
                     res.noun + " went from " + amount(res, from.*res.field) + " after session " +
                     std::to_string(kWarmupCycles) + " to " + amount(res, now) + ", " +
                     per_session(res, rate) + " a session; " + projection + " (at " +
                     num(kOpsPerDay) + " operations a day): " + res.what +
                     ". A session must give back what it takes by KT_Free");
    }
}
