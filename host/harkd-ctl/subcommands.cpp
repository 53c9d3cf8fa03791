/*
 * Builds the subcommand table from the rows of HARKD_MESSAGES. Each entry carries a lambda that
 * unpacks a Request into the arguments of one library function. find_subcommand picks the entry,
 * and send_request calls back through it.
 */
#include "host/harkd-ctl/subcommands.h"

#include "harkd/harkd.h"
#include "harkd/harkd_messages.h"

namespace {

// How a subcommand's arguments reach its function, by the request layout.
#define HARKD_CTL_CALL_EMPTY(fn) [](const Request &) { return harkd_##fn(); }
#define HARKD_CTL_CALL_ONE(fn) [](const Request &) { return harkd_##fn(); }
// The cast keeps the low 16 bits, so 65536 would go out as 0; the range has to be checked before
// the request gets here.
#define HARKD_CTL_CALL_VALUE16(fn) \
    [](const Request &r) { return harkd_##fn(static_cast<uint16_t>(r.first)); }
#define HARKD_CTL_CALL_CONTROL(fn) HARKD_CTL_CALL_VALUE16(fn)
#define HARKD_CTL_CALL_CONTROL_ONE(fn) HARKD_CTL_CALL_VALUE16(fn)
#define HARKD_CTL_CALL_PAIR16(fn) \
    [](const Request &r) { return harkd_##fn(static_cast<uint16_t>(r.first), static_cast<uint16_t>(r.second)); }
#define HARKD_CTL_CALL_PAIR32(fn) [](const Request &r) { return harkd_##fn(r.first, r.second); }
#define HARKD_CTL_CALL_FILE(fn) [](const Request &r) { return harkd_##fn(r.path.c_str()); }
// Expands the function's name before it is pasted.
#define HARKD_CTL_CALL(REQUEST, fn) HARKD_CTL_CALL_##REQUEST(fn)
#define HARKD_CTL_ENTRY_(name, args, help, shape, ...) {name, args, help, ArgShape::shape, __VA_ARGS__},
// HARKD_CTL_FIELDS is expanded on the way through, so that its commas split it into name, args,
// help and shape.
#define HARKD_CTL_ENTRY(...) HARKD_CTL_ENTRY_(__VA_ARGS__)

}  // namespace

#define HARKD_CTL_SUBCOMMAND(NAME, Camel, FN_, REQUEST, SLOT_, REPLY, CTL_, SIM) \
    HARKD_WHEN_CTL(CTL_, HARKD_CTL_ENTRY(HARKD_CTL_FIELDS(CTL_), Slot::Camel,    \
                                         HARKD_CTL_CALL(REQUEST, HARKD_FN_NAME(FN_))))
const Subcommand kSubcommands[] = {HARKD_MESSAGES(HARKD_CTL_SUBCOMMAND)};
#undef HARKD_CTL_SUBCOMMAND

const size_t kSubcommandCount = sizeof(kSubcommands) / sizeof(kSubcommands[0]);

// The match is exact and case-sensitive. Entries live as long as the program, so a Request can
// keep the pointer.
const Subcommand *find_subcommand(const std::string &name) {
    for (size_t i = 0; i < kSubcommandCount; ++i) {
        if (name == kSubcommands[i].name) return &kSubcommands[i];
    }
    return nullptr;
}

int send_request(const Request &request) { return request.subcommand->send(request); }
