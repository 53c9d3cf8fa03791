// The exported request functions: each checks the slot its reply comes back
// through, builds the big-endian payload and sends one frame.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "harkd/harkd_internal.h"
#include "harkd/harkd_messages.h"

namespace {

using StatusSlot = void (*)(int);

// Some registered table has the given slot set, so that the reply has
// somewhere to go.
template <typename Slot>
bool has_slot(Slot harkd_callbacks::*slot) {
    for (const auto &entry : gHarkdTables) {
        const harkd_callbacks *cb = entry.load(std::memory_order_acquire);
        if (cb != nullptr && cb->*slot != nullptr) return true;
    }
    return false;
}

int send_value16(uint16_t code, uint16_t value) {
    uint8_t payload[2];
    harkd_put_be16(payload, value);
    return harkd_send_message(code, sizeof(payload), payload);
}

// A control request: disabling goes out at once; enabling first sends the
// pre-enable request, and the dispatcher sends the recorded request when
// the daemon's pre-enable reply arrives. The test, the record and the
// pre-enable request's write are one step under the send lock: two enabling
// calls cannot both win, and no waiting request of an earlier exchange can
// be overtaken on the wire.
int control_request(StatusSlot harkd_callbacks::*slot, uint16_t code, uint16_t value,
                    uint16_t wireValue) {
    if (!has_slot(slot)) return -EINVAL;
    if (value == 0) return send_value16(code, 0);

    uint8_t argBytes[2];
    harkd_put_be16(argBytes, wireValue);
    uint16_t arg;
    memcpy(&arg, argBytes, sizeof(arg));  // held in wire order
    uint8_t preEnable[4];
    harkd_put_be32(preEnable, HARKD_PRE_ENABLE_VALUE);

    pthread_mutex_lock(&gHarkdSendLock);
    int status;
    if (harkd_pending_code(gHarkdPendingRecord.load(std::memory_order_relaxed)) > 0) {
        status = -EBUSY;
    } else {
        gHarkdPendingRecord.store(harkd_pending_make(static_cast<int16_t>(code), arg),
                                  std::memory_order_relaxed);
        status = harkd_send_message_locked(HARKD_MSG_PRE_ENABLE, sizeof(preEnable), preEnable);
        // Not written: withdrawn, so the next enabling call is not refused.
        if (status != 0) gHarkdPendingRecord.store(HARKD_PENDING_NONE, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&gHarkdSendLock);
    return status;
}

}  // namespace

// One exported function per row of the message table with a request
// function, its arguments and payload given by the request layout. The slot
// test comes first: without a registered table every function returns -22.
#define HARKD_REQUEST_FUNCTION(NAME, Camel, FN_, REQUEST, SLOT_, REPLY, CTL_, SIM) \
    HARKD_WHEN_FN(FN_, HARKD_REQUEST_DEFINE_(REQUEST, HARKD_FN_NAME(FN_), HARKD_MSG_##NAME, \
                                             HARKD_SLOT_MEMBER(SLOT_)))
// Expands the name and the slot before they are pasted.
#define HARKD_REQUEST_DEFINE_(REQUEST, fn, code, slot) HARKD_REQUEST_##REQUEST(fn, code, slot)

#define HARKD_REQUEST_EMPTY(fn, code, slot)                         \
    extern "C" int harkd_##fn(void) {                               \
        if (!has_slot(&harkd_callbacks::slot)) return -EINVAL;      \
        return harkd_send_message(code, 0, nullptr);                \
    }
#define HARKD_REQUEST_VALUE16(fn, code, slot)                       \
    extern "C" int harkd_##fn(uint16_t value) {                     \
        if (!has_slot(&harkd_callbacks::slot)) return -EINVAL;      \
        return send_value16(code, value);                           \
    }
#define HARKD_REQUEST_ONE(fn, code, slot)                           \
    extern "C" int harkd_##fn(void) {                               \
        if (!has_slot(&harkd_callbacks::slot)) return -EINVAL;      \
        return send_value16(code, 1);                               \
    }
#define HARKD_REQUEST_FILE(fn, code, slot)                          \
    extern "C" int harkd_##fn(const char *path) {                   \
        if (!has_slot(&harkd_callbacks::slot)) return -EINVAL;      \
        return harkd_send_file(code, path);                         \
    }
#define HARKD_REQUEST_PAIR16(fn, code, slot)                        \
    extern "C" int harkd_##fn(uint16_t first, uint16_t second) {    \
        if (!has_slot(&harkd_callbacks::slot)) return -EINVAL;      \
        uint8_t payload[4];                                         \
        harkd_put_be16(payload, first);                             \
        harkd_put_be16(payload + 2, second);                        \
        return harkd_send_message(code, sizeof(payload), payload);  \
    }
#define HARKD_REQUEST_PAIR32(fn, code, slot)                        \
    extern "C" int harkd_##fn(uint32_t first, uint32_t second) {    \
        if (!has_slot(&harkd_callbacks::slot)) return -EINVAL;      \
        uint8_t payload[8];                                         \
        harkd_put_be32(payload, first);                             \
        harkd_put_be32(payload + 4, second);                        \
        return harkd_send_message(code, sizeof(payload), payload);  \
    }
#define HARKD_REQUEST_CONTROL(fn, code, slot)                               \
    extern "C" int harkd_##fn(uint16_t value) {                             \
        return control_request(&harkd_callbacks::slot, code, value, value); \
    }
// Enabling always carries the value 1.
#define HARKD_REQUEST_CONTROL_ONE(fn, code, slot)                       \
    extern "C" int harkd_##fn(uint16_t value) {                         \
        return control_request(&harkd_callbacks::slot, code, value, 1); \
    }

HARKD_MESSAGES(HARKD_REQUEST_FUNCTION)
