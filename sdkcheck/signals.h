/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The "signal handling" step: what the SDK's calls did to the process's
 * signal dispositions, as the worker sees around each call. SIGTERM, SIGINT,
 * SIGHUP and SIGQUIT are the host service's: its service manager stops it
 * with them; SIGPIPE it starts ignored. A change to one of them is a FAIL;
 * any other change is a warning.
 */
#ifndef KVT35_SDKCHECK_SIGNALS_H
#define KVT35_SDKCHECK_SIGNALS_H

#include "report.h"

#include <string>
#include <utility>
#include <vector>

class SignalWatch {
public:
    /* `changes` as the worker gives them: "SIGINT ignored, SIGTERM caught". */
    void seen(const std::string &call, const std::string &changes);
    /* The row, its verdict and its sentences, from every call seen. */
    void fill(Row &row) const;

private:
    std::vector<std::pair<std::string, std::string>> calls_; /* call, its changes */
};

#endif
