// One request: connect, send, wait for the reply through its callback,
// print it, disconnect.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>

#include "host/harkd-ctl/callbacks.h"
#include "host/harkd-ctl/connection.h"
#include "host/harkd-ctl/exit_codes.h"
#include "host/harkd-ctl/stop_request.h"
#include "host/harkd-ctl/output.h"
#include "host/harkd-ctl/run.h"

namespace {

// The library opens the file as it stands; a FIFO or a device would block
// it or send whatever the device gives, so only regular files are sent.
bool file_is_sendable(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return true;  // the library reports why
    if (S_ISREG(st.st_mode)) return true;
    print_error("cannot send %s: not a regular file", path.c_str());
    return false;
}

// True when the connection was lost before the request could be written
// (the library then has no table registered and refuses with -22).
bool connection_already_lost() {
    Event event;
    while (events_wait(&event, 0) == WaitResult::Event) {
        if (event.kind == EventKind::Lost) return true;
    }
    return false;
}

int report_send_failure(const Request &request, int rc) {
    const char *name = request.subcommand->name;
    if (connection_already_lost()) {
        print_error("the daemon closed the connection before %s could be sent", name);
        return kExitLost;
    }
    if (request.subcommand->shape != ArgShape::File) {
        print_error("cannot send %s: %s (%d)", name, strerror(-rc), rc);
        return kExitNotSent;
    }
    const char *path = request.path.c_str();
    struct stat st;
    if (rc == -EFBIG && stat(path, &st) == 0) {
        print_error("cannot send %s: it is too large (%lld bytes; a frame carries at most 65535) (%d)", path,
                    static_cast<long long>(st.st_size), rc);
    } else if (rc == -EINVAL) {
        print_error("cannot send %s: the file is empty or cannot be mapped (%d)", path, rc);
    } else if (rc == -ENOTCONN || rc == -EIO) {
        print_error("cannot send %s: %s (%d)", path, strerror(-rc), rc);
        return kExitNotSent;
    } else {
        print_error("cannot send %s: %s (%d)", path, strerror(-rc), rc);
    }
    return kExitFile;
}

int report_reply(const Options &options, const Reply &reply) {
    const char *name = options.request.subcommand->name;
    print_reply(stdout, name, reply, options.json);
    if (reply.status == 0) return kExitOk;
    if (reply.status == -52) {
        print_error("%s: the reply was shorter than its layout (%d)", name, reply.status);
    } else {
        print_error("%s: the daemon reported a failure (%d)", name, reply.status);
    }
    return kExitReplyFailed;
}

// Waits for the reply of the request's slot, the loss of the connection,
// a stop or the time-out, whichever comes first.
int await_reply(const Options &options) {
    using Clock = std::chrono::steady_clock;
    const Request &request = options.request;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        Event event;
        switch (events_wait(&event, left > 0 ? static_cast<int>(left) : 0)) {
            case WaitResult::Interrupted:
                print_error("interrupted before the reply to %s came", request.subcommand->name);
                return stop_exit_status();
            case WaitResult::TimedOut:
                print_error("no reply to %s within %d ms", request.subcommand->name, options.timeoutMs);
                return kExitTimeout;
            case WaitResult::Event:
                break;
        }
        if (event.kind == EventKind::Lost) {
            print_error("the daemon closed the connection before replying to %s", request.subcommand->name);
            return kExitLost;
        }
        if (event.kind == EventKind::Reply && event.reply.code == request.subcommand->code) {
            return report_reply(options, event.reply);
        }
    }
}

}  // namespace

int run_request(const Options &options) {
    const Request &request = options.request;
    if (request.subcommand->shape == ArgShape::File && !file_is_sendable(request.path)) return kExitFile;

    int status = open_connection(request_callbacks(request.subcommand->code), options.clientVersion);
    if (status != kExitOk) return status;
    if (stop_request_check()) {
        // A stop while connecting: nothing is sent.
        print_error("interrupted before %s was sent", request.subcommand->name);
        close_connection();
        return stop_exit_status();
    }

    const int rc = send_request(request);
    status = rc == 0 ? await_reply(options) : report_send_failure(request, rc);
    close_connection();
    return status;
}
