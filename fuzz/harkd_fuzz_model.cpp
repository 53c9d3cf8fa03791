#include "fuzz/harkd_fuzz_model.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "fuzz/fuzz_support.h"

namespace hushtone_fuzz {

namespace {

std::mutex gCallsLock;
std::vector<Call> gCalls;
std::atomic<bool> gOffThread{false};
pthread_t gMainThread;

uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void CheckThread() {
    if (gOffThread.load()) FUZZ_CHECK(!pthread_equal(pthread_self(), gMainThread));
}

void CheckAligned(const void *p) {
    if (gOffThread.load()) FUZZ_CHECK((reinterpret_cast<uintptr_t>(p) & 3u) == 0);
}

void Record(Call call) {
    CheckThread();
    // A failed reply carries nothing else.
    if (call.status != 0) FUZZ_CHECK(call.a == 0 && call.b == 0 && call.data.empty());
    FUZZ_CHECK(call.status == 0 || call.status == -5 || call.status == -52);
    std::lock_guard<std::mutex> guard(gCallsLock);
    gCalls.push_back(std::move(call));
}

void RecordStatus(int slot, int status) {
    Call c;
    c.slot = slot;
    c.status = status;
    Record(std::move(c));
}

template <int N>
void StatusCb(int status) {
    RecordStatus(N, status);
}

void NotifyCb() {
    Call c;
    c.slot = kSlotNotify;
    Record(std::move(c));
}

void DisconnectCb() {
    CheckThread();
    Call c;
    c.slot = kSlotDisconnect;
    std::lock_guard<std::mutex> guard(gCallsLock);
    gCalls.push_back(std::move(c));
}

void NoiseCb(int status, uint32_t age, uint16_t field, uint32_t *values) {
    Call c;
    c.slot = kSlotNoiseEstimate;
    c.status = status;
    c.a = age;
    c.b = field;
    if (status == 0) {
        FUZZ_CHECK(values != nullptr);
        CheckAligned(values);
        // The 21 values and the three 16-bit fields behind them: 90 bytes
        // that must all lie inside the payload.
        uint32_t words[HARKD_NOISE_ESTIMATE_VALUE_COUNT];
        memcpy(words, values, sizeof(words));
        uint16_t tail[3];
        memcpy(tail, reinterpret_cast<const uint8_t *>(values) + sizeof(words), sizeof(tail));
        c.data.assign(words, words + HARKD_NOISE_ESTIMATE_VALUE_COUNT);
        for (uint16_t t : tail) c.data.push_back(t);
    } else {
        FUZZ_CHECK(values == nullptr);
    }
    Record(std::move(c));
}

void VersionCb(int status, const char *version) {
    Call c;
    c.slot = kSlotDspVersion;
    c.status = status;
    if (status == 0) {
        FUZZ_CHECK(version != nullptr);
        // Read as a string, as a caller would: AddressSanitizer catches a
        // read past the payload's block.
        const size_t n = strlen(version);
        c.data.push_back(static_cast<uint32_t>(n));
        c.data.push_back(n > 0 ? static_cast<uint8_t>(version[0]) : 0u);
    } else {
        FUZZ_CHECK(version == nullptr);
    }
    Record(std::move(c));
}

void ModeTimesCb(int status, int count, uint32_t *times) {
    Call c;
    c.slot = kSlotModeTimes;
    c.status = status;
    c.a = static_cast<uint32_t>(count);
    if (status == 0) {
        FUZZ_CHECK(times != nullptr && count >= 1);
        CheckAligned(times);
        for (int i = 0; i < count; ++i) {
            uint32_t v;
            memcpy(&v, reinterpret_cast<const uint8_t *>(times) + 4 * static_cast<size_t>(i),
                   sizeof(v));
            c.data.push_back(v);
        }
        if (gOffThread.load()) FUZZ_CHECK(times[count - 1] == c.data.back());
    } else {
        FUZZ_CHECK(times == nullptr);
    }
    Record(std::move(c));
}

void KeyValueCb(int status, uint32_t first, uint32_t second) {
    Call c;
    c.slot = kSlotKeyValue;
    c.status = status;
    c.a = first;
    c.b = second;
    Record(std::move(c));
}

harkd_callbacks gTables[2] = {};  // the one handed out is rebuilt per mask
int gNextTable = 0;

bool HasSlot(uint32_t mask, int slot) { return slot == kSlotDisconnect || (mask >> slot) & 1u; }

int StatusSlotOf(uint16_t code) {
    switch (code) {
        case HARKD_MSG_LOAD_FIRMWARE:
            return kSlotLoadFirmware;
        case HARKD_MSG_ACOUSTIC_MODEL:
            return kSlotAcousticModel;
        case HARKD_MSG_LANGUAGE_MODEL:
            return kSlotLanguageModel;
        case HARKD_MSG_RECOGNITION_CTRL:
            return kSlotRecognitionCtrl;
        case HARKD_MSG_MIC_TEST:
            return kSlotMicTest;
        case HARKD_MSG_SENSOR_HUB_TEST:
            return kSlotSensorHubTest;
        case HARKD_MSG_EVENT_LOG_CTRL:
            return kSlotEventLogCtrl;
        case HARKD_MSG_AUDIO_LOG_CTRL:
            return kSlotAudioLogCtrl;
        case HARKD_MSG_DOCK_STATE:
            return kSlotDockState;
        case HARKD_MSG_INTERRUPT_TEST:
            return kSlotInterruptTest;
        case HARKD_MSG_AUDIO_BUF_CTRL:
            return kSlotAudioBufCtrl;
        default:
            return -1;
    }
}

}  // namespace

const harkd_callbacks *RecordingTable(uint32_t slotMask) {
    static bool init = [] {
        gMainThread = pthread_self();
        return true;
    }();
    (void)init;
    // Two tables used in turn, so the one a previous connection holds is not
    // rewritten under a reader that may still be ending.
    harkd_callbacks &t = gTables[gNextTable];
    gNextTable ^= 1;
    t = harkd_callbacks();
    auto pick = [slotMask](int slot, auto fn) { return HasSlot(slotMask, slot) ? fn : nullptr; };
    t.load_firmware_cb = pick(kSlotLoadFirmware, &StatusCb<kSlotLoadFirmware>);
    t.notify_cb = pick(kSlotNotify, &NotifyCb);
    t.load_acoustic_model_cb = pick(kSlotAcousticModel, &StatusCb<kSlotAcousticModel>);
    t.load_language_model_cb = pick(kSlotLanguageModel, &StatusCb<kSlotLanguageModel>);
    t.mic_test_cb = pick(kSlotMicTest, &StatusCb<kSlotMicTest>);
    t.sensor_hub_test_cb = pick(kSlotSensorHubTest, &StatusCb<kSlotSensorHubTest>);
    t.interrupt_test_cb = pick(kSlotInterruptTest, &StatusCb<kSlotInterruptTest>);
    t.event_log_ctrl_cb = pick(kSlotEventLogCtrl, &StatusCb<kSlotEventLogCtrl>);
    t.audio_log_ctrl_cb = pick(kSlotAudioLogCtrl, &StatusCb<kSlotAudioLogCtrl>);
    t.audio_buf_ctrl_cb = pick(kSlotAudioBufCtrl, &StatusCb<kSlotAudioBufCtrl>);
    t.dock_state_cb = pick(kSlotDockState, &StatusCb<kSlotDockState>);
    t.recognition_ctrl_cb = pick(kSlotRecognitionCtrl, &StatusCb<kSlotRecognitionCtrl>);
    t.noise_estimate_cb = pick(kSlotNoiseEstimate, &NoiseCb);
    t.dsp_version_cb = pick(kSlotDspVersion, &VersionCb);
    t.mode_times_cb = pick(kSlotModeTimes, &ModeTimesCb);
    t.disconnect_cb = &DisconnectCb;
    t.key_value_cb = pick(kSlotKeyValue, &KeyValueCb);
    return &t;
}

std::vector<Call> TakeCalls() {
    std::lock_guard<std::mutex> guard(gCallsLock);
    std::vector<Call> calls;
    calls.swap(gCalls);
    return calls;
}

size_t CallCount() {
    std::lock_guard<std::mutex> guard(gCallsLock);
    return gCalls.size();
}

void ExpectCallbacksOffThread(bool offThread) { gOffThread.store(offThread); }

Expected ModelFrame(uint16_t rawCode, const uint8_t *payload, uint16_t length, uint32_t mask,
                    int16_t *pending, bool sendOk) {
    Expected e;
    const uint16_t code = rawCode & 0x7FFF;
    const bool hasStatus = payload != nullptr && length >= 2;
    const bool ok = hasStatus && Be16(payload) == 0;
    auto call = [&](int slot, int status) {
        e.call = HasSlot(mask, slot);
        e.what.slot = slot;
        e.what.status = status;
    };

    const int statusSlot = StatusSlotOf(code);
    if (statusSlot >= 0) {
        call(statusSlot, ok ? 0 : -5);
        return e;
    }
    switch (code) {
        case HARKD_MSG_NOTIFY:
            if (payload != nullptr && length >= 2 && payload[1] == 1) call(kSlotNotify, 0);
            break;
        case HARKD_MSG_PRE_ENABLE:
            if (*pending > 0) {
                if (ok && sendOk) {
                    e.sendsPending = true;
                } else {
                    call(StatusSlotOf(static_cast<uint16_t>(*pending)), -5);
                }
                *pending = -1;
            }
            break;
        case HARKD_MSG_NOISE_ESTIMATE:
            if (!ok) {
                call(kSlotNoiseEstimate, -5);
            } else if (length < HARKD_NOISE_ESTIMATE_REPLY_SIZE) {
                call(kSlotNoiseEstimate, -52);
            } else {
                call(kSlotNoiseEstimate, 0);
                e.what.b = Be16(payload + 2);
                e.what.a = Be32(payload + 4);
                for (int i = 0; i < HARKD_NOISE_ESTIMATE_VALUE_COUNT; ++i) {
                    e.what.data.push_back(Be32(payload + 8 + 4 * i));
                }
                for (int i = 0; i < 3; ++i) e.what.data.push_back(Be16(payload + 92 + 2 * i));
            }
            break;
        case HARKD_MSG_DSP_VERSION:
            if (!ok) {
                call(kSlotDspVersion, -5);
            } else if (length <= 2) {
                call(kSlotDspVersion, -52);
            } else {
                call(kSlotDspVersion, 0);
                // The bytes up to their own zero byte, or to the end of the
                // payload, where the reader keeps one.
                uint32_t n = 0;
                while (2u + n < length && payload[2 + n] != 0) ++n;
                e.what.data.push_back(n);
                e.what.data.push_back(n > 0 ? payload[2] : 0u);
            }
            break;
        case HARKD_MSG_MODE_TIMES:
            if (!ok) {
                call(kSlotModeTimes, -5);
            } else if (length <= 2 || (length - 2) % 4 != 0) {
                call(kSlotModeTimes, -52);
            } else {
                call(kSlotModeTimes, 0);
                e.what.a = static_cast<uint32_t>((length - 2) / 4);
                for (uint32_t i = 0; i < e.what.a; ++i) {
                    e.what.data.push_back(Be32(payload + 2 + 4 * i));
                }
            }
            break;
        case HARKD_MSG_KEY_VALUE:
            if (!ok) {
                call(kSlotKeyValue, -5);
            } else if (length < HARKD_KEY_VALUE_REPLY_SIZE) {
                call(kSlotKeyValue, -52);
            } else {
                call(kSlotKeyValue, 0);
                e.what.a = Be32(payload + 2);
                e.what.b = Be32(payload + 6);
            }
            break;
        default:
            break;  // logged and dropped
    }
    return e;
}

void PrintCall(const char *label, const Call &call) {
    fprintf(stderr, "%s: slot %d status %d a %u b %u data[%zu]", label, call.slot, call.status,
            call.a, call.b, call.data.size());
    for (size_t i = 0; i < call.data.size() && i < 8; ++i) fprintf(stderr, " %08x", call.data[i]);
    fprintf(stderr, "\n");
}

}  // namespace hushtone_fuzz
