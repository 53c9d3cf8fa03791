// Library record, descriptor, creation and release.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "effect/EffectHushtone.h"
#include "effect/process_calls.h"
#include "host/kivra/kivra_stub.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/command/effect_commands.h"
#include "tests/entry/alloc_hooks.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace {

using android::EffectHushtoneContext;
using namespace hushtone_test;

const char kTag[] = "EffectHushtone";
const char kNullPointer[] = "HUSHTONE_ERROR : EffectCreate() called with NULL pointer";
const char kInvalidUuid[] = "HUSHTONE_ERROR : EffectCreate() invalid UUID";
// What the library allocates: the context, one object, in EffectCreate; the
// gain table, an array of one entry per level, in EffectHushtone_memInit.
constexpr NothrowNew kContext = ObjectOf<EffectHushtoneContext>();
constexpr NothrowNew kGainTable = ArrayOf<android::HushtoneGainEntry>(android::HUSHTONE_GAIN_TABLE_SIZE);

// The 172 descriptor bytes, written out from the stored layout.
std::vector<uint8_t> ExpectedDescriptorBytes() {
    // Integers are little-endian, including the first four UUID fields: 74823d06 is stored as 06
    // 3d 82 74 and ba77 as 77 ba, while the last six UUID bytes keep their written order. The head
    // is 16 + 16 + 4 + 4 + 2 + 2 = 44 bytes, and the two 64-byte names bring it to 172.
    const uint8_t head[] = {
        // type 74823d06-dd4a-11db-ba77-0002a5d5c51b
        0x06, 0x3d, 0x82, 0x74, 0x4a, 0xdd, 0xdb, 0x11, 0x77, 0xba, 0x00, 0x02, 0xa5, 0xd5, 0xc5,
        0x1b,
        // uuid bce61ec2-eca4-445c-9dcb-91cc7cce01bb
        0xc2, 0x1e, 0xe6, 0xbc, 0xa4, 0xec, 0x5c, 0x44, 0xcb, 0x9d, 0x91, 0xcc, 0x7c, 0xce, 0x01,
        0xbb, 0x00, 0x00, 0x02, 0x00,  // apiVersion 2.0
        0x50, 0x00, 0x00, 0x00,        // flags: insert, last, volume control
        0x00, 0x00,                    // cpuLoad
        0x01, 0x00,                    // memoryUsage
    };
    std::vector<uint8_t> bytes(head, head + sizeof(head));
    // Zero-filled to the full field width, so the comparison also covers the bytes after each
    // text: "Hushtone Effects" takes 16 and the other 48 must be zero.
    std::vector<uint8_t> name(64, 0), implementor(64, 0);
    memcpy(name.data(), "Hushtone Effects", 16);
    memcpy(implementor.data(), "Kivra", 5);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.insert(bytes.end(), implementor.begin(), implementor.end());
    return bytes;
}

std::vector<uint8_t> BytesOf(const effect_descriptor_t &d) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&d);
    return std::vector<uint8_t>(p, p + sizeof(d));
}

// The 0xEE pattern makes writes visible: a byte the getter skips stays 0xEE, and a refused call
// must leave the whole pattern as it was.
effect_descriptor_t Filled() {
    effect_descriptor_t d;
    memset(&d, 0xEE, sizeof(d));
    return d;
}

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing listens at this path in the test's own directory, so an enabled instance cannot
        // reach a daemon and ends up with the default level.
        connect_redirect_set_path(dir_.file("nobody-listens").c_str());
        kivra_stub_reset();
        ClearLogLines();
    }
    effect_handle_t Create() {
        effect_handle_t h = nullptr;
        // EXPECT is used because the ASSERT macros cannot return from a function with a result; on
        // failure the caller may get a null handle. The 42 is the session id that
        // CreatedInstanceIsItsContext reads back.
        EXPECT_EQ(EffectCreate(&kImplementationUuid, 42, 9, &h), 0);
        return h;
    }
    TempDir dir_;
};

// ---- Library record ----------------------------------------------------------

TEST_F(EntryTest, LibraryRecordListsTheEntryPoints) {
    uint8_t first[4];
    memcpy(first, &AELI, 4);
    // The tag 0x41454C54 spells "AELT" from its high byte down, so little-endian memory holds it
    // as "TLEA".
    EXPECT_EQ(memcmp(first, "TLEA", 4), 0);
    EXPECT_EQ(AELI.tag, 0x41454C54u);
    EXPECT_EQ(AELI.version, 0x00030000u);
    EXPECT_STREQ(AELI.name, "Hushtone Effects Library");
    EXPECT_STREQ(AELI.implementor, "Kivra");
    EXPECT_EQ(AELI.create_effect, &EffectCreate);
    EXPECT_EQ(AELI.release_effect, &EffectRelease);
    EXPECT_EQ(AELI.get_descriptor, &EffectGetDescriptor);
}

// ---- Descriptor ------------------------------------------------------------------

enum class DescriptorSource { Library, FreshInstance, ActiveInstance, Table };

// Runs one check for each way of getting the descriptor, so the library query, the direct call and
// the function table cannot drift apart, nor can a fresh and an active instance.
class DescriptorTest : public EntryTest, public ::testing::WithParamInterface<DescriptorSource> {};

TEST_P(DescriptorTest, HasTheExactBytes) {
    effect_descriptor_t d = Filled();
    effect_handle_t h = nullptr;
    switch (GetParam()) {
        case DescriptorSource::Library:
            ASSERT_EQ(EffectGetDescriptor(&kImplementationUuid, &d), 0);
            break;
        case DescriptorSource::FreshInstance:
            h = Create();
            ASSERT_EQ(Effect_getDescriptor(h, &d), 0);
            break;
        case DescriptorSource::ActiveInstance:
            h = Create();
            // Enabling first shows that the active state does not alter the reported flags or any
            // other byte.
            ASSERT_EQ(SendWithStatusReply(h, Enable()), 0);
            ASSERT_EQ(Effect_getDescriptor(h, &d), 0);
            break;
        case DescriptorSource::Table:
            h = Create();
            ASSERT_EQ((*h)->get_descriptor(h, &d), 0);
            break;
    }
    EXPECT_EQ(sizeof(effect_descriptor_t), 172u);
    EXPECT_EQ(BytesOf(d), ExpectedDescriptorBytes());
    EXPECT_EQ(BytesOf(gEffectHushtoneDescriptor), ExpectedDescriptorBytes());
    // The Library case creates no instance, so there is nothing to release.
    if (h != nullptr) {
        EXPECT_EQ(EffectRelease(h), 0);
    }
    // Only error lines are ruled out, because the active case may also log the link's failed
    // connect.
    EXPECT_EQ(CountLogLinesWithPrefix(kTag, "HUSHTONE_ERROR"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, DescriptorTest,
                         ::testing::Values(DescriptorSource::Library,
                                           DescriptorSource::FreshInstance,
                                           DescriptorSource::ActiveInstance,
                                           DescriptorSource::Table));

// Every single differing byte makes another UUID; index 16 is the type UUID.
class WrongUuidTest : public EntryTest, public ::testing::WithParamInterface<int> {
protected:
    // Parameters 0 to 15 flip the lowest bit of that one byte, so a comparison that skipped a byte
    // would accept the result and fail the test for that index.
    effect_uuid_t Uuid() {
        if (GetParam() == 16) return kTypeUuid;
        effect_uuid_t u = kImplementationUuid;
        reinterpret_cast<uint8_t *>(&u)[GetParam()] ^= 0x01;
        return u;
    }
};

TEST_P(WrongUuidTest, DescriptorIsRefused) {
    effect_uuid_t u = Uuid();
    effect_descriptor_t d = Filled();
    EXPECT_EQ(EffectGetDescriptor(&u, &d), -22);
    // A refused query must not write even part of the descriptor. Unlike a refused creation, it
    // also logs nothing.
    EXPECT_EQ(BytesOf(d), BytesOf(Filled()));
    EXPECT_TRUE(LogLines().empty());
}

TEST_P(WrongUuidTest, CreationIsRefused) {
    effect_uuid_t u = Uuid();
    effect_handle_t sentinel = reinterpret_cast<effect_handle_t>(0x1234);
    effect_handle_t h = sentinel;
    size_t live = LiveNothrowAllocations(kContext);
    EXPECT_EQ(EffectCreate(&u, 1, 1, &h), -22);
    EXPECT_EQ(h, sentinel) << "nothing is stored through pHandle";
    EXPECT_EQ(LiveNothrowAllocations(kContext), live);
    EXPECT_EQ(CountLogLines(kTag, kInvalidUuid, 3), 1u);
    EXPECT_EQ(LogLines().size(), 1u);
}

// Range leaves out its end, so this gives 0 to 16: the sixteen bytes and the type UUID.
INSTANTIATE_TEST_SUITE_P(Bytes, WrongUuidTest, ::testing::Range(0, 17));

TEST_F(EntryTest, DescriptorQueriesRefuseNullArguments) {
    effect_descriptor_t d = Filled();
    EXPECT_EQ(EffectGetDescriptor(nullptr, &d), -22);
    EXPECT_EQ(EffectGetDescriptor(&kImplementationUuid, nullptr), -22);
    EXPECT_EQ(Effect_getDescriptor(nullptr, &d), -22);
    // A real instance is needed here so that the null descriptor is the only bad argument.
    effect_handle_t h = Create();
    EXPECT_EQ(Effect_getDescriptor(h, nullptr), -22);
    EXPECT_EQ(BytesOf(d), BytesOf(Filled()));
    EXPECT_EQ(EffectRelease(h), 0);
    EXPECT_TRUE(LogLines().empty());
}

// ---- Creation ------------------------------------------------------------------------

struct NullCase {
    const char *name;
    bool nullUuid;
    bool nullHandle;
};

// Covers each null argument alone and both together; all three must give the same result and the
// same single log line.
class CreateNullTest : public EntryTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(CreateNullTest, RefusesWithTheNullPointerLine) {
    effect_handle_t sentinel = reinterpret_cast<effect_handle_t>(0x1234);
    effect_handle_t h = sentinel;
    size_t live = LiveNothrowAllocations(kContext);
    EXPECT_EQ(EffectCreate(GetParam().nullUuid ? nullptr : &kImplementationUuid, 1, 1,
                           GetParam().nullHandle ? nullptr : &h),
              -22);
    EXPECT_EQ(h, sentinel);
    EXPECT_EQ(LiveNothrowAllocations(kContext), live) << "nothing allocated";
    EXPECT_EQ(CountLogLines(kTag, kNullPointer, 3), 1u);
    EXPECT_EQ(LogLines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Nulls, CreateNullTest,
                         ::testing::Values(NullCase{"Uuid", true, false},
                                           NullCase{"Handle", false, true},
                                           NullCase{"Both", true, true}),
                         [](const ::testing::TestParamInfo<NullCase> &info) {
                             // gtest appends this to the test name, so each name must be unique
                             // and hold only letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST_F(EntryTest, CreatedInstanceIsItsContext) {
    size_t live = LiveNothrowAllocations(kContext);
    effect_handle_t h = Create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(LiveNothrowAllocations(kContext), live + 1);
    auto *c = reinterpret_cast<EffectHushtoneContext *>(h);
    EXPECT_EQ(static_cast<void *>(h), static_cast<void *>(c));
    EXPECT_EQ(*h, &gEffectHushtoneInterface);
    EXPECT_EQ(c->effectInterface, &gEffectHushtoneInterface);
    EXPECT_EQ(gEffectHushtoneInterface.process, &Effect_process);
    EXPECT_EQ(gEffectHushtoneInterface.command, &Effect_command);
    EXPECT_EQ(gEffectHushtoneInterface.get_descriptor, &Effect_getDescriptor);
    EXPECT_EQ(gEffectHushtoneInterface.process_reverse, nullptr);
    EXPECT_EQ(c->state.load(), android::HUSHTONE_STATE_INITIALIZED);
    EXPECT_EQ(c->sessionId, 42);
    EXPECT_EQ(c->handover.levelReady.load(), 0);
    EXPECT_EQ(c->handover.level.load(), 0);
    EXPECT_EQ(c->workBufferFrames, -1);
    EXPECT_EQ(c->workBuffer, nullptr);
    EXPECT_TRUE(level_handover_ring_beginning(&c->handover));
    EXPECT_NE(c->gainTable, nullptr);
    EXPECT_EQ(c->processCalls.load(), 0u) << "no call inside, not releasing";
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(EffectRelease(h), 0);
    EXPECT_EQ(LiveNothrowAllocations(kContext), live);
}

// Enables only one of two instances, so state shared between them by mistake would show up as the
// second one turning active.
TEST_F(EntryTest, TwoInstancesAreIndependent) {
    effect_handle_t a = Create();
    effect_handle_t b = Create();
    ASSERT_NE(a, b);
    ASSERT_EQ(SendWithStatusReply(a, Enable()), 0);
    EXPECT_EQ(reinterpret_cast<EffectHushtoneContext *>(a)->state.load(),
              android::HUSHTONE_STATE_ACTIVE);
    EXPECT_EQ(reinterpret_cast<EffectHushtoneContext *>(b)->state.load(),
              android::HUSHTONE_STATE_INITIALIZED);
    EXPECT_EQ(EffectRelease(a), 0);
    EXPECT_EQ(EffectRelease(b), 0);
}

TEST_F(EntryTest, ContextAllocationFailureLeavesNothing) {
    effect_handle_t h = reinterpret_cast<effect_handle_t>(0x1234);
    size_t live = LiveNothrowAllocations(kContext);
    FailNothrowAllocations(kContext);
    EXPECT_EQ(EffectCreate(&kImplementationUuid, 1, 1, &h), -12);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(LiveNothrowAllocations(kContext), live);
    EXPECT_EQ(LiveNothrowAllocations(kGainTable), 0u);
    // The next creation works again.
    StopFailingAllocations();
    h = Create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(EffectRelease(h), 0);
}

// The hooks tell an object from an array of the same byte count: failing
// one leaves the other alone, and each is counted as what it is.
TEST(AllocHooksTest, ObjectAndArrayOfOneSizeAreToldApart) {
    struct Object {
        char bytes[24];
    };
    constexpr NothrowNew object = ObjectOf<Object>();
    constexpr NothrowNew array = ArrayOf<uint64_t>(3);
    static_assert(object.bytes == array.bytes, "the same size");

    FailNothrowAllocations(array);
    Object *o = new (std::nothrow) Object;
    uint64_t *failed = new (std::nothrow) uint64_t[3];
    StopFailingAllocations();
    uint64_t *a = new (std::nothrow) uint64_t[3];
    EXPECT_NE(o, nullptr);
    EXPECT_EQ(failed, nullptr);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(LiveNothrowAllocations(object), 1u);
    EXPECT_EQ(LiveNothrowAllocations(array), 1u);
    delete o;
    delete[] a;
    EXPECT_EQ(LiveNothrowAllocations(object), 0u);
    EXPECT_EQ(LiveNothrowAllocations(array), 0u);
}

TEST_F(EntryTest, GainTableAllocationFailureFreesTheContext) {
    effect_handle_t h = reinterpret_cast<effect_handle_t>(0x1234);
    size_t live = LiveNothrowAllocations(kContext);
    FailNothrowAllocations(kGainTable);
    EXPECT_EQ(EffectCreate(&kImplementationUuid, 1, 1, &h), -12);
    StopFailingAllocations();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(LiveNothrowAllocations(kContext), live);
    EXPECT_EQ(LiveNothrowAllocations(kGainTable), 0u);
    EXPECT_EQ(CountLogLines(kTag, "EffectCreate() init failed", 6), 1u);
}

// ---- Release -------------------------------------------------------------------------

TEST_F(EntryTest, ReleaseOfNullIsRefused) {
    EXPECT_EQ(EffectRelease(nullptr), -22);
    EXPECT_EQ(CountLogLines(kTag, "EffectRelease called with NULL pointer", 6), 1u);
    EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(EntryTest, ReleaseOfAnActiveInstanceMakesNoHelperCall) {
    size_t live = LiveNothrowAllocations(kContext);
    effect_handle_t h = Create();
    ASSERT_EQ(SendWithStatusReply(h, Enable()), 0);
    // No daemon: the link's thread gives the default once its connect has
    // failed, and its lines are out by then.
    const auto *c = reinterpret_cast<const EffectHushtoneContext *>(h);
    ASSERT_TRUE(WaitFor([c] { return c->handover.levelReady.load() == 1; }));
    kivra_stub_reset();
    ClearLogLines();
    EXPECT_EQ(EffectRelease(h), 0);
    EXPECT_EQ(kivra_stub_call_count(), 0u);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(LiveNothrowAllocations(kContext), live);
}

// A release under way, on a thread of its own, while the test holds a
// process call inside the instance (counted in as Effect_process counts
// itself in).
class ReleaseWithCallInside {
public:
    explicit ReleaseWithCallInside(effect_handle_t h)
        : context_(reinterpret_cast<EffectHushtoneContext *>(h)) {
        entered_ = android::process_call_enter(&context_->processCalls);
        releaser_ = std::thread([this, h] {
            tid_.store(CurrentThreadId());
            status_.store(EffectRelease(h));
        });
    }
    ~ReleaseWithCallInside() {
        if (releaser_.joinable()) Leave();
    }

    bool entered() const { return entered_; }
    // Waits (bounded) until release has marked the instance.
    bool WaitForMark() {
        return WaitFor([this] { return android::process_calls_releasing(&context_->processCalls); });
    }
    int tid() const { return tid_.load(); }
    uint32_t inside() const { return android::process_calls_inside(&context_->processCalls); }
    // The held call leaves, as Effect_process does when it is done; the
    // release then finishes and the context is gone. Its status.
    int32_t Leave() {
        android::process_call_leave(&context_->processCalls);
        releaser_.join();
        return status_.load();
    }

private:
    EffectHushtoneContext *context_;
    bool entered_ = false;
    std::atomic<int> tid_{0};
    std::atomic<int32_t> status_{1};
    std::thread releaser_;
};

// A process call that starts while a release is under way must leave the
// context alone: it only accumulates, as an inactive instance does, and
// never reaches the active path of an instance about to be freed.
TEST_F(EntryTest, ProcessDuringReleaseLeavesTheContextAlone) {
    effect_handle_t h = Create();
    auto *c = reinterpret_cast<EffectHushtoneContext *>(h);
    ASSERT_EQ(SendWithStatusReply(h, SetParamGain(50, 0.5f, 7.0f)), 0);
    ASSERT_EQ(SendWithStatusReply(h, Enable()), 0);  // no daemon: level 50, no wait
    ReleaseWithCallInside release(h);
    ASSERT_TRUE(release.entered());
    const bool marked = release.WaitForMark();

    kivra_stub_reset();
    std::vector<int16_t> in(16, 1000), out(16, 200);
    audio_buffer_t inBuffer{8, {in.data()}};
    audio_buffer_t outBuffer{8, {out.data()}};
    int32_t status = marked ? (*h)->process(h, &inBuffer, &outBuffer) : -1;
    const bool untouched = c->workBuffer == nullptr && c->lastLevel.load() == 0;
    const uint32_t inside = release.inside();
    EXPECT_EQ(release.Leave(), 0);  // c is gone after this

    ASSERT_TRUE(marked) << "the release never marked the instance";
    EXPECT_EQ(status, -ENODATA) << "handed back as an instance that is not active";
    EXPECT_EQ(out, std::vector<int16_t>(16, 1200)) << "accumulated, no gain applied";
    EXPECT_EQ(kivra_stub_count(KIVRA_STUB_IS_RINGTONE_MODE), 0u);
    EXPECT_TRUE(untouched) << "the active path ran";
    EXPECT_EQ(inside, 1u) << "the call counted itself out again";
}

// Release sleeps until the last call inside leaves, and that call wakes it:
// it waits in the kernel's futex wait, not in a timed sleep that looks again
// and again, and it finishes once the call has left.
TEST_F(EntryTest, ReleaseSleepsUntilTheLastCallWakesIt) {
    effect_handle_t h = Create();
    ASSERT_EQ(SendWithStatusReply(h, Enable()), 0);  // no daemon: level 50, no wait
    ReleaseWithCallInside release(h);
    ASSERT_TRUE(release.entered());
    ASSERT_TRUE(release.WaitForMark());
    // Watched until it sleeps in the futex: a timed sleep shows as
    // hrtimer_nanosleep (or the like) and never as a futex wait.
    std::string channel;
    bool told = false;
    const bool inFutex = WaitFor([&] {
        channel = ThreadWaitChannel(release.tid());
        told = told || !channel.empty();
        return channel.find("futex") != std::string::npos;
    });
    EXPECT_EQ(release.inside(), 1u);
    EXPECT_EQ(release.Leave(), 0);
    if (!told) GTEST_SKIP() << "/proc does not show wait channels here";
    EXPECT_TRUE(inFutex) << "release sleeps in " << channel;
}

TEST_F(EntryTest, ReleaseFreesTheWorkBuffer) {
    // ASan's leak check at exit sees a work buffer that release forgot. The
    // input trails the output by one frame, the layout that needs the copy.
    effect_handle_t h = Create();
    ASSERT_EQ(SendWithStatusReply(h, SetParamGain(50, 1.0f, 3.0f)), 0);
    ASSERT_EQ(SendWithStatusReply(h, Enable()), 0);  // no daemon: level 50, no wait
    std::vector<int16_t> samples(66, 100);
    audio_buffer_t inBuffer{32, {samples.data()}};
    audio_buffer_t outBuffer{32, {samples.data() + 2}};
    ASSERT_EQ((*h)->process(h, &inBuffer, &outBuffer), 0);
    EXPECT_NE(reinterpret_cast<EffectHushtoneContext *>(h)->workBuffer, nullptr);
    EXPECT_EQ(EffectRelease(h), 0);
}

}  // namespace
