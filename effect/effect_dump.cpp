// The instance's state and the DSP link's as text, for the platform's dump
// of every effect (EFFECT_CMD_DUMP). Runs on the command thread beside the
// audio thread and the client's reader thread: it reads only atomics and
// fields fixed at creation, takes no lock and changes nothing. The text is
// formatted into a buffer on the stack and written in one go.
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "effect/EffectHushtone.h"
#include "effect/effect_params.h"
#include "effect/gain_lookup.h"
#include "noise/dsp_link.h"
#include "noise/level_handover.h"

namespace android {

namespace {

// Room for both sections with every number at its widest.
constexpr size_t kDumpBytes = 1024;

// How often a write interrupted before it wrote anything is tried again.
constexpr int kInterruptedWriteRetries = 8;

// Whole lines only: a line that does not fit is left out, with all after it.
class DumpText {
public:
    __attribute__((format(printf, 2, 3))) void line(const char *format, ...) {
        if (full_) return;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(text_ + used_, sizeof(text_) - used_, format, args);
        va_end(args);
        // Room for the line and its newline, besides the terminating zero.
        if (n < 0 || static_cast<size_t>(n) + 1 >= sizeof(text_) - used_) {
            text_[used_] = '\0';
            full_ = true;
            return;
        }
        used_ += static_cast<size_t>(n);
        text_[used_++] = '\n';
        text_[used_] = '\0';
    }
    const char *data() const { return text_; }
    size_t size() const { return used_; }

private:
    char text_[kDumpBytes];
    size_t used_ = 0;
    bool full_ = false;
};

const char *state_name(uint8_t state) {
    switch (state) {
        case HUSHTONE_STATE_INITIALIZED:
            return "initialized";
        case HUSHTONE_STATE_ACTIVE:
            return "active";
        default:
            return "uninitialized";
    }
}

const char *sample_format_name(uint8_t format) {
    return format == AUDIO_FORMAT_PCM_FLOAT ? "32-bit float" : "16-bit PCM";
}

const char *source_name(uint8_t source) {
    switch (source) {
        case HUSHTONE_LEVEL_DELIVERED:
            return "delivered";
        case HUSHTONE_LEVEL_FAILED:
            return "default after a failure";
        case HUSHTONE_LEVEL_TIMED_OUT:
            return "default after the one-second wait";
        case HUSHTONE_LEVEL_FOLLOWED:
            return "followed the room";
        default:
            return "none yet";
    }
}

// One line for each parameter whose row has a label, in the table's order.
void dump_parameters(const EffectHushtoneContext *context, DumpText *text) {
    for (const HushtoneParam &param : kHushtoneParams) {
        if (param.dumpLabel == nullptr || param.dump == HushtoneParamDump::None) continue;
        uint8_t value[sizeof(int32_t)];
        param.get(context, param.firstId, value);
        const int32_t word = params::read_word(value);
        if (param.dump == HushtoneParamDump::YesNo) {
            text->line("  %s: %s", param.dumpLabel, word != 0 ? "yes" : "no");
        } else {
            text->line("  %s: %d", param.dumpLabel, static_cast<int>(word));
        }
    }
}

double milliseconds(int64_t ns) { return static_cast<double>(ns) / 1e6; }

void dump_instance(EffectHushtoneContext *context, DumpText *text) {
    const int32_t level = level_handover_level(&context->handover);
    const uint8_t source = level_handover_source(&context->handover);
    // Processing stores a level of the range with every active buffer; 0 is the
    // value of a context that has processed none.
    const int32_t lastLevel = context->lastLevel.load(std::memory_order_relaxed);
    const int32_t frames = context->workBufferFrames.load(std::memory_order_relaxed);

    text->line("Hushtone instance %p", static_cast<void *>(context));
    text->line("  session: %d", static_cast<int>(context->sessionId));
    text->line("  state: %s", state_name(context->state.load(std::memory_order_relaxed)));
    text->line("  sample format: %s",
               sample_format_name(context->sampleFormat.load(std::memory_order_relaxed)));
    text->line("  level: %d (%s)", static_cast<int>(level), source_name(source));
    if (lastLevel == 0) {
        text->line("  last buffer level: none yet");
        text->line("  last buffer path: none yet");
    } else {
        const HushtoneGainEntry &entry = context->gainTable[gain_index(lastLevel)];
        text->line("  last buffer level: %d", static_cast<int>(lastLevel));
        if (context->softwareGainApplied.load(std::memory_order_relaxed) != 0) {
            text->line("  last buffer path: software gain %g",
                       static_cast<double>(entry.gain.load(std::memory_order_relaxed)));
        } else {
            text->line("  last buffer path: speaker helper level %d",
                       static_cast<int>(speaker_level_to_int(
                           entry.speakerLevel.load(std::memory_order_relaxed))));
        }
    }
    dump_parameters(context, text);
    text->line("  server volume: %.3f %.3f%s",
               static_cast<double>(context->serverVolume[0].load(std::memory_order_relaxed)),
               static_cast<double>(context->serverVolume[1].load(std::memory_order_relaxed)),
               context->serverVolumeUnity.load(std::memory_order_relaxed) != 0
                   ? ""
                   : " (applied while not active)");
    const LevelHandover &handover = context->handover;
    const double coupling = handover.guardCoupling.load(std::memory_order_relaxed);
    text->line("  room guard: coupling %.1f dB %s, room %.1f dB, %u estimates followed",
               coupling > 0 ? 10.0 * log10(coupling) : 0.0,
               handover.guardLearnt.load(std::memory_order_relaxed) != 0 ? "learnt" : "assumed",
               static_cast<double>(handover.guardRoomDb.load(std::memory_order_relaxed)),
               static_cast<unsigned>(handover.estimatesFollowed.load(std::memory_order_relaxed)));
    if (frames < 0) {
        text->line("  work buffer frames: none");
    } else {
        text->line("  work buffer frames: %d", static_cast<int>(frames));
    }
}

void dump_link(DumpText *text) {
    DspLinkStats link;
    dsp_link_stats(&link);
    text->line("DSP link");
    text->line("  connected: %s", link.connected ? "yes" : "no");
    text->line("  other users: %u", static_cast<unsigned>(link.otherUsers));
    text->line("  errors: %u", static_cast<unsigned>(link.errors));
    text->line("  disconnects: %u", static_cast<unsigned>(link.disconnects));
    text->line("  requests sent: %u", static_cast<unsigned>(link.requestsSent));
    text->line("  replies received: %u", static_cast<unsigned>(link.repliesReceived));
    if (link.pendingNs >= 0) {
        text->line("  last request: no reply after %.3f ms", milliseconds(link.pendingNs));
    } else if (link.lastReplyNs >= 0) {
        text->line("  last request: answered after %.3f ms", milliseconds(link.lastReplyNs));
    } else {
        text->line("  last request: none");
    }
}

// Writes all of `size` bytes, going on after a short write; 0, or the
// negated errno of the write that failed. A write that keeps being
// interrupted before it writes anything counts as failed.
int write_all(int fd, const char *data, size_t size) {
    int interrupted = 0;
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            interrupted = 0;
            continue;
        }
        if (n < 0 && errno == EINTR && ++interrupted <= kInterruptedWriteRetries) continue;
        return n < 0 ? -errno : -EIO;
    }
    return 0;
}

// A write to a pipe or socket whose reader has gone raises SIGPIPE, which
// ends the process unless something ignores it; the host process is not
// ours to change. So SIGPIPE is blocked on this thread for the write, and
// one that the write raised (EPIPE) is taken off the thread before the mask
// is restored. One already pending before is left for its owner.
int write_without_sigpipe(int fd, const char *data, size_t size) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0) return -EIO;
    sigset_t pending;
    sigemptyset(&pending);
    const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

    const int status = write_all(fd, data, size);

    if (status == -EPIPE && !pendingBefore) {
        const timespec noWait = {0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

}  // namespace

int EffectHushtone_dump(EffectHushtoneContext *context, int fd) {
    const int savedErrno = errno;
    DumpText text;
    dump_instance(context, &text);
    dump_link(&text);
    const int status = write_without_sigpipe(fd, text.data(), text.size());
    errno = savedErrno;
    return status;
}

}  // namespace android
