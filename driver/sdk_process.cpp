/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The proxies of sdk_process.h and the SDK process behind them.
 *
 * One process per SDK session: the proxy of KT_Init starts kvt35-sdk-worker
 * (when none runs), the proxy of KT_Free ends it once the SDK has answered,
 * and a failure ends it at once. Its socket is the only descriptor the
 * driver keeps for it; nothing of it is left after KT_Free or a failure.
 * Each reply is read against what was asked: its length must be the one the
 * call writes, and it must come within the call's bound (its own wait plus a
 * margin for KT_GetImage, kCallLimitMs for the others), or the process is
 * killed. KT_GetDeviceCount (discover, outside any session and on the host's
 * hot-plug thread) gets a process of its own for its one call.
 */
#include "sdk_process.h"

#include "frame.h"
#include "sdk_wire.h"

#include <biometric_common.h>
#include <kvtapi_sizes.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

extern char **environ;

namespace {

using kvtwire::Io;
using sdkwire::Call;
using sdkwire::Reply;
using sdkwire::Request;

/* ---- bounds ---- */

/* A call that does not wait for a finger (and each batch of comparisons)
 * answers within this, or the process is killed. */
constexpr int kCallLimitMs = 5000;
/* KT_GetImage answers within its own wait and this. */
constexpr int kImageMarginMs = 1000;
/* After KT_Free's answer and the socket's close, the process exits within
 * this, or it is killed. */
constexpr int kExitLimitMs = 1000;
/* How often a wait that a stop request may end looks at the flags: a stop
 * reaches idle within a few of these. */
constexpr int kWatchSliceMs = 5;
/* The descriptor on which the worker finds its socket. */
constexpr int kWorkerFd = 3;

constexpr uint64_t ms_ns(int64_t ms)
{
    return static_cast<uint64_t>(ms) * 1000000;
}

/* ---- what may end a wait ---- */

std::atomic<const std::atomic<int> *> g_stop{nullptr};
std::atomic<const std::atomic<bool> *> g_detached{nullptr};

enum class Watch { Nothing, Stop, StopOrDetach };

const char *interruption(Watch w)
{
    const std::atomic<int> *stop = g_stop.load();
    const std::atomic<bool> *detached = g_detached.load();
    if (w != Watch::Nothing && stop && stop->load() == 1)
        return "a stop request";
    if (w == Watch::StopOrDetach && detached && detached->load())
        return "the sensor left";
    return nullptr;
}

bool interrupted(const void *ctx)
{
    return interruption(*static_cast<const Watch *>(ctx)) != nullptr;
}

/* ---- the worker program ---- */

/* Beside the SDK: at the path relative to this plug-in's own file that the
 * build compiled in, so that no environment of the host (root) can name
 * another program. */
const char *worker_path()
{
    static char path[PATH_MAX];
    static std::once_flag found;
    std::call_once(found, [] {
        Dl_info info{};
        char real[PATH_MAX];
        if (!dladdr(reinterpret_cast<void *>(&sdk_process_end), &info) || !info.dli_fname ||
            !realpath(info.dli_fname, real))
            return;
        char *slash = strrchr(real, '/');
        if (!slash)
            return;
        *slash = '\0';
        int n = snprintf(path, sizeof path, "%s/%s", real, KVT35_WORKER_REL_PATH);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path)
            path[0] = '\0';
    });
    return path[0] ? path : nullptr;
}

/* "exit status 1", "killed by SIGSEGV (Segmentation fault)". */
void describe_status(int status, char *text, size_t size)
{
    if (WIFEXITED(status)) {
        snprintf(text, size, "exit status %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char *abbrev = sigabbrev_np(sig);
        const char *what = sigdescr_np(sig);
        snprintf(text, size, "killed by SIG%s (%s)", abbrev ? abbrev : "?", what ? what : "?");
    } else {
        snprintf(text, size, "status %d", status);
    }
}

struct Session {
    pid_t pid = -1;
    int fd = -1;    /* the driver's end of the socket */
    int pidfd = -1; /* readable once the process has ended; -1 where the kernel has none */
    /* The image size of the session's last good KT_GetImageInfo: what
     * KT_GetImage's buffer holds. */
    int32_t width = 0, height = 0;

    bool alive() const { return pid > 0; }
};

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

/* Waits up to `ms` for the process to end; true when it has. */
bool wait_end(const Session &s, int ms)
{
    const int64_t deadline = kvtwire::boot_ns() + static_cast<int64_t>(ms_ns(ms));
    for (;;) {
        if (s.pidfd >= 0) {
            const int64_t left = deadline - kvtwire::boot_ns();
            if (left <= 0)
                return false;
            pollfd p{s.pidfd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>((left + 999999) / 1000000)) > 0)
                return true;
            continue;
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return true; /* someone else reaped it */
        if (info.si_pid == s.pid)
            return true;
        if (kvtwire::boot_ns() >= deadline)
            return false;
        poll(nullptr, 0, 1);
    }
}

/* Kills the process (and any it started) unless it ended, reaps it and
 * forgets the session; `status` gets its wait status, -1 when unknown. */
void end_session(Session &s, int &status)
{
    status = -1;
    if (!s.alive())
        return;
    if (!wait_end(s, 0)) {
        kill(-s.pid, SIGKILL);
        kill(s.pid, SIGKILL);
    }
    int st = 0;
    pid_t got;
    while ((got = waitpid(s.pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (got == s.pid)
        status = st;
    close_fd(s.fd);
    close_fd(s.pidfd);
    s.pid = -1;
    s.width = s.height = 0;
}

void kill_session(Session &s)
{
    int status;
    end_session(s, status);
}

bool spawn(Session &s, const char *call)
{
    const char *path = worker_path();
    if (!path) {
        bio_print_error("kvt35: cannot start the SDK process for %s: the driver's own file "
                        "is unknown\n",
                        call);
        return false;
    }
    auto refused = [path, call](int err) {
        bio_print_error("kvt35: cannot start the SDK process %s for %s: %s\n", path, call,
                        strerrordesc_np(err));
        return false;
    };
    /* posix_spawn can tell a program it cannot run only where the C library
     * sees the exec fail (qemu-user's emulated vfork hides it: the child
     * just exits 127), so a missing worker is asked for first. */
    if (access(path, X_OK) != 0)
        return refused(errno);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        bio_print_error("kvt35: cannot start the SDK process for %s: socketpair: %s\n", call,
                        strerrordesc_np(errno));
        return false;
    }
    int child = sv[1];
    int dup_error = 0;
    if (child == kWorkerFd) { /* dup2 onto itself would leave it close-on-exec */
        child = fcntl(sv[1], F_DUPFD_CLOEXEC, kWorkerFd + 1);
        dup_error = errno;
        close(sv[1]);
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
    posix_spawn_file_actions_adddup2(&fa, child, kWorkerFd);
    /* None of the host's descriptors: only the socket. */
    posix_spawn_file_actions_addclosefrom_np(&fa, kWorkerFd + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    /* A group of its own: a kill of the group ends what the SDK started too. */
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
    char *argv[] = {const_cast<char *>(path), nullptr};
    pid_t pid = -1;
    const int err = child < 0 ? dup_error : posix_spawn(&pid, path, &fa, &at, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close_fd(child);
    if (err != 0) {
        close(sv[0]);
        return refused(err);
    }
    s.pid = pid;
    s.fd = sv[0];
    s.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (s.pidfd >= 0)
        fcntl(s.pidfd, F_SETFD, FD_CLOEXEC);
    return true;
}

/* The one log line of a failed exchange; the process is gone after it. */
void failed(Session &s, const char *call, Io io, int limit_ms, Watch watch)
{
    const char *why = io == Io::Interrupted ? interruption(watch) : nullptr;
    int status;
    if (io == Io::Closed)
        wait_end(s, kExitLimitMs); /* ending: its status says how */
    end_session(s, status);
    char how[96] = "status unknown";
    if (status != -1)
        describe_status(status, how, sizeof how);
    switch (io) {
    case Io::Closed:
        bio_print_error("kvt35: the SDK process ended during %s (%s); the operation fails\n", call,
                        how);
        break;
    case Io::TimedOut:
        bio_print_error("kvt35: the SDK process did not answer %s within %d ms and was "
                        "killed; the operation fails\n",
                        call, limit_ms);
        break;
    case Io::Interrupted:
        bio_print_info("kvt35: the SDK process was ended during %s by %s\n", call,
                       why ? why : "a stop request");
        break;
    case Io::Done:
        break;
    }
}

struct Piece {
    const void *data;
    size_t bytes;
};

/* One request and its reply, whose payload must be `out_bytes` long and goes
 * into `out`. False after the process failed (logged, ended) or when no
 * process runs; `r` is then untouched. */
bool exchange(Session &s, const char *call, Request q, const Piece *in, int pieces, Reply &r,
              void *out, size_t out_bytes, int limit_ms, Watch watch = Watch::Nothing)
{
    if (!s.alive())
        return false;
    uint64_t total = 0;
    for (int i = 0; i < pieces; i++)
        total += in[i].bytes;
    if (total > sdkwire::kMaxRequestBytes) {
        kill_session(s);
        bio_print_error("kvt35: %s would send the SDK process %llu bytes, more than it takes; "
                        "the operation fails\n",
                        call, static_cast<unsigned long long>(total));
        return false;
    }
    q.payload = static_cast<uint32_t>(total);

    const int64_t deadline = kvtwire::boot_ns() + static_cast<int64_t>(ms_ns(limit_ms));
    const int slice = watch == Watch::Nothing ? limit_ms : kWatchSliceMs;
    const kvtwire::Interrupt stop{watch == Watch::Nothing ? nullptr : interrupted, &watch};
    Io io = kvtwire::write_by(s.fd, &q, sizeof q, deadline, slice, stop);
    for (int i = 0; i < pieces && io == Io::Done; i++)
        io = kvtwire::write_by(s.fd, in[i].data, in[i].bytes, deadline, slice, stop);
    Reply got{};
    if (io == Io::Done)
        io = kvtwire::read_by(s.fd, &got, sizeof got, deadline, slice, stop);
    if (io == Io::Done && got.payload != out_bytes) {
        kill_session(s);
        bio_print_error("kvt35: the SDK process answered %s with %u bytes where %zu were due "
                        "and was killed; the operation fails\n",
                        call, got.payload, out_bytes);
        return false;
    }
    if (io == Io::Done && out_bytes)
        io = kvtwire::read_by(s.fd, out, out_bytes, deadline, slice, stop);
    if (io != Io::Done) {
        failed(s, call, io, limit_ms, watch);
        return false;
    }
    r = got;
    return true;
}

/* Bytes of an image of w x h pixels, with the BMP header when `bmp`; 0 for a
 * size the driver does not use. */
size_t image_bytes(int w, int h, bool bmp)
{
    if (w <= 0 || h <= 0)
        return 0;
    const long long n = static_cast<long long>(w) * h + (bmp ? KT_BMP_HEADER_BYTES : 0);
    return n <= INT_MAX ? static_cast<size_t>(n) : 0;
}

/* ---- the session's process ---- */

std::mutex g_lock;
Session g_session;

using Lock = std::lock_guard<std::mutex>;

/* A call with no buffers: its answer, or kSdkProcessFailed. */
int simple_call(Session &s, const char *name, Request q, Reply &r)
{
    return exchange(s, name, q, nullptr, 0, r, nullptr, 0, kCallLimitMs) ? r.ret
                                                                         : kSdkProcessFailed;
}

int separate_count()
{
    Session own;
    if (!spawn(own, "KT_GetDeviceCount"))
        return kSdkProcessFailed;
    Reply r{};
    const int ret = simple_call(own, "KT_GetDeviceCount", {Call::Count, {}, 0}, r);
    close_fd(own.fd);
    if (own.alive() && !wait_end(own, kExitLimitMs))
        bio_print_error("kvt35: the SDK process did not end within %d ms after "
                        "KT_GetDeviceCount and was killed\n",
                        kExitLimitMs);
    kill_session(own);
    return ret;
}

int separate_init()
{
    const Lock lock(g_lock);
    if (!g_session.alive() && !spawn(g_session, "KT_Init"))
        return kSdkProcessFailed;
    Reply r{};
    return simple_call(g_session, "KT_Init", {Call::Init, {}, 0}, r);
}

int separate_open(int index, int *hDev)
{
    const Lock lock(g_lock);
    Reply r{};
    const int ret = simple_call(g_session, "KT_OpenDevice", {Call::Open, {index}, 0}, r);
    if (ret != kSdkProcessFailed)
        *hDev = r.out[0];
    return ret;
}

int separate_image_info(int *width, int *height)
{
    const Lock lock(g_lock);
    Reply r{};
    const int ret = simple_call(g_session, "KT_GetImageInfo", {Call::Info, {}, 0}, r);
    if (ret == kSdkProcessFailed)
        return ret;
    *width = r.out[0];
    *height = r.out[1];
    const bool usable = ret == 0 && image_bytes(r.out[0], r.out[1], true) != 0;
    g_session.width = usable ? r.out[0] : 0;
    g_session.height = usable ? r.out[1] : 0;
    return ret;
}

int separate_get_image(int hDev, int waitMs, unsigned char *raw, int *len)
{
    const Lock lock(g_lock);
    Session &s = g_session;
    const size_t bytes = image_bytes(s.width, s.height, false);
    if (!s.alive())
        return kSdkProcessFailed;
    if (bytes == 0) {
        bio_print_error("kvt35: KT_GetImage before the SDK process gave an image size; the "
                        "operation fails\n");
        return kSdkProcessFailed;
    }
    const int limit = std::clamp(waitMs, 0, INT_MAX - kImageMarginMs) + kImageMarginMs;
    Reply r{};
    const Request q{Call::GetImage, {hDev, waitMs, static_cast<int32_t>(bytes), *len}, 0};
    if (!exchange(s, "KT_GetImage", q, nullptr, 0, r, raw, bytes, limit, Watch::StopOrDetach))
        return kSdkProcessFailed;
    *len = r.out[0];
    return r.ret;
}

int separate_raw_to_bmp(unsigned char *raw, int width, int height, unsigned char *bmp, int *len)
{
    const Lock lock(g_lock);
    const size_t in = image_bytes(width, height, false), out = image_bytes(width, height, true);
    if (in == 0)
        return kSdkProcessFailed;
    const Piece piece{raw, in};
    Reply r{};
    const Request q{Call::RawToBmp, {width, height, static_cast<int32_t>(out), *len}, 0};
    if (!exchange(g_session, "KT_RawToBMP", q, &piece, 1, r, bmp, out, kCallLimitMs))
        return kSdkProcessFailed;
    *len = r.out[0];
    return r.ret;
}

int separate_extract(unsigned char *bmp, int width, int height, unsigned char *feature, int *len)
{
    const Lock lock(g_lock);
    const size_t in = image_bytes(width, height, true);
    if (in == 0)
        return kSdkProcessFailed;
    const Piece piece{bmp, in};
    Reply r{};
    const Request q{Call::Extract, {width, height, *len}, 0};
    if (!exchange(g_session, "KT_Extract", q, &piece, 1, r, feature, KT_FEATURE_BYTES,
                  kCallLimitMs))
        return kSdkProcessFailed;
    *len = r.out[0];
    return r.ret;
}

int separate_gen(unsigned char **bmps, int count, int width, int height, unsigned char *tmpl,
                 int *len)
{
    const Lock lock(g_lock);
    const size_t one = image_bytes(width, height, true);
    if (one == 0 || count < 0 || count > sdkwire::kBmpSlots)
        return kSdkProcessFailed;
    Piece pieces[sdkwire::kBmpSlots];
    for (int i = 0; i < count; i++) {
        if (!bmps[i])
            return kSdkProcessFailed;
        pieces[i] = {bmps[i], one};
    }
    Reply r{};
    const Request q{Call::Gen, {count, width, height}, 0};
    if (!exchange(g_session, "KT_GenTemplateWithImage", q, pieces, count, r, tmpl,
                  KT_TEMPLATE_BYTES, kCallLimitMs))
        return kSdkProcessFailed;
    *len = r.out[0];
    return r.ret;
}

static_assert(sizeof(int) == sizeof(int32_t), "the answers travel as int32");

void separate_verify_each(unsigned char *tmpls, int count, unsigned char *feature, int *rets,
                          bool stoppable)
{
    std::fill(rets, rets + std::max(count, 0), kSdkProcessFailed);
    if (count <= 0 || count > sdkwire::kVerifyBatch)
        return;
    const Lock lock(g_lock);
    const Piece pieces[] = {{feature, KT_FEATURE_BYTES},
                            {tmpls, static_cast<size_t>(count) * KT_TEMPLATE_BYTES}};
    Reply r{};
    const Request q{Call::VerifyEach, {count}, 0};
    exchange(g_session, "KT_Verify", q, pieces, 2, r, rets,
             static_cast<size_t>(count) * sizeof(int32_t), kCallLimitMs,
             stoppable ? Watch::Stop : Watch::Nothing);
}

int separate_close(int hDev)
{
    const Lock lock(g_lock);
    Reply r{};
    return simple_call(g_session, "KT_CloseDevice", {Call::Close, {hDev}, 0}, r);
}

/* The session ends with the SDK's release: the socket closes, the process
 * exits (or is killed after kExitLimitMs) and is reaped. */
int separate_free()
{
    const Lock lock(g_lock);
    Session &s = g_session;
    Reply r{};
    const int ret = simple_call(s, "KT_Free", {Call::Free, {}, 0}, r);
    if (!s.alive())
        return ret;
    close_fd(s.fd);
    const bool ended = wait_end(s, kExitLimitMs);
    int status;
    end_session(s, status);
    if (!ended)
        bio_print_error("kvt35: the SDK process did not end within %d ms after KT_Free and was "
                        "killed\n",
                        kExitLimitMs);
    return ret;
}

constexpr SdkCalls kSeparate = {
    separate_count,     separate_init,       separate_open,        separate_image_info,
    separate_get_image, separate_raw_to_bmp, separate_extract,     separate_gen,
    separate_close,     separate_free,       separate_verify_each, sdkwire::kVerifyBatch,
};

struct GFree {
    void operator()(void *p) const noexcept { g_free(p); }
};

} // namespace

const SdkCalls &sdk_separate_process()
{
    return kSeparate;
}

bool sdk_process_configured(const char *group, GKeyFile *conf)
{
    if (!conf || !g_key_file_has_key(conf, group, kSdkProcessKey, nullptr))
        return false;
    const std::unique_ptr<char, GFree> text(
        g_key_file_get_value(conf, group, kSdkProcessKey, nullptr));
    const char *value = text ? text.get() : "";
    if (strcmp(value, kSdkValueSeparate) == 0) {
        bio_print_info("kvt35: %s=%s: each SDK session runs in a process of its own\n",
                       kSdkProcessKey, kSdkValueSeparate);
        return true;
    }
    if (strcmp(value, kSdkValueInProcess) != 0)
        bio_print_error("kvt35: %s=%.64s is neither %s nor %s; the SDK's calls stay in "
                        "process\n",
                        kSdkProcessKey, value, kSdkValueInProcess, kSdkValueSeparate);
    return false;
}

void sdk_process_watch(const std::atomic<int> *stop, const std::atomic<bool> *detached)
{
    g_stop.store(stop);
    g_detached.store(detached);
}

void sdk_process_end()
{
    g_stop.store(nullptr);
    g_detached.store(nullptr);
    const Lock lock(g_lock);
    kill_session(g_session);
}
