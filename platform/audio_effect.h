// Effect API types and constants used by libhushtone (effect library API 3.0,
// effect control API 2.0). Declarations only, written for this library; the
// layouts match what the platform's effect framework passes across the ABI.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares the C interface between the audio framework and an effect library. The framework starts
// from the library record, whose create_effect yields a handle, and it then drives the effect
// through the function table behind that handle. Settings travel through command as a code plus an
// untyped block whose size is passed beside it, while process receives audio as buffer
// descriptions. The C++ part at the end turns each agreed size and offset into a compile-time
// check, so reordering, widening or inserting a field stops the build instead of shifting what the
// other side reads.
typedef struct effect_uuid_s {
    uint32_t timeLow;
    uint16_t timeMid;
    uint16_t timeHiAndVersion;
    uint16_t clockSeq;
    uint8_t node[6];
} effect_uuid_t;

#define EFFECT_STRING_LEN_MAX 64

typedef struct effect_descriptor_s {
    effect_uuid_t type;
    effect_uuid_t uuid;
    uint32_t apiVersion;
    uint32_t flags;
    uint16_t cpuLoad;
    uint16_t memoryUsage;
    char name[EFFECT_STRING_LEN_MAX];
    char implementor[EFFECT_STRING_LEN_MAX];
} effect_descriptor_t;

// The union holds one pointer under four sample views, so the struct does not say which view is
// valid; that follows from the configured format. No float view exists, so float samples have to
// be reached through raw with a cast. frameCount counts frames, not bytes: 16-bit stereo takes 4
// bytes per frame.
typedef struct audio_buffer_s {
    size_t frameCount;
    union {
        void *raw;
        int32_t *s32;
        int16_t *s16;
        uint8_t *u8;
    };
} audio_buffer_t;

typedef int32_t (*buffer_function_t)(void *cookie, audio_buffer_t *buffer);

typedef struct buffer_provider_s {
    buffer_function_t getBuffer;
    buffer_function_t releaseBuffer;
    void *cookie;
} buffer_provider_t;

typedef struct buffer_config_s {
    audio_buffer_t buffer;
    uint32_t samplingRate;
    uint32_t channels;
    buffer_provider_t bufferProvider;
    uint8_t format;
    uint8_t accessMode;
    uint16_t mask;
} buffer_config_t;

typedef struct effect_config_s {
    buffer_config_t inputCfg;
    buffer_config_t outputCfg;
} effect_config_t;

// Parameter command block: status, parameter size, value size, then the
// parameter bytes followed by the value bytes (at offset sizeof(effect_param_t)).
typedef struct effect_param_s {
    // The three fields have fixed widths, so the parameter bytes start at offset 12 on both
    // pointer widths.
    int32_t status;
    uint32_t psize;
    uint32_t vsize;
} effect_param_t;

// Declared ahead because the table's own functions take a handle, and the handle type refers to
// the table.
struct effect_interface_s;
// A handle points to a pointer to the table, so a call reads (*handle)->process(handle, ...). An
// effect's context can serve as its own handle if the table pointer is its first member.
typedef const struct effect_interface_s **effect_handle_t;

// Callers reach these functions by slot position, so the order is part of the binary interface.
struct effect_interface_s {
    int32_t (*process)(effect_handle_t self, audio_buffer_t *inBuffer, audio_buffer_t *outBuffer);
    int32_t (*command)(effect_handle_t self, uint32_t cmdCode, uint32_t cmdSize, void *pCmdData,
                       uint32_t *replySize, void *pReplyData);
    int32_t (*get_descriptor)(effect_handle_t self, effect_descriptor_t *pDescriptor);
    int32_t (*process_reverse)(effect_handle_t self, audio_buffer_t *inBuffer,
                               audio_buffer_t *outBuffer);
};

typedef struct audio_effect_library_s {
    uint32_t tag;
    uint32_t version;
    const char *name;
    const char *implementor;
    int32_t (*create_effect)(const effect_uuid_t *uuid, int32_t sessionId, int32_t ioId,
                             effect_handle_t *pHandle);
    int32_t (*release_effect)(effect_handle_t handle);
    int32_t (*get_descriptor)(const effect_uuid_t *uuid, effect_descriptor_t *pDescriptor);
} audio_effect_library_t;

// Packs the letters into one number, 0x41454C54. It must be compared as a uint32_t: on a
// little-endian target the bytes lie in memory in reverse order.
#define AUDIO_EFFECT_LIBRARY_TAG ((uint32_t)(('A' << 24) | ('E' << 16) | ('L' << 8) | 'T'))
// The framework looks the record up by symbol name at run time, so this identifier and the string
// below must stay spelled alike.
#define AUDIO_EFFECT_LIBRARY_INFO_SYM AELI
#define AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR "AELI"

// Major goes in the upper 16 bits and minor in the lower 16, so (3, 0) becomes 0x00030000. Minor
// is masked to keep it from spilling into major.
#define EFFECT_MAKE_API_VERSION(major, minor) ((((uint32_t)(major)) << 16) | ((minor) & 0xFFFF))
#define EFFECT_API_VERSION_MAJOR(v) ((uint32_t)(v) >> 16)
#define EFFECT_LIBRARY_API_VERSION EFFECT_MAKE_API_VERSION(3, 0)
#define EFFECT_CONTROL_API_VERSION EFFECT_MAKE_API_VERSION(2, 0)

// Descriptor flags.
#define EFFECT_FLAG_TYPE_SHIFT 0
// Flags are packed as 3-bit fields: type in bits 0 to 2, insert position in bits 3 to 5, volume in
// bits 6 to 8. A field must be masked and then compared, because the insert type is 0 and a plain
// AND with it could never match.
#define EFFECT_FLAG_TYPE_MASK (7u << EFFECT_FLAG_TYPE_SHIFT)
#define EFFECT_FLAG_TYPE_INSERT (0u << EFFECT_FLAG_TYPE_SHIFT)
#define EFFECT_FLAG_INSERT_SHIFT 3
#define EFFECT_FLAG_INSERT_MASK (7u << EFFECT_FLAG_INSERT_SHIFT)
// Gives 0x10, the value 2 within the field covered by the mask 0x38.
#define EFFECT_FLAG_INSERT_LAST (2u << EFFECT_FLAG_INSERT_SHIFT)
#define EFFECT_FLAG_VOLUME_SHIFT 6
#define EFFECT_FLAG_VOLUME_MASK (7u << EFFECT_FLAG_VOLUME_SHIFT)
#define EFFECT_FLAG_VOLUME_CTRL (1u << EFFECT_FLAG_VOLUME_SHIFT)

// Command codes.
enum effect_command_e {
    // These numbers are the protocol itself, so existing values must not be renumbered; the jump
    // from 14 to 21 is deliberate to the numbering and must stay.
    EFFECT_CMD_INIT = 0,
    EFFECT_CMD_SET_CONFIG = 1,
    EFFECT_CMD_RESET = 2,
    EFFECT_CMD_ENABLE = 3,
    EFFECT_CMD_DISABLE = 4,
    EFFECT_CMD_SET_PARAM = 5,
    EFFECT_CMD_SET_PARAM_DEFERRED = 6,
    EFFECT_CMD_SET_PARAM_COMMIT = 7,
    EFFECT_CMD_GET_PARAM = 8,
    EFFECT_CMD_SET_DEVICE = 9,
    EFFECT_CMD_SET_VOLUME = 10,
    EFFECT_CMD_SET_AUDIO_MODE = 11,
    EFFECT_CMD_SET_CONFIG_REVERSE = 12,
    EFFECT_CMD_SET_INPUT_DEVICE = 13,
    EFFECT_CMD_GET_CONFIG = 14,
    EFFECT_CMD_DUMP = 21,  // data: one int, a file descriptor to write a text to
    EFFECT_CMD_FIRST_PROPRIETARY = 0x10000,
};

// Buffer configuration values.
#define AUDIO_FORMAT_PCM_16_BIT 0x1u
#define AUDIO_FORMAT_PCM_FLOAT 0x5u
// A mask with one bit per speaker position, not a channel count: 0x3 sets two bits, front left and
// front right.
#define AUDIO_CHANNEL_OUT_STEREO 0x3u

enum effect_buffer_access_e {
    EFFECT_BUFFER_ACCESS_WRITE = 0,
    EFFECT_BUFFER_ACCESS_READ = 1,
    // Accumulate means adding to what the output buffer already holds, where write replaces it.
    EFFECT_BUFFER_ACCESS_ACCUMULATE = 2,
};

// Bits for buffer_config_t's mask field, telling which of the other fields are meant to be taken
// into account.
#define EFFECT_CONFIG_BUFFER 0x0001
#define EFFECT_CONFIG_SMP_RATE 0x0002
#define EFFECT_CONFIG_CHANNELS 0x0004
#define EFFECT_CONFIG_FORMAT 0x0008
#define EFFECT_CONFIG_ACC_MODE 0x0010
#define EFFECT_CONFIG_PROVIDER 0x0020
// The union of the six bits above: 0x01 + 0x02 + 0x04 + 0x08 + 0x10 + 0x20 = 0x3F.
#define EFFECT_CONFIG_ALL 0x003F

#ifdef __cplusplus
}  // extern "C"
#endif

// The framework relies on these layouts byte for byte, on 32-bit and on
// 64-bit targets alike.
#ifdef __cplusplus
#include "platform/abi_checks.h"

// by_width below knows only two cases and would treat any other pointer width as 32-bit, so such
// widths are ruled out first.
static_assert(sizeof(void *) == 4 || sizeof(void *) == 8, "32-bit or 64-bit pointers");
static_assert(sizeof(size_t) == sizeof(void *), "size_t is as wide as a pointer");

namespace hushtone_abi {
// The figure for this target: `lp64` with 64-bit pointers, else `ilp32`.
constexpr size_t by_width(size_t lp64, size_t ilp32) { return sizeof(void *) == 8 ? lp64 : ilp32; }
}  // namespace hushtone_abi

static_assert(sizeof(effect_uuid_t) == 16, "effect_uuid_t is 16 bytes");
static_assert(offsetof(effect_uuid_t, clockSeq) == 8 && offsetof(effect_uuid_t, node) == 10,
              "effect_uuid_t fields");
// 16 + 16 + 4 + 4 + 2 + 2 + 64 + 64 = 172, with no padding and no pointers, hence one figure for
// both widths.
static_assert(sizeof(effect_descriptor_t) == 172, "effect_descriptor_t is 172 bytes");
static_assert(offsetof(effect_descriptor_t, apiVersion) == 32 &&
                  offsetof(effect_descriptor_t, flags) == 36 &&
                  offsetof(effect_descriptor_t, cpuLoad) == 40 &&
                  offsetof(effect_descriptor_t, memoryUsage) == 42 &&
                  offsetof(effect_descriptor_t, name) == 44 &&
                  offsetof(effect_descriptor_t, implementor) == 108,
              "effect_descriptor_t fields");
static_assert(sizeof(effect_param_t) == 12, "effect_param_t header is 12 bytes");

static_assert(sizeof(audio_buffer_t) == hushtone_abi::by_width(16, 8), "audio_buffer_t: 16 / 8");
static_assert(offsetof(audio_buffer_t, raw) == hushtone_abi::by_width(8, 4), "audio_buffer_t data");
static_assert(sizeof(buffer_provider_t) == hushtone_abi::by_width(24, 12), "buffer_provider_t");
// With 64-bit pointers the fields end at byte 52 and 4 bytes of tail padding round the size up to
// 56, a multiple of 8. With 32-bit pointers they fill 32 bytes exactly.
static_assert(sizeof(buffer_config_t) == hushtone_abi::by_width(56, 32), "buffer_config_t");
static_assert(offsetof(buffer_config_t, samplingRate) == hushtone_abi::by_width(16, 8) &&
                  offsetof(buffer_config_t, channels) == hushtone_abi::by_width(20, 12) &&
                  offsetof(buffer_config_t, bufferProvider) == hushtone_abi::by_width(24, 16) &&
                  offsetof(buffer_config_t, format) == hushtone_abi::by_width(48, 28) &&
                  offsetof(buffer_config_t, accessMode) == hushtone_abi::by_width(49, 29) &&
                  offsetof(buffer_config_t, mask) == hushtone_abi::by_width(50, 30),
              "buffer_config_t fields");
static_assert(sizeof(effect_config_t) == hushtone_abi::by_width(112, 64), "effect_config_t");
static_assert(offsetof(effect_config_t, outputCfg) == hushtone_abi::by_width(56, 32),
              "effect_config_t halves");
static_assert(sizeof(effect_interface_s) == hushtone_abi::by_width(32, 16),
              "effect_interface_s: 32 / 16");
static_assert(offsetof(effect_interface_s, process_reverse) == hushtone_abi::by_width(24, 12),
              "effect_interface_s slots");
// Effect library API 3.0: the record ends after get_descriptor.
static_assert(sizeof(audio_effect_library_t) == hushtone_abi::by_width(48, 28),
              "audio_effect_library_t: 48 / 28");
// Tag and version take 4 bytes each, so the first pointer falls on offset 8 without padding on
// either width.
static_assert(offsetof(audio_effect_library_t, name) == 8, "audio_effect_library_t name");
static_assert(offsetof(audio_effect_library_t, create_effect) == hushtone_abi::by_width(24, 16),
              "audio_effect_library_t create_effect");
static_assert(offsetof(audio_effect_library_t, get_descriptor) == hushtone_abi::by_width(40, 24),
              "audio_effect_library_t get_descriptor");

// Everything the framework calls through, or hands us to call.
HUSHTONE_ASSERT_NO_FLOAT_ABI(effect_interface_s::process);
// Each slot is a function pointer; the check strips the pointer and examines the result and the
// fixed parameters. Audio buffers pass because they go by address, even when their samples are
// floats.
HUSHTONE_ASSERT_NO_FLOAT_ABI(effect_interface_s::command);
HUSHTONE_ASSERT_NO_FLOAT_ABI(effect_interface_s::get_descriptor);
HUSHTONE_ASSERT_NO_FLOAT_ABI(effect_interface_s::process_reverse);
HUSHTONE_ASSERT_NO_FLOAT_ABI(audio_effect_library_t::create_effect);
HUSHTONE_ASSERT_NO_FLOAT_ABI(audio_effect_library_t::release_effect);
HUSHTONE_ASSERT_NO_FLOAT_ABI(audio_effect_library_t::get_descriptor);
// This names a type rather than a slot, and decltype accepts only expressions, hence the _TYPE
// form.
HUSHTONE_ASSERT_NO_FLOAT_ABI_TYPE(buffer_function_t);
#endif
