// kv52-sim's line: any byte stream, cut into reads and silences as the fuzzer likes, through the
// framer into the module model. Every frame the framer passes on is whole and CRC-valid, and
// every reply is one our own master accepts as the answer to that request.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "rtu/rtu.h"
#include "rtu/transaction.h"
#include "sim/frame_stream.h"
#include "sim/module_model.h"

using namespace kv52;

namespace {

void Answer(sim::ModuleModel& model, const Bytes& frame, std::uint64_t nowMs) {
    FUZZ_CHECK(frame.size() >= 4 && frame.size() <= rtu::kMaxFrame && rtu::CrcOk(frame));
    const std::optional<Bytes> reply = model.handle(frame, nowMs);
    if (!reply) return;
    FUZZ_CHECK(reply->size() >= 5 && reply->size() <= rtu::kMaxFrame && rtu::CrcOk(*reply));
    FUZZ_CHECK((*reply)[0] == frame[0]);
    const Bytes request(frame.begin(), frame.end() - 2);
    const rtu::FrameSearch found = rtu::FindReply(*reply, request, false);
    FUZZ_CHECK(found.kind == rtu::FrameSearch::Found && found.start == 0 &&
               found.length == reply->size());
    FUZZ_CHECK(rtu::CheckReply(request, *reply).kind != rtu::ReplyCheck::Bad);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    sim::ModelConfig config;
    config.seed = in.ConsumeIntegral<std::uint8_t>();
    config.line.station = in.ConsumeIntegralInRange<std::uint8_t>(1, 247);
    std::uint64_t now = 0;
    sim::ModuleModel model(config, now);
    sim::FrameStream stream;
    while (in.remaining_bytes() > 0) {
        // Per read: its length, whether the line falls silent after it, time passing.
        const auto control = in.ConsumeIntegral<std::uint8_t>();
        const Bytes chunk = in.ConsumeBytes<std::uint8_t>(control & 0x3F);
        stream.push(chunk);
        while (auto frame = stream.next()) Answer(model, *frame, now);
        if (control & 0x40) {
            for (const Bytes& frame : stream.flushIdle()) Answer(model, frame, now);
            FUZZ_CHECK(!stream.awaitingSilence());
        }
        if (control & 0x80) now += 700;
        FUZZ_CHECK(stream.takeDiscarded().size() <= sim::FrameStream::kMaxDiscarded);
    }
    for (const Bytes& frame : stream.flushIdle()) Answer(model, frame, now);
    for (const auto& [address, value] : model.snapshot(now)) {
        FUZZ_CHECK(model.readRegister(address, now) == value);
    }
    return 0;
}
