// Each run happens in a worker process of its own, started by the main
// process, which never loads the effect library:
// - the library installs a process-wide SIGINT handler whenever its reader
//   thread starts; in a worker it can take nothing from the main process,
//   whose own handlers (stop_signal.h) always see Ctrl-C;
// - the library keeps one daemon connection and a thread per process, so a
//   sweep needs a fresh process per level anyway;
// - a worker and the simulator it starts form a process group of their own,
//   so the terminal's Ctrl-C reaches only the main process, which then ends
//   the whole group and collects every process of it (it is the group's
//   subreaper), removes the private folder and exits.
// The worker sends its progress and its result back through a pipe.
#pragma once

#include <string>

#include "host/runner/audio.h"
#include "host/runner/options.h"
#include "host/runner/run.h"

namespace hushtone_runner {

enum class WorkerOutcome {
    kDone,     // `result` (and `output` if asked for) filled
    kFailed,   // `error` says why; `result` holds what was learnt (the log)
    kStopped,  // a stop signal came; everything has been ended
};

// Makes this process the subreaper of its descendants, so that a simulator
// whose worker is gone is still collected here. Call once, early.
void become_subreaper();

// Runs `inputs` in a worker with its simulator's socket in `privateFolder`.
// `progress` hears what the worker says; `output` gets the processed
// ringtone unless null.
WorkerOutcome run_in_worker(const Options &options, const RunInputs &inputs, const std::string &privateFolder,
                            RunProgress *progress, Pcm16Stereo *output, RunResult *result, std::string *error);

// A folder of our own under $TMPDIR (or /tmp), for the simulator's socket
// and log; removed with what is in it when this goes. It holds a lock file
// that this process keeps locked, so that a runner killed outright leaves
// a folder the next runner recognises as stale and removes (create() does).
class PrivateFolder {
public:
    PrivateFolder() = default;
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;
    bool create(std::string *error);
    void remove();
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int lockFd_ = -1;
};

}  // namespace hushtone_runner
