// One processing case of the benchmarks: a context on one of the three
// paths in one sample format, its buffers, and the same context and buffers
// for the reference. A float case also holds a 16-bit context, for the
// audio server's way of running a 16-bit effect in its float mix.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "effect/EffectHushtone.h"

namespace hushtone_bench {

enum class ProcessPath {
    SoftwareGain,   // active, helper not in ringtone mode: the gain table's entry
    SpeakerHelper,  // active, helper in ringtone mode: its level, no gain
    Inactive,       // initialized: accumulation only
};

enum class SampleFormat { Pcm16, Float };

// A context on `path` in `format` as the benchmarks use it (enabled ones
// hold the bench level, delivered), and its end (work buffer included).
android::EffectHushtoneContext *new_bench_context(ProcessPath path,
                                                  SampleFormat format = SampleFormat::Pcm16);
void free_bench_context(android::EffectHushtoneContext *context);

const char *path_name(ProcessPath path);
// "gain", "helper", "inactive", with "-float" for float samples.
std::string case_name(ProcessPath path, SampleFormat format);
// False for an unknown name.
bool case_from_name(const std::string &name, ProcessPath *path, SampleFormat *format);

constexpr int32_t kBenchLevel = 35;
constexpr float kBenchGain = 0.70710677f;
constexpr float kBenchSpeakerLevel = 6.0f;

class ProcessCase {
public:
    ProcessCase(ProcessPath path, size_t frames, SampleFormat format = SampleFormat::Pcm16);
    ~ProcessCase();
    ProcessCase(const ProcessCase &) = delete;
    ProcessCase &operator=(const ProcessCase &) = delete;

    // One buffer through the library's Effect_process / through the reference.
    int32_t process() { return Effect_process(handle(library_), &libIn_, &libOut_); }
    // One buffer in a ramp: the entry in use gets the other of two gains
    // first, so that every buffer starts a new ramp from where the last one
    // got to (of 500 ms: every frame of the buffer is on the ramp).
    int32_t process_ramping();
    // Makes the library's context follow the room every `ms` of its audio
    // (0: not): each buffer then also measures its output's power.
    void follow_room(int32_t ms);
    int32_t reference();
    int32_t reference_novec();
    // memcpy of the same number of bytes, from the input to a buffer of its own.
    void copy();
    // A float case only: what the audio server does for an effect that takes
    // 16-bit samples, on the library's buffers: the output and the input
    // converted to 16 bits (clamped and rounded), the library's 16-bit
    // Effect_process, the output converted back to float.
    int32_t server16();

    // Starts both outputs from the same samples, processes `calls` buffers on
    // each side and compares the outputs and the speaker helper's argument.
    // Returns an empty string when they agree, else what differs.
    std::string check(int calls);

    // What process() answers on this path: 0, or -ENODATA for an instance
    // that is not active.
    int32_t expected_status() const;

    size_t frames() const { return frames_; }
    size_t samples() const { return 2 * frames_; }
    size_t bytes() const { return samples() * sampleBytes_; }
    SampleFormat format() const { return format_; }

private:
    static effect_handle_t handle(android::EffectHushtoneContext *c) {
        return reinterpret_cast<effect_handle_t>(c);
    }
    void reset_outputs();
    std::string compare_outputs(int call) const;

    ProcessPath path_;
    size_t frames_;
    SampleFormat format_;
    size_t sampleBytes_;
    android::EffectHushtoneContext *library_;
    android::EffectHushtoneContext *ref_;
    android::EffectHushtoneContext *server_;  // float cases: the 16-bit effect
    void *in_, *libOutData_, *refOutData_, *copyOut_, *start_;
    bool rampToggle_ = false;
    int16_t *serverIn_, *serverOut_;  // float cases: the server's 16-bit buffers
    audio_buffer_t libIn_, libOut_, refIn_, refOut_, serverInBuffer_, serverOutBuffer_;
};

}  // namespace hushtone_bench
