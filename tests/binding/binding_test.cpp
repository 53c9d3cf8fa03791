// The library loaded into a process whose executable defines EffectCreate,
// EffectRelease and EffectGetDescriptor of its own (the effect factory's API
// names), and a few more of the library's exported names. The record, the
// interface table and the library's internal calls must still reach the
// library's functions: none of the executable's may run.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "harkd/harkd.h"
#include "host/testsupport/connect_redirect.h"
#include "platform/audio_effect.h"
#include "tests/command/effect_commands.h"
#include "tests/support/test_env.h"

namespace {

// Calls that reached the executable's own definitions.
std::atomic<int> gOwnCalls{0};

int32_t CountOwnCall() {
    gOwnCalls.fetch_add(1);
    return -38;
}

}  // namespace

// The executable's functions under the library's names. Each only counts
// and fails, so that a call bound to it shows and cannot recurse.
extern "C" {
int32_t EffectCreate(const effect_uuid_t *, int32_t, int32_t, effect_handle_t *) {
    return CountOwnCall();
}
int32_t EffectRelease(effect_handle_t) { return CountOwnCall(); }
int32_t EffectGetDescriptor(const effect_uuid_t *, effect_descriptor_t *) {
    return CountOwnCall();
}
int32_t Effect_command(effect_handle_t, uint32_t, uint32_t, void *, uint32_t *, void *) {
    return CountOwnCall();
}
int32_t Effect_process(effect_handle_t, audio_buffer_t *, audio_buffer_t *) {
    return CountOwnCall();
}
int harkd_connect_ver(int, const harkd_callbacks *) { return CountOwnCall(); }
}

namespace {

using namespace hushtone_test;

TEST(Binding, LibraryKeepsItsOwnFunctionsBesideTheFactorysNames) {
    TempDir dir;
    connect_redirect_set_path(dir.file("nobody-listens").c_str());
    // Opened once and left open: the library's client may keep a thread.
    void *library = dlopen(HUSHTONE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto *record = static_cast<audio_effect_library_t *>(
        dlsym(library, AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR));
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->create_effect, &EffectCreate);
    EXPECT_NE(record->release_effect, &EffectRelease);
    EXPECT_NE(record->get_descriptor, &EffectGetDescriptor);
    // The names stay exported: dlsym in the library finds its own.
    EXPECT_EQ(dlsym(library, "EffectCreate"), reinterpret_cast<void *>(record->create_effect));

    effect_descriptor_t descriptor;
    ASSERT_EQ(record->get_descriptor(&kImplementationUuid, &descriptor), 0);
    effect_handle_t handle = nullptr;
    ASSERT_EQ(record->create_effect(&kImplementationUuid, 1, 1, &handle), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE((*handle)->command, &Effect_command);
    EXPECT_NE((*handle)->process, &Effect_process);

    EXPECT_EQ(SendWithStatusReply(handle, Plain(EFFECT_CMD_INIT)), 0);
    // Enabling connects through the library's own client, which finds no
    // daemon here.
    EXPECT_EQ(SendWithStatusReply(handle, Enable()), 0);
    EXPECT_TRUE(WaitFor([] { return connect_redirect_count() > 0u; }));
    std::vector<int16_t> in(2 * 8, 100), out(2 * 8, 0);
    audio_buffer_t inBuffer{8, {in.data()}};
    audio_buffer_t outBuffer{8, {out.data()}};
    EXPECT_EQ((*handle)->process(handle, &inBuffer, &outBuffer), 0);
    EXPECT_EQ(SendWithStatusReply(handle, Disable()), 0);
    EXPECT_EQ(record->release_effect(handle), 0);

    EXPECT_EQ(gOwnCalls.load(), 0) << "a call of the library reached the executable's function";
}

}  // namespace
