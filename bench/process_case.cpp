/*
 * Runs one buffer case through the library, through two builds of a reference and, for float,
 * through a 16-bit context with conversions around it. Contexts are built by hand, without
 * EffectCreate, and an active one gets its level and gain directly, so no daemon has to answer.
 * The outputs carry over from call to call, and only reset_outputs() puts both back to the same
 * starting content. The two reference builds share one context and one output, while server16()
 * works on the library's output buffer. check() compares the sides call by call and, when it
 * succeeds, leaves the outputs reset for the timed calls.
 */
#include "bench/process_case.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <random>

#include "bench/reference_process.h"
#include "host/kivra/kivra_stub.h"
#include "host/runner/server_conversion.h"
#include "host/runner/session_config.h"
#include "noise/level_handover.h"

namespace hushtone_bench {

namespace {

// Buffers on a cache line of their own, as an audio framework gives them.
void *new_buffer(size_t bytes) {
    void *p = nullptr;
    // The extra 64 bytes keep the next heap block off the line that holds the last sample. The
    // content is uninitialised, and the caller releases it with free().
    if (posix_memalign(&p, 64, bytes + 64) != 0) abort();
    return p;
}

void set_format(android::EffectHushtoneContext *context, SampleFormat format) {
    effect_config_t config = hushtone_runner::platform_session_config(
        format == SampleFormat::Float ? AUDIO_FORMAT_PCM_FLOAT : AUDIO_FORMAT_PCM_16_BIT);
    // Starts as a failure, so a command that returns 0 without writing its reply still aborts.
    int32_t status = -1;
    uint32_t replySize = sizeof(status);
    if (Effect_command(reinterpret_cast<effect_handle_t>(context), EFFECT_CMD_SET_CONFIG,
                       sizeof(config), &config, &replySize, &status) != 0 ||
        status != 0) {
        abort();
    }
}

}  // namespace

// Any failure on the way aborts, so callers never get a half-built context. The caller owns the
// result and hands it to free_bench_context().
android::EffectHushtoneContext *new_bench_context(ProcessPath path, SampleFormat format) {
    auto *context = new android::EffectHushtoneContext;
    memset(static_cast<void *>(context), 0, sizeof(*context));
    if (android::EffectHushtone_init(context) != 0) abort();
    context->state.store(android::HUSHTONE_STATE_INITIALIZED);
    set_format(context, format);
    // Left in the initialized state with no level or gain; expected_status() counts on -ENODATA
    // from such a context.
    if (path == ProcessPath::Inactive) return context;
    context->state.store(android::HUSHTONE_STATE_ACTIVE);
    // A level has been delivered.
    level_handover_deliver(&context->handover, kBenchLevel, HUSHTONE_LEVEL_DELIVERED);
    // The parameter id is the level itself, so the gain and speaker level belong to the same level
    // that was just delivered.
    int32_t id = kBenchLevel;
    float value[2] = {kBenchGain, kBenchSpeakerLevel};
    if (android::EffectHushtone_setParameter(context, &id, value) != 0) abort();
    return context;
}

void free_bench_context(android::EffectHushtoneContext *context) {
    // server_ is null in a 16-bit case, and the destructor passes it here regardless.
    if (context == nullptr) return;
    free(context->workBuffer);
    android::EffectHushtone_memFree(context);
    delete context;
}

namespace {

void set_buffer(audio_buffer_t *b, void *data, size_t frames) {
    b->frameCount = frames;
    b->raw = data;
}

bool same_float(float a, float b) {
    // Any NaN equals any other NaN; everything else is compared bit by bit, so 0.0 and -0.0 count
    // as different.
    return (a != a && b != b) || memcmp(&a, &b, sizeof(a)) == 0;
}

}  // namespace

const char *path_name(ProcessPath path) {
    switch (path) {
        case ProcessPath::SoftwareGain:
            return "gain";
        case ProcessPath::SpeakerHelper:
            return "helper";
        case ProcessPath::Inactive:
            return "inactive";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

std::string case_name(ProcessPath path, SampleFormat format) {
    return std::string(path_name(path)) + (format == SampleFormat::Float ? "-float" : "");
}

// Tries the names that case_name() builds, so the two stay in step: "gain-float" gives
// SoftwareGain and Float. Without a match both outputs are left untouched.
bool case_from_name(const std::string &name, ProcessPath *path, SampleFormat *format) {
    for (ProcessPath p :
         {ProcessPath::SoftwareGain, ProcessPath::SpeakerHelper, ProcessPath::Inactive}) {
        for (SampleFormat f : {SampleFormat::Pcm16, SampleFormat::Float}) {
            if (name == case_name(p, f)) {
                *path = p;
                *format = f;
                return true;
            }
        }
    }
    return false;
}

ProcessCase::ProcessCase(ProcessPath path, size_t frames, SampleFormat format)
    : path_(path),
      frames_(frames),
      format_(format),
      sampleBytes_(format == SampleFormat::Float ? sizeof(float) : sizeof(int16_t)),
      library_(new_bench_context(path, format)),
      ref_(new_bench_context(path, format)),
      server_(format == SampleFormat::Float ? new_bench_context(path, SampleFormat::Pcm16) : nullptr),
      in_(new_buffer(bytes())),
      libOutData_(new_buffer(bytes())),
      refOutData_(new_buffer(bytes())),
      copyOut_(new_buffer(bytes())),
      start_(new_buffer(bytes())),
      serverIn_(static_cast<int16_t *>(new_buffer(2 * frames * sizeof(int16_t)))),
      serverOut_(static_cast<int16_t *>(new_buffer(2 * frames * sizeof(int16_t)))) {
    // Program material: noise over the full range, extremes now and then;
    // in float the extremes go beyond full scale, as a float mix may.
    std::mt19937 rng(static_cast<uint32_t>(frames));
    // Seeded by the frame count and drawing two numbers for every sample, peak or not, so both
    // formats and all paths of one size get the same noise.
    for (size_t i = 0; i < 2 * frames; ++i) {
        const int16_t in = static_cast<int16_t>(rng());
        const int16_t start = static_cast<int16_t>(rng());
        // 97 is odd, so the peaks alternate in sign: samples 0 and 194 are negative, 97 and 291
        // positive. Negative peaks thus fall on the first channel and positive ones on the second.
        const bool peak = i % 97 == 0;
        if (format_ == SampleFormat::Float) {
            static_cast<float *>(in_)[i] = peak ? ((i % 2) ? 1.8f : -1.8f) : in / 32768.0f;
            static_cast<float *>(start_)[i] = start / 32768.0f;
        } else {
            static_cast<int16_t *>(in_)[i] =
                peak ? static_cast<int16_t>((i % 2) ? 32767 : -32768) : in;
            static_cast<int16_t *>(start_)[i] = start;
        }
    }
    // The server buffers need no filling here, because server16() writes both before the effect
    // reads them.
    reset_outputs();
    set_buffer(&libIn_, in_, frames);
    set_buffer(&libOut_, libOutData_, frames);
    set_buffer(&refIn_, in_, frames);
    set_buffer(&refOut_, refOutData_, frames);
    set_buffer(&serverInBuffer_, serverIn_, frames);
    set_buffer(&serverOutBuffer_, serverOut_, frames);
    kivra_stub_set_recording(0);  // the stand-in's call list would dominate
    // The call names no context, so with several cases alive the one built last sets the mode.
    kivra_stub_set_ringtone_mode(path == ProcessPath::SpeakerHelper ? 1 : 0);
}

ProcessCase::~ProcessCase() {
    free_bench_context(library_);
    free_bench_context(ref_);
    free_bench_context(server_);
    free(in_);
    free(libOutData_);
    free(refOutData_);
    free(copyOut_);
    free(start_);
    free(serverIn_);
    free(serverOut_);
}

int32_t ProcessCase::process_ramping() {
    // The table starts at the lowest level, hence the subtraction. Only the library's context is
    // changed, and the gain stays where the last call left it, so a later process() may run at
    // half gain.
    android::HushtoneGainEntry &entry = library_->gainTable[kBenchLevel - android::HUSHTONE_MIN_LEVEL];
    rampToggle_ = !rampToggle_;
    entry.gain.store(rampToggle_ ? kBenchGain * 0.5f : kBenchGain, std::memory_order_relaxed);
    return process();
}

void ProcessCase::follow_room(int32_t ms) {
    // Only the library's context follows the room; the value is stored without a range check.
    library_->followRoomMs.store(ms, std::memory_order_relaxed);
}

int32_t ProcessCase::expected_status() const {
    return path_ == ProcessPath::Inactive ? -ENODATA : 0;
}

int32_t ProcessCase::reference() {
    // Works on the same context and output as reference_novec(), so a call to either continues
    // from where the other stopped.
    return hushtone_ref::reference_effect_process(ref_, &refIn_, &refOut_);
}

int32_t ProcessCase::reference_novec() {
    return hushtone_ref_novec::reference_effect_process(ref_, &refIn_, &refOut_);
}

void ProcessCase::copy() {
    // Through a volatile pointer, so the copy is the C library's and stays.
    static void *(*volatile copier)(void *, const void *, size_t) = memcpy;
    copier(copyOut_, in_, bytes());
}

int32_t ProcessCase::server16() {
    if (server_ == nullptr) return -1;
    float *out = static_cast<float *>(libOutData_);
    // The output's present content is converted as well, so the effect starts from what the
    // previous call left there, as the float path does.
    hushtone_runner::server_pcm16_from_floats(serverOut_, out, samples());
    hushtone_runner::server_pcm16_from_floats(serverIn_, static_cast<const float *>(in_), samples());
    const int32_t status = Effect_process(handle(server_), &serverInBuffer_, &serverOutBuffer_);
    // Runs whatever the status, so the library's output buffer is overwritten even after a
    // failure.
    hushtone_runner::server_floats_from_pcm16(out, serverOut_, samples());
    return status;
}

void ProcessCase::reset_outputs() {
    memcpy(libOutData_, start_, bytes());
    memcpy(refOutData_, start_, bytes());
}

// Reports the first difference only, or an empty string if there is none. Samples are interleaved:
// sample 7 is the second channel of frame 3.
std::string ProcessCase::compare_outputs(int call) const {
    for (size_t i = 0; i < samples(); ++i) {
        std::string lib, ref;
        if (format_ == SampleFormat::Float) {
            const float l = static_cast<const float *>(libOutData_)[i];
            const float r = static_cast<const float *>(refOutData_)[i];
            if (same_float(l, r)) continue;
            // Six decimals are printed, so two floats that differ only in their low bits can read
            // the same in the message.
            lib = std::to_string(l);
            ref = std::to_string(r);
        } else {
            const int16_t l = static_cast<const int16_t *>(libOutData_)[i];
            const int16_t r = static_cast<const int16_t *>(refOutData_)[i];
            if (l == r) continue;
            lib = std::to_string(l);
            ref = std::to_string(r);
        }
        return "call " + std::to_string(call) + " sample " + std::to_string(i) + ": " + lib +
               " vs reference " + ref;
    }
    return std::string();
}

// The outputs are not reset between calls, so later calls also test processing on top of earlier
// results. An early return leaves them as they were at the failure.
std::string ProcessCase::check(int calls) {
    reset_outputs();
    kivra_stub_reset();
    for (int call = 0; call < calls; ++call) {
        // Alternate the two builds of the reference; they must agree too.
        const int32_t libStatus = process();
        // Read before the reset, which keeps one side's speaker level from being taken for the
        // other's.
        const int32_t libLevel = kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL);
        kivra_stub_reset();
        const int32_t refStatus = (call % 2) ? reference_novec() : reference();
        const int32_t refLevel = kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL);
        kivra_stub_reset();
        // Each side is held to the expected status, so a wrong status shared by both fails too.
        if (libStatus != expected_status() || refStatus != expected_status()) {
            return "status " + std::to_string(libStatus) + " vs " + std::to_string(refStatus);
        }
        if (libLevel != refLevel) {
            return "speaker level " + std::to_string(libLevel) + " vs " + std::to_string(refLevel);
        }
        const std::string difference = compare_outputs(call);
        if (!difference.empty()) return difference;
    }
    // Only the status is checked here; the samples of the 16-bit way are not compared.
    if (server_ != nullptr && server16() != expected_status()) {
        return "the 16-bit effect of the server's way failed";
    }
    reset_outputs();
    return std::string();
}

}  // namespace hushtone_bench
