/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The steps of the check: libkvtapi driven through the driver's own sequences
 * (open, empty waits, enrollment, capture, matching, close), each measurement
 * compared with what the driver relies on and entered into the report.
 */
#ifndef KVT35_SDKCHECK_CHECK_H
#define KVT35_SDKCHECK_CHECK_H

#include "report.h"

struct CheckOptions {
    bool yes = false;       /* no Enter between prompts */
    int limit_s = 30;       /* time limit of each prompt */
    bool stop_check = true; /* the stop request during a wait */
};

/* Runs every step that can run and leaves the sensor closed and the SDK
 * released, whatever happened (Ctrl-C included). */
void run_check(const CheckOptions &opt, Report &report);

#endif
