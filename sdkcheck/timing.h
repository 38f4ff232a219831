/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The cost of a comparison: how long KT_Verify and KT_Extract take over the
 * calls the other steps make anyway, and what that means for the driver. An
 * identify compares the press with every stored template in a row, so a
 * login waits one extraction and N comparisons; a stop request is heard
 * before the next comparison, so it waits for the one in progress.
 */
#ifndef KVT35_SDKCHECK_TIMING_H
#define KVT35_SDKCHECK_TIMING_H

#include "report.h"

#include <vector>

class CallTimes {
public:
    /* Adds the step's rows to the report, in their order. */
    static void declare(Report &r);

    void verify(double ms) { verify_.push_back(ms); }
    void extract(double ms) { extract_.push_back(ms); }
    /* Fills the rows from the calls timed. */
    void judge(Report &r) const;

private:
    std::vector<double> verify_, extract_;
};

#endif
