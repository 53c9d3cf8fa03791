// Ctrl-C and SIGTERM. The client library installs, for the whole process,
// a SIGINT handler of its own each time its reader thread starts; harkd-ctl
// puts its handler in front of that one and calls it in turn, so the
// library sees every SIGINT as before while harkd-ctl learns of Ctrl-C,
// disconnects itself and exits with its own status.
#pragma once

// Installs the handler for SIGINT and SIGTERM; called once, before the
// first connection.
void interrupt_install();
// Puts the handler back in front of whatever SIGINT handler is installed
// now (the library's, after a connect). Does nothing when it is in front.
void interrupt_chain();
// After a successful connect: waits until the new reader has installed the
// library's handler (harkd_connect_ver may return before it has, on a busy
// machine), then chains in front of it. Until then ours stays in front, so
// a Ctrl-C in between is never taken by the library's handler alone (which
// would end the connection as lost, and watch would reconnect). The wait is
// bounded only by a watchdog that a reader which was started never reaches.
void interrupt_chain_after_connect();
// True once SIGINT or SIGTERM has arrived.
bool interrupt_requested();
