/*
 * Keeps one process-wide counter that allocation paths raise and alloc_counter_count reads. Which
 * paths feed it is decided at compile time: a sanitizer's malloc hook, or replacements for the C
 * and C++ allocation functions that count and then call the __libc_ entry points. Freeing is
 * passed on without counting, so the number only grows.
 */
#include "tests/support/alloc_counter.h"

#include <stdlib.h>

#include <atomic>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HUSHTONE_TEST_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HUSHTONE_TEST_SANITIZER 1
#endif

namespace {

// Constant-initialized, so allocations made by other static initializers find it ready. Relaxed
// order is enough because the counter guards no other data.
std::atomic<uint64_t> gAllocations{0};

inline void CountAllocation() { gAllocations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

extern "C" uint64_t alloc_counter_count(void) {
    return gAllocations.load(std::memory_order_relaxed);
}

#if defined(HUSHTONE_TEST_SANITIZER)

// Part of every sanitizer runtime's allocator interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void *,
                                                                          size_t),
                                                         void (*onFree)(const volatile void *));

namespace {
void OnMalloc(const volatile void *, size_t) { CountAllocation(); }
void OnFree(const volatile void *) {}
// The hooks are installed by this variable's initializer, so allocations made before it runs are
// not counted.
[[maybe_unused]] const int kHooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace

#else  // the C library's allocator, wrapped

extern "C" {
// The wrappers need these glibc entry points because calling malloc from within malloc would
// recurse.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);

void *malloc(size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    CountAllocation();
    return __libc_calloc(count, size);
}
void *realloc(void *p, size_t size) {
    // Each call counts as one allocation, even when the block shrinks or stays in place.
    CountAllocation();
    return __libc_realloc(p, size);
}
void free(void *p) { __libc_free(p); }
}

// Goes to __libc_malloc directly; through the malloc above, one new would count twice. A size of 0
// becomes 1 because new must return a non-null pointer.
void *operator new(size_t size) {
    CountAllocation();
    void *p = __libc_malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// Does not count here, since the single-object form it calls already does.
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    CountAllocation();
    return __libc_malloc(size == 0 ? 1 : size);
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }

#endif

