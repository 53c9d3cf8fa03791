// The configuration the audio server offers the last effect of a session's
// chain: the effect's rate, stereo in both halves, the input read, the output
// accumulated into a separate buffer, every field but the buffer provider
// named in the mask. The runner offers it, and tests replay it.
#pragma once

#include <stdint.h>
#include <string.h>

#include "host/runner/audio.h"
#include "platform/audio_effect.h"

namespace hushtone_runner {

inline effect_config_t platform_session_config(
    uint8_t format, uint8_t outputAccess = EFFECT_BUFFER_ACCESS_ACCUMULATE) {
    effect_config_t config;
    memset(&config, 0, sizeof(config));
    buffer_config_t *halves[] = {&config.inputCfg, &config.outputCfg};
    for (buffer_config_t *half : halves) {
        half->samplingRate = kEffectRate;
        half->channels = AUDIO_CHANNEL_OUT_STEREO;
        half->format = format;
        half->mask = EFFECT_CONFIG_ALL & ~EFFECT_CONFIG_PROVIDER;
    }
    config.inputCfg.accessMode = EFFECT_BUFFER_ACCESS_READ;
    config.outputCfg.accessMode = outputAccess;
    return config;
}

// Which sample format the session offers the effect.
enum class SampleFormatChoice {
    kAuto,   // float first, as the audio server does; 16-bit when float is refused
    kS16,    // 16-bit PCM only
    kFloat,  // 32-bit float only
};

// The choice as a command line names it: "auto", "s16", "float".
inline const char *sample_format_choice_name(SampleFormatChoice choice) {
    switch (choice) {
        case SampleFormatChoice::kS16:
            return "s16";
        case SampleFormatChoice::kFloat:
            return "float";
        case SampleFormatChoice::kAuto:
            break;
    }
    return "auto";
}

}  // namespace hushtone_runner
