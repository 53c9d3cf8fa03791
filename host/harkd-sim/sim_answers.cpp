// What the simulator answers to each request of the protocol, before any
// fault: one row per request code of the client's message table
// (harkd/harkd_messages.h), each with the function that builds the reply's
// payload, status word first.
#include <string.h>

#include "harkd/harkd_messages.h"
#include "host/harkd-sim/harkd_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32(Bytes &b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

uint32_t get32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Status word 0 alone.
Bytes status_ok(const Bytes &, const HarkdSimConfig &) { return Bytes(2, 0); }

// The noise reply of the configured level, raw value or values.
Bytes noise_estimate(const Bytes &, const HarkdSimConfig &cfg) {
    std::array<uint32_t, kSimNoiseValueCount> values;
    if (cfg.noiseSource == SimNoiseSource::Values) {
        values = cfg.values;
    } else if (cfg.noiseSource == SimNoiseSource::Raw) {
        values = harkd_sim_values_for_raw(cfg.raw);
    } else {
        values = harkd_sim_values_for_raw(harkd_sim_raw_for_level(cfg.level));
    }
    Bytes p(kSimNoiseReplySize, 0);
    put16(p, 2, cfg.noiseField);
    put32(p, 4, cfg.age);
    for (size_t i = 0; i < values.size(); ++i) put32(p, 8 + 4 * i, values[i]);
    for (size_t i = 0; i < cfg.noiseTail.size(); ++i) put16(p, 92 + 2 * i, cfg.noiseTail[i]);
    return p;
}

Bytes dsp_version(const Bytes &, const HarkdSimConfig &) {
    Bytes p(2 + sizeof(kSimVersionText), 0);
    memcpy(&p[2], kSimVersionText, sizeof(kSimVersionText));
    return p;
}

Bytes mode_times(const Bytes &, const HarkdSimConfig &) {
    Bytes p(2 + 4 * kSimModeTimes.size(), 0);
    for (size_t i = 0; i < kSimModeTimes.size(); ++i) put32(p, 2 + 4 * i, kSimModeTimes[i]);
    return p;
}

// The request's two numbers back.
Bytes echo_key_value(const Bytes &request, const HarkdSimConfig &) {
    Bytes p(kSimKeyValueReplySize, 0);
    if (request.size() >= 4) put32(p, 2, get32(&request[0]));
    if (request.size() >= 8) put32(p, 6, get32(&request[4]));
    return p;
}

struct SimAnswerRow {
    uint16_t code;
    Bytes (*answer)(const Bytes &request, const HarkdSimConfig &config);
};

constexpr SimAnswerRow kSimAnswers[] = {
    {HARKD_MSG_LOAD_FIRMWARE, status_ok},
    {HARKD_MSG_ACOUSTIC_MODEL, status_ok},
    {HARKD_MSG_LANGUAGE_MODEL, status_ok},
    {HARKD_MSG_MIC_TEST, status_ok},
    {HARKD_MSG_SENSOR_HUB_TEST, status_ok},
    {HARKD_MSG_INTERRUPT_TEST, status_ok},
    {HARKD_MSG_EVENT_LOG_CTRL, status_ok},
    {HARKD_MSG_AUDIO_LOG_CTRL, status_ok},
    {HARKD_MSG_AUDIO_BUF_CTRL, status_ok},
    {HARKD_MSG_PRE_ENABLE, status_ok},
    {HARKD_MSG_DOCK_STATE, status_ok},
    {HARKD_MSG_RECOGNITION_CTRL, status_ok},
    {HARKD_MSG_NOISE_ESTIMATE, noise_estimate},
    {HARKD_MSG_DSP_VERSION, dsp_version},
    {HARKD_MSG_MODE_TIMES, mode_times},
    {HARKD_MSG_KEY_VALUE, echo_key_value},
};

constexpr size_t kSimAnswerCount = sizeof(kSimAnswers) / sizeof(kSimAnswers[0]);

// The position of a code's answer, or -1.
constexpr int answer_index(uint16_t code) {
    for (size_t i = 0; i < kSimAnswerCount; ++i) {
        if (kSimAnswers[i].code == code) return static_cast<int>(i);
    }
    return -1;
}

// Every request of the message table has its answer here, and nothing else
// does.
constexpr bool every_request_answered() {
    for (const HarkdMessage &m : kHarkdMessages) {
        if ((answer_index(m.code) >= 0) != (m.request != HarkdRequest::DaemonOnly)) return false;
    }
    for (const SimAnswerRow &row : kSimAnswers) {
        if (harkd_message_index(row.code) < 0) return false;
    }
    return true;
}

static_assert(every_request_answered(), "one answer per request code of the message table");

}  // namespace

std::vector<uint8_t> harkd_sim_answer(uint16_t code, const std::vector<uint8_t> &request,
                                      const HarkdSimConfig &config) {
    const int i = answer_index(code);
    return i >= 0 ? kSimAnswers[i].answer(request, config) : Bytes(2, 0);
}
