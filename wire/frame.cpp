/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kvtwire {

// A short write moves the pointer on and loops: of 10 bytes with 4 taken, the next call offers the
// other 6. With n of 0 it returns true without touching the descriptor.
bool write_full(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_full(int fd, void *data, size_t n)
{
    char *p = static_cast<char *>(data);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        // A return of 0 is the end of the stream. Bytes that came before it stay in `data`, but
        // the caller is not told how many.
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int64_t boot_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // The seconds are widened before the multiplication, which would overflow a 32-bit time_t.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

/* One bounded transfer: `step` moves what it can without blocking and says
 * how many bytes (0 at the other end's close, -1 with errno). */
template <class Step>
Io transfer(int fd, short events, size_t n, int64_t deadline_ns, int slice_ms,
            Interrupt interrupted, Step step)
{
    size_t done = 0;
    while (done < n) {
        // Asked before the deadline is looked at, so a transfer that is both interrupted and late
        // reports Interrupted.
        if (interrupted())
            return Io::Interrupted;
        // The deadline is a boot_ns() time for the whole transfer, so a peer that trickles single
        // bytes cannot extend it.
        const int64_t left_ns = deadline_ns - boot_ns();
        if (left_ns <= 0)
            return Io::TimedOut;
        // Rounded up, because a remainder under 1 ms would become a wait of 0 and spin: 2.3 ms
        // left gives 3 ms, unless slice_ms is smaller.
        const int64_t wait_ms = std::min<int64_t>(slice_ms, (left_ns + 999999) / 1000000);
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, static_cast<int>(wait_ms));
        if (ready < 0 && errno != EINTR)
            return Io::Closed;
        // An elapsed slice or a signal moves nothing; the loop goes back to ask about interruption
        // and deadline again.
        if (ready <= 0)
            continue;
        // revents is not looked at: a hang-up or error also wakes poll, and the step's own result
        // then tells it from data.
        const ssize_t moved = step(done);
        // Readiness is only a hint, so a step that finds nothing to move polls again instead of
        // failing.
        if (moved < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (moved <= 0)
            return Io::Closed;
        done += static_cast<size_t>(moved);
    }
    return Io::Done;
}

} // namespace

Io write_by(int fd, const void *data, size_t n, int64_t deadline_ns, int slice_ms,
            Interrupt interrupted)
{
    const char *p = static_cast<const char *>(data);
    return transfer(fd, POLLOUT, n, deadline_ns, slice_ms, interrupted, [&](size_t done) {
        /* MSG_DONTWAIT: a blocking socket must not block on a full buffer;
         * MSG_NOSIGNAL: a closed peer is an answer, not a SIGPIPE. */
        return send(fd, p + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
}

Io read_by(int fd, void *data, size_t n, int64_t deadline_ns, int slice_ms, Interrupt interrupted)
{
    char *p = static_cast<char *>(data);
    return transfer(fd, POLLIN, n, deadline_ns, slice_ms, interrupted,
                    [&](size_t done) { return recv(fd, p + done, n - done, MSG_DONTWAIT); });
}

} // namespace kvtwire
