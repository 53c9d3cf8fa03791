/*
 * Both passes walk the samples once and change them in place, counting NaN and infinite values
 * apart; describe_non_finite turns such a count into words for a message.
 */
#include "host/runner/non_finite.h"

#include <math.h>

namespace hushtone_runner {

NonFiniteCount silence_non_finite(std::vector<float> *samples) {
    NonFiniteCount count;
    for (float &s : *samples) {
        if (isnan(s)) {
            ++count.nan;
            s = 0.0f;
        } else if (isinf(s)) {
            ++count.infinite;
            s = 0.0f;
        }
    }
    return count;
}

NonFiniteCount hold_over_non_finite(std::vector<float> *samples, int channels) {
    NonFiniteCount count;
    // With a step of 0 a bad sample would be copied onto itself and stay bad, so without a channel
    // the audio is left as it is and both counts are 0.
    if (channels < 1) return count;
    const size_t step = static_cast<size_t>(channels);
    for (size_t i = 0; i < samples->size(); ++i) {
        float &s = (*samples)[i];
        if (isnan(s)) {
            ++count.nan;
        } else if (isinf(s)) {
            ++count.infinite;
        } else {
            continue;
        }
        // The sample before is finite already: the scan goes forwards.
        s = i >= step ? (*samples)[i - step] : 0.0f;
    }
    return count;
}

std::string describe_non_finite(const NonFiniteCount &count) {
    std::string text;
    if (count.nan > 0) text = std::to_string(count.nan) + " NaN";
    if (count.infinite > 0) text += (text.empty() ? "" : " and ") + std::to_string(count.infinite) + " infinite";
    return text + (count.total() == 1 ? " sample" : " samples");
}

}  // namespace hushtone_runner
