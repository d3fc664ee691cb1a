// kv52d: owns each configured line, polls its modules and publishes what it reads.
#include <cstring>
#include <iostream>
#include <string>

#include "daemon/config.h"
#include "daemon/log.h"
#include "daemon/service.h"

namespace {

constexpr const char* kUsage =
    "usage: kv52d --config FILE [--log-level debug|info|warning|error]   run the service\n"
    "       kv52d --check-config FILE  check a configuration and exit (0: good)\n"
    "       kv52d --version | --help\n";

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    bool checkOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--version") {
            std::cout << "kv52d " << KV52_VERSION << "\n";
            return 0;
        }
        if (a == "--log-level" && i + 1 < argc) {
            const std::string v = argv[++i];
            using kv52::daemon::Level;
            if (v == "debug")
                kv52::daemon::SetLogLevel(Level::Debug);
            else if (v == "info")
                kv52::daemon::SetLogLevel(Level::Info);
            else if (v == "warning")
                kv52::daemon::SetLogLevel(Level::Warning);
            else if (v == "error")
                kv52::daemon::SetLogLevel(Level::Error);
            else {
                std::cerr << "kv52d: --log-level must be debug, info, warning or error\n";
                return 2;
            }
            continue;
        }
        if ((a == "--config" || a == "--check-config") && i + 1 < argc) {
            checkOnly = checkOnly || a == "--check-config";
            config = argv[++i];
            continue;
        }
        std::cerr << "kv52d: unknown or incomplete option \"" << a << "\"\n" << kUsage;
        return 2;
    }
    if (config.empty()) {
        std::cerr << "kv52d: no configuration given\n" << kUsage;
        return 2;
    }
    const kv52::daemon::ConfigResult r = kv52::daemon::LoadConfig(config);
    if (!r.config) {
        for (const auto& e : r.errors) std::cerr << "kv52d: " << e.text(config) << "\n";
        return 2;
    }
    if (checkOnly) {
        std::cout << config << ": good\n";
        return 0;
    }
    return kv52::daemon::RunService(config, *r.config);
}
