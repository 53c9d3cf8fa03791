// The client's exported functions and the callback slots it calls through
// pass no float: callers and callbacks may be built for the other 32-bit ARM
// float ABI (platform/abi_checks.h). Compile-time checks only. The request
// functions are checked beside their definitions (harkd_requests.cpp), every
// reply slot by its row of the message table (harkd_messages.h), which also
// holds the table's agreement with harkd_callbacks.
#include "harkd/harkd.h"
#include "harkd/harkd_messages.h"
#include "platform/abi_checks.h"

HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_connect_ver);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_disconnect);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::disconnect_cb);
