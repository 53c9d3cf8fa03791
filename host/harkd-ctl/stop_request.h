// In the worker: the stop that the main process sends when Ctrl-C, SIGTERM
// or SIGHUP reaches it. It comes as one byte, the signal's number, on a
// pipe; the end of the pipe (the main process gone) is a stop too. The
// worker takes no stop signal itself, so the library's SIGINT handler sees
// only the SIGINT that harkd_disconnect sends.
#pragma once

// Takes the pipe's reading end; called once, as the worker starts.
void stop_request_init(int fd);
// The pipe's reading end, for poll(); -1 before stop_request_init.
int stop_request_fd();
// Looks, without waiting, whether the stop has come; true once it has.
// Called by the main thread alone.
bool stop_request_check();
// True once stop_request_check has seen the stop; any thread.
bool stop_requested();
// The exit status of a request that the stop ended: 130 for Ctrl-C and
// SIGTERM, 129 for SIGHUP.
int stop_exit_status();
