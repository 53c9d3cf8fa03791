// The two things harkd-ctl does: one request, or watch.
#pragma once

#include "host/harkd-ctl/options.h"

// Connects, sends the request, waits for its reply and prints it. Returns
// the exit status.
int run_request(const Options &options);
// Connects and prints notifications and lost connections until a stop
// (Ctrl-C, SIGTERM, SIGHUP), reconnecting after a loss. Returns the exit
// status. Both run in the worker (worker.h).
int run_watch(const Options &options);
