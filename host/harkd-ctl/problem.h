// What the client library recorded as the last problem on its connection
// (harkd_last_problem), copied out where it is accurate: in the callback
// that reports it, or on the thread whose write failed.
#pragma once

#include <string>

struct Problem {
    int kind = 0;      // HARKD_PROBLEM_*; 0 (none) when nothing was recorded
    std::string line;  // the library's description
};

// The library's record as it stands.
Problem take_problem();
// Its kind for scripts, as --json's "cause": "status-word", "frame-time-out",
// ...; null for none.
const char *problem_cause(int kind);
// Whether the problem is a failed write of a request.
bool is_write_problem(const Problem &problem);
