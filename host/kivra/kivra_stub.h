// Host stand-in for the device's speaker helper library: records every call
// with its argument, in order, and answers isRingtoneMode as told.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum kivra_stub_function {
    KIVRA_STUB_ENABLE_OVERRIDE = 1,
    KIVRA_STUB_DISABLE_OVERRIDE = 2,
    KIVRA_STUB_SET_AUDIO_LATENCY = 3,
    KIVRA_STUB_IS_RINGTONE_MODE = 4,
    KIVRA_STUB_SET_RINGTONE_MODE_LEVEL = 5,
};

// Forgets every recorded call and the per-function counts.
void kivra_stub_reset(void);
// What KivraSpeakerHelper_isRingtoneMode answers from now on (default 0).
void kivra_stub_set_ringtone_mode(int mode);
// 0 stops recording calls into the ordered list (counts still go up), as a
// benchmark wants; 1 (the default) records them.
void kivra_stub_set_recording(int recording);
// Number of calls recorded in the ordered list since the last reset.
size_t kivra_stub_call_count(void);
// Call `index` of the ordered list; returns 0, or -1 when there is none.
int kivra_stub_call(size_t index, int *function, int32_t *argument);
// Number of calls of one function since the last reset.
uint64_t kivra_stub_count(int function);
// Argument of the most recent call of one function (0 when never called).
int32_t kivra_stub_last_argument(int function);

#ifdef __cplusplus
}
#endif
