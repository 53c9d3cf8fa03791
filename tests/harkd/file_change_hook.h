// Changes a file at the moment the library first reads it: the executable
// that links file_change_hook.cpp defines read() itself, and truncates (or
// extends) the armed file just before that file's first read goes ahead.
// Every other read passes through unchanged.
#pragma once

#include <sys/types.h>

namespace harkd_test {

// Arms the hook for the file at `path` (by its device and inode): its next
// read first sets its size to `newSize`.
void ChangeFileOnFirstRead(const char *path, off_t newSize);
// True once the armed change has been made.
bool FileChanged();

}  // namespace harkd_test
