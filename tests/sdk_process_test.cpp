/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * SdkProcess=separate: each SDK session in kvt35-sdk-worker, a process of its
 * own, through the test host and the real libbiometric, with the simulator
 * (or a misbehaving library in front of it) loaded by the worker. The
 * worker's simulator is scripted by a scenario file (KVTSIM_SCENARIO), which
 * each worker reads when it starts: one session, one scenario.
 *
 * What the host sees must be what it sees with the calls in process; a worker
 * that fails ends the operation with one log line and its error exit; nothing
 * of a session's worker (no process, no descriptor) is left after it.
 */
#include "host.h"
#include "sensor.h"

#include <biometric_storage.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

constexpr char kSeparate[] = "SdkProcess=separate";
constexpr char kSeparateLine[] =
    "info kvt35: SdkProcess=separate: each SDK session runs in a process of its own";

bool starts(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

/* Descriptors of this process. */
int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n - 1; /* the directory's own */
}

/* No child of this process, running or unreaped. */
bool no_child_left()
{
    int st;
    return waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
}

/* The environment the worker inherits: the scenario file its simulator reads
 * and the folder its libkvtapi comes from (the simulator's, or a misbehaving
 * library's of tests/sdkcheck). */
class WorkerEnv {
public:
    WorkerEnv()
    {
        char dir[] = "/tmp/kvt35-sdkproc-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        scenario_ = dir_ + "/scenario";
        mark_ = dir_ + "/mark";
        const char *sim = getenv("LD_LIBRARY_PATH");
        sim_ = sim ? sim : "";
        setenv("KVTSIM_SCENARIO", scenario_.c_str(), 1);
        scenario("");
        // The worker loads the SDK it is given: a library preloaded into the
        // tests (the recorder of tests/recorder/transparency.sh) would stand
        // in front of the misbehaving ones, and write sessions that a killed
        // worker leaves unfinished.
        const char *preload = getenv("LD_PRELOAD");
        had_preload_ = preload != nullptr;
        preload_ = preload ? preload : "";
        unsetenv("LD_PRELOAD");
        // A sanitized worker (the sanitizer builds) would turn a crash into
        // its report and an exit status: the crash must end it as it ends a
        // plain one.
        for (int i = 0; i < 2; i++) {
            const char *was = getenv(kSanitizerOptions[i]);
            sanitizer_[i] = was ? was : "";
            const std::string now = sanitizer_[i] + (was ? ":" : "") + "handle_segv=0";
            setenv(kSanitizerOptions[i], now.c_str(), 1);
        }
    }
    ~WorkerEnv()
    {
        unlink(scenario_.c_str());
        unlink(mark_.c_str());
        rmdir(dir_.c_str());
        unsetenv("KVTSIM_SCENARIO");
        unsetenv("HOSTILE_MARK");
        setenv("LD_LIBRARY_PATH", sim_.c_str(), 1);
        for (int i = 0; i < 2; i++)
            setenv(kSanitizerOptions[i], sanitizer_[i].c_str(), 1);
        if (had_preload_)
            setenv("LD_PRELOAD", preload_.c_str(), 1);
    }
    WorkerEnv(const WorkerEnv &) = delete;
    WorkerEnv &operator=(const WorkerEnv &) = delete;

    void scenario(const std::string &text)
    {
        std::ofstream(scenario_, std::ios::trunc) << text << "\n";
    }
    /* The misbehaving library NAME (tests/sdkcheck/CMakeLists.txt), or the
     * simulator for null. */
    void sdk(const char *name)
    {
        const std::string dir = name ? std::string(HOSTILE_DIR) + "/" + name : sim_;
        setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
    }
    /* A file that HOSTILE_IMAGE_NEVER_RETURNS makes when its KT_GetImage has begun. */
    const std::string &mark()
    {
        setenv("HOSTILE_MARK", mark_.c_str(), 1);
        return mark_;
    }

private:
    static constexpr const char *kSanitizerOptions[2] = {"ASAN_OPTIONS", "TSAN_OPTIONS"};
    std::string dir_, scenario_, mark_, sim_, sanitizer_[2], preload_;
    bool had_preload_ = false;
};

std::string presses(const char *finger)
{
    return std::string("press ") + finger + "\npress " + finger + "\npress " + finger;
}

/* One SDK session as the host makes it around an operation. */
int session(Host &host, const std::function<int(bio_dev *)> &op)
{
    bio_dev *dev = host.dev();
    int ret = dev->ops_open(dev) == 0 ? op(dev) : -100;
    dev->ops_close(dev);
    return ret;
}

int enroll(bio_dev *dev, int uid, int index, const char *name)
{
    return dev->ops_enroll(dev, ACTION_START, uid, index, const_cast<char *>(name));
}

int capture(bio_dev *dev)
{
    char *text = dev->ops_capture(dev, ACTION_START);
    free(text);
    return text ? 1 : 0;
}

int verify(bio_dev *dev)
{
    return dev->ops_verify(dev, ACTION_START, 1, 1);
}

int identify(bio_dev *dev)
{
    return dev->ops_identify(dev, ACTION_START, -1, 0, -1);
}

int search(bio_dev *dev)
{
    feature_info *found = dev->ops_search(dev, ACTION_START, -1, 0, -1);
    int n = static_cast<int>(sample_count(found));
    bio_sto_free_feature_info_list(found);
    return n;
}

void clean_store()
{
    sqlite3 *db = bio_sto_connect_db();
    bio_sto_clean_feature_info(db, -1, BioT_FingerPrint, const_cast<char *>("kvt35"), 0, -1);
    bio_sto_disconnect_db(db);
}

/* The text stored under uid and index. */
std::string stored_text(int uid, int index)
{
    Stored stored(uid, index, index);
    return stored.list && stored.list->sample ? stored.list->sample->data : "";
}

/* `count` records of one sample each, uids from `first_uid`, index 0. */
void store_copies(const std::string &text, int first_uid, int count)
{
    sqlite3 *db = bio_sto_connect_db();
    for (int i = 0; i < count; i++) {
        feature_info *f =
            bio_sto_new_feature_info(first_uid + i, BioT_FingerPrint, const_cast<char *>("kvt35"),
                                     0, const_cast<char *>("copy"));
        f->sample = bio_sto_new_feature_sample(1, const_cast<char *>(text.c_str()));
        EXPECT_EQ(bio_sto_set_feature_info(db, f), 0);
        bio_sto_free_feature_info_list(f);
    }
    bio_sto_disconnect_db(db);
}

/* ---- what the host sees is what it sees in process ---- */

struct SameRow {
    const char *name;
    /* Sessions that fill the store, each with its scenario. */
    std::vector<std::pair<std::string, std::function<int(bio_dev *)>>> setup = {};
    std::string scenario;
    std::function<int(bio_dev *)> op;
    int returns;
    std::function<void()> store = [] {};
};

/* The session's stream without the simulator's call record, which only a
 * simulator in this process can give. */
Events host_view(Host &host)
{
    Events out;
    for (const std::string &e : host.events())
        if (!starts(e, "sdk ") && !starts(e, "sql "))
            out.push_back(e);
    return out;
}

/* Runs the row's sessions in the mode the group lines say; the stream of its
 * operation's session. */
Events run_same_row(const SameRow &row, const std::string &group, WorkerEnv &env, int &returns)
{
    clean_store();
    Host host(true, group);
    const bool separate = group == kSeparate;
    auto script = [&](const std::string &text) {
        if (separate)
            env.scenario(text);
        else
            host.scenario(text.c_str());
    };
    for (const auto &[text, op] : row.setup) {
        script(text);
        EXPECT_GE(session(host, op), 0) << row.name;
    }
    row.store();
    script(row.scenario);
    host.clear();
    returns = session(host, row.op);
    return host_view(host);
}

TEST(SdkProcess, TheHostSeesWhatItSeesInProcess)
{
    WorkerEnv env;
    const auto enroll_thumb = [](bio_dev *d) { return enroll(d, 1, 1, "thumb"); };
    const auto enroll_index_2 = [](bio_dev *d) { return enroll(d, 2, 1, "index"); };
    const auto enroll_ring_3 = [](bio_dev *d) { return enroll(d, 3, 1, "ring"); };
    const SameRow rows[] = {
        {.name = "enroll", .scenario = presses("thumb"), .op = enroll_thumb, .returns = 0},
        {.name = "enroll: synthesis fails",
         .scenario = "gen_fail 7\n" + presses("thumb"),
         .op = enroll_thumb,
         .returns = -1},
        {.name = "verify: a match",
         .setup = {{presses("thumb"), enroll_thumb}},
         .scenario = "press thumb",
         .op = verify,
         .returns = 1},
        {.name = "verify: no match",
         .setup = {{presses("thumb"), enroll_thumb}},
         .scenario = "press ring",
         .op = verify,
         .returns = 0},
        {.name = "verify: sensor error",
         .setup = {{presses("thumb"), enroll_thumb}},
         .scenario = "error -5",
         .op = verify,
         .returns = -1},
        {.name = "verify: extraction fails",
         .setup = {{presses("thumb"), enroll_thumb}},
         .scenario = "extract_fail 9\npress thumb",
         .op = verify,
         .returns = -1},
        {.name = "identify among three users",
         .setup = {{presses("thumb"), enroll_thumb},
                   {presses("index"), enroll_index_2},
                   {presses("ring"), enroll_ring_3}},
         .scenario = "press ring",
         .op = identify,
         .returns = 3},
        {.name = "identify among 600 templates: three batches of comparisons",
         .setup = {{presses("index"), enroll_index_2},
                   {presses("thumb"), [](bio_dev *d) { return enroll(d, 1000, 1, "thumb"); }}},
         .scenario = "press thumb",
         .op = identify,
         .returns = 1000,
         .store =
             [] {
                 // 598 copies of the index finger under users sorted before
                 // the thumb's: every batch is compared, and only the last
                 // template matches.
                 const std::string index = stored_text(2, 1);
                 EXPECT_FALSE(index.empty());
                 store_copies(index, 100, 598);
             }},
        {.name = "search",
         .setup = {{presses("thumb"), enroll_thumb}, {presses("index"), enroll_index_2}},
         .scenario = "press index",
         .op = search,
         .returns = 1},
        {.name = "capture", .scenario = "press thumb", .op = capture, .returns = 1},
        {.name = "open fails", .scenario = "init -3", .op = capture, .returns = -100},
    };
    for (const SameRow &row : rows) {
        SCOPED_TRACE(row.name);
        int in_process = 0, separate = 0;
        const Events expected = run_same_row(row, "", env, in_process);
        const Events seen = run_same_row(row, kSeparate, env, separate);
        EXPECT_EQ(in_process, row.returns);
        EXPECT_EQ(separate, row.returns);
        EXPECT_EQ(joined(seen), joined(expected));
        EXPECT_TRUE(no_child_left());
    }
}

/* ---- a worker that fails ends the operation, never the host ---- */

struct FailRow {
    const char *name;
    const char *sdk; /* tests/sdkcheck's misbehaving library */
    std::string scenario;
    std::function<int(bio_dev *)> op;
    int returns;
    std::string line; /* the one log line that names what happened */
    /* The simulator's answers in process that the host must see the same
     * session as: the failed call answering kSdkProcessFailed (-32000). */
    std::string in_process;
};

/* The stream of one session in process, the simulator scripted by `text`. */
Events in_process_session(const std::string &text, const std::function<int(bio_dev *)> &op)
{
    Host host;
    host.scenario(text.c_str());
    host.clear();
    session(host, op);
    return host_view(host);
}

TEST(SdkProcess, AFailedWorkerEndsTheOperationWithOneLine)
{
    WorkerEnv env;
    const FailRow rows[] = {
        {.name = "crash in KT_GetImage",
         .sdk = "crash_in_get_image",
         .scenario = "press thumb",
         .op = capture,
         .returns = 0,
         .line = "error kvt35: the SDK process ended during KT_GetImage (killed by SIGSEGV "
                 "(Segmentation fault)); the operation fails",
         .in_process = "error -32000"},
        {.name = "KT_GetImage never returns: killed after its wait and the margin",
         .sdk = "image_never_returns",
         .scenario = "press thumb",
         .op = capture,
         .returns = 0,
         .line = "error kvt35: the SDK process did not answer KT_GetImage within 1500 ms and was "
                 "killed; the operation fails",
         .in_process = "error -32000"},
        {.name = "the SDK writes into the driver's socket: a reply that is none",
         .sdk = "writes_descriptor_3",
         .scenario = "press thumb",
         .op = verify,
         .returns = -1,
         .line = "error kvt35: the SDK process answered KT_GetImage with 4294967295 bytes where " +
                 std::to_string(kSimRawBytes) + " were due and was killed; the operation fails",
         .in_process = "error -32000"},
        {.name = "exit in KT_Extract",
         .sdk = "exit_in_extract",
         .scenario = "press thumb",
         .op = identify,
         .returns = -1,
         .line = "error kvt35: the SDK process ended during KT_Extract (exit status 0); the "
                 "operation fails",
         .in_process = "extract_fail -32000\npress thumb"},
        {.name = "crash in KT_Init: the open fails",
         .sdk = "crash_in_init",
         .scenario = "",
         .op = capture,
         .returns = -100,
         .line = "error kvt35: the SDK process ended during KT_Init (killed by SIGSEGV "
                 "(Segmentation fault)); the operation fails",
         .in_process = "init -32000"},
        {.name = "crash in KT_Free: the operation stands",
         .sdk = "crash_in_free",
         .scenario = "press thumb",
         .op = capture,
         .returns = 1,
         .line = "error kvt35: the SDK process ended during KT_Free (killed by SIGSEGV "
                 "(Segmentation fault)); the operation fails",
         .in_process = "press thumb\nfree -32000"},
    };
    for (const FailRow &row : rows) {
        SCOPED_TRACE(row.name);
        const Events expected = in_process_session(row.in_process, row.op);

        Host host(true, kSeparate);
        const int descriptors = open_descriptors();
        env.sdk(row.sdk);
        env.scenario(row.scenario);
        host.clear();
        EXPECT_EQ(session(host, row.op), row.returns);
        Events seen;
        size_t lines = 0;
        for (const std::string &e : host_view(host)) {
            if (e.find("the SDK process") == std::string::npos) {
                seen.push_back(e);
                continue;
            }
            lines++;
            EXPECT_EQ(e, row.line);
        }
        EXPECT_EQ(lines, 1u);
        EXPECT_EQ(joined(seen), joined(expected));
        EXPECT_TRUE(no_child_left());
        EXPECT_EQ(open_descriptors(), descriptors);

        // The next session starts a new worker, with a well-behaved SDK.
        env.sdk(nullptr);
        env.scenario("press thumb");
        EXPECT_EQ(session(host, capture), 1) << joined(host.events());
        EXPECT_TRUE(no_child_left());
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

/* What an SDK leaves in its process per session stays in the worker's: the
 * host's process has as many descriptors after twenty sessions as before. */
TEST(SdkProcess, WhatTheSdkLeaksEndsWithItsSession)
{
    WorkerEnv env;
    Host host(true, kSeparate);
    env.sdk("leaks_descriptors");
    const int descriptors = open_descriptors();
    for (int i = 0; i < 20; i++) {
        env.scenario("press thumb");
        ASSERT_EQ(session(host, capture), 1) << i << joined(host.events());
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(no_child_left());
}

/* A stop during a KT_GetImage that never returns: the worker is killed, the
 * capture ends as stopped, and the stop answers within its wait. In process
 * the same SDK would hold the operation for ever. */
TEST(SdkProcess, AStopEndsTheWorkerInsteadOfWaitingForTheSdk)
{
    WorkerEnv env;
    Host host(true, kSeparate);
    env.sdk("image_never_returns");
    const std::string mark = env.mark();
    std::atomic<int> answer{1};
    std::thread stopper([&] {
        struct stat st {};
        while (stat(mark.c_str(), &st) != 0)
            poll(nullptr, 0, 1); /* until KT_GetImage has begun */
        answer = host.stop(3000);
    });
    host.clear();
    EXPECT_EQ(session(host, capture), 0);
    stopper.join();
    EXPECT_EQ(answer.load(), 0);
    const Events seen = host_view(host);
    EXPECT_TRUE(contains(seen, "info kvt35: the SDK process was ended during KT_GetImage by a "
                               "stop request"))
        << joined(seen);
    EXPECT_TRUE(contains(seen, "info 获取指纹图像被用户终止结束")) << joined(seen);
    EXPECT_EQ(seen.back(), "info kvt35_ops_close 1");
    EXPECT_TRUE(no_child_left());
}

/* What the key cannot give: an SDK whose templates match only in the process
 * that made them fails every verify with it (each session is a new process),
 * as the SDK check's "2 x 2, new process" row warns. */
TEST(SdkProcess, TemplatesThatMatchOnlyInTheirProcessNeverMatch)
{
    WorkerEnv env;
    env.sdk("process_templates");
    Host host(true, kSeparate);
    env.scenario(presses("thumb"));
    ASSERT_EQ(session(host, [](bio_dev *d) { return enroll(d, 1, 1, "thumb"); }), 0);
    env.scenario("press thumb");
    EXPECT_EQ(session(host, verify), 0);
    // The same template with the simulator behind the worker matches: the
    // refusal is the library's.
    env.sdk(nullptr);
    EXPECT_EQ(session(host, verify), 1);
}

/* The key's values, as ops_configure reads them. */
TEST(SdkProcess, TheKey)
{
    WorkerEnv env;
    const Events plain = [] {
        Host host;
        return host.events();
    }();
    struct {
        const char *lines;
        Events added; /* to what configure shows without the key */
        bool separate;
    } rows[] = {
        {"SdkProcess=in-process", {}, false},
        {"SdkProcess=separate", {kSeparateLine}, true},
        {"SdkProcess=Separate",
         {"error kvt35: SdkProcess=Separate is neither in-process nor separate; the SDK's calls "
          "stay in process"},
         false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.lines);
        Host host(true, row.lines);
        Events expected = plain;
        expected.insert(expected.end(), row.added.begin(), row.added.end());
        EXPECT_EQ(joined(host.events()), joined(expected));
        // In process, the simulator of this process answers (and records).
        env.scenario("press thumb");
        host.scenario("press thumb");
        host.clear();
        EXPECT_EQ(session(host, capture), 1);
        EXPECT_EQ(contains(host.events(), "sdk KT_Init() = 0"), !row.separate);
        EXPECT_TRUE(no_child_left());
    }
}

/* A driver whose worker is not beside it (a copy of the plug-in elsewhere):
 * the open fails with the line that says why, and nothing is left. */
TEST(SdkProcess, NoWorkerBesideTheDriver)
{
    WorkerEnv env;
    char dir[] = "/tmp/kvt35-alone-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string copy = std::string(dir) + "/kvt35.so";
    {
        std::ifstream from(plugin_path(), std::ios::binary);
        std::ofstream(copy, std::ios::binary) << from.rdbuf();
    }
    const char *was = getenv("KVT35_PLUGIN");
    const std::string built = was ? was : "";
    setenv("KVT35_PLUGIN", copy.c_str(), 1);
    {
        Host host(true, kSeparate);
        host.clear();
        EXPECT_EQ(session(host, capture), -100);
        EXPECT_TRUE(contains(host.events(), "error kvt35: cannot start the SDK process " +
                                                std::string(dir) +
                                                "/extra/kvt35/kvt35-sdk-worker for KT_Init: "
                                                "No such file or directory"))
            << joined(host.events());
        EXPECT_TRUE(contains(host.events(), "info 初始化sdk失败，code:-32000 \r"));
        EXPECT_TRUE(no_child_left());
    }
    if (was)
        setenv("KVT35_PLUGIN", built.c_str(), 1);
    else
        unsetenv("KVT35_PLUGIN");
    unlink(copy.c_str());
    rmdir(dir);
}

/* Discover, outside any session, asks a worker of its own. */
TEST(SdkProcess, DiscoverInAWorkerOfItsOwn)
{
    WorkerEnv env;
    Host host(true, kSeparate);
    const struct {
        const char *scenario;
        int returns;
    } rows[] = {{"devices 2", 2}, {"devices 0", -1}, {"devices -4", -1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.scenario);
        env.scenario(row.scenario);
        host.clear();
        EXPECT_EQ(host.dev()->ops_discover(host.dev()), row.returns);
        EXPECT_TRUE(no_child_left());
    }
    env.sdk("crash_in_init"); /* KT_GetDeviceCount is well behaved there */
    env.scenario("devices 1");
    EXPECT_EQ(host.dev()->ops_discover(host.dev()), 1);
}

} // namespace
