// Effect_process with any buffer descriptors and frame counts a caller could
// pass, on one instance driven through its states and sample formats (by
// SET_CONFIG) by the input.
//
// Every buffer is allocated with exactly the bytes its descriptor announces,
// so AddressSanitizer sees any access beyond it. Each call's result and
// output are checked against a plain model of the processing: accumulation
// of the input into the output (saturating in 16 bits, in single precision
// for float, where the samples are any bit pattern: NaN, infinities,
// subnormals) and, on the active path, the speaker helper's level or the gain
// on every sample. Float buffers are sometimes misaligned, which must be
// refused.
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

private:
    EffectHushtoneContext *context_;
    bool isFloat_ = false;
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
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(context->processCalls.load() == 0);
    const size_t count = outFrames * 2;
    if (!inPlace) FUZZ_CHECK(SameBytes(inBytes, inBefore));

    // An active instance always holds a level of the range here (delivered,
    // or the default after the wait).
    if (active) FUZZ_CHECK(is_noise_level(level));
    const android::HushtoneGainEntry *entry =
        active ? &context->gainTable[level - android::HUSHTONE_MIN_LEVEL] : nullptr;
    const float gain = active ? entry->gain.load() : 1.0f;
    const bool scaled = active && !helperPath;
    const std::vector<uint8_t> &inModelBytes = inPlace ? outBefore : inBefore;
    if (isFloat) {
        const std::vector<float> out = SamplesAt<float>(outBuf.raw, outBuf.bytes);
        const std::vector<float> before = SamplesAt<float>(outBefore.data(), outBefore.size());
        const std::vector<float> inModel = SamplesAt<float>(inModelBytes.data(), inModelBytes.size());
        FUZZ_CHECK(FirstWrongFloat(out.data(), before.data(), inModel.data(), count, scaled, gain) ==
                   count);
    } else {
        const std::vector<int16_t> out = SamplesAt<int16_t>(outBuf.raw, outBuf.bytes);
        const std::vector<int16_t> before = SamplesAt<int16_t>(outBefore.data(), outBefore.size());
        const std::vector<int16_t> inModel =
            SamplesAt<int16_t>(inModelBytes.data(), inModelBytes.size());
        FUZZ_CHECK(FirstWrongSample(out.data(), before.data(), inModel.data(), count, scaled, gain,
                                    GainChecked(gain)) == count);
    }
    if (active) {
        FUZZ_CHECK(context->lastLevel.load() == level);
        FUZZ_CHECK(context->softwareGainApplied.load() == (helperPath ? 0 : 1));
        const uint64_t levelCalls = kivra_stub_count(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL);
        FUZZ_CHECK(levelCalls == levelCallsBefore + (helperPath ? 1 : 0));
        const float speaker = entry->speakerLevel.load();
        if (helperPath && isfinite(speaker) && fabsf(speaker) < 2.0e9f) {
            FUZZ_CHECK(kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL) ==
                       static_cast<int32_t>(speaker));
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
        }
    }
    return 0;
}
