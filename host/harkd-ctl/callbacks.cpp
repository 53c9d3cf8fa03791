#include "host/harkd-ctl/callbacks.h"

#include <string.h>

#include <atomic>

#include "host/harkd-ctl/events.h"
#include "host/harkd-ctl/stop_request.h"

namespace {

std::atomic<bool> gClosing{false};

void push_reply(const Reply &reply) {
    Event event;
    event.kind = EventKind::Reply;
    event.reply = reply;
    events_push(std::move(event));
}

// The slots that carry only a status.
template <Slot S>
void on_status(int status) {
    Reply reply;
    reply.slot = S;
    reply.status = status;
    push_reply(reply);
}

void on_noise_estimate(int status, uint32_t age, uint16_t field, uint32_t *values) {
    Reply reply;
    reply.slot = Slot::NoiseEstimate;
    reply.status = status;
    reply.age = age;
    reply.field = field;
    if (values != nullptr) {
        reply.hasValues = true;
        memcpy(reply.values.data(), values, sizeof(reply.values));
        // The reply's last three 16-bit fields follow the values, already
        // in host order.
        memcpy(reply.tail.data(), values + HARKD_NOISE_ESTIMATE_VALUE_COUNT, sizeof(reply.tail));
    }
    push_reply(reply);
}

// The version bytes come without their count; the client keeps a zero byte
// after every payload, so they end at the first zero.
void on_dsp_version(int status, const char *version) {
    Reply reply;
    reply.slot = Slot::DspVersion;
    reply.status = status;
    if (version != nullptr) {
        reply.hasVersion = true;
        reply.version = version;
    }
    push_reply(reply);
}

void on_mode_times(int status, int count, uint32_t *times) {
    Reply reply;
    reply.slot = Slot::ModeTimes;
    reply.status = status;
    reply.count = count;
    if (times != nullptr) {
        reply.hasTimes = true;
        if (count > 0) reply.times.assign(times, times + count);
    }
    push_reply(reply);
}

void on_key_value(int status, uint32_t first, uint32_t second) {
    Reply reply;
    reply.slot = Slot::KeyValue;
    reply.status = status;
    reply.first = first;
    reply.second = second;
    push_reply(reply);
}

void on_notify() {
    Event event;
    event.kind = EventKind::Notification;
    events_push(std::move(event));
}

void on_disconnect() {
    if (gClosing.load() || stop_requested()) return;
    Event event;
    event.kind = EventKind::Lost;
    events_push(std::move(event));
}

}  // namespace

const harkd_callbacks kRequestCallbacks = {
    on_status<Slot::LoadFirmware>,       // load_firmware_cb
    nullptr,                             // notify_cb
    on_status<Slot::LoadAcousticModel>,  // load_acoustic_model_cb
    on_status<Slot::LoadLanguageModel>,  // load_language_model_cb
    on_status<Slot::MicTest>,            // mic_test_cb
    on_status<Slot::SensorHubTest>,      // sensor_hub_test_cb
    on_status<Slot::InterruptTest>,      // interrupt_test_cb
    on_status<Slot::EventLogCtrl>,       // event_log_ctrl_cb
    on_status<Slot::AudioLogCtrl>,       // audio_log_ctrl_cb
    on_status<Slot::AudioBufCtrl>,       // audio_buf_ctrl_cb
    on_status<Slot::DockState>,          // dock_state_cb
    on_status<Slot::RecognitionCtrl>,    // recognition_ctrl_cb
    on_noise_estimate,                   // noise_estimate_cb
    on_dsp_version,                      // dsp_version_cb
    on_mode_times,                       // mode_times_cb
    on_disconnect,                       // disconnect_cb
    on_key_value,                        // key_value_cb
};

const harkd_callbacks kWatchCallbacks = {
    nullptr,        // load_firmware_cb
    on_notify,      // notify_cb
    nullptr,        // load_acoustic_model_cb
    nullptr,        // load_language_model_cb
    nullptr,        // mic_test_cb
    nullptr,        // sensor_hub_test_cb
    nullptr,        // interrupt_test_cb
    nullptr,        // event_log_ctrl_cb
    nullptr,        // audio_log_ctrl_cb
    nullptr,        // audio_buf_ctrl_cb
    nullptr,        // dock_state_cb
    nullptr,        // recognition_ctrl_cb
    nullptr,        // noise_estimate_cb
    nullptr,        // dsp_version_cb
    nullptr,        // mode_times_cb
    on_disconnect,  // disconnect_cb
    nullptr,        // key_value_cb
};

void callbacks_closing() { gClosing.store(true); }
