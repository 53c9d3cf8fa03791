// What a run says while it goes: the stage it is in, and how far a long
// stage has come. The main process shows it (progress.h); a worker sends it
// to the main process (worker.h).
#pragma once

#include <stddef.h>

#include <string>

namespace hushtone_runner {

class RunProgress {
public:
    virtual ~RunProgress() = default;
    // A new stage: "waiting for the noise level".
    virtual void phase(const std::string &text) = 0;
    // `done` of `total` units of the stage (frames read or converted,
    // buffers processed).
    virtual void advance(size_t done, size_t total) = 0;
};

}  // namespace hushtone_runner
