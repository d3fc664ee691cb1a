// The one apply-with-read-back loop, without a line: a module link that holds registers and
// fails where a case says.
#include "bus/apply.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kv52::bus::test {
namespace {

// A module as a register bank; writes and reads counted from 1 fail where asked, and some
// registers keep their old value whatever is written.
class FakeLink final : public IModuleLink {
  public:
    RegisterValues regs;
    // Writes and reads are numbered separately, and a read-back that is skipped takes no number:
    // after a failed write of the first frame, failReads {1} would hit the read-back of the
    // second.
    std::set<int> failWrites, failReads;
    std::set<std::uint16_t> stuck;
    // Each request in the order it came, with decimal addresses: a write at 0x0604 is "W1540", a
    // read of two registers there "R1540+2".
    std::vector<std::string> log;

    Task<Reply> write(Bytes payload) override {
        ++m_writes;
        // Logged before the failure check, so a write that gets no reply still shows in the log,
        // while the registers stay as they were.
        log.push_back("W" + std::to_string(payload[2] << 8 | payload[3]));
        Reply r;
        if (failWrites.count(m_writes)) {
            r.outcome = Outcome::NoReply;
            r.detail = "no reply";
            co_return r;
        }
        const std::uint16_t start = static_cast<std::uint16_t>(payload[2] << 8 | payload[3]);
        const auto word = [&payload](std::size_t at) {
            return static_cast<std::uint16_t>(payload[at] << 8 | payload[at + 1]);
        };
        // Function 0x06 carries its one value at byte 4. In the other form bytes 4 and 5 are the
        // register count, byte 6 is skipped and the values follow from byte 7, high byte first.
        if (payload[1] == 0x06) {
            set(start, word(4));
        } else {
            for (std::uint16_t i = 0; i < word(4); ++i)
                set(static_cast<std::uint16_t>(start + i), word(7 + 2u * i));
        }
        // The reply is Ok even when a stuck register dropped its value, so only the read-back can
        // reveal it.
        r.outcome = Outcome::Ok;
        co_return r;
    }
    Task<Read> read(std::uint16_t start, std::uint16_t count) override {
        ++m_reads;
        log.push_back("R" + std::to_string(start) + "+" + std::to_string(count));
        Read r;
        // A refused read returns no words, only the exception.
        if (failReads.count(m_reads)) {
            r.reply.outcome = Outcome::Exception;
            r.reply.exceptionCode = 4;
            co_return r;
        }
        r.reply.outcome = Outcome::Ok;
        for (std::uint16_t i = 0; i < count; ++i)
            r.words.push_back(regs[static_cast<std::uint16_t>(start + i)]);
        co_return r;
    }

  private:
    void set(std::uint16_t reg, std::uint16_t value) {
        if (!stuck.count(reg)) regs[reg] = value;
    }
    int m_writes = 0;
    int m_reads = 0;
};

// Runs a task to its end in one start(): the fake's write and read co_return without waiting for
// anything, so no driver or clock is needed. A link that suspended would leave the task unfinished
// here.
template <class T>
T RunInPlace(Task<T> task) {
    task.start();
    EXPECT_TRUE(task.done()) << "the fake link never waits";
    return task.take();
}

// In the log these frames start at 1540, 1552 and 220. The first holds two registers, so a stuck
// 0x0605 spoils one value of a frame whose other value is right.
const std::vector<PlannedWrite> kPlan = {
    {0x0604, {3950, 3950}},  // K of CH1, CH2
    {0x0610, {100}},         // K of CH13
    {0x00DC, {3}},           // type of CH1
};

struct ApplyCase {
    // Becomes part of the test's name, so it must be unique and hold no spaces or punctuation.
    const char* name;
    std::set<int> failWrites, failReads;
    std::set<std::uint16_t> stuck;
    bool stopOnDiffers;
    std::vector<std::string> log;  // what went to the module
    std::vector<std::string>
        frames;  // per frame: W ok, Wx write failed, Rx read-back failed, D differs
    // False once a frame failed, even if carryOn took the run through the whole plan, and false
    // when a difference stopped it. A difference that is passed over leaves it true.
    bool complete;
    bool differs;
    // The cases are filled by position, so these two defaulted fields stay last and most cases
    // leave them out.
    bool carryOn = false;   // past a failed frame
    bool afterAll = false;  // every write, then every read-back (the overview's way)
};

class ApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, WritesEachFrameReadsItBackAndStopsAtAFailureUnlessToldToCarryOn) {
    const ApplyCase& c = GetParam();
    FakeLink link;
    link.failWrites = c.failWrites;
    link.failReads = c.failReads;
    link.stuck = c.stuck;
    ApplyOptions options;
    options.stopOnDiffers = c.stopOnDiffers;
    options.carryOn = c.carryOn;
    options.readBackAfterAll = c.afterAll;
    int told = 0;
    // Counts the reports, to be compared with the frames in the result: one call for each frame,
    // failed ones included.
    options.onFrame = [&told](const FrameApplied&) { ++told; };
    const ApplyResult r = RunInPlace(ApplyWithReadBack(link, 1, kPlan, options));
    std::vector<std::string> frames;
    // The failures are sorted out first, so "D" stands only for a frame that was read back and
    // held something else.
    for (const FrameApplied& f : r.frames)
        frames.push_back(f.kind == FrameApplied::WriteFailed      ? "Wx"
                         : f.kind == FrameApplied::ReadBackFailed ? "Rx"
                         : f.differs()                            ? "D"
                                                                  : "W");
    EXPECT_EQ(link.log, c.log);
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(told, static_cast<int>(frames.size()));
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.differs, c.differs);
    // A stop at a difference is incomplete yet carries no failed reply. The shortcut through
    // stopOnDiffers holds because no case combines that option with a failing write or read.
    EXPECT_EQ(r.failure.outcome == Outcome::Ok, c.complete || c.stopOnDiffers);
}

// In the last case write 2 fails, so the second frame is never read back. Read 1 belongs to the
// first frame and is refused, read 2 to the third and succeeds, which gives "Rx", "Wx", "W" in
// plan order although the writes all went out first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyTest,
    ::testing::Values(
        ApplyCase{"AllConfirmed",
                  {},
                  {},
                  {},
                  false,
                  {"W1540", "R1540+2", "W1552", "R1552+1", "W220", "R220+1"},
                  {"W", "W", "W"},
                  true,
                  false},
        ApplyCase{"SecondWriteUnanswered",
                  {2},
                  {},
                  {},
                  false,
                  {"W1540", "R1540+2", "W1552"},
                  {"W", "Wx"},
                  false,
                  false},
        ApplyCase{
            "FirstReadBackRefused", {}, {1}, {}, false, {"W1540", "R1540+2"}, {"Rx"}, false, false},
        ApplyCase{"DiffersAndGoesOn",
                  {},
                  {},
                  {0x0605},
                  false,
                  {"W1540", "R1540+2", "W1552", "R1552+1", "W220", "R220+1"},
                  {"D", "W", "W"},
                  true,
                  true},
        ApplyCase{
            "DiffersAndStops", {}, {}, {0x0605}, true, {"W1540", "R1540+2"}, {"D"}, false, true},
        ApplyCase{"CarriesOnPastAFailedWrite",
                  {1},
                  {},
                  {},
                  false,
                  {"W1540", "W1552", "R1552+1", "W220", "R220+1"},
                  {"Wx", "W", "W"},
                  false,
                  false,
                  true},
        ApplyCase{"EveryWriteThenEveryReadBack",
                  {},
                  {},
                  {0x0605},
                  false,
                  {"W1540", "W1552", "W220", "R1540+2", "R1552+1", "R220+1"},
                  {"D", "W", "W"},
                  true,
                  true,
                  true,
                  true},
        // The overview's way: each frame has its verdict, in plan order, whatever failed.
        ApplyCase{"EveryWriteThenTheReadBackOfThoseWritten",
                  {2},
                  {1},
                  {},
                  false,
                  {"W1540", "W1552", "W220", "R1540+2", "R220+1"},
                  {"Rx", "Wx", "W"},
                  false,
                  false,
                  true,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadHeldTest, ReadsOnlyTheBlocksOfTheModuleThatHoldWhatIsWanted) {
    FakeLink link;
    link.regs[0x0604] = 10000;
    link.regs[0x001E] = 4;
    // The zeros only mark which registers are wanted; the result holds what the module has. The
    // two addresses lie far apart and cost one read each.
    const Held h = RunInPlace(ReadHeld(link, {{0x0604, 0}, {0x001E, 0}}));
    EXPECT_EQ(h.reply.outcome, Outcome::Ok);
    EXPECT_EQ(h.values.at(0x0604), 10000);
    EXPECT_EQ(h.values.at(0x001E), 4);
    EXPECT_EQ(link.log.size(), 2u);

    FakeLink failing;
    failing.failReads = {1};
    // The first refused read ends the run with its outcome, and the second block is not asked for.
    const Held f = RunInPlace(ReadHeld(failing, {{0x0604, 0}, {0x001E, 0}}));
    EXPECT_EQ(f.reply.outcome, Outcome::Exception);
    EXPECT_EQ(failing.log.size(), 1u);
}

}  // namespace
}  // namespace kv52::bus::test
