#include "host/harkd-ctl/callbacks.h"

#include <string.h>

#include <atomic>

#include "harkd/harkd_messages.h"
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

// The callback of each subcommand's slot, by its reply layout.
#define HARKD_CTL_ON_STATUS(Camel) on_status<Slot::Camel>
#define HARKD_CTL_ON_NOISE_ESTIMATE(Camel) on_noise_estimate
#define HARKD_CTL_ON_DSP_VERSION(Camel) on_dsp_version
#define HARKD_CTL_ON_MODE_TIMES(Camel) on_mode_times
#define HARKD_CTL_ON_KEY_VALUE(Camel) on_key_value

harkd_callbacks request_callbacks() {
    harkd_callbacks t = {};
#define HARKD_CTL_CALLBACK(NAME, Camel, FN_, REQUEST, SLOT_, REPLY, CTL_, SIM) \
    HARKD_WHEN_CTL(CTL_, t.HARKD_SLOT_MEMBER(SLOT_) = HARKD_CTL_ON_##REPLY(Camel);)
    HARKD_MESSAGES(HARKD_CTL_CALLBACK)
#undef HARKD_CTL_CALLBACK
    t.disconnect_cb = on_disconnect;
    return t;
}

// notify_cb and disconnect_cb only, every other slot null.
harkd_callbacks watch_callbacks() {
    harkd_callbacks t = {};
    t.notify_cb = on_notify;
    t.disconnect_cb = on_disconnect;
    return t;
}

}  // namespace

const harkd_callbacks kRequestCallbacks = request_callbacks();

const harkd_callbacks kWatchCallbacks = watch_callbacks();

void callbacks_closing() { gClosing.store(true); }
