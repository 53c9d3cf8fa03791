#include "host/harkd-ctl/callbacks.h"

#include <string.h>

#include <atomic>
#include <string>
#include <utility>

#include "harkd/harkd_messages.h"
#include "host/harkd-ctl/events.h"
#include "host/harkd-ctl/problem.h"
#include "host/harkd-ctl/stop_request.h"
#include "noise/noise_level.h"

namespace {

std::atomic<bool> gClosing{false};
// The request whose reply the table waits for; set before it connects.
std::atomic<uint16_t> gRequestCode{0};

ReplyField number(const char *name, int64_t value) {
    ReplyField f;
    f.name = name;
    f.number = value;
    return f;
}

template <typename T>
ReplyField numbers(const char *name, const T *values, size_t count) {
    ReplyField f;
    f.name = name;
    f.kind = ReplyField::Kind::Numbers;
    f.numbers.assign(values, values + count);
    return f;
}

ReplyField missing(const char *name, bool namedWhenMissing = true) {
    ReplyField f;
    f.name = name;
    f.kind = ReplyField::Kind::Missing;
    f.namedWhenMissing = namedWhenMissing;
    return f;
}

// A number that the text output prints as `printedAs`.
ReplyField number_printed_as(const char *name, int64_t value, std::string printedAs) {
    ReplyField f = number(name, value);
    f.printedAsSet = true;
    f.printedAs = std::move(printedAs);
    return f;
}

// The six values of a noise estimate that the effect adds up (modulo
// 2^32); the sum shifted right by 8 is the raw noise value.
constexpr size_t kFirstSummedValue = 3;
constexpr size_t kLastSummedValue = 8;

// What the effect makes of the values: their sum, the raw value and the
// level, by the library's own conversion (noise/noise_level.h), so that the
// two never disagree. Text: "sum of values 3..8 S (raw R), effect level L".
void add_noise_level(std::vector<ReplyField> *fields, const uint32_t *values) {
    uint32_t sum = 0;
    for (size_t i = kFirstSummedValue; i <= kLastSummedValue; ++i) sum += values[i];
    uint32_t copy[HARKD_NOISE_ESTIMATE_VALUE_COUNT];
    memcpy(copy, values, sizeof(copy));
    const int level = compute_noise_estimate(copy);
    fields->push_back(number_printed_as(
        "sum", sum,
        "sum of values 3..8 " + std::to_string(sum) + " (raw " + std::to_string(sum >> 8) + ")"));
    fields->push_back(number_printed_as("raw", sum >> 8, ""));
    fields->push_back(number_printed_as("level", level, "effect level " + std::to_string(level)));
}

// A failed reply carries the cause the library recorded for it, which
// stands while its callback runs.
void push_reply(int status, std::vector<ReplyField> fields) {
    Event event;
    event.kind = EventKind::Reply;
    event.reply.code = gRequestCode.load();
    event.reply.status = status;
    event.reply.fields = std::move(fields);
    if (status != 0) event.problem = take_problem();
    events_push(std::move(event));
}

// One callback per reply layout.

void on_status(int status) { push_reply(status, {}); }

void on_noise_estimate(int status, uint32_t age, uint16_t field, uint32_t *values) {
    std::vector<ReplyField> fields = {number("age", age), number("field", field)};
    if (values != nullptr) {
        fields.push_back(numbers("values", values, HARKD_NOISE_ESTIMATE_VALUE_COUNT));
        // The reply's last three 16-bit fields follow the values, already
        // in host order.
        uint16_t tail[3];
        memcpy(tail, values + HARKD_NOISE_ESTIMATE_VALUE_COUNT, sizeof(tail));
        fields.push_back(numbers("tail", tail, 3));
        add_noise_level(&fields, values);
    } else {
        fields.push_back(missing("values"));
        fields.push_back(missing("tail", false));
    }
    push_reply(status, std::move(fields));
}

// The version bytes come without their count; the client keeps a zero byte
// after every payload, so they end at the first zero.
void on_dsp_version(int status, const char *version) {
    ReplyField f = missing("version");
    if (version != nullptr) {
        f.kind = ReplyField::Kind::Text;
        f.text = version;
    }
    push_reply(status, {f});
}

void on_mode_times(int status, int count, uint32_t *times) {
    push_reply(status, {number("count", count),
                        times != nullptr ? numbers("times", times, count > 0 ? static_cast<size_t>(count) : 0)
                                         : missing("times")});
}

void on_key_value(int status, uint32_t first, uint32_t second) {
    push_reply(status, {number("first", first), number("second", second)});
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
    event.problem = take_problem();
    events_push(std::move(event));
}

// The message's slot set to the callback of its reply layout.
void set_reply_callback(harkd_callbacks *t, const HarkdMessage &m) {
    switch (m.reply) {
        case HarkdReply::Status:
            harkd_set_reply_slot<HarkdReply::Status>(t, m, on_status);
            break;
        case HarkdReply::NoiseEstimate:
            harkd_set_reply_slot<HarkdReply::NoiseEstimate>(t, m, on_noise_estimate);
            break;
        case HarkdReply::DspVersion:
            harkd_set_reply_slot<HarkdReply::DspVersion>(t, m, on_dsp_version);
            break;
        case HarkdReply::ModeTimes:
            harkd_set_reply_slot<HarkdReply::ModeTimes>(t, m, on_mode_times);
            break;
        case HarkdReply::KeyValue:
            harkd_set_reply_slot<HarkdReply::KeyValue>(t, m, on_key_value);
            break;
        case HarkdReply::Notify:
        case HarkdReply::PreEnable:
            break;  // no subcommand sends these
    }
}

// notify_cb and disconnect_cb only, every other slot null.
harkd_callbacks watch_callbacks() {
    harkd_callbacks t = {};
    t.notify_cb = on_notify;
    t.disconnect_cb = on_disconnect;
    return t;
}

}  // namespace

const harkd_callbacks *request_callbacks(uint16_t code) {
    static harkd_callbacks table;
    table = harkd_callbacks{};
    gRequestCode.store(code);
    const HarkdMessage *m = harkd_find_message(code);
    if (m != nullptr) set_reply_callback(&table, *m);
    table.disconnect_cb = on_disconnect;
    return &table;
}

const harkd_callbacks kWatchCallbacks = watch_callbacks();

void callbacks_closing() { gClosing.store(true); }
