// The bound of the frames one thread writes, for the library's own DSP link:
// its thread writes each noise request within a short bound, so that a
// daemon that stopped reading is known at once instead of after the second
// every other caller's frame may wait.
#pragma once

// Frames that the calling thread writes from now on go out within `ms`
// milliseconds or fail (-5); HARKD_FRAME_TIMEOUT_MS until set. One thread at
// a time has such a bound: a later call moves it to its own thread.
__attribute__((visibility("hidden"))) void harkd_set_thread_write_bound_ms(int ms);
// No thread has a bound of its own any more (a child of fork(), whose
// thread ids may be reused).
__attribute__((visibility("hidden"))) void harkd_clear_thread_write_bound();
