/*
 * Turns gain table text into a GainTable and back, and computes the table used when no file is
 * given. Loading opens and reads the file, then hands its text to the parser, which takes one line
 * at a time: strip the comment, split, check the three fields, store the entry under its level. An
 * array of line numbers, one slot per level, catches repeats during the pass and gaps after it.
 * The caller's table is assigned only when the whole text has passed.
 */
#include "host/runner/gain_table.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "host/runner/input_file.h"

namespace hushtone_runner {

namespace {

// read_all_input prints this limit in whole MiB (maxBytes >> 20), so a value under 1 << 20 would
// be reported as 0 MiB.
constexpr size_t kMaxTableBytes = 1 << 20;

std::vector<std::string> split_fields(const std::string &line) {
    // With no '#', find gives npos and substr keeps the whole line. A blank or comment-only line
    // yields no fields, which the parser skips.
    std::string content = line.substr(0, line.find('#'));
    std::vector<std::string> fields;
    std::istringstream in(content);
    std::string field;
    while (in >> field) fields.push_back(field);
    return fields;
}

bool parse_int(const std::string &text, long *value) {
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // end at the start means no digits at all; a leftover character, as in "20.5", means the field
    // is not a whole number; errno catches a value too big for long.
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *value = v;
    return true;
}

bool parse_number(const std::string &text, double *value) {
    errno = 0;
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    // strtod also accepts "nan" and "inf". Refusing them here matters because NaN would pass both
    // range comparisons in parse_line.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

std::string where(const std::string &name, int line) { return name + ":" + std::to_string(line) + ": "; }

bool parse_line(const std::vector<std::string> &fields, const std::string &prefix, long *level,
                GainEntry *entry, std::string *error) {
    if (fields.size() != 3) {
        *error = prefix + "expected 3 fields (level gain speakerLevel), found " +
                 std::to_string(fields.size());
        return false;
    }
    if (!parse_int(fields[0], level)) {
        *error = prefix + "level '" + fields[0] + "' is not a whole number";
        return false;
    }
    if (*level < kMinLevel || *level > kMaxLevel) {
        *error = prefix + "level " + fields[0] + " is outside " + level_range_text();
        return false;
    }
    double gain = 0, speaker = 0;
    if (!parse_number(fields[1], &gain)) {
        *error = prefix + "gain '" + fields[1] + "' is not a number";
        return false;
    }
    if (gain < 0.0 || gain > 1.0) {
        *error = prefix + "gain " + fields[1] + " is outside 0..1";
        return false;
    }
    if (!parse_number(fields[2], &speaker)) {
        *error = prefix + "speaker level '" + fields[2] + "' is not a number";
        return false;
    }
    if (speaker < 0.0 || speaker > 100.0) {
        *error = prefix + "speaker level " + fields[2] + " is outside 0..100";
        return false;
    }
    entry->gain = static_cast<float>(gain);
    entry->speakerLevel = static_cast<float>(speaker);
    return true;
}

std::string missing_levels(const int *lineOf) {
    std::string list;
    int count = 0;
    for (int i = 0; i < kLevelCount; ++i) {
        if (lineOf[i] != 0) continue;
        // Only the first eight are spelled out: if just level 20 is given, the list runs from 21
        // to 28 and ends with "and 22 more".
        if (count < 8) list += (count > 0 ? ", " : "") + std::to_string(kMinLevel + i);
        ++count;
    }
    if (count > 8) list += " and " + std::to_string(count - 8) + " more";
    return list;
}

}  // namespace

GainTable default_gain_table() {
    GainTable table;
    for (int i = 0; i < kLevelCount; ++i) {
        // Runs from 0 to 1, so the gain is 0.25 at level 20, 0.25^0.5 = 0.5 at level 35 and 1 at
        // level 50; the speaker level at 35 is 1 + 14 * 0.5 = 8.
        double fraction = static_cast<double>(i) / (kLevelCount - 1);
        table.entries[i].gain = static_cast<float>(pow(0.25, 1.0 - fraction));
        table.entries[i].speakerLevel = static_cast<float>(round(1.0 + 14.0 * fraction));
    }
    return table;
}

bool parse_gain_table(const std::string &text, const std::string &name, GainTable *table,
                      std::string *error) {
    // Editors on some systems save UTF-8 with a byte-order mark; UTF-16
    // cannot be read as text here and is refused by name.
    static const char kUtf8Bom[] = "\xEF\xBB\xBF";
    if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
        *error = name + ": the file is saved as UTF-16; save it as UTF-8 or plain text";
        return false;
    }
    size_t start = text.compare(0, 3, kUtf8Bom) == 0 ? 3 : 0;
    GainTable parsed;
    // Holds the line each level came from; 0 means not seen, which works because lines count from
    // 1.
    int lineOf[kLevelCount] = {};
    std::istringstream in(text.substr(start));
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank lines are skipped, so messages match the line an editor shows.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields = split_fields(line);
        if (fields.empty()) continue;
        long level = 0;
        GainEntry entry;
        if (!parse_line(fields, where(name, number), &level, &entry, error)) return false;
        int index = static_cast<int>(level) - kMinLevel;
        if (lineOf[index] != 0) {
            *error = where(name, number) + "level " + std::to_string(level) +
                     " already given on line " + std::to_string(lineOf[index]);
            return false;
        }
        lineOf[index] = number;
        parsed.entries[index] = entry;
    }
    std::string missing = missing_levels(lineOf);
    if (!missing.empty()) {
        *error = name + ": no line for level " + missing + " (every level " + level_range_text() +
                 " needs one)";
        return false;
    }
    *table = parsed;
    return true;
}

bool load_gain_table(const std::string &path, GainTable *table, std::string *error) {
    struct stat st;
    int fd = open_input(path, "gain table", &st, error);
    if (fd < 0) return false;
    std::string text;
    bool read = read_all_input(fd, path, "gain table", kMaxTableBytes, &text, error);
    // Closed before the result is looked at, so a failed read does not leak the descriptor.
    close(fd);
    if (!read) return false;
    return parse_gain_table(text, path, table, error);
}

std::string format_gain_table(const GainTable &table) {
    std::string out = "# Hushtone gain table: one line per noise level " + level_range_text() +
                      "\n"
                      "# level  gain      speakerLevel\n";
    char line[96];
    for (int i = 0; i < kLevelCount; ++i) {
        // Gives rows such as "20  0.250000  1", which parse_gain_table accepts again, though a
        // gain with more than six decimals comes back rounded.
        snprintf(line, sizeof(line), "%d  %.6f  %g\n", kMinLevel + i,
                 static_cast<double>(table.entries[i].gain),
                 static_cast<double>(table.entries[i].speakerLevel));
        out += line;
    }
    return out;
}

}  // namespace hushtone_runner
