#include "host/runner/effect_host.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>

#include "host/runner/monotonic_clock.h"
#include "host/runner/server_conversion.h"
#include "host/runner/session_config.h"

namespace hushtone_runner {

// bce61ec2-eca4-445c-9dcb-91cc7cce01bb
const effect_uuid_t kHushtoneEffectUuid = {
    0xbce61ec2, 0xeca4, 0x445c, 0x9dcb, {0x91, 0xcc, 0x7c, 0xce, 0x01, 0xbb}};

namespace {

// Set-parameter ids for the two flags; configure() also sends each gain table level under the
// level itself as id. The ids 0 and 1 below are used for reading.
constexpr int32_t kParamForceSoftwareGain = -1;
constexpr int32_t kParamAudioLatency = -2;
constexpr int32_t kParamLastEstimate = 0;
constexpr int32_t kParamSoftwareGainApplied = 1;
// One with 24 fraction bits: 1 << 24 is 0x1000000, which stands for a gain of 1.0.
constexpr uint32_t kUnityVolume = 0x1000000;  // 8.24 fixed point
// The audio server does not clear a status reply before the command; a
// pattern shows an effect that leaves it unwritten.
constexpr int32_t kUnwrittenStatus = 0x5A5A5A5A;
// The most of an effect's dump that is shown.
constexpr size_t kMaxDumpBytes = 64 * 1024;

std::string hex32(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", v);
    return text;
}

// The major version is in the upper 16 bits and the minor in the lower, so 0x00020001 reads "2.1".
std::string version_text(uint32_t v) {
    return std::to_string(v >> 16) + "." + std::to_string(v & 0xFFFF);
}

// Bounded copy of a descriptor string that may lack its terminator.
std::string fixed_string(const char *field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// Owns one effect handle and releases it when it goes out of scope, so each early return in
// run_effect() gives the instance back. It keeps a reference to the library, which must outlive
// it.
class Instance {
public:
    Instance(const LoadedLibrary &library, effect_handle_t handle) : library_(library), handle_(handle) {}
    ~Instance() { library_.record->release_effect(handle_); }

    int32_t command(uint32_t code, uint32_t size, void *data, uint32_t *replySize, void *reply) {
        // The handle points to a pointer to the function table, hence the double step; the effect
        // gets the handle itself back as its first argument.
        return (*handle_)->command(handle_, code, size, data, replySize, reply);
    }
    int32_t process(audio_buffer_t *in, audio_buffer_t *out) { return (*handle_)->process(handle_, in, out); }

    // One set-parameter command; `value` is 4 or 8 bytes.
    bool set_parameter(int32_t id, const void *value, uint32_t valueSize, std::string *error) {
        // Header, id and value lie back to back, with room for the larger value size. A 4-byte
        // value leaves the last 4 bytes unused, and `size` below leaves them out of the command.
        // There is no check here, so a `valueSize` above 8 would overrun the array.
        uint8_t data[sizeof(effect_param_t) + 4 + 8];
        effect_param_t header = {0, sizeof(int32_t), valueSize};
        memcpy(data, &header, sizeof(header));
        memcpy(data + sizeof(header), &id, sizeof(id));
        memcpy(data + sizeof(header) + sizeof(id), value, valueSize);
        // Starts as a failure, so an effect that returns 0 but never writes its parameter status
        // is reported as refusing.
        int32_t reply = -1;
        uint32_t replySize = sizeof(reply);
        uint32_t size = static_cast<uint32_t>(sizeof(header) + sizeof(id) + valueSize);
        int32_t status = command(EFFECT_CMD_SET_PARAM, size, data, &replySize, &reply);
        if (status != 0 || reply != 0) {
            *error = "the effect refused parameter " + std::to_string(id) + " (command status " +
                     std::to_string(status) + ", parameter status " + std::to_string(reply) + ")";
            return false;
        }
        return true;
    }

    // A command whose 4-byte status reply is its result, as the audio server
    // takes it. Returns that status word.
    int32_t status_command(uint32_t code, uint32_t size, void *data) {
        int32_t reply = kUnwrittenStatus;
        uint32_t replySize = sizeof(reply);
        int32_t status = command(code, size, data, &replySize, &reply);
        // A failed call outranks the reply word. When the call succeeds but the reply was left
        // alone, the pattern comes back, and being non-zero it counts as a failure for the
        // callers.
        return status != 0 ? status : reply;
    }

    bool simple_command(uint32_t code, const char *name, std::string *error) {
        int32_t status = status_command(code, 0, nullptr);
        if (status != 0) {
            *error = std::string("the effect refused ") + name + " (status " + std::to_string(status) + ")";
            return false;
        }
        return true;
    }

    // One get-parameter of a 4-byte value; false when the effect does not
    // answer it.
    bool get_parameter(int32_t id, int32_t *value) {
        // Sized for the answer: header, id and value. The command itself covers just the header
        // and id, and the effect fills in the rest.
        uint8_t data[sizeof(effect_param_t) + 2 * sizeof(int32_t)];
        effect_param_t header = {0, sizeof(int32_t), sizeof(int32_t)};
        memcpy(data, &header, sizeof(header));
        memcpy(data + sizeof(header), &id, sizeof(id));
        uint32_t replySize = sizeof(data);
        // One buffer for command and reply, as the platform's client passes it.
        if (command(EFFECT_CMD_GET_PARAM, sizeof(header) + sizeof(id), data, &replySize, data) != 0 ||
            replySize != sizeof(data)) {
            return false;
        }
        // The effect answers in the same header, so it is read back for the status and for the
        // value size it really returned. `value` is written only after both have been checked,
        // which lets callers keep their default.
        memcpy(&header, data, sizeof(header));
        if (header.status != 0 || header.vsize != sizeof(int32_t)) return false;
        memcpy(value, data + sizeof(header) + sizeof(id), sizeof(*value));
        return true;
    }

    // EFFECT_CMD_DUMP into `fd`, as the platform's dump sends it: the
    // descriptor as the command's data, no reply.
    int32_t dump(int fd) { return command(EFFECT_CMD_DUMP, sizeof(fd), &fd, nullptr, nullptr); }

private:
    const LoadedLibrary &library_;
    effect_handle_t handle_;
};

// What a terminal is safe to show: tabs and line ends as they are, other
// control bytes as '?'. The text is the effect's, which may be any library.
std::string printable(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // all turn into '?'. As it is, UTF-8 text passes through, while an escape byte (0x1B) is
        // replaced.
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) c = '?';
    }
    return out;
}

// Reads the file from its start, up to kMaxDumpBytes.
std::string read_dump_file(int fd) {
    std::string text;
    // The effect wrote through this same descriptor, which left the file position at the end of
    // its text.
    if (lseek(fd, 0, SEEK_SET) != 0) return text;
    char chunk[4096];
    while (text.size() < kMaxDumpBytes) {
        // The request shrinks near the limit, so the text never grows past kMaxDumpBytes however
        // much the file holds.
        ssize_t n = read(fd, chunk, std::min(sizeof(chunk), kMaxDumpBytes - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// The effect's dump through a file of the run's own folder: a file rather
// than a pipe, so that an effect that writes more than a pipe holds cannot
// stall the run. The file is removed as soon as it is open.
std::string take_dump(Instance *effect, const std::string &folder) {
    const std::string path = folder + "/effect-dump";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Trouble with the dump becomes the dump's text instead of an error, so it cannot fail a run
    // whose audio was processed.
    if (fd < 0) return "(no dump: cannot make " + path + ": " + strerror(errno) + ")\n";
    // The name goes, but the open descriptor keeps the data readable until close(). Nothing is
    // left in the folder even if the effect crashes during the dump.
    unlink(path.c_str());
    const int32_t status = effect->dump(fd);
    std::string text = read_dump_file(fd);
    const bool cut = text.size() >= kMaxDumpBytes;
    close(fd);
    // With a failure status, whatever the effect did write is dropped in favour of this line.
    if (status != 0) {
        return "(the effect answered EFFECT_CMD_DUMP with status " + std::to_string(status) + ")\n";
    }
    if (text.empty()) return "(the effect wrote nothing)\n";
    text = printable(text);
    if (text.back() != '\n') text += '\n';
    if (cut) text += "(cut at " + std::to_string(kMaxDumpBytes) + " bytes)\n";
    return text;
}

std::string refusal(const char *what, int32_t status) {
    return std::string("the effect refused ") + what + " (status " + std::to_string(status) + ")";
}

// INIT, then the configuration as the audio server offers it: float samples
// first, 16-bit when the effect refuses them; or only the format asked for.
bool initialise(Instance *effect, SampleFormatChoice choice, ProcessStats *stats,
                std::string *error) {
    int32_t status = effect->status_command(EFFECT_CMD_INIT, 0, nullptr);
    if (status != 0) {
        *error = "the effect refused to initialise (status " + std::to_string(status) + ")";
        return false;
    }
    if (choice != SampleFormatChoice::kS16) {
        effect_config_t config = platform_session_config(AUDIO_FORMAT_PCM_FLOAT);
        status = effect->status_command(EFFECT_CMD_SET_CONFIG, sizeof(config), &config);
        if (status == 0) {
            stats->sampleFormat = AUDIO_FORMAT_PCM_FLOAT;
            return true;
        }
        if (choice == SampleFormatChoice::kFloat) {
            *error = refusal("48 kHz stereo float samples", status);
            return false;
        }
        stats->floatRefusal = status;
    }
    effect_config_t config = platform_session_config(AUDIO_FORMAT_PCM_16_BIT);
    status = effect->status_command(EFFECT_CMD_SET_CONFIG, sizeof(config), &config);
    if (status != 0) {
        *error = refusal("48 kHz stereo 16-bit samples", status);
        return false;
    }
    stats->sampleFormat = AUDIO_FORMAT_PCM_16_BIT;
    return true;
}

constexpr int32_t kParamFollowRoom = -3;

bool configure(Instance *effect, const EffectSettings &s, std::string *error) {
    for (int level = kMinLevel; level <= kMaxLevel; ++level) {
        const GainEntry &entry = s.gainTable.at(level);
        float value[2] = {entry.gain, entry.speakerLevel};
        if (!effect->set_parameter(level, value, sizeof(value), error)) return false;
    }
    if (s.forceSoftwareGain) {
        int32_t on = 1;
        if (!effect->set_parameter(kParamForceSoftwareGain, &on, sizeof(on), error)) return false;
    }
    if (s.latencyGiven) {
        int32_t latency = s.latencyMs;
        if (!effect->set_parameter(kParamAudioLatency, &latency, sizeof(latency), error)) return false;
    }
    if (s.followGiven) {
        int32_t follow = s.followMs;
        if (!effect->set_parameter(kParamFollowRoom, &follow, sizeof(follow), error)) return false;
    }
    return true;
}

// The audio server tells a volume-controlling effect the volume after enable
// (and again only when it changes, which it never does here); the effect
// answers the volume it wants applied ahead of it.
void set_volume(Instance *effect, ProcessStats *stats) {
    uint32_t volume[2] = {kUnityVolume, kUnityVolume};
    uint32_t replySize = sizeof(volume);
    uint32_t answer[2] = {0, 0};
    // An effect that refuses the command or answers with another size leaves both volumes in
    // `stats` as they were. That is not treated as an error.
    if (effect->command(EFFECT_CMD_SET_VOLUME, sizeof(volume), volume, &replySize, answer) == 0 &&
        replySize == sizeof(answer)) {
        stats->volumeLeft = answer[0];
        stats->volumeRight = answer[1];
    }
}

void read_reports(Instance *effect, ProcessStats *stats) {
    int32_t value = 0;
    // A report that is not answered leaves its field at the -1 that ProcessStats starts with.
    if (effect->get_parameter(kParamLastEstimate, &value)) stats->reportedLevel = value;
    if (effect->get_parameter(kParamSoftwareGainApplied, &value)) stats->reportedSoftwareGain = value;
}

// Takes the values by copy because nth_element() reorders them. With an even count the upper of
// the two middle values is returned, so {1, 2, 3, 4} gives 3.
int64_t median(std::vector<int64_t> values) {
    if (values.empty()) return 0;
    size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + mid, values.end());
    return values[mid];
}

// One buffer's samples as the effect takes them: 16-bit as they are, or
// converted to float and back around the call, as the audio server converts
// its mix (only the call itself is timed).
class BufferPair {
public:
    BufferPair(size_t frames, bool isFloat)
        : isFloat_(isFloat), in_(frames * 2), out_(frames * 2) {
        if (isFloat_) {
            inFloat_.resize(frames * 2);
            outFloat_.resize(frames * 2);
        }
        inBuffer_.frameCount = frames;
        outBuffer_.frameCount = frames;
        inBuffer_.raw = isFloat_ ? static_cast<void *>(inFloat_.data()) : in_.data();
        outBuffer_.raw = isFloat_ ? static_cast<void *>(outFloat_.data()) : out_.data();
    }

    // `count` frames of `samples`, the rest silence; the output cleared,
    // since the effect adds into it.
    void fill(const int16_t *samples, size_t count) {
        std::fill(in_.begin(), in_.end(), 0);
        memcpy(in_.data(), samples, count * 2 * sizeof(int16_t));
        std::fill(out_.begin(), out_.end(), 0);
        if (isFloat_) {
            server_floats_from_pcm16(inFloat_.data(), in_.data(), in_.size());
            std::fill(outFloat_.begin(), outFloat_.end(), 0.0f);
        }
    }

    // The output as 16-bit samples, after the call.
    const int16_t *output() {
        if (isFloat_) server_pcm16_from_floats(out_.data(), outFloat_.data(), out_.size());
        return out_.data();
    }

    audio_buffer_t *in() { return &inBuffer_; }
    audio_buffer_t *out() { return &outBuffer_; }

private:
    bool isFloat_;
    std::vector<int16_t> in_, out_;
    std::vector<float> inFloat_, outFloat_;
    audio_buffer_t inBuffer_ = {}, outBuffer_ = {};
};

// Sleeps until `frame` of the ring is due: `startNs` and the ring's rate.
void wait_for_frame(int64_t startNs, uint64_t frame) {
    const int64_t due = startNs + static_cast<int64_t>(frame * 1000000000ULL / kEffectRate);
    timespec at;
    at.tv_sec = static_cast<time_t>(due / 1000000000);
    at.tv_nsec = static_cast<long>(due % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// What the run needs for the buffers, made before the enable, so that no
// allocation of the runner's falls between the enable and the first buffer.
struct RunBuffers {
    RunBuffers(const EffectSettings &settings, size_t frames, bool isFloat)
        : perBuffer(static_cast<size_t>(settings.bufferFrames)),
          buffers((frames + perBuffer - 1) / perBuffer),
          pair(perBuffer, isFloat),
          padded(perBuffer * 2, 0) {
        costs.reserve(buffers);
    }
    size_t perBuffer;
    size_t buffers;
    BufferPair pair;
    std::vector<int16_t> padded;  // the last buffer's input with its silence
    std::vector<int64_t> costs;
};

bool process_all(Instance *effect, const EffectSettings &settings, const Pcm16Stereo &input, Pcm16Stereo *output,
                 RunBuffers *run, int64_t effectNsBefore, ProcessStats *stats, std::string *error) {
    const size_t frames = input.frames();
    BufferPair &buffer = run->pair;
    // At real time each buffer starts one buffer's time after the one
    // before, from the end of the first, which may have waited for the
    // level: on a device the ring is silent while the first buffer waits,
    // and plays on from where it was once the buffer returns.
    int64_t startNs = 0;
    for (size_t first = 0; first < frames; first += run->perBuffer) {
        const size_t count = std::min(run->perBuffer, frames - first);
        const size_t index = first / run->perBuffer;
        buffer.fill(input.samples.data() + first * 2, count);
        if (settings.beforeBuffer != nullptr) settings.beforeBuffer(settings.hookUser, index, run->buffers);
        if (settings.observer != nullptr) settings.observer->before_buffer(index, first + run->perBuffer);
        if (settings.realtime && first > 0) wait_for_frame(startNs, first - run->perBuffer);
        int64_t start = monotonic_ns();
        int32_t status = effect->process(buffer.in(), buffer.out());
        int64_t end = monotonic_ns();
        if (first == 0) startNs = end;
        if (status != 0) {
            *error = "the effect failed to process buffer " + std::to_string(index) + " (status " +
                     std::to_string(status) + ")";
            return false;
        }
        if (first == 0) {
            stats->firstBufferNs = end - start;
            stats->enableToFirstBufferNs = effectNsBefore + (end - start);
        } else {
            run->costs.push_back(end - start);
            stats->maxBufferNs = std::max(stats->maxBufferNs, end - start);
        }
        const int16_t *out = buffer.output();
        memcpy(output->samples.data() + first * 2, out, count * 2 * sizeof(int16_t));
        ++stats->buffers;
        if (settings.observer != nullptr) {
            int32_t level = -1;
            if (!effect->get_parameter(kParamLastEstimate, &level)) level = -1;
            memset(run->padded.data(), 0, run->padded.size() * sizeof(int16_t));
            memcpy(run->padded.data(), input.samples.data() + first * 2, count * 2 * sizeof(int16_t));
            settings.observer->after_buffer(index, run->padded.data(), out, run->perBuffer, level);
        }
    }
    stats->medianBufferNs = run->costs.empty() ? stats->firstBufferNs : median(run->costs);
    return true;
}

}  // namespace

bool load_effect_library(const std::string &path, LoadedLibrary *library, std::string *error) {
    // Clears any older error, so that the message read after a failed dlopen() belongs to this
    // call.
    dlerror();
    // RTLD_NOW makes a missing symbol fail here with a message instead of in the middle of a run.
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so they are looked up
    // through the handle.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        *error = "cannot load effect library " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    auto *record = static_cast<const audio_effect_library_t *>(dlsym(handle, AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR));
    if (record == nullptr) {
        *error = path + " is not an effect library: it has no " AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR " record";
        return false;
    }
    // The tag comes before the other fields: until it matches, there is no reason to believe that
    // the version and function pointers are what they seem.
    if (record->tag != AUDIO_EFFECT_LIBRARY_TAG) {
        *error = path + ": the " AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR " record's tag is " + hex32(record->tag) +
                 ", an effect library's is " + hex32(AUDIO_EFFECT_LIBRARY_TAG) + " ('AELT')";
        return false;
    }
    // Only the major version must match; a library with another minor version is accepted.
    if (EFFECT_API_VERSION_MAJOR(record->version) != EFFECT_API_VERSION_MAJOR(EFFECT_LIBRARY_API_VERSION)) {
        *error = path + ": effect library API version " + version_text(record->version) +
                 ", this runner speaks " + version_text(EFFECT_LIBRARY_API_VERSION);
        return false;
    }
    if (record->create_effect == nullptr || record->release_effect == nullptr ||
        record->get_descriptor == nullptr) {
        *error = path + ": the " AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR " record lacks an entry point";
        return false;
    }
    effect_descriptor_t descriptor;
    // Fields the effect does not fill in read as zero, so a missing name comes out as an empty
    // string.
    memset(&descriptor, 0, sizeof(descriptor));
    if (record->get_descriptor(&kHushtoneEffectUuid, &descriptor) != 0) {
        *error = path + " does not provide the Hushtone effect (uuid bce61ec2-eca4-445c-9dcb-91cc7cce01bb)";
        return false;
    }
    if (EFFECT_API_VERSION_MAJOR(descriptor.apiVersion) != EFFECT_API_VERSION_MAJOR(EFFECT_CONTROL_API_VERSION)) {
        *error = path + ": effect control API version " + version_text(descriptor.apiVersion) +
                 ", this runner speaks " + version_text(EFFECT_CONTROL_API_VERSION);
        return false;
    }
    // Written only once each check has passed, so a failed load leaves the caller's LoadedLibrary
    // as it was.
    library->handle = handle;
    library->record = record;
    library->descriptor = descriptor;
    return true;
}

std::string descriptor_name(const effect_descriptor_t &d) { return fixed_string(d.name, sizeof(d.name)); }

std::string descriptor_implementor(const effect_descriptor_t &d) {
    return fixed_string(d.implementor, sizeof(d.implementor));
}

bool run_effect(const LoadedLibrary &library, const EffectSettings &settings, const Pcm16Stereo &input,
                Pcm16Stereo *output, ProcessStats *stats, std::string *dump, std::string *error) {
    effect_handle_t handle = nullptr;
    int32_t status = library.record->create_effect(&kHushtoneEffectUuid, 1, 1, &handle);
    if (status != 0 || handle == nullptr || *handle == nullptr || (*handle)->process == nullptr ||
        (*handle)->command == nullptr) {
        *error = "the effect library could not create an effect instance (status " +
                 std::to_string(status) + ")";
        return false;
    }
    Instance effect(library, handle);
    if (settings.observer != nullptr) settings.observer->created(handle);
    if (!initialise(&effect, settings.sampleFormat, stats, error)) return false;
    if (!configure(&effect, settings, error)) return false;
    RunBuffers buffers(settings, input.frames(), stats->sampleFormat == AUDIO_FORMAT_PCM_FLOAT);
    output->samples.assign(input.frames() * 2, 0);
    int64_t enableStart = monotonic_ns();
    if (!effect.simple_command(EFFECT_CMD_ENABLE, "to enable", error)) return false;
    const int64_t enableNs = monotonic_ns() - enableStart;
    const int64_t volumeStart = monotonic_ns();
    set_volume(&effect, stats);
    const int64_t volumeNs = monotonic_ns() - volumeStart;
    bool processed =
        process_all(&effect, settings, input, output, &buffers, enableNs + volumeNs, stats, error);
    if (processed) read_reports(&effect, stats);
    // While still enabled, as a dump taken during a ringtone would find it.
    if (processed && !settings.dumpFolder.empty()) *dump = take_dump(&effect, settings.dumpFolder);
    std::string disableError;
    bool disabled = effect.simple_command(EFFECT_CMD_DISABLE, "to disable", &disableError);
    // A restart would follow with ENABLE; the reset carries no reply.
    effect.command(EFFECT_CMD_RESET, 0, nullptr, nullptr, nullptr);
    if (!processed) return false;
    if (!disabled) {
        *error = disableError;
        return false;
    }
    return true;
}

void close_daemon_connection(const LoadedLibrary &library) {
    // No library was loaded, so there is nothing to look the symbol up in.
    if (library.handle == nullptr) return;
    auto disconnect = reinterpret_cast<void (*)(void)>(dlsym(library.handle, "harkd_disconnect"));
    // The symbol is optional; a library that does not export it is left as it is.
    if (disconnect != nullptr) disconnect();
}

}  // namespace hushtone_runner
