// Counting at the allocator's entry points. The plain build interposes malloc, calloc, realloc
// and free and forwards them to the C library's own; under AddressSanitizer, whose allocator
// must stay the only one, its malloc and free hooks do the counting.
#include "heap_count.h"

#include <atomic>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORBIN_TESTS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORBIN_TESTS_ASAN 1
#endif

namespace
{

std::atomic<bool> g_counting{false};
std::atomic<long> g_live{0};

void count(long change)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_live.fetch_add(change, std::memory_order_relaxed);
}

} // namespace

#ifdef ORBIN_TESTS_ASAN
// The sanitizer runtime's hook registration; GCC ships no header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));

namespace
{

void on_malloc(const volatile void *, size_t)
{
    count(1);
}
void on_free(const volatile void *)
{
    count(-1);
}
[[maybe_unused]] const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

} // namespace
#else
extern "C" {

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);

void *malloc(size_t size)
{
    void *p = __libc_malloc(size);
    if (p != nullptr)
        count(1);
    return p;
}

void *calloc(size_t n, size_t size)
{
    void *p = __libc_calloc(n, size);
    if (p != nullptr)
        count(1);
    return p;
}

void *realloc(void *ptr, size_t size)
{
    void *p = __libc_realloc(ptr, size);
    if (ptr == nullptr && p != nullptr)
        count(1); // an allocation
    else if (ptr != nullptr && size == 0 && p == nullptr)
        count(-1); // a release
    return p;
}

void free(void *ptr)
{
    if (ptr != nullptr)
        count(-1);
    __libc_free(ptr);
}
}
#endif

long blocks_left_by(const std::function<void()> &round, int rounds)
{
    g_live = 0;
    g_counting = true;
    for (int i = 0; i < rounds; ++i)
        round();
    g_counting = false;
    return g_live;
}
