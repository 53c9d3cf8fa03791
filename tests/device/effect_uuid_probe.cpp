// Loads a built libhushtone.so as the effect factory does and reports its
// implementation UUID:
//   effect_uuid_probe LIBRARY          prints the descriptor's UUID
//   effect_uuid_probe LIBRARY UUID     creates and releases an instance by it
// Exit status 0 on success, 1 otherwise (with the reason on stderr).
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "platform/audio_effect.h"

namespace {

// Writes 32 zero-padded hex digits and four hyphens, 36 characters in all, which is the form
// parse_uuid() takes back.
void print_uuid(const effect_uuid_t &u) {
    printf("%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x\n", u.timeLow, u.timeMid,
           u.timeHiAndVersion, u.clockSeq, u.node[0], u.node[1], u.node[2], u.node[3], u.node[4],
           u.node[5]);
}

// Fills *u only when the whole text has been accepted; on false it is left untouched.
bool parse_uuid(const char *text, effect_uuid_t *u) {
    // %x stores a full unsigned int, so the narrower UUID fields can't be scanned into directly
    // without overwriting their neighbours.
    unsigned timeLow, timeMid, timeHi, clockSeq, node[6];
    int end = 0;
    // The widths in the format are only maxima, so sscanf alone would also take short fields or
    // trailing text. %n isn't counted among the 10 conversions, and end stays 0 if the scan stops
    // early.
    if (strlen(text) != 36 ||
        sscanf(text, "%8x-%4x-%4x-%4x-%2x%2x%2x%2x%2x%2x%n", &timeLow, &timeMid, &timeHi,
               &clockSeq, &node[0], &node[1], &node[2], &node[3], &node[4], &node[5], &end) != 10 ||
        end != 36) {
        return false;
    }
    u->timeLow = timeLow;
    u->timeMid = static_cast<uint16_t>(timeMid);
    u->timeHiAndVersion = static_cast<uint16_t>(timeHi);
    u->clockSeq = static_cast<uint16_t>(clockSeq);
    for (int i = 0; i < 6; ++i) u->node[i] = static_cast<uint8_t>(node[i]);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY [UUID]\n", argv[0]);
        return 1;
    }
    // RTLD_NOW makes an unresolved function fail here, with a reason from dlerror(), instead of at
    // its first call.
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    auto *record = static_cast<audio_effect_library_t *>(
        dlsym(library, AUDIO_EFFECT_LIBRARY_INFO_SYM_AS_STR));
    auto *descriptor =
        static_cast<const effect_descriptor_t *>(dlsym(library, "gEffectHushtoneDescriptor"));
    if (record == nullptr || descriptor == nullptr) {
        fprintf(stderr, "%s has no library record or descriptor\n", argv[1]);
        return 1;
    }
    // Printing reads the exported descriptor directly; no function from the record is called.
    if (argc == 2) {
        print_uuid(descriptor->uuid);
        return 0;
    }
    effect_uuid_t uuid;
    if (!parse_uuid(argv[2], &uuid)) {
        fprintf(stderr, "not a UUID: %s\n", argv[2]);
        return 1;
    }
    // Starts null so that a zero status without an instance is caught below as a failure too.
    effect_handle_t handle = nullptr;
    const int32_t status = record->create_effect(&uuid, 0, 0, &handle);
    if (status != 0 || handle == nullptr) {
        fprintf(stderr, "creating by %s gives %d\n", argv[2], status);
        return 1;
    }
    record->release_effect(handle);
    return 0;
}
