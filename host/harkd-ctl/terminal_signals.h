// Ctrl-C, SIGTERM and SIGHUP in harkd-ctl's main process. The main process
// never connects: the library runs in a worker process in a process group
// of its own (worker.h), so the terminal's signals reach only the main
// process. There the three signals stay blocked and are read from a
// signalfd in the main process's poll(): no handler runs, so none can be
// deferred or lost (ThreadSanitizer, for one, defers a handler to the
// thread's next intercepted call and can lose it around a fork).
#pragma once

// Blocks the three signals, makes the signalfd and ignores SIGPIPE, so that
// writing to a worker that has gone is an error, not the end. False (with
// errno) when the signalfd cannot be made.
bool terminal_signals_install();
// In a freshly forked worker: the three ignored (which also drops any that
// is pending), then unblocked; SIGPIPE back to its default; the signalfd
// closed.
void terminal_signals_leave_in_worker();
// Takes what the signalfd holds, without waiting; returns the first stop
// signal that arrived, 0 if none.
int terminal_signal();
// The signalfd, readable once a stop signal is pending; for poll().
int terminal_signals_fd();
