// An effect library that takes 16-bit samples only, as effects written before
// float did: SET_CONFIG refuses float with -22 and accepts 16-bit stereo;
// processing adds the input into the output. Every other command of the
// runner's sequence answers as the Hushtone effect does (level 50 on the
// software path), so that the runner's fallback to 16-bit can be tried.
#include <stdlib.h>
#include <string.h>

#include "platform/audio_effect.h"

namespace {

// The Hushtone effect's implementation UUID, which the runner asks for.
const effect_uuid_t kUuid = {0xbce61ec2, 0xeca4, 0x445c, 0x9dcb, {0x91, 0xcc, 0x7c, 0xce, 0x01, 0xbb}};

// The whole struct is cleared first, so every field not set here reads as 0 and the names are
// padded with zero bytes. Both descriptor calls, the library's and the instance's, return this one
// value and so cannot disagree.
effect_descriptor_t make_descriptor() {
    effect_descriptor_t d;
    memset(&d, 0, sizeof(d));
    d.uuid = kUuid;
    d.type = kUuid;
    d.apiVersion = EFFECT_CONTROL_API_VERSION;
    strcpy(d.name, "16-bit only");
    strcpy(d.implementor, "Tests");
    return d;
}

void write_word(void *reply, int32_t value) { memcpy(reply, &value, sizeof(value)); }

int32_t fake_process(effect_handle_t, audio_buffer_t *in, audio_buffer_t *out) {
    // A frame holds two interleaved samples, hence twice frameCount. The count comes from the
    // output buffer alone, so the input must hold at least as many frames.
    for (size_t i = 0; i < 2 * out->frameCount; ++i) {
        // Added in 32 bits so that the sum cannot wrap before it is clipped: 30000 + 10000 gives
        // 40000, stored as 32767.
        const int32_t sum = static_cast<int32_t>(out->s16[i]) + in->s16[i];
        out->s16[i] = static_cast<int16_t>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
    }
    return 0;
}

int32_t fake_command(effect_handle_t, uint32_t code, uint32_t size, void *data, uint32_t *replySize,
                     void *reply) {
    // A status word is written only where the caller left room for it; the return value carries
    // the same status.
    const bool wordReply = reply != nullptr && replySize != nullptr && *replySize >= 4;
    switch (code) {
        case EFFECT_CMD_INIT:
        case EFFECT_CMD_ENABLE:
        case EFFECT_CMD_DISABLE:
        case EFFECT_CMD_SET_PARAM:
            if (wordReply) write_word(reply, 0);
            return 0;
        case EFFECT_CMD_SET_CONFIG: {
            // Refusal is the starting point, so missing or short data ends in -22 just as a float
            // format on either side does.
            int32_t status = -22;
            if (data != nullptr && size >= sizeof(effect_config_t)) {
                effect_config_t config;
                memcpy(&config, data, sizeof(config));
                if (config.inputCfg.format == AUDIO_FORMAT_PCM_16_BIT &&
                    config.outputCfg.format == AUDIO_FORMAT_PCM_16_BIT) {
                    status = 0;
                }
            }
            if (wordReply) write_word(reply, status);
            return status;
        }
        case EFFECT_CMD_SET_VOLUME:
            if (reply != nullptr && replySize != nullptr && *replySize >= 8) {
                // Unity is 1 << 24, that is 1.0 in 8.24 fixed point, once for each channel.
                const uint32_t unity[2] = {0x1000000, 0x1000000};
                memcpy(reply, unity, sizeof(unity));
            }
            return 0;
        case EFFECT_CMD_GET_PARAM: {
            if (data == nullptr || reply == nullptr || replySize == nullptr || *replySize < 20) return -22;
            int32_t id = 0;
            memcpy(&id, static_cast<const uint8_t *>(data) + sizeof(effect_param_t), sizeof(id));
            // Five 32-bit words, the 20 bytes asked for above: status 0, parameter size 4, value
            // size 4, the id echoed, then the value. Id 0 yields 50, any other id 1.
            const int32_t answer[5] = {0, 4, 4, id, id == 0 ? 50 : 1};
            memcpy(reply, answer, sizeof(answer));
            *replySize = sizeof(answer);
            return 0;
        }
        case EFFECT_CMD_RESET:
            return 0;
        default:
            return -22;
    }
}

int32_t fake_descriptor_of(effect_handle_t, effect_descriptor_t *d) {
    *d = make_descriptor();
    return 0;
}

const effect_interface_s kInterface = {fake_process, fake_command, fake_descriptor_of, nullptr};

// The interface pointer has to stay the first member: the handle is the address of this struct,
// and callers find the functions by reading a pointer there.
struct FakeInstance {
    const effect_interface_s *interface;
};

int32_t fake_create(const effect_uuid_t *uuid, int32_t, int32_t, effect_handle_t *handle) {
    if (uuid == nullptr || memcmp(uuid, &kUuid, sizeof(kUuid)) != 0 || handle == nullptr) return -22;
    FakeInstance *instance = static_cast<FakeInstance *>(malloc(sizeof(FakeInstance)));
    if (instance == nullptr) return -12;
    instance->interface = &kInterface;
    *handle = reinterpret_cast<effect_handle_t>(instance);
    return 0;
}

// Pairs with the malloc in fake_create, so a handle may be released once and not used afterwards.
int32_t fake_release(effect_handle_t handle) {
    free(handle);
    return 0;
}

int32_t fake_descriptor(const effect_uuid_t *uuid, effect_descriptor_t *d) {
    if (uuid == nullptr || d == nullptr || memcmp(uuid, &kUuid, sizeof(kUuid)) != 0) return -22;
    *d = make_descriptor();
    return 0;
}

}  // namespace

extern "C" {
// C linkage and default visibility let the loader find the record by its plain name; the functions
// themselves stay local and are reached through its pointers.
__attribute__((visibility("default"))) audio_effect_library_t AELI = {
    AUDIO_EFFECT_LIBRARY_TAG, EFFECT_LIBRARY_API_VERSION, "16-bit only", "Tests",
    fake_create, fake_release, fake_descriptor};
}
