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

#include "platform/abi_checks.h"
// The helper is built by the device maker, possibly with another float ABI:
// levels and latencies cross as integers only.
HUSHTONE_ASSERT_NO_FLOAT_ABI(KivraSpeakerHelper_enableRingtoneModeOverride);
HUSHTONE_ASSERT_NO_FLOAT_ABI(KivraSpeakerHelper_disableRingtoneModeOverride);
HUSHTONE_ASSERT_NO_FLOAT_ABI(KivraSpeakerHelper_setAudioLatency);
HUSHTONE_ASSERT_NO_FLOAT_ABI(KivraSpeakerHelper_isRingtoneMode);
HUSHTONE_ASSERT_NO_FLOAT_ABI(KivraSpeakerHelper_setRingtoneModeLevel);
#endif
