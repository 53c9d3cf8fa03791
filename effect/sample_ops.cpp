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

}  // namespace

const SampleKernels gSampleKernelsScalar = {"scalar",
                                            accumulate_scalar,
                                            gain_scalar,
                                            accumulate_gain_scalar,
                                            accumulate_f32_scalar,
                                            accumulate_gain_f32_scalar};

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
