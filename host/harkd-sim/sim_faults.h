// The simulator's fault modes under their command-line names: one table for
// harkd-sim's --fault, the runner's --daemon-fault and both usage texts.
// Header-only, so that the runner, which starts harkd-sim as a program,
// needs none of the simulator's code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/cli/numbers.h"

enum class SimFaultMode {
    None,          // answer normally (a rule of this mode may still delay)
    NoAnswer,      // send nothing
    Status,        // status word = value (other fields as usual)
    Short,         // payload cut (or zero-padded) to value bytes
    PartialClose,  // header of the full reply, some payload bytes, then close
    Garbage,       // value random bytes instead of a reply
    Close,         // close the connection instead of answering
};

// Whether a mode takes "=N".
enum class SimFaultNumber { None, Required, Optional };

struct SimFaultSpelling {
    SimFaultMode mode;
    const char *name;  // "partial-close"
    SimFaultNumber number;
    uint32_t max;  // N is 0..max
};

inline constexpr SimFaultSpelling kSimFaultSpellings[] = {
    {SimFaultMode::None, "none", SimFaultNumber::None, 0},
    {SimFaultMode::NoAnswer, "no-answer", SimFaultNumber::None, 0},
    {SimFaultMode::Status, "status", SimFaultNumber::Required, 0xFFFF},
    {SimFaultMode::Short, "short", SimFaultNumber::Required, 0xFFFF},
    {SimFaultMode::PartialClose, "partial-close", SimFaultNumber::Optional, 0xFFFF},
    {SimFaultMode::Garbage, "garbage", SimFaultNumber::Required, 1u << 20},
    {SimFaultMode::Close, "close", SimFaultNumber::None, 0},
};

// The mode's command-line name ("none", "no-answer", ...).
inline const char *sim_fault_name(SimFaultMode mode) {
    for (const SimFaultSpelling &s : kSimFaultSpellings) {
        if (s.mode == mode) return s.name;
    }
    return "?";
}

// Every mode as it is written: "status=N", "partial-close[=N]", ...; with
// `ranges`, the range of N after the last of the modes that share it:
// "partial-close[=N] (N 0..65535)".
inline std::vector<std::string> sim_fault_spellings(bool ranges) {
    std::vector<std::string> out;
    const size_t count = sizeof(kSimFaultSpellings) / sizeof(kSimFaultSpellings[0]);
    for (size_t i = 0; i < count; ++i) {
        const SimFaultSpelling &s = kSimFaultSpellings[i];
        std::string text = s.name;
        if (s.number == SimFaultNumber::Required) text += "=N";
        if (s.number == SimFaultNumber::Optional) text += "[=N]";
        const bool lastOfItsRange = i + 1 == count || kSimFaultSpellings[i + 1].number == SimFaultNumber::None ||
                                    kSimFaultSpellings[i + 1].max != s.max;
        if (ranges && s.number != SimFaultNumber::None && lastOfItsRange) {
            text += " (N " + hushtone_cli::range_text(0, s.max) + ")";
        }
        out.push_back(text);
    }
    return out;
}

// "MODE[=N]" as --fault takes it. False with the reason ("status needs =N")
// when it names no mode or its N is missing, not taken or out of range.
inline bool parse_sim_fault(const std::string &text, SimFaultMode *mode, uint32_t *value, std::string *why) {
    const size_t eq = text.find('=');
    const std::string name = text.substr(0, eq);
    const bool hasN = eq != std::string::npos;
    for (const SimFaultSpelling &s : kSimFaultSpellings) {
        if (name != s.name) continue;
        if (s.number == SimFaultNumber::Required && !hasN) {
            *why = name + " needs =N";
            return false;
        }
        if (s.number == SimFaultNumber::None && hasN) {
            *why = name + " takes no value";
            return false;
        }
        uint32_t n = 0;
        if (hasN && !hushtone_cli::parse_number(text.substr(eq + 1), 0, s.max, &n)) {
            *why = name + " takes N " + hushtone_cli::range_text(0, s.max) + ", not '" + text.substr(eq + 1) + "'";
            return false;
        }
        *mode = s.mode;
        *value = n;
        return true;
    }
    std::string modes;
    for (const std::string &spelling : sim_fault_spellings(false)) modes += (modes.empty() ? "" : ", ") + spelling;
    *why = "'" + name + "' is no fault mode (" + modes + ")";
    return false;
}
