// kv52-sim's command line (one word per line of the input) and the lines of its power-control
// pipe. A refused line always says why; an accepted one gives modules kv52-sim can run.
#include <fuzzer/FuzzedDataProvider.h>

#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "sim/sim_options.h"

using namespace kv52;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string control = in.ConsumeRandomLengthString(40);
    std::vector<std::string> args;
    std::istringstream lines(in.ConsumeRemainingBytesAsString());
    for (std::string word; std::getline(lines, word);) args.push_back(word);

    const sim::ParseResult parsed = sim::ParseSimOptions(args);
    std::size_t modules = 1;
    if (!parsed.options) {
        FUZZ_CHECK(!parsed.error.empty());
    } else {
        const sim::SimOptions& o = *parsed.options;
        modules = std::max<std::size_t>(1, o.modules.size());
        for (std::size_t i = 0; i < o.modules.size(); ++i) {
            const auto& line = o.modules[i].line;
            FUZZ_CHECK(line.station >= 1 && line.station <= 247 && line.rate() > 0);
            (void)sim::ModuleSeed(o, i);
        }
        FUZZ_CHECK(o.model.line.rate() > 0);
    }
    std::string error;
    const auto command = sim::ParsePowerCommand(control, modules, error);
    if (command) {
        FUZZ_CHECK(command->module >= 1 && command->module <= modules);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    return 0;
}
