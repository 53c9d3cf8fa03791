// What an instance's parameters hold, every id of the parameter table read
// through its row, so that a test or the command fuzzer sees exactly what a
// command changed. Header-only and without gtest, for the fuzzer's sake.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "effect/EffectHushtone.h"
#include "effect/effect_params.h"

namespace hushtone_test {

using ParamWords = std::vector<uint32_t>;

// The value words of every parameter id, by id.
struct ParamSnapshot {
    std::map<int32_t, ParamWords> words;

    static ParamSnapshot Of(const android::EffectHushtoneContext *context) {
        ParamSnapshot s;
        for (const android::HushtoneParam &param : android::kHushtoneParams) {
            for (int64_t id = param.firstId; id <= param.lastId; ++id) {
                uint8_t value[android::largest_parameter_size()];
                param.get(context, static_cast<int32_t>(id), value);
                ParamWords w(param.size / sizeof(uint32_t));
                memcpy(w.data(), value, param.size);
                s.words[static_cast<int32_t>(id)] = w;
            }
        }
        return s;
    }

    // The words of `id`; none for an id that names no parameter.
    ParamWords At(int32_t id) const {
        const auto it = words.find(id);
        return it == words.end() ? ParamWords() : it->second;
    }
    // The first word of `id`, for the one-word parameters.
    int32_t Word(int32_t id) const {
        const ParamWords w = At(id);
        return w.empty() ? 0 : static_cast<int32_t>(w[0]);
    }
    void Set(int32_t id, const ParamWords &w) { words[id] = w; }

    bool operator==(const ParamSnapshot &o) const { return words == o.words; }
    bool operator!=(const ParamSnapshot &o) const { return !(*this == o); }

    // The ids whose words differ from `o`'s, as "id a -> b" lines.
    std::string DifferencesFrom(const ParamSnapshot &o) const {
        std::string text;
        for (const auto &entry : words) {
            const ParamWords other = o.At(entry.first);
            if (other == entry.second) continue;
            text += "id " + std::to_string(entry.first) + ":" + Hex(other) + " ->" +
                    Hex(entry.second) + "\n";
        }
        return text;
    }

private:
    static std::string Hex(const ParamWords &w) {
        std::string text;
        char word[16];
        for (uint32_t v : w) {
            snprintf(word, sizeof(word), " %08x", v);
            text += word;
        }
        return text;
    }
};

// The ids a test tries for one row: its first, middle and last.
inline std::vector<int32_t> IdsOf(const android::HushtoneParam &param) {
    std::vector<int32_t> ids = {param.firstId};
    const int32_t middle = static_cast<int32_t>(
        (static_cast<int64_t>(param.firstId) + param.lastId) / 2);
    if (middle != param.firstId) ids.push_back(middle);
    if (param.lastId != middle) ids.push_back(param.lastId);
    return ids;
}

// Ids that name no parameter: the neighbours of every row that no row
// holds, and the ends of int32.
inline std::vector<int32_t> IdsNamingNothing() {
    std::vector<int32_t> ids;
    auto add = [&ids](int64_t id) {
        if (id < INT32_MIN || id > INT32_MAX) return;
        const int32_t i = static_cast<int32_t>(id);
        if (android::find_parameter(i) != nullptr) return;
        for (int32_t known : ids) {
            if (known == i) return;
        }
        ids.push_back(i);
    };
    for (const android::HushtoneParam &param : android::kHushtoneParams) {
        add(static_cast<int64_t>(param.firstId) - 1);
        add(static_cast<int64_t>(param.lastId) + 1);
    }
    add(INT32_MIN);
    add(INT32_MAX);
    return ids;
}

}  // namespace hushtone_test
