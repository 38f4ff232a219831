/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "cpu.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr char kRowWait[] = "CPU while waiting";
constexpr char kRowIdle[] = "CPU between calls";

/* A wait for a finger sleeps: past a tenth of its time on the CPU, over all
 * the waits, it spins (a FAIL), past a twentieth a warning. Waits shorter
 * than kJudgedMs are left out: the call's own work counts for more there.
 * The process between calls the same: it has nothing to do. A spinning
 * thread on a busy machine still gets more than a tenth of a core. */
constexpr double kSpinShare = 0.10;
constexpr double kWarnShare = 0.05;
constexpr double kJudgedMs = 20;

std::string percent(double share)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.0f %%", share * 100);
    return buf;
}

std::string ms(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.0f ms", v);
    return buf;
}

Verdict share_verdict(double share)
{
    return share > kSpinShare ? Verdict::Fail : share > kWarnShare ? Verdict::Warning : Verdict::Ok;
}

} // namespace

void CpuWatch::declare(Report &r)
{
    r.add(kRowWait, "a wait sleeps: under " + percent(kWarnShare) + " of a core", sep::kCpu);
    r.add(kRowIdle, "the SDK idle: under " + percent(kWarnShare) + " of a core", sep::kPerSession);
}

void CpuWatch::waited(const std::string &call, double ms_, double cpu_ms)
{
    waits_++;
    if (ms_ < kJudgedMs)
        return;
    wait_ms_ += ms_;
    wait_cpu_ms_ += cpu_ms;
    const double share = cpu_ms / ms_;
    if (share > worst_share_) {
        worst_share_ = share;
        worst_ms_ = ms_;
        worst_call_ = call;
    }
}

void CpuWatch::idle(const std::string &what, double ms_, double cpu_ms)
{
    const double share = ms_ > 0 ? cpu_ms / ms_ : 0;
    if (share > idle_share_) {
        idle_share_ = share;
        idle_ms_ = ms_;
        idle_what_ = what;
    }
}

void CpuWatch::judge(Report &r) const
{
    if (waits_ > 0 && wait_ms_ == 0)
        r.row(kRowWait).skip("no wait lasted " + ms(kJudgedMs));
    if (wait_ms_ > 0) {
        Row &row = r.row(kRowWait);
        const double share = wait_cpu_ms_ / wait_ms_;
        /* Judged over all the waits: a call's own first run (caches, an
         * emulator's translation) weighs little there. */
        const Verdict v = share_verdict(share);
        row.set_observed(percent(share) + " over " + ms(wait_ms_) + " of waits; at most " +
                             percent(worst_share_) + " in " + worst_call_,
                         v);
        if (v != Verdict::Ok)
            row.tell("KT_GetImage kept its thread on the CPU for " + percent(share) + " of " +
                     ms(wait_ms_) + " of waits with no finger (" + worst_call_ + ": " +
                     percent(worst_share_) + " of its " + ms(worst_ms_) +
                     "): a wait for a finger that spins takes a core of the machine whenever a "
                     "client waits for a finger (a lock screen waits for hours); it must sleep "
                     "until the sensor has an image or the wait is over");
    }
    if (idle_share_ >= 0) {
        Row &row = r.row(kRowIdle);
        const Verdict v = share_verdict(idle_share_);
        row.set_observed(percent(idle_share_) + " of a core, " + idle_what_, v);
        if (v != Verdict::Ok)
            row.tell("With no call in progress (" + idle_what_ + ") the process spent " +
                     percent(idle_share_) + " of a core over " + ms(idle_ms_) +
                     ": a thread of the SDK that runs while nothing is asked of it takes that "
                     "core from the machine for the host service's whole life, idle or not");
    }
}
