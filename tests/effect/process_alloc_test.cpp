// The audio path allocates nothing after the first buffer for any frame
// count up to the largest seen: only an input that trails its output has a
// work buffer, allocated by the first such buffer and grown only by a larger
// one. Every heap allocation of this executable is counted, by replacing
// malloc and the allocation operators (tests/support/alloc_counter.cpp).
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "effect/EffectHushtone.h"
#include "host/kivra/kivra_stub.h"
#include "tests/support/alloc_counter.h"
#include "tests/effect/context_fixture.h"

namespace {

using hushtone_test::ContextTest;
using hushtone_test::Process;
using hushtone_test::SetGainEntry;

// Allocations made while `body` runs.
template <typename Body>
uint64_t AllocationsDuring(Body body) {
    const uint64_t before = alloc_counter_count();
    body();
    return alloc_counter_count() - before;
}

enum class Path {
    Inactive,
    InactiveAtAVolume,
    SoftwareGain,
    SpeakerHelper,
    OverlappingGain,
    Ramping,
    RampingHelper
};

struct AllocCase {
    const char *name;
    Path path;
};

void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.name; }

class ProcessAllocTest : public ContextTest, public ::testing::WithParamInterface<AllocCase> {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        kivra_stub_set_recording(0);  // the stand-in's own call list allocates
        const Path path = GetParam().path;
        if (path == Path::InactiveAtAVolume) {
            const uint32_t quarter[2] = {0x400000, 0x400000};
            android::EffectHushtone_recordVolume(context_, quarter);
        }
        if (Active()) {
            hushtone_test::EnableAtLevel(context_, 35);
            SetGainEntry(context_, 35, 0.5f, 6.0f);
        }
        kivra_stub_set_ringtone_mode(path == Path::SpeakerHelper || path == Path::RampingHelper ? 1
                                                                                               : 0);
    }
    void TearDown() override {
        kivra_stub_set_recording(1);
        ContextTest::TearDown();
    }

    bool Active() const {
        return GetParam().path != Path::Inactive && GetParam().path != Path::InactiveAtAVolume;
    }

    // Processes `calls` buffers of `frames` frames; in and out are disjoint
    // except on the overlapping path, where the input starts one frame
    // before the output (the work buffer then holds a copy). On the ramping
    // paths the entry in use changes before every buffer, so that each one
    // starts a new ramp from where the last one got to.
    void Run(size_t frames, int calls) {
        const Path path = GetParam().path;
        const bool overlap = path == Path::OverlappingGain;
        const bool ramping = path == Path::Ramping || path == Path::RampingHelper;
        int16_t *out = buffer_.data() + (overlap ? 2 : 0);
        int16_t *in = overlap ? buffer_.data() : input_.data();
        for (int i = 0; i < calls; ++i) {
            if (ramping) {
                ++changes_;
                context_->gainTable[35 - HUSHTONE_MIN_LEVEL].gain.store(
                    changes_ % 2 ? 0.9f : 0.2f);
                context_->gainTable[35 - HUSHTONE_MIN_LEVEL].speakerLevel.store(
                    changes_ % 2 ? 12.0f : 2.0f);
            }
            ASSERT_EQ(Process(context_, in, out, frames), Active() ? 0 : -ENODATA);
        }
    }

    int changes_ = 0;

    std::vector<int16_t> buffer_ = std::vector<int16_t>(2 * 4096 + 2, 100);
    std::vector<int16_t> input_ = std::vector<int16_t>(2 * 4096, -7);
};

TEST_P(ProcessAllocTest, SteadyStateAllocatesNothing) {
    const bool active = Active();
    // The work buffer, grown by each larger count; only where it is used.
    const uint64_t expectedFirst = GetParam().path == Path::OverlappingGain ? 1 : 0;
    for (size_t frames : {240u, 480u, 960u, 4096u}) {
        EXPECT_EQ(AllocationsDuring([&] { Run(frames, 1); }), expectedFirst)
            << "first buffer of " << frames << " frames";
        EXPECT_EQ(AllocationsDuring([&] { Run(frames, 200); }), 0u)
            << "steady state at " << frames << " frames";
    }
    EXPECT_EQ(kivra_stub_count(KIVRA_STUB_IS_RINGTONE_MODE), active ? 4u * 201u : 0u);
}

// Frame counts that change from buffer to buffer (a resampler upstream
// gives 480 and 479 in turn, say) allocate nothing after the first buffer,
// nor does any count below the largest seen.
TEST_P(ProcessAllocTest, ChangingFrameCountsAllocateNothingAfterTheFirstBuffer) {
    const uint64_t expectedFirst = GetParam().path == Path::OverlappingGain ? 1 : 0;
    EXPECT_EQ(AllocationsDuring([&] { Run(480, 1); }), expectedFirst) << "the first buffer";
    EXPECT_EQ(AllocationsDuring([&] {
                  for (int i = 0; i < 500; ++i) {
                      Run(479, 1);
                      Run(480, 1);
                  }
              }),
              0u)
        << "480 and 479 frames in turn";
    EXPECT_EQ(AllocationsDuring([&] {
                  for (size_t frames : {1u, 2u, 100u, 240u, 477u, 480u, 3u, 479u}) Run(frames, 1);
              }),
              0u)
        << "counts below the largest seen";
}

INSTANTIATE_TEST_SUITE_P(Paths, ProcessAllocTest,
                         ::testing::Values(AllocCase{"Inactive", Path::Inactive},
                                           AllocCase{"InactiveAtAVolume", Path::InactiveAtAVolume},
                                           AllocCase{"SoftwareGain", Path::SoftwareGain},
                                           AllocCase{"SpeakerHelper", Path::SpeakerHelper},
                                           AllocCase{"OverlappingGain", Path::OverlappingGain},
                                           AllocCase{"Ramping", Path::Ramping},
                                           AllocCase{"RampingHelper", Path::RampingHelper}),
                         [](const ::testing::TestParamInfo<AllocCase> &info) {
                             return std::string(info.param.name);
                         });

// With float samples no buffer allocates, the first included: the float
// kernels need no copy of the input, whatever the layout.
TEST_F(ContextTest, FloatBuffersNeverAllocate) {
    kivra_stub_set_recording(0);
    const hushtone_test::CommandResult configured = hushtone_test::RunCommandWith(
        Effect_command, reinterpret_cast<effect_handle_t>(context_),
        hushtone_test::SetConfig(hushtone_test::PlatformConfig(AUDIO_FORMAT_PCM_FLOAT)),
        hushtone_test::Reply(4));
    ASSERT_EQ(configured.status, 0);
    std::vector<float> buffer(2 * 4096 + 2, 0.25f), input(2 * 4096, -0.125f);
    auto run = [&](size_t frames, bool overlap) {
        audio_buffer_t in{frames, {overlap ? buffer.data() : input.data()}};
        audio_buffer_t out{frames, {buffer.data() + (overlap ? 2 : 0)}};
        const int32_t status = context_->state.load() == android::HUSHTONE_STATE_ACTIVE ? 0 : -ENODATA;
        for (int i = 0; i < 50; ++i) {
            // A new gain every other buffer: ramps too.
            context_->gainTable[35 - HUSHTONE_MIN_LEVEL].gain.store(i % 4 < 2 ? 0.5f : 0.8f);
            ASSERT_EQ(Effect_process(reinterpret_cast<effect_handle_t>(context_), &in, &out), status);
        }
    };
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode == 0 ? "inactive" : mode == 1 ? "software gain" : "speaker helper");
        if (mode == 1) {
            hushtone_test::EnableAtLevel(context_, 35);
            SetGainEntry(context_, 35, 0.5f, 6.0f);
        }
        kivra_stub_set_ringtone_mode(mode == 2 ? 1 : 0);
        for (size_t frames : {240u, 480u, 4096u}) {
            for (bool overlap : {false, true}) {
                EXPECT_EQ(AllocationsDuring([&] { run(frames, overlap); }), 0u)
                    << frames << " frames" << (overlap ? ", input one frame before the output" : "");
            }
        }
    }
    EXPECT_EQ(context_->workBuffer, nullptr);
    kivra_stub_set_recording(1);
}

// The counting itself works: a plain malloc and a new are both seen.
TEST(AllocationCounterTest, SeesMallocAndNew) {
    void *volatile p = nullptr;
    int *volatile q = nullptr;
    const uint64_t n = AllocationsDuring([&] {
        p = malloc(24);
        q = new int(3);
    });
    free(p);
    delete q;
    EXPECT_EQ(n, 2u);
}

}  // namespace
