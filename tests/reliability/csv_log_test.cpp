// kv52ctl watch --csv on a device that refuses the log: a message and exit code 1, never a
// log that silently lacks its rows.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.h"
#include "fakes.h"

namespace kv52::cli::test {
namespace {

struct RefusedLog {
    const char* name;
    const char* path;
    const char* message;
};

class CsvLogRefused : public ::testing::TestWithParam<RefusedLog> {};

// The count of 3 ends the watch even if the log's failure went unnoticed, so the test would then
// fail on the exit code instead of hanging.
TEST_P(CsvLogRefused, EndsTheWatchWithAMessage) {
    VirtualClock clock{5000};
    FakeSerialLib lib{&clock};
    lib.setOpenable({1});
    VirtualSleeper sleeper{clock};
    FakeModule module{lib, clock};
    const PortTable table{{{1, "/dev/ttyFAKE0"}}};
    std::ostringstream out, err;
    CliEnv env{out,
               err,
               clock,
               sleeper,
               [&](std::string*) { return table; },
               [&](const PortTable&) -> std::unique_ptr<ISerialLib> {
                   // The environment hands out a library that its caller owns, while the test
                   // keeps its own with the module attached. The wrapper can be destroyed without
                   // taking that one along.
                   return std::make_unique<ForwardingLib>(lib);
               },
               [] { return false; },
               [] { return std::string("T"); }};
    const int code = RunCli({"--port", "1", "watch", "temp", "--ch", "1", "--interval", "0.01",
                             "--count", "3", "--csv", GetParam().path},
                            env);
    EXPECT_EQ(code, kExitFailure);
    EXPECT_NE(err.str().find(GetParam().message), std::string::npos) << err.str();
}

// The two paths fail at different moments. /dev/full opens normally and refuses the data with "no
// space left", so the error appears only when rows are really written out; the missing directory
// already fails on opening. Each has its own message, and checking the open alone would miss the
// first.
INSTANTIATE_TEST_SUITE_P(Devices, CsvLogRefused,
                         ::testing::Values(RefusedLog{"DeviceFull", "/dev/full",
                                                      "writing /dev/full failed"},
                                           RefusedLog{"NoDirectory", "/nonexistent-kv52/log.csv",
                                                      "cannot write /nonexistent-kv52/log.csv"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv52::cli::test
