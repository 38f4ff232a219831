/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * What the recording libkvtapi adds to an SDK call: the same calls made
 * straight into the simulator and through the recorder in front of it, in
 * alternating batches, for a session without content and for one with it.
 * Each mode runs in a child process, since the recorder reads its settings
 * once. The simulator does not wait (time scale 0), so what is measured is
 * the call itself: the forwarding, the line built and written.
 */
#include "kvtapi.h"
#include "kvtapi_sizes.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kBatches = 31;
constexpr int kWidth = 192, kHeight = 192;

struct Sdk {
    decltype(&KT_GetImageInfo) GetImageInfo;
    decltype(&KT_GetImage) GetImage;
    decltype(&KT_Verify) Verify;
};

Sdk resolve(void *lib)
{
    return Sdk{reinterpret_cast<decltype(&KT_GetImageInfo)>(dlsym(lib, "KT_GetImageInfo")),
               reinterpret_cast<decltype(&KT_GetImage)>(dlsym(lib, "KT_GetImage")),
               reinterpret_cast<decltype(&KT_Verify)>(dlsym(lib, "KT_Verify"))};
}

using LoadString = int (*)(const char *, char *, size_t);

struct Row {
    const char *what;
    int batch;                        // calls per batch
    std::function<void(int)> prepare; // before a batch of n calls, not timed
    std::function<void(const Sdk &)> call;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ns per call of one batch.
double time_batch(const Row &row, const Sdk &sdk)
{
    row.prepare(row.batch);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < row.batch; ++i)
        row.call(sdk);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / row.batch;
}

int run_mode(bool content, const std::string &session)
{
    setenv("KVTREC_LIBRARY", SIM_PATH, 1);
    setenv("KVTREC_SESSION", session.c_str(), 1);
    setenv("KVTREC_CONTENT", content ? "1" : "0", 1);
    setenv("KVTSIM_TIME_SCALE", "0", 1);
    void *sim = dlopen(SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    void *rec = dlopen(RECORDER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!sim || !rec) {
        std::fprintf(stderr, "recorder_bench: %s\n", dlerror());
        return 1;
    }
    const Sdk direct = resolve(sim), recorded = resolve(rec);
    auto load = reinterpret_cast<LoadString>(dlsym(sim, "kvtsim_load_string"));

    static unsigned char raw[kWidth * kHeight], tmpl[KT_TEMPLATE_BYTES], feature[KT_FEATURE_BYTES];
    static int len, score, w, h;
    auto nothing = [](int) {};
    auto presses = [&](int n) {
        std::string sc;
        for (int i = 0; i < n; ++i)
            sc += "press bench\n";
        char err[128];
        load(sc.c_str(), err, sizeof err);
    };
    const Row rows[] = {
        {"KT_GetImageInfo", 2000, nothing, [](const Sdk &s) { s.GetImageInfo(&w, &h); }},
        {"KT_Verify", 2000, nothing, [](const Sdk &s) { s.Verify(tmpl, feature, &score); }},
        {"KT_GetImage, no finger", 2000, nothing,
         [](const Sdk &s) { s.GetImage(1, 0, raw, &len); }},
        {"KT_GetImage, a 192 x 192 image", 20, presses,
         [](const Sdk &s) { s.GetImage(1, 0, raw, &len); }},
    };
    recorded.GetImageInfo(&w, &h); // the recorder loads and opens its session
    for (const Row &row : rows) {
        std::vector<double> plain, through, added;
        for (int b = 0; b < kBatches; ++b) {
            // Alternate which goes first.
            double d, r;
            if (b % 2) {
                d = time_batch(row, direct);
                r = time_batch(row, recorded);
            } else {
                r = time_batch(row, recorded);
                d = time_batch(row, direct);
            }
            plain.push_back(d);
            through.push_back(r);
            added.push_back(r - d);
        }
        std::printf("| %s | %s | %d x %d | %.0f | %.0f | %.0f |\n",
                    content ? "with content" : "default", row.what, kBatches, row.batch,
                    median(plain), median(through), median(added));
    }
    struct stat st {};
    stat(session.c_str(), &st);
    std::printf("|  | (session written: %.1f MB) |  |  |  |  |\n", double(st.st_size) / 1e6);
    return 0;
}

} // namespace

int main()
{
    char dir[] = "/tmp/kvtrec-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string session = std::string(dir) + "/bench.session";
    std::printf("| session | call | batches x calls | straight (ns/call) | through the recorder "
                "(ns/call) | added (ns/call) |\n"
                "|---|---|---:|---:|---:|---:|\n");
    std::fflush(stdout);
    int rc = 0;
    for (bool content : {false, true}) {
        pid_t pid = fork();
        if (pid == 0) {
            int code = run_mode(content, session);
            std::fflush(stdout);
            _exit(code);
        }
        int status = 1;
        waitpid(pid, &status, 0);
        rc |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    unlink(session.c_str());
    rmdir(dir);
    return rc;
}
