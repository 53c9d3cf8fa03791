// Looks at the threads of this process through /proc: lets a test wait
// until a thread is blocked (in a wait, a lock or a sleep) before it acts,
// rather than guessing with a sleep.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <set>

namespace harkd_test {

// Bound of the tests' waits for something that must happen: a watchdog
// that a busy machine never reaches, not a speed asked of the client.
constexpr int kWaitMs = 20000;

// The calling thread's kernel thread id.
int CurrentTid();
// The thread's scheduler state letter ('R' running, 'S' sleeping, ...), or
// 0 when the thread is gone.
char ThreadState(int tid);
// Waits (bounded) until the thread is asleep; false on time-out or when
// the thread is gone.
bool WaitUntilSleeping(int tid, int timeoutMs = kWaitMs);

// The kernel thread ids of this process's threads.
std::set<int> ThreadIds();
// Waits (bounded) until exactly `count` of this process's threads are not
// in `before`: threads that have ended (a joined thread may linger a moment,
// under emulation especially) are waited out; true when it comes to that.
bool WaitForNewThreads(const std::set<int> &before, size_t count, int timeoutMs = kWaitMs);

// The thread that ran the most recent callback of the recording table (the
// reader), as a pthread handle and a kernel thread id.
struct ReaderThread {
    pthread_t handle;
    int tid = 0;
};

}  // namespace harkd_test
