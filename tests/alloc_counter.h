/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Counts the calloc() calls of one size made while a counter lives, in test
 * processes that link pause_recorder. Under a sanitizer, whose allocator
 * comes first, nothing is counted: active() tells.
 */
#ifndef ALLOC_COUNTER_H
#define ALLOC_COUNTER_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) void alloc_counter_arm(unsigned long size);
__attribute__((visibility("default"))) unsigned long alloc_counter_disarm(void);

#ifdef __cplusplus
}

#include <cstdlib>

class AllocCounter {
public:
    explicit AllocCounter(unsigned long size)
    {
        alloc_counter_arm(kProbeBytes);
        free(calloc(1, kProbeBytes));
        active_ = alloc_counter_disarm() == 1;
        size_ = size;
        alloc_counter_arm(size);
    }
    ~AllocCounter() { alloc_counter_disarm(); }
    bool active() const { return active_; }
    /* Counted so far; counting goes on. */
    unsigned long count() const
    {
        unsigned long n = alloc_counter_disarm();
        total_ += n;
        alloc_counter_arm(size_);
        return total_;
    }

private:
    static constexpr unsigned long kProbeBytes = 77777;
    bool active_ = false;
    unsigned long size_ = 0;
    mutable unsigned long total_ = 0;
};
#endif

#endif
