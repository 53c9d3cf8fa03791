/*
 * Reads thread ids and scheduler states from /proc/self/task and polls them until a thread sleeps
 * or the set of threads has the expected size.
 */
#include "tests/harkd/thread_probe.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace harkd_test {

int CurrentTid() { return static_cast<int>(syscall(SYS_gettid)); }

char ThreadState(int tid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    char line[512];
    char state = 0;
    if (fgets(line, sizeof(line), f) != nullptr) {
        // "tid (name) S ...": the name may hold blanks and parentheses.
        const char *close = strrchr(line, ')');
        if (close != nullptr && close[1] == ' ') state = close[2];
    }
    fclose(f);
    return state;
}

// The state is read before the clock, so even a zero time-out gets one look. A sleeping thread may
// be in a different wait from the one meant.
bool WaitUntilSleeping(int tid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        char state = ThreadState(tid);
        if (state == 'S') return true;
        if (state == 0 || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::set<int> ThreadIds() {
    std::set<int> ids;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return ids;
    while (struct dirent *e = readdir(d)) {
        // Skips the "." and ".." entries.
        if (e->d_name[0] != '.') ids.insert(atoi(e->d_name));
    }
    closedir(d);
    return ids;
}

// The threads must have been started already: too few new ids fail at once, and only a surplus is
// waited out. With before {10, 11}, threads {10, 11, 12, 13} and count 1, it polls until 12 or 13
// has gone.
bool WaitForNewThreads(const std::set<int> &before, size_t count, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t added = 0;
        for (int id : ThreadIds()) added += before.count(id) == 0;
        if (added == count) return true;
        if (added < count || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

}  // namespace harkd_test
