/*
 * Each replaced operator new gets its memory from malloc and each replaced delete ends in free.
 * Only the nothrow forms pass through the failure check and the table of live pointers. One mutex
 * guards both, and the helpers lock it themselves, so none of those may be called with it held.
 */
#include "tests/entry/alloc_hooks.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <new>

namespace {

using hushtone_test::NewForm;
using hushtone_test::NothrowNew;

std::mutex gLock;
NothrowNew gFailing = {NewForm::Object, 0};
int gFailCount = 0;

// Live nothrow allocations, tracked in a fixed table (no allocation here).
constexpr size_t kTracked = 256;
// Null marks a free slot; gTrackedKind[i] counts only while gTrackedPointer[i] is set.
void *gTrackedPointer[kTracked];
NothrowNew gTrackedKind[kTracked];

bool same(const NothrowNew &a, const NothrowNew &b) { return a.form == b.form && a.bytes == b.bytes; }

bool should_fail(const NothrowNew &what) {
    std::lock_guard<std::mutex> guard(gLock);
    // Only a match uses up the count: with one failure armed for a 24-byte Array, a 24-byte Object
    // passes and the next such Array fails.
    if (gFailCount == 0 || !same(gFailing, what)) return false;
    --gFailCount;
    return true;
}

void track(void *p, const NothrowNew &what) {
    std::lock_guard<std::mutex> guard(gLock);
    // With all 256 slots taken, the pointer goes unrecorded and is missing from the live count.
    for (size_t i = 0; i < kTracked; ++i) {
        if (gTrackedPointer[i] == nullptr) {
            gTrackedPointer[i] = p;
            gTrackedKind[i] = what;
            return;
        }
    }
}

void untrack(void *p) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> guard(gLock);
    for (size_t i = 0; i < kTracked; ++i) {
        if (gTrackedPointer[i] == p) gTrackedPointer[i] = nullptr;
    }
}

// malloc(0) may return null, which callers would take for failure.
void *allocate(size_t size) { return malloc(size == 0 ? 1 : size); }

void *allocate_nothrow(NewForm form, size_t size) {
    const NothrowNew what = {form, size};
    if (should_fail(what)) return nullptr;
    void *p = allocate(size);
    if (p != nullptr) track(p, what);
    return p;
}

void release(void *p) {
    // Untrack first: once freed, the address may be handed to another thread, whose new entry
    // would then be erased.
    untrack(p);
    free(p);
}

}  // namespace

namespace hushtone_test {

void FailNothrowAllocations(NothrowNew what, int count) {
    std::lock_guard<std::mutex> guard(gLock);
    // Replaces whatever failure was still armed.
    gFailing = what;
    gFailCount = count;
}

void StopFailingAllocations() {
    std::lock_guard<std::mutex> guard(gLock);
    gFailCount = 0;
}

size_t LiveNothrowAllocations(NothrowNew what) {
    std::lock_guard<std::mutex> guard(gLock);
    size_t n = 0;
    for (size_t i = 0; i < kTracked; ++i) {
        if (gTrackedPointer[i] != nullptr && same(gTrackedKind[i], what)) ++n;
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
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return allocate_nothrow(NewForm::Object, size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return allocate_nothrow(NewForm::Array, size);
}
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
// The size is ignored, as free needs only the pointer.
void operator delete(void *p, size_t) noexcept { release(p); }
void operator delete[](void *p, size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
