/*
 * Every kept session replayed through the test host: the driver must make the
 * recorded calls in their order, use every one of them, and give the stream
 * kept beside the session when it was recorded.
 */
#include "cases.h"
#include "kvtsim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

class Replay : public ::testing::TestWithParam<SessionCase> {};

TEST_P(Replay, GivesTheRecordedStream)
{
    const std::string base = std::string(KVT35_SESSIONS_DIR) + "/" + GetParam().name;
    std::ifstream kept(base + ".stream");
    ASSERT_TRUE(kept) << base << ".stream: not there; tests/sessions/record.sh records it";
    std::stringstream want;
    want << kept.rdbuf();

    Host host;
    char err[512] = "";
    ASSERT_EQ(kvtsim_replay_file((base + ".session").c_str(), err, sizeof err), 0) << err;
    kvtsim_set_mark_hook([](const char *, void *ctx) { static_cast<Host *>(ctx)->stop(); }, &host);
    Steps steps(host, false);
    GetParam().run(steps);

    EXPECT_EQ(kvtsim_replay_check(err, sizeof err), 0) << err;
    EXPECT_EQ(joined(host.events()), want.str());
}

INSTANTIATE_TEST_SUITE_P(Sessions, Replay, ::testing::ValuesIn(session_cases()),
                         [](const ::testing::TestParamInfo<SessionCase> &p) { return session_case_id(p.param); });

} // namespace
