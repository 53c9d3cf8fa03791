// One ringing session as the audio server plays it, through a library
// record (the linked library's AELI, or one found with dlsym): create,
// INIT, SET_CONFIG (float offered first, then 16-bit stereo), ENABLE,
// SET_VOLUME, buffers of 480 frames with separate input and output, the
// level the first buffer played (GET_PARAM 0), DISABLE, release.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "platform/audio_effect.h"
#include "tests/command/effect_commands.h"

namespace hushtone_test {

class Ring {
public:
    explicit Ring(const audio_effect_library_t *library, int32_t session = 1)
        : library_(library) {
        if (library_->create_effect(&kImplementationUuid, session, 1, &handle_) != 0) {
            handle_ = nullptr;
            return;
        }
        ok_ = SendWithStatusReply(handle_, EffectCommand{EFFECT_CMD_INIT, {}}) == 0;
        isFloat_ =
            SendWithStatusReply(handle_, SetConfig(PlatformConfig(AUDIO_FORMAT_PCM_FLOAT))) == 0;
        if (!isFloat_) {
            ok_ = ok_ && SendWithStatusReply(handle_, SetConfig(PlatformConfig())) == 0;
        }
    }
    ~Ring() { End(); }
    Ring(const Ring &) = delete;
    Ring &operator=(const Ring &) = delete;

    bool ok() const { return handle_ != nullptr && ok_; }

    // ENABLE and the volume the server then sends; the enable's status.
    int32_t Enable() {
        const int32_t status = SendWithStatusReply(handle_, hushtone_test::Enable());
        uint32_t volume[2] = {1u << 24, 1u << 24};
        EffectCommand setVolume{EFFECT_CMD_SET_VOLUME, {}};
        AppendBytes(setVolume.data, volume, sizeof(volume));
        RunCommand(handle_, setVolume, Reply(8));
        return status;
    }

    // One buffer, in the format the instance took; the level it played, -1
    // when process failed.
    int32_t Buffer() {
        std::vector<int16_t> in16(2 * kFrames, 1000), out16(2 * kFrames, 0);
        std::vector<float> inFloat(2 * kFrames, 1000 / 32768.0f), outFloat(2 * kFrames, 0.0f);
        audio_buffer_t inBuffer{kFrames, {nullptr}};
        audio_buffer_t outBuffer{kFrames, {nullptr}};
        inBuffer.raw = isFloat_ ? static_cast<void *>(inFloat.data()) : in16.data();
        outBuffer.raw = isFloat_ ? static_cast<void *>(outFloat.data()) : out16.data();
        if ((*handle_)->process(handle_, &inBuffer, &outBuffer) != 0) return -1;
        const CommandResult r =
            RunCommand(handle_, GetParamCommand(0), Reply(kParamOneWordSize));
        if (r.status != 0 || ReplyWord(r) != 0) return -1;
        return ReplyWord(r, 4);  // status, psize, vsize, id, then the value
    }

    // DISABLE and release, once.
    void End() {
        if (handle_ == nullptr) return;
        SendWithStatusReply(handle_, hushtone_test::Disable());
        library_->release_effect(handle_);
        handle_ = nullptr;
    }

private:
    static constexpr size_t kFrames = 480;
    const audio_effect_library_t *library_;
    effect_handle_t handle_ = nullptr;
    bool ok_ = false;
    bool isFloat_ = false;
};

// A whole ring: the level its first buffer played, -1 when a step failed.
inline int32_t PlayRing(const audio_effect_library_t *library, int32_t session = 1) {
    Ring ring(library, session);
    if (!ring.ok() || ring.Enable() != 0) return -1;
    const int32_t level = ring.Buffer();
    for (int i = 0; i < 3; ++i) {
        if (ring.Buffer() != level) return -1;
    }
    return level;
}

}  // namespace hushtone_test
