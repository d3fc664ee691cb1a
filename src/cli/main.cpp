/*
 * Connects the command line tool to the real system and hands over to RunCli, whose result becomes
 * the exit code. Streams, clock, sleeping, ports, interrupts and environment variables all travel
 * in one CliEnv. The tick counter and sleeper are locals of main, so they outlive the run that
 * uses them.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "cli/cli.h"
#include "platform/os.h"
#include "serial/sio_system.h"

namespace {

std::string Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    const kv52::os::LocalTime local = kv52::os::ToLocalTime(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local.tm);
    char out[40];
    // Three digits keep the fraction right: 7 ms is printed as .007, not .7.
    std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    kv52::os::CatchInterrupts();
    kv52::SteadyTickCounter ticks;
    kv52::RealSleeper sleeper;
    kv52::cli::CliEnv env{
        std::cout,
        std::cerr,
        ticks,
        sleeper,
        [](std::string* error) { return kv52::PortTable::FromEnvironment(error); },
        [](const kv52::PortTable& t) { return kv52::MakeSystemSerialLib(t); },
        [] { return kv52::os::Interrupted(); },
        Now,
        [] { return kv52::os::StderrIsTerminal(); }};
    env.environment = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // An unset variable stays distinct from an empty one, and a std::string must not be built
        // from null.
        if (!v) return std::nullopt;
        return std::string(v);
    };
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args == std::vector<std::string>{"--version"}) {
        env.out << "kv52ctl " KV52_VERSION "\n";
        return 0;
    }
    return kv52::cli::RunCli(args, env);
}
