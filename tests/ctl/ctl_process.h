// Runs harkd-ctl as a person would, with the daemon's path redirected to a
// test's own simulator, its output and errors captured through pipes. Every
// wait is bounded by a generous watchdog; a run that reaches it fails.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ctl_test {

constexpr int kWatchdogMs = 60000;

struct CtlRun {
    int exitStatus = -1;  // the exit status, or -signal when it was killed
    std::string out;
    std::string err;
};

class CtlProcess {
public:
    // Starts harkd-ctl with `args`; HUSHTONE_HARKD_SOCKET is `socketPath`.
    // With a `terminal` (a pseudo-terminal's slave), harkd-ctl starts a
    // session of its own with that terminal as its standard input and its
    // controlling terminal, its process group in the foreground, as a shell
    // runs it: a Ctrl-C typed on the master reaches that group.
    CtlProcess(const std::string &socketPath, const std::vector<std::string> &args,
               const std::string &terminal = "");
    ~CtlProcess();  // kills the program if it still runs
    CtlProcess(const CtlProcess &) = delete;
    CtlProcess &operator=(const CtlProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The next line of its output, without the newline. False at the end of
    // the output or at the watchdog.
    bool ReadLine(std::string *line);
    void Signal(int sig);
    // Reads the rest of its output and errors up to their end, then reaps
    // it. The watchdog kills a program that does not end.
    CtlRun Finish();

private:
    bool ReadMore(int fd, std::string *into, int timeoutMs);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outBuffered_;
};

// Runs harkd-ctl to its end.
CtlRun RunCtl(const std::string &socketPath, const std::vector<std::string> &args);

// Lines of a text, without their newlines.
std::vector<std::string> Lines(const std::string &text);

}  // namespace ctl_test
