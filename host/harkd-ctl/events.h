// What the library's callbacks hand to the main thread. Callbacks run on the
// client's reader thread and may not keep the pointers they are given, so
// each one copies what it received into an Event and queues it; the main
// thread waits for events and prints them.
#pragma once

#include <stdint.h>
#include <time.h>

#include <array>
#include <string>
#include <vector>

#include "harkd/harkd.h"
#include "harkd/harkd_messages.h"

// The reply slots of harkd_callbacks, one per subcommand: Slot::MicTest, ...
#define HARKD_CTL_SLOT(NAME, Camel, FN_, REQUEST, SLOT_, REPLY, CTL_, SIM) HARKD_WHEN_CTL(CTL_, Camel, )
enum class Slot { HARKD_MESSAGES(HARKD_CTL_SLOT) };
#undef HARKD_CTL_SLOT

// One reply, as its callback received it. Fields that the slot does not
// carry stay at their defaults; a null pointer argument leaves its has*
// flag clear.
struct Reply {
    Slot slot = Slot::LoadFirmware;
    int status = 0;
    // noise_estimate_cb
    uint32_t age = 0;
    uint16_t field = 0;
    bool hasValues = false;
    std::array<uint32_t, HARKD_NOISE_ESTIMATE_VALUE_COUNT> values{};
    std::array<uint16_t, 3> tail{};  // the three 16-bit fields after the values
    // dsp_version_cb: the bytes up to their terminating zero
    bool hasVersion = false;
    std::string version;
    // mode_times_cb
    int count = 0;
    bool hasTimes = false;
    std::vector<uint32_t> times;
    // key_value_cb
    uint32_t first = 0;
    uint32_t second = 0;
};

enum class EventKind { Connected, Reply, Notification, Lost };

struct Event {
    EventKind kind = EventKind::Reply;
    struct timespec when = {0, 0};  // CLOCK_REALTIME, taken when it was queued
    Reply reply;
};

// Creates the wake-up pipe. False (with errno) when it cannot be made.
bool events_init();
// Queues an event, stamped with the current time, and wakes the main thread.
void events_push(Event event);
// Wakes the main thread.
void events_wake();

enum class WaitResult { Event, Interrupted, TimedOut };

// Waits for the next event until `timeoutMs` has passed (-1: no limit).
// A stop from the main process (Ctrl-C, SIGTERM, SIGHUP) ends the wait with
// Interrupted.
WaitResult events_wait(Event *event, int timeoutMs);
