// Records every callback of the client into a mutex-guarded list, so that
// tests can wait for them on a condition variable.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "harkd/harkd.h"
#include "tests/harkd/thread_probe.h"

namespace harkd_test {

enum Slot {
    kLoadFirmware, kNotify, kAcousticModel, kLanguageModel, kMicTest, kSensorHubTest,
    kInterruptTest, kEventLogCtrl, kAudioLogCtrl, kAudioBufCtrl, kDockState, kRecognitionCtrl,
    kNoiseEstimate, kDspVersion, kModeTimes, kDisconnect, kKeyValue, kSlotCount
};

const char *SlotName(int slot);

struct Event {
    int slot = -1;
    int status = 0;
    uint32_t first = 0;   // noise: age; mode times: count; key value: first
    uint32_t second = 0;  // key value: second
    uint16_t field = 0;   // noise: the 16-bit field
    bool hasPointer = false;
    bool aligned = true;  // the pointer handed over was 4-byte aligned
    std::vector<uint32_t> values;   // noise values, mode times
    std::vector<uint16_t> trailer;  // noise: the three fields after the values
    std::string version;            // dsp version bytes, read as a string
};

// Every slot set to a recording function.
harkd_callbacks FullTable();
// Only disconnect_cb set.
harkd_callbacks DisconnectOnlyTable();
// The table with one slot cleared.
harkd_callbacks TableWithout(int slot);

void ResetEvents();
std::vector<Event> Events();
// Waits up to timeoutMs until at least `count` events have been recorded.
bool WaitForEvents(size_t count, int timeoutMs = kWaitMs);
// Waits until `count` events of the slot have been recorded.
bool WaitForSlot(int slot, size_t count, int timeoutMs = kWaitMs);
size_t CountSlot(int slot);
// The thread that ran the most recent recorded callback: the reader.
ReaderThread LastCallbackThread();

}  // namespace harkd_test
