/*
 * Converts between the text form of a gain table and its array of entries, and computes the
 * built-in curve. Loading reads the whole input under a size limit, then hands the text on to be
 * cut into lines and fields, and the first fault ends the parse with a message. Entries gather in
 * a local table that is copied out only after each level has been seen, so a failed parse leaves
 * the caller's table as it was.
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

// Keep this a whole number of MiB: read_all_input shifts it right by 20 bits to name the limit in
// its message.
constexpr size_t kMaxTableBytes = 1 << 20;

// Lines end in LF (Unix), CR LF (Windows) or a lone CR (classic Mac OS,
// and some spreadsheets' "text" export).
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        // Blank lines come back as empty strings, since the caller numbers lines by counting them:
        // "a\r\n\nb" gives "a", "" and "b". A line end at the very end of the text adds no further
        // line.
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

std::vector<std::string> split_fields(const std::string &line) {
    // Without a '#', find gives npos and substr keeps the whole line. A comment needs no blank
    // before it: "30 0.4 6#x" still has three fields.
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
    // The whole field must be used up: "30.5" stops at the point and is refused. errno catches
    // values that overflow a long.
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *value = v;
    return true;
}

enum class Number { kValue, kNotANumber, kTooLarge, kTooSmall };

// A decimal number. One too large for a double (1e400) or an infinity, and
// one too close to 0 for it (1e-400), are numbers out of range, not "not a
// number".
Number parse_number(const std::string &text, double *value) {
    errno = 0;
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || std::isnan(v)) return Number::kNotANumber;
    // Tested before errno because a written "inf" sets none; 1e400 also ends here, as strtod
    // returns infinity for it.
    if (std::isinf(v)) return Number::kTooLarge;
    // ERANGE covers both ends, so the size of the result tells them apart: 1e-400 comes back as
    // about 0 and counts as too small.
    if (errno == ERANGE) return fabs(v) < 1.0 ? Number::kTooSmall : Number::kTooLarge;
    *value = v;
    return Number::kValue;
}

// A number within low..high, with the message of a field that is not one.
bool parse_field(const std::string &text, const std::string &prefix, const char *name, double low, double high,
                 const char *range, double *value, std::string *error) {
    switch (parse_number(text, value)) {
    case Number::kNotANumber:
        *error = prefix + name + " '" + text + "' is not a number";
        return false;
    case Number::kTooSmall:
        *error = prefix + name + " " + text + " is out of range: closer to 0 than a number can hold (" + range +
                 "; write 0 for 0)";
        return false;
    case Number::kTooLarge:
        *error = prefix + name + " " + text + " is outside " + range;
        return false;
    case Number::kValue:
        break;
    }
    // Both limits are allowed. NaN would pass this test, as both comparisons are false for it, so
    // parse_number has to refuse it first.
    if (*value < low || *value > high) {
        *error = prefix + name + " " + text + " is outside " + range;
        return false;
    }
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
    // parse_gain_table turns the level into an array index with no check of its own, so it relies
    // on this one.
    if (*level < kMinLevel || *level > kMaxLevel) {
        *error = prefix + "level " + fields[0] + " is outside " + level_range_text();
        return false;
    }
    double gain = 0, speaker = 0;
    if (!parse_field(fields[1], prefix, "gain", 0.0, 1.0, "0..1", &gain, error)) return false;
    if (!parse_field(fields[2], prefix, "speaker level", 0.0, 100.0, "0..100", &speaker, error)) return false;
    entry->gain = static_cast<float>(gain);
    entry->speakerLevel = static_cast<float>(speaker);
    return true;
}

// Names the first eight levels without a line and counts the rest: with levels 20..50 and an empty
// file, "20, 21, 22, 23, 24, 25, 26, 27 and 23 more". An empty result means that the table is
// complete.
std::string missing_levels(const int *lineOf) {
    std::string list;
    int count = 0;
    for (int i = 0; i < kLevelCount; ++i) {
        if (lineOf[i] != 0) continue;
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
        double fraction = static_cast<double>(i) / (kLevelCount - 1);
        // Equal steps of the exponent are equal steps in dB. With levels 20..50, level 30 has
        // fraction 10/30, so gain 0.25^(2/3) = 0.3969 and speaker level round(5.67) = 6.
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
    // Left in place, the mark would stick to the first field, or stand as a field of its own
    // before a '#', and the first line would be refused.
    size_t start = text.compare(0, 3, kUtf8Bom) == 0 ? 3 : 0;
    GainTable parsed;
    // The line that gave each level, or 0 for none yet, which works because line numbers start at
    // 1.
    int lineOf[kLevelCount] = {};
    int number = 0;
    for (const std::string &line : split_lines(text.substr(start))) {
        // Counted before blank and comment lines are skipped, so that messages give the line
        // number an editor shows.
        ++number;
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
    // Repeated levels were refused above, so nothing missing here means exactly one line per
    // level.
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
    // The descriptor is closed whether or not the read succeeded; when open_input fails there is
    // none left to close.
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
        // The output can be read back by parse_gain_table, which skips the '#' lines. Gains are
        // rounded to six decimals, so a reread gain can differ slightly from the one in memory;
        // level 30 of the built-in curve prints as "30  0.396850  6".
        snprintf(line, sizeof(line), "%d  %.6f  %g\n", kMinLevel + i,
                 static_cast<double>(table.entries[i].gain),
                 static_cast<double>(table.entries[i].speakerLevel));
        out += line;
    }
    return out;
}

}  // namespace hushtone_runner
