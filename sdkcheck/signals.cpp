/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "signals.h"

#include <cstring>

namespace {

/* What each of the host's signals does for the service, as a sentence's
 * end: "With SIGTERM ignored, <this>". In the order they matter in. */
struct HostSignal {
    // Must equal the first word of a change as the worker writes it, since host_signal() compares
    // the two exactly.
    const char *name;
    const char *effect;
};
// fill() uses a signal's position here as its index into the collected sentences, so this order is
// also the order in which the vendor reads them.
constexpr HostSignal kHostSignals[] = {
    {"SIGTERM", "the host service is no longer stopped by its service manager: every stop or "
                "restart waits for the kill timeout"},
    {"SIGINT", "the host service no longer ends on SIGINT (Ctrl-C where it runs at a terminal)"},
    {"SIGHUP", "the host service no longer ends on SIGHUP (its terminal or session gone)"},
    {"SIGQUIT", "the host service no longer ends on SIGQUIT, which also leaves no core dump of a "
                "hung service"},
    {"SIGPIPE", "the host service, which its service manager starts with SIGPIPE ignored and its "
                "log a stream, dies of SIGPIPE (exit 141) at its next log line once the log's "
                "reader has gone away"},
};

constexpr char kDriverOnInit[] =
    "The driver puts the host's signals back (SIGTERM, SIGINT, SIGHUP and SIGQUIT, and a signal "
    "set back to its default, SIGPIPE among them) right after each SDK call of its open and "
    "close, and logs which; a change made by any other call stays in the host.";

// "SIGINT ignored" is looked up as "SIGINT"; a text without a space is looked up whole. The result
// points into kHostSignals, which fill() needs to work out the index, and is null for signals that
// are not the host's.
const HostSignal *host_signal(const std::string &change)
{
    const std::string name = change.substr(0, change.find(' '));
    for (const HostSignal &s : kHostSignals)
        if (name == s.name)
            return &s;
    return nullptr;
}

// "SIGINT ignored, SIGTERM caught" gives two parts. For the last part `at` is npos, and substr()
// cuts the oversized length down to the end of the text. An empty text gives one empty part.
std::vector<std::string> split(const std::string &changes)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = changes.find(", ", from);
        out.push_back(changes.substr(from, at - from));
        if (at == std::string::npos)
            return out;
        from = at + 2;
    }
}

} // namespace

// Only an exact repeat of call and changes is dropped; the same call with other changes is kept as
// a new entry.
void SignalWatch::seen(const std::string &call, const std::string &changes)
{
    /* A new process's KT_Init doing it again says nothing new. */
    for (const auto &c : calls_)
        if (c.first == call && c.second == changes)
            return;
    calls_.emplace_back(call, changes);
}

// Goes through the calls once to gather texts, then picks one verdict. Given "SIGINT ignored,
// SIGUSR1 caught" for KT_Init, SIGINT makes the row a FAIL and adds its effect, while SIGUSR1
// shows only in the listed changes; alone it would have been a warning.
void SignalWatch::fill(Row &row) const
{
    if (calls_.empty()) {
        row.observe("unchanged", Verdict::Ok);
        return;
    }
    std::string text, host_calls, other_told;
    std::string effect[sizeof kHostSignals / sizeof kHostSignals[0]];
    bool host_in_init = false;
    for (const auto &[call, changes] : calls_) {
        text += (text.empty() ? "" : "; ") + changes + " in " + call;
        bool host = false;
        for (const std::string &change : split(changes)) {
            const HostSignal *s = host_signal(change);
            if (!s) {
                if (other_told.empty())
                    other_told = call + " changed the process's signal handling (" + change +
                                 "); a library must leave it to its host";
                continue;
            }
            host = true;
            // One sentence per signal: the first change seen fills the slot, and later calls
            // changing the same signal add only to the list of calls.
            std::string &e = effect[s - kHostSignals];
            if (e.empty())
                e = " With " + change + ", " + s->effect + ".";
        }
        if (host) {
            host_calls += (host_calls.empty() ? "" : "; ") + call + " left " + changes;
            // rfind() with position 0 tests the start of the text only, and the "(" keeps a longer
            // function name from matching. The driver's sentence is added only if one of these
            // calls touched a host signal.
            for (const char *fn : {"KT_Init(", "KT_OpenDevice(", "KT_GetImageInfo(",
                                   "KT_CloseDevice(", "KT_Free("})
                host_in_init = host_in_init || call.rfind(fn, 0) == 0;
        }
    }
    if (host_calls.empty()) {
        row.set_observed(text, Verdict::Warning);
        row.tell(other_told);
        return;
    }
    row.set_observed(text, Verdict::Fail);
    std::string told = host_calls + ".";
    for (const std::string &e : effect)
        told += e;
    row.tell(told + " SIGTERM, SIGINT, SIGHUP, SIGQUIT and SIGPIPE belong to the host; a library "
                    "must not change them",
             host_in_init ? kDriverOnInit : "");
}
