// Hushtone effect: the per-instance context record, the gain table and the
// effect's operations. The context's address is the instance's effect handle.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <type_traits>

#include "effect/level_ramp.h"
#include "effect/room_follow.h"
#include "noise/level_handover.h"
#include "noise/noise_level.h"
#include "platform/abi_checks.h"
#include "platform/audio_effect.h"
#include "platform/export.h"

namespace android {

enum {
    HUSHTONE_STATE_UNINITIALIZED = 0,
    HUSHTONE_STATE_INITIALIZED = 1,
    HUSHTONE_STATE_ACTIVE = 2,
};

// Noise levels are decibels, 10 * log10 of the daemon's raw value; their
// range and default belong to the level conversion (noise/noise_level.h).
using ::HUSHTONE_DEFAULT_LEVEL;
using ::HUSHTONE_LEVEL_COUNT;
using ::HUSHTONE_MAX_LEVEL;
using ::HUSHTONE_MIN_LEVEL;
// One gain table entry per level, index = level - HUSHTONE_MIN_LEVEL.
constexpr int32_t HUSHTONE_GAIN_TABLE_SIZE = HUSHTONE_LEVEL_COUNT;

// Parameter ids besides the levels themselves, which name their gain table
// entries; the table of parameters is in effect/effect_params.h.
constexpr int32_t HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN = -1;
constexpr int32_t HUSHTONE_PARAM_AUDIO_LATENCY = -2;
// Following the room: milliseconds of the ring's own audio between noise
// estimates while the instance is active; 0 (off, one estimate a ring) or
// HUSHTONE_FOLLOW_ROOM_MIN_MS..HUSHTONE_FOLLOW_ROOM_MAX_MS.
constexpr int32_t HUSHTONE_PARAM_FOLLOW_ROOM = -3;
constexpr int32_t HUSHTONE_FOLLOW_ROOM_MIN_MS = 1000;
constexpr int32_t HUSHTONE_FOLLOW_ROOM_MAX_MS = 60000;
constexpr int32_t HUSHTONE_PARAM_LAST_ESTIMATE = 0;
constexpr int32_t HUSHTONE_PARAM_SOFTWARE_GAIN_APPLIED = 1;

// Unity volume in 8.24 fixed point.
constexpr uint32_t HUSHTONE_UNITY_VOLUME = 0x1000000;

// One gain table entry: written by the command thread, read by the audio
// thread, so each float is an atomic of its own width.
struct HushtoneGainEntry {
    std::atomic<float> gain;
    std::atomic<float> speakerLevel;
};

static_assert(sizeof(HushtoneGainEntry) == 8, "two 32-bit floats");
static_assert(std::atomic<float>::is_always_lock_free, "lock-free float stores");

struct EffectHushtoneContext {
    const struct effect_interface_s *effectInterface;  // must stay first
    // The configuration as SET_CONFIG accepted it; command thread only.
    effect_config_t config;
    // The samples' format in both halves, AUDIO_FORMAT_PCM_16_BIT or
    // AUDIO_FORMAT_PCM_FLOAT: stored by SET_CONFIG, read once per buffer, so
    // that a change applies from the next buffer and no buffer is processed
    // half in one format and half in the other.
    std::atomic<uint8_t> sampleFormat;
    std::atomic<uint8_t> state;
    int32_t sessionId;
    // The noise level for this instance and its hand-over: the level
    // (level) and where it came from, the ready flag (levelReady), the
    // ring's count and whether its first buffer has waited (ring,
    // ringBegun), the lock and condition that guard them, and the waiting
    // list's link.
    LevelHandover handover;
    HushtoneGainEntry *gainTable;
    // The copy of an input that trails its output (the only layout that
    // needs one): grown to the largest such buffer, never shrunk, so that
    // the audio thread allocates nothing for any smaller frame count. Its
    // size in frames, -1 while there is none; written by the audio thread
    // only.
    std::atomic<int32_t> workBufferFrames;
    int16_t *workBuffer;
    std::atomic<uint8_t> forceSoftwareGain;
    std::atomic<int32_t> audioLatency;
    // HUSHTONE_PARAM_FOLLOW_ROOM; command thread writes, audio thread reads.
    std::atomic<int32_t> followRoomMs;
    // The audio thread's count of the ring's audio towards the next
    // estimate, and the power of its output (effect/room_follow.h).
    RoomFollowState roomFollow;
    std::atomic<int32_t> lastLevel;
    std::atomic<int32_t> softwareGainApplied;
    // The output rate SET_CONFIG accepted (48000 until one is), which the
    // ramps count their frames at; command thread writes, audio thread reads.
    std::atomic<uint32_t> frameRate;
    // The ramps of the software gain and of the speaker helper's level
    // (effect/level_ramp.h); the audio thread's alone.
    LevelRampState gainRamp;
    LevelRampState speakerRamp;
    // The volume the server asked for last (EFFECT_CMD_SET_VOLUME, left and
    // right, as gains), which the accumulation of an instance that is not
    // active applies; unity until one arrives. serverVolumeUnity is 1 while
    // both are unity, so that the inactive path tests one byte. Command
    // thread writes, audio thread and dump read.
    std::atomic<float> serverVolume[2];
    std::atomic<uint8_t> serverVolumeUnity;
    // The process calls inside the instance and release's mark, in one
    // futex word (effect/process_calls.h). Every call counts itself in
    // before it reads anything else of the context; release marks the word
    // and then sleeps until the count is 0, woken by the last call to leave,
    // so that a call woken from its wait can finish and a call that starts
    // during the release leaves the context alone.
    std::atomic<uint32_t> processCalls;
};

// The context's address is the effect handle: the framework reads the
// interface pointer through it, so that pointer must be the first byte.
static_assert(std::is_standard_layout<EffectHushtoneContext>::value,
              "the context is standard-layout, so offsetof and the handle cast are defined");
static_assert(offsetof(EffectHushtoneContext, effectInterface) == 0,
              "effectInterface is the context's first field");

HUSHTONE_EXPORT int EffectHushtone_init(EffectHushtoneContext *context);
HUSHTONE_EXPORT int EffectHushtone_memInit(EffectHushtoneContext *context);
HUSHTONE_EXPORT void EffectHushtone_memFree(EffectHushtoneContext *context);
HUSHTONE_EXPORT int EffectHushtone_setParameter(EffectHushtoneContext *context, void *pParam,
                                                void *pValue);
HUSHTONE_EXPORT int EffectHushtone_getParameter(EffectHushtoneContext *context, void *pParam,
                                                uint32_t *pValueSize, void *pValue);
HUSHTONE_EXPORT void EffectHushtone_getConfig(EffectHushtoneContext *context,
                                              effect_config_t *pConfig);
HUSHTONE_EXPORT void EffectHushtone_setVolume(EffectHushtoneContext *context, uint32_t *pVolume);
// Records the volume of an EFFECT_CMD_SET_VOLUME (two 8.24 words, left and
// right, at any address), which the accumulation of an instance that is not
// active applies.
void EffectHushtone_recordVolume(EffectHushtoneContext *context, const void *volume);
// Writes the instance's state and the DSP link's as a few lines of text to
// `fd`. Takes no lock and changes nothing. Returns 0, or the negated errno
// of the write that failed (nothing more is written after it).
HUSHTONE_EXPORT int EffectHushtone_dump(EffectHushtoneContext *context, int fd);
// The processing of an active instance: `in` and `out` are the buffers'
// samples in the configured format (16-bit, or float at the same addresses).
HUSHTONE_EXPORT int EffectHushtone_process(int16_t *in, int16_t *out, int frameCount,
                                           EffectHushtoneContext *context);

}  // namespace android

extern "C" {

HUSHTONE_EXPORT extern const effect_descriptor_t gEffectHushtoneDescriptor;
HUSHTONE_EXPORT extern const struct effect_interface_s gEffectHushtoneInterface;
HUSHTONE_EXPORT extern audio_effect_library_t AELI;

HUSHTONE_EXPORT int32_t EffectCreate(const effect_uuid_t *uuid, int32_t sessionId, int32_t ioId,
                                     effect_handle_t *pHandle);
HUSHTONE_EXPORT int32_t EffectRelease(effect_handle_t handle);
HUSHTONE_EXPORT int32_t EffectGetDescriptor(const effect_uuid_t *uuid,
                                            effect_descriptor_t *pDescriptor);

HUSHTONE_EXPORT int32_t Effect_process(effect_handle_t self, audio_buffer_t *inBuffer,
                                       audio_buffer_t *outBuffer);
HUSHTONE_EXPORT int32_t Effect_command(effect_handle_t self, uint32_t cmdCode, uint32_t cmdSize,
                                       void *pCmdData, uint32_t *replySize, void *pReplyData);
HUSHTONE_EXPORT int32_t Effect_getDescriptor(effect_handle_t self,
                                             effect_descriptor_t *pDescriptor);

}  // extern "C"

// The entry points are exactly the types of the slots they fill, and, like
// every function the library exports, pass no float.
static_assert(std::is_same<decltype(&EffectCreate),
                           decltype(audio_effect_library_t::create_effect)>::value &&
                  std::is_same<decltype(&EffectRelease),
                               decltype(audio_effect_library_t::release_effect)>::value &&
                  std::is_same<decltype(&EffectGetDescriptor),
                               decltype(audio_effect_library_t::get_descriptor)>::value,
              "library entry points match the library record");
static_assert(std::is_same<decltype(&Effect_process),
                           decltype(effect_interface_s::process)>::value &&
                  std::is_same<decltype(&Effect_command),
                               decltype(effect_interface_s::command)>::value &&
                  std::is_same<decltype(&Effect_getDescriptor),
                               decltype(effect_interface_s::get_descriptor)>::value,
              "interface functions match the interface table");
HUSHTONE_ASSERT_NO_FLOAT_ABI(android::EffectHushtone_init);
HUSHTONE_ASSERT_NO_FLOAT_ABI(android::EffectHushtone_memInit);
HUSHTONE_ASSERT_NO_FLOAT_ABI(android::EffectHushtone_memFree);
HUSHTONE_ASSERT_NO_FLOAT_ABI(android::EffectHushtone_setParameter);
HUSHTONE_ASSERT_NO_FLOAT_ABI(android::EffectHushtone_getParameter);
HUSHTONE_ASSERT_NO_FLOAT_ABI(android::EffectHushtone_getConfig);
HUSHTONE_ASSERT_NO_FLOAT_ABI(android::EffectHushtone_setVolume);
HUSHTONE_ASSERT_NO_FLOAT_ABI(android::EffectHushtone_process);
