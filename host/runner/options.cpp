/*
 * Turns the command line into an Options value, or into one error message for the user. A single
 * pass over the arguments splits off inline values, matches each name, checks its value and stores
 * it, while a set remembers which names appeared. Rules about combinations run only after that
 * pass, so a conflict is found whichever option comes first. The first error ends the work and may
 * leave Options partly filled, so a caller must not use it after false.
 */
#include "host/runner/options.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <set>

#include "host/cli/inline_value.h"

namespace hushtone_runner {

namespace {

// Accepts a decimal number within low..high and leaves *value alone otherwise. strtol skips
// leading blanks and takes a sign, so " 35" and "+35" pass; callers that want bare digits test
// is_whole_number first.
bool parse_int_in(const std::string &text, long low, long high, int *value) {
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // An empty text needs its own test: strtol stops at once with end already at the terminator,
    // and the result 0 would pass where low is 0. The range is checked as long, before the
    // narrowing to int.
    if (errno != 0 || text.empty() || *end != '\0' || v < low || v > high) return false;
    *value = static_cast<int>(v);
    return true;
}

// "from 20 to 50", the room levels the options take.
std::string level_words() {
    return "from " + std::to_string(kMinLevel) + " to " + std::to_string(kMaxLevel);
}

// Digits only, so signs, blanks and an empty part fail. It does not judge size: a number too big
// for long passes here and is refused by parse_int_in through errno.
bool is_whole_number(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// FROM:TO:STEP, each rule checked and named on its own.
bool parse_sweep(const std::string &text, Options *o, std::string *error) {
    std::string parts[3];
    size_t first = text.find(':');
    // Without a first colon this stays npos; searching from first + 1 would wrap round to 0 and
    // scan from the start.
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos || text.find(':', second + 1) != std::string::npos) {
        *error = "--sweep takes FROM:TO:STEP (three whole numbers, e.g. " + std::to_string(kMinLevel) + ":" +
                 std::to_string(kMaxLevel) + ":5), not '" + text + "'";
        return false;
    }
    parts[0] = text.substr(0, first);
    // For "20:50:5" the colons are at 2 and 5, so the middle part starts at 3 and is 5 - 2 - 1 = 2
    // characters long: "50".
    parts[1] = text.substr(first + 1, second - first - 1);
    parts[2] = text.substr(second + 1);
    const char *names[3] = {"FROM", "TO", "STEP"};
    int values[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        // The digit test comes first, so "+20" is refused although strtol would accept the sign.
        // FROM and TO share the room level range; STEP, at index 2, has 1 to 30, which also keeps
        // it from being 0.
        bool inRange = is_whole_number(parts[i]) &&
                       (i < 2 ? parse_int_in(parts[i], kMinLevel, kMaxLevel, &values[i])
                              : parse_int_in(parts[i], 1, 30, &values[i]));
        if (!inRange) {
            *error = "--sweep " + text + ": " + names[i] + " is '" + parts[i] + "'; it must be a whole number " +
                     (i < 2 ? level_words() + " (a room level)" : std::string("from 1 to 30"));
            return false;
        }
    }
    if (values[0] > values[1]) {
        *error = "--sweep " + text + ": FROM (" + parts[0] + ") is above TO (" + parts[1] +
                 "); the sweep goes up from FROM to TO";
        return false;
    }
    // Stored only after every part has passed, so a refused range leaves the earlier sweep values
    // in place.
    o->sweepFrom = values[0];
    o->sweepTo = values[1];
    o->sweepStep = values[2];
    return true;
}

// The simulator's fault modes, with the ranges it takes.
bool known_fault(const std::string &mode) {
    struct Fault {
        const char *name;
        int number;  // 0 none, 1 required, -1 optional
        long max;
    };
    // Each row gives the mode's name, whether it takes a number and the largest number allowed;
    // the smallest is 0. The usage text and the --daemon-fault error repeat these limits in words,
    // so a change here needs the same change there.
    static const Fault kFaults[] = {{"none", 0, 0},        {"no-answer", 0, 0},          {"status", 1, 65535},
                                    {"short", 1, 65535},   {"partial-close", -1, 65535}, {"garbage", 1, 1 << 20}};
    size_t eq = mode.find('=');
    std::string name = mode.substr(0, eq);
    for (const Fault &f : kFaults) {
        if (name != f.name) continue;
        // A bare name is fine when the number is absent or optional: "none" and "partial-close"
        // pass, "status" does not.
        if (eq == std::string::npos) return f.number <= 0;
        int value = 0;
        // With an '=', "none=3" fails because that mode takes no number, "status=" fails on its
        // empty number, and "garbage=1048576" just passes. value is only scratch space, as the
        // mode is kept as text.
        return f.number != 0 && is_whole_number(mode.substr(eq + 1)) && parse_int_in(mode.substr(eq + 1), 0, f.max, &value);
    }
    return false;
}

// Only a double dash or the two short options count, so a lone "-" or "-5" is still taken as a
// value; --room-level -5 then gets the range message rather than one about a missing value.
bool looks_like_option(const char *arg) {
    return strncmp(arg, "--", 2) == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "-v") == 0;
}

}  // namespace

// The usage text states the range, the default room level and the default
// level in words: change it with them.
static_assert(kMinLevel == 20 && kMaxLevel == 50 && kDefaultRoomLevel == 35 &&
                  HUSHTONE_DEFAULT_LEVEL == 50,
              "usage_text() states the level range in words");

// The static_assert guards the level numbers only. The other limits, such as 0..10000 for
// --latency, are written both here and in the code that checks them and have to be changed
// together.
const char *usage_text() {
    return "usage: hushtone [options]\n"
           "Plays a ringtone through libhushtone.so in a simulated room and reports\n"
           "what the effect did to it.\n"
           "\n"
           "  --ringtone FILE         ringtone: WAV or any format libsndfile reads,\n"
           "                          mono or stereo, 8000..384000 Hz; default: a\n"
           "                          built-in melody\n"
           "  --room-level L          room noise level 20 (quiet) .. 50 (loud);\n"
           "                          default 35\n"
           "  --room-noise FILE       a recording of the room instead of a level\n"
           "  --output FILE           processed ringtone, 48 kHz stereo 16-bit WAV;\n"
           "                          default hushtone-out.wav (a FIFO or /dev/null\n"
           "                          is written through)\n"
           "  --gain-table FILE       gain table (lines: level gain speakerLevel)\n"
           "  --print-gain-table      print the gain table (built-in or --gain-table)\n"
           "                          and exit\n"
           "  --speaker-helper        put the speaker helper in ringtone mode\n"
           "  --force-software-gain   apply the gain even when the helper is in\n"
           "                          ringtone mode\n"
           "  --latency MS            audio latency handed to the speaker helper,\n"
           "                          0..10000\n"
           "  --buffer-frames N       frames per process call, 1..65536; default 480\n"
           "  --library PATH          effect library; default\n"
           "                          <runner dir>/../lib/libhushtone.so\n"
           "  --simulator PATH        daemon simulator; default <runner dir>/harkd-sim\n"
           "  --daemon-socket PATH    use a running daemon at PATH, not the simulator\n"
           "  --daemon-fault MODE     the simulator answers noise requests with a\n"
           "                          fault: none, no-answer, status=N, short=N,\n"
           "                          partial-close[=N] (N 0..65535), garbage=N\n"
           "                          (N 0..1048576)\n"
           "  --daemon-delay-ms N     the simulator holds its noise answers back\n"
           "                          N ms, 0..60000\n"
           "  --sweep [FROM:TO:STEP]  run through room levels FROM, FROM+STEP, ...\n"
           "                          up to TO (20 <= FROM <= TO <= 50, STEP 1..30;\n"
           "                          default 20:50:5) and print a table\n"
           "  --plot FILE             the sweep's picture as SVG, and as PNG next to\n"
           "                          it; default hushtone-sweep.svg (and .png)\n"
           "  --accept-fallback       keep the result when no noise estimate came\n"
           "                          (the effect then takes level 50)\n"
           "  --progress              show progress on stderr even when it is not a\n"
           "                          terminal\n"
           "  --no-progress           show no progress, not even on a terminal\n"
           "  --verbose, -v           also print the library's and the simulator's\n"
           "                          log lines\n"
           "  --dump                  also print the effect's own account of its\n"
           "                          state (EFFECT_CMD_DUMP) after the last buffer\n"
           "  --help, -h              this text\n"
           "\n"
           "Exit status: 0 done, 1 an error, 2 a bad command line, 3 no noise\n"
           "estimate came (the effect fell back to level 50; nothing written without\n"
           "--accept-fallback), 130 stopped by Ctrl-C (129 SIGHUP, 143 SIGTERM;\n"
           "nothing written).\n";
}

// Fills *o from argv[1] on. A repeated option overwrites the earlier value, so the last one
// counts. An error in any argument wins over --help, since main looks at help only after this
// returns true.
bool parse_options(int argc, char **argv, Options *o, std::string *error) {
    std::set<std::string> given;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        // The name is cut from "--latency=20" here so that the comparisons below see just
        // "--latency".
        const bool hasInlineValue = hushtone_cli::split_inline_value(&arg, &value);
        // A value follows as the next argument or after '='; an option in
        // its place means the value was left out.
        auto take = [&](std::string *out) -> bool {
            // An inline value skips the look-alike test, which makes --output=--dump the way to
            // name a file that looks like an option.
            if (hasInlineValue) {
                *out = value;
            } else if (i + 1 < argc && looks_like_option(argv[i + 1])) {
                *error = arg + " needs a value, not the option '" + argv[i + 1] + "' (a file of that name: " + arg +
                         "=" + argv[i + 1] + ")";
                return false;
            } else if (i + 1 < argc) {
                *out = argv[++i];
            } else {
                *error = arg + " needs a value";
                return false;
            }
            // Both "--output=" and an empty next argument end up here. Empty strings have to be
            // refused because an empty field means the option was not given, as the daemonSocket
            // tests below assume.
            if (out->empty()) {
                *error = arg + " needs a value";
                return false;
            }
            return true;
        };
        auto flag = [&]() -> bool {
            if (hasInlineValue) {
                *error = arg + " takes no value";
                return false;
            }
            return true;
        };
        // Short forms are renamed before they are recorded, so the set and the warnings built from
        // it hold a single spelling.
        if (arg == "-v") arg = "--verbose";
        if (arg == "-h") arg = "--help";
        given.insert(arg);
        std::string text;
        if (arg == "--ringtone") {
            if (!take(&o->ringtone)) return false;
        } else if (arg == "--room-level") {
            if (!take(&text)) return false;
            if (!parse_int_in(text, kMinLevel, kMaxLevel, &o->roomLevel)) {
                *error = "--room-level takes a whole number " + level_words() + ", not '" + text + "'";
                return false;
            }
        } else if (arg == "--room-noise") {
            if (!take(&o->roomNoise)) return false;
        } else if (arg == "--output") {
            if (!take(&o->output)) return false;
        } else if (arg == "--gain-table") {
            if (!take(&o->gainTable)) return false;
        } else if (arg == "--print-gain-table") {
            if (!flag()) return false;
            o->printGainTable = true;
        } else if (arg == "--force-software-gain") {
            if (!flag()) return false;
            o->forceSoftwareGain = true;
        } else if (arg == "--speaker-helper") {
            if (!flag()) return false;
            o->speakerHelper = true;
        } else if (arg == "--latency") {
            if (!take(&text)) return false;
            if (!parse_int_in(text, 0, 10000, &o->latencyMs)) {
                *error = "--latency takes milliseconds from 0 to 10000, not '" + text + "'";
                return false;
            }
            // Keeps an explicit --latency 0 distinct from no --latency at all.
            o->latencyGiven = true;
        } else if (arg == "--buffer-frames") {
            if (!take(&text)) return false;
            if (!parse_int_in(text, 1, 65536, &o->bufferFrames)) {
                *error = "--buffer-frames takes a frame count from 1 to 65536, not '" + text + "'";
                return false;
            }
        } else if (arg == "--library") {
            if (!take(&o->library)) return false;
        } else if (arg == "--simulator") {
            if (!take(&o->simulator)) return false;
        } else if (arg == "--daemon-socket") {
            if (!take(&o->daemonSocket)) return false;
        } else if (arg == "--daemon-fault") {
            if (!take(&o->daemonFault)) return false;
            if (!known_fault(o->daemonFault)) {
                *error = "--daemon-fault takes none, no-answer, status=N, short=N, partial-close[=N] (N 0..65535) "
                         "or garbage=N (N 0..1048576), not '" + o->daemonFault + "'";
                return false;
            }
        } else if (arg == "--daemon-delay-ms") {
            if (!take(&text)) return false;
            if (!parse_int_in(text, 0, 60000, &o->daemonDelayMs)) {
                *error = "--daemon-delay-ms takes milliseconds from 0 to 60000, not '" + text + "'";
                return false;
            }
        } else if (arg == "--sweep") {
            o->sweep = true;
            // The range is optional; a next argument that starts with a
            // digit is taken as one.
            if (hasInlineValue) {
                // "--sweep=" with nothing after it reaches parse_sweep as an empty text and fails
                // there, unlike a bare --sweep, which leaves the range as it was.
                if (!parse_sweep(value, o, error)) return false;
            } else if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') {
                // The increment consumes the range so that the loop does not read it again as an
                // option. A next argument like "x:50:5" is not consumed and is refused on the next
                // round as unknown.
                if (!parse_sweep(argv[++i], o, error)) return false;
            }
        } else if (arg == "--plot") {
            if (!take(&o->plot)) return false;
        } else if (arg == "--accept-fallback") {
            if (!flag()) return false;
            o->acceptFallback = true;
        } else if (arg == "--progress" || arg == "--no-progress") {
            if (!flag()) return false;
            o->progress = arg == "--progress" ? ProgressChoice::kAlways : ProgressChoice::kNever;
        } else if (arg == "--verbose") {
            if (!flag()) return false;
            o->verbose = true;
        } else if (arg == "--dump") {
            if (!flag()) return false;
            o->dump = true;
        } else if (arg == "--help") {
            o->help = true;
        } else {
            *error = "unknown option '" + std::string(argv[i]) + "' (see --help)";
            return false;
        }
    }
    // Asks whether a name appeared, not what it set: a --room-level equal to the default still
    // conflicts with --room-noise.
    auto has = [&](const char *name) { return given.count(name) > 0; };
    if (has("--progress") && has("--no-progress")) {
        *error = "give --progress or --no-progress, not both";
        return false;
    }
    if (has("--room-level") && has("--room-noise")) {
        *error = "give the room either as --room-level or as --room-noise, not both";
        return false;
    }
    if (o->sweep && (has("--room-level") || has("--room-noise"))) {
        *error = "--sweep runs through room levels itself; leave out --room-level and --room-noise";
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
    if (!o->sweep && has("--plot")) {
        *error = "--plot names the picture of a --sweep; without --sweep there is none";
        return false;
    }
    if (!o->daemonSocket.empty() && (has("--room-level") || has("--room-noise") || o->sweep)) {
        *error = "with --daemon-socket the running daemon measures the room; leave out "
                 "--room-level, --room-noise and --sweep";
        return false;
    }
    if (!o->daemonSocket.empty() && (has("--daemon-fault") || has("--daemon-delay-ms") || has("--simulator"))) {
        *error = "--simulator, --daemon-fault and --daemon-delay-ms are for the simulator; leave them out with "
                 "--daemon-socket";
        return false;
    }
    // These are warnings, not errors, yet the conflict rules above have already run and still
    // apply. The set yields each name once, in sorted order. --help is left out because main
    // handles it before the table is printed.
    if (o->printGainTable) {
        for (const std::string &name : given) {
            if (name != "--print-gain-table" && name != "--gain-table" && name != "--help") {
                o->warnings.push_back(name + " does nothing with --print-gain-table, which prints the table and stops");
            }
        }
    }
    if (o->forceSoftwareGain && !o->speakerHelper) {
        o->warnings.push_back("--force-software-gain changes nothing without --speaker-helper: the gain is applied "
                              "in software anyway");
    }
    // A negative roomLevel stands for not given; accepted values start at kMinLevel, so the two
    // cannot be confused. The default is also filled in when --room-noise or --sweep is used.
    if (o->roomLevel < 0) o->roomLevel = kDefaultRoomLevel;
    return true;
}

}  // namespace hushtone_runner
