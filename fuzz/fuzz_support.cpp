#include "fuzz/fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>

#include "host/kivra/kivra_stub.h"
#include "host/log/hostlog.h"

namespace hushtone_fuzz {

void QuietHostStandIns() {
    hostlog_set_echo(0);
    hostlog_set_keep(0);
    // ProcessOnce still relies on call counts and last arguments with this off.
    kivra_stub_set_recording(0);
}

void FuzzFail(const char *what) {
    fprintf(stderr, "fuzz property failed: %s\n", what);
    // abort() need not flush stdio.
    fflush(stderr);
    abort();
}

}  // namespace hushtone_fuzz
