/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "timing.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr char kRowVerify[] = "KT_Verify time";
constexpr char kRowExtract[] = "KT_Extract time";
constexpr char kRowSession[] = "session calls time";

/* The bounds. An identify over 100 stored templates (a shared machine's
 * users, a few fingers each) is a login: within 1 s it is ok, up to 5 s a
 * warning, beyond that a FAIL (a slow SDK's 200 ms comparison made it 20 s).
 * A stop waits for the comparison in progress: past 2 s, the driver's bound
 * for answering a stop, the host is told "still running", a FAIL; past
 * 500 ms a warning. One extraction is in every operation: ok within 500 ms, a
 * warning up to 2 s, a FAIL beyond. */
constexpr int kTemplatesJudged = 100;
constexpr double kIdentifyOkMs = 1000;
constexpr double kIdentifyFailMs = 5000;
constexpr double kStopOkMs = 500;
constexpr double kStopFailMs = 2000;
constexpr double kExtractOkMs = 500;
constexpr double kExtractFailMs = 2000;
constexpr int kShownTemplates[] = {10, 100, 1000};
/* The four calls of a session, added to every operation: ok when they add at
 * most 200 ms and none takes over 500 ms; a FAIL when one takes beyond 2 s,
 * the driver's bound for answering a stop (none is heard during them). */
constexpr double kSessionOkMs = 200;
constexpr double kSessionCallOkMs = 500;
constexpr double kSessionFailMs = 2000;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Verdict bounded(double v, double ok, double fail)
{
    return v > fail ? Verdict::Fail : v > ok ? Verdict::Warning : Verdict::Ok;
}

} // namespace

void CallTimes::declare(Report &r)
{
    r.add(kRowVerify,
          "identify over " + std::to_string(kTemplatesJudged) + " within " +
              duration_text(kIdentifyOkMs) + ", a stop within " + duration_text(kStopOkMs),
          sep::kSlow);
    r.add(kRowExtract, "within " + duration_text(kExtractOkMs), sep::kSlow);
    r.add(kRowSession, "adding under " + duration_text(kSessionOkMs) + " to every operation",
          sep::kSlow);
}

void CallTimes::session(const std::string &fn, double ms_)
{
    for (auto &s : session_)
        if (s.first == fn) {
            s.second.push_back(ms_);
            return;
        }
    session_.push_back({fn, {ms_}});
}

double CallTimes::longest_session_call() const
{
    double most = 0;
    for (const auto &s : session_)
        most = std::max(most, *std::max_element(s.second.begin(), s.second.end()));
    return most;
}

void CallTimes::verify(int tmpl, double ms_)
{
    verify_.push_back(ms_);
    for (auto &t : by_template_)
        if (t.first == tmpl) {
            t.second.push_back(ms_);
            return;
        }
    by_template_.push_back({tmpl, {ms_}});
}

double CallTimes::session_ms() const
{
    double sum = 0;
    for (const auto &s : session_)
        sum += median(s.second);
    return sum;
}

double CallTimes::verify_ms() const
{
    return verify_.empty() ? 0 : median(verify_);
}

void CallTimes::judge(Report &r) const
{
    if (!session_.empty()) {
        Row &row = r.row(kRowSession);
        double added = 0, most = 0;
        std::string text, slowest;
        for (const auto &[fn, times] : session_) {
            const double mid = median(times);
            const double top = *std::max_element(times.begin(), times.end());
            added += mid;
            if (top > most) {
                most = top;
                slowest = fn;
            }
            text += (text.empty() ? "" : ", ") + fn + " " + duration_text(mid);
        }
        const Verdict v = most > kSessionFailMs ? Verdict::Fail
                          : most > kSessionCallOkMs || added > kSessionOkMs ? Verdict::Warning
                                                                            : Verdict::Ok;
        row.set_observed(text + " (medians); every operation " + duration_text(added) +
                             " longer; longest " + slowest + " " + duration_text(most),
                         v);
        if (v != Verdict::Ok)
            row.tell(slowest + " took up to " + duration_text(most) +
                         "; the host service calls KT_Init, " +
                         "KT_OpenDevice, KT_CloseDevice and KT_Free around every operation, " +
                         "so each login waits " + duration_text(added) +
                         " more for them, and no stop request is heard meanwhile (the driver " +
                         "answers one within " + duration_text(kSessionFailMs) +
                         "): each must take well under " + duration_text(kSessionCallOkMs),
                     "");
    }
    if (!verify_.empty()) {
        Row &row = r.row(kRowVerify);
        /* An identify compares with every stored template once: its time is
         * the mean over the distinct templates (each by its median). */
        double sum = 0;
        for (const auto &t : by_template_)
            sum += median(t.second);
        const double mean = sum / static_cast<double>(by_template_.size());
        const double mid = median(verify_);
        const double most = *std::max_element(verify_.begin(), verify_.end());
        std::string identify;
        for (int n : kShownTemplates)
            identify += (identify.empty() ? "" : " / ") + duration_text(n * mean);
        const double judged = kTemplatesJudged * mean;
        const Verdict v = std::max(bounded(judged, kIdentifyOkMs, kIdentifyFailMs),
                                   bounded(most, kStopOkMs, kStopFailMs));
        const std::string templates = std::to_string(by_template_.size()) + " templates";
        row.set_observed("median " + duration_text(mid) + ", max " + duration_text(most) +
                             ", mean over " + templates + " " + duration_text(mean) +
                             "; identify over 10 / 100 / 1,000: " + identify + "; a stop within " +
                             duration_text(most),
                         v);
        const std::string measured = "KT_Verify took " + duration_text(mean) + " on average over " +
                                     templates + " (median of " + std::to_string(verify_.size()) +
                                     " calls " + duration_text(mid) + ", at most " +
                                     duration_text(most) + ")";
        if (judged > kIdentifyOkMs)
            row.tell(measured + ": an identify over " + std::to_string(kTemplatesJudged) +
                         " stored templates, a login, waits " + duration_text(judged) +
                         " for its comparisons; a comparison must take well under " +
                         duration_text(kIdentifyOkMs / kTemplatesJudged) + ", with every template",
                     "The driver hears a stop before each comparison, so a stop waits for the "
                     "one in progress only; the login still waits for all of them.");
        else if (most > kStopOkMs)
            row.tell(measured + ": a stop request waits for the comparison in progress, " +
                     duration_text(most) + "; the driver answers a stop within " +
                     duration_text(kStopFailMs));
    }
    if (!extract_.empty()) {
        Row &row = r.row(kRowExtract);
        const double mid = median(extract_);
        const double most = *std::max_element(extract_.begin(), extract_.end());
        row.set_observed("median " + duration_text(mid) + ", max " + duration_text(most),
                         bounded(most, kExtractOkMs, kExtractFailMs));
        if (most > kExtractOkMs)
            row.tell("KT_Extract took up to " + duration_text(most) + " (median " +
                     duration_text(mid) +
                     "); every operation extracts once, and a stop cannot end it: it must take "
                     "well under " +
                     duration_text(kExtractOkMs));
    }
}
