// NaN and infinite samples, which a floating-point file can hold: they are
// no sound at all. The runner plays each as the sample before it in its
// channel, which does not click (a hard zero in the middle of a sound
// does), measures them as silence in a room recording's level, and says
// how many there were.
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

// Replaces every NaN and infinite sample of interleaved audio by the
// sample before it in its channel (0 at the very start, where the sound
// begins from silence anyway) and counts them.
NonFiniteCount hold_over_non_finite(std::vector<float> *samples, int channels);

// "3 NaN and 1 infinite samples", "1 NaN sample", "2 infinite samples".
std::string describe_non_finite(const NonFiniteCount &count);

}  // namespace hushtone_runner
