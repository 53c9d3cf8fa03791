// Following the room, the audio thread's part: the ring's own audio counted
// towards the next noise estimate (in frames, so that a host running faster
// than real time asks at the same points of the ring), and the power of
// what the effect writes, which goes with each request to the guard against
// the ring hearing itself (noise/room_guard.h). Every field is the audio
// thread's alone; nothing here allocates, locks or does I/O.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace android {

// The power handed with a request is the mean square of the output (full
// scale 1.0, both channels) over about this much of the ring's audio before
// the buffer that asks: the newest blocks that fit, and the part of a block
// under way.
constexpr uint32_t HUSHTONE_POWER_WINDOW_MS = 1000;
constexpr uint32_t HUSHTONE_POWER_BLOCK_MS = 50;
constexpr uint32_t kPowerBlocks = HUSHTONE_POWER_WINDOW_MS / HUSHTONE_POWER_BLOCK_MS;

struct RoomFollowState {
    // Frames of the ring since the last request, and the setting they are
    // counted for (a new setting starts the count afresh).
    uint32_t framesCounted;
    int32_t countedFor;
    // The output's sums of squares: whole blocks (a ring, newest at
    // `newest`, `blocks` of them) and the block under way.
    double blockSum[kPowerBlocks];
    uint32_t blockFrames[kPowerBlocks];
    uint32_t newest;
    uint32_t blocks;
    double currentSum;
    uint32_t currentFrames;
};

// A ring begins: nothing counted, nothing measured.
void room_follow_reset(RoomFollowState *state);

// After a buffer of `frames` frames whose output is `out`: adds its power
// and counts its frames towards the next estimate, every `ms` milliseconds
// at `rate` (a counting rate). True when an estimate is due; `power` is
// then the output's mean square over about the second before this buffer.
bool room_follow_buffer(RoomFollowState *state, const int16_t *out, size_t frames, int32_t ms,
                        uint32_t rate, float *power);
bool room_follow_buffer(RoomFollowState *state, const float *out, size_t frames, int32_t ms,
                        uint32_t rate, float *power);

}  // namespace android
