// Redirects the library's connection to the daemon's fixed socket path to a
// private socket, so that tests and the host runner need no root and never
// touch /dev. An executable that links connect_redirect.cpp defines connect()
// itself: a connect to exactly HARKD_SOCKET_PATH goes to the path set here
// (or in the environment variable HUSHTONE_HARKD_SOCKET); every other call
// is passed to the real connect unchanged.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the private socket path; null restores the environment's or, without
// one, passes the daemon path through unchanged.
void connect_redirect_set_path(const char *path);

// What the most recent connect to the daemon path passed, before redirection.
// Returns the address length (0 when there has been none) and copies up to
// `size` address bytes into `bytes`.
socklen_t connect_redirect_last_address(uint8_t *bytes, size_t size);

// Number of connects to the daemon path since the process started.
uint64_t connect_redirect_count(void);

#ifdef __cplusplus
}
#endif
