// Audio files through libsndfile: reading any format it knows, writing the
// processed ringtone as 16-bit stereo WAV without ever leaving a partial file.
#pragma once

#include <string>

#include "host/runner/audio.h"

namespace hushtone_runner {

// Longest audio file the runner takes, in seconds (ringtones and room
// recordings are short; this keeps a wrong file from exhausting memory).
constexpr double kMaxAudioSeconds = 600.0;

// Reads a whole audio file. On failure returns false and sets `error` to a
// one-line message naming the file (`what` says which file it is, e.g.
// "ringtone").
bool read_audio_file(const std::string &path, const char *what, FloatAudio *audio,
                     std::string *error);

// Writes 48 kHz stereo 16-bit WAV. The data goes to a temporary file in the
// same folder that is renamed onto `path` only once it is complete; on
// failure nothing is left behind and `path` is untouched.
bool write_wav_atomically(const std::string &path, const Pcm16Stereo &audio, std::string *error);

// Whether a file can be created next to `path` (its folder exists and is
// writable); if not, `error` says why, naming `path`.
bool check_output_folder(const std::string &path, std::string *error);

}  // namespace hushtone_runner
