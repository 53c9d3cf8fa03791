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
// Hands the daemon's answer to every listed hand-over and empties the list:
// as the ring's first level to those that wait for one
// (level_handover_deliver_answer), through the guard to those that follow
// the room (level_handover_follow).
void noise_list_deliver_answer(const NoiseAnswer &answer);

// How many hand-overs are listed.
size_t noise_list_size();

// The queue of requests still to go out, served by the DSP link's thread in
// the order they were made. Every step that touches a hand-over is taken
// under the list's lock and only while the hand-over is still the link's
// (not withdrawn meanwhile), so the link never reaches a freed one.

// Queues a request for `handover` (once, however often it is queued before
// the link takes it). Allocates nothing.
void noise_list_queue_request(LevelHandover *handover);
// Takes the oldest queued request: its hand-over becomes the link's request
// in flight. Null when none is queued.
LevelHandover *noise_list_take_request();
// The request in flight is about to go out: lists its hand-over and marks
// its request as sent on the current connection. False when the hand-over
// has been withdrawn meanwhile (nothing is then to be sent for it).
bool noise_list_list_in_flight(LevelHandover *handover);
// The link is done with its request in flight; when `noAnswer`, no answer
// can come for it and the hand-over takes the default level at once.
void noise_list_finish_in_flight(LevelHandover *handover, bool noAnswer);
// The connection was lost: every listed hand-over whose request went out on
// it takes the default level at once (and stays listed for the next reply).
void noise_list_connection_lost();
// No queued request can go out (the link's request in flight could not be
// written): each queued hand-over leaves the queue, is listed, so that a
// later delivery still replaces its level, and takes the default level at
// once. Returns how many.
size_t noise_list_fail_queued_requests();
// Requests queued or in flight.
size_t noise_list_requests_pending();

// Following the room. Every enabled hand-over is on the ring list, which
// the link's thread looks through for the requests of new estimates that
// audio threads make (LevelHandover::refreshWanted).

// The ring of `handover` ended (disable): off the ring list; a request for
// a new estimate, and a listing for one, go no further.
void noise_list_end_ring(LevelHandover *handover);
// Takes every request for a new estimate: each hand-over that asked is
// listed for the next answer. True when a request must go out for them:
// no answer is awaited (one answer serves every instance listed), or one
// of them asks again with the answer to its last ask still to come (an
// interval of its audio has passed without it). False when none asked.
bool noise_list_take_refreshes();
// A request is about to go out: an answer is awaited from now on. Marked
// before the send, so that a reply coming at once, on the reader thread,
// clears the mark after it and never before.
void noise_list_expect_answer();
// The request just marked gets no answer (it could not be written, or the
// connection went as it went out): none is awaited any more.
void noise_list_expect_no_answer();
// No answer can come for the new estimates asked (no connection, a request
// that could not be written): their hand-overs leave the list and keep
// their levels.
void noise_list_drop_refreshes();
// Whether an audio thread has asked for a new estimate that the link's
// thread has not taken yet.
bool noise_list_refresh_wanted();
// In a child of fork(): a fresh lock, and none of the parent's requests.
void noise_list_reset_in_child();

HUSHTONE_ASSERT_NO_FLOAT_ABI(dsp_cancel_noise_estimate);
