// A callback table for the client whose every slot records what it was
// handed, for the client's tests, the hardening tests and the fuzz model
// alike. The slots come from the message table (harkd/harkd_messages.h).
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

// Slot numbers, the positions in harkd_callbacks: kMicTest, kNoiseEstimate,
// ..., kDisconnect.
#define HUSHTONE_RECORDER_SLOT(NAME, Camel, FN_, REQUEST, SLOT_, REPLY, CTL_, SIM) \
    HARKD_WHEN_SLOT(SLOT_, k##Camel = HARKD_SLOT_INDEX(HARKD_SLOT_MEMBER(SLOT_)), )
enum Slot : int {
    HARKD_MESSAGES(HUSHTONE_RECORDER_SLOT)
    kDisconnect = kHarkdDisconnectSlot,
    kSlotCount = kHarkdSlotCount
};
#undef HUSHTONE_RECORDER_SLOT

// Every slot's bit set, for Table().
constexpr uint32_t kAllSlots = (1u << kSlotCount) - 1u;

// "mic_test", "noise_estimate", ..., "disconnect": the message's name in
// lower case.
const char *SlotName(int slot);

struct Call {
    int slot = -1;
    int status = 0;
    uint32_t first = 0;   // noise: age; mode times: count; key value: first
    uint32_t second = 0;  // key value: second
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
