// harkd-sim: the DSP daemon simulator as a program. See docs/harkd-sim.md.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host/cli/numbers.h"
#include "host/cli/options.h"
#include "host/harkd-sim/harkd_sim.h"

namespace {

using hushtone_cli::Option;
using hushtone_cli::OptionValue;
using hushtone_cli::range_text;

// Both the parser and the help text walk this table, so a new SimConnectionFault value has to be
// added here too, or its name is neither accepted nor listed.
const SimConnectionFault kConnectionFaults[] = {
    SimConnectionFault::None,        SimConnectionFault::NeverAccept,   SimConnectionFault::StopReading,
    SimConnectionFault::FloodNotify, SimConnectionFault::CloseOnAccept,
};

// Largest raw value whose scaled sum fits 32 bits: 0xFFFFFF * 256 = 0xFFFFFF00, while one more
// would give exactly 2^32.
constexpr uint32_t kMaxRaw = 0xFFFFFF;
// One hour, in milliseconds.
constexpr uint32_t kMaxDelayMs = 3600u * 1000u;

// "a, b, c".
std::string joined(const std::vector<std::string> &items) {
    std::string text;
    // The separator depends on the text so far, not on an index: "a" and "b" give "a, b", with
    // nothing before the first item or after the last.
    for (const std::string &item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

std::vector<std::string> connection_fault_names() {
    std::vector<std::string> names;
    for (SimConnectionFault f : kConnectionFaults) names.push_back(harkd_sim_connection_fault_name(f));
    return names;
}

std::string connection_fault_list() { return hushtone_cli::wrapped_list("", connection_fault_names()); }

// Each id links a row of options() to a case of the switch in main. That switch has no default, so
// an option with a row but no case would be accepted and then have no effect.
enum OptionId {
    kSocket, kLevel, kRaw, kValues, kAge, kFault, kFaultCode, kDelayMs, kCloseAfter,
    kConnectionFault, kRoomTimeline, kCoupling, kSeed, kLog, kQuiet, kVerbose, kHelp,
};

// Whether the word after --coupling is its value: it starts with a digit.
bool is_coupling_value(const char *word) { return word[0] >= '0' && word[0] <= '9'; }

std::string coupling_default_text() {
    char text[16];
    // %g prints six significant digits at most and drops trailing zeros, so any finite double fits
    // the 16 bytes, NUL included.
    snprintf(text, sizeof(text), "%g", kSimDefaultCouplingDb);
    return text;
}

const std::vector<Option> &options() {
    // Built on the first call and kept until exit, so the returned reference stays valid for the
    // parser and the help text alike. Limits and defaults are taken from the constants and from a
    // fresh HarkdSimConfig, which keeps the help in step when they change. The last field of the
    // coupling row settles what an optional value is: in "--coupling 30" the 30 belongs to it, in
    // "--coupling --quiet" it stands alone.
    static const std::vector<Option> table = {
        {kSocket, "socket", 0, OptionValue::Required, "PATH",
         "Unix-domain socket to listen on (a stale socket\n"
         "file is replaced; one a running daemon listens on\n"
         "is refused)"},
        {kLevel, "level", 0, OptionValue::Required, "L",
         "noise level " + range_text(kSimMinLevel, kSimMaxLevel) + " (default " +
             std::to_string(HarkdSimConfig().level) + "):\nraw = round(10^(L/10))"},
        {kRaw, "raw", 0, OptionValue::Required, "R",
         "raw noise value " + range_text(0, kMaxRaw) + ": values 3..8 add up\nto R*256"},
        {kValues, "values", 0, OptionValue::Required, "LIST",
         "the " + std::to_string(kSimNoiseValueCount) + " values of the noise reply,\ncomma-separated"},
        {kAge, "age", 0, OptionValue::Required, "N", "age of the estimate (default 0)"},
        {kFault, "fault", 0, OptionValue::Required, "MODE[=N]", hushtone_cli::wrapped_list("", sim_fault_spellings(true))},
        {kFaultCode, "fault-code", 0, OptionValue::Required, "CODE",
         "request code the fault and delay apply to, hex\n(default: every code)"},
        {kDelayMs, "delay-ms", 0, OptionValue::Required, "N", "wait N ms before answering"},
        {kCloseAfter, "close-after", 0, OptionValue::Required, "N",
         "close a connection after answering N frames"},
        {kConnectionFault, "connection-fault", 0, OptionValue::Required, "MODE", connection_fault_list()},
        {kRoomTimeline, "room-timeline", 0, OptionValue::Required, "T:L,...",
         "the room's level by the ring's audio time, in\n"
         "seconds (0:30,8:45,15:25); the ring's host\n"
         "reports its time on SOCKET.ring"},
        {kCoupling, "coupling", 0, OptionValue::Optional, "DB",
         "the ring's output adds to the estimate: at X\n"
         "dBFS RMS a room at X + DB (default " + coupling_default_text() + ",\n" +
             range_text(static_cast<int64_t>(kSimMinCouplingDb),
                        static_cast<int64_t>(kSimMaxCouplingDb)) +
             "); reported on SOCKET.ring",
         is_coupling_value},
        {kSeed, "seed", 0, OptionValue::Required, "N", "seed of the garbage bytes (default 1)"},
        {kLog, "log", 0, OptionValue::Required, "FILE",
         "log received frames to FILE instead of stderr"},
        {kQuiet, "quiet", 0, OptionValue::None, "", "log nothing"},
        {kVerbose, "verbose", 0, OptionValue::None, "", "also log every reply and notification sent"},
        {kHelp, "help", 'h', OptionValue::None, "", "print this help"},
    };
    return table;
}

std::string usage_text() {
    // The synopsis is written by hand and only the option details come from the table, so a new
    // option needs an edit in both places. The v0 to v20 here likewise mirrors
    // kSimNoiseValueCount.
    return "usage: harkd-sim --socket PATH [--level L | --raw R | --values v0,...,v20] [--age N]\n"
           "                 [--fault MODE[=N]] [--fault-code CODE] [--delay-ms N] [--close-after N]\n"
           "                 [--connection-fault MODE] [--room-timeline T:L,...] [--coupling [DB]]\n"
           "                 [--seed N] [--log FILE] [--quiet | --verbose] [--help]\n" +
           hushtone_cli::format_options(options()) +
           "signals: SIGUSR1 sends a notification (kind 1); SIGTERM, SIGINT, SIGHUP or SIGQUIT\n"
           "stop it, and the socket file goes with it.\n";
}

// Ends the program with status 2, which sets a bad command line apart from the 1 of a failed
// start. It is called only before the simulator object exists, so exit leaves no thread or socket
// file behind.
[[noreturn]] void badArgument(const std::string &message) {
    fprintf(stderr, "harkd-sim: %s (see --help)\n", message.c_str());
    exit(2);
}

// Returns only on success, so callers use the result unchecked; a failure names the option, the
// text and the accepted range.
uint32_t needNumber(const std::string &option, const std::string &text, uint32_t min, uint32_t max) {
    uint32_t v = 0;
    if (!hushtone_cli::parse_number(text, min, max, &v)) {
        badArgument("bad value for " + option + ": '" + text + "' (" + range_text(min, max) + ")");
    }
    return v;
}

std::array<uint32_t, kSimNoiseValueCount> parseValues(const std::string &text) {
    std::array<uint32_t, kSimNoiseValueCount> values{};
    size_t count = 0, start = 0;
    for (;;) {
        // Each turn cuts one item from start up to the next comma or the end. For "7,9" the first
        // comma is at 1, giving "7" and start 2; no comma follows, so "9" is the last item and the
        // count ends at 2.
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Tested before the store, so one item too many ends the program instead of writing past
        // the array.
        if (count == values.size()) badArgument("--values takes exactly " + std::to_string(values.size()) + " values");
        values[count++] = needNumber("--values", item, 0, UINT32_MAX);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Only too few items can reach this point, as the loop has already refused too many.
    if (count != values.size()) {
        badArgument("--values takes exactly " + std::to_string(values.size()) + " values, got " +
                    std::to_string(count));
    }
    return values;
}

SimConnectionFault parseConnectionFault(const std::string &text) {
    for (SimConnectionFault f : kConnectionFaults) {
        if (text == harkd_sim_connection_fault_name(f)) return f;
    }
    // badArgument does not return, which is why no return statement follows.
    badArgument("unknown connection fault '" + text + "' (" + joined(connection_fault_names()) + ")");
}

}  // namespace

// Works in a fixed order: read the options, check them against each other, block the signals,
// start the simulator, then wait for signals until one stops it. Returns 0 after a clean stop or
// --help and 1 when the start fails.
int main(int argc, char **argv) {
    HarkdSimConfig config;
    config.recordFrames = false;  // a long run must not grow without bound
    // --fault, --fault-code and --delay-ms all fill this one rule, in any order, and it is added
    // once after the loop. A code by itself adds no rule, since it only narrows what the other two
    // do.
    SimFault fault;
    bool haveFault = false;
    int noiseOptions = 0;

    hushtone_cli::CommandLine line;
    std::string error;
    if (!hushtone_cli::parse_command_line(argc, argv, options(), &line, &error)) badArgument(error);
    if (!line.words.empty()) badArgument("unknown argument '" + line.words[0] + "'");
    for (const hushtone_cli::GivenOption &given : line.options) {
        const std::string &value = given.value;
        const std::string name = std::string("--") + given.option->name;
        switch (given.option->id) {
            case kHelp:
                // Handled inside the loop, so help needs no --socket; an invalid value given
                // before it still ends with an error.
                fputs(usage_text().c_str(), stdout);
                return 0;
            case kSocket:
                config.socketPath = value;
                break;
            case kLevel:
                if (!hushtone_cli::parse_number(value, kSimMinLevel, kSimMaxLevel, &config.level)) {
                    badArgument("--level must be " + range_text(kSimMinLevel, kSimMaxLevel) + ", not '" + value + "'");
                }
                config.noiseSource = SimNoiseSource::Level;
                ++noiseOptions;
                break;
            case kRaw:
                config.raw = needNumber(name, value, 0, kMaxRaw);
                config.noiseSource = SimNoiseSource::Raw;
                ++noiseOptions;
                break;
            case kValues:
                config.values = parseValues(value);
                config.noiseSource = SimNoiseSource::Values;
                ++noiseOptions;
                break;
            case kAge:
                config.age = needNumber(name, value, 0, UINT32_MAX);
                break;
            case kFault:
                if (!parse_sim_fault(value, &fault.mode, &fault.value, &error)) badArgument("--fault " + error);
                haveFault = true;
                break;
            case kFaultCode: {
                uint16_t code = 0;
                if (!hushtone_cli::parse_number(value, 0, 0xFFFF, &code, hushtone_cli::NumberSyntax::Hex) ||
                    !harkd_sim_is_request_code(code)) {
                    badArgument("--fault-code must be a request code in hex like 0x000A, not '" + value + "'");
                }
                // Widened from 16 bits to a signed 32-bit field, so a given code can never equal
                // kSimAnyCode, which is -1.
                fault.code = code;
                break;
            }
            case kDelayMs:
                fault.delayMs = needNumber(name, value, 0, kMaxDelayMs);
                // A delay without --fault still makes a rule: its mode stays None, so the request
                // is answered normally, only later.
                haveFault = true;
                break;
            case kCloseAfter:
                config.closeAfter = needNumber(name, value, 0, UINT32_MAX);
                break;
            case kConnectionFault:
                config.connectionFault = parseConnectionFault(value);
                break;
            case kRoomTimeline:
                if (!parse_room_timeline(value, &config.roomTimeline, &error)) {
                    badArgument("--room-timeline " + value + ": " + error);
                }
                break;
            case kCoupling:
                // Without a value couplingDb keeps its default from HarkdSimConfig. A given value
                // is parsed as an integer, so only whole decibels are taken.
                config.coupling = true;
                if (given.hasValue) {
                    uint32_t db = 0;
                    if (!hushtone_cli::parse_number(value, static_cast<uint64_t>(kSimMinCouplingDb),
                                                    static_cast<uint64_t>(kSimMaxCouplingDb), &db)) {
                        badArgument("--coupling takes decibels " +
                                    range_text(static_cast<int64_t>(kSimMinCouplingDb),
                                               static_cast<int64_t>(kSimMaxCouplingDb)) +
                                    ", not '" + value + "'");
                    }
                    config.couplingDb = db;
                }
                break;
            case kSeed:
                config.seed = needNumber(name, value, 0, UINT32_MAX);
                break;
            case kLog:
                config.logPath = value;
                break;
            case kQuiet:
                config.quiet = true;
                break;
            case kVerbose:
                config.verbose = true;
                break;
        }
    }
    // These checks wait until all options are read, so the result does not depend on their order.
    if (config.socketPath.empty()) badArgument("--socket PATH is required");
    if (noiseOptions > 1) badArgument("give only one of --level, --raw and --values");
    if (config.quiet && config.verbose) badArgument("give only one of --quiet and --verbose");
    if ((config.coupling || !config.roomTimeline.empty()) && config.noiseSource == SimNoiseSource::Values) {
        badArgument("--room-timeline and --coupling work on a level or a raw value, not on --values");
    }
    // --values with a timeline was refused just above, so a count above zero means --level or
    // --raw here.
    if (!config.roomTimeline.empty() && noiseOptions > 0) {
        badArgument("--room-timeline gives the room's level itself; leave out --level and --raw");
    }
    if (config.coupling || !config.roomTimeline.empty()) {
        // Set only when the timeline or the coupling needs the ring's reports; otherwise the path
        // stays empty and no control socket is opened.
        config.ringControlPath = sim_ring_control_path(config.socketPath);
    }
    // skip and times keep their zero defaults, so the rule applies from the first matching request
    // and to all later ones.
    if (haveFault) config.faults.push_back(fault);

    // Signals are taken synchronously below; block them before the
    // simulator's thread starts so that it inherits the mask. Every stop
    // signal, a closed terminal's SIGHUP and Ctrl-\ included, ends the
    // simulator the same clean way: the socket file is removed. A SIGHUP
    // that the caller ignores (nohup) stays ignored.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    for (int stop : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&signals, stop);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a client that has gone would otherwise kill the process with SIGPIPE; ignored,
    // the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    HarkdSim sim;
    if (!sim.start(config, &error)) {
        fprintf(stderr, "harkd-sim: %s\n", error.c_str());
        return 1;
    }
    printf("harkd-sim: listening on %s\n", config.socketPath.c_str());
    // Stdout is fully buffered when it is a pipe or a file, so without the flush a script waiting
    // for this line would not see it. It is printed only after start succeeds, when clients can
    // already connect.
    fflush(stdout);

    for (;;) {
        int sig = 0;
        // Taking signals here, not in a handler, lets the code below lock, print and join threads
        // freely. Ordinary signals do not queue, so several SIGUSR1 sent while one is pending give
        // a single notification.
        if (sigwait(&signals, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            // With no client the notification is dropped, not kept for the next one, and the
            // simulator runs on.
            if (!sim.sendNotify(1) && !config.quiet) fprintf(stderr, "harkd-sim: no client for the notification\n");
            continue;
        }
        break;
    }
    sim.stop();
    return 0;
}
