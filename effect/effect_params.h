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

// How set-parameter stores an accepted value.
enum class HushtoneParamStore : uint8_t {
    AsGiven,  // the value's words bit for bit
    Flag,     // one word: 1 for the value 1, 0 for any other
};

struct HushtoneParam {
    const char *name;
    int32_t firstId;  // the ids firstId..lastId name this parameter
    int32_t lastId;
    uint32_t size;  // bytes of the value, in set-parameter and get-parameter alike
    // The one-word values set-parameter accepts: minValue..maxValue, and
    // also `alsoValue` when hasAlsoValue (a setting whose 0 means off, say);
    // any other is refused with -22 and nothing is stored. (A two-word value
    // is taken whole.)
    int32_t minValue;
    int32_t maxValue;
    bool hasAlsoValue;
    int32_t alsoValue;
    HushtoneParamStore store;
    int32_t initial;  // a one-word setting's value in a new instance
    // Stores `size` value bytes (at any address) for `id`: 0, or a negative
    // status and nothing stored. Null for a report that only the effect
    // writes, which set-parameter refuses with -1.
    int32_t (*set)(EffectHushtoneContext *context, int32_t id, const uint8_t *value);
    // Writes the `size` value bytes of `id` (to any address).
    void (*get)(const EffectHushtoneContext *context, int32_t id, uint8_t *value);
    const char *dumpLabel;  // the dump's "  label: value" line, or null
    HushtoneParamDump dump;

    // Rows are written as
    //   hushtone_param("AudioLatency", HUSHTONE_PARAM_AUDIO_LATENCY)
    //       .set_by(params::set_audio_latency)
    //       .read_by(params::get_audio_latency)
    //       .accepting(0, 10000)
    //       .also_accepting(-1)
    //       .dumped_as("audio latency", HushtoneParamDump::Int)
    // every field named; what a row leaves out keeps the default of
    // hushtone_param: one word, every value accepted and stored as given,
    // starting at 0, no setter, no dump line.
    constexpr HushtoneParam set_by(int32_t (*setter)(EffectHushtoneContext *, int32_t,
                                                     const uint8_t *)) const {
        HushtoneParam p = *this;
        p.set = setter;
        return p;
    }
    constexpr HushtoneParam read_by(void (*getter)(const EffectHushtoneContext *, int32_t,
                                                   uint8_t *)) const {
        HushtoneParam p = *this;
        p.get = getter;
        return p;
    }
    constexpr HushtoneParam of_size(uint32_t bytes) const {
        HushtoneParam p = *this;
        p.size = bytes;
        return p;
    }
    constexpr HushtoneParam accepting(int32_t lowest, int32_t highest) const {
        HushtoneParam p = *this;
        p.minValue = lowest;
        p.maxValue = highest;
        return p;
    }
    constexpr HushtoneParam also_accepting(int32_t value) const {
        HushtoneParam p = *this;
        p.hasAlsoValue = true;
        p.alsoValue = value;
        return p;
    }
    constexpr HushtoneParam stored_as(HushtoneParamStore how) const {
        HushtoneParam p = *this;
        p.store = how;
        return p;
    }
    constexpr HushtoneParam starting_at(int32_t value) const {
        HushtoneParam p = *this;
        p.initial = value;
        return p;
    }
    constexpr HushtoneParam dumped_as(const char *label, HushtoneParamDump how) const {
        HushtoneParam p = *this;
        p.dumpLabel = label;
        p.dump = how;
        return p;
    }
};

// A parameter of the ids firstId..lastId (one id by default).
constexpr HushtoneParam hushtone_param(const char *name, int32_t firstId, int32_t lastId) {
    HushtoneParam p{};
    p.name = name;
    p.firstId = firstId;
    p.lastId = lastId;
    p.size = sizeof(int32_t);
    p.minValue = INT32_MIN;
    p.maxValue = INT32_MAX;
    p.store = HushtoneParamStore::AsGiven;
    return p;
}

constexpr HushtoneParam hushtone_param(const char *name, int32_t id) {
    return hushtone_param(name, id, id);
}

namespace params {

inline int32_t read_word(const uint8_t *p) {
    int32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline void write_word(uint8_t *p, int32_t v) { memcpy(p, &v, sizeof(v)); }

inline void get_last_level(const EffectHushtoneContext *c, int32_t, uint8_t *value) {
    write_word(value, c->lastLevel.load(std::memory_order_relaxed));
}

inline void get_software_gain_applied(const EffectHushtoneContext *c, int32_t, uint8_t *value) {
    write_word(value, c->softwareGainApplied.load(std::memory_order_relaxed));
}

// Only 1 forces the software gain; any other value clears the flag.
inline int32_t set_force_software_gain(EffectHushtoneContext *c, int32_t, const uint8_t *value) {
    c->forceSoftwareGain.store(read_word(value) == 1 ? 1 : 0, std::memory_order_relaxed);
    return 0;
}

inline void get_force_software_gain(const EffectHushtoneContext *c, int32_t, uint8_t *value) {
    write_word(value, c->forceSoftwareGain.load(std::memory_order_relaxed));
}

inline int32_t set_audio_latency(EffectHushtoneContext *c, int32_t, const uint8_t *value) {
    c->audioLatency.store(read_word(value), std::memory_order_relaxed);
    return 0;
}

inline void get_audio_latency(const EffectHushtoneContext *c, int32_t, uint8_t *value) {
    write_word(value, c->audioLatency.load(std::memory_order_relaxed));
}

// Milliseconds of the ring's own audio between noise estimates while the
// instance is active; 0: one estimate a ring.
inline int32_t set_follow_room(EffectHushtoneContext *c, int32_t, const uint8_t *value) {
    c->followRoomMs.store(read_word(value), std::memory_order_relaxed);
    return 0;
}

inline void get_follow_room(const EffectHushtoneContext *c, int32_t, uint8_t *value) {
    write_word(value, c->followRoomMs.load(std::memory_order_relaxed));
}

// A level's gain table entry: two floats, gain then speaker level, taken
// and given bit for bit.
inline int32_t set_gain_entry(EffectHushtoneContext *c, int32_t level, const uint8_t *value) {
    float gain;
    float speakerLevel;
    memcpy(&gain, value, sizeof(gain));
    memcpy(&speakerLevel, value + sizeof(gain), sizeof(speakerLevel));
    HushtoneGainEntry &entry = c->gainTable[level - HUSHTONE_MIN_LEVEL];
    entry.gain.store(gain, std::memory_order_relaxed);
    entry.speakerLevel.store(speakerLevel, std::memory_order_relaxed);
    return 0;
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
    hushtone_param("LastLevel", HUSHTONE_PARAM_LAST_ESTIMATE).read_by(params::get_last_level),
    hushtone_param("SoftwareGainApplied", HUSHTONE_PARAM_SOFTWARE_GAIN_APPLIED)
        .read_by(params::get_software_gain_applied),
    hushtone_param("ForceSoftwareGain", HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN)
        .set_by(params::set_force_software_gain)
        .read_by(params::get_force_software_gain)
        .stored_as(HushtoneParamStore::Flag)
        .dumped_as("force software gain", HushtoneParamDump::YesNo),
    hushtone_param("AudioLatency", HUSHTONE_PARAM_AUDIO_LATENCY)
        .set_by(params::set_audio_latency)
        .read_by(params::get_audio_latency)
        .dumped_as("audio latency", HushtoneParamDump::Int),
    hushtone_param("FollowRoom", HUSHTONE_PARAM_FOLLOW_ROOM)
        .set_by(params::set_follow_room)
        .read_by(params::get_follow_room)
        .accepting(HUSHTONE_FOLLOW_ROOM_MIN_MS, HUSHTONE_FOLLOW_ROOM_MAX_MS)
        .also_accepting(0)
        .dumped_as("follow the room (ms)", HushtoneParamDump::Int),
    hushtone_param("GainEntry", HUSHTONE_MIN_LEVEL, HUSHTONE_MAX_LEVEL)
        .of_size(2 * sizeof(float))
        .set_by(params::set_gain_entry)
        .read_by(params::get_gain_entry),
};

inline constexpr size_t kHushtoneParamCount = sizeof(kHushtoneParams) / sizeof(kHushtoneParams[0]);

// The row that `id` names, or null.
inline const HushtoneParam *find_parameter(int32_t id) {
    for (const HushtoneParam &p : kHushtoneParams) {
        if (id >= p.firstId && id <= p.lastId) return &p;
    }
    return nullptr;
}

// Whether set-parameter takes `value` (the command's value bytes) for the
// row: a one-word value within the row's range; a two-word value whole.
constexpr bool parameter_accepts_word(const HushtoneParam &p, int32_t word) {
    return (word >= p.minValue && word <= p.maxValue) || (p.hasAlsoValue && word == p.alsoValue);
}

inline bool parameter_accepts(const HushtoneParam &p, const uint8_t *value) {
    if (p.size != sizeof(int32_t)) return true;
    return parameter_accepts_word(p, params::read_word(value));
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

// A range belongs to a one-word value and holds its initial value; a flag
// is one word. (That a range belongs to a setting, and that every row has
// a getter, tests check: a sanitizer build does not take a function's
// address compared with null as a constant.)
constexpr bool ranges_fit() {
    for (const HushtoneParam &p : kHushtoneParams) {
        if (p.minValue > p.maxValue) return false;
        const bool everyValue = p.minValue == INT32_MIN && p.maxValue == INT32_MAX;
        if (!everyValue && p.size != sizeof(int32_t)) return false;
        if (p.hasAlsoValue && (everyValue || p.size != sizeof(int32_t))) return false;
        if (!parameter_accepts_word(p, p.initial)) return false;
        if (p.store == HushtoneParamStore::Flag && p.size != sizeof(int32_t)) return false;
    }
    return true;
}

// A set-parameter command carries one or two value words.
static_assert(largest_parameter_size() <= 2 * sizeof(int32_t), "values fit two words");
static_assert(parameter_ids_disjoint(), "every id names at most one parameter");
static_assert(labelled_are_one_word(), "the dump shows one word per labelled parameter");
static_assert(ranges_fit(), "a range is a one-word value's and holds its initial value");

}  // namespace android
