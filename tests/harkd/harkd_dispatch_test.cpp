// Replies as the daemon sends them, and the callbacks they reach.
#include <algorithm>
#include <string>

#include "tests/harkd/fixture.h"

namespace harkd_test {
namespace {

using hushtone_test::CountLogLines;
using hushtone_test::CountLogLinesWithPrefix;

// Events other than the barrier's key value replies.
std::vector<Event> EventsBut(int slot) {
    std::vector<Event> out;
    for (const Event &e : Events()) {
        if (e.slot != slot) out.push_back(e);
    }
    return out;
}

// Status replies ---------------------------------------------------------------

struct StatusCodeCase {
    // Kept with bit 15 clear, because the test itself sends each code both ways, for example
    // 0x0004 and then 0x8004.
    uint16_t code;
    int slot;
};

// Each slot may appear here only once: the slot's name becomes the test's name, and gtest refuses
// duplicate names within a suite.
const StatusCodeCase kStatusCodes[] = {
    {0x4000, kLoadFirmware},   {0x0100, kAcousticModel}, {0x0101, kLanguageModel},
    {0x0003, kRecognitionCtrl}, {0x0004, kMicTest},       {0x0005, kSensorHubTest},
    {0x0006, kEventLogCtrl},   {0x0007, kAudioLogCtrl},  {0x0009, kDockState},
    {0x000C, kInterruptTest},  {0x4001, kAudioBufCtrl},
};

// The first two payload bytes are the status, high byte first. Zero reaches the callback as 0
// whatever follows it, any other value becomes -EIO, and so does a payload too short to hold the
// word.
struct StatusPayloadCase {
    const char *what;
    Bytes payload;
    int status;
};

const StatusPayloadCase kStatusPayloads[] = {
    {"status 0", {0x00, 0x00}, 0},
    {"status 0 with trailing bytes", {0x00, 0x00, 0xff, 0xff, 0x01}, 0},
    {"status 7", {0x00, 0x07}, -EIO},
    {"status 0x0100", {0x01, 0x00}, -EIO},
    {"status 0xffff", {0xff, 0xff}, -EIO},
    {"no payload", {}, -EIO},
    {"one byte", {0x00}, -EIO},
};

class StatusReplyTest : public ConnectedTest, public ::testing::WithParamInterface<StatusCodeCase> {};

TEST_P(StatusReplyTest, ReachesItsSlotWithStatus) {
    const StatusCodeCase &c = GetParam();
    for (bool flag : {true, false}) {
        for (const StatusPayloadCase &p : kStatusPayloads) {
            SCOPED_TRACE(std::string(p.what) + (flag ? " with" : " without") + " bit 15");
            ResetEvents();
            // Bit 15 must make no difference to routing, so both forms of the code have to reach
            // the same slot with the same status.
            uint16_t code = flag ? static_cast<uint16_t>(c.code | 0x8000) : c.code;
            ASSERT_TRUE(peer_->WriteFrame(code, p.payload));
            // The barrier's reply comes after the frame under test, so a second, unwanted callback
            // would be recorded by now and fail the count. No row uses kKeyValue, so filtering
            // that slot out cannot hide the result.
            Barrier();
            std::vector<Event> events = EventsBut(kKeyValue);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].slot, c.slot) << SlotName(events[0].slot);
            EXPECT_EQ(events[0].status, p.status);
        }
    }
    // Checked once after all 14 frames (two forms of the code, seven payloads): even failed or
    // truncated status replies are not logged.
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(All, StatusReplyTest, ::testing::ValuesIn(kStatusCodes),
                         [](const ::testing::TestParamInfo<StatusCodeCase> &i) {
                             return std::string(SlotName(i.param.slot));
                         });

// Replies with a layout ----------------------------------------------------------

Bytes noise_reply(size_t length, uint16_t status) {
    Bytes p(length);
    // Each byte encodes its own offset, so a field read from the wrong place shows up as a wrong
    // value. Byte 12 is 0xAC; from offset 96 the pattern wraps round to 0x00, 0x01.
    for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(0xA0 + i);
    if (length >= 2) p[0] = static_cast<uint8_t>(status >> 8), p[1] = static_cast<uint8_t>(status);
    if (length >= 2) {
        // The two leading zeros only keep indexes equal to payload offsets; the loop starts at 2
        // and leaves the status alone. Bytes 2..3 give 0x1234, bytes 4..7 give 5 and bytes 8..11
        // give 256.
        const uint8_t head[] = {0, 0, 0x12, 0x34, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00};
        // Bounded by length as well, so that a 2 byte reply holds nothing but its status.
        for (size_t i = 2; i < sizeof(head) && i < length; ++i) p[i] = head[i];
    }
    return p;
}

struct LayoutCase {
    const char *name;
    uint16_t code;
    Bytes payload;
    int slot;
    // -EIO when the status word is nonzero or incomplete, -EBADE when the status is 0 but the
    // length does not fit the layout.
    int status;
    // Expected to be 0 whenever the reply fails, as is the second number.
    uint32_t first;   // age, count or first number
    uint32_t second;  // second number
    // Stays false for key value replies even on success, since they deliver two plain numbers.
    bool pointer;
    const char *log;  // expected length line, or null for none
};

// Rows sit on either side of each length limit. Noise needs at least 98 bytes, version 3 and key
// value 10, and longer ones are accepted. Mode times need 2 + 4n bytes with n at least 1, so 6 and
// 10 pass while 2 and 7 do not. Status is judged before length: 97 bytes with status 1 give -EIO
// and no log line. Only short noise and key value replies are logged.
const LayoutCase kLayouts[] = {
    {"noise_98", 0x800A, noise_reply(98, 0), kNoiseEstimate, 0, 5, 0, true, nullptr},
    {"noise_120", 0x800A, noise_reply(120, 0), kNoiseEstimate, 0, 5, 0, true, nullptr},
    {"noise_97", 0x800A, noise_reply(97, 0), kNoiseEstimate, -EBADE, 0, 0, false,
     "Expected 98 bytes, but only received 97 bytes"},
    {"noise_2", 0x800A, noise_reply(2, 0), kNoiseEstimate, -EBADE, 0, 0, false,
     "Expected 98 bytes, but only received 2 bytes"},
    {"noise_97_failed", 0x800A, noise_reply(97, 1), kNoiseEstimate, -EIO, 0, 0, false, nullptr},
    {"noise_98_failed", 0x800A, noise_reply(98, 0x8000), kNoiseEstimate, -EIO, 0, 0, false,
     nullptr},
    {"noise_empty", 0x800A, {}, kNoiseEstimate, -EIO, 0, 0, false, nullptr},
    {"version_3", 0x800B, {0x00, 0x00, 'v'}, kDspVersion, 0, 0, 0, true, nullptr},
    {"version_2", 0x800B, {0x00, 0x00}, kDspVersion, -EBADE, 0, 0, false, nullptr},
    {"version_failed", 0x800B, {0x00, 0x01, 'v', '1'}, kDspVersion, -EIO, 0, 0, false, nullptr},
    {"version_one_byte", 0x000B, {0x00}, kDspVersion, -EIO, 0, 0, false, nullptr},
    {"mode_2", 0x800E, {0x00, 0x00}, kModeTimes, -EBADE, 0, 0, false, nullptr},
    {"mode_6", 0x800E, {0x00, 0x00, 0x01, 0x02, 0x03, 0x04}, kModeTimes, 0, 1, 0, true, nullptr},
    {"mode_7", 0x800E, {0x00, 0x00, 1, 2, 3, 4, 5}, kModeTimes, -EBADE, 0, 0, false, nullptr},
    {"mode_10", 0x800E, {0x00, 0x00, 0, 0, 0, 7, 0xff, 0, 0, 1}, kModeTimes, 0, 2, 0, true,
     nullptr},
    {"mode_failed", 0x800E, {0x00, 0x02, 0, 0, 0, 7}, kModeTimes, -EIO, 0, 0, false, nullptr},
    {"mode_empty", 0x800E, {}, kModeTimes, -EIO, 0, 0, false, nullptr},
    {"key_10", 0x800F, {0x00, 0x00, 0, 0, 0, 1, 0x80, 0, 1, 2}, kKeyValue, 0, 1, 0x80000102u, false,
     nullptr},
    {"key_12", 0x000F, {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 9, 0xff, 0xff}, kKeyValue, 0,
     0xDEADBEEFu, 9, false, nullptr},
    {"key_9", 0x800F, {0x00, 0x00, 0, 0, 0, 1, 0, 0, 1}, kKeyValue, -EBADE, 0, 0, false,
     "Expected 10 bytes, but only received 9 bytes"},
    {"key_9_failed", 0x800F, {0x00, 0x03, 0, 0, 0, 1, 0, 0, 1}, kKeyValue, -EIO, 0, 0, false,
     nullptr},
};

class LayoutTest : public ConnectedTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, DecodesIntoItsSlot) {
    const LayoutCase &c = GetParam();
    ASSERT_TRUE(peer_->WriteFrame(c.code, c.payload));
    // Waits for the event itself instead of using Barrier, whose key value reply would land in the
    // same slot as the key rows.
    ASSERT_TRUE(WaitForEvents(1));
    std::vector<Event> events = Events();
    ASSERT_EQ(events.size(), 1u);
    const Event &e = events[0];
    EXPECT_EQ(e.slot, c.slot);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.first, c.first);
    EXPECT_EQ(e.second, c.second);
    EXPECT_EQ(e.hasPointer, c.pointer);
    // Required of every row, including those where no pointer is delivered.
    EXPECT_TRUE(e.aligned);
    if (c.log != nullptr) {
        EXPECT_EQ(CountLogLines("HARKD_LIB", c.log, 6), 1u);
        EXPECT_EQ(hushtone_test::LogLines().size(), 1u);
    } else {
        EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
    }
    if (c.slot == kNoiseEstimate && c.status == 0) {
        EXPECT_EQ(e.field, 0x1234);
        // The 98 bytes are made up of status (2), field (2), age (4), 21 four-byte values and 3
        // two-byte trailers. The 120 byte row must yield the same counts, so its extra 22 bytes go
        // unreported.
        ASSERT_EQ(e.values.size(), 21u);
        EXPECT_EQ(e.values[0], 256u);
        // values[1] from bytes 12..15 of the pattern
        EXPECT_EQ(e.values[1], 0xACADAEAFu);
        // The last value starts at 8 + 4 * 20 = 88, and 0xA0 + 88 is 0xF8.
        EXPECT_EQ(e.values[20], 0xF8F9FAFBu);
        ASSERT_EQ(e.trailer.size(), 3u);
        EXPECT_EQ(e.trailer[0], 0xFCFDu);
        // Bytes 96..97, just past the point where the pattern wraps; they are the last two of the
        // required 98.
        EXPECT_EQ(e.trailer[2], 0x0001u);
    }
    if (c.slot == kDspVersion && c.status == 0) {
        // The payload has no zero byte after the 'v', so the end of the string has to come from
        // the payload length.
        EXPECT_EQ(e.version, "v");
    }
    if (c.slot == kModeTimes && c.status == 0) {
        // Must hold before the values are indexed below. The count comes from the length: (10 - 2)
        // / 4 = 2.
        ASSERT_EQ(e.values.size(), e.first);
        if (e.first == 1) {
            EXPECT_EQ(e.values[0], 0x01020304u);
        } else if (e.first == 2) {
            EXPECT_EQ(e.values[0], 7u);
            // The top bit is set here, so a signed or byte-swapped read would not match.
            EXPECT_EQ(e.values[1], 0xFF000001u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, LayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase> &i) {
                             return std::string(i.param.name);
                         });

// Version bytes read as a string end at their own zero byte, or just after
// the payload: never beyond its block.
struct VersionCase {
    const char *name;
    Bytes bytes;  // after the status word
    std::string text;
};

// The parentheses matter: with braces the two arguments would be taken as a list of two bytes, not
// as a count and a fill value.
Bytes repeated(size_t n, uint8_t b) { return Bytes(n, b); }

// The largest row has 65533 bytes because the 2 status bytes bring it to 65535, the most a 16-bit
// length can express. With no zero byte in it, the text must still end right after the payload.
const VersionCase kVersionTexts[] = {
    {"one_byte", {'7'}, "7"},
    {"terminated", {'v', '1', '.', '2', 0}, "v1.2"},
    {"zero_inside", {'a', 'b', 0, 'c', 'd'}, "ab"},
    {"unterminated", {'h', 'a', 'r', 'k', 'd'}, "harkd"},
    {"zero_first", {0, 'x'}, ""},
    {"largest_unterminated", repeated(65533, 'z'), std::string(65533, 'z')},
};

using VersionTextTest = ConnectedTest;

TEST_F(VersionTextTest, VersionBytesEndInsideThePayloadBlock) {
    for (const VersionCase &c : kVersionTexts) {
        SCOPED_TRACE(c.name);
        ResetEvents();
        // Status word 0, then the bytes (sized once: GCC 12 warns falsely
        // about inserting into a vector built from a list).
        Bytes payload(2 + c.bytes.size(), 0);
        // Starts at offset 2, leaving the two zero bytes in front as a successful status.
        std::copy(c.bytes.begin(), c.bytes.end(), payload.begin() + 2);
        ASSERT_TRUE(peer_->WriteFrame(0x800B, payload));
        ASSERT_TRUE(WaitForSlot(kDspVersion, 1));
        std::vector<Event> events = Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].status, 0);
        EXPECT_EQ(events[0].version, c.text);
    }
}

// Notifications -------------------------------------------------------------------

struct NotifyCase {
    const char *name;
    Bytes payload;
    size_t calls;
};

// The second byte decides: {0xff, 0x01} counts as kind 1, while {0x01, 0x00} does not. Bytes after
// it are ignored, and payloads under two bytes are dropped.
const NotifyCase kNotifies[] = {
    {"kind_1", {0x00, 0x01}, 1},       {"kind_1_any_first", {0xff, 0x01}, 1},
    {"kind_1_longer", {0x00, 0x01, 0xff, 0xff}, 1},
    {"kind_2", {0x00, 0x02}, 0},       {"kind_0", {0x01, 0x00}, 0},
    {"one_byte", {0x01}, 0},           {"empty", {}, 0},
};

class NotifyTest : public ConnectedTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotifyTest, KindOneReachesNotify) {
    for (uint16_t code : {0x0001, 0x8001}) {
        ResetEvents();
        ASSERT_TRUE(peer_->WriteFrame(code, GetParam().payload));
        // Rows that expect no call have no event to wait for, so the barrier marks the point where
        // the frame has been dealt with.
        Barrier();
        EXPECT_EQ(CountSlot(kNotify), GetParam().calls);
        // Same total with other slots included, so a notification must not reach a second callback
        // as well.
        EXPECT_EQ(EventsBut(kKeyValue).size(), GetParam().calls);
    }
    EXPECT_EQ(hushtone_test::LogLines().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(All, NotifyTest, ::testing::ValuesIn(kNotifies),
                         [](const ::testing::TestParamInfo<NotifyCase> &i) {
                             return std::string(i.param.name);
                         });

// Codes outside the protocol ---------------------------------------------------------

struct UnknownCase {
    uint16_t code;
    Bytes payload;
    const char *log;
};

// Several rows are direct neighbours of known codes: 0x8102 follows 0x0101 and 0xC002 follows
// 0x4001, once bit 15 is set. The log shows the code with bit 15 as sent, so 0x000D and 0x800D
// give different lines.
const UnknownCase kUnknowns[] = {
    {0x800D, {0x00, 0x00}, "Ignoring unknown message: cmd=0x800D"},
    {0x0002, {}, "Ignoring unknown message: cmd=0x0002"},
    {0x8002, {0x00, 0x00, 0x01}, "Ignoring unknown message: cmd=0x8002"},
    {0x000D, {}, "Ignoring unknown message: cmd=0x000D"},
    {0x0000, {}, "Ignoring unknown message: cmd=0x0000"},
    {0xFFFF, {0x00, 0x00}, "Ignoring unknown message: cmd=0xFFFF"},
    {0x8102, {0x00, 0x00}, "Ignoring unknown message: cmd=0x8102"},
    {0xC002, {0x00, 0x00}, "Ignoring unknown message: cmd=0xC002"},
};

using UnknownCodeTest = ConnectedTest;

TEST_F(UnknownCodeTest, LoggedWithCodeAsReceivedAndDropped) {
    for (const UnknownCase &c : kUnknowns) {
        SCOPED_TRACE(c.log);
        ResetEvents();
        // The checks below expect exactly one line in total, so the previous row's line has to go
        // first.
        hushtone_test::ClearLogLines();
        ASSERT_TRUE(peer_->WriteFrame(c.code, c.payload));
        // Also shows that the stream stays in step after an unknown frame, with or without a
        // payload, because the barrier's own reply still gets through.
        Barrier();
        EXPECT_EQ(CountLogLines("HARKD_LIB", c.log, 6), 1u);
        EXPECT_EQ(hushtone_test::LogLines().size(), 1u);
        EXPECT_EQ(EventsBut(kKeyValue).size(), 0u);
    }
}

// A table with only disconnect_cb set drops every reply. -----------------------------

class NullSlotTest : public ConnectedTest {
protected:
    // Replaces the fixture's usual setup, so the connection is made with this table from the
    // start.
    void SetUp() override { Connect(DisconnectOnlyTable()); }
};

TEST_F(NullSlotTest, RepliesForNullSlotsAreDropped) {
    const uint16_t codes[] = {0x8001, 0x8003, 0x8004, 0x8005, 0x8006, 0x8007, 0x8008,
                              0x8009, 0x800A, 0x800B, 0x800C, 0x800E, 0x800F, 0x8100,
                              0x8101, 0xC000, 0xC001};
    for (uint16_t code : codes) {
        // Status 0 with 10 bytes: a complete key value reply, and a mode times reply with two
        // values. For 0x800A it is too short.
        ASSERT_TRUE(peer_->WriteFrame(code, {0x00, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}));
        // A complete noise reply, which also fits mode times, as 96 / 4 = 24 values.
        ASSERT_TRUE(peer_->WriteFrame(code, noise_reply(98, 0)));
        // Status 1 for the reply codes, but kind 1 for the notification code 0x8001, so that
        // callback's absence is tried too.
        ASSERT_TRUE(peer_->WriteFrame(code, {0x00, 0x01}));
    }
    // Closing is the only thing this table hears of.
    peer_->CloseClient();
    // Barrier relies on key value replies, which this table cannot receive, so the disconnect
    // event serves as the end mark instead.
    ASSERT_TRUE(WaitForSlot(kDisconnect, 1));
    EXPECT_EQ(Events().size(), 1u);
    // The 10 byte frame sent as 0x800A would normally log "Expected 98 bytes", so a reply with no
    // callback must be dropped without that complaint.
    EXPECT_EQ(CountLogLinesWithPrefix("HARKD_LIB", "Expected"), 0u);
}

// Frames of every length up to the largest are read whole. ---------------------------

using LongReplyTest = ConnectedTest;

TEST_F(LongReplyTest, LargestFramesAreReadWholeAndFollowingFrameIntact) {
    // 65535 is the largest length the 16-bit field can hold, and 99 is one byte more than a noise
    // reply needs.
    for (size_t length : {size_t{65535}, size_t{4096}, size_t{99}}) {
        ResetEvents();
        Bytes payload = noise_reply(length, 0);
        ASSERT_TRUE(peer_->WriteFrame(0x800A, payload));
        // Sent straight behind the long frame: if payload bytes were left unread, they would be
        // taken for this frame's header and kMicTest would not be reached.
        ASSERT_TRUE(peer_->WriteFrame(0x8004, {0x00, 0x00}));
        ASSERT_TRUE(WaitForEvents(2));
        std::vector<Event> events = Events();
        EXPECT_EQ(events[0].slot, kNoiseEstimate);
        EXPECT_EQ(events[0].status, 0);
        EXPECT_EQ(events[0].first, 5u);
        EXPECT_EQ(events[1].slot, kMicTest);
        EXPECT_EQ(events[1].status, 0);
    }
}

}  // namespace
}  // namespace harkd_test
