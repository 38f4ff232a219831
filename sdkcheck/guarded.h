/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The worker's buffers, each laid between two pages that cannot be touched,
 * so that a write past or before a buffer faults inside the call that made
 * it, however far it goes. Two layouts take turns, buffer by buffer: one ends
 * exactly at its page (a write past the end faults at its first byte), the
 * other starts right after one (a write before the start faults at its first
 * byte). The slack on the other side holds guard bytes that must stay as they
 * were, for the short writes the pages cannot see.
 *
 * A fault on one of those pages is told to the check (guard_fault_handler)
 * before the worker ends of it, naming the buffer and the side.
 */
#ifndef KVT35_SDKCHECK_GUARDED_H
#define KVT35_SDKCHECK_GUARDED_H

#include <cstddef>
#include <string>

class Guarded {
public:
    /* `what`: "image", "BMP", "feature", "template", as the report names it. */
    explicit Guarded(size_t size = 0, const char *what = "");
    ~Guarded();
    Guarded(Guarded &&other) noexcept;
    Guarded &operator=(Guarded &&other) noexcept;
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    unsigned char *data() { return data_; }
    const unsigned char *data() const { return data_; }
    size_t size() const { return size_; }
    /* Whether a call wrote into the guard bytes; `where` then says which
     * ("past the end of the image buffer"). The guard is laid again, so that
     * the next call answers for itself. */
    bool overrun(std::string &where);

private:
    void release();
    void rearm();
    unsigned char *map_ = nullptr;
    size_t map_len_ = 0;
    unsigned char *data_ = nullptr;
    size_t size_ = 0;
    unsigned char *guard_ = nullptr; /* the guard bytes */
    size_t guard_len_ = 0;
    bool ends_at_page_ = true;
    const char *what_ = "";
    int zone_ = -1; /* in the fault handler's table */
};

/* Installs the SIGSEGV and SIGBUS handler that, for a fault on a guard page,
 * writes `reply` (a Reply with kGuardFault and its text as payload) to `fd`
 * and then lets the fault end the process as it would. */
void install_guard_fault_handler(int fd);

#endif
