// The device's speaker helper library (libkivraaudioutils.so), closed and
// supplied by the device maker. Only these five calls are made.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int KivraSpeakerHelper_enableRingtoneModeOverride(void);
int KivraSpeakerHelper_disableRingtoneModeOverride(void);
int KivraSpeakerHelper_setAudioLatency(int32_t latency);
int KivraSpeakerHelper_isRingtoneMode(void);
int KivraSpeakerHelper_setRingtoneModeLevel(int32_t level);

#ifdef __cplusplus
}
#endif
