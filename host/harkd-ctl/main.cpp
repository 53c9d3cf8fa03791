// harkd-ctl: the DSP daemon's client on the command line, over the
// harkd_* functions that libhushtone.so exports. See docs/harkd-ctl.md.
#include <string.h>

#include <string>

#include "host/harkd-ctl/exit_codes.h"
#include "host/harkd-ctl/options.h"
#include "host/harkd-ctl/output.h"
#include "host/harkd-ctl/worker.h"

namespace {

// Whether --json stands among the options of a command line that could not
// be parsed, so that its failure still comes as JSON.
bool asks_for_json(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv, &options, &error)) {
        if (asks_for_json(argc, argv)) json_failures_for(nullptr);
        print_error("%s (see --help)", error.c_str());
        print_json_failure(kExitUsage);
        return kExitUsage;
    }
    if (options.help) {
        print_usage(stdout);
        return kExitOk;
    }
    return run_in_worker(options);
}
