/*
 * Checks the public 16-bit sample functions against plain reference arithmetic, sample by sample.
 * The references work in double, where a sum of two samples or a sample times a float is exact,
 * and Clamp16 brings the outcome back to 16 bits. The buffer tests share Pattern for their input;
 * two of them place the data at an offset inside sentinel-filled storage, so that writes outside
 * the requested range show up. sanitize_gain is checked on its own, and ReferenceGain repeats its
 * limits independently.
 */
#include "effect/sample_ops.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <limits>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Counts around every likely vector width, and start offsets that break
// any alignment the buffer had.
const size_t kCounts[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 257};
const size_t kOffsets[] = {0, 1, 3};
constexpr int16_t kSentinel = 0x5A5A;
constexpr size_t kPad = 8;

std::vector<int16_t> Pattern(size_t n, uint32_t seed) {
    std::vector<int16_t> v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        // The state wraps modulo 2^32, and the upper half is used because the low bits of such a
        // generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        v[i] = static_cast<int16_t>(x >> 16);
        // Index 0 gives -32768, 11 gives 32767 and 22 gives -32768, so any nonempty pattern
        // contains an extreme.
        if (i % 11 == 0) v[i] = (i % 2) ? 32767 : -32768;  // extremes now and then
    }
    return v;
}

int16_t Clamp16(double v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// Reference gain: the product rounded once to single precision (a 16-bit
// sample times a float is exact in double), then truncated and saturated.
int16_t ReferenceGain(int16_t s, float gain) {
    // Only NaN differs from itself, so it is caught first; the comparisons after it would be false
    // for NaN and let it through.
    double g = gain != gain ? 0.0 : gain > 65535.0f ? 65535.0 : gain < -65535.0f ? -65535.0 : gain;
    float product = static_cast<float>(static_cast<double>(s) * g);
    return Clamp16(trunc(static_cast<double>(product)));
}

TEST(SampleOpsTest, AccumulateSaturatesAtEveryLengthAndOffset) {
    for (size_t offset : kOffsets) {
        for (size_t count : kCounts) {
            std::vector<int16_t> dst(count + offset + kPad, kSentinel);
            std::vector<int16_t> src = Pattern(count + offset, 17 + count);
            std::vector<int16_t> start = Pattern(count, 91 + count);
            for (size_t i = 0; i < count; ++i) dst[offset + i] = start[i];
            android::accumulate_saturate_i16(dst.data() + offset, src.data() + offset, count);
            for (size_t i = 0; i < offset; ++i) ASSERT_EQ(dst[i], kSentinel);
            for (size_t i = 0; i < count; ++i) {
                ASSERT_EQ(dst[offset + i], Clamp16(double(start[i]) + src[offset + i]))
                    << "count " << count << " offset " << offset << " sample " << i;
            }
            for (size_t i = offset + count; i < dst.size(); ++i) ASSERT_EQ(dst[i], kSentinel);
        }
    }
}

TEST(SampleOpsTest, AccumulateIntoItselfDoubles) {
    for (size_t count : kCounts) {
        std::vector<int16_t> v = Pattern(count, 5 + count);
        const std::vector<int16_t> start = v;
        android::accumulate_saturate_i16(v.data(), v.data(), count);
        // Sample 0 is -32768, so doubling saturates at each count above zero.
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(v[i], Clamp16(2.0 * start[i])) << i;
    }
}

TEST(SampleOpsTest, GainMatchesReferenceAtEveryLengthAndOffset) {
    // The last entry is the smallest subnormal; even times -32768 its magnitude is about 4.6e-41,
    // which truncates to 0.
    const float gains[] = {0.5f,     1.0f,  -1.0f, 2.0f,  0.3f, 1e-3f, 3.7f, -0.75f,
                           65535.0f, 1e30f, kInf,  -kInf, kNaN, -0.0f, 0.0f, 1.4e-45f};
    for (float gain : gains) {
        for (size_t offset : kOffsets) {
            for (size_t count : kCounts) {
                std::vector<int16_t> v(count + offset + kPad, kSentinel);
                const std::vector<int16_t> start = Pattern(count, 33 + count);
                for (size_t i = 0; i < count; ++i) v[offset + i] = start[i];
                android::apply_gain_i16(v.data() + offset, count, gain);
                for (size_t i = 0; i < offset; ++i) ASSERT_EQ(v[i], kSentinel);
                for (size_t i = 0; i < count; ++i) {
                    ASSERT_EQ(v[offset + i], ReferenceGain(start[i], gain))
                        << "gain " << gain << " count " << count << " sample " << start[i];
                }
                for (size_t i = offset + count; i < v.size(); ++i) ASSERT_EQ(v[i], kSentinel);
            }
        }
    }
}

struct SanitizeCase {
    float gain;
    float expected;
};

TEST(SampleOpsTest, SanitizeGain) {
    const SanitizeCase cases[] = {
        {kNaN, 0.0f},           {-kNaN, 0.0f},        {kInf, 65535.0f},
        {-kInf, -65535.0f},     {1e30f, 65535.0f},    {70000.0f, 65535.0f},
        {-70000.0f, -65535.0f}, {65535.0f, 65535.0f}, {0.5f, 0.5f},
        {-2.0f, -2.0f},         {0.0f, 0.0f}};
    // A NaN result would fail here, as it equals nothing, while 0.0 and -0.0 compare equal.
    for (const SanitizeCase &c : cases)
        EXPECT_EQ(android::sanitize_gain(c.gain), c.expected) << c.gain;
}

}  // namespace
