/*
 * Turns the outcome of one finished run into a plain-text report, returned as a single string.
 * format_report appends labelled rows in a fixed order, then the optional dump and logs; the small
 * helpers above it each word one value. It only reads its arguments, so the run must be complete
 * and its measurements filled in beforehand. Silence arrives as minus infinity, and the formatting
 * helpers turn it into words instead of numbers.
 */
#include "host/runner/report.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include "host/runner/level_changes.h"
#include "noise/noise_level.h"

namespace hushtone_runner {

namespace {

std::string printf_string(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Text past 1023 bytes is cut, and row() goes through here too. Output of unbounded length, such
// as the dump and the logs, is therefore appended to the report directly.
std::string printf_string(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// The label is padded to ten columns, so values line up, also on continuation rows whose label is
// empty.
std::string row(const char *label, const std::string &value) {
    return printf_string("  %-10s %s\n", label, value.c_str());
}

// The upper 16 bits are the major number and the lower 16 the minor: 0x00030001 gives "3.1".
std::string version(uint32_t v) { return std::to_string(v >> 16) + "." + std::to_string(v & 0xFFFF); }

std::string gain_text(const RunResult &r) {
    if (r.path == GainPath::kSpeakerHelper) {
        return printf_string("speaker level %d from the table entry for level %d (samples left as they are)",
                             r.speakerLevelSent, r.level);
    }
    // The table gain is a linear factor: 0.5 gives about -6.0 dB. A gain of zero has no logarithm,
    // so it is set to minus infinity, which format_db prints as "-inf".
    double db = r.entry.gain > 0 ? 20.0 * log10(r.entry.gain) : -INFINITY;
    return printf_string("%.4f (%s dB), the table entry for level %d", static_cast<double>(r.entry.gain),
                         format_db(db).c_str(), r.level);
}

// Which samples the effect took, and how that came about.
std::string samples_text(const Options &options, const RunResult &r) {
    const bool isFloat = r.stats.sampleFormat == AUDIO_FORMAT_PCM_FLOAT;
    const char *format = isFloat ? "32-bit float" : "16-bit PCM";
    if (options.sampleFormat != SampleFormatChoice::kAuto) {
        return printf_string("%s (format %s asked for)", format,
                             sample_format_choice_name(options.sampleFormat));
    }
    // With the automatic choice float is offered first, so ending up with 16-bit means that float
    // was refused, and floatRefusal holds the status to show.
    if (isFloat) return printf_string("%s (offered first, as the audio server does)", format);
    return printf_string("%s (float offered first and refused with status %d)", format,
                         static_cast<int>(r.stats.floatRefusal));
}

// Every line of `text` indented by two blanks.
std::string indented(const std::string &text) {
    // A last line without a newline gets one, and a final newline adds no blank line: "a\nb" and
    // "a\nb\n" both become two indented lines. Empty text gives nothing.
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out += "  " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

// " (-6.0 dB)", or nothing when either end is silence.
std::string change_text(double from, double to, const char *unit) {
    // The difference would be infinite, or NaN when both ends are silent, so no change is printed.
    if (isinf(from) || isinf(to)) return "";
    return printf_string(" (%+.1f %s)", to - from, unit);
}

}  // namespace

std::string format_lufs(double lufs) {
    if (isinf(lufs) && lufs < 0) return "-inf LUFS (silent or under 0.4 s)";
    return printf_string("%.1f LUFS", lufs);
}

std::string format_db(double db) {
    if (isinf(db) && db < 0) return "-inf";
    return printf_string("%.1f", db);
}

std::string format_report(const Options &options, const RunInputs &inputs, const RunResult &r,
                          const std::string &outputPath) {
    std::string out = "Hushtone run\n";
    out += row("library", r.libraryPath + " (" + r.libraryName + ", " + r.libraryImplementor + ", API " +
                              version(r.libraryVersion) + ")");
    out += row("effect", r.effectName + " (" + r.effectImplementor + "), control API " + version(r.controlVersion));
    out += row("ringtone", printf_string("%s, %.2f s", inputs.ringtoneName.c_str(),
                                         static_cast<double>(inputs.ringtone.frames()) / kEffectRate));
    // With a daemon socket given, the level comes from that daemon, so the room description of the
    // inputs does not apply.
    out += row("room", options.daemonSocket.empty() ? inputs.room.description : "measured by the running daemon");
    out += row("daemon", r.daemonDescription);
    out += row("samples", samples_text(options, r));
    if (r.fallback) {
        out += row("level", printf_string("%d (fallback: %s)", HUSHTONE_DEFAULT_LEVEL, r.fallbackReason.c_str()));
    } else {
        // A negative rawLogged means that no raw value is known, and the row then leaves it out.
        std::string raw = r.rawLogged >= 0 ? printf_string(", raw %d", r.rawLogged) : "";
        out += row("level", printf_string("%d received%s; first buffer done %.1f ms after enable", r.level,
                                          raw.c_str(), r.stats.enableToFirstBufferNs / 1e6));
    }
    std::string path = r.path == GainPath::kSpeakerHelper ? "speaker helper (ringtone mode)" : "software gain";
    if (r.latencySent) path += printf_string("; the helper was told an audio latency of %d ms", r.latencyMs);
    out += row("path", path);
    // This one list feeds the remark on the gain row, the count on the following row and the
    // changes rows, so the three agree.
    const std::vector<LevelChange> changes = level_changes(r, inputs.gainTable);
    std::string gain = gain_text(r);
    // gain_text describes r.level only, which is where the ring began; the remark keeps it from
    // being read as the gain of the whole ring.
    if (changes.size() > 1) gain += " (the ring's first level; the changes below)";
    out += row("gain", gain);
    if (options.followMs > 0) {
        out += row("following", printf_string("the room every %d ms of the ring's audio: %u new estimates followed, "
                                              "%zu level%s",
                                              options.followMs, r.estimatesFollowed, changes.size(),
                                              changes.size() == 1 ? "" : "s"));
    }
    // While following, even a single level is listed, to show that nothing changed; otherwise the
    // list appears only when there is more than one.
    if (changes.size() > 1 || options.followMs > 0) {
        for (size_t i = 0; i < changes.size(); ++i) {
            out += row(i == 0 ? "changes" : "", format_level_change(changes[i]));
        }
    }
    out += row("loudness", "input " + format_lufs(r.inputLufs) + ", output " + format_lufs(r.outputLufs) +
                               change_text(r.inputLufs, r.outputLufs, "LU"));
    out += row("RMS", "input " + format_db(r.inputDbfs) + " dBFS, output " + format_db(r.outputDbfs) + " dBFS" +
                          change_text(r.inputDbfs, r.outputDbfs, "dB"));
    // The median's count leaves out the first buffer, since its time includes the wait for the
    // level: 100 buffers are reported as a median of 99. The check for zero keeps the unsigned
    // subtraction from wrapping.
    out += row("cost", printf_string("%lld ns per %d-frame buffer (median of %zu; slowest %lld ns; the first, "
                                     "which waits for the level, %.1f ms)",
                                     static_cast<long long>(r.stats.medianBufferNs), r.bufferFrames,
                                     r.stats.buffers > 0 ? r.stats.buffers - 1 : 0,
                                     static_cast<long long>(r.stats.maxBufferNs), r.stats.firstBufferNs / 1e6));
    if (!outputPath.empty()) out += row("output", outputPath);
    if (options.dump) out += "effect dump (EFFECT_CMD_DUMP after the last buffer):\n" + indented(r.effectDump);
    if (options.verbose) {
        out += "library log:\n";
        for (const std::string &line : r.libraryLog) out += "  " + line + "\n";
        if (!r.daemonLog.empty()) out += "simulator log:\n" + indented(r.daemonLog);
    }
    return out;
}

}  // namespace hushtone_runner
