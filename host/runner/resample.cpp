/*
 * Brings decoded audio to the effect's 48 kHz stereo 16-bit form. convert_to_effect_format checks
 * the input first, then widens mono to stereo, changes the rate if it differs, and rounds to 16
 * bits last. Samples stay in float until that last step, so peaks raised by the rate filter are
 * clipped only there. On failure it returns false with a message, before the output has been
 * touched.
 */
#include "host/runner/resample.h"

#include <math.h>

#include <algorithm>

#include <samplerate.h>

#include "host/runner/stop_signal.h"

namespace hushtone_runner {

namespace {

// Input that is not stereo is read as mono; the caller has already refused other channel counts.
std::vector<float> to_stereo(const FloatAudio &in) {
    if (in.channels == 2) return in.samples;
    std::vector<float> stereo(in.frames() * 2);
    for (size_t i = 0; i < in.frames(); ++i) {
        stereo[2 * i] = in.samples[i];
        stereo[2 * i + 1] = in.samples[i];
    }
    return stereo;
}

// Converted a second of input at a time, so that a stop signal can end a
// long conversion and the progress moves. The converter's own output may
// run a few frames longer or shorter than the input's length at the new
// rate (its filter's tail); the result is cut or padded with silence to
// exactly that length.
bool resample_stereo(const std::vector<float> &in, int rate, std::vector<float> *out, std::string *error,
                     RunProgress *progress) {
    double ratio = static_cast<double>(kEffectRate) / rate;
    size_t inFrames = in.size() / 2;
    const size_t wanted = converted_frames(inFrames, rate);
    // Room for the rounded-up length plus 16 spare frames for the converter's tail: 100 frames at
    // 8000 Hz give 600 + 16.
    size_t outFrames = static_cast<size_t>(ceil(inFrames * ratio)) + 16;
    out->assign(outFrames * 2, 0.0f);
    int status = 0;
    // One converter state serves all blocks, because it carries the filter's history across their
    // borders. Each way out below must delete it.
    SRC_STATE *state = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &status);
    if (state == nullptr) {
        *error = std::string("rate conversion failed: ") + src_strerror(status);
        return false;
    }
    size_t inAt = 0, outAt = 0;
    const size_t block = static_cast<size_t>(rate);
    while (status == 0) {
        if (stop_requested()) {
            *error = "the rate conversion was interrupted";
            src_delete(state);
            return false;
        }
        SRC_DATA data = {};
        size_t take = std::min(block, inFrames - inAt);
        data.data_in = in.data() + inAt * 2;
        data.input_frames = static_cast<long>(take);
        // Set once the block reaches the end of the input, which lets the converter release the
        // tail it still holds. Later rounds may offer no input and only collect that tail.
        data.end_of_input = inAt + take == inFrames ? 1 : 0;
        data.data_out = out->data() + outAt * 2;
        data.output_frames = static_cast<long>(outFrames - outAt);
        data.src_ratio = ratio;
        status = src_process(state, &data);
        // Advance by what the converter took, not by what was offered; input it left is offered
        // again in the next round.
        inAt += static_cast<size_t>(data.input_frames_used);
        outAt += static_cast<size_t>(data.output_frames_gen);
        if (progress != nullptr) progress->advance(inAt, inFrames);
        if (data.end_of_input && data.output_frames_gen == 0) break;
        if (outAt >= outFrames) break;
    }
    src_delete(state);
    if (status != 0) {
        *error = std::string("rate conversion failed: ") + src_strerror(status);
        return false;
    }
    // The frames past the converter's output are silence already.
    out->resize(wanted * 2, 0.0f);
    return true;
}

// Samples outside +-1.0 (NaN included): what the 16-bit conversion clips.
size_t samples_beyond_full_scale(const std::vector<float> &samples) {
    size_t count = 0;
    for (float v : samples) {
        // Written as a negated range check because NaN fails every comparison; testing for "below
        // or above" would miss it.
        if (!(v >= -1.0f && v <= 1.0f)) ++count;
    }
    return count;
}

}  // namespace

size_t converted_frames(size_t frames, int rate) {
    if (frames == 0 || rate <= 0) return 0;
    // Adding half the rate before dividing rounds to nearest: 100 frames at 44100 Hz are 108.8,
    // giving 109. One frame at 384000 Hz would round to 0 and is raised to 1.
    uint64_t nearest = (static_cast<uint64_t>(frames) * kEffectRate + static_cast<uint64_t>(rate) / 2) /
                       static_cast<uint64_t>(rate);
    return nearest > 0 ? static_cast<size_t>(nearest) : 1;
}

int16_t float_to_pcm16(float value) {
    // 1.0 scales to 32768, one more than 16 bits hold, and becomes 32767. The limits come before
    // the cast, which is undefined for values out of range; NaN ends as -32768.
    float scaled = roundf(value * 32768.0f);
    if (!(scaled >= -32768.0f)) return scaled > 0 ? 32767 : -32768;  // also NaN
    if (scaled > 32767.0f) return 32767;
    return static_cast<int16_t>(scaled);
}

bool convert_to_effect_format(const FloatAudio &in, const std::string &name, Pcm16Stereo *out,
                              std::string *error, size_t *clipped, RunProgress *progress) {
    if (in.channels != 1 && in.channels != 2) {
        *error = name + " has " + std::to_string(in.channels) +
                 " channels; only mono and stereo are taken (mix it down to stereo first)";
        return false;
    }
    if (in.rate < 8000 || in.rate > 384000) {
        *error = name + " has a sample rate of " + std::to_string(in.rate) +
                 " Hz; 8000 to 384000 Hz are taken";
        return false;
    }
    // Counted on the input as decoded, so a mono sample counts once and peaks added by the rate
    // conversion are not included.
    if (clipped != nullptr) *clipped = samples_beyond_full_scale(in.samples);
    std::vector<float> stereo = to_stereo(in);
    if (in.rate != kEffectRate) {
        std::vector<float> converted;
        if (!resample_stereo(stereo, in.rate, &converted, error, progress)) {
            *error = name + ": " + *error;
            return false;
        }
        stereo.swap(converted);
    }
    out->samples.resize(stereo.size());
    for (size_t i = 0; i < stereo.size(); ++i) out->samples[i] = float_to_pcm16(stereo[i]);
    return true;
}

}  // namespace hushtone_runner
