// Reads the lines that the host log stand-in kept.
#pragma once

#include <string>
#include <vector>

#include "host/log/hostlog_lines.h"

namespace hushtone_test {

using LogLine = hostlog::Line;

void ClearLogLines();
std::vector<LogLine> LogLines();
// Lines with this tag and exactly this text (any priority when priority < 0).
size_t CountLogLines(const std::string &tag, const std::string &text, int priority = -1);
// Lines with this tag whose text starts with the prefix.
size_t CountLogLinesWithPrefix(const std::string &tag, const std::string &prefix);

}  // namespace hushtone_test
