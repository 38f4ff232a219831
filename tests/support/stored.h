/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * What the framework's storage holds for this driver, read back through the
 * framework's own query (connect, query, disconnect; the list released with
 * the framework's function).
 */
#ifndef KVT35_SUPPORT_STORED_H
#define KVT35_SUPPORT_STORED_H

#include <biometric_common.h>
#include <biometric_storage.h>

#include <cstddef>

class Stored {
public:
    /* The records of `uid` (-1: every user) from index idx_start to idx_end
     * (-1: no upper bound), ordered by user, index and sample number. */
    explicit Stored(int uid, int idx_start = 0, int idx_end = -1);
    ~Stored();
    Stored(const Stored &) = delete;
    Stored &operator=(const Stored &) = delete;

    feature_info *list = nullptr;
    size_t count() const; /* features */
    size_t samples() const;
};

/* The samples of a feature list, as the host counts them. */
size_t sample_count(const feature_info *list);

#endif
