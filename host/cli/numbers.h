// Numbers and ranges on the command line of the host tools, one syntax for
// all of them: decimal, or hexadecimal after 0x; no sign; blanks around the
// number are ignored, so " 35" and "35 " both give 35.
#pragma once

#include <stdint.h>

#include <string>

namespace hushtone_cli {

enum class NumberSyntax {
    DecimalOrHex,  // 35, 0x23
    Hex,           // 000a, 0x000A: message codes
};

// The number `text` spells, when it lies in min..max.
bool parse_number(const std::string &text, uint64_t min, uint64_t max, uint64_t *value,
                  NumberSyntax syntax = NumberSyntax::DecimalOrHex);

template <typename T>
bool parse_number(const std::string &text, uint64_t min, uint64_t max, T *value,
                  NumberSyntax syntax = NumberSyntax::DecimalOrHex) {
    uint64_t wide = 0;
    if (!parse_number(text, min, max, &wide, syntax)) return false;
    *value = static_cast<T>(wide);
    return true;
}

// "20..50": a range as usage texts and messages give it.
std::string range_text(int64_t min, int64_t max);

}  // namespace hushtone_cli
