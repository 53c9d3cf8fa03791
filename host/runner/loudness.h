// Loudness measures and the room-noise mapping to the daemon's raw value.
#pragma once

#include <stdint.h>

#include <vector>

namespace hushtone_runner {

// RMS of all samples relative to digital full scale, in dB (0 dBFS is a
// full-scale square wave; a full-scale sine reads about -3 dBFS). Silence
// gives -infinity.
double rms_dbfs(const std::vector<int16_t> &samples);
double rms_dbfs(const std::vector<float> &samples);

// Programme loudness of interleaved 48 kHz stereo, in LUFS (ITU-R BS.1770,
// EBU R128 integrated loudness with its gates, through libebur128): how
// loud a listener finds it. Silence, and audio shorter than the 0.4 s of
// one measuring block, give -infinity.
double integrated_lufs(const std::vector<int16_t> &stereo48k);

// The daemon's raw value whose level, round(10 * log10(raw)) clamped to the
// effect's range (noise/noise_level.h), is `level`: round(10^(level / 10)).
uint32_t raw_for_level(int level);

// Room recordings: level = recording dBFS RMS + kNoiseDbfsOffset, so
// -60 dBFS (a quiet room) gives level 20 and -30 dBFS (a loud one) level
// 50, one level per dB in between, clamped to the effect's range. The raw value is
// round(10^((dBFS + offset) / 10)), kept within 1..kMaxRaw.
constexpr double kNoiseDbfsOffset = 80.0;
constexpr uint32_t kMaxRaw = 16777215;  // the largest that the reply's six values can carry
uint32_t raw_for_noise_dbfs(double dbfs);

// The level the library derives from a raw value (for the report).
int level_for_raw(uint32_t raw);

}  // namespace hushtone_runner
