// The ramps that carry a ring from one level to the next: the software gain
// frame by frame, the speaker helper's level buffer by buffer. Every change
// of the applied gain during a ring (a new level, or a set-parameter that
// rewrites the table entry in use) moves along a ramp; only a ring's first
// level, and the first buffer after the path changed, are applied at once.
//
// Shape: linear in gain, from the gain applied at the last frame to the new
// entry's gain. Length: HUSHTONE_RAMP_MS of audio at the configured rate, and
// longer where a step per frame would exceed HUSHTONE_RAMP_MAX_STEP, but never
// beyond HUSHTONE_RAMP_LONGEST_MS. The gains come from an untrusted client: a
// step too large to meet both bounds (above HUSHTONE_RAMP_MAX_STEP times the
// longest ramp's frames, 187.5 at 48 kHz, possible only with gains far
// outside a table's 0..1) takes the longest ramp and steps by more than 1/256
// a frame: the new gain is still reached in time, and the click bound gives
// way. A new target while a ramp runs starts a new ramp from the gain reached
// so far, never from the old target.
//
// Every field is the audio thread's alone.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace android {

// How long a change of level takes: the ramp's length in milliseconds of
// audio.
constexpr uint32_t HUSHTONE_RAMP_MS = 500;
// The most the gain may change between two successive frames.
constexpr float HUSHTONE_RAMP_MAX_STEP = 1.0f / 256.0f;
// The longest a ramp may take: the new gain is always reached within it.
constexpr uint32_t HUSHTONE_RAMP_LONGEST_MS = 1000;
// The rates frame counts are taken at: the configured rate within these
// bounds, so that a rate of 0 or a wild one can neither make a ramp 0
// frames long nor overflow a count.
constexpr uint32_t HUSHTONE_LOWEST_RATE = 8000;
constexpr uint32_t HUSHTONE_HIGHEST_RATE = 768000;

// framesLeft's value that asks for the next target to be taken at once.
constexpr uint32_t kRampSnap = UINT32_MAX;

// A ramp of the software gain or of the speaker helper's level: the same
// line, per frame for the gain, one value per buffer (the value at the
// buffer's last frame) for the helper.
struct LevelRampState {
    // The bits of the table's value the ramp last took as its target, as
    // read from the table (unsanitized): the per-buffer test compares bits
    // only.
    uint32_t targetBits;
    // Frames still to go, 0 when the value stands at the target, kRampSnap
    // when the next target is applied at once.
    uint32_t framesLeft;
    // The value reached at the last frame processed (sanitized).
    float applied;
    // The ramp under way, and how many of its frames are done.
    float from;
    float to;
    uint32_t length;
    uint32_t done;
};

inline uint32_t float_bits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The rate frame counts are taken at.
inline uint32_t counting_rate(uint32_t configuredRate) {
    if (configuredRate < HUSHTONE_LOWEST_RATE) return HUSHTONE_LOWEST_RATE;
    if (configuredRate > HUSHTONE_HIGHEST_RATE) return HUSHTONE_HIGHEST_RATE;
    return configuredRate;
}

// Frames in `ms` milliseconds at `rate` (a counting rate), at least 1.
inline uint32_t frames_in_ms(uint32_t ms, uint32_t rate) {
    const uint64_t frames = static_cast<uint64_t>(ms) * rate / 1000;
    return frames == 0 ? 1 : static_cast<uint32_t>(frames);
}

// The length of a gain ramp from `from` to `to` (both sanitized) at `rate`:
// HUSHTONE_RAMP_MS, or as many frames as keep each step within
// HUSHTONE_RAMP_MAX_STEP, at most HUSHTONE_RAMP_LONGEST_MS. Never 0.
uint32_t gain_ramp_length(float from, float to, uint32_t rate);

// The ramp takes its next target at once.
inline void ramp_snap(LevelRampState *ramp) { ramp->framesLeft = kRampSnap; }

// Whether a buffer whose table gain has the bits `gainBits` needs the ramp's
// slow path: a ramp under way or asked for, or a target other than the one
// the gain stands at.
inline bool gain_ramp_needed(const LevelRampState &ramp, uint32_t gainBits) {
    return ramp.framesLeft != 0 || gainBits != ramp.targetBits;
}

// A float speaker level the line can be drawn through: NaN as 0 (which the
// helper would get for it), infinities and beyond as a value past the int32
// range (which saturates the same way).
float sanitize_speaker_level(float level);

// The speaker helper's level for a buffer of `frames` frames whose table
// entry holds `speakerLevel`, moving the ramp on: the table's value itself
// when no ramp is under way, else the line's value at the buffer's last
// frame (the target once the ramp is done).
float speaker_ramp_level(LevelRampState *ramp, float speakerLevel, uint32_t frames,
                         uint32_t rate);

}  // namespace android
