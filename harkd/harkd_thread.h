// The threads the library starts in its host's process (the DSP link's
// thread, each connection's reader): at normal priority and named, whatever
// the thread that starts them runs at. The effect's first enable comes from
// the audio server's playback thread, which runs at raised priority (nice
// -19, or SCHED_FIFO on some devices); a thread it started with inherited
// scheduling would keep that class for good, and a reader busy with a
// flooding daemon would then hold a core at real-time priority.
#pragma once

#include <pthread.h>

// Starts body(arg) on a new thread, detached or joinable, with its
// scheduling set explicitly to SCHED_OTHER at priority 0. The signal mask
// is the caller's, as with pthread_create. 0, or pthread_create's error.
__attribute__((visibility("hidden"))) int harkd_start_thread(pthread_t *thread, bool detached,
                                                             void *(*body)(void *), void *arg);

// The first call of such a thread: makes sure it runs SCHED_OTHER, sets its
// own nice value to 0 (on Linux the nice value belongs to each thread and is
// inherited from the one that created it) and gives it `name` (at most 15
// characters), which /proc, ps and debuggers show.
__attribute__((visibility("hidden"))) void harkd_thread_begin(const char *name);
