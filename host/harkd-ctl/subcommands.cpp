#include "host/harkd-ctl/subcommands.h"

#include "harkd/harkd.h"
#include "harkd/harkd_messages.h"

namespace {

uint16_t value16(uint32_t value) { return static_cast<uint16_t>(value); }

}  // namespace

// Listed as `harkd-ctl --help` lists them.
constexpr Subcommand kSubcommands[] = {
    {HARKD_MSG_LOAD_FIRMWARE, "load-firmware", "", "ask the daemon to load the DSP firmware",
     ArgShape::None, [](const Request &) { return harkd_load_firmware(); }},
    {HARKD_MSG_ACOUSTIC_MODEL, "load-acoustic-model", "FILE",
     "send FILE (1..65535 bytes) as the acoustic model", ArgShape::File,
     [](const Request &r) { return harkd_load_acoustic_model(r.path.c_str()); }},
    {HARKD_MSG_LANGUAGE_MODEL, "load-language-model", "FILE",
     "send FILE (1..65535 bytes) as the language model", ArgShape::File,
     [](const Request &r) { return harkd_load_language_model(r.path.c_str()); }},
    {HARKD_MSG_MIC_TEST, "mic-test", "VALUE", "run the microphone test VALUE", ArgShape::Value16,
     [](const Request &r) { return harkd_mic_test(value16(r.first)); }},
    {HARKD_MSG_SENSOR_HUB_TEST, "sensor-hub-test", "", "run the sensor hub test", ArgShape::None,
     [](const Request &) { return harkd_sensor_hub_test(); }},
    {HARKD_MSG_INTERRUPT_TEST, "interrupt-test", "", "run the interrupt test", ArgShape::None,
     [](const Request &) { return harkd_interrupt_test(); }},
    {HARKD_MSG_EVENT_LOG_CTRL, "event-log-ctrl", "VALUE",
     "0 stops event logging; any other value starts it (sent as 1)", ArgShape::Value16,
     [](const Request &r) { return harkd_event_log_ctrl(value16(r.first)); }},
    {HARKD_MSG_AUDIO_LOG_CTRL, "audio-log-ctrl", "VALUE",
     "0 stops audio logging; another value starts it with that value", ArgShape::Value16,
     [](const Request &r) { return harkd_audio_log_ctrl(value16(r.first)); }},
    {HARKD_MSG_AUDIO_BUF_CTRL, "audio-buf-ctrl", "VALUE",
     "0 stops audio buffering; another value starts it with that value", ArgShape::Value16,
     [](const Request &r) { return harkd_audio_buf_ctrl(value16(r.first)); }},
    {HARKD_MSG_DOCK_STATE, "dock-state", "VALUE", "tell the daemon the dock state VALUE",
     ArgShape::Value16, [](const Request &r) { return harkd_dock_state(value16(r.first)); }},
    {HARKD_MSG_RECOGNITION_CTRL, "recognition-ctrl", "FIRST SECOND",
     "recognition control with two 16-bit values", ArgShape::Pair16,
     [](const Request &r) { return harkd_recognition_ctrl(value16(r.first), value16(r.second)); }},
    {HARKD_MSG_NOISE_ESTIMATE, "noise-estimate", "[VALUE]",
     "ask for a noise estimate (VALUE 1 when left out, as the effect asks)",
     ArgShape::OptionalValue16,
     [](const Request &r) { return harkd_get_noise_estimate(value16(r.first)); }},
    {HARKD_MSG_DSP_VERSION, "dsp-version", "", "ask for the DSP version", ArgShape::None,
     [](const Request &) { return harkd_dsp_version(); }},
    {HARKD_MSG_MODE_TIMES, "mode-times", "", "ask for the mode times", ArgShape::None,
     [](const Request &) { return harkd_mode_times(); }},
    {HARKD_MSG_KEY_VALUE, "key-value", "FIRST SECOND", "key value request with two 32-bit numbers",
     ArgShape::Pair32, [](const Request &r) { return harkd_key_value(r.first, r.second); }},
};

constexpr size_t kSubcommandCount = sizeof(kSubcommands) / sizeof(kSubcommands[0]);

namespace {

// The argument shapes a request layout can take from the command line.
constexpr bool shape_fits(HarkdRequest layout, ArgShape shape) {
    switch (layout) {
        case HarkdRequest::Empty:
        case HarkdRequest::One: return shape == ArgShape::None;
        case HarkdRequest::Value16: return shape == ArgShape::Value16 || shape == ArgShape::OptionalValue16;
        case HarkdRequest::Control:
        case HarkdRequest::ControlOne: return shape == ArgShape::Value16;
        case HarkdRequest::Pair16: return shape == ArgShape::Pair16;
        case HarkdRequest::Pair32: return shape == ArgShape::Pair32;
        case HarkdRequest::File: return shape == ArgShape::File;
        case HarkdRequest::DaemonOnly:
        case HarkdRequest::PreEnable: return false;  // no request function of their own
    }
    return false;
}

// Every message that a request function sends has exactly one subcommand,
// whose arguments fit its request layout, and every subcommand sends one.
constexpr bool one_subcommand_per_request() {
    for (const HarkdMessage &m : kHarkdMessages) {
        const bool hasFunction = m.request != HarkdRequest::DaemonOnly && m.request != HarkdRequest::PreEnable;
        int entries = 0;
        for (const Subcommand &sub : kSubcommands) entries += sub.code == m.code ? 1 : 0;
        if (entries != (hasFunction ? 1 : 0)) return false;
    }
    for (const Subcommand &sub : kSubcommands) {
        const int i = harkd_message_index(sub.code);
        if (i < 0 || !shape_fits(kHarkdMessages[i].request, sub.shape)) return false;
    }
    return true;
}

static_assert(one_subcommand_per_request(), "one subcommand per request of the message table");

}  // namespace

const Subcommand *find_subcommand(const std::string &name) {
    for (const Subcommand &sub : kSubcommands) {
        if (name == sub.name) return &sub;
    }
    return nullptr;
}

int send_request(const Request &request) { return request.subcommand->send(request); }
