// The transaction engine's reply handling: any request the tool can build, then any bytes on
// the line in any pieces at any times, through both forms of the engine (the window's
// asynchronous one and kv52ctl's blocking one). An accepted reply is one that answers the
// request: a read gives exactly the registers asked for, a write its echo. (The two forms may
// reach different verdicts on the same bytes: the blocking one reads once at the moment it
// writes, the timer-driven one a tick later, so a byte at the edge of a silence can fall into
// another attempt.)
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "fuzz_check.h"
#include "platform/virtual_time.h"
#include "rtu/rtu.h"
#include "rtu/transaction.h"
#include "serial/sio_fake.h"

using namespace kv52;

namespace {

constexpr int kPort = 1;

struct Piece {
    Bytes bytes;
    std::uint32_t delayMs;
};

// Every attempt gets the same pieces, scheduled from the moment its request is written.
struct Line {
    VirtualClock clock;
    FakeSerialLib lib{&clock};
    explicit Line(const std::vector<Piece>& pieces) {
        lib.setOpenable({kPort});
        lib.sio_open(kPort);
        lib.sio_ioctl(kPort, BAUD_9600, BIT_8 | STOP_1 | P_NONE);
        lib.onWrite = [this, pieces](int port, const Bytes&) {
            for (const Piece& p : pieces)
                lib.queueIncoming(port, p.bytes, clock.GetTickCount() + p.delayMs);
        };
    }
};

Bytes Request(FuzzedDataProvider& in) {
    const auto station = in.ConsumeIntegral<std::uint8_t>();
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return rtu::ReadHoldingRequest(station, in.ConsumeIntegral<std::uint16_t>(),
                                           in.ConsumeIntegralInRange<std::uint16_t>(0, 130));
        case 1:
            return rtu::WriteSingleRequest(station, in.ConsumeIntegral<std::uint16_t>(),
                                           in.ConsumeIntegral<std::uint16_t>());
        case 2: {
            const auto start = in.ConsumeIntegral<std::uint16_t>();
            std::vector<std::uint16_t> values(in.ConsumeIntegralInRange(0, 124));
            for (auto& v : values) v = in.ConsumeIntegral<std::uint16_t>();
            return rtu::WriteMultipleRequest(station, start, values);
        }
        default: {
            Bytes payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(2, 12));
            payload.resize(std::max<std::size_t>(payload.size(), 2));
            payload[0] = station;
            return payload;
        }
    }
}

void CheckVerdict(const Bytes& request, const rtu::Reply& r, int retries) {
    FUZZ_CHECK(r.attempts >= 1 && r.attempts <= 1 + retries);
    if (r.outcome != rtu::Outcome::Ok && r.outcome != rtu::Outcome::Exception) return;
    if (r.broadcast) return;
    FUZZ_CHECK(rtu::CrcOk(r.frame) && r.frame.size() <= rtu::kMaxFrame);
    FUZZ_CHECK(request[0] == 0 || r.frame[0] == request[0]);
    if (r.outcome == rtu::Outcome::Exception) {
        FUZZ_CHECK(r.frame[1] == (request[1] | rtu::kExceptionBit) && r.frame.size() == 5);
        return;
    }
    FUZZ_CHECK(r.frame[1] == request[1]);
    if (request[1] == rtu::kReadHolding && request.size() == 6) {
        FUZZ_CHECK(rtu::ReplyWords(r.frame).size() == rtu::WordAt(request, 4));
        FUZZ_CHECK(r.frame.size() == 5u + 2u * rtu::WordAt(request, 4));
    }
    if (request[1] == rtu::kWriteSingle || request[1] == rtu::kWriteMultiple) {
        FUZZ_CHECK(r.frame.size() == 8 &&
                   std::equal(request.begin() + 2, request.begin() + 6, r.frame.begin() + 2));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const Bytes request = Request(in);
    rtu::EngineOptions options;
    options.timeoutMs = 60;
    options.silenceMs = 20;
    options.retries = in.ConsumeIntegralInRange(0, 2);
    std::vector<Piece> pieces;
    while (in.remaining_bytes() > 0 && pieces.size() < 16) {
        const auto delay = in.ConsumeIntegralInRange<std::uint32_t>(0, 120);
        pieces.push_back({in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 300)), delay});
    }

    Line blocking(pieces);
    VirtualSleeper sleeper(blocking.clock);
    rtu::Transactor transactor(blocking.lib, blocking.clock, sleeper, kPort, options);
    const rtu::Reply waited = transactor.transact(request);
    CheckVerdict(request, waited, options.retries);

    Line async(pieces);
    auto timer = async.clock.makeTimer();
    rtu::AsyncTransactor engine(async.lib, async.clock, *timer, kPort, options);
    std::optional<rtu::Reply> verdict;
    FUZZ_CHECK(engine.start(request, [&](const rtu::Reply& r) { verdict = r; }));
    FUZZ_CHECK(async.clock.advanceUntil([&] { return verdict.has_value(); }, 60'000));
    CheckVerdict(request, *verdict, options.retries);
    return 0;
}
