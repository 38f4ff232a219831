/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The two ends of the process that makes every SDK call. The check (the
 * parent) starts it, sends one request at a time and waits for each reply
 * within the call's limit; the worker loads libkvtapi, keeps every buffer,
 * makes the call and answers. Whatever the SDK does to the worker (a crash,
 * exit(), a call that never returns, signals, writes to standard output), the
 * parent still holds the report and ends the run with it.
 */
#ifndef KVT35_SDKCHECK_WORKER_H
#define KVT35_SDKCHECK_WORKER_H

#include "wire.h"

#include <sys/types.h>

#include <string>
#include <vector>

/* Environment given to the worker only (the recorder's variables). */
using WorkerEnv = std::vector<std::pair<std::string, std::string>>;

/* How a worker ended. */
enum class Ending {
    Running,
    Exited,      /* exit() or a return from main, inside a call or after the last */
    Signalled,   /* a crash or an abort */
    TimedOut,    /* a call did not return within its limit: ended by the check */
    Interrupted, /* a second Ctrl-C: ended by the check */
    Stuck,       /* its pipe closed but it did not end: ended by the check */
};

class Worker {
public:
    Worker() = default;
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    ~Worker();

    /* Starts the process; false with why() when fork or pipe failed. */
    bool start(const WorkerEnv &env);

    /* Sends `req` and waits for its reply up to `limit_ms`; the SDK call is
     * named `call` in what the run reports. False when the worker did not
     * answer: it ended (crash, exit) or was ended (the limit, Ctrl-C twice);
     * why() says how, naming the call. A first Ctrl-C lets the call run to its
     * limit; a second one ends the worker at once. */
    bool call(Request req, const std::string &payload, Reply &reply, std::string &answer,
              int limit_ms, const std::string &call);

    /* Ends the worker as it would end: its input closed, then exit. False with
     * why() when it did not exit 0 within the limit. */
    bool finish(int limit_ms);

    bool alive() const { return pid_ > 0; }
    Ending ending() const { return ending_; }
    const std::string &why() const { return why_; }
    /* How the process ended ("exit status 0 after KT_Free"), "" while it runs. */
    const std::string &end() const { return end_; }
    /* Bytes the SDK wrote to the worker's standard output, passed on to the
     * check's standard error. */
    long stdout_bytes() const { return stdout_bytes_; }
    /* The call during which the C library or a sanitizer said the heap was
     * damaged (it aborts then), or ""; the SDK call before it, and how many
     * SDK calls were made before it. */
    const std::string &heap_damage_call() const { return heap_call_; }
    const std::string &previous_call() const { return previous_call_; }
    long calls_before() const { return sdk_calls_; }
    /* Where a call faulted on a buffer's guard page ("past the end of the
     * image buffer"), or "". */
    const std::string &guard_fault() const { return guard_fault_; }
    /* The calls during which those bytes arrived, each once, in order. */
    const std::vector<std::string> &stdout_calls() const { return stdout_calls_; }
    /* Processes the SDK started that were still there when the worker ended,
     * ended by the check ("4242 (kvtapi-helper)"). */
    const std::vector<std::string> &strays() const { return strays_; }

private:
    bool wait_reply(Reply &reply, std::string &answer, int limit_ms, const std::string &call);
    void drain_stdout();
    void kill_now(const std::string &why, Ending how);
    void reap(const std::string &during, const int *status = nullptr);
    void gone();
    void end_strays();

    pid_t pid_ = -1;
    Ending ending_ = Ending::Running;
    int req_ = -1, rep_ = -1, out_ = -1, err_ = -1;
    std::string why_, end_, last_call_;
    long stdout_bytes_ = 0;
    std::vector<std::string> stdout_calls_, strays_;
    std::string current_call_, guard_fault_, previous_call_, heap_call_, err_tail_;
    long sdk_calls_ = 0;
};

/* The worker's side: serves requests from `req` until it closes. */
[[noreturn]] void worker_main(int req, int rep);

#endif
