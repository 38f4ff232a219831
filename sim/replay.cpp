/* SPDX-License-Identifier: LGPL-3.0-or-later */
// Replay of a session written by the recording libkvtapi (session/session.h
// has the format). Each call the driver makes is held against the next
// recorded one, by name and input arguments; a call that matches gets the
// recorded answer after the recorded duration (scaled like every wait), one
// that does not ends the replay: it and every later call fail with -1, and
// the first divergence is the replay's failure, printed once on standard error
// and reported by kvtsim_replay_check.
//
// A session is a file from anywhere, so nothing in it is taken on trust: the
// bytes a call writes stay within the buffer the caller has by the answers
// replay gave it (a session that asks for more is refused), and no recorded
// duration holds a call longer than its bound.

#include "replay.h"

#include "kvtsim.h"
#include "record.h"
#include "session.h"
#include "state.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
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
    int width = 0, height = 0; // the size replay last handed out, the raw image's bound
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

// The bytes a record writes into the caller's buffer: the recorded ones, or
// a pattern as long as a successful call reported.
size_t bytes_of(const session::Record &r)
{
    if (r.call->data == session::Data::None)
        return 0;
    if (r.data)
        return r.data->size();
    const std::optional<int> &len = r.outs.values[0];
    return r.ret == 0 && len && *len > 0 ? static_cast<size_t>(*len) : 0;
}

void write_bytes(const session::Record &r, size_t bound, size_t call, unsigned char *buf)
{
    const size_t n = std::min(bytes_of(r), bound);
    if (!buf || n == 0)
        return;
    if (r.data)
        std::memcpy(buf, r.data->data(), n);
    else
        fill_pattern(buf, n, call);
}

// A call waits in the SDK: KT_GetImage for at most its wait, any other call
// (opening the device, a template from three images) well under this.
constexpr long long kCallLimitUs = 2'000'000;

long long duration_bound_us(const session::Record &r)
{
    if (std::strcmp(r.call->name, "KT_GetImage") == 0)
        return std::max(r.args[1], 0) * 1000LL;
    return kCallLimitUs;
}

// The size a KT_GetImageInfo hands out, whatever it returned: each of its
// out-values that is given.
void note_sizes(const session::Call &c, const std::vector<std::optional<int>> &given, int &width,
                int &height)
{
    if (std::strcmp(c.name, "KT_GetImageInfo") != 0)
        return;
    if (given[0])
        width = *given[0];
    if (given[1])
        height = *given[1];
}

// A session whose bytes would overrun the buffers its own answers give the
// caller is refused at the first such call; "" when none would.
std::string overrun(const session::Session &s)
{
    int width = 0, height = 0;
    for (size_t i = 0; i < s.calls.size(); ++i) {
        const session::Record &r = s.calls[i];
        note_sizes(*r.call, r.outs.values, width, height);
        const size_t bound = session::write_bound(*r.call, r.args, width, height);
        if (bytes_of(r) <= bound)
            continue;
        std::string by = r.call->data == session::Data::Raw
                             ? "the size last reported, " + std::to_string(width) + " x " +
                                   std::to_string(height)
                         : r.call->data == session::Data::Bmp ? "its size"
                                                              : "kvtapi_sizes.h";
        return std::to_string(r.line) + ": call " + std::to_string(i + 1) + ": " +
               session::call_text(*r.call, r.args) + " writes " + std::to_string(bytes_of(r)) +
               " bytes, more than the " + std::to_string(bound) + " the caller's buffer holds by " +
               by;
    }
    return std::string();
}

// Once per session: the first call recorded for longer than its bound.
void report_long_durations(const std::string &name, const session::Session &s)
{
    size_t longer = 0;
    const session::Record *first = nullptr;
    for (const session::Record &r : s.calls)
        if (r.us > duration_bound_us(r) && longer++ == 0)
            first = &r;
    if (!first)
        return;
    std::fprintf(stderr,
                 "kvtsim: replay %s: call %zu: %s took %lld us when recorded, replayed for at most "
                 "%lld us (%zu calls recorded for longer than their bound)\n",
                 name.c_str(), static_cast<size_t>(first - s.calls.data()) + 1,
                 session::call_text(*first->call, first->args).c_str(), first->us,
                 duration_bound_us(*first), longer);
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
    why = overrun(s);
    if (!why.empty()) {
        msg = std::string(path) + ":" + why;
        return -1;
    }
    const char *slash = std::strrchr(path, '/');
    const std::string name = slash ? slash + 1 : path;
    report_long_durations(name, s);
    {
        std::lock_guard<std::mutex> g(rp().mu);
        rp().name = name;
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
    st().len_cells.clear();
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
    size_t bound = 0;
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
            // Only what this caller was handed counts: an out-value it gave no
            // pointer for did not reach it.
            std::vector<std::optional<int>> given = r.outs.values;
            for (size_t i = 0; i < given.size(); ++i)
                if (i >= outs.size() || !outs[i])
                    given[i].reset();
            note_sizes(c, given, p.width, p.height);
            bound = session::write_bound(c, args, p.width, p.height);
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
    const long long us = std::min(r.us, duration_bound_us(r));
    if (us > 0 && scale > 0)
        std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(double(us) * scale));
    // Out-values as recorded, also those of a failed call; none that was not.
    for (size_t i = 0; i < outs.size() && i < r.outs.values.size(); ++i)
        if (outs[i] && r.outs.values[i])
            *outs[i] = *r.outs.values[i];
    write_bytes(r, bound, n, buf);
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
