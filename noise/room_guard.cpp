// The guard against a ring that hears itself (see the header).
#include "noise/room_guard.h"

#include <math.h>

#include "noise/noise_level.h"

namespace {

// A raw value below 1 reads as the quietest room (10 log10(1) = 0 dB).
constexpr double kQuietestRaw = 1.0;

bool candidates_agree(double a, double b) {
    const double larger = a > b ? a : b;
    const double apart = fabs(a - b);
    return apart <= HUSHTONE_COUPLING_AGREEMENT * larger ||
           apart <= HUSHTONE_COUPLING_AGREEMENT_NEAR_ZERO * HUSHTONE_ASSUMED_COUPLING;
}

bool within_spread(double coupling) {
    return coupling >= 0 && coupling <= HUSHTONE_ASSUMED_COUPLING * HUSHTONE_COUPLING_SPREAD;
}

// What a pair of estimates says of the coupling: a candidate until a
// second one agrees, then a refinement of the learnt coupling for as long
// as the pairs agree with it. A pair that does not is a change of the room.
void learn_from_pair(RoomGuard *guard, double raw, double power) {
    const double powerChange = power - guard->referencePower;
    const double larger = power > guard->referencePower ? power : guard->referencePower;
    if (larger <= 0 || fabs(powerChange) < HUSHTONE_PAIR_POWER_CHANGE * larger) return;
    const double rawChange = raw - guard->referenceRaw;
    const double coupling = rawChange / powerChange;
    const double xy = rawChange * powerChange;
    const double xx = powerChange * powerChange;
    if (within_spread(coupling)) {
        if (guard->learnt) {
            if (candidates_agree(coupling, guard->coupling)) {
                guard->sumXY = HUSHTONE_COUPLING_MEMORY * guard->sumXY + xy;
                guard->sumXX = HUSHTONE_COUPLING_MEMORY * guard->sumXX + xx;
                guard->coupling = guard->sumXY / guard->sumXX;
            }
            return;
        }
        if (guard->haveCandidate && candidates_agree(coupling, guard->candidate)) {
            guard->learnt = true;
            guard->sumXY = guard->candidateXY + xy;
            guard->sumXX = guard->candidateXX + xx;
            guard->coupling = guard->sumXY / guard->sumXX;
            return;
        }
        guard->haveCandidate = true;
        guard->candidate = coupling;
        guard->candidateXY = xy;
        guard->candidateXX = xx;
    }
    if (guard->learnt) return;
    // Until it is learnt: no more than the assumed coupling, and no more
    // than this pair shows, so that a device that hardly hears its ring is
    // not made quieter for a coupling it does not have. An estimate that
    // fell although the ring got louder is the room's doing: the assumed
    // coupling then.
    if (coupling < 0) {
        guard->coupling = HUSHTONE_ASSUMED_COUPLING;
    } else {
        guard->coupling = coupling < HUSHTONE_ASSUMED_COUPLING ? coupling : HUSHTONE_ASSUMED_COUPLING;
    }
}

}  // namespace

double room_guard_db(double raw) { return 10.0 * log10(raw > kQuietestRaw ? raw : kQuietestRaw); }

int32_t room_guard_level(double db) {
    if (!(db < HUSHTONE_MAX_LEVEL)) return HUSHTONE_MAX_LEVEL;  // NaN too
    if (db < HUSHTONE_MIN_LEVEL) return HUSHTONE_MIN_LEVEL;
    return clamp_noise_level(static_cast<int32_t>(round(db)));
}

void room_guard_reset(RoomGuard *guard) {
    *guard = RoomGuard{};
    guard->coupling = HUSHTONE_ASSUMED_COUPLING;
    guard->level = HUSHTONE_DEFAULT_LEVEL;
    guard->roomDb = HUSHTONE_DEFAULT_LEVEL;
}

void room_guard_first_estimate(RoomGuard *guard, uint32_t raw, int32_t level) {
    room_guard_reset(guard);
    guard->haveReference = true;
    guard->referenceRaw = raw;
    guard->referencePower = 0;  // the ring had not sounded yet
    guard->roomDb = room_guard_db(raw);
    guard->level = level;
}

void room_guard_no_estimate(RoomGuard *guard, int32_t level) {
    room_guard_reset(guard);
    guard->roomDb = level;
    guard->level = level;
}

int32_t room_guard_follow(RoomGuard *guard, uint32_t raw, double power) {
    if (!(power >= 0) || power > 1.0e6) power = 0;  // no measure: nothing to take out
    if (guard->haveReference) {
        learn_from_pair(guard, raw, power);
    } else {
        // The first estimate of the ring to come: the room as it reads.
        guard->roomDb = room_guard_db(raw - guard->coupling * power);
    }
    guard->haveReference = true;
    guard->referenceRaw = raw;
    guard->referencePower = power;

    const double db = room_guard_db(raw - guard->coupling * power);
    if (fabs(db - guard->roomDb) >= HUSHTONE_ROOM_JUMP_DB) {
        guard->roomDb = db;
    } else {
        guard->roomDb += HUSHTONE_ROOM_SMOOTHING * (db - guard->roomDb);
    }
    if (fabs(guard->roomDb - guard->level) >= HUSHTONE_LEVEL_HYSTERESIS_DB) {
        guard->level = room_guard_level(guard->roomDb);
    }
    return guard->level;
}
