/*
 * Turns the command line into an Options. parse_options applies options as it meets them and
 * collects the other words, which it reads only after the loop: the first picks watch or an entry
 * of the subcommand table, and take_arguments checks the rest against that entry's shape and fills
 * the Request. Parsing stops at the first failure, and main prints the reason left in *error.
 * print_usage draws on the same table and limits.
 */
#include "host/harkd-ctl/options.h"

#include <errno.h>
#include <stdlib.h>

#include <vector>

#include "host/harkd-ctl/daemon_address.h"
#include "host/harkd-ctl/exit_codes.h"
#include "host/cli/inline_value.h"

namespace {

// Decimal, or hexadecimal after 0x; nothing else (no sign, no spaces).
bool parse_number(const std::string &text, unsigned long long min, unsigned long long max,
                  unsigned long long *out) {
    int base = 10;
    size_t start = 0;
    // The prefix needs something after it: "0x" alone stays decimal and fails at the x, while
    // "0x1F" is read as 1F in base 16 and gives 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    // An empty text would pass the digit loop, and strtoull would turn it into 0.
    if (start >= text.size()) return false;
    // Checked by hand because strtoull accepts leading blanks and a sign, and stops quietly at the
    // first character it cannot use.
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = (c >= '0' && c <= '9') ||
                           (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) return false;
    }
    // strtoull leaves errno alone on success, so it is cleared first; a number too large for the
    // type then shows as ERANGE.
    errno = 0;
    unsigned long long value = strtoull(text.c_str() + start, nullptr, base);
    if (errno != 0 || value < min || value > max) return false;
    *out = value;
    return true;
}

// A number in min..max; the message names the range.
bool take_number_in(const std::string &what, const std::string &text, unsigned long long min,
                    unsigned long long max, uint32_t *out, std::string *error) {
    // The result is narrowed to 32 bits at the end, so max must not exceed 4294967295.
    unsigned long long value = 0;
    if (!parse_number(text, min, max, &value)) {
        *error = "bad " + what + " '" + text + "': give " + std::to_string(min) + ".." + std::to_string(max) +
                 ", decimal or 0x hex";
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

bool take_number(const std::string &what, const std::string &text, unsigned long long max, uint32_t *out,
                 std::string *error) {
    return take_number_in(what, text, 0, max, out, error);
}

// The arguments after the subcommand's name, by its shape.
bool take_arguments(const Subcommand &sub, const std::vector<std::string> &args, Request *request,
                    std::string *error) {
    const std::string name = sub.name;
    size_t wanted = 0;
    switch (sub.shape) {
        case ArgShape::None: wanted = 0; break;
        case ArgShape::Value16:
        case ArgShape::File: wanted = 1; break;
        // Two or more arguments still want one, so they fail the count check below.
        case ArgShape::OptionalValue16: wanted = args.empty() ? 0 : 1; break;
        case ArgShape::Pair16:
        case ArgShape::Pair32: wanted = 2; break;
    }
    if (args.size() != wanted) {
        *error = name + (sub.args[0] != '\0' ? std::string(" takes ") + sub.args : std::string(" takes no arguments"));
        return false;
    }
    // Keeps a pointer to the entry, not a copy, so the entry has to outlive the request.
    request->subcommand = &sub;
    switch (sub.shape) {
        case ArgShape::None: return true;
        case ArgShape::Value16: return take_number(name + " VALUE", args[0], 0xFFFF, &request->first, error);
        case ArgShape::OptionalValue16:
            // The value when none is given; an explicit argument replaces it.
            request->first = 1;
            return args.empty() || take_number(name + " VALUE", args[0], 0xFFFF, &request->first, error);
        case ArgShape::Pair16:
        case ArgShape::Pair32: {
            // The shapes differ only in this limit: 65536 is refused for Pair16 and accepted for
            // Pair32.
            const unsigned long long max = sub.shape == ArgShape::Pair16 ? 0xFFFFull : 0xFFFFFFFFull;
            return take_number(name + " FIRST", args[0], max, &request->first, error) &&
                   take_number(name + " SECOND", args[1], max, &request->second, error);
        }
        case ArgShape::File:
            // An empty string counts as one argument, so it gets past the count check.
            if (args[0].empty()) {
                *error = name + " needs a file name";
                return false;
            }
            request->path = args[0];
            return true;
    }
    return false;
}

}  // namespace

bool parse_options(int argc, char **argv, Options *options, std::string *error) {
    std::vector<std::string> words;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A word like "-5" is a (bad) value, not an option.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
            // A lone "-" lands here too, being too short for an option, as does whatever follows
            // "--".
            words.push_back(arg);
            continue;
        }
        std::string value;
        // From here arg is the bare name: "--timeout=500" compares equal to "--timeout" below,
        // with "500" in value.
        const bool inlineValue = hushtone_cli::split_inline_value(&arg, &value);
        // Prefers the value after '=', even an empty one. Otherwise it takes the next argument
        // whatever it looks like, so "--timeout --json" fails on the bad number "--json";
        // advancing i keeps the loop from reading that argument again.
        auto next = [&](std::string *out) {
            if (inlineValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // Refuses a value attached to a plain switch, so "--json=1" is an error.
        auto no_value = [&] {
            if (inlineValue) *error = arg + " takes no value";
            return !inlineValue;
        };
        uint32_t number = 0;
        if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            if (!no_value()) return false;
            options->help = true;
        } else if (arg == "--json") {
            if (!no_value()) return false;
            options->json = true;
        } else if (arg == "--timeout") {
            if (!next(&value)) return false;
            if (!take_number_in("--timeout", value, kMinTimeoutMs, kMaxTimeoutMs, &number, error)) return false;
            options->timeoutMs = static_cast<int>(number);
        } else if (arg == "--client-version") {
            if (!next(&value)) return false;
            // The limit is the largest 32-bit int, so the cast below keeps the value.
            if (!take_number("--client-version", value, 0x7FFFFFFF, &number, error)) return false;
            options->clientVersion = static_cast<int>(number);
        } else {
            *error = "unknown option '" + arg + "'";
            return false;
        }
    }
    // Settled before the words are looked at, so --help works without a subcommand or with an
    // unknown one. A bad option after it still fails, as the loop has already gone through the
    // whole line.
    if (options->help) return true;
    if (words.empty()) {
        *error = "no subcommand given";
        return false;
    }
    // Relies on the empty check above: begin() + 1 is not valid for an empty vector.
    const std::vector<std::string> args(words.begin() + 1, words.end());
    // Tested ahead of the table lookup; options->request is left untouched.
    if (words[0] == "watch") {
        if (!args.empty()) {
            *error = "watch takes no arguments";
            return false;
        }
        options->watch = true;
        return true;
    }
    const Subcommand *sub = find_subcommand(words[0]);
    if (sub == nullptr) {
        *error = "unknown subcommand '" + words[0] + "'";
        return false;
    }
    return take_arguments(*sub, args, &options->request, error);
}

void print_usage(FILE *out) {
    fprintf(out,
            "usage: harkd-ctl [--json] [--timeout MS] [--client-version N] SUBCOMMAND [ARGS]\n"
            "       harkd-ctl [--json] watch\n"
            "\n"
            "Sends one request to the DSP daemon through libhushtone's client and prints the\n"
            "reply as its callback received it. watch stays connected and prints notifications\n"
            "and lost connections, with times, until Ctrl-C; it reconnects when it can.\n"
            "\n"
            "subcommands:\n");
    // Listing the table keeps the help in step with the subcommands. A head longer than 30
    // characters is not cut; it pushes its help text to the right.
    for (size_t i = 0; i < kSubcommandCount; ++i) {
        const Subcommand &sub = kSubcommands[i];
        std::string head = std::string(sub.name) + (sub.args[0] != '\0' ? " " : "") + sub.args;
        fprintf(out, "  %-30s %s\n", head.c_str(), sub.help);
    }
    // The arguments must keep the order of the conversions: watch and its help, the two time-out
    // limits and the default, the client version, the exit statuses from kExitOk to
    // kExitInterrupted, and the address help. A new status line in the text needs its constant at
    // the same place in the list.
    fprintf(out,
            "  %-30s %s\n"
            "\n"
            "VALUE, FIRST and SECOND are decimal or 0x hex: 0..65535, or 0..4294967295 for key-value.\n"
            "\n"
            "options:\n"
            "  --json              one JSON object per line for each reply or event\n"
            "  --timeout MS        wait at most MS ms (%d..%d) for the reply (default %d)\n"
            "  --client-version N  client version passed to harkd_connect_ver (default %d)\n"
            "  -h, --help          print this help\n"
            "\n"
            "exit status:\n"
            "  %-3d the reply's status was 0; watch stopped by Ctrl-C, SIGTERM or SIGHUP\n"
            "  %-3d the reply came with status -5 (the daemon reported a failure) or -52 (reply too short)\n"
            "  %-3d bad command line; nothing was sent\n"
            "  %-3d no daemon to connect to\n"
            "  %-3d the library refused the connection (client version)\n"
            "  %-3d the file cannot be sent: 65536 bytes or more, missing, unreadable, empty or not a file\n"
            "  %-3d the request could not be sent\n"
            "  %-3d no reply within the time-out\n"
            "  %-3d the connection was lost before the reply\n"
            "  %-3d SIGHUP (the terminal closed) before the reply\n"
            "  %-3d interrupted by Ctrl-C or SIGTERM before the reply\n"
            "\n"
            "%s",
            "watch", "stay connected; print notifications and lost connections", kMinTimeoutMs, kMaxTimeoutMs,
            kDefaultTimeoutMs,
            HARKD_LIB_VERSION, kExitOk, kExitReplyFailed, kExitUsage, kExitNoDaemon, kExitRefused, kExitFile,
            kExitNotSent, kExitTimeout, kExitLost, kExitHangup, kExitInterrupted, daemon_address_help());
}
