// harkd-sim: the DSP daemon simulator as a program. See docs/harkd-sim.md.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "host/harkd-sim/harkd_sim.h"
#include "host/cli/inline_value.h"

namespace {

const char kUsage[] =
    "usage: harkd-sim --socket PATH [--level L | --raw R | --values v0,...,v20] [--age N]\n"
    "                 [--fault MODE[=N]] [--fault-code CODE] [--delay-ms N] [--close-after N]\n"
    "                 [--connection-fault MODE] [--seed N] [--log FILE] [--quiet | --verbose]\n"
    "                 [--help]\n"
    "  --socket PATH      Unix-domain socket to listen on (a stale socket file is replaced;\n"
    "                     one a running daemon listens on is refused)\n"
    "  --level L          noise level 20..50 (default 35): raw = round(10^(L/10))\n"
    "  --raw R            raw noise value 0..16777215: values 3..8 add up to R*256\n"
    "  --values LIST      the 21 values of the noise reply, comma-separated\n"
    "  --age N            age of the estimate (default 0)\n"
    "  --fault MODE[=N]   none, no-answer, status=N, short=N, partial-close[=N], garbage=N, close\n"
    "  --fault-code CODE  request code the fault and delay apply to, hex (default: every code)\n"
    "  --delay-ms N       wait N ms before answering\n"
    "  --close-after N    close a connection after answering N frames\n"
    "  --connection-fault MODE\n"
    "                     none, never-accept, stop-reading, flood, close-on-accept\n"
    "  --seed N           seed of the garbage bytes (default 1)\n"
    "  --log FILE         log received frames to FILE instead of stderr\n"
    "  --quiet            log nothing\n"
    "  --verbose          also log every reply and notification sent\n"
    "signals: SIGUSR1 sends a notification (kind 1); SIGTERM, SIGINT, SIGHUP or SIGQUIT\n"
    "stop it, and the socket file goes with it.\n";

[[noreturn]] void badArgument(const std::string &message) {
    fprintf(stderr, "harkd-sim: %s (see --help)\n", message.c_str());
    exit(2);
}

bool parseUnsigned(const std::string &text, int base, unsigned long long max, unsigned long long *out) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

uint32_t needUnsigned(const std::string &option, const std::string &text, unsigned long long max) {
    unsigned long long v;
    if (!parseUnsigned(text, 10, max, &v)) badArgument("bad value for " + option + ": '" + text + "'");
    return static_cast<uint32_t>(v);
}

std::array<uint32_t, kSimNoiseValueCount> parseValues(const std::string &text) {
    std::array<uint32_t, kSimNoiseValueCount> values{};
    size_t count = 0, start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (count == values.size()) badArgument("--values takes exactly 21 values");
        values[count++] = needUnsigned("--values", item, 0xFFFFFFFFull);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (count != values.size()) badArgument("--values takes exactly 21 values, got " + std::to_string(count));
    return values;
}

void parseFault(const std::string &text, SimFault *fault) {
    const size_t eq = text.find('=');
    const std::string mode = text.substr(0, eq);
    const bool hasN = eq != std::string::npos;
    const std::string n = hasN ? text.substr(eq + 1) : std::string();
    struct ModeName {
        const char *name;
        SimFaultMode mode;
        int needsN;  // 1: required, 0: none, -1: optional
        unsigned long long max;
    };
    static const ModeName kModes[] = {
        {"none", SimFaultMode::None, 0, 0},
        {"no-answer", SimFaultMode::NoAnswer, 0, 0},
        {"status", SimFaultMode::Status, 1, 0xFFFF},
        {"short", SimFaultMode::Short, 1, 0xFFFF},
        {"partial-close", SimFaultMode::PartialClose, -1, 0xFFFF},
        {"garbage", SimFaultMode::Garbage, 1, 1u << 20},
        {"close", SimFaultMode::Close, 0, 0},
    };
    for (const ModeName &m : kModes) {
        if (mode != m.name) continue;
        if (m.needsN == 1 && !hasN) badArgument("--fault " + mode + " needs =N");
        if (m.needsN == 0 && hasN) badArgument("--fault " + mode + " takes no value");
        fault->mode = m.mode;
        fault->value = hasN ? needUnsigned("--fault " + mode, n, m.max) : 0;
        return;
    }
    badArgument("unknown fault mode '" + mode + "'");
}

SimConnectionFault parseConnectionFault(const std::string &text) {
    static const SimConnectionFault kFaults[] = {
        SimConnectionFault::None,         SimConnectionFault::NeverAccept,
        SimConnectionFault::StopReading,  SimConnectionFault::FloodNotify,
        SimConnectionFault::CloseOnAccept,
    };
    for (SimConnectionFault f : kFaults) {
        if (text == harkd_sim_connection_fault_name(f)) return f;
    }
    badArgument("unknown connection fault '" + text + "'");
}

}  // namespace

int main(int argc, char **argv) {
    HarkdSimConfig config;
    config.recordFrames = false;  // a long run must not grow without bound
    SimFault fault;
    bool haveFault = false;
    int noiseOptions = 0;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        const bool inlineValue = hushtone_cli::split_inline_value(&arg, &value);
        auto next = [&]() -> std::string {
            if (inlineValue) return value;
            if (i + 1 >= argc) badArgument(arg + " needs a value");
            return argv[++i];
        };
        auto noValue = [&] {
            if (inlineValue) badArgument(arg + " takes no value");
        };
        if (arg == "--help" || arg == "-h") {
            noValue();
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--socket") {
            config.socketPath = next();
            if (config.socketPath.empty()) badArgument("--socket needs a path");
        } else if (arg == "--level") {
            std::string v = next();
            unsigned long long level;
            if (!parseUnsigned(v, 10, kSimMaxLevel, &level) || level < kSimMinLevel)
                badArgument("--level must be 20..50, not '" + v + "'");
            config.noiseSource = SimNoiseSource::Level;
            config.level = static_cast<int>(level);
            ++noiseOptions;
        } else if (arg == "--raw") {
            config.raw = needUnsigned(arg, next(), 0xFFFFFF);
            config.noiseSource = SimNoiseSource::Raw;
            ++noiseOptions;
        } else if (arg == "--values") {
            config.values = parseValues(next());
            config.noiseSource = SimNoiseSource::Values;
            ++noiseOptions;
        } else if (arg == "--age") {
            config.age = needUnsigned(arg, next(), 0xFFFFFFFFull);
        } else if (arg == "--fault") {
            parseFault(next(), &fault);
            haveFault = true;
        } else if (arg == "--fault-code") {
            std::string v = next();
            unsigned long long code;
            if (!parseUnsigned(v, 16, 0xFFFF, &code) || !harkd_sim_is_request_code(static_cast<uint16_t>(code)))
                badArgument("--fault-code must be a request code in hex like 0x000A, not '" + v + "'");
            fault.code = static_cast<int32_t>(code);
        } else if (arg == "--delay-ms") {
            fault.delayMs = needUnsigned(arg, next(), 3600u * 1000u);
            haveFault = true;
        } else if (arg == "--close-after") {
            config.closeAfter = needUnsigned(arg, next(), 0xFFFFFFFFull);
        } else if (arg == "--connection-fault") {
            config.connectionFault = parseConnectionFault(next());
        } else if (arg == "--seed") {
            config.seed = needUnsigned(arg, next(), 0xFFFFFFFFull);
        } else if (arg == "--log") {
            config.logPath = next();
            if (config.logPath.empty()) badArgument("--log needs a file");
        } else if (arg == "--quiet") {
            noValue();
            config.quiet = true;
        } else if (arg == "--verbose") {
            noValue();
            config.verbose = true;
        } else {
            badArgument("unknown argument '" + std::string(argv[i]) + "'");
        }
    }
    if (config.socketPath.empty()) badArgument("--socket PATH is required");
    if (noiseOptions > 1) badArgument("give only one of --level, --raw and --values");
    if (config.quiet && config.verbose) badArgument("give only one of --quiet and --verbose");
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
    signal(SIGPIPE, SIG_IGN);

    HarkdSim sim;
    std::string error;
    if (!sim.start(config, &error)) {
        fprintf(stderr, "harkd-sim: %s\n", error.c_str());
        return 1;
    }
    printf("harkd-sim: listening on %s\n", config.socketPath.c_str());
    fflush(stdout);

    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            if (!sim.sendNotify(1) && !config.quiet) fprintf(stderr, "harkd-sim: no client for the notification\n");
            continue;
        }
        break;
    }
    sim.stop();
    return 0;
}
