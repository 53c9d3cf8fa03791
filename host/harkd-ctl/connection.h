// Opening and closing harkd-ctl's one connection through the library.
#pragma once

#include <time.h>

#include "harkd/harkd.h"

// harkd_connect_ver with the given table and version. Returns kExitOk once
// connected, with the time of the connect in `when` if given;
// otherwise says why on stderr and returns the exit status.
int open_connection(const harkd_callbacks *callbacks, int version, struct timespec *when = nullptr);
// The same without a message: true once connected.
bool reopen_connection(const harkd_callbacks *callbacks, int version, struct timespec *when = nullptr);
// Ends the connection (nothing is reported as lost from here on).
void close_connection();
