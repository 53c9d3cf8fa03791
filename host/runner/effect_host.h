// Loads libhushtone.so the way the audio effect framework does and drives
// one effect instance through the audio server's command sequence: init,
// configuration, parameters, enable, volume, processing, the two reports,
// disable, reset, release.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/runner/audio.h"
#include "host/runner/gain_table.h"
#include "host/runner/session_config.h"
#include "platform/audio_effect.h"

namespace hushtone_runner {

// The effect's implementation UUID, as the framework's configuration names it.
extern const effect_uuid_t kHushtoneEffectUuid;

struct LoadedLibrary {
    void *handle = nullptr;
    const audio_effect_library_t *record = nullptr;
    effect_descriptor_t descriptor = {};
};

// dlopen, AELI, tag and major version, the three entries, the descriptor of
// the Hushtone effect and its control API version. The library stays loaded
// for the life of the process (its daemon client keeps a thread), so there
// is no unload.
bool load_effect_library(const std::string &path, LoadedLibrary *library, std::string *error);

// The descriptor's name and implementor strings.
std::string descriptor_name(const effect_descriptor_t &d);
std::string descriptor_implementor(const effect_descriptor_t &d);

// Called before each process call with the buffer's number and how many
// there are; buffer 0 is the one that waits for the level.
using BufferHook = void (*)(void *user, size_t buffer, size_t buffers);

// What a run watches of the ring, buffer by buffer (all on the thread that
// drives the effect).
class RingObserver {
public:
    virtual ~RingObserver() = default;
    // The instance exists: its handle, which the library's log lines print
    // as its session.
    virtual void created(const void *session) { (void)session; }
    // Buffer `buffer` is about to be processed; it ends the ring's first
    // `endFrames` frames.
    virtual void before_buffer(size_t buffer, uint64_t endFrames) {
        (void)buffer;
        (void)endFrames;
    }
    // It has been: its input and its output as 16-bit samples (`frames`
    // stereo frames; the output buffer was cleared before the call) and the
    // level the effect reported after it (get-parameter 0; -1 without one).
    virtual void after_buffer(size_t buffer, const int16_t *in, const int16_t *out, size_t frames,
                              int32_t level) {
        (void)buffer;
        (void)in;
        (void)out;
        (void)frames;
        (void)level;
    }
};

struct EffectSettings {
    GainTable gainTable;
    bool forceSoftwareGain = false;
    bool latencyGiven = false;
    int latencyMs = 0;
    int bufferFrames = 480;
    SampleFormatChoice sampleFormat = SampleFormatChoice::kAuto;
    BufferHook beforeBuffer = nullptr;  // progress, if wanted
    void *hookUser = nullptr;
    // Following the room: set-parameter -3 with `followMs` when given.
    bool followGiven = false;
    int followMs = 0;
    // Each buffer started at its time in the ring, as a device plays it.
    bool realtime = false;
    RingObserver *observer = nullptr;
    // Not empty: after the last buffer (and the two reports) the effect is
    // asked for its dump (EFFECT_CMD_DUMP), written into a file that is
    // made in this folder and removed again at once. The folder must be
    // the run's own.
    std::string dumpFolder;
};

struct ProcessStats {
    // From the enable to the end of the first buffer, the effect's own
    // time: the enable, the volume and the first process call (which waits
    // for the level), none of the runner's work between them.
    int64_t enableToFirstBufferNs = 0;
    int64_t firstBufferNs = 0;          // the first call alone (it waits for the level)
    int64_t medianBufferNs = 0;         // the other calls
    int64_t maxBufferNs = 0;
    size_t buffers = 0;
    uint32_t volumeLeft = 0, volumeRight = 0;  // the effect's answer to the volume command
    // The format the effect was configured with (AUDIO_FORMAT_PCM_16_BIT or
    // AUDIO_FORMAT_PCM_FLOAT), and the status of a float offer it refused
    // before it took 16-bit samples (0 when there was none).
    uint8_t sampleFormat = AUDIO_FORMAT_PCM_16_BIT;
    int32_t floatRefusal = 0;
    // The effect's reports after the last buffer (get-parameter ids 0 and
    // 1); -1 when it did not answer them.
    int32_t reportedLevel = -1;
    int32_t reportedSoftwareGain = -1;
};

// Creates an instance and drives it as the audio server drives the last
// effect of a session: INIT; SET_CONFIG with stereo, output accumulated into
// a separate buffer, offered with float samples first and, if the effect
// refuses them, with 16-bit samples (or only the one format `sampleFormat`
// names); the gain table and flags by set-parameter; ENABLE; SET_VOLUME once
// after it; `input` in buffers of `bufferFrames` frames (the last one padded
// with silence; each output buffer cleared before the call since the effect
// accumulates into it; in float, each buffer converted to float and back as
// the server converts, see server_conversion.h); GET_PARAM of the two
// reports; with a dump folder, EFFECT_CMD_DUMP; DISABLE; RESET; release.
// `output` gets as many frames as `input`; `dump` the effect's dump text, or
// one line saying why there is none.
bool run_effect(const LoadedLibrary &library, const EffectSettings &settings,
                const Pcm16Stereo &input, Pcm16Stereo *output, ProcessStats *stats,
                std::string *dump, std::string *error);

// Ends the library's daemon connection, if it exports a way to, so that the
// process exits with no client thread running.
void close_daemon_connection(const LoadedLibrary &library);

}  // namespace hushtone_runner
