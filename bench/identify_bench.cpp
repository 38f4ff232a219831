/*
 * Identify over 10, 100, 1,000 and 10,000 stored templates, against the floor
 * of the same run: the work no driver can skip, measured alone in the same
 * process. The floor is the capture's three SDK calls (one image, its BMP,
 * its feature: no identify can do without them), the framework's query for
 * the same rows (connect, query, disconnect, release) and one
 * bio_base64_decode and one KT_Verify per stored sample.
 *
 * The plug-in is loaded as the framework's host loads it. Its pauses return
 * at once (pause_recorder) and the simulated sensor does not wait (time
 * scale 0). A few templates are enrolled through the driver; the rows are
 * written with the framework's storage API in the layout enrollment writes,
 * one of them of the finger that is pressed.
 *
 * Run inside tests/isolate (scripts/bench does): it replaces the database.
 */
#include "kvtapi.h"
#include "kvtsim.h"

#include <biometric_common.h>
#include <biometric_storage.h>
#include <dlfcn.h>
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

constexpr int kWidth = 192; /* the simulator's default image */
constexpr int kHeight = 192;
constexpr int kBufferBytes = 1024;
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
    char err[256] = "";
    if (kvtsim_load_string(text.c_str(), err, sizeof err) != 0)
        die("scenario: " + std::string(err));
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
class Plugin {
public:
    Plugin()
    {
        handle_ = dlopen(KVT35_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            die(std::string("dlopen: ") + dlerror());
        auto configure = reinterpret_cast<int (*)(bio_dev *, GKeyFile *)>(dlsym(handle_, "ops_configure"));
        if (!configure)
            die("no ops_configure");
        dev_ = static_cast<bio_dev *>(calloc(1, sizeof(bio_dev)));
        conf_ = g_key_file_new();
        const char text[] = "[kvt35]\nEnable=true\nDriver=" KVT35_PLUGIN_PATH "\n";
        g_key_file_load_from_data(conf_, text, sizeof text - 1, G_KEY_FILE_NONE, nullptr);
        if (configure(dev_, conf_) != 0 || dev_->ops_open(dev_) != 0)
            die("configure or open failed");
    }
    ~Plugin()
    {
        dev_->ops_close(dev_);
        dev_->ops_free(dev_);
        g_key_file_free(conf_);
        free(dev_);
        dlclose(handle_);
    }
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;
    bio_dev *dev() { return dev_; }

private:
    void *handle_ = nullptr;
    bio_dev *dev_ = nullptr;
    GKeyFile *conf_ = nullptr;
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
    sqlite3 *db = connect();
    feature_info *f = bio_sto_get_feature_info(db, 0, BioT_FingerPrint, kDriverName, 0, 0);
    if (!f || !f->sample || !f->sample->data)
        die("enrolled template not found");
    std::string text = f->sample->data;
    bio_sto_free_feature_info_list(f);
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
        feature_info *f =
            bio_sto_new_feature_info(i / 10, BioT_FingerPrint, kDriverName, i % 10, const_cast<char *>(name.c_str()));
        const std::string &text = i == match_at ? pressed : others[static_cast<size_t>(i) % others.size()];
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
        int len = 0;
        if (KT_GetImage(1, 500, raw_.data(), &len) != 0)
            die("floor: no image");
        KT_RawToBMP(raw_.data(), kWidth, kHeight, bmp_.data(), &len);
        KT_Extract(bmp_.data(), kWidth, kHeight, feature_.data(), &len);
        capture = ms(Clock::now() - t0);

        sqlite3 *db = connect();
        feature_info *list = bio_sto_get_feature_info(db, -1, BioT_FingerPrint, kDriverName, 0, -1);
        bio_sto_disconnect_db(db);
        int matches = 0;
        for (feature_info *f = list; f; f = f->next)
            for (feature_sample *s = f->sample; s; s = s->next) {
                bio_base64_decode(s->data, tmpl_.data());
                int score = 0;
                matches += KT_Verify(tmpl_.data(), feature_.data(), &score) == 0;
            }
        bio_sto_free_feature_info_list(list);
        return matches;
    }

private:
    std::vector<unsigned char> raw_ = std::vector<unsigned char>(kWidth * kHeight);
    std::vector<unsigned char> bmp_ = std::vector<unsigned char>(kWidth * kHeight + 1078);
    std::vector<unsigned char> feature_ = std::vector<unsigned char>(kBufferBytes);
    std::vector<unsigned char> tmpl_ = std::vector<unsigned char>(kBufferBytes);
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

template <typename F> size_t heap_above_start(F run)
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
    double beyond, beyond_ms;        /* identify / floor - 1 and identify - floor: medians of the pairs */
    long long driver_bytes;          /* heap at the comparisons beyond the floor's */
};

Result measure(Plugin &plugin, Floor &floor, int templates, int expected_uid)
{
    bio_dev *dev = plugin.dev();
    auto identify = [&] {
        int uid = dev->ops_identify(dev, ACTION_START, -1, 0, -1);
        if (uid != expected_uid)
            die("identify returned " + std::to_string(uid) + ", not " + std::to_string(expected_uid));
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
    return Result{templates,   static_cast<int>(ident.size()), median(ident), median(flo), median(cap),
                  median(beyond), median(beyond_ms), driver};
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

    if (access("/var/lib/biometric-auth", W_OK) != 0)
        die("/var/lib/biometric-auth is not writable");
    unlink("/var/lib/biometric-auth/biometric.db");
    kvtsim_set_time_scale(0);

    Plugin plugin;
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

    printf("| stored templates | runs | identify (ms) | per template (µs) | per added template (µs) | floor (ms) "
           "| of it capture (ms) | driver beyond the floor | driver heap at the comparisons (bytes) |\n");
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
            snprintf(buf, sizeof buf, "%.2f", (r.identify - p.identify) * 1000 / (r.templates - p.templates));
            added = buf;
        }
        printf("| %d | %d | %.3f | %.2f | %s | %.3f | %.3f | %+.1f %% (%+.3f ms) | %lld |\n", r.templates, r.runs,
               r.identify, r.identify * 1000 / r.templates, added.c_str(), r.floor, r.capture,
               beyond, r.beyond_ms, r.driver_bytes);
    }
    printf("\nDriver beyond the floor at most 5 %% at every size: %s. Driver heap at the comparisons: %lld to %lld "
           "bytes.\n",
           overhead_ok ? "yes" : "NO", min_bytes, max_bytes);
    return 0;
}
