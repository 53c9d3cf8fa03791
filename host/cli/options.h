// The command line of the host tools (the runner, harkd-sim, harkd-ctl),
// parsed by getopt_long with one set of rules and messages:
// - a long option's value follows as the next argument or after '='
//   (`--output out.wav`, `--output=out.wav`); no abbreviations;
// - a value left out is never taken from the next option: `--output
//   --verbose` is refused, `--output=--verbose` is a file of that name; an
//   empty value is refused;
// - options and other arguments may come in any order; `--` ends the
//   options; a word like `-5` is an argument (a bad value), not an option;
// - one message per fault, without the tool's name or "(see --help)", which
//   the tool adds.
// The usage's option lines come from the same table.
#pragma once

#include <string>
#include <vector>

namespace hushtone_cli {

enum class OptionValue {
    None,      // a flag
    Required,  // --name VALUE or --name=VALUE
    Optional,  // --name=VALUE, or the next argument when takesNextWord accepts it
};

struct Option {
    int id;                 // what the tool's switch sees
    const char *name;       // "ringtone" for --ringtone
    char shortName;         // 'v' for -v (a flag), or 0
    OptionValue value;
    const char *valueName;  // "FILE", for the usage; "" for a flag
    std::string help;       // the usage's text; '\n' starts another line
    // For an Optional value: whether the next argument is taken as it.
    bool (*takesNextWord)(const char *word) = nullptr;
};

struct GivenOption {
    const Option *option;
    bool hasValue;
    std::string value;
};

struct CommandLine {
    std::vector<GivenOption> options;  // in the order given
    std::vector<std::string> words;    // every other argument, in order

    // Whether the option `id` was given.
    bool has(int id) const;
};

// Parses argv[1..argc-1] against `options`. False with a one-line message
// on a bad command line.
bool parse_command_line(int argc, char **argv, const std::vector<Option> &options, CommandLine *line,
                        std::string *error);

// "--name VALUE", "--verbose, -v": an option as the usage and messages show it.
std::string option_spelling(const Option &option);

// The usage's lines for the options: each spelling, then its help in one
// column (on a line of its own after a long spelling).
std::string format_options(const std::vector<Option> &options);

// How wide the help column is: no usage line is longer than 80.
constexpr size_t kHelpWidth = 54;

// `lead` followed by the items, separated by ", ", in lines of the help
// column ('\n' between them); an item is never broken.
std::string wrapped_list(const std::string &lead, const std::vector<std::string> &items);

}  // namespace hushtone_cli
