// A literal scalar translation of the processing steps, kept beside the
// library as the benchmarks' reference: its output is checked against the
// library's before anything is timed, and its time is the yardstick.
//
// reference_process.cpp is built twice: with the project's flags
// (namespace hushtone_ref), and once more with the compiler's vectoriser off
// (namespace hushtone_ref_novec), to show what a truly scalar loop costs.
#pragma once

#include <stdint.h>

#include "effect/EffectHushtone.h"

namespace hushtone_ref {
int32_t reference_effect_process(android::EffectHushtoneContext *context, audio_buffer_t *in,
                                 audio_buffer_t *out);
}

namespace hushtone_ref_novec {
int32_t reference_effect_process(android::EffectHushtoneContext *context, audio_buffer_t *in,
                                 audio_buffer_t *out);
}
