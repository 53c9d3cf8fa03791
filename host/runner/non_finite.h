// NaN and infinite samples, which a floating-point file can hold: they are
// no sound at all, so the runner plays (or measures) them as silence and
// says how many there were.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace hushtone_runner {

struct NonFiniteCount {
    size_t nan = 0;
    size_t infinite = 0;
    size_t total() const { return nan + infinite; }
};

// Sets every NaN and infinite sample to 0 and counts them.
NonFiniteCount silence_non_finite(std::vector<float> *samples);

// "3 NaN and 1 infinite samples", "1 NaN sample", "2 infinite samples".
std::string describe_non_finite(const NonFiniteCount &count);

}  // namespace hushtone_runner
