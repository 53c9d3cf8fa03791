// Every subcommand against the simulator: the request that goes out, and
// the reply as printed, readable and as JSON.
#include <string>
#include <vector>

#include "host/harkd-ctl/subcommands.h"
#include "tests/ctl/ctl_fixture.h"

// A subcommand's name in a failure message (found by argument lookup, so
// beside the type).
void PrintTo(const Subcommand &sub, std::ostream *out) { *out << sub.name << " " << sub.args; }

namespace ctl_test {
namespace {

using Bytes = std::vector<uint8_t>;

// One frame the simulator is expected to have received, compared by code and by payload bytes.
struct SentFrame {
    uint16_t code;
    Bytes payload;
};

// The number 2000000 (0x001e8480) with its highest byte first. The cases below expect it under
// code 0x0008 ahead of an event-log, audio-log or audio-buf control that switches on; EventLogOff
// shows that the value 0 goes out without it.
const Bytes kPreEnablePayload = {0x00, 0x1e, 0x84, 0x80};
// The most that a frame's two length bytes can express.
const size_t kLargestFile = 65535;
const size_t kSmallFile = 100;
// Stands for the path of a file the test writes (its size in the case).
const char kFileArg[] = "@file";

// A file case leaves the payload of its sent frame empty, and the test fills it in from the file's
// pattern.
struct RequestCase {
    const char *name;
    std::vector<std::string> args;
    size_t fileSize;  // for kFileArg: the file's size, sent as its payload
    std::vector<SentFrame> sent;
    // Null in `text` and `json` stands for the noise reply, which noise_text and noise_json put
    // together for both noise cases.
    const char *text;
    const char *json;
};

// Values 3..8 (3 4 5 6 8 9) add up to 35: raw 0, below the range.
const char kNoiseValuesText[] =
    "values 7 1 2 3 4 5 6 8 9 10 11 12 13 14 15 16 17 18 19 20 4294967295, tail 1 2 65535, sum of values 3..8 35 "
    "(raw 0), effect level 20";
const char kNoiseValuesJson[] =
    "\"values\":[7,1,2,3,4,5,6,8,9,10,11,12,13,14,15,16,17,18,19,20,4294967295],\"tail\":[1,2,65535],\"sum\":35,"
    "\"raw\":0,\"level\":20";

// The age is above the signed 32-bit range: printed as signed it would read -294967296 and the
// comparison would fail.
std::string noise_text() {
    return std::string("noise-estimate: status 0 (ok), age 4000000000, field 65535, ") + kNoiseValuesText;
}
std::string noise_json() {
    return std::string("{\"request\":\"noise-estimate\",\"status\":0,\"age\":4000000000,\"field\":65535,") +
           kNoiseValuesJson + "}";
}

const RequestCase kCases[] = {
    {"LoadFirmware", {"load-firmware"}, 0, {{0x4000, {}}}, "load-firmware: status 0 (ok)",
     "{\"request\":\"load-firmware\",\"status\":0}"},
    {"LoadAcousticModel", {"load-acoustic-model", kFileArg}, kSmallFile, {{0x0100, {}}},
     "load-acoustic-model: status 0 (ok)", "{\"request\":\"load-acoustic-model\",\"status\":0}"},
    {"LoadLanguageModelOfTheLargestSize", {"load-language-model", kFileArg}, kLargestFile, {{0x0101, {}}},
     "load-language-model: status 0 (ok)", "{\"request\":\"load-language-model\",\"status\":0}"},
    {"MicTest", {"mic-test", "300"}, 0, {{0x0004, {0x01, 0x2c}}}, "mic-test: status 0 (ok)",
     "{\"request\":\"mic-test\",\"status\":0}"},
    // Blanks around a number count for nothing, before and after alike.
    {"MicTestWithBlanks", {"mic-test", " 300 "}, 0, {{0x0004, {0x01, 0x2c}}}, "mic-test: status 0 (ok)",
     "{\"request\":\"mic-test\",\"status\":0}"},
    {"SensorHubTest", {"sensor-hub-test"}, 0, {{0x0005, {}}}, "sensor-hub-test: status 0 (ok)",
     "{\"request\":\"sensor-hub-test\",\"status\":0}"},
    {"InterruptTest", {"interrupt-test"}, 0, {{0x000C, {0x00, 0x01}}}, "interrupt-test: status 0 (ok)",
     "{\"request\":\"interrupt-test\",\"status\":0}"},
    {"EventLogOnAfterPreEnable", {"event-log-ctrl", "5"}, 0, {{0x0008, kPreEnablePayload}, {0x0006, {0x00, 0x01}}},
     "event-log-ctrl: status 0 (ok)", "{\"request\":\"event-log-ctrl\",\"status\":0}"},
    {"EventLogOff", {"event-log-ctrl", "0"}, 0, {{0x0006, {0x00, 0x00}}}, "event-log-ctrl: status 0 (ok)",
     "{\"request\":\"event-log-ctrl\",\"status\":0}"},
    {"AudioLogOnAfterPreEnable", {"audio-log-ctrl", "258"}, 0, {{0x0008, kPreEnablePayload}, {0x0007, {0x01, 0x02}}},
     "audio-log-ctrl: status 0 (ok)", "{\"request\":\"audio-log-ctrl\",\"status\":0}"},
    {"AudioBufOnInHex", {"audio-buf-ctrl", "0x1"}, 0, {{0x0008, kPreEnablePayload}, {0x4001, {0x00, 0x01}}},
     "audio-buf-ctrl: status 0 (ok)", "{\"request\":\"audio-buf-ctrl\",\"status\":0}"},
    {"DockStateLargest", {"dock-state", "65535"}, 0, {{0x0009, {0xff, 0xff}}}, "dock-state: status 0 (ok)",
     "{\"request\":\"dock-state\",\"status\":0}"},
    {"RecognitionCtrl", {"recognition-ctrl", "1", "0x0203"}, 0, {{0x0003, {0x00, 0x01, 0x02, 0x03}}},
     "recognition-ctrl: status 0 (ok)", "{\"request\":\"recognition-ctrl\",\"status\":0}"},
    {"NoiseEstimateAsTheEffectAsks", {"noise-estimate"}, 0, {{0x000A, {0x00, 0x01}}}, nullptr, nullptr},
    {"NoiseEstimateWithValue", {"noise-estimate", "0xABCD"}, 0, {{0x000A, {0xab, 0xcd}}}, nullptr, nullptr},
    {"DspVersion", {"dsp-version"}, 0, {{0x000B, {}}}, "dsp-version: status 0 (ok), version \"harkd-sim 1.0\"",
     "{\"request\":\"dsp-version\",\"status\":0,\"version\":\"harkd-sim 1.0\"}"},
    {"ModeTimes", {"mode-times"}, 0, {{0x000E, {}}}, "mode-times: status 0 (ok), count 3, times 1000 2000 3000",
     "{\"request\":\"mode-times\",\"status\":0,\"count\":3,\"times\":[1000,2000,3000]}"},
    {"KeyValueLargest", {"key-value", "1", "4294967295"}, 0,
     {{0x000F, {0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff}}},
     "key-value: status 0 (ok), first 1, second 4294967295",
     "{\"request\":\"key-value\",\"status\":0,\"first\":1,\"second\":4294967295}"},
};

class CtlRequestTest : public CtlTest, public ::testing::WithParamInterface<std::tuple<RequestCase, bool>> {};

TEST_P(CtlRequestTest, SendsTheRequestAndPrintsItsReply) {
    const RequestCase &c = std::get<0>(GetParam());
    const bool json = std::get<1>(GetParam());
    StartSim();

    std::vector<std::string> args = {kPatientTimeout};
    // A copy, because the case is constant and the payload of a file is known only once the test
    // runs.
    std::vector<SentFrame> sent = c.sent;
    for (std::string arg : c.args) {
        if (arg == kFileArg) {
            arg = WriteFile("model.bin", c.fileSize);
            // WriteFile fills the file from the same Pattern, so the payload is checked byte for
            // byte. It goes into the first frame, the only one a file case has.
            sent[0].payload = Pattern(c.fileSize);
        }
        args.push_back(arg);
    }
    // Options may follow the subcommand.
    if (json) args.push_back("--json");

    CtlRun run = Run(args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The JSON flag picks the form, and a null in that form picks the noise reply.
    std::string expected = json ? (c.json != nullptr ? c.json : noise_json()) : (c.text != nullptr ? c.text : noise_text());
    EXPECT_EQ(run.out, expected + "\n");

    std::vector<SimReceivedFrame> frames = sim_.frames();
    // Fatal on purpose: the loop below indexes both lists by the same count. It also catches an
    // extra frame, such as a 0x0008 sent before switching a log off.
    ASSERT_EQ(frames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(frames[i].code, sent[i].code) << "frame " << i;
        EXPECT_EQ(frames[i].payload, sent[i].payload) << "frame " << i;
    }
}

// Combine pairs each case with both output forms, which gives names such as MicTestText and
// MicTestJson.
INSTANTIATE_TEST_SUITE_P(Subcommands, CtlRequestTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<RequestCase, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Json" : "Text");
                         });

// Every subcommand of harkd-ctl's table (one per request of the message
// table, a check at build time holds that), with arguments of its shape, is
// answered by the simulator's default answer with status 0 through the slot
// it waits on, and has a case of its own in the table above.
std::vector<Subcommand> TableSubcommands() { return {kSubcommands, kSubcommands + kSubcommandCount}; }

// Arguments that every subcommand of the shape takes.
std::vector<std::string> ArgumentsOfShape(ArgShape shape, const std::string &file) {
    switch (shape) {
        case ArgShape::Value16: return {"1"};
        case ArgShape::Pair16:
        case ArgShape::Pair32: return {"1", "2"};
        case ArgShape::File: return {file};
        case ArgShape::None:
        case ArgShape::OptionalValue16: return {};
    }
    return {};
}

class CtlTableTest : public CtlTest, public ::testing::WithParamInterface<Subcommand> {};

TEST_P(CtlTableTest, IsAnsweredWithStatusZeroAndHasACase) {
    const Subcommand &sub = GetParam();
    bool hasCase = false;
    for (const RequestCase &c : kCases) hasCase = hasCase || c.args[0] == sub.name;
    EXPECT_TRUE(hasCase) << sub.name << " has no case of its own in kCases";

    StartSim();
    std::vector<std::string> args = {kPatientTimeout, sub.name};
    for (const std::string &arg : ArgumentsOfShape(sub.shape, WriteFile("model.bin", kSmallFile))) {
        args.push_back(arg);
    }
    CtlRun run = Run(args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out.rfind(std::string(sub.name) + ": status 0 (ok)", 0), 0u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(MessageTable, CtlTableTest, ::testing::ValuesIn(TableSubcommands()),
                         [](const ::testing::TestParamInfo<Subcommand> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p != '\0'; ++p) {
                                 if (*p != '-') name += *p;
                             }
                             return name;
                         });

// The version bytes are the daemon's: whatever they hold is printed so that
// the line stays one line and the JSON stays valid, and the bytes can be
// read back exactly.
class CtlVersionBytesTest : public CtlTest, public ::testing::WithParamInterface<bool> {};

// The simulator is told not to answer dsp-version, and the test sends a reply of its own making in
// its place, with bytes that need escaping.
TEST_P(CtlVersionBytesTest, UnprintableBytesAreEscaped) {
    const bool json = GetParam();
    HarkdSimConfig config = BaseConfig();
    config.faults = {SimFaultRule(SimFaultMode::NoAnswer, 0, kSimMsgDspVersion)};
    StartSim(config);
    std::vector<std::string> args = {kPatientTimeout, "dsp-version"};
    // Here the option stands before the subcommand; the request test above puts it after.
    if (json) args.insert(args.begin(), "--json");
    // Started without waiting for its end, since the reply has to be sent while harkd-ctl is still
    // running.
    CtlProcess ctl(socket_, args);
    ASSERT_TRUE(ctl.started());
    // Only when the request has arrived is there surely a client connected and waiting for the raw
    // frame.
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgDspVersion, 1, kWatchdogMs));
    // Status 0, then the bytes, their terminating zero and a byte after it.
    const Bytes payload = {0x00, 0x00, 'v', '"', '1', '\\', '\n', '\t', 0x01, 0x7f, 0xff, 0x00, 'x'};
    // The request's code 0x000B with its top bit set, then the length in two bytes, here 13. The
    // length's high byte is fixed at 0, so the payload must stay below 256 bytes.
    Bytes frame = {0x80, 0x0b, 0x00, static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    ASSERT_TRUE(sim_.sendRaw(frame));

    CtlRun run = ctl.Finish();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    if (json) {
        EXPECT_EQ(run.out,
                  "{\"request\":\"dsp-version\",\"status\":0,\"version\":\"v\\\"1\\\\\\u000a\\u0009\\u0001\\u007f\\u00ff\"}\n");
    } else {
        // The readable form has short escapes for newline and tab and writes the rest as \x with
        // two hex digits, so the byte 0xff appears as the four characters \xff.
        EXPECT_EQ(run.out, "dsp-version: status 0 (ok), version \"v\\\"1\\\\\\n\\t\\x01\\x7f\\xff\"\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Output, CtlVersionBytesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Json" : "Text");
                         });

// noise-estimate also prints what the effect makes of the reply: the sum
// of the six values it adds up (modulo 2^32, as it does), the raw value
// (the sum >> 8) and the level it would take, by the library's own
// conversion.
struct EffectLevelCase {
    const char *name;
    SimNoiseSource source;
    int level;
    uint32_t raw;
    std::array<uint32_t, kSimNoiseValueCount> values;
    const char *text;  // the end of the line
    const char *json;  // the end of the object
};

const EffectLevelCase kEffectLevelCases[] = {
    {"Level37", SimNoiseSource::Level, 37, 0, {}, "sum of values 3..8 1283072 (raw 5012), effect level 37",
     "\"sum\":1283072,\"raw\":5012,\"level\":37}"},
    {"QuietRoomClampsTo20", SimNoiseSource::Raw, 0, 3, {}, "sum of values 3..8 768 (raw 3), effect level 20",
     "\"sum\":768,\"raw\":3,\"level\":20}"},
    {"LoudRoomClampsTo50", SimNoiseSource::Raw, 0, 16777215, {},
     "sum of values 3..8 4294967040 (raw 16777215), effect level 50",
     "\"sum\":4294967040,\"raw\":16777215,\"level\":50}"},
    {"SumWrapsAsTheEffectsDoes", SimNoiseSource::Values, 0, 0,
     {0, 0, 0, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 9, 9, 9, 9, 9, 9, 9, 9,
      9, 9, 9, 9},
     "sum of values 3..8 4294967290 (raw 16777215), effect level 50",
     "\"sum\":4294967290,\"raw\":16777215,\"level\":50}"},
    {"WrappedSumIsQuiet", SimNoiseSource::Values, 0, 0,
     {0, 0, 0, 4294967295u, 7, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
     "sum of values 3..8 6 (raw 0), effect level 20", "\"sum\":6,\"raw\":0,\"level\":20}"},
};

class CtlEffectLevelTest : public CtlTest, public ::testing::WithParamInterface<EffectLevelCase> {};

TEST_P(CtlEffectLevelTest, NoiseEstimateNamesTheEffectsLevel) {
    const EffectLevelCase &c = GetParam();
    HarkdSimConfig config = BaseConfig();
    config.noiseSource = c.source;
    config.level = c.level;
    config.raw = c.raw;
    config.values = c.values;
    StartSim(config);
    for (bool json : {false, true}) {
        std::vector<std::string> args = {kPatientTimeout, "noise-estimate"};
        if (json) args.push_back("--json");
        CtlRun run = Run(args);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        const std::string end = std::string(json ? c.json : c.text) + "\n";
        ASSERT_GE(run.out.size(), end.size()) << run.out;
        EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, CtlEffectLevelTest, ::testing::ValuesIn(kEffectLevelCases),
                         [](const ::testing::TestParamInfo<EffectLevelCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ctl_test
