// The effect's parameters, one row each: the ids it answers to, the size of
// its value, how it is stored and read, and the line the dump gives it.
// Set-parameter, get-parameter and the dump all go through this table; so do
// the tests' snapshot of an instance's parameters and the command fuzzer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "effect/EffectHushtone.h"
#include "noise/noise_level.h"

namespace android {

// How the dump shows a parameter's value, if at all.
enum class HushtoneParamDump : uint8_t { None, YesNo, Int };

struct HushtoneParam {
    const char *name;
    int32_t firstId;  // the ids firstId..lastId name this parameter
    int32_t lastId;
    uint32_t size;  // bytes of the value, in set-parameter and get-parameter alike
    // Stores `size` value bytes (at any address) for `id`; null for a report
    // that only the effect writes, which set-parameter refuses with -1.
    void (*set)(EffectHushtoneContext *context, int32_t id, const uint8_t *value);
    // Writes the `size` value bytes of `id` (to any address).
    void (*get)(const EffectHushtoneContext *context, int32_t id, uint8_t *value);
    const char *dumpLabel;  // the dump's "  label: value" line, or null
    HushtoneParamDump dump;
};

namespace params {

inline int32_t read_word(const uint8_t *p) {
    int32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline void write_word(uint8_t *p, int32_t v) { memcpy(p, &v, sizeof(v)); }

inline void get_last_level(const EffectHushtoneContext *c, int32_t, uint8_t *value) {
    write_word(value, c->lastEstimate.load(std::memory_order_relaxed));
}

inline void get_software_gain_applied(const EffectHushtoneContext *c, int32_t, uint8_t *value) {
    write_word(value, c->softwareGainApplied.load(std::memory_order_relaxed));
}

// Only 1 forces the software gain; any other value clears the flag.
inline void set_force_software_gain(EffectHushtoneContext *c, int32_t, const uint8_t *value) {
    c->forceSoftwareGain.store(read_word(value) == 1 ? 1 : 0, std::memory_order_relaxed);
}

inline void get_force_software_gain(const EffectHushtoneContext *c, int32_t, uint8_t *value) {
    write_word(value, c->forceSoftwareGain.load(std::memory_order_relaxed));
}

inline void set_audio_latency(EffectHushtoneContext *c, int32_t, const uint8_t *value) {
    c->audioLatency.store(read_word(value), std::memory_order_relaxed);
}

inline void get_audio_latency(const EffectHushtoneContext *c, int32_t, uint8_t *value) {
    write_word(value, c->audioLatency.load(std::memory_order_relaxed));
}

// A level's gain table entry: two floats, gain then speaker level, taken
// and given bit for bit.
inline void set_gain_entry(EffectHushtoneContext *c, int32_t level, const uint8_t *value) {
    float gain;
    float speakerLevel;
    memcpy(&gain, value, sizeof(gain));
    memcpy(&speakerLevel, value + sizeof(gain), sizeof(speakerLevel));
    HushtoneGainEntry &entry = c->gainTable[level - HUSHTONE_MIN_LEVEL];
    entry.gain.store(gain, std::memory_order_relaxed);
    entry.speakerLevel.store(speakerLevel, std::memory_order_relaxed);
}

inline void get_gain_entry(const EffectHushtoneContext *c, int32_t level, uint8_t *value) {
    const HushtoneGainEntry &entry = c->gainTable[level - HUSHTONE_MIN_LEVEL];
    const float words[2] = {entry.gain.load(std::memory_order_relaxed),
                            entry.speakerLevel.load(std::memory_order_relaxed)};
    memcpy(value, words, sizeof(words));
}

}  // namespace params

// The dump prints the lines in this order.
inline constexpr HushtoneParam kHushtoneParams[] = {
    {"LastLevel", HUSHTONE_PARAM_LAST_ESTIMATE, HUSHTONE_PARAM_LAST_ESTIMATE, sizeof(int32_t),
     nullptr, params::get_last_level, nullptr, HushtoneParamDump::None},
    {"SoftwareGainApplied", HUSHTONE_PARAM_SOFTWARE_GAIN_APPLIED,
     HUSHTONE_PARAM_SOFTWARE_GAIN_APPLIED, sizeof(int32_t), nullptr,
     params::get_software_gain_applied, nullptr, HushtoneParamDump::None},
    {"ForceSoftwareGain", HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN, HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN,
     sizeof(int32_t), params::set_force_software_gain, params::get_force_software_gain,
     "force software gain", HushtoneParamDump::YesNo},
    {"AudioLatency", HUSHTONE_PARAM_AUDIO_LATENCY, HUSHTONE_PARAM_AUDIO_LATENCY, sizeof(int32_t),
     params::set_audio_latency, params::get_audio_latency, "audio latency",
     HushtoneParamDump::Int},
    {"GainEntry", HUSHTONE_MIN_LEVEL, HUSHTONE_MAX_LEVEL, 2 * sizeof(float),
     params::set_gain_entry, params::get_gain_entry, nullptr, HushtoneParamDump::None},
};

inline constexpr size_t kHushtoneParamCount = sizeof(kHushtoneParams) / sizeof(kHushtoneParams[0]);

// The row that `id` names, or null.
inline const HushtoneParam *find_parameter(int32_t id) {
    for (const HushtoneParam &p : kHushtoneParams) {
        if (id >= p.firstId && id <= p.lastId) return &p;
    }
    return nullptr;
}

// The largest value any parameter has.
constexpr uint32_t largest_parameter_size() {
    uint32_t size = 0;
    for (const HushtoneParam &p : kHushtoneParams) size = p.size > size ? p.size : size;
    return size;
}

constexpr bool parameter_ids_disjoint() {
    for (size_t i = 0; i < kHushtoneParamCount; ++i) {
        if (kHushtoneParams[i].firstId > kHushtoneParams[i].lastId) return false;
        for (size_t j = i + 1; j < kHushtoneParamCount; ++j) {
            if (kHushtoneParams[i].firstId <= kHushtoneParams[j].lastId &&
                kHushtoneParams[j].firstId <= kHushtoneParams[i].lastId) {
                return false;
            }
        }
    }
    return true;
}

// The dump prints a labelled value as one word.
constexpr bool labelled_are_one_word() {
    for (const HushtoneParam &p : kHushtoneParams) {
        if (p.dump != HushtoneParamDump::None && (p.dumpLabel == nullptr || p.size != sizeof(int32_t))) {
            return false;
        }
    }
    return true;
}

// A set-parameter command carries one or two value words.
static_assert(largest_parameter_size() <= 2 * sizeof(int32_t), "values fit two words");
static_assert(parameter_ids_disjoint(), "every id names at most one parameter");
static_assert(labelled_are_one_word(), "the dump shows one word per labelled parameter");

}  // namespace android
