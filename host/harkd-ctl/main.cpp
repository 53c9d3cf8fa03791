// harkd-ctl: the DSP daemon's client on the command line, over the
// harkd_* functions that libhushtone.so exports. See docs/harkd-ctl.md.
#include <errno.h>
#include <string.h>

#include <string>

#include "host/harkd-ctl/events.h"
#include "host/harkd-ctl/exit_codes.h"
#include "host/harkd-ctl/interrupt.h"
#include "host/harkd-ctl/options.h"
#include "host/harkd-ctl/output.h"
#include "host/harkd-ctl/run.h"

int main(int argc, char **argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv, &options, &error)) {
        print_error("%s (see --help)", error.c_str());
        return kExitUsage;
    }
    if (options.help) {
        print_usage(stdout);
        return kExitOk;
    }
    if (!events_init()) {
        print_error("cannot start: %s", strerror(errno));
        return kExitNotSent;
    }
    interrupt_install();
    return options.watch ? run_watch(options) : run_request(options);
}
