// Noise estimate coordination: the list of instances waiting for a level,
// the conversion of the daemon's raw values to a level, and the DSP link.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <type_traits>

#include "effect/EffectHushtone.h"
#include "harkd/harkd.h"
#include "platform/abi_checks.h"

namespace android {
struct EffectHushtoneContext;
}

// Waiting list (noise_list.cpp).
void dsp_join_noise_list(android::EffectHushtoneContext *context);
void dsp_cancel_noise_estimate(android::EffectHushtoneContext *context);
// Hands `level` to every waiting context; `source` (HUSHTONE_LEVEL_...) is
// recorded beside it as where it came from.
void dsp_deliver_noise_estimate(int32_t level, uint8_t source = android::HUSHTONE_LEVEL_DELIVERED);
size_t dsp_noise_list_size();

// Level conversion (noise_level.cpp).
int compute_noise_estimate(uint32_t *values);

// DSP link (dsp_link.cpp).
bool check_harkd_ok();
void dsp_get_noise_estimate(android::EffectHushtoneContext *context);
void dsp_noise_est_cb(int status, uint32_t age, uint16_t field, uint32_t *values);
void dsp_disconnect_cb();

// What the link has seen since load, read from its atomics one by one (no
// lock), for the effect's dump.
struct DspLinkStats {
    bool connected;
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

extern std::atomic<bool> gDspConnected;
extern std::atomic<uint32_t> gDspErrorCount;
extern std::atomic<uint32_t> gDspDisconnectCount;
extern harkd_callbacks gDspCallbacks;

// The link's callbacks fill the client's slots; exported like the rest.
static_assert(std::is_same<decltype(&dsp_noise_est_cb),
                           decltype(harkd_callbacks::noise_estimate_cb)>::value &&
                  std::is_same<decltype(&dsp_disconnect_cb),
                               decltype(harkd_callbacks::disconnect_cb)>::value,
              "the link's callbacks have the slots' types");
HUSHTONE_ASSERT_NO_FLOAT_ABI(dsp_join_noise_list);
HUSHTONE_ASSERT_NO_FLOAT_ABI(dsp_cancel_noise_estimate);
HUSHTONE_ASSERT_NO_FLOAT_ABI(dsp_deliver_noise_estimate);
HUSHTONE_ASSERT_NO_FLOAT_ABI(dsp_noise_list_size);
HUSHTONE_ASSERT_NO_FLOAT_ABI(compute_noise_estimate);
HUSHTONE_ASSERT_NO_FLOAT_ABI(check_harkd_ok);
HUSHTONE_ASSERT_NO_FLOAT_ABI(dsp_get_noise_estimate);
