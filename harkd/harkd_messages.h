// Every message of the daemon protocol, described once. The dispatcher, the
// request functions, the ABI checks, the simulator, harkd-ctl, the tests'
// callback recorder and the fuzz model all expand this list; a new message
// is one row here (plus its code, function and slot in harkd.h).
//
// HARKD_MESSAGES(X) calls X once per message, in the order of the callback
// slots, with these columns:
//
//   NAME     the code is HARKD_MSG_<NAME> (harkd.h)
//   Camel    the same name in CamelCase, for generated C++ names
//   FN       FN(name): the request function is harkd_<name> (harkd.h);
//            NO_FUNCTION for a message that no function of its own sends
//   REQUEST  the request payload, one of
//              DAEMON_ONLY  sent by the daemon alone, never by the client
//              EMPTY        no payload: the 4-byte header alone
//              VALUE16      the function's 16-bit value
//              ONE          the fixed 16-bit value 1; the function takes none
//              CONTROL      like VALUE16 when 0; else a pre-enable exchange
//                           first, then the value
//              CONTROL_ONE  like CONTROL, but enabling always carries 1
//              PAIR16       two 16-bit values
//              PAIR32       two 32-bit numbers
//              FILE         a named file's contents (harkd_send_file)
//              PRE_ENABLE   HARKD_PRE_ENABLE_VALUE, 32 bits; sent by the
//                           CONTROL requests
//   SLOT     SLOT(member) of harkd_callbacks the reply is reported through,
//            or NO_SLOT
//   REPLY    how the reply is decoded, one of
//              STATUS          the status word alone (a "status reply")
//              NOTIFY          kind byte at offset 1; 1 reaches the slot
//              PRE_ENABLE      completes the waiting CONTROL request
//              NOISE_ESTIMATE  98 bytes: field, age, 21 values, 3 fields
//              DSP_VERSION     version bytes from offset 2
//              MODE_TIMES      32-bit times from offset 2
//              KEY_VALUE       10 bytes: two 32-bit numbers
//   CTL      the harkd-ctl subcommand: CTL("name", "ARGS", "help", Shape),
//            Shape one of None, Value16, OptionalValue16, Pair16, Pair32,
//            File (host/harkd-ctl/subcommands.h); or NO_CTL
//   SIM      harkd-sim's default answer (host/harkd-sim): STATUS_OK (status
//            word 0 alone), NOISE_ESTIMATE (from its noise setting),
//            VERSION_TEXT, MODE_TIMES, ECHO_KEY_VALUE (the request's two
//            numbers back), or NO_ANSWER (not a request)
#pragma once

#include <stddef.h>

#include "harkd/harkd.h"

// clang-format off
#define HARKD_MESSAGES(X) \
    X(LOAD_FIRMWARE, LoadFirmware, FN(load_firmware), EMPTY, SLOT(load_firmware_cb), STATUS, \
      CTL("load-firmware", "", "ask the daemon to load the DSP firmware", None), STATUS_OK) \
    X(NOTIFY, Notify, NO_FUNCTION, DAEMON_ONLY, SLOT(notify_cb), NOTIFY, NO_CTL, NO_ANSWER) \
    X(ACOUSTIC_MODEL, AcousticModel, FN(load_acoustic_model), FILE, SLOT(load_acoustic_model_cb), STATUS, \
      CTL("load-acoustic-model", "FILE", "send FILE (1..65535 bytes) as the acoustic model", File), \
      STATUS_OK) \
    X(LANGUAGE_MODEL, LanguageModel, FN(load_language_model), FILE, SLOT(load_language_model_cb), STATUS, \
      CTL("load-language-model", "FILE", "send FILE (1..65535 bytes) as the language model", File), \
      STATUS_OK) \
    X(MIC_TEST, MicTest, FN(mic_test), VALUE16, SLOT(mic_test_cb), STATUS, \
      CTL("mic-test", "VALUE", "run the microphone test VALUE", Value16), STATUS_OK) \
    X(SENSOR_HUB_TEST, SensorHubTest, FN(sensor_hub_test), EMPTY, SLOT(sensor_hub_test_cb), STATUS, \
      CTL("sensor-hub-test", "", "run the sensor hub test", None), STATUS_OK) \
    X(INTERRUPT_TEST, InterruptTest, FN(interrupt_test), ONE, SLOT(interrupt_test_cb), STATUS, \
      CTL("interrupt-test", "", "run the interrupt test", None), STATUS_OK) \
    X(EVENT_LOG_CTRL, EventLogCtrl, FN(event_log_ctrl), CONTROL_ONE, SLOT(event_log_ctrl_cb), STATUS, \
      CTL("event-log-ctrl", "VALUE", "0 stops event logging; any other value starts it (sent as 1)", \
          Value16), STATUS_OK) \
    X(AUDIO_LOG_CTRL, AudioLogCtrl, FN(audio_log_ctrl), CONTROL, SLOT(audio_log_ctrl_cb), STATUS, \
      CTL("audio-log-ctrl", "VALUE", "0 stops audio logging; another value starts it with that value", \
          Value16), STATUS_OK) \
    X(AUDIO_BUF_CTRL, AudioBufCtrl, FN(audio_buf_ctrl), CONTROL, SLOT(audio_buf_ctrl_cb), STATUS, \
      CTL("audio-buf-ctrl", "VALUE", "0 stops audio buffering; another value starts it with that value", \
          Value16), STATUS_OK) \
    X(PRE_ENABLE, PreEnable, NO_FUNCTION, PRE_ENABLE, NO_SLOT, PRE_ENABLE, NO_CTL, STATUS_OK) \
    X(DOCK_STATE, DockState, FN(dock_state), VALUE16, SLOT(dock_state_cb), STATUS, \
      CTL("dock-state", "VALUE", "tell the daemon the dock state VALUE", Value16), STATUS_OK) \
    X(RECOGNITION_CTRL, RecognitionCtrl, FN(recognition_ctrl), PAIR16, SLOT(recognition_ctrl_cb), STATUS, \
      CTL("recognition-ctrl", "FIRST SECOND", "recognition control with two 16-bit values", Pair16), \
      STATUS_OK) \
    X(NOISE_ESTIMATE, NoiseEstimate, FN(get_noise_estimate), VALUE16, SLOT(noise_estimate_cb), NOISE_ESTIMATE, \
      CTL("noise-estimate", "[VALUE]", "ask for a noise estimate (VALUE 1 when left out, as the effect asks)", \
          OptionalValue16), NOISE_ESTIMATE) \
    X(DSP_VERSION, DspVersion, FN(dsp_version), EMPTY, SLOT(dsp_version_cb), DSP_VERSION, \
      CTL("dsp-version", "", "ask for the DSP version", None), VERSION_TEXT) \
    X(MODE_TIMES, ModeTimes, FN(mode_times), EMPTY, SLOT(mode_times_cb), MODE_TIMES, \
      CTL("mode-times", "", "ask for the mode times", None), MODE_TIMES) \
    X(KEY_VALUE, KeyValue, FN(key_value), PAIR32, SLOT(key_value_cb), KEY_VALUE, \
      CTL("key-value", "FIRST SECOND", "key value request with two 32-bit numbers", Pair32), \
      ECHO_KEY_VALUE)
// clang-format on

// The slot that belongs to no message: the reader calls it when the
// connection is lost.
#define HARKD_DISCONNECT_SLOT disconnect_cb

// Helpers for expansions of the list. The SLOT, FN and CTL columns are
// matched by token pasting, so none of those words is a macro of its own.
#define HARKD_KEEP_(...) __VA_ARGS__
#define HARKD_DROP_(...)

// HARKD_WHEN_SLOT(SLOT_, text): text for a message with a slot, else nothing.
#define HARKD_WHEN_SLOT(SLOT_, ...) HARKD_WHEN_SLOT_##SLOT_(__VA_ARGS__)
#define HARKD_WHEN_SLOT_SLOT(member) HARKD_KEEP_
#define HARKD_WHEN_SLOT_NO_SLOT HARKD_DROP_
// The member of harkd_callbacks (for a message with a slot).
#define HARKD_SLOT_MEMBER(SLOT_) HARKD_SLOT_MEMBER_##SLOT_
#define HARKD_SLOT_MEMBER_SLOT(member) member
#define HARKD_SLOT_MEMBER_NO_SLOT

// Position of a member of harkd_callbacks: the table is function pointers
// only, in order.
#define HARKD_SLOT_INDEX(member) ((int)(offsetof(harkd_callbacks, member) / sizeof(void (*)(void))))
// The member's position in harkd_callbacks, -1 for NO_SLOT.
#define HARKD_SLOT_INDEX_OR_NONE(SLOT_) HARKD_SLOT_INDEX_OR_NONE_##SLOT_
#define HARKD_SLOT_INDEX_OR_NONE_SLOT(member) HARKD_SLOT_INDEX(member)
#define HARKD_SLOT_INDEX_OR_NONE_NO_SLOT (-1)

// HARKD_WHEN_FN(FN_, text): text for a message with a request function.
#define HARKD_WHEN_FN(FN_, ...) HARKD_WHEN_FN_##FN_(__VA_ARGS__)
#define HARKD_WHEN_FN_FN(name) HARKD_KEEP_
#define HARKD_WHEN_FN_NO_FUNCTION HARKD_DROP_
// The request function's name without its harkd_ prefix.
#define HARKD_FN_NAME(FN_) HARKD_FN_NAME_##FN_
#define HARKD_FN_NAME_FN(name) name
#define HARKD_FN_NAME_NO_FUNCTION

// HARKD_WHEN_CTL(CTL_, text): text for a message with a harkd-ctl
// subcommand; HARKD_CTL_FIELDS(CTL_): its name, ARGS, help and shape.
#define HARKD_WHEN_CTL(CTL_, ...) HARKD_WHEN_CTL_##CTL_(__VA_ARGS__)
#define HARKD_WHEN_CTL_CTL(name, args, help, shape) HARKD_KEEP_
#define HARKD_WHEN_CTL_NO_CTL HARKD_DROP_
#define HARKD_CTL_FIELDS(CTL_) HARKD_CTL_FIELDS_##CTL_
#define HARKD_CTL_FIELDS_CTL(name, args, help, shape) name, args, help, shape
// (Arguments of a dropped text are still expanded: placeholders of the
// same count.)
#define HARKD_CTL_FIELDS_NO_CTL nullptr, nullptr, nullptr, None

// HARKD_WHEN_CONTROL(REQUEST, text): text for a control request (one that a
// pre-enable exchange may precede), else nothing. One line per request
// layout.
#define HARKD_WHEN_CONTROL(REQUEST, ...) HARKD_WHEN_CONTROL_##REQUEST(__VA_ARGS__)
#define HARKD_WHEN_CONTROL_DAEMON_ONLY(...)
#define HARKD_WHEN_CONTROL_EMPTY(...)
#define HARKD_WHEN_CONTROL_VALUE16(...)
#define HARKD_WHEN_CONTROL_ONE(...)
#define HARKD_WHEN_CONTROL_CONTROL(...) __VA_ARGS__
#define HARKD_WHEN_CONTROL_CONTROL_ONE(...) __VA_ARGS__
#define HARKD_WHEN_CONTROL_PAIR16(...)
#define HARKD_WHEN_CONTROL_PAIR32(...)
#define HARKD_WHEN_CONTROL_FILE(...)
#define HARKD_WHEN_CONTROL_PRE_ENABLE(...)

// HARKD_WHEN_STATUS_REPLY(REPLY, text): text for a status reply, else nothing.
#define HARKD_WHEN_STATUS_REPLY(REPLY, ...) HARKD_WHEN_STATUS_REPLY_##REPLY(__VA_ARGS__)
#define HARKD_WHEN_STATUS_REPLY_STATUS(...) __VA_ARGS__
#define HARKD_WHEN_STATUS_REPLY_NOTIFY(...)
#define HARKD_WHEN_STATUS_REPLY_PRE_ENABLE(...)
#define HARKD_WHEN_STATUS_REPLY_NOISE_ESTIMATE(...)
#define HARKD_WHEN_STATUS_REPLY_DSP_VERSION(...)
#define HARKD_WHEN_STATUS_REPLY_MODE_TIMES(...)
#define HARKD_WHEN_STATUS_REPLY_KEY_VALUE(...)

#ifdef __cplusplus
#include <stddef.h>
#include <stdint.h>

// The same table as values, for code that looks a message up at run time.
enum class HarkdRequestLayout {
    DAEMON_ONLY, EMPTY, VALUE16, ONE, CONTROL, CONTROL_ONE, PAIR16, PAIR32, FILE, PRE_ENABLE
};
enum class HarkdReplyLayout { STATUS, NOTIFY, PRE_ENABLE, NOISE_ESTIMATE, DSP_VERSION, MODE_TIMES, KEY_VALUE };

struct HarkdMessage {
    uint16_t code;
    const char *name;  // "MIC_TEST"
    HarkdRequestLayout request;
    HarkdReplyLayout reply;
    int slot;  // position in harkd_callbacks, -1 for none
};

#define HARKD_MESSAGE_ROW_(NAME, Camel, FN_, REQUEST, SLOT_, REPLY, CTL_, SIM) \
    {HARKD_MSG_##NAME, #NAME, HarkdRequestLayout::REQUEST, HarkdReplyLayout::REPLY, \
     HARKD_SLOT_INDEX_OR_NONE(SLOT_)},

constexpr HarkdMessage kHarkdMessages[] = {HARKD_MESSAGES(HARKD_MESSAGE_ROW_)};
constexpr size_t kHarkdMessageCount = sizeof(kHarkdMessages) / sizeof(kHarkdMessages[0]);
constexpr int kHarkdSlotCount = static_cast<int>(sizeof(harkd_callbacks) / sizeof(void (*)(void)));
constexpr int kHarkdDisconnectSlot = HARKD_SLOT_INDEX(HARKD_DISCONNECT_SLOT);

// The row of a code (bit 15 clear), or null for a code outside the protocol.
constexpr const HarkdMessage *harkd_find_message(uint16_t code) {
    for (size_t i = 0; i < kHarkdMessageCount; ++i) {
        if (kHarkdMessages[i].code == code) return &kHarkdMessages[i];
    }
    return nullptr;
}

constexpr bool harkd_is_control_layout(HarkdRequestLayout layout) {
    return layout == HarkdRequestLayout::CONTROL || layout == HarkdRequestLayout::CONTROL_ONE;
}
#endif
