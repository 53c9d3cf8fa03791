#include "tests/support/log_capture.h"

#include "host/log/hostlog.h"

namespace hushtone_test {

void ClearLogLines() { hostlog_clear(); }

std::vector<LogLine> LogLines() {
    std::vector<LogLine> lines;
    for (size_t i = 0;; ++i) {
        int priority = 0;
        char tag[64];
        char text[1024];
        if (hostlog_get(i, &priority, tag, sizeof(tag), text, sizeof(text)) != 0) break;
        lines.push_back(LogLine{priority, tag, text});
    }
    return lines;
}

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
        if (line.tag == tag && line.text.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
}

}  // namespace hushtone_test
