/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "failing_alloc.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using CallocFn = void *(*)(size_t, size_t);

/* The stand-in has no context of its own: one FailingAlloc at a time. */
std::atomic<CallocFn> passed_on{nullptr};
std::atomic<unsigned long> failing_bytes{0};
std::atomic<int> calls_left{0}; /* of that size, up to the one that fails */
std::atomic<bool> refused{false};

void *stand_in(size_t n, size_t size)
{
    if (n * size == failing_bytes.load() && calls_left.fetch_sub(1) == 1) {
        refused = true;
        errno = ENOMEM;
        return nullptr;
    }
    return passed_on.load()(n, size);
}

#if __WORDSIZE == 64
#define REL_SYM ELF64_R_SYM
#else
#define REL_SYM ELF32_R_SYM
#endif

/* glibc relocates the addresses of the dynamic section in place on the
 * machines this runs on (not on MIPS or RISC-V, where they stay offsets). */
template <typename T>
T *at(const link_map *lm, ElfW(Addr) addr)
{
    return reinterpret_cast<T *>(addr < lm->l_addr ? lm->l_addr + addr : addr);
}

/* The slot through which the object's calls of `name` go, or null. Both the
 * PLT's relocations and the others (GLOB_DAT, for code built without a PLT)
 * are looked at. */
void **binding_slot(const link_map *lm, const char *name)
{
    const ElfW(Sym) *symtab = nullptr;
    const char *strtab = nullptr;
    const ElfW(Rela) * tables[2] = {};
    size_t sizes[2] = {};
    for (const ElfW(Dyn) *d = lm->l_ld; d->d_tag != DT_NULL; d++) {
        switch (d->d_tag) {
        case DT_SYMTAB:
            symtab = at<const ElfW(Sym)>(lm, d->d_un.d_ptr);
            break;
        case DT_STRTAB:
            strtab = at<const char>(lm, d->d_un.d_ptr);
            break;
        case DT_JMPREL:
            tables[0] = at<const ElfW(Rela)>(lm, d->d_un.d_ptr);
            break;
        case DT_PLTRELSZ:
            sizes[0] = d->d_un.d_val;
            break;
        case DT_RELA:
            tables[1] = at<const ElfW(Rela)>(lm, d->d_un.d_ptr);
            break;
        case DT_RELASZ:
            sizes[1] = d->d_un.d_val;
            break;
        default:
            break;
        }
    }
    if (!symtab || !strtab)
        return nullptr;
    for (int t = 0; t < 2; t++) {
        if (!tables[t])
            continue;
        for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); i++) {
            const ElfW(Rela) &r = tables[t][i];
            const size_t sym = REL_SYM(r.r_info);
            if (sym != 0 && strcmp(strtab + symtab[sym].st_name, name) == 0)
                return reinterpret_cast<void **>(lm->l_addr + r.r_offset);
        }
    }
    return nullptr;
}

/* The slot may lie in the part made read-only after relocation (RELRO); a
 * test process may leave that page writable. */
bool make_writable(void **slot)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(slot) & ~(page - 1);
    return mprotect(reinterpret_cast<void *>(start), page, PROT_READ | PROT_WRITE) == 0;
}

} // namespace

FailingAlloc::FailingAlloc(void *plugin, unsigned long bytes, int nth)
{
    link_map *lm = nullptr;
    if (!plugin || dlinfo(plugin, RTLD_DI_LINKMAP, &lm) != 0 || !lm)
        return;
    void **slot = binding_slot(lm, "calloc");
    if (!slot || !make_writable(slot))
        return;
    passed_on = reinterpret_cast<CallocFn>(*slot);
    failing_bytes = bytes;
    calls_left = nth;
    refused = false;
    __atomic_store_n(slot, reinterpret_cast<void *>(stand_in), __ATOMIC_SEQ_CST);
    slot_ = slot;
}

FailingAlloc::~FailingAlloc()
{
    if (!slot_)
        return;
    __atomic_store_n(slot_, reinterpret_cast<void *>(passed_on.load()), __ATOMIC_SEQ_CST);
    failing_bytes = 0;
}

bool FailingAlloc::failed() const
{
    return refused.load();
}
