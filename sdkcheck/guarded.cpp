/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "guarded.h"

#include "wire.h"

#include <signal.h>
#include <ucontext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

/* Guard bytes on the side of each buffer that has no page of its own. */
constexpr size_t kGuardBytes = 4096;
constexpr unsigned char kGuardByte = 0xA5;

/* The guard pages of the live buffers, for the fault handler: plain data,
 * read in a signal handler. */
constexpr int kZones = 128;
struct Zone {
    uintptr_t before, after; /* the first byte of each guard page; 0: unused */
    const char *what;
};
Zone g_zones[kZones];
int g_reply_fd = -1;
bool g_next_ends_at_page = true;

size_t page_size()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

/* Signal-safe text building. */
size_t append(char *buf, size_t at, size_t cap, const char *s)
{
    while (*s && at + 1 < cap)
        buf[at++] = *s++;
    buf[at] = '\0';
    return at;
}

/* "wrote", "read", or where the machine does not tell, "touched". */
const char *access_of(void *uctx)
{
#if defined(__x86_64__)
    /* The page fault's error code: bit 1 set for a write. */
    const auto *uc = static_cast<const ucontext_t *>(uctx);
    return (uc->uc_mcontext.gregs[REG_ERR] & 2) ? "wrote " : "read ";
#elif defined(__aarch64__)
    /* The kernel's record of the fault's syndrome (ESR_EL1) among the
     * context records, where it gives one (qemu-user does not): bit 6 (WnR)
     * set for a write. The records as the kernel's uapi sigcontext.h lays
     * them out: a magic and a size, then the record. */
    struct Record {
        uint32_t magic, size;
    };
    struct Esr {
        Record head;
        uint64_t esr;
    };
    constexpr uint32_t kEsrMagic = 0x45535201;
    const auto *uc = static_cast<const ucontext_t *>(uctx);
    const unsigned char *at = uc->uc_mcontext.__reserved;
    const unsigned char *end = at + sizeof uc->uc_mcontext.__reserved;
    while (at + sizeof(Esr) <= end) {
        const auto *head = reinterpret_cast<const Record *>(at);
        if (head->magic == 0 || head->size < sizeof(Record))
            break;
        if (head->magic == kEsrMagic)
            return (reinterpret_cast<const Esr *>(at)->esr & (1u << 6)) ? "wrote " : "read ";
        at += head->size;
    }
    return "touched ";
#else
    (void)uctx;
    return "touched ";
#endif
}

void on_fault(int sig, siginfo_t *info, void *uctx)
{
    const uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t page = page_size();
    for (const Zone &z : g_zones) {
        if (!z.before)
            continue;
        const bool before = addr >= z.before && addr < z.before + page;
        const bool after = addr >= z.after && addr < z.after + page;
        if (!before && !after)
            continue;
        char text[128];
        size_t n = append(text, 0, sizeof text, access_of(uctx));
        n = append(text, n, sizeof text,
                   before ? "before the start of the " : "past the end of the ");
        n = append(text, n, sizeof text, z.what);
        n = append(text, n, sizeof text, " buffer");
        Reply r = {};
        r.flags = kGuardFault;
        r.payload = static_cast<uint32_t>(n);
        (void)!write(g_reply_fd, &r, sizeof r);
        (void)!write(g_reply_fd, text, n);
        break;
    }
    /* The fault ends the process as it would have: the check tells how. */
    signal(sig, SIG_DFL);
}

} // namespace

void install_guard_fault_handler(int fd)
{
    g_reply_fd = fd;
    struct sigaction sa = {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
}

Guarded::Guarded(size_t size, const char *what) : size_(size), what_(what)
{
    const size_t page = page_size();
    const size_t body = (size + kGuardBytes + page - 1) / page * page;
    map_len_ = body + 2 * page;
    void *m = mmap(nullptr, map_len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        map_ = nullptr;
        map_len_ = 0;
        size_ = 0;
        return;
    }
    map_ = static_cast<unsigned char *>(m);
    unsigned char *body_start = map_ + page;
    mprotect(body_start, body, PROT_READ | PROT_WRITE);
    ends_at_page_ = g_next_ends_at_page;
    g_next_ends_at_page = !g_next_ends_at_page;
    if (ends_at_page_) {
        data_ = body_start + body - size;
        guard_ = body_start;
        guard_len_ = body - size;
    } else {
        data_ = body_start;
        guard_ = body_start + size;
        guard_len_ = body - size;
    }
    rearm();
    for (int i = 0; i < kZones; i++)
        if (!g_zones[i].before) {
            g_zones[i] = {reinterpret_cast<uintptr_t>(map_),
                          reinterpret_cast<uintptr_t>(body_start + body), what_};
            zone_ = i;
            break;
        }
}

Guarded::~Guarded()
{
    release();
}

Guarded::Guarded(Guarded &&other) noexcept
{
    *this = std::move(other);
}

Guarded &Guarded::operator=(Guarded &&other) noexcept
{
    if (this != &other) {
        release();
        map_ = other.map_;
        map_len_ = other.map_len_;
        data_ = other.data_;
        size_ = other.size_;
        guard_ = other.guard_;
        guard_len_ = other.guard_len_;
        ends_at_page_ = other.ends_at_page_;
        what_ = other.what_;
        zone_ = other.zone_;
        other.map_ = nullptr;
        other.map_len_ = 0;
        other.data_ = nullptr;
        other.size_ = 0;
        other.guard_ = nullptr;
        other.zone_ = -1;
    }
    return *this;
}

void Guarded::release()
{
    if (zone_ >= 0)
        g_zones[zone_] = {};
    zone_ = -1;
    if (map_)
        munmap(map_, map_len_);
    map_ = nullptr;
}

void Guarded::rearm()
{
    if (guard_)
        memset(guard_, kGuardByte, guard_len_);
}

bool Guarded::overrun(std::string &where)
{
    if (!guard_)
        return false;
    const bool hit =
        std::any_of(guard_, guard_ + guard_len_, [](unsigned char b) { return b != kGuardByte; });
    if (hit && where.empty())
        where = std::string(ends_at_page_ ? "before the start of the " : "past the end of the ") +
                what_ + " buffer";
    rearm();
    return hit;
}
