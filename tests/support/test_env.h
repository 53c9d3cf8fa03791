// Small helpers for tests: private temporary folders, stale sockets and
// process counts.
#pragma once

#include <functional>
#include <string>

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

}  // namespace hushtone_test
