/*
 * Implements the speaker helper's C entry points by noting each call and returning a fixed or
 * preset answer. Every entry point goes through record(), which updates a per-function count and
 * last argument and, while recording is on, appends to one ordered list. The kivra_stub_*
 * functions read or reset that state and set the switches. The list is guarded by gLock, while
 * counts, last arguments and switches are atomics that need no lock.
 */
#include "host/kivra/kivra_stub.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/kivra_speaker_helper.h"

namespace {

struct Call {
    int function;
    int32_t argument;
};

// Function numbers start at 1, so five functions need six slots and no call uses index 0.
constexpr int kFunctionCount = 6;
// The ordered list is bounded; counts are not.
constexpr size_t kMaxRecordedCalls = 1u << 20;

std::mutex gLock;
std::vector<Call> *gCalls = new std::vector<Call>();  // never destroyed: threads may call at exit
std::atomic<int> gRingtoneMode{0};
std::atomic<int> gRecording{1};
std::atomic<uint64_t> gCounts[kFunctionCount];
std::atomic<int32_t> gLastArgument[kFunctionCount];

void record(int function, int32_t argument) {
    gCounts[function].fetch_add(1, std::memory_order_relaxed);
    gLastArgument[function].store(argument, std::memory_order_relaxed);
    // The count and last argument are already updated here, so they keep changing when recording
    // is off or the list is full.
    if (gRecording.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> guard(gLock);
    if (gCalls->size() < kMaxRecordedCalls) gCalls->push_back(Call{function, argument});
}

}  // namespace

extern "C" int KivraSpeakerHelper_enableRingtoneModeOverride(void) {
    record(KIVRA_STUB_ENABLE_OVERRIDE, 0);
    return 0;
}

extern "C" int KivraSpeakerHelper_disableRingtoneModeOverride(void) {
    record(KIVRA_STUB_DISABLE_OVERRIDE, 0);
    return 0;
}

extern "C" int KivraSpeakerHelper_setAudioLatency(int32_t latency) {
    record(KIVRA_STUB_SET_AUDIO_LATENCY, latency);
    return 0;
}

// Records the answer it gives as the call's argument; the mode is read once so that both agree.
extern "C" int KivraSpeakerHelper_isRingtoneMode(void) {
    int mode = gRingtoneMode.load(std::memory_order_relaxed);
    record(KIVRA_STUB_IS_RINGTONE_MODE, mode);
    return mode;
}

extern "C" int KivraSpeakerHelper_setRingtoneModeLevel(int32_t level) {
    record(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL, level);
    return 0;
}

// The preset ringtone mode and the recording switch survive a reset.
extern "C" void kivra_stub_reset(void) {
    std::lock_guard<std::mutex> guard(gLock);
    gCalls->clear();
    gCalls->shrink_to_fit();
    for (int i = 0; i < kFunctionCount; ++i) {
        gCounts[i].store(0);
        gLastArgument[i].store(0);
    }
}

extern "C" void kivra_stub_set_ringtone_mode(int mode) { gRingtoneMode.store(mode); }

extern "C" void kivra_stub_set_recording(int recording) { gRecording.store(recording != 0); }

extern "C" size_t kivra_stub_call_count(void) {
    std::lock_guard<std::mutex> guard(gLock);
    return gCalls->size();
}

extern "C" int kivra_stub_call(size_t index, int *function, int32_t *argument) {
    std::lock_guard<std::mutex> guard(gLock);
    if (index >= gCalls->size()) return -1;
    if (function != nullptr) *function = (*gCalls)[index].function;
    if (argument != nullptr) *argument = (*gCalls)[index].argument;
    return 0;
}

extern "C" uint64_t kivra_stub_count(int function) {
    if (function <= 0 || function >= kFunctionCount) return 0;
    return gCounts[function].load();
}

// A 0 can also be a recorded argument; kivra_stub_count tells the two cases apart.
extern "C" int32_t kivra_stub_last_argument(int function) {
    if (function <= 0 || function >= kFunctionCount) return 0;
    return gLastArgument[function].load();
}
