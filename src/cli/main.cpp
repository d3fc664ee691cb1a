#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <unistd.h>

#include "cli/cli.h"
#include "serial/sio_posix.h"

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void OnSignal(int) {
    g_interrupted = true;
}

std::string Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[40];
    std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    kv52::SteadyTickCounter ticks;
    kv52::RealSleeper sleeper;
    kv52::cli::CliEnv env{
        std::cout,
        std::cerr,
        ticks,
        sleeper,
        [](std::string* error) { return kv52::PortTable::FromEnvironment(error); },
        [](const kv52::PortTable& t) -> std::unique_ptr<kv52::ISerialLib> {
            return std::make_unique<kv52::PosixSerialLib>(t);
        },
        [] { return g_interrupted.load(); },
        Now,
        [] { return isatty(STDERR_FILENO) == 1; }};
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args == std::vector<std::string>{"--version"}) {
        env.out << "kv52ctl " KV52_VERSION "\n";
        return 0;
    }
    return kv52::cli::RunCli(args, env);
}
