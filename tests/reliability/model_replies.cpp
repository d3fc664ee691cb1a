// The simulator's module model as a filter, for checks against other Modbus slaves: prints the
// registers of a fresh module (seed 1, station 1) as "ADDR=VALUE ..." on the first line, then
// for every request frame read from stdin (hex, one per line, CRC included) the reply of a
// fresh module, in hex, or "-" for silence. Every request meets the same state, at the same
// moment.
#include <iostream>
#include <string>

#include "codec/codec.h"
#include "sim/module_model.h"

int main() {
    using namespace kv52;
    constexpr std::uint64_t kNowMs = 5000;  // past the 2 s window of the communication reset
    const sim::ModelConfig config;
    {
        const sim::ModuleModel model(config, 0);
        std::string line;
        for (const auto& [address, value] : model.snapshot(kNowMs))
            line += std::to_string(address) + "=" + std::to_string(value) + " ";
        std::cout << line << "\n";
    }
    for (std::string text; std::getline(std::cin, text);) {
        sim::ModuleModel model(config, 0);
        const auto reply = model.handle(codec::GetByteArrForHexString(text), kNowMs);
        std::cout << (reply ? codec::GetHEXString(*reply) : std::string("-")) << "\n";
    }
    return 0;
}
