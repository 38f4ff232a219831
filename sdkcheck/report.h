/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The check's report: one row per property of the SDK that the driver relies
 * on (check, expected, observed, verdict), every row of the check in its order
 * whether it ran or not, and for each FAIL or warning one sentence to send to
 * the vendor. Printed as a table of 80 columns or as JSON.
 */
#ifndef KVT35_SDKCHECK_REPORT_H
#define KVT35_SDKCHECK_REPORT_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

enum class Verdict { Ok, Warning, Fail, NotRun };

const char *verdict_name(Verdict v);

/* A time measured in milliseconds, in as many digits as tell it apart:
 * "0.42 ms", "37 ms", "1.5 s", "12 s". */
std::string duration_text(double ms);

/* What the driver's `SdkProcess=separate` makes of a FAIL of a row: contained
 * (the host runs on and keeps its state, at most the one operation fails) or
 * not, and why in a few words: with "With SdkProcess=separate: not contained, "
 * one line of 80 columns under the FAIL. Each row is declared with one of these;
 * docs/sdk-process.md lists them with the rows. */
struct Separate {
    bool contained;
    const char *why;
};

namespace sep {
constexpr Separate kEnds{true, "the SDK process ends, the host runs on"};
constexpr Separate kStays{true, "the change stays in the SDK process"};
constexpr Separate kPerSession{true, "it ends with each session's process"};
constexpr Separate kOneThread{true, "a session's calls run on one thread"};
constexpr Separate kNewProcess{true, "every session is a new SDK process"};
constexpr Separate kStopEnds{true, "a stop ends the SDK process at once"};
constexpr Separate kSdkAnswers{false, "the SDK compares in either process"};
constexpr Separate kWorse{false, "worse: each session is a new process"};
constexpr Separate kSlow{false, "slow stays slow, in either process"};
constexpr Separate kWaits{false, "it waits as long as the SDK does"};
constexpr Separate kCpu{false, "the SDK process spins a core as well"};
constexpr Separate kOutlives{false, "what lies outside the process stays"};
constexpr Separate kStdout{false, "the host's standard output is shared"};
constexpr Separate kLoaded{false, "the host still loads libkvtapi"};
constexpr Separate kRefused{false, "the driver refuses it either way"};
constexpr Separate kNotSdk{false, "not the SDK's doing"};
} // namespace sep

/* A row may gather several measurements of one property (the images, the
 * features): equal observations are counted ("37942 ×5") and the verdict is
 * the worst one seen. */
class Row {
public:
    /* A row of the report is declared with its Separate (Report::add); a
     * scratch row a step fills needs none. */
    Row(std::string check, std::string expected, Separate separate = sep::kNotSdk)
        : check_(std::move(check)), expected_(std::move(expected)), separate_(separate)
    {}

    void observe(const std::string &value, Verdict v);
    /* Replaces what observe() gathered, when a summary says more (a range of
     * durations); the verdict is still the worst one. */
    void set_observed(std::string text, Verdict v);
    /* What to tell the vendor, and what the driver does with such an SDK:
     * the first problem seen is the one told. */
    void tell(const std::string &vendor, const std::string &driver = "");
    /* Not run, and why (an option, or a step it needs that did not give what
     * it needs). */
    void skip(std::string why);

    const std::string &check() const { return check_; }
    const std::string &expected() const { return expected_; }
    std::string observed() const;
    bool ran() const { return !text_.empty() || !seen_.empty(); }
    bool skipped() const { return !skip_.empty(); }
    Verdict verdict() const { return ran() ? verdict_ : Verdict::NotRun; }
    const std::string &vendor() const { return vendor_; }
    const std::string &driver() const { return driver_; }
    const Separate &separate() const { return separate_; }

private:
    friend class Report;
    std::string check_, expected_, text_, vendor_, driver_, skip_;
    std::vector<std::pair<std::string, int>> seen_;
    Separate separate_;
    Verdict verdict_ = Verdict::Ok;
};

class Report {
public:
    /* Declares the next row of the table; rows are declared once, in their
     * order, before the check runs. */
    void add(const std::string &check, const std::string &expected, Separate separate);
    /* The row of that check. */
    Row &row(const std::string &check);

    void set_library(std::string path) { library_ = std::move(path); }
    /* The check ended before its last step: a failure it could not go past,
     * a call that did not return, a timeout, or Ctrl-C. */
    void set_stopped(std::string why)
    {
        if (stopped_.empty())
            stopped_ = std::move(why);
    }
    /* `by`: "Ctrl-C" or "SIGTERM". */
    void set_interrupted(std::string by)
    {
        interrupted_ = true;
        interrupted_by_ = std::move(by);
    }
    /* How each worker process ended, in order. */
    void add_worker_end(std::string end) { workers_.push_back(std::move(end)); }
    /* Lines printed under the table (what the names in the rows stand for). */
    void set_legend(std::string text) { legend_ = std::move(text); }

    int count(Verdict v) const;
    bool interrupted() const { return interrupted_; }
    bool complete() const { return stopped_.empty() && !interrupted_; }
    std::string summary() const;

    void print_table(FILE *out) const;
    void print_json(FILE *out) const;

private:
    std::string observed(const Row &r) const;

    std::vector<Row> rows_;
    std::vector<std::string> workers_;
    std::string library_, stopped_, legend_, interrupted_by_;
    bool interrupted_ = false;
};

#endif
