// Effect_command with any code, command size, command data and reply size,
// on an instance made by EffectCreate and driven through its states.
//
// The command data and the reply are allocated with exactly cmdSize and
// *replySize bytes, so AddressSanitizer sees any read or write beyond them.
// Each result is checked against the command table: the reply size never
// changes (GET_PARAM sets it to what it wrote), a refused command leaves the reply and the instance as they were
// (INIT and SET_CONFIG answer their status in the reply's first word), and
// what an accepted command writes is what it must write; the configuration
// follows a model of what SET_CONFIG accepts and keeps. Enabling talks
// to the daemon simulator running in this process, so the DSP link and the
// client's reader thread run under the sanitizers too. A dump goes to one of
// a few descriptors of the target's own (a pipe it reads back, a pipe whose
// reader is gone, a read end, a closed number), never to one the fuzzer
// names: any other descriptor of the process may be the daemon's socket.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "effect/EffectHushtone.h"
#include "effect/effect_params.h"
#include "fuzz/fuzz_support.h"
#include "host/harkd-sim/harkd_sim.h"
#include "host/kivra/kivra_stub.h"
#include "host/testsupport/connect_redirect.h"
#include "tests/support/param_snapshot.h"

namespace {

using android::EffectHushtoneContext;
using hushtone_fuzz::FuzzInput;

constexpr int kMaxCommands = 32;
constexpr uint32_t kMaxBytes = 1024;  // command and reply sizes beyond this are clamped

HarkdSim *gSim = nullptr;
std::string gDir;

void StopSim() {
    if (gSim != nullptr) gSim->stop();
    if (!gDir.empty()) rmdir(gDir.c_str());
}

void StartSim() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp");
    pattern += "/htfc-XXXXXX";
    if (pattern.size() > 80) pattern = "/tmp/htfc-XXXXXX";
    FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr);
    gDir = pattern;
    HarkdSimConfig config;
    config.socketPath = gDir + "/harkd.sock";
    config.quiet = true;
    config.recordFrames = false;
    gSim = new HarkdSim();  // never destroyed: the reader may run until exit
    std::string error;
    FUZZ_CHECK(gSim->start(config, &error));
    connect_redirect_set_path(config.socketPath.c_str());
    atexit(StopSim);
}

// The descriptors a dump may be sent to.
enum class DumpTarget { Pipe, BrokenPipe, ReadEnd, Closed, Negative };
constexpr int kDumpTargets = 5;

int gDumpPipe[2] = {-1, -1};  // read end non-blocking, drained after each dump
int gBrokenPipe = -1;         // its read end closed at once
int gClosedFd = -1;           // a number far above those in use, closed

void OpenDumpTargets() {
    FUZZ_CHECK(pipe2(gDumpPipe, O_CLOEXEC) == 0);
    FUZZ_CHECK(fcntl(gDumpPipe[0], F_SETFL, O_NONBLOCK) == 0);
    int broken[2];
    FUZZ_CHECK(pipe2(broken, O_CLOEXEC) == 0);
    close(broken[0]);
    gBrokenPipe = broken[1];
    gClosedFd = fcntl(gDumpPipe[0], F_DUPFD_CLOEXEC, 700);
    FUZZ_CHECK(gClosedFd >= 700);
    close(gClosedFd);
}

// What the pipe holds: the text of the dumps sent to it since the last call.
std::string DrainDumpPipe() {
    std::string text;
    char chunk[1024];
    ssize_t n;
    while ((n = read(gDumpPipe[0], chunk, sizeof(chunk))) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

struct Bytes {
    explicit Bytes(uint32_t n) : size(n), data(static_cast<uint8_t *>(malloc(n == 0 ? 1 : n))) {}
    ~Bytes() { free(data); }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    std::vector<uint8_t> copy() const { return std::vector<uint8_t>(data, data + size); }
    bool same(const std::vector<uint8_t> &b) const {
        return b.size() == size && (size == 0 || memcmp(data, b.data(), size) == 0);
    }
    uint32_t size;
    uint8_t *data;
};

int32_t ReadI32(const uint8_t *p) {
    int32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t ReadU32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The instance's state and every parameter, to show that a command changed
// nothing it must not change.
struct Snapshot {
    uint8_t state;
    hushtone_test::ParamSnapshot params;

    static Snapshot Of(EffectHushtoneContext *c) {
        return Snapshot{c->state.load(), hushtone_test::ParamSnapshot::Of(c)};
    }
    bool operator==(const Snapshot &o) const { return state == o.state && params == o.params; }
};

uint32_t PickCode(FuzzInput &in) {
    const uint8_t kind = in.u8();
    if (kind < 0xD0) return kind % 18;  // every standard code and a few beyond
    if (kind < 0xD8) return EFFECT_CMD_DUMP;
    if (kind < 0xE0) return 18 + (kind & 7);  // the codes around it
    return in.u32();
}

// Puts one of the target's own descriptors, or a negative number, into the
// first word of a dump command that has one.
DumpTarget FillDumpDescriptor(FuzzInput &in, Bytes &cmd) {
    const DumpTarget target = static_cast<DumpTarget>(in.u8() % kDumpTargets);
    int fd = -1;
    switch (target) {
        case DumpTarget::Pipe:
            fd = gDumpPipe[1];
            break;
        case DumpTarget::BrokenPipe:
            fd = gBrokenPipe;
            break;
        case DumpTarget::ReadEnd:
            fd = gDumpPipe[0];
            break;
        case DumpTarget::Closed:
            fd = gClosedFd;
            break;
        case DumpTarget::Negative:
            fd = static_cast<int>(in.u32() | 0x80000000u);
            break;
    }
    if (cmd.size >= sizeof(fd)) memcpy(cmd.data, &fd, sizeof(fd));
    return target;
}

// One half of a configuration near what the framework offers: each field
// from a short list of the values it uses, or any value.
void FillHalf(FuzzInput &in, buffer_config_t *half) {
    static const uint8_t kFormats[] = {AUDIO_FORMAT_PCM_16_BIT, AUDIO_FORMAT_PCM_FLOAT};
    static const uint32_t kChannels[] = {AUDIO_CHANNEL_OUT_STEREO, 1};
    static const uint8_t kAccess[] = {EFFECT_BUFFER_ACCESS_ACCUMULATE, EFFECT_BUFFER_ACCESS_WRITE,
                                      EFFECT_BUFFER_ACCESS_READ};
    const uint8_t pick = in.u8();
    if ((pick & 0x03) != 0x03) half->format = kFormats[(pick & 0x03) % 2];
    if ((pick & 0x0C) != 0x0C) half->channels = kChannels[((pick >> 2) & 0x03) % 2];
    if ((pick & 0x30) != 0x30) half->accessMode = kAccess[((pick >> 4) & 0x03) % 3];
    if ((pick & 0x40) != 0) half->mask = 0x1F;
}

// Fills a set-parameter or set-configuration command: mostly a well-formed
// one, sometimes not.
void FillCommand(FuzzInput &in, uint32_t code, Bytes &cmd) {
    size_t got = in.bytes(cmd.data, cmd.size);
    memset(cmd.data + got, 0, cmd.size - got);
    if (code == EFFECT_CMD_SET_CONFIG && cmd.size >= sizeof(effect_config_t)) {
        effect_config_t config;
        memcpy(&config, cmd.data, sizeof(config));
        FillHalf(in, &config.inputCfg);
        FillHalf(in, &config.outputCfg);
        memcpy(cmd.data, &config, sizeof(config));
        return;
    }
    if ((code != EFFECT_CMD_SET_PARAM && code != EFFECT_CMD_GET_PARAM) || cmd.size < 16) return;
    const uint8_t shape = in.u8();
    if ((shape & 0x03) != 0) {
        uint32_t psize = 4;
        memcpy(cmd.data + 4, &psize, 4);
    }
    if ((shape & 0x0C) != 0) {
        // The first, middle and last id of every parameter, and the ids
        // next to them that name nothing.
        static const std::vector<int32_t> kIds = [] {
            std::vector<int32_t> ids;
            for (const android::HushtoneParam &param : android::kHushtoneParams) {
                for (int32_t id : hushtone_test::IdsOf(param)) ids.push_back(id);
            }
            for (int32_t id : hushtone_test::IdsNamingNothing()) ids.push_back(id);
            return ids;
        }();
        int32_t id = kIds[(shape >> 4) % kIds.size()];
        memcpy(cmd.data + 12, &id, 4);
    }
    // A setting with a range: often a value at one of its ends or just
    // beyond one.
    int32_t id;
    memcpy(&id, cmd.data + 12, 4);
    const android::HushtoneParam *param = android::find_parameter(id);
    if (code == EFFECT_CMD_SET_PARAM && cmd.size >= 20 && param != nullptr &&
        (param->minValue != INT32_MIN || param->maxValue != INT32_MAX)) {
        const uint8_t edge = in.u8();
        const int64_t ends[8] = {static_cast<int64_t>(param->minValue) - 1,
                                 param->minValue,
                                 param->maxValue,
                                 static_cast<int64_t>(param->maxValue) + 1,
                                 param->hasAlsoValue ? param->alsoValue : param->minValue,
                                 param->hasAlsoValue ? int64_t{param->alsoValue} - 1 : param->maxValue,
                                 param->hasAlsoValue ? int64_t{param->alsoValue} + 1 : param->maxValue,
                                 param->minValue};
        const int64_t value = ends[edge & 7];
        if ((edge & 8) == 0 && value >= INT32_MIN && value <= INT32_MAX) {
            const int32_t word = static_cast<int32_t>(value);
            memcpy(cmd.data + 16, &word, 4);
        }
    }
}

// Mostly the size the command takes, sometimes any size at all.
uint32_t PickCommandSize(FuzzInput &in, uint32_t code) {
    const uint8_t how = in.u8();
    if ((how & 0x80) != 0) return in.u16() % (kMaxBytes + 1);
    switch (code) {
        case EFFECT_CMD_SET_PARAM:
            return (how & 1) ? 24 : 20;
        case EFFECT_CMD_SET_VOLUME:
            return 8;
        case EFFECT_CMD_SET_CONFIG:
            return (how & 1) ? sizeof(effect_config_t) : how & 0x7F;
        case EFFECT_CMD_GET_PARAM:
            return (how & 1) ? 16 : how & 0x7F;
        case EFFECT_CMD_DUMP:
            return (how & 1) ? 4 : how & 0x0F;
        default:
            return how & 0x7F;
    }
}

uint32_t PickReplySize(FuzzInput &in, uint32_t code) {
    const uint8_t how = in.u8();
    if ((how & 0x80) != 0) return in.u16() % (kMaxBytes + 1);
    switch (code) {
        case EFFECT_CMD_GET_CONFIG:
            return sizeof(effect_config_t);
        case EFFECT_CMD_SET_VOLUME:
            return 8;
        case EFFECT_CMD_GET_PARAM:
            return 16 + 4 * (how % 3);
        default:
            return 4;
    }
}

// The set-configuration model: a half's format is the one its mask names,
// else the one the instance holds; both must be the same, 16-bit or float.
// A half is judged on the other fields its mask names: stereo and, for the
// output, accumulation. An accepted configuration keeps the rates its
// halves name and the format; nothing else of it.
struct ConfigModel {
    uint8_t format = AUDIO_FORMAT_PCM_16_BIT;
    uint32_t rates[2] = {48000, 48000};
};
ConfigModel gConfig;  // of the instance of the input being run

// The volume the server asked for last, as the instance records it: from a
// SET_VOLUME of 8 bytes that the effect answers (a reply of 8 bytes or
// more); unity until one comes.
struct VolumeModel {
    uint32_t words[2] = {android::HUSHTONE_UNITY_VOLUME, android::HUSHTONE_UNITY_VOLUME};
};
VolumeModel gVolume;

void CheckVolume(const EffectHushtoneContext *c) {
    for (int i = 0; i < 2; ++i) {
        const float expected = static_cast<float>(gVolume.words[i]) / android::HUSHTONE_UNITY_VOLUME;
        FUZZ_CHECK(c->serverVolume[i].load() == expected);
    }
    const bool unity = gVolume.words[0] == android::HUSHTONE_UNITY_VOLUME &&
                       gVolume.words[1] == android::HUSHTONE_UNITY_VOLUME;
    FUZZ_CHECK(c->serverVolumeUnity.load() == (unity ? 1 : 0));
}

bool LayoutSupported(const buffer_config_t &h, bool output) {
    if ((h.mask & EFFECT_CONFIG_CHANNELS) && h.channels != AUDIO_CHANNEL_OUT_STEREO) return false;
    if (output && (h.mask & EFFECT_CONFIG_ACC_MODE) &&
        h.accessMode != EFFECT_BUFFER_ACCESS_ACCUMULATE) {
        return false;
    }
    return true;
}

uint8_t FormatOf(const buffer_config_t &h) {
    return (h.mask & EFFECT_CONFIG_FORMAT) ? h.format : gConfig.format;
}

// The status the model expects, and the model after the command.
int32_t ModelConfigStatus(const Bytes &cmd, bool cmdNull) {
    if (cmdNull || cmd.size < sizeof(effect_config_t)) return -22;
    effect_config_t config;
    memcpy(&config, cmd.data, sizeof(config));
    const uint8_t format = FormatOf(config.inputCfg);
    if ((format != AUDIO_FORMAT_PCM_16_BIT && format != AUDIO_FORMAT_PCM_FLOAT) ||
        FormatOf(config.outputCfg) != format || !LayoutSupported(config.inputCfg, false) ||
        !LayoutSupported(config.outputCfg, true)) {
        return -22;
    }
    gConfig.format = format;
    const buffer_config_t *halves[] = {&config.inputCfg, &config.outputCfg};
    for (int i = 0; i < 2; ++i) {
        if (halves[i]->mask & EFFECT_CONFIG_SMP_RATE) gConfig.rates[i] = halves[i]->samplingRate;
    }
    return 0;
}

// The configuration the instance holds and reports is the model's.
void CheckConfig(EffectHushtoneContext *c, const uint8_t *reported) {
    FUZZ_CHECK(c->sampleFormat.load() == gConfig.format);
    effect_config_t config;
    memcpy(&config, reported, sizeof(config));
    const buffer_config_t *halves[] = {&config.inputCfg, &config.outputCfg};
    for (int i = 0; i < 2; ++i) {
        const buffer_config_t &h = *halves[i];
        FUZZ_CHECK(h.format == gConfig.format && h.samplingRate == gConfig.rates[i]);
        FUZZ_CHECK(h.channels == AUDIO_CHANNEL_OUT_STEREO && h.mask == EFFECT_CONFIG_ALL);
        FUZZ_CHECK(h.buffer.raw == nullptr && h.buffer.frameCount == 0);
        FUZZ_CHECK(h.bufferProvider.getBuffer == nullptr && h.bufferProvider.cookie == nullptr);
    }
    FUZZ_CHECK(config.inputCfg.accessMode == EFFECT_BUFFER_ACCESS_READ);
    FUZZ_CHECK(config.outputCfg.accessMode == EFFECT_BUFFER_ACCESS_ACCUMULATE);
}

// INIT and SET_CONFIG: the status in the first reply word where there is
// room for it, every other reply byte as it was.
void CheckStatusWord(int32_t status, const Bytes &reply, bool replyNull, bool replySizeNull,
                     const std::vector<uint8_t> &replyBefore) {
    if (replyNull || replySizeNull || reply.size < 4) {
        FUZZ_CHECK(reply.same(replyBefore));
        return;
    }
    FUZZ_CHECK(ReadI32(reply.data) == status);
    FUZZ_CHECK(memcmp(reply.data + 4, replyBefore.data() + 4, reply.size - 4) == 0);
}

// The get-parameter model: the answer's bytes (header, id, value) for a
// well-formed command with room for them, else nothing (-22).
int32_t ModelGetParam(const Snapshot &s, const Bytes &cmd, bool cmdNull,
                      uint32_t replySize, bool replyNull, bool replySizeNull,
                      std::vector<uint8_t> *answer) {
    if (cmdNull || cmd.size < 16 || replyNull || replySizeNull) return -22;
    if (ReadU32(cmd.data + 4) != 4) return -22;
    const int32_t id = ReadI32(cmd.data + 12);
    // An id of the parameter table answers its value, any other id nothing.
    const int32_t status = android::find_parameter(id) != nullptr ? 0 : -22;
    const std::vector<uint32_t> value = s.params.At(id);
    const uint32_t header[4] = {static_cast<uint32_t>(status), 4,
                                static_cast<uint32_t>(4 * value.size()),
                                static_cast<uint32_t>(id)};
    answer->assign(reinterpret_cast<const uint8_t *>(header),
                   reinterpret_cast<const uint8_t *>(header) + sizeof(header));
    for (uint32_t w : value) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&w);
        answer->insert(answer->end(), b, b + 4);
    }
    return replySize >= answer->size() ? 0 : -22;
}

// The dump model: a command of exactly one int naming a descriptor (>= 0)
// is taken and written, or fails with the write's error; any other is
// refused. Nothing is replied and nothing changes; the text read back
// names the instance and what the model knows of it.
void CheckDump(int32_t status, DumpTarget target, EffectHushtoneContext *c, const Bytes &cmd,
               bool cmdNull, const Bytes &reply, const std::vector<uint8_t> &replyBefore,
               uint32_t replySize, const Snapshot &before, uint64_t enableCalls,
               uint64_t disableCalls) {
    int32_t expected = -22;
    if (!cmdNull && cmd.size == 4 && ReadI32(cmd.data) >= 0) {
        switch (target) {
            case DumpTarget::Pipe:
                expected = 0;
                break;
            case DumpTarget::BrokenPipe:
                expected = -EPIPE;
                break;
            case DumpTarget::ReadEnd:
            case DumpTarget::Closed:
                expected = -EBADF;
                break;
            case DumpTarget::Negative:
                hushtone_fuzz::FuzzFail("a negative descriptor read back as >= 0");
        }
    }
    FUZZ_CHECK(status == expected);
    FUZZ_CHECK(replySize == reply.size);
    FUZZ_CHECK(reply.same(replyBefore));
    FUZZ_CHECK(Snapshot::Of(c) == before);
    FUZZ_CHECK(kivra_stub_count(KIVRA_STUB_ENABLE_OVERRIDE) == enableCalls);
    FUZZ_CHECK(kivra_stub_count(KIVRA_STUB_DISABLE_OVERRIDE) == disableCalls);

    const std::string text = DrainDumpPipe();
    if (expected != 0 || target != DumpTarget::Pipe) {
        FUZZ_CHECK(text.empty());
        return;
    }
    char line[128];
    snprintf(line, sizeof(line), "Hushtone instance %p\n  session: 1\n", static_cast<void *>(c));
    FUZZ_CHECK(text.compare(0, strlen(line), line) == 0);
    FUZZ_CHECK(text.back() == '\n');
    snprintf(line, sizeof(line), "\n  state: %s\n  sample format: %s\n",
             before.state == android::HUSHTONE_STATE_ACTIVE ? "active" : "initialized",
             gConfig.format == AUDIO_FORMAT_PCM_FLOAT ? "32-bit float" : "16-bit PCM");
    FUZZ_CHECK(text.find(line) != std::string::npos);
    for (const android::HushtoneParam &param : android::kHushtoneParams) {
        if (param.dump == android::HushtoneParamDump::None) continue;
        const int32_t word = before.params.Word(param.firstId);
        if (param.dump == android::HushtoneParamDump::YesNo) {
            snprintf(line, sizeof(line), "\n  %s: %s\n", param.dumpLabel, word != 0 ? "yes" : "no");
        } else {
            snprintf(line, sizeof(line), "\n  %s: %d\n", param.dumpLabel, static_cast<int>(word));
        }
        FUZZ_CHECK(text.find(line) != std::string::npos);
    }
    const bool unity = gVolume.words[0] == android::HUSHTONE_UNITY_VOLUME &&
                       gVolume.words[1] == android::HUSHTONE_UNITY_VOLUME;
    snprintf(line, sizeof(line), "\n  server volume: %.3f %.3f%s\n",
             static_cast<double>(static_cast<float>(gVolume.words[0]) / android::HUSHTONE_UNITY_VOLUME),
             static_cast<double>(static_cast<float>(gVolume.words[1]) / android::HUSHTONE_UNITY_VOLUME),
             unity ? "" : " (applied while not active)");
    FUZZ_CHECK(text.find(line) != std::string::npos);
    FUZZ_CHECK(text.find("\n  room guard: coupling ") != std::string::npos);
    FUZZ_CHECK(text.find("\nDSP link\n  connected: ") != std::string::npos);
}

class Instance {
public:
    Instance() {
        const effect_uuid_t uuid = gEffectHushtoneDescriptor.uuid;
        FUZZ_CHECK(EffectCreate(&uuid, 1, 2, &handle_) == 0);
        FUZZ_CHECK(handle_ != nullptr);
    }
    ~Instance() { FUZZ_CHECK(EffectRelease(handle_) == 0); }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    effect_handle_t handle() const { return handle_; }
    EffectHushtoneContext *context() const {
        return reinterpret_cast<EffectHushtoneContext *>(handle_);
    }

private:
    effect_handle_t handle_ = nullptr;
};

void CheckAccepted(uint32_t code, EffectHushtoneContext *c, const Bytes &cmd, bool cmdNull,
                   const Bytes &reply, bool replyNull, bool replySizeNull,
                   const std::vector<uint8_t> &replyBefore, const Snapshot &before,
                   uint64_t enableCalls, uint64_t disableCalls) {
    const Snapshot after = Snapshot::Of(c);
    switch (code) {
        case EFFECT_CMD_ENABLE:
            FUZZ_CHECK(before.state == android::HUSHTONE_STATE_INITIALIZED);
            FUZZ_CHECK(after.state == android::HUSHTONE_STATE_ACTIVE);
            FUZZ_CHECK(ReadI32(reply.data) == 0);
            FUZZ_CHECK(kivra_stub_count(KIVRA_STUB_ENABLE_OVERRIDE) == enableCalls + 1);
            FUZZ_CHECK(kivra_stub_last_argument(KIVRA_STUB_SET_AUDIO_LATENCY) ==
                       after.params.Word(android::HUSHTONE_PARAM_AUDIO_LATENCY));
            return;
        case EFFECT_CMD_DISABLE:
            FUZZ_CHECK(before.state == android::HUSHTONE_STATE_ACTIVE);
            FUZZ_CHECK(after.state == android::HUSHTONE_STATE_INITIALIZED);
            FUZZ_CHECK(ReadI32(reply.data) == 0);
            FUZZ_CHECK(kivra_stub_count(KIVRA_STUB_DISABLE_OVERRIDE) == disableCalls + 1);
            return;
        case EFFECT_CMD_SET_PARAM: {
            FUZZ_CHECK(!cmdNull && (cmd.size == 20 || cmd.size == 24) && !replyNull &&
                       !replySizeNull && reply.size == 4);
            FUZZ_CHECK(ReadU32(cmd.data + 4) == 4);
            const int32_t id = ReadI32(cmd.data + 12);
            const int32_t status = ReadI32(reply.data);
            Snapshot expected = before;
            // What the parameter's row says: a report or an id that names
            // nothing is refused with -1, a one-word value outside the
            // row's range with -22; an accepted value is stored as the row
            // says, from a command that carries all of its words.
            const android::HushtoneParam *param = android::find_parameter(id);
            int32_t want = -1;
            if (param != nullptr && param->set != nullptr) {
                FUZZ_CHECK(cmd.size - 16 >= param->size);
                std::vector<uint32_t> words(param->size / 4);
                for (size_t i = 0; i < words.size(); ++i) words[i] = ReadU32(cmd.data + 16 + 4 * i);
                const int32_t first = static_cast<int32_t>(words[0]);
                const bool inRange =
                    words.size() != 1 || android::parameter_accepts_word(*param, first);
                want = inRange ? 0 : -22;
                if (param->store == android::HushtoneParamStore::Flag) words[0] = words[0] == 1 ? 1 : 0;
                if (inRange) expected.params.Set(id, words);
            }
            FUZZ_CHECK(status == want);
            FUZZ_CHECK(after == expected);
            return;
        }
        case EFFECT_CMD_SET_VOLUME:
            FUZZ_CHECK(after == before);
            if (!replyNull && !replySizeNull && reply.size >= 8) {
                FUZZ_CHECK(ReadU32(reply.data) == android::HUSHTONE_UNITY_VOLUME);
                FUZZ_CHECK(ReadU32(reply.data + 4) == android::HUSHTONE_UNITY_VOLUME);
                FUZZ_CHECK(memcmp(reply.data + 8, replyBefore.data() + 8, reply.size - 8) == 0);
                if (!cmdNull && cmd.size == 8) {
                    gVolume.words[0] = ReadU32(cmd.data);
                    gVolume.words[1] = ReadU32(cmd.data + 4);
                }
            } else {
                FUZZ_CHECK(reply.same(replyBefore));
            }
            CheckVolume(c);
            return;
        case EFFECT_CMD_GET_CONFIG: {
            FUZZ_CHECK(after == before);
            FUZZ_CHECK(!replyNull && !replySizeNull && reply.size == sizeof(effect_config_t));
            effect_config_t config;
            android::EffectHushtone_getConfig(c, &config);
            FUZZ_CHECK(memcmp(reply.data, &config, sizeof(config)) == 0);
            CheckConfig(c, reply.data);
            return;
        }
        case EFFECT_CMD_RESET:
        case EFFECT_CMD_SET_AUDIO_MODE:
            FUZZ_CHECK(after == before);
            FUZZ_CHECK(reply.same(replyBefore));
            return;
        default:
            hushtone_fuzz::FuzzFail("a code outside the accepted set was accepted");
    }
}

void CommandOnce(FuzzInput &in, Instance &instance) {
    const uint32_t code = PickCode(in);
    const uint8_t nulls = in.u8();
    const bool selfNull = (nulls & 0x03) == 0x03;
    const bool cmdNull = (nulls & 0x0C) == 0x0C;
    const bool replySizeNull = (nulls & 0x30) == 0x30;
    const bool replyNull = (nulls & 0xC0) == 0xC0;

    Bytes cmd(PickCommandSize(in, code));
    FillCommand(in, code, cmd);
    const DumpTarget dumpTarget =
        code == EFFECT_CMD_DUMP ? FillDumpDescriptor(in, cmd) : DumpTarget::Negative;
    Bytes reply(PickReplySize(in, code));
    memset(reply.data, 0xEE, reply.size);
    uint32_t replySize = reply.size;
    const std::vector<uint8_t> cmdBefore = cmd.copy();
    const std::vector<uint8_t> replyBefore = reply.copy();

    EffectHushtoneContext *c = instance.context();
    const Snapshot before = Snapshot::Of(c);
    const uint64_t enableCalls = kivra_stub_count(KIVRA_STUB_ENABLE_OVERRIDE);
    const uint64_t disableCalls = kivra_stub_count(KIVRA_STUB_DISABLE_OVERRIDE);

    const int32_t status = Effect_command(
        selfNull ? nullptr : instance.handle(), code, cmd.size, cmdNull ? nullptr : cmd.data,
        replySizeNull ? nullptr : &replySize, replyNull ? nullptr : reply.data);

    FUZZ_CHECK(cmd.same(cmdBefore));  // the command data is only read
    if (!selfNull && code == EFFECT_CMD_DUMP) {
        CheckDump(status, dumpTarget, c, cmd, cmdNull, reply, replyBefore, replySize, before,
                  enableCalls, disableCalls);
        return;
    }
    if (!selfNull && code == EFFECT_CMD_GET_PARAM) {
        std::vector<uint8_t> answer;
        const int32_t expected = ModelGetParam(before, cmd, cmdNull, reply.size, replyNull,
                                               replySizeNull, &answer);
        FUZZ_CHECK(status == expected);
        FUZZ_CHECK(Snapshot::Of(c) == before);
        if (status != 0) {
            FUZZ_CHECK(replySize == reply.size);
            FUZZ_CHECK(reply.same(replyBefore));
            return;
        }
        // Exactly the answer, and replySize says how much of it there is.
        FUZZ_CHECK(replySize == answer.size());
        FUZZ_CHECK(memcmp(reply.data, answer.data(), answer.size()) == 0);
        FUZZ_CHECK(memcmp(reply.data + answer.size(), replyBefore.data() + answer.size(),
                          reply.size - answer.size()) == 0);
        return;
    }
    FUZZ_CHECK(replySize == reply.size);  // never changed but by GET_PARAM
    if (!selfNull && (code == EFFECT_CMD_INIT || code == EFFECT_CMD_SET_CONFIG)) {
        const int32_t expected =
            code == EFFECT_CMD_INIT ? 0 : ModelConfigStatus(cmd, cmdNull);
        FUZZ_CHECK(status == expected);
        CheckStatusWord(expected, reply, replyNull, replySizeNull, replyBefore);
        FUZZ_CHECK(Snapshot::Of(c) == before);
        effect_config_t config;
        android::EffectHushtone_getConfig(c, &config);
        CheckConfig(c, reinterpret_cast<const uint8_t *>(&config));
        return;
    }
    if (status == -22 || status == -38) {
        FUZZ_CHECK(reply.same(replyBefore));
        FUZZ_CHECK(Snapshot::Of(c) == before);
        FUZZ_CHECK(kivra_stub_count(KIVRA_STUB_ENABLE_OVERRIDE) == enableCalls);
        FUZZ_CHECK(kivra_stub_count(KIVRA_STUB_DISABLE_OVERRIDE) == disableCalls);
        if (status == -38) {
            FUZZ_CHECK(!selfNull && (code == EFFECT_CMD_ENABLE || code == EFFECT_CMD_DISABLE));
            FUZZ_CHECK(!replyNull && !replySizeNull && reply.size == 4);
        }
        return;
    }
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(!selfNull);
    CheckAccepted(code, c, cmd, cmdNull, reply, replyNull, replySizeNull, replyBefore, before,
                  enableCalls, disableCalls);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    hushtone_fuzz::QuietHostStandIns();
    OpenDumpTargets();
    StartSim();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    Instance instance;
    gConfig = ConfigModel();
    gVolume = VolumeModel();
    for (int i = 0; i < kMaxCommands && !in.empty(); ++i) {
        if ((in.u8() & 0x1F) == 0x1F) {
            effect_descriptor_t d;
            FUZZ_CHECK(Effect_getDescriptor(instance.handle(), &d) == 0);
            FUZZ_CHECK(memcmp(&d, &gEffectHushtoneDescriptor, sizeof(d)) == 0);
            continue;
        }
        CommandOnce(in, instance);
    }
    return 0;
}
