// The files a process runs from: its executable and every shared object it
// has loaded (the effect library and what that needs, once a worker has
// loaded it). A result written over one of them would break the next run,
// so they count as inputs that no output may land on.
#pragma once

#include <string>
#include <vector>

#include "host/runner/output_file.h"

namespace hushtone_runner {

// Adds this process's executable ("runner") and each loaded object that is
// a file ("loaded library"), by device and inode; an object that is already
// listed keeps its role.
void add_loaded_files(std::vector<InputIdentity> *inputs);

// The real path of the object `handle` (from dlopen) was loaded from: for a
// bare name, the file that dlopen's search found. Empty if unknown.
std::string loaded_object_path(void *handle);

// True (with `error` saying which file) if an output that exists is one of
// `files`.
bool output_is_one_of(const OutputTarget &output, const std::vector<InputIdentity> &files, std::string *error);

}  // namespace hushtone_runner
