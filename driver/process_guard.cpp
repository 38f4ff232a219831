/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * What an SDK call may leave changed in the host's process, and what the
 * driver puts back after it. Each item costs a few system calls (about two
 * hundred in all, most of them the signals' dispositions): a guarded call
 * costs about 50 microseconds (48 measured on an x86-64 desktop core), so the
 * guard is for the five calls of the open and the close, once per operation,
 * not for the captures' polls or the comparisons of a search.
 *
 *   signals      The host's own stop and reload signals (SIGTERM, SIGINT,
 *                SIGHUP, SIGQUIT) whatever the SDK made of them: with one
 *                ignored or caught, a service manager's stop waits for its
 *                kill timeout. Any other signal the SDK set to its default
 *                (SIGPIPE: under systemd the host ignores it, and with the
 *                default a log reader that goes away kills the host at its
 *                next line), and any signal for which the host had a handler
 *                of its own. Left as the SDK made them: a handler of the SDK's
 *                own or an ignore where the host had none (it may raise the
 *                signal for itself, or guard its own writes), and SIGCHLD set
 *                to its default (what the SDK needs to wait for its children).
 *   signal mask  of the calling thread, which is the host's.
 *   umask        (read from /proc/self/status: umask() itself can only be
 *                read by changing it, which other threads would see).
 *   working folder
 *   RLIMIT_NOFILE  a soft limit lowered is raised back, as far as the hard
 *                limit lets it.
 *   stdin, stdout, stderr  the host's log is standard output and error. One
 *                the call closed or sent to another file is put back onto the
 *                file it had, from a copy made before the call; closed with no
 *                copy to hand (no descriptor left), onto /dev/null, so that
 *                the next file opened does not become the host's log. (A
 *                thread of the host that opens a file while the SDK has one
 *                of them closed gets that number: nothing can tell its file
 *                from the SDK's.)
 *   locale       every category of the global locale, and the calling
 *                thread's own (uselocale): the host's and the driver's texts
 *                are translated by it.
 *   timers       ITIMER_REAL (alarm), ITIMER_VIRTUAL and ITIMER_PROF that ran
 *                none before the call and run one now, whose signal has its
 *                default action, that is ends the host: cancelled. One whose
 *                signal the SDK catches is its own and goes on.
 * Anything else (the environment, the other limits, descriptors above 2,
 * threads) is left: the driver cannot tell the SDK's need from a fault, and
 * kvt35-sdk-check reports it.
 */
#include "process_guard.h"

#include <biometric_common.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

/* The host's stop and reload signals, in the order the log names them. */
constexpr int kHostSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

constexpr char kSignalsPutBack[] = "%s 更改了服务的信号处理，已恢复:%s\n";
constexpr char kStatePutBack[] = "%s 更改了服务的进程状态，已恢复:%s\n";

constexpr const char *kStdioNames[] = {"stdin", "stdout", "stderr"};

struct Timer {
    int which;
    int signal;
    const char *name;
};
constexpr Timer kTimers[] = {
    {ITIMER_REAL, SIGALRM, "ITIMER_REAL"},
    {ITIMER_VIRTUAL, SIGVTALRM, "ITIMER_VIRTUAL"},
    {ITIMER_PROF, SIGPROF, "ITIMER_PROF"},
};

bool is_host_signal(int sig)
{
    for (int s : kHostSignals)
        if (s == sig)
            return true;
    return false;
}

bool same_disposition(const struct sigaction &a, const struct sigaction &b)
{
    /* sa_handler and sa_sigaction share their storage; SA_SIGINFO says which
     * one the kernel calls. */
    return reinterpret_cast<void *>(a.sa_handler) == reinterpret_cast<void *>(b.sa_handler) &&
           a.sa_flags == b.sa_flags;
}

bool is_handler(const struct sigaction &a)
{
    return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

/* Whether the disposition `now` of `sig`, which differs from the host's
 * `before`, goes back (see the table above). */
bool puts_back(int sig, const struct sigaction &before, const struct sigaction &now)
{
    if (is_host_signal(sig) || is_handler(before))
        return true;
    return now.sa_handler == SIG_DFL && sig != SIGCHLD;
}

bool timer_runs(const struct itimerval &t)
{
    return t.it_value.tv_sec != 0 || t.it_value.tv_usec != 0;
}

/* The names of what was put back, space-separated, each with a space before
 * it; a name that does not fit is left out (there is room for every signal). */
class Names {
public:
    void add(const char *name)
    {
        size_t n = strlen(name);
        if (used_ + 1 + n >= sizeof text_)
            return;
        text_[used_++] = ' ';
        memcpy(text_ + used_, name, n + 1);
        used_ += n;
    }
    void add_signal(int sig)
    {
        char name[24];
        const char *abbrev = sigabbrev_np(sig);
        if (abbrev)
            snprintf(name, sizeof name, "SIG%s", abbrev);
        else
            snprintf(name, sizeof name, "SIGRTMIN+%d", sig - SIGRTMIN);
        add(name);
    }
    bool empty() const { return used_ == 0; }
    const char *text() const { return text_; }

private:
    char text_[1024] = "";
    size_t used_ = 0;
};

/* The umask from the kernel's account of the process, without changing it. */
bool read_umask(mode_t *mask)
{
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char *line = strstr(text, "\nUmask:");
    if (!line)
        return false;
    char *end = nullptr;
    unsigned long value = strtoul(line + strlen("\nUmask:"), &end, 8);
    if (end == line + strlen("\nUmask:") || value > 0777)
        return false;
    *mask = static_cast<mode_t>(value);
    return true;
}

bool same_file(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

/* Puts descriptor `fd` back onto the file of `copy` (or /dev/null when there
 * is no copy), with its close-on-exec flag as it was. */
bool reopen(int fd, int copy, int flags)
{
    int from = copy;
    if (from < 0) {
        from = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (from < 0)
            return false;
    }
    int ret = from == fd ? fd : dup2(from, fd);
    if (from != copy && from != fd)
        close(from);
    if (ret < 0)
        return false;
    fcntl(fd, F_SETFD, flags);
    return true;
}

} // namespace

ProcessGuard::ProcessGuard() : done_(false)
{
    /* Descriptors first: while one of 0-2 is closed, whatever this opens
     * would take its number. */
    take_descriptors();
    take_signals();
    umask_known_ = read_umask(&umask_);
    cwd_known_ = getcwd(cwd_, sizeof cwd_) != nullptr;
    nofile_known_ = getrlimit(RLIMIT_NOFILE, &nofile_) == 0;
    const char *locale = setlocale(LC_ALL, nullptr);
    locale_known_ = locale && strlen(locale) < sizeof locale_;
    if (locale_known_)
        strcpy(locale_, locale);
    thread_locale_ = uselocale(static_cast<locale_t>(0));
    for (int i = 0; i < kTimerCount; i++)
        if (getitimer(kTimers[i].which, &timer_[i]) != 0)
            timer_[i] = {{1, 0}, {1, 0}}; /* unknown: taken as running */
}

void ProcessGuard::take_signals()
{
    for (int sig = 1; sig < NSIG; sig++)
        disposition_known_[sig] =
            sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &disposition_[sig]) == 0;
    sigemptyset(&mask_);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
}

void ProcessGuard::take_descriptors()
{
    for (int fd = 0; fd < kStdioCount; fd++) {
        stdio_flags_[fd] = fcntl(fd, F_GETFD);
        stdio_open_[fd] = stdio_flags_[fd] >= 0;
        stdio_copy_[fd] = stdio_open_[fd] ? fcntl(fd, F_DUPFD_CLOEXEC, kStdioCount) : -1;
    }
}

ProcessGuard::~ProcessGuard()
{
    for (int copy : stdio_copy_)
        if (copy >= 0)
            close(copy);
}

void ProcessGuard::put_back(const char *call)
{
    if (done_)
        return;
    done_ = true;
    Names names;
    bool only_signals = true;
    auto other = [&](const char *name) {
        names.add(name);
        only_signals = false;
    };

    /* Descriptors first, so that nothing below opens a file onto one of them. */
    for (int fd = 0; fd < kStdioCount; fd++) {
        if (!stdio_open_[fd])
            continue;
        bool open_now = fcntl(fd, F_GETFD) >= 0;
        if (open_now && (stdio_copy_[fd] < 0 || same_file(fd, stdio_copy_[fd])))
            continue;
        if (reopen(fd, stdio_copy_[fd], stdio_flags_[fd]))
            other(kStdioNames[fd]);
    }

    /* The host's signals first, in their order, then the others by number. */
    auto signal_back = [&](int sig) {
        struct sigaction now;
        if (!disposition_known_[sig] || sigaction(sig, nullptr, &now) != 0)
            return;
        if (same_disposition(disposition_[sig], now) || !puts_back(sig, disposition_[sig], now))
            return;
        if (sigaction(sig, &disposition_[sig], nullptr) == 0)
            names.add_signal(sig);
    };
    for (int sig : kHostSignals)
        signal_back(sig);
    for (int sig = 1; sig < NSIG; sig++)
        if (!is_host_signal(sig))
            signal_back(sig);

    sigset_t mask;
    sigemptyset(&mask);
    if (pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0) {
        bool same = true;
        for (int sig = 1; sig < NSIG && same; sig++)
            same = sigismember(&mask, sig) == sigismember(&mask_, sig);
        if (!same && pthread_sigmask(SIG_SETMASK, &mask_, nullptr) == 0)
            other("signal mask");
    }

    mode_t mask_now;
    if (umask_known_ && read_umask(&mask_now) && mask_now != umask_) {
        umask(umask_);
        other("umask");
    }

    char cwd[PATH_MAX];
    if (cwd_known_ && (!getcwd(cwd, sizeof cwd) || strcmp(cwd, cwd_) != 0) && chdir(cwd_) == 0)
        other("cwd");

    struct rlimit nofile;
    if (nofile_known_ && getrlimit(RLIMIT_NOFILE, &nofile) == 0 &&
        nofile.rlim_cur != RLIM_INFINITY &&
        (nofile_.rlim_cur == RLIM_INFINITY || nofile.rlim_cur < nofile_.rlim_cur)) {
        rlim_t soft = nofile_.rlim_cur;
        if (nofile.rlim_max != RLIM_INFINITY && (soft == RLIM_INFINITY || soft > nofile.rlim_max))
            soft = nofile.rlim_max;
        if (soft != nofile.rlim_cur) {
            struct rlimit raised = {soft, nofile.rlim_max};
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
                other("RLIMIT_NOFILE");
        }
    }

    const char *locale = setlocale(LC_ALL, nullptr);
    if (locale_known_ && (!locale || strcmp(locale, locale_) != 0) && setlocale(LC_ALL, locale_))
        other("locale");
    if (uselocale(static_cast<locale_t>(0)) != thread_locale_) {
        uselocale(thread_locale_);
        other("uselocale");
    }

    for (int i = 0; i < kTimerCount; i++) {
        struct itimerval now;
        if (timer_runs(timer_[i]) || getitimer(kTimers[i].which, &now) != 0 || !timer_runs(now))
            continue;
        struct sigaction action;
        if (sigaction(kTimers[i].signal, nullptr, &action) != 0 || action.sa_handler != SIG_DFL)
            continue;
        const struct itimerval none = {};
        if (setitimer(kTimers[i].which, &none, nullptr) == 0)
            other(kTimers[i].name);
    }

    if (names.empty())
        return;
    if (only_signals)
        bio_print_warning(kSignalsPutBack, call, names.text());
    else
        bio_print_warning(kStatePutBack, call, names.text());
}
