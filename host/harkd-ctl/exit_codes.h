// Exit statuses of harkd-ctl. Each failure has its own, so that a script
// can tell them apart; --help and docs/harkd-ctl.md list them.
#pragma once

enum CtlExit {
    kExitOk = 0,            // the reply's status was 0; watch stopped by Ctrl-C, SIGTERM or SIGHUP
    kExitReplyFailed = 1,   // the reply reached its callback with -5 or -52
    kExitUsage = 2,         // bad command line; nothing was started
    kExitNoDaemon = 3,      // no daemon to connect to
    kExitRefused = 4,       // the library refused the connection (client version)
    kExitFile = 5,          // the file cannot be sent (too large, missing, unreadable, empty)
    kExitNotSent = 6,       // the request could not be written
    kExitTimeout = 7,       // no reply within the time-out
    kExitLost = 8,          // the connection was lost before the reply
    kExitHangup = 129,      // SIGHUP (the terminal went away) before the reply came
    kExitInterrupted = 130  // Ctrl-C (or SIGTERM) before the reply came
};
