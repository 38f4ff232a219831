/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Records the kept sessions (tests/sessions/record.sh runs it, not ctest):
 * one case per process, inside tests/isolate, with the recording libkvtapi
 * preloaded in front of the simulator and KVTREC_SESSION naming the case's
 * session file. Writes the stream the test host saw to KVT35_SESSION_STREAM.
 * The simulator waits in real time, so the sessions hold a sensor's durations.
 *
 * With KVT35_SESSION_REPLAY naming a session recorded elsewhere (the vendor's
 * library), the case replays it instead and writes the stream it gives.
 */
#include "cases.h"
#include "kvtsim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

class Record : public ::testing::TestWithParam<SessionCase> {};

TEST_P(Record, Case)
{
    const char *stream = getenv("KVT35_SESSION_STREAM");
    ASSERT_NE(stream, nullptr) << "KVT35_SESSION_STREAM: where the stream goes";
    const char *replay = getenv("KVT35_SESSION_REPLAY");
    Host host;
    char err[512] = "";
    if (replay) {
        ASSERT_EQ(replay_session(host, replay), "");
    } else {
        kvtsim_set_time_scale(1);
        host.scenario(GetParam().scenario);
    }
    Steps steps(host, !replay);
    GetParam().run(steps);
    if (replay) {
        ASSERT_EQ(kvtsim_replay_check(err, sizeof err), 0) << err;
    }
    std::ofstream(stream) << joined(host.events());
}

INSTANTIATE_TEST_SUITE_P(Sessions, Record, ::testing::ValuesIn(session_cases()),
                         [](const ::testing::TestParamInfo<SessionCase> &p) {
                             return session_case_id(p.param);
                         });

} // namespace
