// The lines the host log stand-in kept, as C++ values.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "host/log/hostlog.h"

namespace hostlog {

struct Line {
    int priority;
    std::string tag;
    std::string text;
};

// Every line kept since the last hostlog_clear(), oldest first.
inline std::vector<Line> kept_lines() {
    std::vector<Line> lines;
    for (size_t i = 0;; ++i) {
        int priority = 0;
        char tag[64];
        char text[1024];
        if (hostlog_get(i, &priority, tag, sizeof(tag), text, sizeof(text)) != 0) break;
        lines.push_back(Line{priority, tag, text});
    }
    return lines;
}

}  // namespace hostlog
