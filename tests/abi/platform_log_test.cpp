// Built against the platform's <android/log.h> and liblog: the library's log
// call is bound to that liblog, and its lines reach the tests through it
// (the kept lines then come from the logger host/log installs in liblog).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "platform/audio_effect.h"
#include "tests/support/log_capture.h"

namespace {

// The type UUID: the factory's own creation by it is refused with a debug line.
const effect_uuid_t kTypeUuid = {0x74823d06, 0xdd4a, 0x11db, 0xba77,
                                 {0x00, 0x02, 0xa5, 0xd5, 0xc5, 0x1b}};

TEST(PlatformLogTest, LibraryLogsThroughThePlatformLiblog) {
    void *library = dlopen(HUSHTONE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The definition the library's own lookup scope finds.
    void *logCall = dlsym(library, "__android_log_print");
    ASSERT_NE(logCall, nullptr);
    Dl_info info;
    ASSERT_NE(dladdr(logCall, &info), 0);
    EXPECT_NE(strstr(info.dli_fname, "/android/liblog.so"), nullptr) << info.dli_fname;

    auto *record = static_cast<audio_effect_library_t *>(
        dlsym(library, AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR));
    ASSERT_NE(record, nullptr);
    hushtone_test::ClearLogLines();
    effect_handle_t handle = nullptr;
    EXPECT_EQ(record->create_effect(&kTypeUuid, 1, 1, &handle), -22);
    const std::vector<hushtone_test::LogLine> lines = hushtone_test::LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 3);
    EXPECT_EQ(lines[0].tag, "EffectHushtone");
    EXPECT_EQ(lines[0].text, "HUSHTONE_ERROR : EffectCreate() invalid UUID");
}

}  // namespace
