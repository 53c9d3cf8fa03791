// Following the room, the audio thread's part (see the header).
#include "effect/room_follow.h"

#include "effect/level_ramp.h"

namespace android {

namespace {

constexpr size_t kChannels = 2;
constexpr float kFullScale16 = 32768.0f;

// The power pass runs on every buffer while the ring follows the room, so it
// is written to vectorise without reordering anything: independent lanes of
// single-precision sums over chunks short enough that their rounding stays
// far below what an estimate can tell, each chunk then added in double.
constexpr size_t kLanes = 16;
constexpr size_t kChunk = 256;

// 16-bit samples are summed as they are and scaled once, at the end.
inline float sample_value(int16_t sample) { return static_cast<float>(sample); }
inline float sample_value(float sample) { return sample; }
inline double full_scale_squared(const int16_t *) {
    return static_cast<double>(kFullScale16) * kFullScale16;
}
inline double full_scale_squared(const float *) { return 1.0; }

template <typename Sample>
double chunk_sum(const Sample *samples, size_t count) {
    float lanes[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (size_t j = 0; j < kLanes; ++j) {
            const float x = sample_value(samples[i + j]);
            lanes[j] += x * x;
        }
    }
    double sum = 0.0;
    for (size_t j = 0; j < kLanes; ++j) sum += lanes[j];
    for (; i < count; ++i) {
        const float x = sample_value(samples[i]);
        sum += static_cast<double>(x) * x;
    }
    return sum;
}

// The sum of squares of `count` samples, full scale 1.0.
template <typename Sample>
double sum_of_squares(const Sample *samples, size_t count) {
    double sum = 0.0;
    for (size_t at = 0; at < count; at += kChunk) {
        sum += chunk_sum(samples + at, count - at < kChunk ? count - at : kChunk);
    }
    return sum / full_scale_squared(samples);
}

// Adds a buffer to the block under way; a block as long as a block's time
// joins the ring of whole blocks.
void add_power(RoomFollowState *state, double sum, size_t frames, uint32_t rate) {
    state->currentSum += sum;
    state->currentFrames += static_cast<uint32_t>(frames);
    if (state->currentFrames < frames_in_ms(HUSHTONE_POWER_BLOCK_MS, rate)) return;
    state->newest = (state->newest + 1) % kPowerBlocks;
    state->blockSum[state->newest] = state->currentSum;
    state->blockFrames[state->newest] = state->currentFrames;
    if (state->blocks < kPowerBlocks) ++state->blocks;
    state->currentSum = 0;
    state->currentFrames = 0;
}

// The mean square over the block under way and the newest whole blocks
// that fit the window with it.
float window_power(const RoomFollowState &state, uint32_t rate) {
    const uint64_t window = frames_in_ms(HUSHTONE_POWER_WINDOW_MS, rate);
    double sum = state.currentSum;
    uint64_t frames = state.currentFrames;
    for (uint32_t k = 0; k < state.blocks; ++k) {
        const uint32_t at = (state.newest + kPowerBlocks - k) % kPowerBlocks;
        if (frames + state.blockFrames[at] > window && frames > 0) break;
        sum += state.blockSum[at];
        frames += state.blockFrames[at];
    }
    return frames > 0 ? static_cast<float>(sum / static_cast<double>(frames * kChannels)) : 0.0f;
}

// The power handed with a request is that of the ring's audio before the
// buffer that asks (its own output is still on its way to the speaker as
// the request goes out).
template <typename Sample>
bool count_buffer(RoomFollowState *state, const Sample *out, size_t frames, int32_t ms,
                  uint32_t rate, float *power) {
    const double sum = sum_of_squares(out, frames * kChannels);
    if (ms != state->countedFor) {
        state->countedFor = ms;
        state->framesCounted = 0;
    }
    const uint32_t every = frames_in_ms(static_cast<uint32_t>(ms), rate);
    const uint64_t counted = static_cast<uint64_t>(state->framesCounted) + frames;
    if (counted < every) {
        state->framesCounted = static_cast<uint32_t>(counted);
        add_power(state, sum, frames, rate);
        return false;
    }
    // The interval's rest carries over, so that buffers of any size ask
    // every interval on average; a buffer longer than an interval asks once.
    const uint64_t rest = counted - every;
    state->framesCounted = rest < every ? static_cast<uint32_t>(rest) : 0;
    *power = window_power(*state, rate);
    add_power(state, sum, frames, rate);
    return true;
}

}  // namespace

void room_follow_reset(RoomFollowState *state) { *state = RoomFollowState{}; }

bool room_follow_buffer(RoomFollowState *state, const int16_t *out, size_t frames, int32_t ms,
                        uint32_t rate, float *power) {
    return count_buffer(state, out, frames, ms, rate, power);
}

bool room_follow_buffer(RoomFollowState *state, const float *out, size_t frames, int32_t ms,
                        uint32_t rate, float *power) {
    return count_buffer(state, out, frames, ms, rate, power);
}

}  // namespace android
