// The library's face to the effect framework: the library record, the
// effect descriptor, the interface table, and instance creation and release.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "effect/EffectHushtone.h"
#include "effect/process_calls.h"
#include "noise/noise_list.h"
#include "platform/android_log.h"
#include "platform/audio_effect.h"

namespace {

using android::EffectHushtoneContext;

const char kTag[] = "EffectHushtone";

bool is_our_uuid(const effect_uuid_t *uuid) {
    return memcmp(uuid, &gEffectHushtoneDescriptor.uuid, sizeof(effect_uuid_t)) == 0;
}

}  // namespace

extern "C" {

const effect_descriptor_t gEffectHushtoneDescriptor = {
    // type: 74823d06-dd4a-11db-ba77-0002a5d5c51b
    {0x74823d06, 0xdd4a, 0x11db, 0xba77, {0x00, 0x02, 0xa5, 0xd5, 0xc5, 0x1b}},
    // uuid: bce61ec2-eca4-445c-9dcb-91cc7cce01bb
    {0xbce61ec2, 0xeca4, 0x445c, 0x9dcb, {0x91, 0xcc, 0x7c, 0xce, 0x01, 0xbb}},
    EFFECT_CONTROL_API_VERSION,
    EFFECT_FLAG_TYPE_INSERT | EFFECT_FLAG_INSERT_LAST | EFFECT_FLAG_VOLUME_CTRL,
    0,  // cpuLoad
    1,  // memoryUsage
    "Hushtone Effects",
    "Kivra",
};

const struct effect_interface_s gEffectHushtoneInterface = {
    Effect_process, Effect_command, Effect_getDescriptor,
    nullptr,  // no reverse stream
};

audio_effect_library_t AELI = {
    AUDIO_EFFECT_LIBRARY_TAG,
    EFFECT_LIBRARY_API_VERSION,
    "Hushtone Effects Library",
    "Kivra",
    EffectCreate,
    EffectRelease,
    EffectGetDescriptor,
};

int32_t EffectCreate(const effect_uuid_t *uuid, int32_t sessionId, int32_t /*ioId*/,
                     effect_handle_t *pHandle) {
    if (pHandle == nullptr || uuid == nullptr) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag,
                            "HUSHTONE_ERROR : EffectCreate() called with NULL pointer");
        return -22;
    }
    if (!is_our_uuid(uuid)) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag,
                            "HUSHTONE_ERROR : EffectCreate() invalid UUID");
        return -22;
    }
    // Value-initialised, so the fields that creation does not set start at 0.
    EffectHushtoneContext *context = new (std::nothrow) EffectHushtoneContext();
    if (context == nullptr) {
        *pHandle = nullptr;
        return -12;
    }
    context->state.store(android::HUSHTONE_STATE_UNINITIALIZED);
    context->effectInterface = &gEffectHushtoneInterface;
    context->sessionId = sessionId;

    int status = android::EffectHushtone_init(context);
    if (status != 0) {
        if (status < 0) __android_log_print(ANDROID_LOG_ERROR, kTag, "EffectCreate() init failed");
        android::EffectHushtone_memFree(context);
        delete context;
        *pHandle = nullptr;
        return status;
    }
    *pHandle = reinterpret_cast<effect_handle_t>(context);
    context->state.store(android::HUSHTONE_STATE_INITIALIZED);
    return 0;
}

int32_t EffectRelease(effect_handle_t handle) {
    EffectHushtoneContext *context = reinterpret_cast<EffectHushtoneContext *>(handle);
    if (context == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "EffectRelease called with NULL pointer");
        return -22;
    }
    // From here a process call that starts leaves the context alone.
    android::process_calls_mark_releasing(&context->processCalls);
    // Afterwards no delivery reaches the instance and its wait has been woken.
    dsp_cancel_noise_estimate(&context->handover);
    // A buffer woken from its first wait by the withdrawal, or one that began
    // before the mark, still finishes its call; the last one to leave wakes
    // this wait, and the instance is freed only after it.
    android::process_calls_wait_until_none(&context->processCalls);
    context->state.store(android::HUSHTONE_STATE_UNINITIALIZED);
    android::EffectHushtone_memFree(context);
    if (context->workBuffer != nullptr) free(context->workBuffer);
    delete context;
    return 0;
}

int32_t EffectGetDescriptor(const effect_uuid_t *uuid, effect_descriptor_t *pDescriptor) {
    if (pDescriptor == nullptr || uuid == nullptr) return -22;
    if (!is_our_uuid(uuid)) return -22;
    memcpy(pDescriptor, &gEffectHushtoneDescriptor, sizeof(effect_descriptor_t));
    return 0;
}

int32_t Effect_getDescriptor(effect_handle_t self, effect_descriptor_t *pDescriptor) {
    if (self == nullptr || pDescriptor == nullptr) return -22;
    memcpy(pDescriptor, &gEffectHushtoneDescriptor, sizeof(effect_descriptor_t));
    return 0;
}

}  // extern "C"
