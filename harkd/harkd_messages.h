// Every message of the daemon protocol, as data: one row per message with its
// code, its name, how its request is laid out, how its reply is decoded and
// the callback slot that reply is reported through. The request functions
// (harkd_requests.cpp) send through their row, the dispatcher
// (harkd_dispatch.cpp) decodes by it; the tests' recorder, the fuzz model and
// the host tools read it too. How to add a message: docs/effect-core.md.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "harkd/harkd.h"
#include "platform/abi_checks.h"

// How a request's payload is laid out.
enum class HarkdRequest : uint8_t {
    DaemonOnly,  // sent by the daemon alone, never by the client
    Empty,       // no payload: the 4-byte header alone
    Value16,     // the function's 16-bit value
    One,         // the fixed 16-bit value 1; the function takes none
    Control,     // Value16 when 0; otherwise a pre-enable exchange first, then the value
    ControlOne,  // like Control, but enabling always carries 1
    Pair16,      // two 16-bit values
    Pair32,      // two 32-bit numbers
    File,        // a named file's contents (harkd_send_file)
    PreEnable,   // HARKD_PRE_ENABLE_VALUE in 32 bits; sent by the Control requests
};

// How a reply is decoded.
enum class HarkdReply : uint8_t {
    Status,         // the status word alone
    Notify,         // kind byte at offset 1; kind 1 reaches the slot
    PreEnable,      // completes the waiting control request; no slot of its own
    NoiseEstimate,  // 98 bytes: field, age, 21 values, 3 fields
    DspVersion,     // version bytes from offset 2
    ModeTimes,      // 32-bit times from offset 2
    KeyValue,       // 10 bytes: two 32-bit numbers
};

// The type of the callback slot each reply layout is reported through.
template <HarkdReply Layout>
struct HarkdReplySlot;
template <>
struct HarkdReplySlot<HarkdReply::Status> {
    using Fn = void (*)(int status);
};
template <>
struct HarkdReplySlot<HarkdReply::Notify> {
    using Fn = void (*)(void);
};
template <>
struct HarkdReplySlot<HarkdReply::NoiseEstimate> {
    using Fn = void (*)(int status, uint32_t age, uint16_t field, uint32_t *values);
};
template <>
struct HarkdReplySlot<HarkdReply::DspVersion> {
    using Fn = void (*)(int status, const char *version);
};
template <>
struct HarkdReplySlot<HarkdReply::ModeTimes> {
    using Fn = void (*)(int status, int count, uint32_t *times);
};
template <>
struct HarkdReplySlot<HarkdReply::KeyValue> {
    using Fn = void (*)(int status, uint32_t first, uint32_t second);
};

// harkd_callbacks holds function pointers only, in order: a slot is known by
// its position.
using HarkdAnySlot = void (*)(void);
constexpr int kHarkdSlotCount = static_cast<int>(sizeof(harkd_callbacks) / sizeof(HarkdAnySlot));
constexpr int kHarkdNoSlot = -1;
constexpr int kHarkdDisconnectSlot =
    static_cast<int>(offsetof(harkd_callbacks, disconnect_cb) / sizeof(HarkdAnySlot));
static_assert(sizeof(harkd_callbacks) % sizeof(HarkdAnySlot) == 0, "function pointers only");

// A slot's member, for HarkdMessage::replied_as: its type and its position.
#define HARKD_SLOT(member) &harkd_callbacks::member, offsetof(harkd_callbacks, member)

// One row of the table. Rows are written as
//   harkd_message(HARKD_MSG_MIC_TEST, "MIC_TEST")
//       .sent_as(HarkdRequest::Value16)
//       .replied_as<HarkdReply::Status>(HARKD_SLOT(mic_test_cb))
// which names every field in standard C++17 and checks the slot's type
// against the reply layout: a slot of another callback type does not build.
struct HarkdMessage {
    uint16_t code = 0;
    const char *name = nullptr;  // "MIC_TEST", as in HARKD_MSG_MIC_TEST
    HarkdRequest request = HarkdRequest::DaemonOnly;
    HarkdReply reply = HarkdReply::Status;
    int slot = kHarkdNoSlot;  // position in harkd_callbacks

    constexpr HarkdMessage sent_as(HarkdRequest layout) const {
        HarkdMessage m = *this;
        m.request = layout;
        return m;
    }
    // A reply reported through `slot`, whose type is the layout's.
    template <HarkdReply Layout>
    constexpr HarkdMessage replied_as(typename HarkdReplySlot<Layout>::Fn harkd_callbacks::*,
                                      size_t offset) const {
        HUSHTONE_ASSERT_NO_FLOAT_ABI_TYPE(typename HarkdReplySlot<Layout>::Fn);
        HarkdMessage m = *this;
        m.reply = Layout;
        m.slot = static_cast<int>(offset / sizeof(HarkdAnySlot));
        return m;
    }
    // A reply that no slot of its own reports.
    template <HarkdReply Layout>
    constexpr HarkdMessage replied_as() const {
        HarkdMessage m = *this;
        m.reply = Layout;
        m.slot = kHarkdNoSlot;
        return m;
    }
};

constexpr HarkdMessage harkd_message(uint16_t code, const char *name) {
    HarkdMessage m;
    m.code = code;
    m.name = name;
    return m;
}

// In the order of the callback slots.
inline constexpr HarkdMessage kHarkdMessages[] = {
    harkd_message(HARKD_MSG_LOAD_FIRMWARE, "LOAD_FIRMWARE")
        .sent_as(HarkdRequest::Empty)
        .replied_as<HarkdReply::Status>(HARKD_SLOT(load_firmware_cb)),
    harkd_message(HARKD_MSG_NOTIFY, "NOTIFY")
        .sent_as(HarkdRequest::DaemonOnly)
        .replied_as<HarkdReply::Notify>(HARKD_SLOT(notify_cb)),
    harkd_message(HARKD_MSG_ACOUSTIC_MODEL, "ACOUSTIC_MODEL")
        .sent_as(HarkdRequest::File)
        .replied_as<HarkdReply::Status>(HARKD_SLOT(load_acoustic_model_cb)),
    harkd_message(HARKD_MSG_LANGUAGE_MODEL, "LANGUAGE_MODEL")
        .sent_as(HarkdRequest::File)
        .replied_as<HarkdReply::Status>(HARKD_SLOT(load_language_model_cb)),
    harkd_message(HARKD_MSG_MIC_TEST, "MIC_TEST")
        .sent_as(HarkdRequest::Value16)
        .replied_as<HarkdReply::Status>(HARKD_SLOT(mic_test_cb)),
    harkd_message(HARKD_MSG_SENSOR_HUB_TEST, "SENSOR_HUB_TEST")
        .sent_as(HarkdRequest::Empty)
        .replied_as<HarkdReply::Status>(HARKD_SLOT(sensor_hub_test_cb)),
    harkd_message(HARKD_MSG_INTERRUPT_TEST, "INTERRUPT_TEST")
        .sent_as(HarkdRequest::One)
        .replied_as<HarkdReply::Status>(HARKD_SLOT(interrupt_test_cb)),
    harkd_message(HARKD_MSG_EVENT_LOG_CTRL, "EVENT_LOG_CTRL")
        .sent_as(HarkdRequest::ControlOne)
        .replied_as<HarkdReply::Status>(HARKD_SLOT(event_log_ctrl_cb)),
    harkd_message(HARKD_MSG_AUDIO_LOG_CTRL, "AUDIO_LOG_CTRL")
        .sent_as(HarkdRequest::Control)
        .replied_as<HarkdReply::Status>(HARKD_SLOT(audio_log_ctrl_cb)),
    harkd_message(HARKD_MSG_AUDIO_BUF_CTRL, "AUDIO_BUF_CTRL")
        .sent_as(HarkdRequest::Control)
        .replied_as<HarkdReply::Status>(HARKD_SLOT(audio_buf_ctrl_cb)),
    harkd_message(HARKD_MSG_PRE_ENABLE, "PRE_ENABLE")
        .sent_as(HarkdRequest::PreEnable)
        .replied_as<HarkdReply::PreEnable>(),
    harkd_message(HARKD_MSG_DOCK_STATE, "DOCK_STATE")
        .sent_as(HarkdRequest::Value16)
        .replied_as<HarkdReply::Status>(HARKD_SLOT(dock_state_cb)),
    harkd_message(HARKD_MSG_RECOGNITION_CTRL, "RECOGNITION_CTRL")
        .sent_as(HarkdRequest::Pair16)
        .replied_as<HarkdReply::Status>(HARKD_SLOT(recognition_ctrl_cb)),
    harkd_message(HARKD_MSG_NOISE_ESTIMATE, "NOISE_ESTIMATE")
        .sent_as(HarkdRequest::Value16)
        .replied_as<HarkdReply::NoiseEstimate>(HARKD_SLOT(noise_estimate_cb)),
    harkd_message(HARKD_MSG_DSP_VERSION, "DSP_VERSION")
        .sent_as(HarkdRequest::Empty)
        .replied_as<HarkdReply::DspVersion>(HARKD_SLOT(dsp_version_cb)),
    harkd_message(HARKD_MSG_MODE_TIMES, "MODE_TIMES")
        .sent_as(HarkdRequest::Empty)
        .replied_as<HarkdReply::ModeTimes>(HARKD_SLOT(mode_times_cb)),
    harkd_message(HARKD_MSG_KEY_VALUE, "KEY_VALUE")
        .sent_as(HarkdRequest::Pair32)
        .replied_as<HarkdReply::KeyValue>(HARKD_SLOT(key_value_cb)),
};

constexpr size_t kHarkdMessageCount = sizeof(kHarkdMessages) / sizeof(kHarkdMessages[0]);

// The position of a code's row (bit 15 clear), or -1 for a code outside the
// protocol. (Compile-time checks use the position: a sanitizer build does
// not take a row's address compared with null as a constant.)
constexpr int harkd_message_index(uint16_t code) {
    for (size_t i = 0; i < kHarkdMessageCount; ++i) {
        if (kHarkdMessages[i].code == code) return static_cast<int>(i);
    }
    return -1;
}

// The row of a code (bit 15 clear), or null for a code outside the protocol.
constexpr const HarkdMessage *harkd_find_message(uint16_t code) {
    const int i = harkd_message_index(code);
    return i < 0 ? nullptr : &kHarkdMessages[i];
}

// A request that a pre-enable exchange may precede.
constexpr bool harkd_is_control_layout(HarkdRequest layout) {
    return layout == HarkdRequest::Control || layout == HarkdRequest::ControlOne;
}

// Whether the table's slot at position `slot` is set.
inline bool harkd_slot_is_set(const harkd_callbacks *table, int slot) {
    HarkdAnySlot fn;
    memcpy(&fn, reinterpret_cast<const unsigned char *>(table) + slot * sizeof(fn), sizeof(fn));
    return fn != nullptr;
}

// The slot of a message whose reply layout is `Layout`, as the callback type
// the row was checked against.
template <HarkdReply Layout>
typename HarkdReplySlot<Layout>::Fn harkd_reply_slot(const harkd_callbacks *table,
                                                     const HarkdMessage &m) {
    typename HarkdReplySlot<Layout>::Fn fn;
    static_assert(sizeof(fn) == sizeof(HarkdAnySlot), "one slot");
    memcpy(&fn, reinterpret_cast<const unsigned char *>(table) + m.slot * sizeof(fn), sizeof(fn));
    return fn;
}

// Sets that slot, for a caller that builds its table from the rows.
template <HarkdReply Layout>
void harkd_set_reply_slot(harkd_callbacks *table, const HarkdMessage &m,
                          typename HarkdReplySlot<Layout>::Fn fn) {
    static_assert(sizeof(fn) == sizeof(HarkdAnySlot), "one slot");
    memcpy(reinterpret_cast<unsigned char *>(table) + m.slot * sizeof(fn), &fn, sizeof(fn));
}

// Every slot of harkd_callbacks belongs to exactly one message, or is the
// disconnect slot; no two messages share a code; every code has bit 15 clear.
constexpr bool harkd_table_is_one_to_one() {
    for (int slot = 0; slot < kHarkdSlotCount; ++slot) {
        int owners = slot == kHarkdDisconnectSlot ? 1 : 0;
        for (const HarkdMessage &m : kHarkdMessages) owners += m.slot == slot ? 1 : 0;
        if (owners != 1) return false;
    }
    for (size_t i = 0; i < kHarkdMessageCount; ++i) {
        if ((kHarkdMessages[i].code & HARKD_MSG_RESPONSE_FLAG) != 0) return false;
        for (size_t j = i + 1; j < kHarkdMessageCount; ++j) {
            if (kHarkdMessages[i].code == kHarkdMessages[j].code) return false;
        }
    }
    return true;
}

static_assert(harkd_table_is_one_to_one(),
              "one message per slot, one row per code, bit 15 clear in every code");
