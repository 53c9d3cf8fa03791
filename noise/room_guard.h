// The guard against a ring that hears itself. While a ring follows the
// room, the microphone hears the ring too: each estimate is the room's
// noise plus the ring's own output as it reaches the microphone, so a
// louder ring reads as a louder room, which makes the ring louder still.
// The guard takes that share out before an estimate becomes a level.
//
// The model, in the daemon's raw values (10^(level/10)):
//
//     estimate = room + coupling * power
//
// where power is the mean square of the ring's output over about the last
// second before the request (full scale 1.0), which the effect measures
// itself, and coupling says how strongly the output reaches the estimate.
//
// - The ring's first estimate is the room alone: it is asked for at the
//   enable, before the ring has sounded.
// - The coupling starts as HUSHTONE_ASSUMED_COUPLING; until it is learnt,
//   each pair (below) may lower what is taken out to what the pair shows,
//   so that a device that hardly hears its ring is not made quieter for a
//   coupling it lacks (an estimate that fell while the output rose is the
//   room's doing and keeps the assumed coupling). It is learnt from
//   pairs of successive estimates whose powers differ by at least
//   HUSHTONE_PAIR_POWER_CHANGE (the ring's own melody, or a change of
//   level): over a pair the room is taken as steady, so the difference of
//   the estimates over the difference of the powers is the coupling. A pair
//   is a candidate only from 0 up to HUSHTONE_COUPLING_SPREAD times the
//   assumed coupling, and the coupling is learnt only once two candidates
//   agree (within HUSHTONE_COUPLING_AGREEMENT of the larger, or of the
//   assumed coupling near 0); from then on a candidate that strays from it
//   by more is taken for a change of the room, not of the coupling. So a
//   room that changes while the guard learns can neither teach it a
//   coupling on its own nor one beyond the spread; a ringtone of steady
//   loudness makes no more pairs while its level stands. With such a
//   ringtone a room that changes before the first new estimate cannot be
//   told from another coupling: a louder room is taken as a coupling no
//   stronger than the assumed one, so it is followed; a room quieter by
//   less than the ring's own share of that estimate is taken for a weaker
//   coupling, and the ring holds its first level until a change of level
//   makes a pair that sets the coupling right. That is the most a room
//   changing while the guard learns can mislead it.
// - The room is the estimate less coupling * power, in decibels; a change
//   of HUSHTONE_ROOM_JUMP_DB or more is followed at once (a real change of
//   the room), a smaller one half-way each estimate (the estimate's own
//   noise). The level moves only when the room stands a whole level away
//   from it, so that a room between two levels does not toggle the ring.
//
// Pure computation, no lock: the hand-over runs it under its own lock.
#pragma once

#include <stdint.h>

// The coupling the guard assumes until it has learnt one, in raw per unit
// of output power: the ring's output at X dBFS RMS adds the noise of a
// room at level X + 50. The daemon simulator's coupling of the same
// strength makes the built-in melody at gain 1.0 read 6 levels above a
// room at 30.
constexpr double HUSHTONE_ASSUMED_COUPLING = 1.0e5;
// The largest coupling a pair may teach, as a factor of the assumed one.
constexpr double HUSHTONE_COUPLING_SPREAD = 8.0;
// How closely two candidates must agree to be learnt, and a later one the
// learnt coupling to refine it: a fraction of the larger, or of the assumed
// coupling (for candidates near 0, a device that hardly hears its ring).
constexpr double HUSHTONE_COUPLING_AGREEMENT = 0.3;
constexpr double HUSHTONE_COUPLING_AGREEMENT_NEAR_ZERO = 0.05;
// How much the output power must differ over a pair, as a fraction of the
// larger power, for the pair to say anything of the coupling.
constexpr double HUSHTONE_PAIR_POWER_CHANGE = 0.25;
// How much of its past a learnt coupling keeps at each new pair.
constexpr double HUSHTONE_COUPLING_MEMORY = 0.8;
// A change of the room this large (in dB, i.e. levels) is followed at once;
// a smaller one by this share of it at each estimate.
constexpr double HUSHTONE_ROOM_JUMP_DB = 3.0;
constexpr double HUSHTONE_ROOM_SMOOTHING = 0.5;
// How far the room must stand from the level for the level to move.
constexpr double HUSHTONE_LEVEL_HYSTERESIS_DB = 1.0;

struct RoomGuard {
    // The last estimate and the power it was asked at: the next pair's
    // first half. No reference before the ring's first estimate.
    bool haveReference;
    double referenceRaw;
    double referencePower;
    // The coupling in use, and whether it has been learnt.
    double coupling;
    bool learnt;
    // A candidate waiting for a second one to agree, and the sums of the
    // learnt coupling's weighted least squares.
    bool haveCandidate;
    double candidate;
    double candidateXY, candidateXX;
    double sumXY, sumXX;
    // The room as judged (dB), and the level decided from it.
    double roomDb;
    int32_t level;
};

// A new ring, before any estimate: the assumed coupling, no reference.
void room_guard_reset(RoomGuard *guard);

// The ring's first estimate, `raw`, taken while the ring was silent: the
// room alone; the ring plays `level` (the level of that estimate).
void room_guard_first_estimate(RoomGuard *guard, uint32_t raw, int32_t level);

// The ring plays `level` without an estimate of its own (the answer failed
// or never came): the next estimate is judged without a reference.
void room_guard_no_estimate(RoomGuard *guard, int32_t level);

// An estimate `raw` asked while the ring's output had the mean square
// `power`: learns from it and returns the level the ring should play.
int32_t room_guard_follow(RoomGuard *guard, uint32_t raw, double power);

// The room in decibels as raw `raw` gives it (10 log10), and the level of
// the range nearest to a room of `db`.
double room_guard_db(double raw);
int32_t room_guard_level(double db);
