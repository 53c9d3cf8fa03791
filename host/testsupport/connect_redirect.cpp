/*
 * Defines connect() in front of the C library's and compares each address with the daemon's socket
 * path. A match is recorded and counted, then sent on with a substituted address on the caller's
 * own descriptor. The path setting and the last address share one mutex, while the count is atomic
 * and read without it.
 */
#include "host/testsupport/connect_redirect.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>
#include <string>

#include "harkd/harkd.h"

namespace {

using ConnectFn = int (*)(int, const struct sockaddr *, socklen_t);

std::mutex gLock;
std::string *gPath = new std::string();  // never destroyed: connects may come at exit
// Kept apart from the string so that an empty path still counts as set: it overrides the
// environment and leaves the address unchanged.
bool gPathSet = false;
uint8_t gLastAddress[sizeof(struct sockaddr_un)];
socklen_t gLastLength = 0;
std::atomic<uint64_t> gCount{0};

ConnectFn real_connect() {
    // RTLD_NEXT skips the connect defined here; a plain lookup could find it again and recurse.
    static ConnectFn fn = reinterpret_cast<ConnectFn>(dlsym(RTLD_NEXT, "connect"));
    return fn;
}

bool is_daemon_address(const struct sockaddr *addr, socklen_t len) {
    if (addr == nullptr || len < sizeof(sa_family_t) || addr->sa_family != AF_UNIX) return false;
    const auto *un = reinterpret_cast<const struct sockaddr_un *>(addr);
    size_t pathBytes = len - offsetof(struct sockaddr_un, sun_path);
    if (pathBytes > sizeof(un->sun_path)) pathBytes = sizeof(un->sun_path);
    size_t wanted = strlen(HARKD_SOCKET_PATH);
    if (pathBytes < wanted) return false;
    // The path may end with the address length or with a NUL; a longer path that merely starts the
    // same is refused.
    return memcmp(un->sun_path, HARKD_SOCKET_PATH, wanted) == 0 &&
           (pathBytes == wanted || un->sun_path[wanted] == '\0');
}

}  // namespace

extern "C" void connect_redirect_set_path(const char *path) {
    std::lock_guard<std::mutex> guard(gLock);
    gPathSet = path != nullptr;
    *gPath = path != nullptr ? path : "";
}

extern "C" socklen_t connect_redirect_last_address(uint8_t *bytes, size_t size) {
    std::lock_guard<std::mutex> guard(gLock);
    size_t n = gLastLength < size ? gLastLength : size;
    if (bytes != nullptr && n > 0) memcpy(bytes, gLastAddress, n);
    return gLastLength;
}

extern "C" uint64_t connect_redirect_count(void) { return gCount.load(); }

extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    ConnectFn next = real_connect();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (!is_daemon_address(addr, len)) return next(fd, addr, len);

    std::string target;
    {
        // Released before the real connect, which may block.
        std::lock_guard<std::mutex> guard(gLock);
        size_t n = len < sizeof(gLastAddress) ? len : sizeof(gLastAddress);
        memcpy(gLastAddress, addr, n);
        gLastLength = len;
        if (gPathSet) {
            target = *gPath;
        } else if (const char *env = getenv("HUSHTONE_HARKD_SOCKET")) {
            target = env;
        }
    }
    gCount.fetch_add(1);
    if (target.empty()) return next(fd, addr, len);

    struct sockaddr_un redirected;
    memset(&redirected, 0, sizeof(redirected));
    redirected.sun_family = AF_UNIX;
    // An exact fit is refused too, which leaves a zero byte after the path.
    if (target.size() >= sizeof(redirected.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(redirected.sun_path, target.data(), target.size());
    // Leaves the terminator uncounted: with sun_path at offset 2, a 9-byte path gives 11.
    socklen_t redirectedLen =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + target.size());
    return next(fd, reinterpret_cast<const struct sockaddr *>(&redirected), redirectedLen);
}
