// HARKD_TEST_SANITIZER_BUILD is defined in sanitizer builds, where a test
// executable may not put its own C library functions in front of the
// runtime's (its allocator, its interceptors of blocking calls).
#pragma once

// GCC names the sanitizers by macros, clang by features.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HARKD_TEST_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define HARKD_TEST_SANITIZER_BUILD 1
#endif
#endif
