/*
 * Template matching and the operations built on it (verify, identify,
 * search), capture, clean and the feature list, through the test host, the
 * real libbiometric and its real (isolated) database. Templates come from the
 * simulator through the driver's own enrollment; records that no enrollment
 * writes go in through the framework's storage API.
 */
#include "host.h"
#include "kvtapi.h"
#include "kvtsim.h"

#include <biometric_storage.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

using Events = std::vector<std::string>;

constexpr int kBufferBytes = 1024; /* feature and template buffers */
const char kDbPath[] = "/var/lib/biometric-auth/biometric.db";

/* What the plug-in's comparisons saw, and whether the score it gets back
 * contradicts the outcome. */
struct VerifySpy {
    bool invert_score = false;
    std::vector<std::vector<unsigned char>> templates; /* the whole buffer, per call */
} spy;

} // namespace

/* The plug-in's KT_Verify resolves here first: the simulator still compares. */
extern "C" __attribute__((visibility("default"))) int KT_Verify(unsigned char *tmpl, unsigned char *feature,
                                                               int *score)
{
    static auto simulated = reinterpret_cast<int (*)(unsigned char *, unsigned char *, int *)>(
        dlsym(RTLD_NEXT, "KT_Verify"));
    if (tmpl)
        spy.templates.emplace_back(tmpl, tmpl + kBufferBytes);
    int ret = simulated(tmpl, feature, score);
    if (spy.invert_score && score)
        *score = ret == 0 ? -1 : 100;
    return ret;
}

namespace {

Events concat(std::initializer_list<Events> parts)
{
    Events out;
    for (const Events &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool starts(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

/* The events from `mark` on, with the framework's SQL lines and the stop
 * request's log line (which carries the driver id) shortened to a word. */
Events seen(Host &host, size_t mark)
{
    Events all = host.events();
    Events out;
    for (size_t i = mark; i < all.size(); i++) {
        const std::string &e = all[i];
        if (starts(e, "debug get sql"))
            out.push_back("query");
        else if (starts(e, "debug Clean sql"))
            out.push_back("delete");
        else if (starts(e, "info Device kvt35[") && e.find("received interrupt request") != std::string::npos)
            out.push_back("stop request");
        else
            out.push_back(e);
    }
    return out;
}

std::vector<unsigned char> decode(const std::string &text)
{
    std::vector<unsigned char> bin(text.size() / 4 * 3 + 3);
    int n = bio_base64_decode(const_cast<char *>(text.c_str()), bin.data());
    bin.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bin;
}

std::string encode(const unsigned char *bin, int len)
{
    std::string text(static_cast<size_t>(len + 2) / 3 * 4 + 1, '\0');
    bio_base64_encode(const_cast<unsigned char *>(bin), &text[0], len);
    text.resize(strlen(text.c_str()));
    return text;
}

struct Db {
    sqlite3 *db = bio_sto_connect_db();
    ~Db() { bio_sto_disconnect_db(db); }
};

/* A record as the host reads it: one line per sample. */
std::vector<std::string> lines(const feature_info *list)
{
    std::vector<std::string> out;
    for (const feature_info *f = list; f; f = f->next) {
        std::string head = "uid " + std::to_string(f->uid) + " biotype " + std::to_string(f->biotype) +
                           " driver " + (f->driver ? f->driver : "(null)") + " index " + std::to_string(f->index) +
                           " " + (f->index_name ? f->index_name : "(null)");
        if (!f->sample)
            out.push_back(head + " no sample");
        for (const feature_sample *s = f->sample; s; s = s->next)
            out.push_back(head + " sample " + std::to_string(s->no) + " " + (s->data ? s->data : "(null)"));
    }
    return out;
}

std::string line(int uid, int index, const std::string &name, int no, const std::string &data)
{
    return "uid " + std::to_string(uid) + " biotype 0 driver kvt35 index " + std::to_string(index) + " " + name +
           " sample " + std::to_string(no) + " " + data;
}

/* "uid index" of each record stored for the driver. */
std::vector<std::string> stored_keys()
{
    Db db;
    feature_info *list = bio_sto_get_feature_info(db.db, -1, BioT_FingerPrint, const_cast<char *>("kvt35"), 0, -1);
    std::vector<std::string> out;
    for (const feature_info *f = list; f; f = f->next)
        out.push_back(std::to_string(f->uid) + " " + std::to_string(f->index));
    bio_sto_free_feature_info_list(list);
    return out;
}

/* The isolated database made unusable while this lives. */
enum class Broken { No, NotADatabase, Unopenable };

class BreakDb {
public:
    explicit BreakDb(Broken how) : how_(how)
    {
        if (how == Broken::No)
            return;
        unlink(kDbPath);
        if (how == Broken::Unopenable) {
            EXPECT_EQ(mkdir(kDbPath, 0700), 0);
#if defined(__SANITIZE_ADDRESS__)
            // The framework does not release the handle of a connection that
            // failed to open; that leak is not the driver's.
            __lsan_disable();
#endif
        } else {
            FILE *f = fopen(kDbPath, "w");
            EXPECT_NE(f, nullptr);
            fputs(std::string(4096, 'x').c_str(), f);
            fclose(f);
        }
    }
    ~BreakDb()
    {
        if (how_ != Broken::Unopenable)
            return;
        rmdir(kDbPath);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    BreakDb(const BreakDb &) = delete;
    BreakDb &operator=(const BreakDb &) = delete;

private:
    Broken how_;
};

/* The device opened, and templates enrolled through it. */
class Store {
public:
    explicit Store(Host &host) : host_(host)
    {
        if (host.dev()->enable) {
            EXPECT_EQ(host.dev()->ops_open(host.dev()), 0);
        }
    }

    /* Enrolls three presses of `finger` under uid and index (named after the
     * finger) and returns the text the driver stored. */
    std::string enroll(int uid, int index, const std::string &finger, int template_bytes = 640)
    {
        std::string sc = "template_size " + std::to_string(template_bytes) + "\n";
        for (int i = 0; i < 3; i++)
            sc += "press " + finger + "\n";
        host_.scenario(sc.c_str());
        bio_dev *dev = host_.dev();
        EXPECT_EQ(dev->ops_enroll(dev, ACTION_START, uid, index, const_cast<char *>(finger.c_str())), 0);
        Db db;
        feature_info *f = bio_sto_get_feature_info(db.db, uid, BioT_FingerPrint, const_cast<char *>("kvt35"),
                                                   index, index);
        std::string text;
        for (const feature_sample *s = f ? f->sample : nullptr; s; s = s->next)
            text = s->data;
        bio_sto_free_feature_info_list(f);
        EXPECT_FALSE(text.empty());
        texts_.push_back(text);
        return text;
    }

    /* A template of `finger` that is not left in storage. */
    std::string make(const std::string &finger, int template_bytes = 640)
    {
        std::string text = enroll(kScratchUid, 0, finger, template_bytes);
        Db db;
        EXPECT_EQ(bio_sto_clean_feature_info(db.db, kScratchUid, BioT_FingerPrint, const_cast<char *>("kvt35"), 0,
                                             -1),
                  0);
        return text;
    }

    /* One record with these sample texts, numbered from 1, as the framework
     * stores any record. */
    void write(int uid, int index, const std::string &name, const std::vector<std::string> &texts)
    {
        feature_info *f = bio_sto_new_feature_info(uid, BioT_FingerPrint, const_cast<char *>("kvt35"), index,
                                                   const_cast<char *>(name.c_str()));
        feature_sample **tail = &f->sample;
        int no = 1;
        for (const std::string &t : texts) {
            *tail = bio_sto_new_feature_sample(no++, const_cast<char *>(t.c_str()));
            tail = &(*tail)->next;
        }
        Db db;
        EXPECT_EQ(bio_sto_set_feature_info(db.db, f), 0);
        bio_sto_free_feature_info_list(f);
    }

    /* Templates are secrets: no log line since the host started may carry
     * one (the framework's own listing shows the first 16 characters). */
    void expect_no_template_in_logs()
    {
        for (const std::string &e : host_.events()) {
            if (starts(e, "status ") || starts(e, "result ") || starts(e, "notify ") || starts(e, "sdk ") ||
                starts(e, "pause "))
                continue;
            for (const std::string &t : texts_)
                EXPECT_EQ(e.find(t.substr(0, 16)), std::string::npos) << e;
        }
    }

private:
    static constexpr int kScratchUid = 9999;
    Host &host_;
    std::vector<std::string> texts_;
};

using StoreSetup = std::function<void(Store &)>;

/* ---- template matching, seen through search ---- */

struct MatchExpect {
    std::vector<std::string> compared; /* stored texts, in the order compared */
    std::vector<std::string> records;  /* the result list */
};

struct MatchRow {
    const char *name;
    std::function<MatchExpect(Store &)> store;
    const char *capture; /* scenario of the capture */
};

/* A text that is not well-formed Base64 of at most 1024 bytes, made from a
 * matching template: decoding it anyway would report a match. */
struct BadTextRow {
    const char *name;
    std::function<std::string(const std::string &tmpl1024)> make;
};

const BadTextRow kBadTexts[] = {
    {"empty", [](const std::string &) { return std::string(); }},
    {"length not a multiple of 4", [](const std::string &t) { return t.substr(0, t.size() - 1); }},
    {"character outside the alphabet", [](std::string t) { t[20] = '*'; return t; }},
    {"padding inside the text", [](std::string t) { t[20] = '='; return t; }},
    {"1368 characters of 1025 bytes", [](std::string t) { t[t.size() - 2] = 'A'; return t; }},
    {"1368 characters of 1026 bytes", [](std::string t) { t.replace(t.size() - 2, 2, "AA"); return t; }},
    {"longer than 1368 characters", [](const std::string &t) { return t + "AAAA"; }},
};

/* A record without samples, or with a null text, cannot be had from the
 * framework's storage: bio_sto_set_feature_info crashes on the first, the
 * column refuses the second, and the query crashes on a null it finds. */
std::vector<MatchRow> match_rows()
{
    std::vector<MatchRow> rows = {
        {"nothing stored", [](Store &) { return MatchExpect{}; }, "press thumb"},
        {"two matching features in storage order",
         [](Store &s) {
             std::string a = s.enroll(2, 1, "thumb");
             std::string b = s.enroll(1, 4, "index");
             std::string c = s.enroll(1, 3, "thumb");
             return MatchExpect{{c, b, a}, {line(1, 3, "thumb", 1, c), line(2, 1, "thumb", 1, a)}};
         },
         "press thumb"},
        {"three samples of which the second and third match",
         [](Store &s) {
             std::string other = s.make("index"), t1 = s.make("thumb", 640), t2 = s.make("thumb", 700);
             s.write(1, 5, "multi", {other, t1, t2});
             return MatchExpect{{other, t1, t2}, {line(1, 5, "multi", 2, t1), line(1, 5, "multi", 3, t2)}};
         },
         "press thumb"},
        {"a short template after a long one",
         [](Store &s) {
             std::string longer = s.enroll(1, 1, "index", 1024);
             std::string shorter = s.enroll(1, 2, "thumb", 100);
             return MatchExpect{{longer, shorter}, {line(1, 2, "thumb", 1, shorter)}};
         },
         "press thumb"},
        {"the largest template, 1024 bytes",
         [](Store &s) {
             std::string t = s.enroll(1, 1, "thumb", 1024);
             return MatchExpect{{t}, {line(1, 1, "thumb", 1, t)}};
         },
         "press thumb"},
        {"no feature: the capture failed",
         [](Store &s) {
             s.enroll(1, 1, "thumb");
             return MatchExpect{};
         },
         "error -5"},
    };
    for (const BadTextRow &bad : kBadTexts)
        rows.push_back({bad.name,
                        [&bad](Store &s) {
                            std::string t = s.make("thumb", 1024);
                            s.write(1, 1, "bad", {bad.make(t)});
                            std::string good = s.enroll(1, 2, "thumb");
                            return MatchExpect{{good}, {line(1, 2, "thumb", 1, good)}};
                        },
                        "press thumb"});
    return rows;
}

TEST(Matching, EachStoredSampleOnceInStorageOrder)
{
    for (const MatchRow &row : match_rows()) {
        for (bool invert : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (invert ? ", score contradicting the outcome" : ""));
            Host host;
            Store store(host);
            MatchExpect expect = row.store(store);
            host.scenario(row.capture);
            spy = VerifySpy{invert, {}};
            bio_dev *dev = host.dev();
            feature_info *found = dev->ops_search(dev, ACTION_START, -1, 0, -1);

            // Each comparison sees the whole stored template, and zeros
            // behind it however long the one before was.
            ASSERT_EQ(spy.templates.size(), expect.compared.size());
            for (size_t i = 0; i < expect.compared.size(); i++) {
                std::vector<unsigned char> want = decode(expect.compared[i]);
                want.resize(kBufferBytes, 0);
                EXPECT_EQ(spy.templates[i], want) << "comparison " << i;
            }
            // Read after the driver released what it queried; the host
            // releases the list with the framework's function.
            EXPECT_EQ(lines(found), expect.records);
            bio_sto_free_feature_info_list(found);
            store.expect_no_template_in_logs();
        }
    }
}

/* ---- verify, identify and search ---- */

/* The capture's prompt and its two pauses, before the first wait. */
const Events kPrompted = {
    "debug _fingerprint is being sampled. Please press your finger",
    "notify 9",
    "pause 1",
    "debug _Generate fingerprint characteristics",
    "pause 1",
};

/* An image in the first wait, turned into a BMP. */
const Events kImaged = {
    "sdk KT_GetImage(1, 500) = 0",
    "info 获取指纹图像成功，长度：36864 \r",
    "sdk KT_RawToBMP(192, 192) = 0",
};

const Events kCaptured = concat({kPrompted, kImaged, {"sdk KT_Extract(192, 192) = 0", "info 提取图像特征完成，ret：0 \r"}});

/* A capture the user stops in its first wait; `result` is what the relative
 * setter makes of the stop under the operation's status. */
Events stopped_capture(int result)
{
    return concat({kPrompted,
                   {"sdk KT_GetImage(1, 500) = -107", "stop request", "info 获取指纹图像被用户终止结束",
                    "result " + std::to_string(result), "status 0", "notify 3", "result 2", "status 0",
                    "info kvt35_ops_get_notify_mid_mesg, id: 3", "error The operation was interrupted by the user"}});
}

/* A capture whose first wait ends with the sensor's error -5. */
const Events kSensorFailed =
    concat({kPrompted,
            {"sdk KT_GetImage(1, 500) = -5", "info 获取指纹图像失败，code:-5 \r", "result 2", "notify 201", "status 0",
             "result 2", "status 0", "info kvt35_ops_get_notify_mid_mesg, id: 201", "error Enroll feature failed"}});

/* A capture whose KT_Extract fails with 9: the error log repeats the prompt. */
const Events kExtractionFailed =
    concat({kPrompted, kImaged,
            {"sdk KT_Extract(192, 192) = 9", "info 提取图像特征完成，ret：9 \r", "result 2", "status 0",
             "info kvt35_ops_get_notify_mid_mesg, id: 9", "error 正在进行指纹识别,请按压手指..."}});

/* How an operation whose capture gave no feature ends: nothing compared, its
 * own result and notification, then idle. */
Events no_feature_end(int result, int notify)
{
    return {"result " + std::to_string(result), "notify " + std::to_string(notify),
            "status " + std::to_string(DEVS_COMM_IDLE)};
}

/* extra_info after the capture's prompt, when the operation writes no text. */
const char kPrompt[] = "正在进行指纹识别,请按压手指...\n";

/* What the framework logs when the database cannot be opened. */
const Events kUnopenable = {"error sqlite3 prepare err: unable to open database file"};

StoreSetup thumb_of_users_7_and_3 = [](Store &s) {
    s.enroll(7, 1, "thumb");
    s.enroll(7, 2, "index");
    s.enroll(3, 1, "thumb");
};

struct MatchOpRow {
    const char *name;
    bool enabled;
    StoreSetup store;
    const char *capture;
    const char *stop_after; /* event prefix after which the user stops, or null */
    Broken db;
    int returns;           /* verify, identify: the value; search: the records */
    Events events;         /* after the entry log */
    const char *text;      /* extra_info at the end, or null when not the operation's */
    int stop_flag;         /* at the end; every row starts with a request that came too early */
};

void run_match_op(const MatchOpRow &row, const char *entry_log,
                  const std::function<int(bio_dev *)> &op)
{
    SCOPED_TRACE(row.name);
    spy = VerifySpy{};
    Host host(row.enabled);
    Store store(host);
    if (row.store)
        row.store(store);
    host.scenario(row.capture);
    if (row.stop_after)
        host.after(row.stop_after, 1, [&host] { host.stop(); });
    host.stop();
    size_t mark = host.events().size();
    {
        BreakDb broken(row.db);
        EXPECT_EQ(op(host.dev()), row.returns);
    }
    EXPECT_EQ(joined(seen(host, mark)), joined(concat({{entry_log}, row.events})));
    if (row.text) {
        EXPECT_STREQ(host.priv().extra_info, row.text);
    }
    EXPECT_EQ(host.priv().stop, row.stop_flag);
    store.expect_no_template_in_logs();
}

TEST(Verify, OneUserAndIndex)
{
    const StoreSetup thumb_at_1_2 = [](Store &s) {
        s.enroll(1, 1, "index");
        s.enroll(1, 2, "thumb");
    };
    const Events no_match = {"result 301", "notify 9", "pause 1", "info verify fail", "status 0"};
    const MatchOpRow rows[] = {
        {"the finger enrolled there", true, thumb_at_1_2, "press thumb", nullptr, Broken::No, 1,
         concat({kCaptured,
                 {"notify 13", "query", "sdk KT_Verify() = 0", "result 300", "notify 9", "pause 1", "info verify ok",
                  "status 0"}}),
         "比对成功", 0},
        {"another finger", true, thumb_at_1_2, "press ring", nullptr, Broken::No, 0,
         concat({kCaptured, {"notify 13", "query", "sdk KT_Verify() = 1"}, no_match}), "比对失败，指纹不匹配", 0},
        {"the finger only under other indexes and users", true,
         [](Store &s) {
             s.enroll(1, 1, "thumb");
             s.enroll(1, 2, "index");
             s.enroll(1, 3, "thumb");
             s.enroll(2, 2, "thumb");
         },
         "press thumb", nullptr, Broken::No, 0,
         concat({kCaptured, {"notify 13", "query", "sdk KT_Verify() = 1"}, no_match}), "比对失败，指纹不匹配", 0},
        {"stopped during the capture", true, thumb_at_1_2, "", "sdk KT_GetImage", Broken::No, -1,
         concat({stopped_capture(3), no_feature_end(OPS_VERIFY_STOP_BY_USER, NOTIFY_VERIFY_STOP_BY_USER)}),
         kPrompt, 1},
        {"sensor error during the capture", true, thumb_at_1_2, "error -5\npress thumb", nullptr, Broken::No, -1,
         concat({kSensorFailed, no_feature_end(OPS_VERIFY_ERROR, NOTIFY_VERIFY_ERROR)}), kPrompt, 0},
        {"feature extraction failed", true, thumb_at_1_2, "extract_fail 9\npress thumb", nullptr, Broken::No, -1,
         concat({kExtractionFailed, no_feature_end(OPS_VERIFY_ERROR, NOTIFY_VERIFY_ERROR)}), kPrompt, 0},
        {"stopped during the comparison: not looked at", true, thumb_at_1_2, "press thumb", "sdk KT_Verify",
         Broken::No, 1,
         concat({kCaptured,
                 {"notify 13", "query", "sdk KT_Verify() = 0", "stop request", "result 300", "notify 9", "pause 1",
                  "info verify ok", "status 0"}}),
         "比对成功", 1},
        {"database unavailable", true, thumb_at_1_2, "press thumb", nullptr, Broken::Unopenable, 0,
         concat({kCaptured, {"notify 13"}, kUnopenable, no_match}), "比对失败，指纹不匹配", 0},
        {"disabled", false, nullptr, "press thumb", nullptr, Broken::No, -1, {"status 3"}, nullptr, 1},
    };
    for (const MatchOpRow &row : rows)
        run_match_op(row, "info kvt35_ops_verify 1",
                     [](bio_dev *dev) { return dev->ops_verify(dev, ACTION_START, 1, 2); });
}

TEST(Identify, SmallestMatchingUser)
{
    const Events no_match = {"result 401", "notify 9", "info kvt35_ops_get_notify_mid_mesg, id: 9",
                             "info 匹配用户失败", "status 0"};
    const Events stopped = {"result 3", "notify 3", "status 402"};
    const MatchOpRow rows[] = {
        {"users 7 and 3, enrolled in that order", true, thumb_of_users_7_and_3, "press thumb", nullptr, Broken::No, 3,
         concat({{"status 4"}, kCaptured,
                 {"notify 13", "query", "sdk KT_Verify() = 0", "sdk KT_Verify() = 0", "sdk KT_Verify() = 1",
                  "result 400", "notify 9", "info kvt35_ops_get_notify_mid_mesg, id: 9",
                  "info 匹配用户成功，用户ID: 3", "status 0"}}),
         "匹配用户成功，用户ID: 3", 0},
        {"a negative user id is smaller", true,
         [](Store &s) {
             s.enroll(3, 1, "thumb");
             s.enroll(-2, 1, "thumb");
         },
         "press thumb", nullptr, Broken::No, -2,
         concat({{"status 4"}, kCaptured,
                 {"notify 13", "query", "sdk KT_Verify() = 0", "sdk KT_Verify() = 0", "result 400", "notify 9",
                  "info kvt35_ops_get_notify_mid_mesg, id: 9", "info 匹配用户成功，用户ID: -2", "status 0"}}),
         "匹配用户成功，用户ID: -2", 0},
        {"no match", true, thumb_of_users_7_and_3, "press ring", nullptr, Broken::No, -1,
         concat({{"status 4"}, kCaptured,
                 {"notify 13", "query", "sdk KT_Verify() = 1", "sdk KT_Verify() = 1", "sdk KT_Verify() = 1"},
                 no_match}),
         "匹配用户失败", 0},
        {"stopped during the capture: nothing compared", true, thumb_of_users_7_and_3, "", "sdk KT_GetImage",
         Broken::No, -1, concat({{"status 4"}, stopped_capture(3), stopped}), kPrompt, 1},
        {"sensor error during the capture", true, thumb_of_users_7_and_3, "error -5\npress thumb", nullptr,
         Broken::No, -1,
         concat({{"status 4"}, kSensorFailed, no_feature_end(OPS_IDENTIFY_ERROR, NOTIFY_IDENTIFY_ERROR)}), kPrompt,
         0},
        {"feature extraction failed", true, thumb_of_users_7_and_3, "extract_fail 9\npress thumb", nullptr,
         Broken::No, -1,
         concat({{"status 4"}, kExtractionFailed, no_feature_end(OPS_IDENTIFY_ERROR, NOTIFY_IDENTIFY_ERROR)}),
         kPrompt, 0},
        {"stopped during the comparisons: all are made, then the stop", true, thumb_of_users_7_and_3,
         "press thumb", "sdk KT_Verify", Broken::No, -1,
         concat({{"status 4"}, kCaptured,
                 {"notify 13", "query", "sdk KT_Verify() = 0", "stop request", "sdk KT_Verify() = 0",
                  "sdk KT_Verify() = 1"},
                 stopped}),
         kPrompt, 1},
        {"database unavailable", true, thumb_of_users_7_and_3, "press thumb", nullptr, Broken::Unopenable, -1,
         concat({{"status 4"}, kCaptured, {"notify 13"}, kUnopenable, no_match}), "匹配用户失败", 0},
        {"disabled", false, nullptr, "press thumb", nullptr, Broken::No, -1, {"status 3"}, nullptr, 0},
    };
    for (const MatchOpRow &row : rows)
        run_match_op(row, "info kvt35_ops_identify 1",
                     [](bio_dev *dev) { return dev->ops_identify(dev, ACTION_START, -1, 0, -1); });
}

TEST(Search, MatchingRecordsForTheHost)
{
    const Events match = {"result 600", "notify 600", "info kvt35_ops_get_notify_mid_mesg, id: 600",
                          "info Find the specified features", "status 0"};
    const Events no_match = {"result 601", "notify 601", "info kvt35_ops_get_notify_mid_mesg, id: 601",
                             "info No specified features were found", "status 0"};
    const Events three = {"notify 13", "query", "sdk KT_Verify() = 0", "sdk KT_Verify() = 0",
                          "sdk KT_Verify() = 1"};
    const MatchOpRow rows[] = {
        {"two matches", true, thumb_of_users_7_and_3, "press thumb", nullptr, Broken::No, 2,
         concat({{"status 6"}, kCaptured, three, match}), nullptr, 0},
        {"no match", true, thumb_of_users_7_and_3, "press ring", nullptr, Broken::No, 0,
         concat({{"status 6"}, kCaptured,
                 {"notify 13", "query", "sdk KT_Verify() = 1", "sdk KT_Verify() = 1", "sdk KT_Verify() = 1"},
                 no_match}),
         nullptr, 0},
        {"stopped during the capture", true, thumb_of_users_7_and_3, "", "sdk KT_GetImage", Broken::No, 0,
         concat({{"status 6"}, stopped_capture(3),
                 no_feature_end(OPS_SEARCH_STOP_BY_USER, NOTIFY_SEARCH_STOP_BY_USER)}),
         kPrompt, 1},
        {"sensor error during the capture", true, thumb_of_users_7_and_3, "error -5\npress thumb", nullptr,
         Broken::No, 0, concat({{"status 6"}, kSensorFailed, no_feature_end(OPS_SEARCH_ERROR, NOTIFY_SEARCH_ERROR)}),
         kPrompt, 0},
        {"feature extraction failed", true, thumb_of_users_7_and_3, "extract_fail 9\npress thumb", nullptr,
         Broken::No, 0,
         concat({{"status 6"}, kExtractionFailed, no_feature_end(OPS_SEARCH_ERROR, NOTIFY_SEARCH_ERROR)}), kPrompt, 0},
        {"stopped during the comparisons: not looked at", true, thumb_of_users_7_and_3, "press thumb",
         "sdk KT_Verify", Broken::No, 2,
         concat({{"status 6"}, kCaptured,
                 {"notify 13", "query", "sdk KT_Verify() = 0", "stop request", "sdk KT_Verify() = 0",
                  "sdk KT_Verify() = 1"},
                 match}),
         nullptr, 1},
        {"database unavailable", true, thumb_of_users_7_and_3, "press thumb", nullptr, Broken::Unopenable, 0,
         concat({{"status 6"}, kCaptured, {"notify 13"}, kUnopenable, no_match}), nullptr, 0},
        {"disabled", false, nullptr, "press thumb", nullptr, Broken::No, 0, {"status 3"}, nullptr, 0},
    };
    for (const MatchOpRow &row : rows)
        run_match_op(row, "info kvt35_ops_search", [](bio_dev *dev) {
            feature_info *found = dev->ops_search(dev, ACTION_START, -1, 0, -1);
            int n = static_cast<int>(lines(found).size());
            bio_sto_free_feature_info_list(found);
            return n;
        });
}

/* ---- capture ---- */

/* The Base64 text of the feature the simulator gives for the first press of
 * `finger`, replayed outside the driver. */
std::string feature_text(const char *finger, int feature_bytes)
{
    std::string sc = "feature_size " + std::to_string(feature_bytes) + "\npress " + finger;
    char err[128];
    EXPECT_EQ(kvtsim_load_string(sc.c_str(), err, sizeof err), 0) << err;
    std::vector<unsigned char> raw(192 * 192), bmp(192 * 192 + 1078), feature(kBufferBytes);
    int len = 0;
    KT_GetImage(1, 500, raw.data(), &len);
    KT_RawToBMP(raw.data(), 192, 192, bmp.data(), &len);
    KT_Extract(bmp.data(), 192, 192, feature.data(), &len);
    return encode(feature.data(), len);
}

struct CaptureRow {
    const char *name;
    int feature_bytes;
    size_t text_chars; /* 0: no text */
};

TEST(CaptureOperation, TextOfTheWholeFeature)
{
    const CaptureRow rows[] = {
        {"one byte", 1, 4},
        {"the default 512 bytes", 512, 684},
        {"765 bytes, the most a 1024-byte text holds", 765, 1020},
        {"766 bytes", 766, 1024},
        {"the whole buffer", 1024, 1368},
        {"no feature", 0, 0},
        {"a length beyond the buffer", 1025, 0},
    };
    const Events start = {"info kvt35_ops_capture 1", "status 501", "notify 13"};
    for (const CaptureRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
        host.scenario(("feature_size " + std::to_string(row.feature_bytes) + "\npress thumb").c_str());
        host.clear();
        std::unique_ptr<char, decltype(&free)> text(host.dev()->ops_capture(host.dev(), ACTION_START), free);
        Events events = host.events();
        if (row.text_chars == 0) {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(joined(events),
                      joined(concat({start, kCaptured,
                                     {"error 特征长度无效，length:" + std::to_string(row.feature_bytes) + " \r",
                                      "result 502", "status 0", "info kvt35_ops_get_notify_mid_mesg, id: 9",
                                      "error 正在进行指纹识别,请按压手指..."}})));
            continue;
        }
        ASSERT_NE(text, nullptr);
        // The relative setter stores 500 as 0 once the status is idle.
        EXPECT_EQ(joined(events), joined(concat({start, kCaptured, {"status 0", "result 0", "notify 500"}})));
        EXPECT_EQ(strlen(text.get()), row.text_chars);
        EXPECT_EQ(text.get(), feature_text("thumb", row.feature_bytes));
    }
}

TEST(CaptureOperation, DisabledAndStopped)
{
    {
        SCOPED_TRACE("disabled");
        Host host(false);
        host.stop();
        host.clear();
        EXPECT_EQ(host.dev()->ops_capture(host.dev(), ACTION_START), nullptr);
        EXPECT_EQ(joined(host.events()), joined({"info kvt35_ops_capture 1", "status 3", "result 2", "notify 5"}));
        EXPECT_EQ(host.priv().stop, 1);
    }
    {
        SCOPED_TRACE("stopped in the first wait");
        Host host;
        ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
        host.scenario("");
        host.after("sdk KT_GetImage", 1, [&host] { host.stop(); });
        size_t mark = host.events().size();
        EXPECT_EQ(host.dev()->ops_capture(host.dev(), ACTION_START), nullptr);
        EXPECT_EQ(joined(seen(host, mark)),
                  joined(concat({{"info kvt35_ops_capture 1", "status 501", "notify 13"}, stopped_capture(503)})));
    }
}

/* ---- clean and feature list ---- */

StoreSetup two_users = [](Store &s) {
    s.enroll(1, 1, "thumb");
    s.enroll(1, 2, "index");
    s.enroll(2, 1, "ring");
};

/* A disabled device enrolls nothing: its records go in through the storage. */
StoreSetup written = [](Store &s) { s.write(1, 1, "thumb", {"QUJD"}); };

struct StorageRow {
    const char *name;
    bool enabled;
    StoreSetup store;
    Broken db;
    int uid, idx_start, idx_end;
    int returns;                    /* clean: the value; feature list: the records */
    Events events;                  /* after the entry log */
    std::vector<std::string> left;  /* stored afterwards: "uid index" */
};

void run_storage_op(const StorageRow &row, const char *entry_log, const std::function<int(bio_dev *)> &op)
{
    SCOPED_TRACE(row.name);
    Host host(row.enabled);
    Store store(host);
    if (row.store)
        row.store(store);
    host.stop();
    bio_set_notify_abs_mid(host.dev(), 13); /* left by an earlier operation */
    size_t mark = host.events().size();
    {
        BreakDb broken(row.db);
        EXPECT_EQ(op(host.dev()), row.returns);
    }
    EXPECT_EQ(joined(seen(host, mark)), joined(concat({{entry_log}, row.events})));
    EXPECT_EQ(stored_keys(), row.left);
    // Neither reads nor clears a pending stop request.
    EXPECT_EQ(host.priv().stop, 1);
    store.expect_no_template_in_logs();
}

TEST(Clean, DeletesTheSelection)
{
    const Events deleted = {"status 701", "delete", "result 700", "notify 700", "status 0"};
    const Events failed = {"result 701", "notify 701", "status 0"};
    const StorageRow rows[] = {
        {"one user", true, two_users, Broken::No, 1, 0, -1, 0, deleted, {"2 1"}},
        {"one index of every user", true, two_users, Broken::No, -1, 1, 1, 0, deleted, {"1 2"}},
        {"nothing stored there", true, two_users, Broken::No, 5, 0, -1, 0, deleted, {"1 1", "1 2", "2 1"}},
        {"storage failure", true, two_users, Broken::NotADatabase, 1, 0, -1, -2,
         concat({{"status 701", "delete", "error sqlite3 prepare err: file is not a database"}, failed}), {}},
        {"database unavailable", true, two_users, Broken::Unopenable, 1, 0, -1, -1,
         concat({{"status 701"}, kUnopenable, {"error 连接数据库失败 "}, failed}), {}},
        {"disabled", false, written, Broken::No, 1, 0, -1, 0, {"status 3"}, {"1 1"}},
    };
    for (const StorageRow &row : rows)
        run_storage_op(row, "info kvt35_ops_clean 1", [&row](bio_dev *dev) {
            return dev->ops_clean(dev, ACTION_START, row.uid, row.idx_start, row.idx_end);
        });
}

TEST(FeatureList, StoredRecordsForTheHost)
{
    const Events listed = {"status 0", "result 800", "info kvt35_ops_get_notify_mid_mesg, id: 13",
                           "info 认证中，请稍后...", "status 0"};
    const StorageRow rows[] = {
        {"a user with two enrollments", true, two_users, Broken::No, 1, 0, -1, 2,
         concat({{"status 8", "query",
                  "debug feature uid 1, biotype 0, driver kvt35, index 1, index_name thumb, sample 1, data length 856",
                  "debug feature uid 1, biotype 0, driver kvt35, index 2, index_name index, sample 1, data length 856"},
                 listed}),
         {"1 1", "1 2", "2 1"}},
        {"nothing stored there", true, two_users, Broken::No, 5, 0, -1, 0, concat({{"status 8", "query"}, listed}),
         {"1 1", "1 2", "2 1"}},
        {"storage failure: nothing found", true, two_users, Broken::NotADatabase, 1, 0, -1, 0,
         concat({{"status 8", "query", "error sqlite3 prepare err: file is not a database"}, listed}), {}},
        {"database unavailable", true, two_users, Broken::Unopenable, 1, 0, -1, 0,
         concat({{"status 8"}, kUnopenable, {"error 连接数据库失败 ", "status 0", "result 801"}}), {}},
        {"disabled", false, written, Broken::No, 1, 0, -1, 0, {"status 3"}, {"1 1"}},
    };
    for (const StorageRow &row : rows)
        run_storage_op(row, "info kvt35_ops_get_feature_list 1", [&row](bio_dev *dev) {
            feature_info *found = dev->ops_get_feature_list(dev, ACTION_START, row.uid, row.idx_start, row.idx_end);
            std::vector<std::string> got = lines(found);
            bio_sto_free_feature_info_list(found);
            return static_cast<int>(got.size());
        });
}

TEST(FeatureList, RecordsAsEnrollmentStoredThem)
{
    Host host;
    Store store(host);
    std::string thumb = store.enroll(1, 1, "thumb");
    std::string index = store.enroll(1, 2, "index");
    store.enroll(2, 1, "ring");
    bio_dev *dev = host.dev();
    feature_info *found = dev->ops_get_feature_list(dev, ACTION_START, 1, 0, -1);
    EXPECT_EQ(lines(found), (std::vector<std::string>{line(1, 1, "thumb", 1, thumb), line(1, 2, "index", 1, index)}));
    bio_sto_free_feature_info_list(found);
    store.expect_no_template_in_logs();
}

} // namespace
