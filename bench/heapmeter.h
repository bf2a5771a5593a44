#pragma once
// The process's heap, as malloc sees it: every allocation of the program and of the
// libraries it loads goes through the functions this header defines (the executable's own
// definitions take the place of the C library's). Include it in exactly one source file of a
// benchmark, and only in a benchmark: it slows every allocation a little.
//
// HeapMeter::start() takes the heap in use as the baseline; HeapMeter::peak() is the most in
// use above it since. Sizes are the blocks' usable sizes. A block is counted by the thread
// that allocates or frees it, so one a counted thread hands to an ignored one, or back, moves
// the figure a little.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace heapmeter {

inline std::atomic<long long> g_inUse{0};
inline std::atomic<long long> g_peak{0};
// Set on a thread whose allocations belong to neither side measured (a peer in the process).
inline thread_local bool t_ignored = false;

inline void grew(void *p)
{
    if (!p || t_ignored)
        return;
    const long long now = g_inUse.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

inline void shrinks(void *p)
{
    if (p && !t_ignored)
        g_inUse.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

} // namespace heapmeter

struct HeapMeter
{
    static long long start()
    {
        const long long now = heapmeter::g_inUse.load();
        heapmeter::g_peak.store(now);
        s_base = now;
        return now;
    }
    static long long peak() { return heapmeter::g_peak.load() - s_base; }
    static long long inUse() { return heapmeter::g_inUse.load() - s_base; }

private:
    static inline long long s_base = 0;
};

extern "C" {
void *malloc(size_t size) noexcept
{
    void *p = __libc_malloc(size);
    heapmeter::grew(p);
    return p;
}
void *calloc(size_t n, size_t size) noexcept
{
    void *p = __libc_calloc(n, size);
    heapmeter::grew(p);
    return p;
}
void *realloc(void *old, size_t size) noexcept
{
    heapmeter::shrinks(old);
    void *p = __libc_realloc(old, size);
    // A failed realloc leaves the old block as it was.
    heapmeter::grew(p ? p : (size ? old : nullptr));
    return p;
}
void free(void *p) noexcept
{
    heapmeter::shrinks(p);
    __libc_free(p);
}
void *memalign(size_t alignment, size_t size) noexcept
{
    void *p = __libc_memalign(alignment, size);
    heapmeter::grew(p);
    return p;
}
void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    return memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
    void *p = memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}
