/*
 * Builds client callback tables whose slots turn each call into a Call record and gather the
 * records in one process-wide store. Templates choose the recording function for a message row at
 * compile time from its reply layout. That function copies the arguments out while the payload
 * pointer is valid, then passes the record to record(), which updates the counters, checks the
 * status rules and wakes waiters. Tests read the results from their own threads: the list and the
 * last call under a mutex, the counters as atomics without it.
 */
#include "tests/support/callback_recorder.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace hushtone_recorder {

namespace {

// `lock` guards `calls`, `last` and `keep`, and `changed` is waited on with it. The atomics are
// updated and read without it.
struct Recorded {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Call> calls;
    Call last;
    bool keep = true;
    std::atomic<uint64_t> counts[kSlotCount];
    std::atomic<uint64_t> statuses[kSlotCount][3];
    std::atomic<uint64_t> bad{0};
};

Recorded &recorded() {
    static Recorded *r = new Recorded();  // reader callbacks may come at exit
    return *r;
}

// Maps a status to its column in `statuses`: 0 to 0, -5 to 1, -52 to 2. Any other status gives -1,
// which callers must test before indexing.
int status_index(int status) { return status == 0 ? 0 : status == -5 ? 1 : status == -52 ? 2 : -1; }

bool is_aligned(const void *p) { return reinterpret_cast<uintptr_t>(p) % 4 == 0; }

// Adds one per broken rule, so a single call can add more than one: status 7 with a nonzero
// `first` fails both checks in record() and adds 2.
void note_bad(const Call &c, const char *why) {
    recorded().bad.fetch_add(1);
    fprintf(stderr, "recorder: slot %d (%s) status %d: %s\n", c.slot, SlotName(c.slot), c.status, why);
}

// Counts the call, checks the rules every slot keeps, and keeps it.
void record(Call c, bool hasStatus) {
    Recorded &r = recorded();
    c.thread = pthread_self();
    // Thread-local, so the system call is made once per thread and not on each callback.
    static thread_local const int tid = static_cast<int>(syscall(SYS_gettid));
    c.tid = tid;
    // Counted before the list is touched, so a waiter that sees the call in the list also finds it
    // in the counters.
    r.counts[c.slot].fetch_add(1);
    if (hasStatus) {
        const int index = status_index(c.status);
        if (index < 0) {
            note_bad(c, "a status other than 0, -5 or -52");
        } else {
            r.statuses[c.slot][index].fetch_add(1);
        }
        if (c.status != 0 && (c.first != 0 || c.second != 0 || c.field != 0 || c.hasPointer)) {
            note_bad(c, "a failure that carries more than its status");
        }
    }
    std::lock_guard<std::mutex> guard(r.lock);
    // Copied before the move below, which may leave the vectors and the string of `c` empty.
    r.last = c;
    if (r.keep) r.calls.push_back(std::move(c));
    r.changed.notify_all();
}

Call make_call(int slot, int status) {
    Call c;
    c.slot = slot;
    c.status = status;
    return c;
}

// A slot whose arguments after the status are numbers only (status
// replies, key value, and any layout of that kind): the first two numbers
// as 32 bits.
template <int N, typename... Numbers>
void numbers_cb(int status, Numbers... numbers) {
    static_assert(sizeof...(Numbers) <= 2, "two numbers are kept");
    // The two trailing zeros keep words[0] and words[1] valid for short layouts: a single number 5
    // gives {5, 0, 0}, so `second` is 0.
    const uint32_t words[] = {static_cast<uint32_t>(numbers)..., 0, 0};
    Call c = make_call(N, status);
    c.first = words[0];
    c.second = words[1];
    record(std::move(c), true);
}

// There is no status to judge, so `false` keeps the call out of the per-status counters; only the
// slot's total rises.
template <int N>
void notify_cb() {
    record(make_call(N, 0), false);
}

void disconnect_cb() { record(make_call(kDisconnect, 0), false); }

template <int N>
void noise_estimate_cb(int status, uint32_t age, uint16_t field, uint32_t *values) {
    Call c = make_call(N, status);
    c.first = age;
    c.field = field;
    c.hasPointer = values != nullptr;
    if (values != nullptr) {
        c.aligned = is_aligned(values);
        // The 21 values and the three 16-bit fields behind them: all of it
        // must lie inside the payload.
        uint32_t words[HARKD_NOISE_ESTIMATE_VALUE_COUNT];
        // Copied bytewise because the pointer may be misaligned, which is recorded in `aligned`
        // and must not break the read itself.
        memcpy(words, values, sizeof(words));
        uint16_t trailer[3];
        memcpy(trailer, reinterpret_cast<const uint8_t *>(values) + sizeof(words), sizeof(trailer));
        c.values.assign(words, words + HARKD_NOISE_ESTIMATE_VALUE_COUNT);
        c.trailer.assign(trailer, trailer + 3);
    } else if (status == 0) {
        note_bad(c, "success without values");
    }
    record(std::move(c), true);
}

template <int N>
void dsp_version_cb(int status, const char *version) {
    Call c = make_call(N, status);
    c.hasPointer = version != nullptr;
    // Read as a string, as a caller would: the sanitizer builds catch a
    // read past the payload's block.
    if (version != nullptr) c.version = version;
    if (status == 0 && version == nullptr) note_bad(c, "success without version bytes");
    record(std::move(c), true);
}

template <int N>
void mode_times_cb(int status, int count, uint32_t *times) {
    Call c = make_call(N, status);
    c.first = static_cast<uint32_t>(count);
    c.hasPointer = times != nullptr;
    if (times != nullptr) {
        c.aligned = is_aligned(times);
        // A zero or negative count reads nothing. Element i is taken from byte 4 * i, so i = 2
        // reads bytes 8 to 11.
        for (int i = 0; i < count; ++i) {
            uint32_t v;
            memcpy(&v, reinterpret_cast<const uint8_t *>(times) + 4 * static_cast<size_t>(i), sizeof(v));
            c.values.push_back(v);
        }
    }
    if (status == 0 && (times == nullptr || count < 1)) note_bad(c, "success without times");
    record(std::move(c), true);
}

// `pred` runs with the lock held, so it must use the Recorded it is given; calling CallCount() or
// another locking function from it would deadlock. It is tested before the first wait, so a
// condition that already holds returns at once, and on timeout its final value is the result.
template <typename Pred>
bool wait_until(Pred pred, int timeoutMs) {
    Recorded &r = recorded();
    std::unique_lock<std::mutex> guard(r.lock);
    return r.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return pred(r); });
}

// The caller must hold `lock`, since the whole list is walked.
size_t count_slot_locked(Recorded &r, int slot) {
    size_t n = 0;
    for (const Call &c : r.calls) n += c.slot == slot;
    return n;
}

// The recording function of slot N for its reply layout: the layouts that
// hand over pointers have their own, every other one records its numbers.
template <int N, typename... Numbers>
constexpr auto numbers_recorder(void (*)(int, Numbers...)) {
    return &numbers_cb<N, Numbers...>;
}

// `if constexpr` drops the branches not taken, which matters because their function pointer types
// would not convert to this layout's Fn.
template <HarkdReply Layout, int N>
constexpr typename HarkdReplySlot<Layout>::Fn recorder_of() {
    if constexpr (Layout == HarkdReply::Notify) {
        return &notify_cb<N>;
    } else if constexpr (Layout == HarkdReply::NoiseEstimate) {
        return &noise_estimate_cb<N>;
    } else if constexpr (Layout == HarkdReply::DspVersion) {
        return &dsp_version_cb<N>;
    } else if constexpr (Layout == HarkdReply::ModeTimes) {
        return &mode_times_cb<N>;
    } else {
        // The null pointer passed here is never called; its type alone lets numbers_recorder
        // deduce the argument types.
        return numbers_recorder<N>(typename HarkdReplySlot<Layout>::Fn());
    }
}

// Sets the slot of row `Row`, if it has one and its bit is in `slotMask`.
template <size_t Row>
void set_recorder(harkd_callbacks *t, uint32_t slotMask) {
    constexpr HarkdMessage m = kHarkdMessages[Row];
    // Tested at compile time, so recorder_of is never instantiated for a row without a slot.
    if constexpr (m.slot != kHarkdNoSlot) {
        // The shift binds tighter than `&`: with mask 5 (binary 101), slot 2 gives 5 >> 2 = 1 and
        // is set, while slot 1 gives 2 & 1 = 0 and stays null.
        if (slotMask >> m.slot & 1u) harkd_set_reply_slot<m.reply>(t, m, recorder_of<m.reply, m.slot>());
    }
}

template <size_t... Rows>
void set_recorders(harkd_callbacks *t, uint32_t slotMask, std::index_sequence<Rows...>) {
    (set_recorder<Rows>(t, slotMask), ...);
}

}  // namespace

// The names are built once, on first use, and not changed afterwards, so the returned pointer
// stays usable between calls. A slot that no row names, or a number out of range, reads "?".
const char *SlotName(int slot) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n(kSlotCount, "?");
        for (const HarkdMessage &m : kHarkdMessages) {
            if (m.slot < 0) continue;
            std::string &name = n[static_cast<size_t>(m.slot)];
            name = m.name;
            // The cast to unsigned char is needed because tolower() is undefined for negative
            // values other than EOF.
            for (char &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        }
        n[kDisconnect] = "disconnect";
        return n;
    }();
    return slot >= 0 && slot < kSlotCount ? names[static_cast<size_t>(slot)].c_str() : "?";
}

harkd_callbacks Table(uint32_t slotMask) {
    harkd_callbacks t;
    memset(&t, 0, sizeof(t));
    set_recorders(&t, slotMask, std::make_index_sequence<kHarkdMessageCount>());
    // Set by hand because this callback takes no status and is not installed through the message
    // rows.
    if (slotMask >> kDisconnect & 1u) t.disconnect_cb = disconnect_cb;
    return t;
}

// `keep` and `last` are left alone, so LastCall() can still return a call from before the reset.
// The counters are cleared one by one outside the lock, so a call arriving meanwhile may be only
// partly counted; reset while no callbacks are running.
void Reset() {
    Recorded &r = recorded();
    for (int s = 0; s < kSlotCount; ++s) {
        r.counts[s].store(0);
        for (auto &c : r.statuses[s]) c.store(0);
    }
    r.bad.store(0);
    std::lock_guard<std::mutex> guard(r.lock);
    r.calls.clear();
}

void KeepCalls(bool keep) {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.lock);
    r.keep = keep;
}

std::vector<Call> Calls() {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.calls;
}

// Swapping under one lock hands over the list and empties it in a single step, so no call can slip
// in between and be lost.
std::vector<Call> TakeCalls() {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<Call> calls;
    calls.swap(r.calls);
    return calls;
}

size_t CallCount() {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.calls.size();
}

// Looks at the list, not the counters: while KeepCalls(false) is in force nothing is added, and
// calls already taken or reset no longer count.
bool WaitForCalls(size_t count, int timeoutMs) {
    return wait_until([&](Recorded &r) { return r.calls.size() >= count; }, timeoutMs);
}

bool WaitForSlotCalls(int slot, size_t count, int timeoutMs) {
    return wait_until([&](Recorded &r) { return count_slot_locked(r, slot) >= count; }, timeoutMs);
}

size_t CountSlotCalls(int slot) {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.lock);
    return count_slot_locked(r, slot);
}

// Updated even when calls are not kept.
Call LastCall() {
    Recorded &r = recorded();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.last;
}

// `slot` is not range-checked and must lie in 0 to kSlotCount - 1.
uint64_t Count(int slot) { return recorded().counts[slot].load(); }

uint64_t CountStatus(int slot, int status) {
    const int index = status_index(status);
    return index < 0 ? 0 : recorded().statuses[slot][index].load();
}

// Sums separate atomic reads, so it is an exact total only while no callbacks are arriving.
uint64_t Total() {
    uint64_t n = 0;
    for (int s = 0; s < kSlotCount; ++s) {
        if (s != kDisconnect) n += Count(s);
    }
    return n;
}

uint64_t BadCalls() { return recorded().bad.load(); }

// Gives "slot:count" pairs in slot order, separated by spaces, such as "0:3 1:0 2:1", with unused
// slots included.
std::string Summary() {
    std::string s;
    char part[64];
    for (int i = 0; i < kSlotCount; ++i) {
        snprintf(part, sizeof(part), "%s%d:%llu", i ? " " : "", i, static_cast<unsigned long long>(Count(i)));
        s += part;
    }
    return s;
}

}  // namespace hushtone_recorder
