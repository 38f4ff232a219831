/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * An SDK whose KT_Init or KT_Free changes the process it shares with the host
 * (the simulator's call hook acts inside the call, before it returns, as the
 * hostile libraries of tests/sdkcheck do): after the call the driver has put
 * back what it can, and says what in one warning line right after the call.
 * The whole state the guard looks after is compared before and after the
 * operation, so a row also shows that nothing else moved; what the driver
 * leaves as the SDK made it is named in the row.
 */
#include "host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using State = std::map<std::string, std::string>;

// Gets the mask from the process status because umask() can read it only by setting a new one. The
// answer is the raw rest of the line, tab and newline included: a mask of 022 gives "\t0022\n",
// the text the second test compares with. Without the file or the line it is "unknown".
std::string umask_now()
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    std::string mask = "unknown";
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "Umask:", 6) == 0)
            mask = line + 6;
    if (f)
        fclose(f);
    return mask;
}

// Device and inode number name the open file itself, so a descriptor that was closed and put back
// on the same file compares equal, while one that now leads to another file does not.
std::string file_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "closed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Builds the key under which state_now() files a signal. The rows name their left items through it
// too, since the test matches them by exact text.
std::string signal_item(int sig)
{
    return "signal " + std::to_string(sig);
}

/* What the guard looks after, item by item, as text. */
State state_now()
{
    State s;
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction a {};
        // The dispositions of SIGKILL and SIGSTOP cannot be changed. Numbers that sigaction()
        // refuses, such as those the C library keeps for itself, get no item.
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &a) != 0)
            continue;
        char text[64];
        // The handler and its flags both count, so a handler put back with other flags would show
        // as a difference.
        snprintf(text, sizeof text, "%p %#x", reinterpret_cast<void *>(a.sa_handler), a.sa_flags);
        s[signal_item(sig)] = text;
    }
    sigset_t mask;
    sigemptyset(&mask);
    // With a null new set the call only reads the mask, whatever its first argument says.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    std::string blocked;
    for (int sig = 1; sig < NSIG; sig++)
        blocked += sigismember(&mask, sig) ? '1' : '0';
    s["signal mask"] = blocked;
    s["umask"] = umask_now();
    char cwd[4096];
    s["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "unknown";
    struct rlimit nofile {};
    getrlimit(RLIMIT_NOFILE, &nofile);
    // Only the soft limit is compared, which is the one the row below lowers.
    s["RLIMIT_NOFILE"] = std::to_string(nofile.rlim_cur);
    for (int fd = 0; fd < 3; fd++)
        s["fd " + std::to_string(fd)] = file_of(fd);
    // A null locale asks without changing. As host_state() makes LC_NUMERIC differ from the rest,
    // the answer describes the mix, and a restore that flattened the categories would not compare
    // equal.
    s["locale"] = setlocale(LC_ALL, nullptr);
    char thread_locale[32];
    snprintf(thread_locale, sizeof thread_locale, "%p", static_cast<void *>(uselocale(nullptr)));
    s["uselocale"] = thread_locale;
    // Only running or not is kept: the time left shrinks between two snapshots and would make them
    // differ on its own.
    for (int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        struct itimerval t {};
        getitimer(which, &t);
        s["timer " + std::to_string(which)] =
            t.it_value.tv_sec || t.it_value.tv_usec ? "running" : "none";
    }
    return s;
}

void on_signal(int) {}
void hosts_handler(int) {}

// The umask rows set 0 or 077, both different from this, so their change can be seen.
constexpr mode_t kHostUmask = 022;
constexpr rlim_t kHostNofile = 1024; /* the host's under systemd */
// Below kHostNofile, so that the row which sets it really lowers the limit.
constexpr int kLowNofile = 64;
constexpr int kSeconds = 30; /* no timer of a row ever fires */
// Made by the first test before its rows run. It is a global because a row's change is a plain
// function pointer, whose lambda can capture nothing.
locale_t sdk_locale;

/* The host's process as systemd starts it: SIGPIPE ignored, descriptors 0-2
 * open; handlers of its own for SIGUSR2 and SIGRTMIN+3; a locale whose
 * categories differ. */
void host_state()
{
    // open() takes the lowest free number, so with descriptor 0 closed the new file must land on
    // 0.
    if (fcntl(0, F_GETFD) < 0) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    // Clears what the row before may have left, such as its handler for SIGUSR1, before the host's
    // own three settings go on top.
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGUSR2, hosts_handler);
    signal(SIGRTMIN + 3, hosts_handler);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    umask(kHostUmask);
    ASSERT_EQ(chdir("/"), 0);
    struct rlimit nofile {};
    getrlimit(RLIMIT_NOFILE, &nofile);
    // A soft limit may not exceed the hard one: with a hard limit of 4096 this gives 1024, with
    // one of 512 it gives 512.
    nofile.rlim_cur = std::min<rlim_t>(kHostNofile, nofile.rlim_max);
    setrlimit(RLIMIT_NOFILE, &nofile);
    // LC_ALL has to come first, as it would overwrite the category set after it.
    ASSERT_TRUE(setlocale(LC_ALL, "C.UTF-8"));
    ASSERT_TRUE(setlocale(LC_NUMERIC, "C"));
    // Takes the thread off a locale object a row gave it. The first test relies on this before it
    // frees sdk_locale.
    uselocale(LC_GLOBAL_LOCALE);
    const struct itimerval none_running = {};
    for (int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        setitimer(which, &none_running, nullptr);
}

// The first field is the repeat interval and the second the time to the first expiry.
// set_timer(ITIMER_REAL, 30) would thus fire after 30 seconds and every 30 after that, unlike
// alarm(), which sets the same timer without a repeat.
void set_timer(int which, int interval_s)
{
    const struct itimerval t = {{interval_s, 0}, {kSeconds, 0}};
    setitimer(which, &t, nullptr);
}

// One change and what must be seen of it. An item in left must differ after the operation, an item
// not listed must be equal, so a row fails both when the guard does too little and when it does
// too much.
struct GuardRow {
    const char *name;
    const char *call; /* the SDK call that misbehaves: KT_Init or KT_Free */
    void (*change)();
    const char *warning;           /* the line right after the call, or null for none */
    std::vector<std::string> left; /* items that stay as the SDK made them */
};

// The rows spell out the guard's rule. Changes of signal handling alone are reported with one
// wording, and a line that holds anything else uses the process state wording, even if signals are
// in it. No warning is expected where the change is treated as the SDK's own.
const GuardRow kRows[] = {
    {.name = "a well-behaved SDK",
     .call = "KT_Init",
     .change = [] {},
     .warning = nullptr,
     .left = {}},
    {.name = "alarm_in_init",
     .call = "KT_Init",
     .change = [] { alarm(kSeconds); },
     .warning = "KT_Init 更改了服务的进程状态，已恢复: ITIMER_REAL",
     .left = {}},
    {.name = "timer_in_init",
     .call = "KT_Init",
     .change = [] { set_timer(ITIMER_REAL, kSeconds); },
     .warning = "KT_Init 更改了服务的进程状态，已恢复: ITIMER_REAL",
     .left = {}},
    {.name = "a profiling timer",
     .call = "KT_Init",
     .change = [] { set_timer(ITIMER_PROF, kSeconds); },
     .warning = "KT_Init 更改了服务的进程状态，已恢复: ITIMER_PROF",
     .left = {}},
    {.name = "an alarm whose signal the SDK catches is its own",
     .call = "KT_Init",
     .change =
         [] {
             // With a handler for SIGALRM in place the timer belongs to the SDK and both stay. In
             // the alarm_in_init row the signal has no handler, and the timer is stopped.
             signal(SIGALRM, on_signal);
             alarm(kSeconds);
         },
     .warning = nullptr,
     .left = {signal_item(SIGALRM), "timer " + std::to_string(ITIMER_REAL)}},
    {.name = "setlocale_in_init",
     .call = "KT_Init",
     .change = [] { setlocale(LC_ALL, "C"); },
     .warning = "KT_Init 更改了服务的进程状态，已恢复: locale",
     .left = {}},
    {.name = "a locale of the calling thread",
     .call = "KT_Init",
     .change = [] { uselocale(sdk_locale); },
     .warning = "KT_Init 更改了服务的进程状态，已恢复: uselocale",
     .left = {}},
    {.name = "sigpipe_default_in_init",
     .call = "KT_Init",
     .change = [] { signal(SIGPIPE, SIG_DFL); },
     .warning = "KT_Init 更改了服务的信号处理，已恢复: SIGPIPE",
     .left = {}},
    {.name = "the host's own handlers replaced or set to the default",
     .call = "KT_Init",
     .change =
         [] {
             // Both signals had a handler of the host's, so both are put back, whether the new
             // setting is another handler or the default.
             signal(SIGUSR2, on_signal);
             signal(SIGRTMIN + 3, SIG_DFL);
         },
     .warning = "KT_Init 更改了服务的信号处理，已恢复: SIGUSR2 SIGRTMIN+3",
     .left = {}},
    {.name = "the SDK's own handlers and ignores stay",
     .call = "KT_Init",
     .change =
         [] {
             signal(SIGUSR1, on_signal);
             signal(SIGWINCH, SIG_IGN);
             // The host ignores SIGPIPE, and a handler in place of that may stay. Setting it to
             // the default, as in the row sigpipe_default_in_init, is undone.
             signal(SIGPIPE, on_signal);
             signal(SIGCHLD, SIG_IGN);
         },
     .warning = nullptr,
     .left = {signal_item(SIGUSR1), signal_item(SIGWINCH), signal_item(SIGPIPE),
              signal_item(SIGCHLD)}},
    {.name = "the thread's signal mask",
     .call = "KT_Init",
     .change =
         [] {
             sigset_t term;
             sigemptyset(&term);
             sigaddset(&term, SIGTERM);
             pthread_sigmask(SIG_BLOCK, &term, nullptr);
         },
     .warning = "KT_Init 更改了服务的进程状态，已恢复: signal mask",
     .left = {}},
    {.name = "umask_in_init",
     .call = "KT_Init",
     .change = [] { umask(0); },
     .warning = "KT_Init 更改了服务的进程状态，已恢复: umask",
     .left = {}},
    {.name = "chdir_in_init",
     .call = "KT_Init",
     .change = [] { ASSERT_EQ(chdir("/tmp"), 0); },
     .warning = "KT_Init 更改了服务的进程状态，已恢复: cwd",
     .left = {}},
    {.name = "lowers_nofile_in_init",
     .call = "KT_Init",
     .change =
         [] {
             struct rlimit nofile {};
             getrlimit(RLIMIT_NOFILE, &nofile);
             // The hard limit is left as it was, so the soft one can be raised again without
             // privilege.
             nofile.rlim_cur = kLowNofile;
             setrlimit(RLIMIT_NOFILE, &nofile);
         },
     .warning = "KT_Init 更改了服务的进程状态，已恢复: RLIMIT_NOFILE",
     .left = {}},
    {.name = "closes_stdio_in_free",
     .call = "KT_Free",
     .change =
         [] {
             close(0);
             close(1);
             close(2);
         },
     .warning = "KT_Free 更改了服务的进程状态，已恢复: stdin stdout stderr",
     .left = {}},
    {.name = "standard error sent to another file",
     .call = "KT_Free",
     .change =
         [] {
             // The extra descriptor is closed again, so number 2 is the one lasting change.
             int null = open("/dev/null", O_WRONLY);
             dup2(null, 2);
             close(null);
         },
     .warning = "KT_Free 更改了服务的进程状态，已恢复: stderr",
     .left = {}},
    {.name = "several at once: one line, in a fixed order",
     .call = "KT_Init",
     .change =
         [] {
             // The changes are made in another order than the warning lists them: the timer comes
             // first here and last in the line. SIGTERM, which the host left at its default, is
             // put back from ignored, unlike SIGCHLD above.
             alarm(kSeconds);
             setlocale(LC_ALL, "C");
             signal(SIGPIPE, SIG_DFL);
             signal(SIGTERM, SIG_IGN);
             umask(077);
         },
     .warning = "KT_Init 更改了服务的进程状态，已恢复: SIGTERM SIGPIPE umask locale ITIMER_REAL",
     .left = {}},
};

TEST(ProcessGuard, PutsBackWhatAnSdkCallChanged)
{
    sdk_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    ASSERT_NE(sdk_locale, nullptr);
    for (const GuardRow &row : kRows) {
        SCOPED_TRACE(row.name);
        Host host;
        bio_dev *dev = host.dev();
        // Runs once the Host exists, so that the snapshot below already holds whatever making it
        // did to the process.
        host_state();
        const State before = state_now();
        host.clear();
        // The opening bracket ends the name, so that a longer name starting the same way does not
        // match.
        const std::string call = std::string("sdk ") + row.call + "(";
        host.after(call, 1, row.change);
        // The open and the close both run in each row, whichever of the two makes the call that
        // misbehaves.
        ASSERT_EQ(dev->ops_open(dev), 0);
        dev->ops_close(dev);
        const State after = state_now();
        /* Whatever opens a file now must not get a number of the host's log. */
        int next = open("/dev/null", O_RDONLY);
        // open() gives the lowest free number, so a 1 here would mean that standard output was
        // left closed.
        EXPECT_GE(next, 3);
        close(next);

        for (const auto &[item, value] : before) {
            const bool left = std::count(row.left.begin(), row.left.end(), item) > 0;
            // An item that should stay but is unchanged fails too, or a change that had no effect
            // would pass as one left alone.
            if (left)
                EXPECT_NE(after.at(item), value) << item << ": the row's change did not happen";
            else
                EXPECT_EQ(after.at(item), value) << item;
        }
        const Events events = host.events();
        auto at = std::find_if(events.begin(), events.end(),
                               [&](const std::string &e) { return e.rfind(call, 0) == 0; });
        ASSERT_NE(at, events.end()) << joined(events);
        const long warnings = std::count_if(events.begin(), events.end(), [](const std::string &e) {
            return e.rfind("warning ", 0) == 0;
        });
        EXPECT_EQ(warnings, row.warning ? 1 : 0) << joined(events);
        if (row.warning) {
            // The line after the call must exist before it is read. Together with the count of
            // one, this pins both the place and the number of warnings.
            ASSERT_NE(at + 1, events.end()) << joined(events);
            EXPECT_EQ(*(at + 1), std::string("warning ") + row.warning) << joined(events);
        }
    }
    // Undoes the last row and leaves sdk_locale, which must not be in use by this thread when it
    // is freed.
    host_state();
    freelocale(sdk_locale);
}

/* The other calls of the open and the close are guarded too, each naming
 * itself; an open whose KT_Init fails is guarded as well. */
struct CallRow {
    const char *name;
    const char *scenario;
    const char *call;
    // What ops_open() must return: 0, or -1 for the row whose KT_Init fails.
    int opens;
};

TEST(ProcessGuard, GuardsEachCallOfTheOpenAndTheClose)
{
    const CallRow rows[] = {
        {"KT_OpenDevice", "", "KT_OpenDevice", 0},
        {"KT_GetImageInfo", "", "KT_GetImageInfo", 0},
        {"KT_CloseDevice", "", "KT_CloseDevice", 0},
        {"a failing KT_Init", "init 5", "KT_Init", -1},
    };
    for (const CallRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        bio_dev *dev = host.dev();
        host_state();
        host.scenario(row.scenario);
        host.clear();
        // The same change in each row, so that only the name of the call differs in the warning.
        host.after(std::string("sdk ") + row.call + "(", 1, [] { umask(0); });
        EXPECT_EQ(dev->ops_open(dev), row.opens);
        // Closes after a failed open as well. The row for KT_CloseDevice needs the close for its
        // change to happen.
        dev->ops_close(dev);
        EXPECT_EQ(umask_now(), "\t0022\n");
        const Events events = host.events();
        EXPECT_TRUE(contains(events, std::string("warning ") + row.call +
                                         " 更改了服务的进程状态，已恢复: umask"))
            << joined(events);
    }
    host_state();
}

} // namespace
