// Lets a test make one wait of a chosen thread fail: the executable that
// links wait_hook.cpp defines ppoll() itself and passes every other call to
// the C library's. Not available under the sanitizers, whose interceptor of
// the blocking call must see every wait for signals to be delivered in it.
#pragma once

#include <pthread.h>

namespace harkd_test {

// False where the hook cannot be built (sanitizer builds).
bool WaitHookAvailable();
// The next ppoll() on `thread` fails with ENOMEM, as a wait the kernel
// cannot set up.
void FailNextWaitOn(pthread_t thread);
// True once the armed failure has happened.
bool WaitFailed();

}  // namespace harkd_test
