#include "host/harkd-ctl/subcommands.h"

#include "harkd/harkd.h"

const Subcommand kSubcommands[] = {
    {"load-firmware", "", "ask the daemon to load the DSP firmware", ArgShape::None, Slot::LoadFirmware},
    {"load-acoustic-model", "FILE", "send FILE (1..65535 bytes) as the acoustic model", ArgShape::File,
     Slot::LoadAcousticModel},
    {"load-language-model", "FILE", "send FILE (1..65535 bytes) as the language model", ArgShape::File,
     Slot::LoadLanguageModel},
    {"mic-test", "VALUE", "run the microphone test VALUE", ArgShape::Value16, Slot::MicTest},
    {"sensor-hub-test", "", "run the sensor hub test", ArgShape::None, Slot::SensorHubTest},
    {"interrupt-test", "", "run the interrupt test", ArgShape::None, Slot::InterruptTest},
    {"event-log-ctrl", "VALUE", "0 stops event logging; any other value starts it (sent as 1)", ArgShape::Value16,
     Slot::EventLogCtrl},
    {"audio-log-ctrl", "VALUE", "0 stops audio logging; another value starts it with that value",
     ArgShape::Value16, Slot::AudioLogCtrl},
    {"audio-buf-ctrl", "VALUE", "0 stops audio buffering; another value starts it with that value",
     ArgShape::Value16, Slot::AudioBufCtrl},
    {"dock-state", "VALUE", "tell the daemon the dock state VALUE", ArgShape::Value16, Slot::DockState},
    {"recognition-ctrl", "FIRST SECOND", "recognition control with two 16-bit values", ArgShape::Pair16,
     Slot::RecognitionCtrl},
    {"noise-estimate", "[VALUE]", "ask for a noise estimate (VALUE 1 when left out, as the effect asks)",
     ArgShape::OptionalValue16, Slot::NoiseEstimate},
    {"dsp-version", "", "ask for the DSP version", ArgShape::None, Slot::DspVersion},
    {"mode-times", "", "ask for the mode times", ArgShape::None, Slot::ModeTimes},
    {"key-value", "FIRST SECOND", "key value request with two 32-bit numbers", ArgShape::Pair32,
     Slot::KeyValue},
};

const size_t kSubcommandCount = sizeof(kSubcommands) / sizeof(kSubcommands[0]);

const Subcommand *find_subcommand(const std::string &name) {
    for (size_t i = 0; i < kSubcommandCount; ++i) {
        if (name == kSubcommands[i].name) return &kSubcommands[i];
    }
    return nullptr;
}

int send_request(const Request &request) {
    const uint16_t value = static_cast<uint16_t>(request.first);
    switch (request.subcommand->slot) {
        case Slot::LoadFirmware: return harkd_load_firmware();
        case Slot::LoadAcousticModel: return harkd_load_acoustic_model(request.path.c_str());
        case Slot::LoadLanguageModel: return harkd_load_language_model(request.path.c_str());
        case Slot::MicTest: return harkd_mic_test(value);
        case Slot::SensorHubTest: return harkd_sensor_hub_test();
        case Slot::InterruptTest: return harkd_interrupt_test();
        case Slot::EventLogCtrl: return harkd_event_log_ctrl(value);
        case Slot::AudioLogCtrl: return harkd_audio_log_ctrl(value);
        case Slot::AudioBufCtrl: return harkd_audio_buf_ctrl(value);
        case Slot::DockState: return harkd_dock_state(value);
        case Slot::RecognitionCtrl:
            return harkd_recognition_ctrl(value, static_cast<uint16_t>(request.second));
        case Slot::NoiseEstimate: return harkd_get_noise_estimate(value);
        case Slot::DspVersion: return harkd_dsp_version();
        case Slot::ModeTimes: return harkd_mode_times();
        case Slot::KeyValue: return harkd_key_value(request.first, request.second);
    }
    return -22;
}
