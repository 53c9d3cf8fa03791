#include "host/runner/level_changes.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>

#include "host/runner/audio.h"

namespace hushtone_runner {

namespace {

// The gain a buffer's output shows is the table's within this (16-bit
// outputs are truncated products; a ramp's last buffer ends on the target).
bool at_gain(float measured, double gain) {
    return !std::isnan(measured) && fabs(static_cast<double>(measured) - gain) <= 0.002 * gain + 2e-4;
}

double db_of(double gain) { return gain > 0 ? 20.0 * log10(gain) : -INFINITY; }

std::string db_text(double gain) {
    char text[16];
    const double db = db_of(gain);
    if (std::isinf(db)) return "-inf";
    snprintf(text, sizeof(text), "%.1f", db);
    return text;
}

}  // namespace

std::vector<LevelChange> level_changes(const RunResult &r, const GainTable &table) {
    std::vector<LevelChange> changes;
    const size_t n = r.bufferLevels.size();
    const double bufferSeconds = static_cast<double>(r.bufferFrames) / kEffectRate;
    auto gain_of = [&](int level) {
        return level >= kMinLevel && level <= kMaxLevel ? static_cast<double>(table.at(level).gain) : 0.0;
    };
    for (size_t b = 0; b < n; ++b) {
        const int level = r.bufferLevels[b];
        if (b > 0 && level == r.bufferLevels[b - 1]) continue;
        LevelChange c;
        c.seconds = static_cast<double>(b) * bufferSeconds;
        c.from = b == 0 ? -1 : r.bufferLevels[b - 1];
        c.to = level;
        c.helper = b < r.bufferSpeakerLevels.size() && r.bufferSpeakerLevels[b] >= 0;
        c.gainTo = gain_of(level);
        c.gainFrom = c.from < 0 ? c.gainTo : gain_of(c.from);
        // The gain the output showed last, where the ring was audible.
        for (size_t k = b; k-- > 0 && c.from >= 0;) {
            if (!std::isnan(r.bufferGains[k])) {
                c.gainFrom = r.bufferGains[k];
                break;
            }
        }
        size_t next = b + 1;
        while (next < n && r.bufferLevels[next] == level) ++next;
        if (c.helper) {
            c.speakerTo = static_cast<int>(table.at(level).speakerLevel);
            c.speakerFrom = b > 0 ? r.bufferSpeakerLevels[b - 1] : c.speakerTo;
        }
        if (c.from >= 0) {
            // The ramp ends in the buffer that tells the helper the new
            // level; on the software path, after the last buffer whose output
            // shows another gain than the new one (buffers of silence show
            // none), once a later one shows the new gain.
            c.interrupted = true;
            size_t moving = b;   // one past the last buffer still on its way
            size_t arrived = b;  // the first buffer after it that shows the new gain
            for (size_t k = b; k < next; ++k) {
                if (c.helper) {
                    if (r.bufferSpeakerLevels[k] != c.speakerTo) continue;
                    moving = arrived = k + 1;
                    c.interrupted = false;
                    break;
                }
                if (std::isnan(r.bufferGains[k])) continue;
                if (!at_gain(r.bufferGains[k], c.gainTo)) {
                    moving = k + 1;
                    c.interrupted = true;
                } else if (c.interrupted) {
                    arrived = k;
                    c.interrupted = false;
                }
            }
            c.rampSeconds = static_cast<double>(moving - b) * bufferSeconds;
            c.rampSecondsAtMost = static_cast<double>(std::max(arrived, moving) - b) * bufferSeconds;
        }
        changes.push_back(c);
    }
    return changes;
}

std::string format_level_change(const LevelChange &c) {
    char text[256];
    std::string what;
    if (c.helper) {
        snprintf(text, sizeof(text), "speaker level %d", c.speakerTo);
        what = text;
        if (c.from >= 0) {
            snprintf(text, sizeof(text), "speaker level %d -> %d", c.speakerFrom, c.speakerTo);
            what = text;
        }
    } else if (c.from < 0) {
        snprintf(text, sizeof(text), "gain %.4f (%s dB)", c.gainTo, db_text(c.gainTo).c_str());
        what = text;
    } else {
        snprintf(text, sizeof(text), "gain %.4f -> %.4f (%s -> %s dB)", c.gainFrom, c.gainTo,
                 db_text(c.gainFrom).c_str(), db_text(c.gainTo).c_str());
        what = text;
    }
    std::string how;
    if (c.from < 0) {
        how = "at once";
    } else if (c.interrupted) {
        how = "ramp cut short by the next change";
    } else if (c.rampSecondsAtMost > c.rampSeconds + 1e-9) {
        snprintf(text, sizeof(text), "ramp %.2f to %.2f s (the ringtone is silent as it ends)", c.rampSeconds,
                 c.rampSecondsAtMost);
        how = text;
    } else {
        snprintf(text, sizeof(text), "ramp %.2f s", c.rampSeconds);
        how = text;
    }
    if (c.from < 0) {
        snprintf(text, sizeof(text), "%7.2f s  %d, %s, %s", c.seconds, c.to, what.c_str(), how.c_str());
    } else {
        snprintf(text, sizeof(text), "%7.2f s  %d -> %d, %s, %s", c.seconds, c.from, c.to, what.c_str(),
                 how.c_str());
    }
    return text;
}

}  // namespace hushtone_runner
