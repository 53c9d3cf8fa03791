#include "host/runner/sweep.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "host/runner/plot.h"
#include "host/runner/report.h"

namespace hushtone_runner {

namespace {

// What one level's child process sends back: a plain record through a pipe.
struct SweepPoint {
    int ok;
    int roomLevel;
    uint32_t raw;
    int level;
    int fallback;
    int speakerHelper;
    int32_t speakerLevel;
    float gain;
    double inputDbfs;
    double outputDbfs;
    long long medianNs;
    char message[512];  // the error, or the fallback's reason
};

void copy_message(const std::string &text, SweepPoint *point) {
    snprintf(point->message, sizeof(point->message), "%s", text.c_str());
}

void run_point_in_child(const Options &options, const RunInputs &base, int level, int fd) {
    SweepPoint point;
    memset(&point, 0, sizeof(point));
    point.roomLevel = level;
    RunInputs inputs = base;
    inputs.room = room_for_level(level);
    point.raw = inputs.room.raw;
    Pcm16Stereo output;
    RunResult result;
    std::string error;
    if (run_once(options, inputs, &output, &result, &error)) {
        point.ok = 1;
        point.level = result.level;
        point.fallback = result.fallback ? 1 : 0;
        point.speakerHelper = result.path == GainPath::kSpeakerHelper ? 1 : 0;
        point.speakerLevel = result.speakerLevelSent;
        point.gain = result.entry.gain;
        point.inputDbfs = result.inputDbfs;
        point.outputDbfs = result.outputDbfs;
        point.medianNs = result.stats.medianBufferNs;
        copy_message(result.fallbackReason, &point);
    } else {
        copy_message(error, &point);
    }
    if (options.verbose) {
        for (const std::string &line : result.libraryLog) fprintf(stderr, "[room level %d] %s\n", level, line.c_str());
        fflush(stderr);
    }
    const char *bytes = reinterpret_cast<const char *>(&point);
    size_t done = 0;
    while (done < sizeof(point)) {
        ssize_t n = write(fd, bytes + done, sizeof(point) - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

bool run_point(const Options &options, const RunInputs &inputs, int level, SweepPoint *point,
               std::string *error) {
    int fds[2];
    if (pipe(fds) != 0) {
        *error = std::string("cannot start a sweep run: ") + strerror(errno);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start a sweep run: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        run_point_in_child(options, inputs, level, fds[1]);
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    char *bytes = reinterpret_cast<char *>(point);
    size_t done = 0;
    while (done < sizeof(*point)) {
        ssize_t n = read(fds[0], bytes + done, sizeof(*point) - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (done != sizeof(*point)) {
        *error = "the run for room level " + std::to_string(level) + " ended without a result (" +
                 (WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status))
                                      : "exit status " + std::to_string(WEXITSTATUS(status))) +
                 ")";
        return false;
    }
    if (!point->ok) {
        *error = point->message;
        return false;
    }
    return true;
}

bool ends_with(const std::string &text, const char *suffix) {
    size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

std::string table_header() {
    return "room level  daemon raw  level  path     gain    speaker  output dBFS  change dB  cost ns\n";
}

std::string table_row(const SweepPoint &p) {
    char text[256];
    std::string change = (isinf(p.outputDbfs) || isinf(p.inputDbfs)) ? "-inf" : "";
    if (change.empty()) {
        char c[32];
        snprintf(c, sizeof(c), "%+.1f", p.outputDbfs - p.inputDbfs);
        change = c;
    }
    char gain[32] = "-", speaker[32] = "-";
    if (p.speakerHelper) {
        snprintf(speaker, sizeof(speaker), "%d", static_cast<int>(p.speakerLevel));
    } else {
        snprintf(gain, sizeof(gain), "%.4f", static_cast<double>(p.gain));
    }
    snprintf(text, sizeof(text), "%10d  %10u  %5d%s %-8s %6s  %7s  %11s  %9s  %7lld\n", p.roomLevel, p.raw,
             p.level, p.fallback ? "*" : " ", p.speakerHelper ? "helper" : "software", gain, speaker,
             format_db(p.outputDbfs).c_str(), change.c_str(), p.medianNs);
    return text;
}

}  // namespace

int run_sweep(const Options &options, const RunInputs &inputs) {
    std::vector<SweepPoint> points;
    for (int level = options.sweepFrom; level <= options.sweepTo; level += options.sweepStep) {
        SweepPoint point;
        std::string error;
        if (!run_point(options, inputs, level, &point, &error)) {
            fprintf(stderr, "hushtone: error: %s\n", error.c_str());
            return 1;
        }
        points.push_back(point);
    }
    bool anyFallback = false;
    std::string reason;
    for (const SweepPoint &p : points) {
        if (p.fallback) {
            anyFallback = true;
            reason = p.message;
        }
    }
    printf("Hushtone sweep: %s (%.2f s), input %s dBFS RMS, %s\n", inputs.ringtoneName.c_str(),
           static_cast<double>(inputs.ringtone.frames()) / kEffectRate, format_db(points[0].inputDbfs).c_str(),
           inputs.customGainTable ? ("gain table " + options.gainTable).c_str() : "built-in gain table");
    printf("%s", table_header().c_str());
    for (const SweepPoint &p : points) printf("%s", table_row(p).c_str());
    if (anyFallback) printf("* no noise estimate came; the effect fell back to level 50\n");
    fflush(stdout);
    if (anyFallback && !options.acceptFallback) {
        fprintf(stderr, "hushtone: error: the level fell back to 50: %s; no plot written "
                        "(--accept-fallback keeps it)\n", reason.c_str());
        return 3;
    }

    PlotData data;
    data.inputDbfs = points[0].inputDbfs;
    data.subtitle = inputs.ringtoneName + (points[0].speakerHelper ? ", speaker helper path" : ", software gain") +
                    (inputs.customGainTable ? ", gain table " + options.gainTable : ", built-in gain table");
    for (const SweepPoint &p : points) data.points.push_back(PlotPoint{p.roomLevel, p.outputDbfs, p.fallback != 0});
    std::string error;
    std::string svgPath = options.plot, pngPath;
    if (ends_with(svgPath, ".png")) {
        pngPath = svgPath;
        svgPath = svgPath.substr(0, svgPath.size() - 4) + ".svg";
    } else {
        pngPath = png_path_for(svgPath);
    }
    std::vector<uint8_t> png = render_png(data);
    if (!write_file_atomically(svgPath, render_svg(data), &error) ||
        !write_file_atomically(pngPath, std::string(png.begin(), png.end()), &error)) {
        fprintf(stderr, "hushtone: error: %s\n", error.c_str());
        return 1;
    }
    printf("plot: %s and %s\n", svgPath.c_str(), pngPath.c_str());
    return 0;
}

}  // namespace hushtone_runner
