/*
 * Counts matching lines in a copy of the log that the host log keeps, taken afresh on each call.
 */
#include "tests/support/log_capture.h"

#include "host/log/hostlog.h"

namespace hushtone_test {

void ClearLogLines() { hostlog_clear(); }

std::vector<LogLine> LogLines() { return hostlog::kept_lines(); }

size_t CountLogLines(const std::string &tag, const std::string &text, int priority) {
    size_t n = 0;
    for (const LogLine &line : LogLines()) {
        if (line.tag == tag && line.text == text && (priority < 0 || line.priority == priority)) ++n;
    }
    return n;
}

size_t CountLogLinesWithPrefix(const std::string &tag, const std::string &prefix) {
    size_t n = 0;
    for (const LogLine &line : LogLines()) {
        // A text shorter than the prefix does not match, while an empty prefix matches every line
        // with the tag.
        if (line.tag == tag && line.text.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
}

}  // namespace hushtone_test
