// The client's exported functions and the callback slots it calls through
// pass no float: callers and callbacks may be built for the other 32-bit ARM
// float ABI (platform/abi_checks.h). Compile-time checks only. The request
// functions are checked beside their definitions (harkd_requests.cpp), every
// reply slot by its row of the message table (harkd_messages.h), which also
// holds the table's agreement with harkd_callbacks. The problem record's
// layout is checked too.
#include <stddef.h>

#include "harkd/harkd.h"
#include "harkd/harkd_messages.h"
#include "platform/abi_checks.h"

HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_connect_ver);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_disconnect);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_callbacks::disconnect_cb);
HUSHTONE_ASSERT_NO_FLOAT_ABI(harkd_last_problem);

// The problem record is copied out to callers built apart from the library:
// integers only, one layout on every target, whatever the pointer size.
static_assert(sizeof(harkd_problem) == 24, "harkd_problem is 24 bytes");
static_assert(alignof(harkd_problem) == 4, "harkd_problem aligns as its 32-bit fields");
static_assert(offsetof(harkd_problem, kind) == 0 && offsetof(harkd_problem, error) == 4 &&
                  offsetof(harkd_problem, status_word) == 8 &&
                  offsetof(harkd_problem, serial) == 12 && offsetof(harkd_problem, code) == 16 &&
                  offsetof(harkd_problem, length) == 18 && offsetof(harkd_problem, bytes) == 20,
              "harkd_problem's fields where the header puts them");
