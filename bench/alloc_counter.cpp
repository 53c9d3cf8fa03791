/*
 * Allocating calls add one to a shared counter and go on to glibc's __libc_ functions; freeing
 * calls leave it alone, so the difference of two readings is the number of allocations made in
 * between.
 */
#include "bench/alloc_counter.h"

#include <stdlib.h>

#include <atomic>
#include <new>

namespace {
// Constant-initialised, so allocations by static constructors before main are counted too.
std::atomic<uint64_t> gAllocations{0};
inline void count() { gAllocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

namespace hushtone_bench {
uint64_t allocation_count() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace hushtone_bench

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);

void *malloc(size_t size) {
    count();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    // Counts one per call, whether the block moves or is resized in place.
    count();
    return __libc_realloc(p, size);
}
void free(void *p) { __libc_free(p); }
}

void *operator new(size_t size) {
    count();
    // Calling malloc here would count the request twice. Size 0 becomes 1 because a null result is
    // taken as failure.
    void *p = __libc_malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    count();
    return __libc_malloc(size == 0 ? 1 : size);
}
// Counted once, in the operator it forwards to.
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
