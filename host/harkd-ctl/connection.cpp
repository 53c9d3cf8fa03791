#include "host/harkd-ctl/connection.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "host/harkd-ctl/callbacks.h"
#include "host/harkd-ctl/daemon_address.h"
#include "host/harkd-ctl/exit_codes.h"
#include "host/harkd-ctl/output.h"

namespace {

int connect_once(const harkd_callbacks *callbacks, int version, int *error, struct timespec *when) {
    // The connection is made at the start of the call; the call then waits
    // for the reader, which may already have seen the connection end.
    if (when != nullptr) clock_gettime(CLOCK_REALTIME, when);
    // Cleared so that a value left by an earlier call cannot pass for the reason of this attempt.
    errno = 0;
    int rc = harkd_connect_ver(version, callbacks);
    *error = errno;
    return rc;
}

// What stands at `path` when it is something other than a socket, which a
// connect refuses as if no daemon listened there: "a regular file", "a
// folder", ...; empty for a socket, or for nothing at all.
const char *non_socket_kind(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return "";
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    return "not a socket";
}

}  // namespace

int open_connection(const harkd_callbacks *callbacks, int version, struct timespec *when) {
    int error = 0;
    const int rc = connect_once(callbacks, version, &error, when);
    if (rc == 0) return kExitOk;
    if (rc == -ECONNREFUSED) {
        print_error("the client library refused client version %d: it speaks another version (%d)", version, rc);
        return kExitRefused;
    }
    if (rc == -1) {
        const std::string where = daemon_address();
        const std::string note = daemon_address_note();
        const char *kind = non_socket_kind(where);
        if (kind[0] != '\0') {
            print_error("no daemon listening on %s: it is %s, not a daemon's socket (%s%s)", where.c_str(), kind,
                        strerror(error), note.c_str());
        } else if (error == ENOENT || error == ECONNREFUSED) {
            print_error("no daemon listening on %s (%s%s)", where.c_str(), strerror(error), note.c_str());
        } else {
            print_error("cannot connect to the daemon on %s (%s%s)", where.c_str(), strerror(error), note.c_str());
        }
        return kExitNoDaemon;
    }
    print_error("harkd_connect_ver failed (%d: %s)", rc, strerror(-rc));
    return kExitRefused;
}

bool reopen_connection(const harkd_callbacks *callbacks, int version, struct timespec *when) {
    int error = 0;
    return connect_once(callbacks, version, &error, when) == 0;
}

void close_connection() {
    callbacks_closing();
    harkd_disconnect();
}
