/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Template matching and the operations built on it (verify, identify,
 * search), capture, clean and the feature list, through the test host, the
 * real libbiometric and its real (isolated) database. Templates come from the
 * simulator through the driver's own enrollment; records that no enrollment
 * writes go in through the framework's storage API.
 */
#include "host.h"
#include "sensor.h"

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

/* What the plug-in's comparisons saw, and whether the score it gets back
 * contradicts the outcome. */
struct VerifySpy {
    // When set, KT_Verify below hands back a score that says the opposite of its return value, so
    // a driver that judged by the score instead of the return value would fail the test.
    bool invert_score = false;
    // Each entry is a copy of KT_TEMPLATE_BYTES bytes, not just the decoded length, so that what
    // lies behind a short template can be checked too. The number of entries is the number of
    // comparisons.
    std::vector<std::vector<unsigned char>> templates; /* the whole buffer, per call */
} spy;

} // namespace

/* The plug-in's KT_Verify resolves here first: the simulator still compares. */
extern "C" __attribute__((visibility("default"))) int KT_Verify(unsigned char *tmpl,
                                                                unsigned char *feature, int *score)
{
    // RTLD_NEXT looks up the next definition after this one in the search order. A plain lookup by
    // name would find this very function again and recurse. The static keeps the pointer, so the
    // lookup happens on the first call only.
    static auto simulated = reinterpret_cast<int (*)(unsigned char *, unsigned char *, int *)>(
        dlsym(RTLD_NEXT, "KT_Verify"));
    // Copied before the simulator runs, and by value, because the buffer belongs to the caller,
    // who may fill it again for the next comparison. A call without a template leaves no entry.
    if (tmpl)
        spy.templates.emplace_back(tmpl, tmpl + KT_TEMPLATE_BYTES);
    int ret = simulated(tmpl, feature, score);
    // Changed only after the simulator has compared, and ret stays as it was: a match (0) gets the
    // score -1, and any other outcome gets 100.
    if (spy.invert_score && score)
        *score = ret == 0 ? -1 : 100;
    return ret;
}

namespace {

bool starts(const std::string &s, const char *prefix)
{
    // compare clamps the length to what s has, so a string shorter than the prefix comes out as
    // unequal and nothing is read past its end.
    return s.compare(0, strlen(prefix), prefix) == 0;
}

/* The events from `mark` on, with the framework's SQL lines and the stop
 * request's log line (which carries the driver id) shortened to a word. */
Events seen(Host &host, size_t mark)
{
    // The mark is an index into the whole event list, taken from its size before the operation. It
    // holds only as long as the list is not cleared in between.
    Events all = host.events();
    Events out;
    for (size_t i = mark; i < all.size(); i++) {
        const std::string &e = all[i];
        // Only the start of the line is matched and the rest dropped, so the expected tables do
        // not depend on the text of the SQL statement. The tables use the same words: query for a
        // read, delete for a clean.
        if (starts(e, "debug get sql"))
            out.push_back("query");
        else if (starts(e, "debug Clean sql"))
            out.push_back("delete");
        else if (e == host.stop_event())
            out.push_back("stop request");
        else
            out.push_back(e);
    }
    return out;
}

// A storage connection that lives as long as its scope. It is closed on every way out, so the
// helpers below leave no connection open when the driver next uses the database.
struct Db {
    sqlite3 *db = bio_sto_connect_db();
    ~Db() { bio_sto_disconnect_db(db); }
};

/* A record as the host reads it: one line per sample. */
std::vector<std::string> lines(const feature_info *list)
{
    // Lines follow the list order and, inside a record, the sample order. A record with two
    // samples gives two lines, and a null list gives none, so callers may also use the size as a
    // count. Null strings are spelled out because a std::string must not be built from a null
    // pointer.
    std::vector<std::string> out;
    for (const feature_info *f = list; f; f = f->next) {
        std::string head =
            "uid " + std::to_string(f->uid) + " biotype " + std::to_string(f->biotype) +
            " driver " + (f->driver ? f->driver : "(null)") + " index " + std::to_string(f->index) +
            " " + (f->index_name ? f->index_name : "(null)");
        // A record without samples still gets a line. Otherwise it would vanish from the
        // comparison and from any count taken from the size.
        if (!f->sample)
            out.push_back(head + " no sample");
        for (const feature_sample *s = f->sample; s; s = s->next)
            out.push_back(head + " sample " + std::to_string(s->no) + " " +
                          (s->data ? s->data : "(null)"));
    }
    return out;
}

// The expected counterpart of lines(), so both formats must change together. For example, line(1,
// 3, "thumb", 1, "QUJD") gives "uid 1 biotype 0 driver kvt35 index 3 thumb sample 1 QUJD". The
// biotype and the driver are fixed, as all records here are stored under them.
std::string line(int uid, int index, const std::string &name, int no, const std::string &data)
{
    return "uid " + std::to_string(uid) + " biotype 0 driver kvt35 index " + std::to_string(index) +
           " " + name + " sample " + std::to_string(no) + " " + data;
}

/* "uid index" of each record stored for the driver. */
std::vector<std::string> stored_keys()
{
    // The user id -1 selects the records of all users. If the database cannot be read, the list is
    // empty and so is the result, which is what the rows with a broken database expect in their
    // left field.
    Stored stored(-1);
    std::vector<std::string> out;
    for (const feature_info *f = stored.list; f; f = f->next)
        out.push_back(std::to_string(f->uid) + " " + std::to_string(f->index));
    return out;
}

/* The isolated database made unusable while this lives. */
enum class Broken { No, NotADatabase, Unopenable };

// A scope guard around one operation. Both broken kinds delete the database file first, so what
// was stored is gone for good and is not brought back by the destructor. The two kinds fail at
// different points: a directory in place of the file cannot be opened, while a file of garbage
// opens and fails at the first statement.
class BreakDb {
public:
    explicit BreakDb(Broken how) : how_(how)
    {
        if (how == Broken::No)
            return;
        // The file has to go before mkdir, which fails when the path already exists.
        unlink(kDatabasePath);
        if (how == Broken::Unopenable) {
            // SQLite cannot open a directory as its database file, whatever the permissions of the
            // user who runs the test. Taking away read permission would not stop root.
            EXPECT_EQ(mkdir(kDatabasePath, 0700), 0);
#if defined(__SANITIZE_ADDRESS__)
            // The framework does not release the handle of a connection that
            // failed to open; that leak is not the driver's.
            __lsan_disable();
#endif
        } else {
            // 4096 bytes of 'x' carry no SQLite header. SQLite reads the file only when a
            // statement needs it, so the connection succeeds and the error "file is not a
            // database" comes from preparing the statement.
            FILE *f = fopen(kDatabasePath, "w");
            EXPECT_NE(f, nullptr);
            fputs(std::string(4096, 'x').c_str(), f);
            fclose(f);
        }
    }
    ~BreakDb()
    {
        // The garbage file stays where it is, so a later read in the same test finds no records.
        // The early return also skips the leak checker call below, whose counterpart ran only for
        // Unopenable.
        if (how_ != Broken::Unopenable)
            return;
        // The directory must be gone before anything else opens the database, such as
        // stored_keys() after the operation.
        rmdir(kDatabasePath);
#if defined(__SANITIZE_ADDRESS__)
        // Pairs with the disable call in the constructor. Those calls nest, so one missing here
        // would leave leak detection off for the rest of the thread's work.
        __lsan_enable();
#endif
    }
    // A copy would run the destructor twice, and with it the enable call that must match a single
    // disable.
    BreakDb(const BreakDb &) = delete;
    BreakDb &operator=(const BreakDb &) = delete;

private:
    Broken how_;
};

/* Runs `op` with the database broken as asked: its value, and what the host
 * saw meanwhile. */
void expect_run(Host &host, Broken db, const std::function<int(bio_dev *)> &op, int returns,
                const Events &events)
{
    // Taken before the operation, so that everything the setup logged (enrollments, the early stop
    // request) stays out of the comparison.
    size_t mark = host.events().size();
    {
        // The inner scope ends the breakage before the events are compared and before the caller
        // reads the database again.
        BreakDb broken(db);
        EXPECT_EQ(op(host.dev()), returns);
    }
    EXPECT_EQ(joined(seen(host, mark)), joined(events));
}

/* The device opened, and templates enrolled through it. */
class Store {
public:
    // Keeps a reference to the host, which must outlive this object. In the tests the host is
    // declared first for that reason.
    explicit Store(Host &host) : host_(host)
    {
        // A disabled device is not opened. The rows that need records for one put them in with
        // write(), since it cannot enroll.
        if (host.dev()->enable) {
            EXPECT_EQ(host.dev()->ops_open(host.dev()), 0);
        }
    }

    /* Enrolls three presses of `finger` under uid and index (named after the
     * finger) and returns the text the driver stored. */
    std::string enroll(int uid, int index, const std::string &finger,
                       int template_bytes = kSimTemplateBytes)
    {
        // Builds the simulator's script, for example "template_size 700", then "press thumb" three
        // times, each on its own line. The three presses are what one enrollment consumes.
        std::string sc = "template_size " + std::to_string(template_bytes) + "\n";
        for (int i = 0; i < 3; i++)
            sc += "press " + finger + "\n";
        host_.scenario(sc.c_str());
        bio_dev *dev = host_.dev();
        EXPECT_EQ(
            dev->ops_enroll(dev, ACTION_START, uid, index, const_cast<char *>(finger.c_str())), 0)
            << joined(host_.events());
        // Start and end index are the same, so just the record enrolled above is read back.
        Stored stored(uid, index, index);
        std::string text;
        // Keeps the text of the last sample. An enrollment stores one sample, so this is that
        // sample's text. With nothing stored the loop does not run and the text stays empty.
        for (const feature_sample *s = stored.list ? stored.list->sample : nullptr; s; s = s->next)
            text = s->data;
        /* What the host saw tells why nothing was stored; an empty text would
         * match every log line below, so it is not kept. */
        EXPECT_FALSE(text.empty()) << "uid " << uid << " index " << index
                                   << ": nothing read back after " << joined(host_.events());
        if (!text.empty())
            texts_.push_back(text);
        return text;
    }

    /* A template of `finger` that is not left in storage. */
    std::string make(const std::string &finger, int template_bytes = kSimTemplateBytes)
    {
        // Enrolls for real, because that is how a template text comes out of the driver, and then
        // deletes the record. The text was added to texts_ on the way, so the log check covers it
        // as well.
        std::string text = enroll(kScratchUid, 0, finger, template_bytes);
        Db db;
        // The index range 0 to -1 means all indexes. A record left here would be walked over by a
        // later search and add a comparison that no row expects.
        EXPECT_EQ(bio_sto_clean_feature_info(db.db, kScratchUid, BioT_FingerPrint,
                                             const_cast<char *>("kvt35"), 0, -1),
                  0);
        return text;
    }

    /* One record with these sample texts, numbered from 1, as the framework
     * stores any record. */
    void write(int uid, int index, const std::string &name, const std::vector<std::string> &texts)
    {
        // The texts must not be empty as a list: a record without any sample crashes
        // bio_sto_set_feature_info. A single empty text is fine and is one of the rows.
        feature_info *f =
            bio_sto_new_feature_info(uid, BioT_FingerPrint, const_cast<char *>("kvt35"), index,
                                     const_cast<char *>(name.c_str()));
        // Points at the link to be filled next, first the record's own sample pointer and then the
        // next pointer of the sample just added. This appends in order without treating the first
        // sample differently.
        feature_sample **tail = &f->sample;
        int no = 1;
        for (const std::string &t : texts) {
            *tail = bio_sto_new_feature_sample(no++, const_cast<char *>(t.c_str()));
            tail = &(*tail)->next;
        }
        Db db;
        EXPECT_EQ(bio_sto_set_feature_info(db.db, f), 0);
        // The record built here is still the test's after storing, so it is released here, once
        // the storage call has read it.
        bio_sto_free_feature_info_list(f);
    }

    /* Templates are secrets: no log line since the host started may carry
     * one (the framework's own listing shows the first 16 characters). */
    void expect_no_template_in_logs()
    {
        for (const std::string &e : host_.events()) {
            // Setter calls, simulator calls and pauses are events recorded by the host and not log
            // lines, so they are skipped. What remains is checked.
            if (starts(e, "status ") || starts(e, "result ") || starts(e, "notify ") ||
                starts(e, "sdk ") || starts(e, "pause "))
                continue;
            // The first 16 characters are enough to find a leak and also catch a line that cuts
            // the text off there. Texts passed to write() are not in this list, only those that
            // came from an enrollment.
            for (const std::string &t : texts_)
                EXPECT_EQ(e.find(t.substr(0, 16)), std::string::npos) << e;
        }
    }

private:
    // Used by make() for its short-lived records. No row may store under this user, because make()
    // deletes everything the user has.
    static constexpr int kScratchUid = 9999;
    Host &host_;
    std::vector<std::string> texts_;
};

using StoreSetup = std::function<void(Store &)>;

/* ---- template matching, seen through search ---- */

struct MatchExpect {
    // Its size is also the expected number of KT_Verify calls. A stored text that cannot be
    // decoded is left out, since the driver must not compare it.
    std::vector<std::string> compared; /* stored texts, in the order compared */
    std::vector<std::string> records;  /* the result list */
};

// The store function both fills the database and returns what to expect, because the template
// texts are known only after the enrollments have run.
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

// The edits rest on the arithmetic of a 1024-byte template: 1024 is 341 times 3 plus 1, so its
// Base64 text has 342 groups of 4, which is 1368 characters, and ends in two padding characters. A
// change of the template size would make most of these rows test something else than their names
// say.
const BadTextRow kBadTexts[] = {
    {"empty", [](const std::string &) { return std::string(); }},
    {"length not a multiple of 4", [](const std::string &t) { return t.substr(0, t.size() - 1); }},
    {"character outside the alphabet",
     [](std::string t) {
         // Position 20 lies well inside the text, with whole valid groups before and after it. A
         // decoder that stopped at the bad character and kept the first 15 bytes would still
         // compare something, and the test would see it.
         t[20] = '*';
         return t;
     }},
    {"padding inside the text",
     [](std::string t) {
         t[20] = '=';
         return t;
     }},
    {"1368 characters of 1025 bytes",
     [](std::string t) {
         // Replaces the first of the two padding characters. The last group then holds 2 bytes
         // instead of 1: 341 times 3 plus 2 is 1025, one more than the buffer takes, although the
         // length of the text is still the allowed 1368.
         t[t.size() - 2] = 'A';
         return t;
     }},
    {"1368 characters of 1026 bytes",
     [](std::string t) {
         // Without padding the last group holds 3 bytes, so 342 times 3 gives 1026. The text
         // length alone does not show that this is too much; the padding has to be counted.
         t.replace(t.size() - 2, 2, "AA");
         return t;
     }},
    {"longer than 1368 characters", [](const std::string &t) { return t + "AAAA"; }},
    {"the last character outside the alphabet, no padding",
     [](const std::string &t) { return t.substr(0, 1363) + "*"; }},
    {"the last character before the padding outside the alphabet",
     [](std::string t) {
         // In a text of 1368 characters this is position 1365, right before the two padding
         // characters. It covers a check that ends one character too early.
         t[t.size() - 3] = '*';
         return t;
     }},
    {"one character more than a multiple of 4",
     [](const std::string &t) { return t.substr(0, 1364) + "A"; }},
    {"the single character \"=\": nothing before the text is read",
     [](const std::string &) { return std::string("="); }},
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
             // Enrolled as (2,1), (1,4), (1,3) but compared as (1,3), (1,4), (2,1): the storage
             // sorts by user and then by index. The index finger at (1,4) is compared and does not
             // match, so it is missing from the result list only.
             std::string a = s.enroll(2, 1, "thumb");
             std::string b = s.enroll(1, 4, "index");
             std::string c = s.enroll(1, 3, "thumb");
             return MatchExpect{{c, b, a}, {line(1, 3, "thumb", 1, c), line(2, 1, "thumb", 1, a)}};
         },
         "press thumb"},
        {"three samples of which the second and third match",
         [](Store &s) {
             // The 700-byte template makes the third sample differ in length from the others. Each
             // matching sample gives its own result line and keeps its stored number, here 2 and
             // 3, although the first sample is not in the result.
             std::string other = s.make("index"), t1 = s.make("thumb"), t2 = s.make("thumb", 700);
             s.write(1, 5, "multi", {other, t1, t2});
             return MatchExpect{{other, t1, t2},
                                {line(1, 5, "multi", 2, t1), line(1, 5, "multi", 3, t2)}};
         },
         "press thumb"},
        {"a short template after a long one",
         [](Store &s) {
             // The lengths are 1024 and then 100 bytes. If the buffer for the second comparison
             // still held the first template, 924 stale bytes would follow the short one, and the
             // comparison of whole buffers in the test would show them.
             std::string longer = s.enroll(1, 1, "index", KT_TEMPLATE_BYTES);
             std::string shorter = s.enroll(1, 2, "thumb", 100);
             return MatchExpect{{longer, shorter}, {line(1, 2, "thumb", 1, shorter)}};
         },
         "press thumb"},
        {"the largest template, 1024 bytes",
         [](Store &s) {
             // 1024 bytes fill the template buffer exactly, in a text of 1368 characters. It is
             // the accepted side of the limit that the rows with 1025 and 1026 bytes cross.
             std::string t = s.enroll(1, 1, "thumb", KT_TEMPLATE_BYTES);
             return MatchExpect{{t}, {line(1, 1, "thumb", 1, t)}};
         },
         "press thumb"},
        {"no feature: the capture failed",
         [](Store &s) {
             // A matching template is stored on purpose: that nothing is compared must come from
             // the failed capture and not from an empty database.
             s.enroll(1, 1, "thumb");
             return MatchExpect{};
         },
         "error -5"},
    };
    // The lambda keeps a reference to the array element and runs after this loop has ended. That
    // works because kBadTexts has static storage; rows built from a local array would dangle.
    for (const BadTextRow &bad : kBadTexts)
        rows.push_back({bad.name,
                        [&bad](Store &s) {
                            // The bad record has index 1 and the good one index 2, so the walk
                            // meets the bad one first. Expecting the good one alone proves both
                            // that the bad text is not compared and that it does not end the walk.
                            std::string t = s.make("thumb", KT_TEMPLATE_BYTES);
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
        // Each row runs once with the simulator's own score and once with a contradicting one. The
        // expectations are the same, since only the return value of KT_Verify may decide.
        for (bool invert : {false, true}) {
            SCOPED_TRACE(std::string(row.name) +
                         (invert ? ", score contradicting the outcome" : ""));
            Host host;
            Store store(host);
            // Must come before the scenario is set, as each enrollment scripts the sensor for its
            // own presses.
            MatchExpect expect = row.store(store);
            host.scenario(row.capture);
            // Reset after the enrollments, so that the entries counted below come from the search
            // alone.
            spy = VerifySpy{invert, {}};
            bio_dev *dev = host.dev();
            // User -1 and the index range 0 to -1 select all the records stored for the driver.
            feature_info *found = dev->ops_search(dev, ACTION_START, -1, 0, -1);

            // Each comparison sees the whole stored template, and zeros
            // behind it however long the one before was.
            ASSERT_EQ(spy.templates.size(), expect.compared.size());
            for (size_t i = 0; i < expect.compared.size(); i++) {
                std::vector<unsigned char> want = base64_decoded(expect.compared[i].c_str());
                // Padding the decoded bytes with zeros gives the whole buffer the driver should
                // have passed. A template of 100 bytes is thus followed by 924 zeros.
                want.resize(KT_TEMPLATE_BYTES, 0);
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

/* An image in the first wait, turned into a BMP. */
const Events kImaged = {
    "sdk KT_GetImage(1, 500) = 0",
    "info 获取指纹图像成功，长度：" + std::to_string(kSimRawBytes) + " \r",
    "sdk KT_RawToBMP(192, 192) = 0",
};

// Defined after kImaged because these constants are built at program start in the order in which
// they stand in the file. Moved above it, this one would copy a list that is not built yet.
const Events kCaptured =
    concat({capture_prompt(),
            kImaged,
            {"sdk KT_Extract(192, 192) = 0", "info 提取图像特征完成，ret：0 \r"}});

/* A capture the user stops in its first wait; `result` is what the relative
 * setter makes of the stop under the operation's status. */
Events stopped_capture(int result_id)
{
    // The simulator's call is logged before the stop request, since the hook acts after that
    // event: the request arrives during the first wait and is noticed when it returns. Verify,
    // identify and search pass OPS_COMM_STOP_BY_USER, and capture passes OPS_CAPTURE_STOP_BY_USER.
    return concat({capture_prompt(),
                   {"sdk KT_GetImage(1, 500) = -107", "stop request"},
                   stopped_wait(result_id),
                   {result(OPS_COMM_ERROR), status(DEVS_COMM_IDLE),
                    "info kvt35_ops_get_notify_mid_mesg, id: 3",
                    "error The operation was interrupted by the user"}});
}

/* A capture whose first wait ends with the sensor's error -5. */
const Events kSensorFailed = concat(
    {capture_prompt(),
     {"sdk KT_GetImage(1, 500) = -5", "info 获取指纹图像失败，code:-5 \r", result(OPS_COMM_ERROR),
      notify(NOTIFY_CAPTURE_ERROR), status(DEVS_COMM_IDLE), result(OPS_COMM_ERROR),
      status(DEVS_COMM_IDLE), "info kvt35_ops_get_notify_mid_mesg, id: 502",
      "error An error was encountered during capturing"}});

/* A capture whose KT_Extract fails with 9: a capture error too. */
const Events kExtractionFailed =
    concat({capture_prompt(),
            kImaged,
            {"sdk KT_Extract(192, 192) = 9", "info 提取图像特征完成，ret：9 \r",
             notify(NOTIFY_CAPTURE_ERROR), result(OPS_COMM_ERROR), status(DEVS_COMM_IDLE),
             "info kvt35_ops_get_notify_mid_mesg, id: 502",
             "error An error was encountered during capturing"}});

/* How an operation whose capture gave no feature ends: nothing compared, its
 * own result and notification, then idle. */
Events no_feature_end(int result_id, int notify_id)
{
    // These events come after the capture's own failure, which has already set a result and an
    // idle status. The host therefore sees two endings, and the operation's own is the last.
    return {result(result_id), notify(notify_id), status(DEVS_COMM_IDLE)};
}

/* extra_info after the capture's prompt, when the operation writes no text. */
const char kPrompt[] = "正在进行指纹识别,请按压手指...\n";

/* What the framework logs when the database cannot be opened. */
const Events kUnopenable = {"error sqlite3 prepare err: unable to open database file"};

// User 7 is enrolled first, but user 3 is compared first. With a thumb pressed, the comparisons
// return 0 for (3,1), 0 for (7,1) and 1 for (7,2), which is the order the event lists below spell
// out.
StoreSetup thumb_of_users_7_and_3 = [](Store &s) {
    s.enroll(7, 1, "thumb");
    s.enroll(7, 2, "index");
    s.enroll(3, 1, "thumb");
};

// One run of verify, identify or search. Rows name only the fields that differ from the defaults,
// so a new field needs a default that leaves the existing rows unchanged.
struct MatchOpRow {
    const char *name;
    bool enabled = true;
    StoreSetup store = nullptr; /* nothing stored */
    const char *capture;
    const char *stop_after = nullptr; /* event prefix after which the user stops, or null */
    Broken db = Broken::No;
    int returns;                /* verify, identify: the value; search: the records */
    Events events;              /* after the entry log */
    const char *text = nullptr; /* extra_info at the end, or null when not the operation's */
    // An operation that gets going clears the early request, so 0 is the usual end. It is 1 when
    // the user stops during the run, and also for verify on a disabled device, which leaves the
    // flag alone, while identify and search on a disabled device still clear it.
    int stop_flag = 0; /* at the end; every row starts with a request that came too early */
    // Counted from 1 over the buffers of this size that the operation asks for; 0 refuses none.
    int no_buffer = 0; /* the driver's nth 1024-byte buffer (feature, template) cannot be had */
};

/* The capture's feature buffer, the first the operation asks for, and the
 * search's template buffer, the second. */
constexpr int kFeatureBuffer = 1;
constexpr int kTemplateBuffer = 2;
// The refusal below is set up with KT_TEMPLATE_BYTES alone and counts requests of that size. If
// the two sizes differed, the feature buffer would not be counted and request 1 would be the
// template buffer.
static_assert(KT_FEATURE_BYTES == KT_TEMPLATE_BYTES, "one size counted for both");

/* A capture whose feature buffer could not be had: the prompt and its
 * pauses, then the capture's own failure, repeating the prompt's text. */
const Events kNoFeatureBuffer =
    concat({capture_prompt(),
            {"error 特征缓冲区分配失败 \r", result(OPS_COMM_ERROR), status(DEVS_COMM_IDLE),
             "info kvt35_ops_get_notify_mid_mesg, id: 9", "error 正在进行指纹识别,请按压手指..."}});

void run_match_op(const MatchOpRow &row, const char *entry_log,
                  const std::function<int(bio_dev *)> &op)
{
    SCOPED_TRACE(row.name);
    // The Matching test may leave the score inverted, and spy is shared by all tests in this
    // program.
    spy = VerifySpy{};
    Host host(row.enabled);
    Store store(host);
    if (row.store)
        row.store(store);
    host.scenario(row.capture);
    // Armed after the enrollments, whose own sensor calls would otherwise set it off before the
    // operation under test begins.
    if (row.stop_after)
        host.after(row.stop_after, 1, [&host] { host.stop(); });
    // A request made while no operation runs. The operation must not be ended by it: an enabled
    // one starts afresh and the rows expect its full course. Its log line precedes the mark that
    // expect_run takes, so it is not among the compared events.
    host.stop();
    {
        // Lives only for the operation, so neither the enrollments before it nor the checks after
        // it lose a buffer. The size 0 goes with rows that refuse nothing.
        RefusedBuffer refused(host, row.no_buffer ? KT_TEMPLATE_BYTES : 0, row.no_buffer);
        expect_run(host, row.db, op, row.returns, concat({{entry_log}, row.events}));
    }
    // Rows without a text leave extra_info unchecked, because what it holds then was not written
    // by the operation's own outcome.
    if (row.text) {
        EXPECT_STREQ(host.priv().extra_info, row.text);
    }
    EXPECT_EQ(host.priv().stop, row.stop_flag);
    store.expect_no_template_in_logs();
}

TEST(Verify, OneUserAndIndex)
{
    // Verify asks for user 1, index 2. The other finger at index 1 makes a driver that ignored the
    // index show up, by an extra comparison or a wrong outcome.
    const StoreSetup thumb_at_1_2 = [](Store &s) {
        s.enroll(1, 1, "index");
        s.enroll(1, 2, "thumb");
    };
    // A non-match has the same one-second result pause as a match. The pause is absent only where
    // a stop request is already pending, as in the row stopped during the comparison.
    const Events no_match = {result(OPS_VERIFY_NO_MATCH), notify(kNotifyExtended), "pause 1",
                             "info verify fail", status(DEVS_COMM_IDLE)};
    // Three outcomes are kept apart: 1 for a match, 0 for a non-match and -1 when there was no
    // feature to compare or the device is disabled. A database that cannot be opened and a missing
    // template buffer count as a non-match, since the capture itself worked.
    const MatchOpRow rows[] = {
        {.name = "the finger enrolled there",
         .store = thumb_at_1_2,
         .capture = "press thumb",
         .returns = 1,
         .events = concat(
             {kCaptured,
              {notify(kNotifyIdentifying), "query", "sdk KT_Verify() = 0", result(OPS_VERIFY_MATCH),
               notify(kNotifyExtended), "pause 1", "info verify ok", status(DEVS_COMM_IDLE)}}),
         .text = "比对成功"},
        {.name = "another finger",
         .store = thumb_at_1_2,
         .capture = "press ring",
         .returns = 0,
         .events = concat(
             {kCaptured, {notify(kNotifyIdentifying), "query", "sdk KT_Verify() = 1"}, no_match}),
         .text = "比对失败，指纹不匹配"},
        {.name = "the finger only under other indexes and users",
         .store =
             [](Store &s) {
                 // The pressed thumb is stored next to the requested place on each side: same user
                 // with indexes 1 and 3, and another user with index 2. One comparison with result
                 // 1 shows that just (1,2) was selected.
                 s.enroll(1, 1, "thumb");
                 s.enroll(1, 2, "index");
                 s.enroll(1, 3, "thumb");
                 s.enroll(2, 2, "thumb");
             },
         .capture = "press thumb",
         .returns = 0,
         .events = concat(
             {kCaptured, {notify(kNotifyIdentifying), "query", "sdk KT_Verify() = 1"}, no_match}),
         .text = "比对失败，指纹不匹配"},
        {.name = "stopped during the capture",
         .store = thumb_at_1_2,
         .capture = "",
         .stop_after = "sdk KT_GetImage",
         .returns = -1,
         .events = concat({stopped_capture(OPS_COMM_STOP_BY_USER),
                           no_feature_end(OPS_VERIFY_STOP_BY_USER, NOTIFY_VERIFY_STOP_BY_USER)}),
         .text = kPrompt,
         .stop_flag = 1},
        {.name = "sensor error during the capture",
         .store = thumb_at_1_2,
         .capture = "error -5\npress thumb",
         .returns = -1,
         .events = concat({kSensorFailed, no_feature_end(OPS_VERIFY_ERROR, NOTIFY_VERIFY_ERROR)}),
         .text = kPrompt},
        {.name = "feature extraction failed",
         .store = thumb_at_1_2,
         .capture = "extract_fail 9\npress thumb",
         .returns = -1,
         .events =
             concat({kExtractionFailed, no_feature_end(OPS_VERIFY_ERROR, NOTIFY_VERIFY_ERROR)}),
         .text = kPrompt},
        {.name = "stopped during the comparison: the result stands, its pause is skipped",
         .store = thumb_at_1_2,
         .capture = "press thumb",
         .stop_after = "sdk KT_Verify",
         .returns = 1,
         .events = concat({kCaptured,
                           {notify(kNotifyIdentifying), "query", "sdk KT_Verify() = 0",
                            "stop request", result(OPS_VERIFY_MATCH), notify(kNotifyExtended),
                            "info verify ok", status(DEVS_COMM_IDLE)}}),
         .text = "比对成功",
         .stop_flag = 1},
        {.name = "database unavailable",
         .store = thumb_at_1_2,
         .capture = "press thumb",
         .db = Broken::Unopenable,
         .returns = 0,
         .events = concat({kCaptured, {notify(kNotifyIdentifying)}, kUnopenable, no_match}),
         .text = "比对失败，指纹不匹配"},
        {.name = "no feature buffer: the capture's failure, nothing read from the sensor",
         .store = thumb_at_1_2,
         .capture = "press thumb",
         .returns = -1,
         .events =
             concat({kNoFeatureBuffer, no_feature_end(OPS_VERIFY_ERROR, NOTIFY_VERIFY_ERROR)}),
         .text = kPrompt,
         .no_buffer = kFeatureBuffer},
        {.name = "no template buffer: nothing compared, no match",
         .store = thumb_at_1_2,
         .capture = "press thumb",
         .returns = 0,
         .events = concat({kCaptured, {notify(kNotifyIdentifying), "query"}, no_match}),
         .text = "比对失败，指纹不匹配",
         .no_buffer = kTemplateBuffer},
        {.name = "disabled",
         .enabled = false,
         .capture = "press thumb",
         .returns = -1,
         .events = {status(DEVS_COMM_DISABLE)},
         .stop_flag = 1},
    };
    for (const MatchOpRow &row : rows)
        run_match_op(row, "info kvt35_ops_verify 1",
                     [](bio_dev *dev) { return dev->ops_verify(dev, ACTION_START, 1, 2); });
}

TEST(Identify, SmallestMatchingUser)
{
    // Unlike verify, identify has no result pause. Its message is written to extra_info and logged
    // through the message getter before the status goes idle.
    const Events no_match = {result(OPS_IDENTIFY_NO_MATCH), notify(kNotifyExtended),
                             "info kvt35_ops_get_notify_mid_mesg, id: 9", "info 匹配用户失败",
                             status(DEVS_COMM_IDLE)};
    // The last status here is DEVS_IDENTIFY_STOP_BY_USER and not idle. Both ways of being stopped,
    // in the capture and between comparisons, end with these three events.
    const Events stopped = {result(OPS_COMM_STOP_BY_USER), notify(NOTIFY_COMM_STOP_BY_USER),
                            status(DEVS_IDENTIFY_STOP_BY_USER)};
    // A stop after the first comparison shows how identify differs from search: the match with
    // user 3 is already found, yet no further template is compared, -1 is returned and extra_info
    // still holds the prompt.
    const MatchOpRow rows[] = {
        {.name = "users 7 and 3, enrolled in that order",
         .store = thumb_of_users_7_and_3,
         .capture = "press thumb",
         .returns = 3,
         .events =
             concat({{status(OPS_TYPE_IDENTIFY)},
                     kCaptured,
                     {notify(kNotifyIdentifying), "query", "sdk KT_Verify() = 0",
                      "sdk KT_Verify() = 0", "sdk KT_Verify() = 1", result(OPS_IDENTIFY_MATCH),
                      notify(kNotifyExtended), "info kvt35_ops_get_notify_mid_mesg, id: 9",
                      "info 匹配用户成功，用户ID: 3", status(DEVS_COMM_IDLE)}}),
         .text = "匹配用户成功，用户ID: 3"},
        {.name = "a negative user id is smaller",
         .store =
             [](Store &s) {
                 // Both users match, and -2 is less than 3, so -2 is returned. A search for the
                 // minimum that took negative ids for "nothing found yet" would fail here. The
                 // value -1 is what the rows without a match or without a feature return.
                 s.enroll(3, 1, "thumb");
                 s.enroll(-2, 1, "thumb");
             },
         .capture = "press thumb",
         .returns = -2,
         .events = concat({{status(OPS_TYPE_IDENTIFY)},
                           kCaptured,
                           {notify(kNotifyIdentifying), "query", "sdk KT_Verify() = 0",
                            "sdk KT_Verify() = 0", result(OPS_IDENTIFY_MATCH),
                            notify(kNotifyExtended), "info kvt35_ops_get_notify_mid_mesg, id: 9",
                            "info 匹配用户成功，用户ID: -2", status(DEVS_COMM_IDLE)}}),
         .text = "匹配用户成功，用户ID: -2"},
        {.name = "no match",
         .store = thumb_of_users_7_and_3,
         .capture = "press ring",
         .returns = -1,
         .events = concat({{status(OPS_TYPE_IDENTIFY)},
                           kCaptured,
                           {notify(kNotifyIdentifying), "query", "sdk KT_Verify() = 1",
                            "sdk KT_Verify() = 1", "sdk KT_Verify() = 1"},
                           no_match}),
         .text = "匹配用户失败"},
        {.name = "stopped during the capture: nothing compared",
         .store = thumb_of_users_7_and_3,
         .capture = "",
         .stop_after = "sdk KT_GetImage",
         .returns = -1,
         .events =
             concat({{status(OPS_TYPE_IDENTIFY)}, stopped_capture(OPS_COMM_STOP_BY_USER), stopped}),
         .text = kPrompt,
         .stop_flag = 1},
        {.name = "sensor error during the capture",
         .store = thumb_of_users_7_and_3,
         .capture = "error -5\npress thumb",
         .returns = -1,
         .events = concat({{status(OPS_TYPE_IDENTIFY)},
                           kSensorFailed,
                           no_feature_end(OPS_IDENTIFY_ERROR, NOTIFY_IDENTIFY_ERROR)}),
         .text = kPrompt},
        {.name = "feature extraction failed",
         .store = thumb_of_users_7_and_3,
         .capture = "extract_fail 9\npress thumb",
         .returns = -1,
         .events = concat({{status(OPS_TYPE_IDENTIFY)},
                           kExtractionFailed,
                           no_feature_end(OPS_IDENTIFY_ERROR, NOTIFY_IDENTIFY_ERROR)}),
         .text = kPrompt},
        {.name = "stopped during the comparisons: none after it, the match not reported",
         .store = thumb_of_users_7_and_3,
         .capture = "press thumb",
         .stop_after = "sdk KT_Verify",
         .returns = -1,
         .events =
             concat({{status(OPS_TYPE_IDENTIFY)},
                     kCaptured,
                     {notify(kNotifyIdentifying), "query", "sdk KT_Verify() = 0", "stop request"},
                     stopped}),
         .text = kPrompt,
         .stop_flag = 1},
        {.name = "database unavailable",
         .store = thumb_of_users_7_and_3,
         .capture = "press thumb",
         .db = Broken::Unopenable,
         .returns = -1,
         .events = concat({{status(OPS_TYPE_IDENTIFY)},
                           kCaptured,
                           {notify(kNotifyIdentifying)},
                           kUnopenable,
                           no_match}),
         .text = "匹配用户失败"},
        {.name = "no template buffer: nothing compared, no match",
         .store = thumb_of_users_7_and_3,
         .capture = "press thumb",
         .returns = -1,
         .events = concat({{status(OPS_TYPE_IDENTIFY)},
                           kCaptured,
                           {notify(kNotifyIdentifying), "query"},
                           no_match}),
         .text = "匹配用户失败",
         .no_buffer = kTemplateBuffer},
        {.name = "disabled",
         .enabled = false,
         .capture = "press thumb",
         .returns = -1,
         .events = {status(DEVS_COMM_DISABLE)}},
    };
    for (const MatchOpRow &row : rows)
        run_match_op(row, "info kvt35_ops_identify 1",
                     [](bio_dev *dev) { return dev->ops_identify(dev, ACTION_START, -1, 0, -1); });
}

TEST(Search, MatchingRecordsForTheHost)
{
    // The text for id 600 is the framework's own, while verify and identify write theirs into
    // extra_info. That is why most rows with this ending give no text to compare.
    const Events match = {result(OPS_SEARCH_MATCH), notify(NOTIFY_SEARCH_MATCH),
                          "info kvt35_ops_get_notify_mid_mesg, id: 600",
                          "info Find the specified features", status(DEVS_COMM_IDLE)};
    const Events no_match = {result(OPS_SEARCH_NO_MATCH), notify(NOTIFY_SEARCH_NO_MATCH),
                             "info kvt35_ops_get_notify_mid_mesg, id: 601",
                             "info No specified features were found", status(DEVS_COMM_IDLE)};
    // The comparisons for a pressed thumb over users 3 and 7: two matches, then the index finger
    // at (7,2).
    const Events three = {notify(kNotifyIdentifying), "query", "sdk KT_Verify() = 0",
                          "sdk KT_Verify() = 0", "sdk KT_Verify() = 1"};
    // The row stopped during the comparisons returns both records although the flag ends as 1:
    // once the capture has succeeded, search walks through all templates and does not look at the
    // request.
    const MatchOpRow rows[] = {
        {.name = "two matches",
         .store = thumb_of_users_7_and_3,
         .capture = "press thumb",
         .returns = 2,
         .events = concat({{status(OPS_TYPE_SEARCH)}, kCaptured, three, match})},
        {.name = "no match",
         .store = thumb_of_users_7_and_3,
         .capture = "press ring",
         .returns = 0,
         .events = concat({{status(OPS_TYPE_SEARCH)},
                           kCaptured,
                           {notify(kNotifyIdentifying), "query", "sdk KT_Verify() = 1",
                            "sdk KT_Verify() = 1", "sdk KT_Verify() = 1"},
                           no_match})},
        {.name = "stopped during the capture",
         .store = thumb_of_users_7_and_3,
         .capture = "",
         .stop_after = "sdk KT_GetImage",
         .returns = 0,
         .events = concat({{status(OPS_TYPE_SEARCH)},
                           stopped_capture(OPS_COMM_STOP_BY_USER),
                           no_feature_end(OPS_SEARCH_STOP_BY_USER, NOTIFY_SEARCH_STOP_BY_USER)}),
         .text = kPrompt,
         .stop_flag = 1},
        {.name = "sensor error during the capture",
         .store = thumb_of_users_7_and_3,
         .capture = "error -5\npress thumb",
         .returns = 0,
         .events = concat({{status(OPS_TYPE_SEARCH)},
                           kSensorFailed,
                           no_feature_end(OPS_SEARCH_ERROR, NOTIFY_SEARCH_ERROR)}),
         .text = kPrompt},
        {.name = "feature extraction failed",
         .store = thumb_of_users_7_and_3,
         .capture = "extract_fail 9\npress thumb",
         .returns = 0,
         .events = concat({{status(OPS_TYPE_SEARCH)},
                           kExtractionFailed,
                           no_feature_end(OPS_SEARCH_ERROR, NOTIFY_SEARCH_ERROR)}),
         .text = kPrompt},
        {.name = "stopped during the comparisons: not looked at",
         .store = thumb_of_users_7_and_3,
         .capture = "press thumb",
         .stop_after = "sdk KT_Verify",
         .returns = 2,
         .events = concat({{status(OPS_TYPE_SEARCH)},
                           kCaptured,
                           {notify(kNotifyIdentifying), "query", "sdk KT_Verify() = 0",
                            "stop request", "sdk KT_Verify() = 0", "sdk KT_Verify() = 1"},
                           match}),
         .stop_flag = 1},
        {.name = "database unavailable",
         .store = thumb_of_users_7_and_3,
         .capture = "press thumb",
         .db = Broken::Unopenable,
         .returns = 0,
         .events = concat({{status(OPS_TYPE_SEARCH)},
                           kCaptured,
                           {notify(kNotifyIdentifying)},
                           kUnopenable,
                           no_match})},
        {.name = "no feature buffer: the capture's failure",
         .store = thumb_of_users_7_and_3,
         .capture = "press thumb",
         .returns = 0,
         .events = concat({{status(OPS_TYPE_SEARCH)},
                           kNoFeatureBuffer,
                           no_feature_end(OPS_SEARCH_ERROR, NOTIFY_SEARCH_ERROR)}),
         .text = kPrompt,
         .no_buffer = kFeatureBuffer},
        {.name = "no template buffer: nothing compared, no match",
         .store = thumb_of_users_7_and_3,
         .capture = "press thumb",
         .returns = 0,
         .events = concat({{status(OPS_TYPE_SEARCH)},
                           kCaptured,
                           {notify(kNotifyIdentifying), "query"},
                           no_match}),
         .no_buffer = kTemplateBuffer},
        {.name = "disabled",
         .enabled = false,
         .capture = "press thumb",
         .returns = 0,
         .events = {status(DEVS_COMM_DISABLE)}},
    };
    for (const MatchOpRow &row : rows)
        run_match_op(row, "info kvt35_ops_search", [](bio_dev *dev) {
            feature_info *found = dev->ops_search(dev, ACTION_START, -1, 0, -1);
            // lines() counts samples. Here each stored record has one, so the number equals the
            // number of records.
            int n = static_cast<int>(lines(found).size());
            // The caller owns the list, so it is released here, after it has been counted; only
            // the number leaves the lambda.
            bio_sto_free_feature_info_list(found);
            return n;
        });
}

/* ---- capture ---- */

/* The Base64 text of the feature the simulator gives for the first press of
 * `finger`, replayed outside the driver. */
std::string feature_text(const char *finger, int feature_bytes)
{
    // Scripts the sensor anew, so the test calls this only when the driver's capture is over. An
    // empty answer means that the script was accepted.
    EXPECT_EQ(script_sensor("feature_size " + std::to_string(feature_bytes) + "\npress " + finger),
              "");
    SdkCapture sdk;
    sdk.capture();
    return sdk.feature_text();
}

struct CaptureRow {
    const char *name;
    int feature_bytes;
    // Base64 gives 4 characters for each 3 bytes begun. 512 bytes make 171 groups and 684
    // characters, and 1024 bytes make 342 groups and 1368 characters.
    size_t text_chars; /* 0: no text */
};

TEST(CaptureOperation, TextOfTheWholeFeature)
{
    // 765 bytes give 1020 characters, which fit into 1024 bytes with the closing null. 766 bytes
    // give 1024 characters and need 1025 bytes, so that row would expose a fixed text buffer of
    // 1024 bytes. The last two rows lie just outside the valid lengths 1 to 1024.
    const CaptureRow rows[] = {
        {"one byte", 1, 4},
        {"the default 512 bytes", kSimFeatureBytes, 684},
        {"765 bytes, the most a 1024-byte text holds", 765, 1020},
        {"766 bytes", 766, 1024},
        {"the whole buffer", KT_FEATURE_BYTES, 1368},
        {"no feature", 0, 0},
        {"a length beyond the buffer", KT_FEATURE_BYTES + 1, 0},
    };
    const Events start = {"info kvt35_ops_capture 1", status(DEVS_CAPTURE_DOING),
                          notify(kNotifyIdentifying)};
    for (const CaptureRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
        host.scenario(
            ("feature_size " + std::to_string(row.feature_bytes) + "\npress thumb").c_str());
        // Drops the events of opening the device, so that the whole list can be compared below.
        host.clear();
        // The text is allocated with malloc and belongs to the caller. The smart pointer frees it
        // on each way out of this pass, including the continue and a failed ASSERT.
        std::unique_ptr<char, decltype(&free)> text(
            host.dev()->ops_capture(host.dev(), ACTION_START), free);
        Events events = host.events();
        // The extraction itself reports success in these rows. It is the length that is refused,
        // so the capture's events are followed by an error and a null text.
        if (row.text_chars == 0) {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(
                joined(events),
                joined(concat(
                    {start,
                     kCaptured,
                     {"error 特征长度无效，length:" + std::to_string(row.feature_bytes) + " \r",
                      notify(NOTIFY_CAPTURE_ERROR), result(OPS_CAPTURE_ERROR),
                      status(DEVS_COMM_IDLE), "info kvt35_ops_get_notify_mid_mesg, id: 502",
                      "error An error was encountered during capturing"}})));
            continue;
        }
        // Has to be an ASSERT, because strlen below would read through a null pointer.
        ASSERT_NE(text, nullptr);
        // The relative setter stores 500 as 0 once the status is idle.
        EXPECT_EQ(joined(events), joined(concat({start,
                                                 kCaptured,
                                                 {status(DEVS_COMM_IDLE), result(OPS_COMM_SUCCESS),
                                                  notify(NOTIFY_CAPTURE_SUCCESS)}})));
        EXPECT_EQ(strlen(text.get()), row.text_chars);
        // The right side is a std::string, so this compares the characters and not the two
        // addresses. It shows that the whole feature was encoded, which the length alone does not.
        EXPECT_EQ(text.get(), feature_text("thumb", row.feature_bytes));
    }
}

TEST(CaptureOperation, DisabledAndStopped)
{
    {
        SCOPED_TRACE("disabled");
        Host host(false);
        // The request made here must still be pending at the end. Its log line is removed by the
        // clear below, which leaves the disabled operation's events alone in the list.
        host.stop();
        host.clear();
        EXPECT_EQ(host.dev()->ops_capture(host.dev(), ACTION_START), nullptr);
        EXPECT_EQ(joined(host.events()),
                  joined({"info kvt35_ops_capture 1", status(DEVS_COMM_DISABLE),
                          result(OPS_COMM_ERROR), notify(NOTIFY_COMM_DISABLE)}));
        EXPECT_EQ(host.priv().stop, 1);
    }
    {
        SCOPED_TRACE("stopped in the first wait");
        Host host;
        ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
        host.scenario("");
        host.after("sdk KT_GetImage", 1, [&host] { host.stop(); });
        // Taken after the hook is set and before the capture, so the events of opening the device
        // are left out without clearing the list.
        size_t mark = host.events().size();
        EXPECT_EQ(host.dev()->ops_capture(host.dev(), ACTION_START), nullptr);
        EXPECT_EQ(joined(seen(host, mark)),
                  joined(concat({{"info kvt35_ops_capture 1", status(DEVS_CAPTURE_DOING),
                                  notify(kNotifyIdentifying)},
                                 stopped_capture(OPS_CAPTURE_STOP_BY_USER)})));
    }
}

/* ---- clean and feature list ---- */

StoreSetup two_users = [](Store &s) {
    // Two records for user 1 and one for user 2, with index 1 used by both. A selection by user
    // and a selection by index thus pick different records.
    s.enroll(1, 1, "thumb");
    s.enroll(1, 2, "index");
    s.enroll(2, 1, "ring");
};

/* A disabled device enrolls nothing: its records go in through the storage. */
StoreSetup written = [](Store &s) { s.write(1, 1, "thumb", {"QUJD"}); };

struct StorageRow {
    const char *name;
    bool enabled = true;
    StoreSetup store;
    Broken db = Broken::No;
    // The default range 0 to -1 covers all indexes of the user. The user has no default, so each
    // row has to name one.
    int uid, idx_start = 0, idx_end = -1;
    int returns;                   /* clean: the value; feature list: the records */
    Events events;                 /* after the entry log */
    // Read after the broken database is out of the way. Both kinds of breakage have deleted the
    // records by then, so those rows expect an empty list even though the clean failed.
    std::vector<std::string> left; /* stored afterwards: "uid index" */
};

void run_storage_op(const StorageRow &row, const char *entry_log,
                    const std::function<int(bio_dev *)> &op)
{
    SCOPED_TRACE(row.name);
    Host host(row.enabled);
    Store store(host);
    if (row.store)
        row.store(store);
    host.stop();
    // The feature list sets no notification of its own, and its closing log lines show the message
    // for the one in force, id 13 in the expected events. Setting it here, after the enrollments
    // have set theirs, makes that message the same in each row.
    bio_set_notify_abs_mid(host.dev(), kNotifyIdentifying); /* left by an earlier operation */
    expect_run(host, row.db, op, row.returns, concat({{entry_log}, row.events}));
    // Must follow expect_run, whose scope has ended the breakage. Inside it, a connection could
    // not be opened at all.
    EXPECT_EQ(stored_keys(), row.left);
    // Neither reads nor clears a pending stop request.
    EXPECT_EQ(host.priv().stop, 1);
    store.expect_no_template_in_logs();
}

TEST(Clean, DeletesTheSelection)
{
    // Also expected when the selection is empty: deleting nothing is a success, with the same
    // events.
    const Events deleted = {status(DEVS_CLEAN_DOING), "delete", result(OPS_CLEAN_SUCCESS),
                            notify(NOTIFY_CLEAN_SUCCESS), status(DEVS_COMM_IDLE)};
    const Events failed = {result(OPS_CLEAN_FAIL), notify(NOTIFY_CLEAN_FAIL),
                           status(DEVS_COMM_IDLE)};
    // The return values differ by where it failed: -1 when there is no connection and -2 when the
    // delete statement fails. The disabled device returns 0 as well, and there only the status and
    // the remaining record tell that nothing was deleted.
    const StorageRow rows[] = {
        {.name = "one user",
         .store = two_users,
         .uid = 1,
         .returns = 0,
         .events = deleted,
         .left = {"2 1"}},
        {.name = "one index of every user",
         .store = two_users,
         .uid = -1,
         .idx_start = 1,
         .idx_end = 1,
         .returns = 0,
         .events = deleted,
         .left = {"1 2"}},
        {.name = "nothing stored there",
         .store = two_users,
         .uid = 5,
         .returns = 0,
         .events = deleted,
         .left = {"1 1", "1 2", "2 1"}},
        {.name = "storage failure",
         .store = two_users,
         .db = Broken::NotADatabase,
         .uid = 1,
         .returns = -2,
         .events = concat({{status(DEVS_CLEAN_DOING), "delete",
                            "error sqlite3 prepare err: file is not a database"},
                           failed}),
         .left = {}},
        {.name = "database unavailable",
         .store = two_users,
         .db = Broken::Unopenable,
         .uid = 1,
         .returns = -1,
         .events =
             concat({{status(DEVS_CLEAN_DOING)}, kUnopenable, {"error 连接数据库失败 "}, failed}),
         .left = {}},
        {.name = "disabled",
         .enabled = false,
         .store = written,
         .uid = 1,
         .returns = 0,
         .events = {status(DEVS_COMM_DISABLE)},
         .left = {"1 1"}},
    };
    for (const StorageRow &row : rows)
        run_storage_op(row, "info kvt35_ops_clean 1", [&row](bio_dev *dev) {
            return dev->ops_clean(dev, ACTION_START, row.uid, row.idx_start, row.idx_end);
        });
}

TEST(FeatureList, StoredRecordsForTheHost)
{
    // The idle status appears twice, before the result and again at the end. The message in
    // between belongs to the notification that run_storage_op set beforehand.
    const Events listed = {status(DEVS_COMM_IDLE), result(OPS_GET_FLIST_SUCCESS),
                           "info kvt35_ops_get_notify_mid_mesg, id: 13", "info 认证中，请稍后...",
                           status(DEVS_COMM_IDLE)};
    // A query that fails on a garbage file ends like an empty list, with the success result. Only
    // a connection that cannot be opened gives OPS_GET_FLIST_FAIL. In the listing the framework
    // logs the length of the text, 856 characters, and not the text itself.
    const StorageRow rows[] = {
        {.name = "a user with two enrollments",
         .store = two_users,
         .uid = 1,
         .returns = 2,
         .events = concat({{status(OPS_TYPE_GET_FLIST), "query",
                            "debug feature uid 1, biotype 0, driver kvt35, index 1, index_name "
                            "thumb, sample 1, data length 856",
                            "debug feature uid 1, biotype 0, driver kvt35, index 2, index_name "
                            "index, sample 1, data length 856"},
                           listed}),
         .left = {"1 1", "1 2", "2 1"}},
        {.name = "nothing stored there",
         .store = two_users,
         .uid = 5,
         .returns = 0,
         .events = concat({{status(OPS_TYPE_GET_FLIST), "query"}, listed}),
         .left = {"1 1", "1 2", "2 1"}},
        {.name = "storage failure: nothing found",
         .store = two_users,
         .db = Broken::NotADatabase,
         .uid = 1,
         .returns = 0,
         .events = concat({{status(OPS_TYPE_GET_FLIST), "query",
                            "error sqlite3 prepare err: file is not a database"},
                           listed}),
         .left = {}},
        {.name = "database unavailable",
         .store = two_users,
         .db = Broken::Unopenable,
         .uid = 1,
         .returns = 0,
         .events = concat(
             {{status(OPS_TYPE_GET_FLIST)},
              kUnopenable,
              {"error 连接数据库失败 ", status(DEVS_COMM_IDLE), result(OPS_GET_FLIST_FAIL)}}),
         .left = {}},
        {.name = "disabled",
         .enabled = false,
         .store = written,
         .uid = 1,
         .returns = 0,
         .events = {status(DEVS_COMM_DISABLE)},
         .left = {"1 1"}},
    };
    for (const StorageRow &row : rows)
        run_storage_op(row, "info kvt35_ops_get_feature_list 1", [&row](bio_dev *dev) {
            feature_info *found =
                dev->ops_get_feature_list(dev, ACTION_START, row.uid, row.idx_start, row.idx_end);
            // Copies all it needs into strings of its own before the list is released in the next
            // step.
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
    // Stored for another user and expected to be absent below, which shows that the selection by
    // user reaches the query.
    store.enroll(2, 1, "ring");
    bio_dev *dev = host.dev();
    // User 1 with the full index range. The result is compared with the texts read back at
    // enrollment, so the host must get each template unchanged, with its index, name and sample
    // number.
    feature_info *found = dev->ops_get_feature_list(dev, ACTION_START, 1, 0, -1);
    EXPECT_EQ(lines(found), (std::vector<std::string>{line(1, 1, "thumb", 1, thumb),
                                                      line(1, 2, "index", 1, index)}));
    bio_sto_free_feature_info_list(found);
    store.expect_no_template_in_logs();
}

} // namespace
