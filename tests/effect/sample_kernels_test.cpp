// Every kernel variant this CPU runs against a literal reference: all 16-bit
// extremes, every length up to 67 at every alignment, overlapping buffers,
// and gains where single-precision rounding, truncation or saturation decide;
// for float, zeros of both signs, subnormals, infinities, NaN and sums and
// products at the edges of the normal range.
#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "effect/sample_ops.h"
#include "tests/effect/context_fixture.h"

namespace {

using android::SampleKernels;

// Fills the room around the data in Guarded; a guard sample that no longer holds this value was
// written by the kernel.
constexpr int16_t kSentinel = 0x5A5A;
// 67 is four times 16 plus 3, so the lengths from 0 up cover several whole vectors of 8 or 16
// samples with every possible remainder.
constexpr size_t kMaxLength = 67;
constexpr size_t kMaxOffset = 16;  // samples: every position within 32 bytes
// Guard elements after the data: 32 bytes of 16-bit samples or 64 bytes of floats. A 32-byte store
// that starts right at the end of the data still lands in the guard, where it is seen, and not
// past the allocation.
constexpr size_t kPad = 16;

// ---- reference -------------------------------------------------------------

int16_t RefClamp(int64_t v) {
    // The clamp has to come before the narrowing: 20000 + 20000 = 40000 becomes 32767 here, while
    // a bare cast would wrap it to -25536.
    return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

int16_t RefAdd(int16_t a, int16_t b) { return RefClamp(int64_t{a} + b); }

// The product of a 16-bit sample and a float is exact in double; rounding it
// to float gives the single-precision product. Then toward zero, saturated.
int16_t RefScale(int16_t s, float gain) {
    // 16 bits times 24 bits fit well inside the 53 of a double. The rounding to float must come
    // before the truncation, as it can decide the result: 10 * 0.7f is exactly 6.99999988, which
    // rounds to 7.0f and gives 7, where truncating the exact product would give 6.
    const float product = static_cast<float>(static_cast<double>(s) * static_cast<double>(gain));
    const double t = trunc(static_cast<double>(product));
    // Saturated while still a double, because converting a value outside the range of int16_t is
    // undefined. The gain must not be NaN, which would pass both comparisons and reach the cast.
    return static_cast<int16_t>(t > 32767 ? 32767 : t < -32768 ? -32768 : t);
}

// ---- data ------------------------------------------------------------------

// Random samples with the extremes and their neighbours mixed in.
std::vector<int16_t> Samples(size_t n, uint32_t seed) {
    // The values around 16384 sit where doubling a sample meets the limits: 16384 + 16384 = 32768
    // saturates to 32767, while -16384 + -16384 = -32768 just fits.
    static const int16_t kEdges[] = {-32768, -32767, -16385, -16384, -2,    -1,   0,
                                     1,      2,      16383,  16384,  32766, 32767};
    // The standard fixes the sequence of mt19937 for a seed, so the same length and seed give the
    // same samples in every run and a failure can be repeated.
    std::mt19937 rng(seed);
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        if (rng() % 3 == 0) {
            v[i] = kEdges[rng() % (sizeof(kEdges) / sizeof(kEdges[0]))];
        } else {
            // Keeps the low 16 bits of a 32-bit draw, so any sample value can come up.
            v[i] = static_cast<int16_t>(rng());
        }
    }
    return v;
}

// Copies the pattern instead of converting the number: FromBits(1) is the smallest subnormal, not
// 1.0f.
float FromBits(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

// Gains after sanitize_gain: the values the kernels are given.
std::vector<float> Gains() {
    // Several entries sit where truncation decides. With a gain of 2^-15 only the sample -32768
    // survives, as exactly -1, since 32767 gives 0.99997 and so 0; with 1.5 * 2^-16 even -32768
    // gives -0.75, and every sample becomes 0.
    std::vector<float> gains = {0.0f,
                                -0.0f,
                                1.0f,
                                -1.0f,
                                0.5f,
                                -0.5f,
                                2.0f,
                                0.1f,
                                1.0f / 3.0f,
                                0.70710677f,
                                0.99999994f,  // just below 1
                                1.0000001f,   // just above 1
                                3.7f,
                                -0.75f,
                                65535.0f,
                                -65535.0f,
                                ldexpf(1.0f, -110),
                                ldexpf(1.0f, -111),
                                ldexpf(1.0f, -126),
                                ldexpf(1.0f, -15),
                                ldexpf(1.0f, -16) * 1.5f,
                                FromBits(1),           // smallest subnormal
                                FromBits(0x007FFFFF),  // largest subnormal
                                FromBits(0x80000001)};
    // A fixed seed, so that each call returns the same list; the tests call this afresh and pick
    // gains by index.
    std::mt19937 rng(99);
    for (int i = 0; i < 24; ++i) {
        // Any exponent the sanitized range holds, either sign.
        const float g = ldexpf(static_cast<float>(rng() % 1000000) / 1000000.0f,
                               static_cast<int>(rng() % 30) - 20);
        // The fraction is at most 1 and the scale runs from 2^-20 to 2^9, so these gains stay
        // below 512 in size. The large ones, up to 65535, come from the fixed list above.
        gains.push_back(android::sanitize_gain(rng() % 2 ? g : -g));
    }
    return gains;
}

// ---- fixture ---------------------------------------------------------------

class SampleKernelsTest : public ::testing::TestWithParam<size_t> {
protected:
    // The parameter is an index into the table of variants. It must be below
    // sample_kernels_count(), as the instantiation ensures, because the lookup gives null at the
    // count. The tests call the variant's own functions, whichever variant is selected for the
    // public ones.
    const SampleKernels &Kernels() const { return *android::sample_kernels_at(GetParam()); }
};

// Puts the variant's name into the test's name, so a failure tells which one broke. gtest needs
// these names to be unique and made of letters, digits and underscores.
std::string VariantName(const ::testing::TestParamInfo<size_t> &info) {
    return android::sample_kernels_at(info.param)->name;
}

// A buffer with `offset` sentinel samples before the data and kPad after.
struct Guarded {
    // The whole store starts as sentinels and the data is copied over the middle: an offset of 3
    // and 5 samples make 3 + 5 + 16 = 24 elements, with the data at 3 to 7.
    Guarded(const std::vector<int16_t> &data, size_t offset)
        : offset_(offset), count_(data.size()), store_(offset + data.size() + kPad, kSentinel) {
        // The data() of an empty vector may be null, which memcpy must not be given even for zero
        // bytes.
        if (!data.empty()) memcpy(&store_[offset], data.data(), data.size() * sizeof(int16_t));
    }
    // With no data this points at the first guard sample after it, so a call of length 0 that
    // writes there shows up in GuardsIntact.
    int16_t *data() { return store_.data() + offset_; }
    // True when nothing outside the data changed.
    bool GuardsIntact() const {
        for (size_t i = 0; i < offset_; ++i)
            if (store_[i] != kSentinel) return false;
        for (size_t i = offset_ + count_; i < store_.size(); ++i)
            if (store_[i] != kSentinel) return false;
        return true;
    }
    // Both count samples, not bytes; the data is the run from offset_ up to, but not including,
    // offset_ + count_.
    size_t offset_, count_;
    std::vector<int16_t> store_;
};

// ---- tests -----------------------------------------------------------------

TEST_P(SampleKernelsTest, AccumulateEveryLengthAndAlignment) {
    // Length 0 is included: the kernel must then return without touching the buffers.
    for (size_t length = 0; length <= kMaxLength; ++length) {
        for (size_t dOff = 0; dOff < kMaxOffset; ++dOff) {
            // 5 has no factor in common with 16, so for one length the 16 destination offsets meet
            // 16 different source offsets. Length 10 with dOff 3 gives 25 % 16 = 9.
            const size_t sOff = (dOff * 5 + length) % kMaxOffset;  // varied relative alignment
            // The factors 31 here and 17 below exceed the largest offset, 15, so no two pairs of
            // length and offset share a seed within either series.
            const std::vector<int16_t> a = Samples(length, 1000 + length * 31 + dOff);
            const std::vector<int16_t> b = Samples(length, 2000 + length * 17 + dOff);
            Guarded dst(a, dOff), src(b, sOff);
            // The sum replaces the destination, so the reference below works from a and b, which
            // the kernel never sees.
            Kernels().accumulate(dst.data(), src.data(), length);
            for (size_t i = 0; i < length; ++i) {
                ASSERT_EQ(dst.data()[i], RefAdd(a[i], b[i]))
                    << "length " << length << " offset " << dOff << " sample " << i;
            }
            ASSERT_TRUE(dst.GuardsIntact()) << "length " << length << " offset " << dOff;
            ASSERT_TRUE(src.GuardsIntact());
            for (size_t i = 0; i < length; ++i) ASSERT_EQ(src.data()[i], b[i]) << "source kept";
        }
    }
}

TEST_P(SampleKernelsTest, AccumulateEveryPairOfExtremes) {
    // Every 16-bit value against a spread of partners, extremes included.
    const int16_t partners[] = {-32768, -32767, -16384, -1, 0, 1, 16384, 32766, 32767, 12345};
    std::vector<int16_t> all(65536);
    // The subtraction is unsigned and wraps for i below 32768, but the cast keeps the low 16 bits:
    // index 0 gives -32768 and index 65535 gives 32767.
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int16_t>(i - 32768);
    for (int16_t p : partners) {
        // Copied anew for each partner, since the kernel overwrites its destination with the sums.
        std::vector<int16_t> dst = all;
        std::vector<int16_t> src(all.size(), p);
        Kernels().accumulate(dst.data(), src.data(), dst.size());
        for (size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(dst[i], RefAdd(all[i], p)) << all[i] << " + " << p;
    }
}

TEST_P(SampleKernelsTest, GainEverySampleValue) {
    std::vector<int16_t> all(65536);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int16_t>(i - 32768);
    for (float gain : Gains()) {
        std::vector<int16_t> v = all;
        // Works in place on a fresh copy, so that v[i] can be held against the untouched all[i].
        Kernels().gain(v.data(), v.size(), gain);
        for (size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(v[i], RefScale(all[i], gain)) << all[i] << " * " << gain;

        // The fused kernel: accumulating zeros leaves only the gain.
        std::vector<int16_t> w = all;
        const std::vector<int16_t> zeros(all.size(), 0);
        Kernels().accumulateGain(w.data(), zeros.data(), w.size(), gain);
        // v has just been checked against the reference sample by sample, so being equal to it
        // checks the fused kernel too.
        ASSERT_EQ(w, v) << "gain " << gain;
    }
}

TEST_P(SampleKernelsTest, GainAndFusedEveryLengthAndAlignment) {
    const std::vector<float> gains = Gains();
    for (size_t length = 0; length <= kMaxLength; ++length) {
        for (size_t off = 0; off < kMaxOffset; ++off) {
            // The index runs on across both loops, so neighbouring rounds take neighbouring gains
            // and the list is gone through many times. Length 3 with offset 5 takes entry 53 % 48
            // = 5, which is -0.5f.
            const float gain = gains[(length * kMaxOffset + off) % gains.size()];
            const std::vector<int16_t> a = Samples(length, 3000 + length * 7 + off);
            const std::vector<int16_t> b = Samples(length, 4000 + length * 11 + off);

            Guarded scaled(a, off);
            Kernels().gain(scaled.data(), length, gain);
            // The source starts three samples further into its store than the destination,
            // wrapping at 16, so the two offsets differ in each round.
            Guarded fused(a, off), src(b, (off + 3) % kMaxOffset);
            Kernels().accumulateGain(fused.data(), src.data(), length, gain);
            for (size_t i = 0; i < length; ++i) {
                ASSERT_EQ(scaled.data()[i], RefScale(a[i], gain))
                    << "length " << length << " offset " << off << " gain " << gain;
                // The sum saturates before the gain is applied: 30000 + 10000 becomes 32767, and
                // half of that is 16383, not 20000.
                ASSERT_EQ(fused.data()[i], RefScale(RefAdd(a[i], b[i]), gain))
                    << "length " << length << " offset " << off << " gain " << gain;
            }
            ASSERT_TRUE(scaled.GuardsIntact()) << "length " << length << " offset " << off;
            ASSERT_TRUE(fused.GuardsIntact()) << "length " << length << " offset " << off;
        }
    }
}

// Source and destination in one buffer, the source `shift` samples after
// (positive) or before (negative) the destination: the result is that of the
// loop in index order.
TEST_P(SampleKernelsTest, OverlappingBuffersGiveTheIndexOrderResult) {
    // The shifts lie at and on both sides of 8 and 16 samples, where whole vectors begin or stop
    // overlapping. With a positive shift the loop reads samples it has not written yet; with a
    // negative one, once i reaches the shift's size, it reads its own results.
    const int shifts[] = {0, 1, 2, 7, 8, 9, 16, 17, 33, -1, -2, -7, -8, -9, -16, -17, -33};
    const size_t lengths[] = {1, 8, 15, 16, 31, 32, 33, 64, 67, 200};
    const float gain = 0.70710677f;
    for (int shift : shifts) {
        for (size_t length : lengths) {
            // 40 samples of room on either side of the destination, more than the largest shift of
            // 33: the source starts at 7 at the earliest and ends 7 samples before the end of the
            // buffer at the latest.
            const size_t span = length + 80;
            const std::vector<int16_t> start = Samples(span, 5000 + length + shift);
            const size_t dstAt = 40;
            const size_t srcAt = static_cast<size_t>(static_cast<int>(dstAt) + shift);

            std::vector<int16_t> expAcc = start, expFused = start;
            for (size_t i = 0; i < length; ++i) {
                // Reads and writes the same buffer, so results feed later sums. With shift -1 and
                // the samples 1, 2, 3, the destination starting at the 2, it writes 2 + 1 = 3 and
                // then 3 + 3 = 6.
                expAcc[dstAt + i] = RefAdd(expAcc[dstAt + i], expAcc[srcAt + i]);
                expFused[dstAt + i] =
                    RefScale(RefAdd(expFused[dstAt + i], expFused[srcAt + i]), gain);
            }
            std::vector<int16_t> acc = start, fused = start;
            Kernels().accumulate(&acc[dstAt], &acc[srcAt], length);
            Kernels().accumulateGain(&fused[dstAt], &fused[srcAt], length, gain);
            // Compares the whole span, so a write outside the destination fails as well as a wrong
            // sum.
            ASSERT_EQ(acc, expAcc) << "shift " << shift << " length " << length;
            ASSERT_EQ(fused, expFused) << "shift " << shift << " length " << length;
        }
    }
}

TEST_P(SampleKernelsTest, RandomBuffersAndGains) {
    // The seed takes in the variant's index: variants get different data, but each gets the same
    // data in every run.
    std::mt19937 rng(GetParam() + 7);
    for (int round = 0; round < 200; ++round) {
        const size_t length = rng() % 2000;
        const size_t off = rng() % kMaxOffset;
        // A fraction from -1 to 1 scaled by 2^-12 to 2^11. It goes through sanitize_gain because
        // the kernels are called directly here, without the public functions that clean the gain.
        const float gain = android::sanitize_gain(
            ldexpf(static_cast<float>(static_cast<int32_t>(rng())) / 2147483648.0f,
                   static_cast<int>(rng() % 24) - 12));
        const std::vector<int16_t> a = Samples(length, rng());
        const std::vector<int16_t> b = Samples(length, rng());
        Guarded dst(a, off);
        Kernels().accumulateGain(dst.data(), b.data(), length, gain);
        for (size_t i = 0; i < length; ++i)
            ASSERT_EQ(dst.data()[i], RefScale(RefAdd(a[i], b[i]), gain))
                << "round " << round << " gain " << gain << " sample " << i;
        ASSERT_TRUE(dst.GuardsIntact());
    }
}

// ---- 32-bit float ----------------------------------------------------------

// The scalar definition through double: a sum or product of two floats is
// exact there, and rounding it to float once gives the float operation's
// result (double has more than twice float's precision, so rounding twice
// changes nothing).
float RefMixF(float out, float in) {
    return static_cast<float>(static_cast<double>(out) + static_cast<double>(in));
}

// The sum is rounded to float before the gain, so there are two roundings, and an overflow in the
// sum stays: the largest float added to itself is infinity, and a gain of 0.5 does not bring it
// back, as it would if the sum were kept in double.
float RefMixGainF(float out, float in, float gain) {
    return static_cast<float>(static_cast<double>(RefMixF(out, in)) * static_cast<double>(gain));
}

// Lets a comparison see what == hides: 0.0f and -0.0f are equal as floats but differ in their sign
// bit.
uint32_t Bits(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// The same bits, or both a NaN (whose payload is the hardware's).
bool SameFloat(float a, float b) { return (a != a && b != b) || Bits(a) == Bits(b); }

std::string Describe(float f) {
    // The longest text, such as -1.17549435e-38 with its bits, takes under 30 characters. Nine
    // significant digits are enough to tell any two finite floats apart.
    char text[48];
    snprintf(text, sizeof(text), "%.9g (0x%08x)", static_cast<double>(f), Bits(f));
    return text;
}

// Values where the hardware could part from the definition: zeros of both
// signs, subnormals and the normals just above them, the range's ends,
// infinities, NaN; and a full-scale peak that a float mix may exceed.
std::vector<float> SpecialFloats() {
    // The values matter as pairs too. 2^127 added to itself overflows to infinity, infinity and
    // its negative make a NaN, and 2^-125 with -1.25 * 2^-126 leaves 0.75 * 2^-126, a subnormal
    // made from two normal inputs.
    const float kInf = std::numeric_limits<float>::infinity();
    return {0.0f,
            -0.0f,
            1.0f,
            -1.0f,
            1.8f,
            -0.9f,
            std::numeric_limits<float>::max(),
            -std::numeric_limits<float>::max(),
            kInf,
            -kInf,
            std::numeric_limits<float>::quiet_NaN(),
            -std::numeric_limits<float>::quiet_NaN(),
            FromBits(0x7F800001),  // a signalling NaN
            std::numeric_limits<float>::min(),
            -std::numeric_limits<float>::min(),
            FromBits(1),
            FromBits(0x80000001),
            FromBits(0x007FFFFF),
            FromBits(0x00400000),
            ldexpf(1.0f, -101),
            ldexpf(-1.0f, -101),
            ldexpf(1.0f, -102),
            ldexpf(-1.0f, -102),  // a subnormal of the other sign moves it down a step
            ldexpf(1.5f, -102),
            ldexpf(1.0f, -103),
            ldexpf(1.0f, -125),
            ldexpf(-1.25f, -126),
            ldexpf(1.0f, 127)};
}

// Mostly samples in a float mix's range, with specials, tiny values
// (subnormal and just normal, either sign) and any bit pattern mixed in.
std::vector<float> FloatSamples(size_t n, uint32_t seed) {
    // Built once, on the first call, and shared by the later ones.
    static const std::vector<float> kSpecials = SpecialFloats();
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Of ten kinds, five are ordinary samples from -2 to 2, two are specials, two are tiny
        // values and one is any bit pattern.
        const uint32_t kind = rng() % 10;
        const float unit = static_cast<float>(rng() % 1000001) / 1000000.0f;
        if (kind < 5) {
            v[i] = (unit * 4.0f - 2.0f);
        } else if (kind < 7) {
            v[i] = kSpecials[rng() % kSpecials.size()];
        } else if (kind < 9) {
            // The exponent runs from -100 to -149 and normal floats end at 2^-126, so both normal
            // and subnormal values come up; 2^-149 is the smallest subnormal.
            const float tiny = ldexpf(1.0f + unit, -static_cast<int>(100 + rng() % 50));
            v[i] = rng() % 2 ? tiny : -tiny;
        } else {
            // Can be a NaN or an infinity, so results made from these samples have to be compared
            // with SameFloat and not with ==.
            v[i] = FromBits(static_cast<uint32_t>(rng()));
        }
    }
    return v;
}

// A run of floats with `offset` sentinels before it and kPad after.
struct GuardedFloats {
    // The quiet bit of this NaN is clear, while IEEE arithmetic delivers quiet NaNs, so a computed
    // result cannot be taken for an untouched guard.
    static constexpr uint32_t kSentinelBits = 0x7FA5A5A5;  // a NaN no kernel makes
    GuardedFloats(const std::vector<float> &data, size_t offset)
        : offset_(offset), count_(data.size()), store_(offset + data.size() + kPad, Sentinel()) {
        // Copies bytes, so the payload of a NaN and the sign of a zero arrive as they are in data.
        // The check for empty data keeps a null pointer away from memcpy.
        if (!data.empty()) memcpy(&store_[offset], data.data(), data.size() * sizeof(float));
    }
    static float Sentinel() { return FromBits(kSentinelBits); }
    float *data() { return store_.data() + offset_; }
    bool GuardsIntact() const {
        for (size_t i = 0; i < store_.size(); ++i) {
            if (i >= offset_ && i < offset_ + count_) continue;
            // Compared as bits because the sentinel is a NaN, which is unequal to itself: a float
            // comparison would call every guard changed.
            if (Bits(store_[i]) != kSentinelBits) return false;
        }
        return true;
    }
    size_t offset_, count_;
    std::vector<float> store_;
};

constexpr size_t kMaxFloatOffset = 8;  // floats: every 4-byte position within 32 bytes

TEST_P(SampleKernelsTest, FloatAccumulateEveryLengthAndAlignment) {
    for (size_t length = 0; length <= kMaxLength; ++length) {
        for (size_t dOff = 0; dOff < kMaxFloatOffset; ++dOff) {
            // 3 and 8 share no factor, so for one length the eight destination offsets meet eight
            // different source offsets.
            const size_t sOff = (dOff * 3 + length) % kMaxFloatOffset;
            const std::vector<float> a = FloatSamples(length, 6000 + length * 31 + dOff);
            const std::vector<float> b = FloatSamples(length, 7000 + length * 17 + dOff);
            GuardedFloats dst(a, dOff), src(b, sOff);
            Kernels().accumulateF32(dst.data(), src.data(), length);
            for (size_t i = 0; i < length; ++i) {
                ASSERT_TRUE(SameFloat(dst.data()[i], RefMixF(a[i], b[i])))
                    << "length " << length << " offset " << dOff << " sample " << i << ": "
                    << Describe(a[i]) << " + " << Describe(b[i]) << " gave "
                    << Describe(dst.data()[i]);
            }
            ASSERT_TRUE(dst.GuardsIntact()) << "length " << length << " offset " << dOff;
            ASSERT_TRUE(src.GuardsIntact());
            for (size_t i = 0; i < length; ++i) {
                // Stricter than SameFloat on purpose: the source is only read, so even the payload
                // of a NaN in it has to stay.
                ASSERT_EQ(Bits(src.data()[i]), Bits(b[i])) << "source kept";
            }
        }
    }
}

TEST_P(SampleKernelsTest, FloatGainEveryLengthAndAlignment) {
    const std::vector<float> gains = Gains();
    for (size_t length = 0; length <= kMaxLength; ++length) {
        for (size_t dOff = 0; dOff < kMaxFloatOffset; ++dOff) {
            // A running index over both loops, as in the 16-bit test, with 8 offsets for each
            // length.
            const float gain = gains[(length * kMaxFloatOffset + dOff) % gains.size()];
            const std::vector<float> a = FloatSamples(length, 8000 + length * 13 + dOff);
            const std::vector<float> b = FloatSamples(length, 9000 + length * 19 + dOff);
            // The source starts five floats further into its store than the destination, wrapping
            // at 8, so their offsets differ in each round.
            GuardedFloats dst(a, dOff), src(b, (dOff + 5) % kMaxFloatOffset);
            Kernels().accumulateGainF32(dst.data(), src.data(), length, gain);
            for (size_t i = 0; i < length; ++i) {
                ASSERT_TRUE(SameFloat(dst.data()[i], RefMixGainF(a[i], b[i], gain)))
                    << "length " << length << " offset " << dOff << " sample " << i << ": ("
                    << Describe(a[i]) << " + " << Describe(b[i]) << ") * " << Describe(gain)
                    << " gave " << Describe(dst.data()[i]);
            }
            ASSERT_TRUE(dst.GuardsIntact()) << "length " << length << " offset " << dOff;
            ASSERT_TRUE(src.GuardsIntact());
        }
    }
}

// Every pair of special values under every gain: once side by side, so that
// they meet inside the vectors, and once each pair filling whole vectors of
// its own, so that no other lane decides how its vectors are computed.
TEST_P(SampleKernelsTest, FloatEveryPairOfSpecialValues) {
    // Fits vectors of 4, 8 and 16 floats. The 28 special values make 784 pairs side by side, which
    // is 49 times 16, so each run of copies begins at a multiple of 16 from the buffer's start. A
    // list whose size is not a multiple of 4 would shift the runs across that grid.
    constexpr size_t kCopies = 16;
    const std::vector<float> specials = SpecialFloats();
    std::vector<float> outs, ins;
    for (float a : specials) {
        // Both loops go over the full list, so each pair comes up in both orders, with either
        // value as the output.
        for (float b : specials) {
            outs.push_back(a);
            ins.push_back(b);
        }
    }
    for (float a : specials) {
        for (float b : specials) {
            outs.insert(outs.end(), kCopies, a);
            ins.insert(ins.end(), kCopies, b);
        }
    }
    std::vector<float> gains = Gains();
    gains.push_back(std::numeric_limits<float>::min());
    for (float gain : gains) {
        std::vector<float> mixed = outs, scaled = outs;
        Kernels().accumulateF32(mixed.data(), ins.data(), mixed.size());
        Kernels().accumulateGainF32(scaled.data(), ins.data(), scaled.size(), gain);
        for (size_t i = 0; i < outs.size(); ++i) {
            ASSERT_TRUE(SameFloat(mixed[i], RefMixF(outs[i], ins[i])))
                << Describe(outs[i]) << " + " << Describe(ins[i]) << " gave " << Describe(mixed[i]);
            ASSERT_TRUE(SameFloat(scaled[i], RefMixGainF(outs[i], ins[i], gain)))
                << "(" << Describe(outs[i]) << " + " << Describe(ins[i]) << ") * "
                << Describe(gain) << " gave " << Describe(scaled[i]);
        }
    }
}

// Finite samples and a sanitized gain never make a NaN or an infinity
// unless the sum or product leaves the float range.
TEST_P(SampleKernelsTest, FloatFiniteInFiniteOut) {
    // Seeded by the variant's index, as in the other random tests, so a failure repeats.
    std::mt19937 rng(GetParam() + 11);
    for (float gain : Gains()) {
        std::vector<float> a(512), b(512);
        for (size_t i = 0; i < a.size(); ++i) {
            // Each sample stays within 2^19 in size, so a sum is at most 2^20 and, with a gain of
            // at most 65535, a product stays below 2^36. That is far from the limit near 2^128, so
            // any NaN or infinity found below is the kernel's own.
            a[i] = ldexpf(static_cast<float>(static_cast<int32_t>(rng())) / 2147483648.0f,
                          static_cast<int>(rng() % 40) - 20);
            b[i] = ldexpf(static_cast<float>(static_cast<int32_t>(rng())) / 2147483648.0f,
                          static_cast<int>(rng() % 40) - 20);
        }
        std::vector<float> out = a;
        Kernels().accumulateGainF32(out.data(), b.data(), out.size(), gain);
        for (float sample : out) ASSERT_TRUE(std::isfinite(sample)) << "gain " << gain;
    }
}

// Source and destination in one buffer, the source `shift` floats after
// (positive) or before (negative) the destination: every output sample is
// made from the input as it stood before the call.
TEST_P(SampleKernelsTest, FloatOverlapTakesTheInputAsItStood) {
    // Here the shifts lie around 4 and 8, the floats in a vector of 16 or 32 bytes.
    const int shifts[] = {0, 1, 3, 4, 5, 8, 16, 33, -1, -3, -4, -5, -8, -16, -33};
    const size_t lengths[] = {1, 4, 7, 8, 15, 16, 17, 32, 67, 200};
    const float gain = 0.70710677f;
    for (int shift : shifts) {
        for (size_t length : lengths) {
            const size_t span = length + 80;
            const std::vector<float> start = FloatSamples(span, 9500 + length + shift);
            const size_t dstAt = 40;
            const size_t srcAt = static_cast<size_t>(static_cast<int>(dstAt) + shift);

            std::vector<float> expAcc = start, expGain = start;
            for (size_t i = 0; i < length; ++i) {
                // Reads start and not expAcc, unlike the 16-bit reference. With shift -1 and the
                // samples 1, 2, 3, the destination starting at the 2, the results are 2 + 1 = 3
                // and 3 + 2 = 5; in index order the second would be 6.
                expAcc[dstAt + i] = RefMixF(start[dstAt + i], start[srcAt + i]);
                expGain[dstAt + i] = RefMixGainF(start[dstAt + i], start[srcAt + i], gain);
            }
            std::vector<float> acc = start, scaled = start;
            Kernels().accumulateF32(&acc[dstAt], &acc[srcAt], length);
            Kernels().accumulateGainF32(&scaled[dstAt], &scaled[srcAt], length, gain);
            // Goes over the whole span, so a write outside the destination is found too. The
            // samples may be NaN, so comparing the vectors with == would fail even on a right
            // result.
            for (size_t i = 0; i < span; ++i) {
                ASSERT_TRUE(SameFloat(acc[i], expAcc[i]))
                    << "shift " << shift << " length " << length << " at " << i;
                ASSERT_TRUE(SameFloat(scaled[i], expGain[i]))
                    << "shift " << shift << " length " << length << " at " << i;
            }
        }
    }
}

TEST_P(SampleKernelsTest, FloatRandomBuffersAndGains) {
    std::mt19937 rng(GetParam() + 17);
    for (int round = 0; round < 200; ++round) {
        const size_t length = rng() % 2000;
        const size_t off = rng() % kMaxFloatOffset;
        // The factor stays within 2^11 in size; sanitize_gain is applied here because the kernel
        // is called directly.
        const float gain = android::sanitize_gain(
            ldexpf(static_cast<float>(static_cast<int32_t>(rng())) / 2147483648.0f,
                   static_cast<int>(rng() % 24) - 12));
        const std::vector<float> a = FloatSamples(length, rng());
        const std::vector<float> b = FloatSamples(length, rng());
        GuardedFloats dst(a, off);
        Kernels().accumulateGainF32(dst.data(), b.data(), length, gain);
        for (size_t i = 0; i < length; ++i) {
            ASSERT_TRUE(SameFloat(dst.data()[i], RefMixGainF(a[i], b[i], gain)))
                << "round " << round << " gain " << gain << " sample " << i;
        }
        ASSERT_TRUE(dst.GuardsIntact());
    }
}

// ---- ramps -----------------------------------------------------------------

// The line a ramp draws, literally: ramp frame i (1..length) at
// from + (to - from) * i / length in double, rounded to float; `to` itself
// at the last frame.
float RefRampGain(const android::GainRamp &r, uint64_t i) {
    // Returns the target itself and not a computed value near it, also for frames past the end. It
    // also keeps a length of 0 away from the division below.
    if (i >= r.length) return r.to;
    const double step = (static_cast<double>(r.to) - r.from) / r.length;
    // Worked out from the start for each frame instead of adding up steps, so no rounding error
    // builds up. From 1.0 to 0.5 over 24000 frames, frame 12000 gets 0.75.
    return static_cast<float>(r.from + step * static_cast<double>(i));
}

// One ramp and the place in it where a call begins: first is the number of ramp frames that
// earlier calls have already used.
struct RampCase {
    float from, to;
    uint32_t length, first;
};

std::vector<RampCase> RampCases() {
    // Some cases cross the ramp's end inside a call. With first at 23990 of 24000, a run of 16
    // frames covers the ramp frames 23991 to 24006: nine on the line, then the target held from
    // 24000 on. The ramp of length 1 reaches its target in its first frame.
    return {{1.0f, 0.5f, 24000, 0},       {0.5f, 1.0f, 24000, 23990},
            {0.25f, 0.25f, 10, 3},        {0.0f, 1.0f, 1, 0},
            {0.7f, 0.3f, 7, 5},           {65535.0f, -65535.0f, 48000, 47000},
            {0.3f, 0.9f, 100, 99},        {1.0f, 0.0f, 3, 0}};
}

// Every frame of every case takes the line's gain, both samples alike, and
// nothing outside the run is touched; in 16 bits and in float.
TEST_P(SampleKernelsTest, RampsFollowTheLineFrameByFrame) {
    for (const RampCase &c : RampCases()) {
        const android::GainRamp ramp = {c.from, c.to, c.length};
        for (size_t frames : {size_t{1}, size_t{3}, size_t{16}, size_t{33}}) {
            const std::vector<int16_t> a = Samples(2 * frames, 7000 + frames + c.first);
            const std::vector<int16_t> b = Samples(2 * frames, 8000 + frames + c.length);
            // The frame counts 1, 3, 16 and 33 give the offsets 1, 3, 0 and 1, so the destination
            // starts at different places in its store.
            Guarded dst(a, frames % kMaxOffset);
            Kernels().accumulateGainRamp(dst.data(), b.data(), frames, ramp, c.first);
            const std::vector<float> fa = FloatSamples(2 * frames, 9000 + frames);
            const std::vector<float> fb = FloatSamples(2 * frames, 9500 + frames);
            GuardedFloats fdst(fa, frames % kMaxFloatOffset);
            Kernels().accumulateGainRampF32(fdst.data(), fb.data(), frames, ramp, c.first);
            for (size_t k = 0; k < frames; ++k) {
                // The first frame of a call already takes one step: from 1 to 0 over 3 frames,
                // starting at 0, the gains are 2/3, 1/3 and 0, and never 1. The sum is made in 64
                // bits so that it cannot wrap.
                const float g = RefRampGain(ramp, uint64_t{c.first} + k + 1);
                // The samples 2k and 2k + 1 are the left and right of one frame and share its
                // gain.
                for (size_t i = 2 * k; i < 2 * k + 2; ++i) {
                    ASSERT_EQ(dst.data()[i], RefScale(RefAdd(a[i], b[i]), g))
                        << "from " << c.from << " to " << c.to << " frame " << k;
                    ASSERT_TRUE(SameFloat(fdst.data()[i], RefMixGainF(fa[i], fb[i], g)))
                        << "from " << c.from << " to " << c.to << " frame " << k;
                }
            }
            ASSERT_TRUE(dst.GuardsIntact());
            ASSERT_TRUE(fdst.GuardsIntact());
        }
    }
}

// The float ramp reads every input sample before its place is written, in
// every layout; the 16-bit one gives the index-order result for an input at
// or after its output.
TEST_P(SampleKernelsTest, RampsOverlappingBuffers) {
    const android::GainRamp ramp = {0.9f, 0.2f, 40};
    // Even shifts only, counted in samples, so that input and output stay whole stereo frames
    // apart.
    const int shifts[] = {0, 2, 6, 34, -2, -6, -34};
    const size_t frames = 21;
    for (int shift : shifts) {
        const size_t dstAt = 40;
        const size_t srcAt = static_cast<size_t>(static_cast<int>(dstAt) + shift);
        const std::vector<float> start = FloatSamples(2 * frames + 80, 300 + shift);
        std::vector<float> expected = start;
        for (size_t i = 0; i < 2 * frames; ++i) {
            // i / 2 + 1 turns a sample's index into its ramp frame: samples 0 and 1 take frame 1,
            // and samples 40 and 41 take frame 21, still inside the ramp of 40.
            expected[dstAt + i] =
                RefMixGainF(start[dstAt + i], start[srcAt + i], RefRampGain(ramp, i / 2 + 1));
        }
        std::vector<float> run = start;
        Kernels().accumulateGainRampF32(&run[dstAt], &run[srcAt], frames, ramp, 0);
        for (size_t i = 0; i < run.size(); ++i) {
            ASSERT_TRUE(SameFloat(run[i], expected[i])) << "shift " << shift << " at " << i;
        }
        // For an input before its output only the float result is defined, so the 16-bit half is
        // left out.
        if (shift < 0) continue;
        const std::vector<int16_t> start16 = Samples(2 * frames + 80, 400 + shift);
        std::vector<int16_t> expected16 = start16;
        for (size_t i = 0; i < 2 * frames; ++i) {
            // With a shift of 0 or more, each input sample is read before the loop writes its
            // place, so reading from expected16 still yields the samples as they stood.
            expected16[dstAt + i] = RefScale(RefAdd(expected16[dstAt + i], expected16[srcAt + i]),
                                             RefRampGain(ramp, i / 2 + 1));
        }
        std::vector<int16_t> run16 = start16;
        Kernels().accumulateGainRamp(&run16[dstAt], &run16[srcAt], frames, ramp, 0);
        ASSERT_EQ(run16, expected16) << "shift " << shift;
    }
}

TEST(GainRampTest, TheLineIsMonotonicAndEndsOnItsTarget) {
    const android::GainRamp cases[] = {{1.0f, 0.5f, 24000}, {0.25f, 1.0f, 24000},
                                       {0.0f, 65535.0f, 48000}, {0.3f, 0.30000001f, 24000},
                                       {-1.0f, 1.0f, 5}};
    for (const android::GainRamp &r : cases) {
        // Frame 0 is the ramp's starting gain, which the kernels never apply, since their first
        // frame takes index 1.
        EXPECT_EQ(android::gain_ramp_at(r, 0), r.from);
        EXPECT_EQ(android::gain_ramp_at(r, r.length), r.to);
        EXPECT_EQ(android::gain_ramp_at(r, r.length + 9), r.to);
        const bool rising = r.to >= r.from;
        // The size of one step, for example 0.5 / 24000, about 0.00002. The check below adds a
        // tolerance of two float roundings, one for each gain compared; its 1e-30 keeps the
        // tolerance above zero when the gain is 0.
        const double step = fabs(static_cast<double>(r.to) - r.from) / r.length;
        for (uint32_t i = 1; i <= r.length; ++i) {
            const float before = android::gain_ramp_at(r, i - 1);
            const float now = android::gain_ramp_at(r, i);
            // Equal neighbours are allowed: where the step is smaller than the spacing of floats,
            // two frames can round to the same gain.
            ASSERT_TRUE(rising ? now >= before : now <= before) << "frame " << i;
            // Within the line's step, give or take a float's rounding.
            ASSERT_LE(fabs(static_cast<double>(now) - before),
                      step + 2 * ldexp(fabs(static_cast<double>(now)) + 1e-30, -24))
                << "frame " << i;
        }
    }
}

// The upper end of Range is left out, so the indices go from 0 to the count less one, the entries
// that sample_kernels_at answers with a variant.
INSTANTIATE_TEST_SUITE_P(Variants, SampleKernelsTest,
                         ::testing::Range(size_t{0}, android::sample_kernels_count()), VariantName);

// ---- choice of the variant -------------------------------------------------

TEST(SampleKernelsChoiceTest, ScalarFirstDefaultLastSelectable) {
    const size_t count = android::sample_kernels_count();
    // Has to stop the test and not just report, because count - 1 would wrap at 0 and the lines
    // below follow the first entry's pointer.
    ASSERT_GE(count, 1u);
    EXPECT_STREQ(android::sample_kernels_at(0)->name, "scalar");
    EXPECT_EQ(android::sample_kernels_at(count), nullptr);
    // With nothing selected the last variant in the table is active. This needs a process in which
    // no earlier test has left another choice behind, so this test puts the default back at its
    // end.
    EXPECT_EQ(android::sample_kernels_active(), android::sample_kernels_at(count - 1));
#if defined(__x86_64__)
    // At least two here, because other variants may follow sse2 in the table; on 64-bit ARM the
    // count is exact.
    EXPECT_GE(count, 2u) << "SSE2 is part of the x86-64 baseline";
    EXPECT_STREQ(android::sample_kernels_at(1)->name, "sse2");
#elif defined(__aarch64__)
    ASSERT_EQ(count, 2u) << "NEON is part of the 64-bit ARM baseline";
    EXPECT_STREQ(android::sample_kernels_at(1)->name, "neon");
#endif
    for (size_t i = 0; i < count; ++i) {
        const SampleKernels *k = android::sample_kernels_at(i);
        // The choice holds beyond this call, for the public functions used below, until the next
        // select.
        ASSERT_TRUE(android::sample_kernels_select(k->name));
        EXPECT_EQ(android::sample_kernels_active(), k);
        // The public kernels run the selected variant.
        int16_t v[3] = {20000, -20000, 7};
        // 20000 + 20000 saturates to 32767, and half of it is 16383.5, so 16383. The negative pair
        // saturates to -32768 and gives -16384. 7 + 8 = 15 gives 7.5, cut to 7.
        const int16_t s[3] = {20000, -20000, 8};
        android::accumulate_saturate_gain_i16(v, s, 3, 0.5f);
        EXPECT_EQ(v[0], 16383) << k->name;
        EXPECT_EQ(v[1], -16384) << k->name;
        EXPECT_EQ(v[2], 7) << k->name;
        float f[3] = {0.9f, -1.5f, 0.25f};
        // Float sums are not clamped: 0.9 + 0.9 = 1.8 and half of it is 0.9 again, -1.5 - 0.5 = -2
        // gives -1, and 0.25 gives 0.125.
        const float g[3] = {0.9f, -0.5f, 0.0f};
        android::accumulate_gain_f32(f, g, 3, 0.5f);
        EXPECT_EQ(f[0], 0.9f) << k->name;
        EXPECT_EQ(f[1], -1.0f) << k->name;
        EXPECT_EQ(f[2], 0.125f) << k->name;
        // Adds onto what the call above left in f, so the first value goes from 0.9 to 1.8, past
        // full scale.
        android::accumulate_f32(f, g, 3);
        EXPECT_EQ(f[0], 1.8f) << k->name;
    }
    EXPECT_FALSE(android::sample_kernels_select("no-such-variant"));
    // Null goes back to the default, which the next line checks.
    EXPECT_TRUE(android::sample_kernels_select(nullptr));
    EXPECT_EQ(android::sample_kernels_active(), android::sample_kernels_at(count - 1));
}

TEST(SampleKernelsChoiceTest, PublicGainSanitizes) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const float kInf = std::numeric_limits<float>::infinity();
    // A NaN gain silences the sample. An infinite or huge one becomes a large finite gain with its
    // sign kept, so 1 and -1 are driven into saturation at the end of the range that the two signs
    // give.
    struct Case {
        float gain;
        int16_t in, out;
    } cases[] = {{kNaN, 1000, 0}, {kInf, 1, 32767}, {-kInf, 1, -32768}, {1e30f, -1, -32768}};
    for (const Case &c : cases) {
        // Nine samples are one vector of 8 and one left over, so the gain is checked in the vector
        // part and in the remainder of such a variant.
        int16_t a[9], b[9];
        for (int i = 0; i < 9; ++i) a[i] = b[i] = c.in;
        android::apply_gain_i16(a, 9, c.gain);
        const int16_t zeros[9] = {0};
        // Adding zeros leaves only the gain, so both public functions have to give the same
        // output.
        android::accumulate_saturate_gain_i16(b, zeros, 9, c.gain);
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(a[i], c.out) << c.gain;
            EXPECT_EQ(b[i], c.out) << c.gain;
        }
    }
}

// The float gain is sanitized the same way, so that a finite sample never
// becomes a NaN or an infinity through the gain alone.
TEST(SampleKernelsChoiceTest, PublicFloatGainSanitizes) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const float kInf = std::numeric_limits<float>::infinity();
    // The limit on the gain shows here, as floats do not saturate: infinity gives 0.5 * 65535 =
    // 32767.5, and -1e30 on 2.0 gives -131070. A NaN gain becomes zero, and the sample's sign
    // remains, so -0.5 gives -0.0f.
    struct Case {
        float gain;
        float in, out;
    } cases[] = {{kNaN, 0.5f, 0.0f},        {kNaN, -0.5f, -0.0f},
                 {kInf, 0.5f, 32767.5f},    {-kInf, 0.5f, -32767.5f},
                 {1e30f, -1.0f, -65535.0f}, {-1e30f, 2.0f, -131070.0f}};
    for (const Case &c : cases) {
        float a[9];
        const float zeros[9] = {0};
        for (float &v : a) v = c.in;
        android::accumulate_gain_f32(a, zeros, 9, c.gain);
        // SameFloat tells -0.0f from 0.0f, which the case of a NaN gain on -0.5 depends on.
        for (float v : a) EXPECT_TRUE(SameFloat(v, c.out)) << c.gain << ": " << Describe(v);
    }
}

// ---- the audio path with buffers that overlap ------------------------------

using hushtone_test::ContextTest;
using hushtone_test::Process;
using hushtone_test::SetGainEntry;

struct OverlapCase {
    const char *name;
    bool active;
    int ringtoneMode;  // 1: speaker helper path, no gain
    int shift;         // input start minus output start, in samples
};

// gtest finds this by the argument's type and prints the case's name instead of its raw bytes.
void PrintTo(const OverlapCase &c, std::ostream *os) { *os << c.name; }

class ProcessOverlapTest : public ContextTest, public ::testing::WithParamInterface<OverlapCase> {};

// The active path takes the input as it stood before the call (it goes
// through the work buffer); the inactive path adds in index order.
TEST_P(ProcessOverlapTest, MatchesTheDefinedResult) {
    const OverlapCase &c = GetParam();
    const float gain = 0.5f;
    if (c.active) {
        hushtone_test::EnableAtLevel(context_, 30);
        // Sets the entry of the level that was just enabled, so the active cases without the
        // helper expect the gain 0.5.
        SetGainEntry(context_, 30, gain, 4.0f);
    }
    kivra_stub_set_ringtone_mode(c.ringtoneMode);

    for (size_t frames : {1u, 3u, 4u, 8u, 17u, 240u}) {
        const size_t samples = frames * 2;
        // Leaves room on both sides in the 1400 samples: the input starts at 500 at the earliest,
        // and the longest run, 480 samples shifted by 9, ends before 1089.
        const size_t outAt = 600;
        const size_t inAt = static_cast<size_t>(static_cast<int>(outAt) + c.shift);
        const std::vector<int16_t> start = Samples(1400, 77 + frames);

        std::vector<int16_t> expected = start;
        for (size_t i = 0; i < samples; ++i) {
            // An inactive instance reads samples it may already have written. With shift -3 its
            // fourth input sample is the first output sample, which by then holds a sum, while an
            // active one still takes the value from start.
            const int16_t input = c.active ? start[inAt + i] : expected[inAt + i];
            int16_t v = RefAdd(expected[outAt + i], input);
            // In the helper's mode the instance is active but its output is the plain saturated
            // sum.
            if (c.active && c.ringtoneMode == 0) v = RefScale(v, gain);
            expected[outAt + i] = v;
        }
        std::vector<int16_t> buffer = start;
        // The same context goes through all the sizes in turn. An inactive one returns -ENODATA,
        // and its output is still compared, because the input is added all the same.
        ASSERT_EQ(Process(context_, &buffer[inAt], &buffer[outAt], frames),
                  c.active ? 0 : -ENODATA);
        // Covers all 1400 samples, so it also shows that nothing outside the output run was
        // changed.
        ASSERT_EQ(buffer, expected) << c.name << " frames " << frames;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProcessOverlapTest,
                         ::testing::Values(OverlapCase{"ActiveGainInputBefore", true, 0, -3},
                                           OverlapCase{"ActiveGainInputFarBefore", true, 0, -100},
                                           OverlapCase{"ActiveGainInputAfter", true, 0, 5},
                                           OverlapCase{"ActiveGainSame", true, 0, 0},
                                           OverlapCase{"ActiveHelperInputBefore", true, 1, -9},
                                           OverlapCase{"ActiveHelperInputAfter", true, 1, 9},
                                           OverlapCase{"InactiveInputBefore", false, 0, -3},
                                           OverlapCase{"InactiveInputAfter", false, 0, 3}),
                         [](const ::testing::TestParamInfo<OverlapCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
