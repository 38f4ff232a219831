/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Identify over 10, 100, 1,000 and 10,000 stored templates, against the floor
 * of the same run: the work no driver can skip, measured alone in the same
 * process. The floor is the capture's three SDK calls (one image, its BMP,
 * its feature: no identify can do without them), the framework's query for
 * the same rows (connect, query, disconnect, release) and, per stored
 * sample, one bio_base64_decode into the cleared template buffer (the driver
 * must clear it too: each comparison sees zeros behind the template) and one
 * KT_Verify.
 *
 * The plug-in is loaded as the framework's host loads it. Its pauses return
 * at once (pause_recorder's virtual time) and the simulated sensor does not wait (time
 * scale 0). A few templates are enrolled through the driver; the rows are
 * written with the framework's storage API in the layout enrollment writes,
 * one of them of the finger that is pressed.
 *
 * Run inside tests/isolate (scripts/bench does): it replaces the database.
 */
#include "kvtsim.h"
#include "pause_recorder.h"
#include "plugin.h"
#include "sensor.h"
#include "stored.h"

#include <biometric_common.h>
#include <biometric_storage.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

/* CPU time of the calling thread, where identify runs whole: other
 * processes on a shared machine do not count against either side. */
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;
    static time_point now()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

constexpr int kSizes[] = {10, 100, 1000, 10000};
constexpr double kSecondsPerSide = 1.0;
constexpr int kMinRuns = 21;
constexpr int kMaxRuns = 2000;
const char kPressed[] = "thumb";
const char *const kOthers[] = {"index", "middle", "ring", "little"};
char kDriverName[] = "kvt35";

[[noreturn]] void die(const std::string &why)
{
    fprintf(stderr, "identify_bench: %s\n", why.c_str());
    exit(1);
}

void scenario(const std::string &text)
{
    std::string error = script_sensor(text);
    if (!error.empty())
        die("scenario: " + error);
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The plug-in, configured and opened as the framework's host does it. */
class Opened {
public:
    Opened()
    {
        if (!plugin_.error().empty())
            die(plugin_.error());
        if (plugin_.configure() != 0 || dev()->ops_open(dev()) != 0)
            die("configure or open failed");
    }
    ~Opened() { dev()->ops_close(dev()); }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    bio_dev *dev() { return plugin_.dev(); }

private:
    Plugin plugin_;
};

sqlite3 *connect()
{
    sqlite3 *db = bio_sto_connect_db();
    if (!db)
        die("cannot open the database");
    return db;
}

/* Enrolls three presses of `finger` through the driver and returns the text
 * it stored. */
std::string enrolled_text(bio_dev *dev, const char *finger)
{
    scenario(std::string("press ") + finger + "\npress " + finger + "\npress " + finger);
    if (dev->ops_enroll(dev, ACTION_START, 0, 0, const_cast<char *>(finger)) != 0)
        die(std::string("enroll of ") + finger + " failed");
    std::string text;
    {
        Stored stored(0, 0, 0);
        const feature_info *f = stored.list;
        if (!f || !f->sample || !f->sample->data)
            die("enrolled template not found");
        text = f->sample->data;
    }
    sqlite3 *db = connect();
    bio_sto_clean_feature_info(db, -1, BioT_FingerPrint, kDriverName, 0, -1);
    bio_sto_disconnect_db(db);
    return text;
}

/* `count` records of ten fingers per user, other fingers but one: the record
 * of the pressed finger belongs to the returned user. */
int store_rows(int count, const std::string &pressed, const std::vector<std::string> &others)
{
    const int match_at = count / 2;
    feature_info *list = nullptr;
    feature_info **tail = &list;
    for (int i = 0; i < count; i++) {
        std::string name = "finger " + std::to_string(i % 10);
        feature_info *f = bio_sto_new_feature_info(i / 10, BioT_FingerPrint, kDriverName, i % 10,
                                                   const_cast<char *>(name.c_str()));
        const std::string &text =
            i == match_at ? pressed : others[static_cast<size_t>(i) % others.size()];
        f->sample = bio_sto_new_feature_sample(1, const_cast<char *>(text.c_str()));
        *tail = f;
        tail = &f->next;
    }
    sqlite3 *db = connect();
    bio_sto_clean_feature_info(db, -1, BioT_FingerPrint, kDriverName, 0, -1);
    if (bio_sto_set_feature_info(db, list) != 0)
        die("cannot store the rows");
    bio_sto_disconnect_db(db);
    bio_sto_free_feature_info_list(list);
    return match_at / 10;
}

/* The floor, with buffers of its own taken once. */
class Floor {
public:
    /* Returns the matches; `capture` receives the time of the SDK's capture. */
    int run(double &capture)
    {
        Clock::time_point t0 = Clock::now();
        if (sdk_.capture() < 0)
            die("floor: no image");
        capture = ms(Clock::now() - t0);

        Stored stored(-1);
        int matches = 0;
        for (const feature_info *f = stored.list; f; f = f->next)
            for (const feature_sample *s = f->sample; s; s = s->next)
                matches += sdk_.verify(s->data) == 0;
        return matches;
    }

private:
    SdkCapture sdk_;
};

size_t heap_in_use()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

/* The most heap in use at any comparison, above what was in use before. */
size_t peak_at_comparisons;

void on_sdk_call(const char *line, void *)
{
    if (strncmp(line, "KT_Verify", 9) == 0)
        peak_at_comparisons = std::max(peak_at_comparisons, heap_in_use());
    kvtsim_clear_calls(); /* the simulator's record would grow with the rows */
}

template <typename F>
size_t heap_above_start(F run)
{
    scenario(std::string("press ") + kPressed);
    size_t start = heap_in_use();
    peak_at_comparisons = start;
    kvtsim_set_call_hook(on_sdk_call, nullptr);
    run();
    kvtsim_set_call_hook(nullptr, nullptr);
    return peak_at_comparisons - start;
}

struct Result {
    int templates;
    int runs;
    double identify, floor, capture; /* ms, medians */
    double beyond, beyond_ms; /* identify / floor - 1 and identify - floor: medians of the pairs */
    long long driver_bytes;   /* heap at the comparisons beyond the floor's */
};

Result measure(Opened &plugin, Floor &floor, int templates, int expected_uid)
{
    bio_dev *dev = plugin.dev();
    auto identify = [&] {
        int uid = dev->ops_identify(dev, ACTION_START, -1, 0, -1);
        if (uid != expected_uid)
            die("identify returned " + std::to_string(uid) + ", not " +
                std::to_string(expected_uid));
    };
    auto floor_once = [&](double &capture) {
        if (floor.run(capture) != 1)
            die("floor: not exactly one match");
    };

    std::vector<double> ident, flo, cap, beyond, beyond_ms;
    double spent = 0, c = 0;
    for (int warm = 0; warm < 3; warm++) {
        scenario(std::string("press ") + kPressed);
        identify();
        scenario(std::string("press ") + kPressed);
        floor_once(c);
    }
    // In pairs, alternating which goes first: the two of a pair see the same
    // machine, and the share beyond the floor is taken pair by pair.
    auto timed = [&](bool is_identify) {
        scenario(std::string("press ") + kPressed);
        Clock::time_point t0 = Clock::now();
        if (is_identify) {
            identify();
        } else {
            floor_once(c);
            cap.push_back(c);
        }
        (is_identify ? ident : flo).push_back(ms(Clock::now() - t0));
    };
    while ((spent < kSecondsPerSide * 1000 || static_cast<int>(ident.size()) < kMinRuns) &&
           static_cast<int>(ident.size()) < kMaxRuns) {
        bool identify_first = ident.size() % 2 == 0;
        timed(identify_first);
        timed(!identify_first);
        beyond.push_back(ident.back() / flo.back() - 1);
        beyond_ms.push_back(ident.back() - flo.back());
        spent += ident.back();
    }

    long long driver = static_cast<long long>(heap_above_start(identify)) -
                       static_cast<long long>(heap_above_start([&] { floor_once(c); }));
    return Result{templates,         static_cast<int>(ident.size()),
                  median(ident),     median(flo),
                  median(cap),       median(beyond),
                  median(beyond_ms), driver};
}

} // namespace

/* The sizes to measure may be given as arguments (for profiling one). */
int main(int argc, char **argv)
{
    std::vector<int> sizes(std::begin(kSizes), std::end(kSizes));
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; i++)
            sizes.push_back(atoi(argv[i]));
    }
    for (int n : sizes)
        if (n <= 0)
            die("sizes are numbers of templates, at least 1");

    if (!framework_isolated())
        die("not isolated: run inside tests/isolate (scripts/bench does)");
    unlink(kDatabasePath);
    kvtsim_set_time_scale(0);
    /* The driver's pauses pass in virtual time on this thread. */
    pause_recorder_set_hook([](long long, void *) {}, nullptr);

    Opened plugin;
    std::string pressed = enrolled_text(plugin.dev(), kPressed);
    std::vector<std::string> others;
    for (const char *finger : kOthers)
        others.push_back(enrolled_text(plugin.dev(), finger));

    Floor floor;
    std::vector<Result> results;
    for (int templates : sizes) {
        int uid = store_rows(templates, pressed, others);
        results.push_back(measure(plugin, floor, templates, uid));
    }

    printf("| stored templates | runs | identify (ms) | per template (µs) | per added template "
           "(µs) | floor (ms) "
           "| of it capture (ms) | driver beyond the floor | driver heap at the comparisons "
           "(bytes) |\n");
    printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    bool overhead_ok = true;
    long long min_bytes = results.front().driver_bytes, max_bytes = min_bytes;
    for (size_t i = 0; i < results.size(); i++) {
        const Result &r = results[i];
        double beyond = r.beyond * 100;
        overhead_ok = overhead_ok && beyond <= 5;
        min_bytes = std::min(min_bytes, r.driver_bytes);
        max_bytes = std::max(max_bytes, r.driver_bytes);
        std::string added;
        if (i > 0) {
            const Result &p = results[i - 1];
            char buf[32];
            snprintf(buf, sizeof buf, "%.2f",
                     (r.identify - p.identify) * 1000 / (r.templates - p.templates));
            added = buf;
        }
        printf("| %d | %d | %.3f | %.2f | %s | %.3f | %.3f | %+.1f %% (%+.3f ms) | %lld |\n",
               r.templates, r.runs, r.identify, r.identify * 1000 / r.templates, added.c_str(),
               r.floor, r.capture, beyond, r.beyond_ms, r.driver_bytes);
    }
    printf("\nDriver beyond the floor at most 5 %% at every size: %s. Driver heap at the "
           "comparisons: %lld to %lld "
           "bytes.\n",
           overhead_ok ? "yes" : "NO", min_bytes, max_bytes);
    return 0;
}
