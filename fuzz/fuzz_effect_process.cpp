// Effect_process with any buffer descriptors and frame counts a caller could
// pass, on one instance driven through its states by the input.
//
// Every buffer is allocated with exactly the bytes its descriptor announces,
// so AddressSanitizer sees any access beyond it. Each call's result and
// output are checked against a plain model of the processing: saturating
// accumulation of the input into the output and, on the active path, the
// speaker helper's level or the gain on every sample.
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

bool SameSamples(const int16_t *a, const std::vector<int16_t> &b) {
    return b.empty() || memcmp(a, b.data(), b.size() * sizeof(int16_t)) == 0;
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

// One sample buffer holding exactly `frames` frames (at least one byte, so
// that a zero-frame descriptor still has a real, but empty, pointer).
struct Buffer {
    explicit Buffer(size_t frames) : bytes(frames * 4) {
        data = static_cast<int16_t *>(malloc(bytes == 0 ? 1 : bytes));
    }
    ~Buffer() { free(data); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    size_t bytes;
    int16_t *data;
};

FUZZ_NO_COVERAGE void FillPattern(int16_t *samples, size_t from, size_t count) {
    for (size_t i = from; i < count; ++i) samples[i] = static_cast<int16_t>(i * 7919u);
}

void FillSamples(FuzzInput &in, int16_t *samples, size_t count) {
    // The input's bytes first, then a pattern, so long buffers stay cheap.
    size_t got = in.bytes(samples, count * sizeof(int16_t));
    FillPattern(samples, got / sizeof(int16_t), count);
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
        context_->handover.levelWaitDone = 1;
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

private:
    EffectHushtoneContext *context_;
};

// Runs one Effect_process call described by the input and checks it.
void ProcessOnce(FuzzInput &in, Instance &instance, bool ringtoneMode) {
    EffectHushtoneContext *context = instance.context();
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

    Buffer outBuf(outFrames);
    Buffer inBuf(inPlace ? 0 : inFrames);
    int16_t *inSamples = inPlace ? outBuf.data : inBuf.data;
    FillSamples(in, outBuf.data, outFrames * 2);
    if (!inPlace) FillSamples(in, inBuf.data, inFrames * 2);

    const std::vector<int16_t> outBefore(outBuf.data, outBuf.data + outFrames * 2);
    const std::vector<int16_t> inBefore(inSamples, inSamples + inFrames * 2);

    audio_buffer_t inDesc;
    audio_buffer_t outDesc;
    inDesc.frameCount = inFrames;
    inDesc.s16 = nullInRaw ? nullptr : inSamples;
    outDesc.frameCount = outFrames;
    outDesc.s16 = nullOutRaw ? nullptr : outBuf.data;
    audio_buffer_t *inArg = nullInDesc ? nullptr : &inDesc;
    audio_buffer_t *outArg = nullOutDesc ? nullptr : &outDesc;
    if (sameDescriptor && inPlace && !nullInDesc && !nullOutDesc) inArg = outArg;
    const audio_buffer_t effectiveIn = inArg == outArg && outArg != nullptr ? outDesc : inDesc;

    const bool bad = nullSelf || inArg == nullptr || outArg == nullptr ||
                     effectiveIn.raw == nullptr || outDesc.raw == nullptr ||
                     effectiveIn.frameCount != outDesc.frameCount || outDesc.frameCount == 0;
    const bool active = context->state.load() == android::HUSHTONE_STATE_ACTIVE;
    const int32_t level = level_handover_level(&context->handover);
    const bool helperPath = ringtoneMode && context->forceSoftwareGain.load() == 0;
    const uint64_t levelCallsBefore = kivra_stub_count(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL);

    effect_handle_t self = nullSelf ? nullptr : reinterpret_cast<effect_handle_t>(context);
    const int32_t status = Effect_process(self, inArg, outArg);

    if (bad) {
        FUZZ_CHECK(status == -22);
        FUZZ_CHECK(SameSamples(outBuf.data, outBefore));
        FUZZ_CHECK(SameSamples(inSamples, inBefore));
        return;
    }
    FUZZ_CHECK(status == 0);
    const size_t count = outFrames * 2;
    if (!inPlace) FUZZ_CHECK(SameSamples(inSamples, inBefore));

    // An active instance always holds a level of the range here (delivered,
    // or the default after the wait).
    if (active) FUZZ_CHECK(is_noise_level(level));
    const android::HushtoneGainEntry *entry =
        active ? &context->gainTable[level - android::HUSHTONE_MIN_LEVEL] : nullptr;
    const float gain = active ? entry->gain.load() : 1.0f;
    const bool scaled = active && !helperPath;
    const int16_t *inModel = inPlace ? outBefore.data() : inBefore.data();
    FUZZ_CHECK(FirstWrongSample(outBuf.data, outBefore.data(), inModel, count, scaled, gain,
                                GainChecked(gain)) == count);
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
        }
    }
    return 0;
}
