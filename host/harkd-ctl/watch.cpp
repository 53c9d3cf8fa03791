// watch: stays connected and prints what the daemon sends unasked and when
// the connection is lost, until a stop (Ctrl-C, SIGTERM, SIGHUP).
#include "host/harkd-ctl/callbacks.h"
#include "host/harkd-ctl/connection.h"
#include "host/harkd-ctl/exit_codes.h"
#include "host/harkd-ctl/output.h"
#include "host/harkd-ctl/run.h"

namespace {

// How often a lost connection is tried again.
const int kReconnectIntervalMs = 1000;

void print_connected(const Options &options, const struct timespec &when) {
    Event event;
    event.kind = EventKind::Connected;
    event.when = when;
    print_watch_event(stdout, event, options.json);
}

}  // namespace

int run_watch(const Options &options) {
    struct timespec when;
    int status = open_connection(&kWatchCallbacks, options.clientVersion, &when);
    if (status != kExitOk) return status;
    print_connected(options, when);

    bool connected = true;
    for (;;) {
        Event event;
        WaitResult result = events_wait(&event, connected ? -1 : kReconnectIntervalMs);
        if (result == WaitResult::Interrupted) break;
        if (result == WaitResult::Event) {
            print_watch_event(stdout, event, options.json);
            if (event.kind == EventKind::Lost) connected = false;
        }
        if (!connected && reopen_connection(&kWatchCallbacks, options.clientVersion, &when)) {
            connected = true;
            print_connected(options, when);
        }
    }
    close_connection();
    return kExitOk;
}
