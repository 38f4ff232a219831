/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "process.h"

#include <algorithm>
#include <cstring>

namespace {

// Judges what SDK calls changed in the process they share with their host and turns it into two
// report rows. parse_state splits the tab-separated text into StateChange records, the form
// StateWatch::seen takes with the name of the call. There each change is either noted as a child
// process started or ended, or looked up in kEffects, merged with like neighbours and counted.
// strays adds processes found running at a worker's end. fill reads what has gathered in these
// lists and writes the rows that declare added under the same names, while failed answers from the
// lists without touching the report.
constexpr char kRowState[] = "process state";
constexpr char kRowChildren[] = "processes started";

/* What a change does to the host service, by the item's name: the first
 * entry whose prefix the item starts with (and whose condition holds)
 * decides. An item no entry names is a warning. */
struct Effect {
    const char *prefix;
    bool (*applies)(const StateChange &); /* nullptr: always */
    Verdict verdict;
    const char *effect; /* a sentence's end: "the host service ..." */
};

bool closed(const StateChange &c)
{
    return c.after == "closed";
}

// Gives the number a limit's text begins with, since stoll stops at the first character that
// cannot belong to it. Unlimited becomes -1, which is not a small limit, so callers must test for
// a negative result before comparing. Text that begins with neither a number nor "unlimited" makes
// stoll throw.
long long soft_limit(const std::string &v)
{
    if (v.rfind("unlimited", 0) == 0)
        return -1;
    return v.empty() ? 0 : std::stoll(v);
}

/* A soft limit made lower than it was. */
bool lowered(const StateChange &c)
{
    if (c.before.empty() || c.after.empty())
        return false;
    const long long a = soft_limit(c.before), b = soft_limit(c.after);
    // From 4096 to 1024 is lowered, and so is unlimited to 1024, where a is -1. From 1024 to
    // unlimited b is -1, so it is not.
    return b >= 0 && (a < 0 || b < a);
}

bool armed(const StateChange &c)
{
    return c.after == "armed";
}

// Order matters: an entry with a condition must stand before the plain entry of the same prefix,
// which takes what the condition turned down. An armed ITIMER_REAL fails at the first entry, while
// a disarmed one falls through to "timer " and is a warning. Likewise RLIMIT_NOFILE raised from
// 1024 to 4096 passes both lowered entries and ends at the last "limit " one.
constexpr Effect kEffects[] = {
    {"timer ITIMER_REAL", armed, Verdict::Fail,
     "when it fires, the host service dies of SIGALRM (\"Alarm clock\", exit 142) and the next "
     "operation fails"},
    {"timer ITIMER_VIRTUAL", armed, Verdict::Fail,
     "when it fires, the host service dies of SIGVTALRM"},
    {"timer ITIMER_PROF", armed, Verdict::Fail, "when it fires, the host service dies of SIGPROF"},
    {"timer ", nullptr, Verdict::Warning, "a timer of the host service was changed"},
    {"POSIX timers", nullptr, Verdict::Warning,
     "a timer the host service never set: when it fires, its signal (SIGALRM unless it names "
     "another) ends the host service"},
    {"locale ", nullptr, Verdict::Fail,
     "every prompt, result and text the login screens show, the driver's and the framework's "
     "alike, turns to another language from the next operation on"},
    {"thread locale", nullptr, Verdict::Warning,
     "the host's thread formats and translates with a locale of the SDK's"},
    {"descriptor 0", closed, Verdict::Fail,
     "the next file the host service opens gets descriptor 0 and is read as its input"},
    {"descriptor 1", closed, Verdict::Fail,
     "the host service's output stops, and the next file it opens gets descriptor 1 and "
     "receives what the service prints"},
    {"descriptor 2", closed, Verdict::Fail,
     "the host service's log stops after this operation, and the next file it opens gets "
     "descriptor 2 and receives its log lines"},
    {"descriptor ", closed, Verdict::Fail,
     "a descriptor of the host service (its database, its bus, its log) closed under it"},
    {"descriptor ", nullptr, Verdict::Fail,
     "a descriptor of the host service now leads to another file: what the host writes to it "
     "goes there"},
    {"umask", nullptr, Verdict::Fail,
     "every file the host service creates from then on, its database among them, gets other "
     "permissions"},
    {"working folder", nullptr, Verdict::Warning,
     "a relative path the host service uses from then on leads elsewhere"},
    {"limit RLIMIT_NOFILE", lowered, Verdict::Fail,
     "the host service runs out of descriptors sooner: it can no longer open its database and "
     "answers \"no match\" to an enrolled finger"},
    {"limit ", lowered, Verdict::Fail,
     "the host service is held to a lower limit than its service manager gave it"},
    {"limit ", nullptr, Verdict::Warning, "a limit of the host service was changed"},
    {"environment ", nullptr, Verdict::Warning,
     "the host service and every program it starts see another environment"},
    {"locked memory", nullptr, Verdict::Warning,
     "the host service's memory is locked in RAM and counts against the locked-memory limit"},
    {"signal mask", nullptr, Verdict::Warning,
     "signals blocked on the host's thread are no longer delivered to it"},
};

// The result points into the static table, so it can be kept without copying. It is nullptr for an
// item no entry matches, and callers must handle that.
const Effect *effect_of(const StateChange &c)
{
    for (const Effect &e : kEffects)
        if (c.item.rfind(e.prefix, 0) == 0 && (!e.applies || e.applies(c)))
            return &e;
    return nullptr;
}

std::string value(const std::string &v)
{
    return v.empty() ? "(none)" : v;
}

/* "umask 0022 → 0000", "descriptor 0, 1, 2 closed", "environment TZ set". */
std::string describe(const std::string &item, const StateChange &c)
{
    // For the environment only the kind of change is told, never the values: an empty before means
    // the variable was set, an empty after that it was unset.
    if (c.item.rfind("environment ", 0) == 0)
        return item + (c.before.empty() ? " set" : c.after.empty() ? " unset" : " changed");
    if (c.item.rfind("descriptor ", 0) == 0 && closed(c))
        return item + " closed";
    return item + " " + value(c.before) + " → " + value(c.after);
}

/* The item's family ("locale") and its own name ("LC_CTYPE"). */
std::pair<std::string, std::string> split_item(const std::string &item)
{
    // Splitting at the last space keeps families of several words whole. An item of two words that
    // is no family, such as "working folder", is split too, but seen joins both halves with a
    // space again. "umask" has no space and gets an empty name, which keeps it from being merged.
    const size_t sp = item.rfind(' ');
    if (sp == std::string::npos)
        return {item, ""};
    return {item.substr(0, sp), item.substr(sp + 1)};
}

// The functions named here are the ones fill looks for before it adds this text, so the two lists
// must change together.
constexpr char kDriverPutsBack[] =
    "The driver compares the process with a snapshot around each SDK call of its open and close "
    "(KT_Init, KT_OpenDevice, KT_GetImageInfo, KT_CloseDevice, KT_Free) and puts back what it "
    "safely can (the host's signals, the signal mask, the umask, the working folder, a lowered "
    "descriptor limit, descriptors 0-2, the locale, an alarm or timer that would end the host), "
    "with one warning line a call naming what it put back; a change made by another call stays "
    "in the host. The verdict stands.";

} // namespace

std::vector<StateChange> parse_state(const char *text, size_t size)
{
    std::vector<StateChange> out;
    // strnlen stops at the first NUL or at size, so the buffer need not be terminated.
    const std::string all(text, strnlen(text, size));
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos)
            end = all.size();
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        // For "umask\t0022\t0000" the tabs are at 5 and 10, which gives "umask", four characters
        // from 6, and the rest from 11. A line with fewer than two tabs is skipped; tabs after the
        // second stay in the last field.
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos)
            continue;
        out.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
    }
    return out;
}

void StateWatch::declare(Report &r)
{
    r.add(kRowState, "unchanged by every SDK call", sep::kStays);
    r.add(kRowChildren, "none left running", sep::kOutlives);
}

void StateWatch::seen(const std::string &call, const std::vector<StateChange> &changes)
{
    /* Items of one family with the same change are told together
     * ("descriptor 0, 1, 2 closed"). */
    struct Group {
        std::string family, names, change; /* change: describe()'s text after the item */
        StateChange first;
        const Effect *effect;
    };
    std::vector<Group> groups;
    for (const StateChange &c : changes) {
        if (c.item.rfind("child process ", 0) == 0) {
            // A child that ended has an empty after, so its command name comes from before. Both
            // cases then yield the same form, "4242 (comm)", and failed and fill can pair a start
            // with its end by comparing strings.
            const std::string name = c.item.substr(strlen("child process ")) + " (" +
                                     (c.after.empty() ? c.before : c.after) + ")";
            if (c.after.empty())
                ended_.push_back(name);
            else
                started_.emplace_back(call, name);
            continue;
        }
        const auto [family, name] = split_item(c.item);
        const Effect *e = effect_of(c);
        // With an empty item the text starts with a space, as in " closed", so it can be compared
        // between items and later appended to the joined names.
        const std::string change = describe("", c);
        /* Of a group, the last item's effect is told: of descriptors 0, 1
         * and 2, the log's. */
        if (!groups.empty() && groups.back().family == family && !name.empty() &&
            groups.back().change == change && groups.back().effect && e &&
            groups.back().effect->verdict == e->verdict) {
            groups.back().names += ", " + name;
            groups.back().effect = e;
            continue;
        }
        groups.push_back({family, name, change, c, e});
    }
    for (const Group &g : groups) {
        const std::string item = g.names.empty() ? g.family : g.family + " " + g.names;
        const std::string text = item + g.change;
        // The same change by the same call is counted instead of stored again, so a change
        // repeated in every session of a long run takes one entry.
        auto same = std::find_if(state_.begin(), state_.end(),
                                 [&](const Seen &s) { return s.call == call && s.text == text; });
        if (same != state_.end()) {
            same->times++;
            continue;
        }
        const Verdict v = g.effect ? g.effect->verdict : Verdict::Warning;
        state_.push_back({call, text, 1, v,
                          g.effect ? g.effect->effect : "the host service's state was changed"});
    }
}

void StateWatch::strays(const std::vector<std::string> &names)
{
    strays_.insert(strays_.end(), names.begin(), names.end());
}

bool StateWatch::failed() const
{
    for (const Seen &s : state_)
        if (s.verdict == Verdict::Fail)
            return true;
    // A started process counts as running until the same name turns up among the ended ones.
    for (const auto &[call, name] : started_)
        if (std::find(ended_.begin(), ended_.end(), name) == ended_.end())
            return true;
    return false;
}

void StateWatch::fill(Report &r) const
{
    Row &state = r.row(kRowState);
    if (state_.empty()) {
        state.observe("unchanged", Verdict::Ok);
    } else {
        std::string text, told;
        Verdict worst = Verdict::Ok;
        bool session_call = false;
        // The worst verdict must be known before the next loop, which explains the first change
        // that has it. std::max compares the enumerators, so a graver Verdict needs a higher
        // value.
        for (const Seen &s : state_)
            worst = std::max(worst, s.verdict);
        for (const Seen &s : state_) {
            const std::string one =
                s.text + " in " + s.call + (s.times > 1 ? " ×" + std::to_string(s.times) : "");
            text += (text.empty() ? "" : "; ") + one;
            if (s.verdict == worst && told.empty()) {
                told = s.call + " changed the process it shares with the host service (" + s.text +
                       "): " + s.effect +
                       ". A library must leave its host's process as it found it";
            }
            // The opening parenthesis is part of the prefix, so a longer function name that begins
            // the same way does not match.
            for (const char *fn : {"KT_Init(", "KT_OpenDevice(", "KT_GetImageInfo(",
                                   "KT_CloseDevice(", "KT_Free("})
                session_call = session_call || s.call.rfind(fn, 0) == 0;
        }
        state.set_observed(text, worst);
        state.tell(told, worst == Verdict::Fail && session_call ? kDriverPutsBack : "");
    }

    Row &kids = r.row(kRowChildren);
    std::vector<std::string> left;
    for (const auto &[call, name] : started_)
        if (std::find(ended_.begin(), ended_.end(), name) == ended_.end())
            left.push_back(name);
    // A stray may also be among the started processes without an end; it is listed once.
    for (const std::string &s : strays_)
        if (std::find(left.begin(), left.end(), s) == left.end())
            left.push_back(s);
    if (started_.empty() && strays_.empty()) {
        kids.observe("none", Verdict::Ok);
        return;
    }
    /* By call, counted: a process per session is one line. */
    std::vector<std::pair<std::string, int>> by_call;
    for (const auto &started : started_) {
        const std::string &call = started.first;
        // A linear search keeps the calls in the order they were first seen, which a map would
        // not.
        auto it = std::find_if(by_call.begin(), by_call.end(),
                               [&call](const auto &b) { return b.first == call; });
        if (it == by_call.end())
            by_call.emplace_back(call, 1);
        else
            it->second++;
    }
    std::string text;
    for (const auto &[call, n] : by_call)
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " started in " + call;
    const std::string first = left.empty() ? "" : left.front();
    // With strays but no recorded start, text is still empty here and gets no separator. Three
    // left over read "3 left running (4242 (comm), ...)", and the sentence below says "and 2
    // more".
    if (!left.empty())
        text += std::string(text.empty() ? "" : "; ") + std::to_string(left.size()) +
                " left running (" + first + (left.size() > 1 ? ", ..." : "") +
                "), ended by the check";
    const bool stray = !left.empty();
    // Starting processes is a warning even when each of them ended. In that case started_ cannot
    // be empty, since a stray would have landed in left, so text names at least one call.
    kids.set_observed(text, stray ? Verdict::Fail : Verdict::Warning);
    kids.tell(
        stray ? "The SDK started processes that it left running (" + first +
                    (left.size() > 1 ? " and " + std::to_string(left.size() - 1) + " more" : "") +
                    "): under the host service each holds the service's descriptors and "
                    "memory and outlives every session; a library must not start "
                    "processes, or must end each before KT_Free returns"
              : "The SDK started processes (" + text +
                    ") in its host's process; each ended within its session");
}
