// Ctrl-C and the other stop signals in the runner's main process.
//
// The main process never loads the effect library (the runs happen in
// worker processes, see worker.h), so the handlers installed here stay the
// runner's own: the library installs its SIGINT handler only in the workers.
// The handlers only record the signal and wake a poll(); every blocking call
// of the main process is interrupted by them (no SA_RESTART), and the code
// around it checks stop_requested() and unwinds: temporary files removed,
// workers and the simulator ended, an existing output left as it was.
#pragma once

#include <string>

namespace hushtone_runner {

// Installs the handlers of SIGINT, SIGTERM, SIGHUP and SIGQUIT and ignores SIGPIPE
// (a reader that goes away is reported as a write error instead).
void install_stop_handlers();

// In a freshly forked worker: default dispositions again, the wake-up pipe
// closed, so that the worker's own code (and the library) starts clean.
void reset_stop_handlers_in_child();

// True once a stop signal has arrived.
bool stop_requested();
// The signal that arrived, 0 if none.
int stop_signal();
// Becomes readable once a stop signal has arrived; for poll().
int stop_wakeup_fd();
// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT".
std::string stop_signal_name();
// The exit status for a stop: 128 + the signal's number (130 for SIGINT).
int stop_exit_status();

}  // namespace hushtone_runner
