// The scalar variant (the loops of sample_ops_scalar.h, the definition every
// SIMD variant matches) and the choice of the variant the audio path runs.
#include "effect/sample_ops.h"
#include "effect/sample_ops_scalar.h"

#include <string.h>

#include <atomic>

#if defined(HUSHTONE_SAMPLE_OPS_ARM) && defined(__arm__)
#include <sys/auxv.h>
#endif

namespace android {

namespace {

#if defined(HUSHTONE_SAMPLE_OPS_ARM) && defined(__arm__)
// Bit of the kernel's AT_HWCAP word for NEON on 32-bit ARM.
constexpr unsigned long kHwcapNeon = 1UL << 12;
#endif

// Variants this CPU runs, scalar first, the preferred one last.
struct VariantList {
    const SampleKernels *items[3];
    size_t count;
};

VariantList runnable_variants() {
    VariantList list = {{&gSampleKernelsScalar, nullptr, nullptr}, 1};
#if defined(HUSHTONE_SAMPLE_OPS_X86)
    list.items[list.count++] = &gSampleKernelsSse2;
    __builtin_cpu_init();
    // Also checks that the system saves the wide registers.
    if (__builtin_cpu_supports("avx2")) list.items[list.count++] = &gSampleKernelsAvx2;
#elif defined(HUSHTONE_SAMPLE_OPS_ARM) && defined(__arm__)
    // The 32-bit ARM baseline has no NEON; the kernel says whether this CPU does.
    if ((getauxval(AT_HWCAP) & kHwcapNeon) != 0) list.items[list.count++] = &gSampleKernelsNeon;
#elif defined(HUSHTONE_SAMPLE_OPS_ARM)
    list.items[list.count++] = &gSampleKernelsNeon;  // part of the 64-bit ARM baseline
#endif
    return list;
}

const SampleKernels *default_variant() {
    const VariantList list = runnable_variants();
    return list.items[list.count - 1];
}

// Chosen on first use. Every candidate is a constant object, so a relaxed
// load of the pointer suffices; racing first uses store the same value.
std::atomic<const SampleKernels *> gActive{nullptr};

__attribute__((noinline)) const SampleKernels *choose_first() {
    const SampleKernels *expected = nullptr;
    const SampleKernels *chosen = default_variant();
    // A selection made meanwhile wins over the default.
    if (gActive.compare_exchange_strong(expected, chosen, std::memory_order_relaxed)) return chosen;
    return expected;
}

inline const SampleKernels *active() {
    const SampleKernels *kernels = gActive.load(std::memory_order_relaxed);
    return kernels != nullptr ? kernels : choose_first();
}

inline float sanitize(float gain) {
    if (gain != gain) return 0.0f;  // NaN
    if (gain > HUSHTONE_MAX_GAIN) return HUSHTONE_MAX_GAIN;
    if (gain < -HUSHTONE_MAX_GAIN) return -HUSHTONE_MAX_GAIN;
    return gain;
}

constexpr size_t kChannels = 2;

// The per-frame gains of a ramp, from ramp frame `first` + 1 on. The step is
// worked out once, in double; each frame's gain is from + step * i, so the
// gains never drift from the line however long the ramp, and only the last
// frame is taken as `to` itself.
class RampGains {
public:
    RampGains(const GainRamp &ramp, uint32_t first)
        : from_(ramp.from),
          step_((static_cast<double>(ramp.to) - static_cast<double>(ramp.from)) /
                static_cast<double>(ramp.length)),
          to_(ramp.to),
          length_(ramp.length),
          first_(first) {}
    // The gain of run frame k (ramp frame first + k + 1).
    float at(size_t k) const {
        const uint64_t i = static_cast<uint64_t>(first_) + k + 1;
        if (i >= length_) return to_;
        return static_cast<float>(from_ + step_ * static_cast<double>(i));
    }

private:
    double from_;
    double step_;
    float to_;
    uint64_t length_;
    uint32_t first_;
};

// Frame k of a 16-bit run: both samples, the sum saturated, then the gain.
inline void mix_frame_gain_i16(int16_t *dst, const int16_t *src, size_t k, float gain) {
    for (size_t c = 0; c < kChannels; ++c) {
        const size_t i = k * kChannels + c;
        dst[i] = scale16(clamp16(static_cast<int32_t>(dst[i]) + static_cast<int32_t>(src[i])), gain);
    }
}

inline void mix_frame_gain_f32(float *dst, const float *src, size_t k, float gain) {
    for (size_t c = 0; c < kChannels; ++c) {
        const size_t i = k * kChannels + c;
        dst[i] = mix_gain_f32(dst[i], src[i], gain);
    }
}

}  // namespace

float gain_ramp_at(const GainRamp &ramp, uint32_t i) {
    if (i == 0) return ramp.from;
    if (ramp.length <= 1 || i >= ramp.length) return ramp.to;
    return RampGains(ramp, i - 1).at(0);
}

// In index order, as accumulate_gain_scalar: a src that trails dst is not
// allowed (processing copies such an input first).
void accumulate_gain_ramp_i16_scalar(int16_t *dst, const int16_t *src, size_t frames,
                                     const GainRamp &ramp, uint32_t first) {
    const RampGains gains(ramp, first);
    for (size_t k = 0; k < frames; ++k) mix_frame_gain_i16(dst, src, k, gains.at(k));
}

// Every input sample read before its place is written: a src that trails
// dst goes from the end.
void accumulate_gain_ramp_f32_scalar(float *dst, const float *src, size_t frames,
                                     const GainRamp &ramp, uint32_t first) {
    const RampGains gains(ramp, first);
    if (src_trails_dst(dst, src, frames * kChannels)) {
        for (size_t k = frames; k-- > 0;) mix_frame_gain_f32(dst, src, k, gains.at(k));
    } else {
        for (size_t k = 0; k < frames; ++k) mix_frame_gain_f32(dst, src, k, gains.at(k));
    }
}

const SampleKernels gSampleKernelsScalar = {"scalar",
                                            accumulate_scalar,
                                            gain_scalar,
                                            accumulate_gain_scalar,
                                            accumulate_f32_scalar,
                                            accumulate_gain_f32_scalar,
                                            accumulate_gain_ramp_i16_scalar,
                                            accumulate_gain_ramp_f32_scalar};

float sanitize_gain(float gain) { return sanitize(gain); }

void accumulate_saturate_i16(int16_t *dst, const int16_t *src, size_t count) {
    active()->accumulate(dst, src, count);
}

void apply_gain_i16(int16_t *samples, size_t count, float gain) {
    active()->gain(samples, count, sanitize(gain));
}

void accumulate_saturate_gain_i16(int16_t *dst, const int16_t *src, size_t count, float gain) {
    active()->accumulateGain(dst, src, count, sanitize(gain));
}

void accumulate_f32(float *dst, const float *src, size_t count) {
    active()->accumulateF32(dst, src, count);
}

void accumulate_gain_f32(float *dst, const float *src, size_t count, float gain) {
    active()->accumulateGainF32(dst, src, count, sanitize(gain));
}

void accumulate_saturate_gain_ramp_i16(int16_t *dst, const int16_t *src, size_t frames,
                                       const GainRamp &ramp, uint32_t first) {
    active()->accumulateGainRamp(dst, src, frames, ramp, first);
}

void accumulate_gain_ramp_f32(float *dst, const float *src, size_t frames, const GainRamp &ramp,
                              uint32_t first) {
    active()->accumulateGainRampF32(dst, src, frames, ramp, first);
}

void accumulate_saturate_scaled_i16(int16_t *dst, const int16_t *src, size_t frames, float left,
                                    float right) {
    const float gains[kChannels] = {sanitize(left), sanitize(right)};
    for (size_t k = 0; k < frames; ++k) {
        for (size_t c = 0; c < kChannels; ++c) {
            const size_t i = k * kChannels + c;
            dst[i] = clamp16(static_cast<int32_t>(dst[i]) +
                             static_cast<int32_t>(scale16(src[i], gains[c])));
        }
    }
}

void accumulate_scaled_f32(float *dst, const float *src, size_t frames, float left, float right) {
    const float gains[kChannels] = {sanitize(left), sanitize(right)};
    const size_t count = frames * kChannels;
    if (src_trails_dst(dst, src, count)) {
        for (size_t i = count; i-- > 0;) dst[i] = dst[i] + src[i] * gains[i % kChannels];
    } else {
        for (size_t i = 0; i < count; ++i) dst[i] = dst[i] + src[i] * gains[i % kChannels];
    }
}

size_t sample_kernels_count() { return runnable_variants().count; }

const SampleKernels *sample_kernels_at(size_t index) {
    const VariantList list = runnable_variants();
    return index < list.count ? list.items[index] : nullptr;
}

const SampleKernels *sample_kernels_active() { return active(); }

bool sample_kernels_select(const char *name) {
    if (name == nullptr) {
        gActive.store(default_variant(), std::memory_order_relaxed);
        return true;
    }
    const VariantList list = runnable_variants();
    for (size_t i = 0; i < list.count; ++i) {
        if (strcmp(list.items[i]->name, name) == 0) {
            gActive.store(list.items[i], std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

}  // namespace android
