// EFFECT_CMD_DUMP through the library record and the interface table: which
// descriptors it takes, what it writes for an instance in each state and for
// the DSP link, descriptors whose writes fail, and that it neither blocks on
// the audio path's lock nor changes anything. The daemon simulator answers
// on a private socket.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio_effect.h"
#include "tests/support/level_range.h"
#include "tests/link/link_fixture.h"

namespace {

using namespace hushtone_test;
using android::EffectHushtoneContext;

// Process sends this many frames unless told otherwise. The state table expects the text "256" for
// the work buffer, so the two change together.
constexpr size_t kFrames = 256;
// Expected once for each refused descriptor and not at all for one that is accepted but fails on
// writing. That is how the table tells the two kinds of failure apart.
const char kInvalid21[] = "Effect_command invalid command 21";

// The payload is the raw bytes of the int, four in all. The descriptor is passed by number only,
// so the test that opened it still has to close it.
EffectCommand DumpCommand(int fd) {
    EffectCommand c{EFFECT_CMD_DUMP, {}};
    AppendBytes(c.data, &fd, sizeof(fd));
    return c;
}

// Everything readable from `fd` until its end.
std::string ReadAll(int fd) {
    std::string text;
    char chunk[512];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        // A signal may cut a read short before any data arrives; that is no end of the text, so
        // the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the stream, which a pipe reports only once every write end is closed.
        // A caller that still held its own write end would block here.
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// One dump as "key: value" pairs per section, in the order written.
struct Dump {
    std::string header;  // "Hushtone instance 0x..."
    // Pairs in a vector, not a map: the order of the lines is part of what the layout test
    // compares, and a repeated key would stay visible.
    std::vector<std::pair<std::string, std::string>> instance;
    std::vector<std::pair<std::string, std::string>> link;

    // Returns the first match. A key that is absent yields a text such as "<missing level>", so a
    // failed comparison names the line that was not found.
    static std::string Find(const std::vector<std::pair<std::string, std::string>> &section,
                            const std::string &key) {
        for (const auto &kv : section) {
            if (kv.first == key) return kv.second;
        }
        return "<missing " + key + ">";
    }
    // Looks in the instance section only; a key of the link section comes back as missing here and
    // needs Link().
    std::string operator[](const std::string &key) const { return Find(instance, key); }
    std::string Link(const std::string &key) const { return Find(link, key); }
    // For the counters alone: std::stoul throws on a text without leading digits, so a missing key
    // ends the test with an exception instead of passing as zero.
    unsigned long LinkCount(const std::string &key) const { return std::stoul(Find(link, key)); }
    // Lines of the instance section but the header, as written.
    std::vector<std::pair<std::string, std::string>> InstanceLines() const { return instance; }
};

// Splits the text into its two sections; every line but the two headers is
// "  key: value". A line of another shape fails the test.
Dump ParseDump(const std::string &text) {
    Dump dump;
    // Minus one stands for "no header seen yet". The first line without indentation makes it 0,
    // the second makes it 1, and the check at the end wants exactly 1, so an empty text fails too.
    int section = -1;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "every line ends with a newline";
        // Takes the rest of the text as the last line, so that the loop still ends after the
        // failure has been recorded.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // Indentation alone tells a header from a value line: whatever does not start with two
        // spaces opens the next section.
        if (line.compare(0, 2, "  ") != 0) {
            ++section;
            if (section == 0) dump.header = line;
            if (section == 1) {
                EXPECT_EQ(line, "DSP link");
            }
            EXPECT_LE(section, 1) << line;
            continue;
        }
        const size_t colon = line.find(": ");
        EXPECT_NE(colon, std::string::npos) << line;
        // The expectations do not stop the function, so a line without a separator, or one ahead
        // of the first header, is skipped here before its parts are cut out or stored.
        if (colon == std::string::npos || section < 0) continue;
        // For "  session: 23" the colon is at 9: seven characters from position 2 give "session",
        // and the text from position 11 gives "23". Only the first ": " divides, so a value may
        // hold another.
        auto kv = std::make_pair(line.substr(2, colon - 2), line.substr(colon + 2));
        (section == 0 ? dump.instance : dump.link).push_back(kv);
    }
    EXPECT_EQ(section, 1) << text;
    return dump;
}

class DumpTest : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        // Mode 0 is the ground state for the software gain cases; the two cases that need mode 1
        // set it themselves before they create their instance.
        kivra_stub_set_ringtone_mode(0);
    }

    // An instance made through the library record, with the gain table
    // set: level L has gain L/64 and speaker level L + 0.9.
    effect_handle_t NewInstance(int32_t session = 17) {
        effect_handle_t h = nullptr;
        EXPECT_EQ(AELI.create_effect(&kImplementationUuid, session, 1, &h), 0);
        handles_.push_back(h);
        // Dividing by 64 gives gains that a float holds exactly, so the dump can be compared as
        // text: level 35 gives 0.546875, 42 gives 0.65625 and 50 gives 0.78125. The added 0.9
        // shows whether a speaker level is cut or rounded: 35.9 is expected as 35.
        for (int level = kLowestLevel; level <= kHighestLevel; ++level) {
            EXPECT_EQ(SendWithStatusReply(h, SetParamGain(level, level / 64.0f, level + 0.9f)), 0);
        }
        // The value that the tests look for on the "audio latency" line.
        EXPECT_EQ(SendWithStatusReply(h, SetParamInt(android::HUSHTONE_PARAM_AUDIO_LATENCY, 20)),
                  0);
        return h;
    }

    // The enable, and the link's thread serving its request.
    static int32_t EnableCommand(effect_handle_t h) {
        // This status is the command's own and says nothing of the daemon: it is expected to be 0
        // even when nothing listens. The outcome of the request has to be read from the dump.
        const int32_t status = SendWithStatusReply(h, hushtone_test::Enable());
        SettleLink();
        return status;
    }
    static int32_t DisableCommand(effect_handle_t h) {
        return SendWithStatusReply(h, hushtone_test::Disable());
    }

    static int32_t Process(effect_handle_t h, size_t frames = kFrames) {
        std::vector<int16_t> in(2 * frames, 6400), out(2 * frames, 0);
        audio_buffer_t inBuffer{frames, {in.data()}};
        audio_buffer_t outBuffer{frames, {out.data()}};
        return (*h)->process(h, &inBuffer, &outBuffer);
    }
    // A buffer whose input trails its output by one frame in one block, the
    // layout that needs the work buffer.
    static int32_t ProcessTrailing(effect_handle_t h, size_t frames) {
        std::vector<int16_t> block(2 * frames + 2, 6400);
        audio_buffer_t inBuffer{frames, {block.data()}};
        audio_buffer_t outBuffer{frames, {block.data() + 2}};
        return (*h)->process(h, &inBuffer, &outBuffer);
    }

    // The dump of `h` through a pipe, as the platform takes it.
    static std::string DumpText(effect_handle_t h) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        // The command runs to its end before anything is read, so the whole dump has to fit into
        // the pipe's buffer; a text larger than that would block the write for good.
        CommandResult r = RunCommand(h, DumpCommand(fds[1]), Reply(4));
        // Has to come before ReadAll, which would otherwise wait for an end that this open write
        // end holds back.
        close(fds[1]);
        std::string text = ReadAll(fds[0]);
        close(fds[0]);
        EXPECT_EQ(r.status, 0);
        // The command is offered four bytes of reply and must leave them alone, since its only
        // output goes to the descriptor.
        EXPECT_TRUE(ReplyUntouched(r));
        return text;
    }
    static Dump DumpOf(effect_handle_t h) { return ParseDump(DumpText(h)); }
};

// ---- The layout: two sections, every line named --------------------------------

TEST_F(DumpTest, WritesTheInstanceAndTheLinkLineByLine) {
    effect_handle_t h = NewInstance(23);
    const Dump dump = DumpOf(h);
    EXPECT_EQ(dump.header, "Hushtone instance " + PointerText(h));
    std::vector<std::string> keys;
    for (const auto &kv : dump.instance) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"session", "state", "sample format", "level",
                                              "last buffer level", "last buffer path",
                                              "force software gain", "audio latency",
                                              "follow the room (ms)", "server volume",
                                              "room guard", "work buffer frames"}));
    keys.clear();
    for (const auto &kv : dump.link) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"connected", "other users", "errors", "disconnects",
                                              "requests sent", "replies received",
                                              "last request"}));
    EXPECT_EQ(dump["session"], "23");
    EXPECT_EQ(dump["sample format"], "16-bit PCM");
    EXPECT_EQ(dump["audio latency"], "20");
    EXPECT_EQ(dump["follow the room (ms)"], "0");
    EXPECT_EQ(dump["server volume"], "1.000 1.000");
    EXPECT_EQ(dump["room guard"], "coupling 50.0 dB assumed, room 50.0 dB, 0 estimates followed");
    EXPECT_TRUE(LogLines().empty()) << "a dump logs nothing";
}

// ---- Descriptors: taken, refused, failing --------------------------------------

enum class Target {
    Pipe,            // a pipe's write end, read afterwards
    File,            // a regular file of the test's own
    Given,           // the number in `fd` as it stands
    ClosedNumber,    // the number of a descriptor just closed
    ReadEnd,         // open, but not for writing
    BrokenPipe,      // a pipe whose read end is closed
    PeerlessSocket,  // a stream socket whose peer is closed
};

struct DescriptorCase {
    const char *name;
    Target target;
    int fd;          // Target::Given
    // Zero keeps the size of an int; -1 makes it 3 and -4 leaves an empty payload.
    int sizeChange;  // bytes added to (or taken from) the 4 of the descriptor
    bool nullData;   // cmdSize as computed, but a null pointer
    // The -22 cases are refused before any write, while -EBADF and -EPIPE come from the write
    // itself and are passed on.
    int32_t status;
    bool refused;      // with the invalid-command warning
    bool textWritten;  // for Pipe and File
};

// A static inside a function is built on first use. The suite below asks for the size while the
// program's globals are still being set up, when a table at namespace scope in another place might
// not exist yet.
const std::vector<DescriptorCase> &DescriptorCases() {
    static const std::vector<DescriptorCase> cases = {
        {"Pipe", Target::Pipe, 0, 0, false, 0, false, true},
        {"RegularFile", Target::File, 0, 0, false, 0, false, true},
        {"MinusOne", Target::Given, -1, 0, false, -22, true, false},
        {"IntMin", Target::Given, INT_MIN, 0, false, -22, true, false},
        {"ThreeBytes", Target::Pipe, 0, -1, false, -22, true, false},
        {"FiveBytes", Target::Pipe, 0, 1, false, -22, true, false},
        {"EightBytes", Target::Pipe, 0, 4, false, -22, true, false},
        {"NoBytes", Target::Pipe, 0, -4, false, -22, true, false},
        {"NullDataSizeFour", Target::Pipe, 0, 0, true, -22, true, false},
        {"ClosedDescriptor", Target::ClosedNumber, 0, 0, false, -EBADF, false, false},
        {"ReadOnlyDescriptor", Target::ReadEnd, 0, 0, false, -EBADF, false, false},
        {"BrokenPipe", Target::BrokenPipe, 0, 0, false, -EPIPE, false, false},
        {"PeerlessSocket", Target::PeerlessSocket, 0, 0, false, -EPIPE, false, false},
    };
    return cases;
}

// The parameter is an index into DescriptorCases and a flag for an enabled instance that has
// processed a buffer, so each descriptor is tried in both states.
class DumpDescriptorTest : public DumpTest,
                           public ::testing::WithParamInterface<std::tuple<size_t, bool>> {
protected:
    void TearDown() override {
        for (int fd : open_) close(fd);
        DumpTest::TearDown();
    }
    // Hands the descriptor to TearDown, which closes it even when an ASSERT leaves the test early.
    // Whoever closes one sooner has to take it out of open_ as well.
    int Keep(int fd) {
        open_.push_back(fd);
        return fd;
    }
    std::vector<int> open_;
};

TEST_P(DumpDescriptorTest, TakesOnlyADescriptorAndNeverTheProcess) {
    const DescriptorCase &c = DescriptorCases()[std::get<0>(GetParam())];
    const bool active = std::get<1>(GetParam());
    // SIGPIPE as most programs have it: a broken pipe would end the process.
    struct sigaction dfl = {}, saved = {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &saved), 0);

    StartSim(Config(35));
    effect_handle_t h = NewInstance();
    // One processed buffer fills the "last buffer" lines, so the active runs compare real values
    // and not only "none yet".
    if (active) {
        ASSERT_EQ(EnableCommand(h), 0);
        ASSERT_EQ(Process(h), 0);
    }
    // The reference for both later comparisons. It is taken before the log and the stub's counters
    // are cleared, so that those cover the command under test and nothing of the preparation.
    const Dump before = DumpOf(h);
    ClearLogLines();
    kivra_stub_reset();

    int fd = c.fd;
    int readBack = -1;
    std::string file;
    int fds[2];
    switch (c.target) {
        case Target::Pipe:
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            readBack = Keep(fds[0]);
            fd = Keep(fds[1]);
            break;
        case Target::File:
            file = dir_.file("dump.txt");
            fd = Keep(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            ASSERT_GE(fd, 0);
            break;
        case Target::Given:
            break;
        case Target::ClosedNumber:
            // Far above the numbers in use, so that no other thread of the
            // test is given it again before the command.
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            // F_DUPFD_CLOEXEC gives the lowest free number from 600 upwards. The process must
            // therefore be allowed more than 600 descriptors, or the assertion below fails.
            fd = fcntl(fds[1], F_DUPFD_CLOEXEC, 600);
            ASSERT_GE(fd, 600);
            close(fds[0]);
            close(fds[1]);
            close(fd);
            break;
        case Target::ReadEnd:
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            // The write end stays open, so the failure can only come from the direction of the
            // descriptor and not from a pipe without a peer.
            Keep(fds[1]);
            fd = Keep(fds[0]);
            break;
        case Target::BrokenPipe:
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            close(fds[0]);
            fd = Keep(fds[1]);
            break;
        case Target::PeerlessSocket:
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            // With the peer gone a write fails with EPIPE, as on the broken pipe, but through a
            // socket.
            close(fds[1]);
            fd = Keep(fds[0]);
            break;
    }

    EffectCommand command = DumpCommand(fd);
    // Cuts or pads the payload behind a valid descriptor. In the five-byte case the first four
    // bytes still name a writable pipe, so only the size can be the reason for the refusal.
    command.data.resize(static_cast<size_t>(4 + c.sizeChange), 0);
    CommandResult r;
    if (c.nullData) {
        uint32_t replySize = 4;
        int32_t reply = 0x5A5A5A5A;
        // Called through the interface table directly, because the size must claim four bytes
        // while the pointer is null. The pattern in the reply shows any write to it.
        r.status = (*h)->command(h, EFFECT_CMD_DUMP, 4, nullptr, &replySize, &reply);
        EXPECT_EQ(replySize, 4u);
        EXPECT_EQ(reply, 0x5A5A5A5A);
    } else {
        r = RunCommand(h, command, Reply(4));
        EXPECT_TRUE(ReplyUntouched(r)) << "no reply is written";
        EXPECT_EQ(r.replySize, 4u);
        EXPECT_EQ(r.data, command.data);
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(CountLogLines(kEffectTag, kInvalid21, ANDROID_LOG_WARN), c.refused ? 1u : 0u);
    // Together with the count above: a refusal logs its one warning and nothing else, and a failed
    // write logs nothing at all.
    EXPECT_EQ(LogLines().size(), c.refused ? 1u : 0u);
    EXPECT_EQ(kivra_stub_call_count(), 0u);

    if (c.textWritten) {
        std::string text;
        if (c.target == Target::Pipe) {
            // The test's own write end is closed first so that ReadAll meets the end of the pipe.
            close(fd);
            // The number may be handed out again from now on; left in the list, it would be closed
            // a second time in TearDown and could hit an unrelated descriptor.
            open_.erase(std::find(open_.begin(), open_.end(), fd));
            text = ReadAll(readBack);
        } else {
            // The first descriptor was opened for writing only, so the file is opened again, which
            // also starts the reading at its beginning.
            int in = Keep(open(file.c_str(), O_RDONLY | O_CLOEXEC));
            text = ReadAll(in);
        }
        const Dump written = ParseDump(text);
        EXPECT_EQ(written.header, "Hushtone instance " + PointerText(h));
        // Only the instance section is compared; the link's lines can move with its own traffic
        // between two dumps.
        EXPECT_EQ(written.InstanceLines(), before.InstanceLines());
    } else if (readBack >= 0) {
        // The write end is still open, so a plain read of the empty pipe would block. Without
        // blocking it returns -1, and a single written byte would make it return 1.
        EXPECT_EQ(fcntl(readBack, F_SETFL, O_NONBLOCK), 0);
        char byte;
        EXPECT_EQ(read(readBack, &byte, 1), -1) << "a refused dump writes nothing";
    }
    EXPECT_EQ(DumpOf(h).InstanceLines(), before.InstanceLines()) << "nothing changed";
    ASSERT_EQ(sigaction(SIGPIPE, &saved, nullptr), 0);
}

// Thirteen cases times two states give 26 tests, with names such as "Pipe_Active" and
// "Pipe_Initialized".
INSTANTIATE_TEST_SUITE_P(Descriptors, DumpDescriptorTest,
                         ::testing::Combine(::testing::Range<size_t>(0, DescriptorCases().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>> &info) {
                             return std::string(DescriptorCases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_Active" : "_Initialized");
                         });

// A null handle, or an instance being released, takes no command: a good
// descriptor gets nothing and nothing is logged.
TEST_F(DumpTest, NoHandleOrUninitializedInstanceWritesNothing) {
    effect_handle_t h = NewInstance();
    // The handle points at the context itself, which lets the test set the state directly.
    EffectHushtoneContext *context = reinterpret_cast<EffectHushtoneContext *>(h);
    int fds[2];
    // Non-blocking, because the write end stays open during the read below and an empty pipe would
    // otherwise hang the test.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ClearLogLines();
    // A null handle has no interface table to go through, so the function is called by name.
    EXPECT_EQ(RunCommandWith(Effect_command, nullptr, DumpCommand(fds[1]), Reply(4)).status, -22);
    context->state.store(android::HUSHTONE_STATE_UNINITIALIZED);
    EXPECT_EQ(RunCommand(h, DumpCommand(fds[1]), Reply(4)).status, -22);
    // Puts back the state the instance had after its creation, so that whatever handles it
    // afterwards does not meet the forced one.
    context->state.store(android::HUSHTONE_STATE_INITIALIZED);
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), -1);
    EXPECT_TRUE(LogLines().empty());
    close(fds[0]);
    close(fds[1]);
}

// A broken pipe leaves the caller's signal mask and pending signals as they
// were: its own SIGPIPE is taken away, one that was pending before stays.
struct SignalCase {
    const char *name;
    bool blockedBefore;
    // Makes sense only together with blockedBefore: an unblocked SIGPIPE would be delivered at
    // once, and under the default action it would end the process.
    bool pendingBefore;
};

class DumpSignalTest : public DumpTest, public ::testing::WithParamInterface<SignalCase> {};

// sigpending reports what is pending for the calling thread as well as for the whole process, so a
// signal left behind in either place is seen.
bool SigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    EXPECT_EQ(sigpending(&pending), 0);
    return sigismember(&pending, SIGPIPE) == 1;
}

bool SigpipeBlocked() {
    sigset_t mask;
    // With a null set the first argument is ignored and the call only reads the current mask.
    EXPECT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    return sigismember(&mask, SIGPIPE) == 1;
}

TEST_P(DumpSignalTest, BrokenPipeLeavesSignalsAsFound) {
    const SignalCase &c = GetParam();
    struct sigaction dfl = {}, saved = {};
    dfl.sa_handler = SIG_DFL;
    // With the default action in place, a SIGPIPE that escapes from the dump ends the test program
    // instead of going unnoticed.
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &saved), 0);
    sigset_t pipeOnly, savedMask;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(c.blockedBefore ? SIG_BLOCK : SIG_UNBLOCK, &pipeOnly, &savedMask), 0);
    if (c.pendingBefore) {
        // Sent to this thread, as the kernel does for a write to a broken pipe. Standard signals
        // do not queue, so the write's own SIGPIPE merges with this one, and the dump must not
        // take it away afterwards.
        ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    }
    ASSERT_EQ(SigpipePending(), c.pendingBefore);

    effect_handle_t h = NewInstance();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Without a reader the first write of the dump fails with EPIPE and raises SIGPIPE in the
    // writing thread.
    close(fds[0]);
    CommandResult r = RunCommand(h, DumpCommand(fds[1]), Reply(4));
    close(fds[1]);
    EXPECT_EQ(r.status, -EPIPE);
    EXPECT_EQ(SigpipeBlocked(), c.blockedBefore);
    EXPECT_EQ(SigpipePending(), c.pendingBefore);

    if (c.pendingBefore) {
        const timespec noWait = {0, 0};
        // The pending signal is consumed while it is still blocked; restoring the mask first would
        // deliver it and end the process. The zero timeout makes a missing signal a failure and
        // not a hang.
        EXPECT_EQ(sigtimedwait(&pipeOnly, nullptr, &noWait), SIGPIPE);
    }
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &savedMask, nullptr), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &saved, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, DumpSignalTest,
                         ::testing::Values(SignalCase{"Unblocked", false, false},
                                           SignalCase{"BlockedByTheCaller", true, false},
                                           SignalCase{"PendingBefore", true, true}),
                         [](const ::testing::TestParamInfo<SignalCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- The instance in each state ------------------------------------------------

enum class Scenario {
    NeverEnabled,
    EnabledAwaitingFirstBuffer,  // the answer came, no buffer yet
    Delivered,
    // Ringtone mode 1, where the dump is expected to name the speaker level instead of a software
    // gain.
    SpeakerHelper,
    // Also in ringtone mode 1, but with the parameter that brings the path back to the software
    // gain.
    ForcedSoftwareGain,
    DisabledAfterDelivery,
    NoDaemon,
    FailedAnswer,
    FailedRequest,
    WaitRanOut,
};

struct StateCase {
    const char *name;
    Scenario scenario;
    const char *state;
    // The level the instance holds now, with its source in brackets.
    const char *level;
    // The level used for the last buffer. It differs from the one above while an answer has
    // arrived and no buffer has followed.
    const char *lastLevel;
    const char *path;
    const char *force;
    const char *frames;
};

const std::vector<StateCase> &StateCases() {
    static const std::vector<StateCase> cases = {
        {"NeverEnabled", Scenario::NeverEnabled, "initialized", "0 (none yet)", "none yet",
         "none yet", "no", "none"},
        {"EnabledAwaitingFirstBuffer", Scenario::EnabledAwaitingFirstBuffer, "active",
         "35 (delivered)", "none yet", "none yet", "no", "none"},
        {"Delivered", Scenario::Delivered, "active", "35 (delivered)", "35",
         "software gain 0.546875", "no", "none"},
        {"SpeakerHelper", Scenario::SpeakerHelper, "active", "35 (delivered)", "35",
         "speaker helper level 35", "no", "none"},
        {"ForcedSoftwareGain", Scenario::ForcedSoftwareGain, "active", "35 (delivered)", "35",
         "software gain 0.546875", "yes", "none"},
        {"DisabledAfterDelivery", Scenario::DisabledAfterDelivery, "initialized", "35 (delivered)",
         "35", "software gain 0.546875", "no", "none"},
        {"NoDaemon", Scenario::NoDaemon, "active", "50 (default after a failure)", "50",
         "software gain 0.78125", "no", "none"},
        {"FailedAnswer", Scenario::FailedAnswer, "active", "50 (default after a failure)", "50",
         "software gain 0.78125", "no", "none"},
        {"FailedRequest", Scenario::FailedRequest, "active", "50 (default after a failure)", "50",
         "software gain 0.78125", "no", "none"},
        {"WaitRanOut", Scenario::WaitRanOut, "active", "50 (default after the one-second wait)",
         "50", "software gain 0.78125", "no", "none"},
    };
    return cases;
}

class DumpStateTest : public DumpTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DumpStateTest, ShowsTheLevelItsSourceAndThePath) {
    const StateCase &c = StateCases()[GetParam()];
    HarkdSimConfig config = Config(35);
    if (c.scenario == Scenario::FailedAnswer) {
        config.faults = {SimFaultRule(SimFaultMode::Status, 1, kSimMsgNoiseEstimate)};
    }
    if (c.scenario == Scenario::WaitRanOut) config.faults = {SimNoAnswerToNoise()};
    if (c.scenario == Scenario::FailedRequest) {
        config.connectionFault = SimConnectionFault::StopReading;
    }
    if (c.scenario != Scenario::NoDaemon) StartSim(config);
    if (c.scenario == Scenario::FailedRequest) {
        // The daemon stopped reading and its socket's buffer is full: the
        // request cannot be written.
        effect_handle_t first = NewInstance(1);
        ASSERT_EQ(EnableCommand(first), 0);
        int status = 0;
        for (int i = 0; i < 100000 && status == 0; ++i) status = harkd_get_noise_estimate(1);
        ASSERT_EQ(status, -EIO) << "the socket never filled";
    }
    if (c.scenario == Scenario::SpeakerHelper || c.scenario == Scenario::ForcedSoftwareGain) {
        kivra_stub_set_ringtone_mode(1);
    }

    effect_handle_t h = NewInstance();
    if (c.scenario == Scenario::ForcedSoftwareGain) {
        ASSERT_EQ(
            SendWithStatusReply(h, SetParamInt(android::HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN, 1)), 0);
    }
    if (c.scenario != Scenario::NeverEnabled) {
        ASSERT_EQ(EnableCommand(h), 0);
    }
    if (c.scenario == Scenario::EnabledAwaitingFirstBuffer) {
        ASSERT_TRUE(WaitUntil([&] { return DumpOf(h)["level"] == "35 (delivered)"; }));
    } else if (c.scenario != Scenario::NeverEnabled) {
        ASSERT_EQ(Process(h), 0);
    }
    if (c.scenario == Scenario::DisabledAfterDelivery) {
        ASSERT_EQ(DisableCommand(h), 0);
    }

    const Dump dump = DumpOf(h);
    EXPECT_EQ(dump["session"], "17");
    EXPECT_EQ(dump["state"], c.state);
    EXPECT_EQ(dump["level"], c.level);
    EXPECT_EQ(dump["last buffer level"], c.lastLevel);
    EXPECT_EQ(dump["last buffer path"], c.path);
    EXPECT_EQ(dump["force software gain"], c.force);
    EXPECT_EQ(dump["audio latency"], "20");
    EXPECT_EQ(dump["work buffer frames"], c.frames);
}

INSTANTIATE_TEST_SUITE_P(States, DumpStateTest, ::testing::Range<size_t>(0, StateCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(StateCases()[info.param].name);
                         });

// A later answer replaces a default, and the dump says so.
TEST_F(DumpTest, LaterAnswerReplacesTheDefault) {
    HarkdSimConfig config = Config(42);
    config.faults = {SimNoAnswerToNoise(1)};
    StartSim(config);
    effect_handle_t h = NewInstance();
    ASSERT_EQ(EnableCommand(h), 0);
    ASSERT_EQ(Process(h), 0);  // waits its second, no answer
    EXPECT_EQ(DumpOf(h)["level"], "50 (default after the one-second wait)");

    ASSERT_EQ(DisableCommand(h), 0);
    ASSERT_EQ(EnableCommand(h), 0);
    ASSERT_TRUE(WaitUntil([&] { return DumpOf(h)["level"] == "42 (delivered)"; }));
    EXPECT_EQ(DumpOf(h)["last buffer level"], "50") << "no buffer since";
    ASSERT_EQ(ProcessTrailing(h, 128), 0);
    const Dump dump = DumpOf(h);
    EXPECT_EQ(dump["last buffer level"], "42");
    EXPECT_EQ(dump["last buffer path"], "software gain 0.65625");
    EXPECT_EQ(dump["work buffer frames"], "128");
}

// The format the last SET_CONFIG accepted; a float buffer needs no work
// buffer.
TEST_F(DumpTest, ShowsTheSampleFormat) {
    StartSim(Config(35));
    effect_handle_t h = NewInstance();
    ASSERT_EQ(SendWithStatusReply(h, SetConfig(PlatformConfig(AUDIO_FORMAT_PCM_FLOAT))), 0);
    ASSERT_EQ(EnableCommand(h), 0);
    std::vector<float> in(2 * kFrames, 0.25f), out(2 * kFrames, 0.0f);
    audio_buffer_t inBuffer{kFrames, {in.data()}};
    audio_buffer_t outBuffer{kFrames, {out.data()}};
    ASSERT_EQ((*h)->process(h, &inBuffer, &outBuffer), 0);
    Dump dump = DumpOf(h);
    EXPECT_EQ(dump["sample format"], "32-bit float");
    EXPECT_EQ(dump["last buffer path"], "software gain 0.546875");
    EXPECT_EQ(dump["work buffer frames"], "none");

    // Refused: the format stays.
    const effect_config_t inPlace =
        PlatformConfig(AUDIO_FORMAT_PCM_16_BIT, EFFECT_BUFFER_ACCESS_WRITE);
    ASSERT_EQ(SendWithStatusReply(h, SetConfig(inPlace)), -22);
    EXPECT_EQ(DumpOf(h)["sample format"], "32-bit float");
    ASSERT_EQ(SendWithStatusReply(h, SetConfig(PlatformConfig())), 0);
    ASSERT_EQ(Process(h), 0);
    EXPECT_EQ(DumpOf(h)["sample format"], "16-bit PCM");
}

// ---- The link ------------------------------------------------------------------

TEST_F(DumpTest, LinkCountsRequestsAndRepliesAndTimesTheReply) {
    HarkdSimConfig config = Config(35);
    SimFault slow;
    // No fault as such: the answer is a proper one and merely comes 100 ms late.
    slow.mode = SimFaultMode::None;
    slow.delayMs = 100;
    slow.code = kSimMsgNoiseEstimate;
    config.faults = {slow};
    StartSim(config);
    effect_handle_t h = NewInstance();
    // The counters are compared with this first dump and not with zero, so whatever the link has
    // counted earlier does not matter.
    const Dump before = DumpOf(h);
    EXPECT_EQ(before.Link("connected"), "no");

    ASSERT_EQ(EnableCommand(h), 0);
    ASSERT_TRUE(WaitUntil([&] {
        return DumpOf(h).LinkCount("replies received") == before.LinkCount("replies received") + 1;
    }));
    const Dump after = DumpOf(h);
    EXPECT_EQ(after.Link("connected"), "yes");
    EXPECT_EQ(after.LinkCount("requests sent"), before.LinkCount("requests sent") + 1);
    EXPECT_EQ(after.LinkCount("errors"), before.LinkCount("errors"));
    const std::string last = after.Link("last request");
    const std::string prefix = "answered after ";
    ASSERT_EQ(last.compare(0, prefix.size(), prefix), 0) << last;
    ASSERT_EQ(last.substr(last.size() - 3), " ms") << last;
    // The daemon held its answer back for 100 ms: the reply cannot have
    // come sooner after the request.
    EXPECT_GE(std::stod(last.substr(prefix.size())), 100.0) << last;
}

TEST_F(DumpTest, LinkShowsARequestStillAwaitingItsReply) {
    HarkdSimConfig config = Config(35);
    config.faults = {SimNoAnswerToNoise()};
    StartSim(config);
    effect_handle_t h = NewInstance();
    const Dump before = DumpOf(h);
    ASSERT_EQ(EnableCommand(h), 0);
    // Once the daemon holds the frame the request is known to have gone out, and since it never
    // answers, the dump cannot meet a reply.
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 1, 5000));
    const Dump after = DumpOf(h);
    EXPECT_EQ(after.LinkCount("requests sent"), before.LinkCount("requests sent") + 1);
    EXPECT_EQ(after.LinkCount("replies received"), before.LinkCount("replies received"));
    const std::string last = after.Link("last request");
    // Fifteen is the length of the compared text, its last space included; the time that follows
    // varies and is not checked.
    EXPECT_EQ(last.compare(0, 15, "no reply after "), 0) << last;
}

TEST_F(DumpTest, LinkCountsFailuresAndLostConnections) {
    effect_handle_t h = NewInstance();
    const Dump before = DumpOf(h);
    ASSERT_EQ(EnableCommand(h), 0);  // nothing listens
    Dump noDaemon = DumpOf(h);
    EXPECT_EQ(noDaemon.Link("connected"), "no");
    // A connection that fails counts as one error, while no request counts as sent because none
    // left the link.
    EXPECT_EQ(noDaemon.LinkCount("errors"), before.LinkCount("errors") + 1);
    EXPECT_EQ(noDaemon.LinkCount("requests sent"), before.LinkCount("requests sent"));

    StartSim(Config(35));
    // Without this the enable below would find the instance enabled already; the pair makes the
    // link try again, now with a daemon listening.
    ASSERT_EQ(DisableCommand(h), 0);
    ASSERT_EQ(EnableCommand(h), 0);
    EXPECT_EQ(DumpOf(h).Link("connected"), "yes");
    // Read before the daemon stops. Taken afterwards, it might include the disconnect already, and
    // the wait would look for one that never comes.
    const uint32_t disconnects = gDspDisconnectCount.load();
    sim_.stop();
    WaitForDisconnect(disconnects);
    const Dump dropped = DumpOf(h);
    EXPECT_EQ(dropped.Link("connected"), "no");
    EXPECT_EQ(dropped.LinkCount("disconnects"), before.LinkCount("disconnects") + 1);
}

// Another caller of the client in the process: the dump tells whether the
// link is registered with the connection, and how many others are.
std::atomic<int> gOtherLosses{0};
void OtherUserLost() { gOtherLosses.fetch_add(1); }

TEST_F(DumpTest, LinkShowsTheOtherUsersOfTheConnection) {
    StartSim(Config(35));
    // Static: it stays valid if a failed check leaves it registered until
    // the fixture's harkd_disconnect.
    static harkd_callbacks other = {};
    other.disconnect_cb = OtherUserLost;
    effect_handle_t h = NewInstance();
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &other), 0);
    Dump dump = DumpOf(h);
    EXPECT_EQ(dump.Link("connected"), "no") << "the connection is the other caller's";
    EXPECT_EQ(dump.Link("other users"), "1");

    ASSERT_EQ(EnableCommand(h), 0);
    dump = DumpOf(h);
    EXPECT_EQ(dump.Link("connected"), "yes") << "the link joined it";
    EXPECT_EQ(dump.Link("other users"), "1");
    // The enable's request came over the one connection there is.
    ASSERT_TRUE(sim_.waitForFrames(kSimMsgNoiseEstimate, 1, 10000));
    EXPECT_EQ(sim_.connectionCount(), 1u);

    ASSERT_EQ(harkd_disconnect_callbacks(&other), 0);
    dump = DumpOf(h);
    EXPECT_EQ(dump.Link("connected"), "yes");
    EXPECT_EQ(dump.Link("other users"), "0");

    // The other caller back, then ending the connection of both.
    ASSERT_EQ(harkd_connect_ver(HARKD_LIB_VERSION, &other), 0);
    EXPECT_EQ(DumpOf(h).Link("other users"), "1");
    const int losses = gOtherLosses.load();
    ASSERT_EQ(harkd_disconnect(), 0);
    dump = DumpOf(h);
    EXPECT_EQ(dump.Link("connected"), "no");
    EXPECT_EQ(dump.Link("other users"), "0");
    EXPECT_EQ(gOtherLosses.load(), losses + 1);
}

// ---- Beside the audio path -----------------------------------------------------

// The dump takes no lock of the audio path: it completes while another
// thread holds the instance's lock, which is let go only once it has.
TEST_F(DumpTest, CompletesWhileTheInstanceLockIsHeld) {
    effect_handle_t h = NewInstance();
    EffectHushtoneContext *context = reinterpret_cast<EffectHushtoneContext *>(h);
    // The flags fix the order: the dump starts after held, the holder lets go after done, and
    // released tells whether the watchdog ran out first.
    std::atomic<bool> held{false}, done{false}, released{false};
    std::thread holder([&] {
        pthread_mutex_lock(&context->handover.lock);
        held.store(true);
        // A dump that waited for the lock would return only after this
        // watchdog has let it go, and fail below.
        WaitUntil([&] { return done.load(); }, 20000);
        released.store(true);
        pthread_mutex_unlock(&context->handover.lock);
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    const std::string text = DumpText(h);
    // Has to be checked before done is set, since the holder sets released soon after that in a
    // good run too.
    EXPECT_FALSE(released.load()) << "the dump waited for the instance's lock";
    done.store(true);
    holder.join();
    EXPECT_FALSE(text.empty());
}

// Dumps while the audio thread processes buffers of changing sizes (with
// the input trailing the output, so that the work buffer grows) and the
// daemon answers: under ThreadSanitizer any read of a field that the audio
// or reader thread writes without an atomic is reported.
TEST_F(DumpTest, DumpsWhileBuffersAreProcessed) {
    StartSim(Config(30));
    effect_handle_t h = NewInstance();
    ASSERT_EQ(EnableCommand(h), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> buffers{0};
    std::thread audio([&] {
        for (size_t i = 0; !stop.load(); ++i) {
            // Between a disable and the enable after it: the ring's end.
            const int32_t status = ProcessTrailing(h, 64 + 64 * (i % 4));
            EXPECT_TRUE(status == 0 || status == -ENODATA) << status;
            buffers.fetch_add(1);
        }
    });
    std::set<std::string> frames;
    for (int i = 0; i < 200; ++i) {
        if (i % 50 == 0) {
            ASSERT_EQ(DisableCommand(h), 0);
            ASSERT_EQ(EnableCommand(h), 0);
        }
        frames.insert(DumpOf(h)["work buffer frames"]);
    }
    ASSERT_TRUE(WaitUntil([&] { return buffers.load() > 0; }));
    stop.store(true);
    audio.join();
    for (const std::string &f : frames) {
        EXPECT_TRUE(f == "none" || f == "64" || f == "128" || f == "192" || f == "256") << f;
    }
}

}  // namespace
