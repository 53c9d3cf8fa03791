// What the library's callbacks hand to the main thread. Callbacks run on the
// client's reader thread and may not keep the pointers they are given, so
// each one copies what it received into an Event and queues it; the main
// thread waits for events and prints them.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "host/harkd-ctl/problem.h"

// One value a reply callback received after its status, named as it is
// printed.
struct ReplyField {
    enum class Kind { Number, Numbers, Text, Missing };
    const char *name = "";
    Kind kind = Kind::Number;
    int64_t number = 0;            // Number: as the callback's type holds it
    std::vector<int64_t> numbers;  // Numbers
    std::string text;              // Text: the bytes as received
    // A Missing field (a null pointer) reads "no NAME" in text; false for
    // one that another field's "no ..." already covers.
    bool namedWhenMissing = true;
    // Set: the text output prints `printedAs` in its place (nothing when
    // empty); JSON prints the field by its name and value all the same.
    bool printedAsSet = false;
    std::string printedAs;
};

// One reply, as its callback received it: the status, then the callback's
// other arguments in order (callbacks.cpp, by reply layout).
struct Reply {
    uint16_t code = 0;  // the message whose slot it came through
    int status = 0;
    std::vector<ReplyField> fields;
};

enum class EventKind { Connected, Reply, Notification, Lost };

struct Event {
    EventKind kind = EventKind::Reply;
    struct timespec when = {0, 0};  // CLOCK_REALTIME, taken when it was queued
    Reply reply;
    // A failed reply's or a lost connection's cause, as the library recorded
    // it just before calling back.
    Problem problem;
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
