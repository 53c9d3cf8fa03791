// The built-in ringtone: a short two-tone melody in the effect's format.
#pragma once

#include "host/runner/audio.h"

namespace hushtone_runner {

// About four seconds of a two-tone phone melody, peaking near -6 dBFS.
Pcm16Stereo builtin_ringtone();
// Human-readable description for the report.
const char *builtin_ringtone_name();

}  // namespace hushtone_runner
