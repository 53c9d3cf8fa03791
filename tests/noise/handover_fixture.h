// Hand-overs for the tests of the hand-over and of the waiting list, each
// with an owner of its own (no effect context), and the one-time wait run
// on a thread of its own, as an instance's audio thread runs it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "noise/level_handover.h"
#include "noise/noise_list.h"

namespace hushtone_test {

// `n` hand-overs, set up as a new instance's. Index i is the hand-over of
// the i-th lowest owner address. All are withdrawn and destroyed at the end.
class Handovers {
public:
    explicit Handovers(size_t n) : owners_(new char[n]()) {
        for (size_t i = 0; i < n; ++i) {
            LevelHandover *handover = new LevelHandover;
            level_handover_init(handover, &owners_[i]);
            handovers_.push_back(handover);
        }
    }
    ~Handovers() {
        for (LevelHandover *handover : handovers_) {
            if (handover == nullptr) continue;
            dsp_cancel_noise_estimate(handover);
            level_handover_destroy(handover);
            delete handover;
        }
    }
    Handovers(const Handovers &) = delete;
    Handovers &operator=(const Handovers &) = delete;

    LevelHandover *operator[](size_t i) const { return handovers_[i]; }
    const void *owner(size_t i) const { return &owners_[i]; }
    size_t size() const { return handovers_.size(); }
    // What an owner's release does once the withdrawal has returned: the
    // hand-over's memory goes away.
    void Free(size_t i) {
        level_handover_destroy(handovers_[i]);
        delete handovers_[i];
        handovers_[i] = nullptr;
    }

private:
    std::unique_ptr<char[]> owners_;
    std::vector<LevelHandover *> handovers_;
};

// Runs level_handover_wait_once on a thread of its own.
class Waiter {
public:
    explicit Waiter(LevelHandover *handover)
        : thread_([this, handover] { timedOut_.store(level_handover_wait_once(handover)); }) {}
    ~Waiter() {
        if (thread_.joinable()) thread_.join();
    }
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;

    // Waits for the wait to end; whether it ran out.
    bool Join() {
        thread_.join();
        return timedOut_.load();
    }

private:
    std::atomic<bool> timedOut_{false};
    std::thread thread_;
};

}  // namespace hushtone_test
