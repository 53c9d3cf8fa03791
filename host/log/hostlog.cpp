/*
 * Keeps log lines in one bounded list in memory, guarded by a mutex, and echoes them to standard
 * error while echoing is on. A line comes in through the __android_log_print defined here or, in
 * the other build, through the logger that liblog calls. Both paths echo first and then pass the
 * line to keep_line, which appends it and wakes the waiters. The hostlog functions read, clear or
 * wait on that same list, while the echo and keep switches are atomics read without the lock.
 */
#include "host/log/hostlog.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/android_log.h"

namespace {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

// Kept lines are bounded so that a long soak cannot grow without limit.
constexpr size_t kMaxKeptLines = 1u << 20;

std::mutex gLock;
std::vector<LogLine> *gLines = new std::vector<LogLine>();  // never destroyed: threads may log at exit
// Told of every line kept; never destroyed either.
std::condition_variable *gKept = new std::condition_variable();
// -1 means undecided: the first echo_enabled() settles it from the environment, unless
// hostlog_set_echo() has already stored 0 or 1.
std::atomic<int> gEcho{-1};
std::atomic<int> gKeep{1};

bool echo_enabled() {
    int echo = gEcho.load(std::memory_order_relaxed);
    if (echo < 0) {
        // Unset, empty and "0" leave the echo on; another value, "1" or "no" alike, turns it off.
        // The result is stored, so later changes of the variable have no effect.
        const char *quiet = getenv("HOSTLOG_QUIET");
        echo = (quiet != nullptr && quiet[0] != '\0' && strcmp(quiet, "0") != 0) ? 0 : 1;
        gEcho.store(echo, std::memory_order_relaxed);
    }
    return echo != 0;
}

void keep_line(int priority, const char *tag, const char *text) {
    if (gKeep.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> guard(gLock);
    // At 1048576 lines the new line is dropped, not the oldest, so the indices of kept lines stay
    // as they are.
    if (gLines->size() < kMaxKeptLines) gLines->push_back(LogLine{priority, tag, text});
    gKept->notify_all();
}

}  // namespace

#if defined(HOSTLOG_OVER_PLATFORM_LOG)
// The platform's liblog formats every line and hands it to the logger set
// here; echoed lines take liblog's own standard error format.
namespace {

void keep_platform_line(const struct __android_logger_data *data, const char *message) {
    const char *tag = data->tag != nullptr ? data->tag : "";
    if (echo_enabled()) __android_log_stderr_logger(data, message);
    keep_line(data->priority, tag, message != nullptr ? message : "");
}

__attribute__((constructor)) void install_platform_logger() {
    __android_log_set_logger(keep_platform_line);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

}  // namespace
#else
namespace {

// The letter at the priority's own number: ANDROID_LOG_INFO is 4 and gives 'I'. The range check
// comes first because callers may pass any int.
char priority_letter(int priority) {
    static const char kLetters[] = "??VDIWEFS";
    return (priority >= 0 && priority <= ANDROID_LOG_SILENT) ? kLetters[priority] : '?';
}

}  // namespace

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    // After a formatting error the buffer's content can't be relied on, so an empty line is logged
    // and 0 returned. A text of 2000 characters is cut to 1023, yet 2000 is returned.
    if (n < 0) text[0] = '\0';
    const char *safeTag = tag != nullptr ? tag : "";
    if (echo_enabled()) {
        fprintf(stderr, "%c/%s: %s\n", priority_letter(prio), safeTag, text);
    }
    keep_line(prio, safeTag, text);
    return n < 0 ? 0 : n;
}
#endif

extern "C" void hostlog_clear(void) {
    std::lock_guard<std::mutex> guard(gLock);
    gLines->clear();
    gLines->shrink_to_fit();
}

extern "C" size_t hostlog_count(void) {
    std::lock_guard<std::mutex> guard(gLock);
    return gLines->size();
}

extern "C" int hostlog_wait_count(size_t count, int timeoutMs) {
    // The wait releases the mutex, without which keep_line could not append. A count already
    // reached returns at once.
    std::unique_lock<std::mutex> lock(gLock);
    const bool reached = gKept->wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&] { return gLines->size() >= count; });
    return reached ? 0 : -1;
}

extern "C" int hostlog_get(size_t index, int *priority, char *tag, size_t tagSize, char *text,
                           size_t textSize) {
    // Held until the copies are done, since `line` refers into the vector and another thread's
    // append may move its elements. Null outputs are skipped.
    std::lock_guard<std::mutex> guard(gLock);
    if (index >= gLines->size()) return -1;
    const LogLine &line = (*gLines)[index];
    if (priority != nullptr) *priority = line.priority;
    if (tag != nullptr && tagSize > 0) snprintf(tag, tagSize, "%s", line.tag.c_str());
    if (text != nullptr && textSize > 0) snprintf(text, textSize, "%s", line.text.c_str());
    return 0;
}

extern "C" void hostlog_set_echo(int echo) { gEcho.store(echo != 0 ? 1 : 0); }

extern "C" void hostlog_set_keep(int keep) { gKeep.store(keep != 0 ? 1 : 0); }
