// The effect's command handler: the framework's standard effect commands.
// Command and reply data may sit at any address, so every multi-byte field
// is copied with memcpy.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "effect/EffectHushtone.h"
#include "effect/effect_params.h"
#include "noise/dsp_link.h"
#include "noise/level_handover.h"
#include "platform/android_log.h"
#include "platform/audio_effect.h"
#include "platform/kivra_speaker_helper.h"

namespace {

using android::EffectHushtoneContext;

const char kTag[] = "EffectHushtone";

// Set-parameter layout: effect_param_t, one int32 id, then the value.
constexpr uint32_t kParamIdOffset = sizeof(effect_param_t);
constexpr uint32_t kParamValueOffset = kParamIdOffset + sizeof(int32_t);
constexpr uint32_t kParamSizeOneWord = kParamValueOffset + sizeof(int32_t);       // 20
constexpr uint32_t kParamSizeTwoWords = kParamValueOffset + 2 * sizeof(int32_t);  // 24
constexpr uint32_t kVolumeReplySize = 2 * sizeof(uint32_t);

void write_int32(void *reply, int32_t value) { memcpy(reply, &value, sizeof(value)); }

bool has_int32_reply(const uint32_t *replySize, const void *pReplyData) {
    return pReplyData != nullptr && replySize != nullptr && *replySize == sizeof(int32_t);
}

// INIT and SET_CONFIG answer their status in the reply's first word when the
// caller offers one (the framework takes that word as the result); with no
// reply, or one too small for a word, nothing is written.
int32_t answer_status(int32_t status, const uint32_t *replySize, void *pReplyData) {
    if (pReplyData != nullptr && replySize != nullptr && *replySize >= sizeof(int32_t)) {
        write_int32(pReplyData, status);
    }
    return status;
}

// The sample formats processing takes, the same in both halves.
bool sample_format_supported(uint8_t format) {
    return format == AUDIO_FORMAT_PCM_16_BIT || format == AUDIO_FORMAT_PCM_FLOAT;
}

// A half's format: the one its mask names, else the one the instance holds.
uint8_t half_format(const buffer_config_t &cfg, uint8_t current) {
    return (cfg.mask & EFFECT_CONFIG_FORMAT) != 0 ? cfg.format : current;
}

// The rest of one half as processing can take it: stereo and, for the
// output, accumulation into what the buffer holds. Only the fields that the
// half's mask names are judged; the others may hold anything (through the
// HIDL HAL they are left uninitialised).
bool buffer_layout_supported(const buffer_config_t &cfg, bool output) {
    if ((cfg.mask & EFFECT_CONFIG_CHANNELS) != 0 && cfg.channels != AUDIO_CHANNEL_OUT_STEREO) {
        return false;
    }
    if (output && (cfg.mask & EFFECT_CONFIG_ACC_MODE) != 0 &&
        cfg.accessMode != EFFECT_BUFFER_ACCESS_ACCUMULATE) {
        return false;
    }
    return true;
}

// Keeps what GET_CONFIG reports of an accepted half: its rate and channels
// where its mask names them, and the format of both halves. The buffer and
// its provider are not kept (processing takes its buffers from each call),
// nor the input's access mode, which processing never judges: the input is
// only read.
void keep_accepted_half(const buffer_config_t &from, uint8_t format, buffer_config_t *to) {
    if ((from.mask & EFFECT_CONFIG_SMP_RATE) != 0) to->samplingRate = from.samplingRate;
    if ((from.mask & EFFECT_CONFIG_CHANNELS) != 0) to->channels = from.channels;
    to->format = format;
}

// A configuration that processing can take is accepted: 16-bit PCM or
// 32-bit float, the same in both halves, stereo, the output accumulated.
// The format applies from the next buffer on. Any other configuration is
// refused and changes nothing, so the framework offers the next one.
int32_t set_config(EffectHushtoneContext *context, uint32_t cmdSize, const void *pCmdData,
                   uint32_t *replySize, void *pReplyData) {
    int32_t status = -22;
    if (pCmdData != nullptr && cmdSize >= sizeof(effect_config_t)) {
        effect_config_t config;
        memcpy(&config, pCmdData, sizeof(config));
        const uint8_t current = context->sampleFormat.load(std::memory_order_relaxed);
        const uint8_t format = half_format(config.inputCfg, current);
        if (sample_format_supported(format) && half_format(config.outputCfg, current) == format &&
            buffer_layout_supported(config.inputCfg, false) &&
            buffer_layout_supported(config.outputCfg, true)) {
            keep_accepted_half(config.inputCfg, format, &context->config.inputCfg);
            keep_accepted_half(config.outputCfg, format, &context->config.outputCfg);
            context->sampleFormat.store(format, std::memory_order_relaxed);
            // Ramps and the room's intervals are counted at the output's rate.
            context->frameRate.store(context->config.outputCfg.samplingRate,
                                     std::memory_order_relaxed);
            status = 0;
        }
    }
    return answer_status(status, replySize, pReplyData);
}

int32_t enable(EffectHushtoneContext *context, uint32_t *replySize, void *pReplyData) {
    if (!has_int32_reply(replySize, pReplyData)) return -22;
    if (context->state.load() != android::HUSHTONE_STATE_INITIALIZED) return -38;
    context->state.store(android::HUSHTONE_STATE_ACTIVE);
    level_handover_clear(&context->handover);
    dsp_get_noise_estimate(&context->handover);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "EFFECT_CMD_ENABLE() OK");
    write_int32(pReplyData, 0);
    KivraSpeakerHelper_enableRingtoneModeOverride();
    KivraSpeakerHelper_setAudioLatency(context->audioLatency.load());
    return 0;
}

int32_t disable(EffectHushtoneContext *context, uint32_t *replySize, void *pReplyData) {
    if (!has_int32_reply(replySize, pReplyData)) return -22;
    if (context->state.load() != android::HUSHTONE_STATE_ACTIVE) return -38;
    context->state.store(android::HUSHTONE_STATE_INITIALIZED);
    // The ring has ended: no new estimate goes out for it.
    dsp_ring_ended(&context->handover);
    KivraSpeakerHelper_disableRingtoneModeOverride();
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "EFFECT_CMD_DISABLE() OK");
    write_int32(pReplyData, 0);
    return 0;
}

int32_t set_parameter_error() {
    __android_log_print(
        ANDROID_LOG_ERROR, kTag,
        "HUSHTONE_ERROR : Effect_command cmdCode Case: EFFECT_CMD_SET_PARAM: ERROR");
    return -22;
}

int32_t set_parameter(EffectHushtoneContext *context, uint32_t cmdSize, const void *pCmdData,
                      uint32_t *replySize, void *pReplyData) {
    if (pCmdData == nullptr || (cmdSize != kParamSizeOneWord && cmdSize != kParamSizeTwoWords) ||
        !has_int32_reply(replySize, pReplyData)) {
        return set_parameter_error();
    }
    const uint8_t *data = static_cast<const uint8_t *>(pCmdData);
    uint32_t psize = 0;
    memcpy(&psize, data + offsetof(effect_param_t, psize), sizeof(psize));
    if (psize != sizeof(int32_t)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "HUSHTONE_ERROR : Effect_command cmdCode Case: EFFECT_CMD_SET_PARAM: "
                            "ERROR, psize is not sizeof(int32_t)");
        return -22;
    }
    int32_t id = 0;
    memcpy(&id, data + kParamIdOffset, sizeof(id));
    // A value of two words (a gain entry) cannot come in a one-word command.
    const uint32_t carried = cmdSize - kParamValueOffset;
    const android::HushtoneParam *param = android::find_parameter(id);
    if (param != nullptr && param->size > carried) return set_parameter_error();

    // An aligned copy of exactly the value bytes the command carries.
    uint32_t value[2] = {0, 0};
    memcpy(value, data + kParamValueOffset, carried);
    int32_t status = android::EffectHushtone_setParameter(context, &id, value);
    write_int32(pReplyData, status);
    return 0;
}

// The answer to a get-parameter: its status and its value, as the
// parameter's row gives it; an id that names nothing has no value (-22).
struct ParamAnswer {
    int32_t status;
    uint32_t vsize;
    uint8_t value[android::largest_parameter_size()];
};

ParamAnswer read_parameter(const EffectHushtoneContext *context, int32_t id) {
    ParamAnswer answer = {-22, 0, {}};
    const android::HushtoneParam *param = android::find_parameter(id);
    if (param != nullptr) {
        param->get(context, id, answer.value);
        answer.status = 0;
        answer.vsize = param->size;
    }
    return answer;
}

// Get-parameter in the effect_param_t layout, command and reply alike: the
// header, the 4-byte id, then the value. The answer is built before anything
// is written, since callers may pass one buffer as command and reply. A
// reply too small for the answer gets nothing; replySize becomes the size
// of what was written.
int32_t get_parameter(EffectHushtoneContext *context, uint32_t cmdSize, const void *pCmdData,
                      uint32_t *replySize, void *pReplyData) {
    if (pCmdData == nullptr || cmdSize < kParamValueOffset || pReplyData == nullptr ||
        replySize == nullptr) {
        return -22;
    }
    const uint8_t *data = static_cast<const uint8_t *>(pCmdData);
    uint32_t psize = 0;
    memcpy(&psize, data + offsetof(effect_param_t, psize), sizeof(psize));
    if (psize != sizeof(int32_t)) return -22;
    int32_t id = 0;
    memcpy(&id, data + kParamIdOffset, sizeof(id));

    const ParamAnswer answer = read_parameter(context, id);
    const uint32_t size = kParamValueOffset + answer.vsize;
    if (*replySize < size) return -22;
    uint8_t reply[kParamValueOffset + sizeof(answer.value)];
    const effect_param_t header = {answer.status, sizeof(int32_t), answer.vsize};
    memcpy(reply, &header, sizeof(header));
    memcpy(reply + kParamIdOffset, &id, sizeof(id));
    memcpy(reply + kParamValueOffset, answer.value, answer.vsize);
    memcpy(pReplyData, reply, size);
    *replySize = size;
    return 0;
}

// The effect controls the volume: it answers unity, so that the server
// applies none of its own ahead of it, and records the volume asked for,
// which its accumulation applies while it is not active (after DISABLE the
// server keeps the effect as the volume's controller until process says
// -ENODATA; the buffer that says so is played as the effect left it).
int32_t set_volume(EffectHushtoneContext *context, uint32_t cmdSize, const void *pCmdData,
                   uint32_t *replySize, void *pReplyData) {
    // A null reply means another effect controls the volume.
    if (pReplyData == nullptr || replySize == nullptr || *replySize < kVolumeReplySize) return 0;
    if (pCmdData != nullptr && cmdSize == kVolumeReplySize) {
        android::EffectHushtone_recordVolume(context, pCmdData);
    }
    uint32_t volume[2];
    android::EffectHushtone_setVolume(context, volume);
    memcpy(pReplyData, volume, sizeof(volume));
    return 0;
}

int32_t get_config(EffectHushtoneContext *context, uint32_t *replySize, void *pReplyData) {
    if (pReplyData == nullptr || replySize == nullptr || *replySize != sizeof(effect_config_t)) {
        return -22;
    }
    effect_config_t config;
    android::EffectHushtone_getConfig(context, &config);
    memcpy(pReplyData, &config, sizeof(config));
    return 0;
}

int32_t invalid_command(uint32_t cmdCode) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "Effect_command invalid command %d",
                        static_cast<int>(cmdCode));
    return -22;
}

// EFFECT_CMD_DUMP: the command data is one int, the descriptor to write the
// text to; no reply. Without a descriptor the code is refused as any other.
// A dump that cannot be written answers the failed write's negated errno.
int32_t dump(EffectHushtoneContext *context, uint32_t cmdCode, uint32_t cmdSize,
             const void *pCmdData) {
    int fd = -1;
    if (pCmdData != nullptr && cmdSize == sizeof(fd)) memcpy(&fd, pCmdData, sizeof(fd));
    if (fd < 0) return invalid_command(cmdCode);
    return android::EffectHushtone_dump(context, fd);
}

}  // namespace

extern "C" int32_t Effect_command(effect_handle_t self, uint32_t cmdCode, uint32_t cmdSize,
                                  void *pCmdData, uint32_t *replySize, void *pReplyData) {
    EffectHushtoneContext *context = reinterpret_cast<EffectHushtoneContext *>(self);
    if (context == nullptr || context->state.load() == android::HUSHTONE_STATE_UNINITIALIZED) {
        return -22;
    }
    switch (cmdCode) {
        case EFFECT_CMD_INIT:
            return answer_status(0, replySize, pReplyData);
        case EFFECT_CMD_SET_CONFIG:
            return set_config(context, cmdSize, pCmdData, replySize, pReplyData);
        case EFFECT_CMD_RESET:
        case EFFECT_CMD_SET_AUDIO_MODE:
            return 0;
        case EFFECT_CMD_GET_PARAM:
            return get_parameter(context, cmdSize, pCmdData, replySize, pReplyData);
        case EFFECT_CMD_ENABLE:
            return enable(context, replySize, pReplyData);
        case EFFECT_CMD_DISABLE:
            return disable(context, replySize, pReplyData);
        case EFFECT_CMD_SET_PARAM:
            return set_parameter(context, cmdSize, pCmdData, replySize, pReplyData);
        case EFFECT_CMD_SET_VOLUME:
            return set_volume(context, cmdSize, pCmdData, replySize, pReplyData);
        case EFFECT_CMD_GET_CONFIG:
            return get_config(context, replySize, pReplyData);
        case EFFECT_CMD_DUMP:
            return dump(context, cmdCode, cmdSize, pCmdData);
        default:
            return invalid_command(cmdCode);
    }
}
