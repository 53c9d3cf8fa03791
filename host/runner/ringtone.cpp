#include "host/runner/ringtone.h"

#include <math.h>

#include "host/runner/resample.h"

namespace hushtone_runner {

namespace {

struct Note {
    double hz;       // 0 is a rest
    double seconds;
};

// Two alternating tones (E6 and B5) in a ring-ring pattern, then a short
// answering phrase, played twice.
const Note kMelody[] = {
    {1318.5, 0.10}, {987.8, 0.10}, {1318.5, 0.10}, {987.8, 0.10}, {1318.5, 0.10}, {987.8, 0.10},
    {0, 0.20},
    {1318.5, 0.10}, {987.8, 0.10}, {1318.5, 0.10}, {987.8, 0.10}, {1318.5, 0.10}, {987.8, 0.10},
    {0, 0.25},
    {987.8, 0.18}, {1318.5, 0.18}, {1174.7, 0.18}, {987.8, 0.36},
    {0, 0.30},
};

constexpr double kPeak = 0.5;  // about -6 dBFS

void add_note(const Note &note, std::vector<float> *mono) {
    size_t count = static_cast<size_t>(note.seconds * kEffectRate);
    for (size_t i = 0; i < count; ++i) {
        double t = static_cast<double>(i) / kEffectRate;
        double value = 0.0;
        if (note.hz > 0) {
            // Soft attack and exponential decay, a touch of the octave for warmth.
            double attack = t < 0.005 ? t / 0.005 : 1.0;
            double release = (note.seconds - t) < 0.01 ? (note.seconds - t) / 0.01 : 1.0;
            double envelope = attack * release * exp(-3.0 * t);
            double phase = 2.0 * M_PI * note.hz * t;
            value = kPeak * envelope * (0.85 * sin(phase) + 0.15 * sin(2.0 * phase));
        }
        mono->push_back(static_cast<float>(value));
    }
}

}  // namespace

Pcm16Stereo builtin_ringtone() {
    std::vector<float> mono;
    for (int repeat = 0; repeat < 2; ++repeat) {
        for (const Note &note : kMelody) add_note(note, &mono);
    }
    Pcm16Stereo out;
    out.samples.resize(mono.size() * 2);
    for (size_t i = 0; i < mono.size(); ++i) {
        int16_t s = float_to_pcm16(mono[i]);
        out.samples[2 * i] = s;
        out.samples[2 * i + 1] = s;
    }
    return out;
}

const char *builtin_ringtone_name() { return "built-in two-tone melody"; }

}  // namespace hushtone_runner
