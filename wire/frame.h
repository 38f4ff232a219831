/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The framing that the SDK's worker processes and the programs that drive
 * them share (the SDK check and its worker, the driver and kvt35-sdk-worker):
 * a message is a fixed header struct followed by the `payload` bytes its
 * header names, over a pipe or a stream socket.
 *
 * The whole-or-nothing calls suit an end that trusts the other (the worker
 * reading its driver's requests); the bounded ones suit an end that does not:
 * they give up at a deadline or when asked to stop, and their caller checks
 * each length the other end states before reading the bytes it announces.
 */
#ifndef KVT35_WIRE_FRAME_H
#define KVT35_WIRE_FRAME_H

#include <cstddef>
#include <cstdint>

namespace kvtwire {

/* Writes or reads all n bytes; false when the other end closed or failed. */
bool write_full(int fd, const void *data, size_t n);
bool read_full(int fd, void *data, size_t n);

/* Nanoseconds on CLOCK_BOOTTIME: a clock that no test's virtual time (which
 * moves the monotonic one) and no suspended machine stops. */
int64_t boot_ns();

enum class Io {
    Done,        /* all the bytes went or came */
    Closed,      /* the other end closed (or the descriptor failed) */
    TimedOut,    /* the deadline came first */
    Interrupted, /* `interrupted` said so between two polls */
};

/* What ends a bounded transfer early: asked between two polls (may be null). */
struct Interrupt {
    bool (*asked)(const void *ctx);
    const void *ctx;
    bool operator()() const { return asked && asked(ctx); }
};

/* Bounded transfers over a stream socket (blocking or not): they poll in
 * slices of `slice_ms`, so that an interruption is heard within one slice.
 * A closed peer is Io::Closed, never a SIGPIPE. */
Io write_by(int fd, const void *data, size_t n, int64_t deadline_ns, int slice_ms,
            Interrupt interrupted);
Io read_by(int fd, void *data, size_t n, int64_t deadline_ns, int slice_ms, Interrupt interrupted);

/* Whether a length the other end stated is one the reader expects: at most
 * `capacity`, the size of what the bytes go into. */
constexpr bool payload_fits(uint64_t stated, uint64_t capacity)
{
    return stated <= capacity;
}

} // namespace kvtwire

#endif
