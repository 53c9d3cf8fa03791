// Counts every heap allocation of the benchmark binary: malloc, calloc,
// realloc and the allocation operators are replaced by counting wrappers
// around the C library's allocator (alloc_counter.cpp).
#pragma once

#include <stdint.h>

namespace hushtone_bench {

// Allocations since the program started.
uint64_t allocation_count();

}  // namespace hushtone_bench
