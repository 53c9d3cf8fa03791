// The command line: values that are left out, sweep ranges, options that do
// nothing with the others, and the help text against docs/runner.md.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/runner/gain_table.h"
#include "host/runner/options.h"

namespace {

using hushtone_runner::Options;
using hushtone_runner::parse_options;
using hushtone_runner::SampleFormatChoice;
using hushtone_runner::sample_format_choice_name;

// The case table and the help check spell the level limits through these strings, so a change to
// the constants moves the command lines and the expected messages together instead of leaving
// stale numbers behind.
const std::string kMin = std::to_string(hushtone_runner::kMinLevel);
const std::string kMax = std::to_string(hushtone_runner::kMaxLevel);
// Ten under the lowest level, so it lies outside the range whatever kMinLevel is. The sweep and
// timeline cases use it where a well-formed number must be refused for its size alone.
const std::string kBelow = std::to_string(hushtone_runner::kMinLevel - 10);

// One command line with its verdict. `ok` and `text` together choose among three outcomes: refused
// with `text` in the error, accepted without a warning, or accepted with exactly one warning that
// holds `text`.
struct OptionsCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores, or GoogleTest rejects it.
    const char *name;
    std::vector<std::string> args;
    bool ok;
    std::string text;  // within the error, or within the one warning; "" for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionsCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const OptionsCase &c, std::ostream *os) { *os << c.name; }

// Runs parse_options on a command line written as a list. The list is taken by value because the
// program's name is put in front of it and the parser gets writable pointers into its strings.
bool parse(std::vector<std::string> args, Options *options, std::string *error) {
    args.insert(args.begin(), "hushtone");
    std::vector<char *> argv;
    // The pointers are gathered only after the insertion above, which may move the strings and
    // leave earlier pointers dangling. They hold until this function returns, when `args` is
    // destroyed.
    for (std::string &a : args) argv.push_back(&a[0]);
    return parse_options(static_cast<int>(argv.size()), argv.data(), options, error);
}

// The instantiated cases run under the name Cases/OptionsTest, while the plain TESTs further down
// run as OptionsTest. A filter of OptionsTest.* therefore picks the plain ones and leaves the
// table out.
class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTest, ParsedOrRefusedWithItsRule) {
    const OptionsCase &c = GetParam();
    Options options;
    std::string error;
    // Stops the case when the verdict is wrong, since the checks below read either the error or
    // the warnings depending on it. The parser's error is printed to show why a line was refused.
    ASSERT_EQ(parse(c.args, &options, &error), c.ok) << error;
    if (!c.ok) {
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        // A refusal has to fit on one line, however long its explanation is.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    } else if (c.text.empty()) {
        // The streamed warnings[0] is evaluated only when the expectation fails, which is when the
        // list has an entry, so the index is valid.
        EXPECT_TRUE(options.warnings.empty()) << options.warnings[0];
    } else {
        // An ASSERT, because the next line indexes the list. The exact count also means that a
        // command line earning a second warning fails, even if the expected one is among them.
        ASSERT_EQ(options.warnings.size(), 1u);
        EXPECT_NE(options.warnings[0].find(c.text), std::string::npos) << options.warnings[0];
    }
}

// Ranges are probed at their edges: --follow refuses 999 and 60001 but takes 1000 and 60000,
// besides 0 for off. Options whose value may be left out appear both ways: --coupling before
// --follow uses its default, and --coupling 44 takes the number. A leading dash does not always
// mean an option: -5 after --latency is read as a value and refused for its range, while --verbose
// after --ringtone counts as a missing value. Expected texts are fragments, so a case pins only
// the words it lists.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsTest,
    ::testing::Values(
        OptionsCase{"ValueLeftOutBeforeAnOption", {"--ringtone", "--verbose"}, false,
                    "--ringtone needs a value, not the option '--verbose' (a file of that name: --ringtone=--verbose)"},
        OptionsCase{"ValueLeftOutBeforeAShortOption", {"--gain-table", "-v"}, false, "--gain-table needs a value"},
        OptionsCase{"ValueLeftOutAtTheEnd", {"--output"}, false, "--output needs a value"},
        OptionsCase{"EmptyInlineValue", {"--output="}, false, "--output needs a value"},
        OptionsCase{"InlineValueMayLookLikeAnOption", {"--ringtone=--verbose"}, true, ""},
        OptionsCase{"NegativeNumberIsAValue", {"--latency", "-5"}, false,
                    "--latency takes milliseconds from 0 to 10000, not '-5'"},
        OptionsCase{"SweepStepTooLarge", {"--sweep", "20:50:100"}, false,
                    "--sweep 20:50:100: STEP is '100'; it must be a whole number from 1 to 30"},
        OptionsCase{"SweepFromBelowTheLevels", {"--sweep", kBelow + ":" + kMax + ":5"}, false,
                    "--sweep " + kBelow + ":" + kMax + ":5: FROM is '" + kBelow + "'; it must be a whole number from " +
                        kMin + " to " + kMax + " (a room level)"},
        OptionsCase{"SweepToNotANumber", {"--sweep=20:x:5"}, false, "TO is 'x'; it must be a whole number"},
        OptionsCase{"SweepGoingDown", {"--sweep", "40:20:5"}, false, "FROM (40) is above TO (20)"},
        OptionsCase{"SweepWithTwoParts", {"--sweep", kMin + ":" + kMax}, false,
                    "--sweep takes FROM:TO:STEP (three whole numbers, e.g. " + kMin + ":" + kMax + ":5), not '" + kMin +
                        ":" + kMax + "'"},
        OptionsCase{"SweepWithoutRangeBeforeAnOption", {"--sweep", "--verbose"}, true, ""},
        OptionsCase{"OutputWithSweep", {"--sweep", "--output", "x.wav"}, false, "leave out --output"},
        OptionsCase{"PlotOfOneRing", {"--plot", "x.svg"}, true, ""},
        OptionsCase{"TimelineFollowed", {"--room-timeline", "0:30,8:45,15:25", "--follow", "2000"}, true, ""},
        OptionsCase{"TimelineWithDecimalSeconds", {"--room-timeline", "0:30,7.5:45", "--follow", "1000"}, true, ""},
        OptionsCase{"TimelineNotFollowed", {"--room-timeline", "0:30,8:45"}, true,
                    "only a ring that follows the room (--follow MS) hears"},
        OptionsCase{"TimelineNotStartingAtZero", {"--room-timeline", "2:30,8:45"}, false,
                    "--room-timeline 2:30,8:45: step '2:30': the first step is at 0 seconds"},
        OptionsCase{"TimelineGoingBack", {"--room-timeline", "0:30,8:45,5:25"}, false,
                    "step '5:25' does not come after the step before it"},
        OptionsCase{"TimelineLevelOutside", {"--room-timeline", "0:30,8:" + kBelow}, false,
                    "the level '" + kBelow + "' is not a level " + kMin + ".." + kMax},
        OptionsCase{"TimelineWithoutColon", {"--room-timeline", "0:30,845"}, false, "step '845' is not SECONDS:LEVEL"},
        OptionsCase{"TimelineNegativeTime", {"--room-timeline", "-1:30"}, false, "is not a number of seconds"},
        OptionsCase{"TimelineWithALevel", {"--room-timeline", "0:30", "--room-level", "35"}, false,
                    "not more than one"},
        OptionsCase{"TimelineWithASweep", {"--room-timeline", "0:30", "--sweep"}, false, "leave out --room-level"},
        OptionsCase{"FollowOff", {"--follow", "0"}, true, ""},
        OptionsCase{"FollowAtTheLowestEnd", {"--follow", "1000"}, true, ""},
        OptionsCase{"FollowAtTheHighestEnd", {"--follow", "60000"}, true, ""},
        OptionsCase{"FollowTooOften", {"--follow", "999"}, false,
                    "--follow takes milliseconds of the ring's audio from 1000 to 60000, or 0, not '999'"},
        OptionsCase{"FollowTooSeldom", {"--follow", "60001"}, false, "--follow takes milliseconds"},
        OptionsCase{"CouplingAtItsDefault", {"--coupling", "--follow", "1000"}, true, ""},
        OptionsCase{"CouplingWithAValue", {"--coupling", "44", "--follow", "1000"}, true, ""},
        OptionsCase{"CouplingInline", {"--coupling=60", "--follow", "1000"}, true, ""},
        OptionsCase{"CouplingOutside", {"--coupling=91", "--follow", "1000"}, false,
                    "--coupling takes decibels from 0 to 90, not '91'"},
        OptionsCase{"CouplingWithoutFollowing", {"--coupling"}, true, "only a ring that follows the room"},
        OptionsCase{"CouplingWithARunningDaemon", {"--daemon-socket", "/tmp/d.sock", "--coupling"}, false,
                    "are for the simulator"},
        OptionsCase{"RealtimeTakesNoValue", {"--realtime=yes"}, false, "--realtime takes no value"},
        OptionsCase{"RingSecondsTooLong", {"--ring-seconds", "3601"}, false,
                    "--ring-seconds takes whole seconds from 1 to 3600, not '3601'"},
        OptionsCase{"DumpWithSweep", {"--sweep", "--dump"}, false, "leave out --dump with --sweep"},
        OptionsCase{"DumpTakesNoValue", {"--dump=yes"}, false, "--dump takes no value"},
        OptionsCase{"SimulatorWithRunningDaemon", {"--daemon-socket", "/tmp/d.sock", "--simulator", "sim"}, false,
                    "leave them out with --daemon-socket"},
        OptionsCase{"FaultStatusTooLarge", {"--daemon-fault", "status=65536"}, false, "--daemon-fault takes none"},
        OptionsCase{"FaultGarbageTooLarge", {"--daemon-fault", "garbage=1048577"}, false, "--daemon-fault takes"},
        OptionsCase{"FaultWithoutItsNumber", {"--daemon-fault", "short"}, false, "--daemon-fault takes"},
        OptionsCase{"FaultNumberNotTaken", {"--daemon-fault", "no-answer=3"}, false, "--daemon-fault takes"},
        OptionsCase{"FaultPartialCloseBare", {"--daemon-fault", "partial-close"}, true, ""},
        OptionsCase{"FaultPartialCloseWithNumber", {"--daemon-fault", "partial-close=7"}, true, ""},
        OptionsCase{"ProgressBothWays", {"--progress", "--no-progress"}, false, "not both"},
        OptionsCase{"ForcedGainWithoutTheHelper", {"--force-software-gain"}, true,
                    "--force-software-gain changes nothing without --speaker-helper"},
        OptionsCase{"PrintTableWithARingtone", {"--print-gain-table", "--ringtone", "x.wav"}, true,
                    "--ringtone does nothing with --print-gain-table"},
        OptionsCase{"PrintTableWithABareRingtone", {"--print-gain-table", "x.wav"}, true,
                    "--ringtone does nothing with --print-gain-table"},
        OptionsCase{"BareArgumentIsTheRingtone", {"ring.wav", "--verbose"}, true, ""},
        OptionsCase{"RingtoneTwice", {"--ringtone", "a.wav", "b.wav"}, false,
                    "'b.wav' would be a second ringtone besides 'a.wav'; give one, as --ringtone FILE or as the one "
                    "argument that is not an option"},
        OptionsCase{"TwoBareArguments", {"a.wav", "b.wav"}, false, "'b.wav' would be a second ringtone"},
        OptionsCase{"LevelWithABlankBefore", {"--room-level", " " + kMin}, true, ""},
        OptionsCase{"LevelWithABlankAfter", {"--room-level", kMax + " "}, true, ""},
        OptionsCase{"LevelWithABlankInside", {"--room-level", "3 5"}, false,
                    "--room-level takes a whole number from " + kMin + " to " + kMax + ", not '3 5'"},
        OptionsCase{"FaultClose", {"--daemon-fault", "close"}, true, ""},
        OptionsCase{"FaultCloseWithNumber", {"--daemon-fault", "close=1"}, false, "--daemon-fault takes"},
        OptionsCase{"AbbreviatedOption", {"--verb"}, false, "unknown option '--verb'"},
        OptionsCase{"FormatS16", {"--format", "s16"}, true, ""},
        OptionsCase{"FormatFloat", {"--format=float"}, true, ""},
        OptionsCase{"FormatAutoIsTheDefaultNotAChoice", {"--format", "auto"}, false,
                    "--format takes s16 or float, not 'auto'"},
        OptionsCase{"FormatUnknown", {"--format", "f32"}, false, "--format takes s16 or float, not 'f32'"}),
    [](const ::testing::TestParamInfo<OptionsCase> &info) { return info.param.name; });

// What the new options leave in the options: the timeline, following, the
// coupling's decibels (its default without a value) and the ring's length.
TEST(OptionsTest, RoomOverTheRingsTime) {
    Options options;
    std::string error;
    ASSERT_TRUE(parse({"--room-timeline", "0:30,8:45,15:25", "--follow", "2000", "--coupling", "--realtime"},
                      &options, &error))
        << error;
    // Guards the index used below: three steps separated by commas must give three entries.
    ASSERT_EQ(options.roomTimeline.size(), 3u);
    // Step 8:45 is split at the colon into 8 seconds and level 45. Comparing the double exactly is
    // fine, as 8.0 has an exact binary form.
    EXPECT_EQ(options.roomTimeline[1].seconds, 8.0);
    EXPECT_EQ(options.roomTimeline[1].level, 45);
    EXPECT_EQ(options.followMs, 2000);
    EXPECT_TRUE(options.coupling);
    // --coupling is followed by --realtime here, so it has no value of its own and the simulator's
    // default must be filled in.
    EXPECT_EQ(options.couplingDb, kSimDefaultCouplingDb);
    EXPECT_TRUE(options.realtime);
    // No --ring-seconds was given, so the length is derived: the last step starts at 15 seconds,
    // and the tail is added so that its level is heard for a while.
    EXPECT_EQ(options.ringSeconds, 15.0 + hushtone_runner::kTimelineTailSeconds) << "rings past the last step";

    // A fresh object, so that nothing from the first command line can satisfy the checks below.
    Options given;
    // Without --follow the timeline and the coupling only earn warnings, as the table's cases
    // show, so this line is still accepted.
    ASSERT_TRUE(parse({"--room-timeline", "0:30,7.5:45", "--ring-seconds", "9", "--coupling", "44"}, &given,
                      &error))
        << error;
    EXPECT_EQ(given.roomTimeline[1].seconds, 7.5);
    // An explicit length wins over the derived one, which would have been 7.5 seconds plus the
    // tail.
    EXPECT_EQ(given.ringSeconds, 9.0);
    EXPECT_EQ(given.couplingDb, 44.0);
}

// A bare argument is the ringtone, wherever it stands; "--" lets a name
// that starts with a dash be one.
TEST(OptionsTest, BareArgumentIsTakenAsTheRingtone) {
    // The lines put the name alone, between two options, after --sweep and after "--". The --sweep
    // line matters because that option may take a range: it must leave ring.wav to be the ringtone
    // instead of refusing it as a malformed range.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"ring.wav"}, {"--verbose", "ring.wav", "--dump"}, {"--sweep", "ring.wav"}, {"--", "ring.wav"}}) {
        // New for each line, so a ringtone kept from the line before cannot make this one pass.
        Options options;
        std::string error;
        ASSERT_TRUE(parse(args, &options, &error)) << error;
        EXPECT_EQ(options.ringtone, "ring.wav");
    }
    Options options;
    std::string error;
    // Without the "--" in front, a name starting with a dash would be read as an option.
    ASSERT_TRUE(parse({"--", "-odd.wav"}, &options, &error)) << error;
    EXPECT_EQ(options.ringtone, "-odd.wav");
}

// Blanks around a number count for nothing, before and after alike.
TEST(OptionsTest, BlanksAroundALevelAreAlike) {
    const int level = hushtone_runner::kDefaultRoomLevel;
    const std::string digits = std::to_string(level);
    // A blank before, a blank after, and both. The table's blank cases check only that such a
    // level is accepted; here the parsed number is checked too.
    for (const std::string &text : {" " + digits, digits + " ", " " + digits + " "}) {
        Options options;
        std::string error;
        ASSERT_TRUE(parse({"--room-level", text}, &options, &error)) << error;
        // The quotes make the blanks visible in a failure message.
        EXPECT_EQ(options.roomLevel, level) << "'" << text << "'";
    }
}

TEST(OptionsTest, FormatSetsTheSessionsChoice) {
    // The empty command line is the way to kAuto, since the table shows that "--format auto" is
    // refused.
    const struct {
        std::vector<std::string> args;
        SampleFormatChoice choice;
    } cases[] = {{{}, SampleFormatChoice::kAuto},
                 {{"--format", "s16"}, SampleFormatChoice::kS16},
                 {{"--format", "float"}, SampleFormatChoice::kFloat}};
    for (const auto &c : cases) {
        Options options;
        std::string error;
        ASSERT_TRUE(parse(c.args, &options, &error)) << error;
        // The message names the expected choice, which tells the three cases apart.
        EXPECT_EQ(options.sampleFormat, c.choice) << sample_format_choice_name(c.choice);
    }
}

TEST(OptionsTest, SweepRangeIsTaken) {
    Options options;
    std::string error;
    // Three different numbers, so that fields filled in the wrong order show up. The --verbose
    // behind the range checks that parsing goes on after the value.
    ASSERT_TRUE(parse({"--sweep", "30:44:7", "--verbose"}, &options, &error)) << error;
    EXPECT_TRUE(options.sweep);
    EXPECT_EQ(options.sweepFrom, 30);
    EXPECT_EQ(options.sweepTo, 44);
    EXPECT_EQ(options.sweepStep, 7);
    EXPECT_TRUE(options.verbose);
}

// The option named at the start of each line that starts with `lead`.
std::set<std::string> options_in(const std::string &text, const std::string &lead) {
    // A set, so the order of the lines and repeated entries do not matter when the help is
    // compared with the documentation.
    std::set<std::string> names;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // compare() cuts its range to the line's length, so a line shorter than `lead` just fails
        // to match.
        if (line.compare(0, lead.size(), lead) != 0) continue;
        // The name ends at the first character that is neither a lower-case letter nor a dash,
        // such as a blank, "=", "[" or a backquote. In "  --follow MS" the lead is 4 characters
        // long and the blank is at index 10, so 6 characters, "follow", are taken.
        size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", lead.size());
        // When the name runs to the end of the line, `end` is npos; the length is then still
        // larger than what is left, and substr() stops at the line's end. The dashes are put back
        // so that names found after different leads compare equal.
        names.insert("--" + line.substr(lead.size(), end - lead.size()));
    }
    return names;
}

// The help and the option table of docs/runner.md list the same options
// with the same ranges and fault spellings.
TEST(OptionsTest, HelpAndDocumentationAgree) {
    // HUSHTONE_SOURCE_DIR has to be a string literal, as it is joined to the path by the compiler.
    // The test thus reads the source tree and does not depend on the folder it is run from.
    std::ifstream in(HUSHTONE_SOURCE_DIR "/docs/runner.md");
    // Stops at once if the document cannot be opened, rather than reporting every option as
    // undocumented.
    ASSERT_TRUE(in.good());
    std::stringstream doc;
    doc << in.rdbuf();
    std::string help = hushtone_runner::usage_text();
    // Exactly two blanks before the dashes: a help line indented further is not counted, even if
    // it starts with an option.
    std::set<std::string> helpOptions = options_in(help, "  --");
    // Matches table rows whose first cell opens with a backquoted long option; options mentioned
    // in running text are passed over.
    std::set<std::string> docOptions = options_in(doc.str(), "| `--");
    EXPECT_EQ(helpOptions, docOptions);
    // Spellings that both texts must contain character for character. The level range follows the
    // constants; the other entries are literals, to be changed here whenever a limit or a fault's
    // spelling changes in the help and the document.
    const std::string shared[] = {kMin + " (quiet) .. " + kMax + " (loud)", "0..10000", "1..65536", "0..60000",
                                  "STEP 1..30", "none", "no-answer", "status=N", "short=N", "partial-close[=N]",
                                  "garbage=N", "close", "N 0..65535", "N 0..1048576", "8000..384000 Hz"};
    for (const std::string &text : shared) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
        EXPECT_NE(doc.str().find(text), std::string::npos) << text;
    }
}

}  // namespace
