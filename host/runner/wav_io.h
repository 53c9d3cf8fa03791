// Audio files through libsndfile: reading any format it knows (from a
// regular file, a FIFO or a device), and encoding the processed ringtone as
// 16-bit stereo WAV.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/runner/audio.h"
#include "host/runner/stage_progress.h"

namespace hushtone_runner {

// Longest audio file the runner takes, in seconds (ringtones and room
// recordings are short; this keeps a wrong file from exhausting memory).
constexpr double kMaxAudioSeconds = 600.0;
// Most bytes read from an input that is not a regular file (a FIFO, a
// device), which has to be read whole before it can be decoded.
constexpr size_t kMaxStreamBytes = 256u << 20;

// Reads a whole audio file. On failure returns false and sets `error` to a
// one-line message naming the file (`what` says which file it is, e.g.
// "ringtone"). A file that is damaged but still yields audio is read as far
// as it goes, and `warnings` (if given) gets a line saying what was read:
// a header that promises more audio than the file holds, a decoder that
// stops early. A stop signal ends the read (stop_requested() then says so).
// `progress` (if given) hears how many of the frames its header announces
// have been decoded.
bool read_audio_file(const std::string &path, const char *what, FloatAudio *audio, std::string *error,
                     std::vector<std::string> *warnings = nullptr, RunProgress *progress = nullptr);

// 48 kHz stereo 16-bit WAV, as the bytes of a file.
bool encode_wav(const Pcm16Stereo &audio, std::string *bytes, std::string *error);

// How many bytes of sound data a WAV or AIFF header announces, against how
// many follow it in a file of `fileSize` bytes whose first bytes are
// `header`. False when the header is not one of these or announces no
// fixed size.
struct DataChunkSize {
    uint64_t announced = 0;
    uint64_t present = 0;
};
bool announced_data_size(const std::string &header, uint64_t fileSize, DataChunkSize *size);

}  // namespace hushtone_runner
