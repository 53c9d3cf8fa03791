// Small helpers for tests: private temporary folders, stale sockets and
// process counts.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace hushtone_test {

// A private folder under $TMPDIR (or /tmp), removed with its contents on
// destruction. Paths stay short enough for a Unix socket address.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Leaves a Unix socket file at `path` whose listener has gone, so that a
// connect to it is refused. False when it cannot be made.
bool MakeStaleSocket(const std::string &path);

// Polls `condition` every millisecond until it holds (true) or the generous
// bound has passed (false): for outcomes that come on another thread with no
// event of their own to wait on.
bool WaitFor(const std::function<bool()> &condition, int timeoutMs = 10000);

// Open descriptors and threads of this process, from /proc/self.
int CountOpenFds();
int CountThreads();

// The calling thread's kernel thread id.
int CurrentThreadId();
// The kernel thread ids of this process's threads named `name` (the name
// pthread_setname_np gave them, as /proc shows it).
std::vector<int> ThreadIdsNamed(const std::string &name);
// The kernel function the thread sleeps in ("futex_wait_queue", ...), from
// /proc; "" when /proc does not tell.
std::string ThreadWaitChannel(int tid);

// The parts of `text` between the `separator`s, empty ones left out.
std::vector<std::string> SplitText(const std::string &text, char separator);

}  // namespace hushtone_test
