// Where harkd-ctl's connection goes, for its help and its messages. The
// library always connects to HARKD_SOCKET_PATH; a host build may redirect
// that path (daemon_address_host.cpp), a device build never does.
#pragma once

#include <string>

// The socket the connection goes to.
std::string daemon_address();
// Said after the reason in a message about the connection: empty, or how
// the socket was chosen ("; ... redirects ...").
std::string daemon_address_note();
// Lines for the end of --help, each ending in a newline.
const char *daemon_address_help();
