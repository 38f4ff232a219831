/* SPDX-License-Identifier: LGPL-3.0-or-later */
// Replay of a session written by the recording libkvtapi (session/session.h
// has the format). Each call the driver makes is held against the next
// recorded one, by name and input arguments; a call that matches gets the
// recorded answer after the recorded duration (scaled like every wait), one
// that does not ends the replay: it and every later call fail with -1, and
// the first divergence is the replay's failure, printed once on standard error
// and reported by kvtsim_replay_check.

#include "replay.h"

#include "kvtsim.h"
#include "record.h"
#include "session.h"
#include "state.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtsim {

namespace {

struct Replay {
    std::atomic<bool> active{false};
    std::mutex mu;    // everything below; never held while waiting or calling a hook
    std::string name; // the session file's name, for messages
    session::Session s;
    size_t next = 0; // index of the next record to answer
    bool started = false;
    std::string failure;
    size_t unheard_mark = 0;   // the call after which a mark found no hook, 0 for none
    int width = 0, height = 0; // of the last KT_GetImageInfo answered, the raw image's bound
    kvtsim_mark_hook hook = nullptr;
    void *hook_ctx = nullptr;
};

// Leaked on purpose, like the State: driver threads may call in at exit.
Replay &rp()
{
    static Replay *r = new Replay;
    return *r;
}

void fail_locked(const std::string &what)
{
    if (!rp().failure.empty())
        return;
    rp().failure = "kvtsim: replay " + rp().name + ": " + what;
    if (rp().unheard_mark)
        rp().failure += " (the session marks a stop after call " +
                        std::to_string(rp().unheard_mark) + ", and no host requested it)";
    std::fprintf(stderr, "%s\n", rp().failure.c_str());
}

// The bytes of a session without content: the same for the same call.
void fill_pattern(unsigned char *buf, size_t n, size_t call)
{
    for (size_t i = 0; i < n; ++i)
        buf[i] = static_cast<unsigned char>(i * 31 + call * 7);
}

void write_bytes(const session::Record &r, const std::vector<int> &args, int w, int h, size_t call,
                 const std::vector<int *> &outs, unsigned char *buf)
{
    const session::Data kind = r.call->data;
    if (!buf || kind == session::Data::None)
        return;
    // The raw image's size is the one KT_GetImageInfo reported; the BMP's the
    // one the caller passed.
    if (kind == session::Data::Bmp) {
        w = args[0];
        h = args[1];
    }
    const size_t bound = session::data_bound(kind, w, h);
    if (r.data) {
        std::memcpy(buf, r.data->data(), r.data->size() < bound ? r.data->size() : bound);
    } else if (r.ret == 0 && !r.outs.values.empty() && r.outs.values[0] && *r.outs.values[0] > 0 &&
               outs[0]) {
        const size_t len = static_cast<size_t>(*r.outs.values[0]);
        fill_pattern(buf, len < bound ? len : bound, call);
    }
}

// 0, or -1 with "PATH: ..." / "PATH:LINE: ..." in msg; a refused session
// leaves everything as it was.
int load(const char *path, std::string &msg)
{
    std::string text, why;
    if (!read_file(path, text, why)) {
        msg = std::string(path) + ": cannot read: " + why;
        return -1;
    }
    session::Session s;
    int line = 0;
    if (!session::parse(text, s, line, why)) {
        msg = std::string(path) + ":" + std::to_string(line) + ": " + why;
        return -1;
    }
    const char *slash = std::strrchr(path, '/');
    {
        std::lock_guard<std::mutex> g(rp().mu);
        rp().name = slash ? slash + 1 : path;
        rp().s = std::move(s);
        rp().next = 0;
        rp().started = false;
        rp().failure.clear();
        rp().unheard_mark = 0;
        rp().width = rp().height = 0;
        rp().active = true;
    }
    // Like a scenario, a session starts the call record afresh.
    std::lock_guard<std::mutex> g(st().mu);
    st().calls.clear();
    st().presses.clear();
    return 0;
}

// A mark with no hook to hear it (a host out of process) is remembered for
// the divergence that follows.
void run_marks(const std::vector<std::string> &marks, size_t after, kvtsim_mark_hook hook,
               void *ctx)
{
    if (marks.empty())
        return;
    if (!hook) {
        std::lock_guard<std::mutex> g(rp().mu);
        rp().unheard_mark = after;
        return;
    }
    for (const std::string &m : marks)
        hook(m.c_str(), ctx);
}

int check(std::string &msg)
{
    std::lock_guard<std::mutex> g(rp().mu);
    if (!rp().active) {
        msg = "kvtsim: no session is being replayed";
        return -1;
    }
    if (!rp().failure.empty()) {
        msg = rp().failure;
        return -1;
    }
    const auto &calls = rp().s.calls;
    if (rp().next < calls.size()) {
        const session::Record &r = calls[rp().next];
        msg = "kvtsim: replay " + rp().name + ": " + std::to_string(calls.size() - rp().next) +
              " calls left over, from call " + std::to_string(rp().next + 1) + ": recorded " +
              session::call_text(*r.call, r.args);
        return -1;
    }
    return 0;
}

// KVTSIM_REPLAY: loaded with the library; at exit a replay that failed or has
// calls left over says so.
struct EnvReplay {
    EnvReplay() { load_from_env("KVTSIM_REPLAY", load); }
    ~EnvReplay()
    {
        std::string msg;
        if (rp().active && check(msg) != 0 && msg.find(" left over") != std::string::npos)
            std::fprintf(stderr, "%s\n", msg.c_str());
    }
} env_replay;

} // namespace

bool replaying()
{
    return rp().active.load(std::memory_order_relaxed);
}

int replay_call(const char *name, std::initializer_list<int> args_in,
                std::initializer_list<int *> outs_in, unsigned char *buf)
{
    const session::Call &c = session::call(name);
    const std::vector<int> args(args_in);
    const std::vector<int *> outs(outs_in);
    session::Record r;
    std::vector<std::string> first_marks;
    bool ok = false;
    size_t n = 0;
    int w = 0, h = 0;
    kvtsim_mark_hook hook;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(rp().mu);
        Replay &p = rp();
        hook = p.hook;
        ctx = p.hook_ctx;
        if (!p.started) {
            p.started = true;
            first_marks = p.s.marks_first;
        }
        n = p.next + 1;
        const std::string driver = "driver called " + session::call_text(c, args);
        if (!p.failure.empty()) {
            // already failed: every later call fails too
        } else if (p.next >= p.s.calls.size()) {
            fail_locked("call " + std::to_string(n) +
                        ": recorded nothing (the session ends after " +
                        std::to_string(p.s.calls.size()) + " calls), " + driver);
        } else if (p.s.calls[p.next].call != &c || p.s.calls[p.next].args != args) {
            const session::Record &want = p.s.calls[p.next];
            fail_locked("call " + std::to_string(n) + ": recorded " +
                        session::call_text(*want.call, want.args) + ", " + driver);
        } else {
            r = p.s.calls[p.next++];
            ok = true;
            if (std::strcmp(name, "KT_GetImageInfo") == 0 && r.ret == 0 && r.outs.values[0] &&
                r.outs.values[1]) {
                p.width = *r.outs.values[0];
                p.height = *r.outs.values[1];
            }
            w = p.width;
            h = p.height;
        }
    }
    run_marks(first_marks, 0, hook, ctx);
    if (!ok)
        return record_call(name, args_in, -1);

    double scale;
    {
        std::lock_guard<std::mutex> g(st().mu);
        scale = st().scale;
    }
    if (r.us > 0 && scale > 0)
        std::this_thread::sleep_for(
            std::chrono::duration<double, std::micro>(double(r.us) * scale));
    for (size_t i = 0; i < outs.size() && i < r.outs.values.size(); ++i)
        if (outs[i] && r.outs.values[i])
            *outs[i] = *r.outs.values[i];
    write_bytes(r, args, w, h, n, outs, buf);
    const int rc = record_call(name, args_in, r.ret);
    run_marks(r.marks, n, hook, ctx);
    return rc;
}

void replay_end()
{
    std::lock_guard<std::mutex> g(rp().mu);
    rp().active = false;
    rp().s = session::Session();
    rp().failure.clear();
    rp().hook = nullptr;
    rp().hook_ctx = nullptr;
}

} // namespace kvtsim

using namespace kvtsim;

KVTSIM_EXPORT int kvtsim_replay_file(const char *path, char *err, size_t errlen)
{
    std::string msg;
    if (!path)
        msg = "(null): cannot read: no path";
    else if (load(path, msg) == 0)
        return 0;
    if (err && errlen)
        std::snprintf(err, errlen, "%s", msg.c_str());
    return -1;
}

KVTSIM_EXPORT int kvtsim_replay_check(char *msg, size_t len)
{
    std::string text;
    const int rc = check(text);
    if (msg && len)
        std::snprintf(msg, len, "%s", text.c_str());
    return rc;
}

KVTSIM_EXPORT void kvtsim_set_mark_hook(kvtsim_mark_hook hook, void *ctx)
{
    std::lock_guard<std::mutex> g(rp().mu);
    rp().hook = hook;
    rp().hook_ctx = ctx;
}
