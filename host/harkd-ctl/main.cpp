// harkd-ctl: the DSP daemon's client on the command line, over the
// harkd_* functions that libhushtone.so exports. See docs/harkd-ctl.md.
#include <string>

#include "host/harkd-ctl/exit_codes.h"
#include "host/harkd-ctl/options.h"
#include "host/harkd-ctl/output.h"
#include "host/harkd-ctl/worker.h"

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
    return run_in_worker(options);
}
