// The callback tables harkd-ctl registers with harkd_connect_ver. Every
// callback runs on the library's reader thread; it copies what it was given
// into an Event (events.h) and returns at once.
#pragma once

#include "harkd/harkd.h"

// Every reply slot and disconnect_cb: used for one request.
extern const harkd_callbacks kRequestCallbacks;
// notify_cb and disconnect_cb only: used by watch.
extern const harkd_callbacks kWatchCallbacks;

// Called before harkd-ctl ends its own connection: from then on, and after
// a stop, the end of the connection is not reported as lost.
void callbacks_closing();
