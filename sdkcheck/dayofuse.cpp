/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "dayofuse.h"

#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>
#include <cstddef>
#include <cstdlib>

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
/* The address space has no hard limit short of one an administrator or a
 * container sets: 10 GB more a day is a FAIL, 1 GB a warning. */
constexpr long long kVsizeBudgetKb = 10LL * 1024 * 1024;
/* PTHREAD_KEYS_MAX: past it, pthread_key_create fails, in the host's libraries too. */
constexpr long long kTlsKeyLimit = 1024;
/* Files in /dev/shm hold memory; in /tmp and the working folder, disk. */
constexpr long long kFileBudgetKb = 100 * 1024;
constexpr long long kEntryKb = 4;
/* A day's comparisons: 1,000 operations over about ten stored templates. The
 * time of one comparison after them: a FAIL from 1 s (an identify over ten
 * templates, 10 s), a warning from 100 ms. */
constexpr double kComparisonsPerDay = 10000;
constexpr double kGrowthFailMs = 1000;
constexpr double kGrowthWarnMs = 100;
constexpr int kGrowthSessions = 20;
/* What the check adds to a session's SDK calls (the worker's snapshots and
 * readings, measured at about 1 ms), the longest a day may take at the SDK's
 * pace, and the session call beyond which it is not waited for (the driver's
 * bound for answering a stop: a FAIL of its own). */
constexpr double kSessionCostMs = 2;
constexpr int kDayBudgetS = 60;
constexpr double kSessionStopMs = 2000;

constexpr char kRowMemory[] = "memory per session";
constexpr char kRowFds[] = "descriptors per session";
constexpr char kRowThreads[] = "threads per session";
constexpr char kRowMaps[] = "mappings per session";
constexpr char kRowVsize[] = "address space per session";
constexpr char kRowKeys[] = "TLS keys per session";
constexpr char kRowFiles[] = "files per session";
constexpr char kRowGrowth[] = "KT_Verify time growth";

struct Resource {
    const char *row;
    long long Usage::*field;
    const char *unit;      /* "descriptors" */
    const char *noun;      /* "open descriptors" */
    long long limit;       /* an absolute limit of the host, or 0 */
    long long budget;      /* else the growth a day may bring */
    long long warn_growth; /* projected growth in a day from which it is a warning */
    const char *what;      /* what running out does to the host */
    Separate separate;
};

constexpr Resource kResources[] = {
    {kRowMemory, &Usage::rss_kb, "KB", "resident memory", 0, kMemoryBudgetKb, kMemoryBudgetKb / 10,
     "the host service's memory grows until the machine runs short", sep::kPerSession},
    {kRowFds, &Usage::fds, "descriptors", "open descriptors", kFdLimit, 0, 1,
     "the host can no longer open its database (a verify of the enrolled finger answers no "
     "match), then dies of \"Too many open files\"",
     sep::kPerSession},
    {kRowThreads, &Usage::threads, "threads", "threads", 0, kThreadBudget, 1,
     "the host service gains a thread and its stack with every operation", sep::kPerSession},
    {kRowMaps, &Usage::maps, "mappings", "memory mappings", kMapLimit, 0, kMapLimit / 100,
     "the host service can no longer map memory and stops answering", sep::kPerSession},
    {kRowVsize, &Usage::vsize_kb, "KB", "address space", 0, kVsizeBudgetKb, kVsizeBudgetKb / 10,
     "the host service's address space grows until a limit on it (RLIMIT_AS, a container's, "
     "the kernel's overcommit) refuses its next allocation",
     sep::kPerSession},
    {kRowKeys, &Usage::tls_keys, "TLS keys", "thread-local keys in use", kTlsKeyLimit, 0, 1,
     "pthread_key_create fails from then on, in the host's libraries too: every operation "
     "fails (\"Open device failed\") until the service restarts",
     sep::kPerSession},
    {kRowFiles, &Usage::file_kb, "KB", "files in /dev/shm, /tmp and the working folder", 0,
     kFileBudgetKb, 1,
     "files pile up outside the process (in /dev/shm they hold memory) for as long as the "
     "machine runs",
     sep::kOutlives},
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
    if (rate < 0 && rate > -0.05)
        rate = 0; /* -0.0 says nothing */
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
    return std::string(res.unit) == "KB";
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

/* The keys in use: pthread_key_create gives the lowest free one. */
long long tls_keys()
{
    pthread_key_t k;
    if (pthread_key_create(&k, nullptr) != 0)
        return kTlsKeyLimit;
    pthread_key_delete(k);
    return static_cast<long long>(k);
}

/* What the process and the processes it started left in the watched
 * folders since the first reading (files.h). */
void count_files(long long &files, long long &kb)
{
    static CreatedFiles *made = new CreatedFiles(watched_folders());
    made->read(files, kb, kEntryKb);
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The growth of y per step from `from` on, from the medians of its first and
 * last quarters: a comparison slowed once by a busy machine moves neither. */
struct Growth {
    double first = 0, last = 0, per_step = 0;
};
Growth growth(const std::vector<double> &y, size_t from)
{
    Growth g;
    const size_t n = y.size() - from, q = std::max<size_t>(1, n / 4);
    g.first = median_of(std::vector<double>(y.begin() + static_cast<long>(from),
                                            y.begin() + static_cast<long>(from + q)));
    g.last = median_of(std::vector<double>(y.end() - static_cast<long>(q), y.end()));
    const double span = static_cast<double>(n - q);
    g.per_step = span > 0 ? (g.last - g.first) / span : 0;
    return g;
}

} // namespace

std::vector<std::string> watched_folders()
{
    std::vector<std::string> out;
    const char *env = getenv("KVT35_SDK_CHECK_FOLDERS");
    if (env && *env) {
        std::string all = env;
        for (size_t at = 0; at <= all.size();) {
            size_t end = all.find(':', at);
            if (end == std::string::npos)
                end = all.size();
            if (end > at)
                out.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
    out = {"/dev/shm", "/tmp"};
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) && strcmp(cwd, "/tmp") != 0 && strcmp(cwd, "/dev/shm") != 0)
        out.push_back(cwd);
    return out;
}

std::string usage_text()
{
    long long files = 0, file_kb = 0;
    count_files(files, file_kb);
    char buf[256];
    snprintf(buf, sizeof buf, "%lld %lld %lld %lld %lld %lld %lld %lld", memory_kb(), count_fds(),
             read_status("Threads"), count_maps(), read_status("VmSize"), tls_keys(), file_kb,
             files);
    return buf;
}

bool parse_usage(const std::string &text, Usage &u)
{
    return sscanf(text.c_str(), "%lld %lld %lld %lld %lld %lld %lld %lld", &u.rss_kb, &u.fds,
                  &u.threads, &u.maps, &u.vsize_kb, &u.tls_keys, &u.file_kb, &u.files) == 8 &&
           u.rss_kb >= 0 && u.fds >= 0 && u.threads >= 0 && u.maps >= 0 && u.vsize_kb >= 0 &&
           u.tls_keys >= 0 && u.file_kb >= 0 && u.files >= 0;
}

DayPlan DayOfUse::plan(int cycles, double session_ms, double slowest_ms, int wait_ms)
{
    DayPlan p;
    const double per_session_ms = session_ms + kSessionCostMs;
    if (slowest_ms > kSessionStopMs) {
        /* Already a FAIL of its own; a day at that pace is not waited for. */
        p.skip = "a session call took " + duration_text(slowest_ms) + ", a day of " + num(cycles) +
                 " sessions would take " +
                 num(static_cast<long long>(cycles * per_session_ms / 60000)) + " min";
        return p;
    }
    p.cycles = cycles;
    double planned_ms = cycles * per_session_ms + (cycles / kWaitEvery) * wait_ms;
    if (planned_ms > kDayBudgetS * 1000.0) {
        const double each = per_session_ms + static_cast<double>(wait_ms) / kWaitEvery;
        p.cycles =
            std::min(cycles, std::max(kMinCycles, static_cast<int>(kDayBudgetS * 1000.0 / each)));
        p.short_day = num(p.cycles) + " of " + num(cycles) + " sessions, at the SDK's pace";
        planned_ms = kDayBudgetS * 1000.0;
    }
    p.about_s = std::max(1, static_cast<int>((planned_ms + 999) / 1000));
    return p;
}

bool DayOfUse::ends_early(bool other_fail, std::chrono::steady_clock::duration spent,
                          std::string &why)
{
    const int n = static_cast<int>(readings_.size());
    if (n % kCheckpointCycles != 0)
        return false;
    failing_ = failed() || other_fail ? failing_ + 1 : 0;
    if (failing_ == 2)
        why = "ended at session " + num(n) + ": its wear was already a FAIL";
    else if (spent > std::chrono::seconds(2 * kDayBudgetS))
        why = "ended at session " + num(n) + ": past its time";
    else
        return false;
    return true;
}

void DayOfUse::declare(Report &r)
{
    for (const Resource &res : kResources)
        r.add(res.row,
              res.warn_growth <= 1 ? std::string("none left by a session")
                                   : "under " + amount(res, res.warn_growth) + " more in " +
                                         num(kOpsPerDay) + " operations",
              res.separate);
    r.add(kRowGrowth,
          "under " + duration_text(kGrowthWarnMs) + " after " +
              num(static_cast<long long>(kComparisonsPerDay)) + " comparisons",
          sep::kPerSession);
}

void DayOfUse::skip(Report &r, const std::string &why)
{
    for (const Resource &res : kResources)
        r.row(res.row).skip(why);
    r.row(kRowGrowth).skip(why);
}

bool DayOfUse::failed() const
{
    return readings_.size() >= static_cast<size_t>(kMinCycles) &&
           evaluate(nullptr, "") == Verdict::Fail;
}

void DayOfUse::judge(Report &r, const std::string &why_short) const
{
    if (readings_.size() < static_cast<size_t>(kMinCycles)) {
        skip(r, "fewer than " + std::to_string(kMinCycles) + " sessions made" +
                    (why_short.empty() ? "" : " (" + why_short + ")"));
        return;
    }
    evaluate(&r, why_short);
}

Verdict DayOfUse::evaluate(Report *r, const std::string &why_short) const
{
    const size_t n = readings_.size();
    const size_t judged = n - kWarmupCycles;
    const size_t window = std::min(judged, static_cast<size_t>(kCheckpointCycles));
    const size_t from_at = n - window - 1;
    const Usage &from = readings_[from_at];
    const Usage &last = readings_.back();
    const double cycles = static_cast<double>(window);
    const std::string sessions = num(static_cast<long long>(n));
    const std::string part = "sessions " + num(static_cast<long long>(from_at + 1)) + " to " +
                             sessions + " of " + sessions +
                             (why_short.empty() ? "" : " (" + why_short + ")");
    Verdict worst = Verdict::Ok;
    for (const Resource &res : kResources) {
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
                    static_cast<long long>(n) +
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
        worst = std::max(worst, v);
        if (!r)
            continue;
        if (!projection.empty())
            text += "; " + projection;
        if (res.field == &Usage::file_kb && last.files != from.files)
            text += " (" + num(last.files - from.files) + " entries over " + part + ")";
        Row &row = r->row(res.row);
        row.set_observed(text, v);
        if (v != Verdict::Ok)
            row.tell("Over " + part +
                     ", each from KT_Init to KT_Free as the host service runs one around every "
                     "operation, the process's " +
                     res.noun + " went from " + amount(res, from.*res.field) + " to " +
                     amount(res, now) + ", " + per_session(res, rate) + " a session; " +
                     projection + " (at " + num(kOpsPerDay) + " operations a day): " + res.what +
                     ". A session must give back what it takes by KT_Free");
    }
    /* How the comparison's time grows with the number of comparisons made,
     * over the day's sessions past the warm-up; a fit needs kGrowthSessions
     * of them. */
    if (judged < static_cast<size_t>(kGrowthSessions)) {
        if (r)
            r->row(kRowGrowth).skip("fewer than " + num(kGrowthSessions) + " sessions to fit");
        return worst;
    }
    const Growth fit = growth(verify_ms_, kWarmupCycles);
    const double per_call = fit.per_step;
    const double at_day = fit.last + per_call * (kComparisonsPerDay - static_cast<double>(n));
    const Verdict g = at_day >= kGrowthFailMs   ? Verdict::Fail
                      : at_day >= kGrowthWarnMs ? Verdict::Warning
                                                : Verdict::Ok;
    worst = std::max(worst, g);
    if (r) {
        char rate[64];
        /* A rate that rounds to nothing is +0.000, whichever its sign. */
        snprintf(rate, sizeof rate, "%+.3f ms a comparison",
                 per_call > -0.0005 && per_call < 0 ? 0.0 : per_call);
        Row &row = r->row(kRowGrowth);
        const std::string projected = duration_text(std::max(0.0, at_day)) +
                                      " a comparison after " +
                                      num(static_cast<long long>(kComparisonsPerDay));
        row.set_observed(std::string(rate) + "; " + projected, g);
        if (g != Verdict::Ok)
            row.tell("Over " + part + ", KT_Verify took " + duration_text(fit.first) +
                         " at first and " + duration_text(fit.last) +
                         " at the end (the medians of " + "the first and last quarters), " + rate +
                         " more with each: " + projected +
                         " (a day's comparisons), and an identify waits for each; a "
                         "comparison must take the same time however many came before",
                     "");
    }
    return worst;
}
