// A library that looks like an effect library but is not a usable one: its
// record has a wrong tag or version, or there is no record at all.
#include "platform/audio_effect.h"

#ifndef FAKE_TAG
#define FAKE_TAG AUDIO_EFFECT_LIBRARY_TAG
#endif
#ifndef FAKE_VERSION
#define FAKE_VERSION EFFECT_LIBRARY_API_VERSION
#endif

#ifndef FAKE_NO_RECORD
namespace {

int32_t fake_create(const effect_uuid_t *, int32_t, int32_t, effect_handle_t *) { return -22; }
int32_t fake_release(effect_handle_t) { return -22; }
int32_t fake_descriptor(const effect_uuid_t *, effect_descriptor_t *) { return -22; }

}  // namespace

extern "C" {
__attribute__((visibility("default"))) audio_effect_library_t AELI = {
    FAKE_TAG, FAKE_VERSION, "Fake", "Nobody", fake_create, fake_release, fake_descriptor};
}
#else
extern "C" {
__attribute__((visibility("default"))) int fake_effect_marker = 1;
}
#endif
