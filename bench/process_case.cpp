#include "bench/process_case.h"

#include <stdlib.h>
#include <string.h>

#include <random>

#include "bench/reference_process.h"
#include "host/kivra/kivra_stub.h"
#include "noise/level_handover.h"

namespace hushtone_bench {

namespace {

// Buffers on a cache line of their own, as an audio framework gives them.
int16_t *new_samples(size_t samples) {
    void *p = nullptr;
    if (posix_memalign(&p, 64, samples * sizeof(int16_t) + 64) != 0) abort();
    return static_cast<int16_t *>(p);
}

}  // namespace

android::EffectHushtoneContext *new_bench_context(ProcessPath path) {
    auto *context = new android::EffectHushtoneContext;
    memset(static_cast<void *>(context), 0, sizeof(*context));
    if (android::EffectHushtone_init(context) != 0) abort();
    if (path == ProcessPath::Inactive) {
        context->state.store(android::HUSHTONE_STATE_INITIALIZED);
        return context;
    }
    context->state.store(android::HUSHTONE_STATE_ACTIVE);
    // A level has been delivered.
    level_handover_deliver(&context->handover, kBenchLevel, HUSHTONE_LEVEL_DELIVERED);
    int32_t id = kBenchLevel;
    float value[2] = {kBenchGain, kBenchSpeakerLevel};
    if (android::EffectHushtone_setParameter(context, &id, value) != 0) abort();
    return context;
}

void free_bench_context(android::EffectHushtoneContext *context) {
    free(context->workBuffer);
    android::EffectHushtone_memFree(context);
    delete context;
}

namespace {

void set_buffer(audio_buffer_t *b, int16_t *data, size_t frames) {
    b->frameCount = frames;
    b->s16 = data;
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
    return "?";
}

bool path_from_name(const std::string &name, ProcessPath *path) {
    for (ProcessPath p :
         {ProcessPath::SoftwareGain, ProcessPath::SpeakerHelper, ProcessPath::Inactive}) {
        if (name == path_name(p)) {
            *path = p;
            return true;
        }
    }
    return false;
}

ProcessCase::ProcessCase(ProcessPath path, size_t frames)
    : path_(path),
      frames_(frames),
      library_(new_bench_context(path)),
      ref_(new_bench_context(path)),
      in_(new_samples(2 * frames)),
      libOutData_(new_samples(2 * frames)),
      refOutData_(new_samples(2 * frames)),
      copyOut_(new_samples(2 * frames)),
      start_(new_samples(2 * frames)) {
    // Program material: noise over the full range, extremes now and then.
    std::mt19937 rng(static_cast<uint32_t>(frames));
    for (size_t i = 0; i < 2 * frames; ++i) {
        in_[i] = static_cast<int16_t>(rng());
        start_[i] = static_cast<int16_t>(rng());
        if (i % 97 == 0) in_[i] = (i % 2) ? 32767 : -32768;
    }
    reset_outputs();
    set_buffer(&libIn_, in_, frames);
    set_buffer(&libOut_, libOutData_, frames);
    set_buffer(&refIn_, in_, frames);
    set_buffer(&refOut_, refOutData_, frames);
    kivra_stub_set_recording(0);  // the stand-in's call list would dominate
    kivra_stub_set_ringtone_mode(path == ProcessPath::SpeakerHelper ? 1 : 0);
}

ProcessCase::~ProcessCase() {
    free_bench_context(library_);
    free_bench_context(ref_);
    free(in_);
    free(libOutData_);
    free(refOutData_);
    free(copyOut_);
    free(start_);
}

int32_t ProcessCase::reference() {
    return hushtone_ref::reference_effect_process(ref_, &refIn_, &refOut_);
}

int32_t ProcessCase::reference_novec() {
    return hushtone_ref_novec::reference_effect_process(ref_, &refIn_, &refOut_);
}

void ProcessCase::copy() {
    // Through a volatile pointer, so the copy is the C library's and stays.
    static void *(*volatile copier)(void *, const void *, size_t) = memcpy;
    copier(copyOut_, in_, samples() * sizeof(int16_t));
}

void ProcessCase::reset_outputs() {
    memcpy(libOutData_, start_, samples() * sizeof(int16_t));
    memcpy(refOutData_, start_, samples() * sizeof(int16_t));
}

std::string ProcessCase::check(int calls) {
    reset_outputs();
    kivra_stub_reset();
    for (int call = 0; call < calls; ++call) {
        // Alternate the two builds of the reference; they must agree too.
        const int32_t libStatus = process();
        const int32_t libLevel = kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL);
        kivra_stub_reset();
        const int32_t refStatus = (call % 2) ? reference_novec() : reference();
        const int32_t refLevel = kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL);
        kivra_stub_reset();
        if (libStatus != 0 || refStatus != 0) {
            return "status " + std::to_string(libStatus) + " vs " + std::to_string(refStatus);
        }
        if (libLevel != refLevel) {
            return "speaker level " + std::to_string(libLevel) + " vs " + std::to_string(refLevel);
        }
        for (size_t i = 0; i < samples(); ++i) {
            if (libOutData_[i] != refOutData_[i]) {
                return "call " + std::to_string(call) + " sample " + std::to_string(i) + ": " +
                       std::to_string(libOutData_[i]) + " vs reference " +
                       std::to_string(refOutData_[i]);
            }
        }
    }
    return std::string();
}

}  // namespace hushtone_bench
