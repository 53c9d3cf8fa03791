// A callback table for the client whose every slot records what it was
// handed, for the client's tests, the hardening tests and the fuzz model
// alike. Each slot's recording function is the one of its row's reply layout
// in the message table (harkd/harkd_messages.h).
//
// Each call is checked against the rules every slot keeps: a status of 0,
// -5 or -52; with a failure nothing but zeros and nulls; with success a
// pointer that can be read over its whole layout (the sanitizer builds catch
// a read past the payload). Calls that break them are counted (BadCalls).
// Calls are counted per slot and status and, unless switched off for long
// runs, kept in one list that waits can watch.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "harkd/harkd.h"
#include "harkd/harkd_messages.h"

namespace hushtone_recorder {

// The slot of a message of the table, by its code.
constexpr int SlotOf(uint16_t code) { return kHarkdMessages[harkd_message_index(code)].slot; }

// Slot numbers, the positions in harkd_callbacks.
enum Slot : int {
    kLoadFirmware = SlotOf(HARKD_MSG_LOAD_FIRMWARE),
    kNotify = SlotOf(HARKD_MSG_NOTIFY),
    kAcousticModel = SlotOf(HARKD_MSG_ACOUSTIC_MODEL),
    kLanguageModel = SlotOf(HARKD_MSG_LANGUAGE_MODEL),
    kMicTest = SlotOf(HARKD_MSG_MIC_TEST),
    kSensorHubTest = SlotOf(HARKD_MSG_SENSOR_HUB_TEST),
    kInterruptTest = SlotOf(HARKD_MSG_INTERRUPT_TEST),
    kEventLogCtrl = SlotOf(HARKD_MSG_EVENT_LOG_CTRL),
    kAudioLogCtrl = SlotOf(HARKD_MSG_AUDIO_LOG_CTRL),
    kAudioBufCtrl = SlotOf(HARKD_MSG_AUDIO_BUF_CTRL),
    kDockState = SlotOf(HARKD_MSG_DOCK_STATE),
    kRecognitionCtrl = SlotOf(HARKD_MSG_RECOGNITION_CTRL),
    kNoiseEstimate = SlotOf(HARKD_MSG_NOISE_ESTIMATE),
    kDspVersion = SlotOf(HARKD_MSG_DSP_VERSION),
    kModeTimes = SlotOf(HARKD_MSG_MODE_TIMES),
    kKeyValue = SlotOf(HARKD_MSG_KEY_VALUE),
    kDisconnect = kHarkdDisconnectSlot,
    kSlotCount = kHarkdSlotCount
};

// Every slot's bit set, for Table().
constexpr uint32_t kAllSlots = (1u << kSlotCount) - 1u;

// "mic_test", "noise_estimate", ..., "disconnect": the message's name in
// lower case.
const char *SlotName(int slot);

struct Call {
    int slot = -1;
    int status = 0;
    // Noise: the age; mode times: the count; a layout of numbers only (key
    // value): its first and second number after the status, as 32 bits.
    uint32_t first = 0;
    uint32_t second = 0;
    uint16_t field = 0;   // noise: the 16-bit field
    bool hasPointer = false;
    bool aligned = true;            // the pointer handed over was 4-byte aligned
    std::vector<uint32_t> values;   // noise values, mode times
    std::vector<uint16_t> trailer;  // noise: the three fields after the values
    std::string version;            // dsp version bytes, read as a string
    pthread_t thread{};             // the thread the callback ran on
    int tid = 0;                    // and its kernel thread id
};

// A table with the slots of `slotMask` (bit n: slot n, kDisconnect's bit
// included) set to recording functions, the others null.
harkd_callbacks Table(uint32_t slotMask);

// Clears the list and the counters.
void Reset();
// Whether calls are kept in the list (counted either way); on at start.
void KeepCalls(bool keep);

std::vector<Call> Calls();
// The list, emptied.
std::vector<Call> TakeCalls();
size_t CallCount();
// Waits up to timeoutMs until at least `count` calls are in the list.
bool WaitForCalls(size_t count, int timeoutMs);
// Waits until the list holds `count` calls of the slot.
bool WaitForSlotCalls(int slot, size_t count, int timeoutMs);
size_t CountSlotCalls(int slot);
// The most recent call's thread (the reader's), or a zero Call.
Call LastCall();

// Counters since Reset, kept whether or not calls are.
uint64_t Count(int slot);
uint64_t CountStatus(int slot, int status);  // status 0, -5 or -52
uint64_t Total();                            // every slot but disconnect_cb
uint64_t BadCalls();                         // calls whose arguments broke the rules
std::string Summary();

}  // namespace hushtone_recorder
