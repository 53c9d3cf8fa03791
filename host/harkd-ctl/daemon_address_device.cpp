/*
 * Gives messages and help the library's fixed socket path, with no redirection note.
 */
#include "host/harkd-ctl/daemon_address.h"

#include "harkd/harkd.h"

std::string daemon_address() { return HARKD_SOCKET_PATH; }

std::string daemon_address_note() { return ""; }

const char *daemon_address_help() { return "The daemon's socket is " HARKD_SOCKET_PATH ".\n"; }
