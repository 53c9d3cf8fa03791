// Where a result goes, decided before the run and checked again when it is
// written, so that the runner never destroys a file it was not asked to
// write:
// - a new name, or an existing regular file (also through a symbolic link,
//   to the file the link names), gets a temporary file in the same folder
//   that is renamed onto it once complete, with the replaced file's
//   permissions; a failed or interrupted run leaves the old file as it was;
// - a FIFO and /dev/null are written through, never replaced;
// - the runner's own standard output ("-", or e.g. /dev/stdout in a pipe)
//   is written to as it stands; a terminal is refused;
// - anything else at the path (a folder, a socket, a device, a dangling
//   link) is refused, as is a path that is the same file (device and inode,
//   so every spelling and hard link counts) as one of the run's inputs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hushtone_runner {

// A file the run reads, to keep outputs off it.
struct InputIdentity {
    std::string role;  // "ringtone", "gain table", ...
    std::string path;
    dev_t device;
    ino_t inode;
};

// Adds `path` if it names an existing file (one that does not exist is
// reported when it is read).
void add_input_identity(const std::string &role, const std::string &path, std::vector<InputIdentity> *inputs);

enum class OutputKind {
    kNewFile,         // nothing there yet: created through a temporary file
    kReplaceFile,     // a regular file: replaced through a temporary file
    kWriteThrough,    // a FIFO or /dev/null: opened and written as it is
    kStandardOutput,  // the runner's own standard output
};

struct OutputTarget {
    std::string path;      // as given
    std::string what;      // "output", "plot": for messages
    OutputKind kind = OutputKind::kNewFile;
    std::string filePath;  // the file to create or replace (links followed)
    dev_t device = 0;      // of what exists at the path
    ino_t inode = 0;
    mode_t mode = 0;       // of a file to replace
    uid_t owner = 0;
    gid_t group = 0;
};

// Decides how `path` is written; `what` names it in messages ("output").
bool resolve_output(const std::string &path, const char *what, const std::vector<InputIdentity> &inputs,
                    OutputTarget *target, std::string *error);

// Writes `bytes` to a target that resolve_output gave, after checking that
// the path still holds what it held then. On failure or a stop signal
// nothing is left behind and an existing file is untouched; a FIFO's reader
// (or the standard output's) may have had part of it: `delivered` (if
// given) says how many bytes.
bool write_output(const OutputTarget &target, const std::string &bytes, const std::vector<InputIdentity> &inputs,
                  std::string *error, size_t *delivered = nullptr);

// The output as messages name it: its path, or "the standard output" for
// "-".
std::string output_name(const OutputTarget &target);

}  // namespace hushtone_runner
