/*
 * Defines read() for the whole executable, so each call passes through the armed check before
 * going on to the next definition that dlsym finds. Arming stores the file's device, inode and new
 * size under gLock. The first read on a matching descriptor disarms the hook and then truncates,
 * so one arming makes at most one attempt.
 */
#include "tests/harkd/file_change_hook.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

using ReadFn = ssize_t (*)(int, void *, size_t);

std::mutex gLock;
std::string *gPath = new std::string();  // never destroyed: reads may come at exit
dev_t gDev = 0;
ino_t gIno = 0;
off_t gNewSize = 0;
std::atomic<bool> gArmed{false};
std::atomic<bool> gChanged{false};

ReadFn real_read() {
    static ReadFn fn = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    return fn;
}

// Makes the armed change if `fd` is the armed file.
void change_if_armed(int fd) {
    // Tested without the lock to keep unarmed reads cheap, and again under it because another
    // thread may disarm in between.
    if (!gArmed.load()) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    std::lock_guard<std::mutex> guard(gLock);
    if (!gArmed.load() || st.st_dev != gDev || st.st_ino != gIno) return;
    gArmed.store(false);
    if (truncate(gPath->c_str(), gNewSize) == 0) gChanged.store(true);
}

}  // namespace

namespace harkd_test {

void ChangeFileOnFirstRead(const char *path, off_t newSize) {
    struct stat st;
    std::lock_guard<std::mutex> guard(gLock);
    gChanged.store(false);
    if (stat(path, &st) != 0) return;
    *gPath = path;
    gDev = st.st_dev;
    gIno = st.st_ino;
    gNewSize = newSize;
    gArmed.store(true);
}

bool FileChanged() { return gChanged.load(); }

}  // namespace harkd_test

extern "C" ssize_t read(int fd, void *buf, size_t count) {
    ReadFn next = real_read();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    // A failing fstat or truncate would otherwise leave its errno to the caller.
    int saved = errno;
    change_if_armed(fd);
    errno = saved;
    return next(fd, buf, count);
}
