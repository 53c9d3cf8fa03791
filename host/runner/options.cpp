/*
 * Turns the runner's arguments into an Options, or into a one-line error. One table of options
 * feeds both the usage text and the parser, and the limits in its help are the constants the
 * checks use. parse_options has the arguments split by that table, passes each option to
 * take_option, which checks and stores its value, and takes a bare word as the ringtone. Only then
 * does it look at the options together: contradictions fail, while combinations without effect
 * just add a warning. Defaults that depend on what was given are filled in last.
 */
#include "host/runner/options.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <set>

#include "effect/EffectHushtone.h"
#include "host/cli/numbers.h"
#include "host/cli/options.h"
#include "host/harkd-sim/sim_faults.h"
#include "host/harkd-sim/sim_room.h"

namespace hushtone_runner {

namespace {

using hushtone_cli::Option;
using hushtone_cli::OptionValue;
using hushtone_cli::range_text;

constexpr int kMaxLatencyMs = 10000;
constexpr int kMaxBufferFrames = 65536;
constexpr int kMaxDaemonDelayMs = 60000;
constexpr int kMaxSweepStep = 30;
constexpr int kMaxRingSeconds = 3600;
// Only the texts use this number. The step a bare --sweep runs with is the initial value of
// Options::sweepStep, so the two must be changed together.
constexpr int kDefaultSweepStep = 5;

// "from 20 to 50", the room levels the options take.
std::string level_words() {
    return "from " + std::to_string(kMinLevel) + " to " + std::to_string(kMaxLevel);
}

// "20:50:5", the default sweep.
std::string default_sweep() {
    return std::to_string(kMinLevel) + ":" + std::to_string(kMaxLevel) + ":" + std::to_string(kDefaultSweepStep);
}

// The fault modes in one line, for a message.
std::string fault_modes_in_a_line() {
    std::string text;
    for (const std::string &spelling : sim_fault_spellings(true)) text += (text.empty() ? "" : ", ") + spelling;
    return text;
}

// Whether the next argument after --sweep is its range (or after
// --coupling its decibels): it starts with a digit.
bool is_sweep_range(const char *word) { return word[0] >= '0' && word[0] <= '9'; }
// A bare --coupling can be followed by the ringtone: song.wav does not start with a digit, so it
// is not taken for the decibels. An empty word is no value either, as its first character is the
// terminating zero.
bool is_coupling_value(const char *word) { return word[0] >= '0' && word[0] <= '9'; }

// The values --follow takes: 0, or the effect's range.
constexpr int kMinFollowMs = android::HUSHTONE_FOLLOW_ROOM_MIN_MS;
// The values allowed are not one interval, since 0 lies apart from the effect's range; take_option
// therefore checks the lower end on its own.
constexpr int kMaxFollowMs = android::HUSHTONE_FOLLOW_ROOM_MAX_MS;

// %g leaves out trailing zeros, so 6.0 reads as 6 where std::to_string would write 6.000000. Its
// six significant digits, with sign and exponent, fit well within the 32 bytes.
std::string number_text(double value) {
    char text[32];
    snprintf(text, sizeof(text), "%g", value);
    return text;
}

// These ids tie a row of the table to its case in take_option. Their order carries no meaning; the
// help follows the order of the rows.
enum OptionId {
    kRingtone, kRoomLevel, kRoomNoise, kOutput, kGainTable, kPrintGainTable, kSpeakerHelper,
    kForceSoftwareGain, kLatency, kBufferFrames, kFormat, kLibrary, kSimulator, kDaemonSocket, kDaemonFault,
    kDaemonDelayMs, kRoomTimeline, kFollow, kCoupling, kRealtime, kRingSeconds, kSweep, kPlot, kAcceptFallback,
    kProgress, kNoProgress, kVerbose, kDump, kHelp,
};

// In the order of the usage. A new option is a row here and a case in
// parse_options (and, for an option of the effect's configuration such as a
// sample format, its field in Options).
const std::vector<Option> &options() {
    // Built once, at the first call, because many help texts are put together at run time from the
    // limits. Change a limit at its constant and the help changes with it.
    static const std::vector<Option> table = {
        {kRingtone, "ringtone", 0, OptionValue::Required, "FILE",
         "ringtone: WAV or any format libsndfile reads,\n"
         "mono or stereo, 8000..384000 Hz; default: a\n"
         "built-in melody; also the one argument that\n"
         "is not an option"},
        {kRoomLevel, "room-level", 0, OptionValue::Required, "L",
         "room noise level " + std::to_string(kMinLevel) + " (quiet) .. " + std::to_string(kMaxLevel) +
             " (loud);\ndefault " + std::to_string(kDefaultRoomLevel)},
        {kRoomNoise, "room-noise", 0, OptionValue::Required, "FILE", "a recording of the room instead of a level"},
        {kOutput, "output", 0, OptionValue::Required, "FILE",
         "processed ringtone, 48 kHz stereo 16-bit WAV;\n"
         "default hushtone-out.wav (a FIFO or /dev/null\n"
         "is written through; - is the standard output)"},
        {kGainTable, "gain-table", 0, OptionValue::Required, "FILE", "gain table (lines: level gain speakerLevel)"},
        {kPrintGainTable, "print-gain-table", 0, OptionValue::None, "",
         "print the gain table (built-in or --gain-table)\nand exit"},
        {kSpeakerHelper, "speaker-helper", 0, OptionValue::None, "", "put the speaker helper in ringtone mode"},
        {kForceSoftwareGain, "force-software-gain", 0, OptionValue::None, "",
         "apply the gain even when the helper is in\nringtone mode"},
        {kLatency, "latency", 0, OptionValue::Required, "MS",
         "audio latency handed to the speaker helper,\n" + range_text(0, kMaxLatencyMs)},
        {kBufferFrames, "buffer-frames", 0, OptionValue::Required, "N",
         "frames per process call, " + range_text(1, kMaxBufferFrames) + "; default " +
             std::to_string(kDefaultBufferFrames)},
        {kFormat, "format", 0, OptionValue::Required, "s16|float",
         "the only sample format offered to the effect;\ndefault: float first, then 16-bit, as the\naudio server offers them"},
        {kLibrary, "library", 0, OptionValue::Required, "PATH",
         "effect library; default\n<runner dir>/../lib/libhushtone.so"},
        {kSimulator, "simulator", 0, OptionValue::Required, "PATH", "daemon simulator; default <runner dir>/harkd-sim"},
        {kDaemonSocket, "daemon-socket", 0, OptionValue::Required, "PATH",
         "use a running daemon at PATH, not the simulator"},
        {kDaemonFault, "daemon-fault", 0, OptionValue::Required, "MODE",
         hushtone_cli::wrapped_list("the simulator answers noise requests with a\nfault:", sim_fault_spellings(true))},
        {kDaemonDelayMs, "daemon-delay-ms", 0, OptionValue::Required, "N",
         "the simulator holds its noise answers back\nN ms, " + range_text(0, kMaxDaemonDelayMs)},
        {kRoomTimeline, "room-timeline", 0, OptionValue::Required, "T:L,...",
         "the room's level by the ring's time, seconds:\nlevel (0:30,8:45,15:25); the simulator\n"
         "follows the ring's audio time"},
        {kFollow, "follow", 0, OptionValue::Required, "MS",
         "follow the room: a new noise estimate every MS\nms of the ring's audio, " +
             range_text(kMinFollowMs, kMaxFollowMs) + " (0: one a ring)"},
        {kCoupling, "coupling", 0, OptionValue::Optional, "DB",
         "the simulator hears the ring: its output at X\ndBFS RMS adds a room at level X + DB (default\n" +
             number_text(kSimDefaultCouplingDb) + ", " +
             range_text(static_cast<int64_t>(kSimMinCouplingDb), static_cast<int64_t>(kSimMaxCouplingDb)) +
             ")",
         is_coupling_value},
        {kRealtime, "realtime", 0, OptionValue::None, "",
         "pace the buffers at real time, so that the\ndaemon's answers land as on a device"},
        {kRingSeconds, "ring-seconds", 0, OptionValue::Required, "S",
         "ring for S seconds, the ringtone repeated, " + range_text(1, kMaxRingSeconds) +
             "\n(default: the ringtone once; with --room-timeline\nuntil " +
             std::to_string(kTimelineTailSeconds) + " s after its last step)"},
        {kSweep, "sweep", 0, OptionValue::Optional, "FROM:TO:STEP",
         "run through room levels FROM, FROM+STEP, ...\nup to TO (" + std::to_string(kMinLevel) +
             " <= FROM <= TO <= " + std::to_string(kMaxLevel) + ", STEP " + range_text(1, kMaxSweepStep) +
             ";\ndefault " + default_sweep() + ") and print a table",
         is_sweep_range},
        {kPlot, "plot", 0, OptionValue::Required, "FILE",
         "the picture as SVG, and as PNG next to it: the\nsweep's (default hushtone-sweep.svg and .png),\n"
         "or one ring's level and gain over its time"},
        {kAcceptFallback, "accept-fallback", 0, OptionValue::None, "",
         "keep the result when no noise estimate came\n(the effect then takes level " +
             std::to_string(HUSHTONE_DEFAULT_LEVEL) + ")"},
        {kProgress, "progress", 0, OptionValue::None, "",
         "show progress on stderr even when it is not a\nterminal"},
        {kNoProgress, "no-progress", 0, OptionValue::None, "", "show no progress, not even on a terminal"},
        {kVerbose, "verbose", 'v', OptionValue::None, "",
         "also print the library's and the simulator's\nlog lines"},
        {kDump, "dump", 0, OptionValue::None, "",
         "also print the effect's own account of its\nstate (EFFECT_CMD_DUMP) after the last buffer"},
        {kHelp, "help", 'h', OptionValue::None, "", "this text"},
    };
    return table;
}

// A whole number in low..high; the message names the option and its range.
bool take_number(const std::string &text, int low, int high, int *value) {
    // Says only yes or no; the callers write the message. Neither bound may be negative: the cast
    // to an unsigned type would turn -1 into the largest 64-bit number.
    return hushtone_cli::parse_number(text, static_cast<uint64_t>(low), static_cast<uint64_t>(high), value);
}

// FROM:TO:STEP, each rule checked and named on its own.
bool parse_sweep(const std::string &text, Options *o, std::string *error) {
    std::string parts[3];
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    // Exactly two colons are wanted: 20:50 fails on the second, 20:50:5:1 on a third. The order of
    // the tests matters, because the last search starts at second + 1, which would wrap round to 0
    // if second were npos.
    if (first == std::string::npos || second == std::string::npos || text.find(':', second + 1) != std::string::npos) {
        *error = "--sweep takes FROM:TO:STEP (three whole numbers, e.g. " + std::to_string(kMinLevel) + ":" +
                 std::to_string(kMaxLevel) + ":" + std::to_string(kDefaultSweepStep) + "), not '" + text + "'";
        return false;
    }
    // For 20:50:5 the colons are at 2 and 5, so the parts are the 2 characters from 0, the 5 - 2 -
    // 1 = 2 characters from 3, and the rest from 6: 20, 50 and 5.
    parts[0] = text.substr(0, first);
    parts[1] = text.substr(first + 1, second - first - 1);
    parts[2] = text.substr(second + 1);
    const char *names[3] = {"FROM", "TO", "STEP"};
    int values[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        // FROM and TO are held to the room levels, STEP to its own range. That starts at 1, since
        // a step of 0 would never get from FROM to TO.
        const bool inRange = i < 2 ? take_number(parts[i], kMinLevel, kMaxLevel, &values[i])
                                   : take_number(parts[i], 1, kMaxSweepStep, &values[i]);
        if (!inRange) {
            *error = "--sweep " + text + ": " + names[i] + " is '" + parts[i] + "'; it must be a whole number " +
                     (i < 2 ? level_words() + " (a room level)" : "from 1 to " + std::to_string(kMaxSweepStep));
            return false;
        }
    }
    // Equal ends pass: 30:30:5 is a sweep of the single level 30.
    if (values[0] > values[1]) {
        *error = "--sweep " + text + ": FROM (" + parts[0] + ") is above TO (" + parts[1] +
                 "); the sweep goes up from FROM to TO";
        return false;
    }
    // Stored only after all three parts have passed, so a refused range never leaves half of
    // itself in the options.
    o->sweepFrom = values[0];
    o->sweepTo = values[1];
    o->sweepStep = values[2];
    return true;
}

// One option's value into the options; false with the message.
bool take_option(const hushtone_cli::GivenOption &given, Options *o, std::string *error) {
    const std::string &value = given.value;
    // Flags are simply set, while values with a range or a fixed set of words are checked here.
    // File names and paths are stored unchecked, so a missing file is not noticed at this point.
    // If an option comes twice in the list, the later value overwrites the earlier one.
    switch (given.option->id) {
        case kRingtone: o->ringtone = value; return true;
        case kRoomLevel:
            if (take_number(value, kMinLevel, kMaxLevel, &o->roomLevel)) return true;
            *error = "--room-level takes a whole number " + level_words() + ", not '" + value + "'";
            return false;
        case kRoomNoise: o->roomNoise = value; return true;
        case kOutput: o->output = value; return true;
        case kGainTable: o->gainTable = value; return true;
        case kPrintGainTable: o->printGainTable = true; return true;
        case kSpeakerHelper: o->speakerHelper = true; return true;
        case kForceSoftwareGain: o->forceSoftwareGain = true; return true;
        case kLatency:
            // latencyMs is 0 by default, so only this flag tells --latency 0 from no --latency at
            // all.
            o->latencyGiven = true;
            if (take_number(value, 0, kMaxLatencyMs, &o->latencyMs)) return true;
            *error = "--latency takes milliseconds from 0 to " + std::to_string(kMaxLatencyMs) + ", not '" + value + "'";
            return false;
        case kBufferFrames:
            if (take_number(value, 1, kMaxBufferFrames, &o->bufferFrames)) return true;
            *error = "--buffer-frames takes a frame count from 1 to " + std::to_string(kMaxBufferFrames) + ", not '" +
                     value + "'";
            return false;
        case kFormat:
            // Compares with the names that sample_format_choice_name gives, so the spellings live
            // in one place. kAuto is left out of the list: it is what stays when --format is not
            // given, not something to ask for by name.
            for (SampleFormatChoice choice : {SampleFormatChoice::kS16, SampleFormatChoice::kFloat}) {
                if (value == sample_format_choice_name(choice)) {
                    o->sampleFormat = choice;
                    return true;
                }
            }
            *error = "--format takes s16 or float, not '" + value + "'";
            return false;
        case kLibrary: o->library = value; return true;
        case kSimulator: o->simulator = value; return true;
        case kDaemonSocket: o->daemonSocket = value; return true;
        case kDaemonFault: {
            // The parse serves as a check only: mode, number and reason are dropped, and the text
            // itself is kept in daemonFault. A refusal lists the modes that exist instead of
            // passing on the reason.
            SimFaultMode mode;
            uint32_t number;
            std::string why;
            o->daemonFault = value;
            if (parse_sim_fault(value, &mode, &number, &why)) return true;
            *error = "--daemon-fault takes " + fault_modes_in_a_line() + ", not '" + value + "'";
            return false;
        }
        case kDaemonDelayMs:
            // 0 is a value of its own here, since daemonDelayMs stays at -1 when the option is not
            // given.
            if (take_number(value, 0, kMaxDaemonDelayMs, &o->daemonDelayMs)) return true;
            *error = "--daemon-delay-ms takes milliseconds from 0 to " + std::to_string(kMaxDaemonDelayMs) +
                     ", not '" + value + "'";
            return false;
        case kRoomTimeline:
            o->roomTimelineText = value;
            // On failure the parser has put its reason into error; the next statement reads that
            // reason and puts the option and its text in front, so the message must not be cleared
            // in between.
            if (parse_room_timeline(value, &o->roomTimeline, error)) return true;
            *error = "--room-timeline " + value + ": " + *error;
            return false;
        case kFollow:
            // Keeps --follow 0 apart from no --follow, as followMs is 0 in both cases.
            o->followGiven = true;
            // take_number lets through everything from 0 to the upper limit; the second test then
            // refuses 1 to kMinFollowMs - 1, which lie between off and the shortest interval.
            if (take_number(value, 0, kMaxFollowMs, &o->followMs) &&
                (o->followMs == 0 || o->followMs >= kMinFollowMs)) {
                return true;
            }
            *error = "--follow takes milliseconds of the ring's audio from " + std::to_string(kMinFollowMs) +
                     " to " + std::to_string(kMaxFollowMs) + ", or 0, not '" + value + "'";
            return false;
        case kCoupling: {
            o->coupling = true;
            // Without decibels the coupling is on and couplingDb keeps its default.
            if (!given.hasValue) return true;
            int db = 0;
            // Only whole decibels are taken, although the field is a double; hence the int in
            // between.
            if (take_number(value, static_cast<int>(kSimMinCouplingDb), static_cast<int>(kSimMaxCouplingDb), &db)) {
                o->couplingDb = db;
                return true;
            }
            *error = "--coupling takes decibels from " + number_text(kSimMinCouplingDb) + " to " +
                     number_text(kSimMaxCouplingDb) + ", not '" + value + "'";
            return false;
        }
        case kRealtime: o->realtime = true; return true;
        case kRingSeconds: {
            int seconds = 0;
            // The range starts at 1, which keeps 0 free to mean not given; parse_options relies on
            // that when it works out a length from the room timeline.
            if (take_number(value, 1, kMaxRingSeconds, &seconds)) {
                o->ringSeconds = seconds;
                return true;
            }
            *error = "--ring-seconds takes whole seconds from 1 to " + std::to_string(kMaxRingSeconds) +
                     ", not '" + value + "'";
            return false;
        }
        case kSweep:
            o->sweep = true;
            // A bare --sweep succeeds at once and runs over the range Options starts with.
            return !given.hasValue || parse_sweep(value, o, error);
        case kPlot:
            o->plot = value;
            // plot already holds a default name, so the name alone cannot show whether a picture
            // was asked for.
            o->plotGiven = true;
            return true;
        case kAcceptFallback: o->acceptFallback = true; return true;
        // This case and the next write the same field, but their order on the command line never
        // decides: parse_options refuses the two together.
        case kProgress: o->progress = ProgressChoice::kAlways; return true;
        case kNoProgress: o->progress = ProgressChoice::kNever; return true;
        case kVerbose: o->verbose = true; return true;
        case kDump: o->dump = true; return true;
        // Only a flag. The other options are still checked, so --help next to a bad value ends in
        // that value's error.
        case kHelp: o->help = true; return true;
    }
    // Each id of the table has its case above. A new row without one would end up here and be
    // accepted without doing anything.
    return true;
}

}  // namespace

// The option list comes from the table, but the exit statuses are written out by hand and must
// follow the code that exits. Those for signals are 128 plus the signal's number: SIGINT is 2,
// hence 130, and SIGTERM is 15, hence 143.
std::string usage_text() {
    return "usage: hushtone [options] [RINGTONE]\n"
           "Plays a ringtone through libhushtone.so in a simulated room and reports\n"
           "what the effect did to it.\n"
           "\n" +
           hushtone_cli::format_options(options()) +
           "\n"
           "Exit status: 0 done, 1 an error, 2 a bad command line, 3 no noise\n"
           "estimate came (the effect fell back to level " +
           std::to_string(HUSHTONE_DEFAULT_LEVEL) +
           "; nothing written without\n"
           "--accept-fallback), 130 stopped by Ctrl-C (129 SIGHUP, 131 SIGQUIT,\n"
           "143 SIGTERM; nothing written, or what a FIFO's reader already had).\n";
}

// Stops at the first error, so one message is given even if several things are wrong. The options
// may then be partly filled in and are not to be used.
bool parse_options(int argc, char **argv, Options *o, std::string *error) {
    hushtone_cli::CommandLine line;
    if (!hushtone_cli::parse_command_line(argc, argv, options(), &line, error)) return false;
    // The options given, by name, for the rules below.
    std::set<std::string> given;
    for (const hushtone_cli::GivenOption &option : line.options) {
        // The name comes from the table, not from what was typed, so -v is recorded as --verbose
        // and the rules below need only the long form.
        given.insert(std::string("--") + option.option->name);
        if (!take_option(option, o, error)) return false;
    }
    // A bare argument is the ringtone.
    for (const std::string &word : line.words) {
        // All options have been taken before the bare words, so this catches a word beside
        // --ringtone in either order, as well as a second bare word.
        if (!o->ringtone.empty()) {
            *error = "'" + word + "' would be a second ringtone besides '" + o->ringtone +
                     "'; give one, as --ringtone FILE or as the one argument that is not an option";
            return false;
        }
        o->ringtone = word;
        // Recorded as if the option had been typed, so that the warning for --print-gain-table
        // also covers a bare ringtone.
        given.insert("--ringtone");
    }
    // The rules ask what was given rather than look at the fields, because a field such as output
    // has a default and looks the same either way. The name needs its two dashes; a misspelt one
    // is just never found.
    auto has = [&](const char *name) { return given.count(name) > 0; };
    if (has("--progress") && has("--no-progress")) {
        *error = "give --progress or --no-progress, not both";
        return false;
    }
    if (has("--room-level") && has("--room-noise")) {
        *error = "give the room either as --room-level or as --room-noise, not both";
        return false;
    }
    // A level together with a recording has been refused above, so what is left here is a timeline
    // with one of them.
    if (has("--room-timeline") && (has("--room-level") || has("--room-noise"))) {
        *error = "give the room either as --room-timeline, --room-level or --room-noise, not more than one";
        return false;
    }
    // A sweep sets the room anew for each of its levels, so any other source of the room would
    // contradict it.
    if (o->sweep && (has("--room-level") || has("--room-noise") || has("--room-timeline"))) {
        *error = "--sweep runs through room levels itself; leave out --room-level, --room-noise and "
                 "--room-timeline";
        return false;
    }
    if (o->sweep && has("--output")) {
        *error = "--sweep writes no ringtone, only its table and --plot; leave out --output";
        return false;
    }
    if (o->sweep && o->dump) {
        *error = "--dump prints the effect's dump of one run; leave out --dump with --sweep";
        return false;
    }
    // A sweep counts as a source of the room too, which is why it is refused along with the three
    // room options.
    if (!o->daemonSocket.empty() &&
        (has("--room-level") || has("--room-noise") || has("--room-timeline") || o->sweep)) {
        *error = "with --daemon-socket the running daemon measures the room; leave out "
                 "--room-level, --room-noise, --room-timeline and --sweep";
        return false;
    }
    // Options that concern the ring itself, such as --follow and --realtime, are not in this list
    // and work with a running daemon as well.
    if (!o->daemonSocket.empty() &&
        (has("--daemon-fault") || has("--daemon-delay-ms") || has("--simulator") || has("--coupling"))) {
        *error = "--simulator, --daemon-fault, --daemon-delay-ms and --coupling are for the simulator; leave "
                 "them out with --daemon-socket";
        return false;
    }
    // From here on nothing fails; the run goes ahead with the warnings. The set is sorted and
    // holds each name once, so --verbose --dump is reported as --dump, then --verbose, whatever
    // the order typed. --gain-table is spared because it chooses the table to print, and --help
    // because it asks for a text of its own.
    if (o->printGainTable) {
        for (const std::string &name : given) {
            if (name != "--print-gain-table" && name != "--gain-table" && name != "--help") {
                o->warnings.push_back(name + " does nothing with --print-gain-table, which prints the table and stops");
            }
        }
    }
    // followMs is 0 both without --follow and with --follow 0, so either one brings this warning,
    // and the one for --coupling below.
    if (has("--room-timeline") && o->followMs == 0) {
        o->warnings.push_back("--room-timeline changes the room during the ring, which only a ring that "
                              "follows the room (--follow MS) hears after its first estimate");
    }
    if (o->coupling && o->followMs == 0) {
        o->warnings.push_back("--coupling adds the ring's output to the estimates taken while it sounds, "
                              "which only a ring that follows the room (--follow MS) asks for");
    }
    if (o->forceSoftwareGain && !o->speakerHelper) {
        o->warnings.push_back("--force-software-gain changes nothing without --speaker-helper: the gain is applied "
                              "in software anyway");
    }
    // Filled in after the rules, and also when a recording, a timeline, a sweep or a running
    // daemon provides the room. A level of 0 or more therefore does not show that --room-level was
    // given.
    if (o->roomLevel < 0) o->roomLevel = kDefaultRoomLevel;
    // Only when --ring-seconds was not given. For 0:30,8:45,15:25 the last step is at 15 s, so the
    // ring lasts 15 + 10 = 25 s; a step at 15.5 s would be rounded up to 16 and give 26. back()
    // stands for the latest step, so the steps have to be in order of time. Without a timeline the
    // length stays 0, the ringtone once.
    if (o->ringSeconds == 0 && !o->roomTimeline.empty()) {
        o->ringSeconds = ceil(o->roomTimeline.back().seconds) + kTimelineTailSeconds;
    }
    return true;
}

}  // namespace hushtone_runner
