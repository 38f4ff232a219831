/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The kept sessions: each is a short run of host operations on the driver,
 * recorded once through the recording libkvtapi with the simulator behind it
 * (record_sessions, tests/sessions/record.sh) and replayed by replay_test.
 * Both sides run the same steps, so the replay must give the stream kept at
 * recording time: what the test host saw, each operation's outcome and the
 * stored records, biometric bytes reduced to their lengths.
 */
#ifndef KVT35_SESSION_CASES_H
#define KVT35_SESSION_CASES_H

#include "host.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

class Steps {
public:
    Steps(Host &host, bool recording) : host_(host), recording_(recording) {}

    void discover();
    void open();
    void close();
    void enroll(int uid, int index, const char *name);
    void verify(int uid, int index);
    void identify(int uid);
    void search(int uid);
    void capture();
    /* A stop request when the nth event starting with `prefix` is recorded.
     * Recording: marked in the session and requested; replaying: the replay
     * requests it where the session marks it. */
    void stop_at(const std::string &prefix, int nth);
    /* What the storage holds after the run, data as its length. */
    void stored();

private:
    void outcome(const std::string &op, const std::string &result);
    Host &host_;
    bool recording_;
};

struct SessionCase {
    const char *name;
    const char *scenario; /* for the recording; the replay has only the session */
    std::function<void(Steps &)> run;
};

const std::vector<SessionCase> &session_cases();
inline void PrintTo(const SessionCase &c, std::ostream *os)
{
    *os << c.name;
}
/* Replays the session at `path`, its stop marks becoming the host's stop
 * requests: "" or why it was refused. */
std::string replay_session(Host &host, const std::string &path);

/* The case's name as a test name: "enroll-timeouts" gives "enroll_timeouts". */
std::string session_case_id(const SessionCase &c);

#endif
