// 64-bit directory offsets on 32-bit targets too: ext4 hands out hashed
// offsets that do not fit 32 bits, and a 32-bit readdir then stops with
// EOVERFLOW, which left a test's private folder behind.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "tests/support/test_env.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hushtone_test {

namespace {

// The folders of a test are read and removed whatever the file system's
// inode numbers: a 32-bit build without 64-bit ones sees readdir() fail
// with EOVERFLOW, and would leave the folder behind.
static_assert(sizeof(ino_t) == 8 && sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// Removes `name` in the folder `parentFd` with everything in it. False,
// with errno, when something could not be read or removed.
bool remove_tree_at(int parentFd, const char *name) {
    struct stat st;
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    std::vector<std::string> children;
    errno = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) children.push_back(entry->d_name);
        errno = 0;
    }
    bool ok = errno == 0;  // readdir() ends with NULL both at the end and on failure
    int err = errno;
    for (const std::string &child : children) {
        if (!remove_tree_at(dirfd(dir), child.c_str())) {
            ok = false;
            err = errno;
        }
    }
    closedir(dir);
    if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok;
}

int count_entries(const char *path) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return -1;
    int n = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

}  // namespace

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/ht-XXXXXX";
    // A Linux socket address holds 108 bytes including the terminator, so 80 leaves room for a
    // slash and a name of 26 characters.
    if (pattern.size() > 80) pattern = "/tmp/ht-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so pattern then holds the real path.
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // A folder left behind is a test's fault: it is reported, not hidden.
    if (!remove_tree_at(AT_FDCWD, path_.c_str())) {
        ADD_FAILURE() << "cannot remove the temporary folder " << path_ << ": " << strerror(errno);
    }
}

bool MakeStaleSocket(const std::string &path) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    if (path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // bind creates the file and fails if the path already exists. listen is never called.
    bool bound = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);  // the file stays, with nobody listening
    return bound;
}

int CountOpenFds() {
    // The directory stream itself holds one descriptor while counting.
    int n = count_entries("/proc/self/fd");
    return n < 0 ? -1 : n - 1;
}

int CountThreads() { return count_entries("/proc/self/task"); }

int CurrentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

namespace {

// The first line of a file of /proc, without its newline; "" when it
// cannot be read.
std::string read_proc_line(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    char text[256] = {};
    const bool read = fgets(text, sizeof(text), f) != nullptr;
    fclose(f);
    if (!read) return "";
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace

std::vector<int> ThreadIdsNamed(const std::string &name) {
    std::vector<int> ids;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        if (read_proc_line(task + "/comm") == name) ids.push_back(atoi(entry->d_name));
    }
    closedir(dir);
    return ids;
}

std::string ThreadWaitChannel(int tid) {
    const std::string channel =
        read_proc_line("/proc/self/task/" + std::to_string(tid) + "/wchan");
    return channel == "0" ? "" : channel;
}

bool WaitFor(const std::function<bool()> &condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so it runs at least once even with a limit of 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::string> SplitText(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

}  // namespace hushtone_test
