/*
 * Turns argv into an Options and writes the --help text. parse_options has the shared splitter of
 * host/cli separate options from words, applies each option's value, then matches the first word
 * and checks the words after it against the subcommand's shape. A failed check leaves a one-line
 * reason in `error` and ends the parse at once, so the Options may be half filled and counts only
 * when the result is true. print_usage lists the options from the same table the parse uses.
 */
#include "host/harkd-ctl/options.h"

#include <vector>

#include "host/cli/numbers.h"
#include "host/cli/options.h"
#include "host/harkd-ctl/daemon_address.h"
#include "host/harkd-ctl/exit_codes.h"

namespace {

using hushtone_cli::Option;
using hushtone_cli::OptionValue;
using hushtone_cli::range_text;

// The id carried by each row of the table below. parse_options switches on it, so a new option
// needs an id, a row and a case.
enum OptionId { kJson, kTimeout, kClientVersion, kHelp };

// The largest value a 32-bit int holds, so the cast to the int clientVersion keeps the number:
// 0x80000000 is refused and does not turn negative.
constexpr uint32_t kMaxClientVersion = 0x7FFFFFFF;

// The rows hold strings made at run time, so the table is built on the first call and shared after
// that. The --timeout limits shown come from the constants parse_options checks against, so help
// and check agree.
const std::vector<Option> &options() {
    static const std::vector<Option> table = {
        {kJson, "json", 0, OptionValue::None, "", "one JSON object per line for each reply or event"},
        {kTimeout, "timeout", 0, OptionValue::Required, "MS",
         "wait at most MS ms (" + range_text(kMinTimeoutMs, kMaxTimeoutMs) + ") for the reply\n(default " +
             std::to_string(kDefaultTimeoutMs) + ")"},
        {kClientVersion, "client-version", 0, OptionValue::Required, "N",
         "client version passed to harkd_connect_ver\n(default " + std::to_string(HARKD_LIB_VERSION) + ")"},
        {kHelp, "help", 'h', OptionValue::None, "", "print this help"},
    };
    return table;
}

// A number in min..max; the message names the range.
bool take_number(const std::string &what, const std::string &text, uint32_t min, uint32_t max, uint32_t *out,
                 std::string *error) {
    // Example: --timeout 0 is below the minimum of 1, so the reason quotes '0' as typed and gives
    // the range; `what` says which argument was bad.
    if (!hushtone_cli::parse_number(text, min, max, out)) {
        *error = "bad " + what + " '" + text + "': give " + range_text(min, max) + ", decimal or 0x hex";
        return false;
    }
    return true;
}

// The arguments after the subcommand's name, by its shape.
bool take_arguments(const Subcommand &sub, const std::vector<std::string> &args, Request *request,
                    std::string *error) {
    const std::string name = sub.name;
    // First pass: how many arguments the shape needs. The size check that follows is what makes
    // args[0] and args[1] valid in the second switch.
    size_t wanted = 0;
    switch (sub.shape) {
        case ArgShape::None: wanted = 0; break;
        case ArgShape::Value16:
        case ArgShape::File: wanted = 1; break;
        // Accepts none or one: with two arguments `wanted` is 1, the sizes differ and the call
        // fails.
        case ArgShape::OptionalValue16: wanted = args.empty() ? 0 : 1; break;
        case ArgShape::Pair16:
        case ArgShape::Pair32: wanted = 2; break;
    }
    if (args.size() != wanted) {
        *error = name + (sub.args[0] != '\0' ? std::string(" takes ") + sub.args : std::string(" takes no arguments"));
        return false;
    }
    // Set before the values are read, so a bad value leaves a request that names its subcommand
    // but is incomplete.
    request->subcommand = &sub;
    switch (sub.shape) {
        case ArgShape::None: return true;
        case ArgShape::Value16: return take_number(name + " VALUE", args[0], 0, 0xFFFF, &request->first, error);
        case ArgShape::OptionalValue16:
            // 1 stands when the argument is left out; take_number overwrites it when one is given.
            request->first = 1;
            return args.empty() || take_number(name + " VALUE", args[0], 0, 0xFFFF, &request->first, error);
        case ArgShape::Pair16:
        case ArgShape::Pair32: {
            // One limit serves both values: 65536 is refused for Pair16 and accepted for Pair32.
            // The && stops at a bad FIRST, so the message names FIRST when both are bad.
            const uint32_t max = sub.shape == ArgShape::Pair16 ? 0xFFFF : 0xFFFFFFFF;
            return take_number(name + " FIRST", args[0], 0, max, &request->first, error) &&
                   take_number(name + " SECOND", args[1], 0, max, &request->second, error);
        }
        case ArgShape::File:
            // An empty argument ("" in the shell) passes the count of one, so it is caught here.
            // Whether the file exists is not checked at this point.
            if (args[0].empty()) {
                *error = name + " needs a file name";
                return false;
            }
            request->path = args[0];
            return true;
    }
    // Reached only by a shape that is none of the cases above.
    return false;
}

}  // namespace

bool parse_options(int argc, char **argv, Options *options, std::string *error) {
    hushtone_cli::CommandLine line;
    // The parameter `options` hides the table's function of the same name, hence the `::`.
    if (!hushtone_cli::parse_command_line(argc, argv, ::options(), &line, error)) return false;
    // Values are checked before the words are looked at, so a bad --timeout fails the command line
    // even beside --help. A later entry for the same option overwrites the earlier one.
    for (const hushtone_cli::GivenOption &given : line.options) {
        uint32_t number = 0;
        switch (given.option->id) {
            case kHelp:
                options->help = true;
                break;
            case kJson:
                options->json = true;
                break;
            case kTimeout:
                if (!take_number("--timeout", given.value, kMinTimeoutMs, kMaxTimeoutMs, &number, error)) return false;
                // The range check caps this at 3600000, which fits an int.
                options->timeoutMs = static_cast<int>(number);
                break;
            case kClientVersion:
                if (!take_number("--client-version", given.value, 0, kMaxClientVersion, &number, error)) return false;
                options->clientVersion = static_cast<int>(number);
                break;
        }
    }
    // From here help wins over the words: --help is accepted alone or beside an unknown
    // subcommand.
    if (options->help) return true;
    const std::vector<std::string> &words = line.words;
    if (words.empty()) {
        *error = "no subcommand given";
        return false;
    }
    // `words` is not empty here, so begin() + 1 is at most end(); a lone subcommand gives an empty
    // list.
    const std::vector<std::string> args(words.begin() + 1, words.end());
    // Matched before the subcommand lookup. It leaves options->request as it was, so code that
    // runs watch must not rely on the request.
    if (words[0] == "watch") {
        if (!args.empty()) {
            *error = "watch takes no arguments";
            return false;
        }
        options->watch = true;
        return true;
    }
    // The request keeps a pointer to this Subcommand, so the object must outlive the Options.
    const Subcommand *sub = find_subcommand(words[0]);
    if (sub == nullptr) {
        *error = "unknown subcommand '" + words[0] + "'";
        return false;
    }
    return take_arguments(*sub, args, &options->request, error);
}

namespace {

// Each exit status and what it means, worded as docs/harkd-ctl.md has them.
struct ExitMeaning {
    int status;
    const char *meaning;
};

// Rows are printed in this order. The statuses jump from 8 to 129, so each row carries its own
// number; a new CtlExit value needs a row here to appear in --help.
const ExitMeaning kExitMeanings[] = {
    {kExitOk, "the reply's status was 0; watch stopped by Ctrl-C, SIGTERM or SIGHUP"},
    {kExitReplyFailed,
     "the reply reached its callback with -5 (the daemon's status word was not 0, or missing, or a pre-enable "
     "exchange failed) or -52 (the reply was shorter than its layout); the message says which"},
    {kExitUsage, "bad command line; nothing was connected or sent"},
    {kExitNoDaemon,
     "no daemon to connect to (harkd_connect_ver gave -1); a path that holds something else is named for what it "
     "is"},
    {kExitRefused,
     "the library refused the connection: -111 for a client version it does not speak (also any other refusal of "
     "harkd_connect_ver)"},
    {kExitFile,
     "the file cannot be sent: 65536 bytes or more (-27), missing (-2), unreadable (-13), empty (-22), or not a "
     "regular file"},
    {kExitNotSent, "the request could not be written (-5, -107, ...)"},
    {kExitTimeout, "no reply within the time-out"},
    {kExitLost,
     "the connection was lost before the reply (or before the request could be written): closed by the daemon, "
     "or by the client after a malformed frame; the message says which"},
    {kExitHangup, "SIGHUP (the terminal closed) before the reply came; otherwise as 130"},
    {kExitInterrupted,
     "Ctrl-C or SIGTERM before the reply came; when it comes while connecting, nothing is sent"},
};

// `text` in lines of at most `width` characters, each after `indent`; the
// first line's indent is the caller's.
std::string wrapped(const std::string &text, size_t indent, size_t width) {
    std::string out;
    // The caller's indent counts as filled: column == indent means the line has no word yet, so
    // neither a space nor a break goes before the next one.
    size_t column = indent;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // The 1 is the space before the word. With width 80 and column 75, a 4-letter word ends at
        // 80 and stays; a 5-letter one would reach 81 and starts a new line. A word too long for a
        // whole line is not split and runs past the width.
        if (column > indent && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        // Steps over the space; after the last word this is size() + 1, which ends the loop.
        start = end + 1;
    }
    return out;
}

const size_t kHelpWidth = 80;

}  // namespace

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
    for (size_t i = 0; i < kSubcommandCount; ++i) {
        const Subcommand &sub = kSubcommands[i];
        std::string head = std::string(sub.name) + (sub.args[0] != '\0' ? " " : "") + sub.args;
        // Padding to 30 columns lines the help texts up; a longer head pushes its own text to the
        // right.
        fprintf(out, "  %-30s %s\n", head.c_str(), sub.help);
    }
    // The arguments follow the order of the format: the watch line, the two ranges, the option
    // list. The temporary strings behind c_str() live until fprintf returns.
    fprintf(out,
            "  %-30s %s\n"
            "\n"
            "VALUE, FIRST and SECOND are decimal or 0x hex: %s, or %s for key-value.\n"
            "\n"
            "options:\n"
            "%s"
            "\n"
            "A failure is one line on stderr that names what happened (the daemon's status\n"
            "word, a reply without one or too short for its layout, a malformed frame, a\n"
            "close by the daemon...). With --json it is also one JSON object on stdout: a\n"
            "failed reply's object carries \"error\" (the message), \"cause\" and \"exit\"\n"
            "(the exit status); any other failure is\n"
            "  {\"request\":\"NAME\",\"error\":\"MESSAGE\",\"cause\":\"CAUSE\",\"exit\":N}\n"
            "with \"cause\" only where the client library recorded one, \"request\":null for\n"
            "a bad command line and \"watch\" for watch.\n"
            "\n"
            "exit status:\n",
            "watch", "stay connected; print notifications and lost connections", range_text(0, 0xFFFF).c_str(),
            range_text(0, 0xFFFFFFFF).c_str(), hushtone_cli::format_options(::options()).c_str());
    // The indent of 6 is what the format puts before the text: two spaces, the status padded to 3,
    // one space. Changing one means changing the other.
    for (const ExitMeaning &e : kExitMeanings) {
        fprintf(out, "  %-3d %s\n", e.status, wrapped(e.meaning, 6, kHelpWidth).c_str());
    }
    fprintf(out, "\n%s", daemon_address_help());
}
