/*
 * Puts a ringtone through the effect library once and works out, from the library's own log lines
 * and the helper stub's counters, what the effect did. prepare_inputs comes first and settles the
 * gain table, the ringtone and the room; run_once then loads the library, starts the simulator or
 * takes the named daemon, enables the effect and fills a RunResult. While the ring plays,
 * RingWatch stands around each buffer: it passes time and output to the simulator through
 * RingReports and keeps per-buffer levels and gains. The log, the stub's counters and the
 * redirected socket path are state of the whole process, so run_once has to set or clear them
 * before it enables the effect.
 */
#include "host/runner/run.h"

#include <algorithm>

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/kivra/kivra_stub.h"
#include "host/log/hostlog.h"
#include "host/log/hostlog_lines.h"
#include "host/runner/daemon.h"
#include "host/runner/loaded_files.h"
#include "host/runner/loudness.h"
#include "host/runner/monotonic_clock.h"
#include "host/runner/non_finite.h"
#include "host/runner/resample.h"
#include "host/runner/ringtone.h"
#include "host/runner/wav_io.h"
#include "host/testsupport/connect_redirect.h"
#include "noise/noise_level.h"

namespace hushtone_runner {

namespace {

// read_level_from_log skips lines under other tags, so text from elsewhere in the process cannot
// be taken for an estimate.
constexpr const char *kEffectTag = "EffectHushtone";
constexpr int kFallbackLevel = HUSHTONE_DEFAULT_LEVEL;
// A room recording shorter than this gets a warning.
constexpr double kShortestRoomSeconds = 0.1;

using LogLine = hostlog::Line;

// The priority indexes the letters directly: 4 gives "I", so the line reads "I/tag: text". 0 and 1
// land on the two question marks, and anything outside 0..8 is caught before the lookup.
std::string format_line(const LogLine &line) {
    static const char kLetters[] = "??VDIWEFS";
    char letter = line.priority >= 0 && line.priority <= 8 ? kLetters[line.priority] : '?';
    return std::string(1, letter) + "/" + line.tag + ": " + line.text;
}

// A text shorter than the prefix compares unequal, so no length check is needed first.
bool starts_with(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Works out from the library's log lines which level it applied and whether
// it had to fall back to the default.
void read_level_from_log(const std::vector<LogLine> &lines, RunResult *result) {
    // Both flags are kept to the end of the log, because a timeout outweighs an estimate wherever
    // the two lines stand.
    bool estimated = false, timedOut = false;
    std::string problem;
    for (const LogLine &line : lines) {
        if (line.tag != kEffectTag) continue;
        const std::string &t = line.text;
        int value = 0;
        // The ring's first level; later answers are the changes.
        if (sscanf(t.c_str(), "estimate: %d", &value) == 1 && starts_with(t, "estimate: ")) {
            // Only the first estimate sets the level. The prefix test is the stricter half of the
            // condition: to sscanf the blank before %d may match nothing, so it alone would also
            // accept "estimate:3".
            if (!estimated) result->level = value;
            estimated = true;
        } else if (t.find(", room followed: ") != std::string::npos) {
            ++result->estimatesFollowed;
        } else if (sscanf(t.c_str(), "Noise (raw): %d", &value) == 1) {
            // Raw values logged before the first estimate overwrite one another, so the one
            // nearest to that estimate stays; later ones belong to changes of the room.
            if (!estimated) result->rawLogged = value;
        } else if (t.find("timed out waiting for estimate") != std::string::npos) {
            timedOut = true;
        } else if (starts_with(t, "Error ") && t.find("connecting to HARKD") != std::string::npos) {
            // A later problem replaces an earlier one, so the reason given in the end is the last
            // one logged.
            problem = "the library could not connect to the daemon (" + t + ")";
        } else if (starts_with(t, "Error ") && t.find("requesting noise estimate") != std::string::npos) {
            problem = "the noise estimate request failed (" + t + ")";
        } else if (starts_with(t, "Error ") && t.find("noise estimate response") != std::string::npos) {
            problem = "the daemon answered with an error (" + t + ")";
            // An error answer takes back an estimate seen before it. The run then counts as a
            // fallback unless another estimate follows, and that one sets the level as if it were
            // the first.
            estimated = false;
        } else if (starts_with(t, "received DSP disconnect callback") && !estimated) {
            problem = "the daemon closed the connection before it answered";
        }
    }
    // An estimate that came after the first buffer gave up does not count: with a timeout in the
    // log the level is reported as the default even though an estimate line was read.
    if (estimated && !timedOut) return;
    result->fallback = true;
    result->level = kFallbackLevel;
    if (!problem.empty()) {
        result->fallbackReason = problem;
    } else if (timedOut) {
        // The first buffer waits for the level until this long after the
        // enable, not after its own start.
        result->fallbackReason = "no noise estimate came within " + std::to_string(HUSHTONE_LEVEL_WAIT_SECONDS) +
                                 " s of the enable, when the first buffer stops waiting for it";
    } else {
        result->fallbackReason = "the library reported no noise estimate";
    }
}

// The outputs must not be any file this process now runs from: the library
// as dlopen found it, what it needs, the runner and its own libraries.
bool outputs_off_loaded_files(const std::vector<OutputTarget> &outputs, const std::string &libraryFile,
                              std::string *error) {
    // The list can only be built once the library is loaded, since loading is what brings in the
    // library's own dependencies. run_once therefore calls this after load_effect_library and
    // before it starts a daemon.
    std::vector<InputIdentity> loaded;
    if (!libraryFile.empty()) add_input_identity("effect library", libraryFile, &loaded);
    add_loaded_files(&loaded);
    for (const OutputTarget &output : outputs) {
        if (output_is_one_of(output, loaded, error)) return false;
    }
    return true;
}

void fill_library_facts(const std::string &path, const std::string &libraryFile, const LoadedLibrary &library,
                        RunResult *result) {
    // A bare name is found by dlopen's search: say where.
    result->libraryPath = path;
    // A bare "libx.so" found in /usr/lib is shown as "libx.so (/usr/lib/libx.so)"; a path with a
    // slash already says where the file is and stays as given.
    if (path.find('/') == std::string::npos && !libraryFile.empty()) result->libraryPath += " (" + libraryFile + ")";
    // The record's strings may be null, which a std::string cannot be built from; they become
    // empty instead.
    result->libraryName = library.record->name != nullptr ? library.record->name : "";
    result->libraryImplementor = library.record->implementor != nullptr ? library.record->implementor : "";
    result->libraryVersion = library.record->version;
    result->effectName = descriptor_name(library.descriptor);
    result->effectImplementor = descriptor_implementor(library.descriptor);
    result->controlVersion = library.descriptor.apiVersion;
}

// The room (a level's raw value, or the timeline), the coupling, and the
// fault and delay, which apply to noise estimate requests only.
std::vector<std::string> simulator_args(const Options &options, const RunInputs &inputs) {
    // A room at raw value 40 with a 250 ms delay gives: --raw 40 --delay-ms 250 --fault-code
    // 0x000A.
    std::vector<std::string> args;
    if (!options.roomTimeline.empty()) {
        args.insert(args.end(), {"--room-timeline", format_room_timeline(options.roomTimeline)});
    } else {
        args.insert(args.end(), {"--raw", std::to_string(inputs.room.raw)});
    }
    if (options.coupling) {
        char db[16];
        // %g writes at most 13 characters for a double (as in -1.23457e-308), so 16 bytes hold it
        // with its terminator.
        snprintf(db, sizeof(db), "%g", options.couplingDb);
        args.insert(args.end(), {"--coupling", db});
    }
    std::vector<std::string> fault;
    if (!options.daemonFault.empty()) fault.insert(fault.end(), {"--fault", options.daemonFault});
    // A negative delay means none was asked for; 0 is a delay given and is still passed on.
    if (options.daemonDelayMs >= 0) fault.insert(fault.end(), {"--delay-ms", std::to_string(options.daemonDelayMs)});
    // The code goes along with a fault or a delay and is left out when neither is given, so a
    // plain run leaves the simulator's arguments at the room and the coupling.
    if (!fault.empty()) fault.insert(fault.end(), {"--fault-code", "0x000A"});
    args.insert(args.end(), fault.begin(), fault.end());
    return args;
}

// The simulator's ring control socket, when it has one: the ring's time
// and output, reported before each buffer. A simulator gone away is not the
// ring's concern: what cannot be written is dropped.
class RingReports {
public:
    ~RingReports() {
        // Also closes a socket that was created but could not connect: open leaves the descriptor
        // here when it fails.
        if (fd_ >= 0) close(fd_);
    }
    bool open(const std::string &path, std::string *error) {
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        // A path exactly as long as sun_path is refused too, because the terminating zero needs a
        // byte. The memset above provides that zero, as memcpy copies the characters alone.
        if (path.size() >= sizeof(addr.sun_path)) {
            *error = "the simulator's ring control socket path is too long: " + path;
            return false;
        }
        memcpy(addr.sun_path, path.c_str(), path.size());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
            *error = "cannot reach the simulator's ring control socket " + path + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    // Turns false again once send has given up, so RingWatch stops building lines nobody reads.
    bool active() const { return fd_ >= 0; }
    void send(const std::string &text) {
        size_t at = 0;
        while (fd_ >= 0 && at < text.size()) {
            // The socket may take part of the text, hence the loop from `at`. MSG_NOSIGNAL turns a
            // closed peer into an error return; without it SIGPIPE would by default end the whole
            // process.
            const ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Dropping the descriptor makes the loss final: later calls find fd_ at -1 and
                // return without trying, and the destructor has nothing left to close.
                close(fd_);
                fd_ = -1;
                return;
            }
            at += static_cast<size_t>(n);
        }
    }

private:
    int fd_ = -1;
};

// How long the lockstep waits for a new estimate's answer. The built-in
// simulator without a fault answers every request: the wait then only
// covers the machine's speed, which a busy machine may stretch well past a
// second. A daemon that may keep an answer back (a fault, another
// simulator, a running daemon) gets the effect's first-buffer bound; each
// plus the delay the simulator was given.
int lockstep_answer_bound_ms(const Options &options) {
    constexpr int kAlwaysAnsweredBoundMs = 30000;
    const bool answersAll =
        options.daemonFault.empty() && options.simulator.empty() && options.daemonSocket.empty();
    const int delay = options.daemonDelayMs > 0 ? options.daemonDelayMs : 0;
    return (answersAll ? kAlwaysAnsweredBoundMs : HUSHTONE_LEVEL_WAIT_SECONDS * 1000) + delay;
}

// Watches the ring buffer by buffer: reports its time and output to the
// simulator, keeps the level, gain and speaker level of each buffer, and,
// when the ring follows the room and is not paced at real time, waits after
// a buffer that asks for a new estimate until its answer is handed over
// (so the ring's time, not the machine's speed, says when a level changes).
class RingWatch : public RingObserver {
public:
    // Both pointers are borrowed: the reports and the result must outlive the ring.
    RingWatch(const Options &options, RingReports *reports, RunResult *result)
        : reports_(reports), result_(result) {
        lockstep_ = options.followMs > 0 && !options.realtime;
        // Frames of ring time between two estimate requests. It is multiplied before it is
        // divided, so a period that is no whole number of seconds keeps its fraction; the value is
        // used only in lockstep.
        every_ = static_cast<uint64_t>(options.followMs) * kEffectRate / 1000;
        answerBoundMs_ = lockstep_answer_bound_ms(options);
    }

    void created(const void *session) override {
        char text[64];
        // The session pointer is part of the text, so an answer handed to another session does not
        // match. The wording must equal the library's log line exactly, or every lockstep wait
        // would run to its bound.
        snprintf(text, sizeof(text), "dsp_noise_est_cb: session %p, estimate received", session);
        receivedLine_ = text;
    }

    void before_buffer(size_t, uint64_t endFrames) override {
        if (reports_->active()) {
            std::string lines;
            // The output of a buffer is known only after it, so it is reported ahead of the next
            // one: nothing precedes the first buffer, and the last buffer's output is not sent.
            if (lastFrames_ > 0) lines += sim_ring_out_line(lastFrames_, lastMeanSquare_);
            lines += sim_ring_at_line(endFrames);
            reports_->send(lines);
        }
        // Taken before the buffer runs, so an answer that arrives while it is being processed
        // already counts and wait_for_answer returns at once.
        receivedBefore_ = count_received();
        helperCallsBefore_ = kivra_stub_count(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL);
    }

    void after_buffer(size_t, const int16_t *in, const int16_t *out, size_t frames, int32_t level) override {
        // The samples are interleaved stereo, hence 2 * frames. outIn / inIn is the single factor
        // that best maps input to output in the least-squares sense: an output at half the input
        // gives 0.5, and rounding noise unrelated to the input largely averages out.
        double inIn = 0, outIn = 0, outOut = 0;
        for (size_t i = 0; i < 2 * frames; ++i) {
            inIn += static_cast<double>(in[i]) * in[i];
            outIn += static_cast<double>(out[i]) * in[i];
            outOut += static_cast<double>(out[i]) * out[i];
        }
        lastFrames_ = frames;
        // Mean square per sample with full scale at 1.0, so it does not depend on the buffer's
        // length.
        lastMeanSquare_ = outOut / (2.0 * static_cast<double>(frames) * 32768.0 * 32768.0);
        // True when the helper was told a level during this very buffer. The gain is then left as
        // NaN and the level sent is recorded in its place.
        const bool helper = kivra_stub_count(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL) > helperCallsBefore_;
        // A gain shows only where the input is more than a few steps of
        // noise, and only where the samples carry it.
        const double kAudible = 2.0 * static_cast<double>(frames) * 16.0 * 16.0;
        result_->bufferGains.push_back(!helper && inIn > kAudible ? static_cast<float>(outIn / inIn) : NAN);
        result_->bufferSpeakerLevels.push_back(helper ? kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL)
                                                      : -1);
        result_->bufferLevels.push_back(level);
        if (!lockstep_) return;
        counted_ += frames;
        if (counted_ < every_) return;
        // The remainder carries over, so requests keep their average spacing. With a period of
        // 1000 frames and buffers of 480, the count goes 480, 960, 1440: the third buffer waits
        // and 440 is kept.
        counted_ -= every_;
        // A buffer longer than several periods waits once, not once per period: 2500 frames at a
        // period of 1000 leave 1500, which is dropped to 0.
        if (counted_ >= every_) counted_ = 0;
        wait_for_answer();
    }

private:
    // The lines telling of an answer handed to this ring, so far.
    size_t count_received() {
        const size_t kept = hostlog_count();
        char tag[64], text[1024];
        for (; scanned_ < kept; ++scanned_) {
            if (hostlog_get(scanned_, nullptr, tag, sizeof(tag), text, sizeof(text)) != 0) break;
            if (receivedLine_ == text) ++received_;
        }
        return received_;
    }
    // Until one more answer has reached the ring, or no answer came in time
    // (a daemon that stays silent: the ring then keeps its level).
    void wait_for_answer() {
        const int64_t deadline = monotonic_ms() + answerBoundMs_;
        // The count is compared with the one from before the buffer rather than with a fresh one,
        // which would miss an answer that had already come.
        while (count_received() <= receivedBefore_) {
            const int64_t left = deadline - monotonic_ms();
            if (left <= 0) return;
            // Sleeps until the log grows past what was read. Any line can end the sleep, so the
            // loop counts again and goes on with the time left of the same deadline.
            hostlog_wait_count(scanned_ + 1, static_cast<int>(left));
        }
    }

    RingReports *reports_;
    RunResult *result_;
    bool lockstep_ = false;
    uint64_t every_ = 0;
    uint64_t counted_ = 0;
    int answerBoundMs_ = 0;
    std::string receivedLine_;
    size_t scanned_ = 0, received_ = 0, receivedBefore_ = 0;
    uint64_t helperCallsBefore_ = 0;
    // Size and mean square of the previous buffer's output, held for before_buffer to send; 0
    // frames means no buffer has run yet.
    uint64_t lastFrames_ = 0;
    double lastMeanSquare_ = 0;
};

}  // namespace

Room room_for_level(int level) {
    Room room;
    room.raw = raw_for_level(level);
    // The expectation is derived from the raw value the simulator will report, not copied from the
    // level asked for, so it follows the same mapping as a recorded room.
    room.expectedLevel = level_for_raw(room.raw);
    room.description = "level " + std::to_string(level) + " (daemon raw value " + std::to_string(room.raw) + ")";
    return room;
}

// The timeline must not be empty, as its first step is read unconditionally. The raw value and the
// expected level are those of the ring's start; later steps appear only in the timeline and the
// description.
Room room_for_timeline(const std::vector<SimRoomStep> &timeline) {
    Room room = room_for_level(timeline.front().level);
    room.timeline = timeline;
    room.description = "timeline";
    for (size_t i = 0; i < timeline.size(); ++i) {
        char step[48];
        // Steps of level 2 at 0 s and level 4 at 5 s read "timeline 0 s: level 2, 5 s: level 4 (by
        // the ring's audio time)".
        snprintf(step, sizeof(step), "%s %g s: level %d", i == 0 ? "" : ",", timeline[i].seconds,
                 timeline[i].level);
        room.description += step;
    }
    room.description += " (by the ring's audio time)";
    return room;
}

bool prepare_inputs(const Options &options, RunInputs *inputs, std::vector<std::string> *warnings,
                    RunProgress *progress, std::string *error) {
    if (!options.gainTable.empty()) {
        progress->phase("reading the gain table " + options.gainTable);
        if (!load_gain_table(options.gainTable, &inputs->gainTable, error)) return false;
        inputs->customGainTable = true;
    } else {
        inputs->gainTable = default_gain_table();
    }
    if (!options.ringtone.empty()) {
        progress->phase("reading the ringtone " + options.ringtone);
        FloatAudio audio;
        if (!read_audio_file(options.ringtone, "ringtone", &audio, error, warnings, progress)) return false;
        // Before clipping and rate conversion, which would turn them into
        // full-scale clicks or spread them.
        NonFiniteCount notSound = hold_over_non_finite(&audio.samples, audio.channels);
        std::string notSoundNote;
        if (notSound.total() > 0) {
            notSoundNote = "; " + describe_non_finite(notSound) + " played as the sample before";
            warnings->push_back("ringtone " + options.ringtone + " holds " + describe_non_finite(notSound) +
                                " (of " + std::to_string(audio.samples.size()) +
                                "); each is played as the sample before it in its channel");
        }
        // Clipping is reported but does not fail the run; the warning sets it against the sample
        // count of the file as read, before any rate conversion.
        size_t clipped = 0;
        if (audio.rate != kEffectRate) {
            progress->phase("converting the ringtone from " + std::to_string(audio.rate) + " Hz to " +
                            std::to_string(kEffectRate) + " Hz");
        }
        if (!convert_to_effect_format(audio, "ringtone " + options.ringtone, &inputs->ringtone, error, &clipped,
                                      progress)) {
            return false;
        }
        if (clipped > 0) {
            warnings->push_back("ringtone " + options.ringtone + ": " + std::to_string(clipped) + " of its " +
                                std::to_string(audio.samples.size()) +
                                " samples lie beyond full scale (+-1.0) and are clipped");
        }
        char facts[96];
        snprintf(facts, sizeof(facts), " (%d Hz, %s", audio.rate, audio.channels == 1 ? "mono" : "stereo");
        inputs->ringtoneName = options.ringtone + facts + notSoundNote + ")";
    } else {
        inputs->ringtone = builtin_ringtone();
        inputs->ringtoneName = builtin_ringtone_name();
    }
    if (options.ringSeconds > 0) {
        const size_t once = inputs->ringtone.samples.size();
        // Counted in samples, two per frame. The cast cuts to whole frames before the doubling, so
        // the ring never ends between left and right.
        const size_t wanted = static_cast<size_t>(options.ringSeconds * kEffectRate) * 2;
        // An empty ringtone stays empty whatever length is wanted; repeating it would never reach
        // that length.
        if (once > 0 && wanted < once) {
            inputs->ringtone.samples.resize(wanted);
            char cut[64];
            snprintf(cut, sizeof(cut), ", %.2f s, played for", static_cast<double>(once / 2) / kEffectRate);
            inputs->ringtoneName += cut;
        } else if (once > 0 && wanted > once) {
            inputs->ringtone.samples.reserve(wanted);
            while (inputs->ringtone.samples.size() < wanted) {
                // Copies come from the first `once` samples, the last one cut to fit: with 1000
                // samples and 2500 wanted, the loop adds 1000 and then 500.
                const size_t take = std::min(once, wanted - inputs->ringtone.samples.size());
                inputs->ringtone.samples.insert(inputs->ringtone.samples.end(), inputs->ringtone.samples.begin(),
                                                inputs->ringtone.samples.begin() + static_cast<std::ptrdiff_t>(take));
            }
            char repeated[64];
            snprintf(repeated, sizeof(repeated), ", %.2f s, repeated", static_cast<double>(once / 2) / kEffectRate);
            inputs->ringtoneName += repeated;
        }
    }
    progress->phase("measuring the ringtone's loudness");
    // Measured after cutting or repeating, so the figures describe the ring as it is played and
    // compare directly with the output's.
    inputs->inputDbfs = rms_dbfs(inputs->ringtone.samples);
    inputs->inputLufs = integrated_lufs(inputs->ringtone.samples);
    if (!options.roomNoise.empty()) {
        progress->phase("reading the room recording " + options.roomNoise);
        FloatAudio noise;
        if (!read_audio_file(options.roomNoise, "room recording", &noise, error, warnings, progress)) return false;
        // A level needs some time of the room to measure; one sample, or a
        // few milliseconds, says little about its noise.
        double seconds = static_cast<double>(noise.frames()) / noise.rate;
        if (seconds < kShortestRoomSeconds) {
            char text[160];
            snprintf(text, sizeof(text), "lasts only %.2f ms (%zu %s); a level measured over less than %.1f s says "
                     "little about a room's noise", seconds * 1000.0, noise.frames(),
                     noise.frames() == 1 ? "frame" : "frames", kShortestRoomSeconds);
            warnings->push_back("room recording " + options.roomNoise + " " + text);
        }
        // Has to come before the RMS below, which a single NaN or infinity would make meaningless.
        // Silence will do here, where the ringtone holds the sample before, because the recording
        // is measured and not played.
        NonFiniteCount notSound = silence_non_finite(&noise.samples);
        if (notSound.total() > 0) {
            warnings->push_back("room recording " + options.roomNoise + " holds " + describe_non_finite(notSound) +
                                " (of " + std::to_string(noise.samples.size()) +
                                "); they are taken as silence in its level");
        }
        Room &room = inputs->room;
        room.fromRecording = true;
        room.recordingDbfs = rms_dbfs(noise.samples);
        room.raw = raw_for_noise_dbfs(room.recordingDbfs);
        room.expectedLevel = level_for_raw(room.raw);
        char text[512];
        snprintf(text, sizeof(text), "recording %s, %.1f dBFS RMS -> daemon raw value %u (level %d)",
                 options.roomNoise.c_str(), room.recordingDbfs, room.raw, room.expectedLevel);
        room.description = text;
        if (notSound.total() > 0) room.description += " (" + describe_non_finite(notSound) + " taken as silence)";
    } else if (!options.roomTimeline.empty()) {
        inputs->room = room_for_timeline(options.roomTimeline);
    } else {
        inputs->room = room_for_level(options.roomLevel);
    }
    return true;
}

namespace {

// Called ahead of each buffer with its index. Buffer 0 is the one that waits for the level and
// gets a phase of its own; "processing" starts at buffer 1, and progress is counted from there.
void report_buffer(void *user, size_t buffer, size_t buffers) {
    RunProgress *progress = static_cast<RunProgress *>(user);
    if (buffer == 0) {
        progress->phase("waiting for the noise level");
    } else {
        if (buffer == 1) progress->phase("processing");
        progress->advance(buffer, buffers);
    }
}

}  // namespace

bool run_once(const Options &options, const RunInputs &inputs, const std::string &privateFolder,
              RunProgress *progress, Pcm16Stereo *output, RunResult *result, std::string *error) {
    // The library's log goes to memory only; the report shows it on request.
    hostlog_set_echo(0);
    result->inputDbfs = inputs.inputDbfs;
    result->inputLufs = inputs.inputLufs;
    result->roomRaw = inputs.room.raw;
    // The library first: nothing in it runs before an instance is enabled,
    // and a library that cannot be used needs no daemon.
    std::string path = options.library.empty() ? default_library_path() : options.library;
    progress->phase("loading the effect library");
    LoadedLibrary library;
    if (!load_effect_library(path, &library, error)) return false;
    std::string libraryFile = loaded_object_path(library.handle);
    // Checked while nothing has been started yet, so a refusal has no daemon to stop.
    if (!outputs_off_loaded_files(inputs.outputs, libraryFile, error)) return false;
    fill_library_facts(path, libraryFile, library, result);

    SimulatedDaemon daemon;
    if (options.daemonSocket.empty()) {
        progress->phase("starting the daemon simulator");
        std::string simulator = options.simulator.empty() ? default_simulator_path() : options.simulator;
        if (!daemon.start(simulator, privateFolder, simulator_args(options, inputs), options.verbose, error)) {
            return false;
        }
        // The path must be in place before run_effect, because the library connects once an
        // instance is enabled.
        connect_redirect_set_path(daemon.socket_path().c_str());
        result->daemonDescription = "harkd-sim on a private socket (" + daemon.socket_path() + ")";
        if (!options.daemonFault.empty()) result->daemonDescription += ", noise answers with fault " + options.daemonFault;
        if (options.daemonDelayMs >= 0) {
            result->daemonDescription += ", noise answers held back " + std::to_string(options.daemonDelayMs) + " ms";
        }
        if (options.coupling) {
            char text[96];
            snprintf(text, sizeof(text), ", hearing the ring (coupling %g dB)", options.couplingDb);
            result->daemonDescription += text;
        }
    } else {
        connect_redirect_set_path(options.daemonSocket.c_str());
        result->daemonDescription = "running daemon at " + options.daemonSocket;
    }

    RingReports reports;
    // Only a simulator started here, and only with a coupling or a timeline, has use for the
    // ring's time and output. In other runs the reports stay closed and RingWatch sends nothing.
    if (options.daemonSocket.empty() && (options.coupling || !options.roomTimeline.empty()) &&
        !reports.open(sim_ring_control_path(daemon.socket_path()), error)) {
        daemon.stop();
        return false;
    }
    // Declared in this scope because the settings keep only its address; it has to live until
    // run_effect returns.
    RingWatch watch(options, &reports, result);

    EffectSettings settings;
    settings.observer = &watch;
    settings.followGiven = options.followGiven;
    settings.followMs = options.followMs;
    settings.realtime = options.realtime;
    settings.gainTable = inputs.gainTable;
    settings.forceSoftwareGain = options.forceSoftwareGain;
    settings.latencyGiven = options.latencyGiven;
    settings.latencyMs = options.latencyMs;
    settings.bufferFrames = options.bufferFrames;
    settings.sampleFormat = options.sampleFormat;
    settings.beforeBuffer = report_buffer;
    settings.hookUser = progress;
    if (options.dump) settings.dumpFolder = privateFolder;
    result->bufferFrames = options.bufferFrames;

    // Counters and log are cleared as late as possible, so that what is read after the ring comes
    // from this ring alone. Lines logged while the library was loading are dropped by this too.
    kivra_stub_reset();
    kivra_stub_set_ringtone_mode(options.speakerHelper ? 1 : 0);
    hostlog_clear();
    progress->phase("enabling the effect");
    // The outcome is held back until the connection is closed, the simulator stopped and the logs
    // collected, so a failed run also leaves its logs in the result and no simulator behind.
    bool ran = run_effect(library, settings, inputs.ringtone, output, &result->stats, &result->effectDump, error);
    close_daemon_connection(library);
    if (options.verbose) result->daemonLog = daemon.log_text();
    // Also reached when a running daemon was named and nothing was started here, so stop must put
    // up with a daemon that never ran.
    daemon.stop();
    std::vector<LogLine> lines = hostlog::kept_lines();
    for (const LogLine &line : lines) result->libraryLog.push_back(format_line(line));
    if (!ran) return false;

    read_level_from_log(lines, result);
    // The path is judged by what happened, not by the options: one call to the helper is enough.
    // The level reported is the last one sent, which differs from the first when the ring followed
    // the room.
    if (kivra_stub_count(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL) > 0) {
        result->path = GainPath::kSpeakerHelper;
        result->speakerLevelSent = kivra_stub_last_argument(KIVRA_STUB_SET_RINGTONE_MODE_LEVEL);
    } else {
        result->path = GainPath::kSoftware;
    }
    // Marked as sent only when the latency was both given and seen by the helper; otherwise
    // latencySent stays false.
    if (options.latencyGiven && kivra_stub_count(KIVRA_STUB_SET_AUDIO_LATENCY) > 0) {
        result->latencySent = true;
        result->latencyMs = kivra_stub_last_argument(KIVRA_STUB_SET_AUDIO_LATENCY);
    }
    // The level comes from a log line and could be any number, so it is checked before the lookup;
    // outside the table's range the entry stays {0, 0}.
    if (result->level >= kMinLevel && result->level <= kMaxLevel) result->entry = inputs.gainTable.at(result->level);
    progress->phase("measuring the output's loudness");
    result->outputDbfs = rms_dbfs(output->samples);
    result->outputLufs = integrated_lufs(output->samples);
    return true;
}

}  // namespace hushtone_runner
