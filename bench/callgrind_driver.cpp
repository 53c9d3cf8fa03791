// Runs one processing case a given number of times, for callgrind:
//   hushtone_callgrind_driver PATH FRAMES VARIANT CALLS [lib|memcpy|ref|novec|server|ramp]
// PATH is gain, helper or inactive, with -float for float samples (gain-float,
// ...); VARIANT a kernel variant name (sse2, avx2, neon, scalar) or
// "default". server, for a float PATH, runs the audio server's way with a
// 16-bit effect: the buffers converted to 16 bits, the library's 16-bit
// Effect_process, the output converted back. ramp, for the gain paths, runs
// every buffer in a ramp (a new gain in the entry before each). Only hushtone_measured_calls is meant to
// be collected (--toggle-collect=hushtone_measured_calls); the case is set
// up, checked and warmed up outside it. Exit status 1 for bad arguments, 2
// when the library's output differs from the reference.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench/process_case.h"
#include "effect/sample_ops.h"
#include "host/log/hostlog.h"

using hushtone_bench::ProcessCase;

enum Mode { kLibrary, kMemcpy, kReference, kReferenceNovec, kServer16, kRamp };

// The calls whose status was not the path's (0, or -ENODATA when inactive).
extern "C" __attribute__((noinline)) int hushtone_measured_calls(ProcessCase *c, int mode,
                                                                 int calls) {
    int wrong = 0;
    const int32_t expected = c->expected_status();
    for (int i = 0; i < calls; ++i) {
        switch (mode) {
            case kLibrary:
                wrong += c->process() != expected;
                break;
            case kMemcpy:
                c->copy();
                break;
            case kReference:
                wrong += c->reference() != expected;
                break;
            case kServer16:
                wrong += c->server16() != expected;
                break;
            case kRamp:
                wrong += c->process_ramping() != expected;
                break;
            default:
                wrong += c->reference_novec() != expected;
                break;
        }
    }
    return wrong;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s PATH FRAMES VARIANT CALLS [lib|memcpy|ref|novec|server]\n",
                argv[0]);
        return 1;
    }
    hostlog_set_echo(0);
    hostlog_set_keep(0);
    hushtone_bench::ProcessPath path;
    hushtone_bench::SampleFormat format;
    if (!hushtone_bench::case_from_name(argv[1], &path, &format)) {
        fprintf(stderr, "unknown path %s\n", argv[1]);
        return 1;
    }
    const long frames = strtol(argv[2], nullptr, 10);
    const long calls = strtol(argv[4], nullptr, 10);
    if (frames < 1 || frames > 1 << 20 || calls < 1) {
        fprintf(stderr, "bad frame or call count\n");
        return 1;
    }
    if (strcmp(argv[3], "default") != 0 && !android::sample_kernels_select(argv[3])) {
        fprintf(stderr, "kernel variant %s not available\n", argv[3]);
        return 1;
    }
    const std::string modeName = argc > 5 ? argv[5] : "lib";
    const int mode = modeName == "lib"      ? kLibrary
                     : modeName == "memcpy" ? kMemcpy
                     : modeName == "ref"    ? kReference
                     : modeName == "novec"  ? kReferenceNovec
                     : modeName == "ramp" && path == hushtone_bench::ProcessPath::SoftwareGain ? kRamp
                     : modeName == "server" && format == hushtone_bench::SampleFormat::Float
                         ? kServer16
                         : -1;
    if (mode < 0) {
        fprintf(stderr, "unknown mode %s\n", modeName.c_str());
        return 1;
    }

    ProcessCase c(path, static_cast<size_t>(frames), format);
    const std::string mismatch = c.check(4);
    if (!mismatch.empty()) {
        fprintf(stderr, "library differs from the reference: %s\n", mismatch.c_str());
        return 2;
    }
    c.process();
    c.reference();
    c.reference_novec();
    c.server16();
    const int status = hushtone_measured_calls(&c, mode, static_cast<int>(calls));
    printf("variant %s, calls with another status than the path's: %d\n",
           android::sample_kernels_active()->name, status);
    return status == 0 ? 0 : 2;
}
