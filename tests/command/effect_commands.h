// Packs effect commands the way the framework sends them and runs them
// through an interface table's command slot, so that tests read as tables
// of commands and expected answers. Command and reply bytes can be placed
// at an odd address to catch unaligned accesses.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "host/runner/session_config.h"
#include "platform/audio_effect.h"

namespace hushtone_test {

// The effect's implementation UUID bce61ec2-eca4-445c-9dcb-91cc7cce01bb and
// its type UUID 74823d06-dd4a-11db-ba77-0002a5d5c51b.
constexpr effect_uuid_t kImplementationUuid = {
    0xbce61ec2, 0xeca4, 0x445c, 0x9dcb, {0x91, 0xcc, 0x7c, 0xce, 0x01, 0xbb}};
constexpr effect_uuid_t kTypeUuid = {
    0x74823d06, 0xdd4a, 0x11db, 0xba77, {0x00, 0x02, 0xa5, 0xd5, 0xc5, 0x1b}};

struct EffectCommand {
    uint32_t code;
    std::vector<uint8_t> data;  // empty: a null command pointer
};

inline void AppendBytes(std::vector<uint8_t> &bytes, const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    bytes.insert(bytes.end(), b, b + n);
}

// Sizes of parameter commands and replies: effect_param_t, the 4-byte id,
// then one or two value words.
constexpr uint32_t kParamHeaderAndId = sizeof(effect_param_t) + sizeof(int32_t);  // 16
constexpr uint32_t kParamOneWordSize = kParamHeaderAndId + sizeof(int32_t);       // 20
constexpr uint32_t kParamTwoWordsSize = kParamHeaderAndId + 2 * sizeof(int32_t);  // 24

// effect_param_t, one int32 id, then the value bytes.
inline EffectCommand SetParamBytes(int32_t id, const void *value, size_t valueSize,
                                   uint32_t psize = 4) {
    EffectCommand c{EFFECT_CMD_SET_PARAM, {}};
    effect_param_t header = {0, psize, static_cast<uint32_t>(valueSize)};
    AppendBytes(c.data, &header, sizeof(header));
    AppendBytes(c.data, &id, sizeof(id));
    AppendBytes(c.data, value, valueSize);
    return c;
}

// kParamOneWordSize bytes: an id with one int32 value.
inline EffectCommand SetParamInt(int32_t id, int32_t value, uint32_t psize = 4) {
    return SetParamBytes(id, &value, sizeof(value), psize);
}

// kParamTwoWordsSize bytes: a gain table entry, gain then speaker level.
inline EffectCommand SetParamGain(int32_t level, float gain, float speakerLevel) {
    float value[2] = {gain, speakerLevel};
    return SetParamBytes(level, value, sizeof(value));
}

// The configuration the audio server offers for a session's last effect,
// as the host runner offers it; 16-bit unless another format is asked for.
inline effect_config_t PlatformConfig(uint8_t format = AUDIO_FORMAT_PCM_16_BIT,
                                      uint8_t outputAccess = EFFECT_BUFFER_ACCESS_ACCUMULATE) {
    return hushtone_runner::platform_session_config(format, outputAccess);
}

inline EffectCommand SetConfig(const effect_config_t &config) {
    EffectCommand c{EFFECT_CMD_SET_CONFIG, {}};
    AppendBytes(c.data, &config, sizeof(config));
    return c;
}

// kParamHeaderAndId bytes, as the platform sends a get-parameter: effect_param_t and the
// id; `vsize` is the room the caller has for the value.
inline EffectCommand GetParamCommand(int32_t id, uint32_t psize = 4, uint32_t vsize = 4) {
    EffectCommand c{EFFECT_CMD_GET_PARAM, {}};
    effect_param_t header = {0, psize, vsize};
    AppendBytes(c.data, &header, sizeof(header));
    AppendBytes(c.data, &id, sizeof(id));
    return c;
}

inline EffectCommand Enable() { return EffectCommand{EFFECT_CMD_ENABLE, {}}; }
inline EffectCommand Disable() { return EffectCommand{EFFECT_CMD_DISABLE, {}}; }
inline EffectCommand GetConfig() { return EffectCommand{EFFECT_CMD_GET_CONFIG, {}}; }
inline EffectCommand Plain(uint32_t code, size_t size = 0) {
    return EffectCommand{code, std::vector<uint8_t>(size, 0x5A)};
}

constexpr uint8_t kReplyFill = 0xA5;

struct CommandResult {
    int32_t status;
    uint32_t replySize;          // as found after the call
    std::vector<uint8_t> reply;  // the reply area, kReplyFill where untouched
    std::vector<uint8_t> data;   // the command bytes after the call
};

// How the reply is offered: a buffer of `capacity` bytes announced as
// `replySize` bytes; null pointers when asked.
struct ReplyOffer {
    uint32_t replySize;
    size_t capacity;
    bool nullReply;
    bool nullReplySize;
};

inline ReplyOffer Reply(uint32_t size) { return ReplyOffer{size, size, false, false}; }
inline ReplyOffer ReplyWithRoom(uint32_t size, size_t capacity) {
    return ReplyOffer{size, capacity, false, false};
}
inline ReplyOffer NullReply(uint32_t size = 4) { return ReplyOffer{size, 0, true, false}; }
inline ReplyOffer NullReplySize(size_t capacity = 4) {
    return ReplyOffer{0, capacity, false, true};
}

inline int32_t ReplyWord(const CommandResult &r, size_t index = 0) {
    int32_t v = 0;
    memcpy(&v, r.reply.data() + 4 * index, sizeof(v));
    return v;
}

using CommandFn = int32_t (*)(effect_handle_t, uint32_t, uint32_t, void *, uint32_t *, void *);

// Runs one command through `fn`. `misalign` places command and reply one
// byte past an aligned address. The command bytes sit in an allocation of
// exactly their size, so ASan reports any read past them.
inline CommandResult RunCommandWith(CommandFn fn, effect_handle_t handle,
                                    const EffectCommand &command, const ReplyOffer &offer,
                                    bool misalign = false) {
    size_t shift = misalign ? 1 : 0;
    std::vector<uint8_t> dataArea(command.data.size() + shift);
    if (!command.data.empty()) {
        memcpy(dataArea.data() + shift, command.data.data(), command.data.size());
    }
    std::vector<uint8_t> replyArea(offer.capacity + shift, kReplyFill);

    void *data = command.data.empty() ? nullptr : dataArea.data() + shift;
    void *reply = offer.nullReply ? nullptr : replyArea.data() + shift;
    uint32_t replySize = offer.replySize;
    uint32_t *replySizePtr = offer.nullReplySize ? nullptr : &replySize;

    CommandResult r;
    r.status = fn(handle, command.code, static_cast<uint32_t>(command.data.size()), data,
                  replySizePtr, reply);
    r.replySize = replySize;
    r.reply.assign(replyArea.begin() + static_cast<long>(shift), replyArea.end());
    r.data.assign(dataArea.begin() + static_cast<long>(shift), dataArea.end());
    return r;
}

// Runs one command through the instance's interface table, as the framework does.
inline CommandResult RunCommand(effect_handle_t handle, const EffectCommand &command,
                                const ReplyOffer &offer, bool misalign = false) {
    return RunCommandWith((*handle)->command, handle, command, offer, misalign);
}

// Sends a command that must succeed with a 4-byte status reply; returns the
// reply's status word, or the command's result when it failed.
inline int32_t SendWithStatusReply(effect_handle_t handle, const EffectCommand &command) {
    CommandResult r = RunCommand(handle, command, Reply(4));
    return r.status != 0 ? r.status : ReplyWord(r);
}

inline bool ReplyUntouched(const CommandResult &r) {
    for (uint8_t b : r.reply) {
        if (b != kReplyFill) return false;
    }
    return true;
}

}  // namespace hushtone_test
