// One processing case of the benchmarks: a context on one of the three
// paths, its buffers, and the same context and buffers for the reference.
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

// A context on `path` as the benchmarks use it (enabled ones hold the
// bench level, delivered), and its end (work buffer included).
android::EffectHushtoneContext *new_bench_context(ProcessPath path);
void free_bench_context(android::EffectHushtoneContext *context);

const char *path_name(ProcessPath path);
// False for an unknown name.
bool path_from_name(const std::string &name, ProcessPath *path);

constexpr int32_t kBenchLevel = 35;
constexpr float kBenchGain = 0.70710677f;
constexpr float kBenchSpeakerLevel = 6.0f;

class ProcessCase {
public:
    ProcessCase(ProcessPath path, size_t frames);
    ~ProcessCase();
    ProcessCase(const ProcessCase &) = delete;
    ProcessCase &operator=(const ProcessCase &) = delete;

    // One buffer through the library's Effect_process / through the reference.
    int32_t process() { return Effect_process(handle(library_), &libIn_, &libOut_); }
    int32_t reference();
    int32_t reference_novec();
    // memcpy of the same number of bytes, from the input to a buffer of its own.
    void copy();

    // Starts both outputs from the same samples, processes `calls` buffers on
    // each side and compares the outputs and the speaker helper's argument.
    // Returns an empty string when they agree, else what differs.
    std::string check(int calls);

    size_t frames() const { return frames_; }
    size_t samples() const { return 2 * frames_; }

private:
    static effect_handle_t handle(android::EffectHushtoneContext *c) {
        return reinterpret_cast<effect_handle_t>(c);
    }
    void reset_outputs();

    ProcessPath path_;
    size_t frames_;
    android::EffectHushtoneContext *library_;
    android::EffectHushtoneContext *ref_;
    int16_t *in_, *libOutData_, *refOutData_, *copyOut_, *start_;
    audio_buffer_t libIn_, libOut_, refIn_, refOut_;
};

}  // namespace hushtone_bench
