#include "host/runner/progress.h"

#include <stdio.h>
#include <unistd.h>

#include "host/runner/monotonic_clock.h"

namespace hushtone_runner {

namespace {

// A terminal line is redrawn at most this often, except for a new stage.
constexpr int64_t kRedrawMs = 100;
// Plain lines: a stage's percentage at most this often, so that a stage
// that takes a while shows that it moves and a short one adds no lines.
constexpr int64_t kLineEveryMs = 1000;
// Wider lines are cut, so that the line never wraps on a narrow terminal.
constexpr size_t kMaxLineChars = 78;

}  // namespace

ProgressDisplay::ProgressDisplay(ProgressMode mode) {
    if (mode == ProgressMode::kOff) return;
    terminal_ = isatty(STDERR_FILENO) != 0;
    lines_ = !terminal_ && mode == ProgressMode::kLines;
}

ProgressDisplay::~ProgressDisplay() { clear(); }

void ProgressDisplay::phase(const std::string &text) {
    phase_ = text;
    show(text, true);
}

void ProgressDisplay::advance(size_t done, size_t total) {
    if (total == 0) return;
    uint64_t percent = static_cast<uint64_t>(done) * 100 / total;
    std::string text = phase_ + " " + std::to_string(percent) + "%";
    if (lines_) {
        if (monotonic_ms() - lastLineMs_ < kLineEveryMs) return;
        show(text, true);
        return;
    }
    show(text, false);
}

void ProgressDisplay::show(const std::string &text, bool force) {
    if (lines_) {
        fprintf(stderr, "hushtone: progress: %s%s\n", prefix_.c_str(), text.c_str());
        fflush(stderr);
        lastLineMs_ = monotonic_ms();
        return;
    }
    if (!terminal_) return;
    int64_t now = monotonic_ms();
    if (!force && drawn_ && now - lastDrawMs_ < kRedrawMs) return;
    lastDrawMs_ = now;
    std::string line = "hushtone: " + prefix_ + text;
    if (line.size() > kMaxLineChars) line = line.substr(0, kMaxLineChars - 3) + "...";
    fprintf(stderr, "\r\033[K%s", line.c_str());
    fflush(stderr);
    drawn_ = true;
}

void ProgressDisplay::clear() {
    if (!drawn_) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    drawn_ = false;
}

void ProgressDisplay::note(const std::string &line) {
    clear();
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
}

}  // namespace hushtone_runner
