/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "check.h"

#include "cpu.h"
#include "dayofuse.h"
#include "process.h"
#include "prompt.h"
#include "signals.h"
#include "timing.h"

#include <kvtapi.h>
#include <kvtapi_sizes.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

/* What the driver relies on. */
constexpr int kCaptureWaitMs = 500; /* KT_GetImage wait of a capture */
constexpr int kEnrollWaitMs = 1000; /* KT_GetImage wait of an enrollment press */
constexpr int kNoFinger = KT_ERR_NO_FINGER;
constexpr int kBmpHeaderBytes = KT_BMP_HEADER_BYTES;
constexpr int kFeatureBytes = KT_FEATURE_BYTES;
constexpr int kTemplateBytes = KT_TEMPLATE_BYTES;
constexpr int kTextFitBytes = 765; /* Base64 of at most this fits 1024 bytes with its terminator */
constexpr int kPresses = 3;
constexpr int kSdkFunctions = 11;

/* Verdicts of a KT_GetImage that found no finger, against its wait: ok from
 * half the wait to the wait plus kWaitSlackMs (USB and scheduling); FAIL under
 * a tenth of it (the SDK does not wait at all) or beyond one and a half
 * waits; a warning between. */
constexpr int kWaitSlackMs = 100;
constexpr double kWaitLateFactor = 1.5;
constexpr double kWaitEarlyFactor = 0.5;
constexpr double kWaitAtOnceFactor = 0.1;

/* Limits of the worker's calls: a KT_GetImage gets its wait and this margin,
 * every other call a fixed time; beyond it the call is taken as hung. */
constexpr int kImageMarginMs = 1000;
constexpr int kCallLimitMs = 5000;

/* "Touch nothing for 5 seconds": four capture waits and three enrollment waits. */
constexpr int kEmptyCaptureWaits = 4;
constexpr int kEmptyEnrollWaits = 3;
/* The stop request comes this long into an enrollment wait. */
constexpr int kStopAfterMs = 250;

/* The worker's slots: BMPs 8-10 and 11-13 for the enrollment of each finger,
 * 3 for a capture, 4 and 5 kept from the first presses of the two fingers;
 * features and templates as below, templates from 16 on for the spread of a
 * comparison's cost (spread()). */
constexpr int kEnrollBmp[2] = {8, 11}, kCaptureBmp = 3, kFirstBmp[2] = {4, 5};
constexpr int kFirstFeature[2] = {0, 1}, kSessionFeature[2] = {2, 3}, kThreadFeature = 4;
constexpr int kTemplate[2] = {0, 1}, kSavedTemplate[2] = {2, 3}, kSpreadTemplate = 16;

/* The two fingers: A and B in the tables. */
struct Finger {
    const char *name, *key, *letter;
};
constexpr Finger kFingers[2] = {{"right index finger", "right-index", "A"},
                                {"right middle finger", "right-middle", "B"}};

constexpr char kLegend[] =
    "A: right index finger, B: right middle finger. In a 2 × 2 table A/B is a press of A "
    "against the template of B, with what KT_Verify returned.";

/* What the driver does with an SDK whose waits end early. */
constexpr char kDriverOnEarlyWait[] =
    "The driver limits the harm, it does not undo it: it sleeps out the rest of each wait in short "
    "steps that read the stop flag (one poll per wait, so nothing spins and a stop is heard), but "
    "a finger placed during that sleep is seen only at the next poll. The verdict stands.";

constexpr char kPromptNothing[] = "Touch nothing for 5 seconds";
constexpr char kPromptLift[] = "Lift your finger";
constexpr char kPromptStop[] = "Touch nothing for 2 seconds (a stop request during a wait)";
constexpr char kPromptDay[] = "A day of use: touch nothing while the SDK opens and closes %d "
                              "sessions (about %d s)";
constexpr char kNobodyThere[] =
    "not the SDK's doing: run the check again with a person at the sensor; on the simulator, "
    "with KVTSIM_SCENARIO=/usr/share/doc/kvt35-sim/examples/sdk-check.scenario";
constexpr int kNothingS = 5;
/* The stretches without a call in which the process's CPU is read. */
constexpr int kIdleMs = 500;
constexpr int kStopS = 2;

/* The rows, in the order of the table. */
constexpr char kRowLibrary[] = "libkvtapi";
constexpr char kRowCount[] = "sensor count";
constexpr char kRowInit[] = "KT_Init";
constexpr char kRowSignals[] = "signal handling";
constexpr char kRowOpen[] = "KT_OpenDevice(0)";
constexpr char kRowInfo[] = "KT_GetImageInfo";
constexpr char kRowCodes[] = "KT_GetImage codes";
constexpr char kRowImageLen[] = "image length";
constexpr char kRowToBmp[] = "KT_RawToBMP";
constexpr char kRowBmpLen[] = "BMP length";
constexpr char kRowBmpHeader[] = "BMP header";
constexpr char kRowExtract[] = "KT_Extract";
constexpr char kRowFeatureLen[] = "feature length";
constexpr char kRowGen[] = "KT_GenTemplateWithImage";
constexpr char kRowTemplateLen[] = "template length";
constexpr char kRowTable1[] = "2 × 2, one session";
constexpr char kRowBuffers[] = "KT_Verify's buffers";
constexpr char kRowAgain[] = "same answers again";
constexpr char kRowThread[] = "another thread";
constexpr char kRowClose[] = "KT_CloseDevice, KT_Free";
constexpr char kRowReopen[] = "new session";
constexpr char kRowTable2[] = "2 × 2, new session";
constexpr char kRowSaved[] = "2 × 2, saved templates";
constexpr char kRowStop[] = "stop during a wait";
constexpr char kRowProcess[] = "new process";
constexpr char kRowTable3[] = "2 × 2, new process";
constexpr char kRowBounds[] = "buffer bounds";
constexpr char kRowStdout[] = "standard output";
constexpr char kRowCalls[] = "every call returns";
constexpr char kRowPrompts[] = "time limit";

using Clock = std::chrono::steady_clock;

std::string str(long long v)
{
    return std::to_string(v);
}

std::string ms_text(double ms)
{
    return str(static_cast<long long>(ms + 0.5)) + " ms";
}

std::string wait_row(int wait_ms)
{
    return "wait " + str(wait_ms) + " ms, no finger";
}

std::string wait_expected(int wait_ms)
{
    return "-107 in " + str(static_cast<int>(wait_ms * kWaitEarlyFactor)) + "–" +
           str(wait_ms + kWaitSlackMs) + " ms";
}

Verdict wait_verdict(int wait_ms, double ms)
{
    if (ms > wait_ms * kWaitLateFactor || ms < wait_ms * kWaitAtOnceFactor)
        return Verdict::Fail;
    if (ms > wait_ms + kWaitSlackMs || ms < wait_ms * kWaitEarlyFactor)
        return Verdict::Warning;
    return Verdict::Ok;
}

/* Lengths of features and templates, each within its buffer. Only templates
 * are stored, as Base64 text in a format of 1024 bytes: the text of up to 765
 * bytes fits it (the driver sizes its texts from the length, so a longer one
 * still works: a warning). A feature is compared, or handed to the host as
 * text sized from its length: its buffer is its only limit. */
struct BlobLimit {
    const char *what, *fn;
    int buffer_bytes;
    int fits_bytes; /* beyond it, a warning */
};
constexpr BlobLimit kFeatureLimit = {"feature", "KT_Extract", kFeatureBytes, kFeatureBytes};
constexpr BlobLimit kTemplateLimit = {"template", "KT_GenTemplateWithImage", kTemplateBytes,
                                      kTextFitBytes};

Verdict blob_verdict(int len, const BlobLimit &limit)
{
    if (len <= 0 || len > limit.buffer_bytes)
        return Verdict::Fail;
    return len > limit.fits_bytes ? Verdict::Warning : Verdict::Ok;
}

std::string blob_expected(const BlobLimit &limit)
{
    return "1–" + std::to_string(limit.fits_bytes) + " bytes";
}

bool size_usable(int w, int h)
{
    return w > 0 && h > 0 && static_cast<long long>(w) * h + kBmpHeaderBytes <= INT_MAX;
}

uint32_t get32(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

/* The first header field that is not what an 8-bit BMP of width x height in
 * width * height + 1078 bytes has, or "" when all are. */
std::string bmp_header_fault(const std::string &header, int w, int h)
{
    if (header.size() < 54)
        return "no header";
    const unsigned char *b = reinterpret_cast<const unsigned char *>(header.data());
    const uint32_t size = static_cast<uint32_t>(w) * static_cast<uint32_t>(h) + kBmpHeaderBytes;
    const int32_t height = static_cast<int32_t>(get32(b + 22));
    const uint32_t colours = get32(b + 46);
    auto is = [](const char *field, long long v) { return std::string(field) + " " + str(v); };
    if (b[0] != 'B' || b[1] != 'M')
        return "no \"BM\" signature";
    if (get32(b + 2) != size)
        return is("file size", get32(b + 2));
    if (get32(b + 10) != kBmpHeaderBytes)
        return is("pixel offset", get32(b + 10));
    if (get32(b + 14) != 40)
        return is("info header size", get32(b + 14));
    if (static_cast<int32_t>(get32(b + 18)) != w || (height != h && height != -h))
        return "size " + str(static_cast<int32_t>(get32(b + 18))) + " × " + str(height);
    if (get16(b + 26) != 1 || get16(b + 28) != 8)
        return is("bits per pixel", get16(b + 28));
    if (get32(b + 30) != 0)
        return is("compression", get32(b + 30));
    if (colours != 0 && colours != 256)
        return is("colours", colours);
    return "";
}

struct Sensor {
    bool sdk = false;  /* KT_Init succeeded: KT_Free owed */
    bool open = false; /* KT_OpenDevice succeeded: KT_CloseDevice owed */
    int hDev = 0;
    int width = 0;
    int height = 0;
    long long raw_bytes() const { return static_cast<long long>(width) * height; }
};

/* One 2 × 2 table: for each finger's feature, what KT_Verify returned with
 * each template, in the order A, B and then B, A. */
struct Table {
    int first[2][2] = {}; /* [feature][template] */
    int second[2][2] = {};
};

class Check {
public:
    Check(const CheckOptions &opt, Report &report)
        : opt_(opt), r_(report), ui_(opt.yes, opt.limit_s)
    {
        declare_rows();
    }

    void run()
    {
        bool done = first_process();
        release();
        end_worker(1);
        if (!opt_.no_new_process.empty()) {
            r_.row(kRowProcess).skip(opt_.no_new_process);
            r_.row(kRowTable3).skip(opt_.no_new_process);
        } else if (done && !lost_) {
            second_process();
            release();
            end_worker(2);
        }
        if (interrupted())
            r_.set_interrupted(interrupted_by());
        last_rows();
    }

private:
    void declare_rows()
    {
        const std::string limit = str(opt_.limit_s);
        /* A row, or a step of its own file that declares its rows there. */
        struct Declared {
            std::string check, expected;
            Separate separate;
            void (*step_rows)(Report &) = nullptr;
        };
        const std::vector<Declared> rows = {
            {kRowLibrary, "all " + str(kSdkFunctions) + " KT_ functions", sep::kLoaded},
            {kRowCount, "1", sep::kRefused},
            {kRowInit, "0", sep::kRefused},
            {kRowSignals, "unchanged by every SDK call", sep::kStays},
            {"", "", {}, StateWatch::declare},
            {kRowOpen, "0 and a handle", sep::kRefused},
            {kRowInfo, "0 and a size", sep::kRefused},
            {wait_row(kCaptureWaitMs), wait_expected(kCaptureWaitMs), sep::kWaits},
            {wait_row(kEnrollWaitMs), wait_expected(kEnrollWaitMs), sep::kWaits},
            {kRowCodes, "0 (image) or -107 (no finger)", sep::kRefused},
            {kRowImageLen, "width × height", sep::kRefused},
            {kRowToBmp, "0", sep::kRefused},
            {kRowBmpLen, "width × height + 1078", sep::kRefused},
            {kRowBmpHeader, "8-bit, 256 colours, pixels at 1078", sep::kRefused},
            {kRowExtract, "0", sep::kRefused},
            {kRowFeatureLen, blob_expected(kFeatureLimit), sep::kRefused},
            {kRowGen, "0", sep::kRefused},
            {kRowTemplateLen, blob_expected(kTemplateLimit), sep::kRefused},
            {kRowTable1, "0 on the diagonal only", sep::kSdkAnswers},
            {kRowBuffers, "template and feature unchanged", sep::kSdkAnswers},
            {kRowAgain, "the same, in either order", sep::kSdkAnswers},
            {kRowThread, "the answers of KT_Init's thread", sep::kOneThread},
            {kRowClose, "0, 0", sep::kRefused},
            {kRowReopen, "0, 0, 0 and the same size", sep::kNewProcess},
            {kRowTable2, "0 on the diagonal only", sep::kWorse},
            {kRowSaved, "0 on the diagonal only", sep::kSdkAnswers},
            {kRowStop, "the 1000 ms wait ends by " + str(kEnrollWaitMs + kWaitSlackMs) + " ms",
             sep::kStopEnds},
            {"", "", {}, DayOfUse::declare},
            {kRowProcess, "0, 0, 0 and the same size", sep::kWorse},
            {kRowTable3, "0 on the diagonal only", sep::kWorse},
            {"", "", {}, CallTimes::declare},
            {"", "", {}, CpuWatch::declare},
            {kRowBounds, "no write past or before a buffer", sep::kEnds},
            {kRowStdout, "nothing from the SDK", sep::kStdout},
            {kRowCalls, "within its limit, no crash or exit", sep::kEnds},
            {kRowPrompts, "each prompt done within " + limit + " s", sep::kNotSdk},
        };
        for (const Declared &row : rows) {
            if (row.step_rows)
                row.step_rows(r_);
            else
                r_.add(row.check, row.expected, row.separate);
        }
        r_.set_legend(kLegend);
    }

    // ------------------------------------------------------------ the worker

    /* One call through the worker; false when it is gone, the run then ends
     * with the row that says how. */
    bool call(Op op, std::initializer_list<int32_t> args, const std::string &name, Reply &rep,
              std::string *answer = nullptr, const std::string &payload = "",
              bool own_thread = false)
    {
        if (lost_)
            return false;
        Request q = {};
        q.op = op;
        int i = 0;
        for (int32_t v : args)
            q.a[i++] = v;
        q.own_thread = own_thread ? 1 : 0;
        const int limit = op == Op::GetImage ? q.a[1] + kImageMarginMs : kCallLimitMs;
        std::string ignored;
        if (!w_->call(q, payload, rep, answer ? *answer : ignored, limit, name)) {
            lose(name, op == Op::GetImage ? q.a[1] : -1);
            return false;
        }
        if (rep.flags & kBadSlot) {
            /* Not the SDK's doing: this program asked for a buffer it has not made. */
            stop("the worker had no buffer for " + name);
            return false;
        }
        if (op != Op::Load && op != Op::GetTemplate && op != Op::PutTemplate && op != Op::Usage &&
            op != Op::Idle)
            calls_++;
        if (op == Op::Verify)
            times_.verify(q.a[0], rep.ms);
        if (op == Op::Extract)
            times_.extract(rep.ms);
        if (op == Op::Init || op == Op::Open || op == Op::Close || op == Op::Free)
            times_.session(name.substr(0, name.find('(')), rep.ms);
        if (op == Op::GetImage && rep.ret == kNoFinger)
            cpu_.waited(name, rep.ms, rep.cpu_ms);
        process_changes(name, parse_state(rep.state, sizeof rep.state));
        if (rep.flags & kOverrun)
            overrun(name + " wrote " +
                    std::string(rep.overrun, strnlen(rep.overrun, sizeof rep.overrun)));
        return true;
    }

    /* What one call changed in the process: the signals to their step, the
     * rest to the process's. */
    void process_changes(const std::string &name, const std::vector<StateChange> &changes)
    {
        std::string signals;
        std::vector<StateChange> rest;
        for (const StateChange &c : changes) {
            if (c.item.rfind("signal SIG", 0) == 0)
                signals += (signals.empty() ? "" : ", ") + c.item.substr(strlen("signal ")) + " " +
                           c.after.substr(0, c.after.find(' '));
            else
                rest.push_back(c);
        }
        if (!signals.empty())
            signals_.seen(name, signals);
        if (!rest.empty())
            state_.seen(name, rest);
    }

    /* The worker did not answer `name`. */
    void lose(const std::string &name, int wait_ms)
    {
        lost_ = true;
        if (!w_->guard_fault().empty()) {
            /* "wrote past the end of the BMP buffer", "read past ...". */
            const std::string &where = w_->guard_fault();
            const std::string how = where.rfind("wrote ", 0) == 0  ? "written"
                                    : where.rfind("read ", 0) == 0 ? "read"
                                                                   : "touched";
            overrun(name + " " + where + " (a page that cannot be " + how + ": it faulted there)");
        }
        Row &row = r_.row(kRowCalls);
        switch (w_->ending()) {
        case Ending::TimedOut:
            row.observe(w_->why(), Verdict::Fail);
            row.tell(wait_ms >= 0
                         ? "KT_GetImage(hDev, " + str(wait_ms) + ") did not return within " +
                               ms_text(wait_ms + kImageMarginMs) +
                               "; it must return -107 within waitMs when no finger comes"
                         : name + " did not return within " + ms_text(kCallLimitMs) +
                               "; every call must return promptly (the host service "
                               "waits for it, and a stop request cannot end it)");
            r_.set_stopped(name + " did not return");
            break;
        case Ending::Interrupted:
            r_.set_interrupted(interrupted_by());
            break;
        case Ending::Signalled:
        case Ending::Exited: /* a sanitizer's report ends the process with a status */
            if (!w_->heap_damage_call().empty()) {
                heap_damaged(row);
                r_.set_stopped("the heap was damaged");
                break;
            }
            [[fallthrough]];
        case Ending::Stuck:
        case Ending::Running:
            row.observe("the worker ended: " + w_->end(), Verdict::Fail);
            row.tell(name + " ended the process (" + w_->end() +
                     "); a library call must return to its caller: under the host service this "
                     "takes the service down with every user's operation");
            r_.set_stopped(name + " ended the worker");
            break;
        }
    }

    /* The C library (or a sanitizer) found the heap damaged and aborted: the
     * call it was in only noticed it. The buffers handed to the SDK are
     * guarded, so the damage is the SDK's own, done in that call or before. */
    void heap_damaged(Row &row)
    {
        const std::string &in = w_->heap_damage_call();
        const std::string &before = w_->previous_call();
        const std::string after = before.empty() ? "as the first call" : "after " + before;
        row.observe("the worker ended: the heap was damaged; first noticed in " + in + ", " + after,
                    Verdict::Fail);
        row.tell("The heap was damaged (" + w_->end() + "); first noticed in " + in + ", " + after +
                 ": the damage was done in that call or one of the " + str(w_->calls_before()) +
                 " SDK calls before it, outside the buffers the SDK was given (they are "
                 "guarded); under the host service this takes the service down");
    }

    std::string hdev_call(const char *fn, std::initializer_list<long long> more = {}) const
    {
        std::string s = std::string(fn) + "(" + str(s_.hDev);
        for (long long v : more)
            s += ", " + str(v);
        return s + ")";
    }

    std::string size_call(const char *fn, const char *first) const
    {
        return std::string(fn) + "(" + first + ", " + str(s_.width) + ", " + str(s_.height) + ")";
    }

    void overrun(const std::string &what)
    {
        if (overrun_.empty())
            overrun_ = what;
    }

    /* Ctrl-C, or no Enter to come. */
    bool interrupt()
    {
        ui_.done();
        if (interrupted())
            r_.set_interrupted(interrupted_by());
        else
            r_.set_stopped("standard input ended");
        return false;
    }

    /* The check cannot go on: why, for the summary. */
    bool stop(const std::string &why)
    {
        ui_.done();
        r_.set_stopped(why);
        return false;
    }

    // ------------------------------------------------------------ the steps

    bool first_process()
    {
        return start_worker(r_.row(kRowLibrary), true) && count_and_open() && empty_waits() &&
               first_presses() && enroll(0) && enroll(1) && await_lift(true) && keep_templates() &&
               compare(kRowTable1, kFirstFeature, kTemplate, {}) && other_thread() && spread() &&
               close_and_reopen() && session_presses() &&
               compare(kRowTable2, kSessionFeature, kTemplate,
                       {" after KT_CloseDevice, KT_Free, KT_Init and KT_OpenDevice",
                        "templates must match in every later session (the host service opens one "
                        "around every operation)"}) &&
               saved_templates() && stop_during_wait() && day_of_use();
    }

    /* The host's own cycle, many times over: what each session leaves in the
     * process piles up in the host service. The session of the steps before
     * ends first, as the host ends its operation. Most sessions have no wait
     * for a finger; every kWaitEvery-th has the capture's 500 ms wait. */
    bool day_of_use()
    {
        /* The day's length at the SDK's own pace, from its calls so far. */
        const DayPlan plan = DayOfUse::plan(opt_.cycles, times_.session_ms() + times_.verify_ms(),
                                            times_.longest_session_call(), kCaptureWaitMs);
        if (!plan.skip.empty()) {
            DayOfUse::skip(r_, plan.skip);
            return true;
        }
        const int cycles = plan.cycles, about_s = plan.about_s;
        std::string short_day = plan.short_day;
        char prompt[160];
        snprintf(prompt, sizeof prompt, kPromptDay, cycles, about_s);
        if (!ui_.ask(prompt, about_s))
            return interrupt();
        Reply rep;
        if (s_.open && !call(Op::Close, {s_.hDev}, hdev_call("KT_CloseDevice"), rep))
            return false;
        s_.open = false;
        if (s_.sdk && !call(Op::Free, {}, "KT_Free()", rep))
            return false;
        s_.sdk = false;
        DayOfUse day;
        const auto start = Clock::now();
        for (int i = 1; i <= cycles; i++) {
            double verify_ms = 0;
            if (!host_cycle(i, i % kWaitEvery == 0, verify_ms))
                return false;
            std::string text;
            Usage u;
            if (!call(Op::Usage, {}, "reading the worker's resources", rep, &text))
                return false;
            if (!parse_usage(text, u)) {
                ui_.done();
                DayOfUse::skip(r_, "the worker's resources could not be read");
                return true;
            }
            day.measured(u, verify_ms);
            if (interrupted())
                return interrupt();
            ui_.tick();
            if (i < cycles && day.ends_early(state_.failed(), Clock::now() - start, short_day))
                break;
        }
        ui_.done();
        day.judge(r_, short_day);
        return idle_cpu("after KT_Free");
    }

    /* The process's CPU over a stretch without a call: a thread of the SDK
     * that spins shows. */
    bool idle_cpu(const std::string &what)
    {
        Reply rep;
        if (!call(Op::Idle, {kIdleMs}, "an idle stretch", rep))
            return false;
        cpu_.idle(what, rep.ms, rep.cpu_ms);
        return true;
    }

    /* One operation's session as the host service runs it: open, a wait
     * (`wait`), a comparison of the bytes the steps before kept, close. */
    bool host_cycle(int n, bool wait, double &verify_ms)
    {
        Reply rep;
        auto failed = [&](const std::string &call_name) {
            Row &row = r_.row(kRowReopen);
            row.observe("session " + str(n) + ": " + call_name + " returned " + str(rep.ret),
                        Verdict::Fail);
            row.tell(call_name + " returned " + str(rep.ret) + " in session " + str(n) +
                     " of a row of sessions; the host service opens one around every "
                     "operation, for as long as it runs");
            DayOfUse::skip(r_, "session " + str(n) + " did not open");
            return stop("the sensor does not open again");
        };
        if (!call(Op::Init, {}, "KT_Init()", rep))
            return false;
        if (rep.ret != 0)
            return failed("KT_Init()");
        s_.sdk = true;
        if (!call(Op::Open, {0}, "KT_OpenDevice(0)", rep))
            return false;
        if (rep.ret != 0)
            return failed("KT_OpenDevice(0)");
        s_.hDev = rep.out[0];
        s_.open = true;
        if (!call(Op::Info, {}, "KT_GetImageInfo()", rep))
            return false;
        if (rep.ret != 0)
            return failed("KT_GetImageInfo()");
        if (wait && !call(Op::GetImage, {s_.hDev, kCaptureWaitMs},
                          hdev_call("KT_GetImage", {kCaptureWaitMs}), rep))
            return false;
        if (!call(Op::Verify, {kTemplate[0], kFirstFeature[0]},
                  "KT_Verify(template of A, press of A)", rep))
            return false;
        verify_ms = rep.ms;
        if (!call(Op::Close, {s_.hDev}, hdev_call("KT_CloseDevice"), rep))
            return false;
        s_.open = false;
        if (!call(Op::Free, {}, "KT_Free()", rep))
            return false;
        s_.sdk = false;
        return true;
    }

    /* A worker that has loaded the SDK; its row is the library's in the
     * first process. */
    bool start_worker(Row &row, bool first)
    {
        w_.reset(new Worker);
        if (!w_->start(opt_.env))
            return stop(w_->why());
        Reply rep;
        std::string answer;
        if (!call(Op::Load, {}, "loading " + opt_.library, rep, &answer, opt_.library))
            return false;
        if (rep.ret == kLoaded) {
            if (first)
                row.observe("all " + str(kSdkFunctions), Verdict::Ok);
            return true;
        }
        if (rep.ret == kMissingFunctions) {
            row.observe("lacks " + answer, Verdict::Fail);
            row.tell(opt_.sdk + " lacks " + answer + "; the driver needs all " +
                     str(kSdkFunctions) + " KT_ functions of the SDK");
        } else {
            row.observe("cannot be loaded: " + answer, Verdict::Fail);
            row.tell(opt_.sdk + " cannot be loaded (" + answer +
                     "); it must load with the libraries of a Debian system");
        }
        return stop("the library is not usable");
    }

    bool count_and_open()
    {
        Reply rep;
        if (!call(Op::Count, {}, "KT_GetDeviceCount()", rep))
            return false;
        const int count = rep.ret;
        Row &row = r_.row(kRowCount);
        if (count < 0) {
            row.observe(str(count) + " (SDK failure)", Verdict::Fail);
            row.tell("KT_GetDeviceCount() returned " + str(count) +
                     " with a sensor attached; it must return the number of sensors");
            return stop("KT_GetDeviceCount failed");
        }
        if (count == 0) {
            row.observe("0", Verdict::Fail);
            row.tell("KT_GetDeviceCount() returned 0 with a sensor attached");
            return stop("no sensor attached");
        }
        /* The driver opens sensor 0 and ignores the others. */
        row.observe(str(count), count == 1 ? Verdict::Ok : Verdict::Warning);
        if (count > 1)
            row.tell("KT_GetDeviceCount() returned " + str(count) +
                     " with one sensor attached; the driver opens sensor 0 only");
        return open_sensor(r_.row(kRowInit), r_.row(kRowOpen), r_.row(kRowInfo), true);
    }

    /* KT_Init, KT_OpenDevice(0), KT_GetImageInfo into their rows (one row for
     * all three in a new process). */
    bool open_sensor(Row &init_row, Row &open_row, Row &info_row, bool first)
    {
        Reply rep;
        if (!call(Op::Init, {}, "KT_Init()", rep))
            return false;
        init_row.observe(str(rep.ret), rep.ret == 0 ? Verdict::Ok : Verdict::Fail);
        if (rep.ret != 0) {
            init_row.tell("KT_Init() returned " + str(rep.ret) + "; it must return 0");
            return stop("KT_Init failed");
        }
        s_.sdk = true;
        if (!call(Op::Open, {0}, "KT_OpenDevice(0)", rep))
            return false;
        s_.hDev = rep.out[0];
        open_row.observe(first ? str(rep.ret) + ", handle " + str(s_.hDev) : str(rep.ret),
                         rep.ret == 0 ? Verdict::Ok : Verdict::Fail);
        if (rep.ret != 0) {
            open_row.tell("KT_OpenDevice(0) returned " + str(rep.ret) +
                          " with the sensor attached; it must return 0 and a handle");
            return stop("KT_OpenDevice failed");
        }
        s_.open = true;
        if (!call(Op::Info, {}, "KT_GetImageInfo()", rep))
            return false;
        const int w = rep.out[0], h = rep.out[1];
        info_row.observe(str(rep.ret) + ", " + str(w) + " × " + str(h),
                         rep.ret == 0 && size_usable(w, h) ? Verdict::Ok : Verdict::Fail);
        if (rep.ret != 0 || !size_usable(w, h)) {
            info_row.tell("KT_GetImageInfo() returned " + str(rep.ret) + " and " + str(w) + " × " +
                          str(h) + "; it must return 0 and the image size in pixels");
            return stop("no usable image size");
        }
        s_.width = w;
        s_.height = h;
        return true;
    }

    /* No finger: every wait must end with -107 and take about its length; an
     * overrun is judged on the first wait. */
    bool empty_waits()
    {
        if (!ui_.ask(kPromptNothing, kNothingS))
            return interrupt();
        if (!idle_cpu("the sensor open, no call"))
            return false;
        for (int wait : {kCaptureWaitMs, kEnrollWaitMs}) {
            const int n = wait == kCaptureWaitMs ? kEmptyCaptureWaits : kEmptyEnrollWaits;
            std::map<int, int> codes;
            double lo = 1e12, hi = 0;
            Verdict v = Verdict::Ok;
            int left_out = 0;
            Row &row = r_.row(wait_row(wait));
            for (int i = 0; i < n; i++) {
                Reply rep;
                const std::string name = hdev_call("KT_GetImage", {wait});
                if (!call(Op::GetImage, {s_.hDev, wait}, name, rep)) {
                    lost_wait(row, wait);
                    return false;
                }
                ui_.tick();
                codes[rep.ret]++;
                lo = std::min(lo, rep.ms);
                hi = std::max(hi, rep.ms);
                /* An image with nothing on the sensor, or an error, breaks the
                 * meaning of -107 the driver's loops rest on. */
                const Verdict one =
                    rep.ret == kNoFinger ? wait_verdict(wait, rep.ms) : Verdict::Fail;
                v = std::max(v, one);
                if (one != Verdict::Ok)
                    tell_wait(row, wait, rep.ret, rep.ms);
                if (interrupted())
                    return interrupt();
                /* An overrun is judged on the first wait: the person does not
                 * wait out the others. */
                if (rep.ret == kNoFinger && rep.ms > wait * kWaitLateFactor) {
                    left_out = n - i - 1;
                    break;
                }
            }
            std::string text;
            for (const auto &c : codes)
                text += str(c.first) + " ×" + str(c.second) + ", ";
            text += ms_text(lo) + (hi - lo >= 1 ? "–" + ms_text(hi) : "");
            if (left_out > 0)
                text += ", " + str(left_out) + " more left out";
            row.set_observed(text, v);
        }
        ui_.done();
        return true;
    }

    /* A timed wait that did not end: the row of the wait says it too. */
    void lost_wait(Row &row, int wait)
    {
        if (w_->ending() != Ending::TimedOut)
            return;
        row.set_observed("no answer within " + ms_text(wait + kImageMarginMs), Verdict::Fail);
        row.tell(r_.row(kRowCalls).vendor());
    }

    void tell_wait(Row &row, int wait, int ret, double ms)
    {
        const std::string call = "KT_GetImage(hDev, " + str(wait) + ")";
        if (ret != kNoFinger)
            row.tell(call + " returned " + str(ret) +
                     " with nothing on the sensor; it must return "
                     "-107 when no finger came within waitMs");
        else if (ms < wait * kWaitEarlyFactor)
            row.tell(call + " returned -107 after " + ms_text(ms) +
                         "; it must wait up to waitMs for a finger before it returns -107",
                     kDriverOnEarlyWait);
        else
            row.tell(call + " returned after " + ms_text(ms) +
                     "; it must return -107 within "
                     "waitMs (the driver hears a stop request only when it returns)");
    }

    /* Asks, then calls KT_GetImage as the driver does, again after every
     * answer that is not `until` (0: an image; -107: the finger lifted), up to
     * an error, the time limit or Ctrl-C. A wait that ends early is waited out
     * to a tenth of its length, so that the check never spins on an SDK that
     * does not wait. */
    bool poll_sensor(const std::string &prompt, int wait, int until, int &len,
                     bool own_thread = false, Row *thread_row = nullptr)
    {
        if (!ui_.ask(prompt.c_str()))
            return interrupt();
        for (;;) {
            Reply rep;
            if (!call(Op::GetImage, {s_.hDev, wait}, hdev_call("KT_GetImage", {wait}), rep, nullptr,
                      "", own_thread))
                return false;
            len = rep.out[0];
            if (interrupted())
                return interrupt();
            const bool known = rep.ret == 0 || rep.ret == kNoFinger;
            if (thread_row) {
                thread_image_ = rep.ret;
                if (!known)
                    thread_row->tell("KT_GetImage(hDev, " + str(wait) + ") returned " +
                                     str(rep.ret) +
                                     " on a thread other than KT_Init's; the host "
                                     "service runs every operation on a thread of its own");
                thread_row->set_observed("KT_GetImage " + str(rep.ret),
                                         known ? Verdict::Ok : Verdict::Fail);
            }
            Row &row = r_.row(kRowCodes);
            row.observe(str(rep.ret), known ? Verdict::Ok : Verdict::Fail);
            if (rep.ret == until)
                break;
            if (!known) {
                row.tell("KT_GetImage(hDev, " + str(wait) + ") returned " + str(rep.ret) +
                         " while a finger was awaited; it must return 0 with an image or -107");
                return stop("KT_GetImage failed with " + str(rep.ret));
            }
            if (rep.ms < wait * kWaitAtOnceFactor)
                std::this_thread::sleep_for(
                    std::chrono::duration<double, std::milli>(wait * kWaitAtOnceFactor - rep.ms));
            if (!ui_.tick())
                return timed_out(prompt, until == 0);
        }
        ui_.done();
        return true;
    }

    /* Nobody at the sensor did what the prompt asked: no fault of the SDK's,
     * but the check cannot go on. */
    bool timed_out(const std::string &prompt, bool press)
    {
        const std::string what = press ? "nobody pressed" : "the finger was not lifted";
        r_.row(kRowPrompts).observe(what + " within " + str(opt_.limit_s) + " s: " + prompt,
                                    Verdict::Warning);
        return stop(what + " within " + str(opt_.limit_s) + " s (" + kNobodyThere + ")");
    }

    bool await_finger(const std::string &prompt, int wait, int &len)
    {
        if (!poll_sensor(prompt, wait, 0, len))
            return false;
        const long long want = s_.raw_bytes();
        const Verdict v = len == want             ? Verdict::Ok
                          : len > 0 && len < want ? Verdict::Warning
                                                  : Verdict::Fail;
        Row &row = r_.row(kRowImageLen);
        row.observe(str(len), v);
        if (v != Verdict::Ok)
            row.tell("KT_GetImage returned an image of length " + str(len) +
                     "; it must be width × "
                     "height (" +
                     str(want) + ")");
        return true;
    }

    /* Lifted once a wait finds no finger. */
    bool await_lift(bool own_thread = false)
    {
        int len;
        return poll_sensor(kPromptLift, kCaptureWaitMs, kNoFinger, len, own_thread,
                           own_thread ? &r_.row(kRowThread) : nullptr);
    }

    /* The driver's conversion: the image's length cell goes on to KT_RawToBMP. */
    bool to_bmp(int slot, int &len)
    {
        Reply rep;
        std::string header;
        if (!call(Op::ToBmp, {slot, len}, size_call("KT_RawToBMP", "raw"), rep, &header))
            return false;
        len = rep.out[0];
        /* The driver does not look at the result, only at the BMP. */
        Row &conv = r_.row(kRowToBmp);
        conv.observe(str(rep.ret), rep.ret == 0 ? Verdict::Ok : Verdict::Warning);
        if (rep.ret != 0)
            conv.tell("KT_RawToBMP returned " + str(rep.ret) +
                      " for a valid image; it must return 0");
        const long long want = s_.raw_bytes() + kBmpHeaderBytes;
        Row &length = r_.row(kRowBmpLen);
        length.observe(str(len), len == want ? Verdict::Ok : Verdict::Fail);
        if (len != want)
            length.tell("KT_RawToBMP reported a BMP of " + str(len) + " bytes; an 8-bit BMP of " +
                        str(s_.width) + " × " + str(s_.height) + " is " + str(want) + " bytes");
        const std::string fault = bmp_header_fault(header, s_.width, s_.height);
        Row &head = r_.row(kRowBmpHeader);
        head.observe(fault.empty() ? "as expected" : fault,
                     fault.empty() ? Verdict::Ok : Verdict::Fail);
        if (!fault.empty())
            head.tell("KT_RawToBMP wrote a BMP header with " + fault +
                      "; the driver and KT_Extract "
                      "expect an 8-bit BMP with 256 colours and its pixels at 1078");
        return true;
    }

    /* Capture as the driver's: one length cell, 0 on entry, through
     * KT_GetImage, KT_RawToBMP and KT_Extract. */
    bool capture(const std::string &prompt, int bmp, int feature)
    {
        int len = 0;
        if (!await_finger(prompt, kCaptureWaitMs, len) || !to_bmp(bmp, len))
            return false;
        return extract(bmp, feature, len, false);
    }

    bool extract(int bmp, int feature, int len, bool own_thread, int *ret = nullptr)
    {
        Reply rep;
        if (!call(Op::Extract, {bmp, feature, len}, size_call("KT_Extract", "bmp"), rep, nullptr,
                  "", own_thread))
            return false;
        if (ret)
            *ret = rep.ret;
        if (own_thread)
            return true;
        Row &row = r_.row(kRowExtract);
        row.observe(str(rep.ret), rep.ret == 0 ? Verdict::Ok : Verdict::Fail);
        if (rep.ret != 0)
            row.tell("KT_Extract returned " + str(rep.ret) + " for a press; it must return 0");
        usable_feature_[feature] =
            rep.ret == 0 && blob_verdict(rep.out[0], kFeatureLimit) != Verdict::Fail;
        if (rep.ret == 0)
            length_row(r_.row(kRowFeatureLen), kFeatureLimit, rep.out[0]);
        return true;
    }

    void length_row(Row &row, const BlobLimit &limit, int len)
    {
        const Verdict v = blob_verdict(len, limit);
        row.observe(str(len), v);
        if (v == Verdict::Fail)
            row.tell(std::string(limit.fn) + " reported a " + limit.what + " of " + str(len) +
                     " bytes; it must be 1 to " + str(limit.buffer_bytes) +
                     " bytes, within its buffer");
        else if (v == Verdict::Warning)
            row.tell(std::string(limit.fn) + " made a " + limit.what + " of " + str(len) +
                     " bytes; templates are stored as Base64 text in a format that holds the "
                     "text of at most " +
                     str(limit.fits_bytes) + " bytes");
    }

    /* "Place your right index finger on the sensor", then "Now your right
     * middle finger: place it on the sensor", after `lead` ("A new session: "). */
    static std::string press_prompt(int finger, const std::string &lead = "")
    {
        return finger == 0
                   ? lead + (lead.empty() ? "Place" : "place") + " your " + kFingers[0].name +
                         " on the sensor"
                   : std::string("Now your ") + kFingers[1].name + ": place it on the sensor";
    }

    /* One press of each finger first: the features the templates made after
     * them are compared with. */
    bool first_presses()
    {
        return capture(press_prompt(0), kFirstBmp[0], kFirstFeature[0]) && await_lift() &&
               capture(press_prompt(1), kFirstBmp[1], kFirstFeature[1]);
    }

    /* Enrollment as the driver's: three presses with 1000 ms waits, each
     * turned into a BMP, one template from the three. */
    bool enroll(int finger)
    {
        for (int i = 0; i < kPresses; i++) {
            int len = 0;
            const std::string prompt = std::string("Enroll your ") + kFingers[finger].name +
                                       ": place it on the sensor (press " + str(i + 1) + " of " +
                                       str(kPresses) + ")";
            /* After the last press of the second finger the lift is awaited
             * on a thread of its own (see other_thread). */
            if (!await_lift() || !await_finger(prompt, kEnrollWaitMs, len) ||
                !to_bmp(kEnrollBmp[finger] + i, len))
                return false;
        }
        Reply rep;
        const int e = kEnrollBmp[finger];
        if (!call(Op::Gen, {e, e + 1, e + 2, kTemplate[finger]},
                  "KT_GenTemplateWithImage(bmps, 3, " + str(s_.width) + ", " + str(s_.height) + ")",
                  rep))
            return false;
        Row &row = r_.row(kRowGen);
        row.observe(str(rep.ret), rep.ret == 0 ? Verdict::Ok : Verdict::Fail);
        if (rep.ret != 0)
            row.tell("KT_GenTemplateWithImage returned " + str(rep.ret) +
                     " for three presses of one finger; it must return 0 and a template");
        usable_template_[finger] =
            rep.ret == 0 && blob_verdict(rep.out[0], kTemplateLimit) != Verdict::Fail;
        if (rep.ret == 0)
            length_row(r_.row(kRowTemplateLen), kTemplateLimit, rep.out[0]);
        return true;
    }

    bool templates_usable() const { return usable_template_[0] && usable_template_[1]; }

    /* The templates leave the worker: for the new process and --save-templates. */
    bool keep_templates()
    {
        if (!templates_usable())
            return true;
        for (int f = 0; f < 2; f++) {
            Reply rep;
            if (!call(Op::GetTemplate, {kTemplate[f]}, "reading a template", rep, &templates_[f]))
                return false;
        }
        if (opt_.save_path.empty())
            return true;
        TemplateFile file;
        file.library = opt_.sdk;
        for (int f = 0; f < 2; f++)
            file.templates.push_back({kFingers[f].key, templates_[f]});
        std::string why;
        if (write_template_file(opt_.save_path, file, why))
            fprintf(stderr,
                    "\nkvt35-sdk-check: %s now holds the fingerprint templates of your %s and %s "
                    "(mode 0600): keep it private, and delete it once the new SDK is checked.\n",
                    opt_.save_path.c_str(), kFingers[0].name, kFingers[1].name);
        else
            fprintf(stderr, "\nkvt35-sdk-check: the templates are not saved: %s\n", why.c_str());
        return true;
    }

    /* The driver's search: one feature against every template in a row, the
     * feature's buffer not refreshed between them. Each feature against A
     * then B, and again B then A. */
    bool verify_all(const int features[2], const int templates[2], Table &t)
    {
        for (int f = 0; f < 2; f++)
            for (int pass = 0; pass < 2; pass++)
                for (int k = 0; k < 2; k++) {
                    const int tm = pass == 0 ? k : 1 - k;
                    Reply rep;
                    const std::string name = std::string("KT_Verify(template of ") +
                                             kFingers[tm].letter + ", press of " +
                                             kFingers[f].letter + ")";
                    if (!call(Op::Verify, {templates[tm], features[f]}, name, rep))
                        return false;
                    (pass == 0 ? t.first : t.second)[f][tm] = rep.ret;
                    buffers(name, rep.flags);
                }
        return true;
    }

    void buffers(const std::string &name, uint32_t flags)
    {
        Row &row = r_.row(kRowBuffers);
        const bool feature = flags & kFeatureChanged, tmpl = flags & kTemplateChanged;
        if (!feature && !tmpl) {
            row.observe("unchanged", Verdict::Ok);
            return;
        }
        const std::string what = feature && tmpl ? "template and feature"
                                 : feature       ? "feature"
                                                 : "template";
        row.observe(what + " changed", Verdict::Fail);
        row.tell(name + " changed the " + what +
                 " it was given; KT_Verify must only read them "
                 "(the driver compares one feature with every stored template)");
    }

    static std::string table_text(const int answers[2][2])
    {
        std::string s;
        for (int f = 0; f < 2; f++)
            for (int t = 0; t < 2; t++)
                s += std::string(s.empty() ? "" : ", ") + kFingers[f].letter + "/" +
                     kFingers[t].letter + " " + str(answers[f][t]);
        return s;
    }

    /* Where a 2 × 2 table was made (" after KT_Free and KT_Init", or "" for
     * the first) and the rule its diagonal breaks there. */
    struct Context {
        std::string where, rule;
    };

    /* The first cell of a 2 × 2 table that is wrong, as a sentence, or "". */
    static std::string table_fault(const int answers[2][2], const Context &c)
    {
        for (int f = 0; f < 2; f++)
            for (int t = 0; t < 2; t++) {
                const bool match = answers[f][t] == 0;
                if (match == (f == t))
                    continue;
                const std::string call = std::string("KT_Verify(template of ") +
                                         kFingers[t].letter + ", press of " + kFingers[f].letter +
                                         ") returned " + str(answers[f][t]) + c.where;
                if (f != t)
                    return call + "; a press must not match another finger's template (another "
                                  "user would be accepted)";
                return call + (c.rule.empty()
                                   ? "; a press must match the template of its own finger"
                                   : ": " + c.rule);
            }
        return "";
    }

    /* A 2 × 2 table of the features against the templates into its row; the
     * answers in the other order into "same answers again". */
    bool compare(const char *row_name, const int features[2], const int templates[2],
                 const Context &where, const std::string &verdict_ok = "",
                 const std::string &verdict_fail = "")
    {
        Row &row = r_.row(row_name);
        /* Templates of this run need their synthesis to have worked; saved
         * ones are there. */
        if (templates == kTemplate && !templates_usable()) {
            row.skip("no usable templates");
            return true;
        }
        if (!usable_feature_[features[0]] || !usable_feature_[features[1]]) {
            row.skip("no usable features");
            return true;
        }
        Table t;
        if (!verify_all(features, templates, t))
            return false;
        const std::string fault = table_fault(t.first, where);
        std::string text = table_text(t.first);
        if (!verdict_ok.empty())
            text += "; " + (fault.empty() ? verdict_ok : verdict_fail);
        row.observe(text, fault.empty() ? Verdict::Ok : Verdict::Fail);
        if (!fault.empty())
            row.tell(fault);
        Row &again = r_.row(kRowAgain);
        bool same = true;
        for (int f = 0; f < 2; f++)
            for (int k = 0; k < 2; k++)
                if ((t.first[f][k] == 0) != (t.second[f][k] == 0)) {
                    same = false;
                    again.tell(std::string("KT_Verify(template of ") + kFingers[k].letter +
                               ", press of " + kFingers[f].letter + ") returned " +
                               str(t.first[f][k]) + ", then " + str(t.second[f][k]) +
                               " when asked again (after the other template); one comparison "
                               "must give one answer, whatever was compared before and however "
                               "often");
                }
        again.observe(same ? "the same" : "other answers", same ? Verdict::Ok : Verdict::Fail);
        if (f_table_.empty())
            f_table_.assign(&t.first[0][0], &t.first[0][0] + 4);
        return true;
    }

    /* What a comparison costs as users meet it: an identify compares with the
     * templates of many fingers, and an SDK may be slow with some of them
     * only. More templates of each finger are made from its four images
     * (the first press and the three of its enrollment) taken three at a
     * time in every order, and the first press of A is compared with each:
     * their times go into "KT_Verify time", each template counted once. */
    bool spread()
    {
        if (!templates_usable() || !usable_feature_[kFirstFeature[0]])
            return true;
        int next = kSpreadTemplate;
        for (int f = 0; f < 2; f++) {
            const int e = kEnrollBmp[f];
            const int bmps[4] = {kFirstBmp[f], e, e + 1, e + 2};
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    for (int k = 0; k < 4; k++) {
                        /* Three distinct images, and not the enrollment's own order. */
                        if (i == j || j == k || i == k || (i == 1 && j == 2 && k == 3) ||
                            next >= kTemplateSlots)
                            continue;
                        Reply rep;
                        if (!call(Op::Gen, {bmps[i], bmps[j], bmps[k], next},
                                  "KT_GenTemplateWithImage(bmps, 3, " + str(s_.width) + ", " +
                                      str(s_.height) + ")",
                                  rep))
                            return false;
                        if (rep.ret != 0 || blob_verdict(rep.out[0], kTemplateLimit) == Verdict::Fail)
                            continue;
                        if (!call(Op::Verify, {next, kFirstFeature[0]},
                                  std::string("KT_Verify(another template of ") +
                                      kFingers[f].letter + ", press of A)",
                                  rep))
                            return false;
                        next++;
                    }
        }
        return true;
    }

    /* The host service runs every operation on a thread of its own: the lift
     * after the last enrollment press was awaited on one; now a feature made
     * and compared on others must give the answers of KT_Init's thread. */
    bool other_thread()
    {
        Row &row = r_.row(kRowThread);
        if (f_table_.empty() || !usable_feature_[kFirstFeature[0]]) {
            row.skip("no 2 × 2 table to hold the answers against");
            return true;
        }
        const int len = static_cast<int>(s_.raw_bytes() + kBmpHeaderBytes);
        int extracted = 0;
        if (!extract(kFirstBmp[0], kThreadFeature, len, true, &extracted))
            return false;
        Reply rep;
        int answers[2];
        for (int t = 0; t < 2; t++) {
            if (!call(Op::Verify, {kTemplate[t], kThreadFeature},
                      std::string("KT_Verify(template of ") + kFingers[t].letter + ", press of A)",
                      rep, nullptr, "", true))
                return false;
            answers[t] = rep.ret;
        }
        auto agree = [](const int *a, const int *b) {
            return (a[0] == 0) == (b[0] == 0) && (a[1] == 0) == (b[1] == 0);
        };
        const bool same = agree(answers, f_table_.data());
        std::string text = "KT_GetImage " + str(thread_image_) + ", KT_Extract " + str(extracted) +
                           ", A/A " + str(answers[0]) + ", A/B " + str(answers[1]);
        /* Other answers than the first table's: the same comparisons again, on
         * KT_Init's thread, tell a thread fault from an answer that changes
         * with the number of calls. */
        bool by_count = false;
        if (!same) {
            int again[2];
            for (int t = 0; t < 2; t++) {
                if (!call(Op::Verify, {kTemplate[t], kFirstFeature[0]},
                          std::string("KT_Verify(template of ") + kFingers[t].letter +
                              ", press of A)",
                          rep))
                    return false;
                again[t] = rep.ret;
            }
            by_count = !agree(again, f_table_.data());
            text += by_count ? "; the same again on KT_Init's thread" : "";
        }
        row.set_observed(text, (same || by_count) && extracted == 0 ? Verdict::Ok : Verdict::Fail);
        const std::string rule = "; the host service runs every operation on a thread of its own";
        if (extracted != 0)
            row.tell("On a thread other than KT_Init's, KT_Extract returned " + str(extracted) +
                     " for an image taken on KT_Init's thread" + rule);
        if (by_count) {
            Row &again = r_.row(kRowAgain);
            again.observe("other answers later", Verdict::Fail);
            again.tell("KT_Verify(template of A, press of A) returned " + str(f_table_[0]) +
                       " and KT_Verify(template of B, press of A) " + str(f_table_[1]) +
                       " in the first table, then " + str(answers[0]) + " and " + str(answers[1]) +
                       " when made again later, on KT_Init's thread as on another: the answer "
                       "changes with the number of calls, not with the thread; one comparison "
                       "must give one answer, however often it is made");
        } else if (!same) {
            row.tell("On a thread other than KT_Init's, KT_Verify(template of A, press of A) "
                     "returned " +
                     str(answers[0]) + " and KT_Verify(template of B, press of A) " +
                     str(answers[1]) +
                     ", unlike the same comparisons made again on KT_Init's "
                     "thread" +
                     rule);
        }
        return true;
    }

    bool close_and_reopen()
    {
        Reply rep;
        if (!call(Op::Close, {s_.hDev}, hdev_call("KT_CloseDevice"), rep))
            return false;
        const int closed = rep.ret;
        s_.open = false;
        if (!call(Op::Free, {}, "KT_Free()", rep))
            return false;
        const int freed = rep.ret;
        s_.sdk = false;
        /* The driver does not look at either result. */
        Row &row = r_.row(kRowClose);
        row.observe(str(closed) + ", " + str(freed),
                    closed == 0 && freed == 0 ? Verdict::Ok : Verdict::Warning);
        if (closed != 0 || freed != 0)
            row.tell("KT_CloseDevice returned " + str(closed) + " and KT_Free " + str(freed) +
                     "; both must return 0");
        return reopen(r_.row(kRowReopen), "the sensor does not open again");
    }

    /* KT_Init, KT_OpenDevice, KT_GetImageInfo again, into one row. */
    bool reopen(Row &row, const std::string &failed)
    {
        const int w = s_.width, h = s_.height;
        Row scratch[3] = {{"", ""}, {"", ""}, {"", ""}};
        const bool ok = open_sensor(scratch[0], scratch[1], scratch[2], false);
        std::string text;
        for (const Row &x : scratch)
            if (x.ran())
                text += (text.empty() ? "" : ", ") + x.observed();
        if (!ok) {
            if (lost_ || interrupted())
                return false;
            row.observe(text, Verdict::Fail);
            for (const Row &x : scratch)
                if (!x.vendor().empty())
                    row.tell(x.vendor());
            return stop(failed);
        }
        /* A new size would be used by the driver from the next open on, and
         * the SDK now writes images of it: the steps after this one size their
         * buffers from it. */
        const bool same = s_.width == w && s_.height == h;
        row.observe(text, same ? Verdict::Ok : Verdict::Warning);
        if (!same)
            row.tell("KT_GetImageInfo() reported " + str(s_.width) + " × " + str(s_.height) +
                     " after " + str(w) + " × " + str(h) + " before; one sensor has one size");
        return true;
    }

    bool session_presses()
    {
        return capture(press_prompt(0, "A new session: "), kCaptureBmp, kSessionFeature[0]) &&
               await_lift() && capture(press_prompt(1), kCaptureBmp, kSessionFeature[1]);
    }

    /* --templates FILE: the templates an earlier run saved, against the
     * presses of this session. */
    bool saved_templates()
    {
        Row &row = r_.row(kRowSaved);
        if (opt_.saved_path.empty()) {
            row.skip("no --templates FILE");
            return true;
        }
        std::string bytes[2];
        for (int f = 0; f < 2; f++)
            for (const auto &t : opt_.saved.templates)
                if (t.finger == kFingers[f].key)
                    bytes[f] = t.bytes;
        if (bytes[0].empty() || bytes[1].empty()) {
            row.skip(opt_.saved_path + " lacks a template of each finger");
            return true;
        }
        for (int f = 0; f < 2; f++) {
            Reply rep;
            if (!call(Op::PutTemplate, {kSavedTemplate[f]}, "handing over a saved template", rep,
                      nullptr, bytes[f]))
                return false;
        }
        const std::string maker = opt_.saved.library.empty() ? opt_.saved_path : opt_.saved.library;
        return compare(kRowSaved, kSessionFeature, kSavedTemplate,
                       {" with the templates of " + maker,
                        "every user enrolled with that SDK would have to enroll again; a new "
                        "version must match the templates of the old"},
                       "users keep their enrollments", "users must enroll again");
    }

    /* What the driver's stop rests on: a stop request comes 250 ms into a
     * 1000 ms wait (from the host, which the SDK never sees); the wait must
     * still end within its length for the driver to hear it. */
    bool stop_during_wait()
    {
        Row &row = r_.row(kRowStop);
        if (!opt_.stop_check) {
            row.skip("--no-stop-check");
            return true;
        }
        if (!await_lift())
            return false;
        if (!ui_.ask(kPromptStop, kStopS))
            return interrupt();
        Reply rep;
        const bool ok = call(Op::GetImage, {s_.hDev, kEnrollWaitMs},
                             hdev_call("KT_GetImage", {kEnrollWaitMs}), rep);
        ui_.done();
        if (!ok) {
            lost_wait(row, kEnrollWaitMs);
            return false;
        }
        std::string text = str(rep.ret) + " after " + ms_text(rep.ms);
        text += rep.ms < kStopAfterMs
                    ? ", before the request"
                    : ", " + ms_text(rep.ms - kStopAfterMs) + " after the request";
        const Verdict v =
            rep.ret == kNoFinger ? wait_verdict(kEnrollWaitMs, rep.ms) : Verdict::Fail;
        row.set_observed(text, v);
        if (v != Verdict::Ok)
            tell_wait(row, kEnrollWaitMs, rep.ret, rep.ms);
        if (interrupted())
            return interrupt();
        return true;
    }

    /* As the host service's next start: a new process loads the SDK, opens the
     * sensor and verifies fresh presses against the templates of the first. */
    void second_process()
    {
        Row &row = r_.row(kRowTable3);
        if (!start_worker(r_.row(kRowProcess), false))
            return;
        if (!reopen(r_.row(kRowProcess), "the sensor does not open in a new process"))
            return;
        if (!templates_usable() || templates_[0].empty() || templates_[1].empty()) {
            row.skip("no usable templates");
            return;
        }
        for (int f = 0; f < 2; f++) {
            Reply rep;
            if (!call(Op::PutTemplate, {kTemplate[f]}, "handing over a template", rep, nullptr,
                      templates_[f]))
                return;
        }
        usable_feature_[kFirstFeature[0]] = usable_feature_[kFirstFeature[1]] = false;
        if (!capture(press_prompt(0, "A new process: "), kCaptureBmp, kFirstFeature[0]) ||
            !await_lift() || !capture(press_prompt(1), kCaptureBmp, kFirstFeature[1]))
            return;
        compare(kRowTable3, kFirstFeature, kTemplate,
                {" in a new process",
                 "templates must match in every later process (the host service's next start)"});
    }

    /* Whatever happened: the device closed and the SDK released, as long as
     * the worker answers. */
    void release()
    {
        Reply rep;
        if (s_.open && !lost_)
            call(Op::Close, {s_.hDev}, hdev_call("KT_CloseDevice"), rep);
        if (s_.sdk && !lost_)
            call(Op::Free, {}, "KT_Free()", rep);
        s_.open = s_.sdk = false;
    }

    void end_worker(int n)
    {
        if (!w_)
            return;
        if (!lost_ && !w_->finish(kCallLimitMs)) {
            Row &row = r_.row(kRowCalls);
            if (!w_->heap_damage_call().empty()) {
                heap_damaged(row);
            } else {
                row.observe("the worker ended: " + w_->end(), Verdict::Fail);
                row.tell("After its last call the process did not end cleanly (" + w_->end() +
                         "); the SDK must let its host exit cleanly");
            }
            lost_ = true;
            r_.set_stopped("the worker did not end cleanly");
        }
        std::string end = "process " + str(n) + ": " + w_->end();
        if (!w_->strays().empty()) {
            std::string names;
            for (const std::string &p : w_->strays())
                names += (names.empty() ? "" : ", ") + p;
            end += "; " + str(static_cast<long long>(w_->strays().size())) +
                   " processes of the SDK left running, ended by the check: " + names;
            state_.strays(w_->strays());
        }
        r_.add_worker_end(end);
        stdout_bytes_ += w_->stdout_bytes();
        for (const std::string &c : w_->stdout_calls())
            if (std::find(stdout_calls_.begin(), stdout_calls_.end(), c) == stdout_calls_.end())
                stdout_calls_.push_back(c);
    }

    void last_rows()
    {
        if (calls_ > 0) {
            signals_.fill(r_.row(kRowSignals));
            state_.fill(r_);
        }
        times_.judge(r_);
        cpu_.judge(r_);
        Row &bounds = r_.row(kRowBounds);
        if (calls_ > 0) {
            bounds.observe(overrun_.empty() ? "untouched" : overrun_,
                           overrun_.empty() ? Verdict::Ok : Verdict::Fail);
            if (!overrun_.empty())
                bounds.tell(overrun_ +
                            "; the SDK must read and write only within the sizes of kvtapi.h");
        }
        Row &out = r_.row(kRowStdout);
        if (calls_ > 0 && stdout_bytes_ == 0)
            out.observe("nothing", Verdict::Ok);
        else if (stdout_bytes_ > 0) {
            /* The calls named, a few at most. */
            constexpr size_t kNamed = 3;
            std::string during;
            for (size_t i = 0; i < stdout_calls_.size() && i < kNamed; i++)
                during += (i ? ", " : "") + stdout_calls_[i];
            if (stdout_calls_.size() > kNamed)
                during +=
                    " and " + str(static_cast<long long>(stdout_calls_.size() - kNamed)) + " more";
            out.observe(str(stdout_bytes_) + " bytes, during " + during, Verdict::Warning);
            out.tell("The SDK wrote " + str(stdout_bytes_) + " bytes to standard output (during " +
                     during + "); a library must not write there: it is its host's output");
        }
        Row &calls = r_.row(kRowCalls);
        if (!lost_ && calls_ > 0)
            calls.observe("all " + str(calls_) + " SDK calls", Verdict::Ok);
        Row &prompts = r_.row(kRowPrompts);
        if (!prompts.ran() && r_.complete())
            prompts.observe("each in time", Verdict::Ok);
    }

    const CheckOptions &opt_;
    Report &r_;
    Prompter ui_;
    Sensor s_;
    SignalWatch signals_;
    StateWatch state_;
    CpuWatch cpu_;
    CallTimes times_;
    std::unique_ptr<Worker> w_;
    bool lost_ = false;
    long calls_ = 0;
    std::string overrun_;
    std::vector<std::string> stdout_calls_; /* during which the SDK printed */
    long stdout_bytes_ = 0;
    bool usable_feature_[kFeatureSlots] = {};
    bool usable_template_[2] = {};
    std::string templates_[2];
    std::vector<int> f_table_; /* the first table's answers, feature-major */
    int thread_image_ = 0;     /* KT_GetImage on another thread */
};

} // namespace

void run_check(const CheckOptions &opt, Report &report)
{
    Check check(opt, report);
    check.run();
}
