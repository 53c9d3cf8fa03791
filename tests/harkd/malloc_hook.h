// Lets a test make one malloc of a chosen size fail: the executable that
// links malloc_hook.cpp defines malloc() itself and passes every other call
// to the C library's allocator. Not available under the sanitizers, whose
// allocator the process must use throughout.
#pragma once

#include <stddef.h>

namespace harkd_test {

// False where the hook cannot be built (sanitizer builds).
bool MallocHookAvailable();
// The next malloc of exactly `size` bytes returns null.
void FailNextMallocOf(size_t size);
// True once the armed failure has happened.
bool MallocFailed();

}  // namespace harkd_test
