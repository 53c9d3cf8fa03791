// The command line of harkd-ctl.
#pragma once

#include <stdio.h>

#include <string>

#include "harkd/harkd.h"
#include "host/harkd-ctl/subcommands.h"

constexpr int kDefaultTimeoutMs = 5000;
constexpr int kMinTimeoutMs = 1;
constexpr int kMaxTimeoutMs = 3600 * 1000;

struct Options {
    bool help = false;
    bool json = false;
    bool watch = false;
    int timeoutMs = kDefaultTimeoutMs;
    int clientVersion = HARKD_LIB_VERSION;
    Request request;  // unless watch
};

// Options may come before or after the subcommand; "--" ends them (the
// rules of host/cli/options.h). False with a one-line reason on a bad
// command line.
bool parse_options(int argc, char **argv, Options *options, std::string *error);

void print_usage(FILE *out);
