/* SPDX-License-Identifier: LGPL-3.0-or-later */
// The recording libkvtapi (see kvtrec.h). Each export forwards to the real
// library and then hands one line to the writer. No lock is held while a call
// is forwarded: a KT_GetImage blocked on one thread never holds up a call on
// another. Lines are written in call order (a call's number is taken when it
// starts), so a line that is done before an earlier call returned waits in a
// small queue until that call's line is written. The library is never
// unloaded (-z nodelete, CMakeLists.txt): one instance, one session per
// process, however often a plug-in that links it is loaded and unloaded.

#pragma GCC visibility push(default)
#include "kvtapi.h"
#include "kvtapi_table.h"
#include "kvtrec.h"
#pragma GCC visibility pop

#include "session.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#ifndef KVTREC_DEFAULT_LIBRARY
#error "KVTREC_DEFAULT_LIBRARY: the path of the real libkvtapi.so when KVTREC_LIBRARY is unset"
#endif

namespace {

// What every call answers when the real library could not be loaded.
constexpr int kNoSdk = -1;

using Real = KvtApiTable;

// Set while this thread is inside a forwarded call: a call that comes back
// into the recorder from there is the real library calling one of its own
// exports (possible only where RTLD_DEEPBIND is not used, or through
// dlsym(RTLD_DEFAULT)) and goes straight back to it, unrecorded. Calls from
// the library's own threads are known by where they return to (State::
// from_inside).
thread_local bool t_inside = false;

struct Range {
    uintptr_t begin, end;
};

// The code of the loaded object that holds `addr`.
std::vector<Range> code_of(const void *addr)
{
    struct Find {
        uintptr_t addr;
        std::vector<Range> code;
    } find{reinterpret_cast<uintptr_t>(addr), {}};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            Find &f = *static_cast<Find *>(data);
            std::vector<Range> code;
            bool holds = false;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD)
                    continue;
                const Range r{info->dlpi_addr + ph.p_vaddr,
                              info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
                holds = holds || (f.addr >= r.begin && f.addr < r.end);
                if (ph.p_flags & PF_X)
                    code.push_back(r);
            }
            if (!holds)
                return 0;
            f.code = std::move(code);
            return 1;
        },
        &find);
    return find.code;
}

class State {
public:
    State();

    const Real *real() const { return loaded_ ? &real_ : nullptr; }
    // A call made from the real library's code, or from the recorder's own
    // (the library's last act, returning straight to the forwarding call).
    bool from_inside(const void *caller) const;
    bool writing() const { return writing_.load(std::memory_order_relaxed); }
    bool content() const { return content_; }
    long start() { return started_.fetch_add(1, std::memory_order_relaxed) + 1; }
    void call_done(long n, std::string line);
    int mark(const char *what);
    void flush_all();

    // Last reported by KT_GetImageInfo, whatever it returned: the raw image's bound.
    std::atomic<int> width{0}, height{0};

private:
    std::string load(const char *path);
    void open_session(const char *path, const char *library);
    void write_locked(const std::string &line);
    void report_once(const std::string &what);

    Real real_{};
    bool loaded_ = false;
    std::vector<Range> inside_; // the real library's code and the recorder's
    bool content_ = false;
    std::string session_path_;
    std::atomic<bool> writing_{false};
    std::atomic<long> started_{0};

    std::mutex mu_; // the file and the queue; never held across a forwarded call
    int fd_ = -1;
    long next_ = 1;                                  // the next call number to write
    std::map<long, std::string> done_;               // lines waiting for an earlier call
    std::map<long, std::vector<std::string>> marks_; // marks waiting for their call's line
    bool reported_ = false;
};

std::atomic<State *> g_state{nullptr};

// Made on the first call and never destroyed: driver threads may still call
// in while the process exits.
State &state()
{
    static State *s = g_state = new State;
    return *s;
}

struct FlushAtExit {
    ~FlushAtExit()
    {
        if (State *s = g_state.load())
            s->flush_all();
    }
} flush_at_exit;

State::State()
{
    const char *library = std::getenv("KVTREC_LIBRARY");
    if (!library || !*library)
        library = KVTREC_DEFAULT_LIBRARY;
    const char *content = std::getenv("KVTREC_CONTENT");
    content_ = content && std::strcmp(content, "1") == 0;
    const char *session = std::getenv("KVTREC_SESSION");
    if (!session || !*session)
        std::fprintf(
            stderr,
            "kvtrec: KVTREC_SESSION is not set: the calls are forwarded and not recorded\n");
    else
        open_session(session, library);
    // After the header: why the calls that follow all fail goes into the
    // session too.
    const std::string why = load(library);
    loaded_ = why.empty();
    if (!loaded_) {
        std::lock_guard<std::mutex> g(mu_);
        write_locked(session::load_failure_line(library, why));
    }
}

// "" when loaded, else why not (also said on standard error).
std::string State::load(const char *path)
{
    // RTLD_DEEPBIND: the real library's own references to its exports resolve
    // inside it. Without it, wherever the recorder is in the global scope (a
    // program that links libkvtapi itself, like the probe), a vendor function
    // calling another SDK export would land in the recorder. The sanitizers
    // refuse RTLD_DEEPBIND; there such calls are sent back (from_inside).
#ifdef KVTREC_NO_DEEPBIND
    const int flags = RTLD_NOW | RTLD_LOCAL;
#else
    const int flags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
    void *lib = dlopen(path, flags);
    if (!lib) {
        std::string why = dlerror();
        // The static TLS block has only a little room for libraries loaded
        // after the start; linked into the program, the same library loads.
        if (why.find("static TLS") != std::string::npos)
            why += " (a library with much initial-exec TLS: start the program with "
                   "GLIBC_TUNABLES=glibc.rtld.optional_static_tls=65536)";
        std::fprintf(stderr, "kvtrec: cannot load the SDK: %s; every call fails with %d\n",
                     why.c_str(), kNoSdk);
        return why;
    }
    Real r{};
    const std::string missing = kvtapi_bind(lib, r);
    std::string why;
    if (!missing.empty())
        why = "lacks " + missing;
    else if (r.Init == &KT_Init)
        why = "is the recorder itself: set KVTREC_LIBRARY to the real SDK";
    if (!why.empty()) {
        std::fprintf(stderr, "kvtrec: %s %s; every call fails with %d\n", path, why.c_str(),
                     kNoSdk);
        return why;
    }
    real_ = r;
    inside_ = code_of(reinterpret_cast<const void *>(r.Init));
    const std::vector<Range> own = code_of(&g_state);
    inside_.insert(inside_.end(), own.begin(), own.end());
    return why;
}

bool State::from_inside(const void *caller) const
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(caller);
    for (const Range &r : inside_)
        if (a >= r.begin && a < r.end)
            return true;
    return false;
}

// What may not be written over at the session's path: "" when the file
// there may be. The host service runs as root, so a file planted at the path
// must not make it truncate or fill another one.
std::string refusal(const struct stat &sb)
{
    if (S_ISLNK(sb.st_mode))
        return std::strerror(ELOOP);
    if (sb.st_nlink != 1 || sb.st_uid != geteuid())
        return "another user's file, or a file with more than one name";
    if (!(sb.st_mode & S_IWUSR))
        return "a file its owner may not write";
    return std::string();
}

// A descriptor closed when its owner goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(-1); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// One name in the folder `dir`, opened as a path without following a
// symbolic link: openat2 refuses one on the way as well, openat where the
// kernel has no openat2 (before 5.6, or a seccomp filter that refuses it).
int open_step(int dir, const char *name)
{
    constexpr unsigned kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    static std::atomic<bool> no_openat2{false};
    if (!no_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = kFlags;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = syscall(SYS_openat2, dir, name, &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return static_cast<int>(fd);
        no_openat2 = true;
    }
    return openat(dir, name, kFlags);
}

// Why a folder on the session's way is refused ("" when it is not): someone
// other than this process's user and root could put a link or a file of
// theirs into it, unless it is sticky and theirs can only be their own. As
// ssh checks a key's path.
std::string folder_refusal(const struct stat &sb)
{
    if (sb.st_uid != geteuid() && sb.st_uid != 0)
        return "another user's folder";
    if ((sb.st_mode & (S_IWGRP | S_IWOTH)) && !(sb.st_mode & S_ISVTX))
        return "a folder its group or other users may write";
    return std::string();
}

// The folder of `path`, opened from "/" one name at a time, each folder on
// the way checked; the file's own name in `name`. -1 and why (naming the
// folder) when a folder is refused or cannot be opened. A relative path is
// taken from the working folder, whose own way is checked alike.
int open_folder(const std::string &path, std::string &name, std::string &why)
{
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            why = std::string("the working folder: ") + std::strerror(errno);
            return -1;
        }
        full = std::string(cwd) + "/" + full;
    }
    const size_t slash = full.rfind('/');
    name = full.substr(slash + 1);
    if (name.empty()) {
        why = "a folder, not a file";
        return -1;
    }
    Fd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string shown = "/";
    for (size_t at = 1;;) {
        struct stat sb;
        if (dir.get() < 0 || fstat(dir.get(), &sb) != 0) {
            why = shown + ": " + std::strerror(errno);
            return -1;
        }
        if (!(why = folder_refusal(sb)).empty()) {
            why = shown + ": " + why;
            return -1;
        }
        if (at > slash)
            return dir.release();
        const size_t end = full.find('/', at);
        const std::string step = full.substr(at, end - at);
        at = end + 1;
        if (step.empty() || step == ".")
            continue;
        shown += (shown.size() > 1 ? "/" : "") + step;
        const int next = open_step(dir.get(), step.c_str());
        if (next < 0) {
            const int err = errno;
            struct stat lsb;
            const bool link = (err == ELOOP || err == ENOTDIR) &&
                              fstatat(dir.get(), step.c_str(), &lsb, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(lsb.st_mode);
            why = shown + ": " + (link ? "a symbolic link, not followed" : std::strerror(err));
            return -1;
        }
        dir.reset(next);
    }
}

// A new file of mode 0600 in `dir` under a name of its own, `name` and a
// random suffix (mkostemp, but within a folder descriptor).
int create_fresh(int dir, const std::string &name, std::string &fresh)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char r[8];
        if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
            return -1;
        fresh = name + ".";
        for (unsigned char b : r)
            fresh += kLetters[b % (sizeof kLetters - 1)];
        const int fd =
            openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Content sessions hold biometric data: a new file of mode 0600, created
// under a name of its own and then renamed into place, so that no descriptor
// opened before (on a file that was there) can read a byte of it. Only a
// regular file is replaced: the path may name a device.
int open_content(int dir, const std::string &name, std::string &why)
{
    struct stat sb;
    if (fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        why = S_ISREG(sb.st_mode) || S_ISLNK(sb.st_mode) ? refusal(sb) : "not a regular file";
        if (!why.empty())
            return -1;
    } else if (errno != ENOENT) {
        why = std::strerror(errno);
        return -1;
    }
    std::string fresh;
    Fd fd(create_fresh(dir, name, fresh));
    if (fd.get() < 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (renameat(dir, fresh.c_str(), dir, name.c_str()) != 0) {
        why = std::strerror(errno);
        unlinkat(dir, fresh.c_str(), 0);
        return -1;
    }
    return fd.release();
}

// The open refuses a symbolic link (and, non-blocking, a FIFO nobody reads);
// what it opened is checked before anything is written.
int open_plain(int dir, const std::string &name, std::string &why)
{
    Fd fd(
        openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    struct stat sb;
    if (fd.get() < 0 || fstat(fd.get(), &sb) != 0)
        why = std::strerror(errno);
    else if ((why = refusal(sb)).empty() && S_ISREG(sb.st_mode) && ftruncate(fd.get(), 0) != 0)
        why = std::strerror(errno);
    return why.empty() ? fd.release() : -1;
}

void State::open_session(const char *path, const char *library)
{
    std::string p;
    for (const char *c = path; *c; ++c) {
        if (c[0] == '%' && c[1] == 'p') {
            p += std::to_string(getpid());
            ++c;
        } else {
            p += *c;
        }
    }
    session_path_ = p;
    std::string name, why;
    const Fd dir(open_folder(p, name, why));
    if (dir.get() >= 0)
        fd_ = content_ ? open_content(dir.get(), name, why) : open_plain(dir.get(), name, why);
    if (fd_ < 0) {
        report_once(why);
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    write_locked(session::header_line(content_, library));
    writing_ = fd_ >= 0;
}

void State::report_once(const std::string &what)
{
    if (reported_)
        return;
    reported_ = true;
    std::fprintf(
        stderr,
        "kvtrec: %s: cannot write the session: %s; the calls are forwarded and not recorded\n",
        session_path_.c_str(), what.c_str());
}

void State::write_locked(const std::string &line)
{
    if (fd_ < 0)
        return;
    std::string text = line + "\n";
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = write(fd_, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            report_once(n < 0 ? std::strerror(errno) : "nothing written");
            close(fd_);
            fd_ = -1;
            writing_ = false;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

void State::call_done(long n, std::string line)
{
    std::lock_guard<std::mutex> g(mu_);
    done_.emplace(n, std::move(line));
    while (!done_.empty() && done_.begin()->first == next_) {
        write_locked(done_.begin()->second);
        done_.erase(done_.begin());
        auto m = marks_.find(next_);
        if (m != marks_.end()) {
            for (const std::string &line_m : m->second)
                write_locked(line_m);
            marks_.erase(m);
        }
        ++next_;
    }
}

int State::mark(const char *what)
{
    if (!what || std::strcmp(what, "stop") != 0 || !writing())
        return -1;
    // Under the lock no call can be written, so the calls started by now are
    // exactly those the mark must follow.
    std::lock_guard<std::mutex> g(mu_);
    const long after = started_.load();
    std::string line = session::mark_line(what, after);
    if (after < next_)
        write_locked(line);
    else
        marks_[after].push_back(std::move(line));
    return 0;
}

// At exit: what still waits for a call that never returned is written as it is.
void State::flush_all()
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto &d : done_) {
        write_locked(d.second);
        auto m = marks_.find(d.first);
        if (m != marks_.end())
            for (const std::string &line : m->second)
                write_locked(line);
    }
    done_.clear();
    marks_.clear();
}

// Forwards `fwd` and records it. `after(ret, outs, data, len)` reads the
// out-values and, for a content session, the bytes written.
// `caller`: where the call returns to. Without the real library every call
// fails with kNoSdk, recorded like any answer.
template <typename Fwd, typename After>
int recorded(const void *caller, const session::Call &c, std::vector<int> args, Fwd fwd,
             After after)
{
    State &s = state();
    if (s.real() && (t_inside || s.from_inside(caller)))
        return fwd(*s.real());
    const long n = s.start();
    t_inside = true;
    const auto t0 = std::chrono::steady_clock::now();
    const int ret = s.real() ? fwd(*s.real()) : kNoSdk;
    const auto t1 = std::chrono::steady_clock::now();
    t_inside = false;
    if (s.writing()) {
        session::Outs outs;
        const unsigned char *data = nullptr;
        size_t len = 0;
        after(ret, outs, data, len);
        if (!s.content())
            data = nullptr;
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
        s.call_done(n, session::call_line(n, c, args, ret, outs, us, data, len));
    }
    return ret;
}

void no_outs(int, session::Outs &, const unsigned char *&, size_t &) {}

std::optional<int> value_of(const int *p)
{
    return p ? std::optional<int>(*p) : std::nullopt;
}

// The bytes a successful call wrote: as many as it reported, within the bound
// of the caller's buffer.
void bytes_of(int ret, const unsigned char *buf, const int *len, size_t bound,
              const unsigned char *&data, size_t &n)
{
    if (ret != 0 || !buf || !len || *len <= 0)
        return;
    data = buf;
    n = static_cast<size_t>(*len) < bound ? static_cast<size_t>(*len) : bound;
}

} // namespace

extern "C" {

int KT_GetDeviceCount(void)
{
    static const session::Call &c = session::call("KT_GetDeviceCount");
    return recorded(
        __builtin_return_address(0), c, {}, [](const Real &r) { return r.GetDeviceCount(); },
        no_outs);
}

int KT_Init(void)
{
    static const session::Call &c = session::call("KT_Init");
    return recorded(
        __builtin_return_address(0), c, {}, [](const Real &r) { return r.Init(); }, no_outs);
}

int KT_OpenDevice(int index, int *hDev)
{
    static const session::Call &c = session::call("KT_OpenDevice");
    return recorded(
        __builtin_return_address(0), c, {index},
        [&](const Real &r) { return r.OpenDevice(index, hDev); },
        [&](int, session::Outs &o, const unsigned char *&, size_t &) {
            o.values = {value_of(hDev)};
        });
}

int KT_GetImageInfo(int *width, int *height)
{
    static const session::Call &c = session::call("KT_GetImageInfo");
    return recorded(
        __builtin_return_address(0), c, {},
        [&](const Real &r) { return r.GetImageInfo(width, height); },
        [&](int, session::Outs &o, const unsigned char *&, size_t &) {
            o.values = {value_of(width), value_of(height)};
            // The caller may keep what a failed call wrote, and size its
            // image buffer by it.
            if (width)
                state().width = *width;
            if (height)
                state().height = *height;
        });
}

int KT_GetImage(int hDev, int waitMs, unsigned char *raw, int *len)
{
    static const session::Call &c = session::call("KT_GetImage");
    return recorded(
        __builtin_return_address(0), c, {hDev, waitMs},
        [&](const Real &r) { return r.GetImage(hDev, waitMs, raw, len); },
        [&](int ret, session::Outs &o, const unsigned char *&data, size_t &n) {
            o.values = {value_of(len)};
            bytes_of(ret, raw, len, session::write_bound(c, {}, state().width, state().height),
                     data, n);
        });
}

int KT_RawToBMP(unsigned char *raw, int width, int height, unsigned char *bmp, int *len)
{
    static const session::Call &c = session::call("KT_RawToBMP");
    return recorded(
        __builtin_return_address(0), c, {width, height},
        [&](const Real &r) { return r.RawToBMP(raw, width, height, bmp, len); },
        [&](int ret, session::Outs &o, const unsigned char *&data, size_t &n) {
            o.values = {value_of(len)};
            bytes_of(ret, bmp, len, session::data_bound(session::Data::Bmp, width, height), data,
                     n);
        });
}

int KT_Extract(unsigned char *bmp, int width, int height, unsigned char *feature, int *len)
{
    static const session::Call &c = session::call("KT_Extract");
    return recorded(
        __builtin_return_address(0), c, {width, height},
        [&](const Real &r) { return r.Extract(bmp, width, height, feature, len); },
        [&](int ret, session::Outs &o, const unsigned char *&data, size_t &n) {
            o.values = {value_of(len)};
            bytes_of(ret, feature, len, session::data_bound(session::Data::Feature, width, height),
                     data, n);
        });
}

int KT_GenTemplateWithImage(unsigned char **bmps, int count, int width, int height,
                            unsigned char *tmpl, int *len)
{
    static const session::Call &c = session::call("KT_GenTemplateWithImage");
    return recorded(
        __builtin_return_address(0), c, {count, width, height},
        [&](const Real &r) {
            return r.GenTemplateWithImage(bmps, count, width, height, tmpl, len);
        },
        [&](int ret, session::Outs &o, const unsigned char *&data, size_t &n) {
            o.values = {value_of(len)};
            bytes_of(ret, tmpl, len, session::data_bound(session::Data::Template, width, height),
                     data, n);
        });
}

int KT_Verify(unsigned char *tmpl, unsigned char *feature, int *score)
{
    static const session::Call &c = session::call("KT_Verify");
    return recorded(
        __builtin_return_address(0), c, {},
        [&](const Real &r) { return r.Verify(tmpl, feature, score); },
        [&](int, session::Outs &o, const unsigned char *&, size_t &) {
            o.values = {value_of(score)};
        });
}

int KT_CloseDevice(int hDev)
{
    static const session::Call &c = session::call("KT_CloseDevice");
    return recorded(
        __builtin_return_address(0), c, {hDev}, [&](const Real &r) { return r.CloseDevice(hDev); },
        no_outs);
}

int KT_Free(void)
{
    static const session::Call &c = session::call("KT_Free");
    return recorded(
        __builtin_return_address(0), c, {}, [](const Real &r) { return r.Free(); }, no_outs);
}

int kvtrec_mark(const char *mark)
{
    return state().mark(mark);
}

} // extern "C"
