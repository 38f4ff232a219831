/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "check.h"

#include "prompt.h"

#include <kvtapi.h>
#include <kvtapi_sizes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

/* What the driver relies on. */
constexpr int kCaptureWaitMs = 500; /* KT_GetImage wait of a capture */
constexpr int kEnrollWaitMs = 1000; /* KT_GetImage wait of an enrollment press */
constexpr int kNoFinger = KT_ERR_NO_FINGER;
constexpr int kBmpHeaderBytes = KT_BMP_HEADER_BYTES;
constexpr int kFeatureBytes = KT_FEATURE_BYTES;
constexpr int kTemplateBytes = KT_TEMPLATE_BYTES;
constexpr int kTextFitBytes = 765; /* Base64 of at most this fits 1024 bytes with its terminator */
constexpr int kPresses = 3;
constexpr int kBmpSlots = 10; /* the driver hands the synthesis an array of ten */

/* Verdicts of a KT_GetImage that found no finger, against its wait: ok from
 * half the wait to the wait plus kWaitSlackMs (USB and scheduling); a warning
 * below (the driver asks again at once: a busy loop and two log lines per
 * return) or up to kWaitLateFactor times the wait (stop requests wait that
 * much longer); FAIL beyond. */
constexpr int kWaitSlackMs = 100;
constexpr double kWaitLateFactor = 1.5;
constexpr double kWaitEarlyFactor = 0.5;

/* "Touch nothing for 5 seconds": four capture waits and three enrollment waits. */
constexpr int kEmptyCaptureWaits = 4;
constexpr int kEmptyEnrollWaits = 3;
/* The stop request comes this long into an enrollment wait. */
constexpr int kStopAfterMs = 250;

/* Bytes past each buffer that must stay as they were. */
constexpr size_t kGuardBytes = 4096;
constexpr unsigned char kGuardByte = 0xA5;

constexpr char kPromptNothing[] = "Touch nothing for 5 seconds";
constexpr char kPromptFirst[] = "Place your right index finger on the sensor";
constexpr char kPromptAgain[] = "Place your right index finger on the sensor again";
constexpr char kPromptLift[] = "Lift your finger";
constexpr char kPromptOther[] = "Now a different finger: place it on the sensor";
constexpr char kPromptStop[] = "Touch nothing for 2 seconds (a stop request during a wait)";
constexpr int kNothingS = 5;
constexpr int kStopS = 2;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string ms_text(double ms)
{
    return std::to_string(static_cast<long long>(ms + 0.5)) + " ms";
}

Verdict wait_verdict(int wait_ms, double ms)
{
    if (ms > wait_ms * kWaitLateFactor)
        return Verdict::Fail;
    if (ms > wait_ms + kWaitSlackMs || ms < wait_ms * kWaitEarlyFactor)
        return Verdict::Warning;
    return Verdict::Ok;
}

std::string wait_expected(int wait_ms)
{
    return "-107 in " + std::to_string(static_cast<int>(wait_ms * kWaitEarlyFactor)) + "–" +
           std::to_string(wait_ms + kWaitSlackMs) + " ms";
}

/* Lengths of features and templates: the stored and returned texts hold the
 * Base64 of up to 765 bytes; the driver sizes its texts from the length, so
 * up to the end of its buffer still works. */
Verdict blob_verdict(int len, int buffer_bytes)
{
    if (len <= 0 || len > buffer_bytes)
        return Verdict::Fail;
    return len > kTextFitBytes ? Verdict::Warning : Verdict::Ok;
}

/* A buffer of the driver's size followed by guard bytes. */
class Guarded {
public:
    explicit Guarded(size_t size) : size_(size), mem_(size + kGuardBytes, 0)
    {
        std::fill(mem_.begin() + static_cast<long>(size), mem_.end(), kGuardByte);
    }
    unsigned char *data() { return mem_.data(); }
    const unsigned char *data() const { return mem_.data(); }
    size_t size() const { return size_; }
    bool overrun() const
    {
        return std::any_of(mem_.begin() + static_cast<long>(size_), mem_.end(),
                           [](unsigned char b) { return b != kGuardByte; });
    }

private:
    size_t size_;
    std::vector<unsigned char> mem_;
};

uint32_t get32(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

/* The first header field that is not what an 8-bit BMP of width x height in
 * width * height + 1078 bytes has, or "" when all are. */
std::string bmp_header_fault(const unsigned char *b, int w, int h)
{
    const uint32_t size = static_cast<uint32_t>(w) * static_cast<uint32_t>(h) + kBmpHeaderBytes;
    const int32_t height = static_cast<int32_t>(get32(b + 22));
    const uint32_t colours = get32(b + 46);
    auto is = [](const char *field, long long v) {
        return std::string(field) + " " + std::to_string(v);
    };
    if (b[0] != 'B' || b[1] != 'M')
        return "no \"BM\" signature";
    if (get32(b + 2) != size)
        return is("file size", get32(b + 2));
    if (get32(b + 10) != kBmpHeaderBytes)
        return is("pixel offset", get32(b + 10));
    if (get32(b + 14) != 40)
        return is("info header size", get32(b + 14));
    if (static_cast<int32_t>(get32(b + 18)) != w || (height != h && height != -h))
        return "size " + std::to_string(static_cast<int32_t>(get32(b + 18))) + " × " +
               std::to_string(height);
    if (get16(b + 26) != 1 || get16(b + 28) != 8)
        return is("bits per pixel", get16(b + 28));
    if (get32(b + 30) != 0)
        return is("compression", get32(b + 30));
    if (colours != 0 && colours != 256)
        return is("colours", colours);
    return "";
}

struct Sensor {
    bool sdk = false;  /* KT_Init succeeded: KT_Free owed */
    bool open = false; /* KT_OpenDevice succeeded: KT_CloseDevice owed */
    int hDev = 0;
    int width = 0;
    int height = 0;
    size_t raw_bytes() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
    size_t bmp_bytes() const { return raw_bytes() + kBmpHeaderBytes; }
};

class Check {
public:
    Check(const CheckOptions &opt, Report &report)
        : opt_(opt), r_(report), ui_(opt.yes, opt.limit_s)
    {}

    void run()
    {
        if (count_and_open() && empty_waits() && enroll_and_match() && close_and_reopen() &&
            opt_.stop_check)
            stop_during_wait();
        release();
        if (checked_buffers_ > 0)
            r_.row("buffer bounds",
                   std::to_string(kGuardBytes) + " bytes past each buffer untouched")
                .observe(overrun_.empty() ? "untouched" : overrun_,
                         overrun_.empty() ? Verdict::Ok : Verdict::Fail);
    }

private:
    /* The check cannot go on: why, for the summary. */
    bool stop(const std::string &why)
    {
        ui_.done();
        r_.set_stopped(why);
        return false;
    }

    /* Ctrl-C, or no Enter to come. */
    bool interrupt()
    {
        ui_.done();
        if (interrupted())
            r_.set_interrupted();
        else
            r_.set_stopped("standard input ended");
        return false;
    }

    void guard(const Guarded &b, const char *call)
    {
        checked_buffers_++;
        if (b.overrun() && overrun_.empty())
            overrun_ =
                std::string(call) + " wrote past its " + std::to_string(b.size()) + "-byte buffer";
    }

    bool count_and_open()
    {
        int count = KT_GetDeviceCount();
        Row &row = r_.row("sensor count", "1");
        if (count < 0) {
            row.observe(std::to_string(count) + " (SDK failure)", Verdict::Fail);
            return stop("KT_GetDeviceCount failed");
        }
        if (count == 0) {
            row.observe("0", Verdict::Fail);
            return stop("no sensor attached");
        }
        /* The driver opens sensor 0 and ignores the others. */
        row.observe(std::to_string(count), count == 1 ? Verdict::Ok : Verdict::Warning);
        return open_sensor();
    }

    bool open_sensor()
    {
        int ret = KT_Init();
        r_.row("KT_Init", "0").observe(std::to_string(ret), ret == 0 ? Verdict::Ok : Verdict::Fail);
        if (ret != 0)
            return stop("KT_Init failed");
        s_.sdk = true;
        ret = KT_OpenDevice(0, &s_.hDev);
        r_.row("KT_OpenDevice(0)", "0 and a handle")
            .observe(std::to_string(ret) + ", handle " + std::to_string(s_.hDev),
                     ret == 0 ? Verdict::Ok : Verdict::Fail);
        if (ret != 0)
            return stop("KT_OpenDevice failed");
        s_.open = true;
        ret = KT_GetImageInfo(&s_.width, &s_.height);
        bool size_ok = s_.width > 0 && s_.height > 0 &&
                       static_cast<long long>(s_.width) * s_.height + kBmpHeaderBytes <= INT_MAX;
        r_.row("KT_GetImageInfo", "0 and a size")
            .observe(std::to_string(ret) + ", " + std::to_string(s_.width) + " × " +
                         std::to_string(s_.height),
                     ret == 0 && size_ok ? Verdict::Ok : Verdict::Fail);
        if (ret != 0 || !size_ok)
            return stop("no usable image size");
        return true;
    }

    /* No finger: every wait must end with -107 and take about its length. */
    bool empty_waits()
    {
        if (!ui_.ask(kPromptNothing, kNothingS))
            return interrupt();
        Guarded raw(s_.raw_bytes());
        for (int wait : {kCaptureWaitMs, kEnrollWaitMs}) {
            int n = wait == kCaptureWaitMs ? kEmptyCaptureWaits : kEmptyEnrollWaits;
            std::map<int, int> codes;
            double lo = 1e12, hi = 0;
            Verdict v = Verdict::Ok;
            for (int i = 0; i < n; i++) {
                int len = 0;
                auto t0 = Clock::now();
                int ret = KT_GetImage(s_.hDev, wait, raw.data(), &len);
                double ms = ms_since(t0);
                guard(raw, "KT_GetImage");
                ui_.tick();
                codes[ret]++;
                lo = std::min(lo, ms);
                hi = std::max(hi, ms);
                /* An image with nothing on the sensor, or an error, breaks the
                 * meaning of -107 the driver's loops rest on. */
                v = std::max(v, ret == kNoFinger ? wait_verdict(wait, ms) : Verdict::Fail);
                if (interrupted())
                    return interrupt();
            }
            std::string text;
            for (const auto &c : codes)
                text += std::to_string(c.first) + " ×" + std::to_string(c.second) + ", ";
            text += ms_text(lo) + (hi - lo >= 1 ? "–" + ms_text(hi) : "");
            r_.row("wait " + std::to_string(wait) + " ms, no finger", wait_expected(wait))
                .set_observed(text, v);
        }
        ui_.done();
        return true;
    }

    /* Asks, then calls KT_GetImage as the driver does, again after every
     * answer that is not `until` (0: an image; -107: the finger lifted), up to
     * an error, the time limit or Ctrl-C. */
    bool poll_sensor(const char *prompt, int wait, int until, Guarded &raw, int &len)
    {
        if (!ui_.ask(prompt))
            return interrupt();
        for (;;) {
            len = 0;
            int ret = KT_GetImage(s_.hDev, wait, raw.data(), &len);
            guard(raw, "KT_GetImage");
            if (interrupted())
                return interrupt();
            r_.row("KT_GetImage codes", "0 (image) or -107 (no finger)")
                .observe(std::to_string(ret),
                         ret == 0 || ret == kNoFinger ? Verdict::Ok : Verdict::Fail);
            if (ret == until)
                break;
            if (ret != 0 && ret != kNoFinger)
                return stop("KT_GetImage failed with " + std::to_string(ret));
            if (!ui_.tick())
                return timed_out(prompt);
        }
        ui_.done();
        return true;
    }

    bool await_finger(const char *prompt, int wait, Guarded &raw, int &len)
    {
        if (!poll_sensor(prompt, wait, 0, raw, len))
            return false;
        const long long want = static_cast<long long>(s_.raw_bytes());
        r_.row("image length", std::to_string(want) + " (width × height)")
            .observe(std::to_string(len), len == want             ? Verdict::Ok
                                          : len > 0 && len < want ? Verdict::Warning
                                                                  : Verdict::Fail);
        return true;
    }

    /* Lifted once a wait finds no finger. */
    bool await_lift(Guarded &raw)
    {
        int len;
        return poll_sensor(kPromptLift, kCaptureWaitMs, kNoFinger, raw, len);
    }

    bool timed_out(const char *prompt)
    {
        r_.row("time limit", "each prompt done within " + std::to_string(opt_.limit_s) + " s")
            .observe(std::string("timed out: ") + prompt, Verdict::Fail);
        return stop("a step timed out");
    }

    /* The driver's conversion: the image's length cell goes on to KT_RawToBMP. */
    void to_bmp(Guarded &raw, Guarded &bmp, int &len)
    {
        int ret = KT_RawToBMP(raw.data(), s_.width, s_.height, bmp.data(), &len);
        guard(bmp, "KT_RawToBMP");
        /* The driver does not look at the result, only at the BMP. */
        r_.row("KT_RawToBMP", "0")
            .observe(std::to_string(ret), ret == 0 ? Verdict::Ok : Verdict::Warning);
        const long long want = static_cast<long long>(s_.bmp_bytes());
        r_.row("BMP length", std::to_string(want) + " (width × height + 1078)")
            .observe(std::to_string(len), len == want ? Verdict::Ok : Verdict::Fail);
        std::string fault = bmp_header_fault(bmp.data(), s_.width, s_.height);
        r_.row("BMP header", "8-bit, 256 colours, pixels at 1078")
            .observe(fault.empty() ? "as expected" : fault,
                     fault.empty() ? Verdict::Ok : Verdict::Fail);
    }

    /* Capture as the driver's: one length cell, 0 on entry, through KT_GetImage,
     * KT_RawToBMP and KT_Extract. */
    bool capture(const char *prompt, Guarded &raw, Guarded &feature, bool &usable)
    {
        Guarded bmp(s_.bmp_bytes());
        int len = 0;
        if (!await_finger(prompt, kCaptureWaitMs, raw, len))
            return false;
        to_bmp(raw, bmp, len);
        int ret = KT_Extract(bmp.data(), s_.width, s_.height, feature.data(), &len);
        guard(feature, "KT_Extract");
        r_.row("KT_Extract", "0")
            .observe(std::to_string(ret), ret == 0 ? Verdict::Ok : Verdict::Fail);
        if (ret == 0)
            r_.row("feature length", "1–765 bytes")
                .observe(std::to_string(len), blob_verdict(len, kFeatureBytes));
        usable = ret == 0 && blob_verdict(len, kFeatureBytes) != Verdict::Fail;
        return true;
    }

    /* As the search compares: the template in a zeroed template buffer. */
    int verify(const Guarded &tmpl, int tmpl_len, Guarded &feature, int &score)
    {
        Guarded t(kTemplateBytes);
        std::memcpy(t.data(), tmpl.data(), static_cast<size_t>(tmpl_len));
        score = 0;
        int ret = KT_Verify(t.data(), feature.data(), &score);
        guard(t, "KT_Verify");
        guard(feature, "KT_Verify");
        return ret;
    }

    bool enroll_and_match()
    {
        Guarded raw(s_.raw_bytes());
        std::vector<Guarded> bmps(kPresses, Guarded(s_.bmp_bytes()));
        for (int i = 0; i < kPresses; i++) {
            if (i > 0 && !await_lift(raw))
                return false;
            int len = 0;
            std::string prompt = i == 0 ? kPromptFirst
                                        : std::string(kPromptAgain) + " (press " +
                                              std::to_string(i + 1) + " of " +
                                              std::to_string(kPresses) + ")";
            if (!await_finger(prompt.c_str(), kEnrollWaitMs, raw, len))
                return false;
            to_bmp(raw, bmps[i], len);
        }

        Guarded tmpl(kTemplateBytes);
        unsigned char *slots[kBmpSlots] = {};
        for (int i = 0; i < kPresses; i++)
            slots[i] = bmps[i].data();
        int tmpl_len = 0;
        int ret =
            KT_GenTemplateWithImage(slots, kPresses, s_.width, s_.height, tmpl.data(), &tmpl_len);
        guard(tmpl, "KT_GenTemplateWithImage");
        r_.row("KT_GenTemplateWithImage", "0")
            .observe(std::to_string(ret), ret == 0 ? Verdict::Ok : Verdict::Fail);
        bool tmpl_ok = ret == 0;
        if (ret == 0) {
            r_.row("template length", "1–765 bytes")
                .observe(std::to_string(tmpl_len), blob_verdict(tmpl_len, kTemplateBytes));
            tmpl_ok = blob_verdict(tmpl_len, kTemplateBytes) != Verdict::Fail;
        }

        /* A feature of the same finger must match, one of another must not. */
        struct Probe {
            const char *prompt, *check, *expected;
            bool match;
        };
        for (const Probe &p :
             {Probe{kPromptAgain, "KT_Verify, same finger", "0 (match)", true},
              Probe{kPromptOther, "KT_Verify, other finger", "not 0 (no match)", false}}) {
            Guarded feature(kFeatureBytes);
            bool usable = false;
            if (!await_lift(raw) || !capture(p.prompt, raw, feature, usable))
                return false;
            if (!tmpl_ok || !usable)
                continue;
            int score;
            int v = verify(tmpl, tmpl_len, feature, score);
            r_.row(p.check, p.expected)
                .observe(std::to_string(v) + ", score " + std::to_string(score),
                         (v == 0) == p.match ? Verdict::Ok : Verdict::Fail);
        }
        return true;
    }

    bool close_and_reopen()
    {
        int closed = KT_CloseDevice(s_.hDev);
        s_.open = false;
        int freed = KT_Free();
        s_.sdk = false;
        /* The driver does not look at either result. */
        r_.row("KT_CloseDevice, KT_Free", "0, 0")
            .observe(std::to_string(closed) + ", " + std::to_string(freed),
                     closed == 0 && freed == 0 ? Verdict::Ok : Verdict::Warning);

        const int w = s_.width, h = s_.height;
        Row &row = r_.row("open again", "0, 0, 0 and the same size");
        int init = KT_Init();
        s_.sdk = init == 0;
        int opened = s_.sdk ? KT_OpenDevice(0, &s_.hDev) : -1;
        s_.open = s_.sdk && opened == 0;
        int info = s_.open ? KT_GetImageInfo(&s_.width, &s_.height) : -1;
        std::string text = std::to_string(init);
        if (s_.sdk)
            text += ", " + std::to_string(opened);
        if (s_.open)
            text += ", " + std::to_string(info) + ", " + std::to_string(s_.width) + " × " +
                    std::to_string(s_.height);
        if (!s_.open || info != 0) {
            row.observe(text, Verdict::Fail);
            return stop("the sensor does not open again");
        }
        /* A new size would be used by the driver from the next open on, and
         * the SDK now writes images of it: the steps after this one size their
         * buffers from it, so it must be as usable as the first. */
        const bool usable =
            s_.width > 0 && s_.height > 0 &&
            static_cast<long long>(s_.width) * s_.height + kBmpHeaderBytes <= INT_MAX;
        if (!usable) {
            row.observe(text, Verdict::Fail);
            return stop("no usable image size after opening again");
        }
        row.observe(text, s_.width == w && s_.height == h ? Verdict::Ok : Verdict::Warning);
        return true;
    }

    /* What the driver's stop rests on: a second thread asks while KT_GetImage
     * waits; the wait must still end within its length. */
    void stop_during_wait()
    {
        if (!ui_.ask(kPromptStop, kStopS)) {
            interrupt();
            return;
        }
        Guarded raw(s_.raw_bytes());
        std::atomic<bool> asked{false};
        Clock::time_point asked_at;
        auto t0 = Clock::now();
        std::thread requester([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kStopAfterMs));
            asked_at = Clock::now();
            asked.store(true);
        });
        int len = 0;
        int ret = KT_GetImage(s_.hDev, kEnrollWaitMs, raw.data(), &len);
        double ms = ms_since(t0);
        auto returned = Clock::now();
        bool before = !asked.load();
        requester.join();
        guard(raw, "KT_GetImage");
        ui_.done();
        std::string text = std::to_string(ret) + " after " + ms_text(ms);
        if (before)
            text += ", before the request";
        else
            text +=
                ", " +
                ms_text(std::chrono::duration<double, std::milli>(returned - asked_at).count()) +
                " after the request";
        Verdict v = ret == kNoFinger ? wait_verdict(kEnrollWaitMs, ms) : Verdict::Fail;
        r_.row("stop during a wait",
               "the 1000 ms wait ends by " + std::to_string(kEnrollWaitMs + kWaitSlackMs) + " ms")
            .set_observed(text, v);
        if (interrupted())
            interrupt();
    }

    /* Whatever happened: the device closed and the SDK released. */
    void release()
    {
        if (s_.open)
            KT_CloseDevice(s_.hDev);
        if (s_.sdk)
            KT_Free();
        s_.open = s_.sdk = false;
    }

    const CheckOptions &opt_;
    Report &r_;
    Prompter ui_;
    Sensor s_;
    int checked_buffers_ = 0;
    std::string overrun_;
};

} // namespace

void run_check(const CheckOptions &opt, Report &report)
{
    Check(opt, report).run();
}
