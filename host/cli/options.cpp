#include "host/cli/options.h"

#include <getopt.h>
#include <string.h>

namespace hushtone_cli {

namespace {

// getopt_long reports a long option as this plus its position in the table.
constexpr int kLongOptionBase = 256;
// Spellings up to this long share the help column; a longer one has its
// help start on the next line.
constexpr size_t kSpellingWidth = 22;

// An argument that is not an option: anything but "-x..." and "--...", and
// "-" and a dash followed by a digit (a negative number is a bad value).
bool is_word(const char *arg) {
    return arg[0] != '-' || arg[1] == '\0' || (arg[1] >= '0' && arg[1] <= '9');
}

// "--name=value" -> "--name".
std::string name_part(const char *arg) {
    const char *eq = strchr(arg, '=');
    return eq == nullptr ? std::string(arg) : std::string(arg, static_cast<size_t>(eq - arg));
}

std::string long_name(const Option &option) { return std::string("--") + option.name; }

const Option *find_short(const std::vector<Option> &options, int c) {
    for (const Option &option : options) {
        if (c != 0 && option.shortName == c) return &option;
    }
    return nullptr;
}

// A separate value that is really the next option, left out by mistake.
bool looks_like_option(const std::vector<Option> &options, const std::string &value) {
    if (value.compare(0, 2, "--") == 0) return true;
    return value.size() == 2 && value[0] == '-' && find_short(options, value[1]) != nullptr;
}

bool takes_file(const Option &option) {
    return strcmp(option.valueName, "FILE") == 0 || strcmp(option.valueName, "PATH") == 0;
}

// What getopt_long's '?' meant for the argument `arg`.
std::string unknown_or_flag_message(const std::vector<Option> &options, const char *arg) {
    if (optopt >= kLongOptionBase) {
        return long_name(options[static_cast<size_t>(optopt - kLongOptionBase)]) + " takes no value";
    }
    if (optopt != 0) return "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'";
    return "unknown option '" + name_part(arg) + "'";
}

// getopt_long keeps its place between calls: optind 0 starts it afresh (on
// glibc and bionic alike) at its next call, made here on an empty command
// line, so that the scan proper starts at argument 1 with the optstring's
// rules. A tool or test may so parse more than one command line.
void reset_getopt(const char *shortOptions, const struct option *longOptions) {
    char name[] = "";
    char *empty[] = {name, nullptr};
    optind = 0;
    getopt_long(1, empty, shortOptions, longOptions, nullptr);
}

bool take_long_option(const std::vector<Option> &options, int index, int argc, char **argv, int at,
                      CommandLine *line, std::string *error) {
    const Option &option = options[static_cast<size_t>(index)];
    const std::string spelled = name_part(argv[at]);
    if (spelled != long_name(option)) {  // getopt_long takes any unique prefix
        *error = "unknown option '" + spelled + "'";
        return false;
    }
    GivenOption given{&option, optarg != nullptr, optarg != nullptr ? optarg : ""};
    const bool inlineValue = strchr(argv[at], '=') != nullptr;
    if (option.value == OptionValue::Optional && !given.hasValue && optind < argc &&
        option.takesNextWord != nullptr && option.takesNextWord(argv[optind])) {
        given.hasValue = true;
        given.value = argv[optind++];
    }
    if (option.value == OptionValue::Required && !inlineValue && looks_like_option(options, given.value)) {
        *error = long_name(option) + " needs a value, not the option '" + given.value + "'";
        if (takes_file(option)) *error += " (a file of that name: " + long_name(option) + "=" + given.value + ")";
        return false;
    }
    if (given.hasValue && given.value.empty()) {
        *error = long_name(option) + " needs a value";
        return false;
    }
    line->options.push_back(given);
    return true;
}

}  // namespace

bool CommandLine::has(int id) const {
    for (const GivenOption &given : options) {
        if (given.option->id == id) return true;
    }
    return false;
}

bool parse_command_line(int argc, char **argv, const std::vector<Option> &options, CommandLine *line,
                        std::string *error) {
    std::vector<struct option> longOptions;
    // '+': stop at the first argument that is not an option, on every libc
    // alike (the loop below takes it and goes on); ':': report a missing
    // value apart from an unknown option.
    std::string shortOptions = "+:";
    for (size_t i = 0; i < options.size(); ++i) {
        const Option &o = options[i];
        const int has = o.value == OptionValue::None       ? no_argument
                        : o.value == OptionValue::Required ? required_argument
                                                           : optional_argument;
        longOptions.push_back({o.name, has, nullptr, kLongOptionBase + static_cast<int>(i)});
        if (o.shortName != 0) shortOptions += o.shortName;
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;
    reset_getopt(shortOptions.c_str(), longOptions.data());
    for (;;) {
        if (optind >= argc) break;
        if (is_word(argv[optind])) {
            line->words.push_back(argv[optind++]);
            continue;
        }
        const int at = optind;
        int index = -1;
        optarg = nullptr;
        const int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), &index);
        if (c == -1) {
            // Past "--" (or, should getopt_long stop short of an argument,
            // from that one): every argument is a word.
            for (int i = optind > at ? optind : at; i < argc; ++i) line->words.push_back(argv[i]);
            break;
        }
        if (c == '?') {
            *error = unknown_or_flag_message(options, argv[at]);
            return false;
        }
        if (c == ':') {
            const Option *option = optopt >= kLongOptionBase
                                       ? &options[static_cast<size_t>(optopt - kLongOptionBase)]
                                       : find_short(options, optopt);
            *error = (option != nullptr ? long_name(*option) : name_part(argv[at])) + " needs a value";
            return false;
        }
        if (c >= kLongOptionBase) {
            if (!take_long_option(options, c - kLongOptionBase, argc, argv, at, line, error)) return false;
            continue;
        }
        const Option *option = find_short(options, c);
        if (option == nullptr) {
            *error = "unknown option '-" + std::string(1, static_cast<char>(c)) + "'";
            return false;
        }
        line->options.push_back({option, false, ""});
    }
    return true;
}

std::string option_spelling(const Option &option) {
    std::string text = long_name(option);
    if (option.value == OptionValue::Required) text += std::string(" ") + option.valueName;
    if (option.value == OptionValue::Optional) text += std::string(" [") + option.valueName + "]";
    if (option.shortName != 0) text += std::string(", -") + option.shortName;
    return text;
}

std::string format_options(const std::vector<Option> &options) {
    const std::string indent(2 + kSpellingWidth + 2, ' ');
    std::string text;
    for (const Option &option : options) {
        const std::string spelling = option_spelling(option);
        text += "  " + spelling;
        if (spelling.size() > kSpellingWidth) {
            text += "\n" + indent;
        } else {
            text += std::string(kSpellingWidth + 2 - spelling.size(), ' ');
        }
        for (char c : option.help) text += c == '\n' ? "\n" + indent : std::string(1, c);
        text += "\n";
    }
    return text;
}

std::string wrapped_list(const std::string &lead, const std::vector<std::string> &items) {
    std::string text = lead;
    const size_t lastBreak = text.rfind('\n');
    size_t lineStart = lastBreak == std::string::npos ? 0 : lastBreak + 1;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string item = items[i] + (i + 1 < items.size() ? "," : "");
        const size_t lineLength = text.size() - lineStart;
        if (lineLength > 0 && lineLength + 1 + item.size() > kHelpWidth) {
            text += "\n";
            lineStart = text.size();
        } else if (lineLength > 0) {
            text += " ";
        }
        text += item;
    }
    return text;
}

}  // namespace hushtone_cli
