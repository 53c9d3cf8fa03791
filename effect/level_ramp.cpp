// The ramps of a ring's level (see the header).
#include "effect/level_ramp.h"

#include <math.h>

namespace android {

namespace {

// Past the int32 range, so that the helper's saturation gives what the
// table's infinity would have given.
constexpr float kSpeakerLevelBound = 4.0e9f;

}  // namespace

uint32_t gain_ramp_length(float from, float to, uint32_t rate) {
    const uint32_t usual = frames_in_ms(HUSHTONE_RAMP_MS, rate);
    const uint32_t longest = frames_in_ms(HUSHTONE_RAMP_LONGEST_MS, rate);
    const double step = static_cast<double>(HUSHTONE_RAMP_MAX_STEP);
    // At 48 kHz, usual is 24000 frames and longest 48000: a change of 1 needs 256 and gets 24000,
    // 100 needs and gets 25600, 200 needs 51200 and gets 48000.
    const double needed = ceil(fabs(static_cast<double>(to) - static_cast<double>(from)) / step);
    if (needed <= usual) return usual;
    if (needed >= longest) return longest;
    return static_cast<uint32_t>(needed);
}

float sanitize_speaker_level(float level) {
    if (level != level) return 0.0f;
    if (level > kSpeakerLevelBound) return kSpeakerLevelBound;
    if (level < -kSpeakerLevelBound) return -kSpeakerLevelBound;
    return level;
}

float speaker_ramp_level(LevelRampState *ramp, float speakerLevel, uint32_t frames,
                         uint32_t rate) {
    const uint32_t bits = float_bits(speakerLevel);
    if (ramp->framesLeft == 0 && bits == ramp->targetBits) return speakerLevel;
    const float target = sanitize_speaker_level(speakerLevel);
    // Tested before the target comparison: with unchanged bits, kRampSnap would otherwise be
    // counted down as a very long ramp.
    if (ramp->framesLeft == kRampSnap) {
        ramp->targetBits = bits;
        ramp->framesLeft = 0;
        ramp->applied = target;
        return speakerLevel;
    }
    if (bits != ramp->targetBits) {
        ramp->targetBits = bits;
        ramp->from = ramp->applied;
        ramp->to = target;
        ramp->length = frames_in_ms(HUSHTONE_RAMP_MS, rate);
        ramp->done = 0;
        // Different bits can mean the same level, such as 0.0 and -0.0, or NaN taken as 0; no ramp
        // is then needed.
        ramp->framesLeft = target == ramp->applied ? 0 : ramp->length;
        if (ramp->framesLeft == 0) return speakerLevel;
    }
    // Capped so that framesLeft cannot wrap below 0; done + framesLeft stays equal to length.
    const uint32_t step = frames < ramp->framesLeft ? frames : ramp->framesLeft;
    ramp->done += step;
    ramp->framesLeft -= step;
    if (ramp->framesLeft == 0) {
        ramp->applied = ramp->to;
        return speakerLevel;
    }
    const double from = ramp->from;
    const double span = static_cast<double>(ramp->to) - from;
    // From 0 to 10 over 24000 frames, a first buffer of 480 frames gives 10 * 480 / 24000 = 0.2.
    ramp->applied = static_cast<float>(from + span * ramp->done / ramp->length);
    return ramp->applied;
}

}  // namespace android
