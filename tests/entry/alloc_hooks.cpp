/*
 * Routes the global new and delete operators through malloc and free. The nothrow forms first
 * consult an armed size and count that can force a null result, then record the block in a locked
 * table that the live count reads. The deletes shown share one path, so a block leaves the table
 * whichever of them frees it.
 */
#include "tests/entry/alloc_hooks.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <new>

namespace {

std::atomic<size_t> gFailSize{0};
std::atomic<int> gFailCount{0};

// Live nothrow allocations, tracked in a fixed table (no allocation here).
constexpr size_t kTracked = 256;
// The mutex has a constant initializer, so allocations made by static constructors can already
// take it.
std::mutex gTrackLock;
void *gTrackedPointer[kTracked];
size_t gTrackedSize[kTracked];

bool should_fail(size_t size) {
    if (gFailSize.load() != size) return false;
    int left = gFailCount.load();
    while (left > 0) {
        // A failed exchange reloads left, so threads racing for the last failure cannot take it
        // twice or push the count below zero.
        if (gFailCount.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

void track(void *p, size_t size) {
    std::lock_guard<std::mutex> guard(gTrackLock);
    for (size_t i = 0; i < kTracked; ++i) {
        if (gTrackedPointer[i] == nullptr) {
            gTrackedPointer[i] = p;
            gTrackedSize[i] = size;
            return;
        }
    }
}

void untrack(void *p) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> guard(gTrackLock);
    for (size_t i = 0; i < kTracked; ++i) {
        // Only the pointer is cleared; the old size stays, so readers must check the pointer
        // first.
        if (gTrackedPointer[i] == p) gTrackedPointer[i] = nullptr;
    }
}

// malloc(0) may return null, which callers would take for a failure.
void *allocate(size_t size) { return malloc(size == 0 ? 1 : size); }

void *allocate_nothrow(size_t size) {
    if (should_fail(size)) return nullptr;
    void *p = allocate(size);
    if (p != nullptr) track(p, size);
    return p;
}

void release(void *p) {
    // Untracking comes before free: once freed, the address may be handed to another thread, whose
    // new entry a late untrack would erase.
    untrack(p);
    free(p);
}

}  // namespace

namespace hushtone_test {

void FailNothrowAllocations(size_t size, int count) {
    // Zeroing the count first keeps a thread that sees the new size from spending failures left
    // over from the old one.
    gFailCount.store(0);
    gFailSize.store(size);
    gFailCount.store(count);
}

size_t LiveNothrowAllocations(size_t size) {
    std::lock_guard<std::mutex> guard(gTrackLock);
    size_t n = 0;
    for (size_t i = 0; i < kTracked; ++i) {
        if (gTrackedPointer[i] != nullptr && gTrackedSize[i] == size) ++n;
    }
    return n;
}

}  // namespace hushtone_test

void *operator new(size_t size) {
    void *p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t size) {
    void *p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new(size_t size, const std::nothrow_t &) noexcept { return allocate_nothrow(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return allocate_nothrow(size);
}
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, size_t) noexcept { release(p); }
void operator delete[](void *p, size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
