// A test's own daemon simulator, on a private socket, with a noise reply
// whose every field tells signed from unsigned and one index from another.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/harkd-sim/harkd_sim.h"
#include "tests/ctl/ctl_process.h"
#include "tests/support/test_env.h"

namespace ctl_test {

// A reply time-out no reply of a working simulator comes near.
const char kPatientTimeout[] = "--timeout=60000";

class CtlTest : public ::testing::Test {
protected:
    HarkdSimConfig BaseConfig() const {
        HarkdSimConfig c;
        c.socketPath = socket_;
        c.quiet = true;
        c.noiseSource = SimNoiseSource::Values;
        c.values = {7, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 4294967295u};
        c.age = 4000000000u;
        c.noiseField = 65535;
        c.noiseTail = {1, 2, 65535};
        return c;
    }

    void StartSim(const HarkdSimConfig &config) {
        std::string error;
        ASSERT_TRUE(sim_.start(config, &error)) << error;
    }
    void StartSim() { StartSim(BaseConfig()); }

    CtlRun Run(const std::vector<std::string> &args) { return RunCtl(socket_, args); }

    // A file of `size` bytes of a pattern; returns its path.
    std::string WriteFile(const std::string &name, size_t size) {
        std::vector<uint8_t> bytes = Pattern(size);
        std::string path = dir_.file(name);
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            if (size > 0) fwrite(bytes.data(), 1, size, f);
            fclose(f);
        }
        return path;
    }
    static std::vector<uint8_t> Pattern(size_t size) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
        return bytes;
    }

    hushtone_test::TempDir dir_;
    std::string socket_ = dir_.file("h.sock");
    HarkdSim sim_;
};

}  // namespace ctl_test
