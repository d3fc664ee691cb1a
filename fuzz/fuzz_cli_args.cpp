// kv52ctl's command line: any words (one per line of the input), run against the simulator's
// module model behind the recording serial library, in virtual time. Usage errors come back as
// exit code 2 with a message; nothing crashes, whatever is typed.
#include <fuzzer/FuzzedDataProvider.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fakes.h"
#include "fuzz_check.h"
#include "platform/virtual_time.h"
#include "serial/sio_fake.h"
#include "sim/module_model.h"

using namespace kv52;

namespace {

// Virtual sleeps; after a minute of virtual time each sleep counts a thousand times over, so
// a command line asking for hours of waiting (a huge --timeout, a long watch) ends quickly.
class HurryingSleeper final : public ISleeper {
  public:
    explicit HurryingSleeper(VirtualClock& clock) : m_clock(clock) {}
    void sleepMs(std::uint32_t ms) override {
        m_clock.advance(m_clock.now() > 60'000 ? std::uint64_t{ms} * 1000 : ms);
    }

  private:
    VirtualClock& m_clock;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Words with a NUL cannot come from a shell, and --csv FILE would write files here.
    if (text.find('\0') != std::string::npos || text.find("csv") != std::string::npos) return 0;
    std::vector<std::string> args;
    std::istringstream lines(text);
    for (std::string word; std::getline(lines, word);) args.push_back(word);

    VirtualClock clock(5000);
    FakeSerialLib lib(&clock);
    lib.setOpenable({1});
    sim::ModuleModel model(sim::ModelConfig{}, 0);
    lib.onWrite = [&](int port, const Bytes& frame) {
        if (const auto reply = model.handle(frame, clock.now()))
            lib.queueIncoming(port, *reply, clock.GetTickCount() + 5);
    };
    HurryingSleeper sleeper(clock);
    std::ostringstream out, err;
    const PortTable table{{{1, "/dev/ttyFAKE0"}, {2, "/dev/ttyFAKE1"}}};
    cli::CliEnv env{out,
                    err,
                    clock,
                    sleeper,
                    [&](std::string*) { return table; },
                    [&](const PortTable&) -> std::unique_ptr<ISerialLib> {
                        return std::make_unique<cli::test::ForwardingLib>(lib);
                    },
                    [&] { return clock.now() > 600'000; },
                    [] { return std::string("T"); }};
    const int code = cli::RunCli(args, env);
    FUZZ_CHECK(code >= cli::kExitOk && code <= cli::kExitBadReply);
    if (code == cli::kExitUsage) FUZZ_CHECK(!err.str().empty());
    return 0;
}
