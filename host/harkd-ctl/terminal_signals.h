// Ctrl-C, SIGTERM and SIGHUP in harkd-ctl's main process. The main process
// never connects: the library runs in a worker process in a process group
// of its own (worker.h), so the terminal's signals reach only the main
// process, whose handlers are never replaced. A handler only records the
// signal and wakes a poll() through a pipe.
#pragma once

#include <signal.h>

// Installs the handlers (without SA_RESTART) and ignores SIGPIPE, so that
// writing to a worker that has gone is an error, not the end.
// False (with errno) when the wake-up pipe cannot be made.
bool terminal_signals_install();
// Blocks and unblocks the three signals in the calling thread.
void terminal_signals_block(sigset_t *saved);
void terminal_signals_restore(const sigset_t &saved);
// In a freshly forked worker: the three ignored (which also discards one
// sent to the old process group before the worker left it), SIGPIPE back
// to its default, the wake-up pipe closed.
void terminal_signals_leave_in_worker();
// The first stop signal that arrived, 0 if none.
int terminal_signal();
// Becomes readable once a stop signal has arrived; for poll().
int terminal_signals_wakeup_fd();
