// Gain tables: one entry per noise level of the effect's range
// (noise/noise_level.h), read from a small text format or taken from the
// built-in curve.
//
// Format: one line per level, "level gain speakerLevel", fields separated by
// blanks; '#' starts a comment; blank lines are ignored; lines end in LF,
// CR LF or CR. Every level of the range appears exactly once. gain is
// within 0..1 (the factor the software
// path multiplies samples by), speakerLevel within 0..100 (what the speaker
// helper is told; the effect truncates it to an integer).
#pragma once

#include <string>

#include "host/cli/numbers.h"
#include "noise/noise_level.h"

namespace hushtone_runner {

// The effect's level range (noise/noise_level.h).
constexpr int kMinLevel = HUSHTONE_MIN_LEVEL;
constexpr int kMaxLevel = HUSHTONE_MAX_LEVEL;
constexpr int kLevelCount = HUSHTONE_LEVEL_COUNT;
// "20..50", as messages and the table's header name the range.
inline std::string level_range_text() { return hushtone_cli::range_text(kMinLevel, kMaxLevel); }

struct GainEntry {
    float gain;
    float speakerLevel;
};

struct GainTable {
    GainEntry entries[kLevelCount];
    const GainEntry &at(int level) const { return entries[level - kMinLevel]; }
};

// The built-in curve: gain rising evenly in dB from 0.25 (-12 dB) at the
// lowest level to 1.0 at the highest, speaker levels 1 to 15.
GainTable default_gain_table();

// Parses the text of a table. On error returns false with `error` as
// "name:line: message" (or "name: message" for a level that is missing).
bool parse_gain_table(const std::string &text, const std::string &name, GainTable *table,
                      std::string *error);
// Reads and parses a file.
bool load_gain_table(const std::string &path, GainTable *table, std::string *error);

// The table in the file format, with a header comment.
std::string format_gain_table(const GainTable &table);

}  // namespace hushtone_runner
