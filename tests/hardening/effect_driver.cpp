/*
 * Builds the byte-level commands and sample buffers that drive one effect instance, and turns its
 * output back into a level that tests can check. Construction creates the instance and loads a
 * distinct gain for each level; Enable, Process and Disable then go through the handle's function
 * table until Release gives it up. Those calls dereference the handle unchecked, so they need a
 * successful create and no earlier Release.
 */
#include "tests/hardening/effect_driver.h"

#include <string.h>

#include "platform/audio_effect.h"

namespace hushtone_hardening {

namespace {

constexpr int16_t kInputSample = 6400;

int32_t ReadInt32(const std::vector<uint8_t> &bytes) {
    int32_t v = 0;
    if (bytes.size() >= 4) memcpy(&v, bytes.data(), 4);
    return v;
}

// Packs the header, a 4-byte parameter id and the value back to back; the value needs no padding
// because the id already fills four bytes.
std::vector<uint8_t> ParamCommand(int32_t id, const void *value, size_t size) {
    std::vector<uint8_t> data(sizeof(effect_param_t) + 4 + size);
    effect_param_t header = {0, 4, static_cast<uint32_t>(size)};
    memcpy(data.data(), &header, sizeof(header));
    memcpy(data.data() + sizeof(header), &id, 4);
    memcpy(data.data() + sizeof(header) + 4, value, size);
    return data;
}

}  // namespace

float GainForLevel(int32_t level) { return static_cast<float>(level - 19) / 64.0f; }

// Each level step moves the sample by 6400 / 64 = 100, so neighbouring levels stay distinct: level
// 41 gives 6400 * 22 / 64 = 2200.
int16_t ExpectedSample(int32_t level) {
    return static_cast<int16_t>(static_cast<float>(kInputSample) * GainForLevel(level));
}

EffectDriver::EffectDriver() {
    const effect_uuid_t uuid = gEffectHushtoneDescriptor.uuid;
    if (AELI.create_effect(&uuid, 1, 1, &handle_) != 0) {
        handle_ = nullptr;
        return;
    }
    for (int32_t level = android::HUSHTONE_MIN_LEVEL; level <= android::HUSHTONE_MAX_LEVEL;
         ++level) {
        float value[2] = {GainForLevel(level), 0.0f};
        Command(EFFECT_CMD_SET_PARAM, ParamCommand(level, value, sizeof(value)), 4, nullptr);
    }
    int32_t force = 1;  // software gain, whatever the speaker helper says
    Command(EFFECT_CMD_SET_PARAM,
            ParamCommand(android::HUSHTONE_PARAM_FORCE_SOFTWARE_GAIN, &force, 4), 4, nullptr);
}

EffectDriver::~EffectDriver() { Release(); }

int32_t EffectDriver::Command(uint32_t code, std::vector<uint8_t> data, uint32_t replySize,
                              std::vector<uint8_t> *reply) {
    // The 0xA5 fill makes a reply the effect never wrote read as nonzero, so Enable and Disable
    // don't mistake it for success.
    std::vector<uint8_t> replyBytes(replySize == 0 ? 1 : replySize, 0xA5);
    uint32_t size = replySize;
    int32_t status =
        (*handle_)->command(handle_, code, static_cast<uint32_t>(data.size()),
                            data.empty() ? nullptr : data.data(), &size, replyBytes.data());
    if (reply != nullptr) *reply = replyBytes;
    return status;
}

int32_t EffectDriver::Enable() {
    std::vector<uint8_t> reply;
    int32_t status = Command(EFFECT_CMD_ENABLE, {}, 4, &reply);
    return status != 0 ? status : ReadInt32(reply);
}

int32_t EffectDriver::Disable() {
    std::vector<uint8_t> reply;
    int32_t status = Command(EFFECT_CMD_DISABLE, {}, 4, &reply);
    return status != 0 ? status : ReadInt32(reply);
}

int32_t EffectDriver::Process(size_t frames, int32_t *level, int16_t *sample) {
    // Two interleaved samples per frame; `frames` must be at least 1 when `sample` is requested,
    // since out_[0] is read.
    in_.assign(frames * 2, kInputSample);
    out_.assign(frames * 2, 0);
    audio_buffer_t in;
    audio_buffer_t out;
    in.frameCount = frames;
    in.s16 = in_.data();
    out.frameCount = frames;
    out.s16 = out_.data();
    int32_t status = (*handle_)->process(handle_, &in, &out);
    if (level != nullptr) *level = context()->lastLevel.load();
    if (sample != nullptr) *sample = out_[0];
    return status;
}

int32_t EffectDriver::Release() {
    if (handle_ == nullptr) return 0;
    int32_t status = AELI.release_effect(handle_);
    // Cleared so that the destructor does not release the instance a second time.
    handle_ = nullptr;
    return status;
}

}  // namespace hushtone_hardening
