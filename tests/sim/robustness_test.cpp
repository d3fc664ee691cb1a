// Random and mutated input: the module never crashes, never answers a frame whose CRC is
// wrong, and every reply it gives is itself a well-formed frame.
#include <gtest/gtest.h>

#include <random>

#include "hex.h"
#include "sim/frame_stream.h"
#include "sim/module_model.h"

namespace kv52::sim {
namespace {

using test::Hex;

// Order matters: EveryFrameAfterASilenceIsFoundAndNothingElse draws from the first five entries
// only, so a frame that restarts the module must stay behind them.
const char* kValid[] = {
    "01 03 00 28 00 01 04 02",
    "00 03 00 00 00 05 84 18",
    "01 06 01 F4 FF F1 49 B0",
    "01 06 00 DD 00 1F 58 38",
    "01 10 00 DC 00 02 04 00 1E 00 1F DF 68",
    "01 06 00 25 55 AA 27 2E",
    "01 2B 0E 01 00 70 77",
};

// Silence passes here, so a test that requires an answer must assert that itself. A failed ASSERT
// leaves only this helper; the caller's loop goes on.
void CheckReply(const Bytes& request, const std::optional<Bytes>& reply) {
    if (!reply) return;
    ASSERT_GE(request.size(), 4u);
    ASSERT_TRUE(codec::CheckCRC(request, static_cast<std::int16_t>(request.size())))
        << "answered a frame with a bad CRC: " << test::Dump(request);
    // The shortest reply is an exception: address, function, code and two CRC bytes.
    ASSERT_GE(reply->size(), 5u);
    ASSERT_TRUE(codec::CheckCRC(*reply, static_cast<std::int16_t>(reply->size())));
    EXPECT_EQ((*reply)[0], request[0]);
    // An exception sets the top bit of the function code, so 83 answers 03 and the mask makes them
    // equal.
    EXPECT_EQ((*reply)[1] & 0x7F, request[1] & 0x7F);
}

class Robustness : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(Robustness, RandomFrames) {
    std::mt19937 rng(GetParam());
    ModuleModel m(ModelConfig{}, 0);
    for (int i = 0; i < 5000; ++i) {
        Bytes req(rng() % 300);
        for (auto& b : req) b = static_cast<std::uint8_t>(rng());
        // About half the frames get address 0 or 1, so that more than the address check is
        // exercised.
        if (rng() % 2 && !req.empty()) req[0] = static_cast<std::uint8_t>(rng() % 2);
        CheckReply(req, m.handle(req, static_cast<std::uint64_t>(i) * 10));
    }
}

TEST_P(Robustness, RandomFramesWithGoodCrcAlwaysGetAnAnswer) {
    std::mt19937 rng(GetParam());
    for (int i = 0; i < 5000; ++i) {
        // A new module for each frame, so nothing an earlier random write changed can keep this
        // one from answering.
        ModuleModel m(ModelConfig{}, 0);
        Bytes payload(2 + rng() % 40);
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        payload[0] = static_cast<std::uint8_t>(rng() % 2);
        if (rng() % 2) payload[1] = std::array<std::uint8_t, 3>{3, 6, 16}[rng() % 3];
        const Bytes req = codec::AppendCRC(payload);
        const auto reply = m.handle(req, 0);
        ASSERT_TRUE(reply) << test::Dump(req);
        CheckReply(req, reply);
    }
}

TEST_P(Robustness, MutatedFrames) {
    std::mt19937 rng(GetParam());
    ModuleModel m(ModelConfig{}, 0);
    for (int i = 0; i < 5000; ++i) {
        Bytes req = Hex(kValid[rng() % std::size(kValid)]);
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // One past the end is a valid place to insert, which appends; the other two edits skip
            // it.
            const std::size_t at = rng() % (req.size() + 1);
            switch (rng() % 3) {
                case 0:
                    // The mask is 1 to 255, never 0, so the byte really changes.
                    if (at < req.size()) req[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                    break;
                case 1:
                    req.insert(req.begin() + static_cast<long>(at),
                               static_cast<std::uint8_t>(rng()));
                    break;
                default:
                    if (at < req.size()) req.erase(req.begin() + static_cast<long>(at));
                    break;
            }
        }
        CheckReply(req, m.handle(req, static_cast<std::uint64_t>(i)));
    }
}

// A frame that starts a burst is always found, whatever noise follows it before the line falls
// silent; nothing but the frames sent ever comes out.
TEST_P(Robustness, EveryFrameAfterASilenceIsFoundAndNothingElse) {
    std::mt19937 rng(GetParam());
    FrameStream s;
    ModuleModel m(ModelConfig{}, 0);
    std::vector<Bytes> sent;
    std::vector<Bytes> found;
    // Each frame found goes through the module as well. One with a bad CRC returns before
    // push_back, so it would also be missing from the final comparison.
    auto take = [&](const Bytes& f) {
        ASSERT_TRUE(codec::CheckCRC(f, static_cast<std::int16_t>(f.size())));
        CheckReply(f, m.handle(f, 0));
        found.push_back(f);
    };
    for (int i = 0; i < 2000; ++i) {
        Bytes burst = Hex(kValid[rng() % 5]);  // reads and writes, no restart
        sent.push_back(burst);
        for (std::size_t n = rng() % 6; n > 0; --n)
            burst.push_back(static_cast<std::uint8_t>(rng()));
        // Cut anywhere: a pty hands over what it has.
        const std::size_t cut = rng() % (burst.size() + 1);
        // The cut may be 0 or the whole burst, so one of the two pushes can be empty.
        s.push(burst.data(), cut);
        while (auto f = s.next()) take(*f);
        s.push(burst.data() + cut, burst.size() - cut);
        while (auto f = s.next()) take(*f);
        // Stands for the silence after a burst: it yields frames still held back and keeps
        // trailing noise from running into the next burst.
        for (const Bytes& f : s.flushIdle()) take(f);
    }
    // Compares order and number too: a lost, repeated or invented frame fails.
    EXPECT_EQ(found, sent);
}

// Fixed seeds make a failure repeatable, since mt19937 gives the same sequence everywhere. Each
// seed runs all four tests.
INSTANTIATE_TEST_SUITE_P(Seeds, Robustness, ::testing::Values(1u, 2u, 3u, 20240601u));

}  // namespace
}  // namespace kv52::sim
