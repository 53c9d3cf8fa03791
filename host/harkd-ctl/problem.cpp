#include "host/harkd-ctl/problem.h"

#include "harkd/harkd.h"

Problem take_problem() {
    char line[256];
    Problem problem;
    problem.kind = harkd_last_problem(nullptr, line, sizeof(line));
    if (problem.kind != HARKD_PROBLEM_NONE) problem.line = line;
    return problem;
}

const char *problem_cause(int kind) {
    switch (kind) {
        case HARKD_PROBLEM_STATUS_WORD: return "status-word";
        case HARKD_PROBLEM_NO_STATUS_WORD: return "no-status-word";
        case HARKD_PROBLEM_REPLY_TOO_SHORT: return "reply-too-short";
        case HARKD_PROBLEM_SEND_FAILED: return "send-failed";
        case HARKD_PROBLEM_TORN_WRITE: return "torn-write";
        case HARKD_PROBLEM_DAEMON_CLOSED: return "daemon-closed";
        case HARKD_PROBLEM_CLOSED_IN_FRAME: return "closed-in-frame";
        case HARKD_PROBLEM_FRAME_TIME_OUT: return "frame-time-out";
        case HARKD_PROBLEM_READ_FAILED: return "read-failed";
        case HARKD_PROBLEM_NO_MEMORY: return "no-memory";
        case HARKD_PROBLEM_INTERRUPTED: return "interrupted";
        case HARKD_PROBLEM_ENDED_FOR_ALL: return "ended-for-all";
        default: return nullptr;
    }
}

bool is_write_problem(const Problem &problem) {
    return problem.kind == HARKD_PROBLEM_SEND_FAILED || problem.kind == HARKD_PROBLEM_TORN_WRITE;
}
