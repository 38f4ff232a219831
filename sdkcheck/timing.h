/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The cost of a comparison: how long KT_Verify and KT_Extract take over the
 * calls the other steps make anyway, and what that means for the driver. An
 * identify compares the press with every stored template in a row, so a
 * login waits one extraction and N comparisons; a stop request is heard
 * before the next comparison, so it waits for the one in progress. The host
 * opens and closes a session around every operation: what KT_Init,
 * KT_OpenDevice, KT_CloseDevice and KT_Free take is added to each, and no
 * stop request is heard during them.
 */
#ifndef KVT35_SDKCHECK_TIMING_H
#define KVT35_SDKCHECK_TIMING_H

#include "report.h"

#include <string>
#include <utility>
#include <vector>

class CallTimes {
public:
    /* Adds the step's rows to the report, in their order. */
    static void declare(Report &r);

    /* A comparison with the template of worker slot `tmpl`: an identify is
     * projected from the spread over distinct templates, each counted once
     * (its median), not from one template compared again and again. */
    void verify(int tmpl, double ms);
    void extract(double ms) { extract_.push_back(ms); }
    /* KT_Init, KT_OpenDevice, KT_CloseDevice or KT_Free (`fn`, without its
     * arguments): the host makes each around every operation. */
    void session(const std::string &fn, double ms);
    /* The longest of them so far. */
    double longest_session_call() const;
    /* What a session's four calls take, the sum of their medians, and a
     * comparison's median, so far (0 before any). */
    double session_ms() const;
    double verify_ms() const;
    /* Fills the rows from the calls timed. */
    void judge(Report &r) const;

private:
    std::vector<double> verify_, extract_;
    std::vector<std::pair<int, std::vector<double>>> by_template_;
    std::vector<std::pair<std::string, std::vector<double>>> session_;
};

#endif
