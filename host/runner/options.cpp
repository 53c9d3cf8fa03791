#include "host/runner/options.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace hushtone_runner {

namespace {

bool parse_int_in(const std::string &text, long low, long high, int *value) {
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || text.empty() || *end != '\0' || v < low || v > high) return false;
    *value = static_cast<int>(v);
    return true;
}

bool parse_sweep(const std::string &text, Options *o, std::string *error) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 3 || !parse_int_in(parts[0], 20, 50, &o->sweepFrom) ||
        !parse_int_in(parts[1], 20, 50, &o->sweepTo) || !parse_int_in(parts[2], 1, 30, &o->sweepStep) ||
        o->sweepFrom > o->sweepTo) {
        *error = "--sweep takes FROM:TO:STEP with 20 <= FROM <= TO <= 50 and STEP >= 1, not '" +
                 text + "'";
        return false;
    }
    return true;
}

bool known_fault(const std::string &mode) {
    static const char *const kPlain[] = {"none", "no-answer", "partial-close"};
    static const char *const kWithNumber[] = {"status=", "short=", "partial-close=", "garbage="};
    for (const char *name : kPlain) {
        if (mode == name) return true;
    }
    for (const char *prefix : kWithNumber) {
        size_t n = strlen(prefix);
        if (mode.compare(0, n, prefix) == 0 && mode.size() > n &&
            mode.find_first_not_of("0123456789", n) == std::string::npos) {
            return true;
        }
    }
    return false;
}

bool looks_like_range(const char *arg) {
    return arg != nullptr && arg[0] >= '0' && arg[0] <= '9' && strchr(arg, ':') != nullptr;
}

}  // namespace

const char *usage_text() {
    return "usage: hushtone [options]\n"
           "Plays a ringtone through libhushtone.so in a simulated room and reports what it did.\n"
           "\n"
           "  --ringtone FILE          ringtone to play (WAV or any format libsndfile reads;\n"
           "                           mono or stereo, any rate); default: a built-in melody\n"
           "  --room-level L           room noise level 20 (quiet) .. 50 (loud); default 35\n"
           "  --room-noise FILE        a recording of the room instead of a level\n"
           "  --output FILE            processed ringtone, 48 kHz stereo 16-bit WAV;\n"
           "                           default hushtone-out.wav\n"
           "  --gain-table FILE        gain table (lines: level gain speakerLevel)\n"
           "  --print-gain-table       print the built-in gain table and exit\n"
           "  --force-software-gain    apply the gain even when the speaker helper is in ringtone mode\n"
           "  --speaker-helper         put the speaker helper in ringtone mode\n"
           "  --latency MS             audio latency handed to the speaker helper\n"
           "  --buffer-frames N        frames per process call; default 480 (10 ms)\n"
           "  --library PATH           effect library; default <runner dir>/../lib/libhushtone.so\n"
           "  --simulator PATH         daemon simulator; default <runner dir>/harkd-sim\n"
           "  --daemon-socket PATH     use a running daemon at PATH instead of the simulator\n"
           "  --daemon-fault MODE      the simulator answers noise requests with a fault: no-answer,\n"
           "                           status=N, short=N, partial-close, garbage=N\n"
           "  --daemon-delay-ms N      the simulator holds its noise answers back N ms\n"
           "  --sweep [FROM:TO:STEP]   run through room levels (default 20:50:5), print a table\n"
           "  --plot FILE              sweep picture (SVG; a PNG is written next to it);\n"
           "                           default hushtone-sweep.svg\n"
           "  --accept-fallback        keep the result when no noise estimate came (level 50)\n"
           "  --verbose                also print the library's log lines\n"
           "  --help                   this text\n"
           "\n"
           "Exit status: 0 done, 1 an error, 2 a bad command line, 3 no noise estimate came\n"
           "(the effect fell back to level 50; nothing written without --accept-fallback).\n";
}

bool parse_options(int argc, char **argv, Options *o, std::string *error) {
    bool roomLevelGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasInlineValue = false;
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasInlineValue = true;
        }
        auto take = [&](std::string *out) -> bool {
            if (hasInlineValue) {
                *out = value;
            } else if (i + 1 < argc) {
                *out = argv[++i];
            } else {
                *error = arg + " needs a value";
                return false;
            }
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
        std::string text;
        if (arg == "--ringtone") {
            if (!take(&o->ringtone)) return false;
        } else if (arg == "--room-level") {
            if (!take(&text)) return false;
            if (!parse_int_in(text, 20, 50, &o->roomLevel)) {
                *error = "--room-level takes a whole number from 20 to 50, not '" + text + "'";
                return false;
            }
            roomLevelGiven = true;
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
                *error = "--daemon-fault takes no-answer, status=N, short=N, partial-close[=N] or garbage=N, not '" +
                         o->daemonFault + "'";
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
            if (hasInlineValue) {
                if (!parse_sweep(value, o, error)) return false;
            } else if (i + 1 < argc && looks_like_range(argv[i + 1])) {
                if (!parse_sweep(argv[++i], o, error)) return false;
            }
        } else if (arg == "--plot") {
            if (!take(&o->plot)) return false;
        } else if (arg == "--accept-fallback") {
            if (!flag()) return false;
            o->acceptFallback = true;
        } else if (arg == "--verbose" || arg == "-v") {
            if (!flag()) return false;
            o->verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else {
            *error = "unknown option '" + std::string(argv[i]) + "' (see --help)";
            return false;
        }
    }
    if (roomLevelGiven && !o->roomNoise.empty()) {
        *error = "give the room either as --room-level or as --room-noise, not both";
        return false;
    }
    if (o->sweep && (roomLevelGiven || !o->roomNoise.empty())) {
        *error = "--sweep runs through room levels itself; leave out --room-level and --room-noise";
        return false;
    }
    if (!o->daemonSocket.empty() && (roomLevelGiven || !o->roomNoise.empty() || o->sweep)) {
        *error = "with --daemon-socket the running daemon measures the room; leave out "
                 "--room-level, --room-noise and --sweep";
        return false;
    }
    if (!o->daemonSocket.empty() && (!o->daemonFault.empty() || o->daemonDelayMs >= 0)) {
        *error = "--daemon-fault and --daemon-delay-ms are for the simulator; leave them out with --daemon-socket";
        return false;
    }
    if (o->roomLevel < 0) o->roomLevel = kDefaultRoomLevel;
    return true;
}

}  // namespace hushtone_runner
