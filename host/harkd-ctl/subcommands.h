// One subcommand per request function of the client library, keyed by the
// message's code in the client's message table (harkd/harkd_messages.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// What a subcommand takes after its name.
enum class ArgShape {
    None,
    Value16,          // VALUE, 0..65535
    OptionalValue16,  // [VALUE], 1 when left out
    Pair16,           // FIRST SECOND, 0..65535 each
    Pair32,           // FIRST SECOND, 0..4294967295 each
    File,             // FILE
};

struct Request;

struct Subcommand {
    uint16_t code;     // the message it sends; its reply comes through that row's slot
    const char *name;  // "mic-test"
    const char *args;  // for the usage text
    const char *help;
    ArgShape shape;
    int (*send)(const Request &request);  // calls its harkd_* function
};

extern const Subcommand kSubcommands[];
extern const size_t kSubcommandCount;

// The subcommand of that name, or null.
const Subcommand *find_subcommand(const std::string &name);

// One request as given on the command line.
struct Request {
    const Subcommand *subcommand = nullptr;
    uint32_t first = 0;
    uint32_t second = 0;
    std::string path;
};

// Calls the request's harkd_* function; returns its status (0 when the
// frame was written).
int send_request(const Request &request);
