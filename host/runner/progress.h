// What the runner is doing, on standard error: on a terminal one line that
// is rewritten in place; with --progress also when standard error is not a
// terminal, as plain lines: one as each stage begins, and one a second with
// its percentage while a long stage goes on ("hushtone: progress: reading
// the ringtone tune.wav 40%").
#pragma once

#include <stdint.h>

#include <string>

#include "host/runner/stage_progress.h"

namespace hushtone_runner {

enum class ProgressMode { kAuto, kLines, kOff };

class ProgressDisplay : public RunProgress {
public:
    explicit ProgressDisplay(ProgressMode mode);
    ~ProgressDisplay() override;

    // What comes before each stage, e.g. "room level 35 (4 of 7): ".
    void set_prefix(const std::string &prefix) { prefix_ = prefix; }
    void phase(const std::string &text) override;
    void advance(size_t done, size_t total) override;
    // Erases the terminal line, so that other output starts on a clean line;
    // the next update draws it again.
    void clear();
    // A line of its own on standard error ("hushtone: warning: ...").
    void note(const std::string &line);

private:
    void show(const std::string &text, bool force);

    bool terminal_ = false;
    bool lines_ = false;
    bool drawn_ = false;
    std::string prefix_;
    std::string phase_;
    int64_t lastDrawMs_ = 0;
    int64_t lastLineMs_ = 0;
};

}  // namespace hushtone_runner
