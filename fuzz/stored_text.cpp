/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Fuzz target: the stored sample text that the matching search decodes.
 *
 * Any bytes of any length (or SQL NULL) are stored as one sample of the user,
 * through the real framework storage in the isolated database, ahead of a
 * genuine template of the same finger. Then verify and search run with a
 * press of that finger through the real plug-in. Whatever the text, the
 * driver must not read or write out of bounds (the decoder's output is
 * checked, see harness.cpp), the genuine sample must still match, and the
 * fuzzed sample may only match if it is well-formed Base64 of at most 1024
 * bytes.
 *
 * Input: byte 0 picks how the text is stored (0: NULL; 1: through
 * bio_sto_set_feature_info, so up to the first NUL; 2: the bytes as they are,
 * NULs and invalid UTF-8 included), the rest is the text.
 */
#include "harness.h"
#include "plugin.h"
#include "sensor.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kUid = 1000;
constexpr int kFuzzedNo = 0; /* ordered before the genuine sample, number 1 */
const char kSize[] = "size 32 16\n";

sqlite3 *raw_db()
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(kDatabasePath, &db) != SQLITE_OK)
        fuzz_fail("cannot open the database");
    return db;
}

void exec(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", sql, err ? err : "");
        fuzz_fail("SQL failed");
    }
}

/* The framework's table, created first and without NOT NULL on the sample
 * text, so that a NULL can be stored at all. */
void create_table()
{
    sqlite3 *db = raw_db();
    exec(db,
         "CREATE TABLE IF NOT EXISTS EIGEN_INFO(ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
         "UID INTEGER NOT NULL, UUID TEXT, BioType INTEGER NOT NULL, Driver TEXT NOT NULL, "
         "EigenIndex INTEGER NOT NULL, EigenIndexName TEXT NOT NULL, SampleNo INTEGER NOT NULL, "
         "EigenData TEXT)");
    sqlite3_close(db);
}

/* A copy of the genuine row (same user, index and UUID) with the fuzzed text. */
void store_raw(const uint8_t *text, size_t n, bool null)
{
    sqlite3 *db = raw_db();
    sqlite3_stmt *st = nullptr;
    const char *sql =
        "INSERT INTO EIGEN_INFO (UID, UUID, BioType, Driver, EigenIndex, EigenIndexName, "
        "SampleNo, EigenData) SELECT UID, UUID, BioType, Driver, EigenIndex, EigenIndexName, "
        "?1, ?2 FROM EIGEN_INFO WHERE SampleNo = 1 LIMIT 1";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        fuzz_fail("cannot prepare the insert");
    sqlite3_bind_int(st, 1, kFuzzedNo);
    if (null)
        sqlite3_bind_null(st, 2);
    else
        sqlite3_bind_text(st, 2, reinterpret_cast<const char *>(text), static_cast<int>(n),
                          SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE)
        fuzz_fail("the insert failed");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

void store_through_framework(const std::string &text)
{
    feature_info *record = bio_sto_new_feature_info(
        kUid, BioT_FingerPrint, const_cast<char *>("kvt35"), 0, const_cast<char *>("thumb"));
    record->sample = bio_sto_new_feature_sample(kFuzzedNo, const_cast<char *>(text.c_str()));
    sqlite3 *db = bio_sto_connect_db();
    FUZZ_CHECK(bio_sto_set_feature_info(db, record) == 0);
    bio_sto_disconnect_db(db);
    bio_sto_free_feature_info_list(record);
}

void remove_fuzzed()
{
    sqlite3 *db = raw_db();
    exec(db, "DELETE FROM EIGEN_INFO WHERE SampleNo = 0");
    sqlite3_close(db);
}

/* Canonical Base64 (RFC 4648 alphabet, padded) of 1 to 1024 bytes: the only
 * stored text the driver may decode. */
bool well_formed(const char *text)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = strlen(text);
    if (n == 0 || n % 4 != 0 || n > static_cast<size_t>(KT_TEMPLATE_BYTES + 2) / 3 * 4)
        return false;
    size_t pad = n >= 1 && text[n - 1] == '=' ? (n >= 2 && text[n - 2] == '=' ? 2 : 1) : 0;
    for (size_t i = 0; i < n - pad; i++)
        if (!strchr(kAlphabet, text[i]) || text[i] == '\0')
            return false;
    return n / 4 * 3 - pad <= static_cast<size_t>(KT_TEMPLATE_BYTES);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    create_table();
    bio_dev *dev = fuzz_device();
    fuzz_sensor(std::string(kSize) + "press alice\npress alice\npress alice");
    FUZZ_CHECK(dev->ops_open(dev) == 0);
    FUZZ_CHECK(dev->ops_enroll(dev, ACTION_START, kUid, 0, const_cast<char *>("thumb")) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bio_dev *dev = fuzz_device();
    const int mode = size > 0 ? data[0] % 3 : 0;
    const uint8_t *text = size > 0 ? data + 1 : data;
    const size_t n = size > 0 ? size - 1 : 0;
    if (mode == 1)
        store_through_framework(std::string(reinterpret_cast<const char *>(text),
                                            strnlen(reinterpret_cast<const char *>(text), n)));
    else
        store_raw(text, n, mode == 0);

    fuzz_sensor(std::string(kSize) + "press alice\npress alice");
    FUZZ_CHECK(dev->ops_verify(dev, ACTION_START, kUid, 0) == 1);
    feature_info *found = dev->ops_search(dev, ACTION_START, -1, 0, -1);
    bool genuine = false;
    for (const feature_info *f = found; f; f = f->next)
        for (const feature_sample *s = f->sample; s; s = s->next) {
            FUZZ_CHECK(s->no == 1 || s->no == kFuzzedNo);
            if (s->no == 1)
                genuine = true;
            else
                FUZZ_CHECK(s->data && well_formed(s->data));
        }
    FUZZ_CHECK(genuine);
    bio_sto_free_feature_info_list(found);
    remove_fuzzed();
    return 0;
}
