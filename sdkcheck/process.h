/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The "process state" and "processes started" steps: what the SDK's calls
 * changed in the process they share with the host service, from the whole
 * snapshot the worker takes around every call (snapshot.h), each change
 * judged by what it does to the host. A change this table does not know is a
 * warning that names it. The signals' dispositions are the "signal handling"
 * step's (signals.h).
 */
#ifndef KVT35_SDKCHECK_PROCESS_H
#define KVT35_SDKCHECK_PROCESS_H

#include "report.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

struct StateChange {
    std::string item, before, after;
};

/* The lines of Reply::state: "item\tbefore\tafter\n". */
std::vector<StateChange> parse_state(const char *text, size_t size);

class StateWatch {
public:
    static void declare(Report &r);

    /* The changes one call made, signals left out. */
    void seen(const std::string &call, const std::vector<StateChange> &changes);
    /* Processes that were still running when a worker ended, ended by the check. */
    void strays(const std::vector<std::string> &names);
    /* Whether a process the SDK started is still running, or a change was a FAIL. */
    bool failed() const;
    /* The rows, from every call seen. */
    void fill(Report &r) const;

private:
    struct Seen {
        std::string call, text;
        int times = 0;
        Verdict verdict = Verdict::Ok;
        std::string effect;
    };
    std::vector<Seen> state_;
    std::vector<std::pair<std::string, std::string>> started_; /* call, "4242 (comm)" */
    std::vector<std::string> ended_, strays_;
};

#endif
