// Audio buffers the runner passes between its stages.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace hushtone_runner {

// The effect's fixed format: 48 kHz, interleaved stereo, signed 16-bit.
constexpr int kEffectRate = 48000;
constexpr int kEffectChannels = 2;

// Decoded audio as read from a file: interleaved floats, full scale +-1.
struct FloatAudio {
    std::vector<float> samples;
    int channels = 0;
    int rate = 0;
    size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// Audio in the effect's format.
struct Pcm16Stereo {
    std::vector<int16_t> samples;  // 2 per frame
    size_t frames() const { return samples.size() / 2; }
};

}  // namespace hushtone_runner
