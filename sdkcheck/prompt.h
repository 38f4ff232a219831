/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * What the person at the sensor sees: prompts, the wait for Enter between
 * them, the countdown of a step's time limit, and Ctrl-C. Everything here goes
 * to standard error, so that standard output holds only the report.
 */
#ifndef KVT35_SDKCHECK_PROMPT_H
#define KVT35_SDKCHECK_PROMPT_H

#include <chrono>

/* Ctrl-C (SIGINT) and SIGTERM only count: the check notices the first one
 * when the SDK call in progress returns (within its limit) and closes the
 * device; a second one ends the worker at once. */
void install_interrupt_handler();
bool interrupted();
int interrupt_count(); /* 0, 1, or 2 for two and more */
/* What ended the check first: "Ctrl-C" (SIGINT) or "SIGTERM". */
const char *interrupted_by();

class Prompter {
public:
    Prompter(bool yes, int limit_s);

    /* Shows the instruction; without --yes waits for Enter first. False when
     * the person pressed Ctrl-C or standard input ended. The countdown runs
     * from the prompt's time limit, or from `duration_s` for a step that
     * simply takes that long. */
    bool ask(const char *text, int duration_s = 0);

    /* The step's time limit counts from ask(); tick() refreshes the countdown
     * and says whether time is left. */
    bool tick();
    void done();

private:
    bool yes_, tty_;
    int limit_s_;
    int current_s_ = 0;
    int shown_ = -1;
    std::chrono::steady_clock::time_point start_;
};

#endif
