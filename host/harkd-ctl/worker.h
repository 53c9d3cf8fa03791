// harkd-ctl's work (one request, or watch) runs in a worker process that
// the main process forks, in a process group of its own:
// - the library installs a process-wide SIGINT handler each time its reader
//   starts; in the worker it can take no signal meant for harkd-ctl;
// - the terminal's Ctrl-C (and a SIGHUP or SIGTERM sent to harkd-ctl's
//   group) reaches only the main process, which has no library thread and
//   reads the signal from a signalfd in its poll() (terminal_signals.h);
// - the main process then writes the signal's number on the stop pipe; the
//   worker reads it in its own wait, ends its connection with
//   harkd_disconnect (never reported as lost) and exits with the status of
//   a stop, which the main process passes on.
// The worker prints every line; the main process prints only when it has
// to end a worker that did not stop in time.
#pragma once

#include "host/harkd-ctl/options.h"

// Runs the request or watch of `options` in a worker. Returns the exit
// status.
int run_in_worker(const Options &options);
