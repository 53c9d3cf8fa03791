// Conversion of decoded audio to the effect's format: 48 kHz stereo 16-bit.
#pragma once

#include <string>

#include "host/runner/audio.h"

namespace hushtone_runner {

// Mono is duplicated into both channels, stereo kept; more channels are
// refused (the message says so). Other rates go through libsamplerate.
// `clipped` (if given) gets the number of the input's samples beyond full
// scale (+-1.0, as a float file may hold), which the 16-bit result clips.
bool convert_to_effect_format(const FloatAudio &in, const std::string &name, Pcm16Stereo *out,
                              std::string *error, size_t *clipped = nullptr);

// Float sample (full scale +-1) to 16-bit, rounded and clipped.
int16_t float_to_pcm16(float value);

}  // namespace hushtone_runner
