/* SPDX-License-Identifier: LGPL-3.0-or-later */
// The simulated kvt35 sensor: the SDK of kvtapi.h driven by a scenario (see
// kvtsim.h for the language), and the control functions that load scenarios
// and set the time scale. The shared state is declared in state.h; the
// scenario language lives in scenario.cpp, the finger data in finger.cpp, the
// BMP in bmp.cpp and the call record in record.cpp.
//
// Each KT_ export is one line: the scenario's answer, from scripted() or a
// scripted_* function, handed to record_call. That expression is the one
// place where an export decides where its answer comes from; only a replayed
// session (replay.cpp) comes first.

#include "kvtapi.h"
#include "kvtsim.h"

#include "bmp.h"
#include "finger.h"
#include "record.h"
#include "replay.h"
#include "scenario.h"
#include "state.h"

#include <cctype>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kvtsim {

// Leaked on purpose: driver threads may still call in while the process exits.
State &st()
{
    // Built on first use, so that env_loader can reach it during static initialisation.
    static State *s = new State;
    return *s;
}

// An unset or empty variable does nothing. A failed load ends the process, so that a run does not
// go on with a scenario other than the one asked for.
void load_from_env(const char *var, int (*load)(const char *path, std::string &msg))
{
    const char *path = std::getenv(var);
    if (!path || !*path)
        return;
    std::string msg;
    if (load(path, msg) != 0) {
        std::fprintf(stderr, "kvtsim: %s\n", msg.c_str());
        std::abort();
    }
}

namespace {

double env_time_scale()
{
    const char *v = std::getenv("KVTSIM_TIME_SCALE");
    if (!v || !*v)
        return 1.0;
    char *end = nullptr;
    double d = std::strtod(v, &end);
    // The whole text must be a number: "0.5" passes, while "0.5x", "inf" and "-1" fall back to 1.
    // A plain 0 is accepted and turns sleeping off.
    if (*end != '\0' || !std::isfinite(d) || d < 0) {
        std::fprintf(stderr, "kvtsim: bad KVTSIM_TIME_SCALE \"%s\", using 1\n", v);
        return 1.0;
    }
    return d;
}

void sleep_virtual(long long ms, double scale)
{
    // Written as !(scale > 0) so that a NaN also means no sleep. Otherwise 1000 virtual ms at
    // scale 0.1 take 100 real ms.
    if (ms <= 0 || !(scale > 0))
        return;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(double(ms) * scale));
}

void set_err(char *err, size_t errlen, const std::string &s)
{
    if (!err || errlen == 0)
        return;
    // Cuts a long message to fit and still ends it with a zero.
    std::snprintf(err, errlen, "%s", s.c_str());
}

// A successful load replaces the whole scenario: settings, queues, press
// counters and the call record.
void install(Scenario &&sc)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().sc = std::move(sc);
    st().presses.clear();
    st().calls.clear();
    st().len_cells.clear();
}

// Returns 0, or -1 with the message "PATH: ..." / "PATH:LINE: ...".
int load_path(const char *path, std::string &msg)
{
    // Parsed into a local scenario, so a failed load leaves the current one in place.
    Scenario sc;
    if (!parse_scenario_file(path, sc, msg))
        return -1;
    install(std::move(sc));
    return 0;
}

struct EnvLoader {
    EnvLoader()
    {
        {
            // The lock has its own block because install, reached through load_path, takes it
            // again; std::mutex is not recursive, so holding it would deadlock.
            std::lock_guard<std::mutex> g(st().mu);
            st().scale = env_time_scale();
        }
        load_from_env("KVTSIM_SCENARIO", load_path);
    }
} env_loader;

// Takes the next queued failure code, so each entry fails one call. With an empty queue `code` is
// not written. The caller must hold the lock.
bool pop_fail(std::deque<int> &q, int &code)
{
    if (q.empty())
        return false;
    code = q.front();
    q.pop_front();
    return true;
}

// ---------------------------------------------------------------- scripted answers

// The answers that are one setting of the scenario.
int scripted(int Scenario::*setting)
{
    std::lock_guard<std::mutex> g(st().mu);
    return st().sc.*setting;
}

// What devices_file holds, read at every call so that a test can plug the
// sensor in and out while a host runs; `devices` when the file is not set,
// cannot be read or holds no number.
int scripted_device_count()
{
    std::string path;
    int devices;
    {
        // The settings are copied out so that the file is read without the lock, and a slow read
        // does not hold up other calls.
        std::lock_guard<std::mutex> g(st().mu);
        path = st().sc.devices_file;
        devices = st().sc.devices;
    }
    std::string text, why;
    if (path.empty() || !read_file(path.c_str(), text, why))
        return devices;
    // Files usually end in a newline; "1\n" has to reach parse_int as "1".
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    int n;
    return parse_int(text, n) ? n : devices;
}

int scripted_open_device(int *hDev)
{
    int rc, handle;
    {
        std::lock_guard<std::mutex> g(st().mu);
        rc = st().sc.open_code;
        handle = st().sc.open_handle;
    }
    // The handle is written only on success. A success without a place to put it becomes -1.
    if (rc == 0) {
        if (hDev)
            *hDev = handle;
        else
            rc = -1;
    }
    return rc;
}

int scripted_get_image_info(int *width, int *height)
{
    int rc, w, h;
    bool sizes_anyway;
    {
        std::lock_guard<std::mutex> g(st().mu);
        rc = st().sc.imageinfo;
        sizes_anyway = st().sc.imageinfo_sizes;
        w = st().sc.width;
        h = st().sc.height;
    }
    // The scenario can ask for a failing call that still fills in the sizes. The failure code is
    // returned unchanged.
    if (rc != 0 && sizes_anyway && width && height) {
        *width = w;
        *height = h;
    }
    if (rc == 0) {
        if (width && height) {
            *width = w;
            *height = h;
        } else {
            rc = -1;
        }
    }
    return rc;
}

int scripted_get_image(int waitMs, unsigned char *raw, int *len)
{
    // Tested before the queue is touched, so a call with a null pointer uses up no event.
    if (!raw || !len)
        return -1;

    // Virtual time never runs backwards: a wait <= 0 passes no time.
    const long long wait = waitMs > 0 ? waitMs : 0;
    // These defaults are the answer when no event is queued: the whole wait passes and no finger
    // comes.
    long long sleep_ms = wait;
    int rc = KT_ERR_NO_FINGER;
    bool deliver = false;
    uint64_t id = 0;
    uint32_t press = 0;
    int w = 0, h = 0;
    bool len_set = false;
    int len_told = 0;
    long long late;
    double scale;
    {
        std::lock_guard<std::mutex> g(st().mu);
        Scenario &sc = st().sc;
        scale = st().scale;
        late = sc.late_ms;
        if (!sc.events.empty()) {
            Event &ev = sc.events.front();
            // An error event comes at once, without the wait, and is used up by this call.
            if (ev.kind == Event::Error) {
                rc = ev.code;
                sleep_ms = 0;
                sc.events.pop_front();
            } else if (ev.mode == Event::Timeouts && ev.remaining > 0) {
                --ev.remaining;
            } else if (ev.mode == Event::Millis && ev.remaining > wait) {
                ev.remaining -= wait;
            } else {
                sleep_ms = ev.mode == Event::Millis ? ev.remaining : 0;
                deliver = true;
                // Everything needed from `ev` is copied before pop_front, which destroys it.
                id = finger_id(ev.finger);
                // Counted per finger name, so the next press of the same finger is drawn
                // differently but keeps its id.
                press = ++st().presses[ev.finger];
                w = sc.width;
                h = sc.height;
                len_set = sc.image_len_set;
                len_told = sc.image_len;
                sc.events.pop_front();
            }
        }
    }
    // Slept without the lock, so other threads can use the simulator meanwhile. late_ms is added
    // to every outcome, errors included.
    sleep_virtual(sleep_ms + late, scale);
    if (deliver) {
        rc = 0;
        // An image size that cannot be drawn still counts as success, with length 0 and `raw`
        // untouched.
        if (raw_sane(w, h)) {
            render(id, press, w, h, raw);
            *len = w * h;
        } else {
            *len = 0;
        }
        // The scenario may report another length than the true one; the pixels written stay the
        // same.
        if (len_set)
            *len = len_told;
    }
    return rc;
}

int scripted_raw_to_bmp(unsigned char *raw, int width, int height, unsigned char *bmp, int *len)
{
    int rc, len_told;
    bool failed, len_set;
    {
        std::lock_guard<std::mutex> g(st().mu);
        // A queued failure is taken before the arguments are looked at, so even a call with null
        // pointers uses one up. The functions below keep the same order. `rc` has a value only
        // when `failed` is true.
        failed = pop_fail(st().sc.bmp_fail, rc);
        len_set = st().sc.bmp_len_set;
        len_told = st().sc.bmp_len;
    }
    if (failed)
        return rc;
    if (!raw || !bmp || !len)
        return -1;
    if (!bmp_sane(width, height))
        return -2;
    // bmp_sane has passed, so neither the write nor the length sum can overflow an int.
    write_bmp(raw, width, height, bmp);
    *len = len_set ? len_told : width * height + kBmpHeaderBytes;
    return 0;
}

int scripted_extract(unsigned char *bmp, int width, int height, unsigned char *feature, int *len)
{
    int rc, size;
    bool failed;
    {
        std::lock_guard<std::mutex> g(st().mu);
        failed = pop_fail(st().sc.extract_fail, rc);
        size = st().sc.feature_size;
    }
    if (failed)
        return rc;
    if (!bmp || !feature || !len)
        return -1;
    // recover_id and pixel_digest read all w x h pixels, so the header has to agree with the size
    // given first.
    if (!bmp_valid(bmp, width, height))
        return -3;
    // The scenario's size goes out through `len` as it is, while write_blob limits the bytes
    // actually stored.
    write_feature(bmp, width, height, size, feature);
    *len = size;
    return 0;
}

int scripted_gen_template(unsigned char **bmps, int count, int width, int height,
                          unsigned char *tmpl, int *len)
{
    int rc, size, mismatch_code;
    bool failed, check;
    {
        std::lock_guard<std::mutex> g(st().mu);
        failed = pop_fail(st().sc.gen_fail, rc);
        size = st().sc.template_size;
        check = st().sc.same_finger_check;
        mismatch_code = st().sc.same_finger;
    }
    if (failed)
        return rc;
    if (!bmps || !tmpl || !len)
        return -1;
    // count is tested first, so bmps[0] to bmps[2] are read only when they exist; bmp_valid
    // catches a null among them. Images beyond the third are not used.
    if (count < 3 || !bmp_valid(bmps[0], width, height) || !bmp_valid(bmps[1], width, height) ||
        !bmp_valid(bmps[2], width, height))
        return -4;
    // Optional: with the check off, three different fingers still give a template, which carries
    // the id of the first image.
    if (check && !one_finger(bmps, width, height))
        return mismatch_code;
    write_template(bmps, width, height, size, tmpl);
    *len = size;
    return 0;
}

int scripted_verify(unsigned char *tmpl, unsigned char *feature, int *score)
{
    int rc;
    bool failed;
    long long took;
    double scale;
    {
        std::lock_guard<std::mutex> g(st().mu);
        failed = pop_fail(st().sc.verify_fail, rc);
        took = st().sc.verify_ms;
        scale = st().scale;
    }
    sleep_virtual(took, scale);
    if (failed)
        return rc;
    if (!tmpl || !feature)
        return -1;
    const bool match = blobs_match(tmpl, feature);
    if (score)
        *score = match ? 100 : 0;
    return match ? 0 : 1;
}

} // namespace
} // namespace kvtsim

using namespace kvtsim;

// ---------------------------------------------------------------- control API

KVTSIM_EXPORT void kvtsim_reset(void)
{
    replay_end();
    const double scale = env_time_scale();
    std::lock_guard<std::mutex> g(st().mu);
    st().sc = Scenario();
    st().presses.clear();
    st().calls.clear();
    st().len_cells.clear();
    st().scale = scale;
    st().hook = nullptr;
    st().hook_ctx = nullptr;
}

KVTSIM_EXPORT int kvtsim_load_string(const char *text, char *err, size_t errlen)
{
    if (!text) {
        set_err(err, errlen, "0: no scenario text");
        return -1;
    }
    Scenario sc;
    ParseError pe;
    if (!parse_scenario(text, sc, pe)) {
        // The message starts with the line number alone, as there is no path to name. The scenario
        // in force stays.
        set_err(err, errlen, std::to_string(pe.line) + ": " + pe.msg);
        return -1;
    }
    install(std::move(sc));
    return 0;
}

KVTSIM_EXPORT int kvtsim_load_file(const char *path, char *err, size_t errlen)
{
    if (!path) {
        set_err(err, errlen, "(null): cannot read: no path");
        return -1;
    }
    std::string msg;
    if (load_path(path, msg) != 0) {
        set_err(err, errlen, msg);
        return -1;
    }
    return 0;
}

KVTSIM_EXPORT void kvtsim_set_time_scale(double scale)
{
    std::lock_guard<std::mutex> g(st().mu);
    // An unusable scale becomes 0, that is no sleeping, whereas env_time_scale falls back to 1.
    st().scale = (std::isfinite(scale) && scale > 0) ? scale : 0.0;
}

KVTSIM_EXPORT size_t kvtsim_pending_events(void)
{
    std::lock_guard<std::mutex> g(st().mu);
    const Scenario &sc = st().sc;
    // A finger still waiting for timeouts or time counts as one until it is delivered. Zero tells
    // a test that the whole script has been used up.
    return sc.events.size() + sc.bmp_fail.size() + sc.extract_fail.size() + sc.gen_fail.size() +
           sc.verify_fail.size();
}

// ---------------------------------------------------------------- SDK

KVTSIM_EXPORT int KT_GetDeviceCount(void)
{
    if (replaying())
        return replay_call("KT_GetDeviceCount", {}, {}, nullptr);
    // The answer is an argument, so it is complete before record_call starts. The same holds for
    // each export below.
    return record_call("KT_GetDeviceCount", {}, scripted_device_count());
}

KVTSIM_EXPORT int KT_Init(void)
{
    if (replaying())
        return replay_call("KT_Init", {}, {}, nullptr);
    return record_call("KT_Init", {}, scripted(&Scenario::init));
}

KVTSIM_EXPORT int KT_OpenDevice(int index, int *hDev)
{
    // The braces hold the int inputs and the out pointers in the order of the session's call
    // table. `index` is recorded but does not affect the scripted answer.
    if (replaying())
        return replay_call("KT_OpenDevice", {index}, {hDev}, nullptr);
    return record_call("KT_OpenDevice", {index}, scripted_open_device(hDev));
}

KVTSIM_EXPORT int KT_GetImageInfo(int *width, int *height)
{
    if (replaying())
        return replay_call("KT_GetImageInfo", {}, {width, height}, nullptr);
    return record_call("KT_GetImageInfo", {}, scripted_get_image_info(width, height));
}

KVTSIM_EXPORT int KT_GetImage(int hDev, int waitMs, unsigned char *raw, int *len)
{
    {
        // Whatever the caller left in the cell: the SDK does not read it, so
        // nothing but this record shows what a caller hands it.
        std::lock_guard<std::mutex> g(st().mu);
        st().len_cells.push_back(len ? *len : INT_MIN);
    }
    if (replaying())
        return replay_call("KT_GetImage", {hDev, waitMs}, {len}, raw);
    return record_call("KT_GetImage", {hDev, waitMs}, scripted_get_image(waitMs, raw, len));
}

KVTSIM_EXPORT int KT_RawToBMP(unsigned char *raw, int width, int height, unsigned char *bmp,
                              int *len)
{
    // The buffer handed over is the output `bmp`, not the input `raw`.
    if (replaying())
        return replay_call("KT_RawToBMP", {width, height}, {len}, bmp);
    return record_call("KT_RawToBMP", {width, height},
                       scripted_raw_to_bmp(raw, width, height, bmp, len));
}

KVTSIM_EXPORT int KT_Extract(unsigned char *bmp, int width, int height, unsigned char *feature,
                             int *len)
{
    if (replaying())
        return replay_call("KT_Extract", {width, height}, {len}, feature);
    return record_call("KT_Extract", {width, height},
                       scripted_extract(bmp, width, height, feature, len));
}

KVTSIM_EXPORT int KT_GenTemplateWithImage(unsigned char **bmps, int count, int width, int height,
                                          unsigned char *tmpl, int *len)
{
    if (replaying())
        return replay_call("KT_GenTemplateWithImage", {count, width, height}, {len}, tmpl);
    return record_call("KT_GenTemplateWithImage", {count, width, height},
                       scripted_gen_template(bmps, count, width, height, tmpl, len));
}

KVTSIM_EXPORT int KT_Verify(unsigned char *tmpl, unsigned char *feature, int *score)
{
    if (replaying())
        return replay_call("KT_Verify", {}, {score}, nullptr);
    return record_call("KT_Verify", {}, scripted_verify(tmpl, feature, score));
}

KVTSIM_EXPORT int KT_CloseDevice(int hDev)
{
    if (replaying())
        return replay_call("KT_CloseDevice", {hDev}, {}, nullptr);
    // The handle is recorded but not compared with the one KT_OpenDevice gave; the answer is the
    // scenario's setting.
    return record_call("KT_CloseDevice", {hDev}, scripted(&Scenario::close_code));
}

KVTSIM_EXPORT int KT_Free(void)
{
    if (replaying())
        return replay_call("KT_Free", {}, {}, nullptr);
    return record_call("KT_Free", {}, scripted(&Scenario::free_code));
}
