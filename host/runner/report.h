// The short report of one run.
#pragma once

#include <string>

#include "host/runner/options.h"
#include "host/runner/run.h"

namespace hushtone_runner {

std::string format_report(const Options &options, const RunInputs &inputs, const RunResult &result,
                          const std::string &outputPath);

// dB value for tables: "-inf" for silence.
std::string format_db(double db);
// Programme loudness: "-18.2 LUFS", or why there is none.
std::string format_lufs(double lufs);

}  // namespace hushtone_runner
