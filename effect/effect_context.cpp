// The effect context: initialisation, gain table, parameters, configuration.
#include <errno.h>
#include <string.h>

#include <new>

#include "effect/EffectHushtone.h"
#include "effect/effect_params.h"
#include "noise/level_handover.h"

namespace android {

namespace {

constexpr uint32_t kSamplingRate = 48000;

void set_default_buffer_config(buffer_config_t *cfg, uint8_t accessMode) {
    memset(cfg, 0, sizeof(*cfg));  // no buffer and no provider
    cfg->samplingRate = kSamplingRate;
    cfg->channels = AUDIO_CHANNEL_OUT_STEREO;
    cfg->format = AUDIO_FORMAT_PCM_16_BIT;
    cfg->accessMode = accessMode;
    cfg->mask = EFFECT_CONFIG_ALL;
}

// Until the client sets an entry, a level plays at unity gain and speaker
// level 0.
void reset_gain_table(HushtoneGainEntry *table) {
    for (int32_t i = 0; i < HUSHTONE_GAIN_TABLE_SIZE; ++i) {
        table[i].gain.store(1.0f, std::memory_order_relaxed);
        table[i].speakerLevel.store(0.0f, std::memory_order_relaxed);
    }
}

// Every one-word setting at its row's initial value.
void set_initial_values(EffectHushtoneContext *context) {
    for (const HushtoneParam &param : kHushtoneParams) {
        if (param.set == nullptr || param.size != sizeof(int32_t)) continue;
        uint8_t value[sizeof(int32_t)];
        memcpy(value, &param.initial, sizeof(value));
        for (int64_t id = param.firstId; id <= param.lastId; ++id) {
            param.set(context, static_cast<int32_t>(id), value);
        }
    }
}

int32_t read_int32(const void *p) {
    int32_t value;
    memcpy(&value, p, sizeof(value));
    return value;
}

}  // namespace

int EffectHushtone_init(EffectHushtoneContext *context) {
    set_default_buffer_config(&context->config.inputCfg, EFFECT_BUFFER_ACCESS_READ);
    set_default_buffer_config(&context->config.outputCfg, EFFECT_BUFFER_ACCESS_ACCUMULATE);
    context->sampleFormat.store(AUDIO_FORMAT_PCM_16_BIT, std::memory_order_relaxed);
    context->workBuffer = nullptr;
    context->workBufferFrames.store(-1, std::memory_order_relaxed);
    set_initial_values(context);
    context->lastLevel.store(0, std::memory_order_relaxed);
    context->softwareGainApplied.store(0, std::memory_order_relaxed);
    context->processCalls.store(0, std::memory_order_relaxed);
    context->frameRate.store(kSamplingRate, std::memory_order_relaxed);
    room_follow_reset(&context->roomFollow);
    // The first buffer takes its level at once.
    context->gainRamp = LevelRampState{};
    context->speakerRamp = LevelRampState{};
    ramp_snap(&context->gainRamp);
    ramp_snap(&context->speakerRamp);
    for (std::atomic<float> &volume : context->serverVolume) {
        volume.store(1.0f, std::memory_order_relaxed);
    }
    context->serverVolumeUnity.store(1, std::memory_order_relaxed);

    // memInit sets up the hand-over too: level 0 from nowhere, not ready,
    // not waited, not listed.
    return EffectHushtone_memInit(context);
}

int EffectHushtone_memInit(EffectHushtoneContext *context) {
    // The hand-over (its lock and condition) comes first so that memFree
    // may always destroy it, whether or not the table could be had.
    level_handover_init(&context->handover, context);
    context->gainTable = new (std::nothrow) HushtoneGainEntry[HUSHTONE_GAIN_TABLE_SIZE];
    if (context->gainTable == nullptr) return -ENOMEM;
    reset_gain_table(context->gainTable);
    return 0;
}

void EffectHushtone_memFree(EffectHushtoneContext *context) {
    if (context->gainTable != nullptr) {
        delete[] context->gainTable;
        context->gainTable = nullptr;
    }
    level_handover_destroy(&context->handover);
}

// -1 for an id that names nothing that can be set, -22 for a value outside
// what the row accepts; otherwise the setter's status.
int EffectHushtone_setParameter(EffectHushtoneContext *context, void *pParam, void *pValue) {
    const int32_t id = read_int32(pParam);
    const HushtoneParam *param = find_parameter(id);
    if (param == nullptr || param->set == nullptr) return -1;
    const uint8_t *value = static_cast<const uint8_t *>(pValue);
    if (!parameter_accepts(*param, value)) return -EINVAL;
    return param->set(context, id, value);
}

// Answers the reports (the parameters only the effect writes), one word
// each; for any other id the size becomes one word and the value is left
// as it was.
int EffectHushtone_getParameter(EffectHushtoneContext *context, void *pParam, uint32_t *pValueSize,
                                void *pValue) {
    uint32_t size;
    memcpy(&size, pValueSize, sizeof(size));
    if (size < sizeof(int32_t)) return -EINVAL;
    size = sizeof(int32_t);
    memcpy(pValueSize, &size, sizeof(size));
    const int32_t id = read_int32(pParam);
    const HushtoneParam *param = find_parameter(id);
    if (param != nullptr && param->set == nullptr && param->size == sizeof(int32_t)) {
        param->get(context, id, static_cast<uint8_t *>(pValue));
    }
    return 0;
}

void EffectHushtone_getConfig(EffectHushtoneContext *context, effect_config_t *pConfig) {
    memcpy(pConfig, &context->config, sizeof(*pConfig));
}

void EffectHushtone_setVolume(EffectHushtoneContext * /*context*/, uint32_t *pVolume) {
    const uint32_t unity[2] = {HUSHTONE_UNITY_VOLUME, HUSHTONE_UNITY_VOLUME};
    memcpy(pVolume, unity, sizeof(unity));
}

void EffectHushtone_recordVolume(EffectHushtoneContext *context, const void *volume) {
    uint32_t words[2];
    memcpy(words, volume, sizeof(words));
    for (int channel = 0; channel < 2; ++channel) {
        const float gain = static_cast<float>(words[channel]) / HUSHTONE_UNITY_VOLUME;
        context->serverVolume[channel].store(gain, std::memory_order_relaxed);
    }
    const bool unity = words[0] == HUSHTONE_UNITY_VOLUME && words[1] == HUSHTONE_UNITY_VOLUME;
    context->serverVolumeUnity.store(unity ? 1 : 0, std::memory_order_release);
}

}  // namespace android
