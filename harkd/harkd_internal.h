// Internal state and operations of the DSP daemon client. Everything here is
// hidden: only the functions of harkd.h are exported from the library.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "harkd/harkd.h"

#define HARKD_HIDDEN __attribute__((visibility("hidden")))

#define HARKD_LOG_TAG "HARKD_LIB"
#define HARKD_HEADER_SIZE 4
// Bound of one frame's transfer in either direction, and of the connect.
#define HARKD_FRAME_TIMEOUT_MS 1000

// Descriptor of the connected socket, -1 without a connection. Senders load
// it and write under gHarkdSendLock; it is closed and set to -1 under that
// lock too, so no frame ever goes to a closed or reused descriptor.
extern HARKD_HIDDEN std::atomic<int> gHarkdSocket;
// The table the dispatcher calls: while connected, the fan-out table whose
// slots forward each callback to every registered table that has that slot
// (harkd_registry.cpp); null without a connection.
extern HARKD_HIDDEN std::atomic<const harkd_callbacks *> gHarkdCallbacks;

// How many users may share the connection, each with a table of its own.
#define HARKD_MAX_TABLES 8
// The users' tables; a null entry is free. Written under gHarkdRegistryLock
// only, read without a lock (by the forwarders and the request functions).
// While a connection exists at least one table is registered.
extern HARKD_HIDDEN std::atomic<const harkd_callbacks *> gHarkdTables[HARKD_MAX_TABLES];
// Guards every change of the registered tables and of gHarkdCallbacks, and
// the test of gHarkdSocket and gHarkdLossPending that decides whether a
// table may join; held for a few stores, never across a callback, a connect
// or a join of the reader.
extern HARKD_HIDDEN pthread_mutex_t gHarkdRegistryLock;
// Handle of the most recently started reader (written under gHarkdReaderLock).
extern HARKD_HIDDEN std::atomic<pthread_t> gHarkdThread;
// Set by the SIGINT handler and by harkd_disconnect, cleared by the reader as
// it ends and by harkd_connect_ver before it starts a reader.
extern HARKD_HIDDEN std::atomic<uint8_t> gHarkdStopRequested;
// The stop's wake-up: an eventfd (non-blocking, close-on-exec) that the
// reader polls beside the socket, written with the flag by the SIGINT handler
// and by harkd_disconnect. Made at the first connect and kept for the
// process's life (a handler may write it at any moment); -1 before.
extern HARKD_HIDDEN std::atomic<int> gHarkdStopFd;
// 1 while a reader runs, from the moment its SIGINT handler is installed.
extern HARKD_HIDDEN std::atomic<uint8_t> gHarkdReaderRunning;
// The pre-enable record: the control request waiting for a pre-enable reply
// and its two payload bytes, in one word so that they are always stored and
// loaded together (see harkd_pending_make). Tested, set and cleared only
// under gHarkdSendLock, together with the frame that goes with the change:
// the pre-enable request when it is set, the waiting request when the reply
// clears it. So no other sender's frame can come between the two.
extern HARKD_HIDDEN std::atomic<uint32_t> gHarkdPendingRecord;

// Held across the writes of one frame, and around every change of
// gHarkdSocket after connecting. Never held while a callback runs.
extern HARKD_HIDDEN pthread_mutex_t gHarkdSendLock;

// Serialises harkd_connect_ver, harkd_disconnect_callbacks and
// harkd_disconnect with each other, so that two threads connecting at once
// make one connection. Never taken on the reader thread (a connect from a
// callback is refused before it), and never held by a sender or a callback.
extern HARKD_HIDDEN pthread_mutex_t gHarkdConnectLock;

// Guards the reader's life cycle: gHarkdThread, and the two flags below.
extern HARKD_HIDDEN pthread_mutex_t gHarkdReaderLock;
// gHarkdThread is a started reader that nobody has joined or detached yet.
extern HARKD_HIDDEN bool gHarkdThreadJoinable;
// harkd_disconnect is stopping and joining gHarkdThread.
extern HARKD_HIDDEN bool gHarkdJoining;
// 1 from the moment the reader reports a lost connection (disconnect_cb runs
// while the connection is still registered) until it has cleared it.
extern HARKD_HIDDEN std::atomic<uint8_t> gHarkdLossPending;

static_assert(std::atomic<int>::is_always_lock_free, "socket must be lock-free");
static_assert(std::atomic<uint8_t>::is_always_lock_free, "flags must be lock-free");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "record must be lock-free");

// The record's word: the waiting request's code in the high half (-1 when
// none waits), its payload bytes, as they go on the wire, in the low half.
#define HARKD_PENDING_NONE 0xFFFF0000u

static inline uint32_t harkd_pending_make(int16_t code, uint16_t wireArg) {
    return (static_cast<uint32_t>(static_cast<uint16_t>(code)) << 16) | wireArg;
}

static inline int16_t harkd_pending_code(uint32_t record) {
    return static_cast<int16_t>(static_cast<uint16_t>(record >> 16));
}

static inline uint16_t harkd_pending_arg(uint32_t record) {
    return static_cast<uint16_t>(record);
}

// The registered tables (harkd_registry.cpp). The _locked functions need
// gHarkdRegistryLock held.
HARKD_HIDDEN bool harkd_registry_contains(const harkd_callbacks *table);
HARKD_HIDDEN int harkd_registry_count();
// Registers `table`: 0, or -16 when every entry is taken.
HARKD_HIDDEN int harkd_registry_add_locked(const harkd_callbacks *table);
// Takes `table` out; false when it was not registered.
HARKD_HIDDEN bool harkd_registry_remove_locked(const harkd_callbacks *table);
HARKD_HIDDEN void harkd_registry_clear_locked();
// Copies the registered tables into `out`; their number.
HARKD_HIDDEN int harkd_registry_snapshot(const harkd_callbacks *out[HARKD_MAX_TABLES]);
// Points gHarkdCallbacks at a fan-out table whose slots are set exactly
// where some registered table has that slot. The table written is the one
// the reader is not using: call harkd_wait_for_dispatch (with the registry
// lock released, gHarkdConnectLock still held) before the next change.
HARKD_HIDDEN void harkd_fan_out_publish_locked();
// Around every frame the reader dispatches and around its report of a lost
// connection, so that a table that leaves can wait for a callback under way.
HARKD_HIDDEN void harkd_dispatch_begin();
HARKD_HIDDEN void harkd_dispatch_end();
// Waits until the dispatch under way, if any, has ended: afterwards no
// dispatch reads a table taken out, or a fan-out table replaced, before the
// call. Never called on the reader thread.
HARKD_HIDDEN void harkd_wait_for_dispatch();
// Calls every registered table's disconnect_cb once, as one dispatch.
HARKD_HIDDEN void harkd_report_loss_to_tables();
// In a child of fork(): no table, no dispatch, fresh locks.
HARKD_HIDDEN void harkd_registry_reset_in_child();

// The last problem on the connection (harkd_problem.cpp), which
// harkd_last_problem copies out. Its lock is held for a copy only, and no
// other lock is taken under it. A record with `kind` and nothing else known
// (no status word):
HARKD_HIDDEN harkd_problem harkd_problem_make(int32_t kind);
// Records `problem` as the latest, with the next serial: a failed write (a
// sender's), or the end harkd_disconnect makes for several users. A torn
// write is also kept as the cause of the end it brings; a write that fails
// once the end is recorded is not recorded.
HARKD_HIDDEN void harkd_problem_record(harkd_problem problem);
// On the reader, after a write of its own failed (the waiting request of a
// pre-enable exchange, with gHarkdSendLock still held, so that the latest
// record is that write's): that record becomes the reader's too.
HARKD_HIDDEN void harkd_problem_reader_takes_latest();
// The reader's records, which its callbacks are told (harkd_last_problem
// on the reader returns the reader's latest, not another thread's).
// A reply that reaches its slot with -5 or -52: its code as received and
// its payload, whose status word is recorded when it has one.
HARKD_HIDDEN void harkd_problem_record_reply(int32_t kind, uint16_t code, const uint8_t *payload,
                                             uint16_t length);
// The loss of the connection: `problem`, or the torn write after which the
// client shut the connection down, which is why it ended.
HARKD_HIDDEN void harkd_problem_record_end(harkd_problem problem);
// A new connection starts with no problem.
HARKD_HIDDEN void harkd_problem_clear();
// In a child of fork(): a fresh lock, no problem.
HARKD_HIDDEN void harkd_problem_reset_in_child();

HARKD_HIDDEN int harkd_send_message(uint16_t code, uint16_t length, const void *payload);
// harkd_send_message for a caller that already holds gHarkdSendLock.
HARKD_HIDDEN int harkd_send_message_locked(uint16_t code, uint16_t length, const void *payload);
HARKD_HIDDEN int harkd_send_file(uint16_t code, const char *path);
HARKD_HIDDEN void *harkd_reader_thread(void *arg);
// True on the thread of the current reader (inside its callbacks, say).
HARKD_HIDDEN bool harkd_on_reader_thread();
HARKD_HIDDEN void harkd_on_stop_signal(int signo);
// `payload` holds `length` bytes followed by one zero byte (null when the
// length is 0).
HARKD_HIDDEN void harkd_dispatch(uint16_t code, uint8_t *payload, uint16_t length);

// Milliseconds on the monotonic clock.
HARKD_HIDDEN int64_t harkd_now_ms();

enum {
    HARKD_WAIT_FAILED = -1,   // poll failed; errno tells why (EINTR for a signal)
    HARKD_WAIT_DEADLINE = 0,  // the deadline passed first
    HARKD_WAIT_READY = 1,     // `fd` is ready (or in error, which the next call reports)
    HARKD_WAIT_STOP = 2,      // `stopFd` became readable: a stop was asked for
};
// Waits until `fd` is ready for `events`, `stopFd` is readable (-1: not
// watched) or the deadline (harkd_now_ms time; -1: none) has passed, with
// `mask` as the signal mask meanwhile (null: the thread's own).
HARKD_HIDDEN int harkd_wait_ready(int fd, short events, int64_t deadlineMs, int stopFd,
                                  const sigset_t *mask);

// Big-endian helpers: byte assembly only, safe at any alignment.
static inline uint16_t harkd_get_be16(const uint8_t *p) {
    return static_cast<uint16_t>((static_cast<uint16_t>(p[0]) << 8) | p[1]);
}

static inline uint32_t harkd_get_be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

static inline void harkd_put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

static inline void harkd_put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
