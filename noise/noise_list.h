// The list of hand-overs waiting for a noise level: joined when a request
// goes out, left on withdrawal, and emptied by each delivery, which hands
// one level to every listed hand-over in ascending order of their owners'
// addresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "noise/level_handover.h"
#include "platform/abi_checks.h"
#include "platform/export.h"

// Lists `handover` (once, however often it joins). Allocates nothing.
void noise_list_join(LevelHandover *handover);

// Withdraws `handover`, listed or not: marks it ready and wakes its wait,
// then takes it off the list. When it returns, no delivery is running over
// the hand-over and none will reach it, so its owner may be freed.
HUSHTONE_EXPORT void dsp_cancel_noise_estimate(LevelHandover *handover);

// Hands `level` from `source` (HUSHTONE_LEVEL_...) to every listed
// hand-over and empties the list; logs "noise list size: %u" first.
void noise_list_deliver(int32_t level, uint8_t source);

// How many hand-overs are listed.
size_t noise_list_size();

HUSHTONE_ASSERT_NO_FLOAT_ABI(dsp_cancel_noise_estimate);
