/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * One allocation of the plug-in that fails on demand. While a FailingAlloc
 * lives, the plug-in's binding of calloc (the slot of its global offset table
 * that its calls jump through: buf_alloc's buffers) points to a stand-in that
 * answers null, as a full heap would, to the nth call asking for `bytes`,
 * counted from the arming, and passes every other call on to what the slot
 * held before (libc's calloc, a sanitizer's, or the counter of
 * alloc_counter.h). Nothing else in the process changes: the framework's,
 * the simulator's and the test's own allocations go on as usual, under the
 * sanitizers and valgrind alike. One at a time.
 */
#ifndef KVT35_SUPPORT_FAILING_ALLOC_H
#define KVT35_SUPPORT_FAILING_ALLOC_H

class FailingAlloc {
public:
    /* `plugin`: the handle of the plug-in as loaded, with RTLD_NOW (Plugin):
     * its slots then hold the functions themselves. */
    FailingAlloc(void *plugin, unsigned long bytes, int nth);
    ~FailingAlloc();
    FailingAlloc(const FailingAlloc &) = delete;
    FailingAlloc &operator=(const FailingAlloc &) = delete;

    /* The plug-in's binding was found and now points to the stand-in. */
    bool armed() const { return slot_ != nullptr; }
    /* The nth call came and got null. */
    bool failed() const;

private:
    void **slot_ = nullptr;
};

#endif
