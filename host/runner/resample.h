// Conversion of decoded audio to the effect's format: 48 kHz stereo 16-bit.
#pragma once

#include <string>

#include "host/runner/audio.h"
#include "host/runner/stage_progress.h"

namespace hushtone_runner {

// Mono is duplicated into both channels, stereo kept; more channels are
// refused (the message says so). Other rates go through libsamplerate, and
// the result lasts as long as the input: converted_frames() frames.
// `clipped` (if given) gets the number of the input's samples beyond full
// scale (+-1.0, as a float file may hold), which the 16-bit result clips.
// `progress` (if given) hears how many input frames have been converted.
bool convert_to_effect_format(const FloatAudio &in, const std::string &name, Pcm16Stereo *out,
                              std::string *error, size_t *clipped = nullptr, RunProgress *progress = nullptr);

// The frames at 48 kHz that last as long as `frames` at `rate`: the nearest
// whole number, at least 1 for any sound at all.
size_t converted_frames(size_t frames, int rate);

// Float sample (full scale +-1) to 16-bit, rounded and clipped.
int16_t float_to_pcm16(float value);

}  // namespace hushtone_runner
