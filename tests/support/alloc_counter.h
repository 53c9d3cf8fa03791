// Counts every heap allocation of the executable that links
// alloc_counter.cpp: malloc, calloc, realloc and the allocation operators are
// replaced by counting wrappers around the C library's allocator, or, under
// a sanitizer (which owns the allocator), counted through its hooks.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Allocations since the program started, on every thread.
uint64_t alloc_counter_count(void);

#ifdef __cplusplus
}
#endif
