// The command-line rules every host tool shares (host/cli/options.h), the
// one number syntax (host/cli/numbers.h) and the usage's option lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/cli/numbers.h"
#include "host/cli/options.h"

namespace {

using hushtone_cli::CommandLine;
using hushtone_cli::Option;
using hushtone_cli::OptionValue;

// Ids stored as the first field of each Option. They are not tied to a spelling:
// OptionLinesShareOneColumn uses kLevel for an option with another name.
enum { kOutput, kLevel, kVerbose, kHelp, kSweep, kJson };

// Decides for --sweep whether the next argument is its optional value: "20:50:5" is taken, while
// "ring.wav" stays a word of its own. For an empty string word[0] is the terminator, so the answer
// is false.
bool starts_with_digit(const char *word) { return word[0] >= '0' && word[0] <= '9'; }

// The table is a static handed out by reference, so it still exists when Parse reads the names
// through g.option after the parser has returned.
const std::vector<Option> &TestOptions() {
    static const std::vector<Option> options = {
        {kOutput, "output", 0, OptionValue::Required, "FILE", "where it goes"},
        {kLevel, "level", 0, OptionValue::Required, "L", "a level"},
        {kVerbose, "verbose", 'v', OptionValue::None, "", "more"},
        {kHelp, "help", 'h', OptionValue::None, "", "this text"},
        {kSweep, "sweep", 0, OptionValue::Optional, "RANGE", "a range, or none", starts_with_digit},
        {kJson, "json", 0, OptionValue::None, "", "as JSON"},
    };
    return options;
}

// The outcome of one parse as plain strings. It owns its text, so it can be compared after the
// argv that Parse built is gone.
struct Parsed {
    bool ok = false;
    std::string error;
    std::vector<std::string> options;  // "name" or "name=value"
    std::vector<std::string> words;
};

// Builds an argv the way main gets one, with a program name in front. The arguments come by value
// because the parser is given writable char pointers into them.
Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    std::vector<char *> argv;
    // These pointers lead into the strings of args, so args must not grow or shrink from here on;
    // the program name has to go in before this line. An empty argument gives a pointer to its
    // terminator.
    for (std::string &a : args) argv.push_back(&a[0]);
    // The null closes argv as the C convention wants. It is not part of the count passed below,
    // which is args.size().
    argv.push_back(nullptr);
    CommandLine line;
    Parsed p;
    p.ok = hushtone_cli::parse_command_line(static_cast<int>(args.size()), argv.data(), TestOptions(), &line,
                                            &p.error);
    for (const hushtone_cli::GivenOption &g : line.options) {
        // The "=" shows whether a value was given at all: --sweep alone becomes "sweep", and
        // --sweep=20:50:5 becomes "sweep=20:50:5".
        p.options.push_back(std::string(g.option->name) + (g.hasValue ? "=" + g.value : ""));
    }
    p.words = line.words;
    return p;
}

// One command line and its expected outcome. In rows with an error the two lists are left empty
// and are not compared.
struct LineCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> options;  // as Parsed gives them
    std::vector<std::string> words;
    const char *error;  // the whole message, or null when the line is taken
};

// Googletest finds this overload by the argument's type and prints the row's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class CommandLineTest : public ::testing::TestWithParam<LineCase> {};

// A refused line is judged by its message alone; what the parser had collected before it stopped
// is not looked at.
TEST_P(CommandLineTest, TakesOrRefusesWithItsMessage) {
    const LineCase &c = GetParam();
    const Parsed p = Parse(c.args);
    if (c.error != nullptr) {
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error, c.error);
        return;
    }
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options, c.options);
    EXPECT_EQ(p.words, c.words);
}

// Many rows come in pairs that mark a boundary. After "=" a value is taken literally, so
// --output=--verbose is accepted, but as a separate argument --verbose is refused. "-5" counts as
// a number, so it can be a value or a word, while "-v" is an option. The message suggests the "="
// spelling for --output, whose value is a FILE, and not for --level.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineTest,
    ::testing::Values(
        LineCase{"ValueAsNextArgument", {"--output", "a.wav"}, {"output=a.wav"}, {}, nullptr},
        LineCase{"ValueAfterEquals", {"--output=a.wav"}, {"output=a.wav"}, {}, nullptr},
        LineCase{"InlineValueMayLookLikeAnOption", {"--output=--verbose"}, {"output=--verbose"}, {}, nullptr},
        LineCase{"NegativeNumberIsAValue", {"--level", "-5"}, {"level=-5"}, {}, nullptr},
        LineCase{"NegativeNumberIsAWord", {"-5", "--json"}, {"json"}, {"-5"}, nullptr},
        LineCase{"DashIsAWord", {"-"}, {}, {"-"}, nullptr},
        LineCase{"OptionsAndWordsInAnyOrder", {"mic-test", "--json", "5", "-v"}, {"json", "verbose"},
                 {"mic-test", "5"}, nullptr},
        LineCase{"DoubleDashEndsTheOptions", {"--json", "--", "--verbose", "-v"}, {"json"}, {"--verbose", "-v"},
                 nullptr},
        LineCase{"ShortFlagsTogether", {"-vh"}, {"verbose", "help"}, {}, nullptr},
        LineCase{"OptionalValueInline", {"--sweep=20:50:5"}, {"sweep=20:50:5"}, {}, nullptr},
        LineCase{"OptionalValueAsNextArgument", {"--sweep", "20:50:5"}, {"sweep=20:50:5"}, {}, nullptr},
        LineCase{"OptionalValueLeftOut", {"--sweep", "ring.wav"}, {"sweep"}, {"ring.wav"}, nullptr},
        LineCase{"OptionalValueLeftOutAtTheEnd", {"--sweep"}, {"sweep"}, {}, nullptr},
        LineCase{"ValueLeftOutAtTheEnd", {"--output"}, {}, {}, "--output needs a value"},
        LineCase{"EmptyValue", {"--output="}, {}, {}, "--output needs a value"},
        LineCase{"EmptyValueAsNextArgument", {"--level", ""}, {}, {}, "--level needs a value"},
        LineCase{"FileValueLeftOutBeforeAnOption", {"--output", "--verbose"}, {}, {},
                 "--output needs a value, not the option '--verbose' (a file of that name: --output=--verbose)"},
        LineCase{"FileValueLeftOutBeforeAShortOption", {"--output", "-v"}, {}, {},
                 "--output needs a value, not the option '-v' (a file of that name: --output=-v)"},
        LineCase{"NumberLeftOutBeforeAnOption", {"--level", "--json"}, {}, {},
                 "--level needs a value, not the option '--json'"},
        LineCase{"FlagWithAValue", {"--json=1"}, {}, {}, "--json takes no value"},
        LineCase{"UnknownLongOption", {"--loud"}, {}, {}, "unknown option '--loud'"},
        LineCase{"UnknownLongOptionWithAValue", {"--loud=3"}, {}, {}, "unknown option '--loud'"},
        LineCase{"UnknownShortOption", {"-x"}, {}, {}, "unknown option '-x'"},
        LineCase{"UnknownShortOptionAfterAKnownOne", {"-vx"}, {}, {}, "unknown option '-x'"},
        LineCase{"NoAbbreviation", {"--out", "a.wav"}, {}, {}, "unknown option '--out'"},
        LineCase{"NoAmbiguousAbbreviation", {"--js"}, {}, {}, "unknown option '--js'"}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return info.param.name; });

// Each parse starts afresh, though getopt_long keeps its place between
// calls: a tool, or a test, may parse several command lines in turn.
TEST(CommandLineTest, EachParseStartsAfresh) {
    // Here "v" is a known flag and "x" is not, so the parser gives up with the argument half read.
    // A kept position would make the next line start in the wrong place.
    EXPECT_FALSE(Parse({"-vx"}).ok);  // stops inside a group of short options
    const Parsed next = Parse({"--json", "word"});
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.options, std::vector<std::string>({"json"}));
    EXPECT_EQ(next.words, std::vector<std::string>({"word"}));
    // A third parse, after a successful one, shows that a finished line leaves nothing behind
    // either.
    const Parsed again = Parse({"-h"});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.options, std::vector<std::string>({"help"}));
}

// One text to parse, with the range and syntax to apply. The value field counts just for accepted
// rows; refused rows carry 0 there.
struct NumberCase {
    const char *text;
    uint64_t min, max;
    hushtone_cli::NumberSyntax syntax;
    bool ok;
    uint64_t value;
};

// The quotes make blanks visible, so that " 35" and "35 " can be told apart in a failure.
void PrintTo(const NumberCase &c, std::ostream *os) { *os << "'" << c.text << "'"; }

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, ParsedInItsRangeOrRefused) {
    const NumberCase &c = GetParam();
    // A start value that no row expects as its result, so a refused parse that wrote anything,
    // even 0, is noticed.
    uint64_t value = 12345;
    EXPECT_EQ(hushtone_cli::parse_number(c.text, c.min, c.max, &value, c.syntax), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << "a refused number leaves the value alone";
}

// This syntax reads hex digits after a 0x or 0X prefix, so "0x23" is 35 and "0a" is refused.
constexpr auto kDec = hushtone_cli::NumberSyntax::DecimalOrHex;
// Here the digits are hex with or without the prefix: "000a" and "0x000A" are both 10.
constexpr auto kHex = hushtone_cli::NumberSyntax::Hex;

// Limits are tried on both sides, such as 50 and 51 for a maximum of 50. "1e3" gets a maximum of
// 5000 so that its refusal comes from the syntax and not from the range. Hex "10000" is 65536, one
// above 0xFFFF, and the row of nines does not fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Syntax, NumberTest,
    ::testing::Values(NumberCase{"35", 20, 50, kDec, true, 35},
                      // Blanks around a number count for nothing, before and after alike.
                      NumberCase{" 35", 20, 50, kDec, true, 35}, NumberCase{"35 ", 20, 50, kDec, true, 35},
                      NumberCase{"\t35\t", 20, 50, kDec, true, 35}, NumberCase{"3 5", 20, 50, kDec, false, 0},
                      NumberCase{"0x23", 20, 50, kDec, true, 35}, NumberCase{"0X23", 20, 50, kDec, true, 35},
                      NumberCase{"20", 20, 50, kDec, true, 20}, NumberCase{"50", 20, 50, kDec, true, 50},
                      NumberCase{"19", 20, 50, kDec, false, 0}, NumberCase{"51", 20, 50, kDec, false, 0},
                      NumberCase{"", 0, 50, kDec, false, 0}, NumberCase{"  ", 0, 50, kDec, false, 0},
                      NumberCase{"0x", 0, 50, kDec, false, 0}, NumberCase{"+5", 0, 50, kDec, false, 0},
                      NumberCase{"-5", 0, 50, kDec, false, 0}, NumberCase{"12x", 0, 50, kDec, false, 0},
                      NumberCase{"1e3", 0, 5000, kDec, false, 0}, NumberCase{"0a", 0, 50, kDec, false, 0},
                      NumberCase{"4294967295", 0, 0xFFFFFFFF, kDec, true, 0xFFFFFFFF},
                      NumberCase{"4294967296", 0, 0xFFFFFFFF, kDec, false, 0},
                      NumberCase{"99999999999999999999999", 0, UINT64_MAX, kDec, false, 0},
                      NumberCase{"000a", 0, 0xFFFF, kHex, true, 10}, NumberCase{"0x000A", 0, 0xFFFF, kHex, true, 10},
                      NumberCase{" 0x000a ", 0, 0xFFFF, kHex, true, 10}, NumberCase{"g", 0, 0xFFFF, kHex, false, 0},
                      NumberCase{"10000", 0, 0xFFFF, kHex, false, 0}));

TEST(RangeTextTest, GivesBothEnds) {
    EXPECT_EQ(hushtone_cli::range_text(20, 50), "20..50");
    EXPECT_EQ(hushtone_cli::range_text(0, 4294967295), "0..4294967295");
}

// The usage's option lines: spellings in one column, help lines under one
// another, a long spelling on a line of its own.
TEST(UsageTest, OptionLinesShareOneColumn) {
    const std::vector<Option> options = {
        {kOutput, "output", 0, OptionValue::Required, "FILE", "where it goes;\nsecond line"},
        {kVerbose, "verbose", 'v', OptionValue::None, "", "more"},
        {kSweep, "sweep", 0, OptionValue::Optional, "RANGE", "a range"},
        {kLevel, "a-rather-long-option", 0, OptionValue::Required, "VALUE", "its help"},
    };
    // The help starts at column 26. "  --output FILE" takes 15 characters and is padded by 11,
    // whereas the long spelling takes 30 and so pushes its help to the next line.
    EXPECT_EQ(hushtone_cli::format_options(options),
              "  --output FILE           where it goes;\n"
              "                          second line\n"
              "  --verbose, -v           more\n"
              "  --sweep [RANGE]         a range\n"
              "  --a-rather-long-option VALUE\n"
              "                          its help\n");
}

TEST(UsageTest, ListsWrapBetweenItemsWithinTheHelpColumn) {
    // The item "partial-close[=N] (N 0..65535)" has a blank inside it, which must not serve as a
    // place to break.
    const std::string text = hushtone_cli::wrapped_list(
        "modes:", {"none", "no-answer", "status=N", "short=N", "partial-close[=N] (N 0..65535)", "close"});
    EXPECT_EQ(text, "modes: none, no-answer, status=N, short=N,\npartial-close[=N] (N 0..65535), close");
    // Walks the text line by line, stepping over each newline. The last line has none, so its end
    // is set to the size, and start then passes the size and ends the loop.
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        EXPECT_LE(end - start, hushtone_cli::kHelpWidth);
    }
}

}  // namespace
