// Opening and reading the user's input files in a way that a stop signal
// can always interrupt: a FIFO that nobody writes, a terminal or a slow
// device never holds the runner.
#pragma once

#include <sys/stat.h>

#include <string>

namespace hushtone_runner {

// Opens `path` for reading without waiting (a FIFO's writer is waited for
// by read_all_input); anything but a regular file stays non-blocking.
// `what` names the file in messages ("ringtone"). On success returns the
// descriptor and fills `st` from it; a folder is refused. On failure returns -1 with a
// one-line `error`; when a stop signal cut it short, stop_requested() is
// true and the message says so.
int open_input(const std::string &path, const char *what, struct stat *st, std::string *error);

// Reads everything until end of file, at most `maxBytes`; a larger input is
// refused. Waits in poll() together with the stop signal's wake-up.
bool read_all_input(int fd, const std::string &path, const char *what, size_t maxBytes,
                    std::string *bytes, std::string *error);

}  // namespace hushtone_runner
