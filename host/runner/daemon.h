// The daemon simulator as a child process on a private socket.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace hushtone_runner {

// How long a simulator that runs may take to say it is listening.
constexpr int kListenTimeoutMs = 2000;

class SimulatedDaemon {
public:
    SimulatedDaemon() = default;
    ~SimulatedDaemon();
    SimulatedDaemon(const SimulatedDaemon &) = delete;
    SimulatedDaemon &operator=(const SimulatedDaemon &) = delete;

    // Starts `simulator` on a socket in `folder` (a private folder of the
    // caller's, which removes it), with `args` (the room, faults, ...) as
    // they stand, and waits until it says it is listening: at most
    // kListenTimeoutMs once it runs. On failure returns false with a
    // one-line `error`; the child, if any, is stopped and reaped.
    bool start(const std::string &simulator, const std::string &folder,
               const std::vector<std::string> &args, bool keepLog, std::string *error);
    // Stops the child (SIGTERM, then SIGKILL if it lingers), reaps it and
    // removes its socket and log. Safe to call more than once.
    void stop();

    const std::string &socket_path() const { return socketPath_; }
    // The simulator's own log (read before stop removes it); empty if none.
    std::string log_text() const;

private:
    bool wait_until_running(int execFd, std::string *error);
    bool wait_until_listening(std::string *error);
    void remove_files();

    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string socketPath_;
    std::string logPath_;
};

// Checks that `path` (--daemon-socket) is a socket before anything runs: a
// missing path or another kind of file would only show as a fallback to the
// default level after the whole ringtone has played.
bool check_daemon_socket(const std::string &path, std::string *error);

// The simulator next to the running executable.
std::string default_simulator_path();
// The library next to the runner's build tree: <exe dir>/../lib/libhushtone.so.
std::string default_library_path();

}  // namespace hushtone_runner
