/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "stored.h"

// Queries the storage once, on construction, and keeps the returned list for the counts to walk
// until the destructor frees it.
Stored::Stored(int uid, int idx_start, int idx_end)
{
    sqlite3 *db = bio_sto_connect_db();
    list = bio_sto_get_feature_info(db, uid, BioT_FingerPrint, const_cast<char *>("kvt35"),
                                    idx_start, idx_end);
    bio_sto_disconnect_db(db);
}

Stored::~Stored()
{
    bio_sto_free_feature_info_list(list);
}

size_t Stored::count() const
{
    size_t n = 0;
    // A null list skips the loop and counts as 0.
    for (const feature_info *f = list; f; f = f->next)
        n++;
    return n;
}

size_t Stored::samples() const
{
    return sample_count(list);
}

size_t sample_count(const feature_info *list)
{
    size_t n = 0;
    // Two features holding 3 and 0 samples give 3, where count() gives 2.
    for (const feature_info *f = list; f; f = f->next)
        for (const feature_sample *s = f->sample; s; s = s->next)
            n++;
    return n;
}
