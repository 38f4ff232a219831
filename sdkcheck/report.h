/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The check's report: one row per property of the SDK that the driver relies
 * on (check, expected, observed, verdict), printed as a table or as JSON.
 */
#ifndef KVT35_SDKCHECK_REPORT_H
#define KVT35_SDKCHECK_REPORT_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

enum class Verdict { Ok, Warning, Fail };

const char *verdict_name(Verdict v);

/* A row may gather several measurements of one property (the five images, the
 * two features): equal observations are counted ("37942 x5") and the verdict
 * is the worst one seen. */
class Row {
public:
    Row(std::string check, std::string expected)
        : check_(std::move(check)), expected_(std::move(expected))
    {}

    void observe(const std::string &value, Verdict v);
    /* Replaces what observe() gathered, when a summary says more (a range of
     * durations); the verdict is still the worst one. */
    void set_observed(std::string text, Verdict v);

    const std::string &check() const { return check_; }
    const std::string &expected() const { return expected_; }
    std::string observed() const;
    Verdict verdict() const { return verdict_; }

private:
    std::string check_, expected_, text_;
    std::vector<std::pair<std::string, int>> seen_;
    Verdict verdict_ = Verdict::Ok;
};

class Report {
public:
    /* The row of that check, created at the end of the table on first use. */
    Row &row(const std::string &check, const std::string &expected);

    void set_library(std::string path) { library_ = std::move(path); }
    /* The check ended before its last step: a failure it could not go past,
     * a timeout, or Ctrl-C. */
    void set_stopped(std::string why) { stopped_ = std::move(why); }
    void set_interrupted() { interrupted_ = true; }

    int count(Verdict v) const;
    bool interrupted() const { return interrupted_; }
    bool complete() const { return stopped_.empty() && !interrupted_; }
    std::string summary() const;

    void print_table(FILE *out) const;
    void print_json(FILE *out) const;

private:
    std::vector<Row> rows_;
    std::string library_, stopped_;
    bool interrupted_ = false;
};

#endif
