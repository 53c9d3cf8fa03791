// Effect_process with any buffer descriptors and frame counts a caller could
// pass, on one instance driven through its states and sample formats (by
// SET_CONFIG) by the input.
//
// Every buffer is allocated with exactly the bytes its descriptor announces,
// so AddressSanitizer sees any access beyond it. Each call's result and
// output are checked against a plain model of the processing: accumulation
// of the input into the output (saturating in 16 bits, in single precision
// for float, where the samples are any bit pattern: NaN, infinities,
// subnormals), at the server's volume and with -ENODATA for an instance that
// is not active; and, on the active path, the speaker helper's level or the
// gain on every sample, each change of them a ramp from where the last
// buffer left it (the ring's first buffer at once). Float buffers are
// sometimes misaligned, which must be refused.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "effect/EffectHushtone.h"
#include "fuzz/fuzz_support.h"
#include "host/kivra/kivra_stub.h"
#include "noise/level_handover.h"
#include "noise/noise_list.h"

namespace {

using android::EffectHushtoneContext;
using hushtone_fuzz::FuzzInput;

constexpr size_t kMaxFrames = 4096;
constexpr int kMaxOps = 48;

enum Op : uint8_t {
    kOpProcess,
    kOpEnable,          // active, with a level delivered through the waiting list
    kOpEnableTimedOut,  // active, after a wait that ran out (the default level)
    kOpDisable,
    kOpSetGain,
    kOpSetFlag,
    kOpRingtoneMode,
    kOpSetFormat,  // SET_CONFIG: 16-bit, float, or a configuration that is refused
    kOpSetVolume,  // SET_VOLUME: the server's volume, of 8 bytes or of another size
    kOpCount,
};

// Only ever inlined into the uninstrumented model below.
__attribute__((always_inline)) inline int16_t Clamp16(int64_t v) {
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<int16_t>(v);
}

// The software gain of one sample: the product in single precision, rounded
// toward zero, saturated. Only checked for gains the table can be expected
// to hold (finite, at most 65535 in magnitude).
__attribute__((always_inline)) inline int16_t Scale(int16_t sample, float gain) {
    float product = static_cast<float>(sample) * gain;
    double t = trunc(static_cast<double>(product));
    return Clamp16(static_cast<int64_t>(t));
}

// The first output sample that differs from the model (count when none):
// the saturating sum of output and input, scaled by the gain when `scaled`
// (and only checked where the gain is one the table can be expected to
// hold).
FUZZ_NO_COVERAGE size_t FirstWrongSample(const int16_t *out, const int16_t *outBefore,
                                         const int16_t *in, size_t count, bool scaled,
                                         float gain, bool gainChecked) {
    for (size_t i = 0; i < count; ++i) {
        const int16_t sum = Clamp16(static_cast<int32_t>(outBefore[i]) + in[i]);
        if (!scaled) {
            if (out[i] != sum) return i;
        } else if (gainChecked && out[i] != Scale(sum, gain)) {
            return i;
        }
    }
    return count;
}

bool GainChecked(float gain) { return isfinite(gain) && fabsf(gain) <= 65535.0f; }

// The float model: the sum rounded to single precision, then the product by
// the gain as the library sanitizes it (NaN as 0, within +-65535), through
// double, where each operation on two floats is exact before the one
// rounding. A NaN result matches any NaN.
__attribute__((always_inline)) inline float SanitizedGain(float gain) {
    if (gain != gain) return 0.0f;
    return gain > 65535.0f ? 65535.0f : (gain < -65535.0f ? -65535.0f : gain);
}

__attribute__((always_inline)) inline float MixF(float out, float in) {
    return static_cast<float>(static_cast<double>(out) + static_cast<double>(in));
}

__attribute__((always_inline)) inline bool SameFloat(float a, float b) {
    return (a != a && b != b) || memcmp(&a, &b, sizeof(a)) == 0;
}

FUZZ_NO_COVERAGE size_t FirstWrongFloat(const float *out, const float *outBefore, const float *in,
                                        size_t count, bool scaled, float gain) {
    const double g = static_cast<double>(SanitizedGain(gain));
    for (size_t i = 0; i < count; ++i) {
        float expected = MixF(outBefore[i], in[i]);
        if (scaled) expected = static_cast<float>(static_cast<double>(expected) * g);
        if (!SameFloat(out[i], expected)) return i;
    }
    return count;
}

// ---- the ramps, as the effect defines them -------------------------------------

constexpr uint32_t kRate = 48000;
constexpr uint32_t kUsualRamp = kRate / 2;  // 500 ms
constexpr uint32_t kLongestRamp = kRate;    // 1 s

__attribute__((always_inline)) inline uint32_t Bits(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof(b));
    return b;
}

// Frames of a gain ramp: the usual length, or as many as keep each frame's
// step within 1/256, at most the longest.
uint32_t RampLength(float from, float to) {
    const double needed = ceil(fabs(static_cast<double>(to) - static_cast<double>(from)) * 256.0);
    if (needed <= kUsualRamp) return kUsualRamp;
    return needed >= kLongestRamp ? kLongestRamp : static_cast<uint32_t>(needed);
}

// The gain of ramp frame i: on the line from `from` to `to`, `to` at the end.
__attribute__((always_inline)) inline float LineAt(float from, float to, uint32_t length, uint64_t i) {
    if (i == 0) return from;
    if (i >= length) return to;
    const double step = (static_cast<double>(to) - static_cast<double>(from)) / length;
    return static_cast<float>(static_cast<double>(from) + step * static_cast<double>(i));
}

// A ramp as the model keeps it: gain or speaker level alike.
struct RampModel {
    bool snap = true;  // the next target at once
    uint32_t targetBits = 0;
    float applied = 0;
    float from = 0, to = 0;
    uint32_t length = 0, done = 0, left = 0;
};

// The gain of each of `frames` frames of a software-gain buffer whose entry
// holds `raw`, moving the ramp on.
std::vector<float> GainsOfBuffer(RampModel *m, float raw, size_t frames) {
    const uint32_t bits = Bits(raw);
    const float target = SanitizedGain(raw);
    if (m->snap || (bits != m->targetBits && target == m->applied)) {
        m->left = 0;
    } else if (bits != m->targetBits) {
        m->from = m->applied;
        m->to = target;
        m->length = RampLength(m->from, m->to);
        m->done = 0;
        m->left = m->length;
    }
    m->snap = false;
    m->targetBits = bits;
    std::vector<float> gains(frames, target);
    if (m->left == 0) {
        m->applied = target;
        return gains;
    }
    const size_t ramped = frames < m->left ? frames : m->left;
    for (size_t k = 0; k < frames; ++k) {
        gains[k] = k < ramped ? LineAt(m->from, m->to, m->length, uint64_t{m->done} + k + 1) : m->to;
    }
    m->done += static_cast<uint32_t>(ramped);
    m->left -= static_cast<uint32_t>(ramped);
    m->applied = LineAt(m->from, m->to, m->length, m->done);
    return gains;
}

__attribute__((always_inline)) inline float SpeakerBound(float level) {
    if (level != level) return 0.0f;
    return level > 4.0e9f ? 4.0e9f : (level < -4.0e9f ? -4.0e9f : level);
}

// The level the helper is told for a buffer of `frames` frames whose entry
// holds `raw`: the table's own, or the line's at the buffer's last frame.
float SpeakerOfBuffer(RampModel *m, float raw, size_t frames) {
    const uint32_t bits = Bits(raw);
    if (m->left == 0 && !m->snap && bits == m->targetBits) return raw;
    const float target = SpeakerBound(raw);
    if (m->snap) {
        m->snap = false;
        m->targetBits = bits;
        m->left = 0;
        m->applied = target;
        return raw;
    }
    if (bits != m->targetBits) {
        m->targetBits = bits;
        m->from = m->applied;
        m->to = target;
        m->length = kUsualRamp;
        m->done = 0;
        m->left = target == m->applied ? 0 : m->length;
        if (m->left == 0) return raw;
    }
    const uint32_t step = frames < m->left ? static_cast<uint32_t>(frames) : m->left;
    m->done += step;
    m->left -= step;
    if (m->left == 0) {
        m->applied = m->to;
        return raw;
    }
    const double from = m->from;
    m->applied = static_cast<float>(from + (static_cast<double>(m->to) - from) * m->done / m->length);
    return m->applied;
}

// As the helper takes a level: truncated, NaN as 0, int32 saturated.
int32_t HelperInt(float level) {
    if (level != level) return 0;
    if (level >= 2147483648.0f) return INT32_MAX;
    if (level <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(level);
}

// The server's volume, as the model keeps it.
struct VolumeModel {
    bool unity = true;
    float left = 1.0f, right = 1.0f;
};

// The 16-bit accumulation of an instance that is not active: the input at
// the volume, added with saturation, in index order (the input may be the
// output itself).
FUZZ_NO_COVERAGE std::vector<int16_t> InactiveModel16(std::vector<int16_t> out, const std::vector<int16_t> &inBefore,
                                                      bool inPlace, const VolumeModel &v) {
    for (size_t i = 0; i < out.size(); ++i) {
        const int16_t input = inPlace ? out[i] : inBefore[i];
        const int16_t scaled = v.unity ? input : Scale(input, SanitizedGain(i % 2 ? v.right : v.left));
        out[i] = Clamp16(static_cast<int32_t>(out[i]) + scaled);
    }
    return out;
}

FUZZ_NO_COVERAGE size_t FirstWrongInactiveFloat(const float *out, const float *outBefore, const float *in,
                                                size_t count, const VolumeModel &v) {
    for (size_t i = 0; i < count; ++i) {
        float input = in[i];
        if (!v.unity) {
            const double g = SanitizedGain(i % 2 ? v.right : v.left);
            input = static_cast<float>(static_cast<double>(in[i]) * g);
        }
        if (!SameFloat(out[i], MixF(outBefore[i], input))) return i;
    }
    return count;
}

// The active buffer with a gain per frame (both samples of a frame alike).
FUZZ_NO_COVERAGE size_t FirstWrongRamped16(const int16_t *out, const int16_t *outBefore, const int16_t *in,
                                           const std::vector<float> &gains, bool checked) {
    for (size_t i = 0; i < 2 * gains.size(); ++i) {
        const int16_t sum = Clamp16(static_cast<int32_t>(outBefore[i]) + in[i]);
        if (checked && out[i] != Scale(sum, gains[i / 2])) return i;
    }
    return 2 * gains.size();
}

FUZZ_NO_COVERAGE size_t FirstWrongRampedFloat(const float *out, const float *outBefore, const float *in,
                                              const std::vector<float> &gains) {
    for (size_t i = 0; i < 2 * gains.size(); ++i) {
        const float expected =
            static_cast<float>(static_cast<double>(MixF(outBefore[i], in[i])) * static_cast<double>(gains[i / 2]));
        if (!SameFloat(out[i], expected)) return i;
    }
    return 2 * gains.size();
}

// One sample buffer holding exactly `frames` frames of `frameBytes` bytes
// (at least one byte, so that a zero-frame descriptor still has a real, but
// empty, pointer), starting `shift` bytes into its allocation.
struct Buffer {
    Buffer(size_t frames, size_t frameBytes, size_t shift) : bytes(frames * frameBytes) {
        base = static_cast<uint8_t *>(malloc(bytes + shift == 0 ? 1 : bytes + shift));
        raw = base + shift;
    }
    ~Buffer() { free(base); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    size_t bytes;
    uint8_t *base;
    uint8_t *raw;
};

FUZZ_NO_COVERAGE void FillPattern(uint8_t *bytes, size_t from, size_t count) {
    for (size_t i = from; i < count; ++i) bytes[i] = static_cast<uint8_t>((i / 2) * 7919u >> (8 * (i % 2)));
}

void FillBytes(FuzzInput &in, uint8_t *bytes, size_t count) {
    // The input's bytes first, then a pattern, so long buffers stay cheap.
    size_t got = in.bytes(bytes, count);
    FillPattern(bytes, got, count);
}

bool SameBytes(const uint8_t *p, const std::vector<uint8_t> &expected) {
    return expected.empty() || memcmp(p, expected.data(), expected.size()) == 0;
}

// The samples of `count` bytes at `p`, copied (the buffer may be misaligned).
template <typename T>
std::vector<T> SamplesAt(const uint8_t *p, size_t count) {
    std::vector<T> v(count / sizeof(T));
    if (!v.empty()) memcpy(v.data(), p, v.size() * sizeof(T));
    return v;
}

class Instance {
public:
    Instance() {
        const effect_uuid_t uuid = gEffectHushtoneDescriptor.uuid;
        effect_handle_t handle = nullptr;
        FUZZ_CHECK(EffectCreate(&uuid, 1, 1, &handle) == 0);
        context_ = reinterpret_cast<EffectHushtoneContext *>(handle);
    }
    ~Instance() { FUZZ_CHECK(EffectRelease(reinterpret_cast<effect_handle_t>(context_)) == 0); }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    EffectHushtoneContext *context() { return context_; }

    // The enable command's effect on the context, with a level delivered
    // through the waiting list at once (the daemon's part is fuzzed apart).
    void Enable(int32_t level) {
        context_->state.store(android::HUSHTONE_STATE_ACTIVE);
        level_handover_clear(&context_->handover);
        noise_list_join(&context_->handover);
        noise_list_deliver(level, HUSHTONE_LEVEL_DELIVERED);
        FUZZ_CHECK(level_handover_ready(&context_->handover));
        FUZZ_CHECK(level_handover_level(&context_->handover) == level);
    }
    // The state after a first active call whose wait ran out.
    void EnableTimedOut() {
        context_->state.store(android::HUSHTONE_STATE_ACTIVE);
        level_handover_clear(&context_->handover);
        context_->handover.ringBegun.store(context_->handover.ring.load());
        context_->handover.level.store(android::HUSHTONE_DEFAULT_LEVEL);
    }
    void Disable() { context_->state.store(android::HUSHTONE_STATE_INITIALIZED); }

    void SetParameter(int32_t id, float first, float second) {
        // Eight value bytes, as the longest set-parameter command carries.
        float value[2] = {first, second};
        int32_t param = id;
        (void)android::EffectHushtone_setParameter(context_, &param, value);
    }
    void SetFlag(int32_t raw) {
        int32_t param = android::HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN;
        int32_t value[2] = {raw, 0};
        FUZZ_CHECK(android::EffectHushtone_setParameter(context_, &param, value) == 0);
    }
    // The platform's configuration in one of the two formats, or one that
    // is refused (in place) and keeps the format.
    void SetFormat(uint8_t pick) {
        const bool isFloat = (pick & 1) != 0;
        const bool inPlace = (pick & 6) == 6;
        effect_config_t config;
        memset(&config, 0, sizeof(config));
        buffer_config_t *halves[] = {&config.inputCfg, &config.outputCfg};
        for (buffer_config_t *half : halves) {
            half->samplingRate = 48000;
            half->channels = AUDIO_CHANNEL_OUT_STEREO;
            half->format = isFloat ? AUDIO_FORMAT_PCM_FLOAT : AUDIO_FORMAT_PCM_16_BIT;
            half->mask = 0x1F;
        }
        config.inputCfg.accessMode = EFFECT_BUFFER_ACCESS_READ;
        config.outputCfg.accessMode =
            inPlace ? EFFECT_BUFFER_ACCESS_WRITE : EFFECT_BUFFER_ACCESS_ACCUMULATE;
        int32_t reply = 0x5A5A5A5A;
        uint32_t replySize = sizeof(reply);
        const int32_t status =
            Effect_command(reinterpret_cast<effect_handle_t>(context_), EFFECT_CMD_SET_CONFIG,
                           sizeof(config), &config, &replySize, &reply);
        FUZZ_CHECK(status == (inPlace ? -22 : 0) && reply == status);
        if (!inPlace) isFloat_ = isFloat;
        FUZZ_CHECK(context_->sampleFormat.load() ==
                   (isFloat_ ? AUDIO_FORMAT_PCM_FLOAT : AUDIO_FORMAT_PCM_16_BIT));
    }
    bool isFloat() const { return isFloat_; }

    // SET_VOLUME with the two words (8 bytes) or, for `odd`, another size,
    // which is answered but not taken.
    void SetVolume(uint32_t left, uint32_t right, bool odd) {
        const uint32_t words[3] = {left, right, left};
        uint32_t reply[2] = {0, 0};
        uint32_t replySize = sizeof(reply);
        const uint32_t size = odd ? (left % 2 ? 4u : 12u) : 8u;
        FUZZ_CHECK(Effect_command(reinterpret_cast<effect_handle_t>(context_), EFFECT_CMD_SET_VOLUME, size,
                                  const_cast<uint32_t *>(words), &replySize, reply) == 0);
        FUZZ_CHECK(reply[0] == 0x1000000 && reply[1] == 0x1000000);
        if (odd) return;
        volume_.unity = left == 0x1000000 && right == 0x1000000;
        volume_.left = static_cast<float>(left) / 0x1000000;
        volume_.right = static_cast<float>(right) / 0x1000000;
    }

    RampModel gainRamp;
    RampModel speakerRamp;
    bool lastSoftware = false;
    const VolumeModel &volume() const { return volume_; }

private:
    EffectHushtoneContext *context_;
    bool isFloat_ = false;
    VolumeModel volume_;
};

// Runs one Effect_process call described by the input and checks it.
void ProcessOnce(FuzzInput &in, Instance &instance, bool ringtoneMode) {
    EffectHushtoneContext *context = instance.context();
    const bool isFloat = instance.isFloat();
    const size_t frameBytes = isFloat ? 2 * sizeof(float) : 2 * sizeof(int16_t);
    const uint8_t shape = in.u8();
    const bool inPlace = (shape & 0x01) != 0;
    const bool sameDescriptor = (shape & 0x02) != 0;
    const bool nullSelf = (shape & 0x04) != 0 && (shape & 0x08) != 0;
    const bool nullInDesc = (shape & 0x10) != 0 && (shape & 0x20) != 0;
    const bool nullOutDesc = (shape & 0x40) != 0 && (shape & 0x80) != 0;
    const uint8_t shape2 = in.u8();
    const bool nullInRaw = (shape2 & 0x03) == 0x03;
    const bool nullOutRaw = (shape2 & 0x0C) == 0x0C;
    const bool unequal = (shape2 & 0x30) == 0x30;

    size_t outFrames = in.size() % (kMaxFrames + 1);
    size_t inFrames = outFrames;
    if (unequal && !inPlace) inFrames = in.size() % (kMaxFrames + 1);
    // Float samples at an address that is not a float's: now and then.
    const size_t inShift = isFloat && (shape2 & 0xC0) == 0xC0 ? 1 + in.u8() % 3 : 0;
    const size_t outShift = isFloat && (shape2 & 0xC0) == 0x80 ? 1 + in.u8() % 3 : 0;

    Buffer outBuf(outFrames, frameBytes, outShift);
    Buffer inBuf(inPlace ? 0 : inFrames, frameBytes, inShift);
    uint8_t *inBytes = inPlace ? outBuf.raw : inBuf.raw;
    FillBytes(in, outBuf.raw, outBuf.bytes);
    if (!inPlace) FillBytes(in, inBuf.raw, inBuf.bytes);

    const std::vector<uint8_t> outBefore(outBuf.raw, outBuf.raw + outBuf.bytes);
    const std::vector<uint8_t> inBefore(inBytes, inBytes + inFrames * frameBytes);

    audio_buffer_t inDesc;
    audio_buffer_t outDesc;
    inDesc.frameCount = inFrames;
    inDesc.raw = nullInRaw ? nullptr : inBytes;
    outDesc.frameCount = outFrames;
    outDesc.raw = nullOutRaw ? nullptr : outBuf.raw;
    audio_buffer_t *inArg = nullInDesc ? nullptr : &inDesc;
    audio_buffer_t *outArg = nullOutDesc ? nullptr : &outDesc;
    if (sameDescriptor && inPlace && !nullInDesc && !nullOutDesc) inArg = outArg;
    const audio_buffer_t effectiveIn = inArg == outArg && outArg != nullptr ? outDesc : inDesc;

    const bool misaligned =
        isFloat && ((reinterpret_cast<uintptr_t>(effectiveIn.raw) |
                     reinterpret_cast<uintptr_t>(outDesc.raw)) & 3) != 0;
    const bool bad = nullSelf || inArg == nullptr || outArg == nullptr ||
                     effectiveIn.raw == nullptr || outDesc.raw == nullptr ||
                     effectiveIn.frameCount != outDesc.frameCount || outDesc.frameCount == 0 ||
                     misaligned;
    const bool active = context->state.load() == android::HUSHTONE_STATE_ACTIVE;
    const bool ringBegins = level_handover_ring_beginning(&context->handover);
    const int32_t level = level_handover_level(&context->handover);
    const bool helperPath = ringtoneMode && context->forceSoftwareGain.load() == 0;
    const uint64_t levelCallsBefore = kivra_stub_count(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL);
    const int32_t lastBefore = context->lastLevel.load();

    effect_handle_t self = nullSelf ? nullptr : reinterpret_cast<effect_handle_t>(context);
    const int32_t status = Effect_process(self, inArg, outArg);

    if (bad) {
        FUZZ_CHECK(status == -22);
        FUZZ_CHECK(SameBytes(outBuf.raw, outBefore));
        FUZZ_CHECK(SameBytes(inBytes, inBefore));
        FUZZ_CHECK(context->lastLevel.load() == lastBefore);
        FUZZ_CHECK(context->processCalls.load() == 0);
        return;
    }
    FUZZ_CHECK(status == (active ? 0 : -ENODATA));
    FUZZ_CHECK(context->processCalls.load() == 0);
    const size_t count = outFrames * 2;
    if (!inPlace) FUZZ_CHECK(SameBytes(inBytes, inBefore));

    // An active instance always holds a level of the range here (delivered,
    // or the default after the wait).
    if (active) FUZZ_CHECK(is_noise_level(level));
    const android::HushtoneGainEntry *entry =
        active ? &context->gainTable[level - android::HUSHTONE_MIN_LEVEL] : nullptr;
    const float gain = active ? entry->gain.load() : 1.0f;
    const std::vector<uint8_t> &inModelBytes = inPlace ? outBefore : inBefore;
    // The ramps, as the effect moves them: the ring's first buffer takes
    // its level at once; the helper's path starts the gain afresh, and the
    // software path after it the speaker level.
    if (active && ringBegins) instance.gainRamp.snap = instance.speakerRamp.snap = true;
    std::vector<float> gains;
    float speakerTold = 0;
    if (active && helperPath) {
        if (instance.lastSoftware) instance.speakerRamp.snap = true;
        instance.gainRamp.snap = true;
        speakerTold = SpeakerOfBuffer(&instance.speakerRamp, entry->speakerLevel.load(), outFrames);
    } else if (active) {
        gains = GainsOfBuffer(&instance.gainRamp, gain, outFrames);
    }
    if (active) instance.lastSoftware = !helperPath;
    if (isFloat) {
        const std::vector<float> out = SamplesAt<float>(outBuf.raw, outBuf.bytes);
        const std::vector<float> before = SamplesAt<float>(outBefore.data(), outBefore.size());
        const std::vector<float> inModel = SamplesAt<float>(inModelBytes.data(), inModelBytes.size());
        if (!active) {
            FUZZ_CHECK(FirstWrongInactiveFloat(out.data(), before.data(), inModel.data(), count,
                                               instance.volume()) == count);
        } else if (helperPath) {
            FUZZ_CHECK(FirstWrongFloat(out.data(), before.data(), inModel.data(), count, false, gain) == count);
        } else {
            FUZZ_CHECK(FirstWrongRampedFloat(out.data(), before.data(), inModel.data(), gains) == count);
        }
    } else {
        const std::vector<int16_t> out = SamplesAt<int16_t>(outBuf.raw, outBuf.bytes);
        const std::vector<int16_t> before = SamplesAt<int16_t>(outBefore.data(), outBefore.size());
        const std::vector<int16_t> inModel =
            SamplesAt<int16_t>(inModelBytes.data(), inModelBytes.size());
        if (!active) {
            FUZZ_CHECK(out == InactiveModel16(before, inModel, inPlace, instance.volume()));
        } else if (helperPath) {
            FUZZ_CHECK(FirstWrongSample(out.data(), before.data(), inModel.data(), count, false, gain, true) ==
                       count);
        } else {
            FUZZ_CHECK(FirstWrongRamped16(out.data(), before.data(), inModel.data(), gains, GainChecked(gain)) ==
                       count);
        }
    }
    if (active) {
        FUZZ_CHECK(context->lastLevel.load() == level);
        FUZZ_CHECK(context->softwareGainApplied.load() == (helperPath ? 0 : 1));
        const uint64_t levelCalls = kivra_stub_count(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL);
        FUZZ_CHECK(levelCalls == levelCallsBefore + (helperPath ? 1 : 0));
        if (helperPath) {
            FUZZ_CHECK(kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL) == HelperInt(speakerTold));
        }
    } else {
        FUZZ_CHECK(kivra_stub_count(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL) == levelCallsBefore);
        FUZZ_CHECK(context->lastLevel.load() == lastBefore);
    }
}

int32_t LevelFrom(uint8_t byte) {
    return android::HUSHTONE_MIN_LEVEL + byte % android::HUSHTONE_GAIN_TABLE_SIZE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    hushtone_fuzz::QuietHostStandIns();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    Instance instance;
    bool ringtoneMode = false;
    kivra_stub_set_ringtone_mode(0);

    for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
        switch (in.u8() % kOpCount) {
            case kOpProcess:
                ProcessOnce(in, instance, ringtoneMode);
                break;
            case kOpEnable:
                instance.Enable(LevelFrom(in.u8()));
                break;
            case kOpEnableTimedOut:
                instance.EnableTimedOut();
                break;
            case kOpDisable:
                instance.Disable();
                break;
            case kOpSetGain: {
                // Mostly the table's ids, sometimes any id at all.
                int32_t id = static_cast<int32_t>(in.u32());
                if ((id & 0x100) == 0) id = LevelFrom(static_cast<uint8_t>(id));
                const float first = in.f32();
                const float second = in.f32();
                instance.SetParameter(id, first, second);
                break;
            }
            case kOpSetFlag:
                instance.SetFlag(static_cast<int32_t>(in.u8()) - 1);
                break;
            case kOpRingtoneMode:
                ringtoneMode = in.flag();
                kivra_stub_set_ringtone_mode(ringtoneMode ? 1 : 0);
                break;
            case kOpSetFormat:
                instance.SetFormat(in.u8());
                break;
            case kOpSetVolume: {
                // Unity, a quarter, or any 8.24 words.
                const uint8_t pick = in.u8();
                uint32_t left = pick % 3 == 0 ? 0x1000000 : pick % 3 == 1 ? 0x400000 : in.u32();
                uint32_t right = (pick & 8) != 0 ? left : in.u32();
                instance.SetVolume(left, right, (pick & 0x30) == 0x30);
                break;
            }
        }
    }
    return 0;
}
