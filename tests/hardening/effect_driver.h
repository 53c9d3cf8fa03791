// Drives one effect instance the way the framework does: through the library
// record's entry points and the interface table, with real command and
// buffer layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "effect/EffectHushtone.h"

namespace hushtone_hardening {

// Level L plays at gain (L - 19) / 64, so an output sample shows which
// level was applied.
float GainForLevel(int32_t level);

class EffectDriver {
public:
    EffectDriver();   // EffectCreate, then every gain entry set
    ~EffectDriver();  // EffectRelease, if not yet released
    EffectDriver(const EffectDriver &) = delete;
    EffectDriver &operator=(const EffectDriver &) = delete;

    bool created() const { return handle_ != nullptr; }
    android::EffectHushtoneContext *context() const {
        return reinterpret_cast<android::EffectHushtoneContext *>(handle_);
    }
    int32_t Enable();
    int32_t Disable();
    // One buffer of `frames` frames of the sample value 6400 into a zeroed
    // output. Returns the status; *level gets the level processing applied
    // (the read-only parameter), *sample the first output sample.
    int32_t Process(size_t frames, int32_t *level, int16_t *sample);
    int32_t Release();

private:
    int32_t Command(uint32_t code, std::vector<uint8_t> data, uint32_t replySize,
                    std::vector<uint8_t> *reply);
    effect_handle_t handle_ = nullptr;
    std::vector<int16_t> in_;
    std::vector<int16_t> out_;
};

// The output sample for an input of 6400 at a level.
int16_t ExpectedSample(int32_t level);

}  // namespace hushtone_hardening
