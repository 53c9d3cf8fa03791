// Threads of the library at normal priority, named (see the header).
#include "harkd/harkd_thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// Android's C library takes the inherit-scheduling attribute from API 28
// on; before, a new thread keeps its creator's class, and drops it itself
// in harkd_thread_begin.
#if defined(__ANDROID__) && defined(__ANDROID_API__) && __ANDROID_API__ < 28
#define HARKD_EXPLICIT_SCHED 0
#else
#define HARKD_EXPLICIT_SCHED 1
#endif

namespace {

// Attributes that give the new thread SCHED_OTHER at priority 0 instead of
// the creating thread's scheduling.
void set_normal_scheduling(pthread_attr_t *attr) {
    struct sched_param param = {};
    param.sched_priority = 0;
#if HARKD_EXPLICIT_SCHED
    pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
#endif
    pthread_attr_setschedpolicy(attr, SCHED_OTHER);
    pthread_attr_setschedparam(attr, &param);
}

}  // namespace

int harkd_start_thread(pthread_t *thread, bool detached, void *(*body)(void *), void *arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    set_normal_scheduling(&attr);
    int err = pthread_create(thread, &attr, body, arg);
#if HARKD_EXPLICIT_SCHED
    if (err == EPERM) {
        // Where explicit scheduling is refused, the thread inherits and
        // drops to SCHED_OTHER itself at its start.
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        err = pthread_create(thread, &attr, body, arg);
    }
#endif
    pthread_attr_destroy(&attr);
    return err;
}

void harkd_thread_begin(const char *name) {
    int policy = SCHED_OTHER;
    struct sched_param param = {};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 &&
        (policy != SCHED_OTHER || param.sched_priority != 0)) {
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    // A nice value above 0 (a host that runs at low priority) may not be
    // lowered without privilege: the thread then keeps it.
    const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, tid, 0);
    pthread_setname_np(pthread_self(), name);
}
