// Client of the DSP daemon (harkd): one Unix-domain stream connection per
// process, shared by every user of the client in the process, each with a
// callback table of its own; big-endian framed requests, replies reported
// through the callbacks on the client's reader thread.
//
// Rules for callers:
// - Every call returns within a bound: a connect fails at once when the
//   daemon does not accept (a full backlog gives -1 with errno EAGAIN); a
//   request waits at most one second for its frame to go out (one sendmsg,
//   continued after short writes); harkd_disconnect returns about 0.1 s at
//   most after the callback under way, whatever the daemon sends.
// - Several users, one connection. harkd_connect_ver with a table not yet
//   registered joins the connection there is (0), or makes it (0); with
//   the table already registered it is refused with -106, and with eight
//   tables registered with -16. A reply reaches every registered table that
//   has its slot, one after another, each with the values as decoded; a
//   request is sent when some registered table has the slot of its reply
//   (else -22). A lost connection calls every registered table's
//   disconnect_cb once, then no table is registered. A table must stay
//   valid, its slots unchanged, for as long as it is registered.
//   harkd_disconnect_callbacks lets one user leave; harkd_disconnect ends
//   the connection for every user (see each below).
// - Callbacks run on the reader thread, one at a time. From inside one,
//   harkd_connect_ver, harkd_disconnect_callbacks and harkd_disconnect are
//   refused with -106: the connection is registered while its callbacks
//   run, and the others would wait for the reader they run on. A callback
//   must not wait for a thread that is inside one of those three calls:
//   they wait for the callback under way.
// - SIGINT is the host's. Each reader, as it starts, installs for the whole
//   process a SIGINT handler that only asks the reader to stop (sigaction,
//   SA_RESTART), and only where SIGINT is at its default (SIG_DFL): a
//   host's own handler, and SIG_IGN, are kept as they are, at the first
//   connection and at every one after it. Where the client's handler is
//   installed, a SIGINT no longer ends the process: the connection ends as
//   lost (disconnect_cb), and a host call it interrupts goes on. A host
//   that wants Ctrl-C for itself sets its own handler (or SIG_IGN) before
//   the first connection. The reader keeps SIGINT blocked (with the
//   client's handler, except inside its waits, so that a SIGINT sent to the
//   reader itself is taken there); the handler wakes it through a
//   descriptor it polls, whichever thread runs the handler, and no stop of
//   the reader depends on a signal.
// - The client's threads (each reader) run at normal priority (SCHED_OTHER,
//   nice 0), whatever the thread that connects runs at, and are named
//   "harkd-reader".
// - After fork(), the child starts unconnected: it never uses the parent's
//   connection, and its next harkd_connect_ver makes its own.
// - Every descriptor the client opens is close-on-exec.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HARKD_LIB_VERSION 2
#define HARKD_SOCKET_PATH "/dev/socket/harkdsock"
#define HARKD_MSG_RESPONSE_FLAG 0x8000u
#define HARKD_PRE_ENABLE_VALUE 2000000u

// Message codes.
#define HARKD_MSG_NOTIFY 0x0001u
#define HARKD_MSG_RECOGNITION_CTRL 0x0003u
#define HARKD_MSG_MIC_TEST 0x0004u
#define HARKD_MSG_SENSOR_HUB_TEST 0x0005u
#define HARKD_MSG_EVENT_LOG_CTRL 0x0006u
#define HARKD_MSG_AUDIO_LOG_CTRL 0x0007u
#define HARKD_MSG_PRE_ENABLE 0x0008u
#define HARKD_MSG_DOCK_STATE 0x0009u
#define HARKD_MSG_NOISE_ESTIMATE 0x000Au
#define HARKD_MSG_DSP_VERSION 0x000Bu
#define HARKD_MSG_INTERRUPT_TEST 0x000Cu
#define HARKD_MSG_MODE_TIMES 0x000Eu
#define HARKD_MSG_KEY_VALUE 0x000Fu
#define HARKD_MSG_ACOUSTIC_MODEL 0x0100u
#define HARKD_MSG_LANGUAGE_MODEL 0x0101u
#define HARKD_MSG_LOAD_FIRMWARE 0x4000u
#define HARKD_MSG_AUDIO_BUF_CTRL 0x4001u

// Sizes of the fixed reply layouts.
#define HARKD_NOISE_ESTIMATE_REPLY_SIZE 98
#define HARKD_NOISE_ESTIMATE_VALUE_COUNT 21
#define HARKD_KEY_VALUE_REPLY_SIZE 10

// Callback table, seventeen slots in this fixed order. Every slot but
// disconnect_cb may be null. Pointers handed to a callback are valid only
// until it returns.
typedef struct harkd_callbacks {
    void (*load_firmware_cb)(int status);
    void (*notify_cb)(void);
    void (*load_acoustic_model_cb)(int status);
    void (*load_language_model_cb)(int status);
    void (*mic_test_cb)(int status);
    void (*sensor_hub_test_cb)(int status);
    void (*interrupt_test_cb)(int status);
    void (*event_log_ctrl_cb)(int status);
    void (*audio_log_ctrl_cb)(int status);
    void (*audio_buf_ctrl_cb)(int status);
    void (*dock_state_cb)(int status);
    void (*recognition_ctrl_cb)(int status);
    void (*noise_estimate_cb)(int status, uint32_t age, uint16_t field, uint32_t *values);
    void (*dsp_version_cb)(int status, const char *version);
    void (*mode_times_cb)(int status, int count, uint32_t *times);
    void (*disconnect_cb)(void);
    void (*key_value_cb)(int status, uint32_t first, uint32_t second);
} harkd_callbacks;

// What went wrong last on the connection, for messages that name the real
// cause. The client records a problem when a reply reaches its slot with -5
// or -52, when a request's frame cannot be written, and when the connection
// is lost (before disconnect_cb runs), each replacing the one before;
// harkd_disconnect's end of a connection with one user is not a problem. Cleared when a connection is
// made; after a loss it stays until the next one, and a write that fails
// once the loss is recorded (it follows from it) does not replace it.
// Inside a callback it describes what that callback reports: on the reader
// it is the reader's own latest record, whatever another thread's failed
// write recorded meanwhile.
#define HARKD_PROBLEM_NONE 0
// A reply reached its slot with -5 or -52; the connection stays.
#define HARKD_PROBLEM_STATUS_WORD 1      // the daemon's status word was not 0
#define HARKD_PROBLEM_NO_STATUS_WORD 2   // fewer than 2 payload bytes
#define HARKD_PROBLEM_REPLY_TOO_SHORT 3  // status 0, too short for its layout (-52)
// A request's frame could not be written (the request function gave -5).
#define HARKD_PROBLEM_SEND_FAILED 4  // nothing of it went out; the connection stays
#define HARKD_PROBLEM_TORN_WRITE 5   // part of it went out: the client shut the connection down
// The connection was lost (disconnect_cb).
#define HARKD_PROBLEM_DAEMON_CLOSED 6    // the daemon closed it between frames
#define HARKD_PROBLEM_CLOSED_IN_FRAME 7  // the daemon closed it inside a frame
#define HARKD_PROBLEM_FRAME_TIME_OUT 8   // a frame not whole within 1 s: the client closed it
#define HARKD_PROBLEM_READ_FAILED 9      // a read or wait on the socket failed
#define HARKD_PROBLEM_NO_MEMORY 10       // no buffer for a frame's payload
#define HARKD_PROBLEM_INTERRUPTED 11     // a SIGINT, taken by the client's handler
// harkd_disconnect ended a connection that several users shared: what their
// disconnect_cb then reports (a single user's own end is no problem).
#define HARKD_PROBLEM_ENDED_FOR_ALL 12

// The record harkd_last_problem copies out; integers only, the same layout
// on every target (24 bytes).
typedef struct harkd_problem {
    int32_t kind;         // HARKD_PROBLEM_*
    int32_t error;        // errno of a failed read, wait or write (ETIMEDOUT: its time-out); else 0
    int32_t status_word;  // the reply's status word, 0..65535; -1 when there was none
    uint32_t serial;      // counts the problems recorded in the process: a new one has a new serial
    uint16_t code;        // the frame's code: as received, or the request's for a write
    uint16_t length;      // the payload length of its header (0 when the header did not come whole)
    uint32_t bytes;       // bytes of the frame, header included, that came in or went out
} harkd_problem;

HUSHTONE_EXPORT int harkd_connect_ver(int version, const harkd_callbacks *callbacks);
// `callbacks` leaves the connection; the other users keep it. The table's
// own disconnect_cb is not called. When it returns, no callback of the
// table runs or will run (a callback of it under way has returned). The
// last table to leave ends the connection as harkd_disconnect does. 0;
// -22 for a null table or one not registered (a lost connection has
// already cleared it, with its disconnect_cb); -106 from a callback.
HUSHTONE_EXPORT int harkd_disconnect_callbacks(const harkd_callbacks *callbacks);
// Ends the connection for every user: stops and joins the reader and closes
// the connection; does nothing when there is none. With one table
// registered nobody is called. With several, every registered table's
// disconnect_cb is then called once, on the calling thread after the
// reader has stopped, as the call does not say whose it is. 0, or -106
// when called from a callback (nothing is done).
HUSHTONE_EXPORT int harkd_disconnect(void);

// Copies the last problem into *problem (when not null) and describes it
// in one line, NUL-terminated and cut to fit, into line[0..size) (when
// size > 0), e.g. "the daemon reported a failure: status word 7 in
// MIC_TEST reply 0x8004". Returns its kind, HARKD_PROBLEM_NONE when there
// is none. Any thread, a callback included; it never waits on the daemon.
HUSHTONE_EXPORT int harkd_last_problem(harkd_problem *problem, char *line, size_t size);

HUSHTONE_EXPORT int harkd_load_firmware(void);
HUSHTONE_EXPORT int harkd_load_acoustic_model(const char *path);
HUSHTONE_EXPORT int harkd_load_language_model(const char *path);
HUSHTONE_EXPORT int harkd_mic_test(uint16_t value);
HUSHTONE_EXPORT int harkd_sensor_hub_test(void);
HUSHTONE_EXPORT int harkd_interrupt_test(void);
HUSHTONE_EXPORT int harkd_event_log_ctrl(uint16_t value);
HUSHTONE_EXPORT int harkd_audio_log_ctrl(uint16_t value);
HUSHTONE_EXPORT int harkd_audio_buf_ctrl(uint16_t value);
HUSHTONE_EXPORT int harkd_dock_state(uint16_t value);
HUSHTONE_EXPORT int harkd_recognition_ctrl(uint16_t first, uint16_t second);
HUSHTONE_EXPORT int harkd_get_noise_estimate(uint16_t value);
HUSHTONE_EXPORT int harkd_dsp_version(void);
HUSHTONE_EXPORT int harkd_mode_times(void);
HUSHTONE_EXPORT int harkd_key_value(uint32_t first, uint32_t second);

#ifdef __cplusplus
}
#endif
