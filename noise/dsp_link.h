// The DSP link: the effect's use of the daemon client. Keeps the client
// connected, asks for a noise estimate for each enabled instance's
// hand-over, and turns each answer into a level for every waiting one.
#pragma once

#include <stdint.h>

#include <atomic>
#include <type_traits>

#include "harkd/harkd.h"
#include "noise/level_handover.h"
#include "platform/abi_checks.h"
#include "platform/export.h"

// Makes sure the link's table is registered with the client's connection
// (joining one that another caller in the process holds); true when it is
// afterwards.
HUSHTONE_EXPORT bool check_harkd_ok();
// Queues a noise estimate request for `handover` and wakes the link's thread,
// which connects if need be, lists the hand-over and sends the request. Does
// no socket I/O and takes no lock that I/O holds: it returns at once,
// whatever the daemon does. When no answer can come (no connection, a
// request that could not go out, the connection lost after it, a failed
// answer) the hand-over takes the default level as soon as that is known.
HUSHTONE_EXPORT void dsp_get_noise_estimate(LevelHandover *handover);
// While a ring follows the room, its audio thread asks for a new estimate:
// stores `power` (the mean square of its output over about the last
// second) with the hand-over, raises its flag and wakes the link's thread,
// which lists the hand-over for the next answer and sends a request unless
// one is already awaited (one answer serves every instance listed). Lock-
// free: two atomic stores, an atomic increment and a futex wake.
void dsp_follow_room(LevelHandover *handover, float power);
// The ring of `handover` ended (disable): no new estimate goes out for it.
void dsp_ring_ended(LevelHandover *handover);
// Waits until the link's thread has served every queued request and sleeps
// (true), or `timeoutMs` has passed (false). For tests and tools that need
// the link's outcome of an enable; true at once before the first enable.
bool dsp_link_wait_idle(int timeoutMs);
// The client's noise_estimate_cb and disconnect_cb, on its reader thread.
HUSHTONE_EXPORT void dsp_noise_est_cb(int status, uint32_t age, uint16_t field, uint32_t *values);
HUSHTONE_EXPORT void dsp_disconnect_cb();

// The link's state, zero at load and written by the enabling threads and
// the reader thread: whether it believes its table registered with a live
// connection, its failed connections, requests and replies, the
// disconnects it has been told of, and the table it registers (only the
// two slots above are set).
extern std::atomic<bool> gDspConnected;
extern std::atomic<uint32_t> gDspErrorCount;
extern std::atomic<uint32_t> gDspDisconnectCount;
extern harkd_callbacks gDspCallbacks;

// What the link has seen since load, read from its atomics one by one (no
// lock), for the effect's dump.
struct DspLinkStats {
    // The link's table is registered with a connection that the link has
    // not been told is lost.
    bool connected;
    // Tables of other callers of the client in the process registered with
    // its connection (which they may hold without the link).
    uint32_t otherUsers;
    uint32_t errors;
    uint32_t disconnects;
    uint32_t requestsSent;     // noise estimate requests written to the daemon
    uint32_t repliesReceived;  // noise estimate replies, failed ones included
    // The latest request still awaiting a reply: how long it has waited so
    // far, or -1 when the latest request has had its reply.
    int64_t pendingNs;
    // Time from a request to the first reply after it, for the latest
    // request that got one; -1 when none has.
    int64_t lastReplyNs;
};

void dsp_link_stats(DspLinkStats *stats);

// The link's callbacks fill the client's slots.
static_assert(std::is_same<decltype(&dsp_noise_est_cb),
                           decltype(harkd_callbacks::noise_estimate_cb)>::value &&
                  std::is_same<decltype(&dsp_disconnect_cb),
                               decltype(harkd_callbacks::disconnect_cb)>::value,
              "the link's callbacks have the slots' types");
HUSHTONE_ASSERT_NO_FLOAT_ABI(check_harkd_ok);
HUSHTONE_ASSERT_NO_FLOAT_ABI(dsp_get_noise_estimate);
