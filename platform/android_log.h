// The platform log call. On a device it comes from the platform's own logging
// header; a host build uses the declaration below and our stand-in library
// provides the symbol. HUSHTONE_PLATFORM_LOG_HEADER makes a host build take
// the platform's header too (Debian's android-liblog-dev), as a device would.
#pragma once

#if defined(__ANDROID__) || defined(HUSHTONE_PLATFORM_LOG_HEADER)
#include <android/log.h>
#else
#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
#endif

#ifdef __cplusplus
#include "platform/abi_checks.h"
HUSHTONE_ASSERT_NO_FLOAT_ABI(__android_log_print);
#endif
