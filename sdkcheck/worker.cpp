/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "worker.h"

#include "dayofuse.h"
#include "frame.h"
#include "guarded.h"
#include "prompt.h"
#include "snapshot.h"

#include <kvtapi.h>
#include <kvtapi_table.h>
#include <kvtapi_sizes.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <locale.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <type_traits>

namespace {

using Clock = std::chrono::steady_clock;

/* Slices in which the parent waits, so that Ctrl-C and the SDK's output are
 * seen while a call runs. */
constexpr int kSliceMs = 100;
/* How long a worker whose pipe closed may take to be gone. */
constexpr int kReapMs = 1000;
/* Above every descriptor the check opens. */
constexpr int kMaxFd = 1024;
/* Generations of stray processes ended after a worker, at most. */
constexpr int kStrayRounds = 8;

/* The framing is the one the driver and its worker process use. */
using kvtwire::read_full;
using kvtwire::write_full;

// Turns a waitpid status into the text that opens end_. finish() compares its beginning with "exit
// status 0 ", so the wording of the first case must not change alone.
std::string status_text(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char *what = strsignal(sig);
        return "killed by " + signal_name(sig) + (what ? std::string(" (") + what + ")" : "");
    }
    return "status " + std::to_string(status);
}

// ---------------------------------------------------------------- worker side

constexpr int kBmpArray = 10;       /* the driver hands the synthesis an array of ten */
constexpr size_t kHeaderBytes = 54; /* the BMP's file and information headers */

struct Blob {
    Guarded buf{KT_FEATURE_BYTES, "feature"};
    int len = 0;
};
// Blob sizes its buffer for a feature but also holds templates, and Verify copies up to
// KT_TEMPLATE_BYTES out of a slot that may not have been filled yet.
static_assert(KT_FEATURE_BYTES == KT_TEMPLATE_BYTES, "features and templates share one size");

double thread_cpu_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double process_cpu_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* What a call changed, into the reply: one line per item, as many as fit. */
void put_changes(const std::vector<ProcessState::Change> &changes, Reply &r)
{
    std::string text;
    for (const auto &c : changes) {
        const std::string line = c.item + "\t" + c.before + "\t" + c.after + "\n";
        if (text.size() + line.size() >= sizeof r.state)
            break;
        text += line;
    }
    snprintf(r.state, sizeof r.state, "%s", text.c_str());
}

class Server {
public:
    Server(int req, int rep) : req_(req), rep_(rep)
    {
        /* The descriptors open before the SDK is loaded are the host's. */
        before_.set_host_fds(ProcessState::open_fds());
        after_.set_host_fds(ProcessState::open_fds());
    }

    [[noreturn]] void run()
    {
        for (;;) {
            Request q;
            std::string in;
            // exit() and not _exit(): the exit handlers and static destructors of the SDK run too,
            // so a crash in them shows in the status that finish() sees.
            if (!read_full(req_, &q, sizeof q))
                exit(0); /* the check is done: end as a host process ends */
            in.resize(q.payload);
            if (q.payload && !read_full(req_, &in[0], q.payload))
                exit(0);
            Reply r = {};
            std::string out;
            serve(q, in, r, out);
            // Set last, once serve() has filled out: the parent reads exactly this many bytes
            // after the struct, and a wrong count would shift every later reply.
            r.payload = static_cast<uint32_t>(out.size());
            if (!write_full(rep_, &r, sizeof r) || !write_full(rep_, out.data(), out.size()))
                _exit(1);
        }
    }

private:
    /* The SDK call alone is timed, on a thread of its own when asked, with
     * the CPU time of the thread that made it; what it changed in the
     * process goes with the reply. */
    void timed(const Request &q, Reply &r, const std::function<int()> &call)
    {
        before_.take();
        auto run = [&] {
            const double cpu0 = thread_cpu_ms();
            r.ret = call();
            r.cpu_ms = thread_cpu_ms() - cpu0;
        };
        auto t0 = Clock::now();
        if (q.own_thread)
            std::thread(run).join();
        else
            run();
        r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        fflush(stdout); /* should the SDK have made it buffered again */
        after_.take();
        put_changes(after_.since(before_), r);
    }

    static bool slot(int i, int n) { return i >= 0 && i < n; }

    /* A write into a buffer's guard bytes: flagged, the first one named. */
    static void hit(Reply &r, Guarded &g)
    {
        std::string where;
        if (!g.overrun(where))
            return;
        if (!(r.flags & kOverrun))
            snprintf(r.overrun, sizeof r.overrun, "%s", where.c_str());
        r.flags |= kOverrun;
    }

    Guarded &bmp(int i)
    {
        const size_t want = raw_.size() + KT_BMP_HEADER_BYTES;
        if (bmp_[i].size() != want)
            bmp_[i] = Guarded(want, "BMP");
        return bmp_[i];
    }

    void load(const std::string &path, Reply &r, std::string &out)
    {
        // RTLD_NOW resolves every function while loading, so a missing dependency fails here with
        // a text from dlerror and not later in the middle of a call.
        lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib_) {
            r.ret = kNotLoaded;
            out = dlerror();
            return;
        }
        // Holds the names of the functions not found, empty when all are bound. On success the
        // reply's text becomes the path of the loaded file instead, or stays empty if dladdr
        // cannot tell.
        const std::string missing = kvtapi_bind(lib_, f_);
        r.ret = missing.empty() ? kLoaded : kMissingFunctions;
        out = missing;
        /* The file actually loaded, as the loader names it. */
        Dl_info info;
        if (missing.empty() && dladdr(reinterpret_cast<void *>(f_.Init), &info) && info.dli_fname)
            out = info.dli_fname;
    }

    void serve(const Request &q, const std::string &in, Reply &r, std::string &out)
    {
        const int32_t *a = q.a;
        if (q.op != Op::Load && q.op != Op::Idle && !lib_) {
            r.flags = kBadSlot;
            return;
        }
        switch (q.op) {
        case Op::Load:
            load(in, r, out);
            break;
        case Op::Count:
            timed(q, r, [&] { return f_.GetDeviceCount(); });
            break;
        case Op::Init:
            timed(q, r, [&] { return f_.Init(); });
            break;
        case Op::Open:
            timed(q, r, [&] { return f_.OpenDevice(a[0], &r.out[0]); });
            break;
        case Op::Info: {
            timed(q, r, [&] { return f_.GetImageInfo(&r.out[0], &r.out[1]); });
            const long long w = r.out[0], h = r.out[1];
            if (r.ret == 0 && w > 0 && h > 0 && w * h + KT_BMP_HEADER_BYTES <= INT_MAX) {
                w_ = r.out[0];
                h_ = r.out[1];
                raw_ = Guarded(static_cast<size_t>(w * h), "image");
            }
            break;
        }
        case Op::GetImage:
            r.out[0] = 0;
            timed(q, r, [&] { return f_.GetImage(a[0], a[1], raw_.data(), &r.out[0]); });
            hit(r, raw_);
            break;
        case Op::ToBmp: {
            if (!slot(a[0], kBmpSlots)) {
                r.flags = kBadSlot;
                break;
            }
            Guarded &b = bmp(a[0]);
            r.out[0] = a[1];
            timed(q, r, [&] { return f_.RawToBMP(raw_.data(), w_, h_, b.data(), &r.out[0]); });
            hit(r, raw_);
            hit(r, b);
            out.assign(reinterpret_cast<char *>(b.data()), std::min(kHeaderBytes, b.size()));
            break;
        }
        case Op::Extract: {
            if (!slot(a[0], kBmpSlots) || !slot(a[1], kFeatureSlots)) {
                r.flags = kBadSlot;
                break;
            }
            Guarded &b = bmp(a[0]);
            Blob &f = feature_[a[1]];
            f.buf = Guarded(KT_FEATURE_BYTES, "feature");
            r.out[0] = a[2];
            timed(q, r, [&] { return f_.Extract(b.data(), w_, h_, f.buf.data(), &r.out[0]); });
            f.len = r.out[0];
            hit(r, b);
            hit(r, f.buf);
            break;
        }
        case Op::Gen: {
            if (!slot(a[0], kBmpSlots) || !slot(a[1], kBmpSlots) || !slot(a[2], kBmpSlots) ||
                !slot(a[3], kTemplateSlots)) {
                r.flags = kBadSlot;
                break;
            }
            unsigned char *slots[kBmpArray] = {};
            for (int i = 0; i < 3; i++)
                slots[i] = bmp(a[i]).data();
            Blob &t = template_[a[3]];
            t.buf = Guarded(KT_TEMPLATE_BYTES, "template");
            timed(q, r, [&] {
                return f_.GenTemplateWithImage(slots, 3, w_, h_, t.buf.data(), &r.out[0]);
            });
            t.len = r.out[0];
            hit(r, t.buf);
            for (int i = 0; i < 3; i++)
                hit(r, bmp(a[i]));
            break;
        }
        case Op::Verify: {
            if (!slot(a[0], kTemplateSlots) || !slot(a[1], kFeatureSlots)) {
                r.flags = kBadSlot;
                break;
            }
            /* As the driver's search: each stored template decoded into a
             * zeroed buffer of its own, one feature buffer for all of them. */
            const Blob &stored = template_[a[0]];
            Guarded t(KT_TEMPLATE_BYTES, "template");
            const int n = std::clamp(stored.len, 0, KT_TEMPLATE_BYTES);
            std::memcpy(t.data(), stored.buf.data(), static_cast<size_t>(n));
            Guarded &f = feature_[a[1]].buf;
            const std::vector<unsigned char> t0(t.data(), t.data() + KT_TEMPLATE_BYTES);
            const std::vector<unsigned char> f0(f.data(), f.data() + KT_FEATURE_BYTES);
            timed(q, r, [&] { return f_.Verify(t.data(), f.data(), &r.out[0]); });
            if (!std::equal(f0.begin(), f0.end(), f.data()))
                r.flags |= kFeatureChanged;
            if (!std::equal(t0.begin(), t0.end(), t.data()))
                r.flags |= kTemplateChanged;
            hit(r, t);
            hit(r, f);
            break;
        }
        case Op::Close:
            timed(q, r, [&] { return f_.CloseDevice(a[0]); });
            break;
        case Op::Free:
            timed(q, r, [&] { return f_.Free(); });
            break;
        case Op::GetTemplate: {
            if (!slot(a[0], kTemplateSlots)) {
                r.flags = kBadSlot;
                break;
            }
            Blob &t = template_[a[0]];
            const int n = std::clamp(t.len, 0, KT_TEMPLATE_BYTES);
            out.assign(reinterpret_cast<char *>(t.buf.data()), static_cast<size_t>(n));
            break;
        }
        case Op::Usage:
            out = usage_text();
            break;
        case Op::Idle: {
            /* Nothing of the check runs meanwhile: what the process spends is
             * the SDK's threads'. */
            const double cpu0 = process_cpu_ms();
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(a[0]));
            r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            r.cpu_ms = process_cpu_ms() - cpu0;
            break;
        }
        case Op::PutTemplate: {
            if (!slot(a[0], kTemplateSlots) || in.size() > KT_TEMPLATE_BYTES) {
                r.flags = kBadSlot;
                break;
            }
            Blob &t = template_[a[0]];
            t.buf = Guarded(KT_TEMPLATE_BYTES, "template");
            std::memcpy(t.buf.data(), in.data(), in.size());
            t.len = static_cast<int>(in.size());
            break;
        }
        }
    }

    int req_, rep_;
    ProcessState before_, after_;
    void *lib_ = nullptr;
    KvtApiTable f_ = {};
    int w_ = 0, h_ = 0;
    Guarded raw_;
    Guarded bmp_[kBmpSlots];
    Blob feature_[kFeatureSlots];
    Blob template_[kTemplateSlots];
};

} // namespace

void worker_main(int req, int rep)
{
    /* What the SDK prints reaches the check during the call that printed it,
     * not when a buffer fills or the process ends. */
    setvbuf(stdout, nullptr, _IONBF, 0);
    /* The SDK and its vector of buffers would be too big for the stack. */
    install_guard_fault_handler(rep);
    auto *server = new Server(req, rep);
    server->run();
}

// ---------------------------------------------------------------- parent side

namespace {

/* The state the host service starts in under systemd, for the SDK to be
 * loaded into: every signal at its default but SIGPIPE, which is ignored
 * (IgnoreSIGPIPE), nothing blocked, and the locale of its environment, set
 * as the host sets it. Where that is C, C.UTF-8 stands for a host's language,
 * so that an SDK that sets the locale back to C still shows. A process the
 * SDK starts stays the worker's even when it detaches (the worker is its
 * subreaper), so that it is seen, and ended with the worker. */
void host_state()
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const char *l = setlocale(LC_ALL, "");
    if (!l || strcmp(l, "C") == 0 || strcmp(l, "POSIX") == 0)
        setlocale(LC_ALL, "C.UTF-8");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

/* The children of this process other than `except`. */
std::vector<pid_t> own_children(pid_t except)
{
    std::vector<pid_t> out;
    std::ifstream f("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (long pid; f >> pid;)
        if (pid != except)
            out.push_back(static_cast<pid_t>(pid));
    return out;
}

std::string process_comm(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string c;
    std::getline(f, c);
    return c.empty() ? "?" : c;
}

} // namespace

void Worker::end_strays()
{
    /* Orphans of the worker come to the check, its subreaper; a process that
     * one of them started comes once its parent is gone. */
    for (int round = 0; round < kStrayRounds; round++) {
        const std::vector<pid_t> left = own_children(pid_);
        if (left.empty())
            break;
        for (pid_t p : left) {
            const std::string name = std::to_string(p) + " (" + process_comm(p) + ")";
            if (std::find(strays_.begin(), strays_.end(), name) == strays_.end())
                strays_.push_back(name);
            kill(p, SIGKILL);
        }
        for (pid_t p : left)
            while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
}

Worker::~Worker()
{
    // A worker still running here was not ended by finish(); it is killed and waited for, so that
    // it does not outlive this object or stay as a zombie.
    if (alive())
        kill_now("the check ended", Ending::Interrupted);
}

void Worker::gone()
{
    pid_ = -1;
    end_strays();
    for (int *fd : {&req_, &rep_, &out_, &err_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

bool Worker::start(const WorkerEnv &env)
{
    int req[2], rep[2], out[2], err[2];
    if (pipe2(req, O_CLOEXEC) != 0 || pipe2(rep, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0) {
        why_ = std::string("cannot make the worker's pipes: ") + strerror(errno);
        return false;
    }
    fflush(nullptr);
    /* What the SDK leaves running after the worker is gone comes here. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        why_ = std::string("cannot start the worker: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        /* A group of its own: Ctrl-C at the terminal reaches the check only,
         * whatever the SDK does with SIGINT. Gone with the check. */
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        host_state();
        /* What the SDK prints goes to the check, never into its report. */
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        /* Its standard error too, read for what the C library (or a
         * sanitizer) says about the heap before it aborts the process. */
        dup2(err[1], STDERR_FILENO);
        /* Only its two ends of the pipes stay open: the check's ends must
         * close when the check closes them. */
        for (int fd = STDERR_FILENO + 1; fd < kMaxFd; fd++)
            if (fd != req[0] && fd != rep[1])
                close(fd);
        for (const auto &e : env)
            setenv(e.first.c_str(), e.second.c_str(), 1);
        worker_main(req[0], rep[1]);
    }
    setpgid(pid, pid);
    close(req[0]);
    close(rep[1]);
    close(out[1]);
    close(err[1]);
    pid_ = pid;
    req_ = req[1];
    rep_ = rep[0];
    out_ = out[0];
    err_ = err[0];
    fcntl(rep_, F_SETFL, O_NONBLOCK);
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
    return true;
}

/* What the C library and AddressSanitizer print when they find the heap
 * damaged, just before they abort. */
constexpr const char *kHeapDamage[] = {
    "malloc(): ",
    "free(): ",
    "realloc(): ",
    "double free or corruption",
    "corrupted size",
    "corrupted double",
    "malloc_consolidate(): ",
    "munmap_chunk(): ",
    "AddressSanitizer: heap-",
    "AddressSanitizer: attempting double-free",
    "AddressSanitizer: attempting free",
};
constexpr size_t kErrTail = 256; /* kept across reads: a message split between two */

void Worker::drain_stdout()
{
    char buf[4096];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) {
        if (std::find(stdout_calls_.begin(), stdout_calls_.end(), current_call_) ==
            stdout_calls_.end())
            stdout_calls_.push_back(current_call_);
        stdout_bytes_ += n;
        (void)!write(STDERR_FILENO, buf, static_cast<size_t>(n));
    }
    while (err_ >= 0 && (n = read(err_, buf, sizeof buf)) > 0) {
        (void)!write(STDERR_FILENO, buf, static_cast<size_t>(n));
        err_tail_.append(buf, static_cast<size_t>(n));
        for (const char *m : kHeapDamage)
            if (heap_call_.empty() && err_tail_.find(m) != std::string::npos)
                heap_call_ = current_call_;
        if (err_tail_.size() > kErrTail)
            err_tail_.erase(0, err_tail_.size() - kErrTail);
    }
}

// Kills the whole group first, to take along processes the SDK may have started, then the worker
// by its own number. The order after that matters: wait for the end, drain what is left in the
// pipe, and only then let gone() close it.
void Worker::kill_now(const std::string &why, Ending how)
{
    ending_ = how;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    drain_stdout();
    gone();
    why_ = why;
    end_ = "ended by the check: " + why;
}

void Worker::reap(const std::string &during, const int *status)
{
    int st = status ? *status : 0;
    pid_t got = status ? pid_ : 0;
    for (int waited = 0; !status && (got = waitpid(pid_, &st, WNOHANG)) == 0 && waited < kReapMs;
         waited += 10)
        usleep(10 * 1000);
    if (got != pid_) {
        kill_now("its pipe closed " + during + " and it did not end", Ending::Stuck);
        return;
    }
    drain_stdout();
    gone();
    ending_ = WIFSIGNALED(st) ? Ending::Signalled : Ending::Exited;
    end_ = status_text(st) + " " + during;
    why_ = "the worker ended (" + end_ + ")";
}

bool Worker::wait_reply(Reply &reply, std::string &answer, int limit_ms, const std::string &call)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    std::string got;
    size_t want = sizeof(Reply);
    for (;;) {
        if (interrupt_count() >= 2) {
            kill_now("a second Ctrl-C during " + call, Ending::Interrupted);
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill_now(call + " did not return within " + std::to_string(limit_ms) + " ms",
                     Ending::TimedOut);
            return false;
        }
        struct pollfd p[3] = {{rep_, POLLIN, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
        poll(p, 3, static_cast<int>(std::min<long long>(left, kSliceMs)));
        drain_stdout();
        char buf[4096];
        ssize_t n;
        while ((n = read(rep_, buf, std::min(sizeof buf, want - got.size()))) > 0) {
            got.append(buf, static_cast<size_t>(n));
            if (got.size() == sizeof(Reply)) {
                std::memcpy(&reply, got.data(), sizeof reply);
                want += reply.payload;
            }
            if (got.size() == want) {
                answer = got.substr(sizeof(Reply));
                if (!(reply.flags & kGuardFault))
                    return true;
                /* The call faulted on a guard page: the worker ends of it. */
                guard_fault_ = answer;
                reap("inside " + call);
                return false;
            }
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            reap("inside " + call);
            return false;
        }
        /* Ended while the pipe stays open: a process the SDK started holds
         * the pipe's other end. */
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            reap("inside " + call, &st);
            return false;
        }
    }
}

bool Worker::call(Request req, const std::string &payload, Reply &reply, std::string &answer,
                  int limit_ms, const std::string &call)
{
    if (!alive())
        return false;
    current_call_ = call;
    previous_call_ = last_call_;
    req.payload = static_cast<uint32_t>(payload.size());
    /* A worker that is gone makes the write fail (SIGPIPE is ignored by
     * the check): the reply's end of the pipe then says how it ended. */
    if (!write_full(req_, &req, sizeof req) || !write_full(req_, payload.data(), payload.size())) {
        reap("before " + call);
        return false;
    }
    bool ok = wait_reply(reply, answer, limit_ms, call);
    /* The worker's own reading of its resources, or its idle stretch, is no
     * SDK call: what ends the process after it is told after the last SDK
     * call. */
    if (req.op != Op::Usage && req.op != Op::Idle)
        last_call_ = call;
    if (req.op != Op::Load && req.op != Op::GetTemplate && req.op != Op::PutTemplate &&
        req.op != Op::Usage && req.op != Op::Idle)
        sdk_calls_++;
    return ok;
}

bool Worker::finish(int limit_ms)
{
    if (!alive())
        return end_.rfind("exit status 0 ", 0) == 0;
    close(req_);
    req_ = -1;
    const std::string after = last_call_.empty() ? "before any call" : "after " + last_call_;
    current_call_ = "the worker's exit";
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        struct pollfd p[3] = {{rep_, POLLIN, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
        poll(p, 3, kSliceMs);
        drain_stdout();
        char c;
        ssize_t n = read(rep_, &c, 1);
        int st;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            reap(after);
            break;
        }
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            reap(after, &st);
            break;
        }
        if (Clock::now() > deadline || interrupt_count() >= 2) {
            kill_now("it did not end within " + std::to_string(limit_ms) + " ms " + after,
                     interrupt_count() >= 2 ? Ending::Interrupted : Ending::TimedOut);
            break;
        }
    }
    return end_.rfind("exit status 0 ", 0) == 0;
}
