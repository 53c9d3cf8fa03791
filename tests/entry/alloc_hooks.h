// Replaces the global allocation operators of the test executable (and so of
// the library it loads) with malloc/free, and lets a test make a chosen
// nothrow allocation fail.
#pragma once

#include <stddef.h>

namespace hushtone_test {

// The next `count` nothrow allocations (scalar or array) of exactly `size`
// bytes return null.
void FailNothrowAllocations(size_t size, int count = 1);
// Nothrow allocations of exactly `size` bytes that are still live.
size_t LiveNothrowAllocations(size_t size);

}  // namespace hushtone_test
