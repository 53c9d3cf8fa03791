// The callback tables harkd-ctl registers with harkd_connect_ver. Every
// callback runs on the library's reader thread; it copies what it was given
// into an Event (events.h) and returns at once.
#pragma once

#include <stdint.h>

#include "harkd/harkd.h"

// The reply slot of the message `code` and disconnect_cb, every other slot
// null: the table for one request. Built once per process (harkd-ctl sends
// one request); it stays valid while the connection lasts.
const harkd_callbacks *request_callbacks(uint16_t code);
// notify_cb and disconnect_cb only: used by watch.
extern const harkd_callbacks kWatchCallbacks;

// Called before harkd-ctl ends its own connection: from then on, and after
// a stop, the end of the connection is not reported as lost.
void callbacks_closing();
