// One request: connect, send, wait for the reply through its callback,
// print it, disconnect.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "harkd/harkd.h"
#include "host/harkd-ctl/callbacks.h"
#include "host/harkd-ctl/connection.h"
#include "host/harkd-ctl/exit_codes.h"
#include "host/harkd-ctl/stop_request.h"
#include "host/harkd-ctl/output.h"
#include "host/harkd-ctl/problem.h"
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

using Clock = std::chrono::steady_clock;

// How long a lost connection's report may take to come from the library's
// reader once a write has failed on it: far more than a reader needs to be
// scheduled, even on a loaded machine or under an emulator.
const int kLossReportBoundMs = 5000;

int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The failures of a write into a connection the daemon has closed: the
// socket's own error (-5), a connection the reader has already closed
// (-107), or one it has already unregistered (-22: no slot for the reply).
// For a file, -22 is also the library's answer to an empty one; a file
// that holds bytes gets it only from a connection that is gone.
bool may_be_a_lost_connection(const Request &request, int rc) {
    if (rc == -EIO || rc == -ENOTCONN || rc == -EPIPE || rc == -ECONNRESET) return true;
    if (rc != -EINVAL) return false;
    if (request.subcommand->shape != ArgShape::File) return true;
    struct stat st;
    return stat(request.path.c_str(), &st) == 0 && st.st_size > 0;
}

enum class Loss { Lost, NotLost, Stopped };

// A message naming the library's cause, with its cause for --json.
__attribute__((format(printf, 2, 3))) void print_caused_error(const Problem &problem, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    json_failure_cause(problem_cause(problem.kind));
    print_error("%s", text);
}

// A loss the daemon's close explains says so as it always has; any other
// (a malformed frame, a close inside one, a failed read...) names what the
// library saw, after `what`: "no reply to noise-estimate", "dsp-version
// could not be sent".
void print_loss(const Problem &problem, const std::string &closedMessage, const std::string &what) {
    if (problem.kind == HARKD_PROBLEM_DAEMON_CLOSED || problem.line.empty()) {
        print_caused_error(problem, "%s", closedMessage.c_str());
    } else {
        print_caused_error(problem, "%s: %s", what.c_str(), problem.line.c_str());
    }
}

// Whether the connection turns out lost before `deadline`. A daemon that
// closes at once races the write: the write may fail on the closed socket
// before the library's reader, on its own thread, has seen the end and
// called disconnect_cb. The reader reports it as soon as it runs, so the
// report is waited for, within the request's time-out, and every such
// daemon gives the same exit status whatever the timing.
Loss wait_for_loss(Clock::time_point deadline, Problem *problem) {
    // A send that failed for another reason (a daemon that reads nothing
    // makes it fail after the frame time-out) is not held for long.
    deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(kLossReportBoundMs));
    for (;;) {
        Event event;
        switch (events_wait(&event, ms_until(deadline))) {
            case WaitResult::Interrupted: return Loss::Stopped;
            case WaitResult::TimedOut: return Loss::NotLost;
            case WaitResult::Event: break;
        }
        if (event.kind == EventKind::Lost) {
            *problem = event.problem;
            return Loss::Lost;
        }
    }
}

// `written` is the library's record taken as the write failed: a frame
// that could not go out, or went out in part.
int report_send_failure(const Request &request, int rc, const Problem &written, Clock::time_point deadline) {
    const char *name = request.subcommand->name;
    if (may_be_a_lost_connection(request, rc)) {
        Problem lost;
        switch (wait_for_loss(deadline, &lost)) {
            case Loss::Lost:
                print_loss(lost, std::string("the daemon closed the connection before ") + name + " could be sent",
                           std::string(name) + " could not be sent");
                return kExitLost;
            case Loss::Stopped:
                print_error("interrupted before %s was sent", name);
                return stop_exit_status();
            case Loss::NotLost:
                break;
        }
    }
    if (rc == -EIO && is_write_problem(written)) {
        print_caused_error(written, "cannot send %s: %s (%d)", name, written.line.c_str(), rc);
        return kExitNotSent;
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

// A failed reply says what the library found: the daemon's status word, a
// reply without one, one too short for its layout, a failed pre-enable
// exchange; the status alone only if nothing was recorded.
int report_reply(const Options &options, const Reply &reply, const Problem &problem) {
    const char *name = options.request.subcommand->name;
    if (reply.status == 0) {
        print_reply(stdout, name, reply, options.json);
        return kExitOk;
    }
    std::string why = problem.line;
    if (why.empty()) {
        why = reply.status == -52 ? "the reply was shorter than its layout" : "the reply came with a failed status";
    }
    const std::string message = std::string(name) + ": " + why + " (" + std::to_string(reply.status) + ")";
    const char *cause = problem_cause(problem.kind);
    print_reply(stdout, name, reply, options.json, message, kExitReplyFailed, cause);
    json_failure_cause(cause);
    print_error("%s", message.c_str());
    return kExitReplyFailed;
}

// Waits for the reply of the request's slot, the loss of the connection,
// a stop or the time-out, whichever comes first.
int await_reply(const Options &options, Clock::time_point deadline) {
    const Request &request = options.request;
    for (;;) {
        Event event;
        switch (events_wait(&event, ms_until(deadline))) {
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
            const std::string name = request.subcommand->name;
            print_loss(event.problem, "the daemon closed the connection before replying to " + name,
                       "no reply to " + name);
            return kExitLost;
        }
        if (event.kind == EventKind::Reply && event.reply.code == request.subcommand->code) {
            return report_reply(options, event.reply, event.problem);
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

    // The time-out counts from the send.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    const int rc = send_request(request);
    // A write that failed is the library's latest record on this thread's
    // return, before the reader may record the loss it brings.
    const Problem written = rc != 0 ? take_problem() : Problem();
    status = rc == 0 ? await_reply(options, deadline) : report_send_failure(request, rc, written, deadline);
    close_connection();
    return status;
}
