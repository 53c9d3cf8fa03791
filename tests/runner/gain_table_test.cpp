/*
 * Checks how gain tables, which give each level a gain and a speaker level, are parsed, printed
 * and loaded from disk. Most tests build a table as a string with the small helpers below, parse
 * it under the name t.txt and compare the result or the exact message, line number included.
 * Refused tables run through one parameterised test; separate tests cover accepted layouts, line
 * ends, byte-order marks, the default curve and the way from print back to parse. The last test
 * uses real paths in a temporary directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/runner/gain_table.h"
#include "tests/support/test_env.h"

namespace {

using hushtone_runner::GainTable;
using hushtone_runner::default_gain_table;
using hushtone_runner::format_gain_table;
using hushtone_runner::load_gain_table;
using hushtone_runner::parse_gain_table;

// Limits come from the runner, so cases built from them follow a change of range. Others spell
// levels out, and the line-end test expects level 20 to be the lowest, so those need editing by
// hand.
constexpr int kMin = hushtone_runner::kMinLevel;
constexpr int kMax = hushtone_runner::kMaxLevel;
constexpr int kCount = hushtone_runner::kLevelCount;
const std::string kRange = hushtone_runner::level_range_text();

std::string Level(int level) { return std::to_string(level); }

// "20, 21, 22": the first `count` levels of the range.
std::string FirstLevels(int count) {
    std::string text;
    for (int level = kMin; level < kMin + count; ++level) text += (text.empty() ? "" : ", ") + Level(level);
    return text;
}

// Lines for levels from..to with gain 0.5 and speaker level 7.
std::string levels(int from, int to) {
    std::string text;
    for (int level = from; level <= to; ++level) text += std::to_string(level) + " 0.5 7\n";
    return text;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The error is the complete message, not a fragment.
struct BadTableCase {
    const char *name;
    std::string text;
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name for a case instead
// of its contents.
void PrintTo(const BadTableCase &c, std::ostream *os) { *os << c.name; }

class BadGainTableTest : public ::testing::TestWithParam<BadTableCase> {};

TEST_P(BadGainTableTest, RefusedWithFileAndLine) {
    const BadTableCase &c = GetParam();
    // Starting from the default curve makes a partial write visible: level 20 has gain 0.25 there
    // but 0.5 in the lines from levels(), so a parser that stored lines as it read them would fail
    // the comparison in DuplicateLevel.
    GainTable table = default_gain_table();
    GainTable before = table;
    std::string error;
    EXPECT_FALSE(parse_gain_table(c.text, "t.txt", &table, &error));
    EXPECT_EQ(error, c.error);
    // A refused table leaves the caller's table as it was.
    EXPECT_EQ(memcmp(&table, &before, sizeof(table)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadGainTableTest,
    ::testing::Values(
        BadTableCase{"LevelBelowRange", "# table\n" + Level(kMin - 1) + " 0.5 1\n" + levels(kMin, kMax),
                     "t.txt:2: level " + Level(kMin - 1) + " is outside " + kRange},
        BadTableCase{"LevelAboveRange", levels(kMin, kMax) + Level(kMax + 1) + " 0.5 1\n",
                     "t.txt:" + Level(kCount + 1) + ": level " + Level(kMax + 1) + " is outside " + kRange},
        BadTableCase{"LevelNotWhole", levels(20, 29) + "30.5 0.5 1\n", "t.txt:11: level '30.5' is not a whole number"},
        BadTableCase{"DuplicateLevel", levels(20, 30) + "\n25 0.4 3\n" + levels(31, 50),
                     "t.txt:13: level 25 already given on line 6"},
        BadTableCase{"MissingLevels", levels(kMin, kMin + 4) + levels(kMin + 7, kMax),
                     "t.txt: no line for level " + Level(kMin + 5) + ", " + Level(kMin + 6) + " (every level " +
                         kRange + " needs one)"},
        BadTableCase{"EmptyFile", "# nothing here\n\n", "t.txt: no line for level " + FirstLevels(8) + " and " +
                                                              Level(kCount - 8) + " more (every level " + kRange +
                                                              " needs one)"},
        BadTableCase{"ExtraField", "20 0.5 1 9\n", "t.txt:1: expected 3 fields (level gain speakerLevel), found 4"},
        BadTableCase{"MissingField", levels(20, 21) + "22 0.5\n",
                     "t.txt:3: expected 3 fields (level gain speakerLevel), found 2"},
        BadTableCase{"GainNotANumber", "20 loud 1\n", "t.txt:1: gain 'loud' is not a number"},
        BadTableCase{"GainTrailingJunk", "20 0.5x 1\n", "t.txt:1: gain '0.5x' is not a number"},
        BadTableCase{"GainNaN", "20 nan 1\n", "t.txt:1: gain 'nan' is not a number"},
        BadTableCase{"GainAboveOne", "20 1.5 1\n", "t.txt:1: gain 1.5 is outside 0..1"},
        BadTableCase{"GainNegative", "20 -0.1 1\n", "t.txt:1: gain -0.1 is outside 0..1"},
        BadTableCase{"SpeakerNotANumber", "20 0.5 high\n", "t.txt:1: speaker level 'high' is not a number"},
        BadTableCase{"SpeakerOutOfRange", "20 0.5 1e9\n", "t.txt:1: speaker level 1e9 is outside 0..100"},
        BadTableCase{"GainTooCloseToZero", "20 1e-400 1\n",
                     "t.txt:1: gain 1e-400 is out of range: closer to 0 than a number can hold (0..1; write 0 for 0)"},
        BadTableCase{"GainTooLargeForADouble", "20 1e400 1\n", "t.txt:1: gain 1e400 is outside 0..1"},
        BadTableCase{"GainInfinite", "20 inf 1\n", "t.txt:1: gain inf is outside 0..1"},
        BadTableCase{"SpeakerTooCloseToZero", "20 0.5 -1e-999\n",
                     "t.txt:1: speaker level -1e-999 is out of range: closer to 0 than a number can hold (0..100; "
                     "write 0 for 0)"},
        BadTableCase{"CrOnlyLineEndsWithABadLine", "# table\r" + std::string("20 0.5 1\r21 0.5\r"),
                     "t.txt:3: expected 3 fields (level gain speakerLevel), found 2"}),
    [](const ::testing::TestParamInfo<BadTableCase> &info) { return info.param.name; });

TEST(GainTableTest, GoodFileWithCommentsBlankLinesAndCrLf) {
    std::string text = "# level gain speaker\r\n\r\n";
    // A double, so that the division below is not a whole-number one. With levels 20 to 50 the
    // middle one, 35, gets 15 / 30 = 0.5; the middle check needs an even span.
    const double span = kMax - kMin;
    for (int level = kMax; level >= kMin; --level) {  // any order
        text += "  " + std::to_string(level) + "\t" + std::to_string((level - kMin) / span) + "  " +
                std::to_string(level - kMin) + "   # level " + std::to_string(level) + "\r\n";
    }
    GainTable table;
    std::string error;
    ASSERT_TRUE(parse_gain_table(text, "t.txt", &table, &error)) << error;
    EXPECT_FLOAT_EQ(table.at(kMin).gain, 0.0f);
    EXPECT_FLOAT_EQ(table.at((kMin + kMax) / 2).gain, 0.5f);
    EXPECT_FLOAT_EQ(table.at(kMax).gain, 1.0f);
    EXPECT_FLOAT_EQ(table.at(kMax).speakerLevel, static_cast<float>(span));
}

// Lines may end in LF, CR LF or a lone CR (as classic Mac OS and some
// spreadsheets save text), also mixed in one file; the line numbers of
// messages count them all.
TEST(GainTableTest, EveryKindOfLineEnd) {
    struct Case {
        const char *name;
        const char *end;
    };
    const Case cases[] = {{"Lf", "\n"}, {"CrLf", "\r\n"}, {"CrOnly", "\r"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string("# level gain speaker") + c.end + c.end;
        for (int level = kMin; level <= kMax; ++level) text += std::to_string(level) + " 0.25 3" + c.end;
        GainTable table;
        std::string error;
        ASSERT_TRUE(parse_gain_table(text, "t.txt", &table, &error)) << error;
        EXPECT_FLOAT_EQ(table.at(kMax).gain, 0.25f);
        text += std::string("20 0.5 1") + c.end;
        EXPECT_FALSE(parse_gain_table(text, "t.txt", &table, &error));
        EXPECT_EQ(error, "t.txt:" + std::to_string(kCount + 3) + ": level 20 already given on line 3");
    }
    std::string mixed;
    for (int level = kMin; level <= kMax; ++level) {
        // The ends take turns: 20 gets LF, 21 a lone CR, 22 CR LF. After a lone CR comes a digit,
        // never an LF that would turn the two into one line end.
        mixed += std::to_string(level) + " 0.5 7" + (level % 3 == 0 ? "\r" : level % 3 == 1 ? "\r\n" : "\n");
    }
    GainTable table;
    std::string error;
    EXPECT_TRUE(parse_gain_table(mixed, "t.txt", &table, &error)) << error;
}

// Saved by an editor that writes a UTF-8 byte-order mark: read as text.
// UTF-16 is refused by name rather than read as garbage.
TEST(GainTableTest, ByteOrderMarks) {
    GainTable table;
    std::string error;
    ASSERT_TRUE(parse_gain_table("\xEF\xBB\xBF# saved with a mark\r\n" + levels(kMin, kMax), "t.txt", &table, &error))
        << error;
    EXPECT_FLOAT_EQ(table.at(kMin).gain, 0.5f);
    // Here the mark touches the first level, so leaving it in would spoil a number and not just a
    // comment.
    ASSERT_TRUE(parse_gain_table("\xEF\xBB\xBF" + levels(kMin, kMax), "t.txt", &table, &error)) << error;
    // The length is passed because the text holds zero bytes, at which a plain C string would end.
    // The literals are split so that a following digit is not taken into the escape before it.
    // This one has the little-endian mark, the next the big-endian one.
    EXPECT_FALSE(parse_gain_table(std::string("\xFF\xFE" "2\0" "0\0", 6), "t.txt", &table, &error));
    EXPECT_EQ(error, "t.txt: the file is saved as UTF-16; save it as UTF-8 or plain text");
    EXPECT_FALSE(parse_gain_table(std::string("\xFE\xFF\0" "2", 4), "t.txt", &table, &error));
    EXPECT_EQ(error, "t.txt: the file is saved as UTF-16; save it as UTF-8 or plain text");
}

TEST(GainTableTest, DefaultCurveRisesFromQuarterToUnity) {
    GainTable table = default_gain_table();
    EXPECT_FLOAT_EQ(table.at(kMin).gain, 0.25f);
    EXPECT_FLOAT_EQ(table.at(kMax).gain, 1.0f);
    EXPECT_FLOAT_EQ(table.at(kMin).speakerLevel, 1.0f);
    EXPECT_FLOAT_EQ(table.at(kMax).speakerLevel, 15.0f);
    // Gain must rise at every step, whereas neighbouring levels may share a speaker level.
    for (int level = kMin + 1; level <= kMax; ++level) {
        EXPECT_GT(table.at(level).gain, table.at(level - 1).gain) << level;
        EXPECT_GE(table.at(level).speakerLevel, table.at(level - 1).speakerLevel) << level;
    }
}

TEST(GainTableTest, PrintedTableReadsBack) {
    GainTable table = default_gain_table();
    GainTable again;
    std::string error;
    ASSERT_TRUE(parse_gain_table(format_gain_table(table), "printed", &again, &error)) << error;
    for (int level = hushtone_runner::kMinLevel; level <= hushtone_runner::kMaxLevel; ++level) {
        // Gains may lose a little to rounding in the printed text; speaker levels must come back
        // exactly.
        EXPECT_NEAR(again.at(level).gain, table.at(level).gain, 1e-6) << level;
        EXPECT_EQ(again.at(level).speakerLevel, table.at(level).speakerLevel) << level;
    }
}

TEST(GainTableTest, UnreadableFilesAreRefused) {
    hushtone_test::TempDir dir;
    GainTable table;
    std::string error;
    EXPECT_FALSE(load_gain_table(dir.file("missing.txt"), &table, &error));
    EXPECT_EQ(error, "cannot open gain table " + dir.file("missing.txt") + ": No such file or directory");
    // A directory exists but cannot be read as a file, which gives a different message from a
    // missing path. Only the start is compared, since rfind from position 0 can match nowhere
    // else; the system's reason is left open.
    EXPECT_FALSE(load_gain_table(dir.path(), &table, &error));
    EXPECT_EQ(error.rfind("cannot read gain table " + dir.path() + ": ", 0), 0u) << error;

    std::ofstream(dir.file("bad.txt")) << levels(20, 49) << "50 0.5 7 extra\n";
    EXPECT_FALSE(load_gain_table(dir.file("bad.txt"), &table, &error));
    EXPECT_EQ(error, dir.file("bad.txt") + ":31: expected 3 fields (level gain speakerLevel), found 4");
}

}  // namespace
