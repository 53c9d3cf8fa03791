#include "host/cli/numbers.h"

namespace hushtone_cli {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_number(const std::string &text, uint64_t min, uint64_t max, uint64_t *value,
                  NumberSyntax syntax) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    unsigned base = syntax == NumberSyntax::Hex ? 16 : 10;
    if (end - begin > 2 && text[begin] == '0' && (text[begin + 1] == 'x' || text[begin + 1] == 'X')) {
        base = 16;
        begin += 2;
    }
    if (begin == end) return false;
    uint64_t number = 0;
    for (size_t i = begin; i < end; ++i) {
        const int digit = digit_value(text[i]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) return false;
        if (number > (UINT64_MAX - static_cast<unsigned>(digit)) / base) return false;
        number = number * base + static_cast<unsigned>(digit);
    }
    if (number < min || number > max) return false;
    *value = number;
    return true;
}

std::string range_text(int64_t min, int64_t max) { return std::to_string(min) + ".." + std::to_string(max); }

}  // namespace hushtone_cli
