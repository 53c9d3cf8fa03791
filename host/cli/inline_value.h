// Command-line spelling shared by the host tools: a long option's value may
// follow as the next argument or after '=' ("--output=out.wav").
#pragma once

#include <string>

namespace hushtone_cli {

// Splits "--name=value": *arg becomes "--name", *value "value", and the
// result is true. Any other argument is left as it is and gives false.
inline bool split_inline_value(std::string *arg, std::string *value) {
    const size_t eq = arg->find('=');
    if (arg->compare(0, 2, "--") != 0 || eq == std::string::npos) return false;
    *value = arg->substr(eq + 1);
    arg->resize(eq);
    return true;
}

}  // namespace hushtone_cli
