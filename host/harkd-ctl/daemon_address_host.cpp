// The host build links the connect redirection of host/testsupport: a
// connect to HARKD_SOCKET_PATH goes to the socket named by the environment
// variable HUSHTONE_HARKD_SOCKET when it is set, e.g. a harkd-sim.
#include <stdlib.h>

#include "harkd/harkd.h"
#include "host/harkd-ctl/daemon_address.h"

namespace {

const char *redirected_path() {
    const char *path = getenv("HUSHTONE_HARKD_SOCKET");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

}  // namespace

std::string daemon_address() {
    const char *path = redirected_path();
    return path != nullptr ? path : HARKD_SOCKET_PATH;
}

std::string daemon_address_note() {
    return redirected_path() != nullptr ? "; HUSHTONE_HARKD_SOCKET redirects " HARKD_SOCKET_PATH " there" : "";
}

const char *daemon_address_help() {
    return "The daemon's socket is " HARKD_SOCKET_PATH ". In this host build, HUSHTONE_HARKD_SOCKET=PATH\n"
           "sends the connection to PATH instead, e.g. to a harkd-sim listening there.\n";
}
