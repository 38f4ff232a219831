/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The "CPU while waiting" and "CPU between calls" steps: a KT_GetImage that
 * waits for a finger by spinning burns a core whenever a client waits (a
 * lock screen waits for hours), and a thread of the SDK that spins burns one
 * for the host's whole life, idle or not. The worker gives the CPU time of
 * the thread that made each call, and the process's CPU over a stretch in
 * which nothing of the check runs.
 */
#ifndef KVT35_SDKCHECK_CPU_H
#define KVT35_SDKCHECK_CPU_H

#include "report.h"

#include <string>

class CpuWatch {
public:
    static void declare(Report &r);

    /* A KT_GetImage that found no finger: its wall time and its thread's CPU. */
    void waited(const std::string &call, double ms, double cpu_ms);
    /* A stretch with no call: `what` ("the sensor open", "after KT_Free"). */
    void idle(const std::string &what, double ms, double cpu_ms);
    void judge(Report &r) const;

private:
    int waits_ = 0; /* every one seen, judged or not */
    double wait_ms_ = 0, wait_cpu_ms_ = 0;
    double worst_share_ = -1, worst_ms_ = 0;
    std::string worst_call_;
    double idle_share_ = -1, idle_ms_ = 0;
    std::string idle_what_;
};

#endif
